// The Setup page: the access-control list and its entry dialog, the setup editor's tabs with
// their range checks, the syslog parse-profile editor, and what OK and Cancel leave behind;
// a profile made here is loaded by the agent's own configuration loader.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/SetupAclDlg.h"
#include "KaController/Pages/SetupEditDlg.h"
#include "KaController/Pages/SyslogProfileDlg.h"
#include "KaController/ConsoleUi.h"
#include "tests/KaController/support/AgentLoader.h"
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

namespace {

using Texts = std::vector<std::string>;

// A script for the ACL dialog: fills the controls and presses OK (or Cancel).
std::function<void(QDialog&)> AclScript(QString name, QString from, QString to, bool deny = false,
                                        bool ok = true)
{
    // The closure captures all five arguments by value, so it stays valid after AclScript returns
    // and can wait in the ui.dialogs queue until the page opens its entry dialog. The static_cast
    // assumes that the next dialog the page runs is the ACL entry dialog.
    return [=](QDialog& d) {
        auto& dlg = static_cast<CSetupACLAddDlg&>(d);
        dlg.NameEdit()->setText(name);
        dlg.FromEdit()->setText(from);
        dlg.ToEdit()->setText(to);
        (deny ? dlg.DenyButton() : dlg.AllowButton())->click();
        // With ok false, the script presses Cancel after filling the controls. This lets a test
        // check that text typed into the dialog is thrown away.
        if (ok)
            dlg.OnOK();
        else
            dlg.OnCancel();
    };
}

QStringList RowTexts(const CCheckList* list, int row)
{
    return {list->Text(row, 1), list->Text(row, 2), list->Text(row, 3), list->Text(row, 4)};
}

// The edit is found by object name: "c" followed by the id, so id 1031 gives "c1031". The same id
// is used on several tabs (1031 is on the cache, agent-service and syslog tabs), which is why the
// search is limited to that tab's page. findChild returns null when no edit has that name.
QLineEdit* EditOf(const CKaSetupEditDlg& editor, CKaSetupEditDlg::Tab tab, int id)
{
    return editor.TabPage(tab)->findChild<QLineEdit*>(QStringLiteral("c%1").arg(id));
}

// This is the same lookup for a check box. On the syslog tab, id 1031 names a check box, while on
// the cache and agent-service tabs it names an edit.
QCheckBox* CheckOf(const CKaSetupEditDlg& editor, CKaSetupEditDlg::Tab tab, int id)
{
    return editor.TabPage(tab)->findChild<QCheckBox*>(QStringLiteral("c%1").arg(id));
}

// Builds a regex-type profile with fixed event, user and address patterns. The tests below rely on
// these exact texts: an edit of this profile shows "user=(\\S+)" on the regex page and "login" as
// the event. Callers hand the pointer straight to a profile list's emplace_back.
kestrin::CConfigSyslogProfile* RegexProfile(const std::string& name)
{
    auto* p = kestrin::CConfigSyslogProfile::CreateInstance();
    p->m_strName = name;
    p->m_strEvent = "login";
    p->m_strUserNameRegex = "user=(\\S+)";
    p->m_strAddressRegex = "ip=(\\S+)";
    // "1" matches the per-log value that a new field profile starts with, so profiles built here
    // and profiles made in the dialog compare alike.
    p->m_strAddressPerLog = "1";
    return p;
}

using Console = TestConsole;

}  // namespace

// QtTest runs each private slot as one test. A slot ending in _data supplies the rows for the slot
// of the same name, and that slot runs once per row.
class SetupPageTest : public QObject {
    Q_OBJECT
private slots:
    void aclDialogChecks_data();
    void aclDialogChecks();
    void aclCommandsActOnTickedRows();
    void aclCancelLeavesTheEntryAsItWas();
    void editorRangeChecks_data();
    void editorRangeChecks();
    void refusedTextSpeaksOnlyInItsOwnEdit();
    void missingValuesShowAndSaveTheirDefaults();
    void missingValuesReadAsDefaultsOnBothPaths();
    void credentialSourcesExcludeEachOther();
    void credentialsTabOnlyWithTheCredentialAgent();
    void editorOkAndCancel();
    void userNameGivesTheDnsDomain();
    void profileDialogChecks_data();
    void profileDialogChecks();
    void profileTypeSwitchKeepsBothPages();
    void profileInUseIsNotDeleted();
    void profileSavedIsLoadedByTheAgent();
};

// Each row gives the dialog's three texts and the expected result. An empty message means OK is
// accepted, and storedTo is the To address the new entry must then hold.
void SetupPageTest::aclDialogChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("message");  // empty: accepted
    QTest::addColumn<QString>("storedTo");
    // An empty To is stored as the From address, so a single address becomes a one-address range.
    QTest::newRow("one address") << "a" << "10.0.0.1" << "" << "" << "10.0.0.1";
    // An empty From is accepted when a To is given. This row checks only the To that is stored.
    QTest::newRow("only to") << "a" << "" << "10.0.0.9" << "" << "10.0.0.9";
    QTest::newRow("wide range") << "a" << "1.0.0.0" << "200.0.0.0" << "" << "200.0.0.0";
    QTest::newRow("backwards") << "a" << "10.0.0.5" << "10.0.0.1"
                               << "To address should be equal or larger than From address." << "";
    // Here To is larger only because its seventh group is 2 where From has 0, while From's last
    // group (1) is larger. The order therefore has to be judged group by group from the highest.
    QTest::newRow("v6 range") << "a" << "fe80::1" << "fe80::2:0" << "" << "fe80::2:0";
    // Backwards by the second group: db7 is below db8, so To is smaller even though its third
    // group (ffff) is larger than From's (0).
    QTest::newRow("v6 backwards by high word") << "a" << "2001:db8::" << "2001:db7:ffff::"
                                               << "To address should be equal or larger than From address." << "";
    QTest::newRow("mixed") << "a" << "10.0.0.1" << "::1"
                           << "From and To addresses need to be both IPv4 or IPv6." << "";
    // A three-part dotted address is refused rather than completed.
    QTest::newRow("bad from") << "a" << "10.0.0" << "10.0.0.1" << "From address is invalid." << "";
    // A host name is not an address. Only literal IPv4 or IPv6 text passes.
    QTest::newRow("bad to") << "a" << "10.0.0.1" << "host" << "To address is invalid." << "";
    // With both fields empty, the refusal names From. No To message is shown in this case.
    QTest::newRow("empty both") << "a" << "" << "" << "From address is invalid." << "";
    // 64 characters is the longest name that is accepted; the next row shows that 65 is refused.
    QTest::newRow("name 64") << QString(64, 'n') << "10.0.0.1" << "" << "" << "10.0.0.1";
    QTest::newRow("name 65") << QString(65, 'n') << "10.0.0.1" << ""
                             << "Maximum length for name is 64." << "";
    // An empty name is accepted as long as the address is valid.
    QTest::newRow("empty name") << "" << "10.0.0.1" << "" << "" << "10.0.0.1";
}

