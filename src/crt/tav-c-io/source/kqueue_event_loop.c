/* The event loop over the kernel event queue: one thread, a wake-up pipe for cross-thread tasks. */
#include <tav/io/event_loop.h>

#include <tav/cal/cal.h>
#include <tav/common/clock.h>
#include <tav/common/mutex.h>
#include <tav/io/pipe.h>

#include <platform/kqueue.h>

#include <errno.h>
#include <stdatomic.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

/* The timeout is how long an idle loop sleeps before it looks around again; tasks and events cut
   it short. MAX_EVENTS sizes both arrays in the loop thread and limits one kevent() call. If 130
   events are ready, 100 arrive now and the other 30 in the next pass. */
enum { DEFAULT_TIMEOUT_SEC = 100, MAX_EVENTS = 100 };
/* Only the arrival of bytes in the pipe matters. The loop thread reads the value and drops it
   without comparing it. */
static const uint32_t s_wakeup_value = 0xC0FFEE;

/* The loop goes from ready to running to stopping, and back to ready once its thread has been
   joined. Two copies exist: one under the mutex, which other threads change to ask for a stop, and
   one that the loop thread tests without a lock. s_process_tasks_cross_thread() carries the
   request from the first to the second. */
enum event_thread_state {
    EVENT_THREAD_STATE_READY_TO_RUN = 0,
    EVENT_THREAD_STATE_RUNNING = 1,
    EVENT_THREAD_STATE_STOPPING = 2,
};

/* Subscribing means that the record exists but the kernel has not accepted it yet. Event callbacks
   in the main loop run only for subscribed records. Unsubscribed is final: the record then just
   waits for its clean-up task. */
enum handle_state {
    HANDLE_STATE_SUBSCRIBING = 0,
    HANDLE_STATE_SUBSCRIBED = 1,
    HANDLE_STATE_UNSUBSCRIBED = 2,
};

/* State of one loop, reached through event_loop->impl. Fields that several threads use are in
   cross_thread_data, guarded by its mutex. Fields in thread_data belong to the loop thread, or to
   whichever thread owns the loop while no loop thread exists. */
struct tav_kqueue_loop {
    struct tav_thread loop_thread;
    tav_thread_id_t destroying_thread_id;
    /* Points to the id of the thread that currently counts as the loop's own, or is NULL when
       there is none. It refers to one of the two id fields beside it, so the id must be stored
       there before the pointer is published. */
    _Atomic(tav_thread_id_t *) running_thread_id;
    tav_thread_id_t loop_thread_id_storage;
    int kq_fd;
    /* Index 0 is the read end, watched by the kernel queue; index 1 is the write end, used by
       other threads to wake the loop. */
    int signal_pipe[2];

    struct {
        struct tav_mutex mutex;
        /* True while a wake-up is on its way that the loop has not handled yet. It keeps the pipe
           from filling: if three threads queue tasks before the loop wakes, only the first of them
           writes. */
        bool signaled;
        /* Tasks from other threads, linked through their own node and not copied. A task must
           therefore stay alive, and must not be queued again, until it has run or been canceled. */
        struct tav_ilist pending_tasks;
        enum event_thread_state state;
    } cross_thread_data;

    struct {
        struct tav_task_scheduler scheduler;
        /* Goes up in s_subscribe_task() and down in s_free_io_event_resources(). The two must stay
           paired for each record, including the ones that never reach the kernel. */
        int subscribed_count;
        enum event_thread_state state;
    } thread_data;

    struct tav_thread_options thread_options;
    /* Holds at most 31 characters and a final zero, which the zeroed allocation provides. */
    char thread_name[32];
};

/* One subscription of one handle. The kernel hands its address back as udata with each event, so
   the record must outlive its registrations and also the pass in which its last events were
   collected. */
struct tav_kqueue_handle_data {
    struct tav_io_handle *owner;
    struct tav_event_loop *event_loop;
    tav_event_loop_on_event_fn *on_event;
    void *on_event_user_data;
    int events_subscribed;
    /* Event bits gathered in the current pass. Zero also means that the record is not in the
       pass's list yet, so it must be reset after each pass. */
    int events_this_loop;
    enum handle_state state;
    /* Both tasks live inside the record, so scheduling them needs no allocation that might fail.
       In return, the record cannot be freed while either one is still queued. */
    struct tav_task subscribe_task;
    struct tav_task clean_up_task;
};

static void s_destroy(struct tav_event_loop *event_loop);
static int s_run(struct tav_event_loop *event_loop);
static int s_stop(struct tav_event_loop *event_loop);
static int s_wait_for_stop_completion(struct tav_event_loop *event_loop);
static void s_schedule_task_now(struct tav_event_loop *event_loop, struct tav_task *task);
static void s_schedule_task_future(struct tav_event_loop *event_loop, struct tav_task *task, uint64_t run_at_nanos);
static void s_cancel_task(struct tav_event_loop *event_loop, struct tav_task *task);
static int s_subscribe_to_io_events(
    struct tav_event_loop *event_loop,
    struct tav_io_handle *handle,
    int events,
    tav_event_loop_on_event_fn *on_event,
    void *user_data);
