// The firewall link end to end over real TLS on loopback: certificate rules, version
// negotiation, the full table and updates, requests and the console's restrictions.
#include "KaService/DevLink/DevRequests.h"
#include "KaService/DevLink/DevLinkServiceHost.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Service/KaService.h"
#include "common/platform/Paths.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/SysRoutines.h"
#include "tests/KaService/support/DevLinkFixture.h"

#include "common/runtime/qrv_ssl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <random>
#include <thread>

using kestrin::test::CertSpec;
using kestrin::test::ExtKeyUsage;
using kestrin::test::FakeFirewall;
using kestrin::test::FwMessage;
using kestrin::test::ParseUidEntries;
using kestrin::test::PemPair;
using kestrin::test::TestCerts;

namespace {

std::string Fingerprint(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string fp = GetCertFingerprint(cert);
    X509_free(cert);
    return fp;
}

// Whether the link keeps serving the peer: a status request gets its reply.
bool Served(FakeFirewall& fw)
{
    return fw.Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS) && fw.ReadUntil(QRV_USER_MSG_CMD_STATUS, 5000);
}

// A small receive buffer on the firewall's side, so that a firewall that does not read holds
// the agent's writes back soon instead of after the kernel's tens of megabytes.
void SmallReceiveBuffer(FakeFirewall& fw)
{
    int size = 64 * 1024;
    setsockopt(fw.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

std::string Quad(const char* prefix, int i)
{
    return std::string(prefix) + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

std::string EntryText(const kestrin::test::FwUidEntry& e)
{
    return e.ip + "|" + e.user + (e.add ? "|add" : "|del");
}

}  // namespace

TEST_F(DevLinkTest, ClientCertificateRules)
{
    const TestCerts& certs = TestCerts::Shared();
    CertSpec expiredSpec;
    expiredSpec.commonName = "pinned";
    expiredSpec.selfSigned = true;
    expiredSpec.notBeforeSecs = -7200;
    expiredSpec.notAfterSecs = -3600;
    const PemPair pinned = certs.Issue(expiredSpec);
    CertSpec strangerSpec;
    strangerSpec.commonName = "stranger";
    strangerSpec.selfSigned = true;
    const PemPair stranger = certs.Issue(strangerSpec);
    CertSpec serverOnlySpec;
    serverOnlySpec.extKeyUsage = ExtKeyUsage::Server;
    const PemPair serverOnly = certs.Issue(serverOnlySpec);
    CertSpec plainSpec;
    plainSpec.keyUsage = kestrin::test::KeyUsage::None;
    const PemPair plain = certs.Issue(plainSpec);

    // The pinned fingerprint is read when the link starts.
    m_link->Stop();
    m_link->Cleanup();
    m_host.m_defaultFingerprint = Fingerprint(pinned.cert);
    ASSERT_EQ(m_link->Init(), 0);
    ASSERT_EQ(m_link->Start(), 0);
    m_port = m_link->GetListeningPort();

    struct Case {
        const char* what;
        const PemPair* cert;
        const char* address;
        bool served;
    };
    const Case cases[] = {
        {"issued by a trusted CA", &certs.client, "127.0.0.2", true},
        {"pinned, expired, unknown issuer", &pinned, "127.0.0.2", true},
        {"self-signed, not in the trust folder", &stranger, "127.0.0.2", false},
        {"extended key usage without client auth", &serverOnly, "127.0.0.2", false},
        {"no usage extensions", &plain, "127.0.0.2", true},
        {"no certificate from 127.0.0.1 (the console)", nullptr, "127.0.0.1", true},
        {"no certificate from ::1", nullptr, "::1", false},
        {"no certificate from another loopback address", nullptr, "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFirewall fw;
        const bool v6 = std::string(c.address) == "::1";
        const bool connected = fw.Connect(v6 ? "::1" : "127.0.0.1", m_port, c.cert, certs.ca.cert, 0, 0,
                                          std::string(c.address) == "127.0.0.2" ? "127.0.0.2" : "");
        if (!connected) {
            EXPECT_FALSE(c.served);
            continue;
        }
        if (c.cert == nullptr && c.served) {
            // The console is answered with the table at once and may not ask for the status;
            // it stays connected.
            EXPECT_FALSE(fw.WaitClosed(1500));
            continue;
        }
        if (c.served)
            EXPECT_TRUE(Served(fw));
        else
            EXPECT_TRUE(fw.WaitClosed());
    }
}

TEST_F(DevLinkTest, OldTlsVersionsAreRefused)
{
    FakeFirewall fw;
    EXPECT_FALSE(fw.Connect("127.0.0.1", m_port, &TestCerts::Shared().client, TestCerts::Shared().ca.cert,
                            TLS1_1_VERSION, TLS1_1_VERSION, "127.0.0.2"));
    FakeFirewall fw13;
    ASSERT_TRUE(fw13.Connect("127.0.0.1", m_port, &TestCerts::Shared().client, TestCerts::Shared().ca.cert,
                             TLS1_3_VERSION, TLS1_3_VERSION, "127.0.0.2"));
    EXPECT_TRUE(Served(fw13));
}

TEST_F(DevLinkTest, FullTableThenUpdatesOnlyOnceReady)
{
    for (int i = 0; i < 70; ++i)
        m_host.m_table.emplace_back("10.0.0." + std::to_string(i), "corp\\user" + std::to_string(i));
    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS));
    auto status = fw->ReadUntil(QRV_USER_MSG_CMD_STATUS);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Param("message"), "11.1.1");
    EXPECT_EQ(status->Param("credentials/version"), "1.0");
    EXPECT_EQ(status->Param("credentials/enabled"), "no");

    // Not ready yet: an update is not sent.
    ASSERT_EQ(PostAdds({{"10.9.9.9", "corp\\early"}}), 0);
    for (int i = 0; i < 100 && m_link->GetServerQueueCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_USER_IP));
    std::vector<kestrin::test::FwUidEntry> got;
    while (got.size() < 70) {
        auto msg = fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP);
        ASSERT_TRUE(msg);
        for (const auto& e : ParseUidEntries(*msg))
            got.push_back(e);
    }
    ASSERT_EQ(got.size(), 70u);
    EXPECT_EQ(got[69].ip, "10.0.0.69");
    ASSERT_EQ(PostAdds({{"10.1.1.1", "corp\\late"}}), 0);
    auto update = fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP);
    ASSERT_TRUE(update);
    auto entries = ParseUidEntries(*update);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ip, "10.1.1.1");
    EXPECT_EQ(entries[0].user, "corp\\late");
}

