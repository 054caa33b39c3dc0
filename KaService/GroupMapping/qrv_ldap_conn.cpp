// Opening LDAP connections (URIs, options, TLS with its certificate check, the LDAPS to
// StartTLS fallback) and binding.
#include "KaService/GroupMapping/qrv_ldap_conn.h"
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/Sync.h"
#include "common/platform/TrustStore.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <openldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr uint16_t kLdapPort = 389;
constexpr uint16_t kLdapsPort = 636;
constexpr int kVersion = LDAP_VERSION3;
constexpr time_t kDefaultNetTimeout = 5;   // seconds, when the server description gives none
constexpr time_t kReadSliceSecs = 1;       // longest blocking read on the socket
constexpr ber_len_t kMaxMessage = 64u << 20;  // largest message accepted from a server
constexpr int kAbortSliceMs = 50;          // how often a connect or a watch asks the abort test

using Clock = std::chrono::steady_clock;

Clock::duration Span(const struct timeval& tv, const struct timeval& fallback)
{
    struct timeval t = tv;
    if (t.tv_sec <= 0 && t.tv_usec <= 0)
        t = fallback;
    if (t.tv_sec <= 0 && t.tv_usec <= 0)
        t = {kDefaultNetTimeout, 0};
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

bool AbortAsked(qrv_ldap_abort_fn cb, void* arg)
{
    return cb && cb(arg) != 0;
}

// Watches one exchange with the server that libldap runs blocking (TLS handshake, StartTLS,
// bind): when its time has passed or the abort test asks to stop, the socket's reading side is
// shut down, so that the exchange's wait for the server ends at once (a read sees the end of
// the stream). Writes are bounded by the socket's send time-out; the writing side stays open
// so that libldap's goodbye does not meet a broken pipe. The watcher thread belongs to the
// object and is joined by its destructor, before the socket can be closed.
class ExchangeWatch {
public:
    ExchangeWatch(int fd, Clock::duration span, qrv_ldap_abort_fn cb, void* arg)
        : m_fd(fd), m_deadline(Clock::now() + span), m_cb(cb), m_arg(arg)
    {
        if (m_fd < 0)
            return;
        m_thread = kestrin::Thread::Start([this] { Run(); });
        if (!m_thread) {
            // Without a watcher the exchange is bounded by the socket's time-outs only.
            KA_LOG_ERROR("LDAP exchange watch cannot be started: %s\r\n",
                         kestrin::ErrorText(kestrin::GetLastError()).c_str());
        }
    }
    ~ExchangeWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.reset();  // joins
    }
    ExchangeWatch(const ExchangeWatch&) = delete;
    ExchangeWatch& operator=(const ExchangeWatch&) = delete;

    // QRV_LDAP_TIMEOUT or QRV_LDAP_ABORTED when the watch cut the exchange, else 0.
    int Cut() const { return m_cut; }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_done) {
            auto now = Clock::now();
            if (now >= m_deadline)
                m_cut = QRV_LDAP_TIMEOUT;
            else if (AbortAsked(m_cb, m_arg))
                m_cut = QRV_LDAP_ABORTED;
            if (m_cut) {
                shutdown(m_fd, SHUT_RD);
                return;
            }
            m_cv.wait_until(lock, std::min(m_deadline, now + std::chrono::milliseconds(kAbortSliceMs)));
        }
    }

    const int m_fd;
    const Clock::time_point m_deadline;
    const qrv_ldap_abort_fn m_cb;
    void* const m_arg;
    std::mutex m_mutex;  // guards m_done
    std::condition_variable m_cv;
    bool m_done = false;
    // Written by the watcher before it shuts the socket down; read by the exchange's thread
    // once its call has returned, while the watcher may still be ending.
    std::atomic<int> m_cut{0};
    std::unique_ptr<kestrin::Thread> m_thread;
};

void SetErr(char* errbuf, const std::string& text)
{
    if (errbuf)
        qrv_snprintf(errbuf, QRV_LDAP_ERRBUF_SIZE, "%s", text.c_str());
}

int Fail(qrv_ldap* conn, char* errbuf, int rc, const std::string& text)
{
    conn->m_last_rc = rc;
    SetErr(errbuf, text);
    return rc;
}

std::string Diagnostic(LDAP* ld)
{
    char* diag = nullptr;
    std::string out;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
        out = diag;
        ldap_memfree(diag);
    }
    return out;
}

