// The syslog listener of the real KaService program: senders over TCP and UDP, IPv4 and IPv6,
// with FIELD and REGEX profiles; what they report reaches a fake firewall through the mapping
// table's change pass.
#include "tests/KaService/support/AgentProcess.h"
#include "tests/KaService/support/SyslogSender.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace kestrin::test;

namespace {

const char kProfiles[] =
    "<syslog-profiles>\n"
    "<regex-identifier name=\"ISE login\" description=\"\" event-regex=\"Passed-Authentication\" "
    "address-regex=\"Framed-IP-Address=([0-9a-fA-F.:]+)\" username-regex=\"UserName=([^,]+)\"/>\n"
    "<regex-identifier name=\"ISE logout\" description=\"\" event-regex=\"Acct-Status-Type=Stop\" "
    "address-regex=\"Framed-IP-Address=([0-9a-fA-F.:]+)\" username-regex=\"User-Name=([^,]+)\"/>\n"
    "<field-identifier name=\"VPN login\" description=\"\" event-string=\"Login\" "
    "address-delimiter=\"\\s\" address-prefix=\"ip=\" username-delimiter=\"\\s\" "
    "username-prefix=\"user=\" address-per-log=\"2\"/>\n"
    "<field-identifier name=\"VPN logout\" description=\"\" event-string=\"Logout\" "
    "address-delimiter=\"\\s\" address-prefix=\"ip=\" username-delimiter=\"\\s\" "
    "username-prefix=\"user=\" address-per-log=\"1\"/>\n"
    "</syslog-profiles>\n";

// A syslog server entry with both logouts tried before both logins.
std::string SyslogServer(const std::string& name, const std::string& address)
{
    return "<server-entry name=\"" + name + "\" type=\"syslog\" address=\"" + address +
           "\" port=\"\" syslog-profile=\"\" default-domain=\"corp\">\n"
           "<syslog-parse-profile profile-name=\"VPN logout\" profile-type=\"Logout\"/>\n"
           "<syslog-parse-profile profile-name=\"ISE logout\" profile-type=\"Logout\"/>\n"
           "<syslog-parse-profile profile-name=\"VPN login\" profile-type=\"Login\"/>\n"
           "<syslog-parse-profile profile-name=\"ISE login\" profile-type=\"Login\"/>\n"
           "</server-entry>\n";
}

// The agent with syslog listening on a free port, the servers given and further sections;
// started, with a firewall connected whose (empty) full table has been sent, so that every
// later mapping reaches it as an update.
using Servers = std::vector<std::pair<std::string, std::string>>;  // name, address

class SyslogAgent {
public:
    explicit SyslogAgent(const Servers& servers,
                         const std::string& extra = std::string())
    {
        m_syslogPort = FreeStreamAndDatagramPort();
        std::string sections = "<general-settings>\n<listening-port>" +
                               std::to_string(m_agent.Port()) +
                               "</listening-port>\n<syslog-listening enabled=\"1\" syslog-port=\"" +
                               std::to_string(m_syslogPort) + "\"/>\n</general-settings>\n" +
                               kProfiles + "<server-settings>\n";
        for (const auto& [name, address] : servers)
            sections += SyslogServer(name, address);
        m_agent.WriteConfig(sections + "</server-settings>\n" + extra);
        // The change pass sends at most one update of 31 entries per interval: the shortest
        // interval lets the firewall learn thousands of mappings in seconds.
        m_agent.SetLogValue("SendInterval", 10);
    }

    // Starts the agent and connects the firewall; false with the reason in Why().
    bool Start()
    {
        if (!m_agent.Start() || !m_agent.Logged("Kestrin Syslog service started.\r\n"))
            return false;
        m_fw = m_agent.ConnectFirewall();
        return m_fw != nullptr && m_agent.Logged("Kestrin Mapping get all sent 0 entries");
    }

    // Reads the firewall's updates until pred holds or the time runs out; pred's result.
    template <typename Pred>
    bool ReadUntil(Pred pred, int timeoutMs = 15000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            auto msg = m_fw->ReadUntil(QRV_USER_MSG_CMD_USER_IP, static_cast<int>(left.count()));
            if (msg == nullptr)
                return pred();
            for (const FwUidEntry& e : ParseUidEntries(*msg)) {
                if (e.add) {
                    m_table[e.ip] = e.user;
                    ++m_adds[e.ip + " " + e.user];
                } else {
                    m_table.erase(e.ip);
                }
            }
        }
        return true;
    }

    // The user the firewall holds for the address, or "".
    std::string User(const std::string& ip) const
    {
        auto it = m_table.find(ip);
        return it == m_table.end() ? std::string() : it->second;
    }

