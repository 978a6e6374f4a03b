/*
 * Runs a chain of slots and their handlers on one event-loop thread: read messages travel right,
 * write messages travel left, and credit for the read window flows left towards the source of the
 * data. Creation returns at once and setup finishes in a loop task. Shutdown visits the handlers
 * left to right for reading, then right to left for writing, and then notifies the owner. The loop
 * thread alone uses `channel_state`; other threads hand over tasks through a mutex-guarded list
 * with its own shut-down flag. An atomic count of holds decides when the slots, handlers and
 * channel are freed.
 */
#include <tav/io/channel.h>

#include <tav/common/clock.h>
#include <tav/io/message_pool.h>

#include <inttypes.h>
#include <string.h>

static const char *s_direction_str(enum tav_channel_direction dir) {
    return dir == TAV_CHANNEL_DIR_READ ? "read" : "write";
}

/* The key under which a loop keeps its message pool: the address of this object. */
static size_t s_message_pool_key = 0;

/* Carries the setup callback and its data from tav_channel_new to the loop. It keeps its own
   allocator pointer because the channel may already be gone when these arguments are freed. */
struct channel_setup_args {
    struct tav_allocator *alloc;
    struct tav_channel *channel;
    tav_channel_on_setup_completed_fn *on_setup_completed;
    void *user_data;
    struct tav_task task;
};

/* Runs when the loop drops the stored pool. The pool outlasts the channel that made it, so the
   allocator of that channel must stay valid until this call. */
static void s_on_msg_pool_removed(struct tav_event_loop_local_object *object) {
    struct tav_message_pool *msg_pool = object->object;
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL,
        "static: message pool %p has been purged from the event-loop: likely because of shutdown",
        (void *)msg_pool);
    /* Taken out before the pool is freed, because both releases below still need it. */
    struct tav_allocator *alloc = msg_pool->alloc;
    tav_message_pool_clean_up(msg_pool);
    tav_mem_release(alloc, msg_pool);
    tav_mem_release(alloc, object);
}

/* Attaches the loop's message pool, marks the channel active and reports the result. The first
   channel on a loop creates the pool; later ones find it under the shared key. A canceled task, a
   failed allocation or a failed store goes to the cleanup path and reports TAV_OP_ERR. The hold
   taken for setup is released on both paths. */
static void s_on_channel_setup_complete(struct tav_task *task, void *arg, enum tav_task_status task_status) {
    (void)task;
    struct channel_setup_args *setup_args = arg;
    struct tav_channel *channel = setup_args->channel;
    struct tav_message_pool *message_pool = NULL;
    struct tav_event_loop_local_object *local_object = NULL;
    TAV_LOGF_DEBUG(TAV_LS_IO_CHANNEL, "id=%p: setup complete, notifying caller.", (void *)channel);

    if (task_status == TAV_TASK_STATUS_RUN_READY) {
        struct tav_event_loop_local_object stored_object;
        if (tav_event_loop_fetch_local_object(channel->loop, &s_message_pool_key, &stored_object) == TAV_OP_SUCCESS) {
            channel->msg_pool = stored_object.object;
            TAV_LOGF_DEBUG(
                TAV_LS_IO_CHANNEL,
                "id=%p: message pool %p found in event-loop local storage: using it.",
                (void *)channel,
                (void *)channel->msg_pool);
        } else {
            local_object = tav_mem_calloc(channel->alloc, 1, sizeof(struct tav_event_loop_local_object));
            message_pool = tav_mem_calloc(channel->alloc, 1, sizeof(struct tav_message_pool));
            if (local_object == NULL || message_pool == NULL) {
                goto cleanup_setup_args;
            }
            TAV_LOGF_DEBUG(
                TAV_LS_IO_CHANNEL,
                "id=%p: no message pool is currently stored in the event-loop local storage, adding %p with max "
                "message size %zu, message count 4, with 4 small blocks of 128 bytes.",
                (void *)channel,
                (void *)message_pool,
                g_tav_channel_max_fragment_size);
            /* Application messages are sized for a full fragment, which is also the upper limit of
               what tav_channel_slot_acquire_max_message_for_write requests. */
            struct tav_message_pool_creation_args creation_args = {
                .application_data_msg_data_size = g_tav_channel_max_fragment_size,
                .application_data_msg_count = 4,
                .small_block_msg_count = 4,
                .small_block_msg_data_size = 128,
            };
            if (tav_message_pool_init(message_pool, channel->alloc, &creation_args)) {
                goto cleanup_setup_args;
            }
            local_object->key = &s_message_pool_key;
            local_object->object = message_pool;
            local_object->on_object_removed = s_on_msg_pool_removed;
            if (tav_event_loop_put_local_object(channel->loop, local_object)) {
                /* The pool is initialised by now, so its contents must be cleaned up before the
                   cleanup path frees the struct itself. After a failed tav_message_pool_init just
                   the struct is freed. */
                tav_message_pool_clean_up(message_pool);
                goto cleanup_setup_args;
            }
            channel->msg_pool = message_pool;
        }
        /* The pool and the state are both set before the callback, which may add slots and ask for
           messages straight away. */
        channel->channel_state = TAV_CHANNEL_ACTIVE;
        setup_args->on_setup_completed(channel, TAV_OP_SUCCESS, setup_args->user_data);
        /* The callback may have dropped the creator's hold, so this can be the last one. The
           channel must not be touched after it, which is why the arguments are freed through their
           own allocator. */
        tav_channel_release_hold(channel);
        tav_mem_release(setup_args->alloc, setup_args);
        return;
    }

cleanup_setup_args:
    /* These releases read `channel->alloc`, so they have to come before the setup hold is given
       up. */
    tav_mem_release(channel->alloc, message_pool);
    tav_mem_release(channel->alloc, local_object);
    setup_args->on_setup_completed(channel, TAV_OP_ERR, setup_args->user_data);
    tav_channel_release_hold(channel);
    tav_mem_release(setup_args->alloc, setup_args);
}

static void s_schedule_cross_thread_tasks(struct tav_task *task, void *arg, enum tav_task_status status);