// A burst larger than a connection's queue: the connection stops pausing between items once
// half its queue is waiting, so no update is dropped for a full queue.
TEST_F(DevLinkTest, BurstLargerThanTheConnectionQueueArrivesWhole)
{
    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    ASSERT_TRUE(fw->Handshake());
    ASSERT_TRUE(WaitTableSends(1));  // the connection is ready
    constexpr int kUpdates = 1800;
    for (int i = 0; i < kUpdates; ++i) {
        while (PostAdds({{"10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                          "corp\\u" + std::to_string(i)}}) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int next = 0;
    while (next < kUpdates) {
        auto msg = fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 20000);
        ASSERT_TRUE(msg) << "after " << next << " updates";
        for (const auto& e : ParseUidEntries(*msg)) {
            ASSERT_EQ(e.user, "corp\\u" + std::to_string(next));
            ++next;
        }
    }
}

// A firewall that reads slowly, at a random pace, while a long burst of adds and deletes
// passes: every update reaches it, in order (what its queue cannot take waits in its backlog).
TEST_F(DevLinkTest, SlowFirewallMissesNoUpdate)
{
    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    SmallReceiveBuffer(*fw);
    ASSERT_TRUE(fw->Handshake());
    ASSERT_TRUE(WaitTableSends(1));
    constexpr int kMessages = 3000;
    constexpr int kPerMessage = 10;
    std::vector<std::string> sent;
    std::vector<std::string> got;
    std::thread reader([&] {
        std::mt19937 rng(20261214);
        while (got.size() < static_cast<size_t>(kMessages * kPerMessage)) {
            auto msg = fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 60000);
            if (!msg)
                return;
            for (const auto& e : ParseUidEntries(*msg))
                got.push_back(EntryText(e));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
    });
    for (int m = 0; m < kMessages; ++m) {
        // Each address is added by one message and deleted by the next.
        std::vector<std::pair<std::string, std::string>> entries;
        for (int k = 0; k < kPerMessage; ++k) {
            entries.emplace_back(Quad("10.", m / 2 * kPerMessage + k), "corp\\u" + std::to_string(m / 2));
            sent.push_back(EntryText({entries.back().first, entries.back().second, m % 2 == 0}));
        }
        EXPECT_EQ(PostAdds(entries, m % 2 == 0), 0);
    }
    reader.join();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(got[i], sent[i]) << "update " << i;
}

// A firewall that stops reading while a burst passes falls so far behind that it is out of
// date: once it reads again it gets the whole table anew, and its view ends equal to the table.
TEST_F(DevLinkTest, FirewallTooFarBehindGetsTheFullTableAgain)
{
    constexpr int kAddresses = 31 * 100;
    constexpr int kRounds = 80;
    auto userOf = [](int round) { return "corp\\r" + std::to_string(round); };
    {
        std::lock_guard<std::mutex> hold(m_host.m_lock);
        for (int i = 0; i < kAddresses; ++i)
            m_host.m_table.emplace_back(Quad("10.6.", i), userOf(0));
    }
    m_link->m_backlogLimit = 0;  // out of date as soon as its queue is full
    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    SmallReceiveBuffer(*fw);
    ASSERT_TRUE(fw->Handshake());
    std::map<std::string, std::string> view;
    auto apply = [&](const FwMessage& msg) {
        for (const auto& e : ParseUidEntries(msg)) {
            if (e.add)
                view[e.ip] = e.user;
            else
                view.erase(e.ip);
        }
    };
    while (view.size() < static_cast<size_t>(kAddresses)) {
        auto msg = fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 30000);
        ASSERT_TRUE(msg);
        apply(*msg);
    }

    // Every mapping changes kRounds times while the firewall reads nothing.
    for (int round = 1; round <= kRounds; ++round) {
        {
            std::lock_guard<std::mutex> hold(m_host.m_lock);
            for (auto& mapping : m_host.m_table)
                mapping.second = userOf(round);
        }
        for (int at = 0; at < kAddresses; at += 31) {
            std::vector<std::pair<std::string, std::string>> adds;
            for (int i = at; i < at + 31; ++i)
                adds.emplace_back(Quad("10.6.", i), userOf(round));
            ASSERT_EQ(PostAdds(adds), 0);
        }
    }
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kAddresses; ++i)
        expected[Quad("10.6.", i)] = userOf(kRounds);
    while (view != expected) {
        auto msg = fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 60000);
        ASSERT_TRUE(msg) << "the firewall's view never reached the table";
        apply(*msg);
    }
    EXPECT_GE(m_host.m_tableSends.load(), 2);
}

// A firewall keeps sending requests while a table of 500,000 mappings comes in: each request is
// answered between the table's messages, and the table arrives whole and in order (only the
// connection's own thread uses its TLS session).
TEST_F(DevLinkTest, RequestsAnsweredDuringAHugeTableSend)
{
    constexpr size_t kMappings = 500000;
    {
        std::lock_guard<std::mutex> hold(m_host.m_lock);
        for (size_t i = 0; i < kMappings; ++i)
            m_host.m_table.emplace_back(Quad("10.", static_cast<int>(i)), "corp\\u");
    }
    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    ASSERT_TRUE(fw->Handshake());
    size_t entries = 0;
    int asked = 0;
    int answered = 0;
    for (int reads = 1; entries < kMappings || answered < asked; ++reads) {
        auto msg = fw->Read(60000);
        ASSERT_TRUE(msg) << entries << " mappings, " << answered << " of " << asked << " replies";
        if (msg->Cmd() == QRV_USER_MSG_CMD_STATUS) {
            ++answered;
        } else if (msg->Cmd() == QRV_USER_MSG_CMD_USER_IP) {
            for (const auto& e : ParseUidEntries(*msg)) {
                ASSERT_EQ(e.ip, Quad("10.", static_cast<int>(entries)));
                ++entries;
            }
        }
        if (reads % 200 == 0 && entries < kMappings && asked - answered < 3) {
            ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS));
            ++asked;
        }
    }
    EXPECT_EQ(entries, kMappings);
    EXPECT_GT(asked, 10);
}

