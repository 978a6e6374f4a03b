#ifndef TAV_IO_EVENT_LOOP_H
#define TAV_IO_EVENT_LOOP_H
/*
 * Event loops and event-loop groups.
 *
 * An event loop is one thread that waits for readiness of subscribed descriptors and runs scheduled
 * tasks. Everything bound to a loop (channels, sockets, TLS handlers) runs on that loop's thread.
 * `schedule_task_now`/`_future` may be called from any thread; `cancel_task`, subscription changes
 * and local objects belong to the loop's thread. `destroy` and `wait_for_stop_completion` must not be
 * called on the loop's own thread.
 *
 * A group is a fixed set of running loops, created together and released through its reference
 * count: the last release returns at once and the loops are stopped, joined and freed on a managed
 * "EvntLoopCleanup" thread, which then calls the shutdown callback.
 */
#include <tav/common/hash_table.h>
#include <tav/common/array_list.h>
#include <tav/common/ref_count.h>
#include <tav/common/task_scheduler.h>
#include <tav/common/thread.h>
#include <tav/io/io.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

enum tav_io_event_type {
    TAV_IO_EVENT_READABLE = 1,
    TAV_IO_EVENT_WRITABLE = 2,
    TAV_IO_EVENT_REMOTE_HANG_UP = 4,
    TAV_IO_EVENT_CLOSED = 8,
    TAV_IO_EVENT_ERROR = 16,
};

struct tav_event_loop;
struct tav_io_handle;

/* Writes the time in nanoseconds; 0 or -1. */
typedef int(tav_io_clock_fn)(uint64_t *timestamp);

/* (loop, handle, event bits, user data) */
typedef void(tav_event_loop_on_event_fn)(
    struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data);

struct tav_io_handle {
    int fd;
    /* The subscribed loop's own data; null while not subscribed. */
    void *loop_data;
};

/*
 * What an event-loop implementation provides. The public tav_event_loop_* functions below are thin
 * calls of these slots; nobody else calls them. "Loop thread" is the thread `run` started, and, while
 * `destroy` runs, the destroying thread (`thread_is_callers_thread` is true there). Tasks are records
 * the caller owns and keeps alive until their function has run; the loop links them in place and
 * every scheduled task ends with exactly one call: run-ready on the loop thread, or canceled.
 */
struct tav_event_loop_vtable {
    /* Called by tav_event_loop_destroy: by the creator of a lone loop, or by a group's
     * "EvntLoopCleanup" thread; never on the loop's own running thread. Stops the thread and joins
     * it, then, on the calling thread (which counts as the loop thread from here on), hands the tasks
     * still queued from other threads to the scheduler and runs every task there once with
     * TAV_TASK_STATUS_CANCELED (and the tasks those schedule, likewise); closes the kernel queue
     * and its wake-up pipe, calls tav_event_loop_clean_up_base (each local object's removal callback)
     * and frees `impl` and the loop record. A failed join leaks the loop rather than free a running
     * one. */
    void (*destroy)(struct tav_event_loop *event_loop);
    /* Called once by the creator (tav_event_loop_group_new runs each new loop) before the loop is
     * used, on the creator's thread. Starts the loop thread; tasks scheduled earlier wait for it.
     * 0, or -1 with the thread error raised (the loop is then not running and can be destroyed). */
    int (*run)(struct tav_event_loop *event_loop);
    /* Any thread, any number of times; returns at once with 0. The loop thread leaves after the pass
     * it is in; scheduled tasks stay scheduled (destroy cancels them). A loop that is not running is
     * left as it is. */
    int (*stop)(struct tav_event_loop *event_loop);
    /* Called after `stop`, never on the loop thread: joins the loop thread and leaves the loop ready
     * for another `run`. 0, or -1 when the join failed. */
    int (*wait_for_stop_completion)(struct tav_event_loop *event_loop);
    /* Any thread. The task (owned by the caller, kept alive until its function has run) runs once on
     * the loop thread in a later pass; from another thread it is queued under the loop's lock and the
     * loop is woken. Never runs the task inside this call. */
    void (*schedule_task_now)(struct tav_event_loop *event_loop, struct tav_task *task);
    /* As `schedule_task_now`, for the first pass at or after `run_at_nanos` in the loop clock's time
     * (0 means now). */
    void (*schedule_task_future)(struct tav_event_loop *event_loop, struct tav_task *task, uint64_t run_at_nanos);
    /* Loop thread only. Takes the task out of the loop's schedule, or out of the queue of tasks from
     * other threads that the loop has not picked up yet (under that queue's lock), and runs its
     * function at once, on the calling thread, with TAV_TASK_STATUS_CANCELED; it never runs again for
     * that scheduling. The function runs also when the task was not scheduled, so cancel only a task
     * that is still pending. */
    void (*cancel_task)(struct tav_event_loop *event_loop, struct tav_task *task);
    /* Any thread. Records the subscription in memory the loop owns (`handle->loop_data`), then
     * registers `handle->fd` for `events` from a task on the loop thread. `on_event` runs on the loop
     * thread with the events of a pass (edge-triggered: the subscriber drains until it would block),
     * or once with TAV_IO_EVENT_ERROR when the registration failed. The handle stays the caller's and
     * must outlive the subscription. 0, or -1 when the record cannot be allocated. */
    int (*subscribe_to_io_events)(
        struct tav_event_loop *event_loop,
        struct tav_io_handle *handle,
        int events,
        tav_event_loop_on_event_fn *on_event,
        void *user_data);
    /* Loop thread only. Removes the registration; from the return on, `on_event` is never called for
     * the handle again, also not later in the current pass. Clears `handle->loop_data`; the loop frees
     * its record from a task of its own, so the caller may free the handle at once. Also valid before
     * the registration's task has run (a subscription from another thread still on its way): that
     * task then never registers anything. 0. */
    int (*unsubscribe_from_io_events)(struct tav_event_loop *event_loop, struct tav_io_handle *handle);
    /* Called through tav_event_loop_free_io_event_resources with `handle->loop_data`, on the loop
     * thread, when a subscription must go without a pass of the loop (a socket whose connect
     * time-out task ran as canceled because the loop is going away). Frees the loop's record only:
     * no kernel call, no callback. */
    void (*free_io_event_resources)(void *user_data);
    /* Any thread: true on the running loop thread, and on the thread inside `destroy`. */
    bool (*thread_is_callers_thread)(struct tav_event_loop *event_loop);
};

