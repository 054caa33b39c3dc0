// Bloom filter pairs: hash positions, serialisation and its hostile forms, digests, Base64,
// descriptions, credential keys and the credential file.
#include "KaService/Credentials/BloomFilter.h"
#include "KaService/Credentials/qrv_credentials.h"
#include "common/runtime/qrv_md4.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/KaTestDir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds a byte vector from int literals, keeping the low eight bits of each, so tests can write
// serialised headers inline.
std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Appends x as four bytes, most significant first, which is the field order Record writes; for
// example 65536 becomes 00 01 00 00.
void PutBe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}

// One serialised record: version, bit count, byte count, pattern count, then `fill` bytes of 0xAB.
std::vector<uint8_t> Record(int version, uint32_t bits, uint32_t n, uint32_t patterns, size_t fill)
{
    std::vector<uint8_t> v{static_cast<uint8_t>(version)};
    PutBe32(v, bits);
    PutBe32(v, n);
    PutBe32(v, patterns);
    v.insert(v.end(), fill, 0xAB);
    return v;
}

// Reads bit i from byte i/8 at position i%8, least significant bit first, up to the array's own
// m_bitCount, and returns the indices that are set.
std::set<uint32_t> SetBits(const BloomBitArray* a)
{
    std::set<uint32_t> bits;
    for (uint32_t i = 0; i < a->m_bitCount; ++i) {
        if (a->m_bits[i / 8] & (1u << (i % 8)))
            bits.insert(i);
    }
    return bits;
}

// The 33-byte buffer holds the 32 hex digits plus the terminating null that the conversion to
// std::string relies on.
std::string Hex(const uint8_t* d)
{
    char hex[33];
    qrv_bin16_to_hex(d, hex);
    return hex;
}

// Computes an independent MD5 with OpenSSL so the filter's own Md5Digest can be checked against
// its raw bits; the output length n is not used.
std::string OpensslMd5Hex(const uint8_t* data, size_t len)
{
    uint8_t d[16];
    unsigned n = 0;
    EVP_Digest(data, len, d, &n, EVP_md5(), nullptr);
    return Hex(d);
}

// Keeps only the len bytes BuildCredentialKey reports, so a name it refuses (return 0) gives an
// empty vector.
std::vector<uint8_t> Key(const char* name, const uint8_t hash[16])
{
    uint8_t key[kCredentialKeySize];
    uint16_t len = BuildCredentialKey(name, hash, key);
    return std::vector<uint8_t>(key, key + len);
}

