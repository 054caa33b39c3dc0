/*
 * Keeps a job's staged logins in a list in arrival order, plus a hash index from a 16-byte address
 * key to the list node. Replacing, dropping and evicting the oldest login therefore each take one
 * lookup and one unlink. Flush hands every entry to the host and then clears both containers.
 */
#include "KaService/Monitors/Syslog/SyslogStaging.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"

namespace {

bool AddressKey(const char* address, std::string& key)
{
    uint8_t bytes[16];
    if (qrv_prefix_from_address(bytes, address) != 0)
        return false;
    // All 16 bytes form the key, and std::string keeps any NUL bytes among them.
    key.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    return true;
}

}  // namespace

int KaSyslogStaging::Add(const char* address, const std::string& name, uint32_t timestamp,
                         uint32_t timeout)
{
    std::string key;
    if (!AddressKey(address, key))
        return -1;
    auto found = m_index.find(key);
    if (found != m_index.end()) {
        // A replaced login is unlinked and appended again, so for eviction it counts as the
        // newest.
        m_order.erase(found->second);
        m_index.erase(found);
    } else if (m_capacity != 0 && m_order.size() >= m_capacity) {
        m_index.erase(m_order.front().m_key);
        m_order.pop_front();
    }
    m_order.push_back(Entry{key, address, name, timestamp, timeout});
    // The index holds the node just appended; a std::list iterator stays valid until its own node
    // is erased.
    m_index.emplace(std::move(key), std::prev(m_order.end()));
    return 0;
}

int KaSyslogStaging::Remove(const char* address, const std::string& name)
{
    std::string key;
    if (!AddressKey(address, key))
        return -1;
    auto found = m_index.find(key);
    // A logout by a different user of the same address leaves the staged login in place.
    if (found == m_index.end() || found->second->m_name != name)
        return -1;
    m_order.erase(found->second);
    m_index.erase(found);
    return 0;
}

uint32_t KaSyslogStaging::Flush(bool udp, uint32_t threadId)
{
    uint32_t moved = 0;
    for (const Entry& e : m_order) {
        if (udp)
            KA_LOG_DEBUG("Syslog UDP: User (%s), IP(%s), Discovered at (%d), with Timeout (%d) "
                         "tId(%d)\n",
                         e.m_name.c_str(), e.m_address.c_str(), static_cast<int>(e.m_timestamp),
                         static_cast<int>(e.m_timeout), static_cast<int>(threadId));
        else
            KA_LOG_DEBUG("Syslog: User (%s), IP(%s), Discovered at (%d), with Timeout (%d) "
                         "tId(%d)\n",
                         e.m_name.c_str(), e.m_address.c_str(), static_cast<int>(e.m_timestamp),
                         static_cast<int>(e.m_timeout), static_cast<int>(threadId));
        if (m_host != nullptr)
            m_host->AddEntry(e.m_address.c_str(), e.m_name.c_str(), std::string(), e.m_timestamp,
                             e.m_timeout, threadId);
        ++moved;
    }
    Clear();
    return moved;
}

void KaSyslogStaging::Clear()
{
    m_order.clear();
    m_index.clear();
}
