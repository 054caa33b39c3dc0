#include "common/runtime/qrv_thread_pool.h"

#include "common/platform/LastError.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using kestrin::CriticalSection;
using kestrin::Event;
using kestrin::Semaphore;
using kestrin::Thread;

namespace {

constexpr uint32_t kWorkerExitWaitMs = 3000;
// The job semaphore counts queued jobs that no worker has been woken for yet. A worker that
// finishes a job looks for the next one before it waits, so the count may run ahead of the
// queue; such a wake-up finds no job and waits again.
constexpr uint32_t kJobSemaphoreMax = 0x7FFFFFFF;

enum WorkerState { WORKER_ON_NO_LIST = 0, WORKER_IDLE = 1, WORKER_BUSY = 2 };

}  // namespace

struct qrv_job {
    qrv_job* next;
    qrv_job* prev;
    qrv_job_func func;
    void* arg;
    uint32_t id;
};

struct qrv_worker_thread {
    qrv_worker_thread* next = nullptr;
    qrv_worker_thread* prev = nullptr;
    qrv_thread_pool* pool = nullptr;
    std::unique_ptr<Thread> thread;
    std::atomic<uint32_t> threadId{0};  // published by the thread as it starts
    uint32_t jobId = 0;                 // the job it runs, 0 when none
    bool stop = false;
    int state = WORKER_ON_NO_LIST;
    std::unique_ptr<Event> ownEvent;    // auto reset: tells the worker to stop
};

namespace {

// A doubly linked list with head, tail and count, of records with next/prev links.
template <typename T>
struct LinkedList {
    T* head = nullptr;
    T* tail = nullptr;
    uint32_t count = 0;

    void PushTail(T* item)
    {
        item->next = nullptr;
        item->prev = tail;
        if (tail)
            tail->next = item;
        else
            head = item;
        tail = item;
        ++count;
    }
    void Unlink(T* item)
    {
        if (item->prev)
            item->prev->next = item->next;
        else
            head = item->next;
        if (item->next)
            item->next->prev = item->prev;
        else
            tail = item->prev;
        item->next = item->prev = nullptr;
        --count;
    }
};

}  // namespace

struct qrv_thread_pool {
    // The owner's statistics record. Cleared when destruction leaves a worker running, since
    // the owner may be gone by the time that worker frees its job and the pool.
    std::atomic<qrv_alloc_stats*> stats{nullptr};
    char name[QRV_THREAD_POOL_NAME_MAX + 1] = {};
    LinkedList<qrv_worker_thread> busy;
    LinkedList<qrv_worker_thread> idle;
    LinkedList<qrv_job> jobs;
    uint32_t minThreads = 0;
    uint32_t maxThreads = 0;
    qrv_thread_callback onStart = nullptr;
    qrv_thread_callback onEnd = nullptr;
    uint32_t lastJobId = 0;
    bool stopped = false;
    size_t stackSize = 0;
    // Guards the three lists, their counts, each worker's job id, stop flag and state, the
    // last job id and the stopped flag. Log lines are written with it held (so g_logCs is taken
    // inside it, never the other way round); never held while a job or a callback runs.
    CriticalSection lock;
    std::unique_ptr<Semaphore> jobEvent;
    // Holders of the pool: its owner until destruction, and every worker thread that has been
    // started and has not yet ended. The last one frees the pool.
    std::atomic<uint32_t> refs{1};
};

