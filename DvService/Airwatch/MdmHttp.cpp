#include "DvService/Airwatch/MdmHttp.h"

#include "common/platform/CurlTls.h"
#include "common/platform/HttpNtlm.h"
#include "common/platform/Sync.h"
#include "common/platform/TrustStore.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmV2.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr char kUserAgent[] = "QRV Kestrin Agent";
constexpr int kPollMs = 100;

// What the callbacks of one transfer fill.
struct Transfer {
    MdmReply* reply = nullptr;
    size_t maxBody = 0;
    std::vector<std::string> challenges;  // the last response's WWW-Authenticate values
};

size_t WriteBody(char* data, size_t size, size_t n, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    const size_t len = size * n;
    if (t->reply->body.size() + len > t->maxBody) {
        t->reply->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    t->reply->body.append(data, len);
    return len;
}

uint32_t SchemeOf(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    const char* word = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != ',' && *p != '\r' && *p != '\n')
        ++p;
    const size_t len = static_cast<size_t>(p - word);
    static const struct {
        const char* name;
        uint32_t scheme;
    } kSchemes[] = {{"Basic", MDM_AUTH_BASIC},       {"NTLM", MDM_AUTH_NTLM},         {"Passport1.4", MDM_AUTH_PASSPORT},
                    {"Digest", MDM_AUTH_DIGEST},     {"Negotiate", MDM_AUTH_NEGOTIATE}};
    for (const auto& s : kSchemes)
        if (strlen(s.name) == len && strncasecmp(word, s.name, len) == 0)
            return s.scheme;
    return 0;
}

// Collects the schemes the last response offers; a new status line starts over (libcurl may run
// an exchange of several responses inside one transfer).
size_t ReadHeader(char* data, size_t size, size_t n, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    const size_t len = size * n;
    const char* end = data + len;
    static const char kWww[] = "WWW-Authenticate:";
    static const char kProxy[] = "Proxy-Authenticate:";
    if (kestrin::HttpNoteChallenge(std::string(data, len), t->challenges)) {
        t->reply->serverSchemes = 0;
        t->reply->proxySchemes = 0;
    } else if (len > sizeof kWww - 1 && strncasecmp(data, kWww, sizeof kWww - 1) == 0) {
        t->reply->serverSchemes |= SchemeOf(data + sizeof kWww - 1, end);
    } else if (len > sizeof kProxy - 1 && strncasecmp(data, kProxy, sizeof kProxy - 1) == 0) {
        t->reply->proxySchemes |= SchemeOf(data + sizeof kProxy - 1, end);
    }
    return len;
}

long CurlAuth(uint32_t scheme)
{
    switch (scheme) {
    case MDM_AUTH_BASIC: return CURLAUTH_BASIC;
    case MDM_AUTH_NTLM: return CURLAUTH_NTLM;
    case MDM_AUTH_DIGEST: return CURLAUTH_DIGEST;
    case MDM_AUTH_NEGOTIATE: return CURLAUTH_NEGOTIATE;
    default: return static_cast<long>(CURLAUTH_NONE);
    }
}

// The name of the certificate check that failed, as the secure-channel notification calls it.
const char* CertFailureName(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return "WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID\n";
    case X509_V_ERR_CERT_REVOKED: return "WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED\n";
    case X509_V_ERR_UNABLE_TO_GET_CRL: return "WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED\n";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA\n";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID\n";
    case X509_V_ERR_INVALID_PURPOSE: return "WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE\n";
    case X509_V_OK: return "WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID\n";  // chain fine, name not
    default: return "WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT\n";
    }
}

}  // namespace

