#include "common/runtime/KaLog.h"

#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLogLink.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

using namespace kestrin;

std::atomic<uint32_t> g_debugLevel{KA_LOG_LEVEL_INFO};
std::recursive_mutex g_logCs;
char g_logBuf[KA_LOG_LINE_SIZE];
CKaLog* g_pKaLog = nullptr;
std::atomic<uint64_t> g_logFileMaxSize{KA_LOG_DEFAULT_MAX_SIZE};
std::atomic<void (*)(const char*)> g_logErrorCopy{nullptr};

namespace {

const char* const kLevelNames[] = {"None", "Error", "Warn", "Info", "Debug", "Verbo"};
std::atomic<const char*> g_logFileName{"KaDebug.log"};
std::atomic<const char*> g_oldLogFileName{"KaDebugOld.log"};
std::atomic<KaLogEventCopyFn> g_logEventCopy{nullptr};

// What went wrong in a rotation, logged once the file lock is released.
struct RotateResult {
    uint32_t deleteError = 0;
    uint32_t moveError = 0;
    uint32_t openError = 0;
    bool opened = false;
};

}  // namespace

size_t KaLogFormatLine(char (&out)[KA_LOG_LINE_SIZE], const LocalTime& t, const char* text)
{
    int n = snprintf(out, sizeof(out), "%02d/%02d/%02d %02d:%02d:%02d:%03d%s", t.month, t.day,
                     t.year % 100, t.hour, t.minute, t.second, t.millisecond, text);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) < sizeof(out))
        return static_cast<size_t>(n);
    // Cut: the line still ends with its line end, so the next entry starts a line of its own.
    const size_t len = sizeof(out) - 1;
    out[len - 2] = '\r';
    out[len - 1] = '\n';
    out[len] = '\0';
    return len;
}

void KaLogLine(uint32_t level, int sourceLine, const char* fmt, ...)
{
    if (level > KA_LOG_LEVEL_VERBOSE)
        level = KA_LOG_LEVEL_VERBOSE;
    std::lock_guard<std::recursive_mutex> lock(g_logCs);
    int n = snprintf(g_logBuf, sizeof(g_logBuf), "[%5s %4d]: ", kLevelNames[level], sourceLine);
    if (n > 0 && static_cast<size_t>(n) < sizeof(g_logBuf)) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(g_logBuf + n, sizeof(g_logBuf) - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
    }
    KaLogEscapeControls(g_logBuf);
    if (g_pKaLog)
        g_pKaLog->Write(g_logBuf);
    else
        LogDirect(g_logBuf);
    if (level == KA_LOG_LEVEL_ERROR) {
        if (void (*copy)(const char*) = g_logErrorCopy.load())
            copy(g_logBuf);
    }
}

void KaLogEscapeControls(char (&text)[KA_LOG_LINE_SIZE])
{
    size_t len = strnlen(text, sizeof(text) - 1);
    // The line end the message carries stays as it is: every CR and LF at the very end.
    size_t body = len;
    while (body > 0 && (text[body - 1] == '\r' || text[body - 1] == '\n'))
        --body;
    auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    size_t first = 0;
    while (first < body && !isControl(static_cast<unsigned char>(text[first])))
        ++first;
    if (first == body)
        return;  // the usual case: nothing to rewrite
    char out[KA_LOG_LINE_SIZE];
    memcpy(out, text, first);
    size_t n = first;
    const size_t room = sizeof(out) - 1;  // a line holds at most 259 characters
    auto put = [&](const char* piece, size_t pieceLen) {
        size_t take = std::min(pieceLen, room - n);
        memcpy(out + n, piece, take);
        n += take;
    };
    for (size_t i = first; i < len && n < room; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i >= body || !isControl(c)) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        char esc[5];
        switch (c) {
        case '\r':
            put("\\r", 2);
            break;
        case '\n':
            put("\\n", 2);
            break;
        case '\t':
            put("\\t", 2);
            break;
        default:
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            put(esc, 4);
            break;
        }
    }
    out[n] = '\0';
    memcpy(text, out, n + 1);
}

void KaLogDestroyGlobal()
{
    CKaLog* log;
    {
        std::lock_guard<std::recursive_mutex> lock(g_logCs);
        log = g_pKaLog;
        g_pKaLog = nullptr;
    }
    if (log)
        log->Destroy();
}

void KaLogSetFileNames(const char* current, const char* old)
{
    g_logFileName.store(current);
    g_oldLogFileName.store(old);
}

const char* KaLogFileName() { return g_logFileName.load(); }
const char* KaLogOldFileName() { return g_oldLogFileName.load(); }

