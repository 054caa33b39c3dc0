// The mapping table's producer operations: every check of AddEntry and AddDelEntry in order,
// the table a name goes to, the update rules, and eviction at the size limit.
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

class UserIpMapTest : public ::testing::Test {
protected:
    // AddEntry reads the ignore list and include networks through the global service, so they are
    // filled before Init and the pointer is cleared in TearDown.
    void SetUp() override
    {
        g_pKaService = &m_svc;
        // Ignored names are stored lowercased in the domain\name form; the cases below reach them
        // as "SKIP" with domain "corp" and as "legacy@corp".
        m_svc.m_ignoreUsers.insert("corp\\skip");
        m_svc.m_ignoreUsers.insert("corp\\legacy");
        IncExcNetEntry include = NewIncExcNetEntry();
        ASSERT_EQ(ParseIncExcNetEntry(&include, "10.0.0.0/8", 1), 0);
        m_svc.m_incExcNets.push_back(include);
        IncExcNetEntry include6 = NewIncExcNetEntry();
        ASSERT_EQ(ParseIncExcNetEntry(&include6, "2001:db8::/32", 1), 0);
        m_svc.m_incExcNets.push_back(include6);
        // The last argument bounds the number of entries; the eviction test uses 4 to reach the
        // limit.
        ASSERT_EQ(m_map.Init("", "", "", &m_stats, 16), 0);
        m_hipDir = m_dir.Path() + "hip-reports";
        std::filesystem::create_directories(m_hipDir);
    }
    void TearDown() override
    {
        m_map.Cleanup();
        g_pKaService = nullptr;
    }

    // Errors go to the caller's string when given, otherwise to a local that is discarded.
    int Add(const char* ip, const char* name, uint32_t ts, uint16_t owner, std::string* errors = nullptr,
            const char* domain = "", uint32_t timeout = 0)
    {
        std::string local;
        uint32_t added = 0;
        return m_map.AddEntry(ip, name, domain, ts, timeout, owner, &added, 1,
                              errors != nullptr ? *errors : local, 0, 0, 1, nullptr);
    }
    // Returns null when the text does not convert to a 16-byte key. The third argument is 0 here,
    // while the eviction test passes 1 to refresh an entry's recency.
    const CUserIpItem* Find(const char* ip, int isUser)
    {
        uint8_t key[16];
        if (qrv_prefix_from_address(key, ip) != 0)
            return nullptr;
        return m_map.CacheLookup(key, isUser, 0);
    }
    // Slot 0 means the address has no recorded change.
    std::optional<CUserIpChgItem> Change(const char* ip)
    {
        const uint32_t slot = m_map.m_chgTbl.Find(ip);
        if (slot == 0)
            return std::nullopt;
        return m_map.m_chgTbl.View(slot);
    }
    // Each address's HIP report is a file named after it, so tests can check that removal and
    // eviction delete it.
    void WriteHip(const std::string& ip) { std::ofstream(m_hipDir + "/" + ip + ".xml") << "x"; }
    bool HipExists(const std::string& ip) { return std::filesystem::exists(m_hipDir + "/" + ip + ".xml"); }

    KaTestDir m_dir;
    CKaService m_svc;
    CUserIpMap m_map;
    qrv_alloc_stats m_stats{};
    std::string m_hipDir;
};

// XML API names are refused at 64 bytes and accepted at 63, while syslog names of 64 are stored.
const std::string k64(64, 'a');
const std::string k63(63, 'a');

