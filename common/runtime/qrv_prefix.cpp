/*
 * Turns address texts into a 128-bit value held in two halves, derives the 16-byte key form from
 * it, tests prefix containment by masking, and formats 4- and 16-byte addresses as text.
 * qrv_prefix_parse is the single parser, and qrv_prefix_from_address builds on it. Both formatters
 * build their text in a stack buffer and hand it to Deliver, which copies it out only when it
 * fits. No state is shared between calls.
 */
#include "common/runtime/qrv_prefix.h"

#include "common/runtime/KaLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Folds the bytes most significant first, so 20 01 0d b8 00 00 00 00 gives 0x20010db800000000.
static uint64_t ReadBe64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

int qrv_prefix_parse(const char* text, qrv_ip128* addr, uint8_t* prefix_len, int* is_ipv6)
{
    constexpr size_t kMaxText = 1023;
    char copy[kMaxText + 1];
    // strnlen reads at most 1024 bytes, which is enough to tell that a text is too long without
    // scanning all of it.
    size_t len = strnlen(text, kMaxText + 1);
    if (len > kMaxText)
        return -1;
    // The copy lets the "/" be cut to a NUL without touching the caller's text.
    memcpy(copy, text, len + 1);
    char* lenText = strchr(copy, '/');
    if (lenText)
        *lenText++ = '\0';

    uint8_t bytes[16];
    unsigned maxLen;
    if (inet_pton(AF_INET6, copy, bytes) == 1) {
        addr->m_hi = ReadBe64(bytes);
        addr->m_lo = ReadBe64(bytes + 8);
        *is_ipv6 = 1;
        maxLen = 128;
    } else if (inet_pton(AF_INET, copy, bytes) == 1) {
        // inet_pton writes only four bytes here, so the mask keeps those four and drops bytes 4-7,
        // which stay unset.
        addr->m_hi = ReadBe64(bytes) & 0xFFFFFFFF00000000ull;
        addr->m_lo = 0;
        *is_ipv6 = 0;
        maxLen = 32;
    } else {
        return -1;
    }

    if (!lenText) {
        *prefix_len = static_cast<uint8_t>(maxLen);
        return 0;
    }
    unsigned value = 0;
    // Each step is checked against the family's limit before the next digit, so the sum can never
    // wrap. For IPv4, "/33" reaches 33 > 32 and is refused.
    for (const char* p = lenText; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > maxLen)
            return -1;  // a length the family cannot have is refused, never wrapped
    }
    *prefix_len = static_cast<uint8_t>(value);
    return 0;
}

int qrv_prefix_from_address(uint8_t key[16], const char* text)
{
    qrv_ip128 addr;
    uint8_t prefixLen;
    int ipv6;
    if (qrv_prefix_parse(text, &addr, &prefixLen, &ipv6) != 0) {
        KA_LOG_WARN("can't get prefix from address(%s)\r\n", text);
        return -1;
    }
    for (int i = 0; i < 8; i++) {
        key[i] = static_cast<uint8_t>(addr.m_hi >> (56 - 8 * i));
        key[8 + i] = static_cast<uint8_t>(addr.m_lo >> (56 - 8 * i));
    }
    if (!ipv6) {
        uint32_t v4 = static_cast<uint32_t>(addr.m_hi >> 32);
        memset(key, 0, 16);
        if (v4 != 0) {
            key[10] = key[11] = 0xFF;
            key[12] = static_cast<uint8_t>(v4 >> 24);
            key[13] = static_cast<uint8_t>(v4 >> 16);
            key[14] = static_cast<uint8_t>(v4 >> 8);
            key[15] = static_cast<uint8_t>(v4);
        }
    }
    return 0;
}

int qrv_prefix_contains(const qrv_ip128* net, uint8_t prefix_len, int net_is_ipv6,
                        const qrv_ip128* addr, int addr_is_ipv6)
{
    // The negations reduce any nonzero flag to 1, so flags of 1 and 2 count as the same family.
    if (!net_is_ipv6 != !addr_is_ipv6)
        return 0;
    unsigned len = prefix_len > 128 ? 128 : prefix_len;
    // Masks of the top len bits of each half (shifts by 64 are avoided).
    uint64_t hiMask = len >= 64 ? ~0ull : (len == 0 ? 0 : ~0ull << (64 - len));
    uint64_t loMask = len <= 64 ? 0 : (len == 128 ? ~0ull : ~0ull << (128 - len));
    return ((net->m_hi ^ addr->m_hi) & hiMask) == 0 && ((net->m_lo ^ addr->m_lo) & loMask) == 0;
}

// Copies a finished text into dst when it fits with its NUL.
static char* Deliver(const char* text, char* dst, size_t size)
{
    size_t len = strlen(text);
    // A null dst, or one too small for the text and its NUL, fails and leaves dst untouched.
    if (!dst || len + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    memcpy(dst, text, len + 1);
    return dst;
}

char* qrv_ipv4_to_str(const uint8_t ip[4], char* dst, size_t size)
{
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return Deliver(text, dst, size);
}

char* qrv_ip_to_str(const uint8_t ip[16], char* dst, size_t size)
{
    uint16_t g[8];
    for (int i = 0; i < 8; i++)
        g[i] = static_cast<uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);

    // Only runs of two or more zero groups are kept, and the strict > keeps the first of equal
    // runs. In 2001:db8:0:0:1:0:0:1, runStart is 2.
    int runStart = -1, runLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            j++;
        if (j - i >= 2 && j - i > runLen) {
            runStart = i;
            runLen = j - i;
        }
        i = j;
    }

    char text[64];
    int n = 0;
    // A run starting at 0 that stops at 6 groups means g6 is not zero, which gives ::a.b.c.d. A
    // run of 5 followed by ffff gives the mapped form. Runs of 7 or 8, as in ::1 and ::, go
    // through the loop below.
    if (runStart == 0 && (runLen == 6 || (runLen == 5 && g[5] == 0xFFFF))) {
        n = snprintf(text, sizeof(text), runLen == 5 ? "::ffff:%u.%u.%u.%u" : "::%u.%u.%u.%u",
                     ip[12], ip[13], ip[14], ip[15]);
        return Deliver(text, dst, size);
    }
    for (int i = 0; i < 8; i++) {
        // The run is written as "::" and skipped. The group after it takes no leading colon, and a
        // run at the end leaves the text ending in "::".
        if (i == runStart) {
            n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "::");
            i += runLen - 1;
            continue;
        }
        bool afterRun = runStart >= 0 && i == runStart + runLen;
        n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s%x",
                      (i == 0 || afterRun) ? "" : ":", g[i]);
    }
    return Deliver(text, dst, size);
}
