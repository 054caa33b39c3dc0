// The firewall link at run time: posting operations, the listening thread with its slot table
// and fan-out, and the thread of each connection.
#include "KaService/DevLink/DeviceThread.h"

#include "KaService/Service/Acl.h"
#include "KaService/MappingTable/MsgUids.h"
#include "KaService/Service/ServiceGlobals.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_ssl.h"
#include "common/runtime/qrv_thread_pool.h"
#include "common/runtime/qrv_user_msg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kDebugLogShedServerQueue = 128;  // server-queue items above which debug logs go
constexpr uint32_t kDebugLogShedClientQueue = 64;   // connection-queue items above which they go
constexpr uint32_t kPacedQueueBacklog = DEV_CLIENT_QUEUE_SIZE / 2;  // above it: no pause between items
// Bytes a job may have handed over to a connection and not yet written before it waits.
constexpr size_t kHandOverBytes = 1u << 20;
// Largest run of handed-over frames joined for one write.
constexpr size_t kHandOverJoinBytes = 64u << 10;

void AddItemRef(const DevQueueItem& item)
{
    switch (item.m_type) {
    case DEV_ITEM_UIDS: static_cast<CMsgUids*>(item.m_object)->AddRef(); break;
    case DEV_ITEM_LOGS: static_cast<CMsgLogs*>(item.m_object)->AddRef(); break;
    case DEV_ITEM_DEBUG_LEVEL: break;
    default: static_cast<CStrPairUpdate*>(item.m_object)->AddRef(); break;
    }
}

// Reads of the first frame: the header already read is served first, then the stream.
struct FirstFrameSource {
    SSL* ssl;
    const uint8_t* head;
    int headLeft;
};

int FirstFrameReadn(void* ctx, void* buffer, int n)
{
    auto* src = static_cast<FirstFrameSource*>(ctx);
    int done = 0;
    if (src->headLeft > 0) {
        done = std::min(n, src->headLeft);
        std::memcpy(buffer, src->head, static_cast<size_t>(done));
        src->head += done;
        src->headLeft -= done;
    }
    if (done == n)
        return n;
    const int r = qrv_ssl_readn(src->ssl, static_cast<char*>(buffer) + done, n - done);
    return r < 0 ? r : done + r;
}

}  // namespace

void DevQueueItemRelease(const DevQueueItem& item)
{
    switch (item.m_type) {
    case DEV_ITEM_UIDS: static_cast<CMsgUids*>(item.m_object)->Release(); break;
    case DEV_ITEM_LOGS: static_cast<CMsgLogs*>(item.m_object)->Release(); break;
    case DEV_ITEM_DEBUG_LEVEL: break;
    default: static_cast<CStrPairUpdate*>(item.m_object)->Release(); break;
    }
}

bool DevQueueItemCoveredByTable(const DevQueueItem& item)
{
    if (item.m_type == DEV_ITEM_UIDS)
        return true;
    if (item.m_type != DEV_ITEM_LOGS)
        return false;
    return static_cast<const CMsgLogs*>(item.m_object)->GetType() != MSG_LOGS_EVENT;
}

// ---------------------------------------------------------------------------------------------
// Posting operations

int CDevLink::SendUids(CMsgUids* msg)
{
    if (msg == nullptr)
        return -1;
    const int adds = msg->GetAddCount();
    const int dels = msg->GetDelCount();
    msg->AddRef();
    const int rc = PostItem(DEV_ITEM_UIDS, msg);
    if (rc == -1) {
        // The caller keeps the message and posts it again later: a mapping change is never
        // dropped for a full queue.
        KA_LOG_ERROR("Server queue send error %d for uids\r\n", rc);
        msg->DropRef();
        return -1;
    }
    KA_LOG_DEBUG("update uids is sent. %d add %d del.\r\n", adds, dels);
    return rc;
}

int CDevLink::SendServerStatus(CStrPairUpdate* pair)
{
    if (pair == nullptr)
        return -1;
    {
        std::lock_guard<kestrin::CriticalSection> hold(m_statusLock);
        if (pair->m_second.find("Disconnected") != std::string::npos)
            m_statusMap.erase(pair->m_first);
        else
            m_statusMap[pair->m_first] = pair->m_second;
    }
    return PostPair(DEV_ITEM_SERVER_STATUS, pair, "Server queue send error %d server status\r\n");
}

