// The group-membership engine: its configuration, connection, object model and result records.
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

// Rows are looked up by position (qrv_ldap_conf_table[kind]), so each row must sit at the index of
// its own kind. The fields are the kind, the key used in logs, the default comma list, the most
// names kept (0 keeps all, since AddConf trims only when it is nonzero), and whether set_cfg loads
// the row. For example, LAST_MODIFY_TIME_ATTR keeps at most 1 name.
const qrv_ldap_conf qrv_ldap_conf_table[QRV_LDAP_CONF_COUNT] = {
    {QRV_LDAP_GROUP_OBJECTCLASS, "GROUP_OBJECTCLASS", "groupOfNames,group,groupofUniqueNames", 0, true},
    {QRV_LDAP_GROUP_MEMBER_ATTR, "GROUP_MEMBER_ATTR", "member,uniquemember,memberuid", 0, true},
    {QRV_LDAP_GROUP_NAME_ATTR, "GROUP_NAME_ATTR", "cn", 0, true},
    {QRV_LDAP_USER_OBJECTCLASS, "USER_OBJECTCLASS", "Person", 0, true},
    {QRV_LDAP_USER_NAME_ATTR, "USER_NAME_ATTR", "uid,sAMAccountName", 0, true},
    {QRV_LDAP_CONTAINER_OBJECTCLASS, "CONTAINER_OBJECTCLASS",
     "container,organization,organizationUnit,domain,domaincomponent,builtinDomain", 0, true},
    {QRV_LDAP_LAST_MODIFY_TIME_ATTR, "LAST_MODIFY_TIME_ATTR", "modifyTimestamp", 1, true},
    {QRV_LDAP_PRIMARY_GROUP_TOKEN_ATTR, "PRIMARY_GROUP_TOKEN_ATTR", "primaryGroupToken", 1, true},
    {QRV_LDAP_PRIMARY_GROUP_ID_ATTR, "PRIMARY_GROUP_ID_ATTR", "primaryGroupID", 1, true},
    {QRV_LDAP_EMAIL_ATTR, "EMAIL_ATTR", "mail", 0, true},
    {QRV_LDAP_OLD_MAX, "OLD_MAX", "mail", 0, false},
    {QRV_LDAP_USER_EMAIL_ATTR, "USER_EMAIL_ATTR", "mail", 0, true},
    {QRV_LDAP_GROUP_EMAIL_ATTR, "GROUP_EMAIL_ATTR", "mail", 0, true},
    {QRV_LDAP_ALT_USER_NAME_1_ATTR, "ALT_USER_NAME_1_ATTR", "", 0, true},
    {QRV_LDAP_ALT_USER_NAME_2_ATTR, "ALT_USER_NAME_2_ATTR", "", 0, true},
    {QRV_LDAP_ALT_USER_NAME_3_ATTR, "ALT_USER_NAME_3_ATTR", "", 0, true},
};

