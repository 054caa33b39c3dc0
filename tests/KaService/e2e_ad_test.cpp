// The Active Directory monitor of the real KaService program: logon events appended to the
// controllers' exported Security logs reach a fake firewall as mappings, on the Windows Event
// Log path and on the legacy path ("LegacyEventLog" 1).
#include "common/platform/EventLog.h"
#include "common/platform/Paths.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/FirewallTable.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kestrin;
using namespace kestrin::test;

namespace {

using Mappings = std::map<std::string, std::string>;  // address -> user

struct Controller {
    const char* name;
    const char* type;
    const char* address;
};
const Controller kDc{"dc1.test", "active-directory", "127.0.0.10"};
const Controller kMail{"mail1.test", "exchange", "127.0.0.11"};

std::string ServerEntry(const Controller& c)
{
    return std::string("<server-entry name=\"") + c.name + "\" type=\"" + c.type + "\" address=\"" +
           c.address + "\" port=\"\" syslog-profile=\"\" default-domain=\"\">\n</server-entry>\n";
}

// A configuration that reads the controllers' logs every second.
std::string AdConfig(int port, const std::vector<Controller>& servers, const std::string& more = "")
{
    std::string cfg = "<general-settings>\n<listening-port>" + std::to_string(port) +
                      "</listening-port>\n"
                      "<server-monitor security-log-enabled=\"1\" security-log-interval=\"1\" "
                      "session-enabled=\"0\" session-interval=\"10\" edir-interval=\"30\"/>\n"
                      "<timeout enabled=\"1\" entry-timeout=\"45\"/>\n</general-settings>\n"
                      "<server-settings>\n";
    for (const Controller& c : servers)
        cfg += ServerEntry(c);
    return cfg + "</server-settings>\n" + more;
}

// One controller's exported log. The Windows Event Log session opens the folder of the
// controller's name, the legacy functions that of its address: both name the same file.
class ExportedLog {
public:
    ExportedLog(const AgentProcess& agent, const Controller& c)
    {
        const std::string root = agent.SystemDir() + "eventlog/";
        m_dir = root + c.name;
        MakeDirs(m_dir + "/");
        symlink(c.name, (root + c.address).c_str());
    }

    // Appends one logon event with the given event data values.
    void Append(uint32_t eventId, const std::vector<std::string>& data, bool auditFailure = false)
    {
        EventRecord ev;
        ev.recordId = ++m_lastId;
        ev.eventId = eventId;
        ev.keywords = auditFailure ? EVT_KEYWORD_AUDIT_FAILURE : EVT_KEYWORD_AUDIT_SUCCESS;
        // Ten seconds ago: well inside the mapping time-out.
        ev.timeCreated = (static_cast<uint64_t>(time(nullptr)) - 10 + 11644473600ull) * 10000000ull;
        for (const std::string& d : data)
            ev.data.emplace_back(d);
        std::ofstream(m_dir + "/Security.xml", std::ios::app) << FormatEventXml(ev);
    }

    // Values "-" with user, domain and address at their indices.
    void Logon(uint32_t eventId, size_t userAt, size_t domainAt, size_t addressAt, const std::string& user,
               const std::string& address, bool auditFailure = false)
    {
        std::vector<std::string> data(21, "-");
        data[userAt] = user;
        data[domainAt] = "CORP";
        data[addressAt] = address;
        Append(eventId, data, auditFailure);
    }
    void Logon4624(const std::string& user, const std::string& address)
    {
        Logon(4624, 5, 6, 18, user, address);
    }

