// Machines' addresses registered with their tags: the documents the VM sources hand to the XML
// API processor (a real one with its registered-address store) and forward to the firewalls.
#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmTags.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/VmSourceFixture.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Two guest NIC hardware addresses, so that EnterWeb01 can give each of its two NICs a distinct
// one.
const char* const kMac1 = "00:50:56:aa:00:01";
const char* const kMac2 = "00:50:56:aa:00:02";

// Builds the update set for follow-up polls: a fixed version string plus only the given objects,
// so each poll carries just the changes under test.
qrv_vm_update_set Set(std::vector<qrv_vm_object_update> objects)
{
    qrv_vm_update_set set;
    set.m_version = "9";
    set.m_objects = std::move(objects);
    return set;
}

// The tag names the store holds for an address, without their sources.
std::vector<std::string> Names(const std::vector<std::string>& described)
{
    // The store describes a tag as "name:source". Cutting at the last ':' turns "vmname.web01:esx"
    // into "vmname.web01". A tag such as "host-ip.fd00::1:esx" still loses only ":esx". If there
    // is no ':', rfind gives npos and substr keeps the whole string.
    std::vector<std::string> out;
    for (const std::string& d : described)
        out.push_back(d.substr(0, d.rfind(':')));
    return out;
}

}  // namespace

class VmTagsTest : public VmSourceFixture {
protected:
    void SetUp() override
    {
        VmSourceFixture::SetUp();
        // The source name given here shows up twice: as the "vm-info-source.esx" tag and as the
        // ":esx" suffix the store adds to each tag.
        src = AddSource("esx");
        ASSERT_NE(nullptr, src);
    }
    // The machine tags every address of vm-1 (named web01 on esx1) carries.
    std::vector<std::string> MachineTags(const std::string& name = "web01")
    {
        // Nine tags. Only the vmname value is a parameter. The others have to match what the
        // fixture's Inventory() supplies for the host, datacenter and pool.
        return {"vmname." + name,          "state.poweredOn",        "host.host-1",
                "guestos.Ubuntu Linux 64-bit", "hostname.esx1.example.com", "host-ip.10.1.0.10",
                "datacenter.DC1",          "resource-pool.Resources", "vm-info-source.esx"};
    }
    // Adds the three tags that an address on the host's "VM Network" port group also gets. The
    // vector is taken by value, so the caller's copy stays unchanged.
    std::vector<std::string> WithPortGroup(std::vector<std::string> tags)
    {
        tags.insert(tags.end(), {"portgroup.VM Network", "vlanId.10", "vswitch.vSwitch0"});
        return tags;
    }
    void EnterWeb01()
    {
        // The inventory plus vm-1 with two NICs gives three addresses in all: an IPv4 and an IPv6
        // address on "VM Network", and one IPv4 address on "Backup". ASSERT_EQ inside a void
        // helper returns only from the helper, so callers carry on after a failed poll.
        qrv_vm_update_set set = Inventory();
        set.m_objects.push_back(VmEnter("vm-1", "web01",
                                        GuestNic(kMac1, "VM Network", {"10.2.0.1", "fd00::1"}) +
                                            GuestNic(kMac2, "Backup", {"10.3.0.1"})));
        ASSERT_EQ(0, Poll(src, set));
    }
    // Set in SetUp. Each test polls through this source unless it creates its own.
    qrv_vm_info_source* src = nullptr;
};

