#pragma once
// The agent's central service object. This header holds the members that the configuration
// loader and the lookup tables fill at start; the rest of the object (pools, mapping table,
// registry keys, main loop) is added beside them.
#include "KaService/IncExcNet.h"
#include "KaService/UserIpMap.h"
#include "common/platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CKaService {
public:
    CKaService() = default;
    virtual ~CKaService() = default;
    CKaService(const CKaService&) = delete;
    CKaService& operator=(const CKaService&) = delete;

    // Reads "KestrinAgentConfig.xml" from m_installDir into g_pCfg. 0 read; 1 no usable file
    // (defaults stay); -1 no holder or no root element (the start must end).
    int32_t LoadConfig();

    // Lookup tables, read from the install folder once at start and only read afterwards.
    int32_t LoadIgnoreUserFile(const std::string& path);
    int32_t LoadDomainMapFile(const std::string& path);
    // name: lower-cased 8-bit text. 1 when it is to be ignored, else 0.
    int IsIgnoredUser(const char* name) const;
    void GetIgnoreUserText(std::string& out) const;
    // The replacement of the domain, or the empty text.
    const std::string& GetDomainMapping(std::string& out, const char* domain) const;
    // 1 when the address is to be mapped, else 0.
    int IsAddressIncluded(const KaIpAddr& addr) const;

    std::string m_installDir;           // install folder, ending in "/"
    std::atomic<uint32_t> m_bStop{0};   // set once by the main loop; polled by service threads
    uint32_t m_adEnabled = 0;           // an Active Directory or Exchange server is configured
    uint32_t m_edirEnabled = 0;         // an eDirectory server is configured

    // Written only during start-up, before any component thread runs; read without locks.
    std::vector<IncExcNetEntry> m_incExcNets;           // file order
    std::unordered_set<std::string> m_ignoreUsers;      // exact names, lower case
    std::vector<std::string> m_ignoreWildcards;         // entries ending in "*", file order
    std::unordered_map<std::string, std::string> m_domainMap;  // domain -> replacement

    // The mapping table (set up by Init, released by Cleanup).
    CUserIpMap m_userIpMap;

    // Domain lock: the service's first critical section. Guards m_domainCache and
    // m_untrustDomains for the whole of one domain resolution (the domain-controller lookup
    // included). Taken after the mapping table's lock, never before it.
    kestrin::CriticalSection m_csDomain;
    std::unordered_map<std::string, std::string> m_domainCache;  // DNS domain -> NetBIOS name
    std::unordered_map<std::string, uint32_t> m_untrustDomains;  // domain -> last failed lookup
};

extern CKaService* g_pKaService;
