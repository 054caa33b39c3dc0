#pragma once
// Threads, events, semaphores, re-entrant locks and waiting on several objects at once.
//
// Every waitable object is a file descriptor, so one poll(2) waits on events, semaphores,
// threads, sockets, pipes and inotify watches together. Results follow the Windows wait
// functions: WAIT_OBJECT_0 + index of the object that was signalled, WAIT_TIMEOUT, or
// WAIT_FAILED with the last error set.
//
// Objects that are consumed by a successful wait (auto-reset events, semaphores) are consumed
// only by the wait that returns them: a wait on several objects takes the lowest signalled
// index and leaves every other object as it was.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <span>

namespace kestrin {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Something a wait can be made on: a descriptor polled for `PollEvents()`, and what a wait does
// when poll reports it ready.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual int PollFd() const = 0;
    virtual short PollEvents() const;  // POLLIN unless overridden
    // Called by a wait when poll reported the descriptor ready. Returns true when the object is
    // signalled for this waiter (and consumes it when the object's kind is consumed by a wait);
    // false when another waiter got there first and the wait must go on.
    virtual bool TryAcquire() = 0;
};

// Waits until one of the objects is signalled or the time-out (milliseconds, INFINITE for none)
// passes. Returns WAIT_OBJECT_0 + the lowest signalled index, WAIT_TIMEOUT, or WAIT_FAILED (no
// objects, a null object, a closed descriptor, or a failed poll; last error set).
uint32_t WaitForMultiple(std::span<Waitable* const> objects, uint32_t timeoutMs);
uint32_t WaitForMultiple(std::initializer_list<Waitable*> objects, uint32_t timeoutMs);
uint32_t WaitForSingle(Waitable& object, uint32_t timeoutMs);

// An event. A manual-reset event stays signalled until Reset and releases every waiter; an
// auto-reset event releases exactly one waiter and is clear again afterwards. Setting an
// already signalled event changes nothing.
class Event final : public Waitable {
public:
    // A new event, or null when the descriptor cannot be created (last error set).
    static std::unique_ptr<Event> Create(bool manualReset, bool initiallySet);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    int Set();    // 0 or -1
    int Reset();  // 0 or -1
    uint32_t Wait(uint32_t timeoutMs) { return WaitForSingle(*this, timeoutMs); }
    bool IsSet() const;  // a look that consumes nothing

    int PollFd() const override { return m_fd; }
    bool TryAcquire() override;

private:
    Event(int fd, bool manualReset, bool initiallySet)
        : m_fd(fd), m_manual(manualReset), m_set(initiallySet) {}
    int m_fd;
    bool m_manual;
    // A manual-reset event's state beside its descriptor, so that a look needs no system call
    // (stop checks run once per item in reading loops). m_setLock keeps the two in step.
    std::atomic<bool> m_set;
    std::mutex m_setLock;
};

// A counting semaphore with a maximum count. A successful wait takes one count.
class Semaphore final : public Waitable {
public:
    // A new semaphore, or null when initial > maximum, maximum is 0 or the descriptor cannot be
    // created (last error set).
    static std::unique_ptr<Semaphore> Create(uint32_t initial, uint32_t maximum);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds `count`; 0, or -1 with ERROR_TOO_MANY_POSTS and no change when the count would pass
    // the maximum. `previous` (optional) receives the count before the release.
    int Release(uint32_t count = 1, uint32_t* previous = nullptr);
    uint32_t Wait(uint32_t timeoutMs) { return WaitForSingle(*this, timeoutMs); }
    uint32_t Count() const;

    int PollFd() const override { return m_fd; }
    bool TryAcquire() override;

private:
    Semaphore(int fd, uint32_t initial, uint32_t maximum)
        : m_fd(fd), m_count(initial), m_max(maximum) {}
    int m_fd;
    mutable std::mutex m_lock;  // guards m_count and keeps it equal to the descriptor's count
    uint32_t m_count;
    uint32_t m_max;
};

// Any descriptor as a waitable object (a socket, a pipe, an inotify watch). Nothing is consumed:
// the descriptor stays ready until its owner reads it. Does not own the descriptor.
class FdWaitable final : public Waitable {
public:
    explicit FdWaitable(int fd, short events = 0x001 /* POLLIN */) : m_fd(fd), m_events(events) {}
    int PollFd() const override { return m_fd; }
    short PollEvents() const override { return m_events; }
    bool TryAcquire() override { return true; }

private:
    int m_fd;
    short m_events;
};

// A re-entrant lock (the owning thread may enter again; it must leave as often as it entered).
// Usable with std::lock_guard / std::unique_lock.
class CriticalSection {
public:
    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    // Waits up to ms milliseconds for the lock (a blocked wait, not a sleep-and-retry), so a
    // caller that must also watch a stop event can poll without missing a free moment.
    bool TryEnterFor(uint32_t ms)
    {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not see locks taken by pthread_mutex_clocklock, which the timed
        // wait uses, and then reports their release as an unlock of an unlocked mutex; thread
        // checks poll with try_lock, which it does see.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_mutex.try_lock()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
#else
        return m_mutex.try_lock_for(std::chrono::milliseconds(ms));
#endif
    }
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_timed_mutex m_mutex;
};

// How every thread of the programs ends (the one rule for threads):
//
//   No object is freed while a thread or job that uses it may still run. A thread has one
//   owner. To stop it, the owner first makes its blocking call fail (sets its stop event,
//   shuts down its socket, or interrupts it with Thread::Interrupt) and then joins it. A join
//   that outlasts the component's wait is logged as such and goes on; the thread is never
//   detached and never killed, and what it uses is freed only after the join.
//
// A thread with a chosen stack size. The object is signalled (as a Waitable) when the thread
// has ended. Destroying the object joins a thread that has not been joined yet, however long
// that takes (so an owner that gave up waiting cannot free what the thread still uses); only a
// thread that drops its own object is left to end on its own. Each thread runs with a spare
// signal stack, so a crash report is still written when it overflows its stack.
class Thread final : public Waitable {
public:
    // Starts `body` on a new thread; stackSize 0 takes the default stack. Null when the thread
    // cannot be created (last error set).
    static std::unique_ptr<Thread> Start(std::function<void()> body, size_t stackSize = 0);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits up to timeoutMs for the thread to end: WAIT_OBJECT_0 (ended and joined) or
    // WAIT_TIMEOUT (still running; may be joined again later).
    uint32_t Join(uint32_t timeoutMs);
    bool HasEnded() const;
    // Makes the system call the thread is blocked in (a write to a pipe or a slow file, a
    // read, a sleep) fail at once with EINTR; code that retries on EINTR goes on waiting, so
    // the thread's own loop must look at its stop request when a call fails that way. Nothing
    // happens once the thread has ended.
    void Interrupt();

    int PollFd() const override;
    bool TryAcquire() override { return true; }

    struct State;  // shared by the object and the running thread

private:
    explicit Thread(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// The calling thread's kernel id.
uint32_t CurrentThreadId();

// Sleeps for the given milliseconds.
void Sleep(uint32_t ms);

// Milliseconds on a monotonic clock (not the time of day).
uint64_t GetTickCount64();

// The local time of day with milliseconds.
struct LocalTime {
    int year;         // e.g. 2026
    int month;        // 1..12
    int day;          // 1..31
    int dayOfWeek;    // 0 Sunday..6
    int hour;         // 0..23
    int minute;       // 0..59
    int second;       // 0..60
    int millisecond;  // 0..999
};
LocalTime GetLocalTime();

}  // namespace kestrin
