#pragma once
// An XML API client for tests and benchmarks: connects over TLS (with the shared test client
// certificate, or without one), posts documents and reads <uid-response> replies.
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrin::test {

class XmlApiPoster {
public:
    // Connects to host:port (from localAddress when given) and runs the handshake; Connected()
    // tells whether it worked.
    XmlApiPoster(const std::string& host, uint16_t port, bool clientCert = true,
                 const std::string& localAddress = std::string());
    ~XmlApiPoster();
    XmlApiPoster(const XmlApiPoster&) = delete;
    XmlApiPoster& operator=(const XmlApiPoster&) = delete;

    bool Connected() const { return m_ssl != nullptr; }
    // Writes the bytes; false when the connection failed.
    bool Send(const std::string& bytes);
    // The next whole reply (up to and including "</uid-response>"), or "" when none came
    // within the time (or the server closed the connection).
    std::string ReadReply(int timeoutMs = 10000);
    std::string Post(const std::string& doc, int timeoutMs = 10000)
    {
        return Send(doc) ? ReadReply(timeoutMs) : std::string();
    }
    // True when the server closes the connection within the time.
    bool WaitClosed(int timeoutMs = 10000);

private:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    std::string m_pending;
};

// A <uid-message> document around the payload sections.
std::string XmlApiDoc(const std::string& sections);

}  // namespace kestrin::test