int CDevLink::PostPair(uint8_t type, CStrPairUpdate* pair, const char* fullText)
{
    if (pair == nullptr)
        return -1;
    pair->AddRef();
    const int rc = PostItem(type, pair);
    if (rc == -1) {
        KA_LOG_ERROR(fullText, rc);
        pair->Release();
    }
    return rc;
}

int CDevLink::SendSourceStatus(CStrPairUpdate* pair)
{
    return PostPair(DEV_ITEM_SOURCE_STATUS, pair, "Server queue send error %d source status\r\n");
}

int CDevLink::SendDomainMap(CStrPairUpdate* pair)
{
    return PostPair(DEV_ITEM_DOMAIN_MAP, pair, "Server queue send error %d for domain map\r\n");
}

int CDevLink::SendLogs(CMsgLogs* pLogs)
{
    // Without a server queue the batch is not taken: it stays its maker's, to free or offer again.
    if (pLogs == nullptr)
        return 0;
    if (!HasServerQueue())
        return -1;
    if (pLogs->GetType() == MSG_LOGS_DEBUG && GetServerQueueCount() > kDebugLogShedServerQueue) {
        pLogs->Destroy();
        return 0;
    }
    pLogs->Compose();
    pLogs->AddRef();
    if (PostItem(DEV_ITEM_LOGS, pLogs) == -1) {
        KA_LOG_ERROR("Server queue send error %d for debug log\r\n", -1);
        pLogs->Release();
    }
    return 0;
}

int CDevLink::SendDebugLevel(uint32_t level)
{
    const int rc = PostItem(DEV_ITEM_DEBUG_LEVEL, reinterpret_cast<void*>(static_cast<uintptr_t>(level)));
    if (rc == -1)
        KA_LOG_ERROR("Server queue send error %d for debug level update\r\n", rc);
    return rc;
}

