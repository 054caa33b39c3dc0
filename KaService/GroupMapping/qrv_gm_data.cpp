// A group query's record, its run and the user-name normalisation.
#include "KaService/GroupMapping/qrv_gm_data.h"
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/GroupMapping/qrv_gm_xml.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_dns.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/Service/KaService.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_string.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kServersRoom = 2;
constexpr uint32_t kDnsPairsRoom = 16;
// Size of the name buffers used when splitting and normalising; a longer name is cut to 511 bytes
// plus the terminator.
constexpr size_t kNameSize = 512;
constexpr size_t kDomainSize = 256;
// Output buffer for a user's normalised name, with room for a domain, the backslash and a full
// 511-byte name.
constexpr size_t kUserNormSize = 1024;

// Null texts are skipped; the reference is nulled, so a later free or a second Destroy finds
// nothing left to free.
void FreeText(qrv_alloc_stats* st, char*& text)
{
    if (text) {
        qrv_str_free(st, text);
        text = nullptr;
    }
}

// Unlike FreeText, this calls the secret free even when the text is null, then nulls the pointer.
void FreeSecret(qrv_alloc_stats* st, char*& text)
{
    qrv_str_free_secret(st, text);
    text = nullptr;
}

}  // namespace

// --- environment ----------------------------------------------------------------------------

uint32_t GroupQueryEnv::Now()
{
    // Seconds since the epoch, cut to 32 bits; run starts, ends, expiries and next-action times
    // all use this clock.
    return static_cast<uint32_t>(time(nullptr));
}

qrv_ldap_ctrl* GroupQueryEnv::ConstructCtrl(qrv_gm_data* q)
{
    // The modify-timestamp flag is passed to the engine; run_query forces a full run whenever it
    // is off.
    return qrv_ldap_ctrl_construct(&q->m_alloc, &q->m_cfg, q->m_use_modify_timestamp);
}

int GroupQueryEnv::Connect(qrv_gm_data* q, char* errbuf)
{
    // The record's stop event is handed to the engine, so stopping a query can end a connect or
    // bind that is still waiting.
    return qrv_ldap_ctrl_connect(q->m_ctrl, errbuf, &q->m_stop);
}

int GroupQueryEnv::QueryDns(qrv_gm_data* q, qrv_vector* pairs)
{
    return qrv_ldap_ctrl_query_dns(q->m_ctrl, &q->m_stop, pairs);
}

int GroupQueryEnv::QueryGroups(qrv_gm_data* q, uint32_t full, qrv_vector** groups)
{
    // Starts as whether the composed result may be reused; the engine can set it to report that
    // nothing changed since that result.
    uint32_t unchanged = q->m_reuse_result;
    const int rc = qrv_ldap_ctrl_query_group_membership(q->m_ctrl, &q->m_stop, groups, full, &unchanged);
    // Only a successful query may report unchanged; after a failure the flag is zeroed, so the run
    // never renews the old result.
    q->m_run_unchanged = rc == 0 ? unchanged : 0;
    return rc;
}

void GroupQueryEnv::Disconnect(qrv_gm_data* q)
{
    qrv_ldap_ctrl_disconnect(q->m_ctrl);
}

// Returns false when the service is gone or the DNS name is not in the cache; otherwise copies the
// NetBIOS name out under the domain lock.
bool GroupQueryEnv::LookupDomain(const std::string& dns, std::string* netbios)
{
    CKaService* svc = g_pKaService;
    if (!svc)
        return false;
    std::lock_guard<kestrin::CriticalSection> lock(svc->m_csDomain);
    auto it = svc->m_domainCache.find(dns);
    if (it == svc->m_domainCache.end())
        return false;
    *netbios = it->second;
    return true;
}