TEST_F(VmTagsTest, MachineWithTwoNicsRegistersEachAddressWithItsTags)
{
    EnterWeb01();
    std::vector<std::string> applied = Applied();
    // Three local documents for three addresses, each with the machine's tags.
    ASSERT_EQ(3u, applied.size());  // one local document per address
    // Every recorded hand-off to the processor names the "esx" source.
    for (const std::string& source : rec.sources)
        EXPECT_EQ("esx", source);
    // The per-document reg maps are merged. Each document registers exactly one address, so insert
    // never meets a duplicate key.
    std::map<std::string, std::vector<std::string>> registered;
    for (const std::string& text : applied) {
        VmRegDoc doc = ParseRegDoc(text);
        ASSERT_TRUE(doc.wellFormed) << text;
        EXPECT_TRUE(doc.unreg.empty());
        ASSERT_EQ(1u, doc.reg.size());
        // Local documents carry the persistent marker with value "0". The forwarded one below
        // carries none.
        EXPECT_EQ("0", doc.persistent.begin()->second);
        registered.insert(doc.reg.begin(), doc.reg.end());
    }
    // Both addresses on the "VM Network" NIC get the same full set: 9 machine tags plus 3
    // port-group tags.
    EXPECT_THAT(registered["10.2.0.1"], UnorderedElementsAreArray(WithPortGroup(MachineTags())));
    EXPECT_THAT(registered["fd00::1"], UnorderedElementsAreArray(WithPortGroup(MachineTags())));
    // No port group named "Backup" on the host: the machine's tags only.
    EXPECT_THAT(registered["10.3.0.1"], UnorderedElementsAreArray(MachineTags()));

    // One forwarded document with every address, without the persistent marker.
    ASSERT_EQ(1u, Forwarded().size());
    VmRegDoc fwd = ParseRegDoc(Forwarded()[0]);
    ASSERT_TRUE(fwd.wellFormed);
    EXPECT_EQ(3u, fwd.reg.size());
    EXPECT_TRUE(fwd.persistent.empty());
    // The forwarded tag list for an address equals the local one, order included, because plain
    // vector equality is used.
    EXPECT_EQ(registered["10.2.0.1"], fwd.reg["10.2.0.1"]);

    // The agent's own store holds them under the source's name.
    EXPECT_THAT(StoreTags("10.2.0.1"), Contains("vmname.web01:esx"));
    EXPECT_THAT(Names(StoreTags("fd00::1")), UnorderedElementsAreArray(WithPortGroup(MachineTags())));
}

TEST_F(VmTagsTest, RenameAndMoveReRegister)
{
    EnterWeb01();
    // Clears the records so that only the rename's documents are counted.
    ClearRecords();
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1", {{"name", "web02"}})})));
    std::vector<std::string> applied = Applied();
    ASSERT_EQ(3u, applied.size());
    for (const std::string& text : applied) {
        VmRegDoc doc = ParseRegDoc(text);
        // Only the changed tag is sent. Each address unregisters the old name and registers the
        // new one, and the other eleven or nine tags are not resent.
        ASSERT_EQ(1u, doc.unreg.size());
        EXPECT_THAT(doc.unreg.begin()->second, ElementsAre("vmname.web01"));
        EXPECT_THAT(doc.reg.begin()->second, ElementsAre("vmname.web02"));
    }
    ASSERT_EQ(1u, Forwarded().size());
    VmRegDoc fwd = ParseRegDoc(Forwarded()[0]);
    // The forwarded document gathers the same change for all three addresses.
    EXPECT_EQ(3u, fwd.unreg.size());
    EXPECT_EQ(3u, fwd.reg.size());
    EXPECT_THAT(Names(StoreTags("10.2.0.1")), Contains("vmname.web02"));
    EXPECT_THAT(Names(StoreTags("10.2.0.1")), Not(Contains("vmname.web01")));

    // Moved to another host.
    ClearRecords();
    // host-2 enters in the same poll as the move, so its name and management vnic address are
    // already known when vm-1's tags are rebuilt.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_ENTER, "HostSystem", "host-2",
                                      {{"name", "esx2.example.com"},
                                       {"config.network.vnic", HostVnic("Management Network", "10.1.0.11")}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1", {{"runtime.host", "host-2"}})})));
    // at(0) fails the test with an exception, instead of reading past the end, if nothing was
    // forwarded.
    VmRegDoc moved = ParseRegDoc(Forwarded().at(0));
    EXPECT_THAT(moved.unreg["10.3.0.1"],
                UnorderedElementsAre("host.host-1", "hostname.esx1.example.com", "host-ip.10.1.0.10"));
    EXPECT_THAT(moved.reg["10.3.0.1"],
                UnorderedElementsAre("host.host-2", "hostname.esx2.example.com", "host-ip.10.1.0.11"));
    EXPECT_THAT(Names(StoreTags("10.3.0.1")), Contains("hostname.esx2.example.com"));
    EXPECT_THAT(Names(StoreTags("10.3.0.1")), Not(Contains("hostname.esx1.example.com")));
}

TEST_F(VmTagsTest, HostRenameReachesEveryMachineBelowIt)
{
    qrv_vm_update_set set = Inventory();
    // Two machines under the same host, one address each.
    set.m_objects.push_back(VmEnter("vm-1", "a", GuestNic(kMac1, "VM Network", {"10.2.0.1"})));
    set.m_objects.push_back(VmEnter("vm-2", "b", GuestNic(kMac2, "VM Network", {"10.2.0.2"})));
    ASSERT_EQ(0, Poll(src, set));
    ClearRecords();
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"name", "esx-new"}})})));
    // Renaming the host re-registers each machine below it, one forwarded document per machine
    // rather than one shared document.
    ASSERT_EQ(2u, Forwarded().size());  // one per machine
    for (const char* ip : {"10.2.0.1", "10.2.0.2"}) {
        EXPECT_THAT(Names(StoreTags(ip)), Contains("hostname.esx-new")) << ip;
        EXPECT_THAT(Names(StoreTags(ip)), Not(Contains("hostname.esx1.example.com"))) << ip;
    }
    // Nothing changed: nothing is sent.
    ClearRecords();
    // Both values equal the current state, so comparing old and new tags finds no difference and
    // no document is built.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "HostSystem", "host-1", {{"name", "esx-new"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1",
                                      {{"guest.net", GuestNic(kMac1, "VM Network", {"10.2.0.1"})}})})));
    EXPECT_THAT(Applied(), IsEmpty());
    EXPECT_THAT(Forwarded(), IsEmpty());
}

