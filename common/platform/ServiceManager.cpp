#include "common/platform/ServiceManager.h"

#include "common/platform/LastError.h"
#include "common/platform/Registry.h"
#include "common/platform/Sync.h"
#include "common/platform/Systemd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/close_range.h>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrin {

namespace {

const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
const char kValImagePath[] = "ImagePath";
const char kValDisplayName[] = "DisplayName";
const char kValDescription[] = "Description";
const char kValObjectName[] = "ObjectName";
const char kValStart[] = "Start";
const char kValStatus[] = "Status";
// How long ControlService waits for the service's answer to a control other than stop.
constexpr uint32_t kControlAnswerMs = 30000;

// The "Status" value: the report's seven fields, the reporting process's id and its start time
// (clock ticks since boot, from /proc), so that a recycled process id is not taken for the
// service.
struct StatusRecord {
    SERVICE_STATUS status;
    uint32_t pid;
    uint32_t sequence;  // counts the process's reports, so an answer to a control is seen
    uint64_t startTime;
};

// Numbers the reports of this process.
std::atomic<uint32_t> g_reportSequence{0};

int Fail(uint32_t err)
{
    SetLastError(err);
    return -1;
}

// A process's start time and whether it is still running (not a zombie).
bool ProcessAlive(uint32_t pid, uint64_t& startTime)
{
    if (pid == 0)
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f)
        return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the command name may hold blanks and parentheses
    if (!p)
        return false;
    char state = '\0';
    unsigned long long start = 0;
    // Fields after the name: state (3), then 18 fields up to starttime (22).
    if (sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &start) != 2)
        return false;
    startTime = start;
    return state != 'Z' && state != 'X';
}

uint32_t OpenRecord(const std::string& name, std::unique_ptr<RegKey>& key)
{
    if (name.empty() || name.find('\\') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    uint32_t err = RegKey::Open(ServiceKeyPath(name), key);
    return err == ERROR_FILE_NOT_FOUND ? static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST) : err;
}

uint32_t WriteConfig(RegKey& key, const ServiceConfig& config)
{
    uint32_t err = key.SetString(kValImagePath, config.imagePath);
    if (err == 0)
        err = key.SetString(kValDisplayName, config.displayName);
    if (err == 0)
        err = key.SetString(kValDescription, config.description);
    if (err == 0)
        err = key.SetString(kValObjectName, config.objectName);
    if (err == 0)
        err = key.SetDword(kValStart, config.startType);
    return err;
}

uint32_t WriteStatus(RegKey& key, const SERVICE_STATUS& status, uint32_t pid, uint64_t startTime,
                     uint32_t sequence = 0)
{
    StatusRecord rec{};
    rec.status = status;
    rec.pid = pid;
    rec.sequence = sequence;
    rec.startTime = startTime;
    return key.SetValue(kValStatus, REG_BINARY, &rec, sizeof(rec));
}

// The last report as recorded; a missing or damaged one reads as stopped.
StatusRecord ReadStatus(const RegKey& key)
{
    StatusRecord rec{};
    uint32_t type;
    std::string data;
    if (key.QueryValue(kValStatus, type, data) == 0 && type == REG_BINARY &&
        data.size() == sizeof(rec))
        memcpy(&rec, data.data(), sizeof(rec));
    else
        rec.status.dwCurrentState = SERVICE_STOPPED;
    return rec;
}

// The last report, with a vanished process read as stopped. True when the process lives.
bool CurrentStatus(const RegKey& key, SERVICE_STATUS& status, uint32_t* pid,
                   uint32_t* sequence = nullptr)
{
    StatusRecord rec = ReadStatus(key);
    status = rec.status;
    if (pid)
        *pid = rec.pid;
    if (sequence)
        *sequence = rec.sequence;
    if (status.dwCurrentState == SERVICE_STOPPED)
        return false;
    uint64_t start = 0;
    if (ProcessAlive(rec.pid, start) && start == rec.startTime)
        return true;
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = 0;
    status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    return false;
}

bool ReadAll(int fd, void* buf, size_t len)
{
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The account a service runs under, resolved before the spawn (nothing after the fork may
// read the user database).
struct RunAs {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

// The local host's name, and its first label.
void LocalHostNames(std::string& full, std::string& shortName)
{
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0)
        buf[0] = '\0';
    full = buf;
    shortName = full.substr(0, full.find('.'));
}

bool IsLocalMachineName(const std::string& name)
{
    if (name == ".")
        return true;
    std::string full, shortName;
    LocalHostNames(full, shortName);
    return !name.empty() && (strcasecmp(name.c_str(), full.c_str()) == 0 ||
                             strcasecmp(name.c_str(), shortName.c_str()) == 0);
}

bool LookUpUser(const std::string& name, RunAs& account)
{
    if (name.empty())
        return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr)
        return false;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.name = pw.pw_name;
    account.home = pw.pw_dir ? pw.pw_dir : "/";
    int count = 32;
    account.groups.resize(static_cast<size_t>(count));
    while (getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &count) < 0)
        account.groups.resize(static_cast<size_t>(count));
    account.groups.resize(static_cast<size_t>(count));
    return true;
}

}  // namespace

