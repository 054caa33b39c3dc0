// Fuzz target for the AirWatch client's reader of device-listing pages: the input is a reply
// body, parsed from memory, its counters read, every "Devices" element read into a record and
// turned into a HIP report, and its LastSeen folded into the seen-since value, as a listing does.
#include "DvService/Airwatch/AirwatchDevices.h"
#include "DvService/Airwatch/HipReport.h"
#include "DvService/GwLink/GetHipInfo.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    static qrv_alloc_stats stats{};
    qrv_objdb* db = ParseMdmXml(&stats, reinterpret_cast<const char*>(data), size, "fuzz");
    if (db == nullptr)
        return 0;
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    if (root != nullptr) {
        ReadPageCounts(root);
        std::string lastSeen;
        qrv_obj_iter* it = qrv_obj_iter_construct(root);
        qrv_obj* devices = nullptr;
        while (it != nullptr && qrv_obj_iter_find(it, "Devices", &devices) == 0) {
            CGetHipInfo* record = CGetHipInfo::CreateInstance(&stats);
            if (record == nullptr)
                break;
            ReadDeviceEntry(record, devices);
            lastSeen = LastSeenToQuery(lastSeen, record->m_fields[HIP_LAST_SEEN]);
            MdmDevicesUrl("/d?ps=500$page$$time$", 1, lastSeen);
            BuildHipReport(record);
            record->AddRef();
            record->Release();
        }
        if (it != nullptr)
            qrv_obj_iter_destruct(it);
    }
    qrv_objdb_destruct(db);
    return 0;
}
