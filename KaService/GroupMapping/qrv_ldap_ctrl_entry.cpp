// Directory entries into engine objects.
#include "KaService/GroupMapping/qrv_ldap_ctrl_entry.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_groups.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl_search.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kStrdupFailed[] = "qrv_strdup(%s) failed\r\n";
constexpr const char kVectorAddFailed[] = "qrv_vector_add() failed\r\n";
constexpr const char kInvalidRange[] = "attribute '%s' not a valid range\n\r\n";
constexpr const char kRangeTag[] = ";range=";
constexpr uint32_t kRangeStep = 1500;        // the next range asks for end + 1 to end + 1501
constexpr size_t kMaxRangeName = 127;
constexpr uint32_t kGroupMembersRoom = 16;   // member list of a group made by a group search
constexpr uint32_t kLaterMembersRoom = 8;    // member list made later
// This is room for the kind byte, a name cut to 1023 bytes and the two closing NULs.
constexpr size_t kNameKeySize = QRV_LDAP_DN_SIZE + 3;
constexpr uint32_t kPgIdBuckets = 64;        // distinct primaryGroupID values are few

std::string Text(std::string_view v) { return std::string(v); }

// The name table key: kind byte, name, two NULs. Returns its length.
uint32_t NameKey(uint8_t kind, std::string_view name, char (&key)[kNameKeySize])
{
    // Only the first 1023 bytes of a name go into the key. For example, kind 2 and the name
    // "admins" give a 9-byte key: the kind byte, "admins", NUL, NUL.
    size_t n = name.size() < QRV_LDAP_DN_SIZE - 1 ? name.size() : QRV_LDAP_DN_SIZE - 1;
    key[0] = static_cast<char>(kind);
    memcpy(key + 1, name.data(), n);
    key[n + 1] = '\0';
    key[n + 2] = '\0';
    return static_cast<uint32_t>(n + 3);
}

// Strict unsigned 32-bit decimal: at least one digit, no sign, no overflow. The number's end
// goes to *end.
bool ParseU32(std::string_view s, size_t pos, uint32_t* value, size_t* end)
{
    // Digits are summed in 64 bits, and the parse fails as soon as the value passes UINT32_MAX, so
    // "4294967296" fails rather than wrapping. No digit at pos also fails, while leading zeros are
    // accepted.
    uint64_t v = 0;
    size_t i = pos;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        if (v > UINT32_MAX)
            return false;
        ++i;
    }
    if (i == pos)
        return false;
    *value = static_cast<uint32_t>(v);
    *end = i;
    return true;
}

// Ends the ranged read of an object.
void EndRange(qrv_alloc_stats* st, qrv_ldap_obj* obj)
{
    // Both texts are freed and the counters zeroed. A null m_range_attr is what
    // qrv_ldap_ctrl_get_range reads as "no ranged read in progress".
    if (obj->m_pending_range) {
        qrv_str_free(st, obj->m_pending_range);
        obj->m_pending_range = nullptr;
    }
    if (obj->m_range_attr) {
        qrv_str_free(st, obj->m_range_attr);
        obj->m_range_attr = nullptr;
    }
    obj->m_range_start = obj->m_range_next = obj->m_range_end = 0;
}

// An accounted copy of a value's text (up to its first NUL), freed with qrv_str_free; null
// when memory runs out.
char* CopyValue(qrv_alloc_stats* st, std::string_view value)
{
    // The copy stops at the first NUL inside the view and never reads past its end.
    size_t len = strnlen(value.data(), value.size());
    auto* copy = static_cast<char*>(qrv_malloc(st, len + 1));
    if (!copy) {
        KA_LOG_ERROR(kStrdupFailed, std::string(value.substr(0, len)).c_str());
        return nullptr;
    }
    memcpy(copy, value.data(), len);
    copy[len] = '\0';
    return copy;
}

// Replaces *field by a copy of value's text. 0 or -1.
int SetText(qrv_alloc_stats* st, char** field, std::string_view value)
{
    char* copy = CopyValue(st, value);
    if (!copy)
        return -1;
    // The new copy is made before the old text is freed, so a failed copy leaves the field as it
    // was.
    if (*field)
        qrv_str_free(st, *field);
    *field = copy;
    return 0;
}

// The part of a normalized DN from its first "dc=" on, or empty.
std::string_view DomainPart(const char* dn)
{
    // Normalized DNs are lower case, so this also finds a "DC=" written in upper case in the
    // directory.
    const char* dc = strstr(dn, "dc=");
    return dc ? std::string_view(dc) : std::string_view();
}

bool IsRangedMemberAttr(qrv_ldap_ctrl* ctrl, std::string_view name)
{
    // This looks for the first ";range=" in any case; for example, "member;Range=0-1499" is ranged
    // only when "member" is one of the member attribute names.
    for (size_t p = 0; p + sizeof kRangeTag - 1 <= name.size(); ++p) {
        if (strncasecmp(name.data() + p, kRangeTag, sizeof kRangeTag - 1) == 0)
            return qrv_ldap_ctrl_is_member_attr(ctrl, name.substr(0, p)) != 0;
    }
    return false;
}

// Step 4b of an entry: the group's primaryGroupToken into the primary-group table (and the
// context's token buffer). False when the entry's handling ends here.
bool ReadGroupToken(qrv_ldap_search_ctx* ctx, const qrv_ldap_entry* entry, qrv_ldap_obj* obj)
{
    qrv_ldap_ctrl* ctrl = ctx->m_ctrl;
    std::string_view token;
    // A group without a token is not an error: the entry's handling goes on.
    if (qrv_ldap_ctrl_get_first_text(ctrl, entry, QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR, &token) != 0)
        return true;
    std::string tok(token);
    KA_LOG_VERBOSE("primaryGroupToken for %s is %s\n\r\n", obj->m_dn, tok.c_str());
    // The key is the token text followed by the DN's domain part; for example, token "513" and DN
    // "cn=domain users,cn=users,dc=corp,dc=example" give "513dc=corp,dc=example". That is the same
    // form qrv_ldap_ctrl_primary_members builds from a user's primaryGroupID. A DN without "dc="
    // gets no table entry, but the token is still copied for the caller.
    std::string_view domain = DomainPart(obj->m_dn);
    if (!domain.empty()) {
        // The two checks keep the key to at most 1023 bytes before its NUL, the same limit
        // qrv_ldap_ctrl_primary_members applies. Returning false skips the rest of the entry: no
        // subgroup copy, primary group, modify time or user attributes.
        if (tok.size() >= QRV_LDAP_DN_SIZE) {
            KA_LOG_ERROR("pgid (%s) length >= 1024\n\r\n", tok.c_str());
            return false;
        }
        size_t left = QRV_LDAP_DN_SIZE - tok.size();
        if (domain.size() >= left) {
            std::string d(domain);
            KA_LOG_ERROR("domain (%s) length >=  %d\n\r\n", d.c_str(), static_cast<int>(left));
            return false;
        }
        std::string key = tok;
        key += domain;
        qrv_hash* pg = qrv_ldap_ctrl_pg_table(ctrl);
        // When the table cannot be made the insert is skipped, and a failed insert is only logged;
        // in both cases the entry's handling continues.
        if (pg && qrv_hash_insert(pg, key.c_str(), static_cast<uint32_t>(key.size() + 1), obj->m_dn,
                                  static_cast<uint32_t>(strlen(obj->m_dn) + 1)) != 0)
            KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", key.c_str());
    }
    if (ctx->m_token)
        qrv_ldap_value_copy(token, ctx->m_token, QRV_LDAP_TOKEN_SIZE);
    return true;
}

}  // namespace

