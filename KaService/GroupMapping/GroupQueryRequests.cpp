// Group-query requests of the firewalls and the LDAP proxy search.
#include "KaService/GroupMapping/GroupQueryRequests.h"
#include "KaService/GroupMapping/qrv_gm_xml.h"
#include "KaService/GroupMapping/qrv_ldap.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_user_msg.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct GroupReplyHold {
    qrv_gm_data* query;
    std::shared_ptr<const qrv_gm_result> result;
};

namespace {

constexpr uint32_t kDefaultInterval = 3600;
constexpr uint32_t kDefaultTimelimit = 30;
constexpr uint32_t kDefaultNested = 10;
constexpr uint32_t kReplyTimeout = 120;
constexpr uint32_t kMaxCustomBuckets = 16384;
constexpr size_t kReasonSize = 128;
constexpr uint32_t kProxyLimitSeconds = 29;
constexpr uint16_t kLdapsPort = 636;
constexpr uint16_t kLdapPort = 389;
constexpr const char kDefaultGroupObject[] = "groupOfNames,group,groupofUniqueNames";

const char* Text(qrv_obj* parent, const char* name)
{
    qrv_obj* o = parent ? qrv_obj_find_tag(parent, name) : nullptr;
    return o ? qrv_obj_get_value(o) : nullptr;
}

bool IsYes(const char* text) { return text && strcmp(text, "yes") == 0; }

// Replaces *field by an accounted copy of text (nothing when text is null).
int CopyField(qrv_alloc_stats* st, char** field, const char* text)
{
    if (!text)
        return 0;
    char* copy = qrv_strdup(st, text);
    if (!copy) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", text);
        return -1;
    }
    if (*field)
        qrv_str_free(st, *field);
    *field = copy;
    return 0;
}

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// The "entry" children of an object, in order.
std::vector<qrv_obj*> Entries(qrv_obj* parent, const char* name = "entry")
{
    std::vector<qrv_obj*> out;
    qrv_obj_iter* it = parent ? qrv_obj_iter_construct(parent) : nullptr;
    if (!it)
        return out;
    qrv_obj* child = nullptr;
    while (qrv_obj_iter_find(it, name, &child) == 0 && child)
        out.push_back(child);
    qrv_obj_iter_destruct(it);
    return out;
}

int ParseServers(qrv_vector* list, qrv_obj* servers, uint32_t tls, int thread)
{
    qrv_obj_iter* it = qrv_obj_iter_construct(servers);
    if (!it) {
        KA_LOG_ERROR("Device thread %d failed to contruct iterator for servers\n\r\n", thread);
        return -1;
    }
    qrv_obj* entry = nullptr;
    int rc = 0;
    while (rc == 0 && qrv_obj_iter_find(it, "entry", &entry) == 0 && entry) {
        const char* host = qrv_obj_get_value(entry);
        if (!host || !host[0])
            continue;
        const char* portText = Text(entry, "port");
        uint32_t port = KaGroupQueryNumber(portText, tls ? kLdapsPort : kLdapPort);
        if (port == 0 || port > 65535)
            port = tls ? kLdapsPort : kLdapPort;
        KA_LOG_DEBUG("Device thread %d get group query server %s:%u\n\r\n", thread, host, port);
        qrv_gm_server s{qrv_strdup(list->m_alloc, host), static_cast<uint16_t>(port)};
        if (!s.m_host || qrv_vector_add(list, &s) != 0) {
            KA_LOG_ERROR("failed to add server to vector.\n\r\n");
            if (s.m_host)
                qrv_str_free(list->m_alloc, s.m_host);
            rc = -1;
        }
    }
    qrv_obj_iter_destruct(it);
    if (rc == 0 && list->m_count == 0) {
        KA_LOG_ERROR("find no server for group query.\n\r\n");
        rc = -1;
    }
    return rc;
}

