/*
 * Tests that ACL, network include/exclude and custom log format entries each write themselves as
 * one XML element and read back the same fields through a CMarkup reader, and that ConfigAtoi
 * turns text into a 32-bit number. EntryReader wraps an entry in a list element and makes that
 * entry the current element, which is where FromXml reads its attributes. Hostile names must come
 * back escaped, so that the reader still sees exactly one entry. Attributes missing from an
 * element read back as empty text or zero.
 */
#include "common/config/ConfigACL.h"
#include "common/config/ConfigCustomLogFmt.h"
#include "common/config/ConfigIncExcNet.h"
#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace kestrin;

namespace {

// Places a reader on the single entry element of the text.
CMarkup EntryReader(const std::string& entry)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    CMarkup xml("<list>" + entry + "</list>");
    EXPECT_TRUE(xml.FindElem("list"));
    EXPECT_TRUE(xml.FindChildElem());
    EXPECT_TRUE(xml.IntoElem());
    return xml;
}

// If this text were written without escaping, its quote would end the name attribute and a second
// acl-entry allowing every IPv4 address would follow.
const std::string kHostile = "x\"/><acl-entry allow=\"1\" from=\"0.0.0.0\" to=\"255.255.255.255\"/>&lt;";

}  // namespace

TEST(AclEntry, WritesAndReads)
{
    std::unique_ptr<CConfigACL> fresh(CConfigACL::CreateInstance());
    ASSERT_TRUE(fresh);
    std::string out;
    fresh->ToXml(out);
    EXPECT_EQ(out, "<acl-entry name=\"\" allow=\"1\" from=\"\" to=\"\"/>\r\n");

    const struct {
        const char* entry;
        const char* name;
        int allow;
        const char* from;
        const char* to;
    } cases[] = {
        {"<acl-entry name=\"lab\" allow=\"1\" from=\"10.0.0.1\" to=\"10.0.0.9\"/>", "lab", 1, "10.0.0.1", "10.0.0.9"},
        {"<acl-entry name=\"lab\" from=\"::1\" to=\"::2\"/>", "lab", 0, "::1", "::2"},  // no allow: denies
        {"<acl-entry allow=\"yes\"/>", "", 0, "", ""},
        {"<acl-entry/>", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        CConfigACL acl;
        // The fields are pre-filled so that each case proves FromXml clears attributes the element
        // lacks instead of keeping old values.
        acl.m_strName = acl.m_strFrom = acl.m_strTo = "stale";
        CMarkup xml = EntryReader(c.entry);
        // An allow attribute that is not numeric, such as "yes", reads as 0, so the entry denies.
        EXPECT_EQ(acl.FromXml(xml), 0);
        EXPECT_EQ(acl.m_strName, c.name) << c.entry;
        EXPECT_EQ(acl.m_bAllow, c.allow) << c.entry;
        EXPECT_EQ(acl.m_strFrom, c.from) << c.entry;
        EXPECT_EQ(acl.m_strTo, c.to) << c.entry;
    }
}

TEST(AclEntry, HostileNameCannotAddAnEntryAndBoundsStayAlone)
{
    CConfigACL acl;
    acl.m_strName = kHostile;
    acl.m_bAllow = 5;  // any non-zero value is written as "1"
    acl.m_strFrom = "10.0.0.1";
    acl.m_strTo = "10.0.0.2";
    std::memset(acl.m_fromAddr, 0xAB, sizeof(acl.m_fromAddr));
    acl.m_bFromIpv6 = 1;
    std::string out;
    acl.ToXml(out);
    EXPECT_NE(out.find("allow=\"1\" from=\"10.0.0.1\""), std::string::npos);

    CMarkup xml("<acl-settings>" + out + "</acl-settings>");
    ASSERT_TRUE(xml.FindElem());
    int entries = 0;
    // Counting every acl-entry child catches an injected element. Escaping that failed would make
    // the count 2.
    while (xml.FindChildElem("acl-entry")) {
        ++entries;
        ASSERT_TRUE(xml.IntoElem());
        acl.FromXml(xml);
        ASSERT_TRUE(xml.OutOfElem());
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(acl.m_strName, kHostile);
    EXPECT_EQ(acl.m_bAllow, 1);
    EXPECT_EQ(acl.m_fromAddr[15], 0xAB);
    EXPECT_EQ(acl.m_bFromIpv6, 1);
}

TEST(NetEntry, WritesAndReads)
{
    std::unique_ptr<CConfigIncExcNet> net(CConfigIncExcNet::CreateInstance());
    ASSERT_TRUE(net);
    net->m_strName = "office " + kHostile;
    // 4294967328 is 2^32 + 32. The address is written and read back as plain text.
    net->m_strAddress = "10.0.0.0/4294967328";
    std::string out;
    net->ToXml(out);
    // An rfind at position 0 tests for a prefix. The name's quote and '>' must appear as &quot;
    // and &gt;.
    EXPECT_EQ(out.rfind("<net-entry name=\"office x&quot;/&gt;", 0), 0u);
    EXPECT_NE(out.find("\" include=\"1\" address=\"10.0.0.0/4294967328\"/>\r\n"), std::string::npos);

    CConfigIncExcNet back;
    CMarkup xml = EntryReader(out);
    back.FromXml(xml);
    EXPECT_EQ(back.m_strName, net->m_strName);
    EXPECT_EQ(back.m_bInclude, 1);
    EXPECT_EQ(back.m_strAddress, net->m_strAddress);

    // Only a numeric 1 includes the network. Textual truth values and an empty value read as 0.
    for (const char* include : {"yes", "true", "", "0"}) {
        CConfigIncExcNet e;
        CMarkup x = EntryReader(std::string("<net-entry include=\"") + include + "\"/>");
        e.FromXml(x);
        EXPECT_EQ(e.m_bInclude, 0) << include;
    }
}

TEST(FormatEntry, WritesAndReads)
{
    CConfigCustomLogFmt fmt;
    fmt.m_strEventId = "4624";
    fmt.m_strName = "logon <" + kHostile;
    fmt.m_strUserOffset = "5";
    fmt.m_strDomainOffset = "6";
    fmt.m_strIpOffset = "18";
    std::string out;
    fmt.ToXml(out);
    // The '<' written before the hostile text must appear as &lt;.
    EXPECT_EQ(out.rfind("<format-entry eventid=\"4624\" name=\"logon &lt;", 0), 0u);
    EXPECT_NE(out.find("\" user-offset=\"5\" domain-offset=\"6\" ip-offset=\"18\"/>\r\n"),
              std::string::npos);

    CConfigCustomLogFmt back;
    CMarkup xml = EntryReader(out);
    back.FromXml(xml);
    EXPECT_EQ(back.m_strEventId, "4624");
    EXPECT_EQ(back.m_strName, fmt.m_strName);
    EXPECT_EQ(back.m_strUserOffset, "5");
    EXPECT_EQ(back.m_strDomainOffset, "6");
    EXPECT_EQ(back.m_strIpOffset, "18");

    // Reading an empty element into the filled object must clear all five fields.
    CMarkup empty = EntryReader("<format-entry/>");
    back.FromXml(empty);
    for (const std::string* s : {&back.m_strEventId, &back.m_strName, &back.m_strUserOffset,
                                 &back.m_strDomainOffset, &back.m_strIpOffset})
        EXPECT_EQ(*s, "");
}

TEST(ConfigNumber, ConvertsAsWindowsDoes)
{
    const struct {
        const char* text;
        // ConfigAtoi skips leading whitespace, takes an optional sign, then reads digits up to the
        // first non-digit. It saturates at the int32 limits instead of wrapping.
        int32_t value;
    } cases[] = {
        {"", 0},           {"abc", 0},          {"-", 0},
        {"32", 32},        {" \t\r\n+7x", 7},  {"-15", -15},
        {"007", 7},        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        // beyond the 32-bit range: saturates, so "/4294967328" is never taken as "/32"
        {"4294967328", INT32_MAX}, {"99999999999999999999", INT32_MAX},
        {"-2147483649", INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConfigAtoi(c.text), c.value) << c.text;
}
