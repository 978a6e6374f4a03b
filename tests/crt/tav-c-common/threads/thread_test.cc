/*
 * Tests launching, joining, naming, stack sizes, exit callbacks and sleeping of threads, and the
 * bookkeeping of managed threads. The code under test mostly runs on the new thread and writes
 * into a record passed as its void pointer; the test reads that record after a join or through
 * atomics. Managed threads are not joined by their launcher, so those tests watch a shared count
 * and wait with tav_thread_join_all_managed. The count outlives a single test, and each managed
 * test checks that it is zero at the end.
 */
#include <tav/common/thread.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tav/common/common.h>
#include <tav/common/error.h>
#include <tav/common/string.h>

namespace {

class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { tav_common_library_init(tav_default_allocator()); }
};

// Polls about once a millisecond and gives up after ten seconds, so a hang becomes a failed check.
// The condition is tested before the deadline, so one that already holds returns true without
// sleeping. It runs on the calling thread while others work, so it must read atomics or otherwise
// synchronised values.
bool WaitFor(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ThreadTest, JoinStates) {
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    EXPECT_EQ(TAV_THREAD_NOT_CREATED, tav_thread_get_detach_state(&thread));
    // Joining a thread that was not launched reports success and leaves its state unchanged.
    EXPECT_EQ(0, tav_thread_join(&thread));
    EXPECT_EQ(TAV_THREAD_NOT_CREATED, tav_thread_get_detach_state(&thread));

    std::atomic<tav_thread_id_t> seen_id{};
    ASSERT_EQ(
        0,
        tav_thread_launch(
            &thread,
            [](void *arg) { static_cast<std::atomic<tav_thread_id_t> *>(arg)->store(tav_thread_current_thread_id()); },
            &seen_id,
            nullptr));
    EXPECT_EQ(TAV_THREAD_JOINABLE, tav_thread_get_detach_state(&thread));
    ASSERT_EQ(0, tav_thread_join(&thread));
    EXPECT_EQ(TAV_THREAD_JOIN_COMPLETED, tav_thread_get_detach_state(&thread));
    // The id stays readable from the record after the join and matches what the thread saw as its
    // own.
    EXPECT_TRUE(tav_thread_thread_id_equal(seen_id.load(), tav_thread_get_id(&thread)));
    EXPECT_FALSE(tav_thread_thread_id_equal(tav_thread_current_thread_id(), tav_thread_get_id(&thread)));
    // A repeated join, once the state is join-completed, reports success as well.
    EXPECT_EQ(0, tav_thread_join(&thread));
    tav_thread_clean_up(&thread);
}

struct DetachedState {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
};

TEST_F(ThreadTest, CleanUpDetachesAJoinableThread) {
    // Static because the thread is detached: if the wait below gave up, the thread could still be
    // reading this state after the test had returned.
    static DetachedState state;
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    ASSERT_EQ(
        0,
        tav_thread_launch(
            &thread,
            [](void *arg) {
                auto *s = static_cast<DetachedState *>(arg);
                while (!s->release.load()) {
                    tav_thread_current_sleep(100 * 1000);
                }
                s->done = true;
            },
            &state,
            nullptr));
    // The thread is still looping here, since release is set only afterwards. It therefore has to
    // finish without its tav_thread record.
    tav_thread_clean_up(&thread);
    state.release = true;
    EXPECT_TRUE(WaitFor([] { return state.done.load(); }));
}

struct StackProbe {
    size_t stack_size = 0;
};

// Asks the running thread for its real stack size, so the test sees what the platform granted and
// not what was requested.
void ProbeStack(void *arg) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &static_cast<StackProbe *>(arg)->stack_size);
    pthread_attr_destroy(&attr);
}

