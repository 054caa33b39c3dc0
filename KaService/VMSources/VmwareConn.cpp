#include "KaService/VMSources/VmwareConn.h"

#include "KaService/VMSources/VMSources.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/TrustStore.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"

#include "soapH.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <strings.h>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// The toolkit's namespace table: SOAP 1.1 envelope and encoding, XML Schema instance and
// schema of 2001, and vim25.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"vw1", "urn:vim25", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// One source's toolkit context and the cookies the server set: the session is the
// "vmware_soap_session" cookie, and a load balancer in front of the server may add its own.
// They are kept here by name and path, values as the server wrote them (quotes included), and
// those whose path covers "/sdk" go back in one Cookie header; the toolkit's own cookie jar is
// never fed (it would send a second header, rewritten in the older cookie style).
struct VmSoapSession {
    struct VmCookie {
        std::string m_name;
        std::string m_path;
        std::string m_value;
    };
    struct soap* m_soap = nullptr;
    qrv_vmware_conn* m_conn = nullptr;
    const qrv_vm_info_source* m_source = nullptr;
    SOAP_SOCKET (*m_open)(struct soap*, const char*, const char*, int) = nullptr;
    int (*m_closeSocket)(struct soap*, SOAP_SOCKET) = nullptr;
    int (*m_parseHdr)(struct soap*, const char*, const char*) = nullptr;
    int (*m_parse)(struct soap*) = nullptr;
    size_t (*m_recv)(struct soap*, char*, size_t) = nullptr;
    int (*m_prepareRecv)(struct soap*, const char*, size_t) = nullptr;
    std::vector<VmCookie> m_cookies;  // in arrival order
    std::string m_cookieHeader;       // "Cookie: ..." sent with every request, or empty
    bool m_jarFullLogged = false;
    bool m_headerTooLong = false;  // the reply of the current call had a header line cut short
};

namespace {

constexpr const char* kServiceInstance = "ServiceInstance";
constexpr const char* kInvalidRef = "invalid connection or cfg reference";

// The request data every source sends alike, built once by the first source that connects.
struct SharedRequestData {
    vw1__ManagedObjectReference m_serviceInstance;
    std::vector<vw1__PropertySpec*> m_propSet;
    std::vector<vw1__SelectionSpec*> m_traversals;
};
std::once_flag g_sharedOnce;
SharedRequestData* g_shared = nullptr;

struct PropertyRow {
    const char* m_type;
    std::vector<const char*> m_paths;
};

void BuildSharedRequestData()
{
    auto* data = new SharedRequestData();
    data->m_serviceInstance.__item = kServiceInstance;
    data->m_serviceInstance.type = kServiceInstance;
    static bool kFalse = false;
    const PropertyRow rows[] = {
        {"ResourcePool", {"name", "parent"}},
        {"HostSystem", {"name", "parent", "config.network.portgroup", "config.network.vnic"}},
        {"Datacenter", {"name", "parent"}},
        {"VirtualMachine",
         {"name", "parent", "runtime.powerState", "runtime.host", "config.guestFullName", "config.uuid",
          "config.annotation", "config.version", "resourcePool", "guest.net"}},
        {"Folder", {"name", "parent"}},
        {"ClusterComputeResource", {"name", "parent"}},
        {"ComputeResource", {"name", "parent"}},
    };
    for (const PropertyRow& row : rows) {
        auto* spec = new vw1__PropertySpec();
        spec->type = row.m_type;
        spec->all = &kFalse;
        for (const char* path : row.m_paths)
            spec->pathSet.emplace_back(path);
        data->m_propSet.push_back(spec);
    }
    struct TraversalRow {
        const char* m_name;
        const char* m_type;
        const char* m_path;
        std::vector<const char*> m_selects;
    };
    const TraversalRow traversals[] = {
        {"traversalContainerView", "ContainerView", "view", {"DataCenterToVMFolder", "DataCenterToHostFolder"}},
        {"DataCenterToVMFolder", "Datacenter", "vmFolder", {"VisitFolders"}},
        {"VisitFolders", "Folder", "childEntity", {"VisitFolders"}},
        {"DataCenterToHostFolder", "Datacenter", "hostFolder", {"VisitFolders"}},
    };
    for (const TraversalRow& row : traversals) {
        auto* spec = new vw1__TraversalSpec();
        spec->name = new std::string(row.m_name);
        spec->type = row.m_type;
        spec->path = row.m_path;
        spec->skip = &kFalse;
        for (const char* select : row.m_selects) {
            auto* sel = new vw1__SelectionSpec();
            sel->name = new std::string(select);
            spec->selectSet.push_back(sel);
        }
        data->m_traversals.push_back(spec);
    }
    g_shared = data;
}

const SharedRequestData& Shared()
{
    std::call_once(g_sharedOnce, BuildSharedRequestData);
    return *g_shared;
}

void SetStatus(qrv_vm_info_source* source, const char* text)
{
    qrv_snprintf(source->m_status, sizeof(source->m_status), "%s", text);
}

bool IsIpv6(const char* address)
{
    qrv_ip128 addr;
    uint8_t len = 0;
    int v6 = 0;
    if (qrv_prefix_parse(address, &addr, &len, &v6) != 0) {
        KA_LOG_WARN("can't get prefix from address(%s)\n\r\n", address);
        return false;
    }
    return v6 != 0;
}

constexpr const char* kSessionCookie = "vmware_soap_session";

std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// An Expires date as servers write it (RFC 1123, or the older forms with dashes); -1 when it
// cannot be read, in which case the attribute is ignored.
int64_t ParseCookieDate(const std::string& text)
{
    static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S",
                                           "%a %b %d %H:%M:%S %Y"};
    for (const char* format : kFormats) {
        struct tm tmv = {};
        const char* end = strptime(text.c_str(), format, &tmv);
        if (end != nullptr && (*end == '\0' || *end == ' '))
            return static_cast<int64_t>(timegm(&tmv));
    }
    return -1;
}

