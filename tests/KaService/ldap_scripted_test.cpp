// The LDAP layer against a scripted server: what real directories do rarely or only under load
// (ranged attributes, errors in the middle of paging, stalls, malformed answers).
#include "KaService/GroupMapping/qrv_ldap.h"
#include "tests/peers/ScriptedLdap.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>
#include <lber.h>
#include <ldap.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrin::test;

const char kBase[] = "dc=corp,dc=example";
const char kGroup[] = "cn=Big,ou=Groups,dc=corp,dc=example";

std::vector<std::string> Values(const char* prefix, uint32_t first, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = first; i < first + count; ++i)
        out.push_back(std::string(prefix) + std::to_string(i) + ",ou=Users,dc=corp,dc=example");
    return out;
}

std::vector<qrv_ldap_mem_entry> Users(uint32_t n)
{
    std::vector<qrv_ldap_mem_entry> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back({"cn=u" + std::to_string(i) + ",ou=Users,dc=corp,dc=example", {{"cn", {"u" + std::to_string(i)}}}});
    return out;
}

struct Seen {
    std::vector<qrv_ldap_mem_entry> entries;  // copies of what the callback saw
    std::atomic<bool> stop{false};
};

int Copy(qrv_ldap*, const qrv_ldap_entry* e, void* arg)
{
    auto* s = static_cast<Seen*>(arg);
    qrv_ldap_mem_entry copy{std::string(e->m_dn), {}};
    for (const qrv_ldap_attr& a : e->m_attrs) {
        qrv_ldap_mem_attr attr{std::string(a.m_name), {}};
        for (std::string_view v : qrv_ldap_entry_attr_values(e, &a))
            attr.m_values.emplace_back(v);
        copy.m_attrs.push_back(std::move(attr));
    }
    s->entries.push_back(std::move(copy));
    return 0;
}

int Stop(void* arg) { return static_cast<Seen*>(arg)->stop.load(); }

class ScriptedTest : public ::testing::Test {
protected:
    // Opens a bound plain connection to the server.
    qrv_ldap* Open(const ScriptedLdap& server)
    {
        m_server.m_host = m_host.data();
        m_server.m_port = server.Port();
        m_server.m_timeout = {5, 0};
        m_bind.m_bind_dn = m_dn.data();
        m_bind.m_password = m_password.data();
        qrv_ldap* l = qrv_ldap_init(&m_stats, &m_server, &m_bind, m_err);
        if (l && qrv_ldap_bind(l, &m_bind, m_err) != 0) {
            qrv_ldap_free(l);
            return nullptr;
        }
        return l;
    }
    qrv_ldap_search_params Params(const char* base, int scope, Seen* seen, char** attrs = nullptr)
    {
        qrv_ldap_search_params p{};
        p.m_base = base;
        p.m_scope = scope;
        p.m_attrs = attrs;
        p.m_entry_cb = Copy;
        p.m_abort_cb = Stop;
        p.m_cb_arg = seen;
        p.m_aborted = &m_aborted;
        p.m_timeout = 30;
        return p;
    }

    std::string m_host = "127.0.0.1";
    std::string m_dn = "cn=svc,dc=corp,dc=example";
    std::string m_password = "Bind-Pass1";
    qrv_ldap_server m_server{};
    qrv_ldap_bind_info m_bind{};
    qrv_alloc_stats m_stats{};
    uint32_t m_aborted = 0;
    char m_err[256] = {};
};

