/*
 * Builds the MDM setup editor's widgets from the given settings, checks and stores what was typed,
 * and runs a connection test. The constructor fills each edit from the settings, using the default
 * event port when none is stored and joining the permitted addresses with commas, and sets
 * m_bInitialized only at its end. Save and Enter both go through SaveSettings, which checks every
 * field before writing any and lets the dialog accept only on success. Test Connection checks the
 * API fields with CheckApiAccount and sends the typed values, never touching the settings.
 */
#include "KaController/Pages/MdmSetupEditDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/MdmConnectionTest.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigMdmSetup.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <arpa/inet.h>

namespace {

// The only vendor accepted: both SaveSettings and CheckApiAccount compare the editable combo's
// text with it exactly, so any other spelling typed into the combo is refused.
constexpr char kVendor[] = "Airwatch";

// The validator admits only digit strings, including empty ones, so range checks are still needed:
// "99999" passes here but fails the port check.
QLineEdit* DigitsEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsAddress(const std::string& text)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

CKaMdmSetupEditDlg::CKaMdmSetupEditDlg(kestrin::CConfigMdmSetup& setup, QWidget* parent)
    : QDialog(parent), m_setup(setup)
{
    setWindowTitle(tr("Quorvane Networks Kestrin Agent MDM Integration Service Setup"));
    auto* layout = new QVBoxLayout(this);
    setMinimumWidth(600);
    auto* top = new QFormLayout;
    top->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_pVendor = new QComboBox(this);
    m_pVendor->setEditable(true);
    m_pVendor->addItem(QString::fromLatin1(kVendor));
    m_pVendor->setCurrentIndex(0);
    top->addRow(tr("MDM Vendor"), m_pVendor);
    layout->addLayout(top);

    auto* events = new QGroupBox(tr("MDM Event Notification"), this);
    auto* eventsForm = new QFormLayout(events);
    eventsForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_pEvtPort = DigitsEdit(events);
    m_pEvtPort->setText(
        Qs(setup.m_strEvtPort.empty() ? std::string(kestrin::kMdmDefaultEventPort) : setup.m_strEvtPort));
    eventsForm->addRow(tr("TCP Port"), m_pEvtPort);
    m_pEvtUser = AddEdit(eventsForm, tr("Username"), setup.m_strEvtUserName);
    m_pEvtPassword = AddEdit(eventsForm, tr("Password"), setup.m_strEvtPassword, true);
    std::string ips;
    // Comma-joined, the separator SaveSettings splits on, so a stored list reappears in the form
    // it is saved from.
    for (const std::string& ip : setup.m_permittedIps)
        ips += (ips.empty() ? "" : ",") + ip;
    m_pPermittedIps = AddEdit(eventsForm, tr("Permitted IP"), ips);
    layout->addWidget(events);

    auto* api = new QGroupBox(tr("MDM API Authentication"), this);
    auto* apiForm = new QFormLayout(api);
    apiForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_pServer = AddEdit(apiForm, tr("Server Address"), setup.m_strServerAddress);
    m_pApiUser = AddEdit(apiForm, tr("Username"), setup.m_strApiUserName);
    m_pApiPassword = AddEdit(apiForm, tr("Password"), setup.m_strApiPassword, true);
    m_pTenant = AddEdit(apiForm, tr("Tenant code"), setup.m_strTenantCode);
    m_pFingerprint = AddEdit(apiForm, tr("Certificate Fingerprint (SHA-256)"),
                             setup.m_strCertFingerprint);
    m_pInterval = DigitsEdit(api);
    m_pInterval->setText(Qs(setup.m_strHipInterval));
    apiForm->addRow(tr("Mobile Device State Retrieval Interval (Minutes)"), m_pInterval);
    layout->addWidget(api);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton* test = AddButton(buttons, tr("Test Connection"));
    QPushButton* save = AddButton(buttons, tr("Save"));
    // With autoDefault off, a focused button ignores Enter and passes it to the dialog, so
    // keyPressEvent saves even while Test Connection has focus.
    for (QPushButton* b : {test, save})
        b->setAutoDefault(false);
    connect(test, &QPushButton::clicked, this, [this] { OnBnClickedTestConnection(); });
    connect(save, &QPushButton::clicked, this, [this] { OnBnClickedSave(); });
    layout->addLayout(buttons);
    // Set last: SaveSettings refuses until every edit it reads exists.
    m_bInitialized = true;
}

void CKaMdmSetupEditDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter is Save: the values are checked and stored, or refused with the editor left open.
    // Closing as accepted without storing would drop what was typed and still enable Commit.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        OnBnClickedSave();
        return;
    }
    // Other keys keep QDialog's handling; Escape rejects the dialog and stores nothing.
    QDialog::keyPressEvent(event);
}

std::string CKaMdmSetupEditDlg::CheckApiAccount(const std::string& vendor) const
{
    // Same order and messages as the API checks in SaveSettings, but without the port,
    // password-character, interval or address checks.
    if (vendor != kVendor)
        return "Invalid Vendor!";
    if (m_pServer->text().isEmpty())
        return "Server Address is required";
    if (m_pApiUser->text().isEmpty())
        return "API Username is required";
    if (m_pApiPassword->text().isEmpty())
        return "API Password is required";
    if (m_pTenant->text().isEmpty())
        return "Tenant code is required";
    return std::string();
}