TEST_F(VmTagsTest, PowerOffAndLeaveUnregister)
{
    EnterWeb01();
    ClearRecords();
    // Powered off: the guest reports no addresses any more.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1",
                                      {{"runtime.powerState", "poweredOff"}, {"guest.net", ""}})})));
    ASSERT_EQ(1u, Forwarded().size());
    VmRegDoc off = ParseRegDoc(Forwarded()[0]);
    EXPECT_EQ(3u, off.unreg.size());
    EXPECT_TRUE(off.reg.empty());
    // The tags the address had before the poll.
    EXPECT_THAT(off.unreg["10.2.0.1"], Contains("state.poweredOn"));
    EXPECT_THAT(off.unreg["10.2.0.1"], Contains("portgroup.VM Network"));
    for (const char* ip : {"10.2.0.1", "fd00::1", "10.3.0.1"})
        EXPECT_THAT(StoreTags(ip), IsEmpty()) << ip;

    // On again, then gone.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1",
                                      {{"runtime.powerState", "poweredOn"},
                                       {"guest.net", GuestNic(kMac1, "VM Network", {"10.2.0.1"})}})})));
    EXPECT_THAT(Names(StoreTags("10.2.0.1")), Contains("state.poweredOn"));
    ClearRecords();
    // A leave with no property changes removes the machine.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_LEAVE, "VirtualMachine", "vm-1")})));
    ASSERT_EQ(1u, Forwarded().size());
    EXPECT_EQ(Forwarded()[0],
              "<uid-message>\n<version>1.0</version>\n<type>update</type>\n<payload>\n<unregister>\n"
              "<entry ip=\"10.2.0.1\"/></unregister>\n</payload>\n</uid-message>\n");
    // The store was told the same, so a full table sent later holds nothing stale.
    ASSERT_EQ(1u, Applied().size());
    // The local document is byte-for-byte the forwarded one.
    EXPECT_EQ(Forwarded()[0], Applied()[0]);
    EXPECT_THAT(StoreTags("10.2.0.1"), IsEmpty());
}

TEST_F(VmTagsTest, AddressChangesKeepTheTagsOfKeptAddresses)
{
    qrv_vm_update_set set = Inventory();
    // One address first, then the same NIC reports it along with a new one.
    set.m_objects.push_back(VmEnter("vm-1", "a", GuestNic(kMac1, "VM Network", {"10.2.0.1"})));
    ASSERT_EQ(0, Poll(src, set));
    ClearRecords();
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1",
                                      {{"guest.net", GuestNic(kMac1, "VM Network", {"10.2.0.1", "10.2.0.9"})}})})));
    // The kept address keeps its port group: unregistering and registering one tag in one
    // document would drop it.
    EXPECT_THAT(Names(StoreTags("10.2.0.1")), Contains("portgroup.VM Network"));
    EXPECT_THAT(Names(StoreTags("10.2.0.9")), Contains("vmname.a"));
    VmRegDoc fwd = ParseRegDoc(Forwarded().at(0));
    EXPECT_EQ(0u, fwd.unreg.count("10.2.0.1"));
}

