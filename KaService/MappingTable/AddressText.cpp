/*
 * Converts address texts to compact bytes and back, and turns packed addresses into mapping-table
 * keys. KaPackAddress packs a text only when it parses as a single address with no prefix and
 * KaUnpackAddress prints it back character for character; any other text is reported as
 * KA_ADDR_TEXT and stays text. KaPackedKey builds the key straight from the bytes, without
 * reparsing.
 */
#include "KaService/MappingTable/AddressText.h"

#include "common/runtime/qrv_prefix.h"

#include <cstring>

namespace {

// Most significant byte first: 0x0102 leaves out[6] = 1 and out[7] = 2.
void StoreBigEndian(uint64_t v, uint8_t* out)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

}  // namespace

KaAddrForm KaPackAddress(const char* text, uint8_t bytes[16])
{
    qrv_ip128 addr{};
    uint8_t prefixLen = 0;
    int isIpv6 = 0;
    // A '/' makes the text a prefix, so it stays text; a nonzero result from qrv_prefix_parse
    // means the text did not parse.
    if (text == nullptr || strchr(text, '/') != nullptr ||
        qrv_prefix_parse(text, &addr, &prefixLen, &isIpv6) != 0)
        return KA_ADDR_TEXT;
    uint8_t raw[16];
    StoreBigEndian(addr.m_hi, raw);
    StoreBigEndian(addr.m_lo, raw + 8);
    const KaAddrForm form = isIpv6 ? KA_ADDR_V6 : KA_ADDR_V4;
    char usual[KA_ADDR_TEXT_MAX];
    if (strcmp(KaUnpackAddress(form, raw, usual), text) != 0)
        return KA_ADDR_TEXT;
    // The form's value is its byte count, so only the first 4 or 16 bytes are copied.
    memcpy(bytes, raw, form);
    return form;
}

char* KaUnpackAddress(KaAddrForm form, const uint8_t* bytes, char* out)
{
    if (form != KA_ADDR_V4) {
        // Fits: the longest IPv6 text has fewer than 46 characters.
        qrv_ip_to_str(bytes, out, KA_ADDR_TEXT_MAX);
        return out;
    }
    // "%u.%u.%u.%u", written by hand: a full-table send gives back every address.
    char* p = out;
    // Digits without leading zeros: 105 gives '1' (v >= 100), '0' (v >= 10), '5'; 7 gives only
    // '7'. The fourth byte is followed by the NUL.
    for (int i = 0; i < 4; ++i) {
        unsigned v = bytes[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return out;
}

void KaPackedKey(KaAddrForm form, const uint8_t* bytes, uint8_t key[16])
{
    if (form == KA_ADDR_V6) {
        memcpy(key, bytes, 16);
        return;
    }
    memset(key, 0, 16);
    static const uint8_t kAny[4] = {0, 0, 0, 0};
    if (memcmp(bytes, kAny, 4) == 0)
        return;  // 0.0.0.0 is the all-zero key
    // IPv4 uses the IPv4-mapped IPv6 layout: two 0xFF bytes at 10 and 11, then the four address
    // bytes.
    key[10] = 0xFF;
    key[11] = 0xFF;
    memcpy(key + 12, bytes, 4);
}