    // Scripts failures of the controller's log calls ("Next 15007"); empty clears them.
    void SetFailures(const std::string& lines)
    {
        if (lines.empty())
            unlink((m_dir + "/failures").c_str());
        else
            std::ofstream(m_dir + "/failures") << lines;
    }

private:
    std::string m_dir;
    uint64_t m_lastId = 0;
};

// Reads update messages until every address of `until` is mapped (or the time runs out); the
// mappings of the whole table as the firewall sees it.
Mappings Collect(FakeFirewall& fw, Mappings& seen, const std::set<std::string>& until, int timeoutMs = 20000)
{
    FirewallTable table(fw);
    table.mappings = seen;
    table.ReadUntilMapped(std::vector<std::string>(until.begin(), until.end()), timeoutMs);
    seen = table.mappings;
    return seen;
}

enum class Path { Modern, Legacy };

std::string PathName(const testing::TestParamInfo<Path>& info)
{
    return info.param == Path::Legacy ? "Legacy" : "Modern";
}

// An agent on a temporary install folder, reading by the given path.
struct AdAgent {
    AgentProcess agent;
    explicit AdAgent(Path path) { agent.SetConfigValue("LegacyEventLog", path == Path::Legacy ? 1 : 0); }
};

// Every row of the format table, the Kerberos rule, the address forms and the refused logons,
// appended after the agent connected to both controllers. Returns the firewall's table.
Mappings RunFormatTable(Path path, std::string& why)
{
    AdAgent a(path);
    AgentProcess& agent = a.agent;
    ExportedLog dc(agent, kDc);
    ExportedLog mail(agent, kMail);
    agent.WriteConfig(AdConfig(agent.Port(), {kDc, kMail}));
    if (!agent.Start()) {
        why = agent.Why();
        return {};
    }
    auto fw = agent.ConnectFirewall();
    if (!fw || !agent.Logged("Connect succeeds on DC dc1.test.") ||
        !agent.Logged("Connect succeeds on DC mail1.test.")) {
        why = agent.Why();
        return {};
    }
    dc.Logon4624("alice", "192.0.2.1");
    {
        // A Kerberos logon without an address in the address field: the field before it.
        std::vector<std::string> data(21, "-");
        data[5] = "bob";
        data[6] = "CORP";
        data[9] = "Kerberos";
        data[17] = "192.0.2.2";
        dc.Append(4624, data);
    }
    dc.Logon(4768, 0, 1, 9, "carol", "192.0.2.3");
    dc.Logon(4769, 0, 1, 6, "dave", "::ffff:192.0.2.4");
    dc.Logon(4770, 0, 1, 6, "erin", "[2001:db8::5]");
    dc.Logon(672, 0, 1, 9, "frank", "192.0.2.6");
    dc.Logon(673, 0, 1, 6, "grace", "192.0.2.7");
    dc.Logon(674, 0, 1, 6, "heidi", "192.0.2.8");
    // Refused: 540 from a domain controller, an audit failure, an event id without a row,
    // anonymous and local-service logons, a computer account, loopback and unspecified
    // addresses in every form.
    dc.Logon(540, 0, 1, 13, "ivan", "192.0.2.9");
    dc.Logon(4624, 5, 6, 18, "judy", "192.0.2.10", true);
    dc.Logon(4634, 5, 6, 18, "ken", "192.0.2.11");
    dc.Logon4624("ANONYMOUS LOGON", "192.0.2.12");
    dc.Logon4624("Local Service", "192.0.2.13");
    dc.Logon4624("WS1$", "192.0.2.14");
    for (const char* loop : {"127.0.0.1", "::1", "::", "[::1]", "[::]", "::ffff:127.0.0.1"})
        dc.Logon4624("looper", loop);
    dc.Logon4624("zed", "192.0.2.99");  // the last event of the controller
    mail.Logon(540, 0, 1, 13, "mallory", "192.0.2.20");

    Mappings seen;
    Collect(*fw, seen, {"192.0.2.99", "192.0.2.20"});
    if (agent.Stop() != 0)
        why = agent.Why();
    return seen;
}

TEST(E2eAd, BothReadingPathsMapEveryFormatRowAndDropTheSameLogons)
{
    const Mappings expected = {
        {"192.0.2.1", "corp\\alice"}, {"192.0.2.2", "corp\\bob"},   {"192.0.2.3", "corp\\carol"},
        {"192.0.2.4", "corp\\dave"},  {"2001:db8::5", "corp\\erin"}, {"192.0.2.6", "corp\\frank"},
        {"192.0.2.7", "corp\\grace"}, {"192.0.2.8", "corp\\heidi"},  {"192.0.2.99", "corp\\zed"},
        {"192.0.2.20", "corp\\mallory"},
    };
    std::string why;
    const Mappings modern = RunFormatTable(Path::Modern, why);
    EXPECT_EQ(modern, expected) << why;
    why.clear();
    const Mappings legacy = RunFormatTable(Path::Legacy, why);
    EXPECT_EQ(legacy, expected) << why;
    EXPECT_EQ(legacy, modern);
}

class E2eAdPath : public testing::TestWithParam<Path> {};

TEST_P(E2eAdPath, CustomFormatsMapTheirEventsAfterTheBuiltInRows)
{
    AdAgent a(GetParam());
    AgentProcess& agent = a.agent;
    ExportedLog dc(agent, kDc);
    agent.WriteConfig(AdConfig(
        agent.Port(), {kDc},
        "<custom-securitylog-formats>\n"
        "<format-entry eventid=\"abc\" name=\"Broken\" user-offset=\"0\" domain-offset=\"1\" ip-offset=\"2\"/>\n"
        "<format-entry eventid=\"9001\" name=\"Proxy logon\" user-offset=\"2\" domain-offset=\"0\" ip-offset=\"4\"/>\n"
        "<format-entry eventid=\"4624\" name=\"Shadowed\" user-offset=\"0\" domain-offset=\"1\" ip-offset=\"2\"/>\n"
        "</custom-securitylog-formats>\n"));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    EXPECT_TRUE(agent.Logged("Invalid eventID 0 in custom log format 0")) << agent.Why();
    EXPECT_TRUE(agent.Logged("Load 8 build-in formats and 3 custom formats for parsing security log."));
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    dc.Append(9001, {"CORP", "-", "oscar", "-", "192.0.2.30"});
    // The built-in 4624 row comes first, so the custom 4624 row is never used.
    std::vector<std::string> data(21, "-");
    data[0] = "decoy";
    data[1] = "CORP";
    data[2] = "192.0.2.32";
    data[5] = "peggy";
    data[6] = "CORP";
    data[18] = "192.0.2.31";
    dc.Append(4624, data);
    dc.Logon4624("zed", "192.0.2.99");

    Mappings seen;
    Collect(*fw, seen, {"192.0.2.99"});
    const Mappings expected = {
        {"192.0.2.30", "corp\\oscar"}, {"192.0.2.31", "corp\\peggy"}, {"192.0.2.99", "corp\\zed"}};
    EXPECT_EQ(seen, expected) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

// A controller whose reads fail is reconnected; once it answers again, reading goes on after
// the last event read: the events read before the failure are not read again.
TEST_P(E2eAdPath, FailingControllerResumesAfterItsLastEvent)
{
    const bool legacy = GetParam() == Path::Legacy;
    AdAgent a(GetParam());
    AgentProcess& agent = a.agent;
    ExportedLog dc(agent, kDc);
    dc.Logon4624("alice", "192.0.2.1");
    dc.Logon4624("bob", "192.0.2.2");
    agent.WriteConfig(AdConfig(agent.Port(), {kDc}));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    Mappings seen;
    Collect(*fw, seen, {"192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(seen.size(), 2u) << agent.Why();
    ASSERT_TRUE(agent.Logged("Reading 2 security logs takes")) << agent.Why();

    // A read fails only when there is something new to read.
    dc.SetFailures(legacy ? "ReadEventLog 1722\n" : "Next 15007\n");
    dc.Logon4624("carol", "192.0.2.3");
    ASSERT_TRUE(agent.Logged("Read security log returns error", 2)) << agent.Why();
    ASSERT_TRUE(agent.Logged("Re-connect succeeds on DC dc1.test", 2)) << agent.Why();
    dc.SetFailures("");

    Collect(*fw, seen, {"192.0.2.3"});
    EXPECT_EQ(seen.count("192.0.2.3"), 1u) << agent.Why();
    EXPECT_TRUE(agent.Logged("Reading 1 security logs takes")) << agent.Why();
    EXPECT_FALSE(agent.Logged("Reading 3 security logs takes", 1, 0)) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

INSTANTIATE_TEST_SUITE_P(Paths, E2eAdPath, testing::Values(Path::Modern, Path::Legacy), PathName);

// When the console connects, the monitor posts its controllers' status again, beside the
// firewall link's own replay of the statuses it holds. The legacy reader posts "Connected" only
// when it connects, so the second post can only be the monitor's.
TEST(E2eAd, ConsoleConnectionGetsTheControllersStatusFromTheMonitor)
{
    AdAgent a(Path::Legacy);
    AgentProcess& agent = a.agent;
    ExportedLog dc(agent, kDc);
    agent.WriteConfig(AdConfig(agent.Port(), {kDc}));
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("Connect succeeds on DC dc1.test.")) << agent.Why();

    FakeFirewall console;
    ASSERT_TRUE(console.Connect("127.0.0.1", agent.Port(), nullptr, std::string(), 0, 0, "127.0.0.1"));
    int connected = 0;
    while (connected < 2) {
        // The codec reads "server_status" as status.
        auto msg = console.ReadUntil(QRV_USER_MSG_CMD_STATUS, 5000);
        if (!msg)
            break;
        if (msg->Op() == QRV_USER_MSG_OP_POST && msg->Param("name") == "dc1.test(127.0.0.10)" &&
            msg->Param("status") == "Connected")
            ++connected;
    }
    EXPECT_EQ(connected, 2) << agent.Why();
    EXPECT_EQ(agent.Stop(), 0) << agent.Why();
}

}  // namespace
