// Sessions and client probing of the real KaService program: a controller's open sessions
// become mappings at a fake firewall; new mappings, firewalls' probe requests and the
// periodical rounds reach the fake WinRM service of the client machines, whose answer makes,
// renames or deletes mappings; a stop while an initial probe waits for its retry ends at once.
#include "common/platform/Paths.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/ProbeSetup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kestrin;
using namespace kestrin::test;

namespace {

using Mappings = std::map<std::string, std::string>;  // address -> user

const char* const kDcAddress = kProbeDcAddress;

// The controller's open sessions: client name and user per line.
void WriteSessions(const AgentProcess& agent, const std::vector<std::pair<std::string, std::string>>& sessions)
{
    MakeDirs(agent.SystemDir() + "netapi/sessions/");
    std::string text;
    for (const auto& s : sessions)
        text += s.first + "\t" + s.second + "\t5\t1\n";
    agent.Dir().Write(std::string("system/netapi/sessions/") + kDcAddress, text);
}

// Reads update messages until `done` holds for the firewall's table (or the time runs out).
bool Collect(FakeFirewall& fw, Mappings& seen, const std::function<bool(const Mappings&)>& done,
             int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(seen)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        auto msg = fw.ReadUntil(QRV_USER_MSG_CMD_USER_IP, static_cast<int>(left.count()));
        if (!msg)
            return done(seen);
        for (const FwUidEntry& e : ParseUidEntries(*msg)) {
            if (e.add)
                seen[e.ip] = e.user;
            else
                seen.erase(e.ip);
        }
    }
    return true;
}

auto Has(const std::string& ip, const std::string& user)
{
    return [ip, user](const Mappings& m) {
        auto it = m.find(ip);
        return it != m.end() && it->second == user;
    };
}

TEST(E2eSessions, SessionsWithAUserAndAnAddressBecomeMappings)
{
    AgentProcess agent;
    WriteSessions(agent, {{"\\\\10.77.0.31", "alice"},
                          {"\\\\10.77.0.32", ""},            // null session
                          {"host.example", "bob"},           // a host name, not an address
                          {"\\\\127.0.0.34", "dave"},        // a loopback address names no client
                          {"\\\\10.77.0.33", "carol"}});
    agent.WriteConfig(ProbeConfig(agent.Port(), false, 5986));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    Mappings seen;
    Collect(*fw, seen, [](const Mappings& m) { return m.count("10.77.0.31") != 0 && m.count("10.77.0.33") != 0; });
    const Mappings expected = {{"10.77.0.31", "corp\\alice"}, {"10.77.0.33", "corp\\carol"}};
    EXPECT_EQ(seen, expected) << agent.Why();
    EXPECT_TRUE(agent.Logged("Reading 5 sessions from dc1.test done!")) << agent.Why();
    EXPECT_TRUE(agent.Logged("host.example is not a valid IP.")) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

// A session's mapping is probed at once and renamed to the machine's user; a firewall's probe
// request for an unmapped address maps the machine's user; the periodical rounds (every second
// with interval 0) keep asking both, and delete the mapping of a machine that reports nobody.
TEST(E2eProbe, ProbesMakeRenameAndDeleteMappings)
{
    ClientMachines machines({"10.77.0.41", "10.77.0.42"}, {"127.0.0.41", "127.0.0.42"});
    FakeWinRm& fake = machines.fake;
    ASSERT_TRUE(fake.Started());
    fake.SetMachine("127.0.0.41", WinRmMachine{{"CORP\\Zoe"}, 0, ""});
    fake.SetMachine("127.0.0.42", WinRmMachine{{"CORP\\Dave"}, 0, ""});

    AgentProcess agent;
    WriteSessions(agent, {{"\\\\10.77.0.41", "alice"}});
    agent.WriteConfig(ProbeConfig(agent.Port(), true, fake.Port()));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    Mappings seen;
    EXPECT_TRUE(Collect(*fw, seen, Has("10.77.0.41", "corp\\zoe"))) << agent.Why();

    ASSERT_TRUE(fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_USER_IP, "",
                         "<ips><member>10.77.0.42</member></ips>"));
    EXPECT_TRUE(Collect(*fw, seen, Has("10.77.0.42", "corp\\dave"))) << agent.Why();

    const int before = fake.Enumerations("127.0.0.41");
    EXPECT_TRUE(agent.Logged("Periodical probing: started with 2 IPs")) << agent.Why();
    fake.SetMachine("127.0.0.42", WinRmMachine{{std::nullopt}, 0, ""});  // Dave logged off
    EXPECT_TRUE(Collect(*fw, seen, [](const Mappings& m) { return m.count("10.77.0.42") == 0; })) << agent.Why();
    EXPECT_EQ(seen.at("10.77.0.41"), "corp\\zoe");
    EXPECT_GT(fake.Enumerations("127.0.0.41"), before);
    EXPECT_EQ(fake.AuthFailures(), 0);
    EXPECT_EQ(fake.NtlmSchemeRefusals(), 0);
    EXPECT_GE(fake.Logons(), 2) << "NTLM inside Negotiate";
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

// An initial probe that found nobody waits a minute to try again; a stop during that wait ends
// the probe at once instead of after the minute.
TEST(E2eProbe, StopDuringRetryWaitEndsTheProbe)
{
    ClientMachines machines({"10.77.0.51"}, {"127.0.0.51"});
    FakeWinRm& fake = machines.fake;
    ASSERT_TRUE(fake.Started());
    fake.SetMachine("127.0.0.51", WinRmMachine{{}, 0, ""});
    AgentProcess agent;
    WriteSessions(agent, {{"\\\\10.77.0.51", "erin"}});
    agent.WriteConfig(ProbeConfig(agent.Port(), true, fake.Port(), "1"));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("Probing IP 10.77.0.51 failed. For initial probing, try again after 1 min")) << agent.Why();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
    const auto took = std::chrono::steady_clock::now() - start;
    // Well under the minute of the wait, however loaded the machine.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(agent.Logged("Done probing IP 10.77.0.51", 1, 0)) << agent.Why();
    EXPECT_EQ(fake.Enumerations("127.0.0.51"), 1);
}

}  // namespace
