#pragma once
// The TLS listener core that both services' links are built on: the agent's firewall link and
// the device-management service's gateway link.
//
// What it holds: the TLS server context (server certificate from PEM text or from a file,
// cipher list, TLS 1.2 as the floor, client certificates verified by the link's own rule); the
// IPv4 and IPv6 listening sockets; the listening thread with its table of at most 512
// connections, the server queue it fans out to the connections' queues, the reaping of ended
// connections and the stop of all of them; the handshake step of a connection thread and the
// certificate checks both links share.
//
// What a link adds (virtual operations): how a peer is admitted, how a connection is made and
// served (its thread body), where each server-queue item goes, what a queue item holds a
// reference to, what happens to a connection's backlog past its limit, and what is done when a
// connection ends.
//
// Threads: the listening thread alone touches the connection table, the backlogs and the
// console slot; a connection thread sets its done flag as its last act and releases the done
// semaphore; the listening thread then joins it and frees the connection. Stop sets every
// connection's stop event and shuts its socket down before it waits for any of them, and every
// connection is joined before it is freed, however long that takes.
#include "common/platform/Sync.h"
#include "common/runtime/RingQueue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct X509_name_st X509_NAME;
struct sockaddr_storage;

// One queue slot: a type (only its low byte counts) and the object it carries, which holds one
// reference for the slot.
struct LinkQueueItem {
    uint8_t m_type;
    void* m_object;
};

constexpr uint32_t TLS_LINK_MAX_CONNECTIONS = 512;
constexpr uint32_t TLS_LINK_SERVER_QUEUE_SIZE = 2048;
constexpr uint32_t TLS_LINK_CLIENT_QUEUE_SIZE = 1024;

namespace tlslink {

// The OpenSSL error queue's oldest entry as text (the queue is cleared).
std::string SslErrorText();
// A name in one line of at most 255 characters; empty for none.
std::string NameOneLine(X509_NAME* name);
// Walks the issuer chain of cert inside the store up to a self-signed issuer that the store
// holds. Revocation checks that fail only for want of a list are tolerated.
bool FindSelfSignedIssuer(X509_STORE* store, X509* cert);
// Makes the first certificate of the PEM text the context's certificate and adds every
// certificate and revocation list of it to the context's trust store (the rest of the chain
// also goes out in the handshake). 0 or -1.
int LoadCertChainFromPem(const std::string& pem, SSL_CTX* ctx);
// Reads the private key from the PEM text with the pass phrase and installs it. 0 or -1.
int UseKeyFromPem(SSL_CTX* ctx, const std::string& pem, const std::string& password);
// The usage rules of a client certificate: an extended key usage, when present, must name
// client authentication; a key usage, when present, must allow digital signatures. 0, or -1
// with "Failed to validate client certificate." and the rule's line ("<threadName> %d, %s
// certificate %s cannot be used for ClientAuth" / "... DigitalSignature").
int CheckClientCertUsage(X509* cert, const char* threadName, int slot, const std::string& peer,
                         const std::string& subject);

}  // namespace tlslink

// What a link's server context is made of.
struct TlsServerOptions {
    const char* cipherList = nullptr;
    // The server certificate: PEM text (certificate, chain and key) with the key's pass phrase,
    // or, when the text is empty, the PEM file holding certificate chain and key.
    std::string certPem;
    std::string keyPassword;
    std::string certFile;
    // The Diffie-Hellman parameters (PEM) and the curve list, when the link sets them.
    const char* dhParams = nullptr;
    const char* groups = nullptr;
};

// One accepted connection: what the core uses of it. A link derives its connection record.
class TlsLinkConnection {
public:
    virtual ~TlsLinkConnection();
    TlsLinkConnection(const TlsLinkConnection&) = delete;
    TlsLinkConnection& operator=(const TlsLinkConnection&) = delete;

    // Creates the stop event, the client queue and its semaphore. 0 or -1 (logged).
    int InitQueue();
    // "address : port".
    std::string DisplayName() const { return m_peer + " : " + m_port; }

    int m_sock = -1;
    std::string m_peer;
    std::string m_port;
    int m_isLocal = 0;                            // the peer is 127.0.0.1
    std::atomic<int> m_ready{0};                  // takes queue items
    std::unique_ptr<kestrin::Thread> m_thread;
    std::unique_ptr<kestrin::Event> evStop;       // manual reset: "stopped by server"
    int m_slot = -1;
    SSL* m_ssl = nullptr;                         // the connection thread's own
    std::unique_ptr<RingQueue> m_clientQueue;     // one producer (listening thread), one consumer
    std::unique_ptr<kestrin::Semaphore> sem;

