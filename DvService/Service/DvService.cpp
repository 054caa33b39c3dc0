/*
 * Runs the service object's life cycle. Init allocates the statistics, the registry event, the
 * install folder and the pool. Start opens the Log key, reads the level, loads the configuration
 * and starts the gateway and event links. It then loads the device map, starts the last component,
 * arms the registry watch and, with a server address, DvServiceThread, then blocks in MainLoop
 * until g_evStop. Stop dumps the map and joins the thread. Cleanup, also run by the destructor,
 * frees in dependency order and returns the state to 0, so a second call does nothing.
 */
#include "DvService/Service/DvService.h"

#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvEventLog.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvShell.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/ServiceManager.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_thread_pool.h"

#include <new>

using namespace kestrin;


namespace {

const char kValDebugLevel[] = "DebugLevel";
const char kValDumpData[] = "DumpData";
const char kDevicesMapFile[] = "DevicesMap.txt";
// Stored whenever DebugLevel cannot be read, at start or on a later change.
constexpr uint32_t kDefaultDebugLevel = KA_LOG_LEVEL_DEBUG;
// The main loop wakes at least this often; a timeout simply waits again.
constexpr uint32_t kMainLoopWaitMs = 200;
constexpr uint32_t kThreadStopWaitMs = 3000;

// Starts one component: a failure ends the service's start with the component's line.
bool StartComponent(CKaBase* component, const char* failedLine, const char* startedLine)
{
    // A null component counts as started, so the start goes on to the next one.
    if (!component)
        return true;  // not part of this build
    if (component->Start() != 0) {
        KA_LOG_EVT_ERROR("%s", failedLine);
        return false;
    }
    KA_LOG_DEBUG("%s", startedLine);
    return true;
}

}  // namespace

CDvService* CDvService::CreateInstance() { return new (std::nothrow) CDvService(); }

CDvService::~CDvService() { Cleanup(); }

int CDvService::Init()
{
    // Leaving state 0 here makes Cleanup run after an Init that fails part way.
    m_state.store(STATE_STARTING);
    if (!m_allocStats)
        m_allocStats = new (std::nothrow) qrv_alloc_stats{};
    m_evRegLog = Event::Create(false, false);
    if (!KA_CHECK_EVT(m_evRegLog))
        return -1;
    int ret = GetInstallDir(m_installDir);
    if (!KA_CHECK_EVT(!ret))
        return -1;
    // The pool is built once; a repeated Init warns and keeps the existing pool.
    if (!m_pMdmPool)
        m_pMdmPool = qrv_thread_pool_construct(m_allocStats, "mdm pool", 4, 50, nullptr, nullptr, 0);
    else
        KA_LOG_EVT_WARN("MDM thread pool already exist during start.\r\n");
    return 0;
}

bool CDvService::ReadDebugLevel(bool atStart)
{
    uint32_t level = 0;
    uint32_t err = m_hLogKey->QueryDword(kValDebugLevel, level);
    if (err != 0) {
        if (atStart)
            KA_LOG_EVT_ERROR("Cannot read debug log level with error %d(%s)\r\n", static_cast<int>(err),
                             ErrorText(err).c_str());
        else
            KA_LOG_EVT_ERROR("Cannot read debug log level!\r\n");
        // A failed read resets the level to the default rather than keeping the previous one.
        g_debugLevel.store(kDefaultDebugLevel);
        return false;
    }
    // The console writes 0 to 5; anything above means the most detail.
    g_debugLevel.store(level > KA_LOG_LEVEL_VERBOSE ? KA_LOG_LEVEL_VERBOSE : level);
    return true;
}

int CDvService::Start()
{
    m_state.store(STATE_STARTING);
    // Without the Log key the start ends; a failed DebugLevel read below does not.
    uint32_t err = RegKey::Open(KA_LOG_KEY_PATH, m_hLogKey);
    if (err != 0) {
        KA_LOG_EVT_ERROR("Cannot open config reg log key with error %d(%s)!\r\n", static_cast<int>(err),
                         ErrorText(err).c_str());
        return -1;
    }
    ReadDebugLevel(true);
    KA_LOG_EVT_INFO("Load debug log level %s.\r\n", KaLogLevelName(g_debugLevel.load()));
    KA_LOG_EVT_INFO("Product version is %s.\r\n", kDvProductVersion);
    // Sockets need no start-up on this platform.

    int cfg = LoadConfig(m_installDir);
    // Result 1 (file unreadable, unparsable or empty) is tolerated with defaults; any other
    // nonzero result ends the start.
    if (cfg != 0 && cfg != 1) {
        KA_LOG_EVT_WARN("LoadConfig failed with error %d!\r\n", cfg);
        return -1;
    }
    // Short-circuit order: the event link starts only after the gateway link; if it fails, the
    // gateway link stays running for the caller to stop.
    if (!StartComponent(g_pDvGwLink, "Start service failed due to start MDM GW link failure!\r\n",
                        "Start MDM GW service!\r\n") ||
        !StartComponent(g_pDvEventLink, "Start service failed due to start MDM Event link failure!\r\n",
                        "Start MDM Event service!\r\n"))
        return -1;
    // The map is loaded before the AirWatch client can add to it.
    m_devicesMap.Init(kDevicesMapFile, m_allocStats);
    // Set before Load, so Stop dumps the map from this point on.
    m_mapInitialised.store(true);
    m_devicesMap.Load();
    if (!StartComponent(g_pDvAirwatch, "Start service failed due to start DvAirwatch link failure!\r\n",
                        "Start Airwatch service!\r\n"))
        return -1;

    // The notification is one-shot: it signals m_evRegLog once, and OnRegistryChange re-arms it
    // each time.
    err = m_hLogKey->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_evRegLog);
    if (err != 0) {
        KA_LOG_EVT_ERROR("Cannot set config reg log key: %d!!!!\r\n", static_cast<int>(err));
        return -1;
    }
    // With defaults from an empty file the address is empty and no thread is started; Stop then
    // has nothing to join.
    if (!g_pCfg->m_mdmSetup.m_strServerAddress.empty()) {
        // The thread holds this object, so it must end before the object is freed; Stop joins it.
        m_hServiceThread = Thread::Start([this] { DvServiceThread(this); });
        if (!m_hServiceThread) {
            KA_LOG_EVT_ERROR("DV Service thread creation error!!!!\r\n");
            return -1;
        }
    }
    m_state.store(STATE_RUNNING);
    KA_LOG_DEBUG("DV Service started.\r\n");
    // Running is reported only after every step above succeeded; MainLoop's result becomes
    // Start's.
    DvReportServiceStatus(SERVICE_RUNNING, 0, 0);
    return MainLoop();
}

