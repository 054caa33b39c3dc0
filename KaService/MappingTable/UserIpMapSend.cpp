// The change table, the change pass and the two table sends (full table, address query).
//
// Everything that can block on a peer happens after m_lock is left: under the lock the code
// only copies what a message needs (KaUidRecord, or a table send's batch); composing (which may normalise a name through
// a domain-controller lookup) and writing to a connection follow without it.
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Service/Neighbours.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

// How long one wait for the table lock lasts before the stop event is looked at again.
constexpr uint32_t kLockPollMs = 100;
// Attempts an address query makes to get the lock, and the quiet period after giving up.
constexpr int kQueryLockAttempts = 30;
constexpr uint32_t kQueryLockBusySeconds = 60;
// Expired mappings a full-table send deletes in one hold of the table lock.
constexpr size_t kExpiredPerHold = 256;
// How many buckets ahead of its place a full-table send has the entries, and their mappings,
// fetched (a bucket holds about four entries).
constexpr uint32_t kPrefetchEntriesAhead = 16;
constexpr uint32_t kPrefetchItemsAhead = 8;

CMsgUids* NewMsg(qrv_alloc_stats* alloc)
{
    CMsgUids* msg = CMsgUids::CreateInstance();
    if (msg == nullptr)
        return nullptr;
    if (msg->Init(alloc) != 0) {
        msg->Release();
        return nullptr;
    }
    return msg;
}

int64_t ExpiredMinutes(const CUserIpItem& item, uint64_t now)
{
    return (static_cast<int64_t>(now) - item.m_timestamp - item.m_timeout) / 60;
}

KaUidRecord AddRecord(const CUserIpItem& item, int isUser)
{
    return KaUidRecord{item.Address(), item.Name(), item.m_timestamp, item.SentTimeout(),
                       static_cast<uint32_t>(isUser), 1};
}

}  // namespace

void CUserIpMap::AddToChangeTable(const char* address, int isDelete, int isUser,
                                  uint32_t timestamp, CUserIpItem* deletedEntry, int takeLock)
{
    std::unique_lock<kestrin::CriticalSection> lock(m_lock, std::defer_lock);
    if (takeLock)
        lock.lock();

    uint32_t slot = m_chgTbl.Find(address);
    if (slot == 0) {
        if (!isUser && m_chgTbl.ListSize(0) >= KA_MACHINE_CHG_LIST_MAX) {
            m_machineDrops++;
            KA_LOG_VERBOSE("Not adding ip %s to machine chgTbl as the table is full.\r\n", address);
            if (m_machineDrops % 1000 == 0)
                KA_LOG_DEBUG("Total %llu machine entries are dropped due to table overflow.\r\n",
                             static_cast<unsigned long long>(m_machineDrops));
            delete deletedEntry;
            return;
        }
        slot = m_chgTbl.Insert(address);
        if (slot == 0 || !m_chgTbl.SetHalf(slot, isUser, timestamp, isDelete != 0, deletedEntry)) {
            // Out of memory: the change is lost (SetHalf has freed the copy).
            KA_LOG_ERROR("CreateInstance failed for CUserIpChgItem\r\n");
            if (slot != 0)
                m_chgTbl.Erase(slot);
            else
                delete deletedEntry;
            return;
        }
        m_chgTbl.Append(isUser, slot);
        KA_LOG_DEBUG("Adding ip to chg tbl %s for %s (is_user=%s)\r\n", address,
                     isDelete ? "Delete" : "Add", isUser ? "true" : "false");
        return;
    }

    if (m_chgTbl.IsValid(slot, isUser)) {
        const uint32_t halfTimestamp = m_chgTbl.Timestamp(slot, isUser);
        if (timestamp < halfTimestamp) {
            KA_LOG_VERBOSE("Not adding ip %s to chgTbl as timestamp %d is older than %d\r\n",
                           address, static_cast<int>(timestamp), static_cast<int>(halfTimestamp));
            delete deletedEntry;
            return;
        }
        const bool wasDelete = m_chgTbl.IsDelete(slot, isUser);
        if (wasDelete != (isDelete != 0))
            KA_LOG_DEBUG("Changing ip %s from %s to %s and timestamp from %d to %d chgTbl\r\n",
                         address, wasDelete ? "Delete" : "Add", isDelete ? "Delete" : "Add",
                         static_cast<int>(halfTimestamp), static_cast<int>(timestamp));
        m_chgTbl.SetHalf(slot, isUser, timestamp, isDelete != 0, deletedEntry);
        return;
    }
    if (m_chgTbl.SetHalf(slot, isUser, timestamp, isDelete != 0, deletedEntry))
        m_chgTbl.Append(isUser, slot);
}

