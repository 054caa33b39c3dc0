/*
 * Keeps one record per device id in a qrv_cache bounded by kMaxDevices and guarded by m_lock,
 * saves the records to a file in the install folder, reads them back, and streams them to a
 * gateway connection. AddDevice inserts or updates a record, and every lookup keys on the id's
 * first kKeyLen bytes. Dump writes each record as one line of seven escaped, '|'-separated fields
 * and replaces the file atomically. Load reads that file, checks its encoding and sends each valid
 * line through AddDevice. GetAllDevices and Dump release m_lock between runs of buckets, while
 * ForEachDevice and Destroy hold it for their whole walk.
 */
#include "DvService/DeviceMap/DevicesMap.h"

#include "DvService/DeviceMap/MsgUids.h"
#include "DvService/GwLink/DvGwLink.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_cache.h"
#include "common/runtime/qrv_file.h"
#include "common/runtime/qrv_string.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Written in place of an empty field. Reading the file back keeps this text as the value, not an
// empty string.
const char kUnknown[] = "UNKNOWN";
// Fields per line, in the order FormatLine and ParseLine share: udid, user, name, type, digest,
// managed, lastCheckin.
constexpr int kFieldCount = 7;
// Skipped lines logged one by one before only their number is.
constexpr int kSkipLinesLogged = 10;

// The four characters a field may not hold raw, and how they are written.
struct FieldEscape {
    char raw;
    const char* text;
};
// A '|' inside a value is written as an escape, so a raw '|' in the file is always a separator.
// For example, "a|b" is written as "a\x7Cb".
constexpr FieldEscape kEscapes[] = {{'|', "\\x7C"}, {'\r', "\\x0D"}, {'\n', "\\x0A"}, {'\\', "\\x5C"}};
// Length of every text in kEscapes. DecodeField compares exactly this many characters.
constexpr size_t kEscapeLen = 4;

// Appends the value with each kEscapes character replaced by its text, or kUnknown when the value
// is empty.
void AppendField(std::string& out, const std::string& value)
{
    if (value.empty()) {
        out += kUnknown;
        return;
    }
    for (char c : value) {
        const FieldEscape* e = nullptr;
        for (const FieldEscape& x : kEscapes)
            if (x.raw == c)
                e = &x;
        if (e != nullptr)
            out += e->text;
        else
            out += c;
    }
}

// Reverses AppendField for one field. A known escape is matched ignoring case, so "\x7c" also
// becomes '|'. Any other backslash is kept as it is, including one too close to the end to hold an
// escape.
std::string DecodeField(const char* p, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        if (p[i] == '\\' && i + kEscapeLen <= len) {
            const FieldEscape* e = nullptr;
            for (const FieldEscape& x : kEscapes)
                if (strncasecmp(p + i, x.text, kEscapeLen) == 0)
                    e = &x;
            if (e != nullptr) {
                out += e->raw;
                i += kEscapeLen - 1;
                continue;
            }
        }
        out += p[i];
    }
    return out;
}

// Needs equal length and equal bytes, ignoring ASCII case. Because AddDevice relies on it, a value
// that changes only in case, such as "iPad" to "IPAD", is never stored.
bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The cache hands back the record of an entry it evicted.
void ReleaseRecord(const uint8_t*, void* value, void*)
{
    delete static_cast<DeviceRecord*>(value);
}

// Whole seconds since start, used for the timings in log lines.
int ElapsedSeconds(time_t start)
{
    return static_cast<int>(time(nullptr) - start);
}

}  // namespace

CDevicesMap::~CDevicesMap()
{
    Destroy();
}

// Longer ids are cut to kKeyLen bytes and shorter ones are zero-padded. Two ids that agree in
// their first kKeyLen bytes therefore share one entry.
void CDevicesMap::MakeKey(const std::string& udid, uint8_t (&key)[kKeyLen])
{
    memset(key, 0, sizeof(key));
    memcpy(key, udid.data(), udid.size() < kKeyLen ? udid.size() : kKeyLen);
}

