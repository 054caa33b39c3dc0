/*
 * Stateless helpers that need no shared data. They test a name for a machine account and check a
 * device id's characters. They also build the host's product name from OS facts plus a bit width
 * derived from the machine type, and hash a certificate's public key through OpenSSL. Each
 * function reads only its arguments or the host query.
 */
#include "common/runtime/SysRoutines.h"

#include "common/platform/OsInfo.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

bool IsComputerAccountName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    size_t len = strlen(name);
    // The trailing '$' test comes before the backslash test, so "DOMAIN\host$" still counts as a
    // machine account.
    if (name[len - 1] == '$')
        return true;
    if (strchr(name, '\\') != nullptr)
        return false;
    const char* at = strchr(name, '@');
    const char* dollarAt = strstr(name, "$@");
    // Example: "pc$@corp" has '@' at index 3 and "$@" at index 2, so dollarAt + 1 == at and the
    // result is true; "a@b$@c" finds '@' at index 1 first, 3 + 1 != 1, so it is false.
    return at != nullptr && dollarAt != nullptr && dollarAt + 1 == at;
}

void FormatOsProductName(const kestrin::OsInfo& info, char* buf, size_t size)
{
    if (size == 0)
        return;
    // An empty pretty name falls back to sysname.
    const std::string& name = info.prettyName.empty() ? info.sysname : info.prettyName;
    const char* bits = "";
    const std::string& m = info.machine;
    // A machine type in neither list gets no bit suffix at all.
    if (m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x" || m == "riscv64")
        bits = ", 64-bit";
    else if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m.rfind("armv", 0) == 0)
        bits = ", 32-bit";
    // size is nonzero here, so snprintf always terminates buf, cutting the text at size - 1
    // characters.
    snprintf(buf, size, "%s (build %s)%s", name.c_str(), info.release.c_str(), bits);
}

int GetOsProductName(char* buf)
{
    // Cleared first so a failed host query leaves an empty text; buf must hold
    // OS_PRODUCT_NAME_SIZE bytes.
    buf[0] = '\0';
    kestrin::OsInfo info;
    if (kestrin::ReadOsInfo(info) != 0)
        return 1;
    FormatOsProductName(info, buf, OS_PRODUCT_NAME_SIZE);
    return 0;
}

bool DvDeviceIdValid(const std::string& id)
{
    constexpr size_t kMaxIdLen = 128;  // the device map's key size
    // A leading dot is refused, so ids such as "." or ".." are rejected before the character scan.
    if (id.empty() || id.size() > kMaxIdLen || id[0] == '.')
        return false;
    // Unsigned bytes make any byte above 127 fail every range test.
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string GetCertFingerprint(X509* cert)
{
    if (cert == nullptr)
        return {};
    // X509_get_pubkey hands back its own reference, released by the unique_ptr on every return
    // path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert), EVP_PKEY_free);
    if (!key)
        return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    if (!mem || i2d_PUBKEY_bio(mem.get(), key.get()) != 1)
        return {};
    char* der = nullptr;
    // der points into the BIO's buffer and is valid only while mem lives.
    long derLen = BIO_get_mem_data(mem.get(), &der);
    if (derLen <= 0)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(der, static_cast<size_t>(derLen), digest, &digestLen, EVP_sha256(), nullptr) != 1)
        return {};
    // Each digest byte becomes two digits, high nibble first: 0x3C gives "3C"; SHA-256's 32 bytes
    // give 64 characters.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(digestLen * 2);
    for (unsigned int i = 0; i < digestLen; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}
