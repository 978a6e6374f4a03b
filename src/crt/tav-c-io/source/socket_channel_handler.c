/*
 * Joins a socket to a channel: bytes read from the socket travel on as read messages, and write
 * messages from the channel go out through the socket. Reads begin with a readable notification, a
 * scheduled task or a direct trigger and meet in s_do_read, which stays within the downstream
 * window and a cap for one call. A message being written lives until s_on_socket_write_complete
 * frees it. Shutdown raises a flag that stops reading, and for the write direction it ends in a
 * task that drops the socket pointer and reports completion.
 */
#include <tav/io/socket_channel_handler.h>

#include <tav/io/statistics.h>

#include <string.h>

struct socket_handler {
    struct tav_channel_handler handler;
    /* Borrowed: the handler closes it on shutdown but does not free it. NULL once s_close_task has
       run. */
    struct tav_socket *socket;
    struct tav_channel_slot *slot;
    /* Upper limit in bytes for one call of s_do_read; writes are not measured against it. */
    size_t max_rw_size;
    /* A NULL task_fn means that no read task is pending. The storage is reused, so it must not be
       initialised again while queued. */
    struct tav_channel_task read_task_storage;
    struct tav_channel_task shutdown_task_storage;
    struct tav_crt_statistics_socket stats;
    int shutdown_err_code;
    /* Set by s_socket_shutdown for either direction and not cleared again; it ends the read loop
       and blocks new read tasks. */
    bool shutdown_in_progress;
};

#define HANDLER_LOGF(level, handler, fmt, ...)                                                                         \
    TAV_LOGF(level, TAV_LS_IO_SOCKET_HANDLER, "id=%p: " fmt, (void *)(handler), ##__VA_ARGS__)

static int s_socket_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    (void)slot;
    (void)message;
    HANDLER_LOGF(TAV_LL_FATAL, handler, "process_read_message called on socket handler. This should never happen");
    return tav_raise_error(TAV_IO_CHANNEL_ERROR_ERROR_CANT_ACCEPT_INPUT);
}

static void
s_on_socket_write_complete(struct tav_socket *socket, int error_code, size_t amount_written, void *user_data) {
    struct tav_io_message *message = user_data;
    if (message == NULL) {
        return;
    }
    /* Fetched before the release below, since the channel is still needed once the message is
       gone. */
    struct tav_channel *channel = message->owning_channel;
    TAV_LOGF_TRACE(
        TAV_LS_IO_SOCKET_HANDLER,
        "static: write of size %llu, completed on channel %p",
        (unsigned long long)amount_written,
        (void *)channel);
    if (message->on_completion != NULL) {
        message->on_completion(channel, message, error_code, message->user_data);
    }
    /* The back pointer is cleared when the handler lets go of the socket, so a completion arriving
       later skips the statistics instead of reaching a freed handler. */
    if (socket != NULL && socket->handler != NULL) {
        struct socket_handler *socket_handler = socket->handler->impl;
        socket_handler->stats.bytes_written += amount_written;
    }
    tav_mem_release(message->allocator, message);
    if (error_code) {
        tav_channel_shutdown(channel, error_code);
    }
}

/* On an error return the message still belongs to the caller. Once the socket has accepted the
   write, s_on_socket_write_complete releases it. */
static int s_socket_process_write_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    (void)slot;
    struct socket_handler *socket_handler = handler->impl;
    HANDLER_LOGF(TAV_LL_TRACE, handler, "writing message of size %llu", (unsigned long long)message->message_data.len);
    /* The NULL test comes first because s_close_task clears the pointer while the handler may live
       on. */
    if (socket_handler->socket == NULL || !tav_socket_is_open(socket_handler->socket)) {
        return tav_raise_error(TAV_IO_SOCKET_CLOSED);
    }
    struct tav_byte_cursor cursor = tav_byte_cursor_from_buf(&message->message_data);
    return tav_socket_write(socket_handler->socket, &cursor, s_on_socket_write_complete, message);
}

