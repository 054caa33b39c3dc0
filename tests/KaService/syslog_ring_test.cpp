// The UDP ring between a receive job and a drain job.
#include "KaService/Monitors/Syslog/SyslogUdpRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using Ring = KaSyslogUdpRing;

// Each test builds its own ring on the heap, so no test sees another test's positions.
std::unique_ptr<Ring> NewRing() { return std::make_unique<Ring>(); }

// Returns false when Read does not return 1, which the drain loops below treat as an empty ring;
// the buffer holds kMaxMsgLen bytes, the largest length Write accepts, and msg takes exactly len
// bytes.
bool ReadOne(Ring& ring, std::string& peer, std::string& msg)
{
    char p[Ring::kPeerLen];
    std::string buf(Ring::kMaxMsgLen, '\0');
    uint32_t len = 0;
    int rc = ring.Read(p, buf.data(), &len);
    if (rc != 1)
        return false;
    peer = p;
    msg.assign(buf.data(), len);
    return true;
}

TEST(SyslogUdpRing, RecordsComeOutInOrderAcrossTheWrap)
{
    auto ring = NewRing();
    const std::string big(30000, 'm');
    uint32_t written = 0;
    // Fill, drain half, fill again: the positions wrap past 1 MiB several times.
    for (int round = 0; round < 5; ++round) {
        // Each message starts with its sequence number, so order and the final record can be
        // checked; the loop writes until Write reports no room.
        while (ring->Write("10.0.0.1", (std::to_string(written) + big).c_str(),
                           static_cast<uint32_t>(std::to_string(written).size() + big.size())))
            ++written;
        std::string peer, msg;
        for (int k = 0; k < 10; ++k) {
            ASSERT_TRUE(ReadOne(*ring, peer, msg));
            EXPECT_EQ(peer, "10.0.0.1");
        }
    }
    std::string peer, msg, last;
    uint32_t count = 0;
    // Five rounds each took 10 records, so 50 were read before this drain: count plus 50 must
    // equal every record written, and the last must carry the number written minus 1.
    while (ReadOne(*ring, peer, msg)) {
        last = msg;
        ++count;
    }
    EXPECT_TRUE(ring->Empty());
    EXPECT_EQ(last.substr(0, std::to_string(written - 1).size()), std::to_string(written - 1));
    EXPECT_EQ(count + 50, written);
}

TEST(SyslogUdpRing, RoomNeverLetsTheWriterReachTheReader)
{
    auto ring = NewRing();
    // 1 MiB exactly: header + message ending at the ring's end while the reader is at 0.
    const uint32_t fill = Ring::kSize - Ring::kHeaderLen;
    // A record of kSize - kHeaderLen bytes would end exactly where the reader sits at 0, closing
    // the gap between writer and reader, so HasRoom refuses it.
    EXPECT_FALSE(ring->HasRoom(fill));
    std::string chunk(Ring::kMaxMsgLen, 'a');
    uint32_t used = 0;
    while (ring->HasRoom(Ring::kMaxMsgLen)) {
        ASSERT_TRUE(ring->Write("p", chunk.data(), Ring::kMaxMsgLen));
        used += Ring::kHeaderLen + Ring::kMaxMsgLen;
    }
    const uint32_t left = Ring::kSize - used;
    EXPECT_FALSE(ring->HasRoom(left - Ring::kHeaderLen));  // would meet the reader at 0
    EXPECT_TRUE(ring->HasRoom(left - Ring::kHeaderLen - 1));
    // A length above kMaxMsgLen is refused whatever room is left.
    EXPECT_FALSE(ring->Write("p", "x", Ring::kMaxMsgLen + 1));
}

TEST(SyslogUdpRing, OneWriterAndOneReaderOnTwoThreads)
{
    auto ring = NewRing();
    constexpr int kCount = 200000;
    // When Write finds no room the writer yields and retries the same number, so each number is
    // written once and in order.
    std::thread writer([&] {
        for (int i = 0; i < kCount;) {
            std::string m = std::to_string(i);
            if (ring->Write("w", m.data(), static_cast<uint32_t>(m.size())))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    int expected = 0;
    std::string peer, msg;
    while (expected < kCount) {
        if (ReadOne(*ring, peer, msg)) {
            // The reader must see 0 to kCount - 1 in sequence; a lost, repeated or reordered
            // record fails here.
            ASSERT_EQ(msg, std::to_string(expected));
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(ring->Empty());
}

}  // namespace
