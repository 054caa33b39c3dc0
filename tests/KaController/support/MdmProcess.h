#pragma once
// The real DvService program, run in the console ("-d") in an agent test's install folder
// (AgentProcess: the same configuration file, server certificate, trust folder and Log key), so
// the console sees both services as it would on one machine.
#include "tests/KaService/support/AgentProcess.h"

#include <string>

namespace kestrin::test {

class MdmProcess {
public:
    // The gateway port ("mdm-listening-port") and the event-notification port are free ports.
    explicit MdmProcess(const AgentProcess& agent);
    ~MdmProcess();
    MdmProcess(const MdmProcess&) = delete;
    MdmProcess& operator=(const MdmProcess&) = delete;

    int Port() const { return m_port; }
    // The "mdm-agent-config" section for AgentProcess::WriteConfig: vendor AirWatch, the API
    // account (the password protected as the file keeps it), the two free ports, and the MDM
    // server `serverAddress`, a host name or address with an optional ":port" (443 without).
    std::string ConfigSection(const std::string& serverAddress, const std::string& apiUser = "apiuser",
                              const std::string& apiPassword = std::string(),
                              const std::string& tenantCode = "T1") const;

    // Starts "DvService -d" and waits until it logged "DV Service started.".
    bool Start(int timeoutMs = 20000);
    int Stop(int timeoutMs = 15000) { return StopProgram(m_pid, timeoutMs); }
    // Waits until the service's log holds `text` at least `count` times.
    bool Logged(const std::string& text, size_t count = 1, int timeoutMs = 15000) const;
    // The service's log and standard error, for failure messages.
    std::string Why() const;

private:
    const AgentProcess& m_agent;
    int m_port;
    int m_eventPort;
    pid_t m_pid = -1;
};

}  // namespace kestrin::test
