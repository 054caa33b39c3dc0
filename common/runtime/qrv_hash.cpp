/*
 * Implements a chained hash table whose chains stay sorted by key length and then key bytes, so a
 * lookup stops at the first larger key and hands back the link where a missing key belongs. Each
 * entry holds its key and value inline and comes from a pool of fixed-size slots
 * (qrv_hash_pool_entries), from an arena (qrv_hash_construct_in) or from the accounted heap.
 * qrv_hash_spread multiplies the bucket array of an empty table; iteration then walks the smaller
 * bucket count and merges the sorted chains of the buckets that lie that count apart. Every
 * removal runs the release callback before the memory goes back.
 */
#include "common/runtime/qrv_hash.h"

#include "common/runtime/KaLog.h"

#include <cstdlib>
#include <sys/mman.h>
#include <cstring>

uint32_t qrv_hash_func(const void* key, uint32_t key_len)
{
    const uint8_t* k = static_cast<const uint8_t*>(key);
    // A zero-length key hashes to 0 without the final mix.
    if (key_len == 0)
        return 0;
    // A byte taken as signed 8-bit and sign-extended, as the scheme's tail steps read it.
    auto s = [](uint8_t x) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(x))); };
    // Seeding with the length starts keys of different lengths from different states.
    uint32_t h = key_len;
    uint32_t i = 0;
    // Whole 4-byte blocks go through qrv_hash_block and the switch folds in the 1 to 3 left over:
    // a 7-byte key takes one block, then case 3 with bytes 4, 5 and 6.
    for (; i + 4 <= key_len; i += 4)
        h = qrv_hash_block(h, k + i);
    switch (key_len - i) {
    case 3:
        h += (static_cast<uint32_t>(k[i]) << 8) | k[i + 1];
        h ^= h << 16;
        h ^= s(k[i + 2]) << 18;
        h += h >> 11;
        break;
    case 2:
        h += (static_cast<uint32_t>(k[i]) << 8) | k[i + 1];
        h ^= h << 11;
        h += h >> 17;
        break;
    case 1:
        h += s(k[i]);
        h ^= h << 10;
        h += h >> 1;
        break;
    default:
        break;
    }
    return qrv_hash_final(h);
}

uint32_t qrv_hash_round_buckets(uint32_t n)
{
    // Zero has no set bit and __builtin_clz(0) is undefined, hence the early return.
    if (n == 0)
        return 0;
    // Keeps only the highest set bit: 1000 gives 512, while 1024 stays 1024.
    return uint32_t{1} << (31 - __builtin_clz(n));
}

static size_t EntrySize(uint32_t key_len, uint32_t value_len)
{
    // Header, key area as qrv_hash_key_area pads it, value and three spare bytes; the pool is
    // chosen by this exact size, so a free must pass the same size its allocation did.
    return sizeof(qrv_hash_entry) + qrv_hash_key_area(key_len) + value_len + 3;
}

// Fixed-size entry slots carved from blocks aligned to a cache line. The three spare bytes of a
// heap entry are left out of a slot, so a 64-byte entry fills exactly one line.
struct qrv_hash_pool_block {
    // Chains the blocks for PoolDestruct; it sits in the block's first line, which holds no slots.
    qrv_hash_pool_block* m_next;
};
struct qrv_hash_pool {
    size_t m_entry_size;   // the EntrySize its slots serve (and account)
    size_t m_slot_size;    // a multiple of 16
    qrv_hash_pool_block* m_blocks;
    void* m_free;          // freed slots, linked through their first word
    char* m_cur;           // unused room of the newest block
    char* m_end;
    size_t m_made;         // bytes of the blocks made so far
};

namespace {
constexpr size_t kPoolLine = 64;
// Each such block gives (65536 - 64) / slot size slots: 1023 slots of 64 bytes.
constexpr size_t kPoolBlockBytes = 64 * 1024;
// Once a pool holds this much, its blocks are this large and asked to be backed by huge pages:
// a walk over a large table then meets few address-translation misses.
constexpr size_t kPoolLargeBlockBytes = 2 * 1024 * 1024;
}  // namespace

