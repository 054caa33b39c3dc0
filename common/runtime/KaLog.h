#pragma once
// The debug log: the log-line idiom every component uses, and the log component CKaLog.
//
// A log line is produced only when g_debugLevel is at least its level; it is formatted as
// "[%5s %4d]: " (level name, source line) + message into g_logBuf under g_logCs and handed to
// CKaLog::Write (or LogDirect while no log object exists), which puts the local time
// "%02d/%02d/%02d %02d:%02d:%02d:%03d" in front of it. Messages carry their own line end.
#include "common/platform/LastError.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/RingQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

enum KaLogLevel : uint32_t {
    KA_LOG_LEVEL_NONE = 0,
    KA_LOG_LEVEL_ERROR = 1,
    KA_LOG_LEVEL_WARN = 2,
    KA_LOG_LEVEL_INFO = 3,
    KA_LOG_LEVEL_DEBUG = 4,
    KA_LOG_LEVEL_VERBOSE = 5,
};

constexpr size_t KA_LOG_LINE_SIZE = 260;  // g_logBuf and queue slots; lines are cut to 259

// Largest "KaDebug.log" before it is rotated while no configuration gives one (50 MiB).
constexpr uint64_t KA_LOG_DEFAULT_MAX_SIZE = 52428800;

extern std::atomic<uint32_t> g_debugLevel;    // 3 at program start
// Guards g_logBuf and the hand-over to the log; taken before any other lock. Re-entrant.
extern std::recursive_mutex g_logCs;
extern char g_logBuf[KA_LOG_LINE_SIZE];

class CKaLog;
// The log object; null before it is created and after it is deleted. Set and cleared under
// g_logCs (the service shell does so), since every logging thread reads it under that lock.
extern CKaLog* g_pKaLog;
// Takes the log component out of g_pKaLog under g_logCs and destroys it; from then on lines go
// straight to the file. The service shells call it once the log has stopped.
void KaLogDestroyGlobal();

// The size limit of "KaDebug.log" in bytes: the loaded configuration's log-file size while
// the configuration exists (whoever loads it sets this), KA_LOG_DEFAULT_MAX_SIZE otherwise.
extern std::atomic<uint64_t> g_logFileMaxSize;

// Receives a copy of every Error line as formatted (without the time prefix) while set; null:
// no copy. A program run in a console sets it while it starts, so that the operator sees on the
// terminal why a start fails. Called under g_logCs, so it must not log.
extern std::atomic<void (*)(const char* line)> g_logErrorCopy;

