/*
 * Builds and drives the console's main window: a page tree, a stack that shows one page at a time,
 * Save/Commit/Exit buttons and a status line. The constructor builds only the window and menu.
 * OnInitDialog must follow: it reads the debug level, reads the configuration document, creates
 * the pages from it and, when asked, starts the two SSL links, whose threads reach the window only
 * through queued signals. Page edits enable Save and Commit. Commit saves the file, passes a port
 * change to the links and restarts the agent service, plus the MDM service when a vendor is set.
 * Closing asks for confirmation while changes are uncommitted.
 */
#include "KaController/KaControllerDlg.h"

#include "KaController/AboutDlg.h"
#include "KaController/ConfigFile.h"
#include "KaController/ConsoleUi.h"
#include "KaController/Links/MdmSslLink.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/KaCertificatesDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/KaVMMonitorDlg.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/config/ConfigServerCert.h"
#include "common/config/ConfigXml.h"
#include "common/config/SharedNames.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/platform/Registry.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdarg>
#include <cstdio>

namespace {

// Looked up in the install directory by Help > Contents.
constexpr char kHelpFileName[] = "Kestrin_Agent_Help.chm";
// SetStatusText cuts its formatted text to this many bytes; the buffer holds one more for the
// terminator.
constexpr size_t kStatusTextMax = 260;
// The MDM service's port when the configuration names none.
constexpr uint16_t kDefaultMdmPort = 5008;

// One row of the page tree, in insertion order: the page index (also its icon's index) and the
// index of the page it stands under (-1: a root).
struct TreeRow {
    int page;
    int parent;
    const char* text;
};
// Each parent comes before its children, because BuildTree attaches a child to items[parent] as
// soon as the child is created; for example, Logs (page 4) follows Monitoring (page 3). Rows are
// not in page order: page 5 sits between pages 2 and 3.
constexpr TreeRow kTreeRows[] = {
    {0, -1, "User Identification"}, {1, 0, "Setup"},
    {2, 0, "Discovery"},            {5, -1, "VM Information Sources"},
    {3, -1, "Monitoring"},          {4, 3, "Logs"},
    {6, -1, "Server Certificate"},  {7, -1, "MDM Integration"},
    {8, 7, "Setup"},                {9, 7, "Mobile Devices"},
};

// The icon of each page, by page index (both Setup pages share one).
constexpr QStyle::StandardPixmap kPageIcons[CKaControllerDlg::PAGE_COUNT] = {
    QStyle::SP_ComputerIcon,           QStyle::SP_FileDialogDetailedView,
    QStyle::SP_FileDialogContentsView, QStyle::SP_FileDialogInfoView,
    QStyle::SP_FileIcon,               QStyle::SP_DriveHDIcon,
    QStyle::SP_DialogApplyButton,      QStyle::SP_DriveNetIcon,
    QStyle::SP_FileDialogDetailedView, QStyle::SP_DriveFDIcon,
};

// One name per Debug-menu action, in level order, so an action's position is the level it writes.
constexpr const char* kDebugLevelNames[] = {"None", "Error", "Warning", "Information", "Debug",
                                            "Verbose"};

}  // namespace

// A null services pointer falls back to the platform's service control. With startLinks false,
// OnInitDialog does not start the SSL links. The tree and pages are created later, in
// OnInitDialog.
CKaControllerDlg::CKaControllerDlg(IServiceControl* services, bool startLinks, QWidget* parent)
    : QDialog(parent),
      m_services(services ? *services : PlatformServiceControl()),
      m_bStartLinks(startLinks)
{
    setWindowTitle(QString::fromUtf8(kConsoleTitle));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    setWindowFlag(Qt::WindowMinMaxButtonsHint, true);
    BuildWindow();
    BuildMenu();
}

// The link threads end before anything they post to goes; the pages are children of the dialog
// and go with it; the Log key closes here.
CKaControllerDlg::~CKaControllerDlg()
{
    StopLinks();
}