    // Listening thread only: items that found the client queue full, in order.
    std::deque<LinkQueueItem> m_backlog;
    // Set while a backlog waits, so the connection thread wakes the listening thread as it
    // makes room (and need not pause between items).
    std::atomic<bool> m_hasBacklog{false};

protected:
    TlsLinkConnection() = default;
};

class CTlsLink {
public:
    virtual ~CTlsLink();
    CTlsLink(const CTlsLink&) = delete;
    CTlsLink& operator=(const CTlsLink&) = delete;

    // The port the IPv4 listening socket is bound to, for tests on port 0; -1 without one.
    int GetListeningPort() const;
    int32_t GetConsoleSlot() const { return m_consoleSlot.load(); }
    uint32_t GetServerQueueCount() const { return m_serverQueue ? m_serverQueue->Count() : 0; }
    bool HasServerQueue() const { return m_serverQueue != nullptr; }
    SSL_CTX* GetSslCtx() const { return m_sslCtx; }
    // Connection thread: takes one item off its queue (0, or -1 when none) and wakes the
    // listening thread when a backlog waits for the room.
    int TakeItem(TlsLinkConnection* t, LinkQueueItem& item);
    // Items a connection's backlog holds before the link's overflow rule applies.
    std::atomic<uint32_t> m_backlogLimit{65536};
    // Bound of a TLS handshake in milliseconds, whatever the peer sends.
    uint32_t m_handshakeLimitMs = 30000;
    // Connections at once (at most TLS_LINK_MAX_CONNECTIONS); a link with a smaller table sets
    // it before StartListening.
    uint32_t m_maxConnections = TLS_LINK_MAX_CONNECTIONS;

protected:
    // Names in log lines: linkName ("DevLink", "DvGwLink"), threadName, the connection threads'
    // ("Device thread", "MDMGw thread"), listenName, the listening thread's ("Device listening
    // thread", "MDMGw listening thread"). A link sets m_evStopAll (the service's stop event)
    // and m_smDone (released by each ending connection thread) before StartListening.
    CTlsLink(const char* linkName, const char* threadName, const char* listenName);

    // Creates the stop event, the server queue and its semaphore and the room event. 0 or -1.
    int InitCore();
    // The TLS server context with peer verification by VerifyPeer. 0 or -1 (logged).
    int BuildServerContext(const TlsServerOptions& options);
    // The listening sockets on the port: IPv4 must open ("Failed to setup listening sockets"),
    // IPv6 may fail (logged at Info). 0 or -1.
    int OpenListeners(const std::string& port);
    // Starts the listening thread. 0 or -1 ("<listenName> creation error!!!!").
    int StartListening();
    // Signals the listening thread and waits up to 3,000 ms. True when it ended in time.
    bool StopListening();
    // Waits for the listening thread (and so every connection thread and job) without limit.
    void JoinListening();
    // Waits for the listening thread without limit, then frees the context, the sockets, the
    // queues (releasing what their items hold) and closes the trust store.
    void CleanupCore();

    // Posts one item (its reference taken by the caller) on the server queue. 0; -1 the queue is
    // full (the reference stays the caller's); -2 queued, but the semaphore failed.
    int PostItem(uint8_t type, void* object);
    // Listening thread: gives one item to a connection (taking a reference of its own): its
    // queue, else its backlog; past the backlog limit BacklogFull decides.
    void GiveItem(TlsLinkConnection* t, const LinkQueueItem& item);
    // Connection thread: the TLS accept on the connection's socket, waiting on the service's
    // stop event, the connection's stop event and the socket up to 5,000 ms a step and
    // m_handshakeLimitMs in all. 0 done; 1 stopped; -2 a TLS error; -3 a time-out; -1 a failed wait.
    int AcceptTls(TlsLinkConnection* t);
    // Connection thread: a certificate-less local peer is the console only when its socket
    // belongs to root or to the service's own user. 0, or -1 (logged).
    int CheckConsolePeer(TlsLinkConnection* t);
    // Connection thread, its last act: marks the connection ended for the listening thread.
    void ConnectionDone(TlsLinkConnection* t);

    // The connection in a slot (listening thread), or null.
    TlsLinkConnection* Slot(uint32_t i) const { return i < TLS_LINK_MAX_CONNECTIONS ? m_slots[i] : nullptr; }
    uint32_t HighWater() const { return m_highWater; }
    bool ConsoleLive() const { return m_consoleSlot.load() >= 0 && m_slots[m_consoleSlot.load()] != nullptr; }
    TlsLinkConnection* Console() const { return ConsoleLive() ? m_slots[m_consoleSlot.load()] : nullptr; }
    void SetConsoleSlot(int32_t slot) { m_consoleSlot = slot; }
    // Whether the connection in a slot has ended (its thread set its done flag).
    bool SlotDone(uint32_t i) const { return m_threadDone[i].load() != 0; }