// The ten version-2 positions of a credential key, computed from the definitions.
std::set<uint32_t> ReferenceV2Positions(const std::vector<uint8_t>& k, uint32_t bits)
{
    const size_t l = k.size();
    // word(w) reads the w-th big-endian 32-bit word of the trailing 16-byte hash; sax and sdbm
    // fold the first n key bytes into the seed h.
    auto word = [&](int w) {
        const uint8_t* h = k.data() + l - 16 + 4 * w;
        return (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    };
    auto sax = [&](size_t n, uint32_t h) {
        for (size_t i = 0; i < n; ++i)
            h = h ^ ((h << 5) + (h >> 2) + k[i]);
        return h;
    };
    auto sdbm = [&](size_t n, uint32_t h) {
        for (size_t i = 0; i < n; ++i)
            h = k[i] + h * 65599u;
        return h;
    };
    // Four positions are the raw hash words, four hash only the name part (l-16 bytes) seeded with
    // a hash word, and two hash the whole key from 0; equal positions collapse in the set, so it
    // can hold fewer than ten.
    uint32_t v[10] = {word(0),           word(1),           word(2),           word(3),
                      sax(l - 16, word(0)), sdbm(l - 16, word(1)), sax(l - 16, word(2)),
                      sdbm(l - 16, word(3)), sax(l, 0),         sdbm(l, 0)};
    std::set<uint32_t> out;
    for (uint32_t x : v)
        out.insert(x % bits);
    return out;
}

// Fixed 16-byte hashes for building keys; kHashA has the same bytes as the expected MD4 in the
// last Md4 case.
const uint8_t kHashA[16] = {0x88, 0x46, 0xf7, 0xea, 0xee, 0x8f, 0xb1, 0x17,
                            0xad, 0x06, 0xbd, 0xd8, 0x30, 0xb7, 0x58, 0x6c};
const uint8_t kHashB[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                            0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(BloomFilter, HashPositions)
{
    BloomFilter bf;
    // Version 1: every position is the weighted sum 1*97 + 2*98 + 3*99 = 590.
    const uint8_t abc[] = {'a', 'b', 'c'};
    bf.Insert(abc, 3);
    EXPECT_EQ(SetBits(bf.Array(0)), (std::set<uint32_t>{590}));
    EXPECT_EQ(bf.PatternCount(0), 1u);

    // Version 2 with credential keys: the ten functions of the definitions.
    BloomFilter pair;
    std::vector<uint8_t> ka = Key("Alice", kHashA);
    pair.Insert(ka.data(), ka.size());
    // 65536 is the bit count a default-constructed pair uses, as the later size and CommonBitCount
    // checks show.
    std::set<uint32_t> want = ReferenceV2Positions(ka, 65536);
    EXPECT_EQ(SetBits(pair.Array(1)), want);
    EXPECT_LE(want.size(), 10u);
    // Inserting the same key again sets nothing new but counts it again.
    pair.Insert(ka.data(), ka.size());
    EXPECT_EQ(SetBits(pair.Array(1)), want);
    EXPECT_EQ(pair.PatternCount(1), 2u);
    EXPECT_EQ(pair.PatternCount(0), 2u);
    // Version 1 receives every insert too: its count rises to 2, but the repeated key still sets a
    // single bit.
    EXPECT_EQ(SetBits(pair.Array(0)).size(), 1u);

    // A key with the same user name and another hash lands on other bits.
    std::vector<uint8_t> kb = Key("alice", kHashB);
    BloomFilter other;
    other.Insert(kb.data(), kb.size());
    EXPECT_EQ(SetBits(other.Array(1)), ReferenceV2Positions(kb, 65536));
    EXPECT_NE(SetBits(other.Array(1)), want);
}

TEST(BloomFilter, ResetClampsAndRounds)
{
    BloomFilter bf;
    // Each case gives the requested bits, the resulting common count and each array's bit count: 0
    // is raised to 16384, 0xFFFFFFFF is cut to 67108864, and 16385 stays as the common count while
    // the arrays round up to the next multiple of 8, 16392.
    struct {
        uint32_t bits;
        uint32_t common;
        uint32_t arrayBits;
    } cases[] = {
        {0, 16384, 16384},
        {16385, 16385, 16392},
        {65536, 65536, 65536},
        {0xFFFFFFFFu, 67108864, 67108864},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(bf.Reset(c.bits, BloomFilter::kBoth), 1) << c.bits;
        EXPECT_EQ(bf.CommonBitCount(), c.common);
        EXPECT_EQ(bf.Array(0)->m_bitCount, c.arrayBits);
        EXPECT_EQ(bf.Array(1)->m_bitCount, c.arrayBits);
    }
    // A selector of 3 is refused with 0.
    EXPECT_EQ(bf.Reset(65536, 3), 0);
    // A record of an odd bit count still reads back (its own bit count is written).
    bf.Reset(16385, BloomFilter::kBoth);
    std::vector<uint8_t> buf(bf.SerializedSize(2));
    ASSERT_EQ(bf.Serialize(buf.data(), buf.size(), 2), buf.size());
    BloomFilter back;
    EXPECT_EQ(back.Deserialize(buf.data(), buf.size()), static_cast<int>(buf.size()));
}

TEST(BloomFilter, FreshPairSerialisesToTheKnownLayout)
{
    BloomFilter bf;
    // Selector 2 takes a 4-byte header, then two records, each a 13-byte record header (a version
    // byte and three 32-bit fields) followed by 8192 bytes for 65536 bits.
    ASSERT_EQ(bf.SerializedSize(2), 4u + 2 * (13 + 8192));
    EXPECT_EQ(bf.SerializedSize(0), 13u + 8192);
    std::vector<uint8_t> buf(bf.SerializedSize(2));
    ASSERT_EQ(bf.Serialize(buf.data(), buf.size(), 2), buf.size());
    // After the 4-byte header comes record one: version 1, bit count 00 01 00 00 (65536), byte
    // count 00 00 20 00 (8192) and pattern count 0.
    const std::vector<uint8_t> head = Bytes({0xFC, 0x80, 0x05, 0x02, 0x01, 0, 1, 0, 0, 0, 0, 0x20,
                                             0, 0, 0, 0, 0});
    EXPECT_TRUE(std::equal(head.begin(), head.end(), buf.begin()));
    const size_t second = 4 + 13 + 8192;
    EXPECT_EQ(buf[second], 0x02);
    EXPECT_EQ(buf[second + 7], 0x20);

    // Serialize returns 0 for a null output, a buffer one byte short, or an unknown selector.
    EXPECT_EQ(bf.Serialize(nullptr, buf.size(), 2), 0u);
    EXPECT_EQ(bf.Serialize(buf.data(), buf.size() - 1, 2), 0u);
    EXPECT_EQ(bf.Serialize(buf.data(), buf.size(), 3), 0u);
}

TEST(BloomFilter, RoundTripKeepsBitsCountsAndDigests)
{
    BloomFilter src;
    src.Reset(131072, BloomFilter::kBoth);
    for (int i = 0; i < 500; ++i) {
        std::string name = "user" + std::to_string(i);
        std::vector<uint8_t> k = Key(name.c_str(), kHashA);
        src.Insert(k.data(), k.size());
    }
    // Selector 0 writes only the version-1 record, 1 only the version-2 record, and 2 the header
    // plus both; Deserialize refuses a lone version-2 record with -1.
    for (int which : {0, 1, 2}) {
        std::vector<uint8_t> buf(src.SerializedSize(which));
        ASSERT_EQ(src.Serialize(buf.data(), buf.size(), which), buf.size());
        BloomFilter dst;
        ASSERT_EQ(dst.Deserialize(buf.data(), buf.size()), which == 1 ? -1 : int(buf.size()));
        if (which == 1)
            continue;  // a bare version-2 record is refused
        // A single-record round trip compares only its own version; selector 2 compares both, and
        // the 16384 compared bytes are 131072/8.
        for (int v : {0, 1}) {
            if (which != 2 && v != which)
                continue;
            EXPECT_EQ(dst.PatternCount(v), 500u);
            EXPECT_EQ(Hex(dst.Md5Digest(v)), Hex(src.Md5Digest(v)));
            EXPECT_EQ(0, std::memcmp(dst.Array(v)->m_bits, src.Array(v)->m_bits, 16384));
        }
        EXPECT_EQ(dst.CommonBitCount(), 131072u);
    }
}

TEST(BloomFilter, HostileSerialisationsAreRefused)
{
    // The header is shared by the multi-record cases; cat returns a copy of a with b appended.
    std::vector<uint8_t> header = Bytes({0xFC, 0x80, 0x05, 0x02});
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int want;
    };
    // The codes used are -1 for unknown framing or versions, -2 when the byte count is not bits/8,
    // -4 for a bit count below the minimum or above the maximum, -5 for input too short, and 4 for
    // a header with a zero record count, which consumes only the header.
    const std::vector<Case> cases = {
        {"empty", {}, -1},
        {"unknown first byte", Bytes({0x07, 0, 0}), -1},
        {"bare version 2", Record(2, 65536, 8192, 1, 8192), -1},
        {"header cut short", Bytes({0xFC, 0x80}), -1},
        {"wrong format", Bytes({0xFC, 0x80, 0x06, 0x02}), -1},
        {"record count 3", Bytes({0xFC, 0x80, 0x05, 0x03}), -1},
        {"count 0", Bytes({0xFC, 0x80, 0x05, 0x00, 0x99}), 4},
        {"header only", header, -5},
        {"unknown record version", cat(header, Record(3, 65536, 8192, 1, 8192)), -1},
        {"record header cut", Bytes({0x01, 0, 1, 0}), -5},
        {"byte count not bits/8", Record(1, 65536, 8000, 1, 8000), -2},
        {"bit count below minimum", Record(1, 8192, 1024, 1, 1024), -4},
        {"bit count above maximum", Record(1, 0xFFFFFFF8u, 0x1FFFFFFFu, 1, 0), -4},
        {"largest size, tiny source", Record(1, 67108864, 8388608, 1, 100), -5},
        {"body one byte short", Record(1, 65536, 8192, 1, 8191), -5},
        {"second record missing", cat(header, Record(1, 16384, 2048, 1, 2048)), -5},
    };
    for (const auto& c : cases) {
        BloomFilter bf;
        const uint8_t key[] = {'k', 'e', 'y'};
        // The inserted key gives a known digest and pattern count, which must survive any refused
        // input unchanged.
        bf.Insert(key, 3);
        const std::string before = Hex(bf.Md5Digest(0));
        const uint32_t allocatedBefore = bf.AllocStats().m_allocated;
        int got = bf.Deserialize(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size());
        EXPECT_EQ(got, c.want) << c.what;
        // A zero-record header succeeds and leaves version 1 as it was.
        if (got >= 0 && got == 4) {
            EXPECT_EQ(Hex(bf.Md5Digest(0)), before) << c.what;
        }
        // The second-record case is left out here because its first record has already been
        // applied, as checked below.
        if (got < 0 && std::string(c.what) != "second record missing") {
            // Nothing allocated and the old version kept.
            EXPECT_EQ(bf.AllocStats().m_allocated, allocatedBefore) << c.what;
            EXPECT_EQ(Hex(bf.Md5Digest(0)), before) << c.what;
            EXPECT_EQ(bf.PatternCount(0), 1u) << c.what;
            EXPECT_EQ(bf.CommonBitCount(), 65536u) << c.what;
        }
    }
    // A failing second record leaves the first one read.
    BloomFilter bf;
    // Record one (16384 bits, 7 patterns) is accepted; record two declares 2048 body bytes but
    // carries 100, giving -5. Version 1 keeps the new values, and version 2 keeps its 65536 bits.
    auto bytes = cat(header, Record(1, 16384, 2048, 7, 2048));
    bytes = cat(bytes, Record(2, 16384, 2048, 7, 100));
    EXPECT_EQ(bf.Deserialize(bytes.data(), bytes.size()), -5);
    EXPECT_EQ(bf.PatternCount(0), 7u);
    EXPECT_EQ(bf.Array(0)->m_bitCount, 16384u);
    EXPECT_EQ(bf.Array(1)->m_bitCount, 65536u);
    // A null source with a nonzero length is refused with -1.
    EXPECT_EQ(bf.Deserialize(nullptr, 10), -1);
}

TEST(BloomFilter, DigestBase64AndDescription)
{
    BloomFilter bf;
    std::vector<uint8_t> k = Key("bob", kHashB);
    bf.Insert(k.data(), k.size());
    for (int v : {0, 1}) {
        const BloomBitArray* a = bf.Array(v);
        // Each digest is the MD5 of exactly ByteCount() bytes of that version's bits.
        EXPECT_EQ(Hex(bf.Md5Digest(v)), OpensslMd5Hex(a->m_bits, a->ByteCount()));
    }
    // Selector 2 has no digest of its own and yields null.
    EXPECT_EQ(bf.Md5Digest(2), nullptr);

    for (int which : {0, 1, 2}) {
        std::vector<uint8_t> ser(bf.SerializedSize(which));
        bf.Serialize(ser.data(), ser.size(), which);
        // Reserves room for the Base64 of the serialised bytes: 4 characters per 3 bytes rounded
        // up, plus the null EVP_EncodeBlock writes. One record of 8205 bytes needs 4*2735 = 10940
        // characters; the string is then cut to the returned length.
        std::string want(4 * ((ser.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), ser.data(),
                                static_cast<int>(ser.size()));
        want.resize(static_cast<size_t>(n));
        size_t len = 0;
        const char* text = bf.ToBase64(&len, which);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, len), want) << which;
        // The returned text is null-terminated, and len excludes the terminator.
        EXPECT_EQ(std::strlen(text), len);
    }
    // The buffers are kept: asking again allocates nothing.
    const uint32_t allocated = bf.AllocStats().m_allocated;
    size_t len = 0;
    ASSERT_NE(bf.ToBase64(&len, 2), nullptr);
    EXPECT_EQ(bf.AllocStats().m_allocated, allocated);
    // An unknown selector yields null and sets len to 0.
    EXPECT_EQ(bf.ToBase64(&len, 5), nullptr);
    EXPECT_EQ(len, 0u);

    const std::string d1 = Hex(bf.Md5Digest(0)), d2 = Hex(bf.Md5Digest(1));
    // Each version is described by its number, pattern count, bits in units of 1024 (65536 gives
    // 64 Kbits), bytes in units of 1024 (8192 gives 8 KB) and hex digest.
    EXPECT_EQ(bf.Describe(), "BF version: 1, 1 Patterns, 64 Kbits, 8 KB, " + d1 +
                                 ".\nBF version: 2, 1 Patterns, 64 Kbits, 8 KB, " + d2 + ".\n");
}