void KaLogSetEventCopy(KaLogEventCopyFn copy) { g_logEventCopy.store(copy); }

void KaLogEventLine(uint32_t level, int sourceLine, const char* fmt, ...)
{
    if (level > KA_LOG_LEVEL_VERBOSE)
        level = KA_LOG_LEVEL_VERBOSE;
    char text[KA_LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    KaLogLine(level, sourceLine, "%s", text);
    KaLogEventCopyFn copy = g_logEventCopy.load();
    if (copy && level >= KA_LOG_LEVEL_ERROR && level <= KA_LOG_LEVEL_INFO) {
        // The entry is the message without its line end, its values escaped as in the file.
        KaLogEscapeControls(text);
        size_t len = strlen(text);
        while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
            text[--len] = '\0';
        copy(level, text);
    }
}

void KaCheckFailed(const char* expr, int sourceLine, bool eventCopy)
{
    int err = static_cast<int>(GetLastError());
    if (g_debugLevel.load(std::memory_order_relaxed) < KA_LOG_LEVEL_ERROR)
        return;
    if (eventCopy)
        KaLogEventLine(KA_LOG_LEVEL_ERROR, sourceLine, "%s assertion failed with error %d!\r\n", expr, err);
    else
        KaLogLine(KA_LOG_LEVEL_ERROR, sourceLine, "%s assertion failed with error %d!\r\n", expr, err);
}

void LogDirect(const char* text)
{
    char line[KA_LOG_LINE_SIZE];
    size_t len = KaLogFormatLine(line, GetLocalTime(), text);
    std::string dir;
    if (GetInstallDir(dir) != 0)
        return;
    UniqueFd fd(OpenAlways(PathJoin(dir, KaLogFileName())));
    if (fd.Valid())
        WriteAll(fd.Get(), line, len);
}

const char* KaLogLevelName(uint32_t level) { return kLevelNames[level % std::size(kLevelNames)]; }

void SetLogLevelByName(const char* text)
{
    if (!text)
        return;
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (uint32_t level = 0; level < std::size(kLevelNames); ++level) {
        std::string name(kLevelNames[level]);
        for (char& c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lower.find(name) != std::string::npos) {
            g_debugLevel.store(level);
            return;
        }
    }
}

// ---- CKaLog ----

CKaLog* CKaLog::CreateInstance() { return new (std::nothrow) CKaLog(); }

CKaLog::~CKaLog()
{
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void CKaLog::Destroy()
{
    Cleanup();
    delete this;
}

std::string CKaLog::LogPath(const char* name) const { return PathJoin(m_installDir, name); }

int CKaLog::OpenLocked()
{
    int fd = OpenAlways(LogPath(KaLogFileName()));
    m_fd.store(fd);
    return fd;
}

int CKaLog::Init()
{
    m_state = STATE_INIT;
    m_evStop = Event::Create(false, false);
    if (!KA_CHECK_EVT(m_evStop))
        return -1;

    m_pEventLogQue = RingQueue::Create(KA_LOG_LINE_SIZE, kQueueSlots, true);
    m_pDebugLogQue = RingQueue::Create(KA_LOG_LINE_SIZE, kQueueSlots, true);
    if (!m_pDebugLogQue)
        m_pEventLogQue.reset();  // both or neither
    if (!KA_CHECK_EVT(m_pEventLogQue))
        return -1;

    m_smEventLog = Semaphore::Create(0, kQueueSlots);
    if (!KA_CHECK_EVT(m_smEventLog))
        return -1;
    m_smDebugLog = Semaphore::Create(0, kQueueSlots);
    if (!KA_CHECK_EVT(m_smDebugLog))
        return -1;

    std::string dir;
    int iRet = GetInstallDir(dir);
    if (!KA_CHECK_EVT(!iRet))
        return -1;
    {
        std::lock_guard<CriticalSection> lock(m_fileCs);
        m_installDir = dir;
    }

    for (int attempt = 1;; ++attempt) {
        int fd;
        {
            std::lock_guard<CriticalSection> lock(m_fileCs);
            fd = m_fd.load() >= 0 ? m_fd.load() : OpenLocked();
        }
        if (fd >= 0)
            return 0;
        KA_LOG_EVT_INFO("Create log file fails with error %x!\r\n", GetLastError());
        if (attempt == 3)
            return -1;
        Sleep(3000);
    }
}

int CKaLog::Start()
{
    // A log whose Init did not create its objects runs no thread (Init logged why); its lines
    // go to the file through Write and LogDirect.
    if (!m_evStop || !m_pDebugLogQue || !m_smEventLog || !m_smDebugLog)
        return -1;
    m_hLogThread = Thread::Start([this] { LogThreadProc(this); });
    if (!KA_CHECK_EVT(m_hLogThread))
        return -1;
    return 0;
}

int CKaLog::Stop()
{
    m_state = STATE_STOPPING;
    if (m_evStop)
        m_evStop->Set();
    if (m_hLogThread && m_hLogThread->Join(kStopWaitMs) != WAIT_OBJECT_0) {
        // The thread may still be using the file: leave it open; Cleanup makes it end.
        KA_LOG_EVT_ERROR("Log thread stops timeout!\r\n");
        return 0;
    }
    WriteDirectFromNowOn();
    KA_LOG_EVT_INFO("Log thread stops.\r\n");
    m_state = STATE_STOPPED;
    return 0;
}

// Called once no log thread runs: writes what still waits in the queue and sends every later
// line straight to the file, so the lines of the clean-ups that follow the stop are kept.
void CKaLog::WriteDirectFromNowOn()
{
    // Under the log lock no line is between the queue and the file while the switch is made.
    std::lock_guard<std::recursive_mutex> lines(g_logCs);
    if (m_direct.load())
        return;
    DrainAtStop();
    m_direct.store(true);
    std::lock_guard<CriticalSection> lock(m_fileCs);
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void CKaLog::Cleanup()
{
    if (m_state == STATE_CREATED)
        return;
    // Never free what a running log thread uses. A thread that missed its stop wait is
    // blocked (a write that does not finish): its file is given up and the blocked call is
    // interrupted until the thread ends, so the exit is never held up by the file.
    if (m_hLogThread && !m_hLogThread->HasEnded()) {
        m_fileGivenUp.store(true);
        if (m_evStop)
            m_evStop->Set();
        while (m_hLogThread->Join(kInterruptEveryMs) != WAIT_OBJECT_0)
            m_hLogThread->Interrupt();
    }
    WriteDirectFromNowOn();
    KaLogBatchDiscard();
    m_hLogThread.reset();
    m_pEventLogQue.reset();
    m_pDebugLogQue.reset();
    m_smEventLog.reset();
    m_smDebugLog.reset();
    m_evStop.reset();
}

void CKaLog::Write(const char* text)
{
    if (m_direct.load()) {
        if (!m_fileGivenUp.load())
            LogDirect(text);
        return;
    }
    if (!m_pDebugLogQue) {
        LogDirect(text);
        return;
    }
    if (m_fd.load() < 0) {
        std::lock_guard<CriticalSection> lock(m_fileCs);
        if (m_fd.load() < 0 && OpenLocked() < 0) {
            LogDirect(text);
            return;
        }
    }
    char line[KA_LOG_LINE_SIZE];
    size_t len = KaLogFormatLine(line, GetLocalTime(), text);
    if (m_pDebugLogQue->Push(line, static_cast<uint32_t>(len + 1)) == 0 &&
        m_pDebugLogQue->Count() >= kWakeThreshold)
        m_smDebugLog->Release();  // fails harmlessly when already at its maximum
}

void CKaLog::QueueEvent(const char* entry)
{
    size_t len = strlen(entry);
    if (m_direct.load() || !m_pEventLogQue || len >= KA_LOG_LINE_SIZE)
        return;  // no thread takes entries any more
    if (m_pEventLogQue->Push(entry, static_cast<uint32_t>(len + 1)) == 0 &&
        m_pEventLogQue->Count() >= kWakeThreshold)
        m_smEventLog->Release();
}

void CKaLog::WriteToFile(const char* line, size_t len)
{
    std::lock_guard<CriticalSection> lock(m_fileCs);
    int fd = m_fd.load();
    // A failed write is ignored; an interrupted one is retried until the file is given up.
    while (fd >= 0 && len > 0 && !m_fileGivenUp.load()) {
        ssize_t n = write(fd, line, len);
        if (n < 0 && errno != EINTR)
            return;
        if (n > 0) {
            line += n;
            len -= static_cast<size_t>(n);
        }
    }
}

int CKaLog::FlushDebugLog() { return DrainToBatch(*m_pDebugLogQue, KA_LOG_BATCH_DEBUG); }

int CKaLog::FlushEventLog() { return DrainToBatch(*m_pEventLogQue, KA_LOG_BATCH_EVENT); }

// Takes every waiting text into the current batch of its type. Debug lines are written to the
// file first, from the first line on, whether or not the link exists; the batches are a copy
// for the link, so a line that does not fit the batch still reaches the file. Event entries
// exist only for the link: they wait in their queue until it exists (an entry that does not fit
// a batch is lost).
int CKaLog::DrainToBatch(RingQueue& queue, KaLogBatchType type)
{
    const bool linked = g_pLogLink.load() != nullptr;
    if (!linked && type != KA_LOG_BATCH_DEBUG)
        return 0;
    char text[KA_LOG_LINE_SIZE];
    bool full = false;
    for (;;) {
        uint32_t len = sizeof(text);
        if (queue.Pop(text, len) != 0)
            break;
        if (type == KA_LOG_BATCH_DEBUG) {
            WriteToFile(text, strnlen(text, len));
            if (++m_writesSinceCheck >= 100) {
                SizeCheck();
                m_writesSinceCheck = 0;
            }
            if (!linked)
                continue;
        }
        int r = KaLogBatchAppend(type, text, len);
        if (r < 0)
            return -1;
        if (r == 1) {
            full = true;
            break;
        }
    }
    if (linked)
        KaLogBatchEndDrain(type, full);
    return 0;
}

// Writes every line waiting when the stop came to the file (no batches). Lines queued after
// that moment are not written.
void CKaLog::DrainAtStop()
{
    if (!m_pDebugLogQue)
        return;
    char line[KA_LOG_LINE_SIZE];
    for (uint32_t waiting = m_pDebugLogQue->Count(); waiting > 0; --waiting) {
        uint32_t len = sizeof(line);
        if (m_pDebugLogQue->Pop(line, len) != 0)
            break;
        WriteToFile(line, strnlen(line, len));
    }
}

namespace {

// Closes, moves and reopens the file; caller holds the file lock.
RotateResult RotateLocked(std::atomic<int>& fdSlot, const std::string& cur, const std::string& old)
{
    RotateResult res;
    int fd = fdSlot.exchange(-1);
    if (fd >= 0)
        close(fd);
    if (DeleteFile(old) != 0 && GetLastError() != ERROR_FILE_NOT_FOUND)
        res.deleteError = GetLastError();
    if (MoveFile(cur, old) != 0)
        res.moveError = GetLastError();
    fd = OpenAlways(cur);
    if (fd < 0) {
        res.openError = GetLastError();
        return res;
    }
    fdSlot.store(fd);
    res.opened = true;
    return res;
}

int LogRotateResult(const RotateResult& res, const std::string& cur, const std::string& old)
{
    if (res.deleteError)
        KA_LOG_EVT_ERROR("Delete log file %s return %x.\r\n", old.c_str(), res.deleteError);
    if (res.moveError)
        KA_LOG_EVT_ERROR("Move log file %s to %s fails with error %x!!!!\r\n", cur.c_str(), old.c_str(),
                     res.moveError);
    if (!res.opened) {
        KA_LOG_EVT_ERROR("Recreate log file fails with error %x!!!!\r\n", res.openError);
        return -1;
    }
    return 0;
}

}  // namespace

int CKaLog::RotateLogFile()
{
    std::string cur, old;
    RotateResult res;
    {
        std::lock_guard<CriticalSection> lock(m_fileCs);
        if (m_installDir.empty() && GetInstallDir(m_installDir) != 0)
            return -1;
        cur = LogPath(KaLogFileName());
        old = LogPath(KaLogOldFileName());
        res = RotateLocked(m_fd, cur, old);
    }
    return LogRotateResult(res, cur, old);
}

void CKaLog::SizeCheck()
{
    std::string cur, old;
    RotateResult res;
    {
        std::lock_guard<CriticalSection> lock(m_fileCs);
        uint64_t size;
        int fd = m_fd.load();
        if (fd < 0 || GetFileSize(fd, size) != 0)
            return;
        if ((size >> 32) == 0 && size <= g_logFileMaxSize.load())
            return;
        cur = LogPath(KaLogFileName());
        old = LogPath(KaLogOldFileName());
        res = RotateLocked(m_fd, cur, old);
    }
    LogRotateResult(res, cur, old);
}

void CKaLog::LogThreadProc(CKaLog* log)
{
    log->SizeCheck();
    for (;;) {
        uint32_t r = WaitForMultiple(
            {log->m_evStop.get(), log->m_smDebugLog.get(), log->m_smEventLog.get()}, 100);
        switch (r) {
        case WAIT_OBJECT_0:
            log->DrainAtStop();
            return;
        case WAIT_OBJECT_0 + 1:
            log->FlushDebugLog();
            break;
        case WAIT_OBJECT_0 + 2:
            log->FlushEventLog();
            break;
        case WAIT_TIMEOUT:
            log->FlushEventLog();
            log->FlushDebugLog();
            break;
        default:
            break;  // a failed wait: wait again
        }
    }
}
