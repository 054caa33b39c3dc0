#pragma once
// CDevLink: the agent's TLS server for firewalls and the local console. One listening thread
// accepts connections (at most 512 slots) and fans the server queue out to per-connection
// queues; one thread per connection runs the handshake, the peer check, the version
// negotiation, the requests and the paced sending of queued items.
//
// Life cycle: CreateInstance, Init and SetHost on the main thread; Start builds the TLS context
// and starts the listening thread; Stop ends every connection and waits for the listening
// thread; Cleanup waits for it without limit before freeing what it uses.
//
// No update is dropped for a slow peer: an item that finds a connection's queue full waits in
// the connection's backlog on the listening thread. A connection whose backlog passes the
// limit is out of date: the updates it misses are dropped and it gets the full table again.
#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/DevLink/DevLinkHost.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/RingQueue.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_st X509;

class DeviceThreadInfo;
class CStrPairUpdate;
class CMsgLogs;

// Queue item types.
enum DevQueueItemType : uint8_t {
    DEV_ITEM_DEVICE_STATUS = 1,
    DEV_ITEM_UIDS = 2,
    DEV_ITEM_SERVER_STATUS = 3,
    DEV_ITEM_DOMAIN_MAP = 4,
    DEV_ITEM_LOGS = 5,
    DEV_ITEM_DEBUG_LEVEL = 6,
    DEV_ITEM_SOURCE_STATUS = 7,
};

// One queue slot: the type and the object it carries (for type 6 the level itself).
struct DevQueueItem {
    uint8_t m_type;
    void* m_object;
};

// Releases the reference an item holds (nothing for type 6).
void DevQueueItemRelease(const DevQueueItem& item);
// Whether a full table send carries what the item would tell (mapping updates, forwarded XML
// API requests) or the item may be shed (debug-log batches).
bool DevQueueItemCoveredByTable(const DevQueueItem& item);

constexpr uint32_t DEV_MAX_CONNECTIONS = 512;
constexpr uint32_t DEV_SERVER_QUEUE_SIZE = 2048;
constexpr uint32_t DEV_CLIENT_QUEUE_SIZE = 1024;
constexpr const char* DEV_AGENT_VERSION = "11.1.1";

class CDevLink final : public CKaBase, public CDevLinkPost, public CKaLogLink {
public:
    enum State : uint32_t { STATE_CREATED = 0, STATE_INIT = 1, STATE_STARTED = 2, STATE_STOPPING = 3,
                            STATE_STOPPED = 4 };

    // A new link (state 0, no console), or null. Also seeds rand() for the send pacing.
    static CDevLink* CreateInstance();
    ~CDevLink() override;

    int Init() override;
    int Start() override;
    int Stop() override;
    void Cleanup() override;

    // The rest of the agent as the link sees it (not owned; the default host when null).
    void SetHost(CDevLinkHost* host);
    CDevLinkHost& Host() { return *m_host; }

    // Posting operations (any thread). 0 queued; -1 the server queue is full (the object is
    // freed, except an update message, which stays the caller's); -2 queued but the semaphore
    // could not be released.
    int SendUids(CMsgUids* msg) override;
    int SendServerStatus(CStrPairUpdate* pair) override;
    int SendSourceStatus(CStrPairUpdate* pair) override;
    int SendDomainMap(CStrPairUpdate* pair) override;
    // Takes a log batch; 0 always once the link has a queue (a dropped batch is freed).
    int SendLogs(CMsgLogs* pLogs) override;
    // Posts the new debug level for the console (item type 6).
    int SendDebugLevel(uint32_t level);
    // Puts a device's status straight onto the console's queue, or its backlog (listening thread
    // only).
    int SendDeviceStatus(DeviceThreadInfo* console, DeviceThreadInfo* device, int code);

