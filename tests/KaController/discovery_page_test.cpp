// The Discovery page (servers, networks, discovered domain controllers), the server dialog with
// its syslog filters and the VM Information Sources page with its editor: checks, OK and
// Cancel, and a saved file read back by the agent's configuration loader.
#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/KaVMMonitorDlg.h"
#include "KaController/Pages/ServerAddDlg.h"
#include "tests/KaController/support/AgentLoader.h"
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

namespace {

using Texts = std::vector<std::string>;
using kestrin::CConfigServer;

// Picks an item of a combo box as a click would.
void Choose(QComboBox* combo, int index)
{
    // Sets the index and then emits activated by hand, because in Qt a programmatic
    // setCurrentIndex emits only currentIndexChanged. The dialogs react to activated, for example
    // to show or hide the syslog controls, so without the emit the choice would be set but not
    // acted on.
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Fills the server dialog; `type` is the type list's position (0 AD, 1 Exchange, 2 eDirectory,
// 3 syslog); filters are (profile position, logout) pairs added through the filter dialog.
std::function<void(QDialog&)> ServerScript(QString name, QString address, int type,
                                           std::vector<std::pair<int, bool>> filters = {}, bool ok = true)
{
    // Everything is captured by value, so the returned script still holds name, address and
    // filters after ServerScript returns. Each script pushed to ui.dialogs is handed the next
    // dialog that opens, in the order the tests push them.
    return [=](QDialog& d) {
        // The cast assumes the next dialog to open is a server dialog. A queue pushed in the wrong
        // order would cast some other dialog.
        auto& dlg = static_cast<CServerAddDlg&>(d);
        dlg.NameEdit()->setText(name);
        dlg.AddressEdit()->setText(address);
        Choose(dlg.TypeCombo(), type);
        // The filter scripts go onto the same queue as the server scripts. Each one is pushed just
        // before OnBnClickedFilterAdd opens its filter dialog, so that dialog takes it next.
        auto& ui = static_cast<ScriptedUi&>(ConsoleUi());
        for (const auto& [profile, logout] : filters) {
            // The structured bindings are copied into named captures, because a C++17 lambda
            // cannot capture a structured binding directly.
            ui.dialogs.push_back([profile = profile, logout = logout](QDialog& f) {
                auto& filter = static_cast<CServerSyslogParseProfileAddDlg&>(f);
                // `profile` is a position in the Setup page's profile list, which Console fills as
                // fw-login, fw-logout, vpn. So {2, false} adds "vpn" as a Login filter, and the
                // server list then shows "syslog (vpn)".
                Choose(filter.FilterCombo(), profile);
                (logout ? filter.LogoutButton() : filter.LoginButton())->click();
                filter.OnOK();
            });
            // The filter script must already be queued when this call opens the filter dialog.
            dlg.OnBnClickedFilterAdd();
        }
        // With ok false the dialog is cancelled after all the typing and filter changes, which
        // lets the tests check that nothing reaches the stored server.
        if (ok)
            dlg.OnOK();
        else
            dlg.OnCancel();
    };
}

// Builds a stored server named "srv-" plus its address. A syslog server is given one Login filter
// on fw-login, so it already meets the rule that a syslog server needs filters and can be edited
// and accepted as it is.
CConfigServer* Server(int type, const std::string& address, const std::string& port = {})
{
    auto* s = CConfigServer::CreateInstance();
    s->m_nType = type;
    s->m_strName = "srv-" + address;
    s->m_strAddress = address;
    s->m_strPort = port;
    if (type == kestrin::SERVER_TYPE_SYSLOG) {
        s->m_profileNames = {"fw-login"};
        s->m_profileTypes = {"Login"};
    }
    return s;
}

// A main dialog on a fresh install folder, with three syslog parse profiles on its Setup page.
struct Console : TestConsole {
    // Adds three syslog parse profiles to the Setup page. They become the entries of every filter
    // dialog's combo, which filterCommands counts as 3.
    Console()
    {
        for (const char* name : {"fw-login", "fw-logout", "vpn"}) {
            auto* p = kestrin::CConfigSyslogProfile::CreateInstance();
            p->m_strName = name;
            p->m_strEvent = "x";
            p->m_strUserNameRegex = "u=(\\S+)";
            p->m_strAddressRegex = "a=(\\S+)";
            p->m_strAddressPerLog = "1";
            dlg.SetupPage()->m_profileList.emplace_back(p);
        }
    }
    CKaDiscoveryDlg& Page() { return *dlg.DiscoveryPage(); }
};

// The texts are read by position. A type of -1 leaves the type combo unchosen, for the "Must
// select a type" case, and timeout clicks the timeout check once.
std::function<void(QDialog&)> VmScript(QStringList texts, int type, bool timeout = false, bool ok = true)
{
    // texts: name, host, port, user, password, interval, timeout
    return [=](QDialog& d) {
        auto& dlg = static_cast<CSetupVMSourceDlg&>(d);
        QLineEdit* edits[] = {dlg.NameEdit(), dlg.HostEdit(), dlg.PortEdit(), dlg.UserEdit(),
                              dlg.PasswordEdit(), dlg.IntervalEdit(), dlg.TimeoutEdit()};
        // QStringList::value returns an empty string past the end, so a shorter list leaves the
        // remaining edits empty.
        for (int i = 0; i < 7; ++i)
            edits[i]->setText(texts.value(i));
        if (type >= 0)
            Choose(dlg.TypeCombo(), type);
        // One click turns the check on from its starting state. vmSourceChecks expects
        // m_bTimeoutEnabled to be 0 when it is not clicked and 1 when it is.
        if (timeout)
            dlg.TimeoutCheck()->click();
        if (ok)
            dlg.OnOK();
        else
            dlg.OnCancel();
    };
}

}  // namespace

// Each private slot is a QtTest test function. A slot with a matching _data slot runs once for
// every row that slot adds.
class DiscoveryPageTest : public QObject {
    Q_OBJECT
private slots:
    void addressSplitting_data();
    void addressSplitting();
    void serverDialogChecks_data();
    void serverDialogChecks();
    void okKeepsWhatWasNotChanged_data();
    void okKeepsWhatWasNotChanged();
    void serversOfEveryTypeAddedEditedRemoved();
    void cancelLeavesTheServerAsItWas();
    void syslogServerLimit();
    void filterCommands();
    void syslogServerWithoutFiltersShowsItsType();
    void discoveredControllersAddedOnce();
    void networkDialogChecks_data();
    void networkDialogChecks();
    void networkCommands();
    void vmSourceChecks_data();
    void vmSourceChecks();
    void vmSourcesAddEditDeleteAndStatus();
    void vmSourceNumbersReadAsDefaultsOnBothPaths();
    void savedFileReadByTheAgent();
};

// The rows pin the splitting by example. A bracketed host ends at ']', and whatever follows the
// optional colon becomes the port, even "x636" or "636:7". A name without a dot keeps its colon
// inside the host. Port text is not checked here, since the server dialog checks it later.
void DiscoveryPageTest::addressSplitting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("valid");
    QTest::newRow("bracketed v6 with port") << "[fe80::1]:636" << "fe80::1" << "636" << true;
    QTest::newRow("bracketed v6") << "[fe80::1]" << "fe80::1" << "" << true;
    QTest::newRow("v4 with port") << "10.1.1.5:636" << "10.1.1.5" << "636" << true;
    QTest::newRow("v4") << "10.1.1.5" << "10.1.1.5" << "" << true;
    QTest::newRow("dotted name with port") << "dc01.corp.example:389" << "dc01.corp.example" << "389" << true;
    QTest::newRow("name without a dot keeps its colon") << "dc01:389" << "dc01:389" << "" << true;
    QTest::newRow("bare v6") << "fe80::1" << "fe80::1" << "" << true;
    QTest::newRow("v4-mapped v6 has no port") << "::ffff:10.0.0.9" << "::ffff:10.0.0.9" << "" << true;
    QTest::newRow("bracketed v4-mapped v6") << "[::ffff:10.0.0.9]:636" << "::ffff:10.0.0.9" << "636" << true;
    QTest::newRow("v6 with a dot-free tail") << "2001:db8::5" << "2001:db8::5" << "" << true;
    QTest::newRow("no colon after the bracket") << "[fe80::1]x636" << "fe80::1" << "x636" << true;
    QTest::newRow("port with letters") << "dc.corp.example:63x" << "dc.corp.example" << "63x" << true;
    QTest::newRow("second colon stays in the port") << "10.1.1.5:636:7" << "10.1.1.5" << "636:7" << true;
    // Brackets that do not pair up are refused, not taken into the host.
    QTest::newRow("unclosed bracket") << "[fe80::1:636" << "" << "" << false;
    // Brackets that do not pair, or that come in the wrong order, make the split fail whether the
    // host is v4 or v6.
    QTest::newRow("unclosed bracket, v4") << "[10.1.1.5:636" << "" << "" << false;
    QTest::newRow("stray closing bracket") << "fe80::1]:636" << "" << "" << false;
    QTest::newRow("closing before opening") << "]fe80::1[:636" << "" << "" << false;
    QTest::newRow("second opening bracket") << "[[fe80::1]:636" << "" << "" << false;
    QTest::newRow("second closing bracket") << "[fe80::1]]:636" << "" << "" << false;
}

