#pragma once
// Include/exclude networks in numeric form, and the address record that the agent's address
// checks take. The records are built once when the configuration is loaded and only read
// afterwards, in file order.
#include <cstdint>

// An address as the text-to-address conversion gives it: IPv4 in the first 4 bytes (the rest
// zero), or the 16 IPv6 bytes; network byte order.
struct KaIpAddr {
    uint8_t m_addr[16] = {};
    uint32_t m_isIpv6 = 0;
};

// Converts dotted IPv4 text, else IPv6 text. 0 on success, -1 when the text is neither.
int ParseIpAddress(const char* text, KaIpAddr* out);

// One converted include/exclude network.
struct IncExcNetEntry {
    uint32_t m_addr[4];   // network address with the host bits cleared, network byte order
    uint32_t m_mask[4];   // prefix mask, network byte order; IPv4 uses word 0 only
    uint32_t m_prefixLen;
    uint32_t m_isIpv6;
    uint32_t m_include;   // 1 include, 0 exclude
};

// A record with every field 0 and m_include 1.
IncExcNetEntry NewIncExcNetEntry();

// Fills the entry from a net-entry address "address/length" (IPv6 optionally in brackets).
// 0 on success; 1 empty text or no "/"; 2 not an address; 3 IPv4 length above 32;
// 4 IPv6 length above 128.
int ParseIncExcNetEntry(IncExcNetEntry* entry, const char* text, uint32_t include);

// Whether the network of the entry holds the address (same family only).
bool IncExcNetMatches(const IncExcNetEntry& entry, const KaIpAddr& addr);
