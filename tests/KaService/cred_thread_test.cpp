// The credential-agent link, run in-process against the fake credential agent: configuration
// at start and after a debug-level change, fetch requests until the first push, pushes that
// replace the filters, refused input and peers, and a prompt stop.
#include "KaService/Credentials/BloomFilter.h"
#include "KaService/Credentials/KaCredMsg.h"
#include "KaService/Credentials/KaCredThread.h"
#include "common/config/ConfigGeneral.h"
#include "common/platform/NamedPipe.h"
#include "common/platform/Paths.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/KaTestDir.h"
#include "tests/peers/FakeCredAgent.h"
#include "tests/peers/OtherUserPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

using namespace kestrin;

namespace {

constexpr uint32_t kCycleMs = 5000;  // the thread's wait

class CredThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_general.m_strUserName = "kauser";
        m_evtDbg = Event::Create(false, false);
        m_evtUsr = Event::Create(false, false);
        m_evtStop = Event::Create(true, false);
        m_ctx.m_stop = &m_stop;
        m_ctx.m_stopEvent = m_evtStop.get();
        m_ctx.m_evtDbgChg = m_evtDbg.get();
        m_ctx.m_evtUsrChg = m_evtUsr.get();
        m_ctx.m_allocStats = &m_stats;
        m_ctx.m_bloomLock = &m_bloomLock;
        m_ctx.m_bloomFilter = &m_bloom;
        m_ctx.m_general = &m_general;
    }
    void TearDown() override { StopThread(); }

    void StartThread()
    {
        m_thread = Thread::Start([this] { m_result = KaCredThread(m_ctx); });
        ASSERT_NE(m_thread, nullptr);
        // The served pipe exists once the thread runs.
        for (int i = 0; i < 200 && access(PipePath(kKaConfigPipeName).c_str(), F_OK) != 0; ++i)
            Sleep(5);
    }
    // Stops through the stop event and joins; the thread must end well within one wait.
    uint32_t StopThread()
    {
        if (!m_thread)
            return WAIT_OBJECT_0;
        m_stop = 1;
        m_evtStop->Set();
        const uint64_t start = GetTickCount64();
        uint32_t r = m_thread->Join(3000);
        m_stopMs = GetTickCount64() - start;
        m_thread.reset();
        return r;
    }
    bool LogHas(const std::string& text) const { return m_dir.Log().find(text) != std::string::npos; }
    bool WaitLog(const std::string& text, uint32_t ms) const
    {
        for (uint64_t end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(20)) {
            if (LogHas(text))
                return true;
        }
        return LogHas(text);
    }
    std::string CurrentDigest(int which)
    {
        std::lock_guard<CriticalSection> lock(m_bloomLock);
        char hex[33];
        qrv_bin16_to_hex(m_bloom.Md5Digest(which), hex);
        return hex;
    }
    static std::string Digest(BloomFilter& bf, int which)
    {
        char hex[33];
        qrv_bin16_to_hex(bf.Md5Digest(which), hex);
        return hex;
    }
    static void AddKeys(BloomFilter& bf, int count, const char* prefix)
    {
        const uint8_t hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        for (int i = 0; i < count; ++i) {
            uint8_t key[kCredentialKeySize];
            std::string name = prefix + std::to_string(i);
            bf.Insert(key, BuildCredentialKey(name.c_str(), hash, key));
        }
    }

    KaTestDir m_dir;
    CConfigGeneral m_general;
    std::unique_ptr<Event> m_evtDbg, m_evtUsr, m_evtStop;
    std::atomic<uint32_t> m_stop{0};
    qrv_alloc_stats m_stats{};
    CriticalSection m_bloomLock;
    BloomFilter m_bloom;
    KaCredContext m_ctx;
    std::unique_ptr<Thread> m_thread;
    int m_result = 99;
    uint64_t m_stopMs = 0;
};

