// Loading of the agent's configuration file: results, limits, unusable entries, syslog linking
// and the password write-back.
#include "tests/KaService/support/KaConfigFixture.h"

#include "KaService/Credentials/KaCredThread.h"
#include "KaService/Service/Acl.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/Markup.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

namespace {

// Tests here use svc, dir, vm, Load, Doc and Repeat from KaConfigFixture; a test that loads more
// than once calls TearDown and SetUp itself so each load starts from a fresh fixture.
class KaConfigLoad : public KaConfigFixture {};

// A plain substring search, so a check passes when the text appears anywhere in the log collected
// so far; tests call dir.ClearLog first when only one step's lines should count.
bool Logged(const std::string& log, const std::string& text)
{
    return log.find(text) != std::string::npos;
}

TEST_F(KaConfigLoad, NoFileOrAnEmptyOneKeepsDefaults)
{
    // No config file has been written yet, so LoadConfig logs the missing path and returns 1; it
    // does not return -1.
    EXPECT_EQ(svc.LoadConfig(), 1);
    EXPECT_TRUE(Logged(dir.Log(), "Cannot find config file " + dir.File("KestrinAgentConfig.xml")));
    // An empty file is reported by its size and also returns 1, and in both cases the holder keeps
    // its defaults: syslog off and no ACL entries.
    EXPECT_EQ(Load(""), 1);
    EXPECT_TRUE(Logged(dir.Log(), "Config file size is 0.\r\n"));
    EXPECT_EQ(g_pCfg->m_general.m_bSyslogEnabled, 0);
    EXPECT_TRUE(g_pCfg->m_aclList.empty());
}

// A file that is there but unusable must not leave the agent running on the defaults (an
// empty allow list admits every peer): the start ends, and the log says why.
TEST_F(KaConfigLoad, AFileThatCannotBeReadOrParsedEndsTheStart)
{
    const std::string path = dir.File("KestrinAgentConfig.xml");
    const struct {
        const char* name;
        const char* text;  // null: the name is a folder, which cannot be read as a file
        const char* line;
    } cases[] = {
        {"not XML", "this is <not xml", "is not well-formed XML; the service does not start"},
        {"unbalanced",
         "<?xml version=\"1.0\"?><kestrin-agent-config><acl-settings></kestrin-agent-config>",
         "is not well-formed XML; the service does not start"},
        {"a folder", nullptr, "cannot be read; the service does not start"},
    };
    // Each case starts with an empty log and nothing at the config path; remove_all clears a file
    // or a folder left by the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.ClearLog();
        std::filesystem::remove_all(path);
        if (c.text != nullptr) {
            // Text that does not parse returns -1 and first logs the parser's own "Set xml data
            // failed!" line.
            EXPECT_EQ(Load(c.text), -1);
            EXPECT_TRUE(Logged(dir.Log(), "Set xml data failed!\r\n"));
        } else {
            // A folder at the config path exists but cannot be read as a file, so the load returns
            // -1 before any parsing.
            std::filesystem::create_directory(path);
            EXPECT_EQ(svc.LoadConfig(), -1);
        }
        // Every case ends with the same "Config file <path> <reason>" line; the log is printed if
        // the check fails.
        EXPECT_TRUE(Logged(dir.Log(), "Config file " + path + " " + c.line)) << dir.Log();
    }
    // Removes whatever the last case left at the config path.
    std::filesystem::remove_all(path);
}

TEST_F(KaConfigLoad, MissingRootEndsTheStartAndNoHolderFails)
{
    // A well-formed document under another root returns -1, just as unparsable text does.
    EXPECT_EQ(Load("<?xml version=\"1.0\"?><other-root><general-settings/></other-root>"), -1);
    EXPECT_TRUE(Logged(dir.Log(), "Cannot find xml element kestrin-agent-config!\r\n"));
    CKaConfig* saved = g_pCfg;
    // With no holder, LoadConfig has nowhere to store results and returns -1; the real holder is
    // put back afterwards so the fixture gets it back.
    g_pCfg = nullptr;
    EXPECT_EQ(svc.LoadConfig(), -1);
    g_pCfg = saved;
}

TEST_F(KaConfigLoad, EmptyRootLogsEverySectionAndIsNotRewritten)
{
    // Doc wraps its argument in the kestrin-agent-config root, so Doc("") is a root with no
    // sections.
    const std::string text = Doc("");
    ASSERT_EQ(Load(text), 0);
    std::string log = dir.Log();
    for (const char* line :
         {"Cannot find xml element general-settings!", "Cannot find xml element acl-settings!",
          "Cannot find xml element server-settings!",
          "Cannot find xml element include-exclude-settings!",
          "no xml element vmmonitor-settings is found.",
          "No xml element custom-securitylog-formats.", "No xml element servercert."})
        EXPECT_TRUE(Logged(log, line)) << line;
    // The missing syslog-profiles line must appear at least twice, so the second search starts one
    // character past the first hit.
    size_t first = log.find("Cannot find xml element syslog-profiles!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Cannot find xml element syslog-profiles!", first + 1), std::string::npos);
    // Without a vmmonitor-settings section, VM monitoring stays disabled.
    EXPECT_EQ(vm.m_bVmMonitorEnabled, 0u);
    // No password was moved, so the file is not rewritten and stays byte for byte the same.
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), text);
}

