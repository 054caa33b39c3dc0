// MD5 and Base64 against known vectors and against OpenSSL.
#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lowercase hex digits, high nibble first; for example, byte 0xA5 becomes
// "a5".
std::string Hex(const uint8_t* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

// Hashes data in pieces of the given size.
std::string Md5(const std::string& data, size_t piece)
{
    qrv_md5_ctx ctx;
    qrv_md5_init(&ctx);
    for (size_t i = 0; i < data.size(); i += piece)
        qrv_md5_update(&ctx, data.data() + i, static_cast<long>(std::min(piece, data.size() - i)));
    uint8_t digest[16];
    qrv_md5_final(&ctx, digest);
    return Hex(digest, 16);
}

std::string Encode(const std::string& data)
{
    std::vector<char> out(data.size() / 3 * 4 + 5, 'x');
    int n = qrv_base64_encode(out.data(), data.data(), data.size());
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return std::string(out.data(), static_cast<size_t>(n));
}

}  // namespace

TEST(Md5, Rfc1321Suite)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(Md5(text, 64), digest) << text;
        // A piece size of 7 does not divide 64, so updates cross the 64-byte block edges and the
        // buffering code is exercised.
        EXPECT_EQ(Md5(text, 7), digest) << text;  // pieces that straddle blocks
    }
}

TEST(Md5, MatchesOpenSslAcrossBlockBoundaries)
{
    // The fixed seed makes the random inputs, and any failure, the same on every run.
    std::mt19937 rng(7);
    // Lengths 55 and 56 sit where padding plus the 8-byte length stop fitting in one final block.
    // The others sit on or beside the 64-byte block edges, plus two long inputs.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 100000u}) {
        std::string data(len, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        uint8_t ref[EVP_MAX_MD_SIZE];
        unsigned int refLen = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &refLen, EVP_md5(), nullptr), 1);
        EXPECT_EQ(Md5(data, 13), Hex(ref, refLen)) << len;
    }
}

TEST(Md5, UpdateWithNoLengthChangesNothing)
{
    qrv_md5_ctx ctx;
    qrv_md5_init(&ctx);
    // Both a zero and a negative length must add nothing, so the digest matches the empty-string
    // vector from Rfc1321Suite.
    qrv_md5_update(&ctx, "abc", 0);
    qrv_md5_update(&ctx, "abc", -5);
    uint8_t digest[16];
    qrv_md5_final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Base64, EncodeVectors)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(Encode(data), text);
        // The string-returning encoder must agree with the buffer form on every vector.
        EXPECT_EQ(qrv_base64_encode_string(data.data(), data.size()), text);
    }
}

TEST(Base64, DecodeVectorsAndFaults)
{
    struct Case {
        std::string text;
        int result;
        std::string data;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"Zm9v", 3, "foo"},
        {"Zm8=", 2, "fo"},
        {"Zg==", 1, "f"},
        {"Zm9vYmFy", 6, "foobar"},
        {"//4A", 3, std::string("\xff\xfe\x00", 3)},
        {"Zm9", -1, ""},        // length not a multiple of 4
        {"Zm9vY", -1, ""},
        {"Zm*v", -1, ""},       // outside the alphabet
        {"Zm9v\n", -1, ""},
        {"Zg==Zm9v", -1, ""},   // fill in the middle
        {"Z===", -1, ""},
        {"=m9v", -1, ""},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        // Sixteen bytes are enough, since the longest valid text here, 8 characters, decodes to 6
        // bytes.
        int n = qrv_base64_decode(out, c.text.data(), c.text.size());
        EXPECT_EQ(n, c.result) << c.text;
        // Decoded bytes are compared only on success. The empty text returns 0 and faults return
        // -1, so neither is compared here.
        if (n > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.data);
        }
        // The string forms agree, and a fault leaves nothing of an earlier value behind.
        std::string text = "stale";
        std::vector<uint8_t> bytes(4, 0xAA);
        // The string forms return true exactly when the buffer decoder's result is non-negative.
        EXPECT_EQ(qrv_base64_decode_string(c.text, text), c.result >= 0) << c.text;
        EXPECT_EQ(qrv_base64_decode_string(c.text, bytes), c.result >= 0) << c.text;
        EXPECT_EQ(text, c.data) << c.text;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.data) << c.text;
    }
}

TEST(Base64, RoundTripMatchesOpenSsl)
{
    std::mt19937 rng(11);
    for (size_t len = 0; len < 200; ++len) {
        std::string data(len, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        std::string text = Encode(data);
        std::vector<unsigned char> ref(len / 3 * 4 + 5);
        // OpenSSL's EVP_EncodeBlock is the reference: it writes 4 characters per started 3-byte
        // group plus a NUL, which the buffer sized as in Encode can hold.
        int refLen = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<int>(len));
        ASSERT_EQ(text, std::string(reinterpret_cast<char*>(ref.data()), static_cast<size_t>(refLen)));
        std::vector<uint8_t> back(len + 3);
        // Every length from 0 to 199 must decode back to exactly len bytes, covering all three
        // remainders of len modulo 3.
        ASSERT_EQ(qrv_base64_decode(back.data(), text.data(), text.size()), static_cast<int>(len));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), len), data);
    }
}
