#pragma once
// CDvGwLink: the device-management service's TLS server for gateways (firewalls that enforce
// host information of mobile devices) and the local console, on the TLS listener core that the
// agent's firewall link uses too. Every peer speaks the service's framed messages (version 5
// from the first frame).
//
// What flows: gateways ask (keepalive, and the requests of the gateway messages); the service
// pushes the HIP information of every changed device to every gateway (post hip_info), the MDM
// server's status to the console (post server_status: its current one when the console
// connects, then every change) and the connect and disconnect of every connection to the
// console (post mdm_gw_status).
//
// Peers: a connection from 127.0.0.1 is the console. It may come without a certificate, and is
// then admitted only from root or the service's own user; such a connection changes nothing
// (no debug-log clearing) and gets no HIP reports or device lists on request. Every other peer
// must present a client certificate that chains to a CA of the trust folder and may be used for
// client authentication.
//
// No HIP item is dropped silently: items that find a connection's queue full wait in its
// backlog (and the pause between items is left out while one waits); past the backlog limit an
// item is dropped, counted and logged.
#include "common/runtime/KaBase.h"
#include "common/runtime/TlsLink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class CDvGwLink;
class CGetHipInfo;
class CStrPairUpdate;
struct qrv_alloc_stats;
struct qrv_thread_pool;
struct qrv_user_msg;

// Queue item types of the gateway link.
enum GwQueueItemType : uint8_t {
    GW_ITEM_MDM_GW_STATUS = 1,  // CStrPairUpdate: a connection and its status, to the console
    GW_ITEM_SERVER_STATUS = 3,  // CStrPairUpdate: the MDM server and its status, to the console
    GW_ITEM_HIP_INFO = 8,       // CGetHipInfo: one device, to every gateway
};

// One gateway or console connection.
class GwConnection final : public TlsLinkConnection {
public:
    // An empty record, or null.
    static GwConnection* CreateInstance();
    ~GwConnection() override;
    // Stop event, client queue and semaphore, the two message records. 0 or -1 (logged).
    int Init(qrv_alloc_stats* alloc);

    CDvGwLink* m_link = nullptr;
    std::mutex m_lock;                     // every TLS write and the release of the session
    int m_noCert = 0;                      // the peer presented no certificate
    std::atomic<int> m_consoleChecked{0};  // 1: a checked local peer, for the listening thread
    uint32_t m_idle = 0;                   // wait time-outs since the last message
    uint32_t m_version = 5;
    std::atomic<uint32_t> m_getAllJob{0};  // the device-list job, 0 for none
    CGetHipInfo* m_hipInfo = nullptr;      // the HIP item being sent
    qrv_alloc_stats* m_alloc = nullptr;
    qrv_user_msg* inMdmMsg = nullptr;
    qrv_user_msg* outMdmMsg = nullptr;

    // Device-list frames that the connection's job composed, waiting for the connection thread
    // to write them: the job never touches the TLS session. m_framesLock guards m_frames (a leaf
    // lock); m_evFrames (auto reset) wakes the thread, m_framesRoom the job.
    std::mutex m_framesLock;
    std::condition_variable m_framesRoom;
    std::deque<std::string> m_frames;
    std::unique_ptr<kestrin::Event> m_evFrames;

private:
    GwConnection() = default;
};

class CDvGwLink final : public CTlsLink, public CKaBase {
public:
    enum State : uint32_t { STATE_CREATED = 0, STATE_INIT = 1, STATE_STARTED = 2, STATE_STOPPING = 3,
                            STATE_STOPPED = 4 };
    // A new link (state 0, no console), or null. Seeds rand() for the pause between items.
    static CDvGwLink* CreateInstance();
    ~CDvGwLink() override;

    int Init() override;
    // TLS context, trust folder, listening sockets on "mdm-listening-port", listening thread.
    int Start() override;
    // Ends every connection and job and waits up to 3,000 ms for the listening thread. 0.
    int Stop() override;
    // Waits for the listening thread without limit, then releases what Init and Start made.
    void Cleanup() override;

