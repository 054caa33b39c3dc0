// Included groups, custom groups and the group records of a run.
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_entry.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_string.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

// Joined into every Active Directory user and subgroup search and into the custom-group searches.
// The outer negation keeps only entries whose userAccountControl does not pass the bitwise test on
// the value 2.
const char qrv_ldap_ad_active_filter[] = "(!(userAccountControl:1.2.840.113556.1.4.803:=2))";

namespace {

// Logged whenever the stop flag is seen. Each path that logs it then returns -1.
constexpr const char kAborted[] = "search aborted\n\r\n";
constexpr const char kDoSearchFailed[] = "qrv_ldap_ctrl_do_search() failed\r\n";
// LDAP search scopes. Base reads only the named entry, one level reads the entries directly
// beneath it, and subtree reads everything below the base.
constexpr int32_t kScopeBase = 0;
constexpr int32_t kScopeOneLevel = 1;
constexpr int32_t kScopeSubtree = 2;
// Caps the configured nesting limit. For example, m_nested_level 50 still gives a limit of 20
// levels below an included group.
constexpr int32_t kMaxNestedLevel = 20;
// Starting room of a group record's user vector. The record construction also uses it as the
// smallest room it asks for.
constexpr uint32_t kUsersRoom = 64;
constexpr uint32_t kSubgroupsRoom = 2;
constexpr uint32_t kMembersRoom = 8;
// Size of the error buffer that qrv_ldap_ctrl_search_custom_group_members writes into. Callers
// must pass at least this many bytes.
constexpr uint32_t kCustomErrSize = 1024;

// Attribute kinds read from a group entry. The count 4 is passed literally with this table, so the
// two must change together.
const uint32_t kGroupKinds[] = {QRV_LDAP_GROUP_NAME_ATTR, QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR,
                                QRV_LDAP_GROUP_EMAIL_ATTR, QRV_LDAP_GROUP_MEMBER_ATTR};
// Attribute kinds read from a user entry. The count 6 is passed literally with this table,
// wherever it is used.
const uint32_t kMemberUserKinds[] = {QRV_LDAP_USER_NAME_ATTR, QRV_LDAP_ALT_USER_NAME_1_ATTR,
                                     QRV_LDAP_ALT_USER_NAME_2_ATTR, QRV_LDAP_ALT_USER_NAME_3_ATTR,
                                     QRV_LDAP_PRIMARY_GROUP_ID_ATTR, QRV_LDAP_USER_EMAIL_ATTR};

// Whole seconds since `since`. A clock that stood still or went back gives 0, for example
// since=100 and now=97 gives 0.
uint32_t Seconds(time_t since)
{
    time_t now = time(nullptr);
    return now > since ? static_cast<uint32_t>(now - since) : 0;
}

// A search filter joined from parts; frees what the join allocated.
class Filter {
public:
    // Success depends only on the join returning 0. Callers check Ok() before they use Text().
    Filter(qrv_alloc_stats* st, const char* const* parts, uint32_t count) : m_st(st)
    {
        m_ok = qrv_ldap_get_search_filter(st, parts, count, &m_text, &m_len) == 0;
    }
    ~Filter()
    {
        // The text is freed only when the join reported a nonzero length.
        if (m_len)
            qrv_str_free(m_st, m_text);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    bool Ok() const { return m_ok; }
    const char* Text() const { return m_text; }

private:
    qrv_alloc_stats* m_st;
    char* m_text = nullptr;
    uint32_t m_len = 0;
    bool m_ok = false;
};

// Names of several kinds for one search; freed with the object.
class Attrs {
public:
    Attrs(qrv_ldap_ctrl* ctrl, const uint32_t* kinds, uint32_t count)
    {
        // Builds the NULL-terminated attribute name array for the given kinds. Ok() is false when
        // that fails, and Names() must not be used then.
        m_ok = qrv_ldap_ctrl_get_search_attrs(ctrl, kinds, count, &m_vec, &m_names) == 0;
    }
    ~Attrs()
    {
        if (m_vec)
            qrv_ldap_ctrl_str_vec_free(m_vec);
    }
    Attrs(const Attrs&) = delete;
    Attrs& operator=(const Attrs&) = delete;
    bool Ok() const { return m_ok; }
    char** Names() const { return m_names; }

private:
    qrv_vector* m_vec = nullptr;
    char** m_names = nullptr;
    bool m_ok = false;
};

// An accounted object-class filter of a kind.
class ClassFilter {
public:
    // Text() is null when no filter could be made. Every caller checks this before joining it.
    ClassFilter(qrv_ldap_ctrl* ctrl, uint32_t kind)
        : m_st(ctrl->m_alloc), m_text(qrv_ldap_ctrl_get_objectclass_filter(ctrl, kind))
    {
    }
    ~ClassFilter()
    {
        if (m_text)
            qrv_str_free(m_st, m_text);
    }
    ClassFilter(const ClassFilter&) = delete;
    ClassFilter& operator=(const ClassFilter&) = delete;
    const char* Text() const { return m_text; }

private:
    qrv_alloc_stats* m_st;
    char* m_text;
};

// Tolerates a null vector, so error paths can free it unconditionally.
void FreeStrVec(qrv_vector* vec)
{
    if (vec)
        qrv_ldap_free_attr_vec(vec);
}

// The key length counts the terminating NUL, as the include table's keys do. With no include
// table, no DN is included.
bool Included(qrv_ldap_ctrl* ctrl, const char* dn)
{
    return ctrl->m_include && qrv_hash_find(ctrl->m_include, dn, static_cast<uint32_t>(strlen(dn) + 1));
}

// Null sorts before any text, and two nulls compare equal. For example, (null, "a") gives -1 and
// ("a", null) gives 1.
int CompareText(const char* a, const char* b)
{
    if (!a || !b)
        return a ? 1 : (b ? -1 : 0);
    return strcmp(a, b);
}

// Comparator for qrv_vector_sort_uniq. Records with equal DNs count as repeats.
int CompareUsersByDn(const void* a, const void* b)
{
    return CompareText(static_cast<const qrv_ldap_user*>(a)->m_dn, static_cast<const qrv_ldap_user*>(b)->m_dn);
}

// Frees a record that sorting dropped or that could not be added. arg is the allocator stats.
void DropUser(void* arg, void* elem)
{
    qrv_ldap_ctrl_user_free(static_cast<qrv_alloc_stats*>(arg), static_cast<qrv_ldap_user*>(elem));
}

// Strict order by DN, then name, email and the three alternative names, with null first. The
// digest depends on this order, so a change here changes every group digest.
bool UserLess(const qrv_ldap_user& a, const qrv_ldap_user& b)
{
    int c = CompareText(a.m_dn, b.m_dn);
    if (c == 0)
        c = CompareText(a.m_name, b.m_name);
    if (c == 0)
        c = CompareText(a.m_email, b.m_email);
    for (int i = 0; c == 0 && i < 3; ++i)
        c = CompareText(a.m_alt_name[i], b.m_alt_name[i]);
    return c < 0;
}

// Copies of the member values of an object (searches may grow its member list meanwhile).
std::vector<std::string> MemberValues(const qrv_ldap_obj* obj)
{
    // Member entries with no value are left out.
    std::vector<std::string> out;
    if (!obj->m_members)
        return out;
    out.reserve(obj->m_members->m_count);
    for (uint32_t i = 0; i < obj->m_members->m_count; ++i) {
        auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(obj->m_members, i));
        if (m->m_value)
            out.emplace_back(m->m_value);
    }
    return out;
}

}  // namespace