int ParseAttrs(qrv_gm_data* q, qrv_obj* attrs)
{
    for (qrv_obj* entry : Entries(attrs)) {
        const char* name = qrv_obj_get_value(entry);
        uint32_t kind = QRV_LDAP_CONF_COUNT;
        for (uint32_t k = 0; name && k < QRV_LDAP_CONF_COUNT; ++k) {
            if (strcmp(qrv_ldap_conf_table[k].m_key, name) == 0)
                kind = k;
        }
        if (kind == QRV_LDAP_CONF_COUNT) {
            KA_LOG_DEBUG("Failed to parse attr %s.\r\n", name ? name : "");
            continue;
        }
        for (qrv_obj* member : Entries(entry, "member")) {
            const char* attr = qrv_obj_get_value(member);
            if (!attr)
                continue;
            if (qrv_gm_data_add_attr(q, attr, kind) != 0) {
                KA_LOG_ERROR("Failed to add attr %d.\r\n", static_cast<int>(kind));
                return -1;
            }
            if (kind == QRV_LDAP_EMAIL_ATTR &&
                (qrv_gm_data_add_attr(q, attr, QRV_LDAP_USER_EMAIL_ATTR) != 0 ||
                 qrv_gm_data_add_attr(q, attr, QRV_LDAP_GROUP_EMAIL_ATTR) != 0)) {
                KA_LOG_ERROR("Failed to add attr %d.\r\n", static_cast<int>(kind));
                return -1;
            }
        }
    }
    return 0;
}

int ParseCustomGroups(qrv_gm_data* q, qrv_obj* custom)
{
    std::vector<qrv_obj*> entries = Entries(custom);
    uint32_t buckets = qrv_hash_round_buckets(static_cast<uint32_t>(entries.size()));
    if (buckets == 0)
        buckets = 1;
    if (buckets > kMaxCustomBuckets)
        buckets = kMaxCustomBuckets;
    q->m_cfg.m_custom = qrv_hash_construct(&q->m_alloc, buckets, nullptr, nullptr);
    if (!q->m_cfg.m_custom) {
        KA_LOG_ERROR("failed to contruct hash for icustom groups.\n\r\n");
        return -1;
    }
    for (qrv_obj* entry : entries) {
        const char* name = Text(entry, "name");
        if (!name || !name[0]) {
            KA_LOG_WARN("No custom group name?\n\r\n");
            continue;
        }
        const char* filter = Text(entry, "ldap_filter");
        if (!filter || !filter[0]) {
            // Without a filter the group would take every user: it is left out.
            KA_LOG_WARN("No ldap-filter for custom group: %s?\n\r\n", name);
            continue;
        }
        KA_LOG_DEBUG("adding custom group '%s' filter: '%s'\n\r\n", name, filter);
        if (qrv_hash_insert(q->m_cfg.m_custom, name, static_cast<uint32_t>(strlen(name) + 1), filter,
                            static_cast<uint32_t>(strlen(filter) + 1)) != 0)
            KA_LOG_ERROR("qrv_hash_insert() failed for custom groups\r\n");
    }
    return 0;
}

const char* StateName(uint32_t state)
{
    switch (state) {
    case QRV_GM_STATE_IDLE: return "IDLE";
    case QRV_GM_STATE_ACTING: return "ACTING";
    case QRV_GM_STATE_ERROR: return "ERROR";
    default: return "UNKNOWN";
    }
}

// Refreshes an existing query (table lock held).
void RefreshQuery(CGroupQueries* gq, qrv_gm_data* q, qrv_obj* query, uint32_t interval, uint32_t now, int thread)
{
    uint32_t expected = 0;
    if (IsYes(Text(query, "force_get_all")))
        q->m_force_full.compare_exchange_strong(expected, 1);
    const char* digest = Text(query, "server_digest");
    if (digest && q->m_server_digest != digest) {
        qrv_obj* servers = qrv_obj_find_tag(query, "servers");
        if (!servers) {
            KA_LOG_ERROR("Device thread %d failed to get server obj for group query\r\n", thread);
            return;
        }
        qrv_vector* list = qrv_vector_construct(&q->m_alloc, sizeof(qrv_gm_server), 2);
        if (!list) {
            KA_LOG_ERROR("Device thread %d qrv_vector_construct() failed\r\n", thread);
            return;
        }
        if (ParseServers(list, servers, q->m_cfg.m_tls, thread) != 0) {
            KA_LOG_ERROR("Device thread %d failed to parse servers for group query\r\n", thread);
            qrv_gm_free_server_list(list);
            return;
        }
        if (qrv_gm_data_update_server_list(q, list) != 0) {
            KA_LOG_ERROR("Device thread %d qrv_gm_data_update_server_list failed\r\n", thread);
            return;
        }
        q->m_server_digest = digest;
    }
    const uint32_t lastEnd = q->m_last_end.load();
    KA_LOG_DEBUG("Device thread %d group query %s %s is in %s state. now %d last end %d diff %d interval %d\r\n", thread,
                 q->m_cfg.m_name, q->m_id.c_str(), StateName(q->m_state.load()), static_cast<int>(now),
                 static_cast<int>(lastEnd), static_cast<int>(now - lastEnd), static_cast<int>(interval));
    if (now - lastEnd >= interval / 2) {
        const uint32_t next = lastEnd ? lastEnd + interval : now + interval;
        const uint32_t cur = q->m_next_action.load();
        if (!cur || next < cur) {
            KA_LOG_DEBUG("Device thread %d group query update next act from %d to %d\r\n", thread,
                         static_cast<int>(cur), static_cast<int>(next));
            q->m_next_action = next;
            gq->Wake();
        }
        KaGroupQuerySetTimeout(q, thread, now, 2 * interval);
    } else {
        KA_LOG_DEBUG("group query result is still good. no need to query now.\r\n");
    }
}

