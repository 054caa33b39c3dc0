// The XML API server over real loopback TLS with the poster peer: replies, framing, limits,
// forwarding, connection statuses and the peers that are refused.
#include "KaService/Service/Acl.h"
#include "common/platform/Sync.h"
#include "tests/KaService/support/XmlApiFixture.h"
#include "tests/peers/XmlApiPoster.h"
#include "common/runtime/MsgLogs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kestrin::test::XmlApiDoc;
using kestrin::test::XmlApiPoster;

namespace {

const std::string kLoginReply =
    "<uid-response>\n  <version>2.0</version>\n  <code>0</code>\n  <message>success</message>\n"
    "  <payload>\n    <login>\n    </login>\n  </payload>\n</uid-response>";
const std::string kFormatEmpty =
    "<uid-response>\n  <version>2.0</version>\n  <code>1</code>\n  <message>format error</message>\n"
    "</uid-response>";
const std::string kOverflowEmpty =
    "<uid-response>\n  <version>2.0</version>\n  <code>2</code>\n  <message>size overflow</message>\n"
    "</uid-response>";

std::string Login(const std::string& user, const std::string& ip)
{
    return XmlApiDoc("<login><entry name=\"" + user + "\" ip=\"" + ip + "\"/></login>");
}

class XmlApiServerTest : public XmlApiFixture {
protected:
    void SetUp() override
    {
        XmlApiFixture::SetUp();
        MakeServer(true);
        port = server->GetListenPort();
        ASSERT_NE(0, port);
    }
    bool WaitBodies(size_t n)
    {
        for (int i = 0; i < 1000 && logLink.Bodies().size() < n; ++i)
            kestrin::Sleep(10);
        return logLink.Bodies().size() >= n;
    }
    // A plain TCP connection that never speaks TLS; true when the server closes it in time.
    bool RawClosedWithin(int ms)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        close(fd);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    uint16_t port = 0;
};

TEST_F(XmlApiServerTest, LoginIsAnsweredForwardedAndShownToTheConsole)
{
    {
        XmlApiPoster poster("127.0.0.1", port);
        ASSERT_TRUE(poster.Connected());
        std::string doc = "<?xml version=\"1.0\"?>\n" + Login("corp\\alice", "10.0.0.1");
        EXPECT_EQ(kLoginReply, poster.Post(doc));
        ASSERT_TRUE(WaitBodies(1));
        EXPECT_EQ(doc.substr(0, doc.rfind('>') + 1), logLink.Bodies()[0]);

        // A refused request is answered with code 1 and its entries, and not forwarded.
        std::string reply = poster.Post(XmlApiDoc("<logout><entry name=\"x\" ip=\"10.9.9.9\"/>"
                                                  "</logout>"));
        EXPECT_NE(std::string::npos, reply.find("<code>1</code>"));
        EXPECT_NE(std::string::npos, reply.find("unable to remove, does not exist"));
        EXPECT_TRUE(WaitStatus("Connected (XML API)"));
        server->m_bRefreshStatus = 1;
        size_t before = Statuses().size();
        for (int i = 0; i < 200 && Statuses().size() == before; ++i)
            kestrin::Sleep(10);
        EXPECT_GT(Statuses().size(), before);
    }
    EXPECT_TRUE(WaitStatus("Disconnected (XML API)"));
    EXPECT_EQ(1u, logLink.Bodies().size());
    EXPECT_EQ("127.0.0.1 : ", Statuses()[0].substr(0, 12));
}

TEST_F(XmlApiServerTest, PipelinedAndSplitRequestsAreEachAnsweredOnce)
{
    XmlApiPoster poster("127.0.0.1", port);
    ASSERT_TRUE(poster.Connected());
    std::string a = Login("a", "10.0.1.1");
    std::string b = Login("b", "10.0.1.2");
    ASSERT_TRUE(poster.Send(a + b));
    EXPECT_EQ(kLoginReply, poster.ReadReply());
    EXPECT_EQ(kLoginReply, poster.ReadReply());
    ASSERT_TRUE(WaitBodies(2));
    // Each forwarded body is one request: what follows an end tag belongs to the next one.
    EXPECT_EQ(a.substr(0, a.size() - 1), logLink.Bodies()[0]);
    EXPECT_EQ("\n" + b.substr(0, b.size() - 1), logLink.Bodies()[1]);

    std::string c = Login("c", "10.0.1.3");
    for (size_t i = 0; i < c.size(); i += 7) {
        ASSERT_TRUE(poster.Send(c.substr(i, 7)));
        kestrin::Sleep(1);
    }
    EXPECT_EQ(kLoginReply, poster.ReadReply());
    EXPECT_EQ("", poster.ReadReply(300));  // exactly one reply
}

TEST_F(XmlApiServerTest, ByteLimitsBringEmptyFormatAndOverflowReplies)
{
    XmlApiPoster poster("127.0.0.1", port);
    ASSERT_TRUE(poster.Connected());
    ASSERT_TRUE(poster.Send(std::string(2048, ' ')));
    EXPECT_EQ("", poster.ReadReply(300));  // 2048 bytes are still held
    EXPECT_EQ(kFormatEmpty, poster.Post(" "));
    // The connection goes on after a limit.
    EXPECT_EQ(kLoginReply, poster.Post(Login("d", "10.0.2.1")));

    // The line end after the last request is held too: with it this is exactly the limit.
    std::string big = "<uid-message>" + std::string(KA_XMLAPI_MAX_REQUEST - 14, 'x');
    ASSERT_TRUE(poster.Send(big));
    EXPECT_EQ("", poster.ReadReply(300));
    EXPECT_EQ(kOverflowEmpty, poster.Post("x"));
    EXPECT_EQ(kLoginReply, poster.Post(Login("e", "10.0.2.2")));
}

// An end tag before any start tag is a format error of its own and spoils nothing after it; a
// request whose forwarded text holds what XML does not allow is answered as a format error and
// never reaches the firewalls.
TEST_F(XmlApiServerTest, StrayEndTagsAndUnwritableTextAreNotForwarded)
{
    XmlApiPoster poster("127.0.0.1", port);
    ASSERT_TRUE(poster.Connected());
    std::string a = Login("a", "10.0.4.1");
    ASSERT_TRUE(poster.Send("junk</uid-message>" + a.substr(0, 30)));
    EXPECT_EQ(kFormatEmpty, poster.ReadReply());
    ASSERT_TRUE(poster.Send(a.substr(30)));
    EXPECT_EQ(kLoginReply, poster.ReadReply());
    ASSERT_TRUE(WaitBodies(1));
    EXPECT_EQ(a.substr(0, a.size() - 1), logLink.Bodies()[0]);
    // A stray end tag alone is answered at once, the end tag of an earlier request included.
    EXPECT_EQ(kFormatEmpty, poster.Post("</uid-message>"));

    std::string reply = poster.Post("\x01" + Login("b", "10.0.4.2"));
    EXPECT_NE(std::string::npos, reply.find("<code>1</code>")) << reply;
    EXPECT_NE(std::string::npos, reply.find("<general>\n      <entry message=\"text is not UTF-8 "
                                            "or holds a character XML does not allow\"/>"))
        << reply;
    EXPECT_EQ(kLoginReply, poster.Post(Login("c", "10.0.4.3")));
    ASSERT_TRUE(WaitBodies(2));
    EXPECT_EQ(2u, logLink.Bodies().size());
    EXPECT_EQ(std::string::npos, logLink.Bodies()[1].find("\"b\""));

    const std::string bad = Login("d\xff", "10.0.4.4");
    EXPECT_EQ(-1, server->ForwardToDevices(bad.c_str(), bad.size()));
    EXPECT_EQ(2u, logLink.Bodies().size());
    // The position counts from 1.
    const size_t at = bad.find('\xff') + 1;
    EXPECT_NE(dir.Log().find("XML api request of " + std::to_string(bad.size()) + " bytes not forwarded: byte " +
                             std::to_string(at) + " is not UTF-8"),
              std::string::npos)
        << dir.Log();
}

TEST_F(XmlApiServerTest, RefusedPeers)
{
    // No client certificate: the handshake completes, then the connection is closed.
    {
        XmlApiPoster poster("127.0.0.1", port, false);
        EXPECT_TRUE(poster.WaitClosed());
    }
    EXPECT_TRUE(WaitStatus("Disconnected (XML API)"));

    // Silent peers: the handshake is bounded in time.
    server->m_handshakeTimeoutMs = 300;
    EXPECT_TRUE(RawClosedWithin(5000));

    // Idle connections are closed after the receive time-out.
    server->m_recvTimeoutMs = 300;
    {
        XmlApiPoster poster("127.0.0.1", port);
        ASSERT_TRUE(poster.Connected());
        EXPECT_TRUE(poster.WaitClosed(5000));
    }

    // Loopback gets no exception from the allow list.
    auto acl = std::make_unique<kestrin::CConfigACL>();
    acl->m_strFrom = "10.0.0.1";
    acl->m_strTo = "10.0.0.9";
    ASSERT_EQ(0, ConvertAclRange(acl.get()));
    g_pCfg->m_aclList.push_back(std::move(acl));
    EXPECT_TRUE(RawClosedWithin(1000));
}

// A firewall link that holds the forward of a request until released, as a slow firewall
// link would.
class HeldLogLink : public CKaLogLink {
public:
    int SendLogs(CMsgLogs* pLogs) override
    {
        entered = true;
        release->Wait(kestrin::INFINITE);
        pLogs->Destroy();
        done = true;
        return 0;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    std::unique_ptr<kestrin::Event> release = kestrin::Event::Create(true, false);
};

TEST_F(XmlApiServerTest, StopWaitsForABusyConnectionThread)
{
    HeldLogLink held;
    g_pLogLink = &held;
    XmlApiPoster poster("127.0.0.1", port);
    ASSERT_TRUE(poster.Connected());
    EXPECT_EQ(kLoginReply, poster.Post(Login("busy", "10.0.3.1")));
    for (int i = 0; i < 1000 && !held.entered; ++i)
        kestrin::Sleep(10);
    ASSERT_TRUE(held.entered);

    // The connection thread is busy past every wait of the stop.
    std::atomic<bool> doneWhenStopReturned{false};
    auto stopper = kestrin::Thread::Start([&] {
        server->Stop();
        doneWhenStopReturned = held.done.load();
    });
    bool waited = false;
    for (int i = 0; i < 6000 && !waited; ++i) {
        waited = dir.Log().find("OpenLdapLink server thread stops timeout!") != std::string::npos;
        if (!waited)
            kestrin::Sleep(10);
    }
    held.release->Set();
    stopper->Join(kestrin::INFINITE);
    g_pLogLink = &logLink;
    EXPECT_TRUE(waited) << dir.Log();
    EXPECT_TRUE(doneWhenStopReturned) << "Stop returned while a connection thread still ran";
    EXPECT_NE(dir.Log().find("XML api thread 0 stops timeout!"), std::string::npos);
}

}  // namespace
