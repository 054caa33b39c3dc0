// Group-membership runs against a private slapd (Active-Directory-like directory and a second,
// plain LDAP directory) and a scripted LDAP server: full and incremental runs, nested groups
// and cycles, primary groups, included groups with their nesting limit, custom groups, ranged
// member retrieval, failures in the middle of a run, and the domain map query.
#include "KaService/GroupMapping/qrv_ldap_ctrl_dns.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/qrv_string.h"
#include "tests/KaService/support/GroupQueryCfg.h"
#include "tests/peers/ScriptedLdap.h"
#include "tests/peers/Slapd.h"
#include "tests/runtime/support/LogCapture.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrin::test;

struct GroupView {
    std::string name;
    std::string email;
    uint32_t custom = 0;
    std::string digest;
    std::set<std::string> users;         // user DNs
    std::map<std::string, std::string> emails;  // user DN -> email
    bool operator==(const GroupView&) const = default;
};

// Failure messages show a group's users and digest.
void PrintTo(const GroupView& g, std::ostream* os)
{
    *os << "{digest " << g.digest << ", users:";
    for (const std::string& u : g.users)
        *os << " " << u;
    *os << "}";
}

struct RunResult {
    int rc = -1;
    uint32_t unchanged = 0;              // the engine found what the last records were built from
    std::vector<std::string> order;      // group DNs in list order
    std::map<std::string, GroupView> groups;
};

// One engine on one server; every byte it allocated is freed when it goes.
class Runner {
public:
    Runner(QueryCfg& q, uint16_t port)
    {
        m_ctrl = qrv_ldap_ctrl_construct(&m_stats, &q.cfg, 1);
        if (m_ctrl)
            Server(port);
    }
    ~Runner()
    {
        qrv_ldap_ctrl_destruct(m_ctrl);
        EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
    }
    qrv_ldap_ctrl* Ctrl() { return m_ctrl; }
    void Server(uint16_t port) { ASSERT_EQ(qrv_ldap_ctrl_set_server(m_ctrl, "127.0.0.1", port), 0); }

    // reuse: tell the engine that what was made of the last records can stand for this run.
    RunResult Run(uint32_t full = 0, uint32_t reuse = 0)
    {
        RunResult r;
        char err[QRV_LDAP_ERRBUF_SIZE];
        if (qrv_ldap_ctrl_connect(m_ctrl, err) != 0) {
            ADD_FAILURE() << "connect: " << err;
            return r;
        }
        qrv_vector* groups = nullptr;
        r.unchanged = reuse;
        r.rc = qrv_ldap_ctrl_query_group_membership(m_ctrl, &m_stop, &groups, full, &r.unchanged);
        if (r.unchanged) {
            EXPECT_EQ(groups, nullptr);
        }
        if (r.rc != 0) {
            EXPECT_EQ(groups, nullptr);
        }
        for (uint32_t i = 0; groups && i < groups->m_count; ++i) {
            auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
            GroupView v;
            v.name = g->m_name ? g->m_name : "";
            v.email = g->m_email ? g->m_email : "";
            v.custom = g->m_custom;
            char hex[33];
            qrv_bin16_to_hex(g->m_digest, hex);
            v.digest = hex;
            EXPECT_STREQ(g->m_query_name, "q1");
            for (uint32_t u = 0; g->m_users && u < g->m_users->m_count; ++u) {
                auto* user = static_cast<qrv_ldap_user*>(qrv_vector_at(g->m_users, u));
                v.users.insert(user->m_dn);
                if (user->m_email)
                    v.emails[user->m_dn] = user->m_email;
            }
            r.order.emplace_back(g->m_dn);
            r.groups[g->m_dn] = std::move(v);
        }
        qrv_ldap_ctrl_object_vec_free(groups);
        qrv_ldap_ctrl_disconnect(m_ctrl);
        return r;
    }
    std::atomic<uint32_t>& Stop() { return m_stop; }

private:
    qrv_alloc_stats m_stats{};
    qrv_ldap_ctrl* m_ctrl = nullptr;
    std::atomic<uint32_t> m_stop{0};
};

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

// Nested groups for the limited search: Level (1) > L2 > L3 > L4, each with one user; Level (1)
// also holds a disabled account. The first name carries parentheses, which the memberOf term
// must escape.
std::string LevelLdif(const TestDirectory& dir)
{
    const std::string groups = ",ou=Groups," + dir.suffix;
    const std::string users = ",ou=Users," + dir.suffix;
    const std::string l[] = {"cn=Level (1)" + groups, "cn=L2" + groups, "cn=L3" + groups, "cn=L4" + groups};
    auto user = [&](const std::string& cn, const std::string& group, bool disabled) {
        return "dn: cn=" + cn + users + "\nobjectClass: user\ncn: " + cn + "\nsn: " + cn + "\nsAMAccountName: " + cn +
               "\nuserAccountControl: " + (disabled ? "514" : "512") + "\nprimaryGroupID: 513\nmemberOf: " + group +
               "\n\n";
    };
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const std::string cn = i == 0 ? "Level (1)" : "L" + std::to_string(i + 1);
        out += "dn: " + l[i] + "\nobjectClass: group\ncn: " + cn + "\nmember: cn=n" + std::to_string(i + 1) + users + "\n";
        if (i == 0)
            out += "member: cn=n1off" + users + "\n";
        if (i < 3)
            out += "member: " + l[i + 1] + "\n";
        if (i > 0)
            out += "memberOf: " + l[i - 1] + "\n";
        out += "\n";
    }
    for (int i = 0; i < 4; ++i)
        out += user("n" + std::to_string(i + 1), l[i], false);
    out += user("n1off", l[0], true);
    return out;
}

const char kPosix[] = "dc=posix,dc=example";

std::string PosixLdif()
{
    const std::string s = kPosix;
    std::string out = "dn: " + s + "\nobjectClass: dcObject\nobjectClass: organization\ndc: posix\no: posix\n\n";
    out += "dn: ou=People," + s + "\nobjectClass: organizationalUnit\nou: People\n\n";
    for (const char* u : {"alice", "bob", "carol"})
        out += "dn: uid=" + std::string(u) + ",ou=People," + s + "\nobjectClass: inetOrgPerson\nuid: " + u + "\ncn: " + u +
               "\nsn: " + u + "\nmail: " + u + "@posix.example\n\n";
    out += "dn: cn=devs," + s + "\nobjectClass: groupOfNames\ncn: devs\nmember: uid=alice,ou=People," + s +
           "\nmember: cn=ops," + s + "\n\n";
    out += "dn: cn=ops," + s + "\nobjectClass: groupOfUniqueNames\ncn: ops\nuniqueMember: uid=bob,ou=People," + s + "\n\n";
    out += "dn: cn=unix," + s + "\nobjectClass: posixGroup\ncn: unix\ngidNumber: 100\nmemberUid: carol\nmemberUid: alice\n\n";
    return out;
}