// A missing name leaves m_fileName as it was. The cache is made only once. A failed construction
// is only logged and Init still returns 0, so later calls see a null cache. Init returns -1 only
// when an exception escapes, such as failing to copy the name.
int CDevicesMap::Init(const char* fileName, qrv_alloc_stats* alloc)
{
    try {
        if (fileName == nullptr || *fileName == '\0')
            KA_LOG_DEBUG("DevicesMap:No filename passed\n\r\n");
        else
            m_fileName = fileName;
        m_alloc = alloc;
        std::lock_guard<kestrin::CriticalSection> hold(m_lock);
        if (m_cache == nullptr) {
            // ReleaseRecord deletes the record of each entry the cache drops.
            m_cache = qrv_cache_construct(alloc, kMaxDevices, kBuckets, ReleaseRecord, nullptr, kKeyLen);
            if (m_cache == nullptr)
                KA_LOG_ERROR("qrv_cache_construct() failed\r\n");
        }
    } catch (...) {
        return -1;
    }
    return 0;
}

void CDevicesMap::Destroy()
{
    std::lock_guard<kestrin::CriticalSection> hold(m_lock);
    if (m_cache == nullptr)
        return;
    // Records are deleted entry by entry before the cache is freed. m_cache becomes null
    // afterwards, so Init can build a fresh cache.
    for (uint32_t b = 0; b < m_cache->m_table->m_nbuckets; ++b)
        for (qrv_hash_entry* e = m_cache->m_table->m_buckets[b]; e != nullptr; e = e->m_next)
            delete static_cast<DeviceRecord*>(qrv_cache_entry_node(e)->m_value);
    qrv_cache_destruct(m_cache);
    m_cache = nullptr;
}

uint32_t CDevicesMap::Count()
{
    std::lock_guard<kestrin::CriticalSection> hold(m_lock);
    return m_cache != nullptr ? m_cache->m_count : 0;
}

std::string CDevicesMap::FilePath() const
{
    std::string dir;
    // Uses the running service's install folder, or the platform's install folder when no service
    // object exists.
    if (g_pDvService != nullptr)
        dir = g_pDvService->m_installDir;
    else
        kestrin::GetInstallDir(dir);
    return kestrin::PathJoin(dir, m_fileName);
}

// The caller must hold m_lock. The returned pointer is usable only while that lock is held, since
// other threads update records under it.
DeviceRecord* CDevicesMap::CacheLookup(const uint8_t* key)
{
    if (m_cache == nullptr) {
        KA_LOG_ERROR("%s: m_cache is NULL\n\r\n", "CDevicesMap::CacheLookup");
        return nullptr;
    }
    void** value = nullptr;
    if (qrv_cache_find(m_cache, key, &value, 1) != 0)
        return nullptr;
    return static_cast<DeviceRecord*>(*value);
}

