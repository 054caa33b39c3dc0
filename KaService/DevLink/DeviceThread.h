#pragma once
// DeviceThreadInfo: the context of one firewall or console connection. The listening thread
// creates it for an accepted socket, owns it, and frees it only after the connection's thread
// (and the connection's full-table job) has ended.
//
// Only the connection's own thread uses its TLS session (handshake, reads, writes, shutdown,
// free). A full-table job on a pool worker hands its encoded messages over (HandOver); the
// connection thread writes them between the requests it reads, and holds its queue of updates
// back until the table is written, so every update reaches the peer after the table it follows.
#include "KaService/DevLink/DevLink.h"
#include "common/platform/Sync.h"
#include "common/runtime/RingQueue.h"
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
struct qrv_user_msg;

class DeviceThreadInfo final : public CDevConnection, public TlsLinkConnection {
public:
    static constexpr uint32_t kFirstReadSize = 2000;

    // A zeroed context, or null.
    static DeviceThreadInfo* CreateInstance(CDevLink* link);
    ~DeviceThreadInfo();
    // Creates the events, messages, queue and semaphore. 0 or -1 (logged).
    int Init(qrv_alloc_stats* alloc);
    // Frees the TLS session, closes the socket, releases what queued items hold.
    void Cleanup();

    // CDevConnection.
    bool IsStopSignalled() override { return evStop && evStop->IsSet(); }
    int GetSlot() const override { return m_slot; }
    const char* GetPeerAddress() const override { return m_peer.c_str(); }
    const char* GetPeerPort() const override { return m_port.c_str(); }
    // On the connection's thread: writes one composed message. On any other thread: hands the
    // encoded message over to the connection's thread (waiting while much is handed over and
    // not yet written); -1 when the connection has ended. A failed or short write marks the
    // stream broken: nothing more is written to it and the connection ends.
    int WriteMsg(qrv_user_msg* msg) override;
    // Queues an encoded frame for the connection's thread; an empty frame marks the end of a
    // table send and never waits. 0, or -1 when the connection has ended or is stopped.
    int HandOver(std::string frame);
    // No more frames are taken; a job waiting for room gives up.
    void CloseOut();

    // Reads what the socket has: one framed message (or the first frame of the version
    // negotiation). 0, or an error that ends the connection.
    int ReadMessage();
    // Serves inMsg by op and cmd; both messages are reset afterwards. 0.
    int DispatchMessage();
    // Composes outMsg and writes it. 0, or the compose or write error.
    int SendOutMessage();
    // Writes one item of the connection queue. 0, or -1 when no item could be taken.
    int HandleQueueItem();
    void HandleGetAll();
    void HandleQueryUserIp();

    bool StreamBroken() const { return m_broken.load(); }
    // Connection thread: serves the connection after its peer check until it ends; clears
    // shutdownTls when the session must not be shut down cleanly.
    void ServeConnection(bool& shutdownTls);
    // Connection thread: writes the oldest handed-over frame.
    void WriteOneFrame();
    // Connection thread: a connection whose queue overflowed gets the full table again.
    void ResyncIfOutOfDate();

    CDevLink* m_link = nullptr;
    int m_noCert = 0;            // the peer presented no certificate (the console's own client)
    std::atomic<uint32_t> m_getAllJob{0};
    uint32_t m_keepAlive = 0;
    std::thread::id m_threadId;                  // the connection thread, set before any job runs
    uint32_t m_version = 0;
    std::atomic<int> m_receiveLog{0};

    // Frames handed over by other threads, oldest first; evOut (manual reset) is set while any
    // wait. Guarded by m_outLock, a leaf lock.
    std::mutex m_outLock;
    std::condition_variable m_outRoom;
    std::deque<std::string> m_outFrames;
    size_t m_outBytes = 0;
    bool m_outClosed = false;
    std::unique_ptr<kestrin::Event> evOut;
    // Connection thread only: table sends whose end has not been written yet (the queue is held
    // back meanwhile), and queued items older than a resent table (mapping updates among them
    // are dropped: the table holds them).
    int m_tableSends = 0;
    uint32_t m_staleItems = 0;

    // Set by the listening thread when it had to drop updates; cleared by the connection thread
    // when it asks for the full table again.
    std::atomic<int> m_outOfDate{0};
    // Set by the connection thread once a certificate-less local peer passed the peer check;
    // the listening thread then makes it the console.
    std::atomic<int> m_consoleChecked{0};
    qrv_alloc_stats* alloc = nullptr;
    qrv_user_msg* inMsg = nullptr;
    qrv_user_msg* outMsg = nullptr;

private:
    DeviceThreadInfo() = default;
    int NegotiateVersion();
    void AnswerVersion();
    void DispatchGet(bool console);
    void DispatchSet(bool console);
    void DispatchClear(bool console);
    void DispatchPost(bool console);
    void ReplyConfig();
    void ReplyDomain();
    void ReplyDomainControllers();
    void ReplyBloomFilter();
    void ReplyGroup(uint32_t cmd);
    void ReplyLdapSearch();
    void SetDebug();
    void ClearUserIp();
    void PostEventLog();
    // Writes a message of op and cmd whose parameters are the given name/value elements (no
    // body); logs when it cannot be built or written.
    void WriteParamsMessage(uint32_t op, uint32_t cmd,
                            std::initializer_list<std::pair<const char*, const char*>> params);
    void WriteStatusItem(uint32_t cmd, const CStrPairUpdate* pair, const char* what);
    void WriteDomainItem(const CStrPairUpdate* pair);
    void WriteDomains(const std::vector<std::pair<std::string, std::string>>& pairs, bool isReply);
    void WriteDebugLevelItem(uint32_t level);
    static void GetAllJob(void* arg, uint32_t threadId);

    std::atomic<bool> m_broken{false};
};
