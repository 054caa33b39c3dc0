// The device-management service's start-up and shut-down in process: the order in which its
// components start and stop, a start that fails, and the registry watch.
#include "DvService/Service/DvService.h"

#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvShell.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "tests/DvService/support/DvTestDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what the shell does with a component.
struct Journal {
    std::mutex lock;
    std::vector<std::string> entries;
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        entries.push_back(e);
    }
    bool Has(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::find(entries.begin(), entries.end(), e) != entries.end();
    }
};

class FakeComponent : public CKaBase {
public:
    FakeComponent(std::string name, Journal& journal, int startResult = 0)
        : m_name(std::move(name)), m_journal(journal), m_startResult(startResult) {}
    int Init() override { return 0; }
    int Start() override
    {
        m_journal.Add("start " + m_name);
        return m_startResult;
    }
    int Stop() override
    {
        m_journal.Add("stop " + m_name);
        return 0;
    }
    void Cleanup() override { m_journal.Add("cleanup " + m_name); }

private:
    std::string m_name;
    Journal& m_journal;
    int m_startResult;
};

class DvServiceTest : public ::testing::Test {
protected:
    void SetUp() override { g_debugLevel = KA_LOG_LEVEL_INFO; }
    void TearDown() override { g_debugLevel = KA_LOG_LEVEL_INFO; }

    void SetLogValue(const char* name, uint32_t value)
    {
        std::unique_ptr<kestrin::RegKey> key;
        ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        ASSERT_EQ(key->SetDword(name, value), 0u);
    }
    // Makes the three components and runs the service on a thread until it is told to stop.
    void Run(int gwStart = 0)
    {
        g_pDvGwLink = new FakeComponent("gw", journal, gwStart);
        g_pDvEventLink = new FakeComponent("event", journal);
        g_pDvAirwatch = new FakeComponent("airwatch", journal);
        runner = std::thread([this] {
            result = DvServiceStartup();
            DvServiceDeleteGlobals();
        });
    }
    void StopAndJoin()
    {
        DvServiceShutdown();
        runner.join();
    }

    DvTestDir dir;
    Journal journal;
    std::thread runner;
    int result = 12345;
};

TEST_F(DvServiceTest, ComponentsStartInOrderAndStopListenerFirst)
{
    dir.Write("KestrinAgentConfig.xml", DvTestDir::SampleConfig());
    // The device map is loaded before the AirWatch client starts and saved at the stop.
    dir.Write("DevicesMap.txt", "udid-1|user|name|Apple|0123|yes|2026\r\n");
    SetLogValue("DebugLevel", KA_LOG_LEVEL_DEBUG);
    Run();
    ASSERT_TRUE(WaitFor([&] { return dir.Logged("DV Service started."); })) << dir.Log();
    const std::string started = dir.Log();
    EXPECT_LT(started.find("Loaded 1 device  mappings from file"), started.find("Start Airwatch service!"));
    std::remove(dir.File("DevicesMap.txt").c_str());
    StopAndJoin();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dir.Read("DevicesMap.txt"), "udid-1|user|name|Apple|0123|yes|2026\r\n");
    // Released once nothing calls into them: the event listener before the AirWatch client it
    // hands device events to, the client before the gateway link it posts to.
    const std::vector<std::string> expected = {
        "start gw",   "start event",   "start airwatch", "stop event",  "stop airwatch",
        "stop gw",    "cleanup event", "cleanup airwatch", "cleanup gw"};
    EXPECT_EQ(journal.entries, expected);
    // DvServiceThread ran (an MDM server address is configured) and was joined.
    EXPECT_TRUE(dir.Logged("DvServiceThread: Started"));
    EXPECT_TRUE(dir.Logged("DvService thread stopped."));
    EXPECT_TRUE(dir.Logged("---------------Service is stopped---------------"));
    EXPECT_EQ(g_pDvGwLink, nullptr);
    EXPECT_EQ(g_evStop, nullptr);
}

TEST_F(DvServiceTest, FailedStartIsReportedAndStopsWhatStarted)
{
    struct Case {
        const char* name;
        std::string config;
        int gwStart;
        const char* line;
    };
    const Case cases[] = {
        {"gateway link", DvTestDir::SampleConfig(), -1, "Start service failed due to start MDM GW link failure!"},
        {"no MDM section", DvTestDir::SampleConfig("", "", false), 0, "LoadConfig failed with error -1!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.entries.clear();
        dir.Write("KestrinAgentConfig.xml", c.config);
        Run(c.gwStart);
        runner.join();
        EXPECT_NE(result, 0);
        EXPECT_TRUE(dir.Logged(c.line)) << dir.Log();
        EXPECT_TRUE(dir.Logged("Start error -1!!"));
        EXPECT_TRUE(journal.Has("stop event") && journal.Has("stop airwatch") && journal.Has("stop gw"));
        EXPECT_FALSE(journal.Has("start airwatch"));
    }
}

// Without an MDM server address no DvServiceThread runs; the registry watch follows the debug
// level (a level above 5 counts as 5, a value of another type as 4) and "DumpData" only logs.
TEST_F(DvServiceTest, RegistryWatch)
{
    dir.Write("KestrinAgentConfig.xml", DvTestDir::SampleConfig("", "", true, "AirWatch", ""));
    SetLogValue("DebugLevel", 9);
    Run();
    ASSERT_TRUE(WaitFor([&] { return dir.Logged("DV Service started."); })) << dir.Log();
    EXPECT_EQ(g_debugLevel.load(), static_cast<uint32_t>(KA_LOG_LEVEL_VERBOSE));
    EXPECT_TRUE(dir.Logged("Load debug log level Verbo."));

    SetLogValue("DumpData", 1);
    EXPECT_TRUE(WaitFor([&] { return dir.Logged("DumpData is called."); })) << dir.Log();
    {
        std::unique_ptr<kestrin::RegKey> key;
        ASSERT_EQ(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        ASSERT_EQ(key->SetString("DebugLevel", "2"), 0u);
    }
    EXPECT_TRUE(WaitFor([&] { return dir.Logged("Cannot read debug log level!"); })) << dir.Log();
    EXPECT_EQ(g_debugLevel.load(), static_cast<uint32_t>(KA_LOG_LEVEL_DEBUG));
    StopAndJoin();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(dir.Logged("DvServiceThread: Started"));
}

}  // namespace
