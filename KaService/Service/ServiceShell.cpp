#include "KaService/Service/ServiceShell.h"

#include "KaService/Service/Components.h"
#include "KaService/DevLink/DevLink.h"
#include "KaService/DevLink/DevLinkServiceHost.h"
#include "KaService/Service/KaInstall.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/Neighbours.h"
#include "common/platform/Console.h"
#include "common/platform/LastError.h"
#include "common/platform/OsInfo.h"
#include "common/platform/Paths.h"
#include "common/platform/ServiceManager.h"
#include "common/runtime/KaLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <strings.h>

using namespace kestrin;

std::atomic<uint32_t> g_consoleMode{0};
CDevLink* g_pDevLink = nullptr;
CDevLinkServiceHost g_devLinkHost;

namespace {

const char kStatusFails[] = "SetServiceStatus fails!\n";
constexpr uint32_t kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE;
constexpr uint32_t kStartWaitHint = 3000;

// Guards the creation and release of g_evStop against RequestServiceStop, which the console
// or the dispatcher may call on its own thread at any time (also after the release).
std::mutex g_evStopLock;

SERVICE_STATUS_HANDLE g_serviceStatusHandle = nullptr;
// The status record and the checkpoint counter. The service thread and the dispatcher's
// thread both report; the lock keeps each report's fields together.
std::mutex g_statusLock;
SERVICE_STATUS g_serviceStatus;
uint32_t g_statusCheckPoint = 1;

// Compares a switch word ignoring case; the switch character is "-" or "/".
bool IsSwitch(const char* arg, const char* shortWord, const char* longWord)
{
    if (arg[0] != '-' && arg[0] != '/')
        return false;
    return strcasecmp(arg + 1, shortWord) == 0 || strcasecmp(arg + 1, longWord) == 0;
}

// "Os version is %d.%d.%d." from the kernel release ("6.1.0-18-amd64": 6, 1, 0).
void LogOsVersion()
{
    OsInfo info;
    int v[3] = {0, 0, 0};
    if (ReadOsInfo(info) == 0)
        sscanf(info.release.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
    KA_LOG_INFO("Os version is %d.%d.%d.\r\n", v[0], v[1], v[2]);
}

// Error lines of a console run's start, also written to standard error ("\r\n" as "\n").
void CopyErrorToConsole(const char* line)
{
    std::string text = line;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.replace(text.size() - 2, 2, "\n");
    fputs(text.c_str(), stderr);
}

// Says on standard error that a console run failed and where its log is; the lines that say
// why a start failed were copied there as they were logged (when the debug level let them
// through).
void ReportConsoleFailure(int result, bool started)
{
    std::string dir;
    std::string log = GetInstallDir(dir) == 0 ? dir + "KaDebug.log" : std::string("KaDebug.log");
    fprintf(stderr, "KaService %s (error %d); see %s\n",
            started ? "stopped on a failure" : "could not start", result, log.c_str());
}

template <typename T>
void CleanupAndDelete(T*& object)
{
    if (object) {
        object->Cleanup();
        delete object;
        object = nullptr;
    }
}

}  // namespace

int KaMain(int argc, char** argv)
{
    if (argc < 2) {
        SERVICE_TABLE_ENTRY table[] = {{kAgentServiceName, ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcher(table))
            OutputDebugString("StartServiceCtrlDispatcher fails!\n");
        return 0;
    }
    const char* arg = argv[1];
    if (IsSwitch(arg, "d", "debug")) {
        g_consoleMode.store(1);
        SetConsoleCtrlHandler(ConsoleCtrlHandler);
        // Until the service runs, every Error line is shown on the terminal too.
        g_logErrorCopy.store(CopyErrorToConsole);
        int result = ServiceRun();
        const bool started = g_logErrorCopy.exchange(nullptr) == nullptr;
        // Threads are ended and objects released before the process exits, so no thread runs
        // on while the process's static objects go away.
        DeleteGlobalObjects();
        if (result == 0)
            return 0;
        ReportConsoleFailure(result, started);
        return 1;
    }
    if (IsSwitch(arg, "i", "install"))
        return KaInstallService();
    if (IsSwitch(arg, "u", "uninstall"))
        return KaUninstallService();
    OutputDebugString("Start Kestrin Service arguments error!\n");
    return 0;
}

void ServiceMain(uint32_t, char**)
{
    g_serviceStatusHandle = RegisterServiceCtrlHandlerEx(kAgentServiceName, ServiceCtrlHandler, nullptr);
    if (!g_serviceStatusHandle)
        return;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        g_serviceStatus.dwServiceSpecificExitCode = 0;
    }
    uint32_t exitCode = 0;
    uint32_t specificCode = 0;
    if (ReportServiceStatus(SERVICE_START_PENDING, 0, kStartWaitHint)) {
        int result = ServiceRun();
        DeleteGlobalObjects();
        // A failed start is reported as such, with the start's result as the service's code.
        if (result != 0) {
            exitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            specificCode = static_cast<uint32_t>(result < 0 ? -result : result);
        }
    } else {
        OutputDebugString(kStatusFails);
        exitCode = GetLastError();
    }
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_serviceStatus.dwServiceSpecificExitCode = specificCode;
    }
    ReportServiceStatus(SERVICE_STOPPED, exitCode, 0);
}

