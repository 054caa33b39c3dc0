// The AirWatch client end to end: listings against the fake AirWatch server over real TLS, HIP
// reports in the install folder, the device map, and HIP items at a test gateway of the real
// gateway link; failures of the server, hostile devices and the stop.
#include "DvService/Airwatch/DvAirwatch.h"

#include "DvService/Airwatch/HipReport.h"
#include "DvService/DeviceMap/DevicesMap.h"
#include "DvService/GwLink/DvGwLink.h"
#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/config/ConfigMdmSetup.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/CurlTls.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/ServiceControl.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/config/support/PlacedReader.h"
#include "tests/peers/FakeAirWatch.h"
#include "tests/peers/FakeGateway.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kestrin::test::FakeAirWatch;
using kestrin::test::FakeGateway;
using kestrin::test::FwMessage;
using kestrin::test::TestCerts;

namespace {

constexpr int kPageSize = 100;

class DvAirwatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_debugLevel = KA_LOG_LEVEL_INFO;
        g_pDvService = CDvService::CreateInstance();
        ASSERT_NE(g_pDvService, nullptr);
        ASSERT_EQ(g_pDvService->Init(), 0);
        g_pDvService->m_devicesMap.Init("DevicesMap.txt", g_pDvService->m_allocStats);
        g_pDvService->m_mapInitialised = true;
        g_pCfg = CDvConfig::CreateInstance();
        kestrin::CConfigMdmSetup& mdm = g_pCfg->m_mdmSetup;
        mdm.m_strVendor = "AirWatch";
        mdm.m_strServerAddress = "127.0.0.1";
        mdm.m_strApiUserName = m_aw.user;
        mdm.m_strApiPassword = m_aw.password;
        mdm.m_strTenantCode = m_aw.tenantCode;
        mdm.m_strHipInterval = "0";  // a new listing as soon as the previous one and its jobs end
        WriteUrlFile(std::string(FakeAirWatch::kDevicesPath) + "?pagesize=" + std::to_string(kPageSize) +
                     "$page$$time$");

