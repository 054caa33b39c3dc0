#pragma once
// A stand-in for systemd's manager on a private D-Bus: starts its own dbus-daemon on a socket
// in a temporary folder, takes the name org.freedesktop.systemd1 there and answers the manager
// calls the service manager makes (Reload, EnableUnitFiles, DisableUnitFiles, StartUnit,
// StopUnit, LoadUnit and the units' LoadState and ActiveState). A unit is known when its file
// is in the unit folder given; StartUnit makes it "active" (or the state the test sets with
// StartState), StopUnit "inactive". Every call is recorded as "Method arg..." for the tests.
//
// Point the code under test at it with KESTRIN_SYSTEMD_BUS=Address().
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct sd_bus sd_bus;

namespace kestrin::test {

class FakeSystemd {
public:
    // Null (and `error` set) when dbus-daemon cannot be started or the name not taken.
    static std::unique_ptr<FakeSystemd> Start(const std::string& unitDir, std::string* error);
    // Stops the answering thread (joined) and the bus daemon (waited for).
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    const std::string& Address() const { return m_address; }
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // The state a unit takes at StartUnit ("active" by default).
    void StartState(const std::string& state);
    // Sets a unit's ActiveState directly.
    void SetState(const std::string& unit, const std::string& state);
    std::string State(const std::string& unit) const;
    bool Enabled(const std::string& unit) const;

    // Called on the answering thread by the D-Bus handlers.
    void Record(const std::string& call);
    std::string& UnitDir() { return m_unitDir; }
    std::mutex& Lock() const { return m_lock; }
    std::map<std::string, std::string>& States() { return m_states; }
    std::map<std::string, bool>& EnabledUnits() { return m_enabled; }
    std::string& StartStateText() { return m_startState; }

private:
    FakeSystemd() = default;
    void Serve();

    std::string m_folder;   // temporary: the bus socket and its configuration
    std::string m_unitDir;
    std::string m_address;
    int m_daemonPid = -1;
    sd_bus* m_bus = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;  // guards everything below
    std::vector<std::string> m_calls;
    std::map<std::string, std::string> m_states;
    std::map<std::string, bool> m_enabled;
    std::string m_startState = "active";
};

}  // namespace kestrin::test
