/*
 * A TLS client for tests that posts XML documents to a server and reads its replies. The
 * constructor connects over TCP to a numeric address, optionally from a chosen local address, and
 * completes a blocking handshake that trusts the shared test CA. On any failure m_ssl stays null;
 * Send then returns false, ReadReply an empty string and WaitClosed true. ReadReply keeps unread
 * bytes in m_pending across calls, so replies that arrive together are returned one per call.
 */
#include "tests/peers/XmlApiPoster.h"

#include "tests/peers/TestCerts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::test {

namespace {

// AI_NUMERICHOST means no name lookup is done: host and localAddress must be literal addresses.
// Only the first result is tried. Binding the local address with port 0 lets the kernel pick the
// port. Returns -1 on any failure.
int ConnectTcp(const std::string& host, uint16_t port, const std::string& localAddress)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addrinfo* local = nullptr;
    if (fd >= 0 && !localAddress.empty() &&
        (getaddrinfo(localAddress.c_str(), "0", &hints, &local) != 0 ||
         bind(fd, local->ai_addr, local->ai_addrlen) != 0)) {
        close(fd);
        fd = -1;
    }
    if (local != nullptr)
        freeaddrinfo(local);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

void SetRecvTimeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

XmlApiPoster::XmlApiPoster(const std::string& host, uint16_t port, bool clientCert,
                           const std::string& localAddress)
{
    // A server that closes the connection (a refused peer) must fail the write, not end the
    // process.
    signal(SIGPIPE, SIG_IGN);
    m_fd = ConnectTcp(host, port, localAddress);
    if (m_fd < 0)
        return;
    SetRecvTimeout(m_fd, 10000);
    m_ctx = TestCerts::Shared().NewClientCtx(clientCert);
    SSL* ssl = m_ctx != nullptr ? SSL_new(m_ctx) : nullptr;
    if (ssl == nullptr)
        return;
    SSL_set_fd(ssl, m_fd);
    // The error queue is cleared so a failed handshake leaves nothing behind for later OpenSSL
    // calls in this thread.
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    m_ssl = ssl;
}

XmlApiPoster::~XmlApiPoster()
{
    if (m_ssl != nullptr) {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
    }
    if (m_ctx != nullptr)
        SSL_CTX_free(m_ctx);
    if (m_fd >= 0)
        close(m_fd);
}

// Returns false at the first failed write; part of the data may already have gone out by then.
bool XmlApiPoster::Send(const std::string& bytes)
{
    if (m_ssl == nullptr)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        int n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns everything up to and including the first "</uid-response>" and leaves any bytes after it
// for the next call. A time-out or a closed connection gives an empty string, while anything
// already buffered stays.
std::string XmlApiPoster::ReadReply(int timeoutMs)
{
    static const std::string kEnd = "</uid-response>";
    if (m_ssl == nullptr)
        return std::string();
    SetRecvTimeout(m_fd, timeoutMs);
    for (;;) {
        size_t at = m_pending.find(kEnd);
        if (at != std::string::npos) {
            std::string reply = m_pending.substr(0, at + kEnd.size());
            m_pending.erase(0, at + kEnd.size());
            return reply;
        }
        char buf[4096];
        int n = SSL_read(m_ssl, buf, sizeof(buf));
        if (n <= 0) {
            ERR_clear_error();
            return std::string();
        }
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

// Reads and discards data until a read fails. The result is true unless that failure was the
// receive time-out, so a close_notify, a reset or the end of the stream all count as closed.
bool XmlApiPoster::WaitClosed(int timeoutMs)
{
    if (m_ssl == nullptr)
        return true;
    SetRecvTimeout(m_fd, timeoutMs);
    char buf[256];
    for (;;) {
        int n = SSL_read(m_ssl, buf, sizeof(buf));
        if (n > 0)
            continue;
        int err = SSL_get_error(m_ssl, n);
        ERR_clear_error();
        // A receive time-out shows as a syscall error with EAGAIN: the connection is still open.
        return !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

std::string XmlApiDoc(const std::string& sections)
{
    return "<uid-message>\n<version>2.0</version>\n<type>update</type>\n<payload>\n" + sections +
           "</payload>\n</uid-message>\n";
}

}  // namespace kestrin::test
