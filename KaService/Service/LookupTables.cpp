// The ignore-user lists, the domain map and the include/exclude check of the service object.
#include "common/platform/Utf8.h"
#include "KaService/Service/KaService.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

// Texts that differ between the two kinds of list file.
struct ListFileTexts {
    const char* readFailed;
    const char* badFormat;
};

constexpr ListFileTexts kIgnoreUserTexts = {
    "Read ignore user file failed with error %d!\r\n",
    "Unsupported file format for ignore user. We support ANSI and Unicode format.\r\n"};
constexpr ListFileTexts kDomainMapTexts = {
    "Read domain map file failed with error %d!\r\n",
    "Unsupported file format for domain map. We support ANSI and Unicode format.\r\n"};

constexpr const char* kBlanks = " \t\n\v\f\r";

// Packs the low 16 bits of a nonzero error code into a failure value of the 0x8007xxxx form (5
// becomes 0x80070005); 0 stays 0.
int32_t HresultFromWin32(uint32_t code)
{
    return code == 0 ? 0 : static_cast<int32_t>(0x80070000u | (code & 0xFFFFu));
}

// UTF-16 little-endian to UTF-8, up to the first NUL unit.
std::string Utf16LeToUtf8UpToNul(const uint8_t* data, size_t size)
{
    // Counts whole 16-bit units up to the first NUL unit; an odd trailing byte is dropped by size
    // / 2.
    size_t units = 0;
    while (units < size / 2 && (data[2 * units] | data[2 * units + 1]) != 0)
        ++units;
    return kestrin::Utf16LeToUtf8(data, 2 * units);
}

// Reads one list file into its lower-cased, trimmed, non-empty lines. Returns the result of
// the Load...File operations. `opened` tells whether the file was read (even if its encoding
// was refused), which is when the caller logs its summary line.
int32_t ReadListFile(const std::string& path, const ListFileTexts& texts,
                     std::vector<std::string>& lines, bool& opened)
{
    opened = false;
    // A file that is missing, not a regular file or empty yields 0 with opened still false, so the
    // caller returns quietly without a summary line.
    kestrin::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid())
        return 0;
    const int fd = file.Get();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    size_t size = static_cast<size_t>(st.st_size);
    // Two extra bytes hold NUL terminators, ending the text for both the 8-bit and the UTF-16
    // reading.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size + 2]);
    if (!KA_CHECK(buf))
        return -1;
    ssize_t got = read(fd, buf.get(), size);
    if (got < 0) {
        uint32_t err = kestrin::SetLastErrorFromErrno();
        KA_LOG_ERROR(texts.readFailed, static_cast<int>(err));
        return HresultFromWin32(err);
    }
    // A short read is reported as the end-of-file error rather than parsed partially.
    if (static_cast<size_t>(got) < size) {
        KA_LOG_ERROR(texts.readFailed, static_cast<int>(kestrin::ERROR_HANDLE_EOF));
        return HresultFromWin32(kestrin::ERROR_HANDLE_EOF);
    }
    buf[size] = 0;
    buf[size + 1] = 0;
    opened = true;

    std::string text;
    // A first byte below 0x80 with a second in 1..0x7F is taken as 8-bit text read up to its first
    // NUL; FF FE marks UTF-16 little-endian. Anything else is refused with a warning but still
    // returns 0 with opened set, so the caller logs a count of 0.
    if (size >= 2 && buf[0] < 0x80 && buf[1] >= 0x01 && buf[1] <= 0x7F) {
        text.assign(reinterpret_cast<const char*>(buf.get()));
    } else if (size >= 2 && buf[0] == 0xFF && buf[1] == 0xFE) {
        text = Utf16LeToUtf8UpToNul(buf.get() + 2, size - 2);
    } else {
        KA_LOG_WARN("%s", texts.badFormat);
        return 0;
    }

    qrv_utf8_lowercase(text.data(), text.size());
    size_t pos = 0;
    // Splits on CR or LF separately, so "\r\n" leaves an empty segment that the blank check skips;
    // "  Alice \r\nbob*" gives "alice" and "bob*".
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        size_t first = text.find_first_not_of(kBlanks, pos);
        if (first != std::string::npos && first < end) {
            // Since a non-blank exists in [first, end), last is at least first and the length is
            // positive.
            size_t last = text.find_last_not_of(kBlanks, end - 1);
            lines.emplace_back(text, first, last - first + 1);
        }
        pos = end + 1;
    }
    return 0;
}

