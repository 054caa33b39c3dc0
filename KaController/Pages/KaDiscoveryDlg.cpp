/*
 * Edits the Discovery page's three configuration sections: the server list, the ordered
 * include/exclude network list, and the custom security-log formats, which are read and written
 * back but not shown. Each shown list is a vector of owned entries kept in step with its check
 * list, so row i shows entry i. Every add, edit, delete, clone or move therefore updates both,
 * then calls SettingsChanged. OnDomainControllersMsg merges a domain_controllers reply into the
 * server list by address. CNetAddDlg edits one network entry through a copy.
 */
#include "KaController/Pages/KaDiscoveryDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/SectionList.h"
#include "KaController/Pages/ServerAddDlg.h"
#include "KaController/Pages/SetupAclDlg.h"
#include "common/config/ConfigCreate.h"
#include "common/platform/Markup.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

constexpr char kTooManyForEdit[] = "Only one entry can be selected for edit.";

// The three texts follow the column order Name, Discovery, Network Address.
QStringList NetRowTexts(const kestrin::CConfigIncExcNet& net)
{
    return {Qs(net.m_strName), net.m_bInclude ? QStringLiteral("Include") : QStringLiteral("Exclude"),
            Qs(net.m_strAddress)};
}

// Returns null when no instance can be created; otherwise a fresh entry with the source's values.
kestrin::CConfigIncExcNet* CopyNet(const kestrin::CConfigIncExcNet& source)
{
    kestrin::CConfigIncExcNet* copy = kestrin::CConfigIncExcNet::CreateInstance();
    if (copy)
        copy->CopyFrom(source);
    return copy;
}

// A value of a discovered controller's entry: its attribute, or else its child element of the
// name (the agent writes child elements).
std::string EntryValue(kestrin::CMarkup& xml, const char* name)
{
    // An attribute wins over a child element of the same name. IntoElem and OutOfElem bring the
    // position back to the entry, so the next lookup and the caller's entry loop go on from there.
    if (xml.HasAttrib(name))
        return xml.GetAttrib(name);
    std::string value;
    xml.IntoElem();
    if (xml.FindElem(name))
        value = xml.GetData();
    xml.OutOfElem();
    return value;
}

}  // namespace

CKaDiscoveryDlg::CKaDiscoveryDlg(QWidget* parent, CKaSetupDlg* setup)
    : CKaPage(tr("Discovery"), parent, false), m_pSetup(setup)
{
    auto* servers = new QGroupBox(tr("Servers"), this);
    auto* serversLayout = new QVBoxLayout(servers);
    m_pServers = new CCheckList({{tr("Name"), 230}, {tr("Type"), 150}, {tr("Network Address"), 200}}, servers);
    serversLayout->addWidget(m_pServers);
    auto* serverButtons = new QHBoxLayout;
    serverButtons->addStretch(1);
    // Each button's text is paired with its handler. The lambda captures the member pointer by
    // value, so the table may go out of scope after the constructor.
    const std::pair<const char*, void (CKaDiscoveryDlg::*)()> serverCommands[] = {
        {"Add", &CKaDiscoveryDlg::OnBnClickedServerAdd},
        {"Edit", &CKaDiscoveryDlg::OnBnClickedServerEdit},
        {"Delete", &CKaDiscoveryDlg::OnBnClickedServerDelete},
        {"Auto Discover", &CKaDiscoveryDlg::OnBnClickedAutoDiscover},
    };
    for (const auto& [text, handler] : serverCommands)
        connect(AddButton(serverButtons, tr(text)), &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
    serversLayout->addLayout(serverButtons);
    Body()->addWidget(servers, 1);

    auto* nets = new QGroupBox(tr("Include / Exclude list of configured networks"), this);
    auto* netsLayout = new QVBoxLayout(nets);
    m_pNets = new CCheckList({{tr("Name"), 230}, {tr("Discovery"), 150}, {tr("Network Address"), 200}}, nets);
    netsLayout->addWidget(m_pNets);
    auto* netButtons = new QHBoxLayout;
    netButtons->addStretch(1);
    const std::pair<const char*, void (CKaDiscoveryDlg::*)()> netCommands[] = {
        {"Add", &CKaDiscoveryDlg::OnBnClickedNetAdd},          {"Edit", &CKaDiscoveryDlg::OnBnClickedNetEdit},
        {"Delete", &CKaDiscoveryDlg::OnBnClickedNetDelete},    {"Clone", &CKaDiscoveryDlg::OnBnClickedNetClone},
        {"Move Up", &CKaDiscoveryDlg::OnBnClickedNetMoveUp},   {"Move Down", &CKaDiscoveryDlg::OnBnClickedNetMoveDown},
    };
    for (const auto& [text, handler] : netCommands)
        connect(AddButton(netButtons, tr(text)), &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
    netsLayout->addLayout(netButtons);
    Body()->addWidget(nets, 1);
}

void CKaDiscoveryDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml) {
        ForEachSectionEntry(*xml, "server-settings", [&](const std::string& tag) {
            // Entries with other tags are skipped, and so are entries past MAX_SERVERS. An entry
            // whose FromXml fails is dropped, not kept half-read.
            if (tag != "server-entry" || m_serverList.size() >= MAX_SERVERS)
                return;
            std::unique_ptr<kestrin::CConfigServer> server(kestrin::CConfigServer::CreateInstance());
            if (server && server->FromXml(*xml) == 0)
                m_serverList.push_back(std::move(server));
        });
        ForEachSectionEntry(*xml, "include-exclude-settings", [&](const std::string& tag) {
            if (tag != "net-entry" || m_incExcList.size() >= MAX_NETWORKS)
                return;
            std::unique_ptr<kestrin::CConfigIncExcNet> net(kestrin::CConfigIncExcNet::CreateInstance());
            if (net && net->FromXml(*xml) == 0)
                m_incExcList.push_back(std::move(net));
        });
        ForEachSectionEntry(*xml, "custom-securitylog-formats", [&](const std::string& tag) {
            if (tag != "format-entry" || m_customFmtList.size() >= MAX_LOG_FORMATS)
                return;
            // The formats are only kept, never shown, so that WriteSettings can write them back
            // unchanged.
            std::unique_ptr<kestrin::CConfigCustomLogFmt> fmt(
                kestrin::NewConfigObject<kestrin::CConfigCustomLogFmt>());
            if (fmt && fmt->FromXml(*xml) == 0)
                m_customFmtList.push_back(std::move(fmt));
        });
    }
    // With a null document the lists are still redrawn from what the page already holds.
    RefreshServerList();
    RefreshNetList();
}

