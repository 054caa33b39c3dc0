#pragma once
// Reading a domain controller's Security event log, in place of the Windows Event Log functions
// (EvtOpenSession, EvtQuery, EvtSeek, EvtNext, EvtRender, bookmarks) and the legacy event-log
// functions (OpenEventLog, ReadEventLogW).
//
// The file-backed store reads exported Windows event XML: per server the file
// <system>/eventlog/<server>/Security.xml holds one <Event> element after another in the
// standard event schema (System/EventID, System/EventRecordID, System/TimeCreated@SystemTime,
// System/Keywords, EventData/Data Name=...), oldest first, in UTF-8. Events may be appended
// while readers run; an element is seen once its closing tag is in the file. Both reading paths
// read the same store, which reads the file on from a kept byte offset (a growing export costs
// only its new events, also across reconnections) and keeps a sparse index and the newest
// events in memory, never the whole file; a file that is replaced, truncated or rewritten is
// read again from its start. An export in UTF-16 or with its newest event first is not read:
// every call on it fails with ERROR_INVALID_DATA, and the reporter (SetEventLogReporter) is
// told why.
//
// A server whose folder does not exist does not answer (1722). Failures can be scripted per
// server and call, in process (ScriptFailure) or by a file <system>/eventlog/<server>/failures
// with lines "<call> <error>" (for example "EvtNext 15007"); a scripted failure holds while its
// line is in the file. Calls: OpenSession, Query, Seek, Next, OpenEventLog, ReadEventLog, and
// in process only Render.
//
// Results follow the Windows functions: false / null with the last error set.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin {

constexpr uint32_t ERROR_REM_NOT_LIST = 51;            // the network path was not found
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr uint32_t ERROR_EVENTLOG_FILE_CHANGED = 1503;
constexpr uint32_t ERROR_EVT_INVALID_QUERY = 15001;
constexpr uint32_t ERROR_EVT_CHANNEL_NOT_FOUND = 15007;

// One exported event as the store holds it.
struct EventRecord {
    uint64_t recordId = 0;
    uint32_t eventId = 0;
    uint64_t keywords = 0;
    uint64_t timeCreated = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
    std::vector<std::optional<std::string>> data;  // EventData values in order; empty: none
};

// Keywords bits of the Security log.
constexpr uint64_t EVT_KEYWORD_AUDIT_FAILURE = 0x8010000000000000ull;
constexpr uint64_t EVT_KEYWORD_AUDIT_SUCCESS = 0x8020000000000000ull;

// Parses exported event XML. Returns the events of every complete <Event> element and sets
// consumed to the bytes up to the end of the last complete element (text after it is kept for
// the next call). Malformed elements are skipped whole.
std::vector<EventRecord> ParseEventXml(const char* text, size_t len, size_t& consumed);

// Receives a text that says why an export cannot be read, or that part of it was skipped; told
// once per file and problem. Called on the reading thread, with the export's lock held.
using EventLogReporter = void (*)(const char* text);
void SetEventLogReporter(EventLogReporter reporter);

// One event as an exported <Event> element (what a controller's export holds), ending in a
// line end. Data values are named by dataNames where given, else "Data<n>".
std::string FormatEventXml(const EventRecord& ev, const std::vector<std::string>& dataNames = {});

// ---- Windows Event Log functions ------------------------------------------------------------

// Values of a rendered event (EVT_VARIANT).
enum EvtVariantType : uint32_t {
    EvtVarTypeNull = 0,
    EvtVarTypeString = 1,   // UTF-8 text in place of UTF-16
    EvtVarTypeUInt16 = 6,
    EvtVarTypeUInt32 = 8,
    EvtVarTypeUInt64 = 10,
    EvtVarTypeFileTime = 17,
    EvtVarTypeHexInt64 = 21,
};
struct EvtVariant {
    uint32_t type = EvtVarTypeNull;
    uint64_t number = 0;
    std::string text;
};

