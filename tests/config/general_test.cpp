#include "common/config/ConfigGeneral.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/Markup.h"
#include "tests/config/support/ConfigFakes.h"

#include <algorithm>
#include <climits>
#include <functional>

using namespace kestrin;

namespace {

// Targets in m_store.creds under which the authentication and eDirectory bind passwords are
// stored; each holds the protected text, not the plain one.
const char kAuthTarget[] = "QRVN_KaService/authentication";
const char kEdirTarget[] = "QRVN_KaService/eDirectory";

class GeneralTest : public ConfigFixture {
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        // Overwriting both variables makes the constructor's default account the same on every
        // host. DefaultUserNameWithoutTheWindowsEnvironment changes them per case.
        setenv("USERNAME", "svc", 1);
        setenv("USERDNSDOMAIN", "CORP.EXAMPLE", 1);
    }

    // Reads the children into cfg from a general-settings element; keeps the document.
    int Read(const std::string& children, CConfigGeneral& cfg, int movePasswords = 0)
    {
        // SetDoc replaces the whole document, so m_xml keeps only the last read's document, with
        // whatever FromXml blanked in it.
        m_xml.SetDoc("<general-settings>" + children + "</general-settings>");
        // Printing the children names the failing case when the element is not found.
        EXPECT_TRUE(m_xml.FindElem("general-settings")) << children;
        return cfg.FromXml(m_xml, movePasswords);
    }

    // EncryptPassword works in place and returns 0 on success. Its output is what ToXml writes and
    // what the store holds, so expected attributes and store entries are built with it.
    static std::string Protect(const std::string& plain)
    {
        std::string text = plain;
        EXPECT_EQ(EncryptPassword(text), 0);
        return text;
    }

    CMarkup m_xml;
};

}  // namespace

TEST_F(GeneralTest, NewObjectWritesElevenDefaultLines)
{
    // A fresh object still holds empty passwords, so ToXml writes no password attributes. It
    // leaves out the log-file and incremental-group-query elements and the search-revert-time
    // attribute while they hold their defaults.
    CConfigGeneral cfg;
    std::string out;
    ASSERT_EQ(cfg.ToXml(out), 0);
    EXPECT_EQ(out,
              "<authentication username=\"svc@CORP.EXAMPLE\" dnsdomain=\"\" netbiosdomain=\"\"/>\r\n"
              "<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\" "
              "session-enabled=\"0\" session-interval=\"10\" edir-interval=\"30\"/>\r\n"
              "<probing wmi-enabled=\"0\" interval=\"20\" init-retry-delay=\"3\" winrm-port=\"5986\" "
              "verify-certificate=\"1\"/>\r\n"
              "<timeout enabled=\"1\" entry-timeout=\"45\"/>\r\n"
              "<listening-port>5007</listening-port>\r\n"
              "<xml-api enabled=\"0\" xml-api-port=\"5006\"/>\r\n"
              "<syslog-listening enabled=\"0\" syslog-port=\"514\"/>\r\n"
              "<ip-cache enabled=\"1\"/>\r\n"
              "<edirectory base-dn=\"\" bind-dn=\"\" search-filter=\"(objectClass=Person)\" "
              "domain-prefix=\"\" login-name-attribute=\"uniqueID\" "
              "login-address-attribute=\"networkAddress\" login-time-attribute=\"loginTime\" "
              "use-ssl=\"1\" verify-certificate=\"0\"/>\r\n"
              "<credentials_path enabled=\"0\" path=\"\"/>\r\n"
              "<credentials_rodc enabled=\"0\" interval=\"\" auto-discover-replication-policy=\"0\" "
              "cacheable-dn=\"\"/>\r\n");
    EXPECT_EQ(cfg.m_bPasswordStored, 0);
    // Two deletes mean ToXml deletes the authentication and bind targets when each password is
    // empty, not only when it changes.
    EXPECT_EQ(m_store.deletes, 2) << "both empty passwords delete their credentials";

    // An element without children changes nothing, looks nothing up and reads no credential.
    CConfigGeneral again;
    // Resetting the counter makes the check below count only this read.
    m_store.reads = 0;
    // Without an authentication element there is no NetBIOS lookup and no store read. Contrast
    // NetbiosNameIsLookedUpWhenMissing, where an empty authentication element causes both.
    EXPECT_EQ(Read("", again), 0);
    std::string out2;
    again.ToXml(out2);
    EXPECT_EQ(out2, out);
    EXPECT_EQ(m_locator.calls, 0);
    EXPECT_EQ(m_store.reads, 0);
}

