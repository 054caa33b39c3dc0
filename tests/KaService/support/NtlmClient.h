#pragma once
// The user's side of an NTLM exchange, for tests of the relay: the negotiate and NTLMv2
// authenticate messages the agent's own initiator makes (with a fixed client challenge and time,
// and a workstation name), an NTLMv1-style answer, and the request body (session key + Base64)
// that carries them.
#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::test {

using NtlmBytes = std::vector<uint8_t>;

NtlmBytes NtlmClientNegotiate();
// An NTLMv2 authenticate message answering challenge for domain\user with password; the answer
// to the negotiate message above (a message that is no challenge is answered as a challenge of
// zeros without target information).
NtlmBytes NtlmClientAuthenticate(const NtlmBytes& challenge, const std::string& domain,
                                 const std::string& user, const std::string& password,
                                 const std::string& workstation);
// An NTLMv2 authenticate message for domain\user whose key is computed over keyUser exactly as
// given (where a client would put the user name upper-cased): the answers of clients that
// upper-case names one way or another, for the domain and the relay to judge. It carries the
// challenge's target information and time and no integrity code. keyDomain, when given, is the
// domain the key is computed over instead of the domain sent (clients key with it upper-cased or
// with none).
NtlmBytes NtlmClientAuthenticateKeyed(const NtlmBytes& challenge, const std::string& domain,
                                      const std::string& user, const std::string& keyUser,
                                      const std::string& password, const char* keyDomain = nullptr);
// An NTLMv1-style authenticate (24-byte NT response) for the same user.
NtlmBytes NtlmClientAuthenticateV1(const std::string& domain, const std::string& user);
// The request body: the key in network order followed by the message's Base64 text.
std::string NtlmRequestBody(uint16_t key, const NtlmBytes& msg);

// The verdict bodies of the relay's type-4 replies (with their NUL), and one logon to try.
extern const std::string kNtlmSuccess;
extern const std::string kNtlmFailure;
struct NtlmLogonCase {
    const char* domain;
    const char* user;
    const char* password;
    const std::string& verdict;
};

}  // namespace kestrin::test
