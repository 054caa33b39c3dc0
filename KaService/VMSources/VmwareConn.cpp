#include "KaService/VMSources/VmwareConn.h"

#include <new>

qrv_vmware_conn* qrv_vmware_conn_construct(qrv_alloc_stats* stats)
{
    qrv_vmware_conn* conn = new (std::nothrow) qrv_vmware_conn();
    if (conn == nullptr)
        return nullptr;
    conn->m_alloc = stats;
    qrv_alloc_account_alloc(stats, sizeof(*conn));
    return conn;
}

void qrv_vmware_conn_destruct(qrv_vmware_conn* conn)
{
    if (conn == nullptr)
        return;
    qrv_alloc_account_free(conn->m_alloc, sizeof(*conn));
    delete conn;
}
