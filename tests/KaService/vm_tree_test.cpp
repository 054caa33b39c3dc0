// The VM sources' records and their managed-object trees, driven by update sets.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmwareConn.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/config/ConfigVMSource.h"
#include "tests/KaService/support/VmSourceFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string AttrValue(qrv_vmware_mo* mo, const std::string& name)
{
    for (uint32_t i = 0; mo->m_attrs != nullptr && i < mo->m_attrs->m_count; ++i) {
        // The vector holds pointers to attributes, so the slot returned by qrv_vector_at is
        // dereferenced once to reach the attribute itself.
        auto* attr = *static_cast<qrv_vm_attr**>(qrv_vector_at(mo->m_attrs, i));
        if (name == attr->m_name)
            return attr->m_value != nullptr ? attr->m_value : "<absent>";
    }
    return "<none>";
}

// True only when the parent reference is in the source's tree, the parent has a children table,
// and that table holds the child reference.
bool HasChild(qrv_vm_info_source* source, const char* parent, const char* child)
{
    qrv_vmware_mo* mo = qrv_vmware_mo_find(source, parent);
    // The key length counts the terminating NUL, so "vm-1" is looked up as a 5-byte key.
    return mo != nullptr && mo->m_children != nullptr &&
           qrv_hash_find(mo->m_children, child, static_cast<uint32_t>(strlen(child) + 1)) != nullptr;
}

// The attributes of a port group of a host ("<none>" when the table has no such group).
std::string PortGroup(qrv_vm_info_source* source, const char* host, const char* name)
{
    // The network table is keyed by a fixed-size key built from both host and port group name. The
    // same group name under another host is therefore a different entry, which HostPortGroups
    // relies on when it probes host-2.
    uint8_t key[QRV_VM_NW_KEY_SIZE];
    qrv_vmware_nw_key(key, host, name);
    qrv_hash_entry* e = qrv_hash_find(source->m_nwTable, key, sizeof(key));
    if (e == nullptr)
        return "<none>";
    // The entry's value slot holds a pointer to the network record, hence the extra dereference.
    auto* nw = *static_cast<qrv_vmware_nw**>(qrv_hash_entry_value(e));
    std::string out;
    // The three attributes are always printed in this fixed order so expected strings compare
    // exactly. A missing attribute or null value prints "-", for example
    // "portgroup=C;vlanId=-;vswitchName=-;".
    for (const char* attr : {"portgroup", "vlanId", "vswitchName"}) {
        qrv_vm_attr* a = qrv_vm_attr_hash_find(nw->m_attrs, attr);
        out += std::string(attr) + "=" + (a != nullptr && a->m_value != nullptr ? a->m_value : "-") + ";";
    }
    return out;
}

// Wraps update objects into a version "2" set. The vector is moved in, so building a set from a
// braced list costs no extra copy of the objects.
qrv_vm_update_set Set(std::vector<qrv_vm_object_update> objects)
{
    qrv_vm_update_set set;
    set.m_version = "2";
    set.m_objects = std::move(objects);
    return set;
}

}  // namespace

class VmTreeTest : public VmSourceFixture {};

// The prefix table must hold 28 rows. Every lookup is made for both source types, so each tag
// prefix has to come back the same for ESXi and vCenter. Names without a prefix, such as
// "portgroup" and "vm-info-source", must give null.
TEST_F(VmTreeTest, PrefixTableHoldsEveryRowForBothTypes)
{
    EXPECT_EQ(28u, vms->m_prefixes->m_count);
    for (uint32_t type : {QRV_VM_SOURCE_ESXI, QRV_VM_SOURCE_VCENTER}) {
        EXPECT_STREQ("vmname.", vms->TagPrefix("name", type));
        EXPECT_STREQ("host-ip.", vms->TagPrefix("HostSystem.config.network.vnic", type));
        EXPECT_STREQ("resource-pool.", vms->TagPrefix("ResourcePool.name", type));
        EXPECT_STREQ("vswitch.", vms->TagPrefix("vswitchName", type));
        EXPECT_EQ(nullptr, vms->TagPrefix("portgroup", type));
        EXPECT_EQ(nullptr, vms->TagPrefix("vm-info-source", type));
    }
}

