#pragma once
// The debug log: the log-line idiom every component uses, and the log component CKaLog.
//
// A log line is produced only when g_debugLevel is at least its level; it is formatted as
// "[%5s %4d]: " (level name, source line) + message into g_logBuf under g_logCs and handed to
// CKaLog::Write (or LogDirect while no log object exists), which puts the local time
// "%02d/%02d/%02d %02d:%02d:%02d:%03d" in front of it.
#include <atomic>
#include <cstdint>
#include <mutex>

enum KaLogLevel : uint32_t {
    KA_LOG_LEVEL_NONE = 0,
    KA_LOG_LEVEL_ERROR = 1,
    KA_LOG_LEVEL_WARN = 2,
    KA_LOG_LEVEL_INFO = 3,
    KA_LOG_LEVEL_DEBUG = 4,
    KA_LOG_LEVEL_VERBOSE = 5,
};

constexpr size_t KA_LOG_LINE_SIZE = 260;  // g_logBuf and queue slots; lines are cut to 259

extern std::atomic<uint32_t> g_debugLevel;    // 3 at program start
extern std::recursive_mutex g_logCs;          // guards g_logBuf; taken before any other lock
extern char g_logBuf[KA_LOG_LINE_SIZE];

// Formats and hands on one line (the idiom's steps 2 to 4). Use the KA_LOG_* macros.
void KaLogLine(uint32_t level, int sourceLine, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Writes one line (time prefix + text) straight to "KaDebug.log" in the install folder.
void LogDirect(const char* text);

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

// Assertion-style check: logs "<expr> assertion failed with error %d!\r\n" with the last
// system error at Error. Evaluates to the truth of the expression.
#define KA_CHECK(expr)                                                                       \
    ((expr) ? true                                                                           \
            : (KA_LOG_ERROR("%s assertion failed with error %d!\r\n", #expr,                 \
                            static_cast<int>(kestrin::GetLastError())),                      \
               false))
