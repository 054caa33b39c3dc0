// Group mapping against a real Active Directory domain controller (Samba's, from the SambaDc
// peer): users and groups over several pages (Samba sends the same paging cookie on every page
// of a search), nested groups and primary groups. The engine's groups are compared with what
// ldapsearch shows of the same directory, after a full run and after an incremental run that
// follows a change.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/qrv_base64.h"
#include "tests/KaService/support/GroupQueryCfg.h"
#include "tests/peers/PeerTools.h"
#include "tests/peers/SambaDc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kestrin::test;

using Groups = std::map<std::string, std::set<std::string>>;  // group DN -> user DNs (normalized)

const char kBase[] = "DC=ktest,DC=example";
const char kAdmin[] = "CN=Administrator,CN=Users,DC=ktest,DC=example";
const char kStaff[] = "OU=Staff,DC=ktest,DC=example";
constexpr int kUsers = 40;      // with the domain's own accounts, several pages of 20
constexpr uint32_t kPageSize = 20;

std::string Norm(std::string_view dn)
{
    char out[QRV_LDAP_DN_SIZE];
    return std::string(out, qrv_ldap_ctrl_normalize_dn(dn, out));
}

std::string User(int i)
{
    return "CN=u" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "," + kStaff;
}

std::string Group(const char* cn)
{
    return std::string("CN=") + cn + "," + kStaff;
}

class SambaDirectory {
public:
    explicit SambaDirectory(const SambaDc& dc) : m_dc(dc) {}

    // Runs an LDAP tool of ldap-utils with the administrator's bind against the controller;
    // the tool's output, or empty with a failure recorded.
    std::string Tool(const std::string& tool, std::vector<std::string> args, const std::string& ldif = "")
    {
        std::vector<std::string> argv = {"/usr/bin/" + tool, "-x", "-H", "ldap://127.0.0.1", "-D", kAdmin, "-w",
                                         m_dc.Options().adminPassword};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string in = m_dc.Dir() + "input.ldif";
        if (!ldif.empty()) {
            WriteFile(in, ldif);
            argv.push_back("-f");
            argv.push_back(in);
        }
        const std::string out = m_dc.Dir() + "tool.out";
        unlink(out.c_str());  // the tool's output is appended to the file
        if (!RunTool(argv, out)) {
            ADD_FAILURE() << tool << " failed: " << ReadFile(out);
            return std::string();
        }
        return ReadFile(out);
    }

