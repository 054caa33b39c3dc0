// The mapping table: its entries, creation and release, lookups and the two producer
// operations with their checks.
#include "KaService/MappingTable/UserIpMap.h"

#include "KaService/Service/IncExcNet.h"
#include "KaService/Service/KaService.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Monitors/NameNormalize.h"
#include "KaService/Service/Neighbours.h"
#include "KaService/XmlApi/XmlApiError.h"
#include "KaService/XmlApi/XmlApiRequests.h"
#include "common/platform/Files.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"

#include <cstring>
#include <ctime>
#include <new>

// Copies every field; an inline item is copied byte for byte, while a heap item gets its own new
// block, so the two items never share a block.
CUserIpItem::CUserIpItem(const CUserIpItem& other)
    : m_timestamp(other.m_timestamp),
      m_timeout(other.m_timeout),
      m_serverIndex(other.m_serverIndex),
      m_announceTime(other.m_announceTime),
      m_ownerType(other.m_ownerType),
      m_flags(other.m_flags),
      m_form(other.m_form)
{
    if (m_form != kHeap) {
        memcpy(m_inline, other.m_inline, kInline);
        return;
    }
    // The copy of a mapping's texts: out of memory, it is left with empty texts.
    const char* from = other.Heap();
    // The heap block holds "address\0name\0": a 9-character address and a 40-character name give
    // 10 + 41 = 51 bytes to copy.
    const size_t addressLen = strlen(from) + 1;
    const size_t size = addressLen + strlen(from + addressLen) + 1;
    char* heap = new (std::nothrow) char[size];
    if (heap != nullptr) {
        memcpy(heap, from, size);
        // The block pointer goes into the first bytes of m_inline through memcpy, since that
        // storage is unaligned.
        memcpy(m_inline, &heap, sizeof(heap));
    } else {
        // Falls back to the text form with an empty address and an empty name, the same state
        // FreeTexts leaves.
        m_form = KA_ADDR_TEXT;
        m_inline[0] = '\0';
        m_inline[1] = '\0';
    }
}

// Builds the full copy, including any new heap block, before freeing this item's texts, so a
// failed allocation inside the copy never loses data that is still needed.
CUserIpItem& CUserIpItem::operator=(const CUserIpItem& other)
{
    if (this != &other) {
        CUserIpItem copy(other);
        FreeTexts();
        m_timestamp = copy.m_timestamp;
        m_timeout = copy.m_timeout;
        m_serverIndex = copy.m_serverIndex;
        m_announceTime = copy.m_announceTime;
        m_ownerType = copy.m_ownerType;
        m_flags = copy.m_flags;
        m_form = copy.m_form;
        // The copy's block pointer moves into this item's storage along with the inline bytes.
        memcpy(m_inline, copy.m_inline, kInline);
        // The texts now belong to this item.
        copy.m_form = KA_ADDR_TEXT;
    }
    return *this;
}

// Frees the heap block only in heap form, then leaves the item in the text form with two empty
// strings. The destructor relies on this reset, and so do both setters.
void CUserIpItem::FreeTexts()
{
    if (m_form == kHeap)
        delete[] Heap();
    m_form = KA_ADDR_TEXT;
    m_inline[0] = '\0';
    m_inline[1] = '\0';
}

std::string CUserIpItem::Address() const
{
    // The text and heap forms keep the address as received, so it is returned directly; other
    // forms hold packed bytes.
    if (m_form == kHeap || m_form == KA_ADDR_TEXT)
        return m_form == kHeap ? Heap() : m_inline;
    // KaUnpackAddress writes into this stack buffer; the returned std::string is built from it
    // before the buffer goes out of scope.
    char text[KA_ADDR_TEXT_MAX];
    return KaUnpackAddress(static_cast<KaAddrForm>(m_form),
                           reinterpret_cast<const uint8_t*>(m_inline), text);
}

// Works like Address but appends straight to out, so no temporary string is built.
void CUserIpItem::AppendAddress(std::string& out) const
{
    if (m_form == kHeap || m_form == KA_ADDR_TEXT) {
        out.append(m_form == kHeap ? Heap() : m_inline);
        return;
    }
    char text[KA_ADDR_TEXT_MAX];
    out.append(KaUnpackAddress(static_cast<KaAddrForm>(m_form),
                               reinterpret_cast<const uint8_t*>(m_inline), text));
}

