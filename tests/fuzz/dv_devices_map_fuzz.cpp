// Fuzz target for "DevicesMap.txt" as the device map loads it: every device the text yields
// must come back unchanged through the line the map writes for it, and no line the map writes
// may hold a line break or split into other fields.
#include "DvService/DeviceMap/DevicesMap.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool Same(const DeviceRecord& a, const DeviceRecord& b)
{
    auto norm = [](const std::string& s) { return s.empty() ? std::string("UNKNOWN") : s; };
    return norm(a.udid) == b.udid && norm(a.user) == b.user && norm(a.name) == b.name && norm(a.type) == b.type &&
           norm(a.digest) == b.digest && norm(a.managed) == b.managed && norm(a.lastCheckin) == b.lastCheckin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    static qrv_alloc_stats stats{};
    CDevicesMap map;
    map.Init("DevicesMap.txt", &stats);
    map.LoadText(reinterpret_cast<const char*>(data), size, "fuzz");
    map.ForEachDevice([](const DeviceRecord& r) {
        const std::string line = CDevicesMap::FormatLine(r);
        const std::string bare = line.substr(0, line.size() - 2);
        if (bare.find_first_of("\r\n") != std::string::npos)
            abort();
        DeviceRecord back;
        if (!CDevicesMap::ParseLine(bare.data(), bare.size(), back) || !Same(r, back))
            abort();
    });
    return 0;
}