int SetOption(qrv_ldap* conn, LDAP* ld, int option, const void* value, const char* label, char* errbuf)
{
    int rc = ldap_set_option(ld, option, value);
    if (rc == LDAP_OPT_SUCCESS)
        return 0;
    KA_LOG_ERROR("%s(%s) return(%d) : %s\n\r\n", "set_option", label, rc, ldap_err2string(rc));
    Fail(conn, errbuf, QRV_LDAP_FAILED, ldap_err2string(rc));
    return -1;
}

// Sets the TLS options of a handle and makes its own TLS context from them, so that neither
// the process-wide context nor the machine's or user's defaults take part. The server's chain
// is verified against the configured CA file, or else the trust folder and the system's CA
// bundle, and its name against the host, unless any certificate is accepted.
int SetTlsOptions(qrv_ldap* conn, LDAP* ld, const char* host, const qrv_ldap_bind_info* bind, char* errbuf)
{
    std::string caFile;
    std::string caDir;
    int require = LDAP_OPT_X_TLS_DEMAND;
    if (bind->m_accept_any_cert) {
        KA_LOG_WARN("LDAP server %s: any certificate is accepted (certificate check is off)\r\n", host);
        require = LDAP_OPT_X_TLS_NEVER;
    } else if (bind->m_ca_file && *bind->m_ca_file && qrv_ldap_ca_file_allowed(bind->m_ca_file, &caFile)) {
        // the CA file alone
    } else {
        if (bind->m_ca_file && *bind->m_ca_file)
            KA_LOG_WARN("CA file %s is not a file inside the install folder; the trust folder is used\r\n",
                        bind->m_ca_file);
        // An outbound connection: the trust folder and the system's CA bundle.
        caDir = kestrin::TrustStoreDir();
        caFile = kestrin::SystemCaBundlePath();  // empty when there is none
    }
    int san = LDAP_OPT_X_TLS_ALLOW;
    int protocolMin = 0;
    int isServer = 0;
    struct Opt {
        int option;
        const void* value;
        const char* label;
    } opts[] = {
        {LDAP_OPT_X_TLS_REQUIRE_CERT, &require, "SERVER_CERT"},
        {LDAP_OPT_X_TLS_REQUIRE_SAN, &san, "SERVER_CERT"},
        {LDAP_OPT_X_TLS_CACERTFILE, caFile.empty() ? nullptr : caFile.c_str(), "SERVER_CERT"},
        {LDAP_OPT_X_TLS_CACERTDIR, caDir.empty() ? nullptr : caDir.c_str(), "SERVER_CERT"},
        {LDAP_OPT_X_TLS_CERTFILE, nullptr, "TLS_CERTFILE"},
        {LDAP_OPT_X_TLS_KEYFILE, nullptr, "TLS_KEYFILE"},
        {LDAP_OPT_X_TLS_CRLFILE, nullptr, "TLS_CRLFILE"},
        {LDAP_OPT_X_TLS_CIPHER_SUITE, nullptr, "TLS_CIPHER_SUITE"},
        {LDAP_OPT_X_TLS_PEERKEY_HASH, nullptr, "TLS_PEERKEY_HASH"},
        {LDAP_OPT_X_TLS_PROTOCOL_MIN, &protocolMin, "TLS_PROTOCOL_MIN"},
        {LDAP_OPT_X_TLS_NEWCTX, &isServer, "TLS_NEWCTX"},
    };
    for (const Opt& o : opts) {
        if (SetOption(conn, ld, o.option, o.value, o.label, errbuf) != 0) {
            conn->m_last_rc = QRV_LDAP_TLS_FAILED;
            SetErr(errbuf, std::string(qrv_ldap_err2string(QRV_LDAP_TLS_FAILED)) + ": " + Diagnostic(ld));
            return -1;
        }
    }
    return 0;
}

