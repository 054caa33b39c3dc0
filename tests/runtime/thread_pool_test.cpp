// Worker thread pools: growth, FIFO order, callbacks, cancelling, stopping and a job that
// never returns in time.
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_thread_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A gate that jobs wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // open stays true once set, so any later Wait returns at once.
    bool open = false;
    void Wait()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

// A job whose body is any callable (owned by the fixture, so cancelled or dropped jobs leak
// nothing).
void RunFunction(void* arg, uint32_t) { (*static_cast<std::function<void()>*>(arg))(); }

// Polls every millisecond and returns false once the limit (10 seconds by default) passes with
// done still false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Equal counters mean every allocation the pool counted into these statistics was freed.
bool Balanced(const qrv_alloc_stats& stats)
{
    return __atomic_load_n(&stats.m_allocated, __ATOMIC_ACQUIRE) ==
           __atomic_load_n(&stats.m_freed, __ATOMIC_ACQUIRE);
}

// Log lines go to a folder of the test's own.
class ThreadPool : public ::testing::Test {
protected:
    // Each test gets its own log folder through KESTRIN_INSTALL_DIR. The debug level is saved
    // because several tests raise it.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrin-pool-XXXXXX";
        m_dir = mkdtemp(tmpl);
        setenv("KESTRIN_INSTALL_DIR", m_dir.c_str(), 1);
        m_level = g_debugLevel.load();
    }
    // Restores the saved level, unsets the variable rather than restoring an earlier value, and
    // deletes the folder with its log.
    void TearDown() override
    {
        g_debugLevel = m_level;
        unsetenv("KESTRIN_INSTALL_DIR");
        fs::remove_all(m_dir);
    }
    std::string Log() const
    {
        std::ifstream in(m_dir + "/KaDebug.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The callable is stored in m_jobs, so the pointer handed to the pool stays valid until the
    // fixture ends, whether the job runs, is cancelled or is dropped. The lock is needed because
    // the stopping test calls AddJob from a worker thread. Returns the pool's result: 0 when
    // queued, -1 when refused.
    int AddJob(qrv_thread_pool* pool, std::function<void()> body, uint32_t* id = nullptr)
    {
        std::function<void()>* f;
        {
            std::lock_guard<std::mutex> l(m_jobsLock);
            m_jobs.push_back(std::make_unique<std::function<void()>>(std::move(body)));
            f = m_jobs.back().get();
        }
        return qrv_kestrin_add_job(pool, f, RunFunction, id);
    }
    std::string m_dir;
    uint32_t m_level = 0;
    std::mutex m_jobsLock;
    std::vector<std::unique_ptr<std::function<void()>>> m_jobs;
    // Every pool in a test counts its allocations into this one struct.
    qrv_alloc_stats m_stats{};
};

}  // namespace

TEST_F(ThreadPool, GrowsWithWaitingJobsUpToMaximum)
{
    struct Case {
        uint32_t min, max, jobs, busy, queued;
    };
    // Ten long jobs on a 4..50 pool get ten workers; on a 4..6 pool six run and four wait.
    for (const Case c : {Case{4, 50, 10, 10, 0}, Case{4, 6, 10, 6, 4}}) {
        // The arguments are the statistics, the name, the minimum and maximum worker counts, start
        // and end callbacks, and a stack size (the last test passes a non-zero one).
        qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "svc pool", c.min, c.max,
                                                          nullptr, nullptr, 0);
        ASSERT_NE(pool, nullptr);
        // The minimum number of workers exists and sits idle before any job is added.
        EXPECT_EQ(qrv_thread_pool_get_counts(pool).idle, c.min);
        Gate gate;
        std::atomic<int> ran{0};
        for (uint32_t i = 0; i < c.jobs; ++i)
            ASSERT_EQ(AddJob(pool, [&] { gate.Wait(); ++ran; }), 0);
        // Ten jobs on 4..50 make busy reach 10 with none queued. On 4..6, busy stops at 6 and 4
        // jobs stay queued.
        EXPECT_TRUE(WaitUntil([&] { return qrv_thread_pool_get_counts(pool).busy == c.busy; }));
        auto counts = qrv_thread_pool_get_counts(pool);
        EXPECT_EQ(counts.idle, 0u);
        EXPECT_EQ(counts.queued, c.queued);
        gate.Open();
        EXPECT_TRUE(WaitUntil([&] { return ran == static_cast<int>(c.jobs); }));
        // Workers are kept, never shrunk.
        EXPECT_TRUE(WaitUntil([&] { return qrv_thread_pool_get_counts(pool).idle == c.busy; }));
        qrv_thread_pool_destruct(pool);
    }
    // Checked once, after both pools have been destructed into the shared m_stats.
    EXPECT_TRUE(Balanced(m_stats));
}

