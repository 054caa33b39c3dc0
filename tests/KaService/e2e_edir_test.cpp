// The eDirectory monitor of the real KaService program against a private slapd with an
// eDirectory-like schema, over LDAPS with the server's certificate checked: logged-in users
// reach a fake firewall, follow their entries, and survive the directory going away and coming
// back; a wrong password and a stop in the middle of a search.
#include "common/config/PasswordProtect.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/FirewallTable.h"
#include "tests/peers/ScriptedLdap.h"
#include "tests/peers/Slapd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace kestrin;
using namespace kestrin::test;

namespace {

const char kServerName[] = "edir1";
const char kLogin[] = "20240101000000Z";

std::string Protect(std::string password)
{
    EXPECT_EQ(EncryptPassword(password), 0);
    return password;
}

// A configuration with one eDirectory server, searched every second.
std::string EdirConfig(const AgentProcess& agent, uint16_t port, bool ssl, const std::string& password,
                       const std::string& suffix = TestDirectory().suffix)
{
    return "<general-settings>\n<listening-port>" + std::to_string(agent.Port()) +
           "</listening-port>\n"
           "<server-monitor security-log-enabled=\"0\" session-enabled=\"0\" edir-interval=\"1\"/>\n"
           "<timeout enabled=\"1\" entry-timeout=\"45\"/>\n"
           "<edirectory base-dn=\"ou=Users," + suffix + "\" bind-dn=\"cn=svc-kestrin," + suffix +
           "\" bind-password=\"" + Protect(password) +
           "\" search-filter=\"(objectClass=inetOrgPerson)\" login-name-attribute=\"uniqueID\" "
           "login-address-attribute=\"networkAddress\" login-time-attribute=\"loginTime\" "
           "domain-prefix=\"CORP\" use-ssl=\"" + (ssl ? "1" : "0") + "\" verify-certificate=\"0\"/>\n"
           "</general-settings>\n<server-settings>\n<server-entry name=\"" + kServerName +
           "\" type=\"edirectory\" address=\"127.0.0.1\" port=\"" + std::to_string(port) +
           "\"/>\n</server-settings>\n";
}

std::string Name(uint32_t i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "eduser%05u", i);
    return buf;
}

