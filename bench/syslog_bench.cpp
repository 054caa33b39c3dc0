// Syslog intake: messages parsed per second with a FIELD and a REGEX profile against pcre_exec
// alone on the same messages (the bound for the REGEX profile), and the listener's TCP and UDP
// intake over loopback end to end: the service thread's poll, the jobs on the service's pools,
// framing, parsing, staging and the service's own mapping table (with its change pass running
// as the main loop runs it), until the last message's mapping is in the table.
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/KaServiceThread.h"
#include "KaService/Monitors/Syslog/KaSyslog.h"
#include "KaService/Monitors/Syslog/KaSyslogParse.h"
#include "KaService/Monitors/Syslog/SyslogServiceHost.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_thread_pool.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// A staging table's host that only counts: the parse benchmarks stop before the mapping table.
class CountingHost : public CKaSyslogHost {
public:
    int AddEntry(const char*, const char*, const std::string&, uint32_t, uint32_t,
                 uint32_t) override
    {
        return 0;
    }
    int AddDelEntry(const char*, const char*) override { return -1; }
    std::string NormalizeUser(const char* name, const std::string& domain) override
    {
        return domain.empty() ? std::string(name) : domain + "\\" + name;
    }
    int PostServerStatus(const std::string&, const char*) override { return 0; }
};

CConfigSyslogProfileService* FieldProfile()
{
    auto* p = CConfigSyslogProfileService::CreateInstance();
    p->m_strName = "field";
    p->m_bFieldProfile = 1;
    p->m_strEvent = "Login";
    p->m_strUserNamePrefix = "user=";
    p->m_strUserNameDelimiter = " ";
    p->m_strAddressPrefix = "ip=";
    p->m_strAddressDelimiter = " ";
    p->m_strAddressPerLog = "1";
    return p;
}

CConfigSyslogProfileService* RegexProfile()
{
    auto* p = CConfigSyslogProfileService::CreateInstance();
    p->m_strName = "regex";
    p->m_bFieldProfile = 0;
    p->m_strEvent = "Login";
    p->m_strUserNameRegex = "user=(\\S+)";
    p->m_strAddressRegex = "ip=([0-9.]+)";
    p->m_strAddressPerLog = "1";
    CompileSyslogProfileRegex(p);
    return p;
}

// n numbered logins of distinct addresses; tag sets the users apart from other rounds'.
std::vector<std::string> Messages(size_t n, const std::string& tag = std::string())
{
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back("<86>Oct 11 22:14:15 vpn01 authd[4242]: Login user=user" + std::to_string(i) +
                      tag + " ip=10." + std::to_string((i >> 16) & 255) + "." +
                      std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
                      " method=radius");
    return out;
}

void ParseWith(benchmark::State& state, CConfigSyslogProfileService* profile)
{
    g_debugLevel = 0;
    CountingHost host;
    std::vector<CConfigSyslogParseProfileService> refs;
    refs.emplace_back(profile, 0);
    const auto msgs = Messages(4096);
    KaSyslogStaging staging(&host, KA_SYSLOG_UDP_STAGING);
    for (auto _ : state) {
        for (const std::string& m : msgs)
            KaSyslogParseMessage(refs, m.c_str(), static_cast<uint32_t>(m.size()), nullptr,
                                 &staging, 0, "corp", 1);
        staging.Clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * msgs.size()));
    refs.clear();
    delete profile;
}

void BM_ParseField(benchmark::State& state) { ParseWith(state, FieldProfile()); }
void BM_ParseRegex(benchmark::State& state) { ParseWith(state, RegexProfile()); }

// The three pcre_exec calls a REGEX profile makes per message, and nothing else.
void BM_PcreExecAlone(benchmark::State& state)
{
    CConfigSyslogProfileService* p = RegexProfile();
    const auto msgs = Messages(4096);
    int ov[30];
    for (auto _ : state) {
        for (const std::string& m : msgs) {
            int len = static_cast<int>(m.size());
            benchmark::DoNotOptimize(pcre_exec(p->m_eventRe, p->m_eventExtra, m.c_str(), len, 0,
                                               0, ov, 30));
            benchmark::DoNotOptimize(pcre_exec(p->m_userRe, p->m_userExtra, m.c_str(), len, 0, 0,
                                               ov, 30));
            benchmark::DoNotOptimize(pcre_exec(p->m_addressRe, p->m_addressExtra, m.c_str(), len,
                                               0, 0, ov, 30));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * msgs.size()));
    delete p;
}

