#pragma once
// The agent's central service object: what the whole agent shares (the mapping table, the
// worker pools, the registry keys and their change event, the service threads, the group-query
// table, the lookup tables, the credential filters) and the agent's run: Init, then Start (= Run: the start of every
// component in a fixed order, the main loop, the stop sequence), Stop and Cleanup.
#include "KaService/Credentials/BloomFilter.h"
#include "KaService/Service/IncExcNet.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "KaService/Credentials/qrv_credentials.h"
#include "common/config/SharedNames.h"
#include "common/platform/Registry.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct qrv_alloc_stats;
struct qrv_thread_pool;
struct qrv_gm_data;
class CGroupQueries;
class CDevLinkServiceHost;

class CKaService : public CKaBase {
public:
    enum State : uint32_t {
        STATE_CONSTRUCTED = 0,
        STATE_STARTING = 1,  // initialised, or starting
        STATE_RUNNING = 2,
        STATE_STOPPING = 4,
    };

    // A new object, or null when allocation fails.
    static CKaService* CreateInstance();
    CKaService();
    // Runs Cleanup, then closes the registry keys.
    ~CKaService() override;
    CKaService(const CKaService&) = delete;
    CKaService& operator=(const CKaService&) = delete;

    // Events, install folder, worker pools and the mapping table. 0, or -1 when an event cannot
    // be created or the install folder cannot be found.
    int Init() override;
    // Run: blocks until the service stops. 0 after an orderly stop; -1 when the start failed
    // (whatever had started is stopped again before it returns).
    int Start() override { return Run(); }
    int Run();
    // Ends the service threads (3000 ms each) and saves the maps (when they were loaded). 0.
    int Stop() override;
    // Releases what Init and Run created; nothing in state 0.
    void Cleanup() override;

    // Hands the firewall link's host what it reads of the service: the fingerprints, the pool,
    // the statistics and the send interval (the current value, not a copy).
    void SetUpLinkHost(CDevLinkServiceHost& host);

    // Reads "KestrinAgentConfig.xml" from m_installDir into g_pCfg. 0 read; 1 no file or an
    // empty one (defaults stay); -1 no holder, a file that cannot be read or is not well-formed
    // XML, or no root element (the start must end).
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

    std::atomic<uint32_t> m_state{STATE_CONSTRUCTED};
    // Time-out of the main loop's wait in milliseconds, [10, 200]; read by any thread.
    std::atomic<uint32_t> m_sendInterval{100};
    qrv_alloc_stats* m_allocStats = nullptr;  // owned; handed to the pools, table and monitors
    qrv_thread_pool* m_pSvcPool = nullptr;       // "svc pool"
    qrv_thread_pool* m_pBigStackPool = nullptr;  // "svc big stack pool"
    // Fingerprints of "QRVClientDefaultCert.pem" and "QRVClientRootCA.pem"; empty when unread.
    std::string m_defaultCertFingerprint;
    std::string m_rootCaFingerprint;
    std::unique_ptr<kestrin::RegKey> m_hLogKey;     // open while the object lives
    std::unique_ptr<kestrin::RegKey> m_hConfigKey;
    std::unique_ptr<kestrin::Event> m_evRegLog;   // auto reset: the Log key changed
    std::unique_ptr<kestrin::Event> m_evtDbgChg;  // auto reset: the debug level was reread
    std::unique_ptr<kestrin::Event> m_evtUsrChg;  // auto reset: waited on by the credential thread
    std::unique_ptr<kestrin::Thread> m_hServiceThread;  // KaServiceThread; null when not started
    std::unique_ptr<kestrin::Thread> m_hCredThread;     // KaCredThread; null when not started

    // Guards m_groupQueries: the firewall link adds and removes queries, the main loop walks
    // the table for a dump. Taken before a query's own lock.
    kestrin::CriticalSection m_groupQueryLock;
    std::unordered_map<std::string, qrv_gm_data*> m_groupQueries;  // query id -> query
    // Runs the group queries of m_groupQueries (scheduler thread and group pool); made by Run,
    // stopped with the components, freed by Cleanup once the firewall link has stopped.
    std::unique_ptr<CGroupQueries> m_pGroupQueries;
    // Used by the group mapping for its own shared data.
    kestrin::CriticalSection m_csGroupMapping;

    // Credential filters. m_credentials holds the pair read from the credential file; it is
    // written on the main thread during start-up only. m_bloomFilter is the pair the
    // credential agent pushes (KaCredThread replaces it) and the firewall replies read; it
    // starts with both versions empty and is touched only while m_bloomLock is held (digests,
    // Base64 and descriptions write into the pair too).
    Cqrv_credentials m_credentials;
    kestrin::CriticalSection m_bloomLock;
    BloomFilter m_bloomFilter;

private:
    int StartUp();
    int MainLoop();
    void OnRegistryChange();
    void DumpData();
    void StopComponents();
    void ReadDebugLevel(bool atStart);
    bool ReadSendInterval();  // false when the value cannot be read
    void ReadConfigKey();
    void LogServiceVersion();
    bool NeedsVmThread() const;  // VM sources enabled with at least one source
    bool StartCredThread();
    // Ends KaCredThread and joins it without a time limit, so it never outlives the filters,
    // events and settings it uses.
    void StopCredThread();

    bool m_mapsLoaded = false;  // the saved maps were loaded at start
};

// The agent's Config registry key; the Log key (it must exist for the start) is KA_LOG_KEY_PATH.
extern const char KA_CONFIG_KEY_PATH[];

// "KerberosPreferred" of the Config key, read once at start (0 when missing); the copy of
// "TlsVersionAuto" is g_tlsVersionAuto (ServiceGlobals.h).
extern std::atomic<uint32_t> g_kerberosPreferred;

// The program file's version: 0 with its most and least significant halves, or -1.
int GetFileVersion(const std::string& path, uint32_t& mostSignificant, uint32_t& leastSignificant);

// Posts an event-log entry of type "service status" with the status text.
void PostServiceStatus(const char* status);

extern CKaService* g_pKaService;