int GroupQueryEnv::AddDomainPair(const std::string& dns, const std::string& netbios)
{
    // The cache entry is written and the name is removed from the untrusted set under one hold of
    // the domain lock.
    if (CKaService* svc = g_pKaService) {
        std::lock_guard<kestrin::CriticalSection> lock(svc->m_csDomain);
        svc->m_domainCache[dns] = netbios;
        svc->m_untrustDomains.erase(dns);
    }
    KA_LOG_INFO("Add domain map: %s - %s\r\n", dns.c_str(), netbios.c_str());
    // The pair also goes to the device link; it is released here only when there is no link or the
    // send did not return 0.
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (!pair) {
        KA_LOG_ERROR("pDomainMap assertion failed with error %d!\r\n", -1);
        return -1;
    }
    pair->m_first = dns;
    pair->m_second = netbios;
    CDevLinkPost* link = g_pDevLinkPost.load();
    if (!link || link->SendDomainMap(pair) != 0)
        pair->Release();
    // A failed send still returns 0, because the service cache already holds the pair; only a
    // failed CreateInstance gives -1.
    return 0;
}

void GroupQueryEnv::ServerStatus(const char* host, const char* status)
{
    LogEventServerStatus(host, status);
}

GroupQueryEnv* qrv_gm_default_env()
{
    // One environment is built on first use and shared by every caller.
    static GroupQueryEnv env;
    return &env;
}

// --- record ---------------------------------------------------------------------------------

void qrv_gm_free_server_list(qrv_vector* servers)
{
    // A null list is accepted; each entry's host is freed with the vector's own allocator before
    // the vector is destroyed.
    if (!servers)
        return;
    for (uint32_t i = 0; i < servers->m_count; ++i) {
        auto* s = static_cast<qrv_gm_server*>(qrv_vector_at(servers, i));
        FreeText(servers->m_alloc, s->m_host);
    }
    qrv_vector_destruct(servers);
}

namespace {

// Runs when the last reference is dropped, and also on construct's failure paths where most fields
// are still null. The order is: engine, config texts, include list, custom hash, servers, composed
// result, then the record itself.
void Destroy(qrv_gm_data* q)
{
    qrv_alloc_stats* st = &q->m_alloc;
    qrv_gm_query_cfg& c = q->m_cfg;
    if (q->m_ctrl) {
        qrv_ldap_ctrl_destruct(q->m_ctrl);
        q->m_ctrl = nullptr;
    }
    FreeText(st, c.m_name);
    FreeText(st, c.m_bind_dn);
    FreeSecret(st, c.m_bind_password);
    FreeText(st, c.m_base);
    FreeText(st, c.m_group_filter);
    FreeText(st, c.m_user_filter);
    FreeText(st, c.m_domain);
    // There is one comma-joined attribute list for each attribute kind.
    for (char*& a : c.m_attrs)
        FreeText(st, a);
    if (c.m_include) {
        // The include vector holds pointers to owned strings; each string is freed before the
        // vector.
        for (uint32_t i = 0; i < c.m_include->m_count; ++i)
            FreeText(st, *static_cast<char**>(qrv_vector_at(c.m_include, i)));
        qrv_vector_destruct(c.m_include);
        c.m_include = nullptr;
    }
    if (c.m_custom) {
        qrv_hash_destruct(c.m_custom);
        c.m_custom = nullptr;
    }
    qrv_gm_free_server_list(c.m_servers);
    c.m_servers = nullptr;
    q->m_result.reset();
    delete q;
}

}  // namespace

qrv_gm_data* qrv_gm_data_construct(const char* name)
{
    // With the nothrow allocation, running out of memory gives a logged null return instead of an
    // exception.
    auto* q = new (std::nothrow) qrv_gm_data();
    if (!q) {
        KA_LOG_ERROR("qrv_gm_data_construct() failed\r\n");
        return nullptr;
    }
    // A null name is stored as an empty string, so later log lines can always print m_name.
    q->m_cfg.m_name = qrv_strdup(&q->m_alloc, name ? name : "");
    if (!q->m_cfg.m_name) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", name ? name : "");
        Destroy(q);
        return nullptr;
    }
    // A record that was constructed always has a server list, possibly empty.
    q->m_cfg.m_servers = qrv_vector_construct(&q->m_alloc, sizeof(qrv_gm_server), kServersRoom);
    if (!q->m_cfg.m_servers) {
        KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
        Destroy(q);
        return nullptr;
    }
    return q;
}

void qrv_gm_data_ref(qrv_gm_data* q)
{
    // Relaxed ordering is enough here, because the caller must already hold a reference that keeps
    // the record alive.
    q->m_refs.fetch_add(1, std::memory_order_relaxed);
}