    // What ldapsearch shows: every group with its users, through nested groups and through the
    // users' primary group IDs, as a directory client works it out from the member,
    // primaryGroupToken and primaryGroupID attributes.
    Groups Expected()
    {
        struct Entry {
            std::set<std::string> classes;
            std::vector<std::string> members;
            std::string token, primaryId;
        };
        std::map<std::string, Entry> entries;
        std::istringstream text(Tool("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-E", "pr=1000/noprompt", "-b", kBase,
                                                    "(|(objectClass=group)(objectClass=person))", "objectClass",
                                                    "member", "primaryGroupToken", "primaryGroupID"}));
        Entry* cur = nullptr;
        std::string line;
        while (std::getline(text, line)) {
            const size_t colon = line.find(':');
            if (line.empty() || line[0] == '#' || colon == std::string::npos)
                continue;
            const std::string attr = line.substr(0, colon);
            std::string value;
            if (line.compare(colon, 2, "::") == 0)
                qrv_base64_decode_string(line.substr(colon + 3), value);
            else
                value = line.substr(colon + 2);
            if (attr == "dn") {
                cur = &entries[Norm(value)];
            } else if (cur && attr == "objectClass") {
                for (char& c : value)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                cur->classes.insert(value);
            } else if (cur && attr == "member") {
                cur->members.push_back(Norm(value));
            } else if (cur && attr == "primaryGroupToken") {
                cur->token = value;
            } else if (cur && attr == "primaryGroupID") {
                cur->primaryId = value;
            }
        }
        std::map<std::string, std::string> byToken;
        for (const auto& [dn, e] : entries)
            if (e.classes.count("group") && !e.token.empty())
                byToken[e.token] = dn;
        std::map<std::string, std::vector<std::string>> primary;
        for (const auto& [dn, e] : entries)
            if (e.classes.count("person") && byToken.count(e.primaryId))
                primary[byToken[e.primaryId]].push_back(dn);
        Groups out;
        for (const auto& [dn, e] : entries) {
            if (!e.classes.count("group"))
                continue;
            std::set<std::string>& users = out[dn];
            std::set<std::string> seen;
            std::function<void(const std::string&)> walk = [&](const std::string& g) {
                if (!seen.insert(g).second)
                    return;
                std::vector<std::string> members = entries[g].members;
                members.insert(members.end(), primary[g].begin(), primary[g].end());
                for (const std::string& m : members) {
                    auto it = entries.find(m);
                    if (it == entries.end())
                        continue;
                    if (it->second.classes.count("person"))
                        users.insert(m);
                    if (it->second.classes.count("group"))
                        walk(m);
                }
            };
            walk(dn);
        }
        return out;
    }

    std::string Token(const std::string& group)
    {
        std::istringstream text(Tool("ldapsearch", {"-LLL", "-b", group, "-s", "base", "(objectClass=group)",
                                                    "primaryGroupToken"}));
        std::string line;
        while (std::getline(text, line))
            if (line.rfind("primaryGroupToken: ", 0) == 0)
                return line.substr(strlen("primaryGroupToken: "));
        ADD_FAILURE() << "no primaryGroupToken for " << group;
        return std::string();
    }

private:
    const SambaDc& m_dc;
};

// The engine of one group query on the controller, with pages of kPageSize entries.
class Engine {
public:
    explicit Engine(const SambaDc& dc)
    {
        m_q.cfg.m_base = m_q.Keep(kBase);
        m_q.cfg.m_bind_dn = m_q.Keep(kAdmin);
        m_q.cfg.m_bind_password = m_q.Keep(dc.Options().adminPassword);
        m_q.cfg.m_is_ad = 1;
        m_ctrl = qrv_ldap_ctrl_construct(&m_stats, &m_q.cfg, 1);
        if (m_ctrl) {
            m_ctrl->m_page_size = kPageSize;
            EXPECT_EQ(qrv_ldap_ctrl_set_server(m_ctrl, "127.0.0.1", 389), 0);
        }
    }
    ~Engine()
    {
        qrv_ldap_ctrl_destruct(m_ctrl);
        EXPECT_EQ(m_stats.m_allocated, m_stats.m_freed);
    }
    bool Made() const { return m_ctrl != nullptr; }
    int Run(uint32_t full, Groups* out)
    {
        out->clear();
        char err[QRV_LDAP_ERRBUF_SIZE];
        if (qrv_ldap_ctrl_connect(m_ctrl, err) != 0) {
            ADD_FAILURE() << "connect: " << err;
            return -1;
        }
        qrv_vector* groups = nullptr;
        const int rc = qrv_ldap_ctrl_query_group_membership(m_ctrl, &m_stop, &groups, full);
        for (uint32_t i = 0; groups && i < groups->m_count; ++i) {
            auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
            std::set<std::string>& users = (*out)[g->m_dn];
            for (uint32_t u = 0; g->m_users && u < g->m_users->m_count; ++u)
                users.insert(static_cast<qrv_ldap_user*>(qrv_vector_at(g->m_users, u))->m_dn);
        }
        qrv_ldap_ctrl_object_vec_free(groups);
        qrv_ldap_ctrl_disconnect(m_ctrl);
        return rc;
    }

private:
    QueryCfg m_q;
    qrv_alloc_stats m_stats{};
    qrv_ldap_ctrl* m_ctrl = nullptr;
    std::atomic<uint32_t> m_stop{0};
};