bool CUserIpMap::CollectChanges(int isUser, uint64_t now, size_t room,
                                std::vector<KaUidRecord>& out, bool& full)
{
    bool ok = true;
    for (uint32_t slot; (slot = m_chgTbl.Head(isUser)) != 0;) {
        KaUidRecord record{};
        bool haveRecord = false;
        if (m_chgTbl.IsDelete(slot, isUser)) {
            const CUserIpItem* deleted = m_chgTbl.Deleted(slot, isUser);
            if (deleted == nullptr) {
                // A delete without its entry copy cannot be announced; it is dropped so that it
                // does not block every later pass, and the pass reports the failure.
                kestrin::SetLastError(kestrin::ERROR_INVALID_DATA);
                KaCheckFailed("pItem", __LINE__);
                ok = false;
            } else {
                record = KaUidRecord{deleted->Address(), deleted->Name(), deleted->m_timestamp, 0,
                                     static_cast<uint32_t>(isUser), 0};
                haveRecord = true;
            }
        } else {
            uint8_t key[QRV_CACHE_KEY_LEN];
            CUserIpItem* entry = nullptr;
            if (m_chgTbl.Key(slot, key))
                entry = CacheLookup(key, isUser, 1);
            if (entry != nullptr && !entry->IsExpired(now)) {
                record = AddRecord(*entry, isUser);
                KA_LOG_DEBUG("UserIpMap: IP (%s) Username (%s) queued for xmission to firewall\r\n",
                             m_chgTbl.Address(slot).c_str(), record.m_name.c_str());
                haveRecord = true;
            } else if (entry == nullptr) {
                if (isUser)
                    KA_LOG_INFO("IP (%s) cannot be found in the user map table\r\n",
                                m_chgTbl.Address(slot).c_str());
                else
                    KA_LOG_INFO("IP (%s) cannot be found in the machine map table\r\n",
                                m_chgTbl.Address(slot).c_str());
            }
        }
        if (haveRecord) {
            if (out.size() >= room) {
                // The message is full: this address stays first for the next pass.
                full = true;
                break;
            }
            out.push_back(std::move(record));
        }

        m_chgTbl.PopHead(isUser);
        m_chgTbl.ClearHalf(slot, isUser);
        if (!m_chgTbl.IsValid(slot, isUser ? 0 : 1))
            m_chgTbl.Erase(slot);
    }
    return ok;
}

int CUserIpMap::ProcessChangeTables(uint32_t pass)
{
    // A message the firewall link refused for a full queue goes again before anything new:
    // changes meanwhile wait in the change table, where a newer change of an address replaces
    // the older one.
    if (m_pendingMsg != nullptr && m_pendingReady)
        return PostPending();

    std::vector<KaUidRecord> records;
    bool full = false;
    bool ok = true;
    {
        std::lock_guard<kestrin::CriticalSection> guard(m_lock);
        uint64_t now = static_cast<uint64_t>(time(nullptr));
        KA_LOG_VERBOSE("Working on User chg tbl, cnt=%d\n\r\n", static_cast<int>(m_chgTbl.ListSize(1)));
        if (m_pendingMsg == nullptr && (m_chgTbl.ListSize(1) != 0 || m_chgTbl.ListSize(0) != 0)) {
            m_pendingMsg = NewMsg(m_alloc);
            if (m_pendingMsg == nullptr) {
                kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
                KaCheckFailed("pMU", __LINE__);
                return -1;
            }
            m_pendingStartPass = pass;
        }
        if (m_pendingMsg != nullptr) {
            size_t held = static_cast<size_t>(m_pendingMsg->GetAddCount() +
                                              m_pendingMsg->GetDelCount());
            size_t room = held < CMsgUids::kMaxEntries ? CMsgUids::kMaxEntries - held : 0;
            ok = CollectChanges(1, now, room, records, full);
            if (!full) {
                KA_LOG_VERBOSE("Working on Machine chg tbl, cnt=%d\n\r\n",
                               static_cast<int>(m_chgTbl.ListSize(0)));
                ok = CollectChanges(0, now, room - records.size(), records, full) && ok;
            }
        }
    }

    CMsgUids* msg = m_pendingMsg;
    if (msg == nullptr)
        return ok ? 0 : -1;
    for (const KaUidRecord& r : records)
        msg->AddEntry(r.m_address.c_str(), r.m_name.c_str(), r.m_timestamp, r.m_timeout,
                      static_cast<int>(r.m_isAdd), static_cast<int>(r.m_isUser));
    // Unsigned arithmetic: the pass counter wraps, and the message still goes out ten passes
    // after the one that made it.
    if (full || pass - m_pendingStartPass >= KA_CHG_PASSES_PER_MSG) {
        // A message that failed to compose is dropped, never posted half-made.
        if (msg->Compose() != 0) {
            m_pendingMsg = nullptr;
            msg->Release();
        } else {
            m_pendingReady = true;
            PostPending();
        }
    }
    return ok ? 0 : -1;
}

