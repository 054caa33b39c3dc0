// Fuzz target for the syslog TCP framer: the input is the byte stream a sender writes, fed in
// reads of varying sizes as a connection's read job takes them.
#include "KaService/Monitors/Syslog/SyslogFramer.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KaSyslogFramer framer;
    size_t off = 0;
    size_t step = 1;
    uint64_t total = 0;
    while (off < size) {
        size_t n = size - off;
        if (n > step)
            n = step;
        if (n > framer.Room())
            n = framer.Room();
        memcpy(framer.WritePtr(), data + off, n);
        off += n;
        step = step * 3 + 1;
        if (step > KA_SYSLOG_MAX_MSG_LEN)
            step = 1;
        int rc = framer.Feed(static_cast<uint32_t>(n), [&](const char* msg, uint32_t len) {
            if (len == 0 || len > KA_SYSLOG_MAX_MSG_LEN || strlen(msg) > len)
                abort();
            total += len;
        });
        if (rc != 0)
            break;
        if (framer.Pending() >= KA_SYSLOG_MAX_MSG_LEN)
            abort();
    }
    return total == UINT64_MAX;
}
