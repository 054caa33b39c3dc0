/*
 * Feeds Active Directory logons into the shared user-to-IP mapping table and, when WMI probing is
 * on, confirms each mapped user by asking the client machine over WinRM who is signed in.
 * KaADAddMapping filters and normalizes each logon, adds it to the table and queues an initial
 * probe. Probe jobs run on the "probing" thread pool: at most KA_PROBE_MAX_RUNNING are started
 * from m_probeQueue, m_nextPending marks the first waiting entry, and each finished job starts the
 * next one. A timer thread resends client status and starts periodical rounds that re-probe every
 * probed AD mapping. Init must come before Start, and Stop undoes Start in order: the timer, the
 * client threads, the pool's jobs, its workers, then the probe.
 */
#include "KaService/Monitors/ActiveDirectory/KaAD.h"

#include "KaService/Service/IncExcNet.h"
#include "KaService/Monitors/ActiveDirectory/KaADFormats.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Monitors/NameNormalize.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/platform/Paths.h"
#include "common/platform/WinRmProbe.h"
#include "common/platform/WmiProbe.h"
#include "KaService/Credentials/KaCredThread.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/NtlmV2.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_cache.h"
#include "common/runtime/qrv_file.h"
#include "common/runtime/qrv_hash.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_thread_pool.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

using namespace kestrin;

// Set by Init. The destructor and Cleanup clear it only while it still holds their own instance,
// so a monitor registered later keeps its registration.
std::atomic<CKaAD*> g_pKaAD{nullptr};

namespace {

// The timer wakes every 200 ms, and the periodical check runs on every fifth tick, so once a
// second.
constexpr uint32_t kTimerTickMs = 200;
// How long a join or wait lasts before the stop logs an error and then waits without a limit.
constexpr uint32_t kThreadStopWaitMs = 3000;
// Each drain round sleeps up to 2000 ms in 50 ms slices and checks the pool's count after each
// slice, so a round makes up to 40 checks.
constexpr uint32_t kPoolDrainSleepMs = 2000;
constexpr uint32_t kPoolDrainSliceMs = 50;
// In seconds: the demo map loads only when the file was modified at most five minutes before the
// load starts.
constexpr int64_t kDemoMapMaxAge = 300;
constexpr uint32_t kDefaultSecLogIntervalS = 1;
const char kWinRmConnectToEnv[] = "KESTRIN_WINRM_CONNECT_TO";
constexpr uint32_t kDefaultSessionIntervalS = 10;
const char kDemoMapFile[] = "ADUserIPMap.txt";

// Workers of the pool "probing" that have started and not yet ended; the monitor's stop
// waits for none to be left.
std::mutex g_probeThreadsLock;  // guards g_probeThreads; taken alone
std::condition_variable g_probeThreadsEnded;
uint32_t g_probeThreads = 0;

// Seconds since the epoch, cut to 32 bits. This is the default value of g_kaADNow.
uint32_t SystemNow()
{
    return static_cast<uint32_t>(time(nullptr));
}

// Every time this monitor compares goes through g_kaADNow, so replacing that pointer moves the
// clock for expiry, probing rounds and the demo map alike.
uint32_t Now()
{
    return g_kaADNow();
}

// Reads a setting in minutes and returns seconds: "5" gives 300. atoi turns unreadable text into
// 0.
uint32_t MinutesText(const std::string& text)
{
    return static_cast<uint32_t>(atoi(text.c_str())) * 60;
}

bool WmiEnabled()
{
    // WMI counts as off until a configuration is loaded.
    return g_pCfg != nullptr && g_pCfg->m_general.m_bWmiEnabled;
}

KaADProbeInfo* NewProbeInfo()
{
    // Returns null when memory runs out, and each caller checks for that.
    return new (std::nothrow) KaADProbeInfo();
}

void TrimBlanks(std::string& s)
{
    // Strips space, tab, CR and LF from both ends. For "  ab \r", b is 2 and the last kept byte is
    // 3, giving "ab"; a text of only blanks becomes empty.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        s.clear();
        return;
    }
    s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Loopback (127.0.0.0/8, ::1) and unspecified (0.0.0.0, ::) addresses, also as IPv4-mapped
// IPv6 addresses: none names a client machine.
bool IsLocalAddress(const KaIpAddr& a)
{
    const uint8_t* b = a.m_addr;
    const uint8_t* v4 = b;
    if (a.m_isIpv6) {
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(b, kMapped, sizeof kMapped) != 0) {
            for (int i = 0; i < 15; ++i)
                if (b[i] != 0)
                    return false;
            return b[15] == 0 || b[15] == 1;
        }
        v4 = b + 12;
    }
    return v4[0] == 127 || (v4[0] | v4[1] | v4[2] | v4[3]) == 0;
}

// An interval setting in seconds, as milliseconds: an empty, zero, negative or unreadable
// text takes the default (a wait of 0 ms would run the thread's passes back to back).
uint32_t IntervalMs(const char* setting, const std::string& text, uint32_t defaultSeconds)
{
    char* end = nullptr;
    // strtol stops at the first non-digit, so "15s" reads as 15. When end equals the start, the
    // text had no digits at all.
    const long seconds = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || seconds <= 0) {
        KA_LOG_WARN("%s \"%s\" is no number of seconds above 0; using %u\r\n", setting, text.c_str(),
                    defaultSeconds);
        return defaultSeconds * 1000;
    }
    // The clamp keeps the product within 32 bits: 4294967 s gives 4294967000 ms. "30" gives 30000.
    return static_cast<uint32_t>(std::min<long>(seconds, UINT32_MAX / 1000)) * 1000;
}

