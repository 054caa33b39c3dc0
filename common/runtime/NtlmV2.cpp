/*
 * Builds NTLMv2 client messages for an HTTP authentication exchange. CNtlmV2Initiator splits the
 * account into domain and user, keeps the password's NT hash, then sends and remembers a negotiate
 * message. It answers the server's challenge through NtlmV2Authenticate, which rebuilds the target
 * information, forms the blob, computes the proof with NtlmV2Proof and, when the server sent a
 * timestamp, writes an integrity code over all three messages. Hashes, keys and wide password
 * copies are wiped with OPENSSL_cleanse after use.
 */
#include "common/runtime/NtlmV2.h"

#include "common/platform/HttpNtlm.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmMessage.h"
#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_bytes.h"
#include "common/runtime/qrv_md4.h"
#include "common/runtime/qrv_string.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Unicode, OEM, target requested, NTLM, always sign, extended session security, version,
// 128- and 56-bit. No key exchange and no signing or sealing: the probes run inside TLS.
constexpr uint32_t kInitiatorFlags = 0xA2088207;
constexpr uint32_t kFlagOem = 0x00000002;
constexpr uint32_t kFlagTargetInfo = 0x00800000;
constexpr size_t kNegotiateLen = 40;
constexpr size_t kNegotiateVersion = 32;
// 64 bytes of fields, the 8-byte version at 64, and the 16-byte integrity code at 72 add up to 88.
constexpr size_t kAuthHeaderLen = 88;  // with version and message integrity code
constexpr size_t kAuthVersion = 64;
constexpr size_t kAuthMic = 72;
constexpr uint32_t kAvFlagMic = 0x00000002;
// A client version (10.0 build 19041, NTLM revision 15), sent because the flags announce it.
const uint8_t kVersion[8] = {10, 0, 0x61, 0x4A, 0, 0, 0, 15};

// The Unicode version whose repertoire the NTLM upper-case table covers.
bool InUnicode20(UChar32 c)
{
    // u_charAge gives the Unicode version that first assigned the character; 2.0 or earlier
    // counts.
    UVersionInfo age;
    u_charAge(c, age);
    return age[0] < 2 || (age[0] == 2 && age[1] == 0);
}

class CNtlmV2Initiator final : public kestrin::INtlmInitiator {
public:
    CNtlmV2Initiator(const std::string& account, const std::string& password)
    {
        const size_t slash = account.find('\\');
        if (slash != std::string::npos) {
            m_domain = account.substr(0, slash);
            m_user = account.substr(slash + 1);
        } else {
            m_user = account;  // a plain name, or "user@dns.domain" with an empty domain
        }
        std::string wide;
        // The account is converted only to test that it is UTF-8. Usable is false when either the
        // account or the password is not UTF-8.
        m_usable = NtlmUtf16le(account, wide) && NtlmNtHash(password, m_hash);
    }
    ~CNtlmV2Initiator() override { OPENSSL_cleanse(m_hash, sizeof m_hash); }

    std::string NegotiateToken() override
    {
        // The exact negotiate bytes are kept because the integrity code covers them.
        m_negotiate = NtlmNegotiateMessage();
        return qrv_base64_encode_string(m_negotiate.data(), m_negotiate.size());
    }

    // False when the account or the password is not UTF-8: no answer can be made.
    bool Usable() const { return m_usable; }

    std::string AuthenticateToken(const std::string& challengeText) override
    {
        // An answer needs an earlier negotiate message. Challenge text over 8192 characters, or
        // whose length is not a multiple of 4, is refused before decoding.
        if (!m_usable || m_negotiate.empty() || challengeText.size() > 8192 || challengeText.size() % 4 != 0)
            return std::string();
        std::vector<uint8_t> challenge;
        if (!qrv_base64_decode_string(challengeText, challenge))
            return std::string();
        NtlmV2Answer answer;
        answer.domain = m_domain;
        answer.user = m_user;
        answer.ntHash = m_hash;
        answer.now = time(nullptr);
        // The 8-byte client challenge is random; if the generator fails, no answer is made.
        if (RAND_bytes(answer.clientChallenge, sizeof answer.clientChallenge) != 1)
            return std::string();
        const std::vector<uint8_t> auth = NtlmV2Authenticate(m_negotiate, challenge.data(), challenge.size(), answer);
        // An empty string signals failure on every path.
        return auth.empty() ? std::string() : qrv_base64_encode_string(auth.data(), auth.size());
    }

private:
    std::string m_user;
    std::string m_domain;
    uint8_t m_hash[16] = {};
    bool m_usable = false;
    std::vector<uint8_t> m_negotiate;  // kept for the integrity code
};

}  // namespace

