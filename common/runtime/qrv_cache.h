#pragma once
// qrv_cache: least-recently-used cache of fixed-width keys (16 bytes unless the cache is made
// with another width, up to 128) over a qrv_hash, with an optional maximum
// entry count (0 = unbounded). Each entry's value is a node of a doubly linked age list holding a
// the caller's value word (a pointer); the key is the table entry's. Inserting into a full cache first
// evicts the least recently used entry.
//
// Values the cache drops on its own (an evicted entry, or the old value word of a re-inserted key
// when it differs from the new one) are handed back through the release callback, so an owner
// that stores pointers can free what they point at. qrv_cache_delete and qrv_cache_clear hand
// nothing back: their caller releases its values first.
//
// No locking: the owner holds its own lock around every operation and every iteration.
#include "common/runtime/qrv_hash.h"

#include <cstdint>

constexpr uint32_t QRV_CACHE_KEY_LEN = 16;       // the default key width (addresses)
constexpr uint32_t QRV_CACHE_MAX_KEY_LEN = 128;  // the widest key (device ids)

// The value of a cache entry in its table. The entry's key, which the table keeps right before
// its value, is the node's key too (qrv_cache_node_key): a node and its entry of a 16-byte key
// make 64 bytes, one cache line in the table's pool.
struct qrv_cache_node {
    qrv_cache_node* m_older;  // next older node, null at the oldest end
    qrv_cache_node* m_newer;  // next newer node, null at the newest end
    void* m_value;            // the caller's value word
    uint32_t m_key_len;       // the cache's key width
};

// The key of a node (m_key_len bytes).
inline const uint8_t* qrv_cache_node_key(const qrv_cache_node* node)
{
    return reinterpret_cast<const uint8_t*>(node) - qrv_hash_key_area(node->m_key_len);
}

// Called with the key and value word of an entry the cache dropped by itself, after the entry
// has left the cache (the callback may use the cache).
using qrv_cache_release_fn = void (*)(const uint8_t* key, void* value, void* arg);

struct qrv_cache {
    qrv_alloc_stats* m_alloc;
    qrv_hash* m_table;         // entries: key -> qrv_cache_node
    uint32_t m_key_len;        // every key's width
    qrv_cache_node* m_newest;  // most recently inserted or touched
    qrv_cache_node* m_oldest;
    uint32_t m_count;
    uint32_t m_max;            // 0 = unbounded
    qrv_cache_release_fn m_release;
    void* m_release_arg;
};

// Makes a cache whose keys are key_len bytes (1 to 128); the bucket count is rounded down to a
// power of two (no warning). Null on failure (Error line when the table cannot be made).
qrv_cache* qrv_cache_construct(qrv_alloc_stats* stats, uint32_t max_count, uint32_t nbuckets,
                               qrv_cache_release_fn release = nullptr, void* release_arg = nullptr,
                               uint32_t key_len = QRV_CACHE_KEY_LEN);
// Frees the cache and its entries (values are not handed back).
void qrv_cache_destruct(qrv_cache* cache);

// Inserts the key with the value word *value as the newest entry, replacing an entry of the key
// and evicting the oldest entry when the cache is full. 0, or -1 on failure (Error line).
int qrv_cache_insert(qrv_cache* cache, const uint8_t* key, void* const* value);

// -1 when the key is absent. Otherwise moves the entry to the newest end when touch is set, sets
// *value_out (when given) to the address of the entry's value word, which the caller may read
// and overwrite, and returns 0.
int qrv_cache_find(qrv_cache* cache, const uint8_t* key, void*** value_out, int touch);

// Removes the entry of a key. 0, or -1 when absent. The value is not handed back.
int qrv_cache_delete(qrv_cache* cache, const uint8_t* key, uint32_t key_len);

// Removes every entry; the caller first releases whatever its values refer to.
void qrv_cache_clear(qrv_cache* cache);

// An iterator over every entry in bucket order (not age order); read each entry's node with
// qrv_cache_entry_node. Null when memory runs out. Free it with qrv_hash_iter_destruct.
qrv_hash_iter* qrv_cache_iter_ll_construct(qrv_cache* cache);

inline qrv_cache_node* qrv_cache_entry_node(qrv_hash_entry* entry)
{
    return static_cast<qrv_cache_node*>(qrv_hash_entry_value(entry));
}

// A walk in bucket order asks for what it reads next to be fetched ahead: the entries heading
// the chains of an iteration-order bucket, and a few buckets later the caller's values those
// entries point at (read from the entries, by then fetched), each value taken as value_bytes
// from its address. Only hints: nothing is changed and any bucket index may be given (past the
// end: nothing). Under the owner's lock, as every operation.
void qrv_cache_prefetch_entries(const qrv_cache* cache, uint32_t bucket);
void qrv_cache_prefetch_values(const qrv_cache* cache, uint32_t bucket, uint32_t value_bytes);
