/*
 * Writes the service's entries to the Application event log. WriteEventLog maps each event type to
 * its identifier and writes through ReportEventEntry. DvLogEventCopy turns the debug log's levels
 * into those types under the service's name. InstallEventLogSource creates the registry key that
 * EventLogSourceKey names, which uninstall deletes. Failures here go to standard error only.
 */
#include "DvService/Service/DvEventLog.h"

#include "DvService/Service/DvGlobals.h"
#include "common/platform/LastError.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"

#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t kEventIdError = 0xE0000002;
constexpr uint32_t kEventIdWarning = 0xA0000001;
constexpr uint32_t kEventIdInformation = 0x60000000;
// The message file is a separate resource library outside these programs; its path is
// recorded as the installation gives it.
const char kEventMessageFile[] = "C:\\Program Files (x86)\\Quorvane Networks\\Kestrin Agent\\EventLog.dll";

}  // namespace

void WriteEventLog(const char* text, uint16_t type, const char* source)
{
    // The information identifier is the starting value, so an unrecognised type falls through to
    // it after the message.
    uint32_t id = kEventIdInformation;
    switch (type) {
    case kestrin::EVENTLOG_ERROR_TYPE: id = kEventIdError; break;
    case kestrin::EVENTLOG_WARNING_TYPE: id = kEventIdWarning; break;
    case kestrin::EVENTLOG_INFORMATION_TYPE: break;
    default: fprintf(stderr, "Unrecognised type: %u\n", static_cast<unsigned>(type)); break;
    }
    if (!kestrin::ReportEventEntry(source, type, id, text))
        fprintf(stderr, "Failed to write message: %u\n", static_cast<unsigned>(kestrin::GetLastError()));
}

void DvLogEventCopy(uint32_t level, const char* text)
{
    // Any level other than Error or Warn becomes information.
    uint16_t type = level == KA_LOG_LEVEL_ERROR  ? kestrin::EVENTLOG_ERROR_TYPE
                    : level == KA_LOG_LEVEL_WARN ? kestrin::EVENTLOG_WARNING_TYPE
                                                 : kestrin::EVENTLOG_INFORMATION_TYPE;
    WriteEventLog(text, type, kDvServiceName);
}

std::string EventLogSourceKey()
{
    return std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kDvServiceName;
}

void InstallEventLogSource()
{
    std::unique_ptr<kestrin::RegKey> key;
    // Create also opens a key that already exists, so a repeat install rewrites the same values.
    uint32_t err = kestrin::RegKey::Create(EventLogSourceKey(), key);
    if (err != 0) {
        fprintf(stderr, "Failed to install source: %u\n", static_cast<unsigned>(err));
        return;
    }
    err = key->SetString("EventMessageFile", kEventMessageFile);
    // TypesSupported is written only after EventMessageFile succeeded, and one message reports a
    // failure of either.
    if (err == 0)
        err = key->SetDword("TypesSupported", 7);
    if (err != 0)
        fprintf(stderr, "Failed to install source values: %u\n", static_cast<unsigned>(err));
}
