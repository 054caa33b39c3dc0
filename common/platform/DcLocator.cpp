/*
 * Finds a domain's controller by reading a per-domain file of name=value lines under the system
 * folder, and lets a test install another locator through an atomic pointer. DsGetDcName checks
 * and lower-cases the name, uses the primary-domain file for an empty name, then fills DcInfo from
 * the keys it knows.
 */
#include "common/platform/DcLocator.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace kestrin {

namespace {

// A domain name becomes a file name, so only the characters of DNS and NetBIOS names pass:
// no "/", no leading ".", nothing that could leave the folder.
bool IsDomainName(const std::string& name)
{
    // Callers pass only non-empty names, because the empty name takes the primary-domain file
    // before this check.
    if (name.size() > 255 || name.front() == '.')
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

// Sets the last error and returns the same number, so a caller fails in one statement.
uint32_t Fail(uint32_t err)
{
    SetLastError(err);
    return err;
}

CFileDcLocator g_fileLocator;
std::atomic<IDcLocator*> g_locator{nullptr};

}  // namespace

uint32_t CFileDcLocator::DsGetDcName(const std::string& domain, unsigned flags, DcInfo& out)
{
    // Cleared first, so no field from an earlier lookup survives.
    out = DcInfo{};
    std::string path = GetSystemDir() + "netapi/";
    if (domain.empty()) {
        path += "primary-domain";
    } else {
        if (!IsDomainName(domain))
            return Fail(ERROR_INVALID_DOMAINNAME);
        std::string lower = domain;
        // Lower-cased so that "CORP.Example" and "corp.example" read the same file.
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        path += "domains/" + lower;
    }
    std::ifstream in(path);
    if (!in)
        return Fail(ERROR_NO_SUCH_DOMAIN);
    std::string line, flatName, dnsName;
    while (std::getline(in, line)) {
        // Strips the carriage return of CRLF files, so values do not end with it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "error") {
            uint32_t err = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            // A zero or unparsable number, as in "error=abc", becomes ERROR_NO_SUCH_DOMAIN, so an
            // error line never reports success.
            return Fail(err != 0 ? err : ERROR_NO_SUCH_DOMAIN);
        }
        if (name == "flat-name")
            flatName = value;
        else if (name == "dns-name")
            dnsName = value;
        else if (name == "dc-name")
            out.dcName = value;
        else if (name == "dc-address")
            out.dcAddress = value;
    }
    // Chosen after every line is read: a missing key leaves it empty, and a repeated key's last
    // value wins.
    out.domainName = (flags & DS_RETURN_FLAT_NAME) ? flatName : dnsName;
    return 0;
}

IDcLocator& GetDcLocator()
{
    IDcLocator* locator = g_locator.load();
    return locator ? *locator : g_fileLocator;
}

void SetDcLocator(IDcLocator* locator)
{
    g_locator.store(locator);
}

}  // namespace kestrin
