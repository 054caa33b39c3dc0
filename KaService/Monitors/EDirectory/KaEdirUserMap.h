#pragma once
// The eDirectory user map: for every login name the addresses of its latest entry and its newest
// login time, so that an address that leaves a user's entry has its mapping deleted. The map has
// no lock of its own: the monitor's lock guards it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct KaEdirUserItem {
    uint32_t m_loginTime = 0;          // newest login time seen, seconds since 1970 UTC
    std::vector<uint32_t> m_addrs;     // IPv4 addresses in directory byte order
    uint32_t m_serverIndex = 0;        // server whose entry created the record
};

class KaEdirUserMap {
public:
    enum class Update { Older, Updated, Added, Nothing };

    // Records an entry of name with addresses addrs and login time t. An entry older than the
    // record changes nothing. Otherwise the record takes t; the addresses it held that addrs no
    // longer holds are appended to removed (all of them when addrs is empty) and leave the
    // record, and the new ones are appended in the order of addrs. An unknown name with
    // addresses gets a new record; one without addresses is not recorded.
    Update Apply(const std::string& name, const std::vector<uint32_t>& addrs, uint32_t t,
                 uint32_t serverIndex, std::vector<uint32_t>* removed);

    // Removes the first address of name's record that equals addr; the record stays, also
    // when it holds no address any more. false when there was nothing to remove.
    bool RemoveAddress(const std::string& name, uint32_t addr);

    const KaEdirUserItem* Find(const std::string& name) const;
    size_t Size() const { return m_users.size(); }
    void Clear() { m_users.clear(); }

private:
    std::unordered_map<std::string, KaEdirUserItem> m_users;
};