static int s_unsubscribe_from_io_events(struct tav_event_loop *event_loop, struct tav_io_handle *handle);
static void s_free_io_event_resources(void *user_data);
static bool s_is_event_thread(struct tav_event_loop *event_loop);
static void s_process_tasks_cross_thread(struct tav_event_loop *event_loop);
static void s_event_thread_main(void *user_data);

static struct tav_event_loop_vtable s_kqueue_vtable = {
    .destroy = s_destroy,
    .run = s_run,
    .stop = s_stop,
    .wait_for_stop_completion = s_wait_for_stop_completion,
    .schedule_task_now = s_schedule_task_now,
    .schedule_task_future = s_schedule_task_future,
    .cancel_task = s_cancel_task,
    .subscribe_to_io_events = s_subscribe_to_io_events,
    .unsubscribe_from_io_events = s_unsubscribe_from_io_events,
    .free_io_event_resources = s_free_io_event_resources,
    .thread_is_callers_thread = s_is_event_thread,
};

/* Creates a loop that is ready but has no thread; the run entry of the table starts one. Returns
   NULL on failure, after releasing whatever was acquired so far: each label below undoes one step
   and falls through to the earlier ones, so a new step needs its label in the matching place. The
   options pointer must not be null, while its thread_options may be. */
struct tav_event_loop *
tav_event_loop_new_default_with_options(struct tav_allocator *alloc, const struct tav_event_loop_options *options) {

    struct tav_event_loop *event_loop = tav_mem_calloc(alloc, 1, sizeof(struct tav_event_loop));
    if (event_loop == NULL) {
        return NULL;
    }
    TAV_LOGF_INFO(TAV_LS_IO_EVENT_LOOP, "id=%p: Initializing edge-triggered kqueue", (void *)event_loop);
    if (tav_event_loop_init_base(event_loop, alloc, options->clock)) {
        tav_mem_release(alloc, event_loop);
        return NULL;
    }

    struct tav_kqueue_loop *impl = tav_mem_calloc(alloc, 1, sizeof(struct tav_kqueue_loop));
    if (impl == NULL) {
        goto clean_up_base;
    }
    impl->thread_options = options->thread_options != NULL ? *options->thread_options : *tav_default_thread_options();
    /* The name cursor must outlive the creator's buffer: keep a copy. */
    size_t name_len = TAV_MIN(impl->thread_options.name.len, sizeof(impl->thread_name) - 1);
    /* Longer names are cut: for 40 characters, 31 are copied. The test also avoids calling memcpy
       with the possibly null pointer of an empty name. */
    if (name_len > 0) {
        memcpy(impl->thread_name, impl->thread_options.name.ptr, name_len);
    }
    impl->thread_options.name = tav_byte_cursor_from_array(impl->thread_name, name_len);
    atomic_init(&impl->running_thread_id, NULL);
    tav_thread_init(&impl->loop_thread, alloc);
    impl->signal_pipe[0] = -1;
    impl->signal_pipe[1] = -1;

    impl->kq_fd = kqueue();
    if (impl->kq_fd == -1) {
        TAV_LOGF_FATAL(TAV_LS_IO_EVENT_LOOP, "id=%p: Failed to open kqueue handle.", (void *)event_loop);
        tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        goto clean_up_thread;
    }
    if (tav_open_nonblocking_posix_pipe(impl->signal_pipe)) {
        TAV_LOGF_FATAL(TAV_LS_IO_EVENT_LOOP, "id=%p: failed to open pipe handle.", (void *)event_loop);
        goto clean_up_kqueue;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_EVENT_LOOP,
        "id=%p: pipe descriptors read %d, write %d.",
        (void *)event_loop,
        impl->signal_pipe[0],
        impl->signal_pipe[1]);

    struct kevent thread_signal_kevent;
    /* EV_CLEAR reports the pipe once for each new arrival, not for as long as bytes remain in it.
       No udata is set, so the main loop has to recognise this event by its descriptor before it
       treats udata as a handle record. */
    EV_SET(&thread_signal_kevent, (uintptr_t)impl->signal_pipe[0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, NULL);
    if (kevent(impl->kq_fd, &thread_signal_kevent, 1, NULL, 0, NULL) == -1) {
        TAV_LOGF_FATAL(TAV_LS_IO_EVENT_LOOP, "id=%p: failed to create cross-thread signal kevent.", (void *)event_loop);
        tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
        goto clean_up_pipe;
    }

    if (tav_mutex_init(&impl->cross_thread_data.mutex)) {
        goto clean_up_signal_kevent;
    }
    impl->cross_thread_data.signaled = false;
    tav_ilist_init(&impl->cross_thread_data.pending_tasks);
    impl->cross_thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;
    if (tav_task_scheduler_init(&impl->thread_data.scheduler, alloc)) {
        goto clean_up_mutex;
    }
    impl->thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;

    /* The loop becomes usable only here, after the last step that can fail, so the failure paths
       above never leave it pointing at a released impl. */
    event_loop->impl = impl;
    event_loop->vtable = &s_kqueue_vtable;
    return event_loop;

clean_up_mutex:
    tav_mutex_clean_up(&impl->cross_thread_data.mutex);
clean_up_signal_kevent:
    thread_signal_kevent.flags = EV_DELETE;
    kevent(impl->kq_fd, &thread_signal_kevent, 1, NULL, 0, NULL);
clean_up_pipe:
    close(impl->signal_pipe[0]);
    close(impl->signal_pipe[1]);
clean_up_kqueue:
    close(impl->kq_fd);
clean_up_thread:
    tav_thread_clean_up(&impl->loop_thread);
    tav_mem_release(alloc, impl);
clean_up_base:
    tav_event_loop_clean_up_base(event_loop);
    tav_mem_release(alloc, event_loop);
    return NULL;
}

/* Joins a launched loop thread and takes back its unjoined count (also after a failed join); a loop
 * that was never run has nothing to join. */
static int s_join_loop_thread(struct tav_kqueue_loop *impl) {
    /* Also covers a loop whose launch failed, so destroying it does not wait for a thread that
       never started. */
    if (tav_thread_get_detach_state(&impl->loop_thread) != TAV_THREAD_JOINABLE) {
        return TAV_OP_SUCCESS;
    }
    int result = tav_thread_join(&impl->loop_thread);
    tav_thread_decrement_unjoined_count();
    return result;
}

/* Call this without the mutex held and only after changing signaled from false to true; both
   callers decide under the lock and write after releasing it. */
static void s_signal_loop(struct tav_event_loop *event_loop, struct tav_kqueue_loop *impl) {
    TAV_LOGF_TRACE(
        TAV_LS_IO_EVENT_LOOP,
        "id=%p: signaling event-loop that cross-thread tasks need to be scheduled.",
        (void *)event_loop);
    ssize_t written = write(impl->signal_pipe[1], &s_wakeup_value, sizeof(s_wakeup_value));
    (void)written;
}

/* Stops the loop, joins its thread, cancels what is still queued and frees everything. It must not
   be called from the loop thread, which cannot join itself. Canceled tasks run on the calling
   thread, so their callbacks must be able to work there. */
static void s_destroy(struct tav_event_loop *event_loop) {
    TAV_LOGF_INFO(TAV_LS_IO_EVENT_LOOP, "id=%p: destroying event_loop", (void *)event_loop);
    struct tav_kqueue_loop *impl = event_loop->impl;

    s_stop(event_loop);
    int join_result = s_join_loop_thread(impl);
    /* If the join failed, the thread may still be using impl, so nothing is freed. */
    if (join_result) {
        TAV_LOGF_WARN(
            TAV_LS_IO_EVENT_LOOP,
            "id=%p: failed to destroy event-thread, resources have been leaked",
            (void *)event_loop);
        return;
    }
    impl->cross_thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;
    impl->thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;

    /* From here the destroying thread counts as the loop's own thread. */
    impl->destroying_thread_id = tav_thread_current_thread_id();
    /* Makes s_is_event_thread() true for the caller. A task that schedules or unsubscribes while
       being canceled then goes straight to the scheduler and not to the queue, which no loop
       thread empties any more. */
    atomic_store(&impl->running_thread_id, &impl->destroying_thread_id);

    /* Tasks still queued from other threads join the scheduler before its clean-up, so that one
     * which schedules again while being canceled finds a scheduler to take the new task (and cancel
     * it in turn). */
    s_process_tasks_cross_thread(event_loop);
    /* Cancels the tasks the scheduler holds, among them the clean-up tasks of unsubscribed
       handles, which free their records even when canceled. It has to precede the release of impl,
       where the scheduler lives. */
    tav_task_scheduler_clean_up(&impl->thread_data.scheduler);

    /* Only a task queued from another thread during the clean-up is left; it must not schedule again. */
    while (!tav_ilist_empty(&impl->cross_thread_data.pending_tasks)) {
        struct tav_ilist_node *node = tav_ilist_pop_front(&impl->cross_thread_data.pending_tasks);
        struct tav_task *task = TAV_CONTAINER_OF(node, struct tav_task, node);
        tav_task_run(task, TAV_TASK_STATUS_CANCELED);
    }

    tav_mutex_clean_up(&impl->cross_thread_data.mutex);
    struct kevent thread_signal_kevent;
    EV_SET(&thread_signal_kevent, (uintptr_t)impl->signal_pipe[0], EVFILT_READ, EV_DELETE, 0, 0, NULL);
    kevent(impl->kq_fd, &thread_signal_kevent, 1, NULL, 0, NULL);
    close(impl->signal_pipe[0]);
    close(impl->signal_pipe[1]);
    close(impl->kq_fd);
    tav_thread_clean_up(&impl->loop_thread);
    atomic_store(&impl->running_thread_id, NULL);
    tav_mem_release(event_loop->alloc, impl);
    tav_event_loop_clean_up_base(event_loop);
    tav_mem_release(event_loop->alloc, event_loop);
}

/* Starts the loop thread and returns without waiting for it to enter its main loop. Tasks may be
   queued before this call: their wake-up byte stays in the pipe and the new thread finds it in its
   first wait. */
static int s_run(struct tav_event_loop *event_loop) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    TAV_LOGF_INFO(TAV_LS_IO_EVENT_LOOP, "id=%p: starting event-loop thread.", (void *)event_loop);
    /* The thread does not exist yet: no lock needed. */
    impl->cross_thread_data.state = EVENT_THREAD_STATE_RUNNING;
    /* Counted before the launch, so the thread is never running uncounted. s_join_loop_thread()
       takes the count back later, or the failure branch does so at once. */
    tav_thread_increment_unjoined_count();
    if (tav_thread_launch(&impl->loop_thread, s_event_thread_main, event_loop, &impl->thread_options)) {
        tav_thread_decrement_unjoined_count();
        TAV_LOGF_FATAL(TAV_LS_IO_EVENT_LOOP, "id=%p: thread creation failed.", (void *)event_loop);
        impl->cross_thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Only asks for the stop and does not wait for it; s_wait_for_stop_completion() does the waiting.
   On a loop that is not running, or is already stopping, it changes nothing. */
static int s_stop(struct tav_event_loop *event_loop) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    bool signal = false;
    tav_mutex_lock(&impl->cross_thread_data.mutex);
    if (impl->cross_thread_data.state == EVENT_THREAD_STATE_RUNNING) {
        impl->cross_thread_data.state = EVENT_THREAD_STATE_STOPPING;
        /* When a wake-up is already pending, the loop will take the mutex anyway and see the new
           state there, so a second write is not needed. */
        if (!impl->cross_thread_data.signaled) {
            impl->cross_thread_data.signaled = true;
            signal = true;
        }
    }
    tav_mutex_unlock(&impl->cross_thread_data.mutex);
    if (signal) {
        s_signal_loop(event_loop, impl);
    }
    return TAV_OP_SUCCESS;
}

/* Blocks until the loop thread ends, so s_stop() has to come first. The kernel queue, the pipe and
   the scheduler are kept and both states return to ready, which lets s_run() start the loop again
   with its remaining tasks. */
static int s_wait_for_stop_completion(struct tav_event_loop *event_loop) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    int result = s_join_loop_thread(impl);
    if (result) {
        return TAV_OP_ERR;
    }
    impl->cross_thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;
    impl->thread_data.state = EVENT_THREAD_STATE_READY_TO_RUN;
    return TAV_OP_SUCCESS;
}