TEST_F(ScriptedTest, RangedValuesPassThroughVerbatim)
{
    ScriptedRule first;
    first.base = kGroup;
    first.askedAttr = "member";
    first.entries = {{kGroup, {{"member;range=0-1499", Values("cn=u", 0, 1500)}, {"cn", {"Big"}}}}};
    ScriptedRule next;
    next.base = kGroup;
    next.askedAttr = "member;range=1500-3000";
    next.entries = {{kGroup, {{"member;range=1500-*", Values("cn=u", 1500, 700)}}}};
    ScriptedLdap server({first, next});
    qrv_ldap* l = Open(server);
    ASSERT_NE(l, nullptr) << m_err;

    char member[] = "member";
    char range[] = "member;range=1500-3000";
    struct Case {
        char* attr;
        const char* name;
        uint32_t first;
        uint32_t count;
    } cases[] = {{member, "member;range=0-1499", 0, 1500}, {range, "member;range=1500-*", 1500, 700}};
    for (const Case& c : cases) {
        Seen seen;
        char* attrs[] = {c.attr, nullptr};
        auto p = Params(kGroup, 0, &seen, attrs);
        ASSERT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), 0) << m_err;
        ASSERT_EQ(seen.entries.size(), 1u);
        const qrv_ldap_mem_attr& got = seen.entries[0].m_attrs[0];
        EXPECT_EQ(got.m_name, c.name);
        EXPECT_EQ(got.m_values, Values("cn=u", c.first, c.count));
    }
    // Base reads go without a paging control; subtree searches carry one.
    EXPECT_EQ(server.PagedSearches(), 0u);
    Seen seen;
    auto p = Params(kGroup, 2, &seen, nullptr);
    p.m_missing_base_ok = 1;  // the server has no rule for it: noSuchObject
    EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), 0) << m_err;
    EXPECT_EQ(server.PagedSearches(), 1u);
    qrv_ldap_free(l);
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(ScriptedTest, ErrorInTheMiddleOfPagingFailsTheSearch)
{
    LogCapture log;
    ScriptedRule rule;
    rule.entries = Users(2500);
    rule.failPage = 2;
    rule.failCode = LDAP_BUSY;
    ScriptedLdap server({rule});
    qrv_ldap* l = Open(server);
    ASSERT_NE(l, nullptr) << m_err;
    Seen seen;
    auto p = Params(kBase, 2, &seen);
    EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), QRV_LDAP_SERVER_ERROR);
    EXPECT_EQ(l->m_server_rc, LDAP_BUSY);
    EXPECT_STREQ(m_err, ldap_err2string(LDAP_BUSY));
    EXPECT_EQ(seen.entries.size(), 1000u);  // the first page only
    qrv_ldap_free(l);
}

// The next page is asked for before the entries of the current one are handed on, so that the
// server prepares it meanwhile; the last page asks for none.
TEST_F(ScriptedTest, NextPageIsAskedForWhileThisOneIsHandled)
{
    ScriptedRule rule;
    rule.entries = Users(2500);
    ScriptedLdap server({rule});
    qrv_ldap* l = Open(server);
    ASSERT_NE(l, nullptr) << m_err;
    struct Watch {
        const ScriptedLdap* server;
        std::vector<uint32_t> asked;  // requests the server had received, per entry handed on
    } watch{&server, {}};
    auto seenAsked = [](qrv_ldap*, const qrv_ldap_entry*, void* arg) {
        auto* w = static_cast<Watch*>(arg);
        // The request travels while the entry is handled: waited for, within a generous bound.
        const uint32_t want = w->asked.size() < 2000 ? static_cast<uint32_t>(w->asked.size() / 1000 + 2) : 3u;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (w->server->Searches() < want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w->asked.push_back(w->server->Searches());
        return 0;
    };
    qrv_ldap_search_params p{};
    p.m_base = kBase;
    p.m_scope = 2;
    p.m_entry_cb = seenAsked;
    p.m_cb_arg = &watch;
    p.m_timeout = 30;
    ASSERT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), 0) << m_err;
    ASSERT_EQ(watch.asked.size(), 2500u);
    EXPECT_EQ(watch.asked[0], 2u);
    EXPECT_EQ(watch.asked[999], 2u);
    EXPECT_EQ(watch.asked[1000], 3u);
    EXPECT_EQ(watch.asked[2499], 3u);
    EXPECT_EQ(server.PagedSearches(), 3u);
    qrv_ldap_free(l);
}

