// The console's link to the agent, against the real KaService program (the pushes it hands to
// the pages, its four requests, reconnection, the agent's certificate pinned) and against a
// scripted server with the agent's certificate (each kind of frame, frames in one record, a
// frame the link refuses).
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/MdmSslLink.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "common/platform/LastError.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_user_msg.h"
#include "common/runtime/qrv_user_msg_mdm.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/KaController/support/MdmProcess.h"
#include "tests/KaService/support/AgentProcess.h"
#include "tests/peers/FakeGateway.h"
#include "tests/peers/FreePort.h"
#include "tests/peers/TestCerts.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ctime>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using kestrin::test::AgentProcess;

namespace {

constexpr int kWaitMs = 30000;

std::string MapLine(const std::string& ip, const std::string& user, uint32_t stamp)
{
    const time_t t = stamp;
    char when[32];
    asctime_r(localtime(&t), when);
    return ip + "|" + user + "|0|" + std::to_string(stamp) + "|2|0|0|" + when + "\r\n";
}

bool AnyBodyHas(const QSignalSpy& spy, const char* text)
{
    for (const QList<QVariant>& args : spy)
        if (args.at(0).toByteArray().contains(text))
            return true;
    return false;
}

bool AnyStateIs(const QSignalSpy& spy, int state)
{
    for (const QList<QVariant>& args : spy)
        if (args.at(0).toInt() == state)
            return true;
    return false;
}

// A link (the agent's or the MDM service's) started on `port`, stopped and cleaned up at the end.
template <typename Link>
struct StartedLinkOf {
    // Without a port the link waits for Begin (so spies can be attached first).
    explicit StartedLinkOf(int port = 0)
    {
        QVERIFY(link.Init() == 0);
        if (port != 0)
            Begin(port);
    }
    void Begin(int port)
    {
        link.SetPort(static_cast<uint16_t>(port));
        QVERIFY(link.Start() == 0);
    }
    ~StartedLinkOf()
    {
        link.Stop();
        link.Cleanup();
    }
    Link link;
};
using StartedLink = StartedLinkOf<CSslLink>;

bool AnyPairIs(const QSignalSpy& spy, const QString& first, const QString& second)
{
    for (const QList<QVariant>& args : spy)
        if (args.at(0).toString() == first && args.at(1).toString() == second)
            return true;
    return false;
}

bool AnyPairMatches(const QSignalSpy& spy, const QString& prefix, const QString& second)
{
    for (const QList<QVariant>& args : spy)
        if (args.at(0).toString().startsWith(prefix) && args.at(1).toString() == second)
            return true;
    return false;
}

// A service manager that knows one state for every service, changed by the test while a link
// thread asks.
class ChangingServices : public IServiceControl {
public:
    int OpenService(const std::string&) override
    {
        if (exists.load())
            return 0;
        kestrin::SetLastError(kestrin::ERROR_SERVICE_DOES_NOT_EXIST);
        return -1;
    }
    int QueryServiceStatus(const std::string& name, kestrin::SERVICE_STATUS& status) override
    {
        if (OpenService(name) != 0)
            return -1;
        status = {};
        status.dwCurrentState = state.load();
        return 0;
    }
    int QueryServiceConfig(const std::string&, kestrin::ServiceConfig&) override { return -1; }
    int ChangeServiceConfig(const std::string&, const kestrin::ServiceConfig&) override { return -1; }
    int StartService(const std::string&) override { return -1; }
    int ControlService(const std::string&, uint32_t, kestrin::SERVICE_STATUS&) override { return -1; }
    void Sleep(uint32_t) override {}
    uint64_t NowSeconds() override { return 0; }

