#pragma once
// qrv_ldap_ctrl: the group-membership engine of one group query. It holds the query's directory
// settings, the attribute and object-class names to ask for, the include and custom group
// lists, one connection of the LDAP layer (qrv_ldap.h) and the directory objects read by the
// last run, kept for the next, incremental run. Its results are group records with their users.
//
// Every allocation is charged to the statistics record the engine was made with.
//
// Threads: one engine serves one query; its lock (m_lock) guards the settings, the connection
// and the kept tables. Lock order: the engine lock, then the LDAP layer's lock.
#include "KaService/GroupMapping/qrv_gm_query_cfg.h"
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_hash.h"
#include "common/runtime/qrv_vector.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// One row of the attribute configuration table.
struct qrv_ldap_conf {
    qrv_ldap_conf_id m_id;
    const char* m_key;      // the name a firewall gives the kind
    const char* m_default;  // the comma list used when the query names none
    uint32_t m_max;         // names kept at most; 0 for no limit
    bool m_load;            // false: never loaded (the old slot)
};
extern const qrv_ldap_conf qrv_ldap_conf_table[QRV_LDAP_CONF_COUNT];

constexpr size_t QRV_LDAP_DN_SIZE = 1024;       // buffers of normalized DNs and names
constexpr size_t QRV_LDAP_MODIFY_TIME_SIZE = 32;
constexpr size_t QRV_LDAP_TOKEN_SIZE = 128;     // a search context's token buffer
constexpr uint32_t QRV_LDAP_TYPE_GROUP = 1;
constexpr uint32_t QRV_LDAP_TYPE_USER = 2;
constexpr uint8_t QRV_LDAP_MEMBER_VALUE = 2;    // member kind of a value read from a member attribute
constexpr uint8_t QRV_LDAP_MEMBER_SUBGROUP = 1; // member kind of a subgroup found by the limited search

// One member of a group: its kind (0 on Active Directory) and its normalized value, a DN or a
// name such as a memberuid value.
struct qrv_ldap_member {
    uint8_t m_kind;
    char* m_value;
};

// One directory object read by a search; owned by the object table that holds it.
struct qrv_ldap_obj {
    uint8_t m_type;              // bit 0 group, bit 1 user
    uint8_t m_excluded;          // outside the include list: no group record
    uint32_t m_has_pg_members;   // a user was added through its primary group ID
    uint8_t m_unchanged;         // an incremental run found the same modify time
    uint8_t m_members_read;      // members searched in this run
    uint32_t m_visit;            // stamp of the group record being built
    char* m_dn;                  // normalized; the object table's key
    char* m_name;                // normalized name, or null
    char* m_email;               // or null
    char* m_alt_name[3];         // or null
    qrv_vector* m_members;       // qrv_ldap_member, or null
    char* m_pending_range;       // next range of a member attribute to ask for, or null
    char m_modify_time[QRV_LDAP_MODIFY_TIME_SIZE];  // empty when not read
    // Ranged member retrieval in progress: the member attribute being read in ranges (null when
    // none), the start of the last range taken, and the start and the greatest end the next
    // answer may have. Every range taken must start where the last one ended, so a read always
    // moves forward and ends.
    char* m_range_attr;
    uint32_t m_range_start;
    uint32_t m_range_next;
    uint32_t m_range_end;
    uint32_t m_rank;             // place of a user object in DN order, while records are built
    // A user's primaryGroupID as last read (interned in the engine's m_pg_ids), or null.
    const char* m_pg_id;
    // A group's members through their primary group ID: the user objects of the same table
    // (not owned), made again from every user's m_pg_id each time records are built
    // (qrv_ldap_ctrl_primary_members); stale in between. Null when none.
    qrv_vector* m_pg_members;
};

// Which texts of a user record it does not own (qrv_ldap_user::m_borrowed).
constexpr uint8_t QRV_LDAP_USER_DN = 1;
constexpr uint8_t QRV_LDAP_USER_NAME = 2;
constexpr uint8_t QRV_LDAP_USER_EMAIL = 4;
constexpr uint8_t QRV_LDAP_USER_ALT_NAME = 8;  // shifted left by the alternative name's index
constexpr uint8_t QRV_LDAP_USER_ALL = 0x3f;

// A user of a group record. m_name_ref points at another field's text and is never freed.
// m_borrowed marks the texts the record only points at: the records of a run borrow the texts
// of the engine's kept objects (valid until the engine's next run or its destruction, and the
// query job frees the records before either), and normalised names kept by the run's name
// context. A record made with every mark clear (zero-initialised) owns all its texts.
struct qrv_ldap_user {
    char* m_dn;
    char* m_name;
    char* m_name_ref;
    char* m_email;
    char* m_alt_name[3];
    uint8_t m_borrowed;
};

