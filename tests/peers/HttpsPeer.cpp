/*
 * Wraps a cpp-httplib TLS server for test peers. The constructor loads the PEM certificate and
 * key, sizes the worker pool and sets keep-alive limits. Start binds a port and serves on a
 * separate thread, and Stop, also called by the destructor, ends it. ServerCertFor issues a server
 * certificate for a set of addresses from the shared test CA.
 */
#include "tests/peers/HttpsPeer.h"

#include "tests/peers/FreePort.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

namespace kestrin::test {

HttpsPeer::HttpsPeer(const PemPair& cert, size_t workers)
{
    BIO* certBio = BIO_new_mem_buf(cert.cert.data(), static_cast<int>(cert.cert.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.key.data(), static_cast<int>(cert.key.size()));
    X509* x509 = certBio != nullptr ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certBio);
    BIO_free(keyBio);
    // Both objects are freed before throwing; the free calls accept null.
    if (x509 == nullptr || key == nullptr) {
        X509_free(x509);
        EVP_PKEY_free(key);
        throw std::runtime_error("HttpsPeer: unreadable certificate or key");
    }
    m_server = std::make_unique<httplib::SSLServer>(x509, key);
    X509_free(x509);  // the server's context holds its own references
    EVP_PKEY_free(key);
    if (!m_server->is_valid())
        throw std::runtime_error("HttpsPeer: TLS context refused the certificate");
    // Each server gets its own pool of workers threads, which limits how many handlers can block
    // at once.
    m_server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Long keep-alive keeps a client on one connection, which is what per-connection logons such
    // as FakeWinRm's rely on.
    m_server->set_keep_alive_max_count(1000);
    m_server->set_keep_alive_timeout(30);
}

HttpsPeer::~HttpsPeer()
{
    Stop();
}

bool HttpsPeer::Start(const std::string& address, int port)
{
    if (port == 0)
        port = FreePort().port;
    if (!m_server->bind_to_port(address, port))
        return false;
    m_address = address;
    m_port = port;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Polls for up to 1000 × 5 ms, about 5 s, and returns true even if the server has not reported
    // running by then.
    for (int i = 0; i < 1000 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void HttpsPeer::Stop()
{
    // The joinable check makes a second Stop, for example from the destructor, do nothing.
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

std::string HttpsPeer::BaseUrl() const
{
    const bool v6 = m_address.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
}

PemPair ServerCertFor(const std::vector<std::string>& addresses, bool selfSigned)
{
    CertSpec spec;
    spec.commonName = addresses.empty() ? "localhost" : addresses.front();
    spec.extKeyUsage = ExtKeyUsage::Server;
    spec.ipNames = addresses;
    spec.selfSigned = selfSigned;
    return TestCerts::Shared().Issue(spec);
}

}  // namespace kestrin::test
