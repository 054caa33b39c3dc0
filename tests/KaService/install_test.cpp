// Installing, updating and removing the agent service: the service record, the registry keys,
// the files and credentials, the logon account taken from the configuration file, stops that
// time out, and failures reported as failures.
#include "tests/KaService/support/InstallFixture.h"

#include "KaService/Service/KaInstall.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/config/RegistryDefaults.h"
#include "common/platform/CredStore.h"
#include "common/platform/Paths.h"
#include "common/platform/Registry.h"
#include "common/platform/ServiceManager.h"
#include "tests/peers/FakeSystemd.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <pwd.h>
#include <unistd.h>

using namespace kestrin;

namespace {

const char kAgentKey[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent";

class Install : public InstallFixture {
protected:
    ServiceConfig Record()
    {
        ServiceConfig config;
        EXPECT_EQ(QueryServiceConfig(kAgentServiceName, config), 0);
        return config;
    }
    std::string ImagePath() const { return "\"" + dir.Path() + "KaService\""; }
};

TEST_F(Install, InstallUpdateAndUninstall)
{
    LinkProgram(dir.Path(), "KaService");
    // A value an administrator set before is kept.
    {
        std::unique_ptr<RegKey> log;
        ASSERT_EQ(RegKey::Create(std::string(kAgentKey) + "\\Log", log), 0u);
        ASSERT_EQ(log->SetDword("DebugLevel", 1), 0u);
    }
    ASSERT_EQ(KaInstallService(), 0);
    EXPECT_TRUE(Logged("Service KestrinService does not exist"));
    EXPECT_TRUE(Logged("KA: install service succeeds!"));
    ServiceConfig config = Record();
    EXPECT_EQ(config.imagePath, ImagePath());
    EXPECT_EQ(config.displayName, "Kestrin Agent");
    EXPECT_EQ(config.description, "Quorvane Networks' Kestrin Agent");
    EXPECT_EQ(config.startType, SERVICE_AUTO_START);
    EXPECT_EQ(config.objectName, "");  // no configuration file: LocalSystem
    // The agent's setting keys exist, so the service can start, and hold every value the agent
    // reads (no read of one logs an Error), at its default unless set before.
    for (const RegistryDefault& entry : kRegistryDefaults) {
        if ((entry.readBy & REG_READ_BY_AGENT) == 0)
            continue;
        std::unique_ptr<RegKey> key;
        ASSERT_EQ(RegKey::Open(std::string(kAgentKey) + "\\" + entry.key, key), 0u) << entry.key;
        uint32_t value = 99;
        EXPECT_EQ(key->QueryDword(entry.value, value), 0u) << entry.value;
        EXPECT_EQ(value, std::string(entry.value) == "DebugLevel" ? 1u : entry.number) << entry.value;
    }
    ASSERT_TRUE(WaitForState(kAgentServiceName, SERVICE_RUNNING));

    // A second installation stops the service, points it at the program again, sets automatic
    // start and starts it; the account and names stay.
    config.imagePath = "\"/elsewhere/KaService\"";
    config.startType = SERVICE_DEMAND_START;
    const std::string account = ".\\" + std::string(getpwuid(geteuid())->pw_name);
    config.objectName = account;
    ASSERT_EQ(ChangeServiceConfig(kAgentServiceName, config), 0);
    dir.ClearLog();
    ASSERT_EQ(KaInstallService(), 0) << dir.Log();
    for (const char* line : {"KA: stop service succeeds!", "KA: start service succeeds!",
                             "KA: service already installed!"})
        EXPECT_TRUE(Logged(line)) << line;
    config = Record();
    EXPECT_EQ(config.imagePath, ImagePath());
    EXPECT_EQ(config.startType, SERVICE_AUTO_START);
    EXPECT_EQ(config.objectName, account);
    ASSERT_TRUE(WaitForState(kAgentServiceName, SERVICE_RUNNING));

    // A stopped service is just updated and started.
    ASSERT_EQ(StopAgentService(), 0);
    dir.ClearLog();
    ASSERT_EQ(InstallService(), 0);
    EXPECT_TRUE(Logged("KA: service is already stopped."));
    ASSERT_TRUE(WaitForState(kAgentServiceName, SERVICE_RUNNING));

    ASSERT_EQ(KaUninstallService(), 0);
    EXPECT_EQ(OpenService(kAgentServiceName), -1);
    EXPECT_FALSE(RegKeyExists(kAgentKey));
    // The debug log went with the other files.
    EXPECT_FALSE(std::filesystem::exists(dir.File("KaDebug.log")));
}

// On a systemd host the same installation writes a unit, enables and starts it through
// systemd's manager (here a stand-in on a private bus), and the removal stops, disables and
// removes it. A unit that fails at its start fails the installation.
TEST_F(Install, ThroughSystemd)
{
    const std::string units = dir.Path() + "units";
    std::filesystem::create_directories(units);
    std::string error;
    auto fake = kestrin::test::FakeSystemd::Start(units, &error);
    ASSERT_NE(fake, nullptr) << error;
    struct Env {
        Env(const std::string& bus, const std::string& folder)
        {
            setenv("KESTRIN_SERVICE_MANAGER", "systemd", 1);
            setenv("KESTRIN_SYSTEMD_BUS", bus.c_str(), 1);
            setenv("KESTRIN_SYSTEMD_UNIT_DIR", folder.c_str(), 1);
        }
        ~Env()
        {
            for (const char* v : {"KESTRIN_SERVICE_MANAGER", "KESTRIN_SYSTEMD_BUS", "KESTRIN_SYSTEMD_UNIT_DIR"})
                unsetenv(v);
        }
    } env(fake->Address(), units);
    const std::string unitName = "KestrinService.service";
    const std::string unitPath = units + "/" + unitName;

    LinkProgram(dir.Path(), "KaService");
    ASSERT_EQ(KaInstallService(), 0) << dir.Log();
    EXPECT_TRUE(Logged("Starting service KestrinService through systemd")) << dir.Log();
    EXPECT_TRUE(Logged("KA: install service succeeds!"));
    std::ifstream in(unitPath);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("ExecStart=\"" + dir.Path() + "KaService\"\n"), std::string::npos) << text.str();
    EXPECT_TRUE(fake->Enabled(unitName));
    EXPECT_EQ(fake->State(unitName), "active");

    ASSERT_EQ(KaUninstallService(), 0);
    EXPECT_EQ(fake->State(unitName), "inactive");
    EXPECT_FALSE(fake->Enabled(unitName));
    EXPECT_FALSE(std::filesystem::exists(unitPath));

    fake->StartState("failed");
    dir.ClearLog();
    testing::internal::CaptureStderr();
    EXPECT_EQ(KaInstallService(), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged("Service KestrinService stopped during its start with exit code 1067")) << dir.Log();
    EXPECT_EQ(DeleteService(kAgentServiceName), 0);
}

TEST_F(Install, LogonAccountFromTheConfigurationFile)
{
    std::string protectedPassword = "p@ss";
    ASSERT_EQ(EncryptPassword(protectedPassword), 0);
    struct Case {
        std::string sections;
        const char* account;
    } cases[] = {
        {"<general-settings><authentication username=\"CORP\\svc\" password=\"" +
             protectedPassword + "\"/></general-settings>",
         "CORP\\svc"},
        {"<general-settings><authentication username=\"CORP\\svc\"/></general-settings>", ""},
        {"<acl-settings/>", ""},  // no general settings: LocalSystem
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sections);
        const std::string text =
            "<?xml version=\"1.0\"?><kestrin-agent-config>" + c.sections +
            "<servercert name=\"x\" password=\"" + protectedPassword +
            "\"/><vmmonitor-settings><vmsource-entry name=\"esx1\"/></vmmonitor-settings>"
            "</kestrin-agent-config>";
        dir.Write("KestrinAgentConfig.xml", text);
        DeleteCredential(CRED_AREA_AUTHENTICATION, "");
        ASSERT_EQ(CreateAgentService(dir.Path(), CREATE_SERVICE_NEW), 0);
        EXPECT_EQ(Record().objectName, c.account);
        EXPECT_EQ(Logged("Set username and password for service start"), *c.account != '\0');
        EXPECT_TRUE(Logged("Read 1 VM info source configs."));
        EXPECT_TRUE(Logged("Read Server Cert config for Service Installation."));
        // The file is left as it was; its passwords are now in the credential store too.
        EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), text);
        std::string stored;
        EXPECT_GT(ReadCredential(CRED_AREA_SSL, "", stored), 0u);
        ASSERT_EQ(DeleteService(kAgentServiceName), 0);
        dir.ClearLog();
    }
}

