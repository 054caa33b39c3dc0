// Group queries and LDAP proxy searches end to end: the real KaService program, a fake
// firewall and the private slapd. A firewall registers a query, fetches the groups_info
// overview and a group's members, sees a directory change after the next run, clears the
// query, searches the directory through the agent; the console may do none of this; a stop
// with a query hanging on a silent directory ends promptly.
#include "tests/KaService/support/AgentProcess.h"
#include "tests/peers/ScriptedLdap.h"
#include "tests/peers/Slapd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrin::test;
using Clock = std::chrono::steady_clock;

const char kId[] = "0123456789abcdef0123456789abcdef";

class GroupQueryE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SlapdOptions options;
        std::string error;
        s_slapd = Slapd::Start(options, &error).release();
        ASSERT_NE(s_slapd, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_slapd;
        s_slapd = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(s_slapd, nullptr);
        m_agent.WriteConfig();
        ASSERT_TRUE(m_agent.Start()) << m_agent.Why();
    }

    static std::string Credentials(const std::string& password)
    {
        const TestDirectory& d = s_slapd->Directory();
        return "<bind_dn>" + TestBindDn(d) + "</bind_dn><bind_password>" + password + "</bind_password>";
    }
    static std::string QueryParams(uint32_t port, uint32_t interval, const std::string& extra = std::string())
    {
        const TestDirectory& d = s_slapd->Directory();
        return "<name>hq</name><query><update_interval>" + std::to_string(interval) +
               "</update_interval><servers><entry name=\"127.0.0.1\"><port>" + std::to_string(port) + "</port></entry></servers>" +
               Credentials(d.bindPassword) + "<base>" + d.suffix +
               "</base><ldap_type>active-directory</ldap_type><server_digest>s1</server_digest>"
               "<attributes><entry name=\"USER_EMAIL_ATTR\"><member>mail</member></entry></attributes>" +
               extra + "</query>";
    }
    // get group until a run has finished after `after`; the reply, or null.
    std::unique_ptr<FwMessage> WaitResult(FakeFirewall& fw, uint32_t after, int seconds = 60)
    {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (!fw.Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP, "", "", true, kId))
                return nullptr;
            auto r = fw.ReadUntil(QRV_USER_MSG_CMD_GROUP);
            if (!r)
                return nullptr;
            if (r->Success() && std::stoul("0" + r->Param("finish_ts")) > after)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return nullptr;
    }
    std::unique_ptr<FwMessage> GetUsers(FakeFirewall& fw, const std::string& dn)
    {
        EXPECT_TRUE(fw.Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP_USERS, "<group>" + dn + "</group>", "", true, kId));
        return fw.ReadUntil(QRV_USER_MSG_CMD_GROUP_USERS);
    }

    static Slapd* s_slapd;
    AgentProcess m_agent;
};
Slapd* GroupQueryE2E::s_slapd = nullptr;