// Both outputs start as "x", so the refused rows, which expect "" for host and port, prove that a
// failed split clears them rather than leaving them as they were.
void DiscoveryPageTest::addressSplitting()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(bool, valid);
    std::string h = "x", p = "x";
    QCOMPARE(SplitServerAddress(text.toStdString(), h, p), valid);
    QCOMPARE(QString::fromStdString(h), host);
    QCOMPARE(QString::fromStdString(p), port);
}

// `type` is the position in the dialog's type combo, with -1 for no choice. `filters` is how many
// filters are added, and an empty message means the server must be accepted.
void DiscoveryPageTest::serverDialogChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("filters");
    QTest::addColumn<QString>("message");
    QTest::newRow("edir with port") << "e" << "[fe80::1]:636" << 2 << 0 << "";
    // Only some types take a port: the same bracketed address passes for eDirectory (position 2)
    // and is refused for Active Directory (position 0).
    QTest::newRow("AD with port") << "a" << "[fe80::1]:636" << 0 << 0
                                  << "Cannot specify port number for selected server type.";
    // The ports 0 and 65536 are refused, together with letters and a leading '+'. So only digits
    // in 1..65535 pass.
    QTest::newRow("port 0") << "e" << "10.0.0.9:0" << 2 << 0 << "Port number 0 is invalid.";
    QTest::newRow("port 65536") << "e" << "10.0.0.9:65536" << 2 << 0 << "Port number 65536 is invalid.";
    QTest::newRow("port with letters") << "e" << "10.0.0.9:63x" << 2 << 0 << "Port number 63x is invalid.";
    QTest::newRow("signed port") << "e" << "10.0.0.9:+636" << 2 << 0 << "Port number +636 is invalid.";
    QTest::newRow("v6 port without a colon") << "e" << "[fe80::1]x636" << 2 << 0 << "Port number x636 is invalid.";
    QTest::newRow("unclosed bracket") << "e" << "[fe80::1:636" << 2 << 0 << "Server Address is invalid.";
    QTest::newRow("stray closing bracket") << "a" << "fe80::1]" << 0 << 0 << "Server Address is invalid.";
    // "[]:636" splits into an empty host, so the empty-address message is shown rather than the
    // invalid-address one.
    QTest::newRow("brackets without a host") << "e" << "[]:636" << 2 << 0 << "Server Address cannot be empty.";
    QTest::newRow("v4-mapped v6 for AD") << "a" << "::ffff:10.0.0.9" << 0 << 0 << "";
    QTest::newRow("empty address") << "e" << "" << 2 << 0 << "Server Address cannot be empty.";
    QTest::newRow("name 256") << QString(256, 'n') << "10.0.0.9" << 0 << 0
                              << "Maximum length for server name is 255.";
    QTest::newRow("no type") << "x" << "10.0.0.9" << -1 << 0 << "Server type selection is invalid.";
    QTest::newRow("taken address") << "x" << "10.0.0.1" << 1 << 0 << "Server at 10.0.0.1 is already configured.";
    QTest::newRow("syslog without filters") << "s" << "10.0.0.9" << 3 << 0
                                            << "Filters cannot be empty when server type is Syslog.";
    QTest::newRow("syslog") << "s" << "10.0.0.9" << 3 << 2 << "";
}