TEST(GroupMappingSambaDc, GroupsMatchLdapsearchInFullAndIncrementalRuns)
{
    if (std::string why = SambaDc::Unusable(); !why.empty())
        GTEST_SKIP() << why;
    std::string error;
    std::unique_ptr<SambaDc> dc = SambaDc::Start(SambaDcOptions(), &error);
    ASSERT_NE(dc, nullptr) << error;
    SambaDirectory dir(*dc);

    // Users, a group nested into another that also holds "Domain Users", and a group that is
    // one user's primary group.
    std::string ldif = std::string("dn: ") + kStaff + "\nobjectClass: organizationalUnit\n\n";
    for (int i = 0; i < kUsers; ++i) {
        const std::string cn = User(i).substr(3, 3);
        ldif += "dn: " + User(i) + "\nobjectClass: user\nsAMAccountName: " + cn + "\n\n";
    }
    ldif += "dn: " + Group("Inner") + "\nobjectClass: group\nsAMAccountName: Inner\n";
    for (int i = 1; i <= 4; ++i)
        ldif += "member: " + User(i) + "\n";
    ldif += "\ndn: " + Group("Outer") + "\nobjectClass: group\nsAMAccountName: Outer\nmember: " + Group("Inner") +
            "\nmember: " + User(0) + "\nmember: CN=Domain Users,CN=Users," + kBase + "\n\n";
    ldif += "dn: " + Group("Prim") + "\nobjectClass: group\nsAMAccountName: Prim\nmember: " + User(5) + "\nmember: " +
            User(6) + "\n\n";
    dir.Tool("ldapadd", {}, ldif);
    const std::string prim = dir.Token(Group("Prim"));
    ASSERT_FALSE(prim.empty());
    dir.Tool("ldapmodify", {}, "dn: " + User(5) + "\nchangetype: modify\nreplace: primaryGroupID\nprimaryGroupID: " +
                                   prim + "\n\n");

    Groups expected = dir.Expected();
    const std::string domainUsers = Norm(std::string("CN=Domain Users,CN=Users,") + kBase);
    ASSERT_EQ(expected.count(domainUsers), 1u);
    ASSERT_GT(expected[domainUsers].size(), static_cast<size_t>(kUsers));  // everyone, through primaryGroupID
    ASSERT_EQ(expected[Norm(Group("Prim"))].count(Norm(User(5))), 1u);
    ASSERT_EQ(expected[Norm(Group("Outer"))].count(Norm(User(3))), 1u);  // through Inner

    Engine engine(*dc);
    ASSERT_TRUE(engine.Made());
    Groups full;
    ASSERT_EQ(engine.Run(1, &full), 0) << dc->Log();
    EXPECT_EQ(full, expected);

    // A user moves to Prim as its primary group and leaves Domain Users (which, as in Active
    // Directory, lists it as a member once it is no longer its primary group); another joins
    // Inner, a third is deleted.
    dir.Tool("ldapmodify", {}, "dn: " + User(6) + "\nchangetype: modify\nreplace: primaryGroupID\nprimaryGroupID: " +
                                   prim + "\n\ndn: " + Group("Inner") +
                                   "\nchangetype: modify\nadd: member\nmember: " + User(7) + "\n\n");
    dir.Tool("ldapmodify", {}, "dn: CN=Domain Users,CN=Users," + std::string(kBase) +
                                   "\nchangetype: modify\ndelete: member\nmember: " + User(6) + "\n\n");
    dir.Tool("ldapdelete", {User(8)});
    expected = dir.Expected();
    ASSERT_EQ(expected[Norm(Group("Outer"))].count(Norm(User(8))), 0u);
    ASSERT_EQ(expected[domainUsers].count(Norm(User(6))), 0u);
    Groups incremental;
    ASSERT_EQ(engine.Run(0, &incremental), 0) << dc->Log();
    EXPECT_EQ(incremental, expected);
}

}  // namespace
