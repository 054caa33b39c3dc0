/*
 * Keeps the agent's VM information sources: each enabled configuration entry becomes a
 * reference-counted source record with its own connection, object tree and port-group table,
 * stored in one of two vectors by type index. Init builds the allocator, the two vectors and a
 * shared property-to-tag-prefix table that jobs consult through TagPrefix. Stop and Cleanup both
 * cancel queued jobs, cut running server calls short and wait until every job cell reads 0. Only
 * then does Cleanup log connected sources out in parallel under one deadline and drop the
 * component's reference to every record. Init must run before ParseSourceCfg, and the component's
 * tables are freed last.
 */
#include "KaService/VMSources/VMSources.h"

#include "KaService/VMSources/VmwareConn.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/config/ConfigTypeNames.h"
#include "common/config/ConfigVMSource.h"
#include "common/platform/Sync.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_thread_pool.h"

#include <chrono>
#include <condition_variable>
#include <vector>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Property name -> tag prefix, entered once per source type.
struct PrefixRow {
    const char* m_property;
    const char* m_prefix;
};
// Fourteen property rows; the prefix table gets each row once for every source type, so 28
// entries, with the same prefix for both types.
constexpr PrefixRow kPrefixRows[] = {
    {"name", "vmname."},
    {"runtime.powerState", "state."},
    {"runtime.host", "host."},
    {"config.guestFullName", "guestos."},
    {"config.uuid", "uuid."},
    {"config.annotation", "annotation."},
    {"config.version", "version."},
    {"resourcePool", "resourcepool."},
    {"guest.net.network", "network."},
    {"Datacenter.name", "datacenter."},
    {"HostSystem.name", "hostname."},
    {"HostSystem.config.network.vnic", "host-ip."},
    {"vswitchName", "vswitch."},
    {"ResourcePool.name", "resource-pool."},
};

// Builds the fixed-size hash key: a zero-padded property-name field of QRV_VM_PREFIX_NAME_SIZE
// bytes followed by the type index as a native int32. For example "name" with type 1 gives the
// bytes of "name", 60 zero bytes, then the four bytes of 1.
void MakePrefixKey(uint8_t (&key)[QRV_VM_PREFIX_KEY_SIZE], const char* property, uint32_t typeIndex)
{
    // The whole key is hashed and compared, so the padding must be zeroed for a lookup key to
    // match the stored one.
    memset(key, 0, sizeof(key));
    // At most 63 bytes are copied, so the name field always ends in a NUL and a longer property
    // name is cut off.
    size_t len = strnlen(property, QRV_VM_PREFIX_NAME_SIZE - 1);
    memcpy(key, property, len);
    int32_t type = static_cast<int32_t>(typeIndex);
    memcpy(key + QRV_VM_PREFIX_NAME_SIZE, &type, sizeof(type));
}

// Fills a new table with every prefix row for each type from QRV_VM_SOURCE_ESXI to
// QRV_VM_SOURCE_VCENTER; a failed insert frees the partly built table and yields null.
qrv_hash* qrv_vm_info_prefix_hash_construct(qrv_alloc_stats* stats)
{
    qrv_hash* table = qrv_hash_construct(stats, QRV_VM_PREFIX_BUCKETS, nullptr, nullptr);
    if (table == nullptr)
        return nullptr;
    for (uint32_t type = QRV_VM_SOURCE_ESXI; type <= QRV_VM_SOURCE_VCENTER; ++type) {
        for (const PrefixRow& row : kPrefixRows) {
            uint8_t key[QRV_VM_PREFIX_KEY_SIZE];
            MakePrefixKey(key, row.m_property, type);
            char value[QRV_VM_PREFIX_VALUE_SIZE] = {};
            // Values are stored as fixed 64-byte buffers with at least one trailing NUL, so the
            // looked-up value can be read as a C string.
            strncpy(value, row.m_prefix, sizeof(value) - 1);
            if (qrv_hash_insert(table, key, sizeof(key), value, sizeof(value)) != 0) {
                qrv_hash_destruct(table);
                return nullptr;
            }
        }
    }
    return table;
}