// The service account the probes authenticate with: a plain name gets the NetBIOS domain.
WinRmSettings ProbeSettings(kestrin::CConfigGeneral& general)
{
    WinRmSettings settings;
    // atoi gives 0 for unreadable text, which falls into the 5986 fallback below.
    int port = atoi(general.m_strWinRmPort.c_str());
    if (port <= 0 || port > 65535) {
        KA_LOG_WARN("Invalid WinRM port %s for probing, using 5986\r\n", general.m_strWinRmPort.c_str());
        port = 5986;
    }
    settings.port = port;
    settings.user = general.m_strUserName;
    // "svc" with domain "CORP" becomes "CORP\svc". A name that already holds '\' or '@', or an
    // empty domain, leaves the name as it is.
    if (!settings.user.empty() && settings.user.find_first_of("\\@") == std::string::npos &&
        !general.m_strNetbiosDomain.empty())
        settings.user = general.m_strNetbiosDomain + "\\" + settings.user;
    GetCredConfigPassword(general, settings.password);
    // Negotiate follows g_kerberosPreferred. Start warns when that is off and no account name is
    // set.
    settings.negotiate = g_kerberosPreferred.load() != 0;
    settings.ntlm = NtlmNewInitiator;
    // Test runs serve their client machines on loopback: "<address>:<port>:<loopback>:<port>"
    // entries, separated by ';'.
    if (const char* env = getenv(kWinRmConnectToEnv); env != nullptr && *env != '\0') {
        std::string list = env;
        // Splits on ';' and skips empty pieces, so "a;;b" gives "a" and "b". The bound b <= size
        // lets the last piece end at the end of the text.
        for (size_t b = 0; b <= list.size();) {
            size_t e = list.find(';', b);
            if (e == std::string::npos)
                e = list.size();
            if (e > b)
                settings.connectTo.push_back(list.substr(b, e - b));
            b = e + 1;
        }
        KA_LOG_WARN("Probing: client machines are reached as %s says: %s\r\n", kWinRmConnectToEnv, env);
    }
    settings.verifyPeer = general.m_bProbeVerifyCert != 0;
    return settings;
}

}  // namespace

uint32_t (*g_kaADNow)() = SystemNow;

CKaAD* CKaAD::CreateInstance()
{
    // Returns null when memory runs out.
    return new (std::nothrow) CKaAD();
}

CKaADIf* CreateKaAD()
{
    return CKaAD::CreateInstance();
}

CKaAD::~CKaAD()
{
    CKaAD* self = this;
    // Unregisters only itself; an instance registered later stays published.
    g_pKaAD.compare_exchange_strong(self, nullptr);
    // Owns the clients and every probe entry left in either list. Stop must have ended their
    // threads and jobs first.
    for (KaADClient* c : m_clients)
        delete c;
    for (KaADProbeInfo* p : m_probeQueue)
        delete p;
    for (KaADProbeInfo* p : m_periodicalList)
        delete p;
}

int CKaAD::Init()
{
    const kestrin::CConfigGeneral& general = g_pCfg->m_general;
    // A timeout of 0 means mappings never expire, and KaADAddMapping then skips its expiry test.
    m_mappingTimeout = general.m_bTimeoutEnabled ? MinutesText(general.m_strEntryTimeout) : 0;
    m_probeInterval = MinutesText(general.m_strProbeInterval);
    m_retryDelay = MinutesText(general.m_strInitRetryDelay);
    KaADCompleteFormatTable(*g_pCfg);
    // If the event cannot be made, Init returns -1 before publishing the instance, so
    // KaADAddMapping keeps dropping logons.
    m_evTimerStop = Event::Create(false, false);
    if (!KA_CHECK(m_evTimerStop))
        return -1;
    g_pKaAD.store(this);
    return 0;
}

int CKaAD::Start()
{
    // Without its stop event the timer thread could neither tick nor be stopped.
    if (m_evTimerStop) {
        m_timerThread = Thread::Start([this] { KaADTimerThread(this); });
        KA_CHECK(m_timerThread);
    } else {
        KA_LOG_ERROR("AD Timer thread not started: it has no stop event.\r\n");
    }
    kestrin::CConfigGeneral& general = g_pCfg->m_general;
    // A WinRM probe is made only when WMI is on and no probe is installed yet, neither from
    // elsewhere nor by this monitor.
    if (general.m_bWmiEnabled && !WmiProbeInstalled() && !m_wmiProbe) {
        WinRmSettings settings = ProbeSettings(general);
        if (!settings.verifyPeer)
            KA_LOG_WARN("Probing: certificates of the clients' WinRM service are not verified\r\n");
        if (settings.user.empty() && !settings.negotiate)
            KA_LOG_WARN("Probing: no service account is configured; probes will fail\r\n");
        KA_LOG_INFO("Probing clients over WinRM (HTTPS port %d, %s authentication)\r\n",
                    settings.port, settings.negotiate ? "Negotiate" : "NTLM inside Negotiate");
        m_wmiProbe = std::make_unique<CWinRmProbe>(std::move(settings));
        // Installed globally, so the pool's thread hooks and KaADProbeWmi reach it through
        // GetWmiProbe.
        SetWmiProbe(m_wmiProbe.get());
    }
    if (m_pool == nullptr) {
        // The hooks KaProbeThreadInit and KaProbeThreadEnd maintain g_probeThreads, which Stop
        // waits on. If the pool cannot be made, Start still returns 0, and every later probe finds
        // m_pool null and is dropped.
        m_pool = qrv_thread_pool_construct(m_alloc, "probing", 4, KA_PROBE_MAX_RUNNING,
                                           KaProbeThreadInit, KaProbeThreadEnd, 0);
        if (m_pool == nullptr)
            KA_LOG_ERROR("qrv_thread_pool_construct() failed\r\n");
    } else {
        KA_LOG_WARN("Thread pool already exist during start.\r\n");
    }
    // Client threads run only when at least one log source is enabled.
    if (general.m_bSecurityLogEnabled || general.m_bSessionEnabled)
        KaADStartClients(this);
    // Loaded after the pool exists, so its mappings can already queue initial probes.
    KaADLoadDemoMap(this);
    return 0;
}

