// The platform's long-lived threads of its own (the registry watcher and the console's
// control-signal thread) run with a spare signal stack like every other platform thread, so a
// stack overflow on them still leaves a crash report.
#include "common/platform/Console.h"
#include "common/platform/Registry.h"
#include "common/platform/Sync.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

using namespace kestrin;

namespace {

// 1 when the probe signal's handler ran on a spare stack, 2 when it ran on the thread's own.
std::atomic<int> g_onSpareStack{0};

void OnProbe(int, siginfo_t*, void*)
{
    stack_t ss{};
    if (sigaltstack(nullptr, &ss) == 0)
        g_onSpareStack.store((ss.ss_flags & SS_ONSTACK) != 0 ? 1 : 2);
}

std::set<pid_t> Threads()
{
    std::set<pid_t> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        tids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    return tids;
}

// Runs `start` and asks every thread it started where the probe signal's handler runs: 1 on a
// spare stack, 2 on its own stack, 0 when no new thread answered. A thread that has only just
// begun sets its spare stack up first thing: it is asked again for a while.
int ProbeNewThreads(const std::function<bool()>& start)
{
    const std::set<pid_t> before = Threads();
    if (!start())
        return 0;
    int answer = 0;
    for (int round = 0; round < 100 && answer != 1; ++round) {
        g_onSpareStack.store(0);
        for (pid_t tid : Threads()) {
            if (before.count(tid) == 0)
                syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
        }
        for (int i = 0; i < 100 && g_onSpareStack.load() == 0; ++i)
            Sleep(5);
        answer = g_onSpareStack.load();
        Sleep(20);
    }
    return answer;
}

TEST(SignalStack, RegistryWatcherAndConsoleSignalThreadHaveOne)
{
    char tmpl[] = "/tmp/signal_stack_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // In a child of its own: both threads live until the process ends, and the console's
    // signal handling would change this test program's.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction sa{};
        sa.sa_sigaction = OnProbe;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, nullptr);
        setenv("KESTRIN_SYSTEM_DIR", (dir + "/sys").c_str(), 1);
        std::unique_ptr<RegKey> key;
        std::unique_ptr<Event> changed = Event::Create(false, false);
        if (RegKey::Create("SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Log", key) != 0 || !changed)
            _exit(10);
        const int watcher = ProbeNewThreads(
            [&] { return key->NotifyChange(true, REG_NOTIFY_CHANGE_LAST_SET, *changed) == 0; });
        if (watcher != 1)
            _exit(20 + watcher);
        const int console = ProbeNewThreads([] { return SetConsoleCtrlHandler([](uint32_t) { return true; }); });
        if (console != 1)
            _exit(30 + console);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    // 22: the registry watcher ran on its own stack; 32: the console's signal thread did.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
