/*
 * Reads the MDM server's device listing replies and the time stamps in them, and builds the
 * listing request path. ParseMdmXml turns a reply into an object database; ReadPageCounts and
 * ReadDeviceEntry then take the page counters and each device's values from it. The time helpers
 * pick the later or earlier of two check-in stamps, which become the next request's seensince. The
 * time parser turns text into an order key whose numeric order is the time order, so comparing
 * stamps means comparing keys. No function here keeps state between calls.
 */
#include "DvService/Airwatch/AirwatchDevices.h"

#include "DvService/DeviceMap/DevicesMap.h"
#include "DvService/GwLink/GetHipInfo.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_string.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A counter's decimal text; 0 when missing or not a number that fits.
uint32_t ReadCounter(qrv_obj* root, const char* name)
{
    // Leading blanks are skipped, then digits are read up to the first non-digit. So "  42" gives
    // 42 and "12abc" gives 12. A sign, an empty text or a value past UINT32_MAX such as
    // "4294967296" gives 0, the same as a missing counter.
    qrv_obj* child = qrv_obj_find_tag(root, name);
    const char* text = child != nullptr ? qrv_obj_get_value(child) : nullptr;
    if (text == nullptr)
        return 0;
    uint64_t value = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (*p < '0' || *p > '9')
        return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // The check runs after each digit, so the 64-bit value never exceeds ten times UINT32_MAX
        // plus nine and cannot itself overflow.
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

// Reads 1 to maxDigits decimal digits at *p (no sign, no blanks) and moves past them.
bool ReadDigits(const char*& p, int maxDigits, uint32_t& value)
{
    value = 0;
    int n = 0;
    // Reading stops after maxDigits digits even when more follow. A five-digit year therefore
    // reads its first four digits, and the caller's next Expect fails on the fifth.
    for (; n < maxDigits && *p >= '0' && *p <= '9'; ++n, ++p)
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    return n > 0;
}

bool Expect(const char*& p, char c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

uint32_t DaysInMonth(uint32_t year, uint32_t month)
{
    static const uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Leap rule: divisible by 4 and not by 100, or divisible by 400. The month must be 1 to 12
    // because it indexes kDays; ParseTime checks that before calling here.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return kDays[month - 1];
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with, size_t from = 0)
{
    // The next search starts after the inserted text, so a replacement that itself contains what
    // is not expanded again and the loop ends. The from argument lets a caller leave the first
    // characters untouched.
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::string MdmDevicesUrl(const std::string& pattern, uint32_t page, const std::string& seenSince)
{
    static const std::string kPage = "$page$";
    static const std::string kTime = "$time$";
    std::string url = pattern;
    // Example: pattern "A$page$B" with page 2 becomes "A&page=2B".
    ReplaceAll(url, kPage, "&page=" + std::to_string(page));
    // The search starts at index 1, so a "$time$" at the very start is neither replaced nor
    // removed.
    if (url.find(kTime, 1) != std::string::npos) {
        if (!seenSince.empty()) {
            ReplaceAll(url, kTime, "&seensince=" + seenSince, 1);
        } else {
            KA_LOG_DEBUG("getall URL (%s) doesn't use seensince because input lastseen is empty!\r\n", url.c_str());
            ReplaceAll(url, kTime, "", 1);
        }
    } else {
        KA_LOG_DEBUG("getall URL (%s) doesn't use seensince=%s because of no $time$\r\n", url.c_str(),
                     seenSince.c_str());
    }
    return url;
}

std::string MaskTenantCode(const std::string& code)
{
    // Long codes show their last four characters so that an administrator can tell which one is
    // in use; short ones show nothing.
    constexpr size_t kShown = 4;
    constexpr size_t kMinLength = 12;
    // Example: a 16-character code shows twelve asterisks and its last four characters, while an
    // 11-character code shows eleven asterisks. The masked text always keeps the code's length.
    if (code.size() < kMinLength)
        return std::string(code.size(), '*');
    return std::string(code.size() - kShown, '*') + code.substr(code.size() - kShown);
}

qrv_objdb* ParseMdmXml(qrv_alloc_stats* stats, const char* text, size_t len, const char* what)
{
    // The reader wants a NUL-terminated text; a NUL inside the reply ends it there. An empty
    // reply may come without a buffer.
    std::string copy(text, text != nullptr ? strnlen(text, len) : 0);
    char err[QRV_OBJ_XML_ERR_SIZE];
    qrv_objdb* db = qrv_obj_xml_from_buf(stats, copy.c_str(), 0, err);
    // The reader's message is logged whether or not a database came back.
    if (err[0] != '\0')
        KA_LOG_ERROR("%s\r\n", err);
    if (db == nullptr)
        KA_LOG_WARN("qrv_obj_xml_from_buf failed for : %s!\r\n", what);
    return db;
}

MdmPageCounts ReadPageCounts(qrv_obj* root)
{
    MdmPageCounts counts;
    counts.total = ReadCounter(root, "Total");
    counts.pageSize = ReadCounter(root, "PageSize");
    counts.page = ReadCounter(root, "Page");
    return counts;
}

int ReadDeviceEntry(CGetHipInfo* record, qrv_obj* devices)
{
    qrv_md5_ctx md5;
    qrv_md5_init(&md5);
    // Every name in kHipFieldNames is looked up. A missing field neither enters the digest nor
    // overwrites what the record already held.
    for (uint32_t i = 0; i < HIP_FIELD_COUNT; ++i) {
        qrv_obj* child = qrv_obj_find_tag(devices, kHipFieldNames[i]);
        const char* text = child != nullptr ? qrv_obj_get_value(child) : nullptr;
        if (text == nullptr) {
            KA_LOG_DEBUG("Can't get value for %s\n\r\n", kHipFieldNames[i]);
            continue;
        }
        // The +1 feeds the NUL into the digest as well, so the values "ab","c" and "a","bc" give
        // different digests.
        qrv_md5_update(&md5, text, static_cast<long>(strlen(text) + 1));
        // The digest is the server's; the value kept is one every device list can carry.
        record->m_fields[i] = DvXmlSafeText(text);
    }
    uint8_t digest[16];
    qrv_md5_final(&md5, digest);
    char hex[33];
    // The 16 digest bytes become 32 hexadecimal digits plus a NUL, hence hex[33].
    qrv_bin16_to_hex(digest, hex);
    record->m_digest = hex;
    return 1;
}

const char* IsDeviceEnrolled(const CGetHipInfo* record)
{
    return record->m_fields[HIP_ENROLLMENT_STATUS] == "Enrolled" ? "yes" : "no";
}

namespace {

// ParseIso8601 without its log line.
uint64_t ParseTime(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                   uint32_t* minute, uint32_t* second, uint32_t* millisecond)
{
    if (text == nullptr)
        text = "";
    // A '.' anywhere in the text demands a fraction after the seconds. Any text after the parsed
    // fields is not checked.
    const bool withFraction = strchr(text, '.') != nullptr;
    const char* p = text;
    uint32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // Each && stops at the first missing digit or separator and leaves ok false.
    bool ok = ReadDigits(p, 4, y) && Expect(p, '-') && ReadDigits(p, 2, mo) && Expect(p, '-') &&
              ReadDigits(p, 2, d) && Expect(p, 'T') && ReadDigits(p, 2, h) && Expect(p, ':') &&
              ReadDigits(p, 2, mi) && Expect(p, ':') && ReadDigits(p, 2, s);
    if (ok && withFraction) {
        // Milliseconds from the first three digits of the fraction: ".5" is 500, ".05" is 50.
        ok = Expect(p, '.') && *p >= '0' && *p <= '9';
        // scale goes 100, 10, 1 and then 0, so a fourth or later digit is consumed but adds
        // nothing: ".1239" gives 123.
        for (uint32_t scale = 100; ok && *p >= '0' && *p <= '9'; ++p, scale /= 10)
            ms += static_cast<uint32_t>(*p - '0') * scale;
    }
    // The month is range-checked before DaysInMonth runs, because && stops at the first false test
    // and DaysInMonth indexes with month - 1. A second of 60 is accepted.
    ok = ok && y >= 1 && y <= 4095 && mo >= 1 && mo <= 12 && d >= 1 && d <= DaysInMonth(y, mo) && h <= 23 &&
         mi <= 59 && s <= 60;
    if (!ok)
        return 0;
    *year = y;
    *month = mo;
    *day = d;
    *hour = h;
    *minute = mi;
    *second = s;
    *millisecond = ms;
    // Milliseconds below 1000 fit in 12 bits, the year up to 4095 in 12 bits, and each other field
    // in 8 bits, so no field spills into the next and a larger key is a later time. A valid time
    // never gives 0 because the year is at least 1.
    return (static_cast<uint64_t>(y) << 52) | (static_cast<uint64_t>(mo) << 44) | (static_cast<uint64_t>(d) << 36) |
           (static_cast<uint64_t>(h) << 28) | (static_cast<uint64_t>(mi) << 20) | (static_cast<uint64_t>(s) << 12) |
           ms;
}

// A parsed time and its order key (0: no time).
struct TimeParts {
    uint32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    uint64_t key = 0;
};

TimeParts ParseParts(const std::string& text)
{
    TimeParts t;
    // When the text is no time, the key and all the parts stay 0, because ParseTime writes the
    // parts only on success.
    t.key = ParseTime(text.c_str(), &t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s, &t.ms);
    return t;
}

std::string FormatTime(const TimeParts& t)
{
    char text[64];
    // There are always three millisecond digits and four year digits, so two outputs have the same
    // length and sort as text in time order.
    snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms);
    return text;
}

}  // namespace

uint64_t ParseIso8601(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                      uint32_t* minute, uint32_t* second, uint32_t* millisecond)
{
    const uint64_t key = ParseTime(text, year, month, day, hour, minute, second, millisecond);
    if (key == 0) {
        // The same '.' test as in ParseTime chooses which of the two messages is logged.
        if (text != nullptr && strchr(text, '.') != nullptr)
            KA_LOG_ERROR("Failed to parse ISO8601 2 (%s)!\r\n", text);
        else
            KA_LOG_ERROR("Failed to parse ISO8601 1 (%s)!\r\n", text != nullptr ? text : "");
    }
    return key;
}

std::string LastSeenToQuery(const std::string& a, const std::string& b)
{
    // Parsed once more with the log line for a text that is no time.
    uint32_t y, mo, d, h, mi, sec, ms;
    const TimeParts ta = ParseParts(a);
    const TimeParts tb = ParseParts(b);
    // This second parse runs only to log why the text is no time; its parts are discarded.
    if (ta.key == 0)
        ParseIso8601(a.c_str(), &y, &mo, &d, &h, &mi, &sec, &ms);
    if (tb.key == 0)
        ParseIso8601(b.c_str(), &y, &mo, &d, &h, &mi, &sec, &ms);
    if (ta.key == 0 && tb.key == 0)
        return std::string();
    // On equal keys a is kept. A text that is no time has key 0 and loses to any time. The winner
    // is reformatted, so a stamp without a fraction comes back ending in ".000".
    const std::string text = FormatTime(tb.key > ta.key ? tb : ta);
    KA_LOG_DEBUG("input1=%s %#llX, input2=%s %#llX, str=%s\r\n", a.c_str(), static_cast<unsigned long long>(ta.key),
                 b.c_str(), static_cast<unsigned long long>(tb.key), text.c_str());
    return text;
}

std::string EarlierTime(const std::string& a, const std::string& b)
{
    const TimeParts ta = ParseParts(a);
    const TimeParts tb = ParseParts(b);
    // Unlike LastSeenToQuery, one unparsable side makes the result empty, which MdmDevicesUrl
    // reads as no seensince at all.
    if (ta.key == 0 || tb.key == 0)
        return std::string();
    return FormatTime(tb.key < ta.key ? tb : ta);
}
