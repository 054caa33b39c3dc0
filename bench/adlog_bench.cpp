// Security-log reading: events read from a controller's exported 100,000-event log and turned
// into mappings per second, on the Windows Event Log path and on the legacy path (the whole log
// each time, most of it read from the file again), and the cost of a reconnection that finds
// 100 new events at the end of the grown log.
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
    uint64_t nextId = kEvents + 1;  // record id of the next event appended

    Agent()
    {
        char tmpl[] = "/tmp/kestrin-adbench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KESTRIN_INSTALL_DIR", dir.c_str(), 1);
        setenv("KESTRIN_SYSTEM_DIR", (dir + "/system").c_str(), 1);
        g_debugLevel = KA_LOG_LEVEL_WARN;
        std::filesystem::create_directories(dir + "/system/eventlog/dc1");
        Append(1, kEvents);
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
        // Index the export once here, so the figures show reading, not the first file parse.
        IEventLogApi& api = GetEventLogApi();
        if (EVT_HANDLE session = api.EvtOpenSession("dc1")) {
            if (EVT_HANDLE query = api.EvtQuery(session, "Security", "*", 0))
                api.EvtClose(query);
            api.EvtClose(session);
        }
    }
    // Appends logons with record ids first to last, each from its own address.
    void Append(uint64_t first, uint64_t last) const
    {
        std::ofstream out(dir + "/system/eventlog/dc1/Security.xml", std::ios::app);
        const uint64_t now = static_cast<uint64_t>(time(nullptr));
        for (uint64_t id = first; id <= last; ++id) {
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
    }
    ~Agent()
    {
        KaADCloseHandles(&client);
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

// A reconnection (every handle of the client closed and a new session opened) after the log
// grew by 100 events: only those are read, from the bookmark on.
void BM_ReconnectReadsNewEvents(benchmark::State& state)
{
    constexpr uint64_t kNew = 100;
    Agent& a = GetAgent();
    a.client.m_legacy = 0;
    KaADCloseHandles(&a.client);
    if (KaADOpenEventSession(&a.client, 1) != 0 || KaADReadEvents(&a.client) != 0) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        a.Append(a.nextId, a.nextId + kNew - 1);
        a.nextId += kNew;
        state.ResumeTiming();
        EmptyTable(state, a);
        KaADCloseHandles(&a.client);
        if (KaADOpenEventSession(&a.client, 1) != 0 || KaADReadEvents(&a.client) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNew));
}
BENCHMARK(BM_ReconnectReadsNewEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace


