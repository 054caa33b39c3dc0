// Group queries with an injected clock and engine: the schedule (run when due, retry after a
// failure, expiry, stop), server rotation, forced full runs, user-name normalisation, the
// per-group XML and groups_info texts, and dumps with hostile query names.
#include "KaService/GroupMapping/GroupQueries.h"
#include "KaService/GroupMapping/qrv_gm_data.h"
#include "KaService/GroupMapping/qrv_gm_xml.h"
#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_string.h"
#include "tests/peers/XmlStrict.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kestrin::test::LogCapture;

struct FakeUser {
    std::string dn, name, email, alt[3];
};
struct FakeGroup {
    std::string dn, name, email;
    uint32_t custom = 0;
    std::vector<FakeUser> users;
};

char* Dup(qrv_alloc_stats* st, const std::string& s) { return s.empty() ? nullptr : qrv_strdup(st, s.c_str()); }

// Group records as the engine hands them back, with their membership digests.
qrv_vector* MakeGroups(qrv_alloc_stats* st, const std::vector<FakeGroup>& groups)
{
    qrv_vector* out = qrv_vector_construct(st, sizeof(qrv_ldap_group), 4);
    for (const FakeGroup& f : groups) {
        qrv_ldap_group g{};
        g.m_dn = Dup(st, f.dn);
        g.m_name = Dup(st, f.name);
        g.m_email = Dup(st, f.email);
        g.m_custom = f.custom;
        g.m_users = qrv_vector_construct(st, sizeof(qrv_ldap_user), 4);
        for (const FakeUser& fu : f.users) {
            qrv_ldap_user u{};
            u.m_dn = Dup(st, fu.dn);
            u.m_name = Dup(st, fu.name);
            u.m_email = Dup(st, fu.email);
            for (int i = 0; i < 3; ++i)
                u.m_alt_name[i] = Dup(st, fu.alt[i]);
            qrv_vector_add(g.m_users, &u);
        }
        memset(g.m_digest, 0xab, sizeof g.m_digest);
        qrv_vector_add(out, &g);
    }
    return out;
}

// A clock the test moves, an engine that answers from a table, servers that can be down and a
// domain cache.
class FakeEnv : public GroupQueryEnv {
public:
    uint32_t now = 1000000;
    std::set<std::string> down;            // hosts that refuse connections
    bool failQuery = false;
    bool unchanged = false;                // answer "nothing changed" when the run may reuse
    std::vector<uint32_t> reuseOffered;    // the run's offer to reuse its result, per query
    std::vector<FakeGroup> groups;
    std::vector<uint32_t> fullRuns;        // the full flag of each query
    std::vector<std::string> connects;     // hosts connected to
    std::vector<std::string> statuses;     // "host status"
    std::map<std::string, std::string> domains;
    qrv_ldap_mem_dir dir;

    uint32_t Now() override { return now; }
    qrv_ldap_ctrl* ConstructCtrl(qrv_gm_data* q) override
    {
        qrv_ldap_ctrl* c = GroupQueryEnv::ConstructCtrl(q);
        if (c)
            qrv_ldap_ctrl_set_memory_dir(c, &dir);
        return c;
    }
    int Connect(qrv_gm_data* q, char* err) override
    {
        const std::string host = q->m_ctrl->m_server.m_host;
        if (down.count(host)) {
            qrv_snprintf(err, QRV_LDAP_ERRBUF_SIZE, "Can't contact LDAP server");
            return -1;
        }
        connects.push_back(host);
        return GroupQueryEnv::Connect(q, err);
    }
    int QueryDns(qrv_gm_data*, qrv_vector*) override { return 0; }
    int QueryGroups(qrv_gm_data* q, uint32_t full, qrv_vector** out) override
    {
        fullRuns.push_back(full);
        reuseOffered.push_back(q->m_reuse_result);
        if (failQuery)
            return -1;
        if (unchanged && q->m_reuse_result) {  // as the engine answers when nothing changed
            q->m_run_unchanged = 1;
            return 0;
        }
        *out = MakeGroups(&q->m_alloc, groups);
        return 0;
    }
    bool LookupDomain(const std::string& dns, std::string* netbios) override
    {
        auto it = domains.find(dns);
        if (it == domains.end())
            return false;
        *netbios = it->second;
        return true;
    }
    void ServerStatus(const char* host, const char* status) override
    {
        statuses.push_back(std::string(host) + " " + status);
    }
};

