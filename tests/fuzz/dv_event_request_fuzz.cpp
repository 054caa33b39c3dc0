// Fuzz target for an MDM event notification as the event listener reads it: the request's
// head and body (chunked or not), its Basic authorization, the device id of a POST and the redacted log text
// (which must hold no byte of a credential that arrived).
#include "DvService/EventLink/EventRequest.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const EventRequest r = ParseEventRequest(text);
    if (r.headComplete && r.bodyOffset > size)
        abort();
    std::string user;
    const EventAuth auth = CheckEventAuthorization(text, "evtuser", "evt-pw", &user);
    if (auth == EventAuth::Accepted && user != "evtuser")
        abort();
    // Every line of the log text that reads as an Authorization header holds only the mask.
    const std::string shown = RedactEventRequest(text);
    for (size_t from = 0; from < shown.size();) {
        size_t eol = shown.find('\n', from);
        eol = eol == std::string::npos ? shown.size() : eol + 1;
        const std::string line = shown.substr(from, eol - from);
        from = eol;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.erase(0, 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        if (name.size() != 13 || strncasecmp(name.data(), "Authorization", 13) != 0)
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        if (value != " ********")
            abort();
    }
    // A body, chunked or not, never holds more than what arrived after the head.
    const std::string body = EventRequestBody(text, r);
    if (r.headComplete && body.size() > size - r.bodyOffset)
        abort();
    // ... nor, unchunked, more than Content-Length.
    if (!r.chunked && body.size() > r.contentLength)
        abort();
    if (r.chunked && r.complete && r.malformed)
        abort();
    std::string udid;
    if (r.headComplete && ExtractEventUdid(body, &udid) == EventUdid::Found &&
        (udid.empty() || udid.size() > 64))
        abort();
    return 0;
}
