#include "odbc_handle.h"

OdbcHandle::OdbcHandle() : handle_(this) {}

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
