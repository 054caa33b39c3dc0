// The configuration file as the console reads it at start and writes it on Save and Commit,
// checked against the agent's own configuration loader.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaCertificatesDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/KaVMMonitorDlg.h"
#include "KaController/Pages/MdmSetupEditDlg.h"
#include "KaController/Pages/SetupEditDlg.h"
#include "common/platform/Markup.h"
#include "tests/KaController/support/AgentLoader.h"
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <sstream>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kFile[] = "KestrinAgentConfig.xml";
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n";
const char kTail[] = "</kestrin-agent-config>\r\n";
// The sections in the order the console writes them.
const char* const kSectionOrder[] = {"<general-settings>", "<acl-settings>", "<syslog-profiles>",
                                     "<server-settings>", "<include-exclude-settings>",
                                     "<custom-securitylog-formats>", "<vmmonitor-settings>",
                                     "<servercert ", "<mdm-agent-config>"};

// Reads the reference configuration from the source tree in binary mode, so the CR LF line endings
// reach the byte comparisons unchanged; if the file cannot be opened, nothing is streamed and the
// result is empty, which the golden round-trip test checks for.
std::string SampleFile()
{
    std::ifstream in(std::string(KESTRIN_SOURCE_DIR) + "/tests/config/data/KestrinAgentConfig.xml",
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where each section starts in the text (npos when it is missing).
std::vector<size_t> SectionPositions(const std::string& text)
{
    // Holds one entry per kSectionOrder item, at the same index. The search includes the CR LF
    // before the tag, so only a tag at the start of a line counts. The trailing space in
    // "<servercert " keeps that entry from matching any longer element name. Comparing
    // neighbouring entries then checks the order.
    std::vector<size_t> at;
    for (const char* section : kSectionOrder)
        at.push_back(text.find(std::string("\r\n") + section));
    return at;
}

// Runs `save` with file-system rights of an unprivileged user on this thread when the tests run
// as root (root writes into read-only folders).
template <class F>
void AsUnprivilegedUser(F&& save)
{
    // The file-system identity is switched only when the process runs as root; an unprivileged run
    // already gets the access-denied results these tests expect.
    const bool root = geteuid() == 0;
    if (root)
        setfsuid(65534);
    save();
    // Root rights come back before the caller's next chmod and reads, which may touch files the
    // unprivileged identity could not open.
    if (root)
        setfsuid(0);
}

}  // namespace

// A QtTest class: each private slot runs as one test function, and the slot ending in _data fills
// the row table that its same-named test then runs once per row.
class ConfigFileTest : public QObject {
    Q_OBJECT
private slots:
    void missingFileIsCreatedAndSaveWritesAFullFile();
    void sectionsAreFoundInAnyOrder();
    void unreadableFileIsReplacedOnlyWhenConfirmed_data();
    void unreadableFileIsReplacedOnlyWhenConfirmed();
    void fileThatCannotBeOpenedIsReportedAndKept();
    void folderWithoutWriteRightsShowsAccessDenied();
    void goldenRoundTripThroughTheAgentLoader();
    void clearPasswordsAreReadAndSavedProtected();
    void unprotectablePasswordsKeepTheirBytes();
};

// Starts with no configuration file. OnInitDialog creates an empty one without a message, and the
// pages show the defaults. Save stays off until a change is reported, and the saved text must have
// the expected frame, line endings and section order, and must load in the agent.
void ConfigFileTest::missingFileIsCreatedAndSaveWritesAFullFile()
{
    TestInstallDir dir;
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    QVERIFY(dir.Exists(kFile));
    // The created file has zero bytes; a full configuration is written only by Save.
    QCOMPARE(dir.Read(kFile), std::string());
    QVERIFY(ui.shown.empty());
    QVERIFY(!dlg.ConfigUnreadable());
    // Right after start nothing is pending, so neither Save nor Commit can be clicked.
    QVERIFY(!dlg.SaveButton()->isEnabled());
    QVERIFY(!dlg.CommitButton()->isEnabled());
    QCOMPARE(dlg.SetupPage()->m_general.m_strListeningPort, std::string("5007"));

    // OnSettingsChanged marks the dialog as changed; without it Save stays disabled and the click
    // below would write nothing.
    dlg.OnSettingsChanged();
    QVERIFY(dlg.SaveButton()->isEnabled());
    QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
    QVERIFY(!dlg.SaveButton()->isEnabled());
    QVERIFY(dlg.CommitButton()->isEnabled());  // saved, not committed

    const std::string text = dir.Read(kFile);
    // rfind with start position 0 only matches at the very beginning, so this is a prefix test for
    // the XML declaration and root tag.
    QVERIFY(text.rfind(kHead, 0) == 0);
    // The size guard keeps `text.size() - strlen(kTail)` from wrapping around on a short file
    // before the suffix is compared.
    QVERIFY(text.size() > strlen(kTail) &&
            text.compare(text.size() - strlen(kTail), strlen(kTail), kTail) == 0);
    // Every LF must follow a CR; `i > 0` keeps the first character from reading before the string,
    // so an LF at position 0 fails.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            QVERIFY2(i > 0 && text[i - 1] == '\r', "every line ends with CR LF");
    // Every section the console writes always, in order; no certificate and no MDM section.
    const std::vector<size_t> at = SectionPositions(text);
    // Only indices 0 to 6 are written on every save; entry 7 (certificate) and entry 8 (MDM) stay
    // absent here because no certificate and no vendor are set.
    for (size_t i = 0; i < 7; ++i) {
        QVERIFY2(at[i] != std::string::npos, kSectionOrder[i]);
        if (i > 0)
            QVERIFY(at[i - 1] < at[i]);
    }
    QCOMPARE(at[7], std::string::npos);
    QCOMPARE(at[8], std::string::npos);
    // An empty VM list is still written as an opening and a closing tag on lines of their own.
    QVERIFY(text.find("<vmmonitor-settings>\r\n</vmmonitor-settings>\r\n") != std::string::npos);

    // The agent's own loader parses the folder; a result of 0 and the default port show it accepts
    // a file written from defaults.
    AgentLoader agent(dir.Path());
    QCOMPARE(agent.Load(), 0);
    QCOMPARE(agent.Cfg().m_general.m_strListeningPort, std::string("5007"));
    QVERIFY(agent.Cfg().m_aclList.empty());
}

// Loads a file whose sections are reversed and checks that each one still reaches its page. Saving
// then puts them in the console's order, and a second console rebuilds exactly the saved text.
void ConfigFileTest::sectionsAreFoundInAnyOrder()
{
    TestInstallDir dir;
    // The sections in reverse order of the console's.
    dir.Write(kFile,
              std::string(kHead) +
                  "<mdm-agent-config>\r\n<mdm-listening-port>6008</mdm-listening-port>\r\n"
                  "<mdm vendor=\"AirWatch\" hipinterval=\"15\"/>\r\n</mdm-agent-config>\r\n"
                  "<servercert name=\"agent.example\" subjectcn=\"agent.example\" subjaltname=\"\" "
                  "expiry=\"never\" issuer=\"CN=agent.example\" cert=\"\" password=\"\"/>\r\n"
                  "<vmmonitor-settings>\r\n<vmsource-entry name=\"esx1\" type=\"VMware-ESXi\" "
                  "address=\"10.0.0.5\" port=\"443\" username=\"root\" password=\"\" "
                  "update-interval=\"5\" disabled=\"no\" timeout-enabled=\"yes\" "
                  "timeout-interval=\"2\"/>\r\n</vmmonitor-settings>\r\n"
                  "<custom-securitylog-formats>\r\n<format-entry eventid=\"4624\" name=\"f\" "
                  "user-offset=\"5\" domain-offset=\"6\" ip-offset=\"18\"/>\r\n"
                  "</custom-securitylog-formats>\r\n"
                  "<include-exclude-settings>\r\n<net-entry name=\"lan\" include=\"1\" "
                  "address=\"10.0.0.0/8\"/>\r\n</include-exclude-settings>\r\n"
                  "<server-settings>\r\n<server-entry name=\"dc1\" type=\"active-directory\" "
                  "address=\"10.0.0.10\" port=\"\" syslog-profile=\"\" default-domain=\"\">\r\n"
                  "</server-entry>\r\n</server-settings>\r\n"
                  "<syslog-profiles>\r\n<field-identifier name=\"p\" description=\"\" "
                  "event-string=\"login\" address-delimiter=\" \" address-prefix=\"ip=\" "
                  "username-delimiter=\" \" username-prefix=\"user=\" address-per-log=\"1\"/>\r\n"
                  "</syslog-profiles>\r\n"
                  "<acl-settings>\r\n<acl-entry name=\"fw\" allow=\"1\" from=\"10.1.0.1\" "
                  "to=\"10.1.0.9\"/>\r\n</acl-settings>\r\n"
                  "<general-settings>\r\n<listening-port>6007</listening-port>\r\n"
                  "</general-settings>\r\n" +
                  kTail);
    ScriptedUi ui;
    FakeServiceControl services;
    // Held by unique_ptr so this console can be destroyed before a second one opens the same file.
    auto dlg = std::make_unique<CKaControllerDlg>(&services, false);
    dlg->OnInitDialog();
    QVERIFY(ui.shown.empty());
    QCOMPARE(dlg->SetupPage()->m_general.m_strListeningPort, std::string("6007"));
    QCOMPARE(dlg->SetupPage()->m_aclList.size(), size_t{1});
    QCOMPARE(dlg->SetupPage()->m_profileList.size(), size_t{1});
    QCOMPARE(dlg->DiscoveryPage()->m_serverList.size(), size_t{1});
    QCOMPARE(dlg->DiscoveryPage()->m_incExcList.size(), size_t{1});
    QCOMPARE(dlg->DiscoveryPage()->m_customFmtList.size(), size_t{1});
    QCOMPARE(dlg->VMPage()->m_sourceList.size(), size_t{1});
    // The certificate pointer is checked before the next line dereferences it, so a missing
    // certificate fails the test instead of crashing it.
    QVERIFY(dlg->CertificatePage()->Cert());
    QCOMPARE(dlg->CertificatePage()->Cert()->m_strName, std::string("agent.example"));
    QCOMPARE(dlg->MdmPage()->m_integrator.m_strListeningPort, std::string("6008"));
    QCOMPARE(dlg->MdmSetupPage()->m_setup.m_strVendor, std::string("AirWatch"));

    // Saved, the sections stand in the console's order, and a new console reads the same file.
    QCOMPARE(dlg->SaveConfigFile(), 0);
    const std::string saved = dir.Read(kFile);
    const std::vector<size_t> at = SectionPositions(saved);
    // Here all nine sections must be present, certificate and MDM included, because the input had
    // a certificate and a vendor.
    for (size_t i = 0; i < at.size(); ++i) {
        QVERIFY2(at[i] != std::string::npos, kSectionOrder[i]);
        if (i > 0)
            QVERIFY2(at[i - 1] < at[i], kSectionOrder[i]);
    }
    dlg.reset();
    CKaControllerDlg again(&services, false);
    again.OnInitDialog();
    // BuildConfigText yields the text a save would write; equality shows that a second
    // read-and-write pass changes no byte.
    QCOMPARE(again.BuildConfigText(), saved);

    // Without a certificate and without an MDM vendor those two sections are left out.
    again.CertificatePage()->SetCert(nullptr);
    again.MdmSetupPage()->m_setup.m_strVendor.clear();
    const std::string trimmed = again.BuildConfigText();
    QVERIFY(trimmed.find("<servercert") == std::string::npos);
    // Searching without the angle bracket catches both the opening and the closing MDM tag.
    QVERIFY(trimmed.find("mdm-agent-config") == std::string::npos);
}

// Three contents the console must refuse: a root left open, plain text that is not XML, and
// well-formed XML under another root element.
void ConfigFileTest::unreadableFileIsReplacedOnlyWhenConfirmed_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("unbalanced") << QByteArray("<kestrin-agent-config>\r\n<general-settings>\r\n");
    QTest::newRow("not XML") << QByteArray("listening-port = 5007\n");
    QTest::newRow("another root") << QByteArray("<?xml version=\"1.0\"?>\r\n<config/>\r\n");
}

