#pragma once
// The firewall link's view of the agent's service object: the mapping table, the domain table
// and the ignore-user lists of g_pKaService, the pool and fingerprints the service shell hands
// over. What the service object does not hold yet (credential filters, group queries, the XML
// API server) answers as an absent service.
#include "KaService/DevLink/DevLinkHost.h"

#include <string>

class CDevLinkServiceHost : public CDevLinkHost {
public:
    std::string GetDefaultCertFingerprint() override { return m_defaultCertFingerprint; }
    std::string GetRootCaFingerprint() override { return m_rootCaFingerprint; }
    uint32_t GetSendInterval() override { return m_sendInterval; }
    qrv_thread_pool* GetSvcPool() override { return m_pSvcPool; }
    qrv_alloc_stats* GetAllocStats() override { return m_alloc; }
    int GetAllUids(CDevConnection* device) override;
    void GetQueryUids(const std::vector<std::string>& members, CDevConnection* device) override;
    void DeleteMapping(const char* address, const char* name) override;
    void GetDomainPairs(std::vector<std::pair<std::string, std::string>>& out) override;
    void GetIgnoreUserText(std::string& out) override;

    // Set by the service shell before the link starts.
    std::string m_defaultCertFingerprint;
    std::string m_rootCaFingerprint;
    uint32_t m_sendInterval = 100;
    qrv_thread_pool* m_pSvcPool = nullptr;
    qrv_alloc_stats* m_alloc = nullptr;
};
