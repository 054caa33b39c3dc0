// The MDM Integration, MDM Setup and Mobile Devices pages: the gateway port and its check at
// save time, the live gateway and MDM server lists, the settings editor's checks and what it
// stores, the device list with its filter, and the device-state dialog.
#include "KaController/KaControllerDlg.h"
#include "KaController/MdmDeviceInfo.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaMdmMobileDevicesDlg.h"
#include "KaController/Pages/MdmSetupEditDlg.h"
#include "common/config/SharedNames.h"
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>

namespace {

using Texts = std::vector<std::string>;

// Returns one "name=status" string per top-level row, taken from columns 0 and 1.
QStringList Rows(const QTreeWidget* list)
{
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows << list->topLevelItem(i)->text(0) + "=" + list->topLevelItem(i)->text(1);
    return rows;
}

// Builds a device-list body with count entries numbered from first. Each entry gets udid U<i> and
// name dev<i>, and all share user and type; DeviceList(5, 1, "bob", "Apple") gives one entry, U5.
// A trailing NUL byte is appended after the XML.
QByteArray DeviceList(int first, int count, const std::string& user = "ann", const std::string& type = "Android")
{
    std::string xml = "<devices><add_list>";
    for (int i = first; i < first + count; ++i)
        xml += "<entry><udid>U" + std::to_string(i) + "</udid><user>" + user + "</user><name>dev" +
               std::to_string(i) + "</name><type>" + type + "</type></entry>";
    return QByteArray::fromStdString(xml + "</add_list></devices>") + '\0';
}

// The editor filled with a complete account.
void FillEditor(CKaMdmSetupEditDlg& editor)
{
    // Every editorChecksAndStores row changes one field of this baseline, so a refusal can only
    // come from that field.
    editor.Vendor()->setCurrentText("Airwatch");
    editor.ServerAddress()->setText("mdm.example.com");
    editor.ApiUser()->setText("api");
    editor.ApiPassword()->setText("pw");
    editor.TenantCode()->setText("T1");
}

}  // namespace

class MdmPagesTest : public QObject {
    Q_OBJECT
private slots:
    void gatewayPortIsCheckedWhenSaved_data();
    void gatewayPortIsCheckedWhenSaved();
    void liveListsAndState();
    void stopAsksAndEmptiesTheLists();
    void editorChecksAndStores_data();
    void editorChecksAndStores();
    void editorTestConnectionChecksFirst();
    void setupPageEditEnablesCommit();
    void devicesListAndFilter();
    void deviceState();
};

void MdmPagesTest::gatewayPortIsCheckedWhenSaved_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<std::string>("element");  // "" when nothing may be written
    QTest::addColumn<Texts>("shown");
    // A typed port is written as typed. An empty field writes 5008.
    QTest::newRow("typed") << "6008" << std::string("<mdm-listening-port>6008</mdm-listening-port>") << Texts{};
    QTest::newRow("empty") << "" << std::string("<mdm-listening-port>5008</mdm-listening-port>") << Texts{};
    // Zero and 70000 are refused, while 65535 is accepted, so the accepted range is 1 to 65535.
    QTest::newRow("zero") << "0" << std::string() << Texts{"Invalid MDM  TCP port"};
    QTest::newRow("too large") << "70000" << std::string() << Texts{"Invalid MDM  TCP port"};
    // The service reads the port whole: a trailing letter or blank is no port at all.
    QTest::newRow("trailing letter") << "27608x" << std::string() << Texts{"Invalid MDM  TCP port"};
    QTest::newRow("trailing blank") << "5008 " << std::string() << Texts{"Invalid MDM  TCP port"};
    QTest::newRow("highest") << "65535" << std::string("<mdm-listening-port>65535</mdm-listening-port>") << Texts{};
}

