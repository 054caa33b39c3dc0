/*
 * Moves exact byte counts over an OpenSSL connection within an overall limit of
 * QRV_SSL_TRANSFER_LIMIT_SECS, counted from the start of each call. When the TLS layer asks to
 * wait, the socket is polled in slices of g_sslWaitSliceMs. Reads wait through
 * qrv_ssl_check_socket_read. Writes go in chunks of QRV_SSL_WRITE_CHUNK and wait through
 * WaitForWrite, with a cap on consecutive stalls. Classify sorts each failure into waiting, a
 * closed connection, or a hard error. The clock and the slice length are atomics that any thread
 * can set.
 */
#include "common/runtime/qrv_ssl.h"

#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace {

// When this is null, qrv_ssl_now falls back to the monotonic clock.
std::atomic<uint32_t (*)()> g_sslClock{nullptr};
std::atomic<int> g_sslWaitSliceMs{1000};

uint32_t MonotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

// Unsigned subtraction keeps the elapsed time right when the 32-bit count wraps: a start of
// 0xFFFFFFFE and a now of 1 give 3. Here the exact limit still counts as time left, while
// qrv_ssl_check_socket_read stops at it.
bool TimeLeft(uint32_t start) { return qrv_ssl_now() - start <= QRV_SSL_TRANSFER_LIMIT_SECS; }

// How a failed SSL_read/SSL_write is handled.
enum class Failure { Wait, Closed, Hard };

Failure Classify(int tlsError, int result)
{
    if (tlsError == SSL_ERROR_WANT_READ || tlsError == SSL_ERROR_WANT_WRITE)
        return Failure::Wait;
    // A clean close by the peer, or a zero result, ends the transfer without a log line.
    // SSL_ERROR_SSL and SSL_ERROR_SYSCALL leave the connection unusable: never retried.
    if (tlsError == SSL_ERROR_ZERO_RETURN || result == 0)
        return Failure::Closed;
    return Failure::Hard;
}

// Waits up to QRV_SSL_WRITE_MAX_WAITS slices for the socket to accept more data (or, when the
// TLS layer needs to read first, to become readable).
void WaitForWrite(SSL* ssl, int tlsError)
{
    // A write can need the peer's data first (SSL_ERROR_WANT_READ), so readability is awaited
    // then.
    const short events = tlsError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    for (int waits = 0; waits < QRV_SSL_WRITE_MAX_WAITS;) {
        int fd = SSL_get_wfd(ssl);
        if (fd < 0) {
            KA_LOG_ERROR("Failed to get an SSL write FD %d\r\n", fd);
            return;
        }
        struct pollfd p = {fd, events, 0};
        // A return of 0 means the slice passed with no readiness, and it counts as one wait.
        int r = poll(&p, 1, g_sslWaitSliceMs.load());
        if (r < 0) {
            KA_LOG_ERROR("select() error %d for write FD %d\n\r\n",
                         static_cast<int>(kestrin::WinErrorFromErrno(errno)), fd);
            // After a poll error, sleeping one slice keeps the loop from spinning. A slice of 2500
            // ms becomes 2 s plus 500000000 ns, because nanosleep rejects a tv_nsec of 1e9 or
            // more.
            struct timespec ts = {0, static_cast<long>(g_sslWaitSliceMs.load()) * 1000000L};
            while (ts.tv_nsec >= 1000000000L) {
                ts.tv_nsec -= 1000000000L;
                ++ts.tv_sec;
            }
            nanosleep(&ts, nullptr);
            ++waits;
            continue;
        }
        if (r > 0) {
            KA_LOG_DEBUG("SSL write FD %d is now ready for more writes\r\n", fd);
            return;
        }
        ++waits;
    }
    // The caller's retry loop goes on whether or not the socket became ready.
    KA_LOG_DEBUG("SSL write failed after 45s\r\n");
}

}  // namespace

uint32_t qrv_ssl_now()
{
    // The pointer is loaded once, so the null test and the call use the same clock.
    auto clock = g_sslClock.load();
    return clock ? clock() : MonotonicSeconds();
}

void qrv_ssl_set_clock(uint32_t (*now)()) { g_sslClock.store(now); }

void qrv_ssl_set_wait_slice_ms(int ms) { g_sslWaitSliceMs.store(ms > 0 ? ms : 1000); }