// Fills a new query from the request. 0 or -1.
int FillQuery(qrv_gm_data* q, qrv_obj* params, qrv_obj* query, int thread)
{
    qrv_alloc_stats* st = &q->m_alloc;
    qrv_gm_query_cfg& c = q->m_cfg;
    if (CopyField(st, &c.m_bind_dn, Text(query, "bind_dn")) || CopyField(st, &c.m_bind_password, Text(query, "bind_password")) ||
        CopyField(st, &c.m_base, Text(query, "base")) || CopyField(st, &c.m_domain, Text(query, "domain")) ||
        CopyField(st, &c.m_user_filter, Text(query, "user_filter")) ||
        CopyField(st, &c.m_group_filter, Text(query, "group_filter")))
        return -1;
    (void)params;
    c.m_tls = IsYes(Text(query, "tls")) ? 1 : 0;
    c.m_bind_timelimit = static_cast<int32_t>(KaGroupQueryNumber(Text(query, "bind_timelimit"), kDefaultTimelimit));
    c.m_search_timelimit = static_cast<int32_t>(KaGroupQueryNumber(Text(query, "search_timelimit"), kDefaultTimelimit));
    q->m_retry_interval = static_cast<int32_t>(KaGroupQueryNumber(Text(query, "retry_interval"), QRV_GM_DEFAULT_RETRY));
    // 0 would retry a failing query at every scheduler pass.
    if (q->m_retry_interval <= 0)
        q->m_retry_interval = QRV_GM_DEFAULT_RETRY;
    static const char* const kTypes[] = {"active-directory", "e-directory", "sun", "other"};
    q->m_ldap_type = 4;
    if (const char* type = Text(query, "ldap_type")) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (strcasecmp(type, kTypes[i]) == 0)
                q->m_ldap_type = i;
        }
    }
    c.m_is_ad = q->m_ldap_type == 0 ? 1 : 0;
    const char* mts = Text(query, "use_modify_timestamp");
    q->m_use_modify_timestamp = mts && strcmp(mts, "no") == 0 ? 0 : 1;
    if (qrv_obj* attrsNew = qrv_obj_find_tag(query, "attributes_new")) {
        if (ParseAttrs(q, attrsNew) != 0)
            return -1;
    }
    qrv_obj* attrs = qrv_obj_find_tag(query, "attributes");
    if (!attrs) {
        KA_LOG_ERROR("Device thread %d failed to get attr obj for group query\r\n", thread);
        return -1;
    }
    if (ParseAttrs(q, attrs) != 0)
        return -1;
    qrv_obj* servers = qrv_obj_find_tag(query, "servers");
    if (!servers) {
        KA_LOG_ERROR("Device thread %d failed to get server obj for group query\r\n", thread);
        return -1;
    }
    if (ParseServers(c.m_servers, servers, c.m_tls, thread) != 0) {
        KA_LOG_ERROR("Device thread %d failed to parse servers for group query\r\n", thread);
        return -1;
    }
    if (qrv_obj* include = qrv_obj_find_tag(query, "group_include_list")) {
        std::vector<qrv_obj*> members = Entries(include, "member");
        c.m_include = qrv_vector_construct(st, sizeof(char*), static_cast<uint32_t>(members.size()));
        if (!c.m_include) {
            KA_LOG_ERROR("Device thread %d failed to contruct vector for group list.\r\n", thread);
            return -1;
        }
        for (qrv_obj* m : members) {
            const char* dn = qrv_obj_get_value(m);
            if (!dn)
                continue;
            KA_LOG_DEBUG("Device thread %d get group query include list %s\r\n", thread, dn);
            char* copy = qrv_strdup(st, dn);
            if (!copy || qrv_vector_add(c.m_include, &copy) != 0) {
                KA_LOG_ERROR("Device thread %d failed to add server to vector.\r\n", thread);
                if (copy)
                    qrv_str_free(st, copy);
                return -1;
            }
        }
        c.m_nested_level = static_cast<int32_t>(KaGroupQueryNumber(Text(query, "nested_group_level"), kDefaultNested, 0));
        const char* limited = Text(query, "limited_group_search");
        c.m_limited_off = limited && strcmp(limited, "no") == 0 ? 1 : 0;
    }
    if (qrv_obj* custom = qrv_obj_find_tag(query, "custom_group")) {
        if (ParseCustomGroups(q, custom) == 0)
            KA_LOG_DEBUG("Device thread %d get custom group list\n\r\n", thread);
    }
    return 0;
}

