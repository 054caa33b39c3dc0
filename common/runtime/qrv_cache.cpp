#include "common/runtime/qrv_cache.h"

#include "common/runtime/KaLog.h"

#include <cstring>

namespace {

constexpr uint32_t kSpreadShift = 2;

}  // namespace

qrv_cache* qrv_cache_construct(qrv_alloc_stats* stats, uint32_t max_count, uint32_t nbuckets,
                               qrv_cache_release_fn release, void* release_arg, uint32_t key_len)
{
    if (key_len == 0 || key_len > QRV_CACHE_MAX_KEY_LEN)
        return nullptr;
    auto* cache = static_cast<qrv_cache*>(qrv_calloc(stats, sizeof(qrv_cache)));
    if (!cache)
        return nullptr;
    // Rounded here, so the table itself has no reason to warn.
    cache->m_table = qrv_hash_construct(stats, qrv_hash_round_buckets(nbuckets), nullptr, nullptr);
    if (!cache->m_table) {
        KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
        qrv_free(stats, cache, sizeof(qrv_cache));
        return nullptr;
    }
    // A cache holds up to four entries a bucket of its order; spread over four times the buckets,
    // a lookup walks about one entry instead of two or three, each a cache miss in a large
    // table. The iteration order stays that of the bucket count asked for. Without the memory
    // for it, the cache works unspread.
    (void)qrv_hash_spread(cache->m_table, kSpreadShift);
    // Every entry has the same size: they come from the table's pool, each in one cache line
    // (16-byte keys), without an allocator header. Without the memory for it, entries are made
    // one by one.
    (void)qrv_hash_pool_entries(cache->m_table, key_len, sizeof(qrv_cache_node));
    cache->m_alloc = stats;
    cache->m_key_len = key_len;
    cache->m_max = max_count;
    cache->m_release = release;
    cache->m_release_arg = release_arg;
    return cache;
}

void qrv_cache_destruct(qrv_cache* cache)
{
    if (!cache)
        return;
    qrv_hash_destruct(cache->m_table);
    qrv_free(cache->m_alloc, cache, sizeof(qrv_cache));
}

static void Unlink(qrv_cache* cache, qrv_cache_node* node)
{
    if (node->m_newer)
        node->m_newer->m_older = node->m_older;
    else
        cache->m_newest = node->m_older;
    if (node->m_older)
        node->m_older->m_newer = node->m_newer;
    else
        cache->m_oldest = node->m_newer;
}

static void LinkNewest(qrv_cache* cache, qrv_cache_node* node)
{
    node->m_newer = nullptr;
    node->m_older = cache->m_newest;
    if (cache->m_newest)
        cache->m_newest->m_newer = node;
    else
        cache->m_oldest = node;
    cache->m_newest = node;
}

// A 16-byte key as two numbers that compare as memcmp compares the bytes.
struct Key16 {
    uint64_t hi, lo;
};
static inline Key16 LoadKey16(const uint8_t* p)
{
    uint64_t hi, lo;
    memcpy(&hi, p, 8);
    memcpy(&lo, p + 8, 8);
    return {__builtin_bswap64(hi), __builtin_bswap64(lo)};
}

static qrv_cache_node* FindNode(qrv_cache* cache, const uint8_t* key, uint32_t key_len)
{
    if (key_len != QRV_CACHE_KEY_LEN || cache->m_key_len != QRV_CACHE_KEY_LEN) {
        qrv_hash_entry* e = qrv_hash_find(cache->m_table, key, key_len);
        return e ? qrv_cache_entry_node(e) : nullptr;
    }
    // The lookup of every change: the chain walk of qrv_hash_find for the one key width of the
    // address tables, each key compared as two numbers rather than through memcmp. Every entry
    // of the table has this width, so the walk stops at the first key that sorts after it.
    qrv_hash* table = cache->m_table;
    const Key16 k = LoadKey16(key);
    for (qrv_hash_entry* e = table->m_buckets[qrv_hash_func16(key) & (table->m_nbuckets - 1)];
         e != nullptr; e = e->m_next) {
        const Key16 ek = LoadKey16(qrv_hash_entry_key(e));
        if (ek.hi == k.hi && ek.lo == k.lo)
            return qrv_cache_entry_node(e);
        if (ek.hi > k.hi || (ek.hi == k.hi && ek.lo > k.lo))
            return nullptr;
    }
    return nullptr;
}

