#include "common/platform/WmiProbe.h"

#include <atomic>

namespace kestrin {

namespace {

class CUnavailableWmiProbe final : public IWmiProbe {
public:
    int32_t QueryUserName(const std::string& address, std::string& userName) override
    {
        (void)address;
        userName.clear();
        return WBEM_E_NOT_AVAILABLE;
    }
};

CUnavailableWmiProbe g_unavailable;
std::atomic<IWmiProbe*> g_probe{nullptr};

}  // namespace

IWmiProbe& GetWmiProbe()
{
    IWmiProbe* p = g_probe.load();
    return p != nullptr ? *p : g_unavailable;
}

void SetWmiProbe(IWmiProbe* probe)
{
    g_probe.store(probe);
}

}  // namespace kestrin
