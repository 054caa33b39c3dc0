#pragma once
// CDvAirwatch: the AirWatch REST client of the device-management service. It pages through the
// MDM server's device inventory (HTTPS GET, XML replies), asks only for devices seen since the
// latest check-in time it has seen, skips devices whose data digest did not change, and turns
// every new or changed device into a HIP report file, a device-map entry and a HIP-info post to
// every gateway. It reports the MDM server's reachability ("Connected", "Disconnected") to the
// console through the gateway link.
//
// Threads: a timer thread queues a listing at start and whenever the HIP interval has passed
// since the end of the previous one, never while jobs of the previous one are outstanding, and
// never while the configuration names no MDM server address. The
// listing and the per-device jobs run on the pool "gethipinfo"; while more than 100 device jobs
// are outstanding the listing waits for them (a round of at most 2 s, at most nine rounds).
// Stop sets the stop flag (running transfers end within about 100 ms, waits end at once), joins
// the timer thread, waits for every job to finish and then destroys the pool; only then may the
// object go.
//
// Files, in the install folder: "MdmApiUrlConfig.xml" (the request paths; read at Start, a
// missing or unreadable file ends the start), "hipreports/Devicesoutput" (the raw reply of the
// last listing page) and the report files of HipReport.h.
#include "DvService/Airwatch/MdmHttp.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CDevicesMap;
class CDvGwLink;
class CGetHipInfo;
struct qrv_alloc_stats;
struct qrv_objdb;
struct qrv_thread_pool;

// The rows of the URL table, as the URL file names them under its "api" element. Only the
// device listing ("devices") is requested; the other rows are read and kept.
enum MdmUrlKind : uint32_t {
    MDM_URL_DEVICES,
    MDM_URL_SECURITY,
    MDM_URL_DEVICE,
    MDM_URL_APPS,
    MDM_URL_GPS,
    MDM_URL_PROFILES,
    MDM_URL_NETWORK,
    MDM_URL_SMARTGROUPS,
    MDM_URL_COUNT,
};

struct MdmUrlRow {
    uint32_t kind;
    const char* name;
    char url[128];  // at most 127 characters and a NUL; empty when the file lacks the row
};

class CDvAirwatch final : public CKaBase {
public:
    enum State : uint32_t { STATE_NEW = 0, STATE_INIT = 1, STATE_STARTED = 2, STATE_STOPPING = 3,
                            STATE_STOPPED = 4 };
    enum MdmStatus : int { MDM_CONNECTED = 2, MDM_DISCONNECTED = 4 };

    static CDvAirwatch* CreateInstance();
    ~CDvAirwatch() override;
    CDvAirwatch(const CDvAirwatch&) = delete;
    CDvAirwatch& operator=(const CDvAirwatch&) = delete;

    // Init with the service's allocation statistics.
    int Init() override;
    // Events, statistics, the "hipreports" folder. 0 or -1.
    int Init(qrv_alloc_stats* alloc);
    // Reads the URL file (its failure is the result, which ends the service start), the tenant
    // code and HIP interval from the configuration, makes the pool, queues the first listing and
    // starts the timer thread. 0 or negative.
    int Start() override;
    // Ends every thread and job (see above). 0.
    int Stop() override;
    void Cleanup() override;

    // Queues the refresh of one device that an event notification named (the event listener's
    // entry). 0, or -1 when it could not be queued (logged).
    int QueueDeviceEvent(const std::string& udid);

    // For status displays and tests.
    uint32_t GetState() const { return m_state.load(); }
    int JobCount();
    std::string LastSeen();
    uint64_t ListingsDone() const { return m_listingsDone.load(); }
    int GetMdmStatus() const { return m_mdmStatus.load(); }
    const MdmUrlRow& UrlRow(uint32_t kind) const { return m_urls[kind]; }

    // Settings (tests shorten them): the HTTP session's port, time-outs and body limit; the
    // timer's period; the throttle (outstanding jobs, wait per round, rounds).
    MdmHttpSession m_session;
    uint32_t m_timerPeriodMs = 60000;
    int m_throttleJobs = 100;
    uint32_t m_throttleWaitMs = 2000;
    int m_throttleWaits = 9;

private:
    CDvAirwatch();

