// Shared helpers of the I/O library tests: library start-up once per program, and a waiter that
// blocks the test thread until a callback on another thread says so (never a timed assertion; bounded,
// so a callback that never comes fails the test).
#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <tav/common/allocator.h>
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
