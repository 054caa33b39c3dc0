// The systemd backend of the service manager: the unit file it writes, the choice of backend,
// its D-Bus calls against a stand-in for systemd's manager on a private bus, and the readiness
// notices a service sends.
#include "common/platform/LastError.h"
#include "common/platform/ServiceManager.h"
#include "common/platform/Systemd.h"
#include "tests/peers/FakeSystemd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kestrin;
using kestrin::test::FakeSystemd;

namespace {

// A missing file reads back as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SystemdUnit, TextForARecord)
{
    ServiceConfig config;
    // The quoted path holds a space and a percent sign: the expected text shows every % doubled,
    // the quotes kept in ExecStart, and WorkingDirectory as the image's directory without quotes.
    config.imagePath = "\"/opt/kestrin 100%/KaService\"";
    config.displayName = "Kestrin Agent (100%)";
    std::string text, error;
    // The fourth and fifth arguments become the User= and Group= lines.
    ASSERT_TRUE(SystemdUnitText("KestrinService", config, "kestrin", "kestrin", text, &error)) << error;
    // Type=notify goes with the READY=1 notice sent by SystemdNotify, tested below.
    EXPECT_EQ(text,
              "# Written by KaService -i; KaService -u removes it.\n"
              "[Unit]\n"
              "Description=Kestrin Agent (100%%)\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/kestrin 100%%/KaService\"\n"
              "WorkingDirectory=/opt/kestrin 100%%\n"
              "Environment=KESTRIN_SERVICE_NAME=KestrinService\n"
              "User=kestrin\n"
              "Group=kestrin\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");

    // No account: no User= line (the manager's own account); "$" and quotes are escaped.
    config.imagePath = "/opt/a$b\"c/KaService";
    config.displayName.clear();
    // An empty display name falls back to the service name; the path /opt/a$b"c must come out with
    // $ doubled and the quote backslash-escaped inside ExecStart.
    ASSERT_TRUE(SystemdUnitText("KestrinService", config, "", "", text, &error)) << error;
    EXPECT_NE(text.find("Description=KestrinService\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"/opt/a$$b\\\"c/KaService\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("User="), std::string::npos) << text;

    // What a unit file cannot carry is refused, not written.
    const struct {
        const char* name;
        const char* image;
        const char* display;
        const char* user;
    } refused[] = {
        {"KestrinService", "relative/KaService", "x", ""},
        {"KestrinService", "/opt/k/KaService", "two\nlines", ""},
        {"KestrinService", "/opt/k\n/KaService", "x", ""},
        {"KestrinService", "/opt/k/KaService", "ends in \\", ""},
        {"Kestrin Service", "/opt/k/KaService", "x", ""},
        {"../KestrinService", "/opt/k/KaService", "x", ""},
        {"KestrinService", "/opt/k/KaService", "x", "bad user"},
    };
    // Each row breaks one rule: a relative image path, a newline in the display name or the image,
    // a display name ending in a backslash, a space or path part in the service name, or a space
    // in the user.
    for (const auto& c : refused) {
        ServiceConfig bad;
        bad.imagePath = c.image;
        bad.displayName = c.display;
        EXPECT_FALSE(SystemdUnitText(c.name, bad, c.user, "", text, &error)) << c.name << " " << c.image;
    }
}

TEST(SystemdUnit, BackendChoice)
{
    // The variable overrides detection: "systemd" selects this backend, any other value seen here
    // such as "standin" does not.
    setenv("KESTRIN_SERVICE_MANAGER", "systemd", 1);
    EXPECT_TRUE(UseSystemd());
    EXPECT_STREQ(ServiceManagerName(), "systemd");
    setenv("KESTRIN_SERVICE_MANAGER", "standin", 1);
    EXPECT_FALSE(UseSystemd());
    unsetenv("KESTRIN_SERVICE_MANAGER");
    // Without a choice: systemd only where the machine was booted with it and its manager answers.
    if (access("/run/systemd/system", F_OK) != 0) {
        EXPECT_FALSE(UseSystemd());
    }
}

// A service notices systemd through the socket named in NOTIFY_SOCKET.
TEST(SystemdUnit, ReadinessNotices)
{
    // Without NOTIFY_SOCKET there is nowhere to send, so the notice reports failure.
    unsetenv("NOTIFY_SOCKET");
    SERVICE_STATUS running;
    running.dwCurrentState = SERVICE_RUNNING;
    EXPECT_FALSE(SystemdNotify(running));

    // The pid keeps parallel runs apart, and the unlink clears a leftover socket so bind succeeds.
    const std::string path = "/tmp/kestrin-notify-" + std::to_string(getpid());
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    const struct {
        uint32_t state;
        const char* text;
    } cases[] = {{SERVICE_START_PENDING, "STATUS=Starting"},
                 {SERVICE_RUNNING, "READY=1\nSTATUS=Running"},
                 {SERVICE_STOP_PENDING, "STOPPING=1\nSTATUS=Stopping"}};
    // Each state becomes one datagram: START_PENDING carries only STATUS, RUNNING adds READY=1 and
    // STOP_PENDING adds STOPPING=1.
    for (const auto& c : cases) {
        SERVICE_STATUS s;
        s.dwCurrentState = c.state;
        ASSERT_TRUE(SystemdNotify(s));
        char buf[256] = {};
        // One byte is kept back so buf stays terminated.
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.text);
    }
    unsetenv("NOTIFY_SOCKET");
    close(fd);
    unlink(path.c_str());
}

// The manager calls, made through the service-manager interface the programs use.
class SystemdBackend : public ::testing::Test {
protected:
    // Each test gets its own directory: m_fake serves units/, and the variables point the backend
    // at its bus, that unit directory and a private system directory.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrin-systemd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/units");
        std::filesystem::create_directories(m_dir + "/sys");
        std::string error;
        m_fake = FakeSystemd::Start(m_dir + "/units", &error);
        ASSERT_NE(m_fake, nullptr) << error;
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "/sys").c_str(), 1);
        setenv("KESTRIN_SERVICE_MANAGER", "systemd", 1);
        setenv("KESTRIN_SYSTEMD_BUS", m_fake->Address().c_str(), 1);
        setenv("KESTRIN_SYSTEMD_UNIT_DIR", (m_dir + "/units").c_str(), 1);
    }
    // The variables are cleared so later tests in the same process, such as BackendChoice, see no
    // forced backend; m_fake is reset before its directory is removed.
    void TearDown() override
    {
        for (const char* v : {"KESTRIN_SYSTEM_DIR", "KESTRIN_SERVICE_MANAGER", "KESTRIN_SYSTEMD_BUS", "KESTRIN_SYSTEMD_UNIT_DIR"})
            unsetenv(v);
        m_fake.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // The recorded calls other than the status reads.
    std::vector<std::string> Changes()
    {
        std::vector<std::string> out;
        for (const std::string& c : m_fake->Calls()) {
            if (c.rfind("LoadUnit", 0) != 0)
                out.push_back(c);
        }
        m_fake->ClearCalls();
        return out;
    }
    // The quoted image path must reach ExecStart with its quotes, as checked right after
    // CreateService.
    static ServiceConfig Config(uint32_t startType)
    {
        ServiceConfig c;
        c.imagePath = "\"/opt/kestrin/KaService\"";
        c.displayName = "Kestrin Agent";
        c.startType = startType;
        return c;
    }

    std::string m_dir;
    std::unique_ptr<FakeSystemd> m_fake;
};

