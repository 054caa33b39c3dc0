// The AirWatch client's pure logic: ISO-8601 times and the seen-since value, the listing URL,
// the device reader and its digest, and the HIP report text.
#include "DvService/Airwatch/AirwatchDevices.h"
#include "DvService/Airwatch/HipReport.h"
#include "DvService/GwLink/GetHipInfo.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <memory>
#include <string>

namespace {

struct RecordDeleter {
    void operator()(CGetHipInfo* r) const
    {
        r->AddRef();
        r->Release();
    }
};
using RecordPtr = std::unique_ptr<CGetHipInfo, RecordDeleter>;
using DbPtr = std::unique_ptr<qrv_objdb, void (*)(qrv_objdb*)>;

qrv_alloc_stats g_stats{};

// Wraps the parsed object database so that qrv_objdb_destruct runs when the pointer goes.
// ParseMdmXml returns null on XML that does not parse; the last checks of PageCounters show this
// for an unclosed root and for an empty string.
DbPtr Parse(const std::string& xml)
{
    return DbPtr(ParseMdmXml(&g_stats, xml.data(), xml.size(), "test"), qrv_objdb_destruct);
}

// A record read from one Devices element holding the given inner XML.
RecordPtr ReadDevice(const std::string& inner)
{
    // The inner XML is nested as DeviceSearchResult/Devices, the same shape the listing reply has,
    // so the reader meets a real device entry.
    DbPtr db = Parse("<DeviceSearchResult><Devices>" + inner + "</Devices></DeviceSearchResult>");
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a helper that returns a
    // value. If the parse fails, an empty record comes back and the caller's checks fail on it
    // instead of crashing.
    EXPECT_NE(db, nullptr);
    RecordPtr record(CGetHipInfo::CreateInstance(nullptr));
    if (db != nullptr)
        ReadDeviceEntry(record.get(), qrv_obj_find_tag(qrv_objdb_get_root_obj(db.get()), "Devices"));
    return record;
}

RecordPtr FullRecord()
{
    RecordPtr r(CGetHipInfo::CreateInstance(nullptr));
    // The values are in field index order, the same order the report in ReportText emits them. For
    // example, "Enrolled" at the enrollment-status index becomes managed-by-mdm "yes", and "E" at
    // the ownership index becomes the "Employee Owned" tag member.
    const char* values[HIP_FIELD_COUNT] = {"SN1",  "02:00:00:00:00:01", "351", "17.1", "iPhone 15", "phone-1",
                                           "true", "udid-1",            "user1", "2025-06-01T08:00:00", "Apple",
                                           "Enrolled", "2026-01-01T00:00:01.001", "1", "Compliant", "E"};
    for (uint32_t i = 0; i < HIP_FIELD_COUNT; ++i)
        r->m_fields[i] = values[i];
    r->m_digest = "0123456789abcdef0123456789abcdef";
    return r;
}

class HipTest : public ::testing::Test {
protected:
    // Logging is silenced so that the rejected inputs of the negative cases write nothing.
    void SetUp() override { g_debugLevel = KA_LOG_LEVEL_NONE; }
};

TEST_F(HipTest, Iso8601FormsAndRanges)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t ms;
    } cases[] = {
        {"2026-01-02T03:04:05", true, 0},     {"2026-01-02T03:04:05.5", true, 500},
        {"2026-01-02T03:04:05.05", true, 50}, {"2026-01-02T03:04:05.123456", true, 123},
        {"2024-02-29T00:00:00", true, 0},     {"2026-12-31T23:59:60.999Z", true, 999},
        {"", false, 0},                       {"2026-01-02", false, 0},
        {"2026-13-01T00:00:00", false, 0},    {"2026-00-01T00:00:00", false, 0},
        {"2026-02-29T00:00:00", false, 0},    {"2026-04-31T00:00:00", false, 0},
        {"2026-01-01T24:00:00", false, 0},    {"2026-01-01T00:60:00", false, 0},
        {"2026-01-01T00:00:61", false, 0},    {"0000-01-01T00:00:00", false, 0},
        {"5000-01-01T00:00:00", false, 0},    {" 2026-01-01T00:00:00", false, 0},
        {"+2026-01-01T00:00:00", false, 0},   {"2026-01-01 00:00:00", false, 0},
        {"2026-01-01T00:00:00.", false, 0},   {"2026-01-01T00:00:00.x", false, 0},
    };
    for (const Case& c : cases) {
        // ms starts at 77, so an accepted time that never writes its milliseconds shows up as a
        // wrong value.
        uint32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 77;
        const uint64_t key = ParseIso8601(c.text, &y, &mo, &d, &h, &mi, &s, &ms);
        // A key of 0 means the text was rejected. The fraction is scaled to milliseconds: ".5"
        // gives 500 and ".05" gives 50, and ".123456" is cut to 123. A second of 60 is accepted
        // but 61 is not, and years 0000 and 5000 are refused.
        EXPECT_EQ(key != 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    // Keys order like the times, down to the millisecond.
    const char* ordered[] = {"2025-12-31T23:59:59.999", "2026-01-01T00:00:00", "2026-01-01T00:00:00.001",
                             "2026-01-01T00:00:01", "2026-01-01T00:01:00", "2026-01-02T00:00:00", "2026-02-01T00:00:00"};
    // Starting at 0 works as a lower bound because every accepted key is nonzero.
    uint64_t last = 0;
    for (const char* t : ordered) {
        uint32_t y, mo, d, h, mi, s, ms;
        const uint64_t key = ParseIso8601(t, &y, &mo, &d, &h, &mi, &s, &ms);
        // The keys must rise strictly, so even a 1 ms step, as from 00:00:00 to 00:00:00.001,
        // gives a larger key.
        EXPECT_GT(key, last) << t;
        last = key;
    }
}

TEST_F(HipTest, LastSeenKeepsTheLaterTimeWithMilliseconds)
{
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    } cases[] = {
        {"", "", ""},
        {"", "2026-01-02T03:04:05", "2026-01-02T03:04:05.000"},
        {"2026-01-02T03:04:05.5", "", "2026-01-02T03:04:05.500"},
        {"2026-01-02T03:04:05.500", "2026-01-02T03:04:05.499", "2026-01-02T03:04:05.500"},
        {"2026-01-02T03:04:05.500", "2026-01-02T03:04:05.501", "2026-01-02T03:04:05.501"},
        {"2026-01-02T03:04:05", "garbage&page=9", "2026-01-02T03:04:05.000"},
        {"2026-01-02T03:04:05", "2026-13-02T03:04:05", "2026-01-02T03:04:05.000"},
        {"0999-01-01T00:00:00", "", "0999-01-01T00:00:00.000"},
    };
    // LastSeenToQuery returns the later of two times, written with three millisecond digits:
    // "05.5" becomes "05.500". A side that does not parse, such as "garbage&page=9" or month 13,
    // is ignored rather than copied into the query. Two empty sides give an empty result.
    for (const Case& c : cases)
        EXPECT_EQ(LastSeenToQuery(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST_F(HipTest, DevicesUrlPlaceholders)
{
    struct Case {
        const char* pattern;
        uint32_t page;
        const char* seen;
        const char* expected;
    } cases[] = {
        {"/d?ps=5$page$$time$", 2, "2026-01-01T00:00:00.000", "/d?ps=5&page=2&seensince=2026-01-01T00:00:00.000"},
        {"/d?ps=5$page$$time$", 0, "", "/d?ps=5&page=0"},
        {"/d?ps=5$page$", 3, "2026-01-01T00:00:00.000", "/d?ps=5&page=3"},
        {"/d?ps=5", 3, "", "/d?ps=5"},
        {"$time$/d?x=1$time$", 0, "T", "$time$/d?x=1&seensince=T"},
        {"/d?$page$$page$", 7, "", "/d?&page=7&page=7"},
    };
    // $page$ becomes "&page=N" even for page 0, and both markers in "$page$$page$" are replaced.
    // $time$ becomes "&seensince=..." only when a time is given, and is dropped when none is. In
    // "$time$/d?x=1$time$" the leading marker stays as written and only the later one is replaced.
    for (const Case& c : cases)
        EXPECT_EQ(MdmDevicesUrl(c.pattern, c.page, c.seen), c.expected) << c.pattern;
}

TEST_F(HipTest, TenantCodeIsMasked)
{
    for (const std::string code : {"", "abc", "tenant-1234", "A1B2C3D4E5F6G7H8I9"}) {
        // The masked code keeps its length. For codes longer than four characters, their first
        // four characters must not survive.
        const std::string masked = MaskTenantCode(code);
        EXPECT_EQ(masked.size(), code.size());
        if (code.size() > 4) {
            EXPECT_EQ(masked.find(code.substr(0, 4)), std::string::npos) << code;
        }
    }
    // 18 characters give 14 asterisks followed by the last four, "H8I9".
    EXPECT_EQ(MaskTenantCode("A1B2C3D4E5F6G7H8I9"), "**************H8I9");
}

TEST_F(HipTest, DeviceDigestIsMd5OfThePresentValues)
{
    RecordPtr r = ReadDevice("<Udid>u1</Udid><UserName>alice</UserName><Extra>x</Extra>");
    EXPECT_EQ(r->Udid(), "u1");
    EXPECT_EQ(r->m_fields[HIP_USER_NAME], "alice");
    // Each present value with its NUL, in table order (UserName comes after Udid).
    const std::string bytes = std::string("u1") + '\0' + "alice" + '\0';
    unsigned char md[16];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_EQ(r->m_digest, hex);

    // Unknown elements do not count; any change of a value, or a value moving to another
    // element, changes the digest.
    EXPECT_EQ(ReadDevice("<Extra>y</Extra><UserName>alice</UserName><Udid>u1</Udid>")->m_digest, r->m_digest);
    EXPECT_NE(ReadDevice("<Udid>u1</Udid><UserName>alicf</UserName>")->m_digest, r->m_digest);
    EXPECT_NE(ReadDevice("<Udid>u1</Udid><Model>alice</Model>")->m_digest, r->m_digest);
    // The NUL after each value makes "u1alice" as one Udid hash as "u1alice\0", not "u1\0alice\0",
    // so joining two values cannot collide with splitting them.
    EXPECT_NE(ReadDevice("<Udid>u1alice</Udid>")->m_digest, r->m_digest);
    // The enrollment test is case sensitive: "Enrolled" gives "yes", but "enrolled" gives "no".
    EXPECT_STREQ(IsDeviceEnrolled(ReadDevice("<EnrollmentStatus>Enrolled</EnrollmentStatus>").get()), "yes");
    EXPECT_STREQ(IsDeviceEnrolled(ReadDevice("<EnrollmentStatus>enrolled</EnrollmentStatus>").get()), "no");
}

// A value that text XML cannot carry is kept with U+FFFD in place of what it cannot carry, as
// the report writes it, so the device can be listed like any other.
TEST_F(HipTest, ReaderKeepsValuesXmlCanCarry)
{
    // The string literal is split after \x07 so that the 'a' is not read as a further hex digit.
    // The explicit length of 8 keeps the BEL. The BEL control character and the 0xFF byte each
    // turn into U+FFFD, bytes EF BF BD.
    const std::string raw = std::string("bell\x07" "and", 8) + "\xff";
    RecordPtr r = ReadDevice("<Udid>u1</Udid><DeviceFriendlyName>" + raw + "</DeviceFriendlyName>");
    ASSERT_EQ(r->Udid(), "u1");
    EXPECT_EQ(r->m_fields[HIP_DEVICE_FRIENDLY_NAME], "bell\xEF\xBF\xBD" "and\xEF\xBF\xBD");
    // Valid UTF-8 such as "ö" is kept, and the escaped &amp; arrives as a plain '&'.
    EXPECT_EQ(ReadDevice("<Udid>u1</Udid><UserName>J\xC3\xB6rg &amp; co</UserName>")->m_fields[HIP_USER_NAME],
              "J\xC3\xB6rg & co") << "text XML carries stays as it is";
}

TEST_F(HipTest, PageCounters)
{
    struct Case {
        const char* xml;
        uint32_t total, pageSize, page;
    } cases[] = {
        {"<R><Total>1000</Total><PageSize>500</PageSize><Page>1</Page></R>", 1000, 500, 1},
        {"<R><Devices/></R>", 0, 0, 0},
        {"<R><Total>abc</Total><PageSize>-5</PageSize><Page>99999999999</Page></R>", 0, 0, 0},
        {"<R><Total> 7 </Total></R>", 7, 0, 0},
    };
    for (const Case& c : cases) {
        DbPtr db = Parse(c.xml);
        ASSERT_NE(db, nullptr) << c.xml;
        // A counter that is missing, non-numeric, negative or too large for 32 bits reads as 0.
        // Spaces around digits are tolerated, so " 7 " gives 7.
        const MdmPageCounts counts = ReadPageCounts(qrv_objdb_get_root_obj(db.get()));
        EXPECT_EQ(counts.total, c.total) << c.xml;
        EXPECT_EQ(counts.pageSize, c.pageSize) << c.xml;
        EXPECT_EQ(counts.page, c.page) << c.xml;
    }
    EXPECT_EQ(Parse("<R><Total>1</Total>"), nullptr);
    EXPECT_EQ(Parse(""), nullptr);
}

TEST_F(HipTest, ReportText)
{
    RecordPtr r = FullRecord();
    EXPECT_EQ(*BuildHipReport(r.get()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report>\n<categories>\n<entry name=\"host-info\">\n"
              "<network-info/>\n<network>\n<wifi-mac>02:00:00:00:00:01</wifi-mac>\n</network>\n</entry>\n"
              "<entry name=\"mobile-device\">\n<serial-number>SN1</serial-number>\n"
              "<wifimac>02:00:00:00:00:01</wifimac>\n<IMEI>351</IMEI>\n<version>17.1</version>\n"
              "<model>iPhone 15</model>\n<devname>phone-1</devname>\n<supervised>true</supervised>\n"
              "<udid>udid-1</udid>\n<user>user1</user>\n<enroll-time>2025-06-01T08:00:00</enroll-time>\n"
              "<os>Apple</os>\n<managed-by-mdm>yes</managed-by-mdm>\n"
              "<last-checkin-time>2026-01-01T00:00:01.001</last-checkin-time>\n<DeviceId>1</DeviceId>\n"
              "<ComplianceStatus>Compliant</ComplianceStatus>\n<Ownership>E</Ownership>\n"
              "<tag>\n<member>Compliant</member>\n<member>Employee Owned</member>\n</tag>\n"
              "</entry>\n</categories>\n</hip-report>\n");
    // A null record gives no report at all, rather than an empty string.
    EXPECT_FALSE(BuildHipReport(nullptr).has_value());

    // No MAC address: an empty network element and no wifimac; no compliance: no tag at all.
    r->m_fields[HIP_MAC_ADDRESS].clear();
    r->m_fields[HIP_COMPLIANCE_STATUS].clear();
    r->m_fields[HIP_ENROLLMENT_STATUS] = "Unenrolled";
    const std::string text = *BuildHipReport(r.get());
    EXPECT_NE(text.find("<network>\n</network>\n"), std::string::npos);
    EXPECT_EQ(text.find("wifimac"), std::string::npos);
    EXPECT_EQ(text.find("<tag>"), std::string::npos);
    EXPECT_NE(text.find("<managed-by-mdm>no</managed-by-mdm>"), std::string::npos);
}

TEST_F(HipTest, OwnershipTags)
{
    // The letter codes are matched in either case ("e" and "c" work). An unknown value such as
    // "Shared" is passed through as it is, and an empty ownership leaves only the Compliant
    // member.
    const char* cases[][2] = {{"E", "Employee Owned"}, {"e", "Employee Owned"}, {"c", "Corporate-Dedicated"},
                              {"S", "Corporate-Shared"}, {"Shared", "Shared"}, {"", nullptr}};
    for (const auto& c : cases) {
        RecordPtr r = FullRecord();
        r->m_fields[HIP_OWNERSHIP] = c[0];
        const std::string text = *BuildHipReport(r.get());
        const std::string tag = c[1] == nullptr ? "<tag>\n<member>Compliant</member>\n</tag>\n"
                                                : "<tag>\n<member>Compliant</member>\n<member>" + std::string(c[1]) +
                                                      "</member>\n</tag>\n";
        EXPECT_NE(text.find(tag), std::string::npos) << c[0];
    }
}

TEST_F(HipTest, HostileValuesStayInsideTheirElements)
{
    RecordPtr r = FullRecord();
    r->m_fields[HIP_MAC_ADDRESS] = "</wifi-mac><evil/>&";
    r->m_fields[HIP_USER_NAME] = "a<b>&\"c'";
    r->m_fields[HIP_MODEL] = std::string("bell\x07" "and\x01", 9) + "\xff";
    // Each '&' must be escaped as "&amp;", which makes 25000 characters of output for this one
    // value.
    r->m_fields[HIP_DEVICE_FRIENDLY_NAME] = std::string(5000, '&');  // far past any fixed buffer
    const std::string text = *BuildHipReport(r.get());
    pugi::xml_document doc;
    // Escaping is checked by parsing: if any value broke out of its element, pugixml would fail or
    // return different text.
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    const pugi::xml_node entries = doc.child("hip-report").child("categories");
    EXPECT_STREQ(entries.first_child().child("network").child_value("wifi-mac"), "</wifi-mac><evil/>&");
    // The last entry under categories is the mobile-device entry, and the first is host-info.
    const pugi::xml_node mobile = entries.last_child();
    EXPECT_STREQ(mobile.child_value("wifimac"), "</wifi-mac><evil/>&");
    EXPECT_STREQ(mobile.child_value("user"), "a<b>&\"c'");
    EXPECT_EQ(std::string(mobile.child_value("devname")), std::string(5000, '&'));
    // Three replacements are expected here: one for BEL, one for \x01 and one for the 0xFF byte.
    EXPECT_EQ(std::string(mobile.child_value("model")), "bell\xEF\xBF\xBD" "and\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(HipTest, ReportPathsLieUnderTheReportsFolder)
{
    // The base folder is given with its trailing slash. The folder is base + "hipreports/" + udid,
    // and the report file inside it is named udid + ".hip".
    EXPECT_EQ(HipReportFolder("/opt/kestrin/", "udid-1"), "/opt/kestrin/hipreports/udid-1");
    EXPECT_EQ(HipReportPath("/opt/kestrin/", "udid-1"), "/opt/kestrin/hipreports/udid-1/udid-1.hip");
}

}  // namespace
