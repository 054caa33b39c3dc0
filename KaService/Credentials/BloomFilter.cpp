/*
 * Builds, stores and exchanges a pair of Bloom filters of credential keys. Insert feeds each key
 * through each version's hash functions into that version's bit array. Md5Digest, Serialize and
 * ToBase64 turn the arrays into the forms an owner publishes, and Deserialize and CopyFrom refill
 * them. Reset and MakeArray create the arrays and FreeArray releases them. All of these account
 * every allocation in the pair's m_stats. BuildCredentialKey forms the keys, and
 * BloomFilterSnapshot copies one version out under the owner's lock, because the digest and Base64
 * calls write into the pair.
 */
#include "KaService/Credentials/BloomFilter.h"

#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_bytes.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_string.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Header of the two-version form, checked byte for byte by Deserialize. A record count above
// kRecordCount is refused there.
constexpr uint8_t kTag = 0xFC;
constexpr uint8_t kFormat[2] = {0x80, 0x05};
constexpr uint8_t kRecordCount = 2;

// The key's hash part H is its last 16 bytes; a key shorter than that (never a credential key)
// is taken as zero bytes followed by the key, so no function reads outside it.
inline uint32_t HashWord(const uint8_t* key, size_t len, int word)
{
    // Word w is bytes 4w..4w+3 of H, read big-endian. For a 20-byte key, H is key[4..19] and word
    // 2 is key[12..15].
    uint8_t h[16] = {};
    if (len >= 16)
        std::memcpy(h, key + len - 16, 16);
    else if (len)
        std::memcpy(h + 16 - len, key, len);
    return qrv_load_be32(h + 4 * word);
}

// For the key "bob:" followed by a 16-byte hash (len 20) this is 4, so the name hashes cover
// "bob:" but never the hash bytes.
inline size_t NameLen(size_t len) { return len >= 16 ? len - 16 : 0; }

// Seeded with h. The arithmetic wraps modulo 2^32 because every operand is uint32_t.
uint32_t ShiftAddXor(const uint8_t* p, size_t n, uint32_t h)
{
    for (size_t i = 0; i < n; ++i)
        h ^= (h << 5) + (h >> 2) + p[i];
    return h;
}

// Each step multiplies by 65599 and adds the byte, wrapping modulo 2^32. A seed other than 0 ties
// the name hash to one word of H.
uint32_t Sdbm(const uint8_t* p, size_t n, uint32_t h)
{
    for (size_t i = 0; i < n; ++i)
        h = p[i] + h * 65599u;
    return h;
}

// Positions are 1-based, so the key {2, 3} gives 1*2 + 2*3 = 8. The same bytes in another order
// usually give another sum.
uint32_t WeightedSum(const uint8_t* key, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum += static_cast<uint32_t>(i + 1) * key[i];
    return sum;
}

uint32_t V2Word0(const uint8_t* k, size_t l) { return HashWord(k, l, 0); }
uint32_t V2Word1(const uint8_t* k, size_t l) { return HashWord(k, l, 1); }
uint32_t V2Word2(const uint8_t* k, size_t l) { return HashWord(k, l, 2); }
uint32_t V2Word3(const uint8_t* k, size_t l) { return HashWord(k, l, 3); }
uint32_t V2NameSax0(const uint8_t* k, size_t l) { return ShiftAddXor(k, NameLen(l), HashWord(k, l, 0)); }
uint32_t V2NameSdbm1(const uint8_t* k, size_t l) { return Sdbm(k, NameLen(l), HashWord(k, l, 1)); }
uint32_t V2NameSax2(const uint8_t* k, size_t l) { return ShiftAddXor(k, NameLen(l), HashWord(k, l, 2)); }
uint32_t V2NameSdbm3(const uint8_t* k, size_t l) { return Sdbm(k, NameLen(l), HashWord(k, l, 3)); }
uint32_t V2AllSax(const uint8_t* k, size_t l) { return ShiftAddXor(k, l, 0); }
uint32_t V2AllSdbm(const uint8_t* k, size_t l) { return Sdbm(k, l, 0); }