TEST_F(Install, CreateAndUpdateModes)
{
    EXPECT_EQ(CreateAgentService(dir.Path(), CREATE_SERVICE_UPDATE), 3);
    EXPECT_TRUE(Logged("Failed to change service config since service does not exists"));
    ASSERT_EQ(CreateAgentService(dir.Path(), CREATE_SERVICE_NEW), 0);
    EXPECT_EQ(CreateAgentService(dir.Path(), CREATE_SERVICE_NEW), 2);
    EXPECT_EQ(CreateAgentService(dir.Path(), CREATE_SERVICE_UPDATE), 0);
    EXPECT_EQ(StopAgentService(), 3);  // not running
    EXPECT_TRUE(Logged("Stop service fails with error 1062!!!!"));
    uint32_t state = 0;
    EXPECT_EQ(ServiceExists(kAgentServiceName, state), 0);
    EXPECT_EQ(state, SERVICE_STOPPED);
    ASSERT_EQ(DeleteService(kAgentServiceName), 0);
    EXPECT_EQ(StartAgentService(), 2);
    EXPECT_EQ(StopAgentService(), 2);
    EXPECT_EQ(ServiceExists(kAgentServiceName, state), 2);
}

TEST_F(Install, AFailedInstallationIsReportedAsAFailure)
{
    // No program in the install folder: the service is created but cannot start.
    testing::internal::CaptureStderr();
    EXPECT_EQ(KaInstallService(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Install Error: Installation finishes with an error; please check the log file.\n");
    EXPECT_TRUE(Logged("Start service fails with error 2!!!!"));
    EXPECT_TRUE(Logged("KA: Start service fails with error 3!"));
    EXPECT_EQ(OpenService(kAgentServiceName), 0);
}

// A service that cannot run is an installation that failed, whether the service ends during
// its start or its logon account is no user of this machine.
TEST_F(Install, AServiceThatDoesNotRunFailsTheInstallation)
{
    std::string protectedPassword = "p@ss";
    ASSERT_EQ(EncryptPassword(protectedPassword), 0);
    const struct {
        const char* name;
        bool dying;
        std::string config;
        const char* line;
    } cases[] = {
        {"ends at once", true, "",
         "Service KestrinService stopped during its start with exit code 1066 (service code 1)"},
        {"unknown account", false,
         "<?xml version=\"1.0\"?><kestrin-agent-config><general-settings><authentication "
         "username=\"CORP\\nosuchuser\" password=\"" +
             protectedPassword + "\"/></general-settings></kestrin-agent-config>",
         "The service's logon account CORP\\nosuchuser is not a user of this machine"},
    };
    LinkProgram(dir.Path(), "KaService");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.ClearLog();
        if (!c.config.empty())
            dir.Write("KestrinAgentConfig.xml", c.config);
        if (c.dying)
            setenv("KA_TEST_DYING_SERVICE", "1", 1);
        testing::internal::CaptureStderr();
        const int rc = KaInstallService();
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv("KA_TEST_DYING_SERVICE");
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find("Installation finishes with an error"), std::string::npos) << err;
        EXPECT_TRUE(Logged(c.line)) << dir.Log();
        EXPECT_FALSE(Logged("KA: install service succeeds!"));
        EXPECT_EQ(StateOf(kAgentServiceName), SERVICE_STOPPED);
        ASSERT_EQ(DeleteService(kAgentServiceName), 0);
    }
}