        m_link = StartTestGwLink();
        ASSERT_NE(m_link, nullptr);
    }
    void TearDown() override
    {
        StopClient();
        StopTestGwLink(m_link);
        m_aw.Stop();
        delete g_pDvService;
        g_pDvService = nullptr;
        delete g_pCfg;
        g_pCfg = nullptr;
    }

    void WriteUrlFile(const std::string& devices)
    {
        m_dir.Write("MdmApiUrlConfig.xml", "<?xml version=\"1.0\"?>\n<urls><api><devices>" + devices +
                                               "</devices><security>/API/mdm/devices/security</security>"
                                               "</api></urls>\n");
    }
    // Makes and starts the client against the fake (started first when it is not running).
    void StartClient(uint32_t receiveTimeoutMs = 30000)
    {
        if (m_aw.Port() == 0) {
            ASSERT_TRUE(m_aw.Start());
        }
        m_client = CDvAirwatch::CreateInstance();
        ASSERT_NE(m_client, nullptr);
        g_pDvAirwatch = m_client;
        ASSERT_EQ(m_client->Init(), 0);
        m_client->m_session.m_port = m_aw.Port();
        m_client->m_session.m_receiveTimeoutMs = receiveTimeoutMs;
        m_client->m_timerPeriodMs = 50;
        ASSERT_EQ(m_client->Start(), 0);
    }
    void StopClient()
    {
        if (m_client == nullptr)
            return;
        m_client->Stop();
        CleanupAndDelete(m_client);
        g_pDvAirwatch = nullptr;
    }
    // Waits until `more` further listings have ended with all their device jobs: no job is left,
    // or a later listing has ended (one starts only when the jobs before it are done).
    bool WaitListings(uint64_t more, int timeoutMs = 120000)
    {
        const uint64_t target = m_client->ListingsDone() + more;
        const bool ok = WaitFor(
            [&] {
                const uint64_t done = m_client->ListingsDone();
                return done > target || (done == target && m_client->JobCount() == 0);
            },
            timeoutMs);
        return ok;
    }
    std::unique_ptr<FakeGateway> ConnectGateway()
    {
        auto gw = std::make_unique<FakeGateway>();
        if (!gw->Connect("127.0.0.1", m_link->GetListeningPort(), &TestCerts::Shared().client,
                         TestCerts::Shared().ca.cert, 0, 0, "127.0.0.2") ||
            !gw->Send(QRV_MDM_MSG_OP_GET, QRV_MDM_MSG_CMD_KEEPALIVE) || !gw->ReadUntil(QRV_MDM_MSG_CMD_ACK))
            return nullptr;
        return gw;
    }
    // The udids of the hip_info posts that arrive until none has come for quietMs.
    static std::vector<std::string> ReadHipUdids(FakeGateway& gw, int quietMs = 1500)
    {
        std::vector<std::string> udids;
        while (auto msg = gw.ReadUntil(QRV_MDM_MSG_CMD_HIP_INFO, quietMs))
            udids.push_back(kestrin::test::HipInfoValue(*msg, "mobile-id"));
        return udids;
    }
    std::string Report(const std::string& udid) { return m_dir.Read("hipreports/" + udid + "/" + udid + ".hip"); }
    // The configured API password: the wrong one, as the configuration holds it in protected form.
    void UseWrongProtectedPassword()
    {
        std::string protectedText = "wrong";
        ASSERT_EQ(kestrin::EncryptPassword(protectedText), 0);
        kestrin::CMarkup xml =
            PlacedOn("<mdm-agent-config><api password=\"" + protectedText + "\"/></mdm-agent-config>");
        kestrin::CConfigMdmSetup read;
        read.FromXml(xml, 0);
        g_pCfg->m_mdmSetup.m_strApiPassword = read.m_strApiPassword;
        ASSERT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, "wrong");
    }
    // How often the log names the password read as a protected form as the reason for a refusal.
    size_t ProtectedPasswordWarnings()
    {
        const std::string log = m_dir.Log();
        const std::string warn = "The password for the MDM server was refused; it was read from the configuration "
                                 "as a protected form";
        size_t n = 0;
        for (size_t at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1))
            ++n;
        return n;
    }
    std::optional<DeviceRecord> Mapped(const std::string& udid) { return g_pDvService->m_devicesMap.GetDevice(udid); }

    DvTestDir m_dir;
    FakeAirWatch m_aw;
    CDvGwLink* m_link = nullptr;
    CDvAirwatch* m_client = nullptr;
};