constexpr BloomHashFn kV1Fns[1] = {WeightedSum};
// The order matters, because SetPositions calls function i for position i.
constexpr BloomHashFn kV2Fns[10] = {V2Word0,    V2Word1,     V2Word2,    V2Word3,  V2NameSax0,
                                    V2NameSdbm1, V2NameSax2, V2NameSdbm3, V2AllSax, V2AllSdbm};

struct VersionShape {
    uint32_t k;
    uint32_t n;
    const BloomHashFn* fns;
};
// Version 1 has k=8 and n=1. Positions 1..7 become h0 + i*h1 with h1 still 0, so all eight equal
// the weighted sum and each key sets one bit. Version 2 has n = k = 10, so every position comes
// from its own function.
constexpr VersionShape kShapes[2] = {{8, 1, kV1Fns}, {10, 10, kV2Fns}};

// A request of 1000 gives 16384, and one of 100000000 gives 67108864. Both bounds are multiples of
// 8, so rounding afterwards never leaves the range.
inline uint32_t ClampBits(uint32_t bits)
{
    if (bits < BloomFilter::kMinBits)
        return BloomFilter::kMinBits;
    if (bits > BloomFilter::kMaxBits)
        return BloomFilter::kMaxBits;
    return bits;
}

// Array bit count for a clamped request: rounded up to a multiple of 8.
inline uint32_t RoundBits(uint32_t bits) { return (bits + 7u) & ~7u; }

// h0 and h1 keep the first two function values for positions beyond m_n.
void SetPositions(BloomBitArray& a, const uint8_t* key, size_t len)
{
    uint32_t h0 = 0, h1 = 0;
    for (uint32_t i = 0; i < a.m_k; ++i) {
        uint32_t v;
        if (i < a.m_n) {
            v = a.m_fns[i](key, len);
            if (i == 0)
                h0 = v;
            else if (i == 1)
                h1 = v;
        } else {
            v = h0 + i * h1;
        }
        // m_bitCount is never 0 here, because MakeArray rounds a clamped count of at least 16384.
        // The position 19 sets bit 3 of byte 2.
        uint32_t pos = v % a.m_bitCount;
        a.m_bits[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    }
}

}  // namespace

// Any failure in this Reset leaves both arrays absent and m_bitCount 0.
BloomFilter::BloomFilter() { Reset(kDefaultBits, kBoth); }

BloomFilter::~BloomFilter()
{
    FreeArray(0);
    FreeArray(1);
    qrv_free(&m_stats, m_serBuf, m_serSize);
    qrv_free(&m_stats, m_b64Buf, m_b64Size);
}

// Frees the bytes, then accounts the struct by hand, since it came from plain new in MakeArray.
void BloomFilter::FreeArray(int v)
{
    BloomBitArray* a = m_arrays[v];
    if (!a)
        return;
    qrv_free(&m_stats, a->m_bits, a->ByteCount());
    delete a;
    qrv_alloc_account_free(&m_stats, sizeof(BloomBitArray));
    m_arrays[v] = nullptr;
}

// Does not free an existing array in slot v; it only overwrites the pointer. Reset frees the slot
// first, and Deserialize stashes the old array. Clearing the digest makes a stored digest match no
// stale content.
bool BloomFilter::MakeArray(int v, uint32_t bits)
{
    auto* a = new (std::nothrow) BloomBitArray;
    if (!a)
        return false;
    qrv_alloc_account_alloc(&m_stats, sizeof(BloomBitArray));
    a->m_alloc = &m_stats;
    a->m_bitCount = RoundBits(bits);
    a->m_k = kShapes[v].k;
    a->m_n = kShapes[v].n;
    a->m_fns = kShapes[v].fns;
    a->m_bits = static_cast<uint8_t*>(qrv_calloc(&m_stats, a->ByteCount()));
    if (!a->m_bits) {
        delete a;
        qrv_alloc_account_free(&m_stats, sizeof(BloomBitArray));
        return false;
    }
    m_arrays[v] = a;
    std::memset(m_digest[v], 0, sizeof m_digest[v]);
    return true;
}

