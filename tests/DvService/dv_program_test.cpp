// The DvService program: console runs, its command line, and installation and removal through
// the service manager in a scratch install and system folder.
#include "DvService/Service/DvEventLog.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "common/platform/ServiceManager.h"
#include "tests/DvService/support/DvTestDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

class DvProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::unique_ptr<kestrin::RegKey> key;
        ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        ASSERT_EQ(key->SetDword("DebugLevel", 4), 0u);
    }
    uint32_t StateOf()
    {
        kestrin::SERVICE_STATUS status;
        return kestrin::QueryServiceStatus(kDvServiceName, status) == 0 ? status.dwCurrentState : 0;
    }
    DvTestDir dir;
};

TEST_F(DvProgramTest, ConsoleRunStopsCleanlyOnCtrlC)
{
    dir.Write("KestrinAgentConfig.xml", DvTestDir::SampleConfig("pw", ""));
    for (const char* sw : {"-d", "/DEBUG"}) {
        SCOPED_TRACE(sw);
        std::remove(dir.File("DvDebug.log").c_str());
        int pid = StartDvService({sw});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([&] { return dir.Logged("DV Service started."); })) << dir.Log();
        kill(pid, SIGINT);
        EXPECT_EQ(WaitDvService(pid), 0);
        EXPECT_TRUE(dir.Logged("DvService receive stop event."));
        EXPECT_TRUE(dir.Logged("DvService thread stopped."));
        EXPECT_TRUE(dir.Logged("---------------Service is stopped---------------")) << dir.Log();
    }
    EXPECT_FALSE(dir.Exists("KaDebug.log")) << "the service writes its own log";

    // The demonstration's configuration (scripts/run-dvservice.sh) names no MDM server: nothing
    // is asked of one, and no failure to reach one is logged.
    dir.Write("KestrinAgentConfig.xml", DvTestDir::SampleConfig("", "", true, "AirWatch", ""));
    std::remove(dir.File("DvDebug.log").c_str());
    const int pid = StartDvService({"-d"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return dir.Logged("DV Service started."); })) << dir.Log();
    EXPECT_TRUE(dir.Logged("No MDM server address is configured: no device listing is made")) << dir.Log();
    EXPECT_EQ(InterruptDvService(pid), 0);
    EXPECT_FALSE(dir.Logged("DvServiceThread: Started"));
    EXPECT_FALSE(dir.Logged("GetAllDevicesFromMdm")) << dir.Log();
    EXPECT_FALSE(dir.Logged("Cannot receive MDM response")) << dir.Log();
}

