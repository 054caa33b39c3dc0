#include "common/platform/CurlTls.h"

#include "common/platform/TrustStore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>

namespace kestrin {

namespace {

std::once_flag g_curlOnce;
CURLcode g_curlInit = CURLE_FAILED_INIT;

// Has the chain check itself compare the server's name with the URL's host (libcurl checks it
// again after the handshake), so that a certificate for another name fails with the verify
// result that says so, not as an unspecified failure.
void ExpectHostInChain(CURL* curl, SSL_CTX* ctx)
{
    const char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
        return;
    CURLU* parsed = curl_url();
    char* host = nullptr;
    if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
        std::string name = host;
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        ERR_clear_error();
    }
    curl_free(host);
    curl_url_cleanup(parsed);
}

CURLcode SetStore(CURL* curl, void* sslCtx, void* arg)
{
    auto* store = static_cast<X509_STORE*>(arg);
    if (store == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    // The context takes its own reference: only the store's certificates count, never the
    // library's own CA settings.
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
    ExpectHostInChain(curl, static_cast<SSL_CTX*>(sslCtx));
    return CURLE_OK;
}

// The whole certificate check of a pinned server: its own certificate's fingerprint.
int VerifyPinnedLeaf(X509_STORE_CTX* ctx, void* arg)
{
    if (CertMatchesFingerprint(X509_STORE_CTX_get0_cert(ctx), static_cast<const char*>(arg))) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

CURLcode SetPin(CURL*, void* sslCtx, void* arg)
{
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), &VerifyPinnedLeaf, arg);
    return CURLE_OK;
}

int Progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* stop = static_cast<const std::atomic<uint32_t>*>(arg);
    return stop != nullptr && stop->load() != 0 ? 1 : 0;
}

}  // namespace

bool CurlGlobalInit()
{
    std::call_once(g_curlOnce, [] { g_curlInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return g_curlInit == CURLE_OK;
}

void CurlVerifyWithStore(CURL* curl, X509_STORE* store, const char* pinnedFingerprint)
{
    const bool pinned = pinnedFingerprint != nullptr && pinnedFingerprint[0] != '\0';
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (pinned) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetPin);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, pinnedFingerprint);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetStore);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // A pinned self-signed server need not carry its name. The setting also keeps libcurl from
    // reusing a connection or TLS session made under the other kind of check.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
}

void CurlAbortOnFlag(CURL* curl, const std::atomic<uint32_t>* stop)
{
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stop);
}

void CurlBoundAuthRounds(CURL* curl)
{
    // Without a bound libcurl answers every new challenge of the server, however many come.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kCurlMaxAuthRounds);
}

bool CurlLoginIncomplete(int curlCode)
{
    // No redirect is followed, so only the authentication rounds can reach the bound.
    return curlCode == CURLE_TOO_MANY_REDIRECTS;
}

bool CurlOpenedConnection(CURL* curl)
{
    long opened = 0;
    return curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened) != CURLE_OK || opened > 0;
}

}  // namespace kestrin
