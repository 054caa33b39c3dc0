// The service object's life: Init, the start in a fixed order, the main loop with its
// registry watch, the stop sequence, and Stop and Cleanup.
#include "KaService/Service/KaService.h"

#include "KaService/Service/Components.h"
#include "KaService/DevLink/DevLink.h"
#include "KaService/DevLink/DevLinkServiceHost.h"
#include "KaService/GroupMapping/GroupQueries.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Credentials/KaCredThread.h"
#include "KaService/Service/KaServiceThread.h"
#include "KaService/Service/Neighbours.h"
#include "KaService/Service/ServiceGlobals.h"
#include "KaService/Service/ServiceShell.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/platform/ServiceManager.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_thread_pool.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>

using namespace kestrin;

const char KA_CONFIG_KEY_PATH[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Config";

std::atomic<uint32_t> g_kerberosPreferred{0};

namespace {

const char kValDebugLevel[] = "DebugLevel";
const char kValSendInterval[] = "SendInterval";
const char kValDumpData[] = "DumpData";
const char kProductVersion[] = "11.1.1";
const char kProgramName[] = "KaService";
const char kCertFileMissing[] = "Cannot load QRV default cert: %s!!!!\r\n";

constexpr uint32_t kDefaultDebugLevel = KA_LOG_LEVEL_DEBUG;
constexpr uint32_t kMinSendInterval = 10;
constexpr uint32_t kMaxSendInterval = 200;
constexpr uint32_t kThreadStopWaitMs = 3000;
constexpr size_t kBigStackSize = 8 * 1024 * 1024;

// The fingerprint of the first certificate of a PEM file; empty when it holds none. A file
// that cannot be opened logs its name.
std::string ReadCertFingerprint(const std::string& dir, const char* fileName)
{
    FILE* f = fopen((dir + fileName).c_str(), "re");
    if (!f) {
        KA_LOG_WARN(kCertFileMissing, fileName);
        return std::string();
    }
    std::string fingerprint;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (cert) {
        fingerprint = GetCertFingerprint(cert);
        X509_free(cert);
    }
    fclose(f);
    return fingerprint;
}

uint32_t ClampSendInterval(uint32_t v)
{
    return v > kMaxSendInterval ? kMaxSendInterval : (v < kMinSendInterval ? kMinSendInterval : v);
}

// Starts one optional component: create (null ends the start with the global's assertion
// line), Init, the statistics record, Start, and the started line. Results of Init and Start
// are the component's own business.
template <typename T>
bool StartComponent(T*& global, T* (*create)(), const char* globalName, qrv_alloc_stats* stats,
                    const char* startedLine)
{
    global = create();
    if (!global) {
        KaCheckFailed(globalName, __LINE__);
        return false;
    }
    global->Init();
    global->SetAllocStats(stats);
    global->Start();
    KA_LOG_INFO("%s", startedLine);
    return true;
}

template <typename T>
void StopComponent(T* component)
{
    if (component)
        component->Stop();
}

}  // namespace

void PostServiceStatus(const char* status) { LogEventServiceStatus(status); }

CKaService* CKaService::CreateInstance() { return new (std::nothrow) CKaService(); }

CKaService::CKaService() = default;

CKaService::~CKaService()
{
    Cleanup();
    // The keys go before the events, so no armed notification outlives m_evRegLog.
    m_hLogKey.reset();
    m_hConfigKey.reset();
}

int CKaService::Init()
{
    m_state.store(STATE_STARTING);
    if (!m_allocStats)
        m_allocStats = new (std::nothrow) qrv_alloc_stats{};
    m_evRegLog = Event::Create(false, false);
    if (!KA_CHECK(m_evRegLog))
        return -1;
    m_evtDbgChg = Event::Create(false, false);
    if (!KA_CHECK(m_evtDbgChg))
        return -1;
    m_evtUsrChg = Event::Create(false, false);
    if (!KA_CHECK(m_evtUsrChg))
        return -1;
    int ret = GetInstallDir(m_installDir);
    if (!KA_CHECK(!ret))
        return -1;
    if (!m_pSvcPool)
        m_pSvcPool = qrv_thread_pool_construct(m_allocStats, "svc pool", 4, 50, nullptr, nullptr, 0);
    else
        KA_LOG_WARN("Ldap proxy thread pool already exist during start.\r\n");
    if (!m_pBigStackPool)
        m_pBigStackPool = qrv_thread_pool_construct(m_allocStats, "svc big stack pool", 2, 8,
                                                    nullptr, nullptr, kBigStackSize);
    else
        KA_LOG_WARN("Ldap proxy big stack thread pool already exist during start.\r\n");
    m_userIpMap.Init(m_installDir + "UserIpMap.txt", m_installDir + "MachineIpMap.txt",
                     m_installDir + "KaDebugCounter.txt", m_allocStats, KA_USER_IP_MAP_SIZE);
    return 0;
}

void CKaService::ReadDebugLevel(bool atStart)
{
    uint32_t level = 0;
    uint32_t err = m_hLogKey->QueryDword(kValDebugLevel, level);
    if (err != 0) {
        if (atStart)
            KA_LOG_ERROR("Cannot read debug log level with error %d(%s)\r\n", static_cast<int>(err),
                         ErrorText(err).c_str());
        else
            KA_LOG_ERROR("Cannot read debug log level!\r\n");
        level = kDefaultDebugLevel;
    }
    g_debugLevel.store(level);
    if (level >= KA_LOG_LEVEL_INFO)
        KA_LOG_INFO("Load debug log level %s.\r\n", KaLogLevelName(level));
}

bool CKaService::ReadSendInterval()
{
    uint32_t v = 0;
    if (m_hLogKey->QueryDword(kValSendInterval, v) != 0)
        return false;
    KA_LOG_INFO("Load sending interval with value %d.\r\n", static_cast<int>(v));
    m_sendInterval.store(ClampSendInterval(v));
    return true;
}

void CKaService::ReadConfigKey()
{
    uint32_t err = RegKey::Open(KA_CONFIG_KEY_PATH, m_hConfigKey);
    if (err != 0) {
        KA_LOG_ERROR("Cannot open config reg config key with error %d(%s)!\r\n",
                     static_cast<int>(err), ErrorText(err).c_str());
        return;
    }
    // A value that cannot be read counts as 0.
    auto read = [this](const char* name, const char* failLine) {
        uint32_t v = 0;
        uint32_t e = m_hConfigKey->QueryDword(name, v);
        if (e != 0) {
            KA_LOG_ERROR("%s with error %d(%s)\r\n", failLine, static_cast<int>(e),
                         ErrorText(e).c_str());
            v = 0;
        }
        return v;
    };
    uint32_t v = read("TlsVersionAuto", "Cannot read config tlsVersionAuto");
    g_tlsVersionAuto.store(v);
    KA_LOG_INFO("Load config tlVersionAuto %d.\r\n", static_cast<int>(v));
    v = read("KerberosPreferred", "Cannot read config kerberosPreferred");
    g_kerberosPreferred.store(v);
    KA_LOG_INFO("Load config kerberosPreferred %d.\r\n", static_cast<int>(v));
}

int GetFileVersion(const std::string& path, uint32_t& mostSignificant, uint32_t& leastSignificant)
{
    // The program carries no version resource: its version is the build's, and the file must
    // exist for it to be read.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        KA_LOG_ERROR("GetFileVersionInfoSize return %d!\r\n", static_cast<int>(GetLastError()));
        return -1;
    }
    mostSignificant = (static_cast<uint32_t>(KESTRIN_VERSION_MAJOR) << 16) | KESTRIN_VERSION_MINOR;
    leastSignificant = static_cast<uint32_t>(KESTRIN_VERSION_PATCH) << 16;
    return 0;
}

