#pragma once
// The syslog listener's view of the service's mapping table, and its staging tables.
//
// A read job parses a batch of messages into a staging table of its own (one login per
// address, a later login replacing an earlier one) and moves the table into the service's
// mapping table at the end of the batch, so the mapping table's lock is taken once per entry
// moved rather than held while messages are parsed. Logouts go to the mapping table at once.
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

// What the listener needs of the service (mapping table and firewall link). All calls may come
// from any pool thread at once.
class CKaSyslogHost {
public:
    virtual ~CKaSyslogHost() = default;
    // Adds a syslog login (owner type 3) to the mapping table; name is already normalised when
    // domain is empty. 0 stored, non-zero refused.
    virtual int AddEntry(const char* address, const char* name, const std::string& domain,
                         uint32_t timestamp, uint32_t timeout, uint32_t threadId) = 0;
    // Removes the syslog mapping of the address when it belongs to the (normalised) name.
    // 0 removed, non-zero when there was none.
    virtual int AddDelEntry(const char* address, const char* name) = 0;
    // The name as the mapping table stores it, for a name and a default domain.
    virtual std::string NormalizeUser(const char* name, const std::string& domain) = 0;
    // Posts a server status pair (name, "Connected" or "Disconnected") to the firewall link.
    // 0, or -1 when the pair cannot be made.
    virtual int PostServerStatus(const std::string& name, const char* status) = 0;
};

// A bounded staging table of logins, keyed by address. Used by one job at a time.
class KaSyslogStaging {
public:
    KaSyslogStaging(CKaSyslogHost* host, uint32_t capacity) : m_host(host), m_capacity(capacity)
    {
    }

    CKaSyslogHost* Host() const { return m_host; }

    // Stages a login (name already normalised), replacing an earlier one of the address; a full
    // table first drops its oldest login. 0, or -1 when the address is no address.
    int Add(const char* address, const std::string& name, uint32_t timestamp, uint32_t timeout);
    // Drops the staged login of the address when it belongs to name. 0 dropped, -1 none.
    int Remove(const char* address, const std::string& name);

    // Moves every staged login into the host's mapping table, oldest first, logging each (as a
    // UDP or a TCP login), and empties the table. Returns how many were moved.
    uint32_t Flush(bool udp, uint32_t threadId);

    size_t Size() const { return m_order.size(); }
    void Clear();

private:
    struct Entry {
        std::string m_key;  // 16-byte address key
        std::string m_address;
        std::string m_name;
        uint32_t m_timestamp;
        uint32_t m_timeout;
    };

    CKaSyslogHost* m_host;
    uint32_t m_capacity;
    std::list<Entry> m_order;  // oldest first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};
