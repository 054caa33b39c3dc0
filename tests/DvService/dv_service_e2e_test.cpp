// The whole DvService program end to end: "DvService -d" lists the devices of the fake AirWatch
// server over HTTPS, a test gateway receives them (device list, HIP reports, HIP posts), an MDM
// event sender posts device events to the event port, and a client of the console's profile sees
// the service's statuses. A stop (Ctrl-C) while a listing hangs and events keep arriving ends
// the program cleanly.
#include "common/config/SharedNames.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/DvService/support/EventSender.h"
#include "tests/peers/FakeAirWatch.h"
#include "tests/peers/FakeGateway.h"
#include "tests/peers/FreePort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kestrin::test::EventBasic;
using kestrin::test::EventBody;
using kestrin::test::EventExchange;
using kestrin::test::EventPost;
using kestrin::test::FakeAirWatch;
using kestrin::test::FakeGateway;
using kestrin::test::FwMessage;
using kestrin::test::HipInfoValue;
using kestrin::test::kEventOk;
using kestrin::test::kEventUnauthorized;
using kestrin::test::ParseDeviceEntries;
using kestrin::test::TestCerts;

namespace {

// Longest waits: a listing comes at the start and then at the timer's next minute (HIP interval
// 0), slower under the sanitizers on a loaded machine.
constexpr int kListingWaitMs = 240000;
constexpr int kStopWaitMs = 60000;

class DvServiceE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::unique_ptr<kestrin::RegKey> key;
        ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        ASSERT_EQ(key->SetDword("DebugLevel", KA_LOG_LEVEL_INFO), 0u);
        m_aw.user = "apiuser";
        m_aw.tenantCode = "T1";
    }
    void TearDown() override
    {
        StopService();
        m_aw.ReleaseStalls();
        m_aw.Stop();
    }

    // The configuration as an administrator writes it: the fake AirWatch server by address and
    // port, its account, a new listing as soon as the previous one ended (HIP interval 0), the
    // event account and free gateway and event ports.
    void StartService()
    {
        if (m_aw.Port() == 0) {
            ASSERT_TRUE(m_aw.Start());
        }
        kestrin::test::FreePort gwPort;
        kestrin::test::FreePort eventPort;
        m_gwPort = gwPort.port;
        m_eventPort = eventPort.port;
        std::string config =
            DvTestDir::SampleConfig(m_aw.password, kEventPassword, true, "AirWatch",
                                    "127.0.0.1:" + std::to_string(m_aw.Port()));
        Replace(config, "hipinterval=\"15\"", "hipinterval=\"0\"");
        Replace(config, "<mdm-listening-port>0<", "<mdm-listening-port>" + std::to_string(m_gwPort) + "<");
        Replace(config, "\" port=\"0\"", "\" port=\"" + std::to_string(m_eventPort) + "\"");
        m_pid = StartDvConsole(m_dir, config);
        ASSERT_GT(m_pid, 0) << m_dir.Log();
    }
    // Ctrl-C; the program's exit status (-1000 when it did not end in time).
    int StopService()
    {
        if (m_pid <= 0)
            return 0;
        const int status = InterruptDvService(m_pid, kStopWaitMs);
        m_pid = -1;
        return status;
    }
    static void Replace(std::string& text, const std::string& from, const std::string& to)
    {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }

    // A gateway from 127.0.0.2 with a client certificate, taken by the service (keepalive acked).
    std::unique_ptr<FakeGateway> Gateway()
    {
        auto gw = std::make_unique<FakeGateway>();
        if (!gw->Connect("127.0.0.1", m_gwPort, &TestCerts::Shared().client, TestCerts::Shared().ca.cert, 0, 0,
                         "127.0.0.2") ||
            !gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE) || !gw->ReadUntil(QRV_MDM_MSG_CMD_ACK))
            return nullptr;
        return gw;
    }
    // The console's connection: 127.0.0.1, no certificate.
    std::unique_ptr<FakeGateway> Console()
    {
        auto console = std::make_unique<FakeGateway>();
        if (!console->Connect("127.0.0.1", m_gwPort, nullptr, TestCerts::Shared().ca.cert))
            return nullptr;
        return console;
    }

    // The device list a get devices brings (an XML body that ends in a NUL, as the test gateway
    // sends every body); the entries by udid. The list is composed by a job and may follow the
    // keepalive's ack, so reading goes on until `expected` entries came or the link fell silent.
    static std::map<std::string, kestrin::test::GwDeviceEntry> DeviceList(FakeGateway& gw, size_t expected)
    {
        std::map<std::string, kestrin::test::GwDeviceEntry> seen;
        if (!gw.Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_DEVICES, "", "<devices><all/></devices>") ||
            !gw.Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE))
            return seen;
        bool acked = false;
        while (seen.size() < expected) {
            auto msg = gw.Read(acked ? 2000 : 60000);
            if (msg == nullptr)
                break;
            acked = acked || msg->Cmd() == QRV_MDM_MSG_CMD_ACK;
            if (msg->Cmd() == QRV_MDM_MSG_CMD_DEVICES)
                for (const auto& e : ParseDeviceEntries(*msg))
                    seen[e.udid] = e;
        }
        return seen;
    }
    static std::unique_ptr<FwMessage> HipReport(FakeGateway& gw, const std::string& udid)
    {
        if (!gw.Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_HIP_REPORT, "<mobile-id>" + udid + "</mobile-id>"))
            return nullptr;
        return gw.ReadUntil(QRV_MDM_MSG_CMD_HIP_REPORT, 60000);
    }
    std::string PostEvent(const std::string& udid, const std::string& credentials = "evtuser:" + kEventPassword)
    {
        return EventExchange(m_eventPort, EventPost(EventBody(udid), EventBasic(credentials)));
    }

    static inline const std::string kEventPassword = "evt-pw";
    DvTestDir m_dir;
    FakeAirWatch m_aw;
    int m_gwPort = 0;
    int m_eventPort = 0;
    int m_pid = -1;
};

