// Whether a thread of this program is blocked in a system call, for the tests that must act only once
// another thread waits (a fork while a thread waits in a futex, a wake-up once its sleeper sleeps):
// the kernel names the system call a thread is blocked in (/proc/<pid>/task/<tid>/syscall: its number,
// or "running" while it runs), so such a test needs no fixed delay and no seam in the code under test.
// Neither function allocates: both may be called in a forked child and while another thread must find
// the allocator free.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

} // namespace quarry_test