qrv_ldap_obj* qrv_ldap_ctrl_obj_hash_insert(qrv_ldap_ctrl* ctrl, const char* dn, const char* name,
                                           uint32_t type, qrv_hash* objs, qrv_hash* names,
                                           qrv_hash_entry** link)
{
    qrv_alloc_stats* st = ctrl->m_alloc;
    const uint32_t dnLen = static_cast<uint32_t>(strlen(dn) + 1);
    // The place the entry goes is found once: nothing below changes the table before it is used.
    if (!link && qrv_hash_find_slot(objs, dn, dnLen, &link)) {
        KA_LOG_ERROR("'%s' already exists.\n\r\n", dn);
        return nullptr;
    }
    // The object is zero-filled, so every field not set below starts null or zero.
    auto* obj = static_cast<qrv_ldap_obj*>(qrv_calloc(st, sizeof(qrv_ldap_obj)));
    if (!obj) {
        KA_LOG_ERROR(kStrdupFailed, dn);
        return nullptr;
    }
    obj->m_type = static_cast<uint8_t>(type);
    obj->m_dn = qrv_strdup(st, dn);
    // A name is copied only when one is given. A failed copy of the DN or the name frees the
    // half-built object.
    if (!obj->m_dn || (name && !(obj->m_name = qrv_strdup(st, name)))) {
        KA_LOG_ERROR(kStrdupFailed, obj->m_dn ? name : dn);
        qrv_ldap_ctrl_obj_free(st, obj);
        return nullptr;
    }
    // Group objects get their member list at once; other objects get one only when
    // qrv_ldap_ctrl_object_add_memeber first needs it.
    if (type == QRV_LDAP_TYPE_GROUP) {
        obj->m_members = qrv_vector_construct(st, sizeof(qrv_ldap_member), kGroupMembersRoom);
        if (!obj->m_members) {
            KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
            qrv_ldap_ctrl_obj_free(st, obj);
            return nullptr;
        }
    }
    // The table's value is the object pointer itself (sizeof obj bytes). After this point a failed
    // name entry is only logged: the object stays in objs but cannot be found by name.
    if (qrv_hash_insert_at(objs, link, dn, dnLen, &obj, sizeof obj) != 0) {
        KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", dn);
        qrv_ldap_ctrl_obj_free(st, obj);
        return nullptr;
    }
    if (name && names) {
        char key[kNameKeySize];
        // On Active Directory the kind byte is 0 for groups and users alike, matching the kind
        // qrv_ldap_ctrl_object_add_memeber gives members there. Elsewhere, type 1 or 2 keeps a
        // group and a user of the same name apart.
        uint8_t kind = ctrl->m_is_ad ? 0 : static_cast<uint8_t>(type);
        uint32_t klen = NameKey(kind, name, key);
        if (qrv_hash_insert(names, key, klen, dn, dnLen) != 0)
            KA_LOG_WARN("qrv_hash_insert(%s) failed\r\n", name);
    }
    KA_LOG_DEBUG("add object '%s'(name %s)\n\r\n", dn, name ? name : "");
    return obj;
}

int qrv_ldap_ctrl_object_add_memeber(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* obj, std::string_view value,
                                     uint8_t kind)
{
    qrv_alloc_stats* st = ctrl->m_alloc;
    if (!obj->m_members) {
        obj->m_members = qrv_vector_construct(st, sizeof(qrv_ldap_member), kLaterMembersRoom);
        if (!obj->m_members) {
            KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
            return -1;
        }
    }
    const size_t len = strnlen(value.data(), value.size());
    KA_LOG_VERBOSE("adding member '%.*s' to '%s'(%u)\n\r\n", static_cast<int>(len), value.data(), obj->m_dn,
                   obj->m_members->m_count);
    qrv_ldap_member m;
    // The kind is forced to 0 on Active Directory, so that qrv_ldap_ctrl_find_member_obj builds
    // the same key the name table holds there.
    m.m_kind = ctrl->m_is_ad ? 0 : kind;
    m.m_value = CopyValue(st, value);
    if (!m.m_value)
        return -1;
    // On failure the copied text is freed and the member list is left unchanged.
    if (qrv_vector_add(obj->m_members, &m) != 0) {
        KA_LOG_ERROR(kVectorAddFailed);
        qrv_str_free(st, m.m_value);
        return -1;
    }
    return 0;
}