int CKaAD::Stop()
{
    // Set first, because workers, retry waits, queueing and the periodical round all check this
    // flag before starting more work.
    m_stopping.store(1);
    if (m_evTimerStop)
        m_evTimerStop->Set();
    // The timer is joined before anything else, since it walks m_clients and starts periodical
    // rounds.
    if (m_timerThread) {
        if (m_timerThread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
            KA_LOG_INFO("AD Timer thread exited.\r\n");
        } else {
            // Never killed and never left running: it reads the clients and the lists freed
            // after the stop.
            KA_LOG_ERROR("AD Timer thread stopped timeout!\r\n");
            m_timerThread->Join(INFINITE);
        }
        m_timerThread.reset();
    }
    // Clients are only stopped and joined here. Their records stay in m_clients until the
    // destructor frees them.
    KaADStopClients(this);
    if (m_pool != nullptr) {
        // Each round waits up to two seconds, ending as soon as the count reaches zero: a probe
        // in its retry wait or in a request sees the stopping flag within a second.
        auto drain = [this](uint32_t qrv_thread_pool_counts::*count, const char* line) {
            for (int i = 0; i < m_poolDrainRounds; ++i) {
                uint32_t left = qrv_thread_pool_get_counts(m_pool).*count;
                if (left == 0)
                    return;
                KA_LOG_INFO(line, left);
                for (uint32_t waited = 0; waited < kPoolDrainSleepMs; waited += kPoolDrainSliceMs) {
                    Sleep(kPoolDrainSliceMs);
                    if (qrv_thread_pool_get_counts(m_pool).*count == 0)
                        return;
                }
            }
        };
        drain(&qrv_thread_pool_counts::queued, "%u probing is still going on. wait for it to stop.\r\n");
        drain(&qrv_thread_pool_counts::busy, "%u running probing is still going on. wait for it to stop.\r\n");
        KA_LOG_DEBUG("%s: calling thread pool_destruct\r\n", "CKaAD::Stop");
        qrv_thread_pool_destruct(m_pool);
        m_pool = nullptr;
        // A worker still inside its probe was left running by the pool: it uses the probe, its
        // entry and this monitor, so it is waited for (logged when it takes long), never left.
        std::unique_lock<std::mutex> lock(g_probeThreadsLock);
        if (!g_probeThreadsEnded.wait_for(lock, std::chrono::milliseconds(kThreadStopWaitMs),
                                          [] { return g_probeThreads == 0; })) {
            KA_LOG_ERROR("%u probing threads still running after the pool stopped; waiting for them.\r\n",
                         g_probeThreads);
            g_probeThreadsEnded.wait(lock, [] { return g_probeThreads == 0; });
        }
    }
    // No job runs any more: the probe can go.
    if (m_wmiProbe) {
        // Uninstalled before it is freed, so no installed pointer refers to the destroyed object.
        SetWmiProbe(nullptr);
        m_wmiProbe.reset();
    }
    return 0;
}

void CKaAD::Cleanup()
{
    // Cleanup runs after Stop. It drops the thread handle and the stop event, and the instance
    // unregisters itself as the destructor does.
    m_timerThread.reset();  // joined by Stop
    m_evTimerStop.reset();
    CKaAD* self = this;
    g_pKaAD.compare_exchange_strong(self, nullptr);
}

// ---- add-mapping ------------------------------------------------------------------------------

int KaADAddMapping(const char* address, const char* user, const char* domain, uint32_t loginTime,
                   uint32_t sourceIndex, uint32_t threadId)
{
    // Always returns 0. A logon is dropped, with at most a log line, whenever the monitor, service
    // or configuration is missing or the address or user is null.
    CKaAD* ad = g_pKaAD.load();
    if (ad == nullptr || g_pKaService == nullptr || g_pCfg == nullptr || address == nullptr ||
        user == nullptr)
        return 0;
    const uint32_t now = Now();
    // A login time of 0 stands for now.
    if (loginTime == 0)
        loginTime = now;
    // The sum is taken in 64 bits, so a login time near the top of uint32_t cannot wrap. With a
    // timeout of 3600 and a login 4000 s ago, the mapping is expired and logged as (4000 - 3600) /
    // 60 = 6 minutes.
    if (ad->m_mappingTimeout != 0 &&
        static_cast<uint64_t>(now) > static_cast<uint64_t>(loginTime) + ad->m_mappingTimeout) {
        KA_LOG_VERBOSE("IP %s for %s is already expired %d minutes ago.\r\n", address, user,
                       static_cast<int>((static_cast<int64_t>(now) - ad->m_mappingTimeout - loginTime) / 60));
        return 0;
    }
    // Event-log fields come from the domain controller as they were logged: a value the
    // mapping table, the domain map or the firewalls' documents cannot carry is skipped.
    if (!qrv_xml_name_valid(user) || !qrv_xml_name_valid(address) ||
        (domain != nullptr && !qrv_xml_name_valid(domain))) {
        KA_LOG_DEBUG("Logon of %s at %s skipped: not UTF-8 text XML allows, or holding '|', CR "
                     "or LF\r\n",
                     user, address);
        return 0;
    }
    // Empty users and the anonymous and local service accounts never map, in any letter case.
    if (user[0] == '\0' || strcasecmp(user, "ANONYMOUS LOGON") == 0 ||
        strcasecmp(user, "local service") == 0)
        return 0;

    // Brackets and the IPv4-mapped prefix go before the loopback test; the test compares the
    // parsed address, so every written form of a local address is refused.
    std::string addr = address;
    // "[::1]" becomes "::1".
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
        addr = addr.substr(1, addr.size() - 2);
    if (strncasecmp(addr.c_str(), "::ffff:", 7) == 0 && addr.find('.') != std::string::npos)
        addr.erase(0, 7);
    KaIpAddr parsed;
    const bool valid = ParseIpAddress(addr.c_str(), &parsed) == 0;
    if (valid && IsLocalAddress(parsed))
        return 0;

    // Computer accounts are dropped unless machine events are enabled. This test comes before the
    // address check, so such logons are never logged as bad addresses.
    if (!g_pCfg->m_general.m_bMachineEvent && IsComputerAccountName(user)) {
        KA_LOG_DEBUG("Machine event has been disabled.\r\n");
        return 0;
    }
    // A null domain normalizes like an empty one.
    std::string normDomain = DomainNormalize(domain != nullptr ? domain : "");
    if (!valid) {
        KA_LOG_DEBUG("%s is not a valid IP.\r\n", addr.c_str());
        return 0;
    }
    uint32_t added = 0;
    std::string errors;
    int rc = g_pKaService->m_userIpMap.AddEntry(addr.c_str(), user, normDomain, loginTime,
                                                ad->m_mappingTimeout, KA_OWNER_AD, &added, threadId,
                                                errors, sourceIndex, 0, 1, nullptr);
    // A probe is queued only when the table reports success with a nonzero added count and WMI is
    // on.
    if (rc != 0 || added == 0 || !WmiEnabled())
        return 0;
    ad->QueueInitialProbe(addr, user);
    return 0;
}