void DiscoveryPageTest::serverDialogChecks()
{
    QFETCH(QString, name);
    QFETCH(QString, address);
    QFETCH(int, type);
    QFETCH(int, filters);
    QFETCH(QString, message);
    Console c;
    // This server is the one the "taken address" row collides with, and it is why a successful add
    // must end with two servers.
    c.Page().m_serverList.emplace_back(Server(kestrin::SERVER_TYPE_ACTIVE_DIRECTORY, "10.0.0.1"));
    c.Page().RefreshServerList();
    std::vector<std::pair<int, bool>> chosen;
    // Filter i uses profile position i, and only position 1 is a logout. With two filters that
    // gives fw-login as Login and fw-logout as Logout, which is what the syslog row checks.
    for (int i = 0; i < filters; ++i)
        chosen.emplace_back(i, i == 1);
    c.ui.dialogs.push_back(ServerScript(name, address, type, chosen));
    c.Page().OnBnClickedServerAdd();
    if (message.isEmpty()) {
        QVERIFY(c.ui.shown.empty());
        QCOMPARE(c.Page().m_serverList.size(), size_t{2});
        const CConfigServer& s = *c.Page().m_serverList[1];
        // The stored type is the combo position plus one. For example, position 2 (eDirectory) is
        // stored as 3.
        QCOMPARE(s.m_nType, type + 1);
        std::string host, port;
        // The expected host and port come from the same splitting function, so "[fe80::1]:636" is
        // expected as "fe80::1" and "636".
        SplitServerAddress(address.toStdString(), host, port);
        QCOMPARE(s.m_strAddress, host);
        QCOMPARE(s.m_strPort, port);
        if (type == 3) {
            QCOMPARE(s.m_profileNames, (std::vector<std::string>{"fw-login", "fw-logout"}));
            QCOMPARE(s.m_profileTypes, (std::vector<std::string>{"Login", "Logout"}));
            // The type column names only the first filter's profile after "syslog".
            QCOMPARE(c.Page().ServerList()->Text(1, 2), QString("syslog (fw-login)"));
        }
    } else {
        // A refused server shows exactly one message and leaves the list at the single preloaded
        // server.
        QCOMPARE(ShownTexts(c.ui), Texts{message.toStdString()});
        QCOMPARE(c.Page().m_serverList.size(), size_t{1});
    }
}

void DiscoveryPageTest::okKeepsWhatWasNotChanged_data()
{
    // A stored server (type, address, port, IPv6 flag as read from the file or the agent's
    // list); one field is changed in the dialog and OK pressed.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("v6");
    QTest::addColumn<QString>("change");  // "name" or "domain"
    QTest::addColumn<QString>("shown");   // the address edit's text on opening
    const int edir = kestrin::SERVER_TYPE_EDIRECTORY;
    QTest::newRow("v4 and port, renamed") << edir << "127.0.0.30" << "636" << 0 << "name" << "127.0.0.30:636";
    QTest::newRow("name and port, renamed") << edir << "edir.corp.example" << "389" << 0 << "name"
                                            << "edir.corp.example:389";
    QTest::newRow("v6 and port, renamed") << edir << "fe80::1" << "636" << 0 << "name" << "[fe80::1]:636";
    QTest::newRow("discovered v6 and port") << edir << "fe80::1" << "636" << 1 << "name" << "[fe80::1]:636";
    QTest::newRow("v4-mapped v6, no port") << edir << "::ffff:10.0.0.9" << "" << 0 << "name"
                                           << "::ffff:10.0.0.9";
    QTest::newRow("v4-mapped v6 and port") << edir << "::ffff:10.0.0.9" << "636" << 0 << "name"
                                           << "[::ffff:10.0.0.9]:636";
    QTest::newRow("AD without port") << int(kestrin::SERVER_TYPE_ACTIVE_DIRECTORY) << "dc01.corp.example" << ""
                                     << 0 << "name" << "dc01.corp.example";
    QTest::newRow("syslog, new default domain") << int(kestrin::SERVER_TYPE_SYSLOG) << "10.0.0.4" << "" << 0
                                                << "domain" << "10.0.0.4";
    QTest::newRow("syslog v6, new default domain") << int(kestrin::SERVER_TYPE_SYSLOG) << "2001:db8::4" << ""
                                                   << 0 << "domain" << "2001:db8::4";
}

void DiscoveryPageTest::okKeepsWhatWasNotChanged()
{
    QFETCH(int, type);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(int, v6);
    QFETCH(QString, change);
    QFETCH(QString, shown);
    Console c;
    CConfigServer* server = Server(type, address.toStdString(), port.toStdString());
    // The IPv6 flag is set as the file or the discovery would set it. The "discovered" row has it
    // set to 1, and the edit must keep it.
    server->m_bIpv6 = v6;
    // A starting default domain lets the "domain" rows tell the new value "other" apart from the
    // old one.
    server->m_strDefaultDomain = "corp";
    c.Page().m_serverList.emplace_back(server);
    c.Page().RefreshServerList();
    QCOMPARE(c.Page().ServerList()->Text(0, 3), shown);
    // The dialog edits the stored server in place through its pointer, so a copy taken now is the
    // only record of its values before the edit.
    CConfigServer before;
    before.CopyFrom(*server);

    // Edit acts on the ticked row, so exactly one row is ticked before the command.
    c.Page().ServerList()->SetChecked(0, true);
    c.ui.dialogs.push_back([change, shown](QDialog& d) {
        auto& dlg = static_cast<CServerAddDlg&>(d);
        QCOMPARE(dlg.AddressEdit()->text(), shown);
        if (change == "name")
            dlg.NameEdit()->setText("renamed");
        else
            dlg.DomainEdit()->setText("other");
        dlg.OnOK();
    });
    c.Page().OnBnClickedServerEdit();
    QCOMPARE(ShownTexts(c.ui), Texts{});
    // Only the changed field may differ. Type, address, port, IPv6 flag and filters must come back
    // from the joined address text exactly as they were stored.
    QCOMPARE(server->m_strName, change == "name" ? std::string("renamed") : before.m_strName);
    QCOMPARE(server->m_strDefaultDomain, change == "domain" ? std::string("other") : before.m_strDefaultDomain);
    QCOMPARE(server->m_nType, before.m_nType);
    QCOMPARE(server->m_strAddress, before.m_strAddress);
    QCOMPARE(server->m_strPort, before.m_strPort);
    QCOMPARE(server->m_bIpv6, before.m_bIpv6);
    QCOMPARE(server->m_profileNames, before.m_profileNames);
    QCOMPARE(server->m_profileTypes, before.m_profileTypes);
    QCOMPARE(c.Page().ServerList()->Text(0, 3), shown);

    // Opened and accepted again without a change: still the same.
    c.ui.dialogs.push_back([](QDialog& d) { static_cast<CServerAddDlg&>(d).OnOK(); });
    // A second accept without any change must round-trip the joined text, for example
    // "[fe80::1]:636" back to "fe80::1" and "636".
    c.Page().OnBnClickedServerEdit();
    QCOMPARE(ShownTexts(c.ui), Texts{});
    QCOMPARE(server->m_strAddress, before.m_strAddress);
    QCOMPARE(server->m_strPort, before.m_strPort);
}

