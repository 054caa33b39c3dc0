// The NTLM relay over the framed messages a firewall sends: requests are composed and read
// back in their wire form, replies composed and read back the same way.
#include "KaService/DevLink/NtlmAuth.h"
#include "common/runtime/NtlmMessage.h"
#include "KaService/DevLink/NtlmRelay.h"
#include "KaService/DevLink/NtlmWinbind.h"
#include "tests/KaService/support/NtlmClient.h"
#include "tests/peers/SambaDc.h"
#include "tests/runtime/support/LogCapture.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_user_msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fstream>
#include <thread>
#include <map>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

using namespace kestrin::test;

namespace {

struct Source {
    std::string data;
    size_t pos = 0;
};

int ReadN(void* ctx, void* buffer, int n)
{
    auto* src = static_cast<Source*>(ctx);
    size_t take = std::min(src->data.size() - src->pos, static_cast<size_t>(n));
    std::memcpy(buffer, src->data.data() + src->pos, take);
    src->pos += take;
    return static_cast<int>(take);
}

// The frame a peer would write for a composed record.
std::string Frame(qrv_user_msg* msg)
{
    EXPECT_EQ(qrv_user_msg_msgdb_to_msg(msg), 0);
    qrv_user_msg_hdr hdr = msg->hdr;
    hdr.msglen = msg->msg_len;
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    qrv_user_msg_hdr_encode(&hdr, raw);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw) +
           std::string(msg->msg, msg->msg_len) + std::string(msg->body ? msg->body : "", msg->body_len);
}

struct Reply {
    bool sent = false;
    bool success = false;
    std::string type;
    std::string body;
};

class NtlmRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        m_package.AddUser("CORP", "alice", "Secret1");
        m_package.AddUser("", "bob", "B0b!pass");
        m_package.AddUser("CORP", "cl\U0001D11Ef", "Clef-1");  // a name beyond the basic plane
        m_in = qrv_user_msg_construct(&m_stats);
        m_out = qrv_user_msg_construct(&m_stats);
    }
    void TearDown() override
    {
        qrv_user_msg_destruct(m_in);
        qrv_user_msg_destruct(m_out);
    }

    // Sends one ntlm request on the connection in slot; a null type leaves "type" out.
    Reply Send(int slot, const char* type, const std::string& body, bool withParams = true)
    {
        qrv_user_msg* req = qrv_user_msg_construct(&m_stats);
        qrv_user_msg_set_op(req, QRV_USER_MSG_OP_GET);
        qrv_user_msg_set_cmd(req, QRV_USER_MSG_CMD_NTLM);
        qrv_user_msg_set_is_xml(req, 0);
        if (withParams) {
            qrv_obj* p =
                qrv_obj_construct(&m_stats, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
            if (type)
                qrv_obj_add_tag_value(p, "type", type);
            qrv_user_msg_set_parameters_obj(req, p);
        }
        std::string copy = body;
        req->body = copy.data();
        req->body_len = static_cast<uint32_t>(copy.size());
        Source src{Frame(req)};
        qrv_user_msg_destruct(req);

        qrv_user_msg_reset(m_in);
        EXPECT_EQ(qrv_user_msg_read_from(m_in, ReadN, &src), 0);
        Reply r;
        if (m_relay.NtlmRelay(slot, m_in, m_out) != 0)
            return r;
        Source back{Frame(m_out)};
        qrv_user_msg_reset(m_out);
        qrv_user_msg* got = qrv_user_msg_construct(&m_stats);
        EXPECT_EQ(qrv_user_msg_read_from(got, ReadN, &back), 0);
        r.sent = true;
        r.success = got->status != 0;
        EXPECT_EQ(got->op, QRV_USER_MSG_OP_REPLY);
        EXPECT_EQ(got->cmd, QRV_USER_MSG_CMD_NTLM);
        EXPECT_EQ(got->is_xml, 0u);
        if (qrv_obj* p = qrv_user_msg_get_parameters_obj(got))
            if (qrv_obj* t = qrv_obj_find_tag(p, "type"))
                r.type = qrv_obj_get_value(t);
        r.body.assign(got->body ? got->body : "", got->body_len);
        qrv_user_msg_destruct(got);
        return r;
    }

    NtlmBytes Challenge(int slot, uint16_t key)
    {
        Reply r = Send(slot, "1", NtlmRequestBody(key, NtlmClientNegotiate()));
        EXPECT_TRUE(r.sent && r.success);
        EXPECT_EQ(r.type, "2");
        return NtlmBytes(r.body.begin(), r.body.end());
    }

    Reply Authenticate(int slot, uint16_t key, const NtlmBytes& msg)
    {
        return Send(slot, "3", NtlmRequestBody(key, msg));
    }

    qrv_alloc_stats m_stats{};
    CNtlmV2Package m_package{"CORP", "AGENT1", "corp.example", "agent1.corp.example"};
    CNtlmRelay m_relay{m_package};
    qrv_user_msg* m_in = nullptr;
    qrv_user_msg* m_out = nullptr;
};

