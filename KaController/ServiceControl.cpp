// The console's service operations: start and stop of the agent (with the reconfiguration of
// its logon account) and of the MDM integration service.
#include "KaController/ServiceControl.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/MdmSslLink.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "common/config/SharedNames.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/Sync.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// The agent's program in the install folder.
constexpr char kAgentProgram[] = "KaService";
// How long a stop may take before the console gives up waiting.
constexpr uint64_t kStopLimitSeconds = 30;
constexpr uint32_t kMinWaitSliceMs = 250;
constexpr uint32_t kMaxWaitSliceMs = 5000;
// The system's text of an error is shown with at most this many characters.
constexpr size_t kMaxErrorText = 100;

class PlatformControl : public IServiceControl {
public:
    int OpenService(const std::string& name) override { return kestrin::OpenService(name); }
    int QueryServiceStatus(const std::string& name, kestrin::SERVICE_STATUS& status) override
    {
        return kestrin::QueryServiceStatus(name, status);
    }
    int QueryServiceConfig(const std::string& name, kestrin::ServiceConfig& config) override
    {
        return kestrin::QueryServiceConfig(name, config);
    }
    int ChangeServiceConfig(const std::string& name, const kestrin::ServiceConfig& config) override
    {
        return kestrin::ChangeServiceConfig(name, config);
    }
    int StartService(const std::string& name) override { return kestrin::StartService(name); }
    int ControlService(const std::string& name, uint32_t control,
                       kestrin::SERVICE_STATUS& status) override
    {
        return kestrin::ControlService(name, control, status);
    }
    void Sleep(uint32_t ms) override { kestrin::Sleep(ms); }
    uint64_t NowSeconds() override
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
};

// "<text with %d and %s>" filled with the last error and the system's text for it.
std::string WithSystemError(const char* format, uint32_t err)
{
    std::string text = kestrin::FormatErrorMessage(err);
    if (text.size() > kMaxErrorText)
        text.resize(kMaxErrorText);
    char buf[512];
    std::snprintf(buf, sizeof(buf), format, static_cast<int>(err), text.c_str());
    return buf;
}

std::string WithStateName(const char* format, uint32_t state)
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), format, ServiceStateName(state));
    return buf;
}

}  // namespace

const char* ServiceStateName(uint32_t state)
{
    switch (state) {
    case 1: return "stopped";
    case 2: return "start pending";
    case 3: return "stop pending";
    case 4: return "running";
    case 5: return "continue pending";
    case 6: return "pause pending";
    case 7: return "paused";
    default: return "unknown state";
    }
}

IServiceControl& PlatformServiceControl()
{
    static PlatformControl control;
    return control;
}

uint32_t StopWaitSlice(uint32_t waitHintMs)
{
    return std::clamp(waitHintMs, kMinWaitSliceMs, kMaxWaitSliceMs);
}

// Starts the service when its state (queried before) is stopped; otherwise says why not.
void CKaControllerDlg::StartQueriedService(const std::string& name, uint32_t state)
{
    if (state == kestrin::SERVICE_STOPPED) {
        if (m_services.StartService(name) != 0)
            ConsoleMessageBox(this, WithSystemError("Start service failed with error %d:\n%s",
                                                    kestrin::GetLastError()));
    } else if (state == kestrin::SERVICE_RUNNING) {
        ConsoleMessageBox(this, "Service is already running.");
    } else {
        ConsoleMessageBox(this, WithStateName("Service is not stopped yet. current state: %s.", state));
    }
}

void CKaControllerDlg::StartAgentService()
{
    StartAgent();
    RefreshAgentState();
}

void CKaControllerDlg::StartAgent()
{
    kestrin::SERVICE_STATUS status;
    if (m_services.OpenService(kAgentServiceName) != 0 ||
        m_services.QueryServiceStatus(kAgentServiceName, status) != 0)
        return;

    // Reading domain controllers' Security logs needs a domain account: with a user name and
    // an Active Directory or Exchange server, the service runs under that account.
    const kestrin::CConfigGeneral& general = m_pSetupDlg->m_general;
    const bool needsAccount =
        !general.m_strUserName.empty() &&
        std::any_of(m_pDiscoveryDlg->m_serverList.begin(), m_pDiscoveryDlg->m_serverList.end(),
                    [](const auto& server) {
                        return server->m_nType == kestrin::SERVER_TYPE_ACTIVE_DIRECTORY ||
                               server->m_nType == kestrin::SERVER_TYPE_EXCHANGE;
                    });
    if (general.m_strUserName.empty()) {
        // No account in the configuration: the service goes back to the manager's own account,
        // so an account that was set once (and may be refused at every start) can be undone.
        kestrin::ServiceConfig config;
        const bool queried = m_services.QueryServiceConfig(kAgentServiceName, config) == 0;
        if (!queried || !kestrin::IsManagerAccount(config.objectName)) {
            config.objectName.clear();
            if (!queried || m_services.ChangeServiceConfig(kAgentServiceName, config) != 0) {
                ConsoleMessageBox(this, WithSystemError("Failed to set logon account with error %d:\n%s",
                                                        kestrin::GetLastError()));
                return;
            }
        }
    } else if (needsAccount) {
        std::string installDir;
        if (kestrin::GetInstallDir(installDir) != 0)
            return;
        kestrin::ServiceConfig config;
        if (m_services.QueryServiceConfig(kAgentServiceName, config) != 0) {
            ConsoleMessageBox(this, WithSystemError("Failed to set logon account with error %d:\n%s",
                                                    kestrin::GetLastError()));
            return;
        }
        config.imagePath = "\"" + installDir + kAgentProgram + "\"";
        config.startType = kestrin::SERVICE_AUTO_START;
        config.displayName = kServiceDisplayName;
        // The account changes only when the settings hold its password (stored when saved).
        if (general.m_bPasswordStored)
            config.objectName = general.m_strUserName;
        if (m_services.ChangeServiceConfig(kAgentServiceName, config) != 0) {
            ConsoleMessageBox(this, WithSystemError("Failed to set logon account with error %d:\n%s",
                                                    kestrin::GetLastError()));
            return;
        }
    }
    StartQueriedService(kAgentServiceName, status.dwCurrentState);
}