class GroupRunSlapd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SlapdOptions options;
        options.extraLdif = LevelLdif(options.directory);
        options.secondSuffix = kPosix;
        options.secondLdif = PosixLdif();
        std::string error;
        s_slapd = Slapd::Start(options, &error).release();
        ASSERT_NE(s_slapd, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_slapd;
        s_slapd = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_slapd, nullptr); }

    // An Active Directory query over the whole test directory.
    static void AdQuery(QueryCfg& q)
    {
        const TestDirectory& d = s_slapd->Directory();
        q.cfg.m_base = q.Keep(d.suffix);
        q.cfg.m_bind_dn = q.Keep(TestBindDn(d));
        q.cfg.m_bind_password = q.Keep(d.bindPassword);
        q.cfg.m_is_ad = 1;
    }
    static std::string User(uint32_t i) { return Lower(TestUserDn(s_slapd->Directory(), i)); }
    static std::string Group(const char* cn) { return Lower(TestGroupDn(s_slapd->Directory(), cn)); }
    static std::string Extra(const std::string& cn, const char* ou) { return "cn=" + cn + ",ou=" + ou + ",dc=corp,dc=example"; }

    static Slapd* s_slapd;
};
Slapd* GroupRunSlapd::s_slapd = nullptr;

TEST_F(GroupRunSlapd, FullRunWithNestingCycleAndPrimaryGroup)
{
    QueryCfg q;
    AdQuery(q);
    Runner run(q, s_slapd->LdapPort());
    RunResult r = run.Run();
    ASSERT_EQ(r.rc, 0);
    std::set<std::string> all, staff;
    for (uint32_t i = 0; i < 20; ++i) {
        all.insert(User(i));
        if (i % 2 == 0 || i == 1)
            staff.insert(User(i));
    }
    for (const char* cn : {"n1", "n1off", "n2", "n3", "n4"})
        all.insert(Lower(Extra(cn, "Users")));
    // Domain Users has no member list: everyone is in it through primaryGroupID. Staff and
    // Admins contain each other, so both list the users of both.
    EXPECT_EQ(r.groups[Group("Domain Users")].users, all);
    EXPECT_EQ(r.groups[Group("Staff")].users, staff);
    EXPECT_EQ(r.groups[Group("Admins")].users, staff);
    EXPECT_TRUE(r.groups[Group("Empty")].users.empty());
    EXPECT_EQ(r.groups[Group("Staff")].email, "staff@corp.example");
    EXPECT_EQ(r.groups[Group("Staff")].emails[User(4)], "user00004@corp.example");
    EXPECT_EQ(r.groups[Group("Level (1)")].users,
              (std::set<std::string>{Lower(Extra("n1", "Users")), Lower(Extra("n1off", "Users")),
                                     Lower(Extra("n2", "Users")), Lower(Extra("n3", "Users")),
                                     Lower(Extra("n4", "Users"))}));
    EXPECT_TRUE(std::is_sorted(r.order.begin(), r.order.end()));

    // A forced full run of the same directory gives the same records, digests and order.
    RunResult again = run.Run(1);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.order, r.order);
    for (const auto& [dn, g] : r.groups)
        EXPECT_EQ(again.groups[dn].digest, g.digest) << dn;
}

TEST_F(GroupRunSlapd, IncrementalRunReadsOnlyWhatChanged)
{
    QueryCfg q;
    AdQuery(q);
    Runner run(q, s_slapd->LdapPort());
    // modifyTimestamp has one-second steps. A group stamped in the newest second a run has seen
    // is read again by the next run (it may have changed later in that second): a user changed
    // in a later second than the load lets the first run tell the groups' seconds are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string error;
    const std::string users = ",ou=Users," + s_slapd->Directory().suffix;
    ASSERT_TRUE(s_slapd->Modify("dn: cn=user00006" + users + "\nchangetype: modify\nreplace: mail\nmail: new6@corp.example\n",
                                &error))
        << error;
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(s_slapd->Modify("dn: cn=user00003" + users + "\nchangetype: modify\nreplace: mail\nmail: new3@corp.example\n\n" +
                                "dn: " + TestGroupDn(s_slapd->Directory(), "Empty") +
                                "\nchangetype: modify\nadd: member\nmember: cn=user00005" + users + "\n",
                                &error))
        << error;
    RunResult second;
    {
        LogCapture log(KA_LOG_LEVEL_DEBUG);
        second = run.Run();
        ASSERT_EQ(second.rc, 0);
        EXPECT_TRUE(log.Contains("group \"" + Group("Staff") + "\" not changed"));
        EXPECT_TRUE(log.Contains("querying group \"" + Group("Empty") + "\" members"));
        EXPECT_FALSE(log.Contains("querying group \"" + Group("Staff") + "\" members"));
    }
    EXPECT_EQ(second.groups[Group("Empty")].users, std::set<std::string>{User(5)});
    EXPECT_EQ(second.groups[Group("Staff")].users, first.groups[Group("Staff")].users);
    EXPECT_EQ(second.groups[Group("Domain Users")].users, first.groups[Group("Domain Users")].users);
    EXPECT_EQ(second.groups[Group("Staff")].emails[User(4)], "user00004@corp.example");
    // user00003's new address changes the digest of Domain Users only.
    EXPECT_EQ(second.groups[Group("Staff")].digest, first.groups[Group("Staff")].digest);
    EXPECT_EQ(second.groups[Group("Admins")].digest, first.groups[Group("Admins")].digest);
    EXPECT_NE(second.groups[Group("Domain Users")].digest, first.groups[Group("Domain Users")].digest);
    EXPECT_EQ(second.groups[Group("Domain Users")].emails[User(3)], "new3@corp.example");

    // The next incremental run reads only the users changed since the newest time seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(s_slapd->Modify("dn: cn=user00007" + users + "\nchangetype: modify\nreplace: mail\nmail: new7@corp.example\n", &error))
        << error;
    LogCapture log(KA_LOG_LEVEL_DEBUG);
    RunResult third = run.Run();
    ASSERT_EQ(third.rc, 0);
    EXPECT_TRUE(log.Contains("add object '" + User(7) + "'"));
    EXPECT_FALSE(log.Contains("add object '" + User(4) + "'"));
    EXPECT_EQ(third.groups[Group("Domain Users")].emails[User(7)], "new7@corp.example");
    EXPECT_EQ(third.groups[Group("Domain Users")].users, first.groups[Group("Domain Users")].users);
    EXPECT_EQ(third.groups[Group("Empty")].users, std::set<std::string>{User(5)});
}

