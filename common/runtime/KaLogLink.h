#pragma once
// How the log thread hands its batches to the firewall link.
//
// The log component (CKaLog) drains two queues: debug lines, which it writes to the file
// whether or not a link exists (the batches are a copy for the link), and event-log entries.
// While no link exists (g_pLogLink is null) it makes no batches: debug lines go to the file
// only, and event entries wait in their queue (at most 1000) until the link is created.
//
// The link: the firewall link object (and, in the device-management service, the gateway link)
// derives from CKaLogLink and stores itself in g_pLogLink as soon as it is created, and clears
// it again before it is deleted (which the service shell does only after the log has stopped).
//
// The batches: the log thread calls the three functions below, only from the log thread. Their
// implementation owns the current debug-log batch and the current event-log batch (one of
// each, process-wide, null while none is being filled) and the log's allocation statistics
// record that those batches count into. It creates a batch on demand, appends texts, and at the
// end of each drain decides whether to offer the batch with g_pLogLink->SendLogs: at once when
// the drain ended because the batch was full, otherwise on the tenth drain of that batch. A
// result of 0 means the link took the batch (forget it; the next text starts a new one); any
// other result keeps it current, to be offered again after the next drain.
//
// The three functions are implemented with the batch class CMsgLogs in MsgLogs.cpp.
#include <atomic>
#include <cstdint>

class CMsgLogs;  // a batch message, built by the batch code

class CKaLogLink {
public:
    // Takes over a batch: 0 when the link keeps it (queued it, or dropped a debug-log batch on
    // purpose); any other result means the batch was not taken and stays with the caller.
    virtual int SendLogs(CMsgLogs* pLogs) = 0;

protected:
    ~CKaLogLink() = default;
};

// The link the log hands batches to; null while the link object does not exist.
extern std::atomic<CKaLogLink*> g_pLogLink;

enum KaLogBatchType : uint32_t {
    KA_LOG_BATCH_DEBUG = 0,  // debug-log lines
    KA_LOG_BATCH_EVENT = 1,  // event-log entries
};

// Appends one queued text (`length` counts its terminating NUL) to the current batch of that
// type, creating the batch when there is none. Returns 0 when appended, 1 when the batch is full
// (the text was not appended), -1 when no batch could be created (the batch code logs
// "pLogs assertion failed with error %d!\r\n"); on -1 the drain ends.
int KaLogBatchAppend(KaLogBatchType type, const char* text, uint32_t length);

// Called at the end of every drain of that type (also one that took nothing): counts the drain
// for the current batch, if any, and offers it to g_pLogLink when `full` or on its tenth drain.
void KaLogBatchEndDrain(KaLogBatchType type, bool full);

// Frees the current batches that were never handed over (the log's Cleanup).
void KaLogBatchDiscard();