// The decimal value of a configuration text (0 when not numeric).
long DecimalValue(const std::string& text) { return strtol(text.c_str(), nullptr, 10); }

// A source's update interval or time-out: the entry's number, or the new source's value when the
// number is not above 0 (a poll without pause, every machine aged out at every poll). An empty
// text already reads as that value in the configuration model.
uint32_t PositiveSetting(const kestrin::CConfigVMSource& cfg, const char* setting, const std::string& text,
                         const std::string& def)
{
    // strtol skips leading spaces and ignores trailing text, so "10x" reads as 10 while "abc", "0"
    // and "-5" all fall through to the default.
    const long value = DecimalValue(text);
    if (value > 0)
        return static_cast<uint32_t>(value);
    KA_LOG_WARN("VM source %s setting %s \"%s\" is not a number above 0; its default %s is used.\r\n",
                kestrin::LogName(cfg.m_strName).c_str(), setting, kestrin::LogName(text, 32).c_str(), def.c_str());
    // The default is read the same way, so it is assumed to be a positive decimal text.
    return static_cast<uint32_t>(DecimalValue(def));
}

// Frees the strings that qrv_vm_info_parse_source_cfg duplicated; each field may still be null
// when construction stopped early.
void FreeSourceTexts(qrv_vm_info_source* source)
{
    qrv_str_free(source->m_alloc, source->m_name);
    qrv_str_free(source->m_alloc, source->m_address);
    qrv_str_free(source->m_alloc, source->m_user);
    qrv_str_free(source->m_alloc, source->m_certFingerprint);
    // The password is overwritten in place before its block is returned, using the length it has
    // now plus its NUL.
    if (source->m_password != nullptr) {
        // The plain password does not outlive its record in freed memory.
        size_t len = strlen(source->m_password);
        explicit_bzero(source->m_password, len);
        qrv_free(source->m_alloc, source->m_password, len + 1);
    }
}

// Frees a record whose last reference is gone: the connection is torn down first, then the tree,
// then the port-group table under its lock, then the texts and the record's own accounting.
void qrv_vm_info_source_release(qrv_vm_info_source* source)
{
    qrv_vmware_conn_destruct(source->m_conn);
    source->m_conn = nullptr;
    if (source->m_tree != nullptr)
        qrv_vm_mo_hash_destruct(source);
    // The network lock is taken so that a reader holding it cannot see the table half destroyed.
    if (source->m_nwTable != nullptr) {
        std::lock_guard<kestrin::CriticalSection> guard(source->m_nwLock);
        qrv_hash_destruct(source->m_nwTable);
        source->m_nwTable = nullptr;
    }
    FreeSourceTexts(source);
    qrv_alloc_account_free(source->m_alloc, sizeof(*source));
    delete source;
}

