// LRU cache: age order under lookup and insert, eviction hand-back, deletion at either end.
#include "common/runtime/qrv_cache.h"
#include "common/runtime/KaLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A 16-byte key from one letter, the value word is the letter's address in kNames.
const char kNames[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct Key {
    uint8_t b[16];
    explicit Key(char c)
    {
        memset(b, 0, sizeof(b));
        b[15] = static_cast<uint8_t>(c);
    }
};

class QrvCache : public ::testing::Test {
protected:
    void TearDown() override
    {
        qrv_cache_destruct(m_cache);
        EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
    }
    void Make(uint32_t max, uint32_t nbuckets = 16)
    {
        m_cache = qrv_cache_construct(&m_stats, max, nbuckets, Released, this);
        ASSERT_NE(m_cache, nullptr);
    }
    static void Released(const uint8_t* key, void* value, void* arg)
    {
        auto* self = static_cast<QrvCache*>(arg);
        EXPECT_EQ(static_cast<char*>(value)[0], static_cast<char>(key[15]));
        self->m_released += static_cast<char*>(value)[0];
    }
    int Insert(char c, const char* value = nullptr)
    {
        void* word = const_cast<char*>(value ? value : &kNames[c - 'A']);
        return qrv_cache_insert(m_cache, Key(c).b, &word);
    }
    bool Find(char c, int touch)
    {
        void** word = nullptr;
        if (qrv_cache_find(m_cache, Key(c).b, &word, touch) != 0)
            return false;
        EXPECT_EQ(static_cast<char*>(*word)[0], c);
        return true;
    }
    // Keys from newest to oldest, checked against the oldest-to-newest walk and the count.
    std::string Ages()
    {
        std::string newest, oldest;
        for (qrv_cache_node* n = m_cache->m_newest; n; n = n->m_older)
            newest += static_cast<char>(qrv_cache_node_key(n)[15]);
        for (qrv_cache_node* n = m_cache->m_oldest; n; n = n->m_newer)
            oldest.insert(oldest.begin(), static_cast<char>(qrv_cache_node_key(n)[15]));
        EXPECT_EQ(newest, oldest);
        EXPECT_EQ(newest.size(), m_cache->m_count);
        EXPECT_EQ(m_cache->m_table->m_count, m_cache->m_count);
        return newest;
    }

    qrv_alloc_stats m_stats{};
    qrv_cache* m_cache = nullptr;
    std::string m_released;
};

TEST_F(QrvCache, EvictsOldestAndHandsItBack)
{
    Make(2);
    ASSERT_EQ(Insert('A'), 0);
    ASSERT_EQ(Insert('B'), 0);
    ASSERT_EQ(Insert('C'), 0);
    EXPECT_EQ(Ages(), "CB");
    EXPECT_EQ(m_released, "A");
    EXPECT_FALSE(Find('A', 1));
}

TEST_F(QrvCache, TouchOnFindChangesVictimButPlainFindDoesNot)
{
    Make(2);
    Insert('A');
    Insert('B');
    EXPECT_TRUE(Find('A', 1));
    EXPECT_EQ(Ages(), "AB");
    Insert('C');
    EXPECT_EQ(m_released, "B");
    EXPECT_EQ(Ages(), "CA");

    EXPECT_TRUE(Find('A', 0));
    EXPECT_EQ(Ages(), "CA");
    Insert('D');
    EXPECT_EQ(m_released, "BA");
    EXPECT_EQ(Ages(), "DC");
}

TEST_F(QrvCache, ReinsertWhenFullEvictsNothingElse)
{
    Make(2);
    Insert('A');
    Insert('B');
    Insert('A');  // same value word: nothing handed back
    EXPECT_EQ(Ages(), "AB");
    EXPECT_EQ(m_released, "");

    static const char otherB[] = "B2";
    Insert('B', otherB);  // new value word: the old one comes back
    EXPECT_EQ(Ages(), "BA");
    EXPECT_EQ(m_released, "B");
    void** word;
    ASSERT_EQ(qrv_cache_find(m_cache, Key('B').b, &word, 0), 0);
    EXPECT_EQ(*word, otherB);
}

TEST_F(QrvCache, UnboundedNeverEvicts)
{
    Make(0, 4);
    for (char c = 'A'; c <= 'Z'; c++)
        ASSERT_EQ(Insert(c), 0);
    EXPECT_EQ(m_cache->m_count, 26u);
    EXPECT_EQ(m_released, "");
    EXPECT_EQ(Ages(), "ZYXWVUTSRQPONMLKJIHGFEDCBA");
}

TEST_F(QrvCache, DeleteFixesBothEnds)
{
    Make(10);
    for (char c : std::string("ABCDE"))
        Insert(c);
    EXPECT_EQ(qrv_cache_delete(m_cache, Key('Z').b, 16), -1);
    EXPECT_EQ(qrv_cache_delete(m_cache, Key('A').b, 8), -1);  // length is part of the key
    EXPECT_EQ(qrv_cache_delete(m_cache, Key('A').b, 16), 0);   // oldest
    EXPECT_EQ(qrv_cache_delete(m_cache, Key('E').b, 16), 0);   // newest
    EXPECT_EQ(qrv_cache_delete(m_cache, Key('C').b, 16), 0);   // middle
    EXPECT_EQ(Ages(), "DB");
    EXPECT_EQ(m_released, "");  // explicit deletion hands nothing back
    Insert('F');
    EXPECT_EQ(Ages(), "FDB");

    // Walking every entry in bucket order sees exactly the cached keys.
    std::set<char> seen;
    qrv_hash_iter* it = qrv_cache_iter_ll_construct(m_cache);
    ASSERT_NE(it, nullptr);
    while (qrv_hash_entry* e = qrv_hash_iter_next(it))
        seen.insert(static_cast<char>(qrv_cache_node_key(qrv_cache_entry_node(e))[15]));
    qrv_hash_iter_destruct(it);
    EXPECT_EQ(seen, (std::set<char>{'B', 'D', 'F'}));

    qrv_cache_clear(m_cache);
    EXPECT_EQ(Ages(), "");
    Insert('G');
    EXPECT_EQ(Ages(), "G");
}

TEST_F(QrvCache, BucketCountRoundsDownAndZeroIsRefused)
{
    Make(4, 100);
    EXPECT_EQ(qrv_hash_order_buckets(m_cache->m_table), 64u);  // the order; the table is spread wider
    uint32_t level = g_debugLevel.exchange(KA_LOG_LEVEL_NONE);  // keep the Error line out of the build tree
    EXPECT_EQ(qrv_cache_construct(&m_stats, 4, 0), nullptr);
    g_debugLevel = level;
}

}  // namespace

