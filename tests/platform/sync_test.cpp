/*
 * Exercises the platform's Win32-style synchronisation layer: events, semaphores, critical
 * sections, threads, WaitForMultiple/WaitForSingle over any mix of them and raw descriptors, and
 * GetLocalTime. Results are checked as WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED, with
 * failures read back through GetLastError. Several tests share atomics and events between the test
 * body and Thread objects, and call Join before reading the shared state so the thread's writes
 * are finished by then.
 */
#include "common/platform/Sync.h"

#include "common/platform/LastError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kestrin;

TEST(Event, ManualResetStaysSetUntilReset)
{
    // The first argument picks manual reset and the second the initial state, as the initiallySet
    // case below shows.
    auto ev = Event::Create(true, false);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
    EXPECT_FALSE(ev->IsSet());
    ASSERT_EQ(ev->Set(), 0);
    ASSERT_EQ(ev->Set(), 0);
    EXPECT_TRUE(ev->IsSet());
    EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(ev->IsSet());  // waits consume nothing
    ASSERT_EQ(ev->Reset(), 0);
    EXPECT_FALSE(ev->IsSet());
    EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(ev->Reset(), 0);  // resetting a clear event is fine
    auto initiallySet = Event::Create(true, true);
    ASSERT_TRUE(initiallySet);
    EXPECT_TRUE(initiallySet->IsSet());
    EXPECT_EQ(initiallySet->Wait(0), WAIT_OBJECT_0);
}

TEST(Event, AutoResetIsConsumedByOneWaitEvenWhenSetTwice)
{
    // Auto-reset and initially set: the first zero-timeout wait takes the signal and the second
    // finds it gone.
    auto ev = Event::Create(false, true);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
    ev->Set();
    // Two Sets do not add up: only one of the next waits succeeds.
    ev->Set();
    EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetWakesExactlyOneOfSeveralWaiters)
{
    auto ev = Event::Create(false, false);
    ASSERT_TRUE(ev);
    // waiting counts threads that reached the wait; woken and timedOut split the outcomes,
    // expected 1 and 3.
    std::atomic<int> woken{0}, timedOut{0}, waiting{0};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(Thread::Start([&] {
            waiting++;
            if (ev->Wait(1500) == WAIT_OBJECT_0)
                woken++;
            else
                timedOut++;
        }));
        ASSERT_TRUE(threads.back());
    }
    // Each thread increments waiting just before calling Wait, so the extra 50 ms gives all four
    // time to actually block before the single Set.
    while (waiting.load() < 4)
        Sleep(1);
    Sleep(50);
    ev->Set();
    for (auto& t : threads)
        EXPECT_EQ(t->Join(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timedOut.load(), 3);
    // The one waiter that woke also cleared the event.
    EXPECT_FALSE(ev->IsSet());
}

