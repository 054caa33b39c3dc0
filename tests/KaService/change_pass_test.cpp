// The change table, the change pass with its 31-entry messages and ten-pass rule, and the
// full-table send and address query to one connection.
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace {

class ChangePassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pKaService = &m_svc;
        ASSERT_EQ(m_map.Init("", "", "", &m_stats, 4096), 0);
        m_now = static_cast<uint32_t>(time(nullptr));
    }
    void TearDown() override
    {
        m_map.Cleanup();
        g_pKaService = nullptr;
    }
    void Add(const std::string& ip, const char* name, uint32_t timeout = 0, uint32_t ts = 0,
             uint16_t owner = KA_OWNER_SYSLOG)
    {
        std::string errors;
        uint32_t added;
        ASSERT_EQ(m_map.AddEntry(ip.c_str(), name, "", ts != 0 ? ts : m_now, timeout, owner, &added,
                                 0, errors, 0, 0, 1, nullptr),
                  0)
            << ip;
    }
    static std::string Ip(int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

    KaTestDir m_dir;
    CKaService m_svc;
    CUserIpMap m_map;
    RecordingDevLink m_link;
    qrv_alloc_stats m_stats{};
    uint32_t m_now = 0;
};

TEST_F(ChangePassTest, BatchesOfThirtyOneAndTheTenthPass)
{
    for (int i = 0; i < 40; ++i)
        Add(Ip(i), "u");
    ASSERT_EQ(m_map.ProcessChangeTables(0), 0);
    ASSERT_EQ(m_link.messages.size(), 1u);  // full at once
    EXPECT_EQ(m_link.messages[0].entries.size(), 31u);
    EXPECT_EQ(m_link.messages[0].entries[0].ip, Ip(0));
    EXPECT_EQ(m_link.messages[0].op, 5u);

    // The remaining 9 start a new message at pass 1, which goes out at pass 11.
    for (int pass = 1; pass <= 10; ++pass)
        ASSERT_EQ(m_map.ProcessChangeTables(pass), 0);
    EXPECT_EQ(m_link.messages.size(), 1u);
    ASSERT_EQ(m_map.ProcessChangeTables(11), 0);
    ASSERT_EQ(m_link.messages.size(), 2u);
    EXPECT_EQ(m_link.messages[1].entries.size(), 9u);
    EXPECT_EQ(m_link.messages[1].entries[8].ip, Ip(39));
    EXPECT_EQ(m_map.m_chgTbl.Count(), 0u);

    // Passes without changes make no message.
    for (int pass = 12; pass < 40; ++pass)
        m_map.ProcessChangeTables(pass);
    EXPECT_EQ(m_link.messages.size(), 2u);
}

// The main loop's pass counter wraps: a message made just before 2^31 or 2^32 passes still goes
// out at the tenth pass after the one that made it.
TEST_F(ChangePassTest, TenthPassAcrossTheCounterWrap)
{
    int address = 0;
    for (uint32_t start : {0x7FFFFFFBu, 0xFFFFFFFBu}) {
        SCOPED_TRACE(start);
        m_link.messages.clear();
        Add(Ip(address++), "u");
        ASSERT_EQ(m_map.ProcessChangeTables(start), 0);
        for (uint32_t k = 1; k < 10; ++k)
            ASSERT_EQ(m_map.ProcessChangeTables(start + k), 0);
        EXPECT_TRUE(m_link.messages.empty());
        ASSERT_EQ(m_map.ProcessChangeTables(start + 10), 0);
        EXPECT_EQ(m_link.messages.size(), 1u);
    }
}

// An update the firewall link refuses for a full queue is posted again at the next passes,
// before anything newer; changes made meanwhile wait in the change table.
TEST_F(ChangePassTest, RefusedUpdateIsPostedAgain)
{
    for (int i = 0; i < 40; ++i)
        Add(Ip(i), "u");
    m_link.refuse = 2;
    ASSERT_EQ(m_map.ProcessChangeTables(0), 0);  // full: refused
    Add(Ip(40), "v");
    ASSERT_EQ(m_map.ProcessChangeTables(1), 0);  // refused again
    EXPECT_TRUE(m_link.messages.empty());
    ASSERT_EQ(m_map.ProcessChangeTables(2), 0);
    ASSERT_EQ(m_link.messages.size(), 1u);
    EXPECT_EQ(m_link.messages[0].entries.size(), 31u);
    EXPECT_EQ(m_link.messages[0].entries[0].ip, Ip(0));
    for (uint32_t pass = 3; pass <= 13; ++pass)
        ASSERT_EQ(m_map.ProcessChangeTables(pass), 0);
    ASSERT_EQ(m_link.messages.size(), 2u);
    ASSERT_EQ(m_link.messages[1].entries.size(), 10u);
    EXPECT_EQ(m_link.messages[1].entries[0].ip, Ip(31));
    EXPECT_EQ(m_link.messages[1].entries[9].ip, Ip(40));
}