// Sets every option the layer relies on, on the handle itself, so that ldap.conf, .ldaprc and
// LDAP* environment settings (which libldap copies into new handles) change nothing.
int SetOptions(qrv_ldap* conn, LDAP* ld, qrv_ldap_server* server, const qrv_ldap_bind_info* bind,
               bool tls, char* errbuf)
{
    if (server->m_version == 0) {
        server->m_version = kVersion;
    } else if (server->m_version > kVersion) {
        KA_LOG_ERROR("unsupported LDAP version: %u\n\r\n", static_cast<unsigned>(server->m_version));
        server->m_version = kVersion;
    }
    int version = server->m_version;
    if (SetOption(conn, ld, LDAP_OPT_PROTOCOL_VERSION, &version, "PROTOCOL_VERSION", errbuf) != 0)
        return -1;

    struct timeval opTv = server->m_op_timeout;
    if (opTv.tv_sec <= 0 && opTv.tv_usec <= 0)
        opTv = server->m_timeout;
    if (opTv.tv_sec <= 0 && opTv.tv_usec <= 0)
        opTv = {kDefaultNetTimeout, 0};
    // No network time-out: with one, libldap runs the TLS handshake on a non-blocking socket
    // and, with GnuTLS, spins on it. The layer bounds the connect and the handshake itself.
    const struct timeval none = {-1, 0};
    if (SetOption(conn, ld, LDAP_OPT_NETWORK_TIMEOUT, &none, "LDAP_OPT_SEND_TIMEOUT", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_TIMEOUT, &opTv, "LDAP_OPT_TIMEOUT", errbuf) != 0)
        return -1;

    if (tls && SetTlsOptions(conn, ld, server->m_host, bind, errbuf) != 0)
        return -1;

    // Referrals are never chased; the result of this one is not looked at.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

    int zero = 0;
    int deref = LDAP_DEREF_NEVER;
    if (SetOption(conn, ld, LDAP_OPT_RESTART, LDAP_OPT_ON, "RESTART", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_DEREF, &deref, "DEREF", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_SIZELIMIT, &zero, "SIZELIMIT", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_TIMELIMIT, &zero, "TIMELIMIT", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_OFF, "CONNECT_ASYNC", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_KEEPCONN, LDAP_OPT_OFF, "KEEPCONN", errbuf) != 0 ||
        SetOption(conn, ld, LDAP_OPT_SOCKET_BIND_ADDRESSES, nullptr, "SOCKET_BIND_ADDRESSES", errbuf) != 0)
        return -1;
    return 0;
}

// Bounds every blocking read and write on the connection's socket, so a server that stops in
// the middle of a message cannot hold a thread (or the LDAP lock) longer than a slice.
void BoundSocket(LDAP* ld, const qrv_ldap_server* server)
{
    // A message longer than this is refused instead of being given a buffer of the length its
    // header claims.
    Sockbuf* sb = nullptr;
    ber_len_t maxIncoming = kMaxMessage;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &maxIncoming);
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
        return;
    struct timeval rcv = {kReadSliceSecs, 0};
    struct timeval snd = server->m_timeout;
    if (snd.tv_sec <= 0 && snd.tv_usec <= 0)
        snd = {kDefaultNetTimeout, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) != 0)
        KA_LOG_WARN("setsockopt(SO_RCVTIMEO/SO_SNDTIMEO) failed with error %d\r\n", errno);
}

void CloseSession(qrv_ldap* conn)
{
    if (!conn->m_session)
        return;
    std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
    ldap_unbind_ext(conn->m_session, nullptr, nullptr);
    conn->m_session = nullptr;
    conn->m_fd = -1;
}

// Whether a TLS failure's text says the server's certificate was refused. libldap reports
// the chain check of its TLS library as an error code without a text of its own, and the host
// name check in words.
bool CertificateRefused(const std::string& diag)
{
    return diag == "(unknown error code)" || diag.find("hostname does not match") != std::string::npos ||
           diag.find("certificate") != std::string::npos;
}

// Reports a TLS failure of the connection; the certificate refusal is recorded on it.
int TlsFailure(qrv_ldap* conn, LDAP* ld, char* errbuf)
{
    std::string diag = Diagnostic(ld);
    std::string text = qrv_ldap_err2string(QRV_LDAP_TLS_FAILED);
    if (CertificateRefused(diag)) {
        conn->m_tls_verify_error = 1;
        text += ": server certificate refused";
        if (diag != "(unknown error code)")
            text += " (" + diag + ")";
    } else if (!diag.empty()) {
        text += ": " + diag;
    }
    return Fail(conn, errbuf, QRV_LDAP_TLS_FAILED, text);
}

