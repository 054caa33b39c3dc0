// The firewall link under load: the full table of 524288 mappings sent to one firewall
// (against writing the same bytes over a plain TLS connection in the same run), and the
// fan-out of update messages to 100 firewalls.
#include "KaService/DevLink/DevLink.h"
#include "KaService/DevLink/DevLinkServiceHost.h"
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Service/ServiceGlobals.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_thread_pool.h"
#include "tests/peers/FakeFirewall.h"
#include "tests/peers/TlsPair.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

using kestrin::test::FakeFirewall;
using kestrin::test::TestCerts;

namespace {

// Holds the byte count of the last full table read by BM_FullTableSend; BM_PlainTlsSameBytes,
// registered after it, writes that many bytes, or 64 MiB (64ull << 20) when it is still zero
// because the table benchmark did not run or did not finish.
std::atomic<uint64_t> g_tableBytes{0};

// A started link over a temporary install folder with the service object's mapping table.
struct LinkFixture {
    LinkFixture()
    {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/kestrin-devlink-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // The install folder is given with a trailing slash; the server chain with its key goes in
        // as ca-cert.pem and the test CA under system/trust.
        setenv("KESTRIN_INSTALL_DIR", (dir + "/").c_str(), 1);
        std::ofstream(dir + "/ca-cert.pem") << TestCerts::Shared().ServerChainWithKey();
        std::filesystem::create_directories(dir + "/system/trust");
        std::ofstream(dir + "/system/trust/ca.pem") << TestCerts::Shared().ca.cert;
        stop = kestrin::Event::Create(true, false);
        deviceStop = kestrin::Semaphore::Create(0, DEV_MAX_CONNECTIONS);
        // The stop event, the device semaphore and the service object are published through
        // globals before the link is created and started, so these assignments must stay above
        // CreateInstance.
        g_evStop = stop.get();
        g_smDeviceStop = deviceStop.get();
        g_pKaService = &svc;
        svc.m_userIpMap.Init("", "", "", &stats, KA_USER_IP_MAP_SIZE);
        host.m_pSvcPool = qrv_thread_pool_construct(&stats, "svc pool", 4, 50, nullptr, nullptr, 0);
        host.m_alloc = &stats;
        svc.m_sendInterval = 10;
        // The host points at the service's interval rather than holding a copy, so the link and
        // the service share one value of 10.
        host.m_pSendInterval = &svc.m_sendInterval;
        link = CDevLink::CreateInstance();
        link->Init();
        link->SetHost(&host);
        // The listening port is not fixed; the one actually in use is read back after Start.
        link->m_portOverride = "0";
        link->Start();
        port = link->GetListeningPort();
    }
    ~LinkFixture()
    {
        // Teardown runs the constructor's steps backwards: the link stops before it is cleaned up
        // and deleted, and only then are the pool and the mapping table released.
        link->Stop();
        link->Cleanup();
        delete link;
        qrv_thread_pool_destruct(host.m_pSvcPool);
        svc.m_userIpMap.Cleanup();
        // Cleared because svc goes out of scope with the fixture.
        g_pKaService = nullptr;
        std::filesystem::remove_all(dir);
    }
    void Fill(size_t n)
    {
        std::string errors;
        uint32_t added = 0;
        const uint32_t now = static_cast<uint32_t>(time(nullptr));
        for (size_t i = 0; i < n; ++i) {
            const std::string ip = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                                   "." + std::to_string(i & 255);
            svc.m_userIpMap.AddEntry(ip.c_str(), "corp\\user", "", now, 0, KA_OWNER_SYSLOG, &added, 0, errors, 0, 0,
                                     1, nullptr);
        }
    }
    std::unique_ptr<FakeFirewall> Connect()
    {
        // Returns nullptr when the TLS connect fails; the caller does the handshake.
        auto fw = std::make_unique<FakeFirewall>();
        if (!fw->Connect("127.0.0.1", port, &TestCerts::Shared().client, TestCerts::Shared().ca.cert, 0, 0,
                         "127.0.0.2"))
            return nullptr;
        return fw;
    }

