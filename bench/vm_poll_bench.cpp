// One VM source's polls end to end against the fake vSphere server over HTTPS: the update
// request, the reply read into update sets, the tree, the machines and their registrations
// (handed to a processor that counts them). A poll of 500 machines entering (then leaving),
// and a host rename that re-registers the 2,000 machines below it.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmwareConn.h"
#include "common/config/ConfigVMSource.h"
#include "common/runtime/KaLog.h"
#include "tests/peers/FakeVSphere.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using kestrin::test::FakeVSphere;

namespace {

class CountingSink : public COpenLdapIf {
public:
    int ProcessUidMessage(const char*, std::string&, uint32_t, int, const char*) override { return 0; }
    int ForwardToDevices(const char*, size_t) override
    {
        ++m_forwarded;
        return 0;
    }
    uint64_t m_forwarded = 0;
};

std::string Machine(const std::string& kind, uint32_t i)
{
    const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256);
    if (kind == "leave")
        return FakeVSphere::Object(kind, "VirtualMachine", "vm-" + std::to_string(i));
    return FakeVSphere::Object(
        kind, "VirtualMachine", "vm-" + std::to_string(i),
        {{"name", FakeVSphere::Str("web" + std::to_string(i))},
         {"runtime.powerState", FakeVSphere::Str("poweredOn")},
         {"runtime.host", FakeVSphere::Ref("HostSystem", "host-1")},
         {"guest.net", FakeVSphere::Arr("ArrayOfGuestNicInfo",
                                        "<GuestNicInfo><network>VM Network</network><macAddress>00:50:56:00:00:01"
                                        "</macAddress><ipConfig><ipAddress><ipAddress>" + ip +
                                            "</ipAddress></ipAddress></ipConfig></GuestNicInfo>")}});
}

struct PollBench {
    PollBench()
    {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        char tmpl[] = "/tmp/vmbench-XXXXXX";
        m_dir = mkdtemp(tmpl);
        std::filesystem::create_directories(m_dir + "/trust");
        std::ofstream(m_dir + "/trust/ca.pem") << kestrin::test::TestCerts::Shared().ca.cert;
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "/").c_str(), 1);
        m_vc.Start();
        m_sources = CVMSources::CreateInstance();
        m_sources->Init();
        m_sources->SetXmlApi(&m_sink);
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = 2;
        cfg.m_strName = "bench";
        cfg.m_strAddress = "127.0.0.1";
        cfg.m_strPort = std::to_string(m_vc.Port());
        cfg.m_strUserName = "root";
        cfg.m_strPassword = "secret";
        qrv_vm_info_parse_source_cfg(m_sources, &cfg);
        m_source = m_sources->Source(1, 0);
        Script(FakeVSphere::Object("enter", "HostSystem", "host-1", {{"name", FakeVSphere::Str("esx1")}}));
        Poll();
    }
    ~PollBench()
    {
        m_sources->Cleanup();
        delete m_sources;
        m_vc.Stop();
        std::filesystem::remove_all(m_dir);
        unsetenv("KESTRIN_SYSTEM_DIR");
    }
    // The next poll's reply.
    void Script(const std::string& objects)
    {
        m_vc.SetUpdates(m_version == 0 ? "" : std::to_string(m_version), std::to_string(m_version + 1), objects);
        ++m_version;
    }
    // One job, run here.
    void Poll()
    {
        qrv_vm_info_source_hold(m_source);
        m_source->m_jobId = 1;
        qrv_vm_info_source_job(m_source, 0);
    }
    std::string m_dir;
    FakeVSphere m_vc{FakeVSphere::Kind::VCenter};
    CountingSink m_sink;
    CVMSources* m_sources = nullptr;
    qrv_vm_info_source* m_source = nullptr;
    uint32_t m_version = 0;
};

void BM_Poll500Machines(benchmark::State& state)
{
    PollBench bench;
    std::string enter, leave;
    for (uint32_t i = 0; i < 500; ++i) {
        enter += Machine("enter", i);
        leave += Machine("leave", i);
    }
    bool entering = true;
    for (auto _ : state) {
        bench.Script(entering ? enter : leave);
        bench.Poll();
        entering = !entering;
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_Poll500Machines)->Unit(benchmark::kMillisecond);

void BM_HostRename2000Machines(benchmark::State& state)
{
    PollBench bench;
    for (uint32_t first = 0; first < 2000; first += 500) {
        std::string objects;
        for (uint32_t i = first; i < first + 500; ++i)
            objects += Machine("enter", i);
        bench.Script(objects);
        bench.Poll();
    }
    uint32_t n = 0;
    for (auto _ : state) {
        bench.Script(FakeVSphere::Object("modify", "HostSystem", "host-1",
                                         {{"name", FakeVSphere::Str("esx-" + std::to_string(++n))}}));
        bench.Poll();
    }
    state.SetItemsProcessed(state.iterations() * 2000);
    state.counters["forwards"] = static_cast<double>(bench.m_sink.m_forwarded);
}
BENCHMARK(BM_HostRename2000Machines)->Unit(benchmark::kMillisecond);

}  // namespace
