// The group-membership run: group, member, subgroup and user searches and the incremental merge.
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_entry.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "common/platform/LastError.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_string.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

namespace {

constexpr const char kNotBound[] = "ldapctrl is not bound yet\n\r\n";
constexpr const char kAborted[] = "search aborted\n\r\n";
constexpr const char kDoSearchFailed[] = "qrv_ldap_ctrl_do_search() failed\r\n";
constexpr const char kIterFailed[] = "qrv_hash_iter_construct() failed\r\n";
constexpr const char kMergeFailed[] = "qrv_ldap_ctrl_merge_objs() failed\r\n";
constexpr uint32_t kSearchErrSize = 256;
constexpr int32_t kScopeBase = 0;
constexpr int32_t kScopeSubtree = 2;

// The first pass also reads the groups' modify times, so that the run after it can already
// tell unchanged groups from changed ones.
const uint32_t kGroupKindsWithMembers[] = {QRV_LDAP_GROUP_NAME_ATTR, QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR,
                                           QRV_LDAP_GROUP_EMAIL_ATTR, QRV_LDAP_GROUP_MEMBER_ATTR,
                                           QRV_LDAP_LAST_MODIFY_TIME_ATTR};
const uint32_t kGroupKinds[] = {QRV_LDAP_GROUP_NAME_ATTR, QRV_LDAP_LAST_MODIFY_TIME_ATTR,
                                QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR, QRV_LDAP_GROUP_EMAIL_ATTR};
const uint32_t kUserKinds[] = {QRV_LDAP_USER_NAME_ATTR, QRV_LDAP_ALT_USER_NAME_1_ATTR,
                               QRV_LDAP_ALT_USER_NAME_2_ATTR, QRV_LDAP_ALT_USER_NAME_3_ATTR,
                               QRV_LDAP_PRIMARY_GROUP_ID_ATTR, QRV_LDAP_LAST_MODIFY_TIME_ATTR,
                               QRV_LDAP_USER_EMAIL_ATTR};

// What an engine search hands to the layer's callbacks: the entry callback with its own
// argument, and the stop flag for the abort test.
struct SearchArg {
    qrv_ldap_entry_fn cb;
    void* arg;
    const std::atomic<uint32_t>* stop;
};

int SearchEntry(qrv_ldap* conn, const qrv_ldap_entry* entry, void* a)
{
    auto* s = static_cast<SearchArg*>(a);
    return s->cb(conn, entry, s->arg);
}

int SearchAbort(void* a)
{
    return qrv_ldap_ctrl_stopped(static_cast<SearchArg*>(a)->stop) ? 1 : 0;
}

uint32_t Seconds(time_t since)
{
    time_t now = time(nullptr);
    return now > since ? static_cast<uint32_t>(now - since) : 0;
}

int CompareMembers(const void* a, const void* b)
{
    const auto* x = static_cast<const qrv_ldap_member*>(a);
    const auto* y = static_cast<const qrv_ldap_member*>(b);
    return strcmp(x->m_value ? x->m_value : "", y->m_value ? y->m_value : "");
}

void DropMember(void* arg, void* elem)
{
    auto* m = static_cast<qrv_ldap_member*>(elem);
    if (m->m_value)
        qrv_str_free(static_cast<qrv_alloc_stats*>(arg), m->m_value);
    m->m_value = nullptr;
}

// Seconds between the run that first saw the newest modify time and one whose reads settle it:
// one for the rest of that second on the directory's clock, one for rounding.
constexpr int64_t kSettleSeconds = 2;

int64_t SteadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the deletion check listed users that the merged table does not hold: a user that an
// earlier check missed once (a replica that lagged behind) was dropped then, and an incremental
// search, which reads only what changed since, would never read it again.
bool UsersMissing(qrv_hash* objs, const qrv_ldap_dn_set& present)
{
    size_t held = 0;
    for (uint32_t b = 0; b < objs->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = objs->m_buckets[b]; e; e = e->m_next) {
            const qrv_ldap_obj* o;
            memcpy(&o, qrv_hash_entry_value(e), sizeof o);
            if (o && (o->m_type & QRV_LDAP_TYPE_USER) && present.Contains(o->m_dn))
                ++held;
        }
    }
    if (held >= present.Size())
        return false;
    KA_LOG_WARN("%u users listed by the directory are not held; the next run reads every user\r\n",
                static_cast<unsigned>(present.Size() - held));
    return true;
}

void DropKeptTables(qrv_ldap_ctrl* ctrl)
{
    qrv_ldap_ctrl_obj_table_free(ctrl->m_objs);
    ctrl->m_objs = nullptr;
    if (ctrl->m_names) {
        qrv_hash_destruct(ctrl->m_names);
        ctrl->m_names = nullptr;
    }
}

}  // namespace

std::vector<qrv_ldap_obj*> qrv_ldap_ctrl_obj_list(qrv_hash* objs)
{
    std::vector<qrv_ldap_obj*> out;
    if (!objs)
        return out;
    out.reserve(objs->m_count);
    for (uint32_t b = 0; b < objs->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = objs->m_buckets[b]; e; e = e->m_next) {
            qrv_ldap_obj* obj;
            memcpy(&obj, qrv_hash_entry_value(e), sizeof obj);
            if (obj)
                out.push_back(obj);
        }
    }
    return out;
}

int qrv_ldap_ctrl_do_search_cb(qrv_ldap_ctrl* ctrl, const char* base, const char* filter, char** attrs,
                               int32_t scope, qrv_ldap_entry_fn cb, void* arg,
                               const std::atomic<uint32_t>* stop, bool missingBaseOk)
{
    if (!ctrl->m_conn) {
        KA_LOG_ERROR(kNotBound);
        return QRV_LDAP_NOT_CONNECTED;
    }
    SearchArg sa{cb, arg, stop};
    qrv_ldap_search_params p{};
    p.m_base = base ? base : (ctrl->m_base ? ctrl->m_base : "");
    p.m_filter = filter;
    p.m_attrs = attrs;
    p.m_entry_cb = SearchEntry;
    p.m_abort_cb = SearchAbort;
    p.m_cb_arg = &sa;
    p.m_scope = scope;
    p.m_timeout = ctrl->m_search_timelimit;
    p.m_page_size = ctrl->m_page_size;
    p.m_missing_base_ok = missingBaseOk ? 1 : 0;
    char err[kSearchErrSize] = {};
    int rc = qrv_ldap_do_search(ctrl->m_conn, &p, err, sizeof err);
    if (rc != 0) {
        KA_LOG_ERROR(kDoSearchFailed);
        KA_LOG_ERROR("search of '%s' (%s): %s\r\n", p.m_base, filter ? filter : "", err);
    }
    return rc;
}

int qrv_ldap_ctrl_do_search(qrv_ldap_ctrl* ctrl, const char* base, const char* filter, char** attrs,
                            int32_t scope, qrv_ldap_search_ctx* ctx, bool missingBaseOk)
{
    return qrv_ldap_ctrl_do_search_cb(ctrl, base, filter, attrs, scope, qrv_ldap_ctrl_entry_cb, ctx, ctx->m_abort,
                                      missingBaseOk);
}