int CUserIpMap::PostPending()
{
    CMsgUids* msg = m_pendingMsg;
    CDevLinkPost* link = g_pDevLinkPost.load();
    if (link != nullptr && link->SendUids(msg) == -1)
        return 0;  // the queue is full: kept for the next pass
    if (link == nullptr)
        msg->Release();
    m_pendingMsg = nullptr;
    m_pendingReady = false;
    return 0;
}

void CUserIpMap::DeleteExpired(qrv_cache* table, int isUser, const uint8_t* key, const char* who)
{
    CUserIpItem* item = CacheLookup(key, isUser, 0);
    if (item == nullptr)
        return;
    CUserIpItem* copy = new (std::nothrow) CUserIpItem(*item);
    if (copy == nullptr) {
        KA_LOG_ERROR("%s: Failed to allocate a UserIp map item for, IP %s(name %s)\r\n", who,
                     item->Address().c_str(), item->Name());
        return;
    }
    if (qrv_cache_delete(table, key, QRV_CACHE_KEY_LEN) != 0) {
        KA_LOG_ERROR("%s: Failed to delete, IP %s(name %s)\r\n", who, item->Address().c_str(),
                     item->Name());
        delete copy;
        return;
    }
    delete item;
    if (copy->m_ownerType == KA_OWNER_XMLAPI)
        KaDeleteHipReport(copy->Address());
    std::string address = copy->Address();
    AddToChangeTable(address.c_str(), 1, isUser, static_cast<uint32_t>(time(nullptr)), copy, 0);
}

namespace {

// Composes and writes a full message, then empties it for the next entries: a table send
// fills and writes the one message it made over and over. Returns the adds written; a message
// that failed to compose is not written.
uint32_t WriteAndClear(CMsgUids* msg, CDevConnection* device)
{
    uint32_t adds = 0;
    if (msg->Compose() == 0) {
        device->WriteMsg(msg->GetMsg());
        adds = static_cast<uint32_t>(msg->GetAddCount());
    }
    msg->Clear();
    return adds;
}

// The adds a table send copies out of the table under the lock, to compose after it. The texts
// of a batch share one buffer that keeps its room from batch to batch, so copying a mapping out
// makes no allocation.
class UidBatch {
public:
    void Clear()
    {
        m_texts.clear();
        m_adds.clear();
    }
    // address: the text to answer under, when not the mapping's own.
    void Add(const CUserIpItem& item, int isUser, const char* address = nullptr)
    {
        const size_t addressAt = m_texts.size();
        if (address != nullptr)
            m_texts.append(address);
        else
            item.AppendAddress(m_texts);
        m_texts.push_back('\0');
        const size_t nameAt = m_texts.size();
        m_texts.append(item.Name());
        m_texts.push_back('\0');
        m_adds.push_back(Add_{addressAt, nameAt, item.m_timestamp, item.SentTimeout(), isUser});
    }
    bool Empty() const { return m_adds.empty(); }

