// The syslog listener over loopback: TCP and UDP senders, IPv4 and IPv6, FIELD and REGEX
// profiles, refused senders, the connection limit and hostile streams. The listener runs with
// the service thread and real pools; a recording host stands in for the mapping table and the
// firewall link.
#include "KaService/Service/KaServiceThread.h"
#include "KaService/Monitors/Syslog/KaSyslog.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_thread_pool.h"
#include "tests/KaService/support/KaConfigFixture.h"
#include "tests/KaService/support/SyslogSender.h"
#include "tests/KaService/support/SyslogTestHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace kestrin::test;

namespace {

const char* kProfiles =
    "<syslog-profiles>\r\n"
    "<field-identifier name=\"FIn\" event-string=\"Login\" address-delimiter=\"\\s\" "
    "address-prefix=\"ip=\" username-delimiter=\"\\s\" username-prefix=\"user=\" "
    "address-per-log=\"2\"/>\r\n"
    "<field-identifier name=\"FOut\" event-string=\"Logout\" address-delimiter=\"\\s\" "
    "address-prefix=\"ip=\" username-delimiter=\"\\s\" username-prefix=\"user=\" "
    "address-per-log=\"1\"/>\r\n"
    "<regex-identifier name=\"RIn\" event-regex=\"accepted\" address-regex=\"from ([0-9a-f.:]+)\" "
    "username-regex=\"(for|user) (\\w+)\"/>\r\n"
    "</syslog-profiles>\r\n";

std::string Server(const std::string& name, const std::string& addr)
{
    return "<server-entry name=\"" + name + "\" type=\"syslog\" address=\"" + addr +
           "\" default-domain=\"corp\">\r\n"
           "<syslog-parse-profile profile-name=\"FOut\" profile-type=\"Logout\"/>\r\n"
           "<syslog-parse-profile profile-name=\"FIn\" profile-type=\"Login\"/>\r\n"
           "<syslog-parse-profile profile-name=\"RIn\" profile-type=\"Login\"/>\r\n"
           "</server-entry>\r\n";
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class SyslogListener : public KaConfigFixture {
protected:
    void StartListener(const std::string& extraSections = "")
    {
        ASSERT_EQ(Load(Doc("<general-settings><syslog-listening enabled=\"1\" syslog-port=\"0\"/>"
                           "<timeout enabled=\"1\" entry-timeout=\"30\"/></general-settings>\r\n" +
                           std::string(kProfiles) + "<server-settings>\r\n" +
                           Server("v4", "127.0.0.1") + Server("v6", "::1") +
                           "</server-settings>\r\n" + extraSections)),
                  0);
        svcPool = qrv_thread_pool_construct(nullptr, "svc pool", 4, 50, nullptr, nullptr, 0);
        bigPool = qrv_thread_pool_construct(nullptr, "svc big stack", 2, 8, nullptr, nullptr,
                                            8u << 20);
        syslog = CKaSyslog::CreateInstance();
        ASSERT_NE(syslog, nullptr);
        syslog->SetHost(&host, svcPool, bigPool);
        ASSERT_EQ(syslog->Init(), 0);
        EXPECT_EQ(syslog->GetTimeout(), 1800u);
        ASSERT_EQ(syslog->Start(), 0);
        int socks[4];
        syslog->GetListenSockets(socks);
        for (int i = 0; i < 4; ++i)
            ports[i] = socks[i] >= 0 ? BoundPort(socks[i]) : -1;
        g_pSyslog = syslog;
        svc.m_bStop = 0;
        thread = kestrin::Thread::Start([this] { KaServiceThread(&svc); });
    }

    void TearDown() override
    {
        if (syslog != nullptr) {
            svc.m_bStop = 1;
            if (thread != nullptr)
                thread->Join(5000);
            syslog->Stop();
            g_pSyslog = nullptr;
            CKaSyslog::Destroy(syslog);
        }
        if (svcPool != nullptr)
            qrv_thread_pool_destruct(svcPool);
        if (bigPool != nullptr)
            qrv_thread_pool_destruct(bigPool);
        KaConfigFixture::TearDown();
    }

    std::string Mapped(const std::string& addr)
    {
        auto t = host.Table();
        auto it = t.find(addr);
        return it == t.end() ? std::string() : it->second;
    }

    RecordingSyslogHost host;
    qrv_thread_pool* svcPool = nullptr;
    qrv_thread_pool* bigPool = nullptr;
    CKaSyslog* syslog = nullptr;
    std::unique_ptr<kestrin::Thread> thread;
    int ports[4] = {-1, -1, -1, -1};  // TCP v4, TCP v6, UDP v4, UDP v6
};

// A listener whose stop event could not be made (Init failed) starts no server thread.
TEST(SyslogListenerStart, NoServerThreadWithoutItsStopEvent)
{
    CKaSyslog* syslog = CKaSyslog::CreateInstance();
    ASSERT_NE(syslog, nullptr);
    syslog->SetPort("0");  // any free port: only the missing event stops the start
    EXPECT_EQ(syslog->Start(), -1);
    syslog->Stop();
    CKaSyslog::Destroy(syslog);
}

TEST_F(SyslogListener, TcpLoginsAndLogoutsWithStatuses)
{
    StartListener();
    int fd = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    ASSERT_GE(fd, 0);
    SendAll(fd, "<13>Login user=Bob ip=10.0.0.1 ip=10.0.0.2\n");
    std::string regex = "<13>sshd: accepted for carol from 10.0.0.3";
    SendAll(fd, std::to_string(regex.size()) + " " + regex);
    ASSERT_TRUE(WaitFor([&] { return Mapped("10.0.0.3") == "corp\\carol"; }));
    EXPECT_EQ(Mapped("10.0.0.1"), "corp\\bob");
    EXPECT_EQ(Mapped("10.0.0.2"), "corp\\bob");
    EXPECT_EQ(host.TimeoutOf("10.0.0.1"), 1800u);

    SendAll(fd, "<13>Logout user=bob ip=10.0.0.1\n");
    ASSERT_TRUE(WaitFor([&] { return Mapped("10.0.0.1").empty(); }));
    EXPECT_EQ(Mapped("10.0.0.2"), "corp\\bob");

    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string name = "127.0.0.1 : " + std::to_string(ntohs(local.sin_port));
    close(fd);
    ASSERT_TRUE(WaitFor([&] { return syslog->GetConnCount() == 0; }));
    auto statuses = host.Statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], std::make_pair(name, std::string("Connected")));
    EXPECT_EQ(statuses[1], std::make_pair(name, std::string("Disconnected")));
}