void CKaDiscoveryDlg::WriteSettings(std::string& out) const
{
    // The sections are written in the same order ReadSettings reads them.
    WriteSectionList(out, "server-settings", m_serverList);
    WriteSectionList(out, "include-exclude-settings", m_incExcList);
    WriteSectionList(out, "custom-securitylog-formats", m_customFmtList);
}

std::string CKaDiscoveryDlg::ServerTypeText(const kestrin::CConfigServer& server)
{
    std::string text = kestrin::ServerTypeToName(server.m_nType);
    // A syslog server shows its first filter; one without filters (a discovered or cancelled
    // entry) shows the type alone.
    if (server.m_nType == kestrin::SERVER_TYPE_SYSLOG && !server.m_profileNames.empty())
        text += " (" + server.m_profileNames.front() + ")";
    return text;
}

std::string CKaDiscoveryDlg::ServerAddressText(const kestrin::CConfigServer& server)
{
    // Without a port the bare address is shown, even for IPv6.
    if (server.m_strPort.empty())
        return server.m_strAddress;
    // A host with colons (an IPv6 address) is bracketed, so its port can be told apart.
    if (server.m_bIpv6 || server.m_strAddress.find(':') != std::string::npos)
        return "[" + server.m_strAddress + "]:" + server.m_strPort;
    return server.m_strAddress + ":" + server.m_strPort;
}

void CKaDiscoveryDlg::SetServerRow(int row, const kestrin::CConfigServer& server)
{
    m_pServers->SetRowTexts(row, {Qs(server.m_strName), Qs(ServerTypeText(server)),
                                  Qs(ServerAddressText(server))});
}

void CKaDiscoveryDlg::RefreshServerList()
{
    m_pServers->ClearRows();
    // Rows are rebuilt in list order, which keeps row i matched to entry i after a delete.
    for (const auto& server : m_serverList)
        SetServerRow(m_pServers->AddRow({}), *server);
}

void CKaDiscoveryDlg::RefreshNetList()
{
    m_pNets->ClearRows();
    for (const auto& net : m_incExcList)
        m_pNets->AddRow(NetRowTexts(*net));
}

kestrin::CConfigServer* CKaDiscoveryDlg::FindServerByName(const std::string& address, int skip) const
{
    for (size_t i = 0; i < m_serverList.size(); ++i)
        if (static_cast<int>(i) != skip && m_serverList[i]->m_strAddress == address)
            return m_serverList[i].get();
    return nullptr;
}