// Settings the file leaves out or empty are taken as their defaults, and the log says which; a
// section as the console writes it takes none.
TEST_F(KaConfigLoad, DefaultsTakenForMissingSettingsAreLogged)
{
    // An element left out whole (probing here) says so as a missing attribute does; every entry
    // kind names its entry.
    ASSERT_EQ(Load(Doc("<general-settings>\r\n<timeout enabled=\"1\"/>\r\n<listening-port></listening-port>\r\n"
                       "<xml-api enabled=\"1\" xml-api-port=\"\"/>\r\n<syslog-listening syslog-port=\" 1514\r\n\"/>\r\n"
                       "</general-settings>\r\n<vmmonitor-settings>\r\n<vmsource-entry name=\"vc1\" "
                       "type=\"VMware-vCenter\" address=\"vc.corp\" port=\"\" update-interval=\"10\" "
                       "timeout-enabled=\"yes\" timeout-interval=\"\"/>\r\n</vmmonitor-settings>\r\n"
                       "<syslog-profiles>\r\n<field-identifier name=\"F1\" event-string=\"login\" "
                       "address-prefix=\"ip=\" username-prefix=\"user=\"/>\r\n</syslog-profiles>\r\n")),
              0);
    // Each case shows a different way a value goes missing. entry-timeout is absent from its
    // element (45). listening-port and xml-api-port are present but empty (5007, 5006). The whole
    // probing element is left out, which defaults both interval (20) and winrm-port (5986). The VM
    // port (443) and timeout-interval (2) are empty, and address-per-log is absent (1).
    for (const char* line : {"General setting timeout entry-timeout is missing or empty; its default 45 is used.",
                             "General setting listening-port is missing or empty; its default 5007 is used.",
                             "General setting xml-api xml-api-port is missing or empty; its default 5006 is used.",
                             "General setting probing interval is missing or empty; its default 20 is used.",
                             "General setting probing winrm-port is missing or empty; its default 5986 is used.",
                             "VM source vc1 setting port is missing or empty; its default 443 is used.",
                             "VM source vc1 setting timeout-interval is missing or empty; its default 2 is used.",
                             "Syslog profile F1 setting address-per-log is missing or empty; its default 1 is used."})
        EXPECT_TRUE(Logged(dir.Log(), line)) << line << "\n" << dir.Log();
    // A syslog-port of " 1514\r\n" is not empty, so no default is logged; the value is stored
    // trimmed to "1514". update-interval was given as 10.
    for (const char* line : {"General setting syslog-listening syslog-port", "VM source vc1 setting update-interval"})
        EXPECT_FALSE(Logged(dir.Log(), line)) << line;
    EXPECT_EQ(g_pCfg->m_general.m_strEntryTimeout, "45");
    EXPECT_EQ(g_pCfg->m_general.m_strListeningPort, "5007");
    EXPECT_EQ(g_pCfg->m_general.m_strXmlApiPort, "5006");
    EXPECT_EQ(g_pCfg->m_general.m_strSyslogPort, "1514");

    // A default-constructed section written by ToXml must reload without a single "General
    // setting" line, so every setting the loader can default is present in what ToXml writes.
    kestrin::CConfigGeneral written;
    written.m_strNetbiosDomain = "CORP";  // no domain-controller lookup
    std::string section;
    written.ToXml(section);
    dir.ClearLog();
    ASSERT_EQ(Load(Doc("<general-settings>\r\n" + section + "</general-settings>\r\n")), 0);
    EXPECT_FALSE(Logged(dir.Log(), "General setting")) << dir.Log();
}

// One row per container: the entry template, how many entries the loader keeps, and the summary
// line it must log.
struct LimitCase {
    const char* container;
    const char* entry;  // one entry line, "%d" replaced by its index
    int limit;
    const char* summary;  // the summary line's start for `limit` entries seen
};

