// The AirWatch client's listing: devices listed and HIP reports built per second for a fleet of
// 100,000 devices served by the fake AirWatch server over TLS in pages of 500, with the listing's
// throttle as the service runs it (more than 100 outstanding device jobs wait 2 s, at most nine
// times). Each iteration starts from an empty device map, so every device is new: its report is
// written and posted to the gateway link (no gateway connected). A second case lists the same
// fleet again with nothing changed (digests compared only).
#include "DvService/Airwatch/DvAirwatch.h"
#include "DvService/GwLink/DvGwLink.h"
#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/ServiceControl.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/peers/FakeAirWatch.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using kestrin::test::FakeAirWatch;

namespace {

constexpr int kDevices = 100000;

struct Fixture {
    DvTestDir dir;
    FakeAirWatch aw;
    CDvGwLink* link = nullptr;

    Fixture()
    {
        g_debugLevel = KA_LOG_LEVEL_ERROR;
        g_pDvService = CDvService::CreateInstance();
        g_pDvService->Init();
        g_pCfg = CDvConfig::CreateInstance();
        kestrin::CConfigMdmSetup& mdm = g_pCfg->m_mdmSetup;
        mdm.m_strServerAddress = "127.0.0.1";
        mdm.m_strApiUserName = aw.user;
        mdm.m_strApiPassword = aw.password;
        mdm.m_strTenantCode = aw.tenantCode;
        mdm.m_strHipInterval = "1000";  // one listing per client
        dir.Write("MdmApiUrlConfig.xml", std::string("<urls><api><devices>") + FakeAirWatch::kDevicesPath +
                                             "?pagesize=500$page$$time$</devices></api></urls>");
        std::vector<FakeAirWatch::Device> devices;
        devices.reserve(kDevices);
        for (int i = 1; i <= kDevices; ++i)
            devices.push_back(FakeAirWatch::MakeDevice(i));
        aw.SetDevices(std::move(devices));
        aw.Start();
        link = StartTestGwLink();
    }
    ~Fixture()
    {
        StopTestGwLink(link);
        aw.Stop();
        delete g_pDvService;
        g_pDvService = nullptr;
        delete g_pCfg;
        g_pCfg = nullptr;
    }
    void FreshMap()
    {
        if (g_pDvService->m_mapInitialised.exchange(false))
            g_pDvService->m_devicesMap.Destroy();
        g_pDvService->m_devicesMap.Init("DevicesMap.txt", g_pDvService->m_allocStats);
        g_pDvService->m_mapInitialised = true;
    }
    // One client's listing, until its last device job ended.
    void List()
    {
        CDvAirwatch* client = CDvAirwatch::CreateInstance();
        g_pDvAirwatch = client;
        client->Init();
        client->m_session.m_port = aw.Port();
        client->Start();
        WaitFor([&] { return client->ListingsDone() >= 1 && client->JobCount() == 0; }, 3600000);
        client->Stop();
        CleanupAndDelete(client);
        g_pDvAirwatch = nullptr;
    }
};

Fixture& Shared()
{
    static Fixture* fixture = new Fixture();  // lives to the end of the process
    return *fixture;
}

void BM_ListingNewDevices(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        state.PauseTiming();
        f.FreshMap();
        state.ResumeTiming();
        f.List();
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
    state.counters["dropped_hip_items"] = static_cast<double>(f.link->HipItemsDropped());
}
BENCHMARK(BM_ListingNewDevices)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ListingUnchangedDevices(benchmark::State& state)
{
    Fixture& f = Shared();
    f.FreshMap();
    f.List();  // every device known
    for (auto _ : state)
        f.List();
    state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_ListingUnchangedDevices)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
