#pragma once
// Asking a client machine which user is logged on, in the stages of a WMI query: a locator,
// a connection to the machine's namespace, the call security of that connection, the query,
// and its result rows one at a time. Each stage reports an HRESULT-style result, so a caller
// can tell where a probe failed.
//
// The probe the programs use is set with SetWmiProbe; until one is set every machine answers
// "not available" at its connection, as an unreachable machine would. The agent installs the
// WS-Management backend (WinRmProbe.h) when probing is enabled.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrin {

// HRESULT-style results.
constexpr int32_t WBEM_S_NO_ERROR = 0;
constexpr int32_t WBEM_S_FALSE = 1;  // no further row
constexpr int32_t WBEM_E_FAILED = static_cast<int32_t>(0x80041001u);
constexpr int32_t WBEM_E_ACCESS_DENIED = static_cast<int32_t>(0x80041003u);
constexpr int32_t WBEM_E_OUT_OF_MEMORY = static_cast<int32_t>(0x80041006u);
constexpr int32_t WBEM_E_INVALID_NAMESPACE = static_cast<int32_t>(0x8004100Eu);
constexpr int32_t WBEM_E_TRANSPORT_FAILURE = static_cast<int32_t>(0x80041015u);
constexpr int32_t WBEM_E_INVALID_QUERY = static_cast<int32_t>(0x80041017u);
constexpr int32_t WBEM_E_NOT_AVAILABLE = static_cast<int32_t>(0x80041019u);
constexpr int32_t WBEM_E_CALL_CANCELLED = static_cast<int32_t>(0x80041032u);
constexpr int32_t WBEM_E_TIMED_OUT = static_cast<int32_t>(0x80043001u);
constexpr int32_t E_ACCESSDENIED = static_cast<int32_t>(0x80070005u);
constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
// The machine's TLS certificate was refused (the secure-channel failure of the HTTP stack).
constexpr int32_t WINRM_E_SECURE_FAILURE = static_cast<int32_t>(0x80072F8Fu);

// Flags of the stages.
constexpr uint32_t WBEM_FLAG_CONNECT_USE_MAX_WAIT = 128;  // bounds the connection's wait
constexpr uint32_t WBEM_FLAG_RETURN_IMMEDIATELY = 16;
constexpr uint32_t WBEM_INFINITE = 0xFFFFFFFFu;

// Call security of a connection.
constexpr uint32_t RPC_C_AUTHN_WINNT = 10;  // NTLM
constexpr uint32_t RPC_C_AUTHN_GSS_NEGOTIATE = 9;
constexpr uint32_t RPC_C_AUTHZ_NONE = 0;
constexpr uint32_t RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;

// One result row: its properties by name; a property without a string value (null, or not a
// string) has no value.
struct WmiRow {
    std::map<std::string, std::optional<std::string>> properties;
};

// The rows of one query.
class IWmiEnum {
public:
    virtual ~IWmiEnum() = default;
    // The next row: WBEM_S_NO_ERROR with row filled, WBEM_S_FALSE when there is none, or a
    // negative result. timeoutMs may be WBEM_INFINITE.
    virtual int32_t Next(uint32_t timeoutMs, WmiRow& row) = 0;
};

// A connection to one namespace of one machine.
class IWmiServices {
public:
    virtual ~IWmiServices() = default;
    // Sets the call security for the queries that follow.
    virtual int32_t SetProxyBlanket(uint32_t authnService, uint32_t authzService,
                                    uint32_t authnLevel, uint32_t impLevel) = 0;
    // Runs a WQL query.
    virtual int32_t ExecQuery(const std::string& wql, uint32_t flags,
                              std::unique_ptr<IWmiEnum>& rows) = 0;
};

class IWmiLocator {
public:
    virtual ~IWmiLocator() = default;
    // Connects to a namespace path "\\<address>\root\cimv2" as the process's own account.
    virtual int32_t ConnectServer(const std::string& path, uint32_t flags,
                                  std::unique_ptr<IWmiServices>& services) = 0;
    // A text that says why the last failed stage failed, when the backend knows more than its
    // result code (empty otherwise).
    virtual std::string LastErrorText() const { return std::string(); }
};

class IWmiProbe {
public:
    virtual ~IWmiProbe() = default;
    // Readies the calling thread for probes (joins it to the apartment). 0 or a negative result.
    virtual int32_t ThreadInit() { return WBEM_S_NO_ERROR; }
    virtual void ThreadEnd() {}
    // A new locator. While *cancel (may be null) becomes non-zero, every stage that waits on the
    // network gives up with WBEM_E_CALL_CANCELLED.
    virtual int32_t CreateLocator(const std::atomic<uint32_t>* cancel,
                                  std::unique_ptr<IWmiLocator>& locator) = 0;
};

// The probe the programs use: the "not available" stand-in unless another is installed.
IWmiProbe& GetWmiProbe();
// Installs a probe (not owned; it must outlive its use); null restores the stand-in.
void SetWmiProbe(IWmiProbe* probe);
// Whether a probe other than the stand-in is installed.
bool WmiProbeInstalled();

// The address part of a namespace path "\\<address>\<namespace>", and the namespace with
// forward slashes ("root/cimv2"). False when the path has another form.
bool SplitWmiPath(const std::string& path, std::string& address, std::string& nameSpace);

}  // namespace kestrin
