#include "tests/peers/SambaDc.h"

#include "tests/peers/PeerTools.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestrin::test {

namespace {

const char kSamba[] = "/usr/sbin/samba";
const char kSambaTool[] = "/usr/bin/samba-tool";
const char kWbinfo[] = "/usr/bin/wbinfo";
const char kSlotFile[] = "/tmp/kestrin-samba-dc.lock";

// The Active Directory ports the controller binds on 127.0.0.1: Kerberos (88, also UDP),
// endpoint mapper (135), LDAP (389, also UDP for CLDAP), Kerberos password change (464, also
// UDP), LDAPS (636) and the global catalog (3268, 3269).
struct AdPort {
    int port;
    int type;
};
const AdPort kAdPorts[] = {{88, SOCK_STREAM},   {88, SOCK_DGRAM},    {135, SOCK_STREAM},
                           {389, SOCK_STREAM},  {389, SOCK_DGRAM},   {464, SOCK_STREAM},
                           {464, SOCK_DGRAM},   {636, SOCK_STREAM},  {3268, SOCK_STREAM},
                           {3269, SOCK_STREAM}};

long MsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// True when the port can be bound on 127.0.0.1 now (as the controller will, with address reuse).
bool PortFree(const AdPort& p)
{
    int fd = socket(AF_INET, p.type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p.port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && p.type == SOCK_STREAM)
        ok = listen(fd, 1) == 0;
    close(fd);
    return ok;
}

// True when some winbindd accepts connections on the built-in socket.
bool WinbindListening()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/pipe", kWinbindSocketDir);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

SambaDcSlot::SambaDcSlot(bool exclusive)
{
    m_fd = open(kSlotFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return;
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (int i = 0; i < 10 * 60 * 10 && !m_held; ++i) {
        m_held = flock(m_fd, op) == 0;
        if (!m_held)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

SambaDcSlot::~SambaDcSlot()
{
    if (m_fd >= 0)
        close(m_fd);  // releases the lock
}

std::string SambaDc::Unusable()
{
    if (geteuid() != 0)
        return "the test domain controller needs root (samba -i binds the Active Directory ports)";
    for (const char* program : {kSamba, kSambaTool, kWbinfo})
        if (access(program, X_OK) != 0)
            return std::string(program) + " is missing (scripts/install-deps.sh installs Samba)";
    return std::string();
}

std::unique_ptr<SambaDc> SambaDc::Start(const SambaDcOptions& options, std::string* error)
{
    std::unique_ptr<SambaDc> dc(new SambaDc());
    dc->m_options = options;
    *error = Unusable();
    if (!error->empty())
        return nullptr;
    dc->m_slot = std::make_unique<SambaDcSlot>(true);
    if (!dc->m_slot->Held()) {
        *error = std::string("another test domain controller held ") + kSlotFile + " for ten minutes";
        return nullptr;
    }
    // The processes of a controller that just ended (another test's, which held the slot) may
    // hold its ports for a moment after it released the slot.
    for (int i = 0; i < 100 && !std::all_of(std::begin(kAdPorts), std::end(kAdPorts), PortFree); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const AdPort& p : kAdPorts) {
        if (!PortFree(p)) {
            *error = "port " + std::to_string(p.port) + (p.type == SOCK_DGRAM ? "/udp" : "/tcp") +
                     " on 127.0.0.1 is taken; the test domain controller needs the fixed Active "
                     "Directory ports 88, 135, 389, 464, 636, 3268 and 3269";
            return nullptr;
        }
    }
    if (WinbindListening()) {
        *error = std::string("a winbindd already answers at ") + kWinbindSocketDir +
                 "/pipe; the test domain controller's winbindd must listen there";
        return nullptr;
    }
    char tmpl[] = "/tmp/kestrin-sambadc-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "mkdtemp failed";
        return nullptr;
    }
    dc->m_dir = std::string(tmpl) + "/";
    auto start = std::chrono::steady_clock::now();
    if (!dc->Provision(error))
        return nullptr;
    dc->m_provisionMs = MsSince(start);
    start = std::chrono::steady_clock::now();
    if (!dc->Launch(error))
        return nullptr;
    dc->m_startMs = MsSince(start);
    return dc;
}

bool SambaDc::Provision(std::string* error)
{
    const SambaDcOptions& o = m_options;
    const std::string log = m_dir + "provision.log";
    if (!RunTool({kSambaTool, "domain", "provision", "--targetdir=" + m_dir, "--realm=" + o.realm,
                  "--domain=" + o.domain, "--adminpass=" + o.adminPassword, "--server-role=dc",
                  "--use-rfc2307", "--dns-backend=NONE", "--host-name=kdc1"},
                 log)) {
        *error = "samba-tool domain provision failed: " + ReadFile(log);
        return false;
    }
    // The controller's own configuration: every path inside the folder, loopback only, the
    // directory, Kerberos, RPC and winbind services and nothing else (no smbd, NetBIOS, DNS).
    const std::string d = m_dir;
    const std::string conf =
        "[global]\n"
        "\tnetbios name = KDC1\n"
        "\tworkgroup = " + o.domain + "\n"
        "\trealm = " + o.realm + "\n"
        "\tserver role = active directory domain controller\n"
        "\tinterfaces = 127.0.0.1\n"
        "\tbind interfaces only = yes\n"
        "\tserver services = rpc, ldap, cldap, kdc, winbindd\n"
        "\tdns proxy = no\n"
        "\tprivate dir = " + d + "private\n"
        "\tlock directory = " + d + "lock\n"
        "\tstate directory = " + d + "state\n"
        "\tcache directory = " + d + "cache\n"
        "\tbinddns dir = " + d + "bind-dns\n"
        "\tpid directory = " + d + "run\n"
        "\tncalrpc dir = " + d + "run/ncalrpc\n"
        "\twinbindd socket directory = " + kWinbindSocketDir + "\n"
        "\tlogging = file\n"
        "\tlog file = " + d + "log.%m\n"
        "\tlog level = 1\n"
        "\tidmap_ldb:use rfc2307 = yes\n"
        // Simple binds over plain LDAP on loopback, as the agent's group queries make them when
        // TLS is not asked for.
        "\tldap server require strong auth = no\n";
    std::error_code ec;
    for (const char* sub : {"lock", "run", "cache", "state"})
        std::filesystem::create_directories(d + sub, ec);
    if (!WriteFile(d + "etc/smb.conf", conf)) {
        *error = "cannot write " + d + "etc/smb.conf";
        return false;
    }
    const std::string sam = "--URL=" + d + "private/sam.ldb";
    const std::string confArg = "--configfile=" + d + "etc/smb.conf";
    for (const SambaDcUser& u : o.users) {
        const std::string userLog = d + "users.log";
        if (!RunTool({kSambaTool, "user", "create", u.name, u.password, sam, confArg}, userLog) ||
            (u.disabled && !RunTool({kSambaTool, "user", "disable", u.name, sam, confArg}, userLog))) {
            *error = "samba-tool user failed for " + u.name + ": " + ReadFile(userLog);
            return false;
        }
    }
    return true;
}

bool SambaDc::Launch(std::string* error)
{
    // winbindd makes its socket folder but not the folders above it, which only Debian's own
    // service start creates; the library wants them owned by root and closed to other writers.
    std::error_code ec;
    std::filesystem::create_directories(kWinbindSocketDir, ec);
    for (const char* dir : {"/run/samba", kWinbindSocketDir})
        chmod(dir, 0755);
    m_pid = Spawn({kSamba, "-i", "--configfile=" + m_dir + "etc/smb.conf"}, m_dir + "samba.out");
    if (m_pid < 0) {
        *error = "cannot start samba";
        return false;
    }
    // Up when winbind answers a ping and the directory and Kerberos accept connections.
    if (WaitUntilReady(m_pid, 60, [] {
            return WinbindListening() && LoopbackAccepts(389) && LoopbackAccepts(88) &&
                   RunTool({kWbinfo, "--ping"}, "/dev/null");
        }))
        return true;
    *error = "samba did not start: " + Log();
    Stop();
    return false;
}

void SambaDc::Stop()
{
    // samba ends its service processes (winbindd included) when it gets SIGTERM.
    StopChild(m_pid, 15);
    m_pid = -1;
}

std::string SambaDc::Log() const
{
    std::string text = ReadFile(m_dir + "samba.out");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir, ec))
        if (entry.path().filename().string().rfind("log.", 0) == 0)
            text += "--- " + entry.path().filename().string() + "\n" + ReadFile(entry.path());
    return text;
}

SambaDc::~SambaDc()
{
    Stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

}  // namespace kestrin::test
