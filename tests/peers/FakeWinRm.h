#pragma once
// A fake WS-Management (WinRM) service of Windows client machines, for the agent's probes: one
// HTTPS server per client address, all on one port picked free at run time. It behaves as a
// WinRM listener does: it answers the unauthenticated Identify; everything else needs an
// account, and its 401 offers only "Negotiate" and "Kerberos" (an "NTLM" Authorization is
// refused like a missing one). Inside Negotiate it takes raw NTLMSSP tokens, answers the
// negotiate message with a challenge in "WWW-Authenticate: Negotiate <token>" and verifies the
// NTLMv2 answer against the scripted account's password (or hands the tokens to another
// acceptor, SetAcceptor); that authenticates the connection for the requests that follow on it. A request must announce a MaxEnvelopeSize no larger
// than the service's own (kMaxEnvelopeSize); an answer that would be larger than announced is
// a w:EncodingLimit fault instead. The enumeration of "SELECT UserName FROM
// Win32_ComputerSystem" answers each machine's scripted rows, one per message (the first in
// the Enumerate answer, the rest through Pull), after a scripted delay, or with a scripted
// fault; or the machine misbehaves as scripted (Pulls that never end, an answer of any size,
// bytes that are no XML).
#include "tests/peers/HttpsPeer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CNtlmV2Package;
class INtlmContext;

namespace kestrin::test {

// How a machine answers beyond its rows.
enum class WinRmHabit {
    Normal,
    EndlessPulls,  // every answer holds no item and no end of the sequence
    Oversized,     // the Enumerate answer is oversizedBytes long, streamed
    Garbage,       // the Enumerate answer is bytes that are no XML
};

// What one machine answers.
struct WinRmMachine {
    // The UserName of each row (nullopt: a null value); no rows: the enumeration is empty.
    std::vector<std::optional<std::string>> users;
    int delayMs = 0;          // before the Enumerate is answered
    std::string faultCode;    // answer the Enumerate with a SOAP fault of this subcode
    WinRmHabit habit = WinRmHabit::Normal;
    size_t oversizedBytes = 0;
};

class FakeWinRm {
public:
    // Serves every address (loopback addresses) on one free port. The certificate is issued by
    // the shared test CA for the addresses, or self-signed (refused by a verifying client).
    // The accepted account is CORP\svc-probe with the password "Probe-Pass1".
    // certNames: the addresses the certificate names, when not the served ones.
    explicit FakeWinRm(const std::vector<std::string>& addresses, bool selfSignedCert = false,
                       size_t workersPerAddress = 16, const std::vector<std::string>& certNames = {});
    ~FakeWinRm();
    FakeWinRm(const FakeWinRm&) = delete;
    FakeWinRm& operator=(const FakeWinRm&) = delete;

    int Port() const { return m_port; }
    bool Started() const { return m_port != 0; }

    void SetMachine(const std::string& address, const WinRmMachine& machine);
    // Every NTLM exchange from now on is judged by a fresh acceptor from make (in place of the
    // scripted account), such as Samba's (SambaNtlmAcceptor).
    void SetAcceptor(std::function<std::unique_ptr<INtlmContext>()> make);
    // Wakes every delayed answer at once (they answer as scripted).
    void ReleaseDelays();

    // Enumerations of an address answered or begun (authenticated requests that reached the
    // query).
    int Enumerations(const std::string& address) const;
    int TotalEnumerations() const { return m_totalEnums.load(); }
    // Requests refused for a wrong or missing account after an authenticate message.
    int AuthFailures() const { return m_authFailures.load(); }
    int Identifies() const { return m_identifies.load(); }
    // Requests that came with the "NTLM" scheme (refused), and answers verified inside Negotiate.
    int NtlmSchemeRefusals() const { return m_ntlmScheme.load(); }
    int Logons() const { return m_logons.load(); }
    int Pulls() const { return m_pulls.load(); }
    // Bytes of oversized answers the clients took before they hung up.
    size_t OversizedBytesSent() const { return m_oversizedSent.load(); }
    // The most enumerations held open at once, and how many are open now.
    int MaxInFlight() const { return m_maxInFlight.load(); }
    int InFlight() const { return m_inFlight.load(); }

    static const char* kDomain;
    static const char* kUser;
    static const char* kPassword;
    // The largest envelope the service sends or takes (WinRM's default of 500 KB).
    static constexpr size_t kMaxEnvelopeSize = 512000;

private:
    struct Connection;
    void Handle(const std::string& address, const httplib::Request& req, httplib::Response& res);
    bool Authenticate(const httplib::Request& req, httplib::Response& res);
    std::string EnumerateAnswer(const std::string& address, bool pull, const std::string& context);

    std::unique_ptr<CNtlmV2Package> m_ntlm;
    std::function<std::unique_ptr<INtlmContext>()> m_acceptor;  // guarded by m_lock
    std::vector<std::unique_ptr<HttpsPeer>> m_peers;
    int m_port = 0;

    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_wake;
    bool m_released = false;
    std::map<std::string, WinRmMachine> m_machines;
    std::map<std::string, int> m_enums;
    std::map<std::string, std::shared_ptr<Connection>> m_connections;  // "addr:port" of the client
    std::map<std::string, std::pair<std::string, size_t>> m_contexts;  // context -> address, next row

    std::atomic<int> m_totalEnums{0};
    std::atomic<int> m_authFailures{0};
    std::atomic<int> m_identifies{0};
    std::atomic<int> m_ntlmScheme{0};
    std::atomic<int> m_logons{0};
    std::atomic<int> m_pulls{0};
    std::atomic<size_t> m_oversizedSent{0};
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_maxInFlight{0};
    uint64_t m_nextContext = 1;
};

}  // namespace kestrin::test
