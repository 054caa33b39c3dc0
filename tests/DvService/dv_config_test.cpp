// LoadConfig of the device-management service: which files end the start, which leave the
// defaults, what it reads, and the passwords it moves into the credential store with the
// atomic rewrite of the shared file.
#include "DvService/Service/DvConfig.h"

#include "DvService/Service/DvGlobals.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/runtime/KaLog.h"
#include "tests/DvService/support/DvTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/resource.h>

namespace {

class DvConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_debugLevel = KA_LOG_LEVEL_INFO;
        g_pCfg = CDvConfig::CreateInstance();
    }
    void TearDown() override
    {
        delete g_pCfg;
        g_pCfg = nullptr;
    }
    // A new start: a fresh configuration root loaded from the folder; LoadConfig's result.
    int Restart()
    {
        delete g_pCfg;
        g_pCfg = CDvConfig::CreateInstance();
        return LoadConfig(dir.Path());
    }
    DvTestDir dir;
};

TEST_F(DvConfigTest, WhichFilesEndTheStart)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file
        int result;
        const char* line;
    };
    const std::string noMdm = DvTestDir::SampleConfig("", "", false);
    const std::string noVendor = DvTestDir::SampleConfig("", "", true, "");
    const Case cases[] = {
        {"no file", nullptr, -1, "Cannot find config file"},
        {"empty file", "", 1, "Config file size is 0."},
        {"other root", "<other-config/>", -1, "Cannot find xml element kestrin-agent-config!"},
        {"no MDM section", noMdm.c_str(), -1, "No xml element mdm-agent-config."},
        {"no vendor", noVendor.c_str(), -1, "MDM Vendor information has not been configured. Stop MDM Service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.File("KestrinAgentConfig.xml").c_str());
        if (c.content)
            dir.Write("KestrinAgentConfig.xml", c.content);
        EXPECT_EQ(LoadConfig(dir.Path()), c.result);
        EXPECT_TRUE(dir.Logged(c.line)) << dir.Log();
    }
}

TEST_F(DvConfigTest, ReadsTheSectionsAndMovesPasswords)
{
    // The sample with an empty event port, which reads as the default.
    auto sample = [](const std::string& api, const std::string& evt) {
        std::string xml = DvTestDir::SampleConfig(api, evt);
        const std::string freePort = "port=\"0\"";
        return xml.replace(xml.find(freePort), freePort.size(), "port=\"\"");
    };
    const std::string original = sample("api-secret", "evt-secret");
    dir.Write("KestrinAgentConfig.xml", original);
    ASSERT_EQ(LoadConfig(dir.Path()), 0);
    const auto& mdm = g_pCfg->m_mdmSetup;
    EXPECT_EQ(mdm.m_strVendor, "AirWatch");
    EXPECT_EQ(mdm.m_strHipInterval, "15");
    EXPECT_EQ(mdm.m_strApiUserName, "apiuser");
    EXPECT_EQ(mdm.m_strApiPassword, "api-secret");
    EXPECT_EQ(mdm.m_strServerAddress, "mdm.example.com");
    EXPECT_EQ(mdm.m_strEvtPassword, "evt-secret");
    EXPECT_EQ(mdm.m_strEvtPort, "5011") << "an empty port is the default";
    EXPECT_EQ(g_pCfg->m_mdmIntegrator.m_strListeningPort, "0");
    EXPECT_TRUE(dir.Logged("Updated 2 passwords. Removing from config file.")) << "each password counts";

    // The file now holds no password; everything else stays byte for byte.
    const std::string rewritten = dir.Read("KestrinAgentConfig.xml");
    EXPECT_EQ(rewritten.find("password=\"\""), rewritten.find("password="));
    const std::string expected = sample("", "");
    EXPECT_EQ(rewritten, expected);
    std::string stored;
    EXPECT_GT(kestrin::ReadCredential(kestrin::CRED_AREA_MDM_API, "", stored), 0u);
    EXPECT_EQ(stored.find("api-secret"), std::string::npos) << "stored in protected form";

    // The next start reads the passwords from the store and rewrites nothing.
    ASSERT_EQ(Restart(), 0);
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, "api-secret");
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), expected);
}