void CKaControllerDlg::StartMdmService()
{
    StartMdm();
    RefreshMdmState();
}

void CKaControllerDlg::StartMdm()
{
    kestrin::SERVICE_STATUS status;
    if (m_services.OpenService(kMdmServiceName) != 0 ||
        m_services.QueryServiceStatus(kMdmServiceName, status) != 0)
        return;
    StartQueriedService(kMdmServiceName, status.dwCurrentState);
}

// Stops a running service and waits for it to report stopped, at most about 30 seconds from
// `started` (seconds of the service clock).
void CKaControllerDlg::StopService(const std::string& name, int messageFlag, uint64_t started,
                                   const std::function<void()>& clearPages)
{
    kestrin::SERVICE_STATUS status;
    if (m_services.OpenService(name) != 0 || m_services.QueryServiceStatus(name, status) != 0) {
        ConsoleMessageBox(this, WithSystemError("Query service status failed with error %d:\n%s",
                                                kestrin::GetLastError()));
        return;
    }
    switch (status.dwCurrentState) {
    case kestrin::SERVICE_RUNNING:
        if (m_services.ControlService(name, kestrin::SERVICE_CONTROL_STOP, status) != 0) {
            ConsoleMessageBox(this, WithSystemError("Stop service failed with error %d:\n%s",
                                                    kestrin::GetLastError()));
            return;  // still running and connected: its pages stay as they are
        }
        clearPages();
        while (status.dwCurrentState != kestrin::SERVICE_STOPPED) {
            m_services.Sleep(StopWaitSlice(status.dwWaitHint));
            if (m_services.QueryServiceStatus(name, status) != 0)
                break;
            if (status.dwCurrentState != kestrin::SERVICE_STOPPED &&
                m_services.NowSeconds() - started > kStopLimitSeconds) {
                ConsoleMessageBox(this, "Stop service times out.");
                break;
            }
        }
        break;
    case kestrin::SERVICE_STOPPED:
        if (messageFlag == 1)
            ConsoleMessageBox(this, "Service is already stopped.");
        break;
    default:
        ConsoleMessageBox(this, WithStateName("Service is not running. current state: %s.",
                                              status.dwCurrentState));
        break;
    }
}

void CKaControllerDlg::StopAgentService(int messageFlag)
{
    const uint64_t started = m_services.NowSeconds();
    StopService(kAgentServiceName, messageFlag, started, [this] { ClearLivePages(); });
    RefreshAgentState();
}

void CKaControllerDlg::StopMdmService(int messageFlag)
{
    const uint64_t started = m_services.NowSeconds();
    StopService(kMdmServiceName, messageFlag, started, [this] { m_pMdmDlg->ClearLists(); });
    RefreshMdmState();
}

uint32_t CKaControllerDlg::QueriedState(const std::string& name)
{
    kestrin::SERVICE_STATUS status;
    if (m_services.OpenService(name) != 0 || m_services.QueryServiceStatus(name, status) != 0)
        return 0;
    return status.dwCurrentState;
}

uint32_t CKaControllerDlg::ShownState(const std::string& name, const CSslLink* link)
{
    const uint32_t state = QueriedState(name);
    // A service the manager cannot tell about (one run in a console, without a record) but
    // whose link is connected runs: it is talking to the console.
    if (state == 0 && link && link->Connected())
        return kestrin::SERVICE_RUNNING;
    return state;
}

void CKaControllerDlg::RefreshAgentState()
{
    m_pStatusDlg->OnAgentStateMsg(static_cast<int>(ShownState(kAgentServiceName, m_pAgentLink.get())));
}

void CKaControllerDlg::RefreshMdmState()
{
    m_pMdmDlg->OnMdmStateMsg(static_cast<int>(ShownState(kMdmServiceName, m_pMdmLink.get())));
}
