#include "KaService/Service/KaServiceThread.h"

#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/Service/ServiceGlobals.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"

#include <poll.h>

#include <cerrno>

#include <chrono>
#include <thread>

namespace {

constexpr int kPollMs = 1000;

// True when the service is stopping: the main loop's stop flag, or the stop event itself (the
// thread wakes on it at once and need not wait for the main loop to see it first).
bool Stopping(const CKaService* service)
{
    return service->m_bStop.load(std::memory_order_relaxed) != 0 ||
           (g_evStop != nullptr && g_evStop->IsSet());
}

// Waits up to a second, or less when the service is asked to stop.
void PauseUnlessStopping()
{
    if (g_evStop != nullptr)
        g_evStop->Wait(kPollMs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

void AddSocket(KaSocketSet& set, int& maxFd, int fd)
{
    if (set.Add(fd) && fd > maxFd)
        maxFd = fd;
}

}  // namespace

void SetServiceFds(KaSocketSet& set, int& maxFd, int* wakeFd)
{
    if (wakeFd != nullptr)
        *wakeFd = -1;
    CKaSyslogIf* syslog = g_pSyslog;
    if (syslog != nullptr && g_pCfg != nullptr && SyslogListeningEnabled(*g_pCfg)) {
        int socks[4];
        syslog->GetListenSockets(socks);
        bool listening = false;
        for (int fd : socks)
            listening = listening || fd >= 0;
        // A listening socket whose job runs is left out; the job's end wakes the poll.
        syslog->GetIdleListenSockets(socks);
        for (int fd : socks)
            AddSocket(set, maxFd, fd);
        syslog->ForEachIdleConnection([&](int fd) { AddSocket(set, maxFd, fd); });
        if (wakeFd != nullptr && listening)
            *wakeFd = syslog->PollWakeFd();
    }
    CVMSourcesIf* vm = g_VMSources;
    if (vm != nullptr && vm->m_bVmMonitorEnabled != 0 && vm->GetSourceCount() > 0)
        vm->SchedTick();
}

uint32_t KaServiceThread(void* param)
{
    CKaService* service = static_cast<CKaService*>(param);
    KA_LOG_INFO("KaServiceThread: Started\r\n");
    KaSocketSet set;
    while (!Stopping(service)) {
        set.Clear();
        int maxFd = -1;
        int wakeFd = -1;
        SetServiceFds(set, maxFd, &wakeFd);
        if (set.m_count == 0 && wakeFd < 0) {
            KA_LOG_VERBOSE("KaServiceThread: Empty FDs\r\n");
            PauseUnlessStopping();
            continue;
        }
        // The sockets, then the listener's wake-up descriptor, then the stop event.
        pollfd fds[KaSocketSet::kMaxSockets + 2];
        for (unsigned i = 0; i < set.m_count; ++i)
            fds[i] = pollfd{set.m_fds[i], POLLIN, 0};
        nfds_t count = set.m_count;
        const nfds_t wakeSlot = count;
        if (wakeFd >= 0)
            fds[count++] = pollfd{wakeFd, POLLIN, 0};
        if (g_evStop != nullptr)
            fds[count++] = pollfd{g_evStop->PollFd(), POLLIN, 0};
        int n = poll(fds, count, kPollMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            KA_LOG_INFO("KaServiceThread: select() error %d\r\n",
                        static_cast<int>(kestrin::SetLastErrorFromErrno()));
            PauseUnlessStopping();
            continue;
        }
        if (n == 0 || Stopping(service))
            continue;
        CKaSyslogIf* syslog = g_pSyslog;
        // Consumed before the next set is built: a job that ends after this wakes the next
        // poll, one that ended before has already cleared its busy mark.
        if (wakeFd >= 0 && (fds[wakeSlot].revents & POLLIN) && syslog != nullptr)
            syslog->AckPollWake();
        // Error and hang-up count as readable, as with select: the read job sees the failure.
        KaSocketSet ready;
        for (unsigned i = 0; i < set.m_count; ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                ready.Add(fds[i].fd);
        }
        if (syslog != nullptr && ready.m_count > 0)
            syslog->ServiceSetFDs(ready);
    }
    KA_LOG_INFO("SyslogServerThread: Stopped\r\n");
    return 0;
}
