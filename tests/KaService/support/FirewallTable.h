#pragma once
// The mapping table as a fake firewall sees it: the adds and deletes of every update message
// it reads, applied in order.
#include "tests/peers/FakeFirewall.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrin::test {

class FirewallTable {
public:
    explicit FirewallTable(FakeFirewall& fw) : m_fw(fw) {}

    // Reads update messages (other frames are dropped) until done() holds or the time runs
    // out; true when it holds.
    bool ReadUntil(const std::function<bool()>& done, int timeoutMs = 20000);
    // Until every address of `addresses` is mapped.
    bool ReadUntilMapped(const std::vector<std::string>& addresses, int timeoutMs = 20000);

    std::map<std::string, std::string> mappings;  // address -> user
    std::vector<FwUidEntry> deletes;              // every delete entry read, in order

private:
    FakeFirewall& m_fw;
};

}  // namespace kestrin::test
