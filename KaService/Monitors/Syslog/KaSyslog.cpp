/*
 * Receives syslog over TCP and UDP on IPv4 and IPv6 and parses the messages into staged
 * authentication records. A poller outside takes the sockets from GetIdleListenSockets and
 * ForEachIdleConnection, waits on them and on PollWakeFd, and passes ready ones to ServiceSetFDs,
 * which queues at most one pool job per socket; each job clears its slot and wakes the poller
 * through EndJob. UDP datagrams go through a per-socket ring drained by its own job, or are parsed
 * in band when it is full. m_activeJobs counts queued and running jobs so Stop and Cleanup can
 * wait for them.
 */
#include "KaService/Monitors/Syslog/KaSyslog.h"

#include "KaService/Service/Acl.h"
#include "KaService/Service/KaConfig.h"
#include "KaService/Monitors/Syslog/KaSyslogParse.h"
#include "common/runtime/ListenSocket.h"
#include "KaService/Monitors/Syslog/SyslogDatagram.h"
#include "common/config/ConfigXml.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_thread_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

// The server thread looks at its stop event every 100 ms; Stop waits up to 3000 ms for it to end.
constexpr uint32_t kServerThreadSliceMs = 100;
constexpr uint32_t kServerThreadStopMs = 3000;
// Reads of one TCP pass and datagrams of one UDP pass: a sender that never pauses still lets
// its staging table reach the mapping table and the stop be seen.
constexpr uint32_t kMaxReadsPerPass = 256;
constexpr uint32_t kMaxDatagramsPerPass = 4096;

// Seconds truncated to 32 bits, the scale of m_lastActivity.
uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// The peer's address as text; false for another family.
bool PeerText(const sockaddr_storage& ss, char* out, size_t size)
{
    // Only AF_INET and AF_INET6 are formatted; false also when the helper cannot write the text
    // into out.
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return qrv_ipv4_to_str(reinterpret_cast<const uint8_t*>(&in->sin_addr), out, size) !=
               nullptr;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        return qrv_ip_to_str(in6->sin6_addr.s6_addr, out, size) != nullptr;
    }
    return false;
}

