// The real KaService program on a temporary install folder: in the console ("-d") and through
// the service manager, driven through the registry as the console would drive it.
#include "common/config/RegistryDefaults.h"
#include "common/platform/Registry.h"
#include "common/platform/ServiceManager.h"
#include "common/platform/Sync.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/peers/TestCerts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


using namespace kestrin;

namespace {

const char kProgram[] = KESTRIN_BINARY_DIR "/KaService/KaService";
const char kLogKey[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Log";
const char kService[] = "KestrinService";

using kestrin::test::FreePort;

std::string Config(int port)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrin-agent-config>\n"
           "<general-settings>\n<listening-port>" +
           std::to_string(port) + "</listening-port>\n</general-settings>\n</kestrin-agent-config>\n";
}

class ServiceRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("KESTRIN_SYSTEM_DIR", (m_dir.Path() + "system").c_str(), 1);
        ASSERT_EQ(RegKey::Create(kLogKey, m_log), 0u);
        ASSERT_EQ(m_log->SetDword("DebugLevel", 4), 0u);
        m_dir.Write("KestrinAgentConfig.xml", Config(m_port.port));
        m_dir.Write("ca-cert.pem", kestrin::test::TestCerts::Shared().ServerChainWithKey());
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        SERVICE_STATUS st;
        if (QueryServiceStatus(kService, st) == 0 && st.dwCurrentState != SERVICE_STOPPED)
            ControlService(kService, SERVICE_CONTROL_STOP, st);
        m_log.reset();
        unsetenv("KESTRIN_SYSTEM_DIR");
    }

    // Starts the program with the arguments; standard error goes to "stderr.txt".
    void Spawn(const std::vector<std::string>& args)
    {
        m_pid = kestrin::test::SpawnAgent(args, m_dir.File("stderr.txt"), false);
        ASSERT_GT(m_pid, 0);
    }
    // Waits for the spawned program to end (at most `ms`); its exit code, or -1000 on time-out.
    int WaitExit(uint32_t ms)
    {
        for (uint32_t waited = 0; waited <= ms; waited += 10) {
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            }
            Sleep(10);
        }
        return -1000;
    }
    // Waits until the debug log holds the text at least `count` times (at most 10 s).
    bool Logged(const std::string& text, size_t count = 1)
    {
        for (int i = 0; i < 1000; ++i) {
            std::string log = m_dir.Log();
            size_t n = 0;
            for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
                ++n;
            if (n >= count)
                return true;
            Sleep(10);
        }
        return false;
    }
    bool WaitState(uint32_t state, SERVICE_STATUS& st)
    {
        for (int i = 0; i < 1000; ++i) {
            if (QueryServiceStatus(kService, st) == 0 && st.dwCurrentState == state)
                return true;
            Sleep(10);
        }
        return false;
    }

    KaTestDir m_dir;
    FreePort m_port{false};
    std::unique_ptr<RegKey> m_log;
    pid_t m_pid = -1;
};

TEST_F(ServiceRunTest, ConsoleRunFollowsTheRegistryAndStopsOnCtrlC)
{
    Spawn({"-d"});
    ASSERT_TRUE(Logged("Service started.\r\n")) << m_dir.Log();

    // The console's writes to the Log key take effect at once.
    ASSERT_EQ(m_log->SetDword("DebugLevel", 5), 0u);
    ASSERT_TRUE(Logged("Load debug log level Verbo.\r\n")) << m_dir.Log();
    ASSERT_EQ(m_log->SetDword("SendInterval", 500), 0u);
    ASSERT_TRUE(Logged("Load sending interval with value 500.\r\n")) << m_dir.Log();
    EXPECT_TRUE(Logged("IP user mapping sending interval is 200.\r\n"));

    // A dump request is served once and the value is written back to 0.
    ASSERT_EQ(m_log->SetDword("DumpData", 1), 0u);
    ASSERT_TRUE(Logged("DumpData is called.\r\n")) << m_dir.Log();
    uint32_t dump = 1;
    for (int i = 0; i < 500 && dump != 0; ++i) {
        m_log->QueryDword("DumpData", dump);
        Sleep(10);
    }
    EXPECT_EQ(dump, 0u);
    EXPECT_FALSE(m_dir.Read("UserIpMap.txt").empty() && m_dir.Read("MachineIpMap.txt").empty() &&
                 m_dir.Read("KaDebugCounter.txt").empty())
        << "the dump wrote nothing";

    // Level 2: neither the reread lines nor the level line are written any more.
    ASSERT_EQ(m_log->SetDword("DebugLevel", 2), 0u);
    Sleep(300);
    size_t before = m_dir.Log().size();
    ASSERT_EQ(m_log->SetDword("SendInterval", 50), 0u);
    Sleep(300);
    EXPECT_EQ(m_dir.Log().size(), before) << m_dir.Log().substr(before);
    ASSERT_EQ(m_log->SetDword("DebugLevel", 3), 0u);
    ASSERT_TRUE(Logged("Load debug log level Info.\r\n"));

    kill(m_pid, SIGINT);
    EXPECT_EQ(WaitExit(10000), 0);
    EXPECT_NE(m_dir.Log().find("---------------Service is stopped---------------\r\n"),
              std::string::npos);
    // Lines logged once the log thread has ended reach the file too.
    EXPECT_NE(m_dir.Log().find("Log thread stops.\r\n"), std::string::npos) << m_dir.Log();
}

