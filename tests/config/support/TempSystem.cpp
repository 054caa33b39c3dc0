/*
 * Gives each test its own mkdtemp folder, points KESTRIN_SYSTEM_DIR at it for the test's life and
 * removes it afterwards. A helper writes files below that folder.
 */
#include "tests/config/support/TempSystem.h"

#include "common/platform/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

void TempSystemTest::SetUp()
{
    char tmpl[] = "/tmp/kestrin_cfgXXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = std::string(tmpl) + "/";
    setenv("KESTRIN_SYSTEM_DIR", m_dir.c_str(), 1);
}

void TempSystemTest::TearDown()
{
    unsetenv("KESTRIN_SYSTEM_DIR");
    std::error_code ec;
    // The error_code form means a failed removal does not throw during TearDown.
    std::filesystem::remove_all(m_dir, ec);
}

void TempSystemTest::WriteSystemFile(const std::string& relPath, const std::string& text)
{
    std::string path = m_dir + relPath;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
