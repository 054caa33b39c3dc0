/*
 * Installs, removes, starts, stops and queries services through systemd's manager over D-Bus,
 * writes their unit files, and reports a running service's state back to systemd. Each call opens
 * its own Bus, makes one or a few manager calls, and maps a D-Bus failure to a Windows error
 * number through ErrorOf. Names pass ValidUnitName before they reach a path or a call, and text
 * put into a unit passes PlainValue, QuotedWord or AccountName. SystemdInstall takes the text
 * SystemdUnitText built, writes it, reloads the manager, then enables or disables the unit.
 */
#include "common/platform/Systemd.h"

#include "common/platform/LastError.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace kestrin {

namespace {

const char kDestination[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
const char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
// Unit files go here unless KESTRIN_SYSTEMD_UNIT_DIR names another folder.
const char kDefaultUnitDir[] = "/etc/systemd/system";

// One bus connection, closed when it goes out of scope. Every call opens its own: sd-bus
// connections are not to be shared between threads, and the callers are few and slow.
class Bus {
public:
    Bus() = default;
    ~Bus()
    {
        // After a partly failed Open, m_bus can already hold the connection from sd_bus_new, and
        // it is released here too.
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // 0, or ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when no bus answers.
    uint32_t Open()
    {
        // A non-empty KESTRIN_SYSTEMD_BUS address takes the place of the system bus; that
        // connection is set up step by step as a bus client, each step only if the one before
        // succeeded.
        const char* address = getenv("KESTRIN_SYSTEMD_BUS");
        int r;
        if (address && address[0]) {
            r = sd_bus_new(&m_bus);
            if (r >= 0)
                r = sd_bus_set_address(m_bus, address);
            if (r >= 0)
                r = sd_bus_set_bus_client(m_bus, 1);
            if (r >= 0)
                r = sd_bus_start(m_bus);
        } else {
            r = sd_bus_open_system(&m_bus);
        }
        return r >= 0 ? 0 : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    sd_bus* Get() const { return m_bus; }

private:
    sd_bus* m_bus = nullptr;
};

// A D-Bus error as a Windows error number.
uint32_t ErrorOf(const sd_bus_error* error, int r)
{
    // Named errors are checked before the raw return code; a unit that is unknown or failed to
    // load counts as a missing service.
    if (sd_bus_error_has_name(error, "org.freedesktop.systemd1.NoSuchUnit") ||
        sd_bus_error_has_name(error, "org.freedesktop.systemd1.LoadFailed"))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) || r == -EACCES ||
        r == -EPERM)
        return ERROR_ACCESS_DENIED;
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) || r == -ENOTCONN || r == -ECONNRESET)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return ERROR_SERVICE_SPECIFIC_ERROR;
}

// Calls a method of systemd's manager whose answer is not needed: 0 or a Windows error.
template <typename... Args>
uint32_t CallManager(const char* method, const char* types, Args... args)
{
    Bus bus;
    if (uint32_t err = bus.Open(); err != 0)
        return err;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // types is the D-Bus signature of args, for example "ss" for a unit name and a job mode; an
    // empty signature sends no arguments.
    int r = sd_bus_call_method(bus.Get(), kDestination, kManagerPath, kManagerInterface, method, &error, &reply,
                               types, args...);
    uint32_t err = r >= 0 ? 0 : ErrorOf(&error, r);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return err;
}

// Calls a unit-file method (EnableUnitFiles, DisableUnitFiles) for one unit.
uint32_t CallUnitFiles(const char* method, const std::string& unit, bool enable)
{
    Bus bus;
    if (uint32_t err = bus.Open(); err != 0)
        return err;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus.Get(), &call, kDestination, kManagerPath, kManagerInterface, method);
    // A one-element, null-terminated string list, the form sd_bus_message_append_strv takes.
    char* units[] = {const_cast<char*>(unit.c_str()), nullptr};
    if (r >= 0)
        r = sd_bus_message_append_strv(call, units);
    // runtime no; EnableUnitFiles also takes force: replace links that point elsewhere.
    if (r >= 0)
        r = enable ? sd_bus_message_append(call, "bb", 0, 1) : sd_bus_message_append(call, "b", 0);
    // Each step runs only when the one before succeeded, so r holds the first failure.
    if (r >= 0)
        r = sd_bus_call(bus.Get(), call, 0, &error, &reply);
    uint32_t err = r >= 0 ? 0 : ErrorOf(&error, r);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    return err;
}

