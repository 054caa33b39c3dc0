// The whole console against the real programs: KaService and DvService run as services of the
// service-manager stand-in in one temporary install folder, DvService with the fake AirWatch
// server holding a few devices; the console's main dialog, with its real links and real service
// control, shows what both push (the devices of the MDM server among it), and a Commit of a
// changed setting restarts the services, the agent then running with that setting.
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/MdmSslLink.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaMdmMobileDevicesDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "common/config/SharedNames.h"
#include "common/platform/ServiceManager.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/KaController/support/MdmProcess.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/peers/FakeAirWatch.h"

#include <QApplication>
#include <QTest>
#include <QTreeWidget>

using kestrin::test::AgentProcess;
using kestrin::test::FakeAirWatch;
using kestrin::test::MdmProcess;

namespace {

constexpr int kWaitMs = 60000;

// Both programs recorded with the service manager (its records live in the test's system
// folder); whatever still runs at the end is stopped and the records go.
struct InstalledServices {
    InstalledServices()
    {
        for (const auto& [name, program] : kPrograms) {
            kestrin::ServiceConfig config;
            config.imagePath = std::string("\"") + KESTRIN_BINARY_DIR + program + "\"";
            config.displayName = name;
            created &= kestrin::CreateService(name, config) == 0;
        }
    }
    ~InstalledServices()
    {
        for (const auto& [name, program] : kPrograms) {
            kestrin::SERVICE_STATUS status;
            if (kestrin::QueryServiceStatus(name, status) == 0 && status.dwCurrentState != kestrin::SERVICE_STOPPED) {
                kestrin::ControlService(name, kestrin::SERVICE_CONTROL_STOP, status);
                for (int i = 0; i < 300 && kestrin::QueryServiceStatus(name, status) == 0 &&
                                status.dwCurrentState != kestrin::SERVICE_STOPPED;
                     ++i)
                    QTest::qWait(100);
            }
            kestrin::DeleteService(name);
        }
    }
    static constexpr std::pair<const char*, const char*> kPrograms[] = {
        {kAgentServiceName, "/KaService/KaService"}, {kMdmServiceName, "/DvService/DvService"}};
    bool created = true;
};

uint32_t StateOf(const char* name)
{
    kestrin::SERVICE_STATUS status;
    return kestrin::QueryServiceStatus(name, status) == 0 ? status.dwCurrentState : 0;
}

constexpr int kDevices = 3;

// The fake AirWatch server with a few devices, on a free port of 127.0.0.1 that the service's
// configuration names after the address.
std::unique_ptr<FakeAirWatch> StartAirWatch()
{
    auto aw = std::make_unique<FakeAirWatch>();
    std::vector<FakeAirWatch::Device> devices;
    for (int n = 1; n <= kDevices; ++n)
        devices.push_back(FakeAirWatch::MakeDevice(n));
    aw->SetDevices(std::move(devices));
    return aw->Start() ? std::move(aw) : nullptr;
}

bool ListsRow(const QTreeWidget* list, const QString& first, const QString& second)
{
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == first && list->topLevelItem(i)->text(1) == second)
            return true;
    return false;
}

}  // namespace

class ConsoleE2eTest : public QObject {
    Q_OBJECT
private slots:
    void wholeConsole();
};

