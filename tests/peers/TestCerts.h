#pragma once
// Test certificates made at run time with OpenSSL: a CA, a server certificate for the loopback
// addresses and a client certificate, all issued by the CA, plus whatever further certificates a
// test asks for (expired ones, other usages, self-signed ones). Nothing is read from disk.
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrin::test {

enum class KeyType { EcP256, Rsa2048 };

// A certificate and its private key, both PEM (the key unencrypted, PKCS#8).
struct PemPair {
    std::string cert;
    std::string key;
};

enum class ExtKeyUsage { None, Server, Client, ServerAndClient };
enum class KeyUsage { None, DigitalSignature, KeyEnciphermentOnly };

struct CertSpec {
    std::string commonName = "test";
    KeyType keyType = KeyType::EcP256;
    long notBeforeSecs = -3600;        // validity start, relative to now
    long notAfterSecs = 30L * 86400;   // validity end, relative to now
    bool isCa = false;
    bool selfSigned = false;           // signed with its own key instead of the CA's
    ExtKeyUsage extKeyUsage = ExtKeyUsage::None;
    KeyUsage keyUsage = KeyUsage::DigitalSignature;
    std::vector<std::string> dnsNames;  // subjectAltName DNS entries
    std::vector<std::string> ipNames;   // subjectAltName IP entries ("127.0.0.1", "::1")
};

class TestCerts {
public:
    // A fresh CA ("Kestrin Test CA"), server certificate (CN "localhost", SAN localhost,
    // 127.0.0.1 and ::1, server auth) and client certificate (CN "test-client", client auth).
    static TestCerts Generate(KeyType keyType = KeyType::EcP256);
    // One set per process, generated on first use (key generation is the slow part).
    static const TestCerts& Shared();

    // Issues a further certificate from this CA (or self-signed when the CertSpec asks for it).
    PemPair Issue(const CertSpec& spec) const;

    // Writes ca.pem, server.pem, server.key, client.pem and client.key into dir (keys 0600).
    bool WriteFiles(const std::string& dir) const;

    // The server certificate, the CA certificate and the server key in one PEM text, the form
    // of a certificate chain file that also carries its key.
    std::string ServerChainWithKey() const { return server.cert + ca.cert + server.key; }

    // Server context over the server certificate; clients are asked for a certificate
    // verified against the CA when requestClientCert is set (a missing one is still accepted).
    SSL_CTX* NewServerCtx(bool requestClientCert = false) const;
    // Client context that verifies the server against the CA; presents the client
    // certificate when withClientCert is set.
    SSL_CTX* NewClientCtx(bool withClientCert = false) const;

    PemPair ca;
    PemPair server;
    PemPair client;
};

// The SHA-256 fingerprint of a PEM certificate as the configuration writes a pin: upper-case
// hex pairs joined by colons ("AB:CD:..."); empty when the text holds no certificate.
std::string CertSha256Hex(const std::string& certPem);

// The key of a PemPair re-encoded as encrypted PEM (AES-256-CBC) under the password.
std::string EncryptKeyPem(const std::string& keyPem, const std::string& password);

}  // namespace kestrin::test
