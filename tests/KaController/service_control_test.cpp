// Starting, stopping and reconfiguring the two services from the console, against a service
// manager stand-in whose clock moves only when the console waits.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "common/config/ConfigTypeNames.h"
#include "common/config/SharedNames.h"
#include "common/platform/LastError.h"
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

namespace {

using Calls = std::vector<std::string>;

// Builds one entry of the call list in the same "verb service" form the tests compare against
// m_services->calls; for example, Call("stop", kAgentServiceName) is "stop " followed by the
// agent's service name.
std::string Call(const char* verb, const char* service)
{
    return std::string(verb) + " " + service;
}

// Appends a server of the given type to the Discovery page's server list, named "server" plus the
// type number, so a row of logonAccountRule can decide which kinds of server the settings hold
// when Commit runs.
void AddServer(CKaControllerDlg& dlg, int type)
{
    auto* server = kestrin::CConfigServer::CreateInstance();
    server->m_nType = type;
    server->m_strName = "server" + std::to_string(type);
    dlg.DiscoveryPage()->m_serverList.emplace_back(server);
}

}  // namespace

// Each slot runs against a fresh install folder, a scripted message box, a fake service control
// and a console dialog, all built by init and torn down by cleanup, so no row sees another's
// calls, messages or service states.
class ServiceControlTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void commitRestartsTheMdmServiceOnlyWithAVendor_data();
    void commitRestartsTheMdmServiceOnlyWithAVendor();
    void startMessages_data();
    void startMessages();
    void stopMessages_data();
    void stopMessages();
    void failedStopKeepsThePages_data();
    void failedStopKeepsThePages();
    void stateLinesFollowTheConsolesStartAndStop();
    void stopGivesUpAfterThirtySecondsWithoutSpinning_data();
    void stopGivesUpAfterThirtySecondsWithoutSpinning();
    void logonAccountRule_data();
    void logonAccountRule();

private:
    std::unique_ptr<TestInstallDir> m_dir;
    std::unique_ptr<ScriptedUi> m_ui;
    std::unique_ptr<FakeServiceControl> m_services;
    std::unique_ptr<CKaControllerDlg> m_dlg;
};

// Both services start out running, so by default a commit has to stop each service before starting
// it again, and a start shows "already running".
void ServiceControlTest::init()
{
    m_dir = std::make_unique<TestInstallDir>();
    m_ui = std::make_unique<ScriptedUi>();
    m_services = std::make_unique<FakeServiceControl>();
    m_services->services[kAgentServiceName].state = kestrin::SERVICE_RUNNING;
    m_services->services[kMdmServiceName].state = kestrin::SERVICE_RUNNING;
    // The dialog is given the fake service control, so every start, stop, query and configuration
    // change lands in m_services, and its pauses move only the fake clock.
    m_dlg = std::make_unique<CKaControllerDlg>(m_services.get(), false);
    m_dlg->OnInitDialog();
}

// The dialog goes first because it was handed a pointer to m_services; freeing the fake before it
// would leave that pointer dangling while the dialog is destroyed.
void ServiceControlTest::cleanup()
{
    m_dlg.reset();
    m_services.reset();
    m_ui.reset();
    m_dir.reset();
}

// With no MDM vendor a commit only restarts the agent. With "AirWatch" set, the MDM service is
// restarted too, after the agent.
void ServiceControlTest::commitRestartsTheMdmServiceOnlyWithAVendor_data()
{
    QTest::addColumn<QString>("vendor");
    QTest::addColumn<Calls>("calls");
    QTest::newRow("no vendor") << QString()
                               << Calls{Call("stop", kAgentServiceName), Call("start", kAgentServiceName)};
    QTest::newRow("AirWatch") << QStringLiteral("AirWatch")
                              << Calls{Call("stop", kAgentServiceName), Call("start", kAgentServiceName),
                                       Call("stop", kMdmServiceName), Call("start", kMdmServiceName)};
}

