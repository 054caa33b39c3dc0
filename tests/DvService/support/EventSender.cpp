/*
 * Builds the requests an MDM server would send to the event listener, talks to the listener over
 * plain loopback TCP, and checks the replies it sends back. The request builders only concatenate
 * text, so every header line passed as auth or extra must end with its own CR LF. EventExchange
 * chains EventDial, EventSendText and EventReadAll on one connection, then passes the result
 * through EventCheckedReply. That runs ParseEventReplies, so a malformed reply turns into a
 * readable mismatch rather than a string that merely looks right.
 */
#include "tests/DvService/support/EventSender.h"

#include "common/platform/Sync.h"
#include "common/runtime/qrv_base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kestrin::test {

// The kEvent constants are compared byte for byte with what the listener sends, including header
// order and every CR LF.
const std::string kEventOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nServer: QRV Kestrin Agent MDM Service\r\nConnection: close\r\n\r\n";
const std::string kEventUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KestrinAgent\"\r\n"
    "Content-Type: text/html\r\nServer: QRV Kestrin Agent MDM Service\r\nConnection: close\r\n\r\n";
const std::string kEventBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nServer: QRV Kestrin Agent MDM Service\r\nConnection: close\r\n\r\n";
// An interim reply with an empty header block and no body; ParseEventReplies expects a further
// reply after it.
const std::string kEventContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string EventBasic(const std::string& credentials)
{
    // The credentials are encoded exactly as given, so the user and password must already be
    // joined by a colon.
    return "Authorization: Basic " + qrv_base64_encode_string(credentials.data(), credentials.size()) + "\r\n";
}

std::string EventPost(const std::string& body, const std::string& auth, const std::string& extra)
{
    // Content-Length is the byte count of body, for example 10 for a ten-byte body, placed after
    // the auth and extra lines.
    return "POST /events HTTP/1.1\r\nHost: agent\r\n" + auth + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The request ends with the empty line after the headers and has no Content-Length, so it carries
// no body.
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
    // The zeroed structure has port 0, so bind takes the given local address with a port the
    // system picks; this lets a test connect from an address other than 127.0.0.1.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    // The same structure is reused for the destination, now with the port and the loopback address
    // filled in.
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
    // One deadline covers the whole read: each poll waits only for the time left, so a peer that
    // trickles bytes cannot stretch the read past timeoutMs.
    const uint64_t end = kestrin::GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        const uint64_t now = kestrin::GetTickCount64();
        pollfd p{fd, POLLIN, 0};
        // The loop ends on the deadline, on a poll error or timeout, and below on the peer's close
        // (recv returns 0) or an error; whatever arrived so far is returned.
        if (now >= end || poll(&p, 1, static_cast<int>(end - now)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        // With stopAfter 0, reading goes on to the close or the deadline; otherwise it stops once
        // at least that many bytes have arrived, possibly a few more from the last recv.
        if (stopAfter != 0 && out.size() >= stopAfter)
            break;
    }
    return out;
}

bool EventSendText(int fd, const std::string& text)
{
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE;
    // a partial send counts as failure.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string EventExchange(int port, const std::string& request, int timeoutMs)
{
    const int fd = EventDial(port);
    if (fd < 0)
        return std::string();
    // A failed send skips the read and yields an empty reply, the same result as a refused
    // connection.
    std::string reply = EventSendText(fd, request) ? EventReadAll(fd, timeoutMs) : std::string();
    close(fd);
    return EventCheckedReply(reply);
}

namespace {

bool IsTokenChar(char c)
{
    // HTTP token characters are letters, digits and the listed symbols; the unsigned char cast
    // keeps isalnum defined for bytes above 127.
    return isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool Refuse(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

}  // namespace

bool ParseEventReplies(const std::string& text, std::vector<EventReply>* replies, std::string* why)
{
    replies->clear();
    size_t at = 0;
    while (at < text.size()) {
        EventReply reply;
        size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos)
            return Refuse(why, "status line not ended by CR LF");
        const std::string status = text.substr(at, eol - at);
        const auto digit = [&](size_t i) { return isdigit(static_cast<unsigned char>(status[i])) != 0; };
        // At least "HTTP/1.1 NNN" is required, and the size check comes first so the digit tests
        // never read past the line. A reason phrase is optional but must follow a space: "HTTP/1.1
        // 200 OK" gives 200, while "HTTP/1.1 2000" is refused.
        if (status.size() < 12 || status.compare(0, 9, "HTTP/1.1 ") != 0 || !digit(9) || !digit(10) || !digit(11) ||
            (status.size() > 12 && status[12] != ' '))
            return Refuse(why, "bad status line \"" + status + "\"");
        reply.status = std::stoi(status.substr(9, 3));
        at = eol + 2;
        for (;;) {
            eol = text.find("\r\n", at);
            if (eol == std::string::npos)
                return Refuse(why, "head not ended by an empty line");
            const std::string line = text.substr(at, eol - at);
            at = eol + 2;
            // The empty line ends the head, and at already points past it, at the body.
            if (line.empty())
                break;
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                return Refuse(why, "header without colon \"" + line + "\"");
            const std::string name = line.substr(0, colon);
            // A folded continuation line starts with a blank, which is not a token character, so
            // it is refused here.
            if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
                return Refuse(why, "bad header name \"" + line + "\"");
            std::string value = line.substr(colon + 1);
            const size_t first = value.find_first_not_of(" \t");
            // Leading blanks are cut; a value made only of blanks becomes empty.
            value.erase(0, first == std::string::npos ? value.size() : first);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            // After the split on CR LF, any CR or LF left in the value must have stood alone.
            if (value.find_first_of("\r\n") != std::string::npos)
                return Refuse(why, "bare CR or LF in \"" + line + "\"");
            reply.headers.emplace_back(name, value);
        }
        const bool interim = reply.status >= 100 && reply.status < 200;
        if (!interim) {
            std::string length;
            // The name is matched without regard to case, and when there are several
            // Content-Length headers the last one wins.
            for (const auto& [name, value] : reply.headers)
                if (strcasecmp(name.c_str(), "Content-Length") == 0)
                    length = value;
            // With no Content-Length, or an empty value, everything after the head becomes the
            // body.
            if (length.empty()) {
                reply.body = text.substr(at);
            } else {
                // Only digits, and at most nine of them, so stoul can neither throw nor overflow.
                if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 9)
                    return Refuse(why, "bad Content-Length \"" + length + "\"");
                const size_t n = std::stoul(length);
                // The body must be exactly n bytes with nothing after it: 5 bytes left with
                // Content-Length 3 is refused as "body of 5 bytes, Content-Length 3".
                if (text.size() - at != n)
                    return Refuse(why, "body of " + std::to_string(text.size() - at) +
                                           " bytes, Content-Length " + length);
                reply.body = text.substr(at);
            }
            // A final reply consumes the rest of the text, so no reply can follow it.
            at = text.size();
        }
        replies->push_back(std::move(reply));
        if (!interim)
            return true;
    }
    // This point is reached only after interim replies or on empty text, and only empty text
    // leaves the list empty.
    if (replies->empty())
        return Refuse(why, "no reply");
    return true;
}

std::string EventCheckedReply(const std::string& text)
{
    std::vector<EventReply> replies;
    std::string why;
    // Empty text means no reply and is returned unchanged, without being parsed.
    if (text.empty() || ParseEventReplies(text, &replies, &why))
        return text;
    return "<invalid HTTP reply: " + why + ">";
}

}  // namespace kestrin::test
