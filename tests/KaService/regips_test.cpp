// The registered-address store: tags and sources, limits, and its two files.
#include "KaService/XmlApi/RegIps.h"
#include "KaService/XmlApi/XmlApiRequests.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_vector.h"
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Tags = std::vector<std::string>;

// Each test gets a fresh store on a fresh test directory. The helpers turn a dotted or colon
// address into the 16-byte key with qrv_prefix_from_address, and build a tag vector that is
// destroyed right after each store call.
class RegIpsTest : public ::testing::Test {
protected:
    void SetUp() override { store = qrv_kestrin_xmlapi_regip_construct(&stats, dir.Path()); }
    void TearDown() override { qrv_kestrin_xmlapi_regip_destruct(store); }

    qrv_vector* List(const Tags& tags)
    {
        // Each element of the tag vector is QRV_REGIP_TAG_SIZE bytes wide.
        qrv_vector* v = qrv_vector_construct(&stats, QRV_REGIP_TAG_SIZE, 5);
        for (const std::string& t : tags)
            qrv_vector_add_str(v, t.c_str());
        return v;
    }
    // Returns the store's own result code, so tests can check refusals such as -1 from a full
    // store. A null source stands for the XMLAPI source.
    int Reg(const char* ip, const Tags& tags, const char* src = nullptr)
    {
        uint8_t key[16];
        // EXPECT rather than ASSERT, so a bad address is reported but the call still goes ahead.
        EXPECT_EQ(0, qrv_prefix_from_address(key, ip));
        qrv_vector* v = List(tags);
        int rc = qrv_kestrin_xmlapi_regip_register(store, v, key, ip, src);
        qrv_vector_destruct(v);
        return rc;
    }
    // Unregistration is expected to return 0 in every case, even for an address the store does not
    // hold.
    void Unreg(const char* ip, const Tags& tags, const char* src = nullptr)
    {
        uint8_t key[16];
        EXPECT_EQ(0, qrv_prefix_from_address(key, ip));
        qrv_vector* v = List(tags);
        EXPECT_EQ(0, qrv_kestrin_xmlapi_regip_unregister(store, v, key, src));
        qrv_vector_destruct(v);
    }
    // Each returned string is "tag:source", and several sources are joined by commas, such as
    // "a:XMLAPI,vc1".
    Tags Describe(const char* ip)
    {
        uint8_t key[16];
        EXPECT_EQ(0, qrv_prefix_from_address(key, ip));
        return qrv_kestrin_xmlapi_regip_describe(store, key);
    }

    // Declared before store, so the directory exists by the time SetUp passes dir.Path() to the
    // store.
    KaTestDir dir;
    qrv_alloc_stats stats{};
    qrv_regip_store* store = nullptr;
};

TEST_F(RegIpsTest, TagsComeAndGoWithTheirSources)
{
    EXPECT_EQ(0, Reg("10.0.0.1", {"a", "b"}));
    // The same tag from a second source adds that source to the tag; it does not add a second tag.
    EXPECT_EQ(0, Reg("10.0.0.1", {"a"}, "vc1"));
    EXPECT_EQ((Tags{"a:XMLAPI,vc1", "b:XMLAPI"}), Describe("10.0.0.1"));
    // Removing vc1 leaves "a" held by XMLAPI. The next call removes the last source, and only then
    // does "a" go.
    Unreg("10.0.0.1", {"a"}, "vc1");
    Unreg("10.0.0.1", {"a"});
    EXPECT_EQ((Tags{"b:XMLAPI"}), Describe("10.0.0.1"));
    Unreg("10.0.0.1", {"b"});
    EXPECT_TRUE(Describe("10.0.0.1").empty());
    // Once its last tag is gone, the address itself leaves the store.
    EXPECT_EQ(0u, qrv_kestrin_xmlapi_regip_count(store));

    // A missing tag in the list ends the list: z stays.
    EXPECT_EQ(0, Reg("10.0.0.2", {"x", "z"}));
    Unreg("10.0.0.2", {"x", "y", "z"});
    EXPECT_EQ((Tags{"z:XMLAPI"}), Describe("10.0.0.2"));
    // Without tags: every tag of this source.
    EXPECT_EQ(0, Reg("10.0.0.2", {"v"}, "vc1"));
    // Only XMLAPI-source tags go here: z is removed and v, held by vc1, stays.
    Unreg("10.0.0.2", {});
    EXPECT_EQ((Tags{"v:vc1"}), Describe("10.0.0.2"));
    Unreg("192.0.2.99", {"nothing"});  // not held: nothing happens
}