// The change below may fall in the same second as the directory's load and the first run's
// read: the runs must still see it.
TEST_F(GroupQueryE2E, QueryResultsChangesAndClear)
{
    auto fw = m_agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr);
    const uint32_t interval = 4;
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(s_slapd->LdapPort(), interval), "",
                         true, kId));
    auto first = WaitResult(*fw, 0);
    ASSERT_NE(first, nullptr) << m_agent.Why();
    const std::string staff = "cn=staff,ou=groups,dc=corp,dc=example";
    EXPECT_NE(first->Body().find("name=\"" + staff + "\""), std::string::npos) << first->Body();
    const std::string digest = first->Param("result_digest");
    EXPECT_EQ(digest.size(), 32u);

    auto users = GetUsers(*fw, staff);
    ASSERT_NE(users, nullptr);
    EXPECT_TRUE(users->Success());
    EXPECT_EQ(users->Param("group"), staff);
    EXPECT_NE(users->Body().find("<users gname=\"" + staff + "\" short_name=\"corp\\staff\""), std::string::npos)
        << users->Body();
    EXPECT_NE(users->Body().find("<entry name=\"corp\\user00001\" email=\"user00001@corp.example\"/>"), std::string::npos)
        << users->Body();
    auto missing = GetUsers(*fw, "cn=nobody,dc=corp,dc=example");
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->Success());
    EXPECT_EQ(missing->Param("error"), "cannot find group cn=nobody,dc=corp,dc=example");

    // A change in the directory shows after the next run, which a later set request asks for.
    std::string error;
    ASSERT_TRUE(s_slapd->Modify("dn: " + TestGroupDn(s_slapd->Directory(), "Empty") +
                                    "\nchangetype: modify\nadd: member\nmember: " + TestUserDn(s_slapd->Directory(), 3) + "\n",
                                &error))
        << error;
    const uint32_t finished = static_cast<uint32_t>(std::stoul(first->Param("finish_ts")));
    std::this_thread::sleep_for(std::chrono::seconds(interval / 2 + 1));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(s_slapd->LdapPort(), interval), "",
                         true, kId));
    auto second = WaitResult(*fw, finished);
    // A run that read the directory before the change may finish after it: a later run has it.
    for (int i = 0; i < 3 && second && second->Param("result_digest") == digest; ++i)
        second = WaitResult(*fw, static_cast<uint32_t>(std::stoul(second->Param("finish_ts"))));
    ASSERT_NE(second, nullptr) << m_agent.Why();
    EXPECT_NE(second->Param("result_digest"), digest);
    auto empty = GetUsers(*fw, "cn=empty,ou=groups,dc=corp,dc=example");
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty->Body().find("corp\\user00003"), std::string::npos) << empty->Body();

    // A clear with another digest leaves the query; one with its digest ends it.
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_GROUP_QUERY,
                         std::string("<queries><entry name=\"") + kId + "\"><result>00000000000000000000000000000000</result></entry></queries>"));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP, "", "", true, kId));
    auto still = fw->ReadUntil(QRV_USER_MSG_CMD_GROUP);
    ASSERT_NE(still, nullptr);
    EXPECT_TRUE(still->Success());
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_GROUP_QUERY,
                         std::string("<queries><entry name=\"") + kId + "\"><result>" + second->Param("result_digest") +
                             "</result></entry></queries>"));
    ASSERT_TRUE(m_agent.Logged("received stop event")) << m_agent.Why();
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP, "", "", true, kId));
    auto gone = fw->ReadUntil(QRV_USER_MSG_CMD_GROUP);
    ASSERT_NE(gone, nullptr);
    EXPECT_FALSE(gone->Success());
    EXPECT_EQ(gone->Param("error"), std::string("cannot find query id ") + kId);
    EXPECT_TRUE(fw->XmlProblems().empty()) << fw->XmlProblems().front();
}

TEST_F(GroupQueryE2E, ProxySearchAndConsoleRefusal)
{
    auto fw = m_agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr);
    const TestDirectory& d = s_slapd->Directory();
    auto search = [&](const std::string& password) {
        EXPECT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_LDAP_SEARCH,
                             "<server>127.0.0.1</server><port>" + std::to_string(s_slapd->LdapPort()) + "</port><base>" +
                                 d.suffix + "</base>" + Credentials(password) +
                                 "<filter>(|(cn=Staff)(cn=user00002))</filter><name_attribute>sAMAccountName</name_attribute>"
                                 "<search_scope>subtree</search_scope>"));
        return fw->ReadUntil(QRV_USER_MSG_CMD_LDAP_SEARCH, 40000);
    };
    auto ok = search(d.bindPassword);
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->Success()) << ok->Param("error");
    EXPECT_NE(ok->Body().find("staff"), std::string::npos) << ok->Body();
    EXPECT_NE(ok->Body().find("<is_group>yes</is_group>"), std::string::npos) << ok->Body();
    EXPECT_NE(ok->Body().find("<dn>cn=user00002,ou=users,dc=corp,dc=example</dn>"), std::string::npos) << ok->Body();
    EXPECT_NE(ok->Body().find("<is_group>no</is_group>"), std::string::npos) << ok->Body();
    auto bad = search("wrong");
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->Success());
    EXPECT_EQ(bad->Param("error"), "Invalid credentials");

    // The certificate-less console gets none of the group requests.
    auto console = m_agent.ConnectAs(nullptr, "127.0.0.1");
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(s_slapd->LdapPort(), 60), "",
                              true, kId));
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP, "", "", true, kId));
    EXPECT_TRUE(m_agent.Logged("recv invalid cmd 7 for GET op")) << m_agent.Why();
    EXPECT_TRUE(m_agent.Logged("recv invalid cmd 6 for SET op")) << m_agent.Why();
    EXPECT_FALSE(m_agent.Logged("get group query hq", 1, 500));
}