// Each row queues one script and presses Add. The page opens its entry dialog, and the script
// fills the dialog and presses OK. Either the entry lands in m_aclList and on row 0, or exactly
// one message is recorded. A refused row must leave the list empty and emit no settingsChanged.
void SetupPageTest::aclDialogChecks()
{
    QFETCH(QString, name);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, message);
    QFETCH(QString, storedTo);
    // ui.dialogs holds scripts for the dialogs the console opens, used in order. ui.shown records
    // every message box with its caption and text.
    ScriptedUi ui;
    CKaSetupDlg page(nullptr);
    // The spy counts settingsChanged emissions. An accepted Add must emit exactly one, and a
    // refused one none.
    QSignalSpy changed(&page, &CKaPage::settingsChanged);
    ui.dialogs.push_back(AclScript(name, from, to));
    page.OnBnClickedAclAdd();
    if (message.isEmpty()) {
        QVERIFY(ui.shown.empty());
        QCOMPARE(page.m_aclList.size(), size_t{1});
        QCOMPARE(page.m_aclList[0]->m_strTo, storedTo.toStdString());
        // Column 4 of the list is the To address. It shows the stored value, so for "one address"
        // it shows the From text copied over.
        QCOMPARE(page.AclList()->Text(0, 4), storedTo);
        QCOMPARE(changed.count(), 1);
    } else {
        QCOMPARE(ShownTexts(ui), Texts{message.toStdString()});
        QCOMPARE(ui.shown[0].caption, std::string("Kestrin Agent"));
        QVERIFY(page.m_aclList.empty());  // the script cancelled nothing; OK stayed refused
        QCOMPARE(changed.count(), 0);
    }
}

void SetupPageTest::aclCommandsActOnTickedRows()
{
    ScriptedUi ui;
    CKaSetupDlg page(nullptr);
    QSignalSpy changed(&page, &CKaPage::settingsChanged);
    for (const char* n : {"a", "b", "c"}) {
        // Only "b" is added as a Deny entry, which gives row 1 a distinct Allow/Deny column to
        // check.
        ui.dialogs.push_back(AclScript(n, "10.0.0.1", "10.0.0.9", n[0] == 'b'));
        page.OnBnClickedAclAdd();
    }
    CCheckList* list = page.AclList();
    QCOMPARE(RowTexts(list, 1), (QStringList{"b", "Deny", "10.0.0.1", "10.0.0.9"}));

    // Edit: none ticked does nothing; two ticked refuses.
    page.OnBnClickedAclEdit();
    // Rows 0 and 2 ("a" and "c") stay ticked for the Clone and first Move-up steps below.
    list->SetChecked(0, true);
    list->SetChecked(2, true);
    page.OnBnClickedAclEdit();
    QCOMPARE(ShownTexts(ui), Texts{"Only one entry can be selected for edit."});

    // Clone both ticked entries, in list order; the sources stay ticked.
    page.OnBnClickedAclClone();
    QCOMPARE(page.m_aclList.size(), size_t{5});
    QCOMPARE(page.m_aclList[3]->m_strName, std::string("a - Copy"));
    QCOMPARE(page.m_aclList[4]->m_strName, std::string("c - Copy"));
    QVERIFY(!list->IsChecked(3) && list->IsChecked(2));

    // Move with two ticked refuses; then the last row up twice.
    page.OnBnClickedAclMoveUp();
    QCOMPARE(ui.shown.back().text, std::string("Only one entry can be selected for move."));
    list->SetChecked(0, false);
    list->SetChecked(2, false);
    // Only row 4 ("c - Copy") is ticked. Two moves up take it from index 4 to 3 to 2, and the tick
    // travels with the entry.
    list->SetChecked(4, true);
    page.OnBnClickedAclMoveUp();
    page.OnBnClickedAclMoveUp();
    QCOMPARE(page.m_aclList[2]->m_strName, std::string("c - Copy"));
    QVERIFY(list->IsChecked(2));
    QCOMPARE(list->CheckedRows().size(), size_t{1});

    // The first row up and the last row down change nothing.
    const int before = changed.count();
    list->SetChecked(2, false);
    list->SetChecked(0, true);
    page.OnBnClickedAclMoveUp();
    list->SetChecked(0, false);
    list->SetChecked(4, true);
    page.OnBnClickedAclMoveDown();
    QCOMPARE(changed.count(), before);

    // Delete the ticked rows; the list is rebuilt without ticks.
    list->SetChecked(0, true);
    page.OnBnClickedAclDelete();
    QCOMPARE(page.m_aclList.size(), size_t{3});
    QCOMPARE(list->RowCount(), 3);
    QVERIFY(list->CheckedRows().empty());
    QCOMPARE(list->Text(0, 1), QString("b"));
}

void SetupPageTest::aclCancelLeavesTheEntryAsItWas()
{
    ScriptedUi ui;
    CKaSetupDlg page(nullptr);
    ui.dialogs.push_back(AclScript("office", "10.0.0.1", "10.0.0.9"));
    page.OnBnClickedAclAdd();
    // The spy is created after the first Add, so the emission from that Add is not counted in the
    // checks that follow.
    QSignalSpy changed(&page, &CKaPage::settingsChanged);

    // Typing into the dialog and cancelling changes neither the entry nor its row.
    page.AclList()->SetChecked(0, true);
    // Deny is set and ok is false: every control is changed and then Cancel is pressed.
    ui.dialogs.push_back(AclScript("lab", "192.168.0.1", "192.168.0.2", true, false));
    page.OnBnClickedAclEdit();
    // The reference is held across the later edits. The checks read the same object at index 0
    // after each cancelled edit.
    const kestrin::CConfigACL& e = *page.m_aclList[0];
    QCOMPARE(e.m_strName, std::string("office"));
    // m_bAllow is 1 for an Allow entry; the cancelled Deny must not have cleared it.
    QCOMPARE(e.m_bAllow, 1);
    QCOMPARE(e.m_strFrom, std::string("10.0.0.1"));
    QCOMPARE(e.m_strTo, std::string("10.0.0.9"));
    QCOMPARE(changed.count(), 0);

    // A refused OK followed by Cancel leaves it too (the refusal filled the empty address in
    // the working copy only).
    ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CSetupACLAddDlg&>(d);
        dlg.FromEdit()->setText("10.0.0.7");
        dlg.ToEdit()->setText("");
        dlg.NameEdit()->setText(QString(70, 'x'));
        dlg.OnOK();
        dlg.OnCancel();
    });
    page.OnBnClickedAclEdit();
    QCOMPARE(e.m_strFrom, std::string("10.0.0.1"));
    QCOMPARE(e.m_strName, std::string("office"));

    // OK applies the edit and rewrites the row.
    ui.dialogs.push_back(AclScript("lab", "192.168.0.1", "192.168.0.2", true));
    // This edit is pressed with OK, so the entry takes the new values and row 0 is rewritten to
    // show Deny and the new range.
    page.OnBnClickedAclEdit();
    QCOMPARE(RowTexts(page.AclList(), 0), (QStringList{"lab", "Deny", "192.168.0.1", "192.168.0.2"}));
    // Only this accepted edit emitted settingsChanged; the two cancelled ones emitted nothing.
    QCOMPARE(changed.count(), 1);
}