void CKaService::LogServiceVersion()
{
    // The running program's file (it may be started from outside the install folder).
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
        program = m_installDir + kProgramName;
    uint32_t ms = 0, ls = 0;
    if (GetFileVersion(program, ms, ls) == 0)
        KA_LOG_INFO("Service version is %d.%d.%d.%d.\r\n", static_cast<int>(ms >> 16),
                    static_cast<int>(ms & 0xFFFF), static_cast<int>(ls >> 16),
                    static_cast<int>(ls & 0xFFFF));
    KA_LOG_INFO("Product version is %s.\r\n", kProductVersion);
}

bool CKaService::NeedsVmThread() const
{
    return g_VMSources && g_VMSources->m_bVmMonitorEnabled != 0 &&
           g_VMSources->GetSourceCount() > 0;
}

bool CKaService::StartCredThread()
{
    KaCredContext ctx;
    ctx.m_stop = &m_bStop;
    ctx.m_stopEvent = g_evStop;  // ends the thread's wait at once on a stop request
    ctx.m_evtDbgChg = m_evtDbgChg.get();
    ctx.m_evtUsrChg = m_evtUsrChg.get();
    ctx.m_allocStats = m_allocStats;
    ctx.m_bloomLock = &m_bloomLock;
    ctx.m_bloomFilter = &m_bloomFilter;
    ctx.m_general = &g_pCfg->m_general;
    m_hCredThread = Thread::Start([ctx] { KaCredThread(ctx); });
    return m_hCredThread != nullptr;
}

