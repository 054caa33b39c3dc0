/*
 * Finds a domain's controllers through DNS. QuerySrv reads the SRV records of a name using its own
 * resolver state, and EnumerateDomainControllers resolves every target to its IPv4 and IPv6
 * addresses. GetDcDiscovery returns the discovery installed by SetDcDiscovery, or the built-in DNS
 * instance when none is set.
 */
#include "KaService/DevLink/DcDiscovery.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <cstring>

namespace {

CDnsDcDiscovery g_dnsDiscovery;
// Atomic so the installed discovery can be swapped while other threads call GetDcDiscovery; it is
// never deleted here.
std::atomic<IDcDiscovery*> g_discovery{nullptr};

}  // namespace

int CDnsDcDiscovery::QuerySrv(const std::string& name, std::vector<std::string>& targets)
{
    targets.clear();
    // A zeroed per-call resolver state, set up by res_ninit and closed on every later return path,
    // keeps the query apart from the process-wide resolver.
    struct __res_state state;
    std::memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0)
        return -1;
    unsigned char answer[8192];
    const int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof(answer));
    int result = 0;
    if (len < 0) {
        // HOST_NOT_FOUND maps to 1, any other nonzero resolver error is returned as it is, and a
        // failure with no error set becomes -1.
        result = state.res_h_errno == HOST_NOT_FOUND ? 1 : (state.res_h_errno != 0 ? state.res_h_errno : -1);
        res_nclose(&state);
        return result;
    }
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) != 0) {
        res_nclose(&state);
        return -1;
    }
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0)
            break;
        if (ns_rr_type(rr) != ns_t_srv)
            break;  // the list ends at the first record of another type
        // SRV data holds priority, weight and port in 6 bytes ahead of the target name, so fewer
        // than 7 bytes cannot hold a name, and the name is expanded from offset 6.
        if (ns_rr_rdlen(rr) < 7)
            continue;
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 6, target, sizeof(target)) < 0)
            continue;
        targets.emplace_back(target);
    }
    res_nclose(&state);
    return 0;
}

void CDnsDcDiscovery::EnumerateDomainControllers(const std::string& domain, std::vector<KaDcAddress>& out)
{
    out.clear();
    std::vector<std::string> hosts;
    // The query name is _ldap._tcp.dc._msdcs. followed by the domain; an empty domain or any query
    // result other than 0 leaves out empty.
    if (domain.empty() || QuerySrv("_ldap._tcp.dc._msdcs." + domain, hosts) != 0)
        return;
    for (const std::string& host : hosts) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
            continue;
        for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            KaDcAddress entry;
            entry.m_host = host;
            if (ai->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof(text));
            } else if (ai->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof(text));
                entry.m_ipv6 = true;
            } else {
                // Families other than IPv4 and IPv6 are skipped; every address becomes its own
                // entry, so a host with two addresses yields two entries.
                continue;
            }
            entry.m_address = text;
            out.push_back(std::move(entry));
        }
        freeaddrinfo(list);
    }
}

IDcDiscovery& GetDcDiscovery()
{
    IDcDiscovery* d = g_discovery.load();
    return d != nullptr ? *d : g_dnsDiscovery;
}

void SetDcDiscovery(IDcDiscovery* discovery)
{
    g_discovery = discovery;
}
