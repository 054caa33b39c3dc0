// The MDM event listener over raw sockets and with libcurl as the sender: what each kind of
// request gets back (keep-alive, device events, bad credentials, broken and oversized requests,
// slow senders), that every reply is valid HTTP/1.1, what a device event does to the device map,
// the permitted list, the connection limit and the log.
#include "DvService/EventLink/DvEventLink.h"

#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/platform/CurlTls.h"
#include "common/runtime/KaLog.h"
#include "tests/DvService/support/DvTestDir.h"
#include "tests/DvService/support/EventSender.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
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
        return EventCheckedReply(out);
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
        // The body is Content-Length bytes: what follows belongs to no request of this connection.
        {"Udid after the declared body", {EventPost("<x/>") + EventBody("udid-known")}, kEventBadRequest},
        {"two POSTs written at once", {EventPost("<Event/>") + EventPost(EventBody("udid-known"))}, kEventBadRequest},
        {"POST without Content-Length", {"POST / HTTP/1.1\r\n" + EventBasic("evtuser:evt-pw") + "\r\n" +
                                         EventBody("udid-known")},
         kEventBadRequest},
        // An HTTP/1.0 sender's expectation is ignored: no interim reply, the body read as it comes.
        {"HTTP/1.0 with Expect: 100-continue",
         {"POST / HTTP/1.0\r\n" + EventBasic("evtuser:evt-pw") + "Expect: 100-continue\r\nContent-Length: " +
              std::to_string(EventBody("udid-unknown").size()) + "\r\n\r\n",
          EventBody("udid-unknown")},
         kEventOk},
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
    EXPECT_EQ(EventCheckedReply(EventReadAll(fd, 10000, kEventContinue.size())), kEventContinue);
    ASSERT_TRUE(EventSendText(fd, body));
    EXPECT_EQ(EventCheckedReply(EventReadAll(fd, 10000)), kEventOk);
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
    EXPECT_EQ(EventCheckedReply(EventReadAll(fd, 10000, kEventContinue.size())), kEventContinue);
    ASSERT_TRUE(EventSendText(fd, chunks));
    EXPECT_EQ(EventCheckedReply(EventReadAll(fd, 10000)), kEventOk);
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
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
              "Server: QRV Kestrin Agent MDM Service\r\nConnection: close\r\n\r\n");
}

// Every reply the listener can give reads as HTTP/1.1 to a strict client; the one for "100
// continue then 200 OK" is a whole interim reply followed by the whole final one. The strict
// reader itself refuses a header line without a colon.
TEST_F(DvEventLinkTest, RepliesAreValidHttp)
{
    const struct {
        int status;
        std::vector<int> read;
    } cases[] = {{0, {100}}, {1, {200}}, {2, {401}}, {3, {400}}, {4, {500}}, {5, {100, 200}}};
    for (const auto& c : cases) {
        std::vector<EventReply> replies;
        std::string why;
        ASSERT_TRUE(ParseEventReplies(EventResponse(c.status), &replies, &why)) << c.status << ": " << why;
        std::vector<int> read;
        for (const EventReply& r : replies) {
            read.push_back(r.status);
            EXPECT_TRUE(r.body.empty());
            if (r.status >= 200) {
                // The listener closes the connection after its final reply, and says so.
                const auto has = [&](const char* name, const char* value) {
                    return std::count(r.headers.begin(), r.headers.end(), std::make_pair(std::string(name),
                                                                                         std::string(value))) == 1;
                };
                EXPECT_TRUE(has("Server", "QRV Kestrin Agent MDM Service")) << c.status;
                EXPECT_TRUE(has("Connection", "close")) << c.status;
            } else {
                EXPECT_TRUE(r.headers.empty()) << "the interim reply is its status line alone";
            }
        }
        EXPECT_EQ(read, c.read) << c.status;
    }
    std::vector<EventReply> replies;
    EXPECT_FALSE(ParseEventReplies(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n", &replies, nullptr));
    EXPECT_FALSE(ParseEventReplies("HTTP/1.1 200 OK\r\nServer: a\r\n b\r\n\r\n", &replies, nullptr)) << "folded";
    EXPECT_FALSE(ParseEventReplies("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", &replies, nullptr));
}

// libcurl as the MDM server's sender, plainly, with "Expect: 100-continue" and chunked with it:
// the right password gets 200 and the device is taken, a wrong one 401, in every case without a
// client error. Curl waits far longer for the interim reply than the listener waits for the body,
// so a body that goes out only after a curl time-out is never taken.
TEST_F(DvEventLinkTest, LibcurlSender)
{
    StartLink(3000);
    ASSERT_TRUE(kestrin::CurlGlobalInit());
    struct Upload {
        std::vector<std::string> pieces;
        size_t next = 0;
        static size_t Read(char* buffer, size_t size, size_t count, void* arg)
        {
            Upload* u = static_cast<Upload*>(arg);
            if (u->next == u->pieces.size())
                return 0;
            const std::string& piece = u->pieces[u->next++];
            const size_t n = std::min(piece.size(), size * count);
            memcpy(buffer, piece.data(), n);
            return n;
        }
    };
    const struct {
        const char* what;
        bool expect;
        bool chunked;
    } modes[] = {{"plain", false, false}, {"Expect: 100-continue", true, false}, {"chunked with Expect", true, true}};
    const std::string body = EventBody("udid-known");
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/events";
    for (const auto& mode : modes) {
        for (const bool right : {true, false}) {
            SCOPED_TRACE(std::string(mode.what) + (right ? ", right password" : ", wrong password"));
            ASSERT_EQ(g_pDvService->m_devicesMap.AddDevice("udid-known", "user", "name", "Apple",
                                                           "0123456789abcdef0123456789abcdef", "yes", "x", nullptr),
                      0);
            s_refreshed.clear();
            CURL* curl = curl_easy_init();
            ASSERT_NE(curl, nullptr);
            char error[CURL_ERROR_SIZE] = {};
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/xml");
            headers = curl_slist_append(headers, mode.expect ? "Expect: 100-continue" : "Expect:");
            if (mode.chunked)
                headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
            Upload upload{{body.substr(0, 20), body.substr(20)}};
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
            curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 30000L);
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(curl, CURLOPT_USERNAME, "evtuser");
            curl_easy_setopt(curl, CURLOPT_PASSWORD, right ? "evt-pw" : "wrong");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            if (mode.chunked) {
                curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Upload::Read);
                curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
            } else {
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            }
            const CURLcode rc = curl_easy_perform(curl);
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            curl_easy_cleanup(curl);
            curl_slist_free_all(headers);
            EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << ": " << error;
            EXPECT_EQ(code, right ? 200 : 401);
            EXPECT_EQ(Digest("udid-known"), right ? "" : "0123456789abcdef0123456789abcdef");
            EXPECT_EQ(s_refreshed, right ? std::vector<std::string>{"udid-known"} : std::vector<std::string>{});
        }
    }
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
