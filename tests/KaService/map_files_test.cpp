// The saved maps and the counter file: what survives a restart, what does not, and the
// formats a map file may come in.
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/qrv_prefix.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/KaService/support/UidTestDoubles.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

// SetUp points g_pKaService at this fixture's service and TearDown clears it. m_now is taken once,
// so the added timestamps and the expected saved text agree.
class MapFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pKaService = &m_svc;
        m_now = static_cast<uint32_t>(time(nullptr));
        m_hipDir = m_dir.Path() + "hip-reports";
        std::filesystem::create_directories(m_hipDir);
        ASSERT_EQ(Init(m_map), 0);
    }
    void TearDown() override
    {
        m_map.Cleanup();
        g_pKaService = nullptr;
    }
    // Every map made here uses the same three file names, so a second map reads what the first one
    // saved.
    int Init(CUserIpMap& map)
    {
        return map.Init(m_dir.File("UserIpMap.txt"), m_dir.File("MachineIpMap.txt"),
                        m_dir.File("KaDebugCounter.txt"), &m_stats, 1024);
    }
    // The trailing 3 and 2 come back as m_serverIndex and m_flags after a save and a reload.
    void Add(CUserIpMap& map, const char* ip, const char* name, uint32_t ts, uint32_t timeout,
             uint16_t owner)
    {
        std::string errors;
        uint32_t added;
        ASSERT_EQ(map.AddEntry(ip, name, "", ts, timeout, owner, &added, 0, errors, 3, 2, 1, nullptr), 0);
    }
    // The text address becomes the 16-byte prefix key, and isUser picks the user or the machine
    // side of the cache.
    static const CUserIpItem* Find(CUserIpMap& map, const char* ip, int isUser)
    {
        uint8_t key[16];
        qrv_prefix_from_address(key, ip);
        return map.CacheLookup(key, isUser, 0);
    }
    // Sets both file times to the given number of seconds in the past, so the file looks that old
    // to the loader.
    void SetAge(const std::string& name, uint32_t seconds)
    {
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(time(nullptr)) - seconds;
        times[0].tv_usec = times[1].tv_usec = 0;
        ASSERT_EQ(utimes(m_dir.File(name).c_str(), times), 0);
    }

    KaTestDir m_dir;
    CKaService m_svc;
    CUserIpMap m_map;
    qrv_alloc_stats m_stats{};
    uint32_t m_now = 0;
    std::string m_hipDir;
};

TEST_F(MapFilesTest, SurvivesARestartWithinFiveMinutes)
{
    FakeXmlApi xmlApi(m_hipDir);
    Add(m_map, "10.0.0.1", "corp\\alice", m_now - 100, 0, KA_OWNER_AD);
    Add(m_map, "10.0.0.2", "ed", m_now, 0, KA_OWNER_EDIR);
    // The timestamp is 1000 seconds back with a 600-second timeout, so the entry is already 400
    // seconds past expiry when saved.
    Add(m_map, "10.0.0.3", "xml", m_now - 1000, 600, KA_OWNER_XMLAPI);  // runs out while stopped
    Add(m_map, "2001:db8::5", "six", 0, 0, KA_OWNER_SYSLOG);
    Add(m_map, "10.0.0.4", "WS04$", m_now, 0, KA_OWNER_AD);
    // A name the map file cannot keep is refused by the table; should one be held all the same,
    // the save leaves it out.
    std::string errors;
    // '|' separates fields in the saved file, so a name holding one is refused with -1 and nothing
    // is added.
    EXPECT_EQ(m_map.AddEntry("10.0.0.5", "bar|name", "", m_now, 0, KA_OWNER_SYSLOG, nullptr, 0,
                             errors, 0, 0, 1, nullptr),
              -1);
    EXPECT_EQ(Find(m_map, "10.0.0.5", 1), nullptr);
    // Inserted straight into the cache, past AddEntry's check, to show that the save skips such a
    // name and logs it.
    auto* held = new CUserIpItem();
    held->SetTexts("10.0.0.5", "bar|name");
    uint8_t key[16];
    qrv_prefix_from_address(key, "10.0.0.5");
    void* value = held;
    ASSERT_GE(qrv_cache_insert(m_map.m_cache, key, &value), 0);
    // A report file for the expiring address, which the reload is expected to delete.
    std::ofstream(m_hipDir + "/10.0.0.3.xml") << "x";

    // The expired mapping is still held (nothing expires on a timer) and so is saved.
    m_map.SaveToFile(1);
    m_map.SaveToFile(0);
    std::string text = m_dir.Read("UserIpMap.txt");
    EXPECT_EQ(text.find("bar|name"), std::string::npos);
    EXPECT_NE(m_dir.Log().find("Not saving ip 10.0.0.5"), std::string::npos);
    std::string line = text.substr(text.find("10.0.0.1|"));
    line = line.substr(0, line.find("\r\n") + 2);
    // The line reads address, name, 0, timestamp, the owner field (2 here), then the server index
    // 3 and flags 2.
    EXPECT_EQ(line.substr(0, line.find("|2|", 0) + 7),
              "10.0.0.1|corp\\alice|0|" + std::to_string(m_now - 100) + "|2|3|2|");
    EXPECT_EQ(line.size() - line.find("|2|3|2|") - 7, 27u);  // asctime text, "\n", "\r\n"
    EXPECT_EQ(line.substr(line.size() - 3), "\n\r\n");

    CUserIpMap restarted;
    // A second map on the same files stands for the service after a restart.
    ASSERT_EQ(Init(restarted), 0);
    restarted.LoadFromFile(1);
    restarted.LoadFromFile(0);
    const CUserIpItem* alice = Find(restarted, "10.0.0.1", 1);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->m_timestamp, m_now - 100);
    EXPECT_EQ(alice->m_ownerType, static_cast<uint32_t>(KA_OWNER_AD));
    EXPECT_EQ(alice->m_serverIndex, 3u);
    EXPECT_EQ(alice->m_flags, 2u);
    EXPECT_NE(Find(restarted, "2001:db8::5", 1), nullptr);
    EXPECT_NE(Find(restarted, "10.0.0.4", 0), nullptr);
    EXPECT_EQ(Find(restarted, "10.0.0.2", 1), nullptr);  // eDirectory: saved, never loaded
    EXPECT_EQ(Find(restarted, "10.0.0.3", 1), nullptr);  // expired while stopped
    EXPECT_FALSE(std::filesystem::exists(m_hipDir + "/10.0.0.3.xml"));
    // Loaded mappings reach the firewalls through the change pass.
    EXPECT_NE(restarted.m_chgTbl.Find("10.0.0.1"), 0u);
    // The user file yields 2 loaded entries: alice and the IPv6 mapping.
    EXPECT_NE(m_dir.Log().find("Loaded 2 ip user mappings from file"), std::string::npos);
    restarted.Cleanup();
}

