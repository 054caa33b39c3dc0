// The LDAP layer against a private slapd: plain LDAP, LDAPS, StartTLS, certificate checks,
// binds and paged searches.
//
// The program runs with a hostile libldap environment (set before libldap reads it): an
// ldap.conf and LDAP* variables that accept any certificate, trust the test CA, cap searches at
// three entries and chase referrals. The layer sets every option on its own handles, so none of
// this may show in the results below.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/platform/Paths.h"
#include "tests/peers/FreePort.h"
#include "tests/peers/Slapd.h"
#include "tests/peers/TestCerts.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kestrin::test;

struct HostileLibldapEnvironment {
    std::string conf;
    HostileLibldapEnvironment()
    {
        // mkstemp rewrites the trailing XXXXXX in place, so the buffer must be a writable array
        // and afterwards holds the real file name that is kept in conf.
        char tmpl[] = "/tmp/kestrin-ldapconf-XXXXXX";
        // On failure conf stays empty, no variable is set, and the destructor removes nothing.
        int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        conf = tmpl;
        // The CA file name is conf plus a fixed suffix, so the destructor can rebuild it from conf
        // alone.
        const std::string ca = conf + ".ca.pem";
        std::ofstream(ca) << TestCerts::Shared().ca.cert;
        const std::string text = "TLS_REQCERT never\nTLS_CACERT " + ca +
                                 "\nSIZELIMIT 3\nREFERRALS on\nDEREF always\nNETWORK_TIMEOUT 1\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
        // The overwrite flag 1 replaces any value the caller's environment already had.
        setenv("LDAPCONF", conf.c_str(), 1);
        setenv("LDAPTLS_REQCERT", "never", 1);
        setenv("LDAPSIZELIMIT", "3", 1);
    }
    ~HostileLibldapEnvironment()
    {
        if (!conf.empty()) {
            unlink(conf.c_str());
            unlink((conf + ".ca.pem").c_str());
        }
    }
};
// A namespace-scope object, so its constructor runs before main and before any test creates a
// libldap handle.
const HostileLibldapEnvironment g_hostileEnvironment;

// 2500 users give pages of 1000, 1000 and 500 at the default page size, and put a server size
// limit of 2000 inside the third page.
constexpr uint32_t kUsers = 2500;

// The system folder of one test inside the install folder that the test's LogCapture set up,
// with the test CA in the trust folder when asked.
class Folders {
public:
    // The install folder comes from KESTRIN_INSTALL_DIR, or /tmp when unset; Path() always ends in
    // '/', so "/tmp" becomes "/tmp/" and the system folder is "/tmp/system/".
    explicit Folders(bool trustTestCa)
    {
        const char* install = std::getenv("KESTRIN_INSTALL_DIR");
        m_dir = std::string(install ? install : "/tmp") + "/";
        std::filesystem::create_directories(m_dir + "system/trust");
        setenv("KESTRIN_SYSTEM_DIR", (m_dir + "system/").c_str(), 1);
        if (trustTestCa)
            std::ofstream(m_dir + "system/trust/ca.pem") << TestCerts::Shared().ca.cert;
    }
    // Only the variable is cleared; files written into the folder stay on disk.
    ~Folders() { unsetenv("KESTRIN_SYSTEM_DIR"); }
    const std::string& Path() const { return m_dir; }

private:
    std::string m_dir;
};

// server and bind hold raw pointers into this object's own strings, so a copy of a Conn would
// still point at the original's buffers.
struct Conn {
    std::string host = "127.0.0.1";
    std::string dn;
    std::string password;
    std::string caFile;
    // Value-initialized, so fields the tests never set, such as m_version, start at zero.
    qrv_ldap_server server{};
    qrv_ldap_bind_info bind{};