    // Sends one message (or stream) from a fresh socket and closes it.
    void Send(int family, int type, const std::string& bytes, const char* source = nullptr) const
    {
        int fd = ConnectLoopback(family, type, m_syslogPort, source);
        ASSERT_GE(fd, 0);
        SendAll(fd, bytes);
        close(fd);
    }

    AgentProcess m_agent;
    int m_syslogPort = 0;
    std::unique_ptr<FakeFirewall> m_fw;
    std::map<std::string, std::string> m_table;  // ip -> user, as the firewall was told
    std::map<std::string, int> m_adds;           // "ip user" -> adds received
};

std::string OctetCounted(const std::string& msg) { return std::to_string(msg.size()) + " " + msg; }

TEST(E2eSyslog, TcpAndUdpSendersOverIpv4AndIpv6MapAndUnmapUsers)
{
    SyslogAgent a(Servers{{"v4", "127.0.0.1"}, {"v6", "::1"}});
    ASSERT_TRUE(a.Start()) << a.m_agent.Why();

    // FIELD with two addresses, then REGEX octet-counted, on one IPv4 TCP connection.
    int tcp4 = ConnectLoopback(AF_INET, SOCK_STREAM, a.m_syslogPort);
    ASSERT_GE(tcp4, 0);
    SendAll(tcp4, "<13>Oct 11 22:14:15 vpn: Login user=Alice ip=10.1.0.1 ip=10.1.0.2\n" +
                      OctetCounted("<181>ise: Passed-Authentication: UserName=bob, "
                                   "Framed-IP-Address=10.1.0.3, NAS=1"));
    a.Send(AF_INET, SOCK_DGRAM,
           "<13>vpn: Login user=carol ip=10.1.0.4\r\n"
           "<181>ise: Passed-Authentication: UserName=dave, Framed-IP-Address=2001:db8::4\n");
    a.Send(AF_INET6, SOCK_STREAM, "<13>vpn: Login user=erin ip=10.1.0.5\n");
    a.Send(AF_INET6, SOCK_DGRAM,
           "<181>ise: Passed-Authentication: UserName=fred, Framed-IP-Address=10.1.0.6");
    const std::map<std::string, std::string> expected = {
        {"10.1.0.1", "corp\\alice"}, {"10.1.0.2", "corp\\alice"}, {"10.1.0.3", "corp\\bob"},
        {"10.1.0.4", "corp\\carol"}, {"2001:db8::4", "corp\\dave"}, {"10.1.0.5", "corp\\erin"},
        {"10.1.0.6", "corp\\fred"}};
    ASSERT_TRUE(a.ReadUntil([&] { return a.m_table == expected; })) << a.m_agent.Why();
    EXPECT_TRUE(a.m_agent.Logged("Syslog: Accepted connection from (::1)"));

    // A FIELD logout over TCP and a REGEX logout over UDP remove their mappings only.
    SendAll(tcp4, "<13>vpn: Logout user=alice ip=10.1.0.1\n");
    a.Send(AF_INET6, SOCK_DGRAM,
           "<181>ise: Acct-Status-Type=Stop, User-Name=fred, Framed-IP-Address=10.1.0.6");
    ASSERT_TRUE(a.ReadUntil([&] { return a.m_table.size() == 5; })) << a.m_agent.Why();
    EXPECT_EQ(a.User("10.1.0.1"), "");
    EXPECT_EQ(a.User("10.1.0.6"), "");
    EXPECT_EQ(a.User("10.1.0.2"), "corp\\alice");
    // A logout naming another user leaves the mapping alone.
    SendAll(tcp4, "<13>vpn: Logout user=mallory ip=10.1.0.2\n");
    EXPECT_TRUE(a.m_agent.Logged("Failed to delete mapping (10.1.0.2) - (mallory)"));
    close(tcp4);
    EXPECT_TRUE(a.m_agent.Logged("Syslog: Disconnecting Syslog Client 'v4'"));
    EXPECT_EQ(a.m_agent.Stop(), 0) << a.m_agent.Why();
    // The listener stopped in order, with no job left behind.
    EXPECT_TRUE(a.m_agent.Logged("Syslog server thread stopped.", 1, 0)) << a.m_agent.Why();
    EXPECT_FALSE(a.m_agent.Logged("still running", 1, 0)) << a.m_agent.Why();
}