TEST_F(ChangePassTest, NewestChangeOfAnAddressWins)
{
    std::string errors;
    Add("10.0.0.1", "a");
    ASSERT_EQ(m_map.AddDelEntry("10.0.0.1", "a", KA_OWNER_NONE, errors, 0, 1), 0);
    // A delete stamped earlier than a recorded add is dropped.
    Add("10.0.0.2", "b", 0, m_now);
    m_map.AddToChangeTable("10.0.0.2", 1, 1, m_now - 5, new CUserIpItem(), 1);
    // The same address in both tables goes out in both lists, the user one first.
    Add("10.0.0.3", "c");
    Add("10.0.0.3", "WS03$");
    // An add for a mapping that expired before the pass sends nothing.
    Add("10.0.0.4", "d", 1, m_now - 10);

    ASSERT_EQ(m_map.ProcessChangeTables(0), 0);
    ASSERT_EQ(m_map.ProcessChangeTables(10), 0);
    ASSERT_EQ(m_link.messages.size(), 1u);
    const auto& e = m_link.messages[0].entries;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].list, "del_list");
    EXPECT_EQ(e[0].ip, "10.0.0.1");
    EXPECT_EQ(e[1].list, "add_list");
    EXPECT_EQ(e[1].ip, "10.0.0.2");
    EXPECT_EQ(e[2].ip, "10.0.0.3");
    EXPECT_EQ(e[3].list, "machine_add_list");
    EXPECT_EQ(e[3].user, "ws03$");
    EXPECT_EQ(m_map.m_chgTbl.Count(), 0u);
    EXPECT_EQ(m_map.m_chgTbl.ListSize(1), 0u);
}

// Changes are kept per address text, as received: two spellings of one address are two changes,
// each announcing the mapping under the text the mapping was stored with.
TEST_F(ChangePassTest, SpellingsOfOneAddressAreChangesOfTheirOwn)
{
    Add("2001:DB8::7", "u");
    Add("2001:db8::7", "u");
    Add("10.0.0.7", "v");
    EXPECT_EQ(m_map.m_chgTbl.Count(), 3u);
    EXPECT_NE(m_map.m_chgTbl.Find("2001:DB8::7"), m_map.m_chgTbl.Find("2001:db8::7"));
    EXPECT_EQ(m_map.m_chgTbl.Find("2001:db8:0::7"), 0u);
    m_map.ProcessChangeTables(0);
    m_map.ProcessChangeTables(10);
    ASSERT_EQ(m_link.messages.size(), 1u);
    const auto& e = m_link.messages[0].entries;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].ip, "2001:DB8::7");
    EXPECT_EQ(e[1].ip, "2001:DB8::7");
    EXPECT_EQ(e[2].ip, "10.0.0.7");
    EXPECT_EQ(m_map.m_chgTbl.Count(), 0u);
    // A text that is no address is a change of its own too, and its slot is used again.
    m_map.AddToChangeTable("not-an-address", 1, 1, m_now, new CUserIpItem(), 1);
    EXPECT_NE(m_map.m_chgTbl.Find("not-an-address"), 0u);
    m_map.m_chgTbl.Forget("not-an-address");
    EXPECT_EQ(m_map.m_chgTbl.Count(), 0u);
    EXPECT_EQ(m_map.m_chgTbl.ListSize(1), 0u);
}

TEST_F(ChangePassTest, EdirectoryTimeoutGoesOutAsZero)
{
    Add("10.0.0.1", "ed", 600, m_now, KA_OWNER_EDIR);
    Add("10.0.0.2", "ad", 600, m_now, KA_OWNER_AD);
    m_map.ProcessChangeTables(0);
    m_map.ProcessChangeTables(10);
    ASSERT_EQ(m_link.messages.size(), 1u);
    EXPECT_EQ(m_link.messages[0].entries[0].timeout, "0");
    EXPECT_EQ(m_link.messages[0].entries[1].timeout, "600");
}

TEST_F(ChangePassTest, MachineListIsBounded)
{
    for (size_t i = 0; i < KA_MACHINE_CHG_LIST_MAX; ++i)
        m_map.AddToChangeTable(("m" + std::to_string(i)).c_str(), 0, 0, 1, nullptr, 1);
    for (int i = 0; i < 1000; ++i)
        m_map.AddToChangeTable(("x" + std::to_string(i)).c_str(), 1, 0, 1, new CUserIpItem(), 1);
    EXPECT_EQ(m_map.m_machineDrops, 1000u);
    EXPECT_EQ(m_map.m_chgTbl.ListSize(0), KA_MACHINE_CHG_LIST_MAX);
    EXPECT_NE(m_dir.Log().find("Total 1000 machine entries are dropped due to table overflow."),
              std::string::npos);
    // An address that already has a user change still records its machine change.
    m_map.AddToChangeTable("10.9.9.9", 0, 1, 1, nullptr, 1);
    m_map.AddToChangeTable("10.9.9.9", 0, 0, 1, nullptr, 1);
    EXPECT_EQ(m_map.m_chgTbl.View(m_map.m_chgTbl.Find("10.9.9.9")).m_machineValid, 1u);
    EXPECT_EQ(m_map.m_machineDrops, 1000u);
}

