#pragma once
// Asking a client machine which user is logged on (WMI "SELECT UserName FROM
// Win32_ComputerSystem" in place). The stand-in in use until a real probe is installed answers
// every machine with "not available", as an unreachable machine would.
#include <cstdint>
#include <string>

namespace kestrin {

// HRESULT-style results.
constexpr int32_t WBEM_S_NO_ERROR = 0;
constexpr int32_t WBEM_E_NOT_AVAILABLE = static_cast<int32_t>(0x80041019u);

class IWmiProbe {
public:
    virtual ~IWmiProbe() = default;
    // The "UserName" of the machine at the address: WBEM_S_NO_ERROR with userName filled, or a
    // negative result.
    virtual int32_t QueryUserName(const std::string& address, std::string& userName) = 0;
};

// The probe the programs use: the "not available" stand-in unless another is installed.
IWmiProbe& GetWmiProbe();
// Installs a probe (not owned); null restores the stand-in.
void SetWmiProbe(IWmiProbe* probe);

}  // namespace kestrin