std::string Trim(const std::string& s)
{
    size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The user part of DOMAIN\user, or null when the name has no backslash before its last
// character.
const char* UserPart(const char* name)
{
    const char* bs = strchr(name, '\\');
    if (bs == nullptr || bs[1] == '\0')
        return nullptr;
    return bs + 1;
}

}  // namespace

int32_t CKaService::LoadIgnoreUserFile(const std::string& path)
{
    std::vector<std::string> lines;
    bool opened = false;
    int32_t rc = ReadListFile(path, kIgnoreUserTexts, lines, opened);
    if (!opened)
        return rc;
    int count = 0;
    for (std::string& line : lines) {
        // Lines are never empty here, so back() is safe; a trailing "*" makes the entry a prefix
        // pattern.
        if (line.back() == '*')
            m_ignoreWildcards.push_back(std::move(line));
        else
            m_ignoreUsers.insert(std::move(line));
        ++count;
    }
    KA_LOG_INFO("Read %d ignore users from %s.\r\n", count, path.c_str());
    return 0;
}

int32_t CKaService::LoadDomainMapFile(const std::string& path)
{
    std::vector<std::string> lines;
    bool opened = false;
    int32_t rc = ReadListFile(path, kDomainMapTexts, lines, opened);
    if (!opened)
        return rc;
    int count = 0;
    for (const std::string& line : lines) {
        // Splits at the first space and trims both halves: "sales.local   sales" maps
        // "sales.local" to "sales". A line without a space is logged, skipped and not counted.
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            KA_LOG_ERROR("imcomplete domain map string %s\r\n", line.c_str());
            continue;
        }
        std::string key = Trim(line.substr(0, blank));
        std::string value = Trim(line.substr(blank + 1));
        KA_LOG_INFO("domain map %s -> %s.\r\n", key.c_str(), value.c_str());
        // A later line for the same domain replaces the earlier value.
        m_domainMap[key] = value;
        ++count;
    }
    KA_LOG_INFO("Read %d domain map from %s.\r\n", count, path.c_str());
    return 0;
}

int CKaService::IsIgnoredUser(const char* name) const
{
    if (name == nullptr)
        return 0;
    // Both the whole name and the part after its first backslash are checked, so "dom\admin"
    // matches an entry "admin".
    const char* user = UserPart(name);
    if (!m_ignoreUsers.empty()) {
        if (m_ignoreUsers.count(name) != 0)
            return 1;
        if (user != nullptr && m_ignoreUsers.count(user) != 0)
            return 1;
    }
    for (const std::string& wildcard : m_ignoreWildcards) {
        // The prefix ends at the first "*": "svc_*" compares four characters, and an entry of just
        // "*" matches every name.
        size_t prefixLen = wildcard.find('*');
        if (strncmp(name, wildcard.c_str(), prefixLen) == 0)
            return 1;
        if (user != nullptr && strncmp(user, wildcard.c_str(), prefixLen) == 0)
            return 1;
    }
    return 0;
}

void CKaService::GetIgnoreUserText(std::string& out) const
{
    out.clear();
    // Exact names come out in the set's unspecified order, then the wildcards in file order, each
    // followed by a newline.
    for (const std::string& name : m_ignoreUsers) {
        out += name;
        out += '\n';
    }
    for (const std::string& wildcard : m_ignoreWildcards) {
        out += wildcard;
        out += '\n';
    }
}

const std::string& CKaService::GetDomainMapping(std::string& out, const char* domain) const
{
    out.clear();
    if (m_domainMap.empty() || domain == nullptr)
        return out;
    std::string key(domain);
    // Map keys were lower-cased when the file was read, so the lookup key is lower-cased to match.
    qrv_utf8_lowercase(key.data(), key.size());
    auto it = m_domainMap.find(key);
    if (it != m_domainMap.end()) {
        out = it->second;
        KA_LOG_DEBUG("get domain map from config: %s -> %s.\r\n", domain, out.c_str());
    }
    return out;
}

int CKaService::IsAddressIncluded(const KaIpAddr& addr) const
{
    // With no include/exclude entries every address is mapped; otherwise the first matching entry
    // decides, and an address matching none is not mapped.
    if (m_incExcNets.empty())
        return 1;
    for (const IncExcNetEntry& entry : m_incExcNets) {
        if (IncExcNetMatches(entry, addr))
            return static_cast<int>(entry.m_include);
    }
    return 0;
}
