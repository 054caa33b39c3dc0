/*
 * Posts one server's status to the firewall link as a string pair of "name(address)" and the
 * status text, built here and handed to SendServerStatus.
 */
#include "KaService/Monitors/ServerStatus.h"

#include "KaService/DevLink/DevLinkApi.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/KaLog.h"

int KaPostServerStatus(const std::string& name, const std::string& address, const std::string& status)
{
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (!KA_CHECK(pair))
        return -1;
    pair->m_first = name + "(" + address + ")";
    pair->m_second = status;
    // With no link the pair never leaves this function and -1 is returned.
    CDevLinkPost* link = g_pDevLinkPost.load();
    if (link == nullptr) {
        // Never handed over: the creator's one Release frees it.
        pair->AddRef();
        pair->Release();
        return -1;
    }
    return link->SendServerStatus(pair);
}