// A user deleted between two incremental runs, and one that leaves the user filter, are gone
// from every group in the next run, though a group still lists one of them with its old stamp:
// the incremental run gives what a full run gives.
TEST_F(GroupRunSlapd, DeletedUsersLeaveEveryGroup)
{
    const TestDirectory& d = s_slapd->Directory();
    const std::string users = ",ou=Users," + d.suffix;
    const std::string temp = "cn=Temp,ou=Groups," + d.suffix;
    auto user = [&](const char* cn) {
        return "dn: cn=" + std::string(cn) + users + "\nchangetype: add\nobjectClass: user\ncn: " + cn + "\nsn: " + cn +
               "\nsAMAccountName: " + cn + "\nuserAccountControl: 512\nprimaryGroupID: 513\n\n";
    };
    std::string error;
    ASSERT_TRUE(s_slapd->Modify(user("gone1") + user("gone2") + "dn: " + temp + "\nchangetype: add\nobjectClass: group\ncn: Temp\nmember: cn=gone1" +
                                    users + "\nmember: cn=gone2" + users + "\nmember: " + TestUserDn(d, 1) + "\n",
                                &error))
        << error;
    QueryCfg q;
    AdQuery(q);
    q.cfg.m_user_filter = q.Keep("(!(userAccountControl=514))");
    Runner run(q, s_slapd->LdapPort());
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);
    const std::string gone1 = Lower("cn=gone1" + users);
    const std::string gone2 = Lower("cn=gone2" + users);
    EXPECT_EQ(first.groups[Lower(temp)].users, (std::set<std::string>{gone1, gone2, User(1)}));
    EXPECT_EQ(first.groups[Group("Domain Users")].users.count(gone1), 1u);
    ASSERT_EQ(run.Run().rc, 0);  // an incremental run with nothing changed

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(s_slapd->Modify("dn: cn=gone1" + users + "\nchangetype: delete\n\ndn: cn=gone2" + users +
                                    "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n",
                                &error))
        << error;
    // The run read nothing new, but what its records are built from lost two users: the
    // caller's result cannot stand for it.
    RunResult second = run.Run(0, 1);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.unchanged, 0u);
    EXPECT_EQ(second.groups[Lower(temp)].users, std::set<std::string>{User(1)});
    for (const auto& [dn, g] : second.groups) {
        EXPECT_EQ(g.users.count(gone1), 0u) << dn;
        EXPECT_EQ(g.users.count(gone2), 0u) << dn;
    }
    EXPECT_EQ(second.groups, run.Run(1).groups);
    ASSERT_TRUE(s_slapd->Modify("dn: " + temp + "\nchangetype: delete\n\ndn: cn=gone2" + users + "\nchangetype: delete\n", &error))
        << error;
}

// A base that no longer exists (renamed between two runs) fails the run: it is no empty
// directory, and the caller keeps what it published.
// The table from a group's primaryGroupToken to the group is made from each run's groups. A
// kept engine's incremental and forced full runs give what a new engine gives after a group is
// deleted and another takes its token, after a new group takes the DN of a deleted one, and
// after a group's token changes (which changes no object, only whom the token names).
TEST_F(GroupRunSlapd, PrimaryGroupsFollowTheGroupsOfEachRun)
{
    const TestDirectory& d = s_slapd->Directory();
    const std::string users = ",ou=Users," + d.suffix;
    const std::string groups = ",ou=Groups," + d.suffix;
    auto addGroup = [&](const char* cn, const char* token) {
        return "dn: cn=" + std::string(cn) + groups + "\nchangetype: add\nobjectClass: group\ncn: " + cn +
               "\nprimaryGroupToken: " + token + "\n\n";
    };
    auto addUser = [&](const char* cn, const char* pgid) {
        return "dn: cn=" + std::string(cn) + users + "\nchangetype: add\nobjectClass: user\ncn: " + cn + "\nsn: " + cn +
               "\nsAMAccountName: " + cn + "\nuserAccountControl: 512\nprimaryGroupID: " + pgid + "\n\n";
    };
    auto remove = [&](const char* cn, const std::string& ou) { return "dn: cn=" + std::string(cn) + ou + "\nchangetype: delete\n\n"; };
    auto setToken = [&](const char* cn, const char* token) {
        return "dn: cn=" + std::string(cn) + groups + "\nchangetype: modify\nreplace: primaryGroupToken\nprimaryGroupToken: " +
               token + "\n\n";
    };
    const std::string pu1 = Lower("cn=pu1" + users), pu2 = Lower("cn=pu2" + users), pu3 = Lower("cn=pu3" + users);
    const std::string pgA = Group("PgA"), pgB = Group("PgB"), pgC = Group("PgC"), pgD = Group("PgD");
    std::string error;
    ASSERT_TRUE(s_slapd->Modify(addGroup("PgA", "1100") + addUser("pu1", "1100") + addGroup("PgC", "1110") +
                                    addUser("pu2", "1110") + addGroup("PgD", "1120") + addUser("pu3", "1120"),
                                &error))
        << error;
    QueryCfg q;
    AdQuery(q);
    Runner run(q, s_slapd->LdapPort());
    RunResult last = run.Run();
    ASSERT_EQ(last.rc, 0);
    EXPECT_EQ(last.groups[pgA].users, std::set<std::string>{pu1});
    EXPECT_EQ(last.groups[pgC].users, std::set<std::string>{pu2});
    EXPECT_EQ(last.groups[pgD].users, std::set<std::string>{pu3});
    ASSERT_EQ((last = run.Run()).rc, 0);  // an incremental run with nothing changed

    // The records the caller holds after a run: the run's own, or the last ones when the run
    // found what they were built from.
    auto check = [&](uint32_t full, const char* step) {
        RunResult r = run.Run(full, 1);
        ASSERT_EQ(r.rc, 0) << step;
        if (!r.unchanged)
            last = r;
        Runner fresh(q, s_slapd->LdapPort());
        RunResult f = fresh.Run();
        ASSERT_EQ(f.rc, 0) << step;
        EXPECT_EQ(last.groups, f.groups) << step << (full ? " (full run)" : " (incremental run)");
    };

    // PgA goes and PgB takes its token; a new PgC with another token takes the old one's DN;
    // PgD's token changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(s_slapd->Modify(remove("PgA", groups) + addGroup("PgB", "1100") + remove("PgC", groups) +
                                    addGroup("PgC", "1111") + setToken("PgD", "1121"),
                                &error))
        << error;
    for (uint32_t full : {0u, 1u, 0u})
        check(full, "groups replaced");
    EXPECT_EQ(last.groups.count(pgA), 0u);
    EXPECT_EQ(last.groups[pgB].users, std::set<std::string>{pu1});
    EXPECT_TRUE(last.groups[pgC].users.empty());
    EXPECT_TRUE(last.groups[pgD].users.empty());

    // Only a token changes: PgD names pu3's primary group again.
    ASSERT_TRUE(s_slapd->Modify(setToken("PgD", "1120"), &error)) << error;
    check(0, "token given back");
    EXPECT_EQ(last.groups[pgD].users, std::set<std::string>{pu3});

    ASSERT_TRUE(s_slapd->Modify(remove("PgB", groups) + remove("PgC", groups) + remove("PgD", groups) +
                                    remove("pu1", users) + remove("pu2", users) + remove("pu3", users),
                                &error))
        << error;
}

