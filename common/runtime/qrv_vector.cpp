/*
 * Implements the growable vector: construct allocates the header and an element buffer, add and
 * add_str fill the next slot after Reserve makes room, and sort_uniq sorts in place and compacts.
 * Every qrv_free is passed the byte size the block was allocated with, so m_elem_size and
 * m_capacity must stay in step with m_data.
 */
#include "common/runtime/qrv_vector.h"

#include <cstdlib>
#include <cstring>

qrv_vector* qrv_vector_construct(qrv_alloc_stats* stats, uint32_t elem_size, uint32_t initial_capacity)
{
    if (elem_size == 0)
        return nullptr;
    if (initial_capacity == 0)
        initial_capacity = QRV_VECTOR_DEFAULT_CAPACITY;
    auto* vec = static_cast<qrv_vector*>(qrv_malloc(stats, sizeof(qrv_vector)));
    if (!vec)
        return nullptr;
    // The size_t widening keeps elem_size times capacity from wrapping in 32 bits.
    vec->m_data = qrv_malloc(stats, size_t{elem_size} * initial_capacity);
    if (!vec->m_data) {
        qrv_free(stats, vec, sizeof(qrv_vector));
        return nullptr;
    }
    vec->m_alloc = stats;
    vec->m_elem_size = elem_size;
    vec->m_count = 0;
    vec->m_capacity = initial_capacity;
    return vec;
}

void qrv_vector_destruct(qrv_vector* vec)
{
    if (!vec)
        return;
    qrv_free(vec->m_alloc, vec->m_data, size_t{vec->m_elem_size} * vec->m_capacity);
    qrv_free(vec->m_alloc, vec, sizeof(qrv_vector));
}

// Makes room for one more element; 0 or -1.
static int Reserve(qrv_vector* vec)
{
    if (vec->m_count < vec->m_capacity)
        return 0;
    // Reserve only grows when count equals capacity, so doubling count doubles capacity (5, 10,
    // 20); beyond UINT32_MAX / 2 the doubling would wrap.
    if (vec->m_count > UINT32_MAX / 2)
        return -1;
    uint32_t capacity = vec->m_count * 2;
    void* data = qrv_malloc(vec->m_alloc, size_t{vec->m_elem_size} * capacity);
    if (!data)
        return -1;
    memcpy(data, vec->m_data, size_t{vec->m_elem_size} * vec->m_count);
    // The old buffer is freed only after the copy; on a failed allocation the vector stays
    // unchanged.
    qrv_free(vec->m_alloc, vec->m_data, size_t{vec->m_elem_size} * vec->m_capacity);
    vec->m_data = data;
    vec->m_capacity = capacity;
    return 0;
}

int qrv_vector_add(qrv_vector* vec, const void* elem)
{
    if (Reserve(vec) != 0)
        return -1;
    memcpy(qrv_vector_at(vec, vec->m_count), elem, vec->m_elem_size);
    vec->m_count++;
    return 0;
}

int qrv_vector_add_str(qrv_vector* vec, const char* text)
{
    if (Reserve(vec) != 0)
        return -1;
    char* slot = static_cast<char*>(qrv_vector_at(vec, vec->m_count));
    memset(slot, 0, vec->m_elem_size);
    // The length is bounded by elem_size - 1, so the memset byte at the end stays NUL: with
    // elem_size 8, "abcdefghij" is stored as "abcdefg".
    size_t len = strnlen(text, vec->m_elem_size - 1);
    memcpy(slot, text, len);
    vec->m_count++;
    return 0;
}

void qrv_vector_sort_uniq(qrv_vector* vec, qrv_vector_cmp_fn cmp, qrv_vector_drop_fn drop, void* arg)
{
    if (vec->m_count < 2)
        return;
    qsort(vec->m_data, vec->m_count, vec->m_elem_size, cmp);
    uint32_t kept = 0;
    // kept is the index of the last element kept; sorted 1,1,2,2,3 becomes 1,2,3 with a count of
    // 3.
    for (uint32_t i = 1; i < vec->m_count; i++) {
        void* elem = qrv_vector_at(vec, i);
        if (cmp(qrv_vector_at(vec, kept), elem) == 0) {
            if (drop)
                drop(arg, elem);
            continue;
        }
        if (++kept != i)
            memcpy(qrv_vector_at(vec, kept), elem, vec->m_elem_size);
    }
    vec->m_count = kept + 1;
}
