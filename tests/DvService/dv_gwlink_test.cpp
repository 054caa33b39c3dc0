// The gateway link end to end with test gateways over real TLS: which certificates it takes,
// the console's statuses, HIP items to every gateway (a gateway that stops reading holds back
// no other, a burst arrives whole), and a stop under load that joins everything.
#include "DvService/GwLink/DvGwLink.h"

#include "DvService/Airwatch/MdmHttp.h"

#include "DvService/GwLink/GetHipInfo.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/qrv_thread_pool.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/peers/FakeAirWatch.h"
#include "tests/peers/FakeGateway.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kestrin::test::CertSpec;
using kestrin::test::FakeAirWatch;
using kestrin::test::ExtKeyUsage;
using kestrin::test::FakeGateway;
using kestrin::test::FwMessage;
using kestrin::test::HipInfoValue;
using kestrin::test::ParseDeviceEntries;
using kestrin::test::PemPair;
using kestrin::test::TestCerts;

namespace {

class DvGwLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static kestrin::Event* stop = kestrin::Event::Create(true, false).release();
        static kestrin::Semaphore* done = kestrin::Semaphore::Create(0, TLS_LINK_MAX_CONNECTIONS).release();
        g_evStop = stop;
        g_smMDMGwStop = done;
        g_pDvService = CDvService::CreateInstance();
        ASSERT_NE(g_pDvService, nullptr);
        ASSERT_EQ(g_pDvService->Init(), 0);
        StartLink();
    }
    // A new link (the trust folder is read at its start).
    void StartLink()
    {
        m_link = CDvGwLink::CreateInstance();
        ASSERT_NE(m_link, nullptr);
        g_pDvGwLink = m_link;
        ASSERT_EQ(m_link->Init(), 0);
        m_link->m_portOverride = "0";
        ASSERT_EQ(m_link->Start(), 0);
        m_port = m_link->GetListeningPort();
        ASSERT_GT(m_port, 0);
    }
    void TearDown() override
    {
        StopLink();
        delete g_pDvService;
        g_pDvService = nullptr;
    }
    void StopLink() { StopTestGwLink(m_link); }

    // A gateway (from 127.0.0.2) presenting cert, or the console (127.0.0.1, no certificate).
    std::unique_ptr<FakeGateway> Connect(const PemPair* cert, bool asConsole = false)
    {
        auto gw = std::make_unique<FakeGateway>();
        if (!gw->Connect("127.0.0.1", m_port, cert, TestCerts::Shared().ca.cert, 0, 0, asConsole ? "" : "127.0.0.2"))
            return nullptr;
        return gw;
    }
    // A gateway that the link has taken (its keepalive answered).
    std::unique_ptr<FakeGateway> ConnectGateway(const PemPair* cert = nullptr)
    {
        auto gw = Connect(cert != nullptr ? cert : &TestCerts::Shared().client);
        if (!gw || !gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE) || !gw->ReadUntil(QRV_MDM_MSG_CMD_ACK))
            return nullptr;
        return gw;
    }

    static CGetHipInfo* Device(const std::string& udid, const std::string& digest = "0123456789abcdef0123456789abcdef",
                               const std::string& enrolled = "Enrolled")
    {
        CGetHipInfo* info = CGetHipInfo::CreateInstance(nullptr);
        info->m_fields[HIP_UDID] = udid;
        info->m_digest = digest;
        info->m_fields[HIP_ENROLLMENT_STATUS] = enrolled;
        info->m_fields[HIP_LAST_SEEN] = "2026-12-14T10:00:00";
        return info;
    }
    void PostHip(const std::string& udid)
    {
        CGetHipInfo* info = Device(udid);
        ASSERT_EQ(m_link->UpdateHipInfo(info), 0);
        info->Release();
    }
    static std::string HipUdid(const FwMessage& msg) { return HipInfoValue(msg, "mobile-id"); }

    DvTestDir m_dir;
    CDvGwLink* m_link = nullptr;
    int m_port = 0;
};

