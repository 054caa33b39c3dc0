#include "DvService/EventLink/EventRequest.h"

#include "DvService/DeviceMap/DevicesMap.h"
#include "common/runtime/qrv_base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr size_t kMaxUdid = 64;
const char kRedacted[] = "********";

// The interim reply that lets a sender which expects it send its body: a status line alone.
const char kInterimReply[] = "HTTP/1.1 100 Continue\r\n\r\n";
// What follows the status line (and the realm line) of every final reply. The listener answers
// one request per connection and then closes it: the reply says so, so that a client does not
// send its next request on a connection that is closing.
const char kReplyHeaders[] =
    "\r\nContent-Type: text/html\r\nServer: QRV Kestrin Agent MDM Service\r\nConnection: close\r\n\r\n";

// The status lines of the final replies, by status (0, the interim reply, has none here).
const char* const kStatusLines[] = {
    nullptr,
    "HTTP/1.1 200 OK",
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KestrinAgent\"",
    "HTTP/1.1 400 Bad Request",
    "HTTP/1.1 500 Internal Server Error",
};

bool IEquals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls fn(name, value, valueOffset, valueLength) for each header line of the head (the request
// line excluded) until fn returns true.
template <typename Fn>
void ForEachHeader(std::string_view data, Fn fn)
{
    size_t end = data.find(kHeadEnd);
    const std::string_view head = data.substr(0, end == std::string_view::npos ? data.size() : end + 2);
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t from = at + 2;
        const size_t eol = head.find("\r\n", from);
        if (eol == std::string_view::npos)
            break;  // a line not ended yet is no header yet
        const std::string_view line = head.substr(from, eol - from);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            size_t vfrom = colon + 1;
            while (vfrom < line.size() && (line[vfrom] == ' ' || line[vfrom] == '\t'))
                ++vfrom;
            if (fn(Trim(line.substr(0, colon)), Trim(line.substr(vfrom)), from + vfrom, line.size() - vfrom))
                return;
        }
        at = eol;
    }
}

// Whether the request line ("METHOD target HTTP/x.y") names HTTP/1.1 or a later version.
bool Http11OrLater(std::string_view data)
{
    const std::string_view line = data.substr(0, data.find("\r\n"));
    const size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos)
        return false;
    const std::string_view version = line.substr(sp + 1);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        isdigit(static_cast<unsigned char>(version[5])) == 0 || isdigit(static_cast<unsigned char>(version[7])) == 0)
        return false;
    return version[5] > '1' || (version[5] == '1' && version[7] >= '1');
}

// SHA-256 of a text; two texts are compared through their digests so the time taken says
// nothing about where or whether they differ, nor about their lengths.
bool Digest(std::string_view text, unsigned char (&out)[32])
{
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == sizeof(out);
}

bool SameSecret(std::string_view a, std::string_view b)
{
    unsigned char da[32];
    unsigned char db[32];
    if (!Digest(a, da) || !Digest(b, db))
        return false;
    return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

// The end of the line that starts at `at`: the position of its CR LF, npos while it has not
// arrived; *bad when a line ends in LF alone.
size_t ChunkLineEnd(std::string_view in, size_t at, bool* bad)
{
    const size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos)
        return std::string_view::npos;
    if (lf == at || in[lf - 1] != '\r') {
        *bad = true;
        return std::string_view::npos;
    }
    return lf - 1;
}

// Decodes a chunked body (chunk sizes in hex, extensions after ";" ignored, trailers skipped)
// into *out as far as it has arrived. True when the last chunk and the trailers' end are in;
// *bad when the chunks do not read as such: a line not ended by CR LF, a size that is not hex
// or that the request could never hold (over the body limit), data longer than its size.
bool DecodeChunked(std::string_view in, std::string* out, bool* bad)
{
    size_t at = 0;
    for (;;) {
        const size_t eol = ChunkLineEnd(in, at, bad);
        if (eol == std::string_view::npos)
            return false;
        std::string_view size = in.substr(at, eol - at);
        size = Trim(size.substr(0, size.find(';')));
        if (size.empty() || size.size() > 7) {
            *bad = true;
            return false;
        }
        size_t n = 0;
        for (char c : size) {
            const int digit = isxdigit(static_cast<unsigned char>(c)) == 0 ? -1
                              : c <= '9'                                   ? c - '0'
                                                                           : (c | 0x20) - 'a' + 10;
            if (digit < 0) {
                *bad = true;
                return false;
            }
            n = n * 16 + static_cast<size_t>(digit);
        }
        if (n > kEventRequestLimit) {
            *bad = true;
            return false;
        }
        at = eol + 2;
        if (n == 0) {
            for (;;) {
                const size_t end = ChunkLineEnd(in, at, bad);
                if (end == std::string_view::npos)
                    return false;
                if (end == at)
                    return true;
                at = end + 2;
            }
        }
        if (out != nullptr)
            out->append(in.substr(at, n));
        if (in.size() - at < n + 2)
            return false;
        if (in.substr(at + n, 2) != "\r\n") {
            *bad = true;
            return false;
        }
        at += n + 2;
    }
}

}  // namespace

