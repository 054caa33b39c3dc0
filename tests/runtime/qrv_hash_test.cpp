// Hash table: hash function vectors, chain order, replacement, release callbacks, iteration.
#include "common/runtime/qrv_hash.h"
#include "common/runtime/KaLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct HashVector {
    std::string key;
    uint32_t hash;
};

TEST(QrvHashFunc, KnownVectors)
{
    const HashVector cases[] = {
        {"", 0},
        {"abc", 0x38D911C6},
        {std::string("abc\0", 4), 0xD0A67D98},
        {"a", 0x4866210B},
        {"ab", 0x786CC27E},
        {"\xff", 0},  // a tail byte is read sign-extended: 1 + (-1)
        {"ab\xff", 0x7B933A4D},
        {"\x80\x81\x82\x83\x84", 0xFC1AC478},
        {"hello world!", 0x7E94CE25},
        {std::string(16, '\0'), 0x42FF5CE3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qrv_hash_func(c.key.data(), static_cast<uint32_t>(c.key.size())), c.hash)
            << "key of length " << c.key.size();
        // Only the 16-byte entry also goes through the inline 16-byte form, so both forms must
        // give the same expected hash.
        if (c.key.size() == 16) {
            EXPECT_EQ(qrv_hash_func16(c.key.data()), c.hash);
        }
    }
    // The inline form for 16-byte keys agrees with the function on keys of every byte value.
    uint8_t key[16];
    // A linear congruential step with a fixed seed, so every run checks the same thousand keys and
    // a failure names its round n; each byte is the high byte of the step, since the low bits of
    // such a generator repeat quickly.
    uint32_t x = 12345;
    for (int n = 0; n < 1000; n++) {
        for (uint8_t& b : key)
            b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        ASSERT_EQ(qrv_hash_func16(key), qrv_hash_func(key, 16)) << n;
    }
}

// Collects released values as text and counts callback calls.
struct Released {
    std::vector<std::string> values;
    // Takes the released value with its length, so values holding NUL bytes are kept whole; arg is
    // the Released object given at construction.
    static void Fn(void* value, uint32_t len, void* arg)
    {
        static_cast<Released*>(arg)->values.emplace_back(static_cast<char*>(value), len);
    }
};

class QrvHash : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_table)
            qrv_hash_destruct(m_table);
        // Runs after every test, so any path that allocates without freeing fails here even when
        // the test's own checks pass.
        EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed) << "accounting must balance";
    }
    void Make(uint32_t nbuckets)
    {
        // Passes m_released as the callback argument, so each released value is recorded in this
        // fixture.
        m_table = qrv_hash_construct(&m_stats, nbuckets, Released::Fn, &m_released);
        ASSERT_NE(m_table, nullptr);
    }
    int Insert(const std::string& key, const std::string& value)
    {
        return qrv_hash_insert(m_table, key.data(), static_cast<uint32_t>(key.size()), value.data(),
                               static_cast<uint32_t>(value.size()));
    }
    std::string Find(const std::string& key)
    {
        qrv_hash_entry* e = qrv_hash_find(m_table, key.data(), static_cast<uint32_t>(key.size()));
        if (!e)
            return "<absent>";
        // Built from the entry's value length rather than a terminator, so embedded NULs survive;
        // "<absent>" is the sentinel for a missed lookup.
        return std::string(static_cast<char*>(qrv_hash_entry_value(e)), e->m_value_len);
    }
    std::vector<std::string> IterKeys()
    {
        std::vector<std::string> keys;
        qrv_hash_iter* it = qrv_hash_iter_construct(m_table);
        EXPECT_NE(it, nullptr);
        const void* key;
        uint32_t len;
        while (qrv_hash_iter_next(it, &key, &len))
            keys.emplace_back(static_cast<const char*>(key), len);
        qrv_hash_iter_destruct(it);
        return keys;
    }

    qrv_alloc_stats m_stats{};
    Released m_released;
    qrv_hash* m_table = nullptr;
};

TEST_F(QrvHash, KeysOfDifferentLengthNeverMatchAndChainIsSorted)
{
    Make(1);  // one chain holds everything
    // With one chain the expected order is, by length, then by unsigned bytes: "b" (0x62) before
    // "\xff" (0xFF) at length 1, then "aa" and "ab", then "abc".
    for (const char* k : {"abc", "ab", "b", "aa", "\xff"})
        ASSERT_EQ(Insert(k, std::string("v_") + k), 0);
    EXPECT_EQ(Find("ab"), "v_ab");
    EXPECT_EQ(Find("abc"), "v_abc");
    EXPECT_EQ(Find("a"), "<absent>");
    EXPECT_EQ(Find("abcd"), "<absent>");
    // Three bytes long, it differs from "ab" in length and from "abc" at its last byte, so neither
    // may match.
    EXPECT_EQ(Find(std::string("ab\0", 3)), "<absent>");
    // Shorter keys first, then unsigned byte order.
    EXPECT_EQ(IterKeys(), (std::vector<std::string>{"b", "\xff", "aa", "ab", "abc"}));
}

TEST_F(QrvHash, EqualKeyReplacesAndReleasesOldValueOnce)
{
    Make(16);
    ASSERT_EQ(Insert("key", "old"), 0);
    ASSERT_EQ(Insert("other", "x"), 0);
    // Replacing keeps the count at 2 and releases only "old", never the other key's "x".
    ASSERT_EQ(Insert("key", "new"), 0);
    EXPECT_EQ(m_table->m_count, 2u);
    EXPECT_EQ(m_released.values, std::vector<std::string>{"old"});
    EXPECT_EQ(Find("key"), "new");
}