    std::atomic<bool> exists{true};
    std::atomic<uint32_t> state{kestrin::SERVICE_STOP_PENDING};
};

// A TLS server on a held free port: accepts connections, runs the handshake, hands each
// connection to onAccepted (with the handshake's outcome and the connection's index) and keeps it
// open until the server ends.
class TlsTestServer {
public:
    using OnAccepted = std::function<void(SSL* ssl, bool handshaken, int index)>;
    TlsTestServer(SSL_CTX* ctx, OnAccepted onAccepted)
        : m_ctx(ctx), m_onAccepted(std::move(onAccepted)), m_stop(kestrin::Event::Create(true, false))
    {
        m_thread = kestrin::Thread::Start([this] { Run(); });
    }
    ~TlsTestServer()
    {
        m_stop->Set();
        m_thread->Join(kestrin::INFINITE);
        SSL_CTX_free(m_ctx);
    }
    int Port() const { return m_port.port; }
    int Accepted() const { return m_accepted.load(); }

private:
    void Run()
    {
        std::vector<std::pair<int, SSL*>> conns;
        kestrin::FdWaitable listener(m_port.fd);
        while (kestrin::WaitForMultiple({m_stop.get(), &listener}, kestrin::INFINITE) ==
               kestrin::WAIT_OBJECT_0 + 1) {
            const int fd = accept(m_port.fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            const bool handshaken = SSL_accept(ssl) == 1;
            m_onAccepted(ssl, handshaken, m_accepted.load());
            ++m_accepted;
            conns.emplace_back(fd, ssl);
        }
        for (auto& [fd, ssl] : conns) {
            SSL_free(ssl);
            close(fd);
        }
    }

    SSL_CTX* m_ctx;
    OnAccepted m_onAccepted;
    kestrin::test::FreePort m_port{true};
    std::unique_ptr<kestrin::Event> m_stop;
    std::atomic<int> m_accepted{0};
    std::unique_ptr<kestrin::Thread> m_thread;
};

// A TLS server with a certificate of another CA, counting completed handshakes.
class StrangerServer {
public:
    StrangerServer()
        : m_certs(kestrin::test::TestCerts::Generate()),
          m_server(m_certs.NewServerCtx(), [this](SSL*, bool handshaken, int) { m_handshakes += handshaken; })
    {
    }
    int Port() const { return m_server.Port(); }
    int Handshakes() const { return m_handshakes.load(); }

private:
    kestrin::test::TestCerts m_certs;
    std::atomic<int> m_handshakes{0};
    TlsTestServer m_server;  // last: its thread ends before the counter goes
};

// A TLS server with the agent's test certificate that plays scripted frames to each connection
// it accepts: the first connection gets the first script, and so on; after its script a
// connection stays open until the server ends.
class ScriptedAgent {
public:
    struct Script {
        std::string bytes;  // written in one piece (one TLS record when short)
    };
    // With the services' test certificate unless `ctx` (taken) says otherwise.
    explicit ScriptedAgent(std::vector<Script> scripts, SSL_CTX* ctx = nullptr)
        : m_scripts(std::move(scripts)),
          m_server(ctx ? ctx : kestrin::test::TestCerts::Shared().NewServerCtx(), [this](SSL* ssl, bool handshaken, int index) {
              if (handshaken && static_cast<size_t>(index) < m_scripts.size()) {
                  const std::string& bytes = m_scripts[static_cast<size_t>(index)].bytes;
                  SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
              }
          })
    {
    }
    int Port() const { return m_server.Port(); }
    int Accepted() const { return m_server.Accepted(); }

private:
    std::vector<Script> m_scripts;
    TlsTestServer m_server;  // last: its thread ends before the scripts go
};

// One frame: the header (version, type), the message text with its zero byte, the body.
std::string Frame(const std::string& text, const std::string& body = std::string(),
                  uint32_t version = 5, uint16_t type = 33)
{
    qrv_user_msg_hdr hdr{{'Q', 'R', 'V', 0}, version, type, 5, static_cast<uint32_t>(text.size() + 1)};
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    qrv_user_msg_hdr_encode(&hdr, raw);
    return std::string(reinterpret_cast<char*>(raw), sizeof(raw)) + text + '\0' + body;
}

std::string DebugFrame(const std::string& params)
{
    return Frame("<msg><op>set</op><cmd>debug</cmd><parameters>" + params + "</parameters></msg>");
}

}  // namespace

class LinkTest : public QObject {
    Q_OBJECT
private slots:
    void requestTexts();
    void longDeletionsAreSplitNotDropped();
    void ringHoldsAThousandTwentyFourRequests();
    void receivesTheTableAndItsRequestsTakeEffect();
    void reconnectsAfterTheAgentRestarts();
    void refusedConnectsFollowTheServiceState();
    void strangersCertificateIsRefused();
    void dispatchesWhatTheAgentSends();
    void frameLimits();
    void pinsTheConfiguredServerCertificateToo();
    void mdmLinkDispatchesWhatTheServiceSends();
    void mdmLinkFollowsTheRealService();
    void connectionEndClearsThePagesAtOnce();
};

void LinkTest::requestTexts()
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    LinkUserIpList pairs{{"10.0.0.1", "corp\\o'b&r<x>\"q\""}, {"::1", "bob"}};
    const struct {
        LinkRequest request;
        std::string text;
    } cases[] = {
        {{LINK_REQUEST_DOMAIN_CONTROLLERS, nullptr},
         "<msg>\n\t<op>get</op>\n\t<cmd>domain_controllers</cmd>\n</msg>"},
        {{LINK_REQUEST_CLEAR_USER_IP, &pairs},
         "<msg>\n\t<op>clear</op>\n\t<cmd>user_ip</cmd>\n\t<parameters>\n"
         "\t\t<entry ip=\"10.0.0.1\" user=\"corp\\o'b&amp;r&lt;x&gt;&quot;q&quot;\"/>\n"
         "\t\t<entry ip=\"::1\" user=\"bob\"/>\n\t</parameters>\n</msg>"},
        {{LINK_REQUEST_CLEAR_DEBUG_LOG, nullptr},
         "<msg>\n\t<op>clear</op>\n\t<cmd>debug_log</cmd>\n</msg>"},
        {{LINK_REQUEST_CONFIG_CHANGE, nullptr},
         "<msg>\n\t<op>post</op>\n\t<cmd>event_log</cmd>\n\t<parameters>\n"
         "\t\t<type>config change</type>\n\t</parameters>\n</msg>"},
    };
    for (const auto& c : cases)
        QCOMPARE(CSslLink::RequestText(c.request), decl + c.text);
    QCOMPARE(CSslLink::RequestText({9, nullptr}), std::string());
}

