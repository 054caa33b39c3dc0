// The NTLM relay of the real KaService program: fake firewalls hand it real NTLM messages
// (get ntlm, raw body = session key + Base64) and read its challenges and verdicts.
#include "common/runtime/NtlmMessage.h"
#include "common/platform/Paths.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/NtlmClient.h"
#include "tests/peers/SambaDc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace kestrin::test;

namespace {

const std::string& kSuccess = kNtlmSuccess;
const std::string& kFailure = kNtlmFailure;

struct NtlmReply {
    bool sent = false;
    bool success = false;
    std::string type;
    std::string body;  // raw, with the verdict's NUL
};

// The relay's user file ("DOMAIN:USER:PASSWORD" lines) in the agent's system folder.
void WriteNtlmUsers(AgentProcess& agent, const std::string& lines, mode_t mode = 0600)
{
    kestrin::MakeDirs(agent.SystemDir() + "ntlm/", 0700);
    agent.Dir().Write("system/ntlm/users", lines);
    chmod(agent.Dir().File("system/ntlm/users").c_str(), mode);
}

bool SendNtlm(FakeFirewall& fw, int type, const std::string& body)
{
    return fw.Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_NTLM,
                   "<type>" + std::to_string(type) + "</type>", body, false);
}

NtlmReply ToReply(const FwMessage* msg)
{
    NtlmReply r;
    if (msg == nullptr)
        return r;
    r.sent = true;
    r.success = msg->Success();
    r.type = msg->Param("type");
    if (msg->Raw()->body != nullptr)
        r.body.assign(msg->Raw()->body, msg->Raw()->body_len);
    return r;
}

// Sends one ntlm request and, behind it, a status request: the status reply marks the end of
// whatever the agent answered to the first, so "no reply" is seen without waiting out a time.
NtlmReply Exchange(FakeFirewall& fw, int type, const std::string& body)
{
    if (!SendNtlm(fw, type, body) || !fw.Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS))
        return NtlmReply();
    NtlmReply reply;
    for (;;) {
        std::unique_ptr<FwMessage> msg = fw.Read();
        if (msg == nullptr) {
            ADD_FAILURE() << "connection closed or silent";
            return reply;
        }
        if (msg->Op() == QRV_USER_MSG_OP_REPLY && msg->Cmd() == QRV_USER_MSG_CMD_STATUS)
            return reply;
        if (msg->Cmd() == QRV_USER_MSG_CMD_NTLM) {
            EXPECT_FALSE(reply.sent) << "two replies to one request";
            reply = ToReply(msg.get());
            EXPECT_FALSE(msg->IsXml());
        }
    }
}

NtlmBytes Challenge(FakeFirewall& fw, uint16_t key)
{
    NtlmReply r = Exchange(fw, 1, NtlmRequestBody(key, NtlmClientNegotiate()));
    EXPECT_TRUE(r.sent && r.success);
    EXPECT_EQ(r.type, "2");
    NtlmBytes challenge(r.body.begin(), r.body.end());
    EXPECT_TRUE(NtlmCheckType(challenge.data(), challenge.size(), NTLM_CHALLENGE));
    return challenge;
}

NtlmReply Authenticate(FakeFirewall& fw, uint16_t key, const NtlmBytes& msg)
{
    return Exchange(fw, 3, NtlmRequestBody(key, msg));
}

class E2eNtlm : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteNtlmUsers(m_agent, "# test users\nCORP:alice:Secret1\n:bob:B0b!pass\n");
        ASSERT_TRUE(m_agent.Start()) << m_agent.Why();
        ASSERT_TRUE(m_agent.Logged("NTLM package ready with 2 users")) << m_agent.Why();
    }

    std::unique_ptr<FakeFirewall> Connect()
    {
        auto fw = m_agent.ConnectFirewall();
        EXPECT_NE(fw, nullptr) << m_agent.Why();
        return fw;
    }

    AgentProcess m_agent;
};

TEST_F(E2eNtlm, PasswordDecidesTheVerdict)
{
    auto fw = Connect();
    ASSERT_NE(fw, nullptr);
    const NtlmLogonCase cases[] = {
        {"CORP", "alice", "Secret1", kSuccess},
        {"CORP", "alice", "Secret2", kFailure},
        {"LAB", "bob", "B0b!pass", kSuccess},
        {"CORP", "mallory", "Secret1", kFailure},
    };
    uint16_t key = 0x1234;  // the key's bytes travel in network order
    for (const NtlmLogonCase& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user + ":" + c.password);
        NtlmBytes challenge = Challenge(*fw, key);
        NtlmReply r = Authenticate(*fw, key, NtlmClientAuthenticate(challenge, c.domain, c.user, c.password, "WS1"));
        EXPECT_TRUE(r.sent);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.type, "4");
        EXPECT_EQ(r.body, c.verdict);
        ++key;
    }
    EXPECT_TRUE(m_agent.Logged("ntlm CORP\\alice (WS1) logon succeeded")) << m_agent.Why();
    EXPECT_TRUE(m_agent.Logged("ntlm CORP\\alice (WS1) logon failed")) << m_agent.Why();
}

