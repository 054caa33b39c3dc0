/*
 * Supports VM-source tests in three ways: it builds update sets from object updates and XML array
 * texts, drives them through the VM source parsing and processing steps, and inspects what reaches
 * the XML API. RecordingXmlApi sits between the VM sources and a real server made by the base
 * fixture. SetUp makes that server without listening, points rec.inner at it and hands rec to the
 * VM sources, so each applied document is logged and then really processed into the
 * registered-address store. Tests read the logs through Applied, Forwarded and ClearRecords, which
 * take the same lock as the recorder, and query the store with StoreTags.
 */
#include "tests/KaService/support/VmSourceFixture.h"

#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmwareConn.h"
#include "KaService/VMSources/VmwareMo.h"
#include "KaService/XmlApi/RegIps.h"
#include "common/config/ConfigVMSource.h"
#include "common/runtime/qrv_prefix.h"

#include <pugixml.hpp>

int RecordingXmlApi::ProcessUidMessage(const char* text, std::string& reply, uint32_t threadId, int cacheFile,
                                       const char* source)
{
    {
        // The lock covers only the two appends, so the inner processing below runs without holding
        // the lock that Applied and ClearRecords take.
        std::lock_guard<std::mutex> guard(lock);
        applied.emplace_back(text);
        // A null source is stored as an empty string, so sources stays index-aligned with applied.
        sources.emplace_back(source != nullptr ? source : "");
    }
    // With no inner processor the document is reported as accepted (0), so recording works without
    // a server.
    return inner != nullptr ? inner->ProcessUidMessage(text, reply, threadId, cacheFile, source) : 0;
}

int RecordingXmlApi::ForwardToDevices(const char* text, size_t length)
{
    // A refused forward returns -1 before anything is stored; with refuseForwards at 2, the first
    // two calls fail and the third is recorded.
    if (refuseForwards > 0) {
        --refuseForwards;
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock);
    forwarded.emplace_back(text, length);
    return 0;
}

VmRegDoc ParseRegDoc(const std::string& text)
{
    VmRegDoc doc;
    pugi::xml_document xml;
    // Text that does not parse yields an empty doc: wellFormed false and no entries.
    if (!xml.load_string(text.c_str()))
        return doc;
    pugi::xml_node payload = xml.child("uid-message").child("payload");
    // wellFormed needs a uid-message/payload path and exactly one top-level node; a second
    // top-level node makes it false, although the entries are still read below.
    doc.wellFormed = payload && std::distance(xml.children().begin(), xml.children().end()) == 1;
    for (const char* section : {"register", "unregister"}) {
        // out selects reg or unreg for the section; a missing payload or section gives pugixml
        // empty ranges, so the loops simply do nothing.
        auto& out = std::string(section) == "register" ? doc.reg : doc.unreg;
        for (pugi::xml_node entry : payload.child(section).children("entry")) {
            // Indexing by ip creates the address's entry even when it has no tag members, so a
            // tagless entry shows up with an empty list; a repeated ip appends to the same list.
            std::vector<std::string>& tags = out[entry.attribute("ip").value()];
            // The persistent attribute is kept only for register entries; for a repeated ip the
            // last value wins.
            if (std::string(section) == "register" && entry.attribute("persistent"))
                doc.persistent[entry.attribute("ip").value()] = entry.attribute("persistent").value();
            for (pugi::xml_node member : entry.child("tag").children("member"))
                tags.emplace_back(member.text().get());
        }
    }
    return doc;
}

qrv_vm_object_update VmObj(int kind, const std::string& type, const std::string& ref, VmChanges changes)
{
    qrv_vm_object_update ou;
    ou.m_kind = kind;
    ou.m_type = type;
    ou.m_ref = ref;
    // Changes are copied in the given order, so duplicates stay as separate changes.
    for (auto& [name, val] : changes)
        ou.m_changes.push_back({name, val});
    return ou;
}