TEST_F(VmTreeTest, SourceConfigurationEntries)
{
    // Each case feeds one configuration entry and states the expected return code and the number
    // of sources of each kind afterwards. The counts are cumulative because vms is shared across
    // cases: the type-1 entry adds the only index-0 source, the first type-2 entry adds the only
    // index-1 source, and the disabled and unknown-type entries add nothing.
    struct Case {
        int type;
        bool disabled;
        const char* interval;
        const char* hours;
        int rc;
        size_t esxi, vcenter;
    } cases[] = {
        {1, false, "0", "-1", 0, 1, 0},  // not above 0: the defaults, 5 seconds and 2 hours
        {2, false, "30", "1", 0, 1, 1},
        {2, true, "5", "2", 0, 1, 1},   // disabled: nothing built, no error
        {0, false, "5", "2", -1, 1, 1}, // unknown type
        {7, false, "5", "2", -1, 1, 1},
    };
    for (const Case& c : cases) {
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = c.type;
        cfg.m_bDisabled = c.disabled;
        // The name is derived from the type so the checks below can find "src1" and "src2". The
        // disabled type-2 case reuses the name "src2" but builds no source.
        cfg.m_strName = "src" + std::to_string(c.type);
        cfg.m_strAddress = "vc.example.com";
        cfg.m_strPort = "8443";
        cfg.m_strUserName = "administrator@vsphere.local";
        // A password containing '<' is expected to be stored verbatim, as the check on m_password
        // below shows.
        cfg.m_strPassword = "pa<ss";
        cfg.m_bTimeoutEnabled = 1;
        cfg.m_strUpdateInterval = c.interval;
        // The timeout setting counts hours: "1" becomes 3600 seconds, and the default of 2 becomes
        // 7200.
        cfg.m_strTimeoutInterval = c.hours;
        EXPECT_EQ(c.rc, qrv_vm_info_parse_source_cfg(vms, &cfg)) << c.type;
        EXPECT_EQ(c.esxi, vms->SourceCount(0));
        EXPECT_EQ(c.vcenter, vms->SourceCount(1));
    }
    // The first index-0 source comes from the case with interval "0" and hours "-1". Both settings
    // were rejected, so the defaults apply: 5 seconds and 7200 seconds.
    qrv_vm_info_source* esxi = vms->Source(0, 0);
    EXPECT_STREQ("src1", esxi->m_name);
    EXPECT_EQ(0u, esxi->m_typeFlag);
    EXPECT_EQ(5u, esxi->m_updateInterval);
    EXPECT_EQ(7200u, esxi->m_timeout);
    // Each defaulted setting must leave its own log line naming the source, the setting and the
    // rejected text.
    for (const char* line : {"VM source src1 setting update-interval \"0\" is not a number above 0; its default 5 is used.",
                             "VM source src1 setting timeout-interval \"-1\" is not a number above 0; its default 2 is used."})
        EXPECT_NE(dir.Log().find(line), std::string::npos) << line << "\n" << dir.Log();
    // The port setting is the string "8443", expected to be converted to the number 8443.
    EXPECT_EQ(8443, esxi->m_port);
    EXPECT_STREQ("pa<ss", esxi->m_password);
    // A newly built source starts with a reference count of one.
    EXPECT_EQ(1u, esxi->m_refcnt);
    qrv_vm_info_source* vc = vms->Source(1, 0);
    EXPECT_EQ(1u, vc->m_typeFlag);
    EXPECT_EQ(30u, vc->m_updateInterval);
    EXPECT_EQ(3600u, vc->m_timeout);
    // A fresh tree holds only the root, which carries the source's name.
    ASSERT_EQ(1u, vc->m_tree->m_count);
    qrv_vmware_mo* root = qrv_vmware_mo_find(vc, QRV_VMWARE_ROOT_MO);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(QRV_VMWARE_MO_ROOT, root->m_type);
    EXPECT_EQ("src2", AttrValue(root, "vm-info-source"));
}

