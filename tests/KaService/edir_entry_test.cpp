// eDirectory entry values (network addresses, login times, the incremental search bound) and the
// user map's diffing of a user's addresses.
#include "KaService/Monitors/EDirectory/KaEdirEntry.h"
#include "KaService/Monitors/EDirectory/KaEdirUserMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[8] = {'1', '#', a, b, c, d};
    uint32_t out = 0;
    EXPECT_EQ(KaEdirDecodeNetworkAddress(bytes, 6, &out), 0);
    return out;
}

TEST(EdirNetworkAddress, DecodesEveryTypeAndNeverReadsPastTheValue)
{
    struct Case {
        std::vector<uint8_t> value;
        int result;
        std::string text;
    };
    // Types by their decimal number up to '#': 0 IPX, 1 IP, 8 UDP, 9 TCP, 10 UDP6, 11 TCP6,
    // 13 URL; only 1, 8 and 9 carry an IPv4 address.
    const std::vector<uint8_t> v6 = {0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    auto value = [](const std::string& head, const std::vector<uint8_t>& tail) {
        std::vector<uint8_t> v(head.begin(), head.end());
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    const Case cases[] = {
        {value("9#", {0, 0, 10, 1, 2, 3}), 0, "10.1.2.3"},
        {value("8#", {0xff, 0xff, 192, 168, 0, 7, 0xee}), 0, "192.168.0.7"},
        {value("1#", {10, 1, 2, 3}), 0, "10.1.2.3"},
        {value("1#", {10, 1, 2, 3, 9, 9}), 0, "10.1.2.3"},
        {value("01#", {10, 1, 2, 3}), 0, "10.1.2.3"},
        {value("1#", {0, 0, 0, 0}), 0, "0.0.0.0"},      // decoded; the caller drops a zero address
        {value("0#", {0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x04, 0x51}), -1, ""},  // IPX
        {value("6#", {10, 1, 2, 3, 4, 5}), -1, ""},
        {value("10#", v6), -1, ""},                        // UDP6, never type 1
        {value("11#", v6), -1, ""},                        // TCP6
        {value("13#", {'l', 'd', 'a', 'p', ':', '/', '/', 'h', 'o', 's', 't'}), -1, ""},  // URL
        {value("99999#", {10, 1, 2, 3}), -1, ""},
        {value("1", {0, 10, 1, 2, 3}), -3, ""},            // a separator other than '#'
        {value("9", {0, 0, 0, 10, 1, 2, 3}), -3, ""},
        {value("1:", {10, 1, 2, 3}), -3, ""},
        {value("#", {10, 1, 2, 3}), -3, ""},               // no type
        {{0x01, '#', 10, 1, 2, 3, 4, 5}, -3, ""},          // the type is text digits, not a number
        {value("123456#", {10, 1, 2, 3}), -3, ""},         // more digits than a type has
        {value("1#", {10, 1, 2}), -2, ""},                 // one byte short
        {value("9#", {0, 0, 10, 1, 2}), -2, ""},
        {value("8", {}), -2, ""},
        {value("11", {}), -2, ""},
        {{}, -2, ""},
    };
    for (const Case& c : cases) {
        // The value sits in a buffer of exactly its length, so a read past it is caught by the
        // sanitizers.
        std::vector<uint8_t> exact(c.value);
        uint32_t addr = 0xdeadbeef;
        int r = KaEdirDecodeNetworkAddress(exact.empty() ? nullptr : exact.data(), exact.size(),
                                           &addr);
        EXPECT_EQ(r, c.result) << "value " << std::string(c.value.begin(), c.value.end());
        if (r == 0) {
            EXPECT_EQ(KaEdirFormatAddress(addr), c.text);
        } else {
            EXPECT_EQ(addr, 0xdeadbeefu);
        }
    }
}

TEST(EdirLoginTime, ReadsBothFormsAsUtcAndRefusesTheRest)
{
    struct Case {
        const char* text;
        int result;
        uint32_t seconds;
    };
    const Case cases[] = {
        {"20240131235959Z", 0, 1706745599},
        {"20240131235959", 0, 1706745540},     // 14 characters: minutes only, second 0
        {"202401312359", 0, 1706745540},
        {"19700101000000Z", 0, 0},
        {"21060207062815Z", 0, 4294967295u},   // the last second that 32 bits hold
        {"21060207062816Z", -2, 0},
        {"19691231235959Z", -2, 0},
        {"20241301000000Z", -2, 0},            // month 13 is no date
        {"20240230000000Z", -2, 0},            // neither is 30 February
        {"2024013123", -1, 0},
        {"", -1, 0},
        {"2024-1-31 23:5", -1, 0},
        {" 2024013123595", -1, 0},
        {"+2024013123595Z", -1, 0},
    };
    for (const Case& c : cases) {
        uint32_t t = 0;
        EXPECT_EQ(KaEdirParseLoginTime(c.text, &t), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(t, c.seconds) << c.text;
        }
    }
}

// Runs fn with the process time zone set to zone, restoring the previous one after.
template <typename Fn> void InZone(const char* zone, Fn fn)
{
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    fn();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(EdirSearchBound, TenSecondsEarlierInUtcWithTheTextsOwnTail)
{
    struct Case {
        std::string newest;
        int result;
        std::string bound;
    };
    const Case cases[] = {
        {"20240131235959Z", 0, "20240131235949Z"},
        {"20240101000005Z", 0, "20231231235955Z"},
        // The hour in which Central Europe's clocks go forward (31 March 2024) and the one they
        // go back (27 October 2024) exist in UTC like any other: no bound moves by an hour.
        {"20240331020005Z", 0, "20240331015955Z"},
        {"20240331010003Z", 0, "20240331005953Z"},
        {"20241027020005Z", 0, "20241027015955Z"},
        {"20240131235959.25Z", 0, "20240131235949.25Z"},
        {"20240131235959+0100", 0, "20240131235949+0100"},
        {"20240131235959", 0, "20240131235949Z"},
        // A tail that is no generalized time never reaches the filter.
        {"20240131235959Z)(cn=*", 0, "20240131235949Z"},
        {"20240131235959*", 0, "20240131235949Z"},
        {"", -1, ""},
        {"2024013123595", -1, ""},
        {"2024013123595x", -1, ""},
        {"20241331235959Z", -2, ""},
    };
    for (const char* zone : {"UTC0", "Europe/Berlin", "America/New_York"}) {
        InZone(zone, [&] {
            for (const Case& c : cases) {
                std::string bound;
                EXPECT_EQ(KaEdirSearchLowerBound(c.newest, &bound), c.result)
                    << c.newest << " in " << zone;
                if (c.result == 0) {
                    EXPECT_EQ(bound, c.bound) << c.newest << " in " << zone;
                }
            }
        });
    }
    EXPECT_EQ(KaEdirIncrementalFilter("(objectClass=user)", "20240131235949Z"),
              "(&(objectClass=user)(modifyTimestamp>=20240131235949Z))");
}

TEST(EdirUserMap, KeepsTheAddressesOfTheNewestEntry)
{
    const uint32_t a = Addr(10, 0, 0, 1), b = Addr(10, 0, 0, 2), c = Addr(10, 0, 0, 3);
    KaEdirUserMap map;
    std::vector<uint32_t> removed;

    // An unknown name without addresses is not recorded.
    EXPECT_EQ(map.Apply("corp\\ann", {}, 100, 0, &removed), KaEdirUserMap::Update::Nothing);
    EXPECT_EQ(map.Find("corp\\ann"), nullptr);

    EXPECT_EQ(map.Apply("corp\\ann", {a, b}, 100, 2, &removed), KaEdirUserMap::Update::Added);
    ASSERT_NE(map.Find("corp\\ann"), nullptr);
    EXPECT_EQ(map.Find("corp\\ann")->m_serverIndex, 2u);

    struct Step {
        std::vector<uint32_t> addrs;
        uint32_t time;
        KaEdirUserMap::Update update;
        std::vector<uint32_t> removed;
        std::vector<uint32_t> held;
        uint32_t loginTime;
    };
    const Step steps[] = {
        // An older entry changes nothing.
        {{c}, 99, KaEdirUserMap::Update::Older, {}, {a, b}, 100},
        // a leaves, b keeps its place, c is appended.
        {{c, b}, 100, KaEdirUserMap::Update::Updated, {a}, {b, c}, 100},
        {{b, c}, 150, KaEdirUserMap::Update::Updated, {}, {b, c}, 150},
        // The attributes went away: every address is deleted, the record stays.
        {{}, 200, KaEdirUserMap::Update::Updated, {b, c}, {}, 200},
        {{a}, 300, KaEdirUserMap::Update::Updated, {}, {a}, 300},
    };
    for (const Step& s : steps) {
        removed.clear();
        EXPECT_EQ(map.Apply("corp\\ann", s.addrs, s.time, 0, &removed), s.update);
        EXPECT_EQ(removed, s.removed);
        EXPECT_EQ(map.Find("corp\\ann")->m_addrs, s.held);
        EXPECT_EQ(map.Find("corp\\ann")->m_loginTime, s.loginTime);
    }

    // A mapping deleted elsewhere leaves the record; the record itself stays.
    EXPECT_FALSE(map.RemoveAddress("corp\\ann", b));
    EXPECT_FALSE(map.RemoveAddress("corp\\bob", a));
    EXPECT_TRUE(map.RemoveAddress("corp\\ann", a));
    ASSERT_NE(map.Find("corp\\ann"), nullptr);
    EXPECT_TRUE(map.Find("corp\\ann")->m_addrs.empty());
    EXPECT_EQ(map.Size(), 1u);
}

} // namespace
