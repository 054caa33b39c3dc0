#pragma once
// A temporary system folder for one test: KESTRIN_SYSTEM_DIR points at a fresh mkdtemp folder
// for the test's life, and the folder is removed afterwards.
#include <gtest/gtest.h>

#include <string>

class TempSystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes a file below the system folder, creating its folders.
    void WriteSystemFile(const std::string& relPath, const std::string& text);
    std::string m_dir;  // ends in "/"
};