// Letters, digits, space, comma, hyphen, dot, equals and underscore pass unchanged. Every other
// byte becomes a backslash and two uppercase hex digits, so "a(b)" becomes "a\28b\29" and "*"
// becomes "\2A". Multi-byte UTF-8 text is escaped byte by byte.
std::string qrv_ldap_ctrl_escape_dn(std::string_view dn)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(dn.size());
    for (unsigned char c : dn) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
            c == '-' || c == '.' || c == '=' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '\\';
            // High nibble first: for the byte 0x28, kHex[2] and kHex[8] give "28".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// --- the limited search ----------------------------------------------------------------------

int qrv_ldap_ctrl_search_single_group(qrv_ldap_ctrl* ctrl, const char* dn, char* token, qrv_hash* objs,
                                      qrv_hash* names, const std::atomic<uint32_t>* stop)
{
    // Cleared first, so the caller sees an empty token on every early return, including when the
    // group was read before. The member searches then leave out the primarygroupid alternative.
    token[0] = '\0';
    // A group whose members were read already, at any level, is not searched again.
    qrv_ldap_obj* obj = qrv_ldap_ctrl_find_obj(objs, dn);
    if (obj && obj->m_members_read) {
        KA_LOG_DEBUG("group '%s' is done before, skip\n\r\n", dn);
        return 0;
    }
    ClassFilter classes(ctrl, QRV_LDAP_GROUP_OBJECTCLASS);
    if (!classes.Text())
        return -1;
    const char* parts[2] = {classes.Text(), ctrl->m_group_filter};
    // The configured group filter is joined only when one is set. Otherwise the join has the class
    // filter alone.
    Filter filter(ctrl->m_alloc, parts, ctrl->m_group_filter ? 2 : 1);
    Attrs attrs(ctrl, kGroupKinds, 4);
    if (!filter.Ok() || !attrs.Ok())
        return -1;
    KA_LOG_DEBUG("querying group \"%s\"\n\r\n", dn);
    // Zero-initialized, so every context field not set below is null or 0.
    qrv_ldap_search_ctx ctx{};
    ctx.m_ctrl = ctrl;
    ctx.m_objs = objs;
    ctx.m_names = names;
    ctx.m_type = QRV_LDAP_TYPE_GROUP;
    ctx.m_read_members = 1;
    ctx.m_abort = stop;
    // The search writes the group's primaryGroupToken here. The buffer must hold
    // QRV_LDAP_TOKEN_SIZE bytes, as the caller's does.
    ctx.m_token = token;
    // An included group that does not exist is warned about below, not a failure.
    if (qrv_ldap_ctrl_do_search(ctrl, dn, filter.Text(), attrs.Names(), kScopeBase, &ctx, true) != 0)
        return -1;
    // Looked up again because the search may have just created the object.
    obj = qrv_ldap_ctrl_find_obj(objs, dn);
    if (!obj) {
        KA_LOG_WARN("failed to get group obj for '%s'\n\r\n", dn);
        return 0;
    }
    // Set here, so later calls for this DN return at the check above.
    obj->m_members_read = 1;
    // Ranged reads go through the same context. Detaching the caller's buffer keeps them from
    // writing a token.
    ctx.m_token = nullptr;
    const time_t t0 = time(nullptr);
    bool ranged = false;
    // Each ranged read may set a new pending range, as with "member;range=0-1499" followed by a
    // request for 1500-*. The loop ends when a read sets none, which happens on the last range,
    // marked "*", or on a range that does not follow.
    while (obj->m_pending_range) {
        if (qrv_ldap_ctrl_stopped(stop)) {
            KA_LOG_WARN(kAborted);
            return -1;
        }
        // Taken and cleared before the search, so the entry callback can store the next range. The
        // taken text is freed after the search, whatever its result.
        char* range = obj->m_pending_range;
        obj->m_pending_range = nullptr;
        KA_LOG_DEBUG("obj '%s' has more range '%s'\n\r\n", obj->m_dn, range);
        // A one-name, NULL-terminated attribute list that asks only for the pending range.
        char* one[2] = {range, nullptr};
        // Base scope on the group's own DN with no filter, so only this group's entry returns.
        int rc = qrv_ldap_ctrl_do_search(ctrl, obj->m_dn, nullptr, one, kScopeBase, &ctx);
        qrv_str_free(ctrl->m_alloc, range);
        if (rc != 0)
            return -1;
        ranged = true;
    }
    if (ranged)
        KA_LOG_DEBUG("search group '%s' took %us\n\r\n", obj->m_dn, Seconds(t0));
    return 0;
}

