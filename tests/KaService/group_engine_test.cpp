// The group-membership engine without a server: configuration, DN normalization, result
// records, connecting, and directory entries turned into objects (members, ranged members,
// primary groups, modify times, email and alternative names), on in-memory entries.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_entry.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/GroupQueryCfg.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using kestrin::test::LogCapture;
using kestrin::test::QueryCfg;

// Collects a null-terminated array of C strings into a vector so attribute lists can be compared
// with ==. A null array, or one whose first entry is null, gives an empty vector.
std::vector<std::string> Names(char** arr)
{
    std::vector<std::string> out;
    for (size_t i = 0; arr && arr[i]; ++i)
        out.emplace_back(arr[i]);
    return out;
}

// Runs the engine's DN normalizer into a stack buffer and returns the result up to its first NUL.
std::string Norm(std::string_view in)
{
    char out[QRV_LDAP_DN_SIZE];
    size_t n = qrv_ldap_ctrl_normalize_dn(in, out);
    // The count the normalizer returns must equal the length of what it wrote, so every
    // normalization case also checks that count.
    EXPECT_EQ(n, strlen(out));
    return out;
}

// An engine with the run tables of one search, checking at the end that every byte the engine
// allocated was freed.
struct Engine {
    // Counters that every allocation made for this engine goes through. The destructor compares
    // them, so a leak in any test using an Engine fails that test.
    qrv_alloc_stats stats{};
    qrv_ldap_ctrl* ctrl = nullptr;
    qrv_ldap_search_ctx ctx{};
    // Reused by each Feed: the callback reads the in-memory entry through this view.
    qrv_ldap_entry view;

    // Builds the control from the query configuration, then the object and name tables of one
    // search. If construction fails, ctrl stays null and no tables are made, which is why tests
    // assert ctrl before using it.
    explicit Engine(QueryCfg& q, uint32_t keep = 1)
    {
        ctrl = qrv_ldap_ctrl_construct(&stats, &q.cfg, keep);
        if (!ctrl)
            return;
        ctx.m_ctrl = ctrl;
        // Objects keyed by DN. Obj looks entries up here with normalized DNs.
        ctx.m_objs = qrv_hash_construct(&stats, 64, nullptr, nullptr);
        // Name table that find_member_obj uses to resolve member values that are names rather than
        // DNs.
        ctx.m_names = qrv_hash_construct(&stats, 64, nullptr, nullptr);
        ctx.m_type = QRV_LDAP_TYPE_GROUP;
        // Group entries fed through this context have their member attributes collected, and the
        // member tests depend on that.
        ctx.m_read_members = 1;
        qrv_ldap_ctrl_pg_table(ctrl);
    }
    // Frees the object table, then the name table, then the control. Only after that are the
    // counters compared.
    ~Engine()
    {
        qrv_ldap_ctrl_obj_table_free(ctx.m_objs);
        // m_names is null when the constructor returned early.
        if (ctx.m_names)
            qrv_hash_destruct(ctx.m_names);
        qrv_ldap_ctrl_destruct(ctrl);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
    // Hands one in-memory entry to the entry callback as a search would, with a null first
    // argument. The type decides whether the entry is read as a group or a user, and the same DN
    // can be fed under both types.
    void Feed(const qrv_ldap_mem_entry& e, uint32_t type)
    {
        ctx.m_type = type;
        qrv_ldap_mem_entry_view(e, &view);
        EXPECT_EQ(qrv_ldap_ctrl_entry_cb(nullptr, &view, &ctx), 0);
    }
    // Exact string lookup, so callers pass DNs already in normalized form.
    qrv_ldap_obj* Obj(const std::string& dn) { return qrv_ldap_ctrl_find_obj(ctx.m_objs, dn); }
    // Values of an object's member attributes in stored order. The result is empty when the object
    // or its member vector is absent.
    std::vector<std::string> Members(const std::string& dn)
    {
        std::vector<std::string> out;
        qrv_ldap_obj* o = Obj(dn);
        if (o && o->m_members) {
            for (uint32_t i = 0; i < o->m_members->m_count; ++i)
                out.emplace_back(static_cast<qrv_ldap_member*>(qrv_vector_at(o->m_members, i))->m_value);
        }
        return out;
    }
    // The group's members through primary group IDs, as the records are built from them.
    std::vector<std::string> PrimaryMembers(const std::string& dn)
    {
        // Rebuilds primary membership over the whole object table on every call. A test can
        // therefore change a user's m_pg_id and see the new membership on the next call.
        EXPECT_EQ(qrv_ldap_ctrl_primary_members(ctrl, ctx.m_objs), 0);
        std::vector<std::string> out;
        qrv_ldap_obj* o = Obj(dn);
        for (uint32_t i = 0; o && o->m_pg_members && i < o->m_pg_members->m_count; ++i)
            out.emplace_back((*static_cast<qrv_ldap_obj**>(qrv_vector_at(o->m_pg_members, i)))->m_dn);
        // Sorted so the result does not depend on the order of the table walk.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Makes count DNs numbered from `from`. For example, Values("cn=u", 1500, 2) gives
// cn=u1500,DC=corp,DC=example and cn=u1501,DC=corp,DC=example. The upper-case DC parts let tests
// see member values being normalized.
std::vector<std::string> Values(const std::string& prefix, uint32_t from, uint32_t count)
{
    std::vector<std::string> v;
    for (uint32_t i = from; i < from + count; ++i)
        v.push_back(prefix + std::to_string(i) + ",DC=corp,DC=example");
    return v;
}

// ------------------------------------------------------------------------------------------------

TEST(GroupEngineConfig, DefaultsOverridesAndGroupLists)
{
    // Captures log lines for the Contains checks below.
    LogCapture log;
    QueryCfg q;
    // Mixed case and blanks around the separators. The control stores the base normalized: lower
    // case, with no blanks around commas.
    q.cfg.m_base = q.Keep(" OU=Staff , DC=Corp,DC=Example ");
    // Two names for the modify time attribute. Only the first is kept, and a warning is logged.
    q.Attr(QRV_LDAP_LAST_MODIFY_TIME_ATTR, "whenChanged, modifyTimestamp");
    q.Attr(QRV_LDAP_USER_NAME_ATTR, "sAMAccountName");
    q.Include({"CN=Sales, OU=Groups,DC=corp,DC=example"});
    q.Custom("VIP Users", "(title=vip)");
    Engine e(q);
    ASSERT_NE(e.ctrl, nullptr);
    qrv_ldap_ctrl* c = e.ctrl;
    EXPECT_STREQ(c->m_base, "ou=staff,dc=corp,dc=example");
    EXPECT_STREQ(c->m_query_name, "q1");

    // No member attribute is configured here, so the defaults come back in this order.
    EXPECT_EQ(Names(qrv_ldap_ctrl_get_query_attrs(c, QRV_LDAP_GROUP_MEMBER_ATTR)),
              (std::vector<std::string>{"member", "uniquemember", "memberuid"}));
    EXPECT_EQ(Names(qrv_ldap_ctrl_get_query_attrs(c, QRV_LDAP_LAST_MODIFY_TIME_ATTR)),
              (std::vector<std::string>{"whenChanged"}));
    EXPECT_TRUE(log.Contains("too many attributes configured for LAST_MODIFY_TIME_ATTR"));
    EXPECT_EQ(c->m_attrs[QRV_LDAP_OLD_MAX], nullptr);
    // The alternative names load as one empty name each.
    ASSERT_NE(c->m_attrs[QRV_LDAP_ALT_USER_NAME_1_ATTR], nullptr);
    EXPECT_EQ(c->m_attrs[QRV_LDAP_ALT_USER_NAME_1_ATTR]->m_count, 1u);

    // The filter ORs the group objectclasses. It is allocated on e.stats and must be freed there,
    // or the destructor's balance check fails.
    char* filter = qrv_ldap_ctrl_get_objectclass_filter(c, QRV_LDAP_GROUP_OBJECTCLASS);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(filter, "(|(objectclass=groupOfNames)(objectclass=group)(objectclass=groupofUniqueNames))");
    qrv_str_free(&e.stats, filter);

    // A search's names: kinds in order, repeats kept, empty names left out.
    const uint32_t userKinds[] = {4, 13, 14, 15, 8, 6, 11};
    qrv_vector* vec = nullptr;
    char** names = nullptr;
    // Fills vec, which is the only thing freed afterwards, and names, the null-terminated list
    // compared below.
    ASSERT_EQ(qrv_ldap_ctrl_get_search_attrs(c, userKinds, 7, &vec, &names), 0);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"sAMAccountName", "primaryGroupID", "whenChanged", "mail"}));
    qrv_ldap_ctrl_str_vec_free(vec);

