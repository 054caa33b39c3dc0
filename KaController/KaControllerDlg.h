#pragma once
// CKaControllerDlg: the console's main dialog. It owns the page tree on the left, the ten pages
// shown one at a time in the page area on the right, the status line, the File and Help menus,
// the Save, Commit and Exit buttons and the open registry key of the log settings. At start it
// reads "KestrinAgentConfig.xml" once and hands the document to the pages; Save and Commit
// write the whole file again from the pages (ConfigFile.cpp). Service control is in
// ServiceControl.cpp.
//
// Everything here runs on the window thread. Other threads reach the dialog only through
// SetStatusText and by posting to it (queued calls).
#include "KaController/ServiceControl.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QCloseEvent;
class QPushButton;
class QTreeWidget;
class QStackedLayout;
class CCutLabel;
class CKaPage;
class CKaStatusDlg;
class CKaSetupDlg;
class CKaDiscoveryDlg;
class CKaMonitorDlg;
class CKaLogDlg;
class CKaVMMonitorDlg;
class CKaCertificatesDlg;
class CKaMdmDlg;
class CKaMdmSetupDlg;
class CKaMdmMobileDevicesDlg;
class CSslLink;
class CMdmSslLink;

namespace kestrin {
class CMarkup;
class RegKey;
}

// The dialog's caption.
inline constexpr char kConsoleTitle[] = "Quorvane Networks Kestrin Agent";

class CKaControllerDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int PAGE_COUNT = 10;
    // The debug level the console shows when "DebugLevel" cannot be read (Information).
    static constexpr uint32_t DEFAULT_DEBUG_LEVEL = 3;

    // `services` (kept by the caller, outliving the dialog) answers the service operations;
    // null: the machine's service manager. Without `startLinks` the dialog does not connect to
    // the services (tests of the dialog alone).
    explicit CKaControllerDlg(IServiceControl* services = nullptr, bool startLinks = true,
                              QWidget* parent = nullptr);
    ~CKaControllerDlg() override;

    // The start sequence: the Log key and the debug level, the configuration file, the tree,
    // the pages, page 0 and the buttons. Call once before the dialog is shown.
    void OnInitDialog();

    // Shows page `index`: 1, or 0 when there is no such page.
    int ShowPage(int index);
    // Writes "DebugLevel" and moves the menu's radio mark; nothing changes when the write fails.
    void SetDebugLevel(uint32_t level);
    // Writes the configuration file from the pages: 0, or the failing step's code (shown).
    int SaveConfigFile();
    // The configuration file's text as SaveConfigFile writes it (the section writers also
    // store the passwords in the credential store).
    std::string BuildConfigText();

    // Each ends by showing the service's state on its page (RefreshAgentState,
    // RefreshMdmState). A stop clears what the service fed into the pages only once the stop
    // control went out.
    void StartAgentService();
    void StopAgentService(int messageFlag);
    void StartMdmService();
    void StopMdmService(int messageFlag);
    // Asks the service manager for the service's state and shows it on the status page (the
    // agent) or the MDM Integration page; when it cannot be had, running while the service's
    // link is connected, else "unknown".
    void RefreshAgentState();
    void RefreshMdmState();
    // Empties what the agent fed into the live pages; window thread (a link thread posts it).
    void ClearLivePages();

    // Handlers of the buttons and menu items.
    void OnBnClickedCommit();
    void OnBnClickedSave();
    void OnBnClickedExit();
    void OnDumpData();
    void OnHelpContents();
    void OnHelpAbout();
    // A page changed a setting: Commit and Save become enabled.
    void OnSettingsChanged();

    // Puts a text into the status line; any thread.
    void SetStatusLine(const QString& text);

    // For the pages, the links and tests.
    int CurrentPage() const { return m_nCurrentPage; }
    CKaPage* Page(int index) const;
    CKaSetupDlg* SetupPage() const { return m_pSetupDlg; }
    CKaDiscoveryDlg* DiscoveryPage() const { return m_pDiscoveryDlg; }
    CKaVMMonitorDlg* VMPage() const { return m_pVMDlg; }
    CKaCertificatesDlg* CertificatePage() const { return m_pCertDlg; }
    CKaMdmDlg* MdmPage() const { return m_pMdmDlg; }
    CKaMdmSetupDlg* MdmSetupPage() const { return m_pMdmSetupDlg; }
    CKaMdmMobileDevicesDlg* DevicesPage() const { return m_pDevicesDlg; }
    QTreeWidget* Tree() const { return m_pTree; }
    QPushButton* SaveButton() const { return m_pSaveBtn; }
    QPushButton* CommitButton() const { return m_pCommitBtn; }
    QPushButton* ExitButton() const { return m_pExitBtn; }
    QAction* DebugAction(int level) const { return m_debugActions.at(static_cast<size_t>(level)); }
    QAction* DumpDataAction() const { return m_pDumpAction; }
    CSslLink* AgentLink() const { return m_pAgentLink.get(); }
    CMdmSslLink* MdmLink() const { return m_pMdmLink.get(); }
    IServiceControl& Services() const { return m_services; }
    CKaStatusDlg* StatusPage() const { return m_pStatusDlg; }
    CKaMonitorDlg* MonitorPage() const { return m_pMonitorDlg; }
    CKaLogDlg* LogPage() const { return m_pLogDlg; }
    QString StatusText() const;
    uint32_t DebugLevel() const { return m_nDebugLevel; }
    // Whether the file found at start was not empty but could not be read.
    bool ConfigUnreadable() const { return m_bConfigUnreadable; }

