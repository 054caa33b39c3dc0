#pragma once
// The crash report: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) the
// handler writes a text report (signal, faulting address, thread, backtrace, memory map) to
// the report file, then restores the default action and raises the signal again, so the
// process still dies with a core dump.
//
// Progress goes to stderr, which stands in for the debugger output: three banner lines, then
// "dump success!", "dump failed" or "failed to create dump file".
#include <cstddef>
#include <string>

namespace kestrin {

// Sets the report file (replaced on a crash) and the program name the report records and, on
// the first call, installs the handlers and an alternate signal stack for the calling thread
// (so a stack overflow of that thread is reported too; other threads get theirs from
// ThreadSignalStack). Later calls only change path and name. 0, or -1 when the path is too long
// (over 259 characters) or a handler cannot be installed (last error set). A name longer than
// 63 characters is cut.
int InstallCrashReport(const std::string& reportPath, const std::string& programName);

// A spare signal stack for the calling thread while the object lives, so the crash report can
// run when the thread overflows its own stack. Every platform thread has one (Thread::Start);
// a thread that already has a spare stack (a sanitizer's) keeps it.
class ThreadSignalStack {
public:
    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    void* m_stack = nullptr;  // ours, or null when the thread kept its own
    size_t m_size = 0;
};

}  // namespace kestrin
