// The MDM event listener over raw sockets: what each kind of request gets back (keep-alive,
// device events, bad credentials, broken and oversized requests, slow senders), what a device
// event does to the device map, the permitted list, the connection limit and the log.
#include "DvService/EventLink/DvEventLink.h"

#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_base64.h"
#include "tests/DvService/support/DvTestDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KestrinAgent\"\r\n"
                                  "Content-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";
const std::string kContinue =
    "HTTP/1.1 100 continue\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";

std::string Basic(const std::string& credentials)
{
    std::string out(credentials.size() * 4 / 3 + 8, '\0');
    out.resize(static_cast<size_t>(qrv_base64_encode(out.data(), credentials.data(), credentials.size())));
    return "Authorization: Basic " + out + "\r\n";
}

std::string Post(const std::string& body, const std::string& auth = Basic("evtuser:evt-pw"),
                 const std::string& extra = "")
{
    return "POST /events HTTP/1.1\r\nHost: agent\r\n" + auth + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Get(const std::string& auth = Basic("evtuser:evt-pw"))
{
    return "GET /events HTTP/1.1\r\nHost: agent\r\n" + auth + "\r\n";
}

std::string EventBody(const std::string& udid)
{
    return "<DeviceChangeEventResult><EventType>Compliance</EventType><Udid>" + udid +
           "</Udid></DeviceChangeEventResult>";
}

// A client socket connected to the listener from the given local address.
int Dial(int port, const char* local = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return -1;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the listener sends until it closes (at most timeoutMs).
std::string ReadAll(int fd, int timeoutMs = 20000, size_t stopAfter = 0)
{
    std::string out;
    const uint64_t end = kestrin::GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        const uint64_t now = kestrin::GetTickCount64();
        pollfd p{fd, POLLIN, 0};
        if (now >= end || poll(&p, 1, static_cast<int>(end - now)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        if (stopAfter != 0 && out.size() >= stopAfter)
            break;
    }
    return out;
}

bool SendText(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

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
        int fd = Dial(m_port);
        if (fd < 0)
            return "<no connection>";
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0 && pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            SendText(fd, pieces[i]);
        }
        std::string out = ReadAll(fd);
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
    const std::string longHead = "GET / HTTP/1.1\r\n" + Basic("evtuser:evt-pw") + "X-Pad: " + std::string(2100, 'a');
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::string reply;
    } cases[] = {
        {"keep-alive GET", {Get()}, kOk},
        {"GET split into pieces", {"GET /events HT", "TP/1.1\r\nHost: a\r\nAuthoriz", Basic("evtuser:evt-pw").substr(8), "\r\n"}, kOk},
        {"no Authorization header", {Get("")}, kUnauthorized},
        {"wrong password", {Get(Basic("evtuser:nope"))}, kUnauthorized},
        {"wrong user", {Get(Basic("other:evt-pw"))}, kUnauthorized},
        {"password with a colon", {Get(Basic("evtuser:evt-pw:"))}, kUnauthorized},
        {"empty user name", {Get(Basic(":evt-pw"))}, kUnauthorized},
        {"no colon at all", {Get(Basic("evt-pw"))}, kUnauthorized},
        {"not Base64", {Get("Authorization: Basic !!!!\r\n")}, kUnauthorized},
        {"another scheme", {Get("Authorization: Bearer abc\r\n")}, kUnauthorized},
        {"credentials in the body only", {Post(Basic("evtuser:evt-pw"), "")}, kUnauthorized},
        {"unknown method", {"PUT / HTTP/1.1\r\n" + Basic("evtuser:evt-pw") + "\r\n"}, kBadRequest},
        {"a POST whose body holds GET", {Post("GET <Udid></Udid>")}, kBadRequest},
        {"POST without Udid", {Post("<Event/>")}, kBadRequest},
        {"POST without end tag", {Post("<Udid>abc")}, kBadRequest},
        {"end tag first", {Post("</Udid><Udid>abc")}, kBadRequest},
        {"empty Udid", {Post(EventBody(""))}, kBadRequest},
        {"Udid of 65 characters", {Post(EventBody(std::string(65, 'a')))}, kBadRequest},
        {"Udid with a path", {Post(EventBody("../../x"))}, kBadRequest},
        {"Udid of 64 characters, unknown", {Post(EventBody(std::string(64, 'a')))}, kOk},
        {"head over 2,000 bytes", {longHead}, kBadRequest},
        {"head never ends (slow sender)", {"GET / HTTP/1.1\r\n", Basic("evtuser:evt-pw")}, ""},
        {"body never comes", {"POST / HTTP/1.1\r\n" + Basic("evtuser:evt-pw") + "Content-Length: 50\r\n\r\n<Ud"}, ""},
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
// answered; with 100-continue the interim answer comes before the body is read.
TEST_F(DvEventLinkTest, DeviceEvents)
{
    StartLink();
    EXPECT_EQ(Exchange({Post(EventBody("udid-known"))}), kOk);
    EXPECT_EQ(Digest("udid-known"), "");
    EXPECT_EQ(s_refreshed, std::vector<std::string>{"udid-known"});

    const std::string body = EventBody("udid-known");
    int fd = Dial(m_port);
    ASSERT_GE(fd, 0);
    const std::string post = Post(body, Basic("evtuser:evt-pw"), "Expect: 100-continue\r\n");
    ASSERT_TRUE(SendText(fd, post.substr(0, post.size() - body.size())));
    EXPECT_EQ(ReadAll(fd, 20000, kContinue.size()), kContinue);
    ASSERT_TRUE(SendText(fd, body));
    EXPECT_EQ(ReadAll(fd), kOk);
    close(fd);
    EXPECT_EQ(s_refreshed.size(), 2u);

    // A refresh that cannot be queued is a server error.
    m_link->m_onDeviceEvent = [](const std::string&) { return -1; };
    EXPECT_EQ(Exchange({Post(EventBody("udid-known"))}),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n");
}

// Without a configured password every notification is refused, the right one included.
TEST_F(DvEventLinkTest, EmptyConfiguredCredentialsRefuseAll)
{
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"evtuser", ""}, {"", "evt-pw"}}) {
        g_pCfg->m_mdmSetup.m_strEvtUserName = user;
        g_pCfg->m_mdmSetup.m_strEvtPassword = password;
        StartLink();
        EXPECT_EQ(Exchange({Get(Basic(user + ":" + password))}), kUnauthorized) << user << ":" << password;
        EXPECT_EQ(Exchange({Post(EventBody("udid-known"), Basic(user + ":" + password))}), kUnauthorized);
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
    EXPECT_EQ(Exchange({Get()}), "") << "127.0.0.1 is not permitted";
    int fd = Dial(m_port, "127.0.0.9");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, Get()));
    EXPECT_EQ(ReadAll(fd), kOk);
    close(fd);
    StopLink();

    g_pCfg->m_mdmSetup.m_permittedIps.clear();
    StartLink(60000);
    std::vector<int> idle;
    for (uint32_t i = 0; i < CDvEventLink::kMaxConnections; ++i) {
        const int c = Dial(m_port);
        ASSERT_GE(c, 0);
        idle.push_back(c);
    }
    ASSERT_TRUE(WaitFor([&] { return m_dir.Logged("MDMEvent thread 99 with"); })) << m_dir.Log();
    fd = Dial(m_port);
    ASSERT_GE(fd, 0);
    SendText(fd, Get());
    EXPECT_EQ(ReadAll(fd), "");
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return m_dir.Logged("Max connection reached!!!!"); }));
    // A stop ends the waiting connections at once.
    StopLink();
    for (int c : idle) {
        EXPECT_EQ(ReadAll(c, 10000), "");
        close(c);
    }
}

}  // namespace
