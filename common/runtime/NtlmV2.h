#pragma once
// NTLMv2 as both sides compute it: the NT hash of a password, HMAC-MD5, the proof over a
// client's response blob, and the initiating side that the system's HTTP clients (the WinRM
// probes, the AirWatch client, the console's MDM connection test) authenticate with (negotiate
// message, then the authenticate message answering the server's challenge).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace kestrin {
class INtlmInitiator;
}

// The NT hash of a password given as UTF-8: MD4 over its UTF-16LE form. False (hash zeroed)
// when the password is not UTF-8 (NtlmUtf16le logs it).
bool NtlmNtHash(const std::string& password, uint8_t hash[16]);
// HMAC-MD5 of data under key.
void NtlmHmacMd5(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                 uint8_t mac[16]);
// Upper case of user, domain and server names as NTLM compares them and as the NTLMv2 key takes
// the user name: one UTF-16 unit at a time, each by the table Windows NT fixed and Samba's
// domain controllers still use. That table is the Unicode simple case mapping of the characters
// Unicode 2.0 had, restricted to pairs that map back to each other (so dotless i, long s and the
// micro sign stay as they are, as do title-case letters and their targets), with final sigma
// going to capital sigma too; characters beyond the basic plane, and all added since, stay as
// they are. The mapping itself comes from ICU.
uint32_t NtlmUpperChar(uint32_t cp);
// UTF-8 text upper-cased character by character as above; bytes that are not UTF-8 are kept.
std::string NtlmUpper(const std::string& s);
// True when two names are equal once both are upper-cased as above.
bool NtlmSameName(const std::string& a, const std::string& b);
// UTF-8 text as UTF-16LE bytes in out, a character beyond the basic plane as its surrogate pair.
// Text that is not well-formed UTF-8 is refused: an Error line says at which byte (never the text,
// which may be a password), out is left empty and the result is false.
bool NtlmUtf16le(const std::string& utf8, std::string& out);

// The NTLMv2 proof of a response: the response key is HMAC-MD5 under the NT hash of identity
// (the upper-cased user name followed by the domain, both UTF-16LE), and the proof HMAC-MD5
// under that key of the server challenge followed by the client's blob. sessionKey, when not
// null, receives the session base key (HMAC-MD5 under the response key of the proof).
void NtlmV2Proof(const uint8_t ntHash[16], const std::string& identity, const uint8_t serverChallenge[8],
                 const uint8_t* blob, size_t blobLen, uint8_t proof[16], uint8_t* sessionKey = nullptr);

// The negotiate message the initiating side opens with: its flags, empty domain and workstation
// fields, and its version.
std::vector<uint8_t> NtlmNegotiateMessage();

// An authenticate message from its parts: the flags, the LM and NT responses as they go on the
// wire, the names as UTF-8 (sent as UTF-16LE), no session key. The header has room for the
// version (filled in) and a message integrity code (left zero). Empty when a name is not UTF-8.
std::vector<uint8_t> NtlmAuthenticateMessage(uint32_t flags, const std::string& lm, const std::string& nt,
                                             const std::string& domain, const std::string& user,
                                             const std::string& workstation);

// Who answers a challenge, and the values a client draws afresh for each answer.
struct NtlmV2Answer {
    std::string domain, user, workstation;  // UTF-8
    const uint8_t* ntHash = nullptr;        // 16 bytes, the caller's
    uint8_t clientChallenge[8] = {};
    time_t now = 0;  // the client's time, used when the challenge carries none
};

// The NTLMv2 authenticate message answering challenge, a challenge message, or an empty one when
// challenge is none. The server's target information goes back in the response; when it carries
// a timestamp the response takes that time, and the message carries an integrity code over
// negotiate (the message the exchange began with), the challenge and itself. Empty too when a
// name is not UTF-8.
std::vector<uint8_t> NtlmV2Authenticate(const std::vector<uint8_t>& negotiate, const uint8_t* challenge,
                                        size_t len, const NtlmV2Answer& answer);

// The initiating side of NTLMv2 for an account "DOMAIN\user", "user@dns.domain" or a plain
// name (kestrin::NtlmInitiatorFactory). The NTLMv2 key takes the user name upper-cased as
// NtlmUpper does and the domain as given. Null when the account or the password is not UTF-8.
std::unique_ptr<kestrin::INtlmInitiator> NtlmNewInitiator(const std::string& account,
                                                          const std::string& password);
