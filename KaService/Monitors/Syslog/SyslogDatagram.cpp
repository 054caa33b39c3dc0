/*
 * Cuts one datagram buffer in place into line-feed separated messages and hands each to the
 * callback, pointing into the caller's buffer with no copy.
 */
#include "KaService/Monitors/Syslog/SyslogDatagram.h"

#include <cstring>

void KaSyslogSplitDatagram(char* data, uint32_t len,
                           const std::function<void(const char* msg, uint32_t len)>& fn)
{
    data[len] = '\0';
    uint32_t start = 0;
    for (;;) {
        const void* lf = memchr(data + start, '\n', len - start);
        uint32_t end = lf != nullptr ? static_cast<uint32_t>(static_cast<const char*>(lf) - data)
                                     : len;
        data[end] = '\0';
        for (uint32_t k = start; k < end; ++k) {
            if (data[k] == '\r')
                data[k] = '\0';
        }
        fn(data + start, end - start);
        if (lf == nullptr)
            break;
        // Example: "a\nb\n" gives "a", "b" and then a final empty message.
        start = end + 1;
    }
}
