/*
 * Turns each ACL entry's from and to texts into byte bounds when the configuration loads, then
 * decides each peer by scanning the converted list for the first entry of the peer's family whose
 * inclusive range holds the peer's address.
 */
#include "KaService/Service/Acl.h"

#include "KaService/Service/IncExcNet.h"
#include "KaService/Service/KaConfig.h"

#include <netinet/in.h>

#include <cstring>

int ConvertAclRange(kestrin::CConfigACL* entry)
{
    KaIpAddr from;
    if (ParseIpAddress(entry->m_strFrom.c_str(), &from) != 0)
        return 1;
    // A to that fails to convert returns 2 with the from bounds already written into the entry.
    memcpy(entry->m_fromAddr, from.m_addr, sizeof(from.m_addr));
    entry->m_bFromIpv6 = from.m_isIpv6;
    KaIpAddr to;
    if (ParseIpAddress(entry->m_strTo.c_str(), &to) != 0)
        return 2;
    memcpy(entry->m_toAddr, to.m_addr, sizeof(to.m_addr));
    entry->m_bToIpv6 = to.m_isIpv6;
    return entry->m_bFromIpv6 != entry->m_bToIpv6 ? 3 : 0;
}

int CheckAcl(const sockaddr* peer)
{
    CKaConfig* cfg = g_pCfg;
    if (cfg == nullptr || cfg->m_aclList.empty())
        return 1;
    if (peer == nullptr)
        return 0;
    // Any family other than AF_INET6 is read as IPv4.
    const bool ipv6 = (peer->sa_family == AF_INET6);
    const uint8_t* addr;
    size_t len;
    if (ipv6) {
        addr = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr.s6_addr;
        len = 16;
    } else {
        addr = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr);
        len = 4;
    }
    // Bytes in network order compare like the numbers they spell.
    for (const auto& entry : cfg->m_aclList) {
        if ((entry->m_bFromIpv6 != 0) != ipv6)
            continue;
        if (memcmp(entry->m_fromAddr, addr, len) <= 0 && memcmp(addr, entry->m_toAddr, len) <= 0)
            return entry->m_bAllow != 0 ? 1 : 0;
    }
    return 0;
}
