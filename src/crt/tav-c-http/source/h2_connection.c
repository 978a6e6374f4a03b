/*
 * Drives one HTTP/2 connection as a channel handler: bytes read go through the decoder, whose
 * callbacks update streams, settings, pings and flow-control windows and queue frames in reply.
 * User calls that need the channel's thread append to lists in synced_data under the lock and
 * schedule a single cross-thread task, which moves the work into thread_data. The writer empties
 * the control-frame queue first, then lets streams take turns at DATA, and waits for one message
 * to leave before filling the next. Shutdown starts with the read direction, which queues a
 * GOAWAY, and ends with the write direction, which completes whatever is left.
 */
#include <tav/http/private/h2_connection.h>
#include <tav/http/private/h2_stream.h>

#include <tav/common/array_list.h>
#include <tav/common/clock.h>
#include <tav/io/event_loop.h>

#include <inttypes.h>
#include <string.h>

/* The format needs at least one argument, because __VA_ARGS__ follows a comma. Plain text goes
   through CONN_LOG or a "%s" format. */
#define CONN_LOGF(level, conn, fmt, ...)                                                                               \
    TAV_LOGF_##level(TAV_LS_HTTP_CONNECTION, "id=%p: " fmt, (void *)(conn), __VA_ARGS__)
/* The text is an argument of "%s", not a format, so a percent sign in it prints as it is. */
#define CONN_LOG(level, conn, text) TAV_LOGF_##level(TAV_LS_HTTP_CONNECTION, "id=%p: %s", (void *)(conn), text)
/* Evaluates the stream argument several times, so pass a plain variable. It reads the stream's id,
   connection and state, which means the stream must still be alive: s_stream_complete logs before
   it gives up its reference. */
#define STREAM_LOGF(level, stream, fmt, ...)                                                                           \
    TAV_LOGF_##level(                                                                                                  \
        TAV_LS_HTTP_STREAM,                                                                                            \
        "id=%u connection=%p state=%s: " fmt,                                                                          \
        (stream)->base.id,                                                                                             \
        (void *)(stream)->base.owning_connection,                                                                      \
        tav_h2_stream_state_to_str(tav_h2_stream_get_state(stream)),                                                   \
        __VA_ARGS__)
#define STREAM_LOG(level, stream, text) STREAM_LOGF(level, stream, "%s", text)

/* No GOAWAY received or sent yet (thread data). */
#define S_NO_GOAWAY_LAST_STREAM_ID TAV_H2_STREAM_ID_MAX
/* No GOAWAY yet (synced data, as user queries see it). */
#define S_SYNCED_NO_GOAWAY 0x80000000u

static const struct tav_http_connection_vtable s_h2_connection_vtable;
static const struct tav_h2_decoder_vtable s_h2_decoder_vtable;

static void s_stream_complete(struct tav_h2_connection *connection, struct tav_h2_stream *stream, int error_code);
static void s_send_goaway(
    struct tav_h2_connection *connection,
    uint32_t h2_error_code,
    bool allow_more_streams,
    const struct tav_byte_cursor *optional_debug_data);
/* Declared early because the write-error path and the writer can both finish a shutdown that has
   been waiting for them. */
static void s_finish_shutdown(struct tav_h2_connection *connection);

/* The cast moves no pointer, so base has to stay the first member of struct tav_h2_connection. The
   vtable functions further down cast the same way and depend on the same layout. */
struct tav_h2_connection *tav_h2_connection_from_base(struct tav_http_connection *base) {
    return (struct tav_h2_connection *)base;
}

/* Guards synced_data and base.next_stream_id; thread_data is used without it and belongs to the
   channel's thread. A failed lock aborts, since no caller could go on without it. User callbacks
   are run with the lock released, because they may call back into functions that take it. */
void tav_h2_connection_lock(struct tav_h2_connection *connection) {
    int err = tav_mutex_lock(&connection->lock);
    TAV_FATAL_ASSERT(!err);
}

void tav_h2_connection_unlock(struct tav_h2_connection *connection) {
    int err = tav_mutex_unlock(&connection->lock);
    TAV_FATAL_ASSERT(!err);
}

/* The map and the cache use the id itself, stored in a pointer, as their key: id 5 becomes the
   pointer value 5. Keys therefore need no allocation and no destructor, and tav_ptr_eq compares
   ids. */
static void *s_id_key(uint32_t stream_id) {
    return (void *)(uintptr_t)stream_id;
}

/* From 5,000,000 to 8,000,000 ns gives 3 ms. When the end is not after the start the result is 0,
   as the unsigned difference would otherwise wrap to a huge number. */
static uint64_t s_ms_between(uint64_t from_ns, uint64_t to_ns) {
    if (to_ns <= from_ns) {
        return 0;
    }
    return tav_timestamp_convert(to_ns - from_ns, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_MILLIS, NULL);
}

/* ---- pending records -------------------------------------------------------------------------- */

static struct tav_h2_pending_settings *s_new_pending_settings(
    struct tav_allocator *alloc,
    const struct tav_http2_setting *settings_array,
    size_t num_settings,
    tav_http2_on_change_settings_complete_fn *on_completed,
    void *user_data) {
    /* One block holds the record and, directly behind it, its own copy of the settings. A single
       release frees both, and the caller's array may disappear once the call returns. With two
       settings the block is the record plus two entries, and settings_array points just past the
       record. */
    struct tav_h2_pending_settings *pending = tav_mem_calloc(
        alloc, 1, sizeof(struct tav_h2_pending_settings) + num_settings * sizeof(struct tav_http2_setting));
    if (!pending) {
        return NULL;
    }
    pending->settings_array = (struct tav_http2_setting *)(pending + 1);
    /* An empty list may come with a null array, which s_connection_change_settings accepts, and
       memcpy must not be given a null pointer even for zero bytes. */
    if (num_settings) {
        memcpy(pending->settings_array, settings_array, num_settings * sizeof(struct tav_http2_setting));
    }
    pending->num_settings = num_settings;
    pending->on_completed = on_completed;
    pending->user_data = user_data;
    return pending;
}

/* Each record is unlinked before its callback runs and released after it, so a callback that
   reaches the connection never finds a half-finished record in the list. The list is empty on
   return. Used at shutdown, with the lock not held. */
static void
s_complete_pending_settings_list(struct tav_h2_connection *connection, struct tav_ilist *list, int error_code) {
    while (!tav_ilist_empty(list)) {
        struct tav_h2_pending_settings *pending =
            TAV_CONTAINER_OF(tav_ilist_pop_front(list), struct tav_h2_pending_settings, node);
        if (pending->on_completed) {
            pending->on_completed(&connection->base, error_code, pending->user_data);
        }
        tav_mem_release(connection->base.alloc, pending);
    }
}

/* Works like the settings version. The round trip time is reported as 0, because no ACK came to
   measure it by. */
static void s_complete_pending_ping_list(struct tav_h2_connection *connection, struct tav_ilist *list, int error_code) {
    while (!tav_ilist_empty(list)) {
        struct tav_h2_pending_ping *pending =
            TAV_CONTAINER_OF(tav_ilist_pop_front(list), struct tav_h2_pending_ping, node);
        if (pending->on_completed) {
            pending->on_completed(&connection->base, 0, error_code, pending->user_data);
        }
        tav_mem_release(connection->base.alloc, pending);
    }
}

/* Tells nobody about the frames it drops. Whoever waits for a SETTINGS or PING among them hears
   through the matching pending record, which is completed separately. */
static void s_destroy_frame_list(struct tav_ilist *list) {
    while (!tav_ilist_empty(list)) {
        struct tav_h2_frame *frame = TAV_CONTAINER_OF(tav_ilist_pop_front(list), struct tav_h2_frame, node);
        tav_h2_frame_destroy(frame);
    }
}

/* ---- stopping --------------------------------------------------------------------------------- */

static void s_mark_closed_locked(struct tav_h2_connection *connection) {
    /* The caller holds the lock. The two fields change together: is_open gates settings, pings,
       GOAWAYs and window updates, while new_stream_error_code gates new streams and is the error
       that activation reports. An earlier code, such as TAV_ERROR_HTTP_GOAWAY_RECEIVED, is
       overwritten. */
    connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    connection->synced_data.is_open = false;
}

/* Turns user calls away first and then asks the channel to shut down, which comes back through
   s_handler_shutdown for each direction. The lock is released before calling the channel, as that
   handler takes the same lock. */
static void s_stop_and_shutdown_channel(struct tav_h2_connection *connection, int error_code) {
    tav_h2_connection_lock(connection);
    s_mark_closed_locked(connection);
    tav_h2_connection_unlock(connection);
    CONN_LOGF(
        INFO, connection, "Shutting down connection with error code %d (%s).", error_code, tav_error_name(error_code));
    tav_channel_shutdown(connection->base.channel_slot->channel, error_code);
}

/* Common end for failures on the sending side: a write that failed, a message that could not be
   had, or a frame that could not be created. What it does depends on whether the channel is
   already waiting for this handler to finish its write direction. */
void tav_h2_connection_shutdown_due_to_write_err(struct tav_h2_connection *connection, int error_code) {
    /* A code of 0 would pass for an orderly close later on: s_handler_shutdown turns 0 into a
       GOAWAY with NO_ERROR. */
    if (!error_code) {
        error_code = TAV_ERROR_UNKNOWN;
    }
    /* The channel has already asked for the write side to finish and is waiting for the last
       frames to leave. After this failure no write completion will come to end that wait, so the
       shutdown is completed here instead of being requested again. */
    if (connection->thread_data.channel_shutdown_waiting_for_goaway_to_be_written) {
        s_finish_shutdown(connection);
        return;
    }
    /* From now on s_write_outgoing_frames returns at once. It is set before the channel shutdown
       starts, so that the GOAWAY queued by the read-side shutdown is not tried on a writer that
       has failed. */
    connection->thread_data.is_writing_stopped = true;
    s_stop_and_shutdown_channel(connection, error_code);
}

/* ---- outgoing frames -------------------------------------------------------------------------- */

void tav_h2_connection_enqueue_outgoing_frame(struct tav_h2_connection *connection, struct tav_h2_frame *frame) {
    /* Keeps high-priority frames ahead of normal ones, in order of arrival within each group, with
       the frame being encoded left where it is. Take a queue of A (current, normal), H1 (high) and
       N (normal): a new high-priority frame passes A and H1, stops at N and goes in before it,
       giving A, H1, new, N. */
    struct tav_ilist *queue = &connection->thread_data.outgoing_frames_queue;
    if (frame->high_priority) {
        struct tav_ilist_node *iter = tav_ilist_begin(queue);
        while (iter != tav_ilist_end(queue)) {
            struct tav_h2_frame *queued = TAV_CONTAINER_OF(iter, struct tav_h2_frame, node);
            /* The current frame may be partly written, for instance a header block that goes on in
               CONTINUATION frames. HTTP/2 allows no other frame in between, so it is passed over
               whatever its priority. */
            if (queued != connection->thread_data.current_outgoing_frame && !queued->high_priority) {
                break;
            }
            iter = iter->next;
        }
        /* If no normal frame was found, iter is the end node and this amounts to an append. */
        tav_ilist_insert_before(iter, &frame->node);
    } else {
        tav_ilist_push_back(queue, &frame->node);
    }
}

static void s_write_outgoing_frames(struct tav_h2_connection *connection, bool first_try);

/* Brings the writer back after a finished write or a round that produced nothing. When the channel
   cancels the task, the active flag is cleared so that s_handler_shutdown does not wait for a
   writer that will not run again. */
static void s_outgoing_frames_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h2_connection *connection = arg;
    if (status != TAV_TASK_STATUS_RUN_READY) {
        connection->thread_data.is_outgoing_frames_task_active = false;
        return;
    }
    s_write_outgoing_frames(connection, false);
}

/* Paces the writer: the next message is built after the previous one has left. The active flag
   stays set in between, so frames queued meanwhile are picked up by the rescheduled task and no
   second writer starts. */
static void s_on_channel_write_complete(
    struct tav_channel *channel, struct tav_io_message *message, int err_code, void *user_data) {
    (void)message;
    struct tav_h2_connection *connection = user_data;
    if (err_code) {
        CONN_LOGF(ERROR, connection, "Message did not write to network, error %s", tav_error_name(err_code));
        /* Cleared before the shutdown call, since s_handler_shutdown reads it to decide whether
           waiting for the writer makes sense. */
        connection->thread_data.is_outgoing_frames_task_active = false;
        tav_h2_connection_shutdown_due_to_write_err(connection, err_code);
        return;
    }
    CONN_LOG(TRACE, connection, "Message finished writing to network. Rescheduling outgoing frame task");
    /* Going through the task rather than calling the writer directly keeps the writer from
       recursing through its own completion callback. */
    tav_channel_schedule_task_now(channel, &connection->outgoing_frames_task);
}

/* Writer failure: the task stops, the message goes back, the connection shuts down. */
static void s_writer_fail(struct tav_h2_connection *connection, struct tav_io_message *msg, int error_code) {
    /* msg is null when acquiring it was the thing that failed. In the other cases the channel has
       not taken it over, so it still has to be released here. */
    if (msg) {
        tav_mem_release(msg->allocator, msg);
    }
    connection->thread_data.is_outgoing_frames_task_active = false;
    tav_h2_connection_shutdown_due_to_write_err(connection, error_code);
}

/* Control frames into the message; false on a failure that has shut the connection down. */
static bool s_encode_control_frames(struct tav_h2_connection *connection, struct tav_io_message *msg) {
    /* The front frame stays in the queue until the encoder reports it complete. One that does not
       fit leaves current_outgoing_frame set, and the next message goes on with the same frame
       where this one stopped. */
    struct tav_ilist *queue = &connection->thread_data.outgoing_frames_queue;
    struct tav_byte_buf *output = &msg->message_data;
    while (!tav_ilist_empty(queue)) {
        struct tav_h2_frame *frame = TAV_CONTAINER_OF(tav_ilist_front(queue), struct tav_h2_frame, node);
        connection->thread_data.current_outgoing_frame = frame;
        bool complete = false;
        if (tav_h2_encode_frame(&connection->thread_data.encoder, frame, output, &complete)) {
            /* Saved before logging, because later calls may replace the last error. The failed
               frame remains queued and is freed by s_handler_destroy. */
            int err = tav_last_error();
            CONN_LOGF(
                ERROR,
                connection,
                "Error encoding frame: type=%s stream=%u error=%s",
                tav_h2_frame_type_to_str(frame->type),
                frame->stream_id,
                tav_error_name(err));
            s_writer_fail(connection, msg, err);
            return false;
        }
        if (complete) {
            /* current_outgoing_frame is cleared along with the frame, otherwise
               tav_h2_connection_enqueue_outgoing_frame would compare queue entries with memory
               that has been freed. */
            tav_ilist_remove(&frame->node);
            tav_h2_frame_destroy(frame);
            connection->thread_data.current_outgoing_frame = NULL;
            continue;
        }
        /* With something in the message it is worth sending, and the rest follows in the next one.
           An empty message that still cannot take any part of the frame is different: trying again
           would make no progress, so that case is treated as an error below. */
        if (output->len > 0) {
            TAV_LOGF_TRACE(
                TAV_LS_HTTP_CONNECTION, "Outgoing frames task filled message, and has more frames to send later");
            break;
        }
        CONN_LOGF(
            ERROR,
            connection,
            "Message is too small for encoder. frame-type=%s stream=%u available-space=%zu",
            tav_h2_frame_type_to_str(frame->type),
            frame->stream_id,
            output->capacity - output->len);
        s_writer_fail(connection, msg, TAV_ERROR_INVALID_STATE);
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return false;
    }
    return true;
}

