// The trust-store stand-in: issuers of inbound peers are found only in the agent's own trust
// folder; outbound connections add the system's CA bundle.
#include "common/platform/TrustStore.h"
#include "tests/peers/TestCerts.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using kestrin::test::CertSpec;
using kestrin::test::TestCerts;

namespace {

// Parses one PEM certificate from memory. The caller owns the returned X509 and must free it. If
// the text does not parse, PEM_read_bio_X509 returns null and so does this helper.
X509* Cert(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the trailing six X's in place, so the template must be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/kestrin-trust-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The folder gets the shared test CA and a file that is not a certificate. IssuerLookup
        // asserts that opening the store still succeeds with that file present.
        std::ofstream(m_dir + "/ca.pem") << TestCerts::Shared().ca.cert;
        std::ofstream(m_dir + "/notes.txt") << "not a certificate";
    }
    // remove_all deletes the folder and everything in it after each test, so no test sees
    // another's files.
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

}  // namespace

TEST_F(TrustStoreTest, IssuerLookup)
{
    const TestCerts& certs = TestCerts::Shared();
    X509_STORE* store = kestrin::OpenRootStoreAt(m_dir);
    ASSERT_NE(store, nullptr);
    X509* client = Cert(certs.client.cert);
    X509* ca = Cert(certs.ca.cert);
    CertSpec spec;
    spec.selfSigned = true;
    // This certificate is self-signed and appears in no file of the trust folder.
    X509* stranger = Cert(certs.Issue(spec).cert);
    spec.selfSigned = false;
    spec.notAfterSecs = -60;
    // This certificate expired 60 seconds ago. Its issuer is still found (the lookup returns 0),
    // but the time-validity flag is set.
    X509* expired = Cert(certs.Issue(spec).cert);

    // The lookup returns the issuer through this out-parameter. The test frees it after each
    // successful lookup.
    X509* issuer = nullptr;
    uint32_t flags = 0;
    ASSERT_EQ(kestrin::GetIssuerFromStore(store, client, &issuer, &flags), 0u);
    EXPECT_EQ(X509_cmp(issuer, ca), 0);
    // No revocation list in the folder: only the "no list" form of the revocation failure.
    EXPECT_EQ(flags, kestrin::CERT_STORE_REVOCATION_FLAG | kestrin::CERT_STORE_NO_CRL_FLAG);
    X509_free(issuer);

    ASSERT_EQ(kestrin::GetIssuerFromStore(store, expired, &issuer, &flags), 0u);
    EXPECT_TRUE(flags & kestrin::CERT_STORE_TIME_VALIDITY_FLAG);
    X509_free(issuer);

    // A self-signed certificate yields CRYPT_E_SELF_SIGNED whether or not the folder holds it.
    // StoreHoldsCert is what tells the trusted CA from the stranger.
    EXPECT_EQ(kestrin::GetIssuerFromStore(store, ca, &issuer, &flags), kestrin::CRYPT_E_SELF_SIGNED);
    EXPECT_TRUE(kestrin::StoreHoldsCert(store, ca));
    EXPECT_EQ(kestrin::GetIssuerFromStore(store, stranger, &issuer, &flags), kestrin::CRYPT_E_SELF_SIGNED);
    EXPECT_FALSE(kestrin::StoreHoldsCert(store, stranger));
    // After a self-signed result the issuer pointer stays null, so nothing needs freeing.
    EXPECT_EQ(issuer, nullptr);

    for (X509* c : {client, ca, stranger, expired})
        X509_free(c);
    EXPECT_TRUE(kestrin::CloseRootStore(store));
    // When the folder does not exist, opening the store fails with null rather than giving an
    // empty store.
    EXPECT_EQ(kestrin::OpenRootStoreAt(m_dir + "/missing"), nullptr);
}

// Outbound connections trust the system's CA bundle as well as the trust folder; the inbound
// store never holds the bundle's CAs.
TEST_F(TrustStoreTest, OutboundStoreAddsTheSystemBundle)
{
    const TestCerts publicCa = TestCerts::Generate();
    const std::string bundle = m_dir + "/../" + std::filesystem::path(m_dir).filename().string() + "-bundle.pem";
    std::ofstream(bundle) << publicCa.ca.cert;
    setenv("KESTRIN_CA_BUNDLE", bundle.c_str(), 1);
    EXPECT_EQ(kestrin::SystemCaBundlePath(), bundle);
    X509* publicRoot = Cert(publicCa.ca.cert);
    X509* folderRoot = Cert(TestCerts::Shared().ca.cert);

    X509_STORE* outbound = kestrin::OpenOutboundStoreAt(m_dir);
    ASSERT_NE(outbound, nullptr);
    EXPECT_TRUE(kestrin::StoreHoldsCert(outbound, publicRoot));
    EXPECT_TRUE(kestrin::StoreHoldsCert(outbound, folderRoot));
    kestrin::CloseRootStore(outbound);
    X509_STORE* inbound = kestrin::OpenRootStoreAt(m_dir);
    ASSERT_NE(inbound, nullptr);
    EXPECT_FALSE(kestrin::StoreHoldsCert(inbound, publicRoot));
    kestrin::CloseRootStore(inbound);
    // Without a trust folder the bundle alone; a bundle that cannot be read adds nothing.
    outbound = kestrin::OpenOutboundStoreAt(m_dir + "/missing");
    ASSERT_NE(outbound, nullptr);
    EXPECT_TRUE(kestrin::StoreHoldsCert(outbound, publicRoot));
    kestrin::CloseRootStore(outbound);
    setenv("KESTRIN_CA_BUNDLE", (m_dir + "/no-such-bundle.pem").c_str(), 1);
    // A path that names no readable file is reported as an empty string.
    EXPECT_EQ(kestrin::SystemCaBundlePath(), "");
    outbound = kestrin::OpenOutboundStoreAt(m_dir);
    ASSERT_NE(outbound, nullptr);
    EXPECT_FALSE(kestrin::StoreHoldsCert(outbound, publicRoot));
    EXPECT_TRUE(kestrin::StoreHoldsCert(outbound, folderRoot));
    kestrin::CloseRootStore(outbound);
    unsetenv("KESTRIN_CA_BUNDLE");
    std::filesystem::remove(bundle);
    X509_free(publicRoot);
    X509_free(folderRoot);
}