void DiscoveryPageTest::serversOfEveryTypeAddedEditedRemoved()
{
    Console c;
    // Counts settingsChanged, which each accepted add must emit once.
    QSignalSpy changed(&c.Page(), &CKaPage::settingsChanged);
    c.ui.dialogs.push_back(ServerScript("dc1", "10.0.0.1", 0));
    c.ui.dialogs.push_back(ServerScript("mail", "10.0.0.2", 1));
    c.ui.dialogs.push_back(ServerScript("edir", "10.0.0.3:636", 2));
    // Profile position 2 is "vpn", which is why the fourth row's type reads "syslog (vpn)".
    c.ui.dialogs.push_back(ServerScript("fw", "10.0.0.4", 3, {{2, false}}));
    for (int i = 0; i < 4; ++i)
        c.Page().OnBnClickedServerAdd();
    QCOMPARE(changed.count(), 4);
    CCheckList* list = c.Page().ServerList();
    const QString types[] = {"active-directory", "exchange", "edirectory", "syslog (vpn)"};
    for (int row = 0; row < 4; ++row)
        QCOMPARE(list->Text(row, 2), types[row]);
    // The eDirectory address and port are shown joined with a colon.
    QCOMPARE(list->Text(2, 3), QString("10.0.0.3:636"));

    // Edit the eDirectory server: its address shows joined with the port, and OK splits again.
    list->SetChecked(2, true);
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CServerAddDlg&>(d);
        QCOMPARE(dlg.AddressEdit()->text(), QString("10.0.0.3:636"));
        // The syslog filter controls stay hidden for an eDirectory server.
        QVERIFY(!dlg.SyslogControlsShown());
        dlg.AddressEdit()->setText("10.0.0.33:1636");
        dlg.OnOK();
    });
    c.Page().OnBnClickedServerEdit();
    QCOMPARE(c.Page().m_serverList[2]->m_strAddress, std::string("10.0.0.33"));
    QCOMPARE(c.Page().m_serverList[2]->m_strPort, std::string("1636"));
    QCOMPARE(list->Text(2, 3), QString("10.0.0.33:1636"));

    // Two ticked: Edit refuses; Delete removes both and leaves no tick.
    list->SetChecked(0, true);
    // With rows 0 and 2 both ticked, Edit refuses with one message and opens no dialog.
    c.Page().OnBnClickedServerEdit();
    QCOMPARE(ShownTexts(c.ui), Texts{"Only one entry can be selected for edit."});
    // Delete removes every ticked row, here dc1 and edir, so mail and fw move up to rows 0 and 1.
    c.Page().OnBnClickedServerDelete();
    QCOMPARE(c.Page().m_serverList.size(), size_t{2});
    QCOMPARE(list->Text(0, 1), QString("mail"));
    QCOMPARE(list->Text(1, 1), QString("fw"));
    QVERIFY(list->CheckedRows().empty());
}

void DiscoveryPageTest::cancelLeavesTheServerAsItWas()
{
    Console c;
    c.Page().m_serverList.emplace_back(Server(kestrin::SERVER_TYPE_EDIRECTORY, "10.0.0.3", "636"));
    c.Page().m_serverList.emplace_back(Server(kestrin::SERVER_TYPE_SYSLOG, "10.0.0.4"));
    c.Page().RefreshServerList();
    QSignalSpy changed(&c.Page(), &CKaPage::settingsChanged);

    // Opening and cancelling: the address stays without the port.
    c.Page().ServerList()->SetChecked(0, true);
    c.ui.dialogs.push_back([](QDialog& d) { static_cast<CServerAddDlg&>(d).OnCancel(); });
    c.Page().OnBnClickedServerEdit();
    QCOMPARE(c.Page().m_serverList[0]->m_strAddress, std::string("10.0.0.3"));
    QCOMPARE(c.Page().m_serverList[0]->m_strPort, std::string("636"));

    // Typing, changing the type, adding and removing filters, then Cancel: nothing changed.
    c.Page().ServerList()->SetChecked(0, false);
    c.Page().ServerList()->SetChecked(1, true);
    // The script renames the server, changes its address, switches it to Active Directory and adds
    // a Logout filter, then cancels. Name, address, type and filters must all stay as they were.
    c.ui.dialogs.push_back(ServerScript("renamed", "10.9.9.9", 0, {{1, true}}, false));
    c.Page().OnBnClickedServerEdit();
    const CConfigServer& s = *c.Page().m_serverList[1];
    QCOMPARE(s.m_strName, std::string("srv-10.0.0.4"));
    QCOMPARE(s.m_strAddress, std::string("10.0.0.4"));
    QCOMPARE(s.m_nType, int(kestrin::SERVER_TYPE_SYSLOG));
    QCOMPARE(s.m_profileNames, std::vector<std::string>{"fw-login"});
    // A cancelled edit emits no settingsChanged.
    QCOMPARE(changed.count(), 0);
}

void DiscoveryPageTest::syslogServerLimit()
{
    Console c;
    for (int i = 0; i < 50; ++i)
        c.Page().m_serverList.emplace_back(Server(kestrin::SERVER_TYPE_SYSLOG, "10.5.0." + std::to_string(i)));
    c.Page().RefreshServerList();
    c.ui.dialogs.push_back(ServerScript("one more", "10.6.0.1", 3, {{0, false}}));
    // The 51st syslog server is refused with the limit in the message, and the list stays at 50.
    c.Page().OnBnClickedServerAdd();
    QCOMPARE(ShownTexts(c.ui), Texts{"Exceeded maximum number of allowed configured syslog servers (50)."});
    QCOMPARE(c.Page().m_serverList.size(), size_t{50});

    // Editing one of the fifty is accepted.
    c.ui.shown.clear();
    // An edit does not add a server, so the limit does not refuse it even when the list is full.
    c.Page().ServerList()->SetChecked(7, true);
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CServerAddDlg&>(d);
        dlg.NameEdit()->setText("edited");
        dlg.OnOK();
    });
    c.Page().OnBnClickedServerEdit();
    QVERIFY(c.ui.shown.empty());
    QCOMPARE(c.Page().m_serverList[7]->m_strName, std::string("edited"));
}

