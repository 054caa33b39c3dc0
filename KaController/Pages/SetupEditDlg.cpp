/*
 * Builds the setup editor's tab pages and the dialog that holds them. The dialog copies the Setup
 * page's general settings and deep-copies its syslog profiles into members it owns. Each tab page
 * gets a pointer to that working copy and writes into it from its edits' textChanged and its check
 * boxes' clicked signals; a checked value is stored only when its check passes through
 * StoreChecked. The Syslog tab also edits the profile list through the profile dialog and consults
 * the Discovery page before deleting. OnOK copies the settings back and moves the profile list to
 * the Setup page; closing any other way leaves the page untouched.
 */
#include "KaController/Pages/SetupEditDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/SyslogProfileDlg.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Service name probed in the editor's constructor; the Credentials tab is added only when both the
// open call and the status call for it return 0.
constexpr char kCredentialService[] = "KestrinCredentialService";
// Upper bound for the monitor and probing intervals, matching the ranges in their messages; it
// exceeds a 32-bit int, so the ranges are kept in int64_t.
constexpr int64_t kMaxInterval = 4000000000LL;
// The highest port the editor takes for the agent's listening, XML API and syslog ports.
constexpr int64_t kHighestPort = 65534;

// Shown each time the user ticks WMI probing, before the flag is stored.
constexpr char kProbingWarning[] =
    "Quorvane Networks strongly recommends that you disable client probing on high-security "
    "networks.\r\nIf not correctly configured, client probing can pose a security risk that "
    "could result in the disclosure of service account credential information. \r\nInstead, "
    "Quorvane Networks strongly recommends using alternate methods for collecting IP "
    "address-to-username mappings, such as Veilgate, server monitoring, or syslog monitoring. "
    "\r\nIf you do choose enable client probing, be sure that you are aware of the security "
    "risks associated with this method. \r\nYou can learn more about Client Probing by going to "
    "our Client Probing page and more about alternate methods of gathering IP "
    "address-to-username mappings by going to our Kestrin Overview page.";

// Converts the edit's current text with Ss, the form in which settings are kept and numbers are
// parsed.
std::string Text(const QLineEdit* edit)
{
    return Ss(edit->text());
}

// Maps the check state to the 0/1 ints the settings use; any state other than unchecked, including
// partially checked, counts as 1.
int Flag(const QCheckBox* check)
{
    return check->checkState() != Qt::Unchecked ? 1 : 0;
}

// Texts for one row of the Syslog tab's four-column list: name, type, then the user and address
// columns. These come from the prefixes for a field profile and from the regexes otherwise.
// Example: a field profile named fw with prefixes user= and src= gives fw, Field, user=, src=.
QStringList ProfileRowTexts(const kestrin::CConfigSyslogProfile& p)
{
    // Any nonzero m_bFieldProfile counts as a field profile here.
    const bool field = p.m_bFieldProfile != 0;
    return {Qs(p.m_strName), field ? QStringLiteral("Field") : QStringLiteral("Regex"),
            Qs(field ? p.m_strUserNamePrefix : p.m_strUserNameRegex),
            Qs(field ? p.m_strAddressPrefix : p.m_strAddressRegex)};
}

}  // namespace

// ---- shared ----

CEditTabPage::CEditTabPage(kestrin::CConfigGeneral* work, QWidget* parent)
    : QWidget(parent), m_pWork(work)
{
}

// Adds a labelled edit filled with the setting's text and names it c<id>, so the control can be
// found by object name.
QLineEdit* CEditTabPage::AddEditRow(QFormLayout* form, int id, const QString& label,
                                    const std::string& text, bool password)
{
    QLineEdit* edit = AddEdit(form, label, text, password);
    edit->setObjectName(QStringLiteral("c%1").arg(id));
    return edit;
}

