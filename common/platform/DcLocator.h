#pragma once
// Locating a domain controller of a domain (DsGetDcName in place).
//
// The file-backed locator reads what the machine knows of a domain from
// <system>/netapi/domains/<domain in lower case> (the machine's own domain, asked for with an
// empty name, from <system>/netapi/primary-domain). Each file holds "name=value" lines:
//   flat-name=CORP            the domain's NetBIOS name
//   dns-name=corp.example     the domain's DNS name
//   dc-name=\\dc1.corp.example
//   dc-address=\\10.0.0.1
//   error=1355                optional: the lookup fails with this Windows error
// A missing file is a domain for which no controller answers (ERROR_NO_SUCH_DOMAIN).
#include <cstdint>
#include <string>

namespace kestrin {

constexpr unsigned DS_RETURN_DNS_NAME = 0x40000000;
constexpr unsigned DS_RETURN_FLAT_NAME = 0x80000000;
constexpr uint32_t ERROR_INVALID_DOMAINNAME = 1212;
constexpr uint32_t ERROR_NO_SUCH_DOMAIN = 1355;

struct DcInfo {
    std::string dcName;
    std::string dcAddress;
    std::string domainName;  // flat name with DS_RETURN_FLAT_NAME, else the DNS name
};

class IDcLocator {
public:
    virtual ~IDcLocator() = default;
    // 0 with out filled, or a Windows error number.
    virtual uint32_t DsGetDcName(const std::string& domain, unsigned flags, DcInfo& out) = 0;
};

class CFileDcLocator : public IDcLocator {
public:
    uint32_t DsGetDcName(const std::string& domain, unsigned flags, DcInfo& out) override;
};

// The locator the programs use: the file-backed one unless a test installed another.
IDcLocator& GetDcLocator();
// Installs a locator (not owned); null restores the file-backed one.
void SetDcLocator(IDcLocator* locator);

}  // namespace kestrin