/* Returns a channel that is not usable yet: the caller waits for `on_setup_completed`, which runs
   from the loop. Null means that an allocation failed, and then no callback follows. */
struct tav_channel *tav_channel_new(struct tav_allocator *alloc, const struct tav_channel_options *creation_args) {
    struct tav_channel *channel = tav_mem_calloc(alloc, 1, sizeof(struct tav_channel));
    if (channel == NULL) {
        return NULL;
    }
    TAV_LOGF_DEBUG(TAV_LS_IO_CHANNEL, "id=%p: Beginning creation and setup of new channel.", (void *)channel);
    channel->alloc = alloc;
    channel->loop = creation_args->event_loop;
    channel->on_shutdown_completed = creation_args->on_shutdown_completed;
    channel->shutdown_user_data = creation_args->shutdown_user_data;
    if (tav_array_list_init_dynamic(&channel->statistic_list, alloc, 5, sizeof(void *))) {
        goto on_error;
    }
    /* One hold for the creator, one for the pending setup task. */
    __atomic_store_n(&channel->refcount, 2, __ATOMIC_SEQ_CST);

    struct channel_setup_args *setup_args = tav_mem_calloc(alloc, 1, sizeof(struct channel_setup_args));
    if (setup_args == NULL) {
        /* The list is cleaned up here because the shared error path frees just the channel struct. */
        tav_array_list_clean_up(&channel->statistic_list);
        goto on_error;
    }
    channel->channel_state = TAV_CHANNEL_SETTING_UP;
    tav_ilist_init(&channel->channel_thread_tasks.list);
    tav_ilist_init(&channel->cross_thread_tasks.list);
    tav_mutex_init(&channel->cross_thread_tasks.lock);
    /* The threshold is two fragments. With a fragment size of 16384 it is 32768: a slot with a
       larger window lets new credit pile up, and one at or below it gets an update task. */
    if (creation_args->enable_read_back_pressure) {
        channel->read_back_pressure_enabled = true;
        channel->window_update_batch_emit_threshold = g_tav_channel_max_fragment_size * 2;
    }
    setup_args->alloc = alloc;
    setup_args->channel = channel;
    setup_args->on_setup_completed = creation_args->on_setup_completed;
    setup_args->user_data = creation_args->setup_user_data;

    tav_task_init(
        &channel->cross_thread_tasks.scheduling_task,
        s_schedule_cross_thread_tasks,
        channel,
        "schedule_cross_thread_tasks");
    tav_task_init(&setup_args->task, s_on_channel_setup_complete, setup_args, "on_channel_setup_complete");
    /* Must stay the last step: the loop may run the task on its own thread before this function
       returns, so every field it reads has to be set by now. */
    tav_event_loop_schedule_task_now(creation_args->event_loop, &setup_args->task);
    return channel;

on_error:
    tav_mem_release(alloc, channel);
    return NULL;
}

/* Frees everything the channel owns, on the loop thread. The status is ignored, so the memory is
   also released when the loop cancels the task instead of running it. */
static void s_final_channel_deletion_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct tav_channel *channel = arg;
    struct tav_channel_slot *current = channel->first;
    /* With no handler in the first slot there is nothing to walk through a shutdown, so such a
       channel counts as shut down when it is released. */
    if (current == NULL || current->handler == NULL) {
        channel->channel_state = TAV_CHANNEL_SHUT_DOWN;
    }
    while (current != NULL) {
        /* Read before the slot is freed, since the link lives inside it. */
        struct tav_channel_slot *tmp = current->adj_right;
        if (current->handler != NULL) {
            tav_channel_handler_destroy(current->handler);
        }
        tav_mem_release(current->alloc, current);
        current = tmp;
    }
    tav_array_list_clean_up(&channel->statistic_list);
    if (channel->statistics_handler != NULL) {
        /* The gather task is canceled after its handler is destroyed. That order works because the
           task returns on a canceled status before it uses the handler. */
        channel->statistics_handler->vtable->destroy(channel->statistics_handler);
        tav_event_loop_cancel_task(channel->loop, &channel->statistics_task);
        channel->statistics_handler = NULL;
    }
    tav_mutex_clean_up(&channel->cross_thread_tasks.lock);
    tav_mem_release(channel->alloc, channel);
}

/* Gives up the creator's hold. The memory stays until the remaining holds are released, so a task
   that took its own hold can still use the channel. */
void tav_channel_destroy(struct tav_channel *channel) {
    tav_channel_release_hold(channel);
}

void tav_channel_acquire_hold(struct tav_channel *channel) {
    /* A hold can be added just while another one exists. A previous count of zero means that
       teardown has begun, and the assert stops the process. */
    size_t prev = __atomic_fetch_add(&channel->refcount, 1, __ATOMIC_SEQ_CST);
    TAV_FATAL_ASSERT(prev != 0);
}

/* Releases one hold; the last one tears the channel down. On the loop thread that happens inside
   this call, so the pointer is dead on return. From another thread the teardown is queued, because
   handlers must be destroyed on the loop thread. */
void tav_channel_release_hold(struct tav_channel *channel) {
    size_t prev = __atomic_fetch_sub(&channel->refcount, 1, __ATOMIC_SEQ_CST);
    TAV_FATAL_ASSERT(prev != 0);
    if (prev == 1) {
        if (tav_channel_thread_is_callers_thread(channel)) {
            s_final_channel_deletion_task(NULL, channel, TAV_TASK_STATUS_RUN_READY);
        } else {
            /* The task is a member of the channel, so the last release needs no allocation that
               could fail. */
            tav_task_init(&channel->deletion_task, s_final_channel_deletion_task, channel, "final_channel_deletion");
            tav_event_loop_schedule_task_now(channel->loop, &channel->deletion_task);
        }
    }
}

/* ---- shutdown ---- */