// Formats and hands on one line (the idiom's steps 2 to 4). Use the KA_LOG_* macros.
void KaLogLine(uint32_t level, int sourceLine, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Rewrites, in place, the control characters of a formatted log text in a visible form (CR as
// "\\r", LF as "\\n", TAB as "\\t", any other as "\\xNN"), except the CRs and LFs that end the
// text: those are the message's own line end. A logged value can so never start a line of its
// own. The result is cut to 259 characters like any log text.
void KaLogEscapeControls(char (&text)[KA_LOG_LINE_SIZE]);

// Per-program settings of the log, made once before the log object is created:
// the names of the debug log and of the file it is rotated to (default "KaDebug.log" and
// "KaDebugOld.log"; the names must stay valid for the program's life) ...
void KaLogSetFileNames(const char* current, const char* old);
const char* KaLogFileName();
const char* KaLogOldFileName();
// ... and where lines logged with the KA_LOG_EVT_* macros are copied (a program's event log):
// the hook gets the level (Error, Warn or Info) and the message text without the line prefix.
// None (the default) copies nothing.
using KaLogEventCopyFn = void (*)(uint32_t level, const char* text);
void KaLogSetEventCopy(KaLogEventCopyFn copy);

// KaLogLine, then the event copy (when one is set) of the message text.
void KaLogEventLine(uint32_t level, int sourceLine, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Writes one line (time prefix + text) straight to "KaDebug.log" in the install folder; the
// line is dropped when the folder or the file cannot be had.
void LogDirect(const char* text);

// Formats a debug-log line: the time prefix directly followed by the text, cut to 259
// characters; a cut line ends with CR LF all the same. Returns the line's length.
size_t KaLogFormatLine(char (&out)[KA_LOG_LINE_SIZE], const kestrin::LocalTime& time,
                       const char* text);

// The level's name as the log shows it ("None" .. "Verbo"); a level above 5 is named after the
// level modulo 6.
const char* KaLogLevelName(uint32_t level);

// Sets g_debugLevel from the first level name ("none", "error", "warn", "info", "debug",
// "verbo", in that order) that occurs anywhere in the text, ignoring case; no name, no change.
void SetLogLevelByName(const char* text);

#define KA_LOG(level, ...)                                                        \
    do {                                                                          \
        if (g_debugLevel.load(std::memory_order_relaxed) >= (level))              \
            KaLogLine((level), __LINE__, __VA_ARGS__);                            \
    } while (0)

#define KA_LOG_ERROR(...) KA_LOG(KA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define KA_LOG_WARN(...) KA_LOG(KA_LOG_LEVEL_WARN, __VA_ARGS__)
#define KA_LOG_INFO(...) KA_LOG(KA_LOG_LEVEL_INFO, __VA_ARGS__)
#define KA_LOG_DEBUG(...) KA_LOG(KA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define KA_LOG_VERBOSE(...) KA_LOG(KA_LOG_LEVEL_VERBOSE, __VA_ARGS__)

// Lines that also go to the program's event log when the level lets them through.
#define KA_LOG_EVT(level, ...)                                                    \
    do {                                                                          \
        if (g_debugLevel.load(std::memory_order_relaxed) >= (level))              \
            KaLogEventLine((level), __LINE__, __VA_ARGS__);                       \
    } while (0)
#define KA_LOG_EVT_ERROR(...) KA_LOG_EVT(KA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define KA_LOG_EVT_WARN(...) KA_LOG_EVT(KA_LOG_LEVEL_WARN, __VA_ARGS__)
#define KA_LOG_EVT_INFO(...) KA_LOG_EVT(KA_LOG_LEVEL_INFO, __VA_ARGS__)

// Assertion-style check: logs "<expr> assertion failed with error %d!\r\n" with the last
// system error at Error. Evaluates to the truth of the expression.
#define KA_CHECK(expr) ((expr) ? true : (KaCheckFailed(#expr, __LINE__), false))
// The same, with the line also copied to the event log.
#define KA_CHECK_EVT(expr) ((expr) ? true : (KaCheckFailed(#expr, __LINE__, true), false))

// The failure branch of KA_CHECK (reads the last error first, then logs at Error).
void KaCheckFailed(const char* expr, int sourceLine, bool eventCopy = false);

// The log component: the file "KaDebug.log" (or the program's name for it) in the install folder with its rotation to
// "KaDebugOld.log", the debug-line and event-entry queues, and the log thread that writes debug
// lines to the file and hands both kinds to the firewall link (see KaLogLink.h).
//
// Threads: any thread calls Write (under g_logCs) and QueueEvent; the log thread drains the
// queues and writes the file; RotateLogFile may also run on another thread. The file handle is
// used by one thread at a time under m_fileCs. Every debug line reaches the file, from the
// first one on; the batches for the firewall link are a copy made once the link exists. Once
// the log thread has ended (Stop, or Cleanup after a stop that timed out) lines are written
// straight to the file. A log thread that does not end on its stop event is interrupted by
// Cleanup until it ends; it is never left running.
class CKaLog final : public CKaBase {
public:
    enum State : uint32_t { STATE_CREATED = 0, STATE_INIT = 1, STATE_STOPPING = 3, STATE_STOPPED = 4 };
    static constexpr uint32_t kQueueSlots = 1000;
    static constexpr uint32_t kWakeThreshold = 500;  // waiting items that wake the log thread

    // A new log in state 0 with no file, queues or handles; null when allocation fails.
    static CKaLog* CreateInstance();

    int Init() override;
    int Start() override;
    int Stop() override;
    void Cleanup() override;
    // Cleanup, then delete the object.
    void Destroy();
    ~CKaLog() override;

    // Queues one debug line (time prefix + text); called only under g_logCs. When the file
    // cannot be opened or the log has no queue, the line goes to LogDirect. A full queue drops
    // the line silently.
    void Write(const char* text);

    // Queues one event-log entry (text with its NUL). An entry longer than 259 characters, a
    // full queue or a log without queues drops it silently.
    void QueueEvent(const char* entry);

    // The log thread's drains; 0, or -1 when a batch could not be created.
    int FlushDebugLog();
    int FlushEventLog();

    // Moves "KaDebug.log" to "KaDebugOld.log" and starts a new file; 0 or -1 (then no file is
    // open until the next Write opens "KaDebug.log" again). Callable from any thread.
    int RotateLogFile();

    static void LogThreadProc(CKaLog* log);

    uint32_t GetState() const { return m_state.load(); }

    std::unique_ptr<RingQueue> m_pEventLogQue;  // 1000 slots of 260 bytes, locked
    std::unique_ptr<RingQueue> m_pDebugLogQue;  // 1000 slots of 260 bytes, locked
    std::unique_ptr<kestrin::Semaphore> m_smEventLog;  // (0, 1000): wakes the thread for entries
    std::unique_ptr<kestrin::Semaphore> m_smDebugLog;  // (0, 1000): wakes the thread for lines
    std::unique_ptr<kestrin::Event> m_evStop;          // auto reset: ends the log thread
    std::unique_ptr<kestrin::Thread> m_hLogThread;

private:
    CKaLog() = default;
    std::string LogPath(const char* name) const;
    int OpenLocked();                 // opens "KaDebug.log"; caller holds m_fileCs
    void WriteToFile(const char* line, size_t len);
    int DrainToBatch(RingQueue& queue, KaLogBatchType type);
    void SizeCheck();
    void DrainAtStop();
    void WriteDirectFromNowOn();

    static constexpr uint32_t kStopWaitMs = 3000;
    static constexpr uint32_t kInterruptEveryMs = 100;  // Cleanup's nudges of a blocked thread

    std::atomic<uint32_t> m_state{STATE_CREATED};
    // Guards m_fd and every use of it (writes, size checks, rotation, open and close). Taken
    // after g_logCs and before the queues' locks; nothing logs while holding it.
    kestrin::CriticalSection m_fileCs;
    std::atomic<int> m_fd{-1};
    std::string m_installDir;       // ends with "/"; set by Init
    uint32_t m_writesSinceCheck = 0;  // lines written since the last size check (log thread)
    // Set once no log thread runs (after Stop, or in Cleanup): Write writes each line straight
    // to the file instead of queuing it.
    std::atomic<bool> m_direct{false};
    // Set when the log thread had to be interrupted out of a write that did not finish: no
    // further line is written to the file.
    std::atomic<bool> m_fileGivenUp{false};
};