int BloomFilter::Reset(uint32_t bits, int which)
{
    // Any other value leaves the pair untouched.
    if (which < kVersion1 || which > kBoth)
        return 0;
    const int first = which == kBoth ? 0 : which;
    const int last = which == kBoth ? 1 : which;
    for (int v = first; v <= last; ++v) {
        FreeArray(v);
        m_patterns[v] = 0;
    }
    // One count serves both versions, so resetting only one version still changes the common count
    // the other record reports.
    m_bitCount = ClampBits(bits);
    for (int v = first; v <= last; ++v) {
        if (!MakeArray(v, m_bitCount)) {
            for (int u = first; u <= last; ++u) {
                FreeArray(u);
                m_patterns[u] = 0;
            }
            // A single-version failure keeps m_bitCount at the clamped value even though that
            // version is now absent.
            if (which == kBoth)
                m_bitCount = 0;
            return 0;
        }
    }
    // For kBoth, last is 1, so success is judged by the version-2 array.
    return m_arrays[last] ? 1 : 0;
}

void BloomFilter::Insert(const uint8_t* key, size_t len)
{
    // A non-null key of length 0 is still inserted and counted: every hash sees 16 zero bytes or
    // no bytes.
    if (!key)
        return;
    for (int v = 0; v < 2; ++v) {
        if (m_arrays[v]) {
            SetPositions(*m_arrays[v], key, len);
            ++m_patterns[v];
        }
    }
}

const uint8_t* BloomFilter::Md5Digest(int which)
{
    // An absent version yields 16 zero bytes in m_digest rather than null.
    if (which != kVersion1 && which != kVersion2)
        return nullptr;
    const BloomBitArray* a = m_arrays[which];
    if (!a) {
        std::memset(m_digest[which], 0, 16);
        return m_digest[which];
    }
    qrv_md5_ctx ctx;
    qrv_md5_init(&ctx);
    // qrv_md5_update takes a long: feed large arrays in slices.
    const uint8_t* p = a->m_bits;
    // The largest array is 67108864/8 = 8388608 bytes, so in practice one slice suffices. Slicing
    // keeps each count within a 32-bit long.
    for (size_t left = a->ByteCount(); left;) {
        size_t n = left > (1u << 30) ? (1u << 30) : left;
        qrv_md5_update(&ctx, p, static_cast<long>(n));
        p += n;
        left -= n;
    }
    qrv_md5_final(&ctx, m_digest[which]);
    return m_digest[which];
}

const BloomBitArray* BloomFilter::Array(int which) const
{
    return which == kVersion1 || which == kVersion2 ? m_arrays[which] : nullptr;
}

uint32_t BloomFilter::PatternCount(int which) const
{
    return which == kVersion1 || which == kVersion2 ? m_patterns[which] : 0;
}

size_t BloomFilter::SerializedSize(int which) const
{
    // An absent version still takes a 13-byte record with no data bytes.
    auto record = [this](int v) {
        return kRecordHeader + (m_arrays[v] ? m_arrays[v]->ByteCount() : 0);
    };
    switch (which) {
    case kVersion1:
    case kVersion2:
        return record(which);
    case kBoth:
        return kHeaderSize + record(0) + record(1);
    default:
        return 0;
    }
}

size_t BloomFilter::Serialize(uint8_t* dst, size_t size, int which) const
{
    // Checking size against SerializedSize first lets record() write without bounds checks.
    if (!dst || which < kVersion1 || which > kBoth || size < SerializedSize(which))
        return 0;
    size_t off = 0;
    auto record = [&](int v) {
        const BloomBitArray* a = m_arrays[v];
        uint32_t n = a ? a->ByteCount() : 0;
        // The version byte is 1 or 2, while which/v is 0 or 1.
        dst[off] = static_cast<uint8_t>(v + 1);
        // Each record carries its own array's bit count, so a record always reads back with
        // byte count = bit count / 8, even for a bit count that was rounded up to whole bytes.
        qrv_store_be32(dst + off + 1, a ? a->m_bitCount : m_bitCount);
        qrv_store_be32(dst + off + 5, n);
        qrv_store_be32(dst + off + 9, m_patterns[v]);
        if (n)
            std::memcpy(dst + off + kRecordHeader, a->m_bits, n);
        off += kRecordHeader + n;
    };
    // Default arrays give 4 + (13 + 8192) * 2 = 16414 bytes.
    if (which == kBoth) {
        dst[0] = kTag;
        dst[1] = kFormat[0];
        dst[2] = kFormat[1];
        dst[3] = kRecordCount;
        off = kHeaderSize;
        record(0);
        record(1);
    } else {
        record(which);
    }
    return off;
}

