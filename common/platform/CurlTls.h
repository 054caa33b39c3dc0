#pragma once
// What every libcurl client of the system shares (the stand-in for WinHTTP's set-up): the
// library's one-time initialisation, server verification against a given store (for the
// system's outbound connections the outbound store: system CA bundle plus trust folder) with
// the host name checked or by a pinned certificate fingerprint, the abort of a transfer when its
// owner's stop flag is set, and the bound on a transfer's authentication rounds.
#include <atomic>
#include <cstdint>

typedef void CURL;
typedef struct x509_store_st X509_STORE;

namespace kestrin {

// Initialises libcurl once per process; true when that succeeded.
bool CurlGlobalInit();

// Verifies the server of the handle's transfers. Without a pin (null or empty) its certificate
// must chain to store (only its certificates count) and name the host; a null store fails every
// TLS handshake. A pin is the SHA-256 fingerprint of the server's certificate (hex digits, any
// case, separators ignored) and decides alone: the certificate with that fingerprint is taken
// whatever its chain or name (a self-signed server), any other is refused, and the store is not
// consulted. The store and the pin's text must outlive the handle's transfers.
void CurlVerifyWithStore(CURL* curl, X509_STORE* store, const char* pinnedFingerprint = nullptr);

// Makes the handle's transfers end (CURLE_ABORTED_BY_CALLBACK) as soon as *stop is non-zero;
// libcurl's progress callback looks at the flag. A null flag never aborts.
void CurlAbortOnFlag(CURL* curl, const std::atomic<uint32_t>* stop);

// The most authentication rounds (requests after the first) one transfer makes: enough for
// NTLM's and Negotiate's exchanges and for a scheme chosen from the server's offer, few enough
// that a server which starts the exchange over on every request (NTLM behind a front end that
// closes each connection) cannot keep a transfer going.
constexpr long kCurlMaxAuthRounds = 4;

// Bounds the handle's authentication rounds to kCurlMaxAuthRounds and follows no redirect.
// libcurl counts a round as a redirect; a transfer that reaches the bound ends with the code
// CurlLoginIncomplete recognises.
void CurlBoundAuthRounds(CURL* curl);

// True when a transfer of a handle set up by CurlBoundAuthRounds ended because the server's login
// did not complete within the bound.
bool CurlLoginIncomplete(int curlCode);

// True when the handle's last transfer opened a connection for itself rather than reusing one
// that an earlier transfer of the handle left open.
bool CurlOpenedConnection(CURL* curl);

}  // namespace kestrin
