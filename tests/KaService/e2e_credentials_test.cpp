// The credential-agent link of the real KaService program: a fake credential agent on the two
// pipes, fake firewalls fetching the filters it pushed, and peers of another user.
#include "KaService/Credentials/BloomFilter.h"
#include "KaService/Credentials/KaCredMsg.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/NamedPipe.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/peers/FakeCredAgent.h"
#include "tests/peers/OtherUserPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kestrin;
using namespace kestrin::test;

namespace {

constexpr uint32_t kCycleMs = 5000;  // the credential thread's wait
const char kNewFilter[] = "<credentials><version>1.5</version></credentials>";

std::string Hex(const uint8_t* digest)
{
    char hex[33];
    qrv_bin16_to_hex(digest, hex);
    return hex;
}

// Configuration with credential detection on (and a credential file to read at start).
void WriteCredConfig(const AgentProcess& agent, const std::string& password)
{
    agent.Dir().Write("creds.xml",
                      "<kestrin-agent-credential><credentials>\n"
                      "<entry username=\"Alice\" password=\"pw1\" type=\"plaintext\"/>\n"
                      "<entry username=\"bob\" password=\"00112233445566778899aabbccddeeff\" "
                      "type=\"NTLMv2\"/>\n"
                      "</credentials></kestrin-agent-credential>\n");
    agent.WriteConfig("<general-settings>\n<listening-port>" + std::to_string(agent.Port()) +
                      "</listening-port>\n"
                      "<authentication username=\"kauser\" password=\"" + password + "\"/>\n"
                      "<credentials_path enabled=\"1\" path=\"" + agent.Dir().File("creds.xml") +
                      "\"/>\n"
                      "<credentials_rodc enabled=\"1\" interval=\"1\" cacheable-dn=\"CN=RODC\"/>\n"
                      "</general-settings>\n");
}

// Every "body" element of the reply's filter, joined.
std::string JoinedBodies(const FwMessage& reply, size_t* parts)
{
    std::string out;
    *parts = 0;
    qrv_obj* params = qrv_user_msg_get_parameters_obj(reply.Raw());
    qrv_obj* cred = params ? qrv_obj_find_tag(params, "credentials") : nullptr;
    qrv_obj* bloom = cred ? qrv_obj_find_tag(cred, "bloom") : nullptr;
    if (!bloom)
        return out;
    qrv_obj_iter* it = qrv_obj_iter_construct(bloom);
    qrv_obj* body = nullptr;
    while (it && qrv_obj_iter_find(it, "body", &body) == 0 && body) {
        const char* v = qrv_obj_get_value(body);
        out += v ? v : "";
        ++*parts;
    }
    if (it)
        qrv_obj_iter_destruct(it);
    return out;
}

// Sends a request and reads its reply; null when either fails.
std::unique_ptr<FwMessage> Ask(FakeFirewall& fw, uint32_t cmd, const char* params)
{
    if (!fw.Send(QRV_USER_MSG_OP_GET, cmd, params))
        return nullptr;
    return fw.ReadUntil(cmd);
}

// A new firewall asks for the filters: detection is on, but no filter is served.
void ExpectNoFilterServed(const AgentProcess& agent)
{
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    auto reply = Ask(*fw, QRV_USER_MSG_CMD_BLOOMFILTER, kNewFilter);
    ASSERT_NE(reply, nullptr) << agent.Why();
    EXPECT_EQ(reply->Param("credentials/version"), "1.1");
    EXPECT_EQ(reply->Param("credentials/enabled"), "yes");
    EXPECT_EQ(reply->Param("credentials/users"), "");
}

// A pair with `users` keys at the given bit count.
void FillPair(BloomFilter& pair, uint32_t bits, int users)
{
    ASSERT_EQ(pair.Reset(bits, BloomFilter::kBoth), 1);
    const uint8_t hash[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    for (int i = 0; i < users; ++i) {
        uint8_t key[kCredentialKeySize];
        const std::string name = "user" + std::to_string(i);
        pair.Insert(key, BuildCredentialKey(name.c_str(), hash, key));
    }
}

TEST(E2eCredentials, ConfigFetchesPushAndFirewallReplies)
{
    AgentProcess agent;
    std::string enc = "Secret1";
    ASSERT_EQ(EncryptPassword(enc), 0);
    WriteCredConfig(agent, enc);
    FakeCredAgent cred;
    ASSERT_TRUE(cred.Start());
    ASSERT_TRUE(agent.Start()) << agent.Why();
    EXPECT_TRUE(agent.Logged("Credential Path Monitoring started.\r\n", 1, 0));
    EXPECT_TRUE(agent.Logged("added alice\r\n", 1, 0));

    // Before any push there is no filter to serve (the credential file's filters are not).
    ExpectNoFilterServed(agent);

    // The configuration at start (after the first wait), with the account's plain password,
    // then a fetch request at once; the fetch is repeated on the next wait.
    ASSERT_TRUE(cred.WaitFor(KA_CRED_MSG_CONFIG, 1, kCycleMs + 3000)) << agent.Why();
    ASSERT_TRUE(cred.WaitFor(KA_CRED_MSG_FETCH_BF, 1, 3000)) << agent.Why();
    std::vector<FakeCredAgent::Message> msgs = cred.Messages();
    ASSERT_EQ(msgs[0].type, KA_CRED_MSG_CONFIG);
    FakeCredAgent::Config cfg;
    ASSERT_TRUE(FakeCredAgent::ParseConfig(msgs[0].payload, cfg));
    EXPECT_EQ(cfg.debugLevel, 4);
    EXPECT_EQ(cfg.interval, 2u);
    EXPECT_EQ(cfg.userName, "kauser");
    EXPECT_EQ(cfg.password, "Secret1");
    EXPECT_EQ(cfg.cacheableDn, "CN=RODC");
    ASSERT_TRUE(cred.WaitFor(KA_CRED_MSG_FETCH_BF, 2, kCycleMs + 3000)) << agent.Why();

    // A debug-level change sends the new level, still followed by a fetch request.
    cred.Clear();
    agent.SetLogValue("DebugLevel", 5);
    ASSERT_TRUE(cred.WaitFor(KA_CRED_MSG_CONFIG, 1, 5000)) << agent.Why();
    ASSERT_TRUE(cred.WaitFor(KA_CRED_MSG_FETCH_BF, 1, 3000)) << agent.Why();
    ASSERT_TRUE(FakeCredAgent::ParseConfig(cred.Messages()[0].payload, cfg));
    EXPECT_EQ(cfg.debugLevel, 5);

    // A push of full-sized filters (512 KiB a version) replaces the agent's filters; a
    // firewall's bloomfilter and status replies carry them, the large Base64 form in bodies
    // of 261120 characters.
    BloomFilter pushed;
    FillPair(pushed, 4194304, 300);
    ASSERT_TRUE(FakeCredAgent::Push(pushed));
    ASSERT_TRUE(agent.Logged("Received BF Push. Different from current one.\r\n")) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    std::unique_ptr<FwMessage> reply;
    struct {
        const char* params;
        int which;
        const char* version;
    } asks[] = {{kNewFilter, BloomFilter::kVersion2, "1.1"}, {"", BloomFilter::kVersion1, "1.0"}};
    for (const auto& ask : asks) {
        size_t b64Len = 0;
        const std::string b64 = pushed.ToBase64(&b64Len, ask.which);
        const std::string md5 = Hex(pushed.Md5Digest(ask.which));
        reply = Ask(*fw, QRV_USER_MSG_CMD_BLOOMFILTER, ask.params);
        ASSERT_NE(reply, nullptr) << agent.Why();
        EXPECT_EQ(reply->Param("credentials/version"), ask.version);
        EXPECT_EQ(reply->Param("credentials/users"), "300");
        EXPECT_EQ(reply->Param("credentials/bloom/md5"), md5);
        size_t parts = 0;
        EXPECT_EQ(JoinedBodies(*reply, &parts), b64) << ask.version;
        EXPECT_EQ(parts, (b64.size() + 261119) / 261120);

        reply = Ask(*fw, QRV_USER_MSG_CMD_STATUS, ask.params);
        ASSERT_NE(reply, nullptr) << agent.Why();
        EXPECT_EQ(reply->Param("credentials/version"), ask.version);
        EXPECT_EQ(reply->Param("credentials/enabled"), "yes");
        EXPECT_EQ(reply->Param("credentials/users"), "300");
        EXPECT_EQ(reply->Param("credentials/bloom/md5"), md5);
        EXPECT_EQ(reply->Param("credentials/bloom/body"), "");
    }

    // After the first push a configuration is no longer followed by fetch requests.
    cred.Clear();
    agent.SetLogValue("DebugLevel", 4);
    ASSERT_TRUE(cred.WaitFor(KA_CRED_MSG_CONFIG, 1, 5000)) << agent.Why();
    ASSERT_TRUE(agent.Logged("Sent config to KaCredService.\r\n")) << agent.Why();
    usleep((kCycleMs + 500) * 1000);
    EXPECT_EQ(cred.Count(KA_CRED_MSG_FETCH_BF), 0u);

    // The stop ends the credential thread at once and the program exits cleanly.
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
    EXPECT_TRUE(agent.Logged("KaService Credential thread stopped.\r\n", 1, 0)) << agent.Why();
}

TEST(E2eCredentials, PeersOfAnotherUserAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another user";
    AgentProcess agent;
    WriteCredConfig(agent, "");
    ASSERT_TRUE(agent.Start()) << agent.Why();
    for (int i = 0; i < 200 && access(PipePath(kKaConfigPipeName).c_str(), F_OK) != 0; ++i)
        usleep(10000);
    ASSERT_TRUE(OpenPipesToOtherUsers({PipePath(kKaConfigPipeName)}));

    // A credential agent's pipe served by another user never gets the configuration.
    const pid_t foreign = ListenAsOtherUser(PipePath(kKaCredPipeName));
    ASSERT_GT(foreign, 0);
    EXPECT_TRUE(agent.Logged("Unabled to send config to KaCredService 5 (", 1, kCycleMs + 3000))
        << agent.Why();
    StopChild(foreign);

    // A push from another user is refused; the firewalls still get no filter.
    BloomFilter pushed;
    FillPair(pushed, 65536, 5);
    std::vector<uint8_t> payload(pushed.SerializedSize(BloomFilter::kBoth));
    pushed.Serialize(payload.data(), payload.size(), BloomFilter::kBoth);
    EXPECT_NE(WriteAsOtherUser(kKaConfigPipeName, FakeCredAgent::Frame(KA_CRED_MSG_BF_PUSH, payload)),
              99);
    EXPECT_TRUE(agent.Logged("Refused credential pipe client of uid 65534.")) << agent.Why();
    EXPECT_FALSE(agent.Logged("Received BF Push", 1, 0));
    ExpectNoFilterServed(agent);
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

}  // namespace