EventRequest ParseEventRequest(std::string_view data)
{
    EventRequest r;
    const size_t sp = data.find_first_of(" \r\n");
    if (sp != std::string_view::npos && data[sp] == ' ')
        r.method = std::string(data.substr(0, sp));
    const size_t end = data.find(kHeadEnd);
    if (end == std::string_view::npos)
        return r;
    r.headComplete = true;
    r.bodyOffset = end + kHeadEnd.size();
    std::string value;
    if (FindEventHeader(data, "Content-Length", &value)) {
        size_t n = 0;
        bool digits = !value.empty() && value.size() <= 9;
        for (char c : value) {
            if (c < '0' || c > '9')
                digits = false;
            else
                n = n * 10 + static_cast<size_t>(c - '0');
        }
        r.contentLength = digits ? n : 0;
    }
    if (FindEventHeader(data, "Expect", &value))
        r.expectContinue = IEquals(value, "100-continue") && Http11OrLater(data);
    if (FindEventHeader(data, "Transfer-Encoding", &value)) {
        // Chunked comes last when it is used at all; any other coding is not understood here.
        const size_t comma = value.rfind(',');
        r.chunked = IEquals(Trim(std::string_view(value).substr(comma == std::string::npos ? 0 : comma + 1)),
                            "chunked") &&
                    comma == std::string::npos;
        r.malformed = !r.chunked;
    }
    if (r.chunked) {
        r.contentLength = 0;  // the chunks say how long the body is
        r.complete = DecodeChunked(data.substr(r.bodyOffset), nullptr, &r.malformed);
    } else {
        r.complete = data.size() - r.bodyOffset >= r.contentLength;
    }
    return r;
}

std::string EventRequestBody(std::string_view data, const EventRequest& r)
{
    const std::string_view raw = data.substr(std::min(r.bodyOffset, data.size()));
    if (!r.chunked)
        return std::string(raw.substr(0, r.contentLength));
    std::string body;
    bool bad = false;
    DecodeChunked(raw, &body, &bad);
    return body;
}

bool FindEventHeader(std::string_view data, std::string_view name, std::string* value)
{
    bool found = false;
    ForEachHeader(data, [&](std::string_view n, std::string_view v, size_t, size_t) {
        if (!IEquals(n, name))
            return false;
        if (value != nullptr)
            *value = std::string(v);
        found = true;
        return true;
    });
    return found;
}

std::string RedactEventRequest(std::string_view data)
{
    // Every line that reads as an Authorization header, in the head, in a body or cut off at
    // the end of what arrived, loses its value.
    std::string out;
    out.reserve(data.size());
    size_t from = 0;
    while (from < data.size()) {
        size_t eol = data.find('\n', from);
        eol = eol == std::string_view::npos ? data.size() : eol + 1;
        std::string_view line = data.substr(from, eol - from);
        const size_t colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
        if (IEquals(name, "Authorization") || IEquals(name, "Proxy-Authorization")) {
            size_t keep = line.size();
            while (keep > colon + 1 && (line[keep - 1] == '\r' || line[keep - 1] == '\n'))
                --keep;
            out.append(line.substr(0, colon + 1)).append(" ").append(kRedacted).append(line.substr(keep));
        } else {
            out.append(line);
        }
        from = eol;
    }
    for (char& c : out)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') || c == 0x7f)
            c = '.';
    return out;
}

EventAuth CheckEventAuthorization(std::string_view data, const std::string& user, const std::string& password,
                                  std::string* receivedUser)
{
    std::string value;
    if (!FindEventHeader(data, "Authorization", &value))
        return EventAuth::NoHeader;
    if (user.empty() || password.empty())
        return EventAuth::NotConfigured;
    const size_t sp = value.find(' ');
    if (sp == std::string::npos || !IEquals(std::string_view(value).substr(0, sp), "Basic"))
        return EventAuth::BadHeader;
    const std::string_view encoded = Trim(std::string_view(value).substr(sp + 1));
    std::string decoded;
    if (!qrv_base64_decode_string(encoded, decoded) || decoded.empty())
        return EventAuth::BadHeader;
    if (decoded[0] == ':')
        return EventAuth::BadHeader;
    const size_t colon = decoded.find(':');
    const std::string_view gotUser = colon == std::string::npos ? std::string_view() : std::string_view(decoded).substr(0, colon);
    const std::string_view gotPassword =
        colon == std::string::npos ? std::string_view(decoded) : std::string_view(decoded).substr(colon + 1);
    if (receivedUser != nullptr)
        *receivedUser = std::string(gotUser);
    // Both values are compared before either verdict, so the time says not which one failed.
    const bool userOk = SameSecret(gotUser, user);
    const bool passwordOk = SameSecret(gotPassword, password);
    std::fill(decoded.begin(), decoded.end(), '\0');
    if (!userOk)
        return EventAuth::BadUser;
    return passwordOk ? EventAuth::Accepted : EventAuth::BadPassword;
}

EventUdid ExtractEventUdid(std::string_view body, std::string* udid)
{
    const size_t start = body.find("<Udid>");
    if (start == std::string_view::npos)
        return EventUdid::NoStart;
    const size_t end = body.find("</Udid>");
    if (end == std::string_view::npos)
        return EventUdid::NoEnd;
    const size_t from = start + 6;
    if (end < from)
        return EventUdid::Invalid;
    const std::string id(body.substr(from, end - from));
    // The id names a device to the AirWatch client and in the map: the safe set only.
    if (id.empty() || id.size() > kMaxUdid || !DvDeviceIdValid(id))
        return EventUdid::Invalid;
    *udid = id;
    return EventUdid::Found;
}

std::string EventResponse(int status)
{
    if (status == 0)
        return kInterimReply;
    // The interim reply and the final one at once, each whole.
    if (status == 5)
        return kInterimReply + EventResponse(1);
    return std::string(kStatusLines[status >= 1 && status <= 4 ? status : 4]) + kReplyHeaders;
}
