// Conversion of the older agents' configuration files into the agent's configuration file:
// what each older element becomes, what stops a conversion, and the file that is written.
// The converted file is read back through the agent's own configuration loading.
#include "tests/KaService/support/KaConfigFixture.h"

#include "KaService/Service/KaMigrate.h"
#include "common/config/ConfigTypeNames.h"
#include "common/config/Credentials.h"
#include "common/config/NetbiosDomain.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <filesystem>

namespace {

// Builds on the configuration fixture and adds an "old agent/" folder that stands for an older
// agent's install folder. dir itself is the install folder.
class MigrateConfig : public KaConfigFixture {
protected:
    void SetUp() override
    {
        KaConfigFixture::SetUp();
        // An empty domain has no controller to ask: skip the lookup's retry sleeps.
        kestrin::SetNetbiosLookupSleep([](uint32_t) {});
        // The trailing slash matters because file names are appended directly, as the logged path
        // oldDir + "config.xml" shows.
        oldDir = dir.Path() + "old agent/";
        ASSERT_EQ(kestrin::MakeDirs(oldDir), 0);
    }
    void TearDown() override
    {
        // Clears the no-op hook so the next test does not inherit it.
        kestrin::SetNetbiosLookupSleep(nullptr);
        KaConfigFixture::TearDown();
    }
    void WriteOld(const std::string& name, const std::string& text)
    {
        dir.Write("old agent/" + name, text);
    }
    // Loads the written configuration into g_pCfg (a fresh holder).
    void LoadWritten()
    {
        // A new holder for each load keeps values from an earlier case out of the checks.
        delete g_pCfg;
        g_pCfg = CKaConfig::CreateInstance();
        ASSERT_EQ(svc.LoadConfig(), 0);
    }
    bool Written() const { return std::filesystem::exists(dir.File("KestrinAgentConfig.xml")); }
    bool Logged(const std::string& text) const
    {
        return dir.Log().find(text) != std::string::npos;
    }