// Stacks, top to bottom, the button row, then the tree beside a framed page area, then the status
// label that SetStatusLine writes and StatusText reads.
void CKaControllerDlg::BuildWindow()
{
    auto* top = new QVBoxLayout(this);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_pSaveBtn = new QPushButton(tr("Save"), this);
    m_pCommitBtn = new QPushButton(tr("Commit"), this);
    m_pExitBtn = new QPushButton(tr("Exit"), this);
    for (QPushButton* button : {m_pSaveBtn, m_pCommitBtn, m_pExitBtn}) {
        // Enter must not press a button (and close the dialog) by accident.
        button->setAutoDefault(false);
        button->setDefault(false);
        buttons->addWidget(button);
    }
    top->addLayout(buttons);
    // Each button only calls its handler; only Exit closes the dialog, and only once ConfirmClose
    // agrees.
    connect(m_pSaveBtn, &QPushButton::clicked, this, [this] { OnBnClickedSave(); });
    connect(m_pCommitBtn, &QPushButton::clicked, this, [this] { OnBnClickedCommit(); });
    connect(m_pExitBtn, &QPushButton::clicked, this, [this] { OnBnClickedExit(); });

    auto* body = new QHBoxLayout;
    m_pTree = new QTreeWidget(this);
    m_pTree->setHeaderHidden(true);
    m_pTree->setRootIsDecorated(true);
    m_pTree->setIconSize(QSize(16, 16));
    m_pTree->setMinimumWidth(210);
    m_pTree->setMaximumWidth(260);
    body->addWidget(m_pTree);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Sunken);
    // CreatePages adds the pages to this stacked layout; ShowPage and OnInitDialog choose which
    // one is visible.
    m_pPageArea = new QStackedLayout(frame);
    m_pPageArea->setContentsMargins(2, 2, 2, 2);
    body->addWidget(frame, 1);
    top->addLayout(body, 1);

    m_pStatus = new CCutLabel(tr("Ready"), this);
    m_pStatus->setFrameShape(QFrame::Panel);
    m_pStatus->setFrameShadow(QFrame::Sunken);
    m_pStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(m_pStatus);

    resize(880, 600);
}

void CKaControllerDlg::BuildMenu()
{
    auto* bar = new QMenuBar(this);
    // layout() is the top layout that BuildWindow creates, so BuildWindow must run first.
    layout()->setMenuBar(bar);

    QMenu* file = bar->addMenu(tr("&File"));
    QMenu* debug = file->addMenu(tr("&Debug"));
    // One radio group; the marks are set from the level actually written (MarkDebugLevel), and
    // a level outside 0 to 5 leaves every item unmarked.
    auto* group = new QActionGroup(this);
    // ExclusiveOptional allows every action to be unchecked at once, which MarkDebugLevel needs
    // for a level it has no item for.
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (uint32_t level = 0; level < m_debugActions.size(); ++level) {
        QAction* action = debug->addAction(tr(kDebugLevelNames[level]));
        action->setCheckable(true);
        group->addAction(action);
        // The level is captured by value, so each action writes its own level.
        connect(action, &QAction::triggered, this, [this, level] {
            SetDebugLevel(level);
            MarkDebugLevel();  // also undoes Qt's own toggle when the write failed
        });
        m_debugActions[level] = action;
    }
    // Dump Data only writes a flag to the Log key; see OnDumpData.
    m_pDumpAction = file->addAction(tr("Dump &Data"), this, [this] { OnDumpData(); });
    file->addSeparator();
    file->addAction(tr("E&xit"), this, [this] { OnBnClickedExit(); });

    QMenu* help = bar->addMenu(tr("&Help"));
    help->addAction(tr("&Contents"), this, [this] { OnHelpContents(); });
    help->addAction(tr("&About"), this, [this] { OnHelpAbout(); });
}