/* DATA frames round-robin; false on a failure that has shut the connection down. */
static bool s_encode_data_frames(struct tav_h2_connection *connection, struct tav_io_message *msg) {
    /* Each turn takes the front stream, lets it encode and files it by the status it returns. A
       finished stream leaves the list and an ongoing one goes to the back, so with A, B and C
       ready the order is A, B, C, A and so on, until the message is full or the window is too
       small. */
    struct tav_ilist *outgoing = &connection->thread_data.outgoing_streams_list;
    struct tav_byte_buf *output = &msg->message_data;
    /* Holds streams whose body had nothing to give in this pass. Put straight back into outgoing
       they would be picked again by the same loop, which would not end if every stream were in
       that state. */
    struct tav_ilist stalled_this_pass;
    tav_ilist_init(&stalled_this_pass);
    int error_code = 0;

    while (!tav_ilist_empty(outgoing)) {
        /* The limit is TAV_H2_MIN_WINDOW_SIZE rather than zero, so a small remainder of the window
           is left unused. The streams stay in outgoing and go on once a WINDOW_UPDATE for stream 0
           has raised the window. */
        if (connection->thread_data.window_size_peer <= TAV_H2_MIN_WINDOW_SIZE) {
            CONN_LOGF(
                DEBUG,
                connection,
                "Peer connection's flow-control window is too small now %zu. Connection will stop sending DATA until "
                "WINDOW_UPDATE is "
                "received.",
                connection->thread_data.window_size_peer);
            break;
        }
        /* Another DATA frame needs room for its prefix and more than 8 bytes after it. With less
           than that the remaining streams wait for the next message. */
        if (output->capacity - output->len <= TAV_H2_FRAME_PREFIX_SIZE + 8) {
            TAV_LOGF_TRACE(
                TAV_LS_HTTP_CONNECTION, "Outgoing frames task filled message, and has more frames to send later");
            break;
        }
        struct tav_h2_stream *stream = TAV_CONTAINER_OF(tav_ilist_pop_front(outgoing), struct tav_h2_stream, node);
        /* While it encodes, the stream is in no list. The links are set to null because
           s_stream_complete tests them to find out whether there is a list to take the stream
           from. */
        stream->node.next = NULL;
        stream->node.prev = NULL;
        /* Taken beforehand so that the error log below does not have to read the stream after the
           encode call. */
        const uint32_t stream_id = stream->base.id;
        int status = TAV_H2_DATA_ENCODE_COMPLETE;
        if (tav_h2_stream_encode_data_frame(stream, &connection->thread_data.encoder, output, &status)) {
            error_code = tav_last_error();
            CONN_LOGF(
                ERROR,
                connection,
                "Connection error while encoding DATA on stream %u, %s",
                stream_id,
                tav_error_name(error_code));
            break;
        }
        switch (status) {
            case TAV_H2_DATA_ENCODE_COMPLETE:
                break;
            case TAV_H2_DATA_ENCODE_ONGOING:
                tav_ilist_push_back(outgoing, &stream->node);
                break;
            case TAV_H2_DATA_ENCODE_ONGOING_BODY_STREAM_STALLED:
                tav_ilist_push_back(&stalled_this_pass, &stream->node);
                break;
            case TAV_H2_DATA_ENCODE_ONGOING_WAITING_FOR_WRITES:
                /* Nothing in this loop looks at waiting_streams_list, so the stream is out of the
                   rotation until it is moved back. The flag records which list it is in. */
                stream->thread_data.waiting_for_writes = true;
                tav_ilist_push_back(&connection->thread_data.waiting_streams_list, &stream->node);
                break;
            case TAV_H2_DATA_ENCODE_ONGOING_WINDOW_STALLED:
                /* Just this stream's own window is used up, so the others carry on. It returns to
                   outgoing through a WINDOW_UPDATE for the stream or through a larger
                   SETTINGS_INITIAL_WINDOW_SIZE from the peer. */
                tav_ilist_push_back(&connection->thread_data.stalled_window_streams_list, &stream->node);
                STREAM_LOG(
                    DEBUG,
                    stream,
                    "Peer stream's flow-control window is too small. Data frames on this stream will not be sent until "
                    "WINDOW_UPDATE. ");
                break;
            default:
                CONN_LOG(ERROR, connection, "Data encode status is invalid.");
                error_code = TAV_ERROR_INVALID_STATE;
                break;
        }
        if (error_code) {
            break;
        }
    }

    /* Done on the error path as well: the parked streams are linked to a list head that lives on
       this function's stack and must not stay there after it returns. */
    tav_ilist_move_all_back(outgoing, &stalled_this_pass);

    if (error_code) {
        tav_raise_error(error_code);
        s_writer_fail(connection, msg, error_code);
        return false;
    }

    if (tav_ilist_empty(outgoing)) {
        uint64_t now = 0;
        if (connection->thread_data.outgoing_timestamp_ns != 0 &&
            tav_channel_current_clock_time(connection->base.channel_slot->channel, &now) == 0) {
            if (now > connection->thread_data.outgoing_timestamp_ns) {
                connection->thread_data.stats.pending_outgoing_stream_ms +=
                    s_ms_between(connection->thread_data.outgoing_timestamp_ns, now);
            } else {
                connection->thread_data.stats.pending_outgoing_stream_ms = 0;
            }
        }
    }
    return true;
}

/* One round of the writer: give up if there is nothing to send, otherwise fill one message and
   send it. Once past the stopped check, a round either clears the active flag or leaves it set
   with a follow-up on the way, which is a write completion or a rescheduled task. Keep to that
   when changing it, or the writer stalls. */
static void s_write_outgoing_frames(struct tav_h2_connection *connection, bool first_try) {
    if (connection->thread_data.is_writing_stopped) {
        return;
    }
    /* While a shutdown waits for the GOAWAY to leave, DATA is held back and control frames alone
       go out. A long request body could otherwise delay the shutdown for as long as it lasts. */
    const bool may_write_data = connection->thread_data.window_size_peer > TAV_H2_MIN_WINDOW_SIZE &&
                                !connection->thread_data.channel_shutdown_waiting_for_goaway_to_be_written;
    const bool has_control_frames = !tav_ilist_empty(&connection->thread_data.outgoing_frames_queue);
    const bool has_data_frames = !tav_ilist_empty(&connection->thread_data.outgoing_streams_list);
    /* DATA that the window does not allow counts as nothing to send. The writer stops here and is
       started again by tav_h2_try_write_outgoing_frames, for example at the end of each read
       message, which is when a received WINDOW_UPDATE takes effect. */
    if (!has_control_frames && (!has_data_frames || !may_write_data)) {
        if (!first_try) {
            CONN_LOGF(
                TRACE,
                connection,
                "Outgoing frames task stopped. has_control_frames:%d has_data_frames:%d may_write_data_frames:%d",
                has_control_frames,
                has_data_frames,
                may_write_data);
        }
        connection->thread_data.is_outgoing_frames_task_active = false;
        /* The control queue is empty, so the GOAWAY that the shutdown was waiting for has been
           written, and the write direction can be finished. */
        if (connection->thread_data.channel_shutdown_waiting_for_goaway_to_be_written) {
            s_finish_shutdown(connection);
        }
        return;
    }

    struct tav_io_message *msg = tav_channel_slot_acquire_max_message_for_write(connection->base.channel_slot);
    if (!msg) {
        int err = tav_last_error();
        CONN_LOG(ERROR, connection, "Failed to acquire message from pool, closing connection.");
        s_writer_fail(connection, NULL, err);
        return;
    }
    msg->on_completion = s_on_channel_write_complete;
    msg->user_data = connection;
    CONN_LOGF(
        TRACE,
        connection,
        "Outgoing frames task acquired message with %zu bytes available",
        msg->message_data.capacity - msg->message_data.len);

    if (!s_encode_control_frames(connection, msg)) {
        return;
    }
    /* DATA has to wait for an empty control queue. This also keeps it from landing inside a header
       block that did not fit into the message and is still unfinished. */
    if (tav_ilist_empty(&connection->thread_data.outgoing_frames_queue) && may_write_data) {
        if (!s_encode_data_frames(connection, msg)) {
            return;
        }
    }

    /* Happens when the streams that were tried had no bytes ready. The message goes back unused,
       the active flag stays set, and the task asks the streams again on its next run. */
    if (msg->message_data.len == 0) {
        CONN_LOG(WARN, connection, "Outgoing frames task sent no data, will try again next tick.");
        tav_mem_release(msg->allocator, msg);
        tav_channel_schedule_task_now(connection->base.channel_slot->channel, &connection->outgoing_frames_task);
        return;
    }
    CONN_LOGF(TRACE, connection, "Outgoing frames task sending message of size %zu", msg->message_data.len);
    /* After a successful send the message belongs to the channel, and s_on_channel_write_complete
       takes the next step. If sending fails it is still owned here, which is why it is passed to
       s_writer_fail. */
    if (tav_channel_slot_send_message(connection->base.channel_slot, msg, TAV_CHANNEL_DIR_WRITE)) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Failed to send channel message: %s. Closing connection.", tav_error_name(err));
        s_writer_fail(connection, msg, err);
    }
}

/* Call this on the channel's thread after queuing frames; the first round runs directly on the
   caller's stack. If the writer is already active there is nothing to do, since it will reach the
   new frames by itself. */
void tav_h2_try_write_outgoing_frames(struct tav_h2_connection *connection) {
    if (connection->thread_data.is_outgoing_frames_task_active) {
        return;
    }
    /* Set before the round, which clears it again when there is nothing to send. On a stopped
       writer the round returns early and the flag stays set, so is_writing_stopped has to be
       tested separately, as s_handler_shutdown does. */
    connection->thread_data.is_outgoing_frames_task_active = true;
    s_write_outgoing_frames(connection, true);
}

/* ---- streams leaving the connection ----------------------------------------------------------- */

static void s_stream_complete(struct tav_h2_connection *connection, struct tav_h2_stream *stream, int error_code) {
    /* Takes a stream off the connection, whether it was active, still pending or turned down on
       activation: out of the map and its list, then told the result, then the connection's
       reference is released. A caller without a reference of its own must not touch the stream
       afterwards. */
    if (error_code) {
        STREAM_LOGF(ERROR, stream, "Stream completed with error %d (%s).", error_code, tav_error_name(error_code));
    } else if (stream->base.client_data) {
        STREAM_LOGF(
            DEBUG,
            stream,
            "Client stream complete, response status %d (%s)",
            stream->base.client_data->response_status,
            tav_http_status_text(stream->base.client_data->response_status));
    } else {
        STREAM_LOG(DEBUG, stream, "Server stream complete");
    }

    /* Tells a stream that was active from one that never got into the map. Only the former can end
       the active period measured below. */
    int was_present = 0;
    tav_hash_table_remove(&connection->thread_data.active_streams_map, s_id_key(stream->base.id), NULL, &was_present);
    if (tav_ilist_node_is_linked(&stream->node)) {
        tav_ilist_remove(&stream->node);
        stream->node.next = NULL;
        stream->node.prev = NULL;
    }
    /* The last active stream has gone, so the time since incoming_timestamp_ns is added to the
       total: from 2,000,000 to 7,000,000 ns adds 5 ms. A timestamp of 0 means that no period is
       running; the cross-thread task starts a new one with the next first stream. */
    if (was_present && tav_hash_table_get_entry_count(&connection->thread_data.active_streams_map) == 0 &&
        connection->thread_data.incoming_timestamp_ns != 0) {
        uint64_t now = 0;
        if (tav_channel_current_clock_time(connection->base.channel_slot->channel, &now) == 0) {
            if (now > connection->thread_data.incoming_timestamp_ns) {
                connection->thread_data.stats.pending_incoming_stream_ms +=
                    s_ms_between(connection->thread_data.incoming_timestamp_ns, now);
            } else {
                connection->thread_data.stats.pending_incoming_stream_ms = 0;
            }
        }
        connection->thread_data.stats.was_inactive = true;
        connection->thread_data.incoming_timestamp_ns = 0;
    }

    /* The stream learns of its end after the map and lists have let go of it, so code that runs
       from here sees a connection that no longer counts it as active. */
    tav_h2_stream_complete(stream, error_code);
    tav_http_stream_release(&stream->base);
}

/* For a stream that ended by its own course rather than with the connection. Besides completing
   it, this remembers how it closed, and s_get_active_stream_for_incoming_frame uses that to decide
   whether a late frame is ignored or is an error. */
int tav_h2_connection_on_stream_closed(
    struct tav_h2_connection *connection,
    struct tav_h2_stream *stream,
    enum tav_h2_stream_closed_when closed_when,
    int tav_error_code) {
    /* Read first, because s_stream_complete may release the last reference. */
    const uint32_t stream_id = stream->base.id;
    s_stream_complete(connection, stream, tav_error_code);
    /* The stream is already completed at this point, so a failure here concerns the record alone.
       Without that record a late frame on the id would be answered as a protocol error. */
    if (tav_cache_put(connection->thread_data.closed_streams, s_id_key(stream_id), (void *)(uintptr_t)closed_when)) {
        CONN_LOGF(ERROR, connection, "%s", "Failed inserting ID into cache of recently closed streams");
        return -1;
    }
    return 0;
}

/* Turns down a stream for which no stream object is at hand: the RST_STREAM is queued, and the id
   is remembered as reset by this side. Frames the peer had already sent on that id are then
   ignored instead of ending the connection. */
