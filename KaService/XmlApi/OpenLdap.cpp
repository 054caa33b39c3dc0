/*
 * Runs the XML API server: a server thread listens on IPv4 and IPv6 sockets, admits peers that
 * pass the access list and the connection limit, and gives each one a slot and its own thread. A
 * connection thread completes the TLS handshake, requires a peer certificate, and feeds the bytes
 * it reads to a framer. The framer cuts out each uid-message, which is processed, answered with a
 * uid-response and, when accepted, forwarded to the devices. When a connection thread ends it sets
 * its slot's done flag and releases a semaphore, and the server thread then joins it and frees the
 * slot. Calls go Init, Start, Stop, Cleanup.
 */
#include "KaService/XmlApi/OpenLdap.h"

#include "KaService/Service/Acl.h"
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "common/runtime/ListenSocket.h"
#include "KaService/XmlApi/RegIps.h"
#include "KaService/XmlApi/XmlApiError.h"
#include "KaService/Service/ServiceGlobals.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A request runs from this tag through the end tag; bytes before the start tag are kept and
// forwarded with the request.
constexpr const char* kStartTag = "<uid-message>";
constexpr const char* kEndTag = "</uid-message>";
// The server thread's wait slice; each slice that ends with nothing signalled counts as one
// time-out.
constexpr uint32_t kServerWaitMs = 200;
// Changed registered addresses are saved every 300 idle time-outs, so about once a minute when
// idle. Busy periods add no time-outs and so delay the save.
constexpr uint32_t kSaveEveryTimeouts = 300;
constexpr uint32_t kServerStopWaitMs = 3000;
constexpr uint32_t kConnStopWaitMs = 1000;
const char kForwardRefused[] = "text is not UTF-8 or holds a character XML does not allow";

uint64_t NowMs() { return kestrin::GetTickCount64(); }

// Waits for the socket to become readable (wantWrite false) or writable, at most ms. 1 ready,
// 0 timed out, -1 failed.
int WaitSocket(int fd, bool wantWrite, uint64_t ms)
{
    // revents starts at zero; only the one event asked for is watched.
    pollfd p{fd, static_cast<short>(wantWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        // poll takes an int of milliseconds, so the wait is capped at 0x7FFFFFFF ms. A wait of 0
        // only checks readiness.
        int rc = poll(&p, 1, static_cast<int>(std::min<uint64_t>(ms, 0x7FFFFFFF)));
        if (rc < 0 && errno == EINTR)
            continue;
        // POLLERR or POLLHUP also make rc positive, so they count as ready; the next SSL call then
        // reports the failure.
        return rc > 0 ? 1 : rc;
    }
}

}  // namespace

// One accepted connection. Shared by the server thread (slot table) and the connection's own
// thread, which holds a reference until it ends, so a record never disappears under its thread.
struct XmlApiThreadInfo {
    // The server whose ProcessUidMessage and ForwardToDevices handle this connection's requests.
    COpenLdap* m_server = nullptr;
    int m_socket = -1;
    std::string m_peerAddress;
    std::string m_peerPort;
    std::unique_ptr<kestrin::Thread> m_thread;
    // Set by the connection thread at its start and passed to ProcessUidMessage with every
    // request.
    std::atomic<uint32_t> m_threadId{0};
    // Index into the server's m_slots and m_threadDone tables.
    uint32_t m_slot = 0;
    SSL* m_ssl = nullptr;  // the connection thread's own
    // 0 while running, 1 once RequestStop has run, 2 after the connection thread has finished its
    // work.
    std::atomic<int32_t> m_stopState{0};
    // Byte count of the last SSL_read, kept only for the warning log in CheckMessage.
    int m_lastRead = 0;
    XmlApiFramer m_framer;
    // One byte more than a read can fill, so the data can be NUL-terminated.
    char m_readBuf[KA_XMLAPI_READ_SIZE + 1];

    // Runs when the last shared_ptr goes, either the slot table's or the connection thread's. It
    // frees an SSL object the thread did not free and closes the socket.
    ~XmlApiThreadInfo()
    {
        if (m_ssl != nullptr)
            SSL_free(m_ssl);
        if (m_socket >= 0)
            close(m_socket);
    }

    // The "address : port" form, which PostConnectionStatus also uses.
    std::string ConnText() const { return m_peerAddress + " : " + m_peerPort; }
    int TlsAccept(uint32_t timeoutMs);
    int CheckPeerCertificate();
    void CheckMessage();
    void SendReply(int code, const std::string& payload);
    // Asks the thread to end: its socket is shut down, so its blocking calls fail.
    void RequestStop();
    // RequestStop, then waits until the thread has ended.
    void Stop();
};