void LinkTest::longDeletionsAreSplitNotDropped()
{
    LinkUserIpList list;
    for (int i = 0; i < 300; ++i)
        list.emplace_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                          "corp\\user&" + std::to_string(i));
    list.emplace_back("10.9.9.9", std::string(3000, 'x'));  // too long for any request alone
    list.emplace_back("10.9.9.10", "last");
    const std::vector<LinkUserIpList> parts = CSslLink::SplitUserIpList(list);
    QVERIFY(parts.size() > 2);
    LinkUserIpList joined;
    for (const LinkUserIpList& part : parts) {
        QVERIFY(!part.empty());
        LinkUserIpList copy = part;
        const std::string text = CSslLink::RequestText({LINK_REQUEST_CLEAR_USER_IP, &copy});
        QVERIFY(text.size() <= CSslLink::CLEAR_USER_IP_TEXT_MAX || part.size() == 1);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    QCOMPARE(joined, list);
}

void LinkTest::ringHoldsAThousandTwentyFourRequests()
{
    TestInstallDir dir;
    CSslLink link;
    QCOMPARE(link.Init(), 0);
    for (uint32_t i = 0; i < CSslLink::REQUEST_RING_CAPACITY; ++i)
        QCOMPARE(link.PostRequest({LINK_REQUEST_CLEAR_USER_IP, new LinkUserIpList{{"10.0.0.1", "a"}}}), 0);
    // The 1025th is refused and its data freed (a leak checker sees the rest freed by Cleanup).
    QCOMPARE(link.PostRequest({LINK_REQUEST_CLEAR_USER_IP, new LinkUserIpList{{"10.0.0.2", "b"}}}), -1);
    link.Cleanup();
}