void DiscoveryPageTest::filterCommands()
{
    Console c;
    auto* server = Server(kestrin::SERVER_TYPE_SYSLOG, "10.0.0.4");
    // Together with the fw-login filter that Server gives, these make 20 filters, the maximum. Odd
    // i are Logout, so p1 at row 2 (after fw-login and p0) is the Logout that the check below
    // expects.
    for (int i = 0; i < 19; ++i) {
        server->m_profileNames.push_back("p" + std::to_string(i));
        server->m_profileTypes.push_back(i % 2 ? "Logout" : "Login");
    }
    c.Page().m_serverList.emplace_back(server);
    // The dialog is built directly on the stored server. This lets the test drive its filter
    // commands without an OK, so its changes stay in its working copy.
    CServerAddDlg dlg(&c.Page(), server, 0, c.dlg.SetupPage(), nullptr);
    QVERIFY(dlg.SyslogControlsShown());
    QCOMPARE(dlg.FilterList()->RowCount(), 20);
    QCOMPARE(dlg.FilterList()->Text(2, 2), QString("Logout"));

    // A 21st filter is refused before its dialog opens.
    dlg.OnBnClickedFilterAdd();
    // At 20 filters, Add refuses before any filter dialog opens, so no script is taken from the
    // queue.
    QCOMPARE(ShownTexts(c.ui), Texts{"The maximum number of filters is 20."});

    // The same profile twice, and an empty choice, are refused by the filter dialog.
    dlg.FilterList()->SetChecked(0, true);
    // Removing ticked row 0 (fw-login) leaves 19 filters in the dialog, which makes room for Add
    // to open its dialog.
    dlg.OnBnClickedFilterDelete();
    QCOMPARE(dlg.Filters().size(), size_t{19});
    c.ui.shown.clear();
    // The one script sees three profiles and none chosen. The first OK, with nothing chosen, gives
    // "Filter cannot be empty.". Choosing position 1 (fw-logout) gives the duplicate message, and
    // Cancel then closes the dialog.
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& f = static_cast<CServerSyslogParseProfileAddDlg&>(d);
        QCOMPARE(f.FilterCombo()->count(), 3);
        QCOMPARE(f.FilterCombo()->currentIndex(), -1);
        f.OnOK();
        Choose(f.FilterCombo(), 1);
        f.OnOK();
        f.OnCancel();
    });
    // This server already holds fw-logout, although as a Login. The duplicate check therefore goes
    // by profile name, whatever the Login or Logout type.
    auto* twice = Server(kestrin::SERVER_TYPE_SYSLOG, "10.0.0.5");
    twice->m_profileNames = {"fw-logout"};
    twice->m_profileTypes = {"Login"};
    c.Page().m_serverList.emplace_back(twice);
    CServerAddDlg second(&c.Page(), twice, 1, c.dlg.SetupPage(), nullptr);
    second.OnBnClickedFilterAdd();
    QCOMPARE(ShownTexts(c.ui), (Texts{"Filter cannot be empty.", "This profile has been set already"}));

    // Move: two ticked refuses; one moves and the server's lists follow at once.
    dlg.FilterList()->SetChecked(0, true);
    dlg.FilterList()->SetChecked(1, true);
    // Moving with two rows ticked is refused with its own message.
    dlg.OnBnClickedFilterMoveDown();
    QCOMPARE(c.ui.shown.back().text, std::string("Only one entry can be selected.."));
    dlg.FilterList()->SetChecked(0, false);
    // After the delete, row 1 holds p1. Moving it up swaps it with p0 in the dialog's working
    // lists at once, and the tick is cleared afterwards.
    dlg.OnBnClickedFilterMoveUp();
    QCOMPARE(dlg.Working().m_profileNames[0], std::string("p1"));
    QCOMPARE(dlg.Working().m_profileNames[1], std::string("p0"));
    QVERIFY(dlg.FilterList()->CheckedRows().empty());
    // Nothing reached the server: the dialog was not accepted.
    QCOMPARE(server->m_profileNames.size(), size_t{20});
}

void DiscoveryPageTest::syslogServerWithoutFiltersShowsItsType()
{
    Console c;
    auto* server = Server(kestrin::SERVER_TYPE_SYSLOG, "10.0.0.4");
    server->m_profileNames.clear();
    server->m_profileTypes.clear();
    c.Page().m_serverList.emplace_back(server);
    c.Page().RefreshServerList();
    // A syslog server with no filters shows the bare type, without parentheses.
    QCOMPARE(c.Page().ServerList()->Text(0, 2), QString("syslog"));
}

void DiscoveryPageTest::discoveredControllersAddedOnce()
{
    Console c;
    QSignalSpy changed(&c.Page(), &CKaPage::settingsChanged);
    // The agent's form (child elements, a NUL at the end) and the attribute form.
    const QByteArray reply(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<domain_controllers>\n"
        "<entry><name>dc1.corp.example</name><type>active-directory</type><ip>10.0.0.1</ip><v6>0</v6></entry>\n"
        "<entry><name>dc6</name><type>active-directory</type><ip>fd00::1</ip><v6>1</v6></entry>\n"
        "<entry name=\"mail\" type=\"exchange\" ip=\"mail.corp.example\" v6=\"0\" default-domain=\"CORP\"/>\n"
        "</domain_controllers>\0",
        -1);
    // Both forms of entry are read: dc1 and dc6 from child elements, and mail from attributes,
    // including its default domain.
    c.Page().OnDomainControllersMsg(reply);
    QCOMPARE(c.Page().m_serverList.size(), size_t{3});
    QCOMPARE(c.Page().m_serverList[1]->m_bIpv6, 1);
    QCOMPARE(c.Page().m_serverList[2]->m_nType, int(kestrin::SERVER_TYPE_EXCHANGE));
    QCOMPARE(c.Page().m_serverList[2]->m_strDefaultDomain, std::string("CORP"));
    // The three discovered servers are added in one step and emit a single settingsChanged.
    QCOMPARE(changed.count(), 1);
    // The same reply again adds nothing, because servers already listed are skipped. Malformed XML
    // and an unrelated root element are ignored without emitting a signal.
    c.Page().OnDomainControllersMsg(reply);
    c.Page().OnDomainControllersMsg("not xml <");
    c.Page().OnDomainControllersMsg("<other/>");
    QCOMPARE(c.Page().m_serverList.size(), size_t{3});
    QCOMPARE(changed.count(), 1);
    // A discovered IPv6 server joins address and port in brackets.
    c.Page().m_serverList[1]->m_strPort = "636";
    c.Page().RefreshServerList();
    // The v6 flag of the discovered server makes its address show in brackets once a port is set.
    QCOMPARE(c.Page().ServerList()->Text(1, 3), QString("[fd00::1]:636"));
}

