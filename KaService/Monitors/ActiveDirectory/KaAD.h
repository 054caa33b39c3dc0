#pragma once
// CKaAD, the Active Directory monitor: one client per configured domain controller or Exchange
// server (KaADClient.h), whose threads read the server's Security log; every logon they find
// goes through KaADAddMapping, which filters it, normalises the domain and stores it in the
// service's mapping table; new mappings are queued for an initial probe of the client machine
// on the monitor's pool "probing". The "AD Timer thread" re-posts the clients' status when the
// console connects and starts the periodical probing rounds. At start the optional file
// "ADUserIPMap.txt" of the install folder is loaded.
//
// Lock order: the mapping table's lock, then the periodical list lock; the probing queue lock
// is never held together with the mapping table's lock.
#include "KaService/Monitors/ActiveDirectory/KaADClient.h"
#include "KaService/Service/Neighbours.h"
#include "common/platform/Sync.h"
#include "common/platform/WmiProbe.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

struct qrv_alloc_stats;
struct qrv_thread_pool;

// Kinds of a probe.
enum KaADProbeKind : uint32_t {
    KA_PROBE_INITIAL = 0,
    KA_PROBE_PERIODICAL = 1,
    KA_PROBE_REQUEST = 2,
};

// One probe; it lives in its list (the probing queue or the periodical list) until its job
// removes and frees it.
struct KaADProbeInfo {
    class CKaAD* m_owner = nullptr;  // the monitor whose list holds the entry
    std::string m_address;
    uint32_t m_jobId = 0;
    uint32_t m_kind = KA_PROBE_INITIAL;
    std::list<KaADProbeInfo*>::iterator m_pos;  // the entry's place in its list
};

// Entries of the probing queue from which further probes are refused, and probes of the queue
// that run at once.
constexpr size_t KA_PROBE_QUEUE_MAX = 200;
constexpr uint32_t KA_PROBE_MAX_RUNNING = 40;
// Bytes of the longest user name a probe's answer may carry.
constexpr size_t KA_PROBE_MAX_NAME = 256;

class CKaAD final : public CKaBase, public CKaADIf {
public:
    // A monitor with every field zero or empty, or null.
    static CKaAD* CreateInstance();
    ~CKaAD() override;

    int Init() override;
    int Start() override;
    int Stop() override;
    void Cleanup() override;
    void SetAllocStats(qrv_alloc_stats* stats) { m_alloc = stats; }

    // The firewall link's probe request for an address without mapping.
    void ProbeIp(const char* address) override;
    // Set when the console connects: the timer thread posts every client's status again.
    void RequestStatusResend() { m_statusResend.store(1); }

    // Queues an initial probe of the address after a new mapping (step 9 of the add-mapping).
    void QueueInitialProbe(const std::string& address, const char* user);

    qrv_alloc_stats* m_alloc = nullptr;
    std::unique_ptr<kestrin::Event> m_evTimerStop;  // auto reset
    std::atomic<uint8_t> m_statusResend{0};
    uint32_t m_probeInterval = 0;   // seconds
    uint32_t m_retryDelay = 0;      // seconds
    uint32_t m_lastRoundTime = 0;

    kestrin::CriticalSection m_csPeriodical;  // guards m_periodicalList
    std::atomic<uint32_t> m_stopping{0};
    std::list<KaADProbeInfo*> m_periodicalList;

    // Guards the probing queue, m_running and m_nextPending.
    kestrin::CriticalSection m_csProbing;
    std::list<KaADProbeInfo*> m_probeQueue;  // oldest first
    uint32_t m_running = 0;
    KaADProbeInfo* m_nextPending = nullptr;

    std::vector<KaADClient*> m_clients;  // configuration order
    std::unique_ptr<kestrin::Thread> m_timerThread;
    uint32_t m_mappingTimeout = 0;  // seconds; 0 = no expiry check
    qrv_thread_pool* m_pool = nullptr;
    // Rounds of up to two seconds in which Stop waits for queued, then running, probes before
    // it stops the pool (each count on its own).
    int m_poolDrainRounds = 9;
    uint32_t m_tickCount = 0;
    // The WS-Management probe the monitor installed at start (none when probing is off or
    // another probe was installed before).
    std::unique_ptr<kestrin::IWmiProbe> m_wmiProbe;

private:
    CKaAD() = default;
    // Steps a to e of queuing a probe of the queue, under m_csProbing.
    void QueueProbeLocked(const std::string& address, uint32_t kind);
};

// The monitor while it exists (the same object as g_pAD).
extern std::atomic<CKaAD*> g_pKaAD;

// The add-mapping step. domain may be null; loginTime 0 = now. Always 0.
int KaADAddMapping(const char* address, const char* user, const char* domain, uint32_t loginTime,
                   uint32_t sourceIndex, uint32_t threadId);

int KaADStartClients(CKaAD* ad);
int KaADStopClients(CKaAD* ad);
void KaADPeriodicalProbing(CKaAD* ad);
void KaADLoadDemoMap(CKaAD* ad);
void KaADTimerThread(CKaAD* ad);

// The pool job of one probe: asks the client machine for its logged-on user, applies the
// answer to the mapping table, then removes the entry from its list and starts the next
// waiting entry of the probing queue. Frees the entry.
void KaADProbeWorker(void* arg, uint32_t threadId);

// Thread-start and thread-end callbacks of the pool "probing": ready each worker for probes.
// They also count the workers alive, so that the monitor's stop waits for the last one (a
// worker still inside a probe outlives the pool's own stop) before it frees the probe.
void KaProbeThreadInit(void* pool, uint32_t threadId);
void KaProbeThreadEnd(void* pool, uint32_t threadId);

// Asks the machine at the probe's address which user is logged on. 0 with userName set (the
// last two backslash-separated parts, lower-cased), -1 when no user was found or a stage
// failed. Gives up early once the monitor is stopping.
int KaADProbeWmi(KaADProbeInfo* info, std::string& userName, uint32_t threadId);

// Applies a probe's answer (empty: nobody) to the mapping of the probe's address, under the
// mapping table's lock. 0.
int KaADUpdateMapping(KaADProbeInfo* info, const std::string& userName, uint32_t threadId);

// The monitor's clock, seconds since 1970 (tests replace it).
extern uint32_t (*g_kaADNow)();

// Makes the monitor the service creates when a domain controller or Exchange server is
// configured.
CKaADIf* CreateKaAD();