// With the registry an installation writes, the start and the console's debug-level changes
// find every value they read: no Error line about the registry.
TEST_F(ServiceRunTest, InstalledRegistryIsReadWithoutErrorsOnLevelChanges)
{
    ASSERT_EQ(WriteRegistryDefaults(REG_READ_BY_AGENT), 0u);
    Spawn({"-d"});
    ASSERT_TRUE(Logged("Service started.\r\n")) << m_dir.Log();
    const uint32_t levels[] = {5, 3, 4, 5, 4};
    for (size_t i = 0; i < std::size(levels); ++i) {
        ASSERT_EQ(m_log->SetDword("DebugLevel", levels[i]), 0u);
        // Each change is read before the next one is made (the first level line is the start's).
        ASSERT_TRUE(Logged("Load debug log level ", i + 2)) << m_dir.Log();
    }
    kill(m_pid, SIGINT);
    EXPECT_EQ(WaitExit(10000), 0);
    const std::string log = m_dir.Log();
    for (const char* failure : {"Cannot read", "Cannot open config reg"})
        EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << log;
}

// Ports written with blanks around them (the listening port on a line of its own, an XML API port
// with a blank after it) are the ports: the agent starts and listens on both.
TEST_F(ServiceRunTest, PortsWithBlanksAroundThemAreListenedOn)
{
    const FreePort api{false};
    m_dir.Write("KestrinAgentConfig.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrin-agent-config>\n<general-settings>\n"
                "<listening-port>\n  " + std::to_string(m_port.port) + "\n</listening-port>\n"
                "<xml-api enabled=\"1\" xml-api-port=\"" + std::to_string(api.port) + " \"/>\n"
                "</general-settings>\n</kestrin-agent-config>\n");
    Spawn({"-d"});
    ASSERT_TRUE(Logged("Service started.\r\n")) << m_dir.Log();
    for (int port : {m_port.port, api.port}) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "port " << port;
        close(fd);
    }
    kill(m_pid, SIGINT);
    EXPECT_EQ(WaitExit(10000), 0);
    EXPECT_EQ(m_dir.Log().find("Servname"), std::string::npos) << m_dir.Log();
}

TEST_F(ServiceRunTest, ConfiguredLogFileSizeRotatesTheLog)
{
    m_dir.Write("KestrinAgentConfig.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrin-agent-config>\n"
                "<general-settings>\n<listening-port>" + std::to_string(m_port.port) +
                    "</listening-port>\n<log-file size=\"1\"/>\n</general-settings>\n"
                    "</kestrin-agent-config>\n");
    // Twice the configured 1 MiB, well below the default limit.
    const std::string old(2 << 20, 'x');
    m_dir.Write("KaDebug.log", old);
    Spawn({"-d"});
    ASSERT_TRUE(Logged("Service started.\r\n")) << m_dir.Log().substr(old.size());
    // Registry changes make lines; the size is checked every hundred written lines.
    for (uint32_t v = 20; v < 100 && !std::filesystem::exists(m_dir.File("KaDebugOld.log")); ++v) {
        ASSERT_EQ(m_log->SetDword("SendInterval", v), 0u);
        // The line may be the one that fills the log, and so end in the old file.
        const std::string line = "Load sending interval with value " + std::to_string(v) + ".";
        bool seen = false;
        for (int i = 0; i < 1000 && !seen; ++i) {
            seen = m_dir.Log().find(line) != std::string::npos ||
                   m_dir.Read("KaDebugOld.log").find(line) != std::string::npos;
            if (!seen)
                Sleep(10);
        }
        ASSERT_TRUE(seen) << line;
    }
    EXPECT_EQ(m_dir.Read("KaDebugOld.log").substr(0, old.size()), old);
    EXPECT_LT(m_dir.Log().size(), old.size());
    kill(m_pid, SIGINT);
    EXPECT_EQ(WaitExit(10000), 0);
}