int CDevLink::SendDeviceStatus(DeviceThreadInfo* console, DeviceThreadInfo* device, int code)
{
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (!KA_CHECK(pair))
        return -1;
    const char* status = code == 1 ? "Connecting..." : code == 2 ? "Connected" : code == 4 ? "Disconnected"
                                                                                          : "Unknown";
    pair->m_first = device->DisplayName();
    pair->m_second = status;
    if (!device->m_isLocal)
        LogEventDeviceConnection(device->m_peer.c_str(), status);
    // Like every other item, a status that finds the console's queue full waits in its backlog.
    pair->AddRef();
    GiveItem(console, DevQueueItem{DEV_ITEM_DEVICE_STATUS, pair});
    pair->Release();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Listening thread

void CDevLink::ItemAddRef(const LinkQueueItem& item)
{
    AddItemRef(item);
}

void CDevLink::ItemRelease(const LinkQueueItem& item)
{
    DevQueueItemRelease(item);
}

bool CDevLink::SkipItem(TlsLinkConnection* t, const LinkQueueItem& item)
{
    return static_cast<DeviceThreadInfo*>(t)->m_outOfDate.load() != 0 && DevQueueItemCoveredByTable(item);
}

bool CDevLink::BacklogFull(TlsLinkConnection* t, const LinkQueueItem& item)
{
    MarkOutOfDate(static_cast<DeviceThreadInfo*>(t));
    if (!DevQueueItemCoveredByTable(item))
        return false;
    DevQueueItemRelease(item);
    return true;
}

void CDevLink::MarkOutOfDate(DeviceThreadInfo* t)
{
    KA_LOG_WARN("Device thread %d is %u items behind: its updates are dropped and it gets the full "
                "table again\r\n",
                t->m_slot, static_cast<unsigned>(t->m_backlog.size() + t->m_clientQueue->Count()));
    std::deque<DevQueueItem> kept;
    for (const DevQueueItem& waiting : t->m_backlog) {
        if (DevQueueItemCoveredByTable(waiting))
            DevQueueItemRelease(waiting);
        else
            kept.push_back(waiting);
    }
    t->m_backlog.swap(kept);
    t->m_hasBacklog = !t->m_backlog.empty();
    t->m_outOfDate = 1;
}

void CDevLink::HandServerItem(const DevQueueItem& item)
{
    switch (item.m_type) {
    case DEV_ITEM_SERVER_STATUS:
    case DEV_ITEM_SOURCE_STATUS:
    case DEV_ITEM_DEBUG_LEVEL:
        if (TlsLinkConnection* console = Console())
            GiveItem(console, item);
        break;
    case DEV_ITEM_LOGS: {
        const CMsgLogs* logs = static_cast<const CMsgLogs*>(item.m_object);
        for (uint32_t i = 0; i < HighWater(); ++i) {
            DeviceThreadInfo* t = static_cast<DeviceThreadInfo*>(Slot(i));
            if (t == nullptr || !t->m_ready.load())
                continue;
            if (logs->GetType() == MSG_LOGS_DEBUG &&
                (!t->m_receiveLog.load() || t->m_getAllJob.load() != 0 || !t->m_backlog.empty() ||
                 t->m_clientQueue->Count() > kDebugLogShedClientQueue))
                continue;
            if (logs->GetType() == MSG_LOGS_EVENT && !t->m_receiveLog.load())
                continue;
            GiveItem(t, item);
        }
        break;
    }
    default:
        for (uint32_t i = 0; i < HighWater(); ++i) {
            TlsLinkConnection* t = Slot(i);
            if (t != nullptr && t->m_ready.load())
                GiveItem(t, item);
        }
        break;
    }
    DevQueueItemRelease(item);
}

bool CDevLink::AdmitPeer(const sockaddr_storage& peer, const std::string& display)
{
    const bool isConsole = display.compare(0, 12, "127.0.0.1 : ") == 0;
    if (!isConsole && CheckAcl(reinterpret_cast<const sockaddr*>(&peer)) == 0) {
        KA_LOG_INFO("New connection %s is denied by access control list.\r\n", display.c_str());
        return false;
    }
    KA_LOG_INFO("New connection %s.\r\n", display.c_str());
    return true;
}

TlsLinkConnection* CDevLink::MakeConnection()
{
    DeviceThreadInfo* tInfo = DeviceThreadInfo::CreateInstance(this);
    if (!KA_CHECK(tInfo))
        return nullptr;
    if (tInfo->Init(m_host->GetAllocStats()) != 0) {
        KA_LOG_ERROR("Thread info init error!!!!\r\n");
        delete tInfo;
        return nullptr;
    }
    return tInfo;
}

void CDevLink::RunConnection(TlsLinkConnection* t)
{
    DeviceThread(static_cast<DeviceThreadInfo*>(t));
}

void CDevLink::ConnectionAdded(TlsLinkConnection* t)
{
    // A local peer becomes the console only once its thread has checked it (ExtraEvent):
    // until then it is announced to the console like any other connection.
    if (TlsLinkConnection* console = Console())
        SendDeviceStatus(static_cast<DeviceThreadInfo*>(console), static_cast<DeviceThreadInfo*>(t), 2);
}

void CDevLink::ExtraEvent()
{
    for (uint32_t i = 0; i < HighWater(); ++i) {
        DeviceThreadInfo* t = static_cast<DeviceThreadInfo*>(Slot(i));
        int checked = 1;
        if (t == nullptr || SlotDone(i) || !t->m_consoleChecked.compare_exchange_strong(checked, 2))
            continue;
        SetConsoleSlot(t->m_slot);
        ReplayToConsole(t);
    }
}

void CDevLink::ReplayToConsole(DeviceThreadInfo* console)
{
    for (uint32_t i = 0; i < HighWater(); ++i) {
        if (Slot(i) != nullptr)
            SendDeviceStatus(console, static_cast<DeviceThreadInfo*>(Slot(i)), 2);
    }
    {
        std::lock_guard<kestrin::CriticalSection> hold(m_statusLock);
        const auto copy = m_statusMap;
        for (const auto& [name, status] : copy) {
            CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
            if (!KA_CHECK(pair))
                return;
            pair->m_first = name;
            pair->m_second = status;
            SendServerStatus(pair);
        }
    }
    m_host->RefreshStatuses();
}

// Waits for a connection's full-table job to end after its stop event was set.
static void WaitGetAllJob(DeviceThreadInfo* tInfo, qrv_thread_pool* pool, bool stopping)
{
    const uint32_t job = tInfo->m_getAllJob.load();
    if (job == 0)
        return;
    if (pool != nullptr && qrv_thread_pool_cancel_job(pool, job) == 0) {
        tInfo->m_getAllJob = 0;
        KA_LOG_INFO("Get-all for device thread %d canceled.\r\n", tInfo->m_slot);
        return;
    }
    tInfo->evStop->Set();
    tInfo->CloseOut();
    // The job never writes to the session itself: it polls the stop event between buckets and
    // gives up handing messages over once the connection is closed, so this wait ends; the
    // context must outlive the job.
    for (uint32_t secs = 1; tInfo->m_getAllJob.load() != 0; ++secs) {
        kestrin::Sleep(100);
        if (secs % 600 == 0)
            KA_LOG_WARN("Get-all for device thread %d hasn't finished in 60 sec.\r\n", tInfo->m_slot);
    }
    if (stopping)
        KA_LOG_INFO("Get-all for device thread %d stoped.\r\n", tInfo->m_slot);
    else
        KA_LOG_INFO("Get-all for device thread %d stopped.\r\n", tInfo->m_slot);
}

void CDevLink::ConnectionEnding(TlsLinkConnection* t)
{
    if (TlsLinkConnection* console = Console())
        SendDeviceStatus(static_cast<DeviceThreadInfo*>(console), static_cast<DeviceThreadInfo*>(t), 4);
    WaitGetAllJob(static_cast<DeviceThreadInfo*>(t), m_host->GetSvcPool(), false);
}

void CDevLink::InterruptConnection(TlsLinkConnection* t)
{
    static_cast<DeviceThreadInfo*>(t)->CloseOut();
}

void CDevLink::StopConnectionJobs(TlsLinkConnection* t)
{
    WaitGetAllJob(static_cast<DeviceThreadInfo*>(t), m_host->GetSvcPool(), true);
}

void CDevLink::FreeConnection(TlsLinkConnection* t)
{
    m_host->ConnectionEnded(t->m_slot);
    DeviceThreadInfo* tInfo = static_cast<DeviceThreadInfo*>(t);
    tInfo->Cleanup();
    delete tInfo;
}

// ---------------------------------------------------------------------------------------------
// Connection context

DeviceThreadInfo* DeviceThreadInfo::CreateInstance(CDevLink* link)
{
    DeviceThreadInfo* t = new (std::nothrow) DeviceThreadInfo();
    if (t != nullptr)
        t->m_link = link;
    return t;
}

DeviceThreadInfo::~DeviceThreadInfo()
{
    Cleanup();
}

int DeviceThreadInfo::Init(qrv_alloc_stats* stats)
{
    if (InitQueue() != 0)
        return -1;
    alloc = stats;
    inMsg = qrv_user_msg_construct(alloc);
    if (!KA_CHECK(inMsg))
        return -1;
    outMsg = qrv_user_msg_construct(alloc);
    if (!KA_CHECK(outMsg))
        return -1;
    evOut = kestrin::Event::Create(true, false);
    if (!KA_CHECK(evOut))
        return -1;
    return 0;
}

void DeviceThreadInfo::Cleanup()
{
    // The connection's thread has ended (or never ran): the session is nobody's any more.
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(m_outLock);
        m_outFrames.clear();
        m_outBytes = 0;
        m_outClosed = true;
    }
    if (m_sock >= 0) {
        close(m_sock);
        m_sock = -1;
    }
    m_thread.reset();
    if (m_clientQueue) {
        DevQueueItem item;
        uint32_t len = sizeof(item);
        while (m_clientQueue->Pop(&item, len) == 0) {
            DevQueueItemRelease(item);
            len = sizeof(item);
        }
        m_clientQueue.reset();
    }
    sem.reset();
    if (inMsg != nullptr) {
        qrv_user_msg_destruct(inMsg);
        inMsg = nullptr;
    }
    if (outMsg != nullptr) {
        qrv_user_msg_destruct(outMsg);
        outMsg = nullptr;
    }
}