const std::string& kSuccess = kNtlmSuccess;
const std::string& kFailure = kNtlmFailure;

TEST_F(NtlmRelayTest, ChallengeCarriesTargetInformation)
{
    NtlmBytes ch = Challenge(3, 77);
    ASSERT_TRUE(NtlmCheckType(ch.data(), ch.size(), NTLM_CHALLENGE));
    std::map<int, std::string> pairs;
    EXPECT_TRUE(NtlmForEachTargetInfo(ch.data(), ch.size(),
                                      [&](uint16_t id, const uint8_t* v, size_t n) {
                                          pairs[id] = NtlmLowBytes(v, n);
                                      }));
    EXPECT_EQ(pairs[1], "AGENT1");
    EXPECT_EQ(pairs[2], "CORP");
    EXPECT_EQ(pairs[3], "agent1.corp.example");
    EXPECT_EQ(pairs[4], "corp.example");
    EXPECT_EQ(m_relay.SessionCount(), 1u);
}

TEST_F(NtlmRelayTest, PasswordDecidesTheVerdict)
{
    const NtlmLogonCase cases[] = {
        {"CORP", "alice", "Secret1", kSuccess},
        {"corp", "ALICE", "Secret1", kSuccess},   // names without regard to case
        {"CORP", "alice", "secret1", kFailure},   // the password is case-sensitive
        {"OTHER", "alice", "Secret1", kFailure},  // alice is known in CORP only
        {"ANY", "bob", "B0b!pass", kSuccess},     // bob has an entry for every domain
        {"CORP", "mallory", "Secret1", kFailure},
        {"CORP", "cl\U0001D11Ef", "Clef-1", kSuccess},  // a surrogate pair in the user field
        {"CORP", "cl\U0001D11Ef", "Clef-2", kFailure},
    };
    uint16_t key = 1;
    for (const NtlmLogonCase& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user + ":" + c.password);
        NtlmBytes ch = Challenge(5, key);
        Reply r = Authenticate(5, key, NtlmClientAuthenticate(ch, c.domain, c.user, c.password, "WS1"));
        EXPECT_TRUE(r.sent);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.type, "4");
        EXPECT_EQ(r.body, c.verdict);
        ++key;
    }
    EXPECT_EQ(m_relay.SessionCount(), 0u);
}

// The file's names and the key's user name are upper-cased as Samba's domain controller does:
// Unicode case pairs one unit at a time, but dotless i stays (its capital is not I there).
TEST_F(NtlmRelayTest, UserFileNamesAreUpperCasedAsTheDomainDoes)
{
    m_package.AddUser("CORP", "jörg", "Jörg-1");
    m_package.AddUser("KÖLN", "zoe", "Zoe-1");
    m_package.AddUser("CORP", "yıldız", "Yildiz-1");
    const struct {
        const char* domain;
        const char* user;
        const char* keyUser;  // the name the client's key is computed over
        const char* password;
        const std::string& verdict;
    } cases[] = {
        {"CORP", "jörg", "JÖRG", "Jörg-1", kSuccess},
        {"CORP", "jörg", "JöRG", "Jörg-1", kFailure},  // upper-cased in ASCII only
        {"corp", "JÖRG", "JÖRG", "Jörg-1", kSuccess},
        {"CORP", "jörg", "JÖRG", "Jörg-2", kFailure},
        {"Köln", "zoe", "ZOE", "Zoe-1", kSuccess},
        {"Koln", "zoe", "ZOE", "Zoe-1", kFailure},
        {"CORP", "yıldız", "YıLDıZ", "Yildiz-1", kSuccess},
        {"CORP", "yıldız", "YILDIZ", "Yildiz-1", kFailure},
    };
    uint16_t key = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user + " keyed as " + c.keyUser + ":" + c.password);
        NtlmBytes ch = Challenge(4, key);
        EXPECT_EQ(Authenticate(4, key, NtlmClientAuthenticateKeyed(ch, c.domain, c.user, c.keyUser, c.password)).body,
                  c.verdict);
        ++key;
    }
    // The agent's own initiator keys its answers the same way.
    NtlmBytes ch = Challenge(4, key);
    EXPECT_EQ(Authenticate(4, key, NtlmClientAuthenticate(ch, "Köln", "ZOE", "Zoe-1", "WS")).body, kSuccess);
    ch = Challenge(4, ++key);
    EXPECT_EQ(Authenticate(4, key, NtlmClientAuthenticate(ch, "CORP", "jörg", "Jörg-1", "WS")).body, kSuccess);
}