TEST_F(ThreadPool, RunsJobsInQueueOrderWithIdsFromOne)
{
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "fifo", 1, 1, nullptr, nullptr, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    ASSERT_EQ(AddJob(pool, [&] { gate.Wait(); }), 0);  // hold the worker while jobs queue up
    std::mutex m;
    std::vector<int> order;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 50; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(AddJob(pool, [&, i] { std::lock_guard<std::mutex> l(m); order.push_back(i); }, &id), 0);
        ids.push_back(id);
    }
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { std::lock_guard<std::mutex> l(m); return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
        // The holding job took id 1, so the i-th queued job has id i + 2. For example, job 0 gets
        // 2 and job 49 gets 51.
        EXPECT_EQ(ids[static_cast<size_t>(i)], static_cast<uint32_t>(i + 2));
    }
    qrv_thread_pool_destruct(pool);
    EXPECT_TRUE(Balanced(m_stats));
}

namespace {
std::mutex g_cbLock;
std::multiset<uint32_t> g_started, g_ended;
// The pool passes no callback argument, so arg is null. tid equals gettid, which shows the
// callback runs on the worker thread itself.
void OnStart(void* arg, uint32_t tid)
{
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(tid, static_cast<uint32_t>(gettid()));
    std::lock_guard<std::mutex> l(g_cbLock);
    g_started.insert(tid);
}
void OnEnd(void*, uint32_t tid)
{
    std::lock_guard<std::mutex> l(g_cbLock);
    g_ended.insert(tid);
}
}  // namespace

TEST_F(ThreadPool, StartAndEndCallbacksOncePerThread)
{
    // Five blocked jobs on a 2..5 pool force it to grow to all five workers.
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "probing", 2, 5, OnStart, OnEnd, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    std::mutex m;
    std::set<uint32_t> jobThreads;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(AddJob(pool, [&] {
                      {
                          std::lock_guard<std::mutex> l(m);
                          jobThreads.insert(static_cast<uint32_t>(gettid()));
                      }
                      gate.Wait();
                  }),
                  0);
    ASSERT_TRUE(WaitUntil([&] { return qrv_thread_pool_get_counts(pool).busy == 5; }));
    gate.Open();
    qrv_thread_pool_destruct(pool);
    std::lock_guard<std::mutex> l(g_cbLock);
    // A multiset of size 5 whose distinct set is also size 5 means each worker started exactly
    // once. Equal ended and started sets show destruct ran every end callback before returning.
    // Jobs ran on exactly the workers that were reported.
    EXPECT_EQ(g_started.size(), 5u);
    EXPECT_EQ(std::set<uint32_t>(g_started.begin(), g_started.end()).size(), 5u);
    EXPECT_EQ(g_ended, g_started);
    EXPECT_EQ(std::set<uint32_t>(g_started.begin(), g_started.end()), jobThreads);
    EXPECT_TRUE(Balanced(m_stats));
}

TEST_F(ThreadPool, CancelOnlyWhileQueued)
{
    // The cancel lines are logged only at debug level.
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "cancel", 1, 1, nullptr, nullptr, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    std::atomic<bool> running{false}, cancelledRan{false};
    uint32_t runningId = 0, queuedId = 0;
    ASSERT_EQ(AddJob(pool, [&] { running = true; gate.Wait(); }, &runningId), 0);
    ASSERT_EQ(AddJob(pool, [&] { cancelledRan = true; }, &queuedId), 0);
    // Waiting until the first job runs guarantees the second is still queued when cancel is
    // called.
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));

    // The running job has id 1 and the queued job id 2. A second cancel of 2 fails because it is
    // already removed; cancelling the running job or an unknown id also returns -1.
    EXPECT_EQ(qrv_thread_pool_cancel_job(pool, queuedId), 0);
    EXPECT_EQ(qrv_thread_pool_cancel_job(pool, queuedId), -1);
    EXPECT_EQ(qrv_thread_pool_cancel_job(pool, runningId), -1);
    EXPECT_EQ(qrv_thread_pool_cancel_job(pool, 999), -1);
    gate.Open();
    qrv_thread_pool_destruct(pool);
    EXPECT_FALSE(cancelledRan);
    std::string log = Log();
    EXPECT_NE(log.find("pool(cancel): cancel job 2\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pool(cancel): can't cancel job 2\r\n"), std::string::npos) << log;
    EXPECT_TRUE(Balanced(m_stats));
}

TEST_F(ThreadPool, RefusesJobsOnceStoppingAndDropsQueuedOnes)
{
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "stopping", 1, 1, nullptr, nullptr, 0);
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> started{false}, go{false}, refused{false};
    std::atomic<int> queuedRan{0};
    ASSERT_EQ(AddJob(pool, [&] {
                  started = true;
                  while (!go)
                      std::this_thread::sleep_for(1ms);
                  // Destruction has begun on the test thread: queuing must now fail.
                  for (int i = 0; i < 2000 && !refused; ++i) {
                      if (AddJob(pool, [&] { ++queuedRan; }) == -1)
                          refused = true;
                      else
                          std::this_thread::sleep_for(1ms);
                  }
              }),
              0);
    ASSERT_EQ(AddJob(pool, [&] { ++queuedRan; }), 0);  // waits behind the first, never runs
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    // go is set just before destruct, so the job's retries overlap with destruction.
    go = true;
    qrv_thread_pool_destruct(pool);
    EXPECT_TRUE(refused);
    EXPECT_EQ(queuedRan, 0);
    std::string log = Log();
    EXPECT_NE(log.find("pool(stopping): thread pool already stopped\r\n"), std::string::npos);
    // Queued jobs were freed without running.
    EXPECT_TRUE(Balanced(m_stats));
}