// The MDM numbers read as the agent and the console read them: blanks around a number are not
// part of it, and a value left out or empty (its element included) is its default, which the
// service names at Info.
TEST_F(DvConfigTest, NumbersWithBlanksAndDefaultsTaken)
{
    std::string xml = DvTestDir::SampleConfig("", "");
    auto replace = [&xml](const std::string& from, const std::string& to) {
        ASSERT_NE(xml.find(from), std::string::npos) << from;
        xml.replace(xml.find(from), from.size(), to);
    };
    replace("hipinterval=\"15\"", "hipinterval=\" 15\r\n\"");
    replace("<mdm-listening-port>0</mdm-listening-port>", "<mdm-listening-port>\r\n  6008\r\n</mdm-listening-port>");
    replace("port=\"0\"", "port=\"\"");
    dir.Write("KestrinAgentConfig.xml", xml);
    ASSERT_EQ(LoadConfig(dir.Path()), 0);
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strHipInterval, "15");
    EXPECT_EQ(g_pCfg->m_mdmIntegrator.m_strListeningPort, "6008");
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strEvtPort, "5011");
    EXPECT_TRUE(dir.Logged("MDM setting eventnotification port is missing or empty; its default 5011 is used."))
        << dir.Log();
    EXPECT_FALSE(dir.Logged("MDM setting mdm")) << dir.Log();

    // Left out whole: the gateway port's element and the event notification's.
    replace("<mdm-listening-port>\r\n  6008\r\n</mdm-listening-port>", "");
    xml.replace(xml.find("<eventnotification"), xml.find("/>", xml.find("<eventnotification")) + 2 - xml.find("<eventnotification"), "");
    dir.Write("KestrinAgentConfig.xml", xml);
    ASSERT_EQ(Restart(), 0);
    EXPECT_EQ(g_pCfg->m_mdmIntegrator.m_strListeningPort, "5008");
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strEvtPort, "5011");
    EXPECT_TRUE(dir.Logged("MDM setting mdm-listening-port is missing or empty; its default 5008 is used."))
        << dir.Log();
}

// Passwords typed in the clear into the file are the passwords: the service runs with them,
// moves them into the store in protected form and the next start still has them.
TEST_F(DvConfigTest, ClearPasswordsStayUsable)
{
    const std::string api = "AirWatch-Api-Key22char";  // Base64 characters only
    const std::string evt = "ev&nt pw";
    std::string xml = DvTestDir::SampleConfig("x", "y");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"x", api}, {"y", "ev&amp;nt pw"}}) {
        std::string protectedText = from;
        kestrin::EncryptPassword(protectedText);
        xml.replace(xml.find(protectedText), protectedText.size(), to);
    }
    dir.Write("KestrinAgentConfig.xml", xml);
    ASSERT_EQ(LoadConfig(dir.Path()), 0);
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, api);
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strEvtPassword, evt);
    EXPECT_TRUE(dir.Logged("Updated 2 passwords. Removing from config file."));
    const std::string rewritten = dir.Read("KestrinAgentConfig.xml");
    EXPECT_EQ(rewritten.find(api), std::string::npos) << rewritten;

    ASSERT_EQ(Restart(), 0);
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, api);
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strEvtPassword, evt);
}

// The sample configuration with the API and event passwords typed into the file as they stand.
std::string ConfigWithPasswordsInTheClear(const std::string& api, const std::string& evt)
{
    std::string xml = DvTestDir::SampleConfig("x", "y");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"x", api}, {"y", evt}}) {
        std::string protectedText = from;
        kestrin::EncryptPassword(protectedText);
        xml.replace(xml.find(protectedText), protectedText.size(), to);
    }
    return xml;
}