qrv_gm_data* NewQuery(const char* id, std::initializer_list<const char*> hosts, uint32_t now)
{
    qrv_gm_data* q = qrv_gm_data_construct("hq");
    q->m_id = id;
    for (const char* h : hosts) {
        qrv_gm_server s{qrv_strdup(&q->m_alloc, h), 389};
        qrv_vector_add(q->m_cfg.m_servers, &s);
    }
    q->m_cfg.m_bind_password = qrv_strdup(&q->m_alloc, "pw");
    q->m_next_action = now;
    q->m_expiry = now + 7200;
    return q;
}

class GroupQueryTest : public ::testing::Test {
protected:
    CGroupQueries::Table table;
    kestrin::CriticalSection lock;
    FakeEnv env;
    std::unique_ptr<CGroupQueries> mgr{new CGroupQueries(table, lock, &env)};

    qrv_gm_data* Add(qrv_gm_data* q)
    {
        std::lock_guard<kestrin::CriticalSection> g(lock);
        EXPECT_EQ(mgr->Add(q), 0);
        return q;
    }
};

TEST_F(GroupQueryTest, ScheduleRunsWhenDueRetriesAfterFailureAndEnds)
{
    env.groups = {{"cn=g,dc=x", "g", "", 0, {}}};
    qrv_gm_data* q = Add(NewQuery("id1", {"dc1"}, env.now));
    qrv_gm_data_ref(q);  // the test's own look at the record after it leaves the table

    mgr->Tick();  // due: runs
    ASSERT_EQ(env.fullRuns.size(), 1u);
    EXPECT_EQ(q->m_next_action.load(), 0u);
    EXPECT_EQ(q->m_last_end.load(), env.now);
    EXPECT_EQ(q->m_state.load(), QRV_GM_STATE_IDLE);
    ASSERT_NE(q->m_result, nullptr);
    EXPECT_EQ(q->m_result->m_groups->m_count, 1u);
    const std::string firstDigest = q->m_result->m_digest;

    env.now += 10;
    mgr->Tick();  // nothing due
    EXPECT_EQ(env.fullRuns.size(), 1u);

    // A failed run keeps the result and is retried after the retry interval.
    q->m_next_action = env.now;
    env.failQuery = true;
    mgr->Tick();
    EXPECT_EQ(env.fullRuns.size(), 2u);
    EXPECT_EQ(q->m_state.load(), QRV_GM_STATE_IDLE);
    EXPECT_EQ(q->m_next_action.load(), env.now + 60);
    EXPECT_EQ(q->m_result->m_digest, firstDigest);
    env.now += 59;
    mgr->Tick();
    EXPECT_EQ(env.fullRuns.size(), 2u);
    env.failQuery = false;
    env.now += 1;
    mgr->Tick();
    EXPECT_EQ(env.fullRuns.size(), 3u);

    // Two runs of the same membership give the same digest.
    EXPECT_EQ(q->m_result->m_digest, firstDigest);

    // With nothing due the query ends at its expiry.
    env.now = q->m_expiry.load() - 1;
    mgr->Tick();
    EXPECT_EQ(table.size(), 1u);
    env.now += 1;
    mgr->Tick();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(q->m_refs.load(), 1);
    qrv_gm_data_release(q);

    // A stopped query leaves the table at the next pass.
    qrv_gm_data* q2 = Add(NewQuery("id2", {"dc1"}, 0));
    q2->m_stop = 1;
    mgr->Tick();
    EXPECT_TRUE(table.empty());
}

