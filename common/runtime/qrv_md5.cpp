/*
 * Streaming MD5 over a caller-owned context. qrv_md5_update puts partial blocks in the context's
 * buffer and passes each complete 64-byte block to qrv_md5_transform. qrv_md5_final feeds its fill
 * and bit count through qrv_md5_update, so the last block or two take the same path. It then
 * writes the state words out. The context is not reset afterwards, so a new digest needs
 * qrv_md5_init again.
 */
#include "common/runtime/qrv_md5.h"

#include "common/runtime/qrv_bytes.h"

#include <cstring>

namespace {

// Per-step shift amounts and sine-derived constants of the four rounds.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

}  // namespace

void qrv_md5_init(qrv_md5_ctx* ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

namespace {

// The four auxiliary functions of the rounds, in the forms that need the fewest operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Takes x's bit where z has a 1 and y's where z has a 0, the same result as (x & z) | (y & ~z).
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Message word index of each step.
constexpr int kWord[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                           1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
                           5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
                           0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9};

// Four steps of one round from step i on, with the words' roles rotated as the algorithm
// rotates them; written out so that every step's constants are known at compile time.
template <int i, uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Quad(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* x)
{
    // Each line updates one register, and the next line uses that new value as its second
    // argument, so the four lines must stay in this order. With i a template argument, every table
    // read here is a compile-time constant.
    a = b + qrv_rotl32(a + Fn(b, c, d) + kSine[i] + x[kWord[i]], kShift[i]);
    d = a + qrv_rotl32(d + Fn(a, b, c) + kSine[i + 1] + x[kWord[i + 1]], kShift[i + 1]);
    c = d + qrv_rotl32(c + Fn(d, a, b) + kSine[i + 2] + x[kWord[i + 2]], kShift[i + 2]);
    b = c + qrv_rotl32(b + Fn(c, d, a) + kSine[i + 3] + x[kWord[i + 3]], kShift[i + 3]);
}

}  // namespace

// The block is read as 16 little-endian words. Sixteen Quads make the 64 steps, and each Quad
// leaves a, b, c, d in their starting roles.
void qrv_md5_transform(qrv_md5_ctx* ctx, const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = qrv_load_le32(block + 4 * i);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    Quad<0, F>(a, b, c, d, x);
    Quad<4, F>(a, b, c, d, x);
    Quad<8, F>(a, b, c, d, x);
    Quad<12, F>(a, b, c, d, x);
    Quad<16, G>(a, b, c, d, x);
    Quad<20, G>(a, b, c, d, x);
    Quad<24, G>(a, b, c, d, x);
    Quad<28, G>(a, b, c, d, x);
    Quad<32, H>(a, b, c, d, x);
    Quad<36, H>(a, b, c, d, x);
    Quad<40, H>(a, b, c, d, x);
    Quad<44, H>(a, b, c, d, x);
    Quad<48, I>(a, b, c, d, x);
    Quad<52, I>(a, b, c, d, x);
    Quad<56, I>(a, b, c, d, x);
    Quad<60, I>(a, b, c, d, x);
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

// The buffered byte count comes from the bit count: after 100 bytes count is 800, and 800 >> 3 &
// 63 gives 36. Adding 30 bytes then fills the buffer with 28 and transforms it. No full block
// remains, and the last 2 bytes go to the buffer's start.
void qrv_md5_update(qrv_md5_ctx* ctx, const void* data, long length)
{
    if (length < 1)
        return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    size_t len = static_cast<size_t>(length);
    size_t used = (ctx->count[0] >> 3) & 63;
    // Summed as one 64-bit number so that a carry out of the low word reaches the high word.
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) +
                    (static_cast<uint64_t>(len) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used) {
        size_t take = 64 - used;
        if (len < take) {
            memcpy(ctx->buffer + used, in, len);
            return;
        }
        memcpy(ctx->buffer + used, in, take);
        qrv_md5_transform(ctx, ctx->buffer);
        in += take;
        len -= take;
    }
    for (; len >= 64; in += 64, len -= 64)
        qrv_md5_transform(ctx, in);
    memcpy(ctx->buffer, in, len);
}

// The count is saved before the fill because the fill's own updates advance it. With 10 bytes
// buffered, 46 fill bytes reach 56 and the 8 count bytes complete the block. With 60 buffered, 60
// fill bytes reach 120 and the count ends a second block.
void qrv_md5_final(qrv_md5_ctx* ctx, uint8_t digest[16])
{
    uint8_t bits[8];
    qrv_store_le32(bits, ctx->count[0]);
    qrv_store_le32(bits + 4, ctx->count[1]);
    size_t used = (ctx->count[0] >> 3) & 63;
    // 64 bytes cover the longest fill, which is 64 bytes when 56 are buffered.
    static const uint8_t kFill[64] = {0x80};
    qrv_md5_update(ctx, kFill, static_cast<long>(used < 56 ? 56 - used : 120 - used));
    qrv_md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; ++i)
        qrv_store_le32(digest + 4 * i, ctx->state[i]);
}