    int ReadAirwatchApiUrls();
    // Without an MDM server address no listing is queued (there is nothing to ask), nor with a
    // tenant code that no header line can carry (a line break in it).
    bool HasServerAddress() const;
    bool TenantCodeUsable() const;
    void SetupMdmConnection(MdmConnection& conn);
    // GET of one URL path: 0 with the reply body, -1 otherwise (logged). *stopped, when given,
    // tells whether the client's stop ended the transfer.
    int HttpGet(const MdmConnection& conn, std::string& body, bool* stopped = nullptr);
    // HttpGet, the body kept in outPath and parsed from memory; null on failure.
    qrv_objdb* FetchMdmXml(const MdmConnection& conn, const std::string& outPath, bool* stopped = nullptr);
    void MdmTimerThread();
    // Queues a listing unless jobs are outstanding; from names the caller in the log.
    void QueueListing(const char* from);
    void GetAllDevicesFromMdm();
    uint32_t GetAllDevicesFromMdmPaging(const std::string& seenSince, uint32_t page, uint32_t countedSoFar,
                                        uint32_t* total, uint32_t* pageSize);
    // Queues GetDeviceMdmInfo for the record after the throttle; frees it when refused.
    void QueueDeviceJob(CGetHipInfo* record, const char* from);
    void GetDeviceMdmInfo(CGetHipInfo* record, uint32_t threadId);
    // Writes and posts a listed device's report; true when both happened.
    bool WriteAndPostReport(CGetHipInfo* record);
    // Makes the next listing start no later than lastSeen (a device whose report failed).
    void RetryFrom(const std::string& lastSeen);
    void PostMdmStatus(const char* status);
    // A request that got no reply, or a reply other than 200, 204, 401 and 407: the MDM status
    // becomes disconnected, and "Disconnected" is posted when it was connected.
    void MdmRequestFailed();
    // Waits while more than m_throttleJobs jobs are outstanding, at most m_throttleWaits rounds.
    void Throttle(bool fromEvent);
    void JobDone(const char* what, const char* udid = nullptr);
    void AddJob();

    static void JobGetAllDevices(void* arg, uint32_t threadId);
    static void JobGetDeviceMdmInfo(void* arg, uint32_t threadId);
    static void JobGetDevicesFromMdm(void* arg, uint32_t threadId);

    CDevicesMap* DevicesMap() const;
    CDvGwLink* GwLink() const;

    // The client lock: guards the job count, m_strLastSeen's readers against its writer, the
    // retry mark, and m_jobsDone's waits. Taken alone (never with the map's or the link's locks).
    std::mutex m_lock;
    // Signalled when the job count falls to the throttle's limit or to 0, and at the stop.
    std::condition_variable m_jobsDone;
    int m_jobCount = 0;
    qrv_alloc_stats* m_alloc = nullptr;
    std::unique_ptr<kestrin::Event> m_evTimerStop;  // auto reset: ends the timer thread
    uint32_t m_hipInterval = 0;                     // seconds
    std::string m_strLastSeen;                      // written by the listing job only
    bool m_retry = false;                           // a report failed since the last listing began
    std::string m_strRetryFrom;                     // ... start the next one here (empty: all)
    std::string m_tenantCode;
    std::atomic<uint32_t> m_bStop{0};
    std::atomic<int> m_mdmStatus{MDM_DISCONNECTED};
    std::atomic<int> m_listing{0};
    std::atomic<int64_t> m_lastStart{0};
    std::atomic<int64_t> m_lastEnd{0};
    std::atomic<uint64_t> m_listingsDone{0};
    std::atomic<uint32_t> m_state{STATE_NEW};
    std::unique_ptr<kestrin::Thread> m_timerThread;
    qrv_thread_pool* m_pGetHipInfoThreads = nullptr;
    std::string m_installDir;
    MdmUrlRow m_urls[MDM_URL_COUNT];
};