void MdmPagesTest::gatewayPortIsCheckedWhenSaved()
{
    QFETCH(QString, port);
    QFETCH(std::string, element);
    QFETCH(Texts, shown);
    TestConsole console;
    // Both services are running, so a refused Commit that reached them would show up in
    // services.calls.
    console.services.services[kMdmServiceName].state = kestrin::SERVICE_RUNNING;
    console.services.services[kAgentServiceName].state = kestrin::SERVICE_RUNNING;
    // This is the file's exact content before saving. A refused save must leave it byte for byte
    // the same.
    const std::string before = "<?xml version=\"1.0\"?>\r\n<kestrin-agent-config>\r\n</kestrin-agent-config>\r\n";
    console.dir.Write("KestrinAgentConfig.xml", before);
    // Setting the vendor directly gives the saved file an mdm element carrying vendor="Airwatch",
    // which the success path checks.
    console.dlg.MdmSetupPage()->m_setup.m_strVendor = "Airwatch";
    console.dlg.MdmPage()->PortEdit()->setText(port);
    // Marking the settings changed enables Save, so the save goes through the port check.
    console.dlg.OnSettingsChanged();
    console.dlg.OnBnClickedSave();
    QCOMPARE(ShownTexts(console.ui), shown);
    const std::string file = console.dir.Read("KestrinAgentConfig.xml");
    if (element.empty()) {
        // Refused: the file stays as it was, Save stays enabled and Commit stops before the
        // services are touched.
        QCOMPARE(file, before);
        QVERIFY(console.dlg.SaveButton()->isEnabled());
        // Commit runs the same port check again: the message appears a second time, no service
        // call is made, and Commit stays enabled.
        console.dlg.OnBnClickedCommit();
        QCOMPARE(ShownTexts(console.ui), (Texts{shown.front(), shown.front()}));
        QVERIFY(console.services.calls.empty());
        QVERIFY(console.dlg.CommitButton()->isEnabled());
        return;
    }
    QVERIFY2(file.find(element) != std::string::npos, file.c_str());
    QVERIFY(file.find("<mdm vendor=\"Airwatch\"") != std::string::npos);
    // A successful save disables Save.
    QVERIFY(!console.dlg.SaveButton()->isEnabled());
}

void MdmPagesTest::liveListsAndState()
{
    TestConsole console;
    CKaMdmDlg* page = console.dlg.MdmPage();
    // Without a config file the page shows a stopped service and the default port 5008.
    QCOMPARE(page->StateText(), QStringLiteral("Service is stopped"));
    QCOMPARE(page->PortEdit()->text(), QStringLiteral("5008"));
    for (const auto& [name, status] : std::vector<std::pair<QString, QString>>{
             {"127.0.0.1", "Connecting..."},           // the console's own rows are not gateways
             {"127.0.0.1 : 40000", "Connected"},
             {"10.0.0.1 : 4000", "Connected"},
             {"10.0.0.2 : 4001", "Connected"},
             {"10.0.0.1 : 4000", "Idle"},
             {"10.0.0.2 : 4001", "Disconnected"}})
        page->OnGatewayStatusMsg(name, status);
    QCOMPARE(Rows(page->Gateways()), QStringList{"10.0.0.1 : 4000=Idle"});
    // Server rows are updated in place on Disconnected and never removed, unlike gateway rows.
    page->OnMdmServerStatusMsg("mdm.example.com", "Connected");
    page->OnMdmServerStatusMsg("mdm.example.com", "Disconnected");  // rows stay
    QCOMPARE(Rows(page->Servers()), QStringList{"mdm.example.com=Disconnected"});
    // The state codes map as 4 running, 2 starting, 3 stopping and 1 stopped. Any other code, here
    // 7, shows the unknown text.
    for (const auto& [state, text] : std::vector<std::pair<int, QString>>{
             {4, "Service is running"}, {2, "Service is starting"}, {3, "Service is stopping"},
             {1, "Service is stopped"}, {7, "Service status is unknown"}}) {
        page->OnMdmStateMsg(state);
        QCOMPARE(page->StateText(), text);
    }
}

