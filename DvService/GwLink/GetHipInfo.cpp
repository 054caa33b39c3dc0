/*
 * Defines the AirWatch element-name table and the record's lifetime: CreateInstance allocates
 * without throwing and stores the allocator, and Release frees the record once the last reference
 * is dropped.
 */
#include "DvService/GwLink/GetHipInfo.h"

#include "common/runtime/KaLog.h"

#include <new>

const char* const kHipFieldNames[HIP_FIELD_COUNT] = {
    "SerialNumber", "MacAddress", "Imei",     "OperatingSystem", "Model",   "DeviceFriendlyName",
    "IsSupervised", "Udid",       "UserName", "LastEnrolledOn",  "Platform", "EnrollmentStatus",
    "LastSeen",     "Id",         "ComplianceStatus", "Ownership",
};

CGetHipInfo* CGetHipInfo::CreateInstance(qrv_alloc_stats* alloc)
{
    CGetHipInfo* info = new (std::nothrow) CGetHipInfo();
    if (info != nullptr)
        info->m_alloc = alloc;
    return info;
}

void CGetHipInfo::Release()
{
    // fetch_sub returns the count before the decrement, so a count of 1, or 0 for a record never
    // handed over, reaches the delete.
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return;
    KA_LOG_VERBOSE("CGetHipInfo %p, udid %s is freed.\r\n", static_cast<void*>(this), Udid().c_str());
    delete this;
}