int qrv_ldap_ctrl_search_single_group_members(qrv_ldap_ctrl* ctrl, const char* dn, const char* token,
                                              qrv_hash* objs, qrv_hash* names,
                                              const std::atomic<uint32_t>* stop, qrv_vector* subgroups,
                                              uint32_t users)
{
    // users chooses between reading the group's users and reading its subgroups. The two calls
    // differ in class filter, attributes, object type and the subgroup vector.
    const char* kind = users ? "user" : "subgroup";
    ClassFilter classes(ctrl, users ? QRV_LDAP_USER_OBJECTCLASS : QRV_LDAP_GROUP_OBJECTCLASS);
    if (!classes.Text())
        return -1;
    // There are at most four parts: the class filter, the user filter, the active filter and the
    // membership test.
    const char* parts[4];
    uint32_t count = 0;
    parts[count++] = classes.Text();
    if (users && ctrl->m_user_filter)
        parts[count++] = ctrl->m_user_filter;
    std::string membership;
    if (ctrl->m_is_ad) {
        parts[count++] = qrv_ldap_ad_active_filter;
        const std::string escaped = qrv_ldap_ctrl_escape_dn(dn);
        if (escaped != dn)
            KA_LOG_DEBUG("dn escaped: \"%s\", original \"%s\"\n\r\n", escaped.c_str(), dn);
        // For example, DN "cn=a(b),dc=x" with token "1234" gives
        // "(|(primarygroupid=1234)(memberof=cn=a\28b\29,dc=x))". Without a token, only the
        // memberof test remains.
        if (token && token[0])
            membership = "(|(primarygroupid=" + std::string(token) + ")(memberof=" + escaped + "))";
        else
            membership = "(memberof=" + escaped + ")";
        // membership is declared before the Filter, so its text stays alive through the join.
        parts[count++] = membership.c_str();
    }
    Filter filter(ctrl->m_alloc, parts, count);
    static const uint32_t kSubgroupKinds[] = {QRV_LDAP_GROUP_NAME_ATTR, QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR,
                                              QRV_LDAP_GROUP_EMAIL_ATTR, QRV_LDAP_GROUP_MEMBER_ATTR};
    Attrs attrs(ctrl, users ? kMemberUserKinds : kSubgroupKinds, users ? 6 : 4);
    if (!filter.Ok() || !attrs.Ok())
        return -1;
    KA_LOG_DEBUG("searching %s: filter '%s'\n\r\n", kind, filter.Text());
    qrv_ldap_search_ctx ctx{};
    ctx.m_ctrl = ctrl;
    ctx.m_objs = objs;
    ctx.m_names = names;
    ctx.m_type = users ? QRV_LDAP_TYPE_USER : QRV_LDAP_TYPE_GROUP;
    ctx.m_abort = stop;
    // Only subgroup searches get the vector. The caller later reads its elements as DN strings.
    ctx.m_subgroups = users ? nullptr : subgroups;
    const time_t t0 = time(nullptr);
    // Active Directory: one subtree search from a null base finds every user or subgroup that
    // names this group.
    if (ctrl->m_is_ad) {
        if (qrv_ldap_ctrl_do_search(ctrl, nullptr, filter.Text(), attrs.Names(), kScopeSubtree, &ctx) != 0) {
            KA_LOG_ERROR(kDoSearchFailed);
            return -1;
        }
    } else {
        // The other directories need the group's own object, because membership comes from its
        // member values.
        qrv_ldap_obj* group = qrv_ldap_ctrl_find_obj(objs, dn);
        if (!group) {
            KA_LOG_WARN("failed to get group obj for '%s'\n\r\n", dn);
            return 0;
        }
        // Subgroups are also looked for directly beneath the group's entry. Users are not.
        if (!users && qrv_ldap_ctrl_do_search(ctrl, dn, filter.Text(), attrs.Names(), kScopeOneLevel, &ctx) != 0) {
            KA_LOG_ERROR(kDoSearchFailed);
            return -1;
        }
        if (group->m_members && group->m_members->m_count) {
            KA_LOG_DEBUG("searching %s: filter '%s'\n\r\n", kind, filter.Text());
            // The loop iterates over copies, because the searches below may add members to this
            // group's list.
            for (const std::string& value : MemberValues(group)) {
                if (qrv_ldap_ctrl_stopped(stop)) {
                    KA_LOG_WARN(kAborted);
                    return -1;
                }
                // The pointer refers to the copy, which lives for this iteration of the loop.
                qrv_ldap_member m{QRV_LDAP_MEMBER_VALUE, const_cast<char*>(value.c_str())};
                // Values that already map to an object, by DN or through the name table, are not
                // read again.
                if (qrv_ldap_ctrl_find_obj(objs, value) || qrv_ldap_ctrl_find_member_obj(ctrl, &m, names, objs))
                    continue;
                // A member value that names no entry (a deleted member, a memberuid name) is
                // no member to read.
                if (qrv_ldap_ctrl_do_search(ctrl, value.c_str(), filter.Text(), attrs.Names(), kScopeBase, &ctx,
                                            true) != 0) {
                    KA_LOG_ERROR(kDoSearchFailed);
                    return -1;
                }
            }
        }
    }
    KA_LOG_DEBUG("search all %s members in group '%s' took %us\n\r\n", kind, dn, Seconds(t0));
    return 0;
}