// A fatal signal leaves the crash report "KaService.dmp" beside the program, naming DvService,
// and the process still dies of the signal.
TEST_F(DvProgramTest, FatalSignalLeavesACrashReport)
{
    struct rlimit noCore = {0, 0};  // the program's core dump is not wanted here
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    const int pid = StartDvConsole(dir, DvTestDir::SampleConfig("pw", ""));
    setrlimit(RLIMIT_CORE, &saved);
    ASSERT_GT(pid, 0) << dir.Log();
    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = dir.Read("KaService.dmp");
    EXPECT_NE(report.find("program: DvService\n"), std::string::npos) << report;
    EXPECT_NE(report.find("pid: " + std::to_string(pid) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
}

TEST_F(DvProgramTest, FailedStartAndCommandLine)
{
    dir.Write("KestrinAgentConfig.xml", DvTestDir::SampleConfig("", "", false));
    EXPECT_EQ(RunDvService({"-d"}), 1) << "a start that fails is not success";
    EXPECT_TRUE(dir.Logged("Start error -1!!"));
    std::string err;
    EXPECT_EQ(RunDvService({"install"}, &err), 0);
    EXPECT_NE(err.find("Start MDM Service arguments error!"), std::string::npos) << err;
    EXPECT_EQ(kestrin::OpenService(kDvServiceName), -1) << "nothing was installed";
}

TEST_F(DvProgramTest, InstallAndUninstall)
{
    // The service manager starts the program found in the install folder.
    ASSERT_EQ(symlink((std::string(KESTRIN_BINARY_DIR) + "/DvService/DvService").c_str(), dir.File("DvService").c_str()),
              0);
    dir.Write("KestrinAgentConfig.xml", DvTestDir::SampleConfig("api-pw", "evt-pw"));
    const std::string urls = dir.Read("MdmApiUrlConfig.xml");

    // A machine without the agent's registry key: the installation makes the Log key with the
    // values the service reads.
    ASSERT_EQ(kestrin::RegDeleteTree("SOFTWARE\\Quorvane Networks"), 0u);
    ASSERT_EQ(RunDvService({"-i"}), 0) << dir.Log();
    std::unique_ptr<kestrin::RegKey> log;
    ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, log), 0u);
    uint32_t value = 99;
    EXPECT_EQ(log->QueryDword("DebugLevel", value), 0u);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(log->QueryDword("DumpData", value), 0u);
    EXPECT_EQ(value, 0u);
    kestrin::ServiceConfig config;
    ASSERT_EQ(kestrin::QueryServiceConfig(kDvServiceName, config), 0);
    EXPECT_EQ(config.displayName, "MDM Integration Service");
    EXPECT_EQ(config.imagePath, "\"" + dir.File("DvService") + "\"");
    EXPECT_EQ(config.startType, kestrin::SERVICE_AUTO_START);
    EXPECT_TRUE(kestrin::RegKeyExists(EventLogSourceKey()));
    ASSERT_TRUE(WaitFor([&] { return StateOf() == kestrin::SERVICE_RUNNING; })) << dir.Log();
    ASSERT_TRUE(WaitFor([&] { return dir.Logged("DV Service started."); })) << dir.Log();
    std::string secret;
    EXPECT_GT(kestrin::ReadCredential(kestrin::CRED_AREA_MDM_API, "", secret), 0u) << "moved at the start";
    // The console's level changes find every value the service reads there: no "Cannot read".
    auto count = [&](const std::string& text) {
        const std::string all = dir.Log();
        size_t n = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
            ++n;
        return n;
    };
    for (uint32_t level : {5u, 3u, 4u}) {
        const std::string line = std::string("Load debug log level ") + KaLogLevelName(level);
        const size_t before = count(line);
        ASSERT_EQ(log->SetDword("DebugLevel", level), 0u);
        ASSERT_TRUE(WaitFor([&] { return count(line) > before; })) << dir.Log();
    }
    EXPECT_EQ(count("Cannot read"), 0u) << dir.Log();

    // A repeat installation stops, updates and restarts the running service.
    ASSERT_EQ(RunDvService({"-I"}), 0) << dir.Log();
    EXPECT_TRUE(dir.Logged("DV: stop service succeeds!"));
    EXPECT_TRUE(dir.Logged("DV: start service succeeds!"));
    ASSERT_TRUE(WaitFor([&] { return StateOf() == kestrin::SERVICE_RUNNING; }));

    ASSERT_EQ(RunDvService({"/uninstall"}), 0);
    EXPECT_EQ(kestrin::OpenService(kDvServiceName), -1);
    EXPECT_FALSE(kestrin::RegKeyExists(EventLogSourceKey()));
    EXPECT_FALSE(dir.Exists("DvDebug.log"));
    EXPECT_FALSE(dir.Exists("MdmApiUrlConfig.xml"));
    EXPECT_TRUE(dir.Exists("KestrinAgentConfig.xml")) << "the shared configuration stays";
    // ... and with it the passwords its MDM section needs, which left the file at the start.
    auto storedPassword = [](int area) {
        std::string text;
        kestrin::ReadCredential(area, "", text);
        kestrin::DecryptPassword(text);
        return text;
    };
    EXPECT_EQ(storedPassword(kestrin::CRED_AREA_MDM_API), "api-pw");
    EXPECT_EQ(storedPassword(kestrin::CRED_AREA_MDM_EVT), "evt-pw");

    // A reinstall (the package puts its files back) runs with them.
    dir.Write("MdmApiUrlConfig.xml", urls);
    ASSERT_EQ(RunDvService({"-i"}), 0) << dir.Log();
    ASSERT_TRUE(WaitFor([&] { return dir.Logged("DV Service started."); })) << dir.Log();
    EXPECT_FALSE(dir.Logged("every event notification is refused")) << dir.Log();
    EXPECT_EQ(storedPassword(kestrin::CRED_AREA_MDM_API), "api-pw");
    ASSERT_EQ(RunDvService({"-u"}), 0);

    // Without a configuration file nothing needs them any more.
    std::remove(dir.File("KestrinAgentConfig.xml").c_str());
    dir.Write("DevicesMap.txt", "x");
    EXPECT_EQ(RunDvService({"-u"}), 0) << "removing a service that is not there only removes files";
    EXPECT_FALSE(dir.Exists("DevicesMap.txt"));
    EXPECT_EQ(kestrin::ReadCredential(kestrin::CRED_AREA_MDM_API, "", secret), 0u);
    EXPECT_EQ(kestrin::ReadCredential(kestrin::CRED_AREA_MDM_EVT, "", secret), 0u);
}

}  // namespace
