/*
 * Backs the dialog that adds or edits one server of the Discovery page, and the dialog that adds
 * or edits one of its syslog filters. CServerAddDlg fills a working copy of the server and keeps
 * its own list of filters, each built from the server's two lists of profile names and event-type
 * texts. AddFilterRow and RefreshFilterList keep the check list and those two lists in step with
 * that filter list. The filter dialog writes into a filter owned by the server dialog and checks
 * its profile name against the server dialog's other filters. Each OnOK writes to its target only
 * after every check passes.
 */
#include "KaController/Pages/ServerAddDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaSetupDlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include <arpa/inet.h>

namespace {

// The type list, sorted as shown; position + 1 is the type code.
const char* const kTypeNames[] = {"Microsoft Active Directory", "Microsoft Exchange", "Novell eDirectory",
                                  "Syslog Sender"};
// These texts are both what the Event Type column shows and what the server's profile-type list
// stores; the constructor matches "Login" exactly when it reads that list back.
constexpr char kLogin[] = "Login";
constexpr char kLogout[] = "Logout";

const char* EventTypeText(int type)
{
    // Any type other than the login code shows, and is stored, as "Logout".
    return type == kestrin::SYSLOG_PARSE_PROFILE_LOGIN ? kLogin : kLogout;
}

}  // namespace

bool SplitServerAddress(const std::string& text, std::string& host, std::string& port)
{
    host.clear();
    port.clear();
    // One "[" and a "]" after it, or neither: "[fe80::1:636" would otherwise be taken whole as
    // the host.
    const auto opens = std::count(text.begin(), text.end(), '[');
    const size_t open = text.find('[');
    const size_t close = text.find(']');
    // "]a[" has one of each, but its "]" comes first (close 0 < open 2), so it is refused. With
    // neither bracket, both finds are npos and compare equal.
    if (opens > 1 || opens != std::count(text.begin(), text.end(), ']') || close < open)
        return false;
    if (open != std::string::npos) {
        // "[]" gives an empty host, which OnOK then refuses as empty.
        host = text.substr(open + 1, close - open - 1);
        // "]:" introduces the port; any other text after "]" is taken whole as the port, so
        // that the port check refuses it rather than a character being dropped.
        const std::string rest = text.substr(close + 1);
        // "[::1]x" gives port "x", which IsValidPort refuses; "[::1]" gives no port.
        port = !rest.empty() && rest[0] == ':' ? rest.substr(1) : rest;
        return true;
    }
    // An IPv6 address holds colons of its own: without brackets it has no port.
    unsigned char v6[16];
    if (text.find('.') == std::string::npos || inet_pton(AF_INET6, text.c_str(), v6) == 1) {
        host = text;
        return true;
    }
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos)
        port = text.substr(colon + 1);
    return true;
}

