#pragma once
// CStrPairUpdate: a reference-counted pair of texts posted to the firewall link: a name and a
// status text (a firewall connection, a monitored server, a VM source), or a domain pair (a
// DNS domain name and its NetBIOS name); in the device-management service a connection or the
// MDM server with its status.
//
// The count starts at 0. Every link queue that holds the pair adds one reference;
// Release drops one and frees the pair when none is left. A creator that never hands the pair
// over frees it with one Release as well. Neither text changes after the pair was handed over.
#include <atomic>
#include <cstdint>
#include <string>

class CStrPairUpdate final {
public:
    // A new pair with count 0 and both texts empty, or null when allocation fails (the creator
    // logs its own failure).
    static CStrPairUpdate* CreateInstance();

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; frees the pair when none is left. 0.
    int Release();

    std::string m_first;   // device, server or source name; or the DNS domain name
    std::string m_second;  // status text; or the domain's NetBIOS name

private:
    CStrPairUpdate() = default;
    ~CStrPairUpdate() = default;
    std::atomic<int32_t> m_refCount{0};
};