void LinkTest::receivesTheTableAndItsRequestsTakeEffect()
{
    AgentProcess agent;
    agent.WriteConfig();
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const std::string odd = "corp\\o'b&r<x>";
    agent.Dir().Write("UserIpMap.txt",
                      MapLine("10.2.0.1", odd, now) + MapLine("10.2.0.2", "corp\\bob", now));
    QVERIFY2(agent.Start(), agent.Why().c_str());

    StartedLink started;
    CSslLink& link = started.link;
    QSignalSpy states(&link, &CSslLink::agentState);
    QSignalSpy tables(&link, &CSslLink::userIp);
    QSignalSpy logs(&link, &CSslLink::debugLog);
    QSignalSpy devices(&link, &CSslLink::deviceStatus);
    QSignalSpy levels(&link, &CSslLink::debugLevel);
    started.Begin(agent.Port());
    QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, 4), kWaitMs);
    // The whole table arrives without asking.
    QTRY_VERIFY_WITH_TIMEOUT(AnyBodyHas(tables, "10.2.0.1") && AnyBodyHas(tables, "10.2.0.2"), kWaitMs);
    // A firewall's connection shows as a status item.
    auto firewall = agent.ConnectFirewall();
    QVERIFY(firewall != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(AnyPairMatches(devices, "127.0.0.2 : ", "Connected"), kWaitMs);

    // A firewall's set debug reaches the console as the agent's new level; the agent's log
    // lines reach it too.
    QVERIFY(firewall->Send(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_DEBUG,
                           "<debug_log><debug_level>verbose</debug_level></debug_log>"));
    QTRY_VERIFY_WITH_TIMEOUT(!levels.isEmpty() && levels.last().at(0).toInt() == 5, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!logs.isEmpty(), kWaitMs);

    QCOMPARE(link.PostRequest({LINK_REQUEST_CLEAR_USER_IP, new LinkUserIpList{{"10.2.0.1", odd}}}), 0);
    QCOMPARE(link.PostRequest({LINK_REQUEST_DOMAIN_CONTROLLERS, nullptr}), 0);
    QCOMPARE(link.PostRequest({LINK_REQUEST_CONFIG_CHANGE, nullptr}), 0);
    QVERIFY2(agent.Logged("Clearing 1 user ip mappings."), agent.Why().c_str());
    QVERIFY2(agent.Logged("Auto discover found 0 domain controllers"), agent.Why().c_str());
    QVERIFY2(agent.Logged("Event: type=\"config change\""), agent.Why().c_str());
    // Last, as it starts a new log file.
    QCOMPARE(link.PostRequest({LINK_REQUEST_CLEAR_DEBUG_LOG, nullptr}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(agent.Dir().File("KaDebugOld.log")), kWaitMs);

    // The mapping with the escaped name is gone from the table the agent saves at its stop.
    QCOMPARE(agent.Stop(), 0);
    const std::string saved = agent.Dir().Read("UserIpMap.txt");
    QVERIFY2(saved.find("10.2.0.1|") == std::string::npos, saved.c_str());
    QVERIFY2(saved.find("10.2.0.2|") != std::string::npos, saved.c_str());
}

void LinkTest::reconnectsAfterTheAgentRestarts()
{
    AgentProcess agent;
    agent.WriteConfig();
    QVERIFY2(agent.Start(), agent.Why().c_str());
    StartedLink started;
    CSslLink& link = started.link;
    QSignalSpy states(&link, &CSslLink::agentState);
    QSignalSpy ended(&link, &CSslLink::connectionEnded);
    QSignalSpy devices(&link, &CSslLink::deviceStatus);
    QSignalSpy status(&link, &CSslLink::statusText);
    started.Begin(agent.Port());
    QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, 4), kWaitMs);
    devices.clear();

    QCOMPARE(agent.Stop(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), kWaitMs);
    // Refused while the agent is down: the state is asked for (no service record here).
    QTRY_VERIFY_WITH_TIMEOUT(!status.isEmpty(), kWaitMs);
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("Error. Check log file for detailed reason."));
    states.clear();
    QVERIFY2(agent.Start(), agent.Why().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, 4), kWaitMs);
    // Each cycle starts with the placeholder row, the new one too (the first cycle's row may
    // come before the spy is attached, so only rows after the first connection count).
    int placeholders = 0;
    for (const QList<QVariant>& args : devices)
        placeholders += args.at(0).toString() == "127.0.0.1" && args.at(1).toString() == "Connecting...";
    QVERIFY(placeholders >= 1);
}

void LinkTest::refusedConnectsFollowTheServiceState()
{
    // Nothing listens on the port; the service is stopping, then stopped, then gone. Each
    // state the refused connects find is reported, not only the first of the cycle.
    const int port = kestrin::test::FreePort().port;
    for (bool mdm : {false, true}) {
        ChangingServices services;
        std::unique_ptr<CSslLink> link(mdm ? new CMdmSslLink : new CSslLink);
        QVERIFY(link->Init() == 0);
        link->SetServiceControl(&services);
        QSignalSpy states(link.get(), mdm ? SIGNAL(mdmState(int)) : SIGNAL(agentState(int)));
        QSignalSpy status(link.get(), &CSslLink::statusText);
        link->SetPort(static_cast<uint16_t>(port));
        QVERIFY(link->Start() == 0);
        QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, kestrin::SERVICE_STOP_PENDING), kWaitMs);
        services.state = kestrin::SERVICE_STOPPED;
        QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, kestrin::SERVICE_STOPPED), kWaitMs);
        services.exists = false;
        QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, 0), kWaitMs);
        link->Stop();
        link->Cleanup();
        // A state is reported once, not at every refusal.
        QCOMPARE(states.count(), 3);
        if (!mdm) {
            QCOMPARE(status.count(), 2);
            QCOMPARE(status.at(0).at(0).toString(),
                     QStringLiteral("Service is stopped. Check log file for detailed reason."));
            QCOMPARE(status.at(1).at(0).toString(), QStringLiteral("Error. Check log file for detailed reason."));
        } else {
            QVERIFY(status.isEmpty());
        }
    }
}

