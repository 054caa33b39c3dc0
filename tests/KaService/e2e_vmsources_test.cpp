// The VM sources in the real KaService program: a fake vCenter server over HTTPS and fake
// firewalls that receive the machines' registrations as forwarded documents and in the full
// table's registered addresses.
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/VmSourceFixture.h"
#include "tests/peers/FakeVSphere.h"
#include "common/config/PasswordProtect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

using namespace kestrin::test;

namespace {

// The forwarded XML documents one firewall has received so far.
struct Forwards {
    // Forwarded bodies in arrival order, each kept whole so a search matches only within one
    // document.
    std::vector<std::string> xml;
    // A plain substring search over every body with no XML parsing, so callers include the
    // surrounding tags when they need to tell names apart.
    bool Has(const std::string& text) const
    {
        for (const std::string& body : xml) {
            if (body.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Tests `done` before every read, so an already satisfied condition returns true without waiting;
// each read waits only for the time left, which keeps the total wait within timeoutMs, and a read
// that yields nothing ends the wait with false.
bool ReadUntil(FakeFirewall& fw, Forwards& got, const std::function<bool()>& done, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        auto msg = fw.Read(static_cast<int>(left));
        if (!msg)
            return false;
        // Only posted XML documents are collected and other frames are dropped; cmd none is
        // accepted beside xml_data because the message reader can report xml_data that way.
        if (msg->Op() == QRV_USER_MSG_OP_POST &&
            (msg->Cmd() == QRV_USER_MSG_CMD_XML_DATA || msg->Cmd() == QRV_USER_MSG_CMD_NONE))
            got.xml.push_back(msg->Body());
    }
    return true;
}

// A guest's one interface with one address, as the server sends it.
std::string GuestNet(const std::string& ip)
{
    // One interface with a fixed MAC address on the network "VM Network", holding just the given
    // address.
    return FakeVSphere::Arr("ArrayOfGuestNicInfo", GuestNic("00:50:56:aa:00:01", "VM Network", {ip}));
}

// `kind` is the update kind the server reports ("enter" or "modify"); an empty ip sends an empty
// guest.net array, so the machine has no address, and the parent folder and host refs tie the
// machine to the objects that Inventory builds.
std::string Machine(const std::string& kind, const std::string& ref, const std::string& name, const std::string& ip,
                    const std::string& power = "poweredOn")
{
    return FakeVSphere::Object(kind, "VirtualMachine", ref,
                               {{"name", FakeVSphere::Str(name)},
                                {"parent", FakeVSphere::Ref("Folder", "group-v1")},
                                {"runtime.powerState", FakeVSphere::Str(power)},
                                {"runtime.host", FakeVSphere::Ref("HostSystem", "host-1")},
                                {"guest.net", ip.empty() ? FakeVSphere::Arr("ArrayOfGuestNicInfo", "") : GuestNet(ip)}});
}

// Builds the tree dc-1, then the folders group-v1 and group-h1, then domain-s1, then host-1; the
// compute resource and the host share hostName, and the test expects that name as
// hostname.<hostName> and the datacenter as datacenter.DC1.
std::string Inventory(const std::string& hostName)
{
    return FakeVSphere::Object("enter", "Datacenter", "dc-1", {{"name", FakeVSphere::Str("DC1")}}) +
           FakeVSphere::Object("enter", "Folder", "group-v1",
                               {{"name", FakeVSphere::Str("vm")}, {"parent", FakeVSphere::Ref("Datacenter", "dc-1")}}) +
           FakeVSphere::Object("enter", "Folder", "group-h1",
                               {{"name", FakeVSphere::Str("host")}, {"parent", FakeVSphere::Ref("Datacenter", "dc-1")}}) +
           FakeVSphere::Object("enter", "ComputeResource", "domain-s1",
                               {{"name", FakeVSphere::Str(hostName)}, {"parent", FakeVSphere::Ref("Folder", "group-h1")}}) +
           FakeVSphere::Object("enter", "HostSystem", "host-1",
                               {{"name", FakeVSphere::Str(hostName)},
                                {"parent", FakeVSphere::Ref("ComputeResource", "domain-s1")}});
}

}  // namespace

class E2eVmSources : public ::testing::Test {
protected:
    // The CA is written before the agent starts, and the fake server is started before its port
    // goes into the config; KESTRIN_SYSTEM_DIR is set only for the EncryptPassword call so that it
    // finds the agent's key file.
    void SetUp() override
    {
        std::filesystem::create_directories(agent.SystemDir() + "trust");
        agent.Dir().Write("system/trust/ca.pem", TestCerts::Shared().ca.cert);
        ASSERT_TRUE(vc.Start());
        // The file holds passwords in their protected form.
        std::string password = "secret";
        setenv("KESTRIN_SYSTEM_DIR", agent.SystemDir().c_str(), 1);  // the agent's key file
        const int rc = kestrin::EncryptPassword(password);
        unsetenv("KESTRIN_SYSTEM_DIR");
        ASSERT_EQ(0, rc);
        // With update-interval 1 the source is polled often, and timeout-enabled="no" turns the
        // per-machine timeout off.
        agent.WriteConfig(agent.XmlApiSettings() +
                          "<vmmonitor-settings>\n<vmsource-entry name=\"vc1\" type=\"VMware-vCenter\" "
                          "address=\"127.0.0.1\" port=\"" + std::to_string(vc.Port()) +
                          "\" username=\"root\" password=\"" + password + "\" update-interval=\"1\" disabled=\"no\" "
                          "timeout-enabled=\"no\" timeout-interval=\"2\"/>\n</vmmonitor-settings>\n");
    }
    AgentProcess agent;
    FakeVSphere vc{FakeVSphere::Kind::VCenter};
};

TEST_F(E2eVmSources, MachinesAreRegisteredAndFollowed)
{
    // Versions run from "" to "1", so this first reply is the whole inventory; the next reply runs
    // from "1" to "2" and carries only changes.
    vc.SetUpdates("", "1",
                  Inventory("esx1") + Machine("enter", "vm-1", "web01", "10.2.0.1") +
                      Machine("enter", "vm-2", "web02", "10.2.0.2") + Machine("enter", "vm-3", "db01", "10.2.0.3"));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(nullptr, fw) << agent.Why();
    Forwards got;
    ASSERT_TRUE(ReadUntil(*fw, got, [&] {
        return got.Has("<member>vmname.web01</member>") && got.Has("<member>vmname.web02</member>") &&
               got.Has("<member>vmname.db01</member>");
    })) << agent.Why();
    EXPECT_TRUE(got.Has("<member>hostname.esx1</member>"));
    EXPECT_TRUE(got.Has("<member>datacenter.DC1</member>"));
    EXPECT_TRUE(got.Has("<member>vm-info-source.vc1</member>"));

    // A rename, a host rename, a leave and a power-off.
    vc.SetUpdates("1", "2",
                  Machine("modify", "vm-1", "web01b", "10.2.0.1") +
                      FakeVSphere::Object("modify", "HostSystem", "host-1", {{"name", FakeVSphere::Str("esx9")}}) +
                      FakeVSphere::Object("leave", "VirtualMachine", "vm-2") +
                      Machine("modify", "vm-3", "db01", "", "poweredOff"));
    // The leave of vm-2 and the power-off of vm-3, which loses its address, are each expected as
    // an entry for the old address.
    ASSERT_TRUE(ReadUntil(*fw, got, [&] {
        return got.Has("<member>vmname.web01b</member>") && got.Has("<member>hostname.esx9</member>") &&
               got.Has("<entry ip=\"10.2.0.2\"/>") && got.Has("<entry ip=\"10.2.0.3\">");
    })) << agent.Why();

    // A firewall that connects now gets the registrations as they stand.
    auto late = agent.ConnectFirewall();
    ASSERT_NE(nullptr, late) << agent.Why();
    Forwards full;
    // Only web01b still has an address after the changes, so its address marks the arrival of the
    // full table.
    ASSERT_TRUE(ReadUntil(*late, full, [&] { return full.Has("10.2.0.1"); })) << agent.Why();
    EXPECT_TRUE(full.Has("vmname.web01b"));
    EXPECT_TRUE(full.Has("hostname.esx9"));
    // The trailing '<' stops the old name "web01" from matching the new name "web01b".
    EXPECT_FALSE(full.Has("vmname.web01<"));
    EXPECT_FALSE(full.Has("10.2.0.2"));
    EXPECT_FALSE(full.Has("10.2.0.3"));

    // The server restarts: the old session is gone, the agent logs in again and reads the
    // whole inventory.
    vc.DropSessions();
    // The version starts again from "" because the dropped session makes the agent read the whole
    // inventory anew.
    vc.SetUpdates("", "7", Inventory("esx9") + Machine("enter", "vm-1", "web01c", "10.2.0.1"));
    ASSERT_TRUE(ReadUntil(*fw, got, [&] { return got.Has("<member>vmname.web01c</member>"); })) << agent.Why();

    // Stop while a reply stalls: the call is cut short.
    vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::Stall, 100);
    const size_t before = vc.Requests().size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 seconds until the agent sends a new request, so the stop comes while the
    // stalled reply is still pending.
    while (vc.Requests().size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fw.reset();
    late.reset();
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
    // The plain password given to EncryptPassword never appears in the debug log.
    EXPECT_FALSE(agent.Dir().Read("KaDebug.log").find("secret") != std::string::npos);
}