// Adds a check box on its own form row, named c<id> and ticked when the flag is nonzero;
// setChecked raises no clicked signal, so nothing is stored while the page is built.
QCheckBox* CEditTabPage::AddCheck(QFormLayout* form, int id, const QString& label, int flag)
{
    auto* check = new QCheckBox(label, this);
    check->setObjectName(QStringLiteral("c%1").arg(id));
    check->setChecked(flag != 0);
    form->addRow(check);
    return check;
}

// Only the leading number of the text is compared, so trailing characters do not fail the check; a
// value below low or above high does. Example: with low 1 and high 1440, 0 and 1441 are refused.
bool CEditTabPage::InRange(const QLineEdit* edit, int64_t low, int64_t high)
{
    const int64_t value = LeadingDecimal(Text(edit));
    return value >= low && value <= high;
}

// Unlike InRange, the whole text must be a port, not just its leading digits.
bool CEditTabPage::IsPort(const QLineEdit* edit, int64_t highest)
{
    return IsValidPort(Text(edit), highest);
}

// Returns valid unchanged, so callers can combine several checks. On failure the setting keeps its
// last stored text.
bool CEditTabPage::StoreChecked(const QLineEdit* edit, bool valid, std::string& setting, const char* message,
                                const QLineEdit* edited)
{
    if (valid) {
        setting = PasswordText(edit);
        return true;
    }
    // Without this test, every keystroke in one edit would repeat the message of a different edit
    // that is still invalid.
    if (edit == edited)
        ShowMessage(this, message);
    return false;
}

// ---- Authentication ----

CEditAuthDlg::CEditAuthDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    // Each page constructor keeps the same order: build the controls from the working copy,
    // connect the signals, then set m_bInit, so notifications raised while filling are ignored.
    auto* form = new QFormLayout(this);
    m_pUser = AddEditRow(form, 1028, tr("User name for Active Directory"), work->m_strUserName);
    m_pPassword = AddEditRow(form, 1029, tr("Password"), work->m_strPassword, true);
    // Both edits share one handler; the lambda passes the edit that changed, so only its message
    // can show.
    for (QLineEdit* edit : {m_pUser, m_pPassword})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { OnEnChangeEdit(edit); });
    m_bInit = true;
}

void CEditAuthDlg::OnEnChangeEdit(const QLineEdit* edited)
{
    if (!m_bInit)
        return;
    // The user name is stored as typed; only the password is checked, and it is refused when it
    // holds control characters.
    m_pWork->m_strUserName = Text(m_pUser);
    StoreChecked(m_pPassword, PasswordAcceptable(m_pPassword), m_pWork->m_strPassword,
                 "Password cannot contain control characters", edited);
}

// ---- Server Monitor ----

CEditSvrMonDlg::CEditSvrMonDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    auto* form = new QFormLayout(this);
    m_pSecurityLog = AddCheck(form, 1056, tr("Enable Security Log Monitor"), work->m_bSecurityLogEnabled);
    m_pSecurityInterval = AddEditRow(form, 1046, tr("Security Log Monitor Frequency (seconds)"),
                                     work->m_strSecurityLogInterval);
    m_pSession = AddCheck(form, 1057, tr("Enable Server Session Read"), work->m_bSessionEnabled);
    m_pSessionInterval = AddEditRow(form, 1047, tr("Server Session Read Frequency (seconds)"),
                                    work->m_strSessionInterval);
    m_pEdirInterval = AddEditRow(form, 1048, tr("Novell eDirectory Query Interval (seconds)"),
                                 work->m_strEdirInterval);
    // An interval edit is enabled only while its monitor is on; the eDirectory interval has no
    // switch and stays enabled.
    m_pSecurityInterval->setEnabled(work->m_bSecurityLogEnabled != 0);
    m_pSessionInterval->setEnabled(work->m_bSessionEnabled != 0);
    connect(m_pSecurityLog, &QCheckBox::clicked, this, [this] { OnBnClickedSecurityLog(); });
    connect(m_pSession, &QCheckBox::clicked, this, [this] { OnBnClickedSessionRead(); });
    for (QLineEdit* edit : {m_pSecurityInterval, m_pSessionInterval, m_pEdirInterval})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] {
            // Guards against the textChanged notifications raised before m_bInit is set.
            if (m_bInit)
                Validate(edit);
        });
    m_bInit = true;
}

