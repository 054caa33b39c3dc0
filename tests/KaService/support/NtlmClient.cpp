/*
 * Builds the client side of NTLM exchanges from the shared NTLM helpers. It makes a negotiate
 * message and NTLMv2 authenticate messages, either from the library's answer routine or assembled
 * by hand so the key covers a chosen spelling of user and domain. It also makes a v1-shaped
 * message with filler responses and the keyed Base64 body that carries any of them. The fixed
 * client challenge and time make every answer the same across runs.
 */
#include "tests/KaService/support/NtlmClient.h"

#include "common/runtime/NtlmMessage.h"
#include "common/runtime/NtlmV2.h"
#include "common/runtime/qrv_base64.h"

#include <cstring>

namespace kestrin::test {

const std::string kNtlmSuccess("success", 8);
const std::string kNtlmFailure("failure", 8);

namespace {

// Unicode, NTLM, extended session security, target information, version, 128- and 56-bit: what
// an NTLMv1 client that asks for extended session security sends.
constexpr uint32_t kV1Flags = 0xA2888215;
// Unicode, target requested, NTLM, always sign, extended session security, target information,
// version, 128- and 56-bit: an NTLMv2 client's.
constexpr uint32_t kV2Flags = 0xA2888205;
// A fixed client challenge and time, so that answers do not vary from run to run.
const uint8_t kClientChallenge[8] = {'C', 'L', 'N', 'T', 'C', 'H', 'A', 'L'};
constexpr time_t kClientTime = 1700000000;

}  // namespace

NtlmBytes NtlmClientNegotiate()
{
    return NtlmNegotiateMessage();
}

NtlmBytes NtlmClientAuthenticate(const NtlmBytes& challenge, const std::string& domain,
                                 const std::string& user, const std::string& password,
                                 const std::string& workstation)
{
    uint8_t hash[16];
    NtlmNtHash(password, hash);
    NtlmV2Answer answer;
    answer.domain = domain;
    answer.user = user;
    answer.workstation = workstation;
    answer.ntHash = hash;
    std::memcpy(answer.clientChallenge, kClientChallenge, sizeof kClientChallenge);
    answer.now = kClientTime;
    // The authenticate routine takes the negotiate message as well as the challenge. An empty
    // result means it could not use the challenge.
    NtlmBytes auth = NtlmV2Authenticate(NtlmClientNegotiate(), challenge.data(), challenge.size(), answer);
    if (auth.empty()) {
        // No challenge to answer: answer a bare one (a zero server challenge, no target information).
        const NtlmBytes bare = NtlmNewMessage(NTLM_CHALLENGE, NTLM_CHALLENGE_TARGET_INFO + 8);
        auth = NtlmV2Authenticate(NtlmClientNegotiate(), bare.data(), bare.size(), answer);
    }
    return auth;
}

NtlmBytes NtlmClientAuthenticateKeyed(const NtlmBytes& challenge, const std::string& domain,
                                      const std::string& user, const std::string& keyUser,
                                      const std::string& password, const char* keyDomain)
{
    // Anything that is not a challenge, or is too short to hold the 8-byte server challenge read
    // below, gives an empty message.
    if (!NtlmCheckType(challenge.data(), challenge.size(), NTLM_CHALLENGE) ||
        challenge.size() < NTLM_CHALLENGE_SERVER_CHALLENGE + 8)
        return {};
    std::string info;
    std::string stamp = NtlmTimestamp(kClientTime);
    // Copies every target-information pair in the order received. When the challenge carries an
    // 8-byte timestamp, that timestamp replaces the fixed client time.
    NtlmForEachTargetInfo(challenge.data(), challenge.size(), [&](uint16_t id, const uint8_t* v, size_t n) {
        const std::string value(reinterpret_cast<const char*>(v), n);
        if (id == NTLM_AV_TIMESTAMP && n == 8)
            stamp = value;
        NtlmPutAvPair(info, id, value);
    });
    // The copied list is closed with an end-of-list pair.
    NtlmPutAvPair(info, NTLM_AV_EOL, std::string());
    std::string blob("\x01\x01\0\0\0\0\0\0", 8);
    blob += stamp;
    blob.append(reinterpret_cast<const char*>(kClientChallenge), sizeof kClientChallenge);
    // The blob holds the fixed 8-byte header, the timestamp, the client challenge, four zero
    // bytes, the pairs and four more zero bytes. The proof below is computed over it.
    blob += std::string(4, '\0') + info + std::string(4, '\0');

    uint8_t hash[16], proof[16];
    std::string wideUser, wideDomain;
    // Any failed conversion gives an empty message. The key is computed over keyUser and keyDomain
    // in UTF-16LE, falling back to the sent domain when keyDomain is null, while the message
    // itself names domain and user as given.
    if (!NtlmNtHash(password, hash) || !NtlmUtf16le(keyUser, wideUser) || !NtlmUtf16le(keyDomain != nullptr ? keyDomain : domain, wideDomain))
        return {};
    // The server challenge is read at its fixed offset, which the size check above keeps in range.
    NtlmV2Proof(hash, wideUser + wideDomain, &challenge[NTLM_CHALLENGE_SERVER_CHALLENGE],
                reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), proof);
    // The LM response is 24 zero bytes, and the NT response is the 16-byte proof followed by the
    // blob. The workstation name is fixed.
    return NtlmAuthenticateMessage(kV2Flags, std::string(24, '\0'),
                                   std::string(reinterpret_cast<const char*>(proof), 16) + blob, domain, user,
                                   "WS");
}

NtlmBytes NtlmClientAuthenticateV1(const std::string& domain, const std::string& user)
{
    // Both responses are 24 filler bytes, which gives the NT response the v1 length.
    return NtlmAuthenticateMessage(kV1Flags, std::string(24, 'L'), std::string(24, 'N'), domain, user, "WS");
}

std::string NtlmRequestBody(uint16_t key, const NtlmBytes& msg)
{
    std::string body;
    // Key 0x1234 puts byte 0x12 and then byte 0x34 ahead of the Base64 text.
    body += static_cast<char>(key >> 8);
    body += static_cast<char>(key & 0xFF);
    return body + qrv_base64_encode_string(msg.data(), msg.size());
}

}  // namespace kestrin::test
