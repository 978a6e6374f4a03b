// The kernel event queue stand-in: receipt mode, per-direction registrations, edge-triggered
// readiness and hang-up reporting.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <platform/kqueue.h>
}

namespace {

// Two connected non-blocking sockets, closed at the end of the test. A test that closes one end
// early must set its entry to -1, or the destructor would close that number again.
struct Pair {
    int fds[2];
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~Pair() {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
};

// Polls with a zero timeout, so it returns at once with what is pending. A null timeout would wait
// until something happens.
int wait_events(int kq, struct kevent *events, int n) {
    struct timespec zero = {0, 0};
    return kevent(kq, nullptr, 0, events, n, &zero);
}

TEST(Kqueue, ReceiptModeReportsOneResultPerChange) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    Pair pair;
    int tag = 0;
    struct kevent changes[3];
    EV_SET(&changes[0], pair.fds[0], EVFILT_READ, EV_ADD | EV_CLEAR | EV_RECEIPT, 0, 0, &tag);
    EV_SET(&changes[1], pair.fds[0], EVFILT_WRITE, EV_ADD | EV_CLEAR | EV_RECEIPT, 0, 0, &tag);
    // A descriptor that is not open. Its failure must not disturb the two changes before it.
    EV_SET(&changes[2], 999999, EVFILT_READ, EV_ADD | EV_CLEAR | EV_RECEIPT, 0, 0, &tag);
    ASSERT_EQ(kevent(kq, changes, 3, changes, 3, nullptr), 3);
    // EV_ERROR marks a receipt, not a failure: data holds the errno value, and 0 means the change
    // was applied. The results overwrite the same array.
    EXPECT_TRUE(changes[0].flags & EV_ERROR);
    EXPECT_EQ(changes[0].data, 0);
    EXPECT_EQ(changes[1].data, 0);
    EXPECT_EQ(changes[2].data, EBADF);
    close(kq);
}

TEST(Kqueue, EdgeTriggeredReadinessPerDirectionAndHangUp) {
    int kq = kqueue();
    Pair pair;
    int read_tag = 1, write_tag = 2;
    struct kevent changes[2];
    EV_SET(&changes[0], pair.fds[0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, &read_tag);
    EV_SET(&changes[1], pair.fds[0], EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, &write_tag);
    ASSERT_EQ(kevent(kq, changes, 2, nullptr, 0, nullptr), 0);

    struct kevent events[8];
    // Writable at once, not readable.
    int n = wait_events(kq, events, 8);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(events[0].filter, EVFILT_WRITE);
    EXPECT_EQ(events[0].udata, &write_tag);
    // Reported once: nothing new until the state changes.
    EXPECT_EQ(wait_events(kq, events, 8), 0);

    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    n = wait_events(kq, events, 8);
    bool readable = false;
    // The batch is searched because the write registration may be reported again beside the read
    // one, so neither count nor order is fixed.
    for (int i = 0; i < n; ++i) {
        if (events[i].filter == EVFILT_READ) {
            readable = true;
            EXPECT_NE(events[i].data, 0);
            EXPECT_EQ(events[i].udata, &read_tag);
        }
    }
    EXPECT_TRUE(readable);

    // Deleting the read registration leaves the write one.
    EV_SET(&changes[0], pair.fds[0], EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    ASSERT_EQ(kevent(kq, changes, 1, nullptr, 0, nullptr), 0);
    EV_SET(&changes[0], pair.fds[0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, &read_tag);
    ASSERT_EQ(kevent(kq, changes, 1, nullptr, 0, nullptr), 0);
    // The byte "x" is still unread, so adding the registration again can report it at once.
    // Draining that here leaves the hang-up as the news in the next poll.
    wait_events(kq, events, 8);

    close(pair.fds[1]);
    pair.fds[1] = -1;
    n = wait_events(kq, events, 8);
    bool eof = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].filter == EVFILT_READ && (events[i].flags & EV_EOF))
            eof = true;
    }
    EXPECT_TRUE(eof);
    // Deleting a registration that does not exist fails without receipt.
    EV_SET(&changes[0], pair.fds[1] == -1 ? 12345 : pair.fds[1], EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    // With neither EV_RECEIPT nor room for events, the return value is where the failure shows.
    EXPECT_EQ(kevent(kq, changes, 1, nullptr, 0, nullptr), -1);
    close(kq);
}

TEST(Kqueue, TimeoutWithoutEventsReturnsZero) {
    int kq = kqueue();
    struct kevent events[4];
    // One million nanoseconds, a wait of 1 ms that has to end with 0 and not an error.
    struct timespec ts = {0, 1000000};
    EXPECT_EQ(kevent(kq, nullptr, 0, events, 4, &ts), 0);
    close(kq);
}

} // namespace
