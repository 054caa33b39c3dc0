// The XML API of the real KaService program: documents posted over TLS by the poster peer,
// their replies, and what fake firewalls receive of them (updates, forwarded requests and the
// files that follow the full table).
#include "tests/KaService/support/AgentProcess.h"
#include "tests/peers/XmlStrict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

using namespace kestrin::test;

namespace {

const std::string kReplyHead = "<uid-response>\n  <version>2.0</version>\n  <code>";

std::string Reply(int code, const std::string& payload)
{
    static const char* const kMessages[] = {"success", "format error", "size overflow"};
    return kReplyHead + std::to_string(code) + "</code>\n  <message>" + kMessages[code] +
           "</message>\n" + payload + "</uid-response>";
}

std::string Payload(const std::string& sections) { return "  <payload>\n" + sections + "  </payload>\n"; }

const std::string kLoginOk = Reply(0, Payload("    <login>\n    </login>\n"));

std::string Login(const std::string& user, const std::string& ip, const std::string& inner = "")
{
    return XmlApiDoc("<login><entry name=\"" + user + "\" ip=\"" + ip + "\">" + inner +
                     "</entry></login>");
}

// What one fake firewall has received so far.
struct Received {
    std::set<std::string> added;    // addresses of user add entries
    std::set<std::string> deleted;  // addresses of user delete entries
    std::vector<std::string> xml;   // bodies of post xml_data, in order

