// The shared sample configuration file loads whole into the agent, and its passwords move into
// the credential store with only those attributes blanked in the file.
#include "tests/KaService/support/KaConfigFixture.h"

#include <filesystem>
#include <regex>

namespace {

class SampleConfig : public KaConfigFixture {};

const std::string kSample =
    std::string(KESTRIN_SOURCE_DIR) + "/tests/config/data/KestrinAgentConfig.xml";

TEST_F(SampleConfig, LoadsEverySectionAndMovesThePasswords)
{
    if (!std::filesystem::exists(kSample))
        GTEST_SKIP() << "no sample configuration in this tree";
    std::filesystem::copy_file(kSample, dir.File("KestrinAgentConfig.xml"));
    const std::string original = dir.Read("KestrinAgentConfig.xml");
    ASSERT_EQ(svc.LoadConfig(), 0);

    CKaConfig& cfg = *g_pCfg;
    EXPECT_EQ(cfg.m_general.m_bSyslogEnabled, 1);
    EXPECT_EQ(cfg.m_aclList.size(), 3u);
    ASSERT_EQ(cfg.m_serverList.size(), 3u);
    EXPECT_EQ(svc.m_adEnabled, 1u);
    EXPECT_EQ(svc.m_edirEnabled, 1u);
    ASSERT_EQ(cfg.m_syslogProfileList.size(), 3u);
    EXPECT_EQ(cfg.m_syslogProfileList[2]->m_strName, "Aruba");  // FIELD after REGEX
    ASSERT_EQ(cfg.m_syslogServerList.size(), 2u);
    const auto& ise = cfg.m_syslogServerList[0]->m_parseProfiles;
    ASSERT_EQ(ise.size(), 2u);
    EXPECT_EQ(ise[0].m_profile.m_strName, "ISE logout");
    EXPECT_EQ(ise[0].m_nProfileType, kestrin::SYSLOG_PARSE_PROFILE_LOGOUT);
    EXPECT_EQ(ise[1].m_nProfileType, kestrin::SYSLOG_PARSE_PROFILE_LOGIN);
    EXPECT_EQ(svc.m_incExcNets.size(), 3u);
    EXPECT_EQ(cfg.m_customLogFmtList.size(), 1u);
    EXPECT_EQ(vm.m_count, 2u);
    EXPECT_EQ(vm.m_bVmMonitorEnabled, 1u);

    // General settings (two passwords), two VM sources and the server certificate.
    EXPECT_NE(dir.Log().find("Updated 5 passwords. Removing from config file.\n"),
              std::string::npos);
    // Exactly the password attributes the agent reads are emptied; the MDM ones stay.
    std::string expected = original;
    for (const char* attr : {"authentication", "edirectory", "vmsource-entry", "servercert"}) {
        std::regex re(std::string("(<") + attr + "[^>]*?\\s(bind-)?password=\")[^\"]+\"");
        expected = std::regex_replace(expected, re, "$1\"");
    }
    ASSERT_NE(expected, original);
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), expected);
}

}  // namespace