// A group with its users: the engine's result.
struct qrv_ldap_group {
    uint8_t m_digest[16];     // MD5 of the membership
    char m_digest_text[36];
    char* m_query_name;
    char* m_dn;               // a custom group's name for a custom group
    char* m_name;
    char* m_email;            // or null
    uint32_t m_custom;        // 1 for a custom group
    qrv_vector* m_users;      // qrv_ldap_user, or null
};

struct qrv_ldap_ctrl {
    qrv_alloc_stats* m_alloc;
    qrv_ldap* m_conn;                  // null while disconnected
    kestrin::CriticalSection m_lock;   // guards everything below (see the top of this file)
    qrv_ldap_server m_server;          // host and port set by qrv_ldap_ctrl_set_server
    qrv_ldap_bind_info m_bind;
    uint32_t m_keep_objs;              // keep the objects for an incremental next run
    uint32_t m_is_ad;
    uint32_t m_limited_off;
    char* m_query_name;
    char* m_base;                      // normalized, or null
    char* m_group_filter;
    char* m_user_filter;
    qrv_hash* m_include;               // normalized DN\0 -> nothing; null when no list
    qrv_hash* m_custom;                // normalized name\0 -> filter\0; null when none
    int32_t m_search_timelimit;
    int32_t m_nested_level;
    qrv_vector* m_attrs[QRV_LDAP_CONF_COUNT];  // char* names per kind
    char m_last_modify[QRV_LDAP_MODIFY_TIME_SIZE];
    // The newest modify time of any group or user the last run read (the directory's clock).
    // A kept group stamped with this second may have changed again later in the same second
    // after it was read, with an unchanged stamp: the next run reads its members again.
    char m_newest_seen[QRV_LDAP_MODIFY_TIME_SIZE];
    // The newest second is over for good once a run that began two seconds (of this host's
    // steady clock) after the run that first saw it has read every group stamped in it again:
    // that read came after the directory's clock left the second, so a later change in it
    // cannot exist. Then those groups count as unchanged like older ones.
    int64_t m_newest_seen_at;          // steady-clock seconds at the end of the run that saw it first
    uint32_t m_newest_settled;
    char m_run_group_newest[QRV_LDAP_MODIFY_TIME_SIZE];  // the run's group search, until the run ends
    qrv_hash* m_objs;                  // kept: DN\0 -> qrv_ldap_obj*
    qrv_hash* m_names;                 // kept: (kind, name, 0, 0) -> DN\0
    qrv_hash* m_pg;                    // made by each run from its groups: primaryGroupToken + DN
                                       // from "dc=" on \0 -> group DN\0
    qrv_hash* m_pg_ids;                // the primaryGroupID values met (keys only), or null
    // The last deletion check listed users that the run did not hold (a replica that lagged
    // behind, once): the next run reads every user.
    uint32_t m_users_missing;
    uint32_t m_page_size;              // entries per page of the searches; 0: the layer's default
    const qrv_ldap_mem_dir* m_memory;  // connect to this in-memory directory instead of a server
    // Digest of the kept objects and names that the last records handed out were built from
    // (valid when m_records_digest_set): a run that ends with the same digest would build the
    // same records again.
    uint8_t m_records_digest[16];
    uint32_t m_records_digest_set;
};

// The argument of every engine search whose entries go through qrv_ldap_ctrl_entry_cb.
struct qrv_ldap_search_ctx {
    qrv_ldap_ctrl* m_ctrl;
    qrv_hash* m_objs;                  // the run's object table
    qrv_hash* m_names;                 // the run's name table
    char m_newest[QRV_LDAP_MODIFY_TIME_SIZE];  // greatest modify time met (when tracking)
    uint32_t m_type;                   // QRV_LDAP_TYPE_GROUP or QRV_LDAP_TYPE_USER
    uint32_t m_track_newest;
    uint32_t m_read_members;
    const std::atomic<uint32_t>* m_abort;  // the query's stop flag, or null
    char* m_token;                     // QRV_LDAP_TOKEN_SIZE bytes receiving the group's token, or null
    qrv_vector* m_subgroups;           // receives a copy (char*) of every group DN read, or null
};

// Life cycle. Construct copies the query name and applies the configuration; null on failure.
qrv_ldap_ctrl* qrv_ldap_ctrl_construct(qrv_alloc_stats* stats, const qrv_gm_query_cfg* cfg,
                                       uint32_t use_modify_timestamp);