    std::string oldDir;
};

// Wraps the given elements in the user agent's System-Information root, after an XML declaration
// and with CRLF line ends.
std::string UserAgentDoc(const std::string& children)
{
    return "<?xml version=\"1.0\"?>\r\n<System-Information>\r\n" + children +
           "</System-Information>\r\n";
}

TEST_F(MigrateConfig, UserAgentSettingsAreCarriedOver)
{
    // Element order does not matter; dc-address beyond max-dc is not taken.
    WriteOld("config.xml", UserAgentDoc("<dc-address>10.0.0.1</dc-address>\r\n"
                                        "<port>6007</port>\r\n"
                                        "<dc-address>10.0.0.2</dc-address>\r\n"
                                        "<max-dc>2</max-dc>\r\n"
                                        "<dc-address>10.0.0.3</dc-address>\r\n"
                                        "<allow-list>10.1.0.0/16</allow-list>\r\n"
                                        "<ignore-list>10.9.0.0/24</ignore-list>\r\n"
                                        "<allow-list>10.2.0.0/16</allow-list>\r\n"
                                        "<enable-wmi>1</enable-wmi>\r\n"
                                        "<timer-netbios>33</timer-netbios>\r\n"
                                        "<timeout>77</timeout>\r\n"
                                        "<timer-security-log>4</timer-security-log>\r\n"
                                        "<timer-sessions-poll>12</timer-sessions-poll>\r\n"
                                        "<enable-ip-cache>0</enable-ip-cache>\r\n"));
    WriteOld("ignore_user_list.txt", "admin\r\n");
    dir.Write("ignore_user_list.txt", "someone else\r\n");

    ASSERT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), 0);
    const std::string text = dir.Read("KestrinAgentConfig.xml");
    // rfind with position 0 acts as a starts-with check on the declaration, the root and the first
    // section.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kestrin-agent-config>\r\n"
                         "<general-settings>\r\n",
                         0),
              0u);
    // No logon account is carried over, and the installing user's defaults are not written.
    EXPECT_NE(text.find("<authentication username=\"\" "), std::string::npos);
    EXPECT_EQ(text.find(" password="), std::string::npos);
    // The older agent's ignore list replaces the one already in the install folder.
    EXPECT_EQ(dir.Read("ignore_user_list.txt"), "admin\r\n");

    LoadWritten();
    const CKaConfig& cfg = *g_pCfg;
    const kestrin::CConfigGeneral& g = cfg.m_general;
    EXPECT_EQ(g.m_strListeningPort, "6007");
    EXPECT_EQ(g.m_bWmiEnabled, 1);
    // timer-netbios becomes the probe interval, and timeout becomes the entry timeout.
    EXPECT_EQ(g.m_strProbeInterval, "33");
    EXPECT_EQ(g.m_bTimeoutEnabled, 1);  // WMI probing is on
    EXPECT_EQ(g.m_strEntryTimeout, "77");
    EXPECT_EQ(g.m_strSecurityLogInterval, "4");
    EXPECT_EQ(g.m_strSessionInterval, "12");
    // A session poll timer also turns session polling on.
    EXPECT_EQ(g.m_bSessionEnabled, 1);
    EXPECT_EQ(g.m_bIpCacheEnabled, 0);
    ASSERT_EQ(cfg.m_serverList.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Controllers are named by their position, counting from 0, in document order.
        EXPECT_EQ(cfg.m_serverList[i]->m_strName, "domain controller " + std::to_string(i));
        EXPECT_EQ(cfg.m_serverList[i]->m_nType, kestrin::SERVER_TYPE_ACTIVE_DIRECTORY);
        EXPECT_EQ(cfg.m_serverList[i]->m_strAddress, "10.0.0." + std::to_string(i + 1));
    }
    // Allow entries come first, then ignore entries, each numbered within its own kind.
    ASSERT_EQ(cfg.m_incExcNetList.size(), 3u);
    EXPECT_EQ(cfg.m_incExcNetList[0]->m_strName, "allow list 0");
    EXPECT_EQ(cfg.m_incExcNetList[1]->m_strName, "allow list 1");
    EXPECT_EQ(cfg.m_incExcNetList[1]->m_strAddress, "10.2.0.0/16");
    EXPECT_EQ(cfg.m_incExcNetList[1]->m_bInclude, 1);
    EXPECT_EQ(cfg.m_incExcNetList[2]->m_strName, "ignore list 0");
    EXPECT_EQ(cfg.m_incExcNetList[2]->m_bInclude, 0);
    // The user agent has no access control lists to carry over.
    EXPECT_TRUE(cfg.m_aclList.empty());
}

TEST_F(MigrateConfig, UserAgentExpiryAndProbingFlags)
{
    // Each row gives the expected WMI, full-expiry and IP cache flags and the controller count. In
    // the "yes" row, text that is not a number reads as 0, which turns full expiry off and the IP
    // cache off despite its default of 1.
    struct Case {
        const char* children;
        int wmi, timeout, ipCache;
        size_t dcs;
    } cases[] = {
        {"", 0, 0, 1, 0},  // no full expiry without probing; IP cache on by default
        {"<enable-wmi>1</enable-wmi>", 1, 1, 1, 0},
        {"<enable-full-expire>1</enable-full-expire>", 0, 1, 1, 0},
        {"<enable-full-expire>yes</enable-full-expire><enable-ip-cache>yes</enable-ip-cache>", 0,
         0, 0, 0},
        // disable-probing wins over enable-wmi, whatever its text.
        {"<disable-probing/><enable-wmi>1</enable-wmi>", 0, 0, 1, 0},
        // Without max-dc at most 10 domain controllers are taken.
        {"<dc-address>a</dc-address><dc-address>b</dc-address>", 0, 0, 1, 2},
        {"<max-dc>0</max-dc><dc-address>a</dc-address>", 0, 0, 1, 0},
        {"<max-dc>-3</max-dc><dc-address>a</dc-address>", 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        WriteOld("config.xml", UserAgentDoc(c.children));
        // Removed first so each check reads only this case's conversion.
        std::filesystem::remove(dir.File("KestrinAgentConfig.xml"));
        ASSERT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), 0);
        LoadWritten();
        EXPECT_EQ(g_pCfg->m_general.m_bWmiEnabled, c.wmi);
        EXPECT_EQ(g_pCfg->m_general.m_bTimeoutEnabled, c.timeout);
        EXPECT_EQ(g_pCfg->m_general.m_bIpCacheEnabled, c.ipCache);
        EXPECT_EQ(g_pCfg->m_serverList.size(), c.dcs);
    }
    std::string many;
    for (int i = 0; i < 12; ++i)
        many += "<dc-address>10.0.0." + std::to_string(i) + "</dc-address>";
    WriteOld("config.xml", UserAgentDoc(many));
    ASSERT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), 0);
    LoadWritten();
    // Twelve addresses with no max-dc still give only 10 controllers.
    EXPECT_EQ(g_pCfg->m_serverList.size(), 10u);
}