TEST_F(SystemdBackend, InstallStartStopRemove)
{
    const std::string unit = "KestrinService.service";
    // An auto-start record writes the unit, then reloads and enables it with force.
    ASSERT_EQ(CreateService("KestrinService", Config(SERVICE_AUTO_START)), 0) << GetLastError();
    EXPECT_NE(ReadFile(m_dir + "/units/" + unit).find("ExecStart=\"/opt/kestrin/KaService\""), std::string::npos);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"Reload", "EnableUnitFiles " + unit + " force"}));
    EXPECT_TRUE(m_fake->Enabled(unit));
    // A second create with the same name fails with ERROR_SERVICE_EXISTS.
    EXPECT_EQ(CreateService("KestrinService", Config(SERVICE_AUTO_START)), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_EXISTS));

    SERVICE_STATUS status;
    ASSERT_EQ(QueryServiceStatus("KestrinService", status), 0);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // m_fake reports "activating" after the start, which reads as START_PENDING; "active" reads as
    // RUNNING.
    m_fake->StartState("activating");
    ASSERT_EQ(StartService("KestrinService"), 0) << GetLastError();
    EXPECT_EQ(Changes(), (std::vector<std::string>{"StartUnit " + unit + " replace"}));
    ASSERT_EQ(QueryServiceStatus("KestrinService", status), 0);
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    m_fake->SetState(unit, "active");
    ASSERT_EQ(QueryServiceStatus("KestrinService", status), 0);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // Starting a running service is refused with ERROR_SERVICE_ALREADY_RUNNING.
    EXPECT_EQ(StartService("KestrinService"), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_ALREADY_RUNNING));

    // Interrogation only reads the state: the change log at the stop check holds just the StopUnit
    // call.
    ASSERT_EQ(ControlService("KestrinService", SERVICE_CONTROL_INTERROGATE, status), 0);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_EQ(ControlService("KestrinService", SERVICE_CONTROL_STOP, status), 0);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"StopUnit " + unit + " replace"}));
    // A second stop on a stopped service fails with ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_EQ(ControlService("KestrinService", SERVICE_CONTROL_STOP, status), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));

    // A service that died reads as stopped with the abort code.
    m_fake->SetState(unit, "failed");
    ASSERT_EQ(QueryServiceStatus("KestrinService", status), 0);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));

    // A demand-start record is disabled; the record's configuration reads back as written.
    ASSERT_EQ(ChangeServiceConfig("KestrinService", Config(SERVICE_DEMAND_START)), 0);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"Reload", "DisableUnitFiles " + unit}));
    ServiceConfig back;
    ASSERT_EQ(QueryServiceConfig("KestrinService", back), 0);
    EXPECT_EQ(back.startType, SERVICE_DEMAND_START);

    // Deletion runs in the other order, disabling before the reload, and removes the unit file.
    ASSERT_EQ(DeleteService("KestrinService"), 0);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"DisableUnitFiles " + unit, "Reload"}));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/units/" + unit));
    EXPECT_EQ(OpenService("KestrinService"), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(SystemdBackend, AccountsAndFailures)
{
    // An account that names no user of this machine is kept in the record but gets no unit (a
    // unit without its user would run as root), and the start is refused.
    ServiceConfig c = Config(SERVICE_AUTO_START);
    // A domain-style account does not resolve locally: the record is kept without a unit, and the
    // start fails with ERROR_SERVICE_LOGON_FAILED before any StartUnit call is sent.
    c.objectName = "CORP\\no-such-user-kestrin";
    ASSERT_EQ(CreateService("KestrinService", c), 0) << GetLastError();
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/units/KestrinService.service"));
    EXPECT_EQ(StartService("KestrinService"), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_LOGON_FAILED));
    for (const std::string& call : m_fake->Calls())
        EXPECT_NE(call.rfind("StartUnit", 0), 0u) << call;

    // A local user becomes the unit's user and group.
    c.objectName = "root";
    // root resolves, so the unit is written with User=root and Group=root.
    ASSERT_EQ(ChangeServiceConfig("KestrinService", c), 0) << GetLastError();
    const std::string text = ReadFile(m_dir + "/units/KestrinService.service");
    EXPECT_NE(text.find("User=root\nGroup=root\n"), std::string::npos) << text;
    // Back to an account that cannot be resolved: the unit goes.
    c.objectName = "no-such-user-kestrin";
    ASSERT_EQ(ChangeServiceConfig("KestrinService", c), 0) << GetLastError();
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/units/KestrinService.service"));
    c.objectName = "root";
    // Back to root so the unit file exists again before it is removed by hand below.
    ASSERT_EQ(ChangeServiceConfig("KestrinService", c), 0) << GetLastError();

    // A service systemd does not know, and a manager that does not answer.
    SERVICE_STATUS status;
    // With the unit file gone the manager no longer knows the service, so both the status read and
    // the start report ERROR_SERVICE_DOES_NOT_EXIST.
    std::filesystem::remove(m_dir + "/units/KestrinService.service");
    EXPECT_EQ(QueryServiceStatus("KestrinService", status), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(StartService("KestrinService"), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    // The bus address names a socket that does not exist, which surfaces as
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; TearDown clears the variable again.
    setenv("KESTRIN_SYSTEMD_BUS", ("unix:path=" + m_dir + "/nobus").c_str(), 1);
    EXPECT_EQ(QueryServiceStatus("KestrinService", status), -1);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

}  // namespace
