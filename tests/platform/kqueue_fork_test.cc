// A forked child leaves its parent's queues alone, at its exit too: the library's unload frees the
// states of the queues that were closed, but not in a forked child, where a thread of the parent may
// have held a queue's lock at the fork, a thread the child does not have. Here a thread holds one for
// as long as the test likes: this program's epoll_ctl, which the stand-in calls under the queue's lock
// as it applies a change, stops the thread that armed it until the test lets it go on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/bounded_wait.h"
#include "support/reap.h"

extern "C" {
#include <platform/kqueue.h>
}

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_stopNext{false};
std::atomic<bool> g_stopped{false};
std::atomic<bool> g_goOn{false};
bool g_forkedChild = false;

} // namespace

// Every epoll_ctl of this program: the system call, after a stop when armed. The stopped thread waits
// without allocating.
extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) noexcept {
    if (g_stopNext.exchange(false)) {
        g_stopped.store(true);
        while (!g_goOn.load())
            usleep(1000);
    }
    return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

// A forked child's memory holds what its parent's threads were using: no leak check there.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return g_forkedChild ? 1 : 0;
}

namespace {

// A thread of the parent inside a change of a queue (its lock held) that another thread has closed
// meanwhile, as a transfer's event loop that ends closes its own; the main thread forks, and the
// child exits, which runs the library's clean-up.
TEST(KqueueFork, AForkedChildsExitLeavesTheQueuesItsParentHeldAlone) {
    const int kq = kqueue();
    ASSERT_GE(kq, 0);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread holder([&] {
        struct kevent change;
        EV_SET(&change, ends[0], EVFILT_READ, EV_ADD, 0, 0, nullptr);
        g_stopNext.store(true);
        kevent(kq, &change, 1, nullptr, 0, nullptr);
    });
    const bool stopped =
        quarry_test::PollUntil([] { return g_stopped.load(); }, "the holding thread to reach epoll_ctl");
    close(kq);
    const pid_t pid = stopped ? fork() : -1;
    if (pid == 0) {
        g_forkedChild = true;
        std::exit(0);
    }
    g_goOn.store(true);
    holder.join();
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(stopped);
    ASSERT_GT(pid, 0);
    const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, 10s);
    EXPECT_TRUE(end.ExitedWith(0)) << "the child: " << quarry_test::Describe(end);
}

} // namespace
