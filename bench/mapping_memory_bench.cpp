// Resident memory per mapping: the service's mapping table (524288 entries a table) filled with
// 500,000 XML API logins, no firewall connected, read from the process's resident size before
// and after the fill. The changes of the fill are still pending, as they are in an agent right
// after such a burst (its change pass sends 31 a pass).
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "KaService/Service/KaService.h"
#include "common/runtime/KaLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Takes posted messages and drops them: no firewall is connected.
class DropLink : public CDevLinkPost {
public:
    int SendUids(CMsgUids* msg) override { return msg->Release(); }
    int SendServerStatus(CStrPairUpdate*) override { return 0; }
    int SendSourceStatus(CStrPairUpdate*) override { return 0; }
    int SendDomainMap(CStrPairUpdate*) override { return 0; }
};

size_t ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_MappingMemory(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    g_debugLevel = KA_LOG_LEVEL_NONE;
    // The addresses and names are made before the first reading, so only the table's memory is
    // measured.
    std::vector<std::string> ips, names;
    ips.reserve(n);
    names.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        ips.push_back("10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                      std::to_string(i & 255));
        char name[32];
        snprintf(name, sizeof(name), "corp\\user%06zu", i);
        names.push_back(name);
    }
    DropLink link;
    for (auto _ : state) {
        auto* svc = new CKaService;
        g_pKaService = svc;
        g_pDevLinkPost = &link;
        qrv_alloc_stats stats{};
        svc->m_userIpMap.Init("", "", "", &stats, KA_USER_IP_MAP_SIZE);
        const size_t before = ResidentBytes();
        std::string errors;
        uint32_t added = 0;
        const uint32_t now = static_cast<uint32_t>(time(nullptr));
        for (size_t i = 0; i < n; ++i)
            svc->m_userIpMap.AddEntry(ips[i].c_str(), names[i].c_str(), "", now, 2700, KA_OWNER_XMLAPI, &added, 0,
                                      errors, 0, 0, 1, nullptr);
        const size_t after = ResidentBytes();
        state.counters["bytes_per_mapping"] = static_cast<double>(after - before) / static_cast<double>(n);
        svc->m_userIpMap.Cleanup();
        g_pDevLinkPost = nullptr;
        g_pKaService = nullptr;
        delete svc;
    }
}
BENCHMARK(BM_MappingMemory)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
