/*
 * Keeps the security-log format table in one vector that starts as the eight built-in rows.
 * KaADCompleteFormatTable resets it and appends the configuration's custom rows; KaADFindFormat,
 * KaADFormats and KaADBuildEventQuery only read it. The query is built from the rows present at
 * that moment, so it must be built after the custom rows are loaded for their event ids to be
 * selected.
 */
#include "KaService/Monitors/ActiveDirectory/KaADFormats.h"

#include "KaService/Service/KaConfig.h"
#include "common/runtime/KaLog.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Fields in order: event id, name, user, domain and address index, highest index; for 4624 the
// user stands at value 5, the domain at 6 and the address at 18.
const SecurityLogFormat kBuiltInFormats[] = {
    {4624, "LOGON_SUCCESS_W2008", 5, 6, 18, 18},
    {4768, "AUTH_TICKET_GRANTED_W2008", 0, 1, 9, 9},
    {4769, "SERVICE_TICKET_GRANTED_W2008", 0, 1, 6, 6},
    {4770, "TICKET_GRANTED_RENEW_W2008", 0, 1, 6, 6},
    {540, "SUCCESS_NET_LOGON", 0, 1, 13, 13},
    {672, "AUTH_TICKET_GRANTED", 0, 1, 9, 9},
    {673, "SERVICE_TICKET_GRANTED", 0, 1, 6, 6},
    {674, "TICKET_GRANTED_RENEW", 0, 1, 6, 6},
};

std::vector<SecurityLogFormat> g_formats(std::begin(kBuiltInFormats), std::end(kBuiltInFormats));

}  // namespace

int KaADCompleteFormatTable(const CKaConfig& cfg)
{
    // Built-in rows only, so a second initialisation does not count earlier custom rows as
    // built-in ones.
    g_formats.assign(std::begin(kBuiltInFormats), std::end(kBuiltInFormats));
    const int builtIn = static_cast<int>(g_formats.size());
    int i = 0;
    for (; i < static_cast<int>(cfg.m_customLogFmtList.size()); ++i) {
        // The limit counts every entry considered, skipped ones too: with 8 built-in rows, custom
        // entry 142 is the first refused even if some earlier entries had event id 0 and added
        // nothing.
        if (builtIn + i >= static_cast<int>(KA_SECURITY_LOG_MAX_FORMATS)) {
            KA_LOG_ERROR("Reaching max number of security log format %d. %d buildin, %d custom.\r\n",
                         static_cast<int>(KA_SECURITY_LOG_MAX_FORMATS), builtIn, i);
            break;
        }
        const kestrin::CConfigCustomLogFmt& entry = *cfg.m_customLogFmtList[static_cast<size_t>(i)];
        // Text that is not a number also converts to 0 and is skipped; i still advances, so the
        // return value counts it.
        int id = atoi(entry.m_strEventId.c_str());
        if (id == 0) {
            KA_LOG_ERROR("Invalid eventID %d in custom log format %d\r\n", id, i);
            continue;
        }
        SecurityLogFormat row;
        row.m_eventId = static_cast<uint32_t>(id);
        row.m_name = entry.m_strName;
        // Negative offsets become indices past any event, so they never select a value.
        row.m_userIndex = static_cast<uint32_t>(atoi(entry.m_strUserOffset.c_str()));
        row.m_domainIndex = static_cast<uint32_t>(atoi(entry.m_strDomainOffset.c_str()));
        row.m_addressIndex = static_cast<uint32_t>(atoi(entry.m_strIpOffset.c_str()));
        // The one index a reader needs to compare against the event's number of values to know all
        // three exist.
        row.m_highestIndex = std::max({row.m_userIndex, row.m_domainIndex, row.m_addressIndex});
        KA_LOG_DEBUG("Load custom log format: %d %s %d/%d/%d %d.\r\n", id, row.m_name.c_str(),
                     static_cast<int>(row.m_userIndex), static_cast<int>(row.m_domainIndex),
                     static_cast<int>(row.m_addressIndex), static_cast<int>(row.m_highestIndex));
        g_formats.push_back(std::move(row));
    }
    KA_LOG_INFO("Load %d build-in formats and %d custom formats for parsing security log.\r\n",
                builtIn, i);
    return i;
}

const SecurityLogFormat* KaADFindFormat(uint32_t eventId)
{
    // Linear scan where the first match wins: a custom row reusing a built-in event id is never
    // found.
    for (const SecurityLogFormat& row : g_formats)
        if (row.m_eventId == eventId)
            return &row;
    return nullptr;
}

const std::vector<SecurityLogFormat>& KaADFormats()
{
    return g_formats;
}

std::string KaADBuildEventQuery()
{
    // With only the built-in rows this gives "*[System[(EventID=4624 or EventID=4768 or ... or
    // EventID=674)]]"; the table is never empty, so the parentheses always hold at least one term.
    std::string query = "*[System[(";
    for (size_t i = 0; i < g_formats.size(); ++i) {
        if (i != 0)
            query += " or ";
        query += "EventID=" + std::to_string(g_formats[i].m_eventId);
    }
    query += ")]]";
    return query;
}
