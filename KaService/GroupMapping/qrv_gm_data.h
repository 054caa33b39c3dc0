#pragma once
// qrv_gm_data: one group query that a firewall registered. It holds the query's settings, its
// server list and rotation, its schedule (next action, expiry, last run) and state, its
// group-membership engine, and the composed result the firewalls fetch (qrv_gm_xml.h).
//
// Lifetime: the record is reference-counted. The group-query table holds one reference, a
// queued or running run holds one, and a reply that sends the query's result holds one (with
// the result itself, which is immutable once composed), so a clear, an expiry or a shut-down
// never frees what another thread still uses. qrv_gm_data_release frees it at the last one.
//
// Locks: m_lock guards the server list and index and the result pointer; it is taken after
// the table lock and before the engine's lock. Schedule fields written by connection threads
// and read by the scheduler are atomic.
#include "KaService/GroupMapping/qrv_gm_query_cfg.h"
#include "KaService/GroupMapping/qrv_ldap_ctrl.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct qrv_gm_result;
struct qrv_gm_data;

constexpr uint32_t QRV_GM_ID_SIZE = 33;        // 32 characters and a NUL
constexpr uint32_t QRV_GM_ERROR_SIZE = 128;
constexpr int32_t QRV_GM_DEFAULT_RETRY = 60;   // seconds
constexpr uint32_t QRV_GM_TIMEOUT_AFTER_RUN = 120;

enum qrv_gm_state : uint32_t {
    QRV_GM_STATE_IDLE = 1,
    QRV_GM_STATE_ACTING = 2,
    QRV_GM_STATE_ERROR = 3,
};

// What a run needs from outside the query: the clock, the directory engine and the service's
// domain cache, firewall link and event log. The default goes to the real engine and service;
// tests hand their own.
class GroupQueryEnv {
public:
    virtual ~GroupQueryEnv() = default;
    // Seconds since 1970.
    virtual uint32_t Now();
    // The engine steps of a run, on the query's engine (q->m_ctrl).
    virtual qrv_ldap_ctrl* ConstructCtrl(qrv_gm_data* q);
    virtual int Connect(qrv_gm_data* q, char* errbuf);
    virtual int QueryDns(qrv_gm_data* q, qrv_vector* pairs);
    virtual int QueryGroups(qrv_gm_data* q, uint32_t full, qrv_vector** groups);
    virtual void Disconnect(qrv_gm_data* q);
    // The NetBIOS name of a DNS domain in the service's domain cache (under the domain lock);
    // false when it has none.
    virtual bool LookupDomain(const std::string& dns, std::string* netbios);
    // Records a domain pair in the service's domain cache and posts it to the firewalls.
    virtual int AddDomainPair(const std::string& dns, const std::string& netbios);
    // An event-log entry of type "server status".
    virtual void ServerStatus(const char* host, const char* status);
};

// The default environment (process-wide, never freed).
GroupQueryEnv* qrv_gm_default_env();

struct qrv_gm_data {
    qrv_alloc_stats m_alloc{};
    qrv_gm_query_cfg m_cfg{};          // owned texts and lists
    std::string m_id;             // the request's message id, compared whole whatever its length
    std::string m_server_digest;  // likewise
    int32_t m_retry_interval = QRV_GM_DEFAULT_RETRY;
    uint32_t m_update_interval = 3600;
    uint32_t m_ldap_type = 4;          // 0 active-directory, 1 e-directory, 2 sun, 3 other, 4 none
    uint32_t m_use_modify_timestamp = 1;
    std::atomic<uint32_t> m_force_full{0};
    qrv_ldap_ctrl* m_ctrl = nullptr;   // made by the first run
    char m_last_error[QRV_GM_ERROR_SIZE] = {};
    uint32_t m_server_index = 0;
    std::atomic<uint32_t> m_next_action{0};  // 0: none pending
    std::atomic<uint32_t> m_expiry{0};
    std::atomic<uint32_t> m_last_end{0};
    std::atomic<uint32_t> m_last_start{0};
    std::atomic<uint32_t> m_cur_start{0};
    uint32_t m_job_id = 0;
    std::atomic<uint32_t> m_stop{0};   // set by clear and shut-down; the engine's abort flag
    std::atomic<uint32_t> m_state{QRV_GM_STATE_IDLE};
    std::atomic<uint32_t> m_running{0};  // a run is queued or running
    kestrin::CriticalSection m_lock;
    std::shared_ptr<const qrv_gm_result> m_result;  // under m_lock; null before the first run
    std::atomic<int32_t> m_refs{1};
    // Written and read only by the query's run (runs of one query never overlap):
    uint32_t m_reuse_result = 0;   // the run may keep m_result when the engine finds nothing changed
    uint32_t m_run_unchanged = 0;  // the engine found nothing changed and built no records
    bool m_result_current = false; // m_result was made from the engine's last records
};

