/*
 * Runs WMI queries over WS-Management: libcurl posts SOAP envelopes over HTTPS to a machine's
 * /wsman endpoint, and the answers carry WMI instances as XML. CWinRmProbe owns the settings and
 * the outbound trust store. Each CreateLocator makes one WinRmConn (curl handle, deadline, last
 * error) that the locator, its services and their enumerators share through a shared_ptr.
 * ConnectServer must come first: it sets the URL and resource URI and checks the service with an
 * unauthenticated Identify. SetProxyBlanket switches later requests to Negotiate or NTLM,
 * ExecQuery sends Enumerate, and CWinRmEnum::Next sends Pull until the sequence ends.
 */
#include "common/platform/WinRmProbe.h"

#include "common/platform/CurlTls.h"
#include "common/platform/Markup.h"
#include "common/platform/TrustStore.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace kestrin {

namespace {

const char kNsEnumeration[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration";
const char kWqlDialect[] = "http://schemas.microsoft.com/wbem/wsman/1/WQL";
const char kWmiResourceBase[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/";
const uint32_t kMaxElements = 32;

// A random version-4 UUID for the MessageID header: the version nibble and variant bits are forced
// into b[6] and b[8], so even a failed RAND_bytes gives a well-formed id.
std::string NewMessageId()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        memset(b, 0, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[64];
    snprintf(text, sizeof text,
             "uuid:%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// The local part of an element name ("n:Items" -> "Items").
const char* LocalName(const pugi::xml_node& node)
{
    const char* name = node.name();
    const char* colon = strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// The first element below root (any depth) with the local name.
pugi::xml_node FindLocal(const pugi::xml_node& root, const char* local)
{
    // Searches depth-first in document order and ignores prefixes, so an element of any namespace
    // with that local name matches.
    return root.find_node([local](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && strcmp(LocalName(n), local) == 0;
    });
}

bool IsNil(const pugi::xml_node& node)
{
    // Any attribute whose local name is nil and whose value is exactly "true" counts; "1" does
    // not.
    for (const pugi::xml_attribute& a : node.attributes()) {
        const char* name = a.name();
        const char* colon = strrchr(name, ':');
        if (strcmp(colon != nullptr ? colon + 1 : name, "nil") == 0 && strcmp(a.value(), "true") == 0)
            return true;
    }
    return false;
}

// The rows of an Items element: one per child element, each property a child of it; a
// property that is nil or holds elements (an embedded object) has no string value.
void ReadItems(const pugi::xml_node& items, std::deque<WmiRow>& rows)
{
    // Text and comment nodes between instances are skipped.
    for (const pugi::xml_node& instance : items.children()) {
        if (instance.type() != pugi::node_element)
            continue;
        WmiRow row;
        for (const pugi::xml_node& prop : instance.children()) {
            if (prop.type() != pugi::node_element)
                continue;
            std::optional<std::string> value;
            if (!IsNil(prop) && !prop.find_child([](const pugi::xml_node& n) {
                    return n.type() == pugi::node_element;
                }))
                value = prop.text().get();
            // A repeated element name overwrites, so it keeps the last value; an empty element
            // gives an empty string, not a missing value.
            row.properties[LocalName(prop)] = std::move(value);
        }
        rows.push_back(std::move(row));
    }
}

// One HTTP handle and what the stages learn on it; shared by the locator, the services and
// the rows of one probe, all used by one thread.
struct WinRmConn {
    // Points into the CWinRmProbe's settings, which must outlive every object holding this
    // connection.
    const WinRmSettings* settings = nullptr;
    // Owned by the probe and not freed here.
    X509_STORE* store = nullptr;
    // The caller's cancel flag, which curl watches during each transfer through CurlAbortOnFlag.
    const std::atomic<uint32_t>* cancel = nullptr;
    CURL* curl = nullptr;
    // libcurl writes its error text here as CURLOPT_ERRORBUFFER, so the buffer must live as long
    // as the handle.
    char errorBuf[CURL_ERROR_SIZE] = {};
    std::string lastError;
    std::string url;
    std::string resourceUri;
    bool authenticated = false;  // the call security was set
    bool connAuthenticated = false;  // NTLM has authenticated the current connection
    // Set from WBEM_FLAG_CONNECT_USE_MAX_WAIT; it bounds the connect phase by settings->maxWaitMs.
    bool maxWait = false;
    // Fixed when the locator is made; each request's timeout is cut to what remains of it.
    std::chrono::steady_clock::time_point deadline;

    // The answer being received: its body up to the announced envelope size, and the
    // WWW-Authenticate values of its headers.
    std::string* body = nullptr;
    // Set by Write when the cap is hit, so Send can tell this failure from other curl errors.
    bool oversized = false;
    std::vector<std::string> challenges;

    // libcurl keeps the pointer rather than a copy, so the list is freed only in the destructor.
    struct curl_slist* connectTo = nullptr;  // kept for the handle's transfers

    // Frees the handle before the connect-to list that it may still point at.
    ~WinRmConn()
    {
        if (curl != nullptr)
            curl_easy_cleanup(curl);
        curl_slist_free_all(connectTo);
    }

    static size_t Write(char* data, size_t size, size_t n, void* arg)
    {
        auto* self = static_cast<WinRmConn*>(arg);
        const size_t len = size * n;
        // Refusing the chunk makes curl stop with a write error. The check is on the running
        // total, so a body of exactly kWinRmMaxEnvelopeSize bytes is still accepted.
        if (self->body->size() + len > kWinRmMaxEnvelopeSize) {
            self->oversized = true;
            return 0;  // ends the transfer
        }
        self->body->append(data, len);
        return len;
    }

    static size_t Header(char* data, size_t size, size_t n, void* arg)
    {
        // Each header line goes to HttpNoteChallenge, which collects the WWW-Authenticate
        // challenges the NTLM legs read. Every byte is reported consumed so curl continues.
        HttpNoteChallenge(std::string(data, size * n), static_cast<WinRmConn*>(arg)->challenges);
        return size * n;
    }

    // One request, with the Authorization header line when authorization is not empty. A result
    // code of the transfer (WBEM_S_NO_ERROR when an answer came); the HTTP status and the body.
    int32_t Send(const std::string& request, bool identify, const std::string& authorization, long& status,
                 std::string& answer)
    {
        // Per-request state is reset first, so an earlier answer's body, challenges or size
        // failure cannot carry into this one.
        answer.clear();
        challenges.clear();
        oversized = false;
        body = &answer;
        errorBuf[0] = '\0';
        status = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        // Checked before anything is sent: once the probe deadline has passed no request starts.
        if (left <= 0) {
            lastError = "the probe's deadline of " + std::to_string(settings->probeDeadlineMs) + " ms has passed";
            return WBEM_E_TIMED_OUT;
        }
        // The transfer gets the smaller of the time left and the per-operation timeout: with 1200
        // ms left and 60000 ms per operation it gets 1200.
        const long timeout = static_cast<long>(std::min<long long>(left, settings->operationTimeoutMs));
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WinRmConn::Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WinRmConn::Header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml;charset=UTF-8");
        // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for
        // the server's go-ahead before the POST body.
        headers = curl_slist_append(headers, "Expect:");
        // Marks the Identify request as unauthenticated, so the service answers it without a
        // login.
        if (identify)
            headers = curl_slist_append(headers, "WSMANIDENTIFY: unauthenticated");
        // The NTLM legs pass their own Authorization line; curl's own authentication is turned off
        // for them below.
        if (!authorization.empty())
            headers = curl_slist_append(headers, authorization.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Only with Negotiate does curl authenticate by itself. The empty ":" user makes it use
        // the process's Kerberos credentials instead of a name and password.
        if (!identify && authenticated && settings->negotiate) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_NEGOTIATE);
            curl_easy_setopt(curl, CURLOPT_USERPWD, ":");
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
        }
        // 0 leaves curl's default connect timeout in place; with max wait, connecting is bounded
        // by maxWaitMs and the time left.
        const long connectWait = maxWait ? static_cast<long>(std::min<long long>(left, settings->maxWaitMs)) : 0L;
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectWait);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
        CURLcode rc = curl_easy_perform(curl);
        // The list is detached before it is freed, so the reused handle never points at freed
        // memory.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        body = nullptr;
        if (rc != CURLE_OK) {
            // Checked first, because Write's refusal surfaces as a curl error that would otherwise
            // map to a plain transport failure.
            if (oversized) {
                lastError = "the answer is larger than the " + std::to_string(kWinRmMaxEnvelopeSize) +
                            " bytes the request allows";
                return WBEM_E_TRANSPORT_FAILURE;
            }
            // A server that asks for more rounds than CurlBoundAuthRounds allows counts as a
            // refused login.
            if (CurlLoginIncomplete(rc)) {
                lastError = "the server's login did not complete within " + std::to_string(kCurlMaxAuthRounds) +
                            " authentication rounds";
                return E_ACCESSDENIED;
            }
            // curl's detailed text is preferred over the generic text of the code.
            lastError = errorBuf[0] != '\0' ? errorBuf : curl_easy_strerror(rc);
            switch (rc) {
            case CURLE_ABORTED_BY_CALLBACK: return WBEM_E_CALL_CANCELLED;
            case CURLE_OUT_OF_MEMORY: return E_OUTOFMEMORY;
            case CURLE_OPERATION_TIMEDOUT: return WBEM_E_TIMED_OUT;
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE: return WINRM_E_SECURE_FAILURE;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT: return RPC_S_SERVER_UNAVAILABLE_HR;
            default: return WBEM_E_TRANSPORT_FAILURE;
            }
        }
        // The status is read only after a complete transfer. Any HTTP status, 401 included, counts
        // as success here and is judged by the caller.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return WBEM_S_NO_ERROR;
    }

    // The NTLM login inside Negotiate on the current connection, carrying the request; the
    // answer to its last leg is the request's answer.
    int32_t SendNtlm(const std::string& request, long& status, std::string& answer)
    {
        // The settings supply a factory; a fresh initiator is made for each login.
        if (settings->ntlm == nullptr) {
            lastError = "no NTLM client to authenticate with";
            return E_ACCESSDENIED;
        }
        std::unique_ptr<INtlmInitiator> ntlm = settings->ntlm(settings->user, settings->password);
        if (!ntlm) {
            lastError = "the account's name or password is not UTF-8 text";
            return E_ACCESSDENIED;
        }
        int32_t hr = WBEM_S_NO_ERROR;
        HttpAuthLeg leg;
        std::string why;
        // HttpNtlmLogin drives the legs. Each leg is one Send with that leg's Authorization line,
        // and it reports the status, the challenges and whether curl opened a new connection for
        // it.
        const HttpNtlmResult result = HttpNtlmLogin(
            "Negotiate", *ntlm, static_cast<int>(kCurlMaxAuthRounds),
            [&](const std::string& authorization, HttpAuthLeg& l) {
                hr = Send(request, false, authorization, status, answer);
                // A transport failure ends the login, and hr keeps that code for the NoReply case.
                if (hr != WBEM_S_NO_ERROR)
                    return false;
                l.status = status;
                l.challenges = challenges;
                l.newConnection = CurlOpenedConnection(curl);
                return true;
            },
            leg, why);
        switch (result) {
        case HttpNtlmResult::NoReply:
            return hr;
        case HttpNtlmResult::Unusable:
        case HttpNtlmResult::Incomplete:
            lastError = why;
            return E_ACCESSDENIED;
        case HttpNtlmResult::Replied:
            break;
        }
        // Only an answer other than 401 or 403 marks the connection as logged in, so a refused
        // login is tried again in full on the next request.
        if (status != 401 && status != 403)
            connAuthenticated = true;
        return WBEM_S_NO_ERROR;
    }

    // Sends one SOAP request with the authentication the stages chose; the HTTP status and
    // body of the answer. A result code of the transfer (WBEM_S_NO_ERROR when an answer came).
    int32_t Post(const std::string& request, bool identify, long& status, std::string& answer)
    {
        // Identify, requests before SetProxyBlanket, and every Negotiate request go out as they
        // are; with Negotiate, curl runs the login itself.
        if (identify || !authenticated || settings->negotiate)
            return Send(request, identify, std::string(), status, answer);
        // NTLM authenticates a connection, not a request: once it has, later requests on that
        // connection carry no Authorization line.
        if (!connAuthenticated)
            return SendNtlm(request, status, answer);
        int32_t hr = Send(request, false, std::string(), status, answer);
        if (hr == WBEM_S_NO_ERROR && status == 401) {
            // The connection was closed and opened again: authenticate the new one.
            connAuthenticated = false;
            hr = SendNtlm(request, status, answer);
        }
        return hr;
    }

    // Every enumeration request carries this header: the target URL and resource URI escaped, the
    // action as the enumeration namespace plus "/Enumerate" or "/Pull", the same cap Write
    // enforces, and a new MessageID. OperationTimeout is in whole seconds: 60000 ms gives
    // PT60.000S and 1500 ms gives PT1.000S.
    std::string Envelope(const char* action, const std::string& bodyXml) const
    {
        return std::string(
                   "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                   "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                   "xmlns:n=\"") + kNsEnumeration + "\" "
               "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\">"
               "<s:Header><a:To>" + CMarkup::EscapeAttribValue(url) + "</a:To>"
               "<w:ResourceURI s:mustUnderstand=\"true\">" + CMarkup::EscapeAttribValue(resourceUri) + "</w:ResourceURI>"
               "<a:ReplyTo><a:Address s:mustUnderstand=\"true\">"
               "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
               "<a:Action s:mustUnderstand=\"true\">" + kNsEnumeration + "/" + action + "</a:Action>"
               "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">" + std::to_string(kWinRmMaxEnvelopeSize) +
               "</w:MaxEnvelopeSize>"
               "<a:MessageID>" + NewMessageId() + "</a:MessageID>"
               "<w:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
               "<w:OperationTimeout>PT" + std::to_string(settings->operationTimeoutMs / 1000) +
               ".000S</w:OperationTimeout></s:Header><s:Body>" + bodyXml + "</s:Body></s:Envelope>";
    }

    // An enumeration request and its answer: the rows, the context to pull with (empty at the
    // end of the sequence).
    int32_t Exchange(const char* action, const std::string& bodyXml, const char* responseName,
                     std::deque<WmiRow>& rows, std::string& context, bool& end)
    {
        // The checks run in order: transport, login refusal, XML, SOAP fault, then the expected
        // response element with status 200.
        long status = 0;
        std::string answer;
        int32_t hr = Post(Envelope(action, bodyXml), false, status, answer);
        if (hr != WBEM_S_NO_ERROR)
            return hr;
        if (status == 401 || status == 403) {
            lastError = "HTTP " + std::to_string(status) + ": the machine refused the agent's account";
            return E_ACCESSDENIED;
        }
        pugi::xml_document doc;
        if (!doc.load_buffer(answer.data(), answer.size())) {
            lastError = "HTTP " + std::to_string(status) + ": the answer is not XML";
            return WBEM_E_TRANSPORT_FAILURE;
        }
        if (pugi::xml_node fault = FindLocal(doc, "Fault")) {
            std::string sub;
            // The path starts at the document root, so the text of every Value element in the
            // answer is joined. The fault kind is then found by substring in that text.
            for (const pugi::xpath_node& v : fault.select_nodes("//*[local-name()='Value']"))
                sub += std::string(v.node().text().get()) + " ";
            pugi::xml_node text = FindLocal(fault, "Text");
            lastError = "fault " + sub + (text ? text.text().get() : "");
            // CannotProcessFilter maps to an invalid query, AccessDenied and TimedOut to their
            // WBEM codes, and any other fault to WBEM_E_FAILED.
            if (sub.find("CannotProcessFilter") != std::string::npos)
                return WBEM_E_INVALID_QUERY;
            if (sub.find("AccessDenied") != std::string::npos)
                return WBEM_E_ACCESS_DENIED;
            if (sub.find("TimedOut") != std::string::npos)
                return WBEM_E_TIMED_OUT;
            return WBEM_E_FAILED;
        }
        pugi::xml_node response = FindLocal(doc, responseName);
        if (status != 200 || !response) {
            lastError = "HTTP " + std::to_string(status) + ": no " + responseName;
            return WBEM_E_TRANSPORT_FAILURE;
        }
        // An answer without Items is valid and adds no rows.
        if (pugi::xml_node items = FindLocal(response, "Items"))
            ReadItems(items, rows);
        pugi::xml_node ctx = FindLocal(response, "EnumerationContext");
        // The sequence ends on EndOfSequence or when no context comes back, since nothing more
        // could be pulled without one; the context is then cleared.
        end = FindLocal(response, "EndOfSequence") || !ctx;
        context = end ? std::string() : std::string(ctx.text().get());
        return WBEM_S_NO_ERROR;
    }
};

// Hands out rows one at a time from a buffer that Enumerate fills and Pull refills. Its shared_ptr
// keeps the connection alive after the services that made it are gone.
class CWinRmEnum final : public IWmiEnum {
public:
    CWinRmEnum(std::shared_ptr<WinRmConn> conn, std::deque<WmiRow> rows, std::string context, bool end)
        : m_conn(std::move(conn)), m_rows(std::move(rows)), m_context(std::move(context)), m_end(end)
    {
    }

    int32_t Next(uint32_t timeoutMs, WmiRow& row) override
    {
        // Pulls until a batch brings rows or the machine ends the sequence; a Pull that brings
        // neither loops again.
        while (m_rows.empty()) {
            if (m_end)
                return WBEM_S_FALSE;
            // A machine that never ends its sequence (Pulls without items and without an end)
            // would hold the probe until the agent stops.
            if (m_pulls >= kWinRmMaxPulls) {
                m_conn->lastError = "no end of the enumeration after " + std::to_string(kWinRmMaxPulls) + " Pulls";
                return WBEM_E_FAILED;
            }
            ++m_pulls;
            std::string body = std::string("<n:Pull><n:EnumerationContext>") + CMarkup::EscapeAttribValue(m_context) +
                               "</n:EnumerationContext>";
            // MaxTime asks the machine to answer within the caller's wait: 2500 ms gives PT2.500S.
            // With WBEM_INFINITE it is left out and only the operation timeout applies.
            if (timeoutMs != WBEM_INFINITE)
                body += "<n:MaxTime>PT" + std::to_string(timeoutMs / 1000) + "." +
                        std::to_string(timeoutMs % 1000) + "S</n:MaxTime>";
            body += "<n:MaxElements>" + std::to_string(kMaxElements) + "</n:MaxElements></n:Pull>";
            // Each Pull replaces m_context and sets m_end from its answer.
            int32_t hr = m_conn->Exchange("Pull", body, "PullResponse", m_rows, m_context, m_end);
            if (hr != WBEM_S_NO_ERROR)
                return hr;
        }
        // Counted as rows are handed out. The call that would deliver row kWinRmMaxRows + 1 fails
        // instead, while a sequence that ends at exactly kWinRmMaxRows rows ends normally.
        if (++m_delivered > kWinRmMaxRows) {
            m_conn->lastError = "more than " + std::to_string(kWinRmMaxRows) + " rows";
            return WBEM_E_FAILED;
        }
        row = std::move(m_rows.front());
        m_rows.pop_front();
        return WBEM_S_NO_ERROR;
    }

private:
    std::shared_ptr<WinRmConn> m_conn;
    std::deque<WmiRow> m_rows;
    std::string m_context;
    bool m_end;
    uint32_t m_pulls = 0;
    uint32_t m_delivered = 0;
};

class CWinRmServices final : public IWmiServices {
public:
    explicit CWinRmServices(std::shared_ptr<WinRmConn> conn) : m_conn(std::move(conn)) {}

    // Only the authentication service is checked, and it must be NTLM (WINNT) or Negotiate; the
    // other levels are ignored. NTLM needs a user name in the settings, while Negotiate uses the
    // process's own credentials.
    int32_t SetProxyBlanket(uint32_t authnService, uint32_t, uint32_t, uint32_t) override
    {
        if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_GSS_NEGOTIATE)
            return E_ACCESSDENIED;
        if (!m_conn->settings->negotiate && m_conn->settings->user.empty()) {
            m_conn->lastError = "no service account to authenticate with";
            return E_ACCESSDENIED;
        }
        // From here on, Post authenticates every request except Identify.
        m_conn->authenticated = true;
        return WBEM_S_NO_ERROR;
    }

    int32_t ExecQuery(const std::string& wql, uint32_t, std::unique_ptr<IWmiEnum>& rows) override
    {
        // OptimizeEnumeration lets up to kMaxElements rows come back in the Enumerate answer
        // itself, saving a Pull. The WQL text is escaped into the filter.
        const std::string body = std::string("<n:Enumerate><w:OptimizeEnumeration/><w:MaxElements>") +
                                 std::to_string(kMaxElements) + "</w:MaxElements><w:Filter Dialect=\"" +
                                 kWqlDialect + "\">" + CMarkup::EscapeAttribValue(wql) + "</w:Filter></n:Enumerate>";
        std::deque<WmiRow> first;
        std::string context;
        bool end = false;
        int32_t hr = m_conn->Exchange("Enumerate", body, "EnumerateResponse", first, context, end);
        if (hr != WBEM_S_NO_ERROR)
            return hr;
        // The enumerator shares the connection and starts with the rows and context the Enumerate
        // answer gave.
        rows = std::make_unique<CWinRmEnum>(m_conn, std::move(first), std::move(context), end);
        return WBEM_S_NO_ERROR;
    }

private:
    std::shared_ptr<WinRmConn> m_conn;
};

class CWinRmLocator final : public IWmiLocator {
public:
    explicit CWinRmLocator(std::shared_ptr<WinRmConn> conn) : m_conn(std::move(conn)) {}

    int32_t ConnectServer(const std::string& path, uint32_t flags,
                          std::unique_ptr<IWmiServices>& services) override
    {
        std::string address;
        std::string nameSpace;
        // The address goes into the URL: only the characters of an IPv4 or IPv6 address pass.
        if (!SplitWmiPath(path, address, nameSpace) ||
            address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos ||
            nameSpace.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_") !=
                std::string::npos) {
            m_conn->lastError = "not a namespace path";
            return WBEM_E_INVALID_NAMESPACE;
        }
        const bool v6 = address.find(':') != std::string::npos;
        m_conn->url = "https://" + (v6 ? "[" + address + "]" : address) + ":" +
                      std::to_string(m_conn->settings->port) + "/wsman";
        m_conn->resourceUri = std::string(kWmiResourceBase) + nameSpace + "/*";
        m_conn->maxWait = (flags & WBEM_FLAG_CONNECT_USE_MAX_WAIT) != 0;
        long status = 0;
        std::string answer;
        // Identify is posted bare, not through Envelope; it only checks that a WS-Management
        // service answers at the URL.
        const std::string identify =
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:wsmid=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\">"
            "<s:Header/><s:Body><wsmid:Identify/></s:Body></s:Envelope>";
        // Sent with identify set, so no login is attempted whatever SetProxyBlanket chooses later.
        // Connection and TLS failures surface here first.
        int32_t hr = m_conn->Post(identify, true, status, answer);
        if (hr != WBEM_S_NO_ERROR)
            return hr;
        // A service that wants an account even for Identify is still there.
        if (status != 200 && status != 401 && status != 403) {
            m_conn->lastError = "HTTP " + std::to_string(status) + " from the WS-Management service";
            return WBEM_E_TRANSPORT_FAILURE;
        }
        // The services share the connection, so the URL and resource URI set above apply to all
        // their requests.
        services = std::make_unique<CWinRmServices>(m_conn);
        return WBEM_S_NO_ERROR;
    }

    std::string LastErrorText() const override { return m_conn->lastError; }

private:
    std::shared_ptr<WinRmConn> m_conn;
};

}  // namespace

// The outbound store is opened once per probe and only when peers are verified; a configured trust
// folder replaces the agent's own.
CWinRmProbe::CWinRmProbe(WinRmSettings settings) : m_settings(std::move(settings))
{
    CurlGlobalInit();
    if (m_settings.verifyPeer)
        m_store = m_settings.trustDir.empty() ? OpenOutboundStore() : OpenOutboundStoreAt(m_settings.trustDir);
}

CWinRmProbe::~CWinRmProbe()
{
    if (m_store != nullptr)
        CloseRootStore(m_store);
}

// Reports the result of CurlGlobalInit, with a failure given as out of memory.
int32_t CWinRmProbe::ThreadInit()
{
    return CurlGlobalInit() ? WBEM_S_NO_ERROR : E_OUTOFMEMORY;
}

// Each call makes its own connection and curl handle, and the probe deadline counts from this
// call, not from the first request.
int32_t CWinRmProbe::CreateLocator(const std::atomic<uint32_t>* cancel, std::unique_ptr<IWmiLocator>& locator)
{
    auto conn = std::make_shared<WinRmConn>();
    // The connection keeps raw pointers to this probe's settings and store, so the probe must
    // outlive every locator, services and enumerator made here.
    conn->settings = &m_settings;
    conn->store = m_store;
    conn->cancel = cancel;
    conn->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.probeDeadlineMs);
    conn->curl = curl_easy_init();
    // On failure locator is left untouched, and the connection's destructor frees it.
    if (conn->curl == nullptr)
        return E_OUTOFMEMORY;
    CURL* c = conn->curl;
    // NOSIGNAL stops curl from raising signals for its timeouts, as needed when handles run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, conn->errorBuf);
    // Only https is allowed, and no proxy is used whatever the environment sets.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    CurlBoundAuthRounds(c);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // A raised cancel flag aborts the running transfer, which Send reports as
    // WBEM_E_CALL_CANCELLED.
    CurlAbortOnFlag(c, cancel);
    // The connect-to entries change the host and port curl connects to, while the URL keeps the
    // address.
    for (const std::string& entry : m_settings.connectTo)
        conn->connectTo = curl_slist_append(conn->connectTo, entry.c_str());
    if (conn->connectTo != nullptr)
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, conn->connectTo);
    if (m_settings.verifyPeer) {
        // The system's CA bundle and the trust folder (never the library's own settings).
        CurlVerifyWithStore(c, m_store);
    } else {
        // Without verification, neither the certificate chain nor the host name is checked.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    locator = std::make_unique<CWinRmLocator>(std::move(conn));
    return WBEM_S_NO_ERROR;
}

}  // namespace kestrin