    // A link's policy.
    // Whether a peer may connect at all (before anything is made for it).
    virtual bool AdmitPeer(const sockaddr_storage& peer, const std::string& display)
    {
        (void)peer;
        (void)display;
        return true;
    }
    // A new connection record, initialised, or null (logged).
    virtual TlsLinkConnection* MakeConnection() = 0;
    // The connection thread's body; it ends with ConnectionDone.
    virtual void RunConnection(TlsLinkConnection* t) = 0;
    // Listening thread: the connection has its slot and its thread runs.
    virtual void ConnectionAdded(TlsLinkConnection* t) { (void)t; }
    // Listening thread: where a server-queue item goes; the server queue's reference is the
    // callee's to release.
    virtual void HandServerItem(const LinkQueueItem& item) = 0;
    virtual void ItemAddRef(const LinkQueueItem& item) = 0;
    virtual void ItemRelease(const LinkQueueItem& item) = 0;
    // Listening thread: an item the connection is not to get at all (0 = give it).
    virtual bool SkipItem(TlsLinkConnection* t, const LinkQueueItem& item)
    {
        (void)t;
        (void)item;
        return false;
    }
    // Listening thread: the connection's backlog is at the limit. True when the item was dealt
    // with (its reference released); false puts it in the backlog anyway.
    virtual bool BacklogFull(TlsLinkConnection* t, const LinkQueueItem& item) = 0;
    // Listening thread: a connection's done flag was seen; it is joined and freed next.
    virtual void ConnectionEnding(TlsLinkConnection* t) { (void)t; }
    // Listening thread, during the stop of all connections: after every stop event is set and
    // every socket shut down, before the joins (waits for the connection's jobs).
    virtual void StopConnectionJobs(TlsLinkConnection* t) { (void)t; }
    // Makes every blocking call of the connection's helpers fail (before the socket shutdown).
    virtual void InterruptConnection(TlsLinkConnection* t) { (void)t; }
    // The connection's thread and jobs have ended: release and free it.
    virtual void FreeConnection(TlsLinkConnection* t) = 0;
    // One listening socket (TCP, non-blocking, backlog 10) of the family on the port. 0 or
    // non-zero.
    virtual int OpenListener(int family, const std::string& port, int* sock);
    // A wake of the link's own event (m_evExtra).
    virtual void ExtraEvent() {}
    // The peer certificate rule of the verify callback (1 accept, 0 refuse).
    virtual int VerifyPeer(X509* cert) = 0;

    // An auto-reset event the listening thread also waits on (ExtraEvent), created by InitCore.
    std::unique_ptr<kestrin::Event> m_evExtra;
    X509_STORE* m_rootStore = nullptr;   // the trust folder; null when it could not be opened
    kestrin::Event* m_evStopAll = nullptr;
    kestrin::Semaphore* m_smDone = nullptr;
    const char* m_linkName;
    const char* m_threadName;
    const char* m_listenName;

private:
    static int VerifyCallback(int preverify, X509_STORE_CTX* ctx);
    int AcceptConnection(int sock, const sockaddr_storage& peer);
    void MoveBacklogs();
    // Releases what the connection's backlog holds, then FreeConnection.
    void ReleaseConnection(TlsLinkConnection* t);
    void ReapEnded();
    void StopAllConnections();
    void ListeningLoop();

    SSL_CTX* m_sslCtx = nullptr;
    int m_sock4 = -1;
    int m_sock6 = -1;
    std::unique_ptr<kestrin::Event> m_evStop;     // auto reset; ends the listening thread
    std::unique_ptr<kestrin::Semaphore> m_smSrv;  // one count per server-queue item
    std::unique_ptr<kestrin::Event> m_evRoom;     // auto reset; a connection with a backlog made room
    std::unique_ptr<RingQueue> m_serverQueue;     // locked; LinkQueueItem slots
    std::unique_ptr<kestrin::Thread> m_listenThread;
    std::atomic<int32_t> m_consoleSlot{-1};

    // Listening thread's table.
    TlsLinkConnection* m_slots[TLS_LINK_MAX_CONNECTIONS] = {};
    uint32_t m_highWater = 0;
    uint32_t m_liveCount = 0;
    // Set by an ending connection thread as its last access to its record.
    std::atomic<uint8_t> m_threadDone[TLS_LINK_MAX_CONNECTIONS] = {};
};