// For each row, the start reports the file as unreadable. Save and Commit then ask before
// replacing it, and Cancel leaves the file, the folder and the service alone. OK keeps the old
// bytes in a .bak file and writes a valid file, after which saving asks nothing.
void ConfigFileTest::unreadableFileIsReplacedOnlyWhenConfirmed()
{
    QFETCH(QByteArray, content);
    const std::string old = content.toStdString();
    TestInstallDir dir;
    dir.Write(kFile, old);
    ScriptedUi ui;
    FakeServiceControl services;
    // The agent is marked running, so a Commit that got through would show up in services.calls.
    services.services[kAgentServiceName].state = kestrin::SERVICE_RUNNING;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    QVERIFY(dlg.ConfigUnreadable());
    QCOMPARE(ui.shown.size(), size_t{1});  // reported at start
    QVERIFY(ui.shown[0].text.find("cannot be read") != std::string::npos);
    QVERIFY(!dlg.StatusText().isEmpty());

    // Save and Commit ask first; Cancel keeps the file and restarts nothing.
    dlg.OnSettingsChanged();
    // One answer per prompt, used in order: Save asks once and Commit asks once, so the message
    // list grows from 1 to 3.
    ui.answers = {IConsoleUi::ANSWER_CANCEL, IConsoleUi::ANSWER_CANCEL};
    QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
    QTest::mouseClick(dlg.CommitButton(), Qt::LeftButton);
    QCOMPARE(ui.shown.size(), size_t{3});
    QCOMPARE(ui.shown[1].buttons, IConsoleUi::OK_CANCEL);
    QCOMPARE(dir.Read(kFile), old);
    // Cancel does not even create the backup copy.
    QVERIFY(!dir.Exists(std::string(kFile) + ".bak"));
    QVERIFY(services.calls.empty());
    // Both buttons stay enabled because nothing was written and the change is still pending.
    QVERIFY(dlg.SaveButton()->isEnabled());
    QVERIFY(dlg.CommitButton()->isEnabled());

    // OK keeps a copy and writes the file.
    ui.answers = {IConsoleUi::ANSWER_OK};
    QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
    // The backup holds the refused content byte for byte, so replacing the file loses nothing.
    QCOMPARE(dir.Read(std::string(kFile) + ".bak"), old);
    // CMarkup must parse the new file and find the expected root element.
    kestrin::CMarkup xml;
    QVERIFY(xml.SetDoc(dir.Read(kFile)));
    QVERIFY(xml.FindElem("kestrin-agent-config"));
    // The unreadable flag is cleared only after a successful replace, which is why the next save
    // below shows no prompt.
    QVERIFY(!dlg.ConfigUnreadable());
    // From now on Save asks nothing.
    const size_t asked = ui.shown.size();
    QCOMPARE(dlg.SaveConfigFile(), 0);
    QCOMPARE(ui.shown.size(), asked);
}

