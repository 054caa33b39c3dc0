#pragma once
// Log batches and event-log entries.
//
// A CMsgLogs is a post message whose body collects debug-log lines (type 0, cmd debug_log,
// raw text), event-log entries (type 1, cmd event_log, an "event_logs" XML document) or one
// forwarded XML API request body (type 2, cmd xml_data). The log thread fills one batch of each
// of the first two types and hands it to the firewall link (KaLogLink.h) when it is full or on
// its tenth drain; the XML API server makes type 2 batches itself.
//
// Ownership: a batch is filled by one thread without references. Once the link has taken it,
// each queue that holds it holds one reference (AddRef/Release, atomic); the holder that drops
// the last one destroys it. Compose is called once, by the link, when it accepts the batch.
//
// Event entries: LogEvent queues one entry "\t<entry time=\"<seconds>\" <attributes>/>\n" on
// the log's event queue; the composers build the attribute text with every value escaped for
// XML, so no value (names and types come from peers) can forge entries or break the batch.
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct qrv_user_msg;

enum CMsgLogsType : uint32_t {
    MSG_LOGS_DEBUG = 0,
    MSG_LOGS_EVENT = 1,
    MSG_LOGS_XMLAPI = 2,
};

class CMsgLogs final {
public:
    static constexpr size_t kBodySize = 8000;  // header, texts, trailer and NUL of types 0 and 1

    // An empty batch (all counts 0, no message), or null when allocation fails.
    static CMsgLogs* CreateInstance();

    // Creates the message and starts the body. 0, or -1 without statistics or message.
    virtual int Init(qrv_alloc_stats* stats, uint32_t type);
    // Releases the message and the forwarded body and forgets the statistics record.
    virtual void Reset();

    // Appends a text; `length` counts its NUL. Types 0 and 1: a text ending in CR LF is stored
    // with a single LF; -1 when it does not fit (the batch is full). Type 2: keeps a copy of
    // the body; -1 when one is already held.
    int Append(const char* text, uint32_t length);

    // Finishes the body (trailer with the current time, NUL) and composes the message text.
    // 0 or the composing error.
    int Compose();

    // Reset, then free the object.
    void Destroy();

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; destroys the batch when it was the last. True when destroyed.
    bool Release();

    uint32_t GetType() const { return m_type; }
    uint32_t GetLogCount() const { return m_logCount; }
    uint32_t GetRefCount() const { return m_refCount.load(); }
    qrv_user_msg* GetMsg() const { return m_msg; }
    // The body as built so far (composed: with trailer and NUL, counted in the length).
    const char* GetBody() const;
    uint32_t GetBodyLen() const { return m_bodyLen; }

    uint32_t m_drainCount = 0;  // drains since creation; the log thread's cadence

private:
    CMsgLogs() = default;
    ~CMsgLogs() = default;
    void BuildTrailer();

    uint32_t m_type = 0;
    qrv_user_msg* m_msg = nullptr;
    std::atomic<uint32_t> m_refCount{0};
    uint32_t m_logCount = 0;
    std::string m_header;
    std::string m_trailer;
    qrv_alloc_stats* m_alloc = nullptr;
    char m_body[kBodySize];
    char* m_xmlapiBody = nullptr;
    uint32_t m_bodyLen = 0;
};

// Queues one event entry built around the attribute text (which must already be escaped).
// Logs "Event: %s" at Debug. Without a log object, or when the entry is longer than 259
// characters or the queue is full, the entry is dropped.
void LogEvent(const char* attributes);

// Event composers: each escapes its values and calls LogEvent under g_logCs.
void LogEventDiscoverDC(const char* name, const char* address);
void LogEventServiceStatus(const char* status);
void LogEventDeviceConnection(const char* name, const char* status);
void LogEventServerStatus(const char* name, const char* status);
void LogEventXmlApiConnection(const char* name, const char* status);
void LogEventPost(const char* type);

// The log's statistics record that the debug-log and event-log batches count into.
qrv_alloc_stats* KaLogBatchStats();