int tav_h2_connection_send_rst_and_close_reserved_stream(
    struct tav_h2_connection *connection, uint32_t stream_id, uint32_t h2_error_code) {
    struct tav_h2_frame *rst_stream = tav_h2_frame_new_rst_stream(connection->base.alloc, stream_id, h2_error_code);
    if (!rst_stream) {
        CONN_LOGF(ERROR, connection, "Error creating RST_STREAM frame, %s", tav_error_name(tav_last_error()));
        return -1;
    }
    tav_h2_connection_enqueue_outgoing_frame(connection, rst_stream);
    if (tav_cache_put(
            connection->thread_data.closed_streams,
            s_id_key(stream_id),
            (void *)(uintptr_t)TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_SENT)) {
        CONN_LOGF(ERROR, connection, "%s", "Failed inserting ID into cache of recently closed streams");
        return -1;
    }
    return 0;
}

/* The active streams as an array, so that completing them can change the map. */
static int
s_collect_active_streams(struct tav_h2_connection *connection, struct tav_array_list *out, uint32_t above_id) {
    /* Copies pointers and takes no references; the connection's own references keep the streams
       alive until they are completed. If this returns -1 the list was not set up and must not be
       cleaned up. */
    size_t count = tav_hash_table_get_entry_count(&connection->thread_data.active_streams_map);
    if (tav_array_list_init_dynamic(out, connection->base.alloc, count ? count : 1, sizeof(struct tav_h2_stream *))) {
        return -1;
    }
    for (struct tav_hash_iter iter = tav_hash_iter_begin(&connection->thread_data.active_streams_map);
         !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        struct tav_h2_stream *stream = iter.element.value;
        /* Stream ids start at 1, so an above_id of 0 selects every active stream. */
        if (stream->base.id > above_id) {
            tav_array_list_push_back(out, &stream);
        }
    }
    return 0;
}

/* Ends the active streams whose id is greater than above_id. With 5 and the active streams 3, 5, 7
   and 9, streams 7 and 9 are completed and the other two go on. A received GOAWAY passes its last
   stream id, and the final shutdown passes 0. */
static void
s_complete_active_streams(struct tav_h2_connection *connection, uint32_t above_id, int error_code, bool goaway) {
    struct tav_array_list streams;
    if (s_collect_active_streams(connection, &streams, above_id)) {
        /* Out of memory: one at a time. */
        while (true) {
            /* The search starts over after each completion, because s_stream_complete removes an
               entry and the iterator cannot be used across that. Every round takes one match out
               of the map, so the loop ends at the return below. */
            struct tav_h2_stream *found = NULL;
            for (struct tav_hash_iter iter = tav_hash_iter_begin(&connection->thread_data.active_streams_map);
                 !tav_hash_iter_done(&iter);
                 tav_hash_iter_next(&iter)) {
                struct tav_h2_stream *stream = iter.element.value;
                if (stream->base.id > above_id) {
                    found = stream;
                    break;
                }
            }
            if (!found) {
                return;
            }
            s_stream_complete(connection, found, error_code);
        }
    }
    for (size_t i = 0; i < tav_array_list_length(&streams); ++i) {
        struct tav_h2_stream *stream = NULL;
        tav_array_list_get_at(&streams, &stream, i);
        if (goaway) {
            STREAM_LOG(
                DEBUG,
                stream,
                "stream ID is higher than GOAWAY last stream ID, please retry this stream on a new connection.");
        }
        s_stream_complete(connection, stream, error_code);
    }
    tav_array_list_clean_up(&streams);
}

/* ---- finding the stream of an incoming frame -------------------------------------------------- */

static struct tav_h2err s_get_active_stream_for_incoming_frame(
    struct tav_h2_connection *connection,
    uint32_t stream_id,
    enum tav_h2_frame_type frame_type,
    struct tav_h2_stream **out_stream) {
    *out_stream = NULL;
    /* There are three outcomes: success with a stream, success without one, which means the frame
       is to be dropped quietly, and a failure, which is an error for the whole connection. Callers
       have to test both the error and the pointer. */
    struct tav_hash_element *found = NULL;
    tav_hash_table_find(&connection->thread_data.active_streams_map, s_id_key(stream_id), &found);
    if (found) {
        *out_stream = found->value;
        return TAV_H2ERR_SUCCESS;
    }

    /* Clients open odd ids and servers even ones, so parity together with this side's role tells
       who opened the stream. On a client, 5 is one of its own requests and 4 is a stream promised
       by the server. */
    const bool client_initiated = (stream_id % 2) == 1;
    const bool self_initiated = connection->base.client_data ? client_initiated : !client_initiated;
    if (self_initiated) {
        /* Ids are taken by activation on user threads, under the lock. */
        tav_h2_connection_lock(connection);
        const uint32_t next_stream_id = connection->base.next_stream_id;
        tav_h2_connection_unlock(connection);
        /* next_stream_id is the first id not given out yet. With it at 7, a frame on 7 or 9 names
           a stream that was never opened, while 5 passes this test and is looked up among the
           closed streams. */
        if (stream_id >= next_stream_id) {
            CONN_LOGF(
                ERROR,
                connection,
                "Illegal to receive %s frame on stream id=%u state=IDLE",
                tav_h2_frame_type_to_str(frame_type),
                stream_id);
            return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
    } else {
        /* The peer's ids rise with each accepted promise, so an id above the latest one belongs to
           a stream that is still idle. */
        if (stream_id > connection->thread_data.latest_peer_initiated_stream_id) {
            CONN_LOGF(
                ERROR,
                connection,
                "Illegal to receive %s frame on stream id=%u state=IDLE",
                tav_h2_frame_type_to_str(frame_type),
                stream_id);
            return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
        /* When the GOAWAY went out, the peer may already have sent frames on streams above the id
           it named. They are dropped without an error. */
        if (stream_id > connection->thread_data.goaway_sent_last_stream_id) {
            CONN_LOGF(
                TRACE,
                connection,
                "Ignoring %s frame on stream id=%u because GOAWAY sent with last-stream-id=%u",
                tav_h2_frame_type_to_str(frame_type),
                stream_id,
                connection->thread_data.goaway_sent_last_stream_id);
            return TAV_H2ERR_SUCCESS;
        }
    }

    /* From here on the stream did exist and is no longer active. What a frame on it means depends
       on how it was closed. */
    void *cached = NULL;
    if (tav_cache_find(connection->thread_data.closed_streams, s_id_key(stream_id), &cached)) {
        return tav_h2err_from_last_error();
    }
    /* HTTP/2 allows PRIORITY in any stream state, closed ones included, so it is dropped without
       regard to the cached reason. */
    if (frame_type == TAV_H2_FRAME_T_PRIORITY) {
        return TAV_H2ERR_SUCCESS;
    }
    /* The cache holds a limited number of ids, 32 unless the options say otherwise. A frame on a
       stream that closed longer ago than that cannot be explained any more and ends the
       connection. */
    if (!cached) {
        CONN_LOGF(
            ERROR,
            connection,
            "Illegal to receive %s frame on stream id=%u, no memory of closed stream (ID skipped, or removed from "
            "cache)",
            tav_h2_frame_type_to_str(frame_type),
            stream_id);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* The reason is stored as a number in the pointer itself. A null pointer already means not
       found, so the values that get stored have to be non-zero. */
    switch ((enum tav_h2_stream_closed_when)(uintptr_t)cached) {
        case TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_SENT:
            CONN_LOGF(
                TRACE,
                connection,
                "Ignoring %s frame on stream id=%u because RST_STREAM was recently sent.",
                tav_h2_frame_type_to_str(frame_type),
                stream_id);
            return TAV_H2ERR_SUCCESS;
        case TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_RECEIVED: {
            CONN_LOGF(
                ERROR,
                connection,
                "Illegal to receive %s frame on stream id=%u after RST_STREAM has been received",
                tav_h2_frame_type_to_str(frame_type),
                stream_id);
            /* This is handled as an error of the one stream: the peer gets an RST_STREAM with
               STREAM_CLOSED, the frame is dropped and the connection goes on. */
            struct tav_h2_frame *rst_stream =
                tav_h2_frame_new_rst_stream(connection->base.alloc, stream_id, TAV_HTTP2_ERR_STREAM_CLOSED);
            if (!rst_stream) {
                CONN_LOGF(ERROR, connection, "Error creating RST_STREAM frame, %s", tav_error_name(tav_last_error()));
                return tav_h2err_from_last_error();
            }
            tav_h2_connection_enqueue_outgoing_frame(connection, rst_stream);
            return TAV_H2ERR_SUCCESS;
        }
        case TAV_H2_STREAM_CLOSED_WHEN_BOTH_SIDES_END_STREAM:
            /* These two can cross with the END_STREAM of this side on the wire, so the peer may
               rightly have sent them before it knew that the stream was finished. */
            if (frame_type == TAV_H2_FRAME_T_WINDOW_UPDATE || frame_type == TAV_H2_FRAME_T_RST_STREAM) {
                CONN_LOGF(
                    TRACE,
                    connection,
                    "Ignoring %s frame on stream id=%u because END_STREAM flag was recently sent.",
                    tav_h2_frame_type_to_str(frame_type),
                    stream_id);
                return TAV_H2ERR_SUCCESS;
            }
            CONN_LOGF(
                ERROR,
                connection,
                "Illegal to receive %s frame on stream id=%u after END_STREAM has been received.",
                tav_h2_frame_type_to_str(frame_type),
                stream_id);
            return tav_h2err_from_h2_code(TAV_HTTP2_ERR_STREAM_CLOSED);
        default:
            CONN_LOGF(ERROR, connection, "Invalid state fo cached closed stream, stream id=%u", stream_id);
            return tav_h2err_from_tav_code(TAV_ERROR_INVALID_STATE);
    }
}

/* ---- decoder callbacks ------------------------------------------------------------------------ */

static struct tav_h2err s_decoder_on_headers_begin(uint32_t stream_id, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    if (connection->base.server_data) {
        return tav_h2err_from_tav_code(TAV_ERROR_UNIMPLEMENTED);
    }
    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err =
        s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_HEADERS, &stream);
    /* Success without a stream lets the decoder go on with the header block. It has to, because
       HPACK state is shared by the whole connection, and skipping a block would garble the ones
       that follow. */
    if (tav_h2err_failed(err) || !stream) {
        return err;
    }
    return tav_h2_stream_on_decoder_headers_begin(stream);
}

/* The stream is looked up for each header instead of being kept from the start of the block, so
   one that closes halfway through gets no further headers. */
static struct tav_h2err s_decoder_on_headers_i(
    uint32_t stream_id,
    const struct tav_http_header *header,
    enum tav_http_header_name name_enum,
    enum tav_http_header_block block_type,
    void *userdata) {
    struct tav_h2_connection *connection = userdata;
    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err =
        s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_HEADERS, &stream);
    if (tav_h2err_failed(err) || !stream) {
        return err;
    }
    return tav_h2_stream_on_decoder_headers_i(stream, header, name_enum, block_type);
}

/* A malformed block is handed on with the flag set instead of being judged here, which leaves the
   reaction to the stream. */
static struct tav_h2err
s_decoder_on_headers_end(uint32_t stream_id, bool malformed, enum tav_http_header_block block_type, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err =
        s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_HEADERS, &stream);
    if (tav_h2err_failed(err) || !stream) {
        return err;
    }
    return tav_h2_stream_on_decoder_headers_end(stream, malformed, block_type);
}

static struct tav_h2err
s_decoder_on_push_promise_begin(uint32_t stream_id, uint32_t promised_stream_id, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    /* HTTP/2 requires newly opened ids to rise. With 4 as the latest, a promise of 4 or 2 is a
       connection error and 6 is accepted. */
    if (promised_stream_id <= connection->thread_data.latest_peer_initiated_stream_id) {
        CONN_LOGF(
            ERROR,
            connection,
            "Newly promised stream ID %u must be higher than previously established ID %u",
            promised_stream_id,
            connection->thread_data.latest_peer_initiated_stream_id);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* Recorded before the parent stream is looked up. Even if the parent is ignored the promised
       id is used up, and later frames on it must not be mistaken for frames on an idle stream. */
    connection->thread_data.latest_peer_initiated_stream_id = promised_stream_id;
    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err =
        s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_PUSH_PROMISE, &stream);
    if (tav_h2err_failed(err) || !stream) {
        return err;
    }
    return tav_h2_stream_on_decoder_push_promise(stream, promised_stream_id);
}

/* Charges the payload, padding included, to the connection window before the stream is looked up,
   because HTTP/2 counts DATA against that window even when its stream is already closed. The
   stream's own window is left to the stream. */
static struct tav_h2err s_decoder_on_data_begin(
    uint32_t stream_id, uint32_t payload_len, uint32_t total_padding_bytes, bool end_stream, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    /* Compared before subtracting, as the window is unsigned and would wrap around to a huge
       value. */
    if (connection->thread_data.window_size_self < payload_len) {
        CONN_LOGF(
            ERROR,
            connection,
            "DATA length %u exceeds flow-control window %zu",
            payload_len,
            connection->thread_data.window_size_self);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FLOW_CONTROL_ERROR);
    }
    connection->thread_data.window_size_self -= payload_len;

    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err = s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_DATA, &stream);
    if (tav_h2err_success(err) && stream) {
        err = tav_h2_stream_on_decoder_data_begin(stream, payload_len, total_padding_bytes, end_stream);
    }
    if (tav_h2err_failed(err)) {
        return err;
    }

    /* The connection window is topped up even when the frame's stream was ignored. */
    const uint32_t auto_window_update = connection->conn_manual_window_management ? total_padding_bytes : payload_len;
    /* Without manual management the whole payload is given back at once: a frame of 1000 bytes, 10
       of them padding, takes the window from 65535 to 64535 and back again. With manual management
       just the 10 padding bytes return, leaving 64545, and the user opens the rest. A
       WINDOW_UPDATE of 0 is illegal, hence the test. */
    if (auto_window_update != 0) {
        struct tav_h2_frame *window_update =
            tav_h2_frame_new_window_update(connection->base.alloc, 0, auto_window_update);
        if (!window_update) {
            CONN_LOGF(
                ERROR,
                connection,
                "WINDOW_UPDATE frame on connection failed to be sent, error %s",
                tav_error_name(tav_last_error()));
            return tav_h2err_from_last_error();
        }
        /* The frame is queued but not written yet. The read handler starts the writer after the
           whole message has been decoded, so the replies to several frames can share one outgoing
           message. */
        tav_h2_connection_enqueue_outgoing_frame(connection, window_update);
        connection->thread_data.window_size_self += auto_window_update;
        CONN_LOGF(
            TRACE,
            connection,
            "Automatically updating connection window by %u(%u due to padding).",
            auto_window_update,
            total_padding_bytes);
    }
    return TAV_H2ERR_SUCCESS;
}

