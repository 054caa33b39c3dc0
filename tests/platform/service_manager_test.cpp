#include "common/platform/ServiceManager.h"
#include "common/platform/LastError.h"
#include "common/platform/Registry.h"
#include "common/platform/Sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <pwd.h>
#include <unistd.h>

using namespace kestrin;

namespace {

const char kSvc[] = "KestrinTestSvc";

// ---- the service side: this very program, started by StartService ----

std::unique_ptr<Event> g_stop;
SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status;

uint32_t TestHandler(uint32_t control, uint32_t, void*, void*)
{
    if (control == SERVICE_CONTROL_STOP) {
        g_status.dwCurrentState = SERVICE_STOP_PENDING;
        SetServiceStatus(g_handle, &g_status);
        g_stop->Set();
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        // Answers with its state again; the wait hint counts the interrogations.
        ++g_status.dwWaitHint;
        SetServiceStatus(g_handle, &g_status);
    }
    return NO_ERROR;
}

void TestServiceMain(uint32_t, char**)
{
    g_stop = Event::Create(true, false);
    g_handle = RegisterServiceCtrlHandlerEx(kSvc, TestHandler, nullptr);
    if (!g_handle)
        return;
    g_status.dwCurrentState = SERVICE_RUNNING;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    // The account it runs under, for the tests to see.
    g_status.dwServiceSpecificExitCode = static_cast<uint32_t>(getuid());
    g_status.dwCheckPoint = static_cast<uint32_t>(getgid());
    SetServiceStatus(g_handle, &g_status);
    g_stop->Wait(INFINITE);
    g_status.dwCurrentState = SERVICE_STOPPED;
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = 42;
    SetServiceStatus(g_handle, &g_status);
}

// Started as the service (without arguments, with the service's name in the environment),
// the test program runs the dispatcher instead of the tests.
[[maybe_unused]] const bool g_ranAsService = [] {
    const char* name = getenv(SERVICE_NAME_ENV);
    if (!name || strcmp(name, kSvc) != 0)
        return false;
    SERVICE_TABLE_ENTRY table[] = {{kSvc, TestServiceMain}, {nullptr, nullptr}};
    _exit(StartServiceCtrlDispatcher(table) ? 0 : 1);
}();

// ---- the manager side ----

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/svcmgr_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "/sys").c_str(), 1);
        m_config.imagePath = "\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\"";
        m_config.displayName = "Test service";
    }
    void TearDown() override
    {
        SERVICE_STATUS st;
        if (QueryServiceStatus(kSvc, st) == 0 && st.dwCurrentState != SERVICE_STOPPED) {
            ControlService(kSvc, SERVICE_CONTROL_STOP, st);
            WaitFor(SERVICE_STOPPED, st);
        }
        unsetenv("KESTRIN_SYSTEM_DIR");
        std::filesystem::remove_all(m_dir);
    }
    // Polls the status until it reads `state` (at most 10 s).
    bool WaitFor(uint32_t state, SERVICE_STATUS& st)
    {
        for (int i = 0; i < 1000; ++i) {
            if (QueryServiceStatus(kSvc, st) == 0 && st.dwCurrentState == state)
                return true;
            Sleep(10);
        }
        return false;
    }

    std::string m_dir;
    ServiceConfig m_config;
};

TEST_F(ServiceManagerTest, RecordsAreRegistryKeys)
{
    m_config.description = "desc";
    m_config.startType = SERVICE_AUTO_START;
    ASSERT_EQ(CreateService(kSvc, m_config), 0);
    EXPECT_EQ(CreateService(kSvc, m_config), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(OpenService(kSvc), 0);

    std::unique_ptr<RegKey> key;
    ASSERT_EQ(RegKey::Open("SYSTEM\\CurrentControlSet\\Services\\KestrinTestSvc", key), 0u);
    std::string text;
    uint32_t start = 0;
    EXPECT_EQ(key->QueryString("ImagePath", text), 0u);
    EXPECT_EQ(text, m_config.imagePath);
    EXPECT_EQ(key->QueryDword("Start", start), 0u);
    EXPECT_EQ(start, SERVICE_AUTO_START);

    ServiceConfig read;
    m_config.objectName = "DOMAIN\\user";
    ASSERT_EQ(ChangeServiceConfig(kSvc, m_config), 0);
    ASSERT_EQ(QueryServiceConfig(kSvc, read), 0);
    EXPECT_EQ(read.objectName, "DOMAIN\\user");
    EXPECT_EQ(read.description, "desc");

    SERVICE_STATUS st;
    ASSERT_EQ(QueryServiceStatus(kSvc, st), 0);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED) << "never started";
    EXPECT_EQ(ControlService(kSvc, SERVICE_CONTROL_STOP, st), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));

    ASSERT_EQ(DeleteService(kSvc), 0);
    for (int r : {OpenService(kSvc), DeleteService(kSvc), StartService(kSvc),
                  QueryServiceStatus(kSvc, st)}) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
    EXPECT_EQ(CreateService("a\\b", m_config), -1);
}

