/*
 * Launches POSIX threads, runs their exit callbacks and gets them joined, either by the caller or
 * by the runtime. tav_thread_launch passes a heap wrapper to thread_fn, which works on a stack
 * copy reachable through a thread-local pointer; exit callbacks and call-once use that pointer. A
 * managed thread puts its wrapper on a pending list when it ends, and the next managed thread to
 * end, or tav_thread_join_all_managed, joins it. One mutex guards the unjoined count, the pending
 * list and the join timeout, and a condition variable announces changes to the first two.
 */
#define _GNU_SOURCE
#include <tav/common/thread.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include <tav/common/clock.h>
#include <tav/common/condition_variable.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/mutex.h>
#include <tav/common/string.h>

#include <tav/common/intrusive_list.h>

/* Linux keeps at most 15 bytes of a thread name. */
#define S_PLATFORM_THREAD_NAME_MAX 15
#define S_THREAD_NAME_BUFFER 256
#define S_MIN_STACK_SIZE 8192

struct thread_atexit_callback {
    tav_thread_atexit_fn *callback;
    void *user_data;
    struct thread_atexit_callback *next;
};

/* Carries the launch data to the new thread. A manual thread frees it once its function has
   returned; a managed thread keeps it, since its node and thread id are needed for the later join. */
struct thread_wrapper {
    struct tav_allocator *allocator;
    struct tav_ilist_node node;
    tav_thread_function *func;
    void *arg;
    struct thread_atexit_callback *exit_callbacks;
    void (*call_once)(void *);
    void *once_arg;
    struct tav_string *name;
    /* Copied before pthread_create() has given an id, so thread_fn fills in the id itself. Its
       detach_state tells thread_fn whether the thread is managed. */
    struct tav_thread thread_copy;
    bool membind;
};

/* The running thread's wrapper copy (on its stack); null on threads the runtime did not launch. */
static _Thread_local struct thread_wrapper *tl_wrapper = NULL;

static const struct tav_thread_options s_default_options = {
    .stack_size = 0,
    .cpu_id = -1,
    .join_strategy = TAV_TJS_MANUAL,
    .name = {.len = 0, .ptr = NULL},
};

static struct tav_mutex s_managed_thread_lock = TAV_MUTEX_INIT;
static struct tav_condition_variable s_managed_thread_signal = TAV_CONDITION_VARIABLE_INIT;
/* Covers managed threads from just before their creation until after their join, so ended ones on
   the pending list still count. */
static uint32_t s_unjoined_thread_count = 0;
/* Zero makes tav_thread_join_all_managed wait without a limit. */
static uint64_t s_default_managed_join_timeout_ns = 0;
/* Linked by hand into an empty list, so it is usable even before
   tav_thread_initialize_thread_management runs. */
static struct tav_ilist s_pending_join_managed_threads = {
    .head = {.next = &s_pending_join_managed_threads.tail, .prev = NULL},
    .tail = {.next = NULL, .prev = &s_pending_join_managed_threads.head},
};

const struct tav_thread_options *tav_default_thread_options(void) {
    return &s_default_options;
}

/* In the state set here tav_thread_join and tav_thread_clean_up do nothing, so both may be called
   on a thread that was never launched. */
int tav_thread_init(struct tav_thread *thread, struct tav_allocator *allocator) {
    thread->allocator = allocator;
    thread->detach_state = TAV_THREAD_NOT_CREATED;
    memset(&thread->thread_id, 0, sizeof(thread->thread_id));
    return 0;
}

/* Joining: ------------------------------------------------------------------------------------- */

static int s_raise_join_error(int err) {
    switch (err) {
        case ESRCH:
            return tav_raise_error(TAV_ERROR_THREAD_NO_SUCH_THREAD_ID);
        case EDEADLK:
            return tav_raise_error(TAV_ERROR_THREAD_DEADLOCK_DETECTED);
        case EINVAL:
            return tav_raise_error(TAV_ERROR_THREAD_NOT_JOINABLE);
        default:
            return 0;
    }
}

int tav_thread_join(struct tav_thread *thread) {
    /* Managed threads also leave here with success, as the runtime joins them. Joining the same
       pthread id twice would be undefined. */
    if (thread->detach_state != TAV_THREAD_JOINABLE) {
        return 0;
    }
    int err = pthread_join(thread->thread_id, NULL);
    if (err && s_raise_join_error(err)) {
        return -1;
    }
    thread->detach_state = TAV_THREAD_JOIN_COMPLETED;
    return 0;
}