// The code indexes kMessages, so it must be 0, 1 or 2; SendReply checks it against
// KA_OPENLDAP_CODE_NUMBER first. For example, code 1 with an empty payload gives <code>1</code>
// and <message>format error</message>, then the closing tag. The payload is copied verbatim, so it
// must already be indented XML.
std::string XmlApiBuildReply(int code, const std::string& payload)
{
    static const char* const kMessages[] = {"success", "format error", "size overflow"};
    std::string out = "<uid-response>\n  <version>2.0</version>\n  <code>";
    out += std::to_string(code);
    out += "</code>\n  <message>";
    out += kMessages[code];
    out += "</message>\n";
    out += payload;
    out += "</uid-response>";
    return out;
}

int XmlApiThreadInfo::TlsAccept(uint32_t timeoutMs)
{
    // One deadline covers the whole handshake, however many read and write waits it needs.
    uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // Clearing the thread's error queue makes SSL_get_error reflect only this SSL_accept.
        ERR_clear_error();
        int rc = SSL_accept(m_ssl);
        if (rc == 1) {
            KA_LOG_INFO("XML api thread %d accept finished\r\n", static_cast<int>(m_slot));
            return 0;
        }
        int err = SSL_get_error(m_ssl, rc);
        uint64_t now = NowMs();
        // It retries only while the handshake wants I/O, time remains and no stop was asked for.
        // If the wait times out or fails, the step is logged as an accept error.
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && now < deadline &&
            m_stopState == 0) {
            if (WaitSocket(m_socket, err == SSL_ERROR_WANT_WRITE, deadline - now) > 0)
                continue;
        }
        // A TLS close or an EOF from the peer during the handshake is logged as a shutdown, not as
        // an error.
        if (err == SSL_ERROR_ZERO_RETURN || (rc == 0 && err == SSL_ERROR_SYSCALL)) {
            KA_LOG_INFO("XML api thread %d accept shutdown\r\n", static_cast<int>(m_slot));
            return -1;
        }
        KA_LOG_ERROR("XML api ssl %d accept error: %d-%d!\r\n", static_cast<int>(m_slot), err,
                     errno);
        return -1;
    }
}

int XmlApiThreadInfo::CheckPeerCertificate()
{
    // The get1 form adds a reference, which X509_free below drops.
    X509* cert = SSL_get1_peer_certificate(m_ssl);
    if (cert == nullptr) {
        KA_LOG_ERROR("XML api thread %d SSL no certificate\r\n", static_cast<int>(m_slot));
        return -1;
    }
    // Only the certificate's presence and readable subject and issuer names are checked here;
    // anything more is up to the TLS context.
    int rc = 0;
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (subject == nullptr) {
        KA_LOG_ERROR("XML api thread %d SSL get subject error %x!!!!\r\n",
                     static_cast<int>(m_slot), static_cast<unsigned>(ERR_get_error()));
        rc = -1;
    } else {
        KA_LOG_DEBUG("XML api thread %d SSL subject: %s\r\n", static_cast<int>(m_slot), subject);
        char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
        if (issuer == nullptr) {
            KA_LOG_ERROR("XML api thread %d SSL get issuer error %x!!!!\r\n",
                         static_cast<int>(m_slot), static_cast<unsigned>(ERR_get_error()));
            rc = -1;
        } else {
            KA_LOG_DEBUG("XML api thread %d SSL issuer: %s\r\n", static_cast<int>(m_slot), issuer);
            OPENSSL_free(issuer);
        }
        OPENSSL_free(subject);
    }
    X509_free(cert);
    return rc;
}

void XmlApiThreadInfo::SendReply(int code, const std::string& payload)
{
    // A code outside the range sends nothing; the connection continues.
    if (code < 0 || code >= KA_OPENLDAP_CODE_NUMBER) {
        kestrin::SetLastError(kestrin::ERROR_INVALID_PARAMETER);
        KA_CHECK(code < KA_OPENLDAP_CODE_NUMBER);
        return;
    }
    std::string reply = XmlApiBuildReply(code, payload);
    size_t done = 0;
    int rc = 0;
    // SSL_write may take part of the reply, so the loop resumes at the first byte not yet written.
    while (done < reply.size()) {
        ERR_clear_error();
        rc = SSL_write(m_ssl, reply.data() + done, static_cast<int>(reply.size() - done));
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        int err = SSL_get_error(m_ssl, rc);
        // The send time-out: a peer that takes no bytes for a second loses the reply.
        if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) &&
            WaitSocket(m_socket, err == SSL_ERROR_WANT_WRITE, KA_XMLAPI_SEND_TIMEOUT_MS) > 0)
            continue;
        // Any other failure drops the rest of the reply with a debug log; the read loop notices a
        // dead connection on its next read.
        KA_LOG_DEBUG("XML api thread %d SSL write code %d error: %d-%d!\r\n",
                     static_cast<int>(m_slot), code, rc, errno);
        return;
    }
}

