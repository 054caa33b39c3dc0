/*
 * Reads logon events from one domain controller or Exchange server and passes each user, domain
 * and address it finds to KaADAddMapping. KaADSecurityLogThread connects through KaADConnectLoop
 * and KaADConnectDC, which pick the legacy Event Log API or the Windows Event Log API from a
 * registry value. It then reads on a timer with KaADReadEvents, which keeps its place with a
 * bookmark, or with KaADReadEventsLegacy, which keeps a record number, and reconnects when a read
 * returns nonzero. KaADSessionThread separately polls the server's network sessions. Both threads
 * share the client's stop event and the status text under m_statusLock, which is posted to the
 * console through KaPostServerStatus.
 */
#include "KaService/Monitors/ActiveDirectory/KaADClient.h"

#include "KaService/DevLink/DevLinkApi.h"
#include "KaService/Monitors/ActiveDirectory/KaAD.h"
#include "KaService/Monitors/ServerStatus.h"
#include "KaService/Monitors/ActiveDirectory/KaADFormats.h"
#include "KaService/Service/KaService.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/config/ConfigTypeNames.h"
#include "common/platform/LastError.h"
#include "common/platform/NetSessions.h"
#include "common/platform/Utf8.h"
#include "common/platform/Registry.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_string.h"

#include <cstring>
#include <ctime>
#include <mutex>

using namespace kestrin;

// Optional hooks into the reader; a null member switches its feature off (no Kerberos preference,
// no queue check).
KaADReaderHooks g_kaADReaderHooks;

namespace {

// Pause between two reconnection attempts while the stop event stays unset.
constexpr uint32_t kConnectRetryMs = 10000;
// Of every kConnectCycle session attempts, the first kSessionAttemptsByName use the server's name
// and the rest its address.
constexpr uint32_t kSessionAttemptsByName = 3;
constexpr uint32_t kConnectCycle = 6;
const char kStatusConnecting[] = "Connecting";
const char kStatusConnected[] = "Connected";

// False when no hook is installed. When true, KaADConnectDC stops advancing the connect counter,
// so every session attempt uses the name.
bool KerberosPreferred()
{
    return g_kaADReaderHooks.kerberosPreferred != nullptr && g_kaADReaderHooks.kerberosPreferred() != 0;
}

// A client without a stop event never counts as stopped.
bool StopSignalled(KaADClient* c)
{
    return c->m_evStop && c->m_evStop->IsSet();
}

// Zero stands for the current time. The result is local time, e.g. "03/07/24 14:05:09", used only
// in verbose log lines.
std::string TimeText(uint32_t t)
{
    time_t tt = t != 0 ? static_cast<time_t>(t) : time(nullptr);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &tmv);
    return buf;
}

// Lower-cases in place through the UTF-8 helper, so the comparison with "kerberos" below ignores
// case.
void Lower(std::string& s)
{
    qrv_utf8_lowercase(s.data(), s.size());
}

// The Kerberos rule: an address without "." and ":" in a 4624 logon through Kerberos stands one
// field before the address field.
bool NeedsKerberosAddress(uint32_t eventId, const std::string& address)
{
    return eventId == 4624 && address.find('.') == std::string::npos &&
           address.find(':') == std::string::npos;
}

// Why a controller's exported log cannot be read (or part of it was skipped).
void ReportEventExport(const char* text)
{
    // Installed per security-log thread by SetEventLogReporter, so export problems reach the
    // service log.
    KA_LOG_ERROR("%s\r\n", text);
}

}  // namespace

// KaADCloseHandles leaves the bookmark alone so that it can survive reconnections; only
// destruction closes it.
KaADClient::~KaADClient()
{
    KaADCloseHandles(this);
    if (m_bookmark != nullptr) {
        GetEventLogApi().EvtClose(m_bookmark);
        m_bookmark = nullptr;
    }
}

// With post false the text is only stored. Callers post later, or let the timer thread's resend
// pick it up. With post true, KaADPostStatus takes m_statusLock again on this thread while it is
// already held here.
void KaADClient::SetStatus(const std::string& status, bool post)
{
    std::lock_guard<CriticalSection> guard(m_statusLock);
    m_status = status;
    if (post)
        KaADPostStatus(this);
}

// The name, address and status are read under the status lock, so the posted triple belongs
// together.
int KaADPostStatus(KaADClient* client)
{
    std::lock_guard<CriticalSection> guard(client->m_statusLock);
    return KaPostServerStatus(client->m_name, client->m_address, client->m_status);
}

// Each handle is nulled after closing, so a second call closes nothing twice. The bookmark and
// m_nextRecord are kept for the next connection.
void KaADCloseHandles(KaADClient* client)
{
    IEventLogApi& api = GetEventLogApi();
    if (client->m_query != nullptr) {
        api.EvtClose(client->m_query);
        client->m_query = nullptr;
    }
    if (client->m_session != nullptr) {
        api.EvtClose(client->m_session);
        client->m_session = nullptr;
    }
    if (client->m_eventLog != nullptr) {
        api.CloseEventLog(client->m_eventLog);
        client->m_eventLog = nullptr;
    }
}

// ---- thread and connection ---------------------------------------------------------------------

