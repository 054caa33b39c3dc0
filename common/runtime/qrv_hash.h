#pragma once
// qrv_hash: chained hash table with a power-of-two bucket count. Entries hold copies of a key of
// arbitrary bytes (at most 65535) and of a value (0 to 65535 bytes); an equal key replaces the
// old entry. Chains are sorted by key length, then by key bytes (memcmp order), which together
// with qrv_hash_func fixes the iteration order: buckets in index order, each chain from its head.
//
// No locking: a table and its iterators are used by one thread at a time; an owner that shares a
// table holds its own lock around every operation and every complete iteration.
#include "common/runtime/qrv_alloc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether a key comes before another in a chain: the shorter first, keys of one length in
// memcmp order of their bytes.
inline bool qrv_hash_key_before(const void* a, size_t a_len, const void* b, size_t b_len)
{
    if (a_len != b_len)
        return a_len < b_len;
    return memcmp(a, b, a_len) < 0;
}

// Called with the address of an entry's value copy, its length and the table's callback
// argument, just before the entry is freed (on replace, delete, clear and destruct).
using qrv_hash_release_fn = void (*)(void* value, uint32_t value_len, void* arg);

struct qrv_hash_pool;

// One table entry, a single allocation: this header, the key bytes padded to a multiple of the
// pointer size (so a value that holds pointers is aligned), the value bytes and 3 spare bytes.
struct qrv_hash_entry {
    qrv_hash_entry* m_next;  // next entry of the same chain
    uint16_t m_key_len;
    uint16_t m_value_len;
};

constexpr size_t QRV_HASH_KEY_ALIGN = alignof(void*);
constexpr uint32_t QRV_HASH_MAX_LEN = 0xFFFF;

inline size_t qrv_hash_key_area(size_t key_len)
{
    return (key_len + QRV_HASH_KEY_ALIGN - 1) & ~(QRV_HASH_KEY_ALIGN - 1);
}
inline uint8_t* qrv_hash_entry_key(qrv_hash_entry* e) { return reinterpret_cast<uint8_t*>(e + 1); }
// The value copy, which the caller may read and change in place.
inline void* qrv_hash_entry_value(qrv_hash_entry* e)
{
    return qrv_hash_entry_key(e) + qrv_hash_key_area(e->m_key_len);
}

struct qrv_hash {
    qrv_hash_entry** m_buckets;
    qrv_alloc_stats* m_alloc;
    uint32_t m_nbuckets;  // a power of two
    uint32_t m_count;     // entries
    qrv_hash_release_fn m_release;
    void* m_release_arg;
    qrv_arena* m_arena;  // when set, the table and its entries live in it and are never freed singly
    qrv_hash_pool* m_pool;  // when set, entries of its one size come from its blocks
    // Iteration order of a table spread over more buckets than its order is defined by: the
    // entries are visited as if the table had m_nbuckets >> m_order_shift buckets (each such
    // bucket merges the chains of the buckets b, b + n, b + 2n ... in chain order), so that
    // shorter chains change no visible order. 0 for an ordinary table.
    uint32_t m_order_shift;
};

constexpr uint32_t QRV_HASH_MAX_ORDER_SHIFT = 2;

struct qrv_hash_iter {
    qrv_hash* m_table;
    qrv_hash_entry* m_entry;  // current entry, null once the iteration is over
    uint32_t m_bucket;        // bucket of the current entry (in iteration order's bucket count)
    // A spread table: the rest of each merged chain of the current bucket.
    qrv_hash_entry* m_rest[1u << QRV_HASH_MAX_ORDER_SHIFT];
};

// The table's hash function (SuperFastHash with big-endian 16-bit words and its own final
// mixing). "abc" hashes to 0x38D911C6, the empty key to 0.
uint32_t qrv_hash_func(const void* key, uint32_t key_len);

// Its steps, inline for the hot paths that hash keys of one width: one 4-byte block (two
// big-endian 16-bit words, read with one load) and the final mixing.
inline uint32_t qrv_hash_block(uint32_t h, const uint8_t* p)
{
    uint32_t word;
    __builtin_memcpy(&word, p, 4);
    word = __builtin_bswap32(word);
    h += word >> 16;
    const uint32_t t = ((word & 0xFFFF) << 11) ^ h;
    h = (h << 16) ^ t;
    return h + (h >> 11);
}
inline uint32_t qrv_hash_final(uint32_t h)
{
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 2;
    h += h >> 15;
    h ^= h << 10;
    return h;
}
// qrv_hash_func of a 16-byte key (an address cache's key).
inline uint32_t qrv_hash_func16(const void* key)
{
    const auto* k = static_cast<const uint8_t*>(key);
    uint32_t h = 16;
    for (int i = 0; i < 16; i += 4)
        h = qrv_hash_block(h, k + i);
    return qrv_hash_final(h);
}

// The largest power of two not above n (n itself when it is one); 0 for 0.
uint32_t qrv_hash_round_buckets(uint32_t n);