TEST_F(UserIpMapTest, AddEntryChecksInOrder)
{
    struct Case {
        const char* what;
        const char* ip;
        std::string name;
        uint16_t owner;
        const char* domain;
        int rc;
        const char* error;   // message expected in the error entry; null for none
        int table;           // 1 user, 0 machine, -1 nothing stored
        const char* stored;  // the stored name
    } cases[] = {
        {"XML API name of 64", "10.0.0.1", k64, KA_OWNER_XMLAPI, "", -1,
         "Username exceeds max length of open ldap limit of ", -1, nullptr},
        {"XML API name of 63", "10.0.0.2", k63, KA_OWNER_XMLAPI, "", 0, nullptr, 1, k63.c_str()},
        {"syslog name of 64", "10.0.0.3", k64, KA_OWNER_SYSLOG, "", 0, nullptr, 1, k64.c_str()},
        {"ignored", "10.0.0.4", "SKIP", KA_OWNER_AD, "corp", -1, nullptr, -1, nullptr},
        {"ignored legacy form", "10.0.0.5", "legacy@corp", KA_OWNER_AD, "", -1, nullptr, -1, nullptr},
        {"no address", "", "jdoe", KA_OWNER_XMLAPI, "", -1, "Missing IP address", -1, nullptr},
        {"bad address", "300.1.1.1", "jdoe", KA_OWNER_XMLAPI, "", -1, "300.1.1.1 is not a valid IP.",
         -1, nullptr},
        {"excluded address", "192.168.1.1", "jdoe", KA_OWNER_XMLAPI, "", -1,
         "IP is not in the include list", -1, nullptr},
        {"domain prefixed", "10.0.0.6", "JDoe", KA_OWNER_AD, "CORP", 0, nullptr, 1, "corp\\jdoe"},
        {"IPv6", "2001:db8::1", "jdoe@corp", KA_OWNER_SYSLOG, "", 0, nullptr, 1, "jdoe@corp"},
        {"computer account", "10.0.0.7", "WS01$", KA_OWNER_AD, "", 0, nullptr, 0, "ws01$"},
        {"computer account at domain", "10.0.0.8", "WS01$@corp", KA_OWNER_AD, "", 0, nullptr, 0,
         "ws01$@corp"},
        {"computer account with domain", "10.0.0.9", "corp\\WS01$", KA_OWNER_AD, "", 0, nullptr, 0,
         "corp\\ws01$"},
        {"dollar inside", "10.0.0.10", "ws$01", KA_OWNER_AD, "", 0, nullptr, 1, "ws$01"},
    };
    for (const Case& c : cases) {
        std::string errors;
        EXPECT_EQ(Add(c.ip, c.name.c_str(), 100, c.owner, &errors, c.domain), c.rc) << c.what;
        if (c.error != nullptr) {
            EXPECT_NE(errors.find(std::string("message=\"") + c.error + "\""), std::string::npos)
                << c.what << ": " << errors;
        } else {
            EXPECT_EQ(errors, "") << c.what;
        }
        // A stored entry sits in exactly one of the user and machine tables, and storing it
        // records a change.
        if (c.table >= 0) {
            const CUserIpItem* item = Find(c.ip, c.table);
            ASSERT_NE(item, nullptr) << c.what;
            EXPECT_STREQ(item->Name(), c.stored) << c.what;
            EXPECT_EQ(Find(c.ip, 1 - c.table), nullptr) << c.what;
            ASSERT_TRUE(Change(c.ip)) << c.what;
        } else if (c.ip[0] != '\0' && std::string(c.ip) != "300.1.1.1") {
            EXPECT_EQ(Find(c.ip, 1), nullptr) << c.what;
            EXPECT_FALSE(Change(c.ip)) << c.what;
        }
    }
}

TEST_F(UserIpMapTest, ErrorDetailsNameTheRequestAndEscapeIt)
{
    std::string errors;
    Add("", "a\"b", 100, KA_OWNER_XMLAPI, &errors);
    // With no address the entry has no ip attribute, and the quote in the name is escaped.
    EXPECT_EQ(errors, "      <entry name=\"a&quot;b\" message=\"Missing IP address\"/>\n");
    errors.clear();
    // The name in the error is lowercased, and the refused address is reported.
    Add("192.168.1.1", "JDoe", 100, KA_OWNER_XMLAPI, &errors);
    EXPECT_EQ(errors, "      <entry name=\"jdoe\" ip=\"192.168.1.1\" message=\"IP is not in the "
                      "include list\"/>\n");
    errors.clear();
    Add("<x>", "jdoe", 100, KA_OWNER_XMLAPI, &errors);
    EXPECT_NE(errors.find("message=\"&lt;x&gt; is not a valid IP.\""), std::string::npos);
}

TEST_F(UserIpMapTest, LaterLoginsReplaceOlderOnesDoNot)
{
    ASSERT_EQ(Add("10.0.0.1", "alice", 1000, KA_OWNER_SYSLOG), 0);
    // Clearing the change table makes each later Change check see only what the next call records.
    m_map.m_chgTbl.Clear();

    // Another name with an older login: nothing changes, no change is recorded.
    EXPECT_EQ(Add("10.0.0.1", "bob", 999, KA_OWNER_AD), 0);
    EXPECT_STREQ(Find("10.0.0.1", 1)->Name(), "alice");
    EXPECT_FALSE(Change("10.0.0.1"));

    // The same time replaces name, owner and times and records the change.
    EXPECT_EQ(Add("10.0.0.1", "bob", 1000, KA_OWNER_AD), 0);
    EXPECT_STREQ(Find("10.0.0.1", 1)->Name(), "bob");
    EXPECT_EQ(Find("10.0.0.1", 1)->m_ownerType, static_cast<uint32_t>(KA_OWNER_AD));
    EXPECT_TRUE(Change("10.0.0.1"));

    // The Active Directory refresh rule: 59 seconds later nothing, 60 seconds later the times.
    EXPECT_EQ(Add("10.0.0.1", "bob", 1059, KA_OWNER_AD), 0);
    EXPECT_EQ(Find("10.0.0.1", 1)->m_timestamp, 1000u);
    EXPECT_EQ(Add("10.0.0.1", "bob", 1060, KA_OWNER_AD), 0);
    EXPECT_EQ(Find("10.0.0.1", 1)->m_timestamp, 1060u);
    EXPECT_EQ(Find("10.0.0.1", 1)->m_announceTime, 1060u);

    // The same name from another owner keeps the entry's owner type.
    EXPECT_EQ(Add("10.0.0.1", "bob", 2000, KA_OWNER_SYSLOG), 0);
    EXPECT_EQ(Find("10.0.0.1", 1)->m_ownerType, static_cast<uint32_t>(KA_OWNER_AD));
    EXPECT_EQ(Find("10.0.0.1", 1)->m_timestamp, 2000u);
}