TEST_F(VmTreeTest, EnterModifyAndLeaveOfEveryType)
{
    qrv_vm_info_source* src = AddSource("esx");
    qrv_vm_update_set set = Inventory();
    // The cluster names group-h1 as its parent. Further down, group-h1 is expected in the tree
    // with a null attribute vector.
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "ClusterComputeResource", "domain-c1", {{"name", "Cl1"}, {"parent", "group-h1"}}));
    set.m_objects.push_back(VmEnter("vm-1", "web01", ""));
    ASSERT_EQ(0, Poll(src, set));
    // The count of nine tree entries includes the root, the cluster and the machine along with the
    // inventory's objects.
    EXPECT_EQ(9u, src->m_tree->m_count);

    qrv_vmware_mo* dc = qrv_vmware_mo_find(src, "dc-1");
    ASSERT_NE(nullptr, dc);
    EXPECT_STREQ(QRV_VMWARE_ROOT_MO, dc->m_parent);  // whatever the server said
    EXPECT_EQ("DC1", AttrValue(dc, "Datacenter.name"));
    qrv_vmware_mo* host = qrv_vmware_mo_find(src, "host-1");
    EXPECT_EQ("esx1.example.com", AttrValue(host, "HostSystem.name"));
    // The host's management address is kept under the "HostSystem.config.network.vnic" attribute.
    EXPECT_EQ("10.1.0.10", AttrValue(host, "HostSystem.config.network.vnic"));
    EXPECT_EQ("Resources", AttrValue(qrv_vmware_mo_find(src, "resgroup-1"), "ResourcePool.name"));
    EXPECT_EQ("Cl1", AttrValue(qrv_vmware_mo_find(src, "domain-c1"), "ClusterComputeResource.name"));
    EXPECT_EQ(nullptr, qrv_vmware_mo_find(src, "group-h1")->m_attrs);
    qrv_vmware_mo* vm = qrv_vmware_mo_find(src, "vm-1");
    // A machine records its host and resource pool references. The checks below expect it as a
    // child of its folder, its host and its pool at once.
    EXPECT_STREQ("host-1", vm->m_host);
    EXPECT_STREQ("resgroup-1", vm->m_rp);
    EXPECT_TRUE(HasChild(src, QRV_VMWARE_ROOT_MO, "dc-1"));
    EXPECT_TRUE(HasChild(src, "dc-1", "group-v1"));
    EXPECT_TRUE(HasChild(src, "group-v1", "vm-1"));
    EXPECT_TRUE(HasChild(src, "host-1", "vm-1"));
    EXPECT_TRUE(HasChild(src, "resgroup-1", "vm-1"));
    // The monitored count takes no source argument and counts only machines: one, although nine
    // objects are in the tree.
    EXPECT_EQ(1u, qrv_vm_monitored_count());

    // Modify: names change, attributes follow; a datacenter cannot be moved off the root.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"name", "esx9"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "Datacenter", "dc-1", {{"name", "DC2"}, {"parent", "group-x"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "ClusterComputeResource", "domain-c1", {{"name", "Cl2"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "ResourcePool", "resgroup-1", {{"name", "Pool"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "Folder", "group-v1", {{"name", "vms"}})})));
    // The host pointer was fetched before the modify and still shows the new name, so a modify
    // updates the existing record in place.
    EXPECT_EQ("esx9", AttrValue(host, "HostSystem.name"));
    // An attribute that the modify does not mention keeps its old value.
    EXPECT_EQ("10.1.0.10", AttrValue(host, "HostSystem.config.network.vnic"));
    EXPECT_EQ("DC2", AttrValue(dc, "Datacenter.name"));
    EXPECT_STREQ(QRV_VMWARE_ROOT_MO, dc->m_parent);
    EXPECT_TRUE(HasChild(src, QRV_VMWARE_ROOT_MO, "dc-1"));
    EXPECT_STREQ("vms", qrv_vmware_mo_find(src, "group-v1")->m_name);

    // Leave of every type.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_LEAVE, "VirtualMachine", "vm-1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "ClusterComputeResource", "domain-c1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "ComputeResource", "domain-s1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "Folder", "group-h1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "ResourcePool", "resgroup-1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "HostSystem", "host-1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "Folder", "group-v1"),
                                VmObj(QRV_VM_UPDATE_LEAVE, "Datacenter", "dc-1")})));
    // Once every object has left, only the root remains and the monitored count drops back to
    // zero.
    EXPECT_EQ(1u, src->m_tree->m_count);
    EXPECT_FALSE(HasChild(src, QRV_VMWARE_ROOT_MO, "dc-1"));
    EXPECT_EQ(0u, qrv_vm_monitored_count());
}

