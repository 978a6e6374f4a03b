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

// True while the thread `tid` of this process is blocked in the system call `number` (SYS_futex: a
// mutex or condition variable wait).
inline bool BlockedIn(long tid, long number) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    return length > 0 && text[0] >= '0' && text[0] <= '9' && std::strtol(text, nullptr, 10) == number;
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
            if (tid == self)
                continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
            const int task = open(path, O_RDONLY | O_CLOEXEC);
            if (task < 0)
                continue; // the thread has ended
            char text[32] = {};
            const ssize_t length = read(task, text, sizeof text - 1);
            close(task);
            // A number: blocked in that system call; "running" (or nothing read): at work.
            blocked = length > 0 && text[0] >= '0' && text[0] <= '9';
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
