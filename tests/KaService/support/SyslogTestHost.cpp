/*
 * Implements the syslog host double, which records the entries, removals and server statuses the
 * listener hands it under one mutex. It can also hold every AddEntry at a gate so a test can mimic
 * a flush stuck on the table. The gate has its own mutex and condition variable, so Hold and
 * Waiting never contend with the recorded data. The accessors return copies taken under the data
 * lock. SyslogProfiles builds field and regex profiles in code and frees them together.
 */
#include "tests/KaService/support/SyslogTestHost.h"

#include <algorithm>
#include <cctype>

void RecordingSyslogHost::Hold(bool held)
{
    {
        std::lock_guard<std::mutex> lock(m_gateLock);
        m_held = held;
    }
    // The notification is sent after the lock is released. Waiters recheck m_held, so releasing
    // the hold wakes every AddEntry blocked at the gate.
    m_gate.notify_all();
}

int RecordingSyslogHost::Waiting()
{
    std::lock_guard<std::mutex> lock(m_gateLock);
    return m_waiting;
}

int RecordingSyslogHost::AddEntry(const char* address, const char* name, const std::string& domain,
                                  uint32_t, uint32_t timeout, uint32_t)
{
    {
        std::unique_lock<std::mutex> gate(m_gateLock);
        // m_waiting counts the callers blocked at the gate, so a test can see that a job is stuck
        // before it lifts the hold.
        ++m_waiting;
        m_gate.wait(gate, [this] { return !m_held; });
        --m_waiting;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // With a domain the name is normalised, so "Bob" with "CORP" gives "corp\bob"; without one it
    // is stored as given. A later entry for the same address replaces the earlier one.
    m_table[address] = domain.empty() ? std::string(name) : NormalizeUser(name, domain);
    m_timeouts[address] = timeout;
    ++m_adds;
    return 0;
}

int RecordingSyslogHost::AddDelEntry(const char* address, const char* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_table.find(address);
    // Removes the entry only when the stored, possibly normalised, name equals the one given;
    // otherwise it returns -1 and leaves the table unchanged.
    if (it == m_table.end() || it->second != name)
        return -1;
    m_table.erase(it);
    return 0;
}

std::string RecordingSyslogHost::NormalizeUser(const char* name, const std::string& domain)
{
    std::string out = name;
    // A name that already holds a backslash or "@" keeps its form and is only lower-cased.
    if (!domain.empty() && out.find('\\') == std::string::npos &&
        out.find('@') == std::string::npos)
        out = domain + "\\" + out;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

int RecordingSyslogHost::PostServerStatus(const std::string& name, const char* status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statuses.emplace_back(name, status);
    return 0;
}

std::map<std::string, std::string> RecordingSyslogHost::Table()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

std::vector<std::pair<std::string, std::string>> RecordingSyslogHost::Statuses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses;
}

size_t RecordingSyslogHost::Adds()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adds;
}

uint32_t RecordingSyslogHost::TimeoutOf(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timeouts.find(address);
    // An address never added reads as a timeout of 0.
    return it == m_timeouts.end() ? 0 : it->second;
}

SyslogProfiles::~SyslogProfiles()
{
    // The references are dropped before the profiles they point to are deleted.
    m_refs.clear();
    for (CConfigSyslogProfileService* p : m_profiles)
        delete p;
}

void SyslogProfiles::AddField(const std::string& name, int type, const std::string& event,
                              const std::string& userPrefix, const std::string& userDelim,
                              const std::string& addrPrefix, const std::string& addrDelim,
                              const std::string& perLog)
{
    CConfigSyslogProfileService* p = CConfigSyslogProfileService::CreateInstance();
    p->m_strName = name;
    p->m_bFieldProfile = 1;
    p->m_strEvent = event;
    p->m_strUserNamePrefix = userPrefix;
    p->m_strUserNameDelimiter = userDelim;
    p->m_strAddressPrefix = addrPrefix;
    p->m_strAddressDelimiter = addrDelim;
    p->m_strAddressPerLog = perLog;
    m_profiles.push_back(p);
    m_refs.emplace_back(p, type);
}

void SyslogProfiles::AddRegex(const std::string& name, int type, const std::string& event,
                              const std::string& user, const std::string& addr,
                              const std::string& perLog)
{
    CConfigSyslogProfileService* p = CConfigSyslogProfileService::CreateInstance();
    p->m_strName = name;
    p->m_bFieldProfile = 0;
    p->m_strEvent = event;
    p->m_strUserNameRegex = user;
    p->m_strAddressRegex = addr;
    p->m_strAddressPerLog = perLog;
    // Regex profiles are compiled here, after their patterns are set and before the reference is
    // made.
    CompileSyslogProfileRegex(p);
    m_profiles.push_back(p);
    m_refs.emplace_back(p, type);
}