/* Windows were dealt with when the frame began, so the bytes are simply passed on. A frame can
   arrive in several pieces, each with its own call. */
static struct tav_h2err s_decoder_on_data_i(uint32_t stream_id, struct tav_byte_cursor data, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err = s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_DATA, &stream);
    if (tav_h2err_failed(err) || !stream) {
        return err;
    }
    return tav_h2_stream_on_decoder_data_i(stream, data);
}

/* Uses a plain map lookup instead of the checking one. The frame that carried END_STREAM has been
   through the checks already, and if its stream has closed since then there is nothing left to
   report. */
static struct tav_h2err s_decoder_on_end_stream(uint32_t stream_id, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    struct tav_hash_element *found = NULL;
    tav_hash_table_find(&connection->thread_data.active_streams_map, s_id_key(stream_id), &found);
    if (!found) {
        return TAV_H2ERR_SUCCESS;
    }
    return tav_h2_stream_on_decoder_end_stream(found->value);
}

/* The lookup settles the odd cases: a reset of an idle stream ends the connection, while one that
   arrives after this side's own reset or after a normal close is dropped. */
static struct tav_h2err s_decoder_on_rst_stream(uint32_t stream_id, uint32_t error_code, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    struct tav_h2_stream *stream = NULL;
    struct tav_h2err err =
        s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_RST_STREAM, &stream);
    if (tav_h2err_failed(err) || !stream) {
        return err;
    }
    return tav_h2_stream_on_decoder_rst_stream(stream, error_code);
}

/* The ACK has to carry the same eight bytes back. If it cannot be created the connection fails,
   since the peer would wait for an answer that does not come. */
static struct tav_h2err s_decoder_on_ping(uint8_t opaque_data[TAV_H2_PING_DATA_SIZE], void *userdata) {
    struct tav_h2_connection *connection = userdata;
    struct tav_h2_frame *ping_ack = tav_h2_frame_new_ping(connection->base.alloc, true, opaque_data);
    if (!ping_ack) {
        CONN_LOGF(ERROR, connection, "Ping ACK frame failed to be sent, error %s", tav_error_name(tav_last_error()));
        return tav_h2err_from_last_error();
    }
    tav_h2_connection_enqueue_outgoing_frame(connection, ping_ack);
    return TAV_H2ERR_SUCCESS;
}

/* ACKs are matched to pings by order, the oldest pending ping first. This works because frames and
   their records are queued in the same order, and the opaque data is then compared as a check. */
static struct tav_h2err s_decoder_on_ping_ack(uint8_t opaque_data[TAV_H2_PING_DATA_SIZE], void *userdata) {
    struct tav_h2_connection *connection = userdata;
    if (tav_ilist_empty(&connection->thread_data.pending_ping_queue)) {
        CONN_LOG(ERROR, connection, "Received extraneous PING ACK.");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    struct tav_h2_pending_ping *pending = TAV_CONTAINER_OF(
        tav_ilist_pop_front(&connection->thread_data.pending_ping_queue), struct tav_h2_pending_ping, node);
    struct tav_h2err err = TAV_H2ERR_SUCCESS;
    uint64_t rtt = 0;
    /* The record is already off the queue, so every branch from here must fall through to the
       callback and the release at the end. An early return would lose both. */
    if (memcmp(pending->opaque_data, opaque_data, TAV_H2_PING_DATA_SIZE) != 0) {
        CONN_LOG(ERROR, connection, "Received PING ACK with mismatched opaque-data.");
        err = tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    } else {
        uint64_t now = 0;
        if (tav_high_res_clock_get_ticks(&now)) {
            CONN_LOGF(
                ERROR,
                connection,
                "Failed getting the time stamp when PING ACK received, error %s",
                tav_error_name(tav_last_error()));
            err = tav_h2err_from_last_error();
        } else if (now < pending->started_time) {
            /* Subtracting here would wrap to an enormous round trip time, so a clock reading from
               before the start is reported as an error. */
            tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
            CONN_LOGF(
                ERROR,
                connection,
                "Overflow from time stamp when PING ACK received, error %s",
                tav_error_name(tav_last_error()));
            err = tav_h2err_from_last_error();
        } else {
            rtt = now - pending->started_time;
            /* Converted to microseconds first to keep the fraction: 2,500,000 ns become 2500 and
               are logged as 2.5 ms. The callback gets the time in nanoseconds. */
            CONN_LOGF(
                TRACE,
                connection,
                "Round trip time is %lf ms, approximately",
                (double)tav_timestamp_convert(rtt, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_MICROS, NULL) / 1000.0);
        }
    }
    /* The user hears of a failed ping too, with a round trip time of 0 and the error that is about
       to close the connection. */
    if (pending->on_completed) {
        pending->on_completed(
            &connection->base, tav_h2err_success(err) ? rtt : 0, (int)err.tav_code, pending->user_data);
    }
    tav_mem_release(connection->base.alloc, pending);
    return err;
}

/* Publishes a full set of settings for the getters, which read under the same lock. A reader
   therefore sees the old set or the new one, not a mixture of both. */
static void s_copy_settings_to_synced(struct tav_h2_connection *connection, bool peer) {
    tav_h2_connection_lock(connection);
    if (peer) {
        memcpy(
            connection->synced_data.settings_peer,
            connection->thread_data.settings_peer,
            sizeof(connection->thread_data.settings_peer));
    } else {
        memcpy(
            connection->synced_data.settings_self,
            connection->thread_data.settings_self,
            sizeof(connection->thread_data.settings_self));
    }
    tav_h2_connection_unlock(connection);
}

static struct tav_h2err
s_decoder_on_settings(const struct tav_http2_setting *settings_array, size_t num_settings, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    CONN_LOG(TRACE, connection, "Setting frame processing ends");

    /* Created first, so that running out of memory leaves the stored settings and the encoder as
       they were. */
    struct tav_h2_frame *settings_ack = tav_h2_frame_new_settings(connection->base.alloc, NULL, 0, true);
    if (!settings_ack) {
        CONN_LOGF(
            ERROR, connection, "Settings ACK frame failed to be sent, error %s", tav_error_name(tav_last_error()));
        return tav_h2err_from_last_error();
    }
    tav_h2_connection_enqueue_outgoing_frame(connection, settings_ack);

    struct tav_http2_setting changed[TAV_H2_SETTINGS_MAX_COUNT];
    size_t num_changed = 0;
    uint32_t *peer = connection->thread_data.settings_peer;
    for (size_t i = 0; i < num_settings; ++i) {
        const struct tav_http2_setting setting = settings_array[i];
        /* HTTP/2 tells receivers to ignore ids they do not know, and here such an id would also
           index outside the settings array. An unchanged value is skipped, so nothing is applied
           or reported for it. */
        if (setting.id < TAV_HTTP2_SETTINGS_BEGIN_RANGE || setting.id >= TAV_HTTP2_SETTINGS_END_RANGE ||
            peer[setting.id] == setting.value) {
            continue;
        }
        switch (setting.id) {
            case TAV_HTTP2_SETTINGS_MAX_FRAME_SIZE:
                tav_h2_frame_encoder_set_setting_max_frame_size(&connection->thread_data.encoder, setting.value);
                break;
            case TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE: {
                /* The subtraction is done in 64 bits because both values are unsigned and the
                   change can be negative: going from 65535 to 16384 gives -49151. Streams that
                   have already sent a lot can end up with a window below zero, which HTTP/2
                   permits. */
                const int32_t delta = (int32_t)((int64_t)setting.value - (int64_t)peer[setting.id]);
                for (struct tav_hash_iter iter = tav_hash_iter_begin(&connection->thread_data.active_streams_map);
                     !tav_hash_iter_done(&iter);
                     tav_hash_iter_next(&iter)) {
                    struct tav_h2_stream *stream = iter.element.value;
                    struct tav_h2err err = tav_h2_stream_window_size_change(stream, delta, false);
                    if (tav_h2err_failed(err)) {
                        CONN_LOG(
                            ERROR,
                            connection,
                            "Connection error, change to SETTINGS_INITIAL_WINDOW_SIZE caused a stream's flow-control "
                            "window to exceed the "
                            "maximum size");
                        return err;
                    }
                }
                /* A larger initial window can free streams stalled on the old one. */
                struct tav_ilist *stalled = &connection->thread_data.stalled_window_streams_list;
                struct tav_ilist_node *iter = tav_ilist_begin(stalled);
                while (iter != tav_ilist_end(stalled)) {
                    /* Saved before the move, since linking the node into the other list rewrites
                       its next pointer. */
                    struct tav_ilist_node *next = iter->next;
                    struct tav_h2_stream *stream = TAV_CONTAINER_OF(iter, struct tav_h2_stream, node);
                    if (stream->thread_data.window_size_peer > TAV_H2_MIN_WINDOW_SIZE) {
                        tav_ilist_remove(&stream->node);
                        tav_ilist_push_back(&connection->thread_data.outgoing_streams_list, &stream->node);
                    }
                    iter = next;
                }
                break;
            }
            case TAV_HTTP2_SETTINGS_HEADER_TABLE_SIZE:
                tav_h2_frame_encoder_set_setting_header_table_size(&connection->thread_data.encoder, setting.value);
                break;
            default:
                break;
        }
        /* Stored after the switch, because the window change above is worked out from the old
           value. */
        peer[setting.id] = setting.value;
        changed[num_changed++] = setting;
    }

    /* Runs for each SETTINGS frame, even when num_changed is 0. The shared copy is refreshed
       afterwards, so a callback that wants the new values should take them from its arguments and
       not from the getter for remote settings. */
    if (connection->on_remote_settings_change) {
        connection->on_remote_settings_change(&connection->base, changed, num_changed, connection->base.user_data);
    }
    s_copy_settings_to_synced(connection, true);
    return TAV_H2ERR_SUCCESS;
}

/* Local settings take effect here and not when they are sent. Until the peer has acknowledged them
   it may still send by the old values, and the decoder and the stream windows have to accept that.
   ACKs carry no id, so each one belongs to the oldest pending record. */
static struct tav_h2err s_decoder_on_settings_ack(void *userdata) {
    struct tav_h2_connection *connection = userdata;
    if (tav_ilist_empty(&connection->thread_data.pending_settings_queue)) {
        CONN_LOG(ERROR, connection, "Received a malicious extra SETTINGS acknowledgment");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    struct tav_h2_pending_settings *pending = TAV_CONTAINER_OF(
        tav_ilist_pop_front(&connection->thread_data.pending_settings_queue), struct tav_h2_pending_settings, node);
    uint32_t *self = connection->thread_data.settings_self;
    for (size_t i = 0; i < pending->num_settings; ++i) {
        const struct tav_http2_setting setting = pending->settings_array[i];
        if (setting.id < TAV_HTTP2_SETTINGS_BEGIN_RANGE || setting.id >= TAV_HTTP2_SETTINGS_END_RANGE ||
            self[setting.id] == setting.value) {
            continue;
        }
        switch (setting.id) {
            case TAV_HTTP2_SETTINGS_HEADER_TABLE_SIZE:
                tav_h2_decoder_set_setting_header_table_size(connection->thread_data.decoder, setting.value);
                break;
            case TAV_HTTP2_SETTINGS_ENABLE_PUSH:
                tav_h2_decoder_set_setting_enable_push(connection->thread_data.decoder, setting.value);
                break;
            case TAV_HTTP2_SETTINGS_MAX_FRAME_SIZE:
                tav_h2_decoder_set_setting_max_frame_size(connection->thread_data.decoder, setting.value);
                break;
            case TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE: {
                /* Going from 65535 to 100000 gives every active stream 34465 more bytes to
                   receive; a lower value takes bytes away. */
                const int32_t delta = (int32_t)((int64_t)setting.value - (int64_t)self[setting.id]);
                for (struct tav_hash_iter iter = tav_hash_iter_begin(&connection->thread_data.active_streams_map);
                     !tav_hash_iter_done(&iter);
                     tav_hash_iter_next(&iter)) {
                    struct tav_h2err err = tav_h2_stream_window_size_change(iter.element.value, delta, true);
                    if (tav_h2err_failed(err)) {
                        CONN_LOG(
                            ERROR,
                            connection,
                            "Connection error, change to SETTINGS_INITIAL_WINDOW_SIZE from internal caused a stream's "
                            "flow-control window to "
                            "exceed the maximum size");
                        /* The record has left the queue, so the shutdown will not find it any
                           more. Its callback and its release have to happen before this early
                           return. */
                        if (pending->on_completed) {
                            pending->on_completed(&connection->base, (int)err.tav_code, pending->user_data);
                        }
                        tav_mem_release(connection->base.alloc, pending);
                        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FLOW_CONTROL_ERROR);
                    }
                }
                break;
            }
            default:
                break;
        }
        self[setting.id] = setting.value;
    }
    /* Copied before the callback so that it sees the values it waited for. */
    s_copy_settings_to_synced(connection, false);
    if (pending->on_completed) {
        pending->on_completed(&connection->base, 0, pending->user_data);
    }
    tav_mem_release(connection->base.alloc, pending);
    return TAV_H2ERR_SUCCESS;
}

/* Makes new streams fail, ends those the peer will not process, lets the rest run to their end,
   and then tells the user. */
static struct tav_h2err
s_decoder_on_goaway(uint32_t last_stream, uint32_t error_code, struct tav_byte_cursor debug_data, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    /* A peer may send several GOAWAYs, but the id in them must not rise. After one that named 7,
       another with 7 or 5 is accepted and one with 9 is a protocol error. The field starts at the
       highest stream id, so the first GOAWAY passes. */
    if (last_stream > connection->thread_data.goaway_received_last_stream_id) {
        CONN_LOGF(
            ERROR,
            connection,
            "Received GOAWAY with invalid last-stream-id=%u, must not exceed previous last-stream-id=%u",
            last_stream,
            connection->thread_data.goaway_received_last_stream_id);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    tav_h2_connection_lock(connection);
    /* Set before any stream is completed, so that a completion callback that retries its request
       on this same connection is turned down. */
    connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_GOAWAY_RECEIVED;
    connection->synced_data.goaway_received_last_stream_id = last_stream;
    connection->synced_data.goaway_received_http2_error_code = error_code;
    tav_h2_connection_unlock(connection);
    connection->thread_data.goaway_received_last_stream_id = last_stream;
    CONN_LOGF(
        DEBUG,
        connection,
        "Received GOAWAY error-code=%s(0x%x) last-stream-id=%u",
        tav_http2_error_code_to_str((enum tav_http2_error_code)error_code),
        error_code,
        last_stream);
    /* By sending the GOAWAY the peer states that it has not acted on streams above last_stream.
       They end with their own error code, from which the user can tell that a retry elsewhere will
       not repeat work. */
    s_complete_active_streams(connection, last_stream, TAV_ERROR_HTTP_GOAWAY_RECEIVED, true);
    if (connection->on_goaway_received) {
        connection->on_goaway_received(
            &connection->base, last_stream, error_code, debug_data, connection->base.user_data);
    }
    return TAV_H2ERR_SUCCESS;
}

static struct tav_h2err s_decoder_on_window_update(uint32_t stream_id, uint32_t window_size_increment, void *userdata) {
    struct tav_h2_connection *connection = userdata;
    /* Id 0 stands for the connection's window, which limits DATA on all streams together. Other
       ids affect one stream. */
    if (stream_id != 0) {
        struct tav_h2_stream *stream = NULL;
        struct tav_h2err err =
            s_get_active_stream_for_incoming_frame(connection, stream_id, TAV_H2_FRAME_T_WINDOW_UPDATE, &stream);
        if (tav_h2err_failed(err) || !stream) {
            return err;
        }
        bool window_resume = false;
        err = tav_h2_stream_on_decoder_window_update(stream, window_size_increment, &window_resume);
        if (tav_h2err_failed(err)) {
            return err;
        }
        if (window_resume) {
            STREAM_LOGF(
                DEBUG,
                stream,
                "Peer stream's flow-control window is resumed from 0 or negative to %u Stream will resume sending "
                "data.",
                (unsigned)stream->thread_data.window_size_peer);
            struct tav_ilist *stalled = &connection->thread_data.stalled_window_streams_list;
            /* The stream is searched for instead of being unlinked straight away, because it may
               be in another list, such as waiting_streams_list, with no body data to send. In that
               case it must stay where it is even though its window has opened. */
            for (struct tav_ilist_node *iter = tav_ilist_begin(stalled); iter != tav_ilist_end(stalled);
                 iter = iter->next) {
                if (iter == &stream->node) {
                    tav_ilist_remove(&stream->node);
                    tav_ilist_push_back(&connection->thread_data.outgoing_streams_list, &stream->node);
                    break;
                }
            }
        }
        return TAV_H2ERR_SUCCESS;
    }

    if (window_size_increment == 0) {
        CONN_LOG(ERROR, connection, "Window update frame with 0 increment size");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* The window may reach 2147483647, which is 2^31-1, but not pass it. At 65535 an increment of
       2147418112 is just accepted, and one byte more is a flow-control error. */
    if (connection->thread_data.window_size_peer + window_size_increment > TAV_H2_WINDOW_UPDATE_MAX) {
        CONN_LOG(
            ERROR,
            connection,
            "Window update frame causes the connection flow-control window exceeding the maximum size");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FLOW_CONTROL_ERROR);
    }
    if (connection->thread_data.window_size_peer <= TAV_H2_MIN_WINDOW_SIZE) {
        CONN_LOGF(
            DEBUG,
            connection,
            "Peer connection's flow-control window is resumed from too small to %u. Connection will resume sending "
            "DATA.",
            window_size_increment);
    }
    /* Raising the window does not start the writer by itself. That happens at the end of
       s_handler_process_read_message, which then finds DATA allowed again. */
    connection->thread_data.window_size_peer += window_size_increment;
    return TAV_H2ERR_SUCCESS;
}

/* s_connection_new hands this table to the decoder with the connection as userdata, which is the
   pointer that each callback converts back. */
static const struct tav_h2_decoder_vtable s_h2_decoder_vtable = {
    .on_headers_begin = s_decoder_on_headers_begin,
    .on_headers_i = s_decoder_on_headers_i,
    .on_headers_end = s_decoder_on_headers_end,
    .on_push_promise_begin = s_decoder_on_push_promise_begin,
    .on_data_begin = s_decoder_on_data_begin,
    .on_data_i = s_decoder_on_data_i,
    .on_end_stream = s_decoder_on_end_stream,
    .on_rst_stream = s_decoder_on_rst_stream,
    .on_ping_ack = s_decoder_on_ping_ack,
    .on_ping = s_decoder_on_ping,
    .on_settings_ack = s_decoder_on_settings_ack,
    .on_settings = s_decoder_on_settings,
    .on_goaway = s_decoder_on_goaway,
    .on_window_update = s_decoder_on_window_update,
};

/* ---- GOAWAY ----------------------------------------------------------------------------------- */

static void s_send_goaway(
    struct tav_h2_connection *connection,
    uint32_t h2_error_code,
    bool allow_more_streams,
    const struct tav_byte_cursor *optional_debug_data) {
    /* Chooses the last stream id, queues the frame and stores what was sent, for frame checks in
       thread_data and for user queries in synced_data. The ids it sends over the life of a
       connection never rise. */
    uint32_t last_stream_id;
    if (allow_more_streams) {
        /* A graceful notice names the highest possible id. After a GOAWAY with a lower one it
           would raise the limit again, which HTTP/2 forbids, so the notice is dropped. */
        if (connection->thread_data.goaway_sent_last_stream_id < S_NO_GOAWAY_LAST_STREAM_ID) {
            CONN_LOG(
                DEBUG,
                connection,
                "GOAWAY frame with lower last stream id has been sent, ignoring sending graceful shutdown warning.");
            return;
        }
        /* This is the same value that thread_data uses for no GOAWAY yet. A graceful notice
           therefore does not keep the read-side shutdown from sending a final GOAWAY with the real
           last id. */
        last_stream_id = S_NO_GOAWAY_LAST_STREAM_ID;
    } else {
        /* With 6 as the latest stream from the peer and no GOAWAY sent so far, the result is 6. If
           4 was named before, it stays 4 even though 6 has arrived since. */
        last_stream_id = TAV_MIN(
            connection->thread_data.latest_peer_initiated_stream_id,
            connection->thread_data.goaway_sent_last_stream_id);
    }
    struct tav_byte_cursor debug_data = optional_debug_data ? *optional_debug_data : (struct tav_byte_cursor){0};
    struct tav_h2_frame *goaway =
        tav_h2_frame_new_goaway(connection->base.alloc, last_stream_id, h2_error_code, debug_data);
    if (!goaway) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Error creating GOAWAY frame, %s", tav_error_name(err));
        /* The peer cannot be told why or where the connection stops, so it is closed without the
           notice. */
        tav_h2_connection_shutdown_due_to_write_err(connection, err);
        return;
    }
    /* Counted as sent once the frame exists, not when it reaches the network. From here on frames
       on higher peer streams are ignored by s_get_active_stream_for_incoming_frame. */
    connection->thread_data.goaway_sent_last_stream_id = last_stream_id;
    tav_h2_connection_lock(connection);
    connection->synced_data.goaway_sent_last_stream_id = last_stream_id;
    connection->synced_data.goaway_sent_http2_error_code = h2_error_code;
    tav_h2_connection_unlock(connection);
    tav_h2_connection_enqueue_outgoing_frame(connection, goaway);
}

/* The requests are handled in the order in which they were made. Their debug data lies inside the
   record, so a record is released after s_send_goaway has returned. */
static void s_send_pending_goaways(struct tav_h2_connection *connection, struct tav_ilist *pending) {
    while (!tav_ilist_empty(pending)) {
        struct tav_h2_pending_goaway *goaway =
            TAV_CONTAINER_OF(tav_ilist_pop_front(pending), struct tav_h2_pending_goaway, node);
        s_send_goaway(connection, goaway->http2_error, goaway->allow_more_streams, &goaway->debug_data);
        tav_mem_release(connection->base.alloc, goaway);
    }
}

/* ---- channel handler -------------------------------------------------------------------------- */

static int s_handler_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    /* Decodes the whole message and then writes out what the callbacks have queued. It returns 0
       in every case and releases the message itself; errors travel by way of the channel shutdown
       instead of the return value. */
    struct tav_h2_connection *connection = handler->impl;
    /* Bytes before copy_mark are not for this handler. A message of 1000 bytes with the mark at
       200 has 800 to decode, and the same 800 are given back to the read window. */
    const size_t message_size = message->message_data.len - message->copy_mark;
    CONN_LOGF(TRACE, connection, "Begin processing message of size %zu.", message_size);