// The tab is stored as an int because the column type is int; the test casts it back to the Tab
// enum. An empty message means the typed text must be stored in the working copy as typed.
void SetupPageTest::editorRangeChecks_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<int>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");  // empty: stored
    const QString secLog = "The Security Log Monitor Frequency must be in the range of 1 - 4000000000 seconds";
    const QString port = "The Kestrin Service TCP port must be in the range of 1 - 65534";
    const QString timeout = "The User Identification Timeout must be in the range of 1 - 1440 minutes";
    const QString syslog = "The Syslog Service UDP/TCP port must be in the range of 1 - 65534";
    const QString probe = "The Probing Interval must be in the range of 1 - 4000000000 minutes";
    using T = CKaSetupEditDlg;
    // The lower bound is 1, so 0 is refused.
    QTest::newRow("seclog 0") << int(T::TAB_SERVER_MONITOR) << 1046 << "0" << secLog;
    // 4000000000 is above the largest 32-bit signed int (2147483647), so the bound is checked in a
    // wider type. The next row shows that 4000000001 is refused.
    QTest::newRow("seclog max") << int(T::TAB_SERVER_MONITOR) << 1046 << "4000000000" << "";
    QTest::newRow("seclog max+1") << int(T::TAB_SERVER_MONITOR) << 1046 << "4000000001" << secLog;
    QTest::newRow("session 0") << int(T::TAB_SERVER_MONITOR) << 1047 << "0"
                               << "The Server Session Read Frequency must be in the range of 1 - 4000000000 seconds";
    // An empty text is refused like an out-of-range one; it is not taken as a default.
    QTest::newRow("edir empty") << int(T::TAB_SERVER_MONITOR) << 1048 << ""
                                << "The Novell eEdirectory Query Interval must be in the range of 1 - 4000000000 seconds";
    QTest::newRow("probe 0") << int(T::TAB_PROBING) << 1045 << "0" << probe;
    QTest::newRow("probe 30") << int(T::TAB_PROBING) << 1045 << "30" << "";
    QTest::newRow("timeout 1440") << int(T::TAB_CACHE) << 1031 << "1440" << "";
    QTest::newRow("timeout 1441") << int(T::TAB_CACHE) << 1031 << "1441" << timeout;
    QTest::newRow("port empty") << int(T::TAB_AGENT_SERVICE) << 1031 << "" << port;
    QTest::newRow("port 65534") << int(T::TAB_AGENT_SERVICE) << 1031 << "65534" << "";
    // 65534 is the upper bound, and 65535 is refused.
    QTest::newRow("port 65535") << int(T::TAB_AGENT_SERVICE) << 1031 << "65535" << port;
    // The agent reads a port whole: anything but digits is refused, not stored as typed.
    QTest::newRow("port 27606x") << int(T::TAB_AGENT_SERVICE) << 1031 << "27606x" << port;
    // Blanks on either side are refused while typing, even though the file loader trims them.
    QTest::newRow("port with a trailing blank") << int(T::TAB_AGENT_SERVICE) << 1031 << "27606 " << port;
    QTest::newRow("port with a leading blank") << int(T::TAB_AGENT_SERVICE) << 1031 << " 27606" << port;
    QTest::newRow("port +80") << int(T::TAB_AGENT_SERVICE) << 1031 << "+80" << port;
    // The row name says -5, but the text typed has a leading blank. Either the blank or the sign
    // is enough to refuse it.
    QTest::newRow("port -5") << int(T::TAB_AGENT_SERVICE) << 1031 << " -5" << port;
    // Leading zeros pass, and the text is stored as typed: "00080", not "80".
    QTest::newRow("port 00080") << int(T::TAB_AGENT_SERVICE) << 1031 << "00080" << "";
    const QString xmlApi = "The Kestrin XML API TCP port must be in the range of 1 - 65534";
    // On the agent-service tab, control 1032 is read back as m_strXmlApiPort. Its range and its
    // refusal of trailing letters follow the service port's rules.
    QTest::newRow("xml api port 0") << int(T::TAB_AGENT_SERVICE) << 1032 << "0" << xmlApi;
    QTest::newRow("xml api port 27606x") << int(T::TAB_AGENT_SERVICE) << 1032 << "27606x" << xmlApi;
    QTest::newRow("syslog 514") << int(T::TAB_SYSLOG) << 1058 << "1514" << "";
    QTest::newRow("syslog 0") << int(T::TAB_SYSLOG) << 1058 << "0" << syslog;
    // A trailing blank is refused for the syslog port too.
    QTest::newRow("syslog 514 with a trailing blank") << int(T::TAB_SYSLOG) << 1058 << "514 " << syslog;
}

// The editor is built directly rather than opened by the page, and no OK is pressed. The check
// runs on the text change made by setText. That one call either stores the text into Working() or
// shows the message and keeps the old value.
void SetupPageTest::editorRangeChecks()
{
    QFETCH(int, tab);
    QFETCH(int, control);
    QFETCH(QString, text);
    QFETCH(QString, message);
    Console c;
    // The editor takes the console's setup page and the controller dialog, with a null parent. It
    // starts with a working copy of the page's general settings.
    CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
    const auto t = static_cast<CKaSetupEditDlg::Tab>(tab);
    // The working copy's text of each checked control, before and after.
    auto stored = [&]() -> std::string {
        const kestrin::CConfigGeneral& w = editor.Working();
        switch (control) {
        case 1046: return w.m_strSecurityLogInterval;
        case 1047: return w.m_strSessionInterval;
        case 1048: return w.m_strEdirInterval;
        case 1045: return w.m_strProbeInterval;
        case 1032: return w.m_strXmlApiPort;
        case 1058: return w.m_strSyslogPort;
        default: return t == CKaSetupEditDlg::TAB_CACHE ? w.m_strEntryTimeout : w.m_strListeningPort;
        }
    };
    // The value from before typing is captured so that a refused text can be shown to leave the
    // working copy unchanged.
    const std::string before = stored();
    QLineEdit* edit = EditOf(editor, t, control);
    QVERIFY(edit);
    edit->setText(text);
    if (message.isEmpty()) {
        QVERIFY(c.ui.shown.empty());
        QCOMPARE(stored(), text.toStdString());
    } else {
        // Only the last message is compared. A refused row needs at least one message, and its
        // text must be the range message for that control.
        QVERIFY(!c.ui.shown.empty());
        QCOMPARE(c.ui.shown.back().text, message.toStdString());
        QCOMPARE(stored(), before);
    }
}