// ---- probing queue -----------------------------------------------------------------------------

void CKaAD::QueueInitialProbe(const std::string& address, const char* user)
{
    // m_csProbing guards m_probeQueue, m_running and m_nextPending together.
    std::lock_guard<CriticalSection> guard(m_csProbing);
    // The queue holds running and waiting entries alike. A new entry is refused once the queue
    // holds more than KA_PROBE_QUEUE_MAX.
    if (m_probeQueue.size() > KA_PROBE_QUEUE_MAX) {
        KA_LOG_DEBUG("IP %s for %s cannot be probed.  List is full of %d entries, currently probing %d\r\n",
                     address.c_str(), user, static_cast<int>(m_probeQueue.size()),
                     static_cast<int>(m_running));
        return;
    }
    QueueProbeLocked(address, KA_PROBE_INITIAL);
}

void CKaAD::ProbeIp(const char* address)
{
    // Unlike in KaADAddMapping, the address is parsed as given, with no bracket or mapped-prefix
    // stripping, and it must pass the service's include list.
    if (address == nullptr)
        return;
    KaIpAddr parsed;
    if (ParseIpAddress(address, &parsed) != 0) {
        KA_LOG_DEBUG("%s is not a valid IP.\r\n", address);
        return;
    }
    if (g_pKaService != nullptr && !g_pKaService->IsAddressIncluded(parsed)) {
        KA_LOG_DEBUG("IP %s is not in include list.\r\n", address);
        return;
    }
    std::lock_guard<CriticalSection> guard(m_csProbing);
    if (m_probeQueue.size() > KA_PROBE_QUEUE_MAX) {
        KA_LOG_DEBUG("Unable to probe IP %s, list is full with %d entries, currently probing %d IPs\r\n",
                     address, static_cast<int>(m_probeQueue.size()), static_cast<int>(m_running));
        return;
    }
    // Tested last and under the lock: with WMI off, a valid request ends quietly.
    if (!WmiEnabled())
        return;
    QueueProbeLocked(address, KA_PROBE_REQUEST);
}

void CKaAD::QueueProbeLocked(const std::string& address, uint32_t kind)
{
    // Called with m_csProbing held. Here, initial and requested probes differ only in log level;
    // the worker retries only initial ones.
    const bool initial = kind == KA_PROBE_INITIAL;
    // One entry per address: a second request for an address already queued or running is dropped.
    for (const KaADProbeInfo* p : m_probeQueue) {
        if (p->m_address == address) {
            if (initial)
                KA_LOG_DEBUG("IP %s is already in the probing queue\r\n", address.c_str());
            else
                KA_LOG_INFO("IP %s is already in the probing queue\r\n", address.c_str());
            return;
        }
    }
    KaADProbeInfo* info = NewProbeInfo();
    if (info == nullptr) {
        if (initial)
            KA_LOG_ERROR("AD: Unable to allocate probe info\r\n");
        else
            KA_LOG_ERROR("Unable to allocate Probe Info\r\n");
        return;
    }
    info->m_owner = this;
    info->m_address = address;
    info->m_kind = kind;
    // m_pos keeps the entry's place so the worker can erase it without a search.
    info->m_pos = m_probeQueue.insert(m_probeQueue.end(), info);
    // While stopping, the entry stays queued with no job, and the destructor frees it.
    if (m_stopping.load())
        return;
    // At the limit the entry waits. m_nextPending is set only when it is empty, so it keeps
    // pointing at the oldest waiting entry, and later entries are appended after it.
    if (m_running >= KA_PROBE_MAX_RUNNING) {
        if (initial)
            KA_LOG_DEBUG("We are at max probing limit so adding IP %s for later processing\r\n",
                         address.c_str());
        else
            KA_LOG_DEBUG("Reached max allowble probes, adding IP %s to queue for later processing.  "
                         "Probing %d IPs, list contains %d entries\r\n",
                         address.c_str(), static_cast<int>(m_running),
                         static_cast<int>(m_probeQueue.size()));
        if (m_nextPending == nullptr)
            m_nextPending = info;
        return;
    }
    // A failed start removes and frees the entry at once.
    if (m_pool == nullptr ||
        qrv_kestrin_add_job(m_pool, info, KaADProbeWorker, &info->m_jobId) != 0) {
        KA_LOG_ERROR("Failed to add job for initial probing for IP %s\r\n", address.c_str());
        m_probeQueue.erase(info->m_pos);
        delete info;
        return;
    }
    KA_LOG_DEBUG("IP %s is added for initial probing. jobid %d\r\n", address.c_str(),
                 static_cast<int>(info->m_jobId));
    // m_running counts started initial and requested jobs only. Periodical jobs are not counted
    // and are not held to this limit here.
    ++m_running;
}