void DiscoveryPageTest::networkDialogChecks_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("stored");  // empty: refused with `message`
    QTest::addColumn<QString>("message");
    const QString mask = "Network mask is invalid.";
    QTest::newRow("any v4") << "0.0.0.0/0" << "0.0.0.0/0" << "";
    QTest::newRow("10/0") << "10.0.0.0/0" << "" << mask;
    QTest::newRow("10/33") << "10.0.0.0/33" << "" << mask;
    // An address without a prefix is stored as a host: /32 for v4 and /128 for v6. v6 addresses
    // are stored bracketed, as in "[fd00::5]/128".
    QTest::newRow("host v4") << "10.1.1.1" << "10.1.1.1/32" << "";
    QTest::newRow("v6 prefix") << "fe80::/64" << "[fe80::]/64" << "";
    QTest::newRow("v6 bracketed") << "[fe80::]/64" << "[fe80::]/64" << "";
    QTest::newRow("v6 host") << "fd00::5" << "[fd00::5]/128" << "";
    QTest::newRow("any v6") << "::/0" << "[::]/0" << "";
    QTest::newRow("v6 129") << "fe80::/129" << "" << mask;
    QTest::newRow("negative") << "10.0.0.0/-8" << "" << mask;
    QTest::newRow("name") << "intranet" << ""
                          << "Network address is invalid. Need to be IPv4 or IPv6 address or prefix.";
}

void DiscoveryPageTest::networkDialogChecks()
{
    QFETCH(QString, address);
    QFETCH(QString, stored);
    QFETCH(QString, message);
    Console c;
    // The script captures `address` by reference. It runs within OnBnClickedNetAdd, while the
    // fetched value still exists.
    c.ui.dialogs.push_back([&](QDialog& d) {
        auto& dlg = static_cast<CNetAddDlg&>(d);
        dlg.NameEdit()->setText("net");
        dlg.AddressEdit()->setText(address);
        dlg.OnOK();
    });
    c.Page().OnBnClickedNetAdd();
    if (stored.isEmpty()) {
        QCOMPARE(ShownTexts(c.ui), Texts{message.toStdString()});
        QVERIFY(c.Page().m_incExcList.empty());
    } else {
        QVERIFY(c.ui.shown.empty());
        // The stored form must appear both in the entry and in the list's address column.
        QCOMPARE(QString::fromStdString(c.Page().m_incExcList.at(0)->m_strAddress), stored);
        QCOMPARE(c.Page().NetList()->Text(0, 3), stored);
    }
}

void DiscoveryPageTest::networkCommands()
{
    Console c;
    for (const char* name : {"a", "b", "c"}) {
        c.ui.dialogs.push_back([name](QDialog& d) {
            auto& dlg = static_cast<CNetAddDlg&>(d);
            dlg.NameEdit()->setText(name);
            dlg.AddressEdit()->setText("10.0.0.0/8");
            if (name[0] == 'b')
                dlg.ExcludeButton()->click();
            dlg.OnOK();
        });
        c.Page().OnBnClickedNetAdd();
    }
    CCheckList* list = c.Page().NetList();
    QCOMPARE(list->Text(1, 2), QString("Exclude"));
    // Cancel after typing leaves the entry as it was.
    list->SetChecked(1, true);
    // The script renames the entry and switches it to Include, then cancels. The name and the
    // exclude flag must stay as they were.
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CNetAddDlg&>(d);
        dlg.NameEdit()->setText("zzz");
        dlg.IncludeButton()->click();
        dlg.OnCancel();
    });
    c.Page().OnBnClickedNetEdit();
    QCOMPARE(c.Page().m_incExcList[1]->m_strName, std::string("b"));
    QCOMPARE(c.Page().m_incExcList[1]->m_bInclude, 0);
    // Clone copies the ticked row "b" and appends the copy as "b - Copy".
    c.Page().OnBnClickedNetClone();
    QCOMPARE(c.Page().m_incExcList.back()->m_strName, std::string("b - Copy"));
    // Move Up moves the ticked "b" to row 0, and the tick follows it.
    c.Page().OnBnClickedNetMoveUp();
    QCOMPARE(c.Page().m_incExcList[0]->m_strName, std::string("b"));
    QVERIFY(list->IsChecked(0));
    // Delete removes the ticked "b", leaving a, c and "b - Copy".
    c.Page().OnBnClickedNetDelete();
    QCOMPARE(c.Page().m_incExcList.size(), size_t{3});
    QCOMPARE(list->Text(0, 1), QString("a"));
}

void DiscoveryPageTest::vmSourceChecks_data()
{
    QTest::addColumn<QStringList>("texts");  // name, host, port, user, password, interval, timeout
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("timeout");
    QTest::addColumn<QString>("message");
    const QStringList ok{"esx1", "10.0.0.5", "443", "root", "pw", "5", "2"};
    // Returns a copy of the valid texts with one position replaced, so each row breaks exactly one
    // field.
    auto with = [&](int i, const QString& v) {
        QStringList t = ok;
        t[i] = v;
        return t;
    };
    QTest::newRow("valid") << ok << 0 << false << "";
    // The rows set these bounds: port 0 passes while 70000 and -1 fail, the interval must be
    // 5..600, name and host may be at most 255 and 64 characters, and the timeout value is checked
    // against 2..10 only while its check is on.
    QTest::newRow("port 0") << with(2, "0") << 0 << false << "";
    QTest::newRow("port 70000") << with(2, "70000") << 0 << false << "Invalid port number: 70000";
    QTest::newRow("port -1") << with(2, "-1") << 0 << false << "Invalid port number: -1";
    QTest::newRow("interval 4") << with(5, "4") << 1 << false << "Update interval must between 5 and 600";
    QTest::newRow("interval 600") << with(5, "600") << 1 << false << "";
    QTest::newRow("interval 601") << with(5, "601") << 1 << false << "Update interval must between 5 and 600";
    QTest::newRow("timeout 1 while off") << with(6, "1") << 0 << false << "";
    QTest::newRow("timeout 1 while on") << with(6, "1") << 0 << true << "Timeout value must between 2 and 10";
    QTest::newRow("timeout 10 on") << with(6, "10") << 0 << true << "";
    QTest::newRow("name 255") << with(0, QString(255, 'n')) << 0 << false << "";
    QTest::newRow("name 256") << with(0, QString(256, 'n')) << 0 << false << "Maximum length for name is 255";
    QTest::newRow("no name") << with(0, "") << 0 << false << "Name cannot be empty";
    QTest::newRow("no type") << ok << -1 << false << "Must select a type";
    QTest::newRow("host 65") << with(1, QString(65, 'h')) << 0 << false << "Maximum length for host is 64";
    QTest::newRow("no user") << with(3, "") << 0 << false << "Username cannot be empty";
}