bool CKaMdmSetupEditDlg::SaveSettings()
{
    if (!m_bInitialized)
        return false;
    auto refuse = [this](const std::string& text) {
        ShowMessage(this, text);
        return false;
    };
    // Every value is checked before any is stored, so a refused Save followed by Cancel leaves
    // the settings as they were.
    const std::string vendor = Ss(m_pVendor->currentText());
    if (vendor != kVendor)
        return refuse("Invalid Vendor!");

    const std::string evtPort = Ss(m_pEvtPort->text());
    // Empty means the default port at storing. Otherwise LeadingDecimal reads the digits: "0" and
    // "70000" are refused, while "8443" passes.
    if (!evtPort.empty() && (LeadingDecimal(evtPort) < 1 || LeadingDecimal(evtPort) > 65535))
        return refuse("Invalid MDM Event Notification TCP port");

    const std::pair<QLineEdit*, const char*> api[] = {
        {m_pServer, "Server Address is required"},
        {m_pApiUser, "API Username is required"},
        {m_pApiPassword, "API Password is required"},
        {m_pTenant, "Tenant code is required"},
    };
    for (const auto& [edit, message] : api)
        if (edit->text().isEmpty())
            return refuse(message);
    // A password edit still showing the text it was filled with skips the character check, and
    // PasswordText then stores the filled bytes unchanged.
    if (!PasswordAcceptable(m_pEvtPassword))
        return refuse("Event Notification Password cannot contain control characters");
    if (!PasswordAcceptable(m_pApiPassword))
        return refuse("API Password cannot contain control characters");

    const std::string interval = Ss(m_pInterval->text());
    // Empty takes the default interval when stored; "0" or "50000" is refused here.
    if (!interval.empty() && (LeadingDecimal(interval) < 1 || LeadingDecimal(interval) > 43200))
        return refuse("Retrieval Interval should be between 1 and 43200");

    // Each address is trimmed and must be an IPv4 or IPv6 address (the service compares the
    // peer's address text with them exactly).
    std::vector<std::string> ips;
    const std::string text = Ss(m_pPermittedIps->text());
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string piece = Trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty())
            continue;
        if (!IsAddress(piece))
            return refuse("Invalid Permitted IP address: " + piece);
        ips.push_back(piece);
    }
    // Counted after blanks are skipped, so stray commas never count toward the limit.
    if (ips.size() > kestrin::CConfigMdmSetup::kMaxPermittedIps)
        return refuse(FormatText("At most %zu permitted IP addresses can be saved.",
                                 kestrin::CConfigMdmSetup::kMaxPermittedIps));

    m_setup.m_strVendor = vendor;
    m_setup.m_strEvtPort = evtPort.empty() ? std::string(kestrin::kMdmDefaultEventPort) : evtPort;
    m_setup.m_strEvtUserName = Ss(m_pEvtUser->text());
    m_setup.m_strEvtPassword = PasswordText(m_pEvtPassword);
    m_setup.m_strServerAddress = Ss(m_pServer->text());
    m_setup.m_strApiUserName = Ss(m_pApiUser->text());
    m_setup.m_strApiPassword = PasswordText(m_pApiPassword);
    m_setup.m_strTenantCode = Ss(m_pTenant->text());
    // The fingerprint is only trimmed; its format is not checked here.
    m_setup.m_strCertFingerprint = Trimmed(Ss(m_pFingerprint->text()));
    m_setup.m_strHipInterval = interval.empty() ? std::string(kestrin::kMdmDefaultHipInterval) : interval;
    m_setup.m_permittedIps = std::move(ips);
    return true;
}

void CKaMdmSetupEditDlg::OnBnClickedSave()
{
    // A refused Save has already shown its message and leaves the editor open.
    if (SaveSettings())
        accept();
}

void CKaMdmSetupEditDlg::OnBnClickedTestConnection()
{
    // Reads the combo's current text, so a vendor typed but not yet saved is what gets checked.
    const std::string refused = CheckApiAccount(Ss(m_pVendor->currentText()));
    if (!refused.empty()) {
        ShowMessage(this, refused);
        return;
    }
    MdmConnectionRequest request;
    request.host = Ss(m_pServer->text());
    request.path = kMdmApiTestPath;
    // The test always uses HTTPS against the typed server, with the tenant code passed apart from
    // the request.
    request.https = true;
    request.user = Ss(m_pApiUser->text());
    request.password = PasswordText(m_pApiPassword);
    request.certFingerprint = Trimmed(Ss(m_pFingerprint->text()));
    // Any result of zero or more counts as success; a negative result shows "Test Failed." with no
    // further detail.
    const bool passed = TestMdmConnection(Ss(m_pTenant->text()), request) >= 0;
    ShowMessage(this, passed ? "Test Successful." : "Test Failed.");
}