void MdmPagesTest::stopAsksAndEmptiesTheLists()
{
    TestConsole console;
    console.services.services[kMdmServiceName].state = kestrin::SERVICE_RUNNING;
    CKaMdmDlg* page = console.dlg.MdmPage();
    page->OnGatewayStatusMsg("10.0.0.1 : 4000", "Connected");
    // The first Stop gets Cancel and changes nothing. The second Stop has no queued answer and
    // still goes ahead, as the expected call list shows.
    console.ui.answers = {IConsoleUi::ANSWER_CANCEL};
    page->OnBnClickedStop();
    QVERIFY(console.services.calls.empty());
    QCOMPARE(page->Gateways()->topLevelItemCount(), 1);
    page->OnBnClickedStop();
    QCOMPARE(console.services.calls, Texts{std::string("stop ") + kMdmServiceName});
    // Stopping the service empties the gateway list.
    QCOMPARE(page->Gateways()->topLevelItemCount(), 0);
    // The question is asked on both clicks.
    QCOMPARE(ShownTexts(console.ui), (Texts{"Do you want to stop service?", "Do you want to stop service?"}));
}

void MdmPagesTest::editorChecksAndStores_data()
{
    // field picks which editor control gets text. refused is the single message expected, or empty
    // when the save must succeed.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::string>("refused");  // "" when saved
    QTest::newRow("vendor") << "vendor" << "Other" << std::string("Invalid Vendor!");
    QTest::newRow("event port 0") << "evtPort" << "0" << std::string("Invalid MDM Event Notification TCP port");
    QTest::newRow("event port 70000") << "evtPort" << "70000" << std::string("Invalid MDM Event Notification TCP port");
    // An empty event port is accepted and stored as 5011. An empty interval is accepted and stored
    // as 30.
    QTest::newRow("event port empty") << "evtPort" << "" << std::string();
    QTest::newRow("no server") << "server" << "" << std::string("Server Address is required");
    QTest::newRow("no tenant") << "tenant" << "" << std::string("Tenant code is required");
    QTest::newRow("interval 43201") << "interval" << "43201" << std::string("Retrieval Interval should be between 1 and 43200");
    QTest::newRow("interval empty") << "interval" << "" << std::string();
    // Empty pieces are dropped and blanks around each piece are trimmed, as the stored lists
    // checked below show.
    QTest::newRow("addresses with an empty piece") << "ips" << "10.0.0.1,,10.0.0.2" << std::string();
    QTest::newRow("addresses with blanks") << "ips" << " 10.0.0.3 , ::1" << std::string();
    // A piece that is not an IP address, such as a host name, is refused, and the message names
    // that piece.
    QTest::newRow("no address") << "ips" << "10.0.0.1,host.example" << std::string("Invalid Permitted IP address: host.example");
    // Six addresses are refused. The limit is 5.
    QTest::newRow("too many addresses") << "ips" << "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6"
                                        << std::string("At most 5 permitted IP addresses can be saved.");
}