    /* Data can still arrive after reading has stopped. It is dropped, and the read window is not
       reopened for it. */
    if (connection->thread_data.is_reading_stopped) {
        CONN_LOG(ERROR, connection, "Cannot process message because connection is shutting down.");
        goto clean_up;
    }

    struct tav_byte_cursor data = tav_byte_cursor_from_buf(&message->message_data);
    tav_byte_cursor_advance(&data, message->copy_mark);
    struct tav_h2err err = tav_h2_decode(connection->thread_data.decoder, &data);
    if (tav_h2err_success(err)) {
        /* Gives back as many bytes as were taken in, so that the channel keeps reading. How much
           DATA the peer may send is governed by the HTTP/2 windows instead. */
        if (tav_channel_slot_increment_read_window(slot, message_size)) {
            int tav_err = tav_last_error();
            CONN_LOGF(
                ERROR,
                connection,
                "Incrementing read window failed, error %d (%s). Closing connection",
                tav_err,
                tav_error_name(tav_err));
            err = tav_h2err_from_tav_code(tav_err);
        }
    }
    if (tav_h2err_failed(err)) {
        CONN_LOGF(
            ERROR,
            connection,
            "Failure while receiving frames, %s. Sending GOAWAY %s(0x%x) and closing connection",
            tav_error_name((int)err.tav_code),
            tav_http2_error_code_to_str((enum tav_http2_error_code)err.h2_code),
            err.h2_code);
        /* The order matters: the GOAWAY is queued and the writer started while writing still
           works, then reading stops, and the channel is shut down last. is_writing_stopped is left
           alone on this path so that the GOAWAY can still leave. */
        s_send_goaway(connection, err.h2_code, false, NULL);
        tav_h2_try_write_outgoing_frames(connection);
        connection->thread_data.is_reading_stopped = true;
        s_stop_and_shutdown_channel(connection, (int)err.tav_code);
    }

clean_up:
    tav_mem_release(message->allocator, message);
    tav_h2_try_write_outgoing_frames(connection);
    return 0;
}

/* Frames enter the channel through this connection's own queue, and no message is expected to be
   passed down through this handler, so the call is refused. The message stays with the caller. */
static int s_handler_process_write_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    (void)handler;
    (void)slot;
    (void)message;
    return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
}

static int
s_handler_increment_read_window(struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size) {
    (void)handler;
    (void)slot;
    (void)size;
    return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
}

/* Last step of the write direction: completes whatever is still waiting and reports to the
   channel. It is reached from s_handler_shutdown directly or, if that had to wait, from the writer
   once its queue is empty or from the write-error path. */
static void s_finish_shutdown(struct tav_h2_connection *connection) {
    CONN_LOG(TRACE, connection, "Finishing HTTP/2 handler shutdown");
    /* Cleared at the start, because the writer and the error path test this flag and would
       otherwise come in here a second time. */
    connection->thread_data.channel_shutdown_waiting_for_goaway_to_be_written = false;
    connection->thread_data.is_writing_stopped = true;

    struct tav_ilist pending_streams;
    struct tav_ilist pending_frames;
    struct tav_ilist pending_settings;
    struct tav_ilist pending_pings;
    tav_ilist_init(&pending_streams);
    tav_ilist_init(&pending_frames);
    tav_ilist_init(&pending_settings);
    tav_ilist_init(&pending_pings);

    /* The connection is marked closed before any stream is completed. Completion callbacks run
       without the lock and may try to queue new work, which has to be refused by then. */
    tav_h2_connection_lock(connection);
    s_mark_closed_locked(connection);
    tav_h2_connection_unlock(connection);

    s_complete_active_streams(connection, 0, TAV_ERROR_HTTP_CONNECTION_CLOSED, false);

    /* With the connection closed these lists cannot grow any more, so one move empties them for
       good. They go to local heads so that the callbacks below run without the lock. GOAWAY
       requests are missing here because the read-side shutdown has collected them. */
    tav_h2_connection_lock(connection);
    tav_ilist_move_all_back(&pending_streams, &connection->synced_data.pending_stream_list);
    tav_ilist_move_all_back(&pending_frames, &connection->synced_data.pending_frame_list);
    tav_ilist_move_all_back(&pending_settings, &connection->synced_data.pending_settings_list);
    tav_ilist_move_all_back(&pending_pings, &connection->synced_data.pending_ping_list);
    tav_h2_connection_unlock(connection);

    /* These streams were activated by the user but had not been picked up by the cross-thread
       task. s_stream_complete finds no map entry for them and still gives back the reference taken
       on activation. */
    while (!tav_ilist_empty(&pending_streams)) {
        struct tav_h2_stream *stream =
            TAV_CONTAINER_OF(tav_ilist_pop_front(&pending_streams), struct tav_h2_stream, node);
        stream->node.next = NULL;
        stream->node.prev = NULL;
        s_stream_complete(connection, stream, TAV_ERROR_HTTP_CONNECTION_CLOSED);
    }
    s_destroy_frame_list(&pending_frames);
    s_complete_pending_settings_list(connection, &pending_settings, TAV_ERROR_HTTP_CONNECTION_CLOSED);
    s_complete_pending_ping_list(connection, &pending_pings, TAV_ERROR_HTTP_CONNECTION_CLOSED);
    /* The lists above hold requests that had not left synced_data. These two hold the ones that
       were handed to the writer and are still without an ACK. */
    s_complete_pending_settings_list(
        connection, &connection->thread_data.pending_settings_queue, TAV_ERROR_HTTP_CONNECTION_CLOSED);
    s_complete_pending_ping_list(
        connection, &connection->thread_data.pending_ping_queue, TAV_ERROR_HTTP_CONNECTION_CLOSED);

    /* Comes last, since the channel may move on to tearing down the handler after this. The error
       code and flag were stored by s_handler_shutdown, because this can run long after that call
       has returned. */
    tav_channel_slot_on_handler_shutdown_complete(
        connection->base.channel_slot,
        TAV_CHANNEL_DIR_WRITE,
        connection->thread_data.channel_shutdown_error_code,
        connection->thread_data.channel_shutdown_immediately);
}

/* Called for the read direction first and for the write direction later. The read step closes the
   connection to users and sees to it that a GOAWAY with the real last id goes out; the write step
   gives that frame time to leave. */
