// Fuzz target for the group-query requests of firewalls: the input is the message text of a
// request (as the framed reader hands it over); it is parsed and given in turn to set
// group_query, get group, get group_users and clear group_query, against a group-query table
// whose runs never start (no scheduler pass is made). Nothing may crash or leak a query.
#include "KaService/GroupMapping/GroupQueryRequests.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    qrv_alloc_stats stats{};
    qrv_user_msg* request = qrv_user_msg_construct(&stats);
    qrv_user_msg* reply = qrv_user_msg_construct(&stats);
    if (request && reply && qrv_user_msg_parse_msg(text.c_str(), request) == 0) {
        CGroupQueries::Table table;
        kestrin::CriticalSection lock;
        {
            CGroupQueries gq(table, lock, nullptr, 4);
            KaGroupQueryHandle(&gq, &stats, request, 1);
            KaGroupQueryHandle(&gq, &stats, request, 1);
            KaGroupQueryReleaseHold(KaGroupQueryGetGroup(&gq, &stats, request, reply, 1));
            qrv_user_msg_reset(reply);
            KaGroupQueryReleaseHold(KaGroupQueryGetUsers(&gq, &stats, request, reply, 1));
            qrv_user_msg_reset(reply);
            KaGroupQueryClear(&gq, request, 1);
        }
        if (!table.empty())
            abort();
    }
    qrv_user_msg_destruct(request);
    qrv_user_msg_destruct(reply);
    return 0;
}
