/*
 * Drives the service manager through the platform layer for installers and keeps each program's
 * status record for the service itself. The name-based helpers open the service first and turn
 * each failure into a small result code, logging why; start and stop poll the status until the
 * service leaves its pending state or the polls run out. ServiceShell::Main registers the handler,
 * reports start pending, runs the program and reports it stopped, while Control and ConsoleControl
 * forward a stop to the program's stop function. ConsoleRun instead sets console mode, which keeps
 * Report from reaching the service manager, and copies error lines to standard error until the
 * program reports running.
 */
#include "common/runtime/ServiceControl.h"

#include "common/platform/Console.h"
#include "common/platform/LastError.h"
#include "common/platform/OsInfo.h"
#include "common/platform/Paths.h"
#include "common/platform/Sync.h"
#include "common/platform/Systemd.h"
#include "common/runtime/KaLog.h"

#include <cstdio>
#include <string>
#include <strings.h>

namespace {

constexpr uint32_t kStopPollMs = 500;
constexpr int kStopPolls = 60;  // 30 s
// The wait for a started service to run: polled often, since a service normally reports at
// once, for at most 30 s.
constexpr uint32_t kStartPollMs = 50;
constexpr int kStartPolls = 600;
constexpr uint32_t kAcceptedControls = kestrin::SERVICE_ACCEPT_STOP | kestrin::SERVICE_ACCEPT_SESSIONCHANGE;
const char kStatusFails[] = "SetServiceStatus fails!\n";

void RealSleep(uint32_t ms) { kestrin::Sleep(ms); }
// Only WaitForServiceStop sleeps through this pointer; the start wait calls Sleep directly, so
// SetServiceWaitSleep does not shorten it.
std::atomic<ServiceWaitSleepFn> g_waitSleep{RealSleep};

int LastErrorInt() { return static_cast<int>(kestrin::GetLastError()); }

}  // namespace

void SetServiceWaitSleep(ServiceWaitSleepFn sleep) { g_waitSleep.store(sleep ? sleep : RealSleep); }

int ServiceExists(const std::string& name, uint32_t& state)
{
    if (kestrin::OpenService(name) != 0) {
        uint32_t err = kestrin::GetLastError();
        if (err == kestrin::ERROR_ACCESS_DENIED) {
            KA_LOG_WARN("Access denied when openning service manager. Please use account with "
                        "Administrator privileges.\r\n");
            return 1;
        }
        // A missing service is logged at Info and any other open failure at Error, but both return
        // 2.
        if (err == kestrin::ERROR_SERVICE_DOES_NOT_EXIST)
            KA_LOG_INFO("Service %s does not exist\r\n", name.c_str());
        else
            KA_LOG_ERROR("Failed to open service %s with error %d\r\n", name.c_str(), static_cast<int>(err));
        return 2;
    }
    kestrin::SERVICE_STATUS status;
    if (kestrin::QueryServiceStatus(name, status) != 0)
        return 3;
    state = status.dwCurrentState;
    return 0;
}

int StartServiceNamed(const std::string& name)
{
    if (kestrin::OpenService(name) != 0)
        return 2;
    KA_LOG_INFO("Starting service %s through %s\r\n", name.c_str(), kestrin::ServiceManagerName());
    if (kestrin::StartService(name) != 0) {
        const int err = LastErrorInt();
        KA_LOG_ERROR("Start service fails with error %d!!!!\r\n", err);
        // The account is read from the service's configuration only to name it in the log; the
        // result stays 3.
        if (err == static_cast<int>(kestrin::ERROR_SERVICE_LOGON_FAILED)) {
            kestrin::ServiceConfig config;
            kestrin::QueryServiceConfig(name, config);
            KA_LOG_ERROR("The service's logon account %s is not a user of this machine; the "
                         "service is not started.\r\n",
                         config.objectName.c_str());
        }
        return 3;
    }
    // A service that ends during its start (a bad configuration, a missing key or
    // certificate) has failed to start, although the start request succeeded.
    for (int polls = 0; polls < kStartPolls; ++polls) {
        kestrin::SERVICE_STATUS status;
        // A failed status query ends the wait, and the start then counts as a success, as when the
        // time runs out.
        if (kestrin::QueryServiceStatus(name, status) != 0)
            break;
        if (status.dwCurrentState == kestrin::SERVICE_STOPPED) {
            KA_LOG_ERROR("Service %s stopped during its start with exit code %d (service code "
                         "%d); its log says why.\r\n",
                         name.c_str(), static_cast<int>(status.dwWin32ExitCode),
                         static_cast<int>(status.dwServiceSpecificExitCode));
            return 4;
        }
        // Any state other than start pending, running or a stop pending alike, counts as started.
        if (status.dwCurrentState != kestrin::SERVICE_START_PENDING)
            return 0;
        kestrin::Sleep(kStartPollMs);
    }
    KA_LOG_WARN("Service %s is still starting.\r\n", name.c_str());
    return 0;
}