void LinkTest::strangersCertificateIsRefused()
{
    AgentProcess agent;  // its folder holds the agent's "ca-cert.pem"; the agent is not started
    StrangerServer stranger;
    StartedLink started;
    CSslLink& link = started.link;
    QSignalSpy states(&link, &CSslLink::agentState);
    QSignalSpy status(&link, &CSslLink::statusText);
    started.Begin(stranger.Port());
    QTRY_VERIFY_WITH_TIMEOUT(stranger.Handshakes() >= 2, kWaitMs);  // refused, then tried again
    QVERIFY(!AnyStateIs(states, 4));
    QVERIFY(!status.isEmpty());
    QVERIFY(status.last().at(0).toString().contains("does not present the services' certificate"));
}

void LinkTest::dispatchesWhatTheAgentSends()
{
    AgentProcess agent;  // only its folder: the agent's "ca-cert.pem"
    const std::string pushes =
        DebugFrame("<debug_level>9</debug_level>") +   // out of range: dropped
        DebugFrame("") +                               // no level: 0
        Frame("<msg><op>set</op><cmd>debug</cmd></msg>") +  // no parameters: nothing
        DebugFrame("<debug_level>3</debug_level>") +
        Frame("<msg><op>post</op><cmd>server_status</cmd><parameters><name>dc1</name>"
              "<status>Connected</status></parameters></msg>") +
        Frame("<msg><op>post</op><cmd>source_status</cmd><parameters><name>esx1</name>"
              "</parameters></msg>") +
        Frame("<msg><op>post</op><cmd>device_status</cmd></msg>") +  // no parameters: nothing
        Frame("<msg><op>post</op><cmd>user_ip</cmd></msg>") +        // no body: nothing
        Frame("<msg><op>post</op><cmd>user_ip</cmd><body_len>5</body_len><is_xml>no</is_xml></msg>",
              "table") +
        Frame("<msg><op>post</op><cmd>debug_log</cmd><body_len>4</body_len><is_xml>no</is_xml></msg>",
              "line") +
        Frame("<msg><op>post</op><cmd>status</cmd></msg>", "", 4);  // version 4 ends the connection
    ScriptedAgent fake({{pushes}});
    StartedLink started;
    CSslLink& link = started.link;
    QSignalSpy levels(&link, &CSslLink::debugLevel);
    QSignalSpy servers(&link, &CSslLink::serverStatus);
    QSignalSpy sources(&link, &CSslLink::sourceStatus);
    QSignalSpy devices(&link, &CSslLink::deviceStatus);
    QSignalSpy tables(&link, &CSslLink::userIp);
    QSignalSpy logs(&link, &CSslLink::debugLog);
    QSignalSpy ended(&link, &CSslLink::connectionEnded);
    started.Begin(fake.Port());

    // All frames came in one record: every one is read though the socket has nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(!logs.isEmpty(), kWaitMs);
    QCOMPARE(logs.at(0).at(0).toByteArray(), QByteArray("line"));
    QCOMPARE(levels.size(), 2);
    QCOMPARE(levels.at(0).at(0).toInt(), 0);
    QCOMPARE(levels.at(1).at(0).toInt(), 3);
    QCOMPARE(servers.size(), 1);
    QCOMPARE(servers.at(0).at(0).toString(), QStringLiteral("dc1"));
    QCOMPARE(servers.at(0).at(1).toString(), QStringLiteral("Connected"));
    QCOMPARE(sources.size(), 1);
    QCOMPARE(sources.at(0).at(1).toString(), QStringLiteral("unknown"));
    QCOMPARE(tables.size(), 1);
    QCOMPARE(tables.at(0).at(0).toByteArray(), QByteArray("table"));
    // The frame of version 4 ends the connection; the link comes back after its pause.
    QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(fake.Accepted() >= 2, kWaitMs);
    for (const QList<QVariant>& args : devices)  // only the placeholder rows of the cycles
        QCOMPARE(args.at(1).toString(), QStringLiteral("Connecting..."));
}

