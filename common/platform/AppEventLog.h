#pragma once
// Writing entries to the Application event log under a program's event source, in place of
// RegisterEventSource / ReportEvent / DeregisterEventSource: an entry goes to syslog(3) with the
// source's name as identity (error, warning or information priority) and the event identifier
// in front of its text.
#include <cstdint>

namespace kestrin {

constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

// Writes one entry with its one string. True, or false with the last error set.
bool ReportEventEntry(const char* source, uint16_t type, uint32_t eventId, const char* text);

// Sends entries to the sink instead of syslog (tests); null restores syslog.
using EventEntrySink = void (*)(const char* source, uint16_t type, uint32_t eventId, const char* text);
void SetEventEntrySink(EventEntrySink sink);

}  // namespace kestrin