/* Shared by both scheduling entries; a run_at_nanos of 0 means as soon as possible. On the loop
   thread the task goes directly into the scheduler. Any other thread must not touch the scheduler,
   so it leaves the task in the locked queue for the loop to collect. */
static void s_schedule_task_common(struct tav_event_loop *event_loop, struct tav_task *task, uint64_t run_at_nanos) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    if (s_is_event_thread(event_loop)) {
        TAV_LOGF_TRACE(
            TAV_LS_IO_EVENT_LOOP,
            "id=%p: scheduling task %p in-thread for timestamp %llu",
            (void *)event_loop,
            (void *)task,
            (unsigned long long)run_at_nanos);
        if (run_at_nanos == 0) {
            tav_task_scheduler_schedule_now(&impl->thread_data.scheduler, task);
        } else {
            tav_task_scheduler_schedule_future(&impl->thread_data.scheduler, task, run_at_nanos);
        }
        return;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_EVENT_LOOP,
        "id=%p: scheduling task %p cross-thread for timestamp %llu",
        (void *)event_loop,
        (void *)task,
        (unsigned long long)run_at_nanos);
    /* The queue carries only the task, so the due time travels inside it. It is set before the
       task is linked, because the loop may take the task as soon as the mutex is released. */
    task->timestamp = run_at_nanos;
    bool signal = false;
    tav_mutex_lock(&impl->cross_thread_data.mutex);
    tav_ilist_push_back(&impl->cross_thread_data.pending_tasks, &task->node);
    if (!impl->cross_thread_data.signaled) {
        impl->cross_thread_data.signaled = true;
        signal = true;
    }
    tav_mutex_unlock(&impl->cross_thread_data.mutex);
    if (signal) {
        s_signal_loop(event_loop, impl);
    }
}