void CKaControllerDlg::BuildTree()
{
    // Indexed by page number, not by row, so children can find their parent's item.
    std::array<QTreeWidgetItem*, PAGE_COUNT> items{};
    for (const TreeRow& row : kTreeRows) {
        auto* item = row.parent < 0 ? new QTreeWidgetItem(m_pTree)
                                    : new QTreeWidgetItem(items[static_cast<size_t>(row.parent)]);
        item->setText(0, tr(row.text));
        item->setIcon(0, style()->standardIcon(kPageIcons[row.page]));
        // The page index is stored under Qt::UserRole, so a selection maps back to a page.
        item->setData(0, Qt::UserRole, row.page);
        items[static_cast<size_t>(row.page)] = item;
    }
    // The tree is two levels deep, so expanding each root makes every page visible.
    for (const TreeRow& row : kTreeRows)
        if (row.parent < 0)
            items[static_cast<size_t>(row.page)]->setExpanded(true);
    // The first item is selected before the signal below is connected, so no ShowPage runs here;
    // the pages do not exist yet.
    m_pTree->setCurrentItem(items[0]);
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // A null current item is ignored.
        if (item)
            ShowPage(item->data(0, Qt::UserRole).toInt());
    });
}

// Runs once after construction. Its order matters: the debug level and configuration are read
// first, then the tree and the pages are built, and the links start only once the pages they feed
// exist.
void CKaControllerDlg::OnInitDialog()
{
    // The Log key is opened, never created: without it the level shows as Information and the
    // level and dump writes do nothing.
    if (kestrin::RegKey::Open(KA_LOG_KEY_PATH, m_pLogKey) != 0)
        m_pLogKey.reset();
    // Every failure, whether a missing key or a failed DebugLevel query, ends with
    // DEFAULT_DEBUG_LEVEL.
    uint32_t level = DEFAULT_DEBUG_LEVEL;
    if (!m_pLogKey || m_pLogKey->QueryDword("DebugLevel", level) != 0)
        level = DEFAULT_DEBUG_LEVEL;
    m_nDebugLevel = level;
    MarkDebugLevel();

    kestrin::CMarkup xml;
    std::string path;
    std::string why;
    // Stays CONFIG_NO_DOCUMENT when the path cannot be found, so the pages start from their
    // defaults without any warning.
    ConfigReadResult read = CONFIG_NO_DOCUMENT;
    if (GetConfigFilePath(path) == 0)
        read = ReadConfigDocument(path, xml, why);
    if (read == CONFIG_UNREADABLE) {
        // The pages start from their defaults; Save and Commit ask before they replace it.
        m_bConfigUnreadable = true;
        SetStatusText(this, "The configuration file cannot be read; the pages show the defaults.");
        ConsoleMessageBox(this, "The configuration file " + path + " cannot be read: " + why +
                                    "\r\nThe pages show the default settings; "
                                    "Save and Commit ask before they replace the file.");
    }

    BuildTree();
    // Only a parsed document is passed on; when there is none, or it is unreadable, the pages get
    // null.
    CreatePages(read == CONFIG_DOCUMENT ? &xml : nullptr);
    m_nCurrentPage = 0;
    // Page 0 is shown directly, because the tree's first selection happened before its signal was
    // connected.
    m_pPageArea->setCurrentWidget(m_pages[0]);

    // Started after the pages exist, because StartLinks connects link signals to page slots and
    // reads its ports from the Setup and MDM pages.
    if (m_bStartLinks)
        StartLinks();

    // Nothing is changed yet.
    m_pCommitBtn->setEnabled(false);
    m_pSaveBtn->setEnabled(false);
    m_pExitBtn->setEnabled(true);
}

