#pragma once
// The ring buffer between a UDP socket's receive job (the one writer) and its drain job (the
// one reader). 1 MiB of records, each: 65 bytes of peer address text (NUL-padded), the message
// length in two bytes big-endian (top bit set = invalid), then the message bytes; every byte
// position wraps at 1 MiB. Empty when the read position equals the write position; a write
// never lets the write position reach the read position.
//
// Writer and reader share the two positions without a lock: the writer stores a record before
// it publishes the new write position, the reader clears a record before it publishes the new
// read position.
#include <atomic>
#include <cstddef>
#include <cstdint>

class KaSyslogUdpRing {
public:
    static constexpr uint32_t kSize = 1048576;
    static constexpr uint32_t kMask = kSize - 1;
    static constexpr uint32_t kPeerLen = 65;
    static constexpr uint32_t kHeaderLen = kPeerLen + 2;
    // Longest message a record carries (the length's top bit marks a bad record).
    static constexpr uint32_t kMaxMsgLen = 0x7FFF;

    // Whether a record with a message of len bytes fits (writer side).
    bool HasRoom(uint32_t len) const;
    // Stores one record and publishes it. false when it does not fit or len is too long.
    bool Write(const char* peer, const char* msg, uint32_t len);

    // Reads the oldest record (reader side): 1 and the record copied out (peer NUL-terminated,
    // msg holds at least kMaxMsgLen bytes), cleared and consumed; 0 when empty; -1 when the
    // record is corrupt (the invalid flag is then set and nothing is consumed).
    int Read(char peer[kPeerLen], char* msg, uint32_t* len);

    bool Empty() const
    {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }
    // Zeroes the data and both positions and clears the invalid flag. Only while neither a
    // writer nor a reader works on the ring.
    void Reset();

    uint32_t ReadPos() const { return m_read.load(std::memory_order_acquire); }
    uint32_t WritePos() const { return m_write.load(std::memory_order_acquire); }

    std::atomic<uint32_t> m_invalid{0};

private:
    void CopyIn(uint32_t pos, const void* src, uint32_t n);
    void CopyOut(uint32_t pos, void* dst, uint32_t n) const;
    void Zero(uint32_t pos, uint32_t n);

    uint8_t m_data[kSize] = {};
    std::atomic<uint32_t> m_read{0};
    std::atomic<uint32_t> m_write{0};
};