TEST_F(ScriptedTest, StalledServerEndsAfterTheWaitCountOrAtAStop)
{
    LogCapture log;
    ScriptedRule rule;
    rule.stall = true;
    ScriptedLdap server({rule});
    qrv_ldap* l = Open(server);
    ASSERT_NE(l, nullptr) << m_err;
    Seen seen;
    auto p = Params(kBase, 2, &seen);
    p.m_timeout = 1;
    p.m_max_waits = 2;
    EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), QRV_LDAP_TIMEOUT);
    EXPECT_EQ(log.Count("Timeout exceeded in ldap_result(1)\n"), 2u);
    EXPECT_EQ(log.Count("Failed to wait for search result.\n"), 1u);
    EXPECT_EQ(m_aborted, 0u);
    // The pending request was abandoned.
    for (int i = 0; i < 200 && server.Abandons() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.Abandons(), 1u);

    // With 50 waits of 30 s only a stop can end the next search; it is seen between waits.
    p.m_timeout = 30;
    p.m_max_waits = 0;
    std::thread stopper([&] {
        while (server.Searches() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen.stop = true;
    });
    EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), QRV_LDAP_ABORTED);
    stopper.join();
    EXPECT_EQ(m_aborted, 1u);
    EXPECT_TRUE(log.Contains("search group was abort.\n"));
    qrv_ldap_free(l);
}

std::string BadEntry(int msgid)
{
    // An attribute without its value set.
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{s{{s}}}}", static_cast<ber_int_t>(msgid), static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY),
               "cn=bad,dc=corp,dc=example", "cn");
    return ScriptedLdap::Flatten(ber);
}

std::string BadPageControl(int msgid)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ess}t{{so}}}", static_cast<ber_int_t>(msgid),
               static_cast<ber_tag_t>(LDAP_RES_SEARCH_RESULT), static_cast<ber_int_t>(0), "", "",
               static_cast<ber_tag_t>(LDAP_TAG_CONTROLS), LDAP_CONTROL_PAGEDRESULTS, "\x04\x01x", static_cast<ber_len_t>(3));
    return ScriptedLdap::Flatten(ber);
}

TEST_F(ScriptedTest, MalformedAnswersAreRefusedWithoutACrash)
{
    LogCapture log;
    const qrv_ldap_mem_entry good{"cn=good,dc=corp,dc=example", {{"cn", {"good"}}}};
    const qrv_ldap_mem_entry good2{"cn=good2,dc=corp,dc=example", {{"cn", {"good2"}}}};
    struct Case {
        const char* name;
        std::function<std::string(int)> raw;
        bool close;
        int rc;        // of the search
        size_t seen;   // entries handed to the callback
    } cases[] = {
        {"a tag that never ends", [](int) { return std::string("\xff\xff\xff\xff\xff\xff", 6); }, false,
         QRV_LDAP_TIMEOUT, 0},
        {"garbage inside a message", [](int) { return std::string("\x30\x03\xff\xff\xff", 5); }, false,
         QRV_LDAP_PROTOCOL, 0},
        {"length beyond any message", [](int) { return std::string("\x30\x84\x7f\xff\xff\xff\x02\x01", 8); }, false,
         QRV_LDAP_SERVER_DOWN, 0},
        {"cut off after an entry",
         [&](int id) { return ScriptedLdap::EncodeEntry(id, good).substr(0, 10); }, true, QRV_LDAP_SERVER_DOWN, 0},
        {"an answer of another kind",
         [](int id) {
             BerElement* ber = ber_alloc_t(LBER_USE_DER);
             ber_printf(ber, "{it{ess}}", static_cast<ber_int_t>(id), static_cast<ber_tag_t>(LDAP_RES_BIND),
                        static_cast<ber_int_t>(0), "", "");
             return ScriptedLdap::Flatten(ber);
         },
         false, QRV_LDAP_PROTOCOL, 0},
        {"an unreadable entry among good ones",
         [&](int id) {
             return ScriptedLdap::EncodeEntry(id, good) + BadEntry(id) + ScriptedLdap::EncodeEntry(id, good2) +
                    ScriptedLdap::EncodeDone(id, 0);
         },
         false, QRV_LDAP_OK, 2},
        {"an unreadable paging control", [&](int id) { return ScriptedLdap::EncodeEntry(id, good) + BadPageControl(id); },
         false, QRV_LDAP_PROTOCOL, 0},
    };
    for (const Case& c : cases) {
        ScriptedRule rule;
        rule.raw = c.raw;
        rule.closeAfterRaw = c.close;
        ScriptedLdap server({rule});
        qrv_ldap* l = Open(server);
        ASSERT_NE(l, nullptr) << c.name << ": " << m_err;
        Seen seen;
        auto p = Params(kBase, 2, &seen);
        p.m_timeout = 1;
        p.m_max_waits = 2;
        EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), c.rc) << c.name << ": " << m_err;
        EXPECT_EQ(seen.entries.size(), c.seen) << c.name;
        qrv_ldap_free(l);
    }
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

