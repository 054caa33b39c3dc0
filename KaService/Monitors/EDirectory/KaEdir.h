#pragma once
// CKaEdir, the eDirectory monitor: one client per configured eDirectory server
// (KaEdirClient.h), whose "Edir Client thread" searches the directory and hands every entry
// with a login name and a login time to KaEdirAddUser. That stores one mapping per address in
// the service's mapping table (owner type eDirectory) and keeps the user map (KaEdirUserMap.h),
// so that an address that leaves a user's entry has its mapping deleted. The "Edirectory Timer
// thread" posts the clients' status again when the console asks for it, and counts down while
// every client has lost its connection: when none is back within the entry time-out, every
// eDirectory mapping is deleted (KaEdirExpireDisconnected).
//
// Every deletion goes through the mapping table's change table, so the change pass announces
// it to the firewalls (with the mapping's address) at the pace the firewall link's queue takes.
//
// Lock order: the monitor's lock, then the mapping table's lock. The mapping table never calls
// into the monitor while it holds its own lock (CUserIpMap::AddDelEntry reports a deletion
// after leaving it).
#include "KaService/Monitors/EDirectory/KaEdirClient.h"
#include "KaService/Monitors/EDirectory/KaEdirUserMap.h"
#include "KaService/Service/Neighbours.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct qrv_alloc_stats;

// Milliseconds of one timer tick; the disconnect countdown counts ticks.
constexpr uint32_t KA_EDIR_TICK_MS = 200;

class CKaEdir final : public CKaBase, public CKaEdirIf {
public:
    // A monitor with every flag and count zero and an empty user map, or null.
    static CKaEdir* CreateInstance();
    // Frees the clients (stopped by Stop).
    ~CKaEdir() override;

    // Creates the timer's stop event. 0, or -1.
    int Init() override;
    // Starts the timer thread, then the clients. 0.
    int Start() override;
    // Stops the timer thread, then the clients one after the other; each is waited for 3 s,
    // then logged and still joined. 0.
    int Stop() override;
    // Empties the user map and closes the stop event.
    void Cleanup() override;
    void SetAllocStats(qrv_alloc_stats* stats) override { m_alloc = stats; }

    // The mapping table deleted the eDirectory mapping of address on request (the console's
    // clear user_ip): the address leaves the name's record, unless the mapping has been made
    // again meanwhile. IPv4 addresses only. Never called under the mapping table's lock.
    void RemoveUser(const char* address, const char* name) override;
    // Set when the console connects: the timer thread posts every client's status again.
    void RequestStatusResend() { m_statusResend.store(1); }

    qrv_alloc_stats* m_alloc = nullptr;
    KaEdirSettings m_settings;                      // read by Init; the clients use it
    std::unique_ptr<kestrin::Event> m_evTimerStop;  // auto reset
    std::atomic<uint8_t> m_statusResend{0};
    // Set when the connected count falls to zero; cleared when a client connects and after the
    // expiry. Written under m_lock; the timer thread reads it without the lock.
    std::atomic<uint8_t> m_allDisconnected{0};
    std::vector<KaEdirClient*> m_clients;  // configuration order; owned

    // Guards m_connected, the writes of m_allDisconnected, m_users and the growth of m_clients
    // (which the timer thread copies under it). Taken before the mapping table's lock.
    kestrin::CriticalSection m_lock;
    int32_t m_connected = 0;
    KaEdirUserMap m_users;

    std::unique_ptr<kestrin::Thread> m_timerThread;
    uint32_t m_countdownTicks = 0;  // length of the countdown; 0: no expiry

private:
    CKaEdir() = default;
};

// The monitor while it exists (the same object as g_pEdir).
extern std::atomic<CKaEdir*> g_pKaEdir;

// Makes the monitor the service creates when an eDirectory server is configured.
CKaEdirIf* CreateKaEdir();

// Stores the mappings of one directory entry: the addresses (directory byte order), the login
// name (lower-cased in place) and the login time text. 0, or -1 when the entry is refused
// (ignored user, malformed or out-of-range login time, no memory).
int KaEdirAddUser(CKaEdir* edir, const std::vector<uint32_t>& addrs, std::string& name,
                  const char* loginTime, uint32_t serverIndex, uint32_t threadId);

// Deletes every eDirectory mapping (through the change table) and empties the user map,
// unless a client has connected again. 0, or -1 when nothing could be deleted.
int KaEdirExpireDisconnected(CKaEdir* edir);

// A client's connection came up, or went down (or its thread ends). 0.
int KaEdirClientConnected(CKaEdir* edir);
int KaEdirClientDisconnected(CKaEdir* edir);

// Creates and starts a client for every eDirectory server of the configuration; a client that
// cannot be made is logged and left out, and the servers after it still get theirs. 0, or -1
// when any was left out.
int KaEdirStartClients(CKaEdir* edir);
// Stops every client thread and waits for it. 0.
int KaEdirStopClients(CKaEdir* edir);

// One tick of the disconnect countdown: counter is the ticks left, length the countdown's
// length (0: never). True when the expiry is to run on this tick (the counter then starts
// again at length).
bool KaEdirCountdownTick(uint32_t& counter, uint32_t length, bool allDisconnected);

void KaEdirTimerThread(CKaEdir* edir);
