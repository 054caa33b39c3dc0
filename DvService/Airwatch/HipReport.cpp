/*
 * Turns one device record into a HIP report and names the file that holds it. BuildHipReport
 * writes a host-info entry with the Wi-Fi MAC address, then a mobile-device entry with one element
 * for each non-empty field, then a tag of compliance and ownership members. Each value passes
 * through AppendElement, which XML-escapes it. The path helpers place a device's report at
 * hipreports/<udid>/<udid>.hip below the install folder.
 */
#include "DvService/Airwatch/HipReport.h"

#include "DvService/Airwatch/AirwatchDevices.h"
#include "DvService/GwLink/GetHipInfo.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <strings.h>

namespace {

// The report's element of each host-information value, in the record's order.
const char* const kHipElementNames[HIP_FIELD_COUNT] = {
    "serial-number", "wifimac", "IMEI",     "version",          "model",           "devname",
    "supervised",    "udid",    "user",     "enroll-time",      "os",              "managed-by-mdm",
    "last-checkin-time", "DeviceId", "ComplianceStatus", "Ownership",
};

// The tag text of an ownership code; other values stand as they are.
std::string OwnershipText(const std::string& value)
{
    // The comparison ignores case, so "e" and "E" both become "Employee Owned"; an unknown code
    // such as "X" is written unchanged.
    if (strcasecmp(value.c_str(), "E") == 0)
        return "Employee Owned";
    if (strcasecmp(value.c_str(), "C") == 0)
        return "Corporate-Dedicated";
    if (strcasecmp(value.c_str(), "S") == 0)
        return "Corporate-Shared";
    return value;
}

// "<name>value</name>\n" with the value escaped.
void AppendElement(std::string& out, const char* name, const std::string& value)
{
    out += '<';
    out += name;
    out += '>';
    qrv_xml_escape_replace_append(out, value);
    out += "</";
    out += name;
    out += ">\n";
}

}  // namespace

std::optional<std::string> BuildHipReport(const CGetHipInfo* record)
{
    std::string report;
    report.reserve(50000);
    report += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    report += "<hip-report>\n";
    report += "<categories>\n<entry name=\"host-info\">\n";
    report += "<network-info/>\n";
    report += "<network>\n";
    // This check runs after the header text is built; that text is discarded and no report
    // results.
    if (record == nullptr) {
        KA_LOG_ERROR("Unable to get the device obj for device\r\n");
        return std::nullopt;
    }
    const std::string* v = record->m_fields;
    // The MAC address appears here and again under its own element in the loop below, which covers
    // every field.
    if (!v[HIP_MAC_ADDRESS].empty())
        AppendElement(report, "wifi-mac", v[HIP_MAC_ADDRESS]);
    report += "</network>\n";
    report += "</entry>\n<entry name=\"mobile-device\">\n";
    // Index i selects both the record's value and its element name, so kHipElementNames must stay
    // in the record's field order; empty values are left out, not written as empty elements.
    for (uint32_t i = 0; i < HIP_FIELD_COUNT; ++i) {
        if (v[i].empty()) {
            KA_LOG_DEBUG("Can't get value for %s\n\r\n", kHipElementNames[i]);
            continue;
        }
        // The element carries IsDeviceEnrolled's answer, not the stored value; the stored value
        // only decides whether the element appears.
        if (i == HIP_ENROLLMENT_STATUS)
            AppendElement(report, kHipElementNames[i], IsDeviceEnrolled(record));
        else
            AppendElement(report, kHipElementNames[i], v[i]);
    }
    KA_LOG_INFO("HIP report of udid %s, name %s, user %s, platform %s, digest %s\r\n", v[HIP_UDID].c_str(),
                v[HIP_DEVICE_FRIENDLY_NAME].c_str(), v[HIP_USER_NAME].c_str(), v[HIP_PLATFORM].c_str(),
                record->m_digest.c_str());
    // The tag block exists only when there is a compliance status; an ownership value without one
    // is not written.
    if (!v[HIP_COMPLIANCE_STATUS].empty()) {
        report += "<tag>\n";
        AppendElement(report, "member", v[HIP_COMPLIANCE_STATUS]);
        if (!v[HIP_OWNERSHIP].empty())
            AppendElement(report, "member", OwnershipText(v[HIP_OWNERSHIP]));
        report += "</tag>\n";
    }
    report += "</entry>\n</categories>\n</hip-report>\n";
    KA_LOG_VERBOSE("The hip report to send to gateway is\n %s \r\n", report.c_str());
    return report;
}

std::string HipReportFolder(const std::string& installDir, const std::string& udid)
{
    // For example, udid "abc" gives <installDir>hipreports/abc, which HipReportPath extends to
    // .../abc/abc.hip.
    return kestrin::PathJoin(kestrin::PathJoin(installDir, kHipReportsFolder), udid);
}

std::string HipReportPath(const std::string& installDir, const std::string& udid)
{
    return kestrin::PathJoin(HipReportFolder(installDir, udid), udid + ".hip");
}