bool IsManagerAccount(const std::string& objectName)
{
    return objectName.empty() || strcasecmp(objectName.c_str(), "LocalSystem") == 0 ||
           strcasecmp(objectName.c_str(), ".\\LocalSystem") == 0 ||
           strcasecmp(objectName.c_str(), "NT AUTHORITY\\SYSTEM") == 0;
}

namespace {

// Resolves a record's ObjectName. An empty name or LocalSystem runs the service as the manager's
// own user (as on Windows, where that is the system account). Any other name must be a user of
// this machine: the name as it stands (a directory-backed name such as "CORP\user" when the
// machine resolves those), or the user part of ".\user", "HOST\user" or "user@HOST" for this
// host. 0, or ERROR_SERVICE_LOGON_FAILED when no such user exists.
uint32_t ResolveAccount(const std::string& objectName, RunAs& account)
{
    account = RunAs{};
    if (IsManagerAccount(objectName))
        return 0;
    bool found = LookUpUser(objectName, account);
    if (!found) {
        size_t slash = objectName.find('\\');
        size_t at = objectName.rfind('@');
        if (slash != std::string::npos && IsLocalMachineName(objectName.substr(0, slash)))
            found = LookUpUser(objectName.substr(slash + 1), account);
        else if (at != std::string::npos && IsLocalMachineName(objectName.substr(at + 1)))
            found = LookUpUser(objectName.substr(0, at), account);
    }
    if (!found)
        return ERROR_SERVICE_LOGON_FAILED;
    account.switchUser = account.uid != geteuid() || account.gid != getegid();
    return 0;
}

// The name of a group, or an empty text.
std::string GroupName(gid_t gid)
{
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    group gr{};
    group* found = nullptr;
    while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found ? found->gr_name : std::string();
}

// Under systemd: the unit text for a record, with the record's account as the unit's user and
// group. 0 (text empty when the account names no user of this machine: such a record gets no
// unit, since a unit without its user would run as root; StartService refuses it as the
// stand-in does), or ERROR_INVALID_PARAMETER when a value cannot go into a unit file.
uint32_t UnitFor(const std::string& name, const ServiceConfig& config, std::string& text)
{
    text.clear();
    RunAs account;
    if (ResolveAccount(config.objectName, account) != 0)
        return 0;
    std::string groupName = account.name.empty() ? std::string() : GroupName(account.gid);
    return SystemdUnitText(name, config, account.name, groupName, text) ? 0u : uint32_t{ERROR_INVALID_PARAMETER};
}

// Under systemd: the record's unit written and enabled as the record says, or removed when the
// record has none.
uint32_t ApplyUnit(const std::string& name, const std::string& unit, uint32_t startType)
{
    return unit.empty() ? SystemdRemove(name) : SystemdInstall(name, unit, startType);
}

// Spawns `program` detached: a new session, standard descriptors on /dev/null, every other
// descriptor closed, default signal handling. The new process waits, before it runs the
// program, until `beforeExec` (called with its pid) has returned, so the caller can record it
// first. 0 (pid set), or the error of the fork or of the exec.
template <typename F>
uint32_t SpawnDetached(const std::string& program, const std::vector<std::string>& env,
                       const RunAs& account, uint32_t& pid, F beforeExec)
{
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    int report[2], go[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return WinErrorFromErrno(errno);
    if (pipe2(go, O_CLOEXEC) != 0) {
        uint32_t err = WinErrorFromErrno(errno);
        close(report[0]);
        close(report[1]);
        return err;
    }
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t middle = fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        close(go[1]);
        close(report[0]);
        setsid();
        pid_t child = fork();
        if (child != 0) {
            int32_t msg[2] = {static_cast<int32_t>(child), child < 0 ? errno : 0};
            (void)!write(report[1], msg, sizeof(msg));
            _exit(0);
        }
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        // The service's account: groups first, then the group, then the user, so that no
        // privilege is left once the user has changed. A failure ends the start: the service
        // never runs under the manager's account by mistake.
        if (account.switchUser &&
            (setgroups(account.groups.size(), account.groups.data()) != 0 ||
             setgid(account.gid) != 0 || setuid(account.uid) != 0)) {
            int32_t err = errno;
            (void)!write(report[1], &err, sizeof(err));
            _exit(127);
        }
        // Every descriptor above the standard three ends at exec (the report pipe with it).
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != report[1])
                    close(fd);
            }
        }
        execve(argv[0], argv, envp.data());
        int32_t err = errno;
        (void)!write(report[1], &err, sizeof(err));
        _exit(127);
    }
    uint32_t forkErr = middle < 0 ? WinErrorFromErrno(errno) : 0;
    if (devNull >= 0)
        close(devNull);
    close(report[1]);
    close(go[0]);
    if (forkErr != 0) {
        close(report[0]);
        close(go[1]);
        return forkErr;
    }
    int st;
    while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
    int32_t msg[2];
    if (!ReadAll(report[0], msg, sizeof(msg)) || msg[0] <= 0) {
        close(report[0]);
        close(go[1]);
        return msg[0] < 0 ? WinErrorFromErrno(msg[1]) : static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY);
    }
    pid = static_cast<uint32_t>(msg[0]);
    beforeExec(pid);
    close(go[1]);  // lets the new process go on to its exec
    int32_t execErr = 0;
    bool failed = ReadAll(report[0], &execErr, sizeof(execErr));  // EOF: the exec succeeded
    close(report[0]);
    return failed ? WinErrorFromErrno(execErr) : 0;
}