// Port in host byte order; 0 for any other family.
uint16_t PeerPort(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// The server configuration of a peer address text, with a reference taken, or null.
CConfigSyslogServerService* FindServerOf(const char* peer, bool* badAddress)
{
    // The peer text becomes a 16-byte prefix key, read as four 32-bit words for the lookup; an
    // address that cannot be converted sets *badAddress and yields null, so callers can tell it
    // from an address with no server configured.
    uint8_t key[16];
    *badAddress = false;
    if (qrv_prefix_from_address(key, peer) != 0) {
        *badAddress = true;
        KA_LOG_ERROR("failed to convert address (%s) in inx format\n", peer);
        return nullptr;
    }
    uint32_t addr[4];
    memcpy(addr, key, sizeof(addr));
    return FindSyslogServer(addr);
}

// Closes at most once and leaves -1, the value every fd >= 0 check elsewhere takes as closed.
void CloseSocket(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

CKaSyslog* CKaSyslog::CreateInstance()
{
    // Every allocation is checked; if either UDP state or the poll wake event is missing, the
    // half-built object is deleted and null returned. The UDP states point back to their owner so
    // the static job functions can reach it.
    CKaSyslog* syslog = new (std::nothrow) CKaSyslog();
    if (syslog == nullptr)
        return nullptr;
    syslog->m_udp4.reset(new (std::nothrow) KaSyslogUdp());
    syslog->m_udp6.reset(new (std::nothrow) KaSyslogUdp());
    syslog->m_evPollWake = kestrin::Event::Create(false, false);
    if (syslog->m_udp4 == nullptr || syslog->m_udp6 == nullptr ||
        syslog->m_evPollWake == nullptr) {
        delete syslog;
        return nullptr;
    }
    syslog->m_udp4->m_owner = syslog;
    syslog->m_udp4->m_family = AF_INET;
    syslog->m_udp6->m_owner = syslog;
    syslog->m_udp6->m_family = AF_INET6;
    return syslog;
}

void CKaSyslog::Destroy(CKaSyslog* syslog)
{
    if (syslog == nullptr)
        return;
    syslog->Cleanup();  // returns once no job runs any more
    delete syslog;
}

CKaSyslog::~CKaSyslog() = default;

void CKaSyslog::SetHost(CKaSyslogHost* host, qrv_thread_pool* svcPool,
                        qrv_thread_pool* bigStackPool)
{
    // Without pools QueueJob refuses every job; without a host, status posts are skipped.
    m_host = host;
    m_svcPool = svcPool;
    m_bigPool = bigStackPool;
}

int CKaSyslog::Init()
{
    // The entry timeout is configured in minutes and kept in seconds, e.g. "15" gives 900;
    // disabled, zero or negative gives 0. A port set before Init is kept, otherwise the configured
    // one, otherwise 514.
    m_timeout = 0;
    CKaConfig* cfg = g_pCfg;
    if (cfg != nullptr) {
        if (cfg->m_general.m_bTimeoutEnabled != 0) {
            int32_t minutes = kestrin::ConfigAtoi(cfg->m_general.m_strEntryTimeout);
            m_timeout = minutes > 0 ? static_cast<uint32_t>(minutes) * 60u : 0u;
        }
        if (m_port.empty())
            m_port = cfg->m_general.m_strSyslogPort;
    }
    if (m_port.empty())
        m_port = "514";
    // Created here rather than in CreateInstance, so Start refuses to run before a successful
    // Init.
    m_evStop = kestrin::Event::Create(true, false);
    if (!KA_CHECK(m_evStop))
        return -1;
    m_state = STATE_INIT;
    return 0;
}

int CKaSyslog::Start()
{
    // Without its stop event the server thread could neither wait out its slices nor be stopped.
    if (!m_evStop) {
        KA_LOG_ERROR("Syslog Server thread not started: it has no stop event.\r\n");
        return -1;
    }
    int event = -1;
    const char* port = m_port.c_str();
    // The IPv4 TCP and UDP sockets are required and their failure ends Start; sockets opened
    // before stay open until Cleanup. IPv6 failures only leave that socket at -1, which later
    // users check.
    if (CreateListenSocket(AF_INET, port, &m_tcp4, &event, KA_SOCKET_TCP, 0) != 0) {
        m_tcp4 = -1;
        KA_LOG_ERROR("Failed to setup TCP listening socket for Syslog.\r\n");
        return -1;
    }
    static const char kNoIpv6[] =
        "Cannot setup IPv6 sockets for Syslgog. Please enable IPv6 in Windows to support IPv6 "
        "connectivity to Syslog servers.\r\n";
    if (CreateListenSocket(AF_INET6, port, &m_tcp6, &event, KA_SOCKET_TCP, 0) != 0) {
        m_tcp6 = -1;
        KA_LOG_INFO("%s", kNoIpv6);
    }
    if (CreateListenSocket(AF_INET, port, &m_udp4->m_socket, &event, KA_SOCKET_UDP,
                           KA_SYSLOG_UDP_RCVBUF) != 0) {
        m_udp4->m_socket = -1;
        KA_LOG_ERROR("Failed to setup UDP listening socket for Syslog.\r\n");
        return -1;
    }
    if (CreateListenSocket(AF_INET6, port, &m_udp6->m_socket, &event, KA_SOCKET_UDP,
                           KA_SYSLOG_UDP_RCVBUF) != 0) {
        m_udp6->m_socket = -1;
        KA_LOG_INFO("%s", kNoIpv6);
    }
    // The thread only waits for the stop event; the sockets are served by ServiceSetFDs and the
    // pool jobs.
    m_hServerThread = kestrin::Thread::Start([this] { KaSyslogServerThread(); });
    if (m_hServerThread == nullptr) {
        KA_LOG_ERROR("Server thread creation error!!!!\r\n");
        return -1;
    }
    m_state = STATE_STARTED;
    return 0;
}

void CKaSyslog::KaSyslogServerThread()
{
    KA_LOG_DEBUG("Syslog Server thread started.\r\n");
    for (;;) {
        // Wait gives 0 once the stop event is set; a timeout continues, and any other result is
        // logged and the loop goes on.
        uint32_t rc = m_evStop->Wait(kServerThreadSliceMs);
        if (rc == 0)
            break;
        if (rc != kestrin::WAIT_TIMEOUT)
            KA_LOG_ERROR("Syslog server thread wait return %d with error %d!\r\n",
                         static_cast<int>(rc), static_cast<int>(kestrin::GetLastError()));
    }
}

int CKaSyslog::Stop()
{
    KA_LOG_INFO("Syslog stop got called.\r\n");
    // The stop flag makes every job return at its next check, and the closing marks keep
    // ServiceSetFDs and ForEachIdleConnection from handing those sockets out again.
    m_state = STATE_STOPPING;
    m_bStop = 1;
    {
        std::lock_guard<kestrin::CriticalSection> lock(m_connLock);
        for (KaSyslogConn* c = m_head; c != nullptr; c = c->m_next)
            c->m_closing = 1;
    }
    if (m_evStop != nullptr)
        m_evStop->Set();
    if (m_hServerThread != nullptr) {
        // On a timeout the state stays STATE_STOPPING and the thread handle is kept for Cleanup.
        if (m_hServerThread->Join(kServerThreadStopMs) == 0) {
            KA_LOG_INFO("Syslog server thread stopped.\r\n");
            m_state = STATE_STOPPED;
        } else {
            KA_LOG_ERROR("Syslog server thread stop timed out!\r\n");
        }
    }
    // The jobs see the stop flag at their next step; the listener, the mapping table and the
    // configuration they read must outlive them.
    WaitJobs("after stop");
    return 0;
}

void CKaSyslog::Cleanup()
{
    // The stop flag is set here as well, so Cleanup also works without Stop, and the jobs are
    // waited for before the sockets they read are closed.
    m_bStop = 1;
    WaitJobs("at clean-up");
    CloseSocket(m_tcp4);
    CloseSocket(m_tcp6);
    if (m_udp4 != nullptr)
        CloseSocket(m_udp4->m_socket);
    if (m_udp6 != nullptr)
        CloseSocket(m_udp6->m_socket);
    // Join(0) only checks whether the thread has ended; a thread still running keeps its handle.
    if (m_hServerThread != nullptr && m_hServerThread->Join(0) == 0)
        m_hServerThread.reset();
    std::lock_guard<kestrin::CriticalSection> lock(m_connLock);
    KaSyslogConn* c = m_head;
    while (c != nullptr) {
        KaSyslogConn* next = c->m_next;
        // A connection with a job id still set is left linked and only logged; every other
        // connection is closed, unlinked and freed.
        if (c->m_inUseJobId != 0) {
            KA_LOG_ERROR("Syslog: FD Entry still in use for client (%s)\n", c->m_peer);
        } else {
            CloseSocket(c->m_socket);
            UnlinkConn(c);
            FreeConn(c);
        }
        c = next;
    }
}

void CKaSyslog::WaitJobs(const char* when) const
{
    // A queued job still runs (the pools outlive the listener) and ends at once on the stop
    // flag; a job in a long parse or table update is waited for however long it takes.
    uint64_t next = kestrin::GetTickCount64() + m_jobWaitLogMs;
    // Polls every 5 ms with no upper limit, logging every m_jobWaitLogMs milliseconds while jobs
    // remain.
    while (m_activeJobs.load() != 0) {
        if (kestrin::GetTickCount64() >= next) {
            KA_LOG_ERROR("Syslog: %u jobs still running %s, waiting for them\r\n", m_activeJobs.load(), when);
            next = kestrin::GetTickCount64() + m_jobWaitLogMs;
        }
        kestrin::Sleep(5);
    }
}

int32_t CKaSyslog::GetConnCount() const
{
    std::lock_guard<kestrin::CriticalSection> lock(m_connLock);
    return m_connCount;
}

uint64_t CKaSyslog::GetUdpDropped(int family) const
{
    // Any family other than AF_INET6 selects the IPv4 state.
    const KaSyslogUdp* udp = family == AF_INET6 ? m_udp6.get() : m_udp4.get();
    return udp != nullptr ? udp->m_dropped.load() : 0;
}

void CKaSyslog::GetListenSockets(int socks[4]) const
{
    socks[0] = m_tcp4;
    socks[1] = m_tcp6;
    socks[2] = m_udp4 != nullptr ? m_udp4->m_socket : -1;
    socks[3] = m_udp6 != nullptr ? m_udp6->m_socket : -1;
}

void CKaSyslog::GetIdleListenSockets(int socks[4]) const
{
    // The listen sockets minus those whose job is queued or running: both TCP listeners share one
    // accept job, and each UDP socket has its own receive job. Read under m_jobLock, the lock
    // these slots are cleared under.
    GetListenSockets(socks);
    std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
    if (m_acceptJobId != 0)
        socks[0] = socks[1] = -1;
    if (m_udp4 != nullptr && m_udp4->m_recvJobId != 0)
        socks[2] = -1;
    if (m_udp6 != nullptr && m_udp6->m_recvJobId != 0)
        socks[3] = -1;
}

int CKaSyslog::PollWakeFd() const
{
    // The descriptor the poller waits on besides the sockets; EndJob sets the event and
    // AckPollWake resets it.
    return m_evPollWake != nullptr ? m_evPollWake->PollFd() : -1;
}

void CKaSyslog::AckPollWake()
{
    if (m_evPollWake != nullptr)
        m_evPollWake->Reset();
}

void CKaSyslog::ForEachIdleConnection(const std::function<void(int)>& fn) const
{
    std::lock_guard<kestrin::CriticalSection> lock(m_connLock);
    for (const KaSyslogConn* c = m_head; c != nullptr; c = c->m_next) {
        // A running read job owns the socket field (it closes it without this lock), so the
        // job id is looked at first.
        if (c->m_inUseJobId == 0 && c->m_closing == 0 && c->m_socket >= 0)
            fn(c->m_socket);
    }
}

bool CKaSyslog::QueueJob(qrv_thread_pool* pool, void* arg, void (*fn)(void*, uint32_t),
                         uint32_t* slot)
{
    // The count rises before the job is added, so a job that runs and ends at once cannot take it
    // below the number of queued jobs; a failed add undoes the count and zeroes the slot, leaving
    // the socket free for its next ready report.
    if (pool == nullptr)
        return false;
    m_activeJobs.fetch_add(1);
    if (qrv_kestrin_add_job(pool, arg, fn, slot) != 0) {
        *slot = 0;
        m_activeJobs.fetch_sub(1);
        return false;
    }
    return true;
}

void CKaSyslog::EndJob(kestrin::CriticalSection& lock, uint32_t* slot)
{
    {
        // Each slot is cleared under the lock it is checked under: m_jobLock for the accept and
        // UDP jobs, m_connLock for connection reads.
        std::lock_guard<kestrin::CriticalSection> guard(lock);
        *slot = 0;
    }
    // After the slot is clear: the poll set built on this wake-up holds the socket again.
    m_evPollWake->Set();
    // The decrement comes last, so WaitJobs cannot return while this job still touches the object.
    m_activeJobs.fetch_sub(1);
}

void CKaSyslog::ServiceSetFDs(const KaSocketSet& ready)
{
    if (m_bStop.load() != 0)
        return;
    if (m_tcp4 >= 0 || m_tcp6 >= 0) {
        // The pending flags tell the single accept job which listener was ready; a listener ready
        // while the job is queued only sets its flag.
        bool ready4 = m_tcp4 >= 0 && ready.Contains(m_tcp4);
        bool ready6 = m_tcp6 >= 0 && ready.Contains(m_tcp6);
        if (ready4 || ready6) {
            if (ready4)
                m_acceptPending4 = 1;
            if (ready6)
                m_acceptPending6 = 1;
            std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
            if (m_acceptJobId == 0 && !QueueJob(m_svcPool, this, AcceptTcpConn, &m_acceptJobId))
                KA_LOG_ERROR("Syslog::ServiceSetFDs: Add job failed to process TCP connection "
                             "setup\n");
        }
        std::lock_guard<kestrin::CriticalSection> lock(m_connLock);
        for (KaSyslogConn* c = m_head; c != nullptr; c = c->m_next) {
            // A connection gets a read job only when none runs, it is not closing and its socket
            // is ready; the job id marks it busy until EndJob or until the connection is freed.
            if (c->m_inUseJobId != 0 || c->m_closing != 0 || c->m_socket < 0 ||
                !ready.Contains(c->m_socket))
                continue;
            // Read and UDP jobs go to the large-stack pool, the accept job to the service pool.
            if (!QueueJob(m_bigPool, c, qrv_kestrin_sl_service_server_proc, &c->m_inUseJobId))
                KA_LOG_ERROR("Syslog Process Set FDs for Active connections failed to add "
                             "job\r\n");
        }
    }
    std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
    KaSyslogUdp* u4 = m_udp4.get();
    if (u4->m_socket >= 0 && ready.Contains(u4->m_socket) && u4->m_recvJobId == 0 &&
        !QueueJob(m_bigPool, u4, qrv_kestrin_sl_service_udp_conn_proc_fd, &u4->m_recvJobId))
        KA_LOG_ERROR("qrv_kestrin_add_job() failed to process UDP connections setup\r\n");
    KaSyslogUdp* u6 = m_udp6.get();
    if (u6->m_socket >= 0 && ready.Contains(u6->m_socket) && u6->m_recvJobId == 0 &&
        !QueueJob(m_bigPool, u6, qrv_kestrin_sl_service_udp_conn_proc_fd, &u6->m_recvJobId))
        KA_LOG_ERROR("qrv_kestrin_add_job() failed to process UDP V6 connections setup\r\n");
}

// ---- TCP ----

void CKaSyslog::AcceptTcpConn(void* arg, uint32_t threadId)
{
    KA_LOG_DEBUG("%s: thread id %d job %d\r\n", "AcceptTcpConn", static_cast<int>(threadId), 0);
    auto* self = static_cast<CKaSyslog*>(arg);
    if (self == nullptr) {
        KA_LOG_ERROR("No syslog instance\n");
        return;
    }
    // The slot is cleared even when stopping, so EndJob balances the count QueueJob raised.
    if (self->m_bStop.load() == 0)
        self->AcceptOne(threadId);
    self->EndJob(self->m_jobLock, &self->m_acceptJobId);
}

void CKaSyslog::AcceptOne(uint32_t threadId)
{
    (void)threadId;
    if (m_tcp4 < 0 && m_tcp6 < 0)
        return;
    int listenFd;
    // The IPv6 listener is served first when its flag was set; otherwise, including a set IPv6
    // flag with no IPv6 listener, the IPv4 flag is cleared and the IPv4 listener used.
    if (m_acceptPending6.exchange(0) != 0 && m_tcp6 >= 0) {
        listenFd = m_tcp6;
    } else {
        m_acceptPending4 = 0;
        listenFd = m_tcp4;
    }
    if (listenFd < 0)
        return;
    sockaddr_storage ss{};
    socklen_t ssLen = sizeof(ss);
    // One connection per job; the new socket is non-blocking, so the reads' recv never waits.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &ssLen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        KA_LOG_ERROR("Syslog: Accept failed\n");
        return;
    }
    char peer[64];
    if (!PeerText(ss, peer, sizeof(peer))) {
        snprintf(peer, sizeof(peer), "Unknown AF");
        CloseSocket(fd);
        return;
    }
    // CheckAcl returning 0 denies the peer; the socket is closed before any state is made for it.
    if (CheckAcl(reinterpret_cast<const sockaddr*>(&ss)) == 0) {
        KA_LOG_INFO("New connection %s is denied by access control list.\r\n", peer);
        CloseSocket(fd);
        return;
    }
    const uint16_t port = PeerPort(ss);
    bool badAddress = false;
    if (g_pCfg == nullptr) {
        KA_LOG_DEBUG("Syslog: no config, drop connection (%s), port (%d)\n", peer, port);
        CloseSocket(fd);
        return;
    }
    // A found server carries a reference: every exit below releases it, directly or through
    // FreeConn of the connection that keeps it.
    CConfigSyslogServerService* server = FindServerOf(peer, &badAddress);
    if (badAddress) {
        CloseSocket(fd);
        return;
    }
    KA_LOG_DEBUG("Syslog: Processing connection request from (%s), port (%d)\n", peer, port);
    if (server == nullptr) {
        KA_LOG_ERROR("Client disconnected, no matching server config found for IP %s, port %u\r\n",
                     peer, static_cast<unsigned>(port));
        CloseSocket(fd);
        return;
    }

    std::lock_guard<kestrin::CriticalSection> lock(m_connLock);
    // UDP counts as one connection while either UDP socket is open. Example: with m_connCount
    // equal to KA_SYSLOG_MAX_CONNS and UDP open, n is one above the limit and an idle connection
    // must give way before the new one is linked.
    int32_t n = m_connCount + (m_udp4->m_socket >= 0 || m_udp6->m_socket >= 0 ? 1 : 0);
    if (n > KA_SYSLOG_MAX_CONNS) {
        const uint32_t now = Now();
        KaSyslogConn* idle = nullptr;
        // The first match from the head, the most recently linked end, without a running job and
        // silent for more than KA_SYSLOG_IDLE_SECS; now > m_lastActivity keeps the unsigned
        // difference from wrapping.
        for (KaSyslogConn* c = m_head; c != nullptr; c = c->m_next) {
            if (c->m_inUseJobId == 0 && now > c->m_lastActivity &&
                now - c->m_lastActivity > KA_SYSLOG_IDLE_SECS) {
                idle = c;
                break;
            }
        }
        if (idle == nullptr) {
            KA_LOG_INFO("Syslog: Closing new fd (%d), we exceeded our limit. from %s, port %u\n",
                        fd, peer, static_cast<unsigned>(port));
            ReleaseSyslogServer(server);
            CloseSocket(fd);
            return;
        }
        KA_LOG_DEBUG("Closing connection for socket (%d)\n", idle->m_socket);
        // Having no job, the evicted connection's socket is held by no one else; its disconnect
        // status is posted before it is freed.
        CloseSocket(idle->m_socket);
        UnlinkConn(idle);
        KaSyslogSendStatus(idle->m_peer, idle->m_port, true);
        FreeConn(idle);
    }
    KaSyslogConn* conn = new (std::nothrow) KaSyslogConn(m_host);
    if (conn == nullptr) {
        ReleaseSyslogServer(server);
        CloseSocket(fd);
        return;
    }
    conn->m_owner = this;
    conn->m_socket = fd;
    conn->m_port = port;
    snprintf(conn->m_peer, sizeof(conn->m_peer), "%s", peer);
    conn->m_server = server;
    conn->m_timeout = m_timeout;
    // New connections go to the head; m_tail is set only for the first one, and m_connCount
    // follows every link and unlink.
    conn->m_next = m_head;
    if (m_head != nullptr)
        m_head->m_prev = conn;
    m_head = conn;
    if (m_tail == nullptr)
        m_tail = conn;
    ++m_connCount;
    KA_LOG_DEBUG("Syslog: Accepted connection from (%s) on port %d\r\n", peer, port);
    KaSyslogSendStatus(peer, port, false);
}

void CKaSyslog::UnlinkConn(KaSyslogConn* conn)
{
    // Repairs both neighbours, or the head and tail ends, and clears the links; every caller holds
    // m_connLock, and the count drops by one.
    if (conn->m_prev != nullptr)
        conn->m_prev->m_next = conn->m_next;
    else
        m_head = conn->m_next;
    if (conn->m_next != nullptr)
        conn->m_next->m_prev = conn->m_prev;
    else
        m_tail = conn->m_prev;
    conn->m_next = conn->m_prev = nullptr;
    --m_connCount;
}

void CKaSyslog::FreeConn(KaSyslogConn* conn)
{
    // Drops the server reference taken at accept before the connection is deleted.
    ReleaseSyslogServer(conn->m_server);
    conn->m_server = nullptr;
    delete conn;
}

int CKaSyslog::KaSyslogSendStatus(const char* peer, uint16_t port, bool disconnected)
{
    char name[96];
    snprintf(name, sizeof(name), "%s : %d", peer, static_cast<int>(port));
    const char* status = disconnected ? "Disconnected" : "Connected";
    LogEventXmlApiConnection(name, status);
    if (m_host == nullptr)
        return 0;
    if (m_host->PostServerStatus(name, status) != 0) {
        KA_LOG_ERROR("pStatus assertion failed with error %d!\r\n",
                     static_cast<int>(kestrin::GetLastError()));
        return -1;
    }
    return 0;
}

void CKaSyslog::qrv_kestrin_sl_service_server_proc(void* arg, uint32_t threadId)
{
    auto* conn = static_cast<KaSyslogConn*>(arg);
    CKaSyslog* self = conn->m_owner;
    KA_LOG_DEBUG("%s: Called with thread id %d for jobid %d \r\n",
                 "qrv_kestrin_sl_service_server_proc", static_cast<int>(threadId),
                 static_cast<int>(conn->m_inUseJobId));
    // The staging is flushed after every pass, also when the read was skipped for the stop.
    if (self->m_bStop.load() == 0)
        self->KaSyslogTcpRead(conn, threadId);
    conn->m_staging.Flush(false, threadId);

    // An open socket means the connection lives on: the slot is cleared and the poller woken. A
    // socket the read closed ends the connection here: it is unlinked under m_connLock and freed,
    // and the count drops directly, as no slot is left to clear.
    if (conn->m_socket >= 0) {
        self->EndJob(self->m_connLock, &conn->m_inUseJobId);
        return;
    }
    self->KaSyslogSendStatus(conn->m_peer, conn->m_port, true);
    {
        std::lock_guard<kestrin::CriticalSection> lock(self->m_connLock);
        self->UnlinkConn(conn);
    }
    self->FreeConn(conn);
    self->m_activeJobs.fetch_sub(1);
}

int CKaSyslog::KaSyslogTcpRead(KaSyslogConn* conn, uint32_t threadId)
{
    if (conn->m_socket < 0) {
        kestrin::SetLastError(0);
        KaCheckFailed("qrv_kestrin_conn_is_connected(pEntry)", __LINE__);
        return -1;
    }
    CConfigSyslogServerService* server = conn->m_server;
    // The framer calls this for each complete message; the parse updates m_lastActivity, which
    // AcceptOne's idle eviction reads.
    const KaSyslogFramer::MessageFn parse = [&](const char* msg, uint32_t len) {
        KaSyslogParseMessage(server->m_parseProfiles, msg, len, &conn->m_lastActivity,
                             &conn->m_staging, conn->m_timeout, server->m_strDefaultDomain,
                             threadId);
    };
    // At most 256 reads per job, each after a zero-timeout poll: no data ends the pass with 0 and
    // the socket goes back to the poll set.
    for (uint32_t reads = 0; reads < kMaxReadsPerPass && m_bStop.load() == 0; ++reads) {
        pollfd pfd{conn->m_socket, POLLIN, 0};
        int pr = poll(&pfd, 1, 0);
        if (pr == 0)
            return 0;
        // A poll error is only logged; the recv below decides what happens.
        if (pr < 0)
            KA_LOG_ERROR("select() failed\n");
        // recv fills the framer's free room; Feed then takes the bytes and calls parse for each
        // message they complete.
        ssize_t ret = recv(conn->m_socket, conn->m_framer.WritePtr(), conn->m_framer.Room(), 0);
        KA_LOG_DEBUG("ret is %d\r\n", static_cast<int>(ret));
        if (ret <= 0) {
            int err = ret < 0 ? errno : 0;
            // EAGAIN leaves the socket open and gives -1; any other error, or 0 for the peer's
            // orderly close, closes the socket so the job frees the connection.
            if (ret < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
                KA_LOG_ERROR("Syslog: TCP recv failed for partial message %d\n", err);
                return -1;
            }
            KA_LOG_INFO("Syslog: Disconnecting Syslog Client '%s' for fd(%d), tid (%d), ret %d, "
                        "error: %d\n",
                        server->m_strName.c_str(), conn->m_socket, static_cast<int>(threadId),
                        static_cast<int>(ret), err);
            CloseSocket(conn->m_socket);
            return ret < 0 ? -1 : static_cast<int>(ret);
        }
        // A framing failure closes the connection as well.
        if (conn->m_framer.Feed(static_cast<uint32_t>(ret), parse) != 0) {
            CloseSocket(conn->m_socket);
            return -1;
        }
    }
    return 0;
}

// ---- UDP ----

void CKaSyslog::qrv_kestrin_sl_service_udp_conn_proc_fd(void* arg, uint32_t threadId)
{
    auto* udp = static_cast<KaSyslogUdp*>(arg);
    CKaSyslog* self = udp->m_owner;
    KA_LOG_DEBUG("%s: thread id %d job %d\r\n", "qrv_kestrin_sl_service_udp_conn_proc_fd",
                 static_cast<int>(threadId), static_cast<int>(udp->m_recvJobId));
    if (self->m_bStop.load() == 0 && udp->m_socket >= 0)
        self->ReceiveUdp(udp, threadId);
    self->EndJob(self->m_jobLock, &udp->m_recvJobId);
}

void CKaSyslog::ReceiveUdp(KaSyslogUdp* udp, uint32_t threadId)
{
    // A staging table local to this pass, flushed into the mapping table at the end and after any
    // in-band drain.
    KaSyslogStaging staging(m_host, KA_SYSLOG_UDP_STAGING);
    KaSyslogUdpRing& ring = udp->m_ring;
    uint32_t received = 0;
    uint32_t dropped = 0;
    // lastLen starts at the full buffer, so the first memset clears all of it; later ones clear
    // only the bytes the previous datagram filled.
    uint32_t lastLen = KA_SYSLOG_UDP_BUF_LEN;
    int16_t len = 0;
    int lastError = 0;
    for (uint32_t n = 0; n < kMaxDatagramsPerPass && m_bStop.load() == 0; ++n) {
        // An invalid ring is reset only while neither a drain job nor an in-band reader holds it;
        // until then no datagram is written to it.
        if (ring.m_invalid.load() != 0) {
            std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
            if (udp->m_drainJobId == 0) {
                KA_LOG_ERROR("UDP msg buffer reset, messages may be dropped\r\n");
                ring.Reset();
            }
        }
        memset(udp->m_buf, 0, lastLen);
        sockaddr_storage ss{};
        socklen_t ssLen = sizeof(ss);
        // MSG_DONTWAIT: an empty socket gives -1 with EAGAIN and ends the pass.
        ssize_t got = recvfrom(udp->m_socket, udp->m_buf, KA_SYSLOG_UDP_BUF_LEN, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&ss), &ssLen);
        lastError = got < 0 ? errno : 0;
        // Datagrams of 32 KiB or more do not fit a ring record's length and end the pass.
        len = static_cast<int16_t>(got);
        // Example: a 40000-byte datagram turns negative as int16_t and ends the pass, as do 0 and
        // errors.
        if (got <= 0 || len <= 0)
            break;
        lastLen = static_cast<uint32_t>(got);
        ++received;
        char peer[KaSyslogUdpRing::kPeerLen];
        // Datagrams from an address that cannot be formatted or that the ACL denies count as
        // received but are skipped.
        if (!PeerText(ss, peer, sizeof(peer))) {
            KA_LOG_ERROR("UDP Msg Proc: Failed to parse incoming address.\n");
            continue;
        }
        if (CheckAcl(reinterpret_cast<const sockaddr*>(&ss)) == 0) {
            KA_LOG_INFO("New connection %s is denied by access control list.\r\n", peer);
            continue;
        }
        const uint32_t msgLen = static_cast<uint32_t>(len);
        // The ring is written only while valid; a failed write is taken as a full ring.
        bool stored = ring.m_invalid.load() == 0 && ring.Write(peer, udp->m_buf, msgLen);
        if (!stored) {
            // The ring is full. What waits in it is older than this datagram and must reach
            // the table first: without a drain running, this job drains it and parses the
            // datagram in band. A running drain makes room at its own pace, and waiting for it
            // would hold up every datagram behind this one: the datagram is dropped, counted
            // and reported at the end of the pass.
            bool drainRunning;
            {
                std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
                drainRunning = udp->m_drainJobId != 0;
                if (!drainRunning)
                    udp->m_drainJobId = UINT32_MAX;  // this job is the reader for now
            }
            // A running drain may have made room since, so the write is tried once more before the
            // datagram is dropped.
            if (drainRunning) {
                if (ring.m_invalid.load() != 0 || !ring.Write(peer, udp->m_buf, msgLen)) {
                    udp->m_dropped.fetch_add(1);
                    ++dropped;
                    continue;
                }
            } else {
                KA_LOG_INFO("UDP: NO room in buffer anymore.  Processing message inband, "
                            "may start dropping messages\n");
                // In band: this job first drains what the ring holds and then parses the current
                // datagram, so messages reach the staging in arrival order; the flush and the
                // clearing of the marker follow.
                uint32_t parsed = 0;
                if (ring.m_invalid.load() == 0)
                    DrainRecords(udp, staging, threadId, &parsed);
                qrv_kestrin_sl_service_udp_msg_in_band(peer, udp->m_buf, msgLen, staging, threadId);
                staging.Flush(true, threadId);
                std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
                udp->m_drainJobId = 0;
            }
        }
        std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
        // After each stored datagram a drain job is queued when none runs and the ring holds
        // records.
        if (udp->m_drainJobId == 0 && !ring.Empty() &&
            !QueueJob(m_bigPool, udp, qrv_kestrin_sl_service_drain_circ_buff, &udp->m_drainJobId))
            KA_LOG_ERROR("KA Syslog drain buffer failed to add job\r\n");
    }
    if (dropped != 0)
        KA_LOG_WARN("UDP: no room in buffer while it is drained, %u datagrams dropped (%llu so "
                    "far)\r\n",
                    dropped, static_cast<unsigned long long>(udp->m_dropped.load()));
    if (received == 0)
        KA_LOG_DEBUG("UDP: recvfrom() nothing ready yet, fd (%d), recvdLen is %d, last error "
                     "%d\n",
                     udp->m_socket, static_cast<int>(len), lastError);
    {
        std::lock_guard<kestrin::CriticalSection> lock(m_jobLock);
        // Also covers iterations that left by continue or break before the check inside the loop.
        if (udp->m_drainJobId == 0 && !ring.Empty() &&
            !QueueJob(m_bigPool, udp, qrv_kestrin_sl_service_drain_circ_buff, &udp->m_drainJobId))
            KA_LOG_ERROR("KA Syslog drain buffer failed to add job\r\n");
    }
    // The in-band results of the whole pass reach the mapping table here.
    uint32_t moved = staging.Flush(true, threadId);
    if (moved > 0)
        KA_LOG_DEBUG("UDP Inband: Processed (%d) authentication messages.\r\n",
                     static_cast<int>(moved));
}