TEST_F(MapFilesTest, AgeLimit)
{
    // The timestamp 5 is long past, yet the line loads at age 0, so here only the file's age
    // decides.
    const std::string line = "10.0.0.1|old|0|5|2|0|0|x\n\r\n";
    struct Case {
        uint32_t age;
        bool loaded;
    } cases[] = {{0, true}, {300, true}, {301, false}};
    for (const Case& c : cases) {
        m_dir.Write("UserIpMap.txt", line);
        SetAge("UserIpMap.txt", c.age);
        CUserIpMap map;
        ASSERT_EQ(Init(map), 0);
        map.LoadFromFile(1);
        EXPECT_EQ(Find(map, "10.0.0.1", 1) != nullptr, c.loaded) << c.age;
        map.Cleanup();
    }
    EXPECT_NE(m_dir.Log().find("is older than 5 minutes will not load"), std::string::npos);
}

TEST_F(MapFilesTest, AcceptedAndRefusedFileForms)
{
    // Blank-separated fields and a UTF-8 BOM are read, while UTF-16 bytes are refused. A line with
    // only four fields is logged and skipped, and the line after it still loads.
    struct Case {
        const char* what;
        std::string bytes;
        const char* ip;
        bool loaded;
    } cases[] = {
        {"blank separated", "10.1.1.1 jdoe 0 5 2\r\n", "10.1.1.1", true},
        {"utf-8 mark", "\xEF\xBB\xBF" "10.1.1.2|jdoe|0|5|2|0|0|\r\n", "10.1.1.2", true},
        {"utf-16", std::string("1\0" "0\0", 4), "10.1.1.3", false},
        {"line after a short one", "10.1.1.4|a|0|5\r\n10.1.1.5|b|0|5|2\r\n", "10.1.1.5", true},
        {"empty file", "", "10.1.1.6", false},
    };
    for (const Case& c : cases) {
        m_dir.Write("UserIpMap.txt", c.bytes);
        CUserIpMap map;
        ASSERT_EQ(Init(map), 0);
        map.LoadFromFile(1);
        EXPECT_EQ(Find(map, c.ip, 1) != nullptr, c.loaded) << c.what;
        map.Cleanup();
    }
    std::string log = m_dir.Log();
    EXPECT_NE(log.find("Error parsing entry owner for IP 10.1.1.4, User a"), std::string::npos);
    EXPECT_NE(log.find("We support ANSI and UTF-8 format."), std::string::npos);
}

TEST_F(MapFilesTest, CounterLinePerRequest)
{
    // Adds KA_MACHINE_CHG_LIST_MAX plus 2500 machine changes; the 2500 beyond the limit are
    // dropped and counted.
    for (size_t i = 0; i < KA_MACHINE_CHG_LIST_MAX + 2500; ++i)
        m_map.AddToChangeTable(("m" + std::to_string(i)).c_str(), 0, 0, 1, nullptr, 1);
    m_map.WriteDebugCounters();
    // Each call adds one line to the file, so two calls leave exactly two.
    m_map.WriteDebugCounters();
    std::string text = m_dir.Read("KaDebugCounter.txt");
    size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    // The second newline is the file's last byte, so there are two lines and no trailing text.
    EXPECT_EQ(text.find('\n', first + 1), text.size() - 1);  // exactly two lines
    EXPECT_NE(text.find(": Machine entries dropped: 2500. Change Table Size User 0, machine 51200.\n"),
              std::string::npos);
}

}  // namespace
