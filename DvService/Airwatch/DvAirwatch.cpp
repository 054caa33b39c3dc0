/*
 * Runs the AirWatch MDM client. A timer thread queues device listings, a listing job fetches the
 * device list page by page over HTTP, and each changed device gets its own job that writes a
 * host-information report and posts it to the gateways. All jobs run on one thread pool;
 * m_jobCount, guarded by m_lock, counts queued and running jobs, and m_jobsDone wakes throttled
 * producers and Stop as jobs end. A device whose digest matches the devices map's copy is skipped.
 * The map keeps a new digest only after the report is posted, and a failed device moves the next
 * listing's seensince earlier. Init must run before Start, and Stop waits for every job before
 * freeing the pool.
 */
#include "DvService/Airwatch/DvAirwatch.h"

#include "DvService/Airwatch/AirwatchDevices.h"
#include "DvService/Airwatch/HipReport.h"
#include "DvService/DeviceMap/DevicesMap.h"
#include "DvService/GwLink/DvGwLink.h"
#include "DvService/GwLink/GetHipInfo.h"
#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/config/ConfigXml.h"
#include "common/config/Credentials.h"
#include "common/platform/CurlTls.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_thread_pool.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <strings.h>

using kestrin::PathJoin;

namespace {

constexpr char kUrlFileName[] = "MdmApiUrlConfig.xml";
constexpr char kDevicesOutput[] = "Devicesoutput";
constexpr char kPoolName[] = "gethipinfo";
constexpr uint32_t kPoolMaxThreads = 150;
// Stop waits this long for the timer thread, logs the timeout, then waits with no limit.
constexpr uint32_t kTimerJoinMs = 3000;
// While Stop waits for jobs, it logs the remaining job count every this many milliseconds.
constexpr uint32_t kStopReportMs = 2000;

// Indexed by row kind; these names are also the child tags read under "api" in the URL file.
const char* const kUrlNames[MDM_URL_COUNT] = {"devices", "security", "device",  "apps",
                                              "gps",     "profiles", "network", "smartgroups"};

// A device job's argument: the client and the record it owns.
struct DeviceJob {
    // The pool passes a single pointer, so the client and the record travel together.
    // JobGetDeviceMdmInfo deletes this struct at once, and the record lives on through the
    // reference QueueDeviceJob took.
    CDvAirwatch* client;
    CGetHipInfo* record;
};

// An event job's argument: the client and the notified udid.
struct EventJob {
    // The udid is copied into the job, so the caller's string may go away as soon as
    // QueueDeviceEvent returns.
    CDvAirwatch* client;
    std::string udid;
};

uint64_t GetNowMs()
{
    // Wall-clock milliseconds since the epoch, used only for the timing figures in the logs.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

CDvAirwatch* CDvAirwatch::CreateInstance()
{
    // Returns null on allocation failure instead of throwing.
    return new (std::nothrow) CDvAirwatch();
}

CDvAirwatch::CDvAirwatch()
{
    // Each row's index is its kind, and its name is kUrlNames at that index. The URL stays empty
    // until ReadAirwatchApiUrls fills it.
    for (uint32_t i = 0; i < MDM_URL_COUNT; ++i) {
        m_urls[i].kind = i;
        m_urls[i].name = kUrlNames[i];
        memset(m_urls[i].url, 0, sizeof m_urls[i].url);
    }
}

CDvAirwatch::~CDvAirwatch()
{
    Cleanup();
}

CDevicesMap* CDvAirwatch::DevicesMap() const
{
    // Null until the service has set m_mapInitialised. Device jobs and listings then skip every
    // map step.
    return g_pDvService != nullptr && g_pDvService->m_mapInitialised.load() ? &g_pDvService->m_devicesMap : nullptr;
}

CDvGwLink* CDvAirwatch::GwLink() const
{
    // Null when there is no gateway link or it is not a CDvGwLink; callers then post nothing.
    return dynamic_cast<CDvGwLink*>(g_pDvGwLink);
}

int CDvAirwatch::Init()
{
    return Init(g_pDvService != nullptr ? g_pDvService->m_allocStats : nullptr);
}

int CDvAirwatch::Init(qrv_alloc_stats* alloc)
{
    // Stop sets this event to wake the timer thread, and Init fails when it cannot be created.
    m_evTimerStop = kestrin::Event::Create(false, false);
    if (!KA_CHECK(m_evTimerStop))
        return -1;
    m_alloc = alloc;
    m_bStop.store(0);
    // The install directory comes from the service when there is one, otherwise from the platform.
    // The reports folder beneath it is created here, so device jobs only need to create per-device
    // folders.
    if (g_pDvService != nullptr)
        m_installDir = g_pDvService->m_installDir;
    else if (kestrin::GetInstallDir(m_installDir) != 0)
        return -1;
    const std::string reports = PathJoin(m_installDir, kHipReportsFolder);
    if (kestrin::MakeDirs(reports) != 0) {
        KA_LOG_ERROR("failed to create dir %s: %d\n\r\n", reports.c_str(), static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    m_state.store(STATE_INIT);
    m_mdmStatus.store(MDM_DISCONNECTED);
    m_lastStart.store(0);
    // With m_lastEnd at 0, the timer's interval check passes on its first round.
    m_lastEnd.store(0);
    return 0;
}

int CDvAirwatch::ReadAirwatchApiUrls()
{
    const std::string path = PathJoin(m_installDir, kUrlFileName);
    KA_LOG_INFO("Reading from file %s\r\n", path.c_str());
    // Only an unreadable or unparsable file fails the call. A missing root or "api" element is
    // logged, but the call still returns 0 and the URLs keep their previous values.
    qrv_objdb* db = qrv_obj_xml_from_file(m_alloc, path.c_str());
    if (db == nullptr) {
        KA_LOG_WARN("qrv_obj_xml_from_file failed for : %s!\r\n", path.c_str());
        KA_LOG_ERROR("Unable to parse the MDM URL file!\r\n");
        return -1;
    }
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    qrv_obj* api = root != nullptr ? qrv_obj_find_tag(root, "api") : nullptr;
    if (root == nullptr) {
        KA_LOG_ERROR("qrv_objdb_get_root_obj failed for : %s!\r\n", path.c_str());
    } else if (api == nullptr) {
        KA_LOG_ERROR("qrv_obj_get_value failed for : %s!\r\n", path.c_str());
    } else {
        for (MdmUrlRow& row : m_urls) {
            qrv_obj* child = qrv_obj_find_tag(api, row.name);
            const char* text = child != nullptr ? qrv_obj_get_value(child) : nullptr;
            // Each row is cleared before its read, so a tag that has gone leaves an empty URL
            // rather than the old one.
            memset(row.url, 0, sizeof row.url);
            if (text == nullptr) {
                KA_LOG_ERROR("Could not get the value of %s\r\n", row.name);
                continue;
            }
            // At most size - 1 bytes are copied into the zeroed buffer, so the URL always ends in
            // NUL; a longer one is cut.
            strncpy(row.url, text, sizeof row.url - 1);
            KA_LOG_DEBUG("Printing URL : %s\r\n", row.url);
        }
    }
    qrv_objdb_destruct(db);
    return 0;
}

int CDvAirwatch::Start()
{
    KA_LOG_INFO("Reading URLs from file...\r\n");
    const int urls = ReadAirwatchApiUrls();
    if (urls < 0) {
        KA_LOG_ERROR("ReadAirwatchApiUrls() failed\r\n");
        return urls;
    }
    std::string interval = "0";
    if (g_pCfg != nullptr) {
        m_tenantCode = g_pCfg->m_mdmSetup.m_strTenantCode;
        interval = g_pCfg->m_mdmSetup.m_strHipInterval;
    }
    // The code is the API key: the log shows only its masked form.
    KA_LOG_DEBUG("Tenant code used in the Airwatch call is : %s\r\n", MaskTenantCode(m_tenantCode).c_str());
    // The interval is given in minutes, so "15" gives 900 seconds. Zero, a negative or non-numeric
    // value, or one that would overflow when multiplied by 60 gives 0. With 0, the timer queues a
    // listing as soon as the previous one has ended.
    const long minutes = strtol(interval.c_str(), nullptr, 10);
    m_hipInterval = minutes > 0 && minutes < 0x7FFFFFFF / 60 ? static_cast<uint32_t>(minutes * 60) : 0;
    KA_LOG_DEBUG("Hip interval has been initialized to %d\r\n", static_cast<int>(m_hipInterval));

    if (m_pGetHipInfoThreads != nullptr) {
        KA_LOG_WARN("Thread pool for m_pGetHipInfoThreads already exist during start!!\r\n");
    } else {
        // The pool is created only once, and a second Start keeps the old one. Without a pool,
        // every queue function refuses work, but Start carries on.
        m_pGetHipInfoThreads = qrv_thread_pool_construct(m_alloc, kPoolName, 0, kPoolMaxThreads, nullptr, nullptr, 0);
        if (m_pGetHipInfoThreads == nullptr)
            KA_LOG_ERROR("Cannot create the thread pool %s\r\n", kPoolName);
    }
    KA_LOG_DEBUG("Number of threads : %d\r\n", JobCount());
    // The first listing is queued at once only when there is a server address, a tenant code
    // without CR or LF, and no pending job. Otherwise the timer thread tries again on later
    // rounds.
    if (!HasServerAddress())
        KA_LOG_INFO("No MDM server address is configured: no device listing is made\r\n");
    else if (!TenantCodeUsable())
        KA_LOG_ERROR("The MDM tenant code holds a line break, which no header line can carry: no device listing "
                     "is made\r\n");
    else if (JobCount() == 0)
        QueueListing("CDvAirwatch::Start");
    else
        KA_LOG_INFO("Pending jobs for Getting devices from MDM - not starting another one now\r\n");

    // The lambda captures this, so the object must outlive the thread; Stop joins it.
    m_timerThread = kestrin::Thread::Start([this] { MdmTimerThread(); });
    if (!m_timerThread) {
        KA_LOG_ERROR("DvAirwatch Timer thread creation error!!!!\r\n");
        // Start still returns 0 without the timer, and m_state stays at STATE_INIT.
        return 0;
    }
    KA_LOG_DEBUG("DvAirwatch Timer thread created\r\n");
    m_state.store(STATE_STARTED);
    return 0;
}

int CDvAirwatch::Stop()
{
    m_state.store(STATE_STOPPING);
    {
        // Under the lock, so that a throttle wait cannot miss it.
        std::lock_guard<std::mutex> hold(m_lock);
        m_bStop.store(1);
    }
    // This wakes Throttle waits at once, so they see the stop instead of running out their time.
    m_jobsDone.notify_all();
    KA_LOG_INFO("Stopping timer thread...\r\n");
    // Setting the event makes the timer's Wait return WAIT_OBJECT_0, which ends MdmTimerThread.
    if (m_evTimerStop)
        m_evTimerStop->Set();
    if (m_timerThread) {
        if (m_timerThread->Join(kTimerJoinMs) == kestrin::WAIT_OBJECT_0) {
            KA_LOG_INFO("DvAirwatch Timer thread stops.\r\n");
        } else {
            KA_LOG_ERROR("DvAirwatch Timer thread stops timeout!\r\n");
            // After the timeout the join continues with no limit, because the thread uses this
            // object.
            m_timerThread->Join(kestrin::INFINITE);
        }
        m_timerThread.reset();
        // STATE_STOPPED is set only when a timer thread existed.
        m_state.store(STATE_STOPPED);
    }
    if (m_pGetHipInfoThreads == nullptr) {
        KA_LOG_DEBUG("Get hip thread pool has not been created\r\n");
        return 0;
    }
    // Every job sees the stop flag (a transfer ends, a wait returns) and finishes soon; the pool
    // goes only when none is left, so no job outlives the client.
    qrv_thread_pool* pool = nullptr;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // The predicate is checked under the lock. Each timeout only adds a log line before
        // waiting again, so Stop does not move on while any job is still counted.
        while (!m_jobsDone.wait_for(hold, std::chrono::milliseconds(kStopReportMs), [this] { return m_jobCount == 0; }))
            KA_LOG_INFO("%u running GetHipInfo threads is still going on. wait for it to stop.\r\n",
                        static_cast<unsigned>(m_jobCount));
        // Taken away under the lock QueueDeviceEvent reads it under: a device event that comes
        // now is refused instead of reaching a pool on its way out.
        pool = m_pGetHipInfoThreads;
        m_pGetHipInfoThreads = nullptr;
    }
    KA_LOG_INFO("destructing hip info threads...\r\n");
    KA_LOG_DEBUG("%s: calling thread pool_destruct\r\n", "CDvAirwatch::Stop");
    // The pool is freed outside m_lock, which job functions take in their final JobDone.
    qrv_thread_pool_destruct(pool);
    // The HTTP session is closed only after no job can still use it.
    m_session.Close();
    return 0;
}

void CDvAirwatch::Cleanup()
{
    // After Cleanup the state is STATE_NEW, so a second call, such as the one from the destructor,
    // does nothing. The pool is not touched here.
    if (m_state.load() == STATE_NEW)
        return;
    m_tenantCode.clear();
    m_evTimerStop.reset();
    m_timerThread.reset();
    m_state.store(STATE_NEW);
}

int CDvAirwatch::JobCount()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_jobCount;
}

std::string CDvAirwatch::LastSeen()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_strLastSeen;
}

void CDvAirwatch::AddJob()
{
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_jobCount;
}

void CDvAirwatch::JobDone(const char* what, const char* udid)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Each counted job calls this once at its very end: listing, skipped listing, device and event
    // jobs alike.
    --m_jobCount;
    if (udid != nullptr)
        KA_LOG_INFO("%s. MDM thread count=%d; m_strLastSeen=%s;\r\n", what, m_jobCount, udid);
    else
        KA_LOG_INFO("%s. MDM thread count=%d.\r\n", what, m_jobCount);
    // Notifies at 0 for Stop, and when the count falls to m_throttleJobs so a Throttle wait may
    // proceed. With a limit of 100, for example, the drop from 101 to 100 wakes waiters.
    if (m_jobCount == 0 || m_jobCount == m_throttleJobs)
        m_jobsDone.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The timer and the listing

void CDvAirwatch::QueueListing(const char* from)
{
    // The count goes up before the job can run, so that the job's own decrement never comes first.
    std::lock_guard<std::mutex> hold(m_lock);
    // When the pool is missing or refuses the job, the count stays unchanged, so no JobDone is
    // owed.
    if (m_pGetHipInfoThreads == nullptr ||
        qrv_kestrin_add_job(m_pGetHipInfoThreads, this, &CDvAirwatch::JobGetAllDevices, nullptr) != 0) {
        KA_LOG_ERROR("Failed to add job for GetAllDevicesFromMdm, discarded\r\n");
        return;
    }
    ++m_jobCount;
    KA_LOG_INFO("(%s) Added GetAllDevicesFromMdm. MDM thread count=%d.\r\n", from, m_jobCount);
}

void CDvAirwatch::MdmTimerThread()
{
    for (;;) {
        // m_timerPeriodMs sets how often the checks below run. The listing interval itself is
        // m_hipInterval seconds after the last listing ended.
        const uint32_t w = m_evTimerStop->Wait(m_timerPeriodMs);
        if (w == kestrin::WAIT_OBJECT_0)
            return;
        // A failed wait is neither a stop nor a tick. The thread sleeps 100 ms so that a failing
        // event cannot make it spin.
        if (w != kestrin::WAIT_TIMEOUT) {
            KA_LOG_ERROR("MDM Timer thread wait return %d with error %d!\r\n", static_cast<int>(w),
                         static_cast<int>(kestrin::GetLastError()));
            kestrin::Sleep(100);
            continue;
        }
        if (m_bStop.load() != 0)
            return;
        // A running listing, or a configuration that Start would also refuse, skips the round
        // without logging.
        if (m_listing.load() != 0 || !HasServerAddress() || !TenantCodeUsable())
            continue;
        const int64_t now = static_cast<int64_t>(time(nullptr));
        // Example: a listing that ended at second 1000 with a 900-second interval is not repeated
        // before second 1900.
        if (now < m_lastEnd.load() + static_cast<int64_t>(m_hipInterval))
            continue;
        KA_LOG_INFO("MDM hip retrieval timeout reached (last time start %d, end %d)\r\n",
                    static_cast<int>(m_lastStart.load()), static_cast<int>(m_lastEnd.load()));
        const int jobs = JobCount();
        // Any pending job, device jobs included, defers the new listing, so no listing is queued
        // while reports from the previous one are still pending.
        if (jobs > 0) {
            const qrv_thread_pool_counts counts = qrv_thread_pool_get_counts(m_pGetHipInfoThreads);
            KA_LOG_INFO("There are still %d MDM threads running (%d in pool), waiting for them to close\r\n", jobs,
                        static_cast<int>(counts.busy));
            continue;
        }
        QueueListing("MdmTimerThread");
    }
}

// The argument is the client itself, as QueueListing passed this.
void CDvAirwatch::JobGetAllDevices(void* arg, uint32_t)
{
    static_cast<CDvAirwatch*>(arg)->GetAllDevicesFromMdm();
}

void CDvAirwatch::GetAllDevicesFromMdm()
{
    // m_listing keeps two listings from running at once even when both were queued. The skipped
    // job still owes its JobDone.
    if (m_listing.exchange(1) != 0) {
        KA_LOG_INFO("Last GetAllDevicesFromMdm still running (start %d, end %d), skip this time!\r\n",
                    static_cast<int>(m_lastStart.load()), static_cast<int>(m_lastEnd.load()));
        JobDone("(GetAllDevicesFromMdm) Skip");
        return;
    }
    std::string seenSince;
    {
        // A device of an earlier listing whose report failed is asked for again: the listing
        // starts no later than its check-in (or from the start when that is no time).
        std::lock_guard<std::mutex> hold(m_lock);
        // m_strLastSeen is the latest check-in seen so far. The listing asks only for devices seen
        // since that time, or for all devices when it is empty.
        seenSince = m_strLastSeen;
        if (m_retry) {
            // EarlierTime gives an empty result when either side is no time, so an unreadable
            // retry stamp makes this listing ask for every device.
            seenSince = EarlierTime(m_strRetryFrom, seenSince);
            KA_LOG_INFO("GetAllDevicesFromMdm: asking again from %s for devices whose reports failed\r\n",
                        seenSince.c_str());
            // Cleared before the listing runs; devices that fail in this listing set it again
            // through RetryFrom.
            m_retry = false;
            m_strRetryFrom.clear();
        }
    }
    const uint64_t startMs = GetNowMs();
    // Seconds here serve the timer's interval checks; the milliseconds taken nearby serve only the
    // timing logs.
    m_lastStart.store(static_cast<int64_t>(time(nullptr)));
    KA_LOG_INFO("GetAllDevicesFromMdm: Begin... last start (%d), end (%d)\r\n", static_cast<int>(m_lastStart.load()),
                static_cast<int>(m_lastEnd.load()));
    uint32_t runningTotal = 0;
    uint32_t page = 0;
    for (;; ++page) {
        KA_LOG_INFO("GetAllDevicesFromMdm: querying lastseen=%s, page_number=%d...\r\n", seenSince.c_str(),
                    static_cast<int>(page));
        const uint64_t pageStart = GetNowMs();
        uint32_t total = 0;
        uint32_t pageSize = 0;
        // runningTotal counts every device entry read, skipped ones included, and is compared with
        // the server's Total.
        const uint32_t count = GetAllDevicesFromMdmPaging(seenSince, page, runningTotal, &total, &pageSize);
        runningTotal += count;
        const uint64_t pageEnd = GetNowMs();
        const uint64_t elapsed = pageEnd - pageStart;
        KA_LOG_INFO("GetAllDevicesFromMdm: page_number=%d, page_size=%d, count=%d, total=%d, query_total=%d; "
                    "m_strLastSeen=%s; perf start=%llu, end=%llu, elapsed=%d ms, %.2f dps\r\n",
                    static_cast<int>(page), static_cast<int>(pageSize), static_cast<int>(count),
                    static_cast<int>(total), static_cast<int>(runningTotal), LastSeen().c_str(),
                    static_cast<unsigned long long>(pageStart), static_cast<unsigned long long>(pageEnd),
                    static_cast<int>(elapsed), elapsed != 0 ? count * 1000.0 / static_cast<double>(elapsed) : 0.0);
        // A failed request returns 0 with zero counters and ends the listing, as does an empty
        // page or a missing counter.
        if (total == 0 || count == 0 || pageSize == 0) {
            KA_LOG_INFO("(GetAllDevicesFromMdm: query no result!\r\n");
            break;
        }
        // Example: a Total of 250 with a PageSize of 100 gives pages 0, 1 and 2 holding 100, 100
        // and 50 entries. After page 2 the running total reaches 250 and the loop ends.
        if (runningTotal >= total || m_bStop.load() != 0) {
            KA_LOG_INFO("GetAllDevicesFromMdm: query done!\r\n");
            break;
        }
    }
    const uint64_t endMs = GetNowMs();
    const std::string lastSeen = LastSeen();
    KA_LOG_INFO("GetAllDevicesFromMdm: End! query_total=%d, pages=%d; m_strLastSeen=%s; perf start=%llu, end=%llu, "
                "elapsed=%d ms, %.2f dps\r\n",
                static_cast<int>(runningTotal), static_cast<int>(page + 1), lastSeen.c_str(),
                static_cast<unsigned long long>(startMs), static_cast<unsigned long long>(endMs),
                static_cast<int>(endMs - startMs),
                endMs != startMs ? runningTotal * 1000.0 / static_cast<double>(endMs - startMs) : 0.0);
    // The end time is stored before m_listing returns to 0, so the timer's next interval check
    // measures from this end.
    m_lastEnd.store(static_cast<int64_t>(time(nullptr)));
    m_listing.store(0);
    // The map is dumped when the listing ends, while device jobs it queued may still be running.
    if (CDevicesMap* map = DevicesMap())
        map->Dump();
    m_listingsDone.fetch_add(1);
    // Last: once the count is down, Stop may free what this job used.
    JobDone("(GetAllDevicesFromMdm) Done", lastSeen.c_str());
}

bool CDvAirwatch::HasServerAddress() const
{
    return g_pCfg != nullptr && !g_pCfg->m_mdmSetup.m_strServerAddress.empty();
}

bool CDvAirwatch::TenantCodeUsable() const
{
    // A CR or LF in the tenant code would break the header line it is sent in, so such a code
    // blocks every listing.
    return m_tenantCode.find_first_of("\r\n") == std::string::npos;
}

void CDvAirwatch::SetupMdmConnection(MdmConnection& conn)
{
    // secure is set even when there is no configuration; every other field then stays empty.
    conn.secure = 1;
    if (g_pCfg == nullptr)
        return;
    const kestrin::CConfigMdmSetup& cfg = g_pCfg->m_mdmSetup;
    conn.serverAddress = cfg.m_strServerAddress;
    conn.userName = cfg.m_strApiUserName;
    conn.password = cfg.m_strApiPassword;
    conn.certFingerprint = cfg.m_strCertFingerprint;
}

// Returns the number of Devices entries read from this page, or 0 on any failure. total and
// pageSize stay 0 unless the page's counters were read.
uint32_t CDvAirwatch::GetAllDevicesFromMdmPaging(const std::string& seenSince, uint32_t page, uint32_t countedSoFar,
                                                 uint32_t* total, uint32_t* pageSize)
{
    *total = 0;
    *pageSize = 0;
    KA_LOG_DEBUG("Fetching devices from MDM\r\n");
    MdmConnection conn;
    SetupMdmConnection(conn);
    KA_LOG_INFO("Setting up MDM connection to %s\r\n", conn.serverAddress.c_str());
    // An empty row from the URL file gives an empty pattern and therefore an empty path.
    conn.urlPath = MdmDevicesUrl(m_urls[MDM_URL_DEVICES].url, page, seenSince);
    KA_LOG_DEBUG("Connecting to URL %s, %s \r\n", conn.serverAddress.c_str(), conn.urlPath.c_str());
    // Every page overwrites the same Devicesoutput file, so only the last page's raw reply is
    // kept.
    const std::string outPath = PathJoin(PathJoin(m_installDir, kHipReportsFolder), kDevicesOutput);

    // Read before the request, because HttpGet changes m_mdmStatus.
    const bool wasConnected = m_mdmStatus.load() == MDM_CONNECTED;
    bool stopped = false;
    qrv_objdb* db = FetchMdmXml(conn, outPath, &stopped);
    if (db == nullptr) {
        KA_LOG_DEBUG("Getting devices information failed\r\n");
        // A request that ended the connected status has posted "Disconnected" itself; one that
        // the service's stop ended says nothing about the server.
        if (!stopped && !wasConnected && m_mdmStatus.load() != MDM_CONNECTED)
            PostMdmStatus("Disconnected");
        return 0;
    }
    uint32_t count = 0;
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    qrv_obj_iter* it = root != nullptr ? qrv_obj_iter_construct(root) : nullptr;
    if (root == nullptr) {
        KA_LOG_WARN("qrv_objdb_get_root_obj failed for devices!\r\n");
    } else if (it == nullptr || root->m_nkeys == 0) {
        KA_LOG_DEBUG("Creating devices iterator failed \r\n");
    } else {
        const MdmPageCounts counts = ReadPageCounts(root);
        *total = counts.total;
        *pageSize = counts.pageSize;
        KA_LOG_INFO("Total device information received is %d; PageSize=%d; Page=%d\n\r\n",
                    static_cast<int>(counts.total), static_cast<int>(counts.pageSize), static_cast<int>(counts.page));
        qrv_obj* devices = nullptr;
        // The stop flag is checked before each entry, so a stop ends the page between devices, and
        // the caller's loop then ends too.
        while (m_bStop.load() == 0 && qrv_obj_iter_find(it, "Devices", &devices) == 0) {
            CGetHipInfo* record = CGetHipInfo::CreateInstance(m_alloc);
            if (record == nullptr) {
                KA_LOG_ERROR("Unable to allocate hip info\r\n");
                break;
            }
            ReadDeviceEntry(record, devices);
            // Counted before the udid check and the digest test, so skipped entries still advance
            // the listing's running total.
            ++count;
            const std::string& udid = record->Udid();
            // The udid names the device's report folder and file: anything that could leave the
            // reports folder, or name no file at all, is refused here.
            if (!DvDeviceIdValid(udid)) {
                KA_LOG_ERROR("Device %s (name %s) has an unusable udid \"%s\"; skipped\r\n",
                             record->m_fields[HIP_ID].c_str(), record->m_fields[HIP_DEVICE_FRIENDLY_NAME].c_str(),
                             udid.c_str());
                record->AddRef();
                record->Release();
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // Updated for every entry with a usable udid, including those later skipped as
                // unchanged, so the next listing starts from the latest check-in read.
                m_strLastSeen = LastSeenToQuery(m_strLastSeen, record->m_fields[HIP_LAST_SEEN]);
                KA_LOG_INFO("(%d/%d) (%d/%d) Read device information for udid %s, name %s user %s type %s digest %s; "
                            "lastcheckin=%s, g_pDvAirwatch->m_strLastSeen=%s\r\n",
                            static_cast<int>(count), static_cast<int>(counts.pageSize),
                            static_cast<int>(countedSoFar + count), static_cast<int>(counts.total), udid.c_str(),
                            record->m_fields[HIP_DEVICE_FRIENDLY_NAME].c_str(),
                            record->m_fields[HIP_USER_NAME].c_str(), record->m_fields[HIP_PLATFORM].c_str(),
                            record->m_digest.c_str(), record->m_fields[HIP_LAST_SEEN].c_str(), m_strLastSeen.c_str());
            }
            if (CDevicesMap* map = DevicesMap()) {
                if (const std::optional<DeviceRecord> known = map->GetDevice(udid)) {
                    KA_LOG_DEBUG("Device found in cache : %s, digest : %s\r\n", udid.c_str(), known->digest.c_str());
                    // Digests are compared ignoring letter case. A match means no field changed,
                    // so neither the report nor the map entry is rewritten.
                    if (strcasecmp(known->digest.c_str(), record->m_digest.c_str()) == 0) {
                        KA_LOG_DEBUG("Device digest is same, not fetching device details : %s\r\n", udid.c_str());
                        record->AddRef();
                        record->Release();
                        continue;
                    }
                    KA_LOG_DEBUG("Device digest has changed old :%s, new %s, fetching device details : %s\r\n",
                                 known->digest.c_str(), record->m_digest.c_str(), udid.c_str());
                }
            }
            // 0 marks a listed device, whose job writes the report from the values just read
            // instead of only invalidating its map entry.
            record->m_bEventNotif = 0;
            // This may block in Throttle while too many jobs are counted, which slows the page
            // loop.
            QueueDeviceJob(record, "GetAllDevicesFromMdmPaging");
        }
    }
    if (it != nullptr)
        qrv_obj_iter_destruct(it);
    qrv_objdb_destruct(db);
    return count;
}

// ---------------------------------------------------------------------------------------------
// HTTP

int CDvAirwatch::HttpGet(const MdmConnection& conn, std::string& body, bool* stopped)
{
    const char* path = conn.urlPath.c_str();
    // Reset first, so a caller sees true only for a transfer that the stop ended.
    if (stopped != nullptr)
        *stopped = false;
    if (!m_session.Open()) {
        KA_LOG_ERROR("Failed to setup session : g_pDvAirwatch->m_hSession is null for %s\r\n", path);
        return -1;
    }
    // The first try uses basic authentication. A 401 switches to the scheme MdmPickScheme chooses
    // from the server's offer, a 407 sets a proxy scheme, and each case is tried once more.
    uint32_t serverScheme = MDM_AUTH_BASIC;
    uint32_t proxyScheme = 0;
    long lastStatus = 0;
    int result = -1;
    bool refused = false;  // the server refused the credentials
    MdmReply reply;
    for (;;) {
        // m_bStop is passed down so that a stop can end a transfer in progress. The reply object
        // is reused across rounds.
        if (!m_session.Get(conn, m_tenantCode, serverScheme, proxyScheme, &m_bStop, reply)) {
            if (reply.loginIncomplete) {
                // The server asked for one more round after every answer (an NTLM exchange that a
                // front end cuts at each reply, say): a login refused, not a server out of reach.
                KA_LOG_ERROR("The login at the MDM server %s did not complete within %d authentication rounds for "
                             "%s\r\n",
                             conn.serverAddress.c_str(), static_cast<int>(kestrin::kCurlMaxAuthRounds), path);
                refused = true;
                break;
            }
            if (reply.stopped) {
                // The service's stop ended the transfer: nothing failed, and nothing is learnt
                // about the server.
                KA_LOG_DEBUG("MDM request for %s ended by the stop\r\n", path);
                if (stopped != nullptr)
                    *stopped = true;
                break;
            }
            if (reply.tooLarge)
                KA_LOG_ERROR("MDM reply for %s refused: %s\r\n", path, reply.error.c_str());
            KA_LOG_ERROR("Cannot receive MDM response %d, error %d for %s\r\n", static_cast<int>(reply.status),
                         reply.curlCode, path);
            KA_LOG_DEBUG("MDM request for %s failed: %s\r\n", path, reply.error.c_str());
            // Refused, timed out, a failed handshake: the server is not reached.
            MdmRequestFailed();
            break;
        }
        const long status = reply.status;
        // Both codes count as reaching the server, but only 200 returns a body. A 204 leaves
        // result at -1, so the caller treats the page as having no reply.
        if (status == 200 || status == 204) {
            // The exchange posts "Connected" only when the status changes, not on every success.
            if (m_mdmStatus.exchange(MDM_CONNECTED) != MDM_CONNECTED) {
                KA_LOG_INFO("Sending MDM Server status as connected : %s:%s\r\n", conn.serverAddress.c_str(),
                            "Connected");
                PostMdmStatus("Connected");
            }
            if (status == 200) {
                body = std::move(reply.body);
                result = 0;
            }
            break;
        }
        if (status == 401) {
            KA_LOG_DEBUG("The server requires authentication. Sending credentials for %s...\r\n", path);
            const uint32_t scheme = MdmPickScheme(reply.serverSchemes);
            if (scheme == 0) {
                KA_LOG_DEBUG("dwSelectedScheme == 0\r\n");
                refused = true;
                break;
            }
            // A second 401 after credentials were already sent counts as a refused login, and the
            // loop gives up instead of asking again.
            if (lastStatus == 401) {
                KA_LOG_DEBUG("dwLastStatus is 401 again\r\n");
                refused = true;
                break;
            }
            serverScheme = scheme;
            lastStatus = status;
            continue;
        }
        if (status == 407) {
            KA_LOG_DEBUG("The proxy requires authentication.  Sending credentials for %s...\n\r\n", path);
            const uint32_t scheme = MdmPickScheme(reply.proxySchemes);
            // A proxy that refuses or offers no scheme ends the request with -1. It is not
            // reported as a refused login and does not change m_mdmStatus.
            if (scheme == 0 || lastStatus == 407)
                break;
            proxyScheme = scheme;
            lastStatus = status;
            continue;
        }
        // Any other status counts as the server being out of reach, for the connected status.
        KA_LOG_WARN("MDM Response Status code is %d for %s.\n\r\n", static_cast<int>(status), path);
        MdmRequestFailed();
        break;
    }
    // A refused login leaves m_mdmStatus as it was.
    if (refused) {
        // A login that did not complete has said so above, naming the server.
        if (!reply.loginIncomplete) {
            const std::string user = kestrin::LogName(conn.userName);
            if (reply.error.empty())
                KA_LOG_WARN("The MDM server %s refused the login of %s for %s\r\n", conn.serverAddress.c_str(),
                            user.c_str(), path);
            else
                KA_LOG_WARN("The MDM server %s refused the login of %s for %s: %s\r\n", conn.serverAddress.c_str(),
                            user.c_str(), path, reply.error.c_str());
        }
        // Whatever schemes the server offered, a refused login may come from a password that was
        // read as a protected form.
        kestrin::WarnPasswordReadAsProtected(kestrin::CRED_AREA_MDM_API, "", "the MDM server");
    }
    // Logged for any transfer error except one ended by the stop, even after a status was handled.
    if (reply.curlCode != 0 && !reply.stopped)
        KA_LOG_INFO("Error %d has occured for %s\r\n", reply.curlCode, path);
    return result;
}

qrv_objdb* CDvAirwatch::FetchMdmXml(const MdmConnection& conn, const std::string& outPath, bool* stopped)
{
    std::string body;
    if (HttpGet(conn, body, stopped) != 0)
        return nullptr;
    // The raw reply stays beside the reports for inspection; the parse works on the memory copy.
    if (kestrin::ReplaceFile(outPath, body.data(), body.size(), 0644, false) != 0)
        KA_LOG_ERROR("CreateFile fails for %s with error %d\n\r\n", outPath.c_str(),
                     static_cast<int>(kestrin::GetLastError()));
    // A failed file write is only logged above; the page is still parsed from memory.
    return ParseMdmXml(m_alloc, body.data(), body.size(), outPath.c_str());
}

void CDvAirwatch::MdmRequestFailed()
{
    // The exchange posts only on the change away from connected, so repeated failures post once.
    if (m_mdmStatus.exchange(MDM_DISCONNECTED) == MDM_CONNECTED)
        PostMdmStatus("Disconnected");
}

void CDvAirwatch::PostMdmStatus(const char* status)
{
    std::string server = g_pCfg != nullptr ? g_pCfg->m_mdmSetup.m_strServerAddress : std::string();
    KA_LOG_INFO("Sending MDM Server status : %s:%s\r\n", server.c_str(), status);
    CDvGwLink* link = GwLink();
    if (link == nullptr)
        return;
    // A missing link or a failed allocation drops the status after the log line.
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (pair == nullptr)
        return;
    pair->m_first = server;
    pair->m_second = status;
    link->QueueServerStatus(pair);
}

// ---------------------------------------------------------------------------------------------
// Device jobs

void CDvAirwatch::Throttle(bool fromEvent)
{
    // Each round waits until a job ends (at most the round's time), not the whole round: the
    // limit and the longest delay stay, jobs that end at once hold nothing back.
    std::unique_lock<std::mutex> hold(m_lock);
    // After m_throttleWaits rounds the producer queues anyway, so it waits at most about
    // m_throttleWaits times m_throttleWaitMs. A stop returns at once.
    for (int waits = 0;; ++waits) {
        if (m_jobCount <= m_throttleJobs || m_bStop.load() != 0)
            return;
        const unsigned jobs = static_cast<unsigned>(m_jobCount);
        if (waits == m_throttleWaits) {
            if (fromEvent)
                KA_LOG_INFO("%u running GetHipInfo threads is still going on. but wait too long. continue to "
                            "schedule GetDeviceMdmInfo\r\n",
                            jobs);
            else
                KA_LOG_INFO("%u running GetHipInfo threads is still going on. but wait too long. continue to "
                            "schedule!\r\n",
                            jobs);
            return;
        }
        KA_LOG_INFO("%u running GetHipInfo threads is still going on. wait to start more for GetDeviceMdmInfo. "
                    "(wait_cnt=%d)\r\n",
                    jobs, waits + 1);
        // Each round returns when the predicate holds or its time is up. The lock is released
        // while waiting, so JobDone can run.
        m_jobsDone.wait_for(hold, std::chrono::milliseconds(m_throttleWaitMs),
                            [this] { return m_jobCount <= m_throttleJobs || m_bStop.load() != 0; });
    }
}

void CDvAirwatch::QueueDeviceJob(CGetHipInfo* record, const char* from)
{
    // Throttle runs before the lock below is taken, because it takes m_lock itself and waits on
    // it.
    Throttle(record->m_bEventNotif != 0);
    record->m_alloc = m_alloc;
    // Copies: once queued, the record belongs to the job, which may free it at once.
    const std::string udid = record->Udid();
    const bool fromEvent = record->m_bEventNotif != 0;
    record->AddRef();  // the job's reference
    auto* job = new (std::nothrow) DeviceJob{this, record};
    std::lock_guard<std::mutex> hold(m_lock);
    uint32_t id = 0;
    // The check and the add happen under m_lock, as in Stop, so the pool cannot be removed between
    // them.
    if (job == nullptr || m_pGetHipInfoThreads == nullptr ||
        qrv_kestrin_add_job(m_pGetHipInfoThreads, job, &CDvAirwatch::JobGetDeviceMdmInfo, &id) != 0) {
        KA_LOG_ERROR("Failed to add job for getting hip info of device %s, job discarded\r\n", udid.c_str());
        delete job;
        // Gives back only the reference taken for the job above.
        record->Release();
        return;
    }
    ++m_jobCount;
    if (fromEvent)
        KA_LOG_INFO("(%s) Added GetDeviceMdmInfo. MDM thread count=%d.\r\n", from, m_jobCount);
    else
        KA_LOG_INFO("(%s) Added GetDeviceMdmInfo for udid %s. MDM thread count=%d.\r\n", from, udid.c_str(),
                    m_jobCount);
}

void CDvAirwatch::JobGetDeviceMdmInfo(void* arg, uint32_t threadId)
{
    DeviceJob* job = static_cast<DeviceJob*>(arg);
    CDvAirwatch* client = job->client;
    CGetHipInfo* record = job->record;
    // The struct is freed before the work starts. The record stays alive through the reference
    // QueueDeviceJob took.
    delete job;
    client->GetDeviceMdmInfo(record, threadId);
}

bool CDvAirwatch::WriteAndPostReport(CGetHipInfo* record)
{
    const std::string& udid = record->Udid();
    KA_LOG_DEBUG("generate hip directly for udid %s from getall (m_bEventNotif=%d) because other URLs are empty!\r\n",
                 udid.c_str(), record->m_bEventNotif);
    const std::optional<std::string> report = BuildHipReport(record);
    if (!report) {
        KA_LOG_ERROR("Hip report could not be generated for %s \r\n", udid.c_str());
        return false;
    }
    // The path is built from the udid, which both the listing and the event path check with
    // DvDeviceIdValid beforehand.
    const std::string path = HipReportPath(m_installDir, udid);
    // The file holds the text and its terminating NUL; readers see the old or the new report.
    // Not flushed to the disk one by one: a listing writes thousands of them.
    if (kestrin::ReplaceFile(path, report->c_str(), report->size() + 1, 0644, false) != 0) {
        KA_LOG_ERROR("CreateFile for hip report failed with error %d\r\n", static_cast<int>(kestrin::GetLastError()));
        return false;
    }
    KA_LOG_DEBUG("Written %d bytes to hipreport file : %s\r\n", static_cast<int>(report->size() + 1), path.c_str());
    CDvGwLink* link = GwLink();
    // A report counts as done only when both the file write and the gateway post succeed;
    // otherwise the caller keeps the old digest.
    if (link == nullptr || link->UpdateHipInfo(record) != 0) {
        KA_LOG_ERROR("Unable to post the HIP information of device %s to the gateways\r\n", udid.c_str());
        return false;
    }
    return true;
}

void CDvAirwatch::GetDeviceMdmInfo(CGetHipInfo* record, uint32_t threadId)
{
    const std::string& udid = record->Udid();
    KA_LOG_DEBUG("tid %d: Getting Hip Info for Udid %s for jobID %d.\r\n", static_cast<int>(threadId), udid.c_str(),
                 static_cast<int>(record->m_jobId));
    bool reported = false;
    // A stop skips the report, but the map update, the release and JobDone below still run.
    if (m_bStop.load() == 0) {
        const std::string folder = HipReportFolder(m_installDir, udid);
        if (kestrin::MakeDirs(folder) != 0) {
            KA_LOG_ERROR("failed to create dir %s: %d\n\r\n", folder.c_str(), static_cast<int>(kestrin::GetLastError()));
        } else if (record->m_bEventNotif == 0) {
            reported = WriteAndPostReport(record);
        } else {
            KA_LOG_DEBUG("No query for udid %s from event (m_bEventNotif=%d) because all URLs are empty!\r\n",
                         udid.c_str(), record->m_bEventNotif);
        }
    }
    CDevicesMap* map = DevicesMap();
    if (map != nullptr && record->m_bEventNotif != 0) {
        // An event carries no device data: the held entry keeps its values (a gateway asking
        // meanwhile still sees the device as it was, enrolled or not) and only loses its digest,
        // so the next listing rebuilds its report.
        map->InvalidateDevice(udid);
    } else if (map != nullptr) {
        // A listed device's new digest is kept only once its report is written and posted; until
        // then the map keeps the old one, so the next listing tries the device again.
        std::string digest = record->m_digest;
        // When nothing was reported, the stored digest stays as it was (empty for a new device).
        // The next listing then sees a difference and queues the device again.
        if (!reported) {
            const std::optional<DeviceRecord> known = map->GetDevice(udid);
            digest = known ? known->digest : std::string();
            // Skipped while stopping, because a stop is not a report failure.
            if (m_bStop.load() == 0)
                RetryFrom(record->m_fields[HIP_LAST_SEEN]);
        }
        int isNew = 0;
        // The other fields are refreshed from the listing even when the report failed; only the
        // digest waits for success.
        if (map->AddDevice(udid, record->m_fields[HIP_USER_NAME], record->m_fields[HIP_DEVICE_FRIENDLY_NAME],
                           record->m_fields[HIP_PLATFORM], digest, IsDeviceEnrolled(record),
                           record->m_fields[HIP_LAST_SEEN], &isNew) < 0)
            KA_LOG_ERROR("device map add failed for device %s\r\n", udid.c_str());
    }
    // Releases the job's reference. JobDone must come last, because once it has run, Stop may free
    // the pool and the client.
    record->Release();
    JobDone("(GetDeviceMdmInfo) Done");
}

void CDvAirwatch::RetryFrom(const std::string& lastSeen)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // On the first failure, EarlierTime of a stamp with itself reformats it, or gives empty when
    // it is no time. Later failures keep the earliest stamp. Once the stamp is empty, meaning from
    // the start, it stays empty.
    if (!m_retry)
        m_strRetryFrom = EarlierTime(lastSeen, lastSeen);
    else if (!m_strRetryFrom.empty())
        m_strRetryFrom = EarlierTime(m_strRetryFrom, lastSeen);
    m_retry = true;
}