TEST_F(GroupRunSlapd, RenamedBaseFailsTheRun)
{
    const TestDirectory& d = s_slapd->Directory();
    const std::string hq = "ou=HQ," + d.suffix;
    std::string error;
    ASSERT_TRUE(s_slapd->Modify("dn: " + hq + "\nchangetype: add\nobjectClass: organizationalUnit\nou: HQ\n\ndn: cn=HqGroup," + hq +
                                    "\nchangetype: add\nobjectClass: group\ncn: HqGroup\nmember: " + TestUserDn(d, 2) + "\n",
                                &error))
        << error;
    QueryCfg q;
    AdQuery(q);
    q.cfg.m_base = q.Keep(hq);
    Runner run(q, s_slapd->LdapPort());
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.groups.size(), 1u);
    ASSERT_TRUE(s_slapd->Modify("dn: " + hq + "\nchangetype: modrdn\nnewrdn: ou=HQ2\ndeleteoldrdn: 1\n", &error)) << error;
    LogCapture log;
    for (uint32_t full : {0u, 1u}) {
        RunResult r = run.Run(full);
        EXPECT_EQ(r.rc, -1) << full;
        EXPECT_TRUE(r.groups.empty());
    }
    EXPECT_TRUE(log.Contains("No such object")) << log.Text();
}

TEST_F(GroupRunSlapd, IncludedGroupsFollowTheNestingLimit)
{
    const std::string users = ",ou=users,dc=corp,dc=example";
    struct Case {
        int32_t level;
        std::set<std::string> members;
    } cases[] = {
        {0, {"cn=n1" + users}},
        {1, {"cn=n1" + users}},
        {3, {"cn=n1" + users, "cn=n2" + users, "cn=n3" + users}},
    };
    for (const Case& c : cases) {
        QueryCfg q;
        AdQuery(q);
        q.cfg.m_nested_level = c.level;
        q.Include({"CN=Level (1), OU=Groups, DC=corp, DC=example"});
        Runner run(q, s_slapd->LdapPort());
        LogCapture log(KA_LOG_LEVEL_DEBUG);
        RunResult r = run.Run();
        ASSERT_EQ(r.rc, 0) << c.level;
        // Only the included group has a record; the disabled account is left out.
        ASSERT_EQ(r.order, std::vector<std::string>{Lower(Extra("Level (1)", "Groups"))}) << c.level;
        EXPECT_EQ(r.groups.begin()->second.users, c.members) << c.level;
        EXPECT_TRUE(log.Contains("memberof=cn=level \\281\\29,ou=groups,dc=corp,dc=example")) << c.level;
        EXPECT_TRUE(log.Contains("nested group level")) << c.level;
    }
}

TEST_F(GroupRunSlapd, CustomGroups)
{
    QueryCfg q;
    AdQuery(q);
    q.Custom("VPN Users", "(sAMAccountName=user0001*)");
    q.Custom("CN=Empty,OU=Groups,DC=corp,DC=example", "cn=user00002");
    q.Custom("no filter", "");
    Runner run(q, s_slapd->LdapPort());
    RunResult r = run.Run();
    ASSERT_EQ(r.rc, 0);
    std::set<std::string> vpn;
    for (uint32_t i = 10; i < 20; ++i) {
        if (i % 5 != 0)  // disabled accounts are not members
            vpn.insert(User(i));
    }
    EXPECT_EQ(r.groups["vpn users"].users, vpn);
    EXPECT_EQ(r.groups["vpn users"].custom, 1u);
    EXPECT_EQ(r.groups[Group("Empty")].users, std::set<std::string>{User(2)});
    EXPECT_EQ(r.groups[Group("Empty")].custom, 1u);
    EXPECT_EQ(r.groups[Group("Staff")].custom, 0u);
    EXPECT_EQ(r.groups.count("no filter"), 0u);

    // A custom group whose search fails fails the run.
    QueryCfg bad;
    AdQuery(bad);
    bad.Custom("broken", "(cn=");
    Runner badRun(bad, s_slapd->LdapPort());
    EXPECT_EQ(badRun.Run().rc, -1);
}

TEST_F(GroupRunSlapd, DirectoryThatIsNotActiveDirectory)
{
    const std::string people = ",ou=people,dc=posix,dc=example";
    for (bool limited : {false, true}) {
        QueryCfg q;
        q.cfg.m_base = q.Keep(kPosix);
        q.cfg.m_bind_dn = q.Keep(std::string("cn=admin,") + kPosix);
        q.cfg.m_bind_password = q.Keep(s_slapd->Directory().bindPassword);
        q.Attr(QRV_LDAP_GROUP_OBJECTCLASS, "groupOfNames,groupOfUniqueNames,posixGroup");
        q.Attr(QRV_LDAP_USER_OBJECTCLASS, "inetOrgPerson");
        if (limited)
            q.Include({"cn=devs,dc=posix,dc=example", "cn=unix,dc=posix,dc=example"});
        Runner run(q, s_slapd->LdapPort());
        RunResult r = run.Run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.groups["cn=devs,dc=posix,dc=example"].users,
                  (std::set<std::string>{"uid=alice" + people, "uid=bob" + people}));
        EXPECT_EQ(r.groups["cn=unix,dc=posix,dc=example"].users,
                  (std::set<std::string>{"uid=alice" + people, "uid=carol" + people}));
        EXPECT_EQ(r.groups.count("cn=ops,dc=posix,dc=example"), limited ? 0u : 1u);
        if (!limited) {
            EXPECT_EQ(r.groups["cn=ops,dc=posix,dc=example"].users, std::set<std::string>{"uid=bob" + people});
        }
    }
}