TEST_F(E2eNtlm, SessionsBelongToTheirConnectionAndEndWithIt)
{
    auto first = Connect();
    auto second = Connect();
    ASSERT_TRUE(first && second);
    NtlmBytes challenge = Challenge(*first, 7);
    NtlmBytes answer = NtlmClientAuthenticate(challenge, "CORP", "alice", "Secret1", "WS");
    EXPECT_FALSE(Authenticate(*second, 7, answer).sent);  // another connection
    EXPECT_FALSE(Authenticate(*first, 8, answer).sent);   // a key never negotiated
    EXPECT_TRUE(m_agent.Logged("cannot find ntlm sess_key 8.")) << m_agent.Why();
    EXPECT_EQ(Authenticate(*first, 7, answer).body, kSuccess);
    EXPECT_FALSE(Authenticate(*first, 7, answer).sent);  // the session ended with its verdict

    // A session left open when its connection ends is gone for the next connection that
    // takes the same slot (the lowest free one).
    challenge = Challenge(*first, 9);
    answer = NtlmClientAuthenticate(challenge, "CORP", "alice", "Secret1", "WS");
    first.reset();
    ASSERT_TRUE(m_agent.Logged("Device thread 0 exits.")) << m_agent.Why();
    auto third = Connect();
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(m_agent.Logged("Device thread 0 with 127.0.0.2", 2)) << m_agent.Why();
    EXPECT_FALSE(Authenticate(*third, 9, answer).sent);
    EXPECT_TRUE(m_agent.Logged("cannot find ntlm sess_key 9.")) << m_agent.Why();
}

TEST_F(E2eNtlm, HostileMessagesNeverHurtTheAgent)
{
    auto fw = Connect();
    ASSERT_NE(fw, nullptr);
    NtlmBytes negotiate = NtlmClientNegotiate();
    NtlmBytes badSignature = negotiate;
    badSignature[1] = 'X';
    const std::string key("\x00\x05", 2);
    struct Case {
        const char* what;
        std::string body;
    } negotiates[] = {
        {"bad signature", NtlmRequestBody(5, badSignature)},
        {"truncated", NtlmRequestBody(5, NtlmBytes(negotiate.begin(), negotiate.begin() + 9))},
        {"not Base64", key + "%%%%****"},
        {"key only", key},
        {"binary", key + std::string("\xff\x00\x80\x01", 4)},
    };
    for (const Case& c : negotiates) {
        NtlmReply r = Exchange(*fw, 1, c.body);
        EXPECT_TRUE(r.sent) << c.what;
        EXPECT_FALSE(r.success) << c.what;
        EXPECT_EQ(r.type, "2") << c.what;
        EXPECT_TRUE(r.body.empty()) << c.what;
    }
    // Refused without a reply: a body longer than 2048 Base64 characters, a lone byte.
    EXPECT_FALSE(Exchange(*fw, 1, key + std::string(4000, 'A')).sent);
    EXPECT_FALSE(Exchange(*fw, 3, std::string("\x01", 1)).sent);

    NtlmBytes challenge = Challenge(*fw, 5);
    NtlmBytes good = NtlmClientAuthenticate(challenge, "CORP", "alice", "Secret1", "WS");
    NtlmBytes lyingUser = good;  // user name offset far past the end
    lyingUser[NTLM_AUTH_USER + 6] = 0xFF;
    lyingUser[NTLM_AUTH_USER + 7] = 0x7F;
    NtlmBytes lyingNt = good;  // NT response length past the end
    lyingNt[NTLM_AUTH_NT_RESPONSE] = 0xFF;
    lyingNt[NTLM_AUTH_NT_RESPONSE + 1] = 0xFF;
    NtlmBytes lyingDomain = good;  // offset + length wraps around 32 bits
    lyingDomain[NTLM_AUTH_DOMAIN + 4] = 0xFF;
    lyingDomain[NTLM_AUTH_DOMAIN + 5] = 0xFF;
    lyingDomain[NTLM_AUTH_DOMAIN + 6] = 0xFF;
    lyingDomain[NTLM_AUTH_DOMAIN + 7] = 0xFF;
    NtlmBytes wrongSignature = good;
    wrongSignature[0] = 'M';
    const NtlmBytes hostile[] = {wrongSignature, NtlmBytes(good.begin(), good.begin() + 11),
                                 lyingUser, lyingNt, lyingDomain};
    for (const NtlmBytes& bad : hostile) {
        NtlmReply r = Authenticate(*fw, 5, bad);
        EXPECT_TRUE(r.sent);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.type, "4");
        EXPECT_TRUE(r.body.empty());
        challenge = Challenge(*fw, 5);  // a fresh session for the next one
    }

    // The agent kept serving: the same connection and a new one complete real exchanges.
    EXPECT_EQ(Authenticate(*fw, 5, NtlmClientAuthenticate(challenge, "CORP", "alice", "Secret1", "WS")).body,
              kSuccess);
    auto other = Connect();
    ASSERT_NE(other, nullptr);
    challenge = Challenge(*other, 1);
    EXPECT_EQ(Authenticate(*other, 1, NtlmClientAuthenticate(challenge, "", "bob", "B0b!pass", "WS")).body,
              kSuccess);
    EXPECT_EQ(kill(m_agent.Pid(), 0), 0);
}

