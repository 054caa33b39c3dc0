#pragma once
// One monitored domain controller or Exchange server of the Active Directory monitor, and its
// "Security log thread", which reads the server's Security event log after its last position
// and hands every logon to KaADAddMapping. Two ways of reading: the Windows Event Log functions
// (session, query by event id, bookmark, batches of 50 rendered events), or the legacy
// event-log functions (64 KB buffers of records) while "LegacyEventLog" is 1.
//
// Threads: the client's own security-log thread uses every reading member; the "AD Timer
// thread" only posts the status (under m_statusLock). m_evStop stops every thread of the client.
#include "common/platform/EventLog.h"
#include "common/platform/Sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct KaADClient {
    std::unique_ptr<kestrin::Event> m_evStop;  // manual reset
    uint32_t m_index = 0;                      // position in the configuration's server list

    kestrin::CriticalSection m_statusLock;  // guards m_status: status changes and posts
    std::string m_status;

    // From the configuration's server entry.
    int m_type = 0;  // 1 active-directory, 2 exchange
    std::string m_name;
    std::string m_address;
    std::string m_netbiosDomain;

    uint32_t m_readStarted = 0;
    uint32_t m_legacy = 0;

    std::unique_ptr<kestrin::Thread> m_secLogThread;
    std::atomic<uint32_t> m_secLogThreadId{0};
    uint32_t m_secLogInterval = 1000;  // ms

    // Legacy reading.
    kestrin::HANDLE_EVENTLOG m_eventLog = nullptr;
    uint32_t m_nextRecord = 0;  // 0: start position not established
    uint32_t m_firstRead = 0;

    // Windows Event Log reading.
    kestrin::EVT_HANDLE m_session = nullptr;
    kestrin::EVT_HANDLE m_query = nullptr;
    kestrin::EVT_HANDLE m_bookmark = nullptr;
    uint32_t m_bookmarkValid = 0;
    uint64_t m_bookmarkRecordId = 0;  // record id of the event the bookmark stands on; 0: none
    uint64_t m_renderedRecordId = 0;  // record id of the event rendered last

    std::unique_ptr<kestrin::Thread> m_sessionThread;
    std::atomic<uint32_t> m_sessionThreadId{0};
    uint32_t m_sessionInterval = 10000;  // ms
    // Set when no security-log thread runs: the session thread then sets the status.
    bool m_sessionStatus = false;

    uint32_t m_connectCount = 0;  // 0 to 5

    KaADClient() = default;
    ~KaADClient();  // closes the event-log handles
    KaADClient(const KaADClient&) = delete;
    KaADClient& operator=(const KaADClient&) = delete;

    // Sets the status text and posts it.
    void SetStatus(const std::string& status, bool post);
};

// Events before the newest that a first read starts at.
constexpr uint32_t KA_AD_INITIAL_EVENTS = 51200;
// Events per batch of the Windows Event Log reader.
constexpr uint32_t KA_AD_EVENT_BATCH = 50;
// Bytes of one legacy read and of one rendered event.
constexpr uint32_t KA_AD_READ_BUFFER = 65536;
// Server-queue items from which reading waits (seven eighths of 2,048).
constexpr uint32_t KA_AD_QUEUE_NEARLY_FULL = 1792;

// Thread body: 0, or -1 when the first connection was stopped.
int KaADSecurityLogThread(KaADClient* client);
// 0 connected, -1 stopped.
int KaADConnectLoop(KaADClient* client);
int KaADConnectDC(KaADClient* client, int reportErrors);
int KaADUseLegacyEventLog(KaADClient* client);
int KaADOpenEventLogLegacy(KaADClient* client, int reportErrors);
int KaADOpenEventSession(KaADClient* client, int reportErrors);
// 0 after a normal read, non-zero when the connection must be renewed.
int KaADReadEvents(KaADClient* client);
int KaADReadEventsLegacy(KaADClient* client);
// Whether the bookmark lies past the newest event of the client's query, as after a cleared or
// restored log whose record ids start over (the legacy reader's position is checked against the
// log's record numbers likewise). Moves the query's position.
bool KaADBookmarkPastLogEnd(KaADClient* client);
// 1 when the event is a logon (outputs filled), 0 when it is ignored.
int KaADRenderEvent(KaADClient* client, kestrin::EVT_HANDLE event, uint32_t& eventId,
                    uint32_t& eventTime, std::string& user, std::string& domain, std::string& address);
// 0 handled, -1 ignored (no format row, or too few strings).
int KaADParseEvent(KaADClient* client, uint32_t eventId, const std::vector<const char*>& strings,
                   uint32_t timeGenerated);
// Bytes of the buffers a session's user and client names are converted into.
constexpr size_t kSessionNameBytes = 128;
// Thread body of the "Session query thread": a pass at once, then one every session interval
// until m_evStop is set. Needs the client's stop event. Returns 0.
int KaADSessionThread(KaADClient* client);
// One pass over the server's open sessions: every session with a user becomes a mapping of its
// client address. 0.
int KaADQuerySessions(KaADClient* client);
// Posts the client's status to the firewall link; the posting result, or -1.
int KaADPostStatus(KaADClient* client);
// Closes the query, the session and the legacy handle (the position is kept).
void KaADCloseHandles(KaADClient* client);

// How the reader learns the firewall link's server-queue length and "KerberosPreferred"; the
// service sets them, tests may replace them. Each may be null: the queue then counts as empty
// and the value as 0.
struct KaADReaderHooks {
    uint32_t (*serverQueueCount)() = nullptr;
    uint32_t (*kerberosPreferred)() = nullptr;
};
extern KaADReaderHooks g_kaADReaderHooks;