int qrv_ldap_ctrl_query_single_included_group(qrv_ldap_ctrl* ctrl, const char* dn, qrv_hash* objs,
                                              qrv_hash* names, const std::atomic<uint32_t>* stop, int32_t level)
{
    // The included group itself is always read: a limit below 1 would leave an included group
    // without a record. The limit counts the levels of nesting below it.
    int32_t limit = std::min(ctrl->m_nested_level, kMaxNestedLevel);
    // For example, a configured 0 gives 1 and 3 gives 3. A call at level 4 under a limit of 3
    // warns and returns 0, so the run goes on without that group.
    if (limit < 1)
        limit = 1;
    if (level > limit) {
        KA_LOG_WARN("nested group level (%d) exceeds the limit (%d) for group '%s'\n\r\n", level, limit, dn);
        return 0;
    }
    // A group expanded already at this level or nearer the top has nothing more to give: the
    // stamp keeps the nearest level, so groups that reach each other are not walked again and
    // again down to the limit.
    qrv_ldap_obj* known = qrv_ldap_ctrl_find_obj(objs, dn);
    // m_visit is 0 for a group not yet expanded. A group stamped 3 and reached now at level 2 is
    // expanded again, nearer the top. When reached at level 4, it is skipped. Record construction
    // later reuses m_visit as its walk stamp, after resetting it.
    if (known && known->m_visit && known->m_visit <= static_cast<uint32_t>(level)) {
        KA_LOG_DEBUG("group '%s' is done before, skip\n\r\n", dn);
        return 0;
    }
    char token[QRV_LDAP_TOKEN_SIZE];
    if (qrv_ldap_ctrl_search_single_group(ctrl, dn, token, objs, names, stop) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_search_single_group() failed for '%s'\r\n", dn);
        return -1;
    }
    // Stamped after the read, also when the read only found the group done before.
    if (qrv_ldap_obj* read = qrv_ldap_ctrl_find_obj(objs, dn))
        read->m_visit = static_cast<uint32_t>(level);
    if (token[0])
        KA_LOG_DEBUG("primaryGroupToken for group %s is %s\n\r\n", dn, token);
    // Holds DN strings that the subgroup search collects. It is freed on every path through done
    // or the early return.
    qrv_vector* subgroups = qrv_vector_construct(ctrl->m_alloc, sizeof(char*), kSubgroupsRoom);
    if (!subgroups) {
        KA_LOG_ERROR("qrv_vector_construct failed\r\n");
        return -1;
    }
    int rc = -1;
    // Users are searched first, then subgroups. An empty token is passed as null, so the
    // membership test uses memberof alone.
    if (qrv_ldap_ctrl_search_single_group_members(ctrl, dn, token[0] ? token : nullptr, objs, names, stop, nullptr, 1) != 0 ||
        qrv_ldap_ctrl_search_single_group_members(ctrl, dn, token[0] ? token : nullptr, objs, names, stop, subgroups, 0) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_search_single_group_members() failed for '%s'\r\n", dn);
        FreeStrVec(subgroups);
        return -1;
    }
    auto** subs = static_cast<char**>(subgroups->m_data);
    qrv_ldap_obj* group = qrv_ldap_ctrl_find_obj(objs, dn);
    // Only outside Active Directory are the found subgroups added to the group's member list, with
    // kind QRV_LDAP_MEMBER_SUBGROUP. A subgroup that names the group itself is skipped, both here
    // and in the recursion below.
    if (subgroups->m_count && !ctrl->m_is_ad && group) {
        for (uint32_t i = 0; i < subgroups->m_count; ++i) {
            if (strcmp(subs[i], dn) == 0)
                continue;
            if (qrv_ldap_ctrl_object_add_memeber(ctrl, group, subs[i], QRV_LDAP_MEMBER_SUBGROUP) != 0)
                goto done;
        }
    }
    for (uint32_t i = 0; i < subgroups->m_count; ++i) {
        if (strcmp(subs[i], dn) == 0)
            continue;
        // Each subgroup is read one level deeper, where the limit and the visit stamp apply. The
        // first failure stops the loop and frees the vector.
        if (qrv_ldap_ctrl_query_single_included_group(ctrl, subs[i], objs, names, stop, level + 1) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_query_single_included_group(%s, %u) failed\r\n", subs[i],
                         static_cast<unsigned>(level + 1));
            goto done;
        }
    }
    rc = 0;
done:
    FreeStrVec(subgroups);
    return rc;
}

int qrv_ldap_ctrl_query_limited_groups(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                                       qrv_hash* names)
{
    // The include table's DNs are copied out before any search runs, in bucket order.
    // ctrl->m_include must be non-null here.
    std::vector<std::string> included;
    for (uint32_t b = 0; b < ctrl->m_include->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = ctrl->m_include->m_buckets[b]; e; e = e->m_next)
            included.emplace_back(reinterpret_cast<const char*>(qrv_hash_entry_key(e)));
    }
    for (const std::string& dn : included) {
        if (qrv_ldap_ctrl_stopped(stop)) {
            KA_LOG_WARN(kAborted);
            return -1;
        }
        KA_LOG_DEBUG("querying included group \"%s\"\n\r\n", dn.c_str());
        if (qrv_ldap_ctrl_query_single_included_group(ctrl, dn.c_str(), objs, names, stop, 1) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_query_single_included_group() failed\r\n");
            return -1;
        }
    }
    // Each group read but not itself included, including objects that are both user and group, is
    // marked excluded. Its members still reach the included groups, but record construction makes
    // no record of its own for it.
    for (qrv_ldap_obj* obj : qrv_ldap_ctrl_obj_list(objs)) {
        if ((obj->m_type & QRV_LDAP_TYPE_GROUP) && !Included(ctrl, obj->m_dn)) {
            KA_LOG_DEBUG("subgroup \"%s\" is not inside included list\n\r\n", obj->m_dn);
            obj->m_excluded = 1;
        }
    }
    return 0;
}

