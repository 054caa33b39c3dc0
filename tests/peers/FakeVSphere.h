#pragma once
// A fake vSphere server for the VM sources' tests: the seven SOAP operations of the vim25 API
// the agent speaks, over HTTPS on loopback (keep-alive), dispatched on the SOAP body's element.
// Every request is recorded with its raw headers. Login sets the "vmware_soap_session" cookie
// that the later calls must carry; a load balancer's cookie can come on every reply as well,
// and further Set-Cookie headers can be scripted.
//
// WaitForUpdatesEx answers in one of two ways. Scripted sets answer the version they are set
// for. Otherwise, once objects have been put, the server behaves as vCenter's property
// collector does: the empty version gets the whole inventory as enter updates in the server's
// order (a machine may come before its host), at most pageLimit objects a reply with
// `truncated` set while more follow; a later version gets what changed since (enter, modify,
// leave) or no update set; a deleted object is simply absent from a later full inventory, and
// an empty inventory is answered with the root folder alone. A restart forgets sessions and
// versions but keeps the inventory (clear it first for a server that comes back empty). Faults
// are scripted per operation, and a silent server holds every request unanswered.
//
// Property filters belong to their session (CreateFilter, DestroyPropertyFilter). As vcsim
// does, the empty version sends the inventory (scripted or not) only for a filter that has not
// answered it yet: asked again on the same filters, it gets an update set that names no object.
#include "tests/peers/HttpsPeer.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
        std::string cookie;       // the first Cookie header, or empty
        std::vector<std::pair<std::string, std::string>> headers;  // every header as received
        std::string authorization;
        std::string soapAction;
        bool authenticated = false;  // carried the cookie of a live session
        // How many headers of the name (any case) the request carried.
        size_t HeaderCount(const std::string& name) const;
    };
    using Props = std::vector<std::pair<std::string, std::string>>;  // (name, val element)

    // A server presenting cert (the shared CA's certificate for 127.0.0.1 by default).
    explicit FakeVSphere(Kind kind);
    FakeVSphere(Kind kind, const PemPair& cert);
    ~FakeVSphere();

    // Serves on the address and port (0: a free one); false when they cannot be bound.
    bool Start(const std::string& address = "127.0.0.1", int port = 0);
    void Stop();
    int Port() const { return m_peer.Port(); }

    // WaitForUpdatesEx asking for version `asked` gets an update set with version `next` whose
    // first filter set holds `objectSets` (ObjectUpdate elements, see Object()).
    void SetUpdates(const std::string& asked, const std::string& next, const std::string& objectSets);
    // The next `count` calls of the operation fail in the given way, after `after` calls that
    // are answered as usual.
    void FailNext(const std::string& op, Fault fault, int count = 1, int after = 0);
    // Ends every live session, as a restart of the server does.
    void DropSessions();
    // A restart: sessions and update versions are forgotten; the inventory stays.
    void Restart();
    // Every request from now on is held unanswered (until silence ends, ReleaseStalls or Stop).
    void SetSilent(bool silent);

    // The inventory: adds an object at the end of the server's order, or replaces the
    // properties of one already there (a change); removes one (a deletion).
    void PutObject(const std::string& type, const std::string& ref, const Props& props);
    void RemoveObject(const std::string& ref);
    // Removes every object, each as a deletion.
    void ClearInventory();
    // Lets stalled replies go (they fail) and makes further stalls return at once.
    void ReleaseStalls();

    std::vector<Request> Requests();
    std::vector<std::string> Ops();
    void ClearRequests();

    std::string user = "root";
    std::string password = "secret";
    std::string productName;     // "VMware ESXi" or "VMware vCenter Server" by kind
    std::string productVersion = "7.0.3";
    size_t pageLimit = 250;          // objects per WaitForUpdatesEx reply at most
    std::string loadBalancerCookie;  // "name=value" set on replies to requests without it
    // Set-Cookie values each reply carries; a function of the reply's number when set.
    std::function<std::vector<std::string>(uint32_t)> extraCookies;
    // A hostile server: every WaitForUpdatesEx reply is a piece of `truncated` objects of
    // about the given bytes each, without end (0: off).
    size_t endlessPieceObjectBytes = 0;
    // Milliseconds each WaitForUpdatesEx reply is held before it goes.
    uint32_t updatesDelayMs = 0;

    // One ObjectUpdate element: kind ("enter", "modify", "leave"), the object's type and
    // reference, and its changes as (name, val element) pairs made by Str/Ref/Arr.
    static std::string Object(const std::string& kind, const std::string& type, const std::string& ref,
                              const Props& changes = {});
    // The properties of a powered-on machine in folder "group-v1" on host "host-1" in resource
    // pool "resgroup-1", with one guest nic on "VM Network" holding the address.
    static Props PoweredOnMachine(const std::string& name, const std::string& ip);
    // A val element holding text (escaped here), a reference, or array elements as written.
    static std::string Str(const std::string& text);
    static std::string Ref(const std::string& type, const std::string& value);
    static std::string Arr(const std::string& arrayType, const std::string& elements);

private:
    struct InventoryObject {
        std::string type;
        std::string ref;
        Props props;
        uint64_t created = 0;   // change number of its enter
        uint64_t modified = 0;  // change number of its last change
    };
    struct Removed {
        std::string type;
        uint64_t created = 0;
        uint64_t removed = 0;
    };
    // The rest of a truncated answer, and the change number it reports up to.
    struct Pending {
        std::vector<std::string> objects;
        uint64_t upTo = 0;
    };

    void Handle(Request& request, int& status, std::string& reply, bool& drop, std::vector<std::string>& setCookies);
    std::string Reply(const std::string& op, const std::string& returnval);
    // The property collector's answer to a version; the lock is held.
    std::string WaitForUpdates(const std::string& version, size_t maxObjects, int& status);
    std::string AnswerPiece(std::vector<std::string> objects, uint64_t upTo, size_t maxObjects);

    HttpsPeer m_peer;
    std::mutex m_lock;
    std::condition_variable m_stallCv;
    bool m_releaseStalls = false;
    std::vector<Request> m_requests;
    std::map<std::string, std::vector<std::optional<Fault>>> m_faults;  // none: answered as usual
    std::map<std::string, std::pair<std::string, std::string>> m_updates;  // asked -> next, sets
    std::vector<std::string> m_sessions;
    // The filters of each session, and whether each has answered the empty version.
    std::map<std::string, std::map<std::string, bool>> m_filters;
    uint32_t m_filterSeq = 0;
    uint32_t m_replySeq = 0;
    uint32_t m_sessionSeq = 0;
    bool m_silent = false;
    bool m_inventoryMode = false;
    std::vector<InventoryObject> m_inventory;
    std::map<std::string, Removed> m_removed;
    uint64_t m_changeSeq = 0;
    uint32_t m_epoch = 1;      // changes at each restart, so older versions are unknown
    uint32_t m_pieceSeq = 0;
    std::map<std::string, Pending> m_pending;  // version of a truncated answer -> the rest
};

}  // namespace kestrin::test