TEST_F(GroupQueryTest, ServerRotationAndServerListReplacement)
{
    env.down = {"dc1"};
    qrv_gm_data* q = Add(NewQuery("id1", {"dc1", "dc2", "dc3"}, env.now));
    mgr->Tick();
    EXPECT_EQ(q->m_state.load(), QRV_GM_STATE_ERROR);
    EXPECT_STREQ(q->m_last_error, "Can't contact LDAP server");
    EXPECT_EQ(q->m_server_index, 1u);
    EXPECT_NE(std::find(env.statuses.begin(), env.statuses.end(), "dc1 Failed to Connect"), env.statuses.end());
    env.now = q->m_next_action.load();
    mgr->Tick();
    EXPECT_EQ(q->m_state.load(), QRV_GM_STATE_IDLE);
    EXPECT_STREQ(q->m_last_error, "");
    q->m_next_action = env.now;
    mgr->Tick();
    EXPECT_EQ(env.connects, (std::vector<std::string>{"dc2", "dc2"}));

    auto list = [&](std::initializer_list<const char*> hosts) {
        qrv_vector* v = qrv_vector_construct(&q->m_alloc, sizeof(qrv_gm_server), 2);
        for (const char* h : hosts) {
            qrv_gm_server s{qrv_strdup(&q->m_alloc, h), 389};
            qrv_vector_add(v, &s);
        }
        return v;
    };
    qrv_gm_data_update_server_list(q, list({"dc9", "dc2"}));
    EXPECT_EQ(q->m_server_index, 1u);
    qrv_gm_data_update_server_list(q, list({"dc7", "dc8"}));
    EXPECT_EQ(q->m_server_index, 0u);
}

TEST_F(GroupQueryTest, ForceFullOnceAndAlwaysFullWithoutModifyTimestamps)
{
    qrv_gm_data* q = Add(NewQuery("id1", {"dc1"}, env.now));
    q->m_force_full = 1;
    for (int i = 0; i < 3; ++i) {
        q->m_next_action = env.now;
        mgr->Tick();
    }
    EXPECT_EQ(env.fullRuns, (std::vector<uint32_t>{1, 0, 0}));
    q->m_use_modify_timestamp = 0;
    q->m_next_action = env.now;
    mgr->Tick();
    EXPECT_EQ(env.fullRuns.back(), 1u);
}

