/*
 * Checks mutexes, condition variables and call-once flags with real threads. A failure is read in
 * two steps: a return of -1, then tav_last_error() on the thread that made the call. The wait
 * tests share a record whose predicate runs with the mutex held, so plain ints are enough there.
 * The once tests pass flags and results to their callbacks through a void pointer. Each test joins
 * its threads before the locals they use go out of scope.
 */
#include <tav/common/condition_variable.h>
#include <tav/common/mutex.h>
#include <tav/common/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <tav/common/common.h>
#include <tav/common/error.h>

namespace {

class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override { tav_common_library_init(tav_default_allocator()); }
};

TEST_F(SyncTest, TryLockOfAHeldMutexFailsWithoutBlocking) {
    tav_mutex mutex;
    ASSERT_EQ(0, tav_mutex_init(&mutex));
    ASSERT_EQ(0, tav_mutex_lock(&mutex));
    int result = 0, error = 0;
    // The attempt comes from a second thread while this one holds the lock. The error is fetched
    // inside the lambda, on the thread whose call failed, and the join makes both plain ints
    // readable here.
    std::thread other([&] {
        result = tav_mutex_try_lock(&mutex);
        error = tav_last_error();
    });
    other.join();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(TAV_ERROR_MUTEX_TIMEOUT, error);
    ASSERT_EQ(0, tav_mutex_unlock(&mutex));
    // A failed attempt must leave the mutex usable: once unlocked, it can be taken again by the
    // same kind of call.
    ASSERT_EQ(0, tav_mutex_try_lock(&mutex));
    ASSERT_EQ(0, tav_mutex_unlock(&mutex));
    tav_mutex_clean_up(&mutex);

    tav_mutex zeroed;
    // Every byte starts as 0xAB, so the comparison with an all-zero record below passes only if
    // clean-up wrote the whole record, padding included.
    std::memset(&zeroed, 0xAB, sizeof(zeroed));
    zeroed.initialized = false;
    tav_mutex_clean_up(&zeroed); /* no platform destroy on a record that was never made */
    tav_mutex expected;
    std::memset(&expected, 0, sizeof(expected));
    EXPECT_EQ(0, std::memcmp(&expected, &zeroed, sizeof(zeroed)));
}

TEST_F(SyncTest, StaticInitialisersWork) {
    static tav_mutex mutex = TAV_MUTEX_INIT;
    static tav_condition_variable cv = TAV_CONDITION_VARIABLE_INIT;
    ASSERT_EQ(0, tav_mutex_lock(&mutex));
    // The time-out is in nanoseconds, so this wait lasts about a microsecond. The wait takes the
    // mutex again before it returns, even on a time-out, hence the unlock that follows.
    EXPECT_EQ(-1, tav_condition_variable_wait_for(&cv, &mutex, 1000));
    EXPECT_EQ(TAV_ERROR_COND_VARIABLE_TIMED_OUT, tav_last_error());
    ASSERT_EQ(0, tav_mutex_unlock(&mutex));
}

// Once the notifier thread runs, counter changes only under mutex, and the waiter evaluates the
// predicate while holding that same mutex.
struct Shared {
    tav_mutex mutex;
    tav_condition_variable cv;
    int wakeups_needed = 0;
    int counter = 0;
    int predicate_calls = 0;
};

bool CounterReached(void *data) {
    auto *shared = static_cast<Shared *>(data);
    shared->predicate_calls++;
    return shared->counter >= shared->wakeups_needed;
}

