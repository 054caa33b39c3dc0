#pragma once
// VM sources for tests: a component with sources fed from update sets built here (no server),
// whose registrations go through a recording stand-in in front of a real XML API processor and
// registered-address store.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmUpdateSet.h"
#include "tests/KaService/support/XmlApiFixture.h"

#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Records every document the VM sources apply and forward, handing them on to an inner
// processor when there is one.
class RecordingXmlApi : public COpenLdapIf {
public:
    int ProcessUidMessage(const char* text, std::string& reply, uint32_t threadId, int cacheFile,
                          const char* source) override;
    int ForwardToDevices(const char* text, size_t length) override;

    COpenLdapIf* inner = nullptr;
    std::atomic<int> refuseForwards{0};  // forwards still to refuse
    std::mutex lock;
    std::vector<std::string> applied;
    std::vector<std::string> sources;  // origin name of each applied document
    std::vector<std::string> forwarded;
};

// The entries of one uid-message: address -> tags, for register and unregister.
struct VmRegDoc {
    bool wellFormed = false;
    std::map<std::string, std::vector<std::string>> reg;
    std::map<std::string, std::vector<std::string>> unreg;
    std::map<std::string, std::string> persistent;  // register entries' attribute
};
VmRegDoc ParseRegDoc(const std::string& text);

using VmChanges = std::vector<std::pair<std::string, std::string>>;
qrv_vm_object_update VmObj(int kind, const std::string& type, const std::string& ref, VmChanges changes = {});
// Array texts as a server delivers them inside "val".
std::string GuestNic(const std::string& mac, const std::string& network, std::initializer_list<std::string> ips);
std::string HostVnic(const std::string& portGroup, const std::string& ip);
std::string HostPortGroup(const std::string& name, const std::string& vlan, const std::string& vswitch);

class VmSourceFixture : public XmlApiFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds an enabled source of type 1 (ESXi) or 2 (vCenter).
    qrv_vm_info_source* AddSource(const std::string& name, int type = 1);
    // Applies a set to the tree only. 0 or -1.
    int Parse(qrv_vm_info_source* source, const qrv_vm_update_set& set);
    // One poll's steps after the update request: apply, re-link, process machines, then the
    // other objects. The first failing step's result, else 0.
    int Poll(qrv_vm_info_source* source, const qrv_vm_update_set& set);
    // An enter set: datacenter "dc-1" with its folders "group-v1" and "group-h1", compute
    // resource "domain-s1", its host "host-1" (with a management address and port group
    // "VM Network" vlan 10) and resource pool "resgroup-1".
    qrv_vm_update_set Inventory(const std::string& hostName = "esx1.example.com");
    // A machine's enter update on host-1 in resgroup-1.
    qrv_vm_object_update VmEnter(const std::string& ref, const std::string& name, const std::string& guestNet,
                                 VmChanges extra = {});

    // The tags the store holds for an address ("name:src" texts).
    std::vector<std::string> StoreTags(const std::string& ip);
    std::vector<std::string> Applied();
    std::vector<std::string> Forwarded();
    void ClearRecords();

    CVMSources* vms = nullptr;
    RecordingXmlApi rec;
};
