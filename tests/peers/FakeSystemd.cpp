/*
 * Plays the systemd manager on a private D-Bus bus for tests. Start writes a permissive bus
 * configuration into a temporary folder, runs dbus-daemon on it and connects with sd-bus. It then
 * serves the Manager methods and the per-unit properties, claims org.freedesktop.systemd1 and runs
 * Serve on a thread. Each handler records its call as one text line, and a unit counts as known
 * only when a file of its name exists in UnitDir. Unit states and enabled flags live in maps
 * shared by the bus thread and the test thread under m_lock.
 */
#include "tests/peers/FakeSystemd.h"

#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin::test {

namespace {

const char kUnitPrefix[] = "/org/freedesktop/systemd1/unit";

FakeSystemd* Self(void* userdata) { return static_cast<FakeSystemd*>(userdata); }

// Known means a file of that name exists in UnitDir; nothing inside the file is read.
bool UnitKnown(FakeSystemd* f, const std::string& unit)
{
    return std::filesystem::exists(f->UnitDir() + "/" + unit);
}

int NoSuchUnit(sd_bus_message* m, const char* unit)
{
    return sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", unit);
}

int Reload(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    Self(userdata)->Record("Reload");
    return sd_bus_reply_method_return(m, "");
}

// The call is recorded before the unit is looked up, so calls for unknown units also appear in
// Calls, e.g. "StartUnit a.service replace".
int StartOrStop(sd_bus_message* m, void* userdata, bool start)
{
    const char* unit = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &unit, &mode);
    if (r < 0)
        return r;
    FakeSystemd* f = Self(userdata);
    f->Record(std::string(start ? "StartUnit " : "StopUnit ") + unit + " " + mode);
    if (!UnitKnown(f, unit))
        return NoSuchUnit(m, unit);
    {
        std::lock_guard<std::mutex> lock(f->Lock());
        // Start sets the state chosen through StartState, and stop always sets "inactive". Every
        // successful reply names the same job path.
        f->States()[unit] = start ? f->StartStateText() : "inactive";
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

int StartUnit(sd_bus_message* m, void* userdata, sd_bus_error*) { return StartOrStop(m, userdata, true); }
int StopUnit(sd_bus_message* m, void* userdata, sd_bus_error*) { return StartOrStop(m, userdata, false); }

int UnitFiles(sd_bus_message* m, void* userdata, bool enable)
{
    char** units = nullptr;
    int r = sd_bus_message_read_strv(m, &units);
    int runtime = 0, force = 0;
    // EnableUnitFiles carries runtime and force flags and DisableUnitFiles only runtime, matching
    // the vtable signatures.
    if (r >= 0)
        r = enable ? sd_bus_message_read(m, "bb", &runtime, &force) : sd_bus_message_read(m, "b", &runtime);
    if (r < 0) {
        free(units);
        return r;
    }
    FakeSystemd* f = Self(userdata);
    std::string call = enable ? "EnableUnitFiles" : "DisableUnitFiles";
    for (char** u = units; u && *u; ++u)
        call += std::string(" ") + *u;
    call += runtime ? " runtime" : "";
    call += enable && force ? " force" : "";
    f->Record(call);
    sd_bus_message* reply = nullptr;
    // The reply is built by hand because its array depends on the units. Enable's reply starts
    // with a boolean set to 1, followed by one (type, link, target) triple per known unit. Unknown
    // units are left out of both the reply and the enabled map.
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0 && enable)
        r = sd_bus_message_append(reply, "b", 1);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(sss)");
    for (char** u = units; r >= 0 && u && *u; ++u) {
        if (!UnitKnown(f, *u))
            continue;
        {
            std::lock_guard<std::mutex> lock(f->Lock());
            f->EnabledUnits()[*u] = enable;
        }
        const std::string link = "/etc/systemd/system/multi-user.target.wants/" + std::string(*u);
        r = sd_bus_message_append(reply, "(sss)", enable ? "symlink" : "unlink", link.c_str(),
                                  (f->UnitDir() + "/" + *u).c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // The string array from sd-bus is owned here; each string and then the array are freed on
    // every path past the read.
    for (char** u = units; u && *u; ++u)
        free(*u);
    free(units);
    return r;
}

int EnableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*) { return UnitFiles(m, userdata, true); }
int DisableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*) { return UnitFiles(m, userdata, false); }

int LoadUnit(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char* unit = nullptr;
    int r = sd_bus_message_read(m, "s", &unit);
    if (r < 0)
        return r;
    Self(userdata)->Record(std::string("LoadUnit ") + unit);
    char* path = nullptr;
    // The unit name is escaped into an object path under kUnitPrefix whether or not the unit
    // exists; LoadState on that path then answers "not-found".
    r = sd_bus_path_encode(kUnitPrefix, unit, &path);
    if (r < 0)
        return r;
    r = sd_bus_reply_method_return(m, "o", path);
    free(path);
    return r;
}

int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", "fake");
}