// The address of user i: 10.20.x.y, a different type of value for every third user.
std::string Address(uint32_t i)
{
    return "10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}
std::string AddressValue(uint32_t i)
{
    const char types[] = {'9', '1', '8'};
    return EdirNetworkAddress(types[i % 3], 10, 20, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(i % 200 + 1));
}

std::unique_ptr<Slapd> StartSlapd(const std::string& extraLdif)
{
    SlapdOptions options;
    options.edirSchema = true;
    options.directory.users = 0;
    options.extraLdif = extraLdif;
    std::string error;
    auto slapd = Slapd::Start(options, &error);
    EXPECT_NE(slapd, nullptr) << error;
    return slapd;
}

TEST(E2eEdir, UsersOfSeveralPagesReachTheFirewallAndFollowTheirEntries)
{
    const TestDirectory dir;
    const uint32_t kUsers = 2500;  // three pages of 1,000
    std::string ldif;
    for (uint32_t i = 0; i < kUsers; ++i)
        ldif += EdirUserLdif(dir, Name(i), {AddressValue(i)}, {kLogin});
    // Two entries that cannot be used: two login times, and none.
    ldif += EdirUserLdif(dir, "edbad1", {EdirNetworkAddress('1', 10, 30, 0, 1)}, {kLogin, "20240102000000Z"});
    ldif += EdirUserLdif(dir, "edbad2", {EdirNetworkAddress('1', 10, 30, 0, 2)}, {});
    auto slapd = StartSlapd(ldif);
    ASSERT_NE(slapd, nullptr);

    AgentProcess agent;
    agent.SetLogValue("SendInterval", 10);
    agent.WriteConfig(EdirConfig(agent, slapd->LdapsPort(), true, dir.bindPassword));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    FirewallTable table(*fw);
    std::vector<std::string> all;
    for (uint32_t i = 0; i < kUsers; ++i)
        all.push_back(Address(i));
    ASSERT_TRUE(table.ReadUntilMapped(all, 180000)) << table.mappings.size() << " mapped\n" << agent.Why();
    EXPECT_EQ(table.mappings.size(), kUsers);
    EXPECT_EQ(table.mappings[Address(0)], "corp\\eduser00000");
    EXPECT_EQ(table.mappings[Address(2499)], "corp\\eduser02499");
    EXPECT_EQ(table.mappings.count("10.30.0.1") + table.mappings.count("10.30.0.2"), 0u);
    EXPECT_TRUE(agent.Logged("1 == valCnt assertion failed"));

    // User 0 logs in again from another address; user 1's address goes away. The next
    // incremental search brings both changes: user 0's new mapping, and the deletions of the
    // two old addresses with their users.
    std::string error;
    ASSERT_TRUE(slapd->Modify("dn: " + EdirUserDn(dir, Name(0)) +
                                  "\nchangetype: modify\nreplace: networkAddress\nnetworkAddress:: " +
                                  "MSMKKAAB" /* '1', '#', 10.40.0.1 */ +
                                  "\n-\nreplace: loginTime\nloginTime: 20240102000000Z\n-\n\n"
                                  "dn: " + EdirUserDn(dir, Name(1)) +
                                  "\nchangetype: modify\ndelete: networkAddress\n-\n",
                              &error))
        << error;
    ASSERT_TRUE(table.ReadUntil(
        [&] {
            return table.mappings.count("10.40.0.1") && !table.mappings.count(Address(0)) &&
                   !table.mappings.count(Address(1));
        },
        60000))
        << agent.Why();
    EXPECT_EQ(table.mappings["10.40.0.1"], "corp\\eduser00000");
    size_t found = 0;
    for (const FwUidEntry& e : table.deletes) {
        if ((e.ip == Address(0) && e.user == "corp\\eduser00000") ||
            (e.ip == Address(1) && e.user == "corp\\eduser00001"))
            ++found;
    }
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(table.mappings.size(), kUsers - 1);
    EXPECT_EQ(agent.Stop(), 0);
}

// A first search that finds nothing is made again in full, so an entry added later is read;
// a directory that goes away and comes back is connected again with a full search, which
// brings back a mapping deleted meanwhile.
TEST(E2eEdir, EmptyDirectoryAndRestartedServer)
{
    const TestDirectory dir;
    auto slapd = StartSlapd("");
    ASSERT_NE(slapd, nullptr);
    AgentProcess agent;
    agent.WriteConfig(EdirConfig(agent, slapd->LdapsPort(), true, dir.bindPassword));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    ASSERT_TRUE(agent.Logged("Ldap search receives 0-0 entries(client thread 0, server edir1)", 2)) << agent.Why();

    std::string error;
    std::string add = EdirUserLdif(dir, "late", {EdirNetworkAddress('9', 10, 50, 0, 1)}, {kLogin});
    add.insert(add.find('\n') + 1, "changetype: add\n");
    ASSERT_TRUE(slapd->Modify(add, &error)) << error;
    FirewallTable table(*fw);
    ASSERT_TRUE(table.ReadUntilMapped({"10.50.0.1"}, 60000)) << agent.Why();
    EXPECT_EQ(table.mappings["10.50.0.1"], "corp\\late");

    slapd->Stop();
    ASSERT_TRUE(agent.Logged("Search error on server edir1, restart session.", 1, 60000)) << agent.Why();
    // While the directory is away, the console deletes the mapping.
    auto console = agent.ConnectAs(nullptr, "");
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(console->Send(QRV_USER_MSG_OP_CLEAR, QRV_USER_MSG_CMD_USER_IP,
                              "<entry ip=\"10.50.0.1\" user=\"corp\\late\"/>"));
    ASSERT_TRUE(table.ReadUntil([&] { return table.mappings.count("10.50.0.1") == 0; }, 30000)) << agent.Why();
    ASSERT_FALSE(table.deletes.empty());
    EXPECT_EQ(table.deletes.back().user, "corp\\late");

    ASSERT_TRUE(slapd->Restart(&error)) << error;
    ASSERT_TRUE(agent.Logged("Connect succeeds on server edir1", 2, 60000)) << agent.Why();
    ASSERT_TRUE(table.ReadUntilMapped({"10.50.0.1"}, 60000)) << agent.Why();
    EXPECT_EQ(table.mappings["10.50.0.1"], "corp\\late");
    EXPECT_EQ(agent.Stop(), 0);
}

// A refused bind is reported once as the server's status; the retries every 10 seconds are
// quiet.
TEST(E2eEdir, WrongPasswordIsReportedOnce)
{
    auto slapd = StartSlapd("");
    ASSERT_NE(slapd, nullptr);
    AgentProcess agent;
    agent.WriteConfig(EdirConfig(agent, slapd->LdapsPort(), true, "Not-The-Password"));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("ldap_bind_s failed on error")) << agent.Why();
    // The configuration held the password in protected form: the refusal says so.
    EXPECT_TRUE(agent.Logged("The password for the eDirectory bind was refused; it was read from the configuration"));
    auto console = agent.ConnectAs(nullptr, "");
    ASSERT_NE(console, nullptr) << agent.Why();
    // The codec reads "server_status" as status. Counts this server's statuses until none
    // comes for the time given.
    auto count = [&](int quietMs, const std::string& wanted) {
        int n = 0;
        while (auto msg = console->ReadUntil(QRV_USER_MSG_CMD_STATUS, quietMs)) {
            if (msg->Param("name") == "edir1(127.0.0.1)" && msg->Param("status") == wanted)
                ++n;
        }
        return n;
    };
    // The console is told the server's status when it connects.
    EXPECT_GE(count(3000, "Connecting (Invalid credentials)"), 1);
    // Two quiet retries: no status is posted again and the Warn line stays the only one.
    ASSERT_TRUE(agent.Logged("ldap_bind_s failed with error", 2, 60000)) << agent.Why();
    EXPECT_EQ(count(2000, "Connecting (Invalid credentials)"), 0);
    EXPECT_FALSE(agent.Logged("ldap_bind_s failed on error", 2, 100));
    EXPECT_FALSE(agent.Logged("The password for the eDirectory bind was refused", 2, 100));
    EXPECT_EQ(agent.Stop(), 0);
}