// --- groups ----------------------------------------------------------------------------------

int qrv_ldap_ctrl_group_unchanged(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, uint32_t incremental,
                                  qrv_ldap_obj** kept)
{
    *kept = nullptr;
    if (group->m_members_read || group->m_unchanged)
        return 0;
    if (!incremental || !ctrl->m_objs || !group->m_modify_time[0])
        return 1;
    qrv_ldap_obj* old = qrv_ldap_ctrl_find_obj(ctrl->m_objs, group->m_dn);
    if (!old || !old->m_members_read)
        return 1;
    if (strcmp(old->m_modify_time, group->m_modify_time) != 0)
        return 1;
    if (ctrl->m_newest_seen[0] && !ctrl->m_newest_settled && strcmp(old->m_modify_time, ctrl->m_newest_seen) >= 0) {
        KA_LOG_DEBUG("group \"%s\" stamped in the newest second read: querying again\n\r\n", group->m_dn);
        return 1;
    }
    KA_LOG_DEBUG("group \"%s\" not changed\n\r\n", group->m_dn);
    group->m_unchanged = 1;
    *kept = old;
    return 0;
}

namespace {

// Reads one group's members (every range), without looking at its subgroups.
int ReadGroupMembers(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, char** member_attrs, qrv_ldap_search_ctx* ctx,
                     uint32_t* full_user_search)
{
    do {
        char* range = group->m_pending_range;
        char* one[2] = {range, nullptr};
        if (range) {
            group->m_pending_range = nullptr;
            KA_LOG_DEBUG("obj '%s' has more range '%s'\n\r\n", group->m_dn, range);
        }
        int rc = qrv_ldap_ctrl_do_search(ctrl, group->m_dn ? group->m_dn : nullptr, nullptr,
                                         range ? one : member_attrs, kScopeBase, ctx);
        if (range)
            qrv_str_free(ctrl->m_alloc, range);
        if (rc != 0)
            return -1;
        if (ctrl->m_objs && !*full_user_search && !group->m_unchanged) {
            qrv_ldap_obj* old = qrv_ldap_ctrl_find_obj(ctrl->m_objs, group->m_dn);
            if (old && old->m_has_pg_members)
                *full_user_search = 1;
        }
    } while (!qrv_ldap_ctrl_stopped(ctx->m_abort) && group->m_pending_range);
    return qrv_ldap_ctrl_stopped(ctx->m_abort) ? -1 : 0;
}

}  // namespace

int qrv_ldap_ctrl_search_group_member(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, char** member_attrs,
                                      qrv_ldap_search_ctx* ctx, qrv_hash* objs, qrv_hash* names,
                                      uint32_t no_subgroups, uint32_t incremental, uint32_t* full_user_search)
{
    if (ReadGroupMembers(ctrl, group, member_attrs, ctx, full_user_search) != 0)
        return -1;
    if (no_subgroups)
        return 0;
    return qrv_ldap_ctrl_check_subgroups(ctrl, group, member_attrs, ctx, objs, names, incremental, full_user_search);
}

int qrv_ldap_ctrl_check_subgroups(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* group, char** member_attrs,
                                  qrv_ldap_search_ctx* ctx, qrv_hash* objs, qrv_hash* names,
                                  uint32_t incremental, uint32_t* full_user_search)
{
    // A work list in place of recursion: each group whose subgroups are to be checked. The
    // members-read and unchanged marks keep any group from being handled twice, so cycles end.
    std::vector<qrv_ldap_obj*> work{group};
    while (!work.empty()) {
        qrv_ldap_obj* g = work.back();
        work.pop_back();
        if (!g->m_members || g->m_members->m_count == 0) {
            KA_LOG_DEBUG("obj '%s' has no members\n\r\n", g->m_dn);
            continue;
        }
        KA_LOG_DEBUG("checking obj '%s' subgroups\n\r\n", g->m_dn);
        // The searches below may add members to this list: walk a copy of the values.
        std::vector<qrv_ldap_obj*> subs;
        for (uint32_t i = 0; i < g->m_members->m_count; ++i) {
            auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(g->m_members, i));
            if (!m->m_value)
                continue;
            qrv_ldap_obj* o = qrv_ldap_ctrl_find_obj(objs, m->m_value);
            if (!o)
                o = qrv_ldap_ctrl_find_member_obj(ctrl, m, names, objs);
            if (o && (o->m_type & QRV_LDAP_TYPE_GROUP))
                subs.push_back(o);
        }
        for (qrv_ldap_obj* sub : subs) {
            if (qrv_ldap_ctrl_stopped(ctx->m_abort)) {
                KA_LOG_WARN(kAborted);
                return -1;
            }
            qrv_ldap_obj* kept = nullptr;
            if (qrv_ldap_ctrl_group_unchanged(ctrl, sub, incremental, &kept)) {
                KA_LOG_DEBUG("querying group \"%s\" members\n\r\n", sub->m_dn);
                sub->m_members_read = 1;
                if (ReadGroupMembers(ctrl, sub, member_attrs, ctx, full_user_search) != 0) {
                    KA_LOG_ERROR("qrv_ldap_ctrl_search_group_member(%s) failed\r\n", sub->m_dn);
                    return -1;
                }
                work.push_back(sub);
            } else if (kept) {
                work.push_back(kept);
            }
        }
    }
    return 0;
}