void CKaDiscoveryDlg::OnDomainControllersMsg(const QByteArray& body)
{
    kestrin::CMarkup xml;
    // A body that does not parse, or has no domain_controllers element, changes nothing.
    if (!xml.SetDoc(std::string_view(body.constData(), static_cast<size_t>(body.size()))))
        return;  // "Parse domain controllers message failed!"
    if (!xml.FindElem("domain_controllers"))
        return;  // "Cannot find xml element domain_controllers!"
    xml.IntoElem();
    bool added = false;
    // Each "entry" child is turned into a server. A failed creation just moves on to the next
    // entry.
    while (xml.FindElem("entry")) {
        std::unique_ptr<kestrin::CConfigServer> server(kestrin::CConfigServer::CreateInstance());
        if (!server)
            continue;  // "Cannot create new domain controller!"
        server->m_nType = kestrin::ServerTypeFromName(EntryValue(xml, "type"));
        server->m_strName = EntryValue(xml, "name");
        server->m_strAddress = EntryValue(xml, "ip");
        // Only the exact text "1" marks the address as IPv6.
        server->m_bIpv6 = EntryValue(xml, "v6") == "1" ? 1 : 0;
        server->m_strDefaultDomain = EntryValue(xml, "default-domain");
        // A controller whose address is already listed, whether from the file or an earlier reply,
        // is not added again.
        if (FindServerByName(server->m_strAddress, -1))
            continue;  // already listed
        // The row is added before the entry is appended, so both get the same index.
        SetServerRow(m_pServers->AddRow({}), *server);
        m_serverList.push_back(std::move(server));
        added = true;
    }
    // A reply that adds nothing leaves the settings unmarked.
    if (added)
        SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedServerAdd()
{
    std::unique_ptr<kestrin::CConfigServer> server(kestrin::CConfigServer::CreateInstance());
    if (!server)
        return;
    // -1 is passed as the row for a new entry; Edit passes the entry's own row instead.
    CServerAddDlg dialog(this, server.get(), -1, m_pSetup, this);
    // The dialog fills the new server in place, and a rejected one is dropped.
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    SetServerRow(m_pServers->AddRow({}), *server);
    m_serverList.push_back(std::move(server));
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedServerEdit()
{
    const int row = SingleCheckedRow(m_pServers, this, kTooManyForEdit);
    // A negative row, or one beyond the list, does nothing. The text is passed for the case where
    // more than one row is checked.
    if (row < 0 || static_cast<size_t>(row) >= m_serverList.size())
        return;
    kestrin::CConfigServer& server = *m_serverList[static_cast<size_t>(row)];
    CServerAddDlg dialog(this, &server, row, m_pSetup, this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    SetServerRow(row, server);
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedServerDelete()
{
    // When nothing is removed, the rows stay as they are.
    if (!RemoveCheckedEntries(m_pServers, m_serverList))
        return;
    // The rows are rebuilt because removal shifts every later entry's index.
    RefreshServerList();
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedAutoDiscover()
{
    CSslLink* link = MainDlg() ? MainDlg()->AgentLink() : nullptr;
    // The request has no data. PostRequest's result is not checked, so a full ring or a missing
    // link makes the click do nothing.
    if (link)
        link->PostRequest({LINK_REQUEST_DOMAIN_CONTROLLERS, nullptr});
}

void CKaDiscoveryDlg::OnBnClickedNetAdd()
{
    std::unique_ptr<kestrin::CConfigIncExcNet> net(kestrin::CConfigIncExcNet::CreateInstance());
    if (!net)
        return;
    // The dialog writes into the new entry only when OK passes its checks.
    CNetAddDlg dialog(net.get(), this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    m_pNets->AddRow(NetRowTexts(*net));
    m_incExcList.push_back(std::move(net));
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedNetEdit()
{
    const int row = SingleCheckedRow(m_pNets, this, kTooManyForEdit);
    if (row < 0 || static_cast<size_t>(row) >= m_incExcList.size())
        return;
    kestrin::CConfigIncExcNet& net = *m_incExcList[static_cast<size_t>(row)];
    // CNetAddDlg edits a copy and writes back only on OK, so a cancel leaves the entry untouched.
    CNetAddDlg dialog(&net, this);
    if (ConsoleRunDialog(dialog) != QDialog::Accepted)
        return;
    m_pNets->SetRowTexts(row, NetRowTexts(net));
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedNetDelete()
{
    if (!RemoveCheckedEntries(m_pNets, m_incExcList))
        return;
    RefreshNetList();
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedNetClone()
{
    const size_t before = m_incExcList.size();
    // Copies are appended at the end of the list; a zero count means nothing was cloned.
    if (CloneCheckedEntries(m_pNets, m_incExcList, &kestrin::CConfigIncExcNet::m_strName, &CopyNet) == 0)
        return;
    // Only the new tail entries, from the old size on, get rows; the existing rows stay.
    for (size_t i = before; i < m_incExcList.size(); ++i)
        m_pNets->AddRow(NetRowTexts(*m_incExcList[i]));
    SettingsChanged();
}

void CKaDiscoveryDlg::MoveNet(bool up)
{
    // Returns the entry's new index, or a negative value when no single entry can be moved.
    const int to = MoveCheckedEntry(m_pNets, this, m_incExcList, up, "Only one entry can be selected for move.");
    if (to < 0)
        return;
    RefreshNetList();
    // The moved entry is checked again at its new row, so the next click moves the same entry
    // further.
    m_pNets->SetChecked(to, true);
    SettingsChanged();
}

void CKaDiscoveryDlg::OnBnClickedNetMoveUp()
{
    MoveNet(true);
}

void CKaDiscoveryDlg::OnBnClickedNetMoveDown()
{
    MoveNet(false);
}

// ---- CNetAddDlg ----

CNetAddDlg::CNetAddDlg(kestrin::CConfigIncExcNet* entry, QWidget* parent)
    : CKaDialog(tr("Quorvane Networks Kestrin Agent Service Setup"), parent), m_pEntry(entry)
{
    // The form edits this copy; the entry itself changes only in OnOK.
    m_work.CopyFrom(*entry);
    auto* radios = new QHBoxLayout;
    m_pInclude = new QRadioButton(tr("Include specified network"), this);
    m_pExclude = new QRadioButton(tr("Exclude specified network"), this);
    radios->addWidget(m_pInclude);
    radios->addWidget(m_pExclude);
    radios->addStretch(1);
    Body()->addLayout(radios);
    (m_work.m_bInclude ? m_pInclude : m_pExclude)->setChecked(true);
    // The radio buttons set m_bInclude to 1 or 0 directly on the copy.
    connect(m_pInclude, &QRadioButton::clicked, this, [this] { m_work.m_bInclude = 1; });
    connect(m_pExclude, &QRadioButton::clicked, this, [this] { m_work.m_bInclude = 0; });
    auto* form = new QFormLayout;
    m_pName = AddEdit(form, tr("Name"), m_work.m_strName);
    m_pAddress = AddEdit(form, tr("Network Address"), m_work.m_strAddress);
    Body()->addLayout(form);
    // Every keystroke updates the copy, so OnOK sees the current text.
    connect(m_pName, &QLineEdit::textChanged, this, [this](const QString& t) { m_work.m_strName = Ss(t); });
    connect(m_pAddress, &QLineEdit::textChanged, this, [this](const QString& t) { m_work.m_strAddress = Ss(t); });
    resize(440, sizeHint().height());
}

void CNetAddDlg::OnOK()
{
    // The limit is counted in the edit's characters, and the dialog stays open when it is
    // exceeded.
    if (m_pName->text().size() > static_cast<qsizetype>(MAX_NAME_LENGTH)) {
        Refuse(FormatText("Maximum length for name is %d.", static_cast<int>(MAX_NAME_LENGTH)));
        return;
    }
    std::string address = m_work.m_strAddress;
    std::string prefix;
    bool hasPrefix = false;
    // Everything after the first "/" is taken as the prefix length.
    if (const size_t slash = address.find('/'); slash != std::string::npos) {
        prefix = address.substr(slash + 1);
        address.resize(slash);
        hasPrefix = true;
    }
    // Brackets around an address, as in "[fe80::]", are removed before parsing.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    bool ipv6 = false;
    unsigned char bytes[16];
    if (!ParseIpAddress(address, ipv6, bytes)) {
        Refuse("Network address is invalid. Need to be IPv4 or IPv6 address or prefix.");
        return;
    }
    if (!hasPrefix) {
        prefix = ipv6 ? "128" : "32";
    } else {
        const int64_t bits = LeadingDecimal(prefix);
        // A zero-length prefix only for the all-zero network written out as such.
        const bool zeroAllowed = ipv6 ? (address == "::" || address == "0000:0000:0000:0000:0000:0000:0000:0000")
                                      : address == "0.0.0.0";
        // The prefix must lie between 0 and 32 for IPv4, or 0 and 128 for IPv6; a negative result
        // from LeadingDecimal is refused.
        if (bits < 0 || bits > (ipv6 ? 128 : 32) || (bits == 0 && !zeroAllowed)) {
            Refuse("Network mask is invalid.");
            return;
        }
    }
    // IPv6 is stored in brackets: "fe80::/64" becomes "[fe80::]/64", and a bracketed input gives
    // the same result.
    m_work.m_strAddress = ipv6 ? "[" + address + "]/" + prefix : address + "/" + prefix;
    // The entry is written only after every check passes, then the dialog closes as accepted.
    m_pEntry->CopyFrom(m_work);
    accept();
}