// Static because the end callback is a capture-less lambda converted to a function pointer.
static std::atomic<int> s_endedThreads{0};

TEST_F(ThreadPool, DestructionDoesNotWaitForeverOnAStuckJob)
{
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    s_endedThreads = 0;
    // Two workers: one stays idle while the other is blocked by the stuck job.
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "stuck", 2, 2, nullptr,
                                                      [](void*, uint32_t) { ++s_endedThreads; }, 0);
    ASSERT_NE(pool, nullptr);
    auto release = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started{false};
    // release and finished are held through the job's own shared pointer copies, so they stay
    // valid after destruct has returned.
    ASSERT_EQ(AddJob(pool, [release, finished, &started] {
                  started = true;
                  release->Wait();
                  *finished = true;
              }),
              0);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    qrv_thread_pool_destruct(pool);  // returns after the worker's 3-second wait
    auto waited = std::chrono::steady_clock::now() - t0;
    // The generous bound only checks that destruct returned instead of blocking on the job.
    EXPECT_LT(waited, 30s);
    // The job is still blocked when destruct returns.
    EXPECT_FALSE(*finished);
    EXPECT_NE(Log().find("pool(stuck): worker thread"), std::string::npos);
    EXPECT_NE(Log().find("did not exit after 3 seconds\r\n"), std::string::npos);
    // The late worker no longer counts into the owner's statistics, which may be gone by then.
    const qrv_alloc_stats after = m_stats;

    // When the job returns, its worker ends and frees the pool.
    release->Open();
    // Both end callbacks have run: the idle worker's during destruct and the stuck worker's after
    // release.
    EXPECT_TRUE(WaitUntil([&] { return finished->load() && s_endedThreads == 2; }));
    // Gives the late worker time to finish its cleanup before the statistics are compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_stats.m_allocated, after.m_allocated);
    EXPECT_EQ(m_stats.m_freed, after.m_freed);
}

TEST_F(ThreadPool, NoLostWakeUpWhenJobsArriveOneByOne)
{
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "wake", 3, 3, nullptr, nullptr, 0);
    ASSERT_NE(pool, nullptr);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < 3000; ++i) {
        // Every second round queues two jobs at once so that two wake-ups meet.
        int want = done + 1 + (i & 1);
        // i & 1 queues one job on even rounds and two on odd rounds. For example, round 1 with
        // done == 1 queues two jobs and sets want to 3.
        for (int k = 0; k < 1 + (i & 1); ++k)
            ASSERT_EQ(AddJob(pool, [&] {
                          std::lock_guard<std::mutex> l(m);
                          ++done;
                          cv.notify_all();
                      }),
                      0);
        std::unique_lock<std::mutex> l(m);
        // A lost wake-up would leave a job queued while every worker sleeps, so this wait times
        // out and reports the round number.
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done == want; })) << "round " << i;
    }
    qrv_thread_pool_destruct(pool);
    EXPECT_TRUE(Balanced(m_stats));
}

TEST_F(ThreadPool, NameIsCutAndStackSizeIsApplied)
{
    g_debugLevel = KA_LOG_LEVEL_DEBUG;
    // 8388608 bytes is an 8 MiB stack.
    qrv_thread_pool* pool = qrv_thread_pool_construct(&m_stats, "svc big stack pool", 1, 1,
                                                      nullptr, nullptr, 8388608);
    ASSERT_NE(pool, nullptr);
    std::atomic<size_t> stack{0};
    ASSERT_EQ(AddJob(pool, [&] {
                  pthread_attr_t attr;
                  size_t size = 0;
                  // pthread_getattr_np reports the worker's actual stack size. The check uses GE
                  // because the size may be rounded up.
                  pthread_getattr_np(pthread_self(), &attr);
                  pthread_attr_getstacksize(&attr, &size);
                  pthread_attr_destroy(&attr);
                  stack = size;
              }),
              0);
    ASSERT_TRUE(WaitUntil([&] { return stack.load() != 0; }));
    EXPECT_GE(stack.load(), 8388608u);
    qrv_thread_pool_destruct(pool);
    std::string log = Log();
    // The name is cut to the 15 characters "svc big stack p" in log lines. The 16-character prefix
    // never appears.
    EXPECT_NE(log.find("pool(svc big stack p): create worker thread "), std::string::npos) << log;
    EXPECT_EQ(log.find("svc big stack po"), std::string::npos);
}