    // Attribute names match regardless of case. A name carrying a range option does not count as a
    // plain member attribute.
    EXPECT_EQ(qrv_ldap_ctrl_is_member_attr(c, "UniqueMember"), 1);
    EXPECT_EQ(qrv_ldap_ctrl_is_member_attr(c, "member;range=0-1"), 0);

    ASSERT_NE(c->m_include, nullptr);
    // The include table is keyed by the normalized DN including its terminating NUL. sizeof inc is
    // 38: 37 characters plus the NUL.
    const char inc[] = "cn=sales,ou=groups,dc=corp,dc=example";
    EXPECT_NE(qrv_hash_find(c->m_include, inc, sizeof inc), nullptr);
    ASSERT_NE(c->m_custom, nullptr);
    // Custom group names are keyed in lower case with the NUL as well: "vip users" is 9
    // characters, so the length is 10.
    qrv_hash_entry* ce = qrv_hash_find(c->m_custom, "vip users", 10);
    ASSERT_NE(ce, nullptr);
    EXPECT_STREQ(static_cast<const char*>(qrv_hash_entry_value(ce)), "(title=vip)");
}

TEST(GroupEngineDn, Normalization)
{
    // The rules the table shows: text is lowered, blanks around '=' and ',' and tabs are dropped,
    // inner blanks are kept as they are ("ann  lee"), and a blank escaped with a backslash
    // survives while an unescaped blank after it does not. A doubled backslash escapes nothing, so
    // the blank after it goes.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"CN=Ann Lee,OU=Staff,DC=Corp", "cn=ann lee,ou=staff,dc=corp"},
        {"  cn = Ann  Lee ,  ou = staff ,dc=corp  ", "cn=ann  lee,ou=staff,dc=corp"},
        {"cn=a\t,\tdc=b", "cn=a,dc=b"},
        {"cn=Smith\\, John,dc=x", "cn=smith\\, john,dc=x"},     // escaped comma keeps its blank
        {"cn=a\\= b,dc=x", "cn=a\\= b,dc=x"},                   // so does an escaped equals sign
        {"cn=trail\\ ,dc=x", "cn=trail\\ ,dc=x"},               // an escaped blank is kept
        {"cn=trail\\  ,dc=x", "cn=trail\\ ,dc=x"},              // ... the unescaped one after it not
        {"cn=end\\ ", "cn=end\\ "},
        {"cn=back\\\\ ,dc=x", "cn=back\\\\,dc=x"},              // an escaped backslash escapes nothing
        {"CN=ÀÉÎ ŒŠŸŽ,DC=x", "cn=àéî œšÿž,dc=x"},
        {"", ""},
        {" \t ", ""},
        {std::string_view("cn=a\0junk", 9).data(), "cn=a"},
    };
    // The failing input is printed with each mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(Norm(c.in), c.out) << c.in;
    // The view's 14 bytes include the NUL and "tail". The normalizer itself stops at the NUL,
    // since Norm checks the returned count against strlen.
    EXPECT_EQ(Norm(std::string_view("cn=x,dc=y\0tail", 14)), "cn=x,dc=y");
    // Two spellings of one DN normalize to the same key.
    EXPECT_EQ(Norm("CN=A , DC=B"), Norm("cn=a,dc=b"));
}