std::string MdmServerUrl(const std::string& serverAddress, int defaultPort, const std::string& path)
{
    // A port written after the host: one to five digits behind the only colon of a name or IPv4
    // address, or behind the bracket of an IPv6 address. Anything else keeps the default port.
    auto isPort = [](const std::string& text) {
        return !text.empty() && text.size() <= 5 &&
               text.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string host = serverAddress;
    const size_t colon = serverAddress.find(':');
    bool hasPort = false;
    if (!serverAddress.empty() && serverAddress[0] == '[') {
        const size_t close = serverAddress.find(']');
        hasPort = close != std::string::npos && close + 1 < serverAddress.size() &&
                  serverAddress[close + 1] == ':' && isPort(serverAddress.substr(close + 2));
    } else if (colon != std::string::npos && serverAddress.find(':', colon + 1) == std::string::npos) {
        hasPort = isPort(serverAddress.substr(colon + 1));
    } else if (colon != std::string::npos) {
        host = "[" + serverAddress + "]";
    }
    if (!hasPort)
        host += ":" + std::to_string(defaultPort);
    return "https://" + host + (!path.empty() && path[0] == '/' ? path : "/" + path);
}

uint32_t MdmPickScheme(uint32_t offered)
{
    for (uint32_t scheme : {MDM_AUTH_NEGOTIATE, MDM_AUTH_NTLM, MDM_AUTH_PASSPORT, MDM_AUTH_DIGEST})
        if ((offered & scheme) != 0)
            return scheme;
    return 0;
}

MdmHttpSession::~MdmHttpSession() { Close(); }

void MdmHttpSession::ShareLock(void*, int data, int, void* arg)
{
    static_cast<MdmHttpSession*>(arg)->m_shareLocks[static_cast<unsigned>(data) % 8].lock();
}

void MdmHttpSession::ShareUnlock(void*, int data, void* arg)
{
    static_cast<MdmHttpSession*>(arg)->m_shareLocks[static_cast<unsigned>(data) % 8].unlock();
}

bool MdmHttpSession::Open()
{
    std::lock_guard<std::mutex> hold(m_openLock);
    if (m_share != nullptr)
        return true;
    if (!kestrin::CurlGlobalInit())
        return false;
    // An outbound connection: the system's CA bundle and the trust folder.
    X509_STORE* store = kestrin::OpenOutboundStore();
    if (store == nullptr) {
        KA_LOG_ERROR("Cannot make the certificate store for the MDM server: %d\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return false;
    }
    CURLSH* share = curl_share_init();
    if (share == nullptr) {
        kestrin::CloseRootStore(store);
        return false;
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &MdmHttpSession::ShareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &MdmHttpSession::ShareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    m_store = store;
    m_share = share;
    return true;
}

void MdmHttpSession::Close()
{
    std::lock_guard<std::mutex> hold(m_openLock);
    if (m_share != nullptr)
        curl_share_cleanup(m_share);
    m_share = nullptr;
    if (m_store != nullptr)
        kestrin::CloseRootStore(m_store);
    m_store = nullptr;
}

namespace {

// One transfer of an easy handle on its multi handle, until the reply ends, the stop flag is set
// or no reply byte came for receiveTimeoutMs. The transfer's result code; errorBuf says more.
CURLcode Perform(CURLM* multi, CURL* curl, const std::atomic<uint32_t>* stop, uint32_t receiveTimeoutMs,
                 char* errorBuf, size_t errorSize)
{
    errorBuf[0] = '\0';
    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_OK;
    bool done = false;
    curl_off_t lastBytes = -1;
    uint64_t lastProgress = kestrin::GetTickCount64();
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (stop != nullptr && stop->load() != 0) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The receive time-out counts once the request goes out (on a new or a reused
        // connection), from the last byte that came; the connect has its own time-out.
        curl_off_t sent = 0;
        curl_off_t bytes = 0;
        curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
        const uint64_t now = kestrin::GetTickCount64();
        if (sent == 0 || bytes != lastBytes) {
            lastBytes = bytes;
            lastProgress = now;
        } else if (now - lastProgress >= receiveTimeoutMs) {
            rc = CURLE_OPERATION_TIMEDOUT;
            snprintf(errorBuf, errorSize, "no reply data for %u ms", receiveTimeoutMs);
            break;
        }
        curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    // The connection stays in the multi handle's cache for the next transfer of the handle.
    curl_multi_remove_handle(multi, curl);
    return rc;
}

}  // namespace

bool MdmHttpSession::Get(const MdmConnection& conn, const std::string& tenantCode, uint32_t serverScheme,
                         uint32_t proxyScheme, const std::atomic<uint32_t>* stop, MdmReply& reply)
{
    reply = MdmReply();
    // The tenant code goes into a header line: a line break in it would end that line and add
    // lines of its own, so such a code is never sent.
    if (tenantCode.find_first_of("\r\n") != std::string::npos) {
        reply.error = "the tenant code holds a line break";
        reply.curlCode = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    // NTLM is answered by the system's own initiator (libcurl's gets names and passwords beyond
    // ASCII wrong), and so is Negotiate: libcurl's Negotiate is Kerberos from the process's own
    // ticket cache and never uses the configured account, so the configured account logs on
    // with NTLM tokens under Negotiate, as a Windows client without Kerberos does. Every other
    // scheme is libcurl's.
    const char* ntlmScheme = serverScheme == MDM_AUTH_NTLM        ? "NTLM"
                             : serverScheme == MDM_AUTH_NEGOTIATE ? "Negotiate"
                                                                  : nullptr;
    const bool ntlm = ntlmScheme != nullptr;
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (curl == nullptr || multi == nullptr) {
        reply.error = "out of memory";
        reply.curlCode = CURLE_OUT_OF_MEMORY;
        if (curl != nullptr)
            curl_easy_cleanup(curl);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        return false;
    }
    const std::string url = MdmServerUrl(conn.serverAddress, m_port, conn.urlPath);

    Transfer transfer{&reply, m_maxBody, {}};
    char errorBuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The legs of an NTLM login keep their connection in this call's own multi handle, where no
    // other request can take it between them.
    if (!ntlm)
        curl_easy_setopt(curl, CURLOPT_SHARE, m_share);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuf);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    kestrin::CurlBoundAuthRounds(curl);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    kestrin::CurlVerifyWithStore(curl, m_store, conn.certFingerprint.c_str());
    kestrin::CurlAbortOnFlag(curl, stop);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CurlAuth(ntlm ? 0 : serverScheme));
    if (!ntlm) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, conn.userName.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, conn.password.c_str());
    }
    if (proxyScheme != 0)
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CurlAuth(proxyScheme));
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string tenantHeader = tenantCode.empty() ? "aw-tenant-code;" : "aw-tenant-code:" + tenantCode;
    const auto headerList = [&tenantHeader](const std::string& authorization) {
        struct curl_slist* list = curl_slist_append(nullptr, tenantHeader.c_str());
        for (const std::string& line : {std::string("accept:application/xml"), authorization}) {
            struct curl_slist* more = list != nullptr && !line.empty() ? curl_slist_append(list, line.c_str()) : nullptr;
            if (more != nullptr)
                list = more;
        }
        return list;
    };
    struct curl_slist* headers = nullptr;
    const auto perform = [&](const std::string& authorization) {
        reply.body.clear();
        reply.tooLarge = false;
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        headers = headerList(authorization);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const CURLcode rc = Perform(multi, curl, stop, m_receiveTimeoutMs, errorBuf, sizeof errorBuf);
        reply.status = 0;
        if (rc == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        return rc;
    };

    CURLcode rc = CURLE_OK;
    if (!ntlm) {
        rc = perform(std::string());
    } else if (std::unique_ptr<kestrin::INtlmInitiator> initiator = NtlmNewInitiator(conn.userName, conn.password)) {
        kestrin::HttpAuthLeg leg;
        std::string why;
        const kestrin::HttpNtlmResult result = kestrin::HttpNtlmLogin(
            ntlmScheme, *initiator, static_cast<int>(kestrin::kCurlMaxAuthRounds),
            [&](const std::string& authorization, kestrin::HttpAuthLeg& l) {
                rc = perform(authorization);
                l.status = reply.status;
                l.challenges = transfer.challenges;
                l.newConnection = kestrin::CurlOpenedConnection(curl);
                return rc == CURLE_OK;
            },
            leg, why);
        if (result == kestrin::HttpNtlmResult::Incomplete) {
            reply.loginIncomplete = true;
            reply.error = why;
        } else if (result == kestrin::HttpNtlmResult::Unusable) {
            // Nothing the server will take: as good as a refusal.
            reply.status = 401;
            reply.error = why;
        }
    } else {
        reply.status = 401;
        reply.error = "the API user name or password is not UTF-8 text";
    }
    reply.curlCode = rc;
    if (rc != CURLE_OK) {
        reply.stopped = rc == CURLE_ABORTED_BY_CALLBACK;
        reply.loginIncomplete = kestrin::CurlLoginIncomplete(rc);
        reply.error = errorBuf[0] != '\0' ? errorBuf : curl_easy_strerror(rc);
        if (reply.tooLarge)
            reply.error = "the reply body is larger than " + std::to_string(m_maxBody) + " bytes";
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
            long verify = 0;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
            reply.certRefused = true;
            KA_LOG_ERROR("%s\r\n", CertFailureName(verify));
        } else if (rc == CURLE_SSL_CONNECT_ERROR) {
            KA_LOG_ERROR("WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR\n\r\n");
        }
    }
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return rc == CURLE_OK && !reply.loginIncomplete;
}
