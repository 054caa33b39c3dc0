// The VM sources' scheduler and job on a real worker pool against a fake vSphere server:
// polling, resynchronisation after failures, session rebuilds, age-out, status reports and the
// stop.
#include "KaService/VMSources/VMSources.h"
#include "KaService/VMSources/VmwareConn.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/config/ConfigVMSource.h"
#include "common/runtime/qrv_thread_pool.h"
#include "tests/KaService/support/VmSourceFixture.h"
#include "tests/peers/FakeVSphere.h"
#include "tests/runtime/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <functional>
#include <thread>

using kestrin::test::FakeVSphere;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A guest's one interface with one address, as the server sends it.
std::string GuestNet(const std::string& ip)
{
    return FakeVSphere::Arr("ArrayOfGuestNicInfo", GuestNic("00:50:56:aa:00:01", "VM Network", {ip}));
}

std::string Machine(const std::string& kind, const std::string& ref, const std::string& name, const std::string& ip)
{
    return FakeVSphere::Object(kind, "VirtualMachine", ref,
                               {{"name", FakeVSphere::Str(name)},
                                {"runtime.host", FakeVSphere::Ref("HostSystem", "host-1")},
                                {"guest.net", GuestNet(ip)}});
}

std::string Host(const std::string& kind, const std::string& name)
{
    return FakeVSphere::Object(kind, "HostSystem", "host-1", {{"name", FakeVSphere::Str(name)}});
}

// A vCenter's inventory around one host: datacenter "dc-1" with its VM and host folders,
// compute resource "domain-s1", host "host-1" (port group "VM Network", a management address)
// and resource pool "resgroup-1". `vnic` replaces the host's nic text.
void PutInfrastructure(FakeVSphere& server, const std::string& hostName = "esx1", const std::string& vnic = "")
{
    using V = FakeVSphere;
    server.PutObject("Datacenter", "dc-1", {{"name", V::Str("DC1")}, {"parent", V::Ref("Folder", "group-d1")}});
    server.PutObject("Folder", "group-v1", {{"name", V::Str("vm")}, {"parent", V::Ref("Datacenter", "dc-1")}});
    server.PutObject("Folder", "group-h1", {{"name", V::Str("host")}, {"parent", V::Ref("Datacenter", "dc-1")}});
    server.PutObject("ComputeResource", "domain-s1",
                     {{"name", V::Str(hostName)}, {"parent", V::Ref("Folder", "group-h1")}});
    server.PutObject("HostSystem", "host-1",
                     {{"name", V::Str(hostName)},
                      {"parent", V::Ref("ComputeResource", "domain-s1")},
                      {"config.network.portgroup", V::Arr("ArrayOfHostPortGroup", HostPortGroup("VM Network", "10", "vSwitch0"))},
                      {"config.network.vnic",
                       V::Arr("ArrayOfHostVirtualNic", vnic.empty() ? HostVnic("Management Network", "10.1.0.10") : vnic)}});
    server.PutObject("ResourcePool", "resgroup-1",
                     {{"name", V::Str("Resources")}, {"parent", V::Ref("ComputeResource", "domain-s1")}});
}

std::string MachineIp(uint32_t i) { return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

void PutMachine(FakeVSphere& server, uint32_t i)
{
    server.PutObject("VirtualMachine", "vm-" + std::to_string(i),
                     FakeVSphere::PoweredOnMachine("web" + std::to_string(i), MachineIp(i)));
}

}  // namespace

