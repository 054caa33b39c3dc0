// The MDM event listener over raw sockets: what each kind of request gets back (keep-alive,
// device events, bad credentials, broken and oversized requests, slow senders), what a device
// event does to the device map, the permitted list, the connection limit and the log.
#include "DvService/EventLink/DvEventLink.h"

#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/runtime/KaLog.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/DvService/support/EventSender.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kestrin::test;

namespace {

class DvEventLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_debugLevel = KA_LOG_LEVEL_DEBUG;
        static kestrin::Event* stop = kestrin::Event::Create(true, false).release();
        static kestrin::Semaphore* done = kestrin::Semaphore::Create(0, TLS_LINK_MAX_CONNECTIONS).release();
        g_evStop = stop;
        g_smMDMEventStop = done;
        g_pDvService = CDvService::CreateInstance();
        ASSERT_EQ(g_pDvService->Init(), 0);
        ASSERT_EQ(g_pDvService->m_devicesMap.Init("DevicesMap.txt", g_pDvService->m_allocStats), 0);
        ASSERT_EQ(g_pDvService->m_devicesMap.AddDevice("udid-known", "user", "name", "Apple",
                                                       "0123456789abcdef0123456789abcdef", "yes", "x", nullptr),
                  0);
        g_pCfg = CDvConfig::CreateInstance();
        g_pCfg->m_mdmSetup.m_strEvtUserName = "evtuser";
        g_pCfg->m_mdmSetup.m_strEvtPassword = "evt-pw";
    }
    void StartLink(uint32_t deadlineMs = 1000)
    {
        m_link = CDvEventLink::CreateInstance();
        ASSERT_NE(m_link, nullptr);
        ASSERT_EQ(m_link->Init(), 0);
        m_link->m_portOverride = "0";
        m_link->m_readDeadlineMs = deadlineMs;
        m_link->m_onDeviceEvent = [](const std::string& udid) {
            s_refreshed.push_back(udid);
            return 0;
        };
        ASSERT_EQ(m_link->Start(), 0);
        m_port = m_link->GetListeningPort();
        ASSERT_GT(m_port, 0);
    }
    void StopLink()
    {
        if (m_link == nullptr)
            return;
        m_link->Stop();
        m_link->Cleanup();
        delete m_link;
        m_link = nullptr;
    }
    void TearDown() override
    {
        StopLink();
        delete g_pCfg;
        g_pCfg = nullptr;
        delete g_pDvService;
        g_pDvService = nullptr;
        s_refreshed.clear();
    }
    // Sends the pieces (pausing between them) and returns everything the listener sent back.
    std::string Exchange(const std::vector<std::string>& pieces, int pauseMs = 0)
    {
        int fd = EventDial(m_port);
        if (fd < 0)
            return "<no connection>";
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0 && pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            EventSendText(fd, pieces[i]);
        }
        std::string out = EventReadAll(fd);
        close(fd);
        return out;
    }
    std::string Digest(const std::string& udid)
    {
        auto device = g_pDvService->m_devicesMap.GetDevice(udid);
        return device ? device->digest : "<none>";
    }

    static inline std::vector<std::string> s_refreshed;
    DvTestDir m_dir;
    CDvEventLink* m_link = nullptr;
    int m_port = 0;
};