void tav_thread_clean_up(struct tav_thread *thread) {
    if (thread->detach_state == TAV_THREAD_JOINABLE) {
        /* Lets the system free the thread's resources when it ends, without waiting for it here. */
        pthread_detach(thread->thread_id);
    }
}

static void s_destroy_wrapper(struct thread_wrapper *wrapper) {
    tav_string_destroy(wrapper->name);
    tav_mem_release(wrapper->allocator, wrapper);
}

/* Joins and frees every wrapper of the list, in list order. */
static void s_join_and_free_wrapper_list(struct tav_ilist *wrapper_list) {
    /* Must run without s_managed_thread_lock held: a thread being joined may still need that lock
       to lower the count for threads it joins itself, and the decrement at the end of this loop
       takes it too. */
    while (!tav_ilist_empty(wrapper_list)) {
        struct tav_ilist_node *node = tav_ilist_pop_front(wrapper_list);
        struct thread_wrapper *wrapper = TAV_ILIST_CONTAINER(node, struct thread_wrapper, node);
        wrapper->thread_copy.detach_state = TAV_THREAD_JOINABLE;
        int err = pthread_join(wrapper->thread_copy.thread_id, NULL);
        if (err) {
            s_raise_join_error(err);
            pthread_detach(wrapper->thread_copy.thread_id);
        } else {
            wrapper->thread_copy.detach_state = TAV_THREAD_JOIN_COMPLETED;
        }
        s_destroy_wrapper(wrapper);
        /* Counted down even after a failed join, since the wrapper is gone and nothing will try
           this thread again; join-all would otherwise keep waiting for it. */
        tav_thread_decrement_unjoined_count();
    }
}

/* Managed-thread bookkeeping: ----------------------------------------------------------------- */

void tav_thread_increment_unjoined_count(void) {
    tav_mutex_lock(&s_managed_thread_lock);
    ++s_unjoined_thread_count;
    tav_mutex_unlock(&s_managed_thread_lock);
}

void tav_thread_decrement_unjoined_count(void) {
    tav_mutex_lock(&s_managed_thread_lock);
    --s_unjoined_thread_count;
    tav_condition_variable_notify_one(&s_managed_thread_signal);
    tav_mutex_unlock(&s_managed_thread_lock);
}

size_t tav_thread_get_managed_thread_count(void) {
    tav_mutex_lock(&s_managed_thread_lock);
    size_t count = s_unjoined_thread_count;
    tav_mutex_unlock(&s_managed_thread_lock);
    return count;
}

void tav_thread_set_managed_join_timeout_ns(uint64_t timeout_in_ns) {
    tav_mutex_lock(&s_managed_thread_lock);
    s_default_managed_join_timeout_ns = timeout_in_ns;
    tav_mutex_unlock(&s_managed_thread_lock);
}

/* Hands an ended managed thread's wrapper to the pending-join list and joins those that ended
 * before it. */
void tav_thread_pending_join_add(struct tav_ilist_node *node) {
    /* Earlier wrappers move to this local list before the new node is added, so a thread never
       tries to join itself. If A, B and C end in turn, B joins A, C joins B, and C stays for
       tav_thread_join_all_managed. */
    struct tav_ilist join_list;
    tav_ilist_init(&join_list);

    tav_mutex_lock(&s_managed_thread_lock);
    tav_ilist_move_all_back(&join_list, &s_pending_join_managed_threads);
    tav_ilist_push_back(&s_pending_join_managed_threads, node);
    /* Wakes a join-all that waits for the last counted thread to reach this list. */
    tav_condition_variable_notify_one(&s_managed_thread_signal);
    tav_mutex_unlock(&s_managed_thread_lock);

    s_join_and_free_wrapper_list(&join_list);
}

/* At most one managed thread is counted, and when one is, it has already reached the pending list:
 * then one more pass joins it. */
static bool s_managed_threads_joinable(void *context) {
    (void)context;
    /* Evaluated by the condition variable wait with the lock held, so the count and the list are
       read as one consistent state. */
    return s_unjoined_thread_count == 0 ||
           (s_unjoined_thread_count == 1 && !tav_ilist_empty(&s_pending_join_managed_threads));
}

