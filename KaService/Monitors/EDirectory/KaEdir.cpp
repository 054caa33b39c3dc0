/*
 * Runs the eDirectory monitor: Init reads the settings and the entry time-out, Start launches a
 * timer thread and one client thread per eDirectory server of the configuration, and Stop ends the
 * timer before the clients. Client threads report connects and disconnects into a counter guarded
 * by m_lock. When every client has been disconnected for the whole time-out, the timer thread
 * deletes every eDirectory-owned mapping from the service's user/IP map. KaEdirAddUser records
 * each user's addresses in m_users before mapping them, and RemoveUser drops one address from that
 * record; both, like expiry, work under m_lock.
 */
#include "KaService/Monitors/EDirectory/KaEdir.h"

#include "KaService/MappingTable/UserIpMap.h"
#include "KaService/Monitors/EDirectory/KaEdirEntry.h"
#include "KaService/Service/IncExcNet.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "common/config/ConfigTypeNames.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_cache.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

using namespace kestrin;

// Published by Init and cleared only by compare-exchange, so tearing down an instance that is not
// the published one leaves the pointer alone.
std::atomic<CKaEdir*> g_pKaEdir{nullptr};

namespace {

constexpr uint32_t kThreadStopWaitMs = 3000;
// Integer division: if the tick length does not divide 60000, a minute is rounded down to whole
// ticks.
constexpr uint32_t kTicksPerMinute = 60000 / KA_EDIR_TICK_MS;

}  // namespace

CKaEdir* CKaEdir::CreateInstance()
{
    return new (std::nothrow) CKaEdir();
}

CKaEdirIf* CreateKaEdir()
{
    return CKaEdir::CreateInstance();
}

CKaEdir::~CKaEdir()
{
    CKaEdir* self = this;
    g_pKaEdir.compare_exchange_strong(self, nullptr);
    for (KaEdirClient* c : m_clients)
        delete c;
}

int CKaEdir::Init()
{
    const CConfigGeneral& general = g_pCfg->m_general;
    // The entry time-out in minutes, counted in timer ticks; a disabled time-out never expires.
    int64_t minutes = general.m_bTimeoutEnabled ? atoi(general.m_strEntryTimeout.c_str()) : 0;
    m_countdownTicks = minutes > 0 ? static_cast<uint32_t>(std::min<int64_t>(minutes * kTicksPerMinute,
                                                                            UINT32_MAX))
                                   : 0;
    KaEdirReadSettings(&m_settings);
    m_evTimerStop = Event::Create(false, false);
    if (!KA_CHECK(m_evTimerStop))
        return -1;
    // Published only after the timer event exists, so an Init that fails leaves g_pKaEdir
    // unchanged.
    g_pKaEdir.store(this);
    return 0;
}

int CKaEdir::Start()
{
    // Without the timer event no timer runs, and nothing ever expires, but the clients still
    // start; a failed thread start is only logged.
    if (m_evTimerStop) {
        m_timerThread = Thread::Start([this] { KaEdirTimerThread(this); });
        KA_CHECK(m_timerThread);
    }
    KaEdirStartClients(this);
    return 0;
}

int CKaEdir::Stop()
{
    if (m_timerThread) {
        m_evTimerStop->Set();
        if (m_timerThread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
            KA_LOG_INFO("Edirectory Timer thread exited.\r\n");
        } else {
            // Never left running: it reads the clients freed after the stop.
            KA_LOG_ERROR("Edirectory Timer thread stopped timeout!\r\n");
            m_timerThread->Join(INFINITE);
        }
        m_timerThread.reset();
    }
    // The clients stop after the timer, which posts their status, is gone.
    KaEdirStopClients(this);
    return 0;
}

void CKaEdir::Cleanup()
{
    {
        // Cleared under m_lock, which KaEdirAddUser, RemoveUser and expiry hold while they use
        // m_users.
        std::lock_guard<CriticalSection> guard(m_lock);
        m_users.Clear();
    }
    m_timerThread.reset();  // joined by Stop
    m_evTimerStop.reset();
    CKaEdir* self = this;
    g_pKaEdir.compare_exchange_strong(self, nullptr);
}

// ---- clients ----------------------------------------------------------------------------------