// 1,000 devices over ten pages: every device gets its report, its map entry and one HIP post;
// the next listing asks only for devices seen since the latest check-in and posts nothing when
// nothing changed; a changed device alone is rebuilt.
TEST_F(DvAirwatchTest, ListingReportsNewAndChangedDevicesOnly)
{
    constexpr int kDevices = 1000;
    std::vector<FakeAirWatch::Device> devices;
    for (int i = 1; i <= kDevices; ++i)
        devices.push_back(FakeAirWatch::MakeDevice(i));
    m_aw.SetDevices(devices);
    auto gw = ConnectGateway();
    ASSERT_NE(gw, nullptr);
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    StartClient();
    ASSERT_TRUE(WaitListings(1));

    const std::vector<std::string> posted = ReadHipUdids(*gw);
    EXPECT_EQ(posted.size(), static_cast<size_t>(kDevices));
    EXPECT_EQ(std::set<std::string>(posted.begin(), posted.end()).size(), static_cast<size_t>(kDevices));
    for (int i : {1, 500, 1000}) {
        const std::string udid = "udid-" + std::to_string(i);
        const std::string report = Report(udid);
        ASSERT_FALSE(report.empty()) << udid;
        EXPECT_EQ(report.back(), '\0') << "the file ends with a NUL";
        EXPECT_NE(report.find("<udid>" + udid + "</udid>"), std::string::npos);
        const auto mapped = Mapped(udid);
        ASSERT_TRUE(mapped.has_value()) << udid;
        EXPECT_EQ(mapped->digest.size(), 32u);
        EXPECT_EQ(mapped->managed, "yes");
        EXPECT_EQ(mapped->user, "user" + std::to_string(i));
    }
    std::vector<FakeAirWatch::Request> requests = m_aw.Requests();
    ASSERT_GE(requests.size(), 10u);
    for (int page = 0; page < 10; ++page) {
        EXPECT_EQ(requests[page].params["page"], std::to_string(page));
        EXPECT_EQ(requests[page].params.count("seensince"), 0u) << "the first listing asks for all devices";
    }
    EXPECT_TRUE(m_dir.Exists("DevicesMap.txt"));
    EXPECT_TRUE(m_dir.Exists("hipreports/Devicesoutput"));
    const std::string log = m_dir.Log();
    EXPECT_EQ(log.find(m_aw.tenantCode), std::string::npos) << "the tenant code is never logged in clear";
    EXPECT_NE(log.find("Tenant code used in the Airwatch call is : ***********\r"), std::string::npos);
    EXPECT_EQ(m_client->GetMdmStatus(), CDvAirwatch::MDM_CONNECTED);

    // Nothing changed: the next listing asks from the latest check-in on and posts nothing.
    g_debugLevel = KA_LOG_LEVEL_INFO;
    m_aw.ClearRequests();
    ASSERT_TRUE(WaitListings(2));
    requests = m_aw.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().params["seensince"], "2026-01-01T00:16:40.000");
    EXPECT_TRUE(ReadHipUdids(*gw, 500).empty());

    // One device checks in with a new model: it alone is rebuilt.
    FakeAirWatch::Device changed = FakeAirWatch::MakeDevice(7);
    changed["Model"] = "iPad Pro";
    changed["LastSeen"] = "2026-01-02T00:00:00.250";
    m_aw.PutDevice(changed);
    ASSERT_TRUE(WaitListings(2));
    EXPECT_EQ(ReadHipUdids(*gw), std::vector<std::string>{"udid-7"});
    EXPECT_NE(Report("udid-7").find("<model>iPad Pro</model>"), std::string::npos);
    EXPECT_EQ(m_client->LastSeen(), "2026-01-02T00:00:00.250");
}

// Device ids that could leave the reports folder, or name no file, are skipped; values that
// could break the report are escaped in it.
TEST_F(DvAirwatchTest, HostileDevicesAreSkippedOrEscaped)
{
    std::vector<FakeAirWatch::Device> devices;
    for (const std::string& udid :
         std::vector<std::string>{"../escaped", ".hidden", "a/b", "a\\b", "", std::string(129, 'x'), "bad id"}) {
        FakeAirWatch::Device d = FakeAirWatch::MakeDevice(static_cast<int>(devices.size()) + 1);
        d["Udid"] = udid;
        devices.push_back(d);
    }
    FakeAirWatch::Device missing = FakeAirWatch::MakeDevice(50);
    missing.erase("Udid");
    devices.push_back(missing);
    FakeAirWatch::Device good = FakeAirWatch::MakeDevice(60);
    good["Udid"] = "Good_Device.60-" + std::string(113, 'z');  // 128 bytes
    good["MacAddress"] = "</wifi-mac><injected/>";
    good["UserName"] = "corp\\<alice>&\"bob\"";
    devices.push_back(good);
    m_aw.SetDevices(devices);
    auto gw = ConnectGateway();
    ASSERT_NE(gw, nullptr);
    StartClient();
    ASSERT_TRUE(WaitListings(1));

    EXPECT_EQ(ReadHipUdids(*gw).size(), 1u);
    EXPECT_FALSE(Report(good["Udid"]).empty());
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir.Path()))
        entries.insert(std::filesystem::relative(e.path(), m_dir.Path()).string());
    for (const std::string& e : entries)
        EXPECT_TRUE(e.rfind("hipreports", 0) == 0 || e.rfind("system", 0) == 0 || e.find('/') == std::string::npos)
            << e;
    EXPECT_EQ(entries.count("escaped"), 0u);
    EXPECT_EQ(m_dir.Exists("hipreports/.hidden"), false);
    pugi::xml_document doc;
    const std::string report = Report(good["Udid"]);
    ASSERT_TRUE(doc.load_string(report.c_str())) << report;
    const pugi::xml_node entriesNode = doc.child("hip-report").child("categories");
    EXPECT_STREQ(entriesNode.first_child().child("network").child_value("wifi-mac"), "</wifi-mac><injected/>");
    EXPECT_STREQ(entriesNode.last_child().child_value("user"), "corp\\<alice>&\"bob\"");
    EXPECT_TRUE(m_dir.Logged("has an unusable udid"));
    EXPECT_FALSE(Mapped("../escaped").has_value());
}