static int s_handler_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool free_scarce_resources_immediately) {
    struct tav_h2_connection *connection = handler->impl;
    CONN_LOGF(
        TRACE,
        connection,
        "Channel shutting down in %s direction with error code %d (%s).",
        dir == TAV_CHANNEL_DIR_READ ? "read" : "write",
        error_code,
        tav_error_name(error_code));

    if (dir == TAV_CHANNEL_DIR_READ) {
        connection->thread_data.is_reading_stopped = true;
        struct tav_ilist pending_goaways;
        tav_ilist_init(&pending_goaways);
        /* GOAWAYs that users asked for but the cross-thread task had not seen are sent first. If
           one of them names the final last id, the default GOAWAY below is not needed. Marking the
           connection closed in the same locked section means that no further request can be added. */
        tav_h2_connection_lock(connection);
        s_mark_closed_locked(connection);
        tav_ilist_move_all_back(&pending_goaways, &connection->synced_data.pending_goaway_list);
        tav_h2_connection_unlock(connection);
        if (!tav_ilist_empty(&pending_goaways)) {
            s_send_pending_goaways(connection, &pending_goaways);
            tav_h2_try_write_outgoing_frames(connection);
        }
        /* Holds when no GOAWAY was sent or when just the graceful notice was. After a decoding
           failure the read handler has already sent a GOAWAY with a more exact error code, and
           this one is skipped. */
        if (connection->thread_data.goaway_sent_last_stream_id == S_NO_GOAWAY_LAST_STREAM_ID) {
            s_send_goaway(
                connection, error_code == 0 ? TAV_HTTP2_ERR_NO_ERROR : TAV_HTTP2_ERR_INTERNAL_ERROR, false, NULL);
            tav_h2_try_write_outgoing_frames(connection);
        }
        return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, free_scarce_resources_immediately);
    }

    connection->thread_data.channel_shutdown_error_code = error_code;
    connection->thread_data.channel_shutdown_immediately = free_scarce_resources_immediately;
    connection->thread_data.channel_shutdown_waiting_for_goaway_to_be_written = true;
    /* Waiting makes sense only while the writer is running, as the writer is what ends the wait.
       With the task inactive or writing stopped nobody would call s_finish_shutdown later, and an
       immediate shutdown is not meant to wait at all. */
    if (free_scarce_resources_immediately || connection->thread_data.is_writing_stopped ||
        !connection->thread_data.is_outgoing_frames_task_active) {
        s_finish_shutdown(connection);
    } else {
        CONN_LOG(TRACE, connection, "HTTP/2 handler will finish shutdown once GOAWAY frame is written");
    }
    return 0;
}

/* The channel may deliver without a limit of its own; the HTTP/2 windows hold the peer back. */
static size_t s_handler_initial_window_size(struct tav_channel_handler *handler) {
    (void)handler;
    return SIZE_MAX;
}

static size_t s_handler_message_overhead(struct tav_channel_handler *handler) {
    (void)handler;
    return TAV_H2_FRAME_PREFIX_SIZE;
}

/* Frees what the shutdown leaves behind: control frames that never got encoded, and the initial
   settings record if the handler was not installed or failed before using it. Streams have to be
   completed by now, because the map is freed without looking at its values. */
static void s_handler_destroy(struct tav_channel_handler *handler) {
    struct tav_h2_connection *connection = handler->impl;
    CONN_LOG(TRACE, connection, "Destroying connection");
    s_destroy_frame_list(&connection->thread_data.outgoing_frames_queue);
    if (connection->thread_data.init_pending_settings) {
        tav_mem_release(connection->base.alloc, connection->thread_data.init_pending_settings);
    }
    tav_h2_decoder_destroy(connection->thread_data.decoder);
    tav_h2_frame_encoder_clean_up(&connection->thread_data.encoder);
    tav_hash_table_clean_up(&connection->thread_data.active_streams_map);
    tav_cache_destroy(connection->thread_data.closed_streams);
    tav_mutex_clean_up(&connection->lock);
    tav_mem_release(connection->base.alloc, connection);
}

/* was_inactive is set again after the reset if no stream is active, so that the new sampling
   period does not start out looking busy. */
static void s_handler_reset_statistics(struct tav_channel_handler *handler) {
    struct tav_h2_connection *connection = handler->impl;
    tav_crt_statistics_http2_channel_reset(&connection->thread_data.stats);
    if (tav_hash_table_get_entry_count(&connection->thread_data.active_streams_map) == 0) {
        connection->thread_data.stats.was_inactive = true;
    }
}

/* Adds the time up to now to the totals and restarts both measurements from now, so the next
   sample does not count the same time twice. With the incoming timestamp at 1,000,000,000 ns and
   now at 1,250,000,000, 250 ms are added and the timestamp moves to now. */
static void s_handler_gather_statistics(struct tav_channel_handler *handler, struct tav_array_list *stats_list) {
    struct tav_h2_connection *connection = handler->impl;
    uint64_t now = 0;
    /* Without a clock reading no statistics are added to the list for this sample. */
    if (tav_channel_current_clock_time(connection->base.channel_slot->channel, &now)) {
        return;
    }
    if (!tav_ilist_empty(&connection->thread_data.outgoing_streams_list)) {
        if (now > connection->thread_data.outgoing_timestamp_ns) {
            connection->thread_data.stats.pending_outgoing_stream_ms +=
                s_ms_between(connection->thread_data.outgoing_timestamp_ns, now);
        } else {
            connection->thread_data.stats.pending_outgoing_stream_ms = 0;
        }
        connection->thread_data.outgoing_timestamp_ns = now;
    }
    if (tav_hash_table_get_entry_count(&connection->thread_data.active_streams_map) > 0) {
        if (now > connection->thread_data.incoming_timestamp_ns) {
            connection->thread_data.stats.pending_incoming_stream_ms +=
                s_ms_between(connection->thread_data.incoming_timestamp_ns, now);
        } else {
            connection->thread_data.stats.pending_incoming_stream_ms = 0;
        }
        connection->thread_data.incoming_timestamp_ns = now;
    } else {
        connection->thread_data.stats.was_inactive = true;
    }
    /* The list gets a pointer to the connection's own statistics and not a copy, so the numbers
       keep changing and the pointer lasts as long as the connection does. */
    void *stats_base = &connection->thread_data.stats;
    tav_array_list_push_back(stats_list, &stats_base);
}

/* This is the first moment with a channel to write to, so the opening of the connection is sent
   from here: the preface on a client, then SETTINGS, then possibly a larger connection window.
   HTTP/2 wants SETTINGS to be the first frame from either side. */
static void s_handler_installed(struct tav_channel_handler *handler, struct tav_channel_slot *slot) {
    struct tav_h2_connection *connection = handler->impl;
    connection->base.channel_slot = slot;
    /* User calls go through this channel pointer from other threads, even while the channel is
       shutting down, so the connection keeps a hold on it. */
    tav_channel_acquire_hold(slot->channel);

    /* Sent directly instead of through the frame queue: the preface is a fixed string and not a
       frame, and it has to come before all frames. */
    if (connection->base.client_data) {
        struct tav_io_message *preface = tav_channel_acquire_message_from_pool(
            slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, tav_h2_connection_preface_client_string.len);
        if (!preface ||
            !tav_byte_buf_write_from_whole_cursor(&preface->message_data, tav_h2_connection_preface_client_string) ||
            tav_channel_slot_send_message(slot, preface, TAV_CHANNEL_DIR_WRITE)) {
            int err = tav_last_error();
            CONN_LOGF(ERROR, connection, "Failed to send client connection preface string, %s", tav_error_name(err));
            if (preface) {
                tav_mem_release(preface->allocator, preface);
            }
            tav_h2_connection_shutdown_due_to_write_err(connection, err);
            return;
        }
    }

    /* Ownership moves to the local variable. The field is set to null so that s_handler_destroy
       does not release the record a second time. */
    struct tav_h2_pending_settings *init_settings = connection->thread_data.init_pending_settings;
    connection->thread_data.init_pending_settings = NULL;
    /* s_connection_new stored NULL here, so the connection's user data is filled in now, before
       the record can be completed. */
    init_settings->user_data = connection->base.user_data;
    struct tav_h2_frame *settings_frame = tav_h2_frame_new_settings(
        connection->base.alloc, init_settings->settings_array, init_settings->num_settings, false);
    if (!settings_frame) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Failed to create the initial settings frame, error %s", tav_error_name(err));
        tav_mem_release(connection->base.alloc, init_settings);
        tav_h2_connection_shutdown_due_to_write_err(connection, err);
        return;
    }
    /* The record goes in along with its frame, so that the peer's first SETTINGS ACK finds it at
       the front of the queue. */
    tav_ilist_push_back(&connection->thread_data.pending_settings_queue, &init_settings->node);
    tav_h2_connection_enqueue_outgoing_frame(connection, settings_frame);

    /* SETTINGS change the windows of streams but not that of the connection, which can be raised
       by WINDOW_UPDATE alone. With manual management that is left to the user. */
    if (!connection->conn_manual_window_management) {
        struct tav_h2_frame *window_update =
            tav_h2_frame_new_window_update(connection->base.alloc, 0, TAV_H2_INIT_WINDOW_UPDATE_INCREMENT);
        if (!window_update) {
            int err = tav_last_error();
            CONN_LOGF(
                ERROR, connection, "Failed to create WINDOW_UPDATE frame on connection, error %s", tav_error_name(err));
            tav_h2_connection_shutdown_due_to_write_err(connection, err);
            return;
        }
        tav_h2_connection_enqueue_outgoing_frame(connection, window_update);
        /* Raised as soon as the frame is queued. The peer cannot use the extra room before it has
           the frame, so this counter is not behind what the peer believes. */
        connection->thread_data.window_size_self += TAV_H2_INIT_WINDOW_UPDATE_INCREMENT;
    }
    tav_h2_try_write_outgoing_frames(connection);
}

/* ---- cross-thread work ------------------------------------------------------------------------ */

static void s_schedule_cross_thread_work_locked(struct tav_h2_connection *connection, bool *out_schedule) {
    *out_schedule = !connection->synced_data.is_cross_thread_work_task_scheduled;
    /* The caller holds the lock and, if told true, calls s_schedule_cross_thread_work after
       releasing it. The flag stays set until the task runs, so three pings sent in quick
       succession schedule one task, which picks up all three. */
    connection->synced_data.is_cross_thread_work_task_scheduled = true;
}

static void s_schedule_cross_thread_work(struct tav_h2_connection *connection) {
    CONN_LOG(TRACE, connection, "Scheduling cross-thread work task");
    tav_channel_schedule_task_now(connection->base.channel_slot->channel, &connection->cross_thread_work_task);
}

/* Takes over what user threads have queued in one locked step and then works on it without the
   lock, so users are not blocked while streams are activated or frames written. */
static void s_cross_thread_work_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h2_connection *connection = arg;
    /* Nothing is lost when the channel cancels the task. The lists stay in synced_data, and the
       shutdown steps empty them from there. */
    if (status != TAV_TASK_STATUS_RUN_READY) {
        return;
    }
    struct tav_ilist pending_streams;
    struct tav_ilist pending_frames;
    struct tav_ilist pending_settings;
    struct tav_ilist pending_pings;
    struct tav_ilist pending_goaways;
    tav_ilist_init(&pending_streams);
    tav_ilist_init(&pending_frames);
    tav_ilist_init(&pending_settings);
    tav_ilist_init(&pending_pings);
    tav_ilist_init(&pending_goaways);

    tav_h2_connection_lock(connection);
    /* Reset in the same locked section that empties the lists. Work added a moment later then
       schedules a new task; reset any later, it could sit in the lists with no task coming. */
    connection->synced_data.is_cross_thread_work_task_scheduled = false;
    tav_ilist_move_all_back(&pending_streams, &connection->synced_data.pending_stream_list);
    tav_ilist_move_all_back(&pending_frames, &connection->synced_data.pending_frame_list);
    tav_ilist_move_all_back(&pending_settings, &connection->synced_data.pending_settings_list);
    tav_ilist_move_all_back(&pending_pings, &connection->synced_data.pending_ping_list);
    tav_ilist_move_all_back(&pending_goaways, &connection->synced_data.pending_goaway_list);
    const size_t window_update_size = connection->synced_data.window_update_size;
    connection->synced_data.window_update_size = 0;
    const int new_stream_error_code = connection->synced_data.new_stream_error_code;
    tav_h2_connection_unlock(connection);

    while (!tav_ilist_empty(&pending_frames)) {
        struct tav_h2_frame *frame = TAV_CONTAINER_OF(tav_ilist_pop_front(&pending_frames), struct tav_h2_frame, node);
        tav_h2_connection_enqueue_outgoing_frame(connection, frame);
    }

    /* The increments arrive together with their WINDOW_UPDATE frames from
       s_connection_update_window. A sum that does not fit is held at SIZE_MAX, as a wrapped value
       would be small and make permitted DATA look like a violation. */
    size_t window = 0;
    connection->thread_data.window_size_self =
        __builtin_add_overflow(connection->thread_data.window_size_self, window_update_size, &window) ? SIZE_MAX
                                                                                                      : window;

    while (!tav_ilist_empty(&pending_streams)) {
        struct tav_h2_stream *stream =
            TAV_CONTAINER_OF(tav_ilist_pop_front(&pending_streams), struct tav_h2_stream, node);
        stream->node.next = NULL;
        stream->node.prev = NULL;
        /* New streams were still allowed when this one got its id, but the connection has closed
           or received a GOAWAY since. Activation has already returned success, so the user learns
           of the failure through the stream's completion. */
        if (new_stream_error_code) {
            STREAM_LOGF(
                ERROR,
                stream,
                "Failed activating stream, error %d (%s)",
                new_stream_error_code,
                tav_error_name(new_stream_error_code));
            s_stream_complete(connection, stream, new_stream_error_code);
            continue;
        }
        /* With a limit of 100 and 100 streams active, one more fails at once; it is not kept for
           later. A limit lowered by the peer stops new streams and leaves the active ones alone. */
        if (tav_hash_table_get_entry_count(&connection->thread_data.active_streams_map) >=
            connection->thread_data.settings_peer[TAV_HTTP2_SETTINGS_MAX_CONCURRENT_STREAMS]) {
            STREAM_LOG(ERROR, stream, "Failed activating stream, max concurrent streams are reached");
            s_stream_complete(connection, stream, TAV_ERROR_HTTP_MAX_CONCURRENT_STREAMS_EXCEEDED);
            continue;
        }
        /* The stream is in the map before it is activated, so if activation fails
           s_stream_complete takes it out again like any other active stream. */
        if (tav_hash_table_put(&connection->thread_data.active_streams_map, s_id_key(stream->base.id), stream, NULL)) {
            STREAM_LOG(ERROR, stream, "Failed inserting stream into map");
            s_stream_complete(connection, stream, tav_last_error());
            continue;
        }
        enum tav_h2_stream_body_state body_state = TAV_H2_STREAM_BODY_STATE_NONE;
        if (tav_h2_stream_on_activated(stream, &body_state)) {
            s_stream_complete(connection, stream, tav_last_error());
            continue;
        }
        /* The first active stream starts the period that s_stream_complete closes when the last
           one goes. */
        if (tav_hash_table_get_entry_count(&connection->thread_data.active_streams_map) == 1) {
            tav_channel_current_clock_time(
                connection->base.channel_slot->channel, &connection->thread_data.incoming_timestamp_ns);
        }
        /* A stream without a body joins neither list and is reachable through the map alone. */
        if (body_state == TAV_H2_STREAM_BODY_STATE_WAITING_WRITES) {
            tav_ilist_push_back(&connection->thread_data.waiting_streams_list, &stream->node);
        } else if (body_state == TAV_H2_STREAM_BODY_STATE_ONGOING) {
            tav_ilist_push_back(&connection->thread_data.outgoing_streams_list, &stream->node);
        }
    }

    /* The records are in place before the writer starts below, so an ACK cannot arrive ahead of
       its record. Their order matches that of the frames, because the user calls append both under
       one lock. */
    tav_ilist_move_all_back(&connection->thread_data.pending_settings_queue, &pending_settings);
    tav_ilist_move_all_back(&connection->thread_data.pending_ping_queue, &pending_pings);
    s_send_pending_goaways(connection, &pending_goaways);
    tav_h2_try_write_outgoing_frames(connection);
}