// Every entry of each case is usable, so the lengths show how many were read.
const LimitCase kLimits[] = {
    {"acl-settings", "<acl-entry name=\"a%d\" allow=\"1\" from=\"10.0.0.1\" to=\"10.0.0.2\"/>",
     1024, "Found 1024 ACL config. 1024 processed."},
    {"include-exclude-settings", "<net-entry name=\"n%d\" include=\"1\" address=\"10.0.0.0/8\"/>",
     1024, "Found 1024 include-exclude networks. 1024 processed."},
    {"server-settings", "<server-entry name=\"s%d\" type=\"edirectory\" address=\"h%d\"/>", 256,
     "Found 256 server config."},
    {"custom-securitylog-formats", "<format-entry eventid=\"%d\" name=\"f%d\"/>", 100,
     "Found 100 custom log format config."},
    {"vmmonitor-settings", "<vmsource-entry name=\"v%d\" type=\"VMware-ESXi\" address=\"h\"/>",
     100, "Found 100 VM info source config. 100 processed."},
    {"syslog-profiles",
     "<regex-identifier name=\"p%d\" event-regex=\"login\" address-regex=\"(\\d+)\" "
     "username-regex=\"u=(\\w+)\"/>",
     1024, "Found 1024 Syslog Profile(s) config."},
};

// Maps a container name to the holder list it fills. VM sources are not kept in the holder, so
// that name and any unknown name return 0.
size_t ListLength(const char* container)
{
    std::string c = container;
    if (c == "acl-settings")
        return g_pCfg->m_aclList.size();
    if (c == "include-exclude-settings")
        return g_pCfg->m_incExcNetList.size();
    if (c == "server-settings")
        return g_pCfg->m_serverList.size();
    if (c == "custom-securitylog-formats")
        return g_pCfg->m_customLogFmtList.size();
    if (c == "syslog-profiles")
        return g_pCfg->m_syslogProfileList.size();
    return 0;
}

// Each container is loaded once with exactly its limit and once with one entry more. Both loads
// must keep `limit` entries and log the same summary. For example, 1025 ACL entries still log
// "Found 1024 ACL config. 1024 processed.", so the extra entry is neither counted nor kept.
TEST_F(KaConfigLoad, EveryContainerStopsAtItsLimit)
{
    for (const LimitCase& c : kLimits) {
        for (int n : {c.limit, c.limit + 1}) {
            TearDown();
            SetUp();
            // Zeroed here as well, so each load counts only its own include/exclude networks and
            // VM sources.
            svc.m_incExcNets.clear();
            vm.m_count = 0;
            dir.ClearLog();
            std::string sections = std::string("<") + c.container + ">\r\n" +
                                   Repeat(c.entry, n) + "</" + c.container + ">\r\n";
            ASSERT_EQ(Load(Doc(sections)), 0) << c.container;
            // VM sources are counted by the vm stub's m_count, which goes up once for each source
            // passed to it.
            size_t kept = std::string(c.container) == "vmmonitor-settings"
                              ? vm.m_count
                              : ListLength(c.container);
            EXPECT_EQ(kept, static_cast<size_t>(c.limit)) << c.container << " with " << n;
            EXPECT_TRUE(Logged(dir.Log(), c.summary)) << c.container << " with " << n;
        }
    }
}

TEST_F(KaConfigLoad, SectionsInAnyOrderAndOnlyTheFirstContainer)
{
    // acl-settings may come before general-settings. Only the first acl-settings container is
    // read, so the entry in the second one never loads.
    ASSERT_EQ(Load(Doc("<acl-settings>\r\n"
                       "<acl-entry name=\"second\" allow=\"1\" from=\"1.1.1.1\" to=\"1.1.1.1\"/>\r\n"
                       "</acl-settings>\r\n"
                       "<general-settings><syslog enabled=\"1\"/></general-settings>\r\n"
                       "<acl-settings>\r\n"
                       "<acl-entry name=\"ignored\" allow=\"1\" from=\"2.2.2.2\" to=\"2.2.2.2\"/>\r\n"
                       "</acl-settings>\r\n")),
              0);
    ASSERT_EQ(g_pCfg->m_aclList.size(), 1u);
    EXPECT_EQ(g_pCfg->m_aclList[0]->m_strName, "second");
}