static void* PoolAlloc(qrv_hash_pool* pool)
{
    // A freed slot is reused first, the last one freed coming back first.
    if (pool->m_free) {
        void* slot = pool->m_free;
        pool->m_free = *static_cast<void**>(slot);
        return slot;
    }
    // A leftover smaller than one slot is abandoned and a new block started.
    if (static_cast<size_t>(pool->m_end - pool->m_cur) < pool->m_slot_size) {
        // The block's first line holds its link, so the slots after it start on a line.
        const bool large = pool->m_made >= kPoolLargeBlockBytes;
        const size_t size = large ? kPoolLargeBlockBytes : kPoolBlockBytes;
        // Both sizes are multiples of their alignment, as aligned_alloc requires; blocks are not
        // accounted, only the slots handed out are.
        void* block = aligned_alloc(large ? kPoolLargeBlockBytes : kPoolLine, size);
        if (!block)
            return nullptr;
        if (large)
            (void)madvise(block, size, MADV_HUGEPAGE);
        pool->m_made += size;
        auto* b = static_cast<qrv_hash_pool_block*>(block);
        b->m_next = pool->m_blocks;
        pool->m_blocks = b;
        pool->m_cur = static_cast<char*>(block) + kPoolLine;
        pool->m_end = static_cast<char*>(block) + size;
    }
    void* slot = pool->m_cur;
    pool->m_cur += pool->m_slot_size;
    return slot;
}

static void* TableAlloc(qrv_hash* table, size_t size)
{
    // Only entries of exactly the pool's entry size use it, and they are accounted at EntrySize,
    // not at the slot size.
    if (table->m_pool && size == table->m_pool->m_entry_size) {
        void* slot = PoolAlloc(table->m_pool);
        if (slot)
            qrv_alloc_account_alloc(table->m_alloc, size);
        return slot;
    }
    // Any other size goes to the arena when the table has one, otherwise to the accounted heap.
    return table->m_arena ? qrv_arena_alloc(table->m_arena, size) : qrv_malloc(table->m_alloc, size);
}

static void TableFree(qrv_hash* table, void* block, size_t size)
{
    if (table->m_pool && size == table->m_pool->m_entry_size) {
        *static_cast<void**>(block) = table->m_pool->m_free;
        table->m_pool->m_free = block;
        qrv_alloc_account_free(table->m_alloc, size);
        return;
    }
    // An arena entry is left in place; nothing is freed for it here.
    if (!table->m_arena)
        qrv_free(table->m_alloc, block, size);
}

int qrv_hash_pool_entries(qrv_hash* table, uint32_t key_len, uint32_t value_len)
{
    // A pool is attached only to an empty heap table that has none, so no live entry was sized for
    // another source; the lengths get the same limit NewEntry applies.
    if (table->m_pool || table->m_arena || table->m_count != 0 || key_len > QRV_HASH_MAX_LEN ||
        value_len > QRV_HASH_MAX_LEN)
        return -1;
    auto* pool = static_cast<qrv_hash_pool*>(qrv_calloc(table->m_alloc, sizeof(qrv_hash_pool)));
    if (!pool)
        return -1;
    pool->m_entry_size = EntrySize(key_len, value_len);
    const size_t used = sizeof(qrv_hash_entry) + qrv_hash_key_area(key_len) + value_len;
    // The used size rounded up to 16, leaving out the three spare bytes: 57 rounds to 64 and 64
    // stays 64, so slots keep 16-byte alignment after the 64-byte first line.
    pool->m_slot_size = (used + 15) & ~size_t{15};
    table->m_pool = pool;
    return 0;
}