TEST_F(Install, AStopThatTimesOut)
{
    AddService(kAgentServiceName, dir.Path(), "KaService", SERVICE_AUTO_START, true, true);
    EXPECT_EQ(StopAgentService(), 5);
    EXPECT_EQ(StateOf(kAgentServiceName), SERVICE_RUNNING);

    // An update goes on after the failed stop, and fails where the running service will not
    // start again; the failure reaches the exit code.
    dir.ClearLog();
    testing::internal::CaptureStderr();
    EXPECT_EQ(KaInstallService(), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged("KA: stop service fails with error 5!"));
    EXPECT_TRUE(Logged("KA: Start service fails with error 3!"));
    EXPECT_EQ(Record().imagePath, ImagePath());
}

TEST_F(Install, UninstallRemovesTheAgentsFilesCredentialsAndKeys)
{
    const char* files[] = {"KestrinAgentConfig.xml", "kacfg.reg",        "KaDebugOld.log",
                           "UserIpMap.txt",          "MachineIpMap.txt", "ADUserIPMap.txt",
                           "ignore_user_list.txt",   "IgnoreUser.txt",   "KaCredDebug.log",
                           "KaCredDebugOld.log"};
    for (const char* name : files)
        dir.Write(name, "x");
    dir.Write("keep.txt", "mine");
    ASSERT_EQ(MakeDirs(dir.Path() + "hipreports/sub"), 0);
    dir.Write("hipreports/sub/10.0.0.1.xml", "<hip/>");

    for (int area = 0; area < CRED_AREA_COUNT; ++area)
        ASSERT_GT(WriteCredential(area, "", "secret"), 0u);
    ASSERT_GT(WriteCredential(CRED_AREA_VMSRC, "esx1", "secret"), 0u);
    ASSERT_GT(WriteCredential(CRED_AREA_VMSRC, "vc/2", "secret"), 0u);
    ASSERT_EQ(GetCredStore().Write("QRVN_Other/authentication", "theirs"), 0u);

    std::unique_ptr<RegKey> key;
    ASSERT_EQ(RegKey::Create(std::string(kAgentKey) + "\\Log", key), 0u);
    ASSERT_EQ(key->SetDword("DebugLevel", 5), 0u);
    ASSERT_EQ(RegKey::Create("SOFTWARE\\Quorvane Networks\\Kestrin Credential Agent\\X", key), 0u);
    ASSERT_EQ(RegKey::Create("SOFTWARE\\Quorvane Networks\\Other", key), 0u);
    key.reset();

    // The service is not registered: everything else is still removed.
    ASSERT_EQ(KaUninstallService(), 0);
    for (const char* name : files)
        EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(dir.File("hipreports")));
    EXPECT_EQ(dir.Read("keep.txt"), "mine");

    std::string blob;
    for (int area = 0; area < CRED_AREA_COUNT; ++area)
        EXPECT_EQ(ReadCredential(area, "", blob), 0u) << area;
    EXPECT_EQ(ReadCredential(CRED_AREA_VMSRC, "esx1", blob), 0u);
    EXPECT_EQ(ReadCredential(CRED_AREA_VMSRC, "vc/2", blob), 0u);
    EXPECT_EQ(GetCredStore().Read("QRVN_Other/authentication", blob), 0u);
    EXPECT_EQ(blob, "theirs");

    EXPECT_FALSE(RegKeyExists(kAgentKey));
    EXPECT_FALSE(RegKeyExists("SOFTWARE\\Quorvane Networks\\Kestrin Credential Agent"));
    EXPECT_TRUE(RegKeyExists("SOFTWARE\\Quorvane Networks\\Other"));
}

}  // namespace