// The listener on loopback with one syslog server 127.0.0.1 (FIELD login profile), made as the
// agent program makes it: the service's host, pools and mapping table, the service thread, and
// a change pass every 100 ms (no firewall is connected, so its updates are dropped).
class LoopbackListener {
public:
    LoopbackListener()
    {
        g_debugLevel = 0;
        g_pCfg = CKaConfig::CreateInstance();
        g_pCfg->m_general.m_bSyslogEnabled = 1;
        g_pCfg->m_general.m_bTimeoutEnabled = 0;
        m_profile = FieldProfile();
        g_pCfg->m_syslogProfileList.push_back(m_profile);
        auto* server = CConfigSyslogServerService::CreateInstance();
        server->m_strName = "bench";
        server->m_strAddress = "127.0.0.1";
        uint8_t key[16];
        qrv_prefix_from_address(key, "127.0.0.1");
        memcpy(server->m_addr, key, sizeof(key));
        server->m_parseProfiles.emplace_back(m_profile, 0);
        g_pCfg->m_syslogServerList.push_back(server);
        m_svc.m_userIpMap.Init("", "", "", nullptr, KA_USER_IP_MAP_SIZE);
        g_pKaService = &m_svc;
        m_svcPool = qrv_thread_pool_construct(nullptr, "svc pool", 4, 50, nullptr, nullptr, 0);
        m_bigPool = qrv_thread_pool_construct(nullptr, "svc big stack", 2, 8, nullptr, nullptr,
                                              8u << 20);
        m_syslog = CKaSyslog::CreateInstance();
        m_syslog->SetHost(KaSyslogServiceHost(), m_svcPool, m_bigPool);
        m_syslog->SetPort("0");
        m_syslog->Init();
        m_syslog->Start();
        int socks[4];
        m_syslog->GetListenSockets(socks);
        m_tcpPort = Port(socks[0]);
        m_udpPort = Port(socks[2]);
        g_pSyslog = m_syslog;
        m_thread = std::thread([this] { KaServiceThread(&m_svc); });
        pthread_getcpuclockid(m_thread.native_handle(), &m_threadClock);
        m_changePass = std::thread([this] {
            for (uint32_t pass = 0; m_svc.m_bStop.load() == 0; ++pass) {
                m_svc.m_userIpMap.ProcessChangeTables(pass);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~LoopbackListener()
    {
        m_svc.m_bStop = 1;
        m_thread.join();
        m_changePass.join();
        m_syslog->Stop();
        g_pSyslog = nullptr;
        CKaSyslog::Destroy(m_syslog);
        qrv_thread_pool_destruct(m_svcPool);
        qrv_thread_pool_destruct(m_bigPool);
        g_pKaService = nullptr;
        m_svc.m_userIpMap.Cleanup();
        delete g_pCfg;
        g_pCfg = nullptr;
    }
    static int Port(int fd)
    {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    int Connect(int type, int port) const
    {
        int fd = socket(AF_INET, type, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        return fd;
    }
    // The user the mapping table holds for the address, or "".
    std::string MappedUser(const char* address)
    {
        uint8_t key[16];
        if (qrv_prefix_from_address(key, address) != 0)
            return std::string();
        std::lock_guard<kestrin::CriticalSection> lock(m_svc.m_userIpMap.m_lock);
        CUserIpItem* item = m_svc.m_userIpMap.CacheLookup(key, 1, 0);
        return item != nullptr ? std::string(item->Name()) : std::string();
    }
    // Waits until the marker address maps to the round's marker user.
    bool WaitMarker(const std::string& name, int ms)
    {
        for (int i = 0; i < ms; ++i) {
            if (MappedUser("10.255.255.255") == name)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // CPU seconds the service thread has used so far.
    double ServiceThreadCpu() const
    {
        timespec ts{};
        clock_gettime(m_threadClock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    static std::string Address(size_t i)
    {
        return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
               "." + std::to_string(i & 255);
    }

    CKaService m_svc;
    CConfigSyslogProfileService* m_profile;
    qrv_thread_pool* m_svcPool;
    qrv_thread_pool* m_bigPool;
    CKaSyslog* m_syslog;
    std::thread m_thread;
    std::thread m_changePass;
    clockid_t m_threadClock{};
    int m_tcpPort = 0;
    int m_udpPort = 0;
};

std::string Marker(int64_t round)
{
    return "<13>Login user=end" + std::to_string(round) + " ip=10.255.255.255";
}

constexpr size_t kIntakeMessages = 20000;

// The service thread's CPU use between construction and Share(), as a fraction of one core.
class ServiceCpuMeter {
public:
    explicit ServiceCpuMeter(const LoopbackListener& listener)
        : m_listener(listener), m_cpu0(listener.ServiceThreadCpu()),
          m_wall0(std::chrono::steady_clock::now())
    {
    }
    double Share() const
    {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall0).count();
        return wall > 0 ? (m_listener.ServiceThreadCpu() - m_cpu0) / wall : 0.0;
    }

private:
    const LoopbackListener& m_listener;
    double m_cpu0;
    std::chrono::steady_clock::time_point m_wall0;
};

// How many of a round's numbered logins the mapping table holds, as a fraction.
double Delivered(LoopbackListener& listener, int64_t round)
{
    const std::string tag = "r" + std::to_string(round);
    size_t mapped = 0;
    for (size_t i = 0; i < kIntakeMessages; ++i)
        mapped += listener.MappedUser(LoopbackListener::Address(i).c_str()) ==
                  "user" + std::to_string(i) + tag;
    return static_cast<double>(mapped) / static_cast<double>(kIntakeMessages);
}

void BM_TcpIntake(benchmark::State& state)
{
    LoopbackListener listener;
    int fd = listener.Connect(SOCK_STREAM, listener.m_tcpPort);
    int64_t round = 0;
    ServiceCpuMeter cpu(listener);
    for (auto _ : state) {
        state.PauseTiming();
        std::string stream;
        for (const std::string& m : Messages(kIntakeMessages, "r" + std::to_string(round)))
            stream += m + "\n";
        stream += Marker(round) + "\n";
        state.ResumeTiming();
        size_t off = 0;
        while (off < stream.size()) {
            ssize_t n = send(fd, stream.data() + off, stream.size() - off, 0);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        if (!listener.WaitMarker("end" + std::to_string(round), 30000))
            state.SkipWithError("marker not seen");
        ++round;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kIntakeMessages + 1)));
    // Share of the last round's logins in the mapping table (TCP loses none).
    state.counters["delivered"] = Delivered(listener, round - 1);
    // Share of one core the service thread used while the rounds ran.
    state.counters["svc_cpu"] = cpu.Share();
    close(fd);
}

void BM_UdpIntake(benchmark::State& state)
{
    LoopbackListener listener;
    int fd = listener.Connect(SOCK_DGRAM, listener.m_udpPort);
    int64_t round = 0;
    ServiceCpuMeter cpu(listener);
    for (auto _ : state) {
        state.PauseTiming();
        const auto msgs = Messages(kIntakeMessages, "r" + std::to_string(round));
        state.ResumeTiming();
        for (const std::string& m : msgs)
            send(fd, m.data(), m.size(), 0);
        std::string marker = Marker(round);
        bool seen = false;
        for (int tries = 0; tries < 50 && !seen; ++tries) {
            send(fd, marker.data(), marker.size(), 0);
            seen = listener.WaitMarker("end" + std::to_string(round), 100);
        }
        if (!seen)
            state.SkipWithError("marker not seen");
        ++round;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIntakeMessages));
    // Share of the last round's logins in the mapping table (the kernel drops datagrams that a
    // full socket buffer cannot take).
    state.counters["delivered"] = Delivered(listener, round - 1);
    state.counters["svc_cpu"] = cpu.Share();
    close(fd);
}

// The service thread with nothing arriving: one open TCP connection that stays silent and the
// UDP sockets idle; each iteration is one second of waiting.
void BM_ServiceThreadIdle(benchmark::State& state)
{
    LoopbackListener listener;
    int fd = listener.Connect(SOCK_STREAM, listener.m_tcpPort);
    for (int i = 0; i < 1000 && listener.m_syslog->GetConnCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ServiceCpuMeter cpu(listener);
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["svc_cpu"] = cpu.Share();
    close(fd);
}

}  // namespace

BENCHMARK(BM_ParseField);
BENCHMARK(BM_ParseRegex);
BENCHMARK(BM_PcreExecAlone);
BENCHMARK(BM_TcpIntake)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpIntake)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServiceThreadIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