// A negotiate and an authenticate get a type-2 reply without data.
void CheckNoChallenge(const AgentProcess& agent)
{
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    NtlmReply r = Exchange(*fw, 1, NtlmRequestBody(3, NtlmClientNegotiate()));
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.type, "2");
    EXPECT_TRUE(r.body.empty());
    NtlmBytes fakeChallenge;
    r = Exchange(*fw, 3, NtlmRequestBody(3, NtlmClientAuthenticate(fakeChallenge, "CORP", "alice", "x", "WS")));
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.body.empty());
}

// Without a user file, or with one that other users may read, and without winbind, there is
// no package.
TEST(E2eNtlmUnavailable, WithoutAPrivateUserFileNegotiatesGetNoChallenge)
{
    SambaDcSlot noDomain(false);  // no test domain controller's winbindd answers meanwhile
    ASSERT_TRUE(noDomain.Held());
    for (const bool openFile : {false, true}) {
        SCOPED_TRACE(openFile ? "user file of mode 0644" : "no user file");
        AgentProcess agent;
        if (openFile) {
            WriteNtlmUsers(agent, "CORP:alice:Secret1\n", 0644);
        }
        ASSERT_TRUE(agent.Start()) << agent.Why();
        EXPECT_TRUE(agent.Logged("NTLM package unavailable")) << agent.Why();
        if (openFile) {
            EXPECT_TRUE(agent.Logged("is open to other users (mode 644)")) << agent.Why();
        }
        CheckNoChallenge(agent);
    }
}

// User files saved on Windows: with a UTF-8 byte-order mark every user is taken (the ready
// line counts them); a UTF-16 file is refused with an Error naming it and the line, so no user
// is taken from it.
TEST(E2eNtlmUnavailable, UserFilesSavedOnWindows)
{
    SambaDcSlot noDomain(false);  // no test domain controller's winbindd answers meanwhile
    ASSERT_TRUE(noDomain.Held());
    const std::string lines = "CORP:alice:Secret1\r\n:bob:B0b!pass\r\n";
    {
        SCOPED_TRACE("UTF-8 with its byte-order mark");
        AgentProcess agent;
        WriteNtlmUsers(agent, "\xEF\xBB\xBF" + lines);
        ASSERT_TRUE(agent.Start()) << agent.Why();
        ASSERT_TRUE(agent.Logged("NTLM package ready with 2 users")) << agent.Why();
        auto fw = agent.ConnectFirewall();
        ASSERT_NE(fw, nullptr) << agent.Why();
        NtlmBytes challenge = Challenge(*fw, 1);
        EXPECT_EQ(Authenticate(*fw, 1, NtlmClientAuthenticate(challenge, "CORP", "alice", "Secret1", "WS")).body,
                  kSuccess);
    }
    {
        SCOPED_TRACE("UTF-16 as Notepad saves it");
        AgentProcess agent;
        std::string utf16 = "\xFF\xFE";
        for (char c : lines) {
            utf16 += c;
            utf16 += '\0';
        }
        WriteNtlmUsers(agent, utf16);
        ASSERT_TRUE(agent.Start()) << agent.Why();
        EXPECT_TRUE(agent.Logged("NTLM user file " + agent.SystemDir() + "ntlm/users line 1 is not UTF-8 text"))
            << agent.Why();
        EXPECT_TRUE(agent.Logged("NTLM package unavailable")) << agent.Why();
        EXPECT_EQ(agent.Dir().Log().find("NTLM package ready"), std::string::npos) << agent.Why();
        CheckNoChallenge(agent);
    }
}