// A file that exists but cannot be opened is reported with its path and reason. Save asks before
// replacing it and keeps the old bytes under the backup name.
void ConfigFileTest::fileThatCannotBeOpenedIsReportedAndKept()
{
    TestInstallDir dir;
    const std::string sample = SampleFile();
    dir.Write(kFile, sample);
    // Mode 0 removes every right on the file, so the unprivileged identity cannot open it.
    chmod(dir.File(kFile).c_str(), 0);
    // The folder stays fully writable, so the unprivileged save can still write the backup and the
    // new file.
    chmod(dir.Path().c_str(), 0777);
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    // Started as root, the read would succeed, so the start itself runs under the unprivileged
    // identity.
    AsUnprivilegedUser([&] { dlg.OnInitDialog(); });
    QVERIFY(dlg.ConfigUnreadable());
    // The whole message is compared, including the full file path and the CR LF between its two
    // sentences.
    QCOMPARE(ShownTexts(ui), std::vector<std::string>{"The configuration file " + dir.File(kFile) +
                                                      " cannot be read: Access is denied.\r\nThe pages "
                                                      "show the default settings; Save and Commit ask "
                                                      "before they replace the file."});

    // Save asks; OK keeps the file it could not read under the backup name.
    dlg.OnSettingsChanged();
    ui.answers = {IConsoleUi::ANSWER_OK};
    // The click handler is called directly under the unprivileged identity, so the replacement
    // meets the same rights as the failed read.
    AsUnprivilegedUser([&] { dlg.OnBnClickedSave(); });
    chmod(dir.Path().c_str(), 0700);
    QCOMPARE(ui.shown.size(), size_t{2});
    QCOMPARE(ui.shown[1].buttons, IConsoleUi::OK_CANCEL);
    // Gives the owner read rights on the backup, so the test can read it back also when it does
    // not run as root.
    chmod(dir.File(std::string(kFile) + ".bak").c_str(), 0600);
    QCOMPARE(dir.Read(std::string(kFile) + ".bak"), sample);
    kestrin::CMarkup xml;
    QVERIFY(xml.SetDoc(dir.Read(kFile)));
    QVERIFY(xml.FindElem("kestrin-agent-config"));
    // The write succeeded, so no change is left pending and Save turns off.
    QVERIFY(!dlg.SaveButton()->isEnabled());
}

