// Exact-length TLS transfers over a real loopback TLS connection.
#include "common/runtime/qrv_ssl.h"

#include "tests/peers/TlsPair.h"
#include "tests/runtime/support/LogCapture.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using kestrin::test::LogCapture;
using kestrin::test::PeerRead;
using kestrin::test::PeerWrite;
using kestrin::test::TlsPair;
using kestrin::test::TlsPairOptions;

namespace {

// Time runs a hundred times faster for the transfers under test: one "second" is 10 ms, and
// so is one wait slice. A frozen clock never runs out.
uint32_t FastClock()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count() / 10);
}
uint32_t FrozenClock() { return 1000; }

class QrvSslTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Resetting the clock hook to nullptr and the wait slice to 0 keeps a fake clock set by
        // one test from carrying over into later tests.
        qrv_ssl_set_clock(nullptr);
        qrv_ssl_set_wait_slice_ms(0);
    }
    void UseFastClock()
    {
        qrv_ssl_set_clock(FastClock);
        qrv_ssl_set_wait_slice_ms(10);
    }
    void UseFrozenClock()
    {
        qrv_ssl_set_clock(FrozenClock);
        // The frozen clock never times out, so a 1 ms slice keeps the retry loops short until a
        // retry limit ends them.
        qrv_ssl_set_wait_slice_ms(1);
    }
};

std::vector<char> Pattern(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>(i * 7 + i / 251);
    return v;
}

// A length of zero or less returns 0 even with a null connection, while a positive length on a
// null connection returns -1.
TEST_F(QrvSslTest, ZeroOrNegativeLengthReturnsZeroWithoutTouchingTheConnection)
{
    char b = 0;
    EXPECT_EQ(qrv_ssl_readn(nullptr, &b, 0), 0);
    EXPECT_EQ(qrv_ssl_writen(nullptr, &b, 0), 0);
    EXPECT_EQ(qrv_ssl_readn(nullptr, &b, -5), 0);
    EXPECT_EQ(qrv_ssl_writen(nullptr, &b, -5), 0);
    EXPECT_EQ(qrv_ssl_readn(nullptr, &b, 1), -1);
    EXPECT_EQ(qrv_ssl_writen(nullptr, &b, 1), -1);
}

