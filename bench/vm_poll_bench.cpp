// One VM source's polls end to end against the fake vSphere server over HTTPS: the update
// request, the reply read into update sets, the tree, the machines and their registrations
// (handed to a processor that counts them). A poll of 500 machines entering (then leaving),
// a host rename that re-registers the 2,000 machines below it, and the first sync of a vCenter
// with 10,000 machines that the server sends in truncated pieces, machines before their host.
// The fake server runs in the same process, so its side of the exchange is in the figures.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmwareConn.h"
#include "common/config/ConfigVMSource.h"
#include "common/runtime/KaLog.h"
#include "tests/peers/FakeVSphere.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using kestrin::test::FakeVSphere;

namespace {

class CountingSink : public COpenLdapIf {
public:
    int ProcessUidMessage(const char*, std::string&, uint32_t, int, const char*) override { return 0; }
    int ForwardToDevices(const char* text, size_t) override
    {
        ++m_forwarded;
        if (strstr(text, "<member>hostname.") != nullptr)
            ++m_withHost;
        return 0;
    }
    uint64_t m_forwarded = 0;
    uint64_t m_withHost = 0;  // registrations that carry their host's name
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

// A component with one vCenter source for the server, its registrations counted by sink.
struct Component {
    Component(int port, CountingSink& sink)
    {
        m_sources = CVMSources::CreateInstance();
        m_sources->Init();
        m_sources->SetXmlApi(&sink);
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = 2;
        cfg.m_strName = "bench";
        cfg.m_strAddress = "127.0.0.1";
        cfg.m_strPort = std::to_string(port);
        cfg.m_strUserName = "root";
        cfg.m_strPassword = "secret";
        qrv_vm_info_parse_source_cfg(m_sources, &cfg);
        m_source = m_sources->Source(1, 0);
    }
    ~Component()
    {
        m_sources->Cleanup();
        delete m_sources;
    }
    // One job, run here.
    void Poll()
    {
        qrv_vm_info_source_hold(m_source);
        m_source->m_jobId = 1;
        qrv_vm_info_source_job(m_source, 0);
    }
    CVMSources* m_sources = nullptr;
    qrv_vm_info_source* m_source = nullptr;
};

// A temporary system folder whose trust folder holds the test CA.
struct TrustDir {
    TrustDir()
    {
        g_debugLevel = KA_LOG_LEVEL_NONE;
        char tmpl[] = "/tmp/vmbench-XXXXXX";
        m_dir = mkdtemp(tmpl);
        std::filesystem::create_directories(m_dir + "/trust");
        std::ofstream(m_dir + "/trust/ca.pem") << kestrin::test::TestCerts::Shared().ca.cert;
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "/").c_str(), 1);
    }
    ~TrustDir()
    {
        std::filesystem::remove_all(m_dir);
        unsetenv("KESTRIN_SYSTEM_DIR");
    }
    std::string m_dir;
};

struct PollBench {
    PollBench()
    {
        m_vc.Start();
        m_component = std::make_unique<Component>(m_vc.Port(), m_sink);
        Script(FakeVSphere::Object("enter", "HostSystem", "host-1", {{"name", FakeVSphere::Str("esx1")}}));
        Poll();
    }
    ~PollBench()
    {
        m_component.reset();
        m_vc.Stop();
    }
    // The next poll's reply.
    void Script(const std::string& objects)
    {
        m_vc.SetUpdates(m_version == 0 ? "" : std::to_string(m_version), std::to_string(m_version + 1), objects);
        ++m_version;
    }
    void Poll() { m_component->Poll(); }
    TrustDir m_trust;
    FakeVSphere m_vc{FakeVSphere::Kind::VCenter};
    CountingSink m_sink;
    std::unique_ptr<Component> m_component;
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

// The first sync of a vCenter with 10,000 machines: the whole inventory, which the server sends
// at most 500 objects a reply, machines first and their host, resource pool and datacenter
// last. Timed from the first update request until the source holds the whole inventory
// (however many polls that takes); each round starts with a new component and session.
void BM_FirstSync10000Machines(benchmark::State& state)
{
    constexpr uint32_t kMachines = 10000;
    TrustDir trust;
    FakeVSphere vc{FakeVSphere::Kind::VCenter};
    vc.pageLimit = 500;
    for (uint32_t i = 0; i < kMachines; ++i) {
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
        vc.PutObject("VirtualMachine", "vm-" + std::to_string(i),
                     FakeVSphere::PoweredOnMachine("web" + std::to_string(i), ip));
    }
    vc.PutObject("Datacenter", "dc-1", {{"name", FakeVSphere::Str("DC1")}});
    vc.PutObject("Folder", "group-v1", {{"name", FakeVSphere::Str("vm")}, {"parent", FakeVSphere::Ref("Datacenter", "dc-1")}});
    vc.PutObject("HostSystem", "host-1", {{"name", FakeVSphere::Str("esx1")}, {"parent", FakeVSphere::Ref("Datacenter", "dc-1")}});
    vc.PutObject("ResourcePool", "resgroup-1",
                 {{"name", FakeVSphere::Str("Resources")}, {"parent", FakeVSphere::Ref("HostSystem", "host-1")}});
    vc.Start();
    uint64_t polls = 0, withHost = 0, forwards = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CountingSink sink;
        auto component = std::make_unique<Component>(vc.Port(), sink);
        qrv_vm_info_source_init_conn(component->m_source);
        state.ResumeTiming();
        // Polled until a poll brings nothing new (a set cut into pieces takes one poll a piece
        // when the pieces are not read to the end at once).
        std::string version;
        do {
            version = component->m_source->m_conn->m_version;
            component->Poll();
            ++polls;
        } while (component->m_source->m_conn->m_version != version);
        state.PauseTiming();
        withHost += sink.m_withHost;
        forwards += sink.m_forwarded;
        component.reset();
        state.ResumeTiming();
    }
    vc.Stop();
    const double rounds = static_cast<double>(state.iterations());
    state.counters["polls"] = static_cast<double>(polls) / rounds;
    state.counters["registered"] = static_cast<double>(forwards) / rounds;
    state.counters["with_host"] = static_cast<double>(withHost) / rounds;
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_FirstSync10000Machines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