TEST_F(UserIpMapTest, HugeTimeoutNeverExpiresAtOnce)
{
    CUserIpItem item;
    item.m_timestamp = static_cast<uint32_t>(time(nullptr));
    item.m_timeout = 0xFFFFFFF0u;  // a sum that wraps in 32 bits
    EXPECT_FALSE(item.IsExpired(static_cast<uint64_t>(time(nullptr))));
    item.m_timeout = 10;
    EXPECT_TRUE(item.IsExpired(static_cast<uint64_t>(item.m_timestamp) + 10));
    item.m_timeout = 0;
    EXPECT_FALSE(item.IsExpired(UINT64_MAX));
}

TEST_F(UserIpMapTest, DeleteChecks)
{
    // The fakes take the HIP directory and record eDir removals so that deletions can be checked.
    FakeXmlApi xmlApi(m_hipDir);
    FakeEdir edir;
    ASSERT_EQ(Add("10.0.0.1", "xml", 100, KA_OWNER_XMLAPI), 0);
    ASSERT_EQ(Add("10.0.0.2", "ed", 100, KA_OWNER_EDIR), 0);
    ASSERT_EQ(Add("10.0.0.3", "ad", 100, KA_OWNER_AD), 0);
    WriteHip("10.0.0.1");

    struct Case {
        const char* ip;
        const char* name;
        uint16_t owner;
        int rc;
        const char* error;
    } cases[] = {
        {"10.0.0.9", "xml", KA_OWNER_NONE, -1, "unable to remove, does not exist"},
        {"10.0.0.1", "other", KA_OWNER_NONE, -1, "Given IP associated with a different name xml"},
        {"10.0.0.1", "xml", KA_OWNER_AD, -1, "Entry type is owned by another domain controller type"},
        {"bad", "xml", KA_OWNER_NONE, -1, "unable to remove, does not exist"},
        {"10.0.0.1", "xml", KA_OWNER_XMLAPI, 0, nullptr},
        {"10.0.0.2", "ed", KA_OWNER_EDIR, 0, nullptr},
        {"10.0.0.3", "ad", KA_OWNER_NONE, 0, nullptr},
    };
    for (const Case& c : cases) {
        std::string errors;
        EXPECT_EQ(m_map.AddDelEntry(c.ip, c.name, c.owner, errors, 1, 1), c.rc) << c.ip << c.name;
        if (c.error != nullptr) {
            EXPECT_NE(errors.find(std::string("message=\"") + c.error + "\""), std::string::npos)
                << errors;
        }
    }
    // Deleting the XML API entry also removes its HIP file.
    EXPECT_EQ(Find("10.0.0.1", 1), nullptr);
    EXPECT_FALSE(HipExists("10.0.0.1"));
    // The eDir delete is passed on once with its address and name.
    ASSERT_EQ(edir.removed.size(), 1u);
    EXPECT_EQ(edir.removed[0], std::make_pair(std::string("10.0.0.2"), std::string("ed")));
    // The Active Directory delete is recorded as a change that keeps the deleted item.
    std::optional<CUserIpChgItem> chg = Change("10.0.0.3");
    ASSERT_TRUE(chg);
    EXPECT_EQ(chg->m_userDelete, 1u);
    ASSERT_NE(chg->m_userDeleted, nullptr);
    EXPECT_STREQ(chg->m_userDeleted->Name(), "ad");
}

