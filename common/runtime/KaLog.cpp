#include "common/runtime/KaLog.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

std::atomic<uint32_t> g_debugLevel{KA_LOG_LEVEL_INFO};
std::recursive_mutex g_logCs;
char g_logBuf[KA_LOG_LINE_SIZE];

static const char* const kLevelNames[] = {"None", "Error", "Warn", "Info", "Debug", "Verbo"};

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
    LogDirect(g_logBuf);
}

void LogDirect(const char* text)
{
    char line[KA_LOG_LINE_SIZE];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    int n = snprintf(line, sizeof(line), "%02d/%02d/%02d %02d:%02d:%02d:%03d", tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                     static_cast<int>(tv.tv_usec / 1000));
    snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "%s", text);
    std::string dir;
    if (kestrin::GetInstallDir(dir) != 0)
        return;
    std::string path = kestrin::PathJoin(dir, "KaDebug.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
    close(fd);
}