// Positions of the system values rendered with EvtRenderContextSystem.
enum EvtSystemPropertyId : uint32_t {
    EvtSystemProviderName = 0,
    EvtSystemProviderGuid,
    EvtSystemEventID,
    EvtSystemQualifiers,
    EvtSystemLevel,
    EvtSystemTask,
    EvtSystemOpcode,
    EvtSystemKeywords,
    EvtSystemTimeCreated,
    EvtSystemEventRecordId,
    EvtSystemActivityID,
    EvtSystemRelatedActivityID,
    EvtSystemProcessID,
    EvtSystemThreadID,
    EvtSystemChannel,
    EvtSystemComputer,
    EvtSystemUserID,
    EvtSystemVersion,
    EvtSystemPropertyIdEND
};

enum EvtRenderContextFlags : uint32_t { EvtRenderContextValues = 0, EvtRenderContextSystem = 1, EvtRenderContextUser = 2 };
enum EvtQueryFlags : uint32_t { EvtQueryChannelPath = 0x1, EvtQueryForwardDirection = 0x100 };
enum EvtSeekFlags : uint32_t {
    EvtSeekRelativeToFirst = 1,
    EvtSeekRelativeToLast = 2,
    EvtSeekRelativeToCurrent = 3,
    EvtSeekRelativeToBookmark = 4,
};

// Every handle of this interface; EvtClose frees it.
class EvtObject {
public:
    virtual ~EvtObject() = default;
};
using EVT_HANDLE = EvtObject*;

// ---- legacy event-log functions -------------------------------------------------------------

constexpr uint32_t EVENTLOG_SEQUENTIAL_READ = 0x1;
constexpr uint32_t EVENTLOG_SEEK_READ = 0x2;
constexpr uint32_t EVENTLOG_FORWARDS_READ = 0x4;
constexpr uint32_t EVENTLOG_BACKWARDS_READ = 0x8;
constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x8;
constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x10;

// One record in a ReadEventLog buffer. The insertion strings follow at StringOffset from the
// record's start, each a UTF-8 text with its terminating zero; Length covers the whole record
// (a multiple of 4).
struct EVENTLOGRECORD {
    uint32_t Length;
    uint32_t Reserved;
    uint32_t RecordNumber;
    uint32_t TimeGenerated;  // seconds since 1970
    uint32_t TimeWritten;
    uint32_t EventID;
    uint16_t EventType;
    uint16_t NumStrings;
    uint16_t EventCategory;
    uint16_t ReservedFlags;
    uint32_t ClosingRecordNumber;
    uint32_t StringOffset;
    uint32_t UserSidLength;
    uint32_t UserSidOffset;
    uint32_t DataLength;
    uint32_t DataOffset;
};

class EventLogHandleObject {
public:
    virtual ~EventLogHandleObject() = default;
};
using HANDLE_EVENTLOG = EventLogHandleObject*;

// The whole interface; tests install their own.
class IEventLogApi {
public:
    virtual ~IEventLogApi() = default;

