// The eDirectory monitor on a directory of 100,000 logged-in users (a private slapd with the
// eDirectory-like test schema, over LDAPS):
//  - end to end: the real agent program, from its start (the first search) until a connected
//    fake firewall holds the last mapping; the agent runs with "SendInterval" 10 and, once it
//    has started, at log level Info;
//  - the same work taken apart in process: the search alone (LDAP), the search with the
//    monitor's reading and storing of every entry (the difference is the monitor's share), and
//    the change pass composing every update message (its processor time; the end-to-end run
//    spreads its messages over passes of "SendInterval").
#include "KaService/MappingTable/MsgUids.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "KaService/Monitors/EDirectory/KaEdir.h"
#include "KaService/Monitors/EDirectory/KaEdirClient.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/DevLink/DevLinkApi.h"
#include "common/config/PasswordProtect.h"
#include "common/runtime/KaLog.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/FirewallTable.h"
#include "tests/peers/Slapd.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace kestrin;
using namespace kestrin::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kUsers = 100000;

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string Name(uint32_t i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "eduser%06u", i);
    return buf;
}

// One slapd for every benchmark of the program.
Slapd* Directory()
{
    static std::unique_ptr<Slapd> slapd = [] {
        SlapdOptions options;
        options.edirSchema = true;
        options.directory.users = 0;
        std::string& ldif = options.extraLdif;
        ldif.reserve(static_cast<size_t>(kUsers) * 260);
        for (uint32_t i = 0; i < kUsers; ++i)
            ldif += EdirUserLdif(options.directory, Name(i),
                                 {EdirNetworkAddress('9', 10, static_cast<uint8_t>(i / 62500 + 20),
                                                     static_cast<uint8_t>(i / 250 % 250),
                                                     static_cast<uint8_t>(i % 250 + 1))},
                                 {"20240101000000Z"});
        std::string error;
        auto s = Slapd::Start(options, &error);
        if (!s)
            fprintf(stderr, "slapd: %s\n", error.c_str());
        return s;
    }();
    return slapd.get();
}

std::string EdirSections(int listeningPort, uint16_t ldapsPort)
{
    const TestDirectory dir;
    std::string password = dir.bindPassword;
    EncryptPassword(password);
    return "<general-settings>\n<listening-port>" + std::to_string(listeningPort) +
           "</listening-port>\n"
           "<server-monitor security-log-enabled=\"0\" session-enabled=\"0\" edir-interval=\"30\"/>\n"
           "<edirectory base-dn=\"ou=Users," + dir.suffix + "\" bind-dn=\"cn=svc-kestrin," + dir.suffix +
           "\" bind-password=\"" + password +
           "\" search-filter=\"(objectClass=inetOrgPerson)\" domain-prefix=\"CORP\" use-ssl=\"1\"/>\n"
           "</general-settings>\n<server-settings>\n<server-entry name=\"edir1\" type=\"edirectory\" "
           "address=\"127.0.0.1\" port=\"" + std::to_string(ldapsPort) + "\"/>\n</server-settings>\n";
}