TEST_F(GroupRunSlapd, DomainMap)
{
    struct Case {
        const char* base;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"ou=Users,dc=corp,dc=example", {{"corp", "corp.example"}}},
        {"dc=corp,dc=example", {{"corp", "corp.example"}}},
        {"o=nodc", {}},
    };
    for (const Case& c : cases) {
        QueryCfg q;
        AdQuery(q);
        q.cfg.m_base = q.Keep(c.base);
        Runner run(q, s_slapd->LdapPort());
        char err[QRV_LDAP_ERRBUF_SIZE];
        ASSERT_EQ(qrv_ldap_ctrl_connect(run.Ctrl(), err), 0) << err;
        qrv_alloc_stats st{};
        qrv_vector* pairs = qrv_vector_construct(&st, sizeof(qrv_ldap_dns_pair), 16);
        LogCapture log;
        ASSERT_EQ(qrv_ldap_ctrl_query_dns(run.Ctrl(), &run.Stop(), pairs), 0) << c.base;
        std::vector<std::pair<std::string, std::string>> got;
        for (uint32_t i = 0; i < pairs->m_count; ++i) {
            auto* p = static_cast<qrv_ldap_dns_pair*>(qrv_vector_at(pairs, i));
            got.emplace_back(p->m_netbios, p->m_dns);
        }
        EXPECT_EQ(got, c.pairs) << c.base;
        qrv_vector_destruct(pairs);
        qrv_ldap_ctrl_disconnect(run.Ctrl());
    }
}

// --- scripted server ----------------------------------------------------------------------------

const char kBase[] = "dc=corp,dc=example";
const char kBig[] = "cn=Big,ou=Groups,dc=corp,dc=example";

std::vector<std::string> MemberDns(uint32_t first, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = first; i < first + count; ++i)
        out.push_back("cn=u" + std::to_string(i) + ",ou=Users,dc=corp,dc=example");
    return out;
}

std::vector<qrv_ldap_mem_entry> UserEntries(uint32_t n)
{
    std::vector<qrv_ldap_mem_entry> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back({"cn=u" + std::to_string(i) + ",ou=Users,dc=corp,dc=example", {{"uid", {"u" + std::to_string(i)}}}});
    return out;
}

// The answer to the incremental run's presence search of the users ("1.1": DNs only).
ScriptedRule PresenceRule(const std::vector<qrv_ldap_mem_entry>& users)
{
    ScriptedRule presence;
    presence.base = kBase;
    presence.askedAttr = "1.1";
    presence.entries = users;
    return presence;
}

// A directory with one group of 5,000 members that arrive in four ranges, and its users.
std::vector<ScriptedRule> BigGroupRules(uint32_t failUserPage)
{
    ScriptedRule groups;
    groups.base = kBase;
    groups.askedAttr = "primaryGroupToken";
    groups.entries = {{kBig, {{"cn", {"Big"}}, {"member;range=0-1499", MemberDns(0, 1500)}}}};
    // A base read of the group asking for "member" gets the first range again, as from Active
    // Directory.
    ScriptedRule first;
    first.base = kBig;
    first.askedAttr = "member";
    first.entries = groups.entries;
    std::vector<ScriptedRule> rules{groups, first};
    const struct {
        const char* asked;
        const char* sent;
        uint32_t first, count;
    } ranges[] = {{"member;range=1500-3000", "member;range=1500-2999", 1500, 1500},
                  {"member;range=3000-4500", "member;range=3000-4499", 3000, 1500},
                  {"member;range=4500-6000", "member;range=4500-*", 4500, 500}};
    for (const auto& rg : ranges) {
        ScriptedRule r;
        r.base = kBig;
        r.askedAttr = rg.asked;
        r.entries = {{kBig, {{rg.sent, MemberDns(rg.first, rg.count)}}}};
        rules.push_back(r);
    }
    ScriptedRule users;
    users.base = kBase;
    users.askedAttr = "primaryGroupID";
    users.entries = UserEntries(5000);
    users.failPage = failUserPage;
    users.failCode = LDAP_BUSY;
    rules.push_back(users);
    rules.push_back(PresenceRule(users.entries));
    return rules;
}

void ScriptedQuery(QueryCfg& q)
{
    q.cfg.m_base = q.Keep(kBase);
    q.cfg.m_bind_dn = q.Keep("cn=svc,dc=corp,dc=example");
    q.cfg.m_bind_password = q.Keep("Bind-Pass1");
    q.cfg.m_is_ad = 1;
}

TEST(GroupRunScripted, GroupOfFiveThousandMembersInRanges)
{
    ScriptedLdap server(BigGroupRules(0));
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, server.Port());
    RunResult r = run.Run();
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.groups.size(), 1u);
    std::set<std::string> want;
    for (const std::string& dn : MemberDns(0, 5000))
        want.insert(Lower(dn));
    EXPECT_EQ(r.groups["cn=big,ou=groups,dc=corp,dc=example"].users, want);
}

// A directory of stamped groups for the scripted server: the group search, a base read of each
// group, and the user search, its users stamped before every group.
std::vector<ScriptedRule> StampedRules(const std::vector<qrv_ldap_mem_entry>& groups,
                                       std::vector<qrv_ldap_mem_entry> users)
{
    std::vector<ScriptedRule> out(1);
    out[0].base = kBase;
    out[0].askedAttr = "primaryGroupToken";
    out[0].entries = groups;
    for (const qrv_ldap_mem_entry& g : groups) {
        ScriptedRule read;
        read.base = g.m_dn;
        read.askedAttr = "member";
        read.entries = {g};
        out.push_back(read);
    }
    ScriptedRule search;
    search.base = kBase;
    search.askedAttr = "primaryGroupID";
    for (qrv_ldap_mem_entry& u : users)
        u.m_attrs.push_back({"modifyTimestamp", {"20261214100000.0Z"}});
    search.entries = std::move(users);
    out.push_back(search);
    out.push_back(PresenceRule(search.entries));
    return out;
}