// Whether a cookie of this path goes with requests to "/sdk" (RFC 6265 path match).
bool PathCoversSdk(const std::string& path)
{
    static const std::string kRequestPath = "/sdk";
    if (path == kRequestPath)
        return true;
    return kRequestPath.rfind(path, 0) == 0 && (path.back() == '/' || kRequestPath[path.size()] == '/');
}

void BuildCookieHeader(VmSoapSession* session)
{
    // Longer paths first, as RFC 6265 orders them; otherwise in arrival order.
    std::vector<const VmSoapSession::VmCookie*> sent;
    for (const VmSoapSession::VmCookie& c : session->m_cookies) {
        if (PathCoversSdk(c.m_path))
            sent.push_back(&c);
    }
    std::stable_sort(sent.begin(), sent.end(), [](const auto* a, const auto* b) { return a->m_path.size() > b->m_path.size(); });
    session->m_cookieHeader.clear();
    for (const VmSoapSession::VmCookie* c : sent)
        session->m_cookieHeader += (session->m_cookieHeader.empty() ? "Cookie: " : "; ") + c->m_name + "=" + c->m_value;
}

// Keeps the cookies of the server's Set-Cookie headers by name and path (a later one of the same
// name and path replaces the earlier; Max-Age 0 or an Expires in the past deletes it); every
// other header goes to the toolkit's own parser. The jar holds at most QRV_VMWARE_MAX_COOKIES
// cookies of at most QRV_VMWARE_MAX_COOKIE_BYTES each; further ones are ignored, except the
// session cookie, which takes the place of the oldest other one.
int ParseHeader(struct soap* soap, const char* key, const char* val)
{
    auto* session = static_cast<VmSoapSession*>(soap->user);
    if (session == nullptr || key == nullptr || val == nullptr || strcasecmp(key, "Set-Cookie") != 0)
        return session != nullptr && session->m_parseHdr != nullptr ? session->m_parseHdr(soap, key, val) : SOAP_OK;
    const std::string header(val);
    const std::string logName = kestrin::LogName(session->m_source != nullptr ? session->m_source->m_name : "");
    const char* sourceName = logName.c_str();
    const size_t semi = header.find(';');
    const std::string pair = header.substr(0, semi);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || header.find_first_of("\r\n") != std::string::npos)
        return SOAP_OK;
    const std::string name = TrimBlanks(pair.substr(0, eq));
    const std::string value = TrimBlanks(pair.substr(eq + 1));
    if (name.empty())
        return SOAP_OK;
    if (header.size() > QRV_VMWARE_MAX_COOKIE_BYTES) {
        KA_LOG_WARN("cookie %.64s of vm-info-source %s ignored: %zu bytes, more than %zu\r\n", name.c_str(), sourceName,
                    header.size(), QRV_VMWARE_MAX_COOKIE_BYTES);
        return SOAP_OK;
    }
    std::string path = "/";  // the default path of a request to "/sdk"
    bool expired = false;
    bool maxAgeSeen = false;
    for (size_t pos = semi; pos != std::string::npos && pos < header.size();) {
        const size_t next = header.find(';', pos + 1);
        const std::string attr = header.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
        const size_t aeq = attr.find('=');
        const std::string aname = TrimBlanks(attr.substr(0, aeq));
        const std::string avalue = aeq == std::string::npos ? std::string() : TrimBlanks(attr.substr(aeq + 1));
        if (strcasecmp(aname.c_str(), "Path") == 0) {
            path = !avalue.empty() && avalue[0] == '/' ? avalue : "/";
        } else if (strcasecmp(aname.c_str(), "Max-Age") == 0) {
            // A number of seconds; 0 or less deletes the cookie, and it outranks Expires.
            const size_t digits = !avalue.empty() && avalue[0] == '-' ? 1 : 0;
            if (avalue.size() > digits && avalue.find_first_not_of("0123456789", digits) == std::string::npos) {
                maxAgeSeen = true;
                expired = avalue[0] == '-' || avalue.find_first_not_of('0') == std::string::npos;
            }
        } else if (strcasecmp(aname.c_str(), "Expires") == 0 && !maxAgeSeen) {
            const int64_t when = ParseCookieDate(avalue);
            if (when >= 0)
                expired = when <= static_cast<int64_t>(time(nullptr));
        }
    }
    auto it = std::find_if(session->m_cookies.begin(), session->m_cookies.end(),
                           [&](const auto& c) { return c.m_name == name && c.m_path == path; });
    if (expired) {
        if (it != session->m_cookies.end())
            session->m_cookies.erase(it);
    } else if (it != session->m_cookies.end()) {
        it->m_value = value;
    } else if (session->m_cookies.size() < QRV_VMWARE_MAX_COOKIES) {
        session->m_cookies.push_back({name, path, value});
    } else if (name == kSessionCookie) {
        // The session outranks the others: it takes the place of the oldest one.
        auto oldest = std::find_if(session->m_cookies.begin(), session->m_cookies.end(),
                                   [](const auto& c) { return c.m_name != kSessionCookie; });
        if (oldest != session->m_cookies.end())
            session->m_cookies.erase(oldest);
        session->m_cookies.push_back({name, path, value});
    } else {
        if (!session->m_jarFullLogged)
            KA_LOG_WARN("vm-info-source %s sets more than %zu cookies; further ones are ignored\r\n", sourceName,
                        QRV_VMWARE_MAX_COOKIES);
        session->m_jarFullLogged = true;
        return SOAP_OK;
    }
    BuildCookieHeader(session);
    return SOAP_OK;
}