namespace {

void FreeWorker(qrv_thread_pool* pool, qrv_worker_thread* w)
{
    delete w;
    qrv_alloc_account_free(pool->stats, sizeof(qrv_worker_thread));
}

void FreeJob(qrv_thread_pool* pool, qrv_job* job)
{
    qrv_free(pool->stats, job, sizeof(qrv_job));
}

// Drops one holder; the last frees the pool with every worker still linked to it.
void ReleasePool(qrv_thread_pool* pool)
{
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (qrv_worker_thread* list : {pool->idle.head, pool->busy.head}) {
        while (list) {
            qrv_worker_thread* next = list->next;
            FreeWorker(pool, list);
            list = next;
        }
    }
    qrv_alloc_stats* stats = pool->stats.load();
    delete pool;
    qrv_alloc_account_free(stats, sizeof(qrv_thread_pool));
}

// The oldest queued job, unlinked, or null. Called with the pool lock held.
qrv_job* qrv_thread_pool_get_work(qrv_thread_pool* pool)
{
    qrv_job* job = pool->jobs.head;
    if (!job)
        return nullptr;
    pool->jobs.Unlink(job);
    KA_LOG_VERBOSE("pool(%s): dequeue job %u\r\n", pool->name, job->id);
    return job;
}

void qrv_thread_pool_worker_proc(qrv_worker_thread* w)
{
    qrv_thread_pool* pool = w->pool;
    const uint32_t tid = kestrin::CurrentThreadId();
    w->threadId.store(tid, std::memory_order_release);
    w->threadId.notify_all();

    if (pool->onStart)
        pool->onStart(nullptr, tid);

    pool->lock.Enter();
    for (;;) {
        if (w->stop) {
            pool->lock.Leave();
            break;
        }
        if (qrv_job* job = qrv_thread_pool_get_work(pool)) {
            pool->idle.Unlink(w);
            pool->busy.PushTail(w);
            w->state = WORKER_BUSY;
            w->jobId = job->id;
            pool->lock.Leave();

            const uint32_t id = job->id;
            KA_LOG_VERBOSE("pool(%s): thread %u process work %u\r\n", pool->name, tid, id);
            job->func(job->arg, tid);
            FreeJob(pool, job);
            KA_LOG_VERBOSE("pool(%s): thread %u finished work %u\r\n", pool->name, tid, id);

            pool->lock.Enter();
            w->jobId = 0;
            pool->busy.Unlink(w);
            pool->idle.PushTail(w);
            w->state = WORKER_IDLE;
            continue;
        }
        pool->lock.Leave();

        uint32_t r = kestrin::WaitForMultiple({w->ownEvent.get(), pool->jobEvent.get()},
                                              kestrin::INFINITE);
        if (r == kestrin::WAIT_OBJECT_0) {
            KA_LOG_VERBOSE("pool(%s): thread %u informed to stop\r\n", pool->name, tid);
            break;
        }
        if (r != kestrin::WAIT_OBJECT_0 + 1)
            break;
        KA_LOG_VERBOSE("pool(%s): thread %u informed to take job\r\n", pool->name, tid);
        pool->lock.Enter();
    }

    if (pool->onEnd)
        pool->onEnd(nullptr, tid);
    KA_LOG_INFO("pool(%s): thread %u exiting\r\n", pool->name, tid);
}

// Starts one more worker and puts it on the idle list. Called with the pool lock held (or
// before the pool is shared).
int qrv_thread_pool_add_thread(qrv_thread_pool* pool)
{
    auto* w = new (std::nothrow) qrv_worker_thread;
    if (!w) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        KA_LOG_ERROR("pool(%s): qrv_worker_thread_construct() failed\r\n", pool->name);
        return -1;
    }
    qrv_alloc_account_alloc(pool->stats, sizeof(qrv_worker_thread));
    w->pool = pool;
    w->ownEvent = Event::Create(false, false);
    if (w->ownEvent) {
        pool->refs.fetch_add(1, std::memory_order_relaxed);
        w->thread = Thread::Start(
            [w] {
                qrv_thread_pool* p = w->pool;
                qrv_thread_pool_worker_proc(w);
                ReleasePool(p);
            },
            pool->stackSize);
        if (!w->thread)
            pool->refs.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!w->thread) {
        KA_LOG_ERROR("pool(%s): thread creation failed\r\n", pool->name);
        FreeWorker(pool, w);
        KA_LOG_ERROR("pool(%s): qrv_worker_thread_construct() failed\r\n", pool->name);
        return -1;
    }
    w->threadId.wait(0, std::memory_order_acquire);
    KA_LOG_DEBUG("pool(%s): create worker thread %u\r\n", pool->name, w->threadId.load());
    w->state = WORKER_IDLE;
    pool->idle.PushTail(w);
    return 0;
}

// Adds workers while more jobs wait than workers are idle, up to the maximum. Lock held.
void qrv_thread_pool_grow(qrv_thread_pool* pool)
{
    while (pool->idle.count < pool->jobs.count &&
           pool->idle.count + pool->busy.count < pool->maxThreads) {
        if (qrv_thread_pool_add_thread(pool) != 0) {
            KA_LOG_ERROR("pool(%s): qrv_thread_pool_add_thread() failed\r\n", pool->name);
            break;
        }
    }
}

// Tells a worker to stop. Lock held.
void qrv_worker_thread_stop(qrv_worker_thread* w)
{
    KA_LOG_DEBUG("pool(%s): stopping worker thread %u\r\n", w->pool->name, w->threadId.load());
    w->stop = true;
    w->ownEvent->Set();
}

// Waits for a stopped worker. One that has ended is unlinked and freed; one still running
// (inside a job that has not returned) stays linked and is freed with the pool.
void qrv_worker_thread_destruct(qrv_worker_thread* w)
{
    qrv_thread_pool* pool = w->pool;
    const uint32_t tid = w->threadId.load();
    bool ended = true;
    if (w->thread) {
        KA_LOG_DEBUG("pool(%s): waiting for worker thread %u to exit\r\n", pool->name, tid);
        if (w->thread->Join(kWorkerExitWaitMs) == kestrin::WAIT_OBJECT_0) {
            KA_LOG_DEBUG("pool(%s): find worker thread %u exited\r\n", pool->name, tid);
        } else {
            KA_LOG_DEBUG("pool(%s): worker thread %u did not exit after 3 seconds\r\n",
                         pool->name, tid);
            ended = false;
        }
    }
    std::lock_guard<CriticalSection> lock(pool->lock);
    if (!ended)
        return;
    if (w->state == WORKER_IDLE)
        pool->idle.Unlink(w);
    else if (w->state == WORKER_BUSY)
        pool->busy.Unlink(w);
    w->thread.reset();
    FreeWorker(pool, w);
}

}  // namespace

