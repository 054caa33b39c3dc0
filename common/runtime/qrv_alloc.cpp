#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdlib>

void qrv_alloc_account_alloc(qrv_alloc_stats* stats, size_t size)
{
    if (stats)
        std::atomic_ref<uint32_t>(stats->m_allocated)
            .fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
}

void qrv_alloc_account_free(qrv_alloc_stats* stats, size_t size)
{
    if (stats)
        std::atomic_ref<uint32_t>(stats->m_freed)
            .fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
}

void* qrv_malloc(qrv_alloc_stats* stats, size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (block)
        qrv_alloc_account_alloc(stats, size);
    return block;
}

void* qrv_calloc(qrv_alloc_stats* stats, size_t size)
{
    void* block = std::calloc(1, size ? size : 1);
    if (block)
        qrv_alloc_account_alloc(stats, size);
    return block;
}

void qrv_free(qrv_alloc_stats* stats, void* block, size_t size)
{
    if (!block)
        return;
    std::free(block);
    qrv_alloc_account_free(stats, size);
}