// It returns 1 when the attribute's values are to be taken as members, 0 when the attribute is no
// member attribute, and -1 when the values must be skipped.
int qrv_ldap_ctrl_get_range(qrv_ldap_ctrl* ctrl, std::string_view name, qrv_ldap_obj* obj)
{
    // A plain member attribute without a range gives 1 at once and leaves the range state
    // untouched.
    if (qrv_ldap_ctrl_is_member_attr(ctrl, name))
        return 1;
    size_t tag = std::string_view::npos;
    for (size_t p = 0; p + sizeof kRangeTag - 1 <= name.size(); ++p) {
        if (strncasecmp(name.data() + p, kRangeTag, sizeof kRangeTag - 1) == 0) {
            tag = p;
            break;
        }
    }
    if (tag == std::string_view::npos)
        return 0;
    const std::string base(name.substr(0, tag));
    if (!qrv_ldap_ctrl_is_member_attr(ctrl, base))
        return 0;
    qrv_alloc_stats* st = ctrl->m_alloc;
    const std::string full(name);
    const size_t numPos = tag + sizeof kRangeTag - 1;
    uint32_t start = 0;
    size_t pos = 0;
    // The text after ";range=" must be a decimal start followed by '-'. A malformed name ends any
    // ranged read but still gives 1, so its values are taken.
    if (!ParseU32(name, numPos, &start, &pos) || pos >= name.size() || name[pos] != '-') {
        KA_LOG_ERROR(kInvalidRange, full.c_str());
        EndRange(st, obj);
        return 1;
    }
    KA_LOG_DEBUG("attr %s start from %u\n\r\n", base.c_str(), start);

    // A range read in progress: the same range again before the next one was asked for is a
    // repeat of values already taken; anything else must start where the last range ended.
    if (obj->m_range_attr) {
        const bool sameAttr = strcasecmp(obj->m_range_attr, base.c_str()) == 0;
        // Take a read whose last range was 0-1499, which leaves start 0 and next 1500. While the
        // next range is still pending, a second "member;range=0-1499" gives -1 and its values are
        // dropped, and "member;range=1500-..." is accepted.
        if (sameAttr && obj->m_pending_range && start == obj->m_range_start) {
            KA_LOG_DEBUG("range '%s' of '%s' seen before, skipped\r\n", full.c_str(), obj->m_dn);
            return -1;
        }
        if (!sameAttr || start != obj->m_range_next) {
            KA_LOG_ERROR("range '%s' of '%s' does not follow the range asked (%s;range=%u-%u); member read ended\r\n",
                         full.c_str(), obj->m_dn, obj->m_range_attr, obj->m_range_next, obj->m_range_end);
            EndRange(st, obj);
            return -1;
        }
    }
    std::string_view rest = name.substr(pos + 1);
    // A range ending in "*" is the last one: its values are taken and the read ends.
    if (rest == "*") {
        KA_LOG_DEBUG("attr %s ends\n\r\n", base.c_str());
        EndRange(st, obj);
        return 1;
    }
    uint32_t end = 0;
    size_t endPos = 0;
    if (!ParseU32(rest, 0, &end, &endPos) || endPos != rest.size()) {
        KA_LOG_ERROR(kInvalidRange, full.c_str());
        EndRange(st, obj);
        return 1;
    }
    KA_LOG_DEBUG("attr %s ends on %u\n\r\n", base.c_str(), end);
    // An end not above the start is refused like a malformed name: values taken, read ended.
    if (end <= start) {
        KA_LOG_ERROR(kInvalidRange, full.c_str());
        EndRange(st, obj);
        return 1;
    }
    // Once the pending range has been taken off the object, an answer ending past the end that was
    // asked for ends the read. For example, with next 1500 and end 3000, the answer
    // "member;range=1500-3500" gives -1.
    if (obj->m_range_attr && !obj->m_pending_range && end > obj->m_range_end) {
        KA_LOG_ERROR("range '%s' of '%s' runs past the range asked (%s;range=%u-%u); member read ended\r\n",
                     full.c_str(), obj->m_dn, obj->m_range_attr, obj->m_range_next, obj->m_range_end);
        EndRange(st, obj);
        return -1;
    }
    // This keeps end + 1 + kRangeStep from wrapping: the greatest end allowed is UINT32_MAX -
    // 1501.
    if (end > UINT32_MAX - kRangeStep - 1) {
        KA_LOG_ERROR(kInvalidRange, full.c_str());
        EndRange(st, obj);
        return 1;
    }
    char next[kMaxRangeName + 1];
    // For example, base "member" and the answer "member;range=0-1499" make
    // "member;range=1500-3000".
    if (qrv_snprintf(next, sizeof next, "%s%s%u-%u", base.c_str(), kRangeTag, end + 1, end + 1 + kRangeStep) < 0) {
        KA_LOG_ERROR(kInvalidRange, full.c_str());
        EndRange(st, obj);
        return 1;
    }
    // A pending range that was never asked for is replaced by the new one.
    if (obj->m_pending_range) {
        KA_LOG_ERROR("already has more range attr %s\n\r\n", obj->m_pending_range);
        qrv_str_free(st, obj->m_pending_range);
        obj->m_pending_range = nullptr;
    }
    char* pending = qrv_strdup(st, next);
    // The attribute name is stored only on the first range; later ranges already matched it
    // case-insensitively above.
    if (!pending || (!obj->m_range_attr && SetText(st, &obj->m_range_attr, base) != 0)) {
        if (!pending)
            KA_LOG_ERROR(kStrdupFailed, next);
        if (pending)
            qrv_str_free(st, pending);
        EndRange(st, obj);
        return 1;
    }
    // After "member;range=0-1499" the state is start 0, next 1500 and end 3000: the next answer
    // must start at 1500 and end by 3000.
    obj->m_pending_range = pending;
    obj->m_range_start = start;
    obj->m_range_next = end + 1;
    obj->m_range_end = end + 1 + kRangeStep;
    KA_LOG_DEBUG("construct more range attr '%s'\n\r\n", next);
    return 1;
}