TEST_F(QrvSslTest, WritesGoOutInRecordsOfAtMost1024Bytes)
{
    TlsPair pair;
    auto data = Pattern(3000);
    ASSERT_EQ(qrv_ssl_writen(pair.server(), data.data(), 3000), 3000);
    // SSL_read hands back at most one record per call.
    std::vector<int> records;
    std::vector<char> got;
    char buf[4096];
    while (got.size() < 3000) {
        size_t n = 0;
        // SSL_read_ex can report WANT_READ while records are still in transit, so the loop polls
        // every 1 ms until all 3000 bytes have arrived.
        int r = SSL_read_ex(pair.client(), buf, sizeof(buf), &n);
        if (r != 1) {
            ASSERT_EQ(SSL_get_error(pair.client(), r), SSL_ERROR_WANT_READ);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        records.push_back(static_cast<int>(n));
        got.insert(got.end(), buf, buf + n);
    }
    // 1024 + 1024 + 952 = 3000, so only the last record is short.
    EXPECT_EQ(records, (std::vector<int>{1024, 1024, 952}));
    EXPECT_EQ(got, data);
}

// Many want-read and want-write rounds on both ends: 4 MiB each way through 16 KiB socket
// buffers (with segments smaller than the buffers, see TlsPair).
TEST_F(QrvSslTest, LargeTransfersBothWaysWithSmallSocketBuffers)
{
    TlsPairOptions options;
    options.socketBuffer = 16384;
    TlsPair pair(options);
    const size_t n = 4 << 20;
    auto data = Pattern(n);

    std::vector<char> peerGot(n);
    // Without a reader on another thread, writen would stall once the 16 KiB socket buffers fill,
    // since nothing would drain the socket.
    std::thread peer([&] { EXPECT_EQ(PeerRead(pair.client(), peerGot.data(), n), n); });
    EXPECT_EQ(qrv_ssl_writen(pair.server(), data.data(), static_cast<int>(n)), static_cast<int>(n));
    peer.join();
    EXPECT_EQ(peerGot, data);

    std::vector<char> got(n);
    std::thread sender([&] { EXPECT_EQ(PeerWrite(pair.client(), data.data(), n), n); });
    EXPECT_EQ(qrv_ssl_readn(pair.server(), got.data(), static_cast<int>(n)), static_cast<int>(n));
    sender.join();
    EXPECT_EQ(got, data);
}

TEST_F(QrvSslTest, PeerClosingMidReadFails)
{
    for (bool notify : {true, false}) {
        LogCapture log;
        TlsPair pair;
        char head[5] = {'Q', 'R', 'V', 0, 0};
        ASSERT_EQ(PeerWrite(pair.client(), head, sizeof(head)), sizeof(head));
        pair.CloseClient(notify);
        char buf[16];
        // Only 5 of the 16 bytes arrive before the close, and the result is -1, not the partial
        // count a timeout returns.
        EXPECT_EQ(qrv_ssl_readn(pair.server(), buf, 16), -1) << "notify " << notify;
        // An orderly close ends the read silently; a torn connection is a TLS error.
        EXPECT_EQ(log.Contains("SSL read error: "), !notify) << log.Text();
    }
}

TEST_F(QrvSslTest, SilentPeerTimesOutWithTheCountReadSoFar)
{
    LogCapture log;
    UseFastClock();
    TlsPair pair;
    char head[5] = {'Q', 'R', 'V', 0, 0};
    ASSERT_EQ(PeerWrite(pair.client(), head, sizeof(head)), sizeof(head));
    char buf[16];
    // With the fast clock, 100 "seconds" last about one real second; the read ends with the 5
    // bytes it has, and the ten or more check lines show that it polled repeatedly.
    EXPECT_EQ(qrv_ssl_readn(pair.server(), buf, 16), 5);
    EXPECT_TRUE(log.Contains("qrv_ssl_check_socket_read failed after 100s\r\n")) << log.Text();
    EXPECT_FALSE(log.Contains("Error checking socket read"));
    EXPECT_GE(log.Count("qrv_ssl_check_socket_read: start="), 10u);
}

TEST_F(QrvSslTest, TricklingPeerTimesOutOnTheWholeTransfer)
{
    UseFastClock();
    TlsPair pair;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        char c = 'x';
        // One byte every 2 ms would need about 200 real seconds for 100000 bytes, so a timeout
        // that restarted on each byte would not end the read; the result must fall strictly
        // between 0 and the full size.
        while (!stop && PeerWrite(pair.client(), &c, 1, 1000) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    std::vector<char> buf(100000);
    int r = qrv_ssl_readn(pair.server(), buf.data(), static_cast<int>(buf.size()));
    // Setting stop only after the read returns lets the peer's loop end so the join can finish.
    stop = true;
    peer.join();
    EXPECT_GT(r, 0);
    EXPECT_LT(r, static_cast<int>(buf.size()));
}

TEST_F(QrvSslTest, PeerThatStopsReading)
{
    TlsPairOptions options;
    options.socketBuffer = 4096;
    // 8 << 20 is 8388608, the count the log lines quote, and with 4096-byte socket buffers and no
    // reader the write soon stalls.
    const int n = 8 << 20;
    auto data = Pattern(n);
    {
        // The clock runs out first: the short count comes back.
        LogCapture log;
        UseFastClock();
        TlsPair pair(options);
        int r = qrv_ssl_writen(pair.server(), data.data(), n);
        EXPECT_GT(r, 0);
        EXPECT_LT(r, n);
        EXPECT_TRUE(log.Contains("SSL write failed after 45s\r\n"));
        EXPECT_TRUE(log.Contains("trying to write 8388608 bytes in 1 try."));
    }
    {
        // The clock stands still: more than 50 failed writes in a row end the transfer.
        LogCapture log;
        UseFrozenClock();
        TlsPair pair(options);
        // With the clock frozen no timeout fires, and the -1 comes from the retry count, which the
        // log shows reaching 50 tries but not 51.
        EXPECT_EQ(qrv_ssl_writen(pair.server(), data.data(), n), -1);
        EXPECT_TRUE(log.Contains("Error writing 8388608 bytes\r\n"));
        EXPECT_TRUE(log.Contains(" in 50 try."));
        EXPECT_FALSE(log.Contains(" in 51 try."));
    }
}

TEST_F(QrvSslTest, WriteToTornConnectionIsAHardErrorWithoutRetry)
{
    LogCapture log;
    UseFrozenClock();
    TlsPair pair;
    pair.CloseClient(false);
    auto data = Pattern(1 << 20);
    EXPECT_EQ(qrv_ssl_writen(pair.server(), data.data(), static_cast<int>(data.size())), -1);
    EXPECT_TRUE(log.Contains("SSL write error: ")) << log.Text();
    // No "trying to write" line means the write failed at once, without a retry loop.
    EXPECT_FALSE(log.Contains("trying to write"));
}

}  // namespace