TEST_F(SyslogListener, UdpDatagramsOverIpv4AndIpv6)
{
    StartListener();
    int fd4 = ConnectLoopback(AF_INET, SOCK_DGRAM, ports[2]);
    ASSERT_GE(fd4, 0);
    SendAll(fd4, "<13>Login user=amy ip=10.1.0.1\r\n<13>sshd accepted user dan from 10.1.0.2\n"
                 "<13>Login user=eve ip=10.1.0.3");
    ASSERT_TRUE(WaitFor([&] { return host.Table().size() == 3; }));
    EXPECT_EQ(Mapped("10.1.0.1"), "corp\\amy");
    EXPECT_EQ(Mapped("10.1.0.2"), "corp\\dan");
    SendAll(fd4, "<13>Logout user=amy ip=10.1.0.1");
    ASSERT_TRUE(WaitFor([&] { return Mapped("10.1.0.1").empty(); }));
    close(fd4);

    if (ports[3] < 0)
        GTEST_SKIP() << "no IPv6 on this machine";
    int fd6 = ConnectLoopback(AF_INET6, SOCK_DGRAM, ports[3]);
    ASSERT_GE(fd6, 0);
    SendAll(fd6, "<13>sshd accepted for fay from 2001:db8::9");
    ASSERT_TRUE(WaitFor([&] { return Mapped("2001:db8::9") == "corp\\fay"; }));
    int tcp6 = ConnectLoopback(AF_INET6, SOCK_STREAM, ports[1]);
    ASSERT_GE(tcp6, 0);
    SendAll(tcp6, "<13>Login user=gus ip=10.1.0.9\n");
    ASSERT_TRUE(WaitFor([&] { return Mapped("10.1.0.9") == "corp\\gus"; }));
    close(fd6);
    close(tcp6);
}

