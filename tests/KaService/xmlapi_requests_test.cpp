// The XML API request processor: sections, error entries, registrations, group and HIP files.
#include "KaService/XmlApi/RegIps.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/XmlApiFixture.h"
#include "tests/peers/XmlApiPoster.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

using kestrin::test::XmlApiDoc;

namespace {

class XmlApiRequestsTest : public XmlApiFixture {
protected:
    void SetUp() override
    {
        XmlApiFixture::SetUp();
        MakeServer(false);
    }
    // The user-table entry of an address, copied, or an entry with an empty name.
    CUserIpItem Mapping(const char* ip)
    {
        uint8_t key[16];
        EXPECT_EQ(0, qrv_prefix_from_address(key, ip));
        std::lock_guard<kestrin::CriticalSection> guard(svc.m_userIpMap.m_lock);
        CUserIpItem* item = svc.m_userIpMap.CacheLookup(key, 1, 0);
        return item != nullptr ? *item : CUserIpItem();
    }
    std::vector<std::string> Tags(const char* ip)
    {
        uint8_t key[16];
        EXPECT_EQ(0, qrv_prefix_from_address(key, ip));
        return qrv_kestrin_xmlapi_regip_describe(server->m_pRegIps, key);
    }
    std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.File(folder)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(XmlApiRequestsTest, LoginsGetTimeoutsAndOneTimestamp)
{
    std::string reply;
    EXPECT_EQ(0, Process(XmlApiDoc("<login>\n"
                                   "<entry name=\"corp\\alice\" ip=\"10.0.0.1\"/>\n"
                                   "<entry name=\"corp\\bob\" ip=\"10.0.0.2\" timeout=\"5\"/>\n"
                                   "<entry name=\"corp\\carl\" ip=\"10.0.0.3\" timeout=\"0\"/>\n"
                                   "<entry name=\"corp\\dora\" ip=\"10.0.0.4\" timeout=\"soon\"/>\n"
                                   "</login><login><entry name=\"x\" ip=\"10.0.0.9\"/></login>"),
                         &reply));
    EXPECT_EQ("    <login>\n    </login>\n", reply);
    EXPECT_EQ(45u * 60u, Mapping("10.0.0.1").m_timeout);
    EXPECT_EQ(300u, Mapping("10.0.0.2").m_timeout);
    EXPECT_EQ(0u, Mapping("10.0.0.3").m_timeout);
    EXPECT_EQ(0u, Mapping("10.0.0.4").m_timeout);
    EXPECT_EQ(Mapping("10.0.0.1").m_timestamp, Mapping("10.0.0.4").m_timestamp);
    EXPECT_EQ("", std::string(Mapping("10.0.0.9").Name()));  // a second login element is ignored

    g_pCfg->m_general.m_bTimeoutEnabled = 0;
    EXPECT_EQ(0, Process(XmlApiDoc("<login><entry name=\"eve\" ip=\"10.0.0.5\"/></login>")));
    EXPECT_EQ(0u, Mapping("10.0.0.5").m_timeout);
}

TEST_F(XmlApiRequestsTest, ErrorEntriesAndResults)
{
    struct Case {
        const char* doc;
        int rc;
        const char* reply;
    } cases[] = {
        {"<uid-message><payload>", -1,
         "    <general>\n      <entry message=\"failed to parse xml from buffer\"/>\n    </general>\n"},
        {"<uid-message><version>1</version></uid-message>", -1,
         "    <general>\n      <entry message=\"no payload in xml api data\"/>\n    </general>\n"},
        {"<uid-message><payload><login><entry name=\"a\"/><entry name=\"b\" ip=\"10.1.0.1\"/>"
         "</login></payload></uid-message>",
         -1,
         "    <login>\n    <general>\n      <entry message=\"Missing name or ip for login entry\n\"/>"
         "\n    </general>\n    </login>\n"},
        {"<uid-message><payload><logout><entry name=\"nobody\" ip=\"10.9.9.9\"/></logout>"
         "</payload></uid-message>",
         -1,
         "    <logout>\n      <entry name=\"nobody\" ip=\"10.9.9.9\" message=\"unable to remove, "
         "does not exist\"/>\n    </logout>\n"},
        {"<uid-message><payload><register><entry><tag><member>t</member></tag></entry>"
         "</register></payload></uid-message>",
         -1, "    <register>\n      <entry register message=\"missing IP\"/>\n    </register>\n"},
        {"<uid-message><payload><register><entry ip=\"10.1\"><tag><member>t</member></tag></entry>"
         "</register></payload></uid-message>",
         -1,
         "    <register>\n      <entry ip=\"10.1\" message=\"invalid IP address\"/>\n"
         "    </register>\n"},
        {"<uid-message><payload><register><entry ip=\"10.2.0.1\"><tag><member></member></tag>"
         "</entry></register></payload></uid-message>",
         -1,
         "    <register>\n      <entry ip=\"10.2.0.1\" message=\"missing tags for registered IP\"/>\n"
         "      <entry ip=\"10.2.0.1\" message=\"failed to register IP address\"/>\n"
         "    </register>\n"},
        {"<uid-message><payload><groups><entry name=\"g\"><members><entry/></members></entry>"
         "</groups></payload></uid-message>",
         -1, "    <groups>\n      <entry  message=\"group parse failed\"/>\n    </groups>\n"},
        {"<uid-message><payload><groups/></payload></uid-message>", 0,
         "    <groups>\n    </groups>\n"},
        // Text XML cannot carry refuses its entry (quoted back with U+FFFD), and so do a user
        // name the saved maps cannot keep and an attribute given twice.
        {"<uid-message><payload><login><entry name=\"ev\x01l\" ip=\"10.1.0.2\"/></login>"
         "</payload></uid-message>",
         -1,
         "    <login>\n      <entry name=\"ev\xef\xbf\xbdl\" ip=\"10.1.0.2\" message=\"text is not "
         "UTF-8 or holds a character XML does not allow\"/>\n    </login>\n"},
        {"<uid-message><payload><logout><entry name=\"a\xc0\xaf" "b\" ip=\"10.1.0.2\"/></logout>"
         "</payload></uid-message>",
         -1,
         "    <logout>\n      <entry name=\"a\xef\xbf\xbd\xef\xbf\xbd" "b\" ip=\"10.1.0.2\" message=\"text "
         "is not UTF-8 or holds a character XML does not allow\"/>\n    </logout>\n"},
        {"<uid-message><payload><login><entry name=\"x\r\ny\" ip=\"10.1.0.3\"/>"
         "<entry name=\"p|q\" ip=\"10.1.0.4\"/></login></payload></uid-message>",
         -1,
         "    <login>\n      <entry name=\"x\r\ny\" ip=\"10.1.0.3\" message=\"user name holds '|', "
         "CR or LF\"/>\n      <entry name=\"p|q\" ip=\"10.1.0.4\" message=\"user name holds "
         "'|', CR or LF\"/>\n    </login>\n"},
        {"<uid-message><payload><login><entry name=\"a\" ip=\"10.1.0.5\" ip=\"10.1.0.6\"/>"
         "</login></payload></uid-message>",
         -1,
         "    <login>\n      <entry name=\"a\" ip=\"10.1.0.6\" message=\"an attribute is given more "
         "than once\"/>\n    </login>\n"},
        {"<uid-message><payload><login><entry name=\"corp\\bob\" ip=\"10.1.0.7\"><hip-report>"
         "<ip-address>10.1.0.7</ip-address><host-name>pc\x7f\x1b</host-name></hip-report>"
         "</entry></login></payload></uid-message>",
         -1,
         "    <login>\n      <entry name=\"corp\\bob\" ip=\"10.1.0.7\" message=\"text is not UTF-8 "
         "or holds a character XML does not allow\"/>\n    </login>\n"},
        {"<uid-message><payload><register><entry ip=\"10.2.0.2\"><tag><member>t\xef\xbf\xbf"
         "</member></tag></entry><entry ip=\"10.2.0.3\" identifier=\"\x08\"/></register>"
         "</payload></uid-message>",
         -1,
         "    <register>\n      <entry ip=\"10.2.0.2\" message=\"text is not UTF-8 or holds a "
         "character XML does not allow\"/>\n      <entry ip=\"10.2.0.3\" message=\"text is not "
         "UTF-8 or holds a character XML does not allow\"/>\n    </register>\n"},
        {"<uid-message><payload><groups><entry name=\"g\"><members><entry name=\"a\xed\xa0\x80\"/>"
         "</members></entry></groups></payload></uid-message>",
         -1, "    <groups>\n      <entry  message=\"group parse failed\"/>\n    </groups>\n"},
        // Outside the entries too: the document is forwarded to the firewalls as it is.
        {"<uid-message><version>\x02</version><payload/></uid-message>", -1,
         "    <general>\n      <entry message=\"text is not UTF-8 or holds a character XML does "
         "not allow\"/>\n    </general>\n"},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(c.rc, Process(c.doc, &reply)) << c.doc;
        EXPECT_EQ(c.reply, reply) << c.doc;
    }
    EXPECT_EQ("b", std::string(Mapping("10.1.0.1").Name()));  // the good entry of a refused document stays
    for (const char* ip : {"10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5", "10.1.0.6", "10.1.0.7"})
        EXPECT_EQ("", std::string(Mapping(ip).Name())) << ip;
    EXPECT_TRUE(Tags("10.2.0.2").empty());
    EXPECT_TRUE(Tags("10.2.0.3").empty());
}

TEST_F(XmlApiRequestsTest, RegistrationsAndTagForms)
{
    std::string t127(127, 'a');
    std::string reply;
    // Unregister comes after register whatever the document order.
    EXPECT_EQ(0, Process(XmlApiDoc("<unregister><entry ip=\"10.3.0.1\"><tag><member>b</member>"
                                   "</tag></entry></unregister>"
                                   "<register><entry ip=\"10.3.0.1\" identifier=\"id\"><tag>"
                                   "<member>x</member></tag></entry>"
                                   "<entry ip=\"10.3.0.1\"><tag><member>b</member><member/>"
                                   "<member>" + t127 + "</member></tag></entry></register>"),
                         &reply));
    EXPECT_EQ((std::vector<std::string>{"id:XMLAPI", t127 + ":XMLAPI"}), Tags("10.3.0.1"));

    EXPECT_EQ(-1, Process(XmlApiDoc("<register><entry ip=\"10.3.0.2\" identifier=\"" + t127 +
                                    "a\"/><entry ip=\"10.3.0.2\"><tag><member>" + t127 +
                                    "b</member></tag></entry></register>"),
                          &reply));
    EXPECT_NE(std::string::npos, reply.find("message=\"tag " + t127 + "a (128 bytes) is longer "
                                            "than allowed max length (128)\""));
    EXPECT_NE(std::string::npos, reply.find("message=\"Get tags failed with error message tag "));
    EXPECT_TRUE(Tags("10.3.0.2").empty());

    // persistent="0" counts only in cache files; a VM source registers under its own name.
    EXPECT_EQ(0, Process(XmlApiDoc("<register><entry ip=\"10.3.0.3\" persistent=\"0\"><tag>"
                                   "<member>p</member></tag></entry></register>")));
    EXPECT_EQ(0, Process(XmlApiDoc("<register><entry ip=\"10.3.0.3\"><tag><member>v</member>"
                                   "</tag></entry></register>"),
                         nullptr, 0, "vcenter-1"));
    EXPECT_EQ((std::vector<std::string>{"p:XMLAPI", "v:vcenter-1"}), Tags("10.3.0.3"));
    EXPECT_EQ(0, Process(XmlApiDoc("<unregister><entry ip=\"10.3.0.3\"/><entry/></unregister>")));
    EXPECT_EQ((std::vector<std::string>{"v:vcenter-1"}), Tags("10.3.0.3"));
}

TEST_F(XmlApiRequestsTest, GroupFilesAreEscapedDistinctAndDeletable)
{
    std::string longA = std::string(150, 'g') + "a";
    std::string longB = std::string(150, 'g') + "b";
    // "??>" encodes to Base64 with a "/" in it.
    EXPECT_EQ(0, Process(XmlApiDoc(
                     "<groups><entry name=\"Sales&amp;&lt;Ops&gt;\"><members>"
                     "<entry name=\"CORP\\Ann\"/><entry name=\"x&quot;y\"/></members></entry>"
                     "<entry name=\"??&gt;\"><members><entry name=\"u\"/></members></entry>"
                     "<entry name=\"" + longA + "\"><members><entry name=\"u\"/></members></entry>"
                     "<entry name=\"" + longB + "\"><members><entry name=\"u\"/></members></entry>"
                     "</groups>")));
    std::vector<std::string> files = Files("dyngroups");
    ASSERT_EQ(4u, files.size());
    std::string path = XmlApiGroupFilePath(dir.File("dyngroups"), "sales&<ops>");
    std::string text = dir.Read("dyngroups/" + std::filesystem::path(path).filename().string());
    EXPECT_NE(std::string::npos, text.find("<entry name=\"sales&amp;&lt;ops&gt;\">"));
    EXPECT_NE(std::string::npos, text.find("<entry name=\"corp\\ann\"/>"));
    EXPECT_NE(std::string::npos, text.find("<entry name=\"x&quot;y\"/>"));

    // A group without members is deleted.
    EXPECT_EQ(0, Process(XmlApiDoc("<groups><entry name=\"SALES&amp;&lt;OPS&gt;\"><members/>"
                                   "</entry></groups>")));
    EXPECT_EQ(3u, Files("dyngroups").size());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(XmlApiRequestsTest, HipReportsMatchStoredNamesAndShareOneFilePerAddress)
{
    auto login = [](const std::string& ip, const std::string& reportIp, const std::string& user) {
        return XmlApiDoc("<login><entry name=\"Corp\\Alice\" ip=\"" + ip +
                         "\"><hip-report><ip-address>" + reportIp +
                         "</ip-address><domain>Corp</domain><user-name>" + user +
                         "</user-name><host-name>pc1</host-name><md5-sum>abc</md5-sum>"
                         "</hip-report></entry></login>");
    };
    EXPECT_EQ(0, Process(login("2001:db8:0::1", "2001:db8:0::1", "Alice")));
    EXPECT_EQ((std::vector<std::string>{"2001:db8::1.xml"}), Files("hip-reports"));
    std::string text = dir.Read("hip-reports/2001:db8::1.xml");
    EXPECT_NE(std::string::npos, text.find("<entry name=\"corp\\alice\" ip=\"2001:db8:0::1\">"));
    EXPECT_NE(std::string::npos, text.find("<hip-report>"));
    EXPECT_NE(std::string::npos, text.find("pc1"));

    // Another spelling of the address replaces the same file.
    EXPECT_EQ(0, Process(login("2001:DB8::1", "2001:DB8::1", "alice")));
    EXPECT_EQ((std::vector<std::string>{"2001:db8::1.xml"}), Files("hip-reports"));
    // Mismatches write nothing, yet the login is applied.
    EXPECT_EQ(0, Process(login("10.4.0.1", "10.4.0.2", "alice")));
    EXPECT_EQ(0, Process(login("10.4.0.3", "10.4.0.3", "bob")));
    EXPECT_EQ(1u, Files("hip-reports").size());
    EXPECT_EQ("corp\\alice", std::string(Mapping("10.4.0.1").Name()));

    // A logout removes the address's report.
    EXPECT_EQ(0, Process(XmlApiDoc("<logout><entry name=\"corp\\alice\" ip=\"2001:db8::1\"/>"
                                   "</logout>")));
    EXPECT_TRUE(Files("hip-reports").empty());
}

// A logout racing a login that carries a HIP report never leaves the report's file behind:
// the logout deletes the file only once the login, file included, is complete.
TEST_F(XmlApiRequestsTest, LogoutRacingALoginLeavesNoOrphanReport)
{
    for (int round = 0; round < 200; ++round) {
        const std::string ip = "10.9." + std::to_string(round / 250) + "." + std::to_string(round % 250);
        const std::string login = XmlApiDoc(
            "<login><entry name=\"corp\\alice\" ip=\"" + ip + "\"><hip-report><ip-address>" + ip +
            "</ip-address><domain>corp</domain><user-name>alice</user-name><host-name>pc1</host-name>"
            "<md5-sum>abc</md5-sum></hip-report></entry></login>");
        const std::string logout = XmlApiDoc("<logout><entry name=\"corp\\alice\" ip=\"" + ip + "\"/></logout>");
        std::atomic<bool> go{false};
        // The logout is tried over and over until the mapping it removes is there.
        std::thread out([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 1000000 && Process(logout) != 0; ++i) {
            }
        });
        go = true;
        EXPECT_EQ(0, Process(login));
        out.join();
        ASSERT_TRUE(std::string(Mapping(ip.c_str()).Name()).empty()) << ip;
        ASSERT_TRUE(Files("hip-reports").empty()) << "orphan report for " << ip;
    }
}

}  // namespace
