#pragma once
// MD5 digests (RFC 1321), used for Bloom-filter digests, group lists and VM-source data.
//
// The caller owns the context. Set it up with qrv_md5_init (or by hand: count 0, state the
// RFC 1321 initial words) before the first update.
#include <cstddef>
#include <cstdint>

struct qrv_md5_ctx {
    uint32_t count[2];     // bits hashed so far, low word first
    uint32_t state[4];     // A, B, C, D
    uint8_t buffer[64];    // the block being filled
};

// Count 0 and the initial state words.
void qrv_md5_init(qrv_md5_ctx* ctx);

// Hashes one 64-byte block into the state.
void qrv_md5_transform(qrv_md5_ctx* ctx, const uint8_t block[64]);

// Adds data; a length below 1 does nothing.
void qrv_md5_update(qrv_md5_ctx* ctx, const void* data, long length);

// Appends the fill and the bit count and writes the digest (state words, low byte first).
void qrv_md5_final(qrv_md5_ctx* ctx, uint8_t digest[16]);
