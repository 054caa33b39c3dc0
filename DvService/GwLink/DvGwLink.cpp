// The gateway link: its policy on the TLS listener core, the connection thread, the queue items
// and the messages it posts.
#include "DvService/GwLink/DvGwLink.h"

#include "DvService/GwLink/GetHipInfo.h"
#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "DvService/Service/DvSockets.h"
#include "common/config/Credentials.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/SysRoutines.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_ssl.h"
#include "common/runtime/qrv_thread_pool.h"
#include "common/runtime/qrv_user_msg_mdm.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>

using tlslink::NameOneLine;

namespace {

// The pause after each handled queue item is kPauseMinMs plus rand() modulo kPauseSpreadMs, so it
// falls between 201 and 250 ms.
constexpr uint32_t kPauseMinMs = 201;
constexpr uint32_t kPauseSpreadMs = 50;
// Items a connection's queue may hold for the pause after each item to apply; a longer queue
// (or a backlog) is written without pauses, so a burst is delayed rather than dropped.
constexpr uint32_t kPacedQueueItems = 16;
constexpr int kStatusTries = 3;

// Maps a gateway status code to the text posted to the console. Code 2 is sent when a connection
// is added and code 4 when it ends; 1 has its own text, and any other code, 3 included, reads
// "Unknown".
const char* StatusText(int code)
{
    switch (code) {
    case 1: return "Connecting...";
    case 2: return "Connected";
    case 4: return "Disconnected";
    default: return "Unknown";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection record

GwConnection* GwConnection::CreateInstance()
{
    // With nothrow, a failed allocation yields null instead of throwing, and each caller checks
    // for it.
    return new (std::nothrow) GwConnection();
}

// The TLS object is freed before its socket is closed. Items still in the client queue are then
// drained, and each one's reference is released by its type: a HIP item as CGetHipInfo, every
// other type as CStrPairUpdate.
GwConnection::~GwConnection()
{
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_sock >= 0) {
        close(m_sock);
        m_sock = -1;
    }
    m_thread.reset();
    if (m_clientQueue) {
        LinkQueueItem item;
        uint32_t len = sizeof(item);
        while (m_clientQueue->Pop(&item, len) == 0) {
            if (item.m_type == GW_ITEM_HIP_INFO)
                static_cast<CGetHipInfo*>(item.m_object)->Release();
            else
                static_cast<CStrPairUpdate*>(item.m_object)->Release();
            // len is set back to the full item size before each further Pop, so every call sees
            // the same buffer size.
            len = sizeof(item);
        }
    }
    if (inMdmMsg != nullptr)
        qrv_user_msg_destruct(inMdmMsg);
    if (outMdmMsg != nullptr)
        qrv_user_msg_destruct(outMdmMsg);
}

// Steps run in order and stop at the first failure with -1. Members built before the failure stay
// set, and the destructor frees each one only when it is present.
int GwConnection::Init(qrv_alloc_stats* alloc)
{
    if (InitQueue() != 0)
        return -1;
    m_alloc = alloc;
    if (!KA_CHECK(alloc))
        return -1;
    inMdmMsg = qrv_mdm_msg_construct(alloc);
    if (!KA_CHECK(inMdmMsg))
        return -1;
    outMdmMsg = qrv_mdm_msg_construct(alloc);
    if (!KA_CHECK(outMdmMsg))
        return -1;
    m_evFrames = kestrin::Event::Create(false, false);
    if (!KA_CHECK(m_evFrames))
        return -1;
    // Until the peer's certificate has passed, its frames are kept small.
    qrv_user_msg_set_read_limit(inMdmMsg, QRV_USER_MSG_UNTRUSTED_LIMIT);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

CDvGwLink::CDvGwLink() : CTlsLink("DvGwLink", "MDMGw thread", "MDMGw listening thread") {}

// Seeds rand() once per created link; rand() only spreads the pause after queue items in the
// connection threads.
CDvGwLink* CDvGwLink::CreateInstance()
{
    CDvGwLink* link = new (std::nothrow) CDvGwLink();
    if (link != nullptr)
        srand(static_cast<unsigned>(time(nullptr)));
    return link;
}

CDvGwLink::~CDvGwLink()
{
    Cleanup();
}

// Null while no service object exists; MakeConnection passes this straight to GwConnection::Init,
// which then fails its KA_CHECK.
qrv_alloc_stats* CDvGwLink::Alloc() const
{
    return g_pDvService != nullptr ? g_pDvService->m_allocStats : nullptr;
}

qrv_thread_pool* CDvGwLink::Pool() const
{
    return g_pDvService != nullptr ? g_pDvService->m_pMdmPool : nullptr;
}

// The state is STATE_INIT before the core is initialised, whatever InitCore returns.
int CDvGwLink::Init()
{
    m_state = STATE_INIT;
    return InitCore();
}

// Steps in order: build the TLS context, open the listeners, take the stop events, then start
// listening. Any failure returns -1 and leaves m_state as it was. A configured certificate PEM is
// used with its key password; otherwise the context loads ca-cert.pem from the install directory.
int CDvGwLink::Start()
{
    // A peer that closes while a write is under way must end only its connection.
    signal(SIGPIPE, SIG_IGN);
    std::string dir;
    kestrin::GetInstallDir(dir);
    TlsServerOptions options;
    options.cipherList = QRV_SSL_CIPHER_LIST;
    options.certPem = g_pCfg != nullptr ? g_pCfg->m_serverCert.m_strCert : std::string();
    if (!options.certPem.empty())
        kestrin::ReadServerKeyPassword(options.keyPassword, g_pCfg->m_serverCert.m_strPassword);
    else
        options.certFile = kestrin::PathJoin(dir, "ca-cert.pem");
    const int rc = BuildServerContext(options);
    // The key password is overwritten whether or not the context was built, so it does not stay in
    // memory after this call.
    std::fill(options.keyPassword.begin(), options.keyPassword.end(), '\0');
    if (rc != 0)
        return -1;

    // Port choice: an explicit override first, then the configured listening port, then the
    // default when no configuration is loaded.
    std::string port = m_portOverride;
    if (port.empty())
        port = g_pCfg != nullptr ? g_pCfg->m_mdmIntegrator.m_strListeningPort
                                 : std::string(kestrin::kMdmDefaultListeningPort);
    if (OpenListeners(port) != 0)
        return -1;
    // Both handles are taken before StartListening, since connection threads wait on m_evStopAll
    // from their first loop.
    m_evStopAll = g_evStop;
    m_smDone = g_smMDMGwStop;
    if (StartListening() != 0)
        return -1;
    KA_LOG_DEBUG("MDMGw listening thread created\r\n");
    m_state = STATE_STARTED;
    return 0;
}

// Always returns 0; on a timeout the state stays STATE_STOPPING rather than moving to
// STATE_STOPPED.
int CDvGwLink::Stop()
{
    m_state = STATE_STOPPING;
    if (StopListening()) {
        KA_LOG_INFO("MDMGw listening thread stops.\r\n");
        m_state = STATE_STOPPED;
    } else {
        KA_LOG_ERROR("MDMGw listening thread stops timeout!\r\n");
    }
    return 0;
}

// Does nothing once the link is back in STATE_CREATED, so the destructor's call after an explicit
// Cleanup is harmless.
void CDvGwLink::Cleanup()
{
    if (m_state == STATE_CREATED)
        return;
    CleanupCore();
    m_state = STATE_CREATED;
}

// The event handle the socket setup returns is not kept; only the socket goes back to the core.
int CDvGwLink::OpenListener(int family, const std::string& port, int* sock)
{
    int event = -1;
    return ServiceSetupListeningSocket(family, port.c_str(), sock, &event);
}

// ---------------------------------------------------------------------------------------------
// Posting

int CDvGwLink::QueueServerStatus(CStrPairUpdate* pair)
{
    // The latest server and status are recorded under m_mdmLock before posting, so a console that
    // connects later can be sent them by its thread. The queue gets its own reference, which is
    // dropped again only when posting returns -1.
    if (pair == nullptr)
        return -1;
    KA_LOG_DEBUG("Adding server status to the queue\r\n");
    {
        std::lock_guard<std::mutex> hold(m_mdmLock);
        m_mdmServer = pair->m_first;
        m_mdmStatus = pair->m_second;
    }
    pair->AddRef();
    const int rc = PostItem(GW_ITEM_SERVER_STATUS, pair);
    if (rc == -1) {
        KA_LOG_ERROR("Server queue send error %d server status\r\n", rc);
        pair->Release();
    }
    return rc;
}

// The listing is copied into a new instance, so the queued item does not depend on the caller's
// object after this returns.
int CDvGwLink::UpdateHipInfo(const CGetHipInfo* source)
{
    if (source == nullptr) {
        KA_LOG_ERROR("UpdateHipInfo : Cannot find hip info\r\n");
        return -1;
    }
    CGetHipInfo* copy = CGetHipInfo::CreateInstance(source->m_alloc);
    if (copy == nullptr) {
        KA_LOG_ERROR("Unable to allocate hip info\r\n");
        return -1;
    }
    copy->m_digest = source->m_digest;
    for (uint32_t i = 0; i < HIP_FIELD_COUNT; ++i)
        copy->m_fields[i] = source->m_fields[i];
    KA_LOG_DEBUG("Queing up hip info for servers\r\n");
    // The added reference goes with the posted item; it is released here only when posting finally
    // fails.
    copy->AddRef();
    // A listing that changes many devices at once outruns the listening thread for a moment:
    // the item waits for room instead of being lost.
    int rc = PostItem(GW_ITEM_HIP_INFO, copy);
    // Retries every 10 ms while the link is started, for up to m_hipPostWaitMs in total. For
    // example, a 100 ms limit allows at most 10 further attempts before the item is counted as
    // dropped.
    for (uint32_t waited = 0; rc == -1 && waited < m_hipPostWaitMs && m_state.load() == STATE_STARTED;
         waited += 10) {
        kestrin::Sleep(10);
        rc = PostItem(GW_ITEM_HIP_INFO, copy);
    }
    if (rc == -1) {
        const uint64_t dropped = ++m_hipDropped;
        KA_LOG_ERROR("Server queue send error %d for hip info update\r\n", rc);
        KA_LOG_WARN("HIP information of device %s is not sent (%llu dropped so far)\r\n", copy->Udid().c_str(),
                    static_cast<unsigned long long>(dropped));
        copy->Release();
        return -1;
    }
    // Any other nonzero result from PostItem is also reported as -1.
    return rc == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Listening thread

void CDvGwLink::ItemAddRef(const LinkQueueItem& item)
{
    if (item.m_type == GW_ITEM_HIP_INFO)
        static_cast<CGetHipInfo*>(item.m_object)->AddRef();
    else
        static_cast<CStrPairUpdate*>(item.m_object)->AddRef();
}

void CDvGwLink::ItemRelease(const LinkQueueItem& item)
{
    if (item.m_type == GW_ITEM_HIP_INFO)
        static_cast<CGetHipInfo*>(item.m_object)->Release();
    else
        static_cast<CStrPairUpdate*>(item.m_object)->Release();
}

// Returning true means the item was dropped and its reference released; returning false keeps it
// waiting in the backlog. The count in the log is backlog plus queued items.
bool CDvGwLink::BacklogFull(TlsLinkConnection* t, const LinkQueueItem& item)
{
    // Only HIP items are dropped, and never silently; a status for the console still waits.
    if (item.m_type != GW_ITEM_HIP_INFO)
        return false;
    const uint64_t dropped = ++m_hipDropped;
    KA_LOG_WARN("MDMGw thread %d is %u items behind: HIP information of device %s is not sent (%llu dropped so "
                "far)\r\n",
                t->m_slot, static_cast<unsigned>(t->m_backlog.size() + t->m_clientQueue->Count()),
                static_cast<CGetHipInfo*>(item.m_object)->Udid().c_str(), static_cast<unsigned long long>(dropped));
    ItemRelease(item);
    return true;
}

// Only the low byte of the type chooses the route. A server status goes only to the current
// console, if there is one; HIP information goes to every occupied slot whose peer is not local.
void CDvGwLink::HandServerItem(const LinkQueueItem& item)
{
    switch (item.m_type & 0xff) {
    case GW_ITEM_SERVER_STATUS:
        if (TlsLinkConnection* console = Console())
            GiveItem(console, item);
        break;
    case GW_ITEM_HIP_INFO:
        for (uint32_t i = 0; i < HighWater(); ++i) {
            TlsLinkConnection* t = Slot(i);
            if (t != nullptr && !t->m_isLocal)
                GiveItem(t, item);
        }
        break;
    default:
        KA_LOG_WARN("MDMGw listening thread receive queue type error %d!!\r\n", item.m_type);
        break;
    }
    // Drops the reference that came with the posted item, after it has been handed on or skipped.
    ItemRelease(item);
}

// On an Init failure the record is deleted, and its destructor frees whatever Init had built.
TlsLinkConnection* CDvGwLink::MakeConnection()
{
    GwConnection* t = GwConnection::CreateInstance();
    if (!KA_CHECK(t))
        return nullptr;
    t->m_link = this;
    if (t->Init(Alloc()) != 0) {
        KA_LOG_ERROR("Thread info init error!!!!\r\n");
        delete t;
        return nullptr;
    }
    return t;
}

void CDvGwLink::RunConnection(TlsLinkConnection* t)
{
    MDMGwThread(static_cast<GwConnection*>(t));
}

// Tells the existing console about the new connection with code 2. A local peer is not promoted
// here; ExtraEvent does that after its certificate check.
void CDvGwLink::ConnectionAdded(TlsLinkConnection* t)
{
    // A local peer becomes the console once its thread has checked it (ExtraEvent).
    if (TlsLinkConnection* console = Console())
        QueueMdmGwStatus(static_cast<GwConnection*>(console), static_cast<GwConnection*>(t), 2);
}

// Runs when a connection thread sets m_evExtra. The compare-exchange from 1 to 2 promotes each
// checked local peer only once and skips slots already done. The new console is then sent a
// "Connected" status for every occupied slot, itself included.
void CDvGwLink::ExtraEvent()
{
    for (uint32_t i = 0; i < HighWater(); ++i) {
        GwConnection* t = static_cast<GwConnection*>(Slot(i));
        int checked = 1;
        if (t == nullptr || SlotDone(i) || !t->m_consoleChecked.compare_exchange_strong(checked, 2))
            continue;
        SetConsoleSlot(t->m_slot);
        for (uint32_t j = 0; j < HighWater(); ++j) {
            if (Slot(j) != nullptr)
                QueueMdmGwStatus(t, static_cast<GwConnection*>(Slot(j)), 2);
        }
    }
}

// The item gets its own reference for GiveItem, and the reference from CreateInstance is dropped
// straight after. Returns -1 only when the pair cannot be allocated.
int CDvGwLink::QueueMdmGwStatus(GwConnection* target, GwConnection* subject, int code)
{
    CStrPairUpdate* pair = CStrPairUpdate::CreateInstance();
    if (!KA_CHECK(pair))
        return -1;
    pair->m_first = subject->DisplayName();
    pair->m_second = StatusText(code);
    // A status that finds the console's queue full waits in its backlog like every other item.
    pair->AddRef();
    GiveItem(target, LinkQueueItem{GW_ITEM_MDM_GW_STATUS, pair});
    pair->Release();
    return 0;
}

// A job id of 0 means no job. If the pool cancels the job, it never runs. Otherwise the
// connection's stop event is set and m_getAllJob is polled every 100 ms until the job clears it,
// with a warning every 600 ticks, which is every 60 seconds.
void CDvGwLink::WaitDeviceJob(GwConnection* t, bool stopping)
{
    const uint32_t job = t->m_getAllJob.load();
    if (job == 0)
        return;
    if (Pool() != nullptr && qrv_thread_pool_cancel_job(Pool(), job) == 0) {
        t->m_getAllJob = 0;
        if (stopping)
            KA_LOG_INFO("Jobs for MDMGw thread %d canceled.\r\n", t->m_slot);
        else
            KA_LOG_INFO("get devices Jobs for MDMGw thread %d canceled.\r\n", t->m_slot);
        return;
    }
    t->evStop->Set();
    // The job polls the connection's stop event and writes under the connection lock, so it
    // ends; the record must outlive it.
    for (uint32_t ticks = 1; t->m_getAllJob.load() != 0; ++ticks) {
        kestrin::Sleep(100);
        if (ticks % 600 == 0)
            KA_LOG_WARN("Jobs for MDMGw thread %d hasn't finished in 60 sec.\r\n", t->m_slot);
    }
    KA_LOG_INFO("Jobs for MDMGw thread %d stopped.\r\n", t->m_slot);
}

// The console learns of the disconnect (code 4) before the device job is waited for, since the
// record must outlive the job.
void CDvGwLink::ConnectionEnding(TlsLinkConnection* t)
{
    GwConnection* gw = static_cast<GwConnection*>(t);
    if (TlsLinkConnection* console = Console())
        QueueMdmGwStatus(static_cast<GwConnection*>(console), gw, 4);
    WaitDeviceJob(gw, false);
}

void CDvGwLink::StopConnectionJobs(TlsLinkConnection* t)
{
    WaitDeviceJob(static_cast<GwConnection*>(t), true);
}

void CDvGwLink::FreeConnection(TlsLinkConnection* t)
{
    delete static_cast<GwConnection*>(t);
}

// ---------------------------------------------------------------------------------------------
// Peer checks

int CDvGwLink::VerifyPeer(X509* cert)
{
    // Without a root store no peer passes: the result is 0.
    if (m_rootStore == nullptr) {
        KA_LOG_ERROR("Certificate store cannot be accessed, unable to verify peer certificate\n\r\n");
        return 0;
    }
    const std::string subject = NameOneLine(X509_get_subject_name(cert));
    // Returns 1 only when a self-signed issuer for the certificate is found in the root store.
    if (tlslink::FindSelfSignedIssuer(m_rootStore, cert)) {
        KA_LOG_DEBUG("Certificate with subject : %s is valid\r\n", subject.c_str());
        return 1;
    }
    KA_LOG_WARN("Failed to validate client certificate with subject : %s\r\n", subject.c_str());
    return 0;
}

int CDvGwLink::CheckGwPeerCert(GwConnection* t)
{
    // The get1 call takes a reference, so every path that has a certificate frees it with
    // X509_free.
    X509* cert = SSL_get1_peer_certificate(t->m_ssl);
    if (cert == nullptr) {
        KA_LOG_DEBUG("MDMGW thread %d SSL no certificate\r\n", t->m_slot);
        // A peer without a certificate is accepted only when it is local and passes
        // CheckConsolePeer. It is then marked m_noCert, which later limits what it may request.
        if (!t->m_isLocal || CheckConsolePeer(t) != 0)
            return -1;
        KA_LOG_INFO("This is a local thread - accept without cert\r\n");
        t->m_noCert = 1;
        return 0;
    }
    const std::string subject = NameOneLine(X509_get_subject_name(cert));
    const std::string issuer = NameOneLine(X509_get_issuer_name(cert));
    KA_LOG_DEBUG("MDMGW thread %d SSL subject: %s\r\n", t->m_slot, subject.c_str());
    KA_LOG_DEBUG("MDMGW thread %d SSL issuer: %s\r\n", t->m_slot, issuer.c_str());
    int result = 0;
    // An empty issuer name counts as a failed check; otherwise the certificate's usage check
    // decides the result.
    if (issuer.empty()) {
        KA_LOG_ERROR("MDMGW thread %d SSL get issuer error %x!!!!\r\n", t->m_slot,
                     static_cast<unsigned>(ERR_get_error()));
        result = -1;
    } else {
        result = tlslink::CheckClientCertUsage(cert, "Device thread", t->m_slot, t->m_peer, subject);
    }
    X509_free(cert);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Connection thread

void CDvGwLink::MDMGwThread(GwConnection* t)
{
    // m_idle counts keep-alive timeouts with no complete message; a remote connection ends at the
    // third.
    t->m_idle = 0;
    t->m_version = QRV_USER_MSG_VERSION;
    bool shutdownTls = false;
    // On a failure to create or bind the TLS object, the thread skips the whole loop, but still
    // sets the stop event and reports the connection done.
    SSL* ssl = SSL_new(GetSslCtx());
    if (ssl == nullptr || SSL_set_fd(ssl, t->m_sock) != 1) {
        KA_LOG_ERROR("MDMGw thread %d SSL new error %x!!!!\r\n", t->m_slot, static_cast<unsigned>(ERR_get_error()));
        if (ssl != nullptr)
            SSL_free(ssl);
    } else {
        {
            std::lock_guard<std::mutex> hold(t->m_lock);
            // m_ssl is set under the connection lock, because device-list jobs and
            // WriteQueuedFrames read it under the same lock.
            t->m_ssl = ssl;
        }
        // shutdownTls is set only after the handshake and the peer check have both passed, so a
        // close_notify is sent only on an established session.
        if (AcceptTls(t) == 0 && CheckGwPeerCert(t) == 0) {
            shutdownTls = true;
            // A peer with a certificate that passed may send frames of any size.
            if (!t->m_noCert)
                qrv_user_msg_set_read_limit(t->inMdmMsg, 0);
            if (t->m_isLocal) {
                // Only now is the local peer known to be the console.
                t->m_consoleChecked = 1;
                m_evExtra->Set();
                KA_LOG_DEBUG("Local thread - get all device info to controller\r\n");
                QueueGetDevices(t);
                // The MDM server's current status, whatever it is: a console that connects
                // after the last change would otherwise never learn it.
                std::string server, status;
                {
                    std::lock_guard<std::mutex> hold(m_mdmLock);
                    server = m_mdmServer;
                    status = m_mdmStatus;
                }
                // No status item is built when no server status has been recorded yet; an
                // allocation failure is only logged.
                CStrPairUpdate* pair = status.empty() ? nullptr : CStrPairUpdate::CreateInstance();
                if (!status.empty() && pair == nullptr)
                    KA_LOG_ERROR("pStatus assertion failed with error %d!\r\n", ENOMEM);
                if (pair != nullptr) {
                    pair->m_first = server;
                    pair->m_second = status;
                    if (status == "Connected")
                        KA_LOG_INFO("Sending MDM Server status as connected : %s:%s\r\n", server.c_str(),
                                    status.c_str());
                    else
                        KA_LOG_INFO("Sending MDM Server status : %s:%s\r\n", server.c_str(), status.c_str());
                    t->m_ready = 1;
                    SendStatusPost(t, QRV_MDM_MSG_CMD_SERVER_STATUS, pair);
                    pair->Release();
                }
            }
            kestrin::FdWaitable readable(t->m_sock, POLLIN);
            for (;;) {
                // Bytes already decrypted inside OpenSSL do not show as readable on the socket, so
                // when some are buffered the wait is skipped and treated as a socket event.
                const bool buffered = SSL_pending(t->m_ssl) > 0;
                // Each wait result maps to an index in this array: 0 is stop-all, 1 the socket, 2
                // the client queue's semaphore, 3 this connection's stop, 4 queued device-list
                // frames.
                kestrin::Waitable* objects[] = {m_evStopAll, &readable, t->sem.get(), t->evStop.get(),
                                                t->m_evFrames.get()};
                const uint32_t w = buffered ? kestrin::WAIT_OBJECT_0 + 1 : kestrin::WaitForMultiple(objects, m_keepAliveMs);
                if (w == kestrin::WAIT_OBJECT_0) {
                    KA_LOG_DEBUG("MDMGW thread %d wait stop\r\n", t->m_slot);
                    break;
                }
                if (w == kestrin::WAIT_OBJECT_0 + 1) {
                    if (!buffered) {
                        char probe;
                        // Peeking one byte tells a closed peer (0) or a hard error from data
                        // without consuming TLS bytes. EAGAIN, EWOULDBLOCK and EINTR just wait
                        // again.
                        const ssize_t got = recv(t->m_sock, &probe, 1, MSG_PEEK);
                        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                            KA_LOG_DEBUG("MDMGW thread %d ssl close\r\n", t->m_slot);
                            break;
                        }
                        if (got < 0)
                            continue;
                    }
                    const int rc = MDMGwThreadReceiveMsg(t);
                    if (rc != 0) {
                        KA_LOG_INFO("MDMGw thread %d exit due to receive message error %d!\r\n", t->m_slot, rc);
                        break;
                    }
                    continue;
                }
                if (w == kestrin::WAIT_OBJECT_0 + 2) {
                    HandleGwQueue(t);
                    // The pause spreads bursts out; while more items wait (or a backlog) they go at
                    // once, so a large listing is not held back item by item.
                    if (t->m_clientQueue->Count() <= kPacedQueueItems && !t->m_hasBacklog.load())
                        kestrin::Sleep(kPauseMinMs + static_cast<uint32_t>(rand()) % kPauseSpreadMs);
                    continue;
                }
                if (w == kestrin::WAIT_OBJECT_0 + 3) {
                    KA_LOG_DEBUG("MDMGW thread %d is stopped by server\r\n", t->m_slot);
                    // A stop from the server ends the connection without a TLS shutdown.
                    shutdownTls = false;
                    break;
                }
                if (w == kestrin::WAIT_OBJECT_0 + 4) {
                    if (WriteQueuedFrames(t) != 0)
                        break;
                    continue;
                }
                // A local console is never dropped for idleness. For example, with a 30 s
                // keep-alive a remote peer ends after 90 s with no complete message.
                if (w == kestrin::WAIT_TIMEOUT) {
                    if (t->m_isLocal)
                        continue;
                    if (++t->m_idle >= 3) {
                        KA_LOG_INFO("Device thread %d keepalive timeout!\r\n", t->m_slot);
                        break;
                    }
                    continue;
                }
                KA_LOG_ERROR("Device thread %d wait accept return %d!!!!\r\n", t->m_slot, static_cast<int>(w));
                break;
            }
        }
        if (shutdownTls) {
            // The shutdown runs under the connection lock, so it does not interleave with a job's
            // write.
            std::lock_guard<std::mutex> hold(t->m_lock);
            SSL_shutdown(t->m_ssl);
            KA_LOG_DEBUG("Device thread %d ssl shutdown.\r\n", t->m_slot);
        }
        // Frees OpenSSL's per-thread state before the thread leaves.
        OPENSSL_thread_stop();
    }
    // A running device-list job stops writing.
    t->evStop->Set();
    {
        std::lock_guard<std::mutex> hold(t->m_lock);
        // Freed and cleared under the lock, so a later writer finds null and fails instead of
        // using a freed session.
        if (t->m_ssl != nullptr)
            SSL_free(t->m_ssl);
        t->m_ssl = nullptr;
    }
    ConnectionDone(t);
}

// Returns the first nonzero result of qrv_user_msg_recv; 0 when nothing more is buffered or a read
// yielded no bytes.
int CDvGwLink::MDMGwThreadReceiveMsg(GwConnection* t)
{
    // Every part the socket has is read; each complete message is dispatched. A frame that is
    // not complete yet waits for the next socket event.
    for (;;) {
        int complete = 0;
        int count = 0;
        const int rc = qrv_user_msg_recv(t->m_ssl, t->inMdmMsg, &complete, &count);
        if (rc != 0)
            return rc;
        if (complete) {
            t->m_idle = 0;
            DispatchGwMsg(t);
            if (SSL_pending(t->m_ssl) <= 0)
                return 0;
            continue;
        }
        if (count == 0 || SSL_pending(t->m_ssl) <= 0)
            return 0;
    }
}

int CDvGwLink::DispatchGwMsg(GwConnection* t)
{
    qrv_user_msg* in = t->inMdmMsg;
    const uint32_t op = in->op;
    const uint32_t cmd = in->cmd;
    // A frame whose header has no message text is logged and reset, but never dispatched.
    if (in->hdr.msglen == 0) {
        // A header without message text carries no request.
        KA_LOG_DEBUG("MDMGw thread %d recv a frame without message\r\n", t->m_slot);
    } else if (op == QRV_MDM_MSG_OP_GET && cmd == QRV_MDM_MSG_CMD_STATUS) {
        KA_LOG_VERBOSE("MDMGw thread %d handle msg get:status.\r\n", t->m_slot);
    } else {
        // The name tables are indexed only for values below their counts; other values log as
        // empty names.
        KA_LOG_DEBUG("MDMGw thread %d handle msg %s:%s. bodylen %d xml %d\r\n", t->m_slot,
                     op < QRV_MDM_MSG_OP_COUNT ? qrv_mdm_msg_op_names[op] : "",
                     cmd < QRV_MDM_MSG_CMD_COUNT ? qrv_mdm_msg_cmd_names[cmd] : "", static_cast<int>(in->body_len),
                     static_cast<int>(in->is_xml));
    }
    if (in->hdr.msglen != 0 && op == QRV_MDM_MSG_OP_GET) {
        switch (cmd) {
        case QRV_MDM_MSG_CMD_KEEPALIVE: SendAck(t); break;
        case QRV_MDM_MSG_CMD_ACK: break;
        case QRV_MDM_MSG_CMD_DEVICES:
            // Connections without a certificate are refused device lists, configuration, HIP
            // reports and log clearing. A device list is queued only when the request has a body.
            if (t->m_noCert)
                KA_LOG_WARN("MDMGw thread %d: a connection without a certificate gets no device list\r\n", t->m_slot);
            else if (in->body_len > 0)
                QueueGetDevices(t);
            break;
        case QRV_MDM_MSG_CMD_CONFIG:
        case QRV_MDM_MSG_CMD_HIP_REPORT:
            if (t->m_noCert) {
                // cmd here is either CONFIG or HIP_REPORT, so the name table lookup stays in
                // range.
                KA_LOG_WARN("MDMGw thread %d: a connection without a certificate gets no %s\r\n", t->m_slot,
                            qrv_mdm_msg_cmd_names[cmd]);
            } else if (cmd == QRV_MDM_MSG_CMD_CONFIG) {
                SendStatusText(t);
            } else {
                qrv_obj* params = qrv_user_msg_get_parameters_obj(in);
                qrv_obj* id = params != nullptr ? qrv_obj_find_tag(params, "mobile-id") : nullptr;
                const char* udid = id != nullptr ? qrv_obj_get_value(id) : nullptr;
                if (udid == nullptr)
                    KA_LOG_ERROR("can't get devid\n\r\n");
                else
                    SendHipReport(t, udid);
            }
            break;
        default:
            KA_LOG_ERROR("MDMGw thread %d recv invalid cmd %d for GET op.\r\n", t->m_slot, static_cast<int>(cmd));
            break;
        }
    } else if (in->hdr.msglen != 0 && op == QRV_MDM_MSG_OP_CLEAR) {
        if (cmd != QRV_MDM_MSG_CMD_DEBUG_LOG) {
            KA_LOG_ERROR("MDMGw thread %d recv invalid cmd %d for CLEAR op.\r\n", t->m_slot, static_cast<int>(cmd));
        } else if (t->m_noCert) {
            // A connection without a certificate changes nothing in the service.
            KA_LOG_WARN("MDMGw thread %d: a connection without a certificate may not clear the debug log\r\n",
                        t->m_slot);
        } else if (g_pKaLog != nullptr) {
            g_pKaLog->RotateLogFile();
        }
    }
    // Both messages are reset after every frame, dispatched or not, so the next frame starts from
    // an empty message.
    qrv_user_msg_reset(t->inMdmMsg);
    qrv_user_msg_reset(t->outMdmMsg);
    return 0;
}

int CDvGwLink::HandleGwQueue(GwConnection* t)
{
    LinkQueueItem item;
    // -1 when TakeItem returns nothing to handle.
    if (TakeItem(t, item) != 0)
        return -1;
    switch (item.m_type & 0xff) {
    case GW_ITEM_MDM_GW_STATUS:
        SendStatusPost(t, QRV_MDM_MSG_CMD_MDM_GW_STATUS, static_cast<CStrPairUpdate*>(item.m_object));
        break;
    case GW_ITEM_SERVER_STATUS:
        SendStatusPost(t, QRV_MDM_MSG_CMD_SERVER_STATUS, static_cast<CStrPairUpdate*>(item.m_object));
        break;
    case GW_ITEM_HIP_INFO: {
        CGetHipInfo* info = static_cast<CGetHipInfo*>(item.m_object);
        KA_LOG_DEBUG("Queue received HIP INFO for device : %s \r\n",
                     info->Udid().empty() ? "NULL" : info->Udid().c_str());
        // m_hipInfo points at the item only while SendHipInfo runs, and is cleared before the
        // item's reference is released.
        t->m_ready = 1;
        if (t->m_isLocal) {
            KA_LOG_DEBUG("MDMGw thread %d recv hip info, this is a local thread\r\n", t->m_slot);
        } else {
            t->m_hipInfo = info;
            SendHipInfo(t);
            t->m_hipInfo = nullptr;
        }
        break;
    }
    default:
        KA_LOG_WARN("MDMGw thread %d receive queue type error %d!!\r\n", t->m_slot, item.m_type);
        return 0;
    }
    ItemRelease(item);
    return 0;
}

int CDvGwLink::QueueGetDevices(GwConnection* t)
{
    t->m_ready = 1;
    // Only one get-all job runs per connection; a second request while one runs is logged and
    // answered with 0.
    const uint32_t running = t->m_getAllJob.load();
    if (running != 0) {
        KA_LOG_WARN("MDMGW thread %d recv get-devices when job %d still running\r\n", t->m_slot,
                    static_cast<int>(running));
        return 0;
    }
    if (Pool() == nullptr)
        return 0;
    uint32_t id = 0;
    // The id is recorded before the job can clear it: the job waits on nothing but may end at
    // once, so it is stored under the same atomic the job clears.
    t->m_getAllJob = UINT32_MAX;
    if (qrv_kestrin_add_job(Pool(), t, ProcGetAllDevices, &id) != 0) {
        t->m_getAllJob = 0;
        KA_LOG_ERROR("MDMGW thread %d failed to add job for get-all\r\n", t->m_slot);
        return -1;
    }
    uint32_t expected = UINT32_MAX;
    t->m_getAllJob.compare_exchange_strong(expected, id);
    KA_LOG_DEBUG("MDMGW thread %d added job %d for get-all\r\n", t->m_slot, static_cast<int>(id));
    return 0;
}

// Clears m_getAllJob last, which is the signal WaitDeviceJob polls for.
void CDvGwLink::ProcGetAllDevices(void* arg, uint32_t)
{
    GwConnection* t = static_cast<GwConnection*>(arg);
    if (g_pDvService != nullptr)
        g_pDvService->m_devicesMap.GetAllDevices(t);
    t->m_getAllJob = 0;
}

// ---------------------------------------------------------------------------------------------
// Device lists: composed by the connection's job, written by its thread

namespace {

// At most 64 frames wait per connection; a waiting producer rechecks the stop event every 100 ms.
constexpr size_t kMaxQueuedFrames = 64;
constexpr uint32_t kFrameWaitMs = 100;
// Frames written per wake, so the thread still answers its socket and queue during a long list.
constexpr size_t kFramesPerWake = 16;

}  // namespace

// Runs on the job's thread. The message is serialised into one string by a callback that appends
// each buffer, then queued for the connection thread to write.
int CDvGwLink::QueueDeviceList(GwConnection* t, qrv_user_msg* msg)
{
    std::string frame;
    const int rc = qrv_user_msg_send_to(
        msg,
        [](void* ctx, const void* buf, int n) {
            static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), static_cast<size_t>(n));
            return n;
        },
        &frame, 0);
    if (rc != 0) {
        KA_LOG_ERROR("MDMGw thread %d failed to send msg. error %d\r\n", t->m_slot, rc);
        return -1;
    }
    std::unique_lock<std::mutex> hold(t->m_framesLock);
    // Blocks while the queue is full, and gives up with -1 once the connection's stop event is
    // set.
    while (t->m_frames.size() >= kMaxQueuedFrames && !t->evStop->IsSet())
        t->m_framesRoom.wait_for(hold, std::chrono::milliseconds(kFrameWaitMs));
    if (t->evStop->IsSet())
        return -1;
    t->m_frames.push_back(std::move(frame));
    hold.unlock();
    // The frames event is set after the lock is released, so the woken thread can take the frames
    // lock at once.
    t->m_evFrames->Set();
    return 0;
}

// Takes up to 16 frames under the frames lock and wakes any producer waiting for room. Each frame
// is then written under the connection lock. For example, 40 queued frames go out over three
// wakes: 16, 16 and 8.
int CDvGwLink::WriteQueuedFrames(GwConnection* t)
{
    std::deque<std::string> batch;
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(t->m_framesLock);
        for (size_t i = 0; i < kFramesPerWake && !t->m_frames.empty(); ++i) {
            batch.push_back(std::move(t->m_frames.front()));
            t->m_frames.pop_front();
        }
        more = !t->m_frames.empty();
    }
    t->m_framesRoom.notify_all();
    for (const std::string& frame : batch) {
        int n = 0;
        {
            std::lock_guard<std::mutex> hold(t->m_lock);
            n = t->m_ssl != nullptr ? qrv_ssl_writen(t->m_ssl, frame.data(), static_cast<int>(frame.size())) : -1;
        }
        // A short or failed write returns an error, which ends the connection thread's loop.
        if (n != static_cast<int>(frame.size())) {
            KA_LOG_ERROR("MDMGw thread %d failed to send msg. error %d\r\n", t->m_slot, QRV_MDM_MSG_ERR_SOCKET_FAIL);
            return QRV_MDM_MSG_ERR_SOCKET_FAIL;
        }
    }
    // Frames still queued set the event again, so the wait loop returns here after handling other
    // events.
    if (more)
        t->m_evFrames->Set();
    return 0;
}