// ---- the dispatcher's state (one service per process) ----

struct Dispatcher {
    std::mutex lock;  // guards the fields below; a leaf lock, not held while the handler runs
    std::string name;
    bool running = false;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
};

// Controls that arrived before the handler was registered, in order.
using PendingControls = std::vector<uint32_t>;

Dispatcher& TheDispatcher()
{
    static Dispatcher d;
    return d;
}

}  // namespace

const std::vector<uint32_t>& ServiceManagerErrors()
{
    // The records (registry keys), the calls' own refusals, systemd's answers (Systemd.h) and
    // a service's exit code as a status reads it.
    static const std::vector<uint32_t> errors = {
        ERROR_FILE_NOT_FOUND,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,
        ERROR_NOT_ENOUGH_MEMORY,
        ERROR_INVALID_DATA,
        ERROR_INVALID_PARAMETER,
        ERROR_SERVICE_REQUEST_TIMEOUT,
        ERROR_SERVICE_ALREADY_RUNNING,
        ERROR_SERVICE_DISABLED,
        ERROR_SERVICE_DOES_NOT_EXIST,
        ERROR_SERVICE_NOT_ACTIVE,
        ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
        ERROR_SERVICE_SPECIFIC_ERROR,
        ERROR_PROCESS_ABORTED,
        ERROR_SERVICE_LOGON_FAILED,
        ERROR_SERVICE_EXISTS,
    };
    return errors;
}

struct ServiceStatusHandle {
    std::string name;
};

std::string ServiceKeyPath(const std::string& name) { return std::string(kServicesKey) + name; }

std::string ServiceProgramOf(const std::string& imagePath)
{
    if (!imagePath.empty() && imagePath[0] == '"') {
        size_t end = imagePath.find('"', 1);
        return imagePath.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return imagePath;
}

int CreateService(const std::string& name, const ServiceConfig& config)
{
    if (name.empty() || name.find('\\') != std::string::npos)
        return Fail(ERROR_INVALID_PARAMETER);
    if (RegKeyExists(ServiceKeyPath(name)))
        return Fail(ERROR_SERVICE_EXISTS);
    std::string unit;
    if (UseSystemd()) {
        if (uint32_t err = UnitFor(name, config, unit); err != 0)
            return Fail(err);
    }
    std::unique_ptr<RegKey> key;
    uint32_t err = RegKey::Create(ServiceKeyPath(name), key);
    if (err == 0)
        err = WriteConfig(*key, config);
    if (err == 0 && UseSystemd()) {
        err = ApplyUnit(name, unit, config.startType);
        // Without its unit the record would name a service systemd cannot run.
        if (err != 0) {
            key.reset();
            RegDeleteTree(ServiceKeyPath(name));
        }
    }
    return err == 0 ? 0 : Fail(err);
}

int ChangeServiceConfig(const std::string& name, const ServiceConfig& config)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(name, key);
    std::string unit;
    if (err == 0 && UseSystemd())
        err = UnitFor(name, config, unit);
    if (err == 0)
        err = WriteConfig(*key, config);
    if (err == 0 && UseSystemd())
        err = ApplyUnit(name, unit, config.startType);
    return err == 0 ? 0 : Fail(err);
}

