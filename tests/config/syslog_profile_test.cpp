// Syslog parse profiles: the profile section's own double escaping and its element forms.
#include <gtest/gtest.h>

#include "common/config/ConfigSyslogParseProfile.h"
#include "common/config/ConfigSyslogProfile.h"
#include "tests/config/support/PlacedReader.h"

using namespace kestrin;

namespace {


// Writes a profile and reads it back with the same kind flag, which FromXml takes as its second
// argument.
CConfigSyslogProfile ReadBack(const CConfigSyslogProfile& written) {
    std::string xml;
    written.ToXml(xml);
    CMarkup reader = PlacedOn(xml);
    CConfigSyslogProfile read;
    read.FromXml(reader, written.m_bFieldProfile);
    return read;
}

// Each special character becomes its entity, and then every ampersand is escaped, including those
// just added. So "<" becomes "&amp;lt;", and a literal "&lt;" gives the same text.
TEST(XmlEscapeTest, ReplacesInOrderWithAmpersandLast) {
    struct Case {
        const char* plain;
        const char* escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a<b", "a&amp;lt;b"},
        {"\"q\"", "&amp;quot;q&amp;quot;"},
        {"it's", "it&amp;apos;s"},
        {"x>y", "x&amp;gt;y"},
        {"a&b", "a&amp;b"},
        {"&lt;", "&amp;lt;"},
        {"<&>\"'", "&amp;lt;&amp;&amp;gt;&amp;quot;&amp;apos;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XmlEscape(c.plain), c.escaped) << c.plain;
    }
}

// Numeric references, unknown entities and an entity missing its semicolon are left as they stand.
TEST(XmlEscapeTest, UnescapeReversesInOrder) {
    struct Case {
        const char* text;
        const char* plain;
    };
    const Case cases[] = {
        {"&quot;&apos;&lt;&gt;&amp;", "\"'<>&"},
        // "&amp;" is undone last, so the entity text it leaves is not decoded again.
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;", "&amp;"},
        {"&unknown; & &#60;", "&unknown; & &#60;"},
        {"&lt", "&lt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XmlUnescape(c.text), c.plain) << c.text;
    }
}

// Every value passes through the double escape. The element starts with name, then description,
// then event-regex.
TEST(SyslogProfileTest, RegexProfileWithEverySpecialCharacterReadsBackUnchanged) {
    CConfigSyslogProfile p;
    p.m_strName = "Cisco \"ISE\" <primary>";
    p.m_strDescription = "it's a & b";
    p.m_strEvent = R"(Passed-Authentication: (?<ok>\S+) & "x" > 'y')";
    p.m_strAddressRegex = R"(Framed-IP-Address=([0-9.]+)<)";
    p.m_strUserNameRegex = R"(UserName=([^,&]+))";

    std::string xml;
    p.ToXml(xml);
    EXPECT_EQ(xml.rfind("<regex-identifier name=\"Cisco &amp;quot;ISE&amp;quot; "
                        "&amp;lt;primary&amp;gt;\" description=\"it&amp;apos;s a &amp; b\" "
                        "event-regex=\"",
                        0),
              0u)
        << xml;
    // The element is self-closing and followed by CR/LF.
    EXPECT_EQ(xml.substr(xml.size() - 5), "\"/>\r\n");
    EXPECT_EQ(xml.find("address-per-log"), std::string::npos);

    const CConfigSyslogProfile r = ReadBack(p);
    EXPECT_EQ(r.m_bFieldProfile, 0);
    EXPECT_EQ(r.m_strName, p.m_strName);
    EXPECT_EQ(r.m_strDescription, p.m_strDescription);
    EXPECT_EQ(r.m_strEvent, p.m_strEvent);
    EXPECT_EQ(r.m_strAddressRegex, p.m_strAddressRegex);
    EXPECT_EQ(r.m_strUserNameRegex, p.m_strUserNameRegex);
    // A regex profile writes no address-per-log, yet it reads back "1".
    EXPECT_EQ(r.m_strAddressPerLog, "1");  // never written for a REGEX profile
}

// The field kind writes a field-identifier element with event-string in place of event-regex,
// followed by the delimiter and prefix pairs and then address-per-log. Regex members are not
// written and read back empty, and backslashes pass unchanged.
TEST(SyslogProfileTest, FieldProfileWritesItsOwnAttributesInOrder) {
    CConfigSyslogProfile p;
    p.m_bFieldProfile = 1;
    p.m_strName = "F1";
    p.m_strDescription = "d";
    p.m_strEvent = "login";
    p.m_strAddressDelimiter = "\\s";
    p.m_strAddressPrefix = "ip=";
    p.m_strUserNameDelimiter = "\\t";
    p.m_strUserNamePrefix = "user=";
    p.m_strAddressPerLog = "2";
    p.m_strAddressRegex = "not written";

    std::string xml;
    p.ToXml(xml);
    EXPECT_EQ(xml,
              "<field-identifier name=\"F1\" description=\"d\" event-string=\"login\" "
              "address-delimiter=\"\\s\" address-prefix=\"ip=\" username-delimiter=\"\\t\" "
              "username-prefix=\"user=\" address-per-log=\"2\"/>\r\n");

    const CConfigSyslogProfile r = ReadBack(p);
    EXPECT_EQ(r.m_bFieldProfile, 1);
    EXPECT_EQ(r.m_strEvent, "login");
    EXPECT_EQ(r.m_strAddressDelimiter, "\\s");
    EXPECT_EQ(r.m_strUserNameDelimiter, "\\t");
    EXPECT_EQ(r.m_strUserNamePrefix, "user=");
    EXPECT_EQ(r.m_strAddressPerLog, "2");
    EXPECT_EQ(r.m_strAddressRegex, "");
}

// Stored files rely on the double escaping, so an entity text inside a value does not survive
// a save and a load: it comes back as the character it names.
TEST(SyslogProfileTest, EntityTextInValueComesBackAsItsCharacter) {
    CConfigSyslogProfile p;
    p.m_strEvent = "a&lt;b &amp; &quot;";
    std::string xml;
    p.ToXml(xml);
    // "a&lt;b" is written as "a&amp;lt;b" and reads back as "a<b", so the entity text is lost.
    EXPECT_NE(xml.find("event-regex=\"a&amp;lt;b &amp;amp; &amp;quot;\""), std::string::npos);
    EXPECT_EQ(ReadBack(p).m_strEvent, "a<b & \"");
}

// Reading clears members whose attribute is missing ("old" becomes empty). Only a field profile
// takes the address-per-log default and records it in m_takenDefaults.
TEST(SyslogProfileTest, ReaderDefaultsAndKindSwitch) {
    // A field element without address-per-log reads "1"; missing attributes empty members.
    CMarkup field = PlacedOn("<field-identifier name=\"F\"/>");
    CConfigSyslogProfile f;
    f.m_strEvent = "old";
    f.FromXml(field, 1);
    EXPECT_EQ(f.m_bFieldProfile, 1);
    EXPECT_EQ(f.m_strName, "F");
    EXPECT_EQ(f.m_strEvent, "");
    EXPECT_EQ(f.m_strAddressPerLog, "1");
    EXPECT_EQ(f.m_takenDefaults, (TakenDefaults{{"address-per-log", "1"}}));
    // A count with blanks around it is the count; a regular-expression profile has none to take.
    CMarkup blanks = PlacedOn("<field-identifier name=\"F\" address-per-log=\" 2\r\n\"/>");
    // Reading into the same object again replaces m_takenDefaults rather than adding to it.
    f.FromXml(blanks, 1);
    EXPECT_EQ(f.m_strAddressPerLog, "2");
    EXPECT_TRUE(f.m_takenDefaults.empty());
    CMarkup regex = PlacedOn("<regex-identifier name=\"R\"/>");
    CConfigSyslogProfile r;
    r.FromXml(regex, 0);
    EXPECT_EQ(r.m_strAddressPerLog, "1");
    EXPECT_TRUE(r.m_takenDefaults.empty());

    // Switching the kind switches the element; the other kind's texts stay in memory.
    CConfigSyslogProfile p;
    p.m_bFieldProfile = 1;
    p.m_strAddressPrefix = "ip=";
    p.m_strUserNameRegex = "(\\w+)";
    p.m_bFieldProfile = 0;
    std::string xml;
    p.ToXml(xml);
    EXPECT_EQ(xml.rfind("<regex-identifier ", 0), 0u);
    EXPECT_EQ(xml.find("address-prefix"), std::string::npos);
    EXPECT_EQ(p.m_strAddressPrefix, "ip=");
}

// A new parse profile defaults to the Login type and a regular-expression profile, and its copy
// constructor copies the nested profile.
TEST(SyslogParseProfileTest, CreateInstanceGivesLoginRecordAndCopiesProfile) {
    CConfigSyslogParseProfile* pp = CConfigSyslogParseProfile::CreateInstance();
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->m_nProfileType, SYSLOG_PARSE_PROFILE_LOGIN);
    EXPECT_EQ(pp->m_profile.m_bFieldProfile, 0);
    pp->m_profile.m_strName = "P";
    CConfigSyslogParseProfile copy(*pp);
    EXPECT_EQ(copy.m_profile.m_strName, "P");
    delete pp;
}

}  // namespace