// The key's domain is tried as the domain's controllers try it: as sent, upper-cased, then
// none; no other form.
TEST_F(NtlmRelayTest, UserFileKeysTakeTheDomainFormsTheDomainTries)
{
    m_package.AddUser("KÖLN", "zoe", "Zoe-1");
    const struct {
        const char* domain;
        const char* keyDomain;
        const std::string& verdict;
    } cases[] = {
        {"CORP", "CORP", kSuccess}, {"CORP", "", kSuccess},      {"CORP", "corp", kFailure},
        {"corp", "corp", kSuccess}, {"corp", "CORP", kSuccess},  {"corp", "", kSuccess},
        {"Corp", "corp", kFailure}, {"corp", "CORP.EXAMPLE", kFailure},
        {"köln", "KÖLN", kSuccess}, {"köln", "KöLN", kFailure},  {"Köln", "", kSuccess},
    };
    uint16_t key = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " keyed with \"" + c.keyDomain + "\"");
        const bool zoe = std::string(c.domain).find('\xC3') != std::string::npos;
        NtlmBytes ch = Challenge(4, key);
        NtlmBytes answer = zoe ? NtlmClientAuthenticateKeyed(ch, c.domain, "zoe", "ZOE", "Zoe-1", c.keyDomain)
                               : NtlmClientAuthenticateKeyed(ch, c.domain, "alice", "ALICE", "Secret1", c.keyDomain);
        EXPECT_EQ(Authenticate(4, key, answer).body, c.verdict);
        ++key;
    }
    // The wrong password fails whatever the domain's form.
    for (const char* keyDomain : {"CORP", "corp", ""}) {
        NtlmBytes ch = Challenge(4, key);
        EXPECT_EQ(Authenticate(4, key, NtlmClientAuthenticateKeyed(ch, "corp", "alice", "ALICE", "Secret2", keyDomain))
                      .body,
                  kFailure)
            << keyDomain;
        ++key;
    }
}

TEST_F(NtlmRelayTest, ResponseIsBoundToItsOwnChallenge)
{
    NtlmBytes first = Challenge(1, 10);
    NtlmBytes second = Challenge(1, 11);
    // An answer to the first challenge replayed against the second session is refused.
    Reply r = Authenticate(1, 11, NtlmClientAuthenticate(first, "CORP", "alice", "Secret1", "WS"));
    EXPECT_EQ(r.body, kFailure);
    // NTLMv1 answers are not accepted.
    r = Authenticate(1, 10, NtlmClientAuthenticateV1("CORP", "alice"));
    EXPECT_EQ(r.body, kFailure);
}

TEST_F(NtlmRelayTest, SessionsBelongToTheirConnectionAndKey)
{
    NtlmBytes ch = Challenge(1, 42);
    NtlmBytes auth = NtlmClientAuthenticate(ch, "CORP", "alice", "Secret1", "WS");
    EXPECT_FALSE(Authenticate(2, 42, auth).sent);  // another connection
    EXPECT_FALSE(Authenticate(1, 43, auth).sent);  // unknown key
    EXPECT_EQ(Authenticate(1, 42, auth).body, kSuccess);
    EXPECT_FALSE(Authenticate(1, 42, auth).sent);  // the session ended with its answer
}

TEST_F(NtlmRelayTest, EndedConnectionLosesItsSessions)
{
    Challenge(1, 1);
    Challenge(1, 2);
    NtlmBytes ch = Challenge(2, 1);
    m_relay.EndConnection(1);
    EXPECT_EQ(m_relay.SessionCount(), 1u);
    EXPECT_EQ(Authenticate(2, 1, NtlmClientAuthenticate(ch, "CORP", "alice", "Secret1", "W")).body,
              kSuccess);
}

time_t g_fakeNow = 1000000;
time_t FakeClock(time_t*) { return g_fakeNow; }

TEST_F(NtlmRelayTest, OldSessionsArePurgedOnlyOverTheThreshold)
{
    m_relay.m_clock = &FakeClock;
    g_fakeNow = 1000000;
    for (uint16_t k = 0; k < 5000; ++k)
        Challenge(1, k);
    g_fakeNow += 50;
    Challenge(2, 0);  // 5001 sessions, none purged yet (5000 is not over the threshold)
    EXPECT_EQ(m_relay.SessionCount(), 5001u);
    g_fakeNow += 51;  // the first 5000 are now 101 s old, the last 51 s
    Challenge(2, 1);
    EXPECT_EQ(m_relay.SessionCount(), 2u);
}