// Reads the HTTP head of a reply with the toolkit's own parser, noting a header line longer
// than the toolkit reads (SOAP_HDRLEN): the call then fails with the reply's HTTP status as
// its error, so the status could not otherwise tell why.
int ParseHook(struct soap* soap)
{
    auto* session = static_cast<VmSoapSession*>(soap->user);
    const int rc = session->m_parse(soap);
    if (rc == SOAP_HDR)
        session->m_headerTooLong = true;
    return rc;
}

// Steady-clock milliseconds, the clock of an update request's deadline.
int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads from the server; past the running update request's deadline the read ends the reply
// (the call then fails), so a server that trickles its reply cannot hold the request longer.
size_t RecvHook(struct soap* soap, char* buf, size_t len)
{
    auto* session = static_cast<VmSoapSession*>(soap->user);
    const qrv_vmware_conn* conn = session->m_conn;
    if (conn->m_setDeadlineMs != 0 && SteadyMs() >= conn->m_setDeadlineMs)
        return 0;
    return session->m_recv(soap, buf, len);
}

// Counts the bytes of the running update request as the toolkit takes them in (after any
// decompression, so a small compressed reply cannot hide a large body); past the byte budget
// the reply is refused.
int PrepareRecvHook(struct soap* soap, const char* buf, size_t len)
{
    auto* session = static_cast<VmSoapSession*>(soap->user);
    qrv_vmware_conn* conn = session->m_conn;
    if (conn->m_setDeadlineMs != 0) {
        conn->m_setBytes += len;
        if (conn->m_setBytes > conn->m_setByteBudget)
            return SOAP_EOM;
    }
    return session->m_prepareRecv != nullptr ? session->m_prepareRecv(soap, buf, len) : SOAP_OK;
}

// The verification error of the server certificate the last handshake on this thread refused,
// or X509_V_OK; reset before each call.
thread_local int t_certError = X509_V_OK;

// The certificate check of the handshake, noting why a certificate was refused so the status
// can say so.
int VerifyHook(int ok, X509_STORE_CTX* ctx)
{
    const int rc = kestrin::PinnedLeafVerify(ok, ctx);
    if (rc == 0 && t_certError == X509_V_OK) {
        t_certError = X509_STORE_CTX_get_error(ctx);
        if (t_certError == X509_V_OK)
            t_certError = X509_V_ERR_APPLICATION_VERIFICATION;
    }
    return rc;
}

