#pragma once
// CUserIpMap: the mapping table. Which user, and which computer account, works at which IP
// address: a user table and a machine table (bounded LRU caches keyed by the 16-byte address),
// and a change table of the addresses whose mapping was added or deleted since the last change
// pass, from which the firewalls learn every change.
//
// The service object holds one table; the syslog listener makes further ones as staging tables
// (no file names). Producers call AddEntry and AddDelEntry from any thread.
#include "KaService/MappingTable/AddressText.h"
#include "KaService/MappingTable/ChangeTable.h"
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"
#include "common/runtime/qrv_cache.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class CDevConnection;
class CMsgUids;
struct qrv_obj;

// Owner types of a mapping.
enum KaOwnerType : uint32_t {
    KA_OWNER_EDIR = 0,
    KA_OWNER_XMLAPI = 1,
    KA_OWNER_AD = 2,
    KA_OWNER_SYSLOG = 3,
    KA_OWNER_NONE = 4,  // a fresh entry; in a delete request: any owner
};

// Flag of a mapping learned or confirmed by probing the client.
constexpr uint16_t KA_ENTRY_FLAG_PROBED = 2;

// Entries per table of the service's mapping table.
constexpr int32_t KA_USER_IP_MAP_SIZE = 524288;
// Addresses the machine change list takes for new change items.
constexpr size_t KA_MACHINE_CHG_LIST_MAX = 51200;
// Longest user name an XML API login may carry.
constexpr uint32_t KA_XMLAPI_MAX_NAME = 63;
// Passes after which a pending update message goes out even when not full.
constexpr uint32_t KA_CHG_PASSES_PER_MSG = 10;
// Age in seconds up to which a saved map file is loaded.
constexpr uint32_t KA_MAP_FILE_MAX_AGE = 300;

// One mapping, owned by its table. It fits 56 bytes (one 64-byte heap block), as the table holds
// hundreds of thousands: the address as its 4 or 16 bytes when its text is their usual text, and
// the name inline behind them when it fits; otherwise one heap block holds both texts.
class CUserIpItem {
public:
    CUserIpItem()
    {
        m_inline[0] = '\0';
        m_inline[1] = '\0';
    }
    ~CUserIpItem() { FreeTexts(); }
    CUserIpItem(const CUserIpItem& other);
    CUserIpItem& operator=(const CUserIpItem& other);

    // The address text as it was received.
    std::string Address() const;
    void AppendAddress(std::string& out) const;
    // The name after normalisation.
    const char* Name() const;
    // Stores both texts. False when memory runs out (the texts are then left as they were).
    bool SetTexts(const char* address, const char* name);
    bool SetName(const char* name) { return SetTexts(Address().c_str(), name); }

    uint32_t m_timestamp = 0;     // login time, seconds since 1970
    uint32_t m_timeout = 0;       // seconds after the timestamp; 0 = never expires
    uint32_t m_serverIndex = 0;
    uint32_t m_announceTime = 0;
    uint16_t m_ownerType = KA_OWNER_NONE;
    uint16_t m_flags = 0;

    // Timeout 0 never expires; sums in 64 bits so a huge timeout never wraps to "expired".
    bool IsExpired(uint64_t now) const
    {
        return m_timeout != 0 && now >= static_cast<uint64_t>(m_timestamp) + m_timeout;
    }
    // The timeout that goes out to the firewalls: 0 for eDirectory mappings.
    uint32_t SentTimeout() const { return m_ownerType == KA_OWNER_EDIR ? 0 : m_timeout; }

private:
    static constexpr uint8_t kHeap = 0xFF;  // m_form: both texts in a heap block, "address\0name\0"
    static constexpr size_t kInline = 34;

    void FreeTexts();
    char* Heap() const
    {
        char* heap;
        memcpy(&heap, m_inline, sizeof(heap));
        return heap;
    }

    // KaAddrForm of the inline address, or kHeap. Inline: the address's 4 or 16 bytes, or for
    // KA_ADDR_TEXT the address text with its NUL, then the name with its NUL. kHeap: the address
    // of the heap block in the first bytes (kept unaligned, so the item stays 56 bytes).
    uint8_t m_form = KA_ADDR_TEXT;
    char m_inline[kInline];
};
static_assert(sizeof(CUserIpItem) <= 56, "a mapping fills one 64-byte heap block");

// What a table send copies out of an entry while it holds the lock, to compose and write after.
struct KaUidRecord {
    std::string m_address;
    std::string m_name;
    uint32_t m_timestamp;
    uint32_t m_timeout;
    uint32_t m_isUser;
    uint32_t m_isAdd;
};

class CUserIpMap {
public:
    CUserIpMap() = default;
    ~CUserIpMap();
    CUserIpMap(const CUserIpMap&) = delete;
    CUserIpMap& operator=(const CUserIpMap&) = delete;