TEST(GroupEngineDn, LongTextsAreCutOnWholeCharacters)
{
    // Only warnings and above are captured.
    LogCapture log(KA_LOG_LEVEL_WARN);
    // 3 + 1497 = 1500 bytes in. The output is cut to 1023 bytes: "cn=" and 1020 lowered letters.
    std::string ascii = "cn=" + std::string(1497, 'A');
    std::string out = Norm(ascii);
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out, "cn=" + std::string(1020, 'a'));
    // The warning quotes the start of the input as given, in its original case.
    EXPECT_TRUE(log.Contains("dn too long, truncated: cn=AAA"));

    // "é" is two bytes; 1022 bytes of prefix leave room for only one byte of it.
    std::string utf8 = "cn=" + std::string(1019, 'b') + "\xC3\x89" + "tail";
    out = Norm(utf8);
    EXPECT_EQ(out.size(), 1022u);
    // The cut output is still valid UTF-8.
    EXPECT_EQ(qrv_utf8_validate(out.c_str()), 1);
}

TEST(GroupEngineRecords, ClearAndVectorFreesFreeExactlyWhatWasMade)
{
    // Records are built directly on these counters, without an engine, so the final comparison
    // covers only what the clear and free calls release.
    qrv_alloc_stats st{};
    qrv_vector* groups = qrv_vector_construct(&st, sizeof(qrv_ldap_group), 0);
    for (int g = 0; g < 3; ++g) {
        qrv_ldap_group grp{};
        grp.m_name = qrv_strdup(&st, "sales");
        // Only the third group is marked custom.
        grp.m_custom = g == 2;
        if (g != 1) {  // records as the XML API makes them: users with names only
            grp.m_dn = qrv_strdup(&st, "cn=sales");
            grp.m_email = qrv_strdup(&st, "sales@corp");
            grp.m_query_name = qrv_strdup(&st, "q");
        }
        grp.m_users = qrv_vector_construct(&st, sizeof(qrv_ldap_user), 0);
        for (int u = 0; u < 4; ++u) {
            qrv_ldap_user user{};
            user.m_name = qrv_strdup(&st, "ann");
            // m_name_ref points at the same string as m_name and does not hold a copy of its own.
            user.m_name_ref = user.m_name;
            if (g == 0) {
                user.m_dn = qrv_strdup(&st, "cn=ann");
                // Only one alternative name slot is filled; the other slots stay null.
                user.m_alt_name[2] = qrv_strdup(&st, "a.l");
            }
            qrv_vector_add(grp.m_users, &user);
        }
        qrv_vector_add(groups, &grp);
    }
    auto* first = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, 0));
    // A marker in the digest shows what object_clear leaves alone.
    first->m_digest[0] = 7;
    // Frees the record's strings and users and nulls the pointers, so the later vector free does
    // not release them again.
    qrv_ldap_ctrl_object_clear(first, &st);
    EXPECT_EQ(first->m_users, nullptr);
    EXPECT_EQ(first->m_dn, nullptr);
    EXPECT_EQ(first->m_digest[0], 7);  // the digest stays
    // Frees every remaining record, including the cleared first one, whose null fields hold
    // nothing more.
    qrv_ldap_ctrl_object_vec_free(groups);
    EXPECT_EQ(st.m_allocated, st.m_freed);
}

TEST(GroupEngineConnect, HostMissingMemoryDirectoryAndRefusedServer)
{
    LogCapture log;
    QueryCfg q;
    {
        // An engine built and destroyed without ever connecting must still balance its counters.
        Engine never(q);  // destroyed without a connection: nothing of the client is touched
        ASSERT_NE(never.ctrl, nullptr);
    }
    Engine e(q);
    char err[QRV_LDAP_ERRBUF_SIZE];
    // The default QueryCfg sets no host, so connecting fails with -1 and writes the message,
    // newline included, into err.
    EXPECT_EQ(qrv_ldap_ctrl_connect(e.ctrl, err), -1);
    EXPECT_STREQ(err, "ldap server host is not set\n");
    // Disconnecting with no connection still returns 0 and logs that none existed.
    EXPECT_EQ(qrv_ldap_ctrl_disconnect(e.ctrl), 0);
    EXPECT_TRUE(log.Contains("ldap was not connected"));

    qrv_ldap_mem_dir dir;
    // With a memory directory set, connect binds to it instead of reaching a server.
    qrv_ldap_ctrl_set_memory_dir(e.ctrl, &dir);
    ASSERT_EQ(qrv_ldap_ctrl_connect(e.ctrl, err), 0);
    ASSERT_NE(e.ctrl->m_conn, nullptr);
    EXPECT_EQ(e.ctrl->m_conn->m_bound, 1u);
    // Connecting while connected succeeds again, and the connection is logged.
    ASSERT_EQ(qrv_ldap_ctrl_connect(e.ctrl, err), 0);  // connecting again reconnects
    EXPECT_TRUE(log.Contains("ldap was connected to"));
    EXPECT_EQ(qrv_ldap_ctrl_disconnect(e.ctrl), 0);
    EXPECT_EQ(e.ctrl->m_conn, nullptr);
    // dir was declared after e, so it is destroyed first. Clearing the pointer leaves the control
    // holding nothing that points at it.
    qrv_ldap_ctrl_set_memory_dir(e.ctrl, nullptr);

    // A loopback port bound but not listening refuses the connection.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The port comes back in network order and is converted for set_server.
    ASSERT_EQ(qrv_ldap_ctrl_set_server(e.ctrl, "127.0.0.1", ntohs(a.sin_port)), 0);
    EXPECT_EQ(qrv_ldap_ctrl_connect(e.ctrl, err), -1);
    EXPECT_NE(err[0], '\0');
    // A failed connect leaves no connection object behind.
    EXPECT_EQ(e.ctrl->m_conn, nullptr);
    EXPECT_TRUE(log.Contains("qrv_ldap_init()  failed"));
    close(s);
}

// ------------------------------------------------------------------------------------------------