static void PoolDestruct(qrv_hash* table)
{
    qrv_hash_pool* pool = table->m_pool;
    if (!pool)
        return;
    for (qrv_hash_pool_block* b = pool->m_blocks; b;) {
        qrv_hash_pool_block* next = b->m_next;
        // free matches the aligned_alloc of PoolAlloc; the slots inside need no freeing of their
        // own.
        free(b);
        b = next;
    }
    qrv_free(table->m_alloc, pool, sizeof(qrv_hash_pool));
    table->m_pool = nullptr;
}

namespace {

// The bucket count a table is made with (0 when none can be), warning when it was not a power of
// two.
uint32_t CheckedBucketCount(uint32_t nbuckets)
{
    const uint32_t n = qrv_hash_round_buckets(nbuckets);
    if (n != nbuckets)
        KA_LOG_WARN("nbuckets %u is not power of 2!\r\n", nbuckets);
    return n;
}

// Fills an empty table's fields around its zeroed bucket array.
void InitTable(qrv_hash* table, qrv_hash_entry** buckets, uint32_t n, qrv_alloc_stats* stats,
               qrv_hash_release_fn release, void* release_arg, qrv_arena* arena)
{
    table->m_buckets = buckets;
    table->m_alloc = stats;
    table->m_nbuckets = n;
    table->m_count = 0;
    table->m_release = release;
    table->m_release_arg = release_arg;
    table->m_arena = arena;
    table->m_pool = nullptr;
    // Shift 0 marks an unspread table until qrv_hash_spread changes it.
    table->m_order_shift = 0;
}

}  // namespace

qrv_hash* qrv_hash_construct(qrv_alloc_stats* stats, uint32_t nbuckets, qrv_hash_release_fn release,
                             void* release_arg)
{
    const uint32_t n = CheckedBucketCount(nbuckets);
    if (n == 0)
        return nullptr;
    auto* table = static_cast<qrv_hash*>(qrv_malloc(stats, sizeof(qrv_hash)));
    if (!table)
        return nullptr;
    // calloc zeroes the array, so every chain starts empty.
    auto* buckets = static_cast<qrv_hash_entry**>(qrv_calloc(stats, sizeof(qrv_hash_entry*) * size_t{n}));
    if (!buckets) {
        qrv_free(stats, table, sizeof(qrv_hash));
        return nullptr;
    }
    InitTable(table, buckets, n, stats, release, release_arg, nullptr);
    return table;
}

qrv_hash* qrv_hash_construct_in(qrv_arena* arena, uint32_t nbuckets, qrv_hash_release_fn release,
                                void* release_arg)
{
    const uint32_t n = CheckedBucketCount(nbuckets);
    if (n == 0)
        return nullptr;
    auto* table = static_cast<qrv_hash*>(qrv_arena_alloc(arena, sizeof(qrv_hash)));
    if (!table)
        return nullptr;
    auto* buckets = static_cast<qrv_hash_entry**>(qrv_arena_alloc(arena, sizeof(qrv_hash_entry*) * size_t{n}));
    // The table block taken above stays in the arena, which does not give memory back one block at
    // a time.
    if (!buckets)
        return nullptr;
    memset(buckets, 0, sizeof(qrv_hash_entry*) * size_t{n});
    // Accounting goes to the stats of the arena.
    InitTable(table, buckets, n, arena->m_alloc, release, release_arg, arena);
    return table;
}

void qrv_hash_destruct(qrv_hash* table)
{
    if (!table)
        return;
    // An arena table is cleared only when a release callback has to see its values; a heap table
    // is always cleared to free its entries.
    if (table->m_release || !table->m_arena)
        qrv_hash_clear(table);
    if (table->m_arena)
        return;
    // After the clear, which hands pool slots back, the pool's blocks can go.
    PoolDestruct(table);
    qrv_alloc_stats* stats = table->m_alloc;
    qrv_free(stats, table->m_buckets, sizeof(qrv_hash_entry*) * size_t{table->m_nbuckets});
    qrv_free(stats, table, sizeof(qrv_hash));
}