TEST_F(NtlmRelayTest, RefusedRequestsGetNoReply)
{
    std::string negotiate = NtlmRequestBody(9, NtlmClientNegotiate());
    EXPECT_FALSE(Send(1, "1", negotiate, false).sent);  // no parameters
    EXPECT_FALSE(Send(1, nullptr, negotiate).sent);     // no type
    for (const char* type : {"0", "2", "4", "x", ""})
        EXPECT_FALSE(Send(1, type, negotiate).sent) << type;
    EXPECT_FALSE(Send(1, "1", std::string("\0", 1)).sent);  // no room for the key
    std::string tooLong = std::string("\0\x09", 2) + std::string(2049, 'A');
    EXPECT_FALSE(Send(1, "1", tooLong).sent);
    EXPECT_EQ(m_relay.SessionCount(), 0u);
    // 2048 characters are still read (and, not being a negotiate, answered with failure).
    Reply r = Send(1, "1", std::string("\0\x09", 2) + std::string(2048, 'A'));
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.success);
}

TEST_F(NtlmRelayTest, HostileMessagesGetTheFailureReply)
{
    NtlmBytes neg = NtlmClientNegotiate();
    NtlmBytes badSig = neg;
    badSig[0] = 'X';
    NtlmBytes wrongType = neg;
    wrongType[8] = 3;
    struct Case {
        const char* what;
        std::string body;
    } negotiates[] = {
        {"bad signature", NtlmRequestBody(1, badSig)},
        {"wrong type", NtlmRequestBody(1, wrongType)},
        {"truncated", NtlmRequestBody(1, NtlmBytes(neg.begin(), neg.begin() + 10))},
        {"not Base64", std::string("\0\x01", 2) + "!!!!"},
        {"empty", std::string("\0\x01", 2)},
    };
    for (const Case& c : negotiates) {
        Reply r = Send(1, "1", c.body);
        EXPECT_TRUE(r.sent) << c.what;
        EXPECT_FALSE(r.success) << c.what;
        EXPECT_EQ(r.type, "2") << c.what;
        EXPECT_TRUE(r.body.empty()) << c.what;
    }

    NtlmBytes ch = Challenge(1, 7);
    NtlmBytes good = NtlmClientAuthenticate(ch, "CORP", "alice", "Secret1", "WS");
    NtlmBytes lying = good;
    lying[36 + 4] = 0xF0;  // user name offset far past the end
    lying[36 + 5] = 0xFF;
    NtlmBytes longNt = good;
    longNt[20] = 0xFF;  // NT response length past the end
    longNt[21] = 0xFF;

    // A bad signature leaves the session in place; the real answer then still works.
    NtlmBytes authSig = good;
    authSig[3] = 'x';
    Reply r = Authenticate(1, 7, authSig);
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.type, "4");
    EXPECT_TRUE(r.body.empty());
    r = Authenticate(1, 7, NtlmBytes(good.begin(), good.begin() + 11));
    EXPECT_TRUE(r.sent && !r.success);

    // Lying offsets are never read: the answer is a reply without data.
    for (const NtlmBytes& bad : {lying, longNt}) {
        r = Authenticate(1, 7, bad);
        EXPECT_TRUE(r.sent);
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.body.empty());
        ch = Challenge(1, 7);
    }
    EXPECT_EQ(Authenticate(1, 7, NtlmClientAuthenticate(ch, "CORP", "alice", "Secret1", "WS")).body,
              kSuccess);
}

TEST(NtlmHashes, KnownValues)
{
    // NT hash of "Password" and the NTLMv2 key of User/Domain from the published examples.
    uint8_t hash[16];
    NtlmNtHash("Password", hash);
    const uint8_t wantHash[16] = {0xa4, 0xf4, 0x9c, 0x40, 0x65, 0x10, 0xbd, 0xca,
                                  0xb6, 0x82, 0x4e, 0xe7, 0xc3, 0x0f, 0xd8, 0x52};
    EXPECT_EQ(0, std::memcmp(hash, wantHash, 16));
    std::string id;
    ASSERT_TRUE(NtlmUtf16le("USERDomain", id));
    uint8_t key[16];
    NtlmHmacMd5(hash, 16, reinterpret_cast<const uint8_t*>(id.data()), id.size(), key);
    const uint8_t wantKey[16] = {0x0c, 0x86, 0x8a, 0x40, 0x3b, 0xfd, 0x7a, 0x93,
                                 0xa3, 0x00, 0x1e, 0xf2, 0x2e, 0xf0, 0x2e, 0x3f};
    EXPECT_EQ(0, std::memcmp(key, wantKey, 16));
}