// The second after a modify time, where an incremental user search starts once the newest
// second is settled: calendar carries, the stamp's own form kept, and no second made from a
// text that is no generalized time.
TEST(GroupEngineSearch, NextSecondOfAModifyTime)
{
    // The rules the table shows: the second is carried through minute, hour, day, month and year,
    // with leap years counted. A fraction keeps its width but becomes zeros (".123" gives ".000"),
    // and a zone suffix or offset is kept. A stamp that is not a full generalized time, has an
    // impossible date or time, carries trailing text, or cannot carry past year 9999 gives no
    // result.
    const struct {
        const char* stamp;
        const char* next;  // null: none
    } cases[] = {
        {"20261214221530Z", "20261214221531Z"},
        {"20261214221530.0Z", "20261214221531.0Z"},
        {"20261214221530.123Z", "20261214221531.000Z"},
        {"20261214221530,5Z", "20261214221531,0Z"},
        {"20261231235959Z", "20270101000000Z"},
        {"20240228235959.0Z", "20240229000000.0Z"},
        {"20230228235959Z", "20230301000000Z"},
        {"20261214221530+0100", "20261214221531+0100"},
        {"20261214221530", "20261214221531"},
        {"", nullptr},
        {"2026121422153Z", nullptr},
        {"20261214221530.Z", nullptr},
        {"20261214221530X", nullptr},
        {"20261214221530+01", nullptr},
        {"20261314221530Z", nullptr},
        {"20260231120000Z", nullptr},
        {"20261214221560Z", nullptr},
        {"20261214221530Z)(uid=*", nullptr},
        {"99991231235959Z", nullptr},
    };
    for (const auto& c : cases) {
        // The buffer is filled beforehand. Its content is compared only for cases that expect a
        // result.
        char out[QRV_LDAP_MODIFY_TIME_SIZE] = "unchanged";
        const bool made = qrv_ldap_ctrl_next_second(c.stamp, out, sizeof out);
        EXPECT_EQ(made, c.next != nullptr) << c.stamp;
        if (c.next) {
            EXPECT_STREQ(out, c.next) << c.stamp;
        }
    }
    // 15 bytes cannot hold the 15-character result and its NUL, so nothing is made.
    char small[15];
    EXPECT_FALSE(qrv_ldap_ctrl_next_second("20261214221530Z", small, sizeof small));
    EXPECT_FALSE(qrv_ldap_ctrl_next_second(nullptr, small, sizeof small));
}

TEST(GroupEngineEntries, GroupsUsersNamesAndMembers)
{
    LogCapture log;
    struct Case {
        bool ad;
        uint8_t memberKind;
        uint8_t userNameKind;
    } cases[] = {{false, QRV_LDAP_MEMBER_VALUE, QRV_LDAP_TYPE_USER}, {true, 0, 0}};
    // The same feeds run once without and once with the AD setting. What changes is the kind
    // stored on a name member and the kind a user name is looked up by.
    for (const Case& c : cases) {
        QueryCfg q;
        q.cfg.m_is_ad = c.ad;
        Engine e(q);
        ASSERT_NE(e.ctrl, nullptr);
        // The member attribute is spelled in mixed case. One DN value has blanks to be normalized,
        // and the other is 27 bytes with a NUL after "bob", so only the part before the NUL is
        // taken. description is not a member attribute and adds nothing.
        e.Feed({"CN=Sales,OU=Groups,DC=corp,DC=example",
                {{"cn", {"Sales"}},
                 {"Member", {"CN=Ann , DC=corp,DC=example", std::string("cn=bob,dc=corp,dc=example\0x", 27)}},
                 {"memberUid", {"CArl"}},
                 {"description", {"not a member"}}}},
               QRV_LDAP_TYPE_GROUP);
        e.Feed({"CN=Ann,DC=corp,DC=example", {{"uid", {"ann"}}, {"mail", {"ann@corp"}}}}, QRV_LDAP_TYPE_USER);
        e.Feed({"uid=carl,DC=corp,DC=example", {{"uid", {"Carl"}}}}, QRV_LDAP_TYPE_USER);
        // An entry without a DN makes no object and logs "no DN".
        e.Feed({"", {{"uid", {"nodn"}}}}, QRV_LDAP_TYPE_USER);
        // The group again, from a user search: one object with both type bits.
        e.Feed({"cn=sales,ou=groups,dc=corp,dc=example", {{"uid", {"salesuser"}}}}, QRV_LDAP_TYPE_USER);

        qrv_ldap_obj* g = e.Obj("cn=sales,ou=groups,dc=corp,dc=example");
        ASSERT_NE(g, nullptr);
        // Feeding a DN already held merges into the existing object and ORs the type bits. The
        // name stays the group's cn, lowered.
        EXPECT_EQ(g->m_type, QRV_LDAP_TYPE_GROUP | QRV_LDAP_TYPE_USER);
        EXPECT_STREQ(g->m_name, "sales");
        // DN values come back normalized, and the memberUid value comes back lowered.
        EXPECT_EQ(e.Members(g->m_dn), (std::vector<std::string>{"cn=ann,dc=corp,dc=example",
                                                                 "cn=bob,dc=corp,dc=example", "carl"}));
        auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(g->m_members, 2));
        EXPECT_EQ(m->m_kind, c.memberKind);
        // A memberuid value finds its user through the name table, keyed by kind and name.
        qrv_ldap_obj* carl = qrv_ldap_ctrl_find_member_obj(e.ctrl, m, e.ctx.m_names, e.ctx.m_objs);
        ASSERT_NE(carl, nullptr);
        EXPECT_STREQ(carl->m_dn, "uid=carl,dc=corp,dc=example");
        // A member built by hand with the user-name kind finds Ann by her uid.
        qrv_ldap_member byName{c.userNameKind, const_cast<char*>("ann")};
        EXPECT_EQ(qrv_ldap_ctrl_find_member_obj(e.ctrl, &byName, e.ctx.m_names, e.ctx.m_objs), e.Obj("cn=ann,dc=corp,dc=example"));
        EXPECT_STREQ(e.Obj("cn=ann,dc=corp,dc=example")->m_email, "ann@corp");
        // The group, Ann and Carl: the DN-less entry added nothing, and the user entry for the
        // group's DN merged into the group.
        EXPECT_EQ(e.ctx.m_objs->m_count, 3u);
    }
    EXPECT_TRUE(log.Contains("no DN"));
}