static qrv_hash_entry** BucketOf(qrv_hash* table, const void* key, uint32_t key_len)
{
    // Bucket counts are powers of two, so masking with n - 1 takes the low hash bits.
    return &table->m_buckets[qrv_hash_func(key, key_len) & (table->m_nbuckets - 1)];
}

qrv_hash_entry* qrv_hash_find_slot(qrv_hash* table, const void* key, uint32_t key_len,
                                   qrv_hash_entry*** link)
{
    return qrv_hash_find_slot_hashed(table, key, key_len, qrv_hash_func(key, key_len), link);
}

qrv_hash_entry* qrv_hash_find_slot_hashed(qrv_hash* table, const void* key, uint32_t key_len,
                                          uint32_t hash, qrv_hash_entry*** link)
{
    // hash must be qrv_hash_func of this key, or the walk searches the wrong chain.
    qrv_hash_entry** pp = &table->m_buckets[hash & (table->m_nbuckets - 1)];
    for (qrv_hash_entry* e; (e = *pp) != nullptr; pp = &e->m_next) {
        // A longer key sorts after every key of this length, so the key cannot follow.
        if (e->m_key_len > key_len)
            break;
        if (e->m_key_len == key_len) {
            // Zero-length keys are equal without a memcmp.
            int c = key_len ? memcmp(qrv_hash_entry_key(e), key, key_len) : 0;
            if (c == 0) {
                *link = pp;
                return e;
            }
            if (c > 0)
                break;
        }
    }
    *link = pp;
    return nullptr;
}

qrv_hash_entry* qrv_hash_find(qrv_hash* table, const void* key, uint32_t key_len)
{
    qrv_hash_entry** link;
    return qrv_hash_find_slot(table, key, key_len, &link);
}

// A new, unlinked entry holding copies of the key and (when given) the value; null on failure.
static qrv_hash_entry* NewEntry(qrv_hash* table, const void* key, uint32_t key_len, const void* value,
                                uint32_t value_len)
{
    // The lengths are stored as uint16_t; any beyond QRV_HASH_MAX_LEN is refused before
    // allocating.
    if (key_len > QRV_HASH_MAX_LEN || value_len > QRV_HASH_MAX_LEN)
        return nullptr;
    auto* e = static_cast<qrv_hash_entry*>(TableAlloc(table, EntrySize(key_len, value_len)));
    if (!e)
        return nullptr;
    e->m_next = nullptr;
    e->m_key_len = static_cast<uint16_t>(key_len);
    e->m_value_len = static_cast<uint16_t>(value_len);
    if (key_len)
        memcpy(qrv_hash_entry_key(e), key, key_len);
    // With a null value the value area stays as allocated, for the caller to fill through
    // value_out.
    if (value && value_len)
        memcpy(qrv_hash_entry_value(e), value, value_len);
    return e;
}

int qrv_hash_insert_at(qrv_hash* table, qrv_hash_entry** link, const void* key, uint32_t key_len,
                       const void* value, uint32_t value_len, void** value_out)
{
    qrv_hash_entry* e = NewEntry(table, key, key_len, value, value_len);
    if (!e)
        return -1;
    // link must come from a find_slot call for this key with no change to the chain since; no
    // duplicate check is made here.
    e->m_next = *link;
    *link = e;
    table->m_count++;
    if (value_out)
        *value_out = qrv_hash_entry_value(e);
    return 0;
}

int qrv_hash_insert(qrv_hash* table, const void* key, uint32_t key_len, const void* value,
                    uint32_t value_len, void** value_out)
{
    // Made before the lookup, so a failed allocation leaves an existing entry of the key in place.
    qrv_hash_entry* e = NewEntry(table, key, key_len, value, value_len);
    if (!e)
        return -1;

    qrv_hash_entry** link;
    if (qrv_hash_entry* old = qrv_hash_find_slot(table, key, key_len, &link))
        qrv_hash_free_entry(table, old, link);  // *link now points at old's successor
    e->m_next = *link;
    *link = e;
    table->m_count++;
    if (value_out)
        *value_out = qrv_hash_entry_value(e);
    return 0;
}