void KaADProbeWorker(void* arg, uint32_t threadId)
{
    // Once its job is added, the entry belongs to this worker, which deletes it at the end on
    // every path.
    auto* info = static_cast<KaADProbeInfo*>(arg);
    // The entry's own monitor: its stop waits for this job, so it outlives it. An entry without
    // one lies in no list.
    CKaAD* ad = info->m_owner;
    if (ad == nullptr) {
        delete info;
        return;
    }
    const int tid = static_cast<int>(threadId);
    if (!ad->m_stopping.load()) {
        KA_LOG_DEBUG("tid %d: Probing IP %s for jobID %d.\r\n", tid, info->m_address.c_str(),
                     static_cast<int>(info->m_jobId));
        if (!WmiEnabled()) {
            KA_LOG_WARN("tid %d: Probing IP %s, but WMI is not enabled.\r\n", tid, info->m_address.c_str());
        } else {
            // At most two attempts are made. A failed initial probe waits m_retryDelay seconds, in
            // one-second sleeps that watch the stopping flag, then tries once more. Requested and
            // periodical probes never retry.
            bool retried = false;
            for (;;) {
                std::string name;
                if (KaADProbeWmi(info, name, threadId) < 0)
                    KA_LOG_DEBUG("tid %d: Probing IP %s with WMI failed.\r\n", tid, info->m_address.c_str());
                if (ad->m_stopping.load())
                    break;
                if (name.empty() && info->m_kind == KA_PROBE_INITIAL && ad->m_retryDelay != 0 && !retried) {
                    retried = true;
                    KA_LOG_DEBUG("tid %d: Probing IP %s failed. For initial probing, try again after %u min\r\n",
                                 tid, info->m_address.c_str(), ad->m_retryDelay / 60);
                    for (uint32_t s = 0; s < ad->m_retryDelay && !ad->m_stopping.load(); ++s)
                        Sleep(1000);
                    if (ad->m_stopping.load())
                        break;
                    continue;
                }
                // An empty name also reaches KaADUpdateMapping, whether the machine had nobody
                // signed in or the probe failed.
                KaADUpdateMapping(info, name, threadId);
                break;
            }
        }
    }
    KA_LOG_DEBUG("Done probing IP %s, tid %d, jobID %d.\r\n", info->m_address.c_str(), tid,
                 static_cast<int>(info->m_jobId));
    // Each entry leaves the list it was put in, under that list's lock. Only the non-periodical
    // path frees a running slot and starts another entry.
    if (info->m_kind == KA_PROBE_PERIODICAL) {
        std::lock_guard<CriticalSection> guard(ad->m_csPeriodical);
        ad->m_periodicalList.erase(info->m_pos);
    } else {
        std::lock_guard<CriticalSection> guard(ad->m_csProbing);
        ad->m_probeQueue.erase(info->m_pos);
        if (ad->m_running > 0)
            --ad->m_running;
        if (!ad->m_stopping.load()) {
            // Start the next waiting entry; one that cannot be queued is dropped.
            while (KaADProbeInfo* next = ad->m_nextPending) {
                auto after = std::next(next->m_pos);
                ad->m_nextPending = after != ad->m_probeQueue.end() ? *after : nullptr;
                if (ad->m_pool != nullptr &&
                    qrv_kestrin_add_job(ad->m_pool, next, KaADProbeWorker, &next->m_jobId) == 0) {
                    KA_LOG_DEBUG("IP %s is added for initial probing in tid %d. jobid %d\r\n",
                                 next->m_address.c_str(), tid, static_cast<int>(next->m_jobId));
                    ++ad->m_running;
                    if (ad->m_nextPending != nullptr)
                        KA_LOG_DEBUG("Next IP to probe will be IP %s tid %d\r\n",
                                     ad->m_nextPending->m_address.c_str(), tid);
                    else
                        KA_LOG_DEBUG("No more IPs to probe, tid %d\r\n", tid);
                    break;
                }
                KA_LOG_ERROR("Failed to add job for probing of IP %s, probing discarded\r\n",
                             next->m_address.c_str());
                ad->m_probeQueue.erase(next->m_pos);
                delete next;
                if (ad->m_nextPending != nullptr)
                    KA_LOG_DEBUG("Next IP to probe is IP %s, tid %d\r\n",
                                 ad->m_nextPending->m_address.c_str(), tid);
                break;
            }
            // The queue size minus m_running is the number of entries still waiting.
            if (ad->m_nextPending == nullptr)
                KA_LOG_DEBUG("initial probing has %u running and %u left in the queue\r\n",
                             ad->m_running,
                             static_cast<uint32_t>(ad->m_probeQueue.size()) - ad->m_running);
        }
    }
    // Freed only after leaving its list, so no list holds a freed entry.
    delete info;
}

// ---- probing a client -------------------------------------------------------------------------

void KaProbeThreadInit(void* pool, uint32_t threadId)
{
    (void)pool;
    {
        std::lock_guard<std::mutex> guard(g_probeThreadsLock);
        // Counted before the probe's thread setup, so a thread whose setup fails is still counted,
        // and KaProbeThreadEnd uncounts it later.
        ++g_probeThreads;
    }
    int32_t hr = GetWmiProbe().ThreadInit();
    if (hr < 0)
        KA_LOG_ERROR("tid %d: CoInitializeEx failed with error 0x%x for tid %d.\r\n",
                     static_cast<int>(threadId), static_cast<unsigned>(hr), static_cast<int>(threadId));
}

void KaProbeThreadEnd(void* pool, uint32_t threadId)
{
    (void)pool;
    (void)threadId;
    GetWmiProbe().ThreadEnd();
    // The decrement and notify happen under the lock that Stop's wait uses, so Stop cannot miss
    // the last thread ending.
    std::lock_guard<std::mutex> guard(g_probeThreadsLock);
    --g_probeThreads;
    g_probeThreadsEnded.notify_all();
}

