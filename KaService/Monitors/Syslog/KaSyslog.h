#pragma once
// CKaSyslog: the syslog listener. It receives syslog messages over TCP and UDP (IPv4 and IPv6)
// on the configured "syslog-port", parses each with the parse profiles of the sending server
// and moves the logins found into the service's mapping table.
//
// It has no polling thread: the service thread polls its sockets and calls ServiceSetFDs with
// the ready ones, which only queues jobs: TCP accepts on the service pool; TCP reads, UDP
// receives and UDP ring drains on the big-stack pool. At most one accept job, one read job per
// connection, one receive job per UDP socket and one drain job per ring exist at a time.
// A socket whose job is queued or running is not polled; when an accept, read or receive job
// ends it wakes the service thread's poll, so that its socket is polled again at once.
#include "KaService/Service/ConfigServerService.h"
#include "KaService/Service/Neighbours.h"
#include "KaService/Monitors/Syslog/SyslogFramer.h"
#include "KaService/Monitors/Syslog/SyslogStaging.h"
#include "KaService/Monitors/Syslog/SyslogUdpRing.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct qrv_thread_pool;
class CKaSyslog;

// Connections (TCP peers) held at most; the UDP sockets count as one more.
constexpr int32_t KA_SYSLOG_MAX_CONNS = 50;
// A connection without a matching message for longer than this (seconds) may be reclaimed.
constexpr uint32_t KA_SYSLOG_IDLE_SECS = 600;
// Entries of a connection's staging table and of a UDP job's staging table.
constexpr uint32_t KA_SYSLOG_TCP_STAGING = 524288;
constexpr uint32_t KA_SYSLOG_UDP_STAGING = 10240;
constexpr uint32_t KA_SYSLOG_UDP_BUF_LEN = 65535;
constexpr int KA_SYSLOG_UDP_RCVBUF = 524288;

// One accepted TCP peer. Owns its socket, staging table and framing buffer; holds a reference
// on its server configuration for its whole life.
struct KaSyslogConn {
    KaSyslogConn(CKaSyslogHost* host) : m_staging(host, KA_SYSLOG_TCP_STAGING) {}

    KaSyslogConn* m_next = nullptr;
    KaSyslogConn* m_prev = nullptr;
    CKaSyslog* m_owner = nullptr;
    uint32_t m_timeout = 0;       // mapping timeout in seconds
    uint32_t m_lastActivity = 0;  // seconds since 1970 of the last matching message
    uint32_t m_inUseJobId = 0;    // 0: no read job queued or running
    uint32_t m_closing = 0;       // set by Stop: no further read job
    int m_socket = -1;            // -1 once closed
    uint16_t m_port = 0;          // host order
    char m_peer[64] = {};
    CConfigSyslogServerService* m_server = nullptr;
    KaSyslogStaging m_staging;
    KaSyslogFramer m_framer;
};

// One UDP socket with its receive buffer and its ring (per address family).
struct KaSyslogUdp {
    CKaSyslog* m_owner = nullptr;
    int m_family = 0;             // AF_INET or AF_INET6
    int m_socket = -1;
    uint32_t m_recvJobId = 0;     // guarded by the job lock
    uint32_t m_drainJobId = 0;    // guarded by the job lock
    std::atomic<uint64_t> m_dropped{0};  // datagrams dropped for want of ring room
    char m_buf[KA_SYSLOG_UDP_BUF_LEN + 1];
    KaSyslogUdpRing m_ring;
};

class CKaSyslog final : public CKaBase, public CKaSyslogIf {
public:
    enum State : uint32_t {
        STATE_CONSTRUCTED = 0,
        STATE_INIT = 1,
        STATE_STARTED = 2,
        STATE_STOPPING = 3,
        STATE_STOPPED = 4,
    };
    // How long Stop and Cleanup wait for running jobs before each log line, in milliseconds;
    // they wait on until the last job has ended.
    static constexpr uint32_t kJobWaitMs = 5000;

    // A new listener with no socket, connection or job; null when allocation fails.
    static CKaSyslog* CreateInstance();
    // Cleanup (which waits for every job to end), then delete.
    static void Destroy(CKaSyslog* syslog);
    ~CKaSyslog() override;

    // What the listener reports to and the pools it queues on; before Start.
    void SetHost(CKaSyslogHost* host, qrv_thread_pool* svcPool, qrv_thread_pool* bigStackPool);
    // The port to listen on instead of the configuration's "syslog-port" (tests); before Start.
    void SetPort(const std::string& port) { m_port = port; }
    // The interval of the "jobs still running" lines while Stop or Cleanup waits (tests).
    void SetJobWaitLogMs(uint32_t ms) { m_jobWaitLogMs = ms; }

