// The XML API: logins per second end to end (posted over loopback TLS by 1 and 10 clients,
// each answered, until the forwarded requests have reached the firewall link), and the time
// to save and to reload 500000 registered addresses.
#include "KaService/KaConfig.h"
#include "KaService/KaService.h"
#include "KaService/OpenLdap/OpenLdap.h"
#include "KaService/OpenLdap/RegIps.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_vector.h"
#include "tests/peers/TestCerts.h"
#include "tests/peers/XmlApiPoster.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts what the server forwards to the firewalls.
class CountingLink : public CKaLogLink {
public:
    int SendLogs(CMsgLogs* pLogs) override
    {
        pLogs->Destroy();
        m_count.fetch_add(1);
        return 0;
    }
    std::atomic<uint64_t> m_count{0};
};

std::string TempDir()
{
    char tmpl[] = "/tmp/xmlapi_bench_XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
}

void BM_XmlApiLogins(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    std::string dir = TempDir();
    setenv("KESTRIN_SYSTEM_DIR", (dir + "system/").c_str(), 1);
    CKaService svc;
    svc.m_installDir = dir;
    svc.m_userIpMap.Init("", "", "", nullptr, KA_USER_IP_MAP_SIZE);
    g_pKaService = &svc;
    g_pCfg = CKaConfig::CreateInstance();
    g_pCfg->m_general.m_bXmlApiEnabled = 1;
    g_pCfg->m_general.m_strXmlApiPort = "0";
    CountingLink link;
    g_pLogLink = &link;
    COpenLdap* server = COpenLdap::CreateInstance();
    server->m_installDir = dir;
    server->Init();
    SSL_CTX* ctx = kestrin::test::TestCerts::Shared().NewServerCtx(true);
    server->SetTlsContext(ctx);
    SSL_CTX_free(ctx);
    server->Start();
    g_pOpenLdap = server;

    const int clients = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<kestrin::test::XmlApiPoster>> posters;
    for (int c = 0; c < clients; ++c)
        posters.push_back(
            std::make_unique<kestrin::test::XmlApiPoster>("127.0.0.1", server->GetListenPort()));
    constexpr int kPerClient = 200;
    uint64_t round = 0;
    for (auto _ : state) {
        uint64_t target = link.m_count.load() + static_cast<uint64_t>(clients) * kPerClient;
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
        while (link.m_count.load() < target)
            std::this_thread::yield();
        ++round;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * clients * kPerClient);
    posters.clear();
    server->Stop();
    server->Cleanup();
    g_pOpenLdap = nullptr;
    delete server;
    g_pLogLink = nullptr;
    delete g_pCfg;
    g_pCfg = nullptr;
    svc.m_userIpMap.Cleanup();
    g_pKaService = nullptr;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_XmlApiLogins)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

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
