#include "common/platform/CurlTls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace kestrin {

namespace {

std::once_flag g_curlOnce;
CURLcode g_curlInit = CURLE_FAILED_INIT;

CURLcode SetStore(CURL*, void* sslCtx, void* arg)
{
    auto* store = static_cast<X509_STORE*>(arg);
    if (store == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    // The context takes its own reference: only the trust folder's certificates count.
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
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

void CurlVerifyWithStore(CURL* curl, X509_STORE* store)
{
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetStore);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

void CurlAbortOnFlag(CURL* curl, const std::atomic<uint32_t>* stop)
{
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stop);
}

}  // namespace kestrin