void ServiceControlTest::commitRestartsTheMdmServiceOnlyWithAVendor()
{
    QFETCH(QString, vendor);
    QFETCH(Calls, calls);
    // Setting the vendor and then reporting a change is what enables Commit; the click saves the
    // configuration and restarts the services.
    m_dlg->MdmSetupPage()->m_setup.m_strVendor = vendor.toStdString();
    m_dlg->OnSettingsChanged();
    QTest::mouseClick(m_dlg->CommitButton(), Qt::LeftButton);
    QCOMPARE(m_services->calls, calls);
    QVERIFY(m_ui->shown.empty());  // a commit of running services shows nothing
    QVERIFY(!m_dlg->CommitButton()->isEnabled());
    QVERIFY(!m_dlg->SaveButton()->isEnabled());
    QCOMPARE(m_services->services[kAgentServiceName].state, kestrin::SERVICE_RUNNING);
    // The saved configuration file holds an <mdm-agent-config> section only when a vendor is set;
    // for example, the "no vendor" row expects it to be absent.
    const bool mdmSection = m_dir->Read(kConfigFileName).find("<mdm-agent-config>") != std::string::npos;
    QCOMPARE(mdmSection, !vendor.isEmpty());
}

// For each service, each row gives the state the fake reports before the start and the error its
// start returns. calls says whether a start was actually sent, and messages gives the texts the
// console must show.
void ServiceControlTest::startMessages_data()
{
    QTest::addColumn<bool>("mdm");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("startError");
    QTest::addColumn<Calls>("calls");
    QTest::addColumn<Calls>("messages");
    for (bool mdm : {false, true}) {
        const char* name = mdm ? kMdmServiceName : kAgentServiceName;
        // A stopped service with no start error is started silently: one start call and no
        // message.
        QTest::addRow("%s stopped", name)
            << mdm << int(kestrin::SERVICE_STOPPED) << 0 << Calls{Call("start", name)} << Calls{};
        // When the service is running or start-pending, no start is sent; the console shows only
        // the state text.
        QTest::addRow("%s running", name) << mdm << int(kestrin::SERVICE_RUNNING) << 0 << Calls{}
                                          << Calls{"Service is already running."};
        QTest::addRow("%s start pending", name)
            << mdm << int(kestrin::SERVICE_START_PENDING) << 0 << Calls{}
            << Calls{"Service is not stopped yet. current state: start pending."};
        // The service manager's refusals, each with its own text.
        const std::pair<int, const char*> refusals[] = {
            {1053, "The service did not respond to the start or control request in a timely fashion."},
            {1056, "An instance of the service is already running."},
            {1058, "The service cannot be started because it is disabled."},
            {1060, "The specified service does not exist as an installed service."},
            {1062, "The service has not been started."},
            // systemd's manager not reached, and any other refusal of it.
            {1063, "The service process could not connect to the service controller."},
            {1066, "The service has returned a service-specific error code."},
            {1067, "The process terminated unexpectedly."},
            {1069, "The service did not start because its logon account cannot be used."},
        };
        // A refused start is still sent, and the text is "Start service failed with error N:"
        // followed by a line break and the fixed text for that code; for example, 1058 ends in
        // "...because it is disabled."
        for (const auto& [error, text] : refusals)
            QTest::addRow("%s refused with %d", name, error)
                << mdm << int(kestrin::SERVICE_STOPPED) << error << Calls{Call("start", name)}
                << Calls{"Start service failed with error " + std::to_string(error) + ":\n" + text};
        // State 9 matches none of the named states and must read as "unknown state", not as any
        // real one.
        QTest::addRow("%s unknown state", name) << mdm << 9 << 0 << Calls{}
            << Calls{"Service is not stopped yet. current state: unknown state."};
    }
}

