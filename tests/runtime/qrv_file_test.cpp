// File routines: whole-file reads, replacement through a temporary name, mtime, tree removal.
#include "common/runtime/qrv_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class QrvFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qrvfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("KESTRIN_INSTALL_DIR", m_dir.c_str(), 1);  // log lines go here
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
        unsetenv("KESTRIN_INSTALL_DIR");
    }
    std::string Path(const std::string& name) { return m_dir + "/" + name; }
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string m_dir;
};

TEST_F(QrvFile, ReadWholeFile)
{
    struct Case {
        std::string content;
    } cases[] = {{""}, {"hello\nworld"}, {std::string(100000, 'z') + std::string(1, '\0') + "tail"}};
    for (const auto& c : cases) {
        Write(Path("f"), c.content);
        qrv_alloc_stats stats{};
        char* data = nullptr;
        size_t size = 0;
        ASSERT_EQ(qrv_file_read(&stats, Path("f").c_str(), &data, &size), 0);
        ASSERT_EQ(size, c.content.size() + 1);
        EXPECT_EQ(std::string(data, size - 1), c.content);
        EXPECT_EQ(data[size - 1], '\0');
        qrv_free(&stats, data, size);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
    char* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(qrv_file_read(nullptr, Path("missing").c_str(), &data, &size), -2);
    // A directory opens but does not read: the block is freed and no data is handed back.
    qrv_alloc_stats stats{};
    fs::create_directory(Path("dir"));
    data = reinterpret_cast<char*>(1);
    EXPECT_EQ(qrv_file_read(&stats, Path("dir").c_str(), &data, &size), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST_F(QrvFile, WriteAtomicReplacesAndLeavesNoTemporary)
{
    std::string path = Path("groups.xml");
    Write(path, "old content that is longer");
    const char text[] = "<a>\n</a>\n";
    ASSERT_EQ(qrv_file_write_atomic(path.c_str(), text, sizeof(text) - 1), 0);
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, text);  // bytes as given, no line-end translation
    EXPECT_FALSE(fs::exists(path + "_" + std::to_string(getpid())));

    // A folder that does not exist: nothing can be created, nothing is left behind.
    EXPECT_EQ(qrv_file_write_atomic(Path("nodir/x").c_str(), text, 3), -1);
    // The target is a non-empty directory: the rename fails and the temporary is removed.
    fs::create_directories(Path("busy/inner"));
    EXPECT_EQ(qrv_file_write_atomic(Path("busy").c_str(), text, 3), -1);
    EXPECT_FALSE(fs::exists(Path("busy") + "_" + std::to_string(getpid())));
    EXPECT_TRUE(fs::is_directory(Path("busy/inner")));
}

TEST_F(QrvFile, Mtime)
{
    Write(Path("m"), "x");
    struct timespec times[2] = {{1700000000, 0}, {1700000123, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("m").c_str(), times, 0), 0);
    EXPECT_EQ(qrv_file_mtime(Path("m").c_str()), 1700000123u);
    EXPECT_EQ(qrv_file_mtime(Path("missing").c_str()), 0u);
}

// A file written a moment ago may carry a stamp a second ahead of time(): it is fresh, not old.
TEST(QrvFileAge, StampsATickAheadCountAsNow)
{
    EXPECT_EQ(qrv_file_age(1000, 1300), 300);
    EXPECT_EQ(qrv_file_age(1000, 1000), 0);
    EXPECT_EQ(qrv_file_age(1001, 1000), 0);
    EXPECT_EQ(qrv_file_age(1002, 1000), 0);
    EXPECT_EQ(qrv_file_age(1003, 1000), -3);
    EXPECT_EQ(qrv_file_age(4000000000u, 1000), -3999999000LL);
}

TEST_F(QrvFile, RemoveTree)
{
    fs::create_directories(Path("tree/a/b"));
    Write(Path("tree/a/b/file"), "x");
    Write(Path("tree/top"), "y");
    // Names a shell would act on are plain names here.
    fs::create_directories(Path("odd \"$(touch pwned)\" ;& name"));
    EXPECT_EQ(qrv_dir_remove_tree(Path("tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(Path("tree")));
    EXPECT_EQ(qrv_dir_remove_tree(Path("odd \"$(touch pwned)\" ;& name").c_str()), 0);
    EXPECT_FALSE(fs::exists(Path("pwned")));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_EQ(qrv_dir_remove_tree(Path("never-was").c_str()), 0);
}

}  // namespace