// Takes an entry (found at link) out of the age list and the table; returns its value word.
static void* RemoveEntry(qrv_cache* cache, qrv_hash_entry* e, qrv_hash_entry** link)
{
    qrv_cache_node* node = qrv_cache_entry_node(e);
    void* value = node->m_value;
    Unlink(cache, node);
    cache->m_count--;
    qrv_hash_free_entry(cache->m_table, e, link);
    return value;
}

int qrv_cache_insert(qrv_cache* cache, const uint8_t* key, void* const* value)
{
    // A re-inserted key gets the new value and becomes the newest entry.
    qrv_hash_entry** link;
    if (qrv_hash_entry* e = qrv_hash_find_slot(cache->m_table, key, cache->m_key_len, &link)) {
        void* oldValue = RemoveEntry(cache, e, link);
        if (cache->m_release && oldValue != *value)
            cache->m_release(key, oldValue, cache->m_release_arg);
    }

    if (cache->m_max && cache->m_count >= cache->m_max && cache->m_oldest) {
        uint8_t evictedKey[QRV_CACHE_MAX_KEY_LEN];
        memcpy(evictedKey, qrv_cache_node_key(cache->m_oldest), cache->m_key_len);
        void* evictedValue = cache->m_oldest->m_value;
        if (qrv_cache_delete(cache, evictedKey, cache->m_key_len) != 0) {
            KA_LOG_ERROR("qrv_cache_delete() failed\r\n");
            return -1;
        }
        if (cache->m_release)
            cache->m_release(evictedKey, evictedValue, cache->m_release_arg);
    }

    void* area = nullptr;
    if (qrv_hash_insert(cache->m_table, key, cache->m_key_len, nullptr, sizeof(qrv_cache_node),
                        &area) != 0) {
        KA_LOG_ERROR("qrv_hash_insert_n_ret() failed\r\n");
        return -1;
    }
    auto* node = static_cast<qrv_cache_node*>(area);
    LinkNewest(cache, node);
    node->m_key_len = cache->m_key_len;
    node->m_value = *value;
    cache->m_count++;
    return 0;
}

int qrv_cache_find(qrv_cache* cache, const uint8_t* key, void*** value_out, int touch)
{
    qrv_cache_node* node = FindNode(cache, key, cache->m_key_len);
    if (!node)
        return -1;
    if (touch && node != cache->m_newest) {
        Unlink(cache, node);
        LinkNewest(cache, node);
    }
    if (value_out)
        *value_out = &node->m_value;
    return 0;
}

int qrv_cache_delete(qrv_cache* cache, const uint8_t* key, uint32_t key_len)
{
    qrv_hash_entry** link;
    qrv_hash_entry* e = qrv_hash_find_slot(cache->m_table, key, key_len, &link);
    if (!e)
        return -1;
    RemoveEntry(cache, e, link);
    return 0;
}

void qrv_cache_clear(qrv_cache* cache)
{
    qrv_hash_clear(cache->m_table);
    cache->m_newest = nullptr;
    cache->m_oldest = nullptr;
    cache->m_count = 0;
}

qrv_hash_iter* qrv_cache_iter_ll_construct(qrv_cache* cache)
{
    return qrv_hash_iter_construct(cache->m_table);
}

void qrv_cache_prefetch_entries(const qrv_cache* cache, uint32_t bucket)
{
    const qrv_hash* table = cache->m_table;
    if (bucket >= qrv_hash_order_buckets(table))
        return;
    for (uint32_t way = 0; way < (1u << table->m_order_shift); way++)
        if (const qrv_hash_entry* e = qrv_hash_chain_head(table, bucket, way))
            __builtin_prefetch(e);
}

void qrv_cache_prefetch_values(const qrv_cache* cache, uint32_t bucket, uint32_t value_bytes)
{
    const qrv_hash* table = cache->m_table;
    if (bucket >= qrv_hash_order_buckets(table))
        return;
    for (uint32_t way = 0; way < (1u << table->m_order_shift); way++) {
        qrv_hash_entry* e = qrv_hash_chain_head(table, bucket, way);
        if (e == nullptr)
            continue;
        // The chain's next entry, when there is one, is fetched now too.
        if (e->m_next != nullptr)
            __builtin_prefetch(e->m_next);
        const char* value = static_cast<const char*>(qrv_cache_entry_node(e)->m_value);
        if (value == nullptr)
            continue;
        // A value may straddle two cache lines.
        __builtin_prefetch(value);
        if (value_bytes > 1)
            __builtin_prefetch(value + value_bytes - 1);
    }
}
