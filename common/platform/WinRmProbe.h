#pragma once
// The WMI probe over WS-Management (WinRM), the way a Linux host reaches the WMI service of a
// Windows machine: HTTPS to https://<address>:<port>/wsman (5986 by default), authenticated
// as the agent's service account with NTLM carried inside the Negotiate scheme (a WinRM
// listener offers only Negotiate and Kerberos), or with Negotiate from the process's Kerberos
// credentials, enumerating the WQL query over the machine's root/cimv2 namespace.
//
// The stages map onto the exchange as follows: the locator makes the HTTP handle; the
// connection opens TLS to the machine and asks it an unauthenticated Identify; the call
// security chooses the authentication; the query is an Enumerate with a WQL filter; each row
// comes from the enumeration's items, pulled on while the machine has more.
//
// NTLM (HttpNtlm.h) authenticates the kept-alive connection: the negotiate and authenticate
// messages go with the first request, later requests on the same connection go without; a 401
// on a reopened connection runs the exchange again once.
//
// A probe's answers are outside input and bounded: an answer larger than the MaxEnvelopeSize
// the request announces ends the transfer, an enumeration ends after kWinRmMaxPulls Pulls or
// kWinRmMaxRows rows, and the whole probe (all its requests) ends at its deadline.
//
// The machine's certificate is verified against the agent's trust folder (never the system
// CA bundle) and must name the address, unless verification is switched off. A refused
// certificate fails the connection with WINRM_E_SECURE_FAILURE.
#include "common/platform/HttpNtlm.h"
#include "common/platform/WmiProbe.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

namespace kestrin {

constexpr int32_t RPC_S_SERVER_UNAVAILABLE_HR = static_cast<int32_t>(0x800706BAu);

// What one request announces as the largest answer it takes, and the bounds of one
// enumeration (the logged-on user's query has one row).
constexpr uint32_t kWinRmMaxEnvelopeSize = 512000;
constexpr uint32_t kWinRmMaxPulls = 16;
constexpr uint32_t kWinRmMaxRows = 64;

struct WinRmSettings {
    int port = 5986;
    std::string user;      // "DOMAIN\user", "user@dns.domain" or a plain name
    std::string password;
    bool negotiate = false;  // Negotiate (Kerberos) in place of NTLM
    NtlmInitiatorFactory ntlm = nullptr;  // NTLM inside Negotiate; none: NTLM fails
    bool verifyPeer = true;  // chain to the trust folder and the address in the certificate
    std::string trustDir;    // empty: the agent's trust folder
    uint32_t maxWaitMs = 120000;          // connection wait under WBEM_FLAG_CONNECT_USE_MAX_WAIT
    uint32_t operationTimeoutMs = 60000;  // each request, from its start to its answer
    uint32_t probeDeadlineMs = 180000;    // the whole probe, from its locator to its last row
    // Where a client's service is reached in place of its address, as libcurl's connect-to
    // entries "<address>:<port>:<other address>:<other port>" (the URL, and so the name the
    // certificate must carry, stays the client's): for test runs whose machines listen on
    // loopback, which the monitors never map.
    std::vector<std::string> connectTo;
};

class CWinRmProbe final : public IWmiProbe {
public:
    explicit CWinRmProbe(WinRmSettings settings);
    ~CWinRmProbe() override;
    CWinRmProbe(const CWinRmProbe&) = delete;
    CWinRmProbe& operator=(const CWinRmProbe&) = delete;

    int32_t ThreadInit() override;
    int32_t CreateLocator(const std::atomic<uint32_t>* cancel,
                          std::unique_ptr<IWmiLocator>& locator) override;

    const WinRmSettings& Settings() const { return m_settings; }

private:
    WinRmSettings m_settings;
    X509_STORE* m_store = nullptr;  // the trust folder, read when the probe is made
};

}  // namespace kestrin