int UnitProperty(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*)
{
    char* unit = nullptr;
    // A result of 0 means the path is not under kUnitPrefix, and it is turned into -ENOENT so the
    // property read fails.
    int r = sd_bus_path_decode(path, kUnitPrefix, &unit);
    if (r <= 0)
        return r < 0 ? r : -ENOENT;
    FakeSystemd* f = Self(userdata);
    std::string value;
    // Only LoadState consults the unit files; ActiveState reads the stored state.
    if (strcmp(property, "LoadState") == 0)
        value = UnitKnown(f, unit) ? "loaded" : "not-found";
    else
        value = f->State(unit);
    free(unit);
    return sd_bus_message_append(reply, "s", value.c_str());
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Reload", "", "", Reload, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", StopUnit, 0),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", EnableUnitFiles, 0),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", DisableUnitFiles, 0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, 0),
    SD_BUS_PROPERTY("Version", "s", Version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Registered as a fallback, so it answers for every object path under kUnitPrefix.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", UnitProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", UnitProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::unique_ptr<FakeSystemd> FakeSystemd::Start(const std::string& unitDir, std::string* error)
{
    // Returning null from here on destroys f, whose destructor then kills any daemon started and
    // removes the folder.
    std::unique_ptr<FakeSystemd> f(new FakeSystemd());
    f->m_unitDir = unitDir;
    char folder[] = "/tmp/kestrin-dbus-XXXXXX";
    if (!mkdtemp(folder)) {
        *error = "mkdtemp failed";
        return nullptr;
    }
    f->m_folder = folder;
    const std::string socket = f->m_folder + "/bus";
    const std::string config = f->m_folder + "/bus.conf";
    {
        // The configuration listens on a socket inside the folder and lets any user own any name
        // and send or receive anything.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>custom</type>\n  <listen>unix:path="
            << socket
            << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    pid_t pid = fork();
    if (pid == 0) {
        const std::string arg = "--config-file=" + config;
        execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", "--nosyslog",
               static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit keeps the child from running the parent's
        // destructors and flushing its buffers.
        _exit(127);
    }
    if (pid < 0) {
        *error = "fork failed";
        return nullptr;
    }
    f->m_daemonPid = pid;
    f->m_address = "unix:path=" + socket;
    struct stat st {};
    // Waits up to 1000 × 10 ms, ten seconds, for the daemon's socket file to appear.
    for (int i = 0; i < 1000 && stat(socket.c_str(), &st) != 0; ++i)
        usleep(10000);
    int r = sd_bus_new(&f->m_bus);
    if (r >= 0)
        r = sd_bus_set_address(f->m_bus, f->m_address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(f->m_bus, 1);
    if (r >= 0)
        r = sd_bus_start(f->m_bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(f->m_bus, nullptr, "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", kManagerVtable, f.get());
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(f->m_bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnitVtable,
                                       nullptr, f.get());
    if (r >= 0)
        r = sd_bus_request_name(f->m_bus, "org.freedesktop.systemd1", 0);
    if (r < 0) {
        *error = std::string("private bus: ") + strerror(-r);
        return nullptr;
    }
    // The thread holds a raw pointer, and the destructor joins it before the object goes away.
    f->m_thread = std::thread([p = f.get()] { p->Serve(); });
    return f;
}

FakeSystemd::~FakeSystemd()
{
    // The thread is joined before the bus it uses is closed; only then is the daemon terminated
    // and reaped and the folder removed.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
    if (m_daemonPid > 0) {
        kill(m_daemonPid, SIGTERM);
        int status;
        waitpid(m_daemonPid, &status, 0);
    }
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

void FakeSystemd::Serve()
{
    // The wait is short so that the stop flag is seen within a tenth of a second.
    while (!m_stop) {
        int r = sd_bus_process(m_bus, nullptr);
        if (r < 0)
            break;
        // A positive result means a message was handled and more may be queued, so processing
        // repeats without waiting; a negative result ends serving.
        if (r > 0)
            continue;
        sd_bus_wait(m_bus, 100000);
    }
}

std::vector<std::string> FakeSystemd::Calls() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

void FakeSystemd::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.clear();
}

void FakeSystemd::StartState(const std::string& state)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_startState = state;
}

void FakeSystemd::SetState(const std::string& unit, const std::string& state)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_states[unit] = state;
}

std::string FakeSystemd::State(const std::string& unit) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_states.find(unit);
    // A unit that was never started, stopped or set reads as "inactive".
    return it == m_states.end() ? "inactive" : it->second;
}

bool FakeSystemd::Enabled(const std::string& unit) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_enabled.find(unit);
    // False for any unit that EnableUnitFiles has not enabled.
    return it != m_enabled.end() && it->second;
}

void FakeSystemd::Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
}

}  // namespace kestrin::test