void CEditSvrMonDlg::OnBnClickedSecurityLog()
{
    // Toggling re-runs the check with this interval as the edited one, so an invalid value shows
    // its message even as its edit becomes disabled.
    m_pWork->m_bSecurityLogEnabled = Flag(m_pSecurityLog);
    m_pSecurityInterval->setEnabled(m_pWork->m_bSecurityLogEnabled != 0);
    Validate(m_pSecurityInterval);
}

void CEditSvrMonDlg::OnBnClickedSessionRead()
{
    m_pWork->m_bSessionEnabled = Flag(m_pSession);
    m_pSessionInterval->setEnabled(m_pWork->m_bSessionEnabled != 0);
    Validate(m_pSessionInterval);
}

bool CEditSvrMonDlg::Validate(const QLineEdit* edited)
{
    // The three checks are separate statements rather than one && chain, so each valid interval is
    // stored even when an earlier one fails. Disabled intervals are still checked and stored.
    const bool security =
        StoreChecked(m_pSecurityInterval, InRange(m_pSecurityInterval, 1, kMaxInterval),
                     m_pWork->m_strSecurityLogInterval,
                     "The Security Log Monitor Frequency must be in the range of 1 - 4000000000 seconds", edited);
    const bool session =
        StoreChecked(m_pSessionInterval, InRange(m_pSessionInterval, 1, kMaxInterval), m_pWork->m_strSessionInterval,
                     "The Server Session Read Frequency must be in the range of 1 - 4000000000 seconds", edited);
    const bool edir =
        StoreChecked(m_pEdirInterval, InRange(m_pEdirInterval, 1, kMaxInterval), m_pWork->m_strEdirInterval,
                     "The Novell eEdirectory Query Interval must be in the range of 1 - 4000000000 seconds", edited);
    return security && session && edir;
}

// ---- Client Probing ----

CEditProbeDlg::CEditProbeDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    auto* form = new QFormLayout(this);
    m_pWmi = AddCheck(form, 1030, tr("Enable WMI Probing"), work->m_bWmiEnabled);
    m_pInterval = AddEditRow(form, 1045, tr("Probing Interval (minutes)"), work->m_strProbeInterval);
    connect(m_pWmi, &QCheckBox::clicked, this, [this] { OnBnClickedWmiProbing(); });
    connect(m_pInterval, &QLineEdit::textChanged, this, [this] { OnEnChangeInterval(); });
    m_bInit = true;
}

bool CEditProbeDlg::StoreInterval()
{
    // Passes its own edit as the edited one, so a refused interval always shows its message,
    // including right after a click on the check box.
    return StoreChecked(m_pInterval, InRange(m_pInterval, 1, kMaxInterval), m_pWork->m_strProbeInterval,
                        "The Probing Interval must be in the range of 1 - 4000000000 minutes", m_pInterval);
}

void CEditProbeDlg::OnBnClickedWmiProbing()
{
    // The warning appears on every tick, before the flag is stored; unticking stores 0 without a
    // message.
    if (Flag(m_pWmi)) {
        ShowMessage(this, kProbingWarning);
        m_pWork->m_bWmiEnabled = 1;
    } else {
        m_pWork->m_bWmiEnabled = 0;
    }
    // Re-checking the interval here shows its message again when it is invalid.
    StoreInterval();
}

void CEditProbeDlg::OnEnChangeInterval()
{
    if (m_bInit)
        StoreInterval();
}

// ---- Cache ----

