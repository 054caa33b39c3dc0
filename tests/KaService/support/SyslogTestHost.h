#pragma once
// Test doubles for the syslog listener: a mapping table and firewall link that record what the
// listener hands them, and parse profiles built in code.
#include "KaService/Service/ConfigServerService.h"
#include "KaService/Monitors/Syslog/SyslogStaging.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A mapping table of syslog logins (address -> normalised name) with a log of every call.
class RecordingSyslogHost : public CKaSyslogHost {
public:
    int AddEntry(const char* address, const char* name, const std::string& domain,
                 uint32_t timestamp, uint32_t timeout, uint32_t threadId) override;
    int AddDelEntry(const char* address, const char* name) override;
    // domain\name for a plain name with a domain; lower case.
    std::string NormalizeUser(const char* name, const std::string& domain) override;
    int PostServerStatus(const std::string& name, const char* status) override;

    // While held, every AddEntry waits (a listener job stuck in its flush to the table).
    void Hold(bool held);
    int Waiting();

    std::map<std::string, std::string> Table();
    std::vector<std::pair<std::string, std::string>> Statuses();
    size_t Adds();
    uint32_t TimeoutOf(const std::string& address);

private:
    std::mutex m_gateLock;
    std::condition_variable m_gate;
    bool m_held = false;
    int m_waiting = 0;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_table;
    std::map<std::string, uint32_t> m_timeouts;
    std::vector<std::pair<std::string, std::string>> m_statuses;
    size_t m_adds = 0;
};

// Parse profiles and their references for one server, freed together.
class SyslogProfiles {
public:
    ~SyslogProfiles();
    // A FIELD profile (delimiters as given, no escapes).
    void AddField(const std::string& name, int type, const std::string& event,
                  const std::string& userPrefix, const std::string& userDelim,
                  const std::string& addrPrefix, const std::string& addrDelim,
                  const std::string& perLog);
    // A REGEX profile, compiled with the limits the agent uses.
    void AddRegex(const std::string& name, int type, const std::string& event,
                  const std::string& user, const std::string& addr, const std::string& perLog);

    std::vector<CConfigSyslogParseProfileService> m_refs;

private:
    std::vector<CConfigSyslogProfileService*> m_profiles;
};