int KaADProbeWmi(KaADProbeInfo* info, std::string& userName, uint32_t threadId)
{
    // Cleared first, so every -1 return leaves userName empty, while 0 returns a nonempty
    // lowercased name.
    userName.clear();
    CKaAD* ad = g_pKaAD.load();
    const int tid = static_cast<int>(threadId);
    const char* address = info->m_address.c_str();
    std::unique_ptr<IWmiLocator> locator;
    // The locator receives the monitor's stopping flag when a monitor is registered.
    int32_t hr = GetWmiProbe().CreateLocator(ad != nullptr ? &ad->m_stopping : nullptr, locator);
    if (hr < 0 || !locator) {
        KA_LOG_INFO("tid %d: CoCreateInstance failed with Error 0x%x\r\n", tid, static_cast<unsigned>(hr));
        return -1;
    }
    const std::string path = "\\\\" + info->m_address + "\\root\\cimv2";
    std::unique_ptr<IWmiServices> services;
    hr = locator->ConnectServer(path, WBEM_FLAG_CONNECT_USE_MAX_WAIT, services);
    if (hr < 0 || !services) {
        if (hr == WINRM_E_SECURE_FAILURE) {
            // Never a silent probe of an unverified peer: the refusal is named.
            KA_LOG_WARN("tid %d: TLS certificate of the WinRM service at %s refused: %s\r\n", tid,
                        address, locator->LastErrorText().c_str());
        }
        KA_LOG_DEBUG("tid %d: Wmi connect to server %s failed with error 0x%x\r\n", tid, address,
                     static_cast<unsigned>(hr));
        return -1;
    }
    hr = services->SetProxyBlanket(RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                                   RPC_C_IMP_LEVEL_IMPERSONATE);
    if (hr < 0) {
        KA_LOG_INFO("tid %d: CoSetProxyBlanket ip %s failed with error 0x%x.\r\n", tid, address,
                    static_cast<unsigned>(hr));
        return -1;
    }
    std::unique_ptr<IWmiEnum> rows;
    hr = services->ExecQuery("SELECT UserName FROM Win32_ComputerSystem", WBEM_FLAG_RETURN_IMMEDIATELY, rows);
    if (hr < 0 || !rows) {
        KA_LOG_INFO("tid %d: ExecQuery ip %s failed with error 0x%x.\r\n", tid, address,
                    static_cast<unsigned>(hr));
        const std::string why = locator->LastErrorText();
        if (!why.empty())
            KA_LOG_INFO("tid %d: The answer of ip %s was refused: %s\r\n", tid, address, why.c_str());
        return -1;
    }
    std::string name;
    WmiRow row;
    // Rows are read until Next returns a non-negative status other than WBEM_S_NO_ERROR. Any
    // negative status fails the whole probe.
    for (;;) {
        hr = rows->Next(WBEM_INFINITE, row);
        if (hr < 0) {
            // An answer cut off, unreadable or without end: what it held is not the answer.
            KA_LOG_INFO("tid %d: Reading the answer of ip %s failed with error 0x%x: %s\r\n", tid, address,
                        static_cast<unsigned>(hr), locator->LastErrorText().c_str());
            return -1;
        }
        if (hr != WBEM_S_NO_ERROR)
            break;
        auto it = row.properties.find("UserName");
        if (it != row.properties.end() && it->second.has_value())
            name = *it->second;  // the last one read wins
        // Cleared after each row, so a row that lacks UserName cannot reuse the previous row's
        // value.
        row.properties.clear();
    }
    // The machine's answer becomes a mapping's name: one the mapping table, the firewalls'
    // documents or the saved maps cannot carry is refused like any other producer's.
    if (name.size() > KA_PROBE_MAX_NAME || !qrv_xml_name_valid(name)) {
        KA_LOG_INFO("tid %d: User name from ip %s refused: longer than %u bytes, not UTF-8 text XML "
                    "allows, or holding '|', CR or LF\r\n",
                    tid, address, static_cast<unsigned>(KA_PROBE_MAX_NAME));
        return -1;
    }
    // "A\B\user" keeps its last two parts, "B\user".
    const size_t last = name.rfind('\\');
    // For "CORP\alice", last is 4 and no earlier '\' exists, so the name stays whole. A name whose
    // only '\' is its first byte also stays whole.
    if (last != std::string::npos && last > 0) {
        const size_t before = name.rfind('\\', last - 1);
        if (before != std::string::npos)
            name.erase(0, before + 1);
    }
    // Lowercased in place, so "CORP\Alice" is reported as "corp\alice".
    qrv_utf8_lowercase(name.data(), name.size());
    // When nobody is signed in, the result is -1 with userName left empty.
    if (name.empty())
        return -1;
    KA_LOG_DEBUG("tid %d: Wmi query found IP %s with username %s.\r\n", tid, address, name.c_str());
    userName = std::move(name);
    return 0;
}

int KaADUpdateMapping(KaADProbeInfo* info, const std::string& userName, uint32_t threadId)
{
    CKaAD* ad = g_pKaAD.load();
    // Always returns 0.
    if (ad == nullptr || g_pKaService == nullptr)
        return 0;
    uint8_t key[16];
    // The address becomes a 16-byte key for the table's cache. An address that cannot be converted
    // ends the update.
    if (qrv_prefix_from_address(key, info->m_address.c_str()) != 0)
        return 0;
    const char* address = info->m_address.c_str();
    const uint32_t now = Now();
    CUserIpMap& map = g_pKaService->m_userIpMap;
    // The table lock is held for the whole update, so the item found below stays valid while it is
    // changed.
    std::lock_guard<CriticalSection> guard(map.m_lock);
    std::string errors;
    CUserIpItem* item = map.CacheLookup(key, 1, 0);
    // With no mapping for the address, a found name is added as a probed AD mapping with an empty
    // domain and the current time.
    if (item == nullptr) {
        if (!userName.empty()) {
            uint32_t added = 0;
            map.AddEntry(address, userName.c_str(), std::string(), now, ad->m_mappingTimeout,
                         KA_OWNER_AD, &added, threadId, errors, 0, KA_ENTRY_FLAG_PROBED, 0, nullptr);
        }
        return 0;
    }
    if (userName.empty()) {
        // Nobody at a machine whose user a probe confirmed: the user logged off. A mapping no
        // probe ever confirmed stays as the logs made it.
        if ((item->m_flags & KA_ENTRY_FLAG_PROBED) != 0) {
            const std::string user = item->Name();
            map.AddDelEntry(address, user.c_str(), KA_OWNER_AD, errors, 1, 0);
        }
        return 0;
    }
    // A confirmed user refreshes the timestamp and marks the mapping as probed, so later
    // periodical rounds probe it again.
    item->m_timestamp = now;
    item->m_flags |= KA_ENTRY_FLAG_PROBED;
    if (userName != item->Name()) {
        KA_LOG_VERBOSE("IP %s login name changed from %s to %s after probing.\r\n", address,
                       item->Name(), userName.c_str());
        // A new user on the ignore list removes the mapping instead of renaming it.
        if (g_pKaService->IsIgnoredUser(userName.c_str())) {
            KA_LOG_DEBUG("User %s is in ignore user list. Delete ip mapping for IP %s.\r\n",
                         userName.c_str(), address);
            const std::string user = item->Name();
            map.AddDelEntry(address, user.c_str(), KA_OWNER_AD, errors, 1, 0);
            return 0;
        }
        if (!item->SetName(userName.c_str())) {
            // Out of memory: the mapping keeps its name.
            kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
            KaCheckFailed("item", __LINE__);
            return 0;
        }
    } else {
        // A mapping that never times out is not sent again.
        if (item->m_timeout == 0)
            return 0;
        // Sent again only when it would run out before the next periodical round.
        const uint64_t margin = std::max<uint64_t>(3, ad->m_probeInterval / 60);
        if (static_cast<uint64_t>(item->m_announceTime) + item->m_timeout >
            static_cast<uint64_t>(now) + ad->m_probeInterval + margin)
            return 0;
    }
    KA_LOG_DEBUG("IP %s is added (name: %s, time: %d).\r\n", address, item->Name(),
                 static_cast<int>(item->m_timestamp));
    // Records the announce time that the next margin test starts from, then puts the address in
    // the table's change table.
    item->m_announceTime = item->m_timestamp;
    map.AddToChangeTable(address, 0, 1, now, nullptr, 0);
    return 0;
}