CEditCacheDlg::CEditCacheDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    auto* form = new QFormLayout(this);
    m_pTimeout = AddCheck(form, 1054, tr("Enable User Identification Timeout"), work->m_bTimeoutEnabled);
    m_pMinutes = AddEditRow(form, 1031, tr("User Identification Timeout (minutes)"), work->m_strEntryTimeout);
    m_pMinutes->setEnabled(work->m_bTimeoutEnabled != 0);
    connect(m_pTimeout, &QCheckBox::clicked, this, [this] { OnBnClickedTimeout(); });
    connect(m_pMinutes, &QLineEdit::textChanged, this, [this] {
        if (m_bInit)
            Validate();
    });
    m_bInit = true;
}

void CEditCacheDlg::OnBnClickedTimeout()
{
    m_pWork->m_bTimeoutEnabled = Flag(m_pTimeout);
    m_pMinutes->setEnabled(m_pWork->m_bTimeoutEnabled != 0);
    Validate();
}

bool CEditCacheDlg::Validate()
{
    // 1440 minutes is one day. The timeout is checked whether or not it is enabled, and the
    // message shows on every failing change.
    return StoreChecked(m_pMinutes, InRange(m_pMinutes, 1, 1440), m_pWork->m_strEntryTimeout,
                        "The User Identification Timeout must be in the range of 1 - 1440 minutes", m_pMinutes);
}

// ---- Agent Service ----

CEditAgtSvcDlg::CEditAgtSvcDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    auto* form = new QFormLayout(this);
    m_pPort = AddEditRow(form, 1031, tr("Kestrin Service TCP Port"), work->m_strListeningPort);
    m_pXmlApi = AddCheck(form, 1044, tr("Enable Kestrin XML API"), work->m_bXmlApiEnabled);
    m_pXmlApiPort = AddEditRow(form, 1032, tr("Kestrin XML API TCP Port"), work->m_strXmlApiPort);
    m_pXmlApiPort->setEnabled(work->m_bXmlApiEnabled != 0);
    connect(m_pXmlApi, &QCheckBox::clicked, this, [this] { OnBnClickedXmlApi(); });
    for (QLineEdit* edit : {m_pPort, m_pXmlApiPort})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] {
            if (m_bInit)
                Validate(edit);
        });
    m_bInit = true;
}

void CEditAgtSvcDlg::OnBnClickedXmlApi()
{
    m_pWork->m_bXmlApiEnabled = Flag(m_pXmlApi);
    m_pXmlApiPort->setEnabled(m_pWork->m_bXmlApiEnabled != 0);
    // The XML API port is checked with itself as the edited one, so turning the API on or off
    // shows its message if the port is invalid.
    Validate(m_pXmlApiPort);
}

bool CEditAgtSvcDlg::Validate(const QLineEdit* edited)
{
    // Both checks always run. A text like 80a fails here because IsPort needs digits only, while
    // InRange would have read it as 80.
    const bool port = StoreChecked(m_pPort, IsPort(m_pPort, kHighestPort), m_pWork->m_strListeningPort,
                                   "The Kestrin Service TCP port must be in the range of 1 - 65534", edited);
    const bool xmlApiPort =
        StoreChecked(m_pXmlApiPort, IsPort(m_pXmlApiPort, kHighestPort), m_pWork->m_strXmlApiPort,
                     "The Kestrin XML API TCP port must be in the range of 1 - 65534", edited);
    return port && xmlApiPort;
}

// ---- eDirectory ----