TEST_F(UserIpMapTest, HipReportGoesToTheXmlApiAfterAStoredLogin)
{
    FakeXmlApi xmlApi(m_hipDir);
    std::string errors;
    uint32_t added = 0;
    // The report pointer is only handed on, never read, so any address serves.
    qrv_obj* report = reinterpret_cast<qrv_obj*>(&added);  // only passed through
    ASSERT_EQ(m_map.AddEntry("10.0.0.1", "JDoe", "", 100, 0, KA_OWNER_XMLAPI, &added, 1, errors, 0,
                             0, 1, report),
              0);
    EXPECT_EQ(added, 1u);
    // The fake receives the lowercased name and the address only after the login is stored.
    ASSERT_EQ(xmlApi.reports.size(), 1u);
    EXPECT_EQ(xmlApi.reports[0], std::make_pair(std::string("jdoe"), std::string("10.0.0.1")));
    // A refused login hands nothing on.
    m_map.AddEntry("1.2.3.4", "x", "", 100, 0, KA_OWNER_XMLAPI, &added, 1, errors, 0, 0, 1, report);
    EXPECT_EQ(xmlApi.reports.size(), 1u);
}

TEST_F(UserIpMapTest, FullTableEvictsTheLeastRecentlyUsedAndFreesIt)
{
    FakeXmlApi xmlApi(m_hipDir);
    CUserIpMap small;
    ASSERT_EQ(small.Init("", "", "", &m_stats, 4), 0);
    std::string errors;
    uint32_t added;
    // The four adds fill the size-4 table, each with its own HIP file.
    for (int i = 1; i <= 4; ++i) {
        std::string ip = "10.0.0." + std::to_string(i);
        WriteHip(ip);
        ASSERT_EQ(small.AddEntry(ip.c_str(), "u", "", 100, 0, KA_OWNER_XMLAPI, &added, 0, errors, 0,
                                 0, 1, nullptr),
                  0);
    }
    uint8_t key[16];
    qrv_prefix_from_address(key, "10.0.0.1");
    ASSERT_NE(small.CacheLookup(key, 1, 1), nullptr);  // 10.0.0.2 is now the oldest
    ASSERT_EQ(small.AddEntry("10.0.0.5", "u", "", 100, 0, KA_OWNER_XMLAPI, &added, 0, errors, 0, 0, 1,
                             nullptr),
              0);
    // The fifth add evicts one entry, so the count stays at the limit.
    EXPECT_EQ(small.m_cache->m_count, 4u);
    qrv_prefix_from_address(key, "10.0.0.2");
    EXPECT_EQ(small.CacheLookup(key, 1, 0), nullptr);
    EXPECT_FALSE(HipExists("10.0.0.2"));  // the evicted entry was cleaned up
    EXPECT_TRUE(HipExists("10.0.0.1"));
    // This map is not the fixture's, so TearDown does not clean it up.
    small.Cleanup();
}

}  // namespace

// Addresses come back in the spelling they were given, including case, a leading zero and the
// IPv4-mapped form. Names of every length survive copy construction and copy assignment.
TEST(UserIpItemTexts, EverySpellingComesBackAsReceived)
{
    const std::string longName = "corp\\" + std::string(40, 'n');
    struct Case {
        const char* address;
        std::string name;
    } cases[] = {
        {"10.1.2.3", "corp\\alice"},          // address as 4 bytes, name inline
        {"0.0.0.0", "a"},
        {"2001:db8::1", "corp\\bob"},          // 16 bytes
        {"2001:DB8::1", "corp\\bob"},          // another spelling: kept as text
        {"::ffff:10.1.2.3", "x"},
        {"010.1.2.3", "x"},
        {"10.1.2.3", longName},                // too long to stay inline
        {"2001:db8:1:2:3:4:5:6", "corp\\twenty-chars"},
        {"", ""},
    };
    for (const Case& c : cases) {
        CUserIpItem item;
        ASSERT_TRUE(item.SetTexts(c.address, c.name.c_str())) << c.address;
        EXPECT_EQ(item.Address(), c.address);
        EXPECT_EQ(std::string(item.Name()), c.name) << c.address;
        CUserIpItem copy(item);
        EXPECT_EQ(copy.Address(), c.address);
        EXPECT_EQ(std::string(copy.Name()), c.name);
        // A name taken from the item itself, growing out of the item and back into it.
        ASSERT_TRUE(item.SetName(item.Name()));
        ASSERT_TRUE(item.SetName((std::string(item.Name()) + longName).c_str()));
        EXPECT_EQ(std::string(item.Name()), c.name + longName);
        // Shrinking back to one character must leave the address untouched.
        ASSERT_TRUE(item.SetName("z"));
        EXPECT_EQ(item.Address(), c.address);
        EXPECT_STREQ(item.Name(), "z");
        copy = item;
        EXPECT_EQ(copy.Address(), c.address);
        EXPECT_STREQ(copy.Name(), "z");
    }
}
