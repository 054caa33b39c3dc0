/*
 * Runs a TLS server link. BuildServerContext configures an OpenSSL context whose peer checks reach
 * the link's VerifyPeer through VerifyCallback, and OpenListeners binds IPv4 and, when possible,
 * IPv6. StartListening runs ListeningLoop on its own thread, which accepts sockets into slots
 * served by connection threads, pops items posted by PostItem and reaps connections flagged done.
 * Each connection receives items through a bounded ring queue and semaphore, with an ordered
 * backlog that MoveBacklogs drains after each wake-up. InitCore must succeed before posting or
 * listening, and CleanupCore joins the listening thread before freeing what it uses.
 */
#include "common/runtime/TlsLink.h"

#include "common/platform/LastError.h"
#include "common/platform/SockOwner.h"
#include "common/platform/TrustStore.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Upper bound on the issuer steps FindSelfSignedIssuer takes, so an overlong or looping chain ends
// as not found.
constexpr int kMaxIssuerDepth = 16;
// 1 MiB, requested for both the receive and send buffers of each accepted socket.
constexpr int kSocketBufferSize = 0x100000;

// The private key's pass phrase, answered to the library's request.
int KeyPasswordCallback(char* buf, int size, int rwflag, void* userdata)
{
    (void)rwflag;
    // userdata is the password string UseKeyFromPem passes; an absent or empty password answers
    // with no pass phrase.
    const std::string* password = static_cast<const std::string*>(userdata);
    if (password == nullptr || password->empty() || size <= 0)
        return 0;
    // The copy is capped at size bytes; the returned count, not a terminator, gives the library
    // the length.
    const int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
    std::memcpy(buf, password->data(), static_cast<size_t>(n));
    return n;
}

// Returns the numeric address of an IPv4 or IPv6 peer and writes its host-order port into port;
// any other family yields "Unknown AF" with port "0".
std::string AddressText(const sockaddr_storage& peer, std::string& port)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof(buf));
        port = std::to_string(ntohs(in.sin_port));
        return buf;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof(buf));
        port = std::to_string(ntohs(in6.sin6_port));
        return buf;
    }
    port = "0";
    return "Unknown AF";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Certificates

