#include "KaService/DevLink/DevLink.h"

#include "common/runtime/qrv_ssl.h"

#include "KaService/Service/Acl.h"
#include "KaService/DevLink/DeviceThread.h"
#include "KaService/Service/KaConfig.h"
#include "common/runtime/ListenSocket.h"
#include "KaService/Service/ServiceGlobals.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/Paths.h"
#include "common/platform/SockOwner.h"
#include "common/platform/TrustStore.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_ssl.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr const char* kCipherList = QRV_SSL_CIPHER_LIST;

// The link's own fixed 2048-bit Diffie-Hellman group (prime, subgroup order and a full-size
// generator), the same on every start.
constexpr const char* kDhParams =
    "-----BEGIN X9.42 DH PARAMETERS-----\n"
    "MIICVgKCAQEA4/upRWk7txK5/s43eEShOQzFT+n4iChxqsdAdO565tqUUzvaML/8\n"
    "Y6Ou0770Wkg3wtv2qHXZNWWWo3sv1UwUVw3n+APb7uDmV95BCXku63vxEXyLb2/O\n"
    "uon59avZDyhLUVvWLxuZnsnhkY4A+5S18X3LISPDSMkrpH3G8GeiWgEpD2ZOvn+J\n"
    "uwkdOsaeb9g4ICypRWOPcVXy7kYqSr0xr5GR6OUsX5Z9WptPqb1cr18fmjFTa+S3\n"
    "6EdMBYMUSqWHY4H4Wbu2hJMW8j2sw152mF/9N+ZbC+P8laf2ILmix4qxhYFpYBzh\n"
    "Y//J4WtNWglwR8LDVS6T8O7kBSsYAKHtoQKCAQEAhrSKXmS74+RPWzHjoMUWpqBn\n"
    "I5AaUjzaMBA7Hxp1ACHLs3uZNzjoBPcbyp8J7H/u+dAwJjCM9TN6nWvevKJKVZN8\n"
    "UvmodF+SJj9GbkXqvrE4uZcew4sfZvYGr1KeBCK05ZcezzeYyrtHmNUHPAOpCaxn\n"
    "s0jVotoEPHKd0tmaX//pEzoZ4yvI8QO140r4Sf3ogv4GSTS41SpflvKRlWSA0mAD\n"
    "maiLlPlk9iasGnw5uC6SKBS3ljfkc4VI6G8CAZS31dL8QJVUumu7xO1XDeHStJi9\n"
    "/F5QkvjzIZjbvNJfME5cDAlq5vVhSWZ3+cj8eblhMu1xntHq+Ngjnx6Tg7lU8gIh\n"
    "AP+6s3wHnvjOPDYk0fFjlsBCkfsEYrCUj12vaOJUPnUXMCcDIQCgeXWs2S3z1r5g\n"
    "ymi8INaS8X7hhdvuyq7tqjenjOFqewICAvU=\n"
    "-----END X9.42 DH PARAMETERS-----\n";

constexpr int kMaxIssuerDepth = 16;

CDevLinkHost g_defaultHost;

std::string SslErrorText()
{
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    ERR_clear_error();
    return buf;
}

std::string NameOneLine(X509_NAME* name)
{
    char buf[256];
    if (name == nullptr || X509_NAME_oneline(name, buf, sizeof(buf)) == nullptr)
        return std::string();
    return buf;
}

// The private key's pass phrase, answered to the library's request.
int KeyPasswordCallback(char* buf, int size, int rwflag, void* userdata)
{
    (void)rwflag;
    const std::string* password = static_cast<const std::string*>(userdata);
    if (password == nullptr || password->empty() || size <= 0)
        return 0;
    const int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
    std::memcpy(buf, password->data(), static_cast<size_t>(n));
    return n;
}

// Walks the issuer chain of cert inside the store up to a self-signed issuer that the store
// holds. Revocation checks that fail only for want of a list are tolerated.
bool FindSelfSignedIssuer(X509_STORE* store, X509* cert)
{
    X509* current = cert;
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
        KA_LOG_DEBUG("Got the issuer context for %s\r\n",
                     NameOneLine(X509_get_subject_name(issuer)).c_str());
        X509_free(current);
        current = issuer;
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
    X509_free(current);
    KA_LOG_ERROR("Issuer not found in the trust store\r\n");
    return false;
}