static void s_schedule_task_now(struct tav_event_loop *event_loop, struct tav_task *task) {
    s_schedule_task_common(event_loop, task, 0);
}

static void s_schedule_task_future(struct tav_event_loop *event_loop, struct tav_task *task, uint64_t run_at_nanos) {
    s_schedule_task_common(event_loop, task, run_at_nanos);
}

/* Loop thread only. Takes out a task that another thread queued and the loop has not picked up yet;
 * false when the task is not in that queue. The scheduler marks every task it holds as scheduled, so a
 * linked task without the mark is in the queue. The queue's lock is held throughout, as other threads
 * keep appending to it. */
static bool s_take_from_cross_thread_queue(struct tav_kqueue_loop *impl, struct tav_task *task) {
    tav_mutex_lock(&impl->cross_thread_data.mutex);
    bool queued = !task->scheduled && tav_ilist_node_is_linked(&task->node);
    if (queued) {
        tav_ilist_remove(&task->node);
    }
    tav_mutex_unlock(&impl->cross_thread_data.mutex);
    return queued;
}

/* Loop thread only, as it reaches into the scheduler without a lock. The task's function is still
   called, with the canceled status, so that it can release what it holds. The queue is tried
   first, since the scheduler knows nothing of a task waiting there. */
static void s_cancel_task(struct tav_event_loop *event_loop, struct tav_task *task) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    TAV_LOGF_TRACE(TAV_LS_IO_EVENT_LOOP, "id=%p: cancelling task %p", (void *)event_loop, (void *)task);
    if (s_take_from_cross_thread_queue(impl, task)) {
        tav_task_run(task, TAV_TASK_STATUS_CANCELED);
        return;
    }
    tav_task_scheduler_cancel_task(&impl->thread_data.scheduler, task);
}

