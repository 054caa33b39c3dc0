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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using kestrin::test::FakeVSphere;
using ::testing::Contains;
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
        kestrin::CConfigVMSource cfg;
        cfg.m_nType = 2;
        cfg.m_strName = "vc";
        cfg.m_strAddress = "127.0.0.1";
        cfg.m_strPort = std::to_string(vc.Port());
        cfg.m_strUserName = "root";
        cfg.m_strPassword = "secret";
        cfg.m_strUpdateInterval = "1";
        ASSERT_EQ(0, qrv_vm_info_parse_source_cfg(vms, &cfg));
        src = vms->Source(1, 0);
        src->m_conn->m_ioTimeout = 30;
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