// Makes the first certificate of the PEM text the context's certificate and adds every
// certificate and revocation list of it to the context's trust store. 0 or -1.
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
    const int used = SSL_CTX_use_certificate(ctx, cert);
    X509_free(cert);
    if (used != 1) {
        KA_LOG_ERROR("SSL_CTX_use_certificate failed\r\n");
        KA_LOG_ERROR("SSL cert load error: %s!\r\n", SslErrorText().c_str());
        return -1;
    }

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
                // The chain goes out in the handshake too, so firewalls can build the path.
                if (i > 0) {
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
    ERR_clear_error();
    return 0;
}

// Reads the private key from the PEM text with the pass phrase and installs it. 0 or -1.
int UseKeyFromPem(SSL_CTX* ctx, const std::string& pem, const std::string& password)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = nullptr;
    if (bio != nullptr) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, KeyPasswordCallback,
                                      const_cast<std::string*>(&password));
        BIO_free(bio);
    }
    if (key == nullptr)
        KA_LOG_ERROR("Unable to read Private key from config.\n\r\n");
    else
        KA_LOG_INFO("Private key read from config.\n\r\n");
    const int used = key != nullptr ? SSL_CTX_use_PrivateKey(ctx, key) : 0;
    EVP_PKEY_free(key);
    if (used != 1) {
        KA_LOG_ERROR("SSL private key error: %s!!!!\r\n", SslErrorText().c_str());
        return -1;
    }
    return 0;
}

bool IsLoopbackV4(const std::string& peer)
{
    return peer == "127.0.0.1";
}

}  // namespace

CDevLink::CDevLink() : m_host(&g_defaultHost) {}

CDevLink* CDevLink::CreateInstance()
{
    CDevLink* link = new (std::nothrow) CDevLink();
    if (link != nullptr) {
        srand(static_cast<unsigned>(time(nullptr)));
        // From now on the log hands its batches here and the other components post here.
        g_pLogLink = link;
        g_pDevLinkPost = link;
    }
    return link;
}

CDevLink::~CDevLink()
{
    CKaLogLink* asLogLink = this;
    CDevLinkPost* asPost = this;
    g_pLogLink.compare_exchange_strong(asLogLink, nullptr);
    g_pDevLinkPost.compare_exchange_strong(asPost, nullptr);
    Cleanup();
}

void CDevLink::SetHost(CDevLinkHost* host)
{
    m_host = host != nullptr ? host : &g_defaultHost;
}

int CDevLink::Init()
{
    m_state = STATE_INIT;
    m_evStop = kestrin::Event::Create(false, false);
    if (!KA_CHECK(m_evStop))
        return -1;
    m_smSrv = kestrin::Semaphore::Create(0, DEV_SERVER_QUEUE_SIZE);
    if (!KA_CHECK(m_smSrv))
        return -1;
    m_serverQueue = RingQueue::Create(sizeof(DevQueueItem), DEV_SERVER_QUEUE_SIZE, true);
    if (!KA_CHECK(m_serverQueue))
        return -1;
    m_evRoom = kestrin::Event::Create(false, false);
    if (!KA_CHECK(m_evRoom))
        return -1;
    m_evConsole = kestrin::Event::Create(false, false);
    if (!KA_CHECK(m_evConsole))
        return -1;
    return 0;
}