TEST_F(ThreadTest, StackSizeOptions) {
    // A copy, so that the changes below do not touch the shared defaults.
    tav_thread_options options = *tav_default_thread_options();
    EXPECT_EQ(-1, options.cpu_id);
    EXPECT_EQ(TAV_TJS_MANUAL, options.join_strategy);

    /* 8192 keeps the platform default; 8193 is passed on, and this platform refuses it. */
    options.stack_size = 8192;
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    StackProbe probe;
    ASSERT_EQ(0, tav_thread_launch(&thread, ProbeStack, &probe, &options));
    ASSERT_EQ(0, tav_thread_join(&thread));
    // A stack above 8192 bytes shows that the requested size was not applied literally.
    EXPECT_GT(probe.stack_size, 8192u);

    options.stack_size = 8193;
    // The record is initialised again before each reuse. No join follows the refused launch, as no
    // thread was started.
    tav_thread_init(&thread, tav_default_allocator());
    EXPECT_EQ(-1, tav_thread_launch(&thread, ProbeStack, &probe, &options));
    EXPECT_EQ(TAV_ERROR_THREAD_INVALID_SETTINGS, tav_last_error());

    options.stack_size = 24 * 1024 * 1024;
    tav_thread_init(&thread, tav_default_allocator());
    ASSERT_EQ(0, tav_thread_launch(&thread, ProbeStack, &probe, &options));
    ASSERT_EQ(0, tav_thread_join(&thread));
    // The comparison allows more than the requested 24 MiB, because the platform may round the
    // size up.
    EXPECT_GE(probe.stack_size, options.stack_size);
}

struct ExitOrder {
    std::vector<std::string> events;
    // Starts at -2, which is neither success nor the error value -1, so a result that was never
    // stored shows up.
    int at_exit_result = -2;
};

// A is registered before B, and "body" is logged last in the function itself. The callbacks then
// run newest first, giving body, B, A. The vector needs no lock: the launched thread does all the
// writing and the test reads after the join.
void RegisterExitCallbacks(void *arg) {
    auto *order = static_cast<ExitOrder *>(arg);
    tav_thread_current_at_exit([](void *d) { static_cast<ExitOrder *>(d)->events.push_back("A"); }, order);
    order->at_exit_result =
        tav_thread_current_at_exit([](void *d) { static_cast<ExitOrder *>(d)->events.push_back("B"); }, order);
    order->events.push_back("body");
}

TEST_F(ThreadTest, ExitCallbacksRunInReverseAfterTheFunction) {
    ExitOrder order;
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    ASSERT_EQ(0, tav_thread_launch(&thread, RegisterExitCallbacks, &order, nullptr));
    ASSERT_EQ(0, tav_thread_join(&thread));
    EXPECT_EQ(0, order.at_exit_result);
    EXPECT_EQ((std::vector<std::string>{"body", "B", "A"}), order.events);

    // The test's own thread was not started by tav_thread_launch, so it cannot register exit
    // callbacks.
    EXPECT_EQ(-1, tav_thread_current_at_exit([](void *) {}, nullptr));
    EXPECT_EQ(TAV_ERROR_THREAD_NOT_JOINABLE, tav_last_error());
}

struct NameProbe {
    std::string name;
    int result = -2;
};

TEST_F(ThreadTest, NamesAreSetOnTheNewThread) {
    tav_thread_options options = *tav_default_thread_options();
    // The name has 24 characters, while Linux keeps 15 plus a terminator. Launch must still
    // succeed, with the name cut to "TavNameLongerTh".
    options.name = tav_byte_cursor_from_c_str("TavNameLongerThanFifteen");
    NameProbe probe;
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    ASSERT_EQ(
        0,
        tav_thread_launch(
            &thread,
            [](void *arg) {
                auto *p = static_cast<NameProbe *>(arg);
                tav_string *name = nullptr;
                p->result = tav_thread_current_name(tav_default_allocator(), &name);
                if (name) {
                    // Copied into the probe before the allocated string is destroyed, so the test
                    // can read it after the join.
                    p->name = tav_string_c_str(name);
                    tav_string_destroy(name);
                }
            },
            &probe,
            &options));
    ASSERT_EQ(0, tav_thread_join(&thread));
    EXPECT_EQ(0, probe.result);
    EXPECT_EQ("TavNameLongerTh", probe.name);
}

struct ManagedControl {
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
};

void ManagedBody(void *arg) {
    auto *control = static_cast<ManagedControl *>(arg);
    while (!control->release.load()) {
        tav_thread_current_sleep(200 * 1000);
    }
    // This happens before the thread has ended, so a full finished count does not yet mean that
    // the thread has left the managed count.
    control->finished++;
}