// Returns 0 when the record was added, updated or already identical. Returns -1 for an empty udid,
// no memory or no cache, and the cache's own code when the insert fails. isNew is set to 1 only on
// insert and never cleared, so the caller must start it at 0.
int CDevicesMap::AddDevice(const std::string& udid, const std::string& user, const std::string& name,
                           const std::string& type, const std::string& digest, const std::string& managed,
                           const std::string& lastCheckin, int* isNew)
{
    if (udid.empty()) {
        KA_LOG_DEBUG("DevicesMap: %s is missing.\r\n", "udid");
        return -1;
    }
    KA_LOG_DEBUG("DevicesMap: add udid %s user %s name %s type %s digest %s managed %s LastCheckinTime %s\r\n",
                 udid.c_str(), user.c_str(), name.c_str(), type.c_str(), digest.c_str(), managed.c_str(),
                 lastCheckin.c_str());
    uint8_t key[kKeyLen];
    MakeKey(udid, key);
    std::lock_guard<kestrin::CriticalSection> hold(m_lock);
    // An existing record that matches in every field (ignoring case) returns without writing or
    // logging anything.
    if (DeviceRecord* found = CacheLookup(key)) {
        if (SameText(found->name, name) && SameText(found->user, user) && SameText(found->type, type) &&
            SameText(found->digest, digest) && SameText(found->managed, managed) &&
            SameText(found->lastCheckin, lastCheckin))
            return 0;
        KA_LOG_DEBUG("DevicesMap: udid %s changes from (%s, %s, %s, %s, %s, %s) to (%s, %s, %s, %s, %s, %s)\r\n",
                     udid.c_str(), found->name.c_str(), found->user.c_str(), found->type.c_str(),
                     found->digest.c_str(), found->managed.c_str(), found->lastCheckin.c_str(), name.c_str(),
                     user.c_str(), type.c_str(), digest.c_str(), managed.c_str(), lastCheckin.c_str());
        try {
            found->name = name;
            found->user = user;
            found->type = type;
            found->digest = digest;
            found->managed = managed;
            found->lastCheckin = lastCheckin;
        } catch (const std::bad_alloc&) {
            return -1;
        }
        return 0;
    }
    // Reached with no cache only after CacheLookup has logged it.
    if (m_cache == nullptr)
        return -1;
    DeviceRecord* item = new (std::nothrow) DeviceRecord();
    if (!KA_CHECK(item))
        return -1;
    try {
        *item = DeviceRecord{udid, user, name, type, digest, managed, lastCheckin};
    } catch (const std::bad_alloc&) {
        delete item;
        return -1;
    }
    // The cache keeps this pointer. From here the record is freed by ReleaseRecord or Destroy, or
    // just below if the insert fails.
    void* word = item;
    const int rc = qrv_cache_insert(m_cache, key, &word);
    if (rc != 0) {
        KA_LOG_ERROR("qrv_cache_insert(%s %s) failed\r\n", udid.c_str(), name.c_str());
        delete item;
        return rc;
    }
    if (isNew != nullptr)
        *isNew = 1;
    KA_LOG_DEBUG("DeviceMap: #%d, UDID %s with user %s and name %s is added type (%s) digest (%s) managed (%s) "
                 "LastCheckinTime (%s)\r\n",
                 static_cast<int>(m_cache->m_count), udid.c_str(), user.c_str(), name.c_str(), type.c_str(),
                 digest.c_str(), managed.c_str(), lastCheckin.c_str());
    return 0;
}

// Returns a copy, so the caller can use it after m_lock is released. Returns nullopt for an
// unknown id or when there is no cache.
std::optional<DeviceRecord> CDevicesMap::GetDevice(const std::string& udid)
{
    uint8_t key[kKeyLen];
    MakeKey(udid, key);
    std::lock_guard<kestrin::CriticalSection> hold(m_lock);
    const DeviceRecord* found = CacheLookup(key);
    if (found == nullptr) {
        KA_LOG_ERROR("Unable to get device from cache\r\n");
        return std::nullopt;
    }
    return *found;
}

// For example, a record with udid "A1" and every other field empty gives
// "A1|UNKNOWN|UNKNOWN|UNKNOWN|UNKNOWN|UNKNOWN|UNKNOWN" followed by CRLF.
std::string CDevicesMap::FormatLine(const DeviceRecord& r)
{
    std::string line;
    const std::string* fields[kFieldCount] = {&r.udid, &r.user, &r.name, &r.type, &r.digest, &r.managed,
                                              &r.lastCheckin};
    for (int i = 0; i < kFieldCount; ++i) {
        if (i > 0)
            line += '|';
        AppendField(line, *fields[i]);
    }
    line += "\r\n";
    return line;
}

// The end of the text counts as a separator, so "a|b|c|d|e|f|g" yields seven fields from six bars.
// Fewer than seven fields, an eighth field or an empty udid fails. Two adjacent bars give an empty
// field.
bool CDevicesMap::ParseLine(const char* line, size_t len, DeviceRecord& r)
{
    std::string* fields[kFieldCount] = {&r.udid, &r.user, &r.name, &r.type, &r.digest, &r.managed, &r.lastCheckin};
    size_t from = 0;
    int n = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i < len && line[i] != '|')
            continue;
        if (n == kFieldCount)
            return false;  // an eighth field
        *fields[n++] = DecodeField(line + from, i - from);
        from = i + 1;
    }
    return n == kFieldCount && !r.udid.empty();
}