int KaADSecurityLogThread(KaADClient* client)
{
    // The stored id tags every mapping this client adds, including those of the session thread,
    // and appears in the connect loop's log lines.
    client->m_secLogThreadId.store(CurrentThreadId());
    SetEventLogReporter(ReportEventExport);
    // Blocks until a connection exists or the stop event ends the loop, which is the only way this
    // returns nonzero.
    if (KaADConnectLoop(client) != 0) {
        KA_LOG_ERROR("Failed to connect to DC %s.\r\n", client->m_name.c_str());
        return -1;
    }
    KA_LOG_INFO("Connect succeeds on DC %s.\r\n", client->m_name.c_str());
    // The first read runs at once instead of after one interval. Its result is not checked; a
    // failure shows up again on the next timed read.
    if (client->m_legacy)
        KaADReadEventsLegacy(client);
    else
        KaADReadEvents(client);
    for (;;) {
        // Between reads the thread sleeps on the stop event, so a stop is seen within one interval
        // at most.
        uint32_t rc = client->m_evStop->Wait(client->m_secLogInterval);
        if (rc == WAIT_OBJECT_0) {
            KA_LOG_INFO("Security log thread for DC %s is stopped.\r\n", client->m_name.c_str());
            return 0;
        }
        if (rc != WAIT_TIMEOUT) {
            KA_LOG_ERROR("Security Log thread wait return %d with error %d!\r\n", static_cast<int>(rc),
                         static_cast<int>(GetLastError()));
            return 0;
        }
        // While the server queue is nearly full, the read is skipped. The kept position means the
        // skipped events are read on a later round.
        if (g_kaADReaderHooks.serverQueueCount != nullptr &&
            g_kaADReaderHooks.serverQueueCount() >= KA_AD_QUEUE_NEARLY_FULL) {
            KA_LOG_INFO("Server Queue nearly full.\r\n");
            continue;
        }
        // Nonzero from either reader (1, or 2 from a failed first legacy read) means the
        // connection must be rebuilt.
        int result = client->m_legacy ? KaADReadEventsLegacy(client) : KaADReadEvents(client);
        if (result == 0)
            continue;
        KA_LOG_ERROR("Read security log returns error %d on server %s.\r\n", result,
                     client->m_address.c_str());
        // The bookmark and the legacy position survive the reconnection, so the next read goes
        // on after the last event read instead of reading old logons again.
        KaADCloseHandles(client);
        if (KaADConnectLoop(client) != 0) {
            KA_LOG_ERROR("Fail to re-connect to DC %s!\r\n", client->m_name.c_str());
            return 0;
        }
        KA_LOG_INFO("Re-connect succeeds on DC %s\r\n", client->m_name.c_str());
    }
}

// The first attempt reports failures to the log and the status. Later ones, one every
// kConnectRetryMs, only log at debug level. Returns -1 only on stop.
int KaADConnectLoop(KaADClient* client)
{
    if (KaADConnectDC(client, 1) == 0)
        return 0;
    for (;;) {
        if (client->m_evStop->Wait(kConnectRetryMs) == WAIT_OBJECT_0) {
            KA_LOG_INFO("AD security log thread %d(server %s) exited on receiving stop event in connect loop.\r\n",
                        static_cast<int>(client->m_secLogThreadId.load()), client->m_name.c_str());
            return -1;
        }
        if (KaADConnectDC(client, 0) == 0)
            return 0;
    }
}

// The mode is fixed per connection: m_legacy records which open succeeded, and the security-log
// thread picks its reader from it.
int KaADConnectDC(KaADClient* client, int reportErrors)
{
    if (client->m_address.empty()) {
        client->SetStatus("Empty Address", true);
        return -1;
    }
    // Connecting is stored but not posted; the failure paths below post the status with the error
    // appended.
    client->SetStatus(kStatusConnecting, false);
    LogEventServerStatus(client->m_address.c_str(), kStatusConnecting);
    // A new connection reads from the kept position as its first read.
    client->m_readStarted = 0;
    int rc;
    // The registry is read again on each connection, so changing the value switches the API on the
    // next reconnection.
    if (KaADUseLegacyEventLog(client) == 1) {
        rc = KaADOpenEventLogLegacy(client, reportErrors);
        if (rc == 0)
            client->m_legacy = 1;
    } else {
        rc = KaADOpenEventSession(client, reportErrors);
        if (rc == 0)
            client->m_legacy = 0;
    }
    // In the new-API mode, Connected is set and posted by KaADReadEvents only once a query
    // succeeds, because an open session alone does not prove access to the log.
    if (rc == 0 && KaADUseLegacyEventLog(client) == 1) {
        client->SetStatus(kStatusConnected, false);
        LogEventServerStatus(client->m_address.c_str(), kStatusConnected);
        KaADPostStatus(client);
    }
    // The counter runs 0..5 and is advanced after the attempt. Attempts made at counts 0, 1 and 2
    // use the name, those at 3, 4 and 5 use the address, and then it wraps.
    if (!KerberosPreferred())
        client->m_connectCount = (client->m_connectCount + 1) % kConnectCycle;
    return rc;
}

// 1 only when the configuration key opens and LegacyEventLog reads exactly 1. A missing key or
// value is not logged and selects the new API.
int KaADUseLegacyEventLog(KaADClient* client)
{
    std::unique_ptr<RegKey> key;
    uint32_t err = RegKey::Open(KA_CONFIG_KEY_PATH, key);
    uint32_t value = 0;
    if (err == 0) {
        err = key->QueryDword("LegacyEventLog", value);
        if (err != 0 && err != ERROR_FILE_NOT_FOUND)
            KA_LOG_DEBUG("Failed to read UseLegacyEventLog registry value, error %d\r\n", static_cast<int>(err));
    } else if (err != ERROR_FILE_NOT_FOUND) {
        KA_LOG_DEBUG("Failed to open Kestrin Agent Config registry key, error %d\r\n", static_cast<int>(err));
    }
    if (err == 0 && value == 1) {
        KA_LOG_INFO("Using legacy Event Log APIs for DC %s\r\n", client->m_name.c_str());
        return 1;
    }
    KA_LOG_DEBUG("Using new Windows Event Log APIs for DC %s\r\n", client->m_name.c_str());
    return 0;
}