// The reply's fixed fields and a new parameters object; null when it cannot be made.
qrv_obj* BeginReply(qrv_user_msg* reply, uint32_t cmd, const char* id)
{
    qrv_user_msg_set_op(reply, QRV_USER_MSG_OP_REPLY);
    qrv_user_msg_set_cmd(reply, cmd);
    qrv_user_msg_set_is_xml(reply, 1);
    qrv_user_msg_set_status(reply, 0);
    if (id)
        qrv_user_msg_set_id(reply, id);
    qrv_obj* params = qrv_obj_construct(reply->alloc, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
    if (params)
        qrv_user_msg_set_parameters_obj(reply, params);
    return params;
}

void Fail(qrv_user_msg* reply, qrv_obj* params, const std::string& reason)
{
    qrv_user_msg_set_status(reply, 0);
    if (params) {
        std::string r = reason.empty() ? "internal error" : reason.substr(0, kReasonSize - 1);
        qrv_obj_add_tag_value(params, "error", r.c_str());
    }
}

// Finds the query of the request and takes a hold on it and its result (table lock held
// only for the look-up).
GroupReplyHold* HoldQuery(CGroupQueries* gq, const char* id, uint32_t now, int thread)
{
    if (!gq)
        return nullptr;
    qrv_gm_data* q = nullptr;
    {
        std::lock_guard<kestrin::CriticalSection> lock(gq->Lock());
        auto it = gq->Queries().find(id);
        if (it == gq->Queries().end())
            return nullptr;
        q = it->second;
        qrv_gm_data_ref(q);
    }
    auto* hold = new GroupReplyHold{q, nullptr};
    {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        hold->result = q->m_result;
    }
    KaGroupQuerySetTimeout(q, thread, now, kReplyTimeout);
    return hold;
}

}  // namespace

uint32_t KaGroupQueryNumber(const char* text, uint32_t dflt, int base)
{
    if (!text || !text[0])
        return dflt;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, base);
    if (end == text || errno != 0 || v > UINT32_MAX)
        return dflt;
    return static_cast<uint32_t>(v);
}

void KaGroupQueryReleaseHold(GroupReplyHold* hold)
{
    if (!hold)
        return;
    hold->result.reset();
    qrv_gm_data_release(hold->query);
    delete hold;
}

