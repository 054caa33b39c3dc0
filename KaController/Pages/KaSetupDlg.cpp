/*
 * The Setup page shows the general settings as a read-only list of label/value rows and keeps an
 * access control list edited through six buttons. ReadSettings loads the general settings, the ACL
 * entries and the syslog profiles from the configuration XML, then redraws both lists.
 * WriteSettings writes the same three sections back. The ACL rows mirror m_aclList by position, so
 * a row index always addresses the same entry. Each accepted change redraws what it touched and
 * calls SettingsChanged(), which enables the main dialog's Commit and Save.
 */
#include "KaController/Pages/KaSetupDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/Pages/PageWidgets.h"
#include "KaController/Pages/SectionList.h"
#include "KaController/Pages/SetupAclDlg.h"
#include "KaController/Pages/SetupEditDlg.h"
#include "common/config/NetbiosDomain.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr char kTooManyForEdit[] = "Only one entry can be selected for edit.";
constexpr char kTooManyForMove[] = "Only one entry can be selected for move.";

// Labels in row order; RefreshSummary's values array must name the matching fields in this same
// order, because both are indexed by row. Listing more labels than SUMMARY_ROWS fails to compile.
const char* const kSummaryLabels[CKaSetupDlg::SUMMARY_ROWS] = {
    "Service Logon Account Username for Active Directory",
    "Enable Security Log Monitor",
    "Security Log Monitor Frequency (sec.)",
    "Enable Server Session Read",
    "Server Session Read Frequency (sec.)",
    "Novell eDirectory Query Interval (sec.)",
    "Enable WMI Probing",
    "WMI Probing Interval (min.)",
    "Enable User Identification Timeout",
    "User Identification Timeout (min.)",
    "Kestrin Service TCP Port",
    "Enable Kestrin XML API",
    "Kestrin XML API TCP Port",
    "Enable Syslog Service",
    "Syslog TCP/UDP Port",
    "Novell eDirectory Search Base",
    "Novell eDirectory Bind Distinguished Name",
    "Novell eDirectory Search Filter",
    "Novell eDirectory Server Domain Prefix",
    "Enable SSL for Novell eDirectory",
    "Verify Server Certificate for Novell eDirectory",
};

// Any nonzero flag reads "Yes".
std::string YesNo(int flag)
{
    return flag ? "Yes" : "No";
}

// The four cells of one ACL row in column order: name, Allow or Deny, from address and to address.
QStringList AclRowTexts(const kestrin::CConfigACL& entry)
{
    return {Qs(entry.m_strName), entry.m_bAllow ? QStringLiteral("Allow") : QStringLiteral("Deny"),
            Qs(entry.m_strFrom), Qs(entry.m_strTo)};
}

}  // namespace