TEST_F(GroupQueryE2E, StopWithAQueryWaitingOnASilentDirectory)
{
    ScriptedRule stall;
    stall.stall = true;
    ScriptedLdap silent({stall});
    auto fw = m_agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr);
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(silent.Port(), 3600), "", true, kId));
    ASSERT_TRUE(m_agent.Logged("connected to 127.0.0.1")) << m_agent.Why();
    // The search gives up at the stop: the program ends within the harness's deadline.
    EXPECT_EQ(m_agent.Stop(), 0) << m_agent.Why();
}

// A proxy search waiting on a directory that binds and then never answers the search: the
// agent's stop ends it within a second, not at the search's own time limit.
TEST_F(GroupQueryE2E, StopDuringAProxySearchToASilentDirectory)
{
    ScriptedRule stall;
    stall.stall = true;
    ScriptedLdap silent({stall});
    auto fw = m_agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr);
    const TestDirectory& d = s_slapd->Directory();
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_LDAP_SEARCH,
                         "<server>127.0.0.1</server><port>" + std::to_string(silent.Port()) + "</port><base>" +
                             d.suffix + "</base>" + Credentials(d.bindPassword) + "<filter>(cn=x)</filter>"));
    for (int i = 0; i < 200 && silent.Searches() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(silent.Searches(), 1u) << m_agent.Why();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stop0 = Clock::now();
    EXPECT_EQ(m_agent.Stop(), 0) << m_agent.Why();
    EXPECT_LT(Clock::now() - stop0, std::chrono::seconds(3));
}

