// Addresses: parsing with prefix lengths, key form, containment, IPv4 and IPv6 text forms.
#include "common/runtime/qrv_prefix.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(QrvPrefixParse, AddressesAndLengths)
{
    struct Case {
        const char* text;
        int rc;
        uint8_t len;
        int ipv6;
        uint64_t hi, lo;
    } cases[] = {
        {"10.1.2.0/24", 0, 24, 0, 0x0A010200ull << 32, 0},
        {"10.1.2.3", 0, 32, 0, 0x0A010203ull << 32, 0},
        {"10.1.2.3/", 0, 0, 0, 0x0A010203ull << 32, 0},
        {"10.1.2.3/32", 0, 32, 0, 0x0A010203ull << 32, 0},
        {"fe80::1", 0, 128, 1, 0xFE80000000000000ull, 1},
        {"2001:db8::/32", 0, 32, 1, 0x20010DB800000000ull, 0},
        {"::ffff:1.2.3.4/128", 0, 128, 1, 0, 0x0000FFFF01020304ull},
        {"10.1.2.3/2a", -1, 0, 0, 0, 0},
        {"10.1.2.3/33", -1, 0, 0, 0, 0},     // longer than IPv4 allows
        {"10.1.2.3/256", -1, 0, 0, 0, 0},    // would wrap in 8 bits
        {"::1/129", -1, 0, 0, 0, 0},
        {"10.1.2.3/-1", -1, 0, 0, 0, 0},
        {"host", -1, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0},
        {"10.1.2", -1, 0, 0, 0, 0},
        {"1.2.3.4.5", -1, 0, 0, 0, 0},
        {"fe80::1%eth0", -1, 0, 0, 0, 0},
        {"1:2:3:4:5:6:7:8:9", -1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        qrv_ip128 addr{};
        uint8_t len = 0;
        // Starting the family flag at -1 makes a call that reports success without writing the
        // flag fail the check below.
        int ipv6 = -1;
        ASSERT_EQ(qrv_prefix_parse(c.text, &addr, &len, &ipv6), c.rc) << c.text;
        // Outputs of a refused text are not checked, so the rows leave those columns at zero.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(len, c.len) << c.text;
        EXPECT_EQ(ipv6, c.ipv6) << c.text;
        EXPECT_EQ(addr.m_hi, c.hi) << c.text;
        EXPECT_EQ(addr.m_lo, c.lo) << c.text;
    }
    // A run of 1024 digits must also come back as -1; the outputs stay uninitialised because only
    // the return code is checked.
    std::string longText(1024, '1');
    qrv_ip128 addr;
    uint8_t len;
    int ipv6;
    EXPECT_EQ(qrv_prefix_parse(longText.c_str(), &addr, &len, &ipv6), -1);
}

TEST(QrvPrefixFromAddress, KeyForm)
{
    struct Case {
        const char* text;
        int rc;
        const char* key;  // expected key as IPv6 text
    } cases[] = {
        {"192.168.1.10", 0, "::ffff:192.168.1.10"},
        {"192.168.1.10/24", 0, "::ffff:192.168.1.10"},
        {"0.0.0.0", 0, "::"},
        {"2001:db8::7", 0, "2001:db8::7"},
        {"::ffff:192.168.1.10", 0, "::ffff:192.168.1.10"},
        {"host", -1, nullptr},
    };
    for (const auto& c : cases) {
        uint8_t key[16];
        ASSERT_EQ(qrv_prefix_from_address(key, c.text), c.rc) << c.text;
        if (c.rc != 0)
            continue;
        uint8_t expected[16];
        // The expected bytes come from the system inet_pton, so the comparison does not depend on
        // the code under test.
        ASSERT_EQ(inet_pton(AF_INET6, c.key, expected), 1);
        EXPECT_EQ(memcmp(key, expected, 16), 0) << c.text;
    }
}

TEST(QrvPrefixContains, NetworksOfBothFamilies)
{
    struct Case {
        const char* net;
        const char* addr;
        int inside;
    } cases[] = {
        {"10.1.2.0/24", "10.1.2.200", 1},
        {"10.1.2.0/24", "10.1.3.1", 0},
        {"10.1.2.0/23", "10.1.3.1", 1},
        {"0.0.0.0/0", "192.0.2.1", 1},
        {"192.0.2.1", "192.0.2.1", 1},
        {"192.0.2.1", "192.0.2.2", 0},
        {"2001:db8::/32", "2001:db8:ffff::1", 1},
        {"2001:db8::/32", "2001:db9::1", 0},
        {"2001:db8::1:0/112", "2001:db8::1:ffff", 1},   // mask inside the low half
        {"2001:db8::1:0/112", "2001:db8::2:0", 0},
        {"2001:db8::/64", "2001:db8::dead:beef", 1},    // exactly the high half
        {"::/0", "10.0.0.1", 0},                        // families differ
        {"10.0.0.0/8", "::ffff:10.0.0.1", 0},
    };
    for (const auto& c : cases) {
        qrv_ip128 net, addr;
        uint8_t netLen, addrLen;
        int netV6, addrV6;
        ASSERT_EQ(qrv_prefix_parse(c.net, &net, &netLen, &netV6), 0) << c.net;
        ASSERT_EQ(qrv_prefix_parse(c.addr, &addr, &addrLen, &addrV6), 0) << c.addr;
        // Only the network's length is passed; the candidate's parsed length goes unused.
        EXPECT_EQ(qrv_prefix_contains(&net, netLen, netV6, &addr, addrV6), c.inside)
            << c.addr << " in " << c.net;
    }
}

TEST(QrvIpToStr, TextForms)
{
    struct Case {
        uint16_t groups[8];
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe80, 0, 0, 0, 0, 0, 1, 2}, "fe80::1:2"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, "::ffff:10.0.0.1"},
        {{0, 0, 0, 0, 0, 0, 0x0a00, 0x0001}, "::10.0.0.1"},
        {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
        {{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:0:1:0:1"},  // no run of two
        {{0x2001, 0xDB8, 0xABCD, 0x12, 0, 0, 0xffff, 0}, "2001:db8:abcd:12::ffff:0"},
        {{0, 0, 0, 0, 0, 0xfffe, 0x0a00, 1}, "::fffe:a00:1"},
    };
    for (const auto& c : cases) {
        uint8_t ip[16];
        // Each 16-bit group is split big-endian into two bytes, the high byte first.
        for (int i = 0; i < 8; i++) {
            ip[2 * i] = static_cast<uint8_t>(c.groups[i] >> 8);
            ip[2 * i + 1] = static_cast<uint8_t>(c.groups[i]);
        }
        char out[64];
        EXPECT_EQ(qrv_ip_to_str(ip, out, sizeof(out)), out);
        EXPECT_STREQ(out, c.text);
        // Exactly the text and its NUL fit; one byte less does not.
        size_t need = strlen(c.text) + 1;
        EXPECT_EQ(qrv_ip_to_str(ip, out, need), out);
        // Clearing errno first shows that the failing call itself set ENOSPC.
        errno = 0;
        EXPECT_EQ(qrv_ip_to_str(ip, out, need - 1), nullptr);
        EXPECT_EQ(errno, ENOSPC);
    }
}

TEST(QrvIpv4ToStr, DottedAndTooSmall)
{
    const uint8_t ip[4] = {192, 168, 255, 7};
    char out[16];
    EXPECT_EQ(qrv_ipv4_to_str(ip, out, sizeof(out)), out);
    EXPECT_STREQ(out, "192.168.255.7");
    errno = 0;
    EXPECT_EQ(qrv_ipv4_to_str(ip, out, 13), nullptr);
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