int qrv_ldap_ctrl_check_member_attr(qrv_ldap_ctrl* ctrl, qrv_ldap_obj* obj, const qrv_ldap_entry* entry,
                                    const qrv_ldap_attr* attr)
{
    // Values are taken only when qrv_ldap_ctrl_get_range gives 1. Each value is normalized, so it
    // matches the DN and name keys of the tables, and a value that fails to add is only logged;
    // the result is always 0.
    if (qrv_ldap_ctrl_get_range(ctrl, attr->m_name, obj) != 1)
        return 0;
    char norm[QRV_LDAP_DN_SIZE];
    for (std::string_view value : qrv_ldap_entry_attr_values(entry, attr)) {
        size_t len = qrv_ldap_ctrl_normalize_dn(value, norm);
        if (qrv_ldap_ctrl_object_add_memeber(ctrl, obj, std::string_view(norm, len), QRV_LDAP_MEMBER_VALUE) != 0)
            KA_LOG_ERROR("qrv_ldap_ctrl_object_add_memeber() failed\r\n");
    }
    return 0;
}

void qrv_ldap_ctrl_add_to_primary_group(qrv_ldap_search_ctx* ctx, qrv_ldap* /*conn*/, const qrv_ldap_entry* entry,
                                        qrv_ldap_obj* obj, bool mark)
{
    qrv_ldap_ctrl* ctrl = ctx->m_ctrl;
    std::string_view id;
    if (qrv_ldap_ctrl_get_first_text(ctrl, entry, QRV_LDAP_PRIMARY_GROUP_ID_ATTR, &id) != 0)
        return;
    const size_t idLen = strnlen(id.data(), id.size());
    if (mark)
        KA_LOG_DEBUG("primaryGroupID for %s is %.*s\n\r\n", obj->m_dn, static_cast<int>(idLen), id.data());
    else
        KA_LOG_VERBOSE("primaryGroupID for %s is %.*s\n\r\n", obj->m_dn, static_cast<int>(idLen), id.data());
    // An empty ID, or one of 1024 bytes or more, is ignored, and the object keeps any ID it had
    // before.
    if (idLen == 0 || idLen >= QRV_LDAP_DN_SIZE)
        return;
    // The ID is kept with the user, so that the membership follows the user's current primary
    // group in every run, whichever of the two was read when.
    if (!ctrl->m_pg_ids && !(ctrl->m_pg_ids = qrv_hash_construct(ctrl->m_alloc, kPgIdBuckets, nullptr, nullptr))) {
        KA_LOG_ERROR("qrv_hash_construct(pg_ids) failed\r\n");
        return;
    }
    char key[QRV_LDAP_DN_SIZE];
    memcpy(key, id.data(), idLen);
    key[idLen] = '\0';
    const uint32_t keyLen = static_cast<uint32_t>(idLen + 1);
    qrv_hash_entry* e = qrv_hash_find(ctrl->m_pg_ids, key, keyLen);
    // A new key is inserted and then found again, to get the entry whose stored key the object
    // will point at.
    if (!e && qrv_hash_insert(ctrl->m_pg_ids, key, keyLen, nullptr, 0) == 0)
        e = qrv_hash_find(ctrl->m_pg_ids, key, keyLen);
    if (!e) {
        KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", key);
        return;
    }
    obj->m_pg_id = reinterpret_cast<const char*>(qrv_hash_entry_key(e));
}

