#pragma once
// What both services' programs share of the service manager: the installation helpers (query,
// start, stop and wait for a service by name) and the service shell's status reports and
// control handlers.
//
// Results of the helpers are small integers; 0 is success throughout.
#include "common/platform/ServiceManager.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// 0 the service exists and `state` holds its current state; 1 the service manager cannot be
// used; 2 the service cannot be opened (also when it does not exist); 3 its status cannot be
// queried.
int ServiceExists(const std::string& name, uint32_t& state);

// Asks the service manager to start a service and waits (at most 30 s) until it has left the
// start-pending state, so a service that ends at once is reported as a failure. 0 running (or
// still starting when the time ran out); 2 the service cannot be opened; 3 the start request
// failed ("Start service fails with error %d!!!!"); 4 the service stopped during its start.
int StartServiceNamed(const std::string& name);

// Stops a service and waits for it (WaitForServiceStop). 0 stopped; 2 the service cannot be
// opened; 3 the stop control failed; 4 a status query failed while waiting; 5 it did not stop in
// time.
int StopServiceNamed(const std::string& name);

// Polls the service's status until it reads stopped, at most 60 times 500 ms. 0 stopped; 4 a
// status query failed (last error set); 5 the time ran out.
int WaitForServiceStop(const std::string& name);

// Replaces the sleep between status polls (tests); null restores the real one.
using ServiceWaitSleepFn = void (*)(uint32_t ms);
void SetServiceWaitSleep(ServiceWaitSleepFn sleep);

// Logs "Os version is %d.%d.%d." (Info) from the kernel release ("6.1.0-18-amd64": 6, 1, 0).
void LogOsVersion();

// Cleanup, then delete, for a component the shell owns; the pointer is cleared.
template <typename T>
void CleanupAndDelete(T*& object)
{
    if (object) {
        object->Cleanup();
        delete object;
        object = nullptr;
    }
}

// Compares a command-line switch ignoring case; the switch character is "-" or "/".
bool IsServiceSwitch(const char* arg, const char* shortWord, const char* longWord);

// One program's service shell: its status record, the reports to the service manager, and the
// service and console control handlers, which turn a stop into the program's stop request.
// Reports are skipped in console mode. Any thread may report; a lock keeps each report whole.
class ServiceShell {
public:
    using StopFn = void (*)();
    ServiceShell(const char* serviceName, StopFn requestStop)
        : m_name(serviceName), m_requestStop(requestStop) {}

    const char* Name() const { return m_name; }
    std::atomic<uint32_t> m_consoleMode{0};

    // Registers the control handler with the dispatcher: true, or false outside a dispatcher.
    bool Register(kestrin::LPHANDLER_FUNCTION_EX handler);
    // Reports a state (start pending: no controls and a rising checkpoint; running and stopped:
    // stop and session change accepted, checkpoint 0; others: a rising checkpoint). Writes
    // "SetServiceStatus fails!\n" to the debugger output on failure. Nonzero on success (1 in
    // console mode).
    int Report(uint32_t state, uint32_t exitCode, uint32_t waitHint, uint32_t specificCode = 0);
    // The stop control reports stop pending and requests the stop; any other control reports
    // the current state again. Always 0.
    uint32_t Control(uint32_t control);
    // Ctrl-C and Ctrl-Break request the stop (true); other events are not handled.
    bool ConsoleControl(uint32_t ctrlType);
    // The body of the dispatcher's main function: registers the handler, reports a start
    // pending (wait hint 3000 ms), runs the service (run: creates, runs and releases it; 0 after
    // an orderly stop, else the failed start's result) and reports it stopped, a failed start
    // with its result as the service-specific exit code.
    void Main(kestrin::LPHANDLER_FUNCTION_EX handler, int (*run)());
    // A console run ("-d"): console mode, the console control handler, the service run (run)
    // and the release of its objects (release), so no thread runs on while the process's static
    // objects go away. Until the service reports running, every Error line is also shown on
    // standard error; a failed run ends with a line that says so, naming the program and its
    // log file (logFile in the install folder). The process's exit code: 0, or 1 after a
    // failure.
    int ConsoleRun(bool (*consoleHandler)(uint32_t), int (*run)(), void (*release)(),
                   const char* program, const char* logFile);

private:
    const char* m_name;
    StopFn m_requestStop;
    kestrin::SERVICE_STATUS_HANDLE m_handle = nullptr;
    std::mutex m_lock;
    kestrin::SERVICE_STATUS m_status;
    uint32_t m_checkPoint = 1;
};