std::vector<uint8_t> NtlmNegotiateMessage()
{
    std::vector<uint8_t> msg = NtlmNewMessage(NTLM_NEGOTIATE, kNegotiateLen);
    qrv_store_le32(&msg[12], kInitiatorFlags);
    // Empty domain and workstation fields point behind the header.
    qrv_store_le32(&msg[20], kNegotiateLen);
    qrv_store_le32(&msg[28], kNegotiateLen);
    std::memcpy(&msg[kNegotiateVersion], kVersion, sizeof kVersion);
    return msg;
}

std::vector<uint8_t> NtlmAuthenticateMessage(uint32_t flags, const std::string& lm, const std::string& nt,
                                             const std::string& domain, const std::string& user,
                                             const std::string& workstation)
{
    std::string wideDomain, wideUser, wideWorkstation;
    if (!NtlmUtf16le(domain, wideDomain) || !NtlmUtf16le(user, wideUser) ||
        !NtlmUtf16le(workstation, wideWorkstation))
        return {};
    // NtlmNewMessage zeroes the header, so the integrity-code bytes at 72 stay zero until
    // NtlmV2Authenticate fills them.
    std::vector<uint8_t> auth = NtlmNewMessage(NTLM_AUTHENTICATE, kAuthHeaderLen);
    qrv_store_le32(&auth[NTLM_AUTH_FLAGS], flags);
    std::memcpy(&auth[kAuthVersion], kVersion, sizeof kVersion);
    // Field data is appended in this order behind the 88-byte header; the session key field is
    // empty.
    NtlmPutField(auth, NTLM_AUTH_LM_RESPONSE, lm);
    NtlmPutField(auth, NTLM_AUTH_NT_RESPONSE, nt);
    NtlmPutField(auth, NTLM_AUTH_DOMAIN, wideDomain);
    NtlmPutField(auth, NTLM_AUTH_USER, wideUser);
    NtlmPutField(auth, NTLM_AUTH_WORKSTATION, wideWorkstation);
    NtlmPutField(auth, NTLM_AUTH_SESSION_KEY, std::string());
    return auth;
}

