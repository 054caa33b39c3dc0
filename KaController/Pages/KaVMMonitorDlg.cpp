/*
 * Keeps the VM information sources that the page reads from and writes to the settings document,
 * with one checkable row per source, and opens CSetupVMSourceDlg to create or change one. The
 * dialog edits a working copy kept current by its widgets' signals; on OK it normalizes the
 * numbers, checks every field and only then copies the copy into the caller's entry, after which
 * Add and Edit check the name is unique. Deleted sources wait in m_deleted so that WriteSettings
 * can remove their stored passwords. Live statuses from the agent fill the Status column and are
 * lost on any rebuild of the rows.
 */
#include "KaController/Pages/KaVMMonitorDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/Pages/SectionList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The dialog's combo box lists these in order, so item 0 is type 1 and item 1 is type 2; any other
// stored type opens with no item chosen.
const char* const kTypeNames[] = {"VMware-ESXi", "VMware-vCenter"};  // item + 1 is the type

// The widest the list's Name, Host and Type columns grow for their texts (pixels): the list is
// about 550 pixels wide at the window's default size, and these caps leave the Status column
// the room for "Disconnected".
constexpr int kNameCap = 75;
constexpr int kHostCap = 195;
constexpr int kTypeCap = 110;

}  // namespace

CKaVMMonitorDlg::CKaVMMonitorDlg(QWidget* parent) : CKaPage(tr("VM Information Sources"), parent, false)
{
    auto* group = new QGroupBox(tr("VM Information Sources"), this);
    auto* layout = new QVBoxLayout(group);
    m_pList = new CCheckList({{tr("Name"), kNameCap}, {tr("Enabled"), 60}, {tr("Host"), kHostCap},
                              {tr("Type"), kTypeCap}, {tr("Status"), 200}},
                             group);
    // The live Status column comes last and stays in view at the default size, as on the status
    // pages: Name, Host and Type are as wide as their texts up to their caps, a longer text (and
    // a status longer than the room left) is cut with "…" and shown whole as its tool tip.
    FitColumnsToContents(m_pList, LongLastText::Cut, {0, kNameCap, 0, kHostCap, kTypeCap});
    layout->addWidget(m_pList);
    auto* buttons = new QHBoxLayout;
    m_pCount = new QLabel(this);
    buttons->addWidget(m_pCount);
    buttons->addStretch(1);
    connect(AddButton(buttons, tr("Add")), &QPushButton::clicked, this, [this] { OnBnClickedAdd(); });
    connect(AddButton(buttons, tr("Edit")), &QPushButton::clicked, this, [this] { OnBnClickedEdit(); });
    connect(AddButton(buttons, tr("Delete")), &QPushButton::clicked, this, [this] { OnBnClickedDelete(); });
    layout->addLayout(buttons);
    Body()->addWidget(group, 1);
    SetSourceRow(-1, nullptr, QString());
}

void CKaVMMonitorDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml) {
        ForEachSectionEntry(*xml, "vmmonitor-settings", [&](const std::string& tag) {
            // Other tags are skipped and entries past MAX_SOURCES are dropped without notice; a
            // null CreateInstance result skips the entry.
            if (tag != "vmsource-entry" || m_sourceList.size() >= MAX_SOURCES)
                return;
            std::unique_ptr<kestrin::CConfigVMSource> source(kestrin::CConfigVMSource::CreateInstance());
            if (source) {
                source->FromXml(*xml, 0);
                m_sourceList.push_back(std::move(source));
            }
        });
    }
    // Runs with a null document too, so the count label is set either way.
    RefreshRows();
}

void CKaVMMonitorDlg::WriteSettings(std::string& out)
{
    std::vector<kestrin::CConfigVMSource*> sources;
    sources.reserve(m_sourceList.size());
    for (const auto& source : m_sourceList)
        sources.push_back(source.get());
    // FindSourceName returns 0 only when no current source has the name, so a deleted source whose
    // name is used again keeps its stored password.
    for (const auto& gone : m_deleted)
        if (FindSourceName(*gone, -1) == 0)
            gone->DeleteStoredPassword();
    // Cleared whether or not passwords were deleted, so each deletion is handled at one write
    // only.
    m_deleted.clear();
    kestrin::CConfigVMSource::WriteList(out, sources);
}