TEST_F(ScriptedTest, ServerWithoutTlsOrStartTls)
{
    LogCapture log;
    ScriptedLdap server({});
    m_bind.m_tls = 1;
    qrv_ldap* l = Open(server);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(std::string(m_err).rfind(qrv_ldap_err2string(QRV_LDAP_TLS_FAILED), 0), 0u) << m_err;
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}

}  // namespace

// A server that accepts and never answers: the connect (plain, LDAPS, the StartTLS fallback)
// and the bind end with a time-out within their times, whatever libldap and its TLS library do
// with the socket, and an abort test that asks to stop ends them within a fraction of a second.
TEST_F(ScriptedTest, SilentServerEndsEveryConnectAndBindInTime)
{
    auto server = ScriptedLdap::Silent();
    struct Case {
        const char* name;
        uint32_t tls;
        bool stop;          // the abort test asks to stop after 200 ms
        bool opens;         // qrv_ldap_init succeeds (only the bind hangs)
        int rc;             // of the step that fails
        double maxSeconds;
    } cases[] = {
        {"plain, bind times out", 0, false, true, QRV_LDAP_TIMEOUT, 4},
        {"plain, stop in the bind", 0, true, true, QRV_LDAP_ABORTED, 1},
        // LDAPS handshake (1 s), then the StartTLS fallback on the same port (1 s).
        {"LDAPS and StartTLS time out", 1, false, false, QRV_LDAP_TIMEOUT, 5},
        {"stop in the LDAPS handshake", 1, true, false, QRV_LDAP_ABORTED, 1},
    };
    for (const Case& c : cases) {
        std::atomic<bool> stop{false};
        m_server.m_host = m_host.data();
        m_server.m_port = server->Port();
        m_server.m_timeout = {1, 0};
        m_server.m_op_timeout = {1, 0};
        m_server.m_abort_cb = [](void* arg) { return static_cast<std::atomic<bool>*>(arg)->load() ? 1 : 0; };
        m_server.m_abort_arg = &stop;
        m_bind.m_bind_dn = m_dn.data();
        m_bind.m_password = m_password.data();
        m_bind.m_tls = c.tls;
        std::thread stopper([&] {
            if (!c.stop)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
        struct rusage before {}, after {};
        getrusage(RUSAGE_THREAD, &before);
        auto t0 = std::chrono::steady_clock::now();
        qrv_ldap* l = qrv_ldap_init(&m_stats, &m_server, &m_bind, m_err);
        int rc = l ? qrv_ldap_bind(l, &m_bind, m_err) : -1;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        getrusage(RUSAGE_THREAD, &after);
        stopper.join();
        EXPECT_EQ(l != nullptr, c.opens) << c.name << ": " << m_err;
        if (l) {
            EXPECT_EQ(rc, c.rc) << c.name;
        }
        EXPECT_STREQ(m_err, qrv_ldap_err2string(c.rc)) << c.name;
        EXPECT_LT(took, c.maxSeconds) << c.name;
        if (c.stop) {
            EXPECT_GT(took, 0.15) << c.name;
        }
        // Waiting for a silent server costs no processor time.
        double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
        EXPECT_LT(cpu, 0.5) << c.name;
        qrv_ldap_free(l);
    }
    m_bind.m_tls = 0;
    m_server.m_abort_cb = nullptr;
}

// Paging judged by what arrives, not by the cookie: a server that sends the same cookie on every
// page (as Samba's AD DC does) while each page brings new entries is read to the end; one that
// answers every page with the same cookie and the same entries, or goes on with new cookies and
// empty pages, fails after a bounded number of requests. Each entry reaches the callback once.
TEST_F(ScriptedTest, PagingEndsOnTheEntriesThatArriveNotOnTheCookie)
{
    struct Case {
        const char* name;
        bool sameCookie;    // Samba: one cookie, new entries on each page
        bool repeat;        // one cookie, the same entries on each page
        int rc;
        uint32_t entries;   // handed to the callback
        uint32_t maxSearches;
    } cases[] = {
        {"same cookie, new entries", true, false, QRV_LDAP_OK, 250, 3},
        {"same cookie, same entries", false, true, QRV_LDAP_PROTOCOL, 100, 13},
        {"empty pages with new cookies", false, false, QRV_LDAP_PROTOCOL, 250, 20},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ScriptedRule rule;
        rule.entries = Users(250);
        rule.sameCookie = c.sameCookie;
        rule.repeatCookie = c.repeat;
        rule.endlessPages = !c.repeat && !c.sameCookie;
        ScriptedLdap server({rule});
        qrv_ldap* l = Open(server);
        ASSERT_NE(l, nullptr) << m_err;
        Seen seen;
        auto p = Params(kBase, 2, &seen);
        p.m_page_size = 100;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), c.rc) << c.name << ": " << m_err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.name;
        if (c.rc != QRV_LDAP_OK) {
            EXPECT_STREQ(m_err, "paged search makes no progress") << c.name;
        }
        EXPECT_LE(server.Searches(), c.maxSearches) << c.name;
        std::set<std::string> dns;
        for (const qrv_ldap_mem_entry& e : seen.entries)
            EXPECT_TRUE(dns.insert(e.m_dn).second) << c.name << ": " << e.m_dn << " twice";
        EXPECT_EQ(dns.size(), c.entries) << c.name;
        qrv_ldap_free(l);
    }
}