CEditEdirDlg::CEditEdirDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    auto* form = new QFormLayout(this);
    m_edits[0] = AddEditRow(form, 1050, tr("Search Base"), work->m_strBaseDn);
    m_edits[1] = AddEditRow(form, 1051, tr("Bind Distinguished Name"), work->m_strBindDn);
    m_edits[2] = AddEditRow(form, 1052, tr("Bind Password"), work->m_strBindPassword, true);
    m_edits[3] = AddEditRow(form, 1056, tr("Search Filter"), work->m_strSearchFilter);
    m_edits[4] = AddEditRow(form, 1055, tr("Server Domain Prefix (optional)"), work->m_strDomainPrefix);
    m_pUseSsl = AddCheck(form, 1053, tr("Use SSL"), work->m_bUseSsl);
    m_pVerify = AddCheck(form, 1054, tr("Verify Server Certificate"), work->m_bVerifyCertificate);
    // Each text change copies all five edits into the working copy; only the bind password is
    // checked.
    for (QLineEdit* edit : m_edits)
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { OnEnChangeEdit(edit); });
    // The SSL and certificate flags are written directly on click, with no check.
    connect(m_pUseSsl, &QCheckBox::clicked, this, [this] { m_pWork->m_bUseSsl = Flag(m_pUseSsl); });
    connect(m_pVerify, &QCheckBox::clicked, this,
            [this] { m_pWork->m_bVerifyCertificate = Flag(m_pVerify); });
    m_bInit = true;
}

void CEditEdirDlg::OnEnChangeEdit(const QLineEdit* edited)
{
    if (!m_bInit)
        return;
    m_pWork->m_strBaseDn = Text(m_edits[0]);
    m_pWork->m_strBindDn = Text(m_edits[1]);
    StoreChecked(m_edits[2], PasswordAcceptable(m_edits[2]), m_pWork->m_strBindPassword,
                 "Bind Password cannot contain control characters", edited);
    m_pWork->m_strSearchFilter = Text(m_edits[3]);
    m_pWork->m_strDomainPrefix = Text(m_edits[4]);
}

// ---- Syslog ----

CEditSyslogDlg::CEditSyslogDlg(kestrin::CConfigGeneral* work, SyslogProfileList* profiles,
                               CKaControllerDlg* mainDlg, QWidget* parent)
    : CEditTabPage(work, parent), m_pProfiles(profiles), m_pMainDlg(mainDlg)
{
    auto* top = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pEnabled = AddCheck(form, 1031, tr("Enable Syslog Service"), work->m_bSyslogEnabled);
    m_pPort = AddEditRow(form, 1058, tr("Syslog Service Port"), work->m_strSyslogPort);
    m_pPort->setEnabled(work->m_bSyslogEnabled != 0);
    top->addLayout(form);
    connect(m_pEnabled, &QCheckBox::clicked, this, [this] { OnBnClickedSyslogService(); });
    connect(m_pPort, &QLineEdit::textChanged, this, [this] {
        if (m_bInit)
            Validate();
    });

    auto* group = new QGroupBox(tr("Syslog filters"), this);
    auto* groupLayout = new QVBoxLayout(group);
    // Four columns with width hints, in the order ProfileRowTexts fills them.
    m_pList = new CCheckList({{tr("Name"), 110}, {tr("Type"), 50}, {tr("User"), 150}, {tr("IP"), 135}}, group);
    groupLayout->addWidget(m_pList);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    connect(AddButton(buttons, tr("Add")), &QPushButton::clicked, this, [this] { OnBnClickedProfileAdd(); });
    connect(AddButton(buttons, tr("Edit")), &QPushButton::clicked, this, [this] { OnBnClickedProfileEdit(); });
    connect(AddButton(buttons, tr("Delete")), &QPushButton::clicked, this, [this] { OnBnClickedProfileDelete(); });
    connect(AddButton(buttons, tr("Clone")), &QPushButton::clicked, this, [this] { OnBnClickedProfileClone(); });
    groupLayout->addLayout(buttons);
    top->addWidget(group, 1);
    // Fills the list from the profile vector before m_bInit is set, so row i matches profile i;
    // the later handlers keep that match.
    RefreshProfileList();
    m_bInit = true;
}

void CEditSyslogDlg::OnBnClickedSyslogService()
{
    m_pWork->m_bSyslogEnabled = Flag(m_pEnabled);
    m_pPort->setEnabled(m_pWork->m_bSyslogEnabled != 0);
    Validate();
}