// A full UDP ring while its drain is held up: a datagram that finds no room is dropped at
// once and counted, so the socket is read on without a stall; once the drain goes on, every
// datagram sent was either parsed into the table or counted as dropped.
TEST_F(SyslogListener, FullUdpRingDropsAtOnceWhileItsDrainRuns)
{
    StartListener();
    int socks[4];
    syslog->GetListenSockets(socks);
    int fd = ConnectLoopback(AF_INET, SOCK_DGRAM, ports[2]);
    ASSERT_GE(fd, 0);
    int sent = 0;
    // Sent one at a time, so the kernel never drops one for a full socket buffer: the next goes
    // once the listener has taken this one off the socket, which must happen by the deadline.
    auto login = [&](const std::string& padding, std::chrono::steady_clock::time_point deadline) {
        const std::string ip = "10.4." + std::to_string(sent / 250) + "." + std::to_string(sent % 250);
        SendAll(fd, "<13>Login user=u" + std::to_string(sent) + " ip=" + ip + "\n" + padding);
        ++sent;
        for (;;) {
            int pending = -1;
            if (ioctl(socks[2], FIONREAD, &pending) == 0 && pending == 0)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto in = [](int seconds) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); };
    host.Hold(true);
    ASSERT_TRUE(login("", in(60)));
    ASSERT_TRUE(WaitFor([&] { return host.Waiting() == 1; }));  // the drain is stuck in its flush

    const std::string padding = "<13>pad " + std::string(20000, 'x');
    while (syslog->GetUdpDropped(AF_INET) == 0)
        ASSERT_TRUE(login(padding, in(60))) << "stalled after " << sent << " datagrams";
    // The ring stays full: the datagrams behind it are taken off the socket at the pace they
    // come (a wait for room per datagram would take minutes).
    const uint64_t droppedBefore = syslog->GetUdpDropped(AF_INET);
    const auto deadline = in(60);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(login("", deadline)) << "stalled after " << sent << " datagrams";
    EXPECT_GT(syslog->GetUdpDropped(AF_INET), droppedBefore);

    host.Hold(false);
    EXPECT_TRUE(WaitFor([&] { return host.Adds() + syslog->GetUdpDropped(AF_INET) == static_cast<size_t>(sent); },
                        60000));
    EXPECT_TRUE(WaitFor([&] { return dir.Log().find("datagrams dropped") != std::string::npos; }));
    close(fd);
}

TEST_F(SyslogListener, UnknownAndDeniedSendersAreRefused)
{
    StartListener("<acl-settings><acl-entry name=\"deny\" allow=\"0\" from=\"127.0.0.3\" "
                  "to=\"127.0.0.3\"/><acl-entry name=\"rest\" allow=\"1\" from=\"0.0.0.0\" "
                  "to=\"255.255.255.255\"/><acl-entry name=\"v6\" allow=\"1\" from=\"::\" "
                  "to=\"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\"/></acl-settings>\r\n");
    int unknown = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0], "127.0.0.2");
    ASSERT_GE(unknown, 0);
    SendAll(unknown, "<13>Login user=x ip=10.2.0.1\n");
    EXPECT_TRUE(ClosedByPeer(unknown));
    close(unknown);
    int denied = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0], "127.0.0.3");
    ASSERT_GE(denied, 0);
    EXPECT_TRUE(ClosedByPeer(denied));
    close(denied);
    int udp = ConnectLoopback(AF_INET, SOCK_DGRAM, ports[2], "127.0.0.2");
    SendAll(udp, "<13>Login user=y ip=10.2.0.2");
    close(udp);
    std::string log;
    ASSERT_TRUE(WaitFor([&] {
        log = dir.Log();
        return log.find("Received a message on UDP listening socket from 127.0.0.2") !=
               std::string::npos;
    }));
    EXPECT_NE(log.find("no matching server config found for IP 127.0.0.2"), std::string::npos);
    EXPECT_NE(log.find("New connection 127.0.0.3 is denied by access control list."),
              std::string::npos);
    EXPECT_TRUE(host.Table().empty());
    EXPECT_TRUE(host.Statuses().empty());
}

TEST_F(SyslogListener, TenThousandNumberedLoginsOverTcpArriveOnce)
{
    StartListener();
    g_debugLevel = KA_LOG_LEVEL_WARN;
    int fd = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    ASSERT_GE(fd, 0);
    std::string stream;
    for (int i = 0; i < 10000; ++i) {
        std::string addr = "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        std::string msg = "<13>Login user=u" + std::to_string(i) + " ip=" + addr;
        if (i % 2 == 0)
            stream += msg + "\n";
        else
            stream += std::to_string(msg.size()) + " " + msg;
    }
    SendAll(fd, stream);
    ASSERT_TRUE(WaitFor([&] { return host.Table().size() == 10000; }, 30000));
    EXPECT_EQ(host.Adds(), 10000u);
    EXPECT_EQ(Mapped("10.3.39.15"), "corp\\u9999");
    close(fd);
    g_debugLevel = KA_LOG_LEVEL_INFO;
}