void DiscoveryPageTest::vmSourceChecks()
{
    QFETCH(QStringList, texts);
    QFETCH(int, type);
    QFETCH(bool, timeout);
    QFETCH(QString, message);
    Console c;
    CKaVMMonitorDlg& page = *c.dlg.VMPage();
    c.ui.dialogs.push_back(VmScript(texts, type, timeout));
    page.OnBnClickedAdd();
    if (message.isEmpty()) {
        QVERIFY(c.ui.shown.empty());
        QCOMPARE(page.m_sourceList.size(), size_t{1});
        // An accepted source's timeout flag follows whether the script clicked the check.
        QCOMPARE(page.m_sourceList[0]->m_bTimeoutEnabled, timeout ? 1 : 0);
    } else {
        QCOMPARE(ShownTexts(c.ui), Texts{message.toStdString()});
        QVERIFY(page.m_sourceList.empty());
    }
}

void DiscoveryPageTest::vmSourcesAddEditDeleteAndStatus()
{
    Console c;
    CKaVMMonitorDlg& page = *c.dlg.VMPage();
    QSignalSpy changed(&page, &CKaPage::settingsChanged);
    c.ui.dialogs.push_back(VmScript({"esx1", "10.0.0.5", "443", "root", "pw", "30", "2"}, 0));
    c.ui.dialogs.push_back(VmScript({"vc", "vc.corp.example", "8443", "admin", "pw", "60", "4"}, 1, true));
    // A third source reusing the name "esx1" is refused even though its host differs, so two
    // sources are kept and two signals are emitted.
    c.ui.dialogs.push_back(VmScript({"esx1", "10.0.0.6", "443", "root", "pw", "30", "2"}, 0));
    for (int i = 0; i < 3; ++i)
        page.OnBnClickedAdd();
    QCOMPARE(ShownTexts(c.ui), Texts{"VM Information Source esx1 exists"});
    QCOMPARE(page.m_sourceList.size(), size_t{2});
    QCOMPARE(changed.count(), 2);
    CCheckList* list = page.SourceList();
    // Host and port are shown joined by a slash, and type position 1 is shown as "VMware-vCenter".
    QCOMPARE(list->Text(1, 3), QString("vc.corp.example/8443"));
    QCOMPARE(list->Text(1, 4), QString("VMware-vCenter"));
    QCOMPARE(page.CountText(), QString("Total Count: 2"));

    // Statuses are matched by source name. A name that no row has changes nothing, and rows
    // without a status show an empty cell.
    page.OnSourceStatusMsg("vc", "Connected");
    page.OnSourceStatusMsg("nobody", "Connected");
    QCOMPARE(list->Text(1, 5), QString("Connected"));
    QCOMPARE(list->Text(0, 5), QString());

    // Edit, change the port and cancel: the entry keeps its port.
    list->SetChecked(1, true);
    // Cancel drops the typed port, so the entry keeps 8443.
    c.ui.dialogs.push_back([](QDialog& d) {
        static_cast<CSetupVMSourceDlg&>(d).PortEdit()->setText("9443");
        static_cast<CSetupVMSourceDlg&>(d).OnCancel();
    });
    page.OnBnClickedEdit();
    QCOMPARE(page.m_sourceList[1]->m_strPort, std::string("8443"));

    // Renaming to another source's name restores the name and keeps the other changes.
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CSetupVMSourceDlg&>(d);
        dlg.NameEdit()->setText("esx1");
        dlg.PortEdit()->setText("9443");
        dlg.OnOK();
    });
    page.OnBnClickedEdit();
    QCOMPARE(c.ui.shown.back().text,
             std::string("VM Information Source name cannot be changed to esx1 since it is used by another source"));
    QCOMPARE(page.m_sourceList[1]->m_strName, std::string("vc"));
    QCOMPARE(page.m_sourceList[1]->m_strPort, std::string("9443"));
    QCOMPARE(list->Text(1, 5), QString("Connected"));  // the status stays on the refreshed row

    // The live clearing drops the statuses.
    c.dlg.ClearLivePages();
    QCOMPARE(list->Text(1, 5), QString());
    QCOMPARE(list->RowCount(), 2);

    // Both rows are ticked again here, and with two ticked Edit refuses. Delete then removes both,
    // and the count falls to 0.
    list->SetChecked(0, true);
    list->SetChecked(1, true);  // the rebuilt rows came without ticks
    page.OnBnClickedEdit();
    QCOMPARE(c.ui.shown.back().text, std::string("Only one entry can be selected for edit."));
    page.OnBnClickedDelete();
    QVERIFY(page.m_sourceList.empty());
    QCOMPARE(page.CountText(), QString("Total Count: 0"));
}