void LinkTest::frameLimits()
{
    // The largest message text the console reads, a byte more, and a body length that is no
    // number: only the first frame is dispatched; each of the others ends its connection.
    AgentProcess agent;
    const std::string head = "<msg><op>post</op><cmd>debug_log</cmd><body_len>1</body_len><is_xml>no</is_xml></msg>";
    auto padded = [&](size_t msglen) {  // the text with its zero byte fills msglen
        return head + std::string(msglen - head.size() - 1, ' ');
    };
    const uint32_t maxText = QRV_USER_MSG_CONSOLE_FRAME_MAX - QRV_USER_MSG_HDR_SIZE;
    const std::string ends = Frame("<msg><op>post</op><cmd>status</cmd></msg>", "", 4);
    ScriptedAgent fake({{Frame(padded(maxText), "a") +
                         Frame("<msg><op>post</op><cmd>debug_log</cmd><body_len>1</body_len></msg>", "<") + ends},
                        {Frame(padded(maxText + 1), "b")},
                        {Frame("<msg><op>post</op><cmd>debug_log</cmd><body_len>1x</body_len></msg>", "c")},
                        {Frame("<msg><op>post</op><cmd>debug_log</cmd><body_len>-1</body_len></msg>", "d")},
                        {Frame("<msg><op>post</op><cmd>debug_log</cmd><body_len>1</body_len></msg>", "e", 5, 34)}});
    StartedLink started;
    QSignalSpy logs(&started.link, &CSslLink::debugLog);
    QSignalSpy ended(&started.link, &CSslLink::connectionEnded);
    started.Begin(fake.Port());
    QTRY_VERIFY_WITH_TIMEOUT(ended.size() >= 5, 5 * kWaitMs);
    QCOMPARE(logs.size(), 2);
    QCOMPARE(logs.at(0).at(0).toByteArray(), QByteArray("a"));
    // A body is handed on as sent, even when it is no XML.
    QCOMPARE(logs.at(1).at(0).toByteArray(), QByteArray("<"));
}

void LinkTest::pinsTheConfiguredServerCertificateToo()
{
    // The services present the configuration's "servercert" when it is set: the console takes
    // that certificate as well as "ca-cert.pem" (here a server certificate of another CA).
    AgentProcess agent;
    kestrin::test::TestCerts other = kestrin::test::TestCerts::Generate();
    agent.WriteConfig("<servercert name=\"s.pem\" cert=\"" + other.ServerChainWithKey() + "\">\n</servercert>\n");
    ScriptedAgent configured({{DebugFrame("<debug_level>2</debug_level>")}}, other.NewServerCtx());
    StartedLink started;
    QSignalSpy levels(&started.link, &CSslLink::debugLevel);
    started.Begin(configured.Port());
    QTRY_VERIFY_WITH_TIMEOUT(!levels.isEmpty(), kWaitMs);
    QCOMPARE(levels.at(0).at(0).toInt(), 2);
}

void LinkTest::mdmLinkDispatchesWhatTheServiceSends()
{
    using kestrin::test::FakeFirewall;
    AgentProcess agent;  // only its folder: the services' "ca-cert.pem"
    const auto* mdm = &qrv_user_msg_mdm_profile;
    const std::string devices = "<devices><add_list><entry><udid>U1</udid><user>ann</user><name>pad</name>"
                                "<type>Apple</type></entry></add_list></devices>";
    const std::string pushes =
        FakeFirewall::Frame(QRV_MDM_MSG_OP_POST, QRV_MDM_MSG_CMD_SERVER_STATUS,
                            "<name>mdm.example.com</name><status>Connected</status>", "", false, "", mdm) +
        FakeFirewall::Frame(QRV_MDM_MSG_OP_POST, QRV_MDM_MSG_CMD_MDM_GW_STATUS,
                            "<name>10.1.1.1 : 4000</name><status>Connected</status>", "", false, "", mdm) +
        FakeFirewall::Frame(QRV_MDM_MSG_OP_POST, QRV_MDM_MSG_CMD_MDM_GW_STATUS, "", "", false, "", mdm) +
        FakeFirewall::Frame(QRV_MDM_MSG_OP_POST, QRV_MDM_MSG_CMD_STATUS, "<name>x</name><status>y</status>", "",
                            false, "", mdm) +
        FakeFirewall::Frame(QRV_MDM_MSG_OP_REPLY, QRV_MDM_MSG_CMD_DEVICES, "", devices, true, "", mdm);
    ScriptedAgent fake({{pushes}});
    StartedLinkOf<CMdmSslLink> started;
    CMdmSslLink& link = started.link;
    QSignalSpy gateways(&link, &CMdmSslLink::gatewayStatus);
    QSignalSpy servers(&link, &CMdmSslLink::mdmServerStatus);
    QSignalSpy states(&link, &CMdmSslLink::mdmState);
    QSignalSpy lists(&link, &CMdmSslLink::devices);
    started.Begin(fake.Port());
    QTRY_VERIFY_WITH_TIMEOUT(!lists.isEmpty(), kWaitMs);
    // The body as sent (the codec may end an XML body with its zero byte).
    QVERIFY(lists.at(0).at(0).toByteArray().startsWith(QByteArray::fromStdString(devices)));
    QVERIFY(AnyStateIs(states, 4));
    QCOMPARE(servers.size(), 1);
    QVERIFY(AnyPairIs(servers, "mdm.example.com", "Connected"));
    QVERIFY(AnyPairIs(gateways, "10.1.1.1 : 4000", "Connected"));
    QVERIFY(AnyPairIs(gateways, "unknown", "unknown"));  // the row the service left unnamed
    QVERIFY(AnyPairIs(gateways, "127.0.0.1", "Connecting..."));
    // Requests are not the MDM service's business: they are taken and dropped.
    QCOMPARE(link.PostRequest({LINK_REQUEST_CLEAR_USER_IP, new LinkUserIpList{{"10.0.0.1", "a"}}}), 0);
}