int qrv_ldap_ctrl_primary_members(qrv_ldap_ctrl* ctrl, qrv_hash* objs)
{
    // Every list and mark from the last build is cleared first, so a user whose primary group
    // changed leaves its old group. The vectors themselves are kept and reused.
    std::vector<qrv_ldap_obj*> all = qrv_ldap_ctrl_obj_list(objs);
    for (qrv_ldap_obj* o : all) {
        if (o->m_pg_members)
            o->m_pg_members->m_count = 0;
        o->m_has_pg_members = 0;
    }
    // With no primary-group table, every list stays empty and the result is 0.
    if (!ctrl->m_pg)
        return 0;
    // Users of one domain mostly share one primary group: the last lookup is kept.
    const char* lastId = nullptr;
    std::string_view lastDomain;
    qrv_ldap_obj* lastGroup = nullptr;
    char key[QRV_LDAP_DN_SIZE];
    for (qrv_ldap_obj* o : all) {
        if (!(o->m_type & QRV_LDAP_TYPE_USER) || !o->m_pg_id)
            continue;
        std::string_view domain = DomainPart(o->m_dn);
        if (domain.empty())
            continue;
        qrv_ldap_obj* group = nullptr;
        // Because IDs are interned, pointer equality stands for text equality. With the same
        // domain, the last lookup's result is reused, even when it found no group; for example,
        // many dc=corp users with ID "513" cost one lookup.
        if (o->m_pg_id == lastId && domain == lastDomain) {
            group = lastGroup;
        } else {
            const size_t idLen = strlen(o->m_pg_id);
            // Keys over 1023 bytes are skipped; qrv_ldap_ctrl_pg_table's entries never exceed that
            // length, since ReadGroupToken refuses longer ones.
            if (idLen + domain.size() > QRV_LDAP_DN_SIZE - 1)
                continue;
            memcpy(key, o->m_pg_id, idLen);
            memcpy(key + idLen, domain.data(), domain.size());
            key[idLen + domain.size()] = '\0';
            qrv_hash_entry* e = qrv_hash_find(ctrl->m_pg, key, static_cast<uint32_t>(idLen + domain.size() + 1));
            if (e) {
                // The DN's length is bounded by the stored value's length, so the text cannot run
                // past it.
                const char* groupDn = static_cast<const char*>(qrv_hash_entry_value(e));
                group = qrv_ldap_ctrl_find_obj(objs, std::string_view(groupDn, strnlen(groupDn, e->m_value_len)));
            }
            lastId = o->m_pg_id;
            lastDomain = domain;
            lastGroup = group;
        }
        // This skips a DN missing from the run's objects, a user named as its own primary group,
        // and an object that is not a group.
        if (!group || group == o || !(group->m_type & QRV_LDAP_TYPE_GROUP))
            continue;
        if (!group->m_pg_members &&
            !(group->m_pg_members = qrv_vector_construct(ctrl->m_alloc, sizeof(qrv_ldap_obj*), kLaterMembersRoom))) {
            KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
            // A failure returns -1 with the lists only partly built.
            return -1;
        }
        if (qrv_vector_add(group->m_pg_members, &o) != 0) {
            KA_LOG_ERROR(kVectorAddFailed);
            return -1;
        }
        // A group that is also a user joins its primary group without marking it.
        if (!(o->m_type & QRV_LDAP_TYPE_GROUP))
            group->m_has_pg_members = 1;
    }
    return 0;
}

void qrv_ldap_ctrl_get_modify_time(qrv_ldap_ctrl* ctrl, qrv_ldap* /*conn*/, const qrv_ldap_entry* entry,
                                   qrv_ldap_obj* obj, qrv_ldap_search_ctx* ctx)
{
    std::string_view value;
    if (qrv_ldap_ctrl_get_first_text(ctrl, entry, QRV_LDAP_LAST_MODIFY_TIME_ATTR, &value) != 0)
        return;
    if (value.size() >= QRV_LDAP_MODIFY_TIME_SIZE) {
        // A cut time could equal the cut time of another change; leaving it empty makes the
        // object count as changed.
        std::string text(value);
        KA_LOG_WARN("last modify time is too long %s\n\r\n", text.c_str());
        return;
    }
    // The time is stored in the object before the checks below, so their early returns only keep
    // it from becoming the run's newest.
    qrv_ldap_value_copy(value, obj->m_modify_time, sizeof obj->m_modify_time);
    // The times are compared with strcmp, which orders them only when they share one format and
    // length.
    if (ctx && ctx->m_track_newest &&
        (ctx->m_newest[0] == '\0' || strcmp(ctx->m_newest, obj->m_modify_time) < 0)) {
        // The newest time is written into the next incremental user search's filter: a text
        // that is not made of a generalized time's characters could change what that filter
        // asks, and is not taken as the newest.
        if (std::string_view(obj->m_modify_time).find_first_not_of("0123456789.,Z+-") != std::string_view::npos) {
            KA_LOG_WARN("last modify time '%s' of '%s' is no generalized time\n\r\n",
                        qrv_ldap_ctrl_escape_dn(obj->m_modify_time).c_str(), obj->m_dn);
            return;
        }
        // The check is made against this host's wall clock.
        if (qrv_ldap_time_in_future(obj->m_modify_time, time(nullptr))) {
            KA_LOG_WARN("last modify time '%s' of '%s' lies in the future; not taken as the newest\n\r\n",
                        obj->m_modify_time, obj->m_dn);
            return;
        }
        memcpy(ctx->m_newest, obj->m_modify_time, sizeof ctx->m_newest);
    }
}