// Returns the number of answers owed (requests plus limit answers), or -1 when no start tag is in
// the buffer and nothing was answered. Example: "junk</uid-message><uid-message>a</uid-message>"
// first gives a format answer and drops the first 18 bytes. The request that remains is then
// handed whole, and the result is 2.
int XmlApiFramer::Take(const std::function<void(const std::string&, size_t)>& onRequest,
                       const std::function<void(int)>& onLimit)
{
    int answered = 0;
    while (!m_received.empty()) {
        size_t start = m_received.find(kStartTag);
        // An end tag ahead of any start tag ends nothing: it is answered as a format error and
        // dropped with what precedes it, so the request that follows is framed whole.
        size_t stray = std::string_view(m_received).substr(0, start).find(kEndTag);
        if (stray != std::string::npos) {
            onLimit(KA_OPENLDAP_CODE_FORMAT);
            m_received.erase(0, stray + strlen(kEndTag));
            m_endSearchFrom = 0;
            ++answered;
            continue;
        }
        if (start == std::string::npos) {
            // With no start tag, up to KA_XMLAPI_MAX_PREAMBLE bytes are kept, since a start tag
            // may be split across reads. Beyond that, the whole buffer is answered as a format
            // error and dropped.
            if (m_received.size() > KA_XMLAPI_MAX_PREAMBLE) {
                onLimit(KA_OPENLDAP_CODE_FORMAT);
                m_received.clear();
                m_endSearchFrom = 0;
                return answered;
            }
            return answered > 0 ? answered : -1;
        }
        // Resumes the end-tag search where the previous partial buffer left off, so a large
        // request is not rescanned on every read.
        size_t from = std::max(start + strlen(kStartTag), m_endSearchFrom);
        size_t end = m_received.find(kEndTag, from);
        if (end == std::string::npos) {
            // The search restarts 13 bytes before the end so an end tag split across reads is
            // still found. With 100 bytes buffered it resumes at 87, the first place a tag not yet
            // complete could start.
            m_endSearchFrom = m_received.size() >= strlen(kEndTag)
                                  ? m_received.size() - strlen(kEndTag) + 1
                                  : 0;
            // A request still open past KA_XMLAPI_MAX_REQUEST bytes is answered as overflow and
            // dropped entirely, preamble included.
            if (m_received.size() > KA_XMLAPI_MAX_REQUEST) {
                onLimit(KA_OPENLDAP_CODE_OVERFLOW);
                m_received.clear();
                m_endSearchFrom = 0;
            }
            return answered;
        }
        m_endSearchFrom = 0;
        size_t stop = end + strlen(kEndTag);
        // The request text starts at its start tag. stop also counts the preamble, which is the
        // length the callback forwards. The erase comes after the callback because the callback
        // reads m_received for forwarding.
        onRequest(m_received.substr(start, stop - start), stop);
        m_received.erase(0, stop);
        ++answered;
    }
    return answered;
}

// Every complete request is answered in order; bytes after a request's end tag stay for the
// next one and are never forwarded with it.
void XmlApiThreadInfo::CheckMessage()
{
    int rc = m_framer.Take(
        [this](const std::string& request, size_t forwardLen) {
            std::string payload = "  <payload>\n";
            // Only the text from the start tag on is processed; the payload collects its entries.
            int result = m_server->ProcessUidMessage(request.c_str(), payload, m_threadId, 0,
                                                     nullptr);
            // What is forwarded also holds the text before the start tag: it must be XML
            // text as well, or the request is answered as a format error and kept back.
            if (result == 0 &&
                !qrv_xml_text_valid(std::string_view(m_framer.m_received.data(), forwardLen))) {
                KA_LOG_DEBUG("XML api thread %d request holds text XML does not allow\r\n",
                             static_cast<int>(m_slot));
                XmlApiAddErrorEntry(payload, 0, kForwardRefused, "");
                result = -1;
            }
            payload += "  </payload>\n";
            if (result == 0) {
                SendReply(KA_OPENLDAP_CODE_SUCCESS, payload);
                // The reply goes out before forwarding, and a forwarding failure does not change
                // the reply already sent.
                m_server->ForwardToDevices(m_framer.m_received.data(), forwardLen);
            } else {
                SendReply(KA_OPENLDAP_CODE_FORMAT, payload);
            }
        },
        [this](int code) { SendReply(code, std::string()); });
    // This fires on each read while the buffer holds only text before any start tag.
    if (rc < 0)
        KA_LOG_WARN("XML api thread %d receive message without <uid-message> tag (len: %d)!\r\n",
                    static_cast<int>(m_slot), m_lastRead);
}

