#pragma once
// The MDM server's event notifications as the event listener reads them: small HTTP requests
// (a GET as keep-alive probe, a POST naming one device in a "<Udid>" element) with Basic
// authentication. Pure text routines, so they can be tested and fuzzed on their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most bytes of a request the listener reads, head and body together.
constexpr size_t kEventRequestLimit = 2000;

// How far a request has arrived, and what its head says.
struct EventRequest {
    bool headComplete = false;  // the empty line after the headers has arrived
    bool complete = false;      // the head and as many body bytes as Content-Length says
    std::string method;         // the request line's first word ("GET", "POST", ...)
    size_t bodyOffset = 0;      // where the body starts (valid once headComplete)
    size_t contentLength = 0;   // 0 when the header is missing or not a number
    bool expectContinue = false;  // an "Expect: 100-continue" header in an HTTP/1.1 (or later)
                                  // request; a server ignores it in an HTTP/1.0 one
    bool chunked = false;         // "Transfer-Encoding: chunked": the body comes in chunks
    bool malformed = false;       // a transfer coding other than chunked, or broken chunks (a
                                  // line ended by LF alone, a chunk over kEventRequestLimit)
};

// Reads what has arrived of a request (the bytes received, not a NUL-terminated text).
EventRequest ParseEventRequest(std::string_view data);

// The body of a request as far as it has arrived: at most Content-Length bytes after the head
// (none without the header), or for a chunked body the data of its chunks. What follows the body
// (a further request written on the same connection) is not part of it.
std::string EventRequestBody(std::string_view data, const EventRequest& r);

// The value of a header (name compared without regard to letter case) in the head of a request,
// without surrounding blanks; false when there is none.
bool FindEventHeader(std::string_view data, std::string_view name, std::string* value);

// The request text with the value of every Authorization header replaced by "********", for
// log lines. Control bytes other than CR and LF are written as "." so a line stays one line.
std::string RedactEventRequest(std::string_view data);

// Basic authentication against the configured user name and password. Refused when either
// configured value is empty, when the header is missing or its value is not Base64, when the
// decoded text starts with ":", or when a value differs. The values are compared in constant
// time. Why it refused goes to *why (log text; never a password) when given.
enum class EventAuth { Accepted, NoHeader, BadHeader, NotConfigured, BadUser, BadPassword };
EventAuth CheckEventAuthorization(std::string_view data, const std::string& user, const std::string& password,
                                  std::string* receivedUser = nullptr);

// The device id between the first "<Udid>" and the first "</Udid>" of the body.
enum class EventUdid { Found, NoStart, NoEnd, Invalid };
EventUdid ExtractEventUdid(std::string_view body, std::string* udid);

// The reply of a status: 1 200, 2 401 with the realm line, 3 400, 4 500, each followed by the
// header lines every final reply carries ("Content-Type: text/html", "Server: QRV Kestrin Agent
// MDM Service", and "Connection: close", since the listener closes the connection after it) and
// the empty line, without a body; 0 the interim reply, "HTTP/1.1 100 Continue"
// and the empty line; 5 the interim reply followed by the whole 200 reply.
std::string EventResponse(int status);
