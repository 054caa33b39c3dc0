// The UTF-16 form behind every NTLM answer: the NT hash of a password, and names, with
// characters beyond the basic plane as surrogate pairs; text that is not UTF-8 is refused.
// The expected hashes were computed apart from this code (MD4 of iconv's UTF-16LE form, by
// OpenSSL's legacy provider).
#include "common/platform/WinRmProbe.h"
#include "common/runtime/NtlmV2.h"
#include "common/runtime/qrv_string.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string NtHashHex(const std::string& password)
{
    uint8_t hash[16];
    EXPECT_TRUE(NtlmNtHash(password, hash)) << password;
    return Hex(std::string(reinterpret_cast<const char*>(hash), 16));
}

TEST(NtlmUtf16, NtHashesOfKnownPasswords)
{
    const struct {
        const char* password;
        const char* hash;
    } cases[] = {
        {"password", "8846f7eaee8fb117ad06bdd830b7586c"},
        {"Pässwörd-1", "c26e19451c61d0efc02a6cc5378cebe1"},
        {"Pass-\U0001D11E-1", "80b168a96b938084fa836b6a1318ccf3"},  // U+1D11E musical symbol G clef
        {"Pass-\U0001F600-1", "938d48e2337dd3452b4344833a1aa0bf"},  // an emoji
        {"\U00010437a\u00e9\u20ac\U0001D11E", "ee45ceb85d6553eae1f262236b1af068"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NtHashHex(c.password), c.hash) << c.password;
}

TEST(NtlmUtf16, SurrogatePairsAtThePlaneEdges)
{
    const struct {
        const char* text;
        const char* utf16;
    } cases[] = {
        {"\U00010437a\u00e9\u20ac\U0001D11E", "01d837dc6100e900ac2034d81edd"},
        {"\uffff", "ffff"},                // the last character of the basic plane
        {"\U00010000", "00d800dc"},        // the first beyond it
        {"\U0010FFFF", "ffdbffdf"},        // the last of Unicode
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(NtlmUtf16le(c.text, out)) << c.utf16;
        EXPECT_EQ(Hex(out), c.utf16);
    }
}

// Bytes that are no UTF-8 are refused with a line that tells where, never the text itself.
TEST(NtlmUtf16, TextThatIsNotUtf8IsRefusedAndLogged)
{
    kestrin::test::LogCapture log;
    const struct {
        std::string text;
        unsigned at;
    } cases[] = {
        // The position counts from 1, as the configuration's password lines count it.
        {"secret\xff", 7},               // a byte that starts nothing
        {"secret\xc3", 7},               // a sequence cut off by the end
        {"secret\xc0\xaf", 7},           // an overlong form of '/'
        {"secret\xed\xa0\x80", 7},       // an encoded surrogate
        {"secret\xf4\x90\x80\x80", 7},   // beyond U+10FFFF
        {"\xe9t\xe9", 1},                // Latin-1, not UTF-8
    };
    for (const auto& c : cases) {
        std::string out = "left over";
        EXPECT_FALSE(NtlmUtf16le(c.text, out)) << c.at;
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.Contains("Text of " + std::to_string(c.text.size()) + " bytes is not UTF-8 (byte " +
                                 std::to_string(c.at) + " starts no character)"))
            << log.Text();
        uint8_t hash[16];
        EXPECT_FALSE(NtlmNtHash(c.text, hash));
    }
    EXPECT_EQ(log.Text().find("secret"), std::string::npos);

    // Nothing is made from such text: no initiator for the probes, no authenticate message.
    EXPECT_EQ(NtlmNewInitiator("CORP\\svc", "pass\xff"), nullptr);
    EXPECT_EQ(NtlmNewInitiator("CORP\\svc\xff", "pass"), nullptr);
    EXPECT_NE(NtlmNewInitiator("CORP\\svc", "Pass-\U0001D11E-1"), nullptr);
    EXPECT_TRUE(NtlmAuthenticateMessage(0, "", "", "CORP", "us\xffr", "WS").empty());
}

TEST(NtlmUtf16, Utf8DecodeTakesShortestFormsOnly)
{
    const struct {
        std::string bytes;
        size_t len;
        uint32_t cp;
    } cases[] = {
        {"A", 1, 'A'},
        {"\xc3\xa9", 2, 0xE9},
        {"\xe2\x82\xac", 3, 0x20AC},
        {"\xf0\x9d\x84\x9e", 4, 0x1D11E},
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xe0\x80\xaf", 0, 0},        // overlong
        {"\xed\xbf\xbf", 0, 0},        // a low surrogate
        {"\x80", 0, 0},
        {"\xf8\x88\x80\x80\x80", 0, 0},  // the 5-byte form
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(qrv_utf8_decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &cp), c.len)
            << Hex(c.bytes);
        if (c.len != 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
    uint32_t cp = 0;
    EXPECT_EQ(qrv_utf8_decode(reinterpret_cast<const uint8_t*>("\xf0\x9d\x84"), 3, &cp), 0u);  // cut short
}

}  // namespace