struct tav_event_loop {
    struct tav_event_loop_vtable *vtable;
    struct tav_allocator *alloc;
    tav_io_clock_fn *clock;
    struct tav_hash_table local_objects;
    /* Nanoseconds spent in ticks during the last closed one-second window. */
    /* Read and written only through atomic operations. */
    size_t load_factor;
    uint64_t tick_start;
    size_t tick_latency_sum;
    /* Whole seconds of the monotonic clock: the end of the current window. */
    /* Read and written only through atomic operations. */
    size_t next_flush_time;
    void *impl;
};

struct tav_event_loop_local_object;
typedef void(tav_event_loop_on_local_object_removed_fn)(struct tav_event_loop_local_object *);

struct tav_event_loop_local_object {
    const void *key;
    void *object;
    tav_event_loop_on_local_object_removed_fn *on_object_removed;
};

struct tav_event_loop_options {
    tav_io_clock_fn *clock;
    /* Null: the default thread options. */
    struct tav_thread_options *thread_options;
};

typedef struct tav_event_loop *(
    tav_new_event_loop_fn)(struct tav_allocator *alloc, const struct tav_event_loop_options *options, void *new_loop_user_data);

struct tav_shutdown_callback_options {
    tav_simple_completion_callback *callback;
    void *user_data;
};

struct tav_event_loop_group {
    struct tav_allocator *allocator;
    struct tav_array_list event_loops;
    struct tav_ref_count ref_count;
    struct tav_shutdown_callback_options shutdown_options;
};

/* The kqueue loop with the given clock and default thread options; null on failure. */
struct tav_event_loop *tav_event_loop_new_default(struct tav_allocator *alloc, tav_io_clock_fn *clock);
struct tav_event_loop *
tav_event_loop_new_default_with_options(struct tav_allocator *alloc, const struct tav_event_loop_options *options);

/* Null does nothing; otherwise stops and joins the thread, cancels remaining tasks, frees the loop. */
void tav_event_loop_destroy(struct tav_event_loop *event_loop);

/* For implementations: zero the record, keep allocator and clock, make the local-object table. */
int tav_event_loop_init_base(struct tav_event_loop *event_loop, struct tav_allocator *alloc, tav_io_clock_fn *clock);
/* Destroys the local-object table, calling every remaining object's removal callback. */
void tav_event_loop_clean_up_base(struct tav_event_loop *event_loop);

void tav_event_loop_register_tick_start(struct tav_event_loop *event_loop);
void tav_event_loop_register_tick_end(struct tav_event_loop *event_loop);
/* Nanoseconds of ticks in the last second; 0 when the loop has not ended a tick for ~10 s. */
size_t tav_event_loop_get_load_factor(struct tav_event_loop *event_loop);

