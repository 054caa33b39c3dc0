// The agent's per-mapping filters: include/exclude networks and the ignore-user lists.
#include "KaService/Service/IncExcNet.h"
#include "KaService/Service/KaService.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// 1024 IPv4 /24 networks 10.x.y.0 (excludes), so a miss walks the whole list.
void FillNetworks(CKaService& svc)
{
    for (int i = 0; i < 1024; ++i) {
        IncExcNetEntry e = NewIncExcNetEntry();
        std::string text = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                           ".0/24";
        ParseIncExcNetEntry(&e, text.c_str(), i % 2);
        svc.m_incExcNets.push_back(e);
    }
}

void BM_IsAddressIncluded_Miss1024(benchmark::State& state)
{
    // The service and its 1024 entries are built before the loop, so only the lookup is timed.
    CKaService svc;
    FillNetworks(svc);
    KaIpAddr addr;
    ParseIpAddress("192.168.7.9", &addr);
    for (auto _ : state)
        benchmark::DoNotOptimize(svc.IsAddressIncluded(addr));
}
BENCHMARK(BM_IsAddressIncluded_Miss1024);

void BM_IsAddressIncluded_Middle1024(benchmark::State& state)
{
    CKaService svc;
    FillNetworks(svc);
    KaIpAddr addr;
    ParseIpAddress("10.2.0.9", &addr);  // entry 512
    for (auto _ : state)
        benchmark::DoNotOptimize(svc.IsAddressIncluded(addr));
}
BENCHMARK(BM_IsAddressIncluded_Middle1024);

void BM_IsIgnoredUser_10000(benchmark::State& state)
{
    CKaService svc;
    for (int i = 0; i < 10000; ++i)
        svc.m_ignoreUsers.insert("corp\\svc-account-" + std::to_string(i));
    svc.m_ignoreWildcards = {"backup-*", "sql*"};
    // Arg(1) looks up a name that is in the set (4242 is below 10000). Arg(0) looks up a name that
    // is not in the set and does not start with the literal part of either wildcard.
    const bool hit = state.range(0) != 0;
    const char* name = hit ? "corp\\svc-account-4242" : "corp\\alice.smith";
    for (auto _ : state)
        benchmark::DoNotOptimize(svc.IsIgnoredUser(name));
}
BENCHMARK(BM_IsIgnoredUser_10000)->Arg(0)->Arg(1);

}  // namespace
