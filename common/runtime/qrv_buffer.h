#pragma once
// qrv_string_buffer: growable NUL-terminated text with formatted append. The capacity doubles
// while it is at most 100 MiB and then grows in 10 MiB steps, which keeps appends amortised
// constant without over-allocating very large buffers. Used by one thread at a time.
#include "common/runtime/qrv_alloc.h"

#include <cstdarg>
#include <cstddef>

struct qrv_string_buffer {
    qrv_alloc_stats* m_alloc;
    char* m_data;        // NUL-terminated text
    size_t m_capacity;   // bytes in m_data
    size_t m_length;     // bytes of text, without the NUL
};

constexpr size_t QRV_STRING_BUFFER_DOUBLING_LIMIT = 0x6400000;  // 100 MiB
constexpr size_t QRV_STRING_BUFFER_STEP = 0xA00000;             // 10 MiB

// Makes a buffer holding the empty text with a first block of the given capacity (at least 1;
// the system's users start with 1024). Null when memory runs out.
qrv_string_buffer* qrv_string_buffer_construct(qrv_alloc_stats* stats, size_t capacity);
void qrv_string_buffer_destruct(qrv_string_buffer* buf);

// The capacity that a block of capacity C grows to when requested bytes are asked for:
// up to 100 MiB 2*C when requested < C, else C + requested; above 100 MiB C + 10 MiB when
// requested < C, else C + requested.
size_t qrv_string_buffer_next_capacity(size_t capacity, size_t requested);

// Grows the block by that rule, keeping the text. 0, or -1 when memory runs out (the buffer is
// then unchanged).
int qrv_string_buffer_resize(qrv_string_buffer* buf, size_t requested);

// Appends a NUL-terminated text, growing the block by the rule above (repeatedly, so it always
// grows at least by what the text needs). 0 (also for a null buffer or text), or -1 when the
// buffer cannot grow (Error line); the text held stays intact.
int qrv_string_buffer_append(qrv_string_buffer* buf, const char* text);

// Append formatted text, growing as needed. 0 (also for a null buffer, which does nothing), or
// -1 on a formatting error or when the buffer cannot grow (Error lines); the text held before
// the call stays intact.
int qrv_string_buffer_printf(qrv_string_buffer* buf, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int qrv_string_buffer_vprintf(qrv_string_buffer* buf, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