TEST_F(MigrateConfig, NothingIsWrittenWhenThereIsNothingToConvert)
{
    // No file, an empty file: nothing to migrate.
    EXPECT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), 0);
    EXPECT_EQ(MigrateOldLdapAgentConfig(oldDir, dir.Path()), 0);
    // The missing file is named by the full path built from oldDir.
    EXPECT_TRUE(Logged("Cannot find config file " + oldDir + "config.xml"));
    WriteOld("config.xml", "");
    WriteOld("LdapConfig.xml", "");
    EXPECT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), 0);
    EXPECT_EQ(MigrateOldLdapAgentConfig(oldDir, dir.Path()), 0);
    EXPECT_TRUE(Logged("Config file size is 0."));
    EXPECT_FALSE(Written());

    // Another root, or no XML at all: a failure, and still nothing written.
    WriteOld("config.xml", "<ldap-agent-config/>");
    WriteOld("LdapConfig.xml", "<System-Information/>");
    // Each function checks for its own root element, so swapping the two files makes both return
    // -1 and write nothing.
    EXPECT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), -1);
    EXPECT_EQ(MigrateOldLdapAgentConfig(oldDir, dir.Path()), -1);
    EXPECT_TRUE(Logged("Cannot find xml element ldap-agent-config!"));
    // The unclosed port element makes the document fail to parse.
    WriteOld("config.xml", "<System-Information><port>1</System-Information>");
    EXPECT_EQ(MigrateOldAgentConfig(oldDir, dir.Path()), -1);
    EXPECT_TRUE(Logged("Set xml data failed!"));
    EXPECT_FALSE(Written());
}

// The bind password uses &amp;, which must come out as a plain "&". bind-use-ssl is 0 while
// bind-port-636 is 1.
const char kLdapAgentDoc[] = R"(<?xml version="1.0"?>
<ldap-agent-config>
  <openldap-settings>
    <api-enabled>1</api-enabled>
    <listening-port>6006</listening-port>
    <allow-list-enabled>1</allow-list-enabled>
    <ip-address>192.168.1.5</ip-address>
    <ip-address>192.168.1.6</ip-address>
  </openldap-settings>
  <common-settings>
    <listening-port>6007</listening-port>
    <entry-timeout enabled="1" timeout="90"/>
    <ip-acl-enabled>1</ip-acl-enabled>
    <allow-address-list><address>10.0.0.0/8</address><address>172.16.0.0/12</address></allow-address-list>
    <ignore-address-list><address>10.5.0.0/16</address></ignore-address-list>
    <allow-acl enabled="1"><ip-address>10.0.0.9</ip-address></allow-acl>
  </common-settings>
  <edirectory-settings>
    <ldap-server>
      <server>edir1.example.test</server>
      <bind-port>389</bind-port>
      <bind-use-ssl>0</bind-use-ssl>
      <bind-port-636>1</bind-port-636>
      <search-base>o=corp</search-base>
      <bind-dn>cn=admin,o=corp</bind-dn>
      <bind-password>s3cret&amp;more</bind-password>
      <domain-name>CORP</domain-name>
      <search-interval>45</search-interval>
      <search-filter>(objectClass=User)</search-filter>
      <login-name-attribute-name>cn</login-name-attribute-name>
      <login-address-attribute-name>addr</login-address-attribute-name>
      <login-time-attribute-name>when</login-time-attribute-name>
      <verify-server-certificate>1</verify-server-certificate>
    </ldap-server>
    <ldap-server>
      <server>edir2.example.test</server>
      <bind-port>636</bind-port>
      <search-base>o=other</search-base>
      <verify-server-certificate>0</verify-server-certificate>
    </ldap-server>
  </edirectory-settings>