// A server that drops the connection after answering a search: the next search fails with the
// server gone and closes the session, and no later search reaches libldap's own reconnect (which
// would open an unbound connection without any of the layer's bounds).
TEST_F(ScriptedTest, DroppedConnectionClosesTheSession)
{
    ScriptedRule rule;
    rule.entries = Users(3);
    rule.closeAfterAnswer = true;
    ScriptedLdap server({rule});
    qrv_ldap* l = Open(server);
    ASSERT_NE(l, nullptr) << m_err;
    Seen seen;
    auto p = Params(kBase, 2, &seen);
    ASSERT_EQ(qrv_ldap_do_search(l, &p, m_err, sizeof(m_err)), QRV_LDAP_OK) << m_err;
    EXPECT_EQ(seen.entries.size(), 3u);
    // The server has closed its end by now.
    for (int i = 0; i < 3; ++i) {
        const int rc = qrv_ldap_do_search(l, &p, m_err, sizeof(m_err));
        EXPECT_TRUE(rc == QRV_LDAP_SERVER_DOWN || rc == QRV_LDAP_NOT_CONNECTED) << i << ": " << rc << " " << m_err;
        EXPECT_EQ(l->m_open, 0u) << i;
        EXPECT_EQ(l->m_bound, 0u) << i;
    }
    EXPECT_EQ(server.Connections(), 1u);
    EXPECT_EQ(server.Searches(), 1u);
    qrv_ldap_free(l);
    EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
}
