/*
 * Runs one eDirectory server's client thread: KaEdirClientThread connects through
 * KaEdirConnectLoop and KaEdirConnect, then repeats KaEdirSearch at the configured interval. Each
 * search streams entries through OnEntry to KaEdirReadEntry, and entries with a login name and
 * time go on to KaEdirAddUser. KaEdirLdapInit must fill the client's server description before the
 * thread starts. The client's state links one round to the next: m_strTime holds the newest usable
 * modifyTimestamp and bounds the next incremental search, and m_firstSearch forces a full search
 * until one succeeds. m_status, under m_statusLock, is also posted by the monitor's timer thread,
 * and m_evStop ends waits, connects and searches.
 */
#include "KaService/Monitors/EDirectory/KaEdirClient.h"

#include "KaService/GroupMapping/qrv_ldap_conn.h"
#include "KaService/Monitors/EDirectory/KaEdir.h"
#include "KaService/Monitors/EDirectory/KaEdirEntry.h"
#include "KaService/Monitors/ServerStatus.h"
#include "KaService/Service/KaConfig.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/config/PasswordProtect.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace kestrin;

namespace {

const char kStatusConnecting[] = "Connecting";
const char kStatusConnected[] = "Connected";
// Always requested with the configured attributes; its values drive the incremental search bound.
const char kModifyTimestamp[] = "modifyTimestamp";

// Seconds one page of a search may take, and the waits of that length before the search fails.
constexpr int32_t kPageTimeout = 30;
constexpr uint32_t kPageWaits = 2;
constexpr uint32_t kPageSize = 1000;
// The longest eDirectory interval taken, in seconds (a week).
constexpr int64_t kMaxIntervalSecs = 7 * 24 * 3600;

// Sizes must match before the case-blind compare, so a prefix such as "cn" never matches "cnx".
bool NameIs(std::string_view name, const std::string& wanted)
{
    return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

// A value as text: its bytes up to the first NUL.
std::string ValueText(std::string_view value)
{
    // find returns npos when there is no NUL and min then keeps the whole value; "abc\0x" gives
    // "abc".
    return std::string(value.substr(0, std::min(value.find('\0'), value.size())));
}

std::string ConnectingWith(const char* reason)
{
    // A reason "timeout" gives "Connecting (timeout)".
    return std::string(kStatusConnecting) + " (" + reason + ")";
}

bool Stopped(KaEdirClient* client)
{
    // The stop event is manual reset, so once set this stays true for the rest of the thread.
    return client->m_evStop->IsSet();
}

// What one search hands to the entry callback.
struct SearchContext {
    // entries numbers every entry handed over; passed counts those sent to KaEdirAddUser. Both are
    // logged as "entries-passed".
    KaEdirClient* client;
    uint32_t entries = 0;
    uint32_t passed = 0;
};

int AbortSearch(void* arg)
{
    // A non-zero return asks the search layer to stop; KaEdirSearch then sees the aborted flag.
    return Stopped(static_cast<SearchContext*>(arg)->client) ? 1 : 0;
}

int OnEntry(qrv_ldap*, const qrv_ldap_entry* entry, void* arg)
{
    auto* ctx = static_cast<SearchContext*>(arg);
    KaEdirClient* client = ctx->client;
    // Post-increment, so the first entry is numbered 0.
    const uint32_t no = ctx->entries++;
    KaEdirEntryValues values;
    // A refused entry is neither stored nor used for m_strTime, and -1 goes back to the search
    // layer.
    if (KaEdirReadEntry(*client->m_settings, entry, no, client->m_index, client->m_name.c_str(), &values) != 0)
        return -1;
    // Compared as text, so m_strTime only moves to a stamp greater than the one already held.
    if (!values.m_modifyTime.empty() && values.m_modifyTime > client->m_strTime) {
        // A replica whose clock runs ahead would hold every later search back until its time.
        if (qrv_ldap_time_in_future(values.m_modifyTime, time(nullptr)))
            KA_LOG_WARN("Entry %d: modifyTimestamp %s lies in the future; not taken as the newest\r\n",
                        static_cast<int>(no), values.m_modifyTime.c_str());
        else
            client->m_strTime = values.m_modifyTime;
    }
    KA_LOG_DEBUG("Entry %d, IP number %d, login name %s, time %s (client thread %d, server %s)\r\n",
                 static_cast<int>(no), static_cast<int>(values.m_addrs.size()), values.m_name.c_str(),
                 values.m_loginTime.c_str(), static_cast<int>(client->m_index), client->m_name.c_str());
    // An entry with no login time or name is counted but not passed on. An entry with an empty
    // address list is still passed.
    if (values.m_loginTime.empty() || values.m_name.empty())
        return 0;
    // Counted before the call, and KaEdirAddUser's result is ignored, so refused entries count as
    // passed too.
    ++ctx->passed;
    KaEdirAddUser(client->m_edir, values.m_addrs, values.m_name, values.m_loginTime.c_str(),
                  client->m_index, client->m_threadId.load());
    return 0;
}

}  // namespace

KaEdirClient::~KaEdirClient()
{
    qrv_ldap_free(m_ldap);
}

void KaEdirClient::SetStatus(const std::string& status, bool post)
{
    // The lock is held across the post, so the timer thread never posts a half-written status and
    // posts do not interleave.
    std::lock_guard<CriticalSection> guard(m_statusLock);
    m_status = status;
    if (post)
        KaEdirPostStatus(this);
}

int KaEdirPostStatus(KaEdirClient* client)
{
    std::lock_guard<CriticalSection> guard(client->m_statusLock);
    return KaPostServerStatus(client->m_name, client->m_address, client->m_status);
}

void KaEdirReadSettings(KaEdirSettings* out)
{
    // An attribute the file leaves out reads as empty: it takes the section's default.
    static const CConfigGeneral defaults;
    const CConfigGeneral& g = g_pCfg->m_general;
    auto pick = [](const std::string& value, const std::string& fallback) {
        return value.empty() ? fallback : value;
    };
    out->m_baseDn = g.m_strBaseDn;
    out->m_bindDn = g.m_strBindDn;
    out->m_protectedPassword = g.m_strBindPasswordEnc;
    out->m_filter = pick(g.m_strSearchFilter, defaults.m_strSearchFilter);
    out->m_nameAttr = pick(g.m_strLoginNameAttr, defaults.m_strLoginNameAttr);
    out->m_addrAttr = pick(g.m_strLoginAddressAttr, defaults.m_strLoginAddressAttr);
    out->m_timeAttr = pick(g.m_strLoginTimeAttr, defaults.m_strLoginTimeAttr);
    out->m_domainPrefix = g.m_strDomainPrefix;
    out->m_useSsl = g.m_bUseSsl != 0;
    // atoi gives 0 for non-numeric text, so "abc", "0" and negatives take the default. "900000" is
    // capped at 604800 s, and 604800000 ms still fits in uint32_t.
    int64_t secs = atoi(g.m_strEdirInterval.c_str());
    if (secs <= 0)
        secs = atoi(defaults.m_strEdirInterval.c_str());
    out->m_intervalMs = static_cast<uint32_t>(std::min(secs, kMaxIntervalSecs) * 1000);
    if (!g.m_bVerifyCertificate)
        KA_LOG_INFO("eDirectory server certificates are checked against the trust folder.\r\n");
}

int KaEdirLdapInit(KaEdirClient* client, const CConfigServer& server)
{
    client->m_name = server.m_strName;
    client->m_address = server.m_strAddress;
    client->m_port = server.m_strPort;
    const bool tls = client->m_settings->m_useSsl;
    // 0, an empty or non-numeric text, or no port number at all: the usual port of the
    // connection's kind (636 for LDAPS, 389 for plain LDAP).
    long port = atol(client->m_port.c_str());
    // Out-of-range values become 0 as well: 70000 falls back to the default port.
    client->m_server.m_port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    // Points into m_address, so m_address must not change while the description is in use.
    client->m_server.m_host = client->m_address.data();
    client->m_server.m_version = 3;
    client->m_server.m_timeout = {KA_EDIR_CONNECT_TIMEOUT, 0};
    // Connect bounded at 1 s, each bind operation at 5 s (LDAP v3).
    client->m_server.m_op_timeout = {KA_EDIR_BIND_TIMEOUT, 0};
    client->m_bind.m_tls = tls ? 1 : 0;
    client->m_bind.m_accept_any_cert = 0;
    // A stop ends a connect, TLS set-up or bind that waits for the server.
    client->m_server.m_abort_cb = [](void* arg) {
        const auto* c = static_cast<const KaEdirClient*>(arg);
        return c->m_evStop && c->m_evStop->IsSet() ? 1 : 0;
    };
    client->m_server.m_abort_arg = client;
    std::string uri;
    // The URI only validates the host and is then dropped; port 0 is given as 389 just for this
    // check.
    if (!qrv_ldap_build_uri(client->m_server.m_host, client->m_server.m_port ? client->m_server.m_port : 389,
                            tls, &uri)) {
        KA_LOG_ERROR("LDAP init(type %d) failed with error %d\r\n", tls ? 1 : 0, QRV_LDAP_BAD_PARAM);
        return -1;
    }
    return 0;
}

int KaEdirConnect(KaEdirClient* client, bool report)
{
    // Set without posting; the post follows on success, or on a reported failure.
    client->SetStatus(kStatusConnecting, false);
    LogEventServerStatus(client->m_address.c_str(), kStatusConnecting);
    // Each attempt starts from a fresh session. m_ldap stays null if the attempt fails, so
    // KaEdirConnectionLost reports no session.
    qrv_ldap_free(client->m_ldap);
    client->m_ldap = nullptr;

    const int index = static_cast<int>(client->m_index);
    char errbuf[QRV_LDAP_ERRBUF_SIZE];
    qrv_ldap* conn = qrv_ldap_init(client->m_edir->m_alloc, &client->m_server, &client->m_bind, errbuf);
    if (conn == nullptr) {
        // Failures while stopping, and the quiet retries of the connect loop, go to Debug only and
        // leave the posted status alone.
        if (report && !Stopped(client)) {
            KA_LOG_WARN("ldap_connect failed on error %d: %s(client thread %d, server %s)!\r\n",
                        QRV_LDAP_FAILED, errbuf, index, client->m_name.c_str());
            client->SetStatus(ConnectingWith(errbuf), true);
        } else {
            KA_LOG_DEBUG("ldap_connect failed with error %d(client thread %d, server %s/%s).\r\n",
                         QRV_LDAP_FAILED, index, client->m_name.c_str(), client->m_address.c_str());
        }
        return QRV_LDAP_FAILED;
    }

    // The password lives in this buffer for the one bind and is wiped after it; the shared
    // configuration keeps only its protected form.
    std::string password = client->m_settings->m_protectedPassword;
    if (password.empty())
        KA_LOG_INFO("No encrypted password available.\r\n");
    else
        DecryptPassword(password);
    // A copy, so the DN and the password never land in the client's stored bind info.
    qrv_ldap_bind_info bind = client->m_bind;
    bind.m_bind_dn = const_cast<char*>(client->m_settings->m_bindDn.c_str());
    bind.m_password = password.data();
    int rc = qrv_ldap_bind(conn, &bind, errbuf);
    // Wiped before rc is checked, so both the success and failure paths clear it.
    OPENSSL_cleanse(password.data(), password.size());
    password.clear();
    if (rc != QRV_LDAP_OK) {
        qrv_ldap_free(conn);
        if (report && !Stopped(client)) {
            // A rejected password also raises the credentials warning for the eDirectory area.
            if (rc == QRV_LDAP_AUTH_FAILED)
                kestrin::WarnPasswordReadAsProtected(kestrin::CRED_AREA_EDIRECTORY, "", "the eDirectory bind");
            KA_LOG_WARN("ldap_bind_s failed on error %d: %s(client thread %d, server %s)!\r\n", rc, errbuf,
                        index, client->m_name.c_str());
            client->SetStatus(ConnectingWith(errbuf), true);
        } else {
            KA_LOG_DEBUG("ldap_bind_s failed with error %d(client thread %d, server %s).\r\n", rc, index,
                         client->m_name.c_str());
        }
        return rc;
    }
    client->m_ldap = conn;
    client->SetStatus(kStatusConnected, false);
    LogEventServerStatus(client->m_address.c_str(), kStatusConnected);
    // The connected status is posted only once the session is stored and bound.
    KaEdirPostStatus(client);
    return 0;
}

bool KaEdirConnectionLost(const KaEdirClient* client)
{
    // The layer clears m_open when a search finds the server gone; the session is never reopened
    // on its own.
    return client->m_ldap == nullptr || !client->m_ldap->m_open;
}

int KaEdirConnectLoop(KaEdirClient* client)
{
    // Only this first attempt reports; the retries below stay quiet.
    if (KaEdirConnect(client, true) == 0)
        return 0;
    for (;;) {
        // The wait is both the 10 s pause and the stop check; -1 is returned only on a stop.
        if (client->m_evStop->Wait(KA_EDIR_RECONNECT_MS) == WAIT_OBJECT_0) {
            KA_LOG_INFO("Client thread %d(server %s) exited on receiving stop event in connect loop.\r\n",
                        static_cast<int>(client->m_index), client->m_name.c_str());
            return -1;
        }
        if (KaEdirConnect(client, false) == 0)
            return 0;
    }
}

int KaEdirReadEntry(const KaEdirSettings& settings, const qrv_ldap_entry* entry, uint32_t entryNo,
                    uint32_t serverIndex, const char* serverName, KaEdirEntryValues* out)
{
    const int no = static_cast<int>(entryNo);
    const int index = static_cast<int>(serverIndex);
    for (const qrv_ldap_attr& attr : entry->m_attrs) {
        auto values = qrv_ldap_entry_attr_values(entry, &attr);
        const size_t valCnt = values.size();
        if (NameIs(attr.m_name, settings.m_addrAttr)) {
            for (std::string_view v : values) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
                uint32_t addr = 0;
                int rc = KaEdirDecodeNetworkAddress(bytes, v.size(), &addr);
                if (rc == 0) {
                    if (addr == 0 || std::find(out->m_addrs.begin(), out->m_addrs.end(), addr) != out->m_addrs.end())
                        continue;
                    out->m_addrs.push_back(addr);
                    uint8_t o[4];
                    // The bytes in directory order, printed as dotted octets.
                    memcpy(o, &addr, 4);
                    KA_LOG_VERBOSE("Entry %d, IP %d.%d.%d.%d, (client thread %d, server %s)\r\n", no, o[0], o[1],
                                   o[2], o[3], index, serverName);
                } else {
                    // Another type, or a value too short for its type (never read beyond it).
                    int8_t b[4] = {0, 0, 0, 0};
                    memcpy(b, bytes, std::min<size_t>(v.size(), 4));
                    KA_LOG_VERBOSE("Entry %d, IP format error:%X-%X-%X-%X-%X-%X (client thread %d, server %s)\r\n",
                                   no, static_cast<unsigned>(valCnt), static_cast<unsigned>(v.size()), b[0], b[1],
                                   b[2], b[3], index, serverName);
                }
            }
        } else if (NameIs(attr.m_name, settings.m_timeAttr)) {
            // The login time must be exactly one value, or the whole entry is refused.
            if (!KA_CHECK(1 == valCnt))
                return -1;
            out->m_loginTime = ValueText(values[0]);
        } else if (NameIs(attr.m_name, settings.m_nameAttr)) {
            // At least one value is required; only the first is used.
            const bool ppValue = valCnt != 0;
            if (!KA_CHECK(ppValue))
                return -1;
            out->m_name = ValueText(values[0]);
            // A prefix "CORP" and a name "jdoe" give "CORP\jdoe".
            if (!settings.m_domainPrefix.empty())
                out->m_name = settings.m_domainPrefix + "\\" + out->m_name;
        } else if (NameIs(attr.m_name, kModifyTimestamp)) {
            if (!KA_CHECK(1 == valCnt))
                return -1;
            std::string stamp = ValueText(values[0]);
            std::string bound;
            // Only a time that makes a search bound is kept as the newest one seen.
            if (KaEdirSearchLowerBound(stamp, &bound) == 0)
                out->m_modifyTime = std::move(stamp);
            else
                KA_LOG_DEBUG("Entry %d: modifyTimestamp %s is no usable time\r\n", no, stamp.c_str());
        }
    }
    return 0;
}