namespace {

constexpr const char kStrdupFailed[] = "qrv_strdup(%s) failed\r\n";
constexpr const char kNotConnected[] = "ldap was not connected\n\r\n";
constexpr const char kHostNotSet[] = "ldap server host is not set\n";
// Used by qrv_ldap_ctrl_table_buckets when no kept-object table exists or its rounded count comes
// out as 0.
constexpr uint32_t kRunBuckets = 16384;      // a run's tables without kept objects
// Upper bound on a run table's buckets, however many objects are kept.
constexpr uint32_t kMaxRunBuckets = 65536;
// Cap on the buckets of the include and custom group tables built by SetGrpList.
constexpr uint32_t kMaxListBuckets = 16384;  // include and custom tables
// Copied into m_server.m_timeout before every connect.
constexpr int32_t kConnectTimeout = 5;       // seconds

// The isspace set of the C locale.
inline bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
// The destructor relies on this for fields that were never set or were already freed.
void FreeText(qrv_alloc_stats* stats, char*& text)
{
    if (text) {
        qrv_str_free(stats, text);
        text = nullptr;
    }
}

// Replaces *field by a copy of text (null: none). 0, or -1 when the copy fails.
int CopyText(qrv_alloc_stats* stats, char** field, const char* text)
{
    // The copy is made before the old value is freed, so a failed copy returns -1 and leaves
    // *field exactly as it was.
    char* copy = nullptr;
    if (text) {
        copy = qrv_strdup(stats, text);
        if (!copy) {
            KA_LOG_ERROR(kStrdupFailed, text);
            return -1;
        }
    }
    FreeText(stats, *field);
    *field = copy;
    return 0;
}

// The password path. It goes through qrv_str_free_secret instead of qrv_str_free and leaves the
// field null.
void FreeSecret(qrv_alloc_stats* st, char*& text)
{
    qrv_str_free_secret(st, text);
    text = nullptr;
}

// Frees every kind's name vector and nulls each slot, so the next AddConf or KindNames builds a
// fresh vector for that kind.
void FreeAttrLists(qrv_ldap_ctrl* ctrl)
{
    for (qrv_vector*& v : ctrl->m_attrs) {
        qrv_ldap_free_attr_vec(v);
        v = nullptr;
    }
}

void DestroyTable(qrv_hash*& table)
{
    if (table) {
        qrv_hash_destruct(table);
        table = nullptr;
    }
}

// The bucket count is the rounded count from qrv_hash_round_buckets, raised to at least 1 and
// capped at kMaxListBuckets (16384).
uint32_t ListBuckets(uint32_t count)
{
    uint32_t n = qrv_hash_round_buckets(count);
    if (n == 0)
        n = 1;
    return n > kMaxListBuckets ? kMaxListBuckets : n;
}

// Loads one comma list into a kind's names (made with room for 2 when missing), keeping at most
// the kind's maximum.
int AddConf(qrv_ldap_ctrl* ctrl, uint32_t kind, const char* list)
{
    // The row for the kind gives the log key and the maximum. Callers must pass a kind below
    // QRV_LDAP_CONF_COUNT; KindNames checks this, while set_cfg loops only within it.
    const qrv_ldap_conf& row = qrv_ldap_conf_table[kind];
    KA_LOG_VERBOSE("adding conf '%s' to %s\n\r\n", list, row.m_key);
    // A reference to the slot, so a vector created here is stored in the engine and reused by
    // later calls for the same kind.
    qrv_vector*& names = ctrl->m_attrs[kind];
    if (!names) {
        names = qrv_vector_construct(ctrl->m_alloc, sizeof(char*), 2);
        if (!names) {
            KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
            KA_LOG_ERROR("qrv_ldap_ctrl_add_conf_i(%s, %s) failed\r\n", row.m_key, list);
            return -1;
        }
    }
    // The list is parsed into the existing vector, which may already hold names from an earlier
    // load of this kind. On failure the vector stays in its slot.
    if (qrv_ldap_parse_attr(ctrl->m_alloc, names, list) != 0) {
        KA_LOG_ERROR("qrv_ldap_parse_attr(%s) failed\r\n", list);
        KA_LOG_ERROR("qrv_ldap_ctrl_add_conf_i(%s, %s) failed\r\n", row.m_key, list);
        return -1;
    }
    // Entries past m_max are freed and the count is cut, so the first m_max names are kept.
    // Example: with max 1, a LAST_MODIFY_TIME_ATTR list "a,b,c" keeps only "a".
    if (row.m_max && names->m_count > row.m_max) {
        KA_LOG_WARN("too many attributes configured for %s\n\r\n", row.m_key);
        auto** items = static_cast<char**>(names->m_data);
        for (uint32_t i = row.m_max; i < names->m_count; ++i)
            qrv_str_free(ctrl->m_alloc, items[i]);
        names->m_count = row.m_max;
    }
    return 0;
}

// The kind's names, loaded with the default first when missing.
qrv_vector* KindNames(qrv_ldap_ctrl* ctrl, uint32_t kind)
{
    // An out-of-range kind gives null instead of indexing past the table or m_attrs.
    if (kind >= QRV_LDAP_CONF_COUNT)
        return nullptr;
    // Lazy load. A kind with no vector yet gets its default list. This covers rows with m_load
    // false, which set_cfg skips, and is how they get names at all.
    if (!ctrl->m_attrs[kind] && AddConf(ctrl, kind, qrv_ldap_conf_table[kind].m_default) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_add_conf(%s) failed\r\n", qrv_ldap_conf_table[kind].m_key);
        return nullptr;
    }
    return ctrl->m_attrs[kind];
}

// Adds a normalized group name as a key of table, with value (a filter text) when given.
int AddGrp(qrv_hash* table, const char* name, const char* value)
{
    // normalize_dn writes at most QRV_LDAP_DN_SIZE - 1 bytes plus a NUL, so len + 1 always fits
    // this buffer.
    char norm[QRV_LDAP_DN_SIZE];
    size_t len = qrv_ldap_ctrl_normalize_dn(name, norm);
    KA_LOG_DEBUG("add group '%s'('%s')\n\r\n", norm, name);
    // A value is stored with its NUL so lookups can read it as a C string. A null value is stored
    // with length 0.
    uint32_t vlen = value ? static_cast<uint32_t>(strlen(value) + 1) : 0;
    // The key is the normalized name including its NUL, so lookups must also pass the NUL in the
    // key length.
    if (qrv_hash_insert(table, norm, static_cast<uint32_t>(len + 1), value, vlen) != 0) {
        KA_LOG_ERROR("qrv_hash_insert(%s) failed\r\n", norm);
        return -1;
    }
    return 0;
}

int SetGrpList(qrv_ldap_ctrl* ctrl, const qrv_gm_query_cfg* cfg)
{
    // Both tables are rebuilt on every call. A config with no include or no custom list leaves
    // that table null.
    DestroyTable(ctrl->m_include);
    DestroyTable(ctrl->m_custom);
    // A failure while building the include table makes set_cfg fail. Failures in the custom part
    // below are only logged and still return 0.
    if (cfg->m_include && cfg->m_include->m_count) {
        ctrl->m_include = qrv_hash_construct(ctrl->m_alloc, ListBuckets(cfg->m_include->m_count), nullptr, nullptr);
        if (!ctrl->m_include) {
            KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
            KA_LOG_ERROR("qrv_ldap_ctrl_prepare_grps() failed\r\n");
            return -1;
        }
        auto** names = static_cast<char**>(cfg->m_include->m_data);
        for (uint32_t i = 0; i < cfg->m_include->m_count; ++i) {
            // Null names in the include list are skipped rather than treated as an error.
            if (!names[i])
                continue;
            if (AddGrp(ctrl->m_include, names[i], nullptr) != 0) {
                KA_LOG_ERROR("qrv_ldap_ctrl_add_grp(%s) failed\r\n", names[i]);
                return -1;
            }
        }
    }
    if (cfg->m_custom && cfg->m_custom->m_count) {
        ctrl->m_custom = qrv_hash_construct(ctrl->m_alloc, ListBuckets(cfg->m_custom->m_count), nullptr, nullptr);
        if (!ctrl->m_custom) {
            KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
            KA_LOG_ERROR("qrv_ldap_ctrl_prepare_grps() failed\r\n");
            return 0;  // the custom groups are skipped
        }
        // The custom groups come from the cfg's own hash: each key is a group name and each value
        // is its filter text.
        qrv_hash_iter* it = qrv_hash_iter_construct(cfg->m_custom);
        if (!it) {
            KA_LOG_ERROR("qrv_hash_iter_construct() failed\r\n");
            return 0;
        }
        const void* key;
        uint32_t klen;
        void* value;
        uint32_t vlen;
        while (qrv_hash_iter_next(it, &key, &klen, &value, &vlen)) {
            // Keys and values are texts with their NUL; anything else is no custom group.
            std::string name(static_cast<const char*>(key), klen);
            std::string filter(static_cast<const char*>(value), vlen);
            name.resize(strnlen(name.c_str(), name.size()));
            filter.resize(strnlen(filter.c_str(), filter.size()));
            if (AddGrp(ctrl->m_custom, name.c_str(), filter.c_str()) != 0) {
                KA_LOG_ERROR("qrv_ldap_ctrl_add_custom_grp(%s) failed\r\n", name.c_str());
                // Custom groups after the failing one are skipped. The iterator is still
                // destructed and the function still returns 0.
                break;
            }
        }
        qrv_hash_iter_destruct(it);
    }
    return 0;
}

}  // namespace

