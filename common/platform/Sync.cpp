#include "common/platform/Sync.h"

#include "common/platform/CrashReport.h"
#include "common/platform/LastError.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// ThreadSanitizer does not see eventfd reads and writes as synchronisation; tell it that a
// signal (Set, Release) happens before the wait that observes it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define KESTRIN_SIGNALS(obj) __tsan_release(obj)
#define KESTRIN_OBSERVES(obj) __tsan_acquire(obj)
#else
#define KESTRIN_SIGNALS(obj) ((void)0)
#define KESTRIN_OBSERVES(obj) ((void)0)
#endif

namespace kestrin {

short Waitable::PollEvents() const { return POLLIN; }

uint64_t GetTickCount64()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void Sleep(uint32_t ms)
{
    struct timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

LocalTime GetLocalTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    return LocalTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_wday, tmv.tm_hour,
                     tmv.tm_min,         tmv.tm_sec,     static_cast<int>(tv.tv_usec / 1000)};
}

// ---- waiting ----

uint32_t WaitForMultiple(std::span<Waitable* const> objects, uint32_t timeoutMs)
{
    if (objects.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Small waits (the usual two or three objects) stay off the heap.
    struct pollfd local[8];
    std::vector<struct pollfd> heap;
    struct pollfd* fds = local;
    if (objects.size() > std::size(local)) {
        heap.resize(objects.size());
        fds = heap.data();
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i].fd = objects[i]->PollFd();
        fds[i].events = objects[i]->PollEvents();
        fds[i].revents = 0;
    }
    const uint64_t deadline = timeoutMs == INFINITE ? 0 : GetTickCount64() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            uint64_t now = GetTickCount64();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        int n = poll(fds, objects.size(), wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
        if (n > 0) {
            // Lowest index first; only the object returned is consumed.
            for (size_t i = 0; i < objects.size(); ++i) {
                short re = fds[i].revents;
                if (re == 0)
                    continue;
                if (re & POLLNVAL) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return WAIT_FAILED;
                }
                if (objects[i]->TryAcquire())
                    return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            }
            // Every ready object was taken by another waiter: wait on.
        }
        if (timeoutMs != INFINITE && GetTickCount64() >= deadline)
            return WAIT_TIMEOUT;
    }
}