// A new record for the query name with one reference, or null.
qrv_gm_data* qrv_gm_data_construct(const char* name);
void qrv_gm_data_ref(qrv_gm_data* q);
// Drops one reference; the last one destroys the record.
void qrv_gm_data_release(qrv_gm_data* q);

// Appends an attribute name to the comma list of a kind. 0 or -1.
int qrv_gm_data_add_attr(qrv_gm_data* q, const char* name, uint32_t kind);
// Replaces the server list (qrv_gm_server items; the record takes it over), keeping the
// current server when the new list holds it. 0.
int qrv_gm_data_update_server_list(qrv_gm_data* q, qrv_vector* servers);
// Frees a server list with its host texts.
void qrv_gm_free_server_list(qrv_vector* servers);

// One run (on the thread that runs the query): connect, refresh, compose, disconnect, and the
// next action time.
void qrv_gm_data_run_query(qrv_gm_data* q, GroupQueryEnv* env);
int qrv_gm_data_construct_ctrl(qrv_gm_data* q, GroupQueryEnv* env);
int qrv_gm_data_connect_ctrl(qrv_gm_data* q, GroupQueryEnv* env);
int qrv_gm_data_update(qrv_gm_data* q, GroupQueryEnv* env, uint32_t full, qrv_vector** groups);
int qrv_gm_data_update_dns_map(qrv_gm_data* q, GroupQueryEnv* env);
// Moves the expiry to now plus seconds when that is later. thread: the connection's number for
// the log line, or 0.
void KaGroupQuerySetTimeout(qrv_gm_data* q, int thread, uint32_t now, uint32_t seconds);

// Texts kept together and freed together with their owner; never one by one.
class qrv_gm_text_store {
public:
    qrv_gm_text_store() = default;
    qrv_gm_text_store(const qrv_gm_text_store&) = delete;
    qrv_gm_text_store& operator=(const qrv_gm_text_store&) = delete;
    // A NUL-terminated copy of text that lives as long as the store.
    char* Add(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_used = 0;
    size_t m_room = 0;
};

// Name normalisation. One context serves one run: the domain cache lookups it made are kept,
// so the domain lock is taken once per domain and not once per group and user; and the names
// of the texts that the run's records borrow from the engine are normalised once per distinct
// text, not once per group membership. Records that point at texts of the context (marked
// borrowed) must be freed before the context.
struct qrv_gm_name_ctx {
    qrv_gm_name_ctx(GroupQueryEnv* e, const char* d) : env(e), domain(d) {}
    GroupQueryEnv* env;
    const char* domain;  // the query's configured domain, or null
    std::unordered_map<std::string, std::string> dns;  // DNS domain -> NetBIOS name ("" none)
    // A borrowed user text -> its normalised form (the text itself when unchanged). Borrowed
    // texts stay in place for the whole run, so their address names them.
    std::unordered_map<const char*, char*> users;
    // A borrowed user name that holds "@" and no backslash -> the entry name of the group XML.
    std::unordered_map<const char*, const char*> primary;
    qrv_gm_text_store texts;  // the normalised texts above
};
// Splits a DN, DOMAIN\name or name@domain into its name (512 bytes) and domain parts,
// both lower-cased.
void qrv_gm_name_split(const char* text, char* name, char* domain, size_t domain_size);
// The name as DOMAIN\name (the configured domain, else the NetBIOS name of the domain part),
// or the name alone; empty when no name is found.
void qrv_gm_name_normalize(qrv_gm_name_ctx* ctx, const char* first, const char* second, char* out, size_t size);
// Normalises the user's name and alternative names in place.
void qrv_gm_user_normalize(qrv_gm_name_ctx* ctx, qrv_alloc_stats* stats, qrv_ldap_user* user);