TEST(BloomFilter, CopyFromTakesEqualSizedVersions)
{
    BloomFilter src;
    std::vector<uint8_t> k = Key("carol", kHashA);
    src.Insert(k.data(), k.size());
    BloomFilter dst;
    // With the source's own size, CopyFrom copies the version-2 bits and pattern count.
    ASSERT_EQ(dst.CopyFrom(src, src.CommonBitCount()), 1);
    EXPECT_EQ(Hex(dst.Md5Digest(1)), Hex(src.Md5Digest(1)));
    EXPECT_EQ(dst.PatternCount(1), 1u);
    // Another size: nothing is copied beyond the new arrays; the counts are 0.
    ASSERT_EQ(dst.CopyFrom(src, 16384), 1);
    EXPECT_EQ(dst.PatternCount(0), 0u);
    EXPECT_TRUE(SetBits(dst.Array(1)).empty());
}

TEST(BloomFilter, SnapshotCopiesOneVersionUnderTheLock)
{
    BloomFilter bf;
    kestrin::CriticalSection lock;
    std::vector<uint8_t> k = Key("dave", kHashB);
    bf.Insert(k.data(), k.size());
    BloomFilterView view;
    // Passing true fills m_base64 with the same text ToBase64 gives for that version; passing
    // false leaves it empty, and selector 2 is refused with -1.
    ASSERT_EQ(BloomFilterSnapshot(lock, bf, 1, true, view), 0);
    EXPECT_EQ(view.m_patterns, 1u);
    EXPECT_EQ(view.m_md5Hex, Hex(bf.Md5Digest(1)));
    size_t len = 0;
    const char* text = bf.ToBase64(&len, 1);
    EXPECT_EQ(view.m_base64, std::string(text, len));
    ASSERT_EQ(BloomFilterSnapshot(lock, bf, 0, false, view), 0);
    EXPECT_TRUE(view.m_base64.empty());
    EXPECT_EQ(BloomFilterSnapshot(lock, bf, 2, false, view), -1);
}