void SetupPageTest::refusedTextSpeaksOnlyInItsOwnEdit()
{
    // A refused text shows its message while it is typed, and only then: typing into another
    // edit of the page shows nothing more and stores what passes there.
    using T = CKaSetupEditDlg;
    // Member pointers let each case name the two settings to read back. refusedText defaults to
    // "0", and only the password case overrides it, with text holding a tab character.
    const struct {
        T::Tab tab;
        int refused, other;
        std::string message;
        std::string kestrin::CConfigGeneral::*refusedSetting, kestrin::CConfigGeneral::*otherSetting;
        const char* refusedText = "0";
    } cases[] = {
        {T::TAB_SERVER_MONITOR, 1048, 1046,
         "The Novell eEdirectory Query Interval must be in the range of 1 - 4000000000 seconds",
         &kestrin::CConfigGeneral::m_strEdirInterval, &kestrin::CConfigGeneral::m_strSecurityLogInterval},
        {T::TAB_SERVER_MONITOR, 1046, 1047,
         "The Security Log Monitor Frequency must be in the range of 1 - 4000000000 seconds",
         &kestrin::CConfigGeneral::m_strSecurityLogInterval, &kestrin::CConfigGeneral::m_strSessionInterval},
        // The XML API port is checked while the XML API is off too.
        {T::TAB_AGENT_SERVICE, 1032, 1031, "The Kestrin XML API TCP port must be in the range of 1 - 65534",
         &kestrin::CConfigGeneral::m_strXmlApiPort, &kestrin::CConfigGeneral::m_strListeningPort},
        {T::TAB_AGENT_SERVICE, 1031, 1032, "The Kestrin Service TCP port must be in the range of 1 - 65534",
         &kestrin::CConfigGeneral::m_strListeningPort, &kestrin::CConfigGeneral::m_strXmlApiPort},
        // A password that cannot be protected, then the user name typed.
        {T::TAB_AUTH, 1029, 1028, "Password cannot contain control characters",
         &kestrin::CConfigGeneral::m_strPassword, &kestrin::CConfigGeneral::m_strUserName, "pw\t1"},
    };
    // Each case gets a fresh console, so messages and working values from one case cannot carry
    // into the next.
    for (const auto& t : cases) {
        Console c;
        CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
        // Every case runs with check box 1044 on the agent-service tab unticked, so the XML API
        // port case shows that it is checked even then.
        QVERIFY(!CheckOf(editor, CKaSetupEditDlg::TAB_AGENT_SERVICE, 1044)->isChecked());
        const std::string kept = editor.Working().*t.refusedSetting;
        EditOf(editor, t.tab, t.refused)->setText(t.refusedText);
        // The refused text must produce exactly one message, and it must be the message of that
        // edit.
        QCOMPARE(ShownTexts(c.ui), Texts{t.message});
        // Each intermediate text ("6", "60", "600") passes its own check, so none of them adds a
        // message. The final "6007" is stored.
        for (const char* typed : {"6", "60", "600", "6007"})  // keystroke by keystroke
            EditOf(editor, t.tab, t.other)->setText(typed);
        // Still exactly one message: later typing elsewhere does not re-raise the refusal of the
        // first edit.
        QCOMPARE(ShownTexts(c.ui), Texts{t.message});
        QCOMPARE(editor.Working().*t.otherSetting, std::string("6007"));
        // The refused edit's setting keeps the value it had before the refused text was typed.
        QCOMPARE(editor.Working().*t.refusedSetting, kept);
    }
}

void SetupPageTest::missingValuesShowAndSaveTheirDefaults()
{
    // A file whose elements leave out their numbers (a server-monitor without edir-interval, as
    // hand-written files have): each shows as its default, passes its check, and is saved so.
    TestInstallDir dir;
    // The file written here leaves edir-interval, interval, entry-timeout, the listening-port
    // text, xml-api-port, syslog-port and the edirectory search and attribute names out or empty.
    dir.Write("KestrinAgentConfig.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n<general-settings>\r\n"
              "<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\" session-enabled=\"0\" "
              "session-interval=\"10\"/>\r\n"
              "<probing wmi-enabled=\"0\"/>\r\n<timeout enabled=\"1\"/>\r\n<listening-port></listening-port>\r\n"
              "<xml-api enabled=\"1\"/>\r\n<syslog-listening enabled=\"1\"/>\r\n<edirectory base-dn=\"o=corp\"/>\r\n"
              "</general-settings>\r\n</kestrin-agent-config>\r\n");
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    // OnInitDialog reads the configuration from the install directory written above, so the setup
    // page starts with that file's settings filled with defaults.
    dlg.OnInitDialog();
    using T = CKaSetupEditDlg;
    // A control of 0 marks a setting the editor has no edit for. Such a row is checked only in the
    // saved file.
    const struct {
        T::Tab tab;
        int control;  // 0: a setting the editor does not show
        const char* attribute;
        std::string value;
    } defaults[] = {
        {T::TAB_SERVER_MONITOR, 1048, "edir-interval", "30"},
        {T::TAB_PROBING, 1045, "interval", "20"},
        {T::TAB_CACHE, 1031, "entry-timeout", "45"},
        {T::TAB_AGENT_SERVICE, 1031, "listening-port>", "5007"},
        {T::TAB_AGENT_SERVICE, 1032, "xml-api-port", "5006"},
        {T::TAB_SYSLOG, 1058, "syslog-port", "514"},
        {T::TAB_EDIR, 1056, "search-filter", "(objectClass=Person)"},
        {T::TAB_EDIR, 0, "login-name-attribute", "uniqueID"},
        {T::TAB_EDIR, 0, "login-address-attribute", "networkAddress"},
        {T::TAB_EDIR, 0, "login-time-attribute", "loginTime"},
    };
    // The script runs when OnBnClickedEdit opens the editor. It checks that each shown default is
    // in its edit before it types anything.
    ui.dialogs.push_back([&](QDialog& d) {
        auto& editor = static_cast<CKaSetupEditDlg&>(d);
        for (const auto& t : defaults)
            if (t.control != 0)
                QCOMPARE(EditOf(editor, t.tab, t.control)->text().toStdString(), t.value);
        // Typing into the security-log frequency stores it and shows nothing.
        for (const char* typed : {"2", "25"})
            EditOf(editor, T::TAB_SERVER_MONITOR, 1046)->setText(typed);
        QVERIFY(ui.shown.empty());
        QCOMPARE(editor.Working().m_strSecurityLogInterval, std::string("25"));
        editor.OnOK();
    });
    dlg.SetupPage()->OnBnClickedEdit();
    // No message was shown across opening, typing and OK. Every default passed its own range
    // check.
    QVERIFY(ui.shown.empty());
    // SaveConfigFile returns 0 on success, and the file is written back into the same test
    // directory.
    QCOMPARE(dlg.SaveConfigFile(), 0);
    const std::string saved = dir.Read("KestrinAgentConfig.xml");
    for (const auto& t : defaults) {
        const std::string attribute = t.attribute;
        // For an attribute such as edir-interval with value 30, the text searched for is
        // edir-interval="30"; for listening-port> it is listening-port>5007.
        const std::string written = attribute.back() == '>' ? attribute + t.value : attribute + "=\"" + t.value + "\"";
        // On failure, the message prints the searched text and the whole saved file.
        QVERIFY2(saved.find(written) != std::string::npos, (written + " in\n" + saved).c_str());
    }
    QVERIFY2(saved.find("security-log-interval=\"25\"") != std::string::npos, saved.c_str());
}