// The caller holds m_lock and the cache exists. Returns how many records were appended.
int CDevicesMap::AppendBucketLines(uint32_t bucket, std::string& out)
{
    int count = 0;
    for (qrv_hash_entry* e = m_cache->m_table->m_buckets[bucket]; e != nullptr; e = e->m_next, ++count)
        out += FormatLine(*static_cast<const DeviceRecord*>(qrv_cache_entry_node(e)->m_value));
    return count;
}

// m_dumpLock stops two dumps from building and writing at once. Each bucket is read as it stands
// when its turn comes, so a record added during the walk may be missing from the file. Returns 0
// once the file is replaced, or -1 leaving the old file untouched.
int CDevicesMap::Dump()
{
    KA_LOG_INFO("Creating dump data file for devices \r\n");
    const time_t start = time(nullptr);
    const std::string path = FilePath();
    std::lock_guard<kestrin::CriticalSection> dumping(m_dumpLock);
    std::string text;
    int count = 0;
    try {
        // One bucket at a time under the lock, so updates go on while a large map is written.
        for (uint32_t b = 0;; ++b) {
            std::lock_guard<kestrin::CriticalSection> hold(m_lock);
            if (m_cache == nullptr) {
                // A map that never had a cache holds nothing worth replacing the file with.
                KA_LOG_ERROR("%s: m_cache is NULL\n\r\n", "CDevicesMap::Dump");
                return -1;
            }
            // The bucket count is read again under each hold.
            if (b >= m_cache->m_table->m_nbuckets)
                break;
            count += AppendBucketLines(b, text);
        }
    } catch (const std::bad_alloc&) {
        KA_LOG_ERROR("Create dump data file failed with error %d!\r\n", ENOMEM);
        return -1;
    }
    // The file is replaced only once every byte reached the temporary file.
    if (qrv_file_write_atomic(path.c_str(), text.data(), text.size()) != 0) {
        KA_LOG_ERROR("Create dump data file failed with error %d!\r\n", errno);
        return -1;
    }
    KA_LOG_INFO("Saved %d udid devices mappings in file (%s), took %d seconds\r\n", count, path.c_str(),
                ElapsedSeconds(start));
    return 0;
}

// A missing file leaves the map as it is, and any other read error is only logged. Records already
// in the map are kept, and lines from the file add to them or update them.
void CDevicesMap::Load()
{
    const time_t start = time(nullptr);
    const std::string path = FilePath();
    char* data = nullptr;
    size_t size = 0;
    const int rc = qrv_file_read(m_alloc, path.c_str(), &data, &size);
    if (rc == -2)
        return;  // no file yet
    if (rc != 0 || data == nullptr) {
        KA_LOG_ERROR("Failed to read file %s with error %d\r\n", path.c_str(), rc);
        return;
    }
    // size counts one byte more than the text handed to LoadText. The full size is given back to
    // qrv_free.
    LoadText(data, size - 1, path);
    KA_LOG_INFO("Loaded %d device  mappings from file (%s), took %d seconds\r\n", m_loadedLines, path.c_str(),
                ElapsedSeconds(start));
    qrv_free(m_alloc, data, size);
}

namespace {

// What a device list names of one device, copied out of the map.
struct ListedDevice {
    std::string udid;
    std::string name;
    std::string user;
    std::string type;
};

// Longest wait on m_lock before the stop event is checked again.
constexpr uint32_t kStopPollMs = 100;
// A run ends after this many buckets, or once kDevicesPerHold devices are copied. That limit is
// checked only before each bucket, so one crowded bucket can push a run past 64.
constexpr uint32_t kBucketsPerHold = 256;
constexpr size_t kDevicesPerHold = 64;

}  // namespace

