// The update message and the status pair: entry limit, entry shape, list order, the frame and
// reference counting.
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/MsgUids.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/qrv_user_msg.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

namespace {

// Same global-service setup as the byte tests, with a helper that creates and initialises a
// message.
class MsgUidsTest : public ::testing::Test {
protected:
    void SetUp() override { g_pKaService = &m_svc; }
    void TearDown() override { g_pKaService = nullptr; }

    CMsgUids* NewMsg()
    {
        CMsgUids* msg = CMsgUids::CreateInstance();
        EXPECT_NE(msg, nullptr);
        EXPECT_EQ(msg->Init(&m_stats), 0);
        return msg;
    }

    // Counts occurrences by restarting the search one past each match, so overlapping matches are
    // counted too.
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    }

    KaTestDir m_dir;
    CKaService m_svc;
    qrv_alloc_stats m_stats{};
};

TEST_F(MsgUidsTest, RefusesTheThirtySecondEntry)
{
    struct Case {
        int adds;
        int deletes;
    };
    // Each split totals 31 entries, showing that the limit covers adds and deletes together.
    for (Case c : {Case{31, 0}, Case{20, 11}, Case{0, 31}}) {
        CMsgUids* msg = NewMsg();
        for (int i = 0; i < c.adds; ++i)
            ASSERT_EQ(msg->AddEntry("10.0.0.1", "jdoe", 5, 60, 1, 1), 0);
        for (int i = 0; i < c.deletes; ++i)
            ASSERT_EQ(msg->AddEntry("10.0.0.1", "jdoe", 5, 0, 0, i % 2), 0);
        // Once full, both an add and a delete return -1 and leave the counts unchanged.
        EXPECT_EQ(msg->AddEntry("10.0.0.2", "next", 5, 60, 1, 1), -1);
        EXPECT_EQ(msg->AddEntry("10.0.0.2", "next", 5, 0, 0, 0), -1);
        EXPECT_EQ(msg->GetAddCount(), c.adds);
        EXPECT_EQ(msg->GetDelCount(), c.deletes);
        msg->Release();
    }
}

TEST_F(MsgUidsTest, EntriesCarryTheirElementsAndListsKeepFirstUseOrder)
{
    CMsgUids* msg = NewMsg();
    // No machine add is made, so machine_add_list must be absent from the order.
    ASSERT_EQ(msg->AddEntry("10.0.0.9", "WS01$", 7, 0, 0, 0), 0);  // machine delete first
    ASSERT_EQ(msg->AddEntry("10.0.0.1", "jdoe", 1700000000, 3600, 1, 1), 0);
    ASSERT_EQ(msg->AddEntry("10.0.0.2", "JDoe@Corp", 8, 60, 1, 1), 0);
    ASSERT_EQ(msg->AddEntry("10.0.0.3", "old", 9, 0, 0, 1), 0);
    ASSERT_EQ(msg->Compose(), 0);

    qrv_user_msg* frame = msg->GetMsg();
    EXPECT_EQ(frame->op, QRV_USER_MSG_OP_REPLY);
    EXPECT_EQ(frame->cmd, QRV_USER_MSG_CMD_USER_IP);
    EXPECT_NE(frame->status, 0u);
    EXPECT_NE(frame->is_xml, 0u);
    // Reads the body up to its first NUL, which ends the XML.
    std::string body(frame->body);
    std::vector<std::string> order;
    std::vector<UidEntry> entries = ParseUidBody(body, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"machine_del_list", "add_list", "del_list"}));
    ASSERT_EQ(entries.size(), 4u);

    EXPECT_EQ(entries[0].list, "machine_del_list");
    EXPECT_FALSE(entries[0].hasTimeout);
    EXPECT_EQ(entries[1].ip, "10.0.0.1");
    EXPECT_EQ(entries[1].user, "jdoe");
    EXPECT_EQ(entries[1].primary, "");
    EXPECT_EQ(entries[1].timestamp, "1700000000");
    EXPECT_EQ(entries[1].timeout, "3600");
    // A name with an at sign: its legacy form as user, the name itself as primary_user_name.
    EXPECT_EQ(entries[2].user, "corp\\jdoe");
    EXPECT_EQ(entries[2].primary, "JDoe@Corp");
    EXPECT_EQ(entries[3].list, "del_list");
    EXPECT_FALSE(entries[3].hasTimeout);

    // Child elements in the stated order.
    size_t ip = body.find("<ip>10.0.0.1"), user = body.find("<user>jdoe"),
           ts = body.find("<timestamp>1700000000"), to = body.find("<timeout>3600");
    EXPECT_LT(ip, user);
    EXPECT_LT(user, ts);
    EXPECT_LT(ts, to);
    msg->Release();
}

TEST_F(MsgUidsTest, ComposeLogsItsCountsAndCanBeRepeated)
{
    CMsgUids* msg = NewMsg();
    // Return values are ignored; four entries stay well under the limit.
    for (int i = 0; i < 3; ++i)
        msg->AddEntry("10.0.0.1", "a", 1, 1, 1, 1);
    msg->AddEntry("10.0.0.2", "b", 1, 0, 0, 1);
    ASSERT_EQ(msg->Compose(), 0);
    // Composing twice must not duplicate entries: exactly four are parsed.
    ASSERT_EQ(msg->Compose(), 0);
    EXPECT_EQ(ParseUidBody(msg->GetMsg()->body).size(), 4u);
    EXPECT_NE(m_dir.Log().find("Composed ip-users msg with 3 add and 1 delete."), std::string::npos);
    msg->Release();
}

TEST_F(MsgUidsTest, LastReferenceFreesOnce)
{
    CMsgUids* msg = NewMsg();
    msg->AddRef();  // two queues hold it
    msg->AddRef();
    // Clears earlier log lines so only frees from here on are counted.
    m_dir.ClearLog();
    msg->Release();
    // After two AddRef calls, the first Release must not free the message.
    EXPECT_EQ(Count(m_dir.Log(), "MsgUids is freed."), 0u);
    msg->Release();
    EXPECT_EQ(Count(m_dir.Log(), "MsgUids is freed."), 1u);

    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    ASSERT_NE(pair, nullptr);
    pair->m_first = "dc1";
    pair->m_second = "Connected";
    pair->AddRef();
    pair->Release();
    EXPECT_NE(m_dir.Log().find("CStrPairUpdate dc1 Connected is freed."), std::string::npos);

    CMsgUids* failed = CMsgUids::CreateInstance();
    // Init without allocation stats fails with -1 and logs an assertion, yet the object must still
    // be released.
    EXPECT_EQ(failed->Init(nullptr), -1);
    EXPECT_NE(m_dir.Log().find("m_alloc assertion failed with error"), std::string::npos);
    failed->Release();
}

}  // namespace