int DeviceThreadInfo::WriteMsg(qrv_user_msg* msg)
{
    if (std::this_thread::get_id() != m_threadId) {
        std::string frame;
        if (qrv_user_msg_encode(msg, frame) != 0)
            return -1;
        return HandOver(std::move(frame));
    }
    if (m_ssl == nullptr || m_broken.load())
        return 0;
    const int rc = qrv_user_msg_write(m_ssl, msg);
    if (rc != 0) {
        // A frame may be half written: the stream can never be read in step again.
        m_broken = true;
        evStop->Set();
    }
    return rc;
}

int DeviceThreadInfo::HandOver(std::string frame)
{
    const bool marker = frame.empty();
    std::unique_lock<std::mutex> hold(m_outLock);
    // A job waits while a good deal is handed over and not yet written, so a slow peer holds
    // the table walk back instead of the agent's memory growing.
    while (!marker && !m_outClosed && m_outBytes >= kHandOverBytes) {
        if (evStop->IsSet())
            return -1;
        m_outRoom.wait_for(hold, std::chrono::milliseconds(100));
    }
    if (m_outClosed)
        return -1;
    m_outBytes += frame.size();
    // A frame joins the one still waiting before it when both fit one write: the connection
    // thread then writes a table's frames a batch at a time, the same bytes in the same records.
    if (!marker && !m_outFrames.empty() && !m_outFrames.back().empty() &&
        m_outFrames.back().size() + frame.size() <= kHandOverJoinBytes) {
        m_outFrames.back().append(frame);
        return 0;  // evOut is set while any frame waits
    }
    const bool wasEmpty = m_outFrames.empty();
    m_outFrames.push_back(std::move(frame));
    if (wasEmpty)
        evOut->Set();
    return 0;
}