void ServiceControlTest::startMessages()
{
    QFETCH(bool, mdm);
    QFETCH(int, state);
    QFETCH(int, startError);
    QFETCH(Calls, calls);
    QFETCH(Calls, messages);
    auto& service = m_services->services[mdm ? kMdmServiceName : kAgentServiceName];
    service.state = static_cast<uint32_t>(state);
    service.startError = static_cast<uint32_t>(startError);
    // The ternary only picks which service's start to call; both paths share the same checks.
    mdm ? m_dlg->StartMdmService() : m_dlg->StartAgentService();
    QCOMPARE(m_services->calls, calls);
    QCOMPARE(ShownTexts(*m_ui), messages);
    // Every message box carries the caption "Kestrin Agent", whichever service it is about.
    for (const auto& shown : m_ui->shown)
        QCOMPARE(shown.caption, std::string("Kestrin Agent"));
}

// The flag passed to the stop decides whether stopping an already stopped service is reported:
// with flag 1 it shows "already stopped", with flag 0 it is silent. A service that is not
// installed fails at the status query with 1060, before any stop.
void ServiceControlTest::stopMessages_data()
{
    QTest::addColumn<bool>("mdm");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("flag");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<Calls>("messages");
    for (bool mdm : {false, true}) {
        const char* name = mdm ? kMdmServiceName : kAgentServiceName;
        QTest::addRow("%s running", name) << mdm << int(kestrin::SERVICE_RUNNING) << 1 << true << Calls{};
        QTest::addRow("%s stopped, flag 1", name) << mdm << int(kestrin::SERVICE_STOPPED) << 1 << true
                                                  << Calls{"Service is already stopped."};
        QTest::addRow("%s stopped, flag 0", name)
            << mdm << int(kestrin::SERVICE_STOPPED) << 0 << true << Calls{};
        QTest::addRow("%s stop pending", name)
            << mdm << int(kestrin::SERVICE_STOP_PENDING) << 0 << true
            << Calls{"Service is not running. current state: stop pending."};
        QTest::addRow("%s not installed", name)
            << mdm << int(kestrin::SERVICE_STOPPED) << 1 << false
            << Calls{"Query service status failed with error 1060:\n"
                     "The specified service does not exist as an installed service."};
    }
}

void ServiceControlTest::stopMessages()
{
    QFETCH(bool, mdm);
    QFETCH(int, state);
    QFETCH(int, flag);
    QFETCH(bool, exists);
    QFETCH(Calls, messages);
    auto& service = m_services->services[mdm ? kMdmServiceName : kAgentServiceName];
    service.state = static_cast<uint32_t>(state);
    // Setting exists to false makes the fake's status query fail, which is what produces the
    // "Query service status failed" text.
    service.exists = exists;
    mdm ? m_dlg->StopMdmService(flag) : m_dlg->StopAgentService(flag);
    QCOMPARE(ShownTexts(*m_ui), messages);
    // Only a running service is expected to end up stopped; in the other rows no stop reaches the
    // fake, so its state is left as it was.
    if (state == int(kestrin::SERVICE_RUNNING))
        QCOMPARE(service.state, kestrin::SERVICE_STOPPED);
}

// A stop refused with 1053 shows the failure text, while a control error of 0 means the stop went
// out and nothing is shown.
void ServiceControlTest::failedStopKeepsThePages_data()
{
    QTest::addColumn<bool>("mdm");
    QTest::addColumn<int>("controlError");
    QTest::addColumn<Calls>("messages");
    for (bool mdm : {false, true}) {
        const char* name = mdm ? kMdmServiceName : kAgentServiceName;
        QTest::addRow("%s refuses the stop", name)
            << mdm << 1053
            << Calls{"Stop service failed with error 1053:\nThe service did not respond to the start or "
                     "control request in a timely fashion."};
        QTest::addRow("%s stops", name) << mdm << 0 << Calls{};
    }
}

