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
#include <dlfcn.h>
#include <pthread.h>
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

// The holds of one mutex by one thread, timed where they begin and end: this program's own
// pthread mutex calls stand in front of the C library's (the table lock's inline calls resolve to
// them), so a hold is measured by its holder, in wall time and in the holder's CPU time. A long
// hold in wall time with little CPU time is the holder descheduled while holding, a long one in
// CPU time is work done under the lock.
namespace holds {

std::atomic<const void*> g_mutex{nullptr};   // the mutex watched
std::atomic<std::thread::id> g_holder{};     // the thread whose holds are timed
thread_local int t_depth = 0;
thread_local int64_t t_wall0 = 0;
thread_local int64_t t_cpu0 = 0;
int64_t g_maxWallNs = 0;                     // written by the holder only
int64_t g_maxCpuNs = 0;

int64_t Clock(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
bool Watched(const pthread_mutex_t* m)
{
    return m == g_mutex.load(std::memory_order_relaxed) && std::this_thread::get_id() == g_holder.load();
}
void Taken(const pthread_mutex_t* m)
{
    if (Watched(m) && t_depth++ == 0) {
        t_wall0 = Clock(CLOCK_MONOTONIC);
        t_cpu0 = Clock(CLOCK_THREAD_CPUTIME_ID);
    }
}
void Released(const pthread_mutex_t* m)
{
    if (Watched(m) && --t_depth == 0) {
        g_maxWallNs = std::max(g_maxWallNs, Clock(CLOCK_MONOTONIC) - t_wall0);
        g_maxCpuNs = std::max(g_maxCpuNs, Clock(CLOCK_THREAD_CPUTIME_ID) - t_cpu0);
    }
}
template <typename Fn>
Fn Real(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace holds

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m)
{
    static auto real = holds::Real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    const int rc = real(m);
    if (rc == 0)
        holds::Taken(m);
    return rc;
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    static auto real = holds::Real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    const int rc = real(m);
    if (rc == 0)
        holds::Taken(m);
    return rc;
}
int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* until)
{
    static auto real =
        holds::Real<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>("pthread_mutex_clocklock");
    const int rc = real(m, clock, until);
    if (rc == 0)
        holds::Taken(m);
    return rc;
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* until)
{
    static auto real = holds::Real<int (*)(pthread_mutex_t*, const timespec*)>("pthread_mutex_timedlock");
    const int rc = real(m, until);
    if (rc == 0)
        holds::Taken(m);
    return rc;
}
int pthread_mutex_unlock(pthread_mutex_t* m)
{
    static auto real = holds::Real<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
    holds::Released(m);
    return real(m);
}
}

// A full-table send of 524288 entries while a producer keeps taking the table lock: the send's
// longest hold of the lock (wall and CPU time, above) and the producer's waits. With Arg 1 every
// second mapping has expired, so the send also deletes 262,144 of them.
void BM_FullTableSendLockHold(benchmark::State& state)
{
    const auto& ips = Addresses();
    const bool halfExpired = state.range(0) != 0;
    Fixture f;
    f.Fill(ips.size(), ips);
    auto expire = [&] {
        std::string errors;
        uint32_t added;
        const uint32_t longAgo = static_cast<uint32_t>(time(nullptr)) - 7200;
        for (size_t i = 1; i < ips.size(); i += 2) {
            f.svc.m_userIpMap.AddDelEntry(ips[i].c_str(), "corp\\user", KA_OWNER_NONE, errors, 0, 1);
            f.svc.m_userIpMap.AddEntry(ips[i].c_str(), "corp\\user", "", longAgo, 3600, KA_OWNER_SYSLOG,
                                       &added, 0, errors, 0, 0, 1, nullptr);
        }
        errors.clear();
        // The deletes of earlier rounds are not what is measured.
        f.svc.m_userIpMap.m_chgTbl.Clear();
    };
    NullConnection conn;
    std::vector<int64_t> waits;
    // The lock is its mutex, whose first member is the pthread mutex.
    static_assert(sizeof(kestrin::CriticalSection) == sizeof(pthread_mutex_t));
    holds::g_mutex = &f.svc.m_userIpMap.m_lock;
    holds::g_maxWallNs = 0;
    holds::g_maxCpuNs = 0;
    for (auto _ : state) {
        if (halfExpired) {
            state.PauseTiming();
            expire();
            state.ResumeTiming();
        }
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
        holds::g_holder = std::this_thread::get_id();
        f.svc.m_userIpMap.GetAllUids(&conn);
        holds::g_holder = std::thread::id();
        done = true;
        probe.join();
    }
    holds::g_mutex = nullptr;
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0
                             : static_cast<double>(waits[static_cast<size_t>(q * (waits.size() - 1))]) / 1000.0;
    };
    state.counters["hold_max_us"] = static_cast<double>(holds::g_maxWallNs) / 1000.0;
    state.counters["hold_cpu_max_us"] = static_cast<double>(holds::g_maxCpuNs) / 1000.0;
    state.counters["wait_p999_us"] = at(0.999);
    state.counters["wait_max_us"] = at(1.0);
}
BENCHMARK(BM_FullTableSendLockHold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The full-table send's own work, walking 524288 mappings and composing their messages, to a
// connection that drops them.
void BM_FullTableWalk(benchmark::State& state)
{
    const auto& ips = Addresses();
    Fixture f;
    f.Fill(ips.size(), ips);
    NullConnection conn;
    for (auto _ : state)
        f.svc.m_userIpMap.GetAllUids(&conn);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ips.size()));
}
BENCHMARK(BM_FullTableWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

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