    // A session with the server, or null. The server text is the server's name or address.
    virtual EVT_HANDLE EvtOpenSession(const std::string& server) = 0;
    // A query over the channel of the session, or null. The query is an XPath of the form
    // "*[System[(EventID=a or EventID=b ...)]]" (any other text selects every event).
    virtual EVT_HANDLE EvtQuery(EVT_HANDLE session, const std::string& channel,
                                const std::string& query, uint32_t flags) = 0;
    // Moves the query's position. RelativeToLast with a negative position counts back from the
    // last event (87 when fewer events exist); RelativeToBookmark with position 1 goes to the
    // first event after the bookmark (1168 when there is none).
    virtual bool EvtSeek(EVT_HANDLE query, int64_t position, EVT_HANDLE bookmark, uint32_t flags) = 0;
    // Up to `count` events from the position on; false with 259 when none is left.
    virtual bool EvtNext(EVT_HANDLE query, uint32_t count, EVT_HANDLE* events, uint32_t timeoutMs,
                         uint32_t& returned) = 0;
    virtual EVT_HANDLE EvtCreateRenderContext(uint32_t flags) = 0;
    // Renders the event's system values or EventData values. bufferSize is the room the caller
    // offers in bytes; the values' size is reported in bufferUsed, and when it exceeds
    // bufferSize the call fails with 122 and fills nothing.
    virtual bool EvtRender(EVT_HANDLE context, EVT_HANDLE event, uint32_t bufferSize,
                           std::vector<EvtVariant>* values, uint32_t& bufferUsed,
                           uint32_t& propertyCount) = 0;
    // A bookmark, empty or from an earlier one's record id.
    virtual EVT_HANDLE EvtCreateBookmark() = 0;
    virtual bool EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event) = 0;
    virtual bool EvtClose(EVT_HANDLE handle) = 0;

    virtual HANDLE_EVENTLOG OpenEventLog(const std::string& server, const std::string& source) = 0;
    virtual bool CloseEventLog(HANDLE_EVENTLOG log) = 0;
    virtual bool GetOldestEventLogRecord(HANDLE_EVENTLOG log, uint32_t& oldest) = 0;
    virtual bool GetNumberOfEventLogRecords(HANDLE_EVENTLOG log, uint32_t& count) = 0;
    // Whole records into the buffer, from the first record at or after the position: false
    // with 38 when there is none, 122 when the buffer cannot hold the next record (needed then
    // says how much), 1503 for a sequential read after the log was replaced.
    virtual bool ReadEventLog(HANDLE_EVENTLOG log, uint32_t flags, uint32_t recordOffset, void* buffer,
                              uint32_t bufferSize, uint32_t& bytesRead, uint32_t& needed) = 0;
};

// The file-backed store.
class CFileEventLogApi : public IEventLogApi {
public:
    CFileEventLogApi();
    ~CFileEventLogApi() override;

    EVT_HANDLE EvtOpenSession(const std::string& server) override;
    EVT_HANDLE EvtQuery(EVT_HANDLE session, const std::string& channel, const std::string& query,
                        uint32_t flags) override;
    bool EvtSeek(EVT_HANDLE query, int64_t position, EVT_HANDLE bookmark, uint32_t flags) override;
    bool EvtNext(EVT_HANDLE query, uint32_t count, EVT_HANDLE* events, uint32_t timeoutMs,
                 uint32_t& returned) override;
    EVT_HANDLE EvtCreateRenderContext(uint32_t flags) override;
    bool EvtRender(EVT_HANDLE context, EVT_HANDLE event, uint32_t bufferSize,
                   std::vector<EvtVariant>* values, uint32_t& bufferUsed,
                   uint32_t& propertyCount) override;
    EVT_HANDLE EvtCreateBookmark() override;
    bool EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event) override;
    bool EvtClose(EVT_HANDLE handle) override;

    HANDLE_EVENTLOG OpenEventLog(const std::string& server, const std::string& source) override;
    bool CloseEventLog(HANDLE_EVENTLOG log) override;
    bool GetOldestEventLogRecord(HANDLE_EVENTLOG log, uint32_t& oldest) override;
    bool GetNumberOfEventLogRecords(HANDLE_EVENTLOG log, uint32_t& count) override;
    bool ReadEventLog(HANDLE_EVENTLOG log, uint32_t flags, uint32_t recordOffset, void* buffer,
                      uint32_t bufferSize, uint32_t& bytesRead, uint32_t& needed) override;

    // Makes the next `count` calls of `call` for `server` fail with `error` (count 0: until
    // cleared with error 0).
    void ScriptFailure(const std::string& server, const std::string& call, uint32_t error,
                       uint32_t count = 0);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The interface the programs use: one file-backed store unless a test installed another.
IEventLogApi& GetEventLogApi();
// Installs an interface (not owned); null restores the file-backed one.
void SetEventLogApi(IEventLogApi* api);

// FILETIME to seconds since 1970; false when the time lies before 1970 or past 2106.
bool FileTimeToUnixSeconds(uint64_t fileTime, uint32_t& seconds);

}  // namespace kestrin