void qrv_ldap_ctrl_get_user_attrs(qrv_ldap_ctrl* ctrl, qrv_ldap* /*conn*/, const qrv_ldap_entry* entry,
                                  qrv_ldap_obj* obj)
{
    // An object whose email is already set is not read again. An object without an email has all
    // four attributes read again on each of its entries.
    if (obj->m_email)
        return;
    static const char* const kLines[] = {"User %s email %s\n\r\n", "User %s alt_name 1 %s\n\r\n",
                                         "User %s alt_name 2 %s\n\r\n", "User %s alt_name 3 %s\n\r\n"};
    // Only an object that is a group alone takes the group email kind; one that is both group and
    // user takes the user email kind.
    const uint32_t emailKind = obj->m_type == QRV_LDAP_TYPE_GROUP ? QRV_LDAP_GROUP_EMAIL_ATTR : QRV_LDAP_USER_EMAIL_ATTR;
    const uint32_t kinds[] = {emailKind, QRV_LDAP_ALT_USER_NAME_1_ATTR, QRV_LDAP_ALT_USER_NAME_2_ATTR,
                              QRV_LDAP_ALT_USER_NAME_3_ATTR};
    char** fields[] = {&obj->m_email, &obj->m_alt_name[0], &obj->m_alt_name[1], &obj->m_alt_name[2]};
    // A missing attribute is skipped, and a failed copy stops the loop, leaving the later fields
    // as they were.
    for (size_t i = 0; i < 4; ++i) {
        std::string_view value;
        if (qrv_ldap_ctrl_get_first_text(ctrl, entry, kinds[i], &value) != 0) {
            KA_LOG_VERBOSE("Can't get %s for %s\n\r\n", qrv_ldap_conf_table[kinds[i]].m_key, obj->m_dn);
            continue;
        }
        if (SetText(ctrl->m_alloc, fields[i], value) != 0)
            return;
        KA_LOG_VERBOSE(kLines[i], obj->m_dn, *fields[i]);
    }
}

qrv_ldap_obj* qrv_ldap_ctrl_find_member_obj(qrv_ldap_ctrl* /*ctrl*/, const qrv_ldap_member* member,
                                           qrv_hash* names, qrv_hash* objs)
{
    // The key is built from the member's kind and value exactly as qrv_ldap_ctrl_obj_hash_insert
    // builds it from an object's name. The result is null when the name is unknown or its DN has
    // no object in objs.
    if (!names || !member->m_value)
        return nullptr;
    char key[kNameKeySize];
    uint32_t klen = NameKey(member->m_kind, member->m_value, key);
    qrv_hash_entry* e = qrv_hash_find(names, key, klen);
    if (!e)
        return nullptr;
    const char* dn = static_cast<const char*>(qrv_hash_entry_value(e));
    return qrv_ldap_ctrl_find_obj(objs, std::string_view(dn, strnlen(dn, e->m_value_len)));
}

