#pragma once
// COpenLdap: the agent's XML API server ("OpenLdapLink" in its log texts). Other systems
// connect over TLS with a client certificate, send <uid-message> requests and get one
// <uid-response> per request on the same connection. Requests answered with code 0 are
// forwarded to the firewalls as XML API log batches; connection states go to the console.
//
// Threads: the server thread accepts, counts (at most 100) and reaps connections; each
// connection has its own thread that runs the TLS handshake, frames requests and writes
// replies. The request processor runs on those threads (and on the VM sources' jobs); the
// mapping table and the registered-address store take their own locks.
#include "KaService/Service/Neighbours.h"
#include "KaService/XmlApi/XmlApiRequests.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"
#include "common/runtime/qrv_alloc.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
struct XmlApiThreadInfo;

// Reply codes.
enum KaOpenLdapCode : int {
    KA_OPENLDAP_CODE_SUCCESS = 0,
    KA_OPENLDAP_CODE_FORMAT = 1,
    KA_OPENLDAP_CODE_OVERFLOW = 2,
    KA_OPENLDAP_CODE_NUMBER = 3,
};

constexpr uint32_t KA_XMLAPI_MAX_CONNECTIONS = 100;
constexpr size_t KA_XMLAPI_READ_SIZE = 1999;
constexpr size_t KA_XMLAPI_MAX_PREAMBLE = 2048;     // received text without "<uid-message>"
constexpr size_t KA_XMLAPI_MAX_REQUEST = 6000000;   // received text without "</uid-message>"
constexpr uint32_t KA_XMLAPI_RECV_TIMEOUT_MS = 600000;
constexpr uint32_t KA_XMLAPI_SEND_TIMEOUT_MS = 1000;
// A TLS handshake must finish within this time, so silent peers cannot hold every slot.
constexpr uint32_t KA_XMLAPI_HANDSHAKE_TIMEOUT_MS = 30000;

// The framing of one connection's received text into <uid-message> requests.
struct XmlApiFramer {
    // Calls onRequest for every complete request, in order, with its text (from its start tag
    // to its end tag) and the length of received text it ends (what is forwarded: anything
    // before the start tag included); the bytes after it stay for the next request. Calls
    // onLimit with code 1 (more than 2048 bytes without a start tag) or 2 (more than 6000000
    // bytes without an end tag) and drops the text; and with code 1 for an end tag that comes
    // before any start tag, dropping the text up to it and framing on with the rest. Returns
    // the number of requests and such answers, or -1 when text without a start tag is held.
    int Take(const std::function<void(const std::string&, size_t)>& onRequest,
             const std::function<void(int)>& onLimit);

    std::string m_received;  // bytes received since the last complete request
    // Where the search for the end tag goes on: bytes before it were searched already, so a
    // large request is not scanned again from its start after every read.
    size_t m_endSearchFrom = 0;
};

// The reply text of a code with its payload (empty, or the "  <payload>\n"... block).
std::string XmlApiBuildReply(int code, const std::string& payload);

class COpenLdap final : public CKaBase, public COpenLdapIf {
public:
    // A constructed server (state 0, no store), or null.
    static COpenLdap* CreateInstance();
    ~COpenLdap() override;

    int Init() override;
    int Start() override;
    int Stop() override;
    void Cleanup() override;

    // Processes one document; see XmlApiProcessUidMessage.
    int ProcessUidMessage(const char* text, std::string& reply, uint32_t threadId, int cacheFile,
                          const char* source) override;
    // Posts an accepted request's whole text to every firewall that asked for the full table.
    // 0 posted, -1 otherwise (also for a text longer than 6000000 bytes).
    int ForwardToDevices(const char* text, size_t length) override;
    // Posts "Connected" or "Disconnected" (with " (XML API)") for a connection to the console.
    int PostConnectionStatus(const std::string& peerAddress, const std::string& peerPort,
                             int disconnected);

    // The mapping table's view.
    std::string GetHipReportsDir() const override { return m_ctx.m_hipReportsDir; }
    void HipReportProc(qrv_obj* hipReport, const char* user, const char* address) override;
    // The service object's and the firewall link's view.
    void SaveRegisteredAddresses() override;
    void SaveChangedRegisteredAddresses() override;
    std::string GetDynGroupsDir() const override { return m_ctx.m_dynGroupsDir; }
    void RefreshStatus() override { m_bRefreshStatus = 1; }

    // The TLS context connections are made from: the firewall link's (a reference is taken;
    // any thread). A connection accepted while there is none is closed.
    void SetTlsContext(SSL_CTX* ctx) override;
    // The bound IPv4 port (tests listen on port "0").
    uint16_t GetListenPort() const;

    qrv_alloc_stats* m_alloc = nullptr;  // not owned; set before Init (own record when null)
    std::string m_installDir;            // ends in "/"; from the service object when empty
    std::string m_strDynGroupsDir;
    std::string m_strHipReportsDir;
    std::atomic<uint8_t> m_bRefreshStatus{0};
    qrv_regip_store* m_pRegIps = nullptr;  // owned
    std::atomic<int32_t> m_state{0};
    // Limits that tests shorten.
    uint32_t m_recvTimeoutMs = KA_XMLAPI_RECV_TIMEOUT_MS;
    uint32_t m_handshakeTimeoutMs = KA_XMLAPI_HANDSHAKE_TIMEOUT_MS;

private:
    friend struct XmlApiThreadInfo;
    COpenLdap() = default;

    void ServerThread();
    int AcceptXmlApiConnection(int sock, const struct sockaddr* peer);
    void ReapConnections();
    void StopAllConnections();
    void ConnectionThread(const std::shared_ptr<XmlApiThreadInfo>& info);

    qrv_alloc_stats m_ownAlloc{};
    XmlApiContext m_ctx;
    // Guards m_sslCtx only: set from the main thread, taken by each connection thread.
    std::mutex m_sslCtxLock;
    SSL_CTX* m_sslCtx = nullptr;
    int m_sockListen4 = -1;
    int m_sockListen6 = -1;
    std::unique_ptr<kestrin::Event> m_evStop;
    std::unique_ptr<kestrin::Semaphore> m_smCliStop;
    std::unique_ptr<kestrin::Thread> m_hServerThread;

    // The server thread's own: slot table, connection count, high-water mark.
    std::array<std::shared_ptr<XmlApiThreadInfo>, KA_XMLAPI_MAX_CONNECTIONS> m_slots;
    uint32_t m_connCount = 0;
    uint32_t m_slotMark = 0;
    uint32_t m_timeouts = 0;
    // Set by a connection thread just before it releases m_smCliStop; cleared when reaped.
    std::array<std::atomic<uint8_t>, KA_XMLAPI_MAX_CONNECTIONS> m_threadDone{};
};
