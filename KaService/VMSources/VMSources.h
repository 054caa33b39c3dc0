#pragma once
// CVMSources: the agent's VM information sources. Every enabled "vmsource-entry" becomes one
// source record (qrv_vm_info_source): a VMware ESXi host or vCenter server whose virtual
// machines are followed so that their addresses are registered with tags through the XML API
// processor.
//
// The component has no thread of its own: the service thread ticks the scheduler and each due
// source is polled by a job on the service pool. A source's connection, tree and times are
// touched only by its own job (the job cell lets one job run per source), so the locks below
// guard only what other threads may look at.
#include "KaService/Service/Neighbours.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_hash.h"
#include "common/runtime/qrv_vector.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

struct qrv_thread_pool;
struct qrv_vmware_conn;
class CVMSources;

// Source types: the index chooses the source vector and the tag-prefix rows.
constexpr uint32_t QRV_VM_SOURCE_ESXI = 0;
constexpr uint32_t QRV_VM_SOURCE_VCENTER = 1;

constexpr size_t QRV_VM_STATUS_SIZE = 128;
constexpr size_t QRV_VM_VERSION_SIZE = 128;
constexpr uint32_t QRV_VM_TREE_BUCKETS = 512;
constexpr uint32_t QRV_VM_NW_BUCKETS = 256;
constexpr uint32_t QRV_VM_PREFIX_BUCKETS = 256;
constexpr size_t QRV_VM_PREFIX_NAME_SIZE = 64;   // property name field of a prefix key
constexpr size_t QRV_VM_PREFIX_KEY_SIZE = QRV_VM_PREFIX_NAME_SIZE + sizeof(int32_t);
constexpr size_t QRV_VM_PREFIX_VALUE_SIZE = 64;
// The job cell of a source while its job is being queued (before the pool's id is known).
constexpr uint32_t QRV_VM_JOB_QUEUING = 0xFFFFFFFF;
// How long Stop waits for running jobs (their server calls are cut short first).
constexpr uint32_t QRV_VM_STOP_WAIT_MS = 15000;
// How long the clean-up gives the log-outs of all sources together; calls still running then
// are cut short.
constexpr uint32_t QRV_VM_LOGOUT_WAIT_MS = 3000;

struct qrv_vm_info_source {
    // Guards m_refcnt only.
    kestrin::CriticalSection m_refLock;
    qrv_alloc_stats* m_alloc = nullptr;
    CVMSources* m_owner = nullptr;  // the component (tag prefixes, registrations)
    char* m_name = nullptr;         // also the origin of every registration the source makes
    char* m_address = nullptr;
    char* m_user = nullptr;
    char* m_password = nullptr;     // plain; never logged
    char* m_certFingerprint = nullptr;  // pinned SHA-256 of the server's certificate, or null
    int32_t m_port = 0;
    uint32_t m_timeout = 0;          // seconds of silence before the machines age out
    uint32_t m_updateInterval = 0;   // seconds between polls, above 0 (the configuration's default else)
    uint32_t m_typeFlag = 0;         // 0 ESXi, 1 vCenter: the server kind to expect
    uint32_t m_timeoutEnabled = 0;
    uint32_t m_typeIndex = 0;        // QRV_VM_SOURCE_*
    qrv_vmware_conn* m_conn = nullptr;
    char m_status[QRV_VM_STATUS_SIZE] = {};
    char m_version[QRV_VM_VERSION_SIZE] = {};
    uint32_t m_lastUpdate = 0;  // seconds since 1970 of the last successful update request
    uint32_t m_nextRun = 0;
    // The pool job id of the queued or running job, QRV_VM_JOB_QUEUING while it is queued,
    // 0 while there is none. Set by the tick, cleared by the job (or by Stop when it cancels a
    // queued job).
    std::atomic<uint32_t> m_jobId{0};
    uint32_t m_updateFailures = 0;  // failed update requests in a row
    uint32_t m_reset = 0;
    uint32_t m_refresh = 0;
    uint32_t m_reconnect = 0;
    uint32_t m_fullResync = 0;
    std::atomic<uint32_t> m_stopped{0};
    uint32_t m_refcnt = 0;
    // Guards every lookup, insertion and deletion in m_tree, the age-out walk and the release of
    // the tree; taken before the network lock and before the monitored-count lock.
    kestrin::CriticalSection m_treeLock;
    qrv_hash* m_tree = nullptr;     // reference with NUL -> qrv_vmware_mo*
    // Guards m_nwTable (stores while hosts are read, look-ups while machines are processed).
    kestrin::CriticalSection m_nwLock;
    qrv_hash* m_nwTable = nullptr;  // host reference + port-group name -> qrv_vmware_nw*
    // Machines whose registration failed: processed again, with the changes that were not
    // registered, before the next poll's updates. Only the source's job uses it.
    std::set<std::string> m_retry;
    // Numbers the processing passes: a machine processed in a poll's passes carries the poll's
    // stamp, so the second pass does not process it again.
    uint32_t m_passStamp = 0;
    // Numbers the full sets applied to the tree; objects a full set names carry its number.
    uint32_t m_fullSetSeq = 0;
};

