#include "odbc_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "support/bounded_wait.h"

namespace {

using quarry_test::BoundedThread;

// Threads that take the lock in turn see each other's writes whole: a plain
// counter ends at the exact sum, with try_lock and lock mixed.
TEST(HandleLock, ExcludesOtherThreads) {
    HandleLock lock;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<BoundedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0 || !lock.try_lock()) lock.lock();
                const long seen = counter;
                counter = seen + 1;
                lock.unlock();
            }
        });
    }
    for (BoundedThread& thread : threads) thread.Join("a thread taking the lock in turn to end");
    EXPECT_EQ(kThreads * kRounds, counter);
}

// A thread that finds the lock taken waits through a long hold and takes it
// once it is given back, not before.
TEST(HandleLock, WaiterTakesItOnlyAfterTheHolderGivesItBack) {
    HandleLock lock;
    lock.lock();
    EXPECT_FALSE(lock.try_lock());
    std::atomic<bool> released{false};
    std::atomic<bool> taken{false};
    BoundedThread waiter([&] {
        std::lock_guard<HandleLock> guard(lock);
        EXPECT_TRUE(released.load());
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken.load());
    released = true;
    lock.unlock();
    waiter.Join("the waiting thread to take the lock");
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// A thread that gives the lock back and takes it again at once (a fetch
// loop) does not keep a second thread out: the second one takes it 200 times
// while the first keeps looping.
TEST(HandleLock, ThreadThatRetakesItAtOnceDoesNotStarveAnother) {
    HandleLock lock;
    std::atomic<bool> stop{false};
    std::atomic<long> loops{0};
    BoundedThread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::lock_guard<HandleLock> guard(lock);
            for (int i = 0; i < 50; ++i) loops.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (loops.load() == 0) std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int taken = 0;
    while (taken < 200 && std::chrono::steady_clock::now() < deadline) {
        std::lock_guard<HandleLock> guard(lock);
        ++taken;
    }
    stop = true;
    busy.Join("the looping thread to stop");
    EXPECT_EQ(200, taken) << "the second thread took the lock only " << taken << " times in 15 s";
}

// The rule that no release waits under a handle lock is checked in the
// builds with assertions: a release, or a wait for an owner's releases, with
// a handle lock held stops the process, even when there is nothing to wait
// for, so that a path that breaks the rule fails in every run that takes it.
// Given back, the lock no longer counts.
TEST(HandleLockDeathTest, AReleaseOrAWaitForReleasesUnderAHandleLockStopsTheProcess) {
#if QUARRY_COUNT_HANDLE_LOCKS
    // A handle that no table holds and no call is inside.
    class LoneHandle : public OdbcHandle {
    public:
        void DeallocateSelf() override {}
    };
    struct Case {
        const char* where;
        std::function<void()> wait;
    };
    LoneHandle handle;
    ReleasesInProgress releases;
    const Case cases[] = {
        {"Driver::ReleaseHandle", [&] { Driver::instance().ReleaseHandle(handle); }},
        {"Driver::WaitForReleases", [&] { Driver::instance().WaitForReleases(releases, nullptr); }},
    };
    HandleLock lock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_DEATH(
            {
                std::lock_guard<HandleLock> held(lock);
                c.wait();
            },
            std::string(c.where) + ": this thread holds 1 handle lock");
        { std::lock_guard<HandleLock> held(lock); }
        c.wait();
    }
#else
    GTEST_SKIP() << "only the builds with assertions count handle locks";
#endif
}

}  // namespace
