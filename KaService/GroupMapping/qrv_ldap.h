#pragma once
// The LDAP access layer: one connection to one directory server (plain, LDAPS, or StartTLS when
// LDAPS fails), a simple bind, and paged searches that hand every result entry to a callback
// (qrv_ldap_entry.h), page by page, while watching an abort test and the time. Both directory
// users of the agent, the group-membership engine and the eDirectory monitor, stand on it.
//
// The layer runs over OpenLDAP's libldap. Every option is set on each connection's own handle,
// so the machine's ldap.conf and a user's .ldaprc change nothing. Referrals are never chased.
// TLS connections check the server's certificate (chain and host name) unless the caller
// explicitly asks to accept any certificate, which is logged as a warning at every connection.
//
// A connection can also stand on an in-memory directory (qrv_ldap_init_memory) that answers
// searches from an entry list, so the layers above are tested and fuzzed without a server.
//
// Texts crossing the interface are UTF-8. Results: 0 on success, a negative qrv_ldap_rc on
// failure; error buffers receive the failure's text.
//
// Threads: a connection is used by one thread at a time. The process-wide LDAP lock
// (qrv_ldap_lock) serialises the layer's calls into libldap that open a session, set its
// options, send a search, take results, abandon or unbind. It is not held while waiting for a
// server, and a search waits for its results outside the lock (each look under it reads what
// arrives within a millisecond), so a slow server does not hold up the other connections of
// the process. Lock order: a caller's own locks first, then this one.
//
// Bounds: the layer makes the TCP connection itself (bounded by m_timeout, the abort test
// asked between short waits) and hands the socket to libldap. The LDAPS handshake, StartTLS
// and the bind each run under a watch that shuts the socket down when their time
// (m_op_timeout) has passed or the abort test asks to stop, so they end whatever libldap and
// its TLS library do with the socket meanwhile.
#include "KaService/GroupMapping/qrv_ldap_entry.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_vector.h"

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

typedef struct ldap LDAP;

// The layer's result codes.
enum qrv_ldap_rc : int {
    QRV_LDAP_OK = 0,
    QRV_LDAP_FAILED = -1,         // failure without a more precise reason
    QRV_LDAP_BAD_PARAM = -2,      // refused before any network use (host, password, attributes)
    QRV_LDAP_NO_MEMORY = -3,
    QRV_LDAP_SERVER_DOWN = -4,    // the server cannot be reached
    QRV_LDAP_TIMEOUT = -5,        // no answer within the time allowed
    QRV_LDAP_TLS_FAILED = -6,     // TLS could not be set up, or the certificate was refused
    QRV_LDAP_AUTH_FAILED = -7,    // the server refused the bind DN and password
    QRV_LDAP_SERVER_ERROR = -8,   // the server answered with an error result (m_server_rc)
    QRV_LDAP_PROTOCOL = -9,       // the server's answer could not be read
    QRV_LDAP_ABORTED = -10,       // the abort test asked to stop
    QRV_LDAP_NOT_CONNECTED = -11, // no session (never opened, or unbound)
};

// The fixed text of a result code ("Success", "Can't contact LDAP server", ...).
const char* qrv_ldap_err2string(int rc);

// LDAP result codes of a server's answer that a search asked to (m_missing_base_ok) accepts as
// "no entries": the base entry does not exist (noSuchObject) or is no valid DN
// (invalidDNSyntax). Every other search fails on them: a renamed or mistyped base must not
// look like an empty directory.
constexpr int QRV_LDAP_RES_NO_SUCH_OBJECT = 32;
constexpr int QRV_LDAP_RES_INVALID_DN_SYNTAX = 34;

constexpr uint32_t QRV_LDAP_ERRBUF_SIZE = 128;  // the error buffers of init and bind
constexpr uint32_t QRV_LDAP_MAX_ATTRS = 15;     // names a search may ask for
constexpr uint32_t QRV_LDAP_DEFAULT_PAGE_SIZE = 1000;
constexpr int32_t QRV_LDAP_DEFAULT_TIMEOUT = 30;  // seconds per result wait
constexpr uint32_t QRV_LDAP_DEFAULT_MAX_WAITS = 50;

struct qrv_ldap_mem_dir;
struct qrv_ldap;

// Called with the callback argument; non-zero stops the search or exchange.
using qrv_ldap_abort_fn = int (*)(void* arg);