class VmJobTest : public VmSourceFixture {
protected:
    void SetUp() override
    {
        VmSourceFixture::SetUp();
        std::filesystem::create_directories(dir.Path() + "system/trust");
        dir.Write("system/trust/ca.pem", kestrin::test::TestCerts::Shared().ca.cert);
        pool = qrv_thread_pool_construct(nullptr, "vm test pool", 1, 4, nullptr, nullptr, 0);
        ASSERT_NE(nullptr, pool);
        vms->SetPool(pool);
        vms->m_bVmMonitorEnabled = 1;
        ASSERT_TRUE(vc.Start());
        src = AddServerSource("vc", vc.Port());
        ASSERT_NE(nullptr, src);
    }
    // A vCenter source for a server of this test, polled every second.
    qrv_vm_info_source* AddServerSource(const std::string& name, int port)
    {
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = 2;
        cfg.m_strName = name;
        cfg.m_strAddress = "127.0.0.1";
        cfg.m_strPort = std::to_string(port);
        cfg.m_strUserName = "root";
        cfg.m_strPassword = "secret";
        cfg.m_strUpdateInterval = "1";
        if (qrv_vm_info_parse_source_cfg(vms, &cfg) != 0)
            return nullptr;
        qrv_vm_info_source* source = vms->Source(1, vms->SourceCount(1) - 1);
        source->m_conn->m_ioTimeout = 30;
        return source;
    }
    void TearDown() override
    {
        vms->Stop();
        VmSourceFixture::TearDown();
        qrv_thread_pool_destruct(pool);
    }
    // One poll: a tick that queues the source's job, and its end.
    void PollOnce()
    {
        src->m_nextRun = 0;
        ASSERT_EQ(0, vms->SchedTick());
        ASSERT_TRUE(WaitFor([&] { return vms->JobsIdle(); }));
    }
    // The source's status was posted for the console.
    bool HasStatus(const std::string& status)
    {
        std::lock_guard<std::mutex> guard(devLink.lock);
        for (const auto& [name, text] : devLink.sourceStatuses) {
            if (name == "vc" && text == status)
                return true;
        }
        return false;
    }
    // The register and unregister tags of every address in the documents forwarded so far.
    std::map<std::string, std::vector<std::string>> ForwardedTags(bool reg)
    {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& doc : Forwarded()) {
            VmRegDoc parsed = ParseRegDoc(doc);
            for (const auto& [ip, tags] : reg ? parsed.reg : parsed.unreg)
                out[ip].insert(out[ip].end(), tags.begin(), tags.end());
        }
        return out;
    }
    size_t CountOps(const std::string& op)
    {
        std::vector<std::string> ops = vc.Ops();
        return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
    }
    bool ForwardedHas(const std::string& text)
    {
        for (const std::string& doc : Forwarded()) {
            if (doc.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    qrv_thread_pool* pool = nullptr;
    qrv_vm_info_source* src = nullptr;
    FakeVSphere vc{FakeVSphere::Kind::VCenter};
};

TEST_F(VmJobTest, PollsRegisterAndReportStatus)
{
    vc.SetUpdates("", "1", Host("enter", "esx1") + Machine("enter", "vm-1", "web01", "10.2.0.1"));
    vc.SetUpdates("1", "2", Machine("modify", "vm-1", "web02", "10.2.0.1"));
    PollOnce();
    EXPECT_TRUE(ForwardedHas("<member>vmname.web01</member>"));
    EXPECT_TRUE(ForwardedHas("<member>hostname.esx1</member>"));
    EXPECT_TRUE(HasStatus("Connected"));
    EXPECT_GT(src->m_nextRun, 0u);
    // Not due yet: no job.
    ASSERT_EQ(0, vms->SchedTick());
    EXPECT_TRUE(vms->JobsIdle());
    PollOnce();
    EXPECT_TRUE(ForwardedHas("<member>vmname.web02</member>"));
    EXPECT_EQ("2", src->m_conn->m_version);
}

TEST_F(VmJobTest, AFailedConnectIsReportedAndRetriedLater)
{
    vc.FailNext("Login", FakeVSphere::Fault::InvalidLogin);
    PollOnce();
    EXPECT_TRUE(HasStatus("failed to create login session"));
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    EXPECT_GE(src->m_nextRun, now + 100);  // two minutes after a failed connect
    PollOnce();
    EXPECT_EQ(1u, src->m_conn->m_connected);
}

TEST_F(VmJobTest, AFailedPollResynchronisesInFull)
{
    vc.SetUpdates("", "1", Host("enter", "esx1") + Machine("enter", "vm-1", "web01", "10.2.0.1"));
    PollOnce();
    // The next set cannot be applied (its host text is broken): everything is asked for again.
    vc.SetUpdates("1", "2",
                  FakeVSphere::Object("modify", "HostSystem", "host-1",
                                      {{"config.network.vnic", FakeVSphere::Arr("ArrayOfHostVirtualNic", "junk")}}) +
                      Machine("modify", "vm-1", "lost-rename", "10.2.0.1"));
    vc.SetUpdates("", "3", Host("enter", "esx1") + Machine("enter", "vm-1", "lost-rename", "10.2.0.1"));
    PollOnce();
    EXPECT_EQ("", src->m_conn->m_version);
    PollOnce();
    EXPECT_EQ("3", src->m_conn->m_version);
    EXPECT_TRUE(ForwardedHas("<member>vmname.lost-rename</member>"));
}

TEST_F(VmJobTest, ALostSessionIsRebuilt)
{
    vc.SetUpdates("", "1", Host("enter", "esx1") + Machine("enter", "vm-1", "web01", "10.2.0.1"));
    PollOnce();
    vc.DropSessions();  // the server restarted
    vc.SetUpdates("", "7", Host("enter", "esx1") + Machine("enter", "vm-1", "after-restart", "10.2.0.1"));
    PollOnce();  // NotAuthenticated: logged out
    EXPECT_EQ(0u, src->m_conn->m_connected);
    PollOnce();  // connected again, everything asked for
    EXPECT_EQ("7", src->m_conn->m_version);
    EXPECT_TRUE(ForwardedHas("<member>vmname.after-restart</member>"));
}

TEST_F(VmJobTest, ASilentSourceAgesOutAndComesBack)
{
    vc.SetUpdates("", "1", Host("enter", "esx1") + Machine("enter", "vm-1", "web01", "10.2.0.1"));
    PollOnce();
    ASSERT_FALSE(StoreTags("10.2.0.1").empty());
    src->m_timeoutEnabled = 1;
    src->m_timeout = 3600;
    src->m_lastUpdate -= 7200;  // silent for two hours
    vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::RuntimeFault);
    ClearRecords();
    PollOnce();
    EXPECT_TRUE(ForwardedHas("<entry ip=\"10.2.0.1\"/>"));
    EXPECT_TRUE(StoreTags("10.2.0.1").empty());
    EXPECT_EQ(1u, src->m_tree->m_count);
    // It answers again: the whole inventory comes back.
    PollOnce();
    EXPECT_FALSE(StoreTags("10.2.0.1").empty());
}

TEST_F(VmJobTest, StopCutsAStalledCallShort)
{
    // Longer than the stop waits for jobs: only cutting the call short ends the job in time.
    src->m_conn->m_ioTimeout = 300;
    vc.SetUpdates("", "1", Host("enter", "esx1"));
    PollOnce();
    vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::Stall);
    src->m_nextRun = 0;
    ASSERT_EQ(0, vms->SchedTick());
    ASSERT_TRUE(WaitFor([&] { return vc.Requests().size() >= 6; }));
    vms->Stop();
    EXPECT_TRUE(vms->JobsIdle());
    // Stopped: nothing more is queued.
    src->m_nextRun = 0;
    ASSERT_EQ(0, vms->SchedTick());
    EXPECT_TRUE(vms->JobsIdle());
}