// Server errors, a stalled reply and a reply that is not XML end the listing with nothing
// listed (the MDM server reported disconnected); the next listing goes on as usual.
TEST_F(DvAirwatchTest, ServerFailuresEndTheListingAndTheNextOneRecovers)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1), FakeAirWatch::MakeDevice(2)});
    m_aw.FailNext(FakeAirWatch::Fault::Status, 1, 500);
    m_aw.FailNext(FakeAirWatch::Fault::Stall);
    m_aw.FailNext(FakeAirWatch::Fault::Malformed);
    m_aw.FailNext(FakeAirWatch::Fault::Status, 1, 503);
    auto console = std::make_unique<FakeGateway>();
    ASSERT_TRUE(m_aw.Start());
    ASSERT_TRUE(console->Connect("127.0.0.1", m_link->GetListeningPort(), nullptr, TestCerts::Shared().ca.cert));
    StartClient(300);
    ASSERT_TRUE(WaitListings(1));
    EXPECT_TRUE(m_dir.Logged("MDM Response Status code is 500"));
    EXPECT_EQ(m_client->GetMdmStatus(), CDvAirwatch::MDM_DISCONNECTED);
    auto status = console->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Param("name"), "127.0.0.1");
    EXPECT_EQ(status->Param("status"), "Disconnected");
    EXPECT_FALSE(Mapped("udid-1").has_value());

    ASSERT_TRUE(WaitFor([&] { return Mapped("udid-2").has_value() && m_client->JobCount() == 0; }, 60000))
        << m_dir.Log();
    EXPECT_EQ(m_client->GetMdmStatus(), CDvAirwatch::MDM_CONNECTED);
    bool connected = false;
    while (auto next = console->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS, 5000))
        if (next->Param("status") == "Connected") {
            connected = true;
            break;
        }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(m_dir.Logged("MDM Response Status code is 503"));
}

// A device whose report cannot be written keeps its old digest, so the next listing tries it
// again; once the report can be written the device is posted and settles.
TEST_F(DvAirwatchTest, DigestIsKeptOnlyAfterTheReportWasWrittenAndPosted)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1), FakeAirWatch::MakeDevice(2)});
    std::filesystem::create_directories(m_dir.File("hipreports"));
    m_dir.Write("hipreports/udid-1", "a file where the device's folder belongs");
    auto gw = ConnectGateway();
    ASSERT_NE(gw, nullptr);
    StartClient();
    ASSERT_TRUE(WaitListings(2));
    EXPECT_EQ(ReadHipUdids(*gw), std::vector<std::string>{"udid-2"});
    ASSERT_TRUE(Mapped("udid-1").has_value());
    EXPECT_TRUE(Mapped("udid-1")->digest.empty() || Mapped("udid-1")->digest == "UNKNOWN");
    EXPECT_EQ(Mapped("udid-2")->digest.size(), 32u);

    std::filesystem::remove(m_dir.File("hipreports/udid-1"));
    ASSERT_TRUE(WaitListings(2));
    EXPECT_EQ(ReadHipUdids(*gw), std::vector<std::string>{"udid-1"});
    EXPECT_FALSE(Report("udid-1").empty());
    EXPECT_EQ(Mapped("udid-1")->digest.size(), 32u);
}