void XmlApiThreadInfo::RequestStop()
{
    int32_t expected = 0;
    // Shutting the socket down makes a read, write or handshake wait fail at once.
    if (m_stopState.compare_exchange_strong(expected, 1) && m_socket >= 0)
        shutdown(m_socket, SHUT_RDWR);
}

void XmlApiThreadInfo::Stop()
{
    RequestStop();
    if (m_thread == nullptr)
        return;
    // It joins in 1-second waits without limit; only the first two time-outs are logged.
    for (int attempt = 0;; ++attempt) {
        if (m_thread->Join(kConnStopWaitMs) == kestrin::WAIT_OBJECT_0) {
            KA_LOG_INFO("XML api thread %d stops.\r\n", static_cast<int>(m_slot));
            return;
        }
        // A thread busy past the wait (a request held up by a lock) still uses the server
        // and its record: it is waited for until it ends, never left running.
        if (attempt < 2)
            KA_LOG_ERROR("XML api thread %d stops timeout!\r\n", static_cast<int>(m_slot));
    }
}

// Returns null when allocation fails.
COpenLdap* COpenLdap::CreateInstance() { return new (std::nothrow) COpenLdap(); }

COpenLdap::~COpenLdap()
{
    if (m_sslCtx != nullptr)
        SSL_CTX_free(m_sslCtx);
}

void COpenLdap::SetTlsContext(SSL_CTX* ctx)
{
    // The new context gets its own reference before the swap. The old one is freed outside the
    // lock, so a connection thread creating its SSL object is never held up by the free.
    if (ctx != nullptr)
        SSL_CTX_up_ref(ctx);
    SSL_CTX* old;
    {
        std::lock_guard<std::mutex> hold(m_sslCtxLock);
        old = m_sslCtx;
        m_sslCtx = ctx;
    }
    if (old != nullptr)
        SSL_CTX_free(old);
}