// Stopping the link while firewalls stall their table sends ends every connection at once: each
// socket is shut down before any connection is waited for, however long a stalled write could
// last (here: without end).
TEST_F(DevLinkTest, StopEndsStalledConnectionsAtOnce)
{
    {
        std::lock_guard<std::mutex> hold(m_host.m_lock);
        for (int i = 0; i < 100000; ++i)
            m_host.m_table.emplace_back(Quad("10.", i), "corp\\u");
    }
    std::vector<std::unique_ptr<FakeFirewall>> fws;
    for (int i = 0; i < 3; ++i) {
        fws.push_back(Connect(&TestCerts::Shared().client));
        ASSERT_TRUE(fws.back());
        SmallReceiveBuffer(*fws.back());
        ASSERT_TRUE(fws.back()->Handshake());  // and then nothing more is read
    }
    ASSERT_TRUE(WaitTableSends(3));
    qrv_ssl_set_clock([] { return 1u; });  // a stalled transfer never runs out of time
    auto stopped = std::async(std::launch::async, [this] {
        m_link->Stop();
        m_link->Cleanup();
    });
    const bool done = stopped.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    qrv_ssl_set_clock(nullptr);
    ASSERT_TRUE(done);
}

// A local process that fails the peer check never becomes the console: the console keeps its
// slot and its statuses, and hears of the refused connection like of any other.
TEST_F(DevLinkTest, RefusedLocalPeerLeavesTheConsoleAlone)
{
    auto console = Connect(nullptr, true);
    ASSERT_TRUE(console);
    for (int i = 0; i < 1000 && m_link->GetConsoleSlot() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int32_t consoleSlot = m_link->GetConsoleSlot();
    ASSERT_GE(consoleSlot, 0);

    CertSpec spec;
    spec.commonName = "stranger";
    spec.selfSigned = true;
    const PemPair stranger = TestCerts::Shared().Issue(spec);
    FakeFirewall local;
    if (local.Connect("127.0.0.1", m_port, &stranger, TestCerts::Shared().ca.cert)) {
        EXPECT_TRUE(local.WaitClosed());
    }
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(local.Fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string name = "127.0.0.1 : " + std::to_string(ntohs(addr.sin_port));
    // Statuses are told apart by their parameters (the reading side knows only request cmds).
    auto waitStatus = [&](const std::string& who, const std::string& what) {
        for (;;) {
            auto msg = console->Read(20000);
            if (!msg)
                return false;
            if (msg->Param("name") == who && msg->Param("status") == what)
                return true;
        }
    };
    ASSERT_TRUE(waitStatus(name, "Disconnected"));
    EXPECT_EQ(m_link->GetConsoleSlot(), consoleSlot);
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    pair->m_first = "dc1";
    pair->m_second = "Connected";
    ASSERT_EQ(m_link->SendServerStatus(pair), 0);
    EXPECT_TRUE(waitStatus("dc1", "Connected"));
}

// More registered addresses than one message can carry (a dump above 32 MiB) reach a firewall
// as several register documents, each under the limit, that together hold every entry.
TEST_F(DevLinkTest, RegisteredAddressDumpAboveTheFrameLimitArrivesInParts)
{
    constexpr size_t kAddresses = 250000;
    std::string dump =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<uid-message>\n  <version>1.0</version>\n"
        "  <type>update</type>\n  <payload>\n    <register>\n";
    for (size_t i = 0; i < kAddresses; ++i)
        dump += "      <entry ip=\"" + Quad("10.", static_cast<int>(i)) +
                "\" vsys=\"0\" persistent=\"1\">\n        <tag>\n          <member>building-north-" +
                std::to_string(i % 97) + "</member>\n          <member>floor-" + std::to_string(i % 13) +
                "</member>\n        </tag>\n      </entry>\n";
    dump += "    </register>\n  </payload>\n</uid-message>\n";
    ASSERT_GT(dump.size(), QRV_USER_MSG_MAX_LEN);
    m_dir.Write("reg_ips-dump.xml", dump);
    dump.clear();
    m_host.m_xmlApi = true;

    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    ASSERT_TRUE(fw->Handshake());
    size_t entries = 0;
    int documents = 0;
    while (entries < kAddresses) {
        // (The reading side knows only request cmds: a document is told by its body.) The agent
        // reads the whole 40 MB dump before the first part leaves: minutes under a sanitizer.
        auto msg = fw->Read(300000);
        ASSERT_TRUE(msg) << entries << " entries in " << documents << " documents";
        const std::string body = msg->Body();
        if (body.find("<uid-message>") == std::string::npos)
            continue;
        EXPECT_LT(body.size() + 1, QRV_USER_MSG_MAX_LEN);
        EXPECT_EQ(body.rfind("</uid-message>\n"), body.size() - 15);
        for (size_t at = body.find("<entry "); at != std::string::npos; at = body.find("<entry ", at + 1))
            ++entries;
        ++documents;
    }
    EXPECT_EQ(entries, kAddresses);
    EXPECT_GT(documents, 1);
}

TEST_F(DevLinkTest, VersionNegotiation)
{
    // A version-5 first frame in pieces with a second frame right behind it: the status reply,
    // then the second request is served in step.
    {
        auto fw = Connect(&TestCerts::Shared().client);
        ASSERT_TRUE(fw);
        const std::string first = FakeFirewall::Frame(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_DOMAIN);
        const std::string second = FakeFirewall::Frame(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS);
        ASSERT_TRUE(fw->SendRaw(first.substr(0, 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fw->SendRaw(first.substr(10) + second));
        auto a = fw->Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Cmd(), QRV_USER_MSG_CMD_STATUS);  // the first message counts as get status
        auto b = fw->Read();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->Cmd(), QRV_USER_MSG_CMD_STATUS);
    }
    // An older first message is answered with the bare version header, then frames follow.
    {
        auto fw = Connect(&TestCerts::Shared().client);
        ASSERT_TRUE(fw);
        ASSERT_TRUE(fw->SendRaw(FakeFirewall::Header(4, 33, 4, 5) + "abcde"));
        auto bare = fw->Read();
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->Header().version, 5u);
        EXPECT_EQ(bare->Header().type, QRV_USER_MSG_TYPE_VERSION_REPLY);
        EXPECT_EQ(bare->Header().msglen, 0u);
        m_host.m_domains = {{"corp.example", "corp"}};
        ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_DOMAIN));
        auto domain = fw->ReadUntil(QRV_USER_MSG_CMD_DOMAIN);
        ASSERT_TRUE(domain);
        EXPECT_NE(domain->Body().find("<netbios>corp</netbios>"), std::string::npos);
    }
}

