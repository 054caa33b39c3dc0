// Security-log reading: events read from a controller's exported 100,000-event log and turned
// into mappings per second, on the Windows Event Log path and on the legacy path.
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "KaService/Monitors/ActiveDirectory/KaADClient.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/platform/EventLog.h"
#include "common/runtime/KaLog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

using namespace kestrin;

namespace {

constexpr uint64_t kEvents = 100000;
constexpr uint64_t kEpoch = 116444736000000000ull;

// One agent with its mapping table, the monitor and one client of a controller whose log holds
// kEvents logons from distinct addresses.
struct Agent {
    std::string dir;
    CKaService svc;
    CKaAD* ad = nullptr;
    KaADClient client;
    EVT_HANDLE warm = nullptr;

    Agent()
    {
        char tmpl[] = "/tmp/kestrin-adbench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KESTRIN_INSTALL_DIR", dir.c_str(), 1);
        setenv("KESTRIN_SYSTEM_DIR", (dir + "/system").c_str(), 1);
        g_debugLevel = KA_LOG_LEVEL_WARN;
        std::filesystem::create_directories(dir + "/system/eventlog/dc1");
        std::ofstream out(dir + "/system/eventlog/dc1/Security.xml");
        const uint64_t now = static_cast<uint64_t>(time(nullptr));
        for (uint64_t id = 1; id <= kEvents; ++id) {
            EventRecord ev;
            ev.recordId = id;
            ev.eventId = 4624;
            ev.keywords = EVT_KEYWORD_AUDIT_SUCCESS;
            ev.timeCreated = kEpoch + now * 10000000ull;
            ev.data.assign(21, std::string("-"));
            ev.data[5] = "user" + std::to_string(id);
            ev.data[6] = "CORP";
            ev.data[9] = "NtLmSsp";
            ev.data[18] = "10." + std::to_string((id >> 16) & 255) + "." + std::to_string((id >> 8) & 255) +
                          "." + std::to_string(id & 255);
            out << FormatEventXml(ev);
        }
        out.close();
        svc.m_installDir = dir + "/";
        g_pKaService = &svc;
        g_pCfg = CKaConfig::CreateInstance();
        svc.m_userIpMap.Init("", "", "", nullptr, 262144);
        ad = CKaAD::CreateInstance();
        ad->Init();
        client.m_evStop = Event::Create(true, false);
        client.m_name = "dc1";
        client.m_address = "dc1";
        client.m_type = 1;
        // Parse the export once here, so the figures show reading, not the first file parse.
        IEventLogApi& api = GetEventLogApi();
        // The session holds the parsed store for the agent's life.
        warm = api.EvtOpenSession("dc1");
        if (warm != nullptr) {
            if (EVT_HANDLE query = api.EvtQuery(warm, "Security", "*", 0))
                api.EvtClose(query);
        }
    }
    ~Agent()
    {
        KaADCloseHandles(&client);
        if (warm != nullptr)
            GetEventLogApi().EvtClose(warm);
        ad->Cleanup();
        delete ad;
        svc.m_userIpMap.Cleanup();
        delete g_pCfg;
        g_pCfg = nullptr;
        g_pKaService = nullptr;
        std::filesystem::remove_all(dir);
    }
};

Agent& GetAgent()
{
    static Agent agent;
    return agent;
}

// Every read starts with an empty mapping table, so each event becomes a new mapping.
void EmptyTable(benchmark::State& state, Agent& a)
{
    state.PauseTiming();
    a.svc.m_userIpMap.Cleanup();
    a.svc.m_userIpMap.Init("", "", "", nullptr, 262144);
    state.ResumeTiming();
}

void BM_ReadModern(benchmark::State& state)
{
    Agent& a = GetAgent();
    IEventLogApi& api = GetEventLogApi();
    for (auto _ : state) {
        EmptyTable(state, a);
        // From the log's first event on: an empty bookmark marked valid.
        if (a.client.m_bookmark != nullptr)
            api.EvtClose(a.client.m_bookmark);
        a.client.m_bookmark = api.EvtCreateBookmark();
        a.client.m_bookmarkValid = 1;
        if (a.client.m_session == nullptr && KaADOpenEventSession(&a.client, 1) != 0) {
            state.SkipWithError("no session");
            break;
        }
        if (KaADReadEvents(&a.client) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_ReadModern)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLegacy(benchmark::State& state)
{
    Agent& a = GetAgent();
    for (auto _ : state) {
        EmptyTable(state, a);
        a.client.m_nextRecord = 1;
        a.client.m_readStarted = 0;
        if (a.client.m_eventLog == nullptr && KaADOpenEventLogLegacy(&a.client, 1) != 0) {
            state.SkipWithError("no log");
            break;
        }
        if (KaADReadEventsLegacy(&a.client) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_ReadLegacy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