int KaADOpenEventLogLegacy(KaADClient* client, int reportErrors)
{
    IEventLogApi& api = GetEventLogApi();
    // The narrow and the wide open of Windows are one call here; the narrow one's reporting is
    // kept, and the wide one is tried as the fallback.
    client->m_eventLog = api.OpenEventLog(client->m_address, "Security");
    if (client->m_eventLog != nullptr)
        return 0;
    std::string msg = FormatErrorMessage(GetLastError());
    if (reportErrors) {
        KA_LOG_ERROR("Cannot open security log for DC %s - %s\r\n", client->m_name.c_str(), msg.c_str());
        std::string status;
        {
            std::lock_guard<CriticalSection> guard(client->m_statusLock);
            status = client->m_status;
        }
        client->SetStatus(status + " (" + msg + ")", true);
    } else {
        KA_LOG_DEBUG("OpenEventLog failed for DC %s(%s) - %s\r\n", client->m_name.c_str(),
                     client->m_address.c_str(), msg.c_str());
    }
    client->m_eventLog = api.OpenEventLog(client->m_address, "Security");
    if (client->m_eventLog != nullptr) {
        KA_LOG_INFO("open security log for DC %s with OpenEventLogW\r\n", client->m_name.c_str());
        return 0;
    }
    if (reportErrors)
        KA_LOG_DEBUG("OpenEventLogW failed for DC %s(%s) - %s\r\n", client->m_name.c_str(),
                     client->m_address.c_str(), FormatErrorMessage(GetLastError()).c_str());
    return -1;
}

// Kerberos needs the server name, so with the preference set the address is never tried.
int KaADOpenEventSession(KaADClient* client, int reportErrors)
{
    if (client->m_address.empty()) {
        client->SetStatus("Empty Address", true);
        return -1;
    }
    std::string server;
    if (KerberosPreferred() || client->m_connectCount < kSessionAttemptsByName) {
        KA_LOG_DEBUG("Trying to connect using DC's name for DC %s count=%d\r\n", client->m_name.c_str(),
                     static_cast<int>(client->m_connectCount));
        server = client->m_name;
    } else {
        KA_LOG_DEBUG("Trying to connect using DC's address for DC %s count=%d\r\n", client->m_name.c_str(),
                     static_cast<int>(client->m_connectCount));
        server = client->m_address;
    }
    // A server string that qrv_utf8_validate rejects is not passed to the session open, and the
    // status says so.
    if (qrv_utf8_validate(server.c_str()) == 0) {
        client->SetStatus("Invalid Server Name", true);
        return -1;
    }
    client->m_session = GetEventLogApi().EvtOpenSession(server);
    if (client->m_session != nullptr)
        return 0;
    std::string msg = FormatErrorMessage(GetLastError());
    if (reportErrors) {
        KA_LOG_ERROR("Cannot open security log for DC %s - %s\r\n", client->m_name.c_str(), msg.c_str());
        client->SetStatus("Session Error (" + msg + ")", true);
    } else {
        KA_LOG_DEBUG("EvtOpenSession failed for DC %s(%s) - %s\r\n", client->m_name.c_str(),
                     client->m_address.c_str(), msg.c_str());
    }
    return -1;
}

// ---- Windows Event Log reading -------------------------------------------------------------------

