#pragma once
// A connected TLS pair over real loopback TCP: both ends are OpenSSL connections over
// non-blocking sockets with the handshake already done. The server end uses the shared test
// server certificate; the client verifies it against the test CA.
#include <cstddef>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrin::test {

struct TlsPairOptions {
    bool clientCert = false;    // the client presents the test client certificate
    int socketBuffer = 0;       // when > 0: SO_SNDBUF and SO_RCVBUF of both sockets, in bytes
                                // (with 1400-byte segments, as on a real network)
    int maxVersion = 0;         // when > 0: highest TLS version (e.g. TLS1_2_VERSION)
};

class TlsPair {
public:
    explicit TlsPair(const TlsPairOptions& options = {});  // throws std::runtime_error
    ~TlsPair();
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

    SSL* server() const { return m_server; }
    SSL* client() const { return m_client; }
    int serverFd() const { return m_serverFd; }
    int clientFd() const { return m_clientFd; }

    // Ends the client's side: with notify a TLS close_notify goes out first, without it the
    // socket is just closed. Further use of client() is not allowed.
    void CloseClient(bool notify);

private:
    SSL_CTX* m_serverCtx = nullptr;
    SSL_CTX* m_clientCtx = nullptr;
    SSL* m_server = nullptr;
    SSL* m_client = nullptr;
    int m_serverFd = -1;
    int m_clientFd = -1;
};

// Plain helpers for a test's peer side, independent of the code under test: move exactly n
// bytes over a non-blocking TLS connection, waiting with poll, giving up after timeoutMs.
// Return the number of bytes moved (n on success).
size_t PeerWrite(SSL* ssl, const void* data, size_t n, int timeoutMs = 30000);
size_t PeerRead(SSL* ssl, void* data, size_t n, int timeoutMs = 30000);

}  // namespace kestrin::test
