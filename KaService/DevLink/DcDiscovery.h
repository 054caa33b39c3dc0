#pragma once
// Discovery of a domain's servers for the console's get domain_controllers: the domain
// controllers (site's first) with their addresses, and the Exchange servers named by the
// domain's autodiscover service records. Behind an interface so tests can script the answers.
#include <cstdint>
#include <string>
#include <vector>

struct KaDcAddress {
    std::string m_host;     // DNS host name
    std::string m_address;  // address text
    bool m_ipv6 = false;
};

class IDcDiscovery {
public:
    virtual ~IDcDiscovery() = default;
    // Every controller of the DNS domain with each of its addresses; empty when none is found.
    virtual void EnumerateDomainControllers(const std::string& domain, std::vector<KaDcAddress>& out) = 0;
    // Target host names of the SRV records of the name, bypassing the resolver cache.
    // 0 found; 1 no such name; any other value the resolver's error.
    virtual int QuerySrv(const std::string& name, std::vector<std::string>& targets) = 0;
};

// The discovery of the machine: DNS service records through libresolv and address lookups.
class CDnsDcDiscovery final : public IDcDiscovery {
public:
    void EnumerateDomainControllers(const std::string& domain, std::vector<KaDcAddress>& out) override;
    int QuerySrv(const std::string& name, std::vector<std::string>& targets) override;
};

// The discovery in use (the DNS one unless a test installed another; not owned).
IDcDiscovery& GetDcDiscovery();
void SetDcDiscovery(IDcDiscovery* discovery);