TEST_F(VmTreeTest, UpdatesThatCannotBeAppliedAreSkipped)
{
    qrv_vm_info_source* src = AddSource("esx");
    ASSERT_EQ(0, Poll(src, Inventory()));
    const uint32_t before = src->m_tree->m_count;
    // Each of these updates is skipped without failing the poll. They are an unknown type name, an
    // empty type, an empty reference, update kind 3, and a modify and a leave for references never
    // entered.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_ENTER, "StoragePod", "group-p1", {{"name", "x"}}),
                                VmObj(QRV_VM_UPDATE_ENTER, "", "x-1", {{"name", "x"}}),
                                VmObj(QRV_VM_UPDATE_ENTER, "Folder", "", {{"name", "x"}}),
                                VmObj(3, "Folder", "group-v2", {{"name", "x"}}),
                                // a modify and a leave for references never entered
                                VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-404", {{"name", "x"}}),
                                VmObj(QRV_VM_UPDATE_LEAVE, "VirtualMachine", "vm-405"),
                                // still applied after all of the above
                                VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"name", "after"}})})));
    // None of the skipped enters added an entry to the tree.
    EXPECT_EQ(before, src->m_tree->m_count);
    EXPECT_STREQ("after", qrv_vmware_mo_find(src, "host-1")->m_name);
}

TEST_F(VmTreeTest, LeaveAmongOtherChangesAndEnterOfAKnownReference)
{
    qrv_vm_info_source* src = AddSource("esx");
    qrv_vm_update_set set = Inventory();
    set.m_objects.push_back(VmEnter("vm-1", "a", ""));
    set.m_objects.push_back(VmEnter("vm-2", "b", ""));
    ASSERT_EQ(0, Poll(src, set));
    ASSERT_EQ(2u, qrv_vm_monitored_count());

    // One set mixes a modify, a leave, a re-entry and another modify. Re-entering vm-2 with only a
    // parent keeps the name "b2" set earlier in the same set, and also keeps its host link.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-2", {{"name", "b2"}}),
                                VmObj(QRV_VM_UPDATE_LEAVE, "VirtualMachine", "vm-1"),
                                // enter again: a modify of the record the tree holds
                                VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-2", {{"parent", "group-v1"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "ResourcePool", "resgroup-1", {{"name", "P"}})})));
    EXPECT_EQ(nullptr, qrv_vmware_mo_find(src, "vm-1"));
    EXPECT_FALSE(HasChild(src, "host-1", "vm-1"));
    qrv_vmware_mo* vm2 = qrv_vmware_mo_find(src, "vm-2");
    ASSERT_NE(nullptr, vm2);
    EXPECT_STREQ("b2", vm2->m_name);
    EXPECT_TRUE(HasChild(src, "group-v1", "vm-2"));
    EXPECT_TRUE(HasChild(src, "host-1", "vm-2"));
    EXPECT_STREQ("P", qrv_vmware_mo_find(src, "resgroup-1")->m_name);
    // The leave of vm-1 frees its monitored slot, so the count goes from 2 to 1.
    EXPECT_EQ(1u, qrv_vm_monitored_count());
}