// A member added in the same second as the group's last change, after a run read the group,
// leaves the group's modifyTimestamp as it was. Only groups stamped in the newest second the
// run saw can be in that case: they are read again; older ones are not.
TEST(GroupRunScripted, ChangeInTheSecondOfTheLastReadIsSeen)
{
    const char kNew[] = "cn=New,ou=Groups,dc=corp,dc=example";
    const char kOld[] = "cn=Old,ou=Groups,dc=corp,dc=example";
    const std::string newest = "20261214120000.0Z";
    auto rules = [&](uint32_t newMembers) {
        return StampedRules(
            {{kNew, {{"cn", {"New"}}, {"member", MemberDns(0, newMembers)}, {"modifyTimestamp", {newest}}}},
             {kOld, {{"cn", {"Old"}}, {"member", MemberDns(0, 1)}, {"modifyTimestamp", {"20261214110000.0Z"}}}}},
            UserEntries(2));
    };
    ScriptedLdap before(rules(1));
    ScriptedLdap after(rules(2));
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, before.Port());
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.groups[Lower(kNew)].users.size(), 1u);

    run.Server(after.Port());
    LogCapture log(KA_LOG_LEVEL_DEBUG);
    RunResult second = run.Run();
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.groups[Lower(kNew)].users.size(), 2u);
    EXPECT_TRUE(log.Contains("group \"" + Lower(kOld) + "\" not changed")) << log.Text();
    EXPECT_FALSE(log.Contains("querying group \"" + Lower(kOld))) << log.Text();
}

// Once a run that began two seconds after the newest second was first seen has read its groups
// again, that second is over: later runs leave those groups unread. A run that finds exactly
// what the last records were built from builds none when the caller can reuse its result.
TEST(GroupRunScripted, SettledSecondAndUnchangedRuns)
{
    const char kNew[] = "cn=New,ou=Groups,dc=corp,dc=example";
    auto rules = [&](const char* mail) {
        std::vector<qrv_ldap_mem_entry> users = UserEntries(2);
        users[1].m_attrs.push_back({"mail", {mail}});
        return StampedRules(
            {{kNew, {{"cn", {"New"}}, {"member", MemberDns(0, 2)}, {"modifyTimestamp", {"20261214120000.0Z"}}}}}, users);
    };
    ScriptedLdap same(rules("u1@corp.example"));
    ScriptedLdap changed(rules("u1@new.example"));
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, same.Port());
    const std::string reread = "querying group \"" + Lower(kNew) + "\" members";
    RunResult first = run.Run(0, 1);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.unchanged, 0u);  // nothing built before
    EXPECT_EQ(first.groups[Lower(kNew)].users.size(), 2u);
    {
        LogCapture log(KA_LOG_LEVEL_VERBOSE);
        RunResult second = run.Run(0, 1);
        ASSERT_EQ(second.rc, 0);
        EXPECT_EQ(second.unchanged, 1u);
        EXPECT_TRUE(log.Contains(reread)) << log.Text();  // too soon to call the second over
        EXPECT_TRUE(log.Contains("(modifyTimestamp>=20261214100000.0Z)")) << log.Text();
    }
    RunResult noReuse = run.Run(0, 0);  // a caller without a result gets records
    ASSERT_EQ(noReuse.rc, 0);
    EXPECT_EQ(noReuse.unchanged, 0u);
    EXPECT_EQ(noReuse.groups, first.groups);

    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    {
        LogCapture log(KA_LOG_LEVEL_DEBUG);
        ASSERT_EQ(run.Run(0, 1).rc, 0);  // reads the group again: now after its second
        EXPECT_TRUE(log.Contains(reread)) << log.Text();
    }
    {
        LogCapture log(KA_LOG_LEVEL_VERBOSE);
        RunResult settled = run.Run(0, 1);
        ASSERT_EQ(settled.rc, 0);
        EXPECT_EQ(settled.unchanged, 1u);
        EXPECT_FALSE(log.Contains(reread)) << log.Text();
        EXPECT_TRUE(log.Contains("group \"" + Lower(kNew) + "\" not changed")) << log.Text();
        // The users of the last modify time were read after its second: the search starts at
        // the next one.
        EXPECT_TRUE(log.Contains("(modifyTimestamp>=20261214100001.0Z)")) << log.Text();
    }
    // A user read again with a new e-mail address: the records are built again.
    run.Server(changed.Port());
    RunResult after = run.Run(0, 1);
    ASSERT_EQ(after.rc, 0);
    EXPECT_EQ(after.unchanged, 0u);
    EXPECT_EQ(after.groups[Lower(kNew)].emails["cn=u1,ou=users,dc=corp,dc=example"], "u1@new.example");
}

