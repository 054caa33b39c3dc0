// Feeds the object-database XML reader arbitrary bytes; whatever it accepts is written back in
// count and buffer mode, which must agree, and everything must be released.
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj_xml.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;  // keep the run off the disk
    std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    qrv_alloc_stats stats{};
    char err[QRV_OBJ_XML_ERR_SIZE];
    qrv_objdb* db = qrv_obj_xml_from_buf(&stats, text.c_str(), 1024, err);
    if (db) {
        qrv_obj* root = qrv_objdb_get_root_obj(db);
        size_t counted = 0;
        if (qrv_obj_xml_do_print_xml(root, nullptr, nullptr, &counted, 0) != 0)
            abort();
        std::string out(counted + 1, '\0');
        char* pos = out.data();
        size_t room = out.size();
        if (qrv_obj_xml_do_print_xml(root, nullptr, &pos, &room, 0) != 0 ||
            static_cast<size_t>(pos - out.data()) != counted)
            abort();
        qrv_objdb_destruct(db);
    }
    if (stats.m_allocated != stats.m_freed)
        abort();
    return 0;
}