int KaGroupQueryHandle(CGroupQueries* gq, qrv_alloc_stats* /*stats*/, qrv_user_msg* request, int thread)
{
    const uint32_t now = gq ? gq->Env()->Now() : Now();
    const char* id = qrv_user_msg_get_id(request);
    if (!id || !id[0]) {
        KA_LOG_ERROR("Device thread %d failed to get query ID for group query\r\n", thread);
        return -1;
    }
    qrv_obj* params = qrv_user_msg_get_parameters_obj(request);
    if (!params) {
        KA_LOG_ERROR("Device thread %d failed to get param obj for group query\r\n", thread);
        return -1;
    }
    qrv_obj* query = qrv_obj_find_tag(params, "query");
    if (!query) {
        KA_LOG_ERROR("Device thread %d failed to get query obj for group query\r\n", thread);
        return -1;
    }
    if (!gq)
        return -1;
    uint32_t interval = KaGroupQueryNumber(Text(query, "update_interval"), kDefaultInterval);
    if (interval == 0)
        interval = kDefaultInterval;
    std::lock_guard<kestrin::CriticalSection> lock(gq->Lock());
    auto it = gq->Queries().find(id);
    if (it != gq->Queries().end()) {
        RefreshQuery(gq, it->second, query, interval, now, thread);
        return 0;
    }
    const char* name = Text(params, "name");
    if (!name || !name[0]) {
        KA_LOG_ERROR("Device thread %d failed to get name for group query\r\n", thread);
        return -1;
    }
    qrv_gm_data* q = qrv_gm_data_construct(name);
    if (!q) {
        KA_LOG_ERROR("Device thread %d failed to construct group mapping\r\n", thread);
        return -1;
    }
    q->m_id = id;
    if (const char* digest = Text(query, "server_digest"))
        q->m_server_digest = digest;
    q->m_update_interval = interval;
    if (FillQuery(q, params, query, thread) != 0) {
        qrv_gm_data_release(q);
        return -1;
    }
    KA_LOG_INFO("Device thread %d get group query %s %s\r\n", thread, name, id);
    q->m_next_action = now;
    q->m_expiry = now + 2 * interval;
    q->m_state = QRV_GM_STATE_IDLE;
    if (gq->Add(q) != 0) {
        KA_LOG_ERROR("Failed to add job for group query %s\r\n", name);
        qrv_gm_data_release(q);
        return -1;
    }
    return 0;
}

int KaGroupQueryClear(CGroupQueries* gq, qrv_user_msg* request, int thread)
{
    qrv_obj* params = qrv_user_msg_get_parameters_obj(request);
    if (!params) {
        KA_LOG_ERROR("Device thread %d failed to get param obj for group clear\r\n", thread);
        return -1;
    }
    qrv_obj* queries = qrv_obj_find_tag(params, "queries");
    if (!queries) {
        KA_LOG_ERROR("Device thread %d failed to get query obj for group clear\r\n", thread);
        return -1;
    }
    if (!gq)
        return 0;
    bool stopped = false;
    {
        std::lock_guard<kestrin::CriticalSection> lock(gq->Lock());
        for (qrv_obj* entry : Entries(queries)) {
            const char* id = qrv_obj_get_value(entry);
            if (!id)
                continue;
            auto it = gq->Queries().find(id);
            if (it == gq->Queries().end())
                continue;
            qrv_gm_data* q = it->second;
            const char* result = Text(entry, "result");
            std::string current;
            {
                std::lock_guard<kestrin::CriticalSection> ql(q->m_lock);
                if (q->m_result)
                    current = q->m_result->m_digest;
            }
            if (result && current != result)
                continue;
            KA_LOG_INFO("Clear query ID %s, result %s\r\n", id, result ? result : "");
            q->m_stop = 1;
            stopped = true;
        }
    }
    if (stopped)
        gq->Wake();
    return 0;
}

GroupReplyHold* KaGroupQueryGetGroup(CGroupQueries* gq, qrv_alloc_stats* /*stats*/, qrv_user_msg* request,
                                     qrv_user_msg* reply, int thread)
{
    const char* id = qrv_user_msg_get_id(request);
    if (!id || !id[0]) {
        KA_LOG_ERROR("Device thread %d failed to get query id for get group\r\n", thread);
        BeginReply(reply, QRV_USER_MSG_CMD_GROUP, nullptr);
        Fail(reply, qrv_user_msg_get_parameters_obj(reply), "no query id");
        return nullptr;
    }
    qrv_obj* params = BeginReply(reply, QRV_USER_MSG_CMD_GROUP, id);
    if (!params) {
        KA_LOG_ERROR("Device thread %d failed to add param obj.\r\n", thread);
        return nullptr;
    }
    GroupReplyHold* hold = HoldQuery(gq, id, gq ? gq->Env()->Now() : Now(), thread);
    if (!hold) {
        KA_LOG_WARN("Device thread %d cannot find group query id %s\r\n", thread, id);
        Fail(reply, params, std::string("cannot find query id ") + id);
        return nullptr;
    }
    qrv_gm_data* q = hold->query;
    KA_LOG_DEBUG("Device thread %d handle get group for %s(%s)\r\n", thread, q->m_cfg.m_name, id);
    const qrv_gm_result* r = hold->result.get();
    const uint32_t finish = r ? r->m_finish : 0;
    qrv_obj_add_tag_value(params, "finish_ts", std::to_string(finish).c_str());
    qrv_obj_add_tag_value(params, "result_digest", r ? r->m_digest : "");
    if (r && r->m_groups_info) {
        reply->body = r->m_groups_info;
        reply->body_len = r->m_groups_info_len;
    }
    qrv_user_msg_set_status(reply, 1);
    return hold;
}