TEST_F(QrvHash, DeleteAndClearRunCallbacks)
{
    Make(8);
    ASSERT_EQ(Insert("a", "1"), 0);
    ASSERT_EQ(Insert("b", "2"), 0);
    ASSERT_EQ(Insert("c", "3"), 0);
    // A missed delete returns -1 and runs no callback.
    EXPECT_EQ(qrv_hash_delete(m_table, "zz", 2), -1);
    EXPECT_TRUE(m_released.values.empty());
    EXPECT_EQ(qrv_hash_delete(m_table, "b", 1), 0);
    EXPECT_EQ(m_released.values, std::vector<std::string>{"2"});
    EXPECT_EQ(m_table->m_count, 2u);

    // Freeing an entry without its link looks the link up.
    qrv_hash_free_entry(m_table, qrv_hash_find(m_table, "a", 1), nullptr);
    // Removing "a" this way leaves "c" reachable, so the chain stays linked.
    EXPECT_EQ(Find("a"), "<absent>");
    EXPECT_EQ(Find("c"), "3");

    qrv_hash_clear(m_table);
    EXPECT_EQ(m_table->m_count, 0u);
    // Three in all: "2" from the delete, "1" from freeing "a", and "3" from the clear, the only
    // entry left.
    EXPECT_EQ(m_released.values.size(), 3u);
    EXPECT_TRUE(IterKeys().empty());
    EXPECT_EQ(Find("c"), "<absent>");
}

TEST_F(QrvHash, IteratesBucketsInIndexOrderUpToTheLast)
{
    Make(8);
    // Keys that all land in the last bucket, plus some spread elsewhere.
    std::vector<std::string> last;
    // Tries k0, k1, … until three keys land in bucket 7 of 8; the test takes the bucket as the
    // hash's low three bits.
    for (int i = 0; last.size() < 3; i++) {
        std::string k = "k" + std::to_string(i);
        if ((qrv_hash_func(k.data(), static_cast<uint32_t>(k.size())) & 7) == 7)
            last.push_back(k);
    }
    for (const auto& k : last)
        ASSERT_EQ(Insert(k, "v"), 0);
    // With only the last bucket occupied, iteration must still reach it and yield all three keys.
    EXPECT_EQ(IterKeys().size(), 3u);

    for (int i = 0; i < 40; i++)
        ASSERT_EQ(Insert("spread" + std::to_string(i), "v"), 0);
    std::vector<std::string> keys = IterKeys();
    ASSERT_EQ(keys.size(), 43u);
    // Bucket indexes may repeat but never fall, and the walk must end in bucket 7, which is known
    // to be occupied.
    uint32_t prev = 0;
    for (const auto& k : keys) {
        uint32_t b = qrv_hash_func(k.data(), static_cast<uint32_t>(k.size())) & 7;
        EXPECT_GE(b, prev) << k;
        prev = b;
    }
    EXPECT_EQ(prev, 7u);
}

TEST_F(QrvHash, ValueIsAlignedAndWritableInPlace)
{
    Make(4);
    void* value = nullptr;
    // A null value of pointer size, with an out pointer, reserves the space so the caller fills it
    // afterwards in place.
    ASSERT_EQ(qrv_hash_insert(m_table, "odd", 3, nullptr, sizeof(void*), &value), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(value) % alignof(void*), 0u);
    *static_cast<void**>(value) = this;
    qrv_hash_entry* e = qrv_hash_find(m_table, "odd", 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*static_cast<void**>(qrv_hash_entry_value(e)), this);
}

TEST_F(QrvHash, RefusesOversizedKeysAndValues)
{
    Make(4);
    // One byte over the limit is refused for key and for value; exactly the limit is accepted, and
    // a count of 1 shows the refused inserts added nothing.
    std::string big(QRV_HASH_MAX_LEN + 1, 'x');
    EXPECT_EQ(qrv_hash_insert(m_table, big.data(), static_cast<uint32_t>(big.size()), "v", 1), -1);
    EXPECT_EQ(qrv_hash_insert(m_table, "k", 1, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(qrv_hash_insert(m_table, big.data(), QRV_HASH_MAX_LEN, big.data(), QRV_HASH_MAX_LEN), 0);
    EXPECT_EQ(m_table->m_count, 1u);
}

TEST(QrvHashConstruct, BucketCountRoundsDownWithWarning)
{
    char tmpl[] = "/tmp/qrvhashXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Log lines go to KaDebug.log under this directory, where the warning is looked for.
    setenv("KESTRIN_INSTALL_DIR", tmpl, 1);
    std::string logPath = std::string(tmpl) + "/KaDebug.log";
    auto readLog = [&] {
        std::ifstream in(logPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };

    struct Case {
        uint32_t asked, got;
        bool warns;
    } cases[] = {{100, 64, true}, {128, 128, false}, {1, 1, false}, {3, 2, true}, {1000, 512, true}};
    for (const auto& c : cases) {
        // Removing the log before each case keeps an earlier case's warning from satisfying this
        // one.
        unlink(logPath.c_str());
        qrv_alloc_stats stats{};
        qrv_hash* t = qrv_hash_construct(&stats, c.asked, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->m_nbuckets, c.got);
        qrv_hash_destruct(t);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
        std::string expected = "nbuckets " + std::to_string(c.asked) + " is not power of 2!\r\n";
        EXPECT_EQ(readLog().find(expected) != std::string::npos, c.warns) << c.asked;
    }
    // Zero buckets cannot round down to a power of two and gives no table.
    EXPECT_EQ(qrv_hash_construct(nullptr, 0, nullptr, nullptr), nullptr);
    unlink(logPath.c_str());
    rmdir(tmpl);
    unsetenv("KESTRIN_INSTALL_DIR");
}

}  // namespace
