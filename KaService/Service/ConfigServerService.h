#pragma once
// Run-time records of the configured servers and syslog parse profiles, as the agent links
// them when it loads its configuration. Syslog servers and profiles are reference counted: the
// configuration holder owns one reference, every parse-profile element of a server one on its
// profile, and every FindSyslogServer caller one on the server until it gives it back. Whoever
// drops the last reference frees the record.
#include "common/config/ConfigServer.h"
#include "common/config/ConfigSyslogParseProfile.h"
#include "common/config/ConfigSyslogProfile.h"

#include <pcre.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace kestrin {
class CMarkup;
}

// Limits given to every match with a profile's compiled expressions, so that one hostile
// message cannot keep a worker busy or exhaust its stack.
constexpr unsigned long kSyslogRegexMatchLimit = 1000000;
constexpr unsigned long kSyslogRegexRecursionLimit = 10000;

// Any configured server. m_addr is filled for syslog servers only.
class CConfigServerService : public kestrin::CConfigServer {
public:
    static CConfigServerService* CreateInstance();
    ~CConfigServerService() override = default;

    // The address key: network order, IPv4 as ::ffff:a.b.c.d (0.0.0.0 as all zero).
    uint32_t m_addr[4] = {0, 0, 0, 0};
};

// A syslog parse profile with its compiled event, address and user-name expressions.
class CConfigSyslogProfileService : public kestrin::CConfigSyslogProfile {
public:
    static CConfigSyslogProfileService* CreateInstance();
    // Frees the compiled expressions and their study data.
    ~CConfigSyslogProfileService() override;

    // Compiled pattern and study data (with the match limits set) of each expression; null
    // when not compiled. The listener passes the extra data to every match.
    pcre* m_eventRe = nullptr;
    pcre_extra* m_eventExtra = nullptr;
    pcre* m_addressRe = nullptr;
    pcre_extra* m_addressExtra = nullptr;
    pcre* m_userRe = nullptr;
    pcre_extra* m_userExtra = nullptr;
    std::atomic<int32_t> m_refCount{1};  // the holder's reference at creation
};

// One profile as used by one syslog server: a copy of the profile's settings, its use (login or
// logout) and one counted reference on the profile, given back when the element goes.
class CConfigSyslogParseProfileService : public kestrin::CConfigSyslogParseProfile {
public:
    CConfigSyslogParseProfileService() = default;
    // Takes a reference on the profile and copies its settings.
    CConfigSyslogParseProfileService(CConfigSyslogProfileService* profile, int profileType);
    CConfigSyslogParseProfileService(CConfigSyslogParseProfileService&& other) noexcept;
    CConfigSyslogParseProfileService& operator=(CConfigSyslogParseProfileService&&) = delete;
    CConfigSyslogParseProfileService(const CConfigSyslogParseProfileService&) = delete;
    ~CConfigSyslogParseProfileService() override;

    static CConfigSyslogParseProfileService* CreateInstance();

    CConfigSyslogProfileService* m_pProfile = nullptr;
};

class CConfigSyslogServerService : public CConfigServerService {
public:
    static CConfigSyslogServerService* CreateInstance();
    ~CConfigSyslogServerService() override = default;

    std::vector<CConfigSyslogParseProfileService> m_parseProfiles;
    std::atomic<int32_t> m_refCount{1};  // the holder's reference at creation
};

// Reads the server entry the reader stands in (entered): its attributes and up to 20 distinct
// parse-profile references. A syslog server's address is converted into m_addr, and without
// parse-profile children its legacy "syslog-profile" attribute names its one login profile.
// Returns 0, or -1 when a syslog server's address does not convert.
int ReadSyslogServerEntry(CConfigServerService* server, kestrin::CMarkup& xml);

// Compiles and studies the three expressions of a REGEX profile. 1 when all compiled (and at
// once for a FIELD profile), 0 when one does not compile (logged).
int CompileSyslogProfileRegex(CConfigSyslogProfileService* profile);

// The first configured syslog server whose address key equals addr, with one reference taken
// for the caller, who gives it back with ReleaseSyslogServer; null when none matches.
CConfigSyslogServerService* FindSyslogServer(const uint32_t addr[4]);
void ReleaseSyslogServer(CConfigSyslogServerService* server);
