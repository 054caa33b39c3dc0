// The saved maps "UserIpMap.txt" and "MachineIpMap.txt" and the counter file
// "KaDebugCounter.txt".
//
// A map file holds one line per mapping: "address|name|timeout|timestamp|owner|server|flags|"
// followed by the timestamp in the C asctime form (which ends with its own line feed) and CR LF.
#include "KaService/MappingTable/UserIpMap.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_file.h"
#include "common/runtime/qrv_string.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

namespace {

// The C asctime form of a time as local time: "Wed Jan  2 02:03:55 1980\n".
std::string AscTime(time_t t)
{
    // localtime_r and asctime_r are the reentrant forms, writing into tmLocal and buf rather than
    // shared static storage; buf is well above the 26 bytes asctime output needs. On either
    // failure a bare "\n" is returned, so a saved line still ends with its line feed before the CR
    // LF.
    struct tm tmLocal;
    char buf[64];
    if (localtime_r(&t, &tmLocal) == nullptr || asctime_r(&tmLocal, buf) == nullptr)
        return "\n";
    return buf;
}

// A name the line format can carry: a separator, a line break or an empty name would move the
// fields behind it when the file is read back; and a name the mapping table would refuse when
// the file is read back is not written either.
bool NameFitsMapLine(const std::string& name)
{
    // LoadFromFile drops empty fields when it splits a line, so an empty name would shift the
    // timeout into the name's place; this check keeps such lines out of the file.
    return !name.empty() && qrv_xml_name_valid(name);
}

uint32_t FieldNumber(const std::vector<std::string_view>& fields, size_t index)
{
    // A missing field reads as 0, so a line with only five fields loads with server index 0 and
    // flags 0.
    if (index >= fields.size())
        return 0;
    // The view is not null-terminated, so it is copied before strtoul; text that is not a number
    // gives 0.
    std::string text(fields[index]);
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

void CUserIpMap::SaveToFile(int isUser)
{
    // An empty path turns saving off for that table.
    const std::string& path = isUser ? m_userMapFile : m_machineMapFile;
    if (path.empty())
        return;
    time_t start = time(nullptr);
    std::string text;
    int count = 0;
    {
        // The lines are built under the lock and written after it is left, so producers never
        // wait for the disk.
        std::lock_guard<kestrin::CriticalSection> guard(m_lock);
        qrv_cache* table = isUser ? m_cache : m_machineCache;
        qrv_hash_iter* iter = table != nullptr ? qrv_cache_iter_ll_construct(table) : nullptr;
        if (iter != nullptr) {
            // Five unsigned values of at most ten digits and six separators need at most 56 bytes,
            // so 128 cannot truncate.
            char line[128];
            while (qrv_hash_entry* e = qrv_hash_iter_next(iter)) {
                auto* item = static_cast<CUserIpItem*>(qrv_cache_entry_node(e)->m_value);
                if (item == nullptr) {
                    KA_LOG_ERROR("NULL pointer from cache\r\n");
                    continue;
                }
                if (!NameFitsMapLine(item->Name())) {
                    KA_LOG_WARN("Not saving ip %s: its user name cannot be written to the map "
                                "file\r\n",
                                item->Address().c_str());
                    continue;
                }
                text += item->Address();
                text += '|';
                text += item->Name();
                snprintf(line, sizeof(line), "|%u|%u|%u|%u|%u|", item->m_timeout,
                         item->m_timestamp, item->m_ownerType, item->m_serverIndex,
                         static_cast<unsigned>(item->m_flags));
                text += line;
                // The asctime text has spaces but no '|', so on reading back it forms one extra
                // field after the flags, which is ignored.
                text += AscTime(static_cast<time_t>(item->m_timestamp));
                text += "\r\n";
                ++count;
            }
            qrv_hash_iter_destruct(iter);
        }
    }
    // The text is written only after the lock is left. A failure leaves the count unlogged and
    // reports the platform's last error.
    if (kestrin::ReplaceFile(path, text.data(), text.size()) != 0) {
        KA_LOG_ERROR("Create dump data file failed with error %d!\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return;
    }
    KA_LOG_INFO("Saved %d ip user mappings in file (%s), took %d seconds\r\n", count, path.c_str(),
                static_cast<int>(time(nullptr) - start));
}

void CUserIpMap::WriteDebugCounters()
{
    if (m_counterFile.empty())
        return;
    time_t start = time(nullptr);
    // These three values are copied under the lock so the file is written without holding it.
    unsigned long long drops;
    int userCount;
    int machineCount;
    {
        std::lock_guard<kestrin::CriticalSection> guard(m_lock);
        drops = m_machineDrops;
        userCount = static_cast<int>(m_chgTbl.ListSize(1));
        machineCount = static_cast<int>(m_chgTbl.ListSize(0));
    }
    kestrin::UniqueFd fd(kestrin::OpenAlways(m_counterFile));
    if (!fd.Valid()) {
        KA_LOG_ERROR("Access counter file failed with error %d!\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return;
    }
    std::string now = AscTime(start);
    // The asctime line feed is cut so the timestamp and the counters share one line.
    if (!now.empty() && now.back() == '\n')
        now.pop_back();
    char line[256];
    int len = snprintf(line, sizeof(line),
                       "%s: Machine entries dropped: %llu. Change Table Size User %d, machine %d.\n",
                       now.c_str(), drops, userCount, machineCount);
    // snprintf returns the length it would have needed, which can exceed the buffer. The write is
    // clamped to 255 bytes, the most the buffer holds before its terminator.
    if (len > 0)
        kestrin::WriteAll(fd.Get(), line, std::min(static_cast<size_t>(len), sizeof(line) - 1));
    KA_LOG_INFO("Saved debug counters in file (%s), took %d seconds\r\n", m_counterFile.c_str(),
                static_cast<int>(time(nullptr) - start));
}

void CUserIpMap::LoadFromFile(int isUser)
{
    const std::string& path = isUser ? m_userMapFile : m_machineMapFile;
    if (path.empty())
        return;
    uint32_t start = static_cast<uint32_t>(time(nullptr));
    int count = 0;

    // A modification time of 0 ends the load quietly, with nothing logged.
    uint32_t mtime = qrv_file_mtime(path.c_str());
    if (mtime == 0)
        return;
    // A file stamped (more than a clock tick) in the future counts as old.
    const int64_t age = qrv_file_age(mtime, start);
    if (age < 0 || age > KA_MAP_FILE_MAX_AGE) {
        KA_LOG_INFO("User mapping file (%s) is older than 5 minutes will not load\r\n",
                    path.c_str());
        return;
    }

    char* data = nullptr;
    size_t size = 0;
    int rc = qrv_file_read(m_alloc, path.c_str(), &data, &size);
    if (rc < 0) {
        KA_LOG_ERROR("Cannot load ip user mapping file (%s). error %d\r\n", path.c_str(), rc);
        return;
    }
    // The read buffer is freed through m_alloc on every return path below, including the format
    // rejections.
    struct Buffer {
        qrv_alloc_stats* alloc;
        char* data;
        size_t size;
        ~Buffer() { qrv_free(alloc, data, size); }
    } owned{m_alloc, data, size};

    // The last byte of the buffer is left out of the text being parsed.
    std::string_view text(data, size - 1);
    if (!text.empty()) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
        if (byte(0) >= 0x80) {
            // A UTF-8 byte-order mark is skipped. Any other first byte of 0x80 or above rejects
            // the file.
            if (text.size() < 3 || byte(0) != 0xEF || byte(1) != 0xBB || byte(2) != 0xBF) {
                KA_LOG_WARN("Unsupported file format for %s. We support ANSI and UTF-8 format.\r\n",
                            path.c_str());
                return;
            }
            text.remove_prefix(3);
        } else if (byte(1) == 0 || byte(1) >= 0x80) {
            KA_LOG_WARN("Unsupported file format for %s. We support ANSI and UTF-8 format.\r\n",
                        path.c_str());
            return;
        }
    }

    std::vector<std::string_view> lines;
    // Lines are split on CR and on LF alike, and empty pieces are dropped. The "\n\r\n" that ends
    // each saved line therefore yields no empty entries.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // A first line without '|' switches the whole file to space-separated fields.
    char separator = (!lines.empty() && lines[0].find('|') == std::string_view::npos) ? ' ' : '|';

    std::string errors;
    std::vector<std::string_view> fields;
    for (std::string_view line : lines) {
        fields.clear();
        for (size_t pos = 0; pos < line.size();) {
            size_t end = line.find(separator, pos);
            if (end == std::string_view::npos)
                end = line.size();
            // Consecutive separators give no empty field, so later fields move up; this is why
            // empty names are never saved.
            if (end > pos)
                fields.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
        std::string address = fields.size() > 0 ? std::string(fields[0]) : std::string();
        std::string name = fields.size() > 1 ? std::string(fields[1]) : std::string();
        // Fewer than five fields, meaning no owner, skips the line with an error.
        if (fields.size() < 5) {
            KA_LOG_ERROR("Error parsing entry owner for IP %s, User %s\n\r\n", address.c_str(),
                         name.c_str());
            continue;
        }
        uint32_t timeout = FieldNumber(fields, 2);
        uint32_t timestamp = FieldNumber(fields, 3);
        uint16_t ownerType = static_cast<uint16_t>(FieldNumber(fields, 4));
        uint32_t serverIndex = FieldNumber(fields, 5);
        uint16_t flags = static_cast<uint16_t>(FieldNumber(fields, 6));
        if (ownerType == KA_OWNER_EDIR)
            continue;  // the eDirectory monitor learns its mappings again from its servers
        // A timeout of 0 never expires. Otherwise the mapping is dropped once start reaches
        // timestamp plus timeout; for example, 1000 + 300 expires at start 1300. The sum is taken
        // in 64 bits so it cannot wrap.
        if (timeout != 0 && start >= static_cast<uint64_t>(timestamp) + timeout) {
            if (ownerType == KA_OWNER_XMLAPI)
                KaDeleteHipReport(address);
            continue;
        }
        uint32_t added = 0;
        errors.clear();
        AddEntry(address.c_str(), name.c_str(), std::string(), timestamp, timeout, ownerType,
                 &added, 0, errors, serverIndex, flags, 1, nullptr);
        // The count covers every line handed to AddEntry, whatever it reports through added or
        // errors.
        ++count;
    }
    KA_LOG_INFO("Loaded %d ip %s mappings from file (%s), took %d seconds\r\n", count,
                isUser ? "user" : "machine", path.c_str(),
                static_cast<int>(static_cast<uint32_t>(time(nullptr)) - start));
}
