#pragma once
// The texts of the device-state dialog: the MDM service's HIP report of a device and the device
// data files beside it, read from the device's folder under "hipreports" in the install folder.
#include <string>

class CMdmDeviceInfo {
public:
    virtual ~CMdmDeviceInfo() = default;

    std::string m_strMdmData;  // the device data files joined, or "Not Available"
    std::string m_strHip;      // the HIP report, or "Not Available"
};

// The text shown for a missing or empty part.
inline constexpr char kNotAvailable[] = "Not Available";

// Fills both texts of `info` for the device `udid` from `installDir` (ending in "/"); files are
// only read, never created. 0 when at least one text has content, -1 when neither has (or the
// udid may not name a folder).
int BuildDeviceStateText(const std::string& udid, const std::string& installDir, CMdmDeviceInfo& info);