    // The port the IPv4 listening socket is bound to (after Start), for tests on port 0.
    int GetListeningPort() const;
    // The listening port text used by Start; the configuration's when empty.
    std::string m_portOverride;
    // Milliseconds without a received message per keep-alive count (30000); tests shorten it.
    uint32_t m_keepAliveMs = 30000;
    // Bound of a TLS handshake in milliseconds, whatever the peer sends.
    uint32_t m_handshakeLimitMs = 30000;
    // Items a connection's backlog holds before the connection is out of date.
    std::atomic<uint32_t> m_backlogLimit{65536};

    uint32_t GetState() const { return m_state.load(); }
    int32_t GetConsoleSlot() const { return m_consoleSlot.load(); }
    uint32_t GetServerQueueCount() const { return m_serverQueue ? m_serverQueue->Count() : 0; }

    // TLS context and peer checks (DevLink.cpp).
    SSL_CTX* GetSslCtx() const { return m_sslCtx; }
    static int VerifyPeerCallback(int preverify, X509_STORE_CTX* ctx);
    int CheckPeer(DeviceThreadInfo* tInfo);
    int AcceptTls(DeviceThreadInfo* tInfo);
    bool CertFingerprintKnown(const std::string& fingerprint) const;

    // Threads (DeviceThread.cpp).
    static void DeviceListeningThread(CDevLink* link);
    static void DeviceThread(DeviceThreadInfo* tInfo);

    // Requests (DevRequests.cpp).
    int ReplyStatus(DeviceThreadInfo* tInfo);

private:
    CDevLink();
    int BuildSslContext();
    int PostItem(uint8_t type, void* object);
    // Posts a pair with one reference; on a full queue logs fullText (with the result) and
    // frees the pair.
    int PostPair(uint8_t type, CStrPairUpdate* pair, const char* fullText);
    int AcceptDeviceConnection(int sock, const struct sockaddr_storage& peer);
    void HandServerItem(const DevQueueItem& item);
    // Gives one item (with a reference of its own) to a connection: its queue, else its backlog.
    void GiveItem(DeviceThreadInfo* t, const DevQueueItem& item);
    // Moves what the backlogs hold into the connections' queues as far as they have room.
    void MoveBacklogs();
    void MarkOutOfDate(DeviceThreadInfo* t);
    // Makes a local peer that passed the peer check the console.
    void RegisterConsoles();
    void ReapEnded();
    void StopAllConnections();
    void ReplayToConsole(DeviceThreadInfo* console);

    CDevLinkHost* m_host;
    std::atomic<uint32_t> m_state{STATE_CREATED};
    std::atomic<int32_t> m_consoleSlot{-1};
    bool m_tlsInitialised = false;
    SSL_CTX* m_sslCtx = nullptr;
    X509_STORE* m_rootStore = nullptr;  // the trust store; null when it could not be opened
    std::string m_defaultCertFingerprint;
    std::string m_rootCaFingerprint;
    int m_sock4 = -1;
    int m_sock6 = -1;
    std::unique_ptr<kestrin::Event> m_evStop;          // auto reset; ends the listening thread
    std::unique_ptr<kestrin::Semaphore> m_smSrv;       // one count per server-queue item
    std::unique_ptr<kestrin::Event> m_evRoom;          // auto reset; a connection with a backlog made room
    std::unique_ptr<kestrin::Event> m_evConsole;       // auto reset; a local peer passed its check
    std::unique_ptr<RingQueue> m_serverQueue;          // locked; DevQueueItem slots
    std::unique_ptr<kestrin::Thread> m_listenThread;

    // Last status of every server that reported one; replayed to the console. Re-entrant:
    // the replay holds it while posting. Taken before the server queue's lock.
    kestrin::CriticalSection m_statusLock;
    std::map<std::string, std::string> m_statusMap;

    // Listening thread's table (touched only by the listening thread).
    DeviceThreadInfo* m_slots[DEV_MAX_CONNECTIONS] = {};
    uint32_t m_highWater = 0;
    uint32_t m_liveCount = 0;
    // Set by an ending connection thread as its last access to its context.
    std::atomic<uint8_t> m_threadDone[DEV_MAX_CONNECTIONS] = {};

    friend class DeviceThreadInfo;
};