/* Must not be called from a managed thread: that thread is itself counted but cannot reach the
   pending list while it waits here. */
int tav_thread_join_all_managed(void) {
    tav_mutex_lock(&s_managed_thread_lock);
    uint64_t timeout_in_ns = s_default_managed_join_timeout_ns;
    tav_mutex_unlock(&s_managed_thread_lock);

    uint64_t now_in_ns = 0;
    uint64_t timeout_timestamp_ns = 0;
    if (timeout_in_ns > 0) {
        tav_sys_clock_get_ticks(&now_in_ns);
        /* The sum is capped because a wrapped deadline would lie in the past. With now at
           UINT64_MAX - 5 and a timeout of 10, the deadline becomes UINT64_MAX. */
        timeout_timestamp_ns = (now_in_ns > UINT64_MAX - timeout_in_ns) ? UINT64_MAX : now_in_ns + timeout_in_ns;
    }

    bool successful = true;
    bool done = false;
    while (!done) {
        tav_mutex_lock(&s_managed_thread_lock);
        if (timeout_in_ns > 0) {
            /* All passes share one deadline, so each waits only for what is left: with the
               deadline at 1000 and now at 400, that is 600. */
            uint64_t wait_ns = now_in_ns < timeout_timestamp_ns ? timeout_timestamp_ns - now_in_ns : 0;
            tav_condition_variable_wait_for_pred(
                &s_managed_thread_signal, &s_managed_thread_lock, wait_ns, s_managed_threads_joinable, NULL);
        } else {
            tav_condition_variable_wait_pred(
                &s_managed_thread_signal, &s_managed_thread_lock, s_managed_threads_joinable, NULL);
        }
        /* Read before the joins below lower the count. The pass that takes the last wrapper still
           sees 1, and one more pass then sees 0 and ends the loop. */
        done = s_unjoined_thread_count == 0;

        struct tav_ilist join_list;
        tav_ilist_init(&join_list);
        tav_ilist_move_all_back(&join_list, &s_pending_join_managed_threads);
        tav_mutex_unlock(&s_managed_thread_lock);

        if (timeout_in_ns > 0) {
            tav_sys_clock_get_ticks(&now_in_ns);
            if (!done && now_in_ns >= timeout_timestamp_ns) {
                done = true;
                successful = false;
            }
        }
        s_join_and_free_wrapper_list(&join_list);
    }
    return successful ? 0 : -1;
}

/* Empties the list without joining or freeing what is on it, so it belongs before the first
   managed launch. */
void tav_thread_initialize_thread_management(void) {
    tav_mutex_lock(&s_managed_thread_lock);
    tav_ilist_init(&s_pending_join_managed_threads);
    tav_mutex_unlock(&s_managed_thread_lock);
}

/* Launching: ---------------------------------------------------------------------------------- */

static void *thread_fn(void *arg) {
    struct thread_wrapper *wrapper_ptr = arg;
    /* Whoever joins a managed thread reads the id from here; pthread_create() writes it only into
       the caller's tav_thread. */
    wrapper_ptr->thread_copy.thread_id = pthread_self();

    if (wrapper_ptr->name != NULL) {
        char name[S_PLATFORM_THREAD_NAME_MAX + 1];
        size_t len = wrapper_ptr->name->len;
        /* pthread_setname_np() rejects longer names, so they are cut: a 20-byte name keeps its
           first 15 bytes plus the terminator. */
        if (len > S_PLATFORM_THREAD_NAME_MAX) {
            len = S_PLATFORM_THREAD_NAME_MAX;
        }
        memcpy(name, tav_string_c_str(wrapper_ptr->name), len);
        name[len] = '\0';
        pthread_setname_np(pthread_self(), name);
        /* Freed before the struct is copied below, so neither copy keeps a pointer to the name and
           s_destroy_wrapper cannot free it again. */
        tav_string_destroy(wrapper_ptr->name);
        wrapper_ptr->name = NULL;
    }

    /* With this copy a manual thread can free the heap wrapper before its exit callbacks run.
       Callbacks registered while the thread runs are linked into the copy, not into the heap
       wrapper. */
    struct thread_wrapper wrapper = *wrapper_ptr;
    tl_wrapper = &wrapper;

    wrapper.func(wrapper.arg);

    bool is_managed = wrapper.thread_copy.detach_state == TAV_THREAD_MANAGED;
    if (!is_managed) {
        tav_mem_release(wrapper.allocator, wrapper_ptr);
        wrapper_ptr = NULL;
    }

    struct thread_atexit_callback *exit_callback = wrapper.exit_callbacks;
    while (exit_callback != NULL) {
        struct thread_atexit_callback *current = exit_callback;
        tav_thread_atexit_fn *callback = current->callback;
        void *user_data = current->user_data;
        exit_callback = current->next;
        tav_mem_release(wrapper.allocator, current);
        callback(user_data);
    }
    /* Cleared after the callbacks, which may still use tav_thread_call_once, and before the stack
       frame it points into ends. */
    tl_wrapper = NULL;

    if (is_managed) {
        /* Comes last, because from here on the wrapper belongs to the list and whoever joins this
           thread frees it. Only threads that were listed earlier are joined in this call, so two
           ending threads cannot wait for each other. */
        tav_thread_pending_join_add(&wrapper_ptr->node);
    }
    return NULL;
}