static void s_shutdown_completion_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    /* The argument is the notify record embedded in the channel, and the channel is recovered from
       its address. */
    struct tav_shutdown_notify_task *shutdown_notify = arg;
    struct tav_channel *channel = TAV_CONTAINER_OF(shutdown_notify, struct tav_channel, shutdown_notify_task);

    /* Cancel every task still pending: each runs as canceled and unlinks itself. */
    while (!tav_ilist_empty(&channel->channel_thread_tasks.list)) {
        struct tav_ilist_node *node = tav_ilist_front(&channel->channel_thread_tasks.list);
        struct tav_channel_task *channel_task = TAV_CONTAINER_OF(node, struct tav_channel_task, node);
        TAV_LOGF_DEBUG(
            TAV_LS_IO_CHANNEL, "id=%p: during shutdown, canceling task %p", (void *)channel, (void *)channel_task);
        /* Canceling leads to s_channel_task_run, which unlinks the task before calling it; that is
           how this loop makes progress. */
        tav_event_loop_cancel_task(channel->loop, &channel_task->wrapper_task);
        /* A task that ran as canceled may have freed itself: look at the list, never at the node. */
        if (!tav_ilist_empty(&channel->channel_thread_tasks.list) &&
            tav_ilist_front(&channel->channel_thread_tasks.list) == node) {
            /* A task the scheduler no longer held: run it here. */
            tav_ilist_remove(node);
            channel_task->task_fn(channel_task, channel_task->arg, TAV_TASK_STATUS_CANCELED);
        }
    }
    tav_mutex_lock(&channel->cross_thread_tasks.lock);
    /* A non-empty list means that the scheduling task is pending. The lock is dropped before
       canceling because that task takes the same lock to drain the list. No task can join in
       between, since `is_channel_shut_down` is already set. */
    bool cancel_cross_thread_tasks = !tav_ilist_empty(&channel->cross_thread_tasks.list);
    tav_mutex_unlock(&channel->cross_thread_tasks.lock);
    if (cancel_cross_thread_tasks) {
        tav_event_loop_cancel_task(channel->loop, &channel->cross_thread_tasks.scheduling_task);
    }
    /* Must come last: the callback may release the final hold, which frees the channel, and this
       notify record with it, before returning. */
    channel->on_shutdown_completed(channel, shutdown_notify->error_code, channel->shutdown_user_data);
}

/* Ends the shutdown after the first slot has finished its write direction, or at once for a
   channel with no slots. The notice goes through the loop, so the owner's callback does not run
   beneath the handlers' shutdown calls. */
static void s_on_channel_shut_down(struct tav_channel *channel, int error_code) {
    channel->channel_state = TAV_CHANNEL_SHUT_DOWN;
    tav_mutex_lock(&channel->cross_thread_tasks.lock);
    /* A copy of the state for other threads, which may not read `channel_state`. Once it is set
       under the lock, tasks arriving from them are run as canceled instead of being queued. */
    channel->cross_thread_tasks.is_channel_shut_down = true;
    tav_mutex_unlock(&channel->cross_thread_tasks.lock);
    if (channel->on_shutdown_completed != NULL) {
        channel->shutdown_notify_task.error_code = error_code;
        tav_task_init(
            &channel->shutdown_notify_task.task,
            s_shutdown_completion_task,
            &channel->shutdown_notify_task,
            "on_shutdown_completed");
        tav_event_loop_schedule_task_now(channel->loop, &channel->shutdown_notify_task.task);
    }
}

static void s_channel_shutdown_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct tav_channel *channel = arg;
    /* Relies on the shut-down state being ordered after the shutting-down one, so that this test
       covers both. The task status is ignored: a canceled task still starts the shutdown. */
    if (channel->channel_state >= TAV_CHANNEL_SHUTTING_DOWN) {
        return;
    }
    TAV_LOGF_DEBUG(TAV_LS_IO_CHANNEL, "id=%p: beginning shutdown process", (void *)channel);
    channel->channel_state = TAV_CHANNEL_SHUTTING_DOWN;
    int error_code = channel->cross_thread_tasks.shutdown_task.error_code;
    bool immediately = channel->cross_thread_tasks.shutdown_task.shutdown_immediately;
    if (channel->first != NULL) {
        tav_channel_slot_shutdown(channel->first, TAV_CHANNEL_DIR_READ, error_code, immediately);
    } else {
        s_on_channel_shut_down(channel, error_code);
    }
}

/* May be called from any thread and more than once. The first call fixes the error code: after
   calls with 5 and then 9, the handlers and the owner get 5, and the second call just returns
   success. */
int tav_channel_shutdown(struct tav_channel *channel, int error_code) {
    tav_mutex_lock(&channel->cross_thread_tasks.lock);
    /* A task function that is set marks a shutdown as requested. It is not cleared afterwards, so
       a channel is shut down at most once. */
    if (channel->cross_thread_tasks.shutdown_task.task.task_fn != NULL) {
        tav_mutex_unlock(&channel->cross_thread_tasks.lock);
        TAV_LOGF_DEBUG(
            TAV_LS_IO_CHANNEL, "id=%p: Channel shutdown is already pending, not scheduling another.", (void *)channel);
        return TAV_OP_SUCCESS;
    }
    tav_channel_task_init(
        &channel->cross_thread_tasks.shutdown_task.task, s_channel_shutdown_task, channel, "channel_shutdown");
    channel->cross_thread_tasks.shutdown_task.channel = channel;
    channel->cross_thread_tasks.shutdown_task.error_code = error_code;
    channel->cross_thread_tasks.shutdown_task.shutdown_immediately = false;
    /* Unlocked before scheduling, because scheduling from another thread takes this same lock. */
    tav_mutex_unlock(&channel->cross_thread_tasks.lock);
    TAV_LOGF_TRACE(TAV_LS_IO_CHANNEL, "id=%p: channel shutdown task is scheduled", (void *)channel);
    tav_channel_schedule_task_now(channel, &channel->cross_thread_tasks.shutdown_task.task);
    return TAV_OP_SUCCESS;
}

/* ---- accessors ---- */

struct tav_event_loop *tav_channel_get_event_loop(struct tav_channel *channel) {
    return channel->loop;
}

struct tav_channel_slot *tav_channel_get_first_slot(struct tav_channel *channel) {
    return channel->first;
}

bool tav_channel_thread_is_callers_thread(struct tav_channel *channel) {
    return tav_event_loop_thread_is_callers_thread(channel->loop);
}

