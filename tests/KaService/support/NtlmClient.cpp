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
    NtlmBytes auth = NtlmV2Authenticate(NtlmClientNegotiate(), challenge.data(), challenge.size(), answer);
    if (auth.empty()) {
        // No challenge to answer: answer a bare one (a zero server challenge, no target information).
        const NtlmBytes bare = NtlmNewMessage(NTLM_CHALLENGE, NTLM_CHALLENGE_TARGET_INFO + 8);
        auth = NtlmV2Authenticate(NtlmClientNegotiate(), bare.data(), bare.size(), answer);
    }
    return auth;
}

NtlmBytes NtlmClientAuthenticateV1(const std::string& domain, const std::string& user)
{
    return NtlmAuthenticateMessage(kV1Flags, std::string(24, 'L'), std::string(24, 'N'), domain, user, "WS");
}

std::string NtlmRequestBody(uint16_t key, const NtlmBytes& msg)
{
    std::string body;
    body += static_cast<char>(key >> 8);
    body += static_cast<char>(key & 0xFF);
    return body + qrv_base64_encode_string(msg.data(), msg.size());
}

}  // namespace kestrin::test