int WaitForServiceStop(const std::string& name)
{
    for (int sleeps = 0;; ++sleeps) {
        kestrin::SERVICE_STATUS status;
        if (kestrin::QueryServiceStatus(name, status) != 0)
            return 4;
        if (status.dwCurrentState == kestrin::SERVICE_STOPPED)
            return 0;
        // The count is checked after each query and before the sleep, so 61 queries are made with
        // 60 sleeps of 500 ms between them, about 30 s.
        if (sleeps == kStopPolls)
            return 5;
        // The sleep function is loaded anew for each poll, so a replacement set meanwhile takes
        // effect at the next sleep.
        g_waitSleep.load()(kStopPollMs);
    }
}

int StopServiceNamed(const std::string& name)
{
    if (kestrin::OpenService(name) != 0)
        return 2;
    kestrin::SERVICE_STATUS status;
    // The status the stop control fills in is not used; WaitForServiceStop queries afresh.
    if (kestrin::ControlService(name, kestrin::SERVICE_CONTROL_STOP, status) != 0) {
        KA_LOG_ERROR("Stop service fails with error %d!!!!\r\n", LastErrorInt());
        return 3;
    }
    return WaitForServiceStop(name);
}

bool IsServiceSwitch(const char* arg, const char* shortWord, const char* longWord)
{
    // An empty arg fails here, since its first byte is the terminator. Example: "/D" matches
    // shortWord "d", but "--debug" does not match "debug", because only one switch character is
    // skipped.
    if (arg[0] != '-' && arg[0] != '/')
        return false;
    return strcasecmp(arg + 1, shortWord) == 0 || strcasecmp(arg + 1, longWord) == 0;
}

bool ServiceShell::Register(kestrin::LPHANDLER_FUNCTION_EX handler)
{
    // The handle is stored under the lock, even when null, so a report from another thread sees
    // the handle and the service type set together.
    kestrin::SERVICE_STATUS_HANDLE handle = kestrin::RegisterServiceCtrlHandlerEx(m_name, handler, nullptr);
    std::lock_guard<std::mutex> lock(m_lock);
    m_handle = handle;
    m_status.dwServiceType = kestrin::SERVICE_WIN32_OWN_PROCESS;
    m_status.dwServiceSpecificExitCode = 0;
    return handle != nullptr;
}

int ServiceShell::Report(uint32_t state, uint32_t exitCode, uint32_t waitHint, uint32_t specificCode)
{
    if (m_consoleMode.load()) {
        // A console run that has started keeps its errors in the log only.
        if (state == kestrin::SERVICE_RUNNING)
            g_logErrorCopy.store(nullptr);
        return 1;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_status.dwCurrentState = state;
        m_status.dwWin32ExitCode = exitCode;
        m_status.dwServiceSpecificExitCode = specificCode;
        m_status.dwWaitHint = waitHint;
        // Example: the first two start-pending reports send checkpoints 1 and 2. Running sends 0
        // but m_checkPoint keeps counting, so a later stop pending sends 3.
        if (state == kestrin::SERVICE_START_PENDING) {
            // Accepting no controls while starting keeps the service manager from sending a stop
            // before run is underway.
            m_status.dwControlsAccepted = 0;
            m_status.dwCheckPoint = m_checkPoint++;
        } else {
            m_status.dwControlsAccepted = kAcceptedControls;
            m_status.dwCheckPoint =
                (state == kestrin::SERVICE_RUNNING || state == kestrin::SERVICE_STOPPED) ? 0 : m_checkPoint++;
        }
        // The call stays under the lock so that reports from different threads reach the manager
        // in the order their fields were written.
        ok = kestrin::SetServiceStatus(m_handle, &m_status);
    }
    if (!ok)
        kestrin::OutputDebugString(kStatusFails);
    return ok ? 1 : 0;
}

