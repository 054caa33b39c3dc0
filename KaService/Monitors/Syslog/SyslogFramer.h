#pragma once
// Framing of a syslog TCP stream: octet-counted frames ("<count> <message>") and
// newline-terminated messages that start with "<", mixed freely in one stream. Bytes of an
// unfinished message wait at the start of the framer's buffer for the next read.
//
// One framer per connection, used only by that connection's read job.
#include <cstddef>
#include <cstdint>
#include <functional>

// Longest message (or whole octet-counted frame) a TCP sender may send.
constexpr uint32_t KA_SYSLOG_MAX_MSG_LEN = 8192;

class KaSyslogFramer {
public:
    // One complete message: NUL-terminated text and its length. A newline-terminated message
    // is given with its line feed replaced by a NUL and counted in the length; an octet-counted
    // frame is given whole (count, space and message), as the parser expects.
    using MessageFn = std::function<void(const char* msg, uint32_t len)>;

    // Where the next read goes, and how many bytes it may bring.
    char* WritePtr() { return m_buf + m_pending; }
    uint32_t Room() const { return KA_SYSLOG_MAX_MSG_LEN - m_pending; }
    uint32_t Pending() const { return m_pending; }

    // Frames the pending bytes together with `received` new bytes just stored at WritePtr(),
    // handing each complete message to fn in stream order. 0, with the unfinished rest kept;
    // -1 when the stream must be closed (a message or frame longer than the limit, or an octet
    // count beyond a signed 32-bit number).
    int Feed(uint32_t received, const MessageFn& fn);

private:
    char m_buf[KA_SYSLOG_MAX_MSG_LEN];
    uint32_t m_pending = 0;  // bytes of an unfinished message at the start of m_buf
};

// Writes the bytes at Debug level as lines "Syslog buffer: ..." of 100 characters each.
void KaSyslogDumpBuffer(const char* data, uint32_t len);
