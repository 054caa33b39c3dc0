// The XML API: logins per second end to end (posted over loopback TLS to the real agent program
// by 1 and 10 clients, each answered, until a firewall has received them as mapping updates),
// and the time to save and to reload 500000 registered addresses.
#include "KaService/XmlApi/RegIps.h"
#include "KaService/XmlApi/XmlApiRequests.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_vector.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/peers/FakeFirewall.h"
#include "tests/peers/XmlApiPoster.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string TempDir()
{
    char tmpl[] = "/tmp/xmlapi_bench_XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
}

// Reads a fake firewall's frames on its own thread and counts the user add entries.
class FirewallCounter {
public:
    explicit FirewallCounter(std::unique_ptr<kestrin::test::FakeFirewall> fw)
        : m_fw(std::move(fw)), m_thread([this] { Run(); })
    {
    }
    ~FirewallCounter()
    {
        m_stop = true;
        m_thread.join();
    }
    uint64_t Adds() const { return m_adds.load(); }

private:
    void Run()
    {
        while (!m_stop && m_fw != nullptr) {
            auto msg = m_fw->Read(200);
            if (msg == nullptr || msg->Cmd() != QRV_USER_MSG_CMD_USER_IP)
                continue;
            for (const auto& e : kestrin::test::ParseUidEntries(*msg))
                m_adds.fetch_add(e.add ? 1 : 0);
        }
    }
    std::unique_ptr<kestrin::test::FakeFirewall> m_fw;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_adds{0};
    std::thread m_thread;
};

// Logins end to end: the real agent program with the XML API on, clients posting logins over
// TLS (each waits for its reply), timed until a connected firewall has received every one of
// them as a mapping update. The agent runs with "SendInterval" 10 and at log level Info.
// items_per_second counts the logins that reached the firewall; "lost" those that did not.
void BM_XmlApiLogins(benchmark::State& state)
{
    kestrin::test::AgentProcess agent;
    g_debugLevel = KA_LOG_LEVEL_NONE;  // the bench's own peers log nothing
    agent.SetLogValue("SendInterval", 10);
    agent.WriteConfig(agent.XmlApiSettings());
    if (!agent.Start()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    agent.SetLogValue("DebugLevel", KA_LOG_LEVEL_INFO);
    FirewallCounter firewall(agent.ConnectFirewall());
    const int clients = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<kestrin::test::XmlApiPoster>> posters;
    for (int c = 0; c < clients; ++c)
        posters.push_back(agent.ConnectXmlApi());
    constexpr int kPerClient = 200;
    uint64_t round = 0;
    uint64_t lost = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const uint64_t target = firewall.Adds() + static_cast<uint64_t>(clients) * kPerClient;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < kPerClient; ++i) {
                    uint32_t n = static_cast<uint32_t>(round * kPerClient + i);
                    std::string ip = "10." + std::to_string(c) + "." + std::to_string((n >> 8) & 255) +
                                     "." + std::to_string(n & 255);
                    posters[c]->Post(kestrin::test::XmlApiDoc(
                        "<login><entry name=\"corp\\user" + std::to_string(n) + "\" ip=\"" + ip +
                        "\"/></login>"));
                }
            });
        }
        for (auto& t : threads)
            t.join();
        // Waits until the firewall has them all, or until no update came for 3 s: what is
        // missing then was dropped on the way (a full firewall-link queue) and is counted.
        uint64_t seen = firewall.Adds();
        auto lastProgress = std::chrono::steady_clock::now();
        while (seen < target &&
               std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (firewall.Adds() != seen) {
                seen = firewall.Adds();
                lastProgress = std::chrono::steady_clock::now();
            }
        }
        if (seen < target)
            lost += target - seen;
        // The round's time ends with the last update that arrived, not with the wait after it.
        state.SetIterationTime(std::chrono::duration<double>(lastProgress - begin).count());
        ++round;
    }
    // Logins per second that reached the firewall; those that never did are counted apart.
    state.SetItemsProcessed(static_cast<int64_t>(firewall.Adds()));
    state.counters["lost"] = static_cast<double>(lost);
    posters.clear();
    agent.Stop();
}
BENCHMARK(BM_XmlApiLogins)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseManualTime();

// A store filled with 500000 addresses of two tags each.
qrv_regip_store* FillStore(qrv_alloc_stats* stats, const std::string& dir)
{
    qrv_regip_store* store = qrv_kestrin_xmlapi_regip_construct(stats, dir);
    qrv_vector* tags = qrv_vector_construct(stats, QRV_REGIP_TAG_SIZE, 5);
    qrv_vector_add_str(tags, "web-servers");
    qrv_vector_add_str(tags, "zone-a");
    uint8_t key[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    for (uint32_t i = 0; i < QRV_REGIP_MAX_IPS; ++i) {
        key[12] = 10;
        key[13] = static_cast<uint8_t>(i >> 16);
        key[14] = static_cast<uint8_t>(i >> 8);
        key[15] = static_cast<uint8_t>(i);
        qrv_kestrin_xmlapi_regip_register(store, tags, key, "x", nullptr);
    }
    qrv_vector_destruct(tags);
    return store;
}

void BM_RegIpsSave500k(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    std::string dir = TempDir();
    qrv_alloc_stats stats{};
    qrv_regip_store* store = FillStore(&stats, dir);
    for (auto _ : state)
        qrv_kestrin_xmlapi_regip_save(store);
    qrv_kestrin_xmlapi_regip_destruct(store);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RegIpsSave500k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RegIpsReload500k(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    std::string dir = TempDir();
    qrv_alloc_stats stats{};
    qrv_regip_store* full = FillStore(&stats, dir);
    qrv_kestrin_xmlapi_regip_save(full);
    qrv_kestrin_xmlapi_regip_destruct(full);
    for (auto _ : state) {
        XmlApiContext ctx;
        ctx.m_alloc = &stats;
        ctx.m_installDir = dir;
        ctx.m_regIps = qrv_kestrin_xmlapi_regip_construct(&stats, dir);
        qrv_kestrin_xmlapi_regip_load(&ctx);
        if (qrv_kestrin_xmlapi_regip_count(ctx.m_regIps) != QRV_REGIP_MAX_IPS)
            state.SkipWithError("not every address was reloaded");
        state.PauseTiming();
        qrv_kestrin_xmlapi_regip_destruct(ctx.m_regIps);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RegIpsReload500k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