TEST_F(DvEventLinkTest, RequestsAndTheirAnswers)
{
    StartLink();
    const std::string longHead = "GET / HTTP/1.1\r\n" + EventBasic("evtuser:evt-pw") + "X-Pad: " + std::string(2100, 'a');
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::string reply;
    } cases[] = {
        {"keep-alive GET", {EventGet()}, kEventOk},
        {"GET split into pieces", {"GET /events HT", "TP/1.1\r\nHost: a\r\nAuthoriz", EventBasic("evtuser:evt-pw").substr(8), "\r\n"}, kEventOk},
        {"no Authorization header", {EventGet("")}, kEventUnauthorized},
        {"wrong password", {EventGet(EventBasic("evtuser:nope"))}, kEventUnauthorized},
        {"wrong user", {EventGet(EventBasic("other:evt-pw"))}, kEventUnauthorized},
        {"password with a colon", {EventGet(EventBasic("evtuser:evt-pw:"))}, kEventUnauthorized},
        {"empty user name", {EventGet(EventBasic(":evt-pw"))}, kEventUnauthorized},
        {"no colon at all", {EventGet(EventBasic("evt-pw"))}, kEventUnauthorized},
        {"not Base64", {EventGet("Authorization: Basic !!!!\r\n")}, kEventUnauthorized},
        {"another scheme", {EventGet("Authorization: Bearer abc\r\n")}, kEventUnauthorized},
        {"credentials in the body only", {EventPost(EventBasic("evtuser:evt-pw"), "")}, kEventUnauthorized},
        {"unknown method", {"PUT / HTTP/1.1\r\n" + EventBasic("evtuser:evt-pw") + "\r\n"}, kEventBadRequest},
        {"a POST whose body holds GET", {EventPost("GET <Udid></Udid>")}, kEventBadRequest},
        {"POST without Udid", {EventPost("<Event/>")}, kEventBadRequest},
        {"POST without end tag", {EventPost("<Udid>abc")}, kEventBadRequest},
        {"end tag first", {EventPost("</Udid><Udid>abc")}, kEventBadRequest},
        {"empty Udid", {EventPost(EventBody(""))}, kEventBadRequest},
        {"Udid of 65 characters", {EventPost(EventBody(std::string(65, 'a')))}, kEventBadRequest},
        {"Udid with a path", {EventPost(EventBody("../../x"))}, kEventBadRequest},
        {"Udid of 64 characters, unknown", {EventPost(EventBody(std::string(64, 'a')))}, kEventOk},
        {"head over 2,000 bytes", {longHead}, kEventBadRequest},
        {"head never ends (slow sender)", {"GET / HTTP/1.1\r\n", EventBasic("evtuser:evt-pw")}, ""},
        {"body never comes", {"POST / HTTP/1.1\r\n" + EventBasic("evtuser:evt-pw") + "Content-Length: 50\r\n\r\n<Ud"}, ""},
        {"nothing sent", {}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Exchange(c.pieces, 150), c.reply) << c.what;
    EXPECT_TRUE(s_refreshed.empty()) << "no known device was named";
    EXPECT_EQ(g_pDvService->m_devicesMap.Count(), 1u) << "unknown ids add nothing";

    // The Authorization value never reaches the log, whatever the request.
    const std::string log = m_dir.Log();
    EXPECT_NE(log.find("Printing out data read from connection"), std::string::npos);
    EXPECT_NE(log.find("Authorization: ********"), std::string::npos);
    for (const char* secret : {"evtuser:evt-pw", "ZXZ0dXNlcjpldnQtcHc=", "evt-pw"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A device event invalidates the named device and hands it on, after which the POST is
// answered; with 100-continue the interim answer comes as soon as the head is in, long before
// the read deadline, and the body read after it is acted on.
TEST_F(DvEventLinkTest, DeviceEvents)
{
    StartLink(30000);
    EXPECT_EQ(Exchange({EventPost(EventBody("udid-known"))}), kEventOk);
    EXPECT_EQ(Digest("udid-known"), "");
    EXPECT_EQ(s_refreshed, std::vector<std::string>{"udid-known"});

    const std::string body = EventBody("udid-known");
    int fd = EventDial(m_port);
    ASSERT_GE(fd, 0);
    const std::string post = EventPost(body, EventBasic("evtuser:evt-pw"), "Expect: 100-continue\r\n");
    ASSERT_TRUE(EventSendText(fd, post.substr(0, post.size() - body.size())));
    // The sender waits for the interim answer (far less than the listener's deadline).
    EXPECT_EQ(EventReadAll(fd, 10000, kEventContinue.size()), kEventContinue);
    ASSERT_TRUE(EventSendText(fd, body));
    EXPECT_EQ(EventReadAll(fd, 10000), kEventOk);
    close(fd);
    EXPECT_EQ(s_refreshed.size(), 2u);

    // Chunked bodies, whole or in pieces, with the interim answer too.
    const std::string chunked = "POST / HTTP/1.1\r\n" + EventBasic("evtuser:evt-pw") +
                                "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "7\r\n<Event>\r\n11;ext=1\r\n<Udid>udid-known<\r\nE\r\n/Udid></Event>\r\n"
                               "0\r\nX-Trailer: 1\r\n\r\n";
    EXPECT_EQ(Exchange({chunked + chunks}), kEventOk);
    EXPECT_EQ(Exchange({chunked, chunks.substr(0, 20), chunks.substr(20)}, 150), kEventOk);
    fd = EventDial(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(EventSendText(fd, chunked.substr(0, chunked.size() - 2) + "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(EventReadAll(fd, 10000, kEventContinue.size()), kEventContinue);
    ASSERT_TRUE(EventSendText(fd, chunks));
    EXPECT_EQ(EventReadAll(fd, 10000), kEventOk);
    close(fd);
    EXPECT_EQ(s_refreshed.size(), 5u);
    const std::string badChunks[] = {
        "Z\r\n<Udid>udid-known</Udid>\r\n0\r\n\r\n",    // not a size
        "3\r\n<Udid>udid-known</Udid>\r\n0\r\n\r\n",    // a chunk longer than its size
        "FFFFFFF\r\n<Udid>udid-known</Udid>\r\n",       // a size the request could never hold
        "7D1\r\n<Udid>udid-known</Udid>\r\n",           // 2,001 bytes: over the limit
        "18\n<Udid>udid-known</Udid>\n0\n\n",           // lines ended by LF alone
        "18\r\n<Udid>udid-known</Udid>\r\n0\r\nX: 1\n\r\n",  // a trailer ended by LF alone
    };
    for (const std::string& bad : badChunks) {
        EXPECT_EQ(Exchange({chunked + bad}), kEventBadRequest) << bad;
        EXPECT_EQ(Exchange({chunked, bad}, 150), kEventBadRequest) << "at once, not at the deadline: " << bad;
    }
    EXPECT_EQ(Exchange({"POST / HTTP/1.1\r\n" + EventBasic("evtuser:evt-pw") + "Transfer-Encoding: gzip\r\n\r\nxx"}),
              kEventBadRequest);
    EXPECT_EQ(s_refreshed.size(), 5u);

    // A refresh that cannot be queued is a server error.
    m_link->m_onDeviceEvent = [](const std::string&) { return -1; };
    EXPECT_EQ(Exchange({EventPost(EventBody("udid-known"))}),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n");
}

// Without a configured password every notification is refused, the right one included.
TEST_F(DvEventLinkTest, EmptyConfiguredCredentialsRefuseAll)
{
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"evtuser", ""}, {"", "evt-pw"}}) {
        g_pCfg->m_mdmSetup.m_strEvtUserName = user;
        g_pCfg->m_mdmSetup.m_strEvtPassword = password;
        StartLink();
        EXPECT_EQ(Exchange({EventGet(EventBasic(user + ":" + password))}), kEventUnauthorized) << user << ":" << password;
        EXPECT_EQ(Exchange({EventPost(EventBody("udid-known"), EventBasic(user + ":" + password))}), kEventUnauthorized);
        StopLink();
    }
    EXPECT_EQ(Digest("udid-known"), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(m_dir.Logged("is not configured: every event notification is refused"));
}

// Only permitted addresses get an answer; the 101st connection at once is closed unanswered.
TEST_F(DvEventLinkTest, PermittedAddressesAndConnectionLimit)
{
    g_pCfg->m_mdmSetup.m_permittedIps = {"127.0.0.9"};
    StartLink(60000);
    EXPECT_EQ(Exchange({EventGet()}), "") << "127.0.0.1 is not permitted";
    int fd = EventDial(m_port, "127.0.0.9");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(EventSendText(fd, EventGet()));
    EXPECT_EQ(EventReadAll(fd), kEventOk);
    close(fd);
    StopLink();

    g_pCfg->m_mdmSetup.m_permittedIps.clear();
    StartLink(60000);
    std::vector<int> idle;
    for (uint32_t i = 0; i < CDvEventLink::kMaxConnections; ++i) {
        const int c = EventDial(m_port);
        ASSERT_GE(c, 0);
        idle.push_back(c);
    }
    ASSERT_TRUE(WaitFor([&] { return m_dir.Logged("MDMEvent thread 99 with"); })) << m_dir.Log();
    fd = EventDial(m_port);
    ASSERT_GE(fd, 0);
    EventSendText(fd, EventGet());
    EXPECT_EQ(EventReadAll(fd), "");
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return m_dir.Logged("Max connection reached!!!!"); }));
    // A stop ends the waiting connections at once.
    StopLink();
    for (int c : idle) {
        EXPECT_EQ(EventReadAll(c, 10000), "");
        close(c);
    }
}

}  // namespace
