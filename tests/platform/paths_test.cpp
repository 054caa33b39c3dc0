/*
 * Checks that GetInstallDir takes KESTRIN_INSTALL_DIR and appends a slash, that GetSystemDir then
 * defaults to its system/ folder, and that PathJoin leaves one slash between the parts.
 */
#include "common/platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kestrin;

TEST(Paths, InstallDirHonoursOverrideAndAddsSlash)
{
    setenv("KESTRIN_INSTALL_DIR", "/tmp/kestrin-x", 1);
    std::string dir;
    ASSERT_EQ(GetInstallDir(dir), 0);
    EXPECT_EQ(dir, "/tmp/kestrin-x/");
    unsetenv("KESTRIN_SYSTEM_DIR");
    EXPECT_EQ(GetSystemDir(), "/tmp/kestrin-x/system/");
    unsetenv("KESTRIN_INSTALL_DIR");
    ASSERT_EQ(GetInstallDir(dir), 0);
    // Without the override, some default is still returned, and it still ends in a slash.
    EXPECT_EQ(dir.back(), '/');
}

TEST(Paths, JoinPutsOneSlash)
{
    EXPECT_EQ(PathJoin("/a/", "b"), "/a/b");
    EXPECT_EQ(PathJoin("/a", "b"), "/a/b");
    EXPECT_EQ(PathJoin("/a/", "/b"), "/a/b");
}
