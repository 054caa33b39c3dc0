// The upper case of NTLM names: the user name as the NTLMv2 key takes it, and the names the
// relay matches. Samba's domain controller is the judge: it upper-cases the user name with its
// own table (toupper_m of its utility library) before computing the key.
#include "common/runtime/NtlmV2.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

TEST(NtlmNames, UpperCaseCharacterByCharacter)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"jörg", "JÖRG"},
        {"élodie", "ÉLODIE"},
        {"ÿ", "Ÿ"},
        {"αλέξης", "ΑΛΈΞΗΣ"},  // final sigma too
        {"ω", "Ω"},
        {"жанна ёж", "ЖАННА ЁЖ"},
        {"ǆ", "Ǆ"},
        {"Grüße", "GRÜßE"},  // sharp s has no one-character capital
        {"ﬁ", "ﬁ"},          // nor has the ligature
        {"ΐ", "ΐ"},          // nor iota with dialytika and tonos
        // Left as they are by Samba's table, though Unicode maps them now.
        {"yıldız", "YıLDıZ"},  // dotless i
        {"ſ", "ſ"},            // long s
        {"µ", "µ"},            // micro sign
        {"ǅ", "ǅ"},            // title case
        {"ᾳ", "ᾳ"},            // alpha with ypogegrammeni: its capital is title case
        {"ștefan", "șTEFAN"},  // s with comma below: Unicode 3.0
        {"ანა", "ანა"},        // Georgian: capitals only since Unicode 11
        {"\U00010428", "\U00010428"},  // beyond the basic plane (Deseret)
        {"A1-_.", "A1-_."},
        {"a\xff" "b", "A\xff" "B"},  // a byte that is not UTF-8 stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(NtlmUpper(c.in), c.out) << c.in;
}

TEST(NtlmNames, NamesCompareByTheirUpperCase)
{
    EXPECT_TRUE(NtlmSameName("Köln", "KÖLN"));
    EXPECT_TRUE(NtlmSameName("ktest.example", "KTEST.Example"));
    EXPECT_TRUE(NtlmSameName("ΟΔΥΣΣΕΥΣ", "οδυσσευς"));
    EXPECT_FALSE(NtlmSameName("köln", "koln"));
    EXPECT_FALSE(NtlmSameName("straße", "STRASSE"));
    EXPECT_FALSE(NtlmSameName("ı", "I"));
    EXPECT_FALSE(NtlmSameName("KTEST", "KTEST2"));
}

// Every unit of the basic plane against Samba's own table, where Samba's library is installed
// (it is wherever the test domain controller runs).
TEST(NtlmNames, BasicPlaneAsSambaUpperCasesIt)
{
    void* lib = dlopen("libsamba-util.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        GTEST_SKIP() << "Samba's utility library is not installed: " << dlerror();
    using Upper = uint32_t (*)(uint32_t);
    auto sambaUpper = reinterpret_cast<Upper>(dlsym(lib, "toupper_m"));
    ASSERT_NE(sambaUpper, nullptr);
    std::string differ;
    int count = 0;
    for (uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
        const uint32_t ours = NtlmUpperChar(cp), samba = sambaUpper(cp);
        if (ours != samba && ++count <= 20) {
            char line[64];
            snprintf(line, sizeof line, " U+%04X: ours U+%04X, Samba's U+%04X;", cp, ours, samba);
            differ += line;
        }
    }
    EXPECT_EQ(count, 0) << differ;
    dlclose(lib);
}

}  // namespace