uint32_t WaitForMultiple(std::initializer_list<Waitable*> objects, uint32_t timeoutMs)
{
    return WaitForMultiple(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

uint32_t WaitForSingle(Waitable& object, uint32_t timeoutMs)
{
    Waitable* one = &object;
    return WaitForMultiple(std::span<Waitable* const>(&one, 1), timeoutMs);
}

// ---- events ----
// The eventfd's counter is non-zero exactly while the event is set. Reading it (non-blocking)
// clears it in one step, so among several waiters on an auto-reset event only one read succeeds.

std::unique_ptr<Event> Event::Create(bool manualReset, bool initiallySet)
{
    int fd = eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return std::unique_ptr<Event>(new Event(fd, manualReset, initiallySet));
}

Event::~Event() { close(m_fd); }

int Event::Set()
{
    KESTRIN_SIGNALS(this);
    uint64_t one = 1;
    std::unique_lock<std::mutex> hold(m_setLock, std::defer_lock);
    if (m_manual)
        hold.lock();
    if (write(m_fd, &one, sizeof(one)) != sizeof(one)) {
        SetLastErrorFromErrno();
        return -1;
    }
    if (m_manual)
        m_set.store(true, std::memory_order_release);
    return 0;
}

int Event::Reset()
{
    std::unique_lock<std::mutex> hold(m_setLock, std::defer_lock);
    if (m_manual) {
        hold.lock();
        m_set.store(false, std::memory_order_release);
    }
    uint64_t value;
    if (read(m_fd, &value, sizeof(value)) < 0 && errno != EAGAIN) {
        SetLastErrorFromErrno();
        return -1;
    }
    return 0;
}

bool Event::IsSet() const
{
    if (m_manual)
        return m_set.load(std::memory_order_acquire);
    struct pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool Event::TryAcquire()
{
    uint64_t value;
    if (!m_manual && read(m_fd, &value, sizeof(value)) != sizeof(value))
        return false;
    KESTRIN_OBSERVES(this);
    return true;
}

// ---- semaphores ----
// An eventfd in semaphore mode: each read takes one count. m_count mirrors the descriptor's
// count under m_lock so that Release can enforce the maximum.

std::unique_ptr<Semaphore> Semaphore::Create(uint32_t initial, uint32_t maximum)
{
    if (maximum == 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = eventfd(initial, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return std::unique_ptr<Semaphore>(new Semaphore(fd, initial, maximum));
}

Semaphore::~Semaphore() { close(m_fd); }

int Semaphore::Release(uint32_t count, uint32_t* previous)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (count > m_max - m_count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return -1;
    }
    KESTRIN_SIGNALS(this);
    uint64_t add = count;
    if (write(m_fd, &add, sizeof(add)) != sizeof(add)) {
        SetLastErrorFromErrno();
        return -1;
    }
    if (previous)
        *previous = m_count;
    m_count += count;
    return 0;
}

uint32_t Semaphore::Count() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
}

bool Semaphore::TryAcquire()
{
    std::lock_guard<std::mutex> lock(m_lock);
    uint64_t one;
    if (read(m_fd, &one, sizeof(one)) != sizeof(one))
        return false;
    --m_count;
    KESTRIN_OBSERVES(this);
    return true;
}

// ---- threads ----

struct Thread::State {
    pthread_t handle{};
    std::unique_ptr<Event> ended;  // manual reset, set as the body returns
    std::function<void()> body;
    std::mutex lock;               // guards joined and detach-on-destroy
    bool joined = false;
};

namespace {

// The signal Thread::Interrupt sends. Its handler does nothing and is installed without
// SA_RESTART, so the interrupted system call returns EINTR.
int InterruptSignal() { return SIGRTMIN + 4; }

void OnInterrupt(int) {}

void* ThreadEntry(void* arg)
{
    // The thread holds its own reference so that the state outlives a Thread object that the
    // thread itself drops.
    auto* ref = static_cast<std::shared_ptr<Thread::State>*>(arg);
    std::shared_ptr<Thread::State> state = std::move(*ref);
    delete ref;
    {
        ThreadSignalStack spareStack;  // for the crash report of a stack overflow
        state->body();
        state->body = nullptr;
    }
    state->ended->Set();
    return nullptr;
}

}  // namespace

std::unique_ptr<Thread> Thread::Start(std::function<void()> body, size_t stackSize)
{
    auto state = std::make_shared<State>();
    state->ended = Event::Create(true, false);
    if (!state->ended)
        return nullptr;
    state->body = std::move(body);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0) {
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < minimum ? minimum : stackSize;
        int err = pthread_attr_setstacksize(&attr, size);
        if (err != 0) {
            pthread_attr_destroy(&attr);
            SetLastError(WinErrorFromErrno(err));
            return nullptr;
        }
    }
    auto* ref = new std::shared_ptr<State>(state);
    int err = pthread_create(&state->handle, &attr, ThreadEntry, ref);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete ref;
        SetLastError(err == EAGAIN ? static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY)
                                   : WinErrorFromErrno(err));
        return nullptr;
    }
    return std::unique_ptr<Thread>(new Thread(std::move(state)));
}

Thread::~Thread()
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    if (m_state->joined)
        return;
    if (pthread_equal(m_state->handle, pthread_self()))
        pthread_detach(m_state->handle);  // the thread drops its own object as it ends
    else
        pthread_join(m_state->handle, nullptr);
    m_state->joined = true;
}

void Thread::Interrupt()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction sa{};
        sa.sa_handler = OnInterrupt;
        sa.sa_flags = 0;  // no SA_RESTART: the blocked call fails with EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(InterruptSignal(), &sa, nullptr);
    });
    std::lock_guard<std::mutex> lock(m_state->lock);
    // Until it is joined the thread's id stays valid, also after the thread has ended.
    if (!m_state->joined && !m_state->ended->IsSet())
        pthread_kill(m_state->handle, InterruptSignal());
}

uint32_t Thread::Join(uint32_t timeoutMs)
{
    uint32_t r = m_state->ended->Wait(timeoutMs);
    if (r != WAIT_OBJECT_0)
        return r;
    std::lock_guard<std::mutex> lock(m_state->lock);
    if (!m_state->joined) {
        pthread_join(m_state->handle, nullptr);
        m_state->joined = true;
    }
    return WAIT_OBJECT_0;
}

bool Thread::HasEnded() const { return m_state->ended->IsSet(); }

int Thread::PollFd() const { return m_state->ended->PollFd(); }

}  // namespace kestrin