int tav_channel_current_clock_time(struct tav_channel *channel, uint64_t *time_nanos) {
    return tav_event_loop_current_clock_time(channel->loop, time_nanos);
}

int tav_channel_fetch_local_object(
    struct tav_channel *channel, const void *key, struct tav_event_loop_local_object *obj) {
    return tav_event_loop_fetch_local_object(channel->loop, (void *)key, obj);
}

int tav_channel_put_local_object(
    struct tav_channel *channel, const void *key, const struct tav_event_loop_local_object *obj) {
    (void)key;
    /* The key stored inside the object is the one that counts; the `key` argument is not used. */
    return tav_event_loop_put_local_object(channel->loop, (struct tav_event_loop_local_object *)obj);
}

int tav_channel_remove_local_object(
    struct tav_channel *channel, const void *key, struct tav_event_loop_local_object *removed_obj) {
    return tav_event_loop_remove_local_object(channel->loop, (void *)key, removed_obj);
}

struct tav_io_message *tav_channel_acquire_message_from_pool(
    struct tav_channel *channel, enum tav_io_message_type message_type, size_t size_hint) {
    /* The pool is attached by the setup task, so messages can be requested from
       `on_setup_completed` onwards, not before. */
    struct tav_io_message *message = tav_message_pool_acquire(channel->msg_pool, message_type, size_hint);
    if (message != NULL) {
        /* Records which channel the message was taken for; the pool itself is shared by the
           channels of the loop. */
        message->owning_channel = channel;
        TAV_LOGF_TRACE(
            TAV_LS_IO_CHANNEL,
            "id=%p: acquired message %p of capacity %zu from pool %p. Requested size was %zu",
            (void *)channel,
            (void *)message,
            message->message_data.capacity,
            (void *)channel->msg_pool,
            size_hint);
    }
    return message;
}

/* ---- channel tasks ---- */

void tav_channel_task_init(
    struct tav_channel_task *channel_task, tav_channel_task_fn *task_fn, void *arg, const char *type_tag) {
    /* Clears the list node and the wrapper task as well, so a task must not be initialised again
       while it is still queued. */
    memset(channel_task, 0, sizeof(*channel_task));
    channel_task->task_fn = task_fn;
    channel_task->arg = arg;
    channel_task->type_tag = type_tag;
}

/* The form in which the loop runs a channel task. Once the channel is shut down, a task that was
   due normally is told it was canceled. While the shutdown is still under way tasks keep their
   status, so handlers can use them to finish their work. */
static void s_channel_task_run(struct tav_task *task, void *arg, enum tav_task_status status) {
    struct tav_channel_task *channel_task = TAV_CONTAINER_OF(task, struct tav_channel_task, wrapper_task);
    struct tav_channel *channel = arg;
    /* Unlinked before the call, because the task function may free the task or schedule it again. */
    if (tav_ilist_node_is_linked(&channel_task->node)) {
        tav_ilist_remove(&channel_task->node);
    }
    if (channel->channel_state == TAV_CHANNEL_SHUT_DOWN) {
        status = TAV_TASK_STATUS_CANCELED;
    }
    channel_task->task_fn(channel_task, channel_task->arg, status);
}

/* Moves tasks handed over through the shared list onto the loop thread. The whole list is taken in
   one step under the lock and worked through without it, so a task may schedule others without
   deadlock. Those land in the emptied shared list and trigger a new run. */
static void s_schedule_cross_thread_tasks(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_channel *channel = arg;
    struct tav_ilist cross_thread_task_list;
    tav_ilist_init(&cross_thread_task_list);
    tav_mutex_lock(&channel->cross_thread_tasks.lock);
    tav_ilist_move_all_back(&cross_thread_task_list, &channel->cross_thread_tasks.list);
    tav_mutex_unlock(&channel->cross_thread_tasks.lock);

    if (channel->channel_state == TAV_CHANNEL_SHUT_DOWN) {
        status = TAV_TASK_STATUS_CANCELED;
    }
    while (!tav_ilist_empty(&cross_thread_task_list)) {
        struct tav_ilist_node *node = tav_ilist_pop_front(&cross_thread_task_list);
        struct tav_channel_task *channel_task = TAV_CONTAINER_OF(node, struct tav_channel_task, node);
        /* A timestamp of 0 means "now": the task runs right here, in the order of the list, and
           its wrapper never enters the loop. A task due at 5000000 ns is tracked in the channel's
           own list and given to the loop for that time. A canceled run ignores the due time, so
           nothing is left waiting. */
        if (channel_task->wrapper_task.timestamp == 0 || status == TAV_TASK_STATUS_CANCELED) {
            channel_task->task_fn(channel_task, channel_task->arg, status);
        } else {
            tav_ilist_push_back(&channel->channel_thread_tasks.list, &channel_task->node);
            tav_event_loop_schedule_task_future(
                channel->loop, &channel_task->wrapper_task, channel_task->wrapper_task.timestamp);
        }
    }
}

static void s_register_pending_task_cross_thread(struct tav_channel *channel, struct tav_channel_task *channel_task) {
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL,
        "id=%p: scheduling task with wrapper task id %p from outside the event-loop thread.",
        (void *)channel,
        (void *)&channel_task->wrapper_task);
    /* The flag check and the append share one lock, so a task is either seen by the final drain or
       refused here; it cannot slip in between. */
    tav_mutex_lock(&channel->cross_thread_tasks.lock);
    if (channel->cross_thread_tasks.is_channel_shut_down) {
        tav_mutex_unlock(&channel->cross_thread_tasks.lock);
        /* Runs on the calling thread, before the scheduling call returns, and outside the lock so
           that the function may schedule again. */
        channel_task->task_fn(channel_task, channel_task->arg, TAV_TASK_STATUS_CANCELED);
        return;
    }
    /* Whoever finds the list empty schedules the drain. If A, B and C arrive before it runs, A
       schedules it, B and C are just appended, and one run handles all three in that order.
       Scheduling the same task object twice is avoided this way. */
    bool should_schedule = tav_ilist_empty(&channel->cross_thread_tasks.list);
    tav_ilist_push_back(&channel->cross_thread_tasks.list, &channel_task->node);
    tav_mutex_unlock(&channel->cross_thread_tasks.lock);
    if (should_schedule) {
        tav_event_loop_schedule_task_now(channel->loop, &channel->cross_thread_tasks.scheduling_task);
    }
}