QString CKaVMMonitorDlg::CountText() const
{
    return m_pCount->text();
}

void CKaVMMonitorDlg::SetSourceRow(int row, const kestrin::CConfigVMSource* entry, const QString& status)
{
    if (entry)
        m_pList->SetRowTexts(row, {Qs(entry->m_strName), entry->m_bDisabled ? QStringLiteral("no") : QStringLiteral("yes"),
                                   Qs(entry->m_strPort.empty() ? entry->m_strAddress
                                                               : entry->m_strAddress + "/" + entry->m_strPort),
                                   QString::fromLatin1(kestrin::VMSourceTypeToName(entry->m_nType))});
    // The status goes to column 5, the Status column; an empty status leaves the old one in place.
    if (!status.isEmpty() && row >= 0 && row < m_pList->RowCount())
        m_pList->topLevelItem(row)->setText(5, status);
    // The count follows m_sourceList, not the rows, so callers change the list before calling.
    m_pCount->setText(tr("Total Count: %1").arg(m_sourceList.size()));
}

void CKaVMMonitorDlg::AddRow(const kestrin::CConfigVMSource& entry)
{
    SetSourceRow(m_pList->AddRow({}), &entry, QString());
}

void CKaVMMonitorDlg::RefreshRows()
{
    m_pList->ClearRows();
    for (const auto& source : m_sourceList)
        AddRow(*source);
    SetSourceRow(-1, nullptr, QString());
}

int CKaVMMonitorDlg::FindSourceName(const kestrin::CConfigVMSource& entry, int skip) const
{
    // Example: with sources "a" and "b", an entry named "b" gives -1 with skip -1 but 0 with skip
    // 1, so an edited source does not clash with itself.
    for (size_t i = 0; i < m_sourceList.size(); ++i)
        if (static_cast<int>(i) != skip && m_sourceList[i]->m_strName == entry.m_strName)
            return -1;
    return 0;
}