TEST(NtlmUserFile, LinesAndRefusals)
{
    char dir[] = "/tmp/ntlm_users_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/users";
    std::ofstream(path) << "# users\r\nCORP:carol:pa:ss\r\n\r\nbroken line\nCORP::x\n:dave:d\n"
                           "CORP:erin:Latin-1 \xe9t\xe9\nCORP:frank:Pass-\U0001D11E-1\n";
    CNtlmV2Package pkg("CORP", "S", "", "");
    ASSERT_EQ(pkg.LoadUserFile(path), 0);
    uint8_t hash[16], want[16];
    ASSERT_TRUE(pkg.FindUser("corp", "CAROL", hash));
    NtlmNtHash("pa:ss", want);  // the password is the rest of the line
    EXPECT_EQ(0, std::memcmp(hash, want, 16));
    EXPECT_TRUE(pkg.FindUser("ELSEWHERE", "dave", hash));
    EXPECT_FALSE(pkg.FindUser("CORP", "", hash));
    EXPECT_FALSE(pkg.FindUser("CORP", "erin", hash));  // a password that is not UTF-8
    ASSERT_TRUE(pkg.FindUser("CORP", "frank", hash));  // one beyond the basic plane
    const uint8_t frank[16] = {0x80, 0xb1, 0x68, 0xa9, 0x6b, 0x93, 0x80, 0x84,
                               0xfa, 0x83, 0x6b, 0x6a, 0x13, 0x18, 0xcc, 0xf3};
    EXPECT_EQ(0, std::memcmp(hash, frank, 16));
    EXPECT_EQ(pkg.LoadUserFile(std::string(dir) + "/missing"), -1);
    std::remove(path.c_str());
    rmdir(dir);
}

// Files saved on Windows: a UTF-8 byte-order mark is skipped; UTF-16 (Notepad's "Unicode") is
// refused whole with an Error naming the file and the line, as is each line that is not UTF-8.
TEST(NtlmUserFile, ByteOrderMarksAndTextThatIsNotUtf8)
{
    char dir[] = "/tmp/ntlm_users_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/users";
    auto utf16 = [](const std::string& ascii, bool bigEndian) {
        std::string out;
        for (char c : ascii) {
            out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
        }
        return out;
    };
    const std::string lines = "CORP:alice:Secret1\r\n:bob:B0b!pass\r\n";
    const struct {
        const char* what;
        std::string text;
        int result;
        size_t users;
        const char* error;  // the Error's text after the file's name, or none
    } cases[] = {
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + lines, 0, 2, nullptr},
        {"UTF-16LE with its mark", "\xFF\xFE" + utf16(lines, false), -1, 0, " line 1 is not UTF-8 text"},
        {"UTF-16BE with its mark", "\xFE\xFF" + utf16(lines, true), -1, 0, " line 1 is not UTF-8 text"},
        {"UTF-16LE without a mark", utf16(lines, false), -1, 0, " line 1 is not UTF-8 text"},
        {"a NUL byte on the fourth line", lines + std::string("# x\r\nCORP:carol:a\0b\n", 20), -1, 0, " line 4 is not UTF-8 text"},
        {"a Latin-1 line", "CORP:j\xF6rg:Pass1\n" + lines + "CORP:erin:Latin-1 \xe9t\xe9\n", 0, 2,
         " line 1 skipped: its byte 7 is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(KA_LOG_LEVEL_ERROR);
        {
            std::ofstream(path, std::ios::binary) << c.text;
        }
        CNtlmV2Package pkg("CORP", "S", "", "");
        EXPECT_EQ(pkg.LoadUserFile(path), c.result);
        EXPECT_EQ(pkg.UserCount(), c.users);
        uint8_t hash[16];
        EXPECT_EQ(pkg.FindUser("CORP", "alice", hash), c.users != 0);
        EXPECT_EQ(pkg.FindUser("LAB", "bob", hash), c.users != 0);
        if (c.error != nullptr) {
            EXPECT_TRUE(log.Contains("NTLM user file " + path + c.error)) << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "");
        }
        EXPECT_EQ(log.Text().find("Secret1"), std::string::npos);
    }
    std::remove(path.c_str());
    rmdir(dir);
}

