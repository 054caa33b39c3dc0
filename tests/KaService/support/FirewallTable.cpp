/*
 * Reads update messages from a fake firewall and replays them into `mappings`, keeping each delete
 * in `deletes`. The reads continue until a caller-supplied condition holds or a deadline passes.
 */
#include "tests/KaService/support/FirewallTable.h"

#include <chrono>

namespace kestrin::test {

bool FirewallTable::ReadUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Each read gets only the time left before the shared deadline.
        auto msg = m_fw.ReadUntil(QRV_USER_MSG_CMD_USER_IP, static_cast<int>(left.count()));
        if (!msg)
            return done();
        for (const FwUidEntry& e : ParseUidEntries(*msg)) {
            if (e.add) {
                // A later add for the same address replaces the user it had.
                mappings[e.ip] = e.user;
            } else {
                mappings.erase(e.ip);
                deletes.push_back(e);
            }
        }
    }
    return true;
}

bool FirewallTable::ReadUntilMapped(const std::vector<std::string>& addresses, int timeoutMs)
{
    return ReadUntil(
        [&] {
            for (const std::string& a : addresses)
                if (mappings.count(a) == 0)
                    return false;
            return true;
        },
        timeoutMs);
}

}  // namespace kestrin::test
