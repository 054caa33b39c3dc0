// Text routines: formatted output, safe comparison, bounded search, XML escaping, hex, UTF-8.
#include "common/runtime/qrv_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(QrvSnprintf, CutsAndCounts)
{
    char buf[6];
    EXPECT_EQ(qrv_snprintf(buf, sizeof(buf), "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(qrv_snprintf(buf, sizeof(buf), "%d-%d", 123, 456), -1);
    EXPECT_STREQ(buf, "123-4");
    EXPECT_EQ(qrv_snprintf(nullptr, 0, "%d", 123456), 6);
}

TEST(QrvStrcmpSafe, MissingAndEmptyAreAlike)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {nullptr, "", 0}, {"", nullptr, 0}, {nullptr, nullptr, 0}, {"", "a", 1},
        {nullptr, "a", 1}, {"a", nullptr, -1}, {"a", "", -1}, {"a", "b", -1},
        {"b", "a", 1}, {"abc", "abc", 0}, {"\xe9", "z", 1},  // unsigned bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(qrv_strcmp_safe(c.a, c.b), c.expected)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

TEST(QrvStrnstr, StaysWithinBoundAndText)
{
    const char* text = "user=bob ip=1.2.3.4";
    EXPECT_EQ(qrv_strnstr(text, "ip=", 100), text + 9);
    EXPECT_EQ(qrv_strnstr(text, "ip=", 12), text + 9);
    EXPECT_EQ(qrv_strnstr(text, "ip=", 11), nullptr);  // pattern would end past the bound
    EXPECT_EQ(qrv_strnstr(text, "", 0), text);
    EXPECT_EQ(qrv_strnstr(text, "4x", 1000), nullptr);  // never past the NUL
    const char* rep = "aaab";
    EXPECT_EQ(qrv_strnstr(rep, "aab", 4), rep + 1);
}

TEST(QrvXmlEscape, ReplacesAndStopsAtFirstMisfit)
{
    struct Case {
        const char* src;
        size_t size;
        const char* expected;
    } cases[] = {
        {"a<b", 5, "a"},
        {"a<b", 6, "a&lt;"},
        {"a<b", 7, "a&lt;b"},
        {"<>&\"'", 64, "&lt;&gt;&amp;&quot;'"},
        {"plain", 3, "pl"},
        {"&x", 1, ""},
        {nullptr, 8, ""},
    };
    for (const auto& c : cases) {
        char dst[64];
        memset(dst, 'Z', sizeof(dst));
        EXPECT_EQ(qrv_xml_escape(c.src, dst, c.size), dst);
        EXPECT_STREQ(dst, c.expected) << (c.src ? c.src : "(null)") << " into " << c.size;
    }
    EXPECT_EQ(qrv_xml_escape_str("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; 'd'&gt;");
    EXPECT_EQ(qrv_xml_escape_str(std::string_view("x\0y", 3)), std::string("x\0y", 3));
}

TEST(QrvHex, RoundTripAndRejectsNonHex)
{
    uint8_t bin[16];
    ASSERT_EQ(qrv_hex_to_bin16("00112233445566778899aabbccddeeff", bin), 0);
    EXPECT_EQ(bin[0], 0x00);
    EXPECT_EQ(bin[1], 0x11);
    EXPECT_EQ(bin[15], 0xFF);
    char hex[33];
    qrv_bin16_to_hex(bin, hex);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(qrv_hex_to_bin16("00112233445566778899AABBCCDDEEFF", bin), 0);
    EXPECT_EQ(bin[10], 0xAA);
    EXPECT_EQ(qrv_hex_to_bin16("0011223344556677889g", bin), -1);
    EXPECT_EQ(qrv_hex_to_bin16("0011", bin), -1);  // the NUL is no digit
}

TEST(QrvUtf8, StrncpyNeverSplitsASequence)
{
    struct Case {
        const char* src;
        size_t size;
        const char* expected;
    } cases[] = {
        {"a\xc3\xa9", 3, "a"},               // 'aé' into 3 bytes
        {"a\xc3\xa9", 4, "a\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"},  // two euro signs
        {"ab", 1, ""},
        {"a\x80" "b", 8, "ab"},              // stray continuation byte skipped
        {"a\xc3", 8, "a"},                   // sequence cut by the end of the text
        {"\xed\xa0\x80z", 8, "\xed\xa0\x80z"},  // an encoded surrogate is one whole sequence
    };
    for (const auto& c : cases) {
        char dst[16];
        size_t n = qrv_utf8_strncpy(dst, c.src, c.size);
        EXPECT_STREQ(dst, c.expected) << c.src << " into " << c.size;
        EXPECT_EQ(n, strlen(c.expected));
    }
}

TEST(QrvUtf8, Validate)
{
    struct Case {
        const char* text;
        int valid;
    } cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {"\xc3\xa9t\xc3\xa9", 1},
        {"\xf0\x9f\x98\x80", 1},
        {"\xf8\x88\x80\x80\x80", 1},     // 5-byte form is structurally whole
        {"\xed\xa0\x80", 1},             // encoded surrogate: structure only
        {"\x80", 0},                     // continuation byte as lead
        {"\xfe", 0},
        {"\xff", 0},
        {"\xc3(", 0},                    // wrong continuation byte
        {"\xe2\x82", 0},                 // cut by the end of the text
        {"ok\xf0\x9f\x98", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qrv_utf8_validate(c.text), c.valid) << c.text;
    EXPECT_EQ(qrv_utf8_validate(nullptr), 1);
}

// What an XML document can carry: each row is a text, whether it passes as a value, whether it
// passes as a name, and the offset of the first refused byte for a value.
TEST(QrvXmlTextValid, OnlyCharactersXmlAllows)
{
    struct Case {
        std::string text;
        int text_ok;
        int name_ok;
        size_t bad_at;  // for the value check; npos when it passes
    };
    const size_t ok = std::string::npos;
    std::vector<Case> cases = {
        {"", 1, 1, ok},
        {"corp\\alice@Example.COM ~!#$%^&*()<>\"'", 1, 1, ok},
        // Every length of UTF-8, with the first and last code point of each.
        {"\x7f", 1, 1, ok},
        {"\xc2\x80\xdf\xbf\xc3\xa9", 1, 1, ok},          // U+0080 U+07FF e-acute
        {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd", 1, 1, ok},  // U+0800 U+D7FF U+E000 U+FFFD
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80", 1, 1, ok},  // U+10000 U+10FFFF emoji
        // Overlong forms.
        {"\xc0\xaf", 0, 0, 0},
        {"\xc1\xbf", 0, 0, 0},
        {"a\xe0\x80\xaf", 0, 0, 1},
        {"\xf0\x80\x80\xaf", 0, 0, 0},
        // Surrogates, the two non-characters XML refuses, and beyond Unicode.
        {"\xed\xa0\x80", 0, 0, 0},
        {"ab\xed\xbf\xbf", 0, 0, 2},
        {"\xef\xbf\xbe", 0, 0, 0},
        {"x\xef\xbf\xbf", 0, 0, 1},
        {"\xf4\x90\x80\x80", 0, 0, 0},
        // Bytes that start no character, cut and malformed sequences.
        {"\x80", 0, 0, 0},
        {"\xfe", 0, 0, 0},
        {"\xff", 0, 0, 0},
        {"\xf8\x88\x80\x80\x80", 0, 0, 0},
        {"\xc3(", 0, 0, 0},
        {"ok\xe2\x82", 0, 0, 2},
        {"ok\xf0\x9f\x98", 0, 0, 2},
        // In names the map file's separator and line breaks are refused too.
        {"a|b", 1, 0, ok},
        {"a\rb", 1, 0, ok},
        {"a\nb", 1, 0, ok},
        {"a\tb", 1, 1, ok},
        {std::string("a\0b", 3), 0, 0, 1},
    };
    // Each C0 character other than TAB, LF and CR is refused anywhere in a text.
    for (int c = 1; c < 0x20; c++) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        cases.push_back({std::string("user") + static_cast<char>(c), 0, 0, 4});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(qrv_xml_text_valid(c.text), c.text_ok) << testing::PrintToString(c.text);
        EXPECT_EQ(qrv_xml_name_valid(c.text), c.name_ok) << testing::PrintToString(c.text);
        EXPECT_EQ(qrv_xml_text_invalid_at(c.text, 0), c.bad_at == ok ? c.text.size() : c.bad_at)
            << testing::PrintToString(c.text);
    }
}

TEST(QrvXmlTextValid, ReplacingEscapeWritesOnlyAllowedCharacters)
{
    std::string out;
    qrv_xml_escape_replace_append(out, "a<\x01\xc3\xa9\xff\xed\xa0\x80\"&");
    EXPECT_EQ(out, "a&lt;\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd&quot;&amp;");
    EXPECT_EQ(qrv_xml_text_valid(out), 1);
}

TEST(QrvUtf8, Lowercase)
{
    struct Case {
        std::string in;
        size_t len;
        std::string expected;
    } cases[] = {
        {"\xc3\x84" "BC\xc3\x97", 64, "\xc3\xa4" "bc\xc3\x97"},   // ÄBC× -> äbc×
        {"\xc3\x80\xc3\x9e\xc3\x9f", 64, "\xc3\xa0\xc3\xbe\xc3\x9f"},  // À Þ ß
        {"\xc5\x92\xc5\xa0\xc5\xb8\xc5\xbd", 64, "\xc5\x93\xc5\xa1\xc3\xbf\xc5\xbe"},  // Œ Š Ÿ Ž
        {"\xd0\x90Z", 64, "\xd0\x90z"},                           // Cyrillic А stays
        {"\xe2\x82\xac" "A", 64, "\xe2\x82\xac" "a"},
        {"ABC", 2, "abC"},                                        // bounded by the length
        {"A\xc3\x84", 2, "a\xc3\x84"},                            // too few bytes left for the pair
        {"\xff" "A", 64, "\xff" "a"},
    };
    for (auto c : cases) {
        std::string buf = c.in;
        qrv_utf8_lowercase(buf.data(), c.len);
        EXPECT_EQ(buf, c.expected) << c.in;
        EXPECT_EQ(buf.size(), c.in.size());
    }
}

}  // namespace