GroupReplyHold* KaGroupQueryGetUsers(CGroupQueries* gq, qrv_alloc_stats* /*stats*/, qrv_user_msg* request,
                                     qrv_user_msg* reply, int thread)
{
    const char* id = qrv_user_msg_get_id(request);
    qrv_obj* params = BeginReply(reply, QRV_USER_MSG_CMD_GROUP_USERS, id);
    if (!params) {
        KA_LOG_ERROR("Device thread %d failed to add param obj.\r\n", thread);
        return nullptr;
    }
    if (!id || !id[0]) {
        KA_LOG_ERROR("Device thread %d failed to get query ID for get group user\r\n", thread);
        Fail(reply, params, "no query id");
        return nullptr;
    }
    qrv_obj* reqParams = qrv_user_msg_get_parameters_obj(request);
    if (!reqParams) {
        KA_LOG_ERROR("Device thread %d failed to get param obj for group user\r\n", thread);
        Fail(reply, params, "");
        return nullptr;
    }
    qrv_obj* group = qrv_obj_find_tag(reqParams, "group");
    if (!group) {
        KA_LOG_ERROR("Device thread %d failed to get group obj for group user query\r\n", thread);
        Fail(reply, params, "");
        return nullptr;
    }
    const char* dn = qrv_obj_get_value(group);
    if (!dn || !dn[0]) {
        KA_LOG_ERROR("Device thread %d failed to get group DN for group user query\r\n", thread);
        Fail(reply, params, "");
        return nullptr;
    }
    GroupReplyHold* hold = HoldQuery(gq, id, gq ? gq->Env()->Now() : Now(), thread);
    if (!hold) {
        KA_LOG_WARN("Device thread %d cannot find group query id %s\r\n", thread, id);
        Fail(reply, params, std::string("cannot find query id ") + id);
        return nullptr;
    }
    uint32_t len = 0;
    const char* text = qrv_gm_result_group(hold->result.get(), dn, &len);
    if (!text) {
        KA_LOG_WARN("Device thread %d cannot find group %s\r\n", thread, dn);
        Fail(reply, params, std::string("cannot find group ") + dn);
        KaGroupQueryReleaseHold(hold);
        return nullptr;
    }
    if (!qrv_obj_add_tag_value(params, "group", dn)) {
        KA_LOG_ERROR("Device thread %d failed to add group obj.\r\n", thread);
        Fail(reply, params, "");
        KaGroupQueryReleaseHold(hold);
        return nullptr;
    }
    KA_LOG_DEBUG("Device thread %d reply get group users for %s %s. %dB\r\n", thread, id, dn, static_cast<int>(len));
    reply->body = const_cast<char*>(text);
    reply->body_len = len;
    qrv_user_msg_set_status(reply, 1);
    return hold;
}

// --- the proxy search -----------------------------------------------------------------------