int CKaSyslog::DrainRecords(KaSyslogUdp* udp, KaSyslogStaging& staging, uint32_t threadId,
                            uint32_t* parsed)
{
    char peer[KaSyslogUdpRing::kPeerLen];
    char msg[KA_SYSLOG_UDP_BUF_LEN + 1];
    uint32_t len = 0;
    for (;;) {
        // Read gives 0 on an empty ring, below 0 on a record it cannot read, otherwise a record
        // with its peer and length; each record is parsed like an in-band datagram and counted in
        // *parsed.
        int rc = udp->m_ring.Read(peer, msg, &len);
        if (rc == 0)
            return 0;
        if (rc < 0)
            return -1;
        qrv_kestrin_sl_service_udp_msg_in_band(peer, msg, len, staging, threadId);
        ++*parsed;
    }
}

void CKaSyslog::qrv_kestrin_sl_service_drain_circ_buff(void* arg, uint32_t threadId)
{
    auto* udp = static_cast<KaSyslogUdp*>(arg);
    CKaSyslog* self = udp->m_owner;
    // Drains until the ring is seen empty under m_jobLock, the ring turns invalid, or stop is set;
    // only then is the slot cleared.
    for (;;) {
        if (udp->m_ring.m_invalid.load() == 0)
            self->DrainRing(udp, threadId);
        // The receive job queues no drain while this one's id is set, so the id is cleared
        // only under the lock and with the ring seen empty: a record written just before the
        // receive job looked at the id is drained here.
        std::lock_guard<kestrin::CriticalSection> lock(self->m_jobLock);
        if (udp->m_ring.Empty() || udp->m_ring.m_invalid.load() != 0 ||
            self->m_bStop.load() != 0) {
            udp->m_drainJobId = 0;
            break;
        }
    }
    // No EndJob: the slot was cleared under the lock above, and a drain has no socket for the
    // poller to take back.
    self->m_activeJobs.fetch_sub(1);
}

