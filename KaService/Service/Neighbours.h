#pragma once
// What the service core uses of the syslog listener and of the VM sources, which are separate
// components. Each is reached through the global pointer below; a null pointer, or an object of
// the base class with its do-nothing defaults, behaves as "not configured".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrin {
class CConfigVMSource;
}
struct qrv_obj;
struct qrv_alloc_stats;
typedef struct ssl_ctx_st SSL_CTX;

// The life cycle the service object drives for each of these components: created when
// configured, then Init, the statistics record, Start; at the stop Stop; at release Cleanup
// and delete. The defaults do nothing.
class CKaComponentIf {
public:
    virtual ~CKaComponentIf() = default;
    virtual int Init() { return 0; }
    virtual int Start() { return 0; }
    virtual int Stop() { return 0; }
    virtual void Cleanup() {}
    // The service object's allocation statistics, set between Init and Start.
    virtual void SetAllocStats(qrv_alloc_stats* stats) { (void)stats; }
};

// A set of socket descriptors for one poll of the service thread (at most 64, each once).
struct KaSocketSet {
    static constexpr unsigned kMaxSockets = 64;
    int m_fds[kMaxSockets];
    unsigned m_count = 0;

    void Clear() { m_count = 0; }
    bool Contains(int fd) const
    {
        for (unsigned i = 0; i < m_count; ++i) {
            if (m_fds[i] == fd)
                return true;
        }
        return false;
    }
    // Adds a valid descriptor not yet held while there is room; false when it was not added.
    bool Add(int fd)
    {
        if (fd < 0 || m_count >= kMaxSockets || Contains(fd))
            return false;
        m_fds[m_count++] = fd;
        return true;
    }
};

// The syslog listener as the service thread polls it.
class CKaSyslogIf : public CKaComponentIf {
public:
    // The listening sockets that exist: TCP IPv4, TCP IPv6, UDP IPv4, UDP IPv6; -1 for none.
    virtual void GetListenSockets(int socks[4]) const
    {
        for (int i = 0; i < 4; ++i)
            socks[i] = -1;
    }
    // The listening sockets to poll now: like GetListenSockets, with -1 also for a socket whose
    // job (an accept, a UDP receive) is queued or running, so that a socket the job is still
    // emptying does not keep the poll returning.
    virtual void GetIdleListenSockets(int socks[4]) const { GetListenSockets(socks); }
    // A descriptor that polls readable when a job of the listener ended and its socket wants
    // polling again, or -1; AckPollWake consumes the wake-up before the next set is built.
    virtual int PollWakeFd() const { return -1; }
    virtual void AckPollWake() {}
    // Calls fn for the socket of every TCP connection that is not busy (no read job queued or
    // running on it), holding the listener's connection-list lock for the whole walk.
    virtual void ForEachIdleConnection(const std::function<void(int)>& fn) const { (void)fn; }
    // Hands the sockets that polled readable to the listener, which queues the accepts and
    // reads on the worker pools.
    virtual void ServiceSetFDs(const KaSocketSet& ready) { (void)ready; }
};

// The VM information sources as configuration loading and the service thread drive them.
class CVMSourcesIf : public CKaComponentIf {
public:
    // Takes one vmsource-entry (the caller keeps and frees it). 0, or -1 when refused.
    virtual int ParseSourceCfg(const kestrin::CConfigVMSource* entry)
    {
        (void)entry;
        return 0;
    }
    // Number of ESXi plus vCenter sources held.
    virtual size_t GetSourceCount() const { return 0; }
    // Queues the sources that are due on the service pool. 0.
    virtual int SchedTick() { return 0; }

    // Set by configuration loading when the file has a vmmonitor-settings element.
    uint32_t m_bVmMonitorEnabled = 0;
};

// The Active Directory monitor as the mapping table reaches it.
class CKaADIf : public CKaComponentIf {
public:
    // Queues an address that a firewall asked about and that has no mapping for probing of
    // its logged-on user; the answer comes later through the mapping table. Never blocks on
    // the network.
    virtual void ProbeIp(const char* address) { (void)address; }
};

// The eDirectory monitor as the mapping table reaches it.
class CKaEdirIf : public CKaComponentIf {
public:
    // Removes the address from the monitor's own user map entry of the name (IPv4 only).
    virtual void RemoveUser(const char* address, const char* name)
    {
        (void)address;
        (void)name;
    }
};

// The XML API server as the mapping table reaches it.
class COpenLdapIf : public CKaComponentIf {
public:
    // Folder of the per-address HIP-report files, without a trailing separator.
    virtual std::string GetHipReportsDir() const { return std::string(); }
    // Writes the HIP-report file of a login the mapping table has just stored; user is the
    // stored (normalised) name.
    virtual void HipReportProc(qrv_obj* hipReport, const char* user, const char* address)
    {
        (void)hipReport;
        (void)user;
        (void)address;
    }
    // Writes the registered addresses to their dump file (the main loop's dump request).
    virtual void SaveRegisteredAddresses() {}
    // The same, only when they changed since the last save (the firewall link's full table).
    virtual void SaveChangedRegisteredAddresses() {}
    // Folder of the dynamic-group files, without a trailing separator.
    virtual std::string GetDynGroupsDir() const { return std::string(); }
    // Posts every open connection's status to the console again (the console connected).
    virtual void RefreshStatus() {}
    // The firewall link's TLS context, from which connections are made (a reference is taken).
    // Connections accepted before it is given are closed.
    virtual void SetTlsContext(SSL_CTX* ctx) { (void)ctx; }
    // The VM sources' way in: processes one register or unregister document under the source's
    // name (0 when every entry was applied), then forwards it to the firewalls (0 posted).
    virtual int ProcessUidMessage(const char* text, std::string& reply, uint32_t threadId,
                                  int cacheFile, const char* source)
    {
        (void)text;
        (void)reply;
        (void)threadId;
        (void)cacheFile;
        (void)source;
        return -1;
    }
    virtual int ForwardToDevices(const char* text, size_t length)
    {
        (void)text;
        (void)length;
        return -1;
    }
};

extern CKaSyslogIf* g_pSyslog;
extern CVMSourcesIf* g_VMSources;
extern CKaADIf* g_pAD;
extern CKaEdirIf* g_pEdir;
extern COpenLdapIf* g_pOpenLdap;

// The monitors' entry points that the mapping table calls; each does nothing while its
// component does not exist.
void KaADProbeIp(const char* address);
void KaEdirRemoveUser(const char* address, const char* name);