int KaEdirSearch(KaEdirClient* client)
{
    const KaEdirSettings& s = *client->m_settings;
    const int index = static_cast<int>(client->m_index);
    // With no session, nothing is searched; the caller's retry loop also stops on a lost session.
    if (client->m_ldap == nullptr)
        return QRV_LDAP_NOT_CONNECTED;
    std::string filter;
    // A search that has seen no modifyTimestamp yet has no bound for an incremental one: it
    // stays a full search until one is seen.
    if (client->m_firstSearch || client->m_strTime.empty()) {
        KA_LOG_VERBOSE("Edirectory first search\r\n");
        filter = s.m_filter;
    } else {
        KA_LOG_VERBOSE("Edirectory subsequent search m_strTime %s\r\n", client->m_strTime.c_str());
        std::string bound;
        int rc = KaEdirSearchLowerBound(client->m_strTime, &bound);
        // Returning 0 counts the round as done: the connection is kept and the same bound is tried
        // again next interval.
        if (rc == -1) {
            KA_LOG_ERROR("failed to convert time str %s\n\r\n", client->m_strTime.c_str());
            return 0;
        }
        if (rc != 0) {
            KA_LOG_ERROR("failed to mktime for %s\n\r\n", client->m_strTime.c_str());
            return 0;
        }
        KA_LOG_VERBOSE("Edirectory subsequent search strSearchFrom %s\r\n", bound.c_str());
        filter = KaEdirIncrementalFilter(s.m_filter, bound);
    }

    // The strings live in this array because attrs points into their buffers; the list ends with
    // null.
    std::string attrNames[] = {s.m_addrAttr, s.m_timeAttr, s.m_nameAttr, kModifyTimestamp};
    char* attrs[] = {attrNames[0].data(), attrNames[1].data(), attrNames[2].data(), attrNames[3].data(),
                     nullptr};
    SearchContext ctx{client};
    uint32_t aborted = 0;
    qrv_ldap_search_params params{};
    params.m_base = s.m_baseDn.c_str();
    params.m_filter = filter.c_str();
    params.m_attrs = attrs;
    params.m_entry_cb = OnEntry;
    params.m_abort_cb = AbortSearch;
    params.m_cb_arg = &ctx;
    params.m_aborted = &aborted;
    // Scope 2 is a subtree search below the base DN.
    params.m_scope = 2;
    params.m_timeout = kPageTimeout;
    params.m_page_size = kPageSize;
    params.m_max_waits = kPageWaits;
    char errbuf[256];
    int rc = qrv_ldap_do_search(client->m_ldap, &params, errbuf, sizeof errbuf);
    // Checked before rc, so a stopped search returns 1 whatever the layer returned.
    if (aborted) {
        KA_LOG_INFO("Client thread %d(server %s) is stopped in ldap_result.\r\n", index, client->m_name.c_str());
        return 1;
    }
    if (rc != QRV_LDAP_OK) {
        KA_LOG_WARN("ldap_search_ext failed on error %d: %s(client thread %d, server %s)!\r\n", rc, errbuf,
                    index, client->m_name.c_str());
        // The status is posted only when the session is gone; a failure on a live session is
        // retried without a post.
        if (KaEdirConnectionLost(client))
            client->SetStatus(ConnectingWith(errbuf), true);
        return rc;
    }
    KA_LOG_DEBUG("Ldap search receives %d-%d entries(client thread %d, server %s)\r\n",
                 static_cast<int>(ctx.entries), static_cast<int>(ctx.passed), index, client->m_name.c_str());
    // Cleared only after success, so a failed full search stays full.
    client->m_firstSearch = 0;
    return 0;
}

