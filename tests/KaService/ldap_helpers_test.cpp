// The LDAP layer without a server: the entry view, the in-memory directory, the name-list and
// filter helpers with their limits, and the server URIs.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "KaService/GroupMapping/qrv_ldap_conn.h"
#include "common/runtime/qrv_string.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrin::test::LogCapture;

// Collects the C strings of a vector of char* into std::strings, so a whole name list can be
// checked in one comparison; it reads m_count pointers from m_data, so it fits only vectors built
// with sizeof(char*) elements, as every vector in this file is.
std::vector<std::string> Names(qrv_vector* v)
{
    std::vector<std::string> out;
    auto** items = static_cast<char**>(v->m_data);
    for (uint32_t i = 0; i < v->m_count; ++i)
        out.emplace_back(items[i]);
    return out;
}

// Builds an in-memory directory entry from a DN and its attributes, with no attributes unless some
// are given.
qrv_ldap_mem_entry Entry(std::string dn, std::vector<qrv_ldap_mem_attr> attrs = {})
{
    return qrv_ldap_mem_entry{std::move(dn), std::move(attrs)};
}

TEST(LdapEntryView, NamesAndBinaryValuesByLength)
{
    // The length argument is needed because the literal holds a NUL in its second byte; without it
    // the string would stop after one byte.
    const std::string binary("\x01\x00\x0a\x01\x02\x03", 6);
    qrv_ldap_mem_entry src = Entry("CN=Ann,DC=corp",
                                   {{"member;range=0-1499", {"cn=a", "cn=b"}},
                                    {"networkAddress", {binary}},
                                    {"mail", {std::string("ann@corp\0junk", 13)}},
                                    {"empty", {}}});
    qrv_ldap_entry view;
    // The view takes its DN, attribute names and values from src, so the lookups below go through
    // the view and not through the in-memory entry.
    qrv_ldap_mem_entry_view(src, &view);
    EXPECT_EQ(view.m_dn, "CN=Ann,DC=corp");
    ASSERT_EQ(view.m_attrs.size(), 4u);
    EXPECT_EQ(view.m_attrs[0].m_name, "member;range=0-1499");

    // Names match whole and ignoring case; a ranged name is not its base name.
    EXPECT_EQ(qrv_ldap_entry_values(&view, "MEMBER;RANGE=0-1499").size(), 2u);
    // The stored name is "member;range=0-1499", so asking for the bare base name finds nothing and
    // gives an empty list rather than a null.
    EXPECT_TRUE(qrv_ldap_entry_values(&view, "member").empty());
    EXPECT_EQ(qrv_ldap_entry_find_attr(&view, "nosuch"), nullptr);
    EXPECT_TRUE(qrv_ldap_entry_values(&view, "empty").empty());

    auto addr = qrv_ldap_entry_values(&view, "networkaddress");
    ASSERT_EQ(addr.size(), 1u);
    EXPECT_EQ(addr[0], binary);  // all six bytes, the NUL included

    std::string_view text;
    ASSERT_TRUE(qrv_ldap_entry_first_text(&view, "Mail", &text));
    EXPECT_EQ(text, "ann@corp");  // a text ends at its first NUL
    EXPECT_FALSE(qrv_ldap_entry_first_text(&view, "empty", &text));

    char buf[5];
    // With a 5-byte buffer four characters fit with the terminating NUL, so "abcdefgh" is cut to
    // "abcd" and 4 is returned.
    EXPECT_EQ(qrv_ldap_value_copy("abcdefgh", buf, sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "abcd");
    // The copy stops at the embedded NUL: of "ab\0cd" only "ab" is copied and the count is 2, not
    // 5.
    EXPECT_EQ(qrv_ldap_value_copy(std::string_view("ab\0cd", 5), buf, sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");

    // A view is reused for the next entry without old attributes showing through.
    qrv_ldap_mem_entry_view(Entry(""), &view);
    EXPECT_TRUE(view.m_dn.empty());
    EXPECT_TRUE(view.m_attrs.empty());
    EXPECT_TRUE(view.m_values.empty());
}

TEST(LdapHelpers, ParseAttr)
{
    LogCapture log;
    // Counts the bytes allocated and freed through it, so the last check can show that every name
    // and vector was released.
    qrv_alloc_stats stats{};
    struct Case {
        const char* text;
        int rc;
        std::vector<std::string> names;
    } cases[] = {
        {" member , uid ,, ,", 0, {"member", "uid"}},
        {" member ", 0, {" member "}},  // no comma: added whole, blanks included
        {"", 0, {""}},
        {"a,b,c", 0, {"a", "b", "c"}},
        {nullptr, -1, {}},
    };
    for (const Case& c : cases) {
        // A fresh vector for each case, so names from one case never add to the next.
        qrv_vector* v = qrv_vector_construct(&stats, sizeof(char*), 0);
        EXPECT_EQ(qrv_ldap_parse_attr(&stats, v, c.text), c.rc) << (c.text ? c.text : "(null)");
        EXPECT_EQ(Names(v), c.names) << (c.text ? c.text : "(null)");
        qrv_ldap_free_attr_vec(v);
    }
    // A comma list of 512 characters or more is refused; 511 is split.
    qrv_vector* v = qrv_vector_construct(&stats, sizeof(char*), 0);
    // Two characters for "a," plus 509 for the b's make exactly 511, the longest list that is
    // still split.
    std::string list511 = "a," + std::string(509, 'b');
    EXPECT_EQ(qrv_ldap_parse_attr(&stats, v, list511.c_str()), 0);
    EXPECT_EQ(v->m_count, 2u);
    // At 512 characters the call fails and adds nothing, so the two names from the earlier call
    // are all the vector still holds.
    EXPECT_EQ(qrv_ldap_parse_attr(&stats, v, (list511 + "c").c_str()), -1);
    EXPECT_TRUE(log.Contains("attr too long\n"));
    EXPECT_EQ(v->m_count, 2u);
    qrv_ldap_free_attr_vec(v);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(LdapHelpers, ObjectClassFilter)
{
    LogCapture log;
    qrv_alloc_stats stats{};
    struct Case {
        const char* list;
        const char* filter;
    } cases[] = {
        {nullptr, "(objectclass=*)"},
        {"Person", "(objectclass=Person)"},
        {"group, person", "(|(objectclass=group)(objectclass=person))"},
        {"groupOfNames,group,groupofUniqueNames",
         "(|(objectclass=groupOfNames)(objectclass=group)(objectclass=groupofUniqueNames))"},
    };
    for (const Case& c : cases) {
        // With no vector the list decides the filter: a null list gives "(objectclass=*)", one
        // class gives a plain term, and several give an OR of terms with the blanks after commas
        // dropped.
        char* f = qrv_ldap_get_objectclass_filter(nullptr, &stats, c.list);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f, c.filter);
        qrv_str_free(&stats, f);
    }
    // A class given in a vector wins over the list.
    qrv_vector* v = qrv_vector_construct(&stats, sizeof(char*), 0);
    ASSERT_EQ(qrv_ldap_add_attr(&stats, v, "user"), 0);
    char* f = qrv_ldap_get_objectclass_filter(v, &stats, "ignored");
    EXPECT_STREQ(f, "(objectclass=user)");
    qrv_str_free(&stats, f);
    // A class that does not fit its step gives no filter.
    ASSERT_EQ(qrv_ldap_add_attr(&stats, v, std::string(1100, 'x').c_str()), 0);
    EXPECT_EQ(qrv_ldap_get_objectclass_filter(v, &stats, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("filter too long: (|(objectclass=user), xxx"));
    qrv_ldap_free_attr_vec(v);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(LdapHelpers, SearchFilter)
{
    LogCapture log;
    qrv_alloc_stats stats{};
    struct Case {
        std::vector<const char*> parts;
        const char* filter;
        bool same;  // handed back as it is
    } cases[] = {
        {{"(cn=x)"}, "(cn=x)", true},
        {{"cn=x"}, "(cn=x)", false},
        {{"cn=x", "(sn=y)"}, "(&(cn=x)(sn=y))", false},
        {{"(objectclass=person)", "(mail=*)", "uid=a"}, "(&(objectclass=person)(mail=*)(uid=a))", false},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        // len starts at 99 so the test can see it overwritten: with 0 for a filter handed back as
        // it is, and with the allocated size otherwise.
        uint32_t len = 99;
        ASSERT_EQ(qrv_ldap_get_search_filter(&stats, c.parts.data(), static_cast<uint32_t>(c.parts.size()),
                                             &out, &len), 0);
        EXPECT_STREQ(out, c.filter);
        if (c.same) {
            // When the single part is already in parentheses the caller's own pointer comes back,
            // and len 0 tells the caller there is nothing to free.
            EXPECT_EQ(out, c.parts[0]);
            EXPECT_EQ(len, 0u);
        } else {
            // For a built filter len is its allocated size including the NUL, and it must be
            // passed back to qrv_free unchanged.
            EXPECT_EQ(len, strlen(c.filter) + 1);
            qrv_free(&stats, out, len);
        }
    }
    // 2046 characters before the closing parenthesis fit; one more does not.
    std::string a = "(" + std::string(1020, 'a') + ")";
    std::string b = "(" + std::string(1020, 'b') + ")";
    const char* fits[] = {a.c_str(), b.c_str()};  // 2 + 1022 + 1022 = 2046
    char* out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qrv_ldap_get_search_filter(&stats, fits, 2, &out, &len), 0);
    EXPECT_EQ(len, 2048u);
    qrv_free(&stats, out, len);
    // One more character makes 2047 before the closing parenthesis, which is refused with -1 and a
    // log line.
    std::string b2 = b + "c";
    const char* tooLong[] = {a.c_str(), b2.c_str()};
    EXPECT_EQ(qrv_ldap_get_search_filter(&stats, tooLong, 2, &out, &len), -1);
    EXPECT_TRUE(log.Contains("filter too long\n"));
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(LdapHelpers, AttrArray)
{
    qrv_alloc_stats stats{};
    // A non-null value that is not a real pointer, so the check below proves that a null vector
    // writes null into arr.
    char** arr = reinterpret_cast<char**>(1);
    EXPECT_EQ(qrv_ldap_get_attrs(nullptr, &arr), 0);
    EXPECT_EQ(arr, nullptr);
    // Capacity of two, so the two names fill the storage and the terminating null added by
    // qrv_ldap_get_attrs has to go past that capacity.
    qrv_vector* v = qrv_vector_construct(&stats, sizeof(char*), 2);
    ASSERT_EQ(qrv_ldap_parse_attr(&stats, v, "cn,uid"), 0);  // storage exactly full
    ASSERT_EQ(qrv_ldap_get_attrs(v, &arr), 0);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr[0], "cn");
    EXPECT_STREQ(arr[1], "uid");
    EXPECT_EQ(arr[2], nullptr);
    EXPECT_EQ(v->m_count, 2u);  // the null is not a name
    qrv_ldap_free_attr_vec(v);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(LdapHelpers, ServerUri)
{
    struct Case {
        const char* host;
        uint16_t port;
        bool tls;
        const char* uri;  // null: refused
    } cases[] = {
        {"dc1.corp.example", 389, false, "ldap://dc1.corp.example:389/"},
        {"10.0.0.5", 636, true, "ldaps://10.0.0.5:636/"},
        {"fe80::1", 636, true, "ldaps://[fe80::1]:636/"},
        {"::1", 1389, false, "ldap://[::1]:1389/"},
        {"dc1 evil", 389, false, nullptr},          // a blank would make a list of two servers
        {"dc1/x", 389, false, nullptr},
        {"dc1?base", 389, false, nullptr},
        {"dc1#x", 389, false, nullptr},
        {"dc%31", 389, false, nullptr},             // URL escapes would be decoded
        {"user@dc1", 389, false, nullptr},
        {"[::1]", 389, false, nullptr},
        {"dc1:389", 389, false, nullptr},
        {"fe80::1 ::2", 389, false, nullptr},
        {"", 389, false, nullptr},
        {nullptr, 389, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string uri;
        // Host names with blanks, URL delimiters, percent signs, brackets, a port or nothing at
        // all are refused; IPv6 addresses are put in brackets, and tls picks ldaps over ldap.
        bool ok = qrv_ldap_build_uri(c.host, c.port, c.tls, &uri);
        EXPECT_EQ(ok, c.uri != nullptr) << (c.host ? c.host : "(null)");
        if (ok && c.uri) {
            EXPECT_EQ(uri, c.uri);
        }
    }
}

// State shared by the two callbacks below: the DNs seen, in order, and the entry number at which
// to fail or stop.
struct Walk {
    std::vector<std::string> dns;
    int failOn = -1;    // the callback fails for this entry number
    int abortAt = -1;   // the abort test says stop once this many entries were seen
};

int WalkEntry(qrv_ldap*, const qrv_ldap_entry* entry, void* arg)
{
    auto* w = static_cast<Walk*>(arg);
    w->dns.emplace_back(entry->m_dn);
    // dns.size() - 1 is the index of the entry just added, so with failOn = 1 the second entry's
    // callback returns -1.
    return static_cast<int>(w->dns.size()) - 1 == w->failOn ? -1 : 0;
}

int WalkAbort(void* arg)
{
    auto* w = static_cast<Walk*>(arg);
    // Asks to stop once abortAt entries have been seen; with abortAt = 2 the walk ends after the
    // second entry.
    return w->abortAt >= 0 && static_cast<int>(w->dns.size()) >= w->abortAt;
}

// Stamps more than a day ahead of now (a replica's clock ahead of ours) are in the future;
// offsets count, and texts that are no generalized time are not.
TEST(LdapHelpers, ModifyTimeInTheFuture)
{
    const time_t now = 1704067200;  // 2024-01-01 00:00:00 UTC
    struct Case {
        const char* stamp;
        bool future;
    } cases[] = {
        {"20240101000000Z", false},
        {"20240102000000Z", false},        // exactly a day ahead
        {"20240102000001Z", true},
        {"20240102000001.5Z", true},
        {"2024010200Z", false},            // minutes and seconds left out
        {"2024010201Z", true},
        {"20240102010000+0200", false},    // 23:00 UTC on the 1st
        {"20240101230000-0200", true},     // 01:00 UTC on the 2nd
        {"20991231235959Z", true},
        {"19700101000000Z", false},
        {"", false},
        {"not a time", false},
    };
    // For example "20240102000001Z" is 86401 seconds after now, one second past the day, so it
    // counts as future, while "20240102000000Z" is exactly 86400 and does not.
    for (const Case& c : cases)
        EXPECT_EQ(qrv_ldap_time_in_future(c.stamp, now), c.future) << c.stamp;
}

TEST(LdapMemory, SearchScopesCallbacksAndAbort)
{
    LogCapture log;
    qrv_alloc_stats stats{};
    qrv_ldap_mem_dir dir;
    // Matching ignores case and the blank after a comma, and the escaped comma in "cn=x\\,y" does
    // not split the name, so that entry is a direct child of dc=corp; dc=other lies outside every
    // base searched.
    dir.m_entries = {Entry("dc=corp"), Entry("ou=Staff, dc=corp"), Entry("cn=a,ou=staff,dc=corp"),
                     Entry("cn=b,ou=staff,dc=corp"), Entry("cn=x\\,y,dc=corp"), Entry("dc=other")};
    qrv_ldap* conn = qrv_ldap_init_memory(&stats, &dir);
    ASSERT_NE(conn, nullptr);
    qrv_ldap_bind_info bind{};
    char pw[] = "secret";
    bind.m_password = pw;
    char err[128];
    // The bind has no DN, only a password, and the in-memory directory accepts it.
    ASSERT_EQ(qrv_ldap_bind(conn, &bind, err), 0);

    struct Case {
        const char* base;
        int scope;
        std::vector<std::string> dns;
    } cases[] = {
        {"DC=Corp", 0, {"dc=corp"}},
        {"dc=corp", 1, {"ou=Staff, dc=corp", "cn=x\\,y,dc=corp"}},
        {"ou=staff,dc=corp", 2, {"ou=Staff, dc=corp", "cn=a,ou=staff,dc=corp", "cn=b,ou=staff,dc=corp"}},
        {"dc=none", 2, {}},
    };
    // Scope 0 gives the base entry only, scope 1 its direct children without the base, and scope 2
    // the base and everything below it.
    for (const Case& c : cases) {
        Walk w;
        qrv_ldap_search_params p{};
        p.m_base = c.base;
        p.m_scope = c.scope;
        p.m_entry_cb = WalkEntry;
        p.m_cb_arg = &w;
        EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), 0);
        EXPECT_EQ(w.dns, c.dns) << c.base << " scope " << c.scope;
        // A page size left at zero is set to 1000 by the search.
        EXPECT_EQ(p.m_page_size, 1000u);
    }

    // A failing callback does not stop the walk; an abort between entries does.
    Walk w;
    w.failOn = 1;
    // Preset to 7 so the test can see that a search which is not aborted writes 0.
    uint32_t aborted = 7;
    qrv_ldap_search_params p{};
    p.m_base = "dc=corp";
    p.m_scope = 2;
    p.m_entry_cb = WalkEntry;
    p.m_abort_cb = WalkAbort;
    p.m_cb_arg = &w;
    p.m_aborted = &aborted;
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), 0);
    // All five entries under dc=corp still arrive although the second callback failed, and the
    // failure is only logged.
    EXPECT_EQ(w.dns.size(), 5u);
    EXPECT_EQ(aborted, 0u);
    EXPECT_TRUE(log.Contains("cb failed\n"));
    w = Walk{};
    w.abortAt = 2;
    // The abort test is asked between entries, so exactly two entries arrive and aborted is set to
    // 1.
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), QRV_LDAP_ABORTED);
    EXPECT_EQ(w.dns.size(), 2u);
    EXPECT_EQ(aborted, 1u);

    // A server error fails the search; so does noSuchObject, unless the search accepts a
    // missing base (then it is no entries).
    dir.m_result_code = 51;  // busy
    w = Walk{};
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), QRV_LDAP_SERVER_ERROR);
    // The server's own result code is kept on the connection next to the layer's error code.
    EXPECT_EQ(conn->m_server_rc, 51);
    dir.m_result_code = QRV_LDAP_RES_NO_SUCH_OBJECT;
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), QRV_LDAP_SERVER_ERROR);
    p.m_missing_base_ok = 1;
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), 0);
    EXPECT_TRUE(w.dns.empty());
    p.m_missing_base_ok = 0;

    qrv_ldap_unbind(conn);
    // Unbind clears m_bound but keeps the handle; later searches report it as not connected, and
    // qrv_ldap_free is still needed.
    EXPECT_EQ(conn->m_bound, 0u);
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), QRV_LDAP_NOT_CONNECTED);
    qrv_ldap_free(conn);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(LdapMemory, EmptyPasswordAndLongAttributeListsRefused)
{
    LogCapture log;
    qrv_alloc_stats stats{};
    qrv_ldap_mem_dir dir;
    qrv_ldap* conn = qrv_ldap_init_memory(&stats, &dir);
    ASSERT_NE(conn, nullptr);
    char err[128];
    char dn[] = "cn=admin";
    char empty[] = "";
    // A null password and an empty one are both refused before any bind is tried, and the
    // connection stays unbound.
    for (char* pw : {static_cast<char*>(nullptr), empty}) {
        qrv_ldap_bind_info bind{};
        bind.m_bind_dn = dn;
        bind.m_password = pw;
        EXPECT_EQ(qrv_ldap_bind(conn, &bind, err), QRV_LDAP_BAD_PARAM);
        EXPECT_EQ(conn->m_bound, 0u);
    }
    // Sixteen names followed by a terminating null: one more than the search accepts.
    std::vector<std::string> names(16, "cn");
    std::vector<char*> attrs;
    for (auto& n : names)
        attrs.push_back(n.data());
    attrs.push_back(nullptr);
    qrv_ldap_search_params p{};
    p.m_base = "";
    p.m_attrs = attrs.data();
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), QRV_LDAP_BAD_PARAM);
    attrs[15] = nullptr;  // 15 names are fine
    EXPECT_EQ(qrv_ldap_do_search(conn, &p, err, sizeof(err)), 0);
    qrv_ldap_free(conn);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

}  // namespace
