#include "KaController/MdmConnectionTest.h"

#include "common/platform/CurlTls.h"
#include "common/platform/TrustStore.h"

#include <curl/curl.h>

namespace {

constexpr char kUserAgent[] = "QRV Kestrin Agent";
constexpr char kTenantHeader[] = "aw-tenant-code:";
constexpr char kAcceptHeader[] = "accept:application/xml";
// The tenant code goes into a header line: at most this many characters, no line breaks.
constexpr size_t kMaxTenantCode = 4095;

size_t DropBody(char*, size_t size, size_t n, void*)
{
    return size * n;
}

}  // namespace

int TestMdmConnection(const std::string& tenantCode, const MdmConnectionRequest& request)
{
    if (!kestrin::CurlGlobalInit())
        return -1;
    std::string tenant = tenantCode.substr(0, kMaxTenantCode);
    if (tenant.find_first_of("\r\n") != std::string::npos)
        return -1;
    CURL* curl = curl_easy_init();
    if (!curl)
        return -1;
    const std::string url = (request.https ? "https://" : "http://") + request.host + request.path;
    curl_slist* headers = curl_slist_append(nullptr, (kTenantHeader + tenant).c_str());
    headers = curl_slist_append(headers, kAcceptHeader);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, request.https ? "https" : "http");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Whatever the server offers, strongest first; a refusal of the one offered ends the test
    // (curl answers a 401 once and gives up on the second).
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    // A server that asks for round after round (NTLM behind a front end that closes every
    // connection) fails the test after a few.
    kestrin::CurlBoundAuthRounds(curl);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    // The system's CA bundle and the trust folder, as for every outbound connection; a pinned
    // fingerprint decides alone.
    X509_STORE* store = request.certFingerprint.empty() ? kestrin::OpenOutboundStore() : nullptr;
    kestrin::CurlVerifyWithStore(curl, store, request.certFingerprint.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DropBody);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (store != nullptr)
        kestrin::CloseRootStore(store);
    return rc == CURLE_OK && status == 200 ? 0 : -1;
}