const char* CUserIpItem::Name() const
{
    // In the heap and text forms the name starts one byte past the address's terminating NUL.
    if (m_form == kHeap) {
        const char* heap = Heap();
        return heap + strlen(heap) + 1;
    }
    if (m_form == KA_ADDR_TEXT)
        return m_inline + strlen(m_inline) + 1;
    // For a packed address, the form value is the byte count of that address (SetTexts uses it as
    // the size), so the name follows directly after those bytes.
    return m_inline + m_form;
}

bool CUserIpItem::SetTexts(const char* address, const char* name)
{
    // Null texts are stored as empty strings.
    if (address == nullptr)
        address = "";
    if (name == nullptr)
        name = "";
    uint8_t bytes[16];
    // KaPackAddress chooses the form: KA_ADDR_TEXT keeps the text, and any other form stores that
    // many packed bytes in bytes.
    const KaAddrForm form = KaPackAddress(address, bytes);
    const size_t nameSize = strlen(name) + 1;
    const size_t addressSize = form == KA_ADDR_TEXT ? strlen(address) + 1 : static_cast<size_t>(form);
    // Inline only when both texts fit in 34 bytes. For example, an address that packs to 4 bytes
    // plus a 10-character name needs 4 + 11 = 15 bytes and stays inline. A 16-byte address plus a
    // 20-character name needs 37 bytes and goes to the heap.
    if (addressSize + nameSize <= kInline) {
        // Made aside first: name or address may lie in this item's own heap block.
        char image[kInline];
        memcpy(image, form == KA_ADDR_TEXT ? static_cast<const void*>(address) : bytes, addressSize);
        memcpy(image + addressSize, name, nameSize);
        FreeTexts();
        memcpy(m_inline, image, addressSize + nameSize);
        m_form = form;
        return true;
    }
    // In the heap form the address is always kept as its full text, never packed.
    const size_t addressLen = strlen(address) + 1;
    char* heap = new (std::nothrow) char[addressLen + nameSize];
    // The old texts are freed only after the new block exists, so on failure the item is
    // unchanged.
    if (heap == nullptr)
        return false;
    memcpy(heap, address, addressLen);
    memcpy(heap + addressLen, name, nameSize);
    FreeTexts();
    m_form = kHeap;
    memcpy(m_inline, &heap, sizeof(heap));
    return true;
}

void KaDeleteHipReport(const std::string& address)
{
    COpenLdapIf* xmlApi = g_pOpenLdap;
    // Without the XML API server there is no reports folder, so nothing is deleted.
    if (xmlApi == nullptr)
        return;
    // Only an address names a file (a saved map or a request can hold anything else), and
    // every spelling of one address names the same file.
    std::string path = XmlApiHipReportPath(xmlApi->GetHipReportsDir(), address.c_str());
    // An empty path means the text named no file.
    if (!path.empty())
        kestrin::DeleteFile(path);
}

// A null name counts as empty.
std::string NormalizeUser_n(const char* name, const std::string& domain)
{
    std::string result = name != nullptr ? name : "";
    // The first character is never examined.
    bool hasSeparator = result.size() > 1 && result.find_first_of("\\@", 1) != std::string::npos;
    // When DomainNormalize yields nothing, "Alice" with domain "CORP" becomes "CORP\\Alice" and
    // then "corp\\alice". "alice@corp" already has a separator at index 5 and is only lower-cased.
    // "@x" has its only '@' at index 0, so it still gets the domain prefix.
    if (!hasSeparator && !domain.empty()) {
        std::string domainPart = DomainNormalize(domain);
        if (domainPart.empty())
            domainPart = domain;
        result = domainPart + "\\" + result;
    }
    // Lower-cases in place over the whole string, domain part included.
    qrv_utf8_lowercase(result.data(), result.size());
    KA_LOG_VERBOSE("NormalizeUser_n returns %s\n\r\n", result.c_str());
    return result;
}

CUserIpMap* CUserIpMap::CreateInstance()
{
    // Returns null when allocation fails; Init must still be called on the result.
    return new (std::nothrow) CUserIpMap();
}

CUserIpMap::~CUserIpMap() = default;