void CKaSyslog::DrainRing(KaSyslogUdp* udp, uint32_t threadId)
{
    KaSyslogStaging staging(m_host, KA_SYSLOG_UDP_STAGING);
    KA_LOG_DEBUG("%s: thread id %d job %d\r\n", "qrv_kestrin_sl_service_drain_circ_buff",
                 static_cast<int>(threadId), static_cast<int>(udp->m_drainJobId));
    uint32_t parsed = 0;
    // Records written while the drain runs are drained too; what is staged before a corrupt
    // record was read correctly and still goes to the table.
    DrainRecords(udp, staging, threadId, &parsed);
    // Moves the staged records into the mapping table; the count is only logged.
    uint32_t moved = staging.Flush(true, threadId);
    KA_LOG_DEBUG("UDP Buffer Drain: Processed (%d) authentication messages.\r\n",
                 static_cast<int>(moved));
}

void CKaSyslog::qrv_kestrin_sl_service_udp_msg_in_band(const char* peer, char* msg, uint32_t len,
                                                       KaSyslogStaging& staging,
                                                       uint32_t threadId)
{
    bool badAddress = false;
    // Nothing is parsed without configuration; the server is looked up by sender for each datagram
    // and its reference released at the end.
    if (g_pCfg == nullptr)
        return;
    CConfigSyslogServerService* server = FindServerOf(peer, &badAddress);
    if (badAddress)
        return;
    if (server == nullptr) {
        KA_LOG_WARN("Received a message on UDP listening socket from %s. But no matching syslog "
                    "server config found\n",
                    peer);
        return;
    }
    // A datagram may hold several messages; each is parsed without an activity stamp, as UDP has
    // no connection, and with the listener's timeout.
    KaSyslogSplitDatagram(msg, len, [&](const char* m, uint32_t n) {
        KaSyslogParseMessage(server->m_parseProfiles, m, n, nullptr, &staging, m_timeout,
                             server->m_strDefaultDomain, threadId);
    });
    ReleaseSyslogServer(server);
}