// An event notification blanks the device's map entry; the next listing rebuilds its report.
TEST_F(DvAirwatchTest, EventNotificationMakesTheNextListingRebuildTheDevice)
{
    // udid-2 holds the latest check-in, so every listing brings it again; udid-1 is listed once.
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1), FakeAirWatch::MakeDevice(2)});
    auto gw = ConnectGateway();
    ASSERT_NE(gw, nullptr);
    StartClient();
    ASSERT_TRUE(WaitListings(1));
    ASSERT_EQ(ReadHipUdids(*gw).size(), 2u);
    // Unchanged, udid-2 comes in every listing and is skipped.
    ASSERT_TRUE(WaitListings(1));
    EXPECT_TRUE(ReadHipUdids(*gw, 500).empty());
    for (const char* udid : {"udid-1", "udid-2", "../../etc"})
        ASSERT_EQ(m_client->QueueDeviceEvent(udid), 0);
    ASSERT_TRUE(WaitFor([&] { return m_dir.Logged("Event notification received for device udid-2"); }));
    ASSERT_TRUE(WaitListings(2));
    EXPECT_TRUE(m_dir.Logged("Event notification for an unusable udid")) << m_dir.Log();
    EXPECT_EQ(ReadHipUdids(*gw), std::vector<std::string>{"udid-2"});
    EXPECT_EQ(Mapped("udid-2")->managed, "yes");
    EXPECT_EQ(Mapped("udid-2")->digest.size(), 32u);
    // An event brings no device data: udid-1, not listed since, keeps what the map held but its
    // digest, which the next listing that brings it will see changed.
    const auto held = Mapped("udid-1");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->digest, "");
    EXPECT_EQ(held->managed, "yes");
    EXPECT_EQ(held->user, "user1");
    EXPECT_EQ(held->type, "Apple");
    EXPECT_FALSE(held->lastCheckin.empty());
    EXPECT_FALSE(Mapped("../../etc").has_value());
}

// Credentials the server refuses end the request: with only Basic offered at once, with another
// scheme offered after its second refusal. Either way a password read as a protected form is
// named at Warn.
TEST_F(DvAirwatchTest, RefusedCredentials)
{
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    UseWrongProtectedPassword();
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    StartClient();
    ASSERT_TRUE(WaitListings(1));
    EXPECT_TRUE(m_dir.Logged("dwSelectedScheme == 0"));
    StopClient();
    const size_t basicOnly = m_aw.Requests().size();
    EXPECT_GE(basicOnly, 1u);
    const size_t afterBasic = ProtectedPasswordWarnings();
    EXPECT_GE(afterBasic, 1u) << "Basic alone offered";

    m_aw.ClearRequests();
    m_aw.challenges = {"Digest realm=\"AirWatch\", nonce=\"abc\", qop=\"auth\""};
    m_aw.alwaysChallenge = true;
    StartClient();
    ASSERT_TRUE(WaitListings(1));
    StopClient();
    EXPECT_TRUE(m_dir.Logged("dwLastStatus is 401 again"));
    EXPECT_GT(ProtectedPasswordWarnings(), afterBasic) << "Digest offered";
    EXPECT_FALSE(Mapped("udid-1").has_value());
    EXPECT_TRUE(m_dir.Logged("[ Warn "));
    EXPECT_TRUE(m_dir.Logged("The MDM server 127.0.0.1 refused the login of aw-api for /API/mdm/devices/search"));
}

