#pragma once
// Small system routines: the computer-account test, the host's product name and the
// public-key fingerprint of a certificate. None keeps state; any thread may call them.
#include <cstddef>
#include <string>

#include <openssl/x509.h>

namespace kestrin {
struct OsInfo;
}

constexpr size_t OS_PRODUCT_NAME_SIZE = 512;

// True for a machine account: a name ending in '$', or host$@domain (no backslash, and the
// first "$@" stands directly before the first '@'). Null and empty names are not.
bool IsComputerAccountName(const char* name);

// True when a device id may name a file or folder: 1 to 128 bytes of letters, digits, ".", "_"
// and "-", not starting with a dot. The HIP report of a device lives under its id (written by
// the device-management service, read by the console), so every path built from an id goes
// through this check.
bool DvDeviceIdValid(const std::string& id);

// Writes the host's product name into buf (OS_PRODUCT_NAME_SIZE bytes), for example
// "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64), 64-bit". Returns 0 when a name was
// written and 1 when the host could not be asked (buf then holds an empty text), so that a
// caller logs a failure only for a result other than 0.
int GetOsProductName(char* buf);

// The same text from given host facts (cut at size - 1 characters); what GetOsProductName uses.
void FormatOsProductName(const kestrin::OsInfo& info, char* buf, size_t size);

// SHA-256 of the certificate's public key in DER SubjectPublicKeyInfo form, as 64 upper-case
// hexadecimal digits; empty when the key cannot be taken, encoded or hashed. A renewed
// certificate with the same key keeps its fingerprint.
std::string GetCertFingerprint(X509* cert);