// A domain whose answers the test sets and which records what reached it. With hang set an
// authentication blocks as libwbclient does on a silent winbindd: in poll(), until the call is
// interrupted.
class ScriptedDomain : public INtlmDomain {
public:
    ScriptedDomain() { EXPECT_EQ(pipe(m_never), 0); }
    ~ScriptedDomain() override
    {
        close(m_never[0]);
        close(m_never[1]);
    }
    bool Ping(NtlmDomainNames* names) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_pingDelayMs.load()));
        names->netbios = m_netbios;
        names->dns = "ktest.example";
        return true;
    }
    bool CanAuthenticate(std::string* why, std::string* advice) override
    {
        if (!m_refuseAccount)
            return true;
        if (!m_pipeAccount.empty()) {
            CWinbindDomain::PipeClosed(m_pipeAccount, 4294967294u, why, advice);
            return false;
        }
        *why = "the account lacks the scripted group";
        return false;
    }
    NtlmDomainAnswer Authenticate(const NtlmDomainLogon& logon) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_logons.push_back(logon);
        }
        if (m_hang) {
            pollfd p{m_never[0], POLLIN, 0};
            poll(&p, 1, -1);
            return NtlmDomainAnswer{NtlmDomainVerdict::kUnavailable, "interrupted"};
        }
        std::lock_guard<std::mutex> lock(m_lock);
        return m_answer;
    }
    void Answer(NtlmDomainVerdict verdict)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_answer = NtlmDomainAnswer{verdict, "scripted"};
    }
    std::vector<NtlmDomainLogon> Logons()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_logons;
    }

    std::atomic<bool> m_hang{false};
    std::atomic<bool> m_refuseAccount{false};
    std::atomic<int> m_pingDelayMs{0};
    std::string m_netbios = "KTEST";  // set before the first ping
    std::string m_pipeAccount;        // refuse as winbind's closed privileged pipe for this account

private:
    int m_never[2] = {-1, -1};
    std::mutex m_lock;
    NtlmDomainAnswer m_answer;
    std::vector<NtlmDomainLogon> m_logons;
};

// The relay with a domain check in front of the user file, whose KTEST\carol has the
// password "File1".
class NtlmDomainRelayTest : public NtlmRelayTest {
protected:
    void SetUp() override
    {
        NtlmRelayTest::SetUp();
        m_package.AddUser("KTEST", "carol", "File1");
        auto domain = std::make_unique<ScriptedDomain>();
        m_domain = domain.get();
        auto check = std::make_unique<CNtlmDomainCheck>(std::move(domain), 300, 2);
        ASSERT_TRUE(check->Refresh());
        m_package.SetDomainCheck(std::move(check));
    }

    ScriptedDomain* m_domain = nullptr;
};

TEST_F(NtlmDomainRelayTest, DomainJudgesItsUsersAndTheFileStandsIn)
{
    using V = NtlmDomainVerdict;
    const struct {
        const char* domain;
        const char* user;
        const char* password;
        V domainSays;
        bool domainAsked;
        const char* reply;  // the verdict, or "" for the reply without data
    } cases[] = {
        {"KTEST", "carol", "Domain1", V::kAccepted, true, "success"},
        {"ktest.example", "carol", "Domain1", V::kAccepted, true, "success"},
        {"KTEST", "carol", "File1", V::kRefused, true, "failure"},      // the domain decides
        {"KTEST", "carol", "File1", V::kUnavailable, true, "success"},  // the file stands in
        {"KTEST", "carol", "Other", V::kUnavailable, true, "failure"},
        {"KTEST", "dave", "Dave1", V::kUnavailable, true, ""},          // nobody can decide
        {"CORP", "alice", "Secret1", V::kRefused, false, "success"},    // not the domain's user
        {"", "bob", "B0b!pass", V::kRefused, false, "success"},
    };
    uint16_t key = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user + ":" + c.password);
        m_domain->Answer(c.domainSays);
        const size_t before = m_domain->Logons().size();
        NtlmBytes ch = Challenge(3, key);
        NtlmBytes auth = NtlmClientAuthenticate(ch, c.domain, c.user, c.password, "WS7");
        Reply r = Authenticate(3, key++, auth);
        EXPECT_TRUE(r.sent);
        EXPECT_EQ(r.type, "4");
        EXPECT_EQ(r.success, c.reply[0] != '\0');
        EXPECT_EQ(r.body, c.reply[0] ? std::string(c.reply, 8) : std::string());
        const std::vector<NtlmDomainLogon> logons = m_domain->Logons();
        ASSERT_EQ(logons.size(), before + (c.domainAsked ? 1 : 0));
        if (!c.domainAsked)
            continue;
        // The domain gets the names, the relay's own challenge and the client's responses.
        const NtlmDomainLogon& got = logons.back();
        EXPECT_EQ(got.domain, c.domain);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.workstation, "WS7");
        EXPECT_EQ(0, std::memcmp(got.challenge, &ch[NTLM_CHALLENGE_SERVER_CHALLENGE], 8));
        const uint8_t* nt = nullptr;
        size_t ntLen = 0;
        ASSERT_TRUE(NtlmGetField(auth.data(), auth.size(), NTLM_AUTH_NT_RESPONSE, &nt, &ntLen));
        EXPECT_EQ(got.nt, std::vector<uint8_t>(nt, nt + ntLen));
    }
}