/* Common path of the three scheduling functions; `run_at_nanos` of 0 means as soon as possible.
   The caller owns the task, which must stay alive until its function has run, be it normally or as
   canceled. */
static void s_register_pending_task(
    struct tav_channel *channel, struct tav_channel_task *channel_task, uint64_t run_at_nanos, bool serialized) {
    tav_task_init(&channel_task->wrapper_task, s_channel_task_run, channel, channel_task->type_tag);
    /* Keeps the due time with the task, since the cross-thread path decides later what to do with
       it. */
    channel_task->wrapper_task.timestamp = run_at_nanos;
    channel_task->node.next = NULL;
    channel_task->node.prev = NULL;

    /* A serialized task takes the shared list even on the loop thread, so it keeps its place among
       tasks queued there from other threads. */
    if (serialized || !tav_channel_thread_is_callers_thread(channel)) {
        s_register_pending_task_cross_thread(channel, channel_task);
        return;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL,
        "id=%p: scheduling task with wrapper task id %p.",
        (void *)channel,
        (void *)&channel_task->wrapper_task);
    /* The function then runs inside this call, so code that schedules a task must be ready for it
       to have finished, or to have freed the task, on return. */
    if (channel->channel_state == TAV_CHANNEL_SHUT_DOWN) {
        TAV_LOGF_DEBUG(
            TAV_LS_IO_CHANNEL,
            "id=%p: Running %s channel task immediately as canceled due to shut down channel",
            (void *)channel,
            channel_task->type_tag);
        channel_task->task_fn(channel_task, channel_task->arg, TAV_TASK_STATUS_CANCELED);
        return;
    }
    /* Tracked in this list so that the shutdown can find and cancel whatever has not run yet. */
    tav_ilist_push_back(&channel->channel_thread_tasks.list, &channel_task->node);
    if (run_at_nanos == 0) {
        tav_event_loop_schedule_task_now(channel->loop, &channel_task->wrapper_task);
    } else {
        tav_event_loop_schedule_task_future(channel->loop, &channel_task->wrapper_task, run_at_nanos);
    }
}

void tav_channel_schedule_task_now(struct tav_channel *channel, struct tav_channel_task *task) {
    s_register_pending_task(channel, task, 0, false);
}

void tav_channel_schedule_task_future(
    struct tav_channel *channel, struct tav_channel_task *task, uint64_t run_at_nanos) {
    s_register_pending_task(channel, task, run_at_nanos, false);
}

void tav_channel_schedule_task_now_serialized(struct tav_channel *channel, struct tav_channel_task *task) {
    s_register_pending_task(channel, task, 0, true);
}

/* ---- statistics ---- */

static void s_reset_statistics(struct tav_channel *channel) {
    /* Statistics are optional: a null entry in the vtable means that the handler keeps none. */
    for (struct tav_channel_slot *slot = channel->first; slot != NULL; slot = slot->adj_right) {
        if (slot->handler != NULL && slot->handler->vtable->reset_statistics != NULL) {
            slot->handler->vtable->reset_statistics(slot->handler);
        }
    }
}

/* Takes one sample: handlers append pointers to their records, the statistics handler reads them,
   then the records are reset and the task schedules itself again. The reporting ends by itself
   once the channel starts to shut down. */
static void s_channel_gather_statistics_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    struct tav_channel *channel = arg;
    /* The status comes first because a canceled run can follow the destruction of the handler. */
    if (status != TAV_TASK_STATUS_RUN_READY || channel->statistics_handler == NULL ||
        channel->channel_state >= TAV_CHANNEL_SHUTTING_DOWN) {
        return;
    }
    uint64_t now_ns = 0;
    if (tav_channel_current_clock_time(channel, &now_ns)) {
        return;
    }
    uint64_t now_ms = tav_timestamp_convert(now_ns, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_MILLIS, NULL);
    /* Emptied but not freed, so the storage is used again for the next sample. */
    tav_array_list_clear(&channel->statistic_list);
    for (struct tav_channel_slot *slot = channel->first; slot != NULL; slot = slot->adj_right) {
        if (slot->handler != NULL && slot->handler->vtable->gather_statistics != NULL) {
            slot->handler->vtable->gather_statistics(slot->handler, &channel->statistic_list);
        }
    }
    struct tav_crt_statistics_sample_interval sample_interval = {
        .begin_time_ms = channel->statistics_interval_start_time_ms,
        .end_time_ms = now_ms,
    };
    tav_crt_statistics_handler_process_statistics(
        channel->statistics_handler, &sample_interval, &channel->statistic_list, channel);
    /* The reset has to follow the processing: the list holds pointers, and clearing the records
       earlier would wipe the figures being reported. */
    s_reset_statistics(channel);
    uint64_t interval_ns = tav_timestamp_convert(
        tav_crt_statistics_handler_get_report_interval_ms(channel->statistics_handler),
        TAV_TIMESTAMP_MILLIS,
        TAV_TIMESTAMP_NANOS,
        NULL);
    /* Caps a sum that wraps. With `now_ns` at UINT64_MAX - 5 and an interval of 10 the sum is 4,
       less than `now_ns`, so the task is set for UINT64_MAX instead of the distant past. */
    uint64_t next = now_ns + interval_ns < now_ns ? UINT64_MAX : now_ns + interval_ns;
    tav_event_loop_schedule_task_future(channel->loop, task, next);
    /* The next interval begins where this one ended, so consecutive samples leave no gap. */
    channel->statistics_interval_start_time_ms = now_ms;
}

/* Installs, replaces or, with null, removes the statistics handler; loop thread only. The channel
   owns an installed handler and destroys it on replacement or teardown. If the clock fails, the
   old handler is already gone and the new one is not stored, so it still belongs to the caller. */