// ---- timer thread and periodical probing ------------------------------------------------------

void KaADTimerThread(CKaAD* ad)
{
    for (;;) {
        // Returns when Stop sets the event. Any result other than a timeout also ends the thread,
        // with a log line.
        uint32_t rc = ad->m_evTimerStop->Wait(kTimerTickMs);
        if (rc == WAIT_OBJECT_0)
            return;
        if (rc != WAIT_TIMEOUT) {
            KA_LOG_ERROR("AD Timer thread wait return %d with error %d!\r\n", static_cast<int>(rc),
                         static_cast<int>(GetLastError()));
            return;
        }
        // exchange(0) takes and clears the request in one step, so each request posts status to
        // every client once.
        if (ad->m_statusResend.exchange(0) != 0) {
            for (KaADClient* c : ad->m_clients)
                KaADPostStatus(c);
        }
        ++ad->m_tickCount;
        // Runs once a second (every fifth 200 ms tick), and only with WMI on.
        if (!WmiEnabled() || ad->m_tickCount % 5 != 0)
            continue;
        const uint32_t now = Now();
        // Compared in 64 bits. With an interval of 600 and the last round at 1000, the next round
        // waits until now reaches 1600. An interval of 0 starts a round every second once the
        // previous one has ended.
        if (static_cast<uint64_t>(now) < static_cast<uint64_t>(ad->m_lastRoundTime) + ad->m_probeInterval)
            continue;
        size_t left;
        {
            std::lock_guard<CriticalSection> guard(ad->m_csPeriodical);
            left = ad->m_periodicalList.size();
        }
        // A round starts only when every job of the previous round has left the periodical list.
        // The round time is stamped before the round starts.
        if (left == 0) {
            ad->m_lastRoundTime = now;
            KaADPeriodicalProbing(ad);
        } else {
            KA_LOG_INFO("Last round of probing is still running with %d ip left\r\n", static_cast<int>(left));
        }
    }
}

void KaADPeriodicalProbing(CKaAD* ad)
{
    if (g_pKaService == nullptr)
        return;
    CUserIpMap& map = g_pKaService->m_userIpMap;
    int queued = 0;
    // The table lock is held through the whole walk and all job adding. m_csPeriodical is taken
    // inside it for each entry, so the lock order is the table first, then the periodical list.
    std::lock_guard<CriticalSection> tableGuard(map.m_lock);
    qrv_hash_iter* iter = map.m_cache != nullptr ? qrv_cache_iter_ll_construct(map.m_cache) : nullptr;
    if (iter == nullptr)
        return;
    while (qrv_hash_entry* e = qrv_hash_iter_next(iter)) {
        if (ad->m_stopping.load())
            break;
        auto* item = static_cast<CUserIpItem*>(qrv_cache_entry_node(e)->m_value);
        if (item == nullptr) {
            KA_LOG_ERROR("NULL pointer from m_cache\r\n");
            continue;
        }
        // Only AD-owned mappings that a probe has confirmed are probed again.
        if (item->m_ownerType != KA_OWNER_AD || (item->m_flags & KA_ENTRY_FLAG_PROBED) == 0)
            continue;
        KaADProbeInfo* info = NewProbeInfo();
        // Running out of memory, like a failed job below, ends the round; jobs already added keep
        // running.
        if (info == nullptr)
            break;
        info->m_owner = ad;
        info->m_address = item->Address();
        info->m_kind = KA_PROBE_PERIODICAL;
        std::lock_guard<CriticalSection> guard(ad->m_csPeriodical);
        info->m_pos = ad->m_periodicalList.insert(ad->m_periodicalList.end(), info);
        if (ad->m_pool == nullptr ||
            qrv_kestrin_add_job(ad->m_pool, info, KaADProbeWorker, &info->m_jobId) != 0) {
            KA_LOG_ERROR("Failed to add job to probe IP %s\r\n", item->Address().c_str());
            ad->m_periodicalList.erase(info->m_pos);
            delete info;
            break;
        }
        KA_LOG_VERBOSE("IP %s is added for periodical probing. jobid %d\r\n", item->Address().c_str(),
                       static_cast<int>(info->m_jobId));
        ++queued;
    }
    qrv_hash_iter_destruct(iter);
    if (queued != 0)
        KA_LOG_DEBUG("Periodical probing: started with %d IPs\r\n", queued);
    else
        KA_LOG_DEBUG("Periodical probing: no IP to be probed\r\n");
}

// ---- clients ----------------------------------------------------------------------------------

