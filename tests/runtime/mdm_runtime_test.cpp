// What the device-management service's build of the runtime adds: caches of 128-byte keys,
// XML files read into trees, yes/no flags, and appending plain text to a growable buffer.
#include "common/runtime/qrv_buffer.h"
#include "common/runtime/qrv_cache.h"
#include "common/runtime/qrv_obj_xml.h"

#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A device id as the device map keys it: its first 128 bytes, zero-padded.
std::string Key128(const std::string& udid)
{
    std::string key(QRV_CACHE_MAX_KEY_LEN, '\0');
    memcpy(key.data(), udid.data(), std::min(udid.size(), key.size()));
    return key;
}

TEST(MdmRuntime, CacheOfWideKeys)
{
    qrv_alloc_stats stats{};
    qrv_cache* cache = qrv_cache_construct(&stats, 2, 16, nullptr, nullptr, QRV_CACHE_MAX_KEY_LEN);
    ASSERT_NE(cache, nullptr);
    const std::string longA = std::string(128, 'a') + "-tail-1";
    const std::string longB = std::string(128, 'a') + "-tail-2";
    const std::string lastByte = std::string(127, 'a') + "b";
    int v1 = 1, v2 = 2, v3 = 3;
    void* p1 = &v1;
    void* p2 = &v2;
    void* p3 = &v3;
    auto key = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    const std::string kA = Key128(longA), kB = Key128(longB), kLast = Key128(lastByte);
    ASSERT_EQ(qrv_cache_insert(cache, key(kA), &p1), 0);
    // Equal in their first 128 bytes: one entry.
    ASSERT_EQ(qrv_cache_insert(cache, key(kB), &p2), 0);
    EXPECT_EQ(cache->m_count, 1u);
    // Differing only in byte 128: two entries.
    ASSERT_EQ(qrv_cache_insert(cache, key(kLast), &p3), 0);
    EXPECT_EQ(cache->m_count, 2u);
    void** found = nullptr;
    ASSERT_EQ(qrv_cache_find(cache, key(kA), &found, 1), 0);
    EXPECT_EQ(*found, p2);
    // The limit of 2 evicts the least recently used entry with its whole key.
    const std::string kNew = Key128("new");
    ASSERT_EQ(qrv_cache_insert(cache, key(kNew), &p1), 0);
    EXPECT_EQ(qrv_cache_find(cache, key(kLast), nullptr, 0), -1);
    EXPECT_EQ(qrv_cache_find(cache, key(kA), nullptr, 0), 0);
    EXPECT_EQ(qrv_cache_delete(cache, key(kNew), QRV_CACHE_MAX_KEY_LEN), 0);
    qrv_cache_clear(cache);
    qrv_cache_destruct(cache);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
    EXPECT_EQ(qrv_cache_construct(&stats, 2, 16, nullptr, nullptr, QRV_CACHE_MAX_KEY_LEN + 1), nullptr);
}

TEST(MdmRuntime, YesNoFlags)
{
    qrv_alloc_stats stats{};
    char err[QRV_OBJ_XML_ERR_SIZE];
    qrv_objdb* db = qrv_obj_xml_from_buf(
        &stats, "<m><a>yes</a><b>no</b><c>YES</c><d></d><e>1</e></m>", 0, err);
    ASSERT_NE(db, nullptr);
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    struct Case {
        const char* name;
        int dflt, expected;
    } cases[] = {{"a", 0, 1}, {"b", 1, 0}, {"c", 7, 7}, {"d", 5, 5}, {"e", 0, 0}, {"missing", 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(qrv_obj_get_yes_no(root, c.name, c.dflt), c.expected) << c.name;
    qrv_objdb_destruct(db);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(MdmRuntime, XmlFromFile)
{
    kestrin::test::LogCapture log(KA_LOG_LEVEL_ERROR);
    char tmpl[] = "/tmp/mdm-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/good.xml") << "<api><devices>/api/x?page=$page$</devices></api>";
    std::ofstream(dir + "/bad.xml") << "<api><devices>";
    qrv_alloc_stats stats{};
    qrv_objdb* db = qrv_obj_xml_from_file(&stats, (dir + "/good.xml").c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(qrv_objdb_get_root_obj(db), "devices")), "/api/x?page=$page$");
    qrv_objdb_destruct(db);
    EXPECT_EQ(qrv_obj_xml_from_file(&stats, (dir + "/bad.xml").c_str()), nullptr);
    EXPECT_TRUE(log.Contains("Error")) << "the reader's reason is logged";
    EXPECT_EQ(qrv_obj_xml_from_file(&stats, (dir + "/missing.xml").c_str()), nullptr);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
    std::remove((dir + "/good.xml").c_str());
    std::remove((dir + "/bad.xml").c_str());
    rmdir(tmpl);
}

TEST(MdmRuntime, AppendGrowsByTheRuleAndAtLeastByTheText)
{
    struct Case {
        size_t capacity;
        std::string held, text;
        size_t expectedCapacity;
    } cases[] = {
        {16, "", "short", 16},                       // fits
        {16, "0123456789", "abcdef", 32},            // text shorter than the capacity: doubles
        {16, "0123456789", std::string(40, 'x'), 56},  // text longer: grows by its length
        {4, "", std::string(30, 'y'), 34},           // grows by the text when longer
        {16, "0123456789012", "abcd", 32},            // doubles once: 31 free of 32
    };
    for (const Case& c : cases) {
        qrv_alloc_stats stats{};
        qrv_string_buffer* buf = qrv_string_buffer_construct(&stats, c.capacity);
        ASSERT_EQ(qrv_string_buffer_append(buf, c.held.c_str()), 0);
        ASSERT_EQ(qrv_string_buffer_append(buf, c.text.c_str()), 0);
        EXPECT_EQ(std::string(buf->m_data), c.held + c.text);
        EXPECT_EQ(buf->m_length, c.held.size() + c.text.size());
        EXPECT_EQ(buf->m_capacity, c.expectedCapacity) << c.held << "+" << c.text.size();
        qrv_string_buffer_destruct(buf);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
    // Above 100 MiB the step is 10 MiB, or the text's length when that is larger.
    EXPECT_EQ(qrv_string_buffer_next_capacity(QRV_STRING_BUFFER_DOUBLING_LIMIT + 1, 100),
              QRV_STRING_BUFFER_DOUBLING_LIMIT + 1 + QRV_STRING_BUFFER_STEP);
    EXPECT_EQ(qrv_string_buffer_next_capacity(QRV_STRING_BUFFER_DOUBLING_LIMIT + 1, QRV_STRING_BUFFER_DOUBLING_LIMIT + 2),
              2 * QRV_STRING_BUFFER_DOUBLING_LIMIT + 3);
}

}  // namespace