// A folder with read and execute rights but no write right makes the save inside Commit fail. The
// user sees the access message, the file is unchanged, the service is not restarted, and both
// buttons stay enabled so the user can try again.
void ConfigFileTest::folderWithoutWriteRightsShowsAccessDenied()
{
    TestInstallDir dir;
    const std::string sample = SampleFile();
    dir.Write(kFile, sample);
    ScriptedUi ui;
    FakeServiceControl services;
    services.services[kAgentServiceName].state = kestrin::SERVICE_RUNNING;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    dlg.OnSettingsChanged();

    // Mode 0555 takes the write right away from everyone; as root it would have no effect, hence
    // the unprivileged click below.
    chmod(dir.Path().c_str(), 0555);
    AsUnprivilegedUser([&] { QTest::mouseClick(dlg.CommitButton(), Qt::LeftButton); });
    // Write rights come back right after the click, so the read below and the handling of the
    // folder afterwards are not affected.
    chmod(dir.Path().c_str(), 0700);

    QCOMPARE(ShownTexts(ui), std::vector<std::string>{"Access denied when creating config file. "
                                                      "Program needs to be run under administrator "
                                                      "account"});
    QCOMPARE(ui.shown[0].caption, std::string("KaController"));
    QCOMPARE(dir.Read(kFile), sample);
    QVERIFY(services.calls.empty());  // no restart after a failed save
    // The failed save leaves the change pending, so Commit and Save remain clickable for another
    // attempt.
    QVERIFY(dlg.CommitButton()->isEnabled());
    QVERIFY(dlg.SaveButton()->isEnabled());
}

