/*
 * Connects the syslog listener's host interface to the running service. Mapping-table calls go to
 * the service's user-IP map as syslog-owned entries, and status posts go to the firewall link.
 */
#include "KaService/Monitors/Syslog/SyslogServiceHost.h"

#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/Service/KaService.h"
#include "common/runtime/StrPairUpdate.h"
#include "KaService/MappingTable/UserIpMap.h"

int CKaSyslogServiceHost::AddEntry(const char* address, const char* name,
                                   const std::string& domain, uint32_t timestamp,
                                   uint32_t timeout, uint32_t threadId)
{
    CKaService* svc = g_pKaService;
    // Without a service object there is no table, and -1 reports the call as refused.
    if (svc == nullptr)
        return -1;
    std::string errors;
    uint32_t added = 0;
    // Only the table's return code reaches the caller; the added count and the error text stay
    // local.
    return svc->m_userIpMap.AddEntry(address, name, domain, timestamp, timeout, KA_OWNER_SYSLOG,
                                     &added, threadId, errors, 0, 0, 1, nullptr);
}

int CKaSyslogServiceHost::AddDelEntry(const char* address, const char* name)
{
    CKaService* svc = g_pKaService;
    if (svc == nullptr)
        return -1;
    std::string errors;
    return svc->m_userIpMap.AddDelEntry(address, name, KA_OWNER_SYSLOG, errors, 0, 1);
}

std::string CKaSyslogServiceHost::NormalizeUser(const char* name, const std::string& domain)
{
    return NormalizeUser_n(name, domain);
}

int CKaSyslogServiceHost::PostServerStatus(const std::string& name, const char* status)
{
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (pair == nullptr)
        return -1;
    pair->m_first = name;
    pair->m_second = status;
    CDevLinkPost* link = g_pDevLinkPost.load();
    // With no link, the pair is released here and 0 is still returned. After a send, this function
    // does not release the pair.
    if (link == nullptr) {
        pair->Release();
        return 0;
    }
    link->SendServerStatus(pair);
    return 0;
}

CKaSyslogHost* KaSyslogServiceHost()
{
    // A function-local static, built on the first call and returned as the same object every time
    // after that.
    static CKaSyslogServiceHost host;
    return &host;
}
