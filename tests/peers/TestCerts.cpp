/*
 * Makes certificates and keys with OpenSSL entirely in memory and hands them out as PEM text.
 * MakeCert builds and signs one certificate from a CertSpec. Generate uses it first for a
 * self-signed CA, then, through Issue, for the server and client certificates. Issue reparses the
 * CA's PEM on each call, so a TestCerts needs nothing but its three PemPairs. The same pairs feed
 * the TLS contexts: the server presents its certificate with the CA as chain, and both sides trust
 * the CA. Failures throw std::runtime_error through Fail; WriteFile, WriteFiles and CertSha256Hex
 * report them through their result instead.
 */
#include "tests/peers/TestCerts.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrin::test {

namespace {

// One deleter for the three OpenSSL types, chosen by overload, so each smart pointer below frees
// its object with the matching OpenSSL call.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

// Appends the text of the earliest queued OpenSSL error, cut to 255 characters by
// ERR_error_string_n, and removes that error from the queue.
[[noreturn]] void Fail(const char* what)
{
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof(err));
    throw std::runtime_error(std::string("test certificates: ") + what + ": " + err);
}

KeyPtr NewKey(KeyType type)
{
    EVP_PKEY* key = type == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (!key)
        Fail("key generation");
    return KeyPtr(key);
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // A memory BIO's buffer is not NUL-terminated, so the length it reports bounds the copy.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string CertPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        Fail("PEM_write_bio_X509");
    return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr, const std::string& pass = {})
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Without a cipher the key is written as unencrypted PKCS#8. An empty password passes a null
    // pointer rather than an empty string.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, pass.empty() ? nullptr : pass.data(),
                                              static_cast<int>(pass.size()), nullptr, nullptr) != 1)
        Fail("PEM_write_bio_PKCS8PrivateKey");
    return BioText(bio.get());
}

KeyPtr ParseKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        Fail("PEM_read_bio_PrivateKey");
    return KeyPtr(key);
}

CertPtr ParseCert(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert)
        Fail("PEM_read_bio_X509");
    return CertPtr(cert);
}

// Builds an extension from OpenSSL's configuration syntax ("CA:FALSE", "keyid:always", "hash").
// The issuer and subject are set in the context because the key identifier values are derived from
// them. X509_add_ext stores its own copy, so the local extension is freed.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        Fail("X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

PemPair MakeCert(const CertSpec& spec, X509* caCert, EVP_PKEY* caKey)
{
    KeyPtr key = NewKey(spec.keyType);
    CertPtr cert(X509_new());
    if (!cert)
        Fail("X509_new");
    // Version value 2 means X.509 v3, the version that may carry the extensions added below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the random 128-bit serial positive and within 16 octets when
    // DER-encoded.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets are seconds from now. The defaults, -3600 and 30 days, give a certificate valid from
    // an hour ago. A negative notAfterSecs yields one that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeSecs);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterSecs);
    // The public key must be in place before the extensions, since the "hash" subject key
    // identifier is computed from it.
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kestrin Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
    // With no CA given, as in Generate's first call, the certificate signs itself: the issuer name
    // and the signing key are its own.
    const bool self = spec.selfSigned || !caCert;
    X509* issuer = self ? cert.get() : caCert;
    EVP_PKEY* signer = self ? key.get() : caKey;
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

    AddExt(cert.get(), issuer, NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "CA:FALSE");
    AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
    AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    std::string usage;
    // A CA always gets certificate and CRL signing. Other certificates follow keyUsage, and
    // KeyUsage::None leaves the extension out entirely.
    if (spec.isCa)
        usage = "critical,keyCertSign,cRLSign,digitalSignature";
    else if (spec.keyUsage == KeyUsage::DigitalSignature)
        usage = "critical,digitalSignature,keyEncipherment";
    else if (spec.keyUsage == KeyUsage::KeyEnciphermentOnly)
        usage = "critical,keyEncipherment";
    if (!usage.empty())
        AddExt(cert.get(), issuer, NID_key_usage, usage);
    // The table is indexed by the enum's value: Server is 1 and selects "serverAuth", while
    // ServerAndClient (3) selects both. The empty entry for None is skipped by the check below.
    static const char* const kEku[] = {"", "serverAuth", "clientAuth", "serverAuth,clientAuth"};
    if (spec.extKeyUsage != ExtKeyUsage::None)
        AddExt(cert.get(), issuer, NID_ext_key_usage, kEku[static_cast<int>(spec.extKeyUsage)]);
    std::string san;
    for (const auto& d : spec.dnsNames)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ipNames)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty())
        AddExt(cert.get(), issuer, NID_subject_alt_name, san);

    // Signed with SHA-256 under the CA's key, or under the certificate's own key when self-signed.
    // The new private key leaves this function only as PEM in the returned pair.
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0)
        Fail("X509_sign");
    return PemPair{CertPem(cert.get()), KeyPem(key.get())};
}

