#include "common/platform/Console.h"

#include "common/platform/LastError.h"
#include "common/platform/Sync.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace kestrin {

namespace {

std::atomic<PHANDLER_ROUTINE> g_consoleHandler{nullptr};
std::atomic<bool> g_consoleThreadStarted{false};

uint32_t EventOf(int sig)
{
    switch (sig) {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGTERM:
        return CTRL_BREAK_EVENT;
    default:
        return CTRL_CLOSE_EVENT;
    }
}

void ConsoleSignalThread(sigset_t set)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        PHANDLER_ROUTINE handler = g_consoleHandler.load();
        if (handler && handler(EventOf(sig)))
            continue;
        // Not handled: the signal's default action ends the process.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }
}

}  // namespace

bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler)
{
    g_consoleHandler.store(handler);
    if (g_consoleThreadStarted.exchange(true))
        return true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (err != 0) {
        g_consoleThreadStarted.store(false);
        SetLastError(WinErrorFromErrno(err));
        return false;
    }
    // The thread waits for these signals for the rest of the process and touches nothing but
    // the handler pointer, so it is never stopped; its object is kept, not freed, for that time.
    // A platform thread, so it has the spare signal stack a crash report needs.
    static Thread* signalThread = nullptr;
    signalThread = Thread::Start([set] { ConsoleSignalThread(set); }).release();
    if (signalThread == nullptr) {
        g_consoleThreadStarted.store(false);
        return false;  // last error set
    }
    return true;
}

void OutputDebugString(const char* text)
{
    if (text)
        (void)!write(2, text, strlen(text));
}

}  // namespace kestrin