int KaEdirStartClients(CKaEdir* edir)
{
    const KaEdirSettings& s = edir->m_settings;
    KA_LOG_INFO("Connecting to Edir servers. base %s, bind dn %s, search filter %s.\r\n",
                s.m_baseDn.c_str(), s.m_bindDn.c_str(), s.m_filter.c_str());
    KA_LOG_INFO("Attribute names: name %s, addr %s, time %s.\r\n", s.m_nameAttr.c_str(),
                s.m_addrAttr.c_str(), s.m_timeAttr.c_str());
    // A server that cannot be set up is reported and left out; the servers after it still start.
    int result = 0;
    // m_index is the position in the whole server list, not among eDirectory servers only; any
    // failed server makes the result -1.
    const auto& servers = g_pCfg->m_serverList;
    for (size_t i = 0; i < servers.size(); ++i) {
        const CConfigServerService& server = *servers[i];
        if (server.m_nType != SERVER_TYPE_EDIRECTORY)
            continue;
        KaEdirClient* pClient = new (std::nothrow) KaEdirClient();
        if (!KA_CHECK(pClient)) {
            result = -1;
            continue;
        }
        pClient->m_edir = edir;
        pClient->m_settings = &edir->m_settings;
        pClient->m_index = static_cast<uint32_t>(i);
        pClient->m_evStop = Event::Create(true, false);
        KA_CHECK(pClient->m_evStop);
        // LDAP setup happens before the thread exists, so a failed client can be deleted with
        // nothing running on it.
        if (!pClient->m_evStop || KaEdirLdapInit(pClient, server) != 0) {
            KA_LOG_ERROR("Edir Client init failed with server %s.\r\n", server.m_strName.c_str());
            delete pClient;
            result = -1;
            continue;
        }
        KA_LOG_INFO("Edir Client thread %d with server %s is started.\r\n", static_cast<int>(i),
                    pClient->m_name.c_str());
        pClient->m_thread = Thread::Start([pClient] { KaEdirClientThread(pClient); });
        if (!KA_CHECK(pClient->m_thread)) {
            delete pClient;
            result = -1;
            continue;
        }
        // Appended under m_lock because the timer thread may already be copying the list.
        std::lock_guard<CriticalSection> guard(edir->m_lock);
        edir->m_clients.push_back(pClient);
    }
    return result;
}

int KaEdirStopClients(CKaEdir* edir)
{
    // Every client is told first, so their ends overlap; then each is waited for in turn.
    for (KaEdirClient* c : edir->m_clients)
        c->m_evStop->Set();
    for (KaEdirClient* c : edir->m_clients) {
        // A second Stop finds the threads already reset and skips them.
        if (!c->m_thread)
            continue;
        if (c->m_thread->Join(kThreadStopWaitMs) == WAIT_OBJECT_0) {
            KA_LOG_INFO("Edir Client thread %d with server %s exited.\r\n", static_cast<int>(c->m_index),
                        c->m_name.c_str());
        } else {
            KA_LOG_ERROR("Edir Client thread %d with server %s stopped timeout!\r\n",
                         static_cast<int>(c->m_index), c->m_name.c_str());
            c->m_thread->Join(INFINITE);
        }
        c->m_thread.reset();
    }
    return 0;
}

int KaEdirClientConnected(CKaEdir* edir)
{
    std::lock_guard<CriticalSection> guard(edir->m_lock);
    ++edir->m_connected;
    // Logged only on the change from all disconnected to connected.
    if (edir->m_allDisconnected.load()) {
        KA_LOG_INFO("There is eDirectory client connected!\r\n");
        edir->m_allDisconnected.store(0);
    }
    return 0;
}

int KaEdirClientDisconnected(CKaEdir* edir)
{
    std::lock_guard<CriticalSection> guard(edir->m_lock);
    --edir->m_connected;
    if (edir->m_connected < 0)
        KA_LOG_INFO("eDirectory client connected count is negative!\r\n");
    // The flag is set only when the count reaches exactly 0; a negative count never sets it.
    if (!edir->m_allDisconnected.load() && edir->m_connected == 0) {
        KA_LOG_INFO("All eDirectory clients disconnected!\r\n");
        edir->m_allDisconnected.store(1);
    }
    return 0;
}

// ---- timer ------------------------------------------------------------------------------------

bool KaEdirCountdownTick(uint32_t& counter, uint32_t length, bool allDisconnected)
{
    // Any tick with a client connected, or a time-out of 0, rewinds the countdown. With length 3
    // and every client down: counter 3→2, 2→1, then the third tick returns true and reloads 3, so
    // expiry needs length consecutive disconnected ticks.
    if (!allDisconnected || length == 0) {
        counter = length;
        return false;
    }
    if (counter <= 1) {
        counter = length;
        return true;
    }
    --counter;
    return false;
}