TEST_F(DevLinkTest, ConsoleGetsTableAtOnceAndOnlyItsRequests)
{
    m_host.m_table = {{"10.0.0.1", "corp\\alice"}};
    auto console = Connect(nullptr, true);
    ASSERT_TRUE(console);
    auto table = console->ReadUntil(QRV_USER_MSG_CMD_USER_IP);
    ASSERT_TRUE(table);
    EXPECT_EQ(ParseUidEntries(*table).size(), 1u);

    // Requests other than the console's four are refused; the console's own are served.
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_CONFIG));
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_DEBUG, "<debug_log><debug_level>none</debug_level></debug_log>"));
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_USER_IP,
                              "<entry ip=\"10.0.0.1\" primary_user_name=\"\" user=\"corp\\alice\"/>"));
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard<std::mutex> hold(m_host.m_lock);
            if (!m_host.m_deleted.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard<std::mutex> hold(m_host.m_lock);
    ASSERT_EQ(m_host.m_deleted.size(), 1u);
    EXPECT_EQ(m_host.m_deleted[0].second, "corp\\alice");
    EXPECT_NE(g_debugLevel.load(), 0u);
    EXPECT_NE(m_dir.Log().find("recv invalid cmd 2 for GET op."), std::string::npos);
}

TEST_F(DevLinkTest, ConfigReplyMasksSecrets)
{
    m_dir.Write("KestrinAgentConfig.xml",
                "<kestrin-agent-config>\n"
                "<vmmonitor-settings><vmsource-entry name=\"v\" password=\"vmsecret\"/></vmmonitor-settings>\n"
                "<general-settings><edirectory bind-password=\"edirsecret\"/>"
                "<authentication password='adsecret' user-name=\"admin\"/></general-settings>\n"
                "<servercert cert=\"-----BEGIN PRIVATE KEY-----\" password=\"\"/>\n"
                "<mdm-setup tenantcode=\"tenant42\" password=\"mdmsecret\"/>\n"
                "</kestrin-agent-config>\n");
    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    ASSERT_TRUE(Served(*fw));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_CONFIG));
    auto config = fw->ReadUntil(QRV_USER_MSG_CMD_CONFIG);
    ASSERT_TRUE(config);
    const std::string body = config->Body();
    EXPECT_NE(body.find("Product Version: 11.1.1\n"), std::string::npos);
    EXPECT_NE(body.find("Protocol Version: 5\n\n"), std::string::npos);
    for (const char* secret : {"vmsecret", "edirsecret", "adsecret", "PRIVATE KEY", "tenant42", "mdmsecret"})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    EXPECT_NE(body.find("user-name=\"admin\""), std::string::npos) << body;
    EXPECT_NE(body.find("password=\"\""), std::string::npos);  // an empty value stays empty
}