int qrv_ldap_ctrl_search_group(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                               qrv_hash* names, uint32_t incremental, uint32_t* full_user_search)
{
    if (!ctrl->m_conn) {
        KA_LOG_ERROR(kNotBound);
        return -1;
    }
    qrv_alloc_stats* st = ctrl->m_alloc;
    char* classes = qrv_ldap_ctrl_get_objectclass_filter(ctrl, QRV_LDAP_GROUP_OBJECTCLASS);
    if (!classes) {
        KA_LOG_ERROR("qrv_ldap_ctrl_get_objectclass_filter(%s) failed\r\n",
                     qrv_ldap_conf_table[QRV_LDAP_GROUP_OBJECTCLASS].m_key);
        return -1;
    }
    const char* parts[2] = {classes, ctrl->m_group_filter};
    char* filter = nullptr;
    uint32_t filterLen = 0;
    if (qrv_ldap_get_search_filter(st, parts, ctrl->m_group_filter ? 2 : 1, &filter, &filterLen) != 0) {
        KA_LOG_ERROR("qrv_ldap_get_search_filter(%s, %s, %s) failed\r\n", classes,
                     ctrl->m_group_filter ? ctrl->m_group_filter : "", "");
        qrv_str_free(st, classes);
        return -1;
    }
    const bool hasInclude = ctrl->m_include && ctrl->m_include->m_count;
    const uint32_t firstPass = !hasInclude && !incremental ? 1 : 0;
    qrv_vector* attrVec = nullptr;
    char** attrs = nullptr;
    int rc = -1;
    qrv_ldap_search_ctx ctx{};
    ctx.m_ctrl = ctrl;
    ctx.m_objs = objs;
    ctx.m_names = names;
    ctx.m_type = QRV_LDAP_TYPE_GROUP;
    ctx.m_read_members = firstPass;
    ctx.m_abort = stop;
    char** memberAttrs = nullptr;
    if (firstPass ? qrv_ldap_ctrl_get_search_attrs(ctrl, kGroupKindsWithMembers, 5, &attrVec, &attrs)
                  : qrv_ldap_ctrl_get_search_attrs(ctrl, kGroupKinds, 4, &attrVec, &attrs)) {
        KA_LOG_ERROR("qrv_ldap_ctrl_get_group_search_attrs() failed\r\n");
        goto done;
    }
    ctx.m_track_newest = 1;
    if (qrv_ldap_ctrl_do_search(ctrl, nullptr, filter, attrs, kScopeSubtree, &ctx) != 0)
        goto done;
    qrv_snprintf(ctrl->m_run_group_newest, sizeof ctrl->m_run_group_newest, "%s", ctx.m_newest);
    ctx.m_track_newest = 0;
    ctx.m_read_members = 1;
    memberAttrs = qrv_ldap_ctrl_get_query_attrs(ctrl, QRV_LDAP_GROUP_MEMBER_ATTR);
    if (!memberAttrs) {
        KA_LOG_ERROR("qrv_ldap_ctrl_get_query_attrs() failed\r\n");
        goto done;
    }
    for (qrv_ldap_obj* obj : qrv_ldap_ctrl_obj_list(objs)) {
        if (qrv_ldap_ctrl_stopped(stop)) {
            KA_LOG_WARN(kAborted);
            goto done;
        }
        if (!(obj->m_type & QRV_LDAP_TYPE_GROUP))
            continue;
        if (hasInclude && !qrv_hash_find(ctrl->m_include, obj->m_dn, static_cast<uint32_t>(strlen(obj->m_dn) + 1))) {
            KA_LOG_DEBUG("group \"%s\" not included\n\r\n", obj->m_dn);
            obj->m_excluded = 1;
            continue;
        }
        if (obj->m_members_read)
            continue;
        if (firstPass && !obj->m_pending_range) {
            obj->m_members_read = 1;
            continue;
        }
        qrv_ldap_obj* kept = nullptr;
        if (obj->m_pending_range || qrv_ldap_ctrl_group_unchanged(ctrl, obj, incremental, &kept)) {
            obj->m_members_read = 1;
            KA_LOG_DEBUG("querying group \"%s\" members\n\r\n", obj->m_dn);
            if (qrv_ldap_ctrl_search_group_member(ctrl, obj, memberAttrs, &ctx, objs, names, firstPass, incremental,
                                                  full_user_search) != 0) {
                KA_LOG_ERROR("qrv_ldap_ctrl_search_group_member(%s) failed\r\n", obj->m_dn);
                goto done;
            }
        } else if (kept) {
            if (qrv_ldap_ctrl_check_subgroups(ctrl, kept, memberAttrs, &ctx, objs, names, incremental,
                                              full_user_search) != 0) {
                KA_LOG_ERROR("qrv_ldap_ctrl_check_subgroups(%s) failed\r\n", obj->m_dn);
                goto done;
            }
        }
    }
    rc = 0;
done:
    if (attrVec)
        qrv_ldap_ctrl_str_vec_free(attrVec);
    if (filterLen)
        qrv_str_free(st, filter);
    qrv_str_free(st, classes);
    return rc;
}

// --- users -----------------------------------------------------------------------------------

bool qrv_ldap_ctrl_next_second(const char* stamp, char* out, size_t size)
{
    constexpr size_t kDigits = 14;  // YYYYMMDDHHMMSS
    if (!stamp)
        return false;
    int v[kDigits];
    for (size_t i = 0; i < kDigits; ++i) {
        if (stamp[i] < '0' || stamp[i] > '9')
            return false;
        v[i] = stamp[i] - '0';
    }
    const char* rest = stamp + kDigits;
    const size_t fraction = (*rest == '.' || *rest == ',') ? 1 + strspn(rest + 1, "0123456789") : 0;
    if (fraction == 1)
        return false;
    const char* zone = rest + fraction;
    const bool zoneOk = !*zone || strcmp(zone, "Z") == 0 ||
                        ((zone[0] == '+' || zone[0] == '-') && strlen(zone) == 5 && strspn(zone + 1, "0123456789") == 4);
    if (!zoneOk)
        return false;
    struct tm t{};
    t.tm_year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3] - 1900;
    t.tm_mon = v[4] * 10 + v[5] - 1;
    t.tm_mday = v[6] * 10 + v[7];
    t.tm_hour = v[8] * 10 + v[9];
    t.tm_min = v[10] * 10 + v[11];
    t.tm_sec = v[12] * 10 + v[13];
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60)
        return false;
    // The calendar alone: the zone stays as written. A date that is no date (a 31st of
    // February, a leap second) does not come back as written: no next second is made of it.
    const struct tm asRead = t;
    const time_t next = timegm(&t) + 1;
    struct tm n{};
    if (t.tm_year != asRead.tm_year || t.tm_mon != asRead.tm_mon || t.tm_mday != asRead.tm_mday ||
        t.tm_hour != asRead.tm_hour || t.tm_min != asRead.tm_min || t.tm_sec != asRead.tm_sec ||
        !gmtime_r(&next, &n) || n.tm_year + 1900 > 9999)
        return false;
    const size_t need = kDigits + fraction + strlen(zone) + 1;
    if (need > size)
        return false;
    snprintf(out, size, "%04d%02d%02d%02d%02d%02d", n.tm_year + 1900, n.tm_mon + 1, n.tm_mday, n.tm_hour, n.tm_min,
             n.tm_sec);
    if (fraction) {
        out[kDigits] = rest[0];
        memset(out + kDigits + 1, '0', fraction - 1);
    }
    memcpy(out + kDigits + fraction, zone, strlen(zone) + 1);
    return true;
}

namespace {

// The filter of the user search: the user classes, the user filter and, when given, the
// modify-time term. Empty on failure (logged).
std::string UserFilter(qrv_ldap_ctrl* ctrl, const char* since)
{
    qrv_alloc_stats* st = ctrl->m_alloc;
    char* classes = qrv_ldap_ctrl_get_objectclass_filter(ctrl, QRV_LDAP_USER_OBJECTCLASS);
    if (!classes)
        return std::string();
    const char* parts[3];
    uint32_t count = 0;
    parts[count++] = classes;
    if (ctrl->m_user_filter)
        parts[count++] = ctrl->m_user_filter;
    if (since)
        parts[count++] = since;
    char* filter = nullptr;
    uint32_t filterLen = 0;
    std::string out;
    if (qrv_ldap_get_search_filter(st, parts, count, &filter, &filterLen) != 0) {
        KA_LOG_ERROR("qrv_ldap_get_search_filter(%s, %s, %s) failed\r\n", classes,
                     ctrl->m_user_filter ? ctrl->m_user_filter : "", since ? since : "");
    } else {
        out = filter;
    }
    if (filterLen)
        qrv_str_free(st, filter);
    qrv_str_free(st, classes);
    return out;
}

int PresentUser(qrv_ldap*, const qrv_ldap_entry* entry, void* arg)
{
    char dn[QRV_LDAP_DN_SIZE];
    if (entry->m_dn.empty() || qrv_ldap_ctrl_normalize_dn(entry->m_dn, dn) == 0)
        return 0;
    static_cast<qrv_ldap_dn_set*>(arg)->Insert(dn);
    return 0;
}

}  // namespace