TEST(CredentialKey, LowerCasesAndLimitsTheName)
{
    // "CORP\\Alice" has 10 characters. The key is the lowercased name, a ':' and the 16 raw hash
    // bytes: 10 + 1 + 16 = 27.
    std::vector<uint8_t> k = Key("CORP\\Alice", kHashA);
    ASSERT_EQ(k.size(), 10u + 17);
    EXPECT_EQ(std::string(k.begin(), k.begin() + 11), "corp\\alice:");
    EXPECT_EQ(0, std::memcmp(k.data() + 11, kHashA, 16));

    uint8_t key[kCredentialKeySize];
    // A 70-character name gives 70 + 1 + 16 = 87 bytes, followed by a zero at key[87]. A
    // 71-character name is refused with 0.
    EXPECT_EQ(BuildCredentialKey(std::string(70, 'x').c_str(), kHashA, key), 87);
    EXPECT_EQ(key[87], 0);
    EXPECT_EQ(BuildCredentialKey(std::string(71, 'x').c_str(), kHashA, key), 0);
}

TEST(Md4, KnownDigests)
{
    // Each case pairs an input with its expected MD4 hex; the last input is built with an explicit
    // length so that its embedded zero bytes are kept.
    struct {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
        {std::string("p\0a\0s\0s\0w\0o\0r\0d\0", 16), "8846f7eaee8fb117ad06bdd830b7586c"},
    };
    for (const auto& c : cases) {
        uint8_t d[16];
        qrv_md4(c.in.data(), c.in.size(), d);
        EXPECT_EQ(Hex(d), c.hex) << c.in.size();
    }
}