// Sends each record's id, name, user and type to t in CMsgUids messages, queuing a message and
// starting another whenever AddDevice reports it full. Always returns 0; the number sent is only
// logged.
int CDevicesMap::GetAllDevices(GwConnection* t)
{
    const time_t start = time(nullptr);
    int sent = 0;
    CMsgUids* msg = CMsgUids::CreateInstance();
    if (msg == nullptr || msg->Init(m_alloc) != 0) {
        KA_LOG_ERROR("DevicesMap: Unable to allocate msg uids @1\r\n");
        if (msg != nullptr)
            msg->Release();
        return 0;
    }
    // Composes the message, hands it to the connection's thread and starts a new one. False
    // when the walk must end (the connection stops, or no new message can be made).
    auto flush = [&]() {
        // Counted before composing, because msg is released right after queuing.
        const int32_t entries = msg->GetAddCount();
        bool goOn = msg->ComposeDevices() == 0 && CDvGwLink::QueueDeviceList(t, msg->GetMsg()) == 0;
        if (goOn)
            sent += entries;
        msg->Release();
        msg = nullptr;
        if (!goOn)
            return false;
        msg = CMsgUids::CreateInstance();
        if (msg == nullptr || msg->Init(m_alloc) != 0) {
            KA_LOG_ERROR("DevicesMap: Unable to allocate msg uids @2\r\n");
            return false;
        }
        return true;
    };
    std::vector<ListedDevice> bucket;
    bool stopped = false;
    // b carries over from hold to hold, so each run starts at the bucket after the previous run's
    // last one.
    uint32_t b = 0;
    while (!stopped) {
        // The lock is polled so that a stopping connection is never stuck behind it.
        while (!m_lock.TryEnterFor(kStopPollMs)) {
            if (t->evStop->IsSet()) {
                KA_LOG_INFO("%s:Got all stop event while waiting for cache lock for device thread no %d\r\n",
                            "CDevicesMap::LockCriticalSection", t->m_slot);
                stopped = true;
                break;
            }
        }
        if (stopped)
            break;
        // A run of buckets is copied per hold (a few dozen devices at most), so the lock is
        // held as briefly as for one bucket and taken a few thousand times for a whole map.
        bucket.clear();
        // With no cache, nbuckets is 0: nothing is copied and done becomes true.
        const uint32_t nbuckets = m_cache != nullptr ? m_cache->m_table->m_nbuckets : 0;
        try {
            for (uint32_t run = 0; b < nbuckets && run < kBucketsPerHold && bucket.size() < kDevicesPerHold;
                 ++b, ++run) {
                for (qrv_hash_entry* e = m_cache->m_table->m_buckets[b]; e != nullptr; e = e->m_next) {
                    const DeviceRecord* r = static_cast<const DeviceRecord*>(qrv_cache_entry_node(e)->m_value);
                    bucket.push_back(ListedDevice{r->udid, r->name, r->user, r->type});
                }
            }
        } catch (const std::bad_alloc&) {
            KA_LOG_ERROR("DevicesMap: no memory to list bucket %u\r\n", b);
            stopped = true;
        }
        m_lock.Leave();
        const bool done = b >= nbuckets;
        // Sent with the lock released: a slow gateway holds back no update of the map.
        for (const ListedDevice& d : bucket) {
            if (stopped)
                break;
            // A result of -1 is treated as a full message.
            int rc = msg->AddDevice(d.udid.c_str(), d.name.c_str(), d.user.c_str(), d.type.c_str());
            if (rc == -1) {
                if (!flush()) {
                    stopped = true;
                    break;
                }
                // Retried once in the fresh message. If it fails again, this device is left out
                // and the walk goes on.
                rc = msg->AddDevice(d.udid.c_str(), d.name.c_str(), d.user.c_str(), d.type.c_str());
                if (rc == -1)
                    KA_LOG_ERROR("DevicesMap->GetAllDevices: Failed to add item for udid %s\r\n", d.udid.c_str());
            }
        }
        if (!stopped && !bucket.empty() && t->evStop->IsSet()) {
            KA_LOG_INFO("Detected a stop event for mdmgw thread %d\r\n", t->m_slot);
            stopped = true;
        }
        if (done)
            break;
    }
    // A stopped walk sends no partly filled message.
    if (!stopped && msg != nullptr && msg->GetAddCount() > 0)
        flush();
    if (msg != nullptr)
        msg->Release();
    KA_LOG_DEBUG("Devices Mapping get all sent %d entries to deivce %s:%s for device thread %d, took %u seconds\r\n",
                 sent, t->m_peer.c_str(), t->m_port.c_str(), t->m_slot, static_cast<unsigned>(time(nullptr) - start));
    return 0;
}