// Trusted chains and certificates the trust folder holds are taken; a stranger, a certificate
// for servers only and a certificate-less peer other than the local console are refused.
TEST_F(DvGwLinkTest, CertificateRules)
{
    const TestCerts& certs = TestCerts::Shared();
    CertSpec pinnedSpec;
    pinnedSpec.commonName = "pinned-gateway";
    pinnedSpec.selfSigned = true;
    const PemPair pinned = certs.Issue(pinnedSpec);
    m_dir.Write("system/trust/pinned.pem", pinned.cert);
    StopLink();
    StartLink();
    CertSpec plain;
    plain.commonName = "gateway-without-usages";
    plain.keyUsage = kestrin::test::KeyUsage::None;
    const PemPair noUsages = certs.Issue(plain);
    CertSpec serverOnly;
    serverOnly.commonName = "server-only";
    serverOnly.extKeyUsage = ExtKeyUsage::Server;
    const PemPair server = certs.Issue(serverOnly);
    const TestCerts stranger = TestCerts::Generate();

    struct Case {
        const char* what;
        const PemPair* cert;
        bool taken;
    } cases[] = {
        {"issued by a trusted CA", &certs.client, true},
        {"self-signed, held by the trust folder", &pinned, true},
        {"no usage extensions", &noUsages, true},
        {"server authentication only", &server, false},
        {"a stranger's CA", &stranger.client, false},
        {"no certificate from a gateway's address", nullptr, false},
    };
    for (const Case& c : cases) {
        auto gw = Connect(c.cert);
        if (!c.taken && gw == nullptr)
            continue;  // refused in the handshake
        ASSERT_NE(gw, nullptr) << c.what;
        const bool sent = gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE);
        if (c.taken) {
            EXPECT_TRUE(sent) << c.what;
            EXPECT_NE(gw->ReadUntil(QRV_MDM_MSG_CMD_ACK), nullptr) << c.what;
        } else {
            // Refused after the handshake (TLS 1.3): the link closes the connection unanswered.
            EXPECT_TRUE(!sent || gw->WaitClosed()) << c.what;
            EXPECT_EQ(gw->ReadUntil(QRV_MDM_MSG_CMD_ACK, 500), nullptr) << c.what;
        }
    }

    // The console needs no certificate but may not clear the log or ask for device data.
    auto console = Connect(nullptr, true);
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(console->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE));
    EXPECT_NE(console->ReadUntil(QRV_MDM_MSG_CMD_ACK), nullptr);
    ASSERT_TRUE(console->Send(QRV_MDM_MSG_OP_CLEAR, QRV_MDM_MSG_CMD_DEBUG_LOG));
    EXPECT_TRUE(WaitFor([&] { return m_dir.Logged("may not clear the debug log"); }));
    EXPECT_FALSE(m_dir.Exists("DvDebugOld.log"));
}

// Trust by direction: a CA of the system's CA bundle (here a test CA in a test bundle) admits
// the AirWatch server it signed, but never a gateway whose certificate it issued; the trust
// folder alone serves inbound peers.
TEST_F(DvGwLinkTest, SystemBundleCaServesOutboundConnectionsOnly)
{
    const TestCerts publicCa = TestCerts::Generate();
    m_dir.Write("ca-bundle.pem", publicCa.ca.cert);
    setenv("KESTRIN_CA_BUNDLE", m_dir.File("ca-bundle.pem").c_str(), 1);
    StopLink();
    StartLink();

    auto fetch = [](const PemPair& serverCert, MdmReply& reply) {
        FakeAirWatch aw(serverCert);
        if (!aw.Start())
            return false;
        MdmHttpSession session;
        session.m_port = aw.Port();
        if (!session.Open())
            return false;
        MdmConnection conn;
        conn.serverAddress = "127.0.0.1";
        conn.urlPath = FakeAirWatch::kDevicesPath;
        conn.userName = aw.user;
        conn.password = aw.password;
        const bool ok = session.Get(conn, aw.tenantCode, MDM_AUTH_BASIC, 0, nullptr, reply);
        session.Close();
        return ok;
    };
    CertSpec serverSpec;
    serverSpec.commonName = "mdm.example.com";
    serverSpec.extKeyUsage = ExtKeyUsage::Server;
    serverSpec.ipNames = {"127.0.0.1"};
    MdmReply reply;
    EXPECT_TRUE(fetch(publicCa.Issue(serverSpec), reply)) << reply.error;
    EXPECT_TRUE(reply.status == 200 || reply.status == 204) << reply.status;
    // Its certificate for another name is refused as a name mismatch.
    serverSpec.ipNames = {"127.0.0.2"};
    EXPECT_FALSE(fetch(publicCa.Issue(serverSpec), reply));
    EXPECT_TRUE(reply.certRefused) << reply.error;
    EXPECT_TRUE(m_dir.Logged("WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID")) << m_dir.Log();
    EXPECT_FALSE(m_dir.Logged("WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT"));

    CertSpec clientSpec;
    clientSpec.commonName = "public-gateway";
    clientSpec.extKeyUsage = ExtKeyUsage::Client;
    const PemPair publicClient = publicCa.Issue(clientSpec);
    auto gw = Connect(&publicClient);
    if (gw != nullptr) {
        const bool sent = gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE);
        EXPECT_TRUE(!sent || gw->WaitClosed());
        EXPECT_EQ(gw->ReadUntil(QRV_MDM_MSG_CMD_ACK, 500), nullptr);
    }
    EXPECT_NE(ConnectGateway(), nullptr) << "the trust folder's own CA still admits its gateways";
    unsetenv("KESTRIN_CA_BUNDLE");
}