// Writes credential XML into the test directory and reads it with the shared Cqrv_credentials;
// Logged searches the directory's captured log.
class CredentialFile : public ::testing::Test {
protected:
    KaTestDir dir;
    Cqrv_credentials creds;

    int Read(const std::string& text)
    {
        dir.Write("creds.xml", text);
        return creds.ReadFromFile(dir.File("creds.xml"));
    }
    bool Logged(const std::string& text) { return dir.Log().find(text) != std::string::npos; }
};

TEST_F(CredentialFile, FileProblems)
{
    // A null text reads a file that was never written. Missing, empty and malformed files give 1,
    // a wrong root or a missing credentials element gives -1, and an empty list gives 0; no case
    // adds a pattern.
    struct {
        const char* what;
        const char* text;  // null: no file
        int want;
        const char* line;
    } cases[] = {
        {"missing", nullptr, 1, "Cannot find credential file "},
        {"empty", "", 1, "credential file size is 0."},
        {"not xml", "<a><b></a>", 1, "Set xml data failed!"},
        {"wrong root", "<other/>", -1, "Cannot find xml element kestrin-agent-credential!"},
        {"no credentials", "<kestrin-agent-credential/>", -1,
         "Cannot find xml element credentials!"},
        {"no entries", "<kestrin-agent-credential><credentials/></kestrin-agent-credential>", 0,
         "Cred ReadFromFile "},
    };
    for (const auto& c : cases) {
        dir.ClearLog();
        Cqrv_credentials fresh;
        int got;
        if (c.text) {
            dir.Write("c.xml", c.text);
            got = fresh.ReadFromFile(dir.File("c.xml"));
        } else {
            got = fresh.ReadFromFile(dir.File("absent.xml"));
        }
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_TRUE(Logged(c.line)) << c.what << "\n" << dir.Log();
        EXPECT_EQ(fresh.m_bloom.PatternCount(1), 0u) << c.what;
    }
}