// Makes the TCP connection to the server: each address of the host in turn, all within the
// server's time-out, asking the abort test between short waits. The socket is blocking again
// when handed back. 0 with *out, or a negative qrv_ldap_rc with the text in errbuf.
int ConnectTcp(qrv_ldap* conn, const qrv_ldap_server* server, uint16_t port, int* out, char* errbuf)
{
    *out = -1;
    const auto deadline = Clock::now() + Span(server->m_timeout, {kDefaultNetTimeout, 0});
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const bool byAddress = server->m_connect_address && *server->m_connect_address;
    const char* node = byAddress ? server->m_connect_address : server->m_host;
    if (byAddress)
        hints.ai_flags |= AI_NUMERICHOST;
    struct addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int gai = getaddrinfo(node, service.c_str(), &hints, &list);
    if (gai != 0 || !list) {
        KA_LOG_ERROR("%s(%s) return(%d) : %s\n\r\n", "getaddrinfo", node, gai, gai_strerror(gai));
        return Fail(conn, errbuf, QRV_LDAP_SERVER_DOWN, qrv_ldap_err2string(QRV_LDAP_SERVER_DOWN));
    }
    int rc = QRV_LDAP_SERVER_DOWN;
    int err = 0;
    for (struct addrinfo* ai = list; ai && rc != QRV_LDAP_OK && rc != QRV_LDAP_ABORTED; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int c = connect(fd, ai->ai_addr, ai->ai_addrlen);
        err = c == 0 ? 0 : errno;
        while (err == EINPROGRESS) {
            if (AbortAsked(server->m_abort_cb, server->m_abort_arg)) {
                rc = QRV_LDAP_ABORTED;
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                rc = QRV_LDAP_TIMEOUT;
                err = ETIMEDOUT;
                break;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kAbortSliceMs))) > 0) {
                socklen_t len = sizeof(err);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err == 0) {
            struct timeval snd = server->m_timeout;
            if (snd.tv_sec <= 0 && snd.tv_usec <= 0)
                snd = {kDefaultNetTimeout, 0};
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) == 0) {
                *out = fd;
                rc = QRV_LDAP_OK;
                break;
            }
            err = errno;
        }
        close(fd);
    }
    freeaddrinfo(list);
    if (rc == QRV_LDAP_OK)
        return rc;
    if (rc == QRV_LDAP_ABORTED)
        return Fail(conn, errbuf, rc, qrv_ldap_err2string(rc));
    KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_connect", err, strerror(err));
    return Fail(conn, errbuf, rc, qrv_ldap_err2string(rc));
}

// The outcome of an exchange that returned rc: the watch's cut when it cut it.
int WatchedFailure(qrv_ldap* conn, const ExchangeWatch& watch, char* errbuf)
{
    const int cut = watch.Cut();
    if (!cut)
        return QRV_LDAP_OK;
    return Fail(conn, errbuf, cut, qrv_ldap_err2string(cut));
}

// Opens a session on uri over a TCP connection of its own (LDAPS when ldaps is set: the TLS
// handshake follows at once). 0, or a negative qrv_ldap_rc with the text in errbuf.
int OpenAndConnect(qrv_ldap* conn, qrv_ldap_server* server, const qrv_ldap_bind_info* bind,
                   uint16_t port, bool ldaps, bool startTls, char* errbuf)
{
    std::string uri;
    if (!qrv_ldap_build_uri(server->m_host, port, ldaps, &uri)) {
        KA_LOG_ERROR("invalid LDAP server host '%s'\r\n", server->m_host ? server->m_host : "");
        return Fail(conn, errbuf, QRV_LDAP_BAD_PARAM, "invalid LDAP server host");
    }
    conn->m_tls_verify_error = 0;
    int fd = -1;
    int rc = ConnectTcp(conn, server, port, &fd, errbuf);
    if (rc != QRV_LDAP_OK)
        return rc;
    LDAP* ld = nullptr;
    {
        std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
        rc = ldap_init_fd(fd, LDAP_PROTO_TCP, uri.c_str(), &ld);
        if (rc != LDAP_SUCCESS || !ld) {
            close(fd);
            KA_LOG_ERROR("%s(%s) return(%d) : %s\n\r\n", "ldap_initialize", uri.c_str(), rc,
                         ldap_err2string(rc));
            return Fail(conn, errbuf, qrv_ldap_map_rc(rc), ldap_err2string(rc));
        }
        conn->m_session = ld;
        conn->m_fd = fd;
        if (SetOptions(conn, ld, server, bind, ldaps || startTls, errbuf) != 0) {
            KA_LOG_ERROR("qrv_ldap_set_options() failed\r\n");
            return conn->m_last_rc;
        }
    }
    if (!ldaps) {
        BoundSocket(ld, server);
        return QRV_LDAP_OK;
    }
    // The handshake reads blocking; the watch bounds it. The read slices apply from then on.
    ExchangeWatch watch(fd, Span(server->m_op_timeout, server->m_timeout), server->m_abort_cb, server->m_abort_arg);
    rc = ldap_install_tls(ld);
    if (rc == LDAP_SUCCESS) {
        BoundSocket(ld, server);
        return QRV_LDAP_OK;
    }
    std::string diag = Diagnostic(ld);
    KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_connect", rc, diag.empty() ? ldap_err2string(rc) : diag.c_str());
    if (watch.Cut())
        return WatchedFailure(conn, watch, errbuf);
    return TlsFailure(conn, ld, errbuf);
}