// This is the cache's eviction callback. It frees the evicted mapping and removes the HIP-report
// file of an XML API mapping before the item, and with it the address, is gone.
void CUserIpMap::OnEvict(const uint8_t* key, void* value, void* arg)
{
    (void)key;
    (void)arg;
    auto* item = static_cast<CUserIpItem*>(value);
    if (item == nullptr)
        return;
    if (item->m_ownerType == KA_OWNER_XMLAPI)
        KaDeleteHipReport(item->Address());
    delete item;
}

int CUserIpMap::Init(std::string userMapFile, std::string machineMapFile, std::string counterFile,
                     qrv_alloc_stats* alloc, int32_t size)
{
    m_userMapFile = std::move(userMapFile);
    m_machineMapFile = std::move(machineMapFile);
    m_counterFile = std::move(counterFile);
    if (m_userMapFile.empty())
        KA_LOG_DEBUG("UserIpMap:No filename passed\n\r\n");
    if (m_machineMapFile.empty())
        KA_LOG_DEBUG("MachineIpMap:No filename passed\n\r\n");
    if (m_counterFile.empty())
        KA_LOG_DEBUG("UserIpMap:No counter filename passed\n\r\n");

    m_machineDrops = 0;
    // A null alloc keeps whatever statistics record was set before.
    if (alloc != nullptr)
        m_alloc = alloc;

    // A non-positive size gives both tables a capacity of 0.
    uint32_t maxCount = size > 0 ? static_cast<uint32_t>(size) : 0;
    // Buckets for about as many changed addresses as one table holds, made once.
    if (!m_chgTbl.Init(maxCount / 2))
        return -1;
    // Buckets are a quarter of the size, with at least one: 524288 gives 131072, and any size
    // below 4 gives 1.
    uint32_t buckets = size >= 4 ? static_cast<uint32_t>(size >> 2) : 1;
    for (qrv_cache** table : {&m_cache, &m_machineCache}) {
        *table = qrv_cache_construct(m_alloc, maxCount, buckets, &CUserIpMap::OnEvict, this);
        // A failed cache is only logged and left null. Init still returns 0, and CacheLookup and
        // AddEntry check for the null table.
        if (*table == nullptr)
            KA_LOG_ERROR("qrv_cache_construct() failed\n\r\n");
    }
    return 0;
}

void CUserIpMap::Cleanup()
{
    // Holds m_lock so no producer can use a table while it is torn down.
    std::lock_guard<kestrin::CriticalSection> guard(m_lock);
    for (qrv_cache** table : {&m_cache, &m_machineCache}) {
        if (*table == nullptr)
            continue;
        if (qrv_hash_iter* iter = qrv_cache_iter_ll_construct(*table)) {
            // The walk deletes each stored item itself before the cache is cleared and destroyed.
            while (qrv_hash_entry* e = qrv_hash_iter_next(iter))
                delete static_cast<CUserIpItem*>(qrv_cache_entry_node(e)->m_value);
            qrv_hash_iter_destruct(iter);
        }
        qrv_cache_clear(*table);
        qrv_cache_destruct(*table);
        *table = nullptr;
    }
    m_chgTbl.Clear();
    // Drops a pending update message that was never sent and clears its ready flag.
    if (m_pendingMsg != nullptr) {
        m_pendingMsg->Release();
        m_pendingMsg = nullptr;
        m_pendingReady = false;
    }
}

CUserIpItem* CUserIpMap::CacheLookup(const uint8_t* key, int isUser, int touch)
{
    // isUser nonzero selects the user table; zero selects the machine table.
    qrv_cache* table = isUser ? m_cache : m_machineCache;
    if (table == nullptr) {
        KA_LOG_ERROR("%s: %s cache is NULL\n\r\n", "CUserIpMap::CacheLookup",
                     isUser ? "User" : "Machine");
        return nullptr;
    }
    void** value = nullptr;
    // A nonzero result means the key is absent. touch is passed to the cache unchanged: AddEntry
    // passes 1 and AddDelEntry passes 0.
    if (qrv_cache_find(table, key, &value, touch) != 0)
        return nullptr;
    return static_cast<CUserIpItem*>(*value);
}