/* Registers the handle with the kernel on the loop thread, the second half of
   s_subscribe_to_io_events(). The subscriber has long had its success result by now, so a failure
   is reported to on_event as an error event. */
static void s_subscribe_task(struct tav_task *task, void *user_data, enum tav_task_status status) {
    (void)task;
    struct tav_kqueue_handle_data *handle_data = user_data;
    struct tav_event_loop *event_loop = handle_data->event_loop;
    struct tav_kqueue_loop *impl = event_loop->impl;

    /* Counted before the early return, because the clean-up task subtracts one for a canceled
       subscription too. */
    impl->thread_data.subscribed_count++;
    /* Must come before any use of owner: once unsubscribed, the handle belongs to its user again
       and may no longer exist. */
    if (status == TAV_TASK_STATUS_CANCELED || handle_data->state == HANDLE_STATE_UNSUBSCRIBED) {
        return;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_EVENT_LOOP, "id=%p: subscribing to events on fd %d", (void *)event_loop, handle_data->owner->fd);

    struct kevent changelist[2];
    memset(changelist, 0, sizeof(changelist));
    int count = 0;
    /* One kernel filter per direction, so a handle subscribed to both fills two entries. EV_CLEAR
       makes the events edge-triggered: a callback that leaves data unread is not called again for
       that data alone. */
    if (handle_data->events_subscribed & TAV_IO_EVENT_READABLE) {
        EV_SET(
            &changelist[count++],
            (uintptr_t)handle_data->owner->fd,
            EVFILT_READ,
            EV_ADD | EV_RECEIPT | EV_CLEAR,
            0,
            0,
            handle_data);
    }
    if (handle_data->events_subscribed & TAV_IO_EVENT_WRITABLE) {
        EV_SET(
            &changelist[count++],
            (uintptr_t)handle_data->owner->fd,
            EVFILT_WRITE,
            EV_ADD | EV_RECEIPT | EV_CLEAR,
            0,
            0,
            handle_data);
    }

    /* The array serves as both input and output. EV_RECEIPT makes the kernel answer each change
       with an entry whose data is 0 or an error number, and keeps ordinary pending events out of
       the answer. With two changes, success therefore means a result of 2 and two zeros. */
    int result = kevent(impl->kq_fd, changelist, count, changelist, count, NULL);
    bool success = result == count;
    for (int i = 0; success && i < count; ++i) {
        if (changelist[i].data != 0) {
            success = false;
        }
    }
    if (success) {
        handle_data->state = HANDLE_STATE_SUBSCRIBED;
        return;
    }

    TAV_LOGF_ERROR(
        TAV_LS_IO_EVENT_LOOP,
        "id=%p: failed to subscribe to events on fd %d",
        (void *)event_loop,
        handle_data->owner->fd);
    /* Leave no half subscription behind. */
    for (int i = 0; result > 0 && i < result; ++i) {
        /* Removes only what was accepted. If reading was registered and writing refused, the read
           filter is deleted here. When kevent() itself returned -1 there are no receipts to go
           through. */
        if (changelist[i].data == 0) {
            changelist[i].flags = EV_DELETE;
            kevent(impl->kq_fd, &changelist[i], 1, NULL, 0, NULL);
        }
    }
    handle_data->on_event(event_loop, handle_data->owner, TAV_IO_EVENT_ERROR, handle_data->on_event_user_data);
}

/* Callable from any thread: it only prepares the record and leaves the kernel call to a task.
   Success means that the request was queued. The handle must not have a live subscription, as its
   loop_data is overwritten, and it must stay valid until it is unsubscribed. */
static int s_subscribe_to_io_events(
    struct tav_event_loop *event_loop,
    struct tav_io_handle *handle,
    int events,
    tav_event_loop_on_event_fn *on_event,
    void *user_data) {

    struct tav_kqueue_handle_data *handle_data =
        tav_mem_calloc(event_loop->alloc, 1, sizeof(struct tav_kqueue_handle_data));
    if (handle_data == NULL) {
        return TAV_OP_ERR;
    }
    handle_data->owner = handle;
    handle_data->event_loop = event_loop;
    handle_data->on_event = on_event;
    handle_data->on_event_user_data = user_data;
    handle_data->events_subscribed = events;
    handle_data->state = HANDLE_STATE_SUBSCRIBING;
    handle->loop_data = handle_data;

    tav_task_init(&handle_data->subscribe_task, s_subscribe_task, handle_data, "kqueue_event_loop_subscribe");
    s_schedule_task_now(event_loop, &handle_data->subscribe_task);
    return TAV_OP_SUCCESS;
}

