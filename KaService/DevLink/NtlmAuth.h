#pragma once
// The security package behind the NTLM relay: one inbound (server) context that makes the
// challenge and judges the authenticate message, and one outbound (client) context that the
// relay steps alongside it. Results are the security-support provider's codes, which the relay
// maps to its step results.
//
// CNtlmV2Package is the package the agent uses on Linux: it makes its own challenges and
// verifies NTLMv2 responses against NT hashes (MD4 of the UTF-16LE password) held in memory,
// loaded from a user file of "DOMAIN:USER:PASSWORD" lines (an empty domain matches any).
// NTLMv1 and anonymous responses are refused. With a domain check (winbind, NtlmWinbind.h) the
// answers of users of the domain winbind serves go to the domain instead, NTLMv1 ones included
// (the domain decides whether it allows them); when the domain does not answer, the user file
// decides for the users it holds.
#include "common/runtime/NtlmV2.h"  // the NT hash, HMAC-MD5 and name helpers the package shares

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CNtlmDomainCheck;

constexpr uint32_t SEC_E_OK = 0x00000000;
constexpr uint32_t SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr uint32_t SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr uint32_t SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr uint32_t SEC_E_INSUFFICIENT_MEMORY = 0x80090300;
constexpr uint32_t SEC_E_INVALID_TOKEN = 0x80090308;
constexpr uint32_t SEC_E_LOGON_DENIED = 0x8009030C;
constexpr uint32_t SEC_E_OUT_OF_SEQUENCE = 0x80090310;
// No authority could be contacted: the domain did not answer and nothing else could decide.
constexpr uint32_t SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311;
constexpr uint32_t SEC_E_BUFFER_TOO_SMALL = 0x80090321;

// One side's security context. Used by one thread at a time.
class INtlmContext {
public:
    virtual ~INtlmContext() = default;
    // One step with an optional input token (null/0 for none). The output token goes to
    // out[0..outSize) and its length to *outLen (0 when the step makes none). A result code.
    virtual uint32_t Step(const uint8_t* in, size_t inLen, uint8_t* out, size_t outSize,
                          size_t* outLen) = 0;
    // Completes the token of a step that returned one of the "complete" results.
    virtual uint32_t CompleteToken(uint8_t*, size_t) { return SEC_E_OK; }
};

// A security package: its name, its maximum token size and its contexts. Shared by every
// connection thread, so its methods are safe to call at once.
class INtlmPackage {
public:
    virtual ~INtlmPackage() = default;
    virtual const char* Name() const = 0;
    virtual size_t MaxTokenSize() const = 0;
    // Credentials and a fresh context for the inbound (accepting) side, or null.
    virtual std::unique_ptr<INtlmContext> AcquireInbound() = 0;
    // Credentials and a fresh context for the outbound (initiating) side, or null.
    virtual std::unique_ptr<INtlmContext> AcquireOutbound() = 0;
};

class CNtlmV2Package : public INtlmPackage {
public:
    // netbiosDomain and server name the challenge's target; dnsDomain and dnsServer its DNS
    // names (empty ones are left out of the target information).
    CNtlmV2Package(std::string netbiosDomain, std::string server, std::string dnsDomain,
                   std::string dnsServer);
    ~CNtlmV2Package() override;

    const char* Name() const override { return "NTLM"; }
    size_t MaxTokenSize() const override { return 2888; }
    std::unique_ptr<INtlmContext> AcquireInbound() override;
    std::unique_ptr<INtlmContext> AcquireOutbound() override;

    // Adds or replaces a user (names are matched without regard to case, as NtlmUpper
    // upper-cases them). False, and nothing added, when the password is not UTF-8.
    bool AddUser(const std::string& domain, const std::string& user, const std::string& password);
    // Reads "DOMAIN:USER:PASSWORD" lines ('#' lines and blank lines skipped; a leading UTF-8
    // byte-order mark skipped; a line without two colons, or that is not UTF-8, is logged with
    // its number and skipped). 0, or -1 when the file cannot be read or is not UTF-8 text as a
    // whole (UTF-16: a byte-order mark or NUL bytes), which is logged and takes no user.
    int LoadUserFile(const std::string& path);

    // The NT hash of a user seen in an authenticate message (UTF-8 names): an entry of that
    // domain first, then one with an empty domain. False when there is none.
    bool FindUser(const std::string& domain, const std::string& user, uint8_t hash[16]) const;

    size_t UserCount() const;

    // Hands the users of the check's domain to it. Set before the package is used.
    void SetDomainCheck(std::unique_ptr<CNtlmDomainCheck> check);
    CNtlmDomainCheck* DomainCheck() const { return m_domainCheck.get(); }

    const std::string& NetbiosDomain() const { return m_netbiosDomain; }
    const std::string& Server() const { return m_server; }
    const std::string& DnsDomain() const { return m_dnsDomain; }
    const std::string& DnsServer() const { return m_dnsServer; }

private:
    std::string m_netbiosDomain, m_server, m_dnsDomain, m_dnsServer;
    // Guards m_users; taken alone.
    mutable std::mutex m_usersLock;
    std::map<std::string, std::array<uint8_t, 16>> m_users;  // "DOMAIN\USER" upper-cased
    std::unique_ptr<CNtlmDomainCheck> m_domainCheck;
};

// The package when none can be had (no user file, no winbind): neither side gets credentials, so every
// negotiate is answered without a challenge and no logon is ever accepted.
class CNtlmUnavailablePackage : public INtlmPackage {
public:
    const char* Name() const override { return "NTLM"; }
    size_t MaxTokenSize() const override { return 0; }
    std::unique_ptr<INtlmContext> AcquireInbound() override { return nullptr; }
    std::unique_ptr<INtlmContext> AcquireOutbound() override { return nullptr; }
};