std::vector<uint8_t> NtlmV2Authenticate(const std::vector<uint8_t>& negotiate, const uint8_t* challenge,
                                        size_t len, const NtlmV2Answer& answer)
{
    // The challenge must contain its 8-byte server challenge at offset 24.
    if (!NtlmCheckType(challenge, len, NTLM_CHALLENGE) || len < NTLM_CHALLENGE_SERVER_CHALLENGE + 8 ||
        answer.ntHash == nullptr)
        return {};
    const uint32_t serverFlags = NtlmReadU32(challenge, len, NTLM_CHALLENGE_FLAGS);

    // The server's target information goes back in the blob; when it carries a timestamp,
    // the answer takes that time and carries a message integrity code.
    std::string info;
    bool timestamp = false;
    std::string stamp = NtlmTimestamp(answer.now);
    uint32_t avFlags = 0;
    // Target information is used only when the server's flags announce it and the field lies
    // inside the message.
    const bool haveInfo = (serverFlags & kFlagTargetInfo) != 0 &&
                          NtlmForEachTargetInfo(challenge, len, [&](uint16_t id, const uint8_t* v, size_t vlen) {
                              if (id == NTLM_AV_TIMESTAMP && vlen == 8) {
                                  timestamp = true;
                                  // The server's time replaces the local one, so the blob carries
                                  // the server's clock.
                                  stamp.assign(reinterpret_cast<const char*>(v), vlen);
                              }
                              if (id == NTLM_AV_FLAGS && vlen == 4) {
                                  avFlags = qrv_load_le32(v);
                                  // The flags pair is held back and added again below, so it
                                  // appears once, after the other pairs.
                                  return;
                              }
                              NtlmPutAvPair(info, id, std::string(reinterpret_cast<const char*>(v), vlen));
                          });
    if (!haveInfo)
        info.clear();
    // Example: a server timestamp with no flags pair adds flags 0x2; a flags pair of 0x1 without a
    // timestamp is sent back as 0x1.
    if (timestamp || avFlags != 0) {
        std::string flags(4, '\0');
        qrv_store_le32(reinterpret_cast<uint8_t*>(flags.data()), avFlags | (timestamp ? kAvFlagMic : 0));
        NtlmPutAvPair(info, NTLM_AV_FLAGS, flags);
    }
    // The list always ends with an end-of-list pair, even when the server sent no information.
    NtlmPutAvPair(info, NTLM_AV_EOL, std::string());

    // Blob layout: two bytes of value 1 and six zero bytes, the 8-byte time, the 8-byte client
    // challenge, four zero bytes, the pairs, then four more zero bytes.
    std::string blob("\x01\x01\0\0\0\0\0\0", 8);
    blob += stamp;
    blob.append(reinterpret_cast<const char*>(answer.clientChallenge), sizeof answer.clientChallenge);
    blob += std::string(4, '\0') + info + std::string(4, '\0');

    std::string wideUser, wideDomain;
    // The identity is the upper-cased user followed by the domain as given, both in UTF-16LE.
    if (!NtlmUtf16le(NtlmUpper(answer.user), wideUser) || !NtlmUtf16le(answer.domain, wideDomain))
        return {};
    uint8_t proof[16];
    uint8_t sessionKey[16];
    NtlmV2Proof(answer.ntHash, wideUser + wideDomain, challenge + NTLM_CHALLENGE_SERVER_CHALLENGE,
                reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), proof, sessionKey);

    // What both sides offered; the names go as UTF-16 whatever the server chose. With a
    // timestamp the LM response is 24 zero bytes.
    std::vector<uint8_t> auth = NtlmAuthenticateMessage(
        (serverFlags & kInitiatorFlags & ~kFlagOem) | NTLM_FLAG_UNICODE, std::string(24, '\0'),
        std::string(reinterpret_cast<const char*>(proof), 16) + blob, answer.domain, answer.user,
        answer.workstation);
    // The code is computed over the authenticate message while its bytes 72 to 87 are still zero,
    // then written into those bytes.
    if (timestamp && !auth.empty()) {
        // Over the three messages, with this one's code still zero; without key exchange the
        // exported session key is the session base key.
        std::vector<uint8_t> all(negotiate);
        all.insert(all.end(), challenge, challenge + len);
        all.insert(all.end(), auth.begin(), auth.end());
        NtlmHmacMd5(sessionKey, sizeof sessionKey, all.data(), all.size(), &auth[kAuthMic]);
    }
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    return auth;
}

bool NtlmUtf16le(const std::string& utf8, std::string& out)
{
    out.clear();
    out.reserve(utf8.size() * 2);
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        // The result is the number of bytes consumed, or 0 when the byte at i starts no valid
        // sequence.
        const size_t n = qrv_utf8_decode(s + i, utf8.size() - i, &cp);
        if (n == 0) {
            // Partial output is wiped because the text may be a password.
            OPENSSL_cleanse(out.data(), out.size());
            out.clear();
            KA_LOG_ERROR("Text of %u bytes is not UTF-8 (byte %u starts no character); it is not "
                         "used for NTLM\r\n",
                         static_cast<unsigned>(utf8.size()), static_cast<unsigned>(i + 1));
            return false;
        }
        if (cp >= 0x10000) {
            // Beyond the basic plane: a high and a low surrogate, each of ten bits.
            cp -= 0x10000;
            const uint32_t high = 0xD800 | (cp >> 10);
            const uint32_t low = 0xDC00 | (cp & 0x3FF);
            out += static_cast<char>(high & 0xFF);
            out += static_cast<char>(high >> 8);
            out += static_cast<char>(low & 0xFF);
            out += static_cast<char>(low >> 8);
        } else {
            out += static_cast<char>(cp & 0xFF);
            out += static_cast<char>(cp >> 8);
        }
        i += n;
    }
    return true;
}

