/* Kernel event queues over epoll: per queue, a table of (descriptor, filter) registrations. */
#define _GNU_SOURCE
#include <platform/kqueue.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

struct kq_registration {
    bool read;
    bool write;
    void *read_udata;
    void *write_udata;
};

struct kq_state {
    pthread_mutex_t lock;
    struct kq_registration *regs; /* indexed by descriptor */
    size_t reg_count;
};

/* Queue states indexed by the queue's descriptor. A state left behind by a closed queue is replaced
 * when the descriptor number comes back from kqueue(). */
static pthread_mutex_t s_states_lock = PTHREAD_MUTEX_INITIALIZER;
static struct kq_state **s_states = NULL;
static size_t s_state_count = 0;

static void s_state_free(struct kq_state *state) {
    if (state != NULL) {
        /* Taking the lock once orders this release after the last call that used the queue. */
        pthread_mutex_lock(&state->lock);
        pthread_mutex_unlock(&state->lock);
        pthread_mutex_destroy(&state->lock);
        free(state->regs);
        free(state);
    }
}

/* False when the descriptor is closed or now names something other than an epoll instance (its
 * number was reused); true when it may still be a queue in use. */
static bool s_may_be_open_queue(int fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        return false;
    }
    char path[64];
    char target[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof(target) - 1);
    if (length < 0) {
        return true; /* cannot tell */
    }
    target[length] = '\0';
    return strcmp(target, "anon_inode:[eventpoll]") == 0;
}

/* Set in a forked child: its queues and their states are its parent's, and a thread of the parent
 * may have held a lock of theirs at the fork, a thread the child does not have. */
static volatile sig_atomic_t s_forked_child = 0;

static void s_mark_forked_child(void) {
    s_forked_child = 1;
}

__attribute__((constructor)) static void s_watch_forks(void) {
    pthread_atfork(NULL, NULL, s_mark_forked_child);
}

/* When the library is unloaded (or the process ends): frees the states of the queues that were
 * closed, and the table once it holds nothing else. A queue still open keeps its state, since a
 * thread may still wait on it. A forked child frees nothing and takes no lock: the process's end
 * reclaims what it inherited. */
__attribute__((destructor)) static void s_free_closed_states(void) {
    if (s_forked_child) {
        return;
    }
    pthread_mutex_lock(&s_states_lock);
    bool any_left = false;
    for (size_t fd = 0; fd < s_state_count; ++fd) {
        if (s_states[fd] == NULL) {
            continue;
        }
        if (s_may_be_open_queue((int)fd)) {
            any_left = true;
            continue;
        }
        s_state_free(s_states[fd]);
        s_states[fd] = NULL;
    }
    if (!any_left) {
        free(s_states);
        s_states = NULL;
        s_state_count = 0;
    }
    pthread_mutex_unlock(&s_states_lock);
}

static struct kq_state *s_state_get(int kq) {
    struct kq_state *state = NULL;
    pthread_mutex_lock(&s_states_lock);
    if (kq >= 0 && (size_t)kq < s_state_count) {
        state = s_states[kq];
    }
    pthread_mutex_unlock(&s_states_lock);
    return state;
}

int kqueue(void) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct kq_state *state = calloc(1, sizeof(*state));
    if (state == NULL) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    pthread_mutex_init(&state->lock, NULL);
    pthread_mutex_lock(&s_states_lock);
    if ((size_t)fd >= s_state_count) {
        size_t count = (size_t)fd + 16;
        struct kq_state **grown = realloc(s_states, count * sizeof(*grown));
        if (grown == NULL) {
            pthread_mutex_unlock(&s_states_lock);
            s_state_free(state);
            close(fd);
            errno = ENOMEM;
            return -1;
        }
        memset(grown + s_state_count, 0, (count - s_state_count) * sizeof(*grown));
        s_states = grown;
        s_state_count = count;
    }
    struct kq_state *stale = s_states[fd];
    s_states[fd] = state;
    pthread_mutex_unlock(&s_states_lock);
    s_state_free(stale);
    return fd;
}

static uint32_t s_epoll_mask(const struct kq_registration *reg) {
    uint32_t mask = EPOLLET;
    if (reg->read) {
        mask |= EPOLLIN | EPOLLRDHUP;
    }
    if (reg->write) {
        mask |= EPOLLOUT;
    }
    return mask;
}