static int s_raise_launch_error(int err) {
    switch (err) {
        case EPERM:
            return tav_raise_error(TAV_ERROR_THREAD_NO_PERMISSIONS);
        case ENOMEM:
            return tav_raise_error(TAV_ERROR_OOM);
        case EINVAL:
            return tav_raise_error(TAV_ERROR_THREAD_INVALID_SETTINGS);
        case EAGAIN:
            return tav_raise_error(TAV_ERROR_THREAD_INSUFFICIENT_RESOURCE);
        default:
            return tav_raise_error(TAV_ERROR_UNKNOWN);
    }
}

int tav_thread_launch(
    struct tav_thread *thread, tav_thread_function *func, void *arg, const struct tav_thread_options *options) {

    pthread_attr_t attributes;
    pthread_attr_t *attributes_ptr = NULL;
    bool is_managed = false;
    int err = 0;

    if (options != NULL) {
        if (options->join_strategy == TAV_TJS_MANAGED) {
            /* Has to be set before the struct is copied into the wrapper below, where thread_fn
               looks for it. */
            thread->detach_state = TAV_THREAD_MANAGED;
            is_managed = true;
        }
        err = pthread_attr_init(&attributes);
        if (err) {
            return s_raise_launch_error(err);
        }
        attributes_ptr = &attributes;
        /* Sizes up to 8192 bytes, including the zero of the default options, leave the system's
           default stack size in place. */
        if (options->stack_size > S_MIN_STACK_SIZE) {
            err = pthread_attr_setstacksize(attributes_ptr, options->stack_size);
            if (err) {
                pthread_attr_destroy(attributes_ptr);
                return s_raise_launch_error(err);
            }
        }
    }

    struct thread_wrapper *wrapper = tav_mem_calloc(thread->allocator, 1, sizeof(struct thread_wrapper));
    if (options != NULL) {
        wrapper->membind = options->cpu_id >= 0;
        if (options->name.len != 0) {
            wrapper->name = tav_string_new_from_cursor(thread->allocator, &options->name);
        }
    }
    wrapper->thread_copy = *thread;
    wrapper->allocator = thread->allocator;
    wrapper->func = func;
    wrapper->arg = arg;

    if (is_managed) {
        /* Counted before the thread exists, as it could end and be joined at once, and the
           decrement would then come before the increment. A failed pthread_create() takes it back
           below. */
        tav_thread_increment_unjoined_count();
    }

    err = pthread_create(&thread->thread_id, attributes_ptr, thread_fn, wrapper);
    if (err) {
        TAV_LOGF_ERROR(TAV_LS_COMMON_THREAD, "id=%p: pthread_create() failed with %d", (void *)thread, err);
        if (is_managed) {
            tav_thread_decrement_unjoined_count();
        }
        if (attributes_ptr != NULL) {
            pthread_attr_destroy(attributes_ptr);
        }
        /* No thread has started, so the wrapper still belongs to this function. */
        s_destroy_wrapper(wrapper);
        return s_raise_launch_error(err);
    }

    /* The wrapper must not be touched from here on: the new thread may already have ended and the
       wrapper may be freed. */
    if (!is_managed) {
        thread->detach_state = TAV_THREAD_JOINABLE;
    }
    if (attributes_ptr != NULL) {
        pthread_attr_destroy(attributes_ptr);
    }
    return 0;
}