// For example "svc" becomes "svc.service".
std::string UnitName(const std::string& name) { return name + ".service"; }

bool ValidUnitName(const std::string& name)
{
    // Only letters, digits and ":_.-", at most 200 characters; since "/" is refused, the name
    // cannot lead SystemdUnitPath out of its folder.
    if (name.empty() || name.size() > 200)
        return false;
    for (unsigned char c : name) {
        if (!isalnum(c) && c != ':' && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

// A value for a unit file line: no control characters, no line continuation, "%" doubled (it
// starts a specifier otherwise).
bool PlainValue(const std::string& value, std::string& out)
{
    out.clear();
    // A trailing backslash would join the next line of the unit file onto this value.
    if (!value.empty() && value.back() == '\\')
        return false;
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f)
            return false;
        // For example "50%" becomes "50%%".
        if (c == '%')
            out += '%';
        out += static_cast<char>(c);
    }
    return true;
}

// A command-line word for ExecStart: in double quotes, with "\" and "\"" escaped, "%" and "$"
// doubled (specifiers and variables otherwise).
bool QuotedWord(const std::string& word, std::string& out)
{
    std::string plain;
    if (!PlainValue(word, plain))
        return false;
    out = "\"";
    for (char c : plain) {
        // Runs on PlainValue's output, so "%" is already doubled; for example /opt/a b/run$1
        // becomes "/opt/a b/run$$1" with the quotes.
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '$')
            out += '$';
        out += c;
    }
    out += '"';
    return true;
}

bool AccountName(const std::string& name)
{
    // An empty name passes; SystemdUnitText then writes no User= or Group= line for it.
    if (name.size() > 256)
        return false;
    for (unsigned char c : name) {
        if (!isalnum(c) && c != '_' && c != '.' && c != '-' && c != '@' && c != '$')
            return false;
    }
    return true;
}

// The decision itself, without the cache.
bool Detect()
{
    // Not booted with systemd, or its manager does not answer on the bus: either way false.
    if (sd_booted() <= 0)
        return false;
    Bus bus;
    if (bus.Open() != 0)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* version = nullptr;
    // Reading the manager's Version property proves that a manager answers; the value itself is
    // discarded.
    int r = sd_bus_get_property_string(bus.Get(), kDestination, kManagerPath, kManagerInterface, "Version", &error,
                                       &version);
    free(version);
    sd_bus_error_free(&error);
    return r >= 0;
}

}  // namespace

bool UseSystemd()
{
    // The environment decides first: "systemd" forces true, the one other recognized name forces
    // false, and any other value falls through to detection.
    const char* choice = getenv("KESTRIN_SERVICE_MANAGER");
    if (choice && strcasecmp(choice, "systemd") == 0)
        return true;
    if (choice && strcasecmp(choice, "standin") == 0)
        return false;
    static std::once_flag once;
    static bool detected = false;
    // Detection runs once per process and its answer is kept, so later calls make no bus call;
    // concurrent first calls wait for that one result.
    std::call_once(once, [] { detected = Detect(); });
    return detected;
}

const char* ServiceManagerName() { return UseSystemd() ? "systemd" : "service-manager stand-in"; }