void KaEdirTimerThread(CKaEdir* edir)
{
    uint32_t counter = edir->m_countdownTicks;
    for (;;) {
        // Returns when stopped; any result other than a time-out also ends the thread, and with it
        // all expiry and status resending.
        uint32_t rc = edir->m_evTimerStop->Wait(KA_EDIR_TICK_MS);
        if (rc == WAIT_OBJECT_0)
            return;
        if (rc != WAIT_TIMEOUT) {
            KA_LOG_ERROR("Edir Timer thread wait return %d with error %d!\r\n", static_cast<int>(rc),
                         static_cast<int>(GetLastError()));
            return;
        }
        // The flag is read without the lock; KaEdirExpireDisconnected checks the count again under
        // m_lock.
        if (KaEdirCountdownTick(counter, edir->m_countdownTicks, edir->m_allDisconnected.load() != 0))
            KaEdirExpireDisconnected(edir);
        // exchange consumes the request, so several requests between two ticks cause a single
        // round of posts; posting runs on a copy of the list, outside the lock.
        if (edir->m_statusResend.exchange(0) != 0) {
            // The clients are appended while this thread already runs.
            std::vector<KaEdirClient*> clients;
            {
                std::lock_guard<CriticalSection> guard(edir->m_lock);
                clients = edir->m_clients;
            }
            for (KaEdirClient* c : clients)
                KaEdirPostStatus(c);
        }
    }
}

// ---- user map ---------------------------------------------------------------------------------

int KaEdirAddUser(CKaEdir* edir, const std::vector<uint32_t>& addrs, std::string& name,
                  const char* loginTime, uint32_t serverIndex, uint32_t threadId)
{
    CKaService* svc = g_pKaService;
    if (edir == nullptr || svc == nullptr || loginTime == nullptr)
        return -1;
    // Lowercased in place, so the caller's string changes and every lookup in m_users uses the
    // lowercase name.
    qrv_utf8_lowercase(name.data(), name.size());
    if (svc->IsIgnoredUser(name.c_str()) != 0) {
        KA_LOG_DEBUG("User %s is in ignore user list.\r\n", name.c_str());
        return -1;
    }
    uint32_t t = 0;
    // -1 means the text could not be parsed; any other non-zero result means the time is out of
    // range. Both drop the entry.
    int rc = KaEdirParseLoginTime(loginTime, &t);
    if (rc == -1) {
        KA_LOG_ERROR("login time %s format error.\r\n", loginTime);
        return -1;
    }
    if (rc != 0) {
        KA_LOG_ERROR("login time %s range error.\r\n", loginTime);
        return -1;
    }

    CUserIpMap& map = svc->m_userIpMap;
    std::string errors;
    // Held across the map updates, so RemoveUser and expiry cannot run between this record update
    // and its mappings; the map's own lock, where taken in this file, always comes after m_lock.
    std::lock_guard<CriticalSection> guard(edir->m_lock);
    // The record first: an entry older than it (from a replica that lags) adds no mapping, since
    // the record would not hold its addresses and the user's later logout could never delete
    // them.
    std::vector<uint32_t> removed;
    KaEdirUserMap::Update update;
    try {
        update = edir->m_users.Apply(name, addrs, t, serverIndex, &removed);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        KaCheckFailed("pUserItem", __LINE__);
        return -1;
    }
    if (update == KaEdirUserMap::Update::Older) {
        KA_LOG_DEBUG("Entry of user %s (time %s) is older than the one already read; its addresses are not mapped.\r\n",
                     name.c_str(), loginTime);
        return 0;
    }
    // An address of 0 is skipped; the others are formatted and parsed again into the service's
    // address type for the include-list check.
    for (uint32_t a : addrs) {
        if (a == 0)
            continue;
        const std::string text = KaEdirFormatAddress(a);
        KaIpAddr parsed;
        if (ParseIpAddress(text.c_str(), &parsed) != 0 || svc->IsAddressIncluded(parsed) == 0) {
            KA_LOG_DEBUG("EDirectory IP %s is not in include list.\r\n", text.c_str());
            continue;
        }
        uint32_t added = 0;
        map.AddEntry(text.c_str(), name.c_str(), std::string(), t, 0, KA_OWNER_EDIR, &added, threadId,
                     errors, serverIndex, 0, 1, nullptr);
    }
    // Addresses the record reported as dropped are deleted from the map as eDirectory entries of
    // this user.
    for (uint32_t a : removed)
        map.AddDelEntry(KaEdirFormatAddress(a).c_str(), name.c_str(), KA_OWNER_EDIR, errors, 0, 1);
    if (update == KaEdirUserMap::Update::Added)
        KA_LOG_DEBUG("User %s is added (ip: %s, number %d, time: %s).\r\n", name.c_str(),
                     KaEdirFormatAddress(addrs.back()).c_str(), static_cast<int>(addrs.size()), loginTime);
    return 0;
}