// A server whose 401 offers only NTLM, behind a front end that closes the connection after every
// reply: libcurl starts the NTLM exchange again on each new connection. One listing makes a few
// requests and ends as a refused login (Error naming the server, the protected-password Warn),
// not as a time-out or a receive failure.
TEST_F(DvAirwatchTest, NtlmThatNeverCompletesEndsAsARefusedLogin)
{
    UseWrongProtectedPassword();
    g_pCfg->m_mdmSetup.m_strHipInterval = "60";  // the listing at the start alone
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    m_aw.challenges = {"NTLM"};
    m_aw.alwaysChallenge = true;
    m_aw.CloseEachConnection();
    ASSERT_TRUE(m_aw.Start());
    StartClient(5000);
    ASSERT_TRUE(WaitListings(1, 60000));
    StopClient();
    // Basic first, then the NTLM exchange up to the bound.
    const size_t requests = m_aw.Requests().size();
    EXPECT_GE(requests, 2u);
    EXPECT_LE(requests, 2u + static_cast<size_t>(kestrin::kCurlMaxAuthRounds));
    EXPECT_TRUE(m_dir.Logged("The login at the MDM server 127.0.0.1 did not complete within 4 authentication "
                             "rounds for /API/mdm/devices/search"))
        << m_dir.Log();
    EXPECT_EQ(ProtectedPasswordWarnings(), 1u);
    EXPECT_FALSE(m_dir.Logged("Cannot receive MDM response")) << "not a failure to reach the server";
    EXPECT_FALSE(Mapped("udid-1").has_value());
}

// A server that goes away while the client is connected: the first request that fails posts
// "Disconnected" (a console that connects while it is down is told so too), and the first reply
// once it is back posts "Connected".
TEST_F(DvAirwatchTest, ServerThatGoesAwayAndComesBack)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    ASSERT_TRUE(m_aw.Start());
    const auto connectConsole = [&] {
        auto console = std::make_unique<FakeGateway>();
        return console->Connect("127.0.0.1", m_link->GetListeningPort(), nullptr, TestCerts::Shared().ca.cert)
                   ? std::move(console)
                   : nullptr;
    };
    // The statuses a console is sent until none comes for quietMs, or until `until` came.
    const auto statuses = [](FakeGateway& console, const std::string& until = std::string(), int quietMs = 3000) {
        std::vector<std::string> seen;
        while (auto msg = console.ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS, quietMs)) {
            seen.push_back(msg->Param("status"));
            if (seen.back() == until)
                break;
        }
        return seen;
    };
    auto console = connectConsole();
    ASSERT_NE(console, nullptr);
    StartClient(2000);
    ASSERT_TRUE(WaitListings(1));
    EXPECT_EQ(statuses(*console, "Connected"), std::vector<std::string>{"Connected"});

    m_aw.Stop();
    m_aw.ClearRequests();
    ASSERT_TRUE(WaitListings(2));
    EXPECT_TRUE(m_dir.Logged("Cannot receive MDM response 0, error 7 ")) << "connection refused";
    EXPECT_EQ(m_client->GetMdmStatus(), CDvAirwatch::MDM_DISCONNECTED);
    const std::vector<std::string> down = statuses(*console, "Disconnected");
    EXPECT_EQ(down, std::vector<std::string>{"Disconnected"}) << "posted by the first failed request";

    // A console (re)started while the server is down is sent the current status.
    console->Close();
    console.reset();
    auto later = connectConsole();
    ASSERT_NE(later, nullptr);
    auto current = later->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->Param("name"), "127.0.0.1");
    EXPECT_EQ(current->Param("status"), "Disconnected");

    ASSERT_TRUE(m_aw.Restart());
    const std::vector<std::string> back = statuses(*later, "Connected", 30000);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back(), "Connected");
    EXPECT_EQ(m_client->GetMdmStatus(), CDvAirwatch::MDM_CONNECTED);
    EXPECT_FALSE(m_aw.Requests().empty());
}

