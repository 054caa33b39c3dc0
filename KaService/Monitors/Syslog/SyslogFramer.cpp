/*
 * Splits a TCP byte stream held in the framer's buffer into syslog messages, choosing a framing
 * per message: one starting with '<' runs to the next line feed, one starting with digits carries
 * its own byte count. Any other byte between messages is skipped one at a time. Feed walks the
 * pending and new bytes once and passes complete messages to the callback. It then moves an
 * unfinished tail to the buffer's start, so the next read appends to it.
 */
#include "KaService/Monitors/Syslog/SyslogFramer.h"

#include "common/runtime/KaLog.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kDumpLineChars = 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void KaSyslogDumpBuffer(const char* data, uint32_t len)
{
    // Skipped entirely below Debug level, so normal runs pay nothing for the copying.
    if (g_debugLevel.load(std::memory_order_relaxed) < KA_LOG_LEVEL_DEBUG)
        return;
    char line[kDumpLineChars + 1];
    for (uint32_t off = 0; off < len; off += kDumpLineChars) {
        // The last chunk may be shorter. For example, 250 bytes give lines of 100, 100 and 50.
        uint32_t n = len - off < kDumpLineChars ? len - off : kDumpLineChars;
        memcpy(line, data + off, n);
        line[n] = '\0';
        KA_LOG_DEBUG("Syslog buffer: %s\n", line);
    }
}

int KaSyslogFramer::Feed(uint32_t received, const MessageFn& fn)
{
    const uint32_t total = m_pending + received;
    // Cleared up front, so a return that stores no tail (an error, or every byte consumed) leaves
    // the buffer empty for the next read.
    m_pending = 0;
    if (total == 0)
        return 0;
    KA_LOG_DEBUG("recv %u-%u, msg %u-%u\r\n", 0u, total - 1, 0u, total - 1);

    // A whole octet-counted frame may fill the receive buffer; its copy needs one byte more for
    // the terminating NUL.
    char frame[KA_SYSLOG_MAX_MSG_LEN + 1];
    uint32_t i = 0;
    uint32_t unfinishedLen = 0;  // 0: every byte consumed
    while (i < total) {
        char c = m_buf[i];
        if (c == '<') {
            KA_LOG_DEBUG("Non octet parsing: recv %u-%u, msg %u-%u\r\n", 0u, total - 1, i,
                         total - 1);
            const void* lf = memchr(m_buf + i, '\n', total - i);
            if (lf == nullptr) {
                // The +1 counts the NUL the message will need. With the limit check below, a tail
                // that fills all 8192 bytes without a line feed closes the stream.
                unfinishedLen = total - i + 1;
                break;
            }
            uint32_t n = static_cast<uint32_t>(static_cast<const char*>(lf) - m_buf);
            // The message is handed on in place, with its line feed turned into the terminator.
            m_buf[n] = '\0';
            fn(m_buf + i, n - i + 1);
            KA_LOG_DEBUG("Non Octet recv %u-%u, msg %u-%u\r\n", 0u, total - 1, i, n);
            i = n + 1;
            continue;
        }
        if (IsDigit(c)) {
            uint32_t d = i;
            int64_t count = 0;
            bool overflow = false;
            while (d < total && IsDigit(m_buf[d])) {
                if (!overflow) {
                    count = count * 10 + (m_buf[d] - '0');
                    // Past INT32_MAX the count stops growing, but the digits are still skipped, so
                    // an overlong count is reported only once all its digits have arrived.
                    overflow = count > INT32_MAX;
                }
                ++d;
            }
            // Digits that reach the end of the data may continue in the next read, so they wait.
            if (d == total) {  // the count itself is not complete yet
                unfinishedLen = total - i + 1;
                break;
            }
            if (overflow) {
                KA_LOG_ERROR("Syslog msg len read error(%d)\r\n", ERANGE);
                KaSyslogDumpBuffer(m_buf, total);
                return -1;
            }
            if (count == 0) {
                KA_LOG_WARN("syslog msg len: 0\n");
                KaSyslogDumpBuffer(m_buf, total);
                // A zero count drops only the digits. Scanning resumes at the next byte, and a
                // space there is then skipped as an unknown byte.
                i = d;
                continue;
            }
            KA_LOG_DEBUG("Syslog msg len is %d\r\n", static_cast<int>(count));
            uint32_t body = d;
            // At most one space after the count is skipped, and the frame still includes the
            // digits and that space. Example: "5 hello" at i=0 gives d=1, body=2, frameEnd=7 and
            // frameLen 7.
            if (m_buf[body] == ' ') {
                KA_LOG_DEBUG("Syslog msg, skipping space\r\n");
                ++body;
            }
            uint64_t frameEnd = static_cast<uint64_t>(body) + static_cast<uint64_t>(count);
            uint64_t frameLen = frameEnd - i;
            // A frame longer than the data waits. Its full length is kept for the limit check,
            // clamped to 32 bits.
            if (frameEnd > total) {
                KaSyslogDumpBuffer(m_buf, total);
                unfinishedLen = frameLen > UINT32_MAX ? UINT32_MAX
                                                      : static_cast<uint32_t>(frameLen);
                break;
            }
            memcpy(frame, m_buf + i, frameLen);
            frame[frameLen] = '\0';
            fn(frame, static_cast<uint32_t>(frameLen));
            KA_LOG_DEBUG("Octet recv %u-%u, msg %u-%u\r\n", 0u, total - 1, i,
                         static_cast<uint32_t>(frameEnd - 1));
            i = static_cast<uint32_t>(frameEnd);
            continue;
        }
        KA_LOG_DEBUG("Syslog msg, skipping %c\r\n", c);
        ++i;
    }
    if (unfinishedLen == 0)
        return 0;

    // A tail larger than the buffer could never be completed by a later read, so the stream is
    // closed instead.
    if (unfinishedLen > KA_SYSLOG_MAX_MSG_LEN) {
        KA_LOG_ERROR("Syslog msg len is %d, longer than max supported %d\r\n",
                     unfinishedLen > INT32_MAX ? INT32_MAX : static_cast<int>(unfinishedLen),
                     static_cast<int>(KA_SYSLOG_MAX_MSG_LEN));
        return -1;
    }
    // The tail is kept from i, so the unfinished message moves to the buffer's start together with
    // its '<' or its count digits.
    m_pending = total - i;
    memmove(m_buf, m_buf + i, m_pending);
    KA_LOG_DEBUG("Partial Msg: recv %u-%u, msg %u-%u\r\n", 0u, total - 1, i, total - 1);
    return 0;
}