TEST(Semaphore, NeverExceedsItsMaximum)
{
    // Create takes the initial count, then the maximum: 3 above a maximum of 2, or a maximum of 0,
    // yields no object.
    EXPECT_FALSE(Semaphore::Create(3, 2));
    EXPECT_FALSE(Semaphore::Create(0, 0));
    auto sm = Semaphore::Create(1, 3);
    ASSERT_TRUE(sm);
    uint32_t prev = 99;
    // 1 + 2 reaches the maximum of 3; prev receives the count from before the release, 1.
    ASSERT_EQ(sm->Release(2, &prev), 0);
    EXPECT_EQ(prev, 1u);
    SetLastError(0);
    // 3 + 1 would exceed 3, so the release fails and the count stays 3; SetLastError(0) above
    // makes sure the error code comes from this call.
    EXPECT_EQ(sm->Release(1), -1);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(sm->Count(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sm->Wait(0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(sm->Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(sm->Count(), 0u);
    EXPECT_EQ(sm->Release(3), 0);  // a full release is allowed again once drained
}

TEST(Semaphore, EachCountReleasesOneWaiter)
{
    auto sm = Semaphore::Create(0, 100);
    ASSERT_TRUE(sm);
    std::atomic<int> got{0};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 6; ++i)
        threads.push_back(Thread::Start([&] {
            if (sm->Wait(1500) == WAIT_OBJECT_0)
                got++;
        }));
    // Four counts let four of the six waiters through; the other two time out after 1500 ms,
    // leaving the count at 0.
    ASSERT_EQ(sm->Release(4), 0);
    for (auto& t : threads)
        t->Join(INFINITE);
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(sm->Count(), 0u);
}

TEST(WaitForMultiple, ReturnsLowestSignalledIndexAndConsumesOnlyIt)
{
    auto manual = Event::Create(true, false);
    auto autoEv = Event::Create(false, true);
    auto sm = Semaphore::Create(2, 5);
    ASSERT_TRUE(manual && autoEv && sm);

    // Both the auto event (1) and the semaphore (2) are signalled: the event wins, and the
    // semaphore keeps both counts.
    EXPECT_EQ(WaitForMultiple({manual.get(), autoEv.get(), sm.get()}, 0), WAIT_OBJECT_0 + 1);
    // With a zero timeout the call only polls; it consumed the auto event at index 1 and left the
    // semaphore untouched.
    EXPECT_EQ(sm->Count(), 2u);
    // Now the auto event is clear, so index 2 wins and the semaphore drops from 2 to 1.
    EXPECT_EQ(WaitForMultiple({manual.get(), autoEv.get(), sm.get()}, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(sm->Count(), 1u);

    // A set manual event at index 0 is returned every time and leaves the others alone.
    autoEv->Set();
    manual->Set();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForMultiple({manual.get(), autoEv.get(), sm.get()}, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(autoEv->IsSet());
    EXPECT_EQ(sm->Count(), 1u);
}

TEST(WaitForMultiple, TakesAnyDescriptorAndTimesOut)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto stop = Event::Create(true, false);
    FdWaitable sock(sv[0]);
    uint64_t t0 = GetTickCount64();
    EXPECT_EQ(WaitForMultiple({stop.get(), &sock}, 100), WAIT_TIMEOUT);
    // 90 rather than 100 allows a little slack in the tick count.
    EXPECT_GE(GetTickCount64() - t0, 90u);

    // The 20 ms delay lets the INFINITE wait below start blocking before the byte arrives.
    auto writer = Thread::Start([&] {
        Sleep(20);
        ASSERT_EQ(write(sv[1], "x", 1), 1);
    });
    EXPECT_EQ(WaitForMultiple({stop.get(), &sock}, INFINITE), WAIT_OBJECT_0 + 1);
    // Nothing is consumed from a descriptor: it stays ready until read.
    EXPECT_EQ(WaitForMultiple({stop.get(), &sock}, 0), WAIT_OBJECT_0 + 1);
    writer->Join(INFINITE);
    close(sv[0]);
    close(sv[1]);
}

TEST(WaitForMultiple, RejectsNoObjectsAndClosedDescriptors)
{
    SetLastError(0);
    // An empty set of objects is refused outright.
    EXPECT_EQ(WaitForMultiple(std::span<Waitable* const>(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_PARAMETER));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    // fds[0] was just closed, so waiting on it fails with ERROR_INVALID_HANDLE.
    FdWaitable closed(fds[0]);
    EXPECT_EQ(WaitForSingle(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_HANDLE));
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    CriticalSection cs;
    cs.Enter();
    cs.Enter();
    std::atomic<int> other{-1};
    // The owner entered twice without blocking; another thread's TryEnter still fails.
    auto t = Thread::Start([&] { other = cs.TryEnter() ? 1 : 0; });
    t->Join(INFINITE);
    EXPECT_EQ(other.load(), 0);
    // One Leave per Enter is needed before another thread can take the section.
    cs.Leave();
    cs.Leave();
    t = Thread::Start([&] {
        std::lock_guard<CriticalSection> g(cs);
        other = 2;
    });
    EXPECT_EQ(t->Join(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(other.load(), 2);
}

TEST(Thread, JoinTimesOutAndCanBeJoinedLater)
{
    auto release = Event::Create(true, false);
    auto t = Thread::Start([&] { release->Wait(INFINITE); });
    ASSERT_TRUE(t);
    // The thread is blocked on release, so a 50 ms join times out.
    EXPECT_EQ(t->Join(50), WAIT_TIMEOUT);
    EXPECT_FALSE(t->HasEnded());
    // The thread object itself can be waited on with other objects.
    auto other = Event::Create(true, false);
    release->Set();
    // The thread object counts as signalled once the thread has ended.
    EXPECT_EQ(WaitForMultiple({other.get(), t.get()}, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(t->Join(0), WAIT_OBJECT_0);
    EXPECT_TRUE(t->HasEnded());
}

TEST(Thread, RunsOnTheChosenStackSize)
{
    // Read the stack size back from inside the thread (above the usual 8 MiB default).
    size_t seen = 0;
    // The second argument is the stack size in bytes: 16u << 20 is 16 MiB; GE allows the size read
    // back to be rounded up.
    auto t = Thread::Start(
        [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &seen);
            pthread_attr_destroy(&attr);
        },
        16u << 20);
    ASSERT_TRUE(t);
    t->Join(INFINITE);
    EXPECT_GE(seen, size_t(16u << 20));
}

TEST(Thread, DestroyingARunningThreadJoinsIt)
{
    std::atomic<bool> finished{false};
    std::unique_ptr<Event> release = Event::Create(true, false);
    auto t = Thread::Start([&] {
        release->Wait(INFINITE);
        finished = true;
    });
    ASSERT_TRUE(t);
    auto releaser = Thread::Start([&] {
        Sleep(100);
        release->Set();
    });
    ASSERT_TRUE(releaser);
    // Destroying the Thread waits for it, so finished is already true once the releaser sets the
    // event about 100 ms later.
    t.reset();  // never detached: whatever the thread uses may be freed after this
    EXPECT_TRUE(finished);
}

TEST(Thread, InterruptMakesABlockedCallFail)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> result{0};
    auto t = Thread::Start([&] {
        char c;
        // The pipe stays empty, so read blocks until interrupted; -1 marks a read that returned
        // without an error.
        result = read(fds[0], &c, 1) < 0 ? errno : -1;  // nothing is ever written
    });
    ASSERT_TRUE(t);
    // Interrupting again every 50 ms keeps the test from hanging if the first interrupt arrives
    // before the thread is inside read.
    while (t->Join(50) != WAIT_OBJECT_0)
        t->Interrupt();
    EXPECT_EQ(result.load(), EINTR);
    t->Interrupt();  // an ended thread is left alone
    close(fds[0]);
    close(fds[1]);
}

TEST(LocalTime, MatchesTheClock)
{
    LocalTime lt = GetLocalTime();
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // LocalTime holds the full year and a 1-based month, so tm's offsets are added back for the
    // comparison.
    EXPECT_EQ(lt.year, tmv.tm_year + 1900);
    EXPECT_EQ(lt.month, tmv.tm_mon + 1);
    EXPECT_GE(lt.millisecond, 0);
    EXPECT_LE(lt.millisecond, 999);
}