TEST_F(SyslogListener, HostileStreamsAreClosedWithoutHarm)
{
    StartListener();
    const std::vector<std::string> hostile = {
        "<13>" + std::string(9000, 'A'),                 // overlong, no line feed
        "99999999999999999999 x",                        // count beyond 32 bits
        "9000 " + std::string(100, 'b'),                 // frame longer than the limit
    };
    for (const std::string& bytes : hostile) {
        int fd = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
        ASSERT_GE(fd, 0);
        SendAll(fd, bytes);
        EXPECT_TRUE(ClosedByPeer(fd)) << bytes.substr(0, 20);
        close(fd);
    }
    // Binary junk and an unterminated message, then the sender goes away.
    int junk = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    std::string bin;
    for (int i = 0; i < 5000; ++i)
        bin.push_back(static_cast<char>((i * 7919) & 0xFF));
    SendAll(junk, bin + "<13>Login user=z ip=10.4.0.1");
    close(junk);
    int udp = ConnectLoopback(AF_INET, SOCK_DGRAM, ports[2]);
    SendAll(udp, bin);
    close(udp);
    ASSERT_TRUE(WaitFor([&] { return syslog->GetConnCount() == 0; }));
    // The listener still serves.
    int fd = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    SendAll(fd, "<13>Login user=ok ip=10.4.0.2\n");
    ASSERT_TRUE(WaitFor([&] { return Mapped("10.4.0.2") == "corp\\ok"; }));
    EXPECT_TRUE(Mapped("10.4.0.1").empty());
    close(fd);
    EXPECT_NE(dir.Log().find("longer than max supported 8192"), std::string::npos);
}

TEST_F(SyslogListener, ConnectionLimitReclaimsOnlyIdleConnections)
{
    StartListener();
    std::vector<int> fds;
    // 49 connections that sent a matching message, one that never did.
    for (int i = 0; i < 50; ++i) {
        int fd = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(WaitFor([&] { return syslog->GetConnCount() == i + 1; }));
        if (i > 0)
            SendAll(fd, "<13>Login user=c" + std::to_string(i) + " ip=10.5.0." +
                            std::to_string(i) + "\n");
    }
    ASSERT_TRUE(WaitFor([&] { return host.Table().size() == 49; }));
    // The silent one is reclaimed for the next connection, which is admitted.
    int next = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    EXPECT_TRUE(ClosedByPeer(fds[0]));
    SendAll(next, "<13>Login user=late ip=10.5.1.1\n");
    ASSERT_TRUE(WaitFor([&] { return Mapped("10.5.1.1") == "corp\\late"; }));
    EXPECT_EQ(syslog->GetConnCount(), 50);
    size_t disconnected = 0;
    for (auto& s : host.Statuses())
        disconnected += s.second == "Disconnected";
    EXPECT_EQ(disconnected, 1u);
    // Every connection is now active: the next one is refused.
    int refused = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    EXPECT_TRUE(ClosedByPeer(refused));
    EXPECT_NE(dir.Log().find("we exceeded our limit. from 127.0.0.1"), std::string::npos);
    close(refused);
    close(next);
    for (int fd : fds)
        close(fd);
}

// A job stuck in its flush to the mapping table when the listener stops: Stop and the clean-up
// wait for it past their log interval, so the listener, the table and the configuration are
// freed only after it has ended.
TEST_F(SyslogListener, StopAndCleanupWaitForAJobHowLongItTakes)
{
    StartListener();
    syslog->SetJobWaitLogMs(100);
    host.Hold(true);
    struct Release {
        RecordingSyslogHost& h;
        ~Release() { h.Hold(false); }
    } release{host};
    int fd = ConnectLoopback(AF_INET, SOCK_STREAM, ports[0]);
    ASSERT_GE(fd, 0);
    SendAll(fd, "<13>Login user=kim ip=10.7.0.1\n");
    ASSERT_TRUE(WaitFor([&] { return host.Waiting() == 1; }));

    svc.m_bStop = 1;
    ASSERT_EQ(thread->Join(5000), kestrin::WAIT_OBJECT_0);
    CKaSyslog* listener = syslog;
    syslog = nullptr;
    g_pSyslog = nullptr;
    std::atomic<bool> freed{false};
    auto stopper = kestrin::Thread::Start([&] {
        listener->Stop();
        CKaSyslog::Destroy(listener);
        freed = true;
    });
    ASSERT_NE(stopper, nullptr);
    // Several log intervals go by; the job is still inside the table, so nothing is freed.
    ASSERT_TRUE(WaitFor([&] { return dir.Log().find("jobs still running after stop") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(freed.load());
    EXPECT_EQ(host.Waiting(), 1);
    host.Hold(false);
    EXPECT_EQ(stopper->Join(10000), kestrin::WAIT_OBJECT_0);
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(Mapped("10.7.0.1"), "corp\\kim");
    close(fd);
}

}  // namespace
