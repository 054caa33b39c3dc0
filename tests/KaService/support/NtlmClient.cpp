#include "tests/KaService/support/NtlmClient.h"

#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_md4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace kestrin::test {

const std::string kNtlmSuccess("success", 8);
const std::string kNtlmFailure("failure", 8);

namespace {

std::string Wide(const std::string& s, bool upper = false)
{
    std::string out;
    for (char c : s) {
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        out += '\0';
    }
    return out;
}

void Le16(NtlmBytes& m, size_t at, uint16_t v)
{
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Le32(NtlmBytes& m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Field(NtlmBytes& m, size_t desc, const std::string& data)
{
    Le16(m, desc, static_cast<uint16_t>(data.size()));
    Le16(m, desc + 2, static_cast<uint16_t>(data.size()));
    Le32(m, desc + 4, static_cast<uint32_t>(m.size()));
    m.insert(m.end(), data.begin(), data.end());
}

std::string Hmac(const std::string& key, const std::string& data)
{
    unsigned char mac[16];
    unsigned int len = 16;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), 16);
}

// A client version (10.0 build 19041, revision 15), sent because the flags announce it.
const uint8_t kVersion[8] = {10, 0, 0x61, 0x4A, 0, 0, 0, 15};

NtlmBytes AuthHeader()
{
    NtlmBytes m(72, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    Le32(m, 8, 3);
    // Unicode, NTLM, extended security, target info, version, 128/56 bit.
    Le32(m, 60, 0xA2888215);
    std::memcpy(&m[64], kVersion, sizeof kVersion);
    return m;
}

}  // namespace

NtlmBytes NtlmClientNegotiate()
{
    NtlmBytes m(40, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    Le32(m, 8, 1);
    Le32(m, 12, 0xE2088297);
    std::memcpy(&m[32], kVersion, sizeof kVersion);
    return m;
}

NtlmBytes NtlmClientAuthenticate(const NtlmBytes& challenge, const std::string& domain,
                                 const std::string& user, const std::string& password,
                                 const std::string& workstation)
{
    std::string serverChallenge(8, '\0');
    std::string info;
    if (challenge.size() >= 48) {
        serverChallenge.assign(reinterpret_cast<const char*>(&challenge[24]), 8);
        size_t infoLen = challenge[40] | (challenge[41] << 8);
        size_t infoOff = challenge[44] | (challenge[45] << 8) | (challenge[46] << 16) |
                         (static_cast<size_t>(challenge[47]) << 24);
        if (infoOff <= challenge.size() && infoLen <= challenge.size() - infoOff)
            info.assign(reinterpret_cast<const char*>(&challenge[infoOff]), infoLen);
    }

    unsigned char hash[16];
    std::string widePassword = Wide(password);
    qrv_md4(widePassword.data(), widePassword.size(), hash);
    std::string responseKey = Hmac(std::string(reinterpret_cast<char*>(hash), 16),
                                   Wide(user, true) + Wide(domain));
    std::string blob("\x01\x01\0\0\0\0\0\0", 8);
    blob += std::string("\x00\x80\x3e\xd5\xde\xb1\x9d\x01", 8);  // a timestamp
    blob += "CLNTCHAL";
    blob += std::string(4, '\0') + info + std::string(4, '\0');
    std::string proof = Hmac(responseKey, serverChallenge + blob);

    NtlmBytes m = AuthHeader();
    Field(m, 12, std::string(24, '\0'));
    Field(m, 20, proof + blob);
    Field(m, 28, Wide(domain));
    Field(m, 36, Wide(user));
    Field(m, 44, Wide(workstation));
    Field(m, 52, std::string());
    return m;
}

NtlmBytes NtlmClientAuthenticateV1(const std::string& domain, const std::string& user)
{
    NtlmBytes m = AuthHeader();
    Field(m, 12, std::string(24, 'L'));
    Field(m, 20, std::string(24, 'N'));
    Field(m, 28, Wide(domain));
    Field(m, 36, Wide(user));
    Field(m, 44, Wide("WS"));
    Field(m, 52, std::string());
    return m;
}

std::string NtlmRequestBody(uint16_t key, const NtlmBytes& msg)
{
    std::string text((msg.size() + 2) / 3 * 4 + 1, '\0');
    int n = qrv_base64_encode(text.data(), msg.data(), msg.size());
    text.resize(static_cast<size_t>(n));
    std::string body;
    body += static_cast<char>(key >> 8);
    body += static_cast<char>(key & 0xFF);
    return body + text;
}


}  // namespace kestrin::test