TEST_F(NtlmDomainRelayTest, NtlmV1AnswersGoToTheDomainWithTheirSessionNonce)
{
    NtlmBytes ch = Challenge(1, 5);
    m_domain->Answer(NtlmDomainVerdict::kAccepted);
    EXPECT_EQ(Authenticate(1, 5, NtlmClientAuthenticateV1("KTEST", "carol")).body, kSuccess);
    // With extended session security the 24-byte answer is to MD5(server challenge, client
    // challenge), the client challenge being the LM response's first 8 bytes.
    ASSERT_EQ(m_domain->Logons().size(), 1u);
    const NtlmDomainLogon got = m_domain->Logons()[0];
    qrv_md5_ctx md5;
    qrv_md5_init(&md5);
    qrv_md5_update(&md5, &ch[NTLM_CHALLENGE_SERVER_CHALLENGE], 8);
    qrv_md5_update(&md5, "LLLLLLLL", 8);
    uint8_t digest[16];
    qrv_md5_final(&md5, digest);
    EXPECT_EQ(0, std::memcmp(got.challenge, digest, 8));
    EXPECT_EQ(got.nt, std::vector<uint8_t>(24, 'N'));
    EXPECT_EQ(got.lm, std::vector<uint8_t>(24, 'L'));
    // The user file still refuses NTLMv1 for its own users.
    Challenge(1, 6);
    EXPECT_EQ(Authenticate(1, 6, NtlmClientAuthenticateV1("CORP", "alice")).body, kFailure);
}

// A winbindd that never answers: each request fails within the check's wait (or the user file
// decides), more requests than the check has threads included, and the check's end stops the
// blocked calls.
TEST_F(NtlmDomainRelayTest, SilentWinbindFailsTheRequestWithinTheWait)
{
    m_domain->m_hang = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t key = 1; key <= 3; ++key) {
        NtlmBytes ch = Challenge(2, key);
        Reply r = Authenticate(2, key, NtlmClientAuthenticate(ch, "KTEST", "dave", "Dave1", "WS"));
        EXPECT_TRUE(r.sent);
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.body.empty());
    }
    NtlmBytes ch = Challenge(2, 4);
    EXPECT_EQ(Authenticate(2, 4, NtlmClientAuthenticate(ch, "KTEST", "carol", "File1", "WS")).body,
              kSuccess);
    // A hang guard, not a measurement: four waits of 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A relay whose domain check has not learnt the domain's names yet, so that the first logon
// of the domain's user refreshes them.
class NtlmFreshDomainTest : public NtlmRelayTest {
protected:
    void Make(uint32_t waitMs)
    {
        m_package.AddUser("KTEST", "carol", "File1");
        auto domain = std::make_unique<ScriptedDomain>();
        m_domain = domain.get();
        auto check = std::make_unique<CNtlmDomainCheck>(std::move(domain), waitMs, 2);
        m_check = check.get();
        m_package.SetDomainCheck(std::move(check));
    }

    ScriptedDomain* m_domain = nullptr;
    CNtlmDomainCheck* m_check = nullptr;
};

// A winbind that answers on its ordinary pipe but whose privileged pipe this account may not
// use gives no verdicts: it counts as not answering, said once in plain words, and the user
// file stands in.
TEST_F(NtlmFreshDomainTest, WinbindThatRefusesTheAccountCountsAsNotAnswering)
{
    Make(300);
    kestrin::test::LogCapture log(KA_LOG_LEVEL_ERROR);
    m_domain->m_refuseAccount = true;
    m_domain->Answer(NtlmDomainVerdict::kAccepted);
    EXPECT_FALSE(m_check->Refresh());
    EXPECT_FALSE(m_check->Refresh());
    EXPECT_EQ(log.Count("winbind answers for domain KTEST, but the account lacks the scripted group; "
                        "winbind counts as not answering until that changes\r\n"),
              1u)
        << log.Text();
    NtlmBytes ch = Challenge(1, 1);
    EXPECT_EQ(Authenticate(1, 1, NtlmClientAuthenticate(ch, "KTEST", "carol", "File1", "WS")).body, kSuccess);
    EXPECT_TRUE(m_domain->Logons().empty());

    m_domain->m_refuseAccount = false;  // the account got the group (and the agent restarted)
    EXPECT_TRUE(m_check->Refresh());
    EXPECT_TRUE(m_check->Serves("ktest", m_check->NewDeadline()));
}