CKaSetupDlg::CKaSetupDlg(QWidget* parent) : CKaPage(tr("Setup"), parent, false)
{
    // A value too long for the room left beside its label is cut with "…" and shown whole as
    // its tool tip.
    m_pSummary = TextList({{tr("Setup"), 330}, {QString(), 280}}, this);
    // Every row is created here with an empty value, because RefreshSummary sets column 1 of each
    // row by index and needs all SUMMARY_ROWS rows to exist.
    for (const char* label : kSummaryLabels)
        AddTextRow(m_pSummary, {tr(label), QString()});
    Body()->addWidget(m_pSummary, 3);

    auto* editRow = new QHBoxLayout;
    editRow->addStretch(1);
    connect(AddButton(editRow, tr("Edit")), &QPushButton::clicked, this, [this] { OnBnClickedEdit(); });
    Body()->addLayout(editRow);

    auto* group = new QGroupBox(tr("Access Control List"), this);
    auto* groupLayout = new QVBoxLayout(group);
    m_pAclList = new CCheckList({{tr("Name"), 150}, {tr("Action"), 60}, {tr("From IP Address"), 150},
                                 {tr("To IP Address"), 150}},
                                group);
    groupLayout->addWidget(m_pAclList);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // The member pointer is copied into h because a lambda cannot capture a structured binding
    // before C++20.
    const std::pair<const char*, void (CKaSetupDlg::*)()> commands[] = {
        {"Add", &CKaSetupDlg::OnBnClickedAclAdd},         {"Edit", &CKaSetupDlg::OnBnClickedAclEdit},
        {"Delete", &CKaSetupDlg::OnBnClickedAclDelete},   {"Clone", &CKaSetupDlg::OnBnClickedAclClone},
        {"Move Up", &CKaSetupDlg::OnBnClickedAclMoveUp},  {"Move Down", &CKaSetupDlg::OnBnClickedAclMoveDown},
    };
    for (const auto& [text, handler] : commands)
        connect(AddButton(buttons, tr(text)), &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
    groupLayout->addLayout(buttons);
    Body()->addWidget(group, 2);

    // Shows m_general's initial values until settings are read.
    RefreshSummary();
}

void CKaSetupDlg::ReadSettings(kestrin::CMarkup* xml)
{
    // With no XML nothing is read, but both lists are still redrawn from what the page holds.
    if (xml) {
        if (kestrin::XmlEnterChild(*xml, "general-settings")) {
            m_general.FromXml(*xml, 0);
            kestrin::XmlLeaveElem(*xml);
        }
        ForEachSectionEntry(*xml, "acl-settings", [&](const std::string& tag) {
            // Tags other than acl-entry are skipped, and so is every entry beyond MAX_ACL_ENTRIES.
            // An entry whose FromXml returns nonzero is dropped, and the unique_ptr frees it.
            if (tag != "acl-entry" || m_aclList.size() >= MAX_ACL_ENTRIES)
                return;
            std::unique_ptr<kestrin::CConfigACL> entry(kestrin::CConfigACL::CreateInstance());
            if (entry && entry->FromXml(*xml) == 0)
                m_aclList.push_back(std::move(entry));
        });
        ForEachSectionEntry(*xml, "syslog-profiles", [&](const std::string& tag) {
            // field-identifier profiles are read with mode 1 and regex-identifier profiles with
            // mode 0. Other tags, and profiles beyond MAX_PROFILES, are skipped.
            const bool field = tag == "field-identifier";
            if ((!field && tag != "regex-identifier") || m_profileList.size() >= MAX_PROFILES)
                return;
            std::unique_ptr<kestrin::CConfigSyslogProfile> profile(
                kestrin::CConfigSyslogProfile::CreateInstance());
            if (profile && profile->FromXml(*xml, field ? 1 : 0) == 0)
                m_profileList.push_back(std::move(profile));
        });
    }
    RefreshSummary();
    RefreshAclList();
}

void CKaSetupDlg::WriteSettings(std::string& out)
{
    // Sections are written in the order ReadSettings reads them, with CRLF line ends.
    out += "<general-settings>\r\n";
    m_general.ToXml(out);
    out += "</general-settings>\r\n";
    WriteSectionList(out, "acl-settings", m_aclList);
    WriteSectionList(out, "syslog-profiles", m_profileList);
}

void CKaSetupDlg::RefreshSummary()
{
    const kestrin::CConfigGeneral& g = m_general;
    // One value per row of kSummaryLabels, in the same order. Flags are shown as Yes or No, and
    // strings as stored.
    const std::string values[SUMMARY_ROWS] = {
        g.m_strUserName,       YesNo(g.m_bSecurityLogEnabled), g.m_strSecurityLogInterval,
        YesNo(g.m_bSessionEnabled), g.m_strSessionInterval,    g.m_strEdirInterval,
        YesNo(g.m_bWmiEnabled), g.m_strProbeInterval,          YesNo(g.m_bTimeoutEnabled),
        g.m_strEntryTimeout,   g.m_strListeningPort,           YesNo(g.m_bXmlApiEnabled),
        g.m_strXmlApiPort,     YesNo(g.m_bSyslogEnabled),      g.m_strSyslogPort,
        g.m_strBaseDn,         g.m_strBindDn,                  g.m_strSearchFilter,
        g.m_strDomainPrefix,   YesNo(g.m_bUseSsl),             YesNo(g.m_bVerifyCertificate),
    };
    for (int row = 0; row < SUMMARY_ROWS; ++row)
        m_pSummary->topLevelItem(row)->setText(1, Qs(values[row]));
}

void CKaSetupDlg::AddAclRow(const kestrin::CConfigACL* entry)
{
    if (entry)
        m_pAclList->AddRow(AclRowTexts(*entry));
}

void CKaSetupDlg::RefreshAclList()
{
    m_pAclList->ClearRows();
    for (const auto& entry : m_aclList)
        AddAclRow(entry.get());
}

// Serves as CloneCheckedEntries' copier. It returns null when CreateInstance fails, and the caller
// owns the copy.
kestrin::CConfigACL* CKaSetupDlg::CopyAcl(const kestrin::CConfigACL& source)
{
    kestrin::CConfigACL* copy = kestrin::CConfigACL::CreateInstance();
    if (copy)
        copy->CopyFrom(source);
    return copy;
}

void CKaSetupDlg::OnBnClickedEdit()
{
    // The editor works on this page directly. On acceptance the domains are derived again from the
    // possibly changed user name before the summary is redrawn.
    CKaSetupEditDlg editor(this, MainDlg(), this);
    if (ConsoleRunDialog(editor) != QDialog::Accepted)
        return;  // the page's settings and profiles are as they were
    DeriveDomains();
    RefreshSummary();
    SettingsChanged();
}

void CKaSetupDlg::DeriveDomains()
{
    const std::string& user = m_general.m_strUserName;
    // An empty user name leaves both domain fields as they were, and no warning is shown.
    if (user.empty())
        return;
    // The second run between "@" characters (empty runs skipped): user@dns.domain gives
    // dns.domain; the user name stays as typed.
    std::vector<std::string> tokens;
    size_t start = 0;
    // A trailing "@" sets start to size(); find then fails, the empty run is skipped and the loop
    // breaks.
    while (start <= user.size()) {
        const size_t at = user.find('@', start);
        const size_t end = at == std::string::npos ? user.size() : at;
        if (end > start)
            tokens.push_back(user.substr(start, end - start));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    m_general.m_strDnsDomain = tokens.size() > 1 ? tokens[1] : std::string();
    if (m_general.m_strDnsDomain.empty())
        ShowMessage(this, "In Authentication tab, user name needs to be in the format of "
                          "%USERNAME%@%USERDNSDOMAIN.");
    // An empty domain has no NetBIOS name; asking for it would only cost the lookup's retries.
    m_general.m_strNetbiosDomain = m_general.m_strDnsDomain.empty()
                                       ? std::string()
                                       : kestrin::GetNetbiosDomainName(m_general.m_strDnsDomain);
    // An empty DNS domain also leaves the NetBIOS name empty, so both warnings appear in turn.
    if (m_general.m_strNetbiosDomain.empty())
        ShowMessage(this, "For user name in Authentication tab, DNS lookup failed to find its "
                          "NetBIOS domain name.");
}

void CKaSetupDlg::OnBnClickedAclAdd()
{
    // The new entry is owned by the unique_ptr, so a cancelled dialog frees it.
    std::unique_ptr<kestrin::CConfigACL> entry(kestrin::CConfigACL::CreateInstance());
    if (!entry)
        return;
    CSetupACLAddDlg dialog(entry.get(), this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    // The row is added from the entry before ownership moves into m_aclList, which keeps the row
    // and list positions equal.
    AddAclRow(entry.get());
    m_aclList.push_back(std::move(entry));
    SettingsChanged();
}

void CKaSetupDlg::OnBnClickedAclEdit()
{
    // A negative row means there is no single checked entry. The bound check keeps the index
    // inside m_aclList.
    const int row = SingleCheckedRow(m_pAclList, this, kTooManyForEdit);
    if (row < 0 || static_cast<size_t>(row) >= m_aclList.size())
        return;
    kestrin::CConfigACL& entry = *m_aclList[static_cast<size_t>(row)];
    CSetupACLAddDlg dialog(&entry, this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    m_pAclList->SetRowTexts(row, AclRowTexts(entry));
    SettingsChanged();
}

void CKaSetupDlg::OnBnClickedAclDelete()
{
    // Remaining rows shift after a removal, so the whole list is rebuilt from m_aclList.
    if (!RemoveCheckedEntries(m_pAclList, m_aclList))
        return;
    RefreshAclList();
    SettingsChanged();
}

void CKaSetupDlg::OnBnClickedAclClone()
{
    const size_t before = m_aclList.size();
    // Clones are appended after the existing entries, so only the rows from the old size onward
    // are added.
    if (CloneCheckedEntries(m_pAclList, m_aclList, &kestrin::CConfigACL::m_strName, &CopyAcl) == 0)
        return;
    for (size_t i = before; i < m_aclList.size(); ++i)
        AddAclRow(m_aclList[i].get());
    SettingsChanged();
}

void CKaSetupDlg::MoveAcl(bool up)
{
    // A negative result means nothing moved; otherwise it is the entry's new row.
    const int to = MoveCheckedEntry(m_pAclList, this, m_aclList, up, kTooManyForMove);
    if (to < 0)
        return;
    RefreshAclList();
    m_pAclList->SetChecked(to, true);  // repeated clicks keep moving the same entry
    SettingsChanged();
}

void CKaSetupDlg::OnBnClickedAclMoveUp()
{
    MoveAcl(true);
}

void CKaSetupDlg::OnBnClickedAclMoveDown()
{
    MoveAcl(false);
}
