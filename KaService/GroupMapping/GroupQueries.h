#pragma once
// The group queries of the agent: the group-query table and what runs the queries. One
// scheduler thread looks at every query at least once a second (and at once when woken): it
// queues the run of a query whose next action time has come on the group pool (a bounded pool
// of its own, so long directory runs never hold the service's workers) and removes a query
// that was stopped or whose expiry passed with no run due. At most a fixed number of queries
// live at once; further ones are refused with a log line.
//
// Threads and locks: the table lock (owned by the service, shared with its dump) guards the
// table; the table holds one reference to each query, a queued or running run another. Stop
// ends the scheduler, stops every query, cancels queued runs and waits for running ones (their
// searches see the stop flag within a second) before the pool goes; nothing is detached.
#include "KaService/GroupMapping/qrv_gm_data.h"
#include "common/platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

struct qrv_thread_pool;

class CGroupQueries {
public:
    using Table = std::unordered_map<std::string, qrv_gm_data*>;

    static constexpr uint32_t kDefaultMaxQueries = 256;
    static constexpr uint32_t kPoolMin = 2;
    static constexpr uint32_t kPoolMax = 8;

    // table and lock belong to the caller and outlive this object. env: the clock and engine
    // the runs use (null: the real ones).
    CGroupQueries(Table& table, kestrin::CriticalSection& lock, GroupQueryEnv* env = nullptr,
                  uint32_t maxQueries = kDefaultMaxQueries);
    ~CGroupQueries();
    CGroupQueries(const CGroupQueries&) = delete;
    CGroupQueries& operator=(const CGroupQueries&) = delete;

    // Starts the group pool and the scheduler thread. 0 or -1.
    int Start();
    // Stops every query and waits for their runs, then ends the scheduler and the pool.
    // waitMs: how long the runs are waited for before the wait is logged (it then goes on).
    void Stop(uint32_t waitMs = 3000);

    // Files a new query under its id (the caller holds the table lock); the table takes the
    // caller's reference. -1 when the table is full (the caller keeps its reference).
    int Add(qrv_gm_data* q);
    // Wakes the scheduler (a query was added, stopped or changed its next action).
    void Wake();
    // One scheduler pass at env->Now(). Without a started pool the runs are made on the
    // calling thread (tests drive the schedule this way).
    void Tick();

    GroupQueryEnv* Env() const { return m_env; }
    kestrin::CriticalSection& Lock() { return m_lock; }
    Table& Queries() { return m_table; }

private:
    static void RunJob(void* arg, uint32_t threadId);
    void SchedulerLoop();
    void Remove(const std::string& id);  // table lock held
    void RunDone();

    Table& m_table;
    kestrin::CriticalSection& m_lock;
    GroupQueryEnv* m_env;
    uint32_t m_maxQueries;
    qrv_thread_pool* m_pool = nullptr;
    std::unique_ptr<kestrin::Thread> m_scheduler;
    std::unique_ptr<kestrin::Event> m_evWake;  // auto reset: look at the queries now
    std::atomic<bool> m_stopping{false};
    std::atomic<uint32_t> m_runs{0};           // runs queued or running on the pool
};

// The agent's group queries; set while the service runs (null otherwise).
extern std::atomic<CGroupQueries*> g_pGroupQueries;