TEST_F(VmTagsTest, HostileValuesMakeWellFormedDocuments)
{
    // The name holds escaped markup that, once decoded, would close and reopen a member element if
    // it were written back unescaped.
    qrv_vm_update_set set = Inventory();
    // Property values arrive as raw XML: escapes as the server wrote them.
    set.m_objects.push_back(VmEnter("vm-1", "a&lt;b&amp;c&quot;d&apos;e&lt;/member&gt;&lt;member&gt;x",
                                    GuestNic(kMac1, "VM Network", {"10.2.0.1"}),
                                    {{"config.annotation", "(a  b)\r\nline&#10;two"},
                                     {"config.uuid", std::string(200, 'u')},
                                     {"config.version", "x" + [] {
                                          // 100 repetitions of a two-byte UTF-8 sequence, 200
                                          // bytes in all, so the tag must be cut inside this run.
                                          std::string s;
                                          for (int i = 0; i < 100; ++i)
                                              s += "\xC3\xA9";
                                          return s;
                                      }()}}));
    ASSERT_EQ(0, Poll(src, set));
    for (const std::string& text : Applied())
        ASSERT_TRUE(ParseRegDoc(text).wellFormed) << text;
    VmRegDoc fwd = ParseRegDoc(Forwarded().at(0));
    ASSERT_TRUE(fwd.wellFormed);
    const std::vector<std::string>& tags = fwd.reg["10.2.0.1"];
    // One entry: the decoded "</member><member>" stays text inside the tag and adds no address or
    // member.
    EXPECT_EQ(1u, fwd.reg.size());  // nothing injected
    // The entities decode once. The decoded quote and apostrophe do not appear in the tag.
    EXPECT_THAT(tags, Contains("vmname.a<b&cde</member><member>x"));
    // The parentheses go, the two spaces become one, and the "&#10;" decodes to a LF that is
    // dropped like the raw CR and LF.
    EXPECT_THAT(tags, Contains("annotation.a blinetwo"));  // CR and LF are dropped
    // Tags are capped at 127 bytes. "uuid." takes 5 bytes, leaving 122 of the 200 'u's.
    EXPECT_THAT(tags, Contains("uuid." + std::string(127 - 5, 'u')));
    for (const std::string& tag : tags) {
        EXPECT_LE(tag.size(), 127u);
        EXPECT_EQ(1, qrv_xml_text_valid(tag)) << tag;
        if (tag.rfind("version.", 0) == 0) {
            // "version." is 8 bytes and "x" is 1, leaving 118 bytes, which is exactly 59 two-byte
            // characters for a total of 127. A 60th character would reach 129, so the cut falls on
            // a character boundary.
            EXPECT_EQ(8u + 1 + 2 * 59, tag.size());  // cut between characters
        }
    }
    EXPECT_THAT(Names(StoreTags("10.2.0.1")), Contains("vmname.a<b&cde</member><member>x"));
}

TEST_F(VmTagsTest, AtMostTenAddressesPerMachine)
{
    // Twelve addresses on the first NIC and two more on the second, one of them not an address.
    std::initializer_list<std::string> twelve = {"10.4.0.1", "10.4.0.2", "10.4.0.3", "10.4.0.4",
                                                 "10.4.0.5", "10.4.0.6", "10.4.0.7", "10.4.0.8",
                                                 "10.4.0.9", "10.4.0.10", "10.4.0.11", "10.4.0.12"};
    qrv_vm_update_set set = Inventory();
    set.m_objects.push_back(VmEnter("vm-1", "a", GuestNic(kMac1, "VM Network", twelve) +
                                                    GuestNic(kMac2, "VM Network", {"10.5.0.1", "not-an-ip"})));
    ASSERT_EQ(0, Poll(src, set));
    VmRegDoc fwd = ParseRegDoc(Forwarded().at(0));
    // The cap keeps the first ten addresses of the first NIC in order. The rest of that NIC and
    // every address of the second are left out.
    EXPECT_EQ(10u, fwd.reg.size());
    EXPECT_EQ(0u, fwd.reg.count("10.4.0.11"));
    EXPECT_EQ(0u, fwd.reg.count("10.5.0.1"));
}