class CVMSources final : public CVMSourcesIf {
public:
    static CVMSources* CreateInstance();
    ~CVMSources() override;

    int Init() override;
    int Start() override;
    int Stop() override;
    void Cleanup() override;

    int ParseSourceCfg(const kestrin::CConfigVMSource* entry) override;
    size_t GetSourceCount() const override;
    int SchedTick() override;
    // The pool the jobs run on ("svc pool"); set before the first tick.
    void SetPool(qrv_thread_pool* pool) { m_pool = pool; }
    // True when no job of any source is queued or running.
    bool JobsIdle() const;

    // The prefix of a property name for a source type, or null when the table has none.
    const char* TagPrefix(const char* property, uint32_t typeIndex) const;
    // The XML API processor registrations are handed to: the one set by SetXmlApi (tests),
    // else the service's g_pOpenLdap.
    COpenLdapIf* XmlApi() const;
    void SetXmlApi(COpenLdapIf* xmlApi) { m_xmlApi = xmlApi; }

    // The sources of a type index, in configuration order (read without a lock once loading
    // is over).
    uint32_t SourceCount(uint32_t typeIndex) const;
    qrv_vm_info_source* Source(uint32_t typeIndex, uint32_t index) const;

    qrv_alloc_stats* m_alloc = nullptr;  // owned
    qrv_vector* m_sources[2] = {};       // qrv_vm_info_source*, by type index
    std::atomic<uint8_t> m_bStop{0};
    // Held while a source is appended to a vector.
    kestrin::CriticalSection m_csSources;
    qrv_hash* m_prefixes = nullptr;      // property name + type index -> prefix
    qrv_thread_pool* m_pool = nullptr;   // not owned

private:
    CVMSources() = default;
    // Takes back queued jobs and cuts the server calls of running ones short.
    void CutJobsShort();
    // Logs every connected source out, all at once under QRV_VM_LOGOUT_WAIT_MS.
    void LogoutAll();
    COpenLdapIf* m_xmlApi = nullptr;
};

// Builds the source of one configuration entry and appends it to its type's vector. 0, also for
// a disabled entry (nothing built); -1 on failure.
int qrv_vm_info_parse_source_cfg(CVMSources* sources, const kestrin::CConfigVMSource* cfg);

// A new record for a name with its empty tree and port-group table, reference count 1; null on
// failure.
qrv_vm_info_source* qrv_vm_info_source_contruct(qrv_alloc_stats* stats, const char* name);
// Drops one reference; the last one frees the record with its tree (without logging out).
void qrv_vm_info_source_destruct(qrv_vm_info_source* source);
// Takes one reference.
void qrv_vm_info_source_hold(qrv_vm_info_source* source);

// Queues the job of every due source on the component's pool. 0, or -1 without a component.
int qrv_vm_info_sched_tick(CVMSources* sources);
// The pool job: one poll of the source (connect when needed, one update request, the tree,
// the machines, the age-out, the status report). Holds a reference the tick took.
void qrv_vm_info_source_job(void* arg, uint32_t threadId);
