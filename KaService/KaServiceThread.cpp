/*
 * Runs the service thread's loop: each pass gathers the syslog object's listening sockets and idle
 * connections into a set, polls them for reading for at most one second, and passes those that
 * became ready to the syslog object's ServiceSetFDs. Building the set also gives the VM source
 * monitor one scheduling tick, so that tick comes once per pass. An empty set or a poll error
 * makes the pass sleep for the poll period instead. The loop ends when the service's m_bStop
 * becomes nonzero.
 */
#include "KaService/KaServiceThread.h"

#include "KaService/KaConfig.h"
#include "KaService/KaService.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"

#include <poll.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kPollMs = 1000;

// maxFd is raised only when the set accepted fd.
void AddSocket(KaSocketSet& set, int& maxFd, int fd)
{
    if (set.Add(fd) && fd > maxFd)
        maxFd = fd;
}

}  // namespace

void SetServiceFds(KaSocketSet& set, int& maxFd)
{
    CKaSyslogIf* syslog = g_pSyslog;
    if (syslog != nullptr && g_pCfg != nullptr && SyslogListeningEnabled(*g_pCfg)) {
        // GetListenSockets fills four entries, and each one is offered to the set; Add decides
        // which to keep.
        int socks[4];
        syslog->GetListenSockets(socks);
        for (int fd : socks)
            AddSocket(set, maxFd, fd);
        syslog->ForEachIdleConnection([&](int fd) { AddSocket(set, maxFd, fd); });
    }
    CVMSourcesIf* vm = g_VMSources;
    // The tick runs only with the monitor enabled and at least one source, once per loop pass:
    // about once a second when no socket is ready, more often when sockets are busy.
    if (vm != nullptr && vm->m_bVmMonitorEnabled != 0 && vm->GetSourceCount() > 0)
        vm->SchedTick();
}

uint32_t KaServiceThread(void* param)
{
    CKaService* service = static_cast<CKaService*>(param);
    KA_LOG_INFO("KaServiceThread: Started\r\n");
    KaSocketSet set;
    // Checked once per pass, so a stop request waits for the current poll or sleep, up to about
    // kPollMs, plus any servicing.
    while (service->m_bStop.load(std::memory_order_relaxed) == 0) {
        // The set is rebuilt each pass, so connections that opened or closed since the last pass
        // are picked up.
        set.Clear();
        int maxFd = -1;
        SetServiceFds(set, maxFd);
        if (set.m_count == 0) {
            KA_LOG_VERBOSE("KaServiceThread: Empty FDs\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        pollfd fds[KaSocketSet::kMaxSockets];
        for (unsigned i = 0; i < set.m_count; ++i)
            fds[i] = pollfd{set.m_fds[i], POLLIN, 0};
        int n = poll(fds, set.m_count, kPollMs);
        // Sleeping after an error keeps a failing poll from spinning the loop.
        if (n < 0) {
            KA_LOG_INFO("KaServiceThread: select() error %d\r\n",
                        static_cast<int>(kestrin::SetLastErrorFromErrno()));
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        // A timeout goes straight to the next pass and rebuilds the set.
        if (n == 0)
            continue;
        // Error and hang-up count as readable, as with select: the read job sees the failure.
        KaSocketSet ready;
        for (unsigned i = 0; i < set.m_count; ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                ready.Add(fds[i].fd);
        }
        // Ready sockets go only to the syslog object; when there is none, they are dropped and the
        // next pass rebuilds the set.
        CKaSyslogIf* syslog = g_pSyslog;
        if (syslog != nullptr)
            syslog->ServiceSetFDs(ready);
    }
    KA_LOG_INFO("SyslogServerThread: Stopped\r\n");
    return 0;
}
