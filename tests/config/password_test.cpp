#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/CredStore.h"
#include "common/runtime/qrv_base64.h"
#include "tests/config/support/TempSystem.h"

#include <openssl/evp.h>
#include <sys/stat.h>

using namespace kestrin;

namespace {

class PasswordTest : public TempSystemTest {};

// Protected texts made independently with the openssl command line (AES-256-CBC, no padding,
// over the text, a NUL and zeros to the block) under the default key file.
struct Vector {
    const char* plain;
    const char* protectedText;
};
const Vector kDefaultVectors[] = {
    {"secret", "t4QHqoCiTcFklcku/uEA6w"},
    {"abcdefghijklmn", "4wDRS+DJA8wrqro1UKMK5Q"},                       // 14 bytes: one block
    {"abcdefghijklmno", "Jr+yx1TKXiQ+2y+eVlWuUYEgMNqoQqW49sQqrVX6hiQ"},  // 15 bytes: two blocks
    {"P\xC3\xA4ssw\xC3\xB6rd<\"&>", "cjJfjlqQVgmGDJAQ7u2b3w"},
};

}  // namespace

TEST_F(PasswordTest, KnownVectorsWithTheDefaultKey)
{
    for (const Vector& v : kDefaultVectors) {
        std::string text = v.plain;
        ASSERT_EQ(EncryptPassword(text), 0);
        EXPECT_EQ(text, v.protectedText) << v.plain;
        ASSERT_EQ(DecryptPassword(text), 0);
        EXPECT_EQ(text, v.plain);
    }
    // The default key file was created, private to the owner.
    struct stat st;
    ASSERT_EQ(stat(PasswordKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_dir + "keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PasswordTest, LengthsAndStrictBase64)
{
    const struct {
        size_t plainLen, protectedLen;
    } lengths[] = {{1, 22}, {14, 22}, {15, 43}, {31, 64}, {47, 86}, {300, 406}};
    for (const auto& c : lengths) {
        const std::string plain(c.plainLen, 'x');
        std::string text = plain;
        ASSERT_EQ(EncryptPassword(text), 0);
        EXPECT_EQ(text.size(), c.protectedLen) << c.plainLen;
        EXPECT_EQ(text.find_first_of("\r\n="), std::string::npos);
        // The padding that completes the last group is allowed at the end.
        std::string padded = text + std::string((4 - text.size() % 4) % 4, '=');
        ASSERT_EQ(DecryptPassword(padded), 0) << padded;
        EXPECT_EQ(padded, plain);
        // Anything else outside the alphabet makes the text no protected form: it is the
        // password as it stands.
        const std::string noisy[] = {
            text.substr(0, 7) + "\r\n" + text.substr(7),
            text.substr(0, 5) + "=" + text.substr(5),
            " " + text,
            text + "\r\n",
            padded + "=",
            text + "====",
        };
        for (const std::string& n : noisy) {
            std::string s = n;
            EXPECT_EQ(DecryptPassword(s), 1) << n;
            EXPECT_EQ(s, n);
        }
    }
}

namespace {

// The protected form of any text under the default key, made here as an earlier version made
// it, without asking whether the text can be read back.
std::string ProtectUnchecked(const std::string& plain)
{
    static const unsigned char key[32] = {
        0x96, 0x46, 0x41, 0x76, 0x0c, 0x68, 0xc9, 0xfc, 0xa4, 0xb7, 0x45, 0xbb, 0xe0, 0x67, 0xa7, 0xd0,
        0xac, 0x4b, 0x72, 0xa9, 0x50, 0x44, 0x4a, 0xfb, 0xac, 0x04, 0xfd, 0xbf, 0x4e, 0x61, 0xc9, 0x74};
    static const unsigned char iv[16] = {0xb5, 0x24, 0x78, 0xb4, 0xcb, 0xb5, 0xf7, 0xc2,
                                         0x03, 0x20, 0x47, 0xb4, 0xa4, 0xb0, 0x0f, 0x35};
    std::string block = plain;
    block.resize(16 * ((plain.size() + 1) / 16 + 1), '\0');
    std::string out(block.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size())),
              1);
    EVP_CIPHER_CTX_free(ctx);
    std::string text = qrv_base64_encode_string(out.data(), out.size());
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

}  // namespace

// The decryption must be a password as typed: well-formed UTF-8 without control characters.
// A clear password that happens to decrypt to whole blocks ending in NUL and zero bytes (about
// 1 in 65,000 of the 22-character ones) is not taken for a protected form. So EncryptPassword
// protects nothing else: such a text stays as it is (it is kept in the clear), since its
// protected form would read back as another password.
TEST_F(PasswordTest, ADecryptionThatIsNoTypedTextIsNoProtectedForm)
{
    const struct {
        const char* what;
        std::string plain;
        bool typed;
    } cases[] = {
        {"ASCII", "s3cret!", true},
        {"UTF-8", "P\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC \xF0\x9F\x94\x91", true},
        {"a C0 control", "ab\x01" "cd", false},
        {"a tab", "ab\tcd", false},
        {"DEL", "ab\x7F" "cd", false},
        {"a C1 control", "ab\xC2\x85" "cd", false},
        {"a stray continuation byte", "ab\x80" "cd", false},
        {"a cut sequence", "ab\xE2\x82", false},
        {"an overlong form", "\xC0\xAF", false},
        {"an encoded surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const auto& c : cases) {
        std::string text = c.plain;
        ASSERT_EQ(EncryptPassword(text), c.typed ? 0 : 1) << c.what;
        if (c.typed)
            EXPECT_EQ(text, ProtectUnchecked(c.plain)) << c.what;
        else
            EXPECT_EQ(text, c.plain) << c.what;
        const std::string protectedText = ProtectUnchecked(c.plain);
        text = protectedText;
        EXPECT_EQ(DecryptPassword(text), c.typed ? 0 : 1) << c.what;
        EXPECT_EQ(text, c.typed ? c.plain : protectedText) << c.what;
    }
    // Seen in the field: a clear password whose decryption ends in NUL and zero bytes.
    std::string clear = "UF9DeGh0eHMVSXvodPDQsM";
    EXPECT_EQ(DecryptPassword(clear), 1);
    EXPECT_EQ(clear, "UF9DeGh0eHMVSXvodPDQsM");
}

// Only what EncryptPassword makes is a protected form; any other text is a password as it
// stands and comes back unchanged, whatever characters it is made of.
TEST_F(PasswordTest, TextsThatAreNotProtectedFormsAreThePasswordItself)
{
    std::string tampered = kDefaultVectors[1].protectedText;  // one block, a changed byte
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    const std::string notProtected[] = {
        "====\r\n",                // nothing of the alphabet
        "QUJD",                    // 3 bytes
        "t4QHqoCiTcFklcku/uEA",    // 15 bytes: a cut block
        "t4QHqoCiTcFklcku/uEA6wA", // 17 bytes
        "abcdefghijklmnopqrstuv",  // 22 Base64 characters: one whole block of noise
        "Summer2024+Winter2025/AutumnSpringXYZ0123", // 41 characters of the alphabet
        std::string(43, 'A'),      // two blocks
        std::string(64, 'z'),      // three blocks
        tampered,
        "pa ss=word!",
    };
    for (const std::string& text : notProtected) {
        std::string s = text;
        EXPECT_EQ(DecryptPassword(s), 1) << text;
        EXPECT_EQ(s, text);
    }
    std::string empty;
    EXPECT_EQ(DecryptPassword(empty), 1);
    EXPECT_EQ(empty, "");
    // Decoding stops at a NUL.
    std::string cut("t4QHqoCiTcFklcku/uEA6w\0AAAA", 27);
    ASSERT_EQ(DecryptPassword(cut), 0);
    EXPECT_EQ(cut, "secret");
}

TEST_F(PasswordTest, KeyFileIsASetting)
{
    WriteSystemFile("keys/password.key",
                    "# rotated key\n"
                    "iv = 000102030405060708090a0b0c0d0e0f\r\n"
                    "key=00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\n");
    std::string text = "secret";
    ASSERT_EQ(EncryptPassword(text), 0);
    EXPECT_EQ(text, "eyGgl0RoY8GZByDSCXy08A");
    // A text of the default key no longer gives the password under this one.
    std::string old = kDefaultVectors[0].protectedText;
    DecryptPassword(old);
    EXPECT_NE(old, "secret");

    const char* broken[] = {
        "key=00112233\niv=000102030405060708090a0b0c0d0e0f\n",  // short key
        "iv=000102030405060708090a0b0c0d0e0f\n",                 // no key
        "key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n",  // no IV
        "password=secret\n",
    };
    for (const char* content : broken) {
        WriteSystemFile("keys/password.key", content);
        std::string s = "secret";
        EXPECT_EQ(EncryptPassword(s), -1) << content;
        EXPECT_EQ(s, "");
        s = kDefaultVectors[0].protectedText;
        EXPECT_EQ(DecryptPassword(s), -1) << content;
        EXPECT_EQ(s, "");
    }
}

TEST_F(PasswordTest, CredentialsUnderSharedTargetNames)
{
    std::string target;
    ASSERT_TRUE(CredTargetName(CRED_AREA_VMSRC, "vc1", target));
    EXPECT_EQ(target, "QRVN_KaService/VMSrc/vc1");
    ASSERT_TRUE(CredTargetName(CRED_AREA_AUTHENTICATION, "", target));
    EXPECT_EQ(target, "QRVN_KaService/authentication");
    EXPECT_FALSE(CredTargetName(7, "", target));
    EXPECT_FALSE(CredTargetName(-1, "", target));

    EXPECT_EQ(WriteCredential(CRED_AREA_VMSRC, "vc1", "blob-1"), 6u);
    EXPECT_EQ(WriteCredential(CRED_AREA_VMSRC, "", "blob-2"), 6u);
    std::string out = "stale";
    EXPECT_EQ(ReadCredential(CRED_AREA_VMSRC, "vc1", out), 6u);
    EXPECT_EQ(out, "blob-1");
    EXPECT_EQ(ReadCredential(CRED_AREA_VMSRC, "", out), 6u);
    EXPECT_EQ(out, "blob-2");
    std::string direct;
    EXPECT_EQ(GetCredStore().Read("QRVN_KaService/VMSrc/vc1", direct), 0u);
    EXPECT_EQ(direct, "blob-1");

    out = "stale";
    EXPECT_EQ(ReadCredential(CRED_AREA_SSL, "", out), 0u);
    EXPECT_EQ(out, "");
    DeleteCredential(CRED_AREA_VMSRC, "vc1");
    EXPECT_EQ(ReadCredential(CRED_AREA_VMSRC, "vc1", out), 0u);
    EXPECT_EQ(ReadCredential(CRED_AREA_VMSRC, "", out), 6u) << "other credentials stay";

    // Limits are refused, never truncated; an empty secret reads as none.
    EXPECT_EQ(WriteCredential(CRED_AREA_SSL, "", std::string(2560, 'a')), 2560u);
    EXPECT_EQ(WriteCredential(CRED_AREA_SSL, "", std::string(2561, 'b')), 0u);
    EXPECT_EQ(ReadCredential(CRED_AREA_SSL, "", out), 2560u);
    EXPECT_EQ(out, std::string(2560, 'a'));
    const size_t room = CRED_MAX_TARGET_CHARS - std::string("QRVN_KaService/VMSrc/").size();
    EXPECT_EQ(WriteCredential(CRED_AREA_VMSRC, std::string(room, 'n'), "x"), 1u);
    EXPECT_EQ(WriteCredential(CRED_AREA_VMSRC, std::string(room + 1, 'n'), "x"), 0u);
    EXPECT_EQ(WriteCredential(CRED_AREA_MDM_EVT, "", ""), 0u);
    EXPECT_EQ(ReadCredential(CRED_AREA_MDM_EVT, "", out), 0u);
}

// The server key's pass phrase comes from the store; one that never reached it (kept in the
// clear in the file, as it cannot be protected) is the one the configuration was read with.
TEST_F(PasswordTest, ServerKeyPasswordFromTheStoreElseTheConfiguration)
{
    std::string out;
    EXPECT_FALSE(ReadServerKeyPassword(out, "Tab\tpw1"));
    EXPECT_EQ(out, "Tab\tpw1");
    std::string enc = "stored";
    ASSERT_EQ(EncryptPassword(enc), 0);
    ASSERT_NE(WriteCredential(CRED_AREA_SSL, "", enc), 0u);
    EXPECT_TRUE(ReadServerKeyPassword(out, "Tab\tpw1"));
    EXPECT_EQ(out, "stored");
}