TEST_F(RegIpsTest, TagNameRulesAndLimits)
{
    std::string t127(127, 't');
    // "and", "or" and "not" are refused in any letter case, but words that only contain them are
    // kept. A 127-character tag is kept and a 128-character one is refused, while the call still
    // returns 0.
    EXPECT_EQ(0, Reg("10.0.0.1", {"AND", "Or", "nOt", "android", "nor", t127, t127 + "x"}));
    EXPECT_EQ((Tags{"android:XMLAPI", "nor:XMLAPI", t127 + ":XMLAPI"}), Describe("10.0.0.1"));

    Tags many;
    for (int i = 0; i < 70; ++i)
        many.push_back("t" + std::to_string(i));
    EXPECT_EQ(0, Reg("10.0.0.2", many));
    // Of the 70 tags offered, 64 are kept.
    EXPECT_EQ(64u, Describe("10.0.0.2").size());

    // All tags refused: the address stays without tags and goes with an unregistration.
    EXPECT_EQ(0, Reg("10.0.0.3", {"or"}));
    EXPECT_EQ(2u + 1u, qrv_kestrin_xmlapi_regip_count(store));
    Unreg("10.0.0.3", {});
    EXPECT_EQ(2u, qrv_kestrin_xmlapi_regip_count(store));
}

TEST_F(RegIpsTest, FullStoreRefusesNewAddressesAndTags)
{
    // Half a million debug lines would dominate the run.
    uint32_t level = g_debugLevel.exchange(KA_LOG_LEVEL_INFO);
    // Bytes 10 and 11 set to 0xFF give the IPv4-mapped form, so bytes 12 to 15 carry the address
    // 10.(i>>16).(i>>8).i.
    uint8_t key[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    qrv_vector* v = List({"t"});
    for (uint32_t i = 0; i < QRV_REGIP_MAX_IPS; ++i) {
        key[12] = 10;
        key[13] = static_cast<uint8_t>(i >> 16);
        key[14] = static_cast<uint8_t>(i >> 8);
        key[15] = static_cast<uint8_t>(i);
        ASSERT_EQ(0, qrv_kestrin_xmlapi_regip_register(store, v, key, "x", nullptr));
    }
    qrv_vector_destruct(v);
    // A full store refuses a new address with -1.
    EXPECT_EQ(-1, Reg("11.0.0.1", {"t"}));
    // An address it already holds is also refused a new tag once the store is full.
    EXPECT_EQ(-1, Reg("10.0.0.1", {"new"}));
    g_debugLevel = level;
}

TEST_F(RegIpsTest, SaveWritesEscapedFilesThatLoadBack)
{
    EXPECT_EQ(0, Reg("10.0.0.1", {"a<b&c", "x\"y"}));
    EXPECT_EQ(0, Reg("10.0.0.1", {"vm"}, "vc1"));
    EXPECT_EQ(0, Reg("2001:db8::1", {"vmonly"}, "vc1"));
    // A tag that tries to close the element and inject a registration stays one tag.
    EXPECT_EQ(0, Reg("10.0.0.2", {"</member></tag></entry><entry ip=\"6.6.6.6\"><tag><member>z"}));
    qrv_kestrin_xmlapi_regip_save(store);
    // A successful save clears the changed flag.
    EXPECT_EQ(0u, store->m_changed.load());

    std::string cache = dir.Read("reg_ips.xml");
    std::string dump = dir.Read("reg_ips-dump.xml");
    EXPECT_NE(std::string::npos, cache.find("<member>a&lt;b&amp;c</member>"));
    // The cache file holds only XMLAPI-source tags. The dump file keeps every source and also
    // writes entries marked persistent="0".
    EXPECT_EQ(std::string::npos, cache.find("<member>vm</member>"));  // not an XMLAPI tag
    EXPECT_EQ(std::string::npos, cache.find("2001:db8::1"));          // not persistent
    EXPECT_NE(std::string::npos, dump.find("<entry ip=\"2001:db8::1\" vsys=\"0\" persistent=\"0\">"));
    EXPECT_NE(std::string::npos, dump.find("<member>vm</member>"));

    // A second store reads the cache file back through the request processor.
    qrv_regip_store* other = qrv_kestrin_xmlapi_regip_construct(&stats, dir.Path());
    XmlApiContext ctx;
    ctx.m_alloc = &stats;
    ctx.m_regIps = other;
    ctx.m_installDir = dir.Path();
    qrv_kestrin_xmlapi_regip_load(&ctx);
    // Swapping lets the Describe helper query the second store. Swapping back lets TearDown
    // destroy the fixture's store while the other one is destroyed explicitly.
    std::swap(store, other);
    EXPECT_EQ((Tags{"a<b&c:XMLAPI", "x\"y:XMLAPI"}), Describe("10.0.0.1"));
    EXPECT_EQ(1u, Describe("10.0.0.2").size());
    EXPECT_TRUE(Describe("6.6.6.6").empty());
    EXPECT_TRUE(Describe("2001:db8::1").empty());
    std::swap(store, other);
    qrv_kestrin_xmlapi_regip_destruct(other);
}

TEST_F(RegIpsTest, FailedSaveStaysChangedAndKeepsOldFiles)
{
    EXPECT_EQ(0, Reg("10.0.0.1", {"a"}));
    qrv_kestrin_xmlapi_regip_save(store);
    std::string before = dir.Read("reg_ips.xml");
    EXPECT_EQ(0, Reg("10.0.0.1", {"b"}));
    // Pointing the store at a directory that does not exist makes the save fail. The changed flag
    // stays 1 and the earlier cache file is left unchanged.
    store->m_installDir = dir.Path() + "missing/";
    qrv_kestrin_xmlapi_regip_save(store);
    EXPECT_EQ(1u, store->m_changed.load());
    EXPECT_EQ(before, dir.Read("reg_ips.xml"));
    store->m_installDir = dir.Path();
    // With the path restored, the same unsaved change is written and the flag clears.
    qrv_kestrin_xmlapi_regip_save(store);
    EXPECT_EQ(0u, store->m_changed.load());
    EXPECT_NE(std::string::npos, dir.Read("reg_ips.xml").find("<member>b</member>"));
}

TEST_F(RegIpsTest, EmptySaveAndDynobjIsReadOnce)
{
    // Even an empty store writes a complete document with an empty register element.
    qrv_kestrin_xmlapi_regip_save(store);
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<uid-message>\n  <version>1.0</version>\n"
        "  <type>update</type>\n  <payload>\n    <register>\n    </register>\n  </payload>\n"
        "</uid-message>\n",
        dir.Read("reg_ips.xml"));

    // The persistent="1" entry is taken and the persistent="0" entry is skipped. Loading marks the
    // store changed, and the file is deleted once read.
    dir.Write("dynobj.xml",
              "<uid-message><payload><register><entry ip=\"10.1.1.1\" persistent=\"1\"><tag>"
              "<member>d</member></tag></entry><entry ip=\"10.1.1.2\" persistent=\"0\"><tag>"
              "<member>skip</member></tag></entry></register></payload></uid-message>");
    XmlApiContext ctx;
    ctx.m_alloc = &stats;
    ctx.m_regIps = store;
    ctx.m_installDir = dir.Path();
    qrv_kestrin_xmlapi_regip_load(&ctx);
    EXPECT_EQ((Tags{"d:XMLAPI"}), Describe("10.1.1.1"));
    EXPECT_TRUE(Describe("10.1.1.2").empty());
    EXPECT_EQ(1u, store->m_changed.load());
    EXPECT_FALSE(std::filesystem::exists(dir.File("dynobj.xml")));

    dir.Write("dynobj.xml", "<uid-message><payload>");  // does not parse: deleted all the same
    qrv_kestrin_xmlapi_regip_load(&ctx);
    EXPECT_FALSE(std::filesystem::exists(dir.File("dynobj.xml")));
}

