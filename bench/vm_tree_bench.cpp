// The VM sources' tree and processing: an update set of 500 objects applied, re-linked and
// processed (registrations handed to a processor that accepts them), and a host rename that
// re-registers the 2,000 machines below the host.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/config/ConfigVMSource.h"
#include "common/runtime/KaLog.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Stands in for the processor that registrations are handed to: it accepts every call by returning
// 0 and only counts them.
class CountingSink : public COpenLdapIf {
public:
    int ProcessUidMessage(const char*, std::string&, uint32_t, int, const char*) override
    {
        ++m_applied;
        return 0;
    }
    int ForwardToDevices(const char*, size_t) override
    {
        ++m_forwarded;
        return 0;
    }
    // Number of ProcessUidMessage calls since construction, summed over every poll the benchmark
    // runs.
    uint64_t m_applied = 0;
    uint64_t m_forwarded = 0;
};

// Builds one object update of the given kind (enter, modify or leave) for the object `ref` of
// `type`, copying each name/value change in list order.
qrv_vm_object_update Obj(int kind, const char* type, std::string ref,
                         std::initializer_list<std::pair<const char*, std::string>> changes)
{
    qrv_vm_object_update ou;
    ou.m_kind = kind;
    ou.m_type = type;
    ou.m_ref = std::move(ref);
    for (auto& [name, val] : changes)
        ou.m_changes.push_back({name, val});
    return ou;
}

// Derives a distinct NIC for machine i, with numbers written in plain decimal: i = 300 gives MAC
// 00:50:56:00:1:44 (300 / 256 = 1, 300 % 256 = 44) and address 10.0.1.44.
std::string GuestNet(uint32_t i)
{
    return "<GuestNicInfo><network>VM Network</network><macAddress>00:50:56:00:" + std::to_string(i / 256) + ":" +
           std::to_string(i % 256) + "</macAddress><ipConfig><ipAddress><ipAddress>10." + std::to_string(i / 65536) +
           "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
           "</ipAddress><prefixLength>16</prefixLength></ipAddress></ipConfig></GuestNicInfo>";
}

// One source with a base inventory of a datacenter, a "vm" folder under it and a host with one
// port group, applied once in the constructor, so every later poll finds the group-v1 and host-1
// that Machines refers to.
struct Bench {
    Bench()
    {
        // Logging is off for the whole process before the source is built.
        g_debugLevel = KA_LOG_LEVEL_NONE;
        m_sources = CVMSources::CreateInstance();
        m_sources->Init();
        m_sources->SetXmlApi(&m_sink);
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = 2;
        cfg.m_strName = "bench";
        qrv_vm_info_parse_source_cfg(m_sources, &cfg);
        m_source = m_sources->Source(1, 0);
        qrv_vm_update_set base;
        base.m_objects.push_back(Obj(QRV_VM_UPDATE_ENTER, "Datacenter", "dc-1", {{"name", "DC"}}));
        base.m_objects.push_back(Obj(QRV_VM_UPDATE_ENTER, "Folder", "group-v1", {{"name", "vm"}, {"parent", "dc-1"}}));
        base.m_objects.push_back(Obj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1",
                                     {{"name", "esx1"},
                                      {"config.network.portgroup",
                                       "<HostPortGroup><spec><name>VM Network</name><vlanId>10</vlanId>"
                                       "<vswitchName>vSwitch0</vswitchName></spec></HostPortGroup>"}}));
        Poll(base);
    }
    ~Bench()
    {
        m_sources->Cleanup();
        delete m_sources;
    }
    // One poll without any connection: the set is applied to the tree, parents are re-linked, then
    // machines are processed and then every other type, the two masks between them covering all
    // type bits once.
    void Poll(const qrv_vm_update_set& set)
    {
        qrv_vmware_mo_parse_updates(m_source, &set);
        qrv_vmware_mo_re_org(m_source, &set);
        qrv_vmware_mo_proc_updates(m_source, &set, 1u << QRV_VMWARE_MO_VM);
        qrv_vmware_mo_proc_updates(m_source, &set, ~(1u << QRV_VMWARE_MO_VM));
    }
    // Machines vm-first up to vm-(first+count-1); a leave entry carries only its ref, while any
    // other kind carries six properties including the group-v1 folder and host-1.
    qrv_vm_update_set Machines(uint32_t first, uint32_t count, int kind)
    {
        qrv_vm_update_set set;
        for (uint32_t i = first; i < first + count; ++i) {
            if (kind == QRV_VM_UPDATE_LEAVE)
                set.m_objects.push_back(Obj(kind, "VirtualMachine", "vm-" + std::to_string(i), {}));
            else
                set.m_objects.push_back(Obj(kind, "VirtualMachine", "vm-" + std::to_string(i),
                                            {{"name", "web" + std::to_string(i)},
                                             {"parent", "group-v1"},
                                             {"runtime.powerState", "poweredOn"},
                                             {"runtime.host", "host-1"},
                                             {"config.guestFullName", "Ubuntu Linux (64-bit)"},
                                             {"guest.net", GuestNet(i)}}));
        }
        return set;
    }
    CountingSink m_sink;
    CVMSources* m_sources = nullptr;
    qrv_vm_info_source* m_source = nullptr;
};

// 500 machines enter (registered), then leave again (unregistered): two polls per iteration.
void BM_EnterAndLeave500(benchmark::State& state)
{
    Bench bench;
    // Both sets are built once, outside the timed loop, and reused unchanged by every iteration.
    qrv_vm_update_set enter = bench.Machines(0, 500, QRV_VM_UPDATE_ENTER);
    qrv_vm_update_set leave = bench.Machines(0, 500, QRV_VM_UPDATE_LEAVE);
    for (auto _ : state) {
        bench.Poll(enter);
        bench.Poll(leave);
    }
    // 1000 items per iteration: 500 machines entering plus the same 500 leaving.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EnterAndLeave500)->Unit(benchmark::kMillisecond);

// A host with 2,000 machines is renamed: every machine's addresses are re-registered.
void BM_HostRename2000(benchmark::State& state)
{
    Bench bench;
    // The 2,000 machines enter once, before timing starts, so each iteration measures only the
    // rename.
    bench.Poll(bench.Machines(0, 2000, QRV_VM_UPDATE_ENTER));
    uint32_t n = 0;
    for (auto _ : state) {
        qrv_vm_update_set rename;
        // A new name every round (esx-1, esx-2, ...), so no two polls send the same host name.
        rename.m_objects.push_back(Obj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"name", "esx-" + std::to_string(++n)}}));
        bench.Poll(rename);
    }
    state.SetItemsProcessed(state.iterations() * 2000);
    // Total forwards over every iteration plus the initial 2,000-machine poll, not a per-iteration
    // figure.
    state.counters["forwards"] = static_cast<double>(bench.m_sink.m_forwarded);
}
BENCHMARK(BM_HostRename2000)->Unit(benchmark::kMillisecond);

}  // namespace