namespace {

char kNoAttrs[] = "1.1";

// The presence search of an incremental run, made on a connection of its own while the run's
// group and user searches go on, so that its time (mostly the server's) hides behind theirs.
// Everything it needs is copied on the run's thread (which holds the engine lock); the thread
// uses only the copies, its own connection and statistics. The destructor cancels a search
// still going and joins the thread.
class PresenceCheck {
public:
    PresenceCheck(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop)
        : m_server(ctrl->m_server), m_bind(ctrl->m_bind), m_memory(ctrl->m_memory),
          m_base(ctrl->m_base ? ctrl->m_base : ""), m_filter(UserFilter(ctrl, nullptr)),
          m_timeout(ctrl->m_search_timelimit), m_page_size(ctrl->m_page_size), m_stop(stop)
    {
        m_server.m_abort_cb = Abort;
        m_server.m_abort_arg = this;
        // The server the run's connection reached, not whichever one its name gives now: the
        // check must see the directory the run reads.
        m_server.m_connect_address = nullptr;
        if (ctrl->m_conn && qrv_ldap_peer_address(ctrl->m_conn, m_address, sizeof m_address) == 0)
            m_server.m_connect_address = m_address;
        if (ctrl->m_objs)
            m_present.Reserve(ctrl->m_objs->m_count);
        if (m_filter.empty())
            return;
        m_thread = kestrin::Thread::Start([this] { m_rc = Run(); });
        if (!m_thread) {
            // Finish then fails, and the run makes the search on its own connection.
            KA_LOG_WARN("presence search thread cannot be started: %s\r\n",
                        kestrin::ErrorText(kestrin::GetLastError()).c_str());
        }
    }
    ~PresenceCheck()
    {
        m_cancel = 1;
        m_thread.reset();  // joins
    }
    PresenceCheck(const PresenceCheck&) = delete;
    PresenceCheck& operator=(const PresenceCheck&) = delete;

    // Waits for the search: 0 with the set, or -1.
    int Finish()
    {
        if (!m_thread)
            return -1;
        m_thread.reset();  // joins
        return m_rc;
    }
    const qrv_ldap_dn_set& Present() const { return m_present; }

private:
    static int OnEntry(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg)
    {
        return PresentUser(conn, entry, &static_cast<PresenceCheck*>(arg)->m_present);
    }
    static int Abort(void* arg)
    {
        auto* self = static_cast<PresenceCheck*>(arg);
        return self->m_cancel.load() || qrv_ldap_ctrl_stopped(self->m_stop) ? 1 : 0;
    }
    int Run()
    {
        char err[kSearchErrSize] = {};
        qrv_ldap* conn = m_memory ? qrv_ldap_init_memory(&m_stats, m_memory)
                                  : qrv_ldap_init(&m_stats, &m_server, &m_bind, err);
        if (!conn || qrv_ldap_bind(conn, &m_bind, err) != 0) {
            KA_LOG_WARN("presence search: no second connection (%s)\r\n", err);
            qrv_ldap_free(conn);
            return -1;
        }
        char* attrs[] = {kNoAttrs, nullptr};
        qrv_ldap_search_params p{};
        p.m_base = m_base.c_str();
        p.m_filter = m_filter.c_str();
        p.m_attrs = attrs;
        p.m_entry_cb = OnEntry;
        p.m_abort_cb = Abort;
        p.m_cb_arg = this;
        p.m_scope = kScopeSubtree;
        p.m_timeout = m_timeout;
        p.m_page_size = m_page_size;
        int rc = qrv_ldap_do_search(conn, &p, err, sizeof err);
        if (rc != 0)
            KA_LOG_ERROR("presence search of '%s' (%s): %s\r\n", p.m_base, p.m_filter, err);
        qrv_ldap_free(conn);
        return rc == 0 ? 0 : -1;
    }

    qrv_alloc_stats m_stats{};
    char m_address[64] = {};  // the run's server, numeric
    qrv_ldap_server m_server;
    qrv_ldap_bind_info m_bind;
    const qrv_ldap_mem_dir* m_memory;
    std::string m_base;
    std::string m_filter;
    int32_t m_timeout;
    uint32_t m_page_size;
    const std::atomic<uint32_t>* m_stop;
    std::atomic<uint32_t> m_cancel{0};
    qrv_ldap_dn_set m_present;
    int m_rc = -1;  // written by the thread, read after the join
    std::unique_ptr<kestrin::Thread> m_thread;
};

}  // namespace

int qrv_ldap_ctrl_search_present_users(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop,
                                       qrv_ldap_dn_set* out)
{
    out->Clear();
    if (!ctrl->m_conn) {
        KA_LOG_ERROR(kNotBound);
        return -1;
    }
    const std::string filter = UserFilter(ctrl, nullptr);
    if (filter.empty())
        return -1;
    char* attrs[] = {kNoAttrs, nullptr};
    KA_LOG_VERBOSE("searching present users: filter '%s'\n\r\n", filter.c_str());
    if (ctrl->m_objs)
        out->Reserve(ctrl->m_objs->m_count);
    return qrv_ldap_ctrl_do_search_cb(ctrl, nullptr, filter.c_str(), attrs, kScopeSubtree, PresentUser, out, stop) == 0
               ? 0 : -1;
}