TEST_F(KaConfigLoad, UnusableEntriesAreLoggedAndLeftOut)
{
    ASSERT_EQ(
        Load(Doc("<acl-settings>\r\n"
                 "<acl-entry name=\"mixed\" allow=\"1\" from=\"10.0.0.1\" to=\"::1\"/>\r\n"
                 "<acl-entry name=\"bad\" allow=\"1\" from=\"x\" to=\"10.0.0.1\"/>\r\n"
                 "<acl-entry name=\"good\" allow=\"0\" from=\"10.0.0.1\" to=\"10.0.0.9\"/>\r\n"
                 "</acl-settings>\r\n"
                 "<include-exclude-settings>\r\n"
                 "<net-entry name=\"nolen\" include=\"1\" address=\"10.0.0.1\"/>\r\n"
                 "<net-entry name=\"ok\" include=\"yes\" address=\"10.1.2.3/16\"/>\r\n"
                 "</include-exclude-settings>\r\n"
                 "<server-settings>\r\n"
                 "<server-entry name=\"dc1\" type=\"active-directory\" address=\"dc1\"/>\r\n"
                 "<server-entry name=\"odd\" type=\"Syslog\" address=\"h\"/>\r\n"
                 "<server-entry name=\"ldap\" type=\"ldap\" address=\"h\"/>\r\n"
                 "</server-settings>\r\n")),
        0);
    std::string log = dir.Log();
    // An ACL range that mixes IPv4 and IPv6 fails with error 3, and a value that is not an address
    // fails with error 1. The summary counts all 3 entries but only 1 as processed.
    EXPECT_TRUE(Logged(log, "Failed to process ACL entry mixed(10.0.0.1-::1). error 3!"));
    EXPECT_TRUE(Logged(log, "Failed to process ACL entry bad(x-10.0.0.1). error 1!"));
    EXPECT_TRUE(Logged(log, "Found 3 ACL config. 1 processed."));
    // A network address without a prefix length cannot be converted and is left out, so 1 of 2
    // networks is processed.
    EXPECT_TRUE(Logged(log, "Failed to convert inc/exc network item nolen(10.0.0.1). error 1!"));
    EXPECT_TRUE(Logged(log, "Found 2 include-exclude networks. 1 processed."));
    ASSERT_EQ(svc.m_incExcNets.size(), 1u);
    EXPECT_EQ(svc.m_incExcNets[0].m_include, 0u);  // only "1" includes
    EXPECT_EQ(svc.m_incExcNets[0].m_addr[0], htonl(0x0A010000));

    // A type name the table does not know (the match is exact) loads an eDirectory server.
    ASSERT_EQ(g_pCfg->m_serverList.size(), 3u);
    const struct {
        const char* name;
        int type;
    } servers[] = {{"dc1", kestrin::SERVER_TYPE_ACTIVE_DIRECTORY},
                   {"odd", kestrin::SERVER_TYPE_EDIRECTORY},
                   {"ldap", kestrin::SERVER_TYPE_EDIRECTORY}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_pCfg->m_serverList[i]->m_strName, servers[i].name);
        EXPECT_EQ(g_pCfg->m_serverList[i]->m_nType, servers[i].type) << servers[i].name;
    }
    // dc1 sets the Active Directory flag, and odd and ldap set the eDirectory flag. "Syslog" with
    // a capital S is not the syslog type, so no syslog server is created.
    EXPECT_EQ(svc.m_adEnabled, 1u);
    EXPECT_EQ(svc.m_edirEnabled, 1u);
    EXPECT_TRUE(g_pCfg->m_syslogServerList.empty());
    EXPECT_TRUE(Logged(log, "Server odd has the unknown type Syslog and is loaded as an eDirectory"));
}

// F2 tests escaped delimiters. F4, F0 and Fx have unusable address-per-log values, and F3's " 3"
// has a leading space. R is a valid regex profile, and Bad's address-regex "(" cannot compile.
const char* kProfiles =
    "<syslog-profiles>\r\n"
    "<field-identifier name=\"F2\" event-string=\"auth\" address-delimiter=\"\\t\\s\" "
    "address-prefix=\"ip=\" username-delimiter=\"\\s\\t\" username-prefix=\"user=\" "
    "address-per-log=\"2\"/>\r\n"
    "<field-identifier name=\"F4\" address-per-log=\"4\"/>\r\n"
    "<field-identifier name=\"F0\" address-per-log=\"0\"/>\r\n"
    "<field-identifier name=\"Fx\" address-per-log=\"many\"/>\r\n"
    "<field-identifier name=\"F3\" address-per-log=\" 3\"/>\r\n"
    "<regex-identifier name=\"R\" event-regex=\"login\" address-regex=\"ip=(\\S+)\" "
    "username-regex=\"user=(\\S+)\"/>\r\n"
    "<regex-identifier name=\"Bad\" event-regex=\"ok\" address-regex=\"(\" "
    "username-regex=\"x\"/>\r\n"
    "</syslog-profiles>\r\n";

