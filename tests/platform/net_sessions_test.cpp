// The file-backed session list: an enumeration reads the server's list once and serves it in
// calls of kNetSessionsPerCall, whatever happens to the file meanwhile; abandoned enumerations
// do not pile up.
#include "common/platform/LastError.h"
#include "common/platform/NetSessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kestrin;

namespace {

class NetSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/netsessions_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/netapi/sessions");
        setenv("KESTRIN_SYSTEM_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KESTRIN_SYSTEM_DIR");
        std::filesystem::remove_all(m_dir);
    }
    void WriteList(const std::string& server, int sessions)
    {
        std::ofstream out(m_dir + "/netapi/sessions/" + server, std::ios::trunc);
        for (int i = 0; i < sessions; ++i)
            out << "\\\\10.0.0." << i + 1 << "\tuser" << i << "\t1\t1\n";
    }
    std::string m_dir;
};

// The list changes during a pass (the file is rewritten shorter after the first call): the pass
// still walks the list it started with, each session once.
TEST_F(NetSessionsTest, APassServesTheListItStartedWith)
{
    WriteList("dc1", 8);
    CFileNetSessions list;
    uint32_t resume = 0;
    SessionBuffer buffer;
    ASSERT_EQ(list.NetSessionEnum("dc1", buffer, resume), static_cast<uint32_t>(ERROR_MORE_DATA));
    ASSERT_EQ(buffer.entries.size(), kNetSessionsPerCall);
    WriteList("dc1", 1);
    std::vector<std::string> users;
    for (const SessionInfo10& s : buffer.entries)
        users.push_back(s.userName);
    uint32_t rc;
    do {
        rc = list.NetSessionEnum("dc1", buffer, resume);
        ASSERT_TRUE(rc == ERROR_MORE_DATA || rc == NERR_Success) << rc;
        for (const SessionInfo10& s : buffer.entries)
            users.push_back(s.userName);
    } while (rc == ERROR_MORE_DATA);
    EXPECT_EQ(users, (std::vector<std::string>{"user0", "user1", "user2", "user3", "user4", "user5", "user6",
                                               "user7"}));
    EXPECT_EQ(resume, 0u);

    // A new pass reads the list as it is now; a resume handle nobody was given is refused.
    ASSERT_EQ(list.NetSessionEnum("dc1", buffer, resume), NERR_Success);
    EXPECT_EQ(buffer.entries.size(), 1u);
    resume = 12345;
    EXPECT_EQ(list.NetSessionEnum("dc1", buffer, resume), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

// Passes stopped part-way leave their lists behind only up to a bound: the oldest are dropped.
TEST_F(NetSessionsTest, AbandonedPassesAreBounded)
{
    WriteList("dc1", 10);
    CFileNetSessions list;
    SessionBuffer buffer;
    uint32_t first = 0;
    ASSERT_EQ(list.NetSessionEnum("dc1", buffer, first), static_cast<uint32_t>(ERROR_MORE_DATA));
    for (int i = 0; i < 100; ++i) {
        uint32_t resume = 0;
        ASSERT_EQ(list.NetSessionEnum("dc1", buffer, resume), static_cast<uint32_t>(ERROR_MORE_DATA));
    }
    EXPECT_EQ(list.NetSessionEnum("dc1", buffer, first), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

}  // namespace