static void s_read_task(struct tav_channel_task *task, void *arg, enum tav_task_status status);

static void s_do_read(struct socket_handler *socket_handler) {
    size_t downstream_window = tav_channel_slot_downstream_read_window(socket_handler->slot);
    /* With a window of 4096 and a cap of 16384 the limit is 4096; with a window of 100000 it is
       16384. */
    size_t max_to_read =
        downstream_window > socket_handler->max_rw_size ? socket_handler->max_rw_size : downstream_window;
    HANDLER_LOGF(
        TAV_LL_TRACE,
        &socket_handler->handler,
        "invoking read. Downstream window %llu, max_to_read %llu",
        (unsigned long long)downstream_window,
        (unsigned long long)max_to_read);
    /* A closed window is back-pressure: the data stays in the socket, and
       s_socket_increment_read_window schedules another attempt when the window opens. */
    if (max_to_read == 0) {
        return;
    }
    size_t total_read = 0;
    size_t read = 0;
    int last_error = 0;
    /* The flag is tested on each pass because sending a message can lead to a shutdown, and
       because a late read may find the socket pointer already NULL. */
    while (total_read < max_to_read && !socket_handler->shutdown_in_progress) {
        /* If the limit is 16384 and the first read gave 4000 bytes, the next message is requested
           for 12384. */
        size_t iter_max_read = max_to_read - total_read;
        struct tav_io_message *message = tav_channel_acquire_message_from_pool(
            socket_handler->slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, iter_max_read);
        if (message == NULL) {
            last_error = tav_last_error();
            break;
        }
        /* Failure includes the ordinary would-block case. The message has not been sent, so it is
           still owned here and must be released. */
        if (tav_socket_read(socket_handler->socket, &message->message_data, &read)) {
            last_error = tav_last_error();
            tav_mem_release(message->allocator, message);
            break;
        }
        total_read += read;
        HANDLER_LOGF(TAV_LL_TRACE, &socket_handler->handler, "read %llu from socket", (unsigned long long)read);
        if (tav_channel_slot_send_message(socket_handler->slot, message, TAV_CHANNEL_DIR_READ)) {
            last_error = tav_last_error();
            tav_mem_release(message->allocator, message);
            break;
        }
    }
    HANDLER_LOGF(
        TAV_LL_TRACE, &socket_handler->handler, "total read on this tick %llu", (unsigned long long)total_read);
    socket_handler->stats.bytes_read += total_read;

    /* A short total means the loop stopped early. Would-block just waits for the next
       notification, and a shutdown already under way is not started again. */
    if (total_read < max_to_read) {
        if (last_error != TAV_IO_READ_WOULD_BLOCK && !socket_handler->shutdown_in_progress) {
            tav_channel_shutdown(socket_handler->slot->channel, last_error);
        }
        HANDLER_LOGF(
            TAV_LL_TRACE,
            &socket_handler->handler,
            "out of data to read on socket. Waiting on event-loop notification.");
        return;
    }
    /* Applies when the cap was used up, not a smaller window: 16384 bytes read under a cap of
       16384 queue another read, while 4096 under a 4096 window wait for a window increment. An
       increment during the loop may have queued the task already, hence the task_fn test. */
    if (total_read == socket_handler->max_rw_size && !socket_handler->shutdown_in_progress &&
        socket_handler->read_task_storage.task_fn == NULL) {
        HANDLER_LOGF(
            TAV_LL_TRACE,
            &socket_handler->handler,
            "more data is pending read, but we've exceeded the max read on this tick. Scheduling a task to read on "
            "next tick.");
        tav_channel_task_init(
            &socket_handler->read_task_storage, s_read_task, socket_handler, "socket_handler_re_read");
        tav_channel_schedule_task_now(socket_handler->slot->channel, &socket_handler->read_task_storage);
    }
}