TEST(CredInterval, Texts)
{
    struct {
        const char* text;
        uint32_t seconds;
    } cases[] = {{"0", 300},     {"1", 2},          {"2", 2},       {"100000", 86400},
                 {"abc", 300},   {"", 300},         {"  45x", 45},  {"+7", 7},
                 {"-5", 86400},  {"99999999999999", 86400}, {"86400", 86400}};
    for (const auto& c : cases)
        EXPECT_EQ(KaCredInterval(c.text), c.seconds) << c.text;
}

TEST(CredMsg, HeadersAndResultTexts)
{
    const uint8_t ok[] = {0xF1, 0xF0, 0x7A, 0x9A, 9};
    const uint8_t badMagic[] = {0xF1, 0xF0, 0x7A, 0x9B, 5};
    const uint8_t badType[] = {0xF1, 0xF0, 0x7A, 0x9A, 10};
    EXPECT_EQ(KaCredMsg::ParseType(ok, 5), 9);
    EXPECT_EQ(KaCredMsg::ParseType(ok, 4), 0);
    EXPECT_EQ(KaCredMsg::ParseType(badMagic, 5), 0);
    EXPECT_EQ(KaCredMsg::ParseType(badType, 5), 0);
    EXPECT_STREQ(CredMsgResultText(-2), "Error parsing message type");
    EXPECT_STREQ(CredMsgResultText(-7), "Unknown message parsing error");

    qrv_alloc_stats stats{};
    KaCredMsg msg(&stats);
    uint32_t size = KaCredMsg::kMaxMessage - 4;
    EXPECT_EQ(msg.Payload(size), nullptr);
    size = 0;
    EXPECT_EQ(msg.Payload(size), nullptr);  // nothing read yet
    EXPECT_EQ(size, 0u);
}

