#pragma once
// The vSphere session of one VM information source.
#include "KaService/VMSources/VmUpdateSet.h"
#include "common/runtime/qrv_alloc.h"

#include <cstdint>
#include <memory>
#include <string>

struct qrv_vmware_conn {
    qrv_alloc_stats* m_alloc = nullptr;
    uint32_t m_connected = 0;
    // The version of the last update set, kept whole; empty asks the server for every object.
    std::string m_version;
    // The update set of the last successful request, copied out of the reply; null when the
    // server had no changes.
    std::unique_ptr<qrv_vm_update_set> m_lastUpdate;
};

qrv_vmware_conn* qrv_vmware_conn_construct(qrv_alloc_stats* stats);
void qrv_vmware_conn_destruct(qrv_vmware_conn* conn);