TEST_F(ServiceRunTest, FatalSignalsLeaveACrashReport)
{
    struct rlimit noCore = {0, 0};  // the program's core dumps are not wanted here
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    const struct {
        int sig;
        const char* line;
    } cases[] = {{SIGSEGV, "signal: 11 (SIGSEGV)"}, {SIGABRT, "signal: 6 (SIGABRT)"}};
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(m_dir.File("KaService.dmp"));
        Spawn({"-d"});
        ASSERT_TRUE(Logged("Service started.\r\n", ++runs)) << m_dir.Log();
        const pid_t pid = m_pid;
        ASSERT_EQ(kill(pid, c.sig), 0);
        // It dies of the signal itself, after the report.
        EXPECT_EQ(WaitExit(60000), -c.sig);
        std::string report = m_dir.Read("KaService.dmp");
        EXPECT_NE(report.find("program: KaService\n"), std::string::npos) << report;
        EXPECT_NE(report.find("pid: " + std::to_string(pid) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
        EXPECT_NE(report.find("memory map:\n"), std::string::npos);
        EXPECT_NE(m_dir.Read("stderr.txt").find("dump success!"), std::string::npos);
    }
    setrlimit(RLIMIT_CORE, &saved);
}

// A console run that cannot start says why in the log and on standard error, and exits with 1.
TEST_F(ServiceRunTest, FailedConsoleStartsSayWhyAndExitWithOne)
{
    enum Fault { NoLogKey, NoRoot, NotWellFormed, NoCertificate, PortBusy };
    const struct {
        const char* name;
        Fault fault;
        const char* line;
    } cases[] = {
        {"no Log key", NoLogKey, "Cannot open config reg log key with error 2("},
        {"no root element", NoRoot, "Cannot find xml element kestrin-agent-config!"},
        {"not well-formed", NotWellFormed, "is not well-formed XML; the service does not start"},
        {"no certificate", NoCertificate, "SSL cert file error: "},
        {"port in use", PortBusy, "Start service failed due to start device link failure!"},
    };
    const std::string cert = m_dir.Read("ca-cert.pem");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dir.ClearLog();
        FreePort busy(true);
        std::string config = Config(c.fault == PortBusy ? busy.port : m_port.port);
        if (c.fault == NoRoot)
            config = "<?xml version=\"1.0\"?>\n<other/>\n";
        if (c.fault == NotWellFormed)
            config.erase(config.find("</general-settings>"), 19);
        m_dir.Write("KestrinAgentConfig.xml", config);
        if (c.fault == NoCertificate)
            std::remove(m_dir.File("ca-cert.pem").c_str());
        if (c.fault == NoLogKey) {
            m_log.reset();
            ASSERT_EQ(RegDeleteTree(kLogKey), 0u);
        }
        Spawn({"-d"});
        EXPECT_EQ(WaitExit(30000), 1);
        EXPECT_TRUE(Logged(c.line)) << m_dir.Log();
        EXPECT_TRUE(Logged("Start error -1!!")) << m_dir.Log();
        const std::string err = m_dir.Read("stderr.txt");
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("Start error -1!!\n"), std::string::npos) << err;
        EXPECT_NE(err.find("KaService could not start (error -1); see " + m_dir.File("KaDebug.log")),
                  std::string::npos)
            << err;
        if (c.fault == NoCertificate)
            m_dir.Write("ca-cert.pem", cert);
        if (c.fault == NoLogKey) {
            ASSERT_EQ(RegKey::Create(kLogKey, m_log), 0u);
            ASSERT_EQ(m_log->SetDword("DebugLevel", 4), 0u);
        }
    }
}

TEST_F(ServiceRunTest, ServiceManagerStartsQueriesAndStopsTheService)
{
    ServiceConfig cfg;
    cfg.imagePath = std::string("\"") + kProgram + "\"";
    cfg.startType = SERVICE_AUTO_START;
    ASSERT_EQ(CreateService(kService, cfg), 0);

    ASSERT_EQ(StartService(kService), 0);
    SERVICE_STATUS st;
    ASSERT_TRUE(WaitState(SERVICE_RUNNING, st)) << m_dir.Log();
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE);
    EXPECT_EQ(st.dwCheckPoint, 0u);
    ASSERT_EQ(ControlService(kService, SERVICE_CONTROL_INTERROGATE, st), 0);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);

    ASSERT_EQ(ControlService(kService, SERVICE_CONTROL_STOP, st), 0);
    ASSERT_TRUE(WaitState(SERVICE_STOPPED, st));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_TRUE(Logged("---------------Service is stopped---------------\r\n"));

    // A configuration without its root element: the start fails and says so.
    m_dir.ClearLog();
    m_dir.Write("KestrinAgentConfig.xml", "<?xml version=\"1.0\"?>\n<other/>\n");
    ASSERT_EQ(StartService(kService), 0);
    ASSERT_TRUE(WaitState(SERVICE_STOPPED, st));
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
    EXPECT_TRUE(Logged("Cannot find xml element kestrin-agent-config!\r\n")) << m_dir.Log();
    EXPECT_TRUE(Logged("Start error -1!!\r\n"));
}

TEST_F(ServiceRunTest, CommandLineSwitches)
{
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* stderrText;
    } cases[] = {
        {{}, 0, "StartServiceCtrlDispatcher fails!\n"},  // not started by the service manager
        {{"-x"}, 0, "Start Kestrin Service arguments error!\n"},
        {{"--d"}, 0, "Start Kestrin Service arguments error!\n"},
        {{"debug"}, 0, "Start Kestrin Service arguments error!\n"},
        {{"/x", "-d"}, 0, "Start Kestrin Service arguments error!\n"},  // only the first counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Spawn(c.args);
        EXPECT_EQ(WaitExit(10000), c.exitCode);
        EXPECT_NE(m_dir.Read("stderr.txt").find(c.stderrText), std::string::npos)
            << m_dir.Read("stderr.txt");
    }
}

}  // namespace