// Each settings page reads its part of the document as it is created. The Discovery page is given
// the Setup page, so Setup must be created first. The live pages read nothing.
void CKaControllerDlg::CreatePages(kestrin::CMarkup* xml)
{
    m_pStatusDlg = new CKaStatusDlg(this);
    m_pSetupDlg = new CKaSetupDlg(this);
    m_pSetupDlg->ReadSettings(xml);
    m_pDiscoveryDlg = new CKaDiscoveryDlg(this, m_pSetupDlg);
    m_pDiscoveryDlg->ReadSettings(xml);
    m_pMonitorDlg = new CKaMonitorDlg(this);
    m_pLogDlg = new CKaLogDlg(this);
    m_pVMDlg = new CKaVMMonitorDlg(this);
    m_pVMDlg->ReadSettings(xml);
    m_pCertDlg = new CKaCertificatesDlg(this);
    // The certificate is read only from a servercert child. A null result from CreateInstance is
    // still handed to the page as it is.
    if (xml && kestrin::XmlEnterChild(*xml, "servercert")) {
        std::unique_ptr<kestrin::CConfigServerCert> cert(kestrin::CConfigServerCert::CreateInstance());
        if (cert)
            cert->FromXml(*xml, 0);
        kestrin::XmlLeaveElem(*xml);
        m_pCertDlg->SetCert(std::move(cert));
    }
    m_pMdmDlg = new CKaMdmDlg(this);
    m_pMdmDlg->ReadSettings(xml);
    m_pMdmSetupDlg = new CKaMdmSetupDlg(this);
    // Unlike the other pages, this page's ReadSettings takes a reference, so it is not called at
    // all without a document.
    if (xml)
        m_pMdmSetupDlg->ReadSettings(*xml);
    m_pDevicesDlg = new CKaMdmMobileDevicesDlg(this);

    // The order must match the page indices that kTreeRows and kPageIcons use; for example, index
    // 5 is the VM page.
    m_pages = {m_pStatusDlg, m_pSetupDlg, m_pDiscoveryDlg, m_pMonitorDlg, m_pLogDlg,
               m_pVMDlg,     m_pCertDlg,  m_pMdmDlg,       m_pMdmSetupDlg, m_pDevicesDlg};
    // Pages join the stack in index order. They are connected only after they have read their
    // settings, so reading at start enables nothing.
    for (CKaPage* page : m_pages) {
        m_pPageArea->addWidget(page);
        connect(page, &CKaPage::settingsChanged, this, [this] { OnSettingsChanged(); });
    }
}

// Starts the agent link, then the MDM link. A failure at any step leaves that link and every later
// one unstarted, and a link that failed is destroyed along with its unique_ptr.
void CKaControllerDlg::StartLinks()
{
    auto link = std::make_unique<CSslLink>();
    if (link->Init() != 0)
        return;
    // The agent link's port comes from the Setup page's listening-port field.
    link->SetPort(static_cast<uint16_t>(kestrin::ConfigAtoi(m_pSetupDlg->m_general.m_strListeningPort)));
    // The link's thread reaches the window thread only through these queued signals.
    connect(link.get(), &CSslLink::debugLevel, this,
            [this](int level) { SetDebugLevel(static_cast<uint32_t>(level)); });
    connect(link.get(), &CSslLink::statusText, this, [this](const QString& text) { SetStatusLine(text); });
    connect(link.get(), &CSslLink::connectionEnded, this, [this] {
        ClearLivePages();
        RefreshAgentState();
    });
    // The pushes each page shows.
    connect(link.get(), &CSslLink::domainControllers, m_pDiscoveryDlg, &CKaDiscoveryDlg::OnDomainControllersMsg);
    connect(link.get(), &CSslLink::sourceStatus, m_pVMDlg, &CKaVMMonitorDlg::OnSourceStatusMsg);
    connect(link.get(), &CSslLink::userIp, m_pMonitorDlg, &CKaMonitorDlg::OnUserIpMsg);
    connect(link.get(), &CSslLink::debugLog, m_pLogDlg, &CKaLogDlg::OnDebugLogMsg);
    connect(link.get(), &CSslLink::deviceStatus, m_pStatusDlg, &CKaStatusDlg::OnDeviceStatusMsg);
    connect(link.get(), &CSslLink::serverStatus, m_pStatusDlg, &CKaStatusDlg::OnServerStatusMsg);
    connect(link.get(), &CSslLink::agentState, m_pStatusDlg, &CKaStatusDlg::OnAgentStateMsg);
    // When Start fails, Cleanup undoes Init; a link that failed Init is only destroyed.
    if (link->Start() != 0) {
        link->Cleanup();
        return;
    }
    // Ownership passes to the dialog only once the link is running, so a non-null m_pAgentLink
    // means a started link.
    m_pAgentLink = std::move(link);

    // The MDM link runs whether or not MDM integration is configured.
    auto mdm = std::make_unique<CMdmSslLink>();
    if (mdm->Init() != 0)
        return;
    mdm->SetPort(MdmPort());
    ConnectMdmLink(*mdm);
    if (mdm->Start() != 0) {
        mdm->Cleanup();
        return;
    }
    m_pMdmLink = std::move(mdm);
}

