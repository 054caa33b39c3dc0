/*
 * Test-side control of a real KaService process and the sockets around it. The constructor
 * prepares the temporary folder, registry keys, certificates and configuration; `Start` spawns the
 * program through `SpawnAgent`/`SpawnProgram` and polls the debug log until it reports a start.
 * `Stop` goes through `StopProgram`, which interrupts the program and then kills it if needed.
 * `Logged`/`LoggedIn` poll log files, and the Connect helpers open TLS peers to the ports stored
 * in `m_port` and `m_xmlApiPort`.
 */
#include "tests/KaService/support/AgentProcess.h"

#include "common/platform/Paths.h"
#include "common/platform/Registry.h"
#include "common/platform/Sync.h"
#include "tests/peers/TestCerts.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrin::test {

namespace {
// Built at compile time from the build's binary folder, so tests run the agent built alongside
// them.
const char kProgram[] = KESTRIN_BINARY_DIR "/KaService/KaService";
const char kLogKey[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Log";
const char kConfigKey[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Config";
}  // namespace

// Each attempt takes an IPv4 TCP port from FreePort, then binds the same number for IPv4 UDP, IPv6
// TCP and IPv6 UDP. If none of these binds fails, the port is returned. After 100 failed attempts
// it falls back to a plain FreePort port, which is only known free for IPv4 TCP.
int FreeStreamAndDatagramPort()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        FreePort tcp4;
        std::vector<int> held;
        bool free = true;
        for (int family : {AF_INET, AF_INET6}) {
            for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
                // The IPv4 stream port is the one FreePort chose, so only the other three
                // combinations are tried.
                if (family == AF_INET && type == SOCK_STREAM)
                    continue;
                int fd = socket(family, type | SOCK_CLOEXEC, 0);
                sockaddr_storage ss{};
                socklen_t len;
                if (family == AF_INET) {
                    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                    a->sin_family = AF_INET;
                    a->sin_port = htons(static_cast<uint16_t>(tcp4.port));
                    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    len = sizeof(sockaddr_in);
                } else {
                    int one = 1;
                    // Limits the socket to IPv6 so its bind tests the IPv6 port alone.
                    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
                    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                    a->sin6_family = AF_INET6;
                    a->sin6_port = htons(static_cast<uint16_t>(tcp4.port));
                    a->sin6_addr = in6addr_loopback;
                    len = sizeof(sockaddr_in6);
                }
                // The sockets stay open until every combination has been tried, so each bind is
                // tested while the others still hold the port.
                if (fd >= 0)
                    held.push_back(fd);
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
                    free = false;
            }
        }
        for (int fd : held)
            close(fd);
        if (free)
            return tcp4.port;
    }
    return FreePort().port;
}

pid_t SpawnAgent(const std::vector<std::string>& args, const std::string& stderrPath, bool append)
{
    return SpawnProgram(kProgram, args, stderrPath, append);
}

pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::string& stderrPath, bool append)
{
    std::vector<std::string> all = args;
    // The program path becomes argv[0], ahead of the caller's arguments.
    all.insert(all.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 of the child is opened on `stderrPath`, which is created if needed and then
    // appended to or truncated.
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    pid_t pid = -1;
    // Passing `environ` lets the child inherit variables set with setenv here, such as
    // KESTRIN_SYSTEM_DIR.
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

AgentProcess::AgentProcess()
{
    m_port = FreePort().port;
    // Set in this process so that it is both visible here and inherited by the spawned agent.
    setenv("KESTRIN_SYSTEM_DIR", SystemDir().c_str(), 1);
    std::unique_ptr<RegKey> log;
    if (RegKey::Create(kLogKey, log) == 0)
        log->SetDword("DebugLevel", 4);
    const TestCerts& certs = TestCerts::Shared();
    // The server's certificate chain and key go where the agent reads its server certificate; the
    // CA alone goes into the trust folder.
    m_dir.Write("ca-cert.pem", certs.ServerChainWithKey());
    MakeDirs(SystemDir() + "trust/");
    m_dir.Write("system/trust/ca.pem", certs.ca.cert);
    WriteConfig();
}

AgentProcess::~AgentProcess()
{
    if (m_pid > 0)
        Stop();
    unsetenv("KESTRIN_SYSTEM_DIR");
}

void AgentProcess::WriteConfig(const std::string& sections) const
{
    std::string body = sections;
    if (body.find("<general-settings>") == std::string::npos)
        body = "<general-settings>\n<listening-port>" + std::to_string(m_port) +
               "</listening-port>\n</general-settings>\n" + body;
    m_dir.Write("KestrinAgentConfig.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrin-agent-config>\n" + body +
                    "</kestrin-agent-config>\n");
}

void AgentProcess::SetLogValue(const std::string& name, uint32_t value) const
{
    std::unique_ptr<RegKey> log;
    if (RegKey::Create(kLogKey, log) == 0)
        log->SetDword(name, value);
}

void AgentProcess::SetConfigValue(const std::string& name, uint32_t value) const
{
    std::unique_ptr<RegKey> config;
    if (RegKey::Create(kConfigKey, config) == 0)
        config->SetDword(name, value);
}

bool AgentProcess::Start(int timeoutMs)
{
    // The log may already hold starts from earlier runs in this folder. Example: after one earlier
    // start, `before` is 1 and the loop waits for a second "Service started.".
    size_t before = 0;
    {
        const std::string log = m_dir.Log();
        for (size_t at = log.find("Service started.\r\n"); at != std::string::npos;
             at = log.find("Service started.\r\n", at + 1))
            ++before;
    }
    m_pid = SpawnAgent({"-d"}, m_dir.File("stderr.txt"), true);
    if (m_pid < 0)
        return false;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int st = 0;
        // A reaped child means the agent ended before logging its start; clearing `m_pid` keeps
        // `Stop` and the destructor from signalling a gone process.
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        // A timeout of 0 makes this a single read of the log per poll.
        if (Logged("Service started.\r\n", before + 1, 0))
            return true;
        Sleep(20);
    }
    return false;
}

int AgentProcess::Stop(int timeoutMs)
{
    return StopProgram(m_pid, timeoutMs);
}

int StopProgram(pid_t& pid, int timeoutMs)
{
    // -1000 also marks "not running", the same value as a timeout.
    if (pid <= 0)
        return -1000;
    kill(pid, SIGINT);
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            // An exit gives its status; a death by signal gives the negated signal number, for
            // example -9 for SIGKILL.
            return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        }
        Sleep(10);
    }
    kill(pid, SIGKILL);
    // Blocking wait that reaps the killed process so no zombie remains.
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1000;
}

bool AgentProcess::Logged(const std::string& text, size_t count, int timeoutMs) const
{
    return LoggedIn("KaDebug.log", text, count, timeoutMs);
}

bool AgentProcess::LoggedIn(const std::string& file, const std::string& text, size_t count,
                            int timeoutMs) const
{
    // The file is read at least once even with a timeout of 0. A count of 0 succeeds on the first
    // read.
    for (int waited = 0;; waited += 20) {
        const std::string log = m_dir.Read(file);
        size_t n = 0;
        // Searching again from at + 1 also counts overlapping occurrences.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        if (n >= count)
            return true;
        if (waited >= timeoutMs)
            return false;
        Sleep(20);
    }
}

std::string AgentProcess::Why() const
{
    return "--- KaDebug.log ---\n" + m_dir.Log() + "--- stderr ---\n" + m_dir.Read("stderr.txt");
}

std::unique_ptr<FakeFirewall> AgentProcess::ConnectFirewall(bool handshake) const
{
    auto fw = std::make_unique<FakeFirewall>();
    const TestCerts& certs = TestCerts::Shared();
    if (!fw->Connect("127.0.0.1", m_port, &certs.client, certs.ca.cert, 0, 0, "127.0.0.2"))
        return nullptr;
    if (handshake && !fw->Handshake())
        return nullptr;
    return fw;
}

std::unique_ptr<FakeFirewall> AgentProcess::ConnectAs(const PemPair* cert, const std::string& localAddress) const
{
    auto fw = std::make_unique<FakeFirewall>();
    // The handshake is not run here, so the caller can test how the agent treats the given
    // certificate and address.
    if (!fw->Connect("127.0.0.1", m_port, cert, TestCerts::Shared().ca.cert, 0, 0, localAddress))
        return nullptr;
    return fw;
}

std::string AgentProcess::XmlApiSettings(const std::string& extra) const
{
    // Example: with ports 40000 and 40001 this gives a listening-port of 40000 and
    // xml-api-port="40001", followed by `extra`.
    return "<general-settings>\n<listening-port>" + std::to_string(m_port) +
           "</listening-port>\n<xml-api enabled=\"1\" xml-api-port=\"" +
           std::to_string(m_xmlApiPort) + "\"/>\n" + extra + "</general-settings>\n";
}

std::unique_ptr<XmlApiPoster> AgentProcess::ConnectXmlApi(bool clientCert,
                                                          const std::string& localAddress) const
{
    return std::make_unique<XmlApiPoster>("127.0.0.1", static_cast<uint16_t>(m_xmlApiPort),
                                          clientCert, localAddress);
}

}  // namespace kestrin::test
