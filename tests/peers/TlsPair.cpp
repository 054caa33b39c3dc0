/*
 * Builds both ends of a TLS connection inside one process and one thread, over a real loopback TCP
 * connection. The constructor listens on an ephemeral loopback port, connects and accepts. It then
 * switches both sockets to non-blocking and steps the client and server handshakes in turn until
 * both finish. The shared test certificates supply both contexts. PeerWrite and PeerRead move data
 * over such non-blocking connections through Transfer, which retries with poll until a deadline.
 */
#include "tests/peers/TlsPair.h"

#include "tests/peers/TestCerts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kestrin::test {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("TlsPair: " + what); }

// Small buffers, and segments well below them: loopback's segment size (64 KiB) is larger than
// such a buffer, and a receive window smaller than one segment leaves the sender waiting for
// TCP's persist timer, which backs off to minutes. Called before listen and connect.
void SetBuffers(int fd, int size)
{
    if (size > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        int segment = 1400;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
    }
}

// Non-blocking mode lets one thread drive both ends. TCP_NODELAY sends small TLS records at once
// instead of holding them back under Nagle's algorithm.
void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Waits for what the TLS layer asked for; false once the deadline has passed.
bool WaitFor(SSL* ssl, int tlsError, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    // A WANT_WRITE waits for the socket to become writable; anything else waits for readable data.
    // The wait lasts at most the time left before the deadline.
    struct pollfd p = {SSL_get_fd(ssl), static_cast<short>(tlsError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, static_cast<int>(left.count())) >= 0;
}

// Moves the bytes in as many partial calls as needed. ERR_clear_error runs before each call
// because SSL_get_error consults the error queue. A WANT result waits and retries. Any other
// failure, such as the peer's close_notify, ends the loop, and so does the deadline; the count so
// far is returned, so 60 of 100 bytes gives 60.
size_t Transfer(SSL* ssl, char* data, size_t n, int timeoutMs, bool writing)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < n) {
        ERR_clear_error();
        size_t moved = 0;
        int r = writing ? SSL_write_ex(ssl, data + done, n - done, &moved)
                        : SSL_read_ex(ssl, data + done, n - done, &moved);
        if (r == 1) {
            done += moved;
            continue;
        }
        int err = SSL_get_error(ssl, r);
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !WaitFor(ssl, err, deadline))
            break;
    }
    return done;
}

}  // namespace

TlsPair::TlsPair(const TlsPairOptions& options)
{
    const TestCerts& certs = TestCerts::Shared();
    m_serverCtx = certs.NewServerCtx(options.clientCert);
    m_clientCtx = certs.NewClientCtx(options.clientCert);
    // Applied to both contexts, so neither side can negotiate above the limit.
    if (options.maxVersion > 0) {
        SSL_CTX_set_max_proto_version(m_serverCtx, options.maxVersion);
        SSL_CTX_set_max_proto_version(m_clientCtx, options.maxVersion);
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        Fail("socket");
    SetBuffers(listener, options.socketBuffer);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // Port zero in the zeroed address lets the kernel choose a port. getsockname then writes that
    // port back into addr, and the connect below reuses it.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        Fail("listen");
    }
    m_clientFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetBuffers(m_clientFd, options.socketBuffer);
    // connect still blocks here and completes against the listen backlog before accept is called,
    // which is why a single thread can do both.
    if (m_clientFd < 0 || connect(m_clientFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(listener);
        Fail("connect");
    }
    m_serverFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener is needed only for this one accept.
    close(listener);
    if (m_serverFd < 0)
        Fail("accept");
    SetNonBlocking(m_serverFd);
    SetNonBlocking(m_clientFd);

    m_server = SSL_new(m_serverCtx);
    m_client = SSL_new(m_clientCtx);
    if (!m_server || !m_client)
        Fail("SSL_new");
    SSL_set_fd(m_server, m_serverFd);
    SSL_set_fd(m_client, m_clientFd);
    // The client checks that the server certificate names localhost, which the shared server
    // certificate carries as a DNS name.
    SSL_set1_host(m_client, "localhost");
    SSL_set_accept_state(m_server);
    SSL_set_connect_state(m_client);

    // Both ends in this thread: step each until neither needs anything more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool serverDone = false, clientDone = false;
    // Each round calls SSL_do_handshake on the client, then on the server. On non-blocking sockets
    // each call goes as far as the available data allows and reports WANT_READ or WANT_WRITE.
    // Alternating lets each end consume what the other just sent.
    while (!serverDone || !clientDone) {
        if (std::chrono::steady_clock::now() > deadline)
            Fail("handshake timed out");
        for (SSL* ssl : {m_client, m_server}) {
            bool& done = ssl == m_client ? clientDone : serverDone;
            if (done)
                continue;
            ERR_clear_error();
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                done = true;
                continue;
            }
            int err = SSL_get_error(ssl, r);
            // Any other result, such as a certificate that fails verification, aborts with the
            // first queued OpenSSL error.
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof(text));
                Fail(std::string("handshake: ") + text);
            }
        }
        if (!serverDone || !clientDone) {
            struct pollfd p[2] = {{m_serverFd, POLLIN, 0}, {m_clientFd, POLLIN, 0}};
            // Only a short pause until either socket has data; the result is not needed because
            // every round retries both ends anyway.
            poll(p, 2, 10);
        }
    }
}

// The SSL objects are freed before their sockets. SSL_set_fd leaves the descriptors open when the
// SSL object goes, so each one is closed here.
TlsPair::~TlsPair()
{
    if (m_client)
        SSL_free(m_client);
    if (m_server)
        SSL_free(m_server);
    if (m_clientFd >= 0)
        close(m_clientFd);
    if (m_serverFd >= 0)
        close(m_serverFd);
    SSL_CTX_free(m_clientCtx);
    SSL_CTX_free(m_serverCtx);
}

// A single SSL_shutdown sends close_notify without waiting for the server's reply. The members are
// reset so the destructor does not free or close them a second time.
void TlsPair::CloseClient(bool notify)
{
    if (notify && m_client)
        SSL_shutdown(m_client);
    if (m_client)
        SSL_free(m_client);
    m_client = nullptr;
    if (m_clientFd >= 0)
        close(m_clientFd);
    m_clientFd = -1;
}

// The const_cast only lets writes share Transfer with reads; when writing, the data is read and
// never changed.
size_t PeerWrite(SSL* ssl, const void* data, size_t n, int timeoutMs)
{
    return Transfer(ssl, static_cast<char*>(const_cast<void*>(data)), n, timeoutMs, true);
}

size_t PeerRead(SSL* ssl, void* data, size_t n, int timeoutMs)
{
    return Transfer(ssl, static_cast<char*>(data), n, timeoutMs, false);
}

}  // namespace kestrin::test
