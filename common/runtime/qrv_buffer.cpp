/*
 * Keeps a growable NUL-terminated text buffer whose record and data are allocated and freed
 * through the qrv_alloc statistics. Appending and formatted printing grow it by copying into a
 * larger block in qrv_string_buffer_resize, with the new size chosen by
 * qrv_string_buffer_next_capacity. A failed growth keeps the existing text and returns -1.
 */
#include "common/runtime/qrv_buffer.h"

#include "common/runtime/KaLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

qrv_string_buffer* qrv_string_buffer_construct(qrv_alloc_stats* stats, size_t capacity)
{
    // A zero capacity becomes 1, so there is always room for the NUL written below.
    if (capacity == 0)
        capacity = 1;
    auto* buf = static_cast<qrv_string_buffer*>(qrv_malloc(stats, sizeof(qrv_string_buffer)));
    if (!buf)
        return nullptr;
    buf->m_data = static_cast<char*>(qrv_malloc(stats, capacity));
    if (!buf->m_data) {
        qrv_free(stats, buf, sizeof(qrv_string_buffer));
        return nullptr;
    }
    buf->m_alloc = stats;
    buf->m_data[0] = '\0';
    buf->m_capacity = capacity;
    buf->m_length = 0;
    return buf;
}

void qrv_string_buffer_destruct(qrv_string_buffer* buf)
{
    if (!buf)
        return;
    qrv_free(buf->m_alloc, buf->m_data, buf->m_capacity);
    qrv_free(buf->m_alloc, buf, sizeof(qrv_string_buffer));
}

size_t qrv_string_buffer_next_capacity(size_t capacity, size_t requested)
{
    // A request at least as big as the buffer is added whole; otherwise the buffer doubles up to
    // the limit and grows by a fixed step beyond it.
    if (requested >= capacity)
        return capacity + requested;
    if (capacity <= QRV_STRING_BUFFER_DOUBLING_LIMIT)
        return 2 * capacity;
    return capacity + QRV_STRING_BUFFER_STEP;
}

int qrv_string_buffer_resize(qrv_string_buffer* buf, size_t requested)
{
    size_t capacity = qrv_string_buffer_next_capacity(buf->m_capacity, requested);
    if (capacity <= buf->m_capacity)
        return -1;  // size arithmetic wrapped
    char* data = static_cast<char*>(qrv_malloc(buf->m_alloc, capacity));
    if (!data)
        return -1;
    memcpy(data, buf->m_data, buf->m_length);
    data[buf->m_length] = '\0';
    qrv_free(buf->m_alloc, buf->m_data, buf->m_capacity);
    buf->m_data = data;
    buf->m_capacity = capacity;
    return 0;
}

int qrv_string_buffer_append(qrv_string_buffer* buf, const char* text)
{
    if (!buf || !text)
        return 0;
    const size_t len = strlen(text);
    // For example, a capacity of 16 holding 10 characters has room for 5; appending 20 asks for 16
    // + 20 = 36, which then holds 25 more.
    while (buf->m_capacity - buf->m_length - 1 < len) {
        if (qrv_string_buffer_resize(buf, len) != 0) {
            KA_LOG_ERROR("__qrv_string_buffer_resize failed\r\n");
            return -1;
        }
    }
    memcpy(buf->m_data + buf->m_length, text, len + 1);
    buf->m_length += len;
    return 0;
}

int qrv_string_buffer_vprintf(qrv_string_buffer* buf, const char* fmt, va_list ap)
{
    if (!buf)
        return 0;
    for (;;) {
        // One byte beyond the NUL always stays free.
        size_t room = buf->m_capacity - buf->m_length - 1;
        va_list aq;
        va_copy(aq, ap);
        // vsnprintf gets a copy of the argument list because a retry after growing formats the
        // same arguments again.
        int n = vsnprintf(buf->m_data + buf->m_length, room, fmt, aq);
        va_end(aq);
        if (n < 0) {
            int err = errno;
            buf->m_data[buf->m_length] = '\0';
            KA_LOG_ERROR("vsnprintf() failed %d\r\n", err);
            return -1;
        }
        // A result equal to or beyond room means the text was cut. The cut part is removed, and
        // because room is always below the capacity, the buffer doubles or grows by a step before
        // the format runs again.
        if (static_cast<size_t>(n) < room) {
            buf->m_length += static_cast<size_t>(n);
            return 0;
        }
        buf->m_data[buf->m_length] = '\0';  // drop the cut text
        if (qrv_string_buffer_resize(buf, room) != 0) {
            KA_LOG_ERROR("__qrv_string_buffer_resize failed\r\n");
            return -1;
        }
    }
}

int qrv_string_buffer_printf(qrv_string_buffer* buf, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = qrv_string_buffer_vprintf(buf, fmt, ap);
    va_end(ap);
    return rc;
}