// Incremental runs give what a full run of the same directory gives, whichever way the merge
// goes: a kept table spread over fewer buckets than its size calls for takes the run's table's
// place (the run's objects stay in the run's table), a large enough one takes in the run's
// objects and stays. An in-memory directory large enough for both (33,000 users), that answers
// an incremental user search with the users stamped since its time only, as a directory does:
// a user deleted, or moved out of the base, is simply no longer there, and groups that still
// list it keep their stamp. Ten users belong to G3 through their primary group ID only; one of
// them moves to G2's, another is deleted, and G3 keeps its stamp.
TEST(GroupRunMemory, IncrementalRunsGiveWhatFullRunsGive)
{
    constexpr uint32_t kUsers = 33000;
    const std::string users = ",ou=Users,dc=corp,dc=example";
    const std::string g1 = "cn=G1,ou=Groups,dc=corp,dc=example";
    const std::string g2 = "cn=G2,ou=Groups,dc=corp,dc=example";
    const std::string g3 = "cn=G3,ou=Groups,dc=corp,dc=example";
    qrv_ldap_mem_dir dir;
    for (uint32_t i = 0; i < kUsers; ++i) {
        qrv_ldap_mem_entry u{"cn=u" + std::to_string(i) + users,
                             {{"uid", {"u" + std::to_string(i)}}, {"modifyTimestamp", {"20261214100000.0Z"}}}};
        if (i % 3 == 0)
            u.m_attrs.push_back({"mail", {"u" + std::to_string(i) + "@corp.example"}});
        if (i >= 1000 && i < 1010)
            u.m_attrs.push_back({"primaryGroupID", {"1103"}});
        dir.m_entries.push_back(std::move(u));
    }
    auto group = [&](const std::string& dn, const char* cn, uint32_t first, uint32_t count, const char* stamp,
                     std::vector<std::string> extra) {
        std::vector<std::string> members = MemberDns(first, count);
        for (std::string& m : members)
            m = m.substr(0, m.find(',')) + users;
        members.insert(members.end(), extra.begin(), extra.end());
        return qrv_ldap_mem_entry{dn, {{"cn", {cn}},
                                       {"member", members},
                                       {"modifyTimestamp", {stamp}},
                                       {"primaryGroupToken", {"110" + std::string(1, cn[1])}}}};
    };
    dir.m_entries.push_back(group(g1, "G1", 0, 100, "20261214110000.0Z", {}));
    dir.m_entries.push_back(group(g2, "G2", 100, 100, "20261214110000.0Z", {g1}));
    dir.m_entries.push_back(group(g3, "G3", 0, 0, "20261214110000.0Z", {}));
    auto asks = [](const qrv_ldap_search_params& p, const char* name) {
        for (char** a = p.m_attrs; a && *a; ++a) {
            if (strcasecmp(*a, name) == 0)
                return true;
        }
        return false;
    };
    auto stampOf = [](const qrv_ldap_mem_entry& e) {
        for (const qrv_ldap_mem_attr& a : e.m_attrs) {
            if (a.m_name == "modifyTimestamp")
                return a.m_values.front();
        }
        return std::string();
    };
    // Groups answer the group search, users the user search (stamped since the filter's time,
    // when it has one) and the presence search, and a base search its own entry.
    dir.m_match = [&](const qrv_ldap_search_params& p, const qrv_ldap_mem_entry& e) {
        const bool isGroup = e.m_dn.rfind("cn=G", 0) == 0;
        if (p.m_scope == 0)
            return qrv_ldap_dn_in_scope(e.m_dn, p.m_base, 0);
        if (!qrv_ldap_dn_in_scope(e.m_dn, p.m_base, 2))
            return false;
        if (asks(p, "primaryGroupToken"))
            return isGroup;
        if (asks(p, "1.1"))
            return !isGroup;
        if (!asks(p, "primaryGroupID") || isGroup)
            return false;
        const char* since = p.m_filter ? strstr(p.m_filter, "modifyTimestamp>=") : nullptr;
        if (!since)
            return true;
        const std::string bound(since + strlen("modifyTimestamp>="), strlen("20261214100000.0Z"));
        return stampOf(e) >= bound;
    };
    auto fullRun = [&] {
        QueryCfg q;
        ScriptedQuery(q);
        Runner run(q, 389);
        qrv_ldap_ctrl_set_memory_dir(run.Ctrl(), &dir);
        return run.Run(1).groups;
    };

    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, 389);
    qrv_ldap_ctrl_set_memory_dir(run.Ctrl(), &dir);
    RunResult first = run.Run(1);
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.groups.size(), 3u);
    EXPECT_EQ(first.groups[Lower(g2)].users.size(), 200u);
    EXPECT_EQ(first.groups[Lower(g3)].users.size(), 10u);
    const qrv_hash* kept = run.Ctrl()->m_objs;
    ASSERT_LT(kept->m_nbuckets, qrv_ldap_ctrl_table_buckets(run.Ctrl()));
    // The groups' second is long over (as two seconds later): the next runs take a group with
    // the same stamp for unchanged instead of reading it again.
    run.Ctrl()->m_newest_seen_at -= 3;
    RunResult second = run.Run(0);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.groups, first.groups);
    EXPECT_NE(run.Ctrl()->m_objs, kept);  // the run's table is kept now
    kept = run.Ctrl()->m_objs;
    ASSERT_GE(kept->m_nbuckets, qrv_ldap_ctrl_table_buckets(run.Ctrl()));

    // G2 changes its members, a user its e-mail address; a member of G1 is deleted and another
    // moves out of the base (G1 still lists both, with its old stamp). u1000 moves from G3 to
    // G2 as its primary group, u1001 is deleted (G3 keeps its stamp).
    dir.m_entries[kUsers + 1] = group(g2, "G2", 100, 300, "20261214113000.0Z", {g1});
    dir.m_entries[5].m_attrs.push_back({"mail", {"five@new.example"}});
    dir.m_entries[5].m_attrs[1].m_values = {"20261214113000.0Z"};
    dir.m_entries[1000].m_attrs[1].m_values = {"20261214113000.0Z"};
    dir.m_entries[1000].m_attrs.back().m_values = {"1102"};
    dir.m_entries.erase(dir.m_entries.begin() + 1001);
    dir.m_entries.erase(dir.m_entries.begin() + 7);
    dir.m_entries[7].m_dn = "cn=u8,ou=Users,dc=elsewhere,dc=example";  // was cn=u8
    RunResult third = run.Run(0);
    ASSERT_EQ(third.rc, 0);
    EXPECT_EQ(run.Ctrl()->m_objs, kept);  // the kept table took in the run's objects
    const std::map<std::string, GroupView> full = fullRun();
    EXPECT_EQ(third.groups, full);
    EXPECT_EQ(third.groups[Lower(g2)].users.size(), 399u);
    EXPECT_EQ(third.groups[Lower(g2)].users.count(Lower("cn=u1000" + users)), 1u);
    EXPECT_EQ(third.groups[Lower(g3)].users.size(), 8u);
    EXPECT_EQ(third.groups[Lower(g3)].users.count(Lower("cn=u1000" + users)), 0u);
    EXPECT_EQ(third.groups[Lower(g1)].users.size(), 98u);
    EXPECT_EQ(third.groups[Lower(g1)].users.count(Lower("cn=u7" + users)), 0u);
    EXPECT_EQ(third.groups[Lower(g1)].users.count(Lower("cn=u8" + users)), 0u);
    EXPECT_EQ(third.groups[Lower(g1)].emails[Lower("cn=u5" + users)], "five@new.example");
    RunResult fourth = run.Run(0);
    ASSERT_EQ(fourth.rc, 0);
    EXPECT_EQ(fourth.groups, full);
    EXPECT_EQ(run.Ctrl()->m_objs, kept);

    // A run that reads nothing new but finds a user gone does not pass for unchanged: what its
    // records are built from lost that user.
    RunResult same = run.Run(0, 1);
    ASSERT_EQ(same.rc, 0);
    EXPECT_EQ(same.unchanged, 1u);
    const std::string u9 = "cn=u9" + users;
    std::erase_if(dir.m_entries, [&](const qrv_ldap_mem_entry& e) { return e.m_dn == u9; });
    RunResult fifth = run.Run(0, 1);
    ASSERT_EQ(fifth.rc, 0);
    EXPECT_EQ(fifth.unchanged, 0u);
    EXPECT_EQ(fifth.groups[Lower(g1)].users.size(), 97u);
    EXPECT_EQ(fifth.groups[Lower(g1)].users.count(Lower(u9)), 0u);
}