uint32_t ServiceShell::Control(uint32_t control)
{
    if (control == kestrin::SERVICE_CONTROL_STOP) {
        Report(kestrin::SERVICE_STOP_PENDING, 0, 0);
        // Stop pending goes out before the stop request, and so before Main can report stopped
        // once run returns.
        m_requestStop();
        return kestrin::NO_ERROR;
    }
    // Interrogate, session change and anything else: report the current state again.
    uint32_t state;
    {
        // The state is copied under the lock and reported after it is released, because Report
        // takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_lock);
        state = m_status.dwCurrentState;
    }
    Report(state, 0, 0);
    return kestrin::NO_ERROR;
}

bool ServiceShell::ConsoleControl(uint32_t ctrlType)
{
    if (ctrlType == kestrin::CTRL_C_EVENT || ctrlType == kestrin::CTRL_BREAK_EVENT) {
        m_requestStop();
        return true;
    }
    return false;
}

void ServiceShell::Main(kestrin::LPHANDLER_FUNCTION_EX handler, int (*run)())
{
    if (!Register(handler))
        return;
    uint32_t exitCode = 0;
    uint32_t specificCode = 0;
    if (Report(kestrin::SERVICE_START_PENDING, 0, 3000)) {
        // run is entered only when the start-pending report succeeded; otherwise the last error
        // becomes the exit code.
        int result = run();
        if (result != 0) {
            exitCode = kestrin::ERROR_SERVICE_SPECIFIC_ERROR;
            // Example: run returning -5 or 5 both give service-specific code 5 with exit code
            // ERROR_SERVICE_SPECIFIC_ERROR.
            specificCode = static_cast<uint32_t>(result < 0 ? -result : result);
        }
    } else {
        kestrin::OutputDebugString(kStatusFails);
        exitCode = kestrin::GetLastError();
    }
    Report(kestrin::SERVICE_STOPPED, exitCode, 0, specificCode);
}

namespace {

// Error lines of a console run's start, also written to standard error ("\r\n" as "\n").
void CopyErrorToConsole(const char* line)
{
    std::string text = line;
    // Example: "Bad key\r\n" prints as "Bad key\n"; a line without "\r\n" at its end prints
    // unchanged.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.replace(text.size() - 2, 2, "\n");
    fputs(text.c_str(), stderr);
}

}  // namespace

int ServiceShell::ConsoleRun(bool (*consoleHandler)(uint32_t), int (*run)(), void (*release)(),
                             const char* program, const char* logFile)
{
    m_consoleMode.store(1);
    kestrin::SetConsoleCtrlHandler(consoleHandler);
    // The copy is installed before run so that errors logged during the start reach standard
    // error.
    g_logErrorCopy.store(CopyErrorToConsole);
    const int result = run();
    // Report(SERVICE_RUNNING) took the copy away once the service ran.
    const bool started = g_logErrorCopy.exchange(nullptr) == nullptr;
    // release runs whether or not run succeeded, before the result is examined.
    release();
    if (result == 0)
        return 0;
    // The lines that say why were copied to standard error as they were logged (when the debug
    // level let them through); this one says where the rest is.
    std::string dir;
    // When the install folder cannot be read, logFile is shown alone.
    std::string log = kestrin::GetInstallDir(dir) == 0 ? dir + logFile : std::string(logFile);
    fprintf(stderr, "%s %s (error %d); see %s\n", program,
            started ? "stopped on a failure" : "could not start", result, log.c_str());
    return 1;
}

void LogOsVersion()
{
    kestrin::OsInfo info;
    // v stays 0.0.0 when the OS information cannot be read, and parts sscanf cannot parse keep 0,
    // so "5.10" logs as 5.10.0.
    int v[3] = {0, 0, 0};
    if (kestrin::ReadOsInfo(info) == 0)
        sscanf(info.release.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
    KA_LOG_EVT_INFO("Os version is %d.%d.%d.\r\n", v[0], v[1], v[2]);
}