uint16_t CKaControllerDlg::MdmPort() const
{
    const std::string& port = m_pMdmDlg->m_integrator.m_strListeningPort;
    return static_cast<uint16_t>(port.empty() ? kDefaultMdmPort : kestrin::ConfigAtoi(port));
}

// Status text and connection end are shared CSslLink signals; the rest are MDM pushes routed to
// the MDM and device pages. When a connection ends, the MDM page's lists are cleared before its
// state is refreshed.
void CKaControllerDlg::ConnectMdmLink(CMdmSslLink& link)
{
    connect(&link, &CSslLink::statusText, this, [this](const QString& text) { SetStatusLine(text); });
    connect(&link, &CSslLink::connectionEnded, this, [this] {
        m_pMdmDlg->ClearLists();
        RefreshMdmState();
    });
    connect(&link, &CMdmSslLink::gatewayStatus, m_pMdmDlg, &CKaMdmDlg::OnGatewayStatusMsg);
    connect(&link, &CMdmSslLink::mdmServerStatus, m_pMdmDlg, &CKaMdmDlg::OnMdmServerStatusMsg);
    connect(&link, &CMdmSslLink::mdmState, m_pMdmDlg, &CKaMdmDlg::OnMdmStateMsg);
    connect(&link, &CMdmSslLink::devices, m_pDevicesDlg, &CKaMdmMobileDevicesDlg::OnDevicesMsg);
}

// Stops and then cleans up each running link, agent link first, then releases both. With no links
// it does nothing, which lets the destructor call it unconditionally.
void CKaControllerDlg::StopLinks()
{
    for (CSslLink* link : {static_cast<CSslLink*>(m_pAgentLink.get()), static_cast<CSslLink*>(m_pMdmLink.get())}) {
        if (link) {
            link->Stop();
            link->Cleanup();
        }
    }
    m_pAgentLink.reset();
    m_pMdmLink.reset();
}

CKaPage* CKaControllerDlg::Page(int index) const
{
    // Any index outside 0 to PAGE_COUNT-1 gives null.
    if (index < 0 || index >= PAGE_COUNT)
        return nullptr;
    return m_pages[static_cast<size_t>(index)];
}

// Returns 1 when the page exists and is shown; returns 0 for an index out of range, leaving the
// current page as it was.
int CKaControllerDlg::ShowPage(int index)
{
    CKaPage* page = Page(index);
    if (!page)
        return 0;
    m_pPageArea->setCurrentWidget(page);
    m_nCurrentPage = index;
    return 1;
}

void CKaControllerDlg::MarkDebugLevel()
{
    // Brings the menu marks in line with m_nDebugLevel, the level read at start or last stored.
    for (uint32_t level = 0; level < m_debugActions.size(); ++level)
        m_debugActions[level]->setChecked(level == m_nDebugLevel);
}

void CKaControllerDlg::SetDebugLevel(uint32_t level)
{
    // The registry write comes first, and the level is recorded and marked only after it succeeds;
    // without the key nothing changes. The agent link's debugLevel signal also lands here.
    if (!m_pLogKey || m_pLogKey->SetDword("DebugLevel", level) != 0)
        return;
    m_nDebugLevel = level;
    MarkDebugLevel();
}

void CKaControllerDlg::OnDumpData()
{
    // Sets DumpData to 1 in the Log key; without the key, the menu item does nothing.
    if (m_pLogKey)
        m_pLogKey->SetDword("DumpData", 1);
}

void CKaControllerDlg::OnHelpContents()
{
    std::string dir;
    // If the install directory cannot be found nothing opens, and a failed open is ignored.
    if (kestrin::GetInstallDir(dir) != 0)
        return;
    ConsoleUi().OpenDocument(kestrin::PathJoin(dir, kHelpFileName));
}

void CKaControllerDlg::OnHelpAbout()
{
    // Runs modally through exec directly, not through ConsoleUi's RunDialog.
    CAboutDlg about(this);
    about.exec();
}

