// Entries per second read through the LDAP layer from a private slapd holding 100,000 users,
// in paged searches of 1,000, against OpenLDAP's own ldapsearch (-E pr=1000) on the same data in
// the same run. The layer's figure includes building the entry view of every entry and handing
// it to a callback that reads one value; ldapsearch's includes writing LDIF to /dev/null.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/runtime/KaLog.h"
#include "tests/peers/Slapd.h"
#include "tests/peers/TestCerts.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrin::test;

// The directory is built with this many users. A layer search that counts any other number of
// named entries stops that run.
constexpr uint32_t kUsers = 100000;

struct Server {
    std::unique_ptr<Slapd> slapd;
    std::string systemDir;
    std::string caFile;
    std::string usersBase;
};

Server& TheServer()
{
    // The lambda runs once, on the first call from either benchmark, so both share one slapd. A
    // failed start aborts the program because no benchmark here can run without it.
    static Server s = [] {
        Server out;
        // Logging is lowered before the server starts and the benchmarks run.
        g_debugLevel = KA_LOG_LEVEL_ERROR;
        SlapdOptions options;
        options.directory.users = kUsers;
        options.directory.staffLimit = 1000;
        std::string error;
        out.slapd = Slapd::Start(options, &error);
        if (!out.slapd) {
            fprintf(stderr, "slapd: %s\n", error.c_str());
            abort();
        }
        char tmpl[] = "/tmp/kestrin-ldapbench-XXXXXX";
        // The trailing slash lets later paths be appended directly, as in "trust/ca.pem".
        out.systemDir = std::string(mkdtemp(tmpl)) + "/";
        std::filesystem::create_directories(out.systemDir + "trust");
        out.caFile = out.systemDir + "trust/ca.pem";
        std::ofstream(out.caFile) << out.slapd->CaPem();
        // Both variables name the same temporary folder, the one holding trust/ca.pem with the
        // server's CA.
        setenv("KESTRIN_SYSTEM_DIR", out.systemDir.c_str(), 1);
        setenv("KESTRIN_INSTALL_DIR", out.systemDir.c_str(), 1);
        out.usersBase = "ou=Users," + options.directory.suffix;
        return out;
    }();
    return s;
}

int CountEntry(qrv_ldap*, const qrv_ldap_entry* e, void* arg)
{
    std::string_view name;
    // An entry counts only if it has a non-empty sAMAccountName, so entries without one make n
    // fall short of kUsers.
    if (qrv_ldap_entry_first_text(e, "sAMAccountName", &name) && !name.empty())
        ++*static_cast<uint64_t*>(arg);
    return 0;
}

void BM_LayerPagedSearch(benchmark::State& state)
{
    Server& s = TheServer();
    // Arg 0 connects to the plain LDAP port; Arg 1 connects to the LDAPS port with m_tls set in
    // the bind info.
    const bool tls = state.range(0) != 0;
    std::string host = "127.0.0.1";
    std::string dn = TestBindDn(s.slapd->Directory());
    std::string password = s.slapd->Directory().bindPassword;
    qrv_ldap_server server{};
    // The server and bind structs hold pointers into these local strings, so the strings must
    // outlive conn.
    server.m_host = host.data();
    server.m_port = tls ? s.slapd->LdapsPort() : s.slapd->LdapPort();
    server.m_timeout = {5, 0};
    qrv_ldap_bind_info bind{};
    bind.m_bind_dn = dn.data();
    bind.m_password = password.data();
    bind.m_tls = tls;
    qrv_alloc_stats stats{};
    char err[256];
    qrv_ldap* conn = qrv_ldap_init(&stats, &server, &bind, err);
    // Both an init failure and a bind failure report the text left in err.
    if (!conn || qrv_ldap_bind(conn, &bind, err) != 0) {
        state.SkipWithError(err);
        qrv_ldap_free(conn);
        return;
    }
    char sam[] = "sAMAccountName";
    char* attrs[] = {sam, nullptr};
    uint64_t total = 0;
    for (auto _ : state) {
        // n is reset for every search. total sums only complete searches, so each counted search
        // adds 100,000 to the items processed.
        uint64_t n = 0;
        qrv_ldap_search_params p{};
        p.m_base = s.usersBase.c_str();
        p.m_filter = "(objectClass=user)";
        p.m_attrs = attrs;
        p.m_scope = 2;
        p.m_entry_cb = CountEntry;
        p.m_cb_arg = &n;
        p.m_timeout = 30;
        // A failed search, or one returning fewer or more than kUsers named entries, ends the loop
        // early.
        if (qrv_ldap_do_search(conn, &p, err, sizeof(err)) != 0 || n != kUsers) {
            state.SkipWithError("search failed");
            break;
        }
        total += n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    qrv_ldap_free(conn);
}
BENCHMARK(BM_LayerPagedSearch)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ldapsearch(benchmark::State& state)
{
    Server& s = TheServer();
    for (auto _ : state) {
        if (!s.slapd->Search(s.usersBase, {"(objectClass=user)", "sAMAccountName"})) {
            state.SkipWithError("ldapsearch failed");
            break;
        }
    }
    // ldapsearch gives back no count here, so every successful pass is credited with kUsers
    // entries.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUsers);
}
BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
