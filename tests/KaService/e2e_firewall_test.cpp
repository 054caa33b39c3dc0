// The firewall link of the real KaService program, driven by fake firewalls over TLS: who may
// connect, version negotiation, the full table from the saved maps, later mappings from the
// Active Directory monitor as updates, the status and config replies and the console's limits.
#include "common/platform/EventLog.h"
#include "tests/KaService/support/AgentProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace kestrin::test;

namespace {

// Whether the agent keeps serving the peer: a status request gets its reply.
bool Served(FakeFirewall& fw)
{
    return fw.Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS) && fw.ReadUntil(QRV_USER_MSG_CMD_STATUS, 5000);
}

// Whether the agent turns the peer away: the handshake fails, or the connection closes after it.
bool TurnedAway(std::unique_ptr<FakeFirewall> fw)
{
    return fw == nullptr || fw->WaitClosed();
}

// A certificate-less peer from 127.0.0.1 that runs as another user (a forked child): 0 when
// the agent closed the connection, 1 when it kept it, 2 when the handshake failed, 99 when the
// user could not be changed.
int ConsoleOfAnotherUser(const AgentProcess& agent)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        auto fw = agent.ConnectAs(nullptr, "");
        _exit(fw == nullptr ? 2 : fw->WaitClosed() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A saved map file line, as the agent writes it at stop.
std::string MapLine(const std::string& ip, const std::string& user, uint32_t stamp)
{
    const time_t t = stamp;
    char when[32];
    asctime_r(localtime(&t), when);
    return ip + "|" + user + "|0|" + std::to_string(stamp) + "|2|0|0|" + when + "\r\n";
}

// Every (ip, user, add) entry of the update messages read until `count` entries came.
std::vector<FwUidEntry> ReadEntries(FakeFirewall& fw, size_t count, int timeoutMs = 15000)
{
    std::vector<FwUidEntry> got;
    while (got.size() < count) {
        auto msg = fw.ReadUntil(QRV_USER_MSG_CMD_USER_IP, timeoutMs);
        if (!msg)
            break;
        for (auto& e : ParseUidEntries(*msg))
            got.push_back(e);
    }
    return got;
}

// Reads update messages until one holds an add (or a delete) for ip: the saved maps' own changes
// may come before it. The entry, or an empty one on close or time-out.
FwUidEntry WaitForEntry(FakeFirewall& fw, const std::string& ip, bool add, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto msg = fw.ReadUntil(QRV_USER_MSG_CMD_USER_IP, timeoutMs);
        if (!msg)
            break;
        for (auto& e : ParseUidEntries(*msg))
            if (e.ip == ip && e.add == add)
                return e;
    }
    return FwUidEntry{};
}

// A 4624 logon of CORP\user at address, as a domain controller's Security log exports it.
std::string LogonEvent(uint64_t recordId, const std::string& user, const std::string& address)
{
    constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;
    kestrin::EventRecord ev;
    ev.recordId = recordId;
    ev.eventId = 4624;
    ev.keywords = kestrin::EVT_KEYWORD_AUDIT_SUCCESS;
    ev.timeCreated = kFileTimeOf1970 + static_cast<uint64_t>(time(nullptr)) * 10000000ull;
    ev.data.assign(21, std::string("-"));
    ev.data[5] = user;
    ev.data[6] = "CORP";
    ev.data[9] = "NtLmSsp";
    ev.data[18] = address;
    return kestrin::FormatEventXml(ev);
}

std::string General(const AgentProcess& agent, const std::string& more = std::string())
{
    return "<general-settings>\n<listening-port>" + std::to_string(agent.Port()) + "</listening-port>\n" + more +
           "</general-settings>\n";
}

}  // namespace