// Each case writes a file whose general-settings holds only the given children. The console loads
// it through OnInitDialog and the agent through AgentLoader, and both values are compared with the
// expected text.
void SetupPageTest::missingValuesReadAsDefaultsOnBothPaths()
{
    // Each value a general-settings element can leave out or empty, read by the console and by
    // the agent's loader from the same file: both take the default a new configuration has.
    using G = kestrin::CConfigGeneral;
    // Turns int flags into text so that flags and string settings can be joined with "|" into one
    // compared value.
    auto num = [](int v) { return std::to_string(v); };
    const struct {
        const char* children;
        std::function<std::string(const G&)> get;
        const char* expected;
    } cases[] = {
        {"<timeout enabled=\"1\"/>", [](const G& g) { return g.m_strEntryTimeout; }, "45"},
        {"<timeout enabled=\"1\" entry-timeout=\"\"/>", [](const G& g) { return g.m_strEntryTimeout; }, "45"},
        {"<timeout entry-timeout=\"30\"/>", [&](const G& g) { return num(g.m_bTimeoutEnabled); }, "1"},
        {"<listening-port></listening-port>", [](const G& g) { return g.m_strListeningPort; }, "5007"},
        {"<listening-port/>", [](const G& g) { return g.m_strListeningPort; }, "5007"},
        // a number with blanks around it is the number
        {"<listening-port>\r\n  6007\r\n</listening-port>", [](const G& g) { return g.m_strListeningPort; }, "6007"},
        {"<xml-api enabled=\"1\" xml-api-port=\"27807 \"/><syslog-listening syslog-port=\" 1514\"/>",
         [](const G& g) { return g.m_strXmlApiPort + "|" + g.m_strSyslogPort; }, "27807|1514"},
        {"<xml-api enabled=\"1\" xml-api-port=\"\"/>", [](const G& g) { return g.m_strXmlApiPort; }, "5006"},
        {"<syslog-listening enabled=\"1\"/>", [](const G& g) { return g.m_strSyslogPort; }, "514"},
        {"<probing wmi-enabled=\"1\"/>",
         [](const G& g) { return g.m_strProbeInterval + "|" + g.m_strInitRetryDelay + "|" + g.m_strWinRmPort; },
         "20|3|5986"},
        {"<server-monitor security-log-enabled=\"1\"/>",
         [&](const G& g) {
             // The expected "0|1|10|30" means session reading is off, the security-log interval is
             // 1, the session interval is 10 and the eDirectory interval is 30.
             return num(g.m_bSessionEnabled) + "|" + g.m_strSecurityLogInterval + "|" + g.m_strSessionInterval + "|" +
                    g.m_strEdirInterval;
         },
         "0|1|10|30"},
        {"<edirectory base-dn=\"o=corp\" search-filter=\"\"/>",
         [&](const G& g) {
             // An empty search-filter reads as the default filter. The three attribute names and
             // the SSL flag, all absent, read as their defaults, with SSL on.
             return g.m_strSearchFilter + "|" + g.m_strLoginNameAttr + "|" + g.m_strLoginAddressAttr + "|" +
                    g.m_strLoginTimeAttr + "|" + num(g.m_bUseSsl);
         },
         "(objectClass=Person)|uniqueID|networkAddress|loginTime|1"},
        {"<ip-cache/><incremental-group-query/>",
         [&](const G& g) { return num(g.m_bIpCacheEnabled) + num(g.m_bIncrementalGroupQuery); }, "11"},
    };
    // Each case gets its own install directory and console, so a value read in one case cannot
    // leak into the next.
    for (const auto& c : cases) {
        TestInstallDir dir;
        dir.Write("KestrinAgentConfig.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                                        "<kestrin-agent-config>\r\n<general-settings>\r\n") +
                                                c.children + "\r\n</general-settings>\r\n</kestrin-agent-config>\r\n");
        ScriptedUi ui;
        FakeServiceControl services;
        CKaControllerDlg dlg(&services, false);
        dlg.OnInitDialog();
        // Loading must show no message, whatever the case leaves out. The children text is printed
        // on failure.
        QVERIFY2(ui.shown.empty(), c.children);
        const std::string console = c.get(dlg.SetupPage()->m_general);
        AgentLoader agent(dir.Path());
        // Load returns 0 when the agent's loader accepts the file.
        QCOMPARE(agent.Load(), 0);
        const std::string agentRead = c.get(agent.Cfg().m_general);
        // Both readers are checked separately, so a failure shows which path took a different
        // value.
        QVERIFY2(console == c.expected, (std::string(c.children) + " console: " + console).c_str());
        QVERIFY2(agentRead == c.expected, (std::string(c.children) + " agent: " + agentRead).c_str());
    }
}

void SetupPageTest::credentialSourcesExcludeEachOther()
{
    Console c;
    // Giving the fake service control an entry for the credential service adds the Credentials
    // tab. The next test shows that a stopped entry does this too.
    c.services.services["KestrinCredentialService"].state = kestrin::SERVICE_RUNNING;
    CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
    using T = CKaSetupEditDlg;
    QCheckBox* file = CheckOf(editor, T::TAB_CREDENTIALS, 1130);
    QCheckBox* agent = CheckOf(editor, T::TAB_CREDENTIALS, 1057);
    QLineEdit* path = EditOf(editor, T::TAB_CREDENTIALS, 1126);
    QLineEdit* dn = EditOf(editor, T::TAB_CREDENTIALS, 1127);
    // Both text edits start disabled, before either source box is ticked.
    QVERIFY(!path->isEnabled() && !dn->isEnabled());
    // Ticking box 1057 enables the DN edit (1127) only.
    agent->click();
    QVERIFY(agent->isChecked() && dn->isEnabled());
    // Ticking the file box clears the other box and disables its DN edit, so at most one source is
    // on. The working copy records this as path enabled 1 and RODC enabled 0.
    file->click();
    QVERIFY(file->isChecked() && path->isEnabled());
    QVERIFY(!agent->isChecked() && !dn->isEnabled());
    QCOMPARE(editor.Working().m_bCredPathEnabled, 1);
    QCOMPARE(editor.Working().m_bCredRodcEnabled, 0);
    // The path is stored in the working copy as typed.
    path->setText("/etc/kestrin/creds.csv");
    QCOMPARE(editor.Working().m_strCredPath, std::string("/etc/kestrin/creds.csv"));
    // Unticking the file box clears its flag and disables the path edit. The other box stays
    // unticked.
    file->click();
    QCOMPARE(editor.Working().m_bCredPathEnabled, 0);
    QVERIFY(!path->isEnabled());
}

