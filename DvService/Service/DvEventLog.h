#pragma once
// The device-management service's entries in the Application event log: the writer, the copy
// of the service's Error, Warn and Info log lines, and its event source's registration.
#include "common/platform/AppEventLog.h"

#include <cstdint>
#include <string>

// One entry with the text as its one string, under the source. Types 1 error, 2 warning,
// 4 information carry their event identifiers; another type is written with the information
// identifier after "Unrecognised type: <type>" on standard error. A failure is written to
// standard error.
void WriteEventLog(const char* text, uint16_t type, const char* source);

// The debug log's event copy for this service (KaLogSetEventCopy): Error, Warn and Info lines
// become entries of type 1, 2 and 4 under "MdmIntegrationService".
void DvLogEventCopy(uint32_t level, const char* text);

// "SYSTEM\CurrentControlSet\Services\EventLog\Application\MdmIntegrationService".
std::string EventLogSourceKey();
// Creates (or opens) the source's key with "EventMessageFile" and "TypesSupported" 7; failures
// go to standard error.
void InstallEventLogSource();