TEST_F(CredentialFile, EntriesBecomeKeys)
{
    // "Secret1" as plain text, and its MD4 given as a hash for another spelling of the name.
    uint8_t md4[16];
    // Only the plaintext Alice entry and the hash-form ALICE entry are accepted. Bob's password is
    // too short to be a hash, carol's holds non-hex characters, and the 71-character name is over
    // the key limit.
    qrv_md4("Secret1", 7, md4);
    char hex[33];
    qrv_bin16_to_hex(md4, hex);
    const std::string file =
        "<?xml version=\"1.0\"?>\n<kestrin-agent-credential><credentials>\n"
        "<entry username=\"Alice\" password=\"Secret1\" type=\"plaintext\"/>\n"
        "<entry username=\"bob\" password=\"0123\" type=\"ntlmv2\"/>\n"
        "<entry username=\"carol\" password=\"zz23456789abcdef0123456789abcdef\" type=\"NTLMv2\"/>\n"
        "<entry username=\"" + std::string(71, 'u') + "\" password=\"x\" type=\"plaintext\"/>\n"
        "<entry username=\"ALICE\" password=\"" + std::string(hex) + "\" type=\"NTLMv2\"/>\n"
        "</credentials></kestrin-agent-credential>\n";
    ASSERT_EQ(Read(file), 0);
    EXPECT_TRUE(Logged("bob credential format not defined"));
    EXPECT_TRUE(Logged("added alice\r\n"));
    EXPECT_FALSE(Logged("added carol"));
    EXPECT_FALSE(Logged("added uuuu"));
    // Both accepted entries are counted, even though they produce one key.
    EXPECT_EQ(creds.m_bloom.PatternCount(0), 2u);
    EXPECT_EQ(creds.m_bloom.PatternCount(1), 2u);

    // Both accepted entries are the same key: the filter equals one holding that key once.
    BloomFilter want;
    std::vector<uint8_t> k = Key("alice", md4);
    want.Insert(k.data(), k.size());
    // The digests match a filter holding "alice" with the MD4 of Secret1 once, so the plaintext
    // entry is stored as its MD4 and the name is lowercased.
    EXPECT_EQ(Hex(creds.m_bloom.Md5Digest(1)), Hex(want.Md5Digest(1)));
    EXPECT_EQ(Hex(creds.m_bloom.Md5Digest(0)), Hex(want.Md5Digest(0)));
}

}  // namespace