    // Posts the MDM server's status for the console; the pair (count 0) is taken over. 0; -1
    // the server queue is full (the pair is freed); -2 the semaphore failed. The status is kept
    // as the server's current one, which every console is sent when it connects.
    int QueueServerStatus(CStrPairUpdate* pair);
    // Posts a copy of a device's HIP information for every gateway. A full server queue is
    // waited on (up to m_hipPostWaitMs); an item that still finds no room is dropped, counted
    // and logged. 0 or -1.
    int UpdateHipInfo(const CGetHipInfo* source);

    // Device-list job: hands one composed device-list message to the connection's thread,
    // waiting while 64 frames are still unwritten. 0, or -1 when the connection stops (its
    // stop event is seen within 100 ms) or the frame cannot be made.
    static int QueueDeviceList(GwConnection* t, qrv_user_msg* msg);

    // Test settings: the port text (the configuration's when empty), the keep-alive wait.
    std::string m_portOverride;
    uint32_t m_keepAliveMs = 30000;
    uint32_t m_hipPostWaitMs = 10000;
    uint32_t GetState() const { return m_state.load(); }
    // HIP items dropped so far (server queue or a connection's backlog full).
    uint64_t HipItemsDropped() const { return m_hipDropped.load(); }

protected:
    TlsLinkConnection* MakeConnection() override;
    void RunConnection(TlsLinkConnection* t) override;
    void ConnectionAdded(TlsLinkConnection* t) override;
    void HandServerItem(const LinkQueueItem& item) override;
    void ItemAddRef(const LinkQueueItem& item) override;
    void ItemRelease(const LinkQueueItem& item) override;
    bool BacklogFull(TlsLinkConnection* t, const LinkQueueItem& item) override;
    void ConnectionEnding(TlsLinkConnection* t) override;
    void StopConnectionJobs(TlsLinkConnection* t) override;
    void FreeConnection(TlsLinkConnection* t) override;
    void ExtraEvent() override;
    int VerifyPeer(X509* cert) override;
    int OpenListener(int family, const std::string& port, int* sock) override;

private:
    CDvGwLink();

    // The connection thread and its steps.
    void MDMGwThread(GwConnection* t);
    int CheckGwPeerCert(GwConnection* t);
    // Reads what the socket has; dispatches every complete message. 0 or the reader's code.
    int MDMGwThreadReceiveMsg(GwConnection* t);
    int DispatchGwMsg(GwConnection* t);
    int HandleGwQueue(GwConnection* t);
    // Puts a connection's status for the console on the console's queue (listening thread).
    int QueueMdmGwStatus(GwConnection* target, GwConnection* subject, int code);
    int QueueGetDevices(GwConnection* t);
    static void ProcGetAllDevices(void* arg, uint32_t threadId);
    // Waits for the connection's device-list job after its stop event was set.
    void WaitDeviceJob(GwConnection* t, bool stopping);

    // Writes the device-list frames waiting for the connection. 0, or the failed write's code.
    int WriteQueuedFrames(GwConnection* t);

    // Message senders (each write under the connection lock).
    int SendStatusPost(GwConnection* t, uint32_t cmd, const CStrPairUpdate* pair);
    int SendHipInfo(GwConnection* t);
    int SendAck(GwConnection* t);
    // The reply to get config: the status text as a raw body.
    int SendStatusText(GwConnection* t);
    // The answer to get hip_report: the HIP report file of the device the map holds under the
    // request's mobile-id. 0, -1 (nothing sent, logged) or the write's code.
    int SendHipReport(GwConnection* t, const char* udid);
    int WriteLocked(GwConnection* t, qrv_user_msg* msg, int construct);

    qrv_alloc_stats* Alloc() const;
    qrv_thread_pool* Pool() const;

    std::atomic<uint32_t> m_state{STATE_CREATED};
    // The MDM server's last posted status (address and "Connected" or "Disconnected"; empty
    // before the first).
    std::mutex m_mdmLock;
    std::string m_mdmServer;
    std::string m_mdmStatus;
    std::atomic<uint64_t> m_hipDropped{0};
};