void MdmPagesTest::editorChecksAndStores()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(std::string, refused);
    ScriptedUi ui;
    kestrin::CConfigMdmSetup setup;
    // A stored address proves that the editor shows the current list and that a refusal keeps it.
    setup.m_permittedIps = {"192.0.2.1"};
    CKaMdmSetupEditDlg editor(setup, nullptr);
    QCOMPARE(editor.PermittedIps()->text(), QStringLiteral("192.0.2.1"));
    // An empty setup shows 5011 as the event port.
    QCOMPARE(editor.EvtPort()->text(), QStringLiteral("5011"));
    FillEditor(editor);
    // Maps each field name to the action that sets it. at() throws on a name not listed here.
    const std::map<QString, std::function<void()>> set = {
        {"vendor", [&] { editor.Vendor()->setCurrentText(text); }},
        {"evtPort", [&] { editor.EvtPort()->setText(text); }},
        {"server", [&] { editor.ServerAddress()->setText(text); }},
        {"tenant", [&] { editor.TenantCode()->setText(text); }},
        {"interval", [&] { editor.Interval()->setText(text); }},
        {"ips", [&] { editor.PermittedIps()->setText(text); }},
    };
    set.at(field)();
    editor.OnBnClickedSave();
    QCOMPARE(ShownTexts(ui), refused.empty() ? Texts{} : Texts{refused});
    // A save that passes accepts the dialog. A refusal leaves it Rejected, that is, not accepted.
    QCOMPARE(editor.result(), refused.empty() ? int(QDialog::Accepted) : int(QDialog::Rejected));
    if (!refused.empty()) {
        // Nothing is stored, not even what came before the refused value.
        QVERIFY(setup.m_strVendor.empty());
        QVERIFY(setup.m_strEvtPort.empty());
        QVERIFY(setup.m_strServerAddress.empty());
        QVERIFY(setup.m_strApiUserName.empty());
        // The value 30 is what a fresh CConfigMdmSetup already holds, so this proves no write
        // happened.
        QCOMPARE(setup.m_strHipInterval, std::string("30"));
        QCOMPARE(setup.m_permittedIps, Texts{"192.0.2.1"});
        return;
    }
    QCOMPARE(setup.m_strVendor, std::string("Airwatch"));
    QCOMPARE(setup.m_strTenantCode, std::string("T1"));
    // Only the empty evtPort and interval rows reach this point, so these are the stored defaults.
    if (field == "evtPort")
        QCOMPARE(setup.m_strEvtPort, std::string("5011"));
    if (field == "interval")
        QCOMPARE(setup.m_strHipInterval, std::string("30"));
    if (text == "10.0.0.1,,10.0.0.2")
        QCOMPARE(setup.m_permittedIps, (Texts{"10.0.0.1", "10.0.0.2"}));
    if (text == " 10.0.0.3 , ::1")
        QCOMPARE(setup.m_permittedIps, (Texts{"10.0.0.3", "::1"}));
}

void MdmPagesTest::editorTestConnectionChecksFirst()
{
    ScriptedUi ui;
    kestrin::CConfigMdmSetup setup;
    CKaMdmSetupEditDlg editor(setup, nullptr);
    FillEditor(editor);
    editor.TenantCode()->clear();
    // Test Connection runs the save checks first. The second call has both vendor and tenant empty
    // yet reports the vendor, so the vendor is checked before the tenant.
    editor.OnBnClickedTestConnection();
    editor.Vendor()->setCurrentText("");
    editor.OnBnClickedTestConnection();
    QCOMPARE(ShownTexts(ui), (Texts{"Tenant code is required", "Invalid Vendor!"}));
    QVERIFY(setup.m_strVendor.empty());  // nothing stored
}