TEST_F(SyncTest, TimedWaits) {
    Shared shared;
    ASSERT_EQ(0, tav_mutex_init(&shared.mutex));
    ASSERT_EQ(0, tav_condition_variable_init(&shared.cv));

    ASSERT_EQ(0, tav_mutex_lock(&shared.mutex));
    /* A time-out of 0 without a notification times out. */
    EXPECT_EQ(-1, tav_condition_variable_wait_for(&shared.cv, &shared.mutex, 0));
    EXPECT_EQ(TAV_ERROR_COND_VARIABLE_TIMED_OUT, tav_last_error());

    /* A predicate that holds returns at once without waiting. */
    shared.wakeups_needed = 0;
    EXPECT_EQ(0, tav_condition_variable_wait_pred(&shared.cv, &shared.mutex, CounterReached, &shared));
    // A time-out of 0 still succeeds because the predicate is tested before any waiting: 0 >= 0
    // holds.
    EXPECT_EQ(0, tav_condition_variable_wait_for_pred(&shared.cv, &shared.mutex, 0, CounterReached, &shared));

    /* Nobody notifies: the timed predicate wait fails after one time-out. */
    shared.wakeups_needed = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        -1, tav_condition_variable_wait_for_pred(&shared.cv, &shared.mutex, 20 * 1000 * 1000, CounterReached, &shared));
    EXPECT_EQ(TAV_ERROR_COND_VARIABLE_TIMED_OUT, tav_last_error());
    // The bound lies 5 ms below the 20 ms time-out, so small differences between clocks do not
    // fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
    ASSERT_EQ(0, tav_mutex_unlock(&shared.mutex));

    /* Several wake-ups, each within the per-wait time-out, until the predicate holds. */
    shared.wakeups_needed = 3;
    // Written without the lock, which is fine only because the notifier thread does not exist yet.
    shared.counter = 0;
    std::thread notifier([&shared] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            tav_mutex_lock(&shared.mutex);
            // Changing counter and notifying under the mutex means the waiter cannot test the
            // predicate, miss this change and then fall asleep.
            shared.counter++;
            tav_condition_variable_notify_all(&shared.cv);
            tav_mutex_unlock(&shared.mutex);
        }
    });
    ASSERT_EQ(0, tav_mutex_lock(&shared.mutex));
    // Wake-ups with counter at 1 or 2 leave the predicate false and the wait goes on; at 3 it
    // returns 0. If the notifier has finished before the lock is taken, the predicate holds at the
    // first test.
    EXPECT_EQ(
        0,
        tav_condition_variable_wait_for_pred(
            &shared.cv, &shared.mutex, 5ULL * 1000 * 1000 * 1000, CounterReached, &shared));
    EXPECT_EQ(3, shared.counter);
    ASSERT_EQ(0, tav_mutex_unlock(&shared.mutex));
    notifier.join();

    tav_condition_variable_clean_up(&shared.cv);
    tav_mutex_clean_up(&shared.mutex);
}

// The flags and what the once-callbacks count, fresh for each run of the test: a repeated run must
// find its flags unused.
struct OnceFlags {
    tav_thread_once flag = TAV_THREAD_ONCE_STATIC_INIT;
    tav_thread_once outer_flag = TAV_THREAD_ONCE_STATIC_INIT;
    tav_thread_once inner_flag = TAV_THREAD_ONCE_STATIC_INIT;
    std::atomic<int> calls{0};
    int value = 0;
    int nested = 0;
};

// The counter is atomic so that a wrong second run on another thread would still be counted
// correctly.
void CountOnce(void *user_data) {
    auto *flags = static_cast<OnceFlags *>(user_data);
    flags->calls++;
    flags->value = 42;
}

void Inner(void *user_data) {
    static_cast<OnceFlags *>(user_data)->nested += 1;
}

void Outer(void *user_data) {
    auto *flags = static_cast<OnceFlags *>(user_data);
    /* A once-callback may use another flag. */
    tav_thread_call_once(&flags->inner_flag, Inner, flags);
    flags->nested += 10;
}

TEST_F(SyncTest, CallOnceRunsOncePerFlag) {
    OnceFlags flags;
    std::thread threads[4];
    for (auto &t : threads) {
        t = std::thread([&flags] { tav_thread_call_once(&flags.flag, CountOnce, &flags); });
    }
    for (auto &t : threads) {
        t.join();
    }
    // A late call, after the flag is spent and all four threads have been joined, must not run the
    // callback either.
    tav_thread_call_once(&flags.flag, CountOnce, &flags);
    EXPECT_EQ(1, flags.calls.load());
    EXPECT_EQ(42, flags.value);

    tav_thread_call_once(&flags.outer_flag, Outer, &flags);
    tav_thread_call_once(&flags.outer_flag, Outer, &flags);
    // Inner adds 1 and Outer adds 10, giving 11. Had the second call run Outer again, the spent
    // inner flag would add nothing and the sum would be 21.
    EXPECT_EQ(11, flags.nested);
}

struct OnceOnLaunched {
    tav_thread_once flag = TAV_THREAD_ONCE_STATIC_INIT;
    int value = 0;
};

TEST_F(SyncTest, CallOnceOnARuntimeThread) {
    OnceOnLaunched state;
    tav_thread thread;
    tav_thread_init(&thread, tav_default_allocator());
    ASSERT_EQ(
        0,
        tav_thread_launch(
            &thread,
            [](void *arg) {
                auto *s = static_cast<OnceOnLaunched *>(arg);
                // Two separate callbacks share one flag, so only the first adds its 5; a result of
                // 10 would mean that both had run.
                tav_thread_call_once(
                    &s->flag, [](void *v) { *static_cast<int *>(v) += 5; }, &s->value);
                tav_thread_call_once(
                    &s->flag, [](void *v) { *static_cast<int *>(v) += 5; }, &s->value);
            },
            &state,
            nullptr));
    ASSERT_EQ(0, tav_thread_join(&thread));
    EXPECT_EQ(5, state.value);
}

} // namespace
