/*
 * Drives the agent's firewall link from the client side over TLS. Connect builds an OpenSSL
 * context, opens a blocking TCP connection, makes it non-blocking and retries the handshake until
 * it ends. Send builds a frame from Header and Frame and writes it with PeerWrite. Read takes the
 * 16-byte header with PeerRead under a deadline. It then hands the whole frame to the qrv_user_msg
 * codec, replaying the header bytes it has already consumed. Each parsed frame becomes an
 * FwMessage that owns the codec object, and its XML is checked and counted in m_xmlProblems and
 * m_xmlChecked. ReadUntil, WaitClosed, Handshake and ParseUidEntries build on Read and Send.
 */
#include "tests/peers/FakeFirewall.h"

#include "common/runtime/qrv_obj.h"
#include "tests/peers/TlsPair.h"
#include "tests/peers/XmlStrict.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

namespace kestrin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at 0 so poll and reads never get a negative timeout.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct ReadCtx {
    SSL* ssl;
    Clock::time_point deadline;
};

// Adapts PeerRead to the codec's read callback: it returns all n bytes or -1. At least 1 ms is
// passed, so a deadline that has already passed still allows one short attempt.
int ReadnDeadline(void* ctx, void* buffer, int n)
{
    auto* c = static_cast<ReadCtx*>(ctx);
    const size_t got = PeerRead(c->ssl, buffer, static_cast<size_t>(n), std::max(1, MsLeft(c->deadline)));
    return got == static_cast<size_t>(n) ? n : -1;
}

// Returns a certificate the caller must free, or null when the PEM does not parse; the BIO is
// released either way.
X509* CertFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
}

EVP_PKEY* KeyFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

}  // namespace

FwMessage::~FwMessage()
{
    // FwMessage owns the codec message and destroys it along with itself.
    qrv_user_msg_destruct(m_msg);
}

std::string FwMessage::Param(const std::string& path) const
{
    qrv_obj* obj = qrv_user_msg_get_parameters_obj(m_msg);
    std::stringstream parts(path);
    std::string name;
    // Each '/'-separated name selects a child of the previous object. For "credentials/version"
    // that is the credentials child of the parameters, then its version child; a missing step
    // gives "".
    while (obj != nullptr && std::getline(parts, name, '/'))
        obj = qrv_obj_find_tag(obj, name.c_str());
    const char* value = obj != nullptr ? qrv_obj_get_value(obj) : nullptr;
    return value != nullptr ? value : "";
}

std::string FwMessage::Body() const
{
    if (m_msg->body == nullptr || m_msg->body_len == 0)
        return std::string();
    uint32_t len = m_msg->body_len;
    // The body normally ends with the NUL its sender appended; "hello\0" with body_len 6 yields
    // "hello".
    if (m_msg->body[len - 1] == '\0')
        --len;
    return std::string(m_msg->body, len);
}

FakeFirewall::FakeFirewall() = default;

FakeFirewall::~FakeFirewall()
{
    Close();
}

void FakeFirewall::Close()
{
    // Each member is reset after it is freed, so Close can run again from Connect or from the
    // destructor.
    if (m_ssl != nullptr)
        SSL_free(m_ssl);
    m_ssl = nullptr;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (m_ctx != nullptr)
        SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

bool FakeFirewall::Connect(const std::string& address, int port, const PemPair* cert, const std::string& caPem,
                           int tlsMin, int tlsMax, const std::string& localAddress)
{
    // Any earlier connection is released before a new context is made.
    Close();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ctx == nullptr)
        return false;
    if (tlsMin != 0)
        SSL_CTX_set_min_proto_version(m_ctx, tlsMin);
    if (tlsMax != 0)
        SSL_CTX_set_max_proto_version(m_ctx, tlsMax);
    // Below TLS 1.2 the security level is lowered to 0 so that the library will still offer the
    // older versions.
    if (tlsMin != 0 && tlsMin < TLS1_2_VERSION)
        SSL_CTX_set_security_level(m_ctx, 0);
    if (!caPem.empty()) {
        X509* ca = CertFromPem(caPem);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), ca);
        X509_free(ca);
        // With a CA given, the handshake fails unless the server's chain leads to it; without one,
        // the server is not verified.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (cert != nullptr) {
        X509* x = CertFromPem(cert->cert);
        EVP_PKEY* key = KeyFromPem(cert->key);
        const bool ok = x && key && SSL_CTX_use_certificate(m_ctx, x) == 1 && SSL_CTX_use_PrivateKey(m_ctx, key) == 1;
        X509_free(x);
        EVP_PKEY_free(key);
        if (!ok)
            return false;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Any colon in the text is taken to mean an IPv6 address.
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        len = sizeof(*in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        len = sizeof(*in);
    }
    m_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // The local address is bound only for IPv4 sockets, with port 0 so that the system picks the
    // port.
    if (!localAddress.empty() && !v6) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            return false;
    }
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return false;
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // connect ran in blocking mode; the socket becomes non-blocking only for the TLS traffic,
    // which is why the handshake loop below polls.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    SSL_set_connect_state(m_ssl);
    // The handshake is retried until it finishes, fails with another error or 15 seconds pass.
    // Between tries it polls for the direction OpenSSL asked for, in 100 ms slices.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1)
            return true;
        const int err = SSL_get_error(m_ssl, r);
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || MsLeft(deadline) == 0)
            return false;
        pollfd p{m_fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
}

