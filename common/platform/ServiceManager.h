#pragma once
// The service manager: service records, start, stop and status, for the programs of one
// install folder.
//
// A service's record is the registry key SYSTEM\CurrentControlSet\Services\<name> with the
// values ImagePath, DisplayName, Description, Start and ObjectName. Starting a service spawns
// its ImagePath (the text inside double quotes when it is quoted) without arguments, detached
// in a session of its own, with KESTRIN_SERVICE_NAME=<name> in its environment. The program's
// dispatcher (StartServiceCtrlDispatcher) runs the service's main function on a thread of its
// own and records each status report in the record's value "Status" together with the process
// id; SIGTERM to the process is turned by the dispatcher into SERVICE_CONTROL_STOP for the
// service's control handler; every other control reaches the handler through
// SERVICE_CONTROL_SIGNAL with the control code as the signal's value. A query reads the last
// report and checks that the process still lives; a process that is gone while its report says
// otherwise reads as stopped with 1067.
//
// A service runs under the account its record names in ObjectName: none or LocalSystem is the
// manager's own user; any other name must resolve to a user of this machine (see StartService),
// whose groups, group and user the process takes before the program starts.
//
// Manager-side calls return 0 or -1 with the last error set to a Windows error number.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrin {

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

constexpr uint32_t SERVICE_CONTROL_STOP = 0x1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 0x4;
constexpr uint32_t SERVICE_CONTROL_SESSIONCHANGE = 0xE;

constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;

// Every error number the manager-side calls of either backend (the stand-in, systemd) set as the
// last error, besides those WinErrorFromErrno makes of a failed system call; each has a text
// (FormatErrorMessage), as the console shows them.
const std::vector<uint32_t>& ServiceManagerErrors();

// The signal that carries controls other than stop to a service's dispatcher.
#define SERVICE_CONTROL_SIGNAL (SIGRTMIN + 2)

// The environment variable through which a started service learns its name.
constexpr char SERVICE_NAME_ENV[] = "KESTRIN_SERVICE_NAME";

struct SERVICE_STATUS {
    uint32_t dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// A service record as the manager keeps it.
struct ServiceConfig {
    std::string imagePath;    // program path, in double quotes when it holds blanks
    std::string displayName;
    std::string description;
    std::string objectName;   // the logon account; empty for LocalSystem
    uint32_t startType = SERVICE_DEMAND_START;
};

// True when a record's ObjectName names the manager's own account: none, "LocalSystem",
// ".\LocalSystem" or "NT AUTHORITY\SYSTEM" (letter case ignored).
bool IsManagerAccount(const std::string& objectName);

// The record's registry key path.
std::string ServiceKeyPath(const std::string& name);
// The program of an image path: the text inside leading double quotes, else the whole text.
std::string ServiceProgramOf(const std::string& imagePath);

// ---- manager side ----

// Creates a record: 0, or -1 with 1073 (ERROR_SERVICE_EXISTS).
int CreateService(const std::string& name, const ServiceConfig& config);
// Rewrites an existing record's configuration: 0, or -1 with 1060.
int ChangeServiceConfig(const std::string& name, const ServiceConfig& config);
// 0 when the record exists, else -1 with 1060 (ERROR_SERVICE_DOES_NOT_EXIST).
int OpenService(const std::string& name);
int QueryServiceConfig(const std::string& name, ServiceConfig& config);
// Removes the record (a running process runs on): 0, or -1 with 1060.
int DeleteService(const std::string& name);
// Spawns the service under its account: 0, or -1 with 1060, 1056 (already running), 1058
// (disabled), 1069 (ERROR_SERVICE_LOGON_FAILED: the account names no user of this machine;
// nothing is started) or the error of the spawn (2 when the program does not exist, 1 or 5
// when the account cannot be taken). The account is the record's ObjectName as a local user
// name, or the user part of ".\user", "HOST\user" or "user@HOST" for this host. The status
// reads START_PENDING until the service reports.
int StartService(const std::string& name);
// SERVICE_CONTROL_STOP sends SIGTERM and `status` receives the last report.
// SERVICE_CONTROL_INTERROGATE goes to the service's control handler, and `status` receives
// the report it makes in answer (-1 with 1053 when none comes within 30 s). -1 with 1062 (not
// active) when the process is not running, 1060 without a record, 87 for any other control.
int ControlService(const std::string& name, uint32_t control, SERVICE_STATUS& status);
// The last report, corrected for a process that is gone: 0, or -1 with 1060.
int QueryServiceStatus(const std::string& name, SERVICE_STATUS& status);

// ---- service side ----

typedef void (*LPSERVICE_MAIN_FUNCTION)(uint32_t argc, char** argv);
typedef uint32_t (*LPHANDLER_FUNCTION_EX)(uint32_t control, uint32_t eventType, void* eventData,
                                          void* context);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

struct ServiceStatusHandle;
typedef ServiceStatusHandle* SERVICE_STATUS_HANDLE;

// Runs the first service of the table (null-terminated, one own-process service) when the
// process was started by StartService for that name: its main function runs on a new thread
// and SIGTERM becomes SERVICE_CONTROL_STOP. Returns true when the main function has returned;
// false with 1063 when the process was not started as that service. Call it before any other
// thread exists, so that every thread keeps SIGTERM blocked.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// The handle for status reports, or null (last error 1063) outside a dispatcher of that name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);

// Records the report with this process's id: true, or false with the last error set.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

}  // namespace kestrin
