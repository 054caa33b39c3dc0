// The service thread: polls the syslog listener's sockets, hands ready ones over, ticks the VM
// scheduler and ends on the stop flag.
#include "KaService/Service/KaServiceThread.h"
#include "KaService/Service/ServiceGlobals.h"
#include "common/platform/Sync.h"
#include "common/runtime/ListenSocket.h"
#include "tests/KaService/support/KaConfigFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A listener with one UDP socket; records what the service thread hands it and drains it.
class FakeSyslog : public CKaSyslogIf {
public:
    void GetListenSockets(int socks[4]) const override
    {
        socks[0] = -1;
        socks[1] = -1;
        socks[2] = m_udp;
        socks[3] = m_udp;  // a socket is polled once however often it is listed
    }
    // A busy socket (its job "runs") is left out, as the listener does.
    void GetIdleListenSockets(int socks[4]) const override
    {
        GetListenSockets(socks);
        if (m_busy.load())
            socks[2] = socks[3] = -1;
        m_passes.fetch_add(1);
    }
    int PollWakeFd() const override { return m_wake->PollFd(); }
    void AckPollWake() override
    {
        m_wake->Reset();
        m_acks.fetch_add(1);
    }
    void ForEachIdleConnection(const std::function<void(int)>& fn) const override
    {
        for (int fd : m_idle)
            fn(fd);
    }
    void ServiceSetFDs(const KaSocketSet& ready) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (unsigned i = 0; i < ready.m_count; ++i) {
            m_handed.push_back(ready.m_fds[i]);
            char buf[64];
            while (recv(ready.m_fds[i], buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
        }
    }
    size_t Handed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handed.size();
    }

    int m_udp = -1;
    std::atomic<bool> m_busy{false};
    mutable std::atomic<int> m_passes{0};
    std::atomic<int> m_acks{0};
    std::unique_ptr<kestrin::Event> m_wake = kestrin::Event::Create(false, false);
    std::vector<int> m_idle;
    std::mutex m_mutex;
    std::vector<int> m_handed;
};

class ServiceThread : public KaConfigFixture {
protected:
    // Opens the fake listener's UDP socket (the test closes it) and a sender; Send sends one
    // datagram to it.
    void OpenUdp()
    {
        int event = -1;
        ASSERT_EQ(CreateListenSocket(AF_INET, "0", &syslog.m_udp, &event, KA_SOCKET_UDP, 0), 0);
        socklen_t len = sizeof(to);
        ASSERT_EQ(getsockname(syslog.m_udp, reinterpret_cast<sockaddr*>(&to), &len), 0);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
    }
    void Send()
    {
        const char msg[] = "<13>login user=bob ip=10.0.0.1";
        ASSERT_GT(sendto(sender, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)),
                  0);
    }
    void TearDown() override
    {
        if (sender >= 0)
            close(sender);
        g_pSyslog = nullptr;
        KaConfigFixture::TearDown();
    }
    FakeSyslog syslog;
    sockaddr_in to{};
    int sender = -1;
};

template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST_F(ServiceThread, HandsReadySocketsToTheListenerAndStops)
{
    ASSERT_EQ(Load(Doc("<general-settings><syslog-listening enabled=\"1\"/></general-settings>"
                       "<vmmonitor-settings><vmsource-entry name=\"v\" type=\"VMware-ESXi\"/>"
                       "</vmmonitor-settings>")),
              0);
    ASSERT_EQ(g_pCfg->m_general.m_bSyslogEnabled, 1);
    ASSERT_EQ(vm.m_bVmMonitorEnabled, 1u);
    OpenUdp();
    g_pSyslog = &syslog;

    std::thread t([&] { KaServiceThread(&svc); });
    Send();
    EXPECT_TRUE(WaitFor([&] { return syslog.Handed() >= 1; }));
    EXPECT_TRUE(WaitFor([&] { return vm.m_ticks.load() >= 2; }));

    svc.m_bStop = 1;
    t.join();
    EXPECT_EQ(syslog.m_handed.front(), syslog.m_udp);
    std::string log = dir.Log();
    EXPECT_NE(log.find("KaServiceThread: Started\r\n"), std::string::npos);
    EXPECT_NE(log.find("SyslogServerThread: Stopped\r\n"), std::string::npos);
    close(syslog.m_udp);
}