// --- normalization ---------------------------------------------------------------------------

size_t qrv_ldap_ctrl_normalize_dn(std::string_view text, char* out)
{
    // Anything from an embedded NUL on is ignored, so a string_view and a C string with the same
    // text normalize alike.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    const size_t n = text.size();
    // One byte is held back for the terminating NUL written after the loop.
    const size_t room = QRV_LDAP_DN_SIZE - 1;
    size_t o = 0;
    bool dropped = false;
    bool truncated = false;
    bool escaped = false;   // the next character is escaped by a backslash
    // Starting as true makes leading blanks count as following a separator, so they are dropped.
    bool afterSep = true;   // at the start, or right after an unescaped "," or "="
    bool high = false;      // a byte above ASCII was copied: letters outside ASCII to fold
    size_t i = 0;
    while (i < n && !truncated) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Escaped blanks skip this branch and are copied like any other byte. Example: " CN = Foo
        // Bar ,DC=x" becomes "cn=foo bar,dc=x". The leading blank, the blanks around "=" and the
        // blank before "," are dropped, and the inner blank of "Foo Bar" is kept.
        if (!escaped && IsBlank(c)) {
            // A run of unescaped blanks: dropped at the start, after a separator or before one.
            size_t j = i;
            while (j < n && IsBlank(static_cast<unsigned char>(text[j])))
                ++j;
            if (afterSep || j == n || text[j] == ',' || text[j] == '=') {
                dropped = true;
            } else {
                size_t len = j - i;
                // A kept blank run longer than the space left is clipped to fit, and the loop then
                // stops.
                if (len > room - o) {
                    len = room - o;
                    truncated = true;
                }
                memcpy(out + o, text.data() + i, len);
                o += len;
            }
            i = j;
            continue;
        }
        // The buffer is full before a non-blank byte can be written.
        if (o == room) {
            truncated = true;
            break;
        }
        // Only ASCII letters are folded here. Bytes at or above 0x80 are copied unchanged and
        // folded together by qrv_utf8_lowercase after the loop.
        if (c >= 'A' && c <= 'Z')
            out[o++] = static_cast<char>(c + ('a' - 'A'));
        else
            out[o++] = static_cast<char>(c);
        high = high || c >= 0x80;
        // A backslash makes the next byte literal: an escaped ",", "=" or blank neither starts nor
        // ends a separator. Example: "a\, b" keeps "\," and the blank after it.
        if (escaped) {
            escaped = false;
            afterSep = false;
        } else if (c == '\\') {
            escaped = true;
            afterSep = false;
        } else {
            afterSep = c == ',' || c == '=';
        }
        ++i;
    }
    // Taken when the input did not fit, either by truncation or by leaving the loop early, so the
    // output may end inside a multi-byte character.
    if (truncated || i < n) {
        // Cut on a whole UTF-8 sequence: drop a last sequence that lost its tail.
        size_t start = o;
        // Steps back over continuation bytes (10xxxxxx), at most 6, to find the lead byte of the
        // last sequence.
        while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80 && o - start < 6)
            --start;
        if (start > 0) {
            int need = qrv_utf8_seq_len(static_cast<uint8_t>(out[start - 1]));
            // Example: if qrv_utf8_seq_len gives 3 for lead byte E2 and only E2 82 survived, 2 <
            // 3, so o falls back to E2's position and the whole partial character is dropped. A
            // lone lead byte at the end is dropped the same way.
            if (need > 1 && o - (start - 1) < static_cast<size_t>(need))
                o = start - 1;
        }
        // The input is a string_view with no guaranteed NUL, so it is copied before being passed
        // to %s.
        std::string input(text);
        KA_LOG_WARN("dn too long, truncated: %s\n\r\n", input.c_str());
    }
    out[o] = '\0';
    // Non-ASCII folding runs in place over the o bytes already written, after truncation.
    if (high)
        qrv_utf8_lowercase(out, o);
    // The input is copied only when blanks were dropped and debug logging is on.
    if (dropped && g_debugLevel.load(std::memory_order_relaxed) >= KA_LOG_LEVEL_DEBUG) {
        std::string input(text);
        KA_LOG_DEBUG("dn normalized: \"%s\", original \"%s\"\n\r\n", out, input.c_str());
    }
    // The length excludes the terminating NUL; callers such as AddGrp add 1 for the key length.
    return o;
}