// The tav_thread record is a local that disappears on return while the thread may still be
// running. Callers follow the thread through control and the managed count, and must keep control
// alive until the thread has finished.
int LaunchManaged(ManagedControl *control) {
    tav_thread_options options = *tav_default_thread_options();
    options.join_strategy = TAV_TJS_MANAGED;
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    int result = tav_thread_launch(&thread, ManagedBody, control, &options);
    if (result == 0) {
        EXPECT_EQ(TAV_THREAD_MANAGED, tav_thread_get_detach_state(&thread));
        EXPECT_EQ(0, tav_thread_join(&thread)); /* a managed thread is never joined by its launcher */
    }
    return result;
}

TEST_F(ThreadTest, ManagedThreadsJoinEachOtherAndJoinAllFinishes) {
    // Clears managed threads that earlier tests may have left, so that the counts below start from
    // zero.
    EXPECT_EQ(0, tav_thread_join_all_managed());
    ASSERT_EQ(0u, tav_thread_get_managed_thread_count());

    ManagedControl control;
    // Set before the launches, so each body passes straight through its loop.
    control.release = true;
    // One thread at a time: after the second launch the count can reach 2, then falls back to 1
    // when that thread joins the first. Waiting for both numbers ensures that the hand-over is
    // complete before the next launch.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(0, LaunchManaged(&control));
        /* Each ending thread joins the one that ended before it; the last one waits on the list. */
        ASSERT_TRUE(
            WaitFor([&] { return control.finished.load() == i && tav_thread_get_managed_thread_count() == 1; }));
    }
    EXPECT_EQ(0, tav_thread_join_all_managed());
    EXPECT_EQ(0u, tav_thread_get_managed_thread_count());
}

TEST_F(ThreadTest, JoinAllWaitsForRunningManagedThreads) {
    ManagedControl control;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, LaunchManaged(&control));
    }
    // Exact, because release is still false and none of the four can end.
    EXPECT_EQ(4u, tav_thread_get_managed_thread_count());

    // With no thread able to finish, the join gives up after 20 ms, returns -1 and leaves all four
    // counted.
    tav_thread_set_managed_join_timeout_ns(20ULL * 1000 * 1000);
    EXPECT_EQ(-1, tav_thread_join_all_managed());
    EXPECT_EQ(4u, tav_thread_get_managed_thread_count());

    // A time-out of 0 means no limit: the threads are released about 20 ms later, and the join
    // must still succeed.
    tav_thread_set_managed_join_timeout_ns(0);
    std::thread releaser([&control] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        control.release = true;
    });
    EXPECT_EQ(0, tav_thread_join_all_managed());
    releaser.join();
    EXPECT_EQ(4, control.finished.load());
    EXPECT_EQ(0u, tav_thread_get_managed_thread_count());
}

// The refused stack size makes the launch fail with the managed strategy already chosen. A count
// left at 1 would make a later join-all wait for a thread that does not exist.
TEST_F(ThreadTest, FailedManagedLaunchLeavesNothingCounted) {
    ASSERT_EQ(0u, tav_thread_get_managed_thread_count());
    tav_thread_options options = *tav_default_thread_options();
    options.join_strategy = TAV_TJS_MANAGED;
    options.stack_size = 8193;
    options.name = tav_byte_cursor_from_c_str("never");
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    ManagedControl control;
    EXPECT_EQ(-1, tav_thread_launch(&thread, ManagedBody, &control, &options));
    EXPECT_EQ(TAV_ERROR_THREAD_INVALID_SETTINGS, tav_last_error());
    EXPECT_EQ(0u, tav_thread_get_managed_thread_count());
}

TEST_F(ThreadTest, LibraryCleanUpJoinsManagedThreads) {
    ManagedControl control;
    ASSERT_EQ(0, LaunchManaged(&control));
    std::thread releaser([&control] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        control.release = true;
    });
    // Blocks until the managed thread has been released and joined. That is also what lets control
    // be a local here.
    tav_common_library_clean_up();
    releaser.join();
    EXPECT_EQ(1, control.finished.load());
    EXPECT_EQ(0u, tav_thread_get_managed_thread_count());
    // Sets the library up again, so the process is left as SetUp had made it.
    tav_common_library_init(tav_default_allocator());
}

TEST_F(ThreadTest, SleepLastsAtLeastItsTime) {
    auto start = std::chrono::steady_clock::now();
    tav_thread_current_sleep(5ULL * 1000 * 1000);
    // Only a lower bound is checked, since a busy machine may wake the thread much later. The
    // argument is in nanoseconds, so 5,000,000 is 5 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

} // namespace
