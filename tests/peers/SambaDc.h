#pragma once
// A real Active Directory domain controller for tests: Samba's own, provisioned by
// `samba-tool domain provision` in a temporary folder (a realm and NetBIOS domain of the test's
// own, a known administrator password, RFC 2307 attributes, no DNS), with test users made by
// `samba-tool user`, and started in the foreground (`samba -i`) as a child process that is
// stopped by its process id.
//
// Its directory takes simple binds over plain LDAP (the administrator's DN and password).
//
// The controller serves on 127.0.0.1 only (Samba binds the addresses an interface carries) and
// runs no file server, NetBIOS or DNS service. Two things are machine-wide and cannot be moved
// into the folder:
//  - the Active Directory ports (88, 135, 389, 464, 636, 3268, 3269) are fixed, so the fixture
//    refuses to start, saying which port is taken, when another server holds one;
//  - the winbind client library finds winbindd's socket in its built-in folder whatever a
//    private smb.conf says, so the controller's winbindd listens there; a controller serves
//    winbind requests for its own domain without a join, which is how the agent's NTLM relay
//    reaches it.
// So at most one such controller runs on a machine at a time: the fixture holds a lock file
// for its life (SambaDcSlot), and a test that needs winbind to stay silent holds the lock too.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {

// The folder in which libwbclient looks for winbindd's socket ("pipe").
constexpr const char* kWinbindSocketDir = "/run/samba/winbindd";

struct SambaDcUser {
    std::string name;
    std::string password;
    bool disabled = false;
};

struct SambaDcOptions {
    std::string realm = "KTEST.EXAMPLE";  // DNS domain ktest.example
    std::string domain = "KTEST";         // NetBIOS domain
    std::string adminPassword = "Admin-Pass1!";
    std::vector<SambaDcUser> users;
};

// The machine's one slot for a test domain controller (an flock on a file in /tmp): held
// exclusively by a running controller, shared by tests that need no winbindd to answer.
class SambaDcSlot {
public:
    // Waits (up to ten minutes) for the slot; Held() tells whether it was had.
    explicit SambaDcSlot(bool exclusive);
    ~SambaDcSlot();
    SambaDcSlot(const SambaDcSlot&) = delete;
    SambaDcSlot& operator=(const SambaDcSlot&) = delete;
    bool Held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

class SambaDc {
public:
    // Empty when this machine can run the controller, else why not (not root, Samba missing).
    static std::string Unusable();
    // Provisions, adds the users, starts the controller and waits until winbind answers for
    // its domain; null with the reason in *error when it cannot (a taken port included).
    static std::unique_ptr<SambaDc> Start(const SambaDcOptions& options, std::string* error);
    // Stops the controller and removes its folder.
    ~SambaDc();
    SambaDc(const SambaDc&) = delete;
    SambaDc& operator=(const SambaDc&) = delete;

    // Stops the controller (its folder stays); winbind no longer answers afterwards.
    void Stop();
    const SambaDcOptions& Options() const { return m_options; }
    const std::string& Dir() const { return m_dir; }
    pid_t Pid() const { return m_pid; }
    // The controller's log (samba's output and its log files).
    std::string Log() const;
    // Milliseconds the provision took and the start took (for the test's report).
    long ProvisionMs() const { return m_provisionMs; }
    long StartMs() const { return m_startMs; }

private:
    SambaDc() = default;
    bool Provision(std::string* error);
    bool Launch(std::string* error);

    SambaDcOptions m_options;
    std::unique_ptr<SambaDcSlot> m_slot;
    std::string m_dir;  // temporary folder, ends with '/'
    pid_t m_pid = -1;
    long m_provisionMs = 0;
    long m_startMs = 0;
};

}  // namespace kestrin::test
