#pragma once
// A fake AirWatch server for the device-management service's tests and the console's MDM
// connection test: the REST device search over HTTPS on loopback, with Basic authentication
// and the tenant-code header ("aw-tenant-code").
//
// Use:
//   FakeAirWatch aw;                    // certificate of the shared test CA for 127.0.0.1
//   aw.SetDevices({FakeAirWatch::MakeDevice(1), FakeAirWatch::MakeDevice(2)});
//   aw.Start();                         // a free port: aw.Port()
//   // GET https://127.0.0.1:<port>/API/mdm/devices/search?pagesize=500&page=0&seensince=...
//   aw.Stop();                          // a server that went away: connections are refused
//   aw.Restart();                       // ... and is back on the same address and port
//
// Requests:
//   - kDevicesPath: the device listing. Query "pagesize" (default defaultPageSize), "page"
//     (from 0) and "seensince" (only devices whose LastSeen is at or after it; times compare to
//     the millisecond). Reply: <DeviceSearchResult> with one <Devices> per device of the page
//     (each value an element, escaped), then <Page>, <PageSize> and <Total> (devices matching);
//     204 without a body when no device matches.
//   - any other path (the console's test asks for "/API/v1/mdm"): 200 with a short XML body.
//   Every request must carry "Authorization: Basic <user:password>" and the tenant code, else
//   it gets 401 with the WWW-Authenticate lines of `challenges`.
//   AcceptNtlm makes it a server with Windows authentication instead, as IIS is: its 401 offers
//   the given schemes, one WWW-Authenticate line each ("NTLM" alone, or IIS's default "Negotiate"
//   and "NTLM"); "Authorization: <scheme> <negotiate>" under an offered scheme gets 401 with
//   "WWW-Authenticate: <scheme> <challenge>", and the authenticate message on the same connection
//   is judged by the acceptor (Samba's, SambaNtlmAcceptor::Factory). Under "Negotiate" the tokens
//   are NTLM's own, as Windows takes them from clients without Kerberos. An authenticate message
//   on another connection, or one the acceptor refuses, gets the bare offer again.
// Faults (FailNext) apply to the next requests of any path, in order.
#include "tests/peers/HttpsPeer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class INtlmContext;

namespace kestrin::test {

class FakeAirWatch {
public:
    // One device: AirWatch element name -> text (written in the map's order).
    using Device = std::map<std::string, std::string>;

    enum class Fault {
        Status,     // answer with the given HTTP status and a short body
        Stall,      // send the start of the reply, then nothing until ReleaseStalls or Stop
        Oversize,   // a well-formed reply of `size` bytes (padding in a comment), streamed
        Malformed,  // 200 with a body that is not XML
    };

    struct Request {
        std::string path;
        std::map<std::string, std::string> params;
        std::string authorization;  // the Authorization header, or empty
        std::string tenantCode;     // the aw-tenant-code header, or empty
        std::string accept;
        std::string userAgent;
        int status = 0;             // what the fake answered
        size_t devices = 0;         // devices in the reply
    };

    static constexpr const char* kDevicesPath = "/API/mdm/devices/search";

    FakeAirWatch();
    explicit FakeAirWatch(const PemPair& cert);
    ~FakeAirWatch();

    // On `port` of `address` (0: a free port).
    bool Start(const std::string& address = "127.0.0.1", int port = 0);
    // Stops serving and drops every connection; devices, faults and requests stay.
    void Stop();
    // After Stop: serves again on the address and port of the last Start.
    bool Restart();
    // Before Start: a front end that closes the connection after every reply (each says
    // "Connection: close"), as a load balancer without connection affinity does.
    void CloseEachConnection();
    // NTLM under the offered schemes in place of Basic, each login judged by a fresh acceptor
    // from make.
    void AcceptNtlm(std::function<std::unique_ptr<INtlmContext>()> make,
                    std::vector<std::string> offers = {"NTLM"});
    // NTLM logins accepted and refused by the acceptor.
    int NtlmLogons() const { return m_ntlmLogons.load(); }
    int NtlmRefusals() const { return m_ntlmRefusals.load(); }
    int Port() const { return m_peer.Port(); }

    // A device with all sixteen values: Udid "udid-<n>", LastSeen 2026-01-01T00:00:00 plus n
    // seconds (with milliseconds), user "user<n>", enrolled, compliant, employee owned.
    static Device MakeDevice(int n);

    void SetDevices(std::vector<Device> devices);
    // Replaces the device with the same Udid, or appends it.
    void PutDevice(const Device& device);

    // The next `count` requests fail in the given way (status for Status, size for Oversize).
    void FailNext(Fault fault, int count = 1, int status = 500, size_t size = 0);
    // Lets stalled replies end (their connections are dropped) and makes further stalls return.
    void ReleaseStalls();
    // Requests that are stalled right now.
    int StalledNow();

    std::vector<Request> Requests();
    void ClearRequests();

    // Credentials and what a 401 offers. alwaysChallenge answers every request with 401.
    std::string user = "aw-api";
    std::string password = "aw-secret";
    std::string tenantCode = "tenant-1234";
    std::vector<std::string> challenges = {"Basic realm=\"AirWatch\""};
    bool alwaysChallenge = false;
    size_t defaultPageSize = 500;

private:
    struct PendingFault {
        Fault fault;
        int status;
        size_t size;
    };
    void Handle(const httplib::Request& req, httplib::Response& res);
    // The NTLM step of a request: true when its login was accepted; else the 401 is in res.
    bool NtlmAuthorized(const httplib::Request& req, httplib::Response& res);
    void ListDevices(const httplib::Request& req, httplib::Response& res, Request& rec);

    HttpsPeer m_peer;
    std::mutex m_lock;  // everything below
    std::condition_variable m_stallCv;
    bool m_releaseStalls = false;
    int m_stalled = 0;
    std::vector<Device> m_devices;
    std::deque<PendingFault> m_faults;
    std::vector<Request> m_requests;

    std::mutex m_ntlmLock;  // the acceptor factory and the connections' logins; never with m_lock
    std::function<std::unique_ptr<INtlmContext>()> m_ntlmAcceptor;
    std::vector<std::string> m_ntlmOffers;  // the schemes a 401 offers, in order
    std::map<std::string, std::shared_ptr<INtlmContext>> m_ntlmLogins;  // "local>remote:port"
    std::atomic<int> m_ntlmLogons{0};
    std::atomic<int> m_ntlmRefusals{0};
};

}  // namespace kestrin::test