// Release callback of the port-group table: the value is a qrv_vmware_nw*.
void NwRelease(void* value, uint32_t, void*)
{
    // Each table value is a stored pointer, so the slot is dereferenced once to reach the
    // port-group record that owns its attribute table.
    qrv_vmware_nw* nw = *static_cast<qrv_vmware_nw**>(value);
    if (nw == nullptr)
        return;
    qrv_vm_attr_hash_destruct(nw->m_attrs);
    qrv_free(nw->m_alloc, nw, sizeof(*nw));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Source records

qrv_vm_info_source* qrv_vm_info_source_contruct(qrv_alloc_stats* stats, const char* name)
{
    // Allocated with new so the locks and atomics are constructed, and counted against the stats
    // like the qrv allocations it owns.
    qrv_vm_info_source* source = new (std::nothrow) qrv_vm_info_source();
    if (source == nullptr)
        return nullptr;
    qrv_alloc_account_alloc(stats, sizeof(*source));
    source->m_alloc = stats;
    // The caller owns this first reference; every failure path below drops it through release,
    // which copes with the members still null.
    source->m_refcnt = 1;
    source->m_name = qrv_strdup(stats, name);
    if (source->m_name == nullptr) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", name != nullptr ? name : "");
        qrv_vm_info_source_release(source);
        return nullptr;
    }
    source->m_tree = qrv_vm_mo_hash_construct(source);
    if (source->m_tree == nullptr) {
        KA_LOG_ERROR("qrv_vm_mo_hash_construct failed\r\n");
        qrv_vm_info_source_release(source);
        return nullptr;
    }
    source->m_nwTable = qrv_hash_construct(stats, QRV_VM_NW_BUCKETS, NwRelease, nullptr);
    if (source->m_nwTable == nullptr) {
        KA_LOG_ERROR("qrv_hash_construct() failed\r\n");
        qrv_vm_info_source_release(source);
        return nullptr;
    }
    return source;
}

void qrv_vm_info_source_hold(qrv_vm_info_source* source)
{
    std::lock_guard<kestrin::CriticalSection> guard(source->m_refLock);
    ++source->m_refcnt;
}

void qrv_vm_info_source_destruct(qrv_vm_info_source* source)
{
    if (source == nullptr)
        return;
    {
        std::lock_guard<kestrin::CriticalSection> guard(source->m_refLock);
        // The count drops under the lock, but the release runs after the guard is gone, because
        // release deletes the record that holds the lock.
        if (--source->m_refcnt != 0)
            return;
    }
    qrv_vm_info_source_release(source);
}