// --- life cycle ------------------------------------------------------------------------------

qrv_ldap_ctrl* qrv_ldap_ctrl_construct(qrv_alloc_stats* stats, const qrv_gm_query_cfg* cfg,
                                       uint32_t use_modify_timestamp)
{
    // Zeroed memory plus placement new. The destructor undoes this with an explicit destructor
    // call and qrv_free of the same size.
    void* mem = qrv_calloc(stats, sizeof(qrv_ldap_ctrl));
    if (!mem) {
        KA_LOG_ERROR("qrv_ldap_ctrl_construct() failed\r\n");
        return nullptr;
    }
    auto* ctrl = new (mem) qrv_ldap_ctrl();
    ctrl->m_alloc = stats;
    // A missing cfg or name gives an empty query name, so m_query_name is always set on success.
    const char* name = cfg && cfg->m_name ? cfg->m_name : "";
    ctrl->m_query_name = qrv_strdup(stats, name);
    if (!ctrl->m_query_name) {
        KA_LOG_ERROR(kStrdupFailed, name);
        // Destruct can take this partly built engine because every field it frees is still null.
        qrv_ldap_ctrl_destruct(ctrl);
        return nullptr;
    }
    // A null cfg fails here, after the name copy, and is never passed to set_cfg.
    if (!cfg || qrv_ldap_ctrl_set_cfg(ctrl, cfg, use_modify_timestamp) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_set_cfg(%s) failed\r\n", name);
        KA_LOG_ERROR("qrv_ldap_ctrl_construct() failed\r\n");
        qrv_ldap_ctrl_destruct(ctrl);
        return nullptr;
    }
    return ctrl;
}

int qrv_ldap_ctrl_set_cfg(qrv_ldap_ctrl* ctrl, const qrv_gm_query_cfg* cfg, uint32_t use_modify_timestamp)
{
    // Every config field is replaced under the engine lock. A failure part-way leaves the fields
    // already replaced with their new values.
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    qrv_alloc_stats* st = ctrl->m_alloc;
    // The old base is always dropped; when the cfg has no base, m_base stays null.
    FreeText(st, ctrl->m_base);
    if (cfg->m_base) {
        char norm[QRV_LDAP_DN_SIZE];
        // The base is stored in the same normalized form as the group keys built by AddGrp.
        qrv_ldap_ctrl_normalize_dn(cfg->m_base, norm);
        if (CopyText(st, &ctrl->m_base, norm) != 0)
            return -1;
    }
    // The old password is released through the secret path first, so the FreeText inside CopyText
    // then finds null and never sees the password.
    FreeSecret(st, ctrl->m_bind.m_password);
    if (CopyText(st, &ctrl->m_group_filter, cfg->m_group_filter) != 0 ||
        CopyText(st, &ctrl->m_user_filter, cfg->m_user_filter) != 0 ||
        CopyText(st, &ctrl->m_bind.m_bind_dn, cfg->m_bind_dn) != 0 ||
        CopyText(st, &ctrl->m_bind.m_password, cfg->m_bind_password) != 0)
        return -1;
    ctrl->m_bind.m_tls = cfg->m_tls ? 1 : 0;
    // Kept objects are enabled only when the caller asks to use the modify timestamp.
    ctrl->m_keep_objs = use_modify_timestamp ? 1 : 0;
    ctrl->m_search_timelimit = cfg->m_search_timelimit;

    // All lists start empty. Each loaded kind takes the cfg's list when given, otherwise the row's
    // default.
    FreeAttrLists(ctrl);
    for (uint32_t id = 0; id < QRV_LDAP_CONF_COUNT; ++id) {
        const qrv_ldap_conf& row = qrv_ldap_conf_table[id];
        if (!row.m_load)
            continue;
        const char* list = cfg->m_attrs[id] ? cfg->m_attrs[id] : row.m_default;
        if (AddConf(ctrl, id, list) != 0) {
            KA_LOG_ERROR("qrv_ldap_ctrl_add_conf(%u) failed\r\n", id);
            return -1;
        }
    }
    // On failure the flags below keep their earlier values.
    if (SetGrpList(ctrl, cfg) != 0) {
        KA_LOG_ERROR("qrv_ldap_ctrl_set_grp_list() failed\r\n");
        return -1;
    }
    ctrl->m_limited_off = cfg->m_limited_off ? 1 : 0;
    ctrl->m_nested_level = cfg->m_nested_level;
    ctrl->m_is_ad = cfg->m_is_ad ? 1 : 0;
    return 0;
}