void CKaEdir::RemoveUser(const char* address, const char* name)
{
    in_addr parsed;
    // Anything that is not a dotted IPv4 address, or a null argument, is ignored without logging.
    if (address == nullptr || name == nullptr || inet_pton(AF_INET, address, &parsed) != 1)
        return;
    uint32_t addr;
    memcpy(&addr, &parsed, sizeof addr);  // network order: first byte = first octet, as stored
    std::lock_guard<CriticalSection> guard(m_lock);
    const KaEdirUserItem* item = m_users.Find(name);
    // Only an address that the user's record holds is removed; others leave the record unchanged.
    if (item == nullptr || std::find(item->m_addrs.begin(), item->m_addrs.end(), addr) == item->m_addrs.end())
        return;
    // The table's lock was left before this call: an entry read meanwhile may have made the
    // mapping again, and then the address stays in the record that stands for it.
    if (CKaService* svc = g_pKaService) {
        uint8_t key[QRV_CACHE_KEY_LEN];
        // Taken while m_lock is held, the same order as in expiry.
        std::lock_guard<CriticalSection> table(svc->m_userIpMap.m_lock);
        CUserIpItem* mapping = qrv_prefix_from_address(key, address) == 0
                                   ? svc->m_userIpMap.CacheLookup(key, 1, 0)
                                   : nullptr;
        if (mapping != nullptr && mapping->m_ownerType == KA_OWNER_EDIR && name == mapping->Name())
            return;
    }
    KA_LOG_DEBUG("Removing user %s, ip %s, from eDirectory user map\r\n", name, address);
    m_users.RemoveAddress(name, addr);
}

// ---- expiry -----------------------------------------------------------------------------------

int KaEdirExpireDisconnected(CKaEdir* edir)
{
    CKaService* svc = g_pKaService;
    if (svc == nullptr)
        return -1;
    std::lock_guard<CriticalSection> guard(edir->m_lock);
    if (edir->m_connected > 0) {
        // A client connected between the last tick and this lock: nothing has expired.
        edir->m_allDisconnected.store(0);
        return 0;
    }
    CUserIpMap& map = svc->m_userIpMap;
    // Time of the deletions passed to the change table.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    uint32_t expired = 0;
    {
        std::lock_guard<CriticalSection> table(map.m_lock);
        // The user cache first, then the machine cache; a missing cache is skipped.
        for (int isUser : {1, 0}) {
            qrv_cache* cache = isUser ? map.m_cache : map.m_machineCache;
            if (cache == nullptr)
                continue;
            // The keys are gathered first: deleting while walking would pull the walk's node away.
            std::vector<std::array<uint8_t, QRV_CACHE_KEY_LEN>> keys;
            for (qrv_cache_node* n = cache->m_oldest; n != nullptr; n = n->m_newer) {
                auto* item = static_cast<CUserIpItem*>(n->m_value);
                if (item == nullptr) {
                    KA_LOG_ERROR("NULL pointer from m_cache\r\n");
                    continue;
                }
                if (item->m_ownerType != KA_OWNER_EDIR)
                    continue;
                std::array<uint8_t, QRV_CACHE_KEY_LEN> key;
                memcpy(key.data(), qrv_cache_node_key(n), QRV_CACHE_KEY_LEN);
                keys.push_back(key);
            }
            for (const auto& key : keys) {
                // Looked up again by key, since the walk only gathered keys.
                CUserIpItem* item = map.CacheLookup(key.data(), isUser, 0);
                if (item == nullptr)
                    continue;
                // The copy keeps the entry's data for the change table after the item itself is
                // deleted below.
                CUserIpItem* copy = new (std::nothrow) CUserIpItem(*item);
                if (!KA_CHECK(copy))
                    continue;
                if (qrv_cache_delete(cache, key.data(), QRV_CACHE_KEY_LEN) != 0) {
                    // Still in the table, so the entry stays alive with it.
                    KA_LOG_ERROR("qrv_cache_delete failed for %s %s\r\n", item->Address().c_str(),
                                 item->Name());
                    delete copy;
                    continue;
                }
                delete item;
                // The change pass announces the deletion, with the address, to the firewalls.
                const std::string address = copy->Address();
                map.AddToChangeTable(address.c_str(), 1, isUser, now, copy, 0);
                ++expired;
            }
        }
    }
    // Every eDirectory mapping is gone, so the per-user records go too.
    edir->m_users.Clear();
    // Cleared here; since the count is still 0, no later disconnect can set it again, so another
    // expiry waits until a client connects and every client disconnects again.
    edir->m_allDisconnected.store(0);
    KA_LOG_INFO("%u eDirectory mappings expired after every eDirectory client lost its connection.\r\n",
                expired);
    return 0;
}
