/*
 * Builds the agent configuration text for client-probing tests, with the account's password in its
 * protected form. It also sets up client machines, which the agent reaches through an environment
 * variable. That variable maps each client address to the loopback address its fake WinRM service
 * answers on, and is cleared when the object goes.
 */
#include "tests/KaService/support/ProbeSetup.h"

#include "common/config/PasswordProtect.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrin::test {

const char kProbeDcAddress[] = "127.0.0.10";

std::string ProbeConfig(int port, bool wmi, int winrmPort, const std::string& retryMinutes,
                        const ProbeAccount& account)
{
    std::string password = account.password;
    // The password is encrypted in place before it goes into the text. A failed encryption fails
    // the test, but the text is still returned.
    EXPECT_EQ(EncryptPassword(password), 0);
    return "<general-settings>\n<listening-port>" + std::to_string(port) + "</listening-port>\n"
           "<authentication username=\"" + account.user + "\" dnsdomain=\"\" netbiosdomain=\"" +
           account.netbiosDomain + "\" password=\"" + password + "\"/>\n"
           "<server-monitor security-log-enabled=\"0\" security-log-interval=\"1\" "
           "session-enabled=\"1\" session-interval=\"3600\" edir-interval=\"30\"/>\n"
           "<probing wmi-enabled=\"" + std::string(wmi ? "1" : "0") + "\" interval=\"0\" "
           "init-retry-delay=\"" + retryMinutes + "\" winrm-port=\"" + std::to_string(winrmPort) + "\"/>\n"
           "<timeout enabled=\"1\" entry-timeout=\"45\"/>\n</general-settings>\n"
           "<server-settings>\n<server-entry name=\"dc1.test\" type=\"active-directory\" address=\"" +
           kProbeDcAddress + "\" port=\"\" syslog-profile=\"\" default-domain=\"\">\n</server-entry>\n"
           "</server-settings>\n";
}

ClientMachines::ClientMachines(const std::vector<std::string>& clients, const std::vector<std::string>& served)
    : fake(served, false, 16, clients)
{
    std::string list;
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string port = std::to_string(fake.Port());
        list += (list.empty() ? "" : ";") + clients[i] + ":" + port + ":" + served[i] + ":" + port;
    }
    setenv("KESTRIN_WINRM_CONNECT_TO", list.c_str(), 1);
}

ClientMachines::~ClientMachines()
{
    // Clearing the variable keeps later tests from inheriting the mapping.
    unsetenv("KESTRIN_WINRM_CONNECT_TO");
}

}  // namespace kestrin::test
