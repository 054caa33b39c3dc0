#pragma once
// The firewall link's view of the agent's service object: the mapping table, the domain table
// and the ignore-user lists of g_pKaService, the pool and fingerprints the service shell hands
// over, the NTLM relay with its security package, the credential filters the credential
// agent pushed, the XML API server's files, and the group queries with the LDAP proxy search.
#include "KaService/DevLink/DevLinkHost.h"

#include <atomic>
#include <memory>
#include <string>

class INtlmPackage;
class CNtlmRelay;

// The NTLM package's user file under the system folder: "DOMAIN:USER:PASSWORD" lines.
constexpr const char* NTLM_USER_FILE = "ntlm/users";

class CDevLinkServiceHost : public CDevLinkHost {
public:
    std::string GetDefaultCertFingerprint() override { return m_defaultCertFingerprint; }
    std::string GetRootCaFingerprint() override { return m_rootCaFingerprint; }
    // The service's current value: a change of "SendInterval" reaches the connections' pacing.
    uint32_t GetSendInterval() override { return m_pSendInterval != nullptr ? m_pSendInterval->load() : 100; }
    qrv_thread_pool* GetSvcPool() override { return m_pSvcPool; }
    qrv_alloc_stats* GetAllocStats() override { return m_alloc; }
    int GetAllUids(CDevConnection* device) override;
    void GetQueryUids(const std::vector<std::string>& members, CDevConnection* device) override;
    void DeleteMapping(const char* address, const char* name) override;
    void GetDomainPairs(std::vector<std::pair<std::string, std::string>>& out) override;
    void GetIgnoreUserText(std::string& out) override;
    int NtlmRelay(qrv_user_msg* request, qrv_user_msg* reply, int slot) override;
    void ConnectionEnded(int slot) override;
    void GetGroupQueries(std::vector<KaGroupQueryInfo>& out) override;
    void GroupQuerySet(qrv_user_msg* request, int slot) override;
    void GroupQueryClear(qrv_user_msg* request, int slot) override;
    void* GroupQueryGet(uint32_t cmd, qrv_user_msg* request, qrv_user_msg* reply, int slot) override;
    void ReleaseGroupQuery(void* hold) override;
    int LdapProxySearch(qrv_user_msg* request, qrv_user_msg* reply, int slot, const kestrin::Event* stop) override;
    // Asks the Active Directory monitor and the XML API server to post their status again.
    void RefreshStatuses() override;

    CDevLinkServiceHost();
    ~CDevLinkServiceHost() override;
    // Makes the NTLM package and its relay before the link starts (no connection runs then).
    // The package has winbind verify the logons of its domain's users when winbind answers at
    // start, and verifies the others (and the domain's while winbind does not answer) against
    // <system>/ntlm/users; with neither it is unavailable and negotiates are answered without a
    // challenge. netbiosDomain and dnsDomain name the challenge's target (winbind's domain, then
    // the host name, stand in for empty ones).
    void InitNtlm(const std::string& netbiosDomain, const std::string& dnsDomain);
    CNtlmRelay* GetNtlmRelay() { return m_ntlmRelay.get(); }
    void GetCredFilter(int filter, bool withBase64, KaCredFilterInfo& out) override;
    // The XML API server (g_pOpenLdap), when the service created it.
    bool XmlApiRunning() override;
    void XmlApiSaveRegisteredIps() override;
    std::string XmlApiDynGroupDir() override;
    std::string XmlApiHipReportDir() override;

    // Set by the service shell before the link starts.
    std::string m_defaultCertFingerprint;
    std::string m_rootCaFingerprint;
    const std::atomic<uint32_t>* m_pSendInterval = nullptr;  // the service object's; 100 without
    qrv_thread_pool* m_pSvcPool = nullptr;
    qrv_alloc_stats* m_alloc = nullptr;

private:
    std::unique_ptr<INtlmPackage> m_ntlmPackage;
    std::unique_ptr<CNtlmRelay> m_ntlmRelay;
};