/* Frees the record and its two embedded tasks. It changes a loop-thread counter without a lock, so
   it belongs on the loop thread or on the thread that is destroying the loop. */
static void s_free_io_event_resources(void *user_data) {
    struct tav_kqueue_handle_data *handle_data = user_data;
    struct tav_kqueue_loop *impl = handle_data->event_loop->impl;
    impl->thread_data.subscribed_count--;
    tav_mem_release(handle_data->event_loop->alloc, handle_data);
}

/* Ignores the status, so the record is freed even when the loop is destroyed before the task's
   turn. The task is part of the freed record and must not be touched after this call. */
static void s_clean_up_handle_data_task(struct tav_task *task, void *user_data, enum tav_task_status status) {
    (void)task;
    (void)status;
    s_free_io_event_resources(user_data);
}

/* Loop thread only. No callback for this handle follows, not even for events already collected in
   the current pass, because the main loop checks the state first. The handle's descriptor must
   still be open here so that the filters can be deleted. */
static int s_unsubscribe_from_io_events(struct tav_event_loop *event_loop, struct tav_io_handle *handle) {
    TAV_LOGF_TRACE(TAV_LS_IO_EVENT_LOOP, "id=%p: un-subscribing from events on fd %d", (void *)event_loop, handle->fd);
    struct tav_kqueue_loop *impl = event_loop->impl;
    struct tav_kqueue_handle_data *handle_data = handle->loop_data;

    /* In the subscribing state the kernel holds no filters yet. A subscribe task already in the
       scheduler later finds the unsubscribed state and registers nothing. */
    if (handle_data->state == HANDLE_STATE_SUBSCRIBED) {
        struct kevent changelist[2];
        int count = 0;
        if (handle_data->events_subscribed & TAV_IO_EVENT_READABLE) {
            EV_SET(&changelist[count++], (uintptr_t)handle->fd, EVFILT_READ, EV_DELETE, 0, 0, handle_data);
        }
        if (handle_data->events_subscribed & TAV_IO_EVENT_WRITABLE) {
            EV_SET(&changelist[count++], (uintptr_t)handle->fd, EVFILT_WRITE, EV_DELETE, 0, 0, handle_data);
        }
        kevent(impl->kq_fd, changelist, count, NULL, 0, NULL);
    }

    /* A subscription made from another thread whose task is still queued for the loop: that task
     * would reach the scheduler after the clean-up task below and use the freed record. It ends here,
     * as canceled, instead. */
    if (handle_data->state == HANDLE_STATE_SUBSCRIBING &&
        s_take_from_cross_thread_queue(impl, &handle_data->subscribe_task)) {
        tav_task_run(&handle_data->subscribe_task, TAV_TASK_STATUS_CANCELED);
    }

    /* Freed by a task, so that a handle unsubscribed during a pass is never freed inside it. */
    tav_task_init(
        &handle_data->clean_up_task,
        s_clean_up_handle_data_task,
        handle_data,
        "kqueue_event_loop_clean_up_handle_data");
    tav_event_loop_schedule_task_now(event_loop, &handle_data->clean_up_task);
    /* May follow the scheduling call because both happen on the loop thread: no task can run
       between these two lines. */
    handle_data->state = HANDLE_STATE_UNSUBSCRIBED;
    handle->loop_data = NULL;
    return TAV_OP_SUCCESS;
}

/* Takes one atomic snapshot of the pointer and tests it for NULL before use. Before the thread
   starts and after it leaves the main loop the answer is false for every caller, so tasks
   scheduled then go through the queue. */
static bool s_is_event_thread(struct tav_event_loop *event_loop) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    tav_thread_id_t *thread_id = atomic_load(&impl->running_thread_id);
    return thread_id != NULL && tav_thread_thread_id_equal(*thread_id, tav_thread_current_thread_id());
}

/* Moves tasks queued by other threads into the scheduler and picks up a stop request. It is called
   by the main loop and once more by s_destroy(), where both states are already ready and the stop
   test does nothing. */