// A reference file must come out of a load and a save byte for byte. After the agent loader has
// run on it, a new console must restore the same bytes from what the agent left.
void ConfigFileTest::goldenRoundTripThroughTheAgentLoader()
{
    TestInstallDir dir;
    const std::string sample = SampleFile();
    // An empty sample would leave the round trip nothing to prove, so a missing reference file
    // fails here.
    QVERIFY(!sample.empty());
    dir.Write(kFile, sample);
    ScriptedUi ui;
    FakeServiceControl services;
    {
        CKaControllerDlg dlg(&services, false);
        dlg.OnInitDialog();
        QVERIFY(ui.shown.empty());
        QCOMPARE(dlg.SaveConfigFile(), 0);
        // Loading and saving change no byte of the reference file.
        QCOMPARE(dir.Read(kFile), sample);
    }

    // The agent reads what the console wrote (and moves the passwords to the credential store).
    {
        AgentLoader agent(dir.Path());
        QCOMPARE(agent.Load(), 0);
        const CKaConfig& cfg = agent.Cfg();
        QCOMPARE(cfg.m_general.m_strUserName, std::string("svc-kestrin@corp.example.com"));
        QCOMPARE(cfg.m_general.m_strPassword, std::string("Svc-Acct#2024"));
        QCOMPARE(cfg.m_aclList.size(), size_t{3});
        QCOMPARE(cfg.m_incExcNetList.size(), size_t{3});
        QCOMPARE(cfg.m_customLogFmtList.size(), size_t{1});
        QCOMPARE(cfg.m_serverList.size(), size_t{3});        // AD, Exchange, eDirectory
        QCOMPARE(cfg.m_syslogServerList.size(), size_t{2});
        QCOMPARE(agent.VmSources(), size_t{2});
        QCOMPARE(cfg.m_serverCert.m_strName, std::string("kestrin-agent.corp.example"));
    }
    QVERIFY(dir.Read(kFile) != sample);  // the passwords are blanked in the file now

    // A console started on that file takes the passwords from the store and writes the
    // original file again.
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    // at(1) throws if fewer than two sources were read, so a missing second source fails instead
    // of reading out of range.
    QCOMPARE(dlg.VMPage()->m_sourceList.at(1)->m_strPassword, std::string("Vc@Admin-Pass9"));
    QCOMPARE(dlg.SaveConfigFile(), 0);
    // The save writes the original sample again, passwords included, from values the file itself
    // no longer held.
    QCOMPARE(dir.Read(kFile), sample);
}