namespace {

struct ProxySearch {
    qrv_obj* results;
    std::vector<std::string> groupClasses;
    std::string nameAttr;
    time_t start;
    const kestrin::Event* stop;  // the firewall connection's, or null
};

int KaLdapProxyResult(qrv_ldap* /*conn*/, const qrv_ldap_entry* entry, void* arg)
{
    auto* ps = static_cast<ProxySearch*>(arg);
    if (entry->m_dn.empty()) {
        KA_LOG_WARN("no DN\n\r\n");
        return 0;
    }
    char dn[QRV_LDAP_DN_SIZE];
    qrv_ldap_ctrl_normalize_dn(entry->m_dn, dn);
    bool isGroup = false;
    bool haveName = false;
    char name[QRV_LDAP_DN_SIZE] = {};
    for (const qrv_ldap_attr& a : entry->m_attrs) {
        if (!isGroup && a.m_name.size() == 11 && strncasecmp(a.m_name.data(), "objectclass", 11) == 0) {
            for (std::string_view v : qrv_ldap_entry_attr_values(entry, &a)) {
                for (const std::string& c : ps->groupClasses) {
                    if (v.size() == c.size() && strncasecmp(v.data(), c.data(), c.size()) == 0)
                        isGroup = true;
                }
            }
        } else if (!haveName && !ps->nameAttr.empty() && a.m_name.size() == ps->nameAttr.size() &&
                   strncasecmp(a.m_name.data(), ps->nameAttr.data(), a.m_name.size()) == 0 && a.m_count) {
            qrv_ldap_ctrl_normalize_dn(qrv_ldap_entry_attr_values(entry, &a).front(), name);
            haveName = true;
        }
        if (isGroup && haveName)
            break;
    }
    qrv_obj* e = haveName ? qrv_obj_add_tag_value(ps->results, "entry", name) : qrv_obj_add_tag(ps->results, "entry");
    if (!e || !qrv_obj_add_tag_value(e, "is_group", isGroup ? "yes" : "no") || !qrv_obj_add_tag_value(e, "dn", dn))
        KA_LOG_WARN("qrv_obj_add_tag() failed for ldap proxy search\r\n");
    return 0;
}

int ProxyAbort(void* arg)
{
    auto* ps = static_cast<ProxySearch*>(arg);
    if (ps->stop && ps->stop->IsSet())
        return 1;
    return time(nullptr) - ps->start > kProxyLimitSeconds ? 1 : 0;
}

// Opens and binds the proxy search's connection; null with the reason in reason.
qrv_ldap* KaGroupQueryBind(qrv_alloc_stats* stats, qrv_ldap_server* server, qrv_ldap_bind_info* bind, char* reason)
{
    LogEventServerStatus(server->m_host, "Connecting");
    qrv_ldap* conn = qrv_ldap_init(stats, server, bind, reason);
    if (!conn) {
        KA_LOG_ERROR("qrv_ldap_init(%s, %u) failed: %s\r\n", server->m_host, server->m_port, reason);
        return nullptr;
    }
    KA_LOG_DEBUG("Init to ldap '%s'\n\r\n", server->m_host);
    if (qrv_ldap_bind(conn, bind, reason) != 0) {
        KA_LOG_ERROR("qrv_ldap_bind()  failed\r\n");
        qrv_ldap_free(conn);
        return nullptr;
    }
    LogEventServerStatus(server->m_host, "Connected");
    KA_LOG_DEBUG("bound to ldap root '%s'\n\r\n", bind->m_bind_dn ? bind->m_bind_dn : "");
    return conn;
}

}  // namespace

