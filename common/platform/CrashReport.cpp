#include "common/platform/CrashReport.h"

#include "common/platform/LastError.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrin {

namespace {

constexpr size_t kPathMax = 260;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

// Written before the handlers are installed, read only by the handler.
char g_reportPath[kPathMax];
char g_programName[64];
// The thread id writing the report (0 when none): keeps a second crashing thread from
// writing the file at the same time.
std::atomic<long> g_dumpOwner{0};

alignas(16) char g_altStack[64 * 1024];

// Everything below runs inside the signal handler: only async-signal-safe calls.
void Put(int fd, const char* s) { (void)!write(fd, s, strlen(s)); }

void PutNumber(int fd, unsigned long v, int base)
{
    char buf[32];
    char* p = buf + sizeof(buf);
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    } while (v);
    if (base == 16)
        Put(fd, "0x");
    Put(fd, p);
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "?";
    }
}

void CopyFile(int out, const char* path)
{
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof(buf))) > 0)
        if (write(out, buf, static_cast<size_t>(n)) != n)
            break;
    close(in);
}

bool WriteReport(int fd, int sig, const siginfo_t* info)
{
    Put(fd, "Crash report\n");
    Put(fd, "program: ");
    Put(fd, g_programName);
    Put(fd, "\npid: ");
    PutNumber(fd, static_cast<unsigned long>(getpid()), 10);
    Put(fd, "\nthread: ");
    PutNumber(fd, static_cast<unsigned long>(syscall(SYS_gettid)), 10);
    Put(fd, "\nsignal: ");
    PutNumber(fd, static_cast<unsigned long>(sig), 10);
    Put(fd, " (");
    Put(fd, SignalName(sig));
    Put(fd, ") code ");
    PutNumber(fd, static_cast<unsigned long>(static_cast<unsigned>(info ? info->si_code : 0)), 10);
    Put(fd, "\naddress: ");
    PutNumber(fd, reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 16);
    Put(fd, "\n\nbacktrace:\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    Put(fd, "\nmemory map:\n");
    CopyFile(fd, "/proc/self/maps");
    return fsync(fd) == 0 || errno == EINVAL;
}

void OnFatalSignal(int sig, siginfo_t* info, void*)
{
    int savedErrno = errno;
    Put(2, "******************************\n");
    Put(2, "******** DUMP GENERATED ******\n");
    Put(2, "******************************\n");

    long self = syscall(SYS_gettid);
    long expected = 0;
    if (g_dumpOwner.compare_exchange_strong(expected, self)) {
        int fd = open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            Put(2, "failed to create dump file\r\n");
        } else {
            Put(2, WriteReport(fd, sig, info) ? "dump success!\r\n" : "dump failed\r\n");
            close(fd);
        }
    } else if (expected != self) {
        // Another thread is writing the report and will end the process.
        for (;;)
            pause();
    }

    // Die of the same signal with its default action, so a core dump follows.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    errno = savedErrno;
}

// Room for the report's own calls (backtrace, writes) on a spare stack.
size_t SpareStackSize()
{
    long min = sysconf(_SC_SIGSTKSZ);
    size_t size = 64 * 1024;
    return min > 0 && static_cast<size_t>(min) > size ? static_cast<size_t>(min) : size;
}

}  // namespace

ThreadSignalStack::ThreadSignalStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
        return;  // the thread has one already
    size_t size = SpareStackSize();
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
        return;
    }
    m_stack = mem;
    m_size = size;
}

ThreadSignalStack::~ThreadSignalStack()
{
    if (m_stack == nullptr)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(m_stack, m_size);
}

int InstallCrashReport(const std::string& reportPath, const std::string& programName)
{
    if (reportPath.size() >= kPathMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    memcpy(g_reportPath, reportPath.c_str(), reportPath.size() + 1);
    const size_t nameLen = std::min(programName.size(), sizeof(g_programName) - 1);
    memcpy(g_programName, programName.data(), nameLen);
    g_programName[nameLen] = '\0';

    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        // backtrace() loads its unwinder on first use; do it now, not inside the handler.
        void* frame[1];
        backtrace(frame, 1);

        // The installing thread (the program's main thread) keeps this stack for good.
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            stack_t ss{};
            ss.ss_sp = g_altStack;
            ss.ss_size = sizeof(g_altStack);
            sigaltstack(&ss, nullptr);
        }

        struct sigaction sa{};
        sa.sa_sigaction = OnFatalSignal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (int sig : kFatalSignals) {
            if (sigaction(sig, &sa, nullptr) != 0) {
                SetLastErrorFromErrno();
                result = -1;
            }
        }
    });
    return result;
}

}  // namespace kestrin