TEST_F(VmTagsTest, AFailedRegistrationIsTriedAgainOnTheNextPoll)
{
    qrv_vm_update_set set = Inventory();
    set.m_objects.push_back(VmEnter("vm-1", "a", GuestNic(kMac1, "VM Network", {"10.2.0.1"})));
    // The recorder refuses a forward, so the poll reports failure and nothing is forwarded.
    rec.refuseForwards = 1;
    EXPECT_NE(0, Poll(src, set));
    EXPECT_THAT(Forwarded(), IsEmpty());
    // The next poll has no news for the machine, yet it is registered now.
    ASSERT_EQ(0, qrv_vmware_mo_proc_updates(src, nullptr, 1u << QRV_VMWARE_MO_VM));  // a poll without news
    ASSERT_EQ(1u, Forwarded().size());
    EXPECT_THAT(ParseRegDoc(Forwarded()[0]).reg["10.2.0.1"], Contains("vmname.a"));
    // And a rename after that is told as a rename.
    ClearRecords();
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "VirtualMachine", "vm-1", {{"name", "b"}})})));
    // The retried registration is what the source now remembers, so the rename unregisters
    // "vmname.a".
    EXPECT_THAT(ParseRegDoc(Forwarded().at(0)).unreg["10.2.0.1"], ElementsAre("vmname.a"));
}

TEST_F(VmTagsTest, ACycleOfParentsEnds)
{
    // f-1 and f-2 are each other's parent, f-3 is its own parent, and vm-2 even names f-3 as its
    // host. The poll has to return instead of looping while it builds tags.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_ENTER, "Folder", "f-1", {{"name", "one"}, {"parent", "f-2"}}),
                                VmObj(QRV_VM_UPDATE_ENTER, "Folder", "f-2", {{"name", "two"}, {"parent", "f-1"}}),
                                VmObj(QRV_VM_UPDATE_ENTER, "Folder", "f-3", {{"name", "three"}, {"parent", "f-3"}}),
                                VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-1",
                                      {{"name", "a"}, {"parent", "f-1"},
                                       {"guest.net", GuestNic(kMac1, "n", {"10.2.0.1"})}}),
                                VmObj(QRV_VM_UPDATE_ENTER, "VirtualMachine", "vm-2",
                                      {{"name", "b"}, {"parent", "f-3"}, {"runtime.host", "f-3"}})})));
    // vm-1 is still registered despite the loop above it.
    EXPECT_THAT(Names(StoreTags("10.2.0.1")), Contains("vmname.a"));
    // A change above the machine walks the loop of children and ends too.
    ASSERT_EQ(0, Poll(src, Set({VmObj(QRV_VM_UPDATE_MODIFY, "Folder", "f-2", {{"name", "deux"}}),
                                VmObj(QRV_VM_UPDATE_MODIFY, "Folder", "f-3", {{"name", "trois"}})})));
}

TEST_F(VmTagsTest, EachTextIsDecodedOnce)
{
    // The port group is named "A&lt;B" itself: its XML says "A&amp;lt;B", which the reader
    // makes plain. The machine's name is raw property text and is decoded once here.
    qrv_vm_info_source* named = AddSource("x&amp;y");
    qrv_vm_update_set set = Inventory();
    for (qrv_vm_object_update& ou : set.m_objects) {
        // Gives host-1 a port group whose name, once read, is "A&lt;B".
        if (ou.m_ref == "host-1")
            ou.m_changes.push_back({"config.network.portgroup", HostPortGroup("A&amp;lt;B", "7", "vSwitch0")});
    }
    // The raw name "a&amp;lt;b" is decoded once to "a&lt;b" and not twice to "a<b".
    set.m_objects.push_back(VmEnter("vm-1", "a&amp;lt;b", GuestNic(kMac1, "A&amp;lt;B", {"10.2.0.1"})));
    ASSERT_EQ(0, Poll(named, set));
    // A copy, not a reference. The parsed document is a temporary that dies at the end of this
    // statement.
    const std::vector<std::string> tags = ParseRegDoc(Forwarded().at(0)).reg["10.2.0.1"];
    EXPECT_THAT(tags, Contains("vmname.a&lt;b"));
    EXPECT_THAT(tags, Contains("portgroup.A&lt;B"));
    EXPECT_THAT(tags, Contains("vm-info-source.x&amp;y"));
}