void DeviceThreadInfo::CloseOut()
{
    {
        std::lock_guard<std::mutex> hold(m_outLock);
        m_outClosed = true;
    }
    m_outRoom.notify_all();
}

void DeviceThreadInfo::WriteOneFrame()
{
    std::string frame;
    {
        std::lock_guard<std::mutex> hold(m_outLock);
        if (m_outFrames.empty()) {
            evOut->Reset();
            return;
        }
        frame = std::move(m_outFrames.front());
        m_outFrames.pop_front();
        m_outBytes -= frame.size();
        if (m_outFrames.empty())
            evOut->Reset();
    }
    m_outRoom.notify_all();
    if (frame.empty()) {
        // The end of a table send: the queue is taken again.
        if (m_tableSends > 0)
            --m_tableSends;
        return;
    }
    if (m_ssl == nullptr || m_broken.load())
        return;
    const int n = qrv_ssl_writen(m_ssl, frame.data(), static_cast<int>(frame.size()));
    if (n != static_cast<int>(frame.size())) {
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, n < 0 ? n : -1);
        m_broken = true;
        evStop->Set();
    }
}

void DeviceThreadInfo::ResyncIfOutOfDate()
{
    // While a table is still being sent the resend waits for its end; a job that has handed
    // over its end but not yet finished is waited for too.
    if (m_outOfDate.load() == 0 || m_tableSends != 0 || m_getAllJob.load() != 0 || !m_ready.load())
        return;
    m_outOfDate = 0;
    // Items queued before the table walk starts are older than the table: their updates are
    // dropped as they come out. Everything the listening thread hands on from here on is kept.
    m_staleItems = m_clientQueue->Count();
    KA_LOG_INFO("Device thread %d missed updates: it gets the full table again\r\n", m_slot);
    HandleGetAll();
    if (m_tableSends == 0)
        m_outOfDate = 1;  // no job could be queued: tried again at the next wake
}

int DeviceThreadInfo::SendOutMessage()
{
    const int rc = qrv_user_msg_msgdb_to_msg(outMsg);
    if (rc != 0) {
        KA_LOG_ERROR("Device thread %d failed to compose msg. error %d\r\n", m_slot, rc);
        return rc;
    }
    return WriteMsg(outMsg);
}

void DeviceThreadInfo::AnswerVersion()
{
    m_version = QRV_USER_MSG_VERSION;
    qrv_user_msg_reset(outMsg);
    qrv_user_msg_set_hdr_type(outMsg, QRV_USER_MSG_TYPE_VERSION_REPLY);
    KA_LOG_DEBUG("Device thread %d reply ver 5 msg with max ver 5, msg type %d\r\n", m_slot,
                 QRV_USER_MSG_TYPE_VERSION_REPLY);
    WriteMsg(outMsg);
    qrv_user_msg_set_hdr_type(outMsg, QRV_USER_MSG_TYPE);
}

