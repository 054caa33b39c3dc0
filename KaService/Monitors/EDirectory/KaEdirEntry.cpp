#include "KaService/Monitors/EDirectory/KaEdirEntry.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Address types that carry an IPv4 address: IP, UDP and TCP (with the port ahead of it).
constexpr uint32_t kTypeIp = 1;
constexpr uint32_t kTypeUdp = 8;
constexpr uint32_t kTypeTcp = 9;
constexpr size_t kMaxTypeDigits = 5;

// Fills tm from calendar fields and converts it as UTC; -1 when a field is no real date part or
// the time lies outside 0 .. 2^32-1 seconds. timegm would quietly roll month 13 into the next
// year, so the fields are checked first.
int UtcSeconds(int year, int mon, int day, int hour, int min, int sec, int64_t* out)
{
    if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        min < 0 || min > 59 || sec < 0 || sec > 60)
        return -1;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1) || tm.tm_mday != day || t < 0 ||
        static_cast<int64_t>(t) > static_cast<int64_t>(UINT32_MAX))
        return -1;
    *out = static_cast<int64_t>(t);
    return 0;
}

bool AllDigits(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// A generalized-time tail: an optional fraction ('.' or ',' and digits), then "Z" or an offset
// "+hhmm" / "-hhmm". Anything else is not copied into a search filter.
bool IsGeneralizedTimeTail(const std::string& tail)
{
    size_t i = 0;
    if (i < tail.size() && (tail[i] == '.' || tail[i] == ',')) {
        size_t start = ++i;
        while (i < tail.size() && isdigit(static_cast<unsigned char>(tail[i])))
            ++i;
        if (i == start)
            return false;
    }
    std::string zone = tail.substr(i);
    if (zone == "Z")
        return true;
    return zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && AllDigits(zone.c_str() + 1, 4);
}

} // namespace

int KaEdirDecodeNetworkAddress(const uint8_t* value, size_t len, uint32_t* addr)
{
    if (value == nullptr || len == 0)
        return -2;
    // The type is a decimal number up to '#': "11#" (TCP6) is type 11, never type 1.
    uint32_t type = 0;
    size_t pos = 0;
    while (pos < len && pos < kMaxTypeDigits && value[pos] >= '0' && value[pos] <= '9')
        type = type * 10 + (value[pos++] - '0');
    if (pos == 0 || pos >= len || value[pos] != '#')
        return pos == len && pos > 0 ? -2 : -3;
    size_t first = pos + 1;
    switch (type) {
    case kTypeIp:
        break;
    case kTypeUdp:
    case kTypeTcp:
        first += 2;  // behind the port
        break;
    default:
        return -1;  // IPX, IPv6, URL and the others carry no IPv4 address
    }
    if (len < first + 4)
        return -2;
    memcpy(addr, value + first, 4);
    return 0;
}

std::string KaEdirFormatAddress(uint32_t addr)
{
    uint8_t b[4];
    memcpy(b, &addr, 4);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int KaEdirParseLoginTime(const char* text, uint32_t* seconds)
{
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    // Each field is read from digits only: sscanf alone would also take signs and blanks.
    if (strlen(text) == 15) {
        if (!AllDigits(text, 14) ||
            sscanf(text, "%4d%2d%2d%2d%2d%2d", &year, &mon, &day, &hour, &min, &sec) != 6)
            return -1;
    } else {
        if (strlen(text) < 12 || !AllDigits(text, 12) ||
            sscanf(text, "%4d%2d%2d%2d%2d", &year, &mon, &day, &hour, &min) != 5)
            return -1;
    }
    int64_t t;
    if (UtcSeconds(year, mon, day, hour, min, sec, &t) != 0)
        return -2;
    *seconds = static_cast<uint32_t>(t);
    return 0;
}

int KaEdirSearchLowerBound(const std::string& newest, std::string* bound)
{
    if (newest.size() < 14 || !AllDigits(newest.c_str(), 14))
        return -1;
    int year, mon, day, hour, min, sec;
    if (sscanf(newest.c_str(), "%4d%2d%2d%2d%2d%2d", &year, &mon, &day, &hour, &min, &sec) != 6)
        return -1;
    int64_t t;
    if (UtcSeconds(year, mon, day, hour, min, sec, &t) != 0 || t < 10)
        return -2;
    // UTC on both sides: a daylight-saving change of the machine's zone moves no bound.
    time_t from = static_cast<time_t>(t - 10);
    struct tm tm;
    char text[128];
    if (gmtime_r(&from, &tm) == nullptr || strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm) == 0)
        return -2;
    std::string tail = newest.substr(14);
    *bound = std::string(text) + (IsGeneralizedTimeTail(tail) ? tail : std::string("Z"));
    return 0;
}

std::string KaEdirIncrementalFilter(const std::string& filter, const std::string& bound)
{
    return "(&" + filter + "(modifyTimestamp>=" + bound + "))";
}