void CKaService::StopCredThread()
{
    if (!m_hCredThread)
        return;
    m_bStop.store(1);
    if (m_hCredThread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
        KA_LOG_INFO("KaService Credential thread stopped.\r\n");
    } else {
        KA_LOG_ERROR("KaService Credential thread stop timeout!\r\n");
        // A send or read still in progress ends on its own time-out; the thread must not
        // outlive what it uses.
        m_hCredThread->Join(INFINITE);
    }
    m_hCredThread.reset();
}

int CKaService::Run()
{
    int result = StartUp();
    if (result != 0) {
        // Whatever started before the failure is stopped again here; ServiceRun ends the
        // service threads, so nothing runs when the objects are released.
        StopComponents();
        return result;
    }
    result = MainLoop();
    StopComponents();
    return result;
}

int CKaService::StartUp()
{
    m_state.store(STATE_STARTING);
    PostServiceStatus("starting");

    uint32_t err = RegKey::Open(KA_LOG_KEY_PATH, m_hLogKey);
    if (err != 0) {
        KA_LOG_ERROR("Cannot open config reg log key with error %d(%s)!\r\n", static_cast<int>(err),
                     ErrorText(err).c_str());
        return -1;
    }
    ReadDebugLevel(true);
    ReadSendInterval();
    KA_LOG_INFO("IP user mapping sending interval is %d ms. Add 'SendInterval' with value range "
                "[10, 200] under SOFTWARE\\Wow6432Node\\Quorvane Networks\\Kestrin Agent\\Log\r\n",
                static_cast<int>(m_sendInterval.load()));
    ReadConfigKey();
    LogServiceVersion();
    // Sockets need no start-up on this platform.

    g_VMSources = g_kaComponentFactories.createVMSources();
    if (!KA_CHECK(g_VMSources))
        return -1;
    if (g_VMSources->Init() != 0) {
        KA_LOG_ERROR("Init VM monitor failed!\r\n");
        return -1;
    }
    int cfgResult = LoadConfig();
    if (cfgResult != 0 && cfgResult != 1) {
        KA_LOG_WARN("LoadConfig failed with error %d!\r\n", cfgResult);
        return -1;
    }
    // The debug log rotates at the configured size from here on.
    g_logFileMaxSize.store(g_pCfg->m_general.m_nLogFileSize);
    m_defaultCertFingerprint = ReadCertFingerprint(m_installDir, "QRVClientDefaultCert.pem");
    m_rootCaFingerprint = ReadCertFingerprint(m_installDir, "QRVClientRootCA.pem");
    LoadIgnoreUserFile(m_installDir + "ignore_user_list.txt");
    LoadIgnoreUserFile(m_installDir + "IgnoreUser.txt");
    LoadDomainMapFile(m_installDir + "domain_map.txt");

    const KaComponentFactories& make = g_kaComponentFactories;
    const kestrin::CConfigGeneral& general = g_pCfg->m_general;
    if (m_edirEnabled && make.createEdir &&
        !StartComponent(g_pEdir, make.createEdir, "g_pEdir", m_allocStats,
                        "EDirectory gets started.\r\n"))
        return -1;
    if (m_adEnabled && make.createAD &&
        !StartComponent(g_pAD, make.createAD, "g_pAD", m_allocStats,
                        "Active Directory gets started.\r\n"))
        return -1;
    if ((general.m_bXmlApiEnabled || NeedsVmThread()) && make.createOpenLdap &&
        !StartComponent(g_pOpenLdap, make.createOpenLdap, "g_pOpenLdap", m_allocStats,
                        "Kestrin XML API gets started.\r\n"))
        return -1;
    if (general.m_bCredPathEnabled) {
        // Read once; a file that cannot be used logs its own lines and leaves the pair empty.
        m_credentials.ReadFromFile(general.m_strCredPath);
        KA_LOG_INFO("Credential Path Monitoring started.\r\n");
    }
    const bool syslogEnabled = SyslogListeningEnabled(*g_pCfg);
    if (syslogEnabled && make.createSyslog &&
        !StartComponent(g_pSyslog, make.createSyslog, "g_pSyslog", m_allocStats,
                        "Kestrin Syslog service started.\r\n"))
        return -1;
    if (g_VMSources->m_bVmMonitorEnabled) {
        g_VMSources->Start();
        KA_LOG_INFO("Kestrin VM monitor service started.\r\n");
    }

    m_userIpMap.LoadFromFile(1);
    m_userIpMap.LoadFromFile(0);
    m_mapsLoaded = true;

    m_pGroupQueries = std::make_unique<CGroupQueries>(m_groupQueries, m_groupQueryLock);
    if (m_pGroupQueries->Start() != 0) {
        KA_LOG_ERROR("Start service failed: the group queries cannot run!\r\n");
        return -1;
    }
    g_pGroupQueries = m_pGroupQueries.get();

    if (!KA_CHECK(g_pDevLink))
        return -1;
    SetUpLinkHost(g_devLinkHost);
    g_devLinkHost.InitNtlm(general.m_strNetbiosDomain, general.m_strDnsDomain);
    if (g_pDevLink->Start() != 0) {
        KA_LOG_ERROR("Start service failed due to start device link failure!\r\n");
        return -1;
    }
    // XML API connections use the firewall link's TLS context, made by its Start.
    if (g_pOpenLdap)
        g_pOpenLdap->SetTlsContext(g_pDevLink->GetSslCtx());
    err = m_hLogKey->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_evRegLog);
    if (err != 0) {
        KA_LOG_ERROR("Cannot set config reg log key: %d!!!!\r\n", static_cast<int>(err));
        return -1;
    }
    if (syslogEnabled || NeedsVmThread()) {
        m_hServiceThread = Thread::Start([this] { KaServiceThread(this); });
        if (!m_hServiceThread) {
            KA_LOG_ERROR("KA Service thread creation error!!!!\r\n");
            return -1;
        }
    }
    if (general.m_bCredRodcEnabled && !StartCredThread()) {
        KA_LOG_ERROR("KA Credential thread creation error!!!!\r\n");
        return -1;
    }

    m_state.store(STATE_RUNNING);
    KA_LOG_DEBUG("Service started.\r\n");
    PostServiceStatus("started");
    ReportServiceStatus(SERVICE_RUNNING, 0, 0);
    return 0;
}

