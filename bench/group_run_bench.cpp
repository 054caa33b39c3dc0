// Group-membership runs against a private slapd holding 100,000 users and 10,000 groups (ten
// members each), with "Domain Users" (everyone, through primaryGroupID) nested into ten groups:
//  - a full run and an unchanged incremental run of the engine;
//  - the deletion check of an incremental run alone: the presence search of the users' DNs;
//  - ldapsearch -E pr=1000 of the run's two searches (groups with members, users) in the same
//    run, for comparison;
//  - memberships built per second by the group-record step alone, on the run's objects;
//  - composed group XML per second (escaping, names, MD5) for the run's records.
// The directory is bench/group_directory.h.
#include "KaService/GroupMapping/qrv_gm_data.h"
#include "KaService/GroupMapping/qrv_gm_xml.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "bench/group_directory.h"
#include "tests/peers/Slapd.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrin::test;


struct Server {
    std::unique_ptr<Slapd> slapd;
};

Server& TheServer()
{
    static Server s = [] {
        g_debugLevel = KA_LOG_LEVEL_ERROR;
        return Server{kestrin::bench::StartGroupDirectory()};
    }();
    return s;
}

// An Active Directory engine on the benchmark's server.
struct Engine {
    std::deque<std::string> texts;
    qrv_gm_query_cfg cfg{};
    qrv_alloc_stats stats{};
    qrv_ldap_ctrl* ctrl = nullptr;
    std::atomic<uint32_t> stop{0};

    Engine()
    {
        const TestDirectory& d = TheServer().slapd->Directory();
        cfg.m_name = Keep("bench");
        cfg.m_base = Keep(d.suffix);
        cfg.m_bind_dn = Keep(TestBindDn(d));
        cfg.m_bind_password = Keep(d.bindPassword);
        cfg.m_is_ad = 1;
        cfg.m_nested_level = 10;
        cfg.m_search_timelimit = 30;
        ctrl = qrv_ldap_ctrl_construct(&stats, &cfg, 1);
        qrv_ldap_ctrl_set_server(ctrl, "127.0.0.1", TheServer().slapd->LdapPort());
    }
    ~Engine() { qrv_ldap_ctrl_destruct(ctrl); }
    char* Keep(std::string s)
    {
        texts.push_back(std::move(s));
        return texts.back().data();
    }
    // One run; the number of memberships in its records, or -1.
    int64_t Run(uint32_t full, qrv_vector** keep = nullptr)
    {
        char err[QRV_LDAP_ERRBUF_SIZE];
        if (qrv_ldap_ctrl_connect(ctrl, err) != 0)
            return -1;
        qrv_vector* groups = nullptr;
        int rc = qrv_ldap_ctrl_query_group_membership(ctrl, &stop, &groups, full);
        qrv_ldap_ctrl_disconnect(ctrl);
        if (rc != 0)
            return -1;
        int64_t n = 0;
        for (uint32_t i = 0; groups && i < groups->m_count; ++i) {
            auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
            n += g->m_users ? g->m_users->m_count : 0;
        }
        if (keep)
            *keep = groups;
        else
            qrv_ldap_ctrl_object_vec_free(groups);
        return n;
    }
};

