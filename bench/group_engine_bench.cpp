// The group engine's entry processing on an in-memory directory of 100,000 users and 10,000
// groups (every user in 5 groups, so 50 members a group and 500,000 member values): entries per
// second and member values per second through the entry callback, as a full run sees them, and
// DN normalizations per second on 60-byte DNs. A run should be bound by the server, not by the
// engine: the goals are 200,000 entries/s and 1,000,000 member values/s.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_entry.h"
#include "common/runtime/KaLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kUsers = 100000;
constexpr uint32_t kGroups = 10000;
constexpr uint32_t kGroupsPerUser = 5;

std::string UserDn(uint32_t u)
{
    char buf[96];
    snprintf(buf, sizeof buf, "CN=User %06u,OU=Staff,DC=corp,DC=example,DC=com", u);
    return buf;
}

std::string GroupDn(uint32_t g)
{
    char buf[96];
    snprintf(buf, sizeof buf, "CN=Group %05u,OU=Groups,DC=corp,DC=example,DC=com", g);
    return buf;
}

// The directory, built once: entries as a group search reading members and a user search
// return them, and their views.
struct Directory {
    std::vector<qrv_ldap_mem_entry> groups, users;
    std::vector<qrv_ldap_entry> groupViews, userViews;
    uint64_t memberValues = 0;

    Directory()
    {
        groups.resize(kGroups);
        for (uint32_t g = 0; g < kGroups; ++g) {
            qrv_ldap_mem_entry& e = groups[g];
            e.m_dn = GroupDn(g);
            e.m_attrs.push_back({"cn", {"Group " + std::to_string(g)}});
            e.m_attrs.push_back({"primaryGroupToken", {std::to_string(1000 + g)}});
            e.m_attrs.push_back({"mail", {"group" + std::to_string(g) + "@corp.example.com"}});
            e.m_attrs.push_back({"member", {}});
        }
        for (uint32_t u = 0; u < kUsers; ++u) {
            for (uint32_t k = 0; k < kGroupsPerUser; ++k) {
                groups[(u * 7 + k * 2003) % kGroups].m_attrs.back().m_values.push_back(UserDn(u));
                ++memberValues;
            }
        }
        users.resize(kUsers);
        for (uint32_t u = 0; u < kUsers; ++u) {
            qrv_ldap_mem_entry& e = users[u];
            e.m_dn = UserDn(u);
            e.m_attrs.push_back({"sAMAccountName", {"user" + std::to_string(u)}});
            e.m_attrs.push_back({"primaryGroupID", {"513"}});
            e.m_attrs.push_back({"modifyTimestamp", {"20240101" + std::to_string(100000 + u % 900000) + ".0Z"}});
            e.m_attrs.push_back({"mail", {"user" + std::to_string(u) + "@corp.example.com"}});
        }
        groupViews.resize(groups.size());
        for (size_t i = 0; i < groups.size(); ++i)
            qrv_ldap_mem_entry_view(groups[i], &groupViews[i]);
        userViews.resize(users.size());
        for (size_t i = 0; i < users.size(); ++i)
            qrv_ldap_mem_entry_view(users[i], &userViews[i]);
    }
};

const Directory& Dir()
{
    static const Directory dir;
    return dir;
}

// One engine with the run tables of a full run.
struct Run {
    qrv_alloc_stats stats{};
    qrv_gm_query_cfg cfg{};
    qrv_ldap_ctrl* ctrl;
    qrv_ldap_search_ctx ctx{};

    Run()
    {
        cfg.m_is_ad = 1;
        ctrl = qrv_ldap_ctrl_construct(&stats, &cfg, 1);
        ctx.m_ctrl = ctrl;
        ctx.m_objs = qrv_hash_construct(&stats, qrv_ldap_ctrl_table_buckets(ctrl), nullptr, nullptr);
        ctx.m_names = qrv_hash_construct(&stats, qrv_ldap_ctrl_table_buckets(ctrl), nullptr, nullptr);
        qrv_ldap_ctrl_pg_table(ctrl);
    }
    ~Run()
    {
        qrv_ldap_ctrl_obj_table_free(ctx.m_objs);
        qrv_hash_destruct(ctx.m_names);
        qrv_ldap_ctrl_destruct(ctrl);
    }
    void Feed(const std::vector<qrv_ldap_entry>& views, uint32_t type, uint32_t readMembers)
    {
        ctx.m_type = type;
        ctx.m_read_members = readMembers;
        ctx.m_track_newest = type == QRV_LDAP_TYPE_USER;
        for (const qrv_ldap_entry& v : views)
            qrv_ldap_ctrl_entry_cb(nullptr, &v, &ctx);
    }
};

// Times feed on a fresh engine per iteration; making and freeing the engine is not timed.
template <typename Fn>
void TimeRuns(benchmark::State& state, Fn feed)
{
    g_debugLevel = KA_LOG_LEVEL_INFO;
    for (auto _ : state) {
        state.PauseTiming();
        auto* run = new Run;
        state.ResumeTiming();
        feed(*run);
        state.PauseTiming();
        delete run;
        state.ResumeTiming();
    }
}

benchmark::Counter Rate(double perIteration)
{
    return benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
}

// A full run's entries: every group with its members, then every user.
void BM_FullRunEntries(benchmark::State& state)
{
    const Directory& dir = Dir();
    TimeRuns(state, [&](Run& run) {
        run.Feed(dir.groupViews, QRV_LDAP_TYPE_GROUP, 1);
        run.Feed(dir.userViews, QRV_LDAP_TYPE_USER, 0);
    });
    state.counters["entries/s"] = Rate(static_cast<double>(kGroups + kUsers));
    state.counters["member_values/s"] = Rate(static_cast<double>(dir.memberValues));
}
BENCHMARK(BM_FullRunEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The group search alone: member values per second.
void BM_GroupEntriesWithMembers(benchmark::State& state)
{
    const Directory& dir = Dir();
    TimeRuns(state, [&](Run& run) { run.Feed(dir.groupViews, QRV_LDAP_TYPE_GROUP, 1); });
    state.counters["member_values/s"] = Rate(static_cast<double>(dir.memberValues));
}
BENCHMARK(BM_GroupEntriesWithMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The user search alone: entries per second.
void BM_UserEntries(benchmark::State& state)
{
    const Directory& dir = Dir();
    TimeRuns(state, [&](Run& run) { run.Feed(dir.userViews, QRV_LDAP_TYPE_USER, 0); });
    state.counters["entries/s"] = Rate(static_cast<double>(kUsers));
}
BENCHMARK(BM_UserEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NormalizeDn60(benchmark::State& state)
{
    g_debugLevel = KA_LOG_LEVEL_INFO;
    std::vector<std::string> dns;
    for (uint32_t i = 0; i < 1024; ++i) {
        std::string dn = "CN=User " + std::to_string(100000 + i) + ", OU=Staff,DC=Corp,DC=Example,DC=com";
        dn.resize(60, 'x');
        dns.push_back(dn);
    }
    char out[QRV_LDAP_DN_SIZE];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qrv_ldap_ctrl_normalize_dn(dns[i++ & 1023], out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NormalizeDn60);

}  // namespace