// A self-signed server (its certificate for another name) is reached only with its certificate's
// fingerprint pinned in the configuration; without a pin, or with the pin of another
// certificate, it is never asked.
TEST_F(DvAirwatchTest, SelfSignedServerIsReachedOnlyWithItsPin)
{
    const kestrin::test::PemPair selfSigned = kestrin::test::ServerCertFor({"127.0.0.2"}, true);
    const struct {
        std::string pin;
        bool reached;
        const char* logged;
    } cases[] = {
        // The refusals first: the device map keeps what a listing brought.
        {"", false, "WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA"},
        {kestrin::test::CertSha256Hex(TestCerts::Shared().server.cert), false,
         "WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT"},
        {kestrin::test::CertSha256Hex(selfSigned.cert), true, nullptr},
    };
    ASSERT_TRUE(m_aw.Start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        FakeAirWatch server(selfSigned);
        server.SetDevices({FakeAirWatch::MakeDevice(1)});
        ASSERT_TRUE(server.Start());
        g_pCfg->m_mdmSetup.m_strCertFingerprint = c.pin;
        m_client = CDvAirwatch::CreateInstance();
        g_pDvAirwatch = m_client;
        ASSERT_EQ(m_client->Init(), 0);
        m_client->m_session.m_port = server.Port();
        m_client->m_timerPeriodMs = 50;
        ASSERT_EQ(m_client->Start(), 0);
        ASSERT_TRUE(WaitListings(1));
        StopClient();
        EXPECT_EQ(Mapped("udid-1").has_value(), c.reached);
        EXPECT_EQ(server.Requests().empty(), !c.reached);
        if (c.logged != nullptr) {
            EXPECT_TRUE(m_dir.Logged(c.logged));
        }
    }
}

// A stop while a reply stalls ends the transfer and every job; nothing is left running.
TEST_F(DvAirwatchTest, StopDuringATransfer)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    m_aw.FailNext(FakeAirWatch::Fault::Stall);
    StartClient(600000);  // only the stop can end the transfer
    ASSERT_TRUE(WaitFor([&] { return m_aw.StalledNow() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        m_client->Stop();
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return stopped.load(); }, 10000));
    stopper.join();
    EXPECT_EQ(m_client->JobCount(), 0);
    EXPECT_EQ(m_client->GetState(), static_cast<uint32_t>(CDvAirwatch::STATE_STOPPED));
    EXPECT_TRUE(m_dir.Logged("destructing hip info threads..."));
    // Nothing failed: the transfer the stop ended is no error.
    EXPECT_FALSE(m_dir.Logged("Cannot receive MDM response")) << m_dir.Log();
}

// Without a server address there is nothing to ask: no listing is made, at the start or later,
// and nothing is logged as an error.
TEST_F(DvAirwatchTest, NoListingWithoutAServerAddress)
{
    g_pCfg->m_mdmSetup.m_strServerAddress.clear();
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    StartClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten timer periods
    EXPECT_EQ(m_client->JobCount(), 0);
    EXPECT_EQ(m_client->ListingsDone(), 0u);
    StopClient();
    EXPECT_TRUE(m_aw.Requests().empty());
    EXPECT_TRUE(m_dir.Logged("No MDM server address is configured: no device listing is made")) << m_dir.Log();
    EXPECT_FALSE(m_dir.Logged("Cannot receive MDM response")) << m_dir.Log();
}

// A tenant code with a line break would add header lines of its own: it is never sent, and the
// start says at Error why no listing is made.
TEST_F(DvAirwatchTest, NoListingWithATenantCodeNoHeaderCanCarry)
{
    g_pCfg->m_mdmSetup.m_strTenantCode = m_aw.tenantCode + "\r\nX-Injected: 1";
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    StartClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten timer periods
    EXPECT_EQ(m_client->ListingsDone(), 0u);
    StopClient();
    EXPECT_TRUE(m_aw.Requests().empty());
    EXPECT_TRUE(m_dir.Logged("The MDM tenant code holds a line break, which no header line can carry")) << m_dir.Log();
}