// winbind's closed privileged pipe, for an account of the longest name useradd allows and a
// domain of the longest NetBIOS name: the reason and the advice each reach the log whole.
TEST_F(NtlmFreshDomainTest, ClosedPipeLinesArriveWhole)
{
    Make(300);
    kestrin::test::LogCapture log(KA_LOG_LEVEL_ERROR);
    const std::string account(32, 'k');
    m_domain->m_netbios = "LONGESTNETBIOS1";
    m_domain->m_pipeAccount = account;
    m_domain->m_refuseAccount = true;
    EXPECT_FALSE(m_check->Refresh());
    const std::string text = log.Text();
    EXPECT_EQ(log.Count("winbind answers for domain LONGESTNETBIOS1, but its privileged pipe, which checks "
                        "logons, is closed to the agent's account; winbind counts as not answering until "
                        "that changes\r\n"),
              1u)
        << text;
    EXPECT_EQ(log.Count("To have winbind check NTLM logons, add the account " + account +
                        " (uid 4294967294) to the group winbindd_priv (of winbind's privileged pipe folder) "
                        "and restart the agent\r\n"),
              1u)
        << text;
    // Every line fits the log's limit with its line end (a cut line loses its end).
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LT(end + 1 - start, KA_LOG_LINE_SIZE) << text.substr(start, end + 1 - start);
}

// An authenticate message's domain name is the domain's own in any case, non-ASCII letters
// included.
TEST_F(NtlmFreshDomainTest, DomainNamesMatchInAnyCase)
{
    Make(300);
    m_domain->m_netbios = "KÖLN";
    ASSERT_TRUE(m_check->Refresh());
    for (const char* same : {"KÖLN", "köln", "Köln", "KTEST.example"})
        EXPECT_TRUE(m_check->Serves(same, m_check->NewDeadline())) << same;
    for (const char* other : {"koln", "KÖLN2", "ktest"})
        EXPECT_FALSE(m_check->Serves(other, m_check->NewDeadline())) << other;
}

// The first logon refreshes the domain's names, slowly, and the domain then sits on the logon:
// both waits together end within the one wait of the logon, not one wait after the other, so a
// connection's stop (2 x 1000 ms) never waits behind them.
TEST_F(NtlmFreshDomainTest, NameRefreshAndLogonShareOneWait)
{
    constexpr int kWaitMs = 2000;
    Make(kWaitMs);
    m_domain->m_pingDelayMs = kWaitMs * 9 / 10;
    m_domain->m_hang = true;
    NtlmBytes ch = Challenge(1, 1);
    const auto start = std::chrono::steady_clock::now();
    Reply r = Authenticate(1, 1, NtlmClientAuthenticate(ch, "KTEST", "dave", "Dave1", "WS"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.body.empty());  // nobody decided
    // One wait and a margin for a loaded machine; one after the other would take 3600 ms.
    EXPECT_LT(took, std::chrono::milliseconds(kWaitMs * 3 / 2));
    EXPECT_GE(took, std::chrono::milliseconds(kWaitMs * 9 / 10));
}

// libwbclient itself against a winbindd that accepts and never answers (a listener on the
// library's built-in socket): the call is given up within the wait, and the check's end
// interrupts the call still blocked in the library, so no thread outlives the check.
TEST(WinbindDomain, SilentWinbinddIsGivenUpAndTheCheckStillEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the winbind socket folder belongs to root";
    SambaDcSlot slot(true);  // no test domain controller's winbindd meanwhile
    ASSERT_TRUE(slot.Held());
    const std::string path = std::string(kWinbindSocketDir) + "/pipe";
    mkdir("/run/samba", 0755);
    mkdir(kWinbindSocketDir, 0755);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        close(fd);
        GTEST_SKIP() << "a winbindd answers at " << path;
    }
    unlink(path.c_str());  // a stale socket of an ended winbindd
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(fd, 16), 0);

    const auto start = std::chrono::steady_clock::now();
    {
        CNtlmDomainCheck check(std::make_unique<CWinbindDomain>(), 300, 1);
        EXPECT_FALSE(check.Refresh());
        NtlmDomainLogon logon;
        logon.domain = "KTEST";
        logon.user = "carol";
        logon.nt.assign(24, 1);
        NtlmDomainAnswer answer = check.Authenticate(logon, check.NewDeadline());
        EXPECT_EQ(answer.verdict, NtlmDomainVerdict::kUnavailable);
        EXPECT_NE(answer.reason.find("did not answer within 300 ms"), std::string::npos) << answer.reason;
    }
    // A hang guard: the library on its own would wait minutes for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    close(fd);
    unlink(path.c_str());
}

}  // namespace