int qrv_ldap_ctrl_set_server(qrv_ldap_ctrl* ctrl, const char* host, uint16_t port)
{
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    // A null host clears the stored host. The copy is made before the old host is freed, so a
    // failed copy keeps the old host.
    if (CopyText(ctrl->m_alloc, &ctrl->m_server.m_host, host) != 0)
        return -1;
    ctrl->m_server.m_port = port;
    return 0;
}

void qrv_ldap_ctrl_set_memory_dir(qrv_ldap_ctrl* ctrl, const qrv_ldap_mem_dir* dir)
{
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    // Only the pointer is stored. When it is set, connect opens the in-memory directory instead of
    // the host.
    ctrl->m_memory = dir;
}

namespace {

// Abort callback for the connect. It reports 1 once the stop flag is nonzero.
int StopAsked(void* arg)
{
    return static_cast<const std::atomic<uint32_t>*>(arg)->load() != 0 ? 1 : 0;
}

}  // namespace

int qrv_ldap_ctrl_connect(qrv_ldap_ctrl* ctrl, char* errbuf, const std::atomic<uint32_t>* stop)
{
    // Cleared so the code below can tell whether init wrote its own message before falling back to
    // a generic one.
    errbuf[0] = '\0';
    qrv_ldap_server server;
    qrv_ldap_bind_info bind;
    const qrv_ldap_mem_dir* memory;
    {
        std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
        const char* host = ctrl->m_server.m_host;
        // A host is required only when no in-memory directory is set.
        if (!ctrl->m_memory && (!host || !*host)) {
            KA_LOG_ERROR("%s\r\n", kHostNotSet);
            qrv_snprintf(errbuf, QRV_LDAP_ERRBUF_SIZE, "%s", kHostNotSet);
            return -1;
        }
        // An existing connection is freed before a new one is made, so m_conn never silently loses
        // a connection.
        if (ctrl->m_conn) {
            KA_LOG_WARN("ldap was connected to %s, disconnecting\n\r\n", host ? host : "");
            qrv_ldap_ctrl_disconnect(ctrl);
        }
        // Written into the engine and then copied, so every connect uses the 5-second timeout.
        ctrl->m_server.m_timeout.tv_sec = kConnectTimeout;
        ctrl->m_server.m_timeout.tv_usec = 0;
        // Copies for the connect, made without the lock: the texts they point at belong to the
        // engine and change only on this thread (the run's), between runs.
        server = ctrl->m_server;
        bind = ctrl->m_bind;
        memory = ctrl->m_memory;
    }
    // The abort hook is set on the local copy only; the engine's m_server never keeps a pointer to
    // the caller's stop flag.
    server.m_abort_cb = stop ? StopAsked : nullptr;
    server.m_abort_arg = const_cast<std::atomic<uint32_t>*>(stop);
    const char* host = server.m_host;
    // With a memory directory, server and bind details are not passed to init.
    qrv_ldap* conn = memory ? qrv_ldap_init_memory(ctrl->m_alloc, memory)
                            : qrv_ldap_init(ctrl->m_alloc, &server, &bind, errbuf);
    if (!conn) {
        // An empty errbuf after a failed init gets the text for QRV_LDAP_NO_MEMORY, so the caller
        // always receives a message.
        if (!errbuf[0])
            qrv_snprintf(errbuf, QRV_LDAP_ERRBUF_SIZE, "%s", qrv_ldap_err2string(QRV_LDAP_NO_MEMORY));
        KA_LOG_ERROR("qrv_ldap_init()  failed\r\n");
        return -1;
    }
    KA_LOG_DEBUG("Init to ldap '%s'\n\r\n", host ? host : "");
    // Binding runs for both kinds of connection. On failure the new connection is freed and m_conn
    // stays null.
    if (qrv_ldap_bind(conn, &bind, errbuf) != 0) {
        KA_LOG_ERROR("qrv_ldap_bind()  failed\r\n");
        qrv_ldap_free(conn);
        return -1;
    }
    KA_LOG_DEBUG("bound to ldap root '%s'\n\r\n", bind.m_bind_dn ? bind.m_bind_dn : "");
    // The lock is taken again only to publish the result: the protocol version found during init
    // and the new connection.
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    ctrl->m_server.m_version = server.m_version;
    ctrl->m_conn = conn;
    return 0;
}

