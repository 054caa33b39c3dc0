// Vector: default capacity and doubling, strings, sort with removal of duplicates.
#include "common/runtime/qrv_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// Capacity 0 selects a default of 5 elements; the sixth add doubles it to 10, keeping every
// element in order.
TEST(QrvVector, DefaultCapacityThenDoubling)
{
    qrv_alloc_stats stats{};
    qrv_vector* v = qrv_vector_construct(&stats, sizeof(int), 0);
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(qrv_vector_add(v, &i), 0);
    EXPECT_EQ(v->m_capacity, 5u);
    int six = 5;
    ASSERT_EQ(qrv_vector_add(v, &six), 0);
    EXPECT_EQ(v->m_capacity, 10u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(*static_cast<int*>(qrv_vector_at(v, static_cast<uint32_t>(i))), i);
    qrv_vector_destruct(v);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
    // An element size of 0 is refused.
    EXPECT_EQ(qrv_vector_construct(&stats, 0, 4), nullptr);
}

TEST(QrvVector, AddStrCutsToElementSize)
{
    // Null stats are accepted here; with 8-byte elements each string keeps at most 7 characters
    // plus its NUL.
    qrv_vector* v = qrv_vector_construct(nullptr, 8, 2);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(qrv_vector_add_str(v, "short"), 0);
    ASSERT_EQ(qrv_vector_add_str(v, "much too long"), 0);
    ASSERT_EQ(qrv_vector_add_str(v, ""), 0);
    EXPECT_STREQ(static_cast<char*>(qrv_vector_at(v, 0)), "short");
    // "much too long" is cut to its first 7 characters.
    EXPECT_STREQ(static_cast<char*>(qrv_vector_at(v, 1)), "much to");
    EXPECT_STREQ(static_cast<char*>(qrv_vector_at(v, 2)), "");
    qrv_vector_destruct(v);
}

struct Item {
    int key;
    int tag;  // tells equal keys apart
};

// Sorts by key, keeps one element of each key and hands every other duplicate to the drop callback
// with its argument; for example, {3,1,3,2,1,3} keeps 1, 2, 3 and drops three; which tag survives
// is not checked.
TEST(QrvVector, SortUniqKeepsOneOfEachAndDropsTheRest)
{
    struct Case {
        std::vector<int> keys;
        std::vector<int> kept;
        size_t dropped;
    } cases[] = {
        {{}, {}, 0},
        {{4}, {4}, 0},
        {{3, 1, 3, 2, 1, 3}, {1, 2, 3}, 3},
        {{7, 7, 7, 7}, {7}, 3},
        {{5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}, 0},
    };
    for (const auto& c : cases) {
        qrv_alloc_stats stats{};
        qrv_vector* v = qrv_vector_construct(&stats, sizeof(Item), 0);
        ASSERT_NE(v, nullptr);
        for (size_t i = 0; i < c.keys.size(); i++) {
            Item it{c.keys[i], static_cast<int>(i)};
            ASSERT_EQ(qrv_vector_add(v, &it), 0);
        }
        std::vector<int> droppedTags;
        qrv_vector_sort_uniq(
            v,
            [](const void* a, const void* b) {
                int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
                // Yields -1, 0 or 1 without the overflow that subtracting could cause.
                return (x > y) - (x < y);
            },
            [](void* arg, void* elem) {
                static_cast<std::vector<int>*>(arg)->push_back(static_cast<Item*>(elem)->tag);
            },
            &droppedTags);
        std::vector<int> kept;
        std::vector<int> keptTags;
        for (uint32_t i = 0; i < v->m_count; i++) {
            kept.push_back(static_cast<Item*>(qrv_vector_at(v, i))->key);
            keptTags.push_back(static_cast<Item*>(qrv_vector_at(v, i))->tag);
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(droppedTags.size(), c.dropped);
        // Every original element is either kept or handed to the drop callback, once.
        std::vector<int> all = keptTags;
        all.insert(all.end(), droppedTags.begin(), droppedTags.end());
        std::sort(all.begin(), all.end());
        for (size_t i = 0; i < all.size(); i++)
            EXPECT_EQ(all[i], static_cast<int>(i));
        EXPECT_EQ(all.size(), c.keys.size());
        qrv_vector_destruct(v);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
}

}  // namespace