// --- custom groups ---------------------------------------------------------------------------

namespace {

// The argument of qrv_ldap_ctrl_custom_entry_cb: where found objects go and which custom record
// collects the users.
struct CustomCtx {
    qrv_ldap_ctrl* ctrl;
    qrv_hash* objs;
    qrv_ldap_group* group;
};

}  // namespace

// Every entry found is made a user object if it has no object yet. No name key is added for it.
// The entry's email and alternative names go onto the object, and the custom record gets a user
// with its own copies of DN and name. Always 0, so one bad entry never stops the search.
int qrv_ldap_ctrl_custom_entry_cb(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg)
{
    auto* c = static_cast<CustomCtx*>(arg);
    qrv_ldap_ctrl* ctrl = c->ctrl;
    qrv_alloc_stats* st = ctrl->m_alloc;
    char dn[QRV_LDAP_DN_SIZE];
    // A result of 0 means the entry has no usable DN. The entry is skipped with a warning.
    if (qrv_ldap_ctrl_normalize_dn(entry->m_dn, dn) == 0) {
        KA_LOG_WARN("no DN\n\r\n");
        return 0;
    }
    // Zeroed, so the log line prints an empty name when the entry has none.
    char name[QRV_LDAP_DN_SIZE] = {};
    std::string_view value;
    const bool hasName = qrv_ldap_ctrl_get_first_text(ctrl, entry, QRV_LDAP_USER_NAME_ATTR, &value) == 0;
    if (hasName)
        qrv_ldap_ctrl_normalize_dn(value, name);
    KA_LOG_VERBOSE("name \"%s\"\n\r\n", name);
    qrv_ldap_obj* obj = qrv_ldap_ctrl_find_obj(c->objs, dn);
    if (!obj)
        obj = qrv_ldap_ctrl_obj_hash_insert(ctrl, dn, hasName ? name : nullptr, QRV_LDAP_TYPE_USER, c->objs, nullptr);
    if (!obj) {
        KA_LOG_ERROR("failed to get object (%s)\n\r\n", dn);
        return 0;
    }
    qrv_ldap_ctrl_get_user_attrs(ctrl, conn, entry, obj);
    // This record owns its texts, since m_borrowed stays 0, unlike the borrowed records of
    // qrv_ldap_ctrl_group_add_user.
    qrv_ldap_user u{};
    u.m_dn = qrv_strdup(st, dn);
    u.m_name = hasName ? qrv_strdup(st, name) : nullptr;
    // On any failure, the copies made so far are freed and the user is left out. The callback
    // still returns 0.
    if (!u.m_dn || (hasName && !u.m_name) || qrv_vector_add(c->group->m_users, &u) != 0) {
        KA_LOG_ERROR("qrv_vector_add failed\r\n");
        DropUser(st, &u);
    }
    return 0;
}

int qrv_ldap_ctrl_search_custom_group_members(qrv_ldap_ctrl* ctrl, const char* name, const char* filter,
                                              qrv_hash* objs, qrv_ldap_group* group,
                                              const std::atomic<uint32_t>* stop, char* errbuf)
{
    errbuf[0] = '\0';
    ClassFilter classes(ctrl, QRV_LDAP_USER_OBJECTCLASS);
    if (!classes.Text()) {
        qrv_snprintf(errbuf, kCustomErrSize, "no user object class filter");
        return -1;
    }
    const char* parts[4];
    uint32_t count = 0;
    // The custom filter comes first, then the user class, the user filter and, on Active
    // Directory, the active filter. That is at most four parts.
    parts[count++] = filter;
    parts[count++] = classes.Text();
    if (ctrl->m_user_filter)
        parts[count++] = ctrl->m_user_filter;
    if (ctrl->m_is_ad)
        parts[count++] = qrv_ldap_ad_active_filter;
    Filter joined(ctrl->m_alloc, parts, count);
    Attrs attrs(ctrl, kMemberUserKinds, 6);
    if (!joined.Ok() || !attrs.Ok()) {
        qrv_snprintf(errbuf, kCustomErrSize, "cannot build the search for filter '%s'", filter);
        return -1;
    }
    KA_LOG_DEBUG("searching %s: filter '%s'\n\r\n", "user", joined.Text());
    const time_t t0 = time(nullptr);
    CustomCtx ctx{ctrl, objs, group};
    int rc = qrv_ldap_ctrl_do_search_cb(ctrl, nullptr, joined.Text(), attrs.Names(), kScopeSubtree,
                                        qrv_ldap_ctrl_custom_entry_cb, &ctx, stop);
    if (rc != 0) {
        // The error text comes from the LDAP library for rc, and rc is returned unchanged to the
        // caller.
        qrv_snprintf(errbuf, kCustomErrSize, "%s", qrv_ldap_err2string(rc));
        return rc;
    }
    KA_LOG_DEBUG("search all %s members in group '%s' took %us\n\r\n", "user", name, Seconds(t0));
    return 0;
}