// Releases the value and frees one entry that is no longer linked.
static void ReleaseEntry(qrv_hash* table, qrv_hash_entry* e)
{
    // The callback runs before the memory is freed, while the value can still be read.
    if (table->m_release)
        table->m_release(qrv_hash_entry_value(e), e->m_value_len, table->m_release_arg);
    TableFree(table, e, EntrySize(e->m_key_len, e->m_value_len));
    table->m_count--;
}

void qrv_hash_free_entry(qrv_hash* table, qrv_hash_entry* entry, qrv_hash_entry** link)
{
    if (!link) {
        // Without a link the bucket is found again from the key, and the chain is searched for
        // this entry by address.
        link = BucketOf(table, qrv_hash_entry_key(entry), entry->m_key_len);
        while (*link && *link != entry)
            link = &(*link)->m_next;
        if (!*link)
            return;  // not an entry of this table
    }
    *link = entry->m_next;
    ReleaseEntry(table, entry);
}

int qrv_hash_delete(qrv_hash* table, const void* key, uint32_t key_len)
{
    qrv_hash_entry** link;
    qrv_hash_entry* e = qrv_hash_find_slot(table, key, key_len, &link);
    if (!e)
        return -1;
    qrv_hash_free_entry(table, e, link);
    return 0;
}

void qrv_hash_clear(qrv_hash* table)
{
    for (uint32_t b = 0; b < table->m_nbuckets; b++) {
        qrv_hash_entry* e = table->m_buckets[b];
        // The bucket is emptied before its entries are released, so a release callback finds the
        // chain already detached.
        table->m_buckets[b] = nullptr;
        while (e) {
            qrv_hash_entry* next = e->m_next;
            ReleaseEntry(table, e);
            e = next;
        }
    }
}

int qrv_hash_spread(qrv_hash* table, uint32_t shift)
{
    // Only an empty heap table not spread before, whose multiplied count still fits in 32 bits.
    if (shift > QRV_HASH_MAX_ORDER_SHIFT || table->m_count != 0 || table->m_order_shift != 0 ||
        table->m_arena || table->m_nbuckets > (UINT32_MAX >> shift))
        return -1;
    // With 1024 buckets and shift 2 there are 4096; the keys of former bucket b land in b, b +
    // 1024, b + 2048 or b + 3072.
    const uint32_t n = table->m_nbuckets << shift;
    auto* buckets =
        static_cast<qrv_hash_entry**>(qrv_calloc(table->m_alloc, sizeof(qrv_hash_entry*) * size_t{n}));
    if (!buckets)
        return -1;
    // The old array goes only once the new one exists, so a failure leaves the table as it was.
    qrv_free(table->m_alloc, table->m_buckets, sizeof(qrv_hash_entry*) * size_t{table->m_nbuckets});
    table->m_buckets = buckets;
    table->m_nbuckets = n;
    table->m_order_shift = shift;
    return 0;
}

// Chain order: key length, then key bytes.
static bool Before(qrv_hash_entry* a, qrv_hash_entry* b)
{
    if (a->m_key_len == 16 && b->m_key_len == 16) {
        // The address caches' keys, every entry of a full-table walk: compared as two numbers
        // that order as memcmp orders the bytes.
        uint64_t x[2], y[2];
        memcpy(x, qrv_hash_entry_key(a), 16);
        memcpy(y, qrv_hash_entry_key(b), 16);
        // bswap64 turns the two loads into numbers whose order is the byte order on a
        // little-endian host.
        const uint64_t xh = __builtin_bswap64(x[0]), yh = __builtin_bswap64(y[0]);
        if (xh != yh)
            return xh < yh;
        return __builtin_bswap64(x[1]) < __builtin_bswap64(y[1]);
    }
    return qrv_hash_key_before(qrv_hash_entry_key(a), a->m_key_len, qrv_hash_entry_key(b),
                               b->m_key_len);
}