int qrv_ssl_check_socket_read(SSL* ssl, uint32_t start)
{
    if (qrv_ssl_now() - start >= QRV_SSL_TRANSFER_LIMIT_SECS) {
        KA_LOG_ERROR("qrv_ssl_check_socket_read failed after %us\r\n", QRV_SSL_TRANSFER_LIMIT_SECS);
        return -1;
    }
    for (;;) {
        // A null ssl takes the same error path as a missing descriptor.
        int fd = ssl ? SSL_get_rfd(ssl) : -1;
        if (fd < 0) {
            KA_LOG_ERROR("can't get SSL fd\n\r\n");
            return -1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, g_sslWaitSliceMs.load());
        // Hang-up and error conditions count as readable: the next read reports them.
        if (r > 0)
            return 0;
        // errno is saved right after poll, before any logging can change it.
        int err = errno;
        // Timeouts and interrupted polls keep waiting until the limit is reached.
        if (r == 0 || err == EINTR) {
            uint32_t now = qrv_ssl_now();
            KA_LOG_DEBUG("qrv_ssl_check_socket_read: start=%u, now=%u, retval=%u\r\n", start, now,
                         static_cast<unsigned>(r));
            if (now - start >= QRV_SSL_TRANSFER_LIMIT_SECS) {
                KA_LOG_ERROR("qrv_ssl_check_socket_read failed after %us\r\n",
                             QRV_SSL_TRANSFER_LIMIT_SECS);
                return -1;
            }
            continue;
        }
        KA_LOG_ERROR("qrv_ssl_check_socket_read failed: %u(%s)\r\n", static_cast<unsigned>(err),
                     strerror(err));
        return -1;
    }
}

int qrv_ssl_readn(SSL* ssl, void* buffer, int n)
{
    if (n < 1)
        return 0;
    if (!ssl || !buffer)
        return -1;
    // The one start time governs both this loop and the waits inside it, so the whole call shares
    // one deadline.
    const uint32_t start = qrv_ssl_now();
    char* p = static_cast<char*>(buffer);
    int left = n;
    while (left > 0 && TimeLeft(start)) {
        // Clearing the error queue and errno makes SSL_get_error and errno describe this SSL_read
        // only.
        ERR_clear_error();
        errno = 0;
        int r = SSL_read(ssl, p, left);
        if (r > 0) {
            p += r;
            left -= r;
            continue;
        }
        // errno is saved before SSL_get_error, which may change it.
        int sysErr = errno;
        int tlsError = SSL_get_error(ssl, r);
        switch (Classify(tlsError, r)) {
        case Failure::Wait:
            if (qrv_ssl_check_socket_read(ssl, start) != 0) {
                // Running out of time is the time-out result: the count read so far.
                if (qrv_ssl_now() - start >= QRV_SSL_TRANSFER_LIMIT_SECS)
                    return n - left;
                KA_LOG_ERROR("Error checking socket read\r\n");
                return -1;
            }
            break;
        case Failure::Closed:
            return -1;
        case Failure::Hard:
            KA_LOG_ERROR("SSL read error: %d-%d!\r\n", tlsError,
                         static_cast<int>(kestrin::WinErrorFromErrno(sysErr)));
            return -1;
        }
    }
    // The loop also ends when time runs out, and then the partial count is returned.
    return n - left;
}

int qrv_ssl_writen(SSL* ssl, const void* buffer, int n)
{
    if (n < 1)
        return 0;
    if (!ssl || !buffer)
        return -1;
    const uint32_t start = qrv_ssl_now();
    const char* p = static_cast<const char*>(buffer);
    int left = n;
    int retries = 0;
    while (left > 0 && TimeLeft(start)) {
        int chunk = left < QRV_SSL_WRITE_CHUNK ? left : QRV_SSL_WRITE_CHUNK;
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(ssl, p, chunk);
        if (r > 0) {
            p += r;
            left -= r;
            // The reset means QRV_SSL_WRITE_MAX_RETRIES limits only consecutive stalls, not stalls
            // over the whole write.
            retries = 0;
            continue;
        }
        // errno is converted before SSL_get_error can change it.
        int sysErr = static_cast<int>(kestrin::WinErrorFromErrno(errno));
        int tlsError = SSL_get_error(ssl, r);
        switch (Classify(tlsError, r)) {
        case Failure::Wait:
            break;
        case Failure::Closed:
            return -1;
        case Failure::Hard:
            KA_LOG_ERROR("SSL write error: %d-%d!\r\n", tlsError, sysErr);
            return -1;
        }
        if (++retries > QRV_SSL_WRITE_MAX_RETRIES) {
            KA_LOG_ERROR("Error writing %u bytes\r\n", static_cast<unsigned>(n));
            return -1;
        }
        KA_LOG_DEBUG("trying to write %u bytes in %d try. %d written, %d left\r\n",
                     static_cast<unsigned>(n), retries, r, left);
        KA_LOG_DEBUG("SSL write error during retry: %d-%d!\r\n", tlsError, sysErr);
        WaitForWrite(ssl, tlsError);
    }
    // As in qrv_ssl_readn, running out of time returns the count written so far, not -1.
    return n - left;
}
