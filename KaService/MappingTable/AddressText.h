#pragma once
// Address texts in little room. Nearly every address the mapping table keeps arrives in its usual
// text form (dotted IPv4, or IPv6 as qrv_ip_to_str writes it), which its 4 or 16 bytes give back
// exactly; only such a text is kept as bytes. Any other spelling (leading zeros, capitals, a
// prefix length) is kept as the text itself, so the text given back is always the one received.
#include <cstddef>
#include <cstdint>
#include <string>

enum KaAddrForm : uint8_t {
    KA_ADDR_TEXT = 0,  // kept as text
    KA_ADDR_V4 = 4,    // 4 bytes give the text back
    KA_ADDR_V6 = 16,   // 16 bytes give the text back
};

// Longest text of a packed address with its NUL.
constexpr size_t KA_ADDR_TEXT_MAX = 46;

// The form of text and, for KA_ADDR_V4 and KA_ADDR_V6, its bytes (network order).
KaAddrForm KaPackAddress(const char* text, uint8_t bytes[16]);
// The text of a packed address (form KA_ADDR_V4 or KA_ADDR_V6) into out[KA_ADDR_TEXT_MAX];
// returns out.
char* KaUnpackAddress(KaAddrForm form, const uint8_t* bytes, char* out);
// The mapping table's key of a packed address, as qrv_prefix_from_address makes it of its text.
void KaPackedKey(KaAddrForm form, const uint8_t* bytes, uint8_t key[16]);