void qrv_gm_data_release(qrv_gm_data* q)
{
    // Null is ignored. The acq_rel drop makes the thread that takes the count from 1 to 0 see
    // every other holder's writes before Destroy.
    if (q && q->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Destroy(q);
}

// Appends to one kind's comma-separated list; for example, "mail" then "upn" gives "mail,upn". An
// out-of-range kind or a null name gives -1.
int qrv_gm_data_add_attr(qrv_gm_data* q, const char* name, uint32_t kind)
{
    if (kind >= QRV_LDAP_CONF_COUNT || !name)
        return -1;
    char*& list = q->m_cfg.m_attrs[kind];
    std::string joined = list && list[0] ? std::string(list) + "," + name : std::string(name);
    char* copy = qrv_strdup(&q->m_alloc, joined.c_str());
    if (!copy) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", name);
        return -1;
    }
    // The old list is freed only after the new copy exists, so a failed copy leaves it unchanged.
    FreeText(&q->m_alloc, list);
    list = copy;
    return 0;
}

// Takes ownership of a non-null servers vector. The index follows the server in use: if the
// current host and port sit at position 2 of the new list, the index becomes 2. With no match it
// restarts at 0, and with duplicates the last match wins.
int qrv_gm_data_update_server_list(qrv_gm_data* q, qrv_vector* servers)
{
    qrv_vector* old = nullptr;
    {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        old = q->m_cfg.m_servers;
        uint32_t index = 0;
        if (old && q->m_server_index < old->m_count) {
            auto* cur = static_cast<qrv_gm_server*>(qrv_vector_at(old, q->m_server_index));
            for (uint32_t i = 0; i < servers->m_count; ++i) {
                auto* s = static_cast<qrv_gm_server*>(qrv_vector_at(servers, i));
                if (s->m_host && cur->m_host && strcmp(s->m_host, cur->m_host) == 0 && s->m_port == cur->m_port)
                    index = i;
            }
        }
        q->m_cfg.m_servers = servers;
        q->m_server_index = index;
    }
    // Freed outside the lock. connect_ctrl copies the host under the lock, so no connect reads
    // from the old list.
    qrv_gm_free_server_list(old);
    return 0;
}

// The expiry only ever moves later. With expiry 1000, now 990 and 30 seconds, 1020 is stored; a
// later want of 1010 against 1020 changes nothing. A failed compare-exchange reloads cur and
// retries while want is still larger.
void KaGroupQuerySetTimeout(qrv_gm_data* q, int thread, uint32_t now, uint32_t seconds)
{
    const uint32_t want = now + seconds;
    uint32_t cur = q->m_expiry.load();
    while (want > cur) {
        if (q->m_expiry.compare_exchange_weak(cur, want)) {
            // Thread 0 is the query's own run and logs at info level; request threads log at debug
            // level.
            if (thread)
                KA_LOG_DEBUG("Device thread %d group query update timeout from %d to %d\r\n", thread,
                             static_cast<int>(cur), static_cast<int>(want));
            else
                KA_LOG_INFO("group query update timeout from %d to %d\r\n", static_cast<int>(cur),
                            static_cast<int>(want));
            return;
        }
    }
}

// --- names ----------------------------------------------------------------------------------

