#pragma once
// CDevLink: the agent's TLS server for firewalls and the local console. One listening thread
// accepts connections (at most 512 slots) and fans the server queue out to per-connection
// queues; one thread per connection runs the handshake, the peer check, the version
// negotiation, the requests and the paced sending of queued items.
//
// Life cycle: CreateInstance, Init and SetHost on the main thread; Start builds the TLS context
// and starts the listening thread; Stop ends every connection and waits for the listening
// thread without limit (a wait past 3 seconds is logged), so no connection thread runs once it
// returns; Cleanup frees what they used.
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
#include "common/runtime/TlsLink.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>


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
using DevQueueItem = LinkQueueItem;

// Releases the reference an item holds (nothing for type 6).
void DevQueueItemRelease(const DevQueueItem& item);
// Whether a full table send carries what the item would tell (mapping updates, forwarded XML
// API requests) or the item may be shed (debug-log batches).
bool DevQueueItemCoveredByTable(const DevQueueItem& item);

constexpr uint32_t DEV_MAX_CONNECTIONS = TLS_LINK_MAX_CONNECTIONS;
constexpr uint32_t DEV_SERVER_QUEUE_SIZE = TLS_LINK_SERVER_QUEUE_SIZE;
constexpr uint32_t DEV_CLIENT_QUEUE_SIZE = TLS_LINK_CLIENT_QUEUE_SIZE;
constexpr const char* DEV_AGENT_VERSION = "11.1.1";

class CDevLink final : public CTlsLink, public CKaBase, public CDevLinkPost, public CKaLogLink {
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
    // Takes a log batch: 0 once the link has a queue (a dropped batch is freed); -1 before Init,
    // when the batch stays the caller's.
    int SendLogs(CMsgLogs* pLogs) override;
    // Posts the new debug level for the console (item type 6).
    int SendDebugLevel(uint32_t level);
    // Puts a device's status straight onto the console's queue, or its backlog (listening thread
    // only).
    int SendDeviceStatus(DeviceThreadInfo* console, DeviceThreadInfo* device, int code);

    // The listening port text used by Start; the configuration's when empty.
    std::string m_portOverride;
    // Milliseconds without a received message per keep-alive count (30000); tests shorten it.
    uint32_t m_keepAliveMs = 30000;

    uint32_t GetState() const { return m_state.load(); }

    // Peer checks (DevLink.cpp).
    int CheckPeer(DeviceThreadInfo* tInfo);
    bool CertFingerprintKnown(const std::string& fingerprint) const;

    // The connection thread (DeviceThread.cpp).
    static void DeviceThread(DeviceThreadInfo* tInfo);

    // Requests (DevRequests.cpp).
    int ReplyStatus(DeviceThreadInfo* tInfo);

protected:
    // The listener core's policy (DeviceThread.cpp, DevLink.cpp).
    bool AdmitPeer(const sockaddr_storage& peer, const std::string& display) override;
    TlsLinkConnection* MakeConnection() override;
    void RunConnection(TlsLinkConnection* t) override;
    void ConnectionAdded(TlsLinkConnection* t) override;
    void HandServerItem(const LinkQueueItem& item) override;
    void ItemAddRef(const LinkQueueItem& item) override;
    void ItemRelease(const LinkQueueItem& item) override;
    // An out-of-date connection gets the full table again: what the table carries is not kept.
    bool SkipItem(TlsLinkConnection* t, const LinkQueueItem& item) override;
    // Past the backlog limit the connection is out of date: updates the table carries are
    // dropped and it gets the full table again.
    bool BacklogFull(TlsLinkConnection* t, const LinkQueueItem& item) override;
    void ConnectionEnding(TlsLinkConnection* t) override;
    void StopConnectionJobs(TlsLinkConnection* t) override;
    void InterruptConnection(TlsLinkConnection* t) override;
    void FreeConnection(TlsLinkConnection* t) override;
    // A local peer passed its check: it becomes the console.
    void ExtraEvent() override;
    int VerifyPeer(X509* cert) override;

private:
    CDevLink();
    int BuildSslContext();
    // Posts a pair with one reference; on a full queue logs fullText (with the result) and
    // frees the pair.
    int PostPair(uint8_t type, CStrPairUpdate* pair, const char* fullText);
    void MarkOutOfDate(DeviceThreadInfo* t);
    void ReplayToConsole(DeviceThreadInfo* console);

    CDevLinkHost* m_host;
    std::atomic<uint32_t> m_state{STATE_CREATED};
    std::string m_defaultCertFingerprint;
    std::string m_rootCaFingerprint;

    // Last status of every server that reported one; replayed to the console. Re-entrant:
    // the replay holds it while posting. Taken before the server queue's lock.
    kestrin::CriticalSection m_statusLock;
    std::map<std::string, std::string> m_statusMap;

    friend class DeviceThreadInfo;
};