int tav_channel_set_statistics_handler(struct tav_channel *channel, struct tav_crt_statistics_handler *handler) {
    TAV_FATAL_ASSERT(tav_channel_thread_is_callers_thread(channel));
    if (channel->statistics_handler != NULL) {
        channel->statistics_handler->vtable->destroy(channel->statistics_handler);
        tav_event_loop_cancel_task(channel->loop, &channel->statistics_task);
        channel->statistics_handler = NULL;
    }
    if (handler != NULL) {
        tav_task_init(&channel->statistics_task, s_channel_gather_statistics_task, channel, "gather_statistics");
        uint64_t now_ns = 0;
        if (tav_channel_current_clock_time(channel, &now_ns)) {
            return TAV_OP_ERR;
        }
        uint64_t interval_ns = tav_timestamp_convert(
            tav_crt_statistics_handler_get_report_interval_ms(handler),
            TAV_TIMESTAMP_MILLIS,
            TAV_TIMESTAMP_NANOS,
            NULL);
        uint64_t next = now_ns + interval_ns < now_ns ? UINT64_MAX : now_ns + interval_ns;
        channel->statistics_interval_start_time_ms =
            tav_timestamp_convert(now_ns, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_MILLIS, NULL);
        /* Drops what was counted before the handler was installed, so the first sample covers just
           its own interval. */
        s_reset_statistics(channel);
        tav_event_loop_schedule_task_future(channel->loop, &channel->statistics_task, next);
    }
    channel->statistics_handler = handler;
    return TAV_OP_SUCCESS;
}

/* Asks the first handler, the source of read data, to read now. It has to be called on the loop
   thread and needs a first slot with a handler, otherwise TAV_ERROR_INVALID_STATE is raised. A
   handler without `trigger_read` is not an error. */
int tav_channel_trigger_read(struct tav_channel *channel) {
    if (channel == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!tav_channel_thread_is_callers_thread(channel)) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    struct tav_channel_slot *slot = channel->first;
    if (slot == NULL || slot->handler == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    if (slot->handler->vtable->trigger_read != NULL) {
        slot->handler->vtable->trigger_read(slot->handler);
    }
    return TAV_OP_SUCCESS;
}

/* ---- slots ---- */

struct tav_channel_slot *tav_channel_slot_new(struct tav_channel *channel) {
    struct tav_channel_slot *new_slot = tav_mem_calloc(channel->alloc, 1, sizeof(struct tav_channel_slot));
    if (new_slot == NULL) {
        return NULL;
    }
    TAV_LOGF_TRACE(TAV_LS_IO_CHANNEL, "id=%p: creating new slot %p.", (void *)channel, (void *)new_slot);
    new_slot->alloc = channel->alloc;
    new_slot->channel = channel;
    /* The first slot made takes its place at once and needs no insert call. Later slots stay
       outside the chain until one of the insert functions or a replace links them. */
    if (channel->first == NULL) {
        channel->first = new_slot;
    }
    return new_slot;
}

/* Gives each slot the total overhead of the handlers to its left, which a write message still has
   to pass. For overheads of 0, 53 and 0 from the left, the slots get 0, 0 and 53. It must be run
   again whenever a handler in the chain changes. */
static void s_update_slot_message_overheads(struct tav_channel *channel) {
    size_t overhead = 0;
    for (struct tav_channel_slot *slot = channel->first; slot != NULL; slot = slot->adj_right) {
        slot->upstream_message_overhead = overhead;
        if (slot->handler != NULL) {
            overhead += slot->handler->vtable->message_overhead(slot->handler);
        }
    }
}

/* Ties handler and slot together; from then on the handler is destroyed with the slot. Insert the
   slot first: the overhead pass walks the chain from the first slot and does not reach an unlinked
   one. */
int tav_channel_slot_set_handler(struct tav_channel_slot *slot, struct tav_channel_handler *handler) {
    slot->handler = handler;
    slot->handler->slot = slot;
    s_update_slot_message_overheads(slot->channel);
    /* The initial window is treated as ordinary credit, so the handler on the left hears of it
       through the window update task. */
    return tav_channel_slot_increment_read_window(slot, slot->handler->vtable->initial_window_size(handler));
}

/* Unlinks the slot, then destroys its handler and frees it; neither pointer may be used
   afterwards. The neighbours are joined first, so the handler's destroy runs against a chain that
   no longer contains it. */
int tav_channel_slot_remove(struct tav_channel_slot *slot) {
    if (slot->adj_right != NULL) {
        slot->adj_right->adj_left = slot->adj_left;
        if (slot == slot->channel->first) {
            slot->channel->first = slot->adj_right;
        }
    }
    if (slot->adj_left != NULL) {
        slot->adj_left->adj_right = slot->adj_right;
    }
    /* Still true only if the slot had no right neighbour, so the chain is now empty. With A and B
       in the chain, removing A has already made B the first. */
    if (slot == slot->channel->first) {
        slot->channel->first = NULL;
    }
    s_update_slot_message_overheads(slot->channel);
    if (slot->handler != NULL) {
        tav_channel_handler_destroy(slot->handler);
    }
    tav_mem_release(slot->alloc, slot);
    return TAV_OP_SUCCESS;
}

/* Puts an unlinked slot in the place of another, then destroys the old handler and slot. The links
   of the new slot are overwritten, and the read window of the old slot is not carried over. */
int tav_channel_slot_replace(struct tav_channel_slot *remove, struct tav_channel_slot *new_slot) {
    new_slot->adj_left = remove->adj_left;
    if (remove->adj_left != NULL) {
        remove->adj_left->adj_right = new_slot;
    }
    new_slot->adj_right = remove->adj_right;
    if (remove->adj_right != NULL) {
        remove->adj_right->adj_left = new_slot;
    }
    if (remove == remove->channel->first) {
        remove->channel->first = new_slot;
    }
    s_update_slot_message_overheads(remove->channel);
    if (remove->handler != NULL) {
        tav_channel_handler_destroy(remove->handler);
    }
    tav_mem_release(remove->alloc, remove);
    return TAV_OP_SUCCESS;
}

int tav_channel_slot_insert_right(struct tav_channel_slot *slot, struct tav_channel_slot *to_add) {
    /* The new slot takes over the right link before `slot` is pointed at it; in the other order
       the rest of the chain would be lost. */
    to_add->adj_right = slot->adj_right;
    if (slot->adj_right != NULL) {
        slot->adj_right->adj_left = to_add;
    }
    slot->adj_right = to_add;
    to_add->adj_left = slot;
    return TAV_OP_SUCCESS;
}

int tav_channel_slot_insert_end(struct tav_channel *channel, struct tav_channel_slot *to_add) {
    /* The first slot created is already in the chain. Inserting it again would link it to itself,
       so this case returns TAV_OP_ERR. */
    if (channel->first == NULL || channel->first == to_add) {
        return TAV_OP_ERR;
    }
    struct tav_channel_slot *current = channel->first;
    while (current->adj_right != NULL) {
        current = current->adj_right;
    }
    return tav_channel_slot_insert_right(current, to_add);
}

int tav_channel_slot_insert_left(struct tav_channel_slot *slot, struct tav_channel_slot *to_add) {
    to_add->adj_left = slot->adj_left;
    if (slot->adj_left != NULL) {
        slot->adj_left->adj_right = to_add;
    }
    slot->adj_left = to_add;
    to_add->adj_right = slot;
    /* The chain is walked from `first` everywhere, so it has to move to the new leftmost slot. */
    if (slot == slot->channel->first) {
        slot->channel->first = to_add;
    }
    return TAV_OP_SUCCESS;
}

/* Hands a message directly to the neighbouring handler, on the same stack. A missing neighbour, or
   one without a handler, raises TAV_ERROR_INVALID_STATE. */
int tav_channel_slot_send_message(
    struct tav_channel_slot *slot, struct tav_io_message *message, enum tav_channel_direction dir) {
    if (dir == TAV_CHANNEL_DIR_READ) {
        struct tav_channel_slot *right = slot->adj_right;
        if (right == NULL || right->handler == NULL) {
            return tav_raise_error(TAV_ERROR_INVALID_STATE);
        }
        /* The receiver's window is the number of bytes it has agreed to take. With 100 left, a
           message of 60 passes and leaves 40, and a second one of 60 is refused. The check also
           keeps the subtraction below from wrapping. */
        if (slot->channel->read_back_pressure_enabled && right->window_size < message->message_data.len) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_CHANNEL,
                "id=%p: sending message of size %zu, from slot %p to slot %p with handler %p, but this would exceed "
                "the channel's read window, this is always a programming error.",
                (void *)slot->channel,
                message->message_data.len,
                (void *)slot,
                (void *)right,
                (void *)right->handler);
            return tav_raise_error(TAV_IO_CHANNEL_READ_WOULD_EXCEED_WINDOW);
        }
        TAV_LOGF_TRACE(
            TAV_LS_IO_CHANNEL,
            "id=%p: sending read message of size %zu, from slot %p to slot %p with handler %p.",
            (void *)slot->channel,
            message->message_data.len,
            (void *)slot,
            (void *)right,
            (void *)right->handler);
        if (slot->channel->read_back_pressure_enabled) {
            right->window_size -= message->message_data.len;
        }
        return tav_channel_handler_process_read_message(right->handler, right, message);
    }
    struct tav_channel_slot *left = slot->adj_left;
    if (left == NULL || left->handler == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL,
        "id=%p: sending write message of size %zu, from slot %p to slot %p with handler %p.",
        (void *)slot->channel,
        message->message_data.len,
        (void *)slot,
        (void *)left,
        (void *)left->handler);
    return tav_channel_handler_process_write_message(left->handler, left, message);
}