int qrv_ldap_ctrl_search_user(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                              qrv_hash* names, uint32_t incremental, char* newest)
{
    newest[0] = '\0';
    if (!ctrl->m_conn) {
        KA_LOG_ERROR(kNotBound);
        return -1;
    }
    char since[64];
    bool withSince = false;
    qrv_vector* modAttr = ctrl->m_attrs[QRV_LDAP_LAST_MODIFY_TIME_ATTR];
    if (incremental && ctrl->m_last_modify[0] && modAttr && modAttr->m_count) {
        // Users of the newest second are read again by every run until that second is
        // settled; after that, they were all read after it ended (the run that settled it read
        // them), and reading them again would only repeat what the kept objects hold.
        char next[QRV_LDAP_MODIFY_TIME_SIZE];
        const bool settled = ctrl->m_newest_settled && strcmp(ctrl->m_last_modify, ctrl->m_newest_seen) <= 0 &&
                             qrv_ldap_ctrl_next_second(ctrl->m_last_modify, next, sizeof next);
        qrv_snprintf(since, sizeof since, "(%s>=%s)", static_cast<char**>(modAttr->m_data)[0],
                     settled ? next : ctrl->m_last_modify);
        withSince = true;
    }
    const std::string filterText = UserFilter(ctrl, withSince ? since : nullptr);
    if (filterText.empty())
        return -1;
    const char* filter = filterText.c_str();
    int rc = -1;
    qrv_vector* attrVec = nullptr;
    char** attrs = nullptr;
    if (qrv_ldap_ctrl_get_search_attrs(ctrl, kUserKinds, 7, &attrVec, &attrs) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_get_user_search_attrs() failed\r\n");
    } else {
        KA_LOG_VERBOSE("searching user: filter '%s'\n\r\n", filter);
        qrv_ldap_search_ctx ctx{};
        ctx.m_ctrl = ctrl;
        ctx.m_objs = objs;
        ctx.m_names = names;
        ctx.m_type = QRV_LDAP_TYPE_USER;
        ctx.m_track_newest = 1;
        ctx.m_abort = stop;
        if (qrv_ldap_ctrl_do_search(ctrl, nullptr, filter, attrs, kScopeSubtree, &ctx) == 0) {
            qrv_snprintf(newest, QRV_LDAP_MODIFY_TIME_SIZE, "%s", ctx.m_newest);
            rc = 0;
        }
        qrv_ldap_ctrl_str_vec_free(attrVec);
    }
    return rc;
}

// --- incremental merge -----------------------------------------------------------------------

namespace {

qrv_ldap_obj* ObjOf(qrv_hash_entry* e)
{
    qrv_ldap_obj* obj;
    memcpy(&obj, qrv_hash_entry_value(e), sizeof obj);
    return obj;
}

void SetObj(qrv_hash_entry* e, qrv_ldap_obj* obj)
{
    memcpy(qrv_hash_entry_value(e), &obj, sizeof obj);
}

bool StillPresent(const qrv_ldap_dn_set* present, const qrv_ldap_obj* obj)
{
    return present && present->Contains(obj->m_dn);
}

// Drops the entries of a name table whose DN has no object in objs (the names of users that
// were dropped).
void DropNamesWithoutObject(qrv_hash* names, qrv_hash* objs)
{
    for (uint32_t b = 0; b < names->m_nbuckets; ++b) {
        qrv_hash_entry** link = &names->m_buckets[b];
        while (qrv_hash_entry* e = *link) {
            const char* dn = static_cast<const char*>(qrv_hash_entry_value(e));
            if (e->m_value_len && qrv_hash_find(objs, dn, e->m_value_len)) {
                link = &e->m_next;
                continue;
            }
            qrv_hash_free_entry(names, e, link);
        }
    }
}

// The run's tables take in what the kept tables hold that the run did not read. *dropped
// counts the kept users left behind. 0 or -1.
int MergeIntoRun(qrv_ldap_ctrl* ctrl, qrv_hash* objs, qrv_hash* names,
                 const qrv_ldap_dn_set* present, uint32_t* dropped)
{
    // Users the incremental user search did not return stay known while the directory still
    // holds them.
    for (uint32_t b = 0; b < ctrl->m_objs->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = ctrl->m_objs->m_buckets[b]; e; e = e->m_next) {
            qrv_ldap_obj* old;
            memcpy(&old, qrv_hash_entry_value(e), sizeof old);
            if (!old || old->m_type != QRV_LDAP_TYPE_USER)
                continue;
            const uint32_t len = static_cast<uint32_t>(strlen(old->m_dn) + 1);
            if (qrv_hash_find(objs, old->m_dn, len))
                continue;
            if (!StillPresent(present, old)) {
                ++*dropped;
                continue;  // freed with the kept table
            }
            if (qrv_hash_insert(objs, old->m_dn, len, &old, sizeof old) != 0) {
                KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", old->m_dn);
                return -1;
            }
            qrv_ldap_obj* none = nullptr;
            memcpy(qrv_hash_entry_value(e), &none, sizeof none);  // moved: the kept table no longer owns it
        }
    }
    if (ctrl->m_names) {
        qrv_hash_iter* it = qrv_hash_iter_construct(ctrl->m_names);
        if (!it) {
            KA_LOG_ERROR(kIterFailed);
            return -1;
        }
        const void* key;
        uint32_t klen;
        void* value;
        uint32_t vlen;
        int rc = 0;
        while (qrv_hash_iter_next(it, &key, &klen, &value, &vlen)) {
            if (qrv_hash_find(names, key, klen))
                continue;
            if (qrv_hash_insert(names, key, klen, value, vlen) != 0) {
                KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", static_cast<const char*>(key) + 1);
                rc = -1;
                break;
            }
        }
        qrv_hash_iter_destruct(it);
        if (rc != 0)
            return -1;
    }
    return 0;
}

// The kept tables take in what the run read instead, and the tables then change places: the
// same result, for work in proportion to what the run read rather than to all that is kept.
// The run's table ends up holding the kept objects the run's replaced (freed with it). Every
// object stays in exactly one of the two tables at every step, so a failure frees each once.
// Kept users stay for DropAbsentUsers to check; merge->m_kept_users receives them. 0 or -1.
int MergeIntoKept(qrv_ldap_ctrl* ctrl, qrv_hash** objs, qrv_hash** names, qrv_ldap_merge* merge)
{
    qrv_hash* kept = ctrl->m_objs;
    // Kept objects other than users that the run does not read again are not carried over.
    std::vector<qrv_ldap_obj*> others;
    merge->m_kept_users.clear();
    merge->m_kept_users.reserve(kept->m_count);
    for (uint32_t b = 0; b < kept->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = kept->m_buckets[b]; e; e = e->m_next) {
            qrv_ldap_obj* old = ObjOf(e);
            if (!old)
                continue;
            if (old->m_type == QRV_LDAP_TYPE_USER)
                merge->m_kept_users.push_back(old);
            else
                others.push_back(old);
        }
    }
    qrv_hash* run = *objs;
    for (uint32_t b = 0; b < run->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = run->m_buckets[b]; e; e = e->m_next) {
            qrv_ldap_obj* obj = ObjOf(e);
            if (!obj)
                continue;
            qrv_hash_entry** link = nullptr;
            qrv_hash_entry* k = qrv_hash_find_slot(kept, qrv_hash_entry_key(e), e->m_key_len, &link);
            if (k) {
                SetObj(e, ObjOf(k));
                SetObj(k, obj);
                continue;
            }
            if (qrv_hash_insert_at(kept, link, qrv_hash_entry_key(e), e->m_key_len, &obj, sizeof obj) != 0) {
                KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", obj->m_dn);
                return -1;
            }
            SetObj(e, nullptr);
        }
    }
    for (qrv_ldap_obj* old : others) {
        qrv_hash_entry** link = nullptr;
        const uint32_t len = static_cast<uint32_t>(strlen(old->m_dn) + 1);
        qrv_hash_entry* k = qrv_hash_find_slot(kept, old->m_dn, len, &link);
        if (!k || ObjOf(k) != old)
            continue;  // replaced by the run's object of the same DN
        qrv_hash_free_entry(kept, k, link);
        qrv_ldap_ctrl_obj_free(ctrl->m_alloc, old);
    }
    if (ctrl->m_names) {
        for (uint32_t b = 0; b < (*names)->m_nbuckets; ++b) {
            for (qrv_hash_entry* e = (*names)->m_buckets[b]; e; e = e->m_next) {
                if (qrv_hash_insert(ctrl->m_names, qrv_hash_entry_key(e), e->m_key_len, qrv_hash_entry_value(e),
                                    e->m_value_len) != 0) {
                    KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", reinterpret_cast<const char*>(qrv_hash_entry_key(e)) + 1);
                    return -1;
                }
            }
        }
        std::swap(*names, ctrl->m_names);
    }
    std::swap(*objs, ctrl->m_objs);
    return 0;
}

