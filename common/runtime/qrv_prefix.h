#pragma once
// Addresses: parsing an address text with an optional prefix length, the 16-byte key form that
// the mapping table keys its caches with, containment in a prefix, and the IPv4 and IPv6 text
// forms.
#include <cstddef>
#include <cstdint>

// An address as a 128-bit value in two host-order halves: m_hi is address bytes 0-7 read
// big-endian, m_lo bytes 8-15. An IPv4 address occupies the top 32 bits of m_hi, the rest zero.
struct qrv_ip128 {
    uint64_t m_hi;
    uint64_t m_lo;
};

// Parses "address" or "address/length" (IPv6 tried first, then dotted IPv4). Without a length
// the prefix length is 128 (IPv6) or 32 (IPv4); "/" with nothing behind it gives 0. The length
// must be decimal digits and no larger than the family allows (32 or 128). 0, or -1 for a text
// that is longer than 1023 characters, no address, or has a bad length.
int qrv_prefix_parse(const char* text, qrv_ip128* addr, uint8_t* prefix_len, int* is_ipv6);

// The key form of an address text: its 16 bytes in network order, an IPv4 address mapped as
// ::ffff:a.b.c.d except 0.0.0.0, which becomes sixteen zero bytes. A prefix length in the text is
// accepted and ignored. 0, or -1 with a Warn line when the text is no address.
int qrv_prefix_from_address(uint8_t key[16], const char* text);

// 1 when addr lies in the network net/prefix_len, both parsed by qrv_prefix_parse and of the
// same family (0 when the families differ).
int qrv_prefix_contains(const qrv_ip128* net, uint8_t prefix_len, int net_is_ipv6,
                        const qrv_ip128* addr, int addr_is_ipv6);

// "%u.%u.%u.%u" of 4 bytes into dst. Returns dst, or null with errno ENOSPC when the text and
// its NUL do not fit.
char* qrv_ipv4_to_str(const uint8_t ip[4], char* dst, size_t size);

// The IPv6 text form of 16 bytes: groups in "%x", the longest run of two or more zero groups
// (the first of equal runs) as "::", and ::a.b.c.d / ::ffff:a.b.c.d for IPv4-compatible and
// IPv4-mapped addresses. Returns dst, or null with errno ENOSPC when it does not fit.
char* qrv_ip_to_str(const uint8_t ip[16], char* dst, size_t size);