int qrv_ldap_ctrl_query_custom_groups(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                                      qrv_vector** out)
{
    *out = nullptr;
    qrv_alloc_stats* st = ctrl->m_alloc;
    // Room for one record per configured custom group. Skipped groups leave some room unused.
    qrv_vector* list = qrv_vector_construct(st, sizeof(qrv_ldap_group), ctrl->m_custom->m_count);
    if (!list) {
        KA_LOG_ERROR("qrv_vector_construct(groups) failed\r\n");
        return -1;
    }
    // Walked in key order, so the custom records come in the same order on every run.
    std::vector<std::pair<std::string, std::string>> entries;
    for (uint32_t b = 0; b < ctrl->m_custom->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = ctrl->m_custom->m_buckets[b]; e; e = e->m_next) {
            const char* v = static_cast<const char*>(qrv_hash_entry_value(e));
            entries.emplace_back(reinterpret_cast<const char*>(qrv_hash_entry_key(e)),
                                 e->m_value_len ? std::string(v, strnlen(v, e->m_value_len)) : std::string());
        }
    }
    // Pairs sort by name, then by filter.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, filter] : entries) {
        if (qrv_ldap_ctrl_stopped(stop)) {
            KA_LOG_WARN(kAborted);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
        if (filter.empty()) {
            // An empty filter would make every user a member.
            KA_LOG_WARN("custom group '%s' has no LDAP filter, skipped\r\n", name.c_str());
            continue;
        }
        qrv_ldap_group g{};
        // A custom record uses its configured name as both DN and name. The merge matches LDAP
        // groups by this DN.
        g.m_custom = 1;
        g.m_dn = qrv_strdup(st, name.c_str());
        g.m_name = qrv_strdup(st, name.c_str());
        g.m_users = qrv_vector_construct(st, sizeof(qrv_ldap_user), kUsersRoom);
        // The error buffer is sized by kCustomErrSize, as the member search requires.
        char err[kCustomErrSize];
        if (!g.m_dn || !g.m_name || !g.m_users) {
            KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", name.c_str());
            qrv_ldap_ctrl_object_clear(&g, st);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
        if (qrv_ldap_ctrl_search_custom_group_members(ctrl, name.c_str(), filter.c_str(), objs, &g, stop, err) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_search_single_group_members() failed for  '%s : %s'\r\n", name.c_str(), err);
            qrv_ldap_ctrl_object_clear(&g, st);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
        // Sorts users by DN and drops repeats, freeing each dropped record with DropUser.
        qrv_vector_sort_uniq(g.m_users, CompareUsersByDn, DropUser, st);
        // The record is copied by value into the list. On failure, the local copy still owns its
        // texts and is cleared here.
        if (qrv_vector_add(list, &g) != 0) {
            KA_LOG_ERROR("Qrv_vector_add failed\r\n");
            qrv_ldap_ctrl_object_clear(&g, st);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
    }
    *out = list;
    return 0;
}

// Moves each custom record into list. A record replaces the LDAP group record with the same DN
// when that DN's object is exactly a group, not also a user, and is not excluded; otherwise it is
// appended. With no custom records, list is left as it is.
int qrv_ldap_ctrl_merge_custom_grps(qrv_ldap_ctrl* ctrl, qrv_vector* custom, qrv_vector** list)
{
    if (!custom || custom->m_count == 0)
        return 0;
    qrv_alloc_stats* st = ctrl->m_alloc;
    if (!*list) {
        *list = qrv_vector_construct(st, sizeof(qrv_ldap_group), custom->m_count);
        if (!*list) {
            KA_LOG_ERROR("qrv_vector_construct failed\r\n");
            return -1;
        }
    }
    int rc = 0;
    uint32_t moved = 0;
    for (; moved < custom->m_count; ++moved) {
        auto* c = static_cast<qrv_ldap_group*>(qrv_vector_at(custom, moved));
        qrv_ldap_obj* obj = qrv_ldap_ctrl_find_obj(ctrl->m_objs, c->m_dn);
        qrv_ldap_group* slot = nullptr;
        // The type is compared for equality, not as a bitmask. A group that is also a user is
        // never replaced, and the custom record is appended beside it.
        if (obj && obj->m_type == QRV_LDAP_TYPE_GROUP && !obj->m_excluded) {
            for (uint32_t i = 0; i < (*list)->m_count && !slot; ++i) {
                auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(*list, i));
                if (g->m_dn && strcmp(g->m_dn, c->m_dn) == 0)
                    slot = g;
            }
        }
        if (slot) {
            KA_LOG_DEBUG("Replacing LDAP group with custom group: %s(name: %s)\n\r\n", slot->m_dn, c->m_name);
            qrv_ldap_ctrl_object_clear(slot, st);
            *slot = *c;
        } else if (qrv_vector_add(*list, c) != 0) {
            KA_LOG_ERROR("qrv_vector_add failed for (%s)\r\n", c->m_dn);
            rc = -1;
            break;
        }
        *c = qrv_ldap_group{};
    }
    // Records not moved stay in custom, which its owner frees.
    uint32_t left = 0;
    // For example, with 5 records and a failure at index 2, moved is 2. Records 2 to 4 shift to 0
    // to 2, and the count becomes 3.
    for (uint32_t i = moved; i < custom->m_count; ++i)
        memmove(qrv_vector_at(custom, left++), qrv_vector_at(custom, i), sizeof(qrv_ldap_group));
    custom->m_count = left;
    return rc;
}

// --- group records ---------------------------------------------------------------------------

int qrv_ldap_ctrl_group_add_user(qrv_ldap_ctrl* /*ctrl*/, qrv_ldap_group* group, qrv_ldap_obj* user)
{
    // The record points at the object's texts instead of copying them: a membership costs no
    // allocation. The objects outlive the records (see qrv_ldap_user).
    qrv_ldap_user u{};
    // The record's texts point into the user object, so the object must outlive the group records.
    u.m_dn = user->m_dn;
    u.m_name = user->m_name;
    u.m_email = user->m_email;
    for (int i = 0; i < 3; ++i)
        u.m_alt_name[i] = user->m_alt_name[i];
    // Marks every text as borrowed, so freeing the record leaves the object's texts alone.
    u.m_borrowed = QRV_LDAP_USER_ALL;
    if (qrv_vector_add(group->m_users, &u) != 0) {
        KA_LOG_ERROR("qrv_vector_add(%s) failed\r\n", user->m_dn);
        return -1;
    }
    return 0;
}

namespace {

// The objects of a group's members (null where a member has none), in member order. One
// construction of the records looks each group's members up once, not once per record that
// reaches the group ("Domain Users" nested into ten groups is walked eleven times).
using MemberObjs = std::unordered_map<const qrv_ldap_obj*, std::vector<qrv_ldap_obj*>>;

// The object is found by DN first, then through the name table by member kind and value. A member
// with no value has no object.
qrv_ldap_obj* FindMember(qrv_ldap_ctrl* ctrl, qrv_hash* objs, qrv_hash* names, const qrv_ldap_member* m)
{
    if (!m->m_value)
        return nullptr;
    qrv_ldap_obj* member = qrv_ldap_ctrl_find_obj(objs, m->m_value);
    return member ? member : qrv_ldap_ctrl_find_member_obj(ctrl, m, names, objs);
}

// Collects the users reachable from obj into group, or, with ranks, only their places in DN
// order (the caller then makes the records in that order).
int AddObj(qrv_ldap_ctrl* ctrl, qrv_hash* objs, qrv_hash* names, uint32_t stamp, qrv_ldap_group* group,
           qrv_ldap_obj* root, qrv_ldap_obj* obj, MemberObjs* cache, std::vector<uint32_t>* ranks)
{
    // Walks depth-first with an explicit stack, so deep nesting does not grow the call stack. The
    // stamp marks objects reached in this walk, which ends cycles and shared subgroups. Callers
    // pass a stamp no object carries yet.
    std::vector<qrv_ldap_obj*> stack{obj};
    while (!stack.empty()) {
        qrv_ldap_obj* o = stack.back();
        stack.pop_back();
        if (o->m_visit == stamp)
            continue;
        o->m_visit = stamp;
        // The walk's root is never one of its own users, even when it is a group that is also a
        // user.
        if (o != root && (o->m_type & QRV_LDAP_TYPE_USER)) {
            if (ranks) {
                ranks->push_back(o->m_rank);
            } else if (qrv_ldap_ctrl_group_add_user(ctrl, group, o) != 0) {
                KA_LOG_ERROR("qrv_ldap_ctrl_group_add_user(%s) failed\r\n", o->m_dn);
                return -1;
            }
        }
        // Primary-group members, set by qrv_ldap_ctrl_primary_members, are followed like direct
        // members.
        if (o->m_pg_members) {
            for (uint32_t i = o->m_pg_members->m_count; i-- > 0;) {
                qrv_ldap_obj* member = *static_cast<qrv_ldap_obj**>(qrv_vector_at(o->m_pg_members, i));
                if (member->m_visit != stamp)
                    stack.push_back(member);
            }
        }
        if (!o->m_members)
            continue;
        const uint32_t count = o->m_members->m_count;
        const std::vector<qrv_ldap_obj*>* found = nullptr;
        if (cache) {
            // Each group's member objects are looked up once for the cache's whole life. Entry i
            // of the cached vector belongs to member i, so the member list must not change while
            // the cache is in use.
            auto [it, fresh] = cache->try_emplace(o);
            if (fresh) {
                it->second.reserve(count);
                for (uint32_t i = 0; i < count; ++i)
                    it->second.push_back(
                        FindMember(ctrl, objs, names, static_cast<qrv_ldap_member*>(qrv_vector_at(o->m_members, i))));
            }
            found = &it->second;
        }
        // Members are pushed in reverse, so they come off the stack in member order.
        for (uint32_t i = count; i-- > 0;) {
            auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(o->m_members, i));
            if (!m->m_value)
                continue;
            qrv_ldap_obj* member = found ? (*found)[i] : FindMember(ctrl, objs, names, m);
            // A value that names no object, such as a deleted member or a name outside the table,
            // is logged and passed over.
            if (!member) {
                KA_LOG_DEBUG("can't find member '%s' for group '%s'\n\r\n", m->m_value,
                             group->m_name ? group->m_name : "");
                continue;
            }
            if (member->m_visit != stamp)
                stack.push_back(member);
        }
    }
    return 0;
}

}  // namespace