// Returns 0 when there is no IPv4 listening socket or its address cannot be read.
uint16_t COpenLdap::GetListenPort() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (m_sockListen4 < 0 || getsockname(m_sockListen4, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

int COpenLdap::Init()
{
    // Cleanup skips releasing sockets and thread handles while m_state is 0, that is, before Init.
    m_state = 1;
    if (m_alloc == nullptr)
        m_alloc = &m_ownAlloc;
    if (m_installDir.empty()) {
        if (g_pKaService != nullptr && !g_pKaService->m_installDir.empty())
            m_installDir = g_pKaService->m_installDir;
        else
            kestrin::GetInstallDir(m_installDir);
    }
    m_evStop = kestrin::Event::Create(false, false);
    if (!KA_CHECK(m_evStop))
        return -1;
    // Counts ended connection threads; each one releases it once, up to the connection limit.
    m_smCliStop = kestrin::Semaphore::Create(0, KA_XMLAPI_MAX_CONNECTIONS);
    if (!KA_CHECK(m_smCliStop))
        return -1;
    OPENSSL_init_ssl(0, nullptr);
    // The install directory is joined without a separator, so these paths need it to end with one.
    m_strDynGroupsDir = m_installDir + "dyngroups";
    m_strHipReportsDir = m_installDir + "hip-reports";
    // If construction fails, Init still returns 0, and ProcessUidMessage then answers every
    // request with -1.
    m_pRegIps = qrv_kestrin_xmlapi_regip_construct(m_alloc, m_installDir);
    m_ctx.m_alloc = m_alloc;
    m_ctx.m_regIps = m_pRegIps;
    m_ctx.m_installDir = m_installDir;
    m_ctx.m_dynGroupsDir = m_strDynGroupsDir;
    m_ctx.m_hipReportsDir = m_strHipReportsDir;
    if (m_pRegIps != nullptr)
        qrv_kestrin_xmlapi_regip_load(&m_ctx);
    return 0;
}

int COpenLdap::Start()
{
    kestrin::MakeDirs(m_strDynGroupsDir);
    kestrin::MakeDirs(m_strHipReportsDir);
    // With the XML API off, no socket is opened, but the server thread still runs to answer stop
    // events.
    if (g_pCfg != nullptr && g_pCfg->m_general.m_bXmlApiEnabled) {
        const char* port = g_pCfg->m_general.m_strXmlApiPort.c_str();
        int ev = -1;
        if (CreateListenSocket(AF_INET, port, &m_sockListen4, &ev, KA_SOCKET_TCP, 0) != 0) {
            m_sockListen4 = -1;
            KA_LOG_ERROR("Failed to setup listening sockets for XML API.\r\n");
            return -1;
        }
        // Tests ask for port "0": the IPv6 socket then takes the port IPv4 was given.
        std::string port6 = port;
        if (port6 == "0")
            port6 = std::to_string(GetListenPort());
        // Failure here is only logged; the server still runs on IPv4.
        if (CreateListenSocket(AF_INET6, port6.c_str(), &m_sockListen6, &ev, KA_SOCKET_TCP, 0) != 0) {
            m_sockListen6 = -1;
            KA_LOG_INFO("Cannot setup IPv6 sockets for XML API. Please enable IPv6 in Windows to "
                        "support IPv6 connectivity to Kestrin agent.\r\n");
        }
    }
    m_hServerThread = kestrin::Thread::Start([this] { ServerThread(); });
    if (m_hServerThread == nullptr) {
        KA_LOG_ERROR("Server thread creation error!!!!\r\n");
        return -1;
    }
    m_state = 2;
    return 0;
}

void COpenLdap::ServerThread()
{
    KA_LOG_DEBUG("XML API Server thread started.\r\n");
    // The tables are reset on the server thread before any connection exists, since only this
    // thread changes them.
    m_slots.fill(nullptr);
    for (auto& f : m_threadDone)
        f = 0;
    m_connCount = 0;
    m_slotMark = 0;
    m_timeouts = 0;

    kestrin::FdWaitable listen4(m_sockListen4);
    kestrin::FdWaitable listen6(m_sockListen6);
    // roles runs parallel to objects, so the index the wait returns selects the role.
    enum Role { LISTEN4, STOP, CLISTOP, LISTEN6 };
    std::vector<kestrin::Waitable*> objects;
    std::vector<Role> roles;
    if (g_evStop != nullptr) {
        objects.push_back(g_evStop);  // the service stops: every connection ends
        roles.push_back(STOP);
    }
    if (m_sockListen4 >= 0) {
        objects.push_back(&listen4);
        roles.push_back(LISTEN4);
    }
    // The server's own stop event and the semaphore are always waited on, whether or not a socket
    // is open.
    objects.push_back(m_evStop.get());
    roles.push_back(STOP);
    objects.push_back(m_smCliStop.get());
    roles.push_back(CLISTOP);
    if (m_sockListen6 >= 0) {
        objects.push_back(&listen6);
        roles.push_back(LISTEN6);
    }

    for (;;) {
        uint32_t rc = kestrin::WaitForMultiple(std::span<kestrin::Waitable* const>(objects),
                                               kServerWaitMs);
        if (rc == kestrin::WAIT_TIMEOUT) {
            // A set refresh flag re-posts Connected for each open slot. It is read only on idle
            // time-outs, so posting can be delayed while events keep arriving.
            if (m_bRefreshStatus.exchange(0) != 0) {
                for (auto& info : m_slots) {
                    if (info != nullptr)
                        PostConnectionStatus(info->m_peerAddress, info->m_peerPort, 0);
                }
            }
            if (++m_timeouts % kSaveEveryTimeouts == 0 && m_pRegIps != nullptr &&
                m_pRegIps->m_changed)
                qrv_kestrin_xmlapi_regip_save(m_pRegIps);
            continue;
        }
        // An index past the list is a wait failure; all connections are stopped and the thread
        // ends.
        if (rc >= objects.size()) {
            KA_LOG_ERROR("XML api server thread wait return %d with error %d!\r\n",
                         static_cast<int>(rc), static_cast<int>(kestrin::GetLastError()));
            StopAllConnections();
            return;
        }
        switch (roles[rc]) {
        case STOP:
            StopAllConnections();
            return;
        case CLISTOP:
            ReapConnections();
            break;
        case LISTEN4:
        case LISTEN6: {
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            int listenFd = roles[rc] == LISTEN4 ? m_sockListen4 : m_sockListen6;
            int sock = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (sock < 0) {
                // The readiness seen by the wait may be gone by the time accept4 runs, so EAGAIN
                // is not logged.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    KA_LOG_ERROR("Socket server accept error: %d!\r\n", errno);
                break;
            }
            // If admission fails, the socket is closed here; if it succeeds, the record owns it.
            if (AcceptXmlApiConnection(sock, reinterpret_cast<sockaddr*>(&peer)) != 0)
                close(sock);
            break;
        }
        }
    }
}

int COpenLdap::AcceptXmlApiConnection(int sock, const sockaddr* peer)
{
    // Address families other than IPv4 and IPv6 keep this text and port 0.
    char addr[64] = "Unknown AF";
    int port = 0;
    if (peer->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(peer);
        qrv_ipv4_to_str(reinterpret_cast<const uint8_t*>(&in->sin_addr), addr, sizeof(addr));
        port = ntohs(in->sin_port);
    } else if (peer->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        qrv_ip_to_str(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), addr, sizeof(addr));
        port = ntohs(in6->sin6_port);
    }
    std::string portText = std::to_string(port);
    std::string conn = std::string(addr) + " : " + portText;
    if (!CheckAcl(peer)) {
        KA_LOG_INFO("New connection %s is denied by access control list.\r\n", conn.c_str());
        return -1;
    }
    KA_LOG_INFO("New xml api connection %s:%d.\r\n", addr, port);
    // The count is raised first, and every later failure path lowers it again.
    if (++m_connCount > KA_XMLAPI_MAX_CONNECTIONS) {
        KA_LOG_WARN("Max xml api connection reached!\r\n");
        --m_connCount;
        return -1;
    }
    uint32_t slot = 0;
    // The lowest free slot is taken.
    while (slot < KA_XMLAPI_MAX_CONNECTIONS && m_slots[slot] != nullptr)
        ++slot;
    auto info = std::make_shared<XmlApiThreadInfo>();
    if (slot >= KA_XMLAPI_MAX_CONNECTIONS || info == nullptr) {
        --m_connCount;
        return -1;
    }
    // The connection's I/O waits with poll, so its socket is non-blocking.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        KA_LOG_ERROR("Socket ctrl error: %d!!!!\r\n", errno);
        --m_connCount;
        return -1;
    }
    info->m_server = this;
    info->m_slot = slot;
    info->m_peerAddress = addr;
    info->m_peerPort = portText;
    info->m_socket = sock;
    m_slots[slot] = info;
    // m_slotMark stays one past the highest slot in use and bounds the loops in ReapConnections
    // and StopAllConnections.
    if (slot >= m_slotMark)
        m_slotMark = slot + 1;
    KA_LOG_INFO("XML api thread %d from %s is started.\r\n", static_cast<int>(slot), conn.c_str());
    PostConnectionStatus(info->m_peerAddress, info->m_peerPort, 0);
    // The lambda holds its own shared_ptr, so the record outlives the slot table's reference while
    // the thread runs.
    info->m_thread = kestrin::Thread::Start([this, info] { ConnectionThread(info); });
    if (info->m_thread == nullptr) {
        // The socket is handed back to the caller, so the destructor must not close it too.
        info->m_socket = -1;  // the caller closes it
        m_slots[slot] = nullptr;
        --m_connCount;
        PostConnectionStatus(info->m_peerAddress, info->m_peerPort, 1);
        return -1;
    }
    return 0;
}

