#pragma once
// A fake vSphere server for the VM sources' tests: the six SOAP operations of the vim25 API the
// agent speaks, over HTTPS on loopback (keep-alive), dispatched on the SOAP body's element.
// Every request is recorded. Login sets a session cookie that the later calls must carry.
// WaitForUpdatesEx answers from update sets scripted by the version asked for; any other
// version gets a reply without an update set. Faults are scripted per operation.
#include "tests/peers/HttpsPeer.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

class FakeVSphere {
public:
    enum class Kind { Esxi, VCenter };
    enum class Fault { NotAuthenticated, RuntimeFault, InvalidLogin, Drop, Stall, Malformed };

    struct Request {
        std::string op;           // the body element's local name
        std::string body;         // the whole request text
        std::string cookie;       // the Cookie header, or empty
        std::string authorization;
        std::string soapAction;
        bool authenticated = false;  // carried the cookie of a live session
    };

    // A server presenting cert (the shared CA's certificate for 127.0.0.1 by default).
    explicit FakeVSphere(Kind kind);
    FakeVSphere(Kind kind, const PemPair& cert);
    ~FakeVSphere();

    bool Start(const std::string& address = "127.0.0.1");
    void Stop();
    int Port() const { return m_peer.Port(); }

    // WaitForUpdatesEx asking for version `asked` gets an update set with version `next` whose
    // first filter set holds `objectSets` (ObjectUpdate elements, see Object()).
    void SetUpdates(const std::string& asked, const std::string& next, const std::string& objectSets);
    // The next `count` calls of the operation fail in the given way.
    void FailNext(const std::string& op, Fault fault, int count = 1);
    // Ends every live session, as a restart of the server does.
    void DropSessions();
    // Lets stalled replies go (they fail) and makes further stalls return at once.
    void ReleaseStalls();

    std::vector<Request> Requests();
    std::vector<std::string> Ops();
    void ClearRequests();

    std::string user = "root";
    std::string password = "secret";
    std::string productName;     // "VMware ESXi" or "VMware vCenter Server" by kind
    std::string productVersion = "7.0.3";

    // One ObjectUpdate element: kind ("enter", "modify", "leave"), the object's type and
    // reference, and its changes as (name, val element) pairs made by Str/Ref/Arr.
    static std::string Object(const std::string& kind, const std::string& type, const std::string& ref,
                              const std::vector<std::pair<std::string, std::string>>& changes = {});
    // A val element holding text (escaped here), a reference, or array elements as written.
    static std::string Str(const std::string& text);
    static std::string Ref(const std::string& type, const std::string& value);
    static std::string Arr(const std::string& arrayType, const std::string& elements);

private:
    void Handle(const std::string& body, const std::string& cookie, const std::string& auth,
                const std::string& action, int& status, std::string& reply, bool& drop, std::string& setCookie);
    std::string Reply(const std::string& op, const std::string& returnval);

    HttpsPeer m_peer;
    std::mutex m_lock;
    std::condition_variable m_stallCv;
    bool m_releaseStalls = false;
    std::vector<Request> m_requests;
    std::map<std::string, std::vector<Fault>> m_faults;
    std::map<std::string, std::pair<std::string, std::string>> m_updates;  // asked -> next, sets
    std::vector<std::string> m_sessions;
    uint32_t m_sessionSeq = 0;
};

}  // namespace kestrin::test