std::string SystemdUnitPath(const std::string& name)
{
    const char* dir = getenv("KESTRIN_SYSTEMD_UNIT_DIR");
    // For example a folder "/tmp/u" and the name "svc" give "/tmp/u/svc.service"; a missing
    // trailing slash is added.
    std::string path = dir && dir[0] ? dir : kDefaultUnitDir;
    if (path.back() != '/')
        path += '/';
    return path + UnitName(name);
}

bool SystemdUnitText(const std::string& name, const ServiceConfig& config, const std::string& user,
                     const std::string& group, std::string& text, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!ValidUnitName(name))
        return fail("the service name cannot name a unit");
    const std::string program = ServiceProgramOf(config.imagePath);
    // The path must be absolute because it becomes ExecStart and, through its folder,
    // WorkingDirectory.
    if (program.empty() || program[0] != '/')
        return fail("the program path is not absolute");
    std::string description, exec, folder;
    const std::string shown = config.displayName.empty() ? name : config.displayName;
    if (!PlainValue(shown, description) || !QuotedWord(program, exec))
        return fail("the display name or program path holds a line break or control character");
    const size_t slash = program.rfind('/');
    // program begins with '/', so slash is always found; "/opt/k/run" gives the folder "/opt/k",
    // and "/run" has slash 0 and gives "/".
    if (!PlainValue(program.substr(0, slash == 0 ? 1 : slash), folder))
        return fail("the program's folder holds a control character");
    if (!AccountName(user) || !AccountName(group))
        return fail("the account name cannot be put in a unit");

    // The text after the last slash, the program's file name, is named in the comment at the top
    // of the unit.
    text = "# Written by " + program.substr(slash + 1) + " -i; " + program.substr(slash + 1) + " -u removes it.\n";
    text += "[Unit]\n";
    text += "Description=" + description + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    // Type=notify makes systemd wait for READY=1, which SystemdNotify sends for SERVICE_RUNNING;
    // NotifyAccess=main accepts it only from the main process.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + exec + "\n";
    text += "WorkingDirectory=" + folder + "\n";
    // The program learns from this that it runs as the service of that name.
    text += "Environment=" + std::string(SERVICE_NAME_ENV) + "=" + name + "\n";
    if (!user.empty())
        text += "User=" + user + "\n";
    if (!group.empty())
        text += "Group=" + group + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return true;
}