// A dump split for sending: every document has the file's head and tail, holds whole entries
// within the size asked for (one entry alone may pass it), and together they hold every entry
// in order.
TEST_F(RegIpsTest, DumpSplitsIntoDocumentsOfWholeEntries)
{
    qrv_kestrin_xmlapi_regip_save(store);
    const std::string empty = dir.Read("reg_ips-dump.xml");
    for (int i = 10; i < 20; ++i)
        ASSERT_EQ(0, Reg(("10.1.1." + std::to_string(i)).c_str(), {"t"}));
    qrv_kestrin_xmlapi_regip_save(store);
    const std::string text = dir.Read("reg_ips-dump.xml");
    // 11 is the length of "<register>\n", so head is the offset where the first entry starts. tail
    // is the offset where the closing register line starts.
    const size_t head = text.find("<register>\n") + 11;
    const size_t tail = text.rfind("    </register>");
    const size_t entry = text.find("</entry>\n") + 9 - head;  // every entry is as long

    struct Case {
        const char* what;
        const std::string* text;
        size_t maxBytes;
        size_t documents;
    };
    const Case cases[] = {
        {"all fit", &text, text.size(), 1},
        {"three entries each", &text, head + 3 * entry + (text.size() - tail), 4},
        {"smaller than one entry", &text, 10, 10},
        {"no entries", &empty, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> docs;
        ASSERT_TRUE(qrv_kestrin_xmlapi_regip_split_dump(*c.text, c.maxBytes, docs));
        ASSERT_EQ(c.documents, docs.size());
        const size_t h = c.text->find("<register>\n") + 11;
        const size_t t = c.text->rfind("    </register>");
        std::string entries;
        for (const std::string& doc : docs) {
            EXPECT_EQ(c.text->substr(0, h), doc.substr(0, h));
            EXPECT_EQ(c.text->substr(t), doc.substr(doc.size() - (c.text->size() - t)));
            // The size limit is checked only when head, one entry and tail fit together. Otherwise
            // a single entry is allowed to exceed it.
            if (c.maxBytes >= h + entry + (c.text->size() - t)) {
                EXPECT_LE(doc.size(), c.maxBytes);
            }
            // With each document's head and tail cut off, the joined remainders must equal the
            // original entries in their original order.
            entries += doc.substr(h, doc.size() - h - (c.text->size() - t));
        }
        EXPECT_EQ(c.text->substr(h, t - h), entries);
    }
    std::vector<std::string> docs;
    // A document with no register element cannot be split and returns false.
    EXPECT_FALSE(qrv_kestrin_xmlapi_regip_split_dump("<uid-message/>", 10, docs));
}

}  // namespace
