/*
 * Builds OpenSSL certificate stores from PEM files and answers questions about them. The root
 * store reads every regular file of one folder, and the outbound store adds the system CA bundle
 * on top of it. GetIssuerFromStore walks a store's objects by hand to find, verify and
 * revocation-check an issuer. Stores are read once when opened and freed with CloseRootStore. A
 * per-thread fingerprint pin, set with SetThreadPinnedFingerprint, changes what PinnedLeafVerify
 * decides during TLS handshakes on that thread.
 */
#include "common/platform/TrustStore.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kestrin {

namespace {

// Adds every certificate and revocation list of one PEM file; other blocks are skipped.
void AddPemFile(X509_STORE* store, const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr)
        return;
    // A file that cannot be read as PEM yields null and is skipped. The error queue is cleared so
    // its errors reach no later OpenSSL call's report, and a stray file never fails the whole
    // store.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) {
        ERR_clear_error();
        return;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr)
            X509_STORE_add_cert(store, info->x509);  // a duplicate is refused harmlessly
        if (info->crl != nullptr)
            X509_STORE_add_crl(store, info->crl);
    }
    // The store takes its own references to what it added, so the parsed list and all its entries
    // are freed here.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
}

// True only strictly between notBefore and notAfter. X509_cmp_current_time returns 0 for a time it
// cannot parse, which counts as outside.
bool WithinValidity(X509* cert)
{
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// X509_verify returns 1 only for a good signature; 0 or a negative error both count as not signed,
// and the queued error is dropped.
bool SignedBy(X509* subject, X509* issuer)
{
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool ok = key != nullptr && X509_verify(subject, key) == 1;
    ERR_clear_error();
    return ok;
}

// Revocation of subject by a list that issuer signed: 0 good, the revocation flag when it is
// listed, the revocation and no-list flags when no list of that issuer is in the store.
uint32_t RevocationFlags(STACK_OF(X509_OBJECT)* objects, X509* subject, X509* issuer)
{
    bool haveList = false;
    // Only lists named after the issuer and verified by its key count, and the first such list
    // that names the subject ends the search. Example: if none verifies, the result is 0x10004
    // (revocation | no list).
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, i));
        if (crl == nullptr || X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0)
            continue;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (key == nullptr || X509_CRL_verify(crl, key) != 1) {
            ERR_clear_error();
            continue;
        }
        haveList = true;
        X509_REVOKED* revoked = nullptr;
        if (X509_CRL_get0_by_cert(crl, &revoked, subject) == 1)
            return CERT_STORE_REVOCATION_FLAG;
    }
    return haveList ? 0 : (CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG);
}

}  // namespace

std::string TrustStoreDir()
{
    return PathJoin(GetSystemDir(), "trust/");
}

X509_STORE* OpenRootStore()
{
    return OpenRootStoreAt(TrustStoreDir());
}

X509_STORE* OpenRootStoreAt(const std::string& dir)
{
    std::error_code ec;
    // The folder is opened before any store is made, so a missing or unreadable folder fails
    // early: ERROR_PATH_NOT_FOUND when it does not exist, else the errno mapped to a Windows code.
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        SetLastError(ec == std::errc::no_such_file_or_directory ? ERROR_PATH_NOT_FOUND
                                                                  : WinErrorFromErrno(ec.value()));
        return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // An error while walking stops the walk but keeps the store with what was read so far.
    // is_regular_file follows symbolic links, and subfolders are not entered.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file(ec))
            AddPemFile(store, it->path().string());
    }
    return store;
}