TEST_F(VmTreeTest, ReorganisationFollowsParentHostAndPool)
{
    qrv_vm_info_source* src = AddSource("esx");
    qrv_vm_update_set set = Inventory();
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-2", {{"name", "esx2"}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "ResourcePool", "resgroup-2", {{"name", "P2"}}));
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "Folder", "group-v2", {{"name", "f2"}, {"parent", "dc-1"}}));
    set.m_objects.push_back(VmEnter("vm-1", "a", ""));
    // A machine without host or pool hangs below its parent in their place.
    set.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-2", {{"name", "b"}, {"parent", "group-v2"}}));
    ASSERT_EQ(0, Poll(src, set));
    EXPECT_TRUE(HasChild(src, "group-v2", "vm-2"));

    // A single modify changes folder, host and pool together. The machine must be unlinked from
    // all three old parents and linked under all three new ones.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1",
                                      {{"parent", "group-v2"}, {"runtime.host", "host-2"}, {"resourcePool", "resgroup-2"}})})));
    EXPECT_FALSE(HasChild(src, "group-v1", "vm-1"));
    EXPECT_FALSE(HasChild(src, "host-1", "vm-1"));
    EXPECT_FALSE(HasChild(src, "resgroup-1", "vm-1"));
    EXPECT_TRUE(HasChild(src, "group-v2", "vm-1"));
    EXPECT_TRUE(HasChild(src, "host-2", "vm-1"));
    EXPECT_TRUE(HasChild(src, "resgroup-2", "vm-1"));
}

TEST_F(VmTreeTest, HostManagementAddressFromVnics)
{
    // Each case places a vnic list in one host's enter and gives the expected management address.
    // The first "Management Network" vnic that has an address wins, and vnics without a spec or an
    // address are passed over. Malformed text fails the whole parse with -1.
    struct Case {
        const char* what;
        std::string vnic;
        int rc;
        std::string value;
    } cases[] = {
        {"none", "", 0, "<absent>"},
        {"one", HostVnic("Management Network", "10.0.0.1"), 0, "10.0.0.1"},
        {"two: the first wins", HostVnic("Management Network", "10.0.0.1") + HostVnic("Management Network", "10.0.0.2"), 0, "10.0.0.1"},
        {"other port group first", HostVnic("vMotion", "10.9.0.1") + HostVnic("Management Network", "10.0.0.3"), 0, "10.0.0.3"},
        {"only another port group", HostVnic("vMotion", "10.9.0.1"), 0, "<absent>"},
        {"no port group", HostVnic("", "10.9.0.1"), 0, "<absent>"},
        {"no spec", "<HostVirtualNic><portgroup>Management Network</portgroup></HostVirtualNic>", 0, "<absent>"},
        {"no ip", "<HostVirtualNic><portgroup>Management Network</portgroup><spec><mtu>1</mtu></spec></HostVirtualNic>" +
                      HostVnic("Management Network", "10.0.0.4"), 0, "10.0.0.4"},
        {"trailing junk", HostVnic("Management Network", "10.0.0.1") + "<HostVirtualNic><portgroup>", -1, ""},
        {"unreadable piece", "<HostVirtualNic><a></HostVirtualNic>", -1, ""},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh source named after it, so hosts from earlier cases cannot affect
        // the result.
        qrv_vm_info_source* src = AddSource(c.what);
        int rc = Parse(src, Set({VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1",
                                       {{"name", "h"}, {"config.network.vnic", c.vnic}})}));
        EXPECT_EQ(c.rc, rc) << c.what;
        if (rc == 0)
            EXPECT_EQ(c.value, AttrValue(qrv_vmware_mo_find(src, "host-1"), "HostSystem.config.network.vnic")) << c.what;
        else
            EXPECT_EQ(nullptr, qrv_vmware_mo_find(src, "host-1")) << c.what;
    }
}