int DeviceThreadInfo::NegotiateVersion()
{
    // The first frame is read whole (its header, then what the header announces), so a frame
    // that arrives in pieces, or with another behind it, keeps the stream in step.
    uint8_t head[QRV_USER_MSG_HDR_SIZE];
    const int r = qrv_ssl_readn(m_ssl, head, sizeof(head));
    if (r <= 0) {
        KA_LOG_ERROR("Device thread %d SSL read error: %d-%d!\r\n", m_slot, r, errno);
        return -1;
    }
    if (r < static_cast<int>(sizeof(head))) {
        KA_LOG_WARN("Device thread %d read size %d error!\r\n", m_slot, r);
        return -1;
    }
    qrv_user_msg_hdr hdr;
    qrv_user_msg_hdr_decode(head, &hdr);
    if (hdr.version == QRV_USER_MSG_VERSION) {
        m_version = QRV_USER_MSG_VERSION;
        FirstFrameSource src{m_ssl, head, static_cast<int>(sizeof(head))};
        const int rc = qrv_user_msg_read_from(inMsg, FirstFrameReadn, &src);
        if (rc != 0)
            return rc;
        // Whatever it asked, the first version-5 message is answered with the status.
        inMsg->op = QRV_USER_MSG_OP_GET;
        inMsg->cmd = QRV_USER_MSG_CMD_STATUS;
        DispatchMessage();
        return 0;
    }
    if (hdr.version == 3 && hdr.max_version == QRV_USER_MSG_VERSION)
        KA_LOG_DEBUG("Device thread %d recv ver 3 msg with max ver 5, msg type %d\r\n", m_slot, hdr.type);
    // Skip the rest of the older frame so the next read starts at a frame boundary.
    if (hdr.msglen > QRV_USER_MSG_MAX_LEN) {
        KA_LOG_WARN("Device thread %d read size %d error!\r\n", m_slot, static_cast<int>(hdr.msglen));
        return -1;
    }
    char sink[4096];
    for (uint32_t left = hdr.msglen; left > 0;) {
        const int n = static_cast<int>(std::min<uint32_t>(left, sizeof(sink)));
        if (qrv_ssl_readn(m_ssl, sink, n) != n) {
            KA_LOG_ERROR("Device thread %d SSL read error: %d-%d!\r\n", m_slot, -1, errno);
            return -1;
        }
        left -= static_cast<uint32_t>(n);
    }
    AnswerVersion();
    return m_broken.load() ? -1 : 0;
}

int DeviceThreadInfo::ReadMessage()
{
    if (m_version != QRV_USER_MSG_VERSION)
        return NegotiateVersion();
    const int rc = qrv_user_msg_read(m_ssl, inMsg);
    if (rc != 0)
        return rc < 0 ? rc : -1;
    m_keepAlive = 0;
    DispatchMessage();
    return 0;
}

void DeviceThreadInfo::WriteParamsMessage(uint32_t op, uint32_t cmd,
                                          std::initializer_list<std::pair<const char*, const char*>> params)
{
    qrv_user_msg_reset(outMsg);
    qrv_user_msg_set_op(outMsg, op);
    qrv_user_msg_set_cmd(outMsg, cmd);
    qrv_user_msg_set_status(outMsg, 1);
    qrv_user_msg_set_is_xml(outMsg, 0);
    qrv_obj* obj = qrv_obj_construct(alloc, nullptr, nullptr, QRV_OBJ_NO_ID, "parameters");
    bool built = obj != nullptr;
    for (const auto& [name, value] : params)
        built = built && qrv_obj_add_tag_value(obj, name, value);
    if (!built) {
        KA_LOG_ERROR("Device thread %d failed to add param obj.\r\n", m_slot);
        if (obj != nullptr)
            qrv_obj_destruct(obj);
        return;
    }
    qrv_user_msg_set_parameters_obj(outMsg, obj);
    const int rc = SendOutMessage();
    if (rc != 0)
        KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, rc);
    qrv_user_msg_reset(outMsg);
}

void DeviceThreadInfo::WriteStatusItem(uint32_t cmd, const CStrPairUpdate* pair, const char* what)
{
    KA_LOG_DEBUG("Device thread %d send %s status %s %s\r\n", m_slot, what, pair->m_first.c_str(),
                 pair->m_second.c_str());
    WriteParamsMessage(QRV_USER_MSG_OP_POST, cmd,
                       {{"name", pair->m_first.c_str()}, {"status", pair->m_second.c_str()}});
}