int OpenService(const std::string& name)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(name, key);
    return err == 0 ? 0 : Fail(err);
}

int QueryServiceConfig(const std::string& name, ServiceConfig& config)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(name, key);
    if (err != 0)
        return Fail(err);
    config = ServiceConfig{};
    key->QueryString(kValImagePath, config.imagePath);
    key->QueryString(kValDisplayName, config.displayName);
    key->QueryString(kValDescription, config.description);
    key->QueryString(kValObjectName, config.objectName);
    key->QueryDword(kValStart, config.startType);
    return 0;
}

int DeleteService(const std::string& name)
{
    if (name.empty() || name.find('\\') != std::string::npos)
        return Fail(ERROR_INVALID_PARAMETER);
    if (UseSystemd() && RegKeyExists(ServiceKeyPath(name))) {
        if (uint32_t err = SystemdRemove(name); err != 0)
            return Fail(err);
    }
    uint32_t err = RegDeleteTree(ServiceKeyPath(name));
    if (err == ERROR_FILE_NOT_FOUND)
        err = ERROR_SERVICE_DOES_NOT_EXIST;
    return err == 0 ? 0 : Fail(err);
}

int StartService(const std::string& name)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(name, key);
    if (err != 0)
        return Fail(err);
    uint32_t startType = SERVICE_DEMAND_START;
    if (key->QueryDword(kValStart, startType) == 0 && startType == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED);
    if (UseSystemd()) {
        // The account is checked here as the stand-in checks it; systemd runs the unit.
        std::string objectName;
        key->QueryString(kValObjectName, objectName);
        RunAs account;
        if (uint32_t accountErr = ResolveAccount(objectName, account); accountErr != 0)
            return Fail(accountErr);
        SERVICE_STATUS now;
        if (SystemdStatus(name, now) == 0 && now.dwCurrentState != SERVICE_STOPPED)
            return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        err = SystemdStart(name);
        return err == 0 ? 0 : Fail(err);
    }
    SERVICE_STATUS status;
    if (CurrentStatus(*key, status, nullptr))
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::string imagePath;
    if (key->QueryString(kValImagePath, imagePath) != 0 || ServiceProgramOf(imagePath).empty())
        return Fail(ERROR_FILE_NOT_FOUND);
    std::string objectName;
    key->QueryString(kValObjectName, objectName);
    RunAs account;
    if (uint32_t accountErr = ResolveAccount(objectName, account); accountErr != 0) {
        SERVICE_STATUS stopped;
        stopped.dwWin32ExitCode = accountErr;
        WriteStatus(*key, stopped, 0, 0);
        return Fail(accountErr);
    }

    std::vector<std::string> env;
    const std::string marker = std::string(SERVICE_NAME_ENV) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (strncmp(*e, marker.c_str(), marker.size()) == 0)
            continue;
        // A service under another account gets that account's identity and home.
        if (account.switchUser && (strncmp(*e, "USER=", 5) == 0 || strncmp(*e, "LOGNAME=", 8) == 0 ||
                                   strncmp(*e, "HOME=", 5) == 0))
            continue;
        env.emplace_back(*e);
    }
    env.push_back(marker + name);
    if (account.switchUser) {
        env.push_back("USER=" + account.name);
        env.push_back("LOGNAME=" + account.name);
        env.push_back("HOME=" + account.home);
    }

    uint32_t pid = 0;
    uint32_t recordErr = 0;
    err = SpawnDetached(ServiceProgramOf(imagePath), env, account, pid, [&](uint32_t child) {
        SERVICE_STATUS pending;
        pending.dwCurrentState = SERVICE_START_PENDING;
        uint64_t start = 0;
        ProcessAlive(child, start);
        recordErr = WriteStatus(*key, pending, child, start);
    });
    if (err != 0) {
        SERVICE_STATUS stopped;
        stopped.dwWin32ExitCode = err;
        WriteStatus(*key, stopped, 0, 0);
        return Fail(err);
    }
    return recordErr == 0 ? 0 : Fail(recordErr);
}

