/*
 * Builds and splits 32-bit words one byte at a time in a fixed order, so results depend neither on
 * the host's byte order nor on the pointer's alignment.
 */
#pragma once
// Fixed-order 32-bit loads and stores and the 32-bit rotation, shared by the digest routines
// and the binary record codecs.
#include <cstdint>

inline uint32_t qrv_rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t qrv_load_le32(const uint8_t* p)
{
    // Bytes 01 02 03 04 load as 0x04030201: the first byte is the lowest.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void qrv_store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t qrv_load_be32(const uint8_t* p)
{
    // The same bytes load as 0x01020304 here: the first byte is the highest.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void qrv_store_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