void MdmPagesTest::setupPageEditEnablesCommit()
{
    TestConsole console;
    CKaMdmSetupDlg* page = console.dlg.MdmSetupPage();
    // Summary row 0 is the vendor, row 1 the event port (5011 by default) and row 5 the tenant
    // code.
    QCOMPARE(page->SummaryList()->topLevelItem(1)->text(1), QStringLiteral("5011"));
    // Each callback pushed onto ui.dialogs drives the next dialog the page runs. Here it fills the
    // editor and saves it.
    console.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = dynamic_cast<CKaMdmSetupEditDlg&>(d);
        FillEditor(editor);
        editor.OnBnClickedSave();
    });
    page->OnBnClickedEdit();
    // An accepted edit enables Commit.
    QVERIFY(console.dlg.CommitButton()->isEnabled());
    QCOMPARE(page->SummaryList()->topLevelItem(0)->text(1), QStringLiteral("Airwatch"));
    QCOMPARE(page->SummaryList()->topLevelItem(5)->text(1), QStringLiteral("T1"));
    // Enter is Save: a refused value (pressed in the field being typed) keeps the editor open
    // and stores nothing; once it is mended Enter stores what was typed and closes the editor.
    console.dlg.OnBnClickedSave();
    // Commit is disabled by hand so the next step can show that a cancelled edit does not enable
    // it again.
    console.dlg.CommitButton()->setEnabled(false);
    console.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = dynamic_cast<CKaMdmSetupEditDlg&>(d);
        editor.TenantCode()->clear();
        editor.ServerAddress()->setText("enter.example.com");
        // Return in a field acts as Save. The empty tenant is refused, the dialog stays Rejected,
        // and the message reaches the shared scripted UI.
        QTest::keyClick(editor.TenantCode(), Qt::Key_Return);
        QCOMPARE(editor.result(), int(QDialog::Rejected));
        QCOMPARE(ShownTexts(*static_cast<ScriptedUi*>(&ConsoleUi())), Texts{"Tenant code is required"});
        editor.reject();
    });
    page->OnBnClickedEdit();
    // Neither the typed server address nor the cleared tenant code reached the page's settings.
    QCOMPARE(page->m_setup.m_strServerAddress, std::string("mdm.example.com"));
    QCOMPARE(page->m_setup.m_strTenantCode, std::string("T1"));
    QVERIFY(!console.dlg.CommitButton()->isEnabled());
    console.ui.shown.clear();
    console.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = dynamic_cast<CKaMdmSetupEditDlg&>(d);
        editor.ServerAddress()->setText("enter.example.com");
        // Return in the server field saves with no message and closes the editor. The new address
        // is stored and Commit is enabled.
        QTest::keyClick(editor.ServerAddress(), Qt::Key_Return);
    });
    page->OnBnClickedEdit();
    QVERIFY(console.ui.shown.empty());
    QCOMPARE(page->m_setup.m_strServerAddress, std::string("enter.example.com"));
    QVERIFY(console.dlg.CommitButton()->isEnabled());
    // The address is restored so the file check at the end can look for mdm.example.com.
    page->m_setup.m_strServerAddress = "mdm.example.com";

    // A refused Save and then Cancel leave the settings as they were, and the next save of the
    // file writes none of what was typed.
    console.ui.shown.clear();
    console.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = dynamic_cast<CKaMdmSetupEditDlg&>(d);
        editor.ServerAddress()->setText("typed.example.com");
        editor.ApiUser()->setText("typed-user");
        // 99999 is above 43200, so Save is refused, and the Cancel that follows stores none of the
        // typed values.
        editor.Interval()->setText("99999");
        editor.OnBnClickedSave();
        editor.reject();
    });
    page->OnBnClickedEdit();
    QCOMPARE(ShownTexts(console.ui), Texts{"Retrieval Interval should be between 1 and 43200"});
    QCOMPARE(page->m_setup.m_strServerAddress, std::string("mdm.example.com"));
    QCOMPARE(page->m_setup.m_strApiUserName, std::string("api"));
    // The test requires 0 from SaveConfigFile. After that the written file must contain nothing
    // that was typed.
    QCOMPARE(console.dlg.SaveConfigFile(), 0);
    const std::string file = console.dir.Read("KestrinAgentConfig.xml");
    QVERIFY2(file.find("typed") == std::string::npos, file.c_str());
    QVERIFY2(file.find("mdm.example.com") != std::string::npos, file.c_str());
}