// Each ip appears twice, as a plain ipAddress and inside ipConfig with prefix length 24; an empty
// mac or network leaves that element out, and no ips leaves out ipConfig entirely.
std::string GuestNic(const std::string& mac, const std::string& network, std::initializer_list<std::string> ips)
{
    std::string text = "<GuestNicInfo xsi:type=\"GuestNicInfo\">";
    if (!network.empty())
        text += "<network>" + network + "</network>";
    for (const std::string& ip : ips)
        text += "<ipAddress>" + ip + "</ipAddress>";
    if (!mac.empty())
        text += "<macAddress>" + mac + "</macAddress>";
    text += "<connected>true</connected><deviceConfigId>4000</deviceConfigId>";
    if (ips.size() > 0) {
        text += "<ipConfig>";
        for (const std::string& ip : ips)
            text += "<ipAddress><ipAddress>" + ip + "</ipAddress><prefixLength>24</prefixLength>"
                    "<state>preferred</state></ipAddress>";
        text += "</ipConfig>";
    }
    return text + "</GuestNicInfo>";
}

std::string HostVnic(const std::string& portGroup, const std::string& ip)
{
    // The device, key, mask and MAC are fixed; only the port group and address vary.
    std::string text = "<HostVirtualNic xsi:type=\"HostVirtualNic\"><device>vmk0</device><key>key-vim.host.VirtualNic-vmk0</key>";
    if (!portGroup.empty())
        text += "<portgroup>" + portGroup + "</portgroup>";
    text += "<spec><ip><dhcp>false</dhcp><ipAddress>" + ip + "</ipAddress><subnetMask>255.255.255.0</subnetMask></ip>"
            "<mac>00:50:56:01:02:03</mac><mtu>1500</mtu></spec>";
    return text + "</HostVirtualNic>";
}

std::string HostPortGroup(const std::string& name, const std::string& vlan, const std::string& vswitch)
{
    // The key always carries the name, even an empty one, while the name, vlanId and vswitchName
    // elements appear only when non-empty.
    std::string text = "<HostPortGroup xsi:type=\"HostPortGroup\"><key>key-vim.host.PortGroup-" + name +
                       "</key><port></port><spec>";
    if (!name.empty())
        text += "<name>" + name + "</name>";
    if (!vlan.empty())
        text += "<vlanId>" + vlan + "</vlanId>";
    if (!vswitch.empty())
        text += "<vswitchName>" + vswitch + "</vswitchName>";
    return text + "<policy></policy></spec></HostPortGroup>";
}

void VmSourceFixture::SetUp()
{
    XmlApiFixture::SetUp();
    MakeServer(false);
    // rec.inner must point at the server before the VM sources get rec, or their documents would
    // be recorded but never reach the store.
    rec.inner = server;
    vms = CVMSources::CreateInstance();
    ASSERT_NE(nullptr, vms);
    ASSERT_EQ(0, vms->Init());
    vms->SetXmlApi(&rec);
}

void VmSourceFixture::TearDown()
{
    if (vms != nullptr) {
        // The VM sources are cleaned up before the base fixture drops the server that rec.inner
        // points at.
        vms->Cleanup();
        delete vms;
        vms = nullptr;
    }
    XmlApiFixture::TearDown();
}

qrv_vm_info_source* VmSourceFixture::AddSource(const std::string& name, int type)
{
    kestrin::CConfigVMSource cfg;
    cfg.m_nType = type;
    cfg.m_strName = name;
    cfg.m_strAddress = "127.0.0.1";
    cfg.m_strUserName = "root";
    cfg.m_strPassword = "secret";
    // A rejected configuration returns nullptr and adds no source.
    if (qrv_vm_info_parse_source_cfg(vms, &cfg) != 0)
        return nullptr;
    // Type 2 sources are looked up in list 1 and every other type in list 0, and the new source is
    // taken as the last in that list; the second ESXi source added is Source(0, 1).
    uint32_t index = type == 2 ? 1 : 0;
    return vms->Source(index, vms->SourceCount(index) - 1);
}