void qrv_gm_name_split(const char* text, char* name, char* domain, size_t domain_size)
{
    // Outputs start empty, so every return leaves valid strings; domain is touched only when it
    // has room.
    name[0] = '\0';
    if (domain_size)
        domain[0] = '\0';
    if (!text)
        return;
    // DN form, matched case-sensitively. The name is the cn value, or else the first attribute's
    // value, and each ",dc=" part becomes a label. For example,
    // "cn=Ann,ou=Staff,dc=corp,dc=example" gives "ann" and "corp.example".
    if (strstr(text, "dc=")) {
        const char* cn = strstr(text, "cn=");
        const char* start = cn ? cn + 3 : strchr(text, '=');
        if (start && !cn)
            ++start;
        if (start) {
            const char* end = strchr(start, ',');
            size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
            // A name longer than 511 bytes is cut and logged.
            if (n > kNameSize - 1) {
                KA_LOG_WARN("name chunked %s\n\r\n", text);
                n = kNameSize - 1;
            }
            std::string part(start, n);
            qrv_utf8_strncpy(name, part.c_str(), kNameSize);
        }
        std::string dns;
        for (const char* p = strstr(text, ",dc="); p; p = strstr(p + 1, ",dc=")) {
            const char* v = p + 4;
            const char* end = strchr(v, ',');
            if (!dns.empty())
                dns += '.';
            dns.append(v, end ? static_cast<size_t>(end - v) : strlen(v));
        }
        // A domain that does not fit is dropped entirely and left empty, not cut.
        if (dns.size() >= domain_size) {
            KA_LOG_WARN("dns chunked %s\n\r\n", text);
        } else if (domain_size) {
            memcpy(domain, dns.c_str(), dns.size() + 1);
        }
    } else if (const char* bs = strchr(text, '\\')) {
        std::string d(text, static_cast<size_t>(bs - text));
        qrv_utf8_strncpy(domain, d.c_str(), domain_size);
        qrv_utf8_strncpy(name, bs + 1, kNameSize);
    } else if (const char* at = strchr(text, '@')) {
        std::string n(text, static_cast<size_t>(at - text));
        qrv_utf8_strncpy(name, n.c_str(), kNameSize);
        qrv_utf8_strncpy(domain, at + 1, domain_size);
    } else {
        qrv_utf8_strncpy(name, text, kNameSize);
    }
    // Both parts come out lower case, so cache lookups and comparisons ignore case.
    qrv_utf8_lowercase(name, kNameSize);
    if (domain_size)
        qrv_utf8_lowercase(domain, domain_size);
}

// Builds "NETBIOS\name" from first, filling whichever part first lacks from second, the user's DN.
// A fixed context domain wins. Otherwise a DNS domain is mapped through the run's cache and then
// the service cache, and an unmapped domain gives the bare name. For example, "ann" with DN
// "cn=Ann,dc=corp,dc=example" and corp.example mapped to CORP gives "CORP\ann".
void qrv_gm_name_normalize(qrv_gm_name_ctx* ctx, const char* first, const char* second, char* out, size_t size)
{
    out[0] = '\0';
    char name[kNameSize];
    char domain[kDomainSize];
    qrv_gm_name_split(first, name, domain, sizeof domain);
    // Second is parsed only when first lacks a name or a domain.
    if (!name[0] || !domain[0]) {
        char name2[kNameSize];
        char domain2[kDomainSize];
        qrv_gm_name_split(second, name2, domain2, sizeof domain2);
        if (!name[0])
            memcpy(name, name2, sizeof name);
        if (!domain[0])
            memcpy(domain, domain2, sizeof domain);
    }
    // With no name in either text, out stays empty.
    if (!name[0]) {
        KA_LOG_WARN("can't find name in %s(dn %s)\n\r\n", first ? first : "", second ? second : "");
        return;
    }
    std::string result;
    if (ctx->domain && ctx->domain[0]) {
        result = std::string(ctx->domain) + "\\" + name;
    } else if (domain[0]) {
        auto it = ctx->dns.find(domain);
        if (it == ctx->dns.end()) {
            std::string netbios;
            // A miss is cached too, with an empty value, so each domain reaches the service lock
            // at most once per context.
            if (!ctx->env || !ctx->env->LookupDomain(domain, &netbios))
                netbios.clear();
            it = ctx->dns.emplace(domain, netbios).first;
        }
        result = it->second.empty() ? std::string(name) : it->second + "\\" + name;
    } else {
        result = name;
    }
    qrv_utf8_strncpy(out, result.c_str(), size);
}

// Copies texts into 64 KiB blocks; a larger text gets a block of exactly its size. When the
// current block's remaining room is too small, a new block starts and that room goes unused.
// Blocks never move, so returned pointers stay valid while the store lives.
char* qrv_gm_text_store::Add(std::string_view text)
{
    constexpr size_t kBlock = 64 * 1024;
    const size_t need = text.size() + 1;
    if (need > m_room - m_used) {
        const size_t size = need > kBlock ? need : kBlock;
        m_blocks.push_back(std::make_unique<char[]>(size));
        m_used = 0;
        m_room = size;
    }
    char* out = m_blocks.back().get() + m_used;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    m_used += need;
    return out;
}

