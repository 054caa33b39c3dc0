// The group-query table's scheduler and group pool.
#include "KaService/GroupMapping/GroupQueries.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_thread_pool.h"

#include <mutex>
#include <vector>

std::atomic<CGroupQueries*> g_pGroupQueries{nullptr};

namespace {

constexpr uint32_t kTickMs = 1000;
constexpr uint32_t kStopPollMs = 100;
constexpr const char kPoolName[] = "group pool";

struct RunArg {
    CGroupQueries* owner;
    qrv_gm_data* query;
};

}  // namespace

CGroupQueries::CGroupQueries(Table& table, kestrin::CriticalSection& lock, GroupQueryEnv* env, uint32_t maxQueries)
    : m_table(table), m_lock(lock), m_env(env ? env : qrv_gm_default_env()), m_maxQueries(maxQueries)
{
}

CGroupQueries::~CGroupQueries()
{
    Stop();
}

int CGroupQueries::Start()
{
    m_evWake = kestrin::Event::Create(false, false);
    if (!m_evWake) {
        KA_LOG_ERROR("group query wake event cannot be created\r\n");
        return -1;
    }
    m_pool = qrv_thread_pool_construct(nullptr, kPoolName, kPoolMin, kPoolMax, nullptr, nullptr, 0);
    if (!m_pool) {
        KA_LOG_ERROR("qrv_thread_pool_construct(%s) failed\r\n", kPoolName);
        return -1;
    }
    m_scheduler = kestrin::Thread::Start([this] { SchedulerLoop(); });
    if (!m_scheduler) {
        KA_LOG_ERROR("group query scheduler thread cannot be started\r\n");
        qrv_thread_pool_destruct(m_pool);
        m_pool = nullptr;
        return -1;
    }
    return 0;
}

void CGroupQueries::Stop(uint32_t waitMs)
{
    m_stopping = true;
    // Every query is told to stop: its searches give up within a second.
    {
        std::lock_guard<kestrin::CriticalSection> lock(m_lock);
        for (auto& [id, q] : m_table)
            q->m_stop = 1;
    }
    if (m_scheduler) {
        if (m_evWake)
            m_evWake->Set();
        while (m_scheduler->Join(waitMs) != kestrin::WAIT_OBJECT_0)
            KA_LOG_WARN("group query scheduler did not end after %u ms\r\n", waitMs);
        m_scheduler.reset();
    }
    // Runs still queued or running hold their query; wait for them before the pool goes.
    uint32_t waited = 0;
    bool logged = false;
    while (m_runs.load() > 0) {
        kestrin::Sleep(kStopPollMs);
        waited += kStopPollMs;
        if (waited >= waitMs && !logged) {
            KA_LOG_WARN("%d group query not stopped after %d ms\r\n", static_cast<int>(m_runs.load()),
                        static_cast<int>(waitMs));
            logged = true;
        }
    }
    if (m_pool) {
        qrv_thread_pool_destruct(m_pool);
        m_pool = nullptr;
    }
    std::lock_guard<kestrin::CriticalSection> lock(m_lock);
    for (auto& [id, q] : m_table)
        qrv_gm_data_release(q);
    m_table.clear();
}

int CGroupQueries::Add(qrv_gm_data* q)
{
    if (m_stopping || m_table.size() >= m_maxQueries) {
        KA_LOG_ERROR("group query %s %s refused: %u queries already run\r\n", q->m_cfg.m_name, q->m_id.c_str(),
                     static_cast<unsigned>(m_table.size()));
        return -1;
    }
    m_table[q->m_id] = q;
    Wake();
    return 0;
}

void CGroupQueries::Wake()
{
    if (m_evWake)
        m_evWake->Set();
}

void CGroupQueries::Remove(const std::string& id)
{
    auto it = m_table.find(id);
    if (it == m_table.end())
        return;
    qrv_gm_data* q = it->second;
    m_table.erase(it);
    q->m_stop = 1;
    qrv_gm_data_release(q);
}

void CGroupQueries::RunDone()
{
    // Wake first: once the count reaches 0, Stop may go on and free what Wake uses.
    Wake();
    m_runs.fetch_sub(1);
}

void CGroupQueries::RunJob(void* arg, uint32_t /*threadId*/)
{
    auto* run = static_cast<RunArg*>(arg);
    CGroupQueries* self = run->owner;
    qrv_gm_data* q = run->query;
    delete run;
    if (!q->m_stop.load())
        qrv_gm_data_run_query(q, self->m_env);
    q->m_running = 0;
    qrv_gm_data_release(q);
    self->RunDone();
}

void CGroupQueries::Tick()
{
    const uint32_t now = m_env->Now();
    std::vector<qrv_gm_data*> due;
    {
        std::lock_guard<kestrin::CriticalSection> lock(m_lock);
        std::vector<std::string> gone;
        for (auto& [id, q] : m_table) {
            const bool running = q->m_running.load() != 0;
            if (q->m_stop.load()) {
                if (!running) {
                    KA_LOG_DEBUG("group query %s %s received stop event\r\n", q->m_cfg.m_name, q->m_id.c_str());
                    gone.push_back(id);
                }
                continue;
            }
            const uint32_t next = q->m_next_action.load();
            if (next && now >= next) {
                if (running || q->m_state.load() == QRV_GM_STATE_ACTING) {
                    KA_LOG_WARN("group query %s %s is still acting.\r\n", q->m_cfg.m_name, q->m_id.c_str());
                    continue;
                }
                q->m_running = 1;
                qrv_gm_data_ref(q);
                due.push_back(q);
            } else if (!running && q->m_state.load() != QRV_GM_STATE_ACTING && now >= q->m_expiry.load()) {
                KA_LOG_DEBUG("group query %s %s timeout\r\n", q->m_cfg.m_name, q->m_id.c_str());
                gone.push_back(id);
            }
        }
        for (const std::string& id : gone)
            Remove(id);
    }
    for (qrv_gm_data* q : due) {
        // The next action is taken now; a failed run sets the retry time, a set request a new one.
        q->m_next_action = 0;
        if (!m_pool) {
            qrv_gm_data_run_query(q, m_env);
            q->m_running = 0;
            qrv_gm_data_release(q);
            continue;
        }
        m_runs.fetch_add(1);
        auto* arg = new RunArg{this, q};
        if (qrv_kestrin_add_job(m_pool, arg, RunJob, &q->m_job_id) != 0) {
            KA_LOG_ERROR("Failed to add job for group query %s\r\n", q->m_cfg.m_name);
            delete arg;
            q->m_running = 0;
            // A run that cannot be queued is tried again on the next pass.
            q->m_next_action = now ? now : 1;
            qrv_gm_data_release(q);
            m_runs.fetch_sub(1);
            continue;
        }
        KA_LOG_DEBUG("Group query %s is added to thread pool at %d. jobid %d\r\n", q->m_cfg.m_name,
                     static_cast<int>(now), static_cast<int>(q->m_job_id));
    }
}

void CGroupQueries::SchedulerLoop()
{
    while (!m_stopping.load()) {
        m_evWake->Wait(kTickMs);
        if (m_stopping.load())
            break;
        Tick();
    }
}