    void Take(const FwMessage& msg)
    {
        if (msg.Cmd() == QRV_USER_MSG_CMD_USER_IP) {
            for (const FwUidEntry& e : ParseUidEntries(msg))
                (e.add ? added : deleted).insert(e.ip);
        } else if (msg.Op() == QRV_USER_MSG_OP_POST &&
                   (msg.Cmd() == QRV_USER_MSG_CMD_XML_DATA || msg.Cmd() == QRV_USER_MSG_CMD_NONE)) {
            // The message reader knows no "xml_data" name and reads it as cmd 0.
            xml.push_back(msg.Body());
        }
    }
    bool XmlHas(const std::string& text) const
    {
        for (const std::string& body : xml) {
            if (body.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Reads the firewall's frames into `got` until `done` holds; false at the deadline or a close.
bool ReadUntil(FakeFirewall& fw, Received& got, const std::function<bool()>& done,
               int timeoutMs = 15000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        auto msg = fw.Read(static_cast<int>(left));
        if (!msg)
            return false;
        got.Take(*msg);
    }
    return true;
}

// Starts the agent with the XML API on and a short send interval, so updates go out fast.
void StartAgent(AgentProcess& agent, const std::string& moreSections = std::string())
{
    agent.SetLogValue("SendInterval", 10);
    agent.WriteConfig(agent.XmlApiSettings() + moreSections);
    ASSERT_TRUE(agent.Start()) << agent.Why();
    ASSERT_TRUE(agent.Logged("Kestrin XML API gets started.")) << agent.Why();
}

class E2eXmlApi : public ::testing::Test {
protected:
    // Starts the agent and connects `poster` with the test client certificate (from
    // posterFrom when given).
    void Begin(const std::string& moreSections = std::string(),
               const std::string& posterFrom = std::string())
    {
        ASSERT_NO_FATAL_FAILURE(StartAgent(agent, moreSections));
        poster = agent.ConnectXmlApi(true, posterFrom);
        ASSERT_TRUE(poster->Connected()) << agent.Why();
    }

    // A firewall that has asked for the full table and has been sent all of it, so every later
    // request reaches it.
    std::unique_ptr<FakeFirewall> ConnectReadyFirewall()
    {
        const std::string sent = "send all HIP report files";
        const std::string log = agent.Dir().Log();
        size_t before = 0;
        for (size_t at = log.find(sent); at != std::string::npos; at = log.find(sent, at + 1))
            ++before;
        auto fw = agent.ConnectFirewall();
        if (fw == nullptr || !agent.Logged(sent, before + 1))
            return nullptr;
        return fw;
    }

    AgentProcess agent;
    std::unique_ptr<XmlApiPoster> poster;
};

TEST_F(E2eXmlApi, LoginsPipelinedAndLogoutsReachTheFirewall)
{
    ASSERT_NO_FATAL_FAILURE(Begin());
    auto fw = ConnectReadyFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    const std::string first = "<?xml version=\"1.0\"?>\n" + Login("corp\\alice", "10.20.0.1");
    EXPECT_EQ(kLoginOk, poster->Post(first));
    Received got;
    ASSERT_TRUE(ReadUntil(*fw, got, [&] { return got.added.count("10.20.0.1") && !got.xml.empty(); }))
        << agent.Why();
    // The request itself is forwarded, whatever came before its start tag included.
    EXPECT_EQ(first.substr(0, first.rfind('>') + 1), got.xml[0]);

    // Two requests and the start of a third in one write: each is answered, in order.
    const std::string third = Login("corp\\carol", "10.20.0.3");
    ASSERT_TRUE(poster->Send(Login("corp\\bob", "10.20.0.2") +
                             XmlApiDoc("<logout><entry name=\"corp\\alice\" ip=\"10.20.0.1\"/></logout>") +
                             third.substr(0, 20)));
    EXPECT_EQ(kLoginOk, poster->ReadReply());
    EXPECT_EQ(Reply(0, Payload("    <logout>\n    </logout>\n")), poster->ReadReply());
    EXPECT_EQ("", poster->ReadReply(300));
    ASSERT_TRUE(poster->Send(third.substr(20)));
    EXPECT_EQ(kLoginOk, poster->ReadReply());

    EXPECT_TRUE(ReadUntil(*fw, got, [&] {
        return got.added.count("10.20.0.2") && got.added.count("10.20.0.3") &&
               got.deleted.count("10.20.0.1") && got.xml.size() >= 4;
    })) << agent.Why();
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
}

TEST_F(E2eXmlApi, ErrorCodesCarryTheirExactReplies)
{
    ASSERT_NO_FATAL_FAILURE(Begin());

    struct Case {
        const char* what;
        std::string doc;
        std::string reply;
    };
    const Case cases[] = {
        {"entry without ip", XmlApiDoc("<login><entry name=\"corp\\x\"/></login>"),
         Reply(1, Payload("    <login>\n    <general>\n      <entry message=\"Missing name or ip "
                          "for login entry\n\"/>\n    </general>\n    </login>\n"))},
        {"no xml", "<uid-message><payload></uid-message>",
         Reply(1, Payload("    <general>\n      <entry message=\"failed to parse xml from "
                          "buffer\"/>\n    </general>\n"))},
        {"no payload", "<uid-message><version>2.0</version></uid-message>",
         Reply(1, Payload("    <general>\n      <entry message=\"no payload in xml api "
                          "data\"/>\n    </general>\n"))},
        {"bad address", XmlApiDoc("<register><entry ip=\"10.1.1\" identifier=\"t\"/></register>"),
         Reply(1, Payload("    <register>\n      <entry ip=\"10.1.1\" message=\"invalid IP "
                          "address\"/>\n    </register>\n"))},
        {"over 2048 bytes without a start tag", std::string(2049, ' '), Reply(1, "")},
        {"end tag before any start tag", "</uid-message>", Reply(1, "")},
        {"attribute given twice",
         XmlApiDoc("<login><entry name=\"corp\\x\" ip=\"10.21.0.2\" name=\"corp\\y\"/></login>"),
         Reply(1, Payload("    <login>\n      <entry name=\"corp\\y\" ip=\"10.21.0.2\" "
                          "message=\"an attribute is given more than once\"/>\n    </login>\n"))},
        {"over 6000000 bytes without an end tag", "<uid-message>" + std::string(6000000, 'x'),
         Reply(2, "")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply, poster->Post(c.doc, 20000)) << c.what;
        // The connection goes on after every error.
        EXPECT_EQ(kLoginOk, poster->Post(Login("corp\\dave", "10.21.0.1"))) << c.what;
    }
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
}

TEST_F(E2eXmlApi, RegistrationsReachTheFirewallAndSurviveARestart)
{
    ASSERT_NO_FATAL_FAILURE(Begin());
    auto fw = ConnectReadyFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    const std::string reg = XmlApiDoc(
        "<register>"
        "<entry ip=\"10.30.0.1\"><tag><member>web</member><member>a&lt;b&amp;c</member></tag></entry>"
        "<entry ip=\"10.30.0.2\" identifier=\"temp\"/>"
        "</register>");
    EXPECT_EQ(Reply(0, Payload("    <register>\n    </register>\n")), poster->Post(reg));
    const std::string unreg =
        XmlApiDoc("<unregister><entry ip=\"10.30.0.2\"><tag><member>temp</member></tag></entry>"
                  "</unregister>");
    EXPECT_EQ(Reply(0, Payload("    <unregister>\n    </unregister>\n")), poster->Post(unreg));
    Received got;
    // Both requests are forwarded (the full table asked for at the connection may come too).
    EXPECT_TRUE(ReadUntil(*fw, got, [&] {
        return got.XmlHas("<member>a&lt;b&amp;c</member>") && got.XmlHas("<unregister>");
    })) << agent.Why();
    poster.reset();
    fw.reset();
    ASSERT_EQ(0, agent.Stop()) << agent.Why();

    // The stop saved the persistent registrations, escaped.
    const std::string saved = agent.Dir().Read("reg_ips.xml");
    EXPECT_NE(std::string::npos, saved.find("<entry ip=\"10.30.0.1\""));
    EXPECT_NE(std::string::npos, saved.find("<member>a&lt;b&amp;c</member>"));
    EXPECT_EQ(std::string::npos, saved.find("10.30.0.2"));

    // A cache file left for the next start is read once and deleted.
    agent.Dir().Write("dynobj.xml", XmlApiDoc("<register><entry ip=\"10.30.0.9\" identifier=\"cached\"/>"
                                              "</register>"));
    ASSERT_NO_FATAL_FAILURE(StartAgent(agent));
    EXPECT_FALSE(std::filesystem::exists(agent.Dir().File("dynobj.xml")));
    // A firewall that asks for the full table gets every registration after the mappings.
    fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    Received full;
    EXPECT_TRUE(ReadUntil(*fw, full, [&] { return full.XmlHas("<register>"); })) << agent.Why();
    EXPECT_TRUE(full.XmlHas("<member>a&lt;b&amp;c</member>"));
    EXPECT_TRUE(full.XmlHas("<entry ip=\"10.30.0.9\""));
    EXPECT_FALSE(full.XmlHas("10.30.0.2"));
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
}

TEST_F(E2eXmlApi, GroupsAndHipReportsFollowTheFullTable)
{
    ASSERT_NO_FATAL_FAILURE(Begin());

    EXPECT_EQ(Reply(0, Payload("    <groups>\n    </groups>\n")),
              poster->Post(XmlApiDoc("<groups><entry name=\"Engineers\"><members>"
                                     "<entry name=\"corp\\alice\"/><entry name=\"corp\\bob\"/>"
                                     "</members></entry></groups>")));
    const std::string hip = "<hip-report><ip-address>10.40.0.1</ip-address><domain>corp</domain>"
                            "<user-name>bob</user-name><host-name>pc-bob</host-name>"
                            "<md5-sum>0123abcd</md5-sum></hip-report>";
    EXPECT_EQ(kLoginOk, poster->Post(Login("corp\\bob", "10.40.0.1", hip)));
    EXPECT_TRUE(std::filesystem::exists(agent.Dir().File("hip-reports/10.40.0.1.xml")));
    size_t groupFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(agent.Dir().File("dyngroups")))
        groupFiles += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(1u, groupFiles);

    auto fw = agent.ConnectFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();
    Received got;
    EXPECT_TRUE(ReadUntil(*fw, got, [&] {
        return got.added.count("10.40.0.1") && got.XmlHas("<entry name=\"engineers\">") &&
               got.XmlHas("pc-bob");
    })) << agent.Why();
    EXPECT_TRUE(got.XmlHas("<entry name=\"corp\\alice\"/>"));
    EXPECT_TRUE(got.XmlHas("<entry name=\"corp\\bob\" ip=\"10.40.0.1\">"));
    EXPECT_TRUE(agent.Logged("send all HIP report files")) << agent.Why();
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
}

// One value XML cannot carry costs only its own entry: the other logins reach the firewalls
// live and in a new firewall's full table, every frame and file they get parses with a strict
// XML parser, and a name with a line break forges no line of the debug log.
TEST_F(E2eXmlApi, TextXmlCannotCarryCostsOnlyItsOwnEntry)
{
    ASSERT_NO_FATAL_FAILURE(Begin());
    auto fw = ConnectReadyFirewall();
    ASSERT_NE(fw, nullptr) << agent.Why();

    std::string logins;
    for (int i = 1; i <= 30; ++i) {
        logins += "<entry name=\"corp\\user" + std::to_string(i) + "\" ip=\"10.70.0." +
                  std::to_string(i) + "\"/>";
        if (i == 15)
            logins += "<entry name=\"corp\\ev\x01l\" ip=\"10.70.1.1\"/>";
    }
    const std::string refused = "message=\"text is not UTF-8 or holds a character XML does not allow\"";
    std::string reply = poster->Post(XmlApiDoc("<login>" + logins + "</login>"));
    EXPECT_EQ(Reply(1, Payload("    <login>\n      <entry name=\"corp\\ev\xef\xbf\xbdl\" "
                               "ip=\"10.70.1.1\" " + refused + "/>\n    </login>\n")),
              reply);
    EXPECT_EQ("", XmlDocumentProblem(reply));

    // A registration whose tag XML cannot carry is refused; the one beside it is kept.
    reply = poster->Post(XmlApiDoc("<register><entry ip=\"10.70.2.1\"><tag><member>bad\x1f"
                                   "</member></tag></entry><entry ip=\"10.70.2.2\"><tag><member>"
                                   "good-tag</member></tag></entry></register>"));
    EXPECT_EQ(Reply(1, Payload("    <register>\n      <entry ip=\"10.70.2.1\" " + refused +
                               "/>\n    </register>\n")),
              reply);

    // A name with a line break would forge a line of the debug log, and the saved maps cannot
    // keep it.
    const std::string forged = "12/13/26 01:23:45:678[ Info  100]: forged";
    reply = poster->Post(Login("corp\\mallory\r\n" + forged, "10.70.3.1"));
    EXPECT_NE(std::string::npos, reply.find("message=\"user name holds '|', CR or LF\"")) << reply;

    Received live;
    EXPECT_TRUE(ReadUntil(*fw, live, [&] { return live.added.size() >= 30; })) << agent.Why();
    EXPECT_EQ(30u, live.added.size());
    EXPECT_EQ(0u, live.added.count("10.70.1.1"));

    // A file an older agent left holding such a character is not sent with the full table.
    agent.Dir().Write("hip-reports/10.70.9.9.xml",
                      "<uid-message><payload><login><entry name=\"old\x02\" ip=\"10.70.9.9\"/>"
                      "</login></payload></uid-message>\n");

    // A firewall that connects now gets the 30 and the registrations in its full table.
    auto late = agent.ConnectFirewall();
    ASSERT_NE(late, nullptr) << agent.Why();
    Received full;
    EXPECT_TRUE(ReadUntil(*late, full, [&] {
        return full.added.size() >= 30 && full.XmlHas("good-tag");
    })) << agent.Why();
    EXPECT_EQ(30u, full.added.size());
    EXPECT_FALSE(full.XmlHas("bad"));
    EXPECT_TRUE(agent.Logged("Invalid xml file " + agent.Dir().File("hip-reports/10.70.9.9.xml")))
        << agent.Why();
    EXPECT_FALSE(full.XmlHas("10.70.9.9"));

    for (const FakeFirewall* f : {fw.get(), late.get()}) {
        EXPECT_GT(f->XmlDocumentsChecked(), 2u);
        EXPECT_TRUE(f->XmlProblems().empty()) << f->XmlProblems().front();
    }
    poster.reset();
    fw.reset();
    late.reset();
    ASSERT_EQ(0, agent.Stop()) << agent.Why();

    for (const char* file : {"reg_ips.xml", "reg_ips-dump.xml"}) {
        const std::string text = agent.Dir().Read(file);
        EXPECT_EQ("", XmlDocumentProblem(text)) << file;
        EXPECT_NE(std::string::npos, text.find("good-tag")) << file;
    }
    const std::string log = agent.Dir().Log();
    EXPECT_EQ(std::string::npos, log.find("\n" + forged)) << "a forged line";
    EXPECT_NE(std::string::npos, log.find("mallory\\r\\n" + forged));
}

TEST_F(E2eXmlApi, PeersWithoutCertificateOrOutsideTheAllowListAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Begin("<acl-settings>\n<acl-entry name=\"local\" allow=\"1\" "
                                  "from=\"127.0.0.1\" to=\"127.0.0.2\"/>\n</acl-settings>\n",
                                  "127.0.0.2"));
    {
        auto noCert = agent.ConnectXmlApi(false);
        EXPECT_TRUE(noCert->WaitClosed()) << agent.Why();
        EXPECT_TRUE(agent.Logged("SSL no certificate")) << agent.Why();
    }
    {
        auto outside = agent.ConnectXmlApi(true, "127.0.0.3");
        EXPECT_FALSE(outside->Connected());
        EXPECT_TRUE(agent.Logged("New connection 127.0.0.3 : ")) << agent.Why();
        EXPECT_TRUE(agent.Logged("is denied by access control list.")) << agent.Why();
    }
    // The allowed peer with its certificate is served.
    EXPECT_EQ(kLoginOk, poster->Post(Login("corp\\erin", "10.50.0.1")));
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
}

// The console sees every XML API connection: the firewall link replays the status it holds and
// the XML API server posts its open connections again when the console connects; a closed
// connection then shows as disconnected.
TEST_F(E2eXmlApi, ConsoleSeesTheConnections)
{
    ASSERT_NO_FATAL_FAILURE(Begin("", "127.0.0.2"));
    EXPECT_EQ(kLoginOk, poster->Post(Login("corp\\frank", "10.60.0.1")));

    FakeFirewall console;
    ASSERT_TRUE(console.Connect("127.0.0.1", agent.Port(), nullptr, std::string(), 0, 0, "127.0.0.1"));
    // Reads server statuses (the codec reads "server_status" as status) until `count` posts of
    // `status` for the poster's connection came.
    auto seen = [&](const std::string& status, int count) {
        int n = 0;
        while (n < count) {
            auto msg = console.ReadUntil(QRV_USER_MSG_CMD_STATUS, 5000);
            if (!msg)
                return false;
            if (msg->Op() == QRV_USER_MSG_OP_POST && msg->Param("name").rfind("127.0.0.2 : ", 0) == 0 &&
                msg->Param("status") == status)
                ++n;
        }
        return true;
    };
    EXPECT_TRUE(seen("Connected (XML API)", 2)) << agent.Why();
    poster.reset();
    EXPECT_TRUE(seen("Disconnected (XML API)", 1)) << agent.Why();
    EXPECT_EQ(0, agent.Stop()) << agent.Why();
}

}  // namespace