// Rewrites the main name and up to three alternate names in place. Any text with '@' and no
// backslash is left as it is.
void qrv_gm_user_normalize(qrv_gm_name_ctx* ctx, qrv_alloc_stats* stats, qrv_ldap_user* user)
{
    KA_LOG_DEBUG("normalizing users' names\n\r\n");
    char out[kUserNormSize];
    char** fields[4] = {&user->m_name, &user->m_alt_name[0], &user->m_alt_name[1], &user->m_alt_name[2]};
    // Each field's bit in m_borrowed tells whether its text belongs to the engine rather than to
    // stats.
    const uint8_t marks[4] = {QRV_LDAP_USER_NAME, QRV_LDAP_USER_ALT_NAME, QRV_LDAP_USER_ALT_NAME << 1,
                              QRV_LDAP_USER_ALT_NAME << 2};
    for (int i = 0; i < 4; ++i) {
        char** field = fields[i];
        if (!*field)
            continue;
        if (user->m_borrowed & marks[i]) {
            // A text of the engine, shared by every group the user is in: normalised once per
            // run; the record then borrows the context's result.
            auto [it, fresh] = ctx->users.try_emplace(*field, nullptr);
            if (fresh) {
                if (strchr(*field, '@') && !strchr(*field, '\\')) {
                    it->second = *field;
                } else {
                    qrv_gm_name_normalize(ctx, *field, user->m_dn, out, sizeof out);
                    // An unchanged result points back at the engine's text; a changed one is
                    // copied into the context's store, never into stats.
                    it->second = strcmp(out, *field) == 0 ? *field : ctx->texts.Add(out);
                }
            }
            *field = it->second;
            continue;
        }
        if (strchr(*field, '@') && !strchr(*field, '\\'))
            continue;
        qrv_gm_name_normalize(ctx, *field, user->m_dn, out, sizeof out);
        if (strcmp(out, *field) == 0)
            continue;
        // If the copy fails, the field keeps its original text.
        char* copy = qrv_strdup(stats, out);
        if (!copy)
            continue;
        // Only texts the record owns are freed and replaced.
        qrv_str_free(stats, *field);
        *field = copy;
    }
}

// --- a run ------------------------------------------------------------------------------------

int qrv_gm_data_construct_ctrl(qrv_gm_data* q, GroupQueryEnv* env)
{
    // The engine is built once per record and reused by later runs.
    q->m_ctrl = env->ConstructCtrl(q);
    if (!q->m_ctrl) {
        KA_LOG_ERROR("qrv_ldap_ctrl_set_cfg(%s) failed\r\n", q->m_cfg.m_name);
        return -1;
    }
    return 0;
}

