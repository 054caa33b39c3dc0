#pragma once
// Reading of NTLM messages (those a firewall relays from its users, and the challenges that
// WinRM services answer the agent's probes with): the signature and type check, the
// offset/length fields, the authenticate message's name fields and the challenge's target
// information. Every routine checks each offset and length against the received size
// before it reads; a field that does not lie wholly inside the message is treated as absent.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

constexpr uint32_t NTLM_NEGOTIATE = 1;
constexpr uint32_t NTLM_CHALLENGE = 2;
constexpr uint32_t NTLM_AUTHENTICATE = 3;

// Offsets of the field descriptors (length u16, allocated u16, offset u32, little-endian).
constexpr size_t NTLM_CHALLENGE_TARGET_NAME = 12;
constexpr size_t NTLM_CHALLENGE_FLAGS = 20;
constexpr size_t NTLM_CHALLENGE_SERVER_CHALLENGE = 24;
constexpr size_t NTLM_CHALLENGE_TARGET_INFO = 40;
constexpr size_t NTLM_AUTH_LM_RESPONSE = 12;
constexpr size_t NTLM_AUTH_NT_RESPONSE = 20;
constexpr size_t NTLM_AUTH_DOMAIN = 28;
constexpr size_t NTLM_AUTH_USER = 36;
constexpr size_t NTLM_AUTH_WORKSTATION = 44;
constexpr size_t NTLM_AUTH_SESSION_KEY = 52;
constexpr size_t NTLM_AUTH_FLAGS = 60;

constexpr uint32_t NTLM_FLAG_UNICODE = 0x00000001;

// Ids of the target-information pairs.
constexpr uint16_t NTLM_AV_EOL = 0;
constexpr uint16_t NTLM_AV_NB_COMPUTER = 1;
constexpr uint16_t NTLM_AV_NB_DOMAIN = 2;
constexpr uint16_t NTLM_AV_DNS_COMPUTER = 3;
constexpr uint16_t NTLM_AV_DNS_DOMAIN = 4;
constexpr uint16_t NTLM_AV_FLAGS = 6;
constexpr uint16_t NTLM_AV_TIMESTAMP = 7;

// The eight bytes "NTLMSSP" and NUL.
extern const uint8_t g_ntlmSignature[8];

// True when the message holds the signature and the 32-bit little-endian type at byte 8 is
// type. A message shorter than 12 bytes never matches.
bool NtlmCheckType(const uint8_t* msg, size_t len, uint32_t type);

// The signature as text (its first up-to-8 bytes up to a NUL, non-printing bytes as '.').
std::string NtlmSignatureText(const uint8_t* msg, size_t len);
// The 32-bit little-endian number at byte 8, or 0 when the message is shorter than 12 bytes.
uint32_t NtlmMessageType(const uint8_t* msg, size_t len);

// A 32-bit little-endian number at offset, or 0 when it lies outside the message.
uint32_t NtlmReadU32(const uint8_t* msg, size_t len, size_t offset);

// The field whose descriptor is at descOffset. True with data/dataLen set when the descriptor
// and the data it names lie wholly inside the message (a zero length gives data = null).
bool NtlmGetField(const uint8_t* msg, size_t len, size_t descOffset, const uint8_t** data,
                  size_t* dataLen);

// The low bytes of the UTF-16 characters of a field, at most 255 of them, as a text.
std::string NtlmLowBytes(const uint8_t* data, size_t dataLen);

// The name fields of an authenticate message as log texts (absent fields are empty).
struct NtlmAuthNames {
    std::string domain;
    std::string user;
    std::string workstation;
};
NtlmAuthNames NtlmReadAuthNames(const uint8_t* msg, size_t len);

// A message of the given type: a zeroed header of headerLen bytes (at least 12) holding the
// signature and the type; the fields' data goes behind the header (NtlmPutField).
std::vector<uint8_t> NtlmNewMessage(uint32_t type, size_t headerLen);
// Appends data to msg and fills the field descriptor at desc (length, allocated length, offset).
void NtlmPutField(std::vector<uint8_t>& msg, size_t desc, const std::string& data);
// Appends one target-information pair (id, 16-bit length, value) to list.
void NtlmPutAvPair(std::string& list, uint16_t id, const std::string& value);
// The time t as NTLM carries it: 100 ns units since 1601-01-01 UTC, as 8 little-endian bytes.
std::string NtlmTimestamp(time_t t);

// Calls fn(id, value, valueLen) for each pair of a challenge's target information in order,
// up to the end-of-list pair (id 0) or the first pair that does not fit. False when the
// message has no target-information field inside it.
template <class Fn>
bool NtlmForEachTargetInfo(const uint8_t* msg, size_t len, Fn fn);

// Implementation detail of NtlmForEachTargetInfo: walks pairs over a bounded list.
template <class Fn>
void NtlmWalkAvPairs(const uint8_t* list, size_t listLen, Fn fn)
{
    size_t pos = 0;
    while (listLen - pos >= 4) {
        uint16_t id = static_cast<uint16_t>(list[pos] | (list[pos + 1] << 8));
        size_t vlen = static_cast<size_t>(list[pos + 2] | (list[pos + 3] << 8));
        if (id == 0 || vlen > listLen - pos - 4)
            return;
        fn(id, list + pos + 4, vlen);
        pos += 4 + vlen;
    }
}

template <class Fn>
bool NtlmForEachTargetInfo(const uint8_t* msg, size_t len, Fn fn)
{
    const uint8_t* info = nullptr;
    size_t infoLen = 0;
    if (!NtlmGetField(msg, len, NTLM_CHALLENGE_TARGET_INFO, &info, &infoLen))
        return false;
    if (info != nullptr)
        NtlmWalkAvPairs(info, infoLen, fn);
    return true;
}