static void s_on_readable_notification(struct tav_socket *socket, int error_code, void *user_data) {
    (void)socket;
    struct socket_handler *socket_handler = user_data;
    HANDLER_LOGF(TAV_LL_TRACE, &socket_handler->handler, "socket is now readable");
    /* Data sent before a close is still delivered. */
    s_do_read(socket_handler);
    if (error_code && !socket_handler->shutdown_in_progress) {
        tav_channel_shutdown(socket_handler->slot->channel, error_code);
    }
}

static void s_read_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    /* Cleared before the read, because s_do_read takes NULL as leave to queue this same storage
       again. A cancelled task clears it too. */
    task->task_fn = NULL;
    task->arg = NULL;
    if (status == TAV_TASK_STATUS_RUN_READY) {
        s_do_read(arg);
    }
}

/* The size is unused because s_do_read asks the slot for the current window. Going through a task
   keeps an increment made while s_do_read is sending from starting a second loop inside the first. */
static int
s_socket_increment_read_window(struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size) {
    (void)size;
    struct socket_handler *socket_handler = handler->impl;
    if (!socket_handler->shutdown_in_progress && socket_handler->read_task_storage.task_fn == NULL) {
        HANDLER_LOGF(
            TAV_LL_TRACE,
            handler,
            "increment read window message received, scheduling task for another read operation.");
        tav_channel_task_init(
            &socket_handler->read_task_storage, s_read_task, socket_handler, "socket_handler_read_on_window_increment");
        tav_channel_schedule_task_now(slot->channel, &socket_handler->read_task_storage);
    }
    return TAV_OP_SUCCESS;
}

/* Second half of the write shutdown. Completion is reported for a cancelled task too, since the
   write direction would otherwise not finish. */
static void s_close_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct tav_channel_handler *handler = arg;
    struct socket_handler *socket_handler = handler->impl;
    /* The bootstrap frees the socket once the channel has shut down, while a holder may keep the
     * channel (and this handler) alive longer: let go of the socket now. */
    if (socket_handler->socket != NULL) {
        if (socket_handler->socket->handler == handler) {
            socket_handler->socket->handler = NULL;
        }
        socket_handler->socket = NULL;
    }
    tav_channel_slot_on_handler_shutdown_complete(
        socket_handler->slot, TAV_CHANNEL_DIR_WRITE, socket_handler->shutdown_err_code, false);
}

static int s_socket_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool free_scarce_resource_immediately) {
    struct socket_handler *socket_handler = handler->impl;
    /* Raised first, so that a read loop further up the stack or a task already queued stops before
       it touches a closed socket. */
    socket_handler->shutdown_in_progress = true;
    if (dir == TAV_CHANNEL_DIR_READ) {
        HANDLER_LOGF(TAV_LL_TRACE, handler, "shutting down read direction with error_code %d", error_code);
        int close_error = 0;
        /* The read direction closes the socket only when told to free it at once; otherwise it
           stays open until the write direction shuts down. */
        if (free_scarce_resource_immediately && tav_socket_is_open(socket_handler->socket)) {
            if (tav_socket_close(socket_handler->socket)) {
                /* Kept in a local because the completion call below may change the last error. */
                close_error = tav_last_error();
            }
        }
        /* The shutdown goes on whatever the close gave: without the completion the channel stalls. */
        int result =
            tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, free_scarce_resource_immediately);
        if (close_error != 0) {
            HANDLER_LOGF(TAV_LL_ERROR, handler, "closing the socket failed with error %d", close_error);
            return tav_raise_error(close_error);
        }
        return result;
    }
    HANDLER_LOGF(TAV_LL_TRACE, handler, "shutting down write direction with error_code %d", error_code);
    if (tav_socket_is_open(socket_handler->socket)) {
        tav_socket_close(socket_handler->socket);
    }
    /* Stored before scheduling, as s_close_task reports it. Success from here means that the task
       is queued, not that the shutdown is complete. */
    socket_handler->shutdown_err_code = error_code;
    tav_channel_task_init(&socket_handler->shutdown_task_storage, s_close_task, handler, "socket_handler_close");
    tav_channel_schedule_task_now(slot->channel, &socket_handler->shutdown_task_storage);
    return TAV_OP_SUCCESS;
}