// Uses the server at the current index, restarting at 0 when the index is past the end. A failure
// advances the index so the next run tries the next server; with three servers, a failure at index
// 2 wraps to 0. The last error is kept for status and cleared on success.
int qrv_gm_data_connect_ctrl(qrv_gm_data* q, GroupQueryEnv* env)
{
    // The server is chosen under the query's lock; the connect and bind run without it, so a
    // silent server never holds up the status replies and requests that take the lock.
    std::string host;
    uint16_t port = 0;
    uint32_t index = 0;
    {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        qrv_vector* servers = q->m_cfg.m_servers;
        if (!servers || servers->m_count == 0) {
            KA_LOG_ERROR("find no server for group query.\n\r\n");
            return -1;
        }
        // The list may have been replaced by a shorter one since the index was set.
        if (q->m_server_index >= servers->m_count)
            q->m_server_index = 0;
        index = q->m_server_index;
        auto* s = static_cast<qrv_gm_server*>(qrv_vector_at(servers, index));
        // Copied so the unlocked connect does not rely on the list staying in place.
        host = s->m_host ? s->m_host : "";
        port = s->m_port;
    }
    if (qrv_ldap_ctrl_set_server(q->m_ctrl, host.c_str(), port) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_set_server(%s %s, %u) failed\r\n", q->m_cfg.m_name, host.c_str(), port);
        return -1;
    }
    env->ServerStatus(host.c_str(), "Connecting");
    KA_LOG_DEBUG("connecting to %s:%u\n\r\n", host.c_str(), port);
    char err[QRV_LDAP_ERRBUF_SIZE] = {};
    if (env->Connect(q, err) != 0) {
        if (!err[0]) {
            KA_LOG_ERROR("Failed to connect to server\r\n");
        }
        KA_LOG_ERROR("qrv_ldap_ctrl_connect(%s, %s:%u) failed\r\n", q->m_cfg.m_name, host.c_str(), port);
        env->ServerStatus(host.c_str(), "Failed to Connect");
        KA_LOG_ERROR("ldap cfg %s failed connecting to server %s index %u\n\r\n", q->m_cfg.m_name, host.c_str(), index);
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        qrv_snprintf(q->m_last_error, sizeof q->m_last_error, "%s", err);
        // The list may have been replaced meanwhile (the replacement kept or reset the index):
        // only a server still at its place moves the index on.
        qrv_vector* servers = q->m_cfg.m_servers;
        if (q->m_server_index == index && servers && servers->m_count)
            q->m_server_index = index + 1 >= servers->m_count ? 0 : index + 1;
        return -1;
    }
    {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        q->m_last_error[0] = '\0';
    }
    env->ServerStatus(host.c_str(), "Connected");
    KA_LOG_INFO("ldap cfg %s connected to %s:%u(index %u)\n\r\n", q->m_cfg.m_name, host.c_str(), port, index);
    return 0;
}

// Fetches the directory's DNS-to-NetBIOS pairs and adds each complete pair to the service cache.
// Pairs with an empty half are skipped, and the first failed add stops the rest and makes the
// result -1.
int qrv_gm_data_update_dns_map(qrv_gm_data* q, GroupQueryEnv* env)
{
    qrv_vector* pairs = qrv_vector_construct(&q->m_alloc, sizeof(qrv_ldap_dns_pair), kDnsPairsRoom);
    if (!pairs) {
        KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
        return -1;
    }
    int rc = 0;
    if (env->QueryDns(q, pairs) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_query_dns() failed\r\n");
        rc = -1;
    }
    for (uint32_t i = 0; rc == 0 && i < pairs->m_count; ++i) {
        auto* p = static_cast<qrv_ldap_dns_pair*>(qrv_vector_at(pairs, i));
        if (p->m_dns[0] && p->m_netbios[0] && env->AddDomainPair(p->m_dns, p->m_netbios) != 0)
            rc = -1;
    }
    qrv_vector_destruct(pairs);
    return rc;
}

// One pass: the DNS map, only for LDAP type 0, then the membership query. The engine's vector,
// which may be null, goes to the caller to free.
int qrv_gm_data_update(qrv_gm_data* q, GroupQueryEnv* env, uint32_t full, qrv_vector** groups)
{
    *groups = nullptr;
    KA_LOG_DEBUG("updating ldap '%s' %s ... \n\r\n", q->m_cfg.m_name, full ? "in full" : "incrementally");
    const uint32_t t0 = env->Now();
    if (q->m_ldap_type == 0 && qrv_gm_data_update_dns_map(q, env) != 0) {
        KA_LOG_ERROR("qrv_gm_data_update_dns_map() failed\r\n");
        return -1;
    }
    // Decided before each run; the engine can report unchanged only when the existing result may
    // be reused.
    q->m_reuse_result = qrv_gm_result_reusable(q, env) ? 1 : 0;
    q->m_run_unchanged = 0;
    if (env->QueryGroups(q, full, groups) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_query_group_membership()  failed\r\n");
        return -1;
    }
    uint32_t n = *groups ? (*groups)->m_count : 0;
    // When nothing changed, the logged count is the kept result's, read under the lock.
    if (q->m_run_unchanged) {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        n = q->m_result && q->m_result->m_groups ? q->m_result->m_groups->m_count : 0;
    }
    KA_LOG_DEBUG("updated ldap '%s', number of groups %u, took %us\n\r\n", q->m_cfg.m_name, n, env->Now() - t0);
    return 0;
}

