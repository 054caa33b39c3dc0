/*
 * Implements the single-writer, single-reader byte ring. A record that crosses the buffer's end is
 * written and read in two pieces, and every position is masked to the 1 MiB range. HasRoom keeps
 * the new write position strictly short of the read position, so equal positions always mean
 * empty. Read checks the stored length against the bytes published so far before it copies
 * anything.
 */
#include "KaService/Monitors/Syslog/SyslogUdpRing.h"

#include "common/runtime/KaLog.h"

#include <cstring>

bool KaSyslogUdpRing::HasRoom(uint32_t len) const
{
    const uint32_t w = m_write.load(std::memory_order_relaxed);
    const uint32_t r = m_read.load(std::memory_order_acquire);
    const uint64_t end = static_cast<uint64_t>(w) + kHeaderLen + len;
    // Example: w=1048500, r=100 and len 50 give end=1048617. That wraps to 41, which is below 100,
    // so the record fits.
    if (w >= r)
        return end < kSize || end - kSize < r;
    return end < kSize && end < r;
}

void KaSyslogUdpRing::CopyIn(uint32_t pos, const void* src, uint32_t n)
{
    pos &= kMask;
    // first is the part up to the buffer's end, and the rest continues at offset 0. When nothing
    // wraps, the second copy moves 0 bytes.
    uint32_t first = kSize - pos < n ? kSize - pos : n;
    memcpy(m_data + pos, src, first);
    memcpy(m_data, static_cast<const uint8_t*>(src) + first, n - first);
}

void KaSyslogUdpRing::CopyOut(uint32_t pos, void* dst, uint32_t n) const
{
    pos &= kMask;
    uint32_t first = kSize - pos < n ? kSize - pos : n;
    memcpy(dst, m_data + pos, first);
    memcpy(static_cast<uint8_t*>(dst) + first, m_data, n - first);
}

void KaSyslogUdpRing::Zero(uint32_t pos, uint32_t n)
{
    pos &= kMask;
    uint32_t first = kSize - pos < n ? kSize - pos : n;
    memset(m_data + pos, 0, first);
    memset(m_data, 0, n - first);
}

bool KaSyslogUdpRing::Write(const char* peer, const char* msg, uint32_t len)
{
    if (len > kMaxMsgLen || !HasRoom(len))
        return false;
    const uint32_t w = m_write.load(std::memory_order_relaxed);
    char peerText[kPeerLen] = {};
    // At most 64 characters of the peer are kept, leaving the 65th byte as NUL padding.
    size_t peerLen = strnlen(peer, kPeerLen - 1);
    memcpy(peerText, peer, peerLen);
    const uint8_t lenBytes[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    CopyIn(w, peerText, kPeerLen);
    CopyIn(w + kPeerLen, lenBytes, 2);
    CopyIn(w + kHeaderLen, msg, len);
    // This release store publishes the record, so a reader that acquires this position sees all
    // its bytes.
    m_write.store((w + kHeaderLen + len) & kMask, std::memory_order_release);
    return true;
}

int KaSyslogUdpRing::Read(char peer[kPeerLen], char* msg, uint32_t* len)
{
    const uint32_t r = m_read.load(std::memory_order_relaxed);
    const uint32_t w = m_write.load(std::memory_order_acquire);
    if (r == w)
        return 0;
    uint8_t lenBytes[2];
    CopyOut(r + kPeerLen, lenBytes, 2);
    const uint32_t n = (static_cast<uint32_t>(lenBytes[0]) << 8) | lenBytes[1];
    // Counts the published bytes across the wrap. Example: w=10 and r=1048570 give used 16.
    const uint32_t used = (w - r) & kMask;
    // A record that claims more than what was written is as corrupt as a flagged length.
    if ((n & 0x8000) != 0 || kHeaderLen + n > used) {
        KA_LOG_ERROR("UDP: invalid message length (write %u read %u len %d)\r\n", w, r,
                     static_cast<int>(n));
        m_invalid.store(1, std::memory_order_release);
        return -1;
    }
    CopyOut(r, peer, kPeerLen);
    peer[kPeerLen - 1] = '\0';
    CopyOut(r + kHeaderLen, msg, n);
    *len = n;
    Zero(r, kHeaderLen + n);
    m_read.store((r + kHeaderLen + n) & kMask, std::memory_order_release);
    return 1;
}

void KaSyslogUdpRing::Reset()
{
    memset(m_data, 0, sizeof(m_data));
    m_read.store(0, std::memory_order_release);
    m_write.store(0, std::memory_order_release);
    m_invalid.store(0, std::memory_order_release);
}