void KaEdirClientThread(KaEdirClient* client)
{
    // Stored for KaEdirAddUser, which receives it with every entry.
    client->m_threadId.store(CurrentThreadId());
    CKaEdir* edir = client->m_edir;
    const char* name = client->m_name.c_str();
    // A stop during the first connect returns without counting a connection, so no disconnect is
    // counted either.
    if (KaEdirConnectLoop(client) != 0) {
        KA_LOG_ERROR("Exit from connect loop on server %s.\r\n", name);
        return;
    }
    KA_LOG_INFO("Connect succeeds on server %s.\r\n", name);
    KaEdirClientConnected(edir);
    const uint32_t interval = client->m_settings->m_intervalMs;
    // Only a stop is taken from the first search; a failure waits one interval and goes through
    // the retry loop.
    bool stopped = KaEdirSearch(client) == 1;
    while (!stopped) {
        uint32_t w = client->m_evStop->Wait(interval);
        if (w == WAIT_OBJECT_0)
            break;
        if (w != WAIT_TIMEOUT) {
            KA_LOG_ERROR("LDAP cleint thread wait return %d with error %d!\r\n", static_cast<int>(w),
                         static_cast<int>(GetLastError()));
            break;
        }
        // A search that found the server gone has closed the session: no further search can
        // succeed on it, and the session is made again at once.
        int rc = -1;
        // Up to six searches back to back; the loop ends on success, a stop, or a lost session. If
        // the session is already lost, rc stays -1 and the session is made again directly.
        for (int attempt = 0; attempt < KA_EDIR_SEARCH_ATTEMPTS && rc != 0 && rc != 1 && !KaEdirConnectionLost(client);
             ++attempt)
            rc = KaEdirSearch(client);
        if (rc == 1) {
            stopped = true;
            break;
        }
        if (rc == 0)
            continue;
        KA_LOG_WARN("Search error on server %s, restart session.\r\n", name);
        // Counted as disconnected before the connect loop, which may take long, so the monitor's
        // countdown can run meanwhile.
        KaEdirClientDisconnected(edir);
        qrv_ldap_free(client->m_ldap);
        client->m_ldap = nullptr;
        // A stop here returns without another disconnect, since this one was already counted.
        if (KaEdirConnectLoop(client) != 0) {
            KA_LOG_ERROR("Exit from connect loop on server %s!\r\n", name);
            return;
        }
        KA_LOG_INFO("Connect succeeds on server %s\r\n", name);
        KaEdirClientConnected(edir);
        // m_strTime is kept, but the first search after the next interval is a full one.
        client->m_firstSearch = 1;
    }
    // A stop, or a wait that failed: the connection is no longer counted.
    KaEdirClientDisconnected(edir);
    qrv_ldap_free(client->m_ldap);
    client->m_ldap = nullptr;
}