std::string SystemCaBundlePath()
{
    // Precedence is a non-empty KESTRIN_CA_BUNDLE, then a non-empty value of OpenSSL's cert-file
    // variable, then the built-in default; an empty value counts as unset.
    std::string path = X509_get_default_cert_file();
    if (const char* env = std::getenv("KESTRIN_CA_BUNDLE"); env != nullptr && *env != '\0')
        path = env;
    else if (const char* env2 = std::getenv(X509_get_default_cert_file_env()); env2 != nullptr && *env2 != '\0')
        path = env2;
    // Only the chosen path is checked; an unreadable override does not fall back to the next
    // candidate.
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

X509_STORE* OpenOutboundStore()
{
    return OpenOutboundStoreAt(TrustStoreDir());
}

X509_STORE* OpenOutboundStoreAt(const std::string& trustDir)
{
    X509_STORE* store = OpenRootStoreAt(trustDir);
    if (store == nullptr)
        store = X509_STORE_new();  // no trust folder: the bundle alone
    if (store == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (const std::string bundle = SystemCaBundlePath(); !bundle.empty())
        AddPemFile(store, bundle);
    return store;
}

bool CloseRootStore(X509_STORE* store)
{
    if (store == nullptr)
        return false;
    X509_STORE_free(store);
    return true;
}

uint32_t GetIssuerFromStore(X509_STORE* store, X509* subject, X509** issuer, uint32_t* flags)
{
    *issuer = nullptr;
    *flags = 0;
    // A self-issued certificate that its own key verifies stops here, before the store is
    // searched, even when the store holds it.
    if (X509_NAME_cmp(X509_get_subject_name(subject), X509_get_issuer_name(subject)) == 0 &&
        SignedBy(subject, subject))
        return CRYPT_E_SELF_SIGNED;

    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    X509* best = nullptr;
    uint32_t bestFlags = 0;
    // Every certificate passing X509_check_issued's name and extension checks is a candidate. The
    // signature is checked separately, so a candidate that did not sign still comes back as an
    // issuer, flagged.
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* candidate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (candidate == nullptr || X509_check_issued(candidate, subject) != X509_V_OK)
            continue;
        uint32_t f = 0;
        if (!SignedBy(subject, candidate))
            f |= CERT_STORE_SIGNATURE_FLAG;
        if (!WithinValidity(subject))
            f |= CERT_STORE_TIME_VALIDITY_FLAG;
        // Prefer the issuer with the fewest failed checks; signature weighs most.
        if (best == nullptr || f < bestFlags) {
            // The time flag depends on the subject alone and is the same for every candidate, so
            // only the signature bit separates them. Because the test is strictly less-than, the
            // first candidate that signed wins; if none signed, the first one found is kept.
            best = candidate;
            bestFlags = f;
        }
    }
    ERR_clear_error();
    if (best == nullptr)
        return CRYPT_E_NOT_FOUND;
    // Revocation is looked up only for an issuer whose key signed the subject.
    if ((bestFlags & CERT_STORE_SIGNATURE_FLAG) == 0)
        bestFlags |= RevocationFlags(objects, subject, best);
    // X509_STORE_get0_objects hands out borrowed entries; the reference taken here is the one the
    // caller frees.
    X509_up_ref(best);
    *issuer = best;
    *flags = bestFlags;
    return 0;
}

bool StoreHoldsCert(X509_STORE* store, X509* cert)
{
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // X509_cmp compares whole certificates, so a different certificate with the same subject
        // name is not held.
        if (held != nullptr && X509_cmp(held, cert) == 0)
            return true;
    }
    return false;
}

namespace {

// Points at the caller's text, not a copy. It is per thread, so handshakes on other threads keep
// their own pin or none.
thread_local const char* t_pinnedFingerprint = nullptr;

std::string NormalizeFingerprint(const char* text)
{
    std::string out;
    // Keeps hex digits lowercased and drops everything else: "AB:cd-01" becomes "abcd01"; null
    // gives an empty string.
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (isxdigit(static_cast<unsigned char>(*p)))
            out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    return out;
}

}  // namespace

void SetThreadPinnedFingerprint(const char* fingerprint)
{
    t_pinnedFingerprint = fingerprint;
}

bool CertMatchesFingerprint(X509* cert, const char* fingerprint)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1)
        return false;
    static const char kHex[] = "0123456789abcdef";
    // Each digest byte becomes two lowercase hex digits, so SHA-256's 32 bytes give 64 characters
    // and an empty or null pin never matches.
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex == NormalizeFingerprint(fingerprint);
}

int PinnedLeafVerify(int ok, X509_STORE_CTX* ctx)
{
    // OpenSSL calls this once per certificate of the chain, with ok 0 where a check failed.
    if (t_pinnedFingerprint == nullptr)
        return ok;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // Chain certificates pass whatever ok says, so an unknown or self-signed chain does not end
    // the handshake before the leaf is reached.
    if (X509_STORE_CTX_get_error_depth(ctx) != 0 || cert == nullptr)
        return 1;  // the leaf decides
    if (!CertMatchesFingerprint(cert, t_pinnedFingerprint)) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    // Clearing the error lets a leaf that failed other checks, such as name or issuer, still
    // verify when its fingerprint matches.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

}  // namespace kestrin