static void s_process_tasks_cross_thread(struct tav_event_loop *event_loop) {
    struct tav_kqueue_loop *impl = event_loop->impl;
    TAV_LOGF_TRACE(TAV_LS_IO_EVENT_LOOP, "id=%p: notified of cross-thread data to process", (void *)event_loop);

    struct tav_ilist tasks;
    tav_ilist_init(&tasks);
    tav_mutex_lock(&impl->cross_thread_data.mutex);
    /* Cleared under the same lock that empties the queue: a task added later sees false and sends
       its own wake-up, so it is not left waiting. The main loop drains the pipe before this point;
       draining afterwards could swallow that new wake-up. */
    impl->cross_thread_data.signaled = false;
    if (impl->cross_thread_data.state == EVENT_THREAD_STATE_STOPPING &&
        impl->thread_data.state == EVENT_THREAD_STATE_RUNNING) {
        impl->thread_data.state = EVENT_THREAD_STATE_STOPPING;
    }
    /* Taking the whole list at once keeps the lock short and leaves the scheduling and logging
       below outside it. */
    tav_ilist_move_all_back(&tasks, &impl->cross_thread_data.pending_tasks);
    tav_mutex_unlock(&impl->cross_thread_data.mutex);

    TAV_LOGF_TRACE(TAV_LS_IO_EVENT_LOOP, "id=%p: processing cross-thread tasks", (void *)event_loop);
    while (!tav_ilist_empty(&tasks)) {
        struct tav_ilist_node *node = tav_ilist_pop_front(&tasks);
        struct tav_task *task = TAV_CONTAINER_OF(node, struct tav_task, node);
        TAV_LOGF_TRACE(
            TAV_LS_IO_EVENT_LOOP,
            "id=%p: task %p pulled to event-loop, scheduling now.",
            (void *)event_loop,
            (void *)task);
        if (task->timestamp == 0) {
            tav_task_scheduler_schedule_now(&impl->thread_data.scheduler, task);
        } else {
            tav_task_scheduler_schedule_future(&impl->thread_data.scheduler, task, task->timestamp);
        }
    }
}

/* Translates one kernel event into the loop's own bits, with 0 for nothing to report. For a read
   filter, data is the number of waiting bytes: a peer that closes with 10 bytes unread gives
   readable and closed together, and with none unread just closed. An error replaces all other
   bits. */
static int s_event_bits(const struct kevent *kevent) {
    if (kevent->flags & EV_ERROR) {
        return TAV_IO_EVENT_ERROR;
    }
    int bits = 0;
    if (kevent->filter == EVFILT_READ) {
        if (kevent->data != 0) {
            bits |= TAV_IO_EVENT_READABLE;
        }
    } else if (kevent->filter == EVFILT_WRITE) {
        if (kevent->data != 0) {
            bits |= TAV_IO_EVENT_WRITABLE;
        }
    } else {
        return 0;
    }
    if (kevent->flags & EV_EOF) {
        bits |= TAV_IO_EVENT_CLOSED;
    }
    return bits;
}

int tav_event_loop_listen_for_io_events(int kq_fd, struct kevent kevents[MAX_EVENTS], struct timespec *timeout);

/* Only collects events, since the change list is empty. Returns how many entries were filled, 0
   when the timeout passes, or -1 on error. A zero timeout polls without sleeping. */
int tav_event_loop_listen_for_io_events(int kq_fd, struct kevent kevents[MAX_EVENTS], struct timespec *timeout) {
    return kevent(kq_fd, NULL, 0, kevents, MAX_EVENTS, timeout);
}

static void s_thread_exit_clean_up(void *user_data) {
    (void)user_data;
    tav_cal_thread_clean_up();
}

/* Body of the loop thread. Each pass waits for events, merges them per handle, calls the handlers,
   takes over tasks from other threads, runs the due tasks and works out the next wait. A stop
   request is noticed in the middle of a pass, so that pass still finishes and runs its due tasks. */