void qrv_gm_data_run_query(qrv_gm_data* q, GroupQueryEnv* env)
{
    q->m_state = QRV_GM_STATE_ACTING;
    const uint32_t start = env->Now();
    q->m_cur_start = start;
    uint32_t expected = 1;
    // A full run happens when one was requested, with the flag consumed atomically so one request
    // gives one full run, or when the modify timestamp is off.
    const uint32_t full = q->m_force_full.compare_exchange_strong(expected, 0) || !q->m_use_modify_timestamp ? 1 : 0;
    bool ok = false;
    // Declared before the records: normalised names they borrow live in it (freed after them).
    qrv_gm_name_ctx names(env, q->m_cfg.m_domain);
    qrv_vector* groups = nullptr;
    if (!q->m_ctrl && qrv_gm_data_construct_ctrl(q, env) != 0) {
        q->m_state = QRV_GM_STATE_ERROR;
        KA_LOG_ERROR("qrv_gm_data_construct_ctrl() failed\r\n");
    } else if (!q->m_ctrl->m_conn && qrv_gm_data_connect_ctrl(q, env) != 0) {
        q->m_state = QRV_GM_STATE_ERROR;
        KA_LOG_ERROR("qrv_gm_data_connect_ctrl() failed\r\n");
    } else {
        if (qrv_gm_data_update(q, env, full, &groups) != 0) {
            q->m_state = QRV_GM_STATE_ERROR;
            KA_LOG_ERROR("qrv_gm_data_update() failed\r\n");
        } else {
            ok = true;
        }
        // Every update attempt is followed by a disconnect, whether it succeeded or not.
        env->Disconnect(q);
        if (ok) {
            for (uint32_t i = 0; groups && i < groups->m_count; ++i) {
                auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
                KA_LOG_DEBUG("normalizing group(%s) users' names\n\r\n", g->m_dn ? g->m_dn : "");
                for (uint32_t u = 0; g->m_users && u < g->m_users->m_count; ++u)
                    qrv_gm_user_normalize(&names, &q->m_alloc, static_cast<qrv_ldap_user*>(qrv_vector_at(g->m_users, u)));
            }
            if (q->m_run_unchanged) {
                // The same objects as the run the result was composed from: the same texts.
                qrv_gm_result_renew(q, env->Now());
            } else if (qrv_gm_groups_compose_xml(q, &names, groups, env->Now()) != 0) {
                KA_LOG_ERROR("qrv_gm_groups_compose_xml() failed\r\n");
                // After a failed compose, the previous result stays but is marked not current.
                q->m_result_current = false;
            } else {
                q->m_result_current = true;
            }
        }
        // The records borrow the engine's objects: freed here, before its next run.
        qrv_ldap_ctrl_object_vec_free(groups);
        groups = nullptr;
        q->m_state = QRV_GM_STATE_IDLE;
        KaGroupQuerySetTimeout(q, 0, env->Now(), QRV_GM_TIMEOUT_AFTER_RUN);
    }
    const uint32_t end = env->Now();
    q->m_last_end = end;
    q->m_last_start = start;
    q->m_cur_start = 0;
    KaGroupQuerySetTimeout(q, 0, end, QRV_GM_TIMEOUT_AFTER_RUN);
    // After a failure, the next action is end plus the retry interval; for example, an end of 5000
    // with 60 gives 5060. A non-positive interval makes it end itself. After success it is 0.
    const uint32_t retry = q->m_retry_interval > 0 ? static_cast<uint32_t>(q->m_retry_interval) : 0;
    q->m_next_action = ok ? 0 : end + retry;
    uint32_t count = 0;
    {
        // The result's group count is read under the query's lock, as in update.
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        if (q->m_result && q->m_result->m_groups)
            count = q->m_result->m_groups->m_count;
    }
    KA_LOG_INFO("group query %s on jobid %d. %d groups. took %d sec. next act time %d\r\n", ok ? "succeeded" : "failed",
                static_cast<int>(q->m_job_id), static_cast<int>(count), static_cast<int>(end - start),
                static_cast<int>(q->m_next_action.load()));
}
