/*
 * Keeps one record per login name holding the addresses of its newest entry, its login time and
 * the server that created it. Apply merges each new entry into the record and reports the
 * addresses that left it; RemoveAddress and Find work on single records.
 */
#include "KaService/Monitors/EDirectory/KaEdirUserMap.h"

#include <algorithm>

namespace {

// Linear search; address lists per user are searched once for each address of the other list.
bool Holds(const std::vector<uint32_t>& v, uint32_t a)
{
    return std::find(v.begin(), v.end(), a) != v.end();
}

} // namespace

KaEdirUserMap::Update KaEdirUserMap::Apply(const std::string& name,
                                           const std::vector<uint32_t>& addrs, uint32_t t,
                                           uint32_t serverIndex, std::vector<uint32_t>* removed)
{
    auto it = m_users.find(name);
    if (it == m_users.end()) {
        if (addrs.empty())
            return Update::Nothing;
        KaEdirUserItem item;
        item.m_loginTime = t;
        item.m_addrs = addrs;
        item.m_serverIndex = serverIndex;
        m_users.emplace(name, std::move(item));
        return Update::Added;
    }
    KaEdirUserItem& item = it->second;
    // An equal login time counts as newer, so a repeated entry is applied again.
    if (t < item.m_loginTime)
        return Update::Older;
    item.m_loginTime = t;
    // Old addresses keep their order, new ones follow. Example: record {A,B}, entry {B,C} gives
    // removed {A} and record {B,C}. A duplicate in addrs is kept once. m_serverIndex is not
    // changed.
    std::vector<uint32_t> kept;
    for (uint32_t a : item.m_addrs) {
        if (Holds(addrs, a))
            kept.push_back(a);
        else
            removed->push_back(a);
    }
    for (uint32_t a : addrs)
        if (!Holds(kept, a))
            kept.push_back(a);
    item.m_addrs = std::move(kept);
    return Update::Updated;
}

bool KaEdirUserMap::RemoveAddress(const std::string& name, uint32_t addr)
{
    auto it = m_users.find(name);
    if (it == m_users.end())
        return false;
    auto& v = it->second.m_addrs;
    auto pos = std::find(v.begin(), v.end(), addr);
    if (pos == v.end())
        return false;
    v.erase(pos);
    return true;
}

const KaEdirUserItem* KaEdirUserMap::Find(const std::string& name) const
{
    auto it = m_users.find(name);
    return it == m_users.end() ? nullptr : &it->second;
}