    // Adds the batch to the message, writing it each time it holds 31 entries. False when the
    // send must end (an entry could not be added to an empty message).
    bool Feed(CMsgUids* msg, CDevConnection* device, uint32_t& sent, const char* addFailed) const
    {
        for (const Add_& a : m_adds) {
            const char* address = m_texts.data() + a.m_addressAt;
            const char* name = m_texts.data() + a.m_nameAt;
            const int rc = msg->AddEntry(address, name, a.m_timestamp, a.m_timeout, 1, a.m_isUser);
            if (rc == 0 || rc == CMsgUids::kRefused)  // a refused entry is logged and left out
                continue;
            sent += WriteAndClear(msg, device);
            if (msg->AddEntry(address, name, a.m_timestamp, a.m_timeout, 1, a.m_isUser) != 0) {
                KA_LOG_ERROR(addFailed, name);
                return false;
            }
        }
        return true;
    }

private:
    struct Add_ {
        size_t m_addressAt;
        size_t m_nameAt;
        uint32_t m_timestamp;
        uint32_t m_timeout;
        int m_isUser;
    };
    std::string m_texts;
    std::vector<Add_> m_adds;
};

}  // namespace

int CUserIpMap::GetAllUids(CDevConnection* device)
{
    uint64_t start = static_cast<uint64_t>(time(nullptr));
    uint32_t sent = 0;
    CMsgUids* msg = NewMsg(m_alloc);
    if (msg == nullptr) {
        KA_LOG_ERROR("UserIpMap: Unable to allocate msg uids @1\r\n");
    } else {
        struct Noted {
            int isUser;
            uint8_t key[QRV_CACHE_KEY_LEN];
        };
        // A deque, so that noting one more under the lock never moves all noted so far.
        std::deque<Noted> expired;
        UidBatch records;
        bool stopped = false;
        for (int isUser = 1; isUser >= 0 && !stopped; --isUser) {
            qrv_cache* table = isUser ? m_cache : m_machineCache;
            if (table == nullptr)
                continue;
            // The bucket array never changes size, so a bucket index (in the table's iteration
            // order) keeps the walk's place while the lock is free; no entry is held between
            // two holds of the lock.
            uint32_t nbuckets = qrv_hash_order_buckets(table->m_table);
            for (uint32_t b = 0; b < nbuckets && !stopped; ++b) {
                while (!m_lock.TryEnterFor(kLockPollMs)) {
                    if (device->IsStopSignalled()) {
                        KA_LOG_INFO("%s:Got all stop event while waiting for cache lock for "
                                    "device thread no %d\r\n",
                                    "CUserIpMap::LockCriticalSection", device->GetSlot());
                        stopped = true;
                        break;
                    }
                }
                if (stopped)
                    break;
                // Empty buckets are passed over within this hold of the lock, which then
                // covers the one bucket with entries that follows them.
                qrv_hash_iter it;
                qrv_hash_iter_seek(&it, table->m_table, b);
                if (it.m_entry == nullptr) {
                    m_lock.Leave();
                    break;
                }
                b = it.m_bucket;
                // Each entry and its mapping are a cache miss of their own: the entries of the
                // buckets a little ahead, and the mappings of those a little less far ahead
                // (whose entries have arrived by then), are asked for now, while the lock is held.
                qrv_cache_prefetch_entries(table, b + kPrefetchEntriesAhead);
                qrv_cache_prefetch_values(table, b + kPrefetchItemsAhead, sizeof(CUserIpItem));
                uint64_t now = static_cast<uint64_t>(time(nullptr));
                records.Clear();
                while (it.m_entry != nullptr && it.m_bucket == b) {
                    qrv_cache_node* node = qrv_cache_entry_node(qrv_hash_iter_next(&it));
                    auto* item = static_cast<CUserIpItem*>(node->m_value);
                    if (item == nullptr)
                        continue;
                    if (item->IsExpired(now)) {
                        KA_LOG_DEBUG("IP %s for %s expired %d minutes ago. Delete it.\r\n",
                                     item->Address().c_str(), item->Name(),
                                     static_cast<int>(ExpiredMinutes(*item, now)));
                        Noted n{isUser, {}};
                        memcpy(n.key, qrv_cache_node_key(node), QRV_CACHE_KEY_LEN);
                        expired.push_back(n);
                        continue;
                    }
                    records.Add(*item, isUser);
                }
                m_lock.Leave();

                if (!records.Feed(msg, device, sent,
                                  "UserIpMap->GetAllUids: Failed to add item for username %s\r\n")) {
                    stopped = true;
                } else if (device->IsStopSignalled()) {
                    KA_LOG_INFO("Detected a stop event for device thread %d\r\n", device->GetSlot());
                    stopped = true;
                }
            }
        }
        if (!stopped) {
            if (msg->GetAddCount() > 0)
                sent += WriteAndClear(msg, device);
            // A batch of deletions per hold of the lock: after a wave of time-outs they are many,
            // and producers and the change pass run between the batches.
            for (size_t at = 0; at < expired.size();) {
                {
                    std::lock_guard<kestrin::CriticalSection> guard(m_lock);
                    const uint64_t now = static_cast<uint64_t>(time(nullptr));
                    const size_t end = std::min(expired.size(), at + kExpiredPerHold);
                    for (; at < end; ++at) {
                        const Noted& n = expired[at];
                        // A login may have refreshed the mapping since it was noted.
                        CUserIpItem* item = CacheLookup(n.key, n.isUser, 0);
                        if (item != nullptr && item->IsExpired(now))
                            DeleteExpired(n.isUser ? m_cache : m_machineCache, n.isUser, n.key,
                                          "CUserIpMap::GetAllUids");
                    }
                }
                // The thread the release woke needs a moment to run and take the lock: the next
                // batch would otherwise take it first, batch after batch.
                if (at < expired.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        msg->Release();
    }
    KA_LOG_DEBUG("Kestrin Mapping get all sent %d entries to deivce %s:%s for device thread %d, "
                 "took %u seconds\r\n",
                 static_cast<int>(sent), device->GetPeerAddress(), device->GetPeerPort(),
                 device->GetSlot(), static_cast<unsigned>(time(nullptr) - start));
    return 0;
}

void CUserIpMap::GetQueryUids(const std::vector<std::string>& members, CDevConnection* device)
{
    uint32_t now32 = static_cast<uint32_t>(time(nullptr));
    uint32_t sent = 0;
    int attemptsLeft = kQueryLockAttempts;
    while (!m_lock.TryEnterFor(kLockPollMs)) {
        if (static_cast<uint32_t>(time(nullptr)) - m_lastLockBusy < kQueryLockBusySeconds) {
            KA_LOG_DEBUG("%s: UserMap Lock unavailable for thread %d, ignore for 60s\r\n",
                         "CUserIpMap::GetQueryUids", device->GetSlot());
            return;
        }
        if (device->IsStopSignalled()) {
            KA_LOG_INFO("%s: Get-all stopped while waiting for table for device thread %d\r\n",
                        "CUserIpMap::GetQueryUids", device->GetSlot());
            return;
        }
        if (--attemptsLeft <= 0) {
            KA_LOG_DEBUG("%s: Unable to acquire lock to process ips\r\n", "CUserIpMap::GetQueryUids");
            m_lastLockBusy = static_cast<uint32_t>(time(nullptr));
            return;
        }
    }

    UidBatch records;
    std::vector<std::string> unknown;
    {
        std::lock_guard<kestrin::CriticalSection> guard(m_lock, std::adopt_lock);
        uint64_t now = now32;
        for (const std::string& address : members) {
            uint8_t key[QRV_CACHE_KEY_LEN];
            CUserIpItem* item = nullptr;
            if (qrv_prefix_from_address(key, address.c_str()) == 0)
                item = CacheLookup(key, 1, 1);
            if (item == nullptr) {
                unknown.push_back(address);
            } else if (item->IsExpired(now)) {
                KA_LOG_DEBUG("IP %s for %s expired %d minutes ago. Deleting it.\r\n",
                             item->Address().c_str(), item->Name(),
                             static_cast<int>(ExpiredMinutes(*item, now)));
                DeleteExpired(m_cache, 1, key, "CUserIpMap::GetQueryUids");
            } else {
                // Answered under the address text that was asked.
                records.Add(*item, 1, address.c_str());
            }
        }
    }

    // Probing queues the address only; it is asked after the table lock is left.
    if (g_pAD != nullptr) {
        for (const std::string& address : unknown)
            KaADProbeIp(address.c_str());
    }

    CMsgUids* msg = NewMsg(m_alloc);
    if (msg == nullptr) {
        KA_LOG_ERROR("UserIpMap->GetQueryUids: Unable to allocate msg uids @1\r\n");
        return;
    }
    if (records.Feed(msg, device, sent,
                     "UserIpMap->GetQueryUids: Failed to add item for username %s\r\n") &&
        msg->GetAddCount() > 0)
        sent += WriteAndClear(msg, device);
    KA_LOG_DEBUG("Device thread %d sent %d user IP mapping entries\r\n", device->GetSlot(),
                 static_cast<int>(sent));
    msg->Release();
}
