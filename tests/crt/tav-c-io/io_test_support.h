// Shared helpers of the I/O library tests: library start-up once per program, and a waiter that
// blocks the test thread until a callback on another thread says so (never a timed assertion).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

extern "C" {
#include <tav/common/allocator.h>
#include <tav/io/io.h>
}

class IoLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tav_io_library_init(tav_default_allocator()); }
    void TearDown() override { tav_io_library_clean_up(); }
};

// Blocks until `pred` holds; callbacks change the state through update().
class Waiter {
public:
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    void wait(const std::function<bool()> &pred) {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, pred);
    }
    // As wait(), but gives up after `limit`: false when `pred` still does not hold, so that a caught
    // fault fails the test instead of hanging it.
    bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(mutex_);
        return cv_.wait_for(guard, limit, pred);
    }
    // Notifies under the lock: a waiter that then returns may destroy this object at once.
    template <typename F> void update(F f) {
        std::lock_guard<std::mutex> guard(mutex_);
        f();
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};