TEST(E2eSyslog, SendersOutsideTheAllowListOrWithoutServerEntryAreRefused)
{
    // 127.0.0.2 is the firewall; 127.0.0.3 is a configured server that the allow list
    // refuses; 127.0.0.4 is allowed but no syslog server.
    SyslogAgent a(Servers{{"good", "127.0.0.1"}, {"blocked", "127.0.0.3"}},
                  "<acl-settings>\n"
                  "<acl-entry name=\"local\" allow=\"1\" from=\"127.0.0.1\" to=\"127.0.0.2\"/>\n"
                  "<acl-entry name=\"blocked\" allow=\"0\" from=\"127.0.0.3\" to=\"127.0.0.3\"/>\n"
                  "<acl-entry name=\"other\" allow=\"1\" from=\"127.0.0.4\" to=\"127.0.0.4\"/>\n"
                  "</acl-settings>\n");
    ASSERT_TRUE(a.Start()) << a.m_agent.Why();
    for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
        int fd = ConnectLoopback(AF_INET, SOCK_STREAM, a.m_syslogPort, source);
        ASSERT_GE(fd, 0);
        SendAll(fd, "<13>Login user=intruder ip=10.2.0.1\n");
        EXPECT_TRUE(ClosedByPeer(fd)) << source;
        close(fd);
        a.Send(AF_INET, SOCK_DGRAM, "<13>Login user=intruder ip=10.2.0.2", source);
    }
    // IPv6 is not on the allow list at all.
    int v6 = ConnectLoopback(AF_INET6, SOCK_STREAM, a.m_syslogPort);
    ASSERT_GE(v6, 0);
    EXPECT_TRUE(ClosedByPeer(v6));
    close(v6);
    a.Send(AF_INET, SOCK_DGRAM, "<13>Login user=good ip=10.2.0.9", "127.0.0.1");
    ASSERT_TRUE(a.ReadUntil([&] { return !a.User("10.2.0.9").empty(); })) << a.m_agent.Why();
    EXPECT_EQ(a.m_table.size(), 1u);
    for (const char* line :
         {"New connection 127.0.0.3 is denied by access control list.",
          "New connection ::1 is denied by access control list.",
          "Client disconnected, no matching server config found for IP 127.0.0.4",
          "Received a message on UDP listening socket from 127.0.0.4. But no matching syslog "
          "server config found"})
        EXPECT_TRUE(a.m_agent.Logged(line)) << line;
    // Both the connection and the datagram from 127.0.0.3 were refused.
    EXPECT_TRUE(a.m_agent.Logged("New connection 127.0.0.3 is denied by access control list.", 2));
    EXPECT_EQ(a.m_agent.Stop(), 0) << a.m_agent.Why();
}

