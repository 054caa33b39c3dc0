// A first installation on a machine with the older agents: their services are stopped and
// deleted or set to manual start, and their certificate and configuration are carried into the
// install folder only where it has no non-empty file of that name.
#include "tests/KaService/support/InstallFixture.h"

#include "KaService/Service/KaInstall.h"
#include "KaService/Service/KaMigrate.h"
#include "common/platform/Paths.h"
#include "common/platform/ServiceManager.h"

#include <filesystem>
#include <sys/stat.h>

using namespace kestrin;

namespace {

const char kUserAgentConfig[] =
    "<System-Information><port>7001</port><dc-address>10.0.0.1</dc-address></System-Information>";
const char kLdapAgentConfig[] =
    "<ldap-agent-config><common-settings><listening-port>7002</listening-port></common-settings>"
    "</ldap-agent-config>";

class MigrateAgents : public InstallFixture {
protected:
    void SetUp() override
    {
        InstallFixture::SetUp();
        userDir = dir.Path() + "old user agent/";
        ldapDir = dir.Path() + "old ldap agent/";
        LinkProgram(dir.Path(), "KaService");
    }
    // The older user agent's folder and record (running or not).
    void AddUserAgent(bool run, bool stuck = false)
    {
        AddService("QrvAgentService", userDir, "QrvAgent", SERVICE_AUTO_START, run, stuck);
        Write(userDir + "config.xml", kUserAgentConfig);
        Write(userDir + "ca-cert.pem", "user agent cert");
    }
    void AddLdapAgent(bool run)
    {
        AddService("QrvLaService", ldapDir, "QrvLa", SERVICE_AUTO_START, run);
        Write(ldapDir + "LdapConfig.xml", kLdapAgentConfig);
        Write(ldapDir + "ca-cert.pem", "ldap agent cert");
    }
    static void Write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }
    std::string ListeningPort() const
    {
        std::string text = dir.Read("KestrinAgentConfig.xml");
        size_t at = text.find("<listening-port>");
        return at == std::string::npos ? "" : text.substr(at + 16, 4);
    }

    std::string userDir, ldapDir;
};

TEST_F(MigrateAgents, BothOlderAgentsTheLdapAgentWins)
{
    AddUserAgent(true);
    AddLdapAgent(true);
    ASSERT_EQ(InstallService(), 0);

    // The LDAP agent's service is gone, the user agent's is stopped and starts by hand only.
    EXPECT_EQ(OpenService("QrvLaService"), -1);
    EXPECT_EQ(StateOf("QrvAgentService"), SERVICE_STOPPED);
    ServiceConfig old;
    ASSERT_EQ(QueryServiceConfig("QrvAgentService", old), 0);
    EXPECT_EQ(old.startType, SERVICE_DEMAND_START);
    EXPECT_EQ(old.imagePath, "\"" + userDir + "QrvAgent\"");

    EXPECT_EQ(dir.Read("ca-cert.pem"), "ldap agent cert");
    EXPECT_EQ(Mode(dir.File("ca-cert.pem")), 0600u);  // it holds the private key
    EXPECT_EQ(ListeningPort(), "7002");
    EXPECT_TRUE(Logged("Migrate LDAP agent from " + ldapDir + " to " + dir.Path()));
    EXPECT_TRUE(Logged("Migrate QRV agent from " + userDir + " to " + dir.Path()));
    EXPECT_TRUE(Logged("Certificate exists in new path already"));
    EXPECT_TRUE(Logged("Config file exists in new path already"));
    EXPECT_TRUE(Logged("KA: install service succeeds!"));

    // The older folders are only read.
    EXPECT_EQ(dir.Read("old user agent/config.xml"), kUserAgentConfig);
    EXPECT_EQ(dir.Read("old ldap agent/LdapConfig.xml"), kLdapAgentConfig);
}

TEST_F(MigrateAgents, OnlyEmptyOrMissingFilesAreFilled)
{
    AddUserAgent(false);
    dir.Write("ca-cert.pem", "");  // empty: replaced
    dir.Write("KestrinAgentConfig.xml", "<kestrin-agent-config/>");  // kept
    ASSERT_EQ(MigrateOldAgent(dir.Path()), 0);
    EXPECT_TRUE(Logged("Service QrvAgentService is not started"));
    EXPECT_TRUE(Logged("Copy certificate file to new path"));
    EXPECT_EQ(dir.Read("ca-cert.pem"), "user agent cert");
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), "<kestrin-agent-config/>");

    // Non-empty certificate kept; missing configuration converted.
    dir.Write("ca-cert.pem", "mine");
    std::filesystem::remove(dir.File("KestrinAgentConfig.xml"));
    ASSERT_EQ(MigrateOldAgent(dir.Path()), 0);
    EXPECT_EQ(dir.Read("ca-cert.pem"), "mine");
    EXPECT_EQ(ListeningPort(), "7001");
}

TEST_F(MigrateAgents, AnOlderAgentThatDoesNotStopIsStillMigrated)
{
    AddUserAgent(true, true);
    ASSERT_EQ(InstallService(), 0);
    EXPECT_TRUE(Logged("Service cannot be stopped after 30 seconds"));
    ServiceConfig old;
    ASSERT_EQ(QueryServiceConfig("QrvAgentService", old), 0);
    EXPECT_EQ(old.startType, SERVICE_DEMAND_START);
    EXPECT_EQ(dir.Read("ca-cert.pem"), "user agent cert");
    EXPECT_EQ(ListeningPort(), "7001");
}

TEST_F(MigrateAgents, AMissingOlderServiceStillLeavesTheInstallFolderAlone)
{
    // The service is gone, so its folder is unknown: nothing is copied from anywhere.
    std::string oldDir;
    EXPECT_EQ(RemoveOldService("QrvAgentService", 0, oldDir), -1);
    EXPECT_TRUE(Logged("OpenService failed (1060)"));
    ASSERT_EQ(MigrateOldLdapAgent(dir.Path()), 0);
    EXPECT_TRUE(Logged("Failed to stop LDAP agent service -1"));
    EXPECT_TRUE(Logged("Failed to copy certificate file with error 3."));
    EXPECT_FALSE(std::filesystem::exists(dir.File("ca-cert.pem")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("KestrinAgentConfig.xml")));
}

TEST_F(MigrateAgents, AnUpdateLeavesTheOlderAgentsAlone)
{
    ASSERT_EQ(InstallService(), 0);
    AddUserAgent(true);
    dir.ClearLog();
    ASSERT_EQ(InstallService(), 0);
    EXPECT_FALSE(Logged("Migrate QRV agent"));
    EXPECT_EQ(StateOf("QrvAgentService"), SERVICE_RUNNING);
}

}  // namespace
