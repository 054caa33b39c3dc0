#pragma once
// Bloom filters of credential keys (a user name, ":" and the 16-byte NT hash of a password).
//
// A BloomFilter is a pair of bit arrays built with different hash functions: version 1 (one
// weighted-sum hash, eight positions that all fall on the same bit) and version 2 (ten hash
// functions, ten positions). Each version has a pattern count (keys inserted), an MD5 digest of
// its bytes, a binary serialisation and a Base64 form that firewalls fetch.
//
// Serialised form (numbers big-endian): both versions are the header FC 80 05 02 followed by
// the record of version 1 and the record of version 2; a single version is its record alone.
// A record is: version (1), bit count (4), byte count N (4), pattern count (4), N bytes.
//
// A pair has no lock of its own: Md5Digest, ToBase64 and Describe write into the pair, so an
// owner that shares one holds its lock around every call.
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"

#include <cstddef>
#include <cstdint>
#include <string>

// One hash function of a version: the 32-bit value of a key of len bytes.
using BloomHashFn = uint32_t (*)(const uint8_t* key, size_t len);

// One filter of a pair. Bit i is bit (i mod 8) of byte (i div 8), least significant first.
struct BloomBitArray {
    qrv_alloc_stats* m_alloc = nullptr;  // the owning pair's statistics
    uint32_t m_bitCount = 0;             // a multiple of 8
    uint32_t m_k = 0;                    // positions set per key
    uint32_t m_n = 0;                    // hash functions
    const BloomHashFn* m_fns = nullptr;  // the n functions in order
    uint8_t* m_bits = nullptr;           // m_bitCount / 8 bytes

    uint32_t ByteCount() const { return m_bitCount / 8; }
};

class BloomFilter {
public:
    static constexpr uint32_t kMinBits = 16384;
    static constexpr uint32_t kMaxBits = 67108864;
    static constexpr uint32_t kDefaultBits = 65536;
    static constexpr size_t kHeaderSize = 4;    // FC 80 05 02
    static constexpr size_t kRecordHeader = 13; // version, bit count, byte count, patterns
    enum Which : int { kVersion1 = 0, kVersion2 = 1, kBoth = 2 };

    // Both versions at 65536 bits, pattern counts 0.
    BloomFilter();
    ~BloomFilter();
    BloomFilter(const BloomFilter&) = delete;
    BloomFilter& operator=(const BloomFilter&) = delete;

    // Frees the chosen version(s) (0 version 1, 1 version 2, 2 both) and creates them again
    // with the bit count clamped to 16384..67108864, all bits 0, pattern counts and digests 0.
    // 1 when the chosen version (version 2 for both) exists afterwards; 0 when an array could
    // not be made (the chosen versions are then absent).
    int Reset(uint32_t bits, int which);

    // Sets the key's positions in each existing array (version 1 first) and counts the key.
    void Insert(const uint8_t* key, size_t len);

    // The MD5 digest of the version's bytes (16 zero bytes for an absent version), stored in
    // the pair; null when which is not 0 or 1.
    const uint8_t* Md5Digest(int which);

    // Size of the serialised form of which (0, 1 or 2); 0 for any other value.
    size_t SerializedSize(int which) const;
    // Writes the serialised form; the bytes written, or 0 when dst is null, too small or which
    // is above 2.
    size_t Serialize(uint8_t* dst, size_t size, int which) const;
    // Reads a serialised form: the bytes consumed (4 for a header with count 0), or
    // -1 null source, short or bad header, unknown version byte;
    // -2 byte count not bit count / 8; -3 the array could not be made;
    // -4 bit count outside 16384..67108864; -5 the source ends inside a record.
    // Every length is checked before it is read, and the source's length before an array is
    // made, so a short or hostile source allocates nothing. On a failure the record being read
    // leaves its version as it was; records read before it stay replaced.
    int Deserialize(const uint8_t* src, size_t len);

    // The NUL-terminated Base64 text of the serialised form of which, held in the pair (valid
    // until the next call); its length in outLen. Null when a buffer cannot be had or nothing
    // could be serialised.
    const char* ToBase64(size_t* outLen, int which);

    // One line per version: "BF version: %d, %d Patterns, %d Kbits, %d KB, %s.\n" with the
    // digest computed afresh, or the short line with zeros for an absent version.
    std::string Describe();

    // Read access for owners and tests.
    const BloomBitArray* Array(int which) const;
    uint32_t PatternCount(int which) const;
    uint32_t CommonBitCount() const { return m_bitCount; }
    const qrv_alloc_stats& AllocStats() const { return m_stats; }

    // Copies another pair's arrays and pattern counts into this one: both versions are reset
    // with bits (65536 when 0), then each version takes the other's bytes and count when the
    // other has that version with exactly the new array's byte count, else its count is 0.
    // 1 done; 0 the reset failed (nothing is copied).
    int CopyFrom(const BloomFilter& other, uint32_t bits);

private:
    void FreeArray(int v);
    bool MakeArray(int v, uint32_t bits);

    BloomBitArray* m_arrays[2] = {nullptr, nullptr};
    qrv_alloc_stats m_stats{0, 0};
    uint8_t m_digest[2][16] = {};
    uint32_t m_bitCount = 0;
    uint32_t m_patterns[2] = {0, 0};
    uint8_t* m_serBuf = nullptr;
    size_t m_serSize = 0;
    char* m_b64Buf = nullptr;
    size_t m_b64Size = 0;
    std::string m_description;
};

// The credential key: the user name with its ASCII capitals lower-cased, ":", then the 16-byte
// hash. Keys are built in a buffer of 88 bytes (the key and a NUL), so a user name has at most
// kMaxCredentialUserName bytes.
constexpr size_t kCredentialKeySize = 88;
constexpr size_t kMaxCredentialUserName = kCredentialKeySize - 18;
// Writes the key and a NUL into key; its length (name length + 17), or 0 when the name is too
// long (nothing usable is written then).
uint16_t BuildCredentialKey(const char* name, const uint8_t hash[16],
                            uint8_t (&key)[kCredentialKeySize]);

// One version of a shared pair as the firewall replies use it, copied out while the owner's
// lock is held, so that nothing of the pair is touched after the lock is left (and no network
// I/O happens under it).
struct BloomFilterView {
    uint32_t m_patterns = 0;  // keys (users) in the version
    char m_md5Hex[33] = {};   // its MD5 digest as 32 lower-case hex digits
    std::string m_base64;     // its Base64 form when asked for; empty when it could not be made
};

// Fills out from version which (0 or 1) of the pair while holding lock. 0, or -1 for another
// which.
int BloomFilterSnapshot(kestrin::CriticalSection& lock, BloomFilter& pair, int which,
                        bool withBase64, BloomFilterView& out);