    std::string dir;
    std::unique_ptr<kestrin::Event> stop;
    std::unique_ptr<kestrin::Semaphore> deviceStop;
    CKaService svc;
    CDevLinkServiceHost host;
    qrv_alloc_stats stats{};
    // Owned by the fixture and deleted in its destructor.
    CDevLink* link = nullptr;
    int port = 0;
};

// Reads one frame as a firewall that only splits the stream would: the header, the message text
// and the body, whose "<entry>" elements it counts, so that the time measured is the agent's
// rather than this reader's XML parsing. Adds the frame's size to bytes; SIZE_MAX on a failure.
size_t ReadFrameEntries(SSL* ssl, uint64_t& bytes)
{
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    if (kestrin::test::PeerRead(ssl, raw, sizeof(raw), 60000) != sizeof(raw))
        return SIZE_MAX;
    qrv_user_msg_hdr hdr;
    // The decoded header gives the length of the message text; the body length comes from that
    // text, not from the header.
    qrv_user_msg_hdr_decode(raw, &hdr);
    std::string text(hdr.msglen, '\0');
    if (kestrin::test::PeerRead(ssl, text.data(), text.size(), 60000) != text.size())
        return SIZE_MAX;
    size_t bodyLen = 0;
    const size_t at = text.find("<body_len>");
    if (at != std::string::npos)
        bodyLen = std::strtoul(text.c_str() + at + 10, nullptr, 10);
    std::string body(bodyLen, '\0');
    if (kestrin::test::PeerRead(ssl, body.data(), body.size(), 60000) != body.size())
        return SIZE_MAX;
    // Every frame's bytes are counted, but frames other than user_ip return 0, so they do not move
    // the caller's entry count forward.
    bytes += sizeof(raw) + text.size() + body.size();
    if (text.find("<cmd>user_ip</cmd>") == std::string::npos)
        return 0;
    size_t entries = 0;
    // pos + 7 steps past the seven characters of "<entry>", so each element is counted once.
    for (size_t pos = body.find("<entry>"); pos != std::string::npos; pos = body.find("<entry>", pos + 7))
        ++entries;
    return entries;
}

void BM_FullTableSend(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    LinkFixture fx;
    fx.Fill(n);
    // The table is filled once, outside the timed loop; each iteration relies on a fresh
    // connection receiving the whole table.
    for (auto _ : state) {
        auto fw = fx.Connect();
        if (!fw || !fw->Handshake()) {
            state.SkipWithError("connect failed");
            return;
        }
        size_t got = 0;
        uint64_t bytes = 0;
        // Reading stops once at least n entries have been seen; any frames after that are left
        // unread.
        while (got < n) {
            const size_t entries = ReadFrameEntries(fw->Ssl(), bytes);
            if (entries == SIZE_MAX) {
                state.SkipWithError("table incomplete");
                return;
            }
            got += entries;
        }
        g_tableBytes = bytes;
        state.counters["bytes"] = static_cast<double>(bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_FullTableSend)->Arg(524288)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same number of bytes as the table send, written over plain TLS in records of the given
// size: 4 KiB, and 1 KiB, the largest single write of the agent's TLS output.
void BM_PlainTlsSameBytes(benchmark::State& state)
{
    const size_t record = static_cast<size_t>(state.range(0));
    const uint64_t total = g_tableBytes.load() != 0 ? g_tableBytes.load() : 64ull << 20;
    for (auto _ : state) {
        kestrin::test::TlsPair pair;
        // The reader drains the client side at the same time as the writes, so the writer is not
        // stalled once the socket buffers fill.
        std::thread reader([&] {
            std::vector<char> buf(65536);
            uint64_t left = total;
            while (left > 0) {
                const size_t n = std::min<uint64_t>(left, buf.size());
                if (kestrin::test::PeerRead(pair.client(), buf.data(), n) != n)
                    return;
                left -= n;
            }
        });
        std::vector<char> chunk(record, 'x');
        // Writes go out in record-sized pieces with a shorter last piece; for a total of 10000
        // bytes and records of 4096 that is 4096, 4096 and 1808.
        for (uint64_t left = total; left > 0;) {
            const size_t n = std::min<uint64_t>(left, chunk.size());
            kestrin::test::PeerWrite(pair.server(), chunk.data(), n);
            left -= n;
        }
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_PlainTlsSameBytes)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Update messages of 31 mappings each posted once and received by every one of 100 firewalls.
void BM_FanOut100(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    LinkFixture fx;
    std::vector<std::unique_ptr<FakeFirewall>> fws;
    for (int i = 0; i < 100; ++i) {
        auto fw = fx.Connect();
        if (!fw || !fw->Handshake()) {
            state.SkipWithError("connect failed");
            return;
        }
        fws.push_back(std::move(fw));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        std::vector<std::thread> readers;
        std::atomic<int> complete{0};
        for (auto& fw : fws) {
            // Each reader holds its own firewall pointer and waits for `messages` user_ip
            // messages; a read that times out returns before counting, so complete stays below
            // 100.
            readers.emplace_back([&, f = fw.get()] {
                for (int m = 0; m < messages; ++m)
                    if (!f->ReadUntil(QRV_USER_MSG_CMD_USER_IP, 60000))
                        return;
                ++complete;
            });
        }
        for (int m = 0; m < messages; ++m) {
            CMsgUids* msg = CMsgUids::CreateInstance();
            msg->Init(&fx.stats);
            for (int k = 0; k < 31; ++k)
                msg->AddEntry(("10.1." + std::to_string(m) + "." + std::to_string(k)).c_str(), "corp\\u", 1, 60, 1, 1);
            msg->Compose();
            // A return of -1 is retried every millisecond, so no message is dropped.
            while (fx.link->SendUids(msg) == -1)  // the server queue is full: post it again
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& t : readers)
            t.join();
        if (complete.load() != 100)
            state.SkipWithError("a firewall missed updates");
    }
    // Counts deliveries rather than posts: at the registered argument this is 1 × 100 × 31 × 100 =
    // 310000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * messages * 31 * 100);
}
BENCHMARK(BM_FanOut100)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