std::string FakeFirewall::Header(uint32_t version, uint16_t type, uint16_t maxVersion, uint32_t msglen)
{
    // The 16 bytes are 'Q','R','V',0, then big-endian version (4 bytes), type (2), maximum version
    // (2) and msglen (4); version 5 is stored as 00 00 00 05.
    uint8_t h[16] = {'Q', 'R', 'V', 0};
    auto put32 = [&](int at, uint32_t v) {
        h[at] = static_cast<uint8_t>(v >> 24);
        h[at + 1] = static_cast<uint8_t>(v >> 16);
        h[at + 2] = static_cast<uint8_t>(v >> 8);
        h[at + 3] = static_cast<uint8_t>(v);
    };
    put32(4, version);
    h[8] = static_cast<uint8_t>(type >> 8);
    h[9] = static_cast<uint8_t>(type);
    h[10] = static_cast<uint8_t>(maxVersion >> 8);
    h[11] = static_cast<uint8_t>(maxVersion);
    put32(12, msglen);
    return std::string(reinterpret_cast<char*>(h), sizeof(h));
}

std::string FakeFirewall::Frame(uint32_t op, uint32_t cmd, const std::string& params, const std::string& body,
                                bool isXml, const std::string& id, const qrv_user_msg_profile* profile)
{
    std::string bodyBytes = body;
    // The NUL added to a non-empty body counts in body_len, so body "<a/>" gives body_len 5.
    if (!bodyBytes.empty())
        bodyBytes.push_back('\0');
    // An op or cmd outside the profile's tables is sent with an empty name.
    const char* opName = op < profile->op_count ? profile->op_names[op] : "";
    const char* cmdName = cmd < profile->cmd_count ? profile->cmd_names[cmd] : "";
    std::string text = "<msg>\n<op>" + std::string(opName) + "</op>\n<cmd>" + cmdName +
                       "</cmd>\n<status>success</status>\n<now>" +
                       std::to_string(time(nullptr)) + "</now>\n";
    if (!bodyBytes.empty())
        text += "<body_len>" + std::to_string(bodyBytes.size()) + "</body_len>\n";
    if (!isXml)
        text += "<is_xml>no</is_xml>\n";
    if (!params.empty())
        text += "<parameters>" + params + "</parameters>\n";
    if (!id.empty())
        text += "<id>" + id + "</id>\n";
    text += "</msg>";
    // msglen counts this closing NUL of the message text; the frame is the header, then the text,
    // then the body bytes.
    text.push_back('\0');
    return Header(QRV_USER_MSG_VERSION, QRV_USER_MSG_TYPE, QRV_USER_MSG_VERSION, static_cast<uint32_t>(text.size())) +
           text + bodyBytes;
}

bool FakeFirewall::SendRaw(const std::string& bytes)
{
    return m_ssl != nullptr && PeerWrite(m_ssl, bytes.data(), bytes.size(), 15000) == bytes.size();
}

bool FakeFirewall::Send(uint32_t op, uint32_t cmd, const std::string& params, const std::string& body, bool isXml,
                        const std::string& id)
{
    return SendRaw(Frame(op, cmd, params, body, isXml, id, m_profile));
}

std::unique_ptr<FwMessage> FakeFirewall::Read(int timeoutMs)
{
    if (m_ssl == nullptr)
        return nullptr;
    // holder takes ownership at once, so every early return below frees the message.
    qrv_user_msg* msg = qrv_user_msg_construct(&m_alloc, m_profile);
    auto holder = std::make_unique<FwMessage>(msg);
    ReadCtx ctx{m_ssl, Clock::now() + std::chrono::milliseconds(timeoutMs)};
    uint8_t raw[QRV_USER_MSG_HDR_SIZE];
    // The header is read by hand first so that a bare version answer, which has no text, can be
    // returned without the codec.
    if (ReadnDeadline(&ctx, raw, sizeof(raw)) != static_cast<int>(sizeof(raw)))
        return nullptr;
    qrv_user_msg_hdr_decode(raw, &msg->hdr);
    if (msg->hdr.type == QRV_USER_MSG_TYPE_VERSION_REPLY && msg->hdr.msglen == 0)
        return holder;  // the bare version answer
    // The rest of the frame through the codec, the header served from what was read.
    struct Replay {
        ReadCtx* ctx;
        const uint8_t* head;
        int left;
    } replay{&ctx, raw, static_cast<int>(sizeof(raw))};
    auto readn = [](void* p, void* buffer, int n) -> int {
        auto* r = static_cast<Replay*>(p);
        int done = 0;
        if (r->left > 0) {
            done = std::min(n, r->left);
            std::memcpy(buffer, r->head, static_cast<size_t>(done));
            r->head += done;
            r->left -= done;
        }
        if (done == n)
            return n;
        const int got = ReadnDeadline(r->ctx, static_cast<char*>(buffer) + done, n - done);
        return got < 0 ? -1 : done + got;
    };
    if (qrv_user_msg_read_from(msg, readn, &replay) != 0)
        return nullptr;
    // Only frames the codec accepted are checked; a refused frame returns null unchecked.
    CheckXml(msg);
    return holder;
}