TEST_F(CredThread, ConfigFetchPushAndStop)
{
    // No credential agent yet: the configuration fails on the 5-second schedule.
    StartThread();
    ASSERT_TRUE(WaitLog("Unabled to send config to KaCredService 2 (", kCycleMs + 2000));

    // Once it runs, the next configuration goes out and a fetch request follows at once.
    FakeCredAgent agent;
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.WaitFor(7, 1, kCycleMs + 2000));
    ASSERT_TRUE(agent.WaitFor(1, 1, 2000));
    auto msgs = agent.Messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].type, 7);
    EXPECT_EQ(msgs[1].type, 1);
    ASSERT_EQ(msgs[0].payload.size(), 27u);
    FakeCredAgent::Config cfg;
    ASSERT_TRUE(FakeCredAgent::ParseConfig(msgs[0].payload, cfg));
    EXPECT_EQ(cfg.debugLevel, g_debugLevel.load());
    EXPECT_EQ(cfg.flag, 1);
    EXPECT_EQ(cfg.interval, 300u);
    EXPECT_EQ(cfg.lengths[0], 7u);
    EXPECT_EQ(cfg.lengths[1], 1u);
    EXPECT_EQ(cfg.lengths[2], 1u);
    EXPECT_EQ(cfg.userName, "kauser");
    EXPECT_TRUE(msgs[1].payload.empty());

    // A debug-level change sends the new level; the fetch still follows.
    agent.Clear();
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    m_general.m_strCacheableDn = "CN=Allowed RODC Password Replication Group";
    m_general.m_strRodcInterval = "100000";
    m_evtDbg->Set();
    ASSERT_TRUE(agent.WaitFor(7, 1, 2000));
    ASSERT_TRUE(agent.WaitFor(1, 1, 2000));
    ASSERT_TRUE(FakeCredAgent::ParseConfig(agent.Messages()[0].payload, cfg));
    EXPECT_EQ(cfg.debugLevel, KA_LOG_LEVEL_DEBUG);
    EXPECT_EQ(cfg.interval, 86400u);
    EXPECT_EQ(cfg.cacheableDn, m_general.m_strCacheableDn);
    g_debugLevel = KA_LOG_LEVEL_VERBOSE;

    // Without a push the fetch request is repeated on the next time-out.
    agent.Clear();
    ASSERT_TRUE(agent.WaitFor(1, 1, kCycleMs + 2000));

    // A push replaces the filters; the fetch requests stop.
    BloomFilter pushed;
    AddKeys(pushed, 50, "user");
    const std::string want1 = Digest(pushed, 0), want2 = Digest(pushed, 1);
    ASSERT_TRUE(FakeCredAgent::Push(pushed));
    ASSERT_TRUE(WaitLog("Received BF Push. Different from current one.", 3000));
    EXPECT_EQ(CurrentDigest(0), want1);
    EXPECT_EQ(CurrentDigest(1), want2);
    {
        std::lock_guard<CriticalSection> lock(m_bloomLock);
        EXPECT_EQ(m_bloom.PatternCount(1), 50u);
    }

    // The same filters again change nothing.
    ASSERT_TRUE(FakeCredAgent::Push(pushed));
    ASSERT_TRUE(WaitLog("Received BF Push. Same as current one. " + want2, 3000));

    // A configuration request is answered at once.
    agent.Clear();
    ASSERT_TRUE(FakeCredAgent::RequestConfig());
    ASSERT_TRUE(agent.WaitFor(7, 1, 3000));
    ASSERT_TRUE(WaitLog("Sent config to KaCredService\r\n", 1000));

    // Hostile input: a bad header and a push that does not parse are dropped, the filters stay,
    // and the pipe listens again for the next message.
    ASSERT_TRUE(FakeCredAgent::SendRaw({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    ASSERT_TRUE(WaitLog("Error parsing message type", 3000));
    ASSERT_TRUE(FakeCredAgent::SendRaw(FakeCredAgent::Frame(5, {0xFC, 0x80, 0x05, 0x02, 0x01})));
    ASSERT_TRUE(WaitLog("Received BF Push but message corrupted. Err: -5", 5000));
    EXPECT_EQ(CurrentDigest(1), want2);
    BloomFilter other;
    AddKeys(other, 3, "x");
    ASSERT_TRUE(FakeCredAgent::Push(other));
    ASSERT_TRUE(WaitLog("Different from current one.\r\n", 3000));
    for (int i = 0; i < 100 && CurrentDigest(1) != Digest(other, 1); ++i)
        Sleep(20);
    EXPECT_EQ(CurrentDigest(1), Digest(other, 1));

    // No fetch request went out after the first push.
    EXPECT_EQ(agent.Count(1), 0u);

    // The stop event ends the thread at once, not at the end of its 5-second wait.
    ASSERT_EQ(StopThread(), WAIT_OBJECT_0);
    EXPECT_LT(m_stopMs, 1000u);
    EXPECT_EQ(m_result, 0);
    EXPECT_TRUE(LogHas("KaCredThread: Stopped\n"));
    EXPECT_FALSE(LogHas("Error waiting for credential thread events."));
}

TEST_F(CredThread, UsersOfAnotherUidAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another user";
    StartThread();
    ASSERT_TRUE(OpenPipesToOtherUsers({PipePath(kKaConfigPipeName)}));

    // The credential agent's pipe served by another user: the configuration, which holds the
    // account password, is not written there.
    pid_t foreign = ListenAsOtherUser(PipePath(kKaCredPipeName));
    ASSERT_GT(foreign, 0);
    m_evtDbg->Set();
    EXPECT_TRUE(WaitLog("Unabled to send config to KaCredService 5 (", 3000));
    StopChild(foreign);

    // A push from another user is refused and changes nothing.
    BloomFilter pushed;
    AddKeys(pushed, 5, "evil");
    std::vector<uint8_t> payload(pushed.SerializedSize(2));
    pushed.Serialize(payload.data(), payload.size(), 2);
    const std::string before = CurrentDigest(1);
    // The write itself may or may not get through before the agent drops the client.
    EXPECT_NE(WriteAsOtherUser(kKaConfigPipeName, FakeCredAgent::Frame(5, payload)), 99);
    EXPECT_TRUE(WaitLog("Refused credential pipe client of uid 65534.", 3000));
    EXPECT_EQ(CurrentDigest(1), before);
    EXPECT_FALSE(LogHas("Received BF Push"));
}

}  // namespace