TEST_F(KaConfigLoad, SyslogProfilesAreCheckedCompiledAndOrdered)
{
    // Only R, F2 and F3 survive. Regex profiles come before field profiles, and each kind keeps
    // its file order.
    ASSERT_EQ(Load(Doc(kProfiles)), 0);
    std::vector<std::string> names;
    for (auto* p : g_pCfg->m_syslogProfileList)
        names.push_back(p->m_strName);
    EXPECT_EQ(names, (std::vector<std::string>{"R", "F2", "F3"}));  // REGEX first
    std::string log = dir.Log();
    // 0, 4 and a value that is not a number are refused, while 2 and " 3" are accepted along with
    // the default of 1.
    for (const char* bad : {"F4", "F0", "Fx"})
        EXPECT_TRUE(Logged(log, std::string("LoadSyslogProfile: Syslog Profile (") + bad +
                                    ") failed has invalid Max Address Per Log"))
            << bad;
    // PCRE reports the unclosed "(" at offset 1, the end of the pattern, and the log line ends
    // with the profile's name.
    EXPECT_TRUE(Logged(log, "Address regex compilation failed at offset 1: "));
    EXPECT_TRUE(Logged(log, "for profile 'Bad'.\n"));
    EXPECT_TRUE(Logged(log, "LoadSyslogProfile: Syslog Profile (Bad) failed regex compilation"));

    // R is first because of the ordering above. Its compiled patterns come with extra data that
    // carries a match limit.
    CConfigSyslogProfileService* r = g_pCfg->m_syslogProfileList[0];
    ASSERT_NE(r->m_eventRe, nullptr);
    ASSERT_NE(r->m_addressExtra, nullptr);
    EXPECT_NE(r->m_addressExtra->flags & PCRE_EXTRA_MATCH_LIMIT, 0u);
    int ov[6];
    const char msg[] = "login ip=10.1.1.1 user=bob";
    // A return of 2 means the whole match plus one capture group. ov[2] and ov[3] bound group 1,
    // and the length excludes the terminating null.
    ASSERT_EQ(pcre_exec(r->m_addressRe, r->m_addressExtra, msg, sizeof(msg) - 1, 0, 0, ov, 6), 2);
    EXPECT_EQ(std::string(msg + ov[2], msg + ov[3]), "10.1.1.1");

    CConfigSyslogProfileService* f2 = g_pCfg->m_syslogProfileList[1];
    // "\t\s" in the attribute becomes a tab followed by a space, in the order written.
    EXPECT_EQ(f2->m_strAddressDelimiter, "\t ");
    EXPECT_EQ(f2->m_strUserNameDelimiter, " \t");
}

TEST_F(KaConfigLoad, HostileRegexHitsTheMatchLimit)
{
    // With "(a+)+$", a run of 'a's followed by '!' backtracks exponentially. The match limit set
    // at load must make pcre_exec stop with an error instead of running on.
    ASSERT_EQ(Load(Doc("<syslog-profiles>\r\n<regex-identifier name=\"R\" event-regex=\"(a+)+$\" "
                       "address-regex=\"x\" username-regex=\"y\"/>\r\n</syslog-profiles>\r\n")),
              0);
    ASSERT_EQ(g_pCfg->m_syslogProfileList.size(), 1u);
    CConfigSyslogProfileService* r = g_pCfg->m_syslogProfileList[0];
    std::string msg(40, 'a');
    msg += '!';
    int ov[30];
    int rc = pcre_exec(r->m_eventRe, r->m_eventExtra, msg.data(), static_cast<int>(msg.size()),
                       0, 0, ov, 30);
    // Either limit error is accepted, since which limit is hit first depends on how PCRE was
    // built.
    EXPECT_TRUE(rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) << rc;
}

TEST_F(KaConfigLoad, SyslogServersLinkTheirProfiles)
{
    ASSERT_EQ(
        Load(Doc(std::string(kProfiles) +
                 "<server-settings>\r\n"
                 "<server-entry name=\"legacy\" type=\"syslog\" address=\"10.0.0.1\" "
                 "syslog-profile=\"R\"/>\r\n"
                 "<server-entry name=\"both\" type=\"syslog\" address=\"10.0.0.1\">\r\n"
                 "<syslog-parse-profile profile-name=\"F2\" profile-type=\"logout\"/>\r\n"
                 "<syslog-parse-profile profile-name=\"R\" profile-type=\"Logout\"/>\r\n"
                 "<syslog-parse-profile profile-name=\"R\" profile-type=\"Login\"/>\r\n"
                 "<syslog-parse-profile profile-name=\"missing\" profile-type=\"Login\"/>\r\n"
                 "</server-entry>\r\n"
                 "<server-entry name=\"nothing\" type=\"syslog\" address=\"10.0.0.2\" "
                 "syslog-profile=\"missing\"/>\r\n"
                 "<server-entry name=\"noaddr\" type=\"syslog\" address=\"host\" "
                 "syslog-profile=\"R\"/>\r\n"
                 "<server-entry name=\"v6\" type=\"syslog\" address=\"2001:db8::7\" "
                 "syslog-profile=\"F3\"/>\r\n"
                 "</server-settings>\r\n")),
        0);
    auto& servers = g_pCfg->m_syslogServerList;
    // Five entries go in and three come out. "nothing" is dropped because its only profile does
    // not exist, and "noaddr" because "host" is not an IP literal.
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0]->m_strName, "legacy");
    EXPECT_EQ(servers[1]->m_strName, "both");  // kept although its last name matched nothing
    EXPECT_EQ(servers[2]->m_strName, "v6");
    // Syslog servers go only to the syslog list, never to m_serverList, so the server summary
    // counts 0.
    EXPECT_TRUE(g_pCfg->m_serverList.empty());
    std::string log = dir.Log();
    // In "both", the second name R is dropped as a duplicate even though its type differs. The
    // first R, typed "Logout", is the one kept.
    EXPECT_TRUE(Logged(log, "Found duplicate syslog-profile R. Discarding it\n"));
    EXPECT_TRUE(Logged(log, "failed to store ip address (host) in inx format\n"));
    EXPECT_TRUE(Logged(log, "Discovered Syslog Server (legacy)\r\n"));
    EXPECT_TRUE(Logged(log, "Found 0 server config.\r\n"));

    // The legacy syslog-profile attribute yields one parse profile of login type.
    ASSERT_EQ(servers[0]->m_parseProfiles.size(), 1u);
    EXPECT_EQ(servers[0]->m_parseProfiles[0].m_nProfileType, kestrin::SYSLOG_PARSE_PROFILE_LOGIN);
    const auto& both = servers[1]->m_parseProfiles;
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].m_profile.m_strName, "F2");
    EXPECT_EQ(both[0].m_nProfileType, kestrin::SYSLOG_PARSE_PROFILE_LOGIN);  // only "Logout" is logout
    EXPECT_EQ(both[1].m_pProfile->m_strName, "R");
    EXPECT_EQ(both[1].m_nProfileType, kestrin::SYSLOG_PARSE_PROFILE_LOGOUT);
    EXPECT_EQ(both[1].m_pProfile->m_refCount.load(), 3);  // holder + two elements

    // The first server in file order wins; each find takes a reference.
    uint32_t key[4] = {0, 0, htonl(0xFFFF), htonl(0x0A000001)};
    CConfigSyslogServerService* found = FindSyslogServer(key);
    ASSERT_EQ(found, servers[0]);
    // The holder's reference of 1 plus the find's makes 2, and the release brings it back to 1.
    EXPECT_EQ(found->m_refCount.load(), 2);
    ReleaseSyslogServer(found);
    EXPECT_EQ(found->m_refCount.load(), 1);
    // 2001:db8::7 as four words in network order, which matches "v6".
    uint32_t v6[4] = {htonl(0x20010db8), 0, 0, htonl(7)};
    EXPECT_EQ(FindSyslogServer(v6), servers[2]);
    // Drops the reference taken by the IPv6 find.
    ReleaseSyslogServer(servers[2]);
    uint32_t other[4] = {0, 0, htonl(0xFFFF), htonl(0x0A000002)};
    EXPECT_EQ(FindSyslogServer(other), nullptr);
}