static void s_event_thread_main(void *user_data) {
    struct tav_event_loop *event_loop = user_data;
    struct tav_kqueue_loop *impl = event_loop->impl;
    TAV_LOGF_INFO(TAV_LS_IO_EVENT_LOOP, "id=%p: main loop started", (void *)event_loop);

    impl->loop_thread_id_storage = tav_thread_current_thread_id();
    atomic_store(&impl->running_thread_id, &impl->loop_thread_id_storage);
    /* Only the thread's own copy is set. A stop requested before this line is kept in the shared
       copy, and its wake-up byte ends the first wait. */
    impl->thread_data.state = EVENT_THREAD_STATE_RUNNING;

    struct kevent kevents[MAX_EVENTS];
    /* Cannot overflow: a record is added at most once per pass, and a pass has at most MAX_EVENTS
       events. */
    struct tav_kqueue_handle_data *io_handle_events[MAX_EVENTS];
    struct timespec timeout = {.tv_sec = DEFAULT_TIMEOUT_SEC, .tv_nsec = 0};
    TAV_LOGF_INFO(
        TAV_LS_IO_EVENT_LOOP,
        "id=%p: default timeout %ds, and max events to process per tick %d",
        (void *)event_loop,
        DEFAULT_TIMEOUT_SEC,
        MAX_EVENTS);
    tav_thread_current_at_exit(s_thread_exit_clean_up, NULL);

    while (impl->thread_data.state == EVENT_THREAD_STATE_RUNNING) {
        int io_handle_events_count = 0;
        bool should_process_cross_thread_data = false;

        TAV_LOGF_TRACE(
            TAV_LS_IO_EVENT_LOOP,
            "id=%p: waiting for a maximum of %ds %lluns",
            (void *)event_loop,
            (int)timeout.tv_sec,
            (unsigned long long)timeout.tv_nsec);
        int num_kevents = tav_event_loop_listen_for_io_events(impl->kq_fd, kevents, &timeout);
        tav_event_loop_register_tick_start(event_loop);
        TAV_LOGF_TRACE(
            TAV_LS_IO_EVENT_LOOP, "id=%p: wake up with %d events to process.", (void *)event_loop, num_kevents);

        /* A signal can interrupt the wait, for example. The array holds nothing valid then, so the
           count becomes 0, but the queue is still checked and due tasks still run. */
        if (num_kevents == -1) {
            tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
            should_process_cross_thread_data = true;
            num_kevents = 0;
        }

        for (int i = 0; i < num_kevents; ++i) {
            struct kevent *kevent = &kevents[i];
            if ((int)kevent->ident == impl->signal_pipe[0]) {
                should_process_cross_thread_data = true;
                uint32_t value = 0;
                /* Reads until the pipe is empty, which ends the loop because the pipe is
                   non-blocking. EV_CLEAR would not announce bytes left behind until more arrived. */
                while (read(impl->signal_pipe[0], &value, sizeof(value)) > 0) {
                }
                continue;
            }
            int event_flags = s_event_bits(kevent);
            if (event_flags == 0) {
                continue;
            }
            struct tav_kqueue_handle_data *handle_data = kevent->udata;
            /* Read and write readiness arrive as two kernel events. The first puts the record in
               the list and the second only adds its bit, so the handler is called once with both. */
            if (handle_data->events_this_loop == 0) {
                io_handle_events[io_handle_events_count++] = handle_data;
            }
            handle_data->events_this_loop |= event_flags;
        }

        for (int i = 0; i < io_handle_events_count; ++i) {
            struct tav_kqueue_handle_data *handle_data = io_handle_events[i];
            /* Checked again for each record, because an earlier handler in this same loop may have
               unsubscribed it. The record itself is still valid, since its clean-up task cannot
               run before the scheduler does further down. */
            if (handle_data->state == HANDLE_STATE_SUBSCRIBED) {
                TAV_LOGF_TRACE(
                    TAV_LS_IO_EVENT_LOOP,
                    "id=%p: activity on fd %d, invoking handler.",
                    (void *)event_loop,
                    handle_data->owner->fd);
                handle_data->on_event(
                    event_loop, handle_data->owner, handle_data->events_this_loop, handle_data->on_event_user_data);
            }
            handle_data->events_this_loop = 0;
        }

        /* Done before the scheduler runs, so tasks that have just arrived from other threads and
           are already due run in this same pass. */
        if (should_process_cross_thread_data) {
            s_process_tasks_cross_thread(event_loop);
        }

        uint64_t now_ns = 0;
        event_loop->clock(&now_ns);
        TAV_LOGF_TRACE(TAV_LS_IO_EVENT_LOOP, "id=%p: running scheduled tasks.", (void *)event_loop);
        tav_task_scheduler_run_all(&impl->thread_data.scheduler, now_ns);

        bool use_default_timeout = false;
        uint64_t next_run_time_ns = 0;
        /* The clock is read a second time because the tasks may have taken a while; the older time
           would make the next wait too long. */
        if (event_loop->clock(&now_ns)) {
            use_default_timeout = true;
        } else if (!tav_task_scheduler_has_tasks(&impl->thread_data.scheduler, &next_run_time_ns)) {
            use_default_timeout = true;
        }
        if (use_default_timeout) {
            TAV_LOGF_TRACE(
                TAV_LS_IO_EVENT_LOOP, "id=%p: no more scheduled tasks using default timeout.", (void *)event_loop);
            timeout.tv_sec = DEFAULT_TIMEOUT_SEC;
            timeout.tv_nsec = 0;
        } else {
            /* An overdue task gives 0, so the next wait only polls; without the test the unsigned
               subtraction would wrap to a huge value. A task due in 1,500,000,000 ns gives 1
               second and a remainder of 500,000,000 ns. */
            uint64_t timeout_ns = next_run_time_ns > now_ns ? next_run_time_ns - now_ns : 0;
            uint64_t remainder_ns = 0;
            uint64_t timeout_sec =
                tav_timestamp_convert(timeout_ns, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_SECS, &remainder_ns);
            /* Limits the wait for tasks in the far future. Waking too early does no harm: no task
               is due and the timeout is computed anew. */
            if (timeout_sec > INT32_MAX) {
                timeout_sec = INT32_MAX;
                remainder_ns = 0;
            }
            timeout.tv_sec = (time_t)timeout_sec;
            timeout.tv_nsec = (long)remainder_ns;
            TAV_LOGF_TRACE(
                TAV_LS_IO_EVENT_LOOP,
                "id=%p: detected more scheduled tasks with the next occurring at %llu using timeout of %ds %lluns.",
                (void *)event_loop,
                (unsigned long long)timeout_ns,
                (int)timeout.tv_sec,
                (unsigned long long)timeout.tv_nsec);
        }
        tav_event_loop_register_tick_end(event_loop);
    }

    TAV_LOGF_INFO(TAV_LS_IO_EVENT_LOOP, "id=%p: exiting main loop", (void *)event_loop);
    /* From here no thread counts as the loop's own until the loop is run again or destroyed. The
       pointer is cleared last, so tasks run in the final pass could still schedule directly. */
    atomic_store(&impl->running_thread_id, NULL);
}