// The relay against a real domain: a Samba domain controller on loopback, whose winbindd the
// agent asks. The user file holds carol too, with another password, and alice of another
// domain.
TEST(E2eNtlmDomain, WinbindJudgesTheDomainsUsersAndTheFileStandsIn)
{
    if (std::string why = SambaDc::Unusable(); !why.empty())
        GTEST_SKIP() << why;
    SambaDcOptions options;
    options.users = {{"carol", "Carol-Pass1!", false}, {"dave", "Dave-Pass1!", true}};
    std::string error;
    const auto begun = std::chrono::steady_clock::now();
    std::unique_ptr<SambaDc> dc = SambaDc::Start(options, &error);
    ASSERT_NE(dc, nullptr) << error;
    printf("[ domain controller ] provision and users %ld ms, start %ld ms\n", dc->ProvisionMs(),
           dc->StartMs());

    AgentProcess agent;
    WriteNtlmUsers(agent, "KTEST:carol:File-Pass1\nCORP:alice:Secret1\n");
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("NTLM relay checks logons of domain KTEST (ktest.example) through winbind"))
        << agent.Why() << dc->Log();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    uint16_t key = 100;
    auto logon = [&](const char* domain, const char* user, const char* password) {
        NtlmBytes challenge = Challenge(*fw, key);
        NtlmReply r = Authenticate(*fw, key, NtlmClientAuthenticate(challenge, domain, user, password, "WS1"));
        ++key;
        EXPECT_EQ(r.type, "4");
        return r;
    };
    const NtlmLogonCase withDomain[] = {
        {"KTEST", "carol", "Carol-Pass1!", kSuccess},
        {"ktest.example", "CAROL", "Carol-Pass1!", kSuccess},  // the DNS name, any case
        {"KTEST", "carol", "Carol-Pass2!", kFailure},          // wrong password
        {"KTEST", "carol", "File-Pass1", kFailure},            // the domain decides, not the file
        {"KTEST", "dave", "Dave-Pass1!", kFailure},            // disabled account
        {"KTEST", "nobody", "Carol-Pass1!", kFailure},         // unknown user
        {"CORP", "alice", "Secret1", kSuccess},                // another domain: the file
    };
    for (const NtlmLogonCase& c : withDomain) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user);
        NtlmReply r = logon(c.domain, c.user, c.password);
        EXPECT_TRUE(r.sent && r.success);
        EXPECT_EQ(r.body, c.verdict) << agent.Why();
    }
    EXPECT_TRUE(agent.Logged("ntlm KTEST\\carol (WS1) logon succeeded")) << agent.Why();
    EXPECT_TRUE(agent.Logged("NTLM logon of KTEST\\carol accepted by the domain as KTEST\\carol")) << agent.Why();
    for (const char* reason : {"NT_STATUS_WRONG_PASSWORD", "NT_STATUS_ACCOUNT_DISABLED", "NT_STATUS_NO_SUCH_USER"})
        EXPECT_TRUE(agent.Logged(std::string("refused by the domain: ") + reason)) << agent.Why();

    // Without the controller winbind does not answer: the user file decides for its users, and
    // a domain user it does not hold gets the reply without a verdict.
    dc->Stop();
    NtlmReply r = logon("KTEST", "carol", "File-Pass1");
    EXPECT_EQ(r.body, kSuccess) << agent.Why();
    r = logon("KTEST", "carol", "Carol-Pass1!");
    EXPECT_EQ(r.body, kFailure) << agent.Why();
    r = logon("KTEST", "dave", "Dave-Pass1!");
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(agent.Logged("NTLM logon of KTEST\\dave not checked by the domain")) << agent.Why();

    // Neither a password nor a hash reaches the log.
    const std::string log = agent.Dir().Log();
    for (const char* secret : {"Carol-Pass1!", "Carol-Pass2!", "Dave-Pass1!", "File-Pass1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    printf("[ domain controller ] whole test %ld ms\n",
           static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begun)
                                 .count()));
}

