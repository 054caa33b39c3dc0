#include "common/platform/HttpNtlm.h"

#include <strings.h>

#include <cstring>

namespace kestrin {

namespace {

// The scheme word that begins a WWW-Authenticate value, and where its parameters start.
bool SchemeIs(const std::string& value, const char* scheme, size_t& rest)
{
    const size_t n = strlen(scheme);
    if (value.size() < n || strncasecmp(value.c_str(), scheme, n) != 0)
        return false;
    if (value.size() > n && value[n] != ' ' && value[n] != '\t' && value[n] != ',')
        return false;
    rest = n;
    return true;
}

}  // namespace

bool HttpHeaderValue(const std::string& line, const char* field, std::string& value)
{
    const size_t n = strlen(field);
    if (line.size() <= n || strncasecmp(line.c_str(), field, n) != 0 || line[n] != ':')
        return false;
    const size_t b = line.find_first_not_of(" \t", n + 1);
    const size_t e = line.find_last_not_of(" \t\r\n");
    value = b == std::string::npos || e < b ? std::string() : line.substr(b, e - b + 1);
    return true;
}

bool HttpNoteChallenge(const std::string& line, std::vector<std::string>& challenges)
{
    if (line.compare(0, 5, "HTTP/") == 0) {
        challenges.clear();
        return true;
    }
    std::string value;
    if (challenges.size() < 8 && HttpHeaderValue(line, "WWW-Authenticate", value))
        challenges.push_back(std::move(value));
    return false;
}

bool HttpOffersScheme(const std::vector<std::string>& challenges, const char* scheme)
{
    size_t rest = 0;
    for (const std::string& v : challenges)
        if (SchemeIs(v, scheme, rest))
            return true;
    return false;
}

std::string HttpSchemeToken(const std::vector<std::string>& challenges, const char* scheme)
{
    size_t rest = 0;
    for (const std::string& v : challenges) {
        if (!SchemeIs(v, scheme, rest))
            continue;
        const size_t b = v.find_first_not_of(" \t", rest);
        if (b != std::string::npos && v[b] != ',')
            return v.substr(b, v.find_first_of(" \t,", b) - b);
    }
    return std::string();
}

HttpNtlmResult HttpNtlmLogin(const char* scheme, INtlmInitiator& ntlm, int maxRequests, const HttpAuthSend& send,
                             HttpAuthLeg& leg, std::string& why)
{
    const std::string prefix = std::string("Authorization: ") + scheme + " ";
    int sent = 0;
    while (sent < maxRequests) {
        ++sent;
        if (!send(prefix + ntlm.NegotiateToken(), leg))
            return HttpNtlmResult::NoReply;
        if (leg.status != 401)
            return HttpNtlmResult::Replied;  // let in at once, or an answer that is no challenge
        const std::string challenge = HttpSchemeToken(leg.challenges, scheme);
        if (challenge.empty())
            continue;  // a bare offer: the server did not take the negotiate token up
        const std::string answer = ntlm.AuthenticateToken(challenge);
        if (answer.empty()) {
            why = "the server's NTLM challenge cannot be read";
            return HttpNtlmResult::Unusable;
        }
        if (sent == maxRequests)
            break;
        ++sent;
        if (!send(prefix + answer, leg))
            return HttpNtlmResult::NoReply;
        // On the connection that carried the challenge the reply is the server's verdict; on a
        // new one the server never saw the handshake the answer belongs to.
        if (leg.status != 401 || !leg.newConnection)
            return HttpNtlmResult::Replied;
    }
    why = "the server's login did not complete within " + std::to_string(maxRequests) + " requests";
    return HttpNtlmResult::Incomplete;
}

}  // namespace kestrin