TEST_F(VmTreeTest, HostPortGroups)
{
    struct Case {
        const char* what;
        std::string text;
        int rc;
        std::vector<std::pair<const char*, std::string>> expect;
    } cases[] = {
        {"none", "", 0, {{"VM Network", "<none>"}}},
        {"one", HostPortGroup("VM Network", "10", "vSwitch0"), 0,
         {{"VM Network", "portgroup=VM Network;vlanId=10;vswitchName=vSwitch0;"}}},
        {"two", HostPortGroup("A", "1", "vs1") + HostPortGroup("B", "2", "vs2"), 0,
         {{"A", "portgroup=A;vlanId=1;vswitchName=vs1;"}, {"B", "portgroup=B;vlanId=2;vswitchName=vs2;"}}},
        {"missing parts", HostPortGroup("C", "", ""), 0, {{"C", "portgroup=C;vlanId=-;vswitchName=-;"}}},
        {"no name", HostPortGroup("", "5", "vs") + HostPortGroup("D", "4", "vs"), 0,
         {{"", "<none>"}, {"D", "portgroup=D;vlanId=4;vswitchName=vs;"}}},
        {"no spec", "<HostPortGroup><key>k</key></HostPortGroup>", 0, {}},
        {"trailing junk", HostPortGroup("E", "1", "vs") + "junk", -1, {}},
    };
    for (const Case& c : cases) {
        qrv_vm_info_source* src = AddSource(c.what);
        int rc = Parse(src, Set({VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1",
                                       {{"name", "h"}, {"config.network.portgroup", c.text}})}));
        EXPECT_EQ(c.rc, rc) << c.what;
        // The "no spec" case has no expectations. It only checks that such a group text parses
        // with return code 0.
        for (auto& [name, attrs] : c.expect)
            EXPECT_EQ(attrs, PortGroup(src, "host-1", name)) << c.what << " " << name;
        // Port groups belong to their host.
        EXPECT_EQ("<none>", PortGroup(src, "host-2", "VM Network"));
    }
}

// A host's port group text is parsed again only when it differs from the text seen last time.
TEST_F(VmTreeTest, PortGroupsAreReadAgainOnlyWhenTheTextChanges)
{
    qrv_vm_info_source* src = AddSource("esx");
    std::string text = HostPortGroup("A", "1", "vs1");
    ASSERT_EQ(0, Parse(src, Set({VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1", {{"config.network.portgroup", text}})})));
    // Changed behind the tree's back: the same text is not read again.
    qrv_hash_clear(src->m_nwTable);
    // The same text is sent again. The table stays empty, which shows the text was not reparsed.
    ASSERT_EQ(0, Parse(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"config.network.portgroup", text}})})));
    EXPECT_EQ("<none>", PortGroup(src, "host-1", "A"));
    // Changed text, here a vlan of 7 instead of 1, is parsed again and the entry returns.
    ASSERT_EQ(0, Parse(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1",
                                       {{"config.network.portgroup", HostPortGroup("A", "7", "vs1")}})})));
    EXPECT_EQ("portgroup=A;vlanId=7;vswitchName=vs1;", PortGroup(src, "host-1", "A"));
}

