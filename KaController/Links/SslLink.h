#pragma once
// CSslLink: the console's TLS link to the agent service on 127.0.0.1 ("listening-port").
//
// One worker thread connects, keeps reconnecting, reads the framed messages the agent pushes
// and hands each to the pages as a queued Qt signal (the receivers run on the window thread),
// and sends the requests the pages queue. The link presents no certificate; it accepts only
// the services' own server certificate: the first certificate of "ca-cert.pem" in the install
// folder or of the "servercert" section of the configuration file (the services present the
// latter when it is set), both read again before each handshake.
//
// CMdmSslLink (MdmSslLink.h) is this link with the MDM service's dispatch and reports.
//
// Threads: the window thread creates the link, calls Init, SetPort, Start, PostRequest, Stop
// and Cleanup; the worker thread owns the socket and the TLS connection alone. They meet in the
// request ring (its own lock), the request semaphore, the stop event and the port (atomic).
#include "common/platform/Sync.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IServiceControl;
class RingQueue;
struct qrv_user_msg;
struct qrv_alloc_stats;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

enum LinkRequestType : uint8_t {
    LINK_REQUEST_DOMAIN_CONTROLLERS = 1,  // get domain_controllers
    LINK_REQUEST_CLEAR_USER_IP = 2,       // clear user_ip; data: LinkUserIpList
    LINK_REQUEST_CLEAR_DEBUG_LOG = 3,     // clear debug_log
    LINK_REQUEST_CONFIG_CHANGE = 4,       // post event_log "config change"
};

// The mappings a clear user_ip request deletes: (address, user name) pairs.
using LinkUserIpList = std::vector<std::pair<std::string, std::string>>;

// One queued request: its type and its data (owned by the link once queued).
struct LinkRequest {
    uint8_t type = 0;
    LinkUserIpList* data = nullptr;
};

class CSslLink : public QObject {
    Q_OBJECT
public:
    static constexpr uint32_t REQUEST_RING_CAPACITY = 1024;
    // Pause before connecting again after a connection ended or a handshake failed.
    static constexpr uint32_t RECONNECT_DELAY_MS = 2000;
    // Pause between connects the service refuses (it is not running).
    static constexpr uint32_t REFUSED_RETRY_MS = 1000;
    // A clear user_ip request carries entries up to about this many bytes of message text; a
    // longer list goes in several requests.
    static constexpr size_t CLEAR_USER_IP_TEXT_MAX = 1983;

    CSslLink();
    ~CSslLink() override;

    // Events, ring and semaphore: 0 or -1.
    int Init();
    void SetPort(uint16_t port) { m_port.store(port); }
    // Where the link asks for the service's state when its connect is refused (the machine's
    // service manager unless set); called from the link's thread, so it must be thread-safe.
    void SetServiceControl(IServiceControl* services) { m_services.store(services); }
    uint16_t Port() const { return m_port.load(); }
    // The TLS context and the worker thread: 0 or -1.
    int Start();
    // Queues a request: 0, -1 when 1024 wait already (the request and its data are dropped),
    // -2 when the semaphore cannot be released.
    int PostRequest(LinkRequest request);
    // Sets the stop event and joins the worker thread (its waits all end on the event).
    int Stop();
    // Frees the TLS context, the thread object, the events, the ring and the requests still
    // queued; stops the thread first when Stop was not called.
    void Cleanup();

    // Whether a connection to the service stands now (its handshake done, not yet ended); any
    // thread.
    bool Connected() const { return m_connected.load(); }

    // The service this link watches (the agent; the MDM link another).
    virtual const char* ServiceName() const;

    // The request texts, as sent (tests compare them).
    static std::string RequestText(const LinkRequest& request);
    // Splits a clear user_ip list into lists whose request texts fit CLEAR_USER_IP_TEXT_MAX
    // (an entry that alone is longer goes on its own).
    static std::vector<LinkUserIpList> SplitUserIpList(const LinkUserIpList& list);

signals:
    void userIp(QByteArray body);
    void deviceStatus(QString name, QString status);
    void serverStatus(QString name, QString status);
    void agentState(int state);
    void debugLog(QByteArray body);
    void domainControllers(QByteArray body);
    void debugLevel(int level);
    void sourceStatus(QString name, QString status);
    // The status line's text.
    void statusText(QString text);
    // A connection ended: the live pages are cleared.
    void connectionEnded();

protected:
    // Hands one received frame to the pages.
    virtual void Dispatch(qrv_user_msg* msg);
    // Reports the service's state (0 and `known` false when it cannot be had) when a connect is
    // refused: at the cycle's first refusal and whenever the state changes.
    virtual void ReportRefused(uint32_t state, bool known);
    virtual void ReportConnecting();
    virtual void ReportConnected();
    virtual void ReportConnectionEnded();
    // Sends a request the pages queued (the MDM link drops them).
    virtual void SendRequest(SSL* ssl, const LinkRequest& request);
    // The frame's command exactly as it stands in the message.
    static std::string CommandText(qrv_user_msg* msg);
    // Status message: (name, status) of the message's parameters; false when it has none.
    static bool StatusItem(qrv_user_msg* msg, QString& name, QString& status);

private:
    enum SessionEnd { SESSION_STOP = 1, SESSION_CLOSED = 2, SESSION_FAILED = -4 };

    void ThreadProc();
    // Connects (retrying refusals) until the TCP connection stands: the socket, or -1 on stop.
    int ConnectCycle();
    // TLS handshake and the pin check: the connection, or null (stop: `stopping` set).
    SSL* Handshake(int fd, bool& stopping);
    bool PeerIsPinned(SSL* ssl) const;
    SessionEnd SessionLoop(SSL* ssl, int fd);
    void DropRequest(LinkRequest& request);
    bool StopRequested() const;

    std::unique_ptr<kestrin::Event> m_evStop;  // manual reset: every wait of the thread sees it
    std::unique_ptr<kestrin::Semaphore> m_smRequests;
    std::unique_ptr<RingQueue> m_requests;     // LinkRequest items
    std::unique_ptr<kestrin::Thread> m_thread;
    std::atomic<uint16_t> m_port{5007};
    std::atomic<bool> m_connected{false};
    std::atomic<IServiceControl*> m_services;
    SSL_CTX* m_sslCtx = nullptr;
    std::unique_ptr<qrv_alloc_stats> m_alloc;  // the frames' allocations
};