void COpenLdap::ConnectionThread(const std::shared_ptr<XmlApiThreadInfo>& info)
{
    info->m_threadId = kestrin::CurrentThreadId();
    int slot = static_cast<int>(info->m_slot);
    {
        // SSL_new takes its own reference on the context.
        std::lock_guard<std::mutex> hold(m_sslCtxLock);
        // With no context set, the thread logs an error and ends at once, and the peer is
        // disconnected.
        info->m_ssl = m_sslCtx != nullptr ? SSL_new(m_sslCtx) : nullptr;
    }
    if (info->m_ssl == nullptr) {
        KA_LOG_ERROR("XML api thread %d SSL new error %x!\r\n", slot,
                     static_cast<unsigned>(ERR_get_error()));
    } else if (SSL_set_fd(info->m_ssl, info->m_socket) == 1 &&
               info->TlsAccept(m_handshakeTimeoutMs) == 0 && info->CheckPeerCertificate() == 0) {
        // The receive time-out is measured from the last data received, not from each wait.
        uint64_t lastData = NowMs();
        while (info->m_stopState == 0) {
            ERR_clear_error();
            int n = SSL_read(info->m_ssl, info->m_readBuf, static_cast<int>(KA_XMLAPI_READ_SIZE));
            if (n > 0) {
                info->m_readBuf[n] = '\0';
                info->m_lastRead = n;
                // A zero byte ends this read's contribution.
                info->m_framer.m_received.append(info->m_readBuf, strnlen(info->m_readBuf, n));
                info->CheckMessage();
                lastData = NowMs();
                continue;
            }
            int err = SSL_get_error(info->m_ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN)
                break;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                uint64_t now = NowMs();
                uint64_t idle = now - lastData;
                // The time that remains is passed to the wait. Even a timed-out wait returns to
                // the read, which then finds the idle time used up and ends the connection.
                if (idle < m_recvTimeoutMs &&
                    WaitSocket(info->m_socket, err == SSL_ERROR_WANT_WRITE,
                               m_recvTimeoutMs - idle) >= 0)
                    continue;
            } else if (err == SSL_ERROR_SYSCALL && n == 0) {
                break;  // the peer closed the connection without a TLS close
            }
            // Idle time-outs, failed waits, other SSL errors and reads failing after RequestStop
            // all end here.
            KA_LOG_INFO("XML api thread %d timeout or SSL error: %d-%d.\r\n", slot, err, errno);
            SSL_shutdown(info->m_ssl);
            KA_LOG_DEBUG("XML api thread %d ssl shutdown.\r\n", slot);
            break;
        }
    }
    // The SSL object is freed on this thread, which used it, before the thread signals the server.
    if (info->m_ssl != nullptr) {
        SSL_free(info->m_ssl);
        info->m_ssl = nullptr;
    }
    PostConnectionStatus(info->m_peerAddress, info->m_peerPort, 1);
    // The flag must be set before the semaphore is released, or ReapConnections could run and miss
    // this slot.
    m_threadDone[info->m_slot] = 1;
    info->m_stopState = 2;
    if (m_smCliStop->Release(1) != 0)
        KA_LOG_INFO("XML api thread release semaphore error %d!\r\n",
                    static_cast<int>(kestrin::GetLastError()));
}

