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

// An arena: one list of blocks that a record and everything it owns allocate from, freed at
// once with it (an object database read from XML, for example). Each block is accounted into the
// statistics as it is made and freed; a single allocation from the arena is not. Blocks grow from
// 8 KiB up to 64 KiB, so a small document costs one allocation and a large one few.
//
// An arena lives while it has holders: its owner holds it from construction, and every other
// record that keeps something of the arena alive takes one more hold. No locking: an arena is
// used by one thread at a time, as the records made from it are.
struct qrv_arena_block;
struct qrv_arena {
    qrv_alloc_stats* m_alloc;
    qrv_arena_block* m_blocks;  // newest first; the arena record lives in the oldest
    char* m_cur;                // free room of the newest block
    char* m_end;
    size_t m_next_size;         // size of the next block to make
    uint32_t m_holds;
    // Set by the owner once its records also refer to memory outside the arena, so that a
    // release must visit them rather than only drop the blocks.
    uint32_t m_mixed;
};

// A new arena held once by the caller, or null when memory runs out.
qrv_arena* qrv_arena_construct(qrv_alloc_stats* stats);
// size bytes aligned to 8 (the records made in arenas hold nothing wider), or null when memory
// runs out. Never freed singly.
void* qrv_arena_alloc_slow(qrv_arena* arena, size_t size);
inline void* qrv_arena_alloc(qrv_arena* arena, size_t size)
{
    size = (size + 7) & ~size_t{7};
    if (static_cast<size_t>(arena->m_end - arena->m_cur) >= size) {
        void* p = arena->m_cur;
        arena->m_cur += size;
        return p;
    }
    return qrv_arena_alloc_slow(arena, size);
}
// A copy of text with its NUL in the arena, or null.
char* qrv_arena_strdup(qrv_arena* arena, const char* text);
void qrv_arena_hold(qrv_arena* arena);
// Drops one hold; the last one frees every block.
void qrv_arena_release(qrv_arena* arena);