// A VM source whose port and intervals the file leaves empty, or writes with blanks around
// them, reads the same in the console and in the agent's loader: the new source's 443, 5 and 2,
// or the numbers. The console shows and saves them so, and a port left empty in its dialog, as a
// new source's dialog no longer opens, is saved as 443.
void DiscoveryPageTest::vmSourceNumbersReadAsDefaultsOnBothPaths()
{
    TestInstallDir dir;
    // The vc entry leaves port and both intervals empty. The esx entry pads its values with a
    // space, a CR LF and a tab, which both readers must trim.
    dir.Write("KestrinAgentConfig.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n<vmmonitor-settings>\r\n"
              "<vmsource-entry name=\"vc\" type=\"VMware-vCenter\" address=\"vc.corp.example\" port=\"\" "
              "username=\"admin\" update-interval=\"\" timeout-enabled=\"yes\" timeout-interval=\"\"/>\r\n"
              "<vmsource-entry name=\"esx\" type=\"VMware-ESXi\" address=\"10.0.0.5\" port=\" 8443 \" "
              "username=\"root\" update-interval=\"30\r\n\" timeout-interval=\"\t4\"/>\r\n"
              "</vmmonitor-settings>\r\n</kestrin-agent-config>\r\n");
    // Joins port, update interval and timeout interval so each source can be compared in one
    // string, for example "443|5|2".
    auto numbers = [](const kestrin::CConfigVMSource& s) {
        return s.m_strPort + "|" + s.m_strUpdateInterval + "|" + s.m_strTimeoutInterval;
    };
    const std::string expected[] = {"443|5|2", "8443|30|4"};
    {
        // The agent's loader reads the file in its own scope before the console opens it, and both
        // must give the same numbers.
        AgentLoader agent(dir.Path());
        QCOMPARE(agent.Load(), 0);
        QCOMPARE(agent.VmSources(), size_t{2});
        for (size_t i = 0; i < 2; ++i)
            QCOMPARE(numbers(*agent.Sources()[i]), expected[i]);
    }
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    CKaVMMonitorDlg& page = *dlg.VMPage();
    QCOMPARE(page.m_sourceList.size(), size_t{2});
    for (size_t i = 0; i < 2; ++i)
        QCOMPARE(numbers(*page.m_sourceList[i]), expected[i]);
    // The port read as the default 443 also appears in the list, joined to the host.
    QCOMPARE(page.SourceList()->Text(0, 3), QString("vc.corp.example/443"));
    QCOMPARE(page.SourceList()->Text(1, 3), QString("10.0.0.5/8443"));

    // The dialog shows the port; emptied there, it is saved as 443 all the same.
    page.SourceList()->SetChecked(0, true);
    // The dialog opens with the 443 that was read. Emptying it and pressing OK still stores 443,
    // which the save below checks.
    ui.dialogs.push_back([](QDialog& d) {
        auto& vm = static_cast<CSetupVMSourceDlg&>(d);
        QCOMPARE(vm.PortEdit()->text(), QString("443"));
        vm.PortEdit()->setText("");
        vm.OnOK();
    });
    page.OnBnClickedEdit();
    // A new source's dialog opens with the values it is written with; left so, they are saved.
    ui.dialogs.push_back([](QDialog& d) {
        auto& vm = static_cast<CSetupVMSourceDlg&>(d);
        // A new source's dialog is filled with 443, 5 and 2, and an accept that leaves them so
        // keeps those values.
        QCOMPARE(vm.PortEdit()->text() + "|" + vm.IntervalEdit()->text() + "|" + vm.TimeoutEdit()->text(),
                 QString("443|5|2"));
        vm.NameEdit()->setText("new");
        vm.HostEdit()->setText("esx2.corp.example");
        vm.UserEdit()->setText("root");
        Choose(vm.TypeCombo(), 0);
        vm.OnOK();
    });
    page.OnBnClickedAdd();
    QVERIFY(ui.shown.empty());
    QCOMPARE(page.SourceList()->Text(2, 3), QString("esx2.corp.example/443"));
    QCOMPARE(dlg.SaveConfigFile(), 0);
    const std::string saved = dir.Read("KestrinAgentConfig.xml");
    QVERIFY2(saved.find("address=\"vc.corp.example\" port=\"443\"") != std::string::npos, saved.c_str());
    QVERIFY2(saved.find("address=\"esx2.corp.example\" port=\"443\"") != std::string::npos, saved.c_str());
    // No empty port attribute is written for any source.
    QVERIFY2(saved.find("port=\"\"") == std::string::npos, saved.c_str());
}

void DiscoveryPageTest::savedFileReadByTheAgent()
{
    Console c;
    c.ui.dialogs.push_back(ServerScript("dc1", "10.0.0.1", 0));
    c.ui.dialogs.push_back(ServerScript("edir", "10.0.0.3:636", 2));
    // Profile positions 0 and 1 give fw-login as Login and fw-logout as Logout.
    c.ui.dialogs.push_back(ServerScript("fw", "10.0.0.4", 3, {{0, false}, {1, true}}));
    for (int i = 0; i < 3; ++i)
        c.Page().OnBnClickedServerAdd();
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CNetAddDlg&>(d);
        dlg.AddressEdit()->setText("10.0.0.0/8");
        dlg.OnOK();
    });
    c.Page().OnBnClickedNetAdd();
    // The passwords contain '#', and the agent must read them back unchanged.
    c.ui.dialogs.push_back(VmScript({"esx1", "10.0.0.5", "443", "root", "Esx#Pass1", "30", "2"}, 0));
    c.ui.dialogs.push_back(VmScript({"vc", "vc.corp.example", "8443", "admin", "Vc#Pass2", "60", "4"}, 1, true));
    c.dlg.VMPage()->OnBnClickedAdd();
    c.dlg.VMPage()->OnBnClickedAdd();
    QVERIFY(c.ui.shown.empty());
    QCOMPARE(c.dlg.SaveConfigFile(), 0);

    AgentLoader agent(c.dir.Path());
    QCOMPARE(agent.Load(), 0);
    const CKaConfig& cfg = agent.Cfg();
    // The agent keeps syslog servers in a separate list, so the three added servers read back as
    // two directory servers and one syslog server.
    QCOMPARE(cfg.m_serverList.size(), size_t{2});
    QCOMPARE(cfg.m_serverList[0]->m_strAddress, std::string("10.0.0.1"));
    QCOMPARE(cfg.m_serverList[1]->m_nType, int(kestrin::SERVER_TYPE_EDIRECTORY));
    QCOMPARE(cfg.m_serverList[1]->m_strPort, std::string("636"));
    QCOMPARE(cfg.m_syslogServerList.size(), size_t{1});
    QCOMPARE(cfg.m_syslogServerList[0]->m_profileNames, (std::vector<std::string>{"fw-login", "fw-logout"}));
    QCOMPARE(cfg.m_incExcNetList.size(), size_t{1});
    QCOMPARE(cfg.m_incExcNetList[0]->m_strAddress, std::string("10.0.0.0/8"));
    QCOMPARE(agent.VmSources(), size_t{2});
    const kestrin::CConfigVMSource& vc = *agent.Sources()[1];
    QCOMPARE(vc.m_strName, std::string("vc"));
    QCOMPARE(vc.m_nType, int(kestrin::VMSOURCE_TYPE_VCENTER));
    QCOMPARE(vc.m_strPort, std::string("8443"));
    QCOMPARE(vc.m_strUpdateInterval, std::string("60"));
    QCOMPARE(vc.m_bTimeoutEnabled, 1);
    QCOMPARE(vc.m_strTimeoutInterval, std::string("4"));
    QCOMPARE(vc.m_strPassword, std::string("Vc#Pass2"));
}

KA_CONSOLE_TEST_MAIN(DiscoveryPageTest)
#include "discovery_page_test.moc"