TEST(E2eFirewall, WhoMayConnect)
{
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.Why();
    const TestCerts& certs = TestCerts::Shared();
    kestrin::test::CertSpec strangerSpec;
    strangerSpec.commonName = "stranger";
    strangerSpec.selfSigned = true;
    const PemPair stranger = certs.Issue(strangerSpec);

    auto trusted = agent.ConnectAs(&certs.client, "127.0.0.2");
    ASSERT_NE(trusted, nullptr) << agent.Why();
    EXPECT_TRUE(Served(*trusted)) << agent.Why();

    EXPECT_TRUE(TurnedAway(agent.ConnectAs(&stranger, "127.0.0.2")));
    EXPECT_TRUE(agent.Logged("Failed to validate client certificate with subject : "));

    // Without a certificate only the console may connect: 127.0.0.2 is not where it runs.
    EXPECT_TRUE(TurnedAway(agent.ConnectAs(nullptr, "127.0.0.2")));
    EXPECT_TRUE(agent.Logged("SSL no certificate : 127.0.0.2"));
    // Nor is a process of another user on the agent's machine (only root can be one here).
    if (geteuid() == 0) {
        EXPECT_EQ(ConsoleOfAnotherUser(agent), 0) << agent.Why();
        EXPECT_TRUE(agent.Logged("of user 65534 is not the console"));
    }

    // The trusted firewall was served throughout.
    EXPECT_TRUE(Served(*trusted));
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

TEST(E2eFirewall, VersionNegotiation)
{
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.Why();
    // A version-5 first frame in pieces, with a second frame right behind it: the first counts
    // as get status whatever it asked, and the second is served in step.
    {
        auto fw = agent.ConnectFirewall(false);
        ASSERT_NE(fw, nullptr) << agent.Why();
        const std::string first = FakeFirewall::Frame(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_CONFIG);
        const std::string second = FakeFirewall::Frame(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_DOMAIN);
        ASSERT_TRUE(fw->SendRaw(first.substr(0, 7)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fw->SendRaw(first.substr(7, 20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fw->SendRaw(first.substr(27) + second));
        auto a = fw->Read();
        ASSERT_NE(a, nullptr) << agent.Why();
        EXPECT_EQ(a->Cmd(), QRV_USER_MSG_CMD_STATUS);
        EXPECT_EQ(a->Header().version, 5u);
        auto b = fw->Read();
        ASSERT_NE(b, nullptr) << agent.Why();
        EXPECT_EQ(b->Cmd(), QRV_USER_MSG_CMD_DOMAIN);
        EXPECT_TRUE(b->Success());
    }
    // Any other first header, older or newer, gets the bare version-5 header; frames follow.
    const struct {
        const char* what;
        uint32_t version;
        uint16_t maxVersion;
        std::string payload;
    } cases[] = {
        {"version 4", 4, 4, "abcde"},
        {"version 3 that can speak 5", 3, 5, "<msg/>"},
        {"version 3 only", 3, 3, ""},
        {"version 6", 6, 6, std::string(3000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fw = agent.ConnectFirewall(false);
        ASSERT_NE(fw, nullptr);
        ASSERT_TRUE(fw->SendRaw(FakeFirewall::Header(c.version, 33, c.maxVersion,
                                                     static_cast<uint32_t>(c.payload.size())) +
                                c.payload));
        auto bare = fw->Read();
        ASSERT_NE(bare, nullptr) << agent.Why();
        EXPECT_EQ(bare->Header().version, 5u);
        EXPECT_EQ(bare->Header().type, QRV_USER_MSG_TYPE_VERSION_REPLY);
        EXPECT_EQ(bare->Header().max_version, 5u);
        EXPECT_EQ(bare->Header().msglen, 0u);
        EXPECT_TRUE(Served(*fw));
    }
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

TEST(E2eFirewall, FullTableFromSavedMapsThenNewLogonsAsUpdates)
{
    AgentProcess agent;
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string users;
    std::set<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 100; ++i) {
        const std::string ip = "10.2.0." + std::to_string(i);
        users += MapLine(ip, "corp\\user" + std::to_string(i), now - 10);
        expected.emplace(ip, "corp\\user" + std::to_string(i));
    }
    agent.Dir().Write("UserIpMap.txt", users);
    agent.Dir().Write("MachineIpMap.txt", MapLine("10.2.1.1", "corp\\pc01$", now - 10));
    expected.emplace("10.2.1.1", "corp\\pc01$");
    // A domain controller whose Security log the monitor reads every second.
    const std::string logDir = agent.SystemDir() + "eventlog/dc1/";
    std::filesystem::create_directories(logDir);
    std::ofstream(logDir + "Security.xml").close();
    agent.WriteConfig(General(agent, "<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\"/>\n") +
                      "<server-settings>\n<server-entry name=\"dc1\" type=\"active-directory\" "
                      "address=\"127.0.0.3\"/>\n</server-settings>\n");
    ASSERT_TRUE(agent.Start()) << agent.Why();

    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    std::set<std::pair<std::string, std::string>> got;
    for (const FwUidEntry& e : ReadEntries(*fw, expected.size())) {
        EXPECT_TRUE(e.add);
        EXPECT_EQ(e.machine, e.ip == "10.2.1.1") << e.ip;
        got.emplace(e.ip, e.user);
    }
    EXPECT_EQ(got, expected) << agent.Why();
    EXPECT_TRUE(agent.Logged("get all sent 101 entries"));

    // A logon seen afterwards reaches the ready firewall as an update of its own.
    std::ofstream(logDir + "Security.xml", std::ios::app) << LogonEvent(1, "alice", "10.3.0.2");
    const FwUidEntry update = WaitForEntry(*fw, "10.3.0.2", true);
    EXPECT_EQ(update.ip, "10.3.0.2") << agent.Why();
    EXPECT_EQ(update.user, "corp\\alice");
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

TEST(E2eFirewall, StatusAndConfigReplies)
{
    AgentProcess agent;
    const TestCerts& certs = TestCerts::Shared();
    // The server certificate comes from the configuration here; every secret of the file must
    // stay out of the config reply, whether the agent moved it to the credential store or not.
    agent.WriteConfig(General(agent, "<authentication user-name=\"admin\" netbiosdomain=\"corp\" password=\"adsecret\"/>\n"
                                     "<edirectory bind-password=\"edirsecret\"/>\n") +
                      "<vmmonitor-settings>\n<vmsource-entry name=\"vc\" password=\"vmsecret\"/>\n"
                      "</vmmonitor-settings>\n"
                      "<servercert name=\"agent\" password=\"certsecret\" cert=\"" +
                      certs.ServerChainWithKey() + "\">\n</servercert>\n"
                      "<mdm-setup tenantcode=\"tenant42\" password=\"mdmsecret\"/>\n");
    agent.Dir().Write("IgnoreUser.txt", "corp\\svc-backup\r\n");
    ASSERT_TRUE(agent.Start()) << agent.Why();
    EXPECT_TRUE(agent.Logged("The server certificate from the config is used for the SSL connection"));
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS,
                         "<credentials><version>1.5</version></credentials>"));
    auto status = fw->ReadUntil(QRV_USER_MSG_CMD_STATUS);
    ASSERT_NE(status, nullptr) << agent.Why();
    EXPECT_EQ(status->Op(), QRV_USER_MSG_OP_REPLY);
    EXPECT_TRUE(status->Success());
    EXPECT_EQ(status->Param("status"), "0");
    EXPECT_EQ(status->Param("message"), "11.1.1");
    const long stamp = std::stol("0" + status->Param("now"));
    EXPECT_LE(std::labs(stamp - static_cast<long>(time(nullptr))), 60);
    EXPECT_EQ(status->Param("credentials/version"), "1.1");
    EXPECT_EQ(status->Param("credentials/enabled"), "no");

    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_CONFIG));
    auto config = fw->ReadUntil(QRV_USER_MSG_CMD_CONFIG);
    ASSERT_NE(config, nullptr) << agent.Why();
    EXPECT_TRUE(config->Success());
    EXPECT_FALSE(config->IsXml());
    EXPECT_EQ(config->Raw()->body[config->Raw()->body_len - 1], '\0');
    const std::string body = config->Body();
    EXPECT_EQ(body.rfind("OS: ", 0), 0u) << body;
    for (const char* part : {"\nProduct Version: 11.1.1\n", "\nProtocol Version: 5\n\n", "\nAgent Config:\n",
                             "<kestrin-agent-config>", "user-name=\"admin\"", "cert=\"********\"",
                             "tenantcode=\"********\"", "\nIgnore Users:\n"})
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    for (const char* secret : {"adsecret", "edirsecret", "vmsecret", "certsecret", "BEGIN", "PRIVATE KEY", "tenant42",
                               "mdmsecret"})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret << "\n" << body;
    EXPECT_NE(body.find("svc-backup"), std::string::npos) << body;
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

TEST(E2eFirewall, ConsoleGetsTheTableAtOnceAndOnlyItsFourRequests)
{
    AgentProcess agent;
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    agent.Dir().Write("UserIpMap.txt", MapLine("10.2.0.1", "corp\\alice", now) + MapLine("10.2.0.2", "corp\\bob", now));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    ASSERT_EQ(ReadEntries(*fw, 2).size(), 2u) << agent.Why();

    // The console (no certificate, from 127.0.0.1, a process of the agent's user) is sent the
    // table without asking.
    auto console = agent.ConnectAs(nullptr, "");
    ASSERT_NE(console, nullptr) << agent.Why();
    EXPECT_EQ(ReadEntries(*console, 2).size(), 2u) << agent.Why();

    // Every request but its four is refused as unknown and answered with nothing.
    const struct {
        uint32_t op;
        uint32_t cmd;
        const char* params;
        const char* refusal;
    } refused[] = {
        {QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS, "", "recv invalid cmd 1 for GET op."},
        {QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_CONFIG, "", "recv invalid cmd 2 for GET op."},
        {QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_USER_IP, "", "recv invalid cmd 10 for GET op."},
        {QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_DEBUG, "<debug_log><debug_level>none</debug_level></debug_log>",
         "recv invalid cmd 13 for SET op."},
        {QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_GROUP_QUERY, "<queries><entry>q1</entry></queries>",
         "recv invalid cmd 6 for CLEAR op."},
        {QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_EVENT_LOG, "<type>forged entry</type>",
         "recv invalid cmd 12 for POST op."},
    };
    for (const auto& r : refused)
        ASSERT_TRUE(console->Send(r.op, r.cmd, r.params));
    // Its own four: domain-controller discovery (nothing found here, so no reply), deleting a
    // mapping, an event-log entry and (last, below) rotating the debug log.
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_DOMAIN_CONTROLLERS));
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_USER_IP,
                              "<entry ip=\"10.2.0.1\" primary_user_name=\"\" user=\"corp\\alice\"/>"));
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_EVENT_LOG, "<type>config change</type>"));

    // The refused requests came first and were answered with nothing: what reaches the console
    // before its event-log entry (the table's updates among it) holds no status or config reply.
    bool sawEntry = false;
    for (int i = 0; i < 200 && !sawEntry; ++i) {
        auto msg = console->Read(15000);
        ASSERT_NE(msg, nullptr) << agent.Why();
        EXPECT_FALSE(msg->Op() == QRV_USER_MSG_OP_REPLY &&
                     (msg->Cmd() == QRV_USER_MSG_CMD_STATUS || msg->Cmd() == QRV_USER_MSG_CMD_CONFIG))
            << msg->Cmd();
        EXPECT_EQ(msg->Body().find("forged entry"), std::string::npos);
        sawEntry = msg->Cmd() == QRV_USER_MSG_CMD_EVENT_LOG && msg->Body().find("config change") != std::string::npos;
    }
    EXPECT_TRUE(sawEntry);
    for (const auto& r : refused)
        EXPECT_TRUE(agent.Logged(r.refusal)) << r.refusal;
    EXPECT_TRUE(agent.Logged("Auto discover found 0 domain controllers"));
    EXPECT_TRUE(agent.Logged("Clearing 1 user ip mappings."));

    // The deletion reaches the firewall as an update.
    const FwUidEntry update = WaitForEntry(*fw, "10.2.0.1", false);
    EXPECT_EQ(update.ip, "10.2.0.1") << agent.Why();
    EXPECT_EQ(update.user, "corp\\alice");

    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_DEBUG_LOG));
    bool rotated = false;
    for (int i = 0; i < 100 && !rotated; ++i) {
        rotated = std::filesystem::exists(agent.Dir().File("KaDebugOld.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(rotated) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

// A firewall's event-log post whose type XML cannot carry is skipped, so the next event-log
// batch the console and the firewalls get still parses.
TEST(E2eFirewall, EventLogPostsXmlCannotCarryAreSkipped)
{
    AgentProcess agent;
    agent.WriteConfig();
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    auto console = agent.ConnectAs(nullptr, "");
    ASSERT_NE(console, nullptr) << agent.Why();
    // The firewall asks for the log batches too.
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_DEBUG,
                         "<debug_log><receive_log>yes</receive_log></debug_log>"));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_EVENT_LOG, "<type>bad\x01type</type>"));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_POST, QRV_USER_MSG_CMD_EVENT_LOG, "<type>after-bad</type>"));
    for (FakeFirewall* peer : {console.get(), fw.get()}) {
        bool seen = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!seen && std::chrono::steady_clock::now() < end) {
            auto msg = peer->ReadUntil(QRV_USER_MSG_CMD_EVENT_LOG, 20000);
            ASSERT_NE(msg, nullptr) << agent.Why();
            EXPECT_EQ(msg->Body().find("bad\x01"), std::string::npos);
            seen = msg->Body().find("after-bad") != std::string::npos;
        }
        EXPECT_TRUE(seen) << agent.Why();
        EXPECT_TRUE(peer->XmlProblems().empty()) << peer->XmlProblems().front();
    }
    EXPECT_TRUE(agent.Logged("event log post skipped")) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}