int ControlService(const std::string& name, uint32_t control, SERVICE_STATUS& status)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(name, key);
    if (err != 0)
        return Fail(err);
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return Fail(ERROR_INVALID_PARAMETER);
    if (UseSystemd()) {
        // systemd keeps the state: an interrogation reads it; a stop asks systemd to stop.
        err = SystemdStatus(name, status);
        if (err != 0)
            return Fail(err);
        if (status.dwCurrentState == SERVICE_STOPPED)
            return Fail(ERROR_SERVICE_NOT_ACTIVE);
        if (control == SERVICE_CONTROL_STOP) {
            if ((err = SystemdStop(name)) != 0 || (err = SystemdStatus(name, status)) != 0)
                return Fail(err);
        }
        return 0;
    }
    uint32_t pid = 0;
    uint32_t sequence = 0;
    if (!CurrentStatus(*key, status, &pid, &sequence))
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (control == SERVICE_CONTROL_STOP) {
        if (kill(static_cast<pid_t>(pid), SIGTERM) != 0)
            return Fail(WinErrorFromErrno(errno));
        return 0;
    }
    // Any other control goes to the service's handler, which answers with a report.
    sigval value{};
    value.sival_int = static_cast<int>(control);
    if (sigqueue(static_cast<pid_t>(pid), SERVICE_CONTROL_SIGNAL, value) != 0)
        return Fail(WinErrorFromErrno(errno));
    for (uint32_t waited = 0; waited < kControlAnswerMs; waited += 10) {
        Sleep(10);
        uint32_t nowPid = 0, nowSequence = 0;
        bool alive = CurrentStatus(*key, status, &nowPid, &nowSequence);
        if (nowPid != pid || nowSequence != sequence)
            return 0;
        if (!alive)
            return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

int QueryServiceStatus(const std::string& name, SERVICE_STATUS& status)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(name, key);
    if (err != 0)
        return Fail(err);
    if (UseSystemd()) {
        err = SystemdStatus(name, status);
        return err == 0 ? 0 : Fail(err);
    }
    CurrentStatus(*key, status, nullptr);
    return 0;
}

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table)
{
    const char* env = getenv(SERVICE_NAME_ENV);
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc || !env ||
        strcasecmp(env, table[0].lpServiceName) != 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> lock(d.lock);
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        d.name = table[0].lpServiceName;
        d.running = true;
    }
    // SIGTERM (the stop control) and the other controls' signal stay blocked in every thread
    // and are read here.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SERVICE_CONTROL_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    int sigFd = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);

    std::string name = table[0].lpServiceName;
    LPSERVICE_MAIN_FUNCTION proc = table[0].lpServiceProc;
    std::unique_ptr<Thread> main = Thread::Start([name, proc] {
        char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
        proc(1, argv);
    });
    if (!main) {
        if (sigFd >= 0)
            close(sigFd);
        std::lock_guard<std::mutex> lock(d.lock);
        d.running = false;
        return false;
    }
    PendingControls pending;
    FdWaitable sigWait(sigFd);
    for (;;) {
        uint32_t r = sigFd >= 0 ? WaitForMultiple({main.get(), &sigWait}, pending.empty() ? INFINITE : 100)
                                : main->Join(INFINITE);
        if (r == WAIT_OBJECT_0)
            break;
        if (r == WAIT_OBJECT_0 + 1) {
            signalfd_siginfo info;
            while (read(sigFd, &info, sizeof(info)) == sizeof(info)) {
                if (info.ssi_signo == static_cast<uint32_t>(SIGTERM))
                    pending.push_back(SERVICE_CONTROL_STOP);
                else if (info.ssi_code == SI_QUEUE)
                    pending.push_back(static_cast<uint32_t>(info.ssi_int));
            }
        }
        if (!pending.empty()) {
            LPHANDLER_FUNCTION_EX handler;
            void* context;
            {
                std::lock_guard<std::mutex> lock(d.lock);
                handler = d.handler;
                context = d.context;
            }
            // Controls that come before the handler is registered wait for it.
            if (handler) {
                PendingControls controls;
                controls.swap(pending);
                for (uint32_t control : controls)
                    handler(control, 0, nullptr, context);
            }
        }
    }
    main->Join(INFINITE);
    if (sigFd >= 0)
        close(sigFd);
    std::lock_guard<std::mutex> lock(d.lock);
    d.running = false;
    d.handler = nullptr;
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context)
{
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.lock);
    if (!name || !handler || !d.running || strcasecmp(name, d.name.c_str()) != 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    static ServiceStatusHandle handle;
    handle.name = d.name;
    return &handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    if (!handle || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A process systemd started reports to systemd, which keeps the state.
    if (SystemdNotify(*status))
        return true;
    std::unique_ptr<RegKey> key;
    uint32_t err = OpenRecord(handle->name, key);
    uint32_t pid = static_cast<uint32_t>(getpid());
    uint64_t start = 0;
    ProcessAlive(pid, start);
    if (err == 0)
        err = WriteStatus(*key, *status, pid, start, g_reportSequence.fetch_add(1) + 1);
    if (err != 0) {
        SetLastError(err);
        return false;
    }
    return true;
}

}  // namespace kestrin