bool NtlmNtHash(const std::string& password, uint8_t hash[16])
{
    std::string wide;
    if (!NtlmUtf16le(password, wide)) {
        std::memset(hash, 0, 16);
        return false;
    }
    // The NT hash is MD4 of the UTF-16LE password; the wide copy is wiped afterwards.
    qrv_md4(wide.data(), wide.size(), hash);
    OPENSSL_cleanse(wide.data(), wide.size());
    return true;
}

void NtlmHmacMd5(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                 uint8_t mac[16])
{
    unsigned int macLen = 16;
    // A failed HMAC leaves a zeroed code instead of stale bytes.
    if (HMAC(EVP_md5(), key, static_cast<int>(keyLen), data, dataLen, mac, &macLen) == nullptr)
        std::memset(mac, 0, 16);
}

// ASCII letters map directly and supplementary points stay unchanged. Otherwise ICU's mapping is
// taken only when both characters existed in Unicode 2.0, the result is one BMP character that
// u_tolower maps back, and the result is not title case. Example: U+00E9 becomes U+00C9.
uint32_t NtlmUpperChar(uint32_t cp)
{
    if (cp < 0x80)
        return cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp;
    if (cp > 0xFFFF)
        return cp;  // a surrogate pair: each half is its own unit and has no case
    if (cp == 0x03C2)
        return 0x03A3;  // final sigma: capital sigma, whose lower case is the other sigma
    if (cp == 0x0280)
        return cp;  // small capital R got its capital only in later Unicode versions
    const UChar32 upper = u_toupper(static_cast<UChar32>(cp));
    if (upper == static_cast<UChar32>(cp) || upper > 0xFFFF || !InUnicode20(upper) ||
        !InUnicode20(static_cast<UChar32>(cp)) || u_tolower(upper) != static_cast<UChar32>(cp) ||
        u_charType(upper) == U_TITLECASE_LETTER)
        return cp;
    return static_cast<uint32_t>(upper);
}

std::string NtlmUpper(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = qrv_utf8_decode(p + i, s.size() - i, &cp);
        if (n == 0) {
            // An invalid byte is copied unchanged, so upper-casing never fails.
            out += s[i++];
            continue;
        }
        kestrin::AppendUtf8(out, NtlmUpperChar(cp));
        i += n;
    }
    return out;
}

bool NtlmSameName(const std::string& a, const std::string& b)
{
    // Names compare equal when they match after the same NTLM upper-casing.
    return NtlmUpper(a) == NtlmUpper(b);
}

void NtlmV2Proof(const uint8_t ntHash[16], const std::string& identity, const uint8_t serverChallenge[8],
                 const uint8_t* blob, size_t blobLen, uint8_t proof[16], uint8_t* sessionKey)
{
    uint8_t responseKey[16];
    // The response key is HMAC-MD5 keyed with the NT hash over the identity. The proof is the HMAC
    // over the server challenge and blob, and the session base key is the HMAC over the proof.
    NtlmHmacMd5(ntHash, 16, reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), responseKey);
    std::vector<uint8_t> input(serverChallenge, serverChallenge + 8);
    input.insert(input.end(), blob, blob + blobLen);
    NtlmHmacMd5(responseKey, sizeof responseKey, input.data(), input.size(), proof);
    if (sessionKey != nullptr)
        NtlmHmacMd5(responseKey, sizeof responseKey, proof, 16, sessionKey);
    OPENSSL_cleanse(responseKey, sizeof responseKey);
}

std::unique_ptr<kestrin::INtlmInitiator> NtlmNewInitiator(const std::string& account, const std::string& password)
{
    auto initiator = std::make_unique<CNtlmV2Initiator>(account, password);
    // A non-UTF-8 account or password yields no initiator, rather than one that cannot answer.
    if (!initiator->Usable())
        return nullptr;
    return initiator;
}