// A directory that accepts and never answers, over LDAPS: the query's connect ends with a time-out
// (LDAPS, then StartTLS) while the firewalls' status replies go on at once; the proxy search
// ends with an error within its time; a stop during the query's wait ends the agent at once.
TEST_F(GroupQueryE2E, SilentLdapsDirectoryBlocksNothing)
{
    auto silent = ScriptedLdap::Silent();
    auto fw = m_agent.ConnectFirewall();
    auto other = m_agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY,
                         QueryParams(silent->Port(), 3600, "<tls>yes</tls><retry_interval>0</retry_interval>"), "", true, kId));
    for (int i = 0; i < 200 && silent->Connections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(silent->Connections(), 0u) << m_agent.Why();
    // The query waits in its TLS handshake: the status reply lists it without waiting for it.
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        ASSERT_TRUE(other->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS));
        auto status = other->ReadUntil(QRV_USER_MSG_CMD_STATUS, 5000);
        ASSERT_NE(status, nullptr) << i;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // LDAPS (5 s), then StartTLS on the same port (5 s): the run fails with the time-out.
    EXPECT_TRUE(m_agent.Logged("ldap cfg hq failed connecting to server 127.0.0.1", 1, 20000)) << m_agent.Why();
    // A failed run with retry_interval 0 is retried after the default minute, not at once (the
    // scheduler looks every second).
    const uint32_t afterFailure = silent->Connections();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(silent->Connections(), afterFailure);

    auto t0 = Clock::now();
    const TestDirectory& d = s_slapd->Directory();
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_LDAP_SEARCH,
                         "<server>127.0.0.1</server><port>" + std::to_string(silent->Port()) + "</port><tls>yes</tls><base>" +
                             d.suffix + "</base>" + Credentials(d.bindPassword) + "<filter>(cn=x)</filter>"));
    auto proxy = fw->ReadUntil(QRV_USER_MSG_CMD_LDAP_SEARCH, 40000);
    ASSERT_NE(proxy, nullptr);
    EXPECT_FALSE(proxy->Success());
    EXPECT_EQ(proxy->Param("error"), "Timed out");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_LDAP_SEARCH,
                         "<server>127.0.0.1</server><port>70000</port><base>" + d.suffix + "</base>" +
                             Credentials(d.bindPassword)));
    auto badPort = fw->ReadUntil(QRV_USER_MSG_CMD_LDAP_SEARCH, 10000);
    ASSERT_NE(badPort, nullptr);
    EXPECT_FALSE(badPort->Success());
    EXPECT_EQ(badPort->Param("error"), "invalid port 70000");

    // A new query that waits on the silent directory, and a stop meanwhile.
    const std::string id2 = "1123456789abcdef0123456789abcdef";
    const uint32_t before = silent->Connections();
    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(silent->Port(), 3600, "<tls>yes</tls>"),
                         "", true, id2));
    for (int i = 0; i < 200 && silent->Connections() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto stop0 = Clock::now();
    EXPECT_EQ(m_agent.Stop(), 0) << m_agent.Why();
    EXPECT_LT(Clock::now() - stop0, std::chrono::seconds(3));
}

// Twenty firewalls, each with its own query, at once: every one gets its complete result, and a
// firewall that connects meanwhile still gets its full table.
TEST_F(GroupQueryE2E, TwentyFirewallsWithAQueryEach)
{
    constexpr int kFirewalls = 20;
    std::vector<std::unique_ptr<FakeFirewall>> fws;
    for (int i = 0; i < kFirewalls; ++i) {
        fws.push_back(m_agent.ConnectFirewall());
        ASSERT_NE(fws.back(), nullptr) << i;
    }
    auto idOf = [](int i) {
        std::string id = kId;
        id.replace(0, 2, (i < 10 ? "0" : "") + std::to_string(i));
        return id;
    };
    for (int i = 0; i < kFirewalls; ++i)
        ASSERT_TRUE(fws[i]->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_GROUP_QUERY, QueryParams(s_slapd->LdapPort(), 3600),
                                 "", true, idOf(i)));
    auto late = m_agent.ConnectFirewall(true);
    ASSERT_NE(late, nullptr);
    // Its full-table send ran on the service pool while the queries ran on their own.
    EXPECT_TRUE(m_agent.Logged("get all sent", kFirewalls + 1, 30000)) << m_agent.Why();
    std::string digest;
    for (int i = 0; i < kFirewalls; ++i) {
        const auto end = Clock::now() + std::chrono::seconds(90);
        std::unique_ptr<FwMessage> r;
        while (Clock::now() < end) {
            ASSERT_TRUE(fws[i]->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_GROUP, "", "", true, idOf(i)));
            r = fws[i]->ReadUntil(QRV_USER_MSG_CMD_GROUP);
            ASSERT_NE(r, nullptr) << i;
            if (r->Success() && r->Param("finish_ts") != "0")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(r && r->Success() && r->Param("finish_ts") != "0") << i << m_agent.Why();
        // The same directory gives every query the same result.
        if (digest.empty())
            digest = r->Param("result_digest");
        EXPECT_EQ(r->Param("result_digest"), digest) << i;
        auto users = GetUsers(*fws[i], "cn=staff,ou=groups,dc=corp,dc=example");
        ASSERT_NE(users, nullptr);
        EXPECT_TRUE(users->Success()) << i;
    }
}

}  // namespace