    Conn(const TestDirectory& dir, uint16_t port, bool tls)
        : dn(TestBindDn(dir)), password(dir.bindPassword)
    {
        server.m_host = host.data();
        server.m_port = port;
        server.m_timeout = {5, 0};
        bind.m_bind_dn = dn.data();
        bind.m_password = password.data();
        bind.m_tls = tls ? 1 : 0;
    }
    // The path is moved into caFile first and m_ca_file then points at that owned copy.
    void SetCaFile(std::string path)
    {
        caFile = std::move(path);
        bind.m_ca_file = caFile.data();
    }
};

// failOn is the zero-based index of the entry whose callback fails and abortAfter the entry count
// at which abort is asked for; UINT32_MAX turns either off.
struct Seen {
    std::vector<std::string> dns;
    uint32_t failOn = UINT32_MAX;
    uint32_t abortAfter = UINT32_MAX;
};

// The DN is stored before the result is chosen, so a failing entry is still counted; with failOn
// 10 the eleventh entry returns -1.
int SeenEntry(qrv_ldap*, const qrv_ldap_entry* e, void* arg)
{
    auto* s = static_cast<Seen*>(arg);
    s->dns.emplace_back(e->m_dn);
    return s->dns.size() - 1 == s->failOn ? -1 : 0;
}

// Nonzero once the count reaches abortAfter; with 1500 the abort check passes after exactly 1500
// entries.
int SeenAbort(void* arg)
{
    auto* s = static_cast<Seen*>(arg);
    return s->dns.size() >= s->abortAfter;
}

// Zero-initialized, so page size, attribute list, aborted counter and missing-base flag stay zero
// unless a test sets them; tests pass scope 0 to get just the base entry and 2 for the whole
// subtree.
qrv_ldap_search_params Params(const char* base, int scope, Seen* seen, const char* filter = nullptr)
{
    qrv_ldap_search_params p{};
    p.m_base = base;
    p.m_filter = filter;
    p.m_scope = scope;
    p.m_entry_cb = SeenEntry;
    p.m_abort_cb = SeenAbort;
    p.m_cb_arg = seen;
    p.m_timeout = 30;
    return p;
}