void DeviceThreadInfo::WriteDebugLevelItem(uint32_t level)
{
    KA_LOG_DEBUG("Device thread %d send debug level %d\r\n", m_slot, static_cast<int>(level));
    const std::string text = std::to_string(level);
    WriteParamsMessage(QRV_USER_MSG_OP_SET, QRV_USER_MSG_CMD_DEBUG, {{"debug_level", text.c_str()}});
}

int DeviceThreadInfo::HandleQueueItem()
{
    DevQueueItem item;
    if (m_link->TakeItem(this, item) != 0)
        return -1;
    if (m_staleItems > 0) {
        --m_staleItems;
        if (DevQueueItemCoveredByTable(item)) {
            DevQueueItemRelease(item);
            return 0;
        }
    }
    const bool ready = m_ready.load() != 0;
    switch (item.m_type) {
    case DEV_ITEM_DEVICE_STATUS:
        if (ready)
            WriteStatusItem(QRV_USER_MSG_CMD_DEVICE_STATUS, static_cast<CStrPairUpdate*>(item.m_object), "device");
        break;
    case DEV_ITEM_SERVER_STATUS:
        if (ready)
            WriteStatusItem(QRV_USER_MSG_CMD_SERVER_STATUS, static_cast<CStrPairUpdate*>(item.m_object), "server");
        break;
    case DEV_ITEM_SOURCE_STATUS:
        if (ready)
            WriteStatusItem(QRV_USER_MSG_CMD_SOURCE_STATUS, static_cast<CStrPairUpdate*>(item.m_object), "source");
        break;
    case DEV_ITEM_DOMAIN_MAP:
        if (ready)
            WriteDomainItem(static_cast<CStrPairUpdate*>(item.m_object));
        break;
    case DEV_ITEM_UIDS:
        if (m_version == 0) {
            KA_LOG_DEBUG("Device thread %d receive uids message, but protocol version is not decided yet\r\n",
                         m_slot);
        } else {
            const int rc = WriteMsg(static_cast<CMsgUids*>(item.m_object)->GetMsg());
            if (rc != 0)
                KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, rc);
        }
        break;
    case DEV_ITEM_LOGS:
        if (m_version != QRV_USER_MSG_VERSION) {
            KA_LOG_DEBUG("Device thread %d receive logs message, but protocol version is not 5\r\n", m_slot);
        } else {
            const int rc = WriteMsg(static_cast<CMsgLogs*>(item.m_object)->GetMsg());
            if (rc != 0)
                KA_LOG_ERROR("Device thread %d failed to send msg. error %d\r\n", m_slot, rc);
        }
        break;
    case DEV_ITEM_DEBUG_LEVEL:
        WriteDebugLevelItem(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item.m_object)));
        break;
    default:
        KA_LOG_WARN("Device thread %d receive queue type error %d!!\r\n", m_slot, item.m_type);
        return 0;
    }
    DevQueueItemRelease(item);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Connection thread

void CDevLink::DeviceThread(DeviceThreadInfo* tInfo)
{
    CDevLink* link = tInfo->m_link;
    tInfo->m_threadId = std::this_thread::get_id();
    bool shutdownTls = false;
    if (tInfo->m_isLocal) {
        tInfo->m_version = QRV_USER_MSG_VERSION;
        tInfo->m_receiveLog = 1;
    }
    tInfo->m_keepAlive = 0;
    SSL* ssl = SSL_new(link->GetSslCtx());
    if (ssl == nullptr || SSL_set_fd(ssl, tInfo->m_sock) != 1) {
        KA_LOG_ERROR("Device thread %d SSL new error %x!!!!\r\n", tInfo->m_slot,
                     static_cast<unsigned>(ERR_get_error()));
        if (ssl != nullptr)
            SSL_free(ssl);
    } else {
        tInfo->m_ssl = ssl;
        if (link->AcceptTls(tInfo) == 0 && link->CheckPeer(tInfo) == 0) {
            if (tInfo->m_isLocal) {
                // Only now is the local peer known to be the console: the listening thread
                // gives it the console's slot and replays the statuses.
                tInfo->m_consoleChecked = 1;
                link->m_evExtra->Set();
                tInfo->HandleGetAll();
            }
            shutdownTls = true;
            tInfo->ServeConnection(shutdownTls);
            if (shutdownTls) {
                SSL_shutdown(tInfo->m_ssl);
                KA_LOG_DEBUG("Device thread %d ssl shutdown.\r\n", tInfo->m_slot);
            }
        }
        OPENSSL_thread_stop();
        KA_LOG_INFO("Device thread %d SSL error cleanup\r\n", tInfo->m_slot);
    }
    // A running table job stops handing messages over.
    tInfo->evStop->Set();
    tInfo->CloseOut();
    if (tInfo->m_ssl != nullptr)
        SSL_free(tInfo->m_ssl);
    tInfo->m_ssl = nullptr;
    link->ConnectionDone(tInfo);
}