void ConsoleE2eTest::wholeConsole()
{
    // The services run under the stand-in, whose records live in the test's system folder,
    // also on a machine that systemd runs.
    qputenv("KESTRIN_SERVICE_MANAGER", "standin");
    AgentProcess agent;  // the install folder: certificates, trust folder (the test CA), Log key
    MdmProcess mdm(agent);
    std::unique_ptr<FakeAirWatch> aw = StartAirWatch();
    QVERIFY(aw);
    const std::string awAddress = "127.0.0.1:" + std::to_string(aw->Port());
    agent.WriteConfig(agent.XmlApiSettings() + mdm.ConfigSection(awAddress, aw->user, aw->password, aw->tenantCode));
    ScriptedUi ui;
    InstalledServices services;
    QVERIFY(services.created);

    // The MDM service already runs when the console opens and has listed the server's devices:
    // the console's connection is sent them.
    QCOMPARE(kestrin::StartService(kMdmServiceName), 0);
    QVERIFY2(mdm.Logged("(GetDeviceMdmInfo) Done", kDevices, kWaitMs), mdm.Why().c_str());

    CKaControllerDlg dlg;  // the machine's service manager and both links
    dlg.OnInitDialog();
    QVERIFY(dlg.AgentLink() && dlg.MdmLink());
    QCOMPARE(dlg.MdmLink()->Port(), static_cast<uint16_t>(mdm.Port()));

    // The agent, started from the console, and the MDM service are seen running over their links.
    dlg.StartAgentService();
    QVERIFY2(ui.shown.empty(), ui.shown.empty() ? "" : ui.shown.front().text.c_str());
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.StatusPage()->StateText() == "Agent is running", agent.Why().c_str(), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.MdmPage()->StateText() == "Service is running", mdm.Why().c_str(), kWaitMs);
    QCOMPARE(StateOf(kAgentServiceName), kestrin::SERVICE_RUNNING);

    // The MDM server's devices on the Mobile Devices page, and the server on the MDM page.
    const CMdmDeviceModel* devices = dlg.DevicesPage()->Model();
    QTRY_VERIFY2_WITH_TIMEOUT(devices->DeviceCount() == kDevices, mdm.Why().c_str(), kWaitMs);
    for (int row = 0; row < kDevices; ++row) {
        const MdmDeviceRecord* shown = devices->Row(row);
        QVERIFY(shown != nullptr);
        const std::string n = shown->udid.substr(shown->udid.find('-') + 1);
        QCOMPARE(shown->udid, "udid-" + n);
        QCOMPARE(shown->user, "user" + n);
        QCOMPARE(shown->name, "phone-" + n);
        QCOMPARE(shown->type, std::string("iOS"));  // the platform "Apple"
    }
    QTRY_VERIFY2_WITH_TIMEOUT(ListsRow(dlg.MdmPage()->Servers(), QString::fromStdString(awAddress), "Connected"),
                              mdm.Why().c_str(), kWaitMs);

    // A login posted to the XML API reaches the monitoring page.
    {
        auto poster = agent.ConnectXmlApi();
        QVERIFY(poster && poster->Connected());
        poster->Post(kestrin::test::XmlApiDoc("<login><entry name=\"corp\\erin\" ip=\"10.9.8.7\"/></login>"));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.MonitorPage()->Table().Find("10.9.8.7") != nullptr, agent.Why().c_str(), kWaitMs);

    // Commit of a new firewall port: both services are restarted through the service manager,
    // the agent listens on the new port, and the console follows it there.
    const size_t awAsked = aw->Requests().size();
    const int newPort = kestrin::test::FreePort().port;
    dlg.SetupPage()->m_general.m_strListeningPort = std::to_string(newPort);
    dlg.OnSettingsChanged();
    dlg.OnBnClickedCommit();
    QVERIFY2(ui.shown.empty(), ui.shown.empty() ? "" : ui.shown.front().text.c_str());
    QCOMPARE(dlg.AgentLink()->Port(), static_cast<uint16_t>(newPort));
    QVERIFY(agent.Dir().Read("KestrinAgentConfig.xml").find("<listening-port>" + std::to_string(newPort)) !=
            std::string::npos);
    QVERIFY2(agent.Logged("Service started.\r\n", 2, kWaitMs), agent.Why().c_str());
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.StatusPage()->StateText() == "Agent is running" &&
                                  dlg.MonitorPage()->Table().Find("10.9.8.7") != nullptr,
                              agent.Why().c_str(), kWaitMs);
    QCOMPARE(StateOf(kMdmServiceName), kestrin::SERVICE_RUNNING);
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.MdmPage()->StateText() == "Service is running", mdm.Why().c_str(), kWaitMs);
    // The restarted service still lists the server's devices with the account the console
    // wrote back; the page keeps its devices.
    auto listedAgain = [&] {
        const std::vector<FakeAirWatch::Request> asked = aw->Requests();
        for (size_t i = awAsked; i < asked.size(); ++i)
            if (asked[i].path == FakeAirWatch::kDevicesPath && (asked[i].status == 200 || asked[i].status == 204))
                return true;
        return false;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(listedAgain(), mdm.Why().c_str(), kWaitMs);
    QCOMPARE(devices->DeviceCount(), static_cast<size_t>(kDevices));

    // Stopped from the console.
    dlg.StopAgentService(0);
    dlg.StopMdmService(0);
    QCOMPARE(StateOf(kAgentServiceName), kestrin::SERVICE_STOPPED);
    QCOMPARE(StateOf(kMdmServiceName), kestrin::SERVICE_STOPPED);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.StatusPage()->StateText() == "Agent is stopped", kWaitMs);
}

KA_CONSOLE_TEST_MAIN(ConsoleE2eTest)
#include "console_e2e_test.moc"