// Passwords typed in the clear into the file are the passwords: the console shows and uses
// them as they stand and saves them protected.
void ConfigFileTest::clearPasswordsAreReadAndSavedProtected()
{
    // Each password is given in the clear, one of them XML-escaped; the pages must hold the
    // decoded text, and the saved file must no longer contain any of the clear forms.
    TestInstallDir dir;
    dir.Write(kFile,
              std::string(kHead) +
                  "<general-settings>\r\n<authentication username=\"svc\" netbiosdomain=\"corp\" "
                  "password=\"Svc2024Base64Only+/abc\"/>\r\n</general-settings>\r\n"
                  "<vmmonitor-settings>\r\n<vmsource-entry name=\"esx1\" type=\"VMware-ESXi\" "
                  "address=\"10.0.0.5\" port=\"443\" username=\"root\" password=\"vc &amp; pw\"/>\r\n"
                  "</vmmonitor-settings>\r\n"
                  "<servercert name=\"a\" subjectcn=\"a\" subjaltname=\"\" expiry=\"\" issuer=\"\" cert=\"\" "
                  "password=\"AAAAAAAAAAAAAAAAAAAAAA\"/>\r\n"
                  "<mdm-agent-config>\r\n<mdm vendor=\"AirWatch\" hipinterval=\"15\"/>\r\n"
                  "<api username=\"u\" serveraddress=\"mdm.example\" tenantcode=\"t\" password=\"api-pw\"/>\r\n"
                  "<eventnotification username=\"e\" port=\"5011\" password=\"evt-pw\"/>\r\n"
                  "</mdm-agent-config>\r\n" +
                  kTail);
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    // A value that merely looks encoded is kept as the password itself and is not decoded.
    QCOMPARE(dlg.SetupPage()->m_general.m_strPassword, std::string("Svc2024Base64Only+/abc"));
    // The escaped ampersand in the file reaches the page as a plain "&".
    QCOMPARE(dlg.VMPage()->m_sourceList.at(0)->m_strPassword, std::string("vc & pw"));
    QVERIFY(dlg.CertificatePage()->Cert());
    QCOMPARE(dlg.CertificatePage()->Cert()->m_strPassword, std::string("AAAAAAAAAAAAAAAAAAAAAA"));
    QCOMPARE(dlg.MdmSetupPage()->m_setup.m_strApiPassword, std::string("api-pw"));
    QCOMPARE(dlg.MdmSetupPage()->m_setup.m_strEvtPassword, std::string("evt-pw"));

    QCOMPARE(dlg.SaveConfigFile(), 0);
    const std::string saved = dir.Read(kFile);
    // The trailing quote in the certificate entry matches only an attribute value that is exactly
    // those characters, so a protected value that happens to start with them still passes.
    for (const char* clear : {"Svc2024Base64Only", "vc &amp; pw", "AAAAAAAAAAAAAAAAAAAAAA\"", "api-pw", "evt-pw"})
        QVERIFY2(saved.find(clear) == std::string::npos, clear);
    // A fresh console turns the protected values back into the same clear passwords.
    CKaControllerDlg again(&services, false);
    again.OnInitDialog();
    QCOMPARE(again.SetupPage()->m_general.m_strPassword, std::string("Svc2024Base64Only+/abc"));
    QCOMPARE(again.MdmSetupPage()->m_setup.m_strApiPassword, std::string("api-pw"));
}