void ServiceControlTest::failedStopKeepsThePages()
{
    QFETCH(bool, mdm);
    QFETCH(int, controlError);
    QFETCH(Calls, messages);
    // What the running services fed into the pages.
    CKaStatusDlg* status = m_dlg->StatusPage();
    // Each page gets one row per list and a running state line, so the test can count which rows a
    // stop clears.
    status->OnAgentStateMsg(int(kestrin::SERVICE_RUNNING));
    status->OnDeviceStatusMsg("10.0.0.1 : 4000", "Connected");
    status->OnServerStatusMsg("10.0.0.5 : 514", "Connected");
    CKaMdmDlg* mdmPage = m_dlg->MdmPage();
    mdmPage->OnMdmStateMsg(int(kestrin::SERVICE_RUNNING));
    mdmPage->OnGatewayStatusMsg("10.0.0.2 : 4001", "Connected");
    mdmPage->OnMdmServerStatusMsg("mdm.example.com", "Connected");

    // controlError is the code the fake returns to the stop control for this service only; the
    // other service is never stopped here.
    m_services->services[mdm ? kMdmServiceName : kAgentServiceName].controlError =
        static_cast<uint32_t>(controlError);
    mdm ? m_dlg->StopMdmService(1) : m_dlg->StopAgentService(1);
    QCOMPARE(ShownTexts(*m_ui), messages);
    const bool cleared = controlError == 0;
    // Only the stopped service's pages are emptied, and only when its stop went out.
    QCOMPARE(status->Devices()->topLevelItemCount(), !mdm && cleared ? 0 : 1);
    QCOMPARE(status->Servers()->topLevelItemCount(), !mdm && cleared ? 0 : 1);
    QCOMPARE(status->StateText(), QString(!mdm && cleared ? "Agent is stopped" : "Agent is running"));
    QCOMPARE(mdmPage->Gateways()->topLevelItemCount(), mdm && cleared ? 0 : 1);
    QCOMPARE(mdmPage->Servers()->topLevelItemCount(), mdm && cleared ? 0 : 1);
    QCOMPARE(mdmPage->StateText(), QString(mdm && cleared ? "Service is stopped" : "Service is running"));
}

void ServiceControlTest::stateLinesFollowTheConsolesStartAndStop()
{
    // The state lines show what the service manager says after each of the console's own
    // commands, whatever the links reported before.
    CKaStatusDlg* status = m_dlg->StatusPage();
    CKaMdmDlg* mdmPage = m_dlg->MdmPage();
    // These running states come from the pages' messages; the state lines after each command must
    // come from the fake instead.
    status->OnAgentStateMsg(int(kestrin::SERVICE_RUNNING));
    mdmPage->OnMdmStateMsg(int(kestrin::SERVICE_RUNNING));
    m_dlg->StopAgentService(1);
    m_dlg->StopMdmService(1);
    QCOMPARE(status->StateText(), QString("Agent is stopped"));
    QCOMPARE(mdmPage->StateText(), QString("Service is stopped"));
    m_dlg->StartAgentService();
    m_dlg->StartMdmService();
    QCOMPARE(status->StateText(), QString("Agent is running"));
    QCOMPARE(mdmPage->StateText(), QString("Service is running"));

    // A start the service is still busy with reads as starting.
    m_dlg->StopAgentService(0);
    m_services->services[kAgentServiceName].startState = kestrin::SERVICE_START_PENDING;
    m_dlg->StartAgentService();
    QCOMPARE(status->StateText(), QString("Agent is starting"));
    m_services->services[kAgentServiceName].state = kestrin::SERVICE_RUNNING;

    // The agent stopped outside the console and a start is refused: shown as stopped. Its
    // record gone: unknown (no link is connected here).
    auto& agent = m_services->services[kAgentServiceName];
    // A start refused with 1058 leaves the agent stopped, and the state line must say so rather
    // than keep "running" from the start attempt.
    agent.state = kestrin::SERVICE_STOPPED;
    agent.startError = 1058;
    m_dlg->StartAgentService();
    QCOMPARE(status->StateText(), QString("Agent is stopped"));
    // Without the record the status query fails, so the state cannot be known. That gives
    // "unknown" and a second message.
    agent.exists = false;
    m_dlg->StopAgentService(0);
    QCOMPARE(status->StateText(), QString("Agent status is unknown"));
    QCOMPARE(m_ui->shown.size(), size_t{2});  // the refused start and the failed query
}

