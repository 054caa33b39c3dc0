/*
 * Routes event-log entries to the sink SetEventEntrySink installed or, without one, to syslog
 * under the source's name; error and warning types get their priorities, any other type
 * information.
 */
#include "common/platform/AppEventLog.h"

#include "common/platform/LastError.h"

#include <atomic>
#include <mutex>
#include <syslog.h>

namespace kestrin {

namespace {

std::atomic<EventEntrySink> g_sink{nullptr};
// openlog keeps the identity per process: entries of different sources are written one by one.
std::mutex g_syslogLock;

}  // namespace

void SetEventEntrySink(EventEntrySink sink) { g_sink.store(sink); }

bool ReportEventEntry(const char* source, uint16_t type, uint32_t eventId, const char* text)
{
    if (!source || !text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (EventEntrySink sink = g_sink.load()) {
        sink(source, type, eventId, text);
        return true;
    }
    int priority = type == EVENTLOG_ERROR_TYPE ? LOG_ERR : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO;
    // The lock holds through openlog, syslog and closelog, so another thread's openlog cannot swap
    // the identity in the middle of an entry.
    std::lock_guard<std::mutex> lock(g_syslogLock);
    openlog(source, LOG_PID, LOG_DAEMON);
    syslog(priority, "[0x%08X] %s", eventId, text);
    closelog();
    return true;
}

}  // namespace kestrin
