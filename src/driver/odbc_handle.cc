#include "odbc_handle.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void HandleLock::LockContended() {
    constexpr unsigned kSpins = 64;
    constexpr unsigned kYields = 64;
    constexpr long kLongestSleepMicros = 1000;
    long sleepMicros = 1;
    for (unsigned attempt = 0;; ++attempt) {
        if (try_lock()) return;
        if (attempt < kSpins) {
            CpuRelax();
        } else if (attempt < kSpins + kYields) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(sleepMicros));
            sleepMicros = std::min(sleepMicros * 2, kLongestSleepMicros);
        }
    }
}

OdbcHandle::OdbcHandle() : handle_(this) {}

OdbcHandle::~OdbcHandle() = default;