int qrv_ldap_ctrl_disconnect(qrv_ldap_ctrl* ctrl)
{
    std::lock_guard<kestrin::CriticalSection> lock(ctrl->m_lock);
    // Disconnecting while not connected only logs a warning and still returns 0.
    if (!ctrl->m_conn) {
        KA_LOG_WARN(kNotConnected);
        return 0;
    }
    qrv_ldap_free(ctrl->m_conn);
    ctrl->m_conn = nullptr;
    KA_LOG_DEBUG("Disconnect ldap from '%s'\n\r\n", ctrl->m_server.m_host ? ctrl->m_server.m_host : "");
    return 0;
}

void qrv_ldap_ctrl_destruct(qrv_ldap_ctrl* ctrl)
{
    // A null engine is accepted, so failure paths can call this without checking.
    if (!ctrl)
        return;
    qrv_alloc_stats* st = ctrl->m_alloc;
    if (ctrl->m_conn) {
        qrv_ldap_free(ctrl->m_conn);
        ctrl->m_conn = nullptr;
    }
    FreeText(st, ctrl->m_server.m_host);
    FreeText(st, ctrl->m_bind.m_bind_dn);
    FreeSecret(st, ctrl->m_bind.m_password);
    FreeText(st, ctrl->m_base);
    FreeText(st, ctrl->m_group_filter);
    FreeText(st, ctrl->m_user_filter);
    FreeAttrLists(ctrl);
    DestroyTable(ctrl->m_include);
    DestroyTable(ctrl->m_custom);
    // The kept-object table owns its objects and frees each one before the table itself.
    qrv_ldap_ctrl_obj_table_free(ctrl->m_objs);
    ctrl->m_objs = nullptr;
    DestroyTable(ctrl->m_names);
    DestroyTable(ctrl->m_pg);
    DestroyTable(ctrl->m_pg_ids);
    FreeText(st, ctrl->m_query_name);
    // Explicit destructor call to match the placement new in construct, before the raw memory is
    // released.
    ctrl->~qrv_ldap_ctrl();
    qrv_free(st, ctrl, sizeof(qrv_ldap_ctrl));
}

// --- result records --------------------------------------------------------------------------

void qrv_ldap_ctrl_user_free(qrv_alloc_stats* stats, qrv_ldap_user* user)
{
    // Each field is paired with its bit in m_borrowed. A field whose bit is set is only nulled,
    // and all others are freed. The three alt names use QRV_LDAP_USER_ALT_NAME shifted by 0, 1 and
    // 2.
    char** fields[6] = {&user->m_dn,          &user->m_name,        &user->m_email,
                        &user->m_alt_name[0], &user->m_alt_name[1], &user->m_alt_name[2]};
    const uint8_t marks[6] = {QRV_LDAP_USER_DN, QRV_LDAP_USER_NAME, QRV_LDAP_USER_EMAIL, QRV_LDAP_USER_ALT_NAME,
                              QRV_LDAP_USER_ALT_NAME << 1, QRV_LDAP_USER_ALT_NAME << 2};
    for (int i = 0; i < 6; ++i) {
        if (user->m_borrowed & marks[i])
            *fields[i] = nullptr;
        else
            FreeText(stats, *fields[i]);
    }
    // m_name_ref is cleared without freeing. m_borrowed is reset so the record can be filled
    // again.
    user->m_name_ref = nullptr;
    user->m_borrowed = 0;
}

// The vector's elements are qrv_ldap_user records, freed with the vector's own allocator stats
// before the vector itself.
void qrv_ldap_ctrl_attr_vec_free(qrv_vector* users)
{
    if (!users)
        return;
    qrv_alloc_stats* st = users->m_alloc;
    for (uint32_t i = 0; i < users->m_count; ++i)
        qrv_ldap_ctrl_user_free(st, static_cast<qrv_ldap_user*>(qrv_vector_at(users, i)));
    qrv_vector_destruct(users);
}

// Frees the group's texts and its user vector and nulls them, so clearing twice does nothing more.
void qrv_ldap_ctrl_object_clear(qrv_ldap_group* group, qrv_alloc_stats* stats)
{
    if (!group)
        return;
    FreeText(stats, group->m_dn);
    FreeText(stats, group->m_name);
    FreeText(stats, group->m_query_name);
    FreeText(stats, group->m_email);
    qrv_ldap_ctrl_attr_vec_free(group->m_users);
    group->m_users = nullptr;
}

