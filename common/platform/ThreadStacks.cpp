// Every thread of the three programs runs with a spare signal stack, the threads libraries start
// for themselves included (Qt's pool workers "Thread (pooled)" and event reader in the console,
// libcurl's resolver threads in all three), so the crash report can still run when any of them
// overflows its own stack.
//
// The program defines pthread_create. The dynamic linker looks a symbol up in the program before
// any library, so every library of the process (Qt's among them) starts its threads here; each
// thread begins in StartWithSpareStack, which sets the spare stack up, runs the thread's own
// start routine and frees the stack as the thread ends (also through pthread_exit or a
// cancellation, which unwind this frame). A platform thread (kestrin::Thread) finds the spare
// stack set up already and keeps it.
#include "common/platform/CrashReport.h"

#include <cerrno>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

void* StartWithSpareStack(void* p)
{
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    kestrin::ThreadSignalStack spare;
    return start.routine(start.arg);
}

// The pthread_create this one stands in front of: a sanitizer's interceptor when the program
// carries one (it must see every thread), else the next definition after the program's, the C
// library's.
CreateThread NextCreateThread()
{
    static const CreateThread next = [] {
        void* found = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create");
        if (found == nullptr)
            found = dlsym(RTLD_NEXT, "pthread_create");
        return reinterpret_cast<CreateThread>(found);
    }();
    return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    const CreateThread next = NextCreateThread();
    if (next == nullptr)
        return EAGAIN;
    auto* start = new (std::nothrow) ThreadStart{routine, arg};
    if (start == nullptr)
        return EAGAIN;
    const int err = next(thread, attr, StartWithSpareStack, start);
    if (err != 0)
        delete start;
    return err;
}
