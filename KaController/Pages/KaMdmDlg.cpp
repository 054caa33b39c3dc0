/*
 * Builds two pages over the "mdm-agent-config" section. CKaMdmDlg shows the MDM service state, the
 * gateway listening port and live lists of connected MDM servers and gateways. Its port is read by
 * ReadSettings, checked by CheckPort and written by WriteConfig. CKaMdmSetupDlg shows a summary of
 * CConfigMdmSetup, driven by the kSummaryRows table, and checks the settings again after the
 * editor dialog is accepted.
 */
#include "KaController/Pages/KaMdmDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/MdmSetupEditDlg.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"
#include "common/platform/ServiceManager.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr char kMdmSection[] = "mdm-agent-config";
constexpr char kLocalAddress[] = "127.0.0.1";

// The summary's rows: label and the value shown.
struct SummaryRow {
    const char* label;
    // Each getter turns the settings into the text of one summary row; the table's order is the
    // order of the rows.
    std::string (*value)(const kestrin::CConfigMdmSetup&);
};
const SummaryRow kSummaryRows[] = {
    {"MDM Vendor", [](const kestrin::CConfigMdmSetup& s) { return s.m_strVendor; }},
    {"Event Notification TCP Port",
     [](const kestrin::CConfigMdmSetup& s) {
         // An empty event port is shown as kMdmDefaultEventPort rather than as blank.
         return s.m_strEvtPort.empty() ? std::string(kestrin::kMdmDefaultEventPort) : s.m_strEvtPort;
     }},
    {"Event Notification Username", [](const kestrin::CConfigMdmSetup& s) { return s.m_strEvtUserName; }},
    {"Server Address", [](const kestrin::CConfigMdmSetup& s) { return s.m_strServerAddress; }},
    {"Username", [](const kestrin::CConfigMdmSetup& s) { return s.m_strApiUserName; }},
    {"Tenant code", [](const kestrin::CConfigMdmSetup& s) { return s.m_strTenantCode; }},
    {"Mobile Device State Retrieval Interval", [](const kestrin::CConfigMdmSetup& s) { return s.m_strHipInterval; }},
};

}  // namespace

CKaMdmDlg::CKaMdmDlg(QWidget* parent) : CKaPage(tr("MDM Integration"), parent, false)
{
    auto* service = new QGroupBox(tr("MDM Integration Service"), this);
    auto* serviceRow = new QHBoxLayout(service);
    m_pState = new QLabel(tr("Service is stopped"), service);
    serviceRow->addWidget(m_pState, 1);
    connect(AddButton(serviceRow, tr("Start")), &QPushButton::clicked, this, [this] { OnBnClickedStart(); });
    connect(AddButton(serviceRow, tr("Stop")), &QPushButton::clicked, this, [this] { OnBnClickedStop(); });
    Body()->addWidget(service);

    auto* portRow = new QHBoxLayout;
    portRow->addWidget(new QLabel(tr("Gateway Connection TCP Port"), this));
    // The edit starts at the default listening port, so a document without the section leaves it
    // there.
    m_pPort = new QLineEdit(QString::fromLatin1(kestrin::kMdmDefaultListeningPort), this);
    m_pPort->setMaximumWidth(100);
    portRow->addWidget(m_pPort);
    portRow->addStretch(1);
    connect(m_pPort, &QLineEdit::textEdited, this, [this] { SettingsChanged(); });
    Body()->addLayout(portRow);

    auto* servers = new QGroupBox(tr("Connected MDM"), this);
    auto* serversLayout = new QVBoxLayout(servers);
    m_pServers = TextList({{tr("MDM"), 240}, {tr("Status"), 200}}, servers);
    serversLayout->addWidget(m_pServers);
    Body()->addWidget(servers, 1);

    auto* gateways = new QGroupBox(tr("Connected Gateway"), this);
    auto* gatewaysLayout = new QVBoxLayout(gateways);
    m_pGateways = TextList({{tr("Gateway Address"), 240}, {tr("Status"), 280}}, gateways);
    gatewaysLayout->addWidget(m_pGateways);
    Body()->addWidget(gateways, 1);
}

void CKaMdmDlg::ReadSettings(kestrin::CMarkup* xml)
{
    if (xml && kestrin::XmlEnterChild(*xml, kMdmSection)) {
        m_integrator.FromXml(*xml);
        kestrin::XmlLeaveElem(*xml);
        // The Setup page's lookup of the same section searches from the first child again.
        xml->ResetMainPos();
    }
    // An empty stored port leaves the edit's current text in place rather than blanking it.
    if (!m_integrator.m_strListeningPort.empty())
        m_pPort->setText(Qs(m_integrator.m_strListeningPort));
}

bool CKaMdmDlg::CheckPort()
{
    const std::string port = Ss(m_pPort->text());
    if (port.empty() || IsValidPort(port))
        return true;
    ShowMessage(this, "Invalid MDM  TCP port");
    return false;
}

void CKaMdmDlg::WriteConfig(std::string& out)
{
    const std::string port = Ss(m_pPort->text());
    // This repeats CheckPort's test, so an invalid port returns without appending anything even
    // when the caller did not call CheckPort first.
    if (!port.empty() && !IsValidPort(port))
        return;
    // The chosen port is also stored back into m_integrator before the section is written.
    m_integrator.m_strListeningPort = port.empty() ? std::string(kestrin::kMdmDefaultListeningPort) : port;
    m_integrator.ToXml(out);
}