void qrv_ldap_ctrl_object_vec_free(qrv_vector* groups)
{
    if (!groups)
        return;
    for (uint32_t i = 0; i < groups->m_count; ++i)
        qrv_ldap_ctrl_object_clear(static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i)), groups->m_alloc);
    qrv_vector_destruct(groups);
}

// --- names and filters -----------------------------------------------------------------------

char* qrv_ldap_ctrl_get_objectclass_filter(qrv_ldap_ctrl* ctrl, uint32_t kind)
{
    qrv_vector* classes = KindNames(ctrl, kind);
    if (!classes)
        return nullptr;
    // The kind's default list is passed along with the configured classes.
    char* filter = qrv_ldap_get_objectclass_filter(classes, ctrl->m_alloc, qrv_ldap_conf_table[kind].m_default);
    if (!filter)
        KA_LOG_ERROR("qrv_ldap_get_objectclass_filter(%s) failed\r\n", qrv_ldap_conf_table[kind].m_key);
    return filter;
}

char** qrv_ldap_ctrl_get_query_attrs(qrv_ldap_ctrl* ctrl, uint32_t kind)
{
    // The array is built by qrv_ldap_get_attrs from the kind's names, loading the default first if
    // needed. Null on any failure.
    qrv_vector* names = KindNames(ctrl, kind);
    char** out = nullptr;
    if (!names || qrv_ldap_get_attrs(names, &out) != 0)
        return nullptr;
    return out;
}

void qrv_ldap_ctrl_str_vec_free(qrv_vector* vec)
{
    qrv_ldap_free_attr_vec(vec);
}

// Two passes: the first loads every kind and sums the counts to size the vector, and the second
// copies names. Example: USER_NAME_ATTR and EMAIL_ATTR with their defaults give 2 + 1 names and
// room for 4.
int qrv_ldap_ctrl_get_search_attrs(qrv_ldap_ctrl* ctrl, const uint32_t* kinds, uint32_t count,
                                   qrv_vector** out, char*** names)
{
    *out = nullptr;
    *names = nullptr;
    uint32_t total = 0;
    for (uint32_t k = 0; k < count; ++k) {
        qrv_vector* v = KindNames(ctrl, kinds[k]);
        if (!v) {
            KA_LOG_ERROR("qrv_ldap_ctrl_get_query_attrs() failed\r\n");
            return -1;
        }
        total += v->m_count;
    }
    qrv_vector* vec = qrv_vector_construct(ctrl->m_alloc, sizeof(char*), total + 1);
    if (!vec) {
        KA_LOG_ERROR("qrv_ldap_copy_attr_vec() failed\r\n");
        return -1;
    }
    for (uint32_t k = 0; k < count; ++k) {
        // Read directly from m_attrs because the first pass already made sure each kind was
        // loaded.
        qrv_vector* v = ctrl->m_attrs[kinds[k]];
        auto** items = static_cast<char**>(v->m_data);
        for (uint32_t i = 0; i < v->m_count; ++i) {
            // Empty names, such as the unset alt-name defaults, are left out of the search list.
            if (!items[i] || !items[i][0])
                continue;
            if (qrv_ldap_add_attr(ctrl->m_alloc, vec, items[i]) != 0) {
                KA_LOG_ERROR("qrv_ldap_copy_attr_vec() failed\r\n");
                qrv_ldap_free_attr_vec(vec);
                return -1;
            }
        }
    }
    // On success the caller owns vec, which is freed with qrv_ldap_free_attr_vec. On any failure
    // both outputs stay null.
    if (qrv_ldap_get_attrs(vec, names) != 0) {
        KA_LOG_ERROR("qrv_ldap_get_attrs() failed\r\n");
        qrv_ldap_free_attr_vec(vec);
        return -1;
    }
    *out = vec;
    return 0;
}

int qrv_ldap_ctrl_get_values(qrv_ldap_ctrl* ctrl, qrv_ldap* /*conn*/, const qrv_ldap_entry* entry,
                             std::span<const std::string_view>* out, uint32_t kind)
{
    *out = {};
    qrv_vector* names = KindNames(ctrl, kind);
    if (!names)
        return -1;
    auto** items = static_cast<char**>(names->m_data);
    // Names are tried in configured order and the first with values wins. Example: with
    // "uid,sAMAccountName", an entry holding only sAMAccountName returns those values. Returns -1
    // when no name has values.
    for (uint32_t i = 0; i < names->m_count; ++i) {
        if (!items[i] || !items[i][0])
            continue;
        auto values = qrv_ldap_entry_values(entry, items[i]);
        if (!values.empty()) {
            *out = values;
            return 0;
        }
    }
    return -1;
}