CServerAddDlg::CServerAddDlg(CKaDiscoveryDlg* page, kestrin::CConfigServer* server, int position,
                             CKaSetupDlg* setup, QWidget* parent)
    : CKaDialog(tr("Quorvane Networks Kestrin Agent Service Setup"), parent),
      m_pPage(page), m_pServer(server), m_nPosition(position), m_pSetup(setup)
{
    // Every control below edits m_work. The server itself changes only in OnOK.
    m_work.CopyFrom(*server);
    auto* form = new QFormLayout;
    m_pName = AddEdit(form, tr("Name"), m_work.m_strName);
    // The address edit is not tied to m_work. OnOK splits its text into host and port.
    m_pAddress = AddEdit(form, tr("Server Address"), CKaDiscoveryDlg::ServerAddressText(m_work));
    m_pType = new QComboBox(this);
    for (const char* name : kTypeNames)
        m_pType->addItem(tr(name));
    // Type codes run from 1 to 4, matching kTypeNames. A code outside that range leaves no type
    // selected.
    m_pType->setCurrentIndex(m_work.m_nType >= 1 && m_work.m_nType <= 4 ? m_work.m_nType - 1 : -1);
    form->addRow(tr("Server Type"), m_pType);
    Body()->addLayout(form);
    connect(m_pName, &QLineEdit::textChanged, this, [this](const QString& t) { m_work.m_strName = Ss(t); });
    // activated fires only on a choice the user makes, so the setCurrentIndex above does not run
    // the handler.
    connect(m_pType, &QComboBox::activated, this, [this] { OnCbnSelchangeType(); });

    // The syslog part: default domain and filters.
    m_pSyslogPart = new QWidget(this);
    auto* syslog = new QVBoxLayout(m_pSyslogPart);
    syslog->setContentsMargins(0, 0, 0, 0);
    auto* domainForm = new QFormLayout;
    m_pDomain = AddEdit(domainForm, tr("Default Domain Name"), m_work.m_strDefaultDomain);
    connect(m_pDomain, &QLineEdit::textChanged, this,
            [this](const QString& t) { m_work.m_strDefaultDomain = Ss(t); });
    syslog->addLayout(domainForm);
    auto* group = new QGroupBox(tr("Filters"), m_pSyslogPart);
    auto* groupLayout = new QVBoxLayout(group);
    m_pFilterList = new CCheckList({{tr("Syslog Parse Profile"), 180}, {tr("Event Type"), 80}}, group);
    groupLayout->addWidget(m_pFilterList);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    const std::pair<const char*, void (CServerAddDlg::*)()> commands[] = {
        {"Add", &CServerAddDlg::OnBnClickedFilterAdd},         {"Edit", &CServerAddDlg::OnBnClickedFilterEdit},
        {"Delete", &CServerAddDlg::OnBnClickedFilterDelete},   {"Move Up", &CServerAddDlg::OnBnClickedFilterMoveUp},
        {"Move Down", &CServerAddDlg::OnBnClickedFilterMoveDown},
    };
    // The handler is copied into the lambda because `commands` is a local array that ends with the
    // constructor.
    for (const auto& [text, handler] : commands)
        connect(AddButton(buttons, tr(text)), &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
    groupLayout->addLayout(buttons);
    syslog->addWidget(group, 1);
    Body()->addWidget(m_pSyslogPart, 1);

    // The working filters, one per entry of the server's two lists.
    for (size_t i = 0; i < m_work.m_profileNames.size(); ++i) {
        kestrin::CConfigSyslogParseProfile filter;
        filter.m_profile.m_strName = m_work.m_profileNames[i];
        filter.m_nProfileType = i < m_work.m_profileTypes.size() && m_work.m_profileTypes[i] == kLogin
                                    ? kestrin::SYSLOG_PARSE_PROFILE_LOGIN
                                    : kestrin::SYSLOG_PARSE_PROFILE_LOGOUT;
        m_filters.push_back(filter);
    }
    for (const auto& filter : m_filters)
        m_pFilterList->AddRow({Qs(filter.m_profile.m_strName), EventTypeText(filter.m_nProfileType)});
    // Only a syslog server shows the domain and filters. For the other types, those parts of
    // m_work stay as they were copied.
    m_pSyslogPart->setVisible(m_work.m_nType == kestrin::SERVER_TYPE_SYSLOG);
    resize(480, 420);
}

bool CServerAddDlg::SyslogControlsShown() const
{
    // isHidden reflects setVisible even before the dialog is shown, while isVisible would stay
    // false until then.
    return !m_pSyslogPart->isHidden();
}

void CServerAddDlg::OnCbnSelchangeType()
{
    m_work.m_nType = m_pType->currentIndex() + 1;
    m_pSyslogPart->setVisible(m_work.m_nType == kestrin::SERVER_TYPE_SYSLOG);
}

void CServerAddDlg::AddFilterRow(const kestrin::CConfigSyslogParseProfile& filter)
{
    // The new row and the two lists of m_work grow together, so row i, list entry i and
    // m_filters[i] describe the same filter.
    m_pFilterList->AddRow({Qs(filter.m_profile.m_strName), EventTypeText(filter.m_nProfileType)});
    m_work.m_profileNames.push_back(filter.m_profile.m_strName);
    m_work.m_profileTypes.push_back(EventTypeText(filter.m_nProfileType));
}

void CServerAddDlg::RefreshFilterList()
{
    // Both lists are emptied before the rebuild, because AddFilterRow appends to them.
    m_pFilterList->ClearRows();
    m_work.m_profileNames.clear();
    m_work.m_profileTypes.clear();
    for (const auto& filter : m_filters)
        AddFilterRow(filter);
}

void CServerAddDlg::OnBnClickedFilterAdd()
{
    // This refuses a new filter when there are already MAX_FILTERS (20). OnOK checks the same
    // limit again.
    if (m_filters.size() >= MAX_FILTERS) {
        ShowMessage(this, FormatText("The maximum number of filters is %d.", static_cast<int>(MAX_FILTERS)));
        return;
    }
    kestrin::CConfigSyslogParseProfile filter;
    // The filter dialog fills the local `filter`, and position -1 matches no existing filter in
    // its duplicate check. Nothing is appended on Cancel.
    CServerSyslogParseProfileAddDlg dialog(this, -1, &filter, this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    m_filters.push_back(filter);
    AddFilterRow(filter);
}

void CServerAddDlg::OnBnClickedFilterEdit()
{
    // Returns -1 when nothing is ticked and -2 when too many are. Both are negative, so both
    // return below.
    const int row = SingleCheckedRow(m_pFilterList, this, "Only one entry can be selected for edit.");
    if (row < 0 || static_cast<size_t>(row) >= m_filters.size())
        return;
    // The dialog writes straight into m_filters[row] on OK. The rebuild then carries the change
    // into the rows and m_work.
    CServerSyslogParseProfileAddDlg dialog(this, row, &m_filters[static_cast<size_t>(row)], this);
    if (ConsoleRunDialog(dialog) == QDialog::Accepted)
        RefreshFilterList();
}

void CServerAddDlg::OnBnClickedFilterDelete()
{
    const std::vector<int> rows = m_pFilterList->CheckedRows();
    // Rows are erased from the highest index down, so each erase leaves the lower ticked indices
    // pointing at the same filters.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (static_cast<size_t>(*it) < m_filters.size())
            m_filters.erase(m_filters.begin() + *it);
    if (!rows.empty())
        RefreshFilterList();
}

void CServerAddDlg::MoveFilter(bool up)
{
    // A non-negative result means two filters swapped places. Rebuilding redraws both rows and
    // clears every tick.
    if (MoveCheckedEntry(m_pFilterList, this, m_filters, up, "Only one entry can be selected..") >= 0)
        RefreshFilterList();
}

void CServerAddDlg::OnBnClickedFilterMoveUp()
{
    MoveFilter(true);
}

void CServerAddDlg::OnBnClickedFilterMoveDown()
{
    MoveFilter(false);
}

void CServerAddDlg::OnOK()
{
    // The address edit shows the port joined to the host; OK splits what it holds now.
    std::string host, port;
    // Unpaired brackets are the only text the split refuses. An empty text passes and is caught by
    // the host check below.
    if (!SplitServerAddress(Ss(m_pAddress->text()), host, port)) {
        Refuse("Server Address is invalid.");
        return;
    }
    if (!port.empty()) {
        if (!IsValidPort(port)) {
            Refuse(FormatText("Port number %s is invalid.", port.c_str()));
            return;
        }
        // Only eDirectory takes a port. The port's digits are checked before this, so a bad port
        // is reported as such even for other types.
        if (m_work.m_nType != kestrin::SERVER_TYPE_EDIRECTORY) {
            Refuse("Cannot specify port number for selected server type.");
            return;
        }
    }
    // Lengths are counted in the QString's UTF-16 units, not in UTF-8 bytes.
    if (m_pName->text().size() > static_cast<qsizetype>(MAX_NAME_LENGTH)) {
        Refuse(FormatText("Maximum length for server name is %d.", static_cast<int>(MAX_NAME_LENGTH)));
        return;
    }
    if (host.empty()) {
        Refuse("Server Address cannot be empty.");
        return;
    }
    if (m_work.m_nType < kestrin::SERVER_TYPE_ACTIVE_DIRECTORY || m_work.m_nType > kestrin::SERVER_TYPE_SYSLOG) {
        Refuse("Server type selection is invalid.");
        return;
    }
    const bool syslog = m_work.m_nType == kestrin::SERVER_TYPE_SYSLOG;
    if (syslog) {
        // The server at m_nPosition is left out of the count, so editing an existing syslog server
        // does not count it against itself. With 50 others, a new one is refused.
        int others = 0;
        for (size_t i = 0; i < m_pPage->m_serverList.size(); ++i)
            if (static_cast<int>(i) != m_nPosition && m_pPage->m_serverList[i]->m_nType == kestrin::SERVER_TYPE_SYSLOG)
                ++others;
        if (others >= MAX_SYSLOG_SERVERS) {
            Refuse(FormatText("Exceeded maximum number of allowed configured syslog servers (%d).", others));
            return;
        }
    }
    // The page is given this dialog's position together with the host.
    if (m_pPage->FindServerByName(host, m_nPosition)) {
        Refuse(FormatText("Server at %s is already configured.", host.c_str()));
        return;
    }
    if (syslog) {
        if (m_filters.empty()) {
            Refuse("Filters cannot be empty when server type is Syslog.");
            return;
        }
        if (m_filters.size() > MAX_FILTERS) {
            Refuse(FormatText("The maximum number of filters is %d.", static_cast<int>(MAX_FILTERS)));
            return;
        }
        if (m_pDomain->text().size() > static_cast<qsizetype>(MAX_NAME_LENGTH)) {
            Refuse(FormatText("Maximum length for default domain name is %d.", static_cast<int>(MAX_NAME_LENGTH)));
            return;
        }
    }
    // The address is stored split, so the edit's joined text never reaches the server. The filter
    // lists in m_work already match m_filters.
    m_work.m_strAddress = host;
    m_work.m_strPort = port;
    m_pServer->CopyFrom(m_work);
    accept();
}

// ---- CServerSyslogParseProfileAddDlg ----

CServerSyslogParseProfileAddDlg::CServerSyslogParseProfileAddDlg(CServerAddDlg* serverDlg, int position,
                                                                 kestrin::CConfigSyslogParseProfile* filter,
                                                                 QWidget* parent)
    : CKaDialog(tr("Quorvane Networks Kestrin Agent Syslog Profile Setup"), parent),
      m_pServerDlg(serverDlg), m_nPosition(position), m_pFilter(filter), m_work(*filter)
{
    auto* form = new QFormLayout;
    m_pCombo = new QComboBox(this);
    // The choices are the Setup page's parse profiles. Without a Setup page the combo is empty.
    if (CKaSetupDlg* setup = serverDlg->SetupPage())
        for (const auto& profile : setup->m_profileList)
            m_pCombo->addItem(Qs(profile->m_strName));
    // A name that is not among the profiles leaves nothing selected, but m_work keeps that name
    // until the user picks one.
    m_pCombo->setCurrentIndex(m_pCombo->findText(Qs(m_work.m_profile.m_strName), Qt::MatchExactly));
    form->addRow(tr("Filter"), m_pCombo);
    auto* types = new QHBoxLayout;
    m_pLogin = new QRadioButton(tr("Login"), this);
    m_pLogout = new QRadioButton(tr("Logout"), this);
    types->addWidget(m_pLogin);
    types->addWidget(m_pLogout);
    types->addStretch(1);
    form->addRow(tr("Event Type"), types);
    Body()->addLayout(form);
    (m_work.m_nProfileType == kestrin::SYSLOG_PARSE_PROFILE_LOGIN ? m_pLogin : m_pLogout)->setChecked(true);
    connect(m_pCombo, &QComboBox::activated, this,
            [this] { m_work.m_profile.m_strName = Ss(m_pCombo->currentText()); });
    connect(m_pLogin, &QRadioButton::clicked, this,
            [this] { m_work.m_nProfileType = kestrin::SYSLOG_PARSE_PROFILE_LOGIN; });
    connect(m_pLogout, &QRadioButton::clicked, this,
            [this] { m_work.m_nProfileType = kestrin::SYSLOG_PARSE_PROFILE_LOGOUT; });
    resize(380, sizeHint().height());
}

void CServerSyslogParseProfileAddDlg::OnOK()
{
    if (m_work.m_profile.m_strName.empty()) {
        Refuse("Filter cannot be empty.");
        return;
    }
    // A type that is neither code is stored as login.
    if (m_work.m_nProfileType != kestrin::SYSLOG_PARSE_PROFILE_LOGIN &&
        m_work.m_nProfileType != kestrin::SYSLOG_PARSE_PROFILE_LOGOUT)
        m_work.m_nProfileType = kestrin::SYSLOG_PARSE_PROFILE_LOGIN;
    const auto& filters = m_pServerDlg->Filters();
    // Position -1 (a new filter) matches no index, so a new filter is checked against all of them.
    // An edit skips its own place.
    for (size_t i = 0; i < filters.size(); ++i)
        if (static_cast<int>(i) != m_nPosition && filters[i].m_profile.m_strName == m_work.m_profile.m_strName) {
            Refuse("This profile has been set already");
            return;
        }
    *m_pFilter = m_work;
    accept();
}