void MdmPagesTest::devicesListAndFilter()
{
    TestConsole console;
    CKaMdmMobileDevicesDlg* page = console.dlg.DevicesPage();
    CMdmDeviceModel* model = page->Model();
    // Filtering stays disabled until a device list arrives.
    QVERIFY(!page->FilterButton()->isEnabled());
    page->OnDevicesMsg(DeviceList(0, 1200));
    // U5 is already listed, so its row is replaced rather than added. The count stays 1200, column
    // 1 shows the new user, and column 3 shows the Apple type as iOS.
    page->OnDevicesMsg(DeviceList(5, 1, "bob", "Apple"));  // known: replaced, shown as iOS
    QCOMPARE(model->rowCount(), 1200);
    QVERIFY(page->FilterButton()->isEnabled());
    QCOMPARE(model->data(model->index(5, 1), Qt::DisplayRole).toString(), QStringLiteral("bob"));
    QCOMPARE(model->data(model->index(5, 3), Qt::DisplayRole).toString(), QStringLiteral("iOS"));

    // A flood of bodies that are no device lists shows no message box.
    for (int i = 0; i < 50; ++i)
        page->OnDevicesMsg(QByteArray("<devices><add_list>"));
    page->OnDevicesMsg(QByteArray("<other/>"));
    QVERIFY(console.ui.shown.empty());
    QCOMPARE(model->rowCount(), 1200);

    // 1200 match "dev": 1000 are shown, with one warning.
    QTest::keyClicks(page->FilterEdit(), "dev");
    QTest::keyClick(page->FilterEdit(), Qt::Key_Return);
    QCOMPARE(model->rowCount(), 1000);
    QCOMPARE(ShownTexts(console.ui), Texts{"Warning: Displaying first 1000 matches only"});
    page->FilterEdit()->setText("bob");
    // "bob" occurs only as U5's user, so the filter looks at the user column as well as the name.
    page->OnBnClickedFilter();
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->data(model->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("U5"));
    // Case matters.
    page->FilterEdit()->setText("BOB");
    page->OnBnClickedFilter();
    QCOMPARE(model->rowCount(), 0);
    // Clear restores all rows and empties the filter field.
    page->OnBnClickedClear();
    QCOMPARE(model->rowCount(), 1200);
    QVERIFY(page->FilterEdit()->text().isEmpty());
}

void MdmPagesTest::deviceState()
{
    TestConsole console;
    CKaMdmMobileDevicesDlg* page = console.dlg.DevicesPage();
    // The devices are U1 at row 0 and U2 at row 1.
    page->OnDevicesMsg(DeviceList(1, 2));
    // The report is looked up at hipreports/<udid>/<udid>.hip inside the install directory.
    std::filesystem::create_directories(console.dir.File("hipreports/U1"));
    console.dir.Write("hipreports/U1/U1.hip", "<hip-report><a/></hip-report>");

    // A click below the last row selects nothing.
    page->OnNMClickList(-1);
    page->OnBnClickedRetrieveDeviceState();
    page->OnNMClickList(1);  // U2 has no files
    page->OnBnClickedRetrieveDeviceState();
    QCOMPARE(ShownTexts(console.ui), (Texts{"Please select a device to retrieve device state",
                                            "Unable to get HIP information for selected device"}));
    QString hip;
    // The callback reads the text of the dialog's child whose object name starts with "Host
    // Information".
    console.ui.dialogs.push_back([&hip](QDialog& d) {
        for (QObject* child : d.findChildren<QObject*>())
            if (child->objectName().startsWith("Host Information"))
                hip = child->property("plainText").toString();
    });
    page->OnNMClickList(0);
    QCOMPARE(page->SelectedUdid(), std::string("U1"));
    page->OnBnClickedRetrieveDeviceState();
    QVERIFY(hip.contains("<a/>"));
    // The stored report has \r\n inserted between its elements. The MDM data, absent here, is
    // stored as kNotAvailable.
    QCOMPARE(page->DeviceInfo().m_strHip, std::string("<hip-report>\r\n<a/>\r\n</hip-report>"));
    QCOMPARE(page->DeviceInfo().m_strMdmData, std::string(kNotAvailable));
}

KA_CONSOLE_TEST_MAIN(MdmPagesTest)
#include "mdm_pages_test.moc"
