#pragma once
// Named worker thread pools: a set of worker threads that run queued jobs in the order they
// were queued. A pool starts with its minimum number of workers and adds workers while jobs
// wait and no worker is idle, up to its maximum; workers end only when the pool is destroyed.
//
// Any thread may queue or cancel jobs; construction and destruction happen on the owner's
// thread, destruction after the pool's users have stopped queuing.
#include <cstddef>
#include <cstdint>

struct qrv_alloc_stats;
struct qrv_thread_pool;

// Start and end callbacks run on each worker thread, as (nullptr, thread id): the start one
// before the thread takes any job, the end one as the thread ends.
typedef void (*qrv_thread_callback)(void* arg, uint32_t threadId);

// A job function runs once on a worker as (argument, thread id of the worker). The argument
// belongs to the job function.
typedef void (*qrv_job_func)(void* arg, uint32_t threadId);

constexpr size_t QRV_THREAD_POOL_NAME_MAX = 15;  // longer names are cut

// A new pool with `minThreads` workers running, or null when one of them cannot be started.
// The pool, its workers and its jobs are counted in `stats` (may be null). stackSize 0 gives
// worker threads the default stack.
qrv_thread_pool* qrv_thread_pool_construct(qrv_alloc_stats* stats, const char* name,
                                           uint32_t minThreads, uint32_t maxThreads,
                                           qrv_thread_callback onStart, qrv_thread_callback onEnd,
                                           size_t stackSize);

// Stops the pool: no more jobs are accepted, every worker is told to stop and waited for at
// most 3 seconds, and jobs still queued are freed without running. A worker still inside a
// job after its wait is left running and logged; the pool's memory is released only when the
// last such worker has ended, so a late worker never touches freed memory.
void qrv_thread_pool_destruct(qrv_thread_pool* pool);

// Queues a job. 0 (the job's id, never 0, stored through outId when given) or -1 when the
// pool is stopped or the job cannot be allocated.
int qrv_kestrin_add_job(qrv_thread_pool* pool, void* arg, qrv_job_func func, uint32_t* outId);

// Removes a job that is still queued: 0, or -1 when it is running, has run or never existed.
int qrv_thread_pool_cancel_job(qrv_thread_pool* pool, uint32_t id);

// A snapshot of the pool's counts, for status displays and tests.
struct qrv_thread_pool_counts {
    uint32_t idle;
    uint32_t busy;
    uint32_t queued;
};
qrv_thread_pool_counts qrv_thread_pool_get_counts(qrv_thread_pool* pool);