void LinkTest::mdmLinkFollowsTheRealService()
{
    AgentProcess agent;  // the shared install folder; the agent itself is not started
    kestrin::test::MdmProcess mdm(agent);
    agent.WriteConfig(mdm.ConfigSection("127.0.0.1:1"));
    StartedLinkOf<CMdmSslLink> started;
    CMdmSslLink& link = started.link;
    QSignalSpy gateways(&link, &CMdmSslLink::gatewayStatus);
    QSignalSpy states(&link, &CMdmSslLink::mdmState);
    QSignalSpy ended(&link, &CMdmSslLink::connectionEnded);
    started.Begin(mdm.Port());
    // Not running yet: the link keeps trying until the service listens.
    QVERIFY2(mdm.Start(), mdm.Why().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(AnyStateIs(states, 4), kWaitMs);
    // The console's own connection is reported to it by its address.
    QTRY_VERIFY_WITH_TIMEOUT(AnyPairMatches(gateways, "127.0.0.1 : ", "Connected"), kWaitMs);

    // A gateway comes and goes.
    auto gateway = std::make_unique<kestrin::test::FakeGateway>();
    const kestrin::test::TestCerts& certs = kestrin::test::TestCerts::Shared();
    QVERIFY(gateway->Connect("127.0.0.1", mdm.Port(), &certs.client, certs.ca.cert, 0, 0, "127.0.0.2"));
    QTRY_VERIFY_WITH_TIMEOUT(AnyPairMatches(gateways, "127.0.0.2 : ", "Connected"), kWaitMs);
    gateway.reset();
    QTRY_VERIFY_WITH_TIMEOUT(AnyPairMatches(gateways, "127.0.0.2 : ", "Disconnected"), kWaitMs);

    // The service stops: the connection ends and the lists are emptied.
    QCOMPARE(mdm.Stop(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), kWaitMs);
}

void LinkTest::connectionEndClearsThePagesAtOnce()
{
    // Each service's first connection ends at once; the second brings pushes for every page the
    // link feeds and then ends. The moment the console handles an end, the pages are empty, the
    // link no longer counts as connected, and the service's state is what the service manager
    // says (here it knows neither service), not "running" from the connection that is gone.
    using kestrin::test::FakeFirewall;
    AgentProcess agent;  // only its folder: the services' "ca-cert.pem"
    const std::string broken(64, '\xff');  // no frame: ends the connection
    const std::string body = "<ip_users><add_list><entry><ip>10.3.0.1</ip><user>corp\\ann</user></entry>"
                             "</add_list></ip_users>";
    ScriptedAgent fakeAgent(
        {{broken},
         {Frame("<msg><op>post</op><cmd>server_status</cmd><parameters><name>dc1 (10.3.0.10)</name>"
                "<status>Connected</status></parameters></msg>") +
          Frame("<msg><op>post</op><cmd>device_status</cmd><parameters><name>10.3.1.1 : 40001</name>"
                "<status>Connected</status></parameters></msg>") +
          Frame("<msg><op>post</op><cmd>user_ip</cmd><body_len>" + std::to_string(body.size()) +
                    "</body_len><is_xml>yes</is_xml></msg>",
                body) +
          Frame("<msg><op>post</op><cmd>debug_log</cmd><body_len>5</body_len><is_xml>no</is_xml></msg>", "line\n") +
          broken}});
    const auto* mdm = &qrv_user_msg_mdm_profile;
    ScriptedAgent fakeMdm(
        {{broken},
         {FakeFirewall::Frame(QRV_MDM_MSG_OP_POST, QRV_MDM_MSG_CMD_SERVER_STATUS,
                              "<name>mdm.example.com</name><status>Connected</status>", "", false, "", mdm) +
          FakeFirewall::Frame(QRV_MDM_MSG_OP_POST, QRV_MDM_MSG_CMD_MDM_GW_STATUS,
                              "<name>10.4.1.1 : 4000</name><status>Connected</status>", "", false, "", mdm) +
          broken}});
    agent.WriteConfig("<general-settings>\n<listening-port>" + std::to_string(fakeAgent.Port()) +
                      "</listening-port>\n</general-settings>\n<mdm-agent-config>\n<mdm-listening-port>" +
                      std::to_string(fakeMdm.Port()) + "</mdm-listening-port>\n</mdm-agent-config>\n");
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, true);
    dlg.OnInitDialog();
    QVERIFY(dlg.AgentLink() && dlg.MdmLink());

    // What the pages hold, taken after the console's own handler of a signal has run (queued
    // handlers run in the order they were connected).
    struct Held {
        int servers, devices, mappings, logLines, mdmServers, gateways;
        QString agentState, mdmState;
        bool agentConnected, mdmConnected;
    };
    auto held = [&] {
        return Held{dlg.StatusPage()->Servers()->topLevelItemCount(),
                    dlg.StatusPage()->Devices()->topLevelItemCount(),
                    static_cast<int>(dlg.MonitorPage()->Table().Size()),
                    dlg.LogPage()->List()->topLevelItemCount(),
                    dlg.MdmPage()->Servers()->topLevelItemCount(),
                    dlg.MdmPage()->Gateways()->topLevelItemCount(),
                    dlg.StatusPage()->StateText(),
                    dlg.MdmPage()->StateText(),
                    dlg.AgentLink()->Connected(),
                    dlg.MdmLink()->Connected()};
    };
    std::vector<Held> agentFilled, agentEnded, mdmFilled, mdmEnded;
    QObject watcher;  // goes first, and its handlers with it
    QObject::connect(dlg.AgentLink(), &CSslLink::debugLog, &watcher, [&] { agentFilled.push_back(held()); });
    QObject::connect(dlg.AgentLink(), &CSslLink::connectionEnded, &watcher, [&] { agentEnded.push_back(held()); });
    QObject::connect(dlg.MdmLink(), &CMdmSslLink::gatewayStatus, &watcher, [&] { mdmFilled.push_back(held()); });
    QObject::connect(dlg.MdmLink(), &CSslLink::connectionEnded, &watcher, [&] { mdmEnded.push_back(held()); });
    QTRY_VERIFY_WITH_TIMEOUT(agentEnded.size() >= 2 && mdmEnded.size() >= 2, kWaitMs);

    QCOMPARE(agentFilled.size(), size_t{1});
    const Held& filled = agentFilled.front();
    QVERIFY(filled.servers == 1 && filled.devices == 1 && filled.mappings == 1 && filled.logLines == 1);
    QCOMPARE(filled.agentState, QString("Agent is running"));
    QVERIFY(std::any_of(mdmFilled.begin(), mdmFilled.end(), [](const Held& h) {
        return h.mdmServers == 1 && h.gateways == 1 && h.mdmState == "Service is running";
    }));
    for (const Held& ended : agentEnded) {
        QVERIFY(ended.servers == 0 && ended.devices == 0 && ended.mappings == 0 && ended.logLines == 0);
        QVERIFY(!ended.agentConnected);
        QCOMPARE(ended.agentState, QString("Agent status is unknown"));
    }
    for (const Held& ended : mdmEnded) {
        QVERIFY(ended.mdmServers == 0 && ended.gateways == 0);
        QVERIFY(!ended.mdmConnected);
        QCOMPARE(ended.mdmState, QString("Service status is unknown"));
    }
}

KA_CONSOLE_TEST_MAIN(LinkTest)
#include "link_test.moc"
