#pragma once
// Trust by direction.
//  - Inbound peers (firewalls, XML API clients, gateways) are checked against the machine's
//    "ROOT" certificate store: an OpenSSL X509_STORE over the agent's own trust folder
//    <system>/trust/ (PEM certificates and revocation lists, any file name) and nothing else.
//  - Outbound connections (AirWatch, vSphere, LDAP, WinRM, the console's MDM connection test)
//    verify the server against the system's CA bundle plus the trust folder, so a hosted server
//    with a public certificate needs nothing in the trust folder, and a public CA never admits
//    an inbound peer.
// A store is read once when opened; a change of the folder or bundle is seen by the next open.
#include <cstdint>
#include <string>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace kestrin {

constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004;    // no issuer in the store
constexpr uint32_t CRYPT_E_SELF_SIGNED = 0x80092007;  // the certificate is its own issuer

// Result flags of GetIssuerFromStore, as the Windows store reports failed checks.
constexpr uint32_t CERT_STORE_SIGNATURE_FLAG = 0x1;      // the issuer's key did not sign it
constexpr uint32_t CERT_STORE_TIME_VALIDITY_FLAG = 0x2;  // the subject is outside its validity
constexpr uint32_t CERT_STORE_REVOCATION_FLAG = 0x4;     // revoked, or revocation unknown
constexpr uint32_t CERT_STORE_NO_CRL_FLAG = 0x10000;     // with the revocation flag: no list

// The trust folder, <system>/trust/.
std::string TrustStoreDir();

// Opens the store over the trust folder: every certificate and revocation list of every file
// in it. Null when the folder cannot be read (last error set); an empty folder gives an empty
// store. The caller frees the store with CloseRootStore.
X509_STORE* OpenRootStore();
// Opens a store over a given folder (tests, other trust folders).
X509_STORE* OpenRootStoreAt(const std::string& dir);
// The system's CA bundle (PEM): $KESTRIN_CA_BUNDLE when set (tests, other bundles), else
// $SSL_CERT_FILE when set, else the TLS library's default certificate file
// (/usr/lib/ssl/cert.pem on Debian, the ca-certificates bundle). Empty when that file cannot
// be read.
std::string SystemCaBundlePath();

// Opens the store for outbound connections: the certificates of the system's CA bundle and
// the certificates and revocation lists of the trust folder. A missing or unreadable bundle or
// trust folder leaves its part out; null only when no store can be made. Freed with
// CloseRootStore.
X509_STORE* OpenOutboundStore();
// The same over a given trust folder.
X509_STORE* OpenOutboundStoreAt(const std::string& trustDir);

// Frees the store; false when there was none to free.
bool CloseRootStore(X509_STORE* store);

// Finds in the store an issuer of subject: a certificate whose subject name is the subject's
// issuer name and whose key signed it (when several match, one that signed it and is within its
// validity wins). Returns 0 with *issuer (a new reference the caller frees) and *flags holding
// the checks that failed (signature, time validity of the subject, revocation by the issuer's
// list, or no list at all); CRYPT_E_SELF_SIGNED when the subject is self-issued and signed by
// its own key; CRYPT_E_NOT_FOUND when no issuer is in the store.
uint32_t GetIssuerFromStore(X509_STORE* store, X509* subject, X509** issuer, uint32_t* flags);

// Whether the store holds a certificate equal to cert.
bool StoreHoldsCert(X509_STORE* store, X509* cert);

// A server certificate pinned by its SHA-256 fingerprint (hex digits, any case, separators
// ignored) for the TLS handshakes made on this thread: PinnedLeafVerify, installed as a
// verification callback, then accepts a leaf with that fingerprint whatever its chain or name
// (a self-signed server) and refuses any other leaf. Without a pin the callback keeps the
// library's verdict. `fingerprint` must outlive the handshakes (null: none).
void SetThreadPinnedFingerprint(const char* fingerprint);
int PinnedLeafVerify(int ok, X509_STORE_CTX* ctx);
// Whether cert's SHA-256 fingerprint is the given one (hex digits, any case, separators
// ignored); the one comparison every pin check makes.
bool CertMatchesFingerprint(X509* cert, const char* fingerprint);

}  // namespace kestrin