    int Init() override;
    int Start() override;
    int Stop() override;
    void Cleanup() override;

    // CKaSyslogIf, for the service thread.
    void GetListenSockets(int socks[4]) const override;
    void GetIdleListenSockets(int socks[4]) const override;
    int PollWakeFd() const override;
    void AckPollWake() override;
    void ForEachIdleConnection(const std::function<void(int)>& fn) const override;
    void ServiceSetFDs(const KaSocketSet& ready) override;

    uint32_t GetState() const { return m_state.load(); }
    int32_t GetConnCount() const;
    // Jobs queued or running.
    uint32_t GetActiveJobs() const { return m_activeJobs.load(); }
    uint32_t GetTimeout() const { return m_timeout; }
    uint64_t GetUdpDropped(int family) const;

    // Job bodies (run on the pools).
    static void AcceptTcpConn(void* arg, uint32_t threadId);
    static void qrv_kestrin_sl_service_server_proc(void* arg, uint32_t threadId);
    static void qrv_kestrin_sl_service_udp_conn_proc_fd(void* arg, uint32_t threadId);
    static void qrv_kestrin_sl_service_drain_circ_buff(void* arg, uint32_t threadId);

private:
    CKaSyslog() = default;

    // Queues a job, counting it as active; the slot receives its id. Caller holds the lock that
    // guards the slot. false when the pool refused it.
    bool QueueJob(qrv_thread_pool* pool, void* arg, void (*fn)(void*, uint32_t), uint32_t* slot);
    // Clears a job's slot under lock, wakes the service thread's poll and ends the job's count;
    // the job touches nothing afterwards.
    void EndJob(kestrin::CriticalSection& lock, uint32_t* slot);
    // Waits until no job is queued or running, logging every m_jobWaitLogMs while some are.
    void WaitJobs(const char* when) const;

    void AcceptOne(uint32_t threadId);
    int KaSyslogTcpRead(KaSyslogConn* conn, uint32_t threadId);
    void ReceiveUdp(KaSyslogUdp* udp, uint32_t threadId);
    void DrainRing(KaSyslogUdp* udp, uint32_t threadId);
    // Parses every record of the ring into staging (the caller is the ring's only reader).
    // -1 when a corrupt record stopped it.
    int DrainRecords(KaSyslogUdp* udp, KaSyslogStaging& staging, uint32_t threadId,
                     uint32_t* parsed);
    void qrv_kestrin_sl_service_udp_msg_in_band(const char* peer, char* msg, uint32_t len,
                                                KaSyslogStaging& staging, uint32_t threadId);
    int KaSyslogSendStatus(const char* peer, uint16_t port, bool disconnected);
    void FreeConn(KaSyslogConn* conn);
    void UnlinkConn(KaSyslogConn* conn);  // caller holds m_connLock
    void KaSyslogServerThread();

    CKaSyslogHost* m_host = nullptr;
    qrv_thread_pool* m_svcPool = nullptr;
    qrv_thread_pool* m_bigPool = nullptr;
    std::string m_port;

    int m_tcp4 = -1;
    int m_tcp6 = -1;
    std::atomic<uint32_t> m_bStop{0};
    std::atomic<uint32_t> m_acceptPending4{0};
    std::atomic<uint32_t> m_acceptPending6{0};
    uint32_t m_acceptJobId = 0;  // guarded by m_jobLock
    std::atomic<uint32_t> m_activeJobs{0};
    uint32_t m_jobWaitLogMs = kJobWaitMs;

    // Guards the list, the count and each entry's job-id and closing fields. Taken before
    // m_jobLock and before the mapping table's lock; never held across a socket read.
    mutable kestrin::CriticalSection m_connLock;
    KaSyslogConn* m_head = nullptr;
    KaSyslogConn* m_tail = nullptr;
    int32_t m_connCount = 0;

    // Guards the accept job's id and the UDP receive and drain job ids.
    mutable kestrin::CriticalSection m_jobLock;
    // Auto-reset; set when a job whose socket was left out of the poll ends.
    std::unique_ptr<kestrin::Event> m_evPollWake;

    uint32_t m_timeout = 0;
    std::unique_ptr<KaSyslogUdp> m_udp4;
    std::unique_ptr<KaSyslogUdp> m_udp6;

    std::atomic<uint32_t> m_state{STATE_CONSTRUCTED};
    std::unique_ptr<kestrin::Event> m_evStop;
    std::unique_ptr<kestrin::Thread> m_hServerThread;
};