int qrv_ldap_ctrl_set_cfg(qrv_ldap_ctrl* ctrl, const qrv_gm_query_cfg* cfg, uint32_t use_modify_timestamp);
// Replaces the host by a copy of host and sets the port. 0 or -1.
int qrv_ldap_ctrl_set_server(qrv_ldap_ctrl* ctrl, const char* host, uint16_t port);
// Makes the engine connect to an in-memory directory (which must outlive the engine's
// connections) instead of its server.
void qrv_ldap_ctrl_set_memory_dir(qrv_ldap_ctrl* ctrl, const qrv_ldap_mem_dir* dir);
// Opens and binds the connection; errbuf (QRV_LDAP_ERRBUF_SIZE bytes) gets the failure's text.
// A set stop flag (the query's, or null) ends the connect and the bind within a fraction of a
// second. The engine lock is not held while the server is waited for.
int qrv_ldap_ctrl_connect(qrv_ldap_ctrl* ctrl, char* errbuf, const std::atomic<uint32_t>* stop = nullptr);
int qrv_ldap_ctrl_disconnect(qrv_ldap_ctrl* ctrl);
void qrv_ldap_ctrl_destruct(qrv_ldap_ctrl* ctrl);

// Result records.
// Frees the texts a user record owns (not the borrowed ones) and clears every text field.
void qrv_ldap_ctrl_user_free(qrv_alloc_stats* stats, qrv_ldap_user* user);
void qrv_ldap_ctrl_attr_vec_free(qrv_vector* users);
void qrv_ldap_ctrl_object_clear(qrv_ldap_group* group, qrv_alloc_stats* stats);
void qrv_ldap_ctrl_object_vec_free(qrv_vector* groups);

// Normalizes a DN or a name (its text up to the first NUL) into out (QRV_LDAP_DN_SIZE bytes):
// blanks at the start, after an unescaped "," or "=", and before "," "=" or the end are
// dropped, an escaped blank is kept, other blanks stay; at most 1023 bytes (cut on a whole
// UTF-8 sequence); lower-cased. Returns the length.
size_t qrv_ldap_ctrl_normalize_dn(std::string_view text, char* out);

// Names and filters for the searches.
// The object-class filter of a kind (a copy the caller frees with qrv_str_free), or null.
char* qrv_ldap_ctrl_get_objectclass_filter(qrv_ldap_ctrl* ctrl, uint32_t kind);
// The null-terminated names of one kind (owned by the engine), or null on failure.
char** qrv_ldap_ctrl_get_query_attrs(qrv_ldap_ctrl* ctrl, uint32_t kind);
// The names of several kinds in the given order, in a new vector (*out, freed with
// qrv_ldap_ctrl_str_vec_free) whose null-terminated array *names is; empty names are left out,
// since they name no attribute. 0 or -1.
int qrv_ldap_ctrl_get_search_attrs(qrv_ldap_ctrl* ctrl, const uint32_t* kinds, uint32_t count,
                                   qrv_vector** out, char*** names);
void qrv_ldap_ctrl_str_vec_free(qrv_vector* vec);
// The values of the first name of a kind for which the entry has a value. 0, or -1 when none.
int qrv_ldap_ctrl_get_values(qrv_ldap_ctrl* ctrl, qrv_ldap* conn, const qrv_ldap_entry* entry,
                             std::span<const std::string_view>* out, uint32_t kind);
// The first value of a kind as text (up to its first NUL). 0, or -1 when none.
int qrv_ldap_ctrl_get_first_text(qrv_ldap_ctrl* ctrl, const qrv_ldap_entry* entry, uint32_t kind,
                                 std::string_view* out);
// 1 when name equals, ignoring case, one of the member attribute names.
int qrv_ldap_ctrl_is_member_attr(qrv_ldap_ctrl* ctrl, std::string_view name);

// Tables. The bucket count for a run's tables (from the kept object table's size).
uint32_t qrv_ldap_ctrl_table_buckets(const qrv_ldap_ctrl* ctrl);
// The primary-group table, made when the engine has none yet; null when memory runs out.
qrv_hash* qrv_ldap_ctrl_pg_table(qrv_ldap_ctrl* ctrl);
// The object of a normalized DN in an object table, or null.
qrv_ldap_obj* qrv_ldap_ctrl_find_obj(qrv_hash* objs, std::string_view dn);
// Frees an object with its texts and members.
void qrv_ldap_ctrl_obj_free(qrv_alloc_stats* stats, qrv_ldap_obj* obj);
// Frees every object of an object table and the table itself. Null is ignored.
void qrv_ldap_ctrl_obj_table_free(qrv_hash* objs);
