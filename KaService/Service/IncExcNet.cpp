/*
 * Converts address text to bytes and parses "address/length" network entries into masked address
 * words and prefix masks. An address is then tested against an entry word by word.
 * ParseIncExcNetEntry uses ParseIpAddress and MaskWord to build the stored words, and
 * IncExcNetMatches needs only those words and the family flag.
 */
#include "KaService/Service/IncExcNet.h"

#include "common/config/ConfigXml.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

int ParseIpAddress(const char* text, KaIpAddr* out)
{
    KaIpAddr addr;
    if (text == nullptr)
        return -1;
    // IPv4 is tried first, so dotted text never becomes IPv6. The output is written only on
    // success, which leaves *out unchanged on -1.
    if (inet_pton(AF_INET, text, addr.m_addr) == 1) {
        addr.m_isIpv6 = 0;
    } else if (inet_pton(AF_INET6, text, addr.m_addr) == 1) {
        addr.m_isIpv6 = 1;
    } else {
        return -1;
    }
    *out = addr;
    return 0;
}

IncExcNetEntry NewIncExcNetEntry()
{
    IncExcNetEntry entry{};
    entry.m_include = 1;
    return entry;
}

// Word w of a mask with prefixLen leading one bits, in network byte order.
static uint32_t MaskWord(uint32_t prefixLen, unsigned w)
{
    uint32_t start = w * 32;
    if (prefixLen <= start)
        return 0;
    uint32_t bits = prefixLen - start;
    // Example: prefix 20 in word 0 gives 20 bits and host 0xFFFFF000. IPv6 prefix 40 gives 8 bits
    // (0xFF000000) in word 1 and 0 in word 2. The 32-bit case is separate because shifting a
    // 32-bit value by 32 is undefined in C++.
    uint32_t host = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return htonl(host);
}

int ParseIncExcNetEntry(IncExcNetEntry* entry, const char* text, uint32_t include)
{
    if (text == nullptr || *text == '\0')
        return 1;
    const char* slash = strchr(text, '/');
    if (slash == nullptr)
        return 1;
    std::string address(text, static_cast<size_t>(slash - text));
    // Brackets are stripped only when both are present, as in "[::1]/128".
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    KaIpAddr addr;
    if (ParseIpAddress(address.c_str(), &addr) != 0)
        return 2;
    // A negative length becomes a huge unsigned number and fails the range tests.
    uint32_t prefixLen = static_cast<uint32_t>(kestrin::ConfigAtoi(slash + 1));
    unsigned words = addr.m_isIpv6 ? 4 : 1;
    if (!addr.m_isIpv6 && prefixLen > 32)
        return 3;
    if (addr.m_isIpv6 && prefixLen > 128)
        return 4;
    IncExcNetEntry out = NewIncExcNetEntry();
    for (unsigned w = 0; w < words; ++w) {
        uint32_t word;
        memcpy(&word, addr.m_addr + 4 * w, sizeof(word));
        out.m_mask[w] = MaskWord(prefixLen, w);
        out.m_addr[w] = word & out.m_mask[w];
    }
    out.m_prefixLen = prefixLen;
    out.m_isIpv6 = addr.m_isIpv6;
    out.m_include = include;
    *entry = out;
    return 0;
}

bool IncExcNetMatches(const IncExcNetEntry& entry, const KaIpAddr& addr)
{
    if (entry.m_isIpv6 != addr.m_isIpv6)
        return false;
    // Only the family's words are compared. IPv4 entries use word 0 alone and leave words 1 to 3
    // unused.
    unsigned words = addr.m_isIpv6 ? 4 : 1;
    for (unsigned w = 0; w < words; ++w) {
        uint32_t word;
        memcpy(&word, addr.m_addr + 4 * w, sizeof(word));
        if ((word & entry.m_mask[w]) != entry.m_addr[w])
            return false;
    }
    return true;
}