// Runs on the server thread for each semaphore signal. A single pass reaps every slot with its
// flag set, so later signals may find none.
void COpenLdap::ReapConnections()
{
    for (uint32_t slot = 0; slot < m_slotMark; ++slot) {
        if (m_threadDone[slot] == 0)
            continue;
        std::shared_ptr<XmlApiThreadInfo> info = m_slots[slot];
        if (info == nullptr) {
            kestrin::SetLastError(kestrin::ERROR_INVALID_PARAMETER);
            KA_CHECK(info);
            m_threadDone[slot] = 0;
            continue;
        }
        // The thread has released the semaphore and is about to end; its record goes only
        // once it has.
        if (info->m_thread->Join(kConnStopWaitMs) != kestrin::WAIT_OBJECT_0) {
            KA_LOG_DEBUG("XML api thread %d stops timeout.\r\n", static_cast<int>(slot));
            info->m_thread->Join(kestrin::INFINITE);
        }
        KA_LOG_DEBUG("XML api thread %d exits.\r\n", static_cast<int>(slot));
        KA_LOG_INFO("XML api connection %s closed.\r\n", info->ConnText().c_str());
        m_threadDone[slot] = 0;
        m_slots[slot] = nullptr;
        if (m_connCount == 0) {
            KA_LOG_ERROR("XML api thread %d stops, but thread number is 0!\r\n",
                         static_cast<int>(slot));
        } else if (--m_connCount == 0) {
            KA_LOG_DEBUG("All XML api connection stopped!\r\n");
        }
    }
    // Trailing free slots are dropped from the bound.
    while (m_slotMark > 0 && m_slots[m_slotMark - 1] == nullptr)
        --m_slotMark;
}

void COpenLdap::StopAllConnections()
{
    // Every connection is told at once, then each is waited for: a stalled one does not hold
    // up the stop of the others.
    for (uint32_t slot = 0; slot < m_slotMark; ++slot) {
        if (m_slots[slot] != nullptr)
            m_slots[slot]->RequestStop();
    }
    for (uint32_t slot = 0; slot < m_slotMark; ++slot) {
        // Moving the pointer out empties the slot; the record lives on in info until Stop has
        // joined its thread.
        std::shared_ptr<XmlApiThreadInfo> info = std::move(m_slots[slot]);
        m_threadDone[slot] = 0;
        if (info != nullptr)
            info->Stop();
    }
    m_slotMark = 0;
    m_connCount = 0;
}