int CDvAirwatch::QueueDeviceEvent(const std::string& udid)
{
    // The job is allocated before taking m_lock. On failure it is deleted and -1 is returned, with
    // no count taken.
    auto* job = new (std::nothrow) EventJob{this, udid};
    std::lock_guard<std::mutex> hold(m_lock);
    if (job == nullptr || m_pGetHipInfoThreads == nullptr ||
        qrv_kestrin_add_job(m_pGetHipInfoThreads, job, &CDvAirwatch::JobGetDevicesFromMdm, nullptr) != 0) {
        KA_LOG_ERROR("Failed to add job for event notification of device %s, discarded\r\n", udid.c_str());
        delete job;
        return -1;
    }
    // Event jobs are counted like device jobs, so Stop waits for them and Throttle includes them.
    ++m_jobCount;
    return 0;
}

void CDvAirwatch::JobGetDevicesFromMdm(void* arg, uint32_t)
{
    EventJob* job = static_cast<EventJob*>(arg);
    CDvAirwatch* client = job->client;
    const std::string udid = std::move(job->udid);
    delete job;
    // An empty or unusable udid ends the job without a record; JobDone below still runs.
    if (udid.empty()) {
        KA_LOG_ERROR("Unable to get device information\r\n");
    } else if (!DvDeviceIdValid(udid)) {
        KA_LOG_ERROR("Event notification for an unusable udid \"%s\" ignored\r\n", udid.c_str());
    } else {
        KA_LOG_INFO("Event notification received for device %s\r\n", udid.c_str());
        CGetHipInfo* record = CGetHipInfo::CreateInstance(client->m_alloc);
        if (record == nullptr) {
            KA_LOG_ERROR("Unable to allocate hip info\r\n");
        } else {
            // The record carries only the udid. With m_bEventNotif set, the device job writes no
            // report and only invalidates the map entry.
            record->m_fields[HIP_UDID] = udid;
            record->m_bEventNotif = 1;
            // This runs on a pool thread, so a Throttle wait here holds that thread while it
            // waits.
            client->QueueDeviceJob(record, "GetDevicesFromMdm");
        }
    }
    // The device job was counted before this decrement, so the count never drops to 0 in between
    // and Stop cannot pass early.
    client->JobDone("(GetDevicesFromMdm) Done");
}