int CDevLink::BuildSslContext()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    m_sslCtx = SSL_CTX_new(TLS_server_method());
    if (m_sslCtx == nullptr) {
        KA_LOG_ERROR("New ssl ctx error: %s!!!!\r\n", SslErrorText().c_str());
        return -1;
    }
    m_tlsInitialised = true;
    SSL_CTX_set_app_data(m_sslCtx, this);

    SSL_CTX_set_options(m_sslCtx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    const uint32_t versionAuto = g_tlsVersionAuto.load();
    // TLS 1.2 is the floor either way: the options above already exclude older versions.
    SSL_CTX_set_min_proto_version(m_sslCtx, TLS1_2_VERSION);
    if (versionAuto == 0)
        KA_LOG_INFO("tlsVersionAuto=%d restricting to TLS1.2\r\n", static_cast<int>(versionAuto));
    else
        KA_LOG_INFO("tlsVersionAuto=%d TLS version auto selection\r\n", static_cast<int>(versionAuto));

    m_rootStore = kestrin::OpenRootStore();
    if (m_rootStore == nullptr)
        KA_LOG_ERROR("Failed to open my store. Error %d\n\r\n", static_cast<int>(kestrin::GetLastError()));

    SSL_CTX_set_verify(m_sslCtx, SSL_VERIFY_PEER, VerifyPeerCallback);

    if (SSL_CTX_set_cipher_list(m_sslCtx, kCipherList) != 1) {
        KA_LOG_ERROR("Failed to set cipher list : %s!!!!\r\n", SslErrorText().c_str());
        return -1;
    }
    SSL_CTX_set_mode(m_sslCtx, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    const std::string configCert = g_pCfg != nullptr ? g_pCfg->m_serverCert.m_strCert : std::string();
    if (!configCert.empty()) {
        KA_LOG_DEBUG("The server certificate from the config is used for the SSL connection\r\n");
        if (LoadCertChainFromPem(configCert, m_sslCtx) != 0) {
            KA_LOG_ERROR("SSL cert load error: %s!!!!\r\n", SslErrorText().c_str());
            return -1;
        }
        std::string password;
        if (ReadCredential(kestrin::CRED_AREA_SSL, "", password) > 0 &&
            kestrin::DecryptPassword(password) == 0 && !password.empty())
            KA_LOG_DEBUG("Read Password for the private key file from cred store\n\r\n");
        else
            password.clear();
        const int rc = UseKeyFromPem(m_sslCtx, configCert, password);
        std::fill(password.begin(), password.end(), '\0');
        if (rc != 0)
            return -1;
    } else {
        KA_LOG_DEBUG("The server certificate from the installed file is used for the SSL connection\r\n");
        std::string dir;
        kestrin::GetInstallDir(dir);
        const std::string file = kestrin::PathJoin(dir, "ca-cert.pem");
        if (SSL_CTX_use_certificate_chain_file(m_sslCtx, file.c_str()) != 1) {
            KA_LOG_ERROR("SSL cert file error: %s!!!!\r\n", SslErrorText().c_str());
            return -1;
        }
        if (SSL_CTX_use_PrivateKey_file(m_sslCtx, file.c_str(), SSL_FILETYPE_PEM) != 1) {
            KA_LOG_ERROR("SSL private key error: %s!!!!\r\n", SslErrorText().c_str());
            return -1;
        }
    }
    if (SSL_CTX_check_private_key(m_sslCtx) != 1) {
        KA_LOG_ERROR("SSL check private key error: %s!!!!\r\n", SslErrorText().c_str());
        return -1;
    }

    BIO* dhBio = BIO_new_mem_buf(kDhParams, -1);
    EVP_PKEY* dh = dhBio != nullptr ? PEM_read_bio_Parameters(dhBio, nullptr) : nullptr;
    BIO_free(dhBio);
    if (dh == nullptr) {
        KA_LOG_ERROR("Failed to get dh params\r\n");
        return -1;
    }
    if (SSL_CTX_set0_tmp_dh_pkey(m_sslCtx, dh) != 1) {
        EVP_PKEY_free(dh);
        KA_LOG_ERROR("SSL_CTX_set_tmp_dh() failed with error:%s!!!!\r\n", SslErrorText().c_str());
        return -1;
    }
    if (SSL_CTX_set1_groups_list(m_sslCtx, "P-384:P-256") != 1) {
        KA_LOG_ERROR("Couldn't set curves list\n\r\n");
        ERR_clear_error();
    }
    return 0;
}

int CDevLink::Start()
{
    // A peer that closes while a write is under way must end only its connection.
    signal(SIGPIPE, SIG_IGN);
    m_defaultCertFingerprint = m_host->GetDefaultCertFingerprint();
    m_rootCaFingerprint = m_host->GetRootCaFingerprint();
    if (BuildSslContext() != 0)
        return -1;

    std::string port = m_portOverride;
    if (port.empty())
        port = g_pCfg != nullptr ? g_pCfg->m_general.m_strListeningPort : std::string("5007");
    int event = -1;
    if (CreateListenSocket(AF_INET, port.c_str(), &m_sock4, &event, KA_SOCKET_TCP, 0) != 0) {
        m_sock4 = -1;
        KA_LOG_ERROR("Failed to setup listening sockets\r\n");
        return -1;
    }
    // Port 0 binds a free port: the IPv6 socket takes the same one.
    const std::string port6 = port == "0" ? std::to_string(GetListeningPort()) : port;
    if (CreateListenSocket(AF_INET6, port6.c_str(), &m_sock6, &event, KA_SOCKET_TCP, 0) != 0) {
        m_sock6 = -1;
        KA_LOG_INFO("Cannot setup IPv6 listening sockets. Please enable IPv6 in Windows to support "
                    "IPv6 connectivity to Kestrin agent.\r\n");
    }
    m_listenThread = kestrin::Thread::Start([this] { DeviceListeningThread(this); });
    if (!m_listenThread) {
        KA_LOG_ERROR("Device Listening thread creation error!!!!\r\n");
        return -1;
    }
    m_state = STATE_STARTED;
    return 0;
}

int CDevLink::Stop()
{
    m_state = STATE_STOPPING;
    if (m_evStop)
        m_evStop->Set();
    if (m_listenThread && m_listenThread->Join(3000) == kestrin::WAIT_OBJECT_0) {
        KA_LOG_INFO("Device listening thread stops.\r\n");
        m_state = STATE_STOPPED;
    } else {
        KA_LOG_ERROR("Device listening thread stops timeout!\r\n");
    }
    return 0;
}

void CDevLink::Cleanup()
{
    if (m_state == STATE_CREATED)
        return;
    // The listening thread ends every connection and job before it returns; nothing it uses
    // may be freed before then.
    if (m_evStop)
        m_evStop->Set();
    if (m_listenThread) {
        while (m_listenThread->Join(1000) != kestrin::WAIT_OBJECT_0) {
        }
        m_listenThread.reset();
    }
    if (m_tlsInitialised) {
        SSL_CTX_free(m_sslCtx);
        m_sslCtx = nullptr;
        m_tlsInitialised = false;
    }
    if (m_sock4 >= 0)
        close(m_sock4);
    if (m_sock6 >= 0)
        close(m_sock6);
    m_sock4 = m_sock6 = -1;
    if (m_serverQueue) {
        DevQueueItem item;
        uint32_t len = sizeof(item);
        while (m_serverQueue->Pop(&item, len) == 0) {
            DevQueueItemRelease(item);
            len = sizeof(item);
        }
    }
    m_serverQueue.reset();
    m_smSrv.reset();
    m_evStop.reset();
    m_evRoom.reset();
    m_evConsole.reset();
    if (kestrin::CloseRootStore(m_rootStore))
        KA_LOG_DEBUG("The store has been closed.\r\n");
    m_rootStore = nullptr;
    m_state = STATE_CREATED;
}

int CDevLink::GetListeningPort() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (m_sock4 < 0 || getsockname(m_sock4, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

bool CDevLink::CertFingerprintKnown(const std::string& fingerprint) const
{
    return !fingerprint.empty() &&
           (fingerprint == m_defaultCertFingerprint || fingerprint == m_rootCaFingerprint);
}

int CDevLink::VerifyPeerCallback(int preverify, X509_STORE_CTX* ctx)
{
    (void)preverify;  // the library's verdict is replaced by the rules below
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    CDevLink* link = ssl != nullptr ? static_cast<CDevLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                                    : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert == nullptr || link == nullptr) {
        KA_LOG_ERROR("Peer cert is empty, reject connection\n\r\n");
        return 0;
    }
    const std::string subject = NameOneLine(X509_get_subject_name(cert));
    KA_LOG_DEBUG("Verifying cert = %s\n\r\n", subject.c_str());
    const std::string fingerprint = GetCertFingerprint(cert);
    if (fingerprint.empty()) {
        KA_LOG_ERROR("Unable to get the client cert fingerprint\r\n");
        return 0;
    }
    if (link->CertFingerprintKnown(fingerprint)) {
        KA_LOG_DEBUG("Device certificate : %s, Fingerprint : %s matches QRV Cert, accept connection\r\n",
                     subject.c_str(), fingerprint.c_str());
        return 1;
    }
    KA_LOG_DEBUG("A new certificate context has been created for %s.\n\r\n", subject.c_str());
    if (link->m_rootStore == nullptr) {
        KA_LOG_ERROR("Certificate store cannot be accessed, unable to verify peer certificate\n\r\n");
        return 0;
    }
    if (FindSelfSignedIssuer(link->m_rootStore, cert)) {
        KA_LOG_DEBUG("Certificate with subject : %s is valid\r\n", subject.c_str());
        return 1;
    }
    KA_LOG_WARN("Failed to validate client certificate with subject : %s\r\n", subject.c_str());
    return 0;
}

int CDevLink::CheckPeer(DeviceThreadInfo* tInfo)
{
    X509* cert = SSL_get1_peer_certificate(tInfo->m_ssl);
    if (cert == nullptr) {
        KA_LOG_DEBUG("Device thread %d SSL no certificate : %s\r\n", tInfo->m_slot, tInfo->m_peer.c_str());
        if (!IsLoopbackV4(tInfo->m_peer))
            return -1;
        // Without a certificate only the console's own process may connect: a socket of root or
        // of the agent's own user.
        uint32_t uid = 0;
        if (kestrin::GetLoopbackPeerUid(tInfo->m_sock, &uid) != 0) {
            KA_LOG_ERROR("Device thread %d cannot find the owner of local peer %s : %s\r\n", tInfo->m_slot,
                         tInfo->m_peer.c_str(), tInfo->m_port.c_str());
            return -1;
        }
        if (uid != 0 && uid != geteuid()) {
            KA_LOG_ERROR("Device thread %d local peer %s : %s of user %u is not the console\r\n", tInfo->m_slot,
                         tInfo->m_peer.c_str(), tInfo->m_port.c_str(), uid);
            return -1;
        }
        tInfo->m_noCert = 1;
        return 0;
    }
    int result = 0;
    const std::string subject = NameOneLine(X509_get_subject_name(cert));
    KA_LOG_DEBUG("Device thread %d SSL subject: %s\r\n", tInfo->m_slot, subject.c_str());
    const std::string fingerprint = GetCertFingerprint(cert);
    if (fingerprint.empty()) {
        KA_LOG_ERROR("Unable to get the client cert fingerprint\r\n");
        result = -1;
    } else if (CertFingerprintKnown(fingerprint)) {
        KA_LOG_DEBUG("Device thread %d, certificate : %s, Fingerprint : %s matches QRV cert, accept connection\r\n",
                     tInfo->m_slot, subject.c_str(), fingerprint.c_str());
    } else {
        KA_LOG_DEBUG("Device thread %d SSL issuer: %s\r\n", tInfo->m_slot,
                     NameOneLine(X509_get_issuer_name(cert)).c_str());
        const uint32_t exFlags = X509_get_extension_flags(cert);
        if ((exFlags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT)) {
            KA_LOG_ERROR("Failed to validate client certificate.\r\n");
            KA_LOG_ERROR("Device thread %d, %s certificate %s cannot be used for ClientAuth\r\n", tInfo->m_slot,
                         tInfo->m_peer.c_str(), subject.c_str());
            result = -1;
        } else if ((exFlags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) {
            KA_LOG_ERROR("Failed to validate client certificate.\r\n");
            KA_LOG_ERROR("Device thread %d, %s certificate %s cannot be used for DigitalSignature\r\n",
                         tInfo->m_slot, tInfo->m_peer.c_str(), subject.c_str());
            result = -1;
        }
    }
    X509_free(cert);
    return result;
}

int CDevLink::AcceptTls(DeviceThreadInfo* tInfo)
{
    const uint64_t deadline = kestrin::GetTickCount64() + m_handshakeLimitMs;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_accept(tInfo->m_ssl);
        if (rc == 1) {
            KA_LOG_INFO("Device thread %d accept finished\r\n", tInfo->m_slot);
            return 0;
        }
        const int err = SSL_get_error(tInfo->m_ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            KA_LOG_ERROR("Failed to validate client certificate, thread : %d, %d-%d!\r\n", tInfo->m_slot, err,
                         errno);
            ERR_clear_error();
            return -2;
        }
        const uint64_t now = kestrin::GetTickCount64();
        if (now >= deadline) {
            KA_LOG_ERROR("Device thread %d wait accept timeout!\r\n", tInfo->m_slot);
            return -3;
        }
        // Five seconds without a network event, or the handshake's whole bound, ends it.
        const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(5000, deadline - now));
        kestrin::FdWaitable sock(tInfo->m_sock, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
        kestrin::Waitable* objects[] = {g_evStop, tInfo->evStop.get(), &sock};
        const uint32_t w = kestrin::WaitForMultiple(objects, wait);
        if (w == kestrin::WAIT_OBJECT_0 || w == kestrin::WAIT_OBJECT_0 + 1) {
            KA_LOG_DEBUG("Device thread %d wait stop!!!!\r\n", tInfo->m_slot);
            return 1;
        }
        if (w == kestrin::WAIT_OBJECT_0 + 2) {
            KA_LOG_VERBOSE("Device thread %d accept processing for event %x\r\n", tInfo->m_slot,
                           static_cast<unsigned>(err));
            continue;
        }
        if (w == kestrin::WAIT_TIMEOUT) {
            KA_LOG_ERROR("Device thread %d wait accept timeout!\r\n", tInfo->m_slot);
            return -3;
        }
        KA_LOG_ERROR("Device thread %d wait accept return %d!!!!\r\n", tInfo->m_slot, static_cast<int>(w));
        return -1;
    }
}