void CKaService::SetUpLinkHost(CDevLinkServiceHost& host)
{
    host.m_defaultCertFingerprint = m_defaultCertFingerprint;
    host.m_rootCaFingerprint = m_rootCaFingerprint;
    // Read by the connections before every pause, so a reread of the registry takes effect.
    host.m_pSendInterval = &m_sendInterval;
    host.m_pSvcPool = m_pSvcPool;
    host.m_alloc = m_allocStats;
}

int CKaService::MainLoop()
{
    // Wraps after 2^32 passes; the change pass counts in the same unsigned arithmetic.
    uint32_t pass = 0;
    while (m_bStop.load() == 0) {
        uint32_t r = WaitForMultiple({g_evStop, m_evRegLog.get()}, m_sendInterval.load());
        if (r == WAIT_TIMEOUT) {
            m_userIpMap.ProcessChangeTables(pass);
            ++pass;
        } else if (r == WAIT_OBJECT_0) {
            KA_LOG_INFO("KaService receive stop event.\r\n");
            m_bStop.store(1);
        } else if (r == WAIT_OBJECT_0 + 1) {
            OnRegistryChange();
        }
    }
    return 0;
}

void CKaService::OnRegistryChange()
{
    KA_LOG_DEBUG("Receive reg log notify event.\r\n");
    uint32_t err = m_hLogKey->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *m_evRegLog);
    if (err != 0)
        KA_LOG_ERROR("Cannot set config reg log key notify: %d!\r\n", static_cast<int>(err));
    ReadDebugLevel(false);
    if (m_evtDbgChg->Set() != 0) {
        err = GetLastError();
        KA_LOG_ERROR("Unable to set debug log changed event %d(%s)\r\n", static_cast<int>(err),
                     ErrorText(err).c_str());
    }
    ReadSendInterval();
    KA_LOG_INFO("IP user mapping sending interval is %d.\r\n",
                static_cast<int>(m_sendInterval.load()));

    uint32_t dump = 0;
    err = m_hLogKey->QueryDword(kValDumpData, dump);
    if (err != 0) {
        KA_LOG_ERROR("Cannot read debug dumpdata %d!\r\n", static_cast<int>(err));
        return;
    }
    if (dump == 0)
        return;
    KA_LOG_INFO("DumpData is called.\r\n");
    DumpData();
    uint32_t iRet = m_hLogKey->SetDword(kValDumpData, 0);
    if (iRet != ERROR_SUCCESS) {
        // Logged, and the service runs on: a value that cannot be written back only means the
        // next change of the key may dump again.
        SetLastError(iRet);
        KA_CHECK(iRet == ERROR_SUCCESS);
    }
}