void SetupPageTest::credentialsTabOnlyWithTheCredentialAgent()
{
    // The scoped editor is destroyed before the second one is built. Tabs are decided when an
    // editor is constructed, so the service change affects only editors made after it.
    Console c;
    {
        CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
        // Without a credential service entry there are 7 tabs, and Syslog is the last.
        QCOMPARE(editor.Tabs()->count(), 7);
        QCOMPARE(editor.Tabs()->tabText(6), QString("Syslog"));
    }
    c.services.services["KestrinCredentialService"].state = kestrin::SERVICE_STOPPED;
    CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
    // With the entry present, even with the service stopped, an eighth tab, Credentials, is
    // appended after Syslog.
    QCOMPARE(editor.Tabs()->count(), 8);
    QCOMPARE(editor.Tabs()->tabText(7), QString("Credentials"));
}

void SetupPageTest::editorOkAndCancel()
{
    Console c;
    CKaSetupDlg* page = c.dlg.SetupPage();
    page->m_profileList.emplace_back(RegexProfile("fw-login"));
    page->m_profileList.emplace_back(RegexProfile("vpn-login"));

    // Cancel after changing settings, editing, adding, cloning and deleting profiles leaves
    // the page exactly as it was.
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = static_cast<CKaSetupEditDlg&>(d);
        EditOf(editor, CKaSetupEditDlg::TAB_CACHE, 1031)->setText("90");
        EditOf(editor, CKaSetupEditDlg::TAB_EDIR, 1050)->setText("o=corp");
        CEditSyslogDlg* tab = editor.SyslogTab();
        tab->ProfileList()->SetChecked(0, true);
        // The nested script is queued from inside the editor's script, just before the Edit that
        // opens the profile dialog. The cast requires the console's UI to be a ScriptedUi.
        ScriptedUi& ui = static_cast<ScriptedUi&>(ConsoleUi());
        ui.dialogs.push_back([](QDialog& p) {
            auto& dlg = static_cast<CEditSyslogProfileAddDlg&>(p);
            dlg.NameEdit()->setText("renamed");
            dlg.OnOK();
        });
        tab->OnBnClickedProfileEdit();
        // The tab works on its own copies of the profiles. The rename is visible here, but after
        // Cancel the page still holds "fw-login".
        QCOMPARE(tab->Profiles()[0]->m_strName, std::string("renamed"));
        tab->OnBnClickedProfileClone();
        tab->ProfileList()->SetChecked(0, false);
        tab->ProfileList()->SetChecked(1, true);
        tab->OnBnClickedProfileDelete();
        QCOMPARE(tab->Profiles().size(), size_t{2});
        editor.OnCancel();
    });
    QSignalSpy changed(page, &CKaPage::settingsChanged);
    page->OnBnClickedEdit();
    // Cancel emits nothing. The timeout is still the default 45, the base DN is still empty, and
    // both profiles keep their names and order.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(page->m_general.m_strEntryTimeout, std::string("45"));
    QCOMPARE(page->m_general.m_strBaseDn, std::string());
    QCOMPARE(page->m_profileList.size(), size_t{2});
    QCOMPARE(page->m_profileList[0]->m_strName, std::string("fw-login"));
    QCOMPARE(page->m_profileList[1]->m_strName, std::string("vpn-login"));

    // OK hands the working copy and the profiles over and refreshes the summary.
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = static_cast<CKaSetupEditDlg&>(d);
        EditOf(editor, CKaSetupEditDlg::TAB_CACHE, 1031)->setText("90");
        CheckOf(editor, CKaSetupEditDlg::TAB_SYSLOG, 1031)->click();
        editor.SyslogTab()->ProfileList()->SetChecked(1, true);
        editor.SyslogTab()->OnBnClickedProfileClone();
        editor.OnOK();
    });
    page->OnBnClickedEdit();
    // One settingsChanged is emitted for the whole OK, not one for each change.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(page->m_general.m_strEntryTimeout, std::string("90"));
    // The single click on box 1031 turned m_bSyslogEnabled from 0 to 1.
    QCOMPARE(page->m_general.m_bSyslogEnabled, 1);
    QCOMPARE(page->m_profileList.size(), size_t{3});
    QCOMPARE(page->m_profileList[2]->m_strName, std::string("vpn-login - Copy"));
    // The summary has fixed row positions: item 9 shows the entry timeout and item 13 shows the
    // syslog flag as "Yes". Adding rows above them shifts these indexes.
    QCOMPARE(page->SummaryList()->topLevelItem(9)->text(1), QString("90"));
    QCOMPARE(page->SummaryList()->topLevelItem(13)->text(1), QString("Yes"));
    // The controller's Commit button is enabled once the page has changed.
    QVERIFY(c.dlg.CommitButton()->isEnabled());
}

void SetupPageTest::userNameGivesTheDnsDomain()
{
    Console c;
    CKaSetupDlg* page = c.dlg.SetupPage();
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = static_cast<CKaSetupEditDlg&>(d);
        // A user name with no @domain part is typed, and OK is pressed.
        EditOf(editor, CKaSetupEditDlg::TAB_AUTH, 1028)->setText("svc-kestrin");
        editor.OnOK();
    });
    page->m_general.m_strDnsDomain = "old.example";
    page->OnBnClickedEdit();
    // Two messages are shown in this order, the format message and then the failed DNS lookup.
    // Neither keeps OK from applying the edit.
    QCOMPARE(ShownTexts(c.ui),
             (Texts{"In Authentication tab, user name needs to be in the format of %USERNAME%@%USERDNSDOMAIN.",
                    "For user name in Authentication tab, DNS lookup failed to find its NetBIOS domain name."}));
    QCOMPARE(page->m_general.m_strUserName, std::string("svc-kestrin"));
    // The old DNS domain is cleared, not kept, when no domain can be found from the user name.
    QCOMPARE(page->m_general.m_strDnsDomain, std::string());
    // Summary row 0 shows the new user name.
    QCOMPARE(page->SummaryList()->topLevelItem(0)->text(1), QString("svc-kestrin"));
}