static size_t s_message_overhead(struct tav_channel_handler *handler) {
    (void)handler;
    return 0;
}

/* No limit is set here; s_do_read bounds each read by the downstream window and max_rw_size. */
static size_t s_socket_initial_window_size(struct tav_channel_handler *handler) {
    (void)handler;
    return SIZE_MAX;
}

static void s_socket_destroy(struct tav_channel_handler *handler) {
    if (handler != NULL) {
        struct socket_handler *socket_handler = handler->impl;
        /* Still true when the handler is destroyed without its close task having run; the socket
           must not keep a pointer to freed memory. */
        if (socket_handler->socket != NULL && socket_handler->socket->handler == handler) {
            socket_handler->socket->handler = NULL;
        }
        tav_crt_statistics_socket_cleanup(&socket_handler->stats);
        tav_mem_release(handler->alloc, socket_handler);
    }
}

static void s_reset_statistics(struct tav_channel_handler *handler) {
    struct socket_handler *socket_handler = handler->impl;
    tav_crt_statistics_socket_reset(&socket_handler->stats);
}

static void s_gather_statistics(struct tav_channel_handler *handler, struct tav_array_list *stats_list) {
    struct socket_handler *socket_handler = handler->impl;
    /* The list receives a pointer to the live counters, not a copy, so the entry is valid only
       while this handler exists. */
    void *stats_base = &socket_handler->stats;
    tav_array_list_push_back(stats_list, &stats_base);
}

static void s_trigger_read(struct tav_channel_handler *handler) {
    s_do_read(handler->impl);
}

static struct tav_channel_handler_vtable s_vtable = {
    .process_read_message = s_socket_process_read_message,
    .process_write_message = s_socket_process_write_message,
    .increment_read_window = s_socket_increment_read_window,
    .shutdown = s_socket_shutdown,
    .initial_window_size = s_socket_initial_window_size,
    .message_overhead = s_message_overhead,
    .destroy = s_socket_destroy,
    .reset_statistics = s_reset_statistics,
    .gather_statistics = s_gather_statistics,
    .trigger_read = s_trigger_read,
};

struct tav_channel_handler *tav_socket_handler_new(
    struct tav_allocator *allocator, struct tav_socket *socket, struct tav_channel_slot *slot, size_t max_read_size) {
    struct socket_handler *impl = tav_mem_calloc(allocator, 1, sizeof(struct socket_handler));
    if (impl == NULL) {
        return NULL;
    }
    impl->socket = socket;
    impl->slot = slot;
    impl->max_rw_size = max_read_size;
    tav_crt_statistics_socket_init(&impl->stats);
    impl->handler.alloc = allocator;
    impl->handler.impl = impl;
    impl->handler.vtable = &s_vtable;
    impl->handler.slot = slot;
    HANDLER_LOGF(
        TAV_LL_DEBUG,
        &impl->handler,
        "Socket handler created with max_read_size of %llu",
        (unsigned long long)max_read_size);
    /* The callback gets impl as its argument, so the fields it uses are filled in before
       subscribing. The socket learns of the handler only after success, which leaves no stale
       pointer on failure. */
    if (tav_socket_subscribe_to_readable_events(socket, s_on_readable_notification, impl)) {
        tav_mem_release(allocator, impl);
        return NULL;
    }
    socket->handler = &impl->handler;
    return &impl->handler;
}

/* Gives NULL after s_close_task has run. */
const struct tav_socket *tav_socket_handler_get_socket(const struct tav_channel_handler *handler) {
    const struct socket_handler *socket_handler = handler->impl;
    return socket_handler->socket;
}