// After MergeIntoKept: the kept users the directory no longer holds leave the merged table
// (objs), unless the run read them again (then the run's object took their place).
void DropAbsentUsers(qrv_ldap_ctrl* ctrl, qrv_hash* objs, const qrv_ldap_dn_set* present,
                     const std::vector<qrv_ldap_obj*>& keptUsers, uint32_t* dropped)
{
    for (qrv_ldap_obj* old : keptUsers) {
        if (StillPresent(present, old))
            continue;
        qrv_hash_entry** link = nullptr;
        const uint32_t len = static_cast<uint32_t>(strlen(old->m_dn) + 1);
        qrv_hash_entry* k = qrv_hash_find_slot(objs, old->m_dn, len, &link);
        if (!k || ObjOf(k) != old)
            continue;  // replaced by the run's object of the same DN
        ++*dropped;
        qrv_hash_free_entry(objs, k, link);
        qrv_ldap_ctrl_obj_free(ctrl->m_alloc, old);
    }
}

}  // namespace

int qrv_ldap_ctrl_merge_begin(qrv_ldap_ctrl* ctrl, qrv_hash** objs, qrv_hash** names, qrv_ldap_merge* merge)
{
    merge->m_kept_users.clear();
    merge->m_into_kept = false;
    qrv_alloc_stats* st = ctrl->m_alloc;
    for (qrv_ldap_obj* obj : qrv_ldap_ctrl_obj_list(*objs)) {
        if (!obj->m_unchanged)
            continue;
        qrv_ldap_obj* old = qrv_ldap_ctrl_find_obj(ctrl->m_objs, obj->m_dn);
        if (!old) {
            KA_LOG_ERROR("can't find old obj %s\n\r\n", obj->m_dn);
            return -1;
        }
        // Members gathered in this run join the kept list; the kept data then moves into the
        // run's object. (Members through primary groups are made when records are built.)
        if (obj->m_members && obj->m_members->m_count) {
            if (!old->m_members) {
                old->m_members = obj->m_members;
                obj->m_members = nullptr;
            } else {
                for (uint32_t i = 0; i < obj->m_members->m_count; ++i) {
                    auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(obj->m_members, i));
                    if (qrv_vector_add(old->m_members, m) != 0) {
                        KA_LOG_ERROR("qrv_vector_add() failed\r\n");
                        return -1;
                    }
                    m->m_value = nullptr;  // now owned by the kept list
                }
                obj->m_members->m_count = 0;
                qrv_vector_sort_uniq(old->m_members, CompareMembers, DropMember, st);
            }
        }
        old->m_unchanged = 0;
        std::swap(*obj, *old);
    }
    // Rebuilding the kept tables as the run's would spread them over the buckets their size
    // calls for; once the kept table has them, the run's objects move into it instead.
    if (ctrl->m_objs->m_nbuckets < qrv_ldap_ctrl_table_buckets(ctrl))
        return 0;  // the second step merges into the run's tables
    merge->m_into_kept = true;
    return MergeIntoKept(ctrl, objs, names, merge);
}

int qrv_ldap_ctrl_merge_end(qrv_ldap_ctrl* ctrl, qrv_hash** objs, qrv_hash** names, const qrv_ldap_dn_set* present,
                            qrv_ldap_merge* merge, uint32_t* dropped)
{
    *dropped = 0;
    if (merge->m_into_kept)
        DropAbsentUsers(ctrl, *objs, present, merge->m_kept_users, dropped);
    else if (MergeIntoRun(ctrl, *objs, *names, present, dropped) != 0)
        return -1;
    merge->m_kept_users.clear();
    if (*dropped) {
        KA_LOG_DEBUG("%u users no longer in the directory\n\r\n", *dropped);
        DropNamesWithoutObject(*names, *objs);
    }
    return 0;
}

// --- the run ---------------------------------------------------------------------------------

namespace {

// The bytes of the state digest, handed to MD5 in blocks rather than field by field (a run
// feeds millions of short fields).
class DigestStream {
public:
    explicit DigestStream(qrv_md5_ctx* md5) : m_md5(md5) {}
    ~DigestStream() { Flush(); }
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void Add(const void* data, size_t len)
    {
        if (m_used + len > sizeof m_buf) {
            Flush();
            if (len > sizeof m_buf) {
                qrv_md5_update(m_md5, data, static_cast<long>(len));
                return;
            }
        }
        memcpy(m_buf + m_used, data, len);
        m_used += len;
    }
    void Flush()
    {
        if (m_used)
            qrv_md5_update(m_md5, m_buf, static_cast<long>(m_used));
        m_used = 0;
    }

private:
    qrv_md5_ctx* m_md5;
    size_t m_used = 0;
    unsigned char m_buf[16384];
};

// Feeds one field into a digest so that no two different sequences of fields give the same
// bytes: a present text as "P", its bytes and its NUL; an absent one as "A".
void DigestText(DigestStream& out, const char* text)
{
    if (!text) {
        out.Add("A", 1);
        return;
    }
    out.Add("P", 1);
    out.Add(text, strlen(text) + 1);
}

void DigestCount(DigestStream& out, uint32_t count)
{
    uint8_t n[4];
    memcpy(n, &count, sizeof n);
    out.Add(n, sizeof n);
}

void DigestBytes(DigestStream& out, const void* data, uint32_t len)
{
    DigestCount(out, len);
    out.Add(data, len);
}

// A sort key of a text or key: its first 16 bytes as two numbers (zeros past its end), which
// order as the bytes do. Texts that differ within them are ordered without reading them again;
// only the others are compared in full.
struct SortKey {
    uint64_t hi;
    uint64_t lo;
    const void* item;

    SortKey(const void* bytes, size_t len, const void* it) : item(it)
    {
        unsigned char b[16] = {};
        memcpy(b, bytes, len < sizeof b ? len : sizeof b);
        memcpy(&hi, b, 8);
        memcpy(&lo, b + 8, 8);
        hi = __builtin_bswap64(hi);
        lo = __builtin_bswap64(lo);
    }
    // -1, 0 (to be compared in full) or 1.
    int Compare(const SortKey& o) const
    {
        if (hi != o.hi)
            return hi < o.hi ? -1 : 1;
        if (lo != o.lo)
            return lo < o.lo ? -1 : 1;
        return 0;
    }
};

}  // namespace

