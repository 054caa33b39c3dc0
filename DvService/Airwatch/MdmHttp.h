#pragma once
// The HTTPS GET of the AirWatch client over libcurl: the session (made on first use and kept:
// the trust store and a connection cache shared by all requests) and one transfer at a time per
// call, any number of calls at once.
//
// Trust: the server's certificate must chain to a CA of the system's CA bundle or of the trust
// folder (<system>/trust/) and name the host, or, when the connection pins a fingerprint, be the
// certificate with that fingerprint (whatever its chain or name); nothing else is trusted. The
// pin is the configuration's, the same for every request of a session (connections and TLS
// sessions are shared). A request makes at most a few authentication rounds (kCurlMaxAuthRounds)
// and then ends as a login that did not complete. NTLM, and Negotiate with NTLM's tokens as a
// Windows client without Kerberos sends them, is answered by the system's own NTLMv2 initiator
// (HttpNtlm.h; the user name may be "DOMAIN\user", names and passwords are Unicode), its legs on
// one connection of the request's own; every other scheme is libcurl's. A transfer ends when the
// caller's stop flag is set (the progress callback and the transfer loop look at it at least
// every 100 ms), when no reply
// byte came for the receive time-out, or when the reply body outgrows the body limit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

typedef void CURLSH;
typedef struct x509_store_st X509_STORE;

// Where and as whom one request goes.
struct MdmConnection {
    std::string serverAddress;  // host name or address, optionally with ":port" (see MdmServerUrl)
    std::string urlPath;        // path and query, as the URL file gives it
    int secure = 1;             // always HTTPS
    std::string userName;
    std::string password;
    std::string certFingerprint;  // SHA-256 of a self-signed server's certificate, hex; empty: none
};

// Authentication schemes, as bits (the servers' offers and the scheme to use).
enum MdmAuthScheme : uint32_t {
    MDM_AUTH_BASIC = 1,
    MDM_AUTH_NTLM = 2,
    MDM_AUTH_PASSPORT = 4,
    MDM_AUTH_DIGEST = 8,
    MDM_AUTH_NEGOTIATE = 16,
};

// What one transfer brought back.
struct MdmReply {
    int curlCode = 0;           // 0 when a reply came
    long status = 0;            // the HTTP status
    uint32_t serverSchemes = 0;  // offered in WWW-Authenticate
    uint32_t proxySchemes = 0;   // offered in Proxy-Authenticate
    std::string body;
    std::string error;          // why the transfer failed
    bool tooLarge = false;      // the body outgrew the limit
    bool stopped = false;       // ended by the stop flag
    bool certRefused = false;   // the server's certificate was not accepted
    bool loginIncomplete = false;  // the server's login took more rounds than a request may make
};

class MdmHttpSession {
public:
    MdmHttpSession() = default;
    ~MdmHttpSession();
    MdmHttpSession(const MdmHttpSession&) = delete;
    MdmHttpSession& operator=(const MdmHttpSession&) = delete;

    // Makes the session when there is none: true when it exists.
    bool Open();
    // Frees the session; no transfer may run.
    void Close();

    // One GET with the tenant-code and accept headers and the credentials under the server
    // scheme (and the proxy scheme, 0 for none). Fills reply; true when an HTTP reply came (for
    // NTLM and Negotiate: the reply to the whole login, a 401 when the server refused it or its
    // challenge cannot be answered).
    bool Get(const MdmConnection& conn, const std::string& tenantCode, uint32_t serverScheme, uint32_t proxyScheme,
             const std::atomic<uint32_t>* stop, MdmReply& reply);

    // Settings: the server's port, the time-outs and the body limit.
    int m_port = 443;
    uint32_t m_connectTimeoutMs = 60000;
    uint32_t m_receiveTimeoutMs = 30000;
    size_t m_maxBody = 64u << 20;

private:
    std::mutex m_openLock;  // guards making and freeing the session; held for no transfer
    X509_STORE* m_store = nullptr;
    CURLSH* m_share = nullptr;
    // The share handle's own locks, one per kind of shared data.
    std::mutex m_shareLocks[8];
    static void ShareLock(void* handle, int data, int access, void* arg);
    static void ShareUnlock(void* handle, int data, void* arg);
};

// The first of Negotiate, NTLM, Passport and Digest among the offered schemes, or 0.
uint32_t MdmPickScheme(uint32_t offered);

// The HTTPS URL of a path on the configured server. The server address is read as the console's
// connection test reads it: a host name or IPv4 address with an optional ":port", a bracketed
// IPv6 address with an optional ":port", or a bare IPv6 address; without a port defaultPort is
// used.
std::string MdmServerUrl(const std::string& serverAddress, int defaultPort, const std::string& path);