int qrv_ldap_ctrl_get_first_text(qrv_ldap_ctrl* ctrl, const qrv_ldap_entry* entry, uint32_t kind,
                                 std::string_view* out)
{
    std::span<const std::string_view> values;
    if (qrv_ldap_ctrl_get_values(ctrl, nullptr, entry, &values, kind) != 0)
        return -1;
    // front() is reached only after get_values returned 0, which it does only with a non-empty
    // span. The text is cut at its first NUL.
    std::string_view v = values.front();
    size_t nul = v.find('\0');
    *out = nul == std::string_view::npos ? v : v.substr(0, nul);
    return 0;
}

int qrv_ldap_ctrl_is_member_attr(qrv_ldap_ctrl* ctrl, std::string_view name)
{
    qrv_vector* names = KindNames(ctrl, QRV_LDAP_GROUP_MEMBER_ATTR);
    if (!names)
        return 0;
    auto** items = static_cast<char**>(names->m_data);
    for (uint32_t i = 0; i < names->m_count; ++i) {
        const char* m = items[i];
        // Exact length plus a case-blind compare: "Member" matches "member", but "members" does
        // not.
        if (m && strlen(m) == name.size() && strncasecmp(m, name.data(), name.size()) == 0)
            return 1;
    }
    return 0;
}

// --- tables ----------------------------------------------------------------------------------

uint32_t qrv_ldap_ctrl_table_buckets(const qrv_ldap_ctrl* ctrl)
{
    // Sized from the number of kept objects. A missing table or a rounded count of 0 gives 16384,
    // and large counts are capped at 65536.
    uint32_t n = ctrl->m_objs ? qrv_hash_round_buckets(ctrl->m_objs->m_count) : 0;
    if (n == 0)
        return kRunBuckets;
    return n > kMaxRunBuckets ? kMaxRunBuckets : n;
}

qrv_hash* qrv_ldap_ctrl_pg_table(qrv_ldap_ctrl* ctrl)
{
    // Built on first use. A failed build returns null and is tried again on the next call.
    if (!ctrl->m_pg) {
        ctrl->m_pg = qrv_hash_construct(ctrl->m_alloc, qrv_ldap_ctrl_table_buckets(ctrl), nullptr, nullptr);
        if (!ctrl->m_pg)
            KA_LOG_ERROR("qrv_hash_construct(pg_hash) failed\r\n");
    }
    return ctrl->m_pg;
}

qrv_ldap_obj* qrv_ldap_ctrl_find_obj(qrv_hash* objs, std::string_view dn)
{
    if (!objs)
        return nullptr;
    char key[QRV_LDAP_DN_SIZE];
    // A DN too long for the buffer cannot be looked up, so null is returned.
    if (dn.size() >= sizeof key)
        return nullptr;
    memcpy(key, dn.data(), dn.size());
    key[dn.size()] = '\0';
    // Keys are stored with their NUL, so the length passed is dn.size() + 1.
    qrv_hash_entry* e = qrv_hash_find(objs, key, static_cast<uint32_t>(dn.size() + 1));
    if (!e)
        return nullptr;
    qrv_ldap_obj* obj;
    // The entry's value holds the object pointer's bytes. memcpy reads it without assuming
    // alignment.
    memcpy(&obj, qrv_hash_entry_value(e), sizeof obj);
    return obj;
}

void qrv_ldap_ctrl_obj_free(qrv_alloc_stats* stats, qrv_ldap_obj* obj)
{
    if (!obj)
        return;
    FreeText(stats, obj->m_dn);
    FreeText(stats, obj->m_name);
    FreeText(stats, obj->m_email);
    for (char*& alt : obj->m_alt_name)
        FreeText(stats, alt);
    // Each member's value text is freed before its vector. The items of m_pg_members are not freed
    // here, only the vector.
    if (obj->m_members) {
        for (uint32_t i = 0; i < obj->m_members->m_count; ++i) {
            auto* m = static_cast<qrv_ldap_member*>(qrv_vector_at(obj->m_members, i));
            FreeText(stats, m->m_value);
        }
        qrv_vector_destruct(obj->m_members);
        obj->m_members = nullptr;
    }
    if (obj->m_pg_members)
        qrv_vector_destruct(obj->m_pg_members);
    FreeText(stats, obj->m_pending_range);
    FreeText(stats, obj->m_range_attr);
    qrv_free(stats, obj, sizeof(qrv_ldap_obj));
}

void qrv_ldap_ctrl_obj_table_free(qrv_hash* objs)
{
    if (!objs)
        return;
    // Walks the buckets directly: freeing must not depend on an allocation succeeding.
    for (uint32_t b = 0; b < objs->m_nbuckets; ++b) {
        // Each entry's value is the object pointer. The entries themselves are released by
        // qrv_hash_destruct afterwards.
        for (qrv_hash_entry* e = objs->m_buckets[b]; e; e = e->m_next) {
            qrv_ldap_obj* obj;
            memcpy(&obj, qrv_hash_entry_value(e), sizeof obj);
            qrv_ldap_ctrl_obj_free(objs->m_alloc, obj);
        }
    }
    qrv_hash_destruct(objs);
}
