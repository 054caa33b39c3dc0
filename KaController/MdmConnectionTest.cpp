#include "KaController/MdmConnectionTest.h"

#include "common/platform/CurlTls.h"
#include "common/platform/HttpNtlm.h"
#include "common/platform/TrustStore.h"
#include "common/runtime/NtlmV2.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr char kUserAgent[] = "QRV Kestrin Agent";
constexpr char kTenantHeader[] = "aw-tenant-code:";
constexpr char kAcceptHeader[] = "accept:application/xml";
// The tenant code goes into a header line: at most this many characters, no line breaks.
constexpr size_t kMaxTenantCode = 4095;
// Every scheme libcurl answers itself: all but NTLM and Negotiate, which the system's own
// initiator answers (libcurl's NTLM gets names and passwords beyond ASCII wrong, and its Negotiate
// is Kerberos from the process's ticket cache, which never uses the account typed in; NTLM's
// tokens under Negotiate are what a Windows client without Kerberos sends).
constexpr unsigned long kCurlSchemes = CURLAUTH_ANY & ~(CURLAUTH_NTLM | CURLAUTH_NTLM_WB | CURLAUTH_NEGOTIATE);

size_t DropBody(char*, size_t size, size_t n, void*)
{
    return size * n;
}

// Keeps the WWW-Authenticate values of the last response (a new status line starts over).
size_t ReadHeader(char* data, size_t size, size_t n, void* arg)
{
    kestrin::HttpNoteChallenge(std::string(data, size * n), *static_cast<std::vector<std::string>*>(arg));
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeoutMs);
    const std::string url = (request.https ? "https://" : "http://") + request.host + request.path;
    const std::string tenantLine = kTenantHeader + tenant;
    std::vector<std::string> challenges;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, request.https ? "https" : "http");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Whatever the server offers, strongest first; a refusal of the one offered ends the test
    // (curl answers a 401 once and gives up on the second).
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, kCurlSchemes);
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
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DropBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &challenges);

    curl_slist* headers = nullptr;
    long status = 0;
    // One request with the tenant-code and accept lines (and an Authorization line when given),
    // within what is left of the test's time.
    const auto perform = [&](const std::string& authorization) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        headers = curl_slist_append(nullptr, tenantLine.c_str());
        headers = curl_slist_append(headers, kAcceptHeader);
        if (!authorization.empty())
            headers = curl_slist_append(headers, authorization.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        status = 0;
        if (curl_easy_perform(curl) != CURLE_OK)
            return false;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return true;
    };
    bool replied = perform(std::string());
    // A server that wants Negotiate or NTLM (taken in that order, as the listing takes them).
    const char* ntlmScheme = !replied || status != 401                           ? nullptr
                             : kestrin::HttpOffersScheme(challenges, "Negotiate") ? "Negotiate"
                             : kestrin::HttpOffersScheme(challenges, "NTLM")      ? "NTLM"
                                                                                  : nullptr;
    if (ntlmScheme != nullptr) {
        std::unique_ptr<kestrin::INtlmInitiator> ntlm = NtlmNewInitiator(request.user, request.password);
        replied = false;
        if (ntlm) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
            kestrin::HttpAuthLeg leg;
            std::string why;
            replied = kestrin::HttpNtlmLogin(ntlmScheme, *ntlm, static_cast<int>(kestrin::kCurlMaxAuthRounds),
                                             [&](const std::string& authorization, kestrin::HttpAuthLeg& l) {
                                                 if (!perform(authorization))
                                                     return false;
                                                 l.status = status;
                                                 l.challenges = challenges;
                                                 l.newConnection = kestrin::CurlOpenedConnection(curl);
                                                 return true;
                                             },
                                             leg, why) == kestrin::HttpNtlmResult::Replied;
        }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (store != nullptr)
        kestrin::CloseRootStore(store);
    return replied && status == 200 ? 0 : -1;
}
