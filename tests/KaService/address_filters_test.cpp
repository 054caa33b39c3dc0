// Include/exclude networks: parsing of net-entry addresses and the first-match decision.
#include "KaService/Service/IncExcNet.h"
#include "KaService/Service/KaService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// A bad text fails the current test but the function still returns, giving whatever `a` holds.
KaIpAddr Addr(const char* text)
{
    KaIpAddr a;
    EXPECT_EQ(ParseIpAddress(text, &a), 0) << text;
    return a;
}

struct ParseCase {
    const char* text;
    int result;
    // Left null when result is not 0, since those cases skip the address checks.
    const char* addr;  // expected masked address when result is 0
    const char* mask;
    uint32_t prefixLen;
};

TEST(IncExcNet, ParsesNetworksAndRefusesBadOnes)
{
    const ParseCase cases[] = {
        {"10.0.0.0/8", 0, "10.0.0.0", "255.0.0.0", 8},
        {"10.1.2.3/8", 0, "10.0.0.0", "255.0.0.0", 8},
        {"192.168.1.77/32", 0, "192.168.1.77", "255.255.255.255", 32},
        {"0.0.0.0/0", 0, "0.0.0.0", "0.0.0.0", 0},
        {"[2001:db8::]/32", 0, "2001:db8::", "ffff:ffff::", 32},
        {"2001:db8:1:2::5/66", 0, "2001:db8:1:2::", "ffff:ffff:ffff:ffff:c000::", 66},
        {"::/128", 0, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"", 1, nullptr, nullptr, 0},
        {"10.0.0.1", 1, nullptr, nullptr, 0},
        {"host/8", 2, nullptr, nullptr, 0},
        {"10.0.0.0/33", 3, nullptr, nullptr, 0},
        {"10.0.0.0/-1", 3, nullptr, nullptr, 0},
        // Saturates instead of wrapping to /32.
        {"10.0.0.0/4294967328", 3, nullptr, nullptr, 0},
        {"::/129", 4, nullptr, nullptr, 0},
    };
    for (const ParseCase& c : cases) {
        IncExcNetEntry e = NewIncExcNetEntry();
        ASSERT_EQ(ParseIncExcNetEntry(&e, c.text, 0), c.result) << c.text;
        if (c.result != 0)
            continue;
        KaIpAddr addr = Addr(c.addr);
        KaIpAddr mask = Addr(c.mask);
        // Compares 4 or 16 bytes according to the family of the expected address.
        EXPECT_EQ(memcmp(e.m_addr, addr.m_addr, addr.m_isIpv6 ? 16 : 4), 0) << c.text;
        EXPECT_EQ(memcmp(e.m_mask, mask.m_addr, mask.m_isIpv6 ? 16 : 4), 0) << c.text;
        EXPECT_EQ(e.m_prefixLen, c.prefixLen) << c.text;
        EXPECT_EQ(e.m_isIpv6, addr.m_isIpv6) << c.text;
        // Each entry is parsed with include 0, so m_include must come back 0.
        EXPECT_EQ(e.m_include, 0u) << c.text;
    }
}

struct Net {
    const char* text;
    uint32_t include;
};

struct IncludeCase {
    std::vector<Net> nets;
    const char* address;
    int expected;
};

TEST(IncExcNet, FirstMatchingNetworkDecides)
{
    const IncludeCase cases[] = {
        {{}, "192.168.1.1", 1},
        {{}, "fe80::1", 1},
        {{{"10.0.0.0/8", 1}}, "10.1.2.3", 1},
        {{{"10.0.0.0/8", 1}}, "192.168.1.1", 0},
        {{{"10.0.0.0/8", 1}}, "::ffff:10.1.2.3", 0},
        {{{"10.0.0.0/8", 1}}, "fe80::1", 0},
        {{{"10.1.0.0/16", 0}, {"10.0.0.0/8", 1}}, "10.1.2.3", 0},
        {{{"10.1.0.0/16", 0}, {"10.0.0.0/8", 1}}, "10.2.0.1", 1},
        {{{"10.0.0.0/8", 1}, {"10.1.0.0/16", 0}}, "10.1.2.3", 1},
        {{{"10.0.0.0/8", 1}, {"10.1.0.0/16", 0}}, "10.2.0.1", 1},
        {{{"0.0.0.0/0", 1}}, "255.255.255.255", 1},
        {{{"0.0.0.0/0", 1}}, "::", 0},
        {{{"2001:db8::/32", 1}}, "2001:db8:ffff::1", 1},
        {{{"2001:db8::/32", 1}}, "2001:db9::1", 0},
        {{{"::/0", 0}, {"10.0.0.0/8", 1}}, "10.0.0.1", 1},
        {{{"::/0", 0}, {"10.0.0.0/8", 1}}, "::1", 0},
    };
    for (const IncludeCase& c : cases) {
        // A fresh service for each case keeps the networks of earlier cases out of its list.
        CKaService svc;
        for (const Net& n : c.nets) {
            IncExcNetEntry e = NewIncExcNetEntry();
            ASSERT_EQ(ParseIncExcNetEntry(&e, n.text, n.include), 0);
            svc.m_incExcNets.push_back(e);
        }
        EXPECT_EQ(svc.IsAddressIncluded(Addr(c.address)), c.expected)
            << c.address << " against " << c.nets.size() << " networks";
    }
}

}  // namespace