TEST_F(ChangePassTest, FullTableSendWritesBatchesAndDeletesExpired)
{
    for (int i = 0; i < 100; ++i)
        Add(Ip(i), "u");
    Add("10.2.0.1", "old", 60, m_now - 600);
    Add("10.2.0.2", "WS$");
    m_map.ProcessChangeTables(0);  // empty the change table
    m_map.ProcessChangeTables(10);
    m_link.messages.clear();

    RecordingConnection conn;
    EXPECT_EQ(m_map.GetAllUids(&conn), 0);
    ASSERT_EQ(conn.messages.size(), 4u);
    size_t total = 0;
    for (const UidMessage& m : conn.messages)
        total += m.entries.size();
    EXPECT_EQ(total, 101u);  // 100 users and the machine
    EXPECT_EQ(conn.messages[0].entries.size(), 31u);
    EXPECT_EQ(conn.messages[3].entries.size(), 8u);
    EXPECT_NE(m_dir.Log().find("Kestrin Mapping get all sent 101 entries to deivce 127.0.0.1:5007 "
                               "for device thread 7"),
              std::string::npos);
    // The expired mapping was deleted, and its delete waits for the change pass.
    uint8_t key[16];
    qrv_prefix_from_address(key, "10.2.0.1");
    EXPECT_EQ(m_map.CacheLookup(key, 1, 0), nullptr);
    ASSERT_NE(m_map.m_chgTbl.Find("10.2.0.1"), 0u);
    EXPECT_EQ(m_map.m_chgTbl.View(m_map.m_chgTbl.Find("10.2.0.1")).m_userDelete, 1u);
}

// Expired mappings are deleted a batch per hold of the lock; every one of them, across batches.
TEST_F(ChangePassTest, FullTableSendDeletesEveryExpiredMapping)
{
    for (int i = 0; i < 600; ++i)
        Add(Ip(i), "old", 60, m_now - 600);
    Add("10.2.0.1", "live");
    m_map.m_chgTbl.Clear();
    RecordingConnection conn;
    EXPECT_EQ(m_map.GetAllUids(&conn), 0);
    ASSERT_EQ(conn.messages.size(), 1u);
    EXPECT_EQ(conn.messages[0].entries.size(), 1u);
    EXPECT_EQ(m_map.m_cache->m_count, 1u);
    EXPECT_EQ(m_map.m_chgTbl.ListSize(1), 600u);
    EXPECT_EQ(m_map.m_chgTbl.View(m_map.m_chgTbl.Find(Ip(599).c_str())).m_userDelete, 1u);
}

TEST_F(ChangePassTest, FullTableSendEndsOnStop)
{
    for (int i = 0; i < 200; ++i)
        Add(Ip(i), "u");
    Add("10.2.0.1", "old", 60, m_now - 600);
    RecordingConnection conn;
    conn.stopAfterWrites = 1;
    m_map.GetAllUids(&conn);
    EXPECT_EQ(conn.messages.size(), 1u);
    EXPECT_NE(m_dir.Log().find("Detected a stop event for device thread 7"), std::string::npos);
    // A stopped send skips the deletion of what it found expired.
    uint8_t key[16];
    qrv_prefix_from_address(key, "10.2.0.1");
    std::lock_guard<kestrin::CriticalSection> guard(m_map.m_lock);
    EXPECT_NE(m_map.CacheLookup(key, 1, 0), nullptr);
}

TEST_F(ChangePassTest, QueryAnswersLiveUserMappingsAndProbesTheRest)
{
    FakeAD ad;
    Add("10.0.0.1", "alice");
    Add("10.0.0.2", "WS02$");
    Add("10.0.0.3", "gone", 60, m_now - 600);
    m_map.ProcessChangeTables(0);
    m_map.ProcessChangeTables(10);

    RecordingConnection conn;
    m_map.GetQueryUids({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, &conn);
    ASSERT_EQ(conn.messages.size(), 1u);
    ASSERT_EQ(conn.messages[0].entries.size(), 1u);
    EXPECT_EQ(conn.messages[0].entries[0].user, "alice");
    EXPECT_EQ(ad.probed, (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
    ASSERT_NE(m_map.m_chgTbl.Find("10.0.0.3"), 0u);
    EXPECT_EQ(m_map.m_chgTbl.View(m_map.m_chgTbl.Find("10.0.0.3")).m_userDelete, 1u);
}

TEST_F(ChangePassTest, QueryGivesUpOnABusyLockThenSkipsWaiting)
{
    Add("10.0.0.1", "alice");
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<kestrin::CriticalSection> guard(m_map.m_lock);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held)
        std::this_thread::yield();
    RecordingConnection conn;
    auto t0 = std::chrono::steady_clock::now();
    m_map.GetQueryUids({"10.0.0.1"}, &conn);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_NE(m_dir.Log().find("Unable to acquire lock to process ips"), std::string::npos);
    t0 = std::chrono::steady_clock::now();
    m_map.GetQueryUids({"10.0.0.1"}, &conn);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_NE(m_dir.Log().find("UserMap Lock unavailable for thread 7, ignore for 60s"),
              std::string::npos);
    release = true;
    holder.join();
    EXPECT_TRUE(conn.messages.empty());
}

}  // namespace
