#pragma once
// CDevicesMap: the service's table of known mobile devices, keyed by udid, kept in an LRU cache
// of 128-byte keys (a udid's first 128 bytes, zero-filled) and saved in "DevicesMap.txt" in the
// install folder.
//
// Writers: the AirWatch client's jobs (AddDevice). Readers: the device listing and the gateway
// link (GetDevice, GetAllDevices). Dump runs after every listing and at the service's stop;
// Load once at the start, before any other user.
//
// The file holds one line per device, seven fields joined by "|" and ended by CR LF: udid,
// user, name, type, digest, managed, last check-in. An empty field is written as "UNKNOWN".
// Within a field the characters "|", CR, LF and "\" are written as "\x7C", "\x0D", "\x0A" and
// "\x5C", so no value can shift a field or start a line; only these four sequences are read
// back, any other backslash stays as it is (files written before the encoding load unchanged).
#include "common/platform/Sync.h"
#include "common/runtime/SysRoutines.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct qrv_alloc_stats;
struct qrv_cache;
class GwConnection;

// A device value as the map keeps it: every byte that XML cannot carry (see qrv_xml_text_valid)
// replaced by U+FFFD, as the HIP report writes it, so every device can be listed to gateways.
std::string DvXmlSafeText(std::string_view text);

// The value kept for one device.
struct DeviceRecord {
    std::string udid;
    std::string user;
    std::string name;
    std::string type;
    std::string digest;       // 32 lower-case hexadecimal digits of the device's data
    std::string managed;      // "yes" when enrolled, else "no"
    std::string lastCheckin;  // as the MDM server sent it
};

class CDevicesMap {
public:
    static constexpr uint32_t kKeyLen = 128;
    static constexpr uint32_t kBuckets = 131072;
    static constexpr uint32_t kMaxDevices = 524288;

    CDevicesMap() = default;
    ~CDevicesMap();
    CDevicesMap(const CDevicesMap&) = delete;
    CDevicesMap& operator=(const CDevicesMap&) = delete;

    // Keeps the file name and the statistics and builds the cache. 0 (also when the cache could
    // not be made: the map then holds nothing).
    int Init(const char* fileName, qrv_alloc_stats* alloc);
    // Reads the file of the install folder into the map. Lines that do not hold exactly seven
    // fields are skipped (logged); a file in UTF-16 or another encoding loads nothing.
    void Load();
    // Loads the text of a file (what Load does after reading it; path only names it in log
    // lines).
    void LoadText(const char* data, size_t len, const std::string& path);
    // Writes the whole map to a temporary file and renames it over the file once every write
    // succeeded. 0, or -1 (logged) with the previous file left as it was.
    int Dump();

    // Adds a device or replaces its six attributes when one of them differs (letter case
    // aside). 0 added, changed or unchanged; -1 on an empty udid or no memory, or the cache's
    // code. *isNew is set to 1 only for a new device.
    int AddDevice(const std::string& udid, const std::string& user, const std::string& name, const std::string& type,
                  const std::string& digest, const std::string& managed, const std::string& lastCheckin,
                  int* isNew);
    // A copy of the device's record, taken under the lock; none when the map does not hold it.
    std::optional<DeviceRecord> GetDevice(const std::string& udid);
    // Clears the digest of a device the map holds, so the next listing rebuilds its report.
    // False (nothing changes) for a device it does not hold.
    bool InvalidateDevice(const std::string& udid);
    // Calls fn with every device, under the lock (fn must not call the map).
    void ForEachDevice(const std::function<void(const DeviceRecord&)>& fn);
    // The record stored under a 128-byte key, or null. The caller holds the lock.
    DeviceRecord* CacheLookup(const uint8_t* key);

    // Sends every device to one gateway connection as device-list messages of at most 31
    // entries (runs on a pool job). Each hash bucket is copied under the lock and sent after
    // the lock is released, so a slow gateway holds back no update; the connection's stop
    // event ends the walk within about 100 ms. 0.
    int GetAllDevices(GwConnection* connection);

    // Frees the cache with its records.
    void Destroy();

    // Number of devices held.
    uint32_t Count();
    // The file's path: the install folder of the service and the file name.
    std::string FilePath() const;

    // The 128-byte key of a udid.
    static void MakeKey(const std::string& udid, uint8_t (&key)[kKeyLen]);
    // One line of the file for a record (with its CR LF), and the record of one line (without
    // line end); false when the line does not hold exactly seven fields or its udid is empty.
    static std::string FormatLine(const DeviceRecord& record);
    static bool ParseLine(const char* line, size_t len, DeviceRecord& record);

private:
    // Appends the lines of every device of one bucket to out (the caller holds the lock); their
    // number.
    int AppendBucketLines(uint32_t bucket, std::string& out);

    qrv_cache* m_cache = nullptr;
    qrv_alloc_stats* m_alloc = nullptr;  // the service's, not owned
    // Guards m_cache and every record in it; a leaf lock (nothing else is taken under it, and
    // nothing is written to a network or a file while it is held).
    kestrin::CriticalSection m_lock;
    // One Dump at a time (the temporary file has one name); taken before m_lock.
    kestrin::CriticalSection m_dumpLock;
    std::string m_fileName;
    int m_loadedLines = 0;  // lines the last LoadText processed
};
