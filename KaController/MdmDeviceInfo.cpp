/*
 * Builds the two texts of the device-state dialog from the device's folder under "hipreports": the
 * HIP report "<udid>.hip", and, when "Deviceoutput" exists, that file followed by four more output
 * files. Each file is read up to its first zero byte, and its tags are split onto separate lines.
 * A part left empty becomes "Not Available".
 */
#include "KaController/MdmDeviceInfo.h"

#include "common/platform/Files.h"
#include "common/platform/Paths.h"
#include "common/runtime/SysRoutines.h"

#include <filesystem>

namespace {

constexpr char kHipFolder[] = "hipreports";
constexpr char kHipSuffix[] = ".hip";
constexpr char kDeviceOutput[] = "Deviceoutput";
// Read after "Deviceoutput", in this order, when it exists.
constexpr const char* kMoreOutputs[] = {"securityoutput", "gpsoutput", "appsoutput", "profilesoutput"};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The next search starts after the inserted text, so the replacement is never scanned again.
    // For example, "a><b" becomes "a>\r\n<b", and the search resumes just past the new "<".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A file's text up to its first zero byte (the service ends its reports with one); empty when
// the file is missing or cannot be read.
std::string ReadText(const std::string& path)
{
    std::string text;
    if (kestrin::ReadWholeFile(path, text) != 0)
        return std::string();
    const size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

}  // namespace

int BuildDeviceStateText(const std::string& udid, const std::string& installDir, CMdmDeviceInfo& info)
{
    info.m_strMdmData.clear();
    info.m_strHip.clear();
    // An id that fails the check reads nothing, so both texts become "Not Available" and the
    // result is -1.
    if (DvDeviceIdValid(udid)) {
        const std::string folder = kestrin::PathJoin(kestrin::PathJoin(installDir, kHipFolder), udid);
        info.m_strHip = ReadText(kestrin::PathJoin(folder, udid + kHipSuffix));
        ReplaceAll(info.m_strHip, "><", ">\r\n<");
        // The first pass splits tags that touch; this pass turns bare "\n" breaks between tags
        // into "\r\n". The ">\r\n<" written by the first pass does not match here.
        ReplaceAll(info.m_strHip, ">\n<", ">\r\n<");
        const std::string device = kestrin::PathJoin(folder, kDeviceOutput);
        std::error_code ec;
        // The error_code form returns false instead of throwing when the folder is missing. A
        // missing extra output file adds nothing, because ReadText gives an empty string.
        if (std::filesystem::is_regular_file(device, ec)) {
            info.m_strMdmData = ReadText(device);
            for (const char* name : kMoreOutputs)
                info.m_strMdmData += ReadText(kestrin::PathJoin(folder, name));
            ReplaceAll(info.m_strMdmData, "><", ">\r\n<");
        }
    }
    if (info.m_strHip.empty())
        info.m_strHip = kNotAvailable;
    if (info.m_strMdmData.empty())
        info.m_strMdmData = kNotAvailable;
    // A file whose whole text is "Not Available" also counts as missing here.
    return info.m_strHip == kNotAvailable && info.m_strMdmData == kNotAvailable ? -1 : 0;
}
