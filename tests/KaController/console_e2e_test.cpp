// The whole console against the real programs: KaService and DvService run as services of the
// service-manager stand-in in one temporary install folder; the console's main dialog, with its
// real links and real service control, starts them, shows what they push, and a Commit of a
// changed setting restarts the agent, which then runs with that setting.
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/MdmSslLink.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "common/config/SharedNames.h"
#include "common/platform/ServiceManager.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/KaController/support/MdmProcess.h"
#include "tests/KaService/support/AgentProcess.h"

#include <QApplication>
#include <QTest>

using kestrin::test::AgentProcess;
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
    AgentProcess agent;  // the install folder: certificates, trust folder, Log key
    MdmProcess mdm(agent);
    agent.WriteConfig(agent.XmlApiSettings() + mdm.ConfigSection("127.0.0.1:1"));
    ScriptedUi ui;
    InstalledServices services;
    QVERIFY(services.created);

    CKaControllerDlg dlg;  // the machine's service manager and both links
    dlg.OnInitDialog();
    QVERIFY(dlg.AgentLink() && dlg.MdmLink());
    QCOMPARE(dlg.MdmLink()->Port(), static_cast<uint16_t>(mdm.Port()));

    // Started from the console, both services are seen running over their links.
    dlg.StartAgentService();
    dlg.StartMdmService();
    QVERIFY2(ui.shown.empty(), ui.shown.empty() ? "" : ui.shown.front().text.c_str());
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.StatusPage()->StateText() == "Agent is running", agent.Why().c_str(), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.MdmPage()->StateText() == "Service is running", mdm.Why().c_str(), kWaitMs);
    QCOMPARE(StateOf(kAgentServiceName), kestrin::SERVICE_RUNNING);

    // A login posted to the XML API reaches the monitoring page.
    {
        auto poster = agent.ConnectXmlApi();
        QVERIFY(poster && poster->Connected());
        poster->Post(kestrin::test::XmlApiDoc("<login><entry name=\"corp\\erin\" ip=\"10.9.8.7\"/></login>"));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(dlg.MonitorPage()->Table().Find("10.9.8.7") != nullptr, agent.Why().c_str(), kWaitMs);

    // Commit of a new firewall port: the agent is restarted through the service manager, listens
    // on the new port, and the console follows it there.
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

    // Stopped from the console.
    dlg.StopAgentService(0);
    dlg.StopMdmService(0);
    QCOMPARE(StateOf(kAgentServiceName), kestrin::SERVICE_STOPPED);
    QCOMPARE(StateOf(kMdmServiceName), kestrin::SERVICE_STOPPED);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.StatusPage()->StateText() == "Agent is stopped", kWaitMs);
}

KA_CONSOLE_TEST_MAIN(ConsoleE2eTest)
#include "console_e2e_test.moc"