// Each byte where qrv_xml_text_invalid_at reports invalid text becomes U+FFFD, and checking
// resumes one byte later. For example, if position 2 of a 4-byte text is reported, the result is
// bytes 0 and 1, the replacement, then byte 3 checked again.
std::string DvXmlSafeText(std::string_view text)
{
    std::string out;
    for (;;) {
        const size_t bad = qrv_xml_text_invalid_at(text, 0);
        out.append(text.substr(0, bad));
        if (bad >= text.size())
            return out;
        out.append("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
        text.remove_prefix(bad + 1);
    }
}

// Takes no lock itself; each AddDevice call takes m_lock for its own line.
void CDevicesMap::LoadText(const char* data, size_t len, const std::string& path)
{
    m_loadedLines = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t at = 0;
    bool supported = true;
    if (len > 0 && (p[0] & 0x80) != 0) {
        // Only the UTF-8 byte-order mark may start with a high byte.
        supported = len >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
        at = 3;
    } else if (len > 0) {
        // Two 7-bit bytes without a NUL among them: not UTF-16 of either byte order.
        supported = len >= 2 && p[0] != 0 && p[1] != 0 && (p[1] & 0x80) == 0;
    }
    if (!supported) {
        KA_LOG_WARN("Unsupported file format for %s. We support ANSI and UTF-8 format.\r\n", path.c_str());
        return;
    }
    int lines = 0;
    int skipped = 0;
    // Lines end at CR or LF. The empty piece between the CR and LF of "\r\n" is skipped, so lines
    // counts only non-empty lines and the line numbers in warnings skip blank lines.
    while (at < len) {
        size_t end = at;
        while (end < len && data[end] != '\r' && data[end] != '\n')
            ++end;
        if (end > at) {
            ++lines;
            DeviceRecord r;
            if (!ParseLine(data + at, end - at, r)) {
                if (++skipped <= kSkipLinesLogged)
                    KA_LOG_WARN("DevicesMap: line %d of %s does not hold 7 fields, skipped\r\n", lines, path.c_str());
            } else if (!DvDeviceIdValid(r.udid)) {
                // Ids name report folders: a line of the file gets the check AirWatch's ids get.
                if (++skipped <= kSkipLinesLogged)
                    KA_LOG_WARN("DevicesMap: line %d of %s holds an unusable udid, skipped\r\n", lines, path.c_str());
            } else {
                int isNew = 0;
                // Every field except udid goes through DvXmlSafeText; udid has already passed
                // DvDeviceIdValid.
                AddDevice(r.udid, DvXmlSafeText(r.user), DvXmlSafeText(r.name), DvXmlSafeText(r.type),
                          DvXmlSafeText(r.digest), DvXmlSafeText(r.managed), DvXmlSafeText(r.lastCheckin), &isNew);
            }
        }
        at = end + 1;
    }
    if (skipped > kSkipLinesLogged)
        KA_LOG_WARN("DevicesMap: %d lines of %s skipped\r\n", skipped, path.c_str());
    // Counts every non-empty line, including the skipped ones.
    m_loadedLines = lines;
}

// Clearing the digest makes the next AddDevice with a non-empty digest see a change and rewrite
// the record. Returns false for an unknown id.
bool CDevicesMap::InvalidateDevice(const std::string& udid)
{
    uint8_t key[kKeyLen];
    MakeKey(udid, key);
    std::lock_guard<kestrin::CriticalSection> hold(m_lock);
    DeviceRecord* found = CacheLookup(key);
    if (found == nullptr)
        return false;
    found->digest.clear();
    return true;
}

// fn runs with m_lock held for the whole walk, so a slow fn holds back every add, lookup and dump.
void CDevicesMap::ForEachDevice(const std::function<void(const DeviceRecord&)>& fn)
{
    std::lock_guard<kestrin::CriticalSection> hold(m_lock);
    if (m_cache == nullptr)
        return;
    for (uint32_t b = 0; b < m_cache->m_table->m_nbuckets; ++b)
        for (qrv_hash_entry* e = m_cache->m_table->m_buckets[b]; e != nullptr; e = e->m_next)
            fn(*static_cast<const DeviceRecord*>(qrv_cache_entry_node(e)->m_value));
}