void BM_FullRun(benchmark::State& state)
{
    Engine e;
    int64_t memberships = 0;
    for (auto _ : state) {
        memberships = e.Run(1);
        if (memberships < 0) {
            state.SkipWithError("run failed");
            break;
        }
    }
    state.counters["memberships"] = static_cast<double>(memberships);
}
BENCHMARK(BM_FullRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_IncrementalRunUnchanged(benchmark::State& state)
{
    Engine e;
    // The first incremental run after a full one also learns the groups' modify times.
    if (e.Run(1) < 0 || e.Run(0) < 0) {
        state.SkipWithError("first runs failed");
        return;
    }
    for (auto _ : state) {
        if (e.Run(0) < 0) {
            state.SkipWithError("run failed");
            break;
        }
    }
}
BENCHMARK(BM_IncrementalRunUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What an incremental run spends to learn of deleted users: the paged search of every user's
// DN ("1.1"), alone.
void BM_PresentUsersSearch(benchmark::State& state)
{
    Engine e;
    char err[QRV_LDAP_ERRBUF_SIZE];
    if (qrv_ldap_ctrl_connect(e.ctrl, err) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    qrv_ldap_dn_set present;
    for (auto _ : state) {
        if (qrv_ldap_ctrl_search_present_users(e.ctrl, &e.stop, &present) != 0) {
            state.SkipWithError("search failed");
            break;
        }
    }
    qrv_ldap_ctrl_disconnect(e.ctrl);
    state.counters["users"] = static_cast<double>(present.Size());
}
BENCHMARK(BM_PresentUsersSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int Ldapsearch(const std::vector<std::string>& extra)
{
    const Server& s = TheServer();
    return s.slapd->Search(s.slapd->Directory().suffix, extra) ? 0 : -1;
}

// The two searches of a full run, as ldapsearch makes them.
void BM_LdapsearchSameSearches(benchmark::State& state)
{
    TheServer();
    for (auto _ : state) {
        if (Ldapsearch({"(|(objectclass=groupOfNames)(objectclass=group)(objectclass=groupofUniqueNames))", "cn",
                        "primaryGroupToken", "mail", "member", "uniquemember", "memberuid", "modifyTimestamp"}) != 0 ||
            Ldapsearch({"(objectclass=Person)", "uid", "sAMAccountName", "primaryGroupID", "modifyTimestamp", "mail"}) != 0) {
            state.SkipWithError("ldapsearch failed");
            break;
        }
    }
}
BENCHMARK(BM_LdapsearchSameSearches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The deletion check's search, as ldapsearch makes it.
void BM_LdapsearchPresentUsers(benchmark::State& state)
{
    TheServer();
    for (auto _ : state) {
        if (Ldapsearch({"(objectclass=Person)", "1.1"}) != 0) {
            state.SkipWithError("ldapsearch failed");
            break;
        }
    }
}
BENCHMARK(BM_LdapsearchPresentUsers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A group query on the benchmark's server, run as the agent runs it (connect, domain map,
// engine run, name normalisation, composed XML), through the default environment.
struct Query {
    qrv_gm_data* q = nullptr;
    Query()
    {
        const TestDirectory& d = TheServer().slapd->Directory();
        q = qrv_gm_data_construct("bench");
        q->m_cfg.m_base = qrv_strdup(&q->m_alloc, d.suffix.c_str());
        q->m_cfg.m_bind_dn = qrv_strdup(&q->m_alloc, TestBindDn(d).c_str());
        q->m_cfg.m_bind_password = qrv_strdup(&q->m_alloc, d.bindPassword.c_str());
        q->m_cfg.m_is_ad = 1;
        q->m_cfg.m_nested_level = 10;
        q->m_cfg.m_search_timelimit = 30;
        q->m_ldap_type = 0;
        qrv_gm_server server{qrv_strdup(&q->m_alloc, "127.0.0.1"), TheServer().slapd->LdapPort()};
        qrv_vector_add(q->m_cfg.m_servers, &server);
    }
    ~Query() { qrv_gm_data_release(q); }
    bool Run(uint32_t full)
    {
        q->m_force_full = full;
        qrv_gm_data_run_query(q, qrv_gm_default_env());
        return q->m_state.load() == QRV_GM_STATE_IDLE && q->m_next_action.load() == 0;
    }
};

// A full query run (the engine's full run, normalisation and the composed XML).
void BM_QueryRunFull(benchmark::State& state)
{
    Query query;
    for (auto _ : state) {
        if (!query.Run(1)) {
            state.SkipWithError("run failed");
            break;
        }
    }
}
BENCHMARK(BM_QueryRunFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// An incremental query run when nothing changed since the last one.
void BM_QueryRunUnchanged(benchmark::State& state)
{
    Query query;
    // The first incremental run two seconds after the full one reads the groups and users of
    // the newest second again once; later runs do not need to.
    if (!query.Run(1)) {
        state.SkipWithError("first run failed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    if (!query.Run(0)) {
        state.SkipWithError("second run failed");
        return;
    }
    for (auto _ : state) {
        if (!query.Run(0) || !query.q->m_run_unchanged) {
            state.SkipWithError("run failed or rebuilt its records");
            break;
        }
    }
}
BENCHMARK(BM_QueryRunUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The group-record step alone, on the objects a full run keeps.
void BM_ConstructGroupRecords(benchmark::State& state)
{
    Engine e;
    if (e.Run(1) < 0) {
        state.SkipWithError("run failed");
        return;
    }
    int64_t total = 0;
    for (auto _ : state) {
        qrv_vector* groups = nullptr;
        if (qrv_ldap_ctrl_construct_groups(e.ctrl, &e.stop, e.ctrl->m_objs, e.ctrl->m_names, &groups) != 0) {
            state.SkipWithError("construct failed");
            break;
        }
        for (uint32_t i = 0; groups && i < groups->m_count; ++i) {
            auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
            total += g->m_users ? g->m_users->m_count : 0;
        }
        qrv_ldap_ctrl_object_vec_free(groups);
    }
    state.SetItemsProcessed(total);  // memberships per second
}
BENCHMARK(BM_ConstructGroupRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Names resolve through a fixed domain cache.
class BenchEnv : public GroupQueryEnv {
public:
    bool LookupDomain(const std::string& dns, std::string* netbios) override
    {
        if (dns != "corp.example")
            return false;
        *netbios = "CORP";
        return true;
    }
};

// The compose step for the run's records: 10,000 groups of ten, and Domain Users with the ten
// groups it is nested into (100,000 users each).
void BM_ComposeGroupXml(benchmark::State& state)
{
    Engine e;
    qrv_vector* groups = nullptr;
    if (e.Run(1, &groups) < 0) {
        state.SkipWithError("run failed");
        return;
    }
    BenchEnv env;
    qrv_gm_data* q = qrv_gm_data_construct("bench");
    int64_t bytes = 0;
    for (auto _ : state) {
        qrv_gm_name_ctx ctx(&env, nullptr);
        if (qrv_gm_groups_compose_xml(q, &ctx, groups, 1) != 0) {
            state.SkipWithError("compose failed");
            break;
        }
        for (uint32_t b = 0; b < q->m_result->m_groups->m_nbuckets; ++b) {
            for (qrv_hash_entry* h = q->m_result->m_groups->m_buckets[b]; h; h = h->m_next) {
                uint32_t len = 0;
                qrv_gm_result_group(q->m_result.get(), reinterpret_cast<const char*>(qrv_hash_entry_key(h)), &len);
                bytes += len;
            }
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["groups"] = static_cast<double>(groups ? groups->m_count : 0);
    qrv_gm_data_release(q);
    qrv_ldap_ctrl_object_vec_free(groups);
}
BENCHMARK(BM_ComposeGroupXml)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