// Any page change enables both buttons. Save clears only Save, Commit clears both, and
// ConfirmClose checks Commit's state.
void CKaControllerDlg::OnSettingsChanged()
{
    m_pCommitBtn->setEnabled(true);
    m_pSaveBtn->setEnabled(true);
}

void CKaControllerDlg::OnBnClickedSave()
{
    // Commit stays enabled after a save, so the change still counts as uncommitted when closing.
    if (SaveConfigFile() == 0)
        m_pSaveBtn->setEnabled(false);
}

void CKaControllerDlg::OnBnClickedCommit()
{
    if (SaveConfigFile() != 0)
        return;  // the failure was shown; no service is restarted
    m_pCommitBtn->setEnabled(false);
    m_pSaveBtn->setEnabled(false);

    // The config-change request is queued only while the agent link runs, and the port moves only
    // when it differs from the link's.
    if (m_pAgentLink) {
        // The next connection uses the new port; the agent logs the change while it still runs.
        const auto port = static_cast<uint16_t>(kestrin::ConfigAtoi(m_pSetupDlg->m_general.m_strListeningPort));
        if (port != m_pAgentLink->Port())
            m_pAgentLink->SetPort(port);
        m_pAgentLink->PostRequest({LINK_REQUEST_CONFIG_CHANGE, nullptr});
    }
    // The agent service is restarted whether or not the link exists.
    StopAgentService(0);
    StartAgentService();
    // The MDM service is restarted only when a vendor is set. Its link moves port only for a
    // non-empty port field, because an empty field already means the default.
    if (!m_pMdmSetupDlg->m_setup.m_strVendor.empty()) {
        if (m_pMdmLink && !m_pMdmDlg->m_integrator.m_strListeningPort.empty() && MdmPort() != m_pMdmLink->Port())
            m_pMdmLink->SetPort(MdmPort());
        StopMdmService(0);
        StartMdmService();
    }
}

bool CKaControllerDlg::ConfirmClose()
{
    // The Commit button serves as the uncommitted-changes flag: disabled means nothing is lost.
    // Otherwise OK continues and Cancel keeps the window open.
    if (!m_pCommitBtn->isEnabled())
        return true;
    return ConsoleMessageBox(this,
                             "The changed configuration has not been commited.\r\n"
                             "Do you want to continue without saving?",
                             IConsoleUi::OK_CANCEL) == IConsoleUi::ANSWER_OK;
}

void CKaControllerDlg::OnBnClickedExit()
{
    if (!ConfirmClose())
        return;
    // Set so that a later reject or close event during shutdown does not ask a second time.
    m_bClosing = true;
    QDialog::reject();
}

// Escape reaches this override, and the window's close box reaches closeEvent; both ask through
// ConfirmClose unless Exit has already confirmed.
void CKaControllerDlg::reject()
{
    if (m_bClosing || ConfirmClose()) {
        m_bClosing = true;
        QDialog::reject();
    }
}

void CKaControllerDlg::closeEvent(QCloseEvent* event)
{
    if (m_bClosing || ConfirmClose()) {
        m_bClosing = true;
        QDialog::closeEvent(event);
    } else {
        // Ignoring the event keeps the window open.
        event->ignore();
    }
}

// Runs when the agent connection ends, so no page keeps showing data from it; null entries are
// skipped.
void CKaControllerDlg::ClearLivePages()
{
    for (CKaPage* page : m_pages)
        if (page)
            page->ClearLive();
}

void CKaControllerDlg::SetStatusLine(const QString& text)
{
    // A link thread's text goes to the window thread as a queued call.
    QMetaObject::invokeMethod(m_pStatus, [label = m_pStatus, text] { label->SetWholeText(text); });
}

QString CKaControllerDlg::StatusText() const
{
    return m_pStatus->WholeText();
}

// printf-style; for example, SetStatusText(this, "error %d!", 5) shows "error 5!". Longer results
// are cut at 260 bytes. With a null owner the text is formatted but not shown.
void SetStatusText(CKaControllerDlg* owner, const char* format, ...)
{
    char buf[kStatusTextMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (owner)
        owner->SetStatusLine(QString::fromUtf8(buf));
}
