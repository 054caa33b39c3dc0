#pragma once
// An HTTPS server for test peers (fake WinRM, fake vSphere, ...): cpp-httplib over TLS with a
// certificate of the test CA, bound to one loopback address on a port picked free at run time
// (or a given one), served by its own thread until Stop or destruction. Handlers are added to
// Http() before Start.
#include "tests/peers/TestCerts.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace kestrin::test {

class HttpsPeer {
public:
    // A server presenting `cert` (certificate and key PEM); `workers` handler threads, so that
    // that many requests can be held at once.
    explicit HttpsPeer(const PemPair& cert, size_t workers = 16);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    httplib::Server& Http() { return *m_server; }

    // Binds address (a loopback address) on port (0: a free one) and starts serving. False when
    // the address and port cannot be bound.
    bool Start(const std::string& address = "127.0.0.1", int port = 0);
    // Stops serving and waits for the handlers; further requests are refused.
    void Stop();

    int Port() const { return m_port; }
    const std::string& Address() const { return m_address; }
    // "https://<address>:<port>", IPv6 addresses in brackets.
    std::string BaseUrl() const;

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::string m_address;
    int m_port = 0;
};

// A certificate of the shared test CA for a server at the given addresses (IP SAN entries and
// the common name of the first).
PemPair ServerCertFor(const std::vector<std::string>& addresses, bool selfSigned = false);

}  // namespace kestrin::test