int StartTls(qrv_ldap* conn, const qrv_ldap_server* server, char* errbuf)
{
    ExchangeWatch watch(conn->m_fd, Span(server->m_op_timeout, server->m_timeout), server->m_abort_cb,
                        server->m_abort_arg);
    int rc = ldap_start_tls_s(conn->m_session, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return QRV_LDAP_OK;
    if (watch.Cut()) {
        KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_start_tls_s", rc, ldap_err2string(rc));
        return WatchedFailure(conn, watch, errbuf);
    }
    if (rc == LDAP_TIMEOUT) {
        // libldap's own operation time-out equals the watch's span and can end the wait first.
        KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_start_tls_s", rc, ldap_err2string(rc));
        return Fail(conn, errbuf, QRV_LDAP_TIMEOUT, qrv_ldap_err2string(QRV_LDAP_TIMEOUT));
    }
    if (rc == LDAP_UNAVAILABLE || rc == LDAP_OTHER || rc == LDAP_SERVER_DOWN) {
        KA_LOG_ERROR("ldap_start_tls_s return(%d) : Can't contact LDAP server\n\r\n", LDAP_UNAVAILABLE);
        return Fail(conn, errbuf, QRV_LDAP_SERVER_DOWN, qrv_ldap_err2string(QRV_LDAP_SERVER_DOWN));
    }
    KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_start_tls_s", rc, ldap_err2string(rc));
    return TlsFailure(conn, conn->m_session, errbuf);
}

bool IsHostByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c >= 0x80;
}

}  // namespace

bool qrv_ldap_build_uri(const char* host, uint16_t port, bool tls, std::string* out)
{
    if (!host || !*host || strlen(host) > 255)
        return false;
    std::string hostPart;
    unsigned char addr[16];
    if (strchr(host, ':')) {
        if (inet_pton(AF_INET6, host, addr) != 1)
            return false;
        hostPart = std::string("[") + host + "]";
    } else {
        for (const char* p = host; *p; ++p) {
            if (!IsHostByte(static_cast<unsigned char>(*p)))
                return false;
        }
        hostPart = host;
    }
    *out = std::string(tls ? "ldaps://" : "ldap://") + hostPart + ":" + std::to_string(port) + "/";
    return true;
}

bool qrv_ldap_ca_file_allowed(const char* caFile, std::string* resolved)
{
    std::string install;
    if (!caFile || !*caFile || kestrin::GetInstallDir(install) != 0)
        return false;
    std::string path = caFile[0] == '/' ? std::string(caFile) : kestrin::PathJoin(install, caFile);
    char real[PATH_MAX];
    char realInstall[PATH_MAX];
    if (!realpath(path.c_str(), real) || !realpath(install.c_str(), realInstall))
        return false;
    std::string dir = realInstall;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    if (strncmp(real, dir.c_str(), dir.size()) != 0)
        return false;
    *resolved = real;
    return true;
}

int qrv_ldap_peer_address(const qrv_ldap* conn, char* out, size_t size)
{
    if (!conn || conn->m_fd < 0 || !conn->m_session)
        return -1;
    struct sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    if (getpeername(conn->m_fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0)
        return -1;
    return getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), len, out, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NUMERICHOST) == 0
               ? 0 : -1;
}