TEST_F(VmJobTest, AFullResyncAfterAFailedSetDropsAMachineDeletedInIt)
{
    PutInfrastructure(vc);
    PutMachine(vc, 1);
    PutMachine(vc, 2);
    PollOnce();
    ASSERT_FALSE(StoreTags(MachineIp(2)).empty());
    // The next set cannot be applied (the host's nic text is broken) and holds vm-2's leave.
    PutInfrastructure(vc, "esx1", "junk");
    vc.RemoveObject("vm-2");
    PollOnce();
    EXPECT_EQ("", src->m_conn->m_version);
    ASSERT_NE(nullptr, qrv_vmware_mo_find(src, "vm-2"));
    // The whole inventory comes again, without vm-2: it is unregistered everywhere.
    PutInfrastructure(vc);
    ClearRecords();
    PollOnce();
    EXPECT_EQ(nullptr, qrv_vmware_mo_find(src, "vm-2"));
    EXPECT_TRUE(ForwardedHas("<entry ip=\"" + MachineIp(2) + "\"/>"));
    EXPECT_TRUE(StoreTags(MachineIp(2)).empty());
    EXPECT_FALSE(ForwardedHas("<entry ip=\"" + MachineIp(1) + "\"/>"));
    EXPECT_FALSE(StoreTags(MachineIp(1)).empty());
    EXPECT_NE(nullptr, qrv_vmware_mo_find(src, "host-1"));
}