void CKaService::DumpData()
{
    if (!m_userIpMap.m_userMapFile.empty())
        m_userIpMap.SaveToFile(1);
    if (!m_userIpMap.m_machineMapFile.empty())
        m_userIpMap.SaveToFile(0);
    if (!m_userIpMap.m_counterFile.empty())
        m_userIpMap.WriteDebugCounters();
    if (g_pOpenLdap)
        g_pOpenLdap->SaveRegisteredAddresses();
    std::lock_guard<CriticalSection> lock(m_groupQueryLock);
    for (auto& [id, query] : m_groupQueries)
        qrv_gm_data_dump_all(query, m_installDir.c_str());
}

void CKaService::StopComponents()
{
    PostServiceStatus("stopping");
    StopComponent(g_pEdir);
    StopComponent(g_pAD);
    StopComponent(g_pOpenLdap);
    StopComponent(g_pSyslog);
    StopComponent(g_VMSources);
    // Also with no query left: the scheduler thread and the group pool end here.
    if (m_pGroupQueries)
        KaGroupQueryStopAll();
}

int CKaService::Stop()
{
    m_state.store(STATE_STOPPING);
    // The service threads end on the stop flag (also after a failed start).
    m_bStop.store(1);
    if (m_hServiceThread) {
        if (m_hServiceThread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
            KA_LOG_INFO("KaService thread stopped.\r\n");
        } else {
            KA_LOG_ERROR("KaService thread stop timeout!\r\n");
            // It still uses the syslog listener and the VM sources, which are freed after
            // this: wait until it has ended.
            m_hServiceThread->Join(INFINITE);
        }
        m_hServiceThread.reset();
    }
    StopCredThread();
    // Saved only when they were loaded: a start that failed earlier must not replace the saved
    // maps with an empty table.
    if (m_mapsLoaded) {
        m_userIpMap.SaveToFile(1);
        m_userIpMap.SaveToFile(0);
    }
    return 0;
}

void CKaService::Cleanup()
{
    if (m_state.load() == STATE_CONSTRUCTED)
        return;
    m_incExcNets.clear();
    m_ignoreUsers.clear();
    m_domainMap.clear();
    m_ignoreWildcards.clear();
    {
        std::lock_guard<CriticalSection> lock(m_csDomain);
        m_domainCache.clear();
        m_untrustDomains.clear();
    }
    // The firewall link has stopped: no request can reach the group queries any more.
    g_pGroupQueries = nullptr;
    m_pGroupQueries.reset();
    {
        std::lock_guard<CriticalSection> lock(m_groupQueryLock);
        m_groupQueries.clear();
    }
    // The pools go first: no job may run while the table it uses is released.
    if (m_pSvcPool)
        qrv_thread_pool_destruct(m_pSvcPool);
    m_pSvcPool = nullptr;
    if (m_pBigStackPool)
        qrv_thread_pool_destruct(m_pBigStackPool);
    m_pBigStackPool = nullptr;
    // Before the events and the filter pair it uses can go.
    StopCredThread();
    m_userIpMap.Cleanup();
    m_bStop.store(1);
    m_hServiceThread.reset();  // joined by Stop; joined here when Stop was never called
    m_hLogKey.reset();  // drops its armed notification before the event goes
    m_evRegLog.reset();
    m_evtDbgChg.reset();
    m_evtUsrChg.reset();
    delete m_allocStats;
    m_allocStats = nullptr;
    m_state.store(STATE_CONSTRUCTED);
}