TEST(DevLinkMask, EverySecretAttributeWhateverTheLayout)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<a password=\"x\"/>", "<a password=\"********\"/>"},
        {"<a\n  bind-password = 'y' b=\"password\">", "<a\n  bind-password = '********' b=\"password\">"},
        {"<m tenantcode=\"t\"/><!-- password=\"c\" -->", "<m tenantcode=\"********\"/><!-- password=\"c\" -->"},
        {"<a password=\"\"/>", "<a password=\"\"/>"},
        {"<a password=\"unterminated", "<a password=\"unterminated"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        MaskConfigSecrets(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST_F(DevLinkTest, FullServerQueueRefusesAndFreesTheItem)
{
    // Hold the listening thread's fan-out back by filling the queue faster than... the queue
    // is drained by the listening thread, so post with the thread stopped.
    m_link->Stop();
    int refused = 0;
    for (uint32_t i = 0; i <= DEV_SERVER_QUEUE_SIZE; ++i) {
        CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
        pair->m_first = "corp.example";
        pair->m_second = "corp";
        if (m_link->SendDomainMap(pair) == -1)
            ++refused;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(m_link->GetServerQueueCount(), DEV_SERVER_QUEUE_SIZE);
    // A refused update stays its maker's, to be posted again: still whole, freed by the maker.
    CMsgUids* msg = CMsgUids::CreateInstance();
    ASSERT_EQ(msg->Init(&m_host.m_alloc), 0);
    ASSERT_EQ(msg->AddEntry("10.0.0.1", "corp\\a", 1, 60, 1, 1), 0);
    ASSERT_EQ(msg->Compose(), 0);
    EXPECT_EQ(m_link->SendUids(msg), -1);
    EXPECT_EQ(msg->GetAddCount(), 1);
    msg->Release();
}

// A connection thread busy inside the rest of the agent (a console's clear user_ip waiting for
// the mapping table) when the link stops: Stop waits for it past its 3 seconds, so what the
// thread calls into may be freed as soon as Stop returns.
TEST_F(DevLinkTest, StopWaitsForAConnectionBusyInTheService)
{
    m_host.m_table = {{"10.0.0.1", "corp\\alice"}};
    auto console = Connect(nullptr, true);
    ASSERT_TRUE(console);
    ASSERT_TRUE(console->ReadUntil(QRV_USER_MSG_CMD_USER_IP));  // its table send is over
    std::atomic<bool> stopped{false};
    std::future<void> stopper;  // declared first: on a failure the lock goes before the wait
    std::unique_lock<std::mutex> busy(m_host.m_lock);
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_USER_IP,
                              "<entry ip=\"10.0.0.1\" primary_user_name=\"\" user=\"corp\\alice\"/>"));
    auto logged = [this](const char* text) {
        for (int i = 0; i < 300; ++i) {
            if (m_dir.Log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(logged("Clearing 1 user ip mappings."));
    stopper = std::async(std::launch::async, [&] {
        m_link->Stop();
        stopped = true;
    });
    ASSERT_TRUE(logged("Device listening thread stops timeout!"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped.load()) << "Stop returned while a connection thread still ran";
    busy.unlock();
    ASSERT_EQ(stopper.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(stopped.load());
    std::lock_guard<std::mutex> hold(m_host.m_lock);
    EXPECT_EQ(m_host.m_deleted.size(), 1u);
}

// The HIP-report folder as a full-table send finds it while a report is being written: the
// temporary file of that write is not sent, only the finished reports are.
TEST_F(DevLinkTest, FullTableSendSkipsAReportBeingWritten)
{
    auto report = [](const char* ip) {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uid-message>\n  <version>1.0</version>\n"
                           "  <type>update</type>\n  <payload>\n    <login>\n      <entry name=\"corp\\\\u\" ip=\"") +
               ip + "\">\n        <hip-report/>\n      </entry>\n    </login>\n  </payload>\n</uid-message>\n";
    };
    ASSERT_EQ(kestrin::MakeDirs(m_dir.Path() + "hip-reports"), 0);
    m_dir.Write("hip-reports/10.0.0.1.xml", report("10.0.0.1"));
    m_dir.Write("hip-reports/10.0.0.2.xml.tmpAb12Cd", report("10.0.0.2"));
    m_host.m_hipDir = m_dir.Path() + "hip-reports";
    m_host.m_xmlApi = true;

    auto fw = Connect(&TestCerts::Shared().client);
    ASSERT_TRUE(fw);
    ASSERT_TRUE(fw->Handshake());
    std::vector<std::string> sent;
    while (auto msg = fw->Read(3000)) {
        const std::string body = msg->Body();
        if (body.find("<login>") != std::string::npos)
            sent.push_back(body.substr(body.find("ip=\"") + 4, 8));
    }
    EXPECT_EQ(sent, std::vector<std::string>{"10.0.0.1"});
    EXPECT_NE(m_dir.Log().find("send 1 xml api files"), std::string::npos) << m_dir.Log();
}

// A log batch offered before the link has its queue is not taken: it stays the caller's, who
// offers it again or frees it, instead of being lost.
TEST(DevLinkLogs, BatchOfferedBeforeInitStaysTheCallers)
{
    CDevLink* link = CDevLink::CreateInstance();
    ASSERT_NE(link, nullptr);
    qrv_alloc_stats stats{};
    CMsgLogs* batch = CMsgLogs::CreateInstance();
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->Init(&stats, MSG_LOGS_DEBUG), 0);
    ASSERT_EQ(batch->Append("line\r\n", 7), 0);
    EXPECT_NE(link->SendLogs(batch), 0);
    batch->Destroy();  // still the caller's to free
    delete link;
}

// A changed "SendInterval" reaches the pause between a connection's items: the link's host reads
// the service's current value, not a copy taken at start.
TEST(DevLinkServiceHost, PacingFollowsTheServicesSendInterval)
{
    CKaService service;
    CDevLinkServiceHost host;
    service.m_sendInterval = 200;
    service.SetUpLinkHost(host);
    EXPECT_EQ(host.GetSendInterval(), 200u);
    service.m_sendInterval = 10;  // as the main loop stores a reread value
    EXPECT_EQ(host.GetSendInterval(), 10u);
}
