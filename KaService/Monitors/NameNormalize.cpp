/*
 * Normalises user and domain names for mappings. NormalizeUser splits user@domain and asks
 * DomainNormalize for the domain's NetBIOS name; dotted domains go to KaADResolveDomain, which
 * tries the configured domain map, then the failed-lookup table, then the cache, and finally a
 * domain-controller lookup. Each step runs under the service's domain lock, the lookup included,
 * so other callers wait behind it. A newly resolved domain is cached and posted to the firewalls
 * as a domain pair.
 */
#include "KaService/Monitors/NameNormalize.h"

#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/Service/KaService.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/platform/DcLocator.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <ctime>
#include <mutex>

namespace {

void Lowercase(std::string& text)
{
    qrv_utf8_lowercase(text.data(), text.size());
}

// Posts a newly resolved domain pair to the firewalls.
void PostDomainPair(const std::string& dns, const std::string& netbios)
{
    // Without a firewall link the pair is released here; otherwise it goes to SendDomainMap and is
    // not released in this function.
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (pair == nullptr) {
        KA_LOG_ERROR("Can't allow new CStrPairUpdate\r\n");
        return;
    }
    pair->m_first = dns;
    pair->m_second = netbios;
    CDevLinkPost* link = g_pDevLinkPost.load();
    if (link != nullptr)
        link->SendDomainMap(pair);
    else
        pair->Release();
}

}  // namespace

std::string KaADResolveDomain(const std::string& domain)
{
    CKaService* svc = g_pKaService;
    if (domain.empty() || svc == nullptr)
        return std::string();

    // The lock covers the domain map, the failed-lookup table and the cache together, so a check
    // and its update are seen as one step.
    std::lock_guard<kestrin::CriticalSection> guard(svc->m_csDomain);
    std::string result;
    if (!svc->m_domainMap.empty()) {
        svc->GetDomainMapping(result, domain.c_str());
        if (!result.empty())
            return result;
    }

    // 64-bit sums, so that no time near the end of the 32-bit range wraps.
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    // A failure younger than KA_UNTRUST_DOMAIN_SECONDS answers empty without a lookup. Example:
    // failed at 1000, now 4599: 1000 + 3600 = 4600 > 4599, still empty; at 4600 the entry is
    // erased and the lookup is tried again.
    auto failed = svc->m_untrustDomains.find(domain);
    if (failed != svc->m_untrustDomains.end()) {
        if (static_cast<uint64_t>(failed->second) + KA_UNTRUST_DOMAIN_SECONDS > now)
            return std::string();
        svc->m_untrustDomains.erase(failed);
        KA_LOG_INFO("domain %s is removed from untrust domain map.\r\n", domain.c_str());
    }

    auto cached = svc->m_domainCache.find(domain);
    if (cached != svc->m_domainCache.end())
        return cached->second;

    // The flat (NetBIOS) name is asked for and lower-cased; a nonzero result leaves result empty.
    kestrin::DcInfo info;
    if (kestrin::GetDcLocator().DsGetDcName(domain, kestrin::DS_RETURN_FLAT_NAME, info) == 0) {
        result = info.domainName;
        Lowercase(result);
    }

    if (!result.empty()) {
        svc->m_domainCache[domain] = result;
        svc->m_untrustDomains.erase(domain);
        KA_LOG_DEBUG("Add domain map: %s - %s\r\n", domain.c_str(), result.c_str());
        PostDomainPair(domain, result);
    } else {
        // The failure time is kept as 32 bits; the comparison above widens it again.
        svc->m_untrustDomains[domain] = static_cast<uint32_t>(now);
        KA_LOG_INFO("domain %s is added into untrust domain map.\r\n", domain.c_str());
    }
    return result;
}

std::string DomainNormalize(const std::string& domain)
{
    std::string result;
    // Only a dotted name is resolved; a name without a dot is already taken as the NetBIOS name
    // and only lower-cased.
    if (domain.find('.') != std::string::npos) {
        result = KaADResolveDomain(domain);
    } else {
        result = domain;
        Lowercase(result);
    }
    KA_LOG_VERBOSE("DomainNormalize returns %s\n\r\n", result.c_str());
    return result;
}

std::string NormalizeUser(const std::string& name)
{
    std::string result = name;
    // The first character is never examined: a leading backslash or at sign does not count.
    size_t backslash = name.size() > 1 ? name.find('\\', 1) : std::string::npos;
    size_t at = name.size() > 1 ? name.find('@', 1) : std::string::npos;
    if (backslash == std::string::npos && at != std::string::npos) {
        std::string user = name.substr(0, at);
        std::string domain = name.substr(at + 1);
        if (domain.empty()) {
            result = user;
        } else {
            std::string netbios = DomainNormalize(domain);
            // An unresolved domain stays as written, e.g. "corp.example\\bob".
            result = (netbios.empty() ? domain : netbios) + "\\" + user;
        }
    }
    Lowercase(result);
    KA_LOG_VERBOSE("NormalizeUser returns %s\n\r\n", result.c_str());
    return result;
}
