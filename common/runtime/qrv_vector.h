#pragma once
// qrv_vector: growable array of fixed-size elements stored by value, contiguously, in insertion
// order (until sorted). The capacity doubles when full. Used by one thread at a time; pointers
// inside an element stay owned by the element's owner.
#include "common/runtime/qrv_alloc.h"

#include <cstdint>

struct qrv_vector {
    qrv_alloc_stats* m_alloc;
    void* m_data;
    uint32_t m_elem_size;  // bytes per element
    uint32_t m_count;      // elements held
    uint32_t m_capacity;   // elements m_data has room for
};

constexpr uint32_t QRV_VECTOR_DEFAULT_CAPACITY = 5;

// Makes an empty vector with room for initial_capacity elements (5 when 0). Null when the
// element size is 0 or memory runs out.
qrv_vector* qrv_vector_construct(qrv_alloc_stats* stats, uint32_t elem_size, uint32_t initial_capacity);
void qrv_vector_destruct(qrv_vector* vec);

// Copies one element (elem_size bytes) to the end, doubling the capacity first when full.
// 0, or -1 when memory runs out (the vector unchanged).
int qrv_vector_add(qrv_vector* vec, const void* elem);
// Adds a text as one element: at most elem_size - 1 bytes of it and a NUL, the rest zeroed.
int qrv_vector_add_str(qrv_vector* vec, const char* text);

// The element at index (no bounds check beyond the caller's count).
inline void* qrv_vector_at(qrv_vector* vec, uint32_t index)
{
    return static_cast<char*>(vec->m_data) + static_cast<size_t>(index) * vec->m_elem_size;
}

using qrv_vector_cmp_fn = int (*)(const void* a, const void* b);
using qrv_vector_drop_fn = void (*)(void* arg, void* elem);

// Sorts in place by cmp (not stable), then keeps the first element of every run that compares
// equal to the last kept one; drop (when given) is called for every dropped element before it
// is overwritten. The count becomes the number kept.
void qrv_vector_sort_uniq(qrv_vector* vec, qrv_vector_cmp_fn cmp, qrv_vector_drop_fn drop, void* arg);
