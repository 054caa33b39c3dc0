#include "tests/KaService/support/InstallFixture.h"

#include "KaService/Service/KaInstall.h"
#include "common/config/NetbiosDomain.h"
#include "common/platform/Paths.h"
#include "common/platform/Registry.h"
#include "common/platform/ServiceManager.h"
#include "common/platform/Sync.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace kestrin;

namespace {

const char kReleaseFile[] = "release-stuck-services";
const char kFakeServiceEnv[] = "KA_TEST_FAKE_SERVICE";

// ---- the stand-in service, run by a started copy of this program ----

std::unique_ptr<Event> g_stop;
SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status;
// A stuck service ignores stop controls while this file does not exist.
std::string g_releaseFile;

uint32_t FakeHandler(uint32_t control, uint32_t, void*, void*)
{
    if (control != SERVICE_CONTROL_STOP)
        return NO_ERROR;
    if (!g_releaseFile.empty() && !std::filesystem::exists(g_releaseFile))
        return NO_ERROR;
    g_status.dwCurrentState = SERVICE_STOP_PENDING;
    SetServiceStatus(g_handle, &g_status);
    g_stop->Set();
    return NO_ERROR;
}

void FakeServiceMain(uint32_t, char** argv)
{
    g_stop = Event::Create(true, false);
    g_handle = RegisterServiceCtrlHandlerEx(argv[0], FakeHandler, nullptr);
    if (!g_handle || !g_stop)
        return;
    const char* dying = getenv("KA_TEST_DYING_SERVICE");
    if (dying && strcmp(dying, "1") == 0) {
        // Ends during its start, as a service whose start fails does.
        g_status.dwCurrentState = SERVICE_STOPPED;
        g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        g_status.dwServiceSpecificExitCode = 1;
        SetServiceStatus(g_handle, &g_status);
        return;
    }
    g_status.dwCurrentState = SERVICE_RUNNING;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    SetServiceStatus(g_handle, &g_status);
    g_stop->Wait(60000);  // never outlives the tests by much
    g_status.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(g_handle, &g_status);
}

[[maybe_unused]] const bool g_ranAsService = [] {
    // Only services started by these tests: other tests of the folder, linked with this file
    // too, may start their own program as a service of their own.
    const char* name = getenv(SERVICE_NAME_ENV);
    const char* marker = getenv(kFakeServiceEnv);
    if (!name || !marker || strcmp(marker, "1") != 0)
        return false;
    static std::string serviceName = name;
    const char* stuck = getenv("KA_TEST_STUCK_SERVICE");
    const char* installDir = getenv("KESTRIN_INSTALL_DIR");
    if (stuck && strcmp(stuck, "1") == 0 && installDir)
        g_releaseFile = std::string(installDir) + kReleaseFile;
    SERVICE_TABLE_ENTRY table[] = {{serviceName.c_str(), FakeServiceMain}, {nullptr, nullptr}};
    _exit(StartServiceCtrlDispatcher(table) ? 0 : 1);
}();

// Stop waits of 60 polls take 1.5 s instead of 30 s: short for the stop that must time out,
// long enough for a loaded machine (or a sanitizer build) to stop a service that does stop.
void ShortSleep(uint32_t)
{
    Sleep(25);
}

}  // namespace

void InstallFixture::SetUp()
{
    systemDir = dir.Path() + "system/";
    setenv("KESTRIN_SYSTEM_DIR", systemDir.c_str(), 1);
    setenv(kFakeServiceEnv, "1", 1);  // inherited by the services the tests start
    SetServiceWaitSleep(ShortSleep);
    SetNetbiosLookupSleep([](uint32_t) {});
}

void InstallFixture::TearDown()
{
    // Stops whatever still runs, stuck services included.
    dir.Write(kReleaseFile, "");
    for (const char* name : {"KestrinService", "QrvAgentService", "QrvLaService"}) {
        SERVICE_STATUS st;
        if (ControlService(name, SERVICE_CONTROL_STOP, st) == 0)
            WaitForState(name, SERVICE_STOPPED);
    }
    SetNetbiosLookupSleep(nullptr);
    SetServiceWaitSleep(nullptr);
    unsetenv(kFakeServiceEnv);
    unsetenv("KESTRIN_SYSTEM_DIR");
}

void InstallFixture::LinkProgram(const std::string& folder, const std::string& program)
{
    ASSERT_EQ(MakeDirs(folder), 0);
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    PathJoin(folder, program));
}

void InstallFixture::AddService(const std::string& name, const std::string& folder,
                                const std::string& program, uint32_t startType, bool run,
                                bool stuck)
{
    LinkProgram(folder, program);
    ServiceConfig config;
    config.imagePath = "\"" + PathJoin(folder, program) + "\"";
    config.displayName = name;
    config.startType = startType;
    ASSERT_EQ(CreateService(name, config), 0);
    if (!run)
        return;
    if (stuck)
        setenv("KA_TEST_STUCK_SERVICE", "1", 1);
    int rc = StartService(name);
    unsetenv("KA_TEST_STUCK_SERVICE");
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WaitForState(name, SERVICE_RUNNING));
}

bool InstallFixture::WaitForState(const std::string& name, uint32_t state)
{
    for (int i = 0; i < 1000; ++i) {
        SERVICE_STATUS st;
        if (QueryServiceStatus(name, st) == 0 && st.dwCurrentState == state)
            return true;
        Sleep(10);
    }
    return false;
}

uint32_t InstallFixture::StateOf(const std::string& name)
{
    SERVICE_STATUS st;
    return QueryServiceStatus(name, st) == 0 ? st.dwCurrentState : 0;
}