TEST_F(DvServiceE2eTest, DevicesEventsAndTheConsole)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1), FakeAirWatch::MakeDevice(2), FakeAirWatch::MakeDevice(3)});
    StartService();
    auto gw = Gateway();
    ASSERT_NE(gw, nullptr) << m_dir.Log();

    // The first listing's devices reach the gateway: the list, and each device's report with its
    // checksum and last check-in.
    std::map<std::string, kestrin::test::GwDeviceEntry> listed;
    ASSERT_TRUE(WaitFor(
        [&] {
            listed = DeviceList(*gw, 3);
            return listed.size() == 3;
        },
        kListingWaitMs))
        << m_dir.Log();
    EXPECT_EQ(listed.at("udid-2").user, "user2");
    EXPECT_EQ(listed.at("udid-2").name, "phone-2");
    EXPECT_EQ(listed.at("udid-2").type, "Apple");
    std::map<std::string, std::string> cksum;
    for (const char* udid : {"udid-1", "udid-2", "udid-3"}) {
        // A device's report is written before its map entry: ask until the answer carries it.
        std::unique_ptr<FwMessage> report;
        ASSERT_TRUE(WaitFor(
            [&] {
                report = HipReport(*gw, udid);
                return report != nullptr && report->Param("cksum").size() == 32;
            },
            60000))
            << udid;
        EXPECT_EQ(report->Param("mobile-id"), udid);
        EXPECT_NE(report->Body().find(std::string("<udid>") + udid + "</udid>"), std::string::npos);
        EXPECT_NE(report->Body().find("<ComplianceStatus>Compliant</ComplianceStatus>"), std::string::npos);
        EXPECT_EQ(report->Param("last-checkin-time"), FakeAirWatch::MakeDevice(udid[5] - '0').at("LastSeen"));
        cksum[udid] = report->Param("cksum");
    }

    // The console sees the MDM server connected, every connection (the gateway and itself) and
    // the device list.
    auto console = Console();
    ASSERT_NE(console, nullptr);
    const std::string awName = "127.0.0.1:" + std::to_string(m_aw.Port());
    std::set<std::string> connected;
    bool serverConnected = false;
    size_t consoleDevices = 0;
    while (!(serverConnected && connected.size() == 2 && consoleDevices == 3)) {
        auto msg = console->Read(60000);
        ASSERT_NE(msg, nullptr) << "server " << serverConnected << ", connections " << connected.size()
                                << ", devices " << consoleDevices;
        if (msg->Cmd() == QRV_MDM_MSG_CMD_SERVER_STATUS) {
            EXPECT_EQ(msg->Param("name"), awName);
            serverConnected = msg->Param("status") == "Connected";
        } else if (msg->Cmd() == QRV_MDM_MSG_CMD_MDM_GW_STATUS && msg->Param("status") == "Connected") {
            connected.insert(msg->Param("name"));
        } else if (msg->Cmd() == QRV_MDM_MSG_CMD_DEVICES) {
            consoleDevices += ParseDeviceEntries(*msg).size();
        }
    }
    EXPECT_EQ(connected.begin()->rfind("127.0.0.1 : ", 0), 0u) << *connected.begin();
    EXPECT_EQ(connected.rbegin()->rfind("127.0.0.2 : ", 0), 0u) << *connected.rbegin();

    // udid-1 changes at the MDM server (a check-in) and the server tells the service: the answer
    // comes after the device was handed on, and the report held until now no longer passes for
    // current.
    FakeAirWatch::Device changed = FakeAirWatch::MakeDevice(1);
    changed["ComplianceStatus"] = "NonCompliant";
    changed["LastSeen"] = "2026-02-01T00:00:00.000";
    m_aw.PutDevice(changed);
    EXPECT_EQ(PostEvent("udid-1", "evtuser:wrong"), kEventUnauthorized);
    ASSERT_EQ(PostEvent("udid-1"), kEventOk);
    ASSERT_EQ(PostEvent("udid-unknown"), kEventOk);
    auto stale = HipReport(*gw, "udid-1");
    ASSERT_NE(stale, nullptr);
    EXPECT_NE(stale->Param("cksum"), cksum["udid-1"]);
    EXPECT_EQ(stale->Param("mobile-id"), "udid-1");

    // The next listing brings the device's new report: posted to the gateway with the new
    // checksum (after any posts of the first listing still on their way), and answered with it
    // on request.
    std::set<std::string> firstListing;
    for (const auto& [udid, sum] : cksum)
        firstListing.insert(sum);
    std::unique_ptr<FwMessage> post;
    while ((post = gw->ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO, kListingWaitMs)) != nullptr &&
           firstListing.count(HipInfoValue(*post, "cksum")) != 0) {
    }
    ASSERT_NE(post, nullptr) << m_dir.Log();
    EXPECT_EQ(HipInfoValue(*post, "mobile-id"), "udid-1");
    const std::string newCksum = HipInfoValue(*post, "cksum");
    EXPECT_EQ(newCksum.size(), 32u);
    EXPECT_NE(newCksum, cksum["udid-1"]);
    EXPECT_EQ(HipInfoValue(*post, "last-checkin-time"), "2026-02-01T00:00:00.000");
    auto fresh = HipReport(*gw, "udid-1");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->Param("cksum"), newCksum);
    EXPECT_NE(fresh->Body().find("<ComplianceStatus>NonCompliant</ComplianceStatus>"), std::string::npos);
    EXPECT_EQ(DeviceList(*gw, 4).size(), 3u) << "the unknown device's event added nothing";
    EXPECT_TRUE(gw->XmlProblems().empty()) << gw->XmlProblems().front();

    // The gateway leaves: the console is told.
    gw->Close();
    bool disconnected = false;
    while (!disconnected) {
        auto msg = console->ReadUntil(QRV_MDM_MSG_CMD_MDM_GW_STATUS, 60000);
        ASSERT_NE(msg, nullptr);
        disconnected = msg->Param("status") == "Disconnected" && msg->Param("name").rfind("127.0.0.2 : ", 0) == 0;
    }
    EXPECT_TRUE(console->XmlProblems().empty()) << console->XmlProblems().front();
    EXPECT_EQ(StopService(), 0) << m_dir.Log();
    EXPECT_TRUE(m_dir.Logged("---------------Service is stopped---------------"));
}

