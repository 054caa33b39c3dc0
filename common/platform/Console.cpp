#include "common/platform/Console.h"

#include "common/platform/LastError.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>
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
    try {
        std::thread(ConsoleSignalThread, set).detach();
    } catch (...) {
        g_consoleThreadStarted.store(false);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

void OutputDebugString(const char* text)
{
    if (text)
        (void)!write(2, text, strlen(text));
}

}  // namespace kestrin