int qrv_ldap_ctrl_entry_cb(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg)
{
    auto* ctx = static_cast<qrv_ldap_search_ctx*>(arg);
    qrv_ldap_ctrl* ctrl = ctx->m_ctrl;
    char dn[QRV_LDAP_DN_SIZE];
    // Every path returns 0, so no single entry ever stops the search; a DN that normalizes to
    // nothing is skipped.
    size_t dnLen = qrv_ldap_ctrl_normalize_dn(entry->m_dn, dn);
    if (dnLen == 0) {
        KA_LOG_WARN("no DN\n\r\n");
        return 0;
    }
    KA_LOG_VERBOSE("dn: \"%s\", type %u\n\r\n", dn, ctx->m_type);

    // One walk of the table finds the object or the place a new one goes.
    qrv_hash_entry** link = nullptr;
    qrv_hash_entry* found = qrv_hash_find_slot(ctx->m_objs, dn, static_cast<uint32_t>(dnLen + 1), &link);
    qrv_ldap_obj* obj = nullptr;
    if (found)
        memcpy(&obj, qrv_hash_entry_value(found), sizeof obj);
    // An object found again adds its type bit; for example, a group also met by the user search
    // becomes 3. Its name is not read again.
    if (obj) {
        obj->m_type = static_cast<uint8_t>(obj->m_type | ctx->m_type);
    } else {
        const uint32_t nameKind = ctx->m_type == QRV_LDAP_TYPE_GROUP ? QRV_LDAP_GROUP_NAME_ATTR : QRV_LDAP_USER_NAME_ATTR;
        std::string_view value;
        char name[QRV_LDAP_DN_SIZE];
        const bool hasName = qrv_ldap_ctrl_get_first_text(ctrl, entry, nameKind, &value) == 0;
        if (hasName)
            qrv_ldap_ctrl_normalize_dn(value, name);
        // A table entry that holds a null pointer is not replaced; the entry is logged and
        // skipped.
        obj = found ? nullptr
                    : qrv_ldap_ctrl_obj_hash_insert(ctrl, dn, hasName ? name : nullptr, ctx->m_type, ctx->m_objs,
                                                    ctx->m_names, link);
        if (!obj) {
            KA_LOG_ERROR("failed to get object (%s)\n\r\n", dn);
            return 0;
        }
        KA_LOG_VERBOSE("name \"%s\"\n\r\n", hasName ? name : "");
    }

    if (obj->m_type & QRV_LDAP_TYPE_GROUP) {
        // Every attribute of the entry is tried; qrv_ldap_ctrl_get_range gives 0 for a non-member
        // attribute, so it is ignored.
        if (ctx->m_read_members) {
            bool ranged = false;
            for (const qrv_ldap_attr& attr : entry->m_attrs) {
                ranged = ranged || IsRangedMemberAttr(ctrl, attr.m_name);
                if (qrv_ldap_ctrl_check_member_attr(ctrl, obj, entry, &attr) != 0)
                    KA_LOG_ERROR("qrv_ldap_ctrl_check_member_attr(%s) failed\r\n", Text(attr.m_name).c_str());
            }
            // Members that came without ranges end any ranged read of the group.
            if (!ranged)
                EndRange(ctrl->m_alloc, obj);
        }
        // The token is read after the members, so a refused token leaves the members taken but
        // skips everything that follows.
        if (!ReadGroupToken(ctx, entry, obj))
            return 0;
        if (ctx->m_subgroups) {
            // The caller owns the copies placed in its subgroup vector.
            char* copy = qrv_strdup(ctrl->m_alloc, obj->m_dn);
            if (!copy) {
                KA_LOG_ERROR("qrv_strdup() failed\r\n");
                return 0;
            }
            if (qrv_vector_add(ctx->m_subgroups, &copy) != 0) {
                KA_LOG_ERROR(kVectorAddFailed);
                qrv_str_free(ctrl->m_alloc, copy);
                return 0;
            }
        }
    }
    // A user's primaryGroupID is logged at debug level and an object that is both group and user
    // at verbose level; a pure group reads none.
    if (!(obj->m_type & QRV_LDAP_TYPE_GROUP))
        qrv_ldap_ctrl_add_to_primary_group(ctx, conn, entry, obj, true);
    else if (obj->m_type & QRV_LDAP_TYPE_USER)
        qrv_ldap_ctrl_add_to_primary_group(ctx, conn, entry, obj, false);
    // Once set, the modify time is not read from a later entry of the same object.
    if (!obj->m_modify_time[0])
        qrv_ldap_ctrl_get_modify_time(ctrl, conn, entry, obj, ctx);
    qrv_ldap_ctrl_get_user_attrs(ctrl, conn, entry, obj);
    return 0;
}
