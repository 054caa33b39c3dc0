#include "KaController/Links/SslLink.h"

#include "KaController/KaControllerDlg.h"
#include "KaController/ServiceControl.h"
#include "common/platform/Files.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"
#include "common/runtime/RingQueue.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_ssl.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_user_msg.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The poll events a TLS call that returned rc waits for: POLLIN or POLLOUT, or 0 when it failed.
short WantedEvents(SSL* ssl, int rc)
{
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ)
        return POLLIN;
    if (err == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
    return 0;
}

constexpr char kServerCertFile[] = "ca-cert.pem";
constexpr char kServerCertSection[] = "servercert";
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kUnknown[] = "unknown";

// Waits for the stop event or `events` on the socket: 0 stop, 1 socket, -1 failure.
int WaitStopOrSocket(kestrin::Event& stop, int fd, short events, uint32_t timeoutMs)
{
    kestrin::FdWaitable sock(fd, events);
    const uint32_t rc = kestrin::WaitForMultiple({&stop, &sock}, timeoutMs);
    if (rc == kestrin::WAIT_OBJECT_0)
        return 0;
    if (rc == kestrin::WAIT_OBJECT_0 + 1)
        return 1;
    return rc == kestrin::WAIT_TIMEOUT ? 2 : -1;
}

// A non-blocking IPv4 socket with a connect to 127.0.0.1:port under way (or done): the socket,
// or -1.
int StartConnect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, kLoopback, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS) {
        // A refusal may be reported here at once; the caller reads it from SO_ERROR.
        if (errno != ECONNREFUSED) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int SocketError(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// The first certificate of a PEM text, or null.
X509* FirstCertificate(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    return cert;
}

// The certificates the services may present: that of "ca-cert.pem" and that of the
// configuration's "servercert" section (each read now, so a Commit's new certificate counts).
std::vector<X509*> ServiceCertificates()
{
    std::vector<X509*> certs;
    std::string dir, text;
    if (kestrin::GetInstallDir(dir) != 0)
        return certs;
    if (kestrin::ReadWholeFile(kestrin::PathJoin(dir, kServerCertFile), text) == 0)
        if (X509* cert = FirstCertificate(text))
            certs.push_back(cert);
    kestrin::CMarkup xml;
    std::string path;
    if (GetConfigFilePath(path) == 0 && kestrin::ReadWholeFile(path, text) == 0 && xml.SetDoc(text) &&
        xml.FindElem("kestrin-agent-config") && xml.IntoElem() && xml.FindElem(kServerCertSection))
        if (X509* cert = FirstCertificate(xml.GetAttrib("cert")))
            certs.push_back(cert);
    return certs;
}

QString ObjText(qrv_obj* parent, const char* name)
{
    qrv_obj* child = parent ? qrv_obj_find_tag(parent, name) : nullptr;
    const char* value = child ? qrv_obj_get_value(child) : nullptr;
    return QString::fromUtf8(value ? value : kUnknown);
}

QByteArray BodyCopy(const qrv_user_msg* msg)
{
    return QByteArray(msg->body, static_cast<qsizetype>(msg->body_len));
}

// Reads exactly n bytes of a frame: each wait for more bytes lasts at most a second and the
// whole read at most 5 seconds, and the stop event ends it at once. The count read (short when
// time ran out), or -1 on stop, a failed read or a closed connection.
struct FrameReader {
    SSL* ssl;
    int fd;
    kestrin::Event* stop;

    static constexpr uint32_t kStallMs = 1000;
    static constexpr uint64_t kFrameLimitMs = 5000;

    static int ReadBytes(void* ctx, void* buffer, int n)
    {
        auto* self = static_cast<FrameReader*>(ctx);
        const uint64_t started = kestrin::GetTickCount64();
        int have = 0;
        while (have < n && kestrin::GetTickCount64() - started <= kFrameLimitMs) {
            const int rc = SSL_read(self->ssl, static_cast<char*>(buffer) + have, n - have);
            if (rc > 0) {
                have += rc;
                continue;
            }
            const short events = WantedEvents(self->ssl, rc);
            if (events == 0) {
                ERR_clear_error();
                return -1;
            }
            const int woke = WaitStopOrSocket(*self->stop, self->fd, events, kStallMs);
            if (woke == 0 || woke < 0)
                return -1;
            if (woke == 2)
                return have;  // nothing came for a second
        }
        return have;
    }
};

// One "entry" line of a clear user_ip request, its texts XML-escaped.
std::string UserIpEntry(const std::pair<std::string, std::string>& pair)
{
    return "\t\t<entry ip=\"" + qrv_xml_escape_str(pair.first) + "\" user=\"" +
           qrv_xml_escape_str(pair.second) + "\"/>\n";
}

const char kClearUserIpHead[] = "<msg>\n\t<op>clear</op>\n\t<cmd>user_ip</cmd>\n\t<parameters>\n";
const char kClearUserIpTail[] = "\t</parameters>\n</msg>";

}  // namespace

CSslLink::CSslLink() : m_services(&PlatformServiceControl()) {}

CSslLink::~CSslLink()
{
    // The owner stops and cleans up first; this only makes sure no thread outlives the object.
    Stop();
    Cleanup();
}

const char* CSslLink::ServiceName() const
{
    return "KestrinService";
}

int CSslLink::Init()
{
    m_evStop = kestrin::Event::Create(true, false);
    m_smRequests = kestrin::Semaphore::Create(0, REQUEST_RING_CAPACITY);
    m_requests = RingQueue::Create(sizeof(LinkRequest), REQUEST_RING_CAPACITY, true);
    m_alloc = std::make_unique<qrv_alloc_stats>();
    return m_evStop && m_smRequests && m_requests ? 0 : -1;
}

int CSslLink::Start()
{
    if (!m_evStop || m_thread)
        return -1;
    m_sslCtx = SSL_CTX_new(TLS_client_method());
    if (!m_sslCtx)
        return -1;
    SSL_CTX_set_cipher_list(m_sslCtx, QRV_SSL_CIPHER_LIST);
    ERR_clear_error();
    // A write to a connection the service has just closed must fail, not end the console.
    std::signal(SIGPIPE, SIG_IGN);
    m_thread = kestrin::Thread::Start([this] { ThreadProc(); });
    return m_thread ? 0 : -1;
}

int CSslLink::PostRequest(LinkRequest request)
{
    if (!m_requests || m_requests->Push(&request, sizeof(request)) != 0) {
        DropRequest(request);
        return -1;
    }
    return m_smRequests->Release() == 0 ? 0 : -2;
}

int CSslLink::Stop()
{
    if (m_evStop)
        m_evStop->Set();
    if (m_thread) {
        // Every wait of the thread ends on the stop event; a frame read under way ends within
        // its own time limit.
        while (m_thread->Join(5000) != kestrin::WAIT_OBJECT_0) {
        }
        m_thread.reset();
    }
    return 0;
}

void CSslLink::Cleanup()
{
    // No thread may use what is freed below.
    Stop();
    if (m_requests) {
        LinkRequest request;
        uint32_t len = sizeof(request);
        while (m_requests->Pop(&request, len) == 0) {
            DropRequest(request);
            len = sizeof(request);
        }
    }
    if (m_sslCtx)
        SSL_CTX_free(m_sslCtx);
    m_sslCtx = nullptr;
    m_requests.reset();
    m_smRequests.reset();
    m_evStop.reset();
}

void CSslLink::DropRequest(LinkRequest& request)
{
    delete request.data;
    request.data = nullptr;
}

bool CSslLink::StopRequested() const
{
    return m_evStop->IsSet();
}

void CSslLink::ThreadProc()
{
    for (;;) {
        const int fd = ConnectCycle();
        if (fd < 0)
            return;
        bool stopping = false;
        if (SSL* ssl = Handshake(fd, stopping)) {
            m_connected.store(true);
            ReportConnected();
            const SessionEnd end = SessionLoop(ssl, fd);
            // Cleared before the end is reported, so the state asked for then is not taken
            // from a connection that is gone.
            m_connected.store(false);
            ReportConnectionEnded();
            stopping = end == SESSION_STOP;
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
        if (stopping || m_evStop->Wait(RECONNECT_DELAY_MS) == kestrin::WAIT_OBJECT_0)
            return;
    }
}

int CSslLink::ConnectCycle()
{
    ReportConnecting();
    bool reported = false, reportedKnown = false;
    uint32_t reportedState = 0;
    for (;;) {
        const int fd = StartConnect(m_port.load());
        if (fd < 0)
            return -1;
        const int woke = WaitStopOrSocket(*m_evStop, fd, POLLOUT, kestrin::INFINITE);
        if (woke != 1) {
            close(fd);
            return -1;
        }
        if (SocketError(fd) == 0)
            return fd;
        close(fd);
        // The service's state is asked for at every refusal and reported on the cycle's first
        // and whenever it changes, so a service that stops slowly, or outside the console,
        // is not left shown as running.
        kestrin::SERVICE_STATUS status;
        IServiceControl& services = *m_services.load();
        const bool known = services.OpenService(ServiceName()) == 0 &&
                           services.QueryServiceStatus(ServiceName(), status) == 0;
        const uint32_t state = known ? status.dwCurrentState : 0;
        if (!reported || known != reportedKnown || state != reportedState) {
            reported = true;
            reportedKnown = known;
            reportedState = state;
            ReportRefused(state, known);
        }
        // The service is not listening: try again shortly (a refused connect returns at once,
        // so retrying without a pause would spin).
        if (m_evStop->Wait(REFUSED_RETRY_MS) == kestrin::WAIT_OBJECT_0)
            return -1;
    }
}

SSL* CSslLink::Handshake(int fd, bool& stopping)
{
    SSL* ssl = SSL_new(m_sslCtx);
    if (!ssl)
        return nullptr;
    SSL_set_fd(ssl, fd);
    for (;;) {
        const int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        const short events = WantedEvents(ssl, rc);
        if (events == 0) {
            ERR_clear_error();
            SSL_free(ssl);
            return nullptr;
        }
        const int woke = WaitStopOrSocket(*m_evStop, fd, events, kestrin::INFINITE);
        if (woke != 1) {
            stopping = woke == 0;
            SSL_free(ssl);
            return nullptr;
        }
    }
    if (!PeerIsPinned(ssl)) {
        emit statusText(QStringLiteral("The service on port %1 does not present the services' "
                                       "certificate; the connection is refused.")
                            .arg(m_port.load()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool CSslLink::PeerIsPinned(SSL* ssl) const
{
    X509* peer = SSL_get1_peer_certificate(ssl);
    bool same = false;
    for (X509* cert : ServiceCertificates()) {
        same = same || (peer && X509_cmp(peer, cert) == 0);
        X509_free(cert);
    }
    X509_free(peer);
    return same;
}

CSslLink::SessionEnd CSslLink::SessionLoop(SSL* ssl, int fd)
{
    std::unique_ptr<qrv_user_msg, void (*)(qrv_user_msg*)> msg(
        qrv_user_msg_construct(m_alloc.get(), &qrv_user_msg_console_profile), qrv_user_msg_destruct);
    if (!msg)
        return SESSION_FAILED;
    kestrin::FdWaitable sock(fd, POLLIN);
    for (;;) {
        // Frames OpenSSL already holds are read at once: the socket may have nothing more.
        uint32_t woke = kestrin::WAIT_OBJECT_0 + 1;
        if (SSL_pending(ssl) == 0)
            woke = kestrin::WaitForMultiple({m_evStop.get(), &sock, m_smRequests.get()},
                                            kestrin::INFINITE);
        if (woke == kestrin::WAIT_OBJECT_0)
            return SESSION_STOP;
        if (woke == kestrin::WAIT_OBJECT_0 + 1) {
            // Readable is not yet a frame: TLS 1.3 session tickets arrive after the handshake.
            char first;
            const int peeked = SSL_peek(ssl, &first, 1);
            if (peeked <= 0) {
                const int err = SSL_get_error(ssl, peeked);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                    continue;
                ERR_clear_error();
                return SESSION_CLOSED;
            }
            FrameReader reader{ssl, fd, m_evStop.get()};
            if (qrv_user_msg_read_from(msg.get(), &FrameReader::ReadBytes, &reader) != 0)
                return SESSION_CLOSED;
            Dispatch(msg.get());
            qrv_user_msg_reset(msg.get());
        } else if (woke == kestrin::WAIT_OBJECT_0 + 2) {
            LinkRequest request;
            uint32_t len = sizeof(request);
            if (m_requests->Pop(&request, len) == 0) {
                SendRequest(ssl, request);
                DropRequest(request);
            }
        } else {
            return SESSION_FAILED;
        }
    }
}

std::vector<LinkUserIpList> CSslLink::SplitUserIpList(const LinkUserIpList& list)
{
    std::vector<LinkUserIpList> parts;
    const size_t fixed = std::strlen(kXmlDecl) + std::strlen(kClearUserIpHead) +
                         std::strlen(kClearUserIpTail);
    size_t size = fixed;
    for (const auto& pair : list) {
        const size_t entry = UserIpEntry(pair).size();
        if (parts.empty() || (size + entry > CLEAR_USER_IP_TEXT_MAX && !parts.back().empty())) {
            parts.emplace_back();
            size = fixed;
        }
        parts.back().push_back(pair);
        size += entry;
    }
    return parts;
}

std::string CSslLink::RequestText(const LinkRequest& request)
{
    std::string text = kXmlDecl;
    switch (request.type) {
    case LINK_REQUEST_DOMAIN_CONTROLLERS:
        text += "<msg>\n\t<op>get</op>\n\t<cmd>domain_controllers</cmd>\n</msg>";
        break;
    case LINK_REQUEST_CLEAR_USER_IP:
        text += kClearUserIpHead;
        if (request.data)
            for (const auto& pair : *request.data)
                text += UserIpEntry(pair);
        text += kClearUserIpTail;
        break;
    case LINK_REQUEST_CLEAR_DEBUG_LOG:
        text += "<msg>\n\t<op>clear</op>\n\t<cmd>debug_log</cmd>\n</msg>";
        break;
    case LINK_REQUEST_CONFIG_CHANGE:
        text += "<msg>\n\t<op>post</op>\n\t<cmd>event_log</cmd>\n\t<parameters>\n"
                "\t\t<type>config change</type>\n\t</parameters>\n</msg>";
        break;
    default:
        return {};
    }
    return text;
}

void CSslLink::SendRequest(SSL* ssl, const LinkRequest& request)
{
    std::vector<std::string> texts;
    if (request.type == LINK_REQUEST_CLEAR_USER_IP && request.data) {
        // A long list goes in several requests, so none of it is lost.
        for (LinkUserIpList& part : SplitUserIpList(*request.data)) {
            LinkRequest one{LINK_REQUEST_CLEAR_USER_IP, &part};
            texts.push_back(RequestText(one));
        }
    } else if (std::string text = RequestText(request); !text.empty()) {
        texts.push_back(std::move(text));
    }
    std::unique_ptr<qrv_user_msg, void (*)(qrv_user_msg*)> msg(
        qrv_user_msg_construct(m_alloc.get()), qrv_user_msg_destruct);
    if (!msg)
        return;
    for (std::string& text : texts) {
        // The frame: the header and the text with its terminating zero byte, no body.
        msg->msg = text.data();
        msg->msg_len = static_cast<uint32_t>(text.size() + 1);
        msg->body_len = 0;
        if (qrv_user_msg_write(ssl, msg.get()) != 0)
            break;
        msg->msg = nullptr;
        msg->msg_len = 0;
    }
    msg->msg = nullptr;
    msg->msg_len = 0;
}

bool CSslLink::StatusItem(qrv_user_msg* msg, QString& name, QString& status)
{
    qrv_obj* params = qrv_user_msg_get_parameters_obj(msg);
    if (!params)
        return false;
    name = ObjText(params, "name");
    status = ObjText(params, "status");
    return true;
}

void CSslLink::Dispatch(qrv_user_msg* msg)
{
    // The codec files commands by their first letters, as the agent reads a firewall's
    // requests; the console tells its pushes apart by the exact command text.
    const std::string cmd = CommandText(msg);
    QString name, status;
    if (cmd == "device_status") {
        if (StatusItem(msg, name, status))
            emit deviceStatus(name, status);
    } else if (cmd == "server_status") {
        if (StatusItem(msg, name, status))
            emit serverStatus(name, status);
    } else if (cmd == "source_status") {
        if (StatusItem(msg, name, status))
            emit sourceStatus(name, status);
    } else if (cmd == "user_ip") {
        if (msg->body_len != 0)
            emit userIp(BodyCopy(msg));
    } else if (cmd == "debug_log") {
        if (msg->body_len != 0)
            emit debugLog(BodyCopy(msg));
    } else if (cmd == "domain_controllers") {
        if (msg->body_len != 0)
            emit domainControllers(BodyCopy(msg));
    } else if (cmd == "debug") {
        qrv_obj* params = qrv_user_msg_get_parameters_obj(msg);
        if (!params)
            return;
        qrv_obj* level = qrv_obj_find_tag(params, "debug_level");
        const char* text = level ? qrv_obj_get_value(level) : nullptr;
        const int value = text ? std::atoi(text) : 0;
        if (value >= 0 && value <= 5)
            emit debugLevel(value);
    }
}

std::string CSslLink::CommandText(qrv_user_msg* msg)
{
    qrv_obj* root = msg->msgdb ? qrv_objdb_get_root_obj(msg->msgdb) : nullptr;
    qrv_obj* cmd = root ? qrv_obj_find_tag(root, "cmd") : nullptr;
    const char* text = cmd ? qrv_obj_get_value(cmd) : nullptr;
    return text ? text : "";
}

void CSslLink::ReportConnecting()
{
    emit deviceStatus(QString::fromLatin1(kLoopback), QStringLiteral("Connecting..."));
}

void CSslLink::ReportRefused(uint32_t state, bool known)
{
    if (!known)
        emit statusText(QStringLiteral("Error. Check log file for detailed reason."));
    else if (state == kestrin::SERVICE_STOPPED)
        emit statusText(QStringLiteral("Service is stopped. Check log file for detailed reason."));
    // The state line shows what the service manager says: 0 (unknown) when it cannot be had.
    emit agentState(static_cast<int>(state));
}

void CSslLink::ReportConnected()
{
    emit agentState(static_cast<int>(kestrin::SERVICE_RUNNING));
}

void CSslLink::ReportConnectionEnded()
{
    emit connectionEnded();
}
