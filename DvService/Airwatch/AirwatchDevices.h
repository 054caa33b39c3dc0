#pragma once
// The AirWatch device listing: its request path, reading what the server answers, and the
// devices' time stamps.
//
// A listing page is an XML document whose document element holds one element "Devices" per
// device and the counters "Total", "PageSize" and "Page". Each "Devices" element holds the
// sixteen host-information values (GetHipInfo.h) as child elements with text. The reader works
// on the reply in memory; nothing here keeps state, so any thread may call it.
#include <cstddef>
#include <cstdint>
#include <string>

class CGetHipInfo;
struct qrv_alloc_stats;
struct qrv_obj;
struct qrv_objdb;

// The counters of a listing page; a missing or unreadable counter is 0.
struct MdmPageCounts {
    uint32_t total = 0;
    uint32_t pageSize = 0;
    uint32_t page = 0;
};

// Parses a reply body (len bytes, need not end in NUL) into a new object database, or null
// (the reader's reasons logged at Error, with what). The caller frees it with
// qrv_objdb_destruct.
qrv_objdb* ParseMdmXml(qrv_alloc_stats* stats, const char* text, size_t len, const char* what);

// The counters of a page's document element.
MdmPageCounts ReadPageCounts(qrv_obj* root);

// Fills the record from one "Devices" element: each of the sixteen values found with a text is
// stored and added, with its terminating NUL, to an MD5 digest; the digest becomes the record's
// 32 lower-case hexadecimal digits. So the digest changes whenever any value changes or a value
// appears or goes. Always 1.
int ReadDeviceEntry(CGetHipInfo* record, qrv_obj* devices);

// "yes" when the record's EnrollmentStatus is exactly "Enrolled" (letter case matters), else "no".
const char* IsDeviceEnrolled(const CGetHipInfo* record);

// Reads "YYYY-MM-DDThh:mm:ss" with an optional fraction of a second (".5" is 500 ms, digits past
// the third are dropped) into its parts. Each field is range-checked (month 1-12, the day within
// its month, hour 0-23, minute 0-59, second 0-60, year 1-4095). Returns an order key that
// compares like the times (year << 52 | month << 44 | day << 36 | hour << 28 | minute << 20 |
// second << 12 | millisecond), or 0 when the text is not such a time (logged at Error).
uint64_t ParseIso8601(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                      uint32_t* minute, uint32_t* second, uint32_t* millisecond);

// The later of two times as "YYYY-MM-DDThh:mm:ss.mmm" (b when it is later, else a); empty when
// neither is a time. A time that does not parse counts as earlier than any that does.
std::string LastSeenToQuery(const std::string& a, const std::string& b);

// The earlier of two times as "YYYY-MM-DDThh:mm:ss.mmm"; empty (from the start of time) when
// either is no time. Logs nothing.
std::string EarlierTime(const std::string& a, const std::string& b);

// The request path of the device listing for one page: every "$page$" becomes "&page=<page>";
// a "$time$" after the first character becomes "&seensince=<seenSince>", or goes when seenSince
// is empty.
std::string MdmDevicesUrl(const std::string& pattern, uint32_t page, const std::string& seenSince);

// The tenant code as the log may show it: only its last characters, and only when it is long.
std::string MaskTenantCode(const std::string& code);