// The console learns of every connection and of the MDM server; HIP items go to every gateway
// and never to the console.
TEST_F(DvGwLinkTest, StatusesAndHipItemsFanOut)
{
    // Posted before any console is there: the console is sent it when it connects.
    CStrPairUpdate* reached = CStrPairUpdate::CreateInstance();
    reached->m_first = "mdm.example.com";
    reached->m_second = "Connected";
    ASSERT_EQ(m_link->QueueServerStatus(reached), 0);
    auto gw1 = ConnectGateway();
    auto gw2 = ConnectGateway();
    ASSERT_TRUE(gw1 && gw2);
    auto console = Connect(nullptr, true);
    ASSERT_NE(console, nullptr);

    auto server = console->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->Param("name"), "mdm.example.com");
    EXPECT_EQ(server->Param("status"), "Connected");
    EXPECT_FALSE(server->IsXml());
    std::set<std::string> connected;
    for (int i = 0; i < 3; ++i) {
        auto status = console->ReadUntil(QRV_MDM_MSG_CMD_MDM_GW_STATUS);
        ASSERT_NE(status, nullptr) << i;
        EXPECT_EQ(status->Param("status"), "Connected");
        connected.insert(status->Param("name").substr(0, 12));
    }
    EXPECT_EQ(connected, (std::set<std::string>{"127.0.0.1 : ", "127.0.0.2 : "}));

    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    pair->m_first = "mdm.example.com";
    pair->m_second = "Disconnected";
    ASSERT_EQ(m_link->QueueServerStatus(pair), 0);
    server = console->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->Param("status"), "Disconnected");

    CGetHipInfo* gone = Device("udid-gone", "0123456789abcdef0123456789abcdef", "enrolled");
    ASSERT_EQ(m_link->UpdateHipInfo(gone), 0);
    gone->Release();
    PostHip("udid-1");
    for (FakeGateway* gw : {gw1.get(), gw2.get()}) {
        auto first = gw->ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->IsXml());
        EXPECT_EQ(HipUdid(*first), "udid-gone");
        EXPECT_EQ(HipInfoValue(*first, "action"), "unenrolled");
        EXPECT_EQ(HipInfoValue(*first, "cksum"), "");
        auto second = gw->ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(HipUdid(*second), "udid-1");
        EXPECT_EQ(HipInfoValue(*second, "cksum"), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(HipInfoValue(*second, "last-checkin-time"), "2026-12-14T10:00:00");
    }

    // A gateway that goes away is reported to the console.
    gw2->Close();
    auto gone2 = console->ReadUntil(QRV_MDM_MSG_CMD_MDM_GW_STATUS);
    ASSERT_NE(gone2, nullptr);
    EXPECT_EQ(gone2->Param("status"), "Disconnected");
    EXPECT_EQ(console->ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO, 1000), nullptr) << "HIP items reach no console";

    // A console that connects later (the console restarted) is sent the current status, not
    // only later changes.
    console->Close();
    auto later = Connect(nullptr, true);
    ASSERT_NE(later, nullptr);
    // (A message read from a gateway lives no longer than the gateway, whose records it uses.)
    auto current = later->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->Param("name"), "mdm.example.com");
    EXPECT_EQ(current->Param("status"), "Disconnected");
}

