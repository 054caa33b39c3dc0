/*
 * Reads and writes NTLM message bytes: signature and type checks, bounded reads of 32-bit numbers
 * and of field descriptors, narrowing of UTF-16 name fields into log text, and building messages
 * by appending field data behind a zeroed header. Readers compare offsets and lengths against len
 * using subtraction, so no sum can wrap around. Writers grow a vector and fill each descriptor
 * with the offset where its data landed.
 */
#include "common/runtime/NtlmMessage.h"

#include "common/runtime/qrv_bytes.h"

#include <cstring>

const uint8_t g_ntlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

namespace {
constexpr size_t kMaxNameChars = 255;
constexpr uint64_t kFiletimeOf1970 = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
}  // namespace

bool NtlmCheckType(const uint8_t* msg, size_t len, uint32_t type)
{
    if (msg == nullptr || len < 12)
        return false;
    // The 8-byte signature and the type both lie within the 12 bytes checked above.
    return std::memcmp(msg, g_ntlmSignature, sizeof g_ntlmSignature) == 0 &&
           qrv_load_le32(msg + 8) == type;
}

std::string NtlmSignatureText(const uint8_t* msg, size_t len)
{
    std::string out;
    for (size_t i = 0; msg != nullptr && i < len && i < 8 && msg[i] != 0; ++i)
        out += (msg[i] >= 0x20 && msg[i] < 0x7f) ? static_cast<char>(msg[i]) : '.';
    return out;
}

uint32_t NtlmMessageType(const uint8_t* msg, size_t len)
{
    return NtlmReadU32(msg, len, 8);
}

uint32_t NtlmReadU32(const uint8_t* msg, size_t len, size_t offset)
{
    // offset > len is tested first so that len - offset cannot wrap. Example: len 10 with offset 8
    // leaves 2 bytes and returns 0.
    if (msg == nullptr || offset > len || len - offset < 4)
        return 0;
    return qrv_load_le32(msg + offset);
}

bool NtlmGetField(const uint8_t* msg, size_t len, size_t descOffset, const uint8_t** data,
                  size_t* dataLen)
{
    *data = nullptr;
    *dataLen = 0;
    if (msg == nullptr || descOffset > len || len - descOffset < 8)
        return false;
    const uint8_t* d = msg + descOffset;
    // Only the length half is read; the allocated length in bytes 2 and 3 is not used.
    size_t flen = static_cast<size_t>(d[0] | (d[1] << 8));
    size_t foff = qrv_load_le32(d + 4);
    // An empty field counts as present with no data, whatever its offset says.
    if (flen == 0)
        return true;
    if (foff > len || flen > len - foff)
        return false;
    *data = msg + foff;
    *dataLen = flen;
    return true;
}

std::string NtlmLowBytes(const uint8_t* data, size_t dataLen)
{
    std::string out;
    // Takes every second byte, the low byte of each UTF-16 unit, stopping at 255 characters or
    // before an odd trailing byte. Example: 7 bytes give 3 characters.
    for (size_t i = 0; data != nullptr && i + 2 <= dataLen && i / 2 < kMaxNameChars; i += 2)
        out += static_cast<char>(data[i]);
    return out;
}

NtlmAuthNames NtlmReadAuthNames(const uint8_t* msg, size_t len)
{
    NtlmAuthNames names;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (NtlmGetField(msg, len, NTLM_AUTH_DOMAIN, &p, &n))
        names.domain = NtlmLowBytes(p, n);
    if (NtlmGetField(msg, len, NTLM_AUTH_USER, &p, &n))
        names.user = NtlmLowBytes(p, n);
    if (NtlmGetField(msg, len, NTLM_AUTH_WORKSTATION, &p, &n))
        names.workstation = NtlmLowBytes(p, n);
    return names;
}

std::vector<uint8_t> NtlmNewMessage(uint32_t type, size_t headerLen)
{
    // A header shorter than 12 bytes is widened so that the signature and type always fit.
    std::vector<uint8_t> msg(headerLen < 12 ? 12 : headerLen, 0);
    std::memcpy(msg.data(), g_ntlmSignature, sizeof g_ntlmSignature);
    qrv_store_le32(&msg[8], type);
    return msg;
}

void NtlmPutField(std::vector<uint8_t>& msg, size_t desc, const std::string& data)
{
    // The offset is the vector's size before the append, so fields are laid out in call order. The
    // descriptor's lengths are 16 bits.
    size_t off = msg.size();
    uint16_t len = static_cast<uint16_t>(data.size());
    msg[desc] = static_cast<uint8_t>(len);
    msg[desc + 1] = static_cast<uint8_t>(len >> 8);
    msg[desc + 2] = msg[desc];
    msg[desc + 3] = msg[desc + 1];
    qrv_store_le32(&msg[desc + 4], static_cast<uint32_t>(off));
    msg.insert(msg.end(), data.begin(), data.end());
}

void NtlmPutAvPair(std::string& list, uint16_t id, const std::string& value)
{
    list += static_cast<char>(id & 0xFF);
    list += static_cast<char>(id >> 8);
    list += static_cast<char>(value.size() & 0xFF);
    list += static_cast<char>((value.size() >> 8) & 0xFF);
    list += value;
}

std::string NtlmTimestamp(time_t t)
{
    // Example: t = 0 gives exactly the 1970 offset, and each second adds 10,000,000 units.
    const uint64_t filetime = kFiletimeOf1970 + static_cast<uint64_t>(t) * 10000000ULL;
    std::string stamp(8, '\0');
    // Little-endian: byte i takes bits 8i to 8i+7.
    for (int i = 0; i < 8; ++i)
        stamp[i] = static_cast<char>(filetime >> (8 * i));
    return stamp;
}
