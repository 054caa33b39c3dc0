#pragma once
// An event sender for the MDM event listener's tests: the HTTP requests an MDM server sends
// (Basic authorization, a "<Udid>" in a POST's body), the listener's exact replies, a strict
// reader of HTTP/1.1 replies, and a plain TCP client that sends a request (whole or in pieces)
// and reads what comes back until the listener closes.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

extern const std::string kEventOk;
extern const std::string kEventUnauthorized;
extern const std::string kEventBadRequest;
extern const std::string kEventContinue;

// The header line "Authorization: Basic <base64 of credentials>" with its CR LF.
std::string EventBasic(const std::string& credentials);
// A POST of body with the authorization line (the listener tests' account by default) and any
// extra header lines.
std::string EventPost(const std::string& body, const std::string& auth = EventBasic("evtuser:evt-pw"),
                      const std::string& extra = std::string());
// A keep-alive GET.
std::string EventGet(const std::string& auth = EventBasic("evtuser:evt-pw"));
// A device-change notification's body naming udid.
std::string EventBody(const std::string& udid);

// A client socket connected to 127.0.0.1:port from the given local address, or -1.
int EventDial(int port, const char* local = "127.0.0.1");
// What the peer sends until it closes, at most timeoutMs, or until stopAfter bytes came.
std::string EventReadAll(int fd, int timeoutMs = 20000, size_t stopAfter = 0);
bool EventSendText(int fd, const std::string& text);
// One request on a new connection and the whole reply ("" when refused or unanswered), checked
// with EventCheckedReply.
std::string EventExchange(int port, const std::string& request, int timeoutMs = 20000);

// One reply as an HTTP/1.1 client reads it.
struct EventReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value without blanks
    std::string body;
};
// Reads what a sender received as HTTP/1.1 replies, as strictly as everyday clients do: each a
// status line "HTTP/1.1 NNN reason", header lines "name: value" (a name of token characters
// followed by a colon; a line without one, or a folded line, is refused) and an empty line, every
// line ended by CR LF. Interim (1xx) replies carry no body and another reply follows; the final
// one's body is Content-Length bytes, or the rest when there is no such header. Text that ends
// after an interim reply is read as far as it goes. False with *why when the text is no such
// sequence.
bool ParseEventReplies(const std::string& text, std::vector<EventReply>* replies, std::string* why);
// The text itself when it is empty (no reply) or reads as valid replies, else
// "<invalid HTTP reply: why>", so that a comparison with an expected reply shows the fault.
std::string EventCheckedReply(const std::string& text);

}  // namespace kestrin::test