TEST(E2eSyslog, TenThousandNumberedTcpLoginsReachTheFirewallExactlyOnce)
{
    SyslogAgent a(Servers{{"v4", "127.0.0.1"}});
    ASSERT_TRUE(a.Start()) << a.m_agent.Why();
    constexpr int kCount = 10000;
    auto address = [](int i) {
        return "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    };
    // Both framings alternate in one stream, so frames straddle every read boundary.
    std::string stream;
    for (int i = 0; i < kCount; ++i) {
        std::string msg = "<13>vpn: Login user=u" + std::to_string(i) + " ip=" + address(i);
        stream += i % 2 == 0 ? msg + "\n" : OctetCounted(msg);
    }
    int fd = ConnectLoopback(AF_INET, SOCK_STREAM, a.m_syslogPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, stream);
    ASSERT_TRUE(a.ReadUntil([&] { return a.m_table.size() == kCount; }, 45000))
        << a.m_table.size() << " of " << kCount << " arrived";
    // Anything sent twice would follow within a few change passes.
    a.ReadUntil([] { return false; }, 500);
    ASSERT_EQ(a.m_adds.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        auto it = a.m_adds.find(address(i) + " corp\\u" + std::to_string(i));
        ASSERT_NE(it, a.m_adds.end()) << "number " << i << " lost";
        ASSERT_EQ(it->second, 1) << "number " << i << " arrived " << it->second << " times";
    }
    close(fd);
    EXPECT_EQ(a.m_agent.Stop(), 0) << a.m_agent.Why();
}

// A forged datagram whose user name XML cannot carry (or the saved maps cannot keep) is
// skipped; the logins that follow reach the firewall in updates a strict parser reads.
TEST(E2eSyslog, NamesXmlCannotCarryAreSkipped)
{
    SyslogAgent a(Servers{{"v4", "127.0.0.1"}});
    ASSERT_TRUE(a.Start()) << a.m_agent.Why();
    a.Send(AF_INET, SOCK_DGRAM, "<13>vpn: Login user=ev\x01l ip=10.5.0.100");
    a.Send(AF_INET, SOCK_DGRAM, "<13>vpn: Login user=p|q ip=10.5.0.101");
    a.Send(AF_INET, SOCK_DGRAM, "<13>vpn: Login user=caf\xc3 ip=10.5.0.102");
    for (int i = 1; i <= 20; ++i)
        a.Send(AF_INET, SOCK_DGRAM,
               "<13>vpn: Login user=u" + std::to_string(i) + " ip=10.5.0." + std::to_string(i));
    ASSERT_TRUE(a.ReadUntil([&] { return a.m_table.size() >= 20; })) << a.m_agent.Why();
    a.ReadUntil([] { return false; }, 300);  // anything else would follow within a few passes
    EXPECT_EQ(a.m_table.size(), 20u);
    EXPECT_EQ(a.User("10.5.0.100"), "");
    EXPECT_TRUE(a.m_agent.Logged("Syslog: skipping user", 3)) << a.m_agent.Why();
    EXPECT_GT(a.m_fw->XmlDocumentsChecked(), 0u);
    EXPECT_TRUE(a.m_fw->XmlProblems().empty()) << a.m_fw->XmlProblems().front();
    EXPECT_EQ(a.m_agent.Stop(), 0) << a.m_agent.Why();
}

TEST(E2eSyslog, HostileMessagesAreRefusedAndTheAgentKeepsServing)
{
    SyslogAgent a(Servers{{"v4", "127.0.0.1"}});
    ASSERT_TRUE(a.Start()) << a.m_agent.Why();
    struct Hostile {
        const char* what;
        std::string bytes;
        const char* line;
    };
    const std::vector<Hostile> closing = {
        {"overlong line", "<13>" + std::string(9000, 'A'),
         "Syslog msg len is 8193, longer than max supported 8192"},
        {"count beyond 32 bits", "99999999999999999999 <13>Login user=x ip=10.4.0.9",
         "Syslog msg len read error"},
        {"count over the limit", "1000000 " + std::string(100, 'b'),
         "Syslog msg len is 1000008, longer than max supported 8192"},
    };
    for (const Hostile& h : closing) {
        int fd = ConnectLoopback(AF_INET, SOCK_STREAM, a.m_syslogPort);
        ASSERT_GE(fd, 0);
        SendAll(fd, h.bytes);
        EXPECT_TRUE(ClosedByPeer(fd)) << h.what;
        close(fd);
        EXPECT_TRUE(a.m_agent.Logged(h.line)) << h.what;
    }

    // Binary bytes (no "<" and no digit) are skipped and the connection lives on; a frame of
    // exactly 8,192 bytes still fits; an unterminated message dies with its sender.
    std::string binary;
    for (int i = 0; i < 4000; ++i) {
        char c = static_cast<char>((i * 131) & 0xFF);
        binary.push_back(c == '<' || (c >= '0' && c <= '9') ? '\0' : c);
    }
    const std::string tail = " Login user=edge ip=10.4.0.2";
    const std::string atLimit = "<13>" + std::string(8187 - 4 - tail.size(), 'p') + tail;
    int fd = ConnectLoopback(AF_INET, SOCK_STREAM, a.m_syslogPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, binary + "<13>Login user=after ip=10.4.0.1\n" + OctetCounted(atLimit) +
                    "<13>Login user=cut ip=10.4.0.3");
    close(fd);
    // UDP: a datagram too long for a ring record and a binary one, then a good one.
    a.Send(AF_INET, SOCK_DGRAM, std::string(40000, 'L'));
    a.Send(AF_INET, SOCK_DGRAM, binary);
    a.Send(AF_INET, SOCK_DGRAM, "<13>Login user=udp ip=10.4.0.4");
    ASSERT_TRUE(a.ReadUntil([&] {
        return !a.User("10.4.0.1").empty() && !a.User("10.4.0.2").empty() &&
               !a.User("10.4.0.4").empty();
    })) << a.m_agent.Why();
    EXPECT_EQ(a.User("10.4.0.2"), "corp\\edge");
    // The agent still serves syslog and its firewall.
    a.Send(AF_INET, SOCK_STREAM, "<13>Login user=later ip=10.4.0.5\n");
    ASSERT_TRUE(a.ReadUntil([&] { return !a.User("10.4.0.5").empty(); })) << a.m_agent.Why();
    EXPECT_EQ(a.User("10.4.0.3"), "");
    EXPECT_EQ(a.User("10.4.0.9"), "");
    ASSERT_TRUE(a.m_fw->Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS));
    EXPECT_NE(a.m_fw->ReadUntil(QRV_USER_MSG_CMD_STATUS), nullptr);
    EXPECT_EQ(a.m_agent.Stop(), 0) << a.m_agent.Why();
}

}  // namespace