// Users of a group through nested groups, the way the group records collect them: a walk over
// members that visits every object once, so cycles end.
std::set<std::string> UsersOf(Engine& e, const std::string& dn)
{
    // seen holds DNs already visited, so each object is expanded once and the a/b cycle ends.
    std::set<std::string> users, seen;
    // An explicit stack walk, so depth costs no call stack.
    std::vector<qrv_ldap_obj*> stack{e.Obj(dn)};
    while (!stack.empty()) {
        qrv_ldap_obj* o = stack.back();
        stack.pop_back();
        if (!o || !seen.insert(o->m_dn).second)
            continue;
        // The group asked about is never one of its own users, even when it is a user itself.
        if (o->m_dn != dn && (o->m_type & QRV_LDAP_TYPE_USER))
            users.insert(o->m_dn);
        for (uint32_t i = 0; o->m_members && i < o->m_members->m_count; ++i) {
            auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(o->m_members, i));
            // A member value is first tried as a DN. If that fails, it is resolved through the
            // name table, as memberUid values need.
            qrv_ldap_obj* next = e.Obj(m->m_value);
            stack.push_back(next ? next : qrv_ldap_ctrl_find_member_obj(e.ctrl, m, e.ctx.m_names, e.ctx.m_objs));
        }
    }
    return users;
}

TEST(GroupEngineEntries, NestingAndCycles)
{
    QueryCfg q;
    Engine e(q);
    // a and b contain each other. c reaches its user through a memberUid name only.
    e.Feed({"cn=a,dc=x", {{"cn", {"a"}}, {"member", {"cn=b,dc=x", "cn=u1,dc=x"}}}}, QRV_LDAP_TYPE_GROUP);
    e.Feed({"cn=b,dc=x", {{"cn", {"b"}}, {"member", {"cn=a,dc=x", "cn=c,dc=x"}}}}, QRV_LDAP_TYPE_GROUP);
    e.Feed({"cn=c,dc=x", {{"cn", {"c"}}, {"memberUid", {"u3"}}}}, QRV_LDAP_TYPE_GROUP);
    e.Feed({"cn=u1,dc=x", {{"uid", {"u1"}}}}, QRV_LDAP_TYPE_USER);
    e.Feed({"cn=u3,dc=x", {{"uid", {"u3"}}}}, QRV_LDAP_TYPE_USER);
    const std::set<std::string> all{"cn=u1,dc=x", "cn=u3,dc=x"};
    // Starting at a visits b, u1, c and then u3. From b the cycle leads back through a, giving the
    // same users.
    EXPECT_EQ(UsersOf(e, "cn=a,dc=x"), all);
    EXPECT_EQ(UsersOf(e, "cn=b,dc=x"), all);
    EXPECT_EQ(UsersOf(e, "cn=c,dc=x"), std::set<std::string>{"cn=u3,dc=x"});
}

TEST(GroupEngineEntries, RangedMembersOverSeveralPages)
{
    LogCapture log(KA_LOG_LEVEL_DEBUG);
    QueryCfg q;
    // Ranged member attributes are read here with the AD setting on.
    q.cfg.m_is_ad = 1;
    Engine e(q);
    const std::string dn = "cn=big,dc=corp,dc=example";
    // The first page holds 1500 values for 0-1499.
    e.Feed({dn, {{"cn", {"big"}}, {"member;range=0-1499", Values("cn=u", 0, 1500)}}}, QRV_LDAP_TYPE_GROUP);
    qrv_ldap_obj* g = e.Obj(dn);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->m_pending_range, nullptr);
    // The next ask starts at 1500 and spans another 1500, ending at 3000.
    EXPECT_STREQ(g->m_pending_range, "member;range=1500-3000");

    // The member search takes the pending range and asks for it, until a last range arrives.
    struct Page {
        const char* attr;
        uint32_t from, count;
        const char* next;
    } pages[] = {{"member;Range=1500-2999", 1500, 1500, "member;range=3000-4500"},
                 {"member;range=3000-*", 3000, 500, nullptr}};
    for (const Page& p : pages) {
        // The test frees and clears the pending range itself before feeding the next page, as the
        // member search does when it takes the range.
        qrv_str_free(&e.stats, g->m_pending_range);
        g->m_pending_range = nullptr;
        e.Feed({dn, {{p.attr, Values("cn=u", p.from, p.count)}}}, QRV_LDAP_TYPE_GROUP);
        if (p.next) {
            ASSERT_NE(g->m_pending_range, nullptr);
            EXPECT_STREQ(g->m_pending_range, p.next);
        } else {
            EXPECT_EQ(g->m_pending_range, nullptr);
        }
    }
    std::vector<std::string> members = e.Members(dn);
    // 1500 + 1500 + 500 = 3500 members, all distinct, so no page was taken twice.
    ASSERT_EQ(members.size(), 3500u);
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), 3500u);
    // Member values are stored normalized, with DC lowered.
    EXPECT_EQ(members[3499], "cn=u3499,dc=corp,dc=example");
    EXPECT_TRUE(log.Contains("construct more range attr 'member;range=3000-4500'"));
    EXPECT_TRUE(log.Contains("attr member ends"));
}