void SetupPageTest::profileDialogChecks_data()
{
    // field picks the Field profile page when true and the Regex page when false. message is empty
    // when OK must be accepted.
    QTest::addColumn<bool>("field");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("texts");  // Regex: event, user, address; Field: event, user
                                             // prefix and delimiter, address prefix and
                                             // delimiter, per log
    QTest::addColumn<QString>("message");
    // An empty last entry means the per-log edit is left untouched, so it keeps its starting value
    // "1".
    const QStringList field{"LOGIN", "user=", " ", "src=", " ", ""};
    QTest::newRow("field, per log defaults to 1") << true << "p" << field << "";
    QTest::newRow("field, per log 3") << true << "p" << QStringList{"LOGIN", "u=", " ", "s=", " ", "3"} << "";
    // The per-log range is 1 to 3 inclusive: 0 here and 4 in the next row are refused with the
    // same message, which ends in a blank.
    QTest::newRow("field, per log 0") << true << "p" << QStringList{"LOGIN", "u=", " ", "s=", " ", "0"}
                                      << "Valid Max Address Per Log range is 1 to 3 ";
    QTest::newRow("field, per log 4") << true << "p" << QStringList{"LOGIN", "u=", " ", "s=", " ", "4"}
                                      << "Valid Max Address Per Log range is 1 to 3 ";
    QTest::newRow("field, no event") << true << "p" << QStringList{"", "u=", " ", "s=", " ", "1"}
                                     << "Event String must be defined.";
    // Both delimiters are required; these rows leave one out while keeping its prefix.
    QTest::newRow("field, no user delimiter") << true << "p" << QStringList{"E", "u=", "", "s=", " ", "1"}
                                              << "Username Delimiter must be defined.";
    QTest::newRow("field, no address delimiter") << true << "p" << QStringList{"E", "u=", " ", "s=", "", "1"}
                                                 << "Address Delimiter must be defined.";
    QTest::newRow("regex") << false << "p" << QStringList{"Accepted", "user (\\w+)", "from ([0-9.]+)"} << "";
    QTest::newRow("regex, no user") << false << "p" << QStringList{"Accepted", "", "x"}
                                    << "Username Regex must be defined.";
    QTest::newRow("regex, no address") << false << "p" << QStringList{"Accepted", "x", ""}
                                       << "Address Regex must be defined.";
    // The message carries the pattern's parse error and its offset. Offset 10 is the length of
    // "Accepted (", the end of the pattern; in the next row, offset 4 is the end of "[0-9".
    QTest::newRow("regex, bad event") << false << "p" << QStringList{"Accepted (", "x", "y"}
                                      << "Event Regex is not a valid regular expression: missing ) at offset 10.";
    QTest::newRow("regex, bad address") << false << "p" << QStringList{"A", "x", "[0-9"}
                                        << "Address Regex is not a valid regular expression: missing terminating ] "
                                           "for character class at offset 4.";
    QTest::newRow("empty name") << false << "" << QStringList{"A", "x", "y"} << "Profile Name must be entered.";
    // "vpn-login" is one of the two profiles the test adds first, so the name is taken.
    QTest::newRow("taken name") << false << "vpn-login" << QStringList{"A", "x", "y"}
                                << "Syslog profile (vpn-login) is already configured.";
}

void SetupPageTest::profileDialogChecks()
{
    QFETCH(bool, field);
    QFETCH(QString, name);
    QFETCH(QStringList, texts);
    QFETCH(QString, message);
    Console c;
    // Two profiles come first so that the taken-name row has a clash and an accepted profile lands
    // at index 2.
    c.dlg.SetupPage()->m_profileList.emplace_back(RegexProfile("fw-login"));
    c.dlg.SetupPage()->m_profileList.emplace_back(RegexProfile("vpn-login"));
    // The editor is built after the profiles are added, so its Syslog tab starts with both.
    CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
    CEditSyslogDlg* tab = editor.SyslogTab();
    // The script captures the fetched values by reference. It runs inside OnBnClickedProfileAdd,
    // while those locals are still alive.
    c.ui.dialogs.push_back([&](QDialog& d) {
        auto& dlg = static_cast<CEditSyslogProfileAddDlg&>(d);
        dlg.NameEdit()->setText(name);
        if (field) {
            dlg.FieldButton()->click();
            // The Field button shows sub-page 1. A regex profile opens on sub-page 0.
            QCOMPARE(dlg.CurrentSubPage(), 1);
            CEditSyslogProfileField* f = dlg.FieldPage();
            QLineEdit* edits[] = {f->m_pEvent, f->m_pUserPrefix, f->m_pUserDelimiter,
                                  f->m_pAddressPrefix, f->m_pAddressDelimiter, f->m_pAddressPerLog};
            QCOMPARE(f->m_pAddressPerLog->text(), QString("1"));
            // The first five edits are always set. The per-log edit, index 5, is set only when its
            // text is non-empty.
            for (int i = 0; i < 6; ++i)
                if (i < 5 || !texts[i].isEmpty())
                    edits[i]->setText(texts[i]);
        } else {
            CEditSyslogProfileRegex* r = dlg.RegexPage();
            r->m_pEvent->setText(texts[0]);
            r->m_pUser->setText(texts[1]);
            r->m_pAddress->setText(texts[2]);
        }
        dlg.OnOK();
    });
    tab->OnBnClickedProfileAdd();
    if (message.isEmpty()) {
        QVERIFY(c.ui.shown.empty());
        QCOMPARE(tab->Profiles().size(), size_t{3});
        const kestrin::CConfigSyslogProfile& p = *tab->Profiles()[2];
        QCOMPARE(p.m_bFieldProfile, field ? 1 : 0);
        // Only the "per log 3" row stores 3; every other accepted row, regex ones included, stores
        // "1".
        QCOMPARE(p.m_strAddressPerLog, std::string(field && texts[5] == "3" ? "3" : "1"));
        // Column 2 shows the profile type and column 3 shows texts[1], which is the user regex for
        // Regex and the user prefix for Field.
        QCOMPARE(tab->ProfileList()->Text(2, 2), QString(field ? "Field" : "Regex"));
        QCOMPARE(tab->ProfileList()->Text(2, 3), texts[1]);
    } else {
        QCOMPARE(ShownTexts(c.ui), Texts{message.toStdString()});
        // A refused OK leaves the tab with just the two starting profiles.
        QCOMPARE(tab->Profiles().size(), size_t{2});
    }
}