// A burst of 5,000 devices reaches a reading gateway whole and in order, while a gateway that
// reads nothing holds back neither it nor the link.
TEST_F(DvGwLinkTest, BurstReachesAReadingGatewayWhileAnotherStalls)
{
    auto reader = ConnectGateway();
    auto stalled = ConnectGateway();
    ASSERT_TRUE(reader && stalled);
    constexpr int kBurst = 5000;
    std::thread producer([&] {
        for (int i = 0; i < kBurst; ++i)
            PostHip("udid-" + std::to_string(i));
    });
    int next = 0;
    while (next < kBurst) {
        auto msg = reader->ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO, 60000);
        ASSERT_NE(msg, nullptr) << "after " << next;
        ASSERT_EQ(HipUdid(*msg), "udid-" + std::to_string(next));
        ++next;
    }
    producer.join();
    EXPECT_EQ(m_link->HipItemsDropped(), 0u);
}

// A stop while gateways are being fed ends every connection thread and the listening thread
// before anything is freed, and the link can go at once.
TEST_F(DvGwLinkTest, StopUnderLoadJoinsEverything)
{
    std::vector<std::unique_ptr<FakeGateway>> gateways;
    for (int i = 0; i < 4; ++i) {
        auto gw = ConnectGateway();
        ASSERT_NE(gw, nullptr);
        gateways.push_back(std::move(gw));
    }
    auto console = Connect(nullptr, true);
    ASSERT_NE(console, nullptr);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; !stop.load() && i < 20000; ++i) {
            CGetHipInfo* info = Device("load-" + std::to_string(i));
            m_link->UpdateHipInfo(info);
            info->Release();
        }
    });
    ASSERT_NE(gateways[0]->ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO), nullptr);
    m_link->Stop();  // the connections end; posting still works until the link is cleaned up
    stop = true;
    producer.join();
    StopLink();
    for (auto& gw : gateways)
        EXPECT_TRUE(gw->WaitClosed());
    EXPECT_TRUE(console->WaitClosed());
    EXPECT_TRUE(m_dir.Logged("MDMGw listening thread stops."));
}

// The device list leaves in messages of 31 entries (70 devices: 31, 31 and 8), the console
// gets it at its connect; a gateway that stops reading holds back no update of the map, and a
// stop of the link in the middle of its list ends the device-list job first.
TEST_F(DvGwLinkTest, DeviceListsAndAGatewayThatStopsReading)
{
    g_debugLevel = KA_LOG_LEVEL_INFO;
    CDevicesMap& map = g_pDvService->m_devicesMap;
    ASSERT_EQ(map.Init("DevicesMap.txt", g_pDvService->m_allocStats), 0);
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(map.AddDevice("udid-" + std::to_string(i), "user", "name", "Apple", "d", "yes", "x", nullptr), 0);
    auto console = Connect(nullptr, true);
    auto gw = ConnectGateway();
    ASSERT_TRUE(console && gw);
    ASSERT_TRUE(gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES, "", "x", false));
    for (FakeGateway* peer : {gw.get(), console.get()}) {
        std::vector<size_t> sizes;
        std::set<std::string> udids;
        while (udids.size() < 70) {
            auto msg = peer->ReadUntil(QRV_MDM_MSG_CMD_DEVICES);
            ASSERT_NE(msg, nullptr);
            const auto entries = ParseDeviceEntries(*msg);
            sizes.push_back(entries.size());
            for (const auto& e : entries)
                udids.insert(e.udid);
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{31, 31, 8}));
    }

    for (int i = 70; i < 100000; ++i)
        ASSERT_EQ(map.AddDevice("udid-" + std::to_string(i), "user", "name", "Apple", "d", "yes", "x", nullptr), 0);
    auto stalled = ConnectGateway();
    ASSERT_NE(stalled, nullptr);
    ASSERT_TRUE(stalled->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES, "", "x", false));
    qrv_thread_pool* pool = g_pDvService->m_pMdmPool;
    ASSERT_TRUE(WaitFor([&] { return qrv_thread_pool_get_counts(pool).busy > 0; }));
    // The job waits for the gateway; updates and look-ups go on meanwhile.
    auto update = std::async(std::launch::async, [&] {
        int isNew = 0;
        return map.AddDevice("udid-new", "user", "name", "Apple", "d", "yes", "x", &isNew) == 0 && isNew == 1 &&
               map.GetDevice("udid-5").has_value();
    });
    ASSERT_EQ(update.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(update.get());
    EXPECT_GT(qrv_thread_pool_get_counts(pool).busy, 0u) << "the gateway has not read its list";
    // A stop in the middle of the list ends the job before the connection goes.
    StopLink();
    EXPECT_EQ(qrv_thread_pool_get_counts(pool).busy, 0u);
    EXPECT_TRUE(stalled->WaitClosed());
}

}  // namespace