// Clear passwords that cannot be protected stay in the file as they are, and every start runs
// with them.
TEST_F(DvConfigTest, PasswordsThatCannotBeProtectedStayInTheFile)
{
    const std::string xml = ConfigWithPasswordsInTheClear("Tab\tpw1", "P\xE4ss");
    dir.Write("KestrinAgentConfig.xml", xml);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(Restart(), 0);
        EXPECT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, "Tab\tpw1");
        EXPECT_EQ(g_pCfg->m_mdmSetup.m_strEvtPassword, "P\xE4ss");
        EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), xml);
    }
    EXPECT_FALSE(dir.Logged("Updated "));
    EXPECT_TRUE(dir.Logged("The password QRVN_KaService/mdm-api stays in the clear in the configuration file: "
                           "its byte 4 is a control character"))
        << dir.Log();
    EXPECT_TRUE(dir.Logged("The password QRVN_KaService/mdm-evt stays in the clear in the configuration file: "
                           "its byte 2 is not UTF-8"));
}

// New passwords typed into the file while the credential store cannot be written at all (its
// lock file a folder here, so that every change fails as on a read-only or full file system,
// for root too): the earlier credentials cannot be deleted either, and both starts still run
// with the file's passwords, each saying at Error which credential stayed, never that it was
// deleted.
TEST_F(DvConfigTest, CredentialsTheStoreCannotDeleteDoNotWin)
{
    for (int area : {kestrin::CRED_AREA_MDM_API, kestrin::CRED_AREA_MDM_EVT}) {
        std::string stale = "stale-pass";
        ASSERT_EQ(kestrin::EncryptPassword(stale), 0);
        ASSERT_GT(kestrin::WriteCredential(area, "", stale), 0u);
    }
    std::filesystem::remove(dir.File("system/credentials.lock"));
    std::filesystem::create_directory(dir.File("system/credentials.lock"));
    const std::string xml = ConfigWithPasswordsInTheClear("api-new", "evt-new");
    dir.Write("KestrinAgentConfig.xml", xml);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(Restart(), 0);
        EXPECT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, "api-new");
        EXPECT_EQ(g_pCfg->m_mdmSetup.m_strEvtPassword, "evt-new");
    }
    const std::string log = dir.Log();
    for (const char* target : {"QRVN_KaService/mdm-api", "QRVN_KaService/mdm-evt"}) {
        const std::string line = std::string("The credential store refused the password ") + target +
                                 " and could not delete the credential stored earlier (error ";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        EXPECT_EQ(count, 2u) << log;
    }
    EXPECT_EQ(log.find("is deleted"), std::string::npos) << log;
    EXPECT_EQ(log.find("-new"), std::string::npos) << "never the text";
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml").find("-new"), std::string::npos) << "kept protected in the file";
}

// A rewrite that cannot complete (here: the file-size limit stops the write) is logged and
// leaves the shared file whole.
TEST_F(DvConfigTest, FailedRewriteLeavesTheOldFile)
{
    // A file larger than the limit set below, which the credential store's file stays under.
    std::string original = DvTestDir::SampleConfig("api-secret", "");
    original.insert(original.find("</general-settings>"), "<note>" + std::string(8192, 'n') + "</note>\r\n");
    dir.Write("KestrinAgentConfig.xml", original);
    // The log file meets the limit too; the event-log copy of the line is what is checked.
    static std::string events;
    events.clear();
    KaLogSetEventCopy([](uint32_t, const char* text) { events += std::string(text) + "\n"; });
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = LoadConfig(dir.Path());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    KaLogSetEventCopy(nullptr);
    EXPECT_EQ(rc, 0) << "the service starts with the passwords it read";
    EXPECT_EQ(g_pCfg->m_mdmSetup.m_strApiPassword, "api-secret");
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), original);
    EXPECT_NE(events.find("Remove password from config file failed with error"), std::string::npos) << events;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left";
}

}  // namespace