class SlapdTest : public ::testing::Test {
protected:
    // One slapd with 2500 users serves every test of the suite; release hands ownership to the
    // static pointer that TearDownTestSuite deletes.
    static void SetUpTestSuite()
    {
        SlapdOptions options;
        options.directory.users = kUsers;
        std::string error;
        s_slapd = Slapd::Start(options, &error).release();
        ASSERT_NE(s_slapd, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_slapd;
        s_slapd = nullptr;
    }
    // An ASSERT in SetUpTestSuite only leaves that function, so each test checks again that the
    // server started.
    void SetUp() override { ASSERT_NE(s_slapd, nullptr); }

    const TestDirectory& Dir() const { return s_slapd->Directory(); }

    // Opens and binds; null (with the reason in m_err) when either fails.
    qrv_ldap* Open(Conn& c)
    {
        // When the bind fails the handle is freed here, so callers get either a bound handle or
        // null with m_err holding the bind's message.
        qrv_ldap* conn = qrv_ldap_init(&m_stats, &c.server, &c.bind, m_err);
        if (conn && qrv_ldap_bind(conn, &c.bind, m_err) != 0) {
            qrv_ldap_free(conn);
            return nullptr;
        }
        return conn;
    }
    // Non-null only for a session with a TLS context in place, which is how the cases tell LDAPS
    // and StartTLS from plain LDAP.
    static bool UsesTls(qrv_ldap* conn)
    {
        void* ssl = nullptr;
        return ldap_get_option(conn->m_session, LDAP_OPT_X_TLS_SSL_CTX, &ssl) == LDAP_OPT_SUCCESS && ssl;
    }

    static Slapd* s_slapd;
    // Shared by every handle a test opens; tests end by checking that allocations and frees
    // balance.
    qrv_alloc_stats m_stats{};
    char m_err[QRV_LDAP_ERRBUF_SIZE] = {};
};
Slapd* SlapdTest::s_slapd = nullptr;

TEST_F(SlapdTest, ConnectsPlainLdapsAndStartTlsOnTheSamePort)
{
    LogCapture log;
    Folders folders(true);
    struct Case {
        const char* name;
        uint16_t port;
        bool tls;
        bool startTls;  // reached through the fallback
    } cases[] = {
        {"plain", s_slapd->LdapPort(), false, false},
        {"ldaps", s_slapd->LdapsPort(), true, false},
        {"starttls", s_slapd->LdapPort(), true, true},
    };
    // Log counts accumulate over the loop, so the StartTLS case must stay last: the plain and
    // LDAPS rounds see 0 StartTLS attempts and the last round sees 1.
    for (const Case& c : cases) {
        Conn conn(Dir(), c.port, c.tls);
        // An unsupported version: the checks expect it to be logged and 3 written back into the
        // server struct.
        conn.server.m_version = 7;
        qrv_ldap* l = Open(conn);
        ASSERT_NE(l, nullptr) << c.name << ": " << m_err;
        EXPECT_EQ(l->m_bound, 1u);
        EXPECT_EQ(conn.server.m_version, 3);
        EXPECT_EQ(UsesTls(l), c.tls) << c.name;
        Seen seen;
        auto p = Params(Dir().suffix.c_str(), 0, &seen);
        EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), 0) << c.name << ": " << m_err;
        // A base search on the suffix yields exactly the suffix entry.
        EXPECT_EQ(seen.dns, std::vector<std::string>{Dir().suffix});
        // Unbind clears m_bound and m_session but keeps the handle, which still needs
        // qrv_ldap_free.
        qrv_ldap_unbind(l);
        EXPECT_EQ(l->m_bound, 0u);
        EXPECT_EQ(l->m_session, nullptr);
        qrv_ldap_free(l);
        EXPECT_EQ(log.Count("trying StartTLS"), c.startTls ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(log.Contains("unsupported LDAP version: 7\n"));
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(SlapdTest, CertificateChecks)
{
    LogCapture log;
    Folders folders(false);  // the trust folder does not know the test CA
    const std::string inside = folders.Path() + "ldap-ca.pem";
    std::ofstream(inside) << s_slapd->CaPem();
    // A sibling of the install folder reached through "..": for "/tmp/kt/", parent_path gives
    // "/tmp/kt", its name "kt", and the result "/tmp/kt/../kt-outside/".
    const std::string outsideDir = folders.Path() + "../" + std::filesystem::path(folders.Path()).parent_path().filename().string() + "-outside/";
    std::filesystem::create_directories(outsideDir);
    const std::string outside = outsideDir + "ca.pem";
    std::ofstream(outside) << s_slapd->CaPem();

    struct Case {
        const char* name;
        uint16_t port;
        std::string caFile;
        bool acceptAny;
        bool ok;
    } cases[] = {
        {"unknown CA over LDAPS", s_slapd->LdapsPort(), "", false, false},
        {"unknown CA over StartTLS", s_slapd->LdapPort(), "", false, false},
        {"CA file outside the install folder", s_slapd->LdapsPort(), outside, false, false},
        {"CA file by relative path escaping the folder", s_slapd->LdapsPort(), "../" + std::filesystem::path(outsideDir).parent_path().filename().string() + "/ca.pem", false, false},
        {"CA file inside the install folder", s_slapd->LdapsPort(), inside, false, true},
        {"CA file named relative to the install folder", s_slapd->LdapPort(), "ldap-ca.pem", false, true},
        {"any certificate accepted", s_slapd->LdapsPort(), "", true, true},
    };
    // Every case asks for TLS; only the port decides between LDAPS and StartTLS.
    for (const Case& c : cases) {
        Conn conn(Dir(), c.port, true);
        if (!c.caFile.empty())
            conn.SetCaFile(c.caFile);
        conn.bind.m_accept_any_cert = c.acceptAny;
        qrv_ldap* l = Open(conn);
        EXPECT_EQ(l != nullptr, c.ok) << c.name << ": " << m_err;
        if (!c.ok) {
            // rfind at position 0 is a prefix test: the message must begin with the text for
            // QRV_LDAP_TLS_FAILED.
            EXPECT_EQ(std::string(m_err).rfind(qrv_ldap_err2string(QRV_LDAP_TLS_FAILED), 0), 0u) << c.name << ": " << m_err;
        }
        qrv_ldap_free(l);
    }
    // Checked after the loop because the accept-any case is last and the outside-file cases come
    // earlier.
    EXPECT_TRUE(log.Contains("certificate check is off"));
    EXPECT_TRUE(log.Contains("is not a file inside the install folder"));
    // A CA of the system's CA bundle (here a test bundle) is trusted too, over LDAPS and StartTLS.
    const std::string bundle = folders.Path() + "ca-bundle.pem";
    std::ofstream(bundle) << s_slapd->CaPem();
    // No CA file is named here and the trust folder still lacks the test CA, so only the bundle
    // can make these connections succeed.
    setenv("KESTRIN_CA_BUNDLE", bundle.c_str(), 1);
    for (uint16_t port : {s_slapd->LdapsPort(), s_slapd->LdapPort()}) {
        Conn conn(Dir(), port, true);
        qrv_ldap* l = Open(conn);
        EXPECT_NE(l, nullptr) << "CA of the system bundle, port " << port << ": " << m_err;
        qrv_ldap_free(l);
    }
    // Cleared so that later tests do not trust the bundle.
    unsetenv("KESTRIN_CA_BUNDLE");
    std::filesystem::remove_all(outsideDir);
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(SlapdTest, RefusedConnectionsAndBinds)
{
    LogCapture log;
    Folders folders(true);
    FreePort closed;  // nothing listens there
    struct Case {
        const char* name;
        uint16_t port;
        bool tls;
        std::string password;
        bool opens;       // qrv_ldap_init succeeds
        const char* err;  // the text of the failure
    } cases[] = {
        {"closed port", static_cast<uint16_t>(closed.port), false, Dir().bindPassword, false,
         "Can't contact LDAP server"},
        {"closed port with TLS", static_cast<uint16_t>(closed.port), true, Dir().bindPassword, false,
         "Can't contact LDAP server"},
        {"wrong password", s_slapd->LdapPort(), false, "wrong", true, "Invalid credentials"},
        {"empty password", s_slapd->LdapPort(), false, "", true, "empty password"},
    };
    for (const Case& c : cases) {
        Conn conn(Dir(), c.port, c.tls);
        // Assigning the new password may reallocate the string, so m_password is pointed at its
        // buffer again.
        conn.password = c.password;
        conn.bind.m_password = conn.password.data();
        // Init and bind are called separately to show which step fails: the closed port fails
        // init, bad credentials fail bind.
        qrv_ldap* l = qrv_ldap_init(&m_stats, &conn.server, &conn.bind, m_err);
        EXPECT_EQ(l != nullptr, c.opens) << c.name << ": " << m_err;
        if (l) {
            EXPECT_NE(qrv_ldap_bind(l, &conn.bind, m_err), 0) << c.name;
            EXPECT_EQ(l->m_bound, 0u);
            qrv_ldap_free(l);
        }
        // The message is compared exactly, whichever step failed.
        EXPECT_STREQ(m_err, c.err) << c.name;
    }
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(SlapdTest, PagedSearchReadsEveryEntry)
{
    // Debug level, so the per-page counts and totals checked below reach the log.
    LogCapture log(KA_LOG_LEVEL_DEBUG);
    Folders folders(true);
    Conn conn(Dir(), s_slapd->LdapsPort(), true);
    qrv_ldap* l = Open(conn);
    ASSERT_NE(l, nullptr) << m_err;
    const std::string users = "ou=Users," + Dir().suffix;
    // The attribute list needs non-const char pointers and ends with a null entry.
    char sam[] = "sAMAccountName";
    char* attrs[] = {sam, nullptr};
    Seen seen;
    seen.failOn = 10;  // one failing entry does not stop the walk
    auto p = Params(users.c_str(), 2, &seen, "(objectClass=user)");
    p.m_attrs = attrs;
    p.m_timeout = 0;  // the default, not a poll that always fails
    ASSERT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), 0) << m_err;
    // Passed in as zero and written back as the page size in use.
    EXPECT_EQ(p.m_page_size, 1000u);
    EXPECT_EQ(seen.dns.size(), kUsers);
    // As many distinct DNs as entries, so no entry is delivered twice across the page boundaries.
    EXPECT_EQ(std::set<std::string>(seen.dns.begin(), seen.dns.end()).size(), kUsers);
    // 2500 entries in pages of 1000 give two full pages and a last page of 500.
    EXPECT_EQ(log.Count("The number of entries returned was 1000"), 2u);
    EXPECT_EQ(log.Count("The number of entries returned was 500"), 1u);
    // The failed entry is still recorded, which is why the count above is the full 2500.
    EXPECT_EQ(log.Count("cb failed\n"), 1u);
    EXPECT_TRUE(log.Contains("total entries returned 2500\n"));

    // A base that does not exist fails the search (a renamed base is no empty directory),
    // unless the search accepts a missing base; the connection stays usable.
    seen = Seen{};
    // A subtree search below a base the directory does not hold.
    const std::string missing = "ou=Nowhere," + Dir().suffix;
    auto q = Params(missing.c_str(), 2, &seen);
    EXPECT_EQ(qrv_ldap_do_search(l, &q, m_err, sizeof(m_err)), QRV_LDAP_SERVER_ERROR);
    EXPECT_EQ(l->m_server_rc, QRV_LDAP_RES_NO_SUCH_OBJECT);
    EXPECT_STREQ(m_err, "No such object");
    // The same search now returns 0 while m_server_rc still records the missing base, and no entry
    // is delivered.
    q.m_missing_base_ok = 1;
    EXPECT_EQ(qrv_ldap_do_search(l, &q, m_err, sizeof(m_err)), 0) << m_err;
    EXPECT_EQ(l->m_server_rc, QRV_LDAP_RES_NO_SUCH_OBJECT);
    EXPECT_TRUE(seen.dns.empty());
    qrv_ldap_free(l);
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(SlapdTest, AbortBetweenEntriesAbandonsTheSearch)
{
    LogCapture log;
    Folders folders(true);
    Conn conn(Dir(), s_slapd->LdapPort(), false);
    qrv_ldap* l = Open(conn);
    ASSERT_NE(l, nullptr) << m_err;
    Seen seen;
    // At the default page size of 1000 this lies inside the second page.
    seen.abortAfter = 1500;
    uint32_t aborted = 0;
    auto p = Params(Dir().suffix.c_str(), 2, &seen, "(objectClass=user)");
    // Receives the abort count; exactly 1 is expected.
    p.m_aborted = &aborted;
    EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), QRV_LDAP_ABORTED);
    EXPECT_EQ(aborted, 1u);
    EXPECT_EQ(seen.dns.size(), 1500u);
    EXPECT_TRUE(log.Contains("search was abort.\n"));
    EXPECT_TRUE(log.Contains("ldap_abandon"));

    // The connection is still good for the next search.
    seen = Seen{};
    // A base search on the suffix after the abandon must still return its one entry.
    auto q = Params(Dir().suffix.c_str(), 0, &seen);
    EXPECT_EQ(qrv_ldap_do_search(l, &q, m_err, sizeof(m_err)), 0) << m_err;
    EXPECT_EQ(seen.dns.size(), 1u);
    qrv_ldap_free(l);
}

TEST_F(SlapdTest, ServerFixtureLooksLikeActiveDirectory)
{
    LogCapture log;
    Folders folders(true);
    Conn conn(Dir(), s_slapd->LdapPort(), false);
    qrv_ldap* l = Open(conn);
    ASSERT_NE(l, nullptr) << m_err;
    struct Case {
        std::string base;
        std::string filter;
        size_t count;
    } cases[] = {
        // Every fifth user is disabled; the engine's active-account term leaves them out.
        {"ou=Users," + Dir().suffix, "(&(objectClass=user)(!(userAccountControl:1.2.840.113556.1.4.803:=2)))",
         kUsers - kUsers / 5},
        {"ou=Users," + Dir().suffix, "(primaryGroupID=513)", kUsers},
        {"ou=Users," + Dir().suffix, "(memberOf=" + TestGroupDn(Dir(), "Admins") + ")", 1},
        {Dir().suffix, "(&(objectClass=group)(primaryGroupToken=513)(!(member=*)))", 1},
        {"cn=Partitions,cn=Configuration," + Dir().suffix, "netbiosname=*", 1},
        {"cn=Partitions,cn=Configuration," + Dir().suffix, "(objectClass=crossRef)", 2},
    };
    // A fresh Seen per case, so each count covers one filter only.
    for (const Case& c : cases) {
        Seen seen;
        auto p = Params(c.base.c_str(), 2, &seen, c.filter.c_str());
        EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), 0) << c.filter << ": " << m_err;
        EXPECT_EQ(seen.dns.size(), c.count) << c.filter;
    }
    qrv_ldap_free(l);
}

