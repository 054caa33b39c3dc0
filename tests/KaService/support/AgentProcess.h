#pragma once
// The real KaService program, run in the console ("-d") on a temporary install folder, for
// end-to-end tests: the folder gets a configuration, the server certificate ("ca-cert.pem"),
// the test CA in the agent's trust folder and the registry's Log key; fake firewalls connect
// to it with the test client certificate.
#include "tests/KaService/support/KaTestDir.h"
#include "tests/peers/FreePort.h"
#include "tests/peers/FakeFirewall.h"
#include "tests/peers/XmlApiPoster.h"

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace kestrin::test {

// A loopback port free at once for TCP and UDP over IPv4 and IPv6 (each bound, then all
// released): for a listener that opens all four, such as the syslog listener.
int FreeStreamAndDatagramPort();

// Starts the program at `path` with `args` (after the program name), standard error going to
// `stderrPath` (appended or truncated). The process id, or -1 when it cannot be started.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::string& stderrPath, bool append);
// SpawnProgram for the KaService program.
pid_t SpawnAgent(const std::vector<std::string>& args, const std::string& stderrPath, bool append);
// Ctrl-C to a started program and wait: its exit code, or -1000 when it did not end within
// `timeoutMs` (it is then killed). Clears `pid`.
int StopProgram(pid_t& pid, int timeoutMs);

class AgentProcess {
public:
    // Makes the folder, the certificates and the Log key (DebugLevel 4) and sets
    // KESTRIN_INSTALL_DIR and KESTRIN_SYSTEM_DIR for this process and the program.
    AgentProcess();
    // Stops the program (Ctrl-C, then a kill if it does not end in 15 s).
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    const KaTestDir& Dir() const { return m_dir; }
    std::string SystemDir() const { return m_dir.Path() + "system/"; }
    // The firewall port written into the configuration.
    int Port() const { return m_port; }

    // Writes "KestrinAgentConfig.xml": the root element around `sections`; a
    // <general-settings> section with the listening port is added unless `sections` has one
    // (then it should hold <listening-port> with Port()).
    void WriteConfig(const std::string& sections = std::string()) const;
    // Sets a DWORD value of the Log key ("DebugLevel", "SendInterval", "DumpData").
    void SetLogValue(const std::string& name, uint32_t value) const;
    // Sets a DWORD value of the Config key ("LegacyEventLog", "KerberosPreferred"), creating
    // the key.
    void SetConfigValue(const std::string& name, uint32_t value) const;

    // Starts "KaService -d" (standard error into "stderr.txt") and waits until it logged
    // "Service started." (false, with the reason in `Why()`, when it ended or took too long).
    bool Start(int timeoutMs = 20000);
    // Ctrl-C and wait: the exit code, or -1000 when it did not end in time (it is then killed).
    int Stop(int timeoutMs = 15000);
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Waits until the debug log holds `text` at least `count` times.
    bool Logged(const std::string& text, size_t count = 1, int timeoutMs = 15000) const;
    // The same for another log file of the folder (another program's).
    bool LoggedIn(const std::string& file, const std::string& text, size_t count, int timeoutMs) const;
    // The debug log and standard error, for failure messages.
    std::string Why() const;

    // A fake firewall connected from 127.0.0.2 with the test client certificate; with
    // `handshake` it has also sent its version-5 status request and get user_ip.
    std::unique_ptr<FakeFirewall> ConnectFirewall(bool handshake = true) const;
    // A peer that has only run the TLS handshake, presenting cert (null: none) from
    // localAddress (empty: 127.0.0.1, where the console connects from); null when the
    // handshake failed.
    std::unique_ptr<FakeFirewall> ConnectAs(const PemPair* cert, const std::string& localAddress) const;

    // The XML API port of this agent (a free loopback port, chosen with the firewall port).
    int XmlApiPort() const { return m_xmlApiPort; }
    // A <general-settings> section with the firewall port, the XML API enabled on XmlApiPort()
    // and `extra` (further elements of the section), for WriteConfig.
    std::string XmlApiSettings(const std::string& extra = std::string()) const;
    // An XML API client connected to XmlApiPort() over TLS, with the test client certificate
    // or without one, from `localAddress` when given (a 127.0.0.0/8 address).
    std::unique_ptr<XmlApiPoster> ConnectXmlApi(bool clientCert = true,
                                                const std::string& localAddress = std::string()) const;

private:
    KaTestDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    int m_xmlApiPort = FreePort().port;
};

}  // namespace kestrin::test