/* Applies one change under the state's lock; 0 or an errno value. */
static int s_apply_change(int kq, struct kq_state *state, const struct kevent *change) {
    if (change->filter != EVFILT_READ && change->filter != EVFILT_WRITE) {
        return EINVAL;
    }
    if (change->ident > (uintptr_t)INT32_MAX) {
        return EBADF;
    }
    int fd = (int)change->ident;
    if ((size_t)fd >= state->reg_count) {
        if (!(change->flags & EV_ADD)) {
            return ENOENT;
        }
        size_t count = (size_t)fd + 64;
        struct kq_registration *grown = realloc(state->regs, count * sizeof(*grown));
        if (grown == NULL) {
            return ENOMEM;
        }
        memset(grown + state->reg_count, 0, (count - state->reg_count) * sizeof(*grown));
        state->regs = grown;
        state->reg_count = count;
    }
    struct kq_registration *reg = &state->regs[fd];
    struct kq_registration before = *reg;
    bool is_read = change->filter == EVFILT_READ;

    if (change->flags & EV_ADD) {
        if (is_read) {
            reg->read = true;
            reg->read_udata = change->udata;
        } else {
            reg->write = true;
            reg->write_udata = change->udata;
        }
        struct epoll_event ev = {.events = s_epoll_mask(reg), .data.fd = fd};
        int op = (before.read || before.write) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int rc = epoll_ctl(kq, op, fd, &ev);
        if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
            /* The descriptor was closed and its number reused since it was registered. */
            rc = epoll_ctl(kq, EPOLL_CTL_ADD, fd, &ev);
        } else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
            rc = epoll_ctl(kq, EPOLL_CTL_MOD, fd, &ev);
        }
        if (rc != 0) {
            int err = errno;
            *reg = before;
            return err;
        }
        return 0;
    }
    if (change->flags & EV_DELETE) {
        if ((is_read && !reg->read) || (!is_read && !reg->write)) {
            return ENOENT;
        }
        if (is_read) {
            reg->read = false;
            reg->read_udata = NULL;
        } else {
            reg->write = false;
            reg->write_udata = NULL;
        }
        if (!reg->read && !reg->write) {
            /* A descriptor closed before its deletion has already left the epoll set. */
            epoll_ctl(kq, EPOLL_CTL_DEL, fd, NULL);
        } else {
            struct epoll_event ev = {.events = s_epoll_mask(reg), .data.fd = fd};
            epoll_ctl(kq, EPOLL_CTL_MOD, fd, &ev);
        }
        return 0;
    }
    return 0;
}

int kevent(
    int kq,
    const struct kevent *changelist,
    int nchanges,
    struct kevent *eventlist,
    int nevents,
    const struct timespec *timeout) {

    struct kq_state *state = s_state_get(kq);
    if (state == NULL || nchanges < 0 || nevents < 0) {
        errno = state == NULL ? EBADF : EINVAL;
        return -1;
    }
    int written = 0;
    bool any_receipt = false;
    for (int i = 0; i < nchanges; ++i) {
        struct kevent change = changelist[i]; /* the output may alias the changes */
        pthread_mutex_lock(&state->lock);
        int err = s_apply_change(kq, state, &change);
        pthread_mutex_unlock(&state->lock);
        bool receipt = (change.flags & EV_RECEIPT) != 0;
        any_receipt = any_receipt || receipt;
        if (receipt || err != 0) {
            if (written < nevents) {
                struct kevent *out = &eventlist[written++];
                *out = change;
                out->flags = (uint16_t)(change.flags | EV_ERROR);
                out->data = err;
            } else if (err != 0) {
                errno = err;
                return -1;
            }
        }
    }
    if (any_receipt || written > 0 || nevents == 0) {
        return written;
    }

    int timeout_ms = -1;
    if (timeout != NULL) {
        long long ms = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        timeout_ms = ms > INT32_MAX ? INT32_MAX : (int)ms;
    }
    /* Each descriptor may yield two entries (one per direction). */
    int max_fds = nevents / 2 > 0 ? nevents / 2 : 1;
    struct epoll_event events[64];
    if (max_fds > 64) {
        max_fds = 64;
    }
    int n = epoll_wait(kq, events, max_fds, timeout_ms);
    if (n < 0) {
        return errno == EINTR ? 0 : -1;
    }
    pthread_mutex_lock(&state->lock);
    for (int i = 0; i < n && written < nevents; ++i) {
        int fd = events[i].data.fd;
        uint32_t ev = events[i].events;
        if (fd < 0 || (size_t)fd >= state->reg_count) {
            continue;
        }
        const struct kq_registration *reg = &state->regs[fd];
        bool hang_up = (ev & (EPOLLHUP | EPOLLERR)) != 0;
        if (reg->read && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            struct kevent *out = &eventlist[written++];
            EV_SET(out, (uintptr_t)fd, EVFILT_READ, 0, 0, (ev & EPOLLIN) ? 1 : 0, reg->read_udata);
            if (hang_up || (ev & EPOLLRDHUP)) {
                out->flags |= EV_EOF;
            }
        }
        if (reg->write && written < nevents && (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
            struct kevent *out = &eventlist[written++];
            EV_SET(out, (uintptr_t)fd, EVFILT_WRITE, 0, 0, (ev & EPOLLOUT) ? 1 : 0, reg->write_udata);
            if (hang_up) {
                out->flags |= EV_EOF;
            }
        }
    }
    pthread_mutex_unlock(&state->lock);
    return written;
}
