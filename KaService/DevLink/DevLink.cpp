/*
 * Implements the life cycle and peer checks of CDevLink on top of CTlsLink. CreateInstance makes a
 * new link the global log sink and post target, and the destructor clears those globals only if
 * they still point at it. Start reads the accepted fingerprints from the host and builds the TLS
 * context from the configured certificate or the install directory's ca-cert.pem. It then opens
 * the listeners and starts listening. Peers whose fingerprint is known are accepted at once;
 * others go through further certificate checks, and peers without a certificate are admitted only
 * from local IPv4 after the console check.
 */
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

// Used whenever no host is set, so m_host is never null.
CDevLinkHost g_defaultHost;

using tlslink::NameOneLine;
using tlslink::SslErrorText;

bool IsLoopbackV4(const std::string& peer)
{
    return peer == "127.0.0.1";
}

}  // namespace

CDevLink::CDevLink() : CTlsLink("DevLink", "Device thread", "Device listening thread"), m_host(&g_defaultHost) {}

CDevLink* CDevLink::CreateInstance()
{
    CDevLink* link = new (std::nothrow) CDevLink();
    if (link != nullptr) {
        // Seeds rand() with the current time in seconds.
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
    // compare_exchange clears each global only if it still points at this link, so destroying an
    // older link does not unregister a newer one.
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
    return InitCore();
}

int CDevLink::BuildSslContext()
{
    // The value only changes the log line here; nothing else in this method reads it.
    const uint32_t versionAuto = g_tlsVersionAuto.load();
    // TLS 1.2 is the floor either way (the listener core excludes older versions).
    if (versionAuto == 0)
        KA_LOG_INFO("tlsVersionAuto=%d restricting to TLS1.2\r\n", static_cast<int>(versionAuto));
    else
        KA_LOG_INFO("tlsVersionAuto=%d TLS version auto selection\r\n", static_cast<int>(versionAuto));

    TlsServerOptions options;
    options.cipherList = kCipherList;
    options.dhParams = kDhParams;
    options.groups = "P-384:P-256";
    // A certificate from the configuration is used as PEM, with its key password read through
    // ReadServerKeyPassword; without one the context loads ca-cert.pem from the install directory.
    options.certPem = g_pCfg != nullptr ? g_pCfg->m_serverCert.m_strCert : std::string();
    if (!options.certPem.empty()) {
        kestrin::ReadServerKeyPassword(options.keyPassword, g_pCfg->m_serverCert.m_strPassword);
    } else {
        std::string dir;
        kestrin::GetInstallDir(dir);
        options.certFile = kestrin::PathJoin(dir, "ca-cert.pem");
    }
    const int rc = BuildServerContext(options);
    // The key password is zeroed once the context is built, whatever the result.
    std::fill(options.keyPassword.begin(), options.keyPassword.end(), '\0');
    return rc;
}

int CDevLink::Start()
{
    // A peer that closes while a write is under way must end only its connection.
    signal(SIGPIPE, SIG_IGN);
    // The fingerprints are read once per Start, so a host change takes effect at the next Start.
    m_defaultCertFingerprint = m_host->GetDefaultCertFingerprint();
    m_rootCaFingerprint = m_host->GetRootCaFingerprint();
    if (BuildSslContext() != 0)
        return -1;

    // Port order: m_portOverride, then the configured listening port, then the default settings'
    // port when there is no configuration.
    std::string port = m_portOverride;
    if (port.empty())
        port = g_pCfg != nullptr ? g_pCfg->m_general.m_strListeningPort
                                 : kestrin::CConfigGeneral::Defaults().m_strListeningPort;
    if (OpenListeners(port) != 0)
        return -1;
    m_evStopAll = g_evStop;
    m_smDone = g_smDeviceStop;
    if (StartListening() != 0)
        return -1;
    m_state = STATE_STARTED;
    return 0;
}

int CDevLink::Stop()
{
    m_state = STATE_STOPPING;
    if (StopListening()) {
        KA_LOG_INFO("Device listening thread stops.\r\n");
        m_state = STATE_STOPPED;
    } else {
        KA_LOG_ERROR("Device listening thread stops timeout!\r\n");
        // Its connection threads still call into the monitors, the XML API server and the
        // service object, which are freed once the link has stopped: wait until it has ended.
        JoinListening();
        m_state = STATE_STOPPED;
    }
    return 0;
}

void CDevLink::Cleanup()
{
    // A link that was never initialised, or is already cleaned up, has nothing to free, so Cleanup
    // may run again from the destructor.
    if (m_state == STATE_CREATED)
        return;
    CleanupCore();
    m_state = STATE_CREATED;
}

bool CDevLink::CertFingerprintKnown(const std::string& fingerprint) const
{
    // An empty fingerprint never matches, even if a stored fingerprint is also empty.
    return !fingerprint.empty() &&
           (fingerprint == m_defaultCertFingerprint || fingerprint == m_rootCaFingerprint);
}

// Returns 1 to accept and 0 to reject. A known fingerprint is accepted at once; otherwise the
// certificate must have a self-signed issuer in the root store, and a missing store rejects it.
int CDevLink::VerifyPeer(X509* cert)
{
    CDevLink* link = this;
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
    if (tlslink::FindSelfSignedIssuer(link->m_rootStore, cert)) {
        KA_LOG_DEBUG("Certificate with subject : %s is valid\r\n", subject.c_str());
        return 1;
    }
    KA_LOG_WARN("Failed to validate client certificate with subject : %s\r\n", subject.c_str());
    return 0;
}

int CDevLink::CheckPeer(DeviceThreadInfo* tInfo)
{
    // The certificate is taken with its own reference, released by X509_free at the end; the null
    // path returns early because it has nothing to release.
    X509* cert = SSL_get1_peer_certificate(tInfo->m_ssl);
    if (cert == nullptr) {
        KA_LOG_DEBUG("Device thread %d SSL no certificate : %s\r\n", tInfo->m_slot, tInfo->m_peer.c_str());
        if (!IsLoopbackV4(tInfo->m_peer))
            return -1;
        if (CheckConsolePeer(tInfo) != 0)
            return -1;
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
        // An unknown fingerprint is judged by CheckClientCertUsage, whose result is returned.
        result = tlslink::CheckClientCertUsage(cert, m_threadName, tInfo->m_slot, tInfo->m_peer, subject);
    }
    X509_free(cert);
    return result;
}