// A server whose limit for ordinary users lies within the paged search: the search fails
// instead of looking like a complete, smaller directory. Its certificate names another host,
// so it is refused when the host name is checked.
TEST(SlapdLimits, SizeLimitInTheMiddleOfPagingAndHostNameCheck)
{
    LogCapture log;
    Folders folders(true);
    CertSpec spec;
    spec.commonName = "ldap.other.example";
    spec.dnsNames = {"ldap.other.example"};
    spec.extKeyUsage = ExtKeyUsage::Server;
    SlapdOptions options;
    options.directory.users = kUsers;
    // Below the 2500 users, so the limit is hit while paging rather than on the first page.
    options.sizeLimit = 2000;
    options.serverCert = TestCerts::Shared().Issue(spec);
    std::string error;
    auto slapd = Slapd::Start(options, &error);
    ASSERT_NE(slapd, nullptr) << error;
    qrv_alloc_stats stats{};
    char err[QRV_LDAP_ERRBUF_SIZE];

    Conn tls(options.directory, slapd->LdapsPort(), true);
    // Only init is tried: the refusal happens during the TLS handshake, before any bind.
    EXPECT_EQ(qrv_ldap_init(&stats, &tls.server, &tls.bind, err), nullptr);
    EXPECT_NE(std::string(err).find("certificate refused"), std::string::npos) << err;

    // Plain LDAP skips the certificate, so the search can reach the size limit.
    Conn plain(options.directory, slapd->LdapPort(), false);
    qrv_ldap* l = qrv_ldap_init(&stats, &plain.server, &plain.bind, err);
    ASSERT_NE(l, nullptr) << err;
    ASSERT_EQ(qrv_ldap_bind(l, &plain.bind, err), 0) << err;
    Seen seen;
    auto p = Params(options.directory.suffix.c_str(), 2, &seen, "(objectClass=user)");
    char serr[256];
    // Two full pages of 1000 arrive before the limit stops the third, and the search reports the
    // server error instead of 0.
    EXPECT_EQ(qrv_ldap_do_search(l, &p, serr, sizeof(serr)), QRV_LDAP_SERVER_ERROR);
    EXPECT_EQ(l->m_server_rc, LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_NE(std::string(serr).find("Size limit exceeded"), std::string::npos) << serr;
    EXPECT_EQ(seen.dns.size(), 2000u);
    qrv_ldap_free(l);
    // This test owns its counters because it does not use the fixture.
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

}  // namespace