int qrv_ldap_ctrl_group_add_obj(qrv_ldap_ctrl* ctrl, qrv_hash* objs, qrv_hash* names, uint32_t stamp,
                                qrv_ldap_group* group, qrv_ldap_obj* root, qrv_ldap_obj* obj)
{
    // No cache and no ranks: users are appended to the record directly, in walk order. The caller
    // gives a fresh stamp.
    return AddObj(ctrl, objs, names, stamp, group, root, obj, nullptr, nullptr);
}

int qrv_ldap_ctrl_construct_groups(qrv_ldap_ctrl* ctrl, const std::atomic<uint32_t>* stop, qrv_hash* objs,
                                   qrv_hash* names, qrv_vector** out)
{
    *out = nullptr;
    qrv_alloc_stats* st = ctrl->m_alloc;
    // Runs first, so the walks below see current primary-group members.
    if (qrv_ldap_ctrl_primary_members(ctrl, objs) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_primary_members() failed\r\n");
        return -1;
    }
    std::vector<qrv_ldap_obj*> all = qrv_ldap_ctrl_obj_list(objs);
    uint32_t count = 0;
    for (qrv_ldap_obj* o : all) {
        // Reset needed: the limited search left nesting levels in m_visit. For example, a group
        // stamped at level 1 would look already walked under the first stamp, which is 1.
        o->m_visit = 0;
        if ((o->m_type & QRV_LDAP_TYPE_GROUP) && !o->m_excluded)
            ++count;
    }
    // With no group, *out stays null and the result is still 0.
    if (count == 0) {
        KA_LOG_DEBUG("didn't find any group\n\r\n");
        return 0;
    }
    qrv_vector* list = qrv_vector_construct(st, sizeof(qrv_ldap_group), count);
    if (!list) {
        KA_LOG_ERROR("qrv_vector_construct(groups) failed\r\n");
        return -1;
    }
    uint32_t stamp = 0;
    MemberObjs members;
    // The user objects in DN order: a record's users, sorted by DN, are its users' places in
    // this order, sorted (no user appears twice: the stamps see to that).
    std::vector<qrv_ldap_obj*> byDn;
    for (qrv_ldap_obj* o : all)
        if (o->m_type & QRV_LDAP_TYPE_USER)
            byDn.push_back(o);
    std::sort(byDn.begin(), byDn.end(),
              [](const qrv_ldap_obj* a, const qrv_ldap_obj* b) { return CompareText(a->m_dn, b->m_dn) < 0; });
    // A user's rank is its place in DN order.
    for (uint32_t i = 0; i < byDn.size(); ++i)
        byDn[i]->m_rank = i;
    std::vector<uint32_t> ranks;
    for (qrv_ldap_obj* o : all) {
        if (!(o->m_type & QRV_LDAP_TYPE_GROUP) || o->m_excluded)
            continue;
        if (qrv_ldap_ctrl_stopped(stop)) {
            KA_LOG_WARN(kAborted);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
        qrv_ldap_group g{};
        g.m_dn = qrv_strdup(st, o->m_dn);
        g.m_name = o->m_name ? qrv_strdup(st, o->m_name) : nullptr;
        g.m_email = o->m_email ? qrv_strdup(st, o->m_email) : nullptr;
        ranks.clear();
        // Each group gets the next stamp, so the walks of different groups never see each other's
        // marks.
        bool ok = g.m_dn && (!o->m_name || g.m_name) && (!o->m_email || g.m_email) &&
                  AddObj(ctrl, objs, names, ++stamp, &g, o, o, &members, &ranks) == 0;
        if (ok) {
            std::sort(ranks.begin(), ranks.end());
            // The room is at least kUsersRoom, or the number of users found when that is larger.
            g.m_users = qrv_vector_construct(st, sizeof(qrv_ldap_user),
                                             std::max<uint32_t>(kUsersRoom, static_cast<uint32_t>(ranks.size())));
            ok = g.m_users != nullptr;
            // Sorted ranks give DN order. For example, with users a, b and c at ranks 0, 1 and 2,
            // a group reaching c then a has ranks [2,0], sorted to [0,2], and gets records for a
            // and c.
            for (size_t i = 0; ok && i < ranks.size(); ++i)
                ok = qrv_ldap_ctrl_group_add_user(ctrl, &g, byDn[ranks[i]]) == 0;
        }
        if (!ok) {
            KA_LOG_ERROR("qrv_ldap_ctrl_group_add_obj(%s) failed\r\n", o->m_dn);
            qrv_ldap_ctrl_object_clear(&g, st);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
        // m_users is non-null here, since a failed construction returned above.
        KA_LOG_DEBUG("group '%s' has %u members\n\r\n", g.m_dn, g.m_users->m_count);
        if (qrv_vector_add(list, &g) != 0) {
            KA_LOG_ERROR("qrv_vector_add() failed\r\n");
            qrv_ldap_ctrl_object_clear(&g, st);
            qrv_ldap_ctrl_object_vec_free(list);
            return -1;
        }
    }
    *out = list;
    return 0;
}

void qrv_ldap_ctrl_members_md5(qrv_ldap_group* group)
{
    // A group without a user vector keeps the digest it had.
    if (!group->m_users)
        return;
    auto* users = static_cast<qrv_ldap_user*>(group->m_users->m_data);
    // Records come sorted by DN with repeats dropped, which is already this order.
    if (!std::is_sorted(users, users + group->m_users->m_count, UserLess))
        std::sort(users, users + group->m_users->m_count, UserLess);
    qrv_md5_ctx ctx;
    qrv_md5_init(&ctx);
    // Name and email are hashed without their NUL and are skipped when null.
    if (group->m_name)
        qrv_md5_update(&ctx, group->m_name, static_cast<long>(strlen(group->m_name)));
    if (group->m_email)
        qrv_md5_update(&ctx, group->m_email, static_cast<long>(strlen(group->m_email)));
    for (uint32_t i = 0; i < group->m_users->m_count; ++i) {
        const qrv_ldap_user& u = users[i];
        if (u.m_dn)
            qrv_md5_update(&ctx, u.m_dn, static_cast<long>(strlen(u.m_dn)));
        // These fields are hashed with their terminating NUL, so "ab" followed by "c" differs from
        // "a" followed by "bc". Null fields add nothing.
        for (const char* t : {u.m_name, u.m_email, u.m_alt_name[0], u.m_alt_name[1], u.m_alt_name[2]}) {
            if (t)
                qrv_md5_update(&ctx, t, static_cast<long>(strlen(t) + 1));
        }
    }
    // The 16-byte MD5 digest is written into the group's m_digest.
    qrv_md5_final(&ctx, group->m_digest);
}

void qrv_ldap_ctrl_sort_groups(qrv_vector* groups)
{
    // A null vector is ignored.
    if (!groups)
        return;
    auto* g = static_cast<qrv_ldap_group*>(groups->m_data);
    // Null DNs sort first. The sort is not stable, so two records with equal DNs, such as a custom
    // record appended beside an LDAP group, may come in either order.
    std::sort(g, g + groups->m_count, [](const qrv_ldap_group& a, const qrv_ldap_group& b) {
        return CompareText(a.m_dn, b.m_dn) < 0;
    });
}