int CDvService::MainLoop()
{
    for (;;) {
        // The stop event is listed first, so WAIT_OBJECT_0 means stop and index 1 the registry
        // change.
        uint32_t w = WaitForMultiple({g_evStop, m_evRegLog.get()}, kMainLoopWaitMs);
        if (w == WAIT_OBJECT_0) {
            KA_LOG_EVT_INFO("DvService receive stop event.\r\n");
            m_bStop.store(1);
            return 0;
        }
        if (w == WAIT_OBJECT_0 + 1)
            OnRegistryChange();
    }
}

void CDvService::OnRegistryChange()
{
    KA_LOG_DEBUG("Receive reg log notify event.\r\n");
    // Re-armed before reading, so a change made during the read signals again instead of being
    // lost.
    uint32_t err = m_hLogKey->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_evRegLog);
    if (err != 0)
        KA_LOG_EVT_ERROR("Cannot set config reg log key notify: %d!\r\n", static_cast<int>(err));
    bool read = ReadDebugLevel(false);
    // The level line is written when the read failed (level now the default) or the level is Info
    // or above.
    if (!read || g_debugLevel.load() >= KA_LOG_LEVEL_INFO)
        KA_LOG_EVT_INFO("Load debug log level %s.\r\n", KaLogLevelName(g_debugLevel.load()));
    uint32_t dump = 0;
    if (m_hLogKey->QueryDword(kValDumpData, dump) != 0)
        KA_LOG_EVT_ERROR("Cannot read debug dumpdata!\r\n");
    else if (dump != 0)
        KA_LOG_EVT_INFO("DumpData is called.\r\n");  // nothing of this service is dumped
}

int CDvService::Stop()
{
    m_state.store(STATE_STOPPING);
    // The map is dumped only if Start got as far as initialising it.
    if (m_mapInitialised.load())
        m_devicesMap.Dump();
    if (m_hServiceThread) {
        m_bStop.store(1);
        // DvServiceThread wakes on g_evStop or every 1000 ms, so it normally ends well within the
        // wait.
        if (m_hServiceThread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
            KA_LOG_EVT_INFO("DvService thread stopped.\r\n");
        } else {
            KA_LOG_EVT_ERROR("DvService thread stop timeout!\r\n");
            m_hServiceThread->Join(INFINITE);  // never freed under a running thread
        }
        m_hServiceThread.reset();
    }
    return 0;
}

void CDvService::Cleanup()
{
    // State 0 means Init never ran or Cleanup already did, so nothing is freed twice.
    if (m_state.load() == STATE_NEW)
        return;
    if (m_pMdmPool) {
        qrv_thread_pool_destruct(m_pMdmPool);
        m_pMdmPool = nullptr;
    }
    // After the pool (a device-list job reads the map until it ends) and before the statistics
    // the map's cache is charged to.
    m_mapInitialised.store(false);
    m_devicesMap.Destroy();
    m_hServiceThread.reset();
    m_hLogKey.reset();  // before the event its notification would set
    m_evRegLog.reset();
    delete m_allocStats;
    m_allocStats = nullptr;
    // Back to 0, so a later Cleanup or the destructor returns at once.
    m_state.store(STATE_NEW);
}

void DvServiceThread(CDvService* service)
{
    KA_LOG_INFO("DvServiceThread: Started\n\r\n");
    WriteEventLog("DvServiceThread: Started", EVENTLOG_WARNING_TYPE, kDvServiceName);
    // g_evStop is a manual-reset event, so once it is set each Wait returns at once and the flag
    // ends the loop; without the event the flag is seen within a second.
    while (!service->m_bStop.load()) {
        // The stop event ends the wait at once; the flag decides.
        if (g_evStop)
            g_evStop->Wait(1000);
        else
            Sleep(1000);
    }
    KA_LOG_INFO("DvServiceThread: Stopped\n\r\n");
}