/* Identity, names, sleep, exit callbacks: ------------------------------------------------------ */

tav_thread_id_t tav_thread_get_id(struct tav_thread *thread) {
    return thread->thread_id;
}

enum tav_thread_detach_state tav_thread_get_detach_state(struct tav_thread *thread) {
    return thread->detach_state;
}

tav_thread_id_t tav_thread_current_thread_id(void) {
    return pthread_self();
}

bool tav_thread_thread_id_equal(tav_thread_id_t t1, tav_thread_id_t t2) {
    return pthread_equal(t1, t2) != 0;
}

void tav_thread_current_sleep(uint64_t nanos) {
    /* nanosleep() needs tv_nsec below one second, hence the split: 1500000000 becomes 1 second and
       500000000 nanoseconds. */
    struct timespec ts = {
        .tv_sec = (time_t)(nanos / 1000000000ULL),
        .tv_nsec = (long)(nanos % 1000000000ULL),
    };
    nanosleep(&ts, NULL);
}

int tav_thread_current_at_exit(tav_thread_atexit_fn *callback, void *user_data) {
    /* Without a wrapper there is no thread_fn on this thread to run the callbacks later. */
    if (tl_wrapper == NULL) {
        return tav_raise_error(TAV_ERROR_THREAD_NOT_JOINABLE);
    }
    struct thread_atexit_callback *node = tav_mem_acquire(tl_wrapper->allocator, sizeof(*node));
    node->callback = callback;
    node->user_data = user_data;
    /* Linked in at the head, so callbacks run in reverse order of registration: after A and then
       B, B runs first. */
    node->next = tl_wrapper->exit_callbacks;
    tl_wrapper->exit_callbacks = node;
    return 0;
}

int tav_thread_name(struct tav_allocator *allocator, tav_thread_id_t thread_id, struct tav_string **out_name) {
    *out_name = NULL;
    char name[S_THREAD_NAME_BUFFER] = {0};
    if (pthread_getname_np(thread_id, name, sizeof(name))) {
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    *out_name = tav_string_new_from_c_str(allocator, name);
    return 0;
}

int tav_thread_current_name(struct tav_allocator *allocator, struct tav_string **out_name) {
    return tav_thread_name(allocator, tav_thread_current_thread_id(), out_name);
}

/* Call-once: ---------------------------------------------------------------------------------- */

struct s_once_slot {
    void (*call_once)(void *);
    void *user_data;
};

/* On threads the runtime did not launch: the slot on the caller's stack during the call. */
static _Thread_local struct s_once_slot *tl_once_slot = NULL;

/* pthread_once() calls a function without arguments, so the real callback and its argument come
   from thread-local data that tav_thread_call_once sets on the same thread. */
static void s_call_once_trampoline(void) {
    if (tl_wrapper != NULL) {
        tl_wrapper->call_once(tl_wrapper->once_arg);
    } else {
        tl_once_slot->call_once(tl_once_slot->user_data);
    }
}

void tav_thread_call_once(tav_thread_once *flag, void (*call_once)(void *), void *user_data) {
    if (tl_wrapper != NULL) {
        /* Kept and restored so that a once-callback may itself use another flag. */
        void (*previous_fn)(void *) = tl_wrapper->call_once;
        void *previous_arg = tl_wrapper->once_arg;
        tl_wrapper->call_once = call_once;
        tl_wrapper->once_arg = user_data;
        pthread_once(flag, s_call_once_trampoline);
        tl_wrapper->call_once = previous_fn;
        tl_wrapper->once_arg = previous_arg;
        return;
    }
    /* May live on this stack because pthread_once() runs the trampoline within the call, and the
       previous pointer is put back before the frame ends. Restoring it also allows nested calls
       with another flag. */
    struct s_once_slot slot = {.call_once = call_once, .user_data = user_data};
    struct s_once_slot *previous_slot = tl_once_slot;
    tl_once_slot = &slot;
    pthread_once(flag, s_call_once_trampoline);
    tl_once_slot = previous_slot;
}
