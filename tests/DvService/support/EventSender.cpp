#include "tests/DvService/support/EventSender.h"

#include "common/platform/Sync.h"
#include "common/runtime/qrv_base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::test {

const std::string kEventOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";
const std::string kEventUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KestrinAgent\"\r\n"
    "Content-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";
const std::string kEventBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";
const std::string kEventContinue =
    "HTTP/1.1 100 continue\r\nContent-Type: text/html\r\nQRV Kestrin Agent MDM Service\r\n\r\n";

std::string EventBasic(const std::string& credentials)
{
    return "Authorization: Basic " + qrv_base64_encode_string(credentials.data(), credentials.size()) + "\r\n";
}

std::string EventPost(const std::string& body, const std::string& auth, const std::string& extra)
{
    return "POST /events HTTP/1.1\r\nHost: agent\r\n" + auth + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string EventGet(const std::string& auth) { return "GET /events HTTP/1.1\r\nHost: agent\r\n" + auth + "\r\n"; }

std::string EventBody(const std::string& udid)
{
    return "<DeviceChangeEventResult><EventType>Compliance</EventType><Udid>" + udid +
           "</Udid></DeviceChangeEventResult>";
}

int EventDial(int port, const char* local)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string EventReadAll(int fd, int timeoutMs, size_t stopAfter)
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

bool EventSendText(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string EventExchange(int port, const std::string& request, int timeoutMs)
{
    const int fd = EventDial(port);
    if (fd < 0)
        return std::string();
    std::string reply = EventSendText(fd, request) ? EventReadAll(fd, timeoutMs) : std::string();
    close(fd);
    return reply;
}

}  // namespace kestrin::test