// stopSeconds is how long the fake takes to reach stopped, and waitHint is the wait hint it
// reports meanwhile. The 30-second limit must hold whether the hint is 0, 3 seconds or 10 minutes;
// a 20-second stop finishes inside it.
void ServiceControlTest::stopGivesUpAfterThirtySecondsWithoutSpinning_data()
{
    QTest::addColumn<int>("stopSeconds");
    QTest::addColumn<int>("waitHint");
    QTest::addColumn<bool>("timesOut");
    QTest::newRow("45 s, hint 3 s") << 45 << 3000 << true;
    QTest::newRow("45 s, hint 0") << 45 << 0 << true;
    QTest::newRow("45 s, hint 10 min") << 45 << 600000 << true;
    QTest::newRow("20 s, hint 0") << 20 << 0 << false;
}

void ServiceControlTest::stopGivesUpAfterThirtySecondsWithoutSpinning()
{
    QFETCH(int, stopSeconds);
    QFETCH(int, waitHint);
    QFETCH(bool, timesOut);
    auto& agent = m_services->services[kAgentServiceName];
    agent.stopSeconds = static_cast<uint64_t>(stopSeconds);
    agent.waitHint = static_cast<uint32_t>(waitHint);
    // m_nowMs advances only when the console pauses through the fake, so waitedMs is the sum of
    // the console's pauses, not wall time.
    const uint64_t started = m_services->m_nowMs;
    m_dlg->StopAgentService(1);
    const uint64_t waitedMs = m_services->m_nowMs - started;
    if (timesOut) {
        QCOMPARE(ShownTexts(*m_ui), Calls{"Stop service times out."});
        // For a 45-second stop the console must have waited past 30000 ms, but its last pause may
        // overshoot the limit by only one capped pause, hence at most 37000 ms.
        QVERIFY(waitedMs > 30000);
        QVERIFY(waitedMs <= 37000);  // one bounded pause past the limit at most
        QCOMPARE(agent.state, kestrin::SERVICE_STOP_PENDING);
        QCOMPARE(m_dlg->StatusPage()->StateText(), QString("Agent is stopping"));
        // Commit then tries the start and says the service is still stopping.
        m_ui->shown.clear();
        // After a timeout the agent is still stop-pending, so a start is not sent, and the console
        // reports the pending state instead.
        m_dlg->StartAgentService();
        QCOMPARE(ShownTexts(*m_ui),
                 Calls{"Service is not stopped yet. current state: stop pending."});
    } else {
        QVERIFY(m_ui->shown.empty());
        QCOMPARE(agent.state, kestrin::SERVICE_STOPPED);
    }
    // Every pause is a real one: never 0 ms, never longer than a few seconds.
    for (uint32_t ms : m_services->sleeps)
        QVERIFY(ms >= 250 && ms <= 5000);
}

// Per row: before is the record's account, user and password are the General settings, and
// serverTypes are the servers added. configError is the fake's answer to the configuration change.
// configured and started say whether a config call and a start call are expected, and account is
// the record's account afterwards.
void ServiceControlTest::logonAccountRule_data()
{
    QTest::addColumn<QString>("before");  // the record's account before the start
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QList<int>>("serverTypes");
    QTest::addColumn<uint32_t>("configError");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("started");
    // This list holds an eDirectory server and an Active Directory server. The row with eDirectory
    // and syslog only shows that eDirectory alone does not trigger a config.
    const QList<int> ad{kestrin::SERVER_TYPE_EDIRECTORY, kestrin::SERVER_TYPE_ACTIVE_DIRECTORY};
    const QString system = "LocalSystem";
    QTest::newRow("account and AD server")
        << system << "corp\\svc" << "Secret-1" << ad << 0u << true << "corp\\svc" << true;
    QTest::newRow("account and Exchange server")
        << system << "corp\\svc" << "Secret-1" << QList<int>{kestrin::SERVER_TYPE_EXCHANGE} << 0u << true
        << "corp\\svc" << true;
    QTest::newRow("AD server, no password: account unchanged")
        << system << "corp\\svc" << "" << ad << 0u << true << system << true;
    QTest::newRow("only eDirectory and syslog")
        << system << "corp\\svc" << "Secret-1"
        << QList<int>{kestrin::SERVER_TYPE_EDIRECTORY, kestrin::SERVER_TYPE_SYSLOG} << 0u << false
        << system << true;
    QTest::newRow("no user name") << system << "" << "Secret-1" << ad << 0u << false << system << true;
    // A refused configuration change stops the commit before the start, so the expected calls hold
    // config but no start.
    QTest::newRow("account refused") << system << "corp\\svc" << "Secret-1" << ad << 1060u << true
                                     << system << false;
    // A user name cleared after an account was set: the record goes back to the manager's own
    // account, whatever the servers, and only then is the service started.
    QTest::newRow("no user name, an account in the record")
        << "corp\\old" << "" << "" << ad << 0u << true << "" << true;
    QTest::newRow("no user name, an account in the record, no AD server")
        << "corp\\old" << "" << "" << QList<int>{} << 0u << true << "" << true;
    QTest::newRow("no user name, the reset refused")
        << "corp\\old" << "" << "" << ad << 1060u << true << "corp\\old" << false;
}

