// String buffer: growth rule, appends that need several growth steps, accounting.
#include "common/runtime/qrv_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t MiB = 1024 * 1024;

TEST(QrvStringBuffer, GrowthRule)
{
    struct Case {
        size_t capacity, requested, expected;
    } cases[] = {
        {1024, 23, 2048},                      // doubling below the limit
        {1024, 1024, 2048},                    // requested not below C: C + R
        {1024, 5000, 6024},
        {100 * MiB, 10, 200 * MiB},            // at the limit still doubles
        {100 * MiB + 1, 10, 110 * MiB + 1},    // above it: 10 MiB steps
        {100 * MiB + 1, 300 * MiB, 400 * MiB + 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qrv_string_buffer_next_capacity(c.capacity, c.requested), c.expected)
            << c.capacity << " / " << c.requested;
}

TEST(QrvStringBuffer, AppendGrowsAndKeepsText)
{
    qrv_alloc_stats stats{};
    qrv_string_buffer* buf = qrv_string_buffer_construct(&stats, 1024);
    ASSERT_NE(buf, nullptr);
    std::string expected(1000, 'x');
    ASSERT_EQ(qrv_string_buffer_printf(buf, "%s", expected.c_str()), 0);
    EXPECT_EQ(buf->m_capacity, 1024u);

    ASSERT_EQ(qrv_string_buffer_printf(buf, "%030d", 7), 0);
    expected += std::string(29, '0') + "7";
    EXPECT_EQ(buf->m_capacity, 2048u);
    EXPECT_EQ(buf->m_length, 1030u);
    EXPECT_EQ(std::string(buf->m_data), expected);

    // Longer than twice the capacity: several growth steps, whole text kept.
    std::string big(5000, 'y');
    ASSERT_EQ(qrv_string_buffer_printf(buf, "%s|", big.c_str()), 0);
    expected += big + "|";
    EXPECT_EQ(std::string(buf->m_data), expected);
    EXPECT_EQ(buf->m_length, expected.size());
    EXPECT_GE(buf->m_capacity, buf->m_length + 2);  // one byte beyond the NUL stays free

    EXPECT_EQ(qrv_string_buffer_printf(nullptr, "%d", 1), 0);
    qrv_string_buffer_destruct(buf);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(QrvStringBuffer, ResizeAtTheDoublingLimit)
{
    // The large blocks stay untouched apart from the short text, so this costs no real memory.
    struct Case {
        size_t capacity, expected;
    } cases[] = {{100 * MiB, 200 * MiB}, {100 * MiB + 1, 110 * MiB + 1}};
    for (const auto& c : cases) {
        qrv_alloc_stats stats{};
        qrv_string_buffer* buf = qrv_string_buffer_construct(&stats, c.capacity);
        ASSERT_NE(buf, nullptr);
        ASSERT_EQ(qrv_string_buffer_printf(buf, "keep"), 0);
        ASSERT_EQ(qrv_string_buffer_resize(buf, 16), 0);
        EXPECT_EQ(buf->m_capacity, c.expected);
        EXPECT_STREQ(buf->m_data, "keep");
        qrv_string_buffer_destruct(buf);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
}

}  // namespace
