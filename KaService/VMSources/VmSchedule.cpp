#include "KaService/VMSources/VMSources.h"

#include "KaService/DevLink/DevLinkApi.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/VMSources/VmInfoVm.h"
#include "KaService/VMSources/VmwareConn.h"
#include "KaService/VMSources/VmwareMo.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_thread_pool.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kConnectRetryDelay = 120;  // seconds after a failed connect
// Update requests that may fail in a row before the session is logged out and built again.
constexpr uint32_t kMaxUpdateFailures = 3;

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// Posts "name, status" to the firewall link for the console.
void ReportStatus(qrv_vm_info_source* source)
{
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (pair == nullptr) {
        kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
        KA_CHECK(pair);
        return;
    }
    pair->m_first = source->m_name;
    if (source->m_status[0] != '\0')
        pair->m_second = source->m_status;
    else
        pair->m_second = source->m_conn != nullptr && source->m_conn->m_connected ? "Connected" : "Disconnected";
    CDevLinkPost* link = g_pDevLinkPost.load();
    if (link == nullptr || link->SendSourceStatus(pair) != 0)
        pair->Release();
}

// Applies the last update set: tree, links, machines, then the other objects. 0; -1 when the
// tree could not take the set; -2 when machines failed to be processed (they are on the retry
// list with what was not registered).
int ProcessUpdates(qrv_vm_info_source* source)
{
    const qrv_vm_update_set* set = source->m_conn->m_lastUpdate.get();
    if (qrv_vmware_mo_parse_updates(source, set) != 0) {
        KA_LOG_ERROR("qrv_vmware_mo_parse_updates failed\r\n");
        KA_LOG_ERROR("qrv_vm_info_source_parse_updates failed for vm-info-source %s\r\n", source->m_name);
        return -1;
    }
    if (qrv_vmware_mo_re_org(source, set) != 0) {
        KA_LOG_ERROR("qrv_vmware_mo_re_org failed\r\n");
        KA_LOG_ERROR("qrv_vm_info_source_parse_updates failed for vm-info-source %s\r\n", source->m_name);
        return -1;
    }
    if (qrv_vmware_mo_proc_updates(source, set, 1u << QRV_VMWARE_MO_VM) != 0 ||
        qrv_vmware_mo_proc_updates(source, set, ~(1u << QRV_VMWARE_MO_VM)) != 0) {
        KA_LOG_ERROR("qrv_vmware_mo_proc_updates failed\r\n");
        KA_LOG_DEBUG("qrv_vm_info_source_proc_updates failed for vm-info-source %s\r\n", source->m_name);
        return -2;
    }
    return 0;
}