TEST_F(ServiceManagerTest, StartRunStopThroughTheDispatcher)
{
    ASSERT_EQ(CreateService(kSvc, m_config), 0);
    ASSERT_EQ(StartService(kSvc), 0);
    SERVICE_STATUS st;
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING, st));
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(StartService(kSvc), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_ALREADY_RUNNING));

    // Interrogations reach the service's handler, and its answer is what the caller gets.
    for (uint32_t n = 1; n <= 2; ++n) {
        ASSERT_EQ(ControlService(kSvc, SERVICE_CONTROL_INTERROGATE, st), 0);
        EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
        EXPECT_EQ(st.dwWaitHint, n);
    }
    EXPECT_EQ(ControlService(kSvc, SERVICE_CONTROL_SESSIONCHANGE, st), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));

    ASSERT_EQ(ControlService(kSvc, SERVICE_CONTROL_STOP, st), 0);
    ASSERT_TRUE(WaitFor(SERVICE_STOPPED, st));
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 42u);

    // It can be started again.
    ASSERT_EQ(StartService(kSvc), 0);
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING, st));
}

TEST_F(ServiceManagerTest, DeadProcessReadsStoppedAndBadProgramFailsTheStart)
{
    ASSERT_EQ(CreateService(kSvc, m_config), 0);
    ASSERT_EQ(StartService(kSvc), 0);
    SERVICE_STATUS st;
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING, st));
    // Find the process from the record and kill it hard: no report is made.
    std::unique_ptr<RegKey> key;
    ASSERT_EQ(RegKey::Open(ServiceKeyPath(kSvc), key), 0u);
    uint32_t type;
    std::string data;
    ASSERT_EQ(key->QueryValue("Status", type, data), 0u);
    uint32_t pid;
    memcpy(&pid, data.data() + sizeof(SERVICE_STATUS), sizeof(pid));
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(WaitFor(SERVICE_STOPPED, st));
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);

    m_config.imagePath = "\"" + m_dir + "/no such program\"";
    ASSERT_EQ(ChangeServiceConfig(kSvc, m_config), 0);
    EXPECT_EQ(StartService(kSvc), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(QueryServiceStatus(kSvc, st), 0);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

// A service runs under the account of its record when that names a user of this machine, and
// is not started at all when it names none.
TEST_F(ServiceManagerTest, RunsUnderTheRecordedAccountOrRefusesToStart)
{
    const std::string self = getpwuid(geteuid())->pw_name;
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    const struct {
        std::string account;
        bool starts;
    } cases[] = {
        {"", true},
        {"LocalSystem", true},
        {self, true},
        {".\\" + self, true},
        {std::string(host) + "\\" + self, true},
        {self + "@" + host, true},
        {"CORP\\" + self, false},  // a domain account this machine does not know
        {"kestrin-no-such-user", false},
        {".\\kestrin-no-such-user", false},
    };
    ASSERT_EQ(CreateService(kSvc, m_config), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        m_config.objectName = c.account;
        ASSERT_EQ(ChangeServiceConfig(kSvc, m_config), 0);
        SERVICE_STATUS st;
        if (!c.starts) {
            EXPECT_EQ(StartService(kSvc), -1);
            EXPECT_EQ(GetLastError(), ERROR_SERVICE_LOGON_FAILED);
            ASSERT_EQ(QueryServiceStatus(kSvc, st), 0);
            EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
            EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_LOGON_FAILED);
            continue;
        }
        ASSERT_EQ(StartService(kSvc), 0);
        ASSERT_TRUE(WaitFor(SERVICE_RUNNING, st));
        EXPECT_EQ(st.dwServiceSpecificExitCode, static_cast<uint32_t>(geteuid()));
        ASSERT_EQ(ControlService(kSvc, SERVICE_CONTROL_STOP, st), 0);
        ASSERT_TRUE(WaitFor(SERVICE_STOPPED, st));
    }
}

// Run by root, a service whose account is another local user runs as that user, with its group.
TEST_F(ServiceManagerTest, SwitchesToTheAccountsUserAndGroup)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and a user \"nobody\"";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    m_config.objectName = ".\\nobody";
    ASSERT_EQ(CreateService(kSvc, m_config), 0);
    // The service writes its reports into the registry folder as that user.
    std::filesystem::permissions(m_dir, std::filesystem::perms::all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir + "/sys"))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
    std::filesystem::permissions(m_dir + "/sys", std::filesystem::perms::all);
    ASSERT_EQ(StartService(kSvc), 0);
    SERVICE_STATUS st;
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING, st));
    EXPECT_EQ(st.dwServiceSpecificExitCode, static_cast<uint32_t>(uid));
    EXPECT_EQ(st.dwCheckPoint, static_cast<uint32_t>(gid));
    ASSERT_EQ(ControlService(kSvc, SERVICE_CONTROL_STOP, st), 0);
    ASSERT_TRUE(WaitFor(SERVICE_STOPPED, st));
}

// The console shows a refusal of the service manager with the system's text: every number a
// backend sets, its own and those of failed system calls, has one.
TEST(ServiceManagerErrorTexts, EveryNumberTheBackendsSetHasAText)
{
    std::set<uint32_t> numbers(ServiceManagerErrors().begin(), ServiceManagerErrors().end());
    for (int err = 0; err < 4096; ++err)
        numbers.insert(WinErrorFromErrno(err));
    // Among them the numbers systemd's manager gives on an ordinary host.
    for (uint32_t seen : {1060u, 1063u, 1066u, 1069u})
        EXPECT_EQ(numbers.count(seen), 1u) << seen;
    for (uint32_t number : numbers) {
        const std::string text = FormatErrorMessage(number);
        EXPECT_EQ(text.rfind("Unknown error", 0), std::string::npos) << number;
        EXPECT_FALSE(text.empty()) << number;
    }
}

TEST(ServiceDispatcherTest, RefusesAProcessNotStartedAsTheService)
{
    SERVICE_TABLE_ENTRY table[] = {{"OtherSvc", TestServiceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandlerEx("OtherSvc", TestHandler, nullptr), nullptr);
}

}  // namespace