bool CEditSyslogDlg::Validate()
{
    // The syslog port is checked whether or not the service is on, and the message shows on every
    // failing change.
    return StoreChecked(m_pPort, IsPort(m_pPort, kHighestPort), m_pWork->m_strSyslogPort,
                        "The Syslog Service UDP/TCP port must be in the range of 1 - 65534", m_pPort);
}

void CEditSyslogDlg::AddProfileRow(const kestrin::CConfigSyslogProfile& profile)
{
    m_pList->AddRow(ProfileRowTexts(profile));
}

void CEditSyslogDlg::RefreshProfileList()
{
    m_pList->ClearRows();
    for (const auto& profile : *m_pProfiles)
        AddProfileRow(*profile);
}

kestrin::CConfigSyslogProfile* CEditSyslogDlg::CopyProfile(const kestrin::CConfigSyslogProfile& source)
{
    // CreateInstance can return null, and the caller then gets null; otherwise assignment copies
    // every field of source into the new instance.
    kestrin::CConfigSyslogProfile* copy = kestrin::CConfigSyslogProfile::CreateInstance();
    if (copy)
        *copy = source;
    return copy;
}

void CEditSyslogDlg::OnBnClickedProfileAdd()
{
    // The unique_ptr owns the new profile, so it is freed when the dialog is cancelled.
    std::unique_ptr<kestrin::CConfigSyslogProfile> profile(kestrin::CConfigSyslogProfile::CreateInstance());
    if (!profile)
        return;
    // Position -1 matches no list index, so the profile dialog's duplicate-name check compares
    // against every existing profile.
    CEditSyslogProfileAddDlg dialog(this, -1, profile.get(), this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    // The row is added before the profile is appended, keeping row index and vector index equal.
    AddProfileRow(*profile);
    m_pProfiles->push_back(std::move(profile));
}

void CEditSyslogDlg::OnBnClickedProfileEdit()
{
    // A negative row means no single row was checked; the index is also checked against the vector
    // so a row cannot index past its end.
    const int row = SingleCheckedRow(m_pList, this, "Only one entry can be selected for edit.");
    if (row < 0 || static_cast<size_t>(row) >= m_pProfiles->size())
        return;
    kestrin::CConfigSyslogProfile& profile = *(*m_pProfiles)[static_cast<size_t>(row)];
    // The profile dialog edits its own copy and writes into this profile only on its OK, so after
    // Cancel the row stays as it was.
    CEditSyslogProfileAddDlg dialog(this, row, &profile, this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    m_pList->SetRowTexts(row, ProfileRowTexts(profile));
}

bool CEditSyslogDlg::ProfileInUse(const std::string& name) const
{
    // With no main dialog or no Discovery page, nothing counts as in use and every checked profile
    // may be deleted.
    const CKaDiscoveryDlg* discovery = m_pMainDlg ? m_pMainDlg->DiscoveryPage() : nullptr;
    if (!discovery)
        return false;
    for (const auto& server : discovery->m_serverList) {
        // Only syslog servers are searched, and their profile names are compared exactly.
        if (server->m_nType != kestrin::SERVER_TYPE_SYSLOG)
            continue;
        for (const std::string& used : server->m_profileNames)
            if (used == name)
                return true;
    }
    return false;
}

void CEditSyslogDlg::OnBnClickedProfileDelete()
{
    // Rows are visited in list order; the first profile still in use stops the pass, and the
    // ones removed before it stay removed.
    const std::vector<int> rows = m_pList->CheckedRows();
    // Indices are collected first and erased afterwards, so every in-use check runs against the
    // unchanged vector.
    std::vector<size_t> remove;
    for (int row : rows) {
        const size_t i = static_cast<size_t>(row);
        if (i >= m_pProfiles->size())
            continue;
        if (ProfileInUse((*m_pProfiles)[i]->m_strName)) {
            ShowMessage(this, "Filter is currently in use by a Syslog Server, remove reference from "
                              "Discovery configuration");
            break;
        }
        remove.push_back(i);
    }
    // Erasing from the last collected index back keeps the earlier indices valid: with rows 1 and
    // 3 in list order, index 3 goes first, then 1.
    for (auto it = remove.rbegin(); it != remove.rend(); ++it)
        m_pProfiles->erase(m_pProfiles->begin() + static_cast<std::ptrdiff_t>(*it));
    // The list is rebuilt rather than edited row by row, so rows again match the vector.
    if (!remove.empty())
        RefreshProfileList();
}

void CEditSyslogDlg::OnBnClickedProfileClone()
{
    // The entries past the old size are the clones, and each gets a row at the end of the list in
    // vector order.
    const size_t before = m_pProfiles->size();
    CloneCheckedEntries(m_pList, *m_pProfiles, &kestrin::CConfigSyslogProfile::m_strName, &CopyProfile);
    for (size_t i = before; i < m_pProfiles->size(); ++i)
        AddProfileRow(*(*m_pProfiles)[i]);
}

// ---- Credentials ----

CEditCredDlg::CEditCredDlg(kestrin::CConfigGeneral* work, QWidget* parent) : CEditTabPage(work, parent)
{
    auto* form = new QFormLayout(this);
    m_pFile = AddCheck(form, 1130, tr("Import from File"), work->m_bCredPathEnabled);
    // The path and DN edits have no label and no check; each is enabled by its source check box.
    m_pPath = new QLineEdit(Qs(work->m_strCredPath), this);
    m_pPath->setObjectName(QStringLiteral("c1126"));
    form->addRow(m_pPath);
    m_pAgent = AddCheck(form, 1057, tr("Import from Kestrin Credential Agent"), work->m_bCredRodcEnabled);
    m_pDn = new QLineEdit(Qs(work->m_strCacheableDn), this);
    m_pDn->setObjectName(QStringLiteral("c1127"));
    form->addRow(m_pDn);
    form->addRow(new QLabel(tr("Create credential filter for configured User Group DNs"), this));
    // Sets the checks and the enabled state from the working copy before the signals are
    // connected.
    ShowFlags();
    connect(m_pFile, &QCheckBox::clicked, this, [this] { OnBnClickedImportFile(); });
    connect(m_pAgent, &QCheckBox::clicked, this, [this] { OnBnClickedImportAgent(); });
    for (QLineEdit* edit : {m_pPath, m_pDn})
        connect(edit, &QLineEdit::textChanged, this, [this] { OnEnChangeEdit(); });
    m_bInit = true;
}

void CEditCredDlg::ShowFlags()
{
    // setChecked from code raises no clicked signal, so syncing the boxes does not re-enter the
    // click handlers.
    m_pFile->setChecked(m_pWork->m_bCredPathEnabled != 0);
    m_pAgent->setChecked(m_pWork->m_bCredRodcEnabled != 0);
    m_pPath->setEnabled(m_pWork->m_bCredPathEnabled != 0);
    m_pDn->setEnabled(m_pWork->m_bCredRodcEnabled != 0);
}

// The two sources exclude each other: ticking one clears the other.
void CEditCredDlg::OnBnClickedImportFile()
{
    m_pWork->m_bCredPathEnabled = Flag(m_pFile);
    // Example: with the agent source on, ticking the file box sets the file flag to 1 and the
    // agent flag to 0; unticking the file box leaves both at 0.
    if (m_pWork->m_bCredPathEnabled)
        m_pWork->m_bCredRodcEnabled = 0;
    ShowFlags();
    // Both texts are stored again after every click.
    OnEnChangeEdit();
}

void CEditCredDlg::OnBnClickedImportAgent()
{
    m_pWork->m_bCredRodcEnabled = Flag(m_pAgent);
    if (m_pWork->m_bCredRodcEnabled)
        m_pWork->m_bCredPathEnabled = 0;
    ShowFlags();
    OnEnChangeEdit();
}

void CEditCredDlg::OnEnChangeEdit()
{
    if (!m_bInit)
        return;
    // Both texts are stored as typed, whether or not their source is enabled.
    m_pWork->m_strCredPath = Text(m_pPath);
    m_pWork->m_strCacheableDn = Text(m_pDn);
}

// ---- the editor ----

CKaSetupEditDlg::CKaSetupEditDlg(CKaSetupDlg* page, CKaControllerDlg* mainDlg, QWidget* parent)
    : CKaDialog(tr("Quorvane Networks Kestrin Agent Setup"), parent), m_pPage(page)
{
    // The dialog edits copies only; the page's own settings and profiles stay untouched until
    // OnOK.
    m_work.CopyFrom(page->m_general);
    // A profile whose copy cannot be made is left out of the working list.
    for (const auto& profile : page->m_profileList)
        if (kestrin::CConfigSyslogProfile* copy = CEditSyslogDlg::CopyProfile(*profile))
            m_profiles.emplace_back(copy);

    m_pTabs = new QTabWidget(this);
    m_pTabs->setUsesScrollButtons(false);  // every tab in sight
    m_pages[TAB_AUTH] = new CEditAuthDlg(&m_work, m_pTabs);
    m_pages[TAB_SERVER_MONITOR] = new CEditSvrMonDlg(&m_work, m_pTabs);
    m_pages[TAB_PROBING] = new CEditProbeDlg(&m_work, m_pTabs);
    m_pages[TAB_CACHE] = new CEditCacheDlg(&m_work, m_pTabs);
    m_pages[TAB_AGENT_SERVICE] = new CEditAgtSvcDlg(&m_work, m_pTabs);
    m_pages[TAB_EDIR] = new CEditEdirDlg(&m_work, m_pTabs);
    // The Syslog tab gets the working profile list, and the main dialog through which it reaches
    // the Discovery page's servers.
    m_pSyslog = new CEditSyslogDlg(&m_work, &m_profiles, mainDlg, m_pTabs);
    m_pages[TAB_SYSLOG] = m_pSyslog;
    m_pages[TAB_CREDENTIALS] = new CEditCredDlg(&m_work, m_pTabs);
    const char* const titles[TAB_COUNT] = {"Authentication", "Server Monitor", "Client Probing", "Cache",
                                           "Agent Service",  "eDirectory",     "Syslog",         "Credentials"};
    // Adds every tab but Credentials, in enum order; titles is indexed by the same enum.
    for (int tab = TAB_AUTH; tab < TAB_CREDENTIALS; ++tab)
        m_pTabs->addTab(m_pages[tab], tr(titles[tab]));

    // The Credentials tab only where the credential agent service is installed and answers.
    kestrin::SERVICE_STATUS status{};
    // Both calls must return 0; the filled-in status is not examined further. With no main dialog
    // the tab is left out.
    if (mainDlg && mainDlg->Services().OpenService(kCredentialService) == 0 &&
        mainDlg->Services().QueryServiceStatus(kCredentialService, status) == 0)
        m_pTabs->addTab(m_pages[TAB_CREDENTIALS], tr(titles[TAB_CREDENTIALS]));
    else
        m_pages[TAB_CREDENTIALS]->hide();
    Body()->addWidget(m_pTabs);
    resize(700, 460);
}

void CKaSetupEditDlg::OnOK()
{
    // The pages keep pointing at m_work, which stays valid until the dialog is destroyed.
    m_pPage->m_general.CopyFrom(m_work);
    // The list is moved, so the page takes over the working profiles without copying them. The
    // clear leaves the member empty, and the Syslog tab, which still points at it, sees an empty
    // list.
    m_pPage->m_profileList = std::move(m_profiles);
    m_profiles.clear();
    accept();
}