// The request flags, taken at the start of a job. True when the job ends after them (a reset
// connected again, or a reconnect logged out).
bool HandleRequestFlags(qrv_vm_info_source* source, uint32_t& delay)
{
    qrv_vmware_conn* conn = source->m_conn;
    if (source->m_refresh) {
        KA_LOG_DEBUG("refresh vm-info source '%s'\n\r\n", source->m_name);
        conn->m_version.clear();
        source->m_refresh = 0;
    }
    if (source->m_fullResync) {
        source->m_fullResync = 0;
        qrv_vmware_mo* root = qrv_vmware_mo_find(source, QRV_VMWARE_ROOT_MO);
        qrv_vm_attr* attr = root != nullptr && root->m_attrs != nullptr && root->m_attrs->m_count > 0
                                ? *static_cast<qrv_vm_attr**>(qrv_vector_at(root->m_attrs, 0))
                                : nullptr;
        if (attr != nullptr && qrv_strcmp_safe(root->m_name, source->m_name) != 0) {
            // Every machine carries the source's name as a tag: each is registered again.
            char* name = qrv_strdup(source->m_alloc, source->m_name);
            char* value = qrv_strdup(source->m_alloc, source->m_name);
            if (name == nullptr || value == nullptr) {
                qrv_str_free(source->m_alloc, name);
                qrv_str_free(source->m_alloc, value);
            } else {
                qrv_str_free(source->m_alloc, root->m_name);
                root->m_name = name;
                qrv_str_free(source->m_alloc, attr->m_value);
                attr->m_value = value;
                if (qrv_vmware_mo_proc_nonvm(source, root, UINT32_MAX) != 0)
                    KA_LOG_ERROR("qrv_vmware_mo_proc_nonvm failed\r\n");
            }
        }
    }
    if (source->m_reset) {
        KA_LOG_DEBUG("reset vm-info source '%s'\n\r\n", source->m_name);
        source->m_reset = 0;
        if (conn->m_connected) {
            qrv_vm_info_source_fini_conn(source);
            if (qrv_vm_info_source_init_conn(source) != 0)
                delay = kConnectRetryDelay;
            return true;
        }
    }
    if (source->m_reconnect) {
        source->m_reconnect = 0;
        if (conn->m_connected)
            qrv_vm_info_source_fini_conn(source);
        delay = kConnectRetryDelay;
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scheduler

int qrv_vm_info_sched_tick(CVMSources* sources)
{
    if (sources == nullptr) {
        KA_CHECK(sources);
        return -1;
    }
    if (!sources->m_bVmMonitorEnabled)
        return 0;
    const uint32_t now = Now();
    for (uint32_t type = QRV_VM_SOURCE_ESXI; type <= QRV_VM_SOURCE_VCENTER; ++type) {
        const uint32_t count = sources->SourceCount(type);
        for (uint32_t i = 0; i < count; ++i) {
            qrv_vm_info_source* source = sources->Source(type, i);
            if (source->m_jobId.load() != 0 || source->m_stopped.load() != 0)
                continue;
            if (sources->m_bStop.load() != 0)
                return 0;
            if (!source->m_reset && !source->m_fullResync && now < source->m_nextRun)
                continue;
            // The job holds its own reference until it ends; the cell keeps the source from
            // being queued again meanwhile.
            qrv_vm_info_source_hold(source);
            source->m_jobId = QRV_VM_JOB_QUEUING;
            uint32_t id = 0;
            if (sources->m_pool == nullptr ||
                qrv_kestrin_add_job(sources->m_pool, source, qrv_vm_info_source_job, &id) != 0) {
                KA_LOG_ERROR(" Add job failed for vm monitor\n\r\n");
                source->m_jobId = 0;
                qrv_vm_info_source_destruct(source);
                continue;
            }
            // A job that already ended has cleared the cell; it stays clear.
            uint32_t expected = QRV_VM_JOB_QUEUING;
            source->m_jobId.compare_exchange_strong(expected, id);
        }
    }
    return 0;
}

int CVMSources::SchedTick() { return qrv_vm_info_sched_tick(this); }

// ---------------------------------------------------------------------------------------------
// The job

void qrv_vm_info_source_job(void* arg, uint32_t threadId)
{
    (void)threadId;
    auto* source = static_cast<qrv_vm_info_source*>(arg);
    CVMSources* owner = source->m_owner;
    qrv_vmware_conn* conn = source->m_conn;
    KA_LOG_DEBUG("vm source '%s' start processing\n\r\n", source->m_name);
    uint32_t delay = source->m_updateInterval;
    const bool stopping = source->m_stopped.load() != 0 || (owner != nullptr && owner->m_bStop.load() != 0);

    const bool flagsEndJob = !stopping && HandleRequestFlags(source, delay);
    if (!stopping && !flagsEndJob && !conn->m_connected && qrv_vm_info_source_init_conn(source) != 0)
        delay = kConnectRetryDelay;
    if (!stopping && !flagsEndJob && conn->m_connected) {
        source->m_status[0] = '\0';
        if (qrv_vm_info_source_get_updates(source) == 0) {
            source->m_updateFailures = 0;
            source->m_lastUpdate = Now();
            if (ProcessUpdates(source) == -1) {
                // The tree did not take the whole set and the server has moved on to the next
                // version: ask for everything again (on a new filter), so the changes of this
                // set are not lost (what the full set no longer names is removed then).
                // Machines that only failed to register are on the retry list; the version
                // stays for them.
                conn->m_version.clear();
            }
        } else {
            KA_LOG_DEBUG("qrv_vm_info_source_get_updates failes for vm-info-source %s\r\n", source->m_name);
            ++source->m_updateFailures;
            if (conn->m_notAuthenticated || conn->m_rebuild || source->m_updateFailures >= kMaxUpdateFailures) {
                // The session is gone, keeps failing or cannot go on (a set past its bounds, a
                // filter that could not be replaced): log out and connect again next time.
                // The status keeps the failure that caused it, not the log-out's.
                KA_LOG_WARN("vm-info-source %s: session rebuilt after %u failed update requests\r\n",
                            source->m_name, source->m_updateFailures);
                char cause[QRV_VM_STATUS_SIZE];
                qrv_snprintf(cause, sizeof(cause), "%s",
                             source->m_status[0] != '\0' ? source->m_status : "failed to get updates");
                qrv_vm_info_source_fini_conn(source);
                source->m_updateFailures = 0;
                qrv_snprintf(source->m_status, sizeof(source->m_status), "%s", cause);
            }
        }
    }
    const uint32_t now = Now();
    source->m_nextRun = now + delay;

    if (!stopping && source->m_timeoutEnabled && now - source->m_lastUpdate >= source->m_timeout) {
        qrv_vmware_age_out_mos(source);
        qrv_hash* tree = qrv_vm_mo_hash_construct(source);
        if (tree == nullptr) {
            KA_LOG_ERROR("qrv_vm_mo_hash_construct failed\r\n");
            KA_LOG_ERROR("qrv_vm_info_source_age_out_vms failed\r\n");
        } else {
            std::lock_guard<kestrin::CriticalSection> guard(source->m_treeLock);
            source->m_tree = tree;
        }
        // The tree fills again only from a full set, asked for on a new filter.
        conn->m_version.clear();
    }
    if (!stopping)
        ReportStatus(source);
    KA_LOG_DEBUG("vm source '%s' stop processing\n\r\n", source->m_name);
    // The component's reference outlives this one while the cell is set (Stop and Cleanup wait
    // for it), so the record is still there when the cell is cleared.
    qrv_vm_info_source_destruct(source);
    source->m_jobId = 0;
}