// One connection. Made by qrv_ldap_init (or qrv_ldap_init_memory), closed by qrv_ldap_unbind,
// freed by qrv_ldap_free.
struct qrv_ldap {
    qrv_alloc_stats* m_alloc;           // the statistics record it was made with
    LDAP* m_session;                    // the libldap handle; null after qrv_ldap_unbind
    uint32_t m_bound;                   // 1 after a successful qrv_ldap_bind
    const qrv_ldap_mem_dir* m_memory;   // the in-memory directory, or null
    uint32_t m_open;                    // 1 from init until unbind (either back-end)
    int m_last_rc;                      // the qrv_ldap_rc of the last failure
    int m_server_rc;                    // the server's result code of the last search (0 none)
    int m_tls_verify_error;             // certificate check failure of the last TLS attempt
    int m_fd;                           // the session's socket (libldap owns it); -1 none
    struct timeval m_op_timeout;        // the bind's bound, from the server description
    qrv_ldap_abort_fn m_abort_cb;       // from the server description
    void* m_abort_arg;
};

// The server to connect to; owned by the caller.
struct qrv_ldap_server {
    char* m_host;             // host name or address; an IPv6 address without brackets
    int32_t m_version;        // LDAP version; 0 means 3; the version used is written back
    struct timeval m_timeout; // connect and network time-out (also the bind's wait)
    uint16_t m_port;          // 0: 636 for LDAPS, 389 otherwise
    // Time of the LDAPS handshake, StartTLS and the bind, each; zero: m_timeout. A caller
    // that connects with a short time-out gives a busy server longer to answer its bind.
    struct timeval m_op_timeout;
    // Asked every few milliseconds while connecting, starting TLS and binding (with
    // m_abort_arg); non-zero gives up at once with QRV_LDAP_ABORTED. Null: only the times.
    qrv_ldap_abort_fn m_abort_cb;
    void* m_abort_arg;
    // A numeric address (IPv4 or IPv6) to connect to in place of resolving m_host, which still
    // names the server for TLS; null or empty: m_host is resolved. A second connection to the
    // server of a first one uses the first's address (qrv_ldap_peer_address), so that a name
    // that resolves to several servers cannot give the two different ones.
    const char* m_connect_address;
};

// Credentials and TLS choice; owned by the caller.
struct qrv_ldap_bind_info {
    char* m_bind_dn;
    char* m_password;          // an empty password is refused (no unauthenticated binds)
    uint32_t m_flags;          // not read by the layer
    uint32_t m_tls;            // non-zero: LDAPS, with StartTLS as the fallback
    // TLS certificate check. The server's chain is verified against m_ca_file (a PEM file,
    // used only when it lies inside the install folder) or, without one, against the agent's
    // trust folder; its host name must match the certificate.
    char* m_ca_file;
    uint32_t m_accept_any_cert;  // non-zero: no certificate check (logged at every connection)
};

// Called for each entry of a search with the connection, the entry and the callback argument;
// 0, or negative when the entry could not be handled (the search goes on).
using qrv_ldap_entry_fn = int (*)(qrv_ldap* conn, const qrv_ldap_entry* entry, void* arg);

// One search; filled by the caller.
struct qrv_ldap_search_params {
    const char* m_base;         // DN to search from
    const char* m_filter;       // null: every entry ("(objectClass=*)")
    char** m_attrs;             // null-terminated names, at most 15; null: all attributes
    qrv_ldap_entry_fn m_entry_cb;
    qrv_ldap_abort_fn m_abort_cb;  // or null
    void* m_cb_arg;
    uint32_t* m_aborted;        // set to 1 when the abort test stopped the search; or null
    int32_t m_scope;            // 0 base, 1 one level, 2 subtree
    int32_t m_timeout;          // seconds a result may take per wait; 0 or below: 30
    uint32_t m_page_size;       // entries per page; 0 becomes 1000 (written back)
    uint32_t m_max_waits;       // waits of m_timeout before the search fails; 0: 50
    uint32_t m_missing_base_ok; // 1: a base that does not exist gives no entries, not a failure
};

// The process-wide LDAP lock (re-entrant).
kestrin::CriticalSection& qrv_ldap_lock();

// Opens a connection to the server: LDAPS when bind->m_tls is set, falling back to plain LDAP
// with StartTLS on the same port (389 when none is given) when LDAPS fails; plain LDAP
// otherwise. errbuf (at least QRV_LDAP_ERRBUF_SIZE bytes, required) gets the failure's text, or
// an empty text on success. Null on failure.
qrv_ldap* qrv_ldap_init(qrv_alloc_stats* stats, qrv_ldap_server* server,
                        const qrv_ldap_bind_info* bind, char* errbuf);

// Opens a connection that answers from dir, which must outlive it; never null but when memory
// runs out.
qrv_ldap* qrv_ldap_init_memory(qrv_alloc_stats* stats, const qrv_ldap_mem_dir* dir);

// Simple bind with the bind DN and password; 0 sets m_bound. A second bind on a bound
// connection unbinds first (the connection is then closed and the bind fails).
int qrv_ldap_bind(qrv_ldap* conn, const qrv_ldap_bind_info* bind, char* errbuf);