uint32_t ServiceCtrlHandler(uint32_t control, uint32_t, void*, void*)
{
    if (control == SERVICE_CONTROL_STOP) {
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0);
        RequestServiceStop();
        return NO_ERROR;
    }
    // Interrogate, session change and anything else: report the current state again.
    uint32_t state;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        state = g_serviceStatus.dwCurrentState;
    }
    ReportServiceStatus(state, 0, 0);
    return NO_ERROR;
}

int ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint)
{
    if (g_consoleMode.load()) {
        // A console run that has started keeps its errors in the log only.
        if (state == SERVICE_RUNNING)
            g_logErrorCopy.store(nullptr);
        return 1;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_serviceStatus.dwCurrentState = state;
        g_serviceStatus.dwWin32ExitCode = exitCode;
        g_serviceStatus.dwWaitHint = waitHint;
        if (state == SERVICE_START_PENDING) {
            g_serviceStatus.dwControlsAccepted = 0;
            g_serviceStatus.dwCheckPoint = g_statusCheckPoint++;
        } else {
            g_serviceStatus.dwControlsAccepted = kAcceptedControls;
            g_serviceStatus.dwCheckPoint =
                (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_statusCheckPoint++;
        }
        ok = SetServiceStatus(g_serviceStatusHandle, &g_serviceStatus);
    }
    if (!ok)
        OutputDebugString(kStatusFails);
    return ok ? 1 : 0;
}

bool ConsoleCtrlHandler(uint32_t ctrlType)
{
    if (ctrlType == CTRL_C_EVENT || ctrlType == CTRL_BREAK_EVENT) {
        RequestServiceStop();
        return true;
    }
    return false;
}

void RequestServiceStop()
{
    KA_LOG_INFO("------------Service is being stopped------------\r\n");
    std::lock_guard<std::mutex> lock(g_evStopLock);
    if (g_evStop)
        g_evStop->Set();
}

int ServiceRun()
{
    // The log lock g_logCs is a static object: it exists before anything here runs.
    {
        std::lock_guard<std::mutex> lock(g_evStopLock);
        g_evStop = Event::Create(true, false).release();
    }
    if (!KA_CHECK(g_evStop))
        return -1;
    g_smDeviceStop = Semaphore::Create(0, 512).release();
    if (!KA_CHECK(g_smDeviceStop))
        return -1;
    {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        g_pKaLog = CKaLog::CreateInstance();
    }
    if (!KA_CHECK(g_pKaLog))
        return -1;
    g_pKaLog->Init();
    g_pKaLog->Start();
    KA_LOG_INFO("------------Service is being started------------\r\n");
    LogOsVersion();

    int result = -1;
    bool linkStopped = false;
    g_pKaService = CKaService::CreateInstance();
    if (KA_CHECK(g_pKaService)) {
        g_pKaService->Init();
        g_pCfg = CKaConfig::CreateInstance();
        if (KA_CHECK(g_pCfg)) {
            g_pDevLink = CDevLink::CreateInstance();
            if (KA_CHECK(g_pDevLink)) {
                g_pDevLink->Init();
                g_pDevLink->SetHost(&g_devLinkHost);
                result = g_pKaService->Start();
                if (result == 0) {
                    g_pDevLink->Stop();
                    g_pKaService->Stop();
                    KA_LOG_INFO("---------------Service is stopped---------------\r\n\r\n");
                } else {
                    KA_LOG_ERROR("Start error %d!!\r\n", result);
                    g_pDevLink->Stop();
                    // The components were stopped by Run; end the service threads too (and
                    // anything waiting on the stop event) before the objects are released.
                    g_evStop->Set();
                    g_pKaService->Stop();
                }
                linkStopped = true;
            }
        }
    }
    if (!linkStopped && g_pDevLink)
        g_pDevLink->Stop();
    g_pKaLog->Stop();
    return result;
}

void DeleteGlobalObjects()
{
    CleanupAndDelete(g_pEdir);
    CleanupAndDelete(g_pDevLink);
    CKaSyslogIf* syslog = g_pSyslog;
    g_pSyslog = nullptr;  // unpublished before it is freed
    KaDestroySyslog(syslog);
    // The monitors and the XML API server account their memory in the service object's
    // allocation statistics, so they go before it.
    CleanupAndDelete(g_VMSources);
    CleanupAndDelete(g_pAD);
    CleanupAndDelete(g_pOpenLdap);
    delete g_pKaService;  // its destructor runs its Cleanup
    g_pKaService = nullptr;
    CKaLog* log;
    {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        log = g_pKaLog;
        g_pKaLog = nullptr;  // from here on lines go straight to the file
    }
    if (log)
        log->Destroy();
    {
        std::lock_guard<std::mutex> lock(g_evStopLock);
        delete g_evStop;
        g_evStop = nullptr;
    }
    delete g_smDeviceStop;
    g_smDeviceStop = nullptr;
    delete g_pCfg;
    g_pCfg = nullptr;
    g_logFileMaxSize.store(KA_LOG_DEFAULT_MAX_SIZE);  // no configuration gives one any more
}