int KaADStartClients(CKaAD* ad)
{
    const kestrin::CConfigGeneral& general = g_pCfg->m_general;
    // Each client's m_index is its server's position in the server list.
    for (size_t i = 0; i < g_pCfg->m_serverList.size(); ++i) {
        const CConfigServerService& entry = *g_pCfg->m_serverList[i];
        // Only domain controllers and Exchange servers have a Security log to read.
        if (entry.m_nType != kestrin::SERVER_TYPE_ACTIVE_DIRECTORY &&
            entry.m_nType != kestrin::SERVER_TYPE_EXCHANGE)
            continue;
        auto* client = new (std::nothrow) KaADClient();
        // Running out of memory returns -1 and leaves the clients made so far in m_clients, for
        // Stop and the destructor.
        if (!KA_CHECK(client))
            return -1;
        // One event serves both of the client's threads.
        client->m_evStop = Event::Create(true, false);
        if (!KA_CHECK(client->m_evStop)) {
            // Without a stop event its threads could never be stopped: it stays idle.
            ad->m_clients.push_back(client);
            continue;
        }
        client->m_index = static_cast<uint32_t>(i);
        client->m_type = entry.m_nType;
        client->m_name = entry.m_strName;
        client->m_address = entry.m_strAddress;
        client->m_netbiosDomain = general.m_strNetbiosDomain;
        // Both intervals are in milliseconds, with defaults of 1 s and 10 s.
        client->m_secLogInterval = IntervalMs("security-log-interval", general.m_strSecurityLogInterval,
                                              kDefaultSecLogIntervalS);
        client->m_sessionInterval = IntervalMs("session-interval", general.m_strSessionInterval,
                                               kDefaultSessionIntervalS);
        // m_sessionStatus is set only when the session query runs without the security log.
        client->m_sessionStatus = !general.m_bSecurityLogEnabled && general.m_bSessionEnabled;
        if (general.m_bSecurityLogEnabled) {
            client->m_secLogThread = Thread::Start([client] { KaADSecurityLogThread(client); });
            if (KA_CHECK(client->m_secLogThread))
                KA_LOG_INFO("DC security log thread for server %s(index %d) is started.\r\n",
                            client->m_name.c_str(), static_cast<int>(client->m_index));
        }
        if (general.m_bSessionEnabled) {
            client->m_sessionThread = Thread::Start([client] { KaADSessionThread(client); });
            if (KA_CHECK(client->m_sessionThread))
                KA_LOG_INFO("DC session query thread for server %s(index %d) is started.\r\n",
                            client->m_name.c_str(), static_cast<int>(client->m_index));
        }
        ad->m_clients.push_back(client);
    }
    return 0;
}

int KaADStopClients(CKaAD* ad)
{
    // All events are set before any join, so the threads of every client wind down together.
    for (KaADClient* c : ad->m_clients) {
        if (c->m_evStop)
            c->m_evStop->Set();
    }
    // Every client was told at once; a thread that misses its wait (a read held up by the
    // mapping table's lock, a slow event-log file) is logged and still waited for, since it
    // uses its client record, which the monitor frees afterwards.
    auto join = [](std::unique_ptr<Thread>& thread, const char* exited, const char* timeout,
                   const std::string& name) {
        if (!thread)
            return;
        if (thread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
            KA_LOG_INFO(exited, name.c_str());
        } else {
            KA_LOG_ERROR(timeout, name.c_str());
            thread->Join(INFINITE);
        }
        // Reset after the join, so a later stop finds no thread left to join.
        thread.reset();
    };
    for (KaADClient* c : ad->m_clients) {
        join(c->m_secLogThread, "AD security log thread with server %s exited.\r\n",
             "AD security log thread with server %s stopped timeout!\r\n", c->m_name);
        join(c->m_sessionThread, "AD session query thread with server %s exited.\r\n",
             "AD session query thread with server %s stopped timeout!\r\n", c->m_name);
    }
    return 0;
}

// ---- "ADUserIPMap.txt" ------------------------------------------------------------------------

void KaADLoadDemoMap(CKaAD* ad)
{
    std::string dir;
    // The service's install directory is used when known, otherwise the platform's. Without
    // either, nothing is loaded.
    if (g_pKaService != nullptr && !g_pKaService->m_installDir.empty())
        dir = g_pKaService->m_installDir;
    else if (GetInstallDir(dir) != 0)
        return;
    const std::string path = PathJoin(dir, kDemoMapFile);
    const uint32_t start = Now();
    // An mtime of 0 means there is no file to read.
    uint32_t mtime = qrv_file_mtime(path.c_str());
    if (mtime == 0)
        return;
    const int64_t age = qrv_file_age(mtime, start);
    // A modification time in the future gives a negative age and is refused as well.
    if (age > kDemoMapMaxAge || age < 0) {
        KA_LOG_INFO("Demo IP user mapping file is older than 5 minutes. won't load\r\n");
        return;
    }
    char* data = nullptr;
    size_t size = 0;
    int rc = qrv_file_read(ad->m_alloc, path.c_str(), &data, &size);
    if (rc != 0) {
        KA_LOG_ERROR("Cannot load demo ip user mapping file. error %d\r\n", rc);
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const size_t len = size > 0 ? size - 1 : 0;  // the read adds a terminating zero
    size_t pos = 0;
    bool ok;
    // A first byte of 0x80 or above is accepted only as the UTF-8 byte order mark, which is then
    // skipped. Otherwise the second byte must be nonzero ASCII, so UTF-16 text such as "1\0" is
    // rejected.
    if (len > 0 && bytes[0] >= 0x80) {
        ok = len >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
        pos = 3;
    } else {
        ok = len < 2 || (bytes[1] != 0 && bytes[1] < 0x80);
    }
    if (!ok) {
        KA_LOG_WARN("Unsupported file format for %s. We support ANSI and UTF-8 format.\r\n", kDemoMapFile);
    } else {
        int count = 0;
        std::string text(data + pos, len - pos);
        size_t b = 0;
        while (b < text.size()) {
            // Both CR and LF end a line, so a CRLF pair leaves an empty line, which is skipped.
            size_t e = text.find_first_of("\r\n", b);
            if (e == std::string::npos)
                e = text.size();
            std::string line = text.substr(b, e - b);
            b = e + 1;
            if (line.empty())
                continue;
            size_t blank = line.find(' ');
            if (blank == std::string::npos) {
                KA_LOG_DEBUG("Cannot find space in ip user mapping line %s\r\n", line.c_str());
                continue;
            }
            std::string address = line.substr(0, blank);
            // The user is the trimmed rest up to its first blank, or the whole trimmed rest, so
            // a line of just an address and a user maps that user.
            std::string user = line.substr(blank + 1);
            TrimBlanks(user);
            size_t cut = user.find_first_of(" \t");
            if (cut != std::string::npos)
                user.erase(cut);
            TrimBlanks(address);
            // Every mapping uses the load's start time as its login time, with source index 0 and
            // thread 0. count includes lines that KaADAddMapping refuses.
            KaADAddMapping(address.c_str(), user.c_str(), nullptr, start, 0, 0);
            ++count;
        }
        KA_LOG_INFO("Loaded %d Demo ip user mappings from file took %d seconds\r\n", count,
                    static_cast<int>(Now() - start));
    }
    // Freed through the allocator that read it, with the size that the read reported.
    qrv_free(ad->m_alloc, data, size);
}