/* Gives the stream its id and hands it to the channel's thread. The id is assigned in the same
   locked section that appends to the pending list, so two threads cannot queue their streams in
   the wrong order; HTTP/2 requires a new stream's id to be higher than those opened before it. */
int tav_h2_stream_activate(struct tav_http_stream *stream_base) {
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    struct tav_h2_connection *connection = (struct tav_h2_connection *)stream_base->owning_connection;

    /* The stream's lock is taken first and the connection's second. Code that needs both has to
       keep to this order, or two threads can block each other. */
    int err = tav_mutex_lock(&stream->lock);
    TAV_FATAL_ASSERT(!err);
    tav_h2_connection_lock(connection);
    /* Activating a second time succeeds and changes nothing. */
    if (stream->base.id) {
        tav_h2_connection_unlock(connection);
        tav_mutex_unlock(&stream->lock);
        return 0;
    }
    const int new_stream_error_code = connection->synced_data.new_stream_error_code;
    if (new_stream_error_code) {
        tav_h2_connection_unlock(connection);
        tav_mutex_unlock(&stream->lock);
        CONN_LOGF(
            ERROR,
            connection,
            "Failed to activate the stream id=%p, new streams are not allowed now. error %d (%s)",
            (void *)stream_base,
            new_stream_error_code,
            tav_error_name(new_stream_error_code));
        return tav_raise_error(new_stream_error_code);
    }
    const uint32_t stream_id = tav_http_connection_get_next_stream_id(&connection->base);
    bool schedule = false;
    /* An id of 0 means that none could be given out. In that case nothing is queued, the stream
       keeps its state, and the call returns -1. */
    if (stream_id) {
        stream->base.id = stream_id;
        s_schedule_cross_thread_work_locked(connection, &schedule);
        tav_ilist_push_back(&connection->synced_data.pending_stream_list, &stream->node);
        stream->synced_data.api_state = TAV_H2_STREAM_API_STATE_ACTIVE;
    }
    tav_h2_connection_unlock(connection);
    tav_mutex_unlock(&stream->lock);
    if (!stream_id) {
        return -1;
    }

    /* The connection's hold, released when the stream completes. */
    tav_http_stream_acquire(&stream->base);
    stream->base.metrics.stream_id = stream_id;
    if (schedule) {
        s_schedule_cross_thread_work(connection);
    }
    return 0;
}

/* ---- connection operations -------------------------------------------------------------------- */

static struct tav_http_stream *
s_make_request(struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options) {
    /* Creates the stream but gives it no id and sends nothing; that is left to
       tav_h2_stream_activate, which checks the connection again because it may close in between. */
    struct tav_h2_connection *connection = (struct tav_h2_connection *)client_connection;
    struct tav_h2_stream *stream = tav_h2_stream_new_request(client_connection, options);
    if (!stream) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Failed to create stream, error %d (%s)", err, tav_error_name(err));
        return NULL;
    }
    tav_h2_connection_lock(connection);
    const int new_stream_error_code = connection->synced_data.new_stream_error_code;
    tav_h2_connection_unlock(connection);
    if (new_stream_error_code) {
        CONN_LOGF(
            ERROR,
            connection,
            "Cannot create request stream, error %d (%s)",
            new_stream_error_code,
            tav_error_name(new_stream_error_code));
        /* The stream was never activated and nobody else knows of it, so it is destroyed directly
           instead of through its reference count. */
        stream->base.vtable->destroy(&stream->base);
        tav_raise_error(new_stream_error_code);
        return NULL;
    }
    STREAM_LOG(DEBUG, stream, "Created HTTP/2 request stream");
    return &stream->base;
}

/* User calls are refused from the moment the lock is released, without waiting for the channel to
   act on the shutdown. Code 0 makes the closing GOAWAY carry NO_ERROR. */
static void s_connection_close(struct tav_http_connection *connection_base) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    s_mark_closed_locked(connection);
    tav_h2_connection_unlock(connection);
    CONN_LOGF(INFO, connection, "Shutting down connection with error code %d (%s).", 0, tav_error_name(0));
    tav_channel_shutdown(connection->base.channel_slot->channel, 0);
}

/* Leaves is_open as it is, so running streams, pings and settings changes go on and just new
   streams fail. A code that is already set stays, since a received GOAWAY says more than a general
   closed error. */
static void s_connection_stop_new_requests(struct tav_http_connection *connection_base) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    if (!connection->synced_data.new_stream_error_code) {
        connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    }
    tav_h2_connection_unlock(connection);
}

/* The const is cast away because taking the lock changes the mutex. The answer can be out of date
   as soon as it is returned. */
static bool s_connection_is_open(const struct tav_http_connection *connection_base) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    const bool is_open = connection->synced_data.is_open;
    tav_h2_connection_unlock(connection);
    return is_open;
}

/* Can be false while s_connection_is_open is still true, namely after a received GOAWAY or
   s_connection_stop_new_requests. */
static bool s_connection_new_requests_allowed(const struct tav_http_connection *connection_base) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    const int code = connection->synced_data.new_stream_error_code;
    tav_h2_connection_unlock(connection);
    return code == 0;
}

/* Records the increment twice: as a frame for the peer, and in window_update_size for this side's
   own window, which the cross-thread task raises. Both are added under one lock, so they reach the
   task together. */
static void s_connection_update_window(struct tav_http_connection *connection_base, uint32_t increment_size) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    if (increment_size == 0) {
        return;
    }
    if (!connection->conn_manual_window_management) {
        CONN_LOG(
            DEBUG,
            connection,
            "Connection manual window management is off, update window operations are not supported.");
        return;
    }
    /* The frame is capped at the largest increment HTTP/2 can express. The sum below uses the
       uncapped number, so a request above the cap ends as an overflow. */
    struct tav_h2_frame *window_update =
        tav_h2_frame_new_window_update(connection->base.alloc, 0, TAV_MIN(increment_size, TAV_H2_WINDOW_UPDATE_MAX));
    if (!window_update) {
        CONN_LOGF(
            ERROR,
            connection,
            "Failed to create WINDOW_UPDATE frame on connection, error %s",
            tav_error_name(tav_last_error()));
        /* The function has no return value, so closing the connection is what makes the failure
           visible. Going on would leave the peer with a smaller window than the user counts on. */
        s_connection_close(connection_base);
        return;
    }
    bool schedule = false;
    bool overflow = false;
    bool is_open = false;
    tav_h2_connection_lock(connection);
    size_t sum = 0;
    /* Adds up the increments the cross-thread task has not collected yet. With 2147483000 waiting,
       another 1000 makes 2147484000, which is more than 2147483647, and the connection is closed. */
    if (__builtin_add_overflow(connection->synced_data.window_update_size, (size_t)increment_size, &sum) ||
        sum > TAV_H2_WINDOW_UPDATE_MAX) {
        overflow = true;
    } else {
        is_open = connection->synced_data.is_open;
        if (is_open) {
            tav_ilist_push_back(&connection->synced_data.pending_frame_list, &window_update->node);
            connection->synced_data.window_update_size = sum;
            s_schedule_cross_thread_work_locked(connection, &schedule);
        }
    }
    tav_h2_connection_unlock(connection);

    if (overflow) {
        CONN_LOG(
            ERROR,
            connection,
            "The connection's flow-control windows has been incremented beyond 2**31 -1, the max for HTTP/2. The ");
        tav_h2_frame_destroy(window_update);
        tav_h2_connection_lock(connection);
        s_mark_closed_locked(connection);
        tav_h2_connection_unlock(connection);
        CONN_LOGF(
            INFO,
            connection,
            "Shutting down connection with error code %d (%s).",
            TAV_ERROR_OVERFLOW_DETECTED,
            tav_error_name(TAV_ERROR_OVERFLOW_DETECTED));
        tav_channel_shutdown(connection->base.channel_slot->channel, TAV_ERROR_OVERFLOW_DETECTED);
        return;
    }
    /* A connection that is closing takes no frame. It was not queued, so it is destroyed here, and
       the request is dropped without an error. */
    if (!is_open) {
        tav_h2_frame_destroy(window_update);
        return;
    }
    if (schedule) {
        s_schedule_cross_thread_work(connection);
    }
    CONN_LOGF(
        TRACE,
        connection,
        "User requested to update the HTTP/2 connection's flow-control windows by %u.",
        increment_size);
}

/* Sends a SETTINGS frame and keeps a record for its ACK. When this returns 0, the callback runs
   later with 0 once the peer acknowledges, or with an error if the connection ends first. On
   failure nothing is kept and the callback does not run. */