TEST_F(KaConfigLoad, ServerEntryKeepsTwentyProfileNames)
{
    // A non-syslog server keeps its profile names, and its address "not-converted" does not stop
    // it loading.
    ASSERT_EQ(Load(Doc("<server-settings>\r\n<server-entry name=\"dc\" type=\"exchange\" "
                       "address=\"not-converted\">\r\n" +
                       Repeat("<syslog-parse-profile profile-name=\"p%d\" profile-type=\"Login\"/>",
                              25) +
                       "</server-entry>\r\n</server-settings>\r\n")),
              0);
    ASSERT_EQ(g_pCfg->m_serverList.size(), 1u);
    // Of 25 names, the first 20 (p0 to p19) are kept.
    EXPECT_EQ(g_pCfg->m_serverList[0]->m_profileNames.size(), 20u);
    EXPECT_EQ(g_pCfg->m_serverList[0]->m_profileNames.back(), "p19");
    std::string log = dir.Log();
    const std::string line = "Found more than allowed (20) syslog-profiles for syslog server."
                             "(Keeping first 20 syslog-profiles)";
    size_t count = 0;
    // Counts every occurrence, restarting just past the last hit. The warning appears once per
    // name over the limit, 25 − 20 = 5.
    for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1))
        ++count;
    EXPECT_EQ(count, 5u);
}

TEST_F(KaConfigLoad, HolderKeepsRecordsStillInUse)
{
    ASSERT_EQ(Load(Doc(std::string(kProfiles) +
                       "<server-settings>\r\n<server-entry name=\"s\" type=\"syslog\" "
                       "address=\"10.0.0.1\" syslog-profile=\"R\"/>\r\n</server-settings>\r\n")),
              0);
    uint32_t key[4] = {0, 0, htonl(0xFFFF), htonl(0x0A000001)};
    // Two finds on the same key return the same server, each taking its own reference.
    CConfigSyslogServerService* a = FindSyslogServer(key);
    CConfigSyslogServerService* b = FindSyslogServer(key);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a, b);
    delete g_pCfg;  // two users still hold the server: it must survive
    g_pCfg = nullptr;
    // After the holder lets go, the log shows the two references from the finds on the server. R
    // shows one reference, which is the server's link to it.
    EXPECT_TRUE(Logged(dir.Log(), "SyslogServer (s) still has (2) references\r\n"));
    EXPECT_TRUE(Logged(dir.Log(), "SyslogProfile (R) still has (1) references\r\n"));
    // The server is still readable after the holder is gone, and the two releases drop its last
    // references.
    EXPECT_EQ(a->m_strName, "s");
    ReleaseSyslogServer(a);
    ReleaseSyslogServer(b);
}