namespace tlslink {

// Takes the oldest queued OpenSSL error, then clears the rest so the next call starts from an
// empty queue.
std::string SslErrorText()
{
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    ERR_clear_error();
    return buf;
}

// A null name or a failed conversion gives an empty text; longer names are cut to 255 characters.
std::string NameOneLine(X509_NAME* name)
{
    char buf[256];
    if (name == nullptr || X509_NAME_oneline(name, buf, sizeof(buf)) == nullptr)
        return std::string();
    return buf;
}

// Walks from cert up through issuers found in store; true only when, within kMaxIssuerDepth steps,
// it reaches a self-signed certificate that the store itself holds.
bool FindSelfSignedIssuer(X509_STORE* store, X509* cert)
{
    X509* current = cert;
    // The extra reference lets each step free current the same way, whether it is the caller's
    // cert or an issuer taken from the store.
    X509_up_ref(current);
    for (int depth = 0; depth < kMaxIssuerDepth; ++depth) {
        X509* issuer = nullptr;
        uint32_t flags = 0;
        const uint32_t rc = kestrin::GetIssuerFromStore(store, current, &issuer, &flags);
        if (rc == kestrin::CRYPT_E_SELF_SIGNED) {
            const bool held = kestrin::StoreHoldsCert(store, current);
            X509_free(current);
            if (held) {
                KA_LOG_INFO("The self signed issuer is found in the trust store\r\n");
                return true;
            }
            KA_LOG_ERROR("The self signed issuer is not found in the trust store\r\n");
            return false;
        }
        if (rc == kestrin::CRYPT_E_NOT_FOUND) {
            KA_LOG_ERROR("Issuer not found in the trust store\r\n");
            X509_free(current);
            return false;
        }
        if (rc != 0) {
            KA_LOG_ERROR("Error returned for validating cert %d\r\n", static_cast<int>(rc));
            X509_free(current);
            return false;
        }
        KA_LOG_DEBUG("Got the issuer context for %s\r\n", NameOneLine(X509_get_subject_name(issuer)).c_str());
        X509_free(current);
        current = issuer;
        // A revocation flag raised together with the no-CRL flag only means no list was available,
        // so it is forgiven; the no-CRL flag alone is always masked. Example: REVOCATION|NO_CRL
        // leaves failed at 0 and the walk goes on, while REVOCATION alone stops it.
        const bool revocationOnlyForWantOfList =
            (flags & kestrin::CERT_STORE_REVOCATION_FLAG) && (flags & kestrin::CERT_STORE_NO_CRL_FLAG);
        uint32_t failed = flags & ~kestrin::CERT_STORE_NO_CRL_FLAG;
        if (revocationOnlyForWantOfList)
            failed &= ~kestrin::CERT_STORE_REVOCATION_FLAG;
        if (failed != 0) {
            X509_free(current);
            return false;
        }
    }
    // Reached only when the depth bound ran out without a self-signed issuer.
    X509_free(current);
    KA_LOG_ERROR("Issuer not found in the trust store\r\n");
    return false;
}

// Uses the first certificate in pem as the context's own. It then re-reads the whole text, adding
// every certificate and CRL to the verify store and every later certificate to the chain sent in
// the handshake. Returns -1 only when the leaf cannot be used; a failure while reading the chain
// is logged and still returns 0.
int LoadCertChainFromPem(const std::string& pem, SSL_CTX* ctx)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        KA_LOG_ERROR("BIO_new failed\r\n");
        KA_LOG_ERROR("SSL cert load error: %s!\r\n", SslErrorText().c_str());
        return -1;
    }
    if (BIO_write(bio, pem.data(), static_cast<int>(pem.size())) <= 0) {
        KA_LOG_ERROR("BIO_puts failed\r\n");
        KA_LOG_ERROR("SSL cert load error: %s!\r\n", SslErrorText().c_str());
        BIO_free(bio);
        return -1;
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        KA_LOG_ERROR("PEM_read_bio_X509 failed\r\n");
        KA_LOG_ERROR("SSL cert load error: %s!\r\n", SslErrorText().c_str());
        return -1;
    }
    // SSL_CTX_use_certificate keeps its own reference, so the local one is freed whatever the
    // result.
    const int used = SSL_CTX_use_certificate(ctx, cert);
    X509_free(cert);
    if (used != 1) {
        KA_LOG_ERROR("SSL_CTX_use_certificate failed\r\n");
        KA_LOG_ERROR("SSL cert load error: %s!\r\n", SslErrorText().c_str());
        return -1;
    }

    // A second read-only view of the same text, parsed again from the start since the first BIO
    // was consumed and freed.
    BIO* chain = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (chain == nullptr) {
        KA_LOG_ERROR("BIO_new(BIO_s_mem()\r\n");
        return 0;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(chain, nullptr, nullptr, nullptr);
    BIO_free(chain);
    if (infos == nullptr) {
        KA_LOG_ERROR("Unable to get server cert chain: %s\r\n", SslErrorText().c_str());
        return 0;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) {
        KA_LOG_ERROR("Unable to get the store context : %s\r\n", SslErrorText().c_str());
    } else {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr) {
                X509_STORE_add_cert(store, info->x509);
                // The chain goes out in the handshake too, so peers can build the path.
                if (i > 0) {
                    // SSL_CTX_add_extra_chain_cert takes over a reference on success; this extra
                    // one survives the pop_free below and is dropped again if adding fails.
                    X509_up_ref(info->x509);
                    if (SSL_CTX_add_extra_chain_cert(ctx, info->x509) != 1)
                        X509_free(info->x509);
                }
            }
            if (info->crl != nullptr)
                X509_STORE_add_crl(store, info->crl);
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // Leftover errors from the store additions are cleared so a later SslErrorText does not report
    // them.
    ERR_clear_error();
    return 0;
}

// Reads the private key from the same PEM text that carries the certificate, decrypting it with
// password through KeyPasswordCallback; -1 when no key could be read or the context refused it.
int UseKeyFromPem(SSL_CTX* ctx, const std::string& pem, const std::string& password)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = nullptr;
    if (bio != nullptr) {
        // The const_cast only fits the callback's void pointer; the callback only reads the
        // string.
        key = PEM_read_bio_PrivateKey(bio, nullptr, KeyPasswordCallback, const_cast<std::string*>(&password));
        BIO_free(bio);
    }
    if (key == nullptr)
        KA_LOG_ERROR("Unable to read Private key from config.\n\r\n");
    else
        KA_LOG_INFO("Private key read from config.\n\r\n");
    // A missing key takes the same error path as a rejected one; on success the context holds its
    // own reference, so the local key is freed either way.
    const int used = key != nullptr ? SSL_CTX_use_PrivateKey(ctx, key) : 0;
    EVP_PKEY_free(key);
    if (used != 1) {
        KA_LOG_ERROR("SSL private key error: %s!!!!\r\n", SslErrorText().c_str());
        return -1;
    }
    return 0;
}