TEST_F(VmJobTest, AFullResyncAfterAServerRestartDropsAMachineDeletedMeanwhile)
{
    PutInfrastructure(vc);
    PutMachine(vc, 1);
    PutMachine(vc, 2);
    PollOnce();
    ASSERT_FALSE(StoreTags(MachineIp(2)).empty());
    vc.RemoveObject("vm-2");
    vc.Restart();
    PollOnce();  // the session is unknown now: rebuilt
    EXPECT_EQ(0u, src->m_conn->m_connected);
    // The status tells why, not that the log-out of the lost session failed.
    EXPECT_TRUE(HasStatus("failed to get updates"));
    EXPECT_FALSE(HasStatus("failed to clear login session"));
    ClearRecords();
    PollOnce();
    EXPECT_EQ(nullptr, qrv_vmware_mo_find(src, "vm-2"));
    EXPECT_TRUE(ForwardedHas("<entry ip=\"" + MachineIp(2) + "\"/>"));
    EXPECT_TRUE(StoreTags(MachineIp(2)).empty());
    EXPECT_FALSE(StoreTags(MachineIp(1)).empty());
}

TEST_F(VmJobTest, ATruncatedFirstSyncJoinsEveryMachineToItsHost)
{
    // 600 machines, then their host and the rest, as the server orders them; at most 200
    // objects a reply.
    vc.pageLimit = 200;
    constexpr uint32_t kMachines = 600;
    for (uint32_t i = 0; i < kMachines; ++i)
        PutMachine(vc, i);
    PutInfrastructure(vc);
    PollOnce();
    EXPECT_EQ(4u, CountOps("WaitForUpdatesEx"));  // one poll reads the set to its end
    std::map<std::string, std::vector<std::string>> reg = ForwardedTags(true);
    ASSERT_EQ(kMachines, reg.size());
    for (const auto& [ip, tags] : reg) {
        EXPECT_THAT(tags, Contains("hostname.esx1")) << ip;
        EXPECT_THAT(tags, Contains("datacenter.DC1")) << ip;
        EXPECT_THAT(tags, Contains("resource-pool.Resources")) << ip;
        EXPECT_THAT(tags, Contains("portgroup.VM Network")) << ip;
    }
    // A later rename of the host reaches every machine below it.
    PutInfrastructure(vc, "esx2");
    ClearRecords();
    PollOnce();
    reg = ForwardedTags(true);
    std::map<std::string, std::vector<std::string>> unreg = ForwardedTags(false);
    EXPECT_EQ(kMachines, reg.size());
    for (const auto& [ip, tags] : reg) {
        EXPECT_THAT(tags, Contains("hostname.esx2")) << ip;
        EXPECT_THAT(unreg[ip], Contains("hostname.esx1")) << ip;
    }
}

TEST_F(VmJobTest, AFailedRegistrationKeepsTheVersion)
{
    PutInfrastructure(vc);
    PutMachine(vc, 1);
    rec.refuseForwards = 1;
    PollOnce();
    EXPECT_TRUE(Forwarded().empty());
    const std::string version = src->m_conn->m_version;
    EXPECT_NE("", version);  // the retry list covers the machine; the set is not asked again
    PollOnce();
    EXPECT_THAT(vc.Requests().back().body, HasSubstr("<vw1:version>" + version + "</vw1:version>"));
    EXPECT_TRUE(ForwardedHas("<member>vmname.web1</member>"));
}

