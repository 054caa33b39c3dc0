/*
 * Builds log batches. A CMsgLogs holds a fixed body buffer for debug lines or event entries,
 * framed for events by an XML header and a trailer with the current time, or one heap copy of a
 * forwarded XML API body. Init starts the body, Append adds texts until the buffer cannot also
 * hold the trailer, and Compose finishes the body and turns it into a post message. Event
 * composers validate and escape attributes and queue one entry line through the log object. The
 * log thread keeps one current batch per type in g_currentBatch and hands it to the link at the
 * end of a drain.
 */
#include "common/runtime/MsgLogs.h"

#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/KaLogLink.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_user_msg.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

const char kEventLogsHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event_logs>\n";
constexpr uint32_t kPostDrains = 10;  // a batch that is not full is offered on its tenth drain

int Now() { return static_cast<int>(time(nullptr)); }

}  // namespace

// nothrow new: an allocation failure gives null, which KaLogBatchAppend checks, instead of
// throwing.
CMsgLogs* CMsgLogs::CreateInstance() { return new (std::nothrow) CMsgLogs; }

int CMsgLogs::Init(qrv_alloc_stats* stats, uint32_t type)
{
    if (!stats) {
        KA_LOG_ERROR("pap assertion failed with error %d!\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    m_alloc = stats;
    m_msg = qrv_user_msg_construct(stats);
    if (!m_msg) {
        KA_LOG_ERROR("m_msg assertion failed with error %d!\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    m_type = type;
    m_header.clear();
    m_trailer.clear();
    // Only event batches get a header and trailer; debug and XML API batches start with an empty
    // body.
    if (type == MSG_LOGS_EVENT) {
        m_header = kEventLogsHeader;
        // The trailer is built now so that Append's room check counts its size; Compose rebuilds
        // it with the time of sending.
        BuildTrailer();
    }
    // The header is copied without its NUL; m_bodyLen marks where the next text is written.
    memcpy(m_body, m_header.data(), m_header.size());
    m_bodyLen = static_cast<uint32_t>(m_header.size());
    return 0;
}

void CMsgLogs::BuildTrailer()
{
    char now[64];
    snprintf(now, sizeof(now), "\t<now>%d</now>\n", Now());
    m_trailer = std::string(now) + "</event_logs>\n";
}

void CMsgLogs::Reset()
{
    if (m_msg) {
        qrv_user_msg_destruct(m_msg);
        m_msg = nullptr;
    }
    if (m_xmlapiBody) {
        // Freed with m_bodyLen, which for type 2 is the size Append allocated.
        qrv_free(m_alloc, m_xmlapiBody, m_bodyLen);
        m_xmlapiBody = nullptr;
    }
    m_alloc = nullptr;
}

void CMsgLogs::Destroy()
{
    Reset();
    delete this;
}

bool CMsgLogs::Release()
{
    // fetch_sub returns the count before the decrement, so only the caller that takes it from 1 to
    // 0 destroys the batch.
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return false;
    Destroy();
    return true;
}

const char* CMsgLogs::GetBody() const
{
    return m_type == MSG_LOGS_XMLAPI ? m_xmlapiBody : m_body;
}

int CMsgLogs::Append(const char* text, uint32_t length)
{
    if (m_type == MSG_LOGS_XMLAPI) {
        if (m_xmlapiBody) {
            KA_LOG_ERROR("m_xmlapiBody == NULL assertion failed with error %d!\r\n",
                         static_cast<int>(kestrin::GetLastError()));
            return -1;
        }
        // length counts the NUL, so 0 holds no text. The copy takes length-1 bytes and writes the
        // NUL itself: length 6 copies 5 bytes.
        if (length == 0)
            return -1;
        m_xmlapiBody = static_cast<char*>(qrv_malloc(m_alloc, length));
        if (!m_xmlapiBody)
            return -1;
        memcpy(m_xmlapiBody, text, length - 1);
        m_xmlapiBody[length - 1] = '\0';
        m_bodyLen = length;
        ++m_logCount;
        return 0;
    }
    if (length == 0)
        return 0;
    // Room is kept for the trailer and one NUL, since the text's own NUL is counted but never
    // stored. Example: body 7900, trailer 40, length 60 gives 8000 and passes; 59 bytes are stored
    // (7959), and Compose later adds 40 plus a NUL to reach 8000.
    if (static_cast<size_t>(m_bodyLen) + m_trailer.size() + length > kBodySize)
        return -1;  // full
    size_t textLen = length - 1;
    // A trailing CR LF becomes one LF: textLen-2 bytes plus '\n', advancing by textLen-1. Example:
    // "ab\r\n" (length 5) stores "ab\n", 3 bytes.
    if (textLen >= 2 && text[textLen - 2] == '\r' && text[textLen - 1] == '\n') {
        memcpy(m_body + m_bodyLen, text, textLen - 2);
        m_body[m_bodyLen + textLen - 2] = '\n';
        m_bodyLen += static_cast<uint32_t>(textLen - 1);
    } else {
        memcpy(m_body + m_bodyLen, text, textLen);
        m_bodyLen += static_cast<uint32_t>(textLen);
    }
    ++m_logCount;
    return 0;
}

int CMsgLogs::Compose()
{
    // Happens when Init never ran or failed, or after Reset.
    if (!m_msg)
        return QRV_USER_MSG_ERR_NO_MSG;
    if (m_type != MSG_LOGS_XMLAPI) {
        if (m_type == MSG_LOGS_EVENT)
            BuildTrailer();
        // Append holds room for the trailer and the NUL; the time's width cannot shrink it.
        size_t room = kBodySize - m_bodyLen;
        // Normally the whole trailer fits. If it does not, the trailer is cut so that one byte
        // stays for the NUL.
        size_t n = m_trailer.size() < room ? m_trailer.size() : room - 1;
        memcpy(m_body + m_bodyLen, m_trailer.data(), n);
        m_bodyLen += static_cast<uint32_t>(n);
        // The NUL is counted in m_bodyLen, so the message's body length includes it.
        m_body[m_bodyLen++] = '\0';
    }
    qrv_user_msg_set_op(m_msg, QRV_USER_MSG_OP_POST);
    switch (m_type) {
    case MSG_LOGS_EVENT:
        qrv_user_msg_set_cmd(m_msg, QRV_USER_MSG_CMD_EVENT_LOG);
        qrv_user_msg_set_is_xml(m_msg, 1);
        m_msg->body = m_body;
        break;
    case MSG_LOGS_DEBUG:
        qrv_user_msg_set_cmd(m_msg, QRV_USER_MSG_CMD_DEBUG_LOG);
        qrv_user_msg_set_is_xml(m_msg, 0);
        m_msg->body = m_body;
        break;
    default:
        qrv_user_msg_set_cmd(m_msg, QRV_USER_MSG_CMD_XML_DATA);
        qrv_user_msg_set_is_xml(m_msg, 1);
        m_msg->body = m_xmlapiBody;
        break;
    }
    // For type 2 this is the allocated length, including the NUL that Append wrote.
    m_msg->body_len = m_bodyLen;
    qrv_user_msg_set_status(m_msg, 1);
    int r = qrv_user_msg_msgdb_to_msg(m_msg);
    if (r != 0)
        KA_LOG_ERROR("Failed to compose log msg with %d logs. error %d\r\n",
                     static_cast<int>(m_logCount), r);
    return r;
}

// ---- event entries ----

void LogEvent(const char* attributes)
{
    KA_LOG_DEBUG("Event: %s\r\n", attributes);
    CKaLog* log = g_pKaLog;
    if (!log)
        return;
    char entry[KA_LOG_LINE_SIZE];
    // The entry is formatted into one queue slot's size. A truncated entry is dropped whole rather
    // than queued as a cut-off XML element.
    int n = snprintf(entry, sizeof(entry), "\t<entry time=\"%d\" %s/>\n", Now(), attributes);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(entry))
        return;  // does not fit a queue slot
    log->QueueEvent(entry);
}

namespace {

// Builds name="value" pairs (values escaped) after the type and queues the entry.
void ComposeEvent(const char* type, std::initializer_list<std::pair<const char*, const char*>> attrs)
{
    // An entry that holds text XML does not allow would make the whole batch unreadable: it is
    // refused and logged instead.
    bool writable = qrv_xml_text_valid(type ? type : "") != 0;
    for (const auto& [name, value] : attrs)
        writable = writable && qrv_xml_text_valid(value ? value : "");
    if (!writable) {
        KA_LOG_ERROR("Event of type %s refused: a value is not UTF-8 text XML allows\r\n",
                     type ? type : "");
        return;
    }
    // Attribute names are literals supplied by the composers below; only the type and the values
    // are escaped.
    std::string text = "type=\"" + qrv_xml_escape_str(type ? type : "") + "\"";
    for (const auto& [name, value] : attrs)
        text += std::string(" ") + name + "=\"" + qrv_xml_escape_str(value ? value : "") + "\"";
    // A recursive mutex, so a thread that already holds g_logCs can emit an event without
    // deadlocking.
    std::lock_guard<std::recursive_mutex> lock(g_logCs);
    LogEvent(text.c_str());
}

}  // namespace

void LogEventDiscoverDC(const char* name, const char* address)
{
    ComposeEvent("discover domain controller", {{"name", name}, {"address", address}});
}

void LogEventServiceStatus(const char* status)
{
    ComposeEvent("service status", {{"status", status}});
}

void LogEventDeviceConnection(const char* name, const char* status)
{
    ComposeEvent("device connection", {{"name", name}, {"status", status}});
}

void LogEventServerStatus(const char* name, const char* status)
{
    ComposeEvent("server status", {{"name", name}, {"status", status}});
}

void LogEventXmlApiConnection(const char* name, const char* status)
{
    ComposeEvent("XML API connection", {{"name", name}, {"status", status}});
}

// Queues an entry whose only attribute is the type.
void LogEventPost(const char* type) { ComposeEvent(type, {}); }

// ---- the log thread's batches (see KaLogLink.h) ----

namespace {

qrv_alloc_stats g_logBatchStats;
// The batch being filled for each type; touched only by the log thread.
CMsgLogs* g_currentBatch[2] = {nullptr, nullptr};

}  // namespace

qrv_alloc_stats* KaLogBatchStats() { return &g_logBatchStats; }

int KaLogBatchAppend(KaLogBatchType type, const char* text, uint32_t length)
{
    // The type indexes the two-slot array. A reference lets the code below create or clear the
    // slot in place.
    CMsgLogs*& pLogs = g_currentBatch[type];
    if (!pLogs) {
        pLogs = CMsgLogs::CreateInstance();
        // A batch that fails Init is destroyed and the slot cleared, so the next append starts
        // again from creation.
        if (!pLogs || pLogs->Init(&g_logBatchStats, type) != 0) {
            if (!pLogs)
                kestrin::SetLastError(kestrin::ERROR_NOT_ENOUGH_MEMORY);
            KA_LOG_ERROR("pLogs assertion failed with error %d!\r\n",
                         static_cast<int>(kestrin::GetLastError()));
            if (pLogs)
                pLogs->Destroy();
            pLogs = nullptr;
            return -1;
        }
    }
    // Results are -1 when a batch could not be created, 1 when the text did not fit the current
    // batch, and 0 when the text was appended.
    return pLogs->Append(text, length) == 0 ? 0 : 1;
}

void KaLogBatchEndDrain(KaLogBatchType type, bool full)
{
    CMsgLogs*& pLogs = g_currentBatch[type];
    if (!pLogs)
        return;
    // The count grows on every drain, even one that appended nothing, so a partly filled batch is
    // offered by its tenth drain.
    ++pLogs->m_drainCount;
    if (!full && pLogs->m_drainCount < kPostDrains)
        return;
    CKaLogLink* link = g_pLogLink.load();
    // When there is no link or the link refuses the batch, the slot keeps the batch and the next
    // drain offers it again.
    if (link && link->SendLogs(pLogs) == 0)
        pLogs = nullptr;  // the link holds it now
}

void KaLogBatchDiscard()
{
    // These batches never reached the link, hold no references and are destroyed directly.
    for (CMsgLogs*& pLogs : g_currentBatch) {
        if (pLogs)
            pLogs->Destroy();
        pLogs = nullptr;
    }
}