// Names with lower-case letters beyond ASCII, judged by the domain and then, with the same
// answers, by the user file: an answer is keyed over the user name as the client upper-cased
// it, and the domain accepts only its own upper case. Dotless i stays as it is there. The
// domain in the key may be as sent, upper-cased or empty: each account answers with each
// form, the domain sent as "KTEST" and as "ktest".
TEST(E2eNtlmDomain, UserFileGivesTheDomainsVerdictsOnNonAsciiNames)
{
    if (std::string why = SambaDc::Unusable(); !why.empty())
        GTEST_SKIP() << why;
    const char kPassword[] = "Names-Pass1!";
    const struct {
        const char* user;
        const char* keyUser;  // as the domain upper-cases it
    } accounts[] = {
        {"jörg", "JÖRG"},   {"élodie", "ÉLODIE"}, {"νίκος", "ΝΊΚΟΣ"}, {"жанна", "ЖАННА"},   {"yıldız", "YıLDıZ"},
        {"groß", "GROß"},   {"ǆemal", "ǄEMAL"},   {"øyvind", "ØYVIND"}, {"carol", "CAROL"},
    };
    SambaDcOptions options;
    std::string users;
    for (const auto& a : accounts) {
        options.users.push_back({a.user, kPassword, false});
        // The file's own domain forms vary too: élodie's line names the domain in lower case.
        users += std::string(std::string(a.user) == "élodie" ? "ktest" : "KTEST") + ":" + a.user + ":" +
                 kPassword + "\n";
    }
    std::string error;
    std::unique_ptr<SambaDc> dc = SambaDc::Start(options, &error);
    ASSERT_NE(dc, nullptr) << error;

    AgentProcess agent;
    WriteNtlmUsers(agent, users);
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("NTLM relay checks logons of domain KTEST (ktest.example) through winbind"))
        << agent.Why() << dc->Log();
    ASSERT_TRUE(agent.Logged("NTLM package ready with 9 users")) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    const struct {
        const char* user;
        const char* keyUser;  // "" for the agent's own initiator
        const std::string& verdict;
    } cases[] = {
        {"jörg", "JÖRG", kSuccess},
        {"jörg", "JöRG", kFailure},  // upper-cased in ASCII only
        {"jörg", "", kSuccess},
        {"élodie", "ÉLODIE", kSuccess},
        {"élodie", "éLODIE", kFailure},
        {"νίκος", "ΝΊΚΟΣ", kSuccess},
        {"νίκος", "νίκος", kFailure},
        {"жанна", "ЖАННА", kSuccess},
        {"жанна", "", kSuccess},
        {"yıldız", "YıLDıZ", kSuccess},
        {"yıldız", "YILDIZ", kFailure},  // dotless i as Unicode upper-cases it now
        {"yıldız", "", kSuccess},
    };
    uint16_t key = 300;
    auto verdicts = [&](const char* judge) {
        std::vector<std::string> got;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(judge) + ": " + c.user + " keyed as " + (c.keyUser[0] ? c.keyUser : "the agent does"));
            NtlmBytes challenge = Challenge(*fw, key);
            NtlmBytes answer = c.keyUser[0] ? NtlmClientAuthenticateKeyed(challenge, "KTEST", c.user, c.keyUser, kPassword)
                                            : NtlmClientAuthenticate(challenge, "KTEST", c.user, kPassword, "WS");
            NtlmReply r = Authenticate(*fw, key++, answer);
            EXPECT_EQ(r.body, c.verdict) << agent.Why();
            got.push_back(r.body);
        }
        // Every account, the domain sent in two forms, the key over the domain as sent,
        // upper-cased and empty.
        for (const auto& a : accounts) {
            for (const char* sent : {"KTEST", "ktest"}) {
                for (const char* keyDomain : {sent, "KTEST", ""}) {
                    SCOPED_TRACE(std::string(judge) + ": " + sent + "\\" + a.user + " keyed with \"" + keyDomain +
                                 "\"");
                    NtlmBytes challenge = Challenge(*fw, key);
                    NtlmReply r = Authenticate(
                        *fw, key++, NtlmClientAuthenticateKeyed(challenge, sent, a.user, a.keyUser, kPassword, keyDomain));
                    EXPECT_EQ(r.body, kSuccess) << agent.Why();
                    got.push_back(r.body);
                }
            }
        }
        return got;
    };
    const std::vector<std::string> domain = verdicts("the domain");
    EXPECT_FALSE(agent.Logged("not checked by the domain")) << agent.Why();
    dc->Stop();
    const std::vector<std::string> file = verdicts("the user file");
    EXPECT_EQ(file, domain);
    EXPECT_TRUE(agent.Logged("NTLM logon of KTEST\\жанна not checked by the domain")) << agent.Why();
}

}  // namespace
