// Waits with a deadline for the tests: a caught fault (a callback that never comes, a reply that never
// arrives) ends as a test failure that says what was awaited and where, never as a hang.
//
// Every wait takes at most WaitBudget(): kWaitLimit normally, one second once a wait of the running test
// has given up already (that test fails anyway; its later waits need not each take the full limit).
// Behind these waits, tests/support/test_watchdog.cc stops a program whose test makes no progress at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quarry_test {

// The longest a test waits for one event. Generous on purpose: under the sanitizers on a loaded machine
// an event of a few milliseconds can take seconds.
constexpr std::chrono::seconds kWaitLimit{15};

// What one wait may take now (see above).
std::chrono::milliseconds WaitBudget();

// A failure of the running test at `file`:`line`: gave up waiting for `what`. Later waits of the same
// test get a short budget.
void WaitGaveUp(const char *what, const char *file, int line);

// Waits on `cv` (`lock` holds its mutex) until `done()` holds. False, with a test failure, when it does
// not within the budget.
template <typename Pred>
bool WaitUntil(
    std::condition_variable &cv,
    std::unique_lock<std::mutex> &lock,
    Pred done,
    const char *what = "a condition",
    const char *file = __builtin_FILE(),
    int line = __builtin_LINE()) {
    if (cv.wait_for(lock, WaitBudget(), done))
        return true;
    WaitGaveUp(what, file, line);
    return false;
}

// Waits until `future` (std::future or std::shared_future) is ready. False, with a test failure, when it
// is not within the budget.
template <typename Future>
bool WaitReady(
    const Future &future,
    const char *what = "a future",
    const char *file = __builtin_FILE(),
    int line = __builtin_LINE()) {
    if (future.wait_for(WaitBudget()) == std::future_status::ready)
        return true;
    WaitGaveUp(what, file, line);
    return false;
}

// Checks `done()` every `every` until it holds, for state that nothing announces (a file, a process).
// False, with a test failure, when it does not within the budget.
template <typename Pred>
bool PollUntil(
    Pred done,
    const char *what = "a condition",
    std::chrono::milliseconds every = std::chrono::milliseconds(5),
    const char *file = __builtin_FILE(),
    int line = __builtin_LINE()) {
    const auto deadline = std::chrono::steady_clock::now() + WaitBudget();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            WaitGaveUp(what, file, line);
            return false;
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

// The lock, condition variable and waits that most callback tests need: callbacks change the state
// inside update(), which notifies under the lock (a waiter that then returns may destroy the object at
// once); the test waits for a predicate over it. wait() fails the test (and returns false) rather than
// hanging when the predicate never holds; the failure is reported at the caller's line.
class Waiter {
  public:
    // The lock, for reading the state in place.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    template <typename Pred> bool wait(Pred pred, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        std::unique_lock<std::mutex> guard(mutex_);
        return WaitUntil(cv_, guard, pred, "a callback", file, line);
    }
    // As wait(), with the caller's own limit, and silent: false when `pred` still does not hold, for
    // callers that report the failure in their own words.
    template <typename Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(mutex_);
        return cv_.wait_for(guard, limit, pred);
    }
    template <typename F> void update(F f) {
        std::lock_guard<std::mutex> guard(mutex_);
        f();
        cv_.notify_all();
    }
    template <typename F> auto read(F f) {
        std::lock_guard<std::mutex> guard(mutex_);
        return f();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// A thread of a test whose end the test waits for within the budget: Join() (and the destructor, for
// a thread not joined yet) fails the test at the caller's line when the thread has not ended by then,
// naming what it waited for, and stops the program with that failure written: the thread still runs
// on the test's objects, so it can be neither joined nor left behind. A regression that leaves a
// helper thread stuck (a wait in the code under test that nothing ends) then fails its own test by
// name instead of holding the program until the watchdog.
class BoundedThread {
  public:
    template <typename Body> explicit BoundedThread(Body body) : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
            body();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ended = true;
            state->cv.notify_all();
        });
    }
    BoundedThread(BoundedThread &&) = default;
    BoundedThread &operator=(BoundedThread &&) = delete;
    ~BoundedThread() {
        if (thread_.joinable())
            Join();
    }

    // Whether the thread's body has returned.
    bool Ended() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->ended;
    }
    // Waits until the body has returned, then joins the thread; see above for a thread that does not end.
    void Join(
        const char *what = "a thread of the test to end",
        const char *file = __builtin_FILE(),
        int line = __builtin_LINE()) {
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!WaitUntil(
                    state_->cv, lock, [&] { return state_->ended; }, what, file, line)) {
                std::fflush(stdout);
                std::fprintf(
                    stderr,
                    "%s:%d: a thread of the test is stuck (gave up waiting for %s); stopping the program\n",
                    file,
                    line,
                    what);
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
        thread_.join();
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace quarry_test
