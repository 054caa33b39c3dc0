// Fuzz target for the VM sources' update parsing: the input gives the raw "val" texts a server
// could send for a host's "config.network.vnic" and "config.network.portgroup" and for two
// successive "guest.net" values of a machine on that host (pieces separated by NUL bytes). Two
// polls are applied, processed and registered through a processor that accepts everything,
// then the machine leaves and the source ages out.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/config/ConfigVMSource.h"
#include "common/runtime/KaLog.h"

#include <string>
#include <vector>

namespace {

class AcceptAll : public COpenLdapIf {
public:
    int ProcessUidMessage(const char*, std::string&, uint32_t, int, const char*) override { return 0; }
    int ForwardToDevices(const char*, size_t) override { return 0; }
};

qrv_vm_object_update Obj(int kind, const char* type, const char* ref,
                         std::vector<std::pair<std::string, std::string>> changes)
{
    qrv_vm_object_update ou;
    ou.m_kind = kind;
    ou.m_type = type;
    ou.m_ref = ref;
    for (auto& [name, val] : changes)
        ou.m_changes.push_back({name, val});
    return ou;
}

void Poll(qrv_vm_info_source* source, const qrv_vm_update_set& set)
{
    if (qrv_vmware_mo_parse_updates(source, &set) != 0)
        return;
    qrv_vmware_mo_re_org(source, &set);
    qrv_vmware_mo_proc_updates(source, &set, 1u << QRV_VMWARE_MO_VM);
    qrv_vmware_mo_proc_updates(source, &set, ~(1u << QRV_VMWARE_MO_VM));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    std::vector<std::string> pieces(4);
    size_t at = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && at + 1 < pieces.size())
            ++at;
        else
            pieces[at] += static_cast<char>(data[i]);
    }
    AcceptAll sink;
    CVMSources* sources = CVMSources::CreateInstance();
    if (sources == nullptr || sources->Init() != 0) {
        delete sources;
        return 0;
    }
    sources->SetXmlApi(&sink);
    kestrin::CConfigVMSource cfg;
    cfg.m_nType = 1;
    cfg.m_strName = "fuzz";
    if (qrv_vm_info_parse_source_cfg(sources, &cfg) == 0) {
        qrv_vm_info_source* source = sources->Source(0, 0);
        qrv_vm_update_set first;
        first.m_objects.push_back(Obj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1",
                                      {{"name", "h"}, {"config.network.vnic", pieces[0]},
                                       {"config.network.portgroup", pieces[1]}}));
        first.m_objects.push_back(Obj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-1",
                                      {{"name", pieces[3]}, {"runtime.host", "host-1"},
                                       {"guest.net", pieces[2]}}));
        Poll(source, first);
        qrv_vm_update_set second;
        second.m_objects.push_back(Obj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1",
                                       {{"guest.net", pieces[3]}, {"config.annotation", pieces[2]}}));
        second.m_objects.push_back(Obj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1",
                                       {{"name", pieces[1]}}));
        Poll(source, second);
        qrv_vm_update_set third;
        third.m_objects.push_back(Obj(QRV_VM_UPDATE_LEAVE, "VirtualMachine", "vm-1", {}));
        Poll(source, third);
        qrv_vmware_age_out_mos(source);
    }
    sources->Cleanup();
    delete sources;
    return 0;
}