protected:
    // Escape and the window's close box ask about unsaved changes as Exit does.
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildWindow();
    void BuildMenu();
    void BuildTree();
    void CreatePages(kestrin::CMarkup* xml);
    void MarkDebugLevel();
    // True when the dialog may close: no uncommitted change, or the person said OK.
    bool ConfirmClose();
    void StartQueriedService(const std::string& name, uint32_t state);
    void StartAgent();
    void StartMdm();
    // `clearPages` runs once the stop control was accepted.
    void StopService(const std::string& name, int messageFlag, uint64_t started,
                     const std::function<void()>& clearPages);
    // The service's current state, or 0 when it cannot be had.
    uint32_t QueriedState(const std::string& name);
    // The state a page shows: the queried one, or running when it cannot be had while the
    // service's link is connected.
    uint32_t ShownState(const std::string& name, const CSslLink* link);
    void StartLinks();
    // Connects the MDM link's pushes to the MDM pages.
    void ConnectMdmLink(CMdmSslLink& link);
    void StopLinks();
    // The MDM service's port from the MDM Integration page (5008 when it has none).
    uint16_t MdmPort() const;

    IServiceControl& m_services;
    const bool m_bStartLinks;
    std::unique_ptr<CSslLink> m_pAgentLink;      // stopped and joined before the pages go
    std::unique_ptr<CMdmSslLink> m_pMdmLink;     // likewise
    std::unique_ptr<kestrin::RegKey> m_pLogKey;  // "DebugLevel" and "DumpData"; may be null
    uint32_t m_nDebugLevel = DEFAULT_DEBUG_LEVEL;
    int m_nCurrentPage = 0;
    bool m_bConfigUnreadable = false;
    bool m_bClosing = false;

    QTreeWidget* m_pTree = nullptr;
    QStackedLayout* m_pPageArea = nullptr;
    CCutLabel* m_pStatus = nullptr;
    QPushButton* m_pSaveBtn = nullptr;
    QPushButton* m_pCommitBtn = nullptr;
    QPushButton* m_pExitBtn = nullptr;
    std::array<QAction*, 6> m_debugActions{};
    QAction* m_pDumpAction = nullptr;

    // The pages in page-index order; children of the dialog (Qt deletes them with it).
    std::array<CKaPage*, PAGE_COUNT> m_pages{};
    CKaStatusDlg* m_pStatusDlg = nullptr;
    CKaSetupDlg* m_pSetupDlg = nullptr;
    CKaDiscoveryDlg* m_pDiscoveryDlg = nullptr;
    CKaMonitorDlg* m_pMonitorDlg = nullptr;
    CKaLogDlg* m_pLogDlg = nullptr;
    CKaVMMonitorDlg* m_pVMDlg = nullptr;
    CKaCertificatesDlg* m_pCertDlg = nullptr;
    CKaMdmDlg* m_pMdmDlg = nullptr;
    CKaMdmSetupDlg* m_pMdmSetupDlg = nullptr;
    CKaMdmMobileDevicesDlg* m_pDevicesDlg = nullptr;
};

// Formats at most 260 characters into the owner's status line; any thread.
void SetStatusText(CKaControllerDlg* owner, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The configuration file's path: 0; 1 when the program's path cannot be had; 2 when it holds
// no folder.
int GetConfigFilePath(std::string& out);