// The numeric address of the server the connection is connected to, into out (at least 46
// bytes). 0, or -1 when the connection has no socket (closed, or an in-memory one).
int qrv_ldap_peer_address(const qrv_ldap* conn, char* out, size_t size);

// Closes the session (when open) and clears m_bound; the record stays. A search that finds the
// server gone closes the session itself (m_open is then 0): the connection is to be made again.
void qrv_ldap_unbind(qrv_ldap* conn);

// Unbinds when still open and frees the record (accounted to its statistics). Null is ignored.
void qrv_ldap_free(qrv_ldap* conn);

// Runs the whole paged search and hands every entry to the entry callback, page by page (each
// page's entries are walked before the next page is asked for). 0, or a negative qrv_ldap_rc
// with the text in errbuf (errlen bytes). A server answer other than success fails the search,
// except noSuchObject and invalidDNSyntax when the search accepts a missing base.
int qrv_ldap_do_search(qrv_ldap* conn, qrv_ldap_search_params* params, char* errbuf,
                       uint32_t errlen);

// Attribute and class name lists: qrv_vector of char* (each an accounted copy).

// Appends an accounted copy of name. 0 or -1.
int qrv_ldap_add_attr(qrv_alloc_stats* stats, qrv_vector* names, const char* name);
// Splits a comma list into names (blanks around each trimmed, empty pieces skipped); a text
// without a comma is added whole. Texts of 512 characters or more are refused. 0 or -1.
int qrv_ldap_parse_attr(qrv_alloc_stats* stats, qrv_vector* names, const char* text);
// Frees every name of the vector and the vector.
void qrv_ldap_free_attr_vec(qrv_vector* names);
// "(objectclass=*)", "(objectclass=c)" or "(|(objectclass=a)(objectclass=b)...)" from the
// classes, or from the comma list when the vector is missing or empty; an accounted copy the
// caller frees with qrv_str_free, or null.
char* qrv_ldap_get_objectclass_filter(qrv_vector* classes, qrv_alloc_stats* stats, const char* list);
// Joins filter parts into one filter. A single part that begins with "(" is handed back as it
// is with *out_len 0 (not to be freed); otherwise *out is a new text of *out_len bytes
// ("(&...)" for several parts, parts without parentheses wrapped). 0, or -1 when the result
// would be longer than 2046 characters.
int qrv_ldap_get_search_filter(qrv_alloc_stats* stats, const char* const* parts, uint32_t count,
                               char** out, uint32_t* out_len);
// The null-terminated name array of the vector (its own storage, a null kept after the last
// name), or null for an empty or missing vector (all attributes). 0 or -1.
int qrv_ldap_get_attrs(qrv_vector* names, char*** out);

// A replica whose clock runs ahead stamps its changes in the future; such a stamp, taken as the
// newest change seen, would hide every later change from incremental searches until then.
constexpr time_t QRV_LDAP_FUTURE_SLACK = 24 * 3600;
// Whether a generalized time ("YYYYMMDDHH[MM[SS]]", an optional fraction, then "Z", an offset
// or nothing for UTC) lies more than QRV_LDAP_FUTURE_SLACK after now (seconds since 1970). A
// text that is no such time is not in the future.
bool qrv_ldap_time_in_future(std::string_view stamp, time_t now);

// The in-memory directory: the entries a memory connection's searches see.
struct qrv_ldap_mem_dir {
    std::vector<qrv_ldap_mem_entry> m_entries;
    // Decides which entries a search returns. Without one, the entries at the search's base and
    // scope (DNs compared ignoring ASCII case); the filter is not evaluated.
    std::function<bool(const qrv_ldap_search_params& params, const qrv_ldap_mem_entry& entry)> m_match;
    // The server result code every search reports (0 success), to play a failing server.
    int m_result_code = 0;
};

// A set of DNs kept as 64-bit hashes of their texts (no copy of a text, no allocation per DN):
// cheap enough to keep for every entry of a search of 100,000 users. Two different DNs taken
// for one needs a collision of the hashes (about one in 10^9 for a search of 100,000).
class qrv_ldap_dn_set {
public:
    // Adds dn; false when it was there already.
    bool Insert(std::string_view dn);
    bool Contains(std::string_view dn) const;
    size_t Size() const { return m_count; }
    void Clear();
    void Reserve(size_t n);

private:
    static uint64_t Hash(std::string_view dn);
    bool InsertHash(uint64_t h);
    std::vector<uint64_t> m_slots;  // 0 marks a free slot; a power of two in size
    size_t m_count = 0;
};

// Whether dn lies at base and scope (0 base, 1 one level, 2 subtree), comparing the DNs'
// texts ignoring ASCII case and blanks around "," and "=".
bool qrv_ldap_dn_in_scope(std::string_view dn, std::string_view base, int32_t scope);
