// The mapping table under load: producers adding mappings, the change pass draining a large
// change table, and how long a full-table send keeps the producers out of the table lock.
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/KaLog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> MakeAddresses(size_t n)
{
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back("10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                      "." + std::to_string(i & 255));
    return out;
}

// Takes posted messages and drops them.
class DropLink : public CDevLinkPost {
public:
    int SendUids(CMsgUids* msg) override { return msg->Release(); }
    int SendServerStatus(CStrPairUpdate*) override { return 0; }
    int SendSourceStatus(CStrPairUpdate*) override { return 0; }
    int SendDomainMap(CStrPairUpdate*) override { return 0; }
};

// A connection that throws every message away.
class NullConnection : public CDevConnection {
public:
    bool IsStopSignalled() override { return false; }
    int GetSlot() const override { return 1; }
    const char* GetPeerAddress() const override { return "127.0.0.1"; }
    const char* GetPeerPort() const override { return "0"; }
    int WriteMsg(qrv_user_msg*) override { return 0; }
};

struct Fixture {
    Fixture()
    {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        g_pKaService = &svc;
        g_pDevLinkPost = &link;
        svc.m_userIpMap.Init("", "", "", &stats, KA_USER_IP_MAP_SIZE);
    }
    ~Fixture()
    {
        svc.m_userIpMap.Cleanup();
        g_pDevLinkPost = nullptr;
        g_pKaService = nullptr;
    }
    void Fill(size_t n, const std::vector<std::string>& ips)
    {
        std::string errors;
        uint32_t added;
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        for (size_t i = 0; i < n; ++i)
            svc.m_userIpMap.AddEntry(ips[i].c_str(), "corp\\user", "", now, 0, KA_OWNER_SYSLOG,
                                     &added, 0, errors, 0, 0, 1, nullptr);
    }
    CKaService svc;
    DropLink link;
    qrv_alloc_stats stats{};
};

const std::vector<std::string>& Addresses()
{
    static const std::vector<std::string> ips = MakeAddresses(KA_USER_IP_MAP_SIZE);
    return ips;
}

Fixture* g_fixture = nullptr;

// Producers adding logins to a full table of 524288 entries (each add replaces or evicts).
void BM_AddEntry(benchmark::State& state)
{
    const auto& ips = Addresses();
    if (state.thread_index() == 0) {
        g_fixture = new Fixture();
        g_fixture->Fill(ips.size(), ips);
    }
    std::string errors;
    uint32_t added;
    size_t i = static_cast<size_t>(state.thread_index()) * 7919;
    uint32_t ts = static_cast<uint32_t>(time(nullptr));
    for (auto _ : state) {
        const std::string& ip = ips[i++ % ips.size()];
        g_fixture->svc.m_userIpMap.AddEntry(ip.c_str(), (i & 1) ? "corp\\alice" : "corp\\bob", "",
                                            ts + static_cast<uint32_t>(i), 0, KA_OWNER_SYSLOG,
                                            &added, 0, errors, 0, 0, 1, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_fixture;
        g_fixture = nullptr;
    }
}
BENCHMARK(BM_AddEntry)->Threads(1)->Threads(8)->UseRealTime();

// Change passes until 100,000 pending changes have all gone out (31 per pass).
void BM_ChangePass100k(benchmark::State& state)
{
    const auto& ips = Addresses();
    Fixture f;
    uint32_t pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.Fill(100000, ips);
        state.ResumeTiming();
        while (f.svc.m_userIpMap.m_chgTbl.ListSize(1) != 0)
            f.svc.m_userIpMap.ProcessChangeTables(pass++);
    }
    state.counters["passes"] = static_cast<double>(pass) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangePass100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// A full-table send of 524288 entries while a producer keeps taking the table lock: the longest
// wait of the producer is the longest single hold of the lock by the send.
void BM_FullTableSendLockHold(benchmark::State& state)
{
    const auto& ips = Addresses();
    Fixture f;
    f.Fill(ips.size(), ips);
    NullConnection conn;
    std::vector<int64_t> waits;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread probe([&] {
            while (!done) {
                auto t0 = std::chrono::steady_clock::now();
                f.svc.m_userIpMap.m_lock.Enter();
                auto waited = std::chrono::steady_clock::now() - t0;
                f.svc.m_userIpMap.m_lock.Leave();
                waits.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
                std::this_thread::yield();
            }
        });
        f.svc.m_userIpMap.GetAllUids(&conn);
        done = true;
        probe.join();
    }
    // The maximum includes any time the send's thread was descheduled while holding the lock on
    // a busy machine; the high percentiles show the holds themselves.
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0
                             : static_cast<double>(waits[static_cast<size_t>(q * (waits.size() - 1))]) / 1000.0;
    };
    state.counters["lock_wait_p50_us"] = at(0.5);
    state.counters["lock_wait_p999_us"] = at(0.999);
    state.counters["lock_wait_max_us"] = at(1.0);
}
BENCHMARK(BM_FullTableSendLockHold)->Unit(benchmark::kMillisecond)->Iterations(3);

// Making, filling (31 adds) and composing one update message, as the change pass does.
void BM_ComposeUpdateMessage(benchmark::State& state)
{
    const auto& ips = Addresses();
    Fixture f;
    for (auto _ : state) {
        CMsgUids* msg = CMsgUids::CreateInstance();
        msg->Init(&f.stats);
        for (int k = 0; k < CMsgUids::kMaxEntries; ++k)
            msg->AddEntry(ips[static_cast<size_t>(k)].c_str(), "corp\\user", 1700000000, 3600, 1, 1);
        benchmark::DoNotOptimize(msg->Compose());
        msg->Release();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CMsgUids::kMaxEntries);
}
BENCHMARK(BM_ComposeUpdateMessage);

}  // namespace