    // A new, constructed table (staging tables), or null.
    static CUserIpMap* CreateInstance();

    // Names are full paths (empty: that file is never written). alloc null keeps the previous
    // statistics record. size: entries per table; buckets are a quarter of it. 0, or -1.
    int Init(std::string userMapFile, std::string machineMapFile, std::string counterFile,
             qrv_alloc_stats* alloc, int32_t size);
    // Frees every entry, change item and pending update; called once before destruction.
    void Cleanup();

    // The entry of a 16-byte key in the user table (isUser) or machine table, or null. The
    // caller holds m_lock.
    CUserIpItem* CacheLookup(const uint8_t* key, int isUser, int touch);

    // Stores or updates the mapping of an address. timestamp 0 = now; timeout in seconds.
    // errors collects XML API error entries. takeLock 0 when the caller holds m_lock.
    // 0 stored, updated or left as it was; -1 refused or out of memory; the insert's negative
    // code when the insert failed.
    int AddEntry(const char* address, const char* name, std::string domain, uint32_t timestamp,
                 uint32_t timeout, uint16_t ownerType, uint32_t* added, uint32_t threadId,
                 std::string& errors, uint32_t serverIndex, uint16_t flags, int takeLock,
                 qrv_obj* hipReport);
    // Deletes the mapping of address when it belongs to name and to ownerType (4 = any).
    // 0 deleted, -1 otherwise. With notifyEdir, a deleted eDirectory mapping is reported to the
    // eDirectory monitor after m_lock was left; a caller that holds m_lock passes 0.
    int AddDelEntry(const char* address, const char* name, uint16_t ownerType,
                    std::string& errors, int notifyEdir, int takeLock);

    // Records a changed address for the change pass; deletedEntry (for a delete) passes to the
    // change table, which frees it when the change is not recorded.
    void AddToChangeTable(const char* address, int isDelete, int isUser, uint32_t timestamp,
                          CUserIpItem* deletedEntry, int takeLock);
    // The change pass of the main loop; pass is the main loop's counter, which may wrap. 0, or
    // -1 when an update message cannot be made or a delete change has no entry copy.
    int ProcessChangeTables(uint32_t pass);
    // Writes the whole table to one connection. 0.
    int GetAllUids(CDevConnection* device);
    // Answers the mappings of the given addresses to one connection.
    void GetQueryUids(const std::vector<std::string>& members, CDevConnection* device);

    // Map files and the counter file.
    void SaveToFile(int isUser);
    void LoadFromFile(int isUser);
    void WriteDebugCounters();

    // Guards both tables, the change table and both change lists, and orders the writing and
    // deleting of HIP-report files with their mappings. Re-entrant. Taken after the eDirectory
    // monitor's lock, which is never taken while this one is held; taken before the domain
    // lock, the probing lock and the log lock, never after them. Never held across a network
    // write.
    kestrin::CriticalSection m_lock;

    qrv_cache* m_cache = nullptr;         // user table: key -> CUserIpItem*
    qrv_cache* m_machineCache = nullptr;  // machine table
    // The change table with the user and machine lists (the order of entry into each half).
    CUserIpChangeTable m_chgTbl;
    qrv_alloc_stats* m_alloc = nullptr;
    std::string m_userMapFile;
    std::string m_machineMapFile;
    std::string m_counterFile;
    std::atomic<uint32_t> m_lastLockBusy{0};  // when a query last gave up waiting for m_lock
    uint64_t m_machineDrops = 0;  // machine changes dropped because the list was full

    // The change pass's pending update message and the pass that made it; ready once composed
    // for the firewall link (it stays pending while the link's queue is full).
    CMsgUids* m_pendingMsg = nullptr;
    uint32_t m_pendingStartPass = 0;
    bool m_pendingReady = false;

private:
    // Frees an entry the cache evicted (with its HIP-report file).
    static void OnEvict(const uint8_t* key, void* value, void* arg);
    // Walks one half of the change table for the change pass (under m_lock). Returns false
    // when the pass must end with -1; sets full when the message is full.
    bool CollectChanges(int isUser, uint64_t now, size_t room, std::vector<KaUidRecord>& out,
                        bool& full);
    // Hands the composed pending message to the firewall link; keeps it when the link's queue
    // is full. 0.
    int PostPending();
    // Deletes an expired entry found by a send (under m_lock), recording the delete.
    void DeleteExpired(qrv_cache* table, int isUser, const uint8_t* key, const char* who);
};

// Deletes the HIP-report file of an XML API mapping's address (when the XML API server exists
// and the address is an address, so the name can never leave the folder).
void KaDeleteHipReport(const std::string& address);

// The name as the table stores it: a plain name with a domain becomes domain\\name (the domain
// normalised); the result is lower-cased.
std::string NormalizeUser_n(const char* name, const std::string& domain);
