#pragma once
// Allocation statistics: every allocating routine of the runtime library takes a qrv_alloc_stats
// (or none) and accounts the size it asked for into it; every record keeps the statistics it was
// made with (m_alloc) and accounts all its later allocations and releases there.
//
// The counters only grow and wrap at 2^32; nothing depends on their values. They are updated
// atomically, so one statistics record may be shared by records that live on different threads.
//
// Allocation failures are reported: qrv_malloc/qrv_calloc return null (nothing is accounted then)
// and every library routine that allocates passes the failure on as its failure result.
#include <cstddef>
#include <cstdint>

struct qrv_alloc_stats {
    uint32_t m_allocated;  // bytes allocated
    uint32_t m_freed;      // bytes freed
};

// Accounts size bytes as allocated / freed (stats may be null).
void qrv_alloc_account_alloc(qrv_alloc_stats* stats, size_t size);
void qrv_alloc_account_free(qrv_alloc_stats* stats, size_t size);

// Allocates size bytes (zeroed for qrv_calloc) and accounts them; null when memory runs out.
void* qrv_malloc(qrv_alloc_stats* stats, size_t size);
void* qrv_calloc(qrv_alloc_stats* stats, size_t size);

// Frees a block made by qrv_malloc/qrv_calloc, accounting size (the size it was made with).
// A null block is ignored and accounts nothing.
void qrv_free(qrv_alloc_stats* stats, void* block, size_t size);
