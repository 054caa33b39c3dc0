#pragma once
// Exact-length transfers over an established TLS connection (an OpenSSL connection over a
// non-blocking socket) with bounded waiting. Each transfer has its own limit of 100 seconds;
// waiting is done in one-second poll() slices. The routines never close the connection.
#include <cstdint>

typedef struct ssl_st SSL;

// The cipher list of every TLS 1.2 link of the system (the agent's and the MDM service's
// servers and the console's clients).
inline constexpr char QRV_SSL_CIPHER_LIST[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:"
    "AES256-SHA256:AES256-SHA:AES128-SHA256:AES128-SHA";

constexpr uint32_t QRV_SSL_TRANSFER_LIMIT_SECS = 100;  // whole transfer of one readn/writen
constexpr int QRV_SSL_WRITE_CHUNK = 1024;              // largest single SSL_write
constexpr int QRV_SSL_WRITE_MAX_RETRIES = 50;          // failed writes in a row
constexpr int QRV_SSL_WRITE_MAX_WAITS = 45;            // wait slices per failed write

// Reads exactly n bytes. Returns n when all arrived; -1 when the connection failed or was
// closed by the peer; 0 to n-1 when the time limit ran out first. n < 1 returns 0 at once.
int qrv_ssl_readn(SSL* ssl, void* buffer, int n);

// Writes exactly n bytes in pieces of at most 1024 bytes. Returns n when all were written;
// -1 on failure (also after more than 50 failed writes in a row); a smaller count when the time
// limit ran out first. n < 1 returns 0 at once.
int qrv_ssl_writen(SSL* ssl, const void* buffer, int n);

// Waits until the connection's socket is readable: 0 when it is, -1 when the limit counted from
// `start` (a qrv_ssl_now() value) has run out or the wait failed.
int qrv_ssl_check_socket_read(SSL* ssl, uint32_t start);

// The clock of the time limits: whole seconds of a monotonic clock, so a change of the wall
// clock never shortens or stretches a transfer.
uint32_t qrv_ssl_now();

// Test hooks: replace the clock (null restores the real one) and the length of one wait slice
// in milliseconds (0 restores 1000), so time-outs can be exercised in well under a second.
void qrv_ssl_set_clock(uint32_t (*now)());
void qrv_ssl_set_wait_slice_ms(int ms);