qrv_ldap* qrv_ldap_init(qrv_alloc_stats* stats, qrv_ldap_server* server,
                        const qrv_ldap_bind_info* bind, char* errbuf)
{
    if (!errbuf)
        return nullptr;
    errbuf[0] = '\0';
    if (!server || !bind) {
        SetErr(errbuf, qrv_ldap_err2string(QRV_LDAP_BAD_PARAM));
        return nullptr;
    }
    auto* conn = static_cast<qrv_ldap*>(qrv_calloc(stats, sizeof(qrv_ldap)));
    if (!conn) {
        SetErr(errbuf, qrv_ldap_err2string(QRV_LDAP_NO_MEMORY));
        return nullptr;
    }
    // libldap writes to its socket without MSG_NOSIGNAL: the goodbye to a server that has
    // closed its end (or a TLS failure) must not end the process with SIGPIPE.
    static std::once_flag pipeOnce;
    std::call_once(pipeOnce, [] { signal(SIGPIPE, SIG_IGN); });
    conn->m_alloc = stats;
    conn->m_fd = -1;
    conn->m_op_timeout = server->m_op_timeout;
    if (conn->m_op_timeout.tv_sec <= 0 && conn->m_op_timeout.tv_usec <= 0)
        conn->m_op_timeout = server->m_timeout;
    conn->m_abort_cb = server->m_abort_cb;
    conn->m_abort_arg = server->m_abort_arg;
    const bool tls = bind->m_tls != 0;
    uint16_t port = server->m_port ? server->m_port : (tls ? kLdapsPort : kLdapPort);
    int rc = OpenAndConnect(conn, server, bind, port, tls, false, errbuf);
    if (rc != QRV_LDAP_OK && tls && rc != QRV_LDAP_BAD_PARAM && rc != QRV_LDAP_ABORTED &&
        !conn->m_tls_verify_error) {
        // No LDAPS there: plain LDAP on the same port (389 when none was given), then StartTLS.
        // A server whose certificate was refused is not tried again: it does speak TLS there.
        KA_LOG_WARN("LDAPS to %s port %u failed (%s); trying StartTLS\r\n", server->m_host,
                    static_cast<unsigned>(port), errbuf);
        CloseSession(conn);
        port = server->m_port ? server->m_port : kLdapPort;
        rc = OpenAndConnect(conn, server, bind, port, false, true, errbuf);
        if (rc == QRV_LDAP_OK)
            rc = StartTls(conn, server, errbuf);
    }
    if (rc != QRV_LDAP_OK) {
        CloseSession(conn);
        qrv_free(stats, conn, sizeof(qrv_ldap));
        return nullptr;
    }
    conn->m_open = 1;
    errbuf[0] = '\0';
    return conn;
}

int qrv_ldap_bind(qrv_ldap* conn, const qrv_ldap_bind_info* bind, char* errbuf)
{
    if (!conn || !bind) {
        SetErr(errbuf, qrv_ldap_err2string(QRV_LDAP_BAD_PARAM));
        return QRV_LDAP_BAD_PARAM;
    }
    if (conn->m_bound) {
        KA_LOG_WARN("ldap bind already\n\r\n");
        qrv_ldap_unbind(conn);
    }
    if (!conn->m_open)
        return Fail(conn, errbuf, QRV_LDAP_NOT_CONNECTED, qrv_ldap_err2string(QRV_LDAP_NOT_CONNECTED));
    const char* dn = bind->m_bind_dn ? bind->m_bind_dn : "";
    if (!bind->m_password || !*bind->m_password) {
        // An empty password would make a simple bind an unauthenticated one, which servers
        // accept without checking anything.
        KA_LOG_ERROR("bind of '%s' refused: empty password\r\n", dn);
        return Fail(conn, errbuf, QRV_LDAP_BAD_PARAM, "empty password");
    }
    if (conn->m_memory) {
        conn->m_bound = 1;
        return QRV_LDAP_OK;
    }
    struct berval cred;
    cred.bv_val = bind->m_password;
    cred.bv_len = strlen(bind->m_password);
    ExchangeWatch watch(conn->m_fd, Span(conn->m_op_timeout, {kDefaultNetTimeout, 0}), conn->m_abort_cb,
                        conn->m_abort_arg);
    int rc = ldap_sasl_bind_s(conn->m_session, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        KA_LOG_ERROR("%s(%s) return(%d) : %s\n\r\n", "ldap_connect", dn, rc, ldap_err2string(rc));
        if (watch.Cut())
            return WatchedFailure(conn, watch, errbuf);
        int mapped = qrv_ldap_map_rc(rc);
        return Fail(conn, errbuf, mapped,
                    mapped == QRV_LDAP_SERVER_ERROR ? ldap_err2string(rc) : qrv_ldap_err2string(mapped));
    }
    conn->m_bound = 1;
    return QRV_LDAP_OK;
}