void DeviceThreadInfo::ServeConnection(bool& shutdownTls)
{
    enum Wake { WAKE_STOP_ALL, WAKE_STOPPED, WAKE_READ, WAKE_OUT, WAKE_QUEUE };
    kestrin::FdWaitable readable(m_sock, POLLIN);
    for (;;) {
        ResyncIfOutOfDate();
        kestrin::Waitable* objects[5];
        Wake kinds[5];
        size_t n = 0;
        auto add = [&](kestrin::Waitable* object, Wake kind) {
            objects[n] = object;
            kinds[n++] = kind;
        };
        add(g_evStop, WAKE_STOP_ALL);
        add(evStop.get(), WAKE_STOPPED);
        add(&readable, WAKE_READ);
        add(evOut.get(), WAKE_OUT);
        // While a table is being sent, updates wait: each must reach the peer after the table.
        if (m_tableSends == 0)
            add(sem.get(), WAKE_QUEUE);
        // Data the TLS layer already holds is served before waiting on the socket.
        const bool buffered = SSL_pending(m_ssl) > 0;
        const uint32_t w = buffered ? kestrin::WAIT_OBJECT_0 + 2
                                    : kestrin::WaitForMultiple(std::span<kestrin::Waitable* const>(objects, n),
                                                               m_link->m_keepAliveMs);
        if (w == kestrin::WAIT_TIMEOUT) {
            if (m_isLocal)
                continue;
            if (m_keepAlive++ >= 2) {
                KA_LOG_INFO("Device thread %d keepalive timeout!\r\n", m_slot);
                break;
            }
            continue;
        }
        const uint32_t index = w - kestrin::WAIT_OBJECT_0;
        if (w == kestrin::WAIT_FAILED || index >= n) {
            KA_LOG_ERROR("Device thread %d wait accept return %d!!!!\r\n", m_slot, static_cast<int>(w));
            break;
        }
        const Wake kind = kinds[index];
        if (kind == WAKE_STOP_ALL) {
            KA_LOG_DEBUG("Device thread %d wait stop\r\n", m_slot);
            break;
        }
        if (kind == WAKE_STOPPED) {
            if (!StreamBroken())
                KA_LOG_DEBUG("Device thread %d is stopped by server\r\n", m_slot);
            shutdownTls = false;
            break;
        }
        if (kind == WAKE_READ) {
            if (!buffered) {
                char probe;
                const ssize_t got = recv(m_sock, &probe, 1, MSG_PEEK);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    KA_LOG_DEBUG("Device thread %d ssl close\r\n", m_slot);
                    break;
                }
                if (got < 0)
                    continue;
            }
            const int rc = ReadMessage();
            if (rc != 0) {
                KA_LOG_INFO("Device thread %d exit due to receive message error %d!\r\n", m_slot, rc);
                break;
            }
            m_keepAlive = 0;
        } else if (kind == WAKE_OUT) {
            WriteOneFrame();
        } else {
            HandleQueueItem();
            // Paced sending spreads bursts out; a backlog past half the queue is written at
            // once instead, so that a burst is delayed rather than held in the backlog.
            if (m_clientQueue->Count() <= kPacedQueueBacklog && !m_hasBacklog.load()) {
                const uint32_t pace = std::min<uint32_t>(m_link->m_host->GetSendInterval(),
                                                         51 + static_cast<uint32_t>(rand() % 50));
                kestrin::Sleep(pace);
            }
        }
        if (StreamBroken()) {
            KA_LOG_INFO("Device thread %d exit due to handling message error %d!\r\n", m_slot, -1);
            shutdownTls = false;
            break;
        }
    }
}
