#include "common/config/PasswordProtect.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/Files.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_string.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kestrin {

namespace {

constexpr size_t kBlock = 16;

// The pair that protected texts have always been made with; written to a new key file.
constexpr char kDefaultKeyFile[] =
    "key=964641760c68c9fca4b745bbe067a7d0ac4b72a950444afbac04fdbf4e61c974\n"
    "iv=b52478b4cbb5f7c2032047b4a4b00f35\n";

// A buffer that is wiped when it goes, since it holds a password or key material.
class SecretBuf {
public:
    explicit SecretBuf(size_t n) : m_data(n, '\0') {}
    ~SecretBuf() { OPENSSL_cleanse(m_data.data(), m_data.size()); }
    SecretBuf(const SecretBuf&) = delete;
    SecretBuf& operator=(const SecretBuf&) = delete;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(m_data.data()); }
    std::string& str() { return m_data; }
    size_t size() const { return m_data.size(); }

private:
    std::string m_data;
};

// 2n hex digits to n bytes, n a multiple of 16.
bool ParseHex(std::string_view hex, uint8_t* out, size_t len)
{
    if (hex.size() != len * 2)
        return false;
    for (size_t i = 0; i < len; i += 16)
        if (qrv_hex_to_bin16(hex.data() + 2 * i, out + i) != 0)
            return false;
    return true;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Parses "key=..." and "iv=..." lines; blank lines and lines starting with "#" are ignored.
bool ParseKeyFile(std::string_view text, PasswordKey& out)
{
    bool haveKey = false, haveIv = false;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = Trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return false;
        std::string_view name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (name == "key")
            haveKey = ParseHex(value, out.key, sizeof(out.key));
        else if (name == "iv")
            haveIv = ParseHex(value, out.iv, sizeof(out.iv));
        else
            return false;
    }
    return haveKey && haveIv;
}

// Creates the key file with the default pair; a failure is logged and the default used anyway.
void CreateDefaultKeyFile(const std::string& path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (MakeDirs(dir, 0700) != 0) {
        KA_LOG_WARN("Cannot create the key folder %s, error %d\r\n", dir.c_str(),
                    static_cast<int>(GetLastError()));
        return;
    }
    if (ReplaceFile(path, kDefaultKeyFile, sizeof(kDefaultKeyFile) - 1, 0600) != 0)
        KA_LOG_WARN("Cannot create the password key file %s, error %d\r\n", path.c_str(),
                    static_cast<int>(GetLastError()));
}

// Runs AES-256-CBC without padding over whole blocks; false when the cipher fails.
bool AesCbc(const PasswordKey& key, bool encrypt, const unsigned char* in, size_t len,
            unsigned char* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    int outLen = 0, finalLen = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &outLen, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + outLen, &finalLen) != 1 ||
        static_cast<size_t>(outLen + finalLen) != len) {
        KA_LOG_ERROR("AES-256-CBC %s failed\r\n", encrypt ? "encryption" : "decryption");
        return false;
    }
    return true;
}

bool IsBase64Char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict Base64 reading of a protected text, up to its first NUL: alphabet characters only, and
// "=" only at the end, just those that complete the last group of four (EncryptPassword writes
// none). False for any other text, which is then no protected form.
bool DecodeStrictBase64(const std::string& text, std::string& out)
{
    const std::string_view view(text.c_str());
    size_t n = 0;
    while (n < view.size() && IsBase64Char(static_cast<unsigned char>(view[n])))
        ++n;
    const size_t padding = view.size() - n;
    if (n == 0 || n % 4 == 1 || view.find_first_not_of('=', n) != std::string_view::npos ||
        (padding != 0 && padding != (4 - n % 4) % 4))
        return false;
    std::string padded(view.substr(0, n));
    padded.append((4 - n % 4) % 4, '=');
    const bool ok = qrv_base64_decode_string(padded, out);
    OPENSSL_cleanse(padded.data(), padded.size());
    return ok;
}

}  // namespace

PasswordTextFault FindPasswordTextFault(std::string_view text, size_t* at)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    PasswordTextFault fault = PasswordTextFault::None;
    while (i < text.size()) {
        uint32_t cp = 0;
        const size_t n = qrv_utf8_decode(s + i, text.size() - i, &cp);
        if (n == 0) {
            fault = PasswordTextFault::NotUtf8;
            break;
        }
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
            fault = PasswordTextFault::ControlCharacter;
            break;
        }
        i += n;
    }
    if (at)
        *at = i;
    return fault;
}

const char* PasswordTextFaultName(PasswordTextFault fault)
{
    switch (fault) {
    case PasswordTextFault::ControlCharacter:
        return "a control character";
    case PasswordTextFault::NotUtf8:
        return "not UTF-8";
    case PasswordTextFault::None:
        break;
    }
    return "none";
}

std::string PasswordKeyPath()
{
    return GetSystemDir() + "keys/password.key";
}

int LoadPasswordKey(PasswordKey& out)
{
    const std::string path = PasswordKeyPath();
    std::string text;
    if (ReadWholeFile(path, text) != 0) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            CreateDefaultKeyFile(path);
            return ParseKeyFile(kDefaultKeyFile, out) ? 0 : -1;
        }
        KA_LOG_ERROR("Cannot read the password key file %s, error %d\r\n", path.c_str(),
                     static_cast<int>(GetLastError()));
        return -1;
    }
    bool ok = ParseKeyFile(text, out);
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) {
        KA_LOG_ERROR("The password key file %s does not hold a key and an IV\r\n", path.c_str());
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    return 0;
}

int EncryptPassword(std::string& text)
{
    // Only what DecryptPassword takes back is protected; anything else would come back as
    // another password.
    if (FindPasswordTextFault(text) != PasswordTextFault::None)
        return 1;
    PasswordKey key;
    const size_t n = text.size();
    const size_t len = kBlock * ((n + 1) / kBlock + 1);
    SecretBuf plain(len);
    SecretBuf cipher(len);
    text.copy(plain.str().data(), n);
    bool ok = LoadPasswordKey(key) == 0 && AesCbc(key, true, plain.data(), len, cipher.data());
    OPENSSL_cleanse(&key, sizeof(key));
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    if (!ok)
        return -1;
    text = qrv_base64_encode_string(cipher.data(), len);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return 0;
}

int DecryptPassword(std::string& text)
{
    std::string decoded;
    if (!DecodeStrictBase64(text, decoded) || decoded.empty() || decoded.size() % kBlock != 0) {
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return 1;  // not Base64 of whole blocks: the text is the password itself
    }
    PasswordKey key;
    SecretBuf plain(decoded.size());
    bool ok = LoadPasswordKey(key) == 0 &&
              AesCbc(key, false, reinterpret_cast<const unsigned char*>(decoded.data()),
                     decoded.size(), plain.data());
    OPENSSL_cleanse(&key, sizeof(key));
    OPENSSL_cleanse(decoded.data(), decoded.size());
    if (!ok) {
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        return -1;
    }
    // A protected form ends with the NUL after the password and zero bytes up to the block
    // that EncryptPassword chose for the password's length, and the password is text as typed;
    // anything else was never made by it.
    const std::string& bytes = plain.str();
    const size_t n = bytes.find('\0');
    if (n == std::string::npos || kBlock * ((n + 1) / kBlock + 1) != bytes.size() ||
        bytes.find_first_not_of('\0', n) != std::string::npos ||
        FindPasswordTextFault(std::string_view(bytes).substr(0, n)) != PasswordTextFault::None)
        return 1;
    OPENSSL_cleanse(text.data(), text.size());
    text.assign(bytes.data(), n);
    return 0;
}

}  // namespace kestrin