// A spread table: takes the first of the merged chains' heads into m_entry; false when they are
// all used up.
static bool TakeMergedHead(qrv_hash_iter* it)
{
    // m_rest holds the current head of each merged chain; the first of them by Before is taken and
    // its chain advanced, merging sorted chains into one sorted sequence.
    const uint32_t ways = 1u << it->m_table->m_order_shift;
    uint32_t best = ways;
    for (uint32_t k = 0; k < ways; k++)
        if (it->m_rest[k] && (best == ways || Before(it->m_rest[k], it->m_rest[best])))
            best = k;
    if (best == ways)
        return false;
    it->m_entry = it->m_rest[best];
    it->m_rest[best] = it->m_entry->m_next;
    return true;
}

// Places the iterator on the first entry of the first non-empty bucket from b on.
static void SeekBucket(qrv_hash_iter* it, uint32_t b)
{
    qrv_hash* t = it->m_table;
    const uint32_t order = qrv_hash_order_buckets(t);
    if (t->m_order_shift != 0) {
        for (; b < order; b++) {
            // Order bucket b gathers buckets b, b + order, b + 2 * order and so on.
            for (uint32_t k = 0; k < (1u << t->m_order_shift); k++)
                it->m_rest[k] = t->m_buckets[b + k * order];
            if (TakeMergedHead(it)) {
                it->m_bucket = b;
                return;
            }
        }
        // Past the end the iterator holds no entry, so each later next call returns null.
        it->m_entry = nullptr;
        it->m_bucket = order;
        return;
    }
    for (; b < t->m_nbuckets; b++) {
        if (t->m_buckets[b]) {
            it->m_entry = t->m_buckets[b];
            it->m_bucket = b;
            return;
        }
    }
    it->m_entry = nullptr;
    it->m_bucket = t->m_nbuckets;
}

qrv_hash_iter* qrv_hash_iter_construct(qrv_hash* table)
{
    auto* it = static_cast<qrv_hash_iter*>(qrv_malloc(table->m_alloc, sizeof(qrv_hash_iter)));
    if (!it)
        return nullptr;
    it->m_table = table;
    SeekBucket(it, 0);
    return it;
}

void qrv_hash_iter_seek(qrv_hash_iter* it, qrv_hash* table, uint32_t bucket)
{
    // The iterator may be moved to another table here; the bucket counts in iteration-order
    // buckets.
    it->m_table = table;
    SeekBucket(it, bucket);
}

qrv_hash_entry* qrv_hash_iter_next(qrv_hash_iter* it, const void** key, uint32_t* key_len,
                                   void** value, uint32_t* value_len)
{
    // The entry to return was found by the previous step.
    qrv_hash_entry* e = it->m_entry;
    if (!e)
        return nullptr;
    if (key)
        *key = qrv_hash_entry_key(e);
    if (key_len)
        *key_len = e->m_key_len;
    if (value)
        *value = qrv_hash_entry_value(e);
    if (value_len)
        *value_len = e->m_value_len;
    // The walk moves on before returning, so removing the returned entry does not disturb it.
    if (it->m_table->m_order_shift != 0) {
        if (!TakeMergedHead(it))
            SeekBucket(it, it->m_bucket + 1);
    } else if (e->m_next) {
        it->m_entry = e->m_next;
    } else {
        SeekBucket(it, it->m_bucket + 1);
    }
    return e;
}

void qrv_hash_iter_destruct(qrv_hash_iter* it)
{
    // Freed through the stats of the table the iterator points at.
    if (it)
        qrv_free(it->m_table->m_alloc, it, sizeof(qrv_hash_iter));
}