void FakeFirewall::CheckXml(const qrv_user_msg* msg)
{
    auto check = [&](const char* text, uint32_t len) {
        // An absent or empty text is not counted as a checked document.
        if (text == nullptr || len == 0)
            return;
        if (text[len - 1] == '\0')
            --len;
        const std::string doc(text, len);
        ++m_xmlChecked;
        const std::string why = XmlDocumentProblem(doc);
        if (!why.empty())
            m_xmlProblems.push_back("cmd " + std::to_string(msg->cmd) + ": " + why + ": " +
                                    doc.substr(0, 200));
    };
    check(msg->msg, msg->msg_len);
    if (msg->is_xml)
        check(msg->body, msg->body_len);
}

std::unique_ptr<FwMessage> FakeFirewall::ReadUntil(uint32_t cmd, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The deadline is shared, so each Read gets only the time that is left.
    while (MsLeft(deadline) > 0) {
        auto msg = Read(MsLeft(deadline));
        if (!msg)
            return nullptr;
        // A matching cmd with msglen 0 is a bare version answer and is skipped as well.
        if (msg->Cmd() == cmd && msg->Header().msglen != 0)
            return msg;
    }
    return nullptr;
}

bool FakeFirewall::WaitClosed(int timeoutMs)
{
    if (m_ssl == nullptr)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (MsLeft(deadline) > 0) {
        ERR_clear_error();
        // Incoming data is read and dropped. A close, or any error other than WANT_READ or
        // WANT_WRITE, counts as the connection being closed.
        const int r = SSL_read(m_ssl, buf, sizeof(buf));
        if (r > 0)
            continue;
        const int err = SSL_get_error(m_ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, std::min(100, MsLeft(deadline)));
            continue;
        }
        return true;
    }
    return false;
}

bool FakeFirewall::Handshake()
{
    // The user_ip request goes out only after the status reply has arrived; its own reply is left
    // for the test to read.
    if (!Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_STATUS))
        return false;
    if (!ReadUntil(QRV_USER_MSG_CMD_STATUS))
        return false;
    return Send(QRV_USER_MSG_OP_GET, QRV_USER_MSG_CMD_USER_IP);
}

std::vector<FwUidEntry> ParseUidEntries(const FwMessage& msg)
{
    std::vector<FwUidEntry> out;
    qrv_objdb* db = msg.BodyDb();
    qrv_obj* root = db != nullptr ? qrv_objdb_get_root_obj(db) : nullptr;
    if (root == nullptr)
        return out;
    // Two passes put the user lists before the machine lists. The first pass keeps keys as they
    // are, so "machine_" keys fail the prefix test below. The second pass keeps only keys that
    // start with "machine_" and strips that prefix.
    for (const bool machine : {false, true}) {
        qrv_obj_iter* lists = qrv_obj_iter_construct(root);
        const char* key = nullptr;
        qrv_obj* list = nullptr;
        while (lists != nullptr && qrv_obj_iter_next(lists, &key, &list) == 0) {
            const char* name = machine ? (std::strncmp(key, "machine_", 8) == 0 ? key + 8 : nullptr) : key;
            if (name == nullptr)
                continue;
            // Only the first 8 characters are compared, so any key that starts with "add_list" or
            // "del_list" is taken.
            const bool add = std::strncmp(name, "add_list", 8) == 0;
            if (!add && std::strncmp(name, "del_list", 8) != 0)
                continue;
            qrv_obj_iter* entries = qrv_obj_iter_construct(list);
            qrv_obj* entry = nullptr;
            while (entries != nullptr && qrv_obj_iter_find(entries, "entry", &entry) == 0 && entry != nullptr) {
                qrv_obj* ip = qrv_obj_find_tag(entry, "ip");
                qrv_obj* user = qrv_obj_find_tag(entry, "user");
                // An entry without an ip or user child, or whose child has no value, gets an empty
                // string there.
                out.push_back({ip && qrv_obj_get_value(ip) ? qrv_obj_get_value(ip) : "",
                               user && qrv_obj_get_value(user) ? qrv_obj_get_value(user) : "", add, machine});
            }
            qrv_obj_iter_destruct(entries);
        }
        qrv_obj_iter_destruct(lists);
    }
    return out;
}

}  // namespace kestrin::test
