/*
 * Creates the reference-counted pair without throwing, and frees it once the last reference is
 * released, logging both texts as it goes.
 */
#include "common/runtime/StrPairUpdate.h"

#include "common/runtime/KaLog.h"

#include <new>

CStrPairUpdate* CStrPairUpdate::CreateInstance()
{
    return new (std::nothrow) CStrPairUpdate();
}

int CStrPairUpdate::Release()
{
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 >= 1)
        return 0;
    KA_LOG_VERBOSE("CStrPairUpdate %s %s is freed.\r\n", m_first.c_str(), m_second.c_str());
    delete this;
    return 0;
}