void SetupPageTest::profileTypeSwitchKeepsBothPages()
{
    Console c;
    c.dlg.SetupPage()->m_profileList.emplace_back(RegexProfile("fw-login"));
    CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
    CEditSyslogDlg* tab = editor.SyslogTab();
    tab->ProfileList()->SetChecked(0, true);
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& dlg = static_cast<CEditSyslogProfileAddDlg&>(d);
        // The regex profile opens on sub-page 0.
        QCOMPARE(dlg.CurrentSubPage(), 0);
        dlg.FieldButton()->click();
        dlg.FieldPage()->m_pUserPrefix->setText("user=");
        // Switching back to Regex shows the profile's own user regex, untouched by the prefix
        // typed on the Field page.
        dlg.RegexButton()->click();
        QCOMPARE(dlg.RegexPage()->m_pUser->text(), QString("user=(\\S+)"));
        dlg.FieldButton()->click();
        // Returning to Field keeps the prefix typed before. The event comes from the profile's
        // single event setting.
        QCOMPARE(dlg.FieldPage()->m_pUserPrefix->text(), QString("user="));
        QCOMPARE(dlg.FieldPage()->m_pEvent->text(), QString("login"));  // one event field
        dlg.OnCancel();
    });
    tab->OnBnClickedProfileEdit();
    // Cancel: the profile and its row are as they were.
    QCOMPARE(tab->Profiles()[0]->m_bFieldProfile, 0);
    QCOMPARE(tab->Profiles()[0]->m_strUserNamePrefix, std::string());
}

void SetupPageTest::profileInUseIsNotDeleted()
{
    Console c;
    c.dlg.SetupPage()->m_profileList.emplace_back(RegexProfile("unused"));
    c.dlg.SetupPage()->m_profileList.emplace_back(RegexProfile("fw-login"));
    c.dlg.SetupPage()->m_profileList.emplace_back(RegexProfile("other"));
    // A syslog server refers to profiles by name. It is added to the discovery page, which the
    // editor can reach through the controller dialog passed to it.
    auto* server = kestrin::CConfigServer::CreateInstance();
    server->m_nType = kestrin::SERVER_TYPE_SYSLOG;
    server->m_strAddress = "10.1.1.5";
    server->m_profileNames = {"fw-login"};
    server->m_profileTypes = {"Login"};
    c.dlg.DiscoveryPage()->m_serverList.emplace_back(server);

    CKaSetupEditDlg editor(c.dlg.SetupPage(), &c.dlg, nullptr);
    CEditSyslogDlg* tab = editor.SyslogTab();
    // All three rows are ticked, so one Delete tries "unused", "fw-login" and "other" in row
    // order.
    for (int row : {0, 1, 2})
        tab->ProfileList()->SetChecked(row, true);
    tab->OnBnClickedProfileDelete();
    // A single message is shown, and deletion stops at the profile named by the server.
    QCOMPARE(ShownTexts(c.ui), Texts{"Filter is currently in use by a Syslog Server, remove reference from "
                                     "Discovery configuration"});
    // The pass stopped at the profile in use: the one before it went, the one after stayed.
    QCOMPARE(tab->Profiles().size(), size_t{2});
    QCOMPARE(tab->Profiles()[0]->m_strName, std::string("fw-login"));
    QCOMPARE(tab->Profiles()[1]->m_strName, std::string("other"));
    // The list rows are rebuilt to match the two remaining profiles.
    QCOMPARE(tab->ProfileList()->RowCount(), 2);
}

void SetupPageTest::profileSavedIsLoadedByTheAgent()
{
    Console c;
    // The outer script queues each profile dialog's script just before the Add that uses it, so
    // the two scripts are consumed in order.
    c.ui.dialogs.push_back([](QDialog& d) {
        auto& editor = static_cast<CKaSetupEditDlg&>(d);
        ScriptedUi& ui = static_cast<ScriptedUi&>(ConsoleUi());
        ui.dialogs.push_back([](QDialog& p) {
            auto& dlg = static_cast<CEditSyslogProfileAddDlg&>(p);
            // The name holds <, >, & and double quotes. It has to survive being written to the XML
            // file and read back by the agent unchanged.
            dlg.NameEdit()->setText("ssh <login> & \"more\"");
            dlg.DescriptionEdit()->setText("sshd accepted logins");
            dlg.RegexPage()->m_pEvent->setText("Accepted \\w+ for");
            dlg.RegexPage()->m_pUser->setText("for (\\S+) from");
            dlg.RegexPage()->m_pAddress->setText("from ([0-9a-f.:]+)");
            dlg.OnOK();
        });
        editor.SyslogTab()->OnBnClickedProfileAdd();
        ui.dialogs.push_back([](QDialog& p) {
            auto& dlg = static_cast<CEditSyslogProfileAddDlg&>(p);
            dlg.NameEdit()->setText("vpn");
            // The second profile is a Field profile with comma delimiters and a per-log value of
            // 2, which lies inside the 1 to 3 range.
            dlg.FieldButton()->click();
            dlg.FieldPage()->m_pEvent->setText("VPN-LOGIN");
            dlg.FieldPage()->m_pUserPrefix->setText("user=");
            dlg.FieldPage()->m_pUserDelimiter->setText(",");
            dlg.FieldPage()->m_pAddressPrefix->setText("ip=");
            dlg.FieldPage()->m_pAddressDelimiter->setText(",");
            dlg.FieldPage()->m_pAddressPerLog->setText("2");
            dlg.OnOK();
        });
        editor.SyslogTab()->OnBnClickedProfileAdd();
        // OK applies both new profiles to the setup page before the file is saved.
        editor.OnOK();
    });
    c.dlg.SetupPage()->OnBnClickedEdit();
    // The configuration is saved into the console's test directory, the one AgentLoader reads
    // next.
    QCOMPARE(c.dlg.SaveConfigFile(), 0);

    AgentLoader agent(c.dir.Path());
    QCOMPARE(agent.Load(), 0);
    const auto& profiles = agent.Cfg().m_syslogProfileList;
    // The agent reads both profiles back in the order they were added, with each keeping its type.
    QCOMPARE(profiles.size(), size_t{2});
    QCOMPARE(profiles[0]->m_strName, std::string("ssh <login> & \"more\""));
    QCOMPARE(profiles[0]->m_strDescription, std::string("sshd accepted logins"));
    QCOMPARE(profiles[0]->m_strUserNameRegex, std::string("for (\\S+) from"));
    QCOMPARE(profiles[0]->m_bFieldProfile, 0);
    QCOMPARE(profiles[1]->m_strName, std::string("vpn"));
    QCOMPARE(profiles[1]->m_bFieldProfile, 1);
    QCOMPARE(profiles[1]->m_strUserNameDelimiter, std::string(","));
    QCOMPARE(profiles[1]->m_strAddressPerLog, std::string("2"));
}

KA_CONSOLE_TEST_MAIN(SetupPageTest)
#include "setup_page_test.moc"
