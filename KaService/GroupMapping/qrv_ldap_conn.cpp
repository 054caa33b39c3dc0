// Opening LDAP connections (URIs, options, TLS with its certificate check, the LDAPS to
// StartTLS fallback) and binding.
#include "KaService/GroupMapping/qrv_ldap_conn.h"
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/platform/Paths.h"
#include "common/platform/TrustStore.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint16_t kLdapPort = 389;
constexpr uint16_t kLdapsPort = 636;
constexpr int kVersion = LDAP_VERSION3;
constexpr time_t kDefaultNetTimeout = 5;   // seconds, when the server description gives none
constexpr time_t kReadSliceSecs = 1;       // longest blocking read on the socket
constexpr ber_len_t kMaxMessage = 64u << 20;  // largest message accepted from a server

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

    struct timeval tv = server->m_timeout;
    if (tv.tv_sec <= 0 && tv.tv_usec <= 0)
        tv = {kDefaultNetTimeout, 0};
    struct timeval opTv = server->m_op_timeout;
    if (opTv.tv_sec <= 0 && opTv.tv_usec <= 0)
        opTv = tv;
    if (SetOption(conn, ld, LDAP_OPT_NETWORK_TIMEOUT, &tv, "LDAP_OPT_SEND_TIMEOUT", errbuf) != 0 ||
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

// Opens a session on uri and connects it (LDAPS when ldaps is set: the TLS handshake is part of
// the connect). 0, or a negative qrv_ldap_rc with the text in errbuf.
int OpenAndConnect(qrv_ldap* conn, qrv_ldap_server* server, const qrv_ldap_bind_info* bind,
                   uint16_t port, bool ldaps, bool startTls, char* errbuf)
{
    std::string uri;
    if (!qrv_ldap_build_uri(server->m_host, port, ldaps, &uri)) {
        KA_LOG_ERROR("invalid LDAP server host '%s'\r\n", server->m_host ? server->m_host : "");
        return Fail(conn, errbuf, QRV_LDAP_BAD_PARAM, "invalid LDAP server host");
    }
    conn->m_tls_verify_error = 0;
    LDAP* ld = nullptr;
    {
        std::lock_guard<kestrin::CriticalSection> lock(qrv_ldap_lock());
        int rc = ldap_initialize(&ld, uri.c_str());
        if (rc != LDAP_SUCCESS || !ld) {
            KA_LOG_ERROR("%s(%s) return(%d) : %s\n\r\n", "ldap_initialize", uri.c_str(), rc,
                         ldap_err2string(rc));
            return Fail(conn, errbuf, qrv_ldap_map_rc(rc), ldap_err2string(rc));
        }
        conn->m_session = ld;
        if (SetOptions(conn, ld, server, bind, ldaps || startTls, errbuf) != 0) {
            KA_LOG_ERROR("qrv_ldap_set_options() failed\r\n");
            return conn->m_last_rc;
        }
    }
    int rc = ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
        std::string diag = Diagnostic(ld);
        KA_LOG_ERROR("%s return(%d) : %s\n\r\n", "ldap_connect", rc,
                     diag.empty() ? ldap_err2string(rc) : diag.c_str());
        // With LDAPS, a text means the TCP connection stood and TLS failed on it.
        if (ldaps && !diag.empty())
            return TlsFailure(conn, ld, errbuf);
        int mapped = qrv_ldap_map_rc(rc);
        return Fail(conn, errbuf, mapped, qrv_ldap_err2string(mapped));
    }
    BoundSocket(ld, server);
    return QRV_LDAP_OK;
}

int StartTls(qrv_ldap* conn, char* errbuf)
{
    int rc = ldap_start_tls_s(conn->m_session, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return QRV_LDAP_OK;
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
    conn->m_alloc = stats;
    const bool tls = bind->m_tls != 0;
    uint16_t port = server->m_port ? server->m_port : (tls ? kLdapsPort : kLdapPort);
    int rc = OpenAndConnect(conn, server, bind, port, tls, false, errbuf);
    if (rc != QRV_LDAP_OK && tls && rc != QRV_LDAP_BAD_PARAM && !conn->m_tls_verify_error) {
        // No LDAPS there: plain LDAP on the same port (389 when none was given), then StartTLS.
        // A server whose certificate was refused is not tried again: it does speak TLS there.
        KA_LOG_WARN("LDAPS to %s port %u failed (%s); trying StartTLS\r\n", server->m_host,
                    static_cast<unsigned>(port), errbuf);
        CloseSession(conn);
        port = server->m_port ? server->m_port : kLdapPort;
        rc = OpenAndConnect(conn, server, bind, port, false, true, errbuf);
        if (rc == QRV_LDAP_OK)
            rc = StartTls(conn, errbuf);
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
    int rc = ldap_sasl_bind_s(conn->m_session, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        KA_LOG_ERROR("%s(%s) return(%d) : %s\n\r\n", "ldap_connect", dn, rc, ldap_err2string(rc));
        int mapped = qrv_ldap_map_rc(rc);
        return Fail(conn, errbuf, mapped,
                    mapped == QRV_LDAP_SERVER_ERROR ? ldap_err2string(rc) : qrv_ldap_err2string(mapped));
    }
    conn->m_bound = 1;
    return QRV_LDAP_OK;
}