// A deletion check that fails after the run began merging its tables into the kept ones fails
// the run and drops them (each object freed once): the next run is a full one.
TEST(GroupRunScripted, FailedDeletionCheckMakesTheNextRunFull)
{
    ScriptedLdap good(BigGroupRules(0));
    std::vector<ScriptedRule> rules = BigGroupRules(0);
    rules.back().failPage = 2;  // the presence search's
    rules.back().failCode = LDAP_BUSY;
    ScriptedLdap failing(rules);
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, good.Port());
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);

    run.Server(failing.Port());
    {
        LogCapture log;
        EXPECT_EQ(run.Run().rc, -1);
        EXPECT_TRUE(log.Contains("qrv_ldap_ctrl_search_present_users() failed")) << log.Text();
    }
    EXPECT_EQ(run.Ctrl()->m_objs, nullptr);
    run.Server(good.Port());
    RunResult again = run.Run();
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.groups, first.groups);
}

TEST(GroupRunScripted, FailureInTheMiddleOfPagingKeepsThePreviousObjects)
{
    ScriptedLdap good(BigGroupRules(0));
    ScriptedLdap failing(BigGroupRules(2));
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, good.Port());
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);
    qrv_hash* kept = run.Ctrl()->m_objs;
    const uint32_t count = kept->m_count;

    run.Server(failing.Port());
    LogCapture log;
    EXPECT_EQ(run.Run().rc, -1);
    EXPECT_TRUE(log.Contains("qrv_ldap_ctrl_search_user() failed"));
    EXPECT_EQ(run.Ctrl()->m_objs, kept);
    EXPECT_EQ(run.Ctrl()->m_objs->m_count, count);

    // A stop makes the run fail too.
    run.Server(good.Port());
    run.Stop() = 1;
    EXPECT_EQ(run.Run().rc, -1);
    EXPECT_TRUE(log.Contains("search aborted") || log.Contains("qrv_ldap_ctrl_do_search() failed"));
    run.Stop() = 0;
    RunResult again = run.Run();
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.groups, first.groups);
}

// One absence in the deletion check heals: a user that a lagging replica left out of one check
// is dropped, and since its modify time is older than the newest, no incremental search would
// read it again; the next check lists it, and the run after that reads every user.
TEST(GroupRunMemory, UserMissedOnceByTheDeletionCheckComesBack)
{
    const std::string g1 = "cn=G1,ou=Groups,dc=corp,dc=example";
    const std::string u3 = "cn=u3,ou=Users,dc=corp,dc=example";
    qrv_ldap_mem_dir dir;
    dir.m_entries = UserEntries(10);
    for (qrv_ldap_mem_entry& u : dir.m_entries)
        u.m_attrs.push_back({"modifyTimestamp", {"20261214100000.0Z"}});
    dir.m_entries.push_back({g1, {{"cn", {"G1"}}, {"member", MemberDns(0, 10)}, {"modifyTimestamp", {"20261214110000.0Z"}}}});
    std::atomic<bool> lag{false};
    dir.m_match = [&](const qrv_ldap_search_params& p, const qrv_ldap_mem_entry& e) {
        const bool isGroup = e.m_dn == g1;
        if (p.m_scope == 0)
            return qrv_ldap_dn_in_scope(e.m_dn, p.m_base, 0);
        bool presence = false, groups = false;
        for (char** a = p.m_attrs; a && *a; ++a) {
            presence = presence || strcmp(*a, "1.1") == 0;
            groups = groups || strcasecmp(*a, "primaryGroupToken") == 0;
        }
        if (groups)
            return isGroup;
        if (isGroup)
            return false;
        if (presence)
            return !(lag.load() && e.m_dn == u3);
        // The incremental user search: nothing was stamped since.
        return !p.m_filter || !strstr(p.m_filter, "modifyTimestamp>=");
    };
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, 389);
    qrv_ldap_ctrl_set_memory_dir(run.Ctrl(), &dir);
    RunResult first = run.Run(1);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.groups[Lower(g1)].users.size(), 10u);

    lag = true;
    RunResult lagged = run.Run(0);
    ASSERT_EQ(lagged.rc, 0);
    EXPECT_EQ(lagged.groups[Lower(g1)].users.count(Lower(u3)), 0u);
    lag = false;
    {
        LogCapture log;
        RunResult listed = run.Run(0);
        ASSERT_EQ(listed.rc, 0);
        EXPECT_TRUE(log.Contains("1 users listed by the directory are not held")) << log.Text();
    }
    RunResult healed = run.Run(0);
    ASSERT_EQ(healed.rc, 0);
    EXPECT_EQ(healed.groups, first.groups);
    RunResult after = run.Run(0);
    ASSERT_EQ(after.rc, 0);
    EXPECT_EQ(after.groups, first.groups);
    EXPECT_EQ(run.Ctrl()->m_users_missing, 0u);
}

// The deletion check connects to the server the run's connection reached, not to whatever the
// server's name gives by then (another domain controller, or nothing at all).
TEST(GroupRunScripted, DeletionCheckConnectsToTheRunsServer)
{
    ScriptedLdap server(BigGroupRules(0));
    QueryCfg q;
    ScriptedQuery(q);
    Runner run(q, server.Port());
    RunResult first = run.Run();
    ASSERT_EQ(first.rc, 0);

    char err[QRV_LDAP_ERRBUF_SIZE];
    ASSERT_EQ(qrv_ldap_ctrl_connect(run.Ctrl(), err), 0) << err;
    // The name no longer resolves: only the run's own address reaches the server.
    ASSERT_EQ(qrv_ldap_ctrl_set_server(run.Ctrl(), "no-such-host.invalid", server.Port()), 0);
    const uint32_t before = server.Connections();
    LogCapture log;
    qrv_vector* groups = nullptr;
    ASSERT_EQ(qrv_ldap_ctrl_query_group_membership(run.Ctrl(), &run.Stop(), &groups, 0), 0);
    qrv_ldap_ctrl_object_vec_free(groups);
    qrv_ldap_ctrl_disconnect(run.Ctrl());
    EXPECT_FALSE(log.Contains("presence search: no second connection")) << log.Text();
    EXPECT_EQ(server.Connections(), before + 1);
}

}  // namespace