</ldap-agent-config>
)";

TEST_F(MigrateConfig, LdapAgentSettingsAreCarriedOver)
{
    WriteOld("LdapConfig.xml", kLdapAgentDoc);
    ASSERT_EQ(MigrateOldLdapAgentConfig(oldDir, dir.Path()), 0);

    // The bind password is written only in protected form.
    const std::string text = dir.Read("KestrinAgentConfig.xml");
    // The plain password must appear nowhere in the written file.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find(" password="), std::string::npos);
    std::string stored;
    // The password is stored encrypted in the credential store's eDirectory area. ReadCredential
    // returns its size, and DecryptPassword turns it back in place.
    ASSERT_GT(kestrin::ReadCredential(kestrin::CRED_AREA_EDIRECTORY, "", stored), 0u);
    ASSERT_EQ(kestrin::DecryptPassword(stored), 0);
    EXPECT_EQ(stored, "s3cret&more");

    LoadWritten();
    const CKaConfig& cfg = *g_pCfg;
    const kestrin::CConfigGeneral& g = cfg.m_general;
    // The common-settings port becomes the listening port, while the openldap-settings port 6006
    // becomes the XML API port.
    EXPECT_EQ(g.m_strListeningPort, "6007");
    EXPECT_EQ(g.m_bTimeoutEnabled, 1);
    EXPECT_EQ(g.m_strEntryTimeout, "90");
    EXPECT_EQ(g.m_bXmlApiEnabled, 1);
    EXPECT_EQ(g.m_strXmlApiPort, "6006");
    // The search settings come from the first server alone.
    EXPECT_EQ(g.m_bUseSsl, 1);  // bind-port-636 turns it back on
    EXPECT_EQ(g.m_strBaseDn, "o=corp");
    EXPECT_EQ(g.m_strBindDn, "cn=admin,o=corp");
    EXPECT_EQ(g.m_strBindPassword, "s3cret&more");
    EXPECT_EQ(g.m_strDomainPrefix, "CORP");
    EXPECT_EQ(g.m_strEdirInterval, "45");
    EXPECT_EQ(g.m_strSearchFilter, "(objectClass=User)");
    EXPECT_EQ(g.m_strLoginNameAttr, "cn");
    EXPECT_EQ(g.m_strLoginAddressAttr, "addr");
    EXPECT_EQ(g.m_strLoginTimeAttr, "when");
    EXPECT_EQ(g.m_bVerifyCertificate, 1);

    ASSERT_EQ(cfg.m_serverList.size(), 2u);
    // Servers after the first are named by index and keep their own address and bind port.
    EXPECT_EQ(cfg.m_serverList[1]->m_strName, "edirectory server 1");
    EXPECT_EQ(cfg.m_serverList[1]->m_nType, kestrin::SERVER_TYPE_EDIRECTORY);
    EXPECT_EQ(cfg.m_serverList[1]->m_strAddress, "edir2.example.test");
    EXPECT_EQ(cfg.m_serverList[1]->m_strPort, "636");

    ASSERT_EQ(cfg.m_incExcNetList.size(), 3u);
    EXPECT_EQ(cfg.m_incExcNetList[1]->m_strName, "allow list 1");
    EXPECT_EQ(cfg.m_incExcNetList[1]->m_strAddress, "172.16.0.0/12");
    EXPECT_EQ(cfg.m_incExcNetList[2]->m_strName, "ignore list 0");
    EXPECT_EQ(cfg.m_incExcNetList[2]->m_bInclude, 0);

    // One allow-acl address plus two openldap ip-address entries make three lists, each a single
    // address with equal from and to.
    ASSERT_EQ(cfg.m_aclList.size(), 3u);
    EXPECT_EQ(cfg.m_aclList[0]->m_strName, "access control list 0");
    EXPECT_EQ(cfg.m_aclList[0]->m_strFrom, "10.0.0.9");
    EXPECT_EQ(cfg.m_aclList[0]->m_strTo, "10.0.0.9");
    EXPECT_EQ(cfg.m_aclList[2]->m_strName, "XML API allow list 1");
    EXPECT_EQ(cfg.m_aclList[2]->m_strFrom, "192.168.1.6");
}

