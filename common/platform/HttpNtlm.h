#pragma once
// NTLM over HTTP, as every client of the system speaks it (the AirWatch client, the console's
// MDM connection test and the WinRM probe), with the system's own NTLMv2 initiator: the
// negotiate token goes out in "Authorization: <scheme> <token>", the server's challenge comes
// back in a 401's "WWW-Authenticate: <scheme> <token>", and the authenticate token answering it
// goes out with the next request. The scheme is "NTLM", or "Negotiate" for a server that takes
// raw NTLM tokens under that name (a WinRM listener).
//
// NTLM authenticates a connection, so the legs of one login must go on one connection. The
// transfer itself belongs to the caller (its URL, body, headers, time limits and stop); it sends
// its request once per leg with the Authorization line it is given and says whether the request
// had to open a new connection. An authenticate token that went out on a new connection (the
// server or a front end closed the one that carried the challenge) cannot complete the login,
// nor can a negotiate token that the server answers with a bare offer: the login then starts
// again, up to a bound on requests, and ends as a login that did not complete.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrin {

// The initiating side of NTLM for one login: the negotiate token, then the authenticate token
// answering the server's challenge (both Base64 texts as the Authorization header carries them).
// An empty authenticate token: the challenge cannot be read.
class INtlmInitiator {
public:
    virtual ~INtlmInitiator() = default;
    virtual std::string NegotiateToken() = 0;
    virtual std::string AuthenticateToken(const std::string& challenge) = 0;
};

// Makes an initiator for an account ("DOMAIN\user", "user@dns.domain" or a plain name); null
// when the account cannot authenticate with NTLM (its name or password is not UTF-8).
using NtlmInitiatorFactory = std::unique_ptr<INtlmInitiator> (*)(const std::string& account,
                                                                const std::string& password);

// Whether a header line names the field (case-insensitive) and, if so, its value trimmed.
bool HttpHeaderValue(const std::string& line, const char* field, std::string& value);

// Keeps the WWW-Authenticate values of the last response from the header lines a transfer's
// header callback sees: a status line starts over (libcurl may run several responses, an interim
// one or an authentication round, inside one transfer), and at most 8 values are kept. True when
// the line is a status line.
bool HttpNoteChallenge(const std::string& line, std::vector<std::string>& challenges);

// Whether the WWW-Authenticate values offer the scheme (bare or with a token).
bool HttpOffersScheme(const std::vector<std::string>& challenges, const char* scheme);

// The token of a "<scheme> <token>" value among WWW-Authenticate values, or empty.
std::string HttpSchemeToken(const std::vector<std::string>& challenges, const char* scheme);

// What one request of a login brought back.
struct HttpAuthLeg {
    long status = 0;                      // the HTTP status
    std::vector<std::string> challenges;  // the reply's WWW-Authenticate values
    bool newConnection = false;           // the request went out on a connection opened for it
};

// Sends the request once with the given header line ("Authorization: <scheme> <token>") and
// fills leg. False when no reply came (the caller keeps why); the login ends there.
using HttpAuthSend = std::function<bool(const std::string& authorization, HttpAuthLeg& leg)>;

enum class HttpNtlmResult {
    Replied,     // the server answered the login: leg holds the reply (a 401 refuses it)
    NoReply,     // a request got no reply
    Unusable,    // the server's challenge cannot be answered
    Incomplete,  // maxRequests requests went out and no login completed
};

// One NTLM login carrying the caller's request, in at most maxRequests requests. leg holds the
// last reply; why says what went wrong for Unusable and Incomplete.
HttpNtlmResult HttpNtlmLogin(const char* scheme, INtlmInitiator& ntlm, int maxRequests, const HttpAuthSend& send,
                             HttpAuthLeg& leg, std::string& why);

}  // namespace kestrin