// Ctrl-C while the listing waits for a server that does not answer, events arrive without pause
// and a gateway and the console are connected: the program ends in time with status 0 and keeps
// the devices it held.
TEST_F(DvServiceE2eTest, StopWhileAListingHangsAndEventsArrive)
{
    m_dir.Write("DevicesMap.txt", "udid-1|user1|phone-1|Apple|0123456789abcdef0123456789abcdef|yes|x\r\n"
                                  "udid-2|user2|phone-2|Apple|0123456789abcdef0123456789abcdef|yes|x\r\n");
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1), FakeAirWatch::MakeDevice(2)});
    m_aw.FailNext(FakeAirWatch::Fault::Stall, 1000);
    StartService();
    ASSERT_TRUE(WaitFor([&] { return m_aw.StalledNow() > 0; }, 60000)) << m_dir.Log();
    auto gw = Gateway();
    ASSERT_NE(gw, nullptr);
    auto console = Console();
    ASSERT_NE(console, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread sender([&] {
        static const char* const udids[] = {"udid-1", "udid-2", "udid-unknown"};
        for (int i = 0; !stop.load(); ++i)
            if (PostEvent(udids[i % 3]) == kEventOk)
                answered.fetch_add(1);
    });
    const bool flowing = WaitFor([&] { return answered.load() >= 30; }, 60000);
    const int status = StopService();
    stop.store(true);
    sender.join();
    ASSERT_TRUE(flowing) << m_dir.Log();
    EXPECT_EQ(status, 0) << m_dir.Log();
    EXPECT_TRUE(gw->WaitClosed());
    EXPECT_TRUE(m_dir.Logged("DvAirwatch Timer thread stops.")) << m_dir.Log();
    EXPECT_TRUE(m_dir.Logged("---------------Service is stopped---------------"));
    const std::string saved = m_dir.Read("DevicesMap.txt");
    EXPECT_NE(saved.find("udid-1|user1|phone-1|Apple|UNKNOWN|yes|x\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("udid-2|user2|phone-2|Apple|UNKNOWN|yes|x\r\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("udid-unknown"), std::string::npos);
}

}  // namespace