TEST_F(MigrateConfig, LdapAgentMissingSectionsAndDisabledLists)
{
    WriteOld("LdapConfig.xml",
             "<ldap-agent-config><common-settings>"
             "<ip-acl-enabled>0</ip-acl-enabled>"
             "<allow-address-list><address>10.0.0.0/8</address></allow-address-list>"
             "<allow-acl enabled=\"0\"><ip-address>10.0.0.9</ip-address></allow-acl>"
             "<entry-timeout enabled=\"0\" timeout=\"90\"/>"
             "</common-settings></ldap-agent-config>");
    // ip-acl-enabled 0 drops the allow list, and allow-acl enabled="0" drops the ACL. With
    // entry-timeout disabled, its 90 is not taken.
    ASSERT_EQ(MigrateOldLdapAgentConfig(oldDir, dir.Path()), 0);
    // Missing sections are logged but do not stop the conversion.
    EXPECT_TRUE(Logged("Cannot find xml element edirectory-settings!"));
    EXPECT_TRUE(Logged("Cannot find xml element openldap-settings!"));
    LoadWritten();
    EXPECT_TRUE(g_pCfg->m_incExcNetList.empty());
    EXPECT_TRUE(g_pCfg->m_aclList.empty());
    EXPECT_TRUE(g_pCfg->m_serverList.empty());
    EXPECT_EQ(g_pCfg->m_general.m_bTimeoutEnabled, 0);
    EXPECT_EQ(g_pCfg->m_general.m_strEntryTimeout, "45");
    EXPECT_EQ(g_pCfg->m_general.m_bXmlApiEnabled, 0);

    // An empty root still converts; only the missing common-settings is logged.
    WriteOld("LdapConfig.xml", "<ldap-agent-config/>");
    ASSERT_EQ(MigrateOldLdapAgentConfig(oldDir, dir.Path()), 0);
    EXPECT_TRUE(Logged("Cannot find xml element common-settings!"));
    LoadWritten();
    EXPECT_EQ(g_pCfg->m_general.m_bTimeoutEnabled, 0);
}

TEST_F(MigrateConfig, AFailedWriteIsReported)
{
    WriteOld("config.xml", UserAgentDoc("<port>6007</port>"));
    const std::string missing = dir.Path() + "missing/";
    // The target folder does not exist, so creating the file fails. ERROR_FILE_NOT_FOUND is
    // returned and logged as error 2.
    EXPECT_EQ(MigrateOldAgentConfig(oldDir, missing), static_cast<int>(kestrin::ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Logged("Failed to create new config file with error 2! file " + missing +
                       "KestrinAgentConfig.xml"));
}

}  // namespace