// A socket whose job runs stays readable; leaving it out must not make the thread spin, and the
// job's wake-up must bring it back into the poll.
TEST_F(ServiceThread, BusySocketWaitsForTheWakeUpWithoutSpinning)
{
    g_pCfg->m_general.m_bSyslogEnabled = 1;
    OpenUdp();
    Send();
    syslog.m_busy = true;
    g_pSyslog = &syslog;
    std::thread t([&] { KaServiceThread(&svc); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(syslog.Handed(), 0u);
    EXPECT_LE(syslog.m_passes.load(), 2);  // one poll of up to a second, not a loop

    syslog.m_busy = false;
    ASSERT_EQ(syslog.m_wake->Set(), 0);  // the job ended
    EXPECT_TRUE(WaitFor([&] { return syslog.Handed() >= 1; }));
    EXPECT_GE(syslog.m_acks.load(), 1);
    svc.m_bStop = 1;
    t.join();
    EXPECT_EQ(syslog.m_handed.front(), syslog.m_udp);
    EXPECT_EQ(dir.Log().find("KaServiceThread: Empty FDs"), std::string::npos);
    close(syslog.m_udp);
}

TEST_F(ServiceThread, SetServiceFdsCapsTheSetAndSkipsADisabledListener)
{
    g_pCfg->m_general.m_bSyslogEnabled = 1;
    syslog.m_udp = 3;
    for (int fd = 100; fd < 200; ++fd)
        syslog.m_idle.push_back(fd);
    g_pSyslog = &syslog;
    KaSocketSet set;
    int maxFd = -1;
    SetServiceFds(set, maxFd);
    EXPECT_EQ(set.m_count, KaSocketSet::kMaxSockets);
    EXPECT_EQ(set.m_fds[0], 3);
    EXPECT_EQ(maxFd, 162);
    EXPECT_EQ(vm.m_ticks.load(), 0);  // no VM source configured

    g_pCfg->m_general.m_bSyslogEnabled = 0;
    set.Clear();
    SetServiceFds(set, maxFd);
    EXPECT_EQ(set.m_count, 0u);
}

TEST_F(ServiceThread, VmSourcesOnlyTickOncePerSecond)
{
    vm.m_count = 1;
    vm.m_bVmMonitorEnabled = 1;
    std::thread t([&] { KaServiceThread(&svc); });
    EXPECT_TRUE(WaitFor([&] { return vm.m_ticks.load() >= 2; }));
    svc.m_bStop = 1;
    t.join();
    EXPECT_NE(dir.Log().find("KaServiceThread: Empty FDs\r\n"), std::string::npos);
}

}  // namespace

namespace {

// VM sources whose scheduler tick can be held, as a tick stuck in a slow job would be.
class HeldVMSources : public CountingVMSources {
public:
    int SchedTick() override
    {
        entered.store(true);
        release->Wait(kestrin::INFINITE);
        return CountingVMSources::SchedTick();
    }
    std::atomic<bool> entered{false};
    std::unique_ptr<kestrin::Event> release = kestrin::Event::Create(true, false);
};

// The stop event of the service, for one test.
struct StopEvent {
    StopEvent() { g_evStop = kestrin::Event::Create(true, false).release(); }
    ~StopEvent()
    {
        delete g_evStop;
        g_evStop = nullptr;
    }
};

TEST_F(ServiceThread, EndsOnTheStopEventAlone)
{
    struct Case {
        const char* name;
        bool syslogSocket;
    };
    for (const Case& c : {Case{"VM sources only", false}, Case{"polling a syslog socket", true}}) {
        SCOPED_TRACE(c.name);
        StopEvent stop;
        vm.m_count = 1;
        vm.m_bVmMonitorEnabled = 1;
        if (c.syslogSocket) {
            g_pCfg->m_general.m_bSyslogEnabled = 1;
            OpenUdp();
            g_pSyslog = &syslog;
        }
        svc.m_bStop = 0;
        auto t = kestrin::Thread::Start([&] { KaServiceThread(&svc); });
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(WaitFor([&] { return vm.m_ticks.load() >= 1; }));
        // The main loop has not seen the stop yet: the event alone ends the thread.
        g_evStop->Set();
        EXPECT_EQ(t->Join(30000), kestrin::WAIT_OBJECT_0);
        svc.m_bStop = 1;
        t->Join(kestrin::INFINITE);
        g_pSyslog = nullptr;
        if (c.syslogSocket) {
            close(syslog.m_udp);
            close(sender);
            sender = -1;
        }
    }
}

TEST_F(ServiceThread, StopWaitsForAThreadThatMissesItsWait)
{
    HeldVMSources held;
    held.m_count = 1;
    held.m_bVmMonitorEnabled = 1;
    g_VMSources = &held;
    svc.m_hServiceThread = kestrin::Thread::Start([this] { KaServiceThread(&svc); });
    ASSERT_NE(svc.m_hServiceThread, nullptr);
    ASSERT_TRUE(WaitFor([&] { return held.entered.load(); }));

    // The thread is held past the stop's wait of 3 seconds.
    std::atomic<bool> endedWhenStopReturned{false};
    auto stopper = kestrin::Thread::Start([&] {
        svc.Stop();
        endedWhenStopReturned = svc.m_hServiceThread == nullptr || svc.m_hServiceThread->HasEnded();
    });
    ASSERT_TRUE(WaitFor([&] { return dir.Log().find("KaService thread stop timeout!") !=
                                     std::string::npos; },
                        60000));
    held.release->Set();
    stopper->Join(kestrin::INFINITE);
    EXPECT_TRUE(endedWhenStopReturned) << "Stop returned while the service thread still ran";
    svc.m_hServiceThread.reset();
    g_VMSources = &vm;
}

}  // namespace
