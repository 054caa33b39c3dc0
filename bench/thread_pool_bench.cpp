// Job hand-off on a worker pool, against a new std::thread per job and a minimal
// condition-variable queue, in the same run.
//
// Latency: one job queued and its completion awaited, per iteration.
// Throughput: a burst of 1000 jobs queued and all of them awaited, per iteration.
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_thread_pool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Jobs queued per throughput iteration; each throughput benchmark reports iterations times this as
// items processed.
constexpr int kBurst = 1000;

// Counts finished jobs and lets the benchmark wait for a given number.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    // Finished jobs over the whole benchmark run; it is never reset, so callers wait for a running
    // total rather than a per-iteration count.
    long done = 0;
    void Finish()
    {
        std::lock_guard<std::mutex> l(m);
        ++done;
        // Only the benchmark thread waits on this object in the benchmarks below, so waking one
        // waiter is enough.
        cv.notify_one();
    }
    void WaitFor(long target)
    {
        std::unique_lock<std::mutex> l(m);
        // The predicate covers spurious wakeups and jobs that finished before the wait began: if
        // done already reached target, this returns at once.
        cv.wait(l, [&] { return done >= target; });
    }
};

// Job callback shared by the pool and CvQueue; the uint32_t argument is ignored, and CvQueue
// always passes 0.
void FinishJob(void* arg, uint32_t) { static_cast<Completion*>(arg)->Finish(); }

// The simplest pool one would write: fixed threads over a mutex, a condition variable and
// a deque.
class CvQueue {
public:
    explicit CvQueue(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { Run(); });
    }
    ~CvQueue()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            // m_stop is set under the lock so a worker between checking its predicate and sleeping
            // cannot miss the notify_all.
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& t : m_threads)
            t.join();
    }
    void Add(void (*func)(void*, uint32_t), void* arg)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_jobs.emplace_back(func, arg);
        }
        m_cv.notify_one();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> l(m_lock);
        for (;;) {
            m_cv.wait(l, [&] { return m_stop || !m_jobs.empty(); });
            // The wait predicate stays true while jobs remain, so workers drain every queued job
            // and return only once m_stop is set and the deque is empty.
            if (m_jobs.empty())
                return;
            auto [func, arg] = m_jobs.front();
            m_jobs.pop_front();
            // The lock is dropped while the job runs so other workers can dequeue and Add can
            // enqueue in the meantime.
            l.unlock();
            func(arg, 0);
            l.lock();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::pair<void (*)(void*, uint32_t), void*>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_stop = false;
};

void BM_PoolLatency(benchmark::State& state)
{
    qrv_alloc_stats stats{};
    qrv_thread_pool* pool = qrv_thread_pool_construct(&stats, "bench", 4, 4, nullptr, nullptr, 0);
    Completion c;
    long n = 0;
    for (auto _ : state) {
        qrv_kestrin_add_job(pool, &c, FinishJob, nullptr);
        // n counts jobs queued so far; on the third iteration this waits until done reaches 3,
        // timing one hand-off plus completion.
        c.WaitFor(++n);
    }
    qrv_thread_pool_destruct(pool);
}

void BM_ThreadPerJobLatency(benchmark::State& state)
{
    Completion c;
    long n = 0;
    for (auto _ : state) {
        std::thread t([&] { c.Finish(); });
        c.WaitFor(++n);
        // Joining inside the loop keeps thread creation and teardown in each iteration's time.
        t.join();
    }
}

void BM_CvQueueLatency(benchmark::State& state)
{
    CvQueue q(4);
    Completion c;
    long n = 0;
    for (auto _ : state) {
        q.Add(FinishJob, &c);
        c.WaitFor(++n);
    }
}

void BM_PoolThroughput(benchmark::State& state)
{
    qrv_alloc_stats stats{};
    qrv_thread_pool* pool = qrv_thread_pool_construct(&stats, "bench", 4, 4, nullptr, nullptr, 0);
    Completion c;
    long n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            qrv_kestrin_add_job(pool, &c, FinishJob, nullptr);
        n += kBurst;
        // After two iterations n is 2000, so the wait ends only when every job of both bursts has
        // finished.
        c.WaitFor(n);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    qrv_thread_pool_destruct(pool);
}

void BM_ThreadPerJobThroughput(benchmark::State& state)
{
    Completion c;
    long n = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(kBurst);
        for (int i = 0; i < kBurst; ++i)
            threads.emplace_back([&] { c.Finish(); });
        // Joining all threads already proves every Finish ran, so no WaitFor is needed here.
        for (auto& t : threads)
            t.join();
        n += kBurst;
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_CvQueueThroughput(benchmark::State& state)
{
    CvQueue q(4);
    Completion c;
    long n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            q.Add(FinishJob, &c);
        n += kBurst;
        c.WaitFor(n);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

// Real time is used because the benchmark thread mostly sleeps while workers run, so its CPU time
// would understate each job's cost.
BENCHMARK(BM_PoolLatency)->UseRealTime();
BENCHMARK(BM_ThreadPerJobLatency)->UseRealTime();
BENCHMARK(BM_CvQueueLatency)->UseRealTime();
BENCHMARK(BM_PoolThroughput)->UseRealTime();
BENCHMARK(BM_ThreadPerJobThroughput)->UseRealTime();
BENCHMARK(BM_CvQueueThroughput)->UseRealTime();