/* Loop thread only. Fetch copies the stored record and returns 0, or -1 (no error) when absent. */
int tav_event_loop_fetch_local_object(
    struct tav_event_loop *event_loop, void *key, struct tav_event_loop_local_object *obj);
/* Stores the record pointer (it must outlive its stay) under its key, replacing any other silently. */
int tav_event_loop_put_local_object(struct tav_event_loop *event_loop, struct tav_event_loop_local_object *obj);
/* With `removed_obj`: copies the removed record and does not call its callback; without: calls it. */
int tav_event_loop_remove_local_object(
    struct tav_event_loop *event_loop, void *key, struct tav_event_loop_local_object *removed_obj);

int tav_event_loop_run(struct tav_event_loop *event_loop);
int tav_event_loop_stop(struct tav_event_loop *event_loop);
int tav_event_loop_wait_for_stop_completion(struct tav_event_loop *event_loop);

/* Any thread. The task runs once on the loop thread: status run-ready, or canceled when the loop is
 * destroyed first. `run_at_nanos` is in the loop clock's time; 0 means now. */
void tav_event_loop_schedule_task_now(struct tav_event_loop *event_loop, struct tav_task *task);
void tav_event_loop_schedule_task_future(
    struct tav_event_loop *event_loop, struct tav_task *task, uint64_t run_at_nanos);
/* Loop thread only: removes the task and runs it once with status canceled. */
void tav_event_loop_cancel_task(struct tav_event_loop *event_loop, struct tav_task *task);

/* Any thread. The registration happens on the loop thread; a failure there is reported as one
 * TAV_IO_EVENT_ERROR callback. Readiness is edge-triggered: drain until it would block. */
int tav_event_loop_subscribe_to_io_events(
    struct tav_event_loop *event_loop,
    struct tav_io_handle *handle,
    int events,
    tav_event_loop_on_event_fn *on_event,
    void *user_data);
/* Loop thread only. No callback reaches the handle afterwards, even later in the current pass. */
int tav_event_loop_unsubscribe_from_io_events(struct tav_event_loop *event_loop, struct tav_io_handle *handle);
/* Frees the subscription data of a handle whose loop is gone (its clean-up task was canceled). */
void tav_event_loop_free_io_event_resources(struct tav_event_loop *event_loop, struct tav_io_handle *handle);
bool tav_event_loop_thread_is_callers_thread(struct tav_event_loop *event_loop);
int tav_event_loop_current_clock_time(struct tav_event_loop *event_loop, uint64_t *time_nanos);

/* Groups. `el_count` loops (0 is not special here); null with the failing step's error. */
struct tav_event_loop_group *tav_event_loop_group_new(
    struct tav_allocator *alloc,
    tav_io_clock_fn *clock,
    uint16_t el_count,
    tav_new_event_loop_fn *new_loop_fn,
    void *new_loop_user_data,
    const struct tav_shutdown_callback_options *shutdown_options);
struct tav_event_loop_group *tav_event_loop_group_new_pinned_to_cpu_group(
    struct tav_allocator *alloc,
    tav_io_clock_fn *clock,
    uint16_t el_count,
    uint16_t cpu_group,
    tav_new_event_loop_fn *new_loop_fn,
    void *new_loop_user_data,
    const struct tav_shutdown_callback_options *shutdown_options);
/* kqueue loops on the high-resolution clock; `max_threads` 0: half the processors, at least 1. */
struct tav_event_loop_group *tav_event_loop_group_new_default(
    struct tav_allocator *alloc, uint16_t max_threads, const struct tav_shutdown_callback_options *shutdown_options);
struct tav_event_loop_group *tav_event_loop_group_new_default_pinned_to_cpu_group(
    struct tav_allocator *alloc,
    uint16_t max_threads,
    uint16_t cpu_group,
    const struct tav_shutdown_callback_options *shutdown_options);
struct tav_event_loop_group *tav_event_loop_group_acquire(struct tav_event_loop_group *el_group);
void tav_event_loop_group_release(struct tav_event_loop_group *el_group);
size_t tav_event_loop_group_get_loop_count(struct tav_event_loop_group *el_group);
/* Null with TAV_ERROR_INVALID_INDEX when the index is not below the count. */
struct tav_event_loop *tav_event_loop_group_get_loop_at(struct tav_event_loop_group *el_group, size_t index);
/* The less loaded of two random picks (ties: the second); null for a group without loops. */
struct tav_event_loop *tav_event_loop_group_get_next_loop(struct tav_event_loop_group *el_group);

TAV_EXTERN_C_END

#endif /* TAV_IO_EVENT_LOOP_H */