int BloomFilter::Deserialize(const uint8_t* src, size_t len)
{
    // Negative results never exceed -5, while success returns the offset, which is at least 4 for
    // a header.
    if (!src || len == 0)
        return -1;
    size_t off;
    unsigned count;
    // A lone record is taken only when its first byte is version 1. One starting with 2 falls to
    // the final else and gives -1.
    if (src[0] == 1) {
        off = 0;
        count = 1;
    } else if (src[0] == kTag) {
        if (len < kHeaderSize || src[1] != kFormat[0] || src[2] != kFormat[1] ||
            src[3] > kRecordCount)
            return -1;
        count = src[3];
        off = kHeaderSize;
        // A header with no records changes nothing and consumes its 4 bytes.
        if (count == 0)
            return static_cast<int>(kHeaderSize);
    } else {
        return -1;
    }

    for (unsigned r = 0; r < count; ++r) {
        if (off >= len)
            return -5;
        const uint8_t version = src[off];
        if (version != 1 && version != 2)
            return -1;
        if (len - off < kRecordHeader)
            return -5;
        const uint32_t bits = qrv_load_be32(src + off + 1);
        const uint32_t n = qrv_load_be32(src + off + 5);
        const uint32_t patterns = qrv_load_be32(src + off + 9);
        // bits 65536 with n 8192 passes. bits 65536 with n 4096 gives -2.
        if (n != bits / 8)
            return -2;
        // Settle the size and the source's length before anything is allocated.
        const uint32_t clamped = ClampBits(bits);
        // Rejects counts that clamping or rounding would change. bits 8000 with n 1000 clamps to
        // 16384 (2048 bytes), so -4. bits 16389 with n 2048 rounds to 16392 (2049 bytes), also -4.
        if (RoundBits(clamped) / 8 != n)
            return -4;
        if (len - off - kRecordHeader < n)
            return -5;

        // MakeArray overwrites the slot, so the old array is parked and the slot nulled. On
        // failure the old one is put back untouched. On success it is briefly reinstated so
        // FreeArray can release and account it.
        const int v = version - 1;
        BloomBitArray* kept = m_arrays[v];
        m_arrays[v] = nullptr;
        if (!MakeArray(v, clamped)) {
            m_arrays[v] = kept;
            return -3;
        }
        BloomBitArray* fresh = m_arrays[v];
        m_arrays[v] = kept;
        FreeArray(v);
        m_arrays[v] = fresh;
        // The common count follows the last record read, so a pair read from two records of
        // different sizes reports the second.
        m_bitCount = clamped;
        m_patterns[v] = patterns;
        std::memcpy(m_arrays[v]->m_bits, src + off + kRecordHeader, n);
        off += kRecordHeader + n;
    }
    return static_cast<int>(off);
}

const char* BloomFilter::ToBase64(size_t* outLen, int which)
{
    if (outLen)
        *outLen = 0;
    const size_t s = SerializedSize(which);
    if (s == 0)
        return nullptr;
    // Buffers only grow, with slack (64 and 128 bytes), and are reused across calls. An earlier
    // returned pointer may therefore be overwritten or freed by the next call.
    if (!m_serBuf || m_serSize < s) {
        qrv_free(&m_stats, m_serBuf, m_serSize);
        m_serSize = 0;
        m_serBuf = static_cast<uint8_t*>(qrv_malloc(&m_stats, s + 64));
        if (!m_serBuf)
            return nullptr;
        m_serSize = s + 64;
    }
    // Four characters per started group of three bytes: 16414 bytes give (16416 / 3) * 4 = 21888
    // characters, plus the NUL.
    const size_t textLen = (s + 2) / 3 * 4;
    if (!m_b64Buf || m_b64Size < textLen + 1) {
        qrv_free(&m_stats, m_b64Buf, m_b64Size);
        m_b64Size = 0;
        m_b64Buf = static_cast<char*>(qrv_malloc(&m_stats, textLen + 128));
        if (!m_b64Buf)
            return nullptr;
        m_b64Size = textLen + 128;
    }
    const size_t written = Serialize(m_serBuf, m_serSize, which);
    if (written == 0)
        return nullptr;
    const int chars = qrv_base64_encode(m_b64Buf, m_serBuf, written);
    m_b64Buf[chars] = '\0';
    if (outLen)
        *outLen = static_cast<size_t>(chars);
    return m_b64Buf;
}