int KaADReadEvents(KaADClient* client)
{
    // Returns 1 when the caller must reconnect and 0 otherwise, including when the stop event
    // interrupts the read. Each call builds a fresh query, positions it after the bookmark (or
    // near the log's end on a first read), and walks all events to the end. It updates the
    // bookmark per event so the next call starts after the last one handled.
    IEventLogApi& api = GetEventLogApi();
    const char* name = client->m_name.c_str();
    if (client->m_session == nullptr) {
        KA_LOG_ERROR("No valid session for DC %s, reconnecting\r\n", name);
        return 1;
    }
    if (client->m_query != nullptr) {
        api.EvtClose(client->m_query);
        client->m_query = nullptr;
    }
    // The query is rebuilt on every read because a forward query reaches its end and yields
    // nothing further.
    client->m_query = api.EvtQuery(client->m_session, "Security", KaADBuildEventQuery(),
                                   EvtQueryChannelPath | EvtQueryForwardDirection);
    if (client->m_query == nullptr) {
        uint32_t err = GetLastError();
        std::string msg = FormatErrorMessage(err);
        KA_LOG_ERROR("EvtQuery failed for DC %s(%s) - Error %lu: %s\r\n", name, client->m_address.c_str(),
                     static_cast<unsigned long>(err), msg.c_str());
        client->SetStatus("Session Error (" + msg + ")", true);
        return 1;
    }
    client->SetStatus(kStatusConnected, false);
    LogEventServerStatus(client->m_address.c_str(), kStatusConnected);
    KaADPostStatus(client);

    // No usable bookmark means a first read: only the newest KA_AD_INITIAL_EVENTS events are
    // replayed instead of the whole log.
    if (client->m_bookmark == nullptr || !client->m_bookmarkValid) {
        KA_LOG_DEBUG("Establishing initial event position for DC %s\r\n", name);
        if (api.EvtSeek(client->m_query, -static_cast<int64_t>(KA_AD_INITIAL_EVENTS), nullptr,
                        EvtSeekRelativeToLast)) {
            KA_LOG_DEBUG("Successfully positioned to last %d events for DC %s\r\n",
                         static_cast<int>(KA_AD_INITIAL_EVENTS), name);
        } else {
            uint32_t err = GetLastError();
            if (err == ERROR_NOT_FOUND || err == ERROR_INVALID_PARAMETER) {
                KA_LOG_DEBUG("Less than %d events available for DC %s, starting from beginning\r\n",
                             static_cast<int>(KA_AD_INITIAL_EVENTS), name);
                // A log with fewer events than that, e.g. 30 when the constant is larger, is read
                // from its first event.
                api.EvtSeek(client->m_query, 0, nullptr, EvtSeekRelativeToFirst);
            } else if (err == ERROR_ACCESS_DENIED || err == ERROR_EVT_CHANNEL_NOT_FOUND) {
                KA_LOG_ERROR("Connection error detected when seeking. Will attempt to reconnect. Error %lu: %s\r\n",
                             static_cast<unsigned long>(err), FormatErrorMessage(err).c_str());
                return 1;
            } else {
                KA_LOG_DEBUG("Unable to establish starting position (error %lu). Will read from current position.\r\n",
                             static_cast<unsigned long>(err));
            }
        }
        // A bookmark created here points nowhere yet; the per-event update below fills it in.
        if (client->m_bookmark == nullptr) {
            client->m_bookmark = api.EvtCreateBookmark();
            if (client->m_bookmark != nullptr) {
                KA_LOG_DEBUG("Created initial bookmark for DC %s\r\n", name);
                client->m_bookmarkValid = 1;
            } else {
                KA_LOG_ERROR("Failed to create initial bookmark, error %lu\r\n",
                             static_cast<unsigned long>(GetLastError()));
            }
        }
    } else if (!api.EvtSeek(client->m_query, 1, client->m_bookmark, EvtSeekRelativeToBookmark)) {
        // Seeking offset 1 from the bookmark lands on the first event not yet read.
        uint32_t err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_EVT_CHANNEL_NOT_FOUND) {
            KA_LOG_ERROR("Connection error detected when seeking. Will attempt to reconnect. Error %lu: %s\r\n",
                         static_cast<unsigned long>(err), FormatErrorMessage(err).c_str());
            return 1;
        }
        // ERROR_NOT_FOUND means either nothing new has arrived or the log was reset below the
        // bookmark; KaADBookmarkPastLogEnd decides which.
        if (err != ERROR_NOT_FOUND) {
            KA_LOG_DEBUG("Failed to seek to bookmark, error %lu - will read from current position\r\n",
                         static_cast<unsigned long>(err));
        } else if (!KaADBookmarkPastLogEnd(client)) {
            KA_LOG_VERBOSE("No new events since last read for DC %s\r\n", name);
            return 0;
        } else {
            // The log was cleared or restored: its record ids start below the bookmark, which
            // no new event would ever pass. Start over as on a first read.
            KA_LOG_INFO("Security log of DC %s starts over below the last event read (record %llu); "
                        "reading it from its newest events again.\r\n",
                        name, static_cast<unsigned long long>(client->m_bookmarkRecordId));
            api.EvtClose(client->m_bookmark);
            client->m_bookmark = nullptr;
            client->m_bookmarkValid = 0;
            client->m_bookmarkRecordId = 0;
            // The reset bookmark sends the recursive call down the first-read branch, which never
            // recurses, so this nests one level at most.
            return KaADReadEvents(client);
        }
    }
    if (!client->m_readStarted) {
        KA_LOG_DEBUG("Read security log succeed for DC %s.\r\n", name);
        client->m_readStarted = 1;
    }

    // started and counted feed only the timing line logged at the end.
    const uint64_t started = GetTickCount64();
    uint32_t counted = 0;
    EVT_HANDLE events[KA_AD_EVENT_BATCH];
    uint32_t returned = 0;
    // Events arrive in batches of up to KA_AD_EVENT_BATCH. EvtNext returns false at the log's end
    // or on an error, and GetLastError below tells which.
    while (api.EvtNext(client->m_query, KA_AD_EVENT_BATCH, events, 0, returned)) {
        for (uint32_t i = 0; i < returned; ++i) {
            uint32_t eventId = 0, eventTime = 0;
            std::string user, domain, address;
            // Only events that KaADRenderEvent accepts (returns 1) become mappings, but every
            // event still advances the bookmark, so rejected events are not read again.
            if (KaADRenderEvent(client, events[i], eventId, eventTime, user, domain, address) == 1)
                KaADAddMapping(address.c_str(), user.c_str(), domain.c_str(), eventTime, client->m_index,
                               client->m_secLogThreadId.load());
            if (client->m_bookmark == nullptr) {
                client->m_bookmark = api.EvtCreateBookmark();
                if (client->m_bookmark != nullptr)
                    client->m_bookmarkValid = 1;
            }
            // The record id stored by KaADRenderEvent for this event is kept alongside, for the
            // log-reset test on later reads.
            if (client->m_bookmark != nullptr && api.EvtUpdateBookmark(client->m_bookmark, events[i]))
                client->m_bookmarkRecordId = client->m_renderedRecordId;
            api.EvtClose(events[i]);
            ++counted;
            // On stop, the batch's unvisited handles are closed before returning, since each
            // returned event handle must be closed.
            if (StopSignalled(client)) {
                KA_LOG_INFO("Security log thread for DC %s stopped while parsing event log.\r\n", name);
                for (uint32_t j = i + 1; j < returned; ++j)
                    api.EvtClose(events[j]);
                return 0;
            }
        }
        if (StopSignalled(client)) {
            KA_LOG_INFO("Security log thread for DC %s stopped while reading event log.\r\n", name);
            return 0;
        }
    }
    // ERROR_NO_MORE_ITEMS is the normal end of a read.
    uint32_t err = GetLastError();
    const auto elapsed = static_cast<unsigned>(GetTickCount64() - started);
    if (err == ERROR_NO_MORE_ITEMS) {
        if (counted != 0)
            KA_LOG_DEBUG("Reading %u security logs takes %u ms for DC %s.\r\n", counted, elapsed, name);
        else if (client->m_bookmarkValid)
            KA_LOG_VERBOSE("No new events available for DC %s\r\n", name);
        return 0;
    }
    KA_LOG_INFO("Read security log event returns false %lu for DC %s.\r\n", static_cast<unsigned long>(err), name);
    // These errors mean the remote log or access is gone: the query is dropped and 1 asks the
    // thread to reconnect. Other errors return 0, and the next interval tries again on the same
    // session.
    if (err == ERROR_EVT_CHANNEL_NOT_FOUND || err == ERROR_REM_NOT_LIST || err == ERROR_ACCESS_DENIED) {
        // The bookmark stays valid: after the reconnection reading goes on after it.
        api.EvtClose(client->m_query);
        client->m_query = nullptr;
        client->m_readStarted = 0;
        return 1;
    }
    if (counted != 0)
        KA_LOG_DEBUG("Reading %u security logs takes %u ms for DC %s.\r\n", counted, elapsed, name);
    return 0;
}

