/*
 * Wraps malloc, calloc and free so that each block's requested size is counted in a statistics
 * record, and builds arenas on top of them. An arena is a chain of blocks whose oldest one also
 * holds the arena record. qrv_arena_alloc bumps a pointer inside the newest block and falls back
 * to qrv_arena_alloc_slow for a new block. Full-size blocks of released arenas wait in a global,
 * mutex-guarded pool for the next arena.
 */
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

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
    // A zero size still asks malloc for one byte, so a success gives a non-null block that the
    // statistics count as 0 bytes.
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

struct qrv_arena_block {
    qrv_arena_block* m_next;
    size_t m_size;  // the whole block with this header
};

namespace {

constexpr size_t kArenaFirstBlock = 8192;
constexpr size_t kArenaMaxBlock = 1u << 16;  // below malloc's mmap threshold, so blocks are reused
// The block header rounded up to a multiple of 16, so the room after it starts 16-aligned.
constexpr size_t kBlockHeader = (sizeof(qrv_arena_block) + 15) & ~size_t{15};

// Full-size blocks of released arenas, kept for the next arenas up to a bound. Without them
// every large document would get its memory fresh from the system (malloc hands a large freed
// heap top back), and first touching those pages costs more than reading the document.
constexpr size_t kPoolMaxBlocks = 512;  // 32 MiB
std::mutex g_poolLock;
qrv_arena_block* g_pool = nullptr;
size_t g_poolCount = 0;

qrv_arena_block* NewBlock(qrv_alloc_stats* stats, size_t size)
{
    qrv_arena_block* b = nullptr;
    // Only full-size blocks come from the pool; a pooled block is counted as allocated again
    // although no memory is asked of the system.
    if (size == kArenaMaxBlock) {
        std::lock_guard<std::mutex> lock(g_poolLock);
        if ((b = g_pool) != nullptr) {
            g_pool = b->m_next;
            g_poolCount--;
        }
    }
    if (b)
        qrv_alloc_account_alloc(stats, size);
    else
        b = static_cast<qrv_arena_block*>(qrv_malloc(stats, size));
    if (b) {
        b->m_next = nullptr;
        b->m_size = size;
    }
    return b;
}

void FreeBlock(qrv_alloc_stats* stats, qrv_arena_block* b)
{
    const size_t size = b->m_size;
    // Up to kPoolMaxBlocks full-size blocks go to the pool and are counted as freed without being
    // freed; any other block, or one past the bound, goes back to free.
    if (size == kArenaMaxBlock) {
        std::lock_guard<std::mutex> lock(g_poolLock);
        if (g_poolCount < kPoolMaxBlocks) {
            b->m_next = g_pool;
            g_pool = b;
            g_poolCount++;
            b = nullptr;
        }
    }
    if (b)
        qrv_free(stats, b, size);
    else
        qrv_alloc_account_free(stats, size);
}

}  // namespace

qrv_arena* qrv_arena_construct(qrv_alloc_stats* stats)
{
    qrv_arena_block* b = NewBlock(stats, kArenaFirstBlock);
    if (!b)
        return nullptr;
    char* at = reinterpret_cast<char*>(b) + kBlockHeader;
    // The arena record sits zero-initialised at the start of the first block's room, and
    // allocations begin after it, rounded up to 16; the record goes only when that block is freed.
    auto* a = new (at) qrv_arena{};
    a->m_alloc = stats;
    a->m_blocks = b;
    a->m_cur = at + ((sizeof(qrv_arena) + 15) & ~size_t{15});
    a->m_end = reinterpret_cast<char*>(b) + kArenaFirstBlock;
    // Later blocks double from 16384 bytes and stop growing at kArenaMaxBlock: 16384, 32768,
    // 65536, 65536 and so on.
    a->m_next_size = kArenaFirstBlock * 2;
    a->m_holds = 1;
    return a;
}

void* qrv_arena_alloc_slow(qrv_arena* arena, size_t size)
{
    size_t block = arena->m_next_size;
    // The block doubles until its room after the header fits the request. For example, with
    // m_next_size 16384, a 16-byte header and size 40000, the rooms 16368 and 32752 are too small,
    // so 65536 is taken. A block is pooled on release only if it is exactly kArenaMaxBlock.
    while (block - kBlockHeader < size)
        block *= 2;
    qrv_arena_block* b = NewBlock(arena->m_alloc, block);
    if (!b)
        return nullptr;
    if (arena->m_next_size < kArenaMaxBlock)
        arena->m_next_size *= 2;
    // The arena record stays in the oldest block, which is freed last.
    b->m_next = arena->m_blocks;
    arena->m_blocks = b;
    char* p = reinterpret_cast<char*>(b) + kBlockHeader;
    // Whatever room was left in the previous block is given up; allocation goes on from the new
    // block only.
    arena->m_cur = p + size;
    arena->m_end = reinterpret_cast<char*>(b) + block;
    return p;
}

char* qrv_arena_strdup(qrv_arena* arena, const char* text)
{
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(qrv_arena_alloc(arena, size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

void qrv_arena_hold(qrv_arena* arena)
{
    arena->m_holds++;
}

void qrv_arena_release(qrv_arena* arena)
{
    if (!arena || --arena->m_holds != 0)
        return;
    // The statistics pointer is read first because the arena record lives in the oldest block and
    // is gone once that block is freed.
    qrv_alloc_stats* stats = arena->m_alloc;
    for (qrv_arena_block* b = arena->m_blocks; b;) {
        // The next link is read before FreeBlock, which reuses m_next for the pool list.
        qrv_arena_block* next = b->m_next;
        FreeBlock(stats, b);
        b = next;
    }
}