// Clear passwords that cannot be protected (bytes that are not UTF-8, control characters) are
// saved as they were read, byte for byte, also after the editors ran over them unchanged; such
// text typed into a password field is refused with the field's message.
void ConfigFileTest::unprotectablePasswordsKeepTheirBytes()
{
    // Each password carries bytes or characters the console cannot protect. After three editors
    // are opened and confirmed without touching those fields, the save must still write them
    // verbatim. Typed into the editors, the same kind of text must be refused with each field's
    // own message.
    TestInstallDir dir;
    dir.Write(kFile,
              std::string(kHead) +
                  "<general-settings>\r\n<authentication username=\"svc\" netbiosdomain=\"corp\" "
                  "password=\"P\xE4ss\"/>\r\n<edirectory base-dn=\"\" bind-dn=\"cn=a\" bind-password=\"Tab\tpw1\"/>"
                  "\r\n</general-settings>\r\n"
                  "<vmmonitor-settings>\r\n<vmsource-entry name=\"esx1\" type=\"VMware-ESXi\" "
                  "address=\"10.0.0.5\" port=\"443\" username=\"root\" password=\"vc\x7Fpw\" update-interval=\"30\"/>\r\n"
                  "</vmmonitor-settings>\r\n"
                  "<mdm-agent-config>\r\n<mdm vendor=\"Airwatch\" hipinterval=\"15\"/>\r\n"
                  "<api username=\"u\" serveraddress=\"mdm.example\" tenantcode=\"t\" password=\"api\xE4\"/>\r\n"
                  "<eventnotification username=\"e\" port=\"5011\" password=\"evt\tpw\"/>\r\n"
                  "</mdm-agent-config>\r\n" +
                  kTail);
    // The exact attribute texts that must reappear, byte for byte, in the saved file.
    const char* const kept[] = {"password=\"P\xE4ss\"", "bind-password=\"Tab\tpw1\"", "password=\"vc\x7Fpw\"",
                                "password=\"api\xE4\"", "password=\"evt\tpw\""};
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    // Looks for a line edit named "c" plus the id, first on the authentication tab and then on the
    // eDirectory tab; the `!edit` test stops at the first hit. It returns null if neither tab has
    // the field, and callers dereference the result at once.
    auto setupEdit = [](const CKaSetupEditDlg& editor, int id) {
        QLineEdit* edit = nullptr;
        for (int tab : {CKaSetupEditDlg::TAB_AUTH, CKaSetupEditDlg::TAB_EDIR})
            if (!edit)
                edit = editor.TabPage(static_cast<CKaSetupEditDlg::Tab>(tab))
                           ->findChild<QLineEdit*>(QStringLiteral("c%1").arg(id));
        return edit;
    };

    // The editors copy the password fields along with the fields changed beside them.
    ui.dialogs.push_back([&](QDialog& d) {
        auto& editor = static_cast<CKaSetupEditDlg&>(d);
        setupEdit(editor, 1028)->setText("svc2");
        setupEdit(editor, 1050)->setText("o=corp");
        editor.OnOK();
    });
    dlg.SetupPage()->OnBnClickedEdit();
    // Checks the first source so that Edit opens the dialog for it.
    dlg.VMPage()->SourceList()->SetChecked(0, true);
    ui.dialogs.push_back([](QDialog& d) {
        auto& source = static_cast<CSetupVMSourceDlg&>(d);
        source.PortEdit()->setText("444");
        source.OnOK();
    });
    dlg.VMPage()->OnBnClickedEdit();
    // The MDM editor is saved with nothing changed, so its passwords pass through the editor as
    // read.
    ui.dialogs.push_back([](QDialog& d) { static_cast<CKaMdmSetupEditDlg&>(d).OnBnClickedSave(); });
    dlg.MdmSetupPage()->OnBnClickedEdit();
    // These checks show that the edits reached the pages while the passwords were carried along.
    QCOMPARE(dlg.SetupPage()->m_general.m_strBaseDn, std::string("o=corp"));
    QCOMPARE(dlg.VMPage()->m_sourceList.at(0)->m_strPort, std::string("444"));
    QCOMPARE(dlg.SaveConfigFile(), 0);
    const std::string saved = dir.Read(kFile);
    for (const char* attribute : kept)
        QVERIFY2(saved.find(attribute) != std::string::npos, attribute);
    CKaControllerDlg again(&services, false);
    again.OnInitDialog();
    // A fresh console reads the kept bytes back unchanged.
    QCOMPARE(again.SetupPage()->m_general.m_strPassword, std::string("P\xE4ss"));
    QCOMPARE(again.MdmSetupPage()->m_setup.m_strEvtPassword, std::string("evt\tpw"));

    // Typed into a field, such text is refused with the field's message and not stored.
    ui.shown.clear();
    {
        // The editor is built directly on the setup page, without the dialog queue. Setting a
        // field's text runs its check at once, so the messages appear before any OK.
        CKaSetupEditDlg editor(dlg.SetupPage(), &dlg, nullptr);
        setupEdit(editor, 1029)->setText("new\tpw");
        setupEdit(editor, 1052)->setText("new\x7Fpw");
        QCOMPARE(ShownTexts(ui), (std::vector<std::string>{"Password cannot contain control characters",
                                        "Bind Password cannot contain control characters"}));
        // The working copy still holds the values from the file, so refused text is never stored.
        QCOMPARE(editor.Working().m_strPassword, std::string("P\xE4ss"));
        QCOMPARE(editor.Working().m_strBindPassword, std::string("Tab\tpw1"));
        // A plain space is not a control character, so this value is accepted and stored.
        setupEdit(editor, 1029)->setText("new pw");
        QCOMPARE(editor.Working().m_strPassword, std::string("new pw"));
    }
    ui.shown.clear();
    {
        CSetupVMSourceDlg source(dlg.VMPage()->m_sourceList.at(0).get(), nullptr);
        source.PasswordEdit()->setText("a\nb");
        source.OnOK();
        // OK with a line break in the password shows the message and rejects the dialog.
        QCOMPARE(source.result(), int(QDialog::Rejected));
        CKaMdmSetupEditDlg mdm(dlg.MdmSetupPage()->m_setup, nullptr);
        mdm.EvtPassword()->setText("a\tb");
        // This first save is refused because of the tab in the event password.
        mdm.OnBnClickedSave();
        mdm.EvtPassword()->setText("ab");
        // With the event password fixed, the API password gets a two-byte UTF-8 sequence that the
        // check also counts as a control character, as the third message shows.
        mdm.ApiPassword()->setText(QString::fromUtf8("a\xC2\x85" "b"));
        mdm.OnBnClickedSave();
        QCOMPARE(mdm.result(), int(QDialog::Rejected));
        QCOMPARE(ShownTexts(ui), (std::vector<std::string>{"Password cannot contain control characters",
                                        "Event Notification Password cannot contain control characters",
                                        "API Password cannot contain control characters"}));
        // A rejected editor leaves the page's stored API password with its original bytes.
        QCOMPARE(dlg.MdmSetupPage()->m_setup.m_strApiPassword, std::string("api\xE4"));
    }
}

// Expands to the program entry point that runs ConfigFileTest under the console test host.
KA_CONSOLE_TEST_MAIN(ConfigFileTest)
#include "config_file_test.moc"