uint32_t SystemdInstall(const std::string& name, const std::string& unitText, uint32_t startType)
{
    if (!ValidUnitName(name))
        return ERROR_INVALID_PARAMETER;
    const std::string path = SystemdUnitPath(name);
    const std::string temp = path + ".tmp";
    // The text goes to a side file first and is renamed over the unit file only when complete, so
    // the folder never holds a partly written unit.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return WinErrorFromErrno(errno);
    size_t done = 0;
    while (done < unitText.size()) {
        // Retries on EINTR and goes on after short writes; a zero or failed write ends the loop
        // with done short of the size.
        ssize_t n = write(fd, unitText.data() + done, unitText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // err is 0 only when every byte was written and fsync succeeded.
    int err = done == unitText.size() && fsync(fd) == 0 ? 0 : errno;
    close(fd);
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        // On any failure the side file is removed and an existing unit file is left as it was.
        unlink(temp.c_str());
        return WinErrorFromErrno(err);
    }
    // Reload makes the manager read the new file before its links are changed.
    if (uint32_t e = CallManager("Reload", ""); e != 0)
        return e;
    const std::string unit = UnitName(name);
    // Only SERVICE_AUTO_START enables the unit; any other start type disables it, which removes
    // links left by an earlier automatic install.
    return startType == SERVICE_AUTO_START ? CallUnitFiles("EnableUnitFiles", unit, true)
                                           : CallUnitFiles("DisableUnitFiles", unit, false);
}

uint32_t SystemdRemove(const std::string& name)
{
    if (!ValidUnitName(name))
        return ERROR_INVALID_PARAMETER;
    const std::string path = SystemdUnitPath(name);
    // No unit file means there is nothing to remove, which counts as success.
    if (access(path.c_str(), F_OK) != 0)
        return 0;
    // Disabling comes first, while the unit file still exists; if it fails the file is kept and
    // the error returned.
    if (uint32_t e = CallUnitFiles("DisableUnitFiles", UnitName(name), false); e != 0)
        return e;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return WinErrorFromErrno(errno);
    return CallManager("Reload", "");
}

uint32_t SystemdStart(const std::string& name)
{
    if (!ValidUnitName(name))
        return ERROR_INVALID_PARAMETER;
    return CallManager("StartUnit", "ss", UnitName(name).c_str(), "replace");
}

uint32_t SystemdStop(const std::string& name)
{
    if (!ValidUnitName(name))
        return ERROR_INVALID_PARAMETER;
    return CallManager("StopUnit", "ss", UnitName(name).c_str(), "replace");
}

uint32_t SystemdStatus(const std::string& name, SERVICE_STATUS& status)
{
    if (!ValidUnitName(name))
        return ERROR_INVALID_PARAMETER;
    Bus bus;
    if (uint32_t err = bus.Open(); err != 0)
        return err;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    char* load = nullptr;
    char* active = nullptr;
    const std::string unit = UnitName(name);
    // LoadUnit returns the unit's object path, which both property reads need; path points into
    // reply, so reply is released only at the end.
    int r = sd_bus_call_method(bus.Get(), kDestination, kManagerPath, kManagerInterface, "LoadUnit", &error, &reply,
                               "s", unit.c_str());
    if (r >= 0)
        r = sd_bus_message_read(reply, "o", &path);
    if (r >= 0)
        r = sd_bus_get_property_string(bus.Get(), kDestination, path, kUnitInterface, "LoadState", &error, &load);
    if (r >= 0)
        r = sd_bus_get_property_string(bus.Get(), kDestination, path, kUnitInterface, "ActiveState", &error, &active);
    uint32_t err = r >= 0 ? 0 : ErrorOf(&error, r);
    // A unit with no file loads with the state "not-found" instead of failing the call, so that
    // state is turned into a missing service here.
    if (err == 0 && strcmp(load, "not-found") == 0)
        err = ERROR_SERVICE_DOES_NOT_EXIST;
    if (err == 0) {
        status = SERVICE_STATUS{};
        // "active" or "reloading" is running and accepts stop and shutdown, "activating" is start
        // pending, "deactivating" is stop pending, and every other state is stopped, with "failed"
        // marked by ERROR_PROCESS_ABORTED.
        if (strcmp(active, "active") == 0 || strcmp(active, "reloading") == 0) {
            status.dwCurrentState = SERVICE_RUNNING;
            status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        } else if (strcmp(active, "activating") == 0) {
            status.dwCurrentState = SERVICE_START_PENDING;
        } else if (strcmp(active, "deactivating") == 0) {
            status.dwCurrentState = SERVICE_STOP_PENDING;
        } else {
            status.dwCurrentState = SERVICE_STOPPED;
            if (strcmp(active, "failed") == 0)
                status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        }
    }
    // Both strings may still be null after an earlier failure, which free accepts.
    free(load);
    free(active);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return err;
}

bool SystemdNotify(const SERVICE_STATUS& status)
{
    const char* socket = getenv("NOTIFY_SOCKET");
    // No notification socket is named in the environment, so nothing is sent.
    if (!socket || !socket[0])
        return false;
    const char* text;
    switch (status.dwCurrentState) {
    case SERVICE_RUNNING:
        text = "READY=1\nSTATUS=Running";
        break;
    case SERVICE_START_PENDING:
        text = "STATUS=Starting";
        break;
    case SERVICE_STOP_PENDING:
        text = "STOPPING=1\nSTATUS=Stopping";
        break;
    default:
        text = "STATUS=Stopped";
        break;
    }
    // sd_notify returns a positive value only when the message was sent.
    return sd_notify(0, text) > 0;
}

}  // namespace kestrin