// A server that answers ranges badly ends the member read of the group; the read never loops.
TEST(GroupEngineEntries, HostileRangesEndTheRead)
{
    struct Case {
        const char* name;
        // Answers are fed in order, and the last one repeats once the list runs out.
        std::vector<const char*> answers;  // answers after the first page (member;range=0-1499)
        size_t members;                    // members taken in the end
        const char* logged;
    } cases[] = {
        {"same range again", {"member;range=0-1499"}, 1500, "does not follow the range asked"},
        {"start skips ahead", {"member;range=1600-2999"}, 1500, "does not follow the range asked"},
        {"end past the ask", {"member;range=1500-99999"}, 1500, "runs past the range asked"},
        {"other attribute", {"uniqueMember;range=1500-2999"}, 1500, "does not follow the range asked"},
        {"end not above start", {"member;range=1500-1500"}, 3000, "not a valid range"},
        {"no end", {"member;range=1500-"}, 3000, "not a valid range"},
        {"no dash", {"member;range=1500"}, 3000, "not a valid range"},
        {"signed", {"member;range=-1500-2999"}, 3000, "not a valid range"},
        {"overflowing start", {"member;range=99999999999-*"}, 3000, "not a valid range"},
        {"end at the top", {"member;range=1500-2999", "member;range=3000-4294967295"}, 3000, "runs past the range asked"},
        {"backwards after progress", {"member;range=1500-2999", "member;range=1500-2999"}, 3000, "does not follow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(KA_LOG_LEVEL_ERROR);
        QueryCfg q;
        Engine e(q);
        const std::string dn = "cn=g,dc=x";
        e.Feed({dn, {{"member;range=0-1499", Values("cn=u", 0, 1500)}}}, QRV_LDAP_TYPE_GROUP);
        qrv_ldap_obj* g = e.Obj(dn);
        ASSERT_NE(g, nullptr);
        size_t asked = 0;
        size_t next = 0;
        uint32_t from = 1500;
        // At most 10 asks, so an engine that kept asking would fail this test instead of looping.
        while (g->m_pending_range && asked < 10) {
            ++asked;
            qrv_str_free(&e.stats, g->m_pending_range);
            g->m_pending_range = nullptr;
            // Each page's values continue the numbering of the previous one.
            const char* answer = next < c.answers.size() ? c.answers[next++] : c.answers.back();
            e.Feed({dn, {{answer, Values("cn=u", from, 1500)}}}, QRV_LDAP_TYPE_GROUP);
            from += 1500;
        }
        EXPECT_EQ(g->m_pending_range, nullptr);
        // The engine stops asking no later than the supplied answers run out.
        EXPECT_LE(asked, c.answers.size());
        // 1500 means the bad page was refused whole. 3000 means the page's values were taken but
        // no further range was asked.
        EXPECT_EQ(e.Members(dn).size(), c.members);
        EXPECT_TRUE(log.Contains(c.logged));
    }
    // A first page ending near the top of the numbers cannot ask for a next range.
    QueryCfg q;
    Engine e(q);
    // The next start, 4294967291, plus 1500 passes the largest 32-bit value, so no range is
    // pending.
    e.Feed({"cn=top,dc=x", {{"member;range=0-4294967290", {"cn=a"}}}}, QRV_LDAP_TYPE_GROUP);
    EXPECT_EQ(e.Obj("cn=top,dc=x")->m_pending_range, nullptr);
    // Not a member attribute, ranged or not: no members.
    e.Feed({"cn=other,dc=x", {{"cn;range=0-10", {"x"}}, {"membership", {"y"}}}}, QRV_LDAP_TYPE_GROUP);
    EXPECT_TRUE(e.Members("cn=other,dc=x").empty());
}

TEST(GroupEngineEntries, RepeatedFirstPageIsTakenOnce)
{
    QueryCfg q;
    Engine e(q);
    // The same first page is fed twice.
    qrv_ldap_mem_entry page{"cn=g,dc=x", {{"member;range=0-1499", Values("cn=u", 0, 1500)}}};
    e.Feed(page, QRV_LDAP_TYPE_GROUP);
    e.Feed(page, QRV_LDAP_TYPE_GROUP);
    // Its values are taken once, not 3000 times over two feeds, and the pending range is the same
    // as after one feed.
    EXPECT_EQ(e.Members("cn=g,dc=x").size(), 1500u);
    EXPECT_STREQ(e.Obj("cn=g,dc=x")->m_pending_range, "member;range=1500-3000");
}

TEST(GroupEngineEntries, PrimaryGroups)
{
    LogCapture log;
    QueryCfg q;
    q.cfg.m_is_ad = 1;
    Engine e(q);
    char token[QRV_LDAP_TOKEN_SIZE] = "";
    // When a group with a primaryGroupToken is fed, the token is copied into token and the group's
    // normalized DN is appended to subgroups.
    qrv_vector* subgroups = qrv_vector_construct(&e.stats, sizeof(char*), 2);
    e.ctx.m_token = token;
    e.ctx.m_subgroups = subgroups;
    // The membership is made from what the users hold when records are built, so a user read
    // before its primary group is found too.
    e.Feed({"cn=early,cn=users,dc=corp,dc=example", {{"primaryGroupID", {"513"}}}}, QRV_LDAP_TYPE_USER);
    e.Feed({"CN=Domain Users,CN=Users,DC=corp,DC=example", {{"cn", {"Domain Users"}}, {"primaryGroupToken", {"513"}}}},
           QRV_LDAP_TYPE_GROUP);
    EXPECT_STREQ(token, "513");
    ASSERT_EQ(subgroups->m_count, 1u);
    EXPECT_STREQ(*static_cast<char**>(qrv_vector_at(subgroups, 0)), "cn=domain users,cn=users,dc=corp,dc=example");
    // Cleared so the group entries fed later do not write into them.
    e.ctx.m_token = nullptr;
    e.ctx.m_subgroups = nullptr;

    struct Case {
        const char* dn;
        const char* id;
        uint32_t type;
        bool member;
    } cases[] = {
        {"CN=Ann,CN=Users,DC=corp,DC=example", "513", QRV_LDAP_TYPE_USER, true},
        {"cn=bob,ou=far,dc=corp,dc=example", "513", QRV_LDAP_TYPE_USER, true},
        {"cn=eve,cn=users,dc=other,dc=example", "513", QRV_LDAP_TYPE_USER, false},   // other domain part
        {"cn=dan,cn=users,dc=corp,dc=example", "512", QRV_LDAP_TYPE_USER, false},
        {"cn=nodc,o=corp", "513", QRV_LDAP_TYPE_USER, false},
    };
    for (const Case& c : cases)
        e.Feed({c.dn, {{"primaryGroupID", {c.id}}}}, c.type);
    const std::string du = "cn=domain users,cn=users,dc=corp,dc=example";
    std::vector<std::string> expect{"cn=early,cn=users,dc=corp,dc=example"};
    for (const Case& c : cases)
        if (c.member)
            expect.push_back(Norm(c.dn));
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(e.PrimaryMembers(du), expect);
    // Primary membership is kept in m_pg_members, apart from the member attribute's values.
    EXPECT_TRUE(e.Members(du).empty());  // the member attribute's list stays apart
    EXPECT_EQ(e.Obj(du)->m_has_pg_members, 1u);

    // A user whose primary group changes leaves the old group when the members are made again.
    e.Feed({"cn=g5,cn=users,dc=corp,dc=example", {{"cn", {"g5"}}, {"primaryGroupToken", {"1105"}}}},
           QRV_LDAP_TYPE_GROUP);
    // Bob is given Dan's ID directly, with no new entry, to show that membership follows the
    // users' current IDs each time it is built.
    e.Obj(Norm("cn=bob,ou=far,dc=corp,dc=example"))->m_pg_id = e.Obj("cn=dan,cn=users,dc=corp,dc=example")->m_pg_id;
    e.Feed({"cn=moved,cn=users,dc=corp,dc=example", {{"primaryGroupID", {"1105"}}}}, QRV_LDAP_TYPE_USER);
    // std::erase drops Bob from the expected list.
    std::erase(expect, Norm("cn=bob,ou=far,dc=corp,dc=example"));
    EXPECT_EQ(e.PrimaryMembers(du), expect);
    EXPECT_EQ(e.PrimaryMembers("cn=g5,cn=users,dc=corp,dc=example"),
              std::vector<std::string>{"cn=moved,cn=users,dc=corp,dc=example"});

    // A group that is also a user joins its primary group without marking it.
    e.Feed({"cn=g2,dc=corp,dc=example", {{"cn", {"g2"}}, {"primaryGroupToken", {"600"}}}}, QRV_LDAP_TYPE_GROUP);
    e.Feed({"cn=gu,dc=corp,dc=example", {{"cn", {"gu"}}}}, QRV_LDAP_TYPE_GROUP);
    e.Feed({"cn=gu,dc=corp,dc=example", {{"primaryGroupID", {"600"}}}}, QRV_LDAP_TYPE_USER);
    EXPECT_EQ(e.PrimaryMembers("cn=g2,dc=corp,dc=example"), std::vector<std::string>{"cn=gu,dc=corp,dc=example"});
    // g2 gets gu as a primary member, but its m_has_pg_members flag stays 0.
    EXPECT_EQ(e.Obj("cn=g2,dc=corp,dc=example")->m_has_pg_members, 0u);

    // A token of 1024 characters is refused and the entry goes no further.
    e.Feed({"cn=huge,dc=corp,dc=example", {{"primaryGroupToken", {std::string(1024, '7')}}, {"mail", {"h@corp"}}}},
           QRV_LDAP_TYPE_GROUP);
    EXPECT_TRUE(log.Contains("pgid (7777"));
    EXPECT_EQ(e.Obj("cn=huge,dc=corp,dc=example")->m_email, nullptr);
    // The subgroups vector and its strings were allocated on e.stats, so they are freed before the
    // engine's balance check.
    qrv_ldap_ctrl_str_vec_free(subgroups);
}

TEST(GroupEngineEntries, ModifyTimesEmailAndAlternativeNames)
{
    LogCapture log;
    QueryCfg q;
    // Alternative names 1 and 3 are configured, and 2 is not. m_alt_name holds them at indexes 0
    // to 2.
    q.Attr(QRV_LDAP_ALT_USER_NAME_1_ATTR, "userPrincipalName");
    q.Attr(QRV_LDAP_ALT_USER_NAME_3_ATTR, "displayName");
    q.Attr(QRV_LDAP_GROUP_EMAIL_ATTR, "groupMail");
    Engine e(q);
    // Makes the context keep the newest modify time of the entries fed.
    e.ctx.m_track_newest = 1;
    struct Case {
        const char* dn;
        const char* stamp;
        const char* newest;  // the context's newest after the entry
    } cases[] = {
        {"cn=a,dc=x", "20240102000000.0Z", "20240102000000.0Z"},
        {"cn=b,dc=x", "20231231000000.0Z", "20240102000000.0Z"},
        {"cn=c,dc=x", "20250101000000.0Z", "20250101000000.0Z"},
        {"cn=d,dc=x", "2026010100000000000000000000000000.0Z", "20250101000000.0Z"},  // too long
        // The newest time goes into a search filter: one that would change the filter is kept
        // on its object only.
        {"cn=e,dc=x", "20260101000000Z)(uid=*", "20250101000000.0Z"},
        {"cn=f,dc=x", "20260101000000+0100", "20260101000000+0100"},
        // A replica whose clock runs ahead: more than a day after now is not the newest.
        {"cn=g,dc=x", "20991231235959Z", "20260101000000+0100"},
    };
    for (const Case& c : cases) {
        e.Feed({c.dn, {{"uid", {"u"}}, {"modifyTimestamp", {c.stamp}}, {"mail", {std::string(c.dn) + "@x"}},
                       {"userPrincipalName", {"upn"}}, {"displayName", {"Disp"}}}},
               QRV_LDAP_TYPE_USER);
        // The newest only moves to a later stamp. It skips a stamp too long to store, a stamp that
        // would change a search filter, and a stamp more than a day ahead of now.
        EXPECT_STREQ(e.ctx.m_newest, c.newest) << c.dn;
    }
    EXPECT_STREQ(e.Obj("cn=a,dc=x")->m_modify_time, "20240102000000.0Z");
    // A stamp too long to store leaves the object's time empty.
    EXPECT_STREQ(e.Obj("cn=d,dc=x")->m_modify_time, "");
    EXPECT_TRUE(log.Contains("last modify time is too long"));
    EXPECT_STREQ(e.Obj("cn=e,dc=x")->m_modify_time, "20260101000000Z)(uid=*");
    // The log shows the rejected stamp with '(', ')' and '*' written as \28, \29 and \2A.
    EXPECT_TRUE(log.Contains("last modify time '20260101000000Z\\29\\28uid=\\2A' of 'cn=e,dc=x' is no generalized time"))
        << log.Text();
    EXPECT_STREQ(e.Obj("cn=g,dc=x")->m_modify_time, "20991231235959Z");
    EXPECT_TRUE(log.Contains("last modify time '20991231235959Z' of 'cn=g,dc=x' lies in the future")) << log.Text();
    qrv_ldap_obj* a = e.Obj("cn=a,dc=x");
    EXPECT_STREQ(a->m_email, "cn=a,dc=x@x");
    EXPECT_STREQ(a->m_alt_name[0], "upn");
    EXPECT_EQ(a->m_alt_name[1], nullptr);
    EXPECT_STREQ(a->m_alt_name[2], "Disp");
    // The unconfigured name 2 is logged as missing for each object.
    EXPECT_TRUE(log.Contains("Can't get ALT_USER_NAME_2_ATTR for cn=a,dc=x"));

    // An object with an email keeps it; one without takes the next entry's.
    e.Feed({"cn=a,dc=x", {{"mail", {"other@x"}}}}, QRV_LDAP_TYPE_USER);
    // A second entry's mail does not replace an email the object already has.
    EXPECT_STREQ(a->m_email, "cn=a,dc=x@x");
    e.Feed({"cn=n,dc=x", {{"uid", {"n"}}, {"displayName", {"first"}}}}, QRV_LDAP_TYPE_USER);
    e.Feed({"cn=n,dc=x", {{"mail", {"n@x"}}, {"displayName", {"second"}}}}, QRV_LDAP_TYPE_USER);
    EXPECT_STREQ(e.Obj("cn=n,dc=x")->m_email, "n@x");
    // The later entry's alternative name replaces the earlier one.
    EXPECT_STREQ(e.Obj("cn=n,dc=x")->m_alt_name[2], "second");

    // A group takes its email from the group email attribute.
    e.Feed({"cn=grp,dc=x", {{"cn", {"grp"}}, {"mail", {"user-attr@x"}}, {"groupMail", {"grp@x"}}}}, QRV_LDAP_TYPE_GROUP);
    // A group takes its email from the group email attribute, not from mail.
    EXPECT_STREQ(e.Obj("cn=grp,dc=x")->m_email, "grp@x");
}

// Group records: a nesting far deeper than any stack would hold, a cycle, a group that is also
// a user, and a digest that depends on the membership only.
TEST(GroupEngineRecords, DeepNestingCyclesAndStableDigests)
{
    QueryCfg q;
    Engine e(q);
    ASSERT_NE(e.ctrl, nullptr);
    constexpr uint32_t kDepth = 20000;
    auto dn = [](uint32_t i) { return "cn=g" + std::to_string(i) + ",dc=x"; };
    // Each group contains the next, and the last contains g0, so one ring of 20000 groups forms.
    // Each group also lists its own cn=uN.
    for (uint32_t i = 0; i < kDepth; ++i)
        e.Feed({dn(i), {{"cn", {"g" + std::to_string(i)}}, {"member", {dn((i + 1) % kDepth), "cn=u" + std::to_string(i) + ",dc=x"}}}},
               QRV_LDAP_TYPE_GROUP);
    // Only every hundredth user exists as an object, 200 in all. The other member DNs resolve to
    // nothing.
    for (uint32_t i = 0; i < kDepth; i += 100)
        e.Feed({"cn=u" + std::to_string(i) + ",dc=x", {{"uid", {"u" + std::to_string(i)}}}}, QRV_LDAP_TYPE_USER);
    // g5 is also a user: listed as a user of the groups that contain it.
    e.Feed({dn(5), {{"uid", {"g5"}}}}, QRV_LDAP_TYPE_USER);

    qrv_ldap_group g{};
    g.m_name = qrv_strdup(&e.stats, "g0");
    g.m_users = qrv_vector_construct(&e.stats, sizeof(qrv_ldap_user), 64);
    qrv_ldap_obj* root = e.Obj(dn(0));
    // Starting at g0, the ring is followed through all 20000 groups.
    ASSERT_EQ(qrv_ldap_ctrl_group_add_obj(e.ctrl, e.ctx.m_objs, e.ctx.m_names, 1, &g, root, root), 0);
    // 200 users plus g5, which is a group and a user: 201.
    EXPECT_EQ(g.m_users->m_count, kDepth / 100 + 1);
    // Writes the membership digest into g.m_digest.
    qrv_ldap_ctrl_members_md5(&g);
    uint8_t first[16];
    memcpy(first, g.m_digest, 16);
    // The same users in another order give the same digest.
    auto* users = static_cast<qrv_ldap_user*>(g.m_users->m_data);
    // The user order is reversed before digesting again.
    std::reverse(users, users + g.m_users->m_count);
    qrv_ldap_ctrl_members_md5(&g);
    // The digest is the same, so it does not depend on the order users were added.
    EXPECT_EQ(memcmp(first, g.m_digest, 16), 0);
    // After the second digest the first user is cn=g5,dc=x, the DN that sorts first among them.
    EXPECT_STREQ(users[0].m_dn, "cn=g5,dc=x");
    qrv_ldap_ctrl_object_clear(&g, &e.stats);

    // A group without users digests its name only; without a users vector the digest stays 0.
    qrv_ldap_group empty{};
    // A group with a users vector but no users.
    empty.m_name = qrv_strdup(&e.stats, "Empty");
    empty.m_users = qrv_vector_construct(&e.stats, sizeof(qrv_ldap_user), 1);
    qrv_ldap_ctrl_members_md5(&empty);
    char hex[33];
    qrv_bin16_to_hex(empty.m_digest, hex);
    EXPECT_STREQ(hex, "ce2c8aed9c2fa0cfbed56cbda4d8bf07");  // MD5("Empty")
    qrv_ldap_ctrl_object_clear(&empty, &e.stats);
    // No users vector at all: the digest is left all zero.
    qrv_ldap_group none{};
    qrv_ldap_ctrl_members_md5(&none);
    EXPECT_EQ(std::count(none.m_digest, none.m_digest + 16, 0), 16);
}

TEST(GroupEngineRecords, MemberOfEscaping)
{
    // Blanks, underscores, hyphens and dots pass unchanged.
    EXPECT_EQ(qrv_ldap_ctrl_escape_dn("cn=a b_c-d.e,dc=x"), "cn=a b_c-d.e,dc=x");
    // '(', ')' and '*' become \28, \29 and \2A.
    EXPECT_EQ(qrv_ldap_ctrl_escape_dn("cn=ops (eu)*,dc=x"), "cn=ops \\28eu\\29\\2A,dc=x");
    // A backslash becomes \5C, and each byte of a multi-byte character is escaped on its own, here
    // \C3 then \A9.
    EXPECT_EQ(qrv_ldap_ctrl_escape_dn("cn=\\2c\xc3\xa9"), "cn=\\5C2c\\C3\\A9");
}

}  // namespace