int COpenLdap::Stop()
{
    // m_state goes to 4 only when the server thread ends within the wait. After the unbounded join
    // it stays 3.
    m_state = 3;
    if (m_evStop != nullptr)
        m_evStop->Set();
    if (m_hServerThread != nullptr) {
        if (m_hServerThread->Join(kServerStopWaitMs) == kestrin::WAIT_OBJECT_0) {
            KA_LOG_INFO("OpenLdapLink server thread stops.\r\n");
            m_state = 4;
        } else {
            // It is waiting for a busy connection thread; both still use the server.
            KA_LOG_ERROR("OpenLdapLink server thread stops timeout!\r\n");
            m_hServerThread->Join(kestrin::INFINITE);
        }
    }
    // The registered addresses are saved whether or not they changed.
    qrv_kestrin_xmlapi_regip_save(m_pRegIps);
    return 0;
}

// The table is released whether or not Init ran. Call this only after Stop, because it drops the
// thread handle and the events the threads use.
void COpenLdap::Cleanup()
{
    qrv_kestrin_xmlapi_regip_destruct(m_pRegIps);
    m_pRegIps = nullptr;
    m_ctx.m_regIps = nullptr;
    if (m_state == 0)
        return;
    if (m_sockListen4 >= 0)
        close(m_sockListen4);
    if (m_sockListen6 >= 0)
        close(m_sockListen6);
    m_sockListen4 = m_sockListen6 = -1;
    m_hServerThread.reset();
    m_evStop.reset();
    m_smCliStop.reset();
}

int COpenLdap::ProcessUidMessage(const char* text, std::string& reply, uint32_t threadId,
                                 int cacheFile, const char* source)
{
    // Without the table, the request is refused, and CheckMessage answers it as a format error.
    if (m_pRegIps == nullptr)
        return -1;
    return XmlApiProcessUidMessage(&m_ctx, text, reply, threadId, cacheFile, source);
}

void COpenLdap::SaveRegisteredAddresses() { qrv_kestrin_xmlapi_regip_save(m_pRegIps); }

void COpenLdap::SaveChangedRegisteredAddresses()
{
    if (m_pRegIps != nullptr && m_pRegIps->m_changed)
        qrv_kestrin_xmlapi_regip_save(m_pRegIps);
}

void COpenLdap::HipReportProc(qrv_obj* hipReport, const char* user, const char* address)
{
    qrv_kestrin_xmlapi_hip_report_proc(&m_ctx, hipReport, user, address);
}

int COpenLdap::ForwardToDevices(const char* text, size_t length)
{
    if (length > KA_XMLAPI_MAX_REQUEST)
        return -1;
    // The firewalls parse the text as one document: text XML does not allow would make them
    // refuse all of it, so it is never sent.
    size_t bad = qrv_xml_text_invalid_at(std::string_view(text, length), 0);
    // bad equals length only when every byte is allowed. The log gives the first bad byte's
    // 1-based position.
    if (bad != length) {
        KA_LOG_ERROR("XML api request of %u bytes not forwarded: byte %u is not UTF-8 text XML "
                     "allows\r\n",
                     static_cast<unsigned>(length), static_cast<unsigned>(bad + 1));
        return -1;
    }
    CMsgLogs* pLogs = CMsgLogs::CreateInstance();
    if (pLogs == nullptr) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        KA_CHECK(pLogs);
        return -1;
    }
    // Copying the text gives it a terminating NUL, which Append's length + 1 includes.
    std::string body(text, length);  // the batch takes the text with its NUL
    CKaLogLink* link = g_pLogLink.load();
    // On any failure the batch is destroyed here; once SendLogs succeeds, this method does not
    // destroy it.
    if (pLogs->Init(m_alloc, MSG_LOGS_XMLAPI) != 0 ||
        pLogs->Append(body.c_str(), static_cast<uint32_t>(length + 1)) != 0 || link == nullptr ||
        link->SendLogs(pLogs) != 0) {
        pLogs->Destroy();
        return -1;
    }
    return 0;
}

int COpenLdap::PostConnectionStatus(const std::string& peerAddress, const std::string& peerPort,
                                    int disconnected)
{
    CStrPairUpdate* pStatus = CStrPairUpdate::CreateInstance();
    if (pStatus == nullptr) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        KA_CHECK(pStatus);
        return -1;
    }
    pStatus->m_first = peerAddress + " : " + peerPort;
    pStatus->m_second = disconnected ? "Disconnected" : "Connected";
    // The event log gets the plain status, and only the posted copy gets the " (XML API)" suffix.
    LogEventXmlApiConnection(pStatus->m_first.c_str(), pStatus->m_second.c_str());
    pStatus->m_second += " (XML API)";
    CDevLinkPost* link = g_pDevLinkPost.load();
    if (link == nullptr) {
        // With no device link, the record is released and nothing is sent. Otherwise the result of
        // SendServerStatus is returned.
        pStatus->Release();
        return -1;
    }
    return link->SendServerStatus(pStatus);
}