// Why the server certificate of the last call was refused, or null when it was not.
const char* CertRefusal(qrv_vm_info_source* source, struct soap* soap)
{
    if (t_certError == X509_V_OK) {
        // The toolkit compares the host name itself once the chain is accepted.
        if (soap->error != SOAP_SSL_ERROR)
            return nullptr;
        const char* text = soap_fault_string(soap);
        const char* detail = soap_fault_detail(soap);
        return (text != nullptr && strstr(text, "host name mismatch") != nullptr) ||
                       (detail != nullptr && strstr(detail, "host name mismatch") != nullptr)
                   ? "name mismatch"
                   : nullptr;
    }
    if (source->m_certFingerprint != nullptr && source->m_certFingerprint[0] != '\0')
        return "pin mismatch";
    if (t_certError == X509_V_ERR_HOSTNAME_MISMATCH || t_certError == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return "name mismatch";
    return "untrusted";
}

// The status of a failed call: a refused server certificate is named as such with the reason,
// in the status and an Error line; any other failure gets the operation's own text.
void SetCallStatus(qrv_vm_info_source* source, struct soap* soap, const char* text)
{
    const char* refusal = CertRefusal(source, soap);
    if (refusal == nullptr) {
        // A header line longer than the toolkit reads (8 KB) is named, since nothing else
        // about the call is wrong.
        const VmSoapSession* session = source->m_conn->m_soap;
        const bool headerTooLong = soap->error == SOAP_HDR || (session != nullptr && session->m_headerTooLong);
        qrv_snprintf(source->m_status, sizeof(source->m_status), "%s%s", text,
                     headerTooLong ? ": reply header too long" : "");
        return;
    }
    const char* detail = t_certError != X509_V_OK && t_certError != X509_V_ERR_APPLICATION_VERIFICATION
                             ? X509_verify_cert_error_string(t_certError)
                             : nullptr;
    KA_LOG_ERROR("server certificate of vm-info-source %s (%s port %d) refused: %s%s%s%s\n\r\n",
                 kestrin::LogName(source->m_name).c_str(), source->m_address, static_cast<int>(source->m_port), refusal,
                 detail != nullptr ? " (" : "",
                 detail != nullptr ? detail : "", detail != nullptr ? ")" : "");
    qrv_snprintf(source->m_status, sizeof(source->m_status), "server certificate refused: %s", refusal);
}

// Logs a failed call with the toolkit's code and, for a SOAP fault, its code and text.
void LogSoapError(struct soap* soap)
{
    KA_LOG_DEBUG("soap error: %d\n\r\n", soap->error);
    if (soap_check_state(soap) == 0 && soap->fault != nullptr) {
        const char** code = soap_faultcode(soap);
        const char** text = soap_faultstring(soap);
        KA_LOG_DEBUG("%s\n%s\r\n", code != nullptr && *code != nullptr ? *code : "",
                     text != nullptr && *text != nullptr ? *text : "");
    }
}

// A fault that says the session is gone (the server restarted or dropped it).
bool IsNotAuthenticated(struct soap* soap)
{
    if (soap->error != SOAP_FAULT)
        return false;
    const char* detail = soap_fault_detail(soap);
    const char* text = soap_fault_string(soap);
    return (detail != nullptr && strstr(detail, "NotAuthenticated") != nullptr) ||
           (text != nullptr && strcasestr(text, "not authenticated") != nullptr);
}

// The toolkit's connect and socket close, with the socket noted for an abort.
SOAP_SOCKET OpenHook(struct soap* soap, const char* endpoint, const char* host, int port)
{
    auto* session = static_cast<VmSoapSession*>(soap->user);
    qrv_vmware_conn* conn = session->m_conn;
    if (conn->m_aborted.load()) {
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    SOAP_SOCKET sock = session->m_open(soap, endpoint, host, port);
    if (soap_valid_socket(sock)) {
        std::lock_guard<std::mutex> guard(conn->m_abortLock);
        conn->m_fd = sock;
        if (conn->m_aborted.load())
            shutdown(sock, SHUT_RDWR);
    }
    return sock;
}

int CloseSocketHook(struct soap* soap, SOAP_SOCKET sock)
{
    auto* session = static_cast<VmSoapSession*>(soap->user);
    {
        std::lock_guard<std::mutex> guard(session->m_conn->m_abortLock);
        if (session->m_conn->m_fd == sock)
            session->m_conn->m_fd = -1;
    }
    return session->m_closeSocket(soap, sock);
}

// Frees the data of the last reply; what the session keeps was copied out of it.
void ReleaseReply(struct soap* soap)
{
    soap_destroy(soap);
    soap_end(soap);
}

void CloseSession(qrv_vmware_conn* conn)
{
    VmSoapSession* session = conn->m_soap;
    conn->m_soap = nullptr;
    if (session == nullptr)
        return;
    if (session->m_soap != nullptr) {
        ReleaseReply(session->m_soap);
        soap_closesock(session->m_soap);
        soap_free(session->m_soap);
    }
    delete session;
}

// Before each call: the cookies, the pinned fingerprint of the source, and no refusal noted
// yet.
struct soap* PrepareCall(qrv_vm_info_source* source)
{
    VmSoapSession* session = source->m_conn->m_soap;
    session->m_soap->http_extra_header = session->m_cookieHeader.empty() ? nullptr : session->m_cookieHeader.c_str();
    session->m_headerTooLong = false;
    kestrin::SetThreadPinnedFingerprint(source->m_certFingerprint);
    t_certError = X509_V_OK;
    return session->m_soap;
}

void CopyRef(const vw1__ManagedObjectReference* ref, qrv_vmware_moref& out)
{
    out.m_value = ref != nullptr ? ref->__item : std::string();
    out.m_type = ref != nullptr ? ref->type : std::string();
}

vw1__ManagedObjectReference MakeRef(const qrv_vmware_moref& ref)
{
    vw1__ManagedObjectReference out;
    out.__item = ref.m_value;
    out.type = ref.m_type;
    return out;
}

int KindFromText(const std::string& kind)
{
    if (kind == "modify")
        return QRV_VM_UPDATE_MODIFY;
    if (kind == "enter")
        return QRV_VM_UPDATE_ENTER;
    if (kind == "leave")
        return QRV_VM_UPDATE_LEAVE;
    return -1;
}

// Our copy of an update set: the version and the object updates of its first filter set.
std::unique_ptr<qrv_vm_update_set> CopyUpdateSet(const vw1__UpdateSet* in)
{
    auto out = std::make_unique<qrv_vm_update_set>();
    out->m_version = in->version;
    if (in->filterSet.empty() || in->filterSet.front() == nullptr)
        return out;
    for (const vw1__ObjectUpdate* ou : in->filterSet.front()->objectSet) {
        if (ou == nullptr)
            continue;
        qrv_vm_object_update& copy = out->m_objects.emplace_back();
        copy.m_kind = KindFromText(ou->kind);
        if (ou->obj != nullptr) {
            copy.m_ref = ou->obj->__item;
            copy.m_type = ou->obj->type;
        }
        for (const vw1__PropertyChange* change : ou->changeSet) {
            if (change == nullptr)
                continue;
            copy.m_changes.push_back({change->name, change->val != nullptr ? change->val : ""});
        }
    }
    return out;
}

void DumpUpdateSet(const qrv_vm_update_set& set)
{
    int n = 0;
    for (const qrv_vm_object_update& ou : set.m_objects) {
        KA_LOG_VERBOSE("Update #%d:\n\r\n", ++n);
        KA_LOG_VERBOSE("\tMoRef: %s\r\n", ou.m_ref.c_str());
        KA_LOG_VERBOSE("\ttype: %s\r\n", ou.m_type.c_str());
        KA_LOG_VERBOSE("\tkind: %d\r\n", ou.m_kind);
        for (const qrv_vm_prop_change& change : ou.m_changes)
            KA_LOG_VERBOSE("\t\t%s: %s\r\n", change.m_name.c_str(), change.m_val.c_str());
    }
    KA_LOG_VERBOSE("Total update cnt: %d\n\r\n", n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

qrv_vmware_conn* qrv_vmware_conn_construct(qrv_alloc_stats* stats)
{
    qrv_vmware_conn* conn = new (std::nothrow) qrv_vmware_conn();
    if (conn == nullptr)
        return nullptr;
    conn->m_alloc = stats;
    qrv_alloc_account_alloc(stats, sizeof(*conn));
    return conn;
}

void qrv_vmware_conn_destruct(qrv_vmware_conn* conn)
{
    if (conn == nullptr)
        return;
    CloseSession(conn);
    qrv_alloc_account_free(conn->m_alloc, sizeof(*conn));
    delete conn;
}

void qrv_vmware_conn_abort(qrv_vmware_conn* conn)
{
    if (conn == nullptr)
        return;
    std::lock_guard<std::mutex> guard(conn->m_abortLock);
    conn->m_aborted = true;
    if (conn->m_fd >= 0)
        shutdown(conn->m_fd, SHUT_RDWR);
}

void qrv_vmware_conn_set_timeouts(qrv_vmware_conn* conn, uint32_t seconds)
{
    if (conn == nullptr || conn->m_soap == nullptr || conn->m_soap->m_soap == nullptr)
        return;
    struct soap* soap = conn->m_soap->m_soap;
    soap->connect_timeout = soap->send_timeout = soap->recv_timeout = static_cast<int>(seconds);
}

std::string qrv_vmware_conn_endpoint(const char* address, int32_t port)
{
    const bool v6 = IsIpv6(address);
    const std::string host = v6 ? std::string("[") + address + "]" : std::string(address);
    if (static_cast<uint16_t>(port) == 443)
        return "https://" + host + "/sdk";
    return "https://" + host + ":" + std::to_string(port) + "/sdk";
}

// ---------------------------------------------------------------------------------------------
// Connect sequence

int qrv_vmware_conn_init_params(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    CloseSession(conn);
    auto* session = new (std::nothrow) VmSoapSession();
    struct soap* soap = session != nullptr ? soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) : nullptr;
    if (soap == nullptr) {
        delete session;
        SetStatus(source, "failed to init connection");
        return -1;
    }
    session->m_soap = soap;
    conn->m_soap = session;
    soap_set_namespaces(soap, namespaces);
    soap->user = session;
    session->m_conn = conn;
    session->m_parseHdr = soap->fparsehdr;
    soap->fparsehdr = ParseHeader;
    session->m_parse = soap->fparse;
    soap->fparse = ParseHook;
    session->m_open = soap->fopen;
    soap->fopen = OpenHook;
    session->m_closeSocket = soap->fclosesocket;
    soap->fclosesocket = CloseSocketHook;
    session->m_recv = soap->frecv;
    soap->frecv = RecvHook;
    session->m_prepareRecv = soap->fpreparerecv;
    soap->fpreparerecv = PrepareRecvHook;
    session->m_source = source;
    soap->connect_timeout = static_cast<int>(conn->m_connectTimeout);
    soap->send_timeout = static_cast<int>(conn->m_ioTimeout);
    soap->recv_timeout = static_cast<int>(conn->m_ioTimeout);
    // The credentials travel in the Login body only, never as HTTP Basic.
    soap->userid = nullptr;
    soap->passwd = nullptr;
    conn->m_endpoint = qrv_vmware_conn_endpoint(source->m_address, source->m_port);
    conn->m_version.clear();
    conn->m_lastUpdate.reset();
    conn->m_rootFolder = conn->m_propertyCollector = conn->m_viewManager = conn->m_sessionManager = conn->m_view = {};
    conn->m_filter = {};
    conn->m_filterAnswered = 0;
    conn->m_rebuild = 0;

    // The server must prove who it is: a certificate that chains to the system's CA bundle or
    // the agent's trust folder and names the host, or the fingerprint pinned for this source; TLS 1.2 or later.
    const bool pinned = source->m_certFingerprint != nullptr && source->m_certFingerprint[0] != '\0';
    unsigned short flags = SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3;
    if (pinned)
        flags |= SOAP_SSL_SKIP_HOST_CHECK;
    soap->fsslverify = VerifyHook;
    if (soap_ssl_client_context(soap, flags, nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK ||
        soap->ctx == nullptr) {
        LogSoapError(soap);
        SetStatus(source, "failed to init connection");
        CloseSession(conn);
        return -1;
    }
    SSL_CTX_set_options(soap->ctx, SSL_OP_NO_TICKET);
    if (!pinned) {
        X509_STORE* store = kestrin::OpenOutboundStore();
        if (store == nullptr) {
            SetStatus(source, "failed to init connection");
            CloseSession(conn);
            return -1;
        }
        SSL_CTX_set_cert_store(soap->ctx, store);  // the context owns it now
    }
    Shared();
    return 0;
}

int qrv_vmware_conn_get_service_content(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    struct soap* soap = PrepareCall(source);
    vw1__ManagedObjectReference si = Shared().m_serviceInstance;
    vw1__RetrieveServiceContentResponse resp;
    int rc = soap_call_vw1__RetrieveServiceContent(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &si, &resp);
    const vw1__ServiceContent* sc = rc == SOAP_OK ? resp.returnval : nullptr;
    if (sc == nullptr || sc->rootFolder == nullptr || sc->propertyCollector == nullptr || sc->viewManager == nullptr ||
        sc->sessionManager == nullptr || sc->about == nullptr || sc->about->name == nullptr) {
        if (rc != SOAP_OK)
            LogSoapError(soap);
        KA_LOG_ERROR("failed to get service content from vm-info-source %s\n\r\n", source->m_name);
        SetCallStatus(source, soap, "failed to get service content");
        ReleaseReply(soap);
        return -1;
    }
    CopyRef(sc->rootFolder, conn->m_rootFolder);
    CopyRef(sc->propertyCollector, conn->m_propertyCollector);
    CopyRef(sc->viewManager, conn->m_viewManager);
    CopyRef(sc->sessionManager, conn->m_sessionManager);
    conn->m_aboutName = *sc->about->name;
    conn->m_aboutVersion = sc->about->version != nullptr ? *sc->about->version : "";
    ReleaseReply(soap);
    return 0;
}

int qrv_vmware_conn_login(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    // The Login's XML can carry only UTF-8 text that XML allows; with anything else in the user
    // name or the password the server would refuse the request as not well-formed (a fault that
    // reads like a refused password), so none is sent.
    const struct {
        const char* what;
        const char* text;
    } texts[] = {{"user name", source->m_user}, {"password", source->m_password}};
    for (const auto& t : texts) {
        const std::string fault = qrv_xml_text_fault(t.text != nullptr ? t.text : "");
        if (!fault.empty()) {
            KA_LOG_ERROR("The %s of vm-info-source %s is not sent in a SOAP Login: %s\r\n", t.what,
                         kestrin::LogName(source->m_name).c_str(), fault.c_str());
            SetStatus(source, "failed to create login session");
            return -1;
        }
    }
    struct soap* soap = PrepareCall(source);
    vw1__ManagedObjectReference sm = MakeRef(conn->m_sessionManager);
    std::string locale = "en_US";
    vw1__LoginResponse resp;
    int rc = soap_call_vw1__Login(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &sm, source->m_user,
                                  source->m_password, &locale, &resp);
    if (rc != SOAP_OK) {
        LogSoapError(soap);
        if (rc == SOAP_FAULT)  // the server refused the user name and password
            kestrin::WarnPasswordReadAsProtected(kestrin::CRED_AREA_VMSRC, source->m_name,
                                                 (std::string("the vm-info-source ") + source->m_name).c_str());
        KA_LOG_ERROR("failed to create login session for vm-info-source %s\n\r\n", source->m_name);
        SetCallStatus(source, soap, "failed to create login session");
        ReleaseReply(soap);
        return -1;
    }
    ReleaseReply(soap);
    return 0;
}

int qrv_vmware_conn_create_view(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    struct soap* soap = PrepareCall(source);
    vw1__ManagedObjectReference vm = MakeRef(conn->m_viewManager);
    vw1__ManagedObjectReference root = MakeRef(conn->m_rootFolder);
    std::vector<std::string> types = {"Datacenter", "HostSystem", "ResourcePool"};
    vw1__CreateContainerViewResponse resp;
    int rc = soap_call_vw1__CreateContainerView(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &vm, &root,
                                                types, true, &resp);
    if (rc != SOAP_OK || resp.returnval == nullptr) {
        if (rc != SOAP_OK)
            LogSoapError(soap);
        KA_LOG_ERROR("failed to create container view for vm-info-source %s\n\r\n", source->m_name);
        SetCallStatus(source, soap, "failed to create container view");
        ReleaseReply(soap);
        return -1;
    }
    CopyRef(resp.returnval, conn->m_view);
    ReleaseReply(soap);
    return 0;
}

int qrv_vmware_conn_create_filter(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    struct soap* soap = PrepareCall(source);
    const SharedRequestData& shared = Shared();
    vw1__ManagedObjectReference pc = MakeRef(conn->m_propertyCollector);
    vw1__ManagedObjectReference view = MakeRef(conn->m_view);
    bool skip = true;
    vw1__ObjectSpec objectSpec;
    objectSpec.obj = &view;
    objectSpec.skip = &skip;
    objectSpec.selectSet = shared.m_traversals;
    vw1__PropertyFilterSpec spec;
    spec.propSet = shared.m_propSet;
    spec.objectSet.push_back(&objectSpec);
    vw1__CreateFilterResponse resp;
    int rc = soap_call_vw1__CreateFilter(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &pc, &spec, false, &resp);
    if (rc != SOAP_OK) {
        LogSoapError(soap);
        KA_LOG_ERROR("failed to create filter for vm-info-source %s\n\r\n", source->m_name);
        SetCallStatus(source, soap, "failed to create filter");
        ReleaseReply(soap);
        return -1;
    }
    CopyRef(resp.returnval, conn->m_filter);
    conn->m_filterAnswered = 0;
    ReleaseReply(soap);
    return 0;
}

namespace {

// Replaces the session's property filter by a new one, so that the next request from the empty
// version is the new filter's first and the server sends the whole inventory again (a server
// need not send it twice on one filter). A failure marks the session for a rebuild, which gets
// the same from a new session. 0 or -1.
int RenewFilter(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    int rc = -1;
    if (conn->m_filter.m_value.empty()) {
        KA_LOG_ERROR("no property filter to replace for vm-info-source %s\n\r\n", source->m_name);
        SetStatus(source, "failed to create filter");
    } else {
        struct soap* soap = PrepareCall(source);
        vw1__ManagedObjectReference filter = MakeRef(conn->m_filter);
        vw1__DestroyPropertyFilterResponse resp;
        rc = soap_call_vw1__DestroyPropertyFilter(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &filter, &resp);
        if (rc != SOAP_OK) {
            LogSoapError(soap);
            conn->m_notAuthenticated = IsNotAuthenticated(soap) ? 1 : 0;
            KA_LOG_ERROR("failed to destroy filter for vm-info-source %s\n\r\n", source->m_name);
            SetCallStatus(source, soap, "failed to create filter");
        }
        ReleaseReply(soap);
        if (rc == SOAP_OK)
            rc = qrv_vmware_conn_create_filter(source);
    }
    if (rc != 0) {
        conn->m_filter = {};
        conn->m_rebuild = 1;
        return -1;
    }
    KA_LOG_DEBUG("property filter of vm-info-source %s replaced for a full resync\n\r\n", source->m_name);
    return 0;
}

}  // namespace

int qrv_vmware_conn_connect(qrv_vm_info_source* source)
{
    if (source == nullptr || source->m_conn == nullptr) {
        if (source != nullptr)
            SetStatus(source, kInvalidRef);
        return -1;
    }
    qrv_vmware_conn* conn = source->m_conn;
    if (conn->m_connected) {
        KA_LOG_ERROR("cannot init another connection for connected vm-info-source %s\n\r\n", source->m_name);
        return -1;
    }
    if (qrv_vmware_conn_init_params(source) != 0) {
        KA_LOG_ERROR("failed to init conn parameters for vm-info-source %s\n\r\n", source->m_name);
        return -1;
    }
    int rc = -1;
    if (qrv_vmware_conn_get_service_content(source) != 0) {
        KA_LOG_ERROR("failed to get service content for vm-info-source %s\n\r\n", source->m_name);
    } else if (strstr(conn->m_aboutName.c_str(), source->m_typeFlag == 0 ? "ESXi" : "vCenter") == nullptr) {
        SetStatus(source, "source type does not match configuration");
        KA_LOG_ERROR("Type of vm-info-source %s is '%s' while configured as '%s'\n\r\n",
                     kestrin::LogName(source->m_name).c_str(),
                     conn->m_aboutName.c_str(),
                     source->m_typeFlag == 0 ? "VMware ESXi" : source->m_typeFlag == 1 ? "VMware vCenter" : "Unknown");
    } else if (qrv_vmware_conn_login(source) != 0) {
        KA_LOG_ERROR("failed to create login session for vm-info-source %s\n\r\n", source->m_name);
    } else if (qrv_vmware_conn_create_view(source) != 0) {
        KA_LOG_ERROR("failed to create container view for vm-info-source %s\n\r\n", source->m_name);
    } else if (qrv_vmware_conn_create_filter(source) != 0) {
        KA_LOG_ERROR("failed to create filter for vm-info-source %s\n\r\n", source->m_name);
    } else {
        rc = 0;
    }
    if (rc != 0) {
        // No Logout: a session a later step failed in ends with the connection.
        CloseSession(conn);
        return -1;
    }
    conn->m_connected = 1;
    return 0;
}

int qrv_vm_info_source_init_conn(qrv_vm_info_source* source)
{
    if (qrv_vmware_conn_connect(source) != 0) {
        KA_LOG_WARN("failed to connect to vm-info-source %s (%s port %d): %s\n\r\n",
                    kestrin::LogName(source->m_name).c_str(), source->m_address, static_cast<int>(source->m_port),
                    source->m_status);
        return -1;
    }
    qrv_snprintf(source->m_version, sizeof(source->m_version), "%s %s", source->m_conn->m_aboutName.c_str(),
                 source->m_conn->m_aboutVersion.c_str());
    KA_LOG_INFO("connected to vm-info-source %s (%s): %s\n\r\n", kestrin::LogName(source->m_name).c_str(),
                source->m_address, source->m_version);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Updates and log-out

namespace {

// Ends an update request that failed after the server moved on (a piece read, or a bound
// passed): the pieces read so far are lost, so the next request asks for everything again.
int FailSet(qrv_vm_info_source* source, bool rebuild)
{
    qrv_vmware_conn* conn = source->m_conn;
    conn->m_version.clear();
    if (rebuild)
        conn->m_rebuild = 1;
    return -1;
}

// One update request with its pieces (see qrv_vm_info_source_get_updates); the byte count and
// the deadline are running.
int GetUpdateSet(qrv_vm_info_source* source, std::unique_ptr<qrv_vm_update_set>& set)
{
    qrv_vmware_conn* conn = source->m_conn;
    vw1__ManagedObjectReference pc = MakeRef(conn->m_propertyCollector);
    int maxWait = 0;
    int maxUpdates = QRV_VMWARE_MAX_OBJECT_UPDATES;
    vw1__WaitOptions options;
    options.maxWaitSeconds = &maxWait;
    options.maxObjectUpdates = &maxUpdates;
    // A set the server cuts into pieces is read to its end here and applied as one, so that a
    // machine whose host comes in a later piece still finds it.
    for (uint32_t piece = 0;; ++piece) {
        const int64_t left = conn->m_setDeadlineMs - SteadyMs();
        if (piece == QRV_VMWARE_MAX_UPDATE_PIECES || conn->m_setBytes >= conn->m_setByteBudget || left <= 0) {
            KA_LOG_ERROR("update set of vm-info-source %s still truncated after %u replies and %llu bytes (bounds: %u "
                         "replies, %llu bytes, %u seconds); the session is built again\n\r\n",
                         kestrin::LogName(source->m_name).c_str(), piece,
                         static_cast<unsigned long long>(conn->m_setBytes),
                         QRV_VMWARE_MAX_UPDATE_PIECES, static_cast<unsigned long long>(conn->m_setByteBudget),
                         conn->m_setDeadline);
            SetStatus(source, "failed to get updates");
            return FailSet(source, true);
        }
        struct soap* soap = PrepareCall(source);
        // No read may wait past the deadline.
        const int recvTimeout = soap->recv_timeout;
        soap->recv_timeout = static_cast<int>(std::min<int64_t>(recvTimeout, (left + 999) / 1000));
        std::string version = conn->m_version;
        vw1__WaitForUpdatesExResponse resp;
        int rc = soap_call_vw1__WaitForUpdatesEx(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &pc, &version,
                                                 &options, &resp);
        soap->recv_timeout = recvTimeout;
        if (rc != SOAP_OK) {
            LogSoapError(soap);
            conn->m_notAuthenticated = IsNotAuthenticated(soap) ? 1 : 0;
            SetCallStatus(source, soap, "failed to get updates");
            KA_LOG_ERROR("failed to get update from vm-info-source %s\n\r\n", source->m_name);
            ReleaseReply(soap);
            const bool overBounds = conn->m_setBytes > conn->m_setByteBudget || SteadyMs() >= conn->m_setDeadlineMs;
            if (overBounds) {
                KA_LOG_ERROR("update set of vm-info-source %s passed its bound of %llu bytes or %u seconds; the "
                             "session is built again\n\r\n",
                             kestrin::LogName(source->m_name).c_str(),
                             static_cast<unsigned long long>(conn->m_setByteBudget), conn->m_setDeadline);
                return FailSet(source, true);
            }
            return piece > 0 ? FailSet(source, false) : -1;
        }
        conn->m_notAuthenticated = 0;
        if (resp.returnval == nullptr) {
            ReleaseReply(soap);
            return 0;
        }
        conn->m_filterAnswered = 1;
        const bool truncated = resp.returnval->truncated != nullptr && *resp.returnval->truncated;
        std::unique_ptr<qrv_vm_update_set> copy = CopyUpdateSet(resp.returnval);
        ReleaseReply(soap);
        conn->m_version = copy->m_version;
        if (!set) {
            set = std::move(copy);
        } else {
            set->m_version = copy->m_version;
            set->m_objects.insert(set->m_objects.end(), std::make_move_iterator(copy->m_objects.begin()),
                                  std::make_move_iterator(copy->m_objects.end()));
        }
        if (!truncated)
            return 0;
        KA_LOG_DEBUG("update set of vm-info-source %s truncated at version %s; asking for the rest\n\r\n",
                     source->m_name, conn->m_version.c_str());
    }
}

}  // namespace

int qrv_vm_info_source_get_updates(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    if (conn == nullptr || !conn->m_connected || conn->m_soap == nullptr) {
        KA_LOG_ERROR("conn for vm-info-source %s is not initialized yet\n\r\n", source->m_name);
        return -1;
    }
    conn->m_rebuild = 0;
    const bool full = conn->m_version.empty();
    // A full resync on a filter that has answered before starts from a new filter.
    if (full && conn->m_filterAnswered && RenewFilter(source) != 0)
        return -1;
    std::unique_ptr<qrv_vm_update_set> set;
    conn->m_setBytes = 0;
    conn->m_setDeadlineMs = SteadyMs() + conn->m_setDeadline * 1000ll;
    const int rc = GetUpdateSet(source, set);
    conn->m_setDeadlineMs = 0;
    if (rc != 0)
        return -1;
    if (set) {
        set->m_full = full;
        KA_LOG_DEBUG("Receive updates from vm-info-source %s. Version:%s\n\r\n", source->m_name, conn->m_version.c_str());
        if (g_debugLevel >= KA_LOG_LEVEL_VERBOSE)
            DumpUpdateSet(*set);
    } else {
        KA_LOG_DEBUG("No updates from vm-info-source %s\n\r\n", source->m_name);
    }
    conn->m_lastUpdate = std::move(set);
    return 0;
}

int qrv_vmware_conn_logout(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source->m_conn;
    struct soap* soap = PrepareCall(source);
    vw1__ManagedObjectReference sm = MakeRef(conn->m_sessionManager);
    vw1__LogoutResponse resp;
    int rc = soap_call_vw1__Logout(soap, conn->m_endpoint.c_str(), QRV_VMWARE_SOAP_ACTION, &sm, &resp);
    if (rc != SOAP_OK) {
        LogSoapError(soap);
        KA_LOG_ERROR("failed to clear login session for vm-info-source %s\n\r\n", source->m_name);
        SetCallStatus(source, soap, "failed to clear login session");
        ReleaseReply(soap);
        return -1;
    }
    ReleaseReply(soap);
    return 0;
}

int qrv_vm_info_source_fini_conn(qrv_vm_info_source* source)
{
    qrv_vmware_conn* conn = source != nullptr ? source->m_conn : nullptr;
    if (conn == nullptr) {
        if (source != nullptr)
            SetStatus(source, kInvalidRef);
        return -1;
    }
    if (!conn->m_connected || conn->m_soap == nullptr) {
        KA_LOG_ERROR("cannot fini un-connected conn for vm-info-source %s\n\r\n", source->m_name);
        return -1;
    }
    struct soap* soap = conn->m_soap->m_soap;
    soap_clr_imode(soap, SOAP_IO_KEEPALIVE);
    soap_clr_omode(soap, SOAP_IO_KEEPALIVE);
    int rc = 0;
    if (qrv_vmware_conn_logout(source) != 0) {
        KA_LOG_WARN("failed to logout from vm-info-source %s\n\r\n", source->m_name);
        rc = -1;
    }
    CloseSession(conn);
    conn->m_connected = 0;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Reading a reply on its own (the fuzz target's way in)

namespace {

struct ReplyReader {
    const std::string* m_text;
    size_t m_pos;
};

size_t ReadFromString(struct soap* soap, char* buf, size_t len)
{
    auto* reader = static_cast<ReplyReader*>(soap->user);
    size_t n = std::min(len, reader->m_text->size() - reader->m_pos);
    memcpy(buf, reader->m_text->data() + reader->m_pos, n);
    reader->m_pos += n;
    return n;
}

}  // namespace

int qrv_vmware_read_updates_reply(const std::string& reply, std::unique_ptr<qrv_vm_update_set>& out)
{
    out.reset();
    struct soap* soap = soap_new1(SOAP_C_UTFSTRING);
    if (soap == nullptr)
        return -1;
    soap_set_namespaces(soap, namespaces);
    ReplyReader reader{&reply, 0};
    soap->user = &reader;
    soap->frecv = ReadFromString;
    vw1__WaitForUpdatesExResponse resp;
    int rc = soap_recv_vw1__WaitForUpdatesEx(soap, &resp);
    if (rc == SOAP_OK && resp.returnval != nullptr)
        out = CopyUpdateSet(resp.returnval);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return rc == SOAP_OK ? 0 : -1;
}