namespace {

const char kUnwritableMapping[] = "name or address is not UTF-8 text XML allows, or holds '|', CR or LF";

bool IgnoredUser(const std::string& name)
{
    CKaService* svc = g_pKaService;
    // Without the service object no user is ignored.
    return svc != nullptr && svc->IsIgnoredUser(name.c_str()) != 0;
}

bool AddressIncluded(const KaIpAddr& addr)
{
    CKaService* svc = g_pKaService;
    // Without the service object every address counts as included.
    return svc == nullptr || svc->IsAddressIncluded(addr) != 0;
}

// Enters the lock when asked to and leaves it on every way out.
class OptionalLock {
public:
    OptionalLock(kestrin::CriticalSection& lock, int take) : m_lock(take ? &lock : nullptr)
    {
        if (m_lock != nullptr)
            m_lock->Enter();
    }
    ~OptionalLock()
    {
        if (m_lock != nullptr)
            m_lock->Leave();
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    kestrin::CriticalSection* m_lock;
};

}  // namespace

int CUserIpMap::AddEntry(const char* address, const char* name, std::string domain,
                         uint32_t timestamp, uint32_t timeout, uint16_t ownerType, uint32_t* added,
                         uint32_t threadId, std::string& errors, uint32_t serverIndex,
                         uint16_t flags, int takeLock, qrv_obj* hipReport)
{
    // Reset first, so every early return reports 0 unless set below.
    if (added != nullptr)
        *added = 0;
    // A timestamp of 0 means the current time.
    if (timestamp == 0)
        timestamp = static_cast<uint32_t>(time(nullptr));
    if (address == nullptr)
        address = "";
    if (name == nullptr)
        name = "";

    // Error details use the raw name until it has been normalised.
    std::string detail = XmlApiAttr("name", name);
    // Whatever the producer, a mapping goes into update messages and the saved maps: a name,
    // domain or address they cannot carry is refused here.
    if (!qrv_xml_name_valid(name) || !qrv_xml_name_valid(domain) || !qrv_xml_name_valid(address)) {
        KA_LOG_DEBUG("UserIpMap: mapping of IP %s for %s skipped: not UTF-8 text XML allows, or "
                     "a name holding '|', CR or LF\r\n",
                     address, name);
        XmlApiAddErrorEntry(errors, 1, kUnwritableMapping,
                            (detail + " " + XmlApiAttr("ip", address)).c_str());
        return -1;
    }
    // The length limit applies to the name as received, before any domain prefix is added.
    if (ownerType == KA_OWNER_XMLAPI && strlen(name) > KA_XMLAPI_MAX_NAME) {
        KA_LOG_DEBUG("Username %s exceeds max length of open ldap limit of %u bytes\r\n", name,
                     KA_XMLAPI_MAX_NAME);
        XmlApiAddErrorEntry(errors, 1, "Username exceeds max length of open ldap limit of ",
                            detail.c_str());
        return -1;
    }

    std::string user = NormalizeUser_n(name, domain);
    // An ignored user is refused silently, with no error entry for the producer.
    if (IgnoredUser(user)) {
        KA_LOG_DEBUG("User %s is in ignore user list.\r\n", user.c_str());
        return -1;
    }
    // A name containing '@' is also checked in its legacy NormalizeUser form, so an ignore-list
    // entry in either spelling matches.
    if (!user.empty() && user.find('@') != std::string::npos) {
        std::string legacy = NormalizeUser(name);
        if (IgnoredUser(legacy)) {
            KA_LOG_DEBUG("User %s(legacy format: %s) is in ignore user list.\r\n", user.c_str(),
                         legacy.c_str());
            return -1;
        }
    }
    if (address[0] == '\0') {
        KA_LOG_DEBUG("UserIpMap: %s is missing.\r\n", address);
        XmlApiAddErrorEntry(errors, 1, "Missing IP address", detail.c_str());
        return -1;
    }
    KaIpAddr parsed;
    if (ParseIpAddress(address, &parsed) != 0) {
        KA_LOG_DEBUG("UserIpMap: %s is not a valid IP.\r\n", address);
        XmlApiAddErrorEntry(errors, 1, (std::string(address) + " is not a valid IP.").c_str(),
                            detail.c_str());
        return -1;
    }
    // From here on, error details carry the normalised name.
    detail = XmlApiAttr("name", user.c_str()) + " " + XmlApiAttr("ip", address);
    if (!AddressIncluded(parsed)) {
        KA_LOG_DEBUG("UserIpMap: IP %s is not in include list.\r\n", address);
        XmlApiAddErrorEntry(errors, 1, "IP is not in the include list", detail.c_str());
        return -1;
    }

    // Computer account names go to the machine table, and all other names go to the user table.
    int isUser = IsComputerAccountName(user.c_str()) ? 0 : 1;
    uint8_t key[QRV_CACHE_KEY_LEN];
    if (qrv_prefix_from_address(key, address) != 0)
        return -1;  // parsed above, so this cannot happen

    int result = 0;
    {
        OptionalLock lock(m_lock, takeLock);
        // Touching the entry on lookup refreshes its place in the bounded cache.
        CUserIpItem* item = CacheLookup(key, isUser, 1);
        if (item != nullptr) {
            if (user != item->Name()) {
                // A different user with an older login than the stored one is dropped, and no
                // change is recorded.
                if (item->m_timestamp > timestamp) {
                    KA_LOG_DEBUG("UserIpMap: IP %s(%s) gets add request, but login time %u is "
                                 "older than %u\n\r\n",
                                 address, item->Name(), timestamp, item->m_timestamp);
                    return 0;
                }
                KA_LOG_DEBUG("UserIpMap: IP %s login name gets changed from %s to %s with "
                             "timeout %u.\r\n",
                             address, item->Name(), user.c_str(), timeout);
                // The rename keeps the address. If memory runs out, the old texts stay in place.
                if (!item->SetName(user.c_str())) {
                    kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
                    KaCheckFailed("pItem", __LINE__);
                    return -1;
                }
                // The new login's producer becomes the owner.
                item->m_ownerType = ownerType;
            } else if (item->m_ownerType == KA_OWNER_AD &&
                       static_cast<uint64_t>(timestamp) <
                           static_cast<uint64_t>(item->m_timestamp) + 60) {
                // An Active Directory mapping is refreshed at most once a minute.
                return 0;
            }
            // The timing fields move only forward. An older login for the same name still falls
            // through and records a change below.
            if (timestamp >= item->m_timestamp) {
                item->m_timestamp = timestamp;
                item->m_timeout = timeout;
                item->m_serverIndex = serverIndex;
                item->m_flags = flags;
                item->m_announceTime = timestamp;
            }
        } else {
            // This is a new mapping for this address in the chosen table.
            item = new (std::nothrow) CUserIpItem();
            if (item == nullptr) {
                kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
                KA_CHECK(item);
                return -1;
            }
            if (added != nullptr)
                *added = 1;
            // Any failure from here on deletes the unstored item, so nothing leaks.
            if (!item->SetTexts(address, user.c_str())) {
                delete item;
                kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
                KaCheckFailed("pItem", __LINE__);
                return -1;
            }
            item->m_timestamp = timestamp;
            item->m_timeout = timeout;
            item->m_ownerType = ownerType;
            item->m_serverIndex = serverIndex;
            item->m_flags = flags;
            item->m_announceTime = timestamp;
            KA_LOG_DEBUG("UserIpMap: IP %s with login name %s and timeout %d is added type (%d). "
                         "tId (%d)\r\n",
                         address, user.c_str(), static_cast<int>(timeout),
                         static_cast<int>(ownerType), static_cast<int>(threadId));
            qrv_cache* table = isUser ? m_cache : m_machineCache;
            void* value = item;
            // A missing table is treated as a failed insert with the code -1.
            int rc = table != nullptr ? qrv_cache_insert(table, key, &value) : -1;
            if (rc < 0) {
                KA_LOG_ERROR("qrv_cache_insert(%s %s) failed\n\r\n", address, user.c_str());
                delete item;
                return rc;
            }
        }
        // A change is recorded for every path that reaches here, whether the entry was new,
        // renamed or refreshed. The last argument is 0 when this call took m_lock itself.
        AddToChangeTable(address, 0, isUser, timestamp, nullptr, takeLock ? 0 : 1);
        // The HIP report is written while the table lock is held, as a logout deletes the file
        // under it: a logout racing this login either finds the mapping (and deletes the file
        // after it was written) or comes first, so no file outlives its mapping.
        if (ownerType == KA_OWNER_XMLAPI && hipReport != nullptr && g_pOpenLdap != nullptr)
            g_pOpenLdap->HipReportProc(hipReport, user.c_str(), address);
    }
    // Every path that reaches this point returns 0.
    return result;
}

int CUserIpMap::AddDelEntry(const char* address, const char* name, uint16_t ownerType,
                            std::string& errors, int notifyEdir, int takeLock)
{
    if (address == nullptr)
        address = "";
    if (name == nullptr)
        name = "";
    bool notify = false;
    {
        // The lock covers the lookup, the removal and the change record as one step, so no
        // AddEntry can run between them.
        OptionalLock lock(m_lock, takeLock);
        std::string detail = XmlApiAttr("name", name) + " " + XmlApiAttr("ip", address);

        // The name is not normalised here. It must match the stored, normalised name exactly, or
        // the delete is refused below.
        int isUser = IsComputerAccountName(name) ? 0 : 1;
        uint8_t key[QRV_CACHE_KEY_LEN];
        CUserIpItem* item = nullptr;
        // An address that yields no key is reported as a mapping that does not exist.
        if (qrv_prefix_from_address(key, address) == 0)
            item = CacheLookup(key, isUser, 0);
        if (item == nullptr) {
            KA_LOG_DEBUG("IP %s(name %s) does not exist.\r\n", address, name);
            XmlApiAddErrorEntry(errors, 1, "unable to remove, does not exist", detail.c_str());
            return -1;
        }
        if (strcmp(item->Name(), name) != 0) {
            KA_LOG_DEBUG("IP %s(name %s) delete request but ip is associated with a different name "
                         "%s\r\n",
                         address, name, item->Name());
            XmlApiAddErrorEntry(errors, 1,
                                (std::string("Given IP associated with a different name ") + item->Name()).c_str(),
                                detail.c_str());
            return -1;
        }
        // KA_OWNER_NONE in a request matches any owner. Any other type must be the entry's own
        // owner.
        if (ownerType != KA_OWNER_NONE && ownerType != item->m_ownerType) {
            KA_LOG_DEBUG("IP %s(name %s) delete request but entry type (%d) does not match requester "
                         "type (%d)\r\n",
                         address, item->Name(), static_cast<int>(item->m_ownerType),
                         static_cast<int>(ownerType));
            XmlApiAddErrorEntry(errors, 1, "Entry type is owned by another domain controller type",
                                detail.c_str());
            return -1;
        }
        // The copy is made before removal because the change table receives it, and the file
        // deletion and notice read from it. If the copy fails, the mapping stays in place.
        CUserIpItem* copy = new (std::nothrow) CUserIpItem(*item);
        if (copy == nullptr) {
            KA_LOG_ERROR("%s: Failed to allocate a UserIp map item for, IP %s(name %s)\r\n",
                         "CUserIpMap::AddDelEntry", address, name);
            return -1;
        }
        // When removal fails, the copy is freed and the entry is left as it was.
        if (qrv_cache_delete(isUser ? m_cache : m_machineCache, key, QRV_CACHE_KEY_LEN) != 0) {
            KA_LOG_ERROR("%s: Failed to delete, IP %s(name %s)\r\n", "CUserIpMap::AddDelEntry",
                         address, name);
            delete copy;
            return -1;
        }
        // The entry is freed only after the cache no longer refers to it.
        delete item;
        if (copy->m_ownerType == KA_OWNER_XMLAPI)
            KaDeleteHipReport(copy->Address());
        KA_LOG_DEBUG("%s: IP %s(name %s) delete request succeeded and we added it to m_chgTbl\r\n",
                     "CUserIpMap::AddDelEntry", address, name);
        // Only eDirectory-owned mappings are reported back to the eDirectory monitor, and only
        // when the caller asked.
        notify = notifyEdir && copy->m_ownerType == KA_OWNER_EDIR;
        // Ownership of copy passes to the change table, which frees it when the change is not
        // recorded.
        AddToChangeTable(address, 1, isUser, copy->m_timestamp, copy, takeLock ? 0 : 1);
    }
    // The eDirectory monitor takes its own lock before this table's, so it is told only once
    // the table's lock is left (a caller that holds the lock itself passes notifyEdir 0).
    if (notify)
        KaEdirRemoveUser(address, name);
    // Every successful delete reaches this point after the lock has been left.
    KA_LOG_DEBUG("IP %s(name %s) added to delete list.\r\n", address, name);
    return 0;
}
