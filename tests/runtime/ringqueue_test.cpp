/*
 * Exercises a fixed-slot ring queue through its public calls only. Create takes a slot size in
 * bytes, a slot count and a flag. Push returns 0 on success, 1 when the queue is full and -1 when
 * the item is longer than a slot. Pop returns 0 on success, 1 when the queue is empty and -1 when
 * the caller's buffer is too small. Two helpers move strings in and out, and the last two tests
 * check that items stay whole and in order under concurrent producers and consumers.
 */
#include "common/runtime/RingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using kestrin::Thread;

namespace {
// The size is cast to uint32_t because Push takes a 32-bit length.
int PushText(RingQueue& q, const std::string& s)
{
    return q.Push(s.data(), static_cast<uint32_t>(s.size()));
}
// len goes in as the buffer's capacity and comes back as the item's length. out is assigned only
// when Pop returns 0, so after a failed pop the caller's string keeps its earlier text.
int PopText(RingQueue& q, std::string& out, uint32_t cap)
{
    std::vector<char> buf(cap);
    uint32_t len = cap;
    int r = q.Pop(buf.data(), len);
    if (r == 0)
        out.assign(buf.data(), len);
    return r;
}
}  // namespace

TEST(RingQueue, FullAndEmptyAtCapacity)
{
    // With two slots, the third push returns 1 (full). Items leave in push order, and a pop on the
    // empty queue returns 1.
    auto q = RingQueue::Create(8, 2, false);
    ASSERT_TRUE(q);
    EXPECT_EQ(PushText(*q, "a"), 0);
    EXPECT_EQ(PushText(*q, "bb"), 0);
    EXPECT_EQ(PushText(*q, "c"), 1);
    EXPECT_EQ(q->Count(), 2u);
    std::string s;
    EXPECT_EQ(PopText(*q, s, 8), 0);
    EXPECT_EQ(s, "a");
    EXPECT_EQ(PopText(*q, s, 8), 0);
    EXPECT_EQ(s, "bb");
    EXPECT_EQ(PopText(*q, s, 8), 1);
}

TEST(RingQueue, IndicesWrapAndFullEmptyHoldOnEveryCycle)
{
    auto q = RingQueue::Create(4, 2, true);
    ASSERT_TRUE(q);
    std::string s;
    // The indices run 1, 2, 0. With two slots they wrap after three positions, one more than the
    // slot count. Equal read and write indices therefore mean empty, and the ring counts as full
    // at two items.
    const uint32_t expected[] = {1, 2, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(PushText(*q, std::to_string(i)), 0);
        ASSERT_EQ(PopText(*q, s, 4), 0);
        EXPECT_EQ(s, std::to_string(i));
        EXPECT_EQ(q->ReadIndex(), expected[i]);
        EXPECT_EQ(q->WriteIndex(), expected[i]);
    }
    EXPECT_EQ(PopText(*q, s, 4), 1);
    // Each cycle moves both indices on by two modulo three, so cycles start at positions 0, 2, 1,
    // 0 and 2. Full and empty are therefore checked from every starting position.
    for (int cycle = 0; cycle < 5; ++cycle) {
        EXPECT_EQ(PushText(*q, "x"), 0);
        EXPECT_EQ(PushText(*q, "y"), 0);
        EXPECT_EQ(PushText(*q, "z"), 1) << cycle;
        EXPECT_EQ(PopText(*q, s, 4), 0);
        EXPECT_EQ(s, "x");
        EXPECT_EQ(PopText(*q, s, 4), 0);
        EXPECT_EQ(s, "y");
        EXPECT_EQ(PopText(*q, s, 4), 1) << cycle;
    }
}

TEST(RingQueue, LengthLimits)
{
    auto q = RingQueue::Create(5, 3, false);
    ASSERT_TRUE(q);
    EXPECT_EQ(PushText(*q, "12345"), 0);     // exactly the slot size
    EXPECT_EQ(PushText(*q, "123456"), -1);   // one byte more
    EXPECT_EQ(q->Count(), 1u);
    EXPECT_EQ(q->Push(nullptr, 0), 0);       // an empty item is an item
    std::string s;
    // The too-small buffer also leaves the item queued, as Count still being 2 shows.
    EXPECT_EQ(PopText(*q, s, 4), -1);        // buffer one below the slot size
    EXPECT_EQ(q->Count(), 2u);
    EXPECT_EQ(PopText(*q, s, 5), 0);
    EXPECT_EQ(s, "12345");
    EXPECT_EQ(PopText(*q, s, 64), 0);
    EXPECT_EQ(s, "");
}

TEST(RingQueue, LockedQueueKeepsEveryItemAcrossThreads)
{
    auto q = RingQueue::Create(sizeof(uint32_t) * 2, 64, true);
    ASSERT_TRUE(q);
    constexpr uint32_t kProducers = 4, kPerProducer = 5000;
    std::vector<std::unique_ptr<Thread>> producers;
    for (uint32_t p = 0; p < kProducers; ++p)
        producers.push_back(Thread::Start([&q, p] {
            // A push that returns non-zero (full) is retried, so i only advances once its item is
            // stored.
            for (uint32_t i = 0; i < kPerProducer;) {
                uint32_t item[2] = {p, i};
                if (q->Push(item, sizeof(item)) == 0)
                    ++i;
            }
        }));
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t total = 0;
    bool inOrder = true;
    while (total < kProducers * kPerProducer) {
        uint32_t item[2];
        uint32_t len = sizeof(item);
        if (q->Pop(item, len) != 0)
            continue;
        // Order is checked per producer: next[p] holds the index expected next from producer p.
        // Interleaving between producers is allowed.
        inOrder = inOrder && len == sizeof(item) && item[1] == next[item[0]];
        next[item[0]] = item[1] + 1;
        ++total;
    }
    for (auto& t : producers)
        t->Join(kestrin::INFINITE);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(q->Count(), 0u);
}

// One producer and one consumer on an unlocked queue, as a connection's queue is used: every
// item arrives once, whole and in order, through many wraps of a small ring.
TEST(RingQueue, UnlockedQueueServesOneProducerAndOneConsumer)
{
    auto q = RingQueue::Create(sizeof(uint64_t) * 2, 8, false);
    ASSERT_NE(q, nullptr);
    constexpr uint64_t kItems = 200000;
    auto producer = Thread::Start([&] {
        for (uint64_t i = 0; i < kItems;) {
            const uint64_t item[2] = {i, ~i};
            if (q->Push(item, sizeof(item)) == 0)
                ++i;
        }
    });
    ASSERT_NE(producer, nullptr);
    uint64_t next = 0;
    bool intact = true;
    while (next < kItems) {
        uint64_t item[2] = {};
        uint32_t len = sizeof(item);
        if (q->Pop(item, len) != 0)
            continue;
        intact = intact && len == sizeof(item) && item[0] == next && item[1] == ~next;
        ++next;
    }
    EXPECT_TRUE(intact);
    // A bounded Join returning WAIT_OBJECT_0 shows the producer ended after its last successful
    // push.
    EXPECT_EQ(producer->Join(10000), kestrin::WAIT_OBJECT_0);
    EXPECT_EQ(q->Count(), 0u);
}
