// Ignore-user lists and the domain map: file encodings, line handling and lookups.
#include "KaService/Service/KaService.h"
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

// UTF-16LE bytes of an ASCII/BMP text given as code units, with or without the BOM.
std::string Utf16Le(const std::u16string& text, bool bom = true)
{
    // Each code unit is written low byte first, so u"A" becomes "A\0". The optional FF FE prefix
    // is the little-endian BOM.
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// Each test gets its own temporary directory, whose log the loader writes into, and a fresh
// service with empty lists.
class LookupTables : public ::testing::Test {
protected:
    KaTestDir dir;
    CKaService svc;

    int LoadIgnore(const std::string& bytes)
    {
        dir.Write("ignore_user_list.txt", bytes);
        return svc.LoadIgnoreUserFile(dir.File("ignore_user_list.txt"));
    }
};

TEST_F(LookupTables, IgnoreListNamesUserPartsAndWildcards)
{
    // Four lines make two exact names and two wildcards. Names are lower-cased on load, so
    // "Administrator" in the file matches "administrator". A lookup also tries the part after the
    // backslash, so "other\\administrator" is ignored while "corp\\", with an empty user part, is
    // not.
    ASSERT_EQ(LoadIgnore("Administrator\r\nCORP\\svc-backup\r\nsvc-*\r\nq*z*\r\n"), 0);
    struct {
        const char* name;
        int ignored;
    } cases[] = {
        {"administrator", 1},
        {"corp\\administrator", 1},
        {"other\\administrator", 1},
        {"corp\\svc-backup", 1},
        {"backup\\svc-backup", 1},  // through the wildcard
        {"svc-web", 1},
        {"corp\\svc-web", 1},
        {"quartz", 1},             // "q*z*" has the prefix "q"
        {"corp\\admin", 0},
        {"corp\\", 0},
        {"administrator\\", 0},    // a trailing backslash has no user part
        {"Administrator", 0},      // callers lower-case; the test compares bytes
        {"backup", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svc.IsIgnoredUser(c.name), c.ignored) << c.name;
    // The count includes wildcard lines: two names plus two wildcards make 4.
    EXPECT_NE(dir.Log().find("Read 4 ignore users from "), std::string::npos);
}

TEST_F(LookupTables, StarAloneIgnoresEveryone)
{
    // Surrounding blanks are trimmed, and a lone star matches every name, even the empty one.
    ASSERT_EQ(LoadIgnore("  *  \n"), 0);
    EXPECT_EQ(svc.IsIgnoredUser("anyone"), 1);
    EXPECT_EQ(svc.IsIgnoredUser(""), 1);
}

TEST_F(LookupTables, LineEndingsAndBlanksReadTheSame)
{
    // CRLF, bare LF and bare CR files all yield the same three names, each with a blank line and
    // space, tab or form feed around "c". A new service per text keeps the sets apart.
    for (const char* text : {"a\r\nb\r\n\r\n c \r\n", "a\nb\n\n\tc\t", "a\rb\r\r c\f\r"}) {
        CKaService s;
        dir.Write("IgnoreUser.txt", text);
        ASSERT_EQ(s.LoadIgnoreUserFile(dir.File("IgnoreUser.txt")), 0);
        std::vector<std::string> names(s.m_ignoreUsers.begin(), s.m_ignoreUsers.end());
        // Sorted so the comparison does not depend on the container's iteration order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"})) << text;
    }
}

// A refused file still returns 0 and adds nothing; the refusal shows only in the log, followed by
// "Read 0". The ANSI case is built with length 12 so the NUL stays in the bytes, and the loader
// stops there, dropping "Ef".
TEST_F(LookupTables, EncodingsAcceptedAndRefused)
{
    struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> names;  // expected exact names; empty when refused
        bool refused;
    } cases[] = {
        {"ANSI up to its first NUL", std::string("Ab\r\nCd\0Ef\r\n", 12), {"ab", "cd"}, false},
        {"Latin-1 capitals lower-cased in UTF-16",
         Utf16Le(u"J\u00C4RVI\r\n\u0152X\r\n"), {"j\u00e4rvi", "\u0153x"}, false},
        {"UTF-16 with a surrogate pair", Utf16Le(u"u\U0001F600\r\n"), {"u\U0001F600"}, false},
        {"UTF-16 lone surrogates become U+FFFD",
         Utf16Le(std::u16string(u"a") + char16_t(0xD800) + u"\r\nb" + char16_t(0xDC00)),
         {"a\uFFFD", "b\uFFFD"}, false},
        {"UTF-16 of odd length drops the last byte", Utf16Le(u"xy") + "Z", {"xy"}, false},
        {"UTF-16 stops at a NUL unit", Utf16Le(std::u16string(u"k\0m", 3)), {"k"}, false},
        {"UTF-16 without BOM", Utf16Le(u"name", false) , {}, true},
        {"UTF-16 big-endian BOM", std::string("\xFE\xFF\0n", 4), {}, true},
        {"UTF-8 with BOM", "\xEF\xBB\xBFname\r\n", {}, true},
        {"non-ASCII second byte", "n\xC3\xA4me\r\n", {}, true},
        {"one byte", "n", {}, true},
    };
    for (auto& c : cases) {
        CKaService s;
        // Cleared per case so one case's refusal message cannot satisfy the next case's check.
        dir.ClearLog();
        dir.Write("ignore.txt", c.bytes);
        ASSERT_EQ(s.LoadIgnoreUserFile(dir.File("ignore.txt")), 0) << c.what;
        std::vector<std::string> names(s.m_ignoreUsers.begin(), s.m_ignoreUsers.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.what;
        std::string log = dir.Log();
        EXPECT_EQ(log.find("Unsupported file format for ignore user. We support ANSI and "
                           "Unicode format.\r\n") != std::string::npos,
                  c.refused)
            << c.what;
        // Every case, refused ones included, logs a count equal to the number of names kept.
        EXPECT_NE(log.find("Read " + std::to_string(c.names.size()) + " ignore users from "),
                  std::string::npos)
            << c.what;
    }
}

TEST_F(LookupTables, MissingAndEmptyFilesAddNothingSilently)
{
    // A missing or empty file returns 0 and logs no "Read" line, for the ignore list and the
    // domain map alike.
    EXPECT_EQ(svc.LoadIgnoreUserFile(dir.File("absent.txt")), 0);
    dir.Write("empty.txt", "");
    EXPECT_EQ(svc.LoadIgnoreUserFile(dir.File("empty.txt")), 0);
    EXPECT_EQ(svc.LoadDomainMapFile(dir.File("absent.txt")), 0);
    EXPECT_TRUE(svc.m_ignoreUsers.empty());
    EXPECT_EQ(dir.Log().find("Read "), std::string::npos);
}

TEST_F(LookupTables, BothIgnoreFilesAddUpAndTextListsWildcardsLast)
{
    dir.Write("ignore_user_list.txt", "alice\r\nbob\r\nsvc*\r\n");
    dir.Write("IgnoreUser.txt", "BOB\r\nsvc*\r\n");
    ASSERT_EQ(svc.LoadIgnoreUserFile(dir.File("ignore_user_list.txt")), 0);
    ASSERT_EQ(svc.LoadIgnoreUserFile(dir.File("IgnoreUser.txt")), 0);
    // "bob" and "BOB" collapse into one name after lower-casing, while both "svc*" lines stay in
    // the wildcard list.
    EXPECT_EQ(svc.m_ignoreUsers.size(), 2u);
    EXPECT_EQ(svc.m_ignoreWildcards, (std::vector<std::string>{"svc*", "svc*"}));
    std::string text;
    svc.GetIgnoreUserText(text);
    // The names come in either order, then the wildcards, each ending in "\n".
    EXPECT_TRUE(text == "alice\nbob\nsvc*\nsvc*\n" || text == "bob\nalice\nsvc*\nsvc*\n")
        << text;
    // A name already present is counted again.
    EXPECT_NE(dir.Log().find("Read 2 ignore users from "), std::string::npos);

    CKaService none;
    // text still holds the earlier listing, so the empty result shows the call replaces the string
    // rather than appending to it.
    none.GetIgnoreUserText(text);
    EXPECT_EQ(text, "");
}

TEST_F(LookupTables, DomainMapLines)
{
    // Four lines: a key and value split by a run of blanks, a key alone, a value with inner and
    // trailing blanks, and a repeat of "corp".
    dir.Write("domain_map.txt",
              "CORP  CorpNet\r\nlonely\r\nexample.com   ex  ample \r\ncorp corp2\r\n");
    ASSERT_EQ(svc.LoadDomainMapFile(dir.File("domain_map.txt")), 0);
    std::string out;
    // Keys and values are lower-cased on load and the query "CORP" is matched the same way, so the
    // last "corp" line wins. Inner blanks stay in "ex  ample" and the trailing blank is dropped.
    EXPECT_EQ(svc.GetDomainMapping(out, "CORP"), "corp2");  // the later line wins
    EXPECT_EQ(svc.GetDomainMapping(out, "example.com"), "ex  ample");
    EXPECT_EQ(svc.GetDomainMapping(out, "lonely"), "");
    std::string log = dir.Log();
    // The line without a value is logged and skipped, so 3 of the 4 lines are counted.
    EXPECT_NE(log.find("imcomplete domain map string lonely\r\n"), std::string::npos);
    EXPECT_NE(log.find("domain map corp -> corpnet.\r\n"), std::string::npos);
    EXPECT_NE(log.find("Read 3 domain map from "), std::string::npos);
    EXPECT_NE(log.find("get domain map from config: CORP -> corp2.\r\n"), std::string::npos);

    // The domain map also refuses a file that starts with a UTF-8 BOM, adding no entry.
    dir.Write("bad_map.txt", "\xEF\xBB\xBF" "a b\r\n");
    CKaService s;
    ASSERT_EQ(s.LoadDomainMapFile(dir.File("bad_map.txt")), 0);
    EXPECT_TRUE(s.m_domainMap.empty());
    EXPECT_NE(dir.Log().find("Unsupported file format for domain map."), std::string::npos);
}

TEST_F(LookupTables, DirectoryIsTreatedAsAbsent)
{
    // A directory opens but cannot be read like a file; it is treated as absent.
    std::string sub = dir.File("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(svc.LoadIgnoreUserFile(sub), 0);
}

}  // namespace