// A stop while a listing is held at the server says nothing about the server: no "Disconnected"
// is posted, neither in the very first listing (the status not known yet) nor in a later one
// while connected. A console connected throughout is told "Connected" alone.
TEST_F(DvAirwatchTest, StopDuringAListingPostsNoStatus)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    ASSERT_TRUE(m_aw.Start());
    auto console = std::make_unique<FakeGateway>();
    ASSERT_TRUE(console->Connect("127.0.0.1", m_link->GetListeningPort(), nullptr, TestCerts::Shared().ca.cert));
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "a later listing, connected" : "the first listing");
        if (!connected)
            m_aw.FailNext(FakeAirWatch::Fault::Stall);
        StartClient(600000);  // only the stop ends a held reply
        if (connected) {
            ASSERT_TRUE(WaitListings(1));
            ASSERT_EQ(m_client->GetMdmStatus(), CDvAirwatch::MDM_CONNECTED);
            m_aw.FailNext(FakeAirWatch::Fault::Stall);
        }
        ASSERT_TRUE(WaitFor([&] { return m_aw.StalledNow() == 1; })) << m_dir.Log();
        StopClient();
        // The held reply ends; the server serves (and can hold) again.
        m_aw.Stop();
        ASSERT_TRUE(m_aw.Restart());
    }
    std::vector<std::string> seen;
    while (auto msg = console->ReadUntil(QRV_MDM_MSG_CMD_SERVER_STATUS, 2000))
        seen.push_back(msg->Param("status"));
    EXPECT_EQ(seen, std::vector<std::string>{"Connected"});
    EXPECT_FALSE(m_dir.Logged("Sending MDM Server status : 127.0.0.1:Disconnected")) << m_dir.Log();
    EXPECT_FALSE(m_dir.Logged("Cannot receive MDM response")) << m_dir.Log();
}

// Device events that keep coming while the client stops: each one is either run before the
// pool goes or refused; none reaches the pool on its way out, so no job is left counted or lost.
// Several rounds, since the moment the pool goes is short.
TEST_F(DvAirwatchTest, DeviceEventsDuringTheStopAreRunOrRefused)
{
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        StartClient();
        ASSERT_TRUE(WaitListings(1));
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        CDvAirwatch* client = m_client;
        std::thread events([&] {
            while (!done.load()) {
                if (client->QueueDeviceEvent("udid-1") != 0)
                    ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_client->Stop();
        EXPECT_EQ(m_client->QueueDeviceEvent("udid-1"), -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
        events.join();
        EXPECT_GT(refused.load(), 0);
        EXPECT_EQ(m_client->JobCount(), 0);
        StopClient();
    }
}

// The URL file: a missing one ends the start; one without "api" leaves every row empty.
TEST_F(DvAirwatchTest, UrlFile)
{
    std::filesystem::remove(m_dir.File("MdmApiUrlConfig.xml"));
    CDvAirwatch* client = CDvAirwatch::CreateInstance();
    ASSERT_EQ(client->Init(), 0);
    EXPECT_LT(client->Start(), 0);
    EXPECT_TRUE(m_dir.Logged("Unable to parse the MDM URL file!"));
    client->Stop();
    CleanupAndDelete(client);

    m_dir.Write("MdmApiUrlConfig.xml", "<urls><other/></urls>");
    m_aw.SetDevices({FakeAirWatch::MakeDevice(1)});
    StartClient();
    EXPECT_EQ(m_client->UrlRow(MDM_URL_DEVICES).url[0], '\0');
    EXPECT_TRUE(m_dir.Logged("qrv_obj_get_value failed for : "));
}

}  // namespace