QString CKaMdmDlg::StateText() const
{
    return m_pState->text();
}

void CKaMdmDlg::OnGatewayStatusMsg(const QString& name, const QString& status)
{
    // The console's own connection (and its "Connecting..." row) is not a gateway.
    if (name.contains(QLatin1String(kLocalAddress)))
        return;
    UpdateConnectionRow(m_pGateways, name, status);
}

void CKaMdmDlg::OnMdmServerStatusMsg(const QString& name, const QString& status)
{
    // When FindRow finds a row for this name, only its status column changes; otherwise a new row
    // is appended. Repeated messages for one server therefore update a single row.
    if (QTreeWidgetItem* row = FindRow(m_pServers, name)) {
        row->setText(1, status);
        return;
    }
    AddTextRow(m_pServers, {name, status});
}

void CKaMdmDlg::OnMdmStateMsg(int state)
{
    switch (state) {
    case kestrin::SERVICE_STOPPED: m_pState->setText(tr("Service is stopped")); break;
    case kestrin::SERVICE_START_PENDING: m_pState->setText(tr("Service is starting")); break;
    case kestrin::SERVICE_STOP_PENDING: m_pState->setText(tr("Service is stopping")); break;
    case kestrin::SERVICE_RUNNING: m_pState->setText(tr("Service is running")); break;
    default: m_pState->setText(tr("Service status is unknown")); break;
    }
}

void CKaMdmDlg::OnBnClickedStart()
{
    if (MainDlg())
        MainDlg()->StartMdmService();
}

void CKaMdmDlg::OnBnClickedStop()
{
    // Nothing is sent unless the user answers OK to the confirmation.
    if (ConsoleMessageBox(this, "Do you want to stop service?", IConsoleUi::OK_CANCEL) != IConsoleUi::ANSWER_OK)
        return;
    // The stop empties the lists once the service accepted it.
    if (MainDlg())
        MainDlg()->StopMdmService(1);
}

void CKaMdmDlg::ClearLists()
{
    m_pServers->clear();
    m_pGateways->clear();
}

CKaMdmSetupDlg::CKaMdmSetupDlg(QWidget* parent) : CKaPage(tr("MDM Setup"), parent, false)
{
    // A long value (a server's full DNS name) is cut with "…" and shown whole as its tool tip.
    m_pSummary = TextList({{QString(), 330}, {QString(), 280}}, this);
    // Rows are created once with empty values, and RefreshSummary then fills column 1 by row
    // index, so row i always belongs to kSummaryRows[i].
    for (const SummaryRow& row : kSummaryRows)
        AddTextRow(m_pSummary, {tr(row.label), QString()});
    Body()->addWidget(m_pSummary, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    connect(AddButton(buttons, tr("Edit")), &QPushButton::clicked, this, [this] { OnBnClickedEdit(); });
    Body()->addLayout(buttons);
    RefreshSummary();
}

bool CKaMdmSetupDlg::ReadSettings(kestrin::CMarkup& xml)
{
    if (!kestrin::XmlEnterChild(xml, kMdmSection))
        return false;
    m_setup.FromXml(xml, 0);
    kestrin::XmlLeaveElem(xml);
    RefreshSummary();
    return true;
}

void CKaMdmSetupDlg::RefreshSummary()
{
    // The row count must stay equal to the size of kSummaryRows, since each row's index picks its
    // getter from that table.
    for (int row = 0; row < m_pSummary->topLevelItemCount(); ++row)
        m_pSummary->topLevelItem(row)->setText(1, Qs(kSummaryRows[row].value(m_setup)));
}

void CKaMdmSetupDlg::OnBnClickedEdit()
{
    CKaMdmSetupEditDlg editor(m_setup, this);
    // On cancel the method returns here, leaving the summary and the Commit and Save state
    // untouched; after OK the checks below read m_setup.
    if (ConsoleRunDialog(editor) != QDialog::Accepted)
        return;
    bool complete = true;
    // Checks run only when a vendor is set; with no vendor the settings count as complete.
    // Example: vendor set, API username and tenant code empty: "API Username is required." and
    // then "Tenant code is required" are shown, the summary is refreshed, and SettingsChanged is
    // not called.
    if (!m_setup.m_strVendor.empty()) {
        const std::pair<const std::string*, const char*> required[] = {
            {&m_setup.m_strApiUserName, "API Username is required."},
            {&m_setup.m_strApiPassword, "API password is required."},
            {&m_setup.m_strServerAddress, "API Server Address is empty."},
        };
        for (const auto& [value, message] : required) {
            if (value->empty()) {
                ShowMessage(this, message);
                complete = false;
            }
        }
        // A missing tenant code returns right after the refresh, so it blocks SettingsChanged
        // whatever the other fields hold.
        if (m_setup.m_strTenantCode.empty()) {
            ShowMessage(this, "Tenant code is required");
            RefreshSummary();
            return;
        }
    }
    // The summary is refreshed even for incomplete settings, so it shows what the editor stored.
    RefreshSummary();
    if (complete)
        SettingsChanged();
}
