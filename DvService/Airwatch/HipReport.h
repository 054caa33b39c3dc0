#pragma once
// HIP reports: the XML document that tells a gateway what kind of mobile device stands behind a
// user, built from the device's values in the AirWatch listing, and the file that keeps it.
//
// The file is <install folder>hipreports/<udid>/<udid>.hip: the report text followed by one NUL
// byte. The gateway link sends it on request and the console shows it; it is replaced whole
// (a reader sees the old or the new report) whenever the device's report is rebuilt, and never
// deleted by the service. The udid must have passed DvDeviceIdValid before it names a path.
#include <optional>
#include <string>

class CGetHipInfo;

// The folder below the install folder that holds every device's report folder, and the raw
// reply of the last listing page.
inline constexpr char kHipReportsFolder[] = "hipreports";

// The report text of a device; none without a record. Every value is escaped for XML (the
// Wi-Fi MAC address too); a character that XML cannot carry is written as U+FFFD.
std::optional<std::string> BuildHipReport(const CGetHipInfo* record);

// <installDir>hipreports/<udid> and the report file inside it.
std::string HipReportFolder(const std::string& installDir, const std::string& udid);
std::string HipReportPath(const std::string& installDir, const std::string& udid);