// Makes a table; a count that is not a power of two is rounded down (Warn line). A count of 0
// is refused. Null on failure.
qrv_hash* qrv_hash_construct(qrv_alloc_stats* stats, uint32_t nbuckets, qrv_hash_release_fn release,
                             void* release_arg);
// The same, with the table, its buckets and its entries made in an arena (accounted there).
qrv_hash* qrv_hash_construct_in(qrv_arena* arena, uint32_t nbuckets, qrv_hash_release_fn release,
                                void* release_arg);
// Clears the table (release callback per entry) and frees it.
void qrv_hash_destruct(qrv_hash* table);

// The entry with an equal key, or null.
qrv_hash_entry* qrv_hash_find(qrv_hash* table, const void* key, uint32_t key_len);
// As qrv_hash_find; *link is set to the link that points at the equal entry or, when there is
// none, to the link after which an entry with this key belongs in the chain order.
qrv_hash_entry* qrv_hash_find_slot(qrv_hash* table, const void* key, uint32_t key_len,
                                   qrv_hash_entry*** link);

// The same for a key whose qrv_hash_func value the caller already has (readers that meet one
// key in many tables compute it once).
qrv_hash_entry* qrv_hash_find_slot_hashed(qrv_hash* table, const void* key, uint32_t key_len,
                                          uint32_t hash, qrv_hash_entry*** link);

// Stores copies of the key and (when given) the value, replacing an entry with an equal key
// (its release callback runs). Without a value the value area is left uninitialised. Hands back
// the address of the new value copy in *value_out when asked. 0, or -1 when a length exceeds
// 65535 or memory runs out (the table is then unchanged).
int qrv_hash_insert(qrv_hash* table, const void* key, uint32_t key_len, const void* value,
                    uint32_t value_len, void** value_out = nullptr);

// Stores copies of a key that qrv_hash_find_slot just reported absent, at the link it gave (no
// other change to the table in between), sparing insert's second walk of the chain. 0, or -1 as
// for qrv_hash_insert.
int qrv_hash_insert_at(qrv_hash* table, qrv_hash_entry** link, const void* key, uint32_t key_len,
                       const void* value, uint32_t value_len, void** value_out = nullptr);

// Removes the entry of a key (release callback runs). 0, or -1 when no entry has the key.
int qrv_hash_delete(qrv_hash* table, const void* key, uint32_t key_len);
// Unlinks and frees an entry of the table; link is the link that points at it (as given by
// qrv_hash_find_slot) or null to have it looked up.
void qrv_hash_free_entry(qrv_hash* table, qrv_hash_entry* entry, qrv_hash_entry** link);
// Removes every entry (release callback per entry, buckets in index order).
void qrv_hash_clear(qrv_hash* table);

// Makes the entries whose key and value have exactly these lengths (all of them, in a cache) in
// slots of large blocks instead of one heap block each: no allocator header per entry, and slots
// aligned to the size of a cache line, so an entry of up to 64 bytes is read with one line. Once a
// pool holds 2 MiB its blocks are 2 MiB, asked to be backed by huge pages, so that lookups in a
// large table meet few address-translation misses. Freed slots are reused; the blocks are freed
// with the table. For a new, empty table without an arena.
// 0, or -1 when memory runs out (the table is unchanged).
int qrv_hash_pool_entries(qrv_hash* table, uint32_t key_len, uint32_t value_len);

// Spreads a new, empty table over 2^shift times its buckets (shift at most
// QRV_HASH_MAX_ORDER_SHIFT) while it keeps the iteration order of its present bucket count. 0, or
// -1 when memory runs out (the table is unchanged).
int qrv_hash_spread(qrv_hash* table, uint32_t shift);
// The bucket count that defines the iteration order.
inline uint32_t qrv_hash_order_buckets(const qrv_hash* table)
{
    return table->m_nbuckets >> table->m_order_shift;
}

// The first entry of one of the chains that iteration-order bucket `bucket` merges (way below
// 2^m_order_shift), null for an empty chain: a walk in iteration order reads these ahead of its
// place to have them fetched before it gets there.
inline qrv_hash_entry* qrv_hash_chain_head(const qrv_hash* table, uint32_t bucket, uint32_t way)
{
    return table->m_buckets[bucket + way * qrv_hash_order_buckets(table)];
}

// An iterator on the first entry in iteration order (current entry null for an empty table);
// null when memory runs out. Entries must not be inserted or removed while it is in use.
qrv_hash_iter* qrv_hash_iter_construct(qrv_hash* table);
// Places an iterator of the caller's on the first entry of the first non-empty bucket from
// bucket on (in iteration order's bucket count); its m_bucket tells which bucket that is.
void qrv_hash_iter_seek(qrv_hash_iter* iter, qrv_hash* table, uint32_t bucket);
// Yields the current entry (null at the end) with its key, key length, value and value length
// through the outputs that are given, and moves on.
qrv_hash_entry* qrv_hash_iter_next(qrv_hash_iter* iter, const void** key = nullptr,
                                   uint32_t* key_len = nullptr, void** value = nullptr,
                                   uint32_t* value_len = nullptr);
void qrv_hash_iter_destruct(qrv_hash_iter* iter);