TEST_F(KaConfigLoad, MovedPasswordsAreBlankedAndNothingElseChanges)
{
    std::string enc = "Secret!";
    // EncryptPassword works on the string in place and returns 0 on success.
    ASSERT_EQ(kestrin::EncryptPassword(enc), 0);
    // The comment, single quotes, double space and "<acl-settings >" check that the write-back
    // changes nothing but the password value.
    const std::string before =
        Doc("<!-- kept -->\r\n<general-settings>\r\n"
            "  <authentication username=\"svc\" password='" + enc + "'  dnsdomain=\"corp.example\""
            " netbiosdomain=\"CORP\"/>\r\n"
            "</general-settings>\r\n"
            "<acl-settings >\r\n<acl-entry name=\"x\" allow=\"1\" from=\"1.1.1.1\" to=\"1.1.1.2\"/>"
            "\r\n</acl-settings>\r\n");
    ASSERT_EQ(Load(before), 0);
    std::string after = dir.Read("KestrinAgentConfig.xml");
    std::string expected = before;
    // Only the encrypted value is removed, leaving password='' with its quotes.
    expected.replace(expected.find(enc), enc.size(), "");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(Logged(dir.Log(), "Updated 1 passwords. Removing from config file.\n"));
    // The holder keeps the decrypted password in memory.
    EXPECT_EQ(g_pCfg->m_general.m_strPassword, "Secret!");

    // The next start finds nothing left to move and leaves the file alone.
    TearDown();
    SetUp();
    dir.ClearLog();
    // The second start reads an empty password from the file.
    ASSERT_EQ(svc.LoadConfig(), 0);
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), expected);
    EXPECT_FALSE(Logged(dir.Log(), "Updated "));
    EXPECT_EQ(g_pCfg->m_general.m_strPassword, "Secret!");  // from the credential store
}

// Passwords typed in the clear are the passwords (whatever characters they are made of): the
// agent runs with them, keeps them protected in the store and has them at the next start.
TEST_F(KaConfigLoad, ClearPasswordsAreMovedAndStayUsable)
{
    const std::string before =
        Doc("<general-settings>\r\n"
            "<authentication username=\"svc\" password=\"Winter2025Base64Only22\" netbiosdomain=\"CORP\"/>\r\n"
            "<edirectory bind-dn=\"cn=a\" bind-password=\"b&amp;ind pw\"/>\r\n"
            "</general-settings>\r\n");
    // Both the account password and the bind password were clear, so 2 are moved. "&amp;" in the
    // file is read as "&".
    ASSERT_EQ(Load(before), 0);
    EXPECT_TRUE(Logged(dir.Log(), "Updated 2 passwords. Removing from config file.\n"));
    EXPECT_EQ(g_pCfg->m_general.m_strPassword, "Winter2025Base64Only22");
    EXPECT_EQ(g_pCfg->m_general.m_strBindPassword, "b&ind pw");
    // m_strPasswordEnc holds the protected form, and DecryptPassword turns it back into the clear
    // text.
    std::string enc = g_pCfg->m_general.m_strPasswordEnc;
    ASSERT_EQ(kestrin::DecryptPassword(enc), 0) << "kept in protected form";
    EXPECT_EQ(enc, "Winter2025Base64Only22");
    const std::string after = dir.Read("KestrinAgentConfig.xml");
    // Nothing of the clear value is left in the file.
    EXPECT_EQ(after.find("Winter2025"), std::string::npos) << after;

    TearDown();
    SetUp();
    // A fresh start gets both passwords back even though the file no longer has them.
    ASSERT_EQ(svc.LoadConfig(), 0);
    EXPECT_EQ(g_pCfg->m_general.m_strPassword, "Winter2025Base64Only22");
    EXPECT_EQ(g_pCfg->m_general.m_strBindPassword, "b&ind pw");
}

// Clear passwords that cannot be protected (a control character, bytes that are not UTF-8) stay
// in the file as they are, every start runs with them, and the account password reaches the
// credential agent's link as it stands.
TEST_F(KaConfigLoad, PasswordsThatCannotBeProtectedStayInTheFile)
{
    // \xE4 is byte 2 (counting from 1) and cannot begin valid UTF-8 here. The tab is byte 4 of
    // "Tab\tpw1".
    const std::string before =
        Doc("<general-settings>\r\n"
            "<authentication username=\"svc\" password=\"P\xE4ss\" netbiosdomain=\"CORP\"/>\r\n"
            "<edirectory bind-dn=\"cn=a\" bind-password=\"Tab\tpw1\"/>\r\n"
            "</general-settings>\r\n");
    // The first pass loads the file and the second is a fresh start on the same file. Both must
    // leave it unchanged and log the same reasons.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        if (start == 0) {
            ASSERT_EQ(Load(before), 0);
        } else {
            TearDown();
            SetUp();
            dir.ClearLog();
            ASSERT_EQ(svc.LoadConfig(), 0);
        }
        EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), before);
        EXPECT_FALSE(Logged(dir.Log(), "Updated "));
        EXPECT_TRUE(Logged(dir.Log(), "The password QRVN_KaService/authentication stays in the clear in the "
                                      "configuration file: its byte 2 is not UTF-8\r\n"))
            << dir.Log();
        EXPECT_TRUE(Logged(dir.Log(), "The password QRVN_KaService/eDirectory stays in the clear in the "
                                      "configuration file: its byte 4 is a control character\r\n"));
        EXPECT_EQ(g_pCfg->m_general.m_strPassword, "P\xE4ss");
        EXPECT_EQ(g_pCfg->m_general.m_strBindPassword, "Tab\tpw1");
        std::string forLink;
        // The credential agent's link gets the account password exactly as it stands in the file.
        GetCredConfigPassword(g_pCfg->m_general, forLink);
        EXPECT_EQ(forLink, "P\xE4ss");
    }
}

