// Shared helpers of the I/O library tests: library start-up once per program, and a waiter that
// blocks the test thread until a callback on another thread says so (never a timed assertion; bounded,
// so a callback that never comes fails the test).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

extern "C" {
#include <tav/common/allocator.h>
#include <tav/common/task_scheduler.h>
#include <tav/io/event_loop.h>
#include <tav/io/io.h>
}

#include "support/bounded_wait.h"

class IoLibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { tav_io_library_init(tav_default_allocator()); }
    void TearDown() override { tav_io_library_clean_up(); }
};

// Blocks until `pred` holds (at most the bounded wait); callbacks change the state through update(),
// which notifies under the lock: a waiter that then returns may destroy the object at once.
using quarry_test::Waiter;

// Runs `fn` on the thread of `loop` and waits for it, at most `limit`: false, with a failure, when it did
// not finish in time (the job then stays allocated, since the loop may still run it).
inline bool
RunOnLoop(tav_event_loop *loop, std::function<void()> fn, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    struct Job {
        tav_task task;
        std::function<void()> fn;
        Waiter waiter;
        bool done = false;
    };
    auto *job = new Job();
    job->fn = std::move(fn);
    tav_task_init(
        &job->task,
        [](tav_task *, void *arg, tav_task_status) {
            auto *j = static_cast<Job *>(arg);
            j->fn();
            j->waiter.update([&] { j->done = true; });
        },
        job,
        "test_job");
    tav_event_loop_schedule_task_now(loop, &job->task);
    if (!job->waiter.wait_for([&] { return job->done; }, limit)) {
        ADD_FAILURE() << "a task on the loop did not finish within " << limit.count() << " ms";
        return false;
    }
    delete job;
    return true;
}
