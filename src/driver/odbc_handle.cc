#include "odbc_handle.h"

#include <cstdio>
#include <cstdlib>

OdbcHandle::OdbcHandle() : handle_(this) {}

OdbcHandle::OdbcHandle(void* handle) : handle_(handle) {}

OdbcHandle::~OdbcHandle() = default;

void ReleasesInProgress::Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
}

void ReleasesInProgress::End() {
    // Notified under the mutex: the owner may be destroyed as soon as it
    // takes the mutex after this.
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) ended_.notify_all();
}

#if QUARRY_COUNT_HANDLE_LOCKS
void CheckNoHandleLockHeld(const char* where) {
    const int held = HandleLock::Held();
    if (held == 0) return;
    // A release waits for calls that may take any handle lock: waiting with
    // one held can deadlock (driver.h). Caught in every run, not only in the
    // one where the other thread happens to need that lock.
    std::fprintf(stderr, "%s: this thread holds %d handle lock(s); no release may wait under one\n", where, held);
    std::abort();
}
#endif