TEST_F(GeneralTest, ReadsAttributesAsEachIsDefined)
{
    using Get = std::function<std::string(const CConfigGeneral&)>;
    // to_string renders flags and numbers, so each getter can join them with string members into
    // one comparable text.
    auto num = [](auto v) { return std::to_string(v); };
    // Each case pairs the children to read with a getter that renders the checked members. For
    // log-file sizes in MiB, 100 gives 100 × 1048576 = 104857600 and the default is 52428800.
    // Sizes of 4096 and above read as 4293918720, that is 4095 × 1048576. A search revert time of
    // 4294967311, which is 2^32 + 15, saturates to 2147483647 instead of wrapping to 15.
    const struct {
        const char* children;
        Get get;
        const char* expected;
    } cases[] = {
        // not-0 flags; a missing or empty setting reads as its default
        {"<server-monitor/>", [&](auto& c) { return num(c.m_bSecurityLogEnabled) + num(c.m_bSessionEnabled) + "|" + c.m_strSecurityLogInterval + "|" + c.m_strSessionInterval + "|" + c.m_strEdirInterval; }, "10|1|10|30"},
        {"<server-monitor security-log-enabled=\"0\" session-enabled=\"yes\" session-interval=\"7\"/>", [&](auto& c) { return num(c.m_bSecurityLogEnabled) + num(c.m_bSessionEnabled) + c.m_strSessionInterval; }, "017"},
        // equals-1 flags
        {"<probing/>", [&](auto& c) { return num(c.m_bWmiEnabled) + "|" + c.m_strProbeInterval + "|" + c.m_strInitRetryDelay; }, "0|20|3"},
        {"<probing wmi-enabled=\"1\" interval=\"9\" init-retry-delay=\"\"/>", [&](auto& c) { return num(c.m_bWmiEnabled) + c.m_strProbeInterval + c.m_strInitRetryDelay; }, "193"},
        {"<probing wmi-enabled=\"true\" init-retry-delay=\"8\"/>", [&](auto& c) { return num(c.m_bWmiEnabled) + c.m_strInitRetryDelay; }, "08"},
        // the probes' port falls back to 5986; certificates are verified unless "0" says not
        {"<probing/>", [&](auto& c) { return c.m_strWinRmPort + "|" + num(c.m_bProbeVerifyCert); }, "5986|1"},
        {"<probing winrm-port=\"15986\" verify-certificate=\"0\"/>", [&](auto& c) { return c.m_strWinRmPort + "|" + num(c.m_bProbeVerifyCert); }, "15986|0"},
        {"<timeout/>", [&](auto& c) { return num(c.m_bTimeoutEnabled) + "|" + c.m_strEntryTimeout; }, "1|45"},
        {"<timeout enabled=\"yes\" entry-timeout=\"\"/>", [&](auto& c) { return num(c.m_bTimeoutEnabled) + "|" + c.m_strEntryTimeout; }, "0|45"},
        {"<listening-port>6001</listening-port>", [&](auto& c) { return c.m_strListeningPort; }, "6001"},
        // a number without the blanks around it; blanks alone are an empty value
        {"<listening-port>\r\n  6001\r\n</listening-port>", [&](auto& c) { return c.m_strListeningPort; }, "6001"},
        {"<listening-port> \t </listening-port>", [&](auto& c) { return c.m_strListeningPort; }, "5007"},
        {"<xml-api xml-api-port=\"27807 \"/><syslog-listening syslog-port=\"\t1514\"/><timeout entry-timeout=\" \"/>", [&](auto& c) { return c.m_strXmlApiPort + "|" + c.m_strSyslogPort + "|" + c.m_strEntryTimeout; }, "27807|1514|45"},
        {"<server-monitor security-log-interval=\" 2 \" session-interval=\"3\n\" edir-interval=\"\r\n\"/><probing interval=\" 9\" init-retry-delay=\"4 \" winrm-port=\" 15986 \"/>", [&](auto& c) { return c.m_strSecurityLogInterval + c.m_strSessionInterval + c.m_strEdirInterval + "|" + c.m_strProbeInterval + c.m_strInitRetryDelay + c.m_strWinRmPort; }, "2330|9415986"},
        {"<credentials_rodc interval=\" 60 \"/>", [&](auto& c) { return c.m_strRodcInterval; }, "60"},
        {"<xml-api enabled=\"1\" xml-api-port=\"7000\"/><syslog-listening enabled=\"1\" syslog-port=\"1514\"/>", [&](auto& c) { return num(c.m_bXmlApiEnabled) + c.m_strXmlApiPort + num(c.m_bSyslogEnabled) + c.m_strSyslogPort; }, "1700011514"},
        {"<ip-cache enabled=\"0\"/><machine-event enabled=\"1\"/>", [&](auto& c) { return num(c.m_bIpCacheEnabled) + num(c.m_bMachineEvent); }, "01"},
        {"<incremental-group-query enabled=\"0\"/>", [&](auto& c) { return num(c.m_bIncrementalGroupQuery); }, "0"},
        // the order of children does not matter, the first of a name counts
        {"<timeout enabled=\"1\" entry-timeout=\"5\"/><ip-cache/><timeout entry-timeout=\"6\"/>", [&](auto& c) { return c.m_strEntryTimeout; }, "5"},
        // an empty edirectory element keeps the defaults
        {"<edirectory/>", [&](auto& c) { return c.m_strSearchFilter + "|" + c.m_strLoginNameAttr + c.m_strLoginAddressAttr + c.m_strLoginTimeAttr + "|" + num(c.m_bUseSsl) + num(c.m_nSearchRevertTime); }, "(objectClass=Person)|uniqueIDnetworkAddressloginTime|10"},
        {"<edirectory search-revert-time=\"15\" use-ssl=\"1\" verify-certificate=\"1\"/>", [&](auto& c) { return num(c.m_nSearchRevertTime) + num(c.m_bUseSsl) + num(c.m_bVerifyCertificate); }, "1511"},
        // numbers convert as the Windows conversion does, saturating instead of wrapping
        {"<edirectory search-revert-time=\" -3x\"/>", [&](auto& c) { return num(c.m_nSearchRevertTime); }, "-3"},
        {"<edirectory search-revert-time=\"4294967311\"/>", [&](auto& c) { return num(c.m_nSearchRevertTime); }, "2147483647"},
        {"<edirectory search-revert-time=\"-99999999999\"/>", [&](auto& c) { return num(c.m_nSearchRevertTime); }, "-2147483648"},
        // taken when non-empty
        {"<authentication username=\"\" dnsdomain=\"\" netbiosdomain=\"x\"/>", [&](auto& c) { return c.m_strUserName + "|" + c.m_strNetbiosDomain; }, "svc@CORP.EXAMPLE|x"},
        {"<credentials_path enabled=\"\" path=\"\"/><credentials_rodc enabled=\"\" interval=\"\"/>", [&](auto& c) { return num(c.m_bCredPathEnabled) + c.m_strCredPath + num(c.m_bCredRodcEnabled) + c.m_strRodcInterval; }, "00"},
        {"<credentials_path enabled=\"1\" path=\"/srv/creds.xml\"/>", [&](auto& c) { return num(c.m_bCredPathEnabled) + c.m_strCredPath; }, "1/srv/creds.xml"},
        {"<credentials_path enabled=\"yes\"/>", [&](auto& c) { return num(c.m_bCredPathEnabled); }, "0"},
        {"<credentials_rodc enabled=\"1\" cacheable-dn=\"cn=x\" interval=\"60\"/>", [&](auto& c) { return num(c.m_bCredRodcEnabled) + c.m_strCacheableDn + c.m_strRodcInterval; }, "1cn=x60"},
        // the debug-log size in MiB: unusable sizes keep the default, huge ones do not wrap
        {"<log-file size=\"100\"/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "104857600"},
        {"<log-file/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "52428800"},
        {"<log-file size=\"lots\"/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "52428800"},
        {"<log-file size=\"0\"/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "52428800"},
        {"<log-file size=\"-5\"/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "52428800"},
        {"<log-file size=\"4096\"/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "4293918720"},
        {"<log-file size=\"99999999999\"/>", [&](auto& c) { return num(c.m_nLogFileSize); }, "4293918720"},
    };
    // A fresh object per case keeps one case's values and noted defaults out of the next.
    for (const auto& c : cases) {
        CConfigGeneral cfg;
        EXPECT_EQ(Read(c.children, cfg), 0);
        EXPECT_EQ(c.get(cfg), c.expected) << c.children;
    }
}

// Each default a reading takes is noted by its setting: a missing attribute, an empty one and
// an element left out whole alike; a section as it is written takes none.
TEST_F(GeneralTest, DefaultsTakenAreNotedAlikeForAMissingElementAndAMissingAttribute)
{
    // Returns the (setting, default) pairs that the read recorded in m_takenDefaults.
    auto taken = [&](const std::string& children) {
        CConfigGeneral cfg;
        Read(children, cfg);
        return cfg.m_takenDefaults;
    };
    // True when every expected pair appears somewhere in the list; order and extra entries are
    // ignored, so each check names only the pairs it cares about.
    auto holds = [](const TakenDefaults& list, const TakenDefaults& expected) {
        for (const auto& e : expected)
            if (std::find(list.begin(), list.end(), e) == list.end())
                return false;
        return true;
    };
    const TakenDefaults timeout = {{"timeout enabled", "1"}, {"timeout entry-timeout", "45"}};
    // An empty attribute and one of only blanks count as missing. <ip-cache/> shows that a timeout
    // element left out entirely still notes both timeout defaults.
    for (const char* children : {"<timeout/>", "<timeout enabled=\"\" entry-timeout=\" \"/>", "<ip-cache/>"})
        EXPECT_TRUE(holds(taken(children), timeout)) << children;
    // Explicit values note nothing for their settings, each checked on its own so neither can hide
    // the other.
    EXPECT_FALSE(holds(taken("<timeout enabled=\"0\" entry-timeout=\"30\"/>"), {timeout[0]}));
    EXPECT_FALSE(holds(taken("<timeout enabled=\"0\" entry-timeout=\"30\"/>"), {timeout[1]}));
    EXPECT_TRUE(holds(taken(""), {{"listening-port", "5007"},
                                  {"xml-api xml-api-port", "5006"},
                                  {"syslog-listening syslog-port", "514"},
                                  {"server-monitor edir-interval", "30"},
                                  {"probing winrm-port", "5986"},
                                  {"ip-cache enabled", "1"},
                                  {"edirectory search-filter", "(objectClass=Person)"}}));

    CConfigGeneral written;
    // A non-empty NetBIOS domain keeps the read from looking one up. ToXml writes every other
    // setting explicitly, leaving out only elements that hold defaults, so reading the section
    // back notes no default.
    written.m_strNetbiosDomain = "CORP";
    std::string section;
    written.ToXml(section);
    EXPECT_EQ(taken(section), TakenDefaults{}) << "elements written only when not their default take none";
}

TEST_F(GeneralTest, EveryMemberSurvivesASaveAndALoad)
{
    CConfigGeneral cfg;
    // Hostile texts: a quote or "<" must not break the file, entity texts stay texts.
    const std::string hostile = "a\"b<c>&d'e &lt; \xC3\xA9";
    cfg.m_strUserName = "user" + hostile;
    cfg.m_strDnsDomain = "corp.example";
    cfg.m_strNetbiosDomain = "corp" + hostile;
    cfg.m_bSecurityLogEnabled = 0;
    cfg.m_strSecurityLogInterval = "2";
    cfg.m_bSessionEnabled = 1;
    cfg.m_strSessionInterval = "11";
    cfg.m_bWmiEnabled = 1;
    cfg.m_strProbeInterval = "21";
    cfg.m_strInitRetryDelay = "4";
    cfg.m_bTimeoutEnabled = 0;
    cfg.m_strEntryTimeout = "46";
    cfg.m_strListeningPort = "<5008&";
    cfg.m_bXmlApiEnabled = 1;
    cfg.m_strXmlApiPort = "5009";
    cfg.m_bSyslogEnabled = 1;
    cfg.m_strSyslogPort = "515";
    cfg.m_strBaseDn = "o=" + hostile;
    cfg.m_strBindDn = "cn=admin,o=\"x\"";
    cfg.m_strEdirInterval = "31";
    cfg.m_strSearchFilter = "(&(objectClass=Person)(cn=" + hostile + "))";
    cfg.m_strLoginNameAttr = "n" + hostile;
    cfg.m_strLoginAddressAttr = "a";
    cfg.m_strLoginTimeAttr = "t";
    cfg.m_strDomainPrefix = "P\\";
    cfg.m_bUseSsl = 0;
    cfg.m_bVerifyCertificate = 1;
    cfg.m_nSearchRevertTime = 15;
    cfg.m_bIpCacheEnabled = 0;
    cfg.m_bIncrementalGroupQuery = 0;
    cfg.m_nLogFileSize = 100u << 20;
    cfg.m_bCredPathEnabled = 1;
    cfg.m_strCredPath = "/srv/" + hostile;
    cfg.m_bCredRodcEnabled = 1;
    cfg.m_strCacheableDn = "cn=" + hostile;
    cfg.m_strRodcInterval = "60";
    // m_nAutoDiscoverPolicy is the only member that changes between rounds; each value must
    // survive the round trip.
    for (int policy : {0, 1, 7}) {
        cfg.m_nAutoDiscoverPolicy = policy;
        std::string out, out2;
        // Two writes of the same object must match byte for byte, so nothing in the output depends
        // on the call.
        cfg.ToXml(out);
        cfg.ToXml(out2);
        EXPECT_EQ(out, out2) << "the same settings give the same bytes";
        EXPECT_NE(out.find("<incremental-group-query enabled=\"0\"/>\r\n"), std::string::npos);
        // The size is written in MiB: 100 << 20 bytes gives "100".
        EXPECT_NE(out.find("<log-file size=\"100\"/>\r\n"), std::string::npos);
        EXPECT_NE(out.find(" search-revert-time=\"15\"/>\r\n"), std::string::npos)
            << "last attribute of edirectory";

        CConfigGeneral back;
        EXPECT_EQ(Read(out, back), 0);
        // The escaped text must still parse as XML, or the member comparisons below mean nothing.
        ASSERT_TRUE(m_xml.IsWellFormed());
// Streams the member's name and the policy, so a failure names both.
#define SAME(m) EXPECT_EQ(back.m, cfg.m) << #m << " with policy " << policy
        SAME(m_strUserName); SAME(m_strDnsDomain); SAME(m_strNetbiosDomain);
        SAME(m_bSecurityLogEnabled); SAME(m_strSecurityLogInterval); SAME(m_bSessionEnabled);
        SAME(m_strSessionInterval); SAME(m_bWmiEnabled); SAME(m_strProbeInterval);
        SAME(m_strInitRetryDelay); SAME(m_bTimeoutEnabled); SAME(m_strEntryTimeout);
        SAME(m_strListeningPort); SAME(m_bXmlApiEnabled); SAME(m_strXmlApiPort);
        SAME(m_bSyslogEnabled); SAME(m_strSyslogPort); SAME(m_strBaseDn); SAME(m_strBindDn);
        SAME(m_strEdirInterval); SAME(m_strSearchFilter); SAME(m_strLoginNameAttr);
        SAME(m_strLoginAddressAttr); SAME(m_strLoginTimeAttr); SAME(m_strDomainPrefix);
        SAME(m_bUseSsl); SAME(m_bVerifyCertificate); SAME(m_nSearchRevertTime);
        SAME(m_bIpCacheEnabled); SAME(m_bIncrementalGroupQuery); SAME(m_nLogFileSize);
        SAME(m_bCredPathEnabled); SAME(m_strCredPath); SAME(m_bCredRodcEnabled);
        SAME(m_strCacheableDn); SAME(m_strRodcInterval); SAME(m_nAutoDiscoverPolicy);
#undef SAME
    }
    // Defaults that are not written come back as defaults.
    cfg.m_bIncrementalGroupQuery = 1;
    cfg.m_nLogFileSize = CConfigGeneral::DEFAULT_LOG_FILE_SIZE;
    cfg.m_nSearchRevertTime = 0;
    std::string out;
    cfg.ToXml(out);
    EXPECT_EQ(out.find("incremental-group-query"), std::string::npos);
    EXPECT_EQ(out.find("log-file"), std::string::npos);
    EXPECT_EQ(out.find("search-revert-time"), std::string::npos);
}

TEST_F(GeneralTest, NetbiosNameIsLookedUpWhenMissing)
{
    // The fake locator returns "CORP" for this DNS domain, and the read keeps it as "corp", in
    // lower case. With no username attribute, the user name stays the environment default.
    m_locator.flatNames["corp.example"] = "CORP";
    CConfigGeneral cfg;
    Read("<authentication dnsdomain=\"corp.example\"/>", cfg);
    EXPECT_EQ(cfg.m_strNetbiosDomain, "corp");
    EXPECT_EQ(cfg.m_strUserName, "svc@CORP.EXAMPLE");

    // Without attributes: the lookup is of the current (empty) DNS domain and fails after five
    // attempts; the stored password is still loaded.
    m_store.creds[kAuthTarget] = Protect("from-store");
    CConfigGeneral bare;
    m_locator.calls = 0;
    Read("<authentication/>", bare);
    // Five locator calls and five sleeps: each failed attempt is followed by a sleep before the
    // lookup gives up and leaves the NetBIOS domain empty.
    EXPECT_EQ(m_locator.calls, 5);
    EXPECT_EQ(NetbiosSleeps(), 5);
    EXPECT_EQ(bare.m_strNetbiosDomain, "");
    EXPECT_EQ(bare.m_strPassword, "from-store");
}

TEST_F(GeneralTest, PasswordsInTheFileAndInTheStore)
{
    // The bind password contains quotes, so the plain text read back must be recovered exactly as
    // written.
    const std::string fileAuth = Protect("file-pass"), fileBind = Protect("bind \"pass\"");
    const std::string section = "<authentication netbiosdomain=\"c\" password=\"" + fileAuth +
                                "\"/><edirectory bind-password=\"" + fileBind + "\"/>";

    // Console: the file's password is stored and decrypted; the document is not changed.
    CConfigGeneral console;
    // Console mode moves nothing and returns 0. It keeps both the decrypted password and its
    // protected form, and copies the protected form into the store.
    EXPECT_EQ(Read(section, console, 0), 0);
    EXPECT_EQ(console.m_strPassword, "file-pass");
    EXPECT_EQ(console.m_strPasswordEnc, fileAuth);
    EXPECT_EQ(console.m_strBindPassword, "bind \"pass\"");
    EXPECT_EQ(console.m_strBindPasswordEnc, fileBind);
    EXPECT_EQ(m_store.creds[kAuthTarget], fileAuth);
    EXPECT_EQ(m_store.creds[kEdirTarget], fileBind);
    EXPECT_NE(m_xml.GetDoc().find(fileAuth), std::string::npos);

    // A store that refuses the file's password loses the credential stored earlier, which
    // would win over the file: the file's password is used.
    m_store.creds[kAuthTarget] = Protect("older");
    CConfigGeneral stored;
    m_store.refuseWrites = true;
    Read(section, stored, 0);
    EXPECT_EQ(stored.m_strPassword, "file-pass");
    EXPECT_EQ(stored.m_strPasswordEnc, fileAuth);
    EXPECT_EQ(m_store.creds.count(kAuthTarget), 0u);
    m_store.refuseWrites = false;

    // Agent: both attributes are blanked in the document, the result counts them, the passwords come
    // from the store.
    CConfigGeneral agent;
    // The result is 2, one for each attribute blanked. The other attributes and the element order
    // stay as they were.
    EXPECT_EQ(Read(section, agent, 1), 2) << "each password counts";
    EXPECT_EQ(agent.m_strPassword, "file-pass");
    EXPECT_EQ(agent.m_strBindPassword, "bind \"pass\"");
    EXPECT_EQ(m_xml.GetDoc(), "<general-settings><authentication netbiosdomain=\"c\" password=\"\"/>"
                              "<edirectory bind-password=\"\"/></general-settings>");
    // Reading the blanked document again keeps the passwords through the store.
    CConfigGeneral next;
    // This read uses m_xml directly, which still holds the blanked document. It returns 0 because
    // nothing is left to move, and the password comes back from the store.
    EXPECT_EQ(next.FromXml(m_xml, 1), 0);
    EXPECT_EQ(next.m_strPassword, "file-pass");

    // Agent with a store that refuses writes: nothing is blanked, the file's values are used.
    m_store.creds.clear();
    m_store.refuseWrites = true;
    CConfigGeneral refused;
    EXPECT_EQ(Read(section, refused, 1), 0);
    EXPECT_EQ(refused.m_strPassword, "file-pass");
    EXPECT_EQ(refused.m_strBindPassword, "bind \"pass\"");
    EXPECT_NE(m_xml.GetDoc().find(fileAuth), std::string::npos);
    EXPECT_NE(m_xml.GetDoc().find(fileBind), std::string::npos);
}

TEST_F(GeneralTest, WritingPasswordsStoresOrDeletesThem)
{
    CConfigGeneral cfg;
    // ToXml protects each non-empty password into its attribute and stores the authentication one
    // under kAuthTarget. m_bPasswordStored becomes 1.
    cfg.m_strPassword = "file-pass";
    cfg.m_strBindPassword = "b";
    std::string out;
    cfg.ToXml(out);
    EXPECT_EQ(cfg.m_bPasswordStored, 1);
    const std::string auth = Protect("file-pass");
    // The written attribute equals Protect of the same plain text, so protecting a password twice
    // gives the same text.
    EXPECT_NE(out.find("netbiosdomain=\"\" password=\"" + auth + "\"/>"), std::string::npos);
    EXPECT_NE(out.find("bind-dn=\"\" bind-password=\"" + Protect("b") + "\" search-filter"),
              std::string::npos);
    EXPECT_EQ(m_store.creds[kAuthTarget], auth);
    EXPECT_EQ(out.find("file-pass"), std::string::npos) << "never in the clear";

    // A refused store write still reports the password as stored (only the password counts).
    m_store.refuseWrites = true;
    // A refused store write still sets m_bPasswordStored to 1, which depends only on the
    // authentication password being written.
    cfg.ToXml(out);
    EXPECT_EQ(cfg.m_bPasswordStored, 1);
    m_store.refuseWrites = false;

    // Empty passwords: no attributes, credentials deleted; reading back finds none.
    cfg.m_strPassword.clear();
    cfg.m_strBindPassword.clear();
    out.clear();
    // Empty passwords write no password attributes, delete both targets and set m_bPasswordStored
    // to 0.
    cfg.ToXml(out);
    EXPECT_EQ(cfg.m_bPasswordStored, 0);
    EXPECT_EQ(out.find("password"), std::string::npos);
    EXPECT_TRUE(m_store.creds.empty());
    CConfigGeneral back;
    Read(out, back);
    EXPECT_EQ(back.m_strPassword, "");
    EXPECT_EQ(back.m_strBindPassword, "");

    // A key file that cannot be used: no attribute is written and the stored credential stays.
    m_store.creds[kAuthTarget] = "kept";
    // WriteSystemFile replaces the key file in the fixture's system directory with one that
    // protection cannot use. ToXml then writes no attribute, leaves the stored entry untouched and
    // sets m_bPasswordStored to 0.
    WriteSystemFile("keys/password.key", "broken\n");
    cfg.m_strPassword = "p";
    out.clear();
    cfg.ToXml(out);
    EXPECT_EQ(out.find("password"), std::string::npos);
    EXPECT_EQ(cfg.m_bPasswordStored, 0);
    EXPECT_EQ(m_store.creds[kAuthTarget], "kept");
}

// The default account comes from the environment; without a user there is no account at all.
TEST_F(GeneralTest, DefaultUserNameWithoutTheWindowsEnvironment)
{
    // A null user or domain means the variable is unset, not set to an empty value.
    const struct {
        const char* user;    // null: unset
        const char* domain;  // null: unset
        const char* expected;
    } cases[] = {
        {"svc", "CORP.EXAMPLE", "svc@CORP.EXAMPLE"},
        {"svc", nullptr, "svc"},
        {nullptr, "CORP.EXAMPLE", ""},
        {nullptr, nullptr, ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(unset)") + "@" + (c.domain ? c.domain : "(unset)"));
        // setenv overwrites and unsetenv removes, so each case starts from exactly the environment
        // it describes.
        c.user ? setenv("USERNAME", c.user, 1) : unsetenv("USERNAME");
        c.domain ? setenv("USERDNSDOMAIN", c.domain, 1) : unsetenv("USERDNSDOMAIN");
        // Each construction reads the environment again. A user alone gives just the user, a
        // domain without a user gives an empty name, and empty values act like unset ones.
        EXPECT_EQ(CConfigGeneral().m_strUserName, c.expected);
    }
}