// Refuses a client certificate whose extended key usage, when present, lacks client
// authentication, or whose key usage, when present, lacks digital signature; a certificate with
// neither extension passes. The remaining arguments only feed the log.
int CheckClientCertUsage(X509* cert, const char* threadName, int slot, const std::string& peer,
                         const std::string& subject)
{
    const uint32_t exFlags = X509_get_extension_flags(cert);
    if ((exFlags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT)) {
        KA_LOG_ERROR("Failed to validate client certificate.\r\n");
        KA_LOG_ERROR("%s %d, %s certificate %s cannot be used for ClientAuth\r\n", threadName, slot, peer.c_str(),
                     subject.c_str());
        return -1;
    }
    if ((exFlags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) {
        KA_LOG_ERROR("Failed to validate client certificate.\r\n");
        KA_LOG_ERROR("%s %d, %s certificate %s cannot be used for DigitalSignature\r\n", threadName, slot,
                     peer.c_str(), subject.c_str());
        return -1;
    }
    return 0;
}

}  // namespace tlslink

// ---------------------------------------------------------------------------------------------
// Connection record

TlsLinkConnection::~TlsLinkConnection() = default;

int TlsLinkConnection::InitQueue()
{
    evStop = kestrin::Event::Create(true, false);
    if (!KA_CHECK_EVT(evStop))
        return -1;
    m_clientQueue = RingQueue::Create(sizeof(LinkQueueItem), TLS_LINK_CLIENT_QUEUE_SIZE, false);
    if (!m_clientQueue) {
        KA_LOG_ERROR("Client queue create error!!!!\r\n");
        return -1;
    }
    // Starts at 0 with the queue's capacity as its ceiling; GiveItem and MoveBacklogs release it
    // once per pushed item, so its count follows the queue's fill.
    sem = kestrin::Semaphore::Create(0, TLS_LINK_CLIENT_QUEUE_SIZE);
    if (!KA_CHECK_EVT(sem))
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The link's set-up and end

CTlsLink::CTlsLink(const char* linkName, const char* threadName, const char* listenName)
    : m_linkName(linkName), m_threadName(threadName), m_listenName(listenName)
{
}

CTlsLink::~CTlsLink()
{
    // A derived link ends its threads in its own destructor (CleanupCore); nothing runs here.
}

// Creates the stop event, the server queue with its counting semaphore, and the room and extra
// events that ListeningLoop waits on; -1 at the first failure.
int CTlsLink::InitCore()
{
    m_evStop = kestrin::Event::Create(false, false);
    if (!KA_CHECK_EVT(m_evStop))
        return -1;
    // The ceiling matches the server queue's capacity, since PostItem releases once per pushed
    // item.
    m_smSrv = kestrin::Semaphore::Create(0, TLS_LINK_SERVER_QUEUE_SIZE);
    if (!KA_CHECK_EVT(m_smSrv))
        return -1;
    m_serverQueue = RingQueue::Create(sizeof(LinkQueueItem), TLS_LINK_SERVER_QUEUE_SIZE, true);
    if (!KA_CHECK_EVT(m_serverQueue))
        return -1;
    m_evRoom = kestrin::Event::Create(false, false);
    if (!KA_CHECK_EVT(m_evRoom))
        return -1;
    m_evExtra = kestrin::Event::Create(false, false);
    if (!KA_CHECK_EVT(m_evExtra))
        return -1;
    return 0;
}

// Configures m_sslCtx for accepting TLS 1.2 or later, with the given cipher list, peer
// certificates judged by VerifyCallback, and the server certificate and key taken from inline PEM
// text or else from a file. Returns -1 at the first failure, leaving the context in m_sslCtx for
// CleanupCore to free.
int CTlsLink::BuildServerContext(const TlsServerOptions& options)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    m_sslCtx = SSL_CTX_new(TLS_server_method());
    if (m_sslCtx == nullptr) {
        KA_LOG_EVT_ERROR("New ssl ctx error: %s!!!!\r\n", tlslink::SslErrorText().c_str());
        return -1;
    }
    // VerifyCallback is static and finds this link again through the context's app data.
    SSL_CTX_set_app_data(m_sslCtx, this);
    // TLS 1.2 is the floor of every link.
    SSL_CTX_set_options(m_sslCtx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_min_proto_version(m_sslCtx, TLS1_2_VERSION);

    // Only the trust folder vouches for peers (never the system's CA bundle).
    m_rootStore = kestrin::OpenRootStore();
    // A store that cannot be opened is only logged; set-up continues.
    if (m_rootStore == nullptr)
        KA_LOG_ERROR("Failed to open my store. Error %d\n\r\n", static_cast<int>(kestrin::GetLastError()));
    // With SSL_VERIFY_PEER alone, a client that sends no certificate still completes the
    // handshake; such peers are left to later checks such as CheckConsolePeer.
    SSL_CTX_set_verify(m_sslCtx, SSL_VERIFY_PEER, VerifyCallback);

    if (SSL_CTX_set_cipher_list(m_sslCtx, options.cipherList) != 1) {
        KA_LOG_ERROR("Failed to set cipher list : %s!!!!\r\n", tlslink::SslErrorText().c_str());
        return -1;
    }
    // Moving-write-buffer mode lets a retried SSL_write pass the same data from a different
    // address.
    SSL_CTX_set_mode(m_sslCtx, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (!options.certPem.empty()) {
        KA_LOG_DEBUG("The server certificate from the config is used for the SSL connection\r\n");
        if (tlslink::LoadCertChainFromPem(options.certPem, m_sslCtx) != 0) {
            KA_LOG_ERROR("SSL cert load error: %s!!!!\r\n", tlslink::SslErrorText().c_str());
            return -1;
        }
        // The key is read from the same PEM text as the certificate chain.
        if (tlslink::UseKeyFromPem(m_sslCtx, options.certPem, options.keyPassword) != 0)
            return -1;
    } else {
        KA_LOG_DEBUG("The server certificate from the installed file is used for the SSL connection\r\n");
        // The installed file holds both the chain and the private key.
        if (SSL_CTX_use_certificate_chain_file(m_sslCtx, options.certFile.c_str()) != 1) {
            KA_LOG_ERROR("SSL cert file error: %s!!!!\r\n", tlslink::SslErrorText().c_str());
            return -1;
        }
        if (SSL_CTX_use_PrivateKey_file(m_sslCtx, options.certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            KA_LOG_ERROR("SSL private key error: %s!!!!\r\n", tlslink::SslErrorText().c_str());
            return -1;
        }
    }
    // Confirms that the loaded key matches the loaded certificate.
    if (SSL_CTX_check_private_key(m_sslCtx) != 1) {
        KA_LOG_ERROR("SSL check private key error: %s!!!!\r\n", tlslink::SslErrorText().c_str());
        return -1;
    }
    if (options.dhParams != nullptr) {
        // Length -1 makes the BIO read dhParams as a NUL-terminated text.
        BIO* dhBio = BIO_new_mem_buf(options.dhParams, -1);
        EVP_PKEY* dh = dhBio != nullptr ? PEM_read_bio_Parameters(dhBio, nullptr) : nullptr;
        BIO_free(dhBio);
        if (dh == nullptr) {
            KA_LOG_ERROR("Failed to get dh params\r\n");
            return -1;
        }
        // The context takes ownership of dh only on success, so it is freed here only on failure.
        if (SSL_CTX_set0_tmp_dh_pkey(m_sslCtx, dh) != 1) {
            EVP_PKEY_free(dh);
            KA_LOG_ERROR("SSL_CTX_set_tmp_dh() failed with error:%s!!!!\r\n", tlslink::SslErrorText().c_str());
            return -1;
        }
    }
    // A rejected groups list is only logged and its errors cleared; the context keeps its default
    // groups.
    if (options.groups != nullptr && SSL_CTX_set1_groups_list(m_sslCtx, options.groups) != 1) {
        KA_LOG_ERROR("Couldn't set curves list\n\r\n");
        ERR_clear_error();
    }
    return 0;
}

// Runs for each certificate of the peer's chain during the handshake. It finds the SSL object
// through the store context and the link through the SSL context's app data, then returns
// VerifyPeer's verdict, where nonzero accepts.
int CTlsLink::VerifyCallback(int preverify, X509_STORE_CTX* ctx)
{
    (void)preverify;  // the library's verdict is replaced by the link's rule
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    CTlsLink* link = ssl != nullptr ? static_cast<CTlsLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert == nullptr || link == nullptr) {
        KA_LOG_ERROR("Peer cert is empty, reject connection\n\r\n");
        return 0;
    }
    return link->VerifyPeer(cert);
}

// IPv4 listening must succeed; IPv6 is attempted and a failure only logged, leaving m_sock6 at -1
// so ListeningLoop leaves it out.
int CTlsLink::OpenListeners(const std::string& port)
{
    if (OpenListener(AF_INET, port, &m_sock4) != 0) {
        m_sock4 = -1;
        KA_LOG_EVT_ERROR("Failed to setup listening sockets\r\n");
        return -1;
    }
    // Port 0 binds a free port: the IPv6 socket takes the same one.
    const std::string port6 = port == "0" ? std::to_string(GetListeningPort()) : port;
    if (OpenListener(AF_INET6, port6, &m_sock6) != 0) {
        m_sock6 = -1;
        KA_LOG_EVT_INFO("Cannot setup IPv6 listening sockets. Please enable IPv6 in Windows to support "
                        "IPv6 connectivity to Kestrin agent.\r\n");
    }
    return 0;
}

// The event value CreateListenSocket fills in is not kept.
int CTlsLink::OpenListener(int family, const std::string& port, int* sock)
{
    int event = -1;
    return CreateListenSocket(family, port.c_str(), sock, &event, KA_SOCKET_TCP, 0);
}

int CTlsLink::StartListening()
{
    m_listenThread = kestrin::Thread::Start([this] { ListeningLoop(); });
    if (!m_listenThread) {
        KA_LOG_EVT_ERROR("%s creation error!!!!\r\n", m_listenName);
        return -1;
    }
    return 0;
}

// Signals the loop and waits up to 3000 ms; true when the thread ended or never started. The
// thread object is kept, so JoinListening can still wait on it.
bool CTlsLink::StopListening()
{
    if (m_evStop)
        m_evStop->Set();
    return !m_listenThread || m_listenThread->Join(3000) == kestrin::WAIT_OBJECT_0;
}

// Waits without limit, in 1000 ms steps, because CleanupCore frees what the thread uses right
// afterwards.
void CTlsLink::JoinListening()
{
    if (m_evStop)
        m_evStop->Set();
    if (m_listenThread) {
        while (m_listenThread->Join(1000) != kestrin::WAIT_OBJECT_0) {
        }
        m_listenThread.reset();
    }
}

void CTlsLink::CleanupCore()
{
    // The listening thread ends every connection and job before it returns; nothing it uses
    // may be freed before then.
    JoinListening();
    if (m_sslCtx != nullptr) {
        SSL_CTX_free(m_sslCtx);
        m_sslCtx = nullptr;
    }
    if (m_sock4 >= 0)
        close(m_sock4);
    if (m_sock6 >= 0)
        close(m_sock6);
    m_sock4 = m_sock6 = -1;
    // Items still queued are each handed to ItemRelease before the queue goes away.
    if (m_serverQueue) {
        LinkQueueItem item;
        uint32_t len = sizeof(item);
        while (m_serverQueue->Pop(&item, len) == 0) {
            ItemRelease(item);
            // Pop writes the popped size into len, so it is reset before each call.
            len = sizeof(item);
        }
    }
    m_serverQueue.reset();
    m_smSrv.reset();
    m_evStop.reset();
    m_evRoom.reset();
    m_evExtra.reset();
    if (kestrin::CloseRootStore(m_rootStore))
        KA_LOG_DEBUG("The store has been closed.\r\n");
    m_rootStore = nullptr;
}

// Reads the port bound on the IPv4 socket, which matters when port "0" let the system choose it;
// -1 without a socket or on failure.
int CTlsLink::GetListeningPort() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (m_sock4 < 0 || getsockname(m_sock4, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Queues

int CTlsLink::PostItem(uint8_t type, void* object)
{
    // The item is pushed first, then m_smSrv is released so ListeningLoop wakes once per item. -1:
    // no queue or the push failed; -2: the item is queued but the wake-up failed.
    if (!m_serverQueue)
        return -1;
    LinkQueueItem item{type, object};
    if (m_serverQueue->Push(&item, sizeof(item)) != 0)
        return -1;
    if (m_smSrv->Release() != 0) {
        KA_LOG_WARN("Server release semaphore error %d!\r\n", static_cast<int>(kestrin::GetLastError()));
        return -2;
    }
    return 0;
}

void CTlsLink::GiveItem(TlsLinkConnection* t, const LinkQueueItem& item)
{
    // GiveItem takes a reference for the connection, and pushes straight to its ring queue only
    // while nothing waits in the backlog, so items keep the order they were given in.
    if (SkipItem(t, item))
        return;
    ItemAddRef(item);
    if (t->m_backlog.empty() && t->m_clientQueue->Push(&item, sizeof(item)) == 0) {
        if (t->sem->Release() != 0)
            KA_LOG_DEBUG("%s %d release semaphore error %d\r\n", m_threadName, t->m_slot,
                         static_cast<int>(kestrin::GetLastError()));
        return;
    }
    // The queue is full (or older items wait before this one): the item waits in order.
    if (t->m_backlog.size() >= m_backlogLimit && BacklogFull(t, item))
        return;
    // Logged only for the first item that has to wait, not for each later one.
    if (t->m_backlog.empty())
        KA_LOG_DEBUG("%s %d send queue error %d: the item waits\r\n", m_threadName, t->m_slot, 1);
    t->m_backlog.push_back(item);
    // The atomic flag lets TakeItem learn of waiting items without reading the deque.
    t->m_hasBacklog = true;
}

// Pops one item from the connection's ring queue; when items wait in the backlog it sets m_evRoom,
// so ListeningLoop wakes and MoveBacklogs fills the freed space.
int CTlsLink::TakeItem(TlsLinkConnection* t, LinkQueueItem& item)
{
    uint32_t len = sizeof(item);
    if (t->m_clientQueue->Pop(&item, len) != 0) {
        KA_LOG_ERROR("%s %d receive queue error %d\r\n", m_threadName, t->m_slot, -1);
        return -1;
    }
    if (t->m_hasBacklog.load())
        m_evRoom->Set();
    return 0;
}

void CTlsLink::MoveBacklogs()
{
    // Only slots below m_highWater can hold a connection.
    for (uint32_t i = 0; i < m_highWater; ++i) {
        TlsLinkConnection* t = m_slots[i];
        if (t == nullptr || t->m_backlog.empty())
            continue;
        // Moves items front first until the ring queue refuses one, releasing the semaphore once
        // per moved item; what remains keeps its order for the next pass.
        while (!t->m_backlog.empty() && t->m_clientQueue->Push(&t->m_backlog.front(), sizeof(LinkQueueItem)) == 0) {
            t->m_backlog.pop_front();
            if (t->sem->Release() != 0)
                KA_LOG_DEBUG("%s %d release semaphore error %d\r\n", m_threadName, t->m_slot,
                             static_cast<int>(kestrin::GetLastError()));
        }
        t->m_hasBacklog = !t->m_backlog.empty();
    }
}

// ---------------------------------------------------------------------------------------------
// Connections

int CTlsLink::AcceptTls(TlsLinkConnection* t)
{
    // m_handshakeLimitMs bounds the whole handshake, however many wake-ups it needs.
    const uint64_t deadline = kestrin::GetTickCount64() + m_handshakeLimitMs;
    for (;;) {
        ERR_clear_error();
        // The socket came from accept4 with SOCK_NONBLOCK, so SSL_accept returns WANT_READ or
        // WANT_WRITE instead of blocking.
        const int rc = SSL_accept(t->m_ssl);
        if (rc == 1) {
            KA_LOG_INFO("%s %d accept finished\r\n", m_threadName, t->m_slot);
            return 0;
        }
        const int err = SSL_get_error(t->m_ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            KA_LOG_ERROR("SSL accept error: %d-%d!\r\n", err, errno);
            ERR_clear_error();
            return -2;
        }
        const uint64_t now = kestrin::GetTickCount64();
        if (now >= deadline) {
            KA_LOG_ERROR("%s %d wait accept timeout!\r\n", m_threadName, t->m_slot);
            return -3;
        }
        // Five seconds without a network event, or the handshake's whole bound, ends it.
        const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(5000, deadline - now));
        // Polls for the direction the library asked for: writable on WANT_WRITE, otherwise
        // readable.
        kestrin::FdWaitable sock(t->m_sock, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
        kestrin::Waitable* objects[] = {m_evStopAll, t->evStop.get(), &sock};
        const uint32_t w = kestrin::WaitForMultiple(objects, wait);
        // Returns 1 for a stop, 0 when finished, -2 for a TLS error, -3 for a timeout and -1 for a
        // failed wait.
        if (w == kestrin::WAIT_OBJECT_0 || w == kestrin::WAIT_OBJECT_0 + 1) {
            KA_LOG_DEBUG("%s %d wait stop!!!!\r\n", m_threadName, t->m_slot);
            return 1;
        }
        // The socket is ready, so SSL_accept is called again.
        if (w == kestrin::WAIT_OBJECT_0 + 2)
            continue;
        if (w == kestrin::WAIT_TIMEOUT) {
            KA_LOG_ERROR("%s %d wait accept timeout!\r\n", m_threadName, t->m_slot);
            return -3;
        }
        KA_LOG_ERROR("%s %d wait accept return %d!!!!\r\n", m_threadName, t->m_slot, static_cast<int>(w));
        return -1;
    }
}

int CTlsLink::CheckConsolePeer(TlsLinkConnection* t)
{
    // Without a certificate only the console's own process may connect: a socket of root or of
    // the service's own user.
    uint32_t uid = 0;
    // Failing to find the peer socket's owner refuses the connection.
    if (kestrin::GetLoopbackPeerUid(t->m_sock, &uid) != 0) {
        KA_LOG_ERROR("%s %d cannot find the owner of local peer %s : %s\r\n", m_threadName, t->m_slot,
                     t->m_peer.c_str(), t->m_port.c_str());
        return -1;
    }
    // Only root or the same effective user as this process passes.
    if (uid != 0 && uid != geteuid()) {
        KA_LOG_ERROR("%s %d local peer %s : %s of user %u is not the console\r\n", m_threadName, t->m_slot,
                     t->m_peer.c_str(), t->m_port.c_str(), uid);
        return -1;
    }
    return 0;
}

// Marks the slot done and releases m_smDone, so ListeningLoop wakes and ReapEnded joins the thread
// and frees the record.
void CTlsLink::ConnectionDone(TlsLinkConnection* t)
{
    m_threadDone[t->m_slot] = 1;
    if (m_smDone->Release() != 0)
        KA_LOG_INFO("%s release semaphore error %d!\r\n", m_threadName, static_cast<int>(kestrin::GetLastError()));
}

// Admits the peer, checks the connection limit, places a new record in the first free slot and
// starts its thread. Returns -1 when the socket was not taken, and the caller closes it. Returns 0
// once the record owns the socket, even when no thread could start.
int CTlsLink::AcceptConnection(int sock, const sockaddr_storage& peer)
{
    std::string port;
    const std::string address = AddressText(peer, port);
    const std::string display = address + " : " + port;
    if (!AdmitPeer(peer, display))
        return -1;
    // The limit is the smaller of the configured maximum and the slot array's size.
    if (m_liveCount >= std::min(m_maxConnections, TLS_LINK_MAX_CONNECTIONS)) {
        KA_LOG_WARN("Max connection reached!!!!\r\n");
        return -1;
    }
    TlsLinkConnection* t = MakeConnection();
    if (t == nullptr)
        return -1;
    int size = kSocketBufferSize;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        KA_LOG_INFO("Unable to change the defualt buffer size to 0x%x, error: %d\r\n", size, errno);
    else
        KA_LOG_DEBUG("%s: Changed the default rx buffer size to 0x%x for %s, port %s\r\n", m_linkName, size,
                     address.c_str(), port.c_str());
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        KA_LOG_INFO("Unable to change the defualt send buffer size to 0x%x, error: %d\r\n", size, errno);
    else
        KA_LOG_DEBUG("%s: Changed the default tx buffer size to 0x%x for %s, port %s\r\n", m_linkName, size,
                     address.c_str(), port.c_str());

    t->m_sock = sock;
    t->m_peer = address;
    t->m_port = port;
    // Only the IPv4 loopback text counts as local; "::1" gives 0.
    t->m_isLocal = address == "127.0.0.1" ? 1 : 0;
    uint32_t slot = 0;
    // The limit check above leaves a free slot whenever m_liveCount matches the number of occupied
    // slots.
    while (slot < TLS_LINK_MAX_CONNECTIONS && m_slots[slot] != nullptr)
        ++slot;
    t->m_slot = static_cast<int>(slot);
    m_slots[slot] = t;
    // The done flag is cleared before the thread starts, so a flag left from an earlier record
    // cannot get the new one reaped.
    m_threadDone[slot] = 0;
    // Example: with slots 0 to 2 in use, the new record takes slot 3 and m_highWater becomes 4.
    if (slot + 1 > m_highWater)
        m_highWater = slot + 1;
    ++m_liveCount;
    KA_LOG_INFO("%s %d with %s is started.\r\n", m_threadName, t->m_slot, display.c_str());
    t->m_thread = kestrin::Thread::Start([this, t] { RunConnection(t); });
    if (!t->m_thread) {
        // No thread will ever use the record: it is reaped as an ended connection.
        KA_LOG_ERROR("%s %d creation error!!!!\r\n", m_threadName, t->m_slot);
        // The flag and the semaphore release make ReapEnded free the record on the next wake-up;
        // with no thread there is nothing to join.
        m_threadDone[slot] = 1;
        m_smDone->Release();
        return 0;
    }
    // Called only when a thread is running for the record.
    ConnectionAdded(t);
    return 0;
}

void CTlsLink::ReleaseConnection(TlsLinkConnection* t)
{
    // The references GiveItem took for waiting items are released before the record is freed.
    for (const LinkQueueItem& item : t->m_backlog)
        ItemRelease(item);
    t->m_backlog.clear();
    FreeConnection(t);
}

void CTlsLink::ReapEnded()
{
    // Frees every slot whose thread flagged itself done, so a single wake-up also covers
    // connections whose releases arrived together.
    for (uint32_t i = 0; i < m_highWater; ++i) {
        TlsLinkConnection* t = m_slots[i];
        if (t == nullptr || !m_threadDone[i].load())
            continue;
        // A reaped slot can no longer be the console's.
        if (m_consoleSlot.load() == static_cast<int32_t>(i))
            m_consoleSlot = -1;
        // ConnectionEnding is called while the record and its thread still exist.
        ConnectionEnding(t);
        if (t->m_thread) {
            // The thread set its done flag as its last access; it ends right after.
            while (t->m_thread->Join(1000) != kestrin::WAIT_OBJECT_0)
                KA_LOG_DEBUG("%s %d stops timeout.\r\n", m_threadName, t->m_slot);
            KA_LOG_DEBUG("%s %d exits.\r\n", m_threadName, t->m_slot);
        }
        KA_LOG_INFO("Connection %s closed.\r\n", t->DisplayName().c_str());
        ReleaseConnection(t);
        m_slots[i] = nullptr;
        m_threadDone[i] = 0;
        if (m_liveCount == 0)
            KA_LOG_ERROR("%s %d stops, but thread number is 0!\r\n", m_threadName, static_cast<int>(i));
        else
            --m_liveCount;
    }
    // Example: with slots 0 and 3 used, reaping slot 3 lowers m_highWater from 4 to 1.
    while (m_highWater > 0 && m_slots[m_highWater - 1] == nullptr)
        --m_highWater;
}

void CTlsLink::StopAllConnections()
{
    // Every blocking call fails first: the stop events are set and every socket is shut down,
    // so a thread inside a long read or write and a job waiting on the connection end at once.
    // Only then is each one waited for, so the stop takes as long as the slowest connection,
    // not the sum of them.
    for (uint32_t i = 0; i < m_highWater; ++i) {
        TlsLinkConnection* t = m_slots[i];
        if (t == nullptr)
            continue;
        t->evStop->Set();
        InterruptConnection(t);
        if (t->m_sock >= 0)
            shutdown(t->m_sock, SHUT_RDWR);
    }
    // Jobs are stopped only after every connection has been signalled and its socket shut down.
    for (uint32_t i = 0; i < m_highWater; ++i) {
        if (m_slots[i] != nullptr)
            StopConnectionJobs(m_slots[i]);
    }
    for (uint32_t i = 0; i < m_highWater; ++i) {
        TlsLinkConnection* t = m_slots[i];
        if (t == nullptr)
            continue;
        if (t->m_thread) {
            // A thread gets 2000 ms before the timeout is logged.
            if (t->m_thread->Join(2000) == kestrin::WAIT_OBJECT_0) {
                KA_LOG_INFO("%s %d stops.\r\n", m_threadName, t->m_slot);
            } else {
                KA_LOG_ERROR("%s %d stops timeout!!!!\r\n", m_threadName, t->m_slot);
                // Its record is freed only after it has ended.
                while (t->m_thread->Join(1000) != kestrin::WAIT_OBJECT_0) {
                }
            }
        }
        ReleaseConnection(t);
        m_slots[i] = nullptr;
        m_threadDone[i] = 0;
    }
    // Every slot is empty now, so the counters start again from zero.
    m_highWater = 0;
    m_liveCount = 0;
    m_consoleSlot = -1;
}

// The link's main loop: it waits on the stop events, listening sockets, server queue, done
// semaphore and room and extra events, handles one signal per wake-up, and moves backlogs after
// each. It ends on a stop or a failed wait and then stops every connection itself.
void CTlsLink::ListeningLoop()
{
    KA_LOG_DEBUG("%s started.\r\n", m_listenName);
    m_highWater = 0;
    m_liveCount = 0;
    kestrin::FdWaitable listen4(m_sock4);
    kestrin::FdWaitable listen6(m_sock6);
    // The names follow the vector's order; kListen6 is last because it is appended only when an
    // IPv6 socket exists.
    enum : uint32_t { kStopAll, kListen4, kServerQueue, kStop, kDone, kRoom, kExtra, kListen6 };
    std::vector<kestrin::Waitable*> objects = {m_evStopAll, &listen4,        m_smSrv.get(),  m_evStop.get(),
                                               m_smDone,    m_evRoom.get(), m_evExtra.get()};
    if (m_sock6 >= 0)
        objects.push_back(&listen6);
    for (;;) {
        // The 1000 ms timeout makes MoveBacklogs run at least once a second.
        const uint32_t w = kestrin::WaitForMultiple(objects, 1000);
        // On a timeout index wraps to a large value; every use of it first rules out WAIT_TIMEOUT.
        const uint32_t index = w - kestrin::WAIT_OBJECT_0;
        if (w == kestrin::WAIT_FAILED || (w != kestrin::WAIT_TIMEOUT && (index == kStopAll || index == kStop))) {
            if (w == kestrin::WAIT_FAILED)
                KA_LOG_ERROR("%s wait return %d with error %d!\r\n", m_listenName, static_cast<int>(w),
                             static_cast<int>(kestrin::GetLastError()));
            break;
        }
        if (w == kestrin::WAIT_TIMEOUT) {
            // Nothing to do but move what waits in backlogs.
        } else if (index == kListen4 || index == kListen6) {
            const int lsock = index == kListen4 ? m_sock4 : m_sock6;
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            // EAGAIN or EWOULDBLOCK only means no connection was pending, so it is not logged.
            const int sock = accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (sock < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    KA_LOG_ERROR("Socket server accept error: %d!!!!\r\n", errno);
            } else if (AcceptConnection(sock, peer) != 0) {
                // A refused socket is closed here, since no record owns it.
                close(sock);
            }
        } else if (index == kServerQueue) {
            LinkQueueItem item;
            uint32_t len = sizeof(item);
            // Each semaphore wake-up takes exactly one item.
            if (m_serverQueue->Pop(&item, len) != 0)
                KA_LOG_ERROR("%s receive queue error %d\r\n", m_listenName, -1);
            else
                HandServerItem(item);
        } else if (index == kDone) {
            ReapEnded();
        } else if (index == kExtra) {
            ExtraEvent();
        }
        // Runs after every wake-up, including timeouts, so room freed by TakeItem is filled
        // promptly.
        MoveBacklogs();
    }
    // Runs on this thread after the loop, so connections are never freed while the loop still uses
    // them.
    StopAllConnections();
}