// A run whose engine found nothing changed keeps the composed texts (shared, not copied) with a
// new finish time; a reply still holding the older result keeps it whole. A domain cache that
// now answers otherwise for a name in the texts makes the run compose again.
TEST_F(GroupQueryTest, UnchangedRunRenewsTheResult)
{
    env.domains = {{"corp.example", "CORP"}};
    env.groups = {{"cn=g,dc=x", "g", "", 0, {{"cn=bob,dc=corp,dc=example", "bob@corp.example", "", {}}}}};
    qrv_gm_data* q = Add(NewQuery("id1", {"dc1"}, env.now));
    mgr->Tick();
    ASSERT_NE(q->m_result, nullptr);
    std::shared_ptr<const qrv_gm_result> first = q->m_result;  // as a reply in flight holds it
    uint32_t len = 0;
    const std::string text = qrv_gm_result_group(first.get(), "cn=g,dc=x", &len);
    EXPECT_NE(text.find("name=\"CORP\\bob\""), std::string::npos) << text;

    env.unchanged = true;
    env.now += 10;
    q->m_next_action = env.now;
    mgr->Tick();
    std::shared_ptr<const qrv_gm_result> second = q->m_result;
    ASSERT_NE(second, first);
    EXPECT_EQ(second->m_finish, env.now);
    EXPECT_STREQ(second->m_digest, first->m_digest);
    EXPECT_EQ(second->m_groups_info, first->m_groups_info);
    EXPECT_EQ(qrv_gm_result_group(second.get(), "cn=g,dc=x", &len), qrv_gm_result_group(first.get(), "cn=g,dc=x", &len));

    env.now += 10;
    q->m_next_action = env.now;
    mgr->Tick();  // renews the renewed result: still the first one's texts
    EXPECT_EQ(q->m_result->m_texts_of, first);
    second.reset();
    first.reset();
    EXPECT_EQ(qrv_gm_result_group(q->m_result.get(), "cn=g,dc=x", &len), text);

    env.domains["corp.example"] = "CORP2";
    env.now += 10;
    q->m_next_action = env.now;
    mgr->Tick();
    EXPECT_EQ(env.reuseOffered, (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(q->m_result->m_texts_of, nullptr);
    const std::string again = qrv_gm_result_group(q->m_result.get(), "cn=g,dc=x", &len);
    EXPECT_NE(again.find("name=\"CORP2\\bob\""), std::string::npos) << again;
}

TEST(GroupQueryNames, Normalisation)
{
    FakeEnv env;
    env.domains = {{"a.b.c", "N"}, {"corp.example", "CORP"}};
    struct Case {
        const char* name;
        const char* dn;
        const char* domain;
        const char* want;
    } cases[] = {
        {"bob", "cn=bob,ou=staff,dc=a,dc=b,dc=c", nullptr, "N\\bob"},
        {nullptr, "cn=bob,ou=staff,dc=a,dc=b,dc=c", "D", "D\\bob"},
        {"bob", "cn=bob,ou=staff,dc=a,dc=b,dc=c", "D", "D\\bob"},
        {"OTHER\\Eve", nullptr, nullptr, "eve"},            // unknown NetBIOS domain: the bare name
        {"eve@corp.example", nullptr, nullptr, "CORP\\eve"},
        {"uid=x,ou=p,dc=q", nullptr, nullptr, "x"},          // no "cn=": the first value
        {"CN=Bob,DC=A,DC=B,DC=C", nullptr, nullptr, "cn=bob,dc=a,dc=b,dc=c"},  // markers are lower case only
        {"", "", nullptr, ""},
    };
    for (const Case& c : cases) {
        qrv_gm_name_ctx ctx(&env, c.domain);
        char out[1024];
        qrv_gm_name_normalize(&ctx, c.name, c.dn, out, sizeof out);
        EXPECT_STREQ(out, c.want) << (c.name ? c.name : "") << " / " << (c.dn ? c.dn : "");
    }
    // A name with "@" and no backslash stays as it is; others are normalised.
    qrv_alloc_stats st{};
    qrv_gm_name_ctx ctx(&env, nullptr);
    qrv_ldap_user u{};
    u.m_dn = qrv_strdup(&st, "cn=bob,ou=staff,dc=a,dc=b,dc=c");
    u.m_name = qrv_strdup(&st, "bob@a.b.c");
    u.m_alt_name[1] = qrv_strdup(&st, "Bob");
    qrv_gm_user_normalize(&ctx, &st, &u);
    EXPECT_STREQ(u.m_name, "bob@a.b.c");
    EXPECT_STREQ(u.m_alt_name[1], "N\\bob");
    // One domain lookup per run, whatever the number of names.
    EXPECT_EQ(ctx.dns.size(), 1u);
    for (char* p : {u.m_dn, u.m_name, u.m_alt_name[1]})
        qrv_str_free(&st, p);
    EXPECT_EQ(st.m_allocated, st.m_freed);
}

TEST(GroupQueryXml, GroupTextsOverviewAndDigest)
{
    FakeEnv env;
    env.domains = {{"corp.example", "CORP"}};
    qrv_gm_data* q = NewQuery("id1", {"dc1"}, 0);
    std::vector<FakeGroup> groups = {
        {"cn=a&b <x>,dc=corp,dc=example", "a&b <x>", "ab@corp.example", 0,
         {{"cn=u1,dc=corp,dc=example", "eve@corp.example", "eve@corp.example", {"", "", ""}},
          {"cn=u2,dc=corp,dc=example", "CORP\\\"q\"", "", {"", "alt2", ""}}}},
        {"cn=empty,dc=corp,dc=example", "empty", "", 1, {}},
    };
    qrv_vector* recs = MakeGroups(&q->m_alloc, groups);
    qrv_gm_name_ctx ctx(&env, nullptr);
    ASSERT_EQ(qrv_gm_groups_compose_xml(q, &ctx, recs, 5), 0);
    qrv_ldap_ctrl_object_vec_free(recs);
    const std::string md5 = "abababababababababababababababab";
    uint32_t len = 0;
    const char* a = qrv_gm_result_group(q->m_result.get(), "cn=a&b <x>,dc=corp,dc=example", &len);
    ASSERT_NE(a, nullptr);
    const std::string wantA =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<users gname=\"cn=a&amp;b &lt;x&gt;,dc=corp,dc=example\" short_name=\"CORP\\a&amp;b &lt;x&gt;\" "
        "is_custom=\"0\" email=\"ab@corp.example\" md5=\"" + md5 + "\">\n"
        "<entry name=\"CORP\\eve\" primary_user_name=\"eve@corp.example\" email=\"eve@corp.example\"/>\n"
        "<entry name=\"CORP\\&quot;q&quot;\">\n<attribute>alt2</attribute>\n</entry>\n"
        "</users>\n";
    EXPECT_EQ(std::string(a), wantA);
    EXPECT_EQ(len, wantA.size() + 1);
    const char* e = qrv_gm_result_group(q->m_result.get(), "cn=empty,dc=corp,dc=example", &len);
    ASSERT_NE(e, nullptr);
    const std::string wantE = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<users gname=\"cn=empty,dc=corp,dc=example\" short_name=\"CORP\\empty\" is_custom=\"1\" md5=\"" +
                              md5 + "\">\n</users>\n";
    EXPECT_EQ(std::string(e), wantE);

    // The result digest: MD5 over the group texts with their NULs, in list order.
    qrv_md5_ctx m;
    qrv_md5_init(&m);
    qrv_md5_update(&m, wantA.c_str(), static_cast<long>(wantA.size() + 1));
    qrv_md5_update(&m, wantE.c_str(), static_cast<long>(wantE.size() + 1));
    uint8_t d[16];
    qrv_md5_final(&m, d);
    char hex[33];
    qrv_bin16_to_hex(d, hex);
    EXPECT_STREQ(q->m_result->m_digest, hex);
    const std::string info(q->m_result->m_groups_info);
    EXPECT_EQ(q->m_result->m_groups_info_len, info.size() + 1);
    EXPECT_NE(info.find("<groups_info>"), std::string::npos) << info;
    EXPECT_NE(info.find("<entry name=\"cn=a&amp;b &lt;x&gt;,dc=corp,dc=example\">\n\t\t\t<md5>" + md5 + "</md5>"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\t<md5>" + std::string(hex) + "</md5>\n</groups_info>"), std::string::npos) << info;

    // A configured domain names every group and user with it.
    qrv_gm_data* d2 = NewQuery("id2", {"dc1"}, 0);
    d2->m_cfg.m_domain = qrv_strdup(&d2->m_alloc, "D");
    qrv_vector* one = MakeGroups(&d2->m_alloc, {groups[1]});
    qrv_gm_name_ctx ctx2(&env, d2->m_cfg.m_domain);
    ASSERT_EQ(qrv_gm_groups_compose_xml(d2, &ctx2, one, 5), 0);
    qrv_ldap_ctrl_object_vec_free(one);
    EXPECT_NE(std::string(qrv_gm_result_group(d2->m_result.get(), "cn=empty,dc=corp,dc=example", &len))
                  .find("short_name=\"D\\empty\" domain=\"D\" is_custom=\"1\""),
              std::string::npos);

    // A reply's reference keeps the texts after the query is gone.
    std::shared_ptr<const qrv_gm_result> held = q->m_result;
    qrv_gm_data_release(q);
    qrv_gm_data_release(d2);
    EXPECT_EQ(std::string(qrv_gm_result_group(held.get(), "cn=empty,dc=corp,dc=example", &len)), wantE);
}

// Directory values XML cannot carry (a control character, bytes that are no UTF-8) in one
// user's name or e-mail, or a group DN, and a name longer than the 2,047-byte cut made of
// two-byte characters: every text stays a document a firewall's parser reads, with every member,
// the bad bytes replaced by U+FFFD and the long name cut on a whole character.
TEST(GroupQueryXml, TextsXmlCannotCarryAreReplacedAndCutOnWholeCharacters)
{
    FakeEnv env;
    qrv_gm_data* q = NewQuery("id1", {"dc1"}, 0);
    std::string longName;
    for (int i = 0; i < 1100; ++i)
        longName += "\xC3\xA9";  // é: 2,200 bytes
    const std::string badDn = "cn=bad\x01grp,dc=corp,dc=example";
    std::vector<FakeGroup> groups = {
        {badDn, "bad\x01grp", "", 0,
         {{"cn=u1,dc=corp,dc=example", "ctl\x02name", "m\xFF@corp.example", {"", "", ""}},
          {"cn=u2,dc=corp,dc=example", "plain", "", {"", "", ""}},
          {"cn=u3,dc=corp,dc=example", longName, "", {"x\xC3", "", ""}}}},
    };
    qrv_vector* recs = MakeGroups(&q->m_alloc, groups);
    qrv_gm_name_ctx ctx(&env, nullptr);
    ASSERT_EQ(qrv_gm_groups_compose_xml(q, &ctx, recs, 5), 0);
    qrv_ldap_ctrl_object_vec_free(recs);
    const std::string safeDn = "cn=bad\xEF\xBF\xBDgrp,dc=corp,dc=example";
    uint32_t len = 0;
    const char* text = qrv_gm_result_group(q->m_result.get(), safeDn.c_str(), &len);
    ASSERT_NE(text, nullptr);
    const std::string t(text);
    EXPECT_EQ(kestrin::test::XmlDocumentProblem(t), "") << t;
    EXPECT_NE(t.find("gname=\"" + safeDn + "\""), std::string::npos) << t;
    EXPECT_NE(t.find("name=\"ctl\xEF\xBF\xBDname\""), std::string::npos) << t;
    EXPECT_NE(t.find("email=\"m\xEF\xBF\xBD@corp.example\""), std::string::npos) << t;
    EXPECT_NE(t.find("<entry name=\"plain\"/>"), std::string::npos) << t;
    EXPECT_NE(t.find("<entry name=\"" + longName.substr(0, 2046) + "\">"), std::string::npos) << t;
    EXPECT_NE(t.find("<attribute>x\xEF\xBF\xBD</attribute>"), std::string::npos) << t;
    const std::string info(q->m_result->m_groups_info);
    EXPECT_EQ(kestrin::test::XmlDocumentProblem(info), "") << info;
    EXPECT_NE(info.find("<entry name=\"" + safeDn + "\">"), std::string::npos) << info;
    qrv_gm_data_release(q);
}

// Records whose users borrow their texts (as the engine's do) give the same group texts,
// overview and digest, byte for byte, as records that own copies of the same texts: over a
// table of users in several groups, in different orders, mixed with users of their own, and
// groups long enough to be digested in pieces.
TEST(GroupQueryXml, BorrowedUserTextsGiveTheSameBytes)
{
    FakeEnv env;
    env.domains = {{"corp.example", "CORP"}};
    std::vector<FakeUser> users = {
        {"cn=plain,dc=corp,dc=example", "plain", "", {"", "", ""}},
        {"cn=eve,dc=corp,dc=example", "eve@corp.example", "eve@corp.example", {"", "", ""}},
        {"cn=out,dc=corp,dc=example", "out@elsewhere.example", "", {"a1", "", ""}},
        {"cn=esc,dc=corp,dc=example", "a&b <c> \"d\"", "x&y@corp.example", {"<1>", "2&", "\"3\""}},
        {"cn=alt2,dc=corp,dc=example", "CORP\\alt2", "", {"", "only2", ""}},
        {"cn=noname,dc=corp,dc=example", "", "nn@corp.example", {"", "", ""}},
        {"cn=twin1,dc=corp,dc=example", "twin", "t1@corp.example", {"", "", ""}},
        {"cn=twin2,dc=corp,dc=example", "twin", "t2@corp.example", {"", "", ""}},
        {"cn=back,dc=corp,dc=example", "back\\slash@corp.example", "", {"", "", "z"}},
    };
    for (int i = 0; i < 3000; ++i)
        users.push_back({"cn=bulk" + std::to_string(i) + ",dc=corp,dc=example", "bulk" + std::to_string(i),
                         i % 3 ? "" : "bulk" + std::to_string(i) + "@corp.example",
                         {i % 5 ? "" : "b" + std::to_string(i), "", ""}});
    auto pick = [&](std::initializer_list<size_t> idx) {
        std::vector<FakeUser> out;
        for (size_t i : idx)
            out.push_back(users[i]);
        return out;
    };
    std::vector<FakeGroup> groups = {
        {"cn=all,dc=corp,dc=example", "all", "", 0, users},
        {"cn=reversed,dc=corp,dc=example", "reversed", "r@corp.example", 0,
         std::vector<FakeUser>(users.rbegin(), users.rend())},
        {"cn=some,dc=corp,dc=example", "some", "", 0, pick({8, 3, 1, 6, 7, 0})},
        {"cn=empty,dc=corp,dc=example", "empty", "", 1, {}},
        {"cn=again,dc=corp,dc=example", "again", "", 0, pick({2, 3, 4, 5, 100, 101, 7})},
    };
    for (int i = 0; i < 3000; i += 7)
        groups[2].users.push_back(users[9 + i]);

    // One stored text per user field, which every borrowing record points at.
    struct Texts {
        std::string dn, name, email, alt[3];
    };
    std::map<std::string, Texts> shared;
    for (const FakeUser& u : users)
        shared[u.dn] = Texts{u.dn, u.name, u.email, {u.alt[0], u.alt[1], u.alt[2]}};
    auto text = [](std::string& s) { return s.empty() ? nullptr : s.data(); };
    // Two users whose records borrow one name text but differ in their e-mail addresses.
    std::string twinName = "twin";

    qrv_gm_data* owned = NewQuery("owned", {"dc1"}, 0);
    qrv_gm_data* borrowed = NewQuery("borrowed", {"dc1"}, 0);
    qrv_vector* ownedRecs = MakeGroups(&owned->m_alloc, groups);
    qrv_vector* borrowedRecs = MakeGroups(&borrowed->m_alloc, groups);
    for (uint32_t g = 0; g < borrowedRecs->m_count; ++g) {
        auto* rec = static_cast<qrv_ldap_group*>(qrv_vector_at(borrowedRecs, g));
        for (uint32_t i = 0; i < rec->m_users->m_count; ++i) {
            if (g == 4 && i % 2)
                continue;  // some users of that group keep texts of their own
            auto* u = static_cast<qrv_ldap_user*>(qrv_vector_at(rec->m_users, i));
            Texts& t = shared[u->m_dn];
            qrv_ldap_ctrl_user_free(&borrowed->m_alloc, u);
            *u = qrv_ldap_user{};
            u->m_dn = text(t.dn);
            u->m_name = t.name == "twin" ? twinName.data() : text(t.name);
            u->m_email = text(t.email);
            for (int a = 0; a < 3; ++a)
                u->m_alt_name[a] = text(t.alt[a]);
            u->m_borrowed = QRV_LDAP_USER_ALL;
        }
    }
    qrv_gm_name_ctx ownedCtx(&env, nullptr);
    qrv_gm_name_ctx borrowedCtx(&env, nullptr);
    ASSERT_EQ(qrv_gm_groups_compose_xml(owned, &ownedCtx, ownedRecs, 5), 0);
    ASSERT_EQ(qrv_gm_groups_compose_xml(borrowed, &borrowedCtx, borrowedRecs, 5), 0);
    qrv_ldap_ctrl_object_vec_free(ownedRecs);
    qrv_ldap_ctrl_object_vec_free(borrowedRecs);

    for (const FakeGroup& g : groups) {
        uint32_t ownedLen = 0;
        uint32_t borrowedLen = 0;
        const char* a = qrv_gm_result_group(owned->m_result.get(), g.dn.c_str(), &ownedLen);
        const char* b = qrv_gm_result_group(borrowed->m_result.get(), g.dn.c_str(), &borrowedLen);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ownedLen, borrowedLen) << g.dn;
        EXPECT_EQ(memcmp(a, b, ownedLen), 0) << g.dn;
    }
    uint32_t len = 0;
    const std::string some(qrv_gm_result_group(borrowed->m_result.get(), "cn=some,dc=corp,dc=example", &len));
    EXPECT_NE(some.find("<entry name=\"back\\slash@corp.example\">\n<attribute>z</attribute>\n</entry>\n"
                        "<entry name=\"a&amp;b &lt;c&gt; &quot;d&quot;\" email=\"x&amp;y@corp.example\">\n"
                        "<attribute>&lt;1&gt;</attribute>\n<attribute>2&amp;</attribute>\n"
                        "<attribute>&quot;3&quot;</attribute>\n</entry>\n"
                        "<entry name=\"CORP\\eve\" primary_user_name=\"eve@corp.example\" email=\"eve@corp.example\"/>\n"
                        "<entry name=\"twin\" email=\"t1@corp.example\"/>\n<entry name=\"twin\" email=\"t2@corp.example\"/>\n"
                        "<entry name=\"plain\"/>\n<entry name=\"bulk0\" email=\"bulk0@corp.example\">\n"),
              std::string::npos)
        << some.substr(0, 2000);
    ASSERT_NE(qrv_gm_result_group(borrowed->m_result.get(), "cn=all,dc=corp,dc=example", &len), nullptr);
    EXPECT_GT(len, 64u * 1024u);
    EXPECT_EQ(owned->m_result->m_groups_info_len, borrowed->m_result->m_groups_info_len);
    EXPECT_STREQ(owned->m_result->m_groups_info, borrowed->m_result->m_groups_info);
    EXPECT_STREQ(owned->m_result->m_digest, borrowed->m_result->m_digest);
    qrv_gm_data_release(owned);
    qrv_gm_data_release(borrowed);
}

TEST(GroupQueryDump, HostileNamesWriteNothingOutside)
{
    LogCapture log;
    const std::string install = std::string(std::getenv("KESTRIN_INSTALL_DIR")) + "/";
    std::filesystem::create_directories(install + "keep");
    std::ofstream(install + "keep/file") << "x";
    std::ofstream(install + "groups.xml") << "mine";
    FakeEnv env;
    std::vector<FakeGroup> groups = {{"cn=g,dc=x", "g", "", 0, {}},
                                     {std::string("cn=") + std::string(60, 'l') + ",dc=x", "long", "", 0, {}}};
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                             std::string("/etc"), std::string("a\nb"), std::string("a\\b"), std::string("keep/.."),
                             std::string("ok")}) {
        qrv_gm_data* q = qrv_gm_data_construct(name.c_str());
        qrv_vector* recs = MakeGroups(&q->m_alloc, groups);
        qrv_gm_name_ctx ctx(&env, nullptr);
        ASSERT_EQ(qrv_gm_groups_compose_xml(q, &ctx, recs, 1), 0);
        qrv_ldap_ctrl_object_vec_free(recs);
        EXPECT_EQ(qrv_gm_data_dump_all(q, install.c_str()), name == "ok" ? 0 : -1) << name;
        qrv_gm_data_release(q);
    }
    // Only "groupdump/ok" was written; everything else in the install folder is as it was.
    std::set<std::string> dumped;
    for (const auto& e : std::filesystem::recursive_directory_iterator(install + "groupdump"))
        dumped.insert(e.path().string().substr(install.size()));
    char b64[96];
    qrv_base64_encode(b64, "cn=g,dc=x", 9);
    EXPECT_TRUE(dumped.count("groupdump/ok/groups.xml"));
    EXPECT_TRUE(dumped.count("groupdump/ok/" + std::string(b64) + ".xml"));
    EXPECT_EQ(dumped.size(), 4u);  // the folder, groups.xml and two group files
    EXPECT_TRUE(std::filesystem::exists(install + "keep/file"));
    std::ifstream mine(install + "groups.xml");
    std::string text((std::istreambuf_iterator<char>(mine)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "mine");

    // A new dump removes what an earlier one left in the query's folder.
    std::ofstream(install + "groupdump/ok/stale.xml") << "old";
    qrv_gm_data* q = qrv_gm_data_construct("ok");
    qrv_vector* recs = MakeGroups(&q->m_alloc, groups);
    qrv_gm_name_ctx ctx(&env, nullptr);
    ASSERT_EQ(qrv_gm_groups_compose_xml(q, &ctx, recs, 1), 0);
    qrv_ldap_ctrl_object_vec_free(recs);
    EXPECT_EQ(qrv_gm_data_dump_all(q, install.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(install + "groupdump/ok/stale.xml"));
    qrv_gm_data_release(q);
}

}  // namespace