void qrv_ldap_ctrl_state_digest(qrv_hash* objs, qrv_hash* names, qrv_hash* pg, uint8_t out[16])
{
    qrv_md5_ctx md5;
    qrv_md5_init(&md5);
    {
        DigestStream stream(&md5);
        std::vector<SortKey> all;
        if (objs) {
            all.reserve(objs->m_count);
            for (uint32_t b = 0; b < objs->m_nbuckets; ++b) {
                for (qrv_hash_entry* e = objs->m_buckets[b]; e; e = e->m_next) {
                    const qrv_ldap_obj* o;
                    memcpy(&o, qrv_hash_entry_value(e), sizeof o);
                    if (o)
                        all.emplace_back(o->m_dn, strnlen(o->m_dn, 16), o);
                }
            }
        }
        std::sort(all.begin(), all.end(), [](const SortKey& a, const SortKey& b) {
            const int c = a.Compare(b);
            if (c != 0)
                return c < 0;
            return strcmp(static_cast<const qrv_ldap_obj*>(a.item)->m_dn, static_cast<const qrv_ldap_obj*>(b.item)->m_dn) < 0;
        });
        for (const SortKey& k : all) {
            const auto* o = static_cast<const qrv_ldap_obj*>(k.item);
            const uint8_t marks[2] = {o->m_type, o->m_excluded};
            stream.Add(marks, sizeof marks);
            // A user's primary group ID stands for its membership through it (the groups'
            // lists of such members are made only when records are built).
            for (const char* t : std::initializer_list<const char*>{o->m_dn, o->m_name, o->m_email, o->m_alt_name[0],
                                                                     o->m_alt_name[1], o->m_alt_name[2], o->m_pg_id})
                DigestText(stream, t);
            const uint32_t count = o->m_members ? o->m_members->m_count : 0;
            DigestCount(stream, count);
            for (uint32_t i = 0; i < count; ++i) {
                auto* m = static_cast<const qrv_ldap_member*>(qrv_vector_at(o->m_members, i));
                stream.Add(&m->m_kind, 1);
                DigestText(stream, m->m_value);
            }
        }
        // The tables' entries in key order, each table behind its count.
        auto digestTable = [&](qrv_hash* table) {
            all.clear();
            if (table) {
                all.reserve(table->m_count);
                for (uint32_t b = 0; b < table->m_nbuckets; ++b)
                    for (qrv_hash_entry* e = table->m_buckets[b]; e; e = e->m_next)
                        all.emplace_back(qrv_hash_entry_key(e), e->m_key_len, e);
            }
            std::sort(all.begin(), all.end(), [](const SortKey& a, const SortKey& b) {
                const int c = a.Compare(b);
                if (c != 0)
                    return c < 0;
                auto* x = static_cast<qrv_hash_entry*>(const_cast<void*>(a.item));
                auto* y = static_cast<qrv_hash_entry*>(const_cast<void*>(b.item));
                const int d = memcmp(qrv_hash_entry_key(x), qrv_hash_entry_key(y), std::min(x->m_key_len, y->m_key_len));
                return d != 0 ? d < 0 : x->m_key_len < y->m_key_len;
            });
            DigestCount(stream, static_cast<uint32_t>(all.size()));
            for (const SortKey& k : all) {
                auto* e = static_cast<qrv_hash_entry*>(const_cast<void*>(k.item));
                DigestBytes(stream, qrv_hash_entry_key(e), e->m_key_len);
                DigestBytes(stream, qrv_hash_entry_value(e), e->m_value_len);
            }
        };
        digestTable(names);
        // Which group each primary group ID names: a changed token changes no object.
        digestTable(pg);
    }
    qrv_md5_final(&md5, out);
}

