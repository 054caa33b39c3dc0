#include "KaController/Pages/KaStatusDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigServer.h"
#include "common/platform/ServiceManager.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Compared with the address part of a device name in IsLocalDevice.
constexpr char kLocalAddress[] = "127.0.0.1";

}  // namespace

CKaStatusDlg::CKaStatusDlg(QWidget* parent) : CKaPage(tr("User Identification"), parent, false)
{
    auto* agent = new QGroupBox(tr("Agent Status"), this);
    auto* agentRow = new QHBoxLayout(agent);
    m_pState = new QLabel(tr("Agent is stopped"), agent);
    agentRow->addWidget(m_pState, 1);
    connect(AddButton(agentRow, tr("Start")), &QPushButton::clicked, this, [this] { OnBnClickedStart(); });
    connect(AddButton(agentRow, tr("Stop")), &QPushButton::clicked, this, [this] { OnBnClickedStop(); });
    Body()->addWidget(agent);

    auto* devices = new QGroupBox(tr("Connected Devices"), this);
    auto* devicesLayout = new QVBoxLayout(devices);
    m_pDevices = TextList({{tr("Device Address"), 240}, {tr("Status"), 280}}, devices);
    devicesLayout->addWidget(m_pDevices);
    Body()->addWidget(devices, 1);

    auto* servers = new QGroupBox(tr("Connected Servers"), this);
    auto* serversLayout = new QVBoxLayout(servers);
    m_pServers = TextList({{tr("Server"), 240}, {tr("Type"), 150}, {tr("Status"), 200}}, servers);
    serversLayout->addWidget(m_pServers);
    Body()->addWidget(servers, 1);
}

QString CKaStatusDlg::StateText() const
{
    return m_pState->text();
}

bool CKaStatusDlg::IsLocalDevice(const QString& name)
{
    const qsizetype colon = name.indexOf(QLatin1String(" : "));
    const QString address = colon < 0 ? name.trimmed() : name.left(colon).trimmed();
    return address == QLatin1String(kLocalAddress);
}

void CKaStatusDlg::OnDeviceStatusMsg(const QString& name, const QString& status)
{
    // A local device never gets a row in the list, and its status is dropped when no main window
    // is set.
    if (IsLocalDevice(name)) {
        // The console's own connection goes to the status line.
        if (MainDlg())
            MainDlg()->SetStatusLine(status);
        return;
    }
    UpdateConnectionRow(m_pDevices, name, status);
}

std::string CKaStatusDlg::ServerAddressOfName(const std::string& name)
{
    const size_t open = name.find('(');
    const size_t close = open == std::string::npos ? std::string::npos : name.find(')', open);
    if (close != std::string::npos)
        return name.substr(open + 1, close - open - 1);
    const size_t colon = name.find(':');
    if (colon == std::string::npos || colon == 0)
        return std::string();
    // "address : port": the blank before the colon is not part of the address.
    return name.substr(0, colon - 1);
}

const char* CKaStatusDlg::ServerTypeDisplayName(const kestrin::CConfigServer* server)
{
    // A null server, as when no discovery page or matching server is found, is switched on 0.
    switch (server ? server->m_nType : 0) {
    case kestrin::SERVER_TYPE_ACTIVE_DIRECTORY: return "Microsoft Active Directory";
    case kestrin::SERVER_TYPE_EXCHANGE: return "Microsoft Exchange";
    case kestrin::SERVER_TYPE_EDIRECTORY: return "Novell eDirectory";
    case kestrin::SERVER_TYPE_SYSLOG: return "Syslog Sender";
    default: return "Unknown";
    }
}

void CKaStatusDlg::OnServerStatusMsg(const QString& name, const QString& status)
{
    // A known server keeps the type it got from its first message; later messages rewrite only the
    // Status column (2).
    if (QTreeWidgetItem* row = FindRow(m_pServers, name)) {
        row->setText(2, status);
        return;
    }
    QString type;
    // A status that mentions the XML API is typed from its text alone, with no discovery lookup.
    if (status.contains(QLatin1String("XML API"))) {
        type = QStringLiteral("XML API");
    } else {
        const CKaDiscoveryDlg* discovery = MainDlg() ? MainDlg()->DiscoveryPage() : nullptr;
        const kestrin::CConfigServer* server =
            discovery ? discovery->FindServerByName(ServerAddressOfName(Ss(name)), -1) : nullptr;
        type = QString::fromLatin1(ServerTypeDisplayName(server));
    }
    AddTextRow(m_pServers, {name, type, status});
}

void CKaStatusDlg::OnAgentStateMsg(int state)
{
    switch (state) {
    case kestrin::SERVICE_STOPPED: m_pState->setText(tr("Agent is stopped")); break;
    case kestrin::SERVICE_START_PENDING: m_pState->setText(tr("Agent is starting")); break;
    case kestrin::SERVICE_STOP_PENDING: m_pState->setText(tr("Agent is stopping")); break;
    case kestrin::SERVICE_RUNNING: m_pState->setText(tr("Agent is running")); break;
    default: m_pState->setText(tr("Agent status is unknown")); break;
    }
}

void CKaStatusDlg::OnBnClickedStart()
{
    if (MainDlg())
        MainDlg()->StartAgentService();
}

void CKaStatusDlg::OnBnClickedStop()
{
    // Only an OK answer goes on; any other answer returns without touching the service.
    if (ConsoleMessageBox(this, "Do you want to stop service?", IConsoleUi::OK_CANCEL) != IConsoleUi::ANSWER_OK)
        return;
    if (MainDlg())
        MainDlg()->StopAgentService(1);
}

void CKaStatusDlg::ClearLive()
{
    m_pDevices->clear();
    m_pServers->clear();
}
