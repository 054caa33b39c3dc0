#pragma once
// CGetHipInfo: the host information of one device as the AirWatch client reads it (its data
// digest and sixteen values), reference counted so that the gateway link can hand one record
// to several gateways.
//
// The count starts at 0. Every holder (a link queue, the connection sending it) adds one
// reference; Release drops one and frees the record when none is left. A creator that never
// hands the record over frees it with one Release. No text changes after the record was handed
// over.
#include <atomic>
#include <cstdint>
#include <string>

struct qrv_alloc_stats;

// The host-information values, in the order of the AirWatch element names.
enum HipField : uint32_t {
    HIP_SERIAL_NUMBER,
    HIP_MAC_ADDRESS,
    HIP_IMEI,
    HIP_OPERATING_SYSTEM,
    HIP_MODEL,
    HIP_DEVICE_FRIENDLY_NAME,
    HIP_IS_SUPERVISED,
    HIP_UDID,
    HIP_USER_NAME,
    HIP_LAST_ENROLLED_ON,
    HIP_PLATFORM,
    HIP_ENROLLMENT_STATUS,
    HIP_LAST_SEEN,
    HIP_ID,
    HIP_COMPLIANCE_STATUS,
    HIP_OWNERSHIP,
    HIP_FIELD_COUNT,
};

// The AirWatch element name of each value.
extern const char* const kHipFieldNames[HIP_FIELD_COUNT];

class CGetHipInfo final {
public:
    // A record with count 0 and empty texts, or null.
    static CGetHipInfo* CreateInstance(qrv_alloc_stats* alloc);

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; frees the record when none is left.
    void Release();

    const std::string& Udid() const { return m_fields[HIP_UDID]; }

    std::string m_digest;                    // 32 lower-case hexadecimal digits
    std::string m_fields[HIP_FIELD_COUNT];
    int m_bEventNotif = 0;                   // the record comes from an event notification
    uint32_t m_jobId = 0;
    qrv_alloc_stats* m_alloc = nullptr;

private:
    CGetHipInfo() = default;
    ~CGetHipInfo() = default;
    std::atomic<int32_t> m_refCount{0};
};
