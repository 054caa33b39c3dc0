#pragma once
// What other components use of the firewall link: its posting operations, and the one
// connection that a full-table send or an address query writes to.
//
// The firewall link object derives from CDevLinkPost and stores itself in g_pDevLinkPost as
// soon as it is created, clearing it again before it is deleted; while the pointer is null
// nothing can be posted and callers release what they would have posted.
#include <atomic>
#include <cstdint>

class CMsgUids;
class CStrPairUpdate;
struct qrv_user_msg;

class CDevLinkPost {
public:
    // Posts an update message (queue item type 2) for every connection that asked for the full
    // table. The message is already composed (CMsgUids::Compose returned 0): a message that
    // failed to compose is never posted. The call takes the caller's hold on the message: the
    // caller keeps no reference. 0 posted; -1 the server queue is full: the message stays the
    // caller's, to post again later (a mapping change is never dropped for a full queue); -2
    // the server semaphore could not be released.
    virtual int SendUids(CMsgUids* msg) = 0;
    // Status of a monitored server (item type 3, to the console); same ownership and results.
    virtual int SendServerStatus(CStrPairUpdate* pair) = 0;
    // Status of a VM source (item type 7, to the console); same ownership and results.
    virtual int SendSourceStatus(CStrPairUpdate* pair) = 0;
    // A DNS domain and its NetBIOS name (item type 4, to every ready firewall); same ownership
    // and results.
    virtual int SendDomainMap(CStrPairUpdate* pair) = 0;

protected:
    ~CDevLinkPost() = default;
};

extern std::atomic<CDevLinkPost*> g_pDevLinkPost;

// One firewall or console connection as a table send sees it. Its thread owns it; a send
// running on a pool worker uses it while the connection waits for the send's job.
class CDevConnection {
public:
    // The connection's stop event is signalled (the firewall link ends the connection).
    virtual bool IsStopSignalled() = 0;
    virtual int GetSlot() const = 0;
    virtual const char* GetPeerAddress() const = 0;
    virtual const char* GetPeerPort() const = 0;
    // Writes a composed message to the connection's TLS stream under the connection's lock,
    // the lock under which its thread writes its other messages; a connection without its TLS
    // stream writes nothing. The write's result (0 when written or nothing to write to).
    virtual int WriteMsg(qrv_user_msg* msg) = 0;

protected:
    ~CDevConnection() = default;
};