TEST_F(KaConfigLoad, FailedWriteBackLeavesTheFileIntact)
{
    std::string enc = "Secret!";
    ASSERT_EQ(kestrin::EncryptPassword(enc), 0);
    // Larger than the file-size limit below, while the debug log stays under it.
    const std::string before =
        Doc("<!-- " + std::string(64 * 1024, 'x') + " -->\r\n<general-settings>\r\n"
            "<authentication username=\"svc\" password=\"" + enc + "\" netbiosdomain=\"C\"/>"
            "\r\n</general-settings>\r\n");
    dir.Write("KestrinAgentConfig.xml", before);
    dir.ClearLog();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action for SIGXFSZ ends the process. Ignoring it makes a write past the limit
    // fail with an error instead, which the load must then handle.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 32 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = svc.LoadConfig();
    // The limit and handler are restored at once, so the checks below and later tests write
    // normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    // A failed write-back does not fail the load. The original file is untouched, and the loop
    // below checks that no file with ".tmp" in its name is left in the directory.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dir.Read("KestrinAgentConfig.xml"), before);
    EXPECT_TRUE(Logged(dir.Log(), "Remove password from config file failed with error "));
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

struct AclCase {
    std::vector<std::array<const char*, 3>> entries;  // allow ("1"/"0"), from, to
    const char* peer;
    int allowed;
};

TEST_F(KaConfigLoad, AllowListDecisions)
{
    const AclCase cases[] = {
        {{}, "10.0.0.5", 1},
        {{}, "::1", 1},
        {{{"1", "10.0.0.0", "10.0.0.255"}}, "::1", 0},
        {{{"0", "10.0.0.5", "10.0.0.5"}, {"1", "10.0.0.0", "10.0.0.255"}}, "10.0.0.5", 0},
        {{{"0", "10.0.0.5", "10.0.0.5"}, {"1", "10.0.0.0", "10.0.0.255"}}, "10.0.0.6", 1},
        {{{"1", "10.0.0.0", "10.0.0.255"}, {"0", "10.0.0.5", "10.0.0.5"}}, "10.0.0.5", 1},
        {{{"1", "1.0.0.0", "255.255.255.255"}}, "200.0.0.1", 1},
        {{{"1", "1.0.0.0", "255.255.255.255"}}, "0.255.255.255", 0},
        {{{"1", "10.0.0.0", "10.0.0.255"}}, "10.0.1.0", 0},
        {{{"1", "2001:db8::", "2001:db8::ffff"}}, "2001:db8::1:0", 0},
        {{{"1", "2001:db8::", "2001:db8::ffff"}}, "2001:db8::abcd", 1},
        {{{"1", "2001:db8::", "2001:db9::"}}, "2001:db8:ffff:ffff::1", 1},
        {{{"1", "10.0.0.0", "10.255.255.255"}}, "::ffff:10.0.0.1", 0},
    };
    for (const AclCase& c : cases) {
        // A fresh fixture for each case, so entries from the previous case do not remain.
        TearDown();
        SetUp();
        std::string acl = "<acl-settings>\r\n";
        for (const auto& e : c.entries)
            acl += std::string("<acl-entry name=\"e\" allow=\"") + e[0] + "\" from=\"" + e[1] +
                   "\" to=\"" + e[2] + "\"/>\r\n";
        acl += "</acl-settings>\r\n";
        ASSERT_EQ(Load(Doc(acl)), 0);
        sockaddr_storage ss{};
        // A colon in the peer text selects IPv6; anything else is parsed as IPv4.
        if (strchr(c.peer, ':') != nullptr) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.peer, &a->sin6_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, c.peer, &a->sin_addr);
        }
        EXPECT_EQ(CheckAcl(reinterpret_cast<sockaddr*>(&ss)), c.allowed)
            << c.peer << " against " << c.entries.size() << " entries";
    }
    EXPECT_EQ(CheckAcl(nullptr), 0);  // a null peer is refused by a non-empty list
}

}  // namespace