// True when the newest event in the log has a lower record id than the last one read. Example: the
// bookmark holds record 50000, the log is cleared, and its newest record is 120, so reading starts
// over. An empty log also counts as past. A record id of 0 means none was stored and returns
// false.
bool KaADBookmarkPastLogEnd(KaADClient* client)
{
    if (client->m_bookmarkRecordId == 0)
        return false;
    IEventLogApi& api = GetEventLogApi();
    // The newest event of the query: without one the log holds none of the events read before.
    if (!api.EvtSeek(client->m_query, 0, nullptr, EvtSeekRelativeToLast))
        return GetLastError() == ERROR_INVALID_PARAMETER || GetLastError() == ERROR_NOT_FOUND;
    EVT_HANDLE event = nullptr;
    uint32_t returned = 0;
    // A failed or empty fetch of the newest event counts as past only when the log simply has no
    // events.
    if (!api.EvtNext(client->m_query, 1, &event, 0, returned) || returned == 0)
        return GetLastError() == ERROR_NO_MORE_ITEMS;
    bool past = false;
    if (EVT_HANDLE context = api.EvtCreateRenderContext(EvtRenderContextSystem)) {
        std::vector<EvtVariant> values;
        uint32_t used = 0, count = 0;
        // Only the system properties are rendered, which is enough to read the record id.
        if (api.EvtRender(context, event, KA_AD_READ_BUFFER, &values, used, count) &&
            values.size() > EvtSystemEventRecordId)
            past = values[EvtSystemEventRecordId].number < client->m_bookmarkRecordId;
        api.EvtClose(context);
    }
    api.EvtClose(event);
    return past;
}

