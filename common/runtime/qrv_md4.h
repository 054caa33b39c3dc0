#pragma once
// MD4 digests (RFC 1320): the NT hash of a password is MD4 over its bytes. OpenSSL 3 keeps MD4
// only in its legacy provider, so the library has its own small one-shot routine.
#include <cstddef>
#include <cstdint>

// Writes the 16-byte MD4 digest of data[0..length) to digest.
void qrv_md4(const void* data, size_t length, uint8_t digest[16]);