int qrv_ldap_ctrl_query_group_membership(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop,
                                         qrv_vector** out, uint32_t force_full, uint32_t* unchanged)
{
    *out = nullptr;
    const bool reusable = unchanged && *unchanged;
    if (unchanged)
        *unchanged = 0;
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    if (!ctrl->m_conn) {
        KA_LOG_ERROR(kNotBound);
        return -1;
    }
    qrv_alloc_stats* st = ctrl->m_alloc;
    // Without keeping objects, the last run's tables stayed only for the records that borrowed
    // their texts; the caller freed those records before this run.
    if (!ctrl->m_keep_objs)
        DropKeptTables(ctrl);
    const uint32_t buckets = qrv_ldap_ctrl_table_buckets(ctrl);
    qrv_hash* objs = qrv_hash_construct(st, buckets, nullptr, nullptr);
    if (!objs) {
        KA_LOG_ERROR("qrv_hash_construct(hash_objects) failed\r\n");
        return -1;
    }
    qrv_hash* names = qrv_hash_construct(st, buckets, nullptr, nullptr);
    if (!names) {
        KA_LOG_ERROR("qrv_hash_construct(name_hash) failed\r\n");
        qrv_hash_destruct(objs);
        return -1;
    }
    // The primary-group table is made from this run's groups alone: a token or a DN that a
    // group deleted or changed since an earlier run left there names no group in this one.
    if (ctrl->m_pg) {
        qrv_hash_destruct(ctrl->m_pg);
        ctrl->m_pg = nullptr;
    }
    if (!qrv_ldap_ctrl_pg_table(ctrl)) {
        qrv_hash_destruct(objs);
        qrv_hash_destruct(names);
        return -1;
    }
    const bool hasInclude = ctrl->m_include && ctrl->m_include->m_count;
    const uint32_t incremental = !force_full && ctrl->m_objs && !hasInclude ? 1 : 0;
    qrv_vector* groups = nullptr;
    qrv_hash* oldObjs = nullptr;
    qrv_hash* oldNames = nullptr;
    char newest[QRV_LDAP_MODIFY_TIME_SIZE] = {};
    uint8_t digest[16] = {};
    bool digestDone = false;
    const int64_t runStart = SteadySeconds();
    ctrl->m_run_group_newest[0] = '\0';
    // Users that the last deletion check listed but the run did not hold are read with every
    // other user.
    uint32_t fullUsers = incremental && ctrl->m_users_missing ? 1 : 0;
    time_t t0 = time(nullptr);
    int rc = -1;
    // An incremental run learns of deleted users from a search of every user's DN, made on a
    // second connection while the group and user searches run.
    std::unique_ptr<PresenceCheck> presence;
    if (incremental && !fullUsers)
        presence = std::make_unique<PresenceCheck>(ctrl, stop);

    if (hasInclude && !ctrl->m_limited_off) {
        if (!ctrl->m_is_ad && qrv_ldap_ctrl_search_user(ctrl, stop, objs, names, 0, newest) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_search_user() failed\r\n");
            goto fail_run_tables;
        }
        if (qrv_ldap_ctrl_query_limited_groups(ctrl, stop, objs, names) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_query_limited_groups() failed\r\n");
            goto fail_run_tables;
        }
        KA_LOG_DEBUG("search limited groups took %us\n\r\n", Seconds(t0));
    } else {
        if (qrv_ldap_ctrl_search_group(ctrl, stop, objs, names, incremental, &fullUsers) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_search_group() failed\r\n");
            goto fail_run_tables;
        }
        KA_LOG_DEBUG("search groups took %us\n\r\n", Seconds(t0));
        t0 = time(nullptr);
        if (qrv_ldap_ctrl_search_user(ctrl, stop, objs, names, incremental && !fullUsers ? 1 : 0, newest) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_search_user() failed\r\n");
            goto fail_run_tables;
        }
        KA_LOG_DEBUG("search users took %us\n\r\n", Seconds(t0));
    }
    if (incremental) {
        // The merge that does not depend on the presence search, and the digest of its result,
        // are made while that search goes on; the digest is made again only when users were
        // dropped.
        t0 = time(nullptr);
        const uint32_t oldCount = ctrl->m_objs->m_count;
        const uint32_t newCount = objs->m_count;
        qrv_ldap_merge merge;
        if (qrv_ldap_ctrl_merge_begin(ctrl, &objs, &names, &merge) != 0) {
            KA_LOG_ERROR(kMergeFailed);
            DropKeptTables(ctrl);
            goto fail_run_tables;
        }
        if (merge.m_into_kept) {
            qrv_ldap_ctrl_state_digest(objs, names, ctrl->m_pg, digest);
            digestDone = true;
        }
        // Users the incremental search did not read are carried over only while the directory
        // still holds them; after a full user search, the run has every one of them already.
        qrv_ldap_dn_set fallback;
        const qrv_ldap_dn_set* present = nullptr;
        if (fullUsers) {
            presence.reset();  // not needed: cancelled
        } else {
            const time_t t1 = time(nullptr);
            if (presence->Finish() == 0) {
                present = &presence->Present();
            } else if (qrv_ldap_ctrl_stopped(stop) ||
                       qrv_ldap_ctrl_search_present_users(ctrl, stop, &fallback) != 0) {
                // Without a second connection the search is made on the run's own.
                KA_LOG_ERROR("qrv_ldap_ctrl_search_present_users() failed\r\n");
                DropKeptTables(ctrl);  // half merged
                goto fail_run_tables;
            } else {
                present = &fallback;
            }
            KA_LOG_DEBUG("search present users (%u) took %us more\n\r\n", static_cast<unsigned>(present->Size()),
                         Seconds(t1));
        }
        uint32_t dropped = 0;
        if (qrv_ldap_ctrl_merge_end(ctrl, &objs, &names, present, &merge, &dropped) != 0) {
            KA_LOG_ERROR(kMergeFailed);
            DropKeptTables(ctrl);
            goto fail_run_tables;
        }
        if (dropped)
            digestDone = false;
        KA_LOG_DEBUG("merge objects (old %u new %u) took %us\n\r\n", oldCount, newCount, Seconds(t0));
        ctrl->m_users_missing = present && UsersMissing(objs, *present) ? 1 : 0;
    } else {
        ctrl->m_users_missing = 0;  // every user was read
    }

    t0 = time(nullptr);
    if (newest[0])
        qrv_snprintf(ctrl->m_last_modify, sizeof ctrl->m_last_modify, "%s", newest);
    {
        const char* seen =
            strcmp(ctrl->m_run_group_newest, ctrl->m_last_modify) > 0 ? ctrl->m_run_group_newest : ctrl->m_last_modify;
        const int64_t now = SteadySeconds();
        if (strcmp(seen, ctrl->m_newest_seen) != 0) {
            qrv_snprintf(ctrl->m_newest_seen, sizeof ctrl->m_newest_seen, "%s", seen);
            ctrl->m_newest_seen_at = now;
            ctrl->m_newest_settled = 0;
        } else if (!ctrl->m_newest_settled && runStart >= ctrl->m_newest_seen_at + kSettleSeconds) {
            // This run read every group stamped in the newest second again (see above).
            ctrl->m_newest_settled = 1;
        }
    }
    oldObjs = ctrl->m_objs;
    oldNames = ctrl->m_names;
    ctrl->m_objs = objs;
    ctrl->m_names = names;
    objs = nullptr;
    names = nullptr;

    // What the records are built from: when it equals what the caller's last records were
    // built from, the caller reuses what it made of them and no records are built.
    if (!digestDone)
        qrv_ldap_ctrl_state_digest(ctrl->m_objs, ctrl->m_names, ctrl->m_pg, digest);
    if (reusable && ctrl->m_records_digest_set && memcmp(digest, ctrl->m_records_digest, sizeof digest) == 0 &&
        !(ctrl->m_custom && ctrl->m_custom->m_count)) {
        KA_LOG_DEBUG("groups and users unchanged since the last run\n\r\n");
        *unchanged = 1;
        rc = 0;
        goto done;
    }
    if (qrv_ldap_ctrl_construct_groups(ctrl, stop, ctrl->m_objs, ctrl->m_names, &groups) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_construct_groups() failed\r\n");
        goto done;
    }
    if (ctrl->m_custom && ctrl->m_custom->m_count) {
        // A custom group that cannot be searched fails the run: a result published without it
        // would tell the firewalls that its members left it.
        qrv_vector* custom = nullptr;
        if (qrv_ldap_ctrl_query_custom_groups(ctrl, stop, ctrl->m_objs, &custom) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_query_custom_groups() failed\r\n");
            goto done;
        }
        int merged = qrv_ldap_ctrl_merge_custom_grps(ctrl, custom, &groups);
        qrv_ldap_ctrl_object_vec_free(custom);
        if (merged != 0) {
            KA_LOG_ERROR(kMergeFailed);
            DropKeptTables(ctrl);
            goto done;
        }
    }
    KA_LOG_DEBUG("expand groups took %us\n\r\n", Seconds(t0));
    if (groups) {
        qrv_ldap_ctrl_sort_groups(groups);
        for (uint32_t i = 0; i < groups->m_count; ++i) {
            auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
            g->m_query_name = qrv_strdup(st, ctrl->m_query_name);
            if (!g->m_query_name) {
                KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", ctrl->m_query_name);
                goto done;
            }
            qrv_ldap_ctrl_members_md5(g);
        }
    }
    // The records borrow the texts of the kept objects (qrv_ldap_user): the tables stay until
    // the next run or the engine's destruction even when objects are not kept.
    memcpy(ctrl->m_records_digest, digest, sizeof digest);
    ctrl->m_records_digest_set = 1;
    rc = 0;
done:
    qrv_ldap_ctrl_obj_table_free(oldObjs);
    if (oldNames)
        qrv_hash_destruct(oldNames);
    if (rc != 0) {
        qrv_ldap_ctrl_object_vec_free(groups);
        groups = nullptr;
    }
    *out = groups;
    return rc;

fail_run_tables:
    qrv_ldap_ctrl_obj_table_free(objs);
    qrv_hash_destruct(names);
    return -1;
}