int VmSourceFixture::Parse(qrv_vm_info_source* source, const qrv_vm_update_set& set)
{
    return qrv_vmware_mo_parse_updates(source, &set);
}

int VmSourceFixture::Poll(qrv_vm_info_source* source, const qrv_vm_update_set& set)
{
    // Each step's failure has its own code from -1 to -4, and the steps after it are skipped, so a
    // test can tell which step failed.
    if (qrv_vmware_mo_parse_updates(source, &set) != 0)
        return -1;
    if (qrv_vmware_mo_re_org(source, &set) != 0)
        return -2;
    // Machines are processed first using a mask with only the VM bit; the complement mask then
    // covers every other object kind.
    if (qrv_vmware_mo_proc_updates(source, &set, 1u << QRV_VMWARE_MO_VM) != 0)
        return -3;
    if (qrv_vmware_mo_proc_updates(source, &set, ~(1u << QRV_VMWARE_MO_VM)) != 0)
        return -4;
    return 0;
}

qrv_vm_update_set VmSourceFixture::Inventory(const std::string& hostName)
{
    qrv_vm_update_set set;
    set.m_version = "1";
    // Objects are linked through their parent refs: dc-1 holds both folders, group-h1 holds
    // domain-s1, and domain-s1 holds host-1 and resgroup-1.
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "Datacenter", "dc-1", {{"name", "DC1"}, {"parent", "group-d1"}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "Folder", "group-v1", {{"name", "vm"}, {"parent", "dc-1"}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "Folder", "group-h1", {{"name", "host"}, {"parent", "dc-1"}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "ComputeResource", "domain-s1", {{"name", "esx1"}, {"parent", "group-h1"}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1",
                                  {{"name", hostName},
                                   {"parent", "domain-s1"},
                                   {"config.network.portgroup", HostPortGroup("VM Network", "10", "vSwitch0") +
                                                                    HostPortGroup("Management Network", "0", "vSwitch0")},
                                   {"config.network.vnic", HostVnic("Management Network", "10.1.0.10")}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "ResourcePool", "resgroup-1",
                                  {{"name", "Resources"}, {"parent", "domain-s1"}}));
    return set;
}

qrv_vm_object_update VmSourceFixture::VmEnter(const std::string& ref, const std::string& name,
                                              const std::string& guestNet, VmChanges extra)
{
    VmChanges changes = {{"name", name},
                         {"parent", "group-v1"},
                         {"runtime.powerState", "poweredOn"},
                         {"runtime.host", "host-1"},
                         {"resourcePool", "resgroup-1"},
                         {"config.guestFullName", "Ubuntu Linux (64-bit)"},
                         {"guest.net", guestNet}};
    // Extra changes are appended after the defaults, so repeating a default name adds a second
    // change rather than replacing it.
    for (auto& change : extra)
        changes.push_back(change);
    return VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", ref, changes);
}

std::vector<std::string> VmSourceFixture::StoreTags(const std::string& ip)
{
    uint8_t key[16];
    // An address that does not convert to the 16-byte key gives an empty list without querying the
    // store.
    if (qrv_prefix_from_address(key, ip.c_str()) != 0)
        return {};
    return qrv_kestrin_xmlapi_regip_describe(server->m_pRegIps, key);
}

std::vector<std::string> VmSourceFixture::Applied()
{
    std::lock_guard<std::mutex> guard(rec.lock);
    // Returns a copy taken under the lock, so the caller can read it without holding rec.lock.
    return rec.applied;
}

std::vector<std::string> VmSourceFixture::Forwarded()
{
    std::lock_guard<std::mutex> guard(rec.lock);
    return rec.forwarded;
}

void VmSourceFixture::ClearRecords()
{
    std::lock_guard<std::mutex> guard(rec.lock);
    rec.applied.clear();
    // sources is cleared along with applied so the two stay index-aligned.
    rec.sources.clear();
    rec.forwarded.clear();
}