static int s_connection_change_settings(
    struct tav_http_connection *connection_base,
    const struct tav_http2_setting *settings_array,
    size_t num_settings,
    tav_http2_on_change_settings_complete_fn *on_completed,
    void *user_data) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    if (!settings_array && num_settings) {
        CONN_LOG(ERROR, connection, "Settings_array is NULL and num_settings is not zero.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_h2_pending_settings *pending =
        s_new_pending_settings(connection->base.alloc, settings_array, num_settings, on_completed, user_data);
    if (!pending) {
        return -1;
    }
    struct tav_h2_frame *settings_frame =
        tav_h2_frame_new_settings(connection->base.alloc, settings_array, num_settings, false);
    if (!settings_frame) {
        CONN_LOGF(ERROR, connection, "Failed to create settings frame, error %s", tav_error_name(tav_last_error()));
        tav_mem_release(connection->base.alloc, pending);
        return -1;
    }
    bool schedule = false;
    /* Frame and record are appended in one locked section. If another thread could get in between,
       the second ACK might complete the first record, because ACKs are matched by order alone. */
    tav_h2_connection_lock(connection);
    const bool is_open = connection->synced_data.is_open;
    if (is_open) {
        tav_ilist_push_back(&connection->synced_data.pending_frame_list, &settings_frame->node);
        tav_ilist_push_back(&connection->synced_data.pending_settings_list, &pending->node);
        s_schedule_cross_thread_work_locked(connection, &schedule);
    }
    tav_h2_connection_unlock(connection);
    if (!is_open) {
        CONN_LOG(ERROR, connection, "Failed to change settings, connection is closed or closing.");
        tav_h2_frame_destroy(settings_frame);
        tav_mem_release(connection->base.alloc, pending);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    if (schedule) {
        s_schedule_cross_thread_work(connection);
    }
    return 0;
}

/* Works like a settings change: the frame goes to the writer and the record waits for the ACK,
   which is matched by order and then by its eight bytes. */
static int s_connection_send_ping(
    struct tav_http_connection *connection_base,
    const struct tav_byte_cursor *optional_opaque_data,
    tav_http2_on_ping_complete_fn *on_completed,
    void *user_data) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    if (optional_opaque_data && optional_opaque_data->len != TAV_H2_PING_DATA_SIZE) {
        CONN_LOG(ERROR, connection, "Only 8 bytes opaque data supported for PING in HTTP/2");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Taken before the ping is queued, so the round trip time includes the wait for the
       cross-thread task and for the writer. */
    uint64_t started = 0;
    if (tav_high_res_clock_get_ticks(&started)) {
        CONN_LOGF(
            ERROR,
            connection,
            "Failed getting the time stamp to start PING, error %s",
            tav_error_name(tav_last_error()));
        return -1;
    }
    struct tav_h2_pending_ping *pending = tav_mem_calloc(connection->base.alloc, 1, sizeof(struct tav_h2_pending_ping));
    if (!pending) {
        return -1;
    }
    /* Without data from the caller the ping carries eight zero bytes, as the record was allocated
       zeroed. */
    if (optional_opaque_data) {
        memcpy(pending->opaque_data, optional_opaque_data->ptr, TAV_H2_PING_DATA_SIZE);
    }
    pending->started_time = started;
    pending->on_completed = on_completed;
    pending->user_data = user_data;
    /* Built from the record's copy, so the ACK is compared with the same bytes that were sent. */
    struct tav_h2_frame *ping = tav_h2_frame_new_ping(connection->base.alloc, false, pending->opaque_data);
    if (!ping) {
        CONN_LOGF(ERROR, connection, "Failed to create PING frame, error %s", tav_error_name(tav_last_error()));
        tav_mem_release(connection->base.alloc, pending);
        return -1;
    }
    bool schedule = false;
    tav_h2_connection_lock(connection);
    const bool is_open = connection->synced_data.is_open;
    if (is_open) {
        tav_ilist_push_back(&connection->synced_data.pending_frame_list, &ping->node);
        tav_ilist_push_back(&connection->synced_data.pending_ping_list, &pending->node);
        s_schedule_cross_thread_work_locked(connection, &schedule);
    }
    tav_h2_connection_unlock(connection);
    if (!is_open) {
        CONN_LOG(ERROR, connection, "Failed to send ping, connection is closed or closing.");
        tav_h2_frame_destroy(ping);
        tav_mem_release(connection->base.alloc, pending);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    if (schedule) {
        s_schedule_cross_thread_work(connection);
    }
    return 0;
}

/* Stores the request and leaves the last stream id to s_send_goaway, because it depends on
   thread_data and may change before the task runs. Nothing is returned: if memory runs out or the
   connection is closed, no GOAWAY is sent for this call. */
static void s_connection_send_goaway(
    struct tav_http_connection *connection_base,
    uint32_t http2_error,
    bool allow_more_streams,
    const struct tav_byte_cursor *optional_debug_data) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    const size_t debug_len = optional_debug_data ? optional_debug_data->len : 0;
    /* The debug bytes are kept right behind the record, so the caller's buffer is not needed after
       the call and a single release frees both. */
    struct tav_h2_pending_goaway *pending =
        tav_mem_calloc(connection->base.alloc, 1, sizeof(struct tav_h2_pending_goaway) + debug_len);
    if (!pending) {
        return;
    }
    if (debug_len) {
        memcpy(pending + 1, optional_debug_data->ptr, debug_len);
    }
    pending->debug_data = tav_byte_cursor_from_array(pending + 1, debug_len);
    pending->allow_more_streams = allow_more_streams;
    pending->http2_error = http2_error;
    if (http2_error != 0 && allow_more_streams) {
        CONN_LOGF(
            DEBUG,
            connection,
            "Send goaway with allow more streams on and non-zero error code %s(0x%x)",
            tav_http2_error_code_to_str((enum tav_http2_error_code)http2_error),
            http2_error);
    }
    bool schedule = false;
    tav_h2_connection_lock(connection);
    const bool is_open = connection->synced_data.is_open;
    if (is_open) {
        tav_ilist_push_back(&connection->synced_data.pending_goaway_list, &pending->node);
        s_schedule_cross_thread_work_locked(connection, &schedule);
    }
    tav_h2_connection_unlock(connection);
    if (!is_open) {
        CONN_LOG(DEBUG, connection, "Goaway not sent, connection is closed or closing.");
        tav_mem_release(connection->base.alloc, pending);
        return;
    }
    if (schedule) {
        s_schedule_cross_thread_work(connection);
    }
}

/* Reports the latest GOAWAY that was queued for sending. A graceful notice counts and gives the
   highest stream id, 0x7fffffff; this is why the value for none in synced_data is a different one,
   0x80000000. On failure the outputs are not written. */
static int s_connection_get_sent_goaway(
    struct tav_http_connection *connection_base, uint32_t *out_http2_error, uint32_t *out_last_stream_id) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    const uint32_t last_stream_id = connection->synced_data.goaway_sent_last_stream_id;
    const uint32_t http2_error = connection->synced_data.goaway_sent_http2_error_code;
    tav_h2_connection_unlock(connection);
    if (last_stream_id == S_SYNCED_NO_GOAWAY) {
        CONN_LOG(ERROR, connection, "No GOAWAY has been sent so far.");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    *out_http2_error = http2_error;
    *out_last_stream_id = last_stream_id;
    return 0;
}

/* Works the same way for the peer's latest GOAWAY. The id and error code are read under one lock,
   so they belong to the same frame. */
static int s_connection_get_received_goaway(
    struct tav_http_connection *connection_base, uint32_t *out_http2_error, uint32_t *out_last_stream_id) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    const uint32_t last_stream_id = connection->synced_data.goaway_received_last_stream_id;
    const uint32_t http2_error = connection->synced_data.goaway_received_http2_error_code;
    tav_h2_connection_unlock(connection);
    if (last_stream_id == S_SYNCED_NO_GOAWAY) {
        CONN_LOG(ERROR, connection, "No GOAWAY has been received so far.");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    *out_http2_error = http2_error;
    *out_last_stream_id = last_stream_id;
    return 0;
}

/* Stores the setting with id n at index n - 1, so SETTINGS_INITIAL_WINDOW_SIZE, id 4, is at index
   3. The caller's array must have room for every id in the range, as no length is passed. Values
   are read under the lock so that they form one consistent set. */
static void
s_get_settings(const struct tav_http_connection *connection_base, struct tav_http2_setting *out_settings, bool peer) {
    struct tav_h2_connection *connection = (struct tav_h2_connection *)connection_base;
    tav_h2_connection_lock(connection);
    const uint32_t *values = peer ? connection->synced_data.settings_peer : connection->synced_data.settings_self;
    for (int id = TAV_HTTP2_SETTINGS_BEGIN_RANGE; id < TAV_HTTP2_SETTINGS_END_RANGE; ++id) {
        out_settings[id - 1].id = (enum tav_http2_settings_id)id;
        out_settings[id - 1].value = values[id];
    }
    tav_h2_connection_unlock(connection);
}

/* Returns the values the peer has acknowledged. A change that has been sent but not answered does
   not show yet. */
static void s_connection_get_local_settings(
    const struct tav_http_connection *connection_base, struct tav_http2_setting *out_settings) {
    s_get_settings(connection_base, out_settings, false);
}

static void s_connection_get_remote_settings(
    const struct tav_http_connection *connection_base, struct tav_http2_setting *out_settings) {
    s_get_settings(connection_base, out_settings, true);
}

static const struct tav_http_connection_vtable s_h2_connection_vtable = {
    .channel_handler_vtable =
        {
            .process_read_message = s_handler_process_read_message,
            .process_write_message = s_handler_process_write_message,
            .increment_read_window = s_handler_increment_read_window,
            .shutdown = s_handler_shutdown,
            .initial_window_size = s_handler_initial_window_size,
            .message_overhead = s_handler_message_overhead,
            .destroy = s_handler_destroy,
            .reset_statistics = s_handler_reset_statistics,
            .gather_statistics = s_handler_gather_statistics,
        },
    .on_channel_handler_installed = s_handler_installed,
    .make_request = s_make_request,
    .new_server_request_handler_stream = NULL,
    .stream_send_response = NULL,
    .close = s_connection_close,
    .stop_new_requests = s_connection_stop_new_requests,
    .is_open = s_connection_is_open,
    .new_requests_allowed = s_connection_new_requests_allowed,
    .update_window = s_connection_update_window,
    .change_settings = s_connection_change_settings,
    .send_ping = s_connection_send_ping,
    .send_goaway = s_connection_send_goaway,
    .get_sent_goaway = s_connection_get_sent_goaway,
    .get_received_goaway = s_connection_get_received_goaway,
    .get_local_settings = s_connection_get_local_settings,
    .get_remote_settings = s_connection_get_remote_settings,
};

/* ---- creation --------------------------------------------------------------------------------- */

static struct tav_h2_connection *s_connection_new(
    struct tav_allocator *alloc,
    bool manual_window_management,
    const struct tav_http2_connection_options *http2_options,
    bool server) {
    /* Zeroed options take the place of a null pointer, so the code below can read the fields
       without a check. They mean no callbacks, automatic window management and no initial
       settings. */
    static const struct tav_http2_connection_options s_no_options = {0};
    if (!http2_options) {
        http2_options = &s_no_options;
    }
    /* Zeroed memory matters for the error path: the decoder and cache pointers have to be null
       when set-up stops before they are created. */
    struct tav_h2_connection *connection = tav_mem_calloc(alloc, 1, sizeof(struct tav_h2_connection));
    if (!connection) {
        return NULL;
    }
    connection->base.vtable = &s_h2_connection_vtable;
    connection->base.alloc = alloc;
    connection->base.channel_handler.vtable =
        (struct tav_channel_handler_vtable *)&s_h2_connection_vtable.channel_handler_vtable;
    connection->base.channel_handler.alloc = alloc;
    connection->base.channel_handler.impl = connection;
    connection->base.http_version = TAV_HTTP_VERSION_2;
    connection->base.refcount = 1;
    /* By the rules of HTTP/2 clients open odd streams and servers even ones. Id 0 means the
       connection itself and doubles here as a mark for a stream that is not activated. */
    connection->base.next_stream_id = server ? 2 : 1;
    connection->base.stream_manual_window_management = manual_window_management;

    connection->on_goaway_received = http2_options->on_goaway_received;
    connection->on_remote_settings_change = http2_options->on_remote_settings_change;
    connection->conn_manual_window_management = http2_options->conn_manual_window_management;

    tav_channel_task_init(
        &connection->cross_thread_work_task, s_cross_thread_work_task, connection, "HTTP/2 cross-thread work");
    tav_channel_task_init(
        &connection->outgoing_frames_task, s_outgoing_frames_task, connection, "HTTP/2 outgoing frames");

    /* These mark the parts that no pointer can vouch for, so that the error label undoes just what
       was set up. */
    bool lock_ready = false;
    bool map_ready = false;
    bool encoder_ready = false;
    if (tav_mutex_init(&connection->lock)) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Mutex init error %d (%s).", err, tav_error_name(err));
        goto error;
    }
    lock_ready = true;

    tav_ilist_init(&connection->synced_data.pending_stream_list);
    tav_ilist_init(&connection->synced_data.pending_frame_list);
    tav_ilist_init(&connection->synced_data.pending_settings_list);
    tav_ilist_init(&connection->synced_data.pending_ping_list);
    tav_ilist_init(&connection->synced_data.pending_goaway_list);
    tav_ilist_init(&connection->thread_data.pending_settings_queue);
    tav_ilist_init(&connection->thread_data.pending_ping_queue);
    tav_ilist_init(&connection->thread_data.outgoing_streams_list);
    tav_ilist_init(&connection->thread_data.stalled_window_streams_list);
    tav_ilist_init(&connection->thread_data.waiting_streams_list);
    tav_ilist_init(&connection->thread_data.outgoing_frames_queue);

    /* Created without destructors. The map holds plain pointers, and the reference behind each is
       given back by s_stream_complete. */
    if (tav_hash_table_init(
            &connection->thread_data.active_streams_map, alloc, 8, tav_hash_ptr, tav_ptr_eq, NULL, NULL)) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Hashtable init error %d (%s).", err, tav_error_name(err));
        goto error;
    }
    map_ready = true;

    /* With the default of 32, the 33rd closed stream pushes the oldest one out, and frames on that
       one are no longer recognised as late. A larger number tolerates later frames at the cost of
       memory. */
    const size_t max_closed_streams = http2_options->max_closed_streams ? http2_options->max_closed_streams : 32;
    connection->thread_data.closed_streams =
        tav_cache_new_fifo(alloc, tav_hash_ptr, tav_ptr_eq, NULL, NULL, max_closed_streams);
    if (!connection->thread_data.closed_streams) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "FIFO cache init error %d (%s).", err, tav_error_name(err));
        goto error;
    }

    /* Both sides begin with the initial values of HTTP/2. The caller's own initial settings are
       not applied here; they take effect when the peer acknowledges them. */
    memcpy(
        connection->thread_data.settings_peer, tav_h2_settings_initial, sizeof(connection->thread_data.settings_peer));
    memcpy(
        connection->thread_data.settings_self, tav_h2_settings_initial, sizeof(connection->thread_data.settings_self));
    memcpy(
        connection->synced_data.settings_peer, tav_h2_settings_initial, sizeof(connection->synced_data.settings_peer));
    memcpy(
        connection->synced_data.settings_self, tav_h2_settings_initial, sizeof(connection->synced_data.settings_self));
    /* HTTP/2 starts each connection window at 65535 bytes, whatever SETTINGS_INITIAL_WINDOW_SIZE
       says, as that concerns streams. */
    connection->thread_data.window_size_peer = 65535;
    connection->thread_data.window_size_self = 65535;
    connection->thread_data.goaway_received_last_stream_id = S_NO_GOAWAY_LAST_STREAM_ID;
    connection->thread_data.goaway_sent_last_stream_id = S_NO_GOAWAY_LAST_STREAM_ID;
    connection->synced_data.goaway_received_last_stream_id = S_SYNCED_NO_GOAWAY;
    connection->synced_data.goaway_sent_last_stream_id = S_SYNCED_NO_GOAWAY;
    tav_crt_statistics_http2_channel_init(&connection->thread_data.stats);
    connection->thread_data.stats.was_inactive = true;
    connection->synced_data.is_open = true;
    connection->synced_data.new_stream_error_code = 0;

    struct tav_h2_decoder_params params = {
        .alloc = alloc,
        .vtable = &s_h2_decoder_vtable,
        .userdata = connection,
        .logging_id = connection,
        .is_server = server,
        .skip_connection_preface = false,
    };
    connection->thread_data.decoder = tav_h2_decoder_new(&params);
    if (!connection->thread_data.decoder) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Decoder init error %d (%s)", err, tav_error_name(err));
        goto error;
    }
    if (tav_h2_frame_encoder_init(&connection->thread_data.encoder, alloc, connection)) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, connection, "Encoder init error %d (%s)", err, tav_error_name(err));
        goto error;
    }
    encoder_ready = true;

    /* Kept until the handler is installed, since there is no channel yet to send on. The record is
       made even without any settings, because the connection has to open with a SETTINGS frame
       even if that is empty. */
    connection->thread_data.init_pending_settings = s_new_pending_settings(
        alloc,
        http2_options->initial_settings_array,
        http2_options->num_initial_settings,
        http2_options->on_initial_settings_completed,
        NULL);
    if (!connection->thread_data.init_pending_settings) {
        goto error;
    }

    /* One of the two pointers is set and the other stays null. The rest of the code tells the role
       of the connection by testing them. */
    if (server) {
        connection->base.server_data = &connection->base.client_or_server_data.server;
    } else {
        connection->base.client_data = &connection->base.client_or_server_data.client;
    }
    return connection;

error : {
    /* Saved before the clean-up and raised again after it, so that the caller gets the cause of
       the failure and not something left over from undoing it. */
    int err = tav_last_error();
    if (encoder_ready) {
        tav_h2_frame_encoder_clean_up(&connection->thread_data.encoder);
    }
    tav_h2_decoder_destroy(connection->thread_data.decoder);
    if (connection->thread_data.closed_streams) {
        tav_cache_destroy(connection->thread_data.closed_streams);
    }
    if (map_ready) {
        tav_hash_table_clean_up(&connection->thread_data.active_streams_map);
    }
    if (lock_ready) {
        tav_mutex_clean_up(&connection->lock);
    }
    tav_mem_release(alloc, connection);
    tav_raise_error(err);
    return NULL;
}
}

/* The connection comes back with a reference count of 1 and stays quiet until it is installed in a
   channel. On failure the result is NULL with the error raised. */
struct tav_http_connection *tav_http_connection_new_http2_client(
    struct tav_allocator *allocator,
    bool manual_window_management,
    const struct tav_http2_connection_options *http2_options) {
    struct tav_h2_connection *connection = s_connection_new(allocator, manual_window_management, http2_options, false);
    return connection ? &connection->base : NULL;
}

/* Differs from the client in its role alone: it starts its own ids at 2, tells the decoder that it
   is a server, and sends no preface. */
struct tav_http_connection *tav_http_connection_new_http2_server(
    struct tav_allocator *allocator,
    bool manual_window_management,
    const struct tav_http2_connection_options *http2_options) {
    struct tav_h2_connection *connection = s_connection_new(allocator, manual_window_management, http2_options, true);
    return connection ? &connection->base : NULL;
}