// A server whose certificate the trust folder does not vouch for is refused, with the default
// "verify-certificate" of 0 too, and the refusal is the server's status.
TEST(E2eEdir, UntrustedServerCertificateIsRefused)
{
    SlapdOptions options;
    options.edirSchema = true;
    options.directory.users = 0;
    CertSpec spec;
    spec.commonName = "localhost";
    spec.selfSigned = true;
    spec.extKeyUsage = ExtKeyUsage::Server;
    spec.dnsNames = {"localhost"};
    spec.ipNames = {"127.0.0.1"};
    options.serverCert = TestCerts::Shared().Issue(spec);
    std::string error;
    auto slapd = Slapd::Start(options, &error);
    ASSERT_NE(slapd, nullptr) << error;
    AgentProcess agent;
    agent.WriteConfig(EdirConfig(agent, slapd->LdapsPort(), true, options.directory.bindPassword));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("ldap_connect failed on error")) << agent.Why();
    EXPECT_TRUE(agent.Logged("server certificate refused", 1, 100)) << agent.Why();
    EXPECT_FALSE(agent.Logged("Connect succeeds on server edir1", 1, 100)) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0);
}

// A stop while the client waits for a search result that never comes ends the client in its
// wait, inside the 3 seconds the monitor gives each client.
TEST(E2eEdir, StopDuringASearchWait)
{
    ScriptedRule stall;
    stall.stall = true;
    ScriptedLdap server({stall});
    AgentProcess agent;
    agent.WriteConfig(EdirConfig(agent, server.Port(), false, "Bind-Pass1"));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    for (int i = 0; i < 1500 && server.Searches() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(server.Searches(), 1u) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_TRUE(agent.Logged("Client thread 0(server edir1) is stopped in ldap_result.", 1, 100)) << agent.Why();
    EXPECT_TRUE(agent.Logged("Edir Client thread 0 with server edir1 exited.", 1, 100)) << agent.Why();
    EXPECT_FALSE(agent.Logged("stopped timeout!", 1, 100));
}

}  // namespace