int qrv_vm_info_parse_source_cfg(CVMSources* sources, const kestrin::CConfigVMSource* cfg)
{
    // A disabled entry builds nothing and still counts as success.
    if (cfg->m_bDisabled)
        return 0;
    qrv_alloc_stats* stats = sources->m_alloc;
    qrv_vm_info_source* source = qrv_vm_info_source_contruct(stats, cfg->m_strName.c_str());
    if (source == nullptr) {
        KA_LOG_ERROR("qrv_vm_info_source_contruct() failed\r\n");
        return -1;
    }
    source->m_owner = sources;
    KA_LOG_DEBUG("parsing vm info source '%s'...\n\r\n", source->m_name);
    // The type picks both the vector the record joins and the prefix rows used for its tags; any
    // other type is refused.
    if (cfg->m_nType == kestrin::VMSOURCE_TYPE_ESXI) {
        source->m_typeIndex = QRV_VM_SOURCE_ESXI;
        source->m_typeFlag = 0;
    } else if (cfg->m_nType == kestrin::VMSOURCE_TYPE_VCENTER) {
        source->m_typeIndex = QRV_VM_SOURCE_VCENTER;
        source->m_typeFlag = 1;
    } else {
        KA_LOG_DEBUG("unknown vm info source type %s\n\r\n", kestrin::VMSourceTypeToName(cfg->m_nType));
        // From here on failures drop the single reference, which frees everything built so far
        // through qrv_vm_info_source_release.
        qrv_vm_info_source_destruct(source);
        return -1;
    }
    source->m_conn = qrv_vmware_conn_construct(stats);
    if (source->m_conn == nullptr) {
        KA_LOG_ERROR("qrv_vmware_conn_construct() failed\r\n");
        qrv_vm_info_source_destruct(source);
        return -1;
    }
    source->m_address = qrv_strdup(stats, cfg->m_strAddress.c_str());
    if (source->m_address == nullptr) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", cfg->m_strAddress.c_str());
        qrv_vm_info_source_destruct(source);
        return -1;
    }
    source->m_user = qrv_strdup(stats, cfg->m_strUserName.c_str());
    if (source->m_user == nullptr) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", cfg->m_strUserName.c_str());
        qrv_vm_info_source_destruct(source);
        return -1;
    }
    source->m_password = qrv_strdup(stats, cfg->m_strPassword.c_str());
    if (source->m_password == nullptr) {
        KA_LOG_ERROR("qrv_strdup() failed\r\n");
        qrv_vm_info_source_destruct(source);
        return -1;
    }
    if (!cfg->m_strCertFingerprint.empty()) {
        source->m_certFingerprint = qrv_strdup(stats, cfg->m_strCertFingerprint.c_str());
        if (source->m_certFingerprint == nullptr) {
            KA_LOG_ERROR("qrv_strdup() failed\r\n");
            qrv_vm_info_source_destruct(source);
            return -1;
        }
    }
    // A port text that is empty or not numeric gives 0.
    source->m_port = static_cast<int32_t>(DecimalValue(cfg->m_strPort));
    const kestrin::CConfigVMSource& defaults = kestrin::CConfigVMSource::Defaults();
    source->m_updateInterval =
        PositiveSetting(*cfg, "update-interval", cfg->m_strUpdateInterval, defaults.m_strUpdateInterval);
    // The time-out setting is taken in hours and stored in seconds: "2" becomes 7200.
    source->m_timeout =
        PositiveSetting(*cfg, "timeout-interval", cfg->m_strTimeoutInterval, defaults.m_strTimeoutInterval) * 3600u;
    source->m_timeoutEnabled = cfg->m_bTimeoutEnabled ? 1 : 0;

    // The lock is held to the end of the function, also across the destruct on a failed append.
    std::lock_guard<kestrin::CriticalSection> guard(sources->m_csSources);
    // The vector stores a copy of the pointer; on success the component's vector owns the record's
    // first reference.
    if (qrv_vector_add(sources->m_sources[source->m_typeIndex], &source) != 0) {
        KA_LOG_ERROR("qrv_vector_add failed\r\n");
        qrv_vm_info_source_destruct(source);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The component

CVMSources* CVMSources::CreateInstance() { return new (std::nothrow) CVMSources(); }

// Cleanup tolerates a component whose Init stopped halfway, so the destructor can always call it.
CVMSources::~CVMSources() { Cleanup(); }

int CVMSources::Init()
{
    // A failure below leaves the members that were built; Cleanup frees them.
    m_alloc = new (std::nothrow) qrv_alloc_stats{};
    if (m_alloc == nullptr)
        return -1;
    // Each vector stores qrv_vm_info_source pointers, starting with room for four.
    for (qrv_vector*& vec : m_sources) {
        vec = qrv_vector_construct(m_alloc, sizeof(qrv_vm_info_source*), 4);
        if (vec == nullptr) {
            KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
            return -1;
        }
    }
    m_prefixes = qrv_vm_info_prefix_hash_construct(m_alloc);
    if (m_prefixes == nullptr) {
        KA_LOG_ERROR("qrv_vm_info_prefix_hash_construct() failed\r\n");
        return -1;
    }
    return 0;
}

int CVMSources::Start() { return 0; }

// For each source with a job: a job still queued is cancelled and its reference dropped here,
// since it will never run to drop it itself; a running job, or one whose id is not yet known, has
// its connection aborted so its server call returns early.
void CVMSources::CutJobsShort()
{
    for (uint32_t type = 0; type < 2; ++type) {
        for (uint32_t i = 0; i < SourceCount(type); ++i) {
            qrv_vm_info_source* source = Source(type, i);
            // 0 means no job, so there is nothing to cut short.
            const uint32_t id = source->m_jobId.load();
            if (id == 0)
                continue;
            // QRV_VM_JOB_QUEUING has no pool id yet to cancel, and a failed cancel means the job
            // already runs; both go to the abort below.
            if (id != QRV_VM_JOB_QUEUING && m_pool != nullptr && qrv_thread_pool_cancel_job(m_pool, id) == 0) {
                // The component's vector still holds its own reference, so the record stays alive
                // for the cell to be cleared.
                qrv_vm_info_source_destruct(source);  // the job's reference
                source->m_jobId = 0;
                continue;
            }
            qrv_vmware_conn_abort(source->m_conn);
        }
    }
}

int CVMSources::Stop()
{
    // Raised first so that ticks that come after it queue no new jobs.
    m_bStop = 1;
    // Queued jobs are taken back; running ones have their server call cut short and are
    // waited for, so nothing they use is freed under them.
    CutJobsShort();
    // Polls every 20 ms for up to QRV_VM_STOP_WAIT_MS; unlike Cleanup, Stop gives up after the
    // deadline and only logs it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QRV_VM_STOP_WAIT_MS);
    while (!JobsIdle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!JobsIdle())
        KA_LOG_WARN("vm sources: jobs still running %u ms after the stop\r\n", QRV_VM_STOP_WAIT_MS);
    return 0;
}

// Runs only after every job is idle, since it uses each source's connection from threads of its
// own.
void CVMSources::LogoutAll()
{
    // A source whose call the stop cut short is not logged out: its server did not answer.
    std::vector<qrv_vm_info_source*> connected;
    for (uint32_t type = 0; type < 2; ++type) {
        for (uint32_t i = 0; i < SourceCount(type); ++i) {
            qrv_vm_info_source* source = Source(type, i);
            if (source->m_conn != nullptr && source->m_conn->m_connected && !source->m_conn->m_aborted.load())
                connected.push_back(source);
        }
    }
    if (connected.empty())
        return;
    // One thread per source, so that silent servers share the deadline instead of adding up
    // their time-outs; each call is also bounded by the deadline's time-outs.
    const uint32_t seconds = (QRV_VM_LOGOUT_WAIT_MS + 999) / 1000;
    // The lambdas capture these by reference; every thread is joined before they go out of scope.
    std::mutex lock;  // guards done and finished
    std::condition_variable cv;
    // One flag per source tells which log-outs have finished, so only the late ones are aborted
    // when the deadline passes.
    std::vector<uint8_t> done(connected.size(), 0);
    size_t finished = 0;
    std::vector<std::unique_ptr<kestrin::Thread>> threads;
    threads.reserve(connected.size());
    for (size_t i = 0; i < connected.size(); ++i) {
        qrv_vm_info_source* source = connected[i];
        qrv_vmware_conn_set_timeouts(source->m_conn, seconds);
        // Each thread logs one source out and then marks it done; the connection's time-outs were
        // first set to the whole deadline rounded up to seconds (3000 ms gives 3).
        std::unique_ptr<kestrin::Thread> thread = kestrin::Thread::Start([&, source, i] {
            qrv_vm_info_source_fini_conn(source);
            std::lock_guard<std::mutex> guard(lock);
            done[i] = 1;
            ++finished;
            cv.notify_all();
        });
        // With no thread, the source is counted as done so the wait below can still end before its
        // deadline.
        if (!thread) {
            KA_LOG_WARN("vm sources: no thread to log out of vm-info-source %s\r\n", source->m_name);
            std::lock_guard<std::mutex> guard(lock);
            done[i] = 1;
            ++finished;
            continue;
        }
        threads.push_back(std::move(thread));
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits until every log-out has reported or QRV_VM_LOGOUT_WAIT_MS has passed; on time-out
        // each unfinished connection is aborted so its thread returns and can be joined.
        if (!cv.wait_for(guard, std::chrono::milliseconds(QRV_VM_LOGOUT_WAIT_MS),
                         [&] { return finished == connected.size(); })) {
            KA_LOG_WARN("vm sources: log-out cut short after %u ms\r\n", QRV_VM_LOGOUT_WAIT_MS);
            for (size_t i = 0; i < connected.size(); ++i) {
                if (!done[i])
                    qrv_vmware_conn_abort(connected[i]->m_conn);
            }
        }
    }
    // Destroying the threads joins them, after the aborts, so no thread outlives the lock, flags
    // and counter above.
    threads.clear();  // joins every thread
}

bool CVMSources::JobsIdle() const
{
    for (uint32_t type = 0; type < 2; ++type) {
        for (uint32_t i = 0; i < SourceCount(type); ++i) {
            if (Source(type, i)->m_jobId.load() != 0)
                return false;
        }
    }
    return true;
}

void CVMSources::Cleanup()
{
    // A job still running uses the component's tables: its call is cut short and it is waited
    // for, however long.
    m_bStop = 1;
    CutJobsShort();
    // Waits with no deadline, logging every 10 seconds (500 polls of 20 ms), because the records
    // and tables freed below are in use while any job runs.
    for (uint32_t waited = 0; !JobsIdle(); waited += 20) {
        if (waited > 0 && waited % 10000 == 0)
            KA_LOG_WARN("vm sources: waiting for running jobs before clean-up\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Log-out happens only after all jobs are idle, so no job shares a connection with a log-out
    // thread.
    LogoutAll();
    for (qrv_vector*& vec : m_sources) {
        if (vec == nullptr)
            continue;
        for (uint32_t i = 0; i < vec->m_count; ++i) {
            qrv_vm_info_source* source = *static_cast<qrv_vm_info_source**>(qrv_vector_at(vec, i));
            // Marks the record as stopped and drops the component's reference; a record that
            // someone else still holds survives until that last reference is dropped.
            source->m_stopped = 1;
            qrv_vm_info_source_destruct(source);
        }
        qrv_vector_destruct(vec);
        vec = nullptr;
    }
    if (m_prefixes != nullptr) {
        qrv_hash_destruct(m_prefixes);
        m_prefixes = nullptr;
    }
    delete m_alloc;
    m_alloc = nullptr;
}

int CVMSources::ParseSourceCfg(const kestrin::CConfigVMSource* entry)
{
    // m_sources[0] is used as a sign that Init got past building the vectors.
    if (m_alloc == nullptr || m_sources[0] == nullptr)
        return -1;
    return qrv_vm_info_parse_source_cfg(this, entry);
}

size_t CVMSources::GetSourceCount() const { return SourceCount(0) + SourceCount(1); }

uint32_t CVMSources::SourceCount(uint32_t typeIndex) const
{
    // An out-of-range type or a missing vector counts as no sources, which also makes Source
    // return null for it.
    return typeIndex < 2 && m_sources[typeIndex] != nullptr ? m_sources[typeIndex]->m_count : 0;
}

qrv_vm_info_source* CVMSources::Source(uint32_t typeIndex, uint32_t index) const
{
    if (index >= SourceCount(typeIndex))
        return nullptr;
    return *static_cast<qrv_vm_info_source**>(qrv_vector_at(m_sources[typeIndex], index));
}

// Builds the same padded key as the table's rows, so a property name longer than 63 bytes is
// matched on its first 63.
const char* CVMSources::TagPrefix(const char* property, uint32_t typeIndex) const
{
    if (m_prefixes == nullptr || property == nullptr)
        return nullptr;
    uint8_t key[QRV_VM_PREFIX_KEY_SIZE];
    MakePrefixKey(key, property, typeIndex);
    qrv_hash_entry* e = qrv_hash_find(m_prefixes, key, sizeof(key));
    if (e == nullptr)
        return nullptr;
    const char* prefix = static_cast<const char*>(qrv_hash_entry_value(e));
    // The returned pointer points into the table's value and stays valid until Cleanup frees the
    // table; an empty stored prefix reads as none.
    return prefix[0] != '\0' ? prefix : nullptr;
}

// A processor set through SetXmlApi takes precedence over the service-wide one.
COpenLdapIf* CVMSources::XmlApi() const { return m_xmlApi != nullptr ? m_xmlApi : g_pOpenLdap; }