void ServiceControlTest::logonAccountRule()
{
    QFETCH(QString, before);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QList<int>, serverTypes);
    QFETCH(uint32_t, configError);
    QFETCH(bool, configured);
    QFETCH(QString, account);
    QFETCH(bool, started);
    auto& agent = m_services->services[kAgentServiceName];
    agent.state = kestrin::SERVICE_STOPPED;
    agent.changeConfigError = configError;
    // The record begins with an old image path and demand start, so the checks below can tell a
    // full rewrite from an account-only reset.
    agent.config.imagePath = "/old/KaService";
    agent.config.objectName = before.toStdString();
    agent.config.startType = kestrin::SERVICE_DEMAND_START;
    kestrin::CConfigGeneral& general = m_dlg->SetupPage()->m_general;
    general.m_strUserName = user.toStdString();
    general.m_strPassword = password.toStdString();
    for (int type : serverTypes)
        AddServer(*m_dlg, type);

    // Reporting a change enables Commit; without it the click below would do nothing.
    m_dlg->OnSettingsChanged();
    // Commit saves first (storing the password), finds the agent stopped and starts it.
    QTest::mouseClick(m_dlg->CommitButton(), Qt::LeftButton);

    // When both calls are expected, config comes before start, matching the order the commit sends
    // them.
    Calls expected;
    if (configured)
        expected.push_back(Call("config", kAgentServiceName));
    if (started)
        expected.push_back(Call("start", kAgentServiceName));
    QCOMPARE(m_services->calls, expected);
    QCOMPARE(QString::fromStdString(agent.config.objectName), account);
    // A successful config with a user name rewrites the whole record: a quoted image path in the
    // install folder, auto start and the display name. This holds even in the no-password row,
    // where the account itself is kept.
    if (configured && !configError && !user.isEmpty()) {
        QCOMPARE(agent.config.imagePath, "\"" + m_dir->Path() + "KaService\"");
        QCOMPARE(agent.config.startType, kestrin::SERVICE_AUTO_START);
        QCOMPARE(agent.config.displayName, std::string("Kestrin Agent"));
    } else if (!configured || user.isEmpty()) {
        // Only the account goes back; the rest of the record stays.
        QCOMPARE(agent.config.imagePath, std::string("/old/KaService"));
        QCOMPARE(agent.config.startType, kestrin::SERVICE_DEMAND_START);
    }
    // Only a refused config shows a message, the "Failed to set logon account" text with the code
    // and its fixed text; every other row must show nothing.
    if (configError)
        QCOMPARE(ShownTexts(*m_ui), Calls{"Failed to set logon account with error 1060:\n"
                                          "The specified service does not exist as an installed service."});
    else
        QVERIFY(m_ui->shown.empty());
}

KA_CONSOLE_TEST_MAIN(ServiceControlTest)
#include "service_control_test.moc"