int KaLdapProxySearch(qrv_alloc_stats* stats, qrv_user_msg* request, qrv_user_msg* reply, int thread,
                      const kestrin::Event* stop)
{
    qrv_obj* params = BeginReply(reply, QRV_USER_MSG_CMD_LDAP_SEARCH, qrv_user_msg_get_id(request));
    if (!params) {
        KA_LOG_ERROR("Device thread %d failed to add param obj.\r\n", thread);
        return -1;
    }
    ProxySearch ps{};
    ps.start = time(nullptr);
    ps.stop = stop;
    std::string reason;
    qrv_obj* req = qrv_user_msg_get_parameters_obj(request);
    qrv_objdb* db = nullptr;
    qrv_ldap* conn = nullptr;
    if (!req) {
        KA_LOG_ERROR("Device thread %d failed to get param obj for ldap proxy search\r\n", thread);
        Fail(reply, params, reason);
        return 0;
    }
    std::string host = Text(req, "server") ? Text(req, "server") : "";
    std::string bindDn = Text(req, "bind_dn") ? Text(req, "bind_dn") : "";
    std::string password = Text(req, "bind_password") ? Text(req, "bind_password") : "";
    std::string caFile = Text(req, "cafile") ? Text(req, "cafile") : "";
    const char* base = Text(req, "base");
    const char* filter = Text(req, "filter");
    ps.nameAttr = Text(req, "name_attribute") ? Text(req, "name_attribute") : "";
    int32_t scope = 1;
    if (const char* s = Text(req, "search_scope")) {
        if (strcasecmp(s, "BASE") == 0)
            scope = 0;
        else if (strcasecmp(s, "SUBTREE") == 0)
            scope = 2;
    }
    const char* groupObject = Text(req, "group_object");
    {
        std::string classes = groupObject && groupObject[0] ? groupObject : kDefaultGroupObject;
        size_t pos = 0;
        while (pos <= classes.size()) {
            size_t comma = classes.find(',', pos);
            std::string c = classes.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            while (!c.empty() && c.front() == ' ')
                c.erase(c.begin());
            while (!c.empty() && c.back() == ' ')
                c.pop_back();
            if (!c.empty())
                ps.groupClasses.push_back(c);
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    // A missing port (0) takes the connection's usual one; one above 65535 is refused rather
    // than cut to 16 bits.
    const uint32_t port = KaGroupQueryNumber(Text(req, "port"), 0);
    if (port > 65535) {
        KA_LOG_ERROR("Device thread %d: invalid port %u for ldap proxy search\r\n", thread, port);
        Fail(reply, params, "invalid port " + std::to_string(port));
        explicit_bzero(password.data(), password.size());
        return 0;
    }
    qrv_ldap_server server{};
    server.m_host = host.data();
    server.m_port = static_cast<uint16_t>(port);
    server.m_timeout = {5, 0};
    // The connect, the TLS set-up and the bind end, like the search, at the proxy search's
    // time limit.
    server.m_abort_cb = ProxyAbort;
    server.m_abort_arg = &ps;
    qrv_ldap_bind_info bind{};
    bind.m_bind_dn = bindDn.data();
    bind.m_password = password.data();
    bind.m_tls = IsYes(Text(req, "tls")) ? 1 : 0;
    // The directory's certificate is always checked; a CA file is used only inside the
    // install folder (the layer refuses any other).
    bind.m_ca_file = caFile.empty() ? nullptr : caFile.data();
    char err[QRV_LDAP_ERRBUF_SIZE] = {};
    char nameAttr[256];
    char objectClass[] = "objectclass";
    char* attrs[3] = {nullptr, nullptr, nullptr};
    db = qrv_objdb_construct(stats, "results", 0, 256);
    if (!db) {
        KA_LOG_ERROR("Device thread %d: qrv_objdb_construct() failed for proxy search\r\n", thread);
        Fail(reply, params, reason);
        goto done;
    }
    ps.results = qrv_objdb_get_root_obj(db);
    if (!ps.results) {
        KA_LOG_ERROR("Device thread %d: qrv_objdb_get_root_obj() failed for proxy search\r\n", thread);
        Fail(reply, params, reason);
        goto done;
    }
    conn = KaGroupQueryBind(stats, &server, &bind, err);
    if (!conn) {
        KA_LOG_ERROR("Device thread %d: failed to get proxy search connection\r\n", thread);
        Fail(reply, params, err);
        goto done;
    }
    {
        uint32_t n = 0;
        if (!ps.nameAttr.empty()) {
            qrv_snprintf(nameAttr, sizeof nameAttr, "%s", ps.nameAttr.c_str());
            attrs[n++] = nameAttr;
        }
        attrs[n++] = objectClass;
        qrv_ldap_search_params p{};
        p.m_base = base ? base : "";
        p.m_filter = filter && filter[0] ? filter : nullptr;
        p.m_attrs = attrs;
        p.m_entry_cb = KaLdapProxyResult;
        p.m_abort_cb = ProxyAbort;
        p.m_cb_arg = &ps;
        uint32_t aborted = 0;
        p.m_aborted = &aborted;
        p.m_scope = scope;
        p.m_timeout = static_cast<int32_t>(kDefaultTimelimit);
        char searchErr[256] = {};
        if (qrv_ldap_do_search(conn, &p, searchErr, sizeof searchErr) != 0) {
            KA_LOG_ERROR("qrv_ldap_do_search() failed\r\n");
            Fail(reply, params, aborted && !(stop && stop->IsSet()) ? "ldap search timed out." : searchErr);
            goto done;
        }
    }
    if (qrv_user_msg_bodydb_to_body(reply, db) != 0) {
        Fail(reply, params, reason);
        goto done;
    }
    qrv_user_msg_set_status(reply, 1);
done:
    explicit_bzero(password.data(), password.size());
    if (conn)
        qrv_ldap_free(conn);
    if (db)
        qrv_objdb_destruct(db);
    return 0;
}

void KaGroupQueryStopAll()
{
    CGroupQueries* gq = g_pGroupQueries.load();
    if (gq)
        gq->Stop(3000);
}