namespace {

// Renders one context of the event within the read buffer; false after its log line.
bool Render(IEventLogApi& api, EVT_HANDLE context, EVT_HANDLE event, std::vector<EvtVariant>& values,
            bool user)
{
    // The first call with no buffer only learns the size needed; ERROR_INSUFFICIENT_BUFFER is its
    // expected failure.
    uint32_t used = 0, count = 0;
    if (!api.EvtRender(context, event, 0, nullptr, used, count) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        if (user)
            KA_LOG_ERROR("EvtRender failed to get user data buffer size with error %lu\r\n",
                         static_cast<unsigned long>(GetLastError()));
        else
            KA_LOG_ERROR("EvtRender failed to get buffer size with error %lu\r\n",
                         static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // Events larger than KA_AD_READ_BUFFER are refused instead of being read in part.
    if (used > KA_AD_READ_BUFFER) {
        if (user)
            KA_LOG_ERROR("User data size (%lu) exceeds maximum buffer size (%lu)\r\n",
                         static_cast<unsigned long>(used), static_cast<unsigned long>(KA_AD_READ_BUFFER));
        else
            KA_LOG_ERROR("Event data size (%lu) exceeds maximum buffer size (%lu)\r\n",
                         static_cast<unsigned long>(used), static_cast<unsigned long>(KA_AD_READ_BUFFER));
        return false;
    }
    if (!api.EvtRender(context, event, KA_AD_READ_BUFFER, &values, used, count)) {
        if (user)
            KA_LOG_ERROR("EvtRender failed for user data with error %lu\r\n", static_cast<unsigned long>(GetLastError()));
        else
            KA_LOG_ERROR("EvtRender failed for system properties with error %lu\r\n",
                         static_cast<unsigned long>(GetLastError()));
        return false;
    }
    return true;
}

// Closes a render context when it goes out of scope.
struct ContextGuard {
    IEventLogApi& api;
    EVT_HANDLE handle;
    ~ContextGuard()
    {
        if (handle != nullptr)
            api.EvtClose(handle);
    }
};

// False, leaving out unchanged, when the index is beyond the rendered values or the value is not a
// string.
bool StringAt(const std::vector<EvtVariant>& values, uint32_t index, std::string& out)
{
    if (index >= values.size() || values[index].type != EvtVarTypeString)
        return false;
    out = values[index].text;
    return true;
}

}  // namespace

// Returns 1 with user, domain and address set when the event is a logon format KaADFindFormat
// knows, is not an audit failure, and yields both a user and an address; 0 otherwise. The system
// values supply the id, time and record number, and the user values supply the fields at the
// format row's indexes.
int KaADRenderEvent(KaADClient* client, EVT_HANDLE event, uint32_t& eventId, uint32_t& eventTime,
                    std::string& user, std::string& domain, std::string& address)
{
    IEventLogApi& api = GetEventLogApi();
    const char* name = client->m_name.c_str();
    eventId = 0;
    eventTime = 0;
    // The guard closes the context on every return path below.
    ContextGuard sys{api, api.EvtCreateRenderContext(EvtRenderContextSystem)};
    if (sys.handle == nullptr) {
        KA_LOG_ERROR("EvtCreateRenderContext failed for system context with error %lu\r\n",
                     static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    std::vector<EvtVariant> values;
    if (!Render(api, sys.handle, event, values, false))
        return 0;
    // The record id is stored before any filtering, so even skipped events move KaADReadEvents'
    // stored bookmark id.
    if (values.size() > EvtSystemEventRecordId)
        client->m_renderedRecordId = values[EvtSystemEventRecordId].number;
    if (values.size() > EvtSystemEventID)
        eventId = static_cast<uint32_t>(values[EvtSystemEventID].number);
    // When the creation time cannot be converted, the current time is used, so the mapping still
    // gets a login time.
    if (values.size() > EvtSystemTimeCreated) {
        if (!FileTimeToUnixSeconds(values[EvtSystemTimeCreated].number, eventTime)) {
            KA_LOG_ERROR("Failed to convert FILETIME to SYSTEMTIME\r\n");
            eventTime = static_cast<uint32_t>(time(nullptr));
        }
    }
    // The size test guards the keywords entry; audit failures are failed logons and must not
    // create mappings.
    if (values.size() >= 8 &&
        (values[EvtSystemKeywords].number & EVT_KEYWORD_AUDIT_FAILURE) == EVT_KEYWORD_AUDIT_FAILURE) {
        KA_LOG_VERBOSE("Skipping audit failure event ID %d for DC %s\r\n", static_cast<int>(eventId), name);
        return 0;
    }
    const SecurityLogFormat* row = KaADFindFormat(eventId);
    if (row == nullptr) {
        KA_LOG_VERBOSE("Ignoring event ID %d - no matching format definition for DC %s\r\n",
                       static_cast<int>(eventId), name);
        return 0;
    }
    // Event 540 is only trusted from Exchange servers. It is dropped before the user data is
    // rendered.
    if (eventId == 540 && client->m_type != kestrin::SERVER_TYPE_EXCHANGE)
        return 0;
    ContextGuard userCtx{api, api.EvtCreateRenderContext(EvtRenderContextUser)};
    if (userCtx.handle == nullptr) {
        KA_LOG_ERROR("EvtCreateRenderContext failed for user context with error %lu\r\n",
                     static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    // values is reused: the user data replaces the system properties, and the format row's indexes
    // refer to this second rendering.
    if (!Render(api, userCtx.handle, event, values, true))
        return 0;
    user.clear();
    domain.clear();
    address.clear();
    // Fields missing from the event leave their string empty, which the check below turns into a
    // skip.
    StringAt(values, row->m_userIndex, user);
    StringAt(values, row->m_domainIndex, domain);
    StringAt(values, row->m_addressIndex, address);
    std::string process;
    // Field 9 of a 4624 event names the authentication package; only "kerberos", in any case,
    // moves the address to the field before.
    if (NeedsKerberosAddress(eventId, address) && values.size() > 9 && StringAt(values, 9, process)) {
        Lower(process);
        KA_LOG_VERBOSE("Reading IP from offset for AUTH PKG %s\r\n", process.c_str());
        if (process == "kerberos" && row->m_addressIndex >= 1)
            StringAt(values, row->m_addressIndex - 1, address);
    }
    if (user.empty() || address.empty()) {
        KA_LOG_VERBOSE("Skipping event ID %d from DC %s: %s%s\r\n", static_cast<int>(eventId), name,
                       user.empty() ? "missing username" : "",
                       address.empty() ? (user.empty() ? " and missing IP" : "missing IP") : "");
        return 0;
    }
    KA_LOG_VERBOSE("%s(%d) from %s: %s\\%s %s %s\r\n", row->m_name.c_str(), static_cast<int>(eventId), name,
                   domain.c_str(), user.c_str(), address.c_str(), TimeText(eventTime).c_str());
    return 1;
}

// ---- legacy reading ----------------------------------------------------------------------------------

int KaADReadEventsLegacy(KaADClient* client)
{
    // The legacy reader keeps its place in m_nextRecord, the next record number to read. Returns 0
    // when done or nothing is new, 1 when a later read fails (reconnect), and 2 when the first,
    // seeking read fails.
    IEventLogApi& api = GetEventLogApi();
    const char* name = client->m_name.c_str();
    if (client->m_eventLog == nullptr)
        return -1;
    uint32_t oldest = 0, count = 0;
    api.GetOldestEventLogRecord(client->m_eventLog, oldest);
    api.GetNumberOfEventLogRecords(client->m_eventLog, count);
    // Example: oldest 1000 and count 500 give newest 1499. A kept m_nextRecord of 1500 means
    // nothing is new, while 1501 or 900 falls outside the log and starts over. A count of 0 gives
    // newest 0.
    const uint64_t newest = count != 0 ? static_cast<uint64_t>(oldest) + count - 1 : 0;
    // A kept position outside the log (a cleared log) starts over; one just past the newest
    // record means nothing is new.
    if (client->m_nextRecord != 0 &&
        (client->m_nextRecord < oldest || static_cast<uint64_t>(client->m_nextRecord) > newest + 1)) {
        client->m_nextRecord = 0;
        // The handle's own position is no longer in the log either: seek to the new one.
        client->m_readStarted = 0;
    }
    // Starting over reads only the last KA_AD_INITIAL_EVENTS records, or the whole log when it
    // holds no more.
    if (client->m_nextRecord == 0) {
        client->m_nextRecord = oldest;
        if (count > KA_AD_INITIAL_EVENTS)
            client->m_nextRecord += count - KA_AD_INITIAL_EVENTS;
    }
    if (count == 0 || client->m_nextRecord == 0 || static_cast<uint64_t>(client->m_nextRecord) > newest)
        return 0;

    // m_firstRead lets the error check below treat any failure of the seeking first read as return
    // 2, not 1.
    client->m_firstRead = client->m_readStarted ? 0 : 1;
    // After a (re)connection the handle must seek to m_nextRecord. After that, sequential reads
    // continue from the handle's own position. The flags chosen here hold for every read of this
    // call.
    const uint32_t flags = client->m_readStarted ? (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ)
                                                 : (EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ);
    std::vector<uint8_t> buffer(KA_AD_READ_BUFFER);
    const uint64_t started = GetTickCount64();
    uint32_t records = 0;
    for (;;) {
        uint32_t read = 0, needed = 0;
        if (!api.ReadEventLog(client->m_eventLog, flags, client->m_nextRecord, buffer.data(),
                              KA_AD_READ_BUFFER, read, needed)) {
            uint32_t err = GetLastError();
            // ERROR_HANDLE_EOF after data has been read is the normal end of the log.
            if (err != ERROR_HANDLE_EOF && !client->m_firstRead) {
                KA_LOG_INFO("Read security log event returns false %d for DC %s.\r\n", static_cast<int>(err), name);
                // The position is kept, so the reconnection reads on after it.
                client->m_readStarted = 0;
                return 1;
            }
            if (!client->m_readStarted) {
                KA_LOG_INFO("Read security log event first returns false %d for DC %s.\r\n",
                            static_cast<int>(err), name);
                return 2;
            }
            break;
        }
        if (!client->m_readStarted) {
            KA_LOG_DEBUG("Read security log succeed for DC %s.\r\n", name);
            client->m_readStarted = 1;
        }
        // Each buffer holds whole records back to back; rec.Length steps from one to the next.
        for (uint32_t off = 0; off + sizeof(EVENTLOGRECORD) <= read;) {
            EVENTLOGRECORD rec;
            memcpy(&rec, buffer.data() + off, sizeof rec);
            if (rec.Length < sizeof rec || rec.Length > read - off)
                break;  // a damaged record ends this buffer
            // The position advances per record, even for skipped ones, so each record is handled
            // once.
            client->m_nextRecord = rec.RecordNumber + 1;
            ++records;
            // More than 63 strings is taken as malformed, and audit failures are failed logons;
            // both are skipped but still counted.
            if (rec.NumStrings < 64 && rec.EventType != EVENTLOG_AUDIT_FAILURE) {
                std::vector<const char*> strings;
                const char* s = reinterpret_cast<const char*>(buffer.data() + off + rec.StringOffset);
                const char* end = reinterpret_cast<const char*>(buffer.data() + off + rec.Length);
                // Strings are NUL-terminated and stay inside the record. A string without a
                // terminator ends the list, and the event is parsed with the strings found so far.
                for (uint16_t k = 0; k < rec.NumStrings && rec.StringOffset < rec.Length && s < end; ++k) {
                    const void* z = memchr(s, 0, static_cast<size_t>(end - s));
                    if (z == nullptr)
                        break;
                    strings.push_back(s);
                    s = static_cast<const char*>(z) + 1;
                }
                // Only the low 16 bits of the event id are the event number compared with the
                // format table.
                KaADParseEvent(client, rec.EventID & 0xFFFF, strings, rec.TimeGenerated);
            }
            off += rec.Length;
        }
        if (StopSignalled(client)) {
            KA_LOG_INFO("Session query thread for DC %s is stopped while reading event log.\r\n", name);
            break;
        }
    }
    if (records != 0)
        KA_LOG_DEBUG("Reading %u security logs takes %u ms for DC %s.\r\n", records,
                     static_cast<unsigned>(GetTickCount64() - started), name);
    return 0;
}

// Returns -1 when the format is unknown or the event has too few strings, 0 otherwise. The size
// test against m_highestIndex makes every index of the row valid.
int KaADParseEvent(KaADClient* client, uint32_t eventId, const std::vector<const char*>& strings,
                   uint32_t timeGenerated)
{
    const SecurityLogFormat* row = KaADFindFormat(eventId);
    if (row == nullptr || strings.size() <= row->m_highestIndex)
        return -1;
    std::string user = strings[row->m_userIndex];
    std::string domain = strings[row->m_domainIndex];
    std::string address = strings[row->m_addressIndex];
    // The same Kerberos rule as in KaADRenderEvent, applied to the legacy string list.
    if (NeedsKerberosAddress(eventId, address) && strings.size() > 9) {
        std::string process = strings[9];
        Lower(process);
        KA_LOG_VERBOSE("Reading IP from offset %d for  AUTH PKG %s\r\n", static_cast<int>(row->m_addressIndex) - 1,
                       process.c_str());
        if (process == "kerberos" && row->m_addressIndex >= 1)
            address = strings[row->m_addressIndex - 1];
    }
    if (eventId == 540 && client->m_type != kestrin::SERVER_TYPE_EXCHANGE)
        return 0;
    // The dump of every string is built only at verbose level, since it costs a string per field.
    if (g_debugLevel.load() >= KA_LOG_LEVEL_VERBOSE) {
        KA_LOG_VERBOSE("%s(%d) from %s: #of fields:%d %s\\%s %s %s\r\n", row->m_name.c_str(),
                       static_cast<int>(eventId), client->m_name.c_str(), static_cast<int>(strings.size()),
                       domain.c_str(), user.c_str(), address.c_str(), TimeText(timeGenerated).c_str());
        std::string all;
        for (const char* s : strings)
            all += std::string(s) + ", ";
        KA_LOG_VERBOSE("Event Log: %s\n\r\n", all.c_str());
    }
    KaADAddMapping(address.c_str(), user.c_str(), domain.c_str(), timeGenerated, client->m_index,
                   client->m_secLogThreadId.load());
    return 0;
}

// ---- session query thread ----------------------------------------------------------------------

int KaADSessionThread(KaADClient* client)
{
    // Without its stop event the thread could neither wait out its interval nor be stopped.
    if (!client->m_evStop) {
        KA_LOG_ERROR("Session query thread for DC %s has no stop event; not started.\r\n",
                     client->m_name.c_str());
        return -1;
    }
    // The status is touched only for clients marked with m_sessionStatus, where no security-log
    // thread reports the server.
    client->m_sessionThreadId.store(CurrentThreadId());
    if (client->m_sessionStatus)
        client->SetStatus(kStatusConnecting, false);
    for (;;) {
        KaADQuerySessions(client);
        // A failed wait counts as a time-out; the stop event alone ends the thread.
        if (client->m_evStop->Wait(client->m_sessionInterval) == WAIT_OBJECT_0) {
            KA_LOG_INFO("Session query thread for DC %s is stopped.\r\n", client->m_name.c_str());
            return 0;
        }
    }
}

// Walks the server's sessions page by page and adds a mapping per session with a user, the domain
// being the client's NetBIOS domain and the time 0, meaning now. Always returns 0. A failure sets
// the status to Connecting with the error text.
int KaADQuerySessions(KaADClient* client)
{
    const char* name = client->m_name.c_str();
    // The resume handle carries NetSessionEnum's position from one page to the next.
    uint32_t resume = 0;
    uint32_t walked = 0;
    for (;;) {
        SessionBuffer buffer;
        uint32_t rc = GetNetSessions().NetSessionEnum(client->m_address, buffer, resume);
        if (rc != NERR_Success && rc != ERROR_MORE_DATA) {
            const std::string msg = FormatErrorMessage(rc);
            KA_LOG_ERROR("Query session for DC %s error - %s\r\n", name, msg.c_str());
            const std::string status = std::string(kStatusConnecting) + " (" + msg + ")";
            // The error status is posted only when it changes, so a server that keeps failing is
            // not re-posted every interval.
            if (client->m_sessionStatus && client->m_status != status)
                client->SetStatus(status, true);
            return 0;
        }
        if (buffer.present || buffer.entriesRead != 0) {
            KA_LOG_DEBUG("Reading server sessions from %s...\n", name);
            // Entries counted without a buffer are logged as an access violation and skipped.
            if (!buffer.present) {
                KA_LOG_ERROR("Poll DC access violation\r\n");
            } else {
                for (const SessionInfo10& session : buffer.entries) {
                    // The names as they fit 128-byte buffers, cut between characters.
                    std::string user = session.userName, clientName = session.clientName;
                    // Example: a 200-byte name is cut to at most 127 bytes, ending on a whole
                    // UTF-8 character.
                    CutUtf8(user, kSessionNameBytes - 1);
                    CutUtf8(clientName, kSessionNameBytes - 1);
                    ++walked;
                    KA_LOG_DEBUG("Server Session: %s %s\n", user.c_str(), clientName.c_str());
                    if (user.empty())
                        continue;
                    const char* address = clientName.c_str();
                    // Client names may start with "\\"; the mapping wants the bare address or
                    // name.
                    if (address[0] == '\\' && address[1] == '\\')
                        address += 2;
                    KaADAddMapping(address, user.c_str(), client->m_netbiosDomain.c_str(), 0, client->m_index,
                                   client->m_secLogThreadId.load());
                }
            }
            KA_LOG_DEBUG("Reading %u sessions from %s done!\n", walked, name);
        }
        // ERROR_MORE_DATA means more pages follow with the updated resume handle.
        if (rc != ERROR_MORE_DATA)
            break;
        // A server with many sessions takes many calls: a stop is seen between two of them.
        if (StopSignalled(client)) {
            KA_LOG_INFO("Session query for DC %s is stopped after %u sessions.\r\n", name, walked);
            return 0;
        }
    }
    // Where no security-log thread reports the server, the session query does.
    if (client->m_sessionStatus && client->m_status != kStatusConnected)
        client->SetStatus(kStatusConnected, true);
    return 0;
}