// QRV_VM_MAX_MONITORED is one limit shared by all sources, not a limit per source.
TEST_F(VmTreeTest, MonitoredMachineLimitAcrossSources)
{
    qrv_vm_info_source* a = AddSource("a");
    qrv_vm_info_source* b = AddSource("b", 2);
    qrv_vm_update_set big;
    for (uint32_t i = 0; i < QRV_VM_MAX_MONITORED - 1; ++i)
        big.m_objects.push_back(VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-" + std::to_string(i), {{"name", "n"}}));
    // Source a fills the count to one below the limit.
    ASSERT_EQ(0, Parse(a, big));
    ASSERT_EQ(QRV_VM_MAX_MONITORED - 1, qrv_vm_monitored_count());

    // In one set from b, the first machine takes the last slot and the second is refused. The host
    // is still entered because hosts never count toward the limit.
    ASSERT_EQ(0, Parse(b, Set({VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-a", {{"name", "fits"}}),
                               VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-b", {{"name", "refused"}}),
                               VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-1", {{"name", "hosts never count"}})})));
    EXPECT_EQ(QRV_VM_MAX_MONITORED, qrv_vm_monitored_count());
    EXPECT_NE(nullptr, qrv_vmware_mo_find(b, "vm-a"));
    // A refused machine is not placed in the tree.
    EXPECT_EQ(nullptr, qrv_vmware_mo_find(b, "vm-b"));
    EXPECT_NE(nullptr, qrv_vmware_mo_find(b, "host-1"));
    // Later changes for the refused machine do not stop the rest of the set.
    ASSERT_EQ(0, Parse(b, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-b", {{"name", "x"}}),
                               VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"name", "renamed"}})})));
    EXPECT_STREQ("renamed", qrv_vmware_mo_find(b, "host-1")->m_name);

    // Room again once a source ages out.
    qrv_vmware_age_out_mos(a);
    // Aging out a releases its QRV_VM_MAX_MONITORED - 1 machines, leaving only b's single machine.
    EXPECT_EQ(1u, qrv_vm_monitored_count());
}

TEST_F(VmTreeTest, AgeOutUnregistersAndLeavesARootOnlyTree)
{
    qrv_vm_info_source* src = AddSource("esx");
    qrv_vm_update_set set = Inventory();
    // The machine reports a guest address, so it produces stored tags for 10.2.0.1.
    set.m_objects.push_back(VmEnter("vm-1", "a", GuestNic("00:50:56:00:00:01", "VM Network", {"10.2.0.1"})));
    ASSERT_EQ(0, Poll(src, set));
    EXPECT_FALSE(StoreTags("10.2.0.1").empty());
    // Records are cleared so that Forwarded holds only what the age-out sends.
    ClearRecords();

    // Age-out returns 0 and leaves the source with no tree at all, not with a root-only tree.
    EXPECT_EQ(0, qrv_vmware_age_out_mos(src));
    EXPECT_EQ(nullptr, src->m_tree);
    EXPECT_EQ(0u, qrv_vm_monitored_count());
    // Exactly one document is forwarded, and it unregisters the machine's address. The tags stored
    // locally for that address are dropped as well.
    ASSERT_EQ(1u, Forwarded().size());
    VmRegDoc doc = ParseRegDoc(Forwarded()[0]);
    EXPECT_TRUE(doc.wellFormed);
    EXPECT_EQ(1u, doc.unreg.count("10.2.0.1"));
    EXPECT_TRUE(StoreTags("10.2.0.1").empty());

    // A freshly constructed tree holds only the root.
    src->m_tree = qrv_vm_mo_hash_construct(src);
    ASSERT_NE(nullptr, src->m_tree);
    EXPECT_EQ(1u, src->m_tree->m_count);
    // The next enter set fills it again.
    ASSERT_EQ(0, Poll(src, set));
    EXPECT_EQ(1u, qrv_vm_monitored_count());
}

TEST_F(VmTreeTest, AParseWithoutATreeBuildsOneFirst)
{
    qrv_vm_info_source* src = AddSource("esx");
    // After age-out m_tree is null. The next poll must build a tree with its root before it
    // applies the updates.
    qrv_vmware_age_out_mos(src);
    ASSERT_EQ(nullptr, src->m_tree);
    ASSERT_EQ(0, Poll(src, Inventory()));
    EXPECT_NE(nullptr, qrv_vmware_mo_find(src, QRV_VMWARE_ROOT_MO));
    EXPECT_TRUE(HasChild(src, QRV_VMWARE_ROOT_MO, "dc-1"));
}