static size_t s_add_saturate(size_t a, size_t b) {
    /* Compares before adding, so the sum cannot wrap: SIZE_MAX - 3 plus 10 gives SIZE_MAX. */
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

/* Passes collected credit from the right end of the chain to the left. Each step adds a slot's
   batch to its window and tells the handler on the left. If that handler grants credit to its own
   slot in turn, the next step of the same walk picks it up. */
static void s_window_update_task(struct tav_channel_task *channel_task, void *arg, enum tav_task_status status) {
    (void)channel_task;
    struct tav_channel *channel = arg;
    /* Cleared even when the task is canceled and before any handler is called, so credit granted
       from here on can schedule a new update. */
    channel->window_update_scheduled = false;
    if (status != TAV_TASK_STATUS_RUN_READY || channel->channel_state >= TAV_CHANNEL_SHUTTING_DOWN) {
        return;
    }
    struct tav_channel_slot *slot = channel->first;
    while (slot != NULL && slot->adj_right != NULL) {
        slot = slot->adj_right;
    }
    while (slot != NULL && slot->adj_left != NULL) {
        struct tav_channel_slot *upstream = slot->adj_left;
        if (upstream->handler != NULL) {
            slot->window_size = s_add_saturate(slot->window_size, slot->current_window_update_batch_size);
            size_t update_size = slot->current_window_update_batch_size;
            /* The batch is emptied before the handler is called, so the same bytes are not granted
               twice. */
            slot->current_window_update_batch_size = 0;
            if (tav_channel_handler_increment_read_window(upstream->handler, upstream, update_size)) {
                TAV_LOGF_ERROR(
                    TAV_LS_IO_CHANNEL,
                    "channel %p: channel update task failed with status %d",
                    (void *)slot->channel,
                    tav_last_error());
                /* A handler that cannot take the credit would leave the flow of reads in doubt, so
                   the whole channel is shut down with its error. */
                tav_channel_shutdown(channel, tav_last_error());
                return;
            }
        }
        slot = slot->adj_left;
    }
}

/* Lets a slot receive `window` more bytes. The amount is only collected here and reaches the
   window in s_window_update_task, so many small grants cost one pass. Without back pressure, or
   once the shutdown has begun, it does nothing and returns success. */
int tav_channel_slot_increment_read_window(struct tav_channel_slot *slot, size_t window) {
    struct tav_channel *channel = slot->channel;
    if (channel->read_back_pressure_enabled && channel->channel_state < TAV_CHANNEL_SHUTTING_DOWN) {
        slot->current_window_update_batch_size = s_add_saturate(slot->current_window_update_batch_size, window);
        /* The flag guards the channel's single update task against being initialised again while
           queued. A slot above the threshold can wait: its batch is kept and goes out with a later
           update. */
        if (!channel->window_update_scheduled && slot->window_size <= channel->window_update_batch_emit_threshold) {
            channel->window_update_scheduled = true;
            tav_channel_task_init(&channel->window_update_task, s_window_update_task, channel, "window update task");
            tav_channel_schedule_task_now(channel, &channel->window_update_task);
        }
    }
    return TAV_OP_SUCCESS;
}

int tav_channel_slot_shutdown(
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int err_code,
    bool free_scarce_resources_immediately) {
    return tav_channel_handler_shutdown(slot->handler, slot, dir, err_code, free_scarce_resources_immediately);
}

/* Starts the write direction at the rightmost slot, with the error code and flag saved when the
   read direction ended. A canceled task does the same, so the shutdown still reaches its end. */
static void s_run_shutdown_write_direction(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct tav_channel *channel = arg;
    struct tav_shutdown_notify_task *notify = &channel->shutdown_notify_task;
    tav_channel_handler_shutdown(
        notify->slot->handler, notify->slot, TAV_CHANNEL_DIR_WRITE, notify->error_code, notify->shutdown_immediately);
}

/* A handler calls this when it has finished one direction, either inside its shutdown function or
   later. The call moves the shutdown on to the next handler; until it comes, the shutdown waits at
   this slot. For slots A and B the order is A read, B read, B write, A write. */
int tav_channel_slot_on_handler_shutdown_complete(
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int err_code,
    bool free_scarce_resources_immediately) {
    struct tav_channel *channel = slot->channel;
    TAV_LOGF_DEBUG(
        TAV_LS_IO_CHANNEL,
        "id=%p: handler %p shutdown in %s dir completed.",
        (void *)channel,
        (void *)slot->handler,
        s_direction_str(dir));
    if (channel->channel_state == TAV_CHANNEL_SHUT_DOWN) {
        return TAV_OP_SUCCESS;
    }
    if (dir == TAV_CHANNEL_DIR_READ) {
        if (slot->adj_right != NULL && slot->adj_right->handler != NULL) {
            return tav_channel_handler_shutdown(
                slot->adj_right->handler, slot->adj_right, dir, err_code, free_scarce_resources_immediately);
        }
        /* The turn from read to write goes through the loop, so long chains never deepen the stack. */
        channel->shutdown_notify_task.slot = slot;
        channel->shutdown_notify_task.shutdown_immediately = free_scarce_resources_immediately;
        channel->shutdown_notify_task.error_code = err_code;
        tav_task_init(
            &channel->shutdown_notify_task.task, s_run_shutdown_write_direction, channel, "channel_shutdown_write");
        tav_event_loop_schedule_task_now(channel->loop, &channel->shutdown_notify_task.task);
        return TAV_OP_SUCCESS;
    }
    if (slot->adj_left != NULL && slot->adj_left->handler != NULL) {
        return tav_channel_handler_shutdown(
            slot->adj_left->handler, slot->adj_left, dir, err_code, free_scarce_resources_immediately);
    }
    /* Only the leftmost slot can end the shutdown, since the write direction finishes there. */
    if (channel->first == slot) {
        s_on_channel_shut_down(channel, err_code);
    }
    return TAV_OP_SUCCESS;
}

/* Tells a handler how many bytes it may send to the right now. SIZE_MAX means no limit, when back
   pressure is off; 0 means there is no slot to receive them. */
size_t tav_channel_slot_downstream_read_window(struct tav_channel_slot *slot) {
    if (!slot->channel->read_back_pressure_enabled) {
        return SIZE_MAX;
    }
    return slot->adj_right != NULL ? slot->adj_right->window_size : 0;
}

size_t tav_channel_slot_upstream_message_overhead(struct tav_channel_slot *slot) {
    return slot->upstream_message_overhead;
}

/* Gets a message with room left for what the handlers on the left will add. With a fragment size
   of 16384 and an overhead of 53 the request is for 16331 bytes, so the finished data still fits
   one fragment. An overhead equal to the fragment size fails too, because no byte of payload would
   be left. */
struct tav_io_message *tav_channel_slot_acquire_max_message_for_write(struct tav_channel_slot *slot) {
    size_t overhead = tav_channel_slot_upstream_message_overhead(slot);
    if (overhead >= g_tav_channel_max_fragment_size) {
        TAV_LOGF_ERROR(
            TAV_LS_IO_CHANNEL, "id=%p: Upstream overhead exceeds channel's max message size.", (void *)slot->channel);
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return NULL;
    }
    return tav_channel_acquire_message_from_pool(
        slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, g_tav_channel_max_fragment_size - overhead);
}

/* ---- handlers ---- */

int tav_channel_handler_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    /* This entry and those called below have to be set in each vtable, as they are called
       unchecked. `trigger_read`, `reset_statistics` and `gather_statistics` may be null and are
       tested by their callers. */
    return handler->vtable->process_read_message(handler, slot, message);
}

int tav_channel_handler_process_write_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    return handler->vtable->process_write_message(handler, slot, message);
}

int tav_channel_handler_increment_read_window(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size) {
    return handler->vtable->increment_read_window(handler, slot, size);
}

int tav_channel_handler_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool free_scarce_resources_immediately) {
    /* The result does not say that the handler is done: that is reported through
       tav_channel_slot_on_handler_shutdown_complete. */
    return handler->vtable->shutdown(handler, slot, dir, error_code, free_scarce_resources_immediately);
}

size_t tav_channel_handler_initial_window_size(struct tav_channel_handler *handler) {
    return handler->vtable->initial_window_size(handler);
}

void tav_channel_handler_destroy(struct tav_channel_handler *handler) {
    /* The handler frees itself. The slot still holds the old pointer, so callers here free the
       slot right afterwards. */
    handler->vtable->destroy(handler);
}