std::string BloomFilter::Describe()
{
    // The member is rebuilt on each call and a copy is returned.
    m_description.clear();
    for (int v = 0; v < 2; ++v) {
        char line[160];
        if (m_arrays[v]) {
            char hex[33];
            qrv_bin16_to_hex(Md5Digest(v), hex);
            // 65536 bits print as 64 Kbits and 8 KB. Kbits use the common count while KB use the
            // array's own.
            std::snprintf(line, sizeof line, "BF version: %d, %d Patterns, %d Kbits, %d KB, %s.\n",
                          v + 1, static_cast<int>(m_patterns[v]),
                          static_cast<int>(m_bitCount / 1024),
                          static_cast<int>(m_arrays[v]->m_bitCount / 8192), hex);
        } else {
            std::snprintf(line, sizeof line, "BF version: %d, %d Patterns, %d Kbits, %d KB.\n",
                          v + 1, 0, 0, 0);
        }
        m_description += line;
    }
    return m_description;
}

int BloomFilter::CopyFrom(const BloomFilter& other, uint32_t bits)
{
    // The reset always covers both versions, so a partial copy still leaves this pair with fresh
    // arrays of the new size.
    if (!Reset(bits ? bits : kDefaultBits, kBoth))
        return 0;
    for (int v = 0; v < 2; ++v) {
        const BloomBitArray* src = other.m_arrays[v];
        BloomBitArray* dst = m_arrays[v];
        // Sizes must match exactly. Copying a 65536-bit pair into one reset to 131072 bits leaves
        // empty arrays with pattern counts 0.
        if (src && dst && src->ByteCount() > 0 && src->ByteCount() == dst->ByteCount()) {
            std::memcpy(dst->m_bits, src->m_bits, dst->ByteCount());
            m_patterns[v] = other.m_patterns[v];
        } else {
            m_patterns[v] = 0;
        }
    }
    return 1;
}

uint16_t BuildCredentialKey(const char* name, const uint8_t hash[16],
                            uint8_t (&key)[kCredentialKeySize])
{
    // A null name gives the key ":" followed by the hash, 17 bytes.
    const size_t nameLen = name ? std::strlen(name) : 0;
    if (nameLen > kMaxCredentialUserName)
        return 0;
    for (size_t i = 0; i < nameLen; ++i) {
        char c = name[i];
        key[i] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // The longest name (70) puts the NUL at index 87, the last byte of the 88-byte buffer. The
    // name "Bob" gives "bob:", the hash and a NUL, with length 20.
    key[nameLen] = ':';
    std::memcpy(key + nameLen + 1, hash, 16);
    key[nameLen + 17] = 0;
    return static_cast<uint16_t>(nameLen + 17);
}

int BloomFilterSnapshot(kestrin::CriticalSection& lock, BloomFilter& pair, int which,
                        bool withBase64, BloomFilterView& out)
{
    // out is cleared even for a bad which, so a caller never sees an earlier view's values.
    out = BloomFilterView{};
    if (which != BloomFilter::kVersion1 && which != BloomFilter::kVersion2)
        return -1;
    // Md5Digest and ToBase64 write the pair's digest and buffers, so both run under the lock.
    std::lock_guard<kestrin::CriticalSection> guard(lock);
    out.m_patterns = pair.PatternCount(which);
    qrv_bin16_to_hex(pair.Md5Digest(which), out.m_md5Hex);
    if (withBase64) {
        size_t len = 0;
        // The text is copied into the string, since the pair's Base64 buffer changes on its next
        // call.
        if (const char* text = pair.ToBase64(&len, which))
            out.m_base64.assign(text, len);
    }
    return 0;
}