// Creates or truncates the file. The mode applies only when the file is created, so an existing
// file keeps its permissions. Returns true only when one write call took every byte and close
// succeeded.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// Each use call takes its own reference, so the local pointers may free theirs. When chainExtra is
// given, it is sent after the leaf as a chain certificate. The final check fails if the key does
// not belong to the certificate.
bool UsePair(SSL_CTX* ctx, const PemPair& pair, const std::string& chainExtra)
{
    CertPtr cert = ParseCert(pair.cert);
    KeyPtr key = ParseKey(pair.key);
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        return false;
    if (!chainExtra.empty()) {
        CertPtr extra = ParseCert(chainExtra);
        if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1)
            return false;
    }
    return SSL_CTX_check_private_key(ctx) == 1;
}

bool TrustCa(SSL_CTX* ctx, const std::string& caPem)
{
    CertPtr ca = ParseCert(caPem);
    return X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) == 1;
}

}  // namespace

// The CA is valid for one year and self-signed, because MakeCert receives no CA. The server and
// client pairs are then issued from it with the same key type.
TestCerts TestCerts::Generate(KeyType keyType)
{
    TestCerts t;
    CertSpec caSpec;
    caSpec.commonName = "Kestrin Test CA";
    caSpec.keyType = keyType;
    caSpec.isCa = true;
    caSpec.notAfterSecs = 365L * 86400;
    t.ca = MakeCert(caSpec, nullptr, nullptr);

    CertSpec serverSpec;
    serverSpec.commonName = "localhost";
    serverSpec.keyType = keyType;
    serverSpec.extKeyUsage = ExtKeyUsage::Server;
    serverSpec.dnsNames = {"localhost"};
    serverSpec.ipNames = {"127.0.0.1", "::1"};
    t.server = t.Issue(serverSpec);

    CertSpec clientSpec;
    clientSpec.commonName = "test-client";
    clientSpec.keyType = keyType;
    clientSpec.extKeyUsage = ExtKeyUsage::Client;
    t.client = t.Issue(clientSpec);
    return t;
}

// A function-local static, so generation runs once per process even with several threads. If it
// throws, the next call tries again.
const TestCerts& TestCerts::Shared()
{
    static const TestCerts shared = Generate();
    return shared;
}

PemPair TestCerts::Issue(const CertSpec& spec) const
{
    CertPtr caCert = ParseCert(ca.cert);
    KeyPtr caKey = ParseKey(ca.key);
    return MakeCert(spec, caCert.get(), caKey.get());
}

// Stops at the first file that cannot be written and leaves the earlier ones in place. Keys get
// mode 0600 and certificates 0644.
bool TestCerts::WriteFiles(const std::string& dir) const
{
    return WriteFile(dir + "/ca.pem", ca.cert, 0644) && WriteFile(dir + "/server.pem", server.cert, 0644) &&
           WriteFile(dir + "/server.key", server.key, 0600) &&
           WriteFile(dir + "/client.pem", client.cert, 0644) &&
           WriteFile(dir + "/client.key", client.key, 0600);
}

// Accepts TLS 1.2 and newer. SSL_VERIFY_PEER without the fail-if-no-certificate flag asks the
// client for a certificate but lets one without it through. The caller owns the returned context;
// on error it is freed before the throw.
SSL_CTX* TestCerts::NewServerCtx(bool requestClientCert) const
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        Fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!UsePair(ctx, server, ca.cert) || !TrustCa(ctx, ca.cert)) {
        SSL_CTX_free(ctx);
        Fail("server context");
    }
    if (requestClientCert)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Verification of the server is always on; the client pair is loaded only when withClientCert is
// set. The caller owns the returned context.
SSL_CTX* TestCerts::NewClientCtx(bool withClientCert) const
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        Fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!TrustCa(ctx, ca.cert) || (withClientCert && !UsePair(ctx, client, {}))) {
        SSL_CTX_free(ctx);
        Fail("client context");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Goes through a parsed key, so any PEM private key form OpenSSL reads comes out as encrypted
// PKCS#8.
std::string EncryptKeyPem(const std::string& keyPem, const std::string& password)
{
    KeyPtr key = ParseKey(keyPem);
    return KeyPem(key.get(), EVP_aes_256_cbc(), password);
}

// Unlike ParseCert, this does not throw: a text without a certificate yields an empty string. Each
// digest byte becomes two upper-case hex digits, so 0xAB gives "AB". A 32-byte SHA-256 digest
// gives 95 characters, counting its 31 colons.
std::string CertSha256Hex(const std::string& certPem)
{
    BioPtr in(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    CertPtr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &len) != 1)
        return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0)
            hex += ':';
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

}  // namespace kestrin::test
