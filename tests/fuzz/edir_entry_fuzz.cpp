// Fuzz target for the eDirectory client's reading of directory entries: the input is a series
// of entries (attribute names, mostly the ones the client reads, with values of any bytes and
// length) as a server could return them to the client's search. Each entry is read as the
// client reads it; the login time and the modification time it yields go through the login
// time reader and the search bound, as they would next.
#include "KaService/Monitors/EDirectory/KaEdirClient.h"
#include "KaService/Monitors/EDirectory/KaEdirEntry.h"
#include "common/runtime/KaLog.h"
#include "tests/fuzz/driver/FuzzReader.h"

#include <string>
#include <vector>

namespace {

const char* const kNames[] = {"networkAddress", "NETWORKADDRESS", "loginTime", "uniqueID", "modifyTimestamp",
                              "cn", "networkAddress;binary", "logintime"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    FuzzReader in{data, size};
    KaEdirSettings settings;
    settings.m_addrAttr = "networkAddress";
    settings.m_timeAttr = "loginTime";
    settings.m_nameAttr = "uniqueID";
    settings.m_domainPrefix = in.Byte() & 1 ? "CORP" : "";
    uint32_t entryNo = 0;
    while (in.n) {
        qrv_ldap_mem_entry entry;
        entry.m_dn = "cn=x";
        const uint8_t attrs = in.Byte() % 8;
        for (uint8_t a = 0; a < attrs; ++a) {
            qrv_ldap_mem_attr attr;
            attr.m_name = kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])];
            const uint8_t values = in.Byte() % 5;
            for (uint8_t v = 0; v < values; ++v)
                attr.m_values.push_back(in.Bytes(in.Byte() % 24));
            entry.m_attrs.push_back(std::move(attr));
        }
        qrv_ldap_entry view;
        qrv_ldap_mem_entry_view(entry, &view);
        KaEdirEntryValues out;
        if (KaEdirReadEntry(settings, &view, entryNo++, 0, "edir1", &out) != 0)
            continue;
        uint32_t t = 0;
        KaEdirParseLoginTime(out.m_loginTime.c_str(), &t);
        std::string bound;
        if (!out.m_modifyTime.empty() && KaEdirSearchLowerBound(out.m_modifyTime, &bound) != 0)
            __builtin_trap();  // only a time that makes a bound is kept
    }
    return 0;
}
