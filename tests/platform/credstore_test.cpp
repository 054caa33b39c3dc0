/*
 * Exercises CFileCredStore against a file in a fresh temporary directory. Separate store objects
 * on one path see each other's writes. Name and blob limits are checked, names counted in Windows
 * character units. Damaged lines are tolerated, and concurrent writers keep every entry.
 */
#include "common/platform/CredStore.h"
#include "common/platform/LastError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace kestrin;

class CredStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/credstore_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // SetUp does not make the sys subfolder, so the first Write has to create it.
        m_path = m_dir + "/sys/credentials";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir, m_path;
};

TEST_F(CredStoreTest, WriteReadDeleteAcrossStoreObjects)
{
    CFileCredStore a(m_path), b(m_path);
    std::string blob;
    EXPECT_EQ(a.Read("t", blob), static_cast<uint32_t>(ERROR_NOT_FOUND)) << "no file yet";
    // Names and blobs with line breaks, blanks and non-ASCII bytes keep the layout intact.
    const std::string name = "QRVN_KaService/VMSrc/vc 1\r\n\xC3\xA9";
    // The length argument keeps the embedded NUL, which the char* constructor would cut the string
    // at.
    const std::string secret("a b\nc\0d", 7);
    ASSERT_EQ(a.Write(name, secret), 0u);
    ASSERT_EQ(a.Write("other", "x"), 0u);
    // b reads what a wrote, so entries are shared through the file rather than held in each
    // object.
    ASSERT_EQ(b.Read(name, blob), 0u);
    EXPECT_EQ(blob, secret);
    ASSERT_EQ(b.Write(name, "replaced"), 0u);
    ASSERT_EQ(a.Read(name, blob), 0u);
    EXPECT_EQ(blob, "replaced");
    ASSERT_EQ(a.Delete(name), 0u);
    EXPECT_EQ(b.Read(name, blob), static_cast<uint32_t>(ERROR_NOT_FOUND));
    // A Read that finds nothing leaves blob empty instead of holding the last value.
    EXPECT_EQ(blob, "");
    EXPECT_EQ(b.Delete(name), static_cast<uint32_t>(ERROR_NOT_FOUND));
    ASSERT_EQ(b.Read("other", blob), 0u);

    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredStoreTest, LimitsAreRefused)
{
    CFileCredStore store(m_path);
    const uint32_t invalid = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(store.Write("", "x"), invalid);
    // The largest sizes accepted are 1023 name characters and 2560 blob bytes; one more of either
    // is refused.
    EXPECT_EQ(store.Write(std::string(1023, 't'), std::string(2560, 'b')), 0u);
    EXPECT_EQ(store.Write(std::string(1024, 't'), "x"), invalid);
    EXPECT_EQ(store.Write("t", std::string(2561, 'b')), invalid);
    // 1023 characters counted as Windows counts them: a 2-byte UTF-8 character is one, a
    // 4-byte one is two.
    EXPECT_EQ(CredTargetLength("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);
    std::string wide;
    for (int i = 0; i < 512; ++i)
        wide += "\xF0\x9F\x98\x80";
    // 512 four-byte characters are 2048 bytes but count as 1024 units, one over the limit.
    EXPECT_EQ(store.Write(wide, "x"), invalid);
    std::string blob;
    EXPECT_EQ(store.Read(std::string(1024, 't'), blob), invalid);
    EXPECT_EQ(store.Read(std::string(1023, 't'), blob), 0u);
    EXPECT_EQ(blob, std::string(2560, 'b'));
}

TEST_F(CredStoreTest, DamagedLinesCostOnlyThemselves)
{
    CFileCredStore store(m_path);
    ASSERT_EQ(store.Write("good", "1"), 0u);
    {
        std::ofstream out(m_path, std::ios::app);
        // Each appended line breaks the layout in one way; the reads and writes that follow still
        // succeed, so a bad line does not spoil the good ones.
        out << "zz 11\n"        // not hexadecimal
            << "6f6e65\n"       // no blob
            << "6f6e6 31\n";    // odd digits
    }
    std::string blob;
    EXPECT_EQ(store.Read("good", blob), 0u);
    EXPECT_EQ(blob, "1");
    ASSERT_EQ(store.Write("next", "2"), 0u);
    // The write of "next" keeps "good" readable.
    EXPECT_EQ(store.Read("good", blob), 0u);
}

TEST_F(CredStoreTest, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads, each with its own store object on the same path, write 25 distinct names
        // each; all 100 reading back afterwards shows that no write lost another's entry.
        threads.emplace_back([this, t] {
            CFileCredStore store(m_path);
            for (int i = 0; i < 25; ++i)
                EXPECT_EQ(store.Write("t" + std::to_string(t) + "-" + std::to_string(i), "v"), 0u);
        });
    }
    for (auto& th : threads)
        th.join();
    CFileCredStore store(m_path);
    std::string blob;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(store.Read("t" + std::to_string(t) + "-" + std::to_string(i), blob), 0u);
}
