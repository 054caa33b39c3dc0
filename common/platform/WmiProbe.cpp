/*
 * Keeps the process-wide probe pointer and a fallback probe whose locator fails every connection
 * with WBEM_E_NOT_AVAILABLE, so GetWmiProbe always yields a usable probe; SetWmiProbe swaps the
 * pointer atomically, and null brings the fallback back. It also splits namespace paths.
 */
#include "common/platform/WmiProbe.h"

namespace kestrin {

namespace {

class CUnavailableLocator final : public IWmiLocator {
public:
    int32_t ConnectServer(const std::string&, uint32_t, std::unique_ptr<IWmiServices>&) override
    {
        return WBEM_E_NOT_AVAILABLE;
    }
};

class CUnavailableWmiProbe final : public IWmiProbe {
public:
    int32_t CreateLocator(const std::atomic<uint32_t>*, std::unique_ptr<IWmiLocator>& locator) override
    {
        locator = std::make_unique<CUnavailableLocator>();
        return WBEM_S_NO_ERROR;
    }
};

CUnavailableWmiProbe g_unavailable;
std::atomic<IWmiProbe*> g_probe{nullptr};

}  // namespace

IWmiProbe& GetWmiProbe()
{
    // Loading once means a concurrent SetWmiProbe cannot change the pointer between the null test
    // and the return.
    IWmiProbe* p = g_probe.load();
    return p != nullptr ? *p : g_unavailable;
}

void SetWmiProbe(IWmiProbe* probe)
{
    g_probe.store(probe);
}

bool WmiProbeInstalled()
{
    return g_probe.load() != nullptr;
}

bool SplitWmiPath(const std::string& path, std::string& address, std::string& nameSpace)
{
    if (path.size() < 3 || path[0] != '\\' || path[1] != '\\')
        return false;
    const size_t slash = path.find('\\', 2);
    // Rejects an empty address (slash at 2) and an empty namespace (trailing backslash); for
    // example, \\pc7\root\cimv2 gives address "pc7" and namespace "root/cimv2".
    if (slash == std::string::npos || slash == 2 || slash + 1 >= path.size())
        return false;
    address = path.substr(2, slash - 2);
    nameSpace = path.substr(slash + 1);
    for (char& c : nameSpace)
        if (c == '\\')
            c = '/';
    return true;
}

}  // namespace kestrin