qrv_thread_pool* qrv_thread_pool_construct(qrv_alloc_stats* stats, const char* name,
                                           uint32_t minThreads, uint32_t maxThreads,
                                           qrv_thread_callback onStart, qrv_thread_callback onEnd,
                                           size_t stackSize)
{
    auto* pool = new (std::nothrow) qrv_thread_pool;
    if (!pool) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    qrv_alloc_account_alloc(stats, sizeof(qrv_thread_pool));
    pool->stats = stats;
    if (name)
        strncpy(pool->name, name, QRV_THREAD_POOL_NAME_MAX);
    pool->minThreads = minThreads;
    pool->maxThreads = maxThreads < minThreads ? minThreads : maxThreads;
    pool->onStart = onStart;
    pool->onEnd = onEnd;
    pool->stackSize = stackSize;
    pool->jobEvent = Semaphore::Create(0, kJobSemaphoreMax);
    if (!pool->jobEvent) {
        KA_LOG_ERROR("m_jobEvent assertion failed with error %d!\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        ReleasePool(pool);
        return nullptr;
    }
    pool->lock.Enter();
    for (uint32_t i = 0; i < minThreads; ++i) {
        if (qrv_thread_pool_add_thread(pool) != 0) {
            KA_LOG_ERROR("pool(%s): qrv_thread_pool_add_thread() failed\r\n", pool->name);
            pool->lock.Leave();
            qrv_thread_pool_destruct(pool);
            return nullptr;
        }
    }
    pool->lock.Leave();
    return pool;
}

void qrv_thread_pool_destruct(qrv_thread_pool* pool)
{
    if (!pool)
        return;
    std::vector<qrv_worker_thread*> workers;
    {
        std::lock_guard<CriticalSection> lock(pool->lock);
        pool->stopped = true;
        for (qrv_worker_thread* w = pool->busy.head; w; w = w->next)
            qrv_worker_thread_stop(w);
        for (qrv_worker_thread* w = pool->idle.head; w; w = w->next)
            qrv_worker_thread_stop(w);
        // Idle workers first: they end at once; busy ones get their wait after them.
        for (qrv_worker_thread* w = pool->idle.head; w; w = w->next)
            workers.push_back(w);
        for (qrv_worker_thread* w = pool->busy.head; w; w = w->next)
            workers.push_back(w);
    }
    for (qrv_worker_thread* w : workers)
        qrv_worker_thread_destruct(w);

    uint32_t running;
    {
        std::lock_guard<CriticalSection> lock(pool->lock);
        while (qrv_job* job = pool->jobs.head) {
            pool->jobs.Unlink(job);
            FreeJob(pool, job);
        }
        // A worker still inside its job stays linked and holds the pool until its thread
        // ends; the last holder frees the pool with it.
        running = pool->idle.count + pool->busy.count;
        if (running)
            pool->stats.store(nullptr);
    }
    if (running)
        KA_LOG_WARN("pool(%s): %u worker threads still running, left to end on their own\r\n",
                    pool->name, running);
    ReleasePool(pool);
}

int qrv_kestrin_add_job(qrv_thread_pool* pool, void* arg, qrv_job_func func, uint32_t* outId)
{
    auto* job = static_cast<qrv_job*>(qrv_calloc(pool->stats, sizeof(qrv_job)));
    std::lock_guard<CriticalSection> lock(pool->lock);
    if (pool->stopped || !job) {
        if (pool->stopped)
            KA_LOG_ERROR("pool(%s): thread pool already stopped\r\n", pool->name);
        KA_LOG_ERROR("pool(%s): qrv_thread_pool_construct_work() failed\r\n", pool->name);
        if (job)
            FreeJob(pool, job);
        return -1;
    }
    job->func = func;
    job->arg = arg;
    job->id = pool->lastJobId == 0xFFFFFFFFu ? 1 : pool->lastJobId + 1;
    pool->lastJobId = job->id;
    if (outId)
        *outId = job->id;
    KA_LOG_VERBOSE("pool(%s): enqueue job %u\r\n", pool->name, job->id);
    pool->jobs.PushTail(job);
    qrv_thread_pool_grow(pool);
    pool->jobEvent->Release(1);
    return 0;
}

int qrv_thread_pool_cancel_job(qrv_thread_pool* pool, uint32_t id)
{
    std::lock_guard<CriticalSection> lock(pool->lock);
    for (qrv_job* job = pool->jobs.head; job; job = job->next) {
        if (job->id == id) {
            KA_LOG_DEBUG("pool(%s): cancel job %u\r\n", pool->name, id);
            pool->jobs.Unlink(job);
            FreeJob(pool, job);
            return 0;
        }
    }
    KA_LOG_WARN("pool(%s): can't cancel job %u\r\n", pool->name, id);
    return -1;
}

qrv_thread_pool_counts qrv_thread_pool_get_counts(qrv_thread_pool* pool)
{
    std::lock_guard<CriticalSection> lock(pool->lock);
    return {pool->idle.count, pool->busy.count, pool->jobs.count};
}