void BM_EdirFirstSearchToFirewall(benchmark::State& state)
{
    Slapd* slapd = Directory();
    if (slapd == nullptr) {
        state.SkipWithError("slapd did not start");
        return;
    }
    for (auto _ : state) {
        AgentProcess agent;
        g_debugLevel = KA_LOG_LEVEL_NONE;
        agent.SetLogValue("SendInterval", 10);
        agent.WriteConfig(EdirSections(agent.Port(), slapd->LdapsPort()));
        const auto start = Clock::now();
        if (!agent.Start(60000)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        // The start is seen in a Debug line; the rest of the run logs at Info.
        agent.SetLogValue("DebugLevel", KA_LOG_LEVEL_INFO);
        auto fw = agent.ConnectFirewall();
        if (!fw) {
            state.SkipWithError("no firewall connection");
            return;
        }
        FirewallTable table(*fw);
        const bool all = table.ReadUntil([&] { return table.mappings.size() >= kUsers; }, 1800000);
        const double total = Seconds(start);
        state.SetIterationTime(total);
        state.counters["mappings"] = static_cast<double>(table.mappings.size());
        state.counters["total_s"] = total;
        if (!all)
            state.SkipWithError("not every mapping reached the firewall");
        agent.Stop();
    }
    state.SetItemsProcessed(static_cast<int64_t>(kUsers) * state.iterations());
}
BENCHMARK(BM_EdirFirstSearchToFirewall)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Takes every update message the change pass posts, as a firewall link with room would.
class TakingLink : public CDevLinkPost {
public:
    TakingLink() { g_pDevLinkPost = this; }
    ~TakingLink() { g_pDevLinkPost = nullptr; }
    int SendUids(CMsgUids* msg) override
    {
        entries += static_cast<uint64_t>(msg->GetAddCount() + msg->GetDelCount());
        ++messages;
        msg->AddRef();
        msg->Release();
        return 0;
    }
    int SendServerStatus(CStrPairUpdate* pair) override { return Drop(pair); }
    int SendSourceStatus(CStrPairUpdate* pair) override { return Drop(pair); }
    int SendDomainMap(CStrPairUpdate* pair) override { return Drop(pair); }
    uint64_t entries = 0;
    uint64_t messages = 0;

private:
    static int Drop(CStrPairUpdate* pair)
    {
        pair->AddRef();
        pair->Release();
        return 0;
    }
};

int CountEntry(qrv_ldap*, const qrv_ldap_entry*, void* arg)
{
    ++*static_cast<uint64_t*>(arg);
    return 0;
}

// The agent's objects in process, on a temporary install folder: the configuration, the
// service object with its mapping table, and the monitor (not started).
struct InProcessAgent {
    InProcessAgent(uint16_t ldapsPort)
    {
        char tmpl[] = "/tmp/edir_bench_XXXXXX";
        dir = std::string(mkdtemp(tmpl)) + "/";
        setenv("KESTRIN_INSTALL_DIR", dir.c_str(), 1);
        setenv("KESTRIN_SYSTEM_DIR", (dir + "system/").c_str(), 1);
        std::filesystem::create_directories(dir + "system/trust");
        std::ofstream(dir + "system/trust/ca.pem") << TestCerts::Shared().ca.cert;
        std::ofstream(dir + "KestrinAgentConfig.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrin-agent-config>\n"
            << EdirSections(5007, ldapsPort) << "</kestrin-agent-config>\n";
        svc.m_installDir = dir;
        g_pKaService = &svc;
        g_VMSources = &vm;
        g_pCfg = CKaConfig::CreateInstance();
        ok = svc.LoadConfig() == 0 && svc.m_userIpMap.Init("", "", "", &stats, KA_USER_IP_MAP_SIZE) == 0;
        edir = CKaEdir::CreateInstance();
        ok = ok && edir != nullptr && edir->Init() == 0;
        client.m_edir = edir;
        client.m_settings = &edir->m_settings;
        client.m_evStop = Event::Create(true, false);
        ok = ok && KaEdirLdapInit(&client, *g_pCfg->m_serverList.front()) == 0 && KaEdirConnect(&client, false) == 0;
    }
    ~InProcessAgent()
    {
        qrv_ldap_free(client.m_ldap);
        client.m_ldap = nullptr;
        if (edir != nullptr) {
            edir->Cleanup();
            delete edir;
        }
        svc.m_userIpMap.Cleanup();
        delete g_pCfg;
        g_pCfg = nullptr;
        g_pKaService = nullptr;
        g_VMSources = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    qrv_alloc_stats stats{};
    CKaService svc;
    CVMSourcesIf vm;
    CKaEdir* edir = nullptr;
    KaEdirClient client;
    bool ok = false;
};

void BM_EdirPhasesInProcess(benchmark::State& state)
{
    Slapd* slapd = Directory();
    if (slapd == nullptr) {
        state.SkipWithError("slapd did not start");
        return;
    }
    g_debugLevel = KA_LOG_LEVEL_NONE;
    for (auto _ : state) {
        InProcessAgent a(slapd->LdapsPort());
        TakingLink link;
        if (!a.ok) {
            state.SkipWithError("the in-process agent could not connect");
            return;
        }
        // LDAP alone: the same search, every entry only counted.
        const KaEdirSettings& s = a.edir->m_settings;
        std::string names[] = {s.m_addrAttr, s.m_timeAttr, s.m_nameAttr, "modifyTimestamp"};
        char* attrs[] = {names[0].data(), names[1].data(), names[2].data(), names[3].data(), nullptr};
        uint64_t counted = 0;
        qrv_ldap_search_params params{};
        params.m_base = s.m_baseDn.c_str();
        params.m_filter = s.m_filter.c_str();
        params.m_attrs = attrs;
        params.m_entry_cb = CountEntry;
        params.m_cb_arg = &counted;
        params.m_scope = 2;
        char errbuf[256];
        auto t = Clock::now();
        const int rc = qrv_ldap_do_search(a.client.m_ldap, &params, errbuf, sizeof errbuf);
        const double ldap = Seconds(t);

        // The client's first search: LDAP and the monitor.
        t = Clock::now();
        const int searched = KaEdirSearch(&a.client);
        const double search = Seconds(t);

        // The change pass, unpaced: every update message composed and posted.
        t = Clock::now();
        uint32_t pass = 0;
        while (a.svc.m_userIpMap.m_chgTbl.Count() != 0 || a.svc.m_userIpMap.m_pendingMsg != nullptr)
            a.svc.m_userIpMap.ProcessChangeTables(pass++);
        const double changePass = Seconds(t);

        if (rc != 0 || searched != 0 || counted < kUsers || link.entries < kUsers) {
            state.SkipWithError("a phase did not see every user");
            return;
        }
        const double total = search + changePass;
        state.SetIterationTime(total);
        state.counters["ldap_s"] = ldap;
        state.counters["monitor_s"] = search - ldap;
        state.counters["change_pass_cpu_s"] = changePass;
        state.counters["change_passes"] = pass;
        state.counters["ldap_share"] = ldap / total;
        state.counters["monitor_share"] = (search - ldap) / total;
        state.counters["change_pass_share"] = changePass / total;
        // At "SendInterval" 10 the change pass alone takes at least this long in the agent.
        state.counters["paced_change_pass_s"] = pass * 0.010;
    }
    state.SetItemsProcessed(static_cast<int64_t>(kUsers) * state.iterations());
}
BENCHMARK(BM_EdirPhasesInProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