TEST_F(VmJobTest, RequestFlagsAreHandledAndCleared)
{
    PutInfrastructure(vc);
    PollOnce();
    const auto notDue = [&] { src->m_nextRun = static_cast<uint32_t>(time(nullptr)) + 1000; };
    // Each flag is taken once: the next tick finds the source not due.
    struct Case {
        uint32_t qrv_vm_info_source::*flag;
        const char* name;
        bool makesDue;  // a reset and a full resync are due at once, the others at the next poll
    } cases[] = {{&qrv_vm_info_source::m_refresh, "refresh", false},
                 {&qrv_vm_info_source::m_fullResync, "full resync", true},
                 {&qrv_vm_info_source::m_reset, "reset", true},
                 {&qrv_vm_info_source::m_reconnect, "reconnect", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vc.ClearRequests();
        notDue();
        if (!c.makesDue)
            src->m_nextRun = 0;
        src->*c.flag = 1;
        ASSERT_EQ(0, vms->SchedTick());
        ASSERT_TRUE(WaitFor([&] { return vms->JobsIdle(); }));
        EXPECT_EQ(0u, src->*c.flag);
        const std::vector<std::string> ops = vc.Ops();
        if (c.flag == &qrv_vm_info_source::m_refresh) {
            // Everything is asked for again.
            EXPECT_THAT(vc.Requests().back().body, ::testing::ContainsRegex("<vw1:version>\\s*</vw1:version>|<vw1:version/>"));
        } else if (c.flag == &qrv_vm_info_source::m_reset) {
            // Logged out and in again, with no update request in that job.
            EXPECT_THAT(ops, ::testing::ElementsAre("Logout", "RetrieveServiceContent", "Login", "CreateContainerView",
                                                    "CreateFilter"));
            EXPECT_EQ(1u, src->m_conn->m_connected);
        } else if (c.flag == &qrv_vm_info_source::m_reconnect) {
            EXPECT_THAT(ops, ::testing::ElementsAre("Logout"));
            EXPECT_EQ(0u, src->m_conn->m_connected);
            EXPECT_GE(src->m_nextRun, static_cast<uint32_t>(time(nullptr)) + 100);
        }
        notDue();
        ASSERT_EQ(0, vms->SchedTick());
        EXPECT_TRUE(vms->JobsIdle());
    }
}

TEST_F(VmJobTest, CleanUpLogsSilentServersOutUnderOneDeadline)
{
    FakeVSphere other{FakeVSphere::Kind::VCenter};
    ASSERT_TRUE(other.Start());
    qrv_vm_info_source* src2 = AddServerSource("vc2", other.Port());
    ASSERT_NE(nullptr, src2);
    PollOnce();  // both sources are due and connect
    ASSERT_EQ(1u, src->m_conn->m_connected);
    ASSERT_EQ(1u, src2->m_conn->m_connected);
    // Both servers now take every request and never answer.
    vc.SetSilent(true);
    other.SetSilent(true);
    vc.ClearRequests();
    other.ClearRequests();
    const auto start = std::chrono::steady_clock::now();
    vms->Stop();
    vms->Cleanup();
    const auto took = std::chrono::steady_clock::now() - start;
    // One short deadline for both, not a time-out each (30 s here, a minute by default).
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_THAT(vc.Ops(), ElementsAre("Logout"));
    EXPECT_THAT(other.Ops(), ElementsAre("Logout"));
    vc.SetSilent(false);
    other.SetSilent(false);
}

// Every path that asks for everything again keeps the session: each must start from a new
// filter, since a server (vcsim) answers the empty version again on the same filter with a set
// that names nothing. Not one machine may be unregistered, then or in the polls after.
TEST_F(VmJobTest, AFullResyncOnTheSameSessionKeepsEveryMachine)
{
    constexpr uint32_t kMachines = 200;
    vc.pageLimit = 150;
    PutInfrastructure(vc);
    for (uint32_t i = 0; i < kMachines; ++i)
        PutMachine(vc, i);
    PollOnce();
    ASSERT_EQ(kMachines, ForwardedTags(true).size());
    const struct {
        const char* name;
        std::function<void()> cause;
    } paths[] = {
        {"refresh", [&] { src->m_refresh = 1; }},
        {"a set the tree could not take", [&] { PutInfrastructure(vc, "esx1", "junk"); }},
        {"a failure after the first piece",
         [&] {
             for (uint32_t i = 0; i < kMachines; ++i)
                 PutMachine(vc, i);  // a change of every machine: two pieces
             vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::Drop, 1, 1);
         }},
        {"the age-out",
         [&] {
             src->m_timeoutEnabled = 1;
             src->m_timeout = 3600;
             src->m_lastUpdate -= 7200;
             vc.FailNext("WaitForUpdatesEx", FakeVSphere::Fault::RuntimeFault);
         }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        vc.ClearRequests();
        path.cause();
        PollOnce();
        PutInfrastructure(vc);
        src->m_timeoutEnabled = 0;
        PollOnce();
        EXPECT_EQ(1u, CountOps("DestroyPropertyFilter"));
        EXPECT_EQ(2u, CountOps("CreateFilter") + CountOps("DestroyPropertyFilter"));
        EXPECT_EQ(1u, src->m_conn->m_connected) << "the same session";
        for (int poll = 0; poll < 3; ++poll)
            PollOnce();
        for (uint32_t i = 0; i < kMachines; ++i) {
            ASSERT_FALSE(StoreTags(MachineIp(i)).empty()) << MachineIp(i);
            ASSERT_NE(nullptr, qrv_vmware_mo_find(src, ("vm-" + std::to_string(i)).c_str()));
        }
    }
}

// A server that comes back without datacenters names only its root folder to a new filter (or
// session), or nothing at all: that is its whole inventory, so every machine goes, unregistered
// in the store and at the firewalls, with one Info line for the lot.
TEST_F(VmJobTest, AnEmptiedServerUnregistersEveryMachine)
{
    constexpr uint32_t kMachines = 200;
    const struct {
        const char* name;
        std::function<void()> empty;
    } paths[] = {
        {"a restart without datacenters", [&] { vc.ClearInventory(); vc.Restart(); }},
        {"the inventory removed, then a full resync on the session",
         [&] {
             vc.ClearInventory();
             src->m_refresh = 1;
         }},
        // Last: the scripted answers stay.
        {"a new filter's set that names no object",
         [&] {
             vc.SetUpdates("", "empty", "");
             vc.SetUpdates("empty", "empty", "");
             src->m_refresh = 1;
         }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        PutInfrastructure(vc);
        for (uint32_t i = 0; i < kMachines; ++i)
            PutMachine(vc, i);
        PollOnce();
        for (uint32_t i = 0; i < kMachines; ++i)
            ASSERT_FALSE(StoreTags(MachineIp(i)).empty()) << MachineIp(i);
        kestrin::test::LogCapture log(KA_LOG_LEVEL_INFO);
        ClearRecords();
        path.empty();
        for (int poll = 0; poll < 3; ++poll)
            PollOnce();
        ASSERT_EQ(1u, src->m_conn->m_connected);
        std::map<std::string, std::vector<std::string>> unreg;
        for (const std::string& doc : Forwarded()) {
            for (const auto& [ip, tags] : ParseRegDoc(doc).unreg)
                unreg[ip] = tags;
        }
        uint32_t stored = 0, kept = 0, inTree = 0;
        for (uint32_t i = 0; i < kMachines; ++i) {
            stored += StoreTags(MachineIp(i)).empty() ? 0 : 1;
            kept += unreg.count(MachineIp(i)) != 0 ? 0 : 1;
            inTree += qrv_vmware_mo_find(src, ("vm-" + std::to_string(i)).c_str()) != nullptr ? 1 : 0;
        }
        EXPECT_EQ(0u, stored) << "machines still in the store";
        EXPECT_EQ(0u, kept) << "machines the firewalls were not told to unregister";
        EXPECT_EQ(0u, inTree) << "machines still in the tree";
        EXPECT_EQ(nullptr, qrv_vmware_mo_find(src, "host-1"));
        EXPECT_EQ(0u, qrv_vm_monitored_count());
        EXPECT_EQ(1u, log.Count("removed 200 virtual machines")) << log.Text();
    }
}

// A server that marks every reply truncated: the set is bounded in bytes and in time as well as
// in replies, and a set past a bound fails and the session is built again.
TEST_F(VmJobTest, AnEndlessSetIsBoundedInBytesAndTime)
{
    PollOnce();
    ASSERT_EQ(1u, src->m_conn->m_connected);
    const struct {
        const char* name;
        size_t objectBytes, pageLimit;
        uint32_t delayMs;
        uint64_t budget;
        uint32_t deadline;
    } cases[] = {
        {"byte budget over many replies", 1000, 50, 0, 256 * 1024, 600},
        {"byte budget within one reply", 100000, 20, 0, 256 * 1024, 600},
        {"deadline", 100, 5, 300, QRV_VMWARE_SET_BYTE_BUDGET, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vc.endlessPieceObjectBytes = c.objectBytes;
        vc.pageLimit = c.pageLimit;
        vc.updatesDelayMs = c.delayMs;
        src->m_conn->m_setByteBudget = c.budget;
        src->m_conn->m_setDeadline = c.deadline;
        vc.ClearRequests();
        PollOnce();
        EXPECT_LE(CountOps("WaitForUpdatesEx"), 8u);
        EXPECT_EQ(1u, CountOps("Logout"));
        EXPECT_EQ(0u, src->m_conn->m_connected);
        EXPECT_TRUE(HasStatus("failed to get updates"));
        EXPECT_EQ(nullptr, src->m_conn->m_lastUpdate);
        vc.endlessPieceObjectBytes = 0;
        vc.updatesDelayMs = 0;
        PollOnce();  // a new session
        ASSERT_EQ(1u, src->m_conn->m_connected);
    }
}
