/*
 * The BSD kernel event queue as far as the runtime's event loop uses it, built over epoll.
 *
 * kqueue() returns a descriptor (close-on-exec) that is closed with close(). kevent() applies the
 * change list in order, then (when `nevents` > 0 and no change failed without receipt) waits for
 * events up to `timeout` (null: forever).
 *
 * Filters: EVFILT_READ and EVFILT_WRITE, registered per (descriptor, filter) pair, each with its own
 * user data. Flags understood on changes: EV_ADD, EV_DELETE, EV_CLEAR (edge-triggered: every
 * readiness change is reported once), EV_RECEIPT (one result entry per change, flagged EV_ERROR, with
 * `data` 0 on success or the errno of the failure; no events are fetched in that call). Registration
 * is always edge-triggered over epoll, with or without EV_CLEAR.
 *
 * Events read back: `ident` the descriptor, `filter` the filter, `udata` the registration's user
 * data, `data` non-zero when the descriptor is ready in that direction, EV_EOF in `flags` when the
 * peer hung up (read: the peer closed its writing side; both: the descriptor hung up), EV_ERROR with
 * `data` = errno for a failed change that had no receipt. A descriptor registered for both directions
 * whose two readiness changes arrive together yields one entry per direction.
 *
 * Without EV_RECEIPT, a failed change is reported as an EV_ERROR entry when the event list has room,
 * else kevent returns -1 with errno set.
 *
 * Thread safety: one queue may be used from several threads; its registration table is locked, the
 * lock is never held while waiting.
 */
#ifndef PLATFORM_KQUEUE_H
#define PLATFORM_KQUEUE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_CLEAR 0x0020
#define EV_RECEIPT 0x0040
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

struct kevent {
    uintptr_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    intptr_t data;
    void *udata;
};

#define EV_SET(kevp, a, b, c, d, e, f)                                                                                 \
    do {                                                                                                               \
        struct kevent *ev_set_kevp_ = (kevp);                                                                          \
        ev_set_kevp_->ident = (a);                                                                                     \
        ev_set_kevp_->filter = (b);                                                                                    \
        ev_set_kevp_->flags = (c);                                                                                     \
        ev_set_kevp_->fflags = (d);                                                                                    \
        ev_set_kevp_->data = (e);                                                                                      \
        ev_set_kevp_->udata = (f);                                                                                     \
    } while (0)

/* A new queue, or -1 with errno. */
int kqueue(void);

/* Changes then waits; the number of entries written to `eventlist`, or -1 with errno (EINTR is
 * returned as 0 entries). */
int kevent(
    int kq,
    const struct kevent *changelist,
    int nchanges,
    struct kevent *eventlist,
    int nevents,
    const struct timespec *timeout);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_KQUEUE_H */
