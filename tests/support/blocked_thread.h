// Whether a thread of this program is blocked in a system call, for the tests that must act only once
// another thread waits (a fork while a thread waits in a futex, a wake-up once its sleeper sleeps):
// the kernel names the system call a thread is blocked in (/proc/<pid>/task/<tid>/syscall: its number,
// or "running" while it runs), so such a test needs no fixed delay and no seam in the code under test.
// None of these functions allocates: each may be called in a forked child and while another thread must find
// the allocator free.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quarry_test {

// The calling thread's id, as /proc names it.
inline long ThisThreadId() {
    return syscall(SYS_gettid);
}

// What the kernel says the thread `tid` of this process does: the number of the system call it is
// blocked in, kThreadRunning while it runs (the file reads "running", or nothing is read), or
// kThreadGone when it has ended.
constexpr long kThreadRunning = -1;
constexpr long kThreadGone = -2;
inline long SystemCallOf(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kThreadGone;
    char text[32] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0 || text[0] < '0' || text[0] > '9')
        return kThreadRunning;
    return std::strtol(text, nullptr, 10);
}

// True while the thread `tid` of this process is blocked in the system call `number` (SYS_futex: a
// mutex or condition variable wait).
inline bool BlockedIn(long tid, long number) {
    return SystemCallOf(tid) == number;
}

// True while every thread of this process but the calling one is blocked in a system call (a thread at
// rest: an event loop in epoll_wait, a worker in its futex), so that none is inside the allocator: a fork
// then finds the sanitizer's allocator free, whose locks a thread still starting up may hold.
inline bool OtherThreadsBlocked() {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const long self = ThisThreadId();
    bool blocked = true;
    alignas(8) char buffer[4096];
    for (long n; blocked && (n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; blocked && at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            const long tid = std::strtol(entry->d_name, nullptr, 10);
            // A thread that has ended holds nothing.
            if (tid != self)
                blocked = SystemCallOf(tid) != kThreadRunning;
        }
    }
    close(fd);
    return blocked;
}

// Waits, up to `limit`, until OtherThreadsBlocked() holds; whether it did.
inline bool AwaitOtherThreadsBlocked(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!OtherThreadsBlocked()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace quarry_test