void CKaVMMonitorDlg::OnBnClickedAdd()
{
    std::unique_ptr<kestrin::CConfigVMSource> entry(kestrin::CConfigVMSource::CreateInstance());
    if (!entry)
        return;
    // A new entry shows the values it is written with when left as it opens (port 443).
    CSetupVMSourceDlg dialog(entry.get(), this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    // The limit and the name are checked only after the dialog is accepted; a refused entry is
    // discarded together with its edits.
    if (m_sourceList.size() >= MAX_SOURCES) {
        ShowMessage(this, FormatText("Max number of VM Information Source is %d", static_cast<int>(MAX_SOURCES)));
        return;
    }
    if (FindSourceName(*entry, -1) != 0) {
        ShowMessage(this, FormatText("VM Information Source %s exists", entry->m_strName.c_str()));
        return;
    }
    m_sourceList.push_back(std::move(entry));
    AddRow(*m_sourceList.back());
    SettingsChanged();
}

void CKaVMMonitorDlg::OnBnClickedEdit()
{
    // Rows match m_sourceList indexes one to one, since RefreshRows and AddRow add them in list
    // order.
    const int row = SingleCheckedRow(m_pList, this, "Only one entry can be selected for edit.");
    if (row < 0 || static_cast<size_t>(row) >= m_sourceList.size())
        return;
    kestrin::CConfigVMSource& entry = *m_sourceList[static_cast<size_t>(row)];
    // Saved before the dialog runs, because on OK the dialog writes straight into the entry; a
    // clashing name can then be put back.
    const std::string name = entry.m_strName;
    CSetupVMSourceDlg dialog(&entry, this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    if (FindSourceName(entry, row) != 0) {
        ShowMessage(this, FormatText("VM Information Source name cannot be changed to %s since it is used by "
                                     "another source",
                                     entry.m_strName.c_str()));
        // Only the name is restored; the dialog's other edits stay and the row is refreshed with
        // them.
        entry.m_strName = name;
    }
    SetSourceRow(row, &entry, QString());
    SettingsChanged();
}

void CKaVMMonitorDlg::OnBnClickedDelete()
{
    const std::vector<int> rows = m_pList->CheckedRows();
    // Erasing from the highest checked row down keeps the lower indexes valid: for rows {1, 3}, 3
    // goes first, then 1.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto i = static_cast<size_t>(*it);
        if (i >= m_sourceList.size())
            continue;
        // Kept rather than destroyed, so that the next WriteSettings can delete its stored
        // password.
        m_deleted.push_back(std::move(m_sourceList[i]));
        m_sourceList.erase(m_sourceList.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // With nothing checked, the rows and the settings are left as they are.
    if (rows.empty())
        return;
    RefreshRows();
    SettingsChanged();
}

void CKaVMMonitorDlg::OnSourceStatusMsg(const QString& name, const QString& status)
{
    const std::string source = Ss(name);
    // Every source with that name gets the status; an unknown name changes nothing.
    for (size_t i = 0; i < m_sourceList.size(); ++i)
        if (m_sourceList[i]->m_strName == source)
            SetSourceRow(static_cast<int>(i), nullptr, status);
}

// ---- CSetupVMSourceDlg ----

CSetupVMSourceDlg::CSetupVMSourceDlg(kestrin::CConfigVMSource* entry, QWidget* parent)
    : CKaDialog(tr("VM Information Source Configuration"), parent), m_pEntry(entry)
{
    // Edits work on this copy; the caller's entry changes only in OnOK.
    m_work.CopyFrom(*entry);
    auto* form = new QFormLayout;
    m_pName = AddEdit(form, tr("Name"), m_work.m_strName);
    m_pType = new QComboBox(this);
    for (const char* type : kTypeNames)
        m_pType->addItem(QString::fromLatin1(type));
    m_pType->setCurrentIndex(m_work.m_nType == 1 || m_work.m_nType == 2 ? m_work.m_nType - 1 : -1);
    form->addRow(tr("Type"), m_pType);
    m_pHost = AddEdit(form, tr("Host"), m_work.m_strAddress);
    m_pPort = AddEdit(form, tr("Port"), m_work.m_strPort);
    m_pUser = AddEdit(form, tr("Username"), m_work.m_strUserName);
    m_pPassword = AddEdit(form, tr("Password"), m_work.m_strPassword, true);
    m_pInterval = AddEdit(form, tr("Update Interval (sec)"), m_work.m_strUpdateInterval);
    m_pEnable = new QCheckBox(tr("Enable"), this);
    m_pEnable->setChecked(m_work.m_bDisabled == 0);
    form->addRow(m_pEnable);
    m_pTimeoutEnable = new QCheckBox(tr("Enable timeout when source is disconnected"), this);
    m_pTimeoutEnable->setChecked(m_work.m_bTimeoutEnabled != 0);
    form->addRow(m_pTimeoutEnable);
    m_pTimeout = AddEdit(form, tr("Timeout (hours)"), m_work.m_strTimeoutInterval);
    m_pTimeout->setEnabled(m_work.m_bTimeoutEnabled != 0);
    Body()->addLayout(form);

    // Each edit writes its own field of m_work through a pointer to member on every text change,
    // so these fields match the widgets when OnOK runs.
    const std::pair<QLineEdit*, std::string kestrin::CConfigVMSource::*> bound[] = {
        {m_pName, &kestrin::CConfigVMSource::m_strName},
        {m_pHost, &kestrin::CConfigVMSource::m_strAddress},
        {m_pPort, &kestrin::CConfigVMSource::m_strPort},
        {m_pUser, &kestrin::CConfigVMSource::m_strUserName},
        {m_pInterval, &kestrin::CConfigVMSource::m_strUpdateInterval},
        {m_pTimeout, &kestrin::CConfigVMSource::m_strTimeoutInterval},
    };
    for (const auto& [edit, field] : bound)
        connect(edit, &QLineEdit::textChanged, this, [this, f = field](const QString& t) { m_work.*f = Ss(t); });
    // The password is read through PasswordText, not the raw text, and is checked in OnOK with
    // PasswordAcceptable.
    connect(m_pPassword, &QLineEdit::textChanged, this, [this] { m_work.m_strPassword = PasswordText(m_pPassword); });
    // activated fires only on a choice the user makes; index + 1 is the type, matching the order
    // of kTypeNames.
    connect(m_pType, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            m_work.m_nType = index + 1;
    });
    // Checked means enabled, stored as m_bDisabled 0; unchecked stores 1.
    connect(m_pEnable, &QCheckBox::clicked, this, [this] { m_work.m_bDisabled = m_pEnable->isChecked() ? 0 : 1; });
    connect(m_pTimeoutEnable, &QCheckBox::clicked, this, [this] {
        m_work.m_bTimeoutEnabled = m_pTimeoutEnable->isChecked() ? 1 : 0;
        // The timeout edit can be used only while timeouts are enabled; its text stays in m_work
        // either way.
        m_pTimeout->setEnabled(m_work.m_bTimeoutEnabled != 0);
    });
    resize(420, sizeHint().height());
}

void CSetupVMSourceDlg::OnOK()
{
    // A number left empty is the one a file would read it as: its default, never 0.
    const kestrin::CConfigVMSource& defaults = kestrin::CConfigVMSource::Defaults();
    // Each of the three is rewritten in m_work itself, so the normalized text is what the checks
    // read and what is copied on OK.
    for (std::string kestrin::CConfigVMSource::*number : {&kestrin::CConfigVMSource::m_strPort,
                                                          &kestrin::CConfigVMSource::m_strUpdateInterval,
                                                          &kestrin::CConfigVMSource::m_strTimeoutInterval})
        m_work.*number = kestrin::ReadNumberText(m_work.*number, defaults.*number, {}, nullptr);
    const kestrin::CConfigVMSource& e = m_work;
    // Lengths are counted in QString characters after conversion with Qs, not in bytes.
    const auto chars = [](const std::string& text) { return Qs(text).size(); };
    const int64_t port = LeadingDecimal(e.m_strPort);
    const int64_t interval = LeadingDecimal(e.m_strUpdateInterval);
    const int64_t timeout = LeadingDecimal(e.m_strTimeoutInterval);
    // The checks run in order and stop at the first failure, which calls Refuse without accept()
    // or any change to m_pEntry. Example: port 8443 passes, 70000 is refused.
    if (e.m_strName.empty())
        Refuse("Name cannot be empty");
    else if (chars(e.m_strName) > 255)
        Refuse(FormatText("Maximum length for name is %d", 255));
    else if (e.m_nType != kestrin::VMSOURCE_TYPE_ESXI && e.m_nType != kestrin::VMSOURCE_TYPE_VCENTER)
        Refuse("Must select a type");
    else if (e.m_strAddress.empty())
        Refuse("Host cannot be empty");
    else if (chars(e.m_strAddress) > 64)
        Refuse(FormatText("Maximum length for host is %d", 64));
    else if (port < 0 || port >= 65536)  // taken as unsigned: a negative number is huge
        Refuse(FormatText("Invalid port number: %lld", static_cast<long long>(port)));
    else if (e.m_strUserName.empty())
        Refuse("Username cannot be empty");
    else if (chars(e.m_strUserName) > 255)
        Refuse(FormatText("Maximum length for user name is %d", 255));
    else if (!PasswordAcceptable(m_pPassword))
        Refuse("Password cannot contain control characters");
    else if (interval < 5 || interval > 600)
        Refuse(FormatText("Update interval must between %d and %d", 5, 600));
    else if (e.m_bTimeoutEnabled && (timeout < 2 || timeout > 10))
        Refuse(FormatText("Timeout value must between %d and %d", 2, 10));
    else {
        // Copies the whole working entry, normalized numbers included, before closing as accepted.
        m_pEntry->CopyFrom(m_work);
        accept();
    }
}