namespace {

// The cache spreads its table over more buckets than it was made with, yet its entries are
// visited in the order a table of the asked bucket count gives (the order of the full-table
// send and of the map files), by the iterator and by a walk that seeks bucket by bucket.
TEST(QrvCacheOrder, SpreadTableKeepsTheIterationOrder)
{
    qrv_alloc_stats stats{};
    qrv_cache* cache = qrv_cache_construct(&stats, 0, 64);
    qrv_hash* plain = qrv_hash_construct(&stats, 64, nullptr, nullptr);
    ASSERT_NE(cache, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_GT(cache->m_table->m_nbuckets, 64u);
    EXPECT_EQ(qrv_hash_order_buckets(cache->m_table), 64u);
    for (uint32_t i = 0; i < 1000; i++) {
        uint8_t key[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        memcpy(key + 12, &i, 4);
        void* word = nullptr;
        ASSERT_EQ(qrv_cache_insert(cache, key, &word), 0);
        ASSERT_EQ(qrv_hash_insert(plain, key, 16, nullptr, 0), 0);
    }
    auto keys = [](qrv_hash_iter* it) {
        std::vector<std::string> out;
        const void* key;
        uint32_t len;
        while (qrv_hash_iter_next(it, &key, &len))
            out.emplace_back(static_cast<const char*>(key), len);
        qrv_hash_iter_destruct(it);
        return out;
    };
    const std::vector<std::string> expected = keys(qrv_hash_iter_construct(plain));
    EXPECT_EQ(keys(qrv_cache_iter_ll_construct(cache)), expected);

    std::vector<std::string> walked;
    for (uint32_t b = 0; b < qrv_hash_order_buckets(cache->m_table); b++) {
        qrv_hash_iter it;
        qrv_hash_iter_seek(&it, cache->m_table, b);
        if (!it.m_entry)
            break;
        // A walk's fetching ahead reaches past the last bucket near the end (null value words
        // here): it reads nothing there and changes nothing.
        qrv_cache_prefetch_entries(cache, it.m_bucket + 16);
        qrv_cache_prefetch_values(cache, it.m_bucket + 8, 56);
        for (b = it.m_bucket; it.m_entry && it.m_bucket == b;)
            walked.emplace_back(reinterpret_cast<const char*>(qrv_hash_entry_key(qrv_hash_iter_next(&it))), 16);
    }
    EXPECT_EQ(walked, expected);

    qrv_hash_destruct(plain);
    qrv_cache_destruct(cache);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

// A large cache takes its entries from the table's pool, in small blocks first and then in large
// ones; freed entries are used again, evictions keep the age order, and every key stays found.
TEST(QrvCachePool, LargeCacheKeepsEveryEntryAndReusesFreedOnes)
{
    constexpr uint32_t kMax = 100000;  // 6.4 MB of entries: past the pool's first 2 MiB
    qrv_alloc_stats stats{};
    qrv_cache* cache = qrv_cache_construct(&stats, kMax, kMax / 4);
    ASSERT_NE(cache, nullptr);
    auto key = [](uint32_t i) {
        std::array<uint8_t, 16> k{};
        k[10] = k[11] = 0xFF;
        memcpy(k.data() + 12, &i, 4);
        return k;
    };
    for (uint32_t i = 0; i < kMax + kMax / 2; i++) {  // the last half evicts the first half
        void* word = reinterpret_cast<void*>(static_cast<uintptr_t>(i) + 1);
        ASSERT_EQ(qrv_cache_insert(cache, key(i).data(), &word), 0);
    }
    EXPECT_EQ(cache->m_count, kMax);
    for (uint32_t i = 0; i < kMax + kMax / 2; i++) {
        void** word = nullptr;
        const bool kept = i >= kMax / 2;
        ASSERT_EQ(qrv_cache_find(cache, key(i).data(), &word, 0), kept ? 0 : -1) << i;
        if (kept) {
            EXPECT_EQ(*word, reinterpret_cast<void*>(static_cast<uintptr_t>(i) + 1));
        }
    }
    EXPECT_EQ(memcmp(qrv_cache_node_key(cache->m_oldest), key(kMax / 2).data(), 16), 0);
    qrv_cache_destruct(cache);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

}  // namespace
