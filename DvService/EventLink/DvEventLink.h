#pragma once
// CDvEventLink: the listener for the MDM server's event notifications, small HTTP requests over
// plain TCP on the configured event port ("5011" unless configured). A GET is a keep-alive
// probe; a POST names one device in a "<Udid>" element, whose map entry is then invalidated
// (its digest cleared, so the next listing rebuilds its report) and handed to the AirWatch
// client for a refresh. Only addresses of the permitted list may connect (when one is set).
//
// It runs on the listener core of the gateway link without TLS: one listening thread and one
// "MDMEvent thread" per connection (at most 100), each reading one request and giving at most
// one answer. A stop fails every blocking wait and joins every thread.
//
// What it mends: while the configured event user name or password is empty every notification
// is refused; credentials are compared in constant time; the Authorization header's value never
// reaches the log; the method is the request line's (a POST whose body holds "GET" is a POST); a
// request is read until its head and body have arrived or its deadline passed; a POST is
// answered after its device was handed on; an unknown device id changes nothing.
#include "DvService/EventLink/EventRequest.h"
#include "common/runtime/KaBase.h"
#include "common/runtime/TlsLink.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CDvEventLink;

// One event connection: the core's record and the request bytes read so far.
class EventConnection final : public TlsLinkConnection {
public:
    static constexpr size_t kMaxRequest = kEventRequestLimit;
    static EventConnection* CreateInstance();
    ~EventConnection() override;

    CDvEventLink* m_link = nullptr;
    std::string m_request;  // at most kMaxRequest bytes

private:
    EventConnection() = default;
};

class CDvEventLink final : public CTlsLink, public CKaBase {
public:
    enum State : uint32_t { STATE_CREATED = 0, STATE_INIT = 1, STATE_STARTED = 2, STATE_STOPPING = 3,
                            STATE_STOPPED = 4 };
    static constexpr uint32_t kMaxConnections = 100;

    // A new listener (state 0), or null.
    static CDvEventLink* CreateInstance();
    ~CDvEventLink() override;

    int Init() override;
    // Listening sockets on the event port and the listening thread. 0 or -1.
    int Start() override;
    // Ends every connection and waits up to 3,000 ms for the listening thread. 0.
    int Stop() override;
    // Waits for the listening thread without limit and releases what Init and Start made.
    void Cleanup() override;

    // Where a valid device event goes after its map entry was invalidated: the AirWatch
    // client's refresh of one device (0 queued, else refused). Null: the map entry alone is
    // invalidated and the next listing refreshes the device.
    using DeviceEventFn = int (*)(const std::string& udid);
    std::atomic<DeviceEventFn> m_onDeviceEvent{nullptr};

    // Test settings: the port text (the configuration's when empty) and how long a request's
    // head and body may take to arrive.
    std::string m_portOverride;
    uint32_t m_readDeadlineMs = 5000;
    uint32_t GetState() const { return m_state.load(); }

protected:
    bool AdmitPeer(const sockaddr_storage& peer, const std::string& display) override;
    TlsLinkConnection* MakeConnection() override;
    void RunConnection(TlsLinkConnection* t) override;
    void HandServerItem(const LinkQueueItem& item) override;
    void ItemAddRef(const LinkQueueItem&) override {}
    void ItemRelease(const LinkQueueItem&) override {}
    bool BacklogFull(TlsLinkConnection*, const LinkQueueItem&) override { return true; }
    void FreeConnection(TlsLinkConnection* t) override;
    int VerifyPeer(X509*) override { return 0; }
    int OpenListener(int family, const std::string& port, int* sock) override;

private:
    CDvEventLink();

    void MDMEventThread(EventConnection* t);
    // Reads until the request's head (and, unless headOnly, its body, or chunks that cannot be
    // read) has arrived, the buffer is full, the peer closed or the deadline passed. The number of bytes held (0 for none).
    int ReadEventRequest(EventConnection* t, bool headOnly);
    // Sends the reply of a status with one write. 0 or -1.
    int WriteEventResponse(EventConnection* t, int status);
    // A POST's body: the device it names is invalidated and handed on. The reply's status.
    int HandleDeviceEvent(EventConnection* t);

    std::atomic<uint32_t> m_state{STATE_CREATED};
    // Copied from the configuration at Start; read-only while connections run.
    std::string m_user;
    std::string m_password;
    std::vector<std::string> m_permitted;
};
