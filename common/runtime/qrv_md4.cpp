/*
 * Computes an MD4 digest in one call. Each full 64-byte block goes straight to Transform. The
 * leftover bytes are copied into a zeroed tail buffer, which gets the fill and bit count and takes
 * one or two more transforms. The state words are then written low byte first.
 */
#include "common/runtime/qrv_md4.h"

#include "common/runtime/qrv_bytes.h"

#include <cstring>

namespace {

// Each step writes its result into b and shifts the other roles down one place. Since a round has
// 16 steps, a multiple of four, every name is back in its starting role at the end and is added to
// its own state word.
void Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = qrv_load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    constexpr int kS1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        uint32_t f = (b & c) | (~b & d);
        uint32_t t = qrv_rotl32(a + f + x[i], kS1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    constexpr int kS2[4] = {3, 5, 9, 13};
    constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t g = (b & c) | (b & d) | (c & d);
        uint32_t t = qrv_rotl32(a + g + x[kOrder2[i]] + 0x5a827999u, kS2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    constexpr int kS3[4] = {3, 9, 11, 15};
    constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t h = b ^ c ^ d;
        uint32_t t = qrv_rotl32(a + h + x[kOrder3[i]] + 0x6ed9eba1u, kS3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void qrv_md4(const void* data, size_t length, uint8_t digest[16])
{
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = length;
    for (; left >= 64; left -= 64, p += 64)
        Transform(state, p);

    // Fill: 0x80, zeros to 56 mod 64, then the 64-bit bit count, low byte first.
    uint8_t tail[128] = {};
    if (left)
        std::memcpy(tail, p, left);
    tail[left] = 0x80;
    // Up to 55 leftover bytes leave room for the 0x80 and the 8-byte count in one block; from 56
    // on they need a second. For 120 bytes: one full block, left 56, tailLen 128, and the count
    // 960 goes in bytes 120 to 127.
    size_t tailLen = left < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLen - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    Transform(state, tail);
    if (tailLen == 128)
        Transform(state, tail + 64);

    for (int i = 0; i < 4; ++i)
        qrv_store_le32(digest + 4 * i, state[i]);
}
