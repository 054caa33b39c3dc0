#pragma once
// What the end-to-end tests of client probing share: the agent's configuration for a
// controller watched for sessions with probing as asked, and client machines whose fake WinRM
// service listens on loopback addresses.
#include "tests/peers/FakeWinRm.h"

#include <string>
#include <vector>

namespace kestrin::test {

// The "authentication" account the probes log on with: a user name (plain, "DOMAIN\user" or
// "user@dns.domain"), the NetBIOS domain a plain name gets, and the password.
struct ProbeAccount {
    std::string user = FakeWinRm::kUser;
    std::string netbiosDomain = FakeWinRm::kDomain;
    std::string password = FakeWinRm::kPassword;
};

// The controller "dc1.test" on kDcAddress, watched for sessions (its Security log is not read),
// and probing as asked with the account. Made after the agent's folder exists: the password is
// written in its protected form, under the agent's key.
extern const char kProbeDcAddress[];
std::string ProbeConfig(int port, bool wmi, int winrmPort, const std::string& retryMinutes = "3",
                        const ProbeAccount& account = ProbeAccount());

// The client machines' addresses, and the loopback addresses their fake WinRM service listens
// on (the monitors never map loopback addresses): the agent reaches each through the other.
class ClientMachines {
public:
    ClientMachines(const std::vector<std::string>& clients, const std::vector<std::string>& served);
    ~ClientMachines();
    ClientMachines(const ClientMachines&) = delete;
    ClientMachines& operator=(const ClientMachines&) = delete;

    FakeWinRm fake;
};

}  // namespace kestrin::test
