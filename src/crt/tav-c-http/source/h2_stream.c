/*
 * Runs the life of one HTTP/2 client request stream: creation, activation, sending DATA, receiving
 * the response, reset and completion. User calls may come from other threads, so they leave their
 * wishes in synced_data under the lock and schedule one channel task, which carries them over to
 * thread_data and the connection. Activation sends HEADERS and picks the first state; the
 * connection then asks for DATA frames while there are writes and window. Decoder callbacks check
 * the state table first and answer a stream fault with RST_STREAM, while a failed tav_h2err
 * returned from them concerns the connection. When both sides have ended or a reset occurs, the
 * stream is handed to the connection as closed, and tav_h2_stream_complete cancels leftover writes
 * and runs the final callbacks.
 */
#include <tav/http/private/h2_stream.h>

#include <tav/common/clock.h>
#include <tav/io/stream.h>

#include <inttypes.h>

/* Reads the id, connection and state from the stream at each use, so a log line has to come before
   any call that may free the stream. */
#define STREAM_LOGF(level, stream, fmt, ...)                                                                           \
    TAV_LOGF_##level(                                                                                                  \
        TAV_LS_HTTP_STREAM,                                                                                            \
        "id=%u connection=%p state=%s: " fmt,                                                                          \
        (stream)->base.id,                                                                                             \
        (void *)(stream)->base.owning_connection,                                                                      \
        tav_h2_stream_state_to_str((stream)->thread_data.state),                                                       \
        __VA_ARGS__)
#define STREAM_LOG(level, stream, text) STREAM_LOGF(level, stream, "%s", text)

static const struct tav_http_stream_vtable s_h2_stream_vtable;

/* Indexed by state without designators, so the order has to follow the enum. */
static const char *s_state_names[TAV_H2_STREAM_STATE_COUNT] = {
    "IDLE",
    "RESERVED_LOCAL",
    "RESERVED_REMOTE",
    "OPEN",
    "HALF_CLOSED_LOCAL",
    "HALF_CLOSED_REMOTE",
    "CLOSED",
};

const char *tav_h2_stream_state_to_str(enum tav_h2_stream_state state) {
    if ((unsigned)state >= TAV_H2_STREAM_STATE_COUNT) {
        return "*** UNKNOWN ***";
    }
    return s_state_names[state];
}

static struct tav_h2_connection *s_get_connection(const struct tav_h2_stream *stream) {
    return (struct tav_h2_connection *)stream->base.owning_connection;
}

static void s_lock(struct tav_h2_stream *stream) {
    /* A lock that cannot be taken would leave synced_data unprotected, so failure aborts instead
       of being passed on. */
    int err = tav_mutex_lock(&stream->lock);
    TAV_FATAL_ASSERT(!err);
}

static void s_unlock(struct tav_h2_stream *stream) {
    int err = tav_mutex_unlock(&stream->lock);
    TAV_FATAL_ASSERT(!err);
}

static int64_t s_now_ns(void) {
    /* Signed, to match the metrics fields that use -1 for "not reached". If the clock call leaves
       the variable untouched, the result is 0. */
    uint64_t now = 0;
    tav_high_res_clock_get_ticks(&now);
    return (int64_t)now;
}

/* ---- which frames a state accepts ------------------------------------------------------------- */

/* True when a client stream in that state may receive the frame. */
static bool s_client_accepts(enum tav_h2_stream_state state, enum tav_h2_frame_type type) {
    switch (state) {
        case TAV_H2_STREAM_STATE_RESERVED_REMOTE:
            /* A reserved stream is still waiting for the pushed response to start, so DATA is not
               yet acceptable. */
            return type == TAV_H2_FRAME_T_HEADERS || type == TAV_H2_FRAME_T_RST_STREAM;
        case TAV_H2_STREAM_STATE_OPEN:
        case TAV_H2_STREAM_STATE_HALF_CLOSED_LOCAL:
            /* Having finished our own sending does not limit what the peer may send, so both
               states share one list. */
            return type == TAV_H2_FRAME_T_DATA || type == TAV_H2_FRAME_T_HEADERS || type == TAV_H2_FRAME_T_RST_STREAM ||
                   type == TAV_H2_FRAME_T_PUSH_PROMISE || type == TAV_H2_FRAME_T_WINDOW_UPDATE;
        case TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE:
            /* The peer has ended its side, yet it may still grant window for our unfinished
               request body or abort the stream. */
            return type == TAV_H2_FRAME_T_RST_STREAM || type == TAV_H2_FRAME_T_WINDOW_UPDATE;
        /* Covers IDLE, RESERVED_LOCAL and CLOSED, in which a client stream accepts none of these
           frames. */
        default:
            return false;
    }
}

/* Server streams are never created; the table is kept for completeness. */
static bool s_server_accepts(enum tav_h2_stream_state state, enum tav_h2_frame_type type) {
    switch (state) {
        case TAV_H2_STREAM_STATE_IDLE:
            return type == TAV_H2_FRAME_T_HEADERS;
        case TAV_H2_STREAM_STATE_RESERVED_LOCAL:
        case TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE:
            return type == TAV_H2_FRAME_T_RST_STREAM || type == TAV_H2_FRAME_T_WINDOW_UPDATE;
        case TAV_H2_STREAM_STATE_OPEN:
        case TAV_H2_STREAM_STATE_HALF_CLOSED_LOCAL:
            /* PUSH_PROMISE is absent, unlike in the client table, since a client cannot push. */
            return type == TAV_H2_FRAME_T_DATA || type == TAV_H2_FRAME_T_HEADERS || type == TAV_H2_FRAME_T_RST_STREAM ||
                   type == TAV_H2_FRAME_T_WINDOW_UPDATE;
        default:
            return false;
    }
}

/* ---- reset and close -------------------------------------------------------------------------- */

/* Sends RST_STREAM and completes the stream (which may be freed on return). A failed result is a
 * connection error. */
static struct tav_h2err s_send_rst_and_close_stream(struct tav_h2_stream *stream, struct tav_h2err stream_error) {
    struct tav_h2_connection *connection = s_get_connection(stream);
    /* The state changes first, so the log line shows CLOSED and later checks on this stream refuse
       further frames. */
    stream->thread_data.state = TAV_H2_STREAM_STATE_CLOSED;
    STREAM_LOGF(
        DEBUG,
        stream,
        "Sending RST_STREAM with error code %s (0x%x). State -> CLOSED",
        tav_http2_error_code_to_str((enum tav_http2_error_code)stream_error.h2_code),
        stream_error.h2_code);

    struct tav_h2_frame *rst_stream_frame =
        tav_h2_frame_new_rst_stream(stream->base.alloc, stream->base.id, stream_error.h2_code);
    /* With an id that has passed activation, creation can fail just for lack of memory. The stream
       could not be closed properly without the frame, so this aborts. */
    TAV_FATAL_ASSERT(rst_stream_frame != NULL);
    tav_h2_connection_enqueue_outgoing_frame(connection, rst_stream_frame);
    /* Stored before the close call below, so that a completion callback can already read it
       through s_stream_get_sent_error_code, and because the stream may be gone afterwards. */
    stream->sent_reset_error_code = stream_error.h2_code;

    /* The peer got the wire code; the local tav_code goes along here as the completion error. */
    if (tav_h2_connection_on_stream_closed(
            connection, stream, TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_SENT, (int)stream_error.tav_code)) {
        return tav_h2err_from_last_error();
    }
    return TAV_H2ERR_SUCCESS;
}

static struct tav_h2err s_reset_with_code(struct tav_h2_stream *stream, enum tav_http2_error_code code) {
    return s_send_rst_and_close_stream(stream, tav_h2err_from_h2_code(code));
}

static struct tav_h2err s_reset_with_last_error(struct tav_h2_stream *stream) {
    return s_send_rst_and_close_stream(stream, tav_h2err_from_last_error());
}

/* Checks the state table. `*refused` tells the caller to stop: the stream was reset (or, for
 * RST_STREAM, the returned error is a connection error). */
static struct tav_h2err
s_check_state_allows_frame_type(struct tav_h2_stream *stream, enum tav_h2_frame_type type, bool *refused) {
    *refused = false;
    const enum tav_h2_stream_state state = stream->thread_data.state;
    /* Server_data being set selects the server table. Request streams leave it NULL and set
       client_data instead. */
    bool allowed = stream->base.server_data ? s_server_accepts(state, type) : s_client_accepts(state, type);
    if (allowed) {
        return TAV_H2ERR_SUCCESS;
    }
    *refused = true;
    STREAM_LOGF(
        ERROR,
        stream,
        "Malformed message, cannot receive %s frame in %s state",
        tav_h2_frame_type_to_str(type),
        tav_h2_stream_state_to_str(state));
    /* After the peer has ended the stream, a further frame counts as STREAM_CLOSED; in the other
       states it breaks the protocol. DATA in HALF_CLOSED_REMOTE gives the former, HEADERS in IDLE
       the latter. */
    enum tav_http2_error_code code =
        (state == TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE || state == TAV_H2_STREAM_STATE_CLOSED)
            ? TAV_HTTP2_ERR_STREAM_CLOSED
            : TAV_HTTP2_ERR_PROTOCOL_ERROR;
    /* Answering RST_STREAM with another RST_STREAM is forbidden by HTTP/2, so the error is
       returned to the caller and the stream is left as it is. */
    if (type == TAV_H2_FRAME_T_RST_STREAM) {
        return tav_h2err_from_h2_code(code);
    }
    /* After a successful reset this returns success, which is why callers must test `refused` and
       not the error, and must not touch the stream again. */
    return s_reset_with_code(stream, code);
}

/* ---- writes ----------------------------------------------------------------------------------- */

static void
s_write_complete_and_destroy(struct tav_h2_stream *stream, struct tav_h2_stream_data_write *write, int error_code) {
    /* The write made from the request's own body has no callback, so this check is needed. The
       callback runs first, while the stream and the write record still exist. */
    if (write->on_complete) {
        write->on_complete(&stream->base, error_code, write->user_data);
    }
    /* Gives back the reference that the write took, or the empty stream created for it. */
    tav_input_stream_release(write->data_stream);
    tav_mem_release(stream->base.alloc, write);
}

static void s_cancel_writes(struct tav_h2_stream *stream, struct tav_ilist *writes) {
    /* Pops before the callback runs, so the list stays valid whatever the callback does. Do not
       hold the stream's lock here: a callback that calls back into the stream would try to take it
       again. */
    while (!tav_ilist_empty(writes)) {
        struct tav_h2_stream_data_write *write =
            TAV_CONTAINER_OF(tav_ilist_pop_front(writes), struct tav_h2_stream_data_write, node);
        STREAM_LOGF(DEBUG, stream, "Stream closing, cancelling write of stream %p", (void *)write->data_stream);
        s_write_complete_and_destroy(stream, write, TAV_ERROR_HTTP_STREAM_HAS_COMPLETED);
    }
}

/* ---- stream cross-thread work ----------------------------------------------------------------- */

static void s_stream_cross_thread_work_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h2_stream *stream = arg;
    struct tav_h2_connection *connection = s_get_connection(stream);

    /* The channel is shutting down, so nothing is sent. Queued writes stay on the stream's lists,
       and tav_h2_stream_complete or s_stream_destroy cancels them. */
    if (status != TAV_TASK_STATUS_RUN_READY) {
        goto end;
    }
    if (tav_h2_stream_get_state(stream) == TAV_H2_STREAM_STATE_CLOSED) {
        STREAM_LOG(
            TRACE, stream, "Stream closed before cross thread work task runs, ignoring everything was sent by user.");
        goto end;
    }

    /* Requests are collected into locals under one short lock, and the real work follows without
       it, because it runs callbacks and calls into the connection. */
    struct tav_ilist pending_writes;
    tav_ilist_init(&pending_writes);
    s_lock(stream);
    /* Cleared in the same locked section that takes the requests. One added earlier is picked up
       here, and one added later sees false and schedules a new task, so none is lost. */
    stream->synced_data.is_cross_thread_work_task_scheduled = false;
    const size_t window_update_size = stream->synced_data.window_update_size;
    /* Taken and zeroed together, so that the same increment is not announced twice. */
    stream->synced_data.window_update_size = 0;
    const struct tav_h2err reset_error = stream->synced_data.reset_error;
    const bool reset_called = stream->synced_data.reset_called;
    const enum tav_h2_stream_api_state api_state = stream->synced_data.api_state;
    tav_ilist_move_all_back(&pending_writes, &stream->synced_data.pending_write_list);
    s_unlock(stream);

    /* A stream that already completed (reset, GOAWAY, shutdown, refused activation) sends nothing
     * more and is not completed again, whatever its protocol state. */
    if (api_state == TAV_H2_STREAM_API_STATE_COMPLETE) {
        STREAM_LOG(
            TRACE,
            stream,
            "Stream completed before cross thread work task runs, ignoring everything was sent by user.");
        /* These writes were already moved off the stream, so nobody else would run their
           callbacks. */
        s_cancel_writes(stream, &pending_writes);
        goto end;
    }

    if (window_update_size > 0) {
        /* The peer has sent END_STREAM and has no more DATA to send, so a larger window would be
           of no use to it. The local count is still raised. */
        if (stream->thread_data.state != TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE) {
            /* The cast cannot cut the value, as s_stream_update_window keeps the pending sum
               within the HTTP/2 limit. */
            struct tav_h2_frame *window_update_frame =
                tav_h2_frame_new_window_update(stream->base.alloc, stream->base.id, (uint32_t)window_update_size);
            if (!window_update_frame) {
                int err = tav_last_error();
                STREAM_LOGF(
                    ERROR, stream, "Failed to create WINDOW_UPDATE frame on connection, error %s", tav_error_name(err));
                s_cancel_writes(stream, &pending_writes);
                /* A lost update would leave the peer waiting for window, so failure to build the
                   frame brings down the connection. */
                tav_h2_connection_shutdown_due_to_write_err(connection, err);
                goto end;
            }
            tav_h2_connection_enqueue_outgoing_frame(connection, window_update_frame);
        }
        /* Added in 64 bits and then capped. A window of 65535 plus an increment of 2147483647
           gives 2147549182, which is stored as 2147483647. */
        int64_t sum = (int64_t)stream->thread_data.window_size_self + (int64_t)window_update_size;
        stream->thread_data.window_size_self = (int32_t)TAV_MIN(sum, (int64_t)INT32_MAX);
    }

    /* A reset takes precedence over writes queued in the same batch: they are cancelled and not
       sent first. The stream stays valid through this branch because of the reference the task
       holds. */
    if (reset_called) {
        struct tav_h2err err = s_send_rst_and_close_stream(stream, reset_error);
        /* The writes taken above can no longer be sent. */
        s_cancel_writes(stream, &pending_writes);
        if (tav_h2err_failed(err)) {
            tav_h2_connection_shutdown_due_to_write_err(connection, (int)err.tav_code);
        }
        /* The RST_STREAM frame is just queued so far; this starts the actual write. */
        tav_h2_try_write_outgoing_frames(connection);
        goto end;
    }

    /* The stream was parked because it had nothing to send. New writes put it back among the
       streams that the connection takes DATA from. */
    if (!tav_ilist_empty(&pending_writes) && stream->thread_data.waiting_for_writes) {
        /* The node can be in one list at a time, so it must leave its present list before it is
           pushed onto the other. */
        if (tav_ilist_node_is_linked(&stream->node)) {
            tav_ilist_remove(&stream->node);
        }
        tav_ilist_push_back(&connection->thread_data.outgoing_streams_list, &stream->node);
        stream->thread_data.waiting_for_writes = false;
    }
    /* Appending keeps the order in which the user wrote. This must precede the write attempt
       below, since tav_h2_stream_encode_data_frame takes the front write without testing for an
       empty list. */
    tav_ilist_move_all_back(&stream->thread_data.outgoing_writes, &pending_writes);
    tav_h2_try_write_outgoing_frames(connection);

end:
    /* Pairs with the acquire in s_schedule_task and is reached on each path. It may destroy the
       stream, so nothing may follow it. */
    tav_http_stream_release(&stream->base);
}

/* Under the stream's lock: marks the task scheduled; true when the caller must schedule it. */
static bool s_mark_task_scheduled_locked(struct tav_h2_stream *stream) {
    /* Returning the old value inverted lets several calls share one task: the first caller
       schedules it, and later ones just add to synced_data until it runs. */
    bool was_scheduled = stream->synced_data.is_cross_thread_work_task_scheduled;
    stream->synced_data.is_cross_thread_work_task_scheduled = true;
    return !was_scheduled;
}

static void s_schedule_task(struct tav_h2_stream *stream) {
    STREAM_LOG(TRACE, stream, "Scheduling stream cross-thread work task");
    /* The task holds a raw pointer to the stream, so it needs its own reference in case the user
       lets go before it runs. */
    tav_http_stream_acquire(&stream->base);
    tav_channel_schedule_task_now(
        stream->base.owning_connection->channel_slot->channel, &stream->cross_thread_work_task);
}

/* ---- user calls ------------------------------------------------------------------------------- */

static void s_stream_destroy(struct tav_http_stream *stream_base) {
    /* This cast relies on base being the first member of the stream. */
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    /* Writes left over from a stream that was not completed, for instance one that was not
       activated, still get their callback here. It must come first, as the callbacks and log lines
       use the stream. */
    s_cancel_writes(stream, &stream->thread_data.outgoing_writes);
    s_cancel_writes(stream, &stream->synced_data.pending_write_list);
    STREAM_LOG(DEBUG, stream, "Destroying stream");
    tav_mutex_clean_up(&stream->lock);
    tav_http_message_release(stream->thread_data.outgoing_message);
    tav_mem_release(stream->base.alloc, stream);
}

/* Asks the channel thread to reset the stream with the error. */
static int s_stream_reset_stream_internal(struct tav_h2_stream *stream, struct tav_h2err stream_error) {
    bool schedule = false;
    s_lock(stream);
    /* Before activation the peer does not know the stream, so there is nothing to reset, and the
       caller gets an error. */
    if (stream->synced_data.api_state == TAV_H2_STREAM_API_STATE_INIT) {
        s_unlock(stream);
        STREAM_LOG(
            ERROR, stream, "Reset stream failed. Stream is in initialized state, please activate the stream first.");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* The first reset wins. A second call reports success but does not change the stored error,
       even if the task has not run yet. */
    if (stream->synced_data.reset_called) {
        s_unlock(stream);
        STREAM_LOG(DEBUG, stream, "Reset stream ignored. Reset stream has been called already.");
        return 0;
    }
    stream->synced_data.reset_called = true;
    /* Stored under the same lock as reset_called, so the task cannot see the flag without its
       error. */
    stream->synced_data.reset_error = stream_error;
    schedule = s_mark_task_scheduled_locked(stream);
    s_unlock(stream);
    if (schedule) {
        s_schedule_task(stream);
    }
    return 0;
}

static void s_stream_update_window(struct tav_http_stream *stream_base, size_t increment_size) {
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    /* A zero increment is invalid in a WINDOW_UPDATE frame, so it is dropped here without an
       error. */
    if (increment_size == 0) {
        return;
    }
    /* In automatic mode tav_h2_stream_on_decoder_data_begin already gives the window back, and a
       manual update would count the same bytes twice. */
    if (!stream->base.owning_connection->stream_manual_window_management) {
        STREAM_LOG(DEBUG, stream, "Manual window management is off, update window operations are not supported.");
        return;
    }
    bool schedule = false;
    s_lock(stream);
    size_t sum = 0;
    /* Guards against size_t wraparound and against the HTTP/2 limit. With 2147483000 pending,
       adding 1000 gives 2147484000, above 2147483647, so it is refused and the pending sum stays
       as it was. */
    const bool refused = __builtin_add_overflow(stream->synced_data.window_update_size, increment_size, &sum) ||
                         sum > (size_t)TAV_H2_WINDOW_UPDATE_MAX;
    const enum tav_h2_stream_api_state api_state = stream->synced_data.api_state;
    if (api_state != TAV_H2_STREAM_API_STATE_INIT && !refused) {
        stream->synced_data.window_update_size = sum;
        schedule = s_mark_task_scheduled_locked(stream);
    }
    s_unlock(stream);

    /* Reported before the overflow case, because a stream that is not active cannot be reset
       either. The function returns nothing, so the raised error is the caller's sign. */
    if (api_state == TAV_H2_STREAM_API_STATE_INIT) {
        STREAM_LOG(
            ERROR,
            stream,
            "Stream update window failed. Stream is in initialized state, please activate the stream first.");
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return;
    }
    if (refused) {
        STREAM_LOG(
            ERROR,
            stream,
            "The stream's flow-control window has been incremented beyond 2**31 -1, the max for HTTP/2. The stream "
            "will close.");
        tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        struct tav_h2err err = {.h2_code = TAV_HTTP2_ERR_INTERNAL_ERROR, .tav_code = TAV_ERROR_OVERFLOW_DETECTED};
        /* Has to happen after the unlock above, since the reset function takes the same lock. */
        s_stream_reset_stream_internal(stream, err);
        return;
    }
    if (schedule) {
        s_schedule_task(stream);
    }
}

static int s_stream_reset_stream(struct tav_http_stream *stream_base, uint32_t http2_error) {
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    TAV_LOGF_TRACE(
        TAV_LS_HTTP_STREAM,
        "id=%p: User requested RST_STREAM with error code %s (0x%x)",
        (void *)stream_base,
        tav_http2_error_code_to_str((enum tav_http2_error_code)http2_error),
        http2_error);
    /* The peer sees the user's code, while completion reports RST_STREAM_SENT, so a reset with
       NO_ERROR still ends as an error locally. */
    struct tav_h2err err = {.h2_code = http2_error, .tav_code = TAV_ERROR_HTTP_RST_STREAM_SENT};
    return s_stream_reset_stream_internal(stream, err);
}

static int s_stream_get_received_error_code(struct tav_http_stream *stream_base, uint32_t *out_http2_error) {
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    /* Minus one marks "no reset received"; zero could not serve, because it is the valid code
       NO_ERROR. */
    if (stream->received_reset_error_code == -1) {
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    *out_http2_error = (uint32_t)stream->received_reset_error_code;
    return 0;
}

static int s_stream_get_sent_error_code(struct tav_http_stream *stream_base, uint32_t *out_http2_error) {
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    /* The sent code is filled in when the channel thread really sends the reset, so it may still
       be unavailable just after the user asked for one. */
    if (stream->sent_reset_error_code == -1) {
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    *out_http2_error = (uint32_t)stream->sent_reset_error_code;
    return 0;
}

static int
s_stream_write_data(struct tav_http_stream *stream_base, const struct tav_http2_stream_write_data_options *options) {
    struct tav_h2_stream *stream = (struct tav_h2_stream *)stream_base;
    /* Without manual mode the stream ends with the request's own body, so there is no place for
       later writes. */
    if (!stream->manual_write) {
        STREAM_LOG(
            ERROR,
            stream,
            "Manual writes are not enabled. You need to enable manual writes using by setting "
            "'http2_use_manual_data_writes' to true "
            "in 'tav_http_make_request_options'");
        return tav_raise_error(TAV_ERROR_HTTP_MANUAL_WRITE_NOT_ENABLED);
    }
    /* The record is built before the lock is taken, which keeps allocation out of the locked
       section. If it fails, the write's callback is not run and the return value alone tells the
       caller. */
    struct tav_h2_stream_data_write *write =
        tav_mem_calloc(stream->base.alloc, 1, sizeof(struct tav_h2_stream_data_write));
    if (!write) {
        return -1;
    }
    /* With no data given, an empty stream takes its place, so a write with just end_stream set can
       go through the normal path and produce an empty DATA frame with END_STREAM. */
    if (options->data) {
        write->data_stream = tav_input_stream_acquire(options->data);
    } else {
        struct tav_byte_cursor empty = {0};
        write->data_stream = tav_input_stream_new_from_cursor(stream->base.alloc, &empty);
        if (!write->data_stream) {
            tav_mem_release(stream->base.alloc, write);
            return -1;
        }
    }
    write->end_stream = options->end_stream;
    write->on_complete = options->on_complete;
    write->user_data = options->user_data;

    int error_code = 0;
    bool schedule = false;
    s_lock(stream);
    /* State and end marker are tested in the same locked section that queues the write. Completion
       sets its state under this lock too, so a write is either queued in time to be cancelled by
       it or refused here. */
    if (stream->synced_data.api_state == TAV_H2_STREAM_API_STATE_ACTIVE && !stream->synced_data.manual_write_ended) {
        /* Set when the last write is queued, not when it is sent, so a further write is refused at
           once. */
        if (write->end_stream) {
            stream->synced_data.manual_write_ended = true;
        }
        tav_ilist_push_back(&stream->synced_data.pending_write_list, &write->node);
        schedule = s_mark_task_scheduled_locked(stream);
    } else if (stream->synced_data.api_state == TAV_H2_STREAM_API_STATE_ACTIVE) {
        error_code = TAV_ERROR_HTTP_MANUAL_WRITE_HAS_COMPLETED;
    } else {
        error_code = stream->synced_data.api_state == TAV_H2_STREAM_API_STATE_INIT
                         ? TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED
                         : TAV_ERROR_HTTP_STREAM_HAS_COMPLETED;
    }
    s_unlock(stream);

    if (error_code) {
        if (error_code == TAV_ERROR_HTTP_MANUAL_WRITE_HAS_COMPLETED) {
            STREAM_LOG(ERROR, stream, "Cannot write DATA frames to a stream after manual write ended");
        } else {
            STREAM_LOG(ERROR, stream, "Cannot write DATA frames to an inactive or closed stream");
        }
        /* A refused write gets its callback with the error as well as the error return. It runs
           after the unlock, so the callback may call into the stream again. */
        s_write_complete_and_destroy(stream, write, error_code);
        return tav_raise_error(error_code);
    }
    if (schedule) {
        s_schedule_task(stream);
    }
    return 0;
}

/* The two http1 entries stay NULL, since chunks and trailers are added that way on HTTP/1 streams
   alone. */
static const struct tav_http_stream_vtable s_h2_stream_vtable = {
    .destroy = s_stream_destroy,
    .update_window = s_stream_update_window,
    .activate = tav_h2_stream_activate,
    .http1_write_chunk = NULL,
    .http1_add_trailer = NULL,
    .http2_reset_stream = s_stream_reset_stream,
    .http2_get_received_error_code = s_stream_get_received_error_code,
    .http2_get_sent_error_code = s_stream_get_sent_error_code,
    .http2_write_data = s_stream_write_data,
};

/* ---- creation --------------------------------------------------------------------------------- */

struct tav_h2_stream *tav_h2_stream_new_request(
    struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options) {
    struct tav_allocator *alloc = client_connection->alloc;
    /* Zeroed memory gives the stream id 0, which frame creation refuses, so an id must be assigned
       before activation. */
    struct tav_h2_stream *stream = tav_mem_calloc(alloc, 1, sizeof(struct tav_h2_stream));
    if (!stream) {
        return NULL;
    }
    stream->base.vtable = &s_h2_stream_vtable;
    stream->base.alloc = alloc;
    stream->base.owning_connection = client_connection;
    stream->base.user_data = options->user_data;
    stream->base.on_incoming_headers = options->on_response_headers;
    stream->base.on_incoming_header_block_done = options->on_response_header_block_done;
    stream->base.on_incoming_body = options->on_response_body;
    stream->base.on_metrics = options->on_metrics;
    stream->base.on_complete = options->on_complete;
    stream->base.on_destroy = options->on_destroy;
    /* Points into the stream itself, so there is nothing extra to free. Setting this one and
       leaving server_data NULL is what marks the stream as a client stream. */
    stream->base.client_data = &stream->base.client_or_server_data.client;
    stream->base.client_data->response_status = TAV_HTTP_STATUS_CODE_UNKNOWN;
    /* A time that is not reached stays at -1, which a callback can tell from a real time or a zero
       duration. */
    stream->base.metrics.send_start_timestamp_ns = -1;
    stream->base.metrics.send_end_timestamp_ns = -1;
    stream->base.metrics.sending_duration_ns = -1;
    stream->base.metrics.receive_start_timestamp_ns = -1;
    stream->base.metrics.receive_end_timestamp_ns = -1;
    stream->base.metrics.receiving_duration_ns = -1;
    stream->base.refcount = 1;
    /* Both lists must be ready before the first jump to the error label, which walks the outgoing
       one. */
    tav_ilist_init(&stream->thread_data.outgoing_writes);
    tav_ilist_init(&stream->synced_data.pending_write_list);

    /* Either branch leaves the stream with one reference of its own to an HTTP/2 message, acquired
       or newly converted, so a single release at the end suits both. */
    switch (tav_http_message_get_protocol_version(options->request)) {
        case TAV_HTTP_VERSION_2:
            stream->thread_data.outgoing_message = tav_http_message_acquire(options->request);
            break;
        case TAV_HTTP_VERSION_1_1:
            stream->thread_data.outgoing_message = tav_http2_message_new_from_http1(alloc, options->request);
            if (!stream->thread_data.outgoing_message) {
                STREAM_LOG(ERROR, stream, "Stream failed to create the HTTP/2 message from HTTP/1.1 message");
                goto error;
            }
            break;
        default:
            tav_raise_error(TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL);
            goto error;
    }

    struct tav_byte_cursor method;
    if (tav_http_message_get_request_method(stream->thread_data.outgoing_message, &method)) {
        goto error;
    }
    /* Kept for the content-length check at the end of the response, where HEAD is an exception. */
    stream->base.request_method = tav_http_str_to_method(method);

    stream->thread_data.state = TAV_H2_STREAM_STATE_IDLE;
    stream->manual_write = options->http2_use_manual_data_writes;
    /* Without manual mode, writing counts as ended from the start. */
    stream->synced_data.manual_write_ended = !stream->manual_write;

    struct tav_input_stream *body_stream = tav_http_message_get_body_stream(stream->thread_data.outgoing_message);
    if (body_stream) {
        struct tav_h2_stream_data_write *body_write = tav_mem_calloc(alloc, 1, sizeof(struct tav_h2_stream_data_write));
        if (!body_write) {
            goto error;
        }
        body_write->data_stream = tav_input_stream_acquire(body_stream);
        /* In manual mode the request's body is just the first write, and the stream stays open for
           more. Otherwise its last DATA frame carries END_STREAM. */
        body_write->end_stream = !stream->manual_write;
        /* Goes straight to the channel thread's list without a lock, as nobody else knows the
           stream yet. */
        tav_ilist_push_back(&stream->thread_data.outgoing_writes, &body_write->node);
    }

    stream->sent_reset_error_code = -1;
    stream->received_reset_error_code = -1;
    /* A value outside the range of real codes, to show that no reset was requested. The task uses
       reset_error just when reset_called is set. */
    stream->synced_data.reset_error.h2_code = TAV_HTTP2_ERR_COUNT;
    stream->synced_data.api_state = TAV_H2_STREAM_API_STATE_INIT;
    /* The mutex is the last step that can fail, which is why the error path has no mutex to clean
       up. A new fallible step should go above it. */
    if (tav_mutex_init(&stream->lock)) {
        int err = tav_last_error();
        STREAM_LOGF(ERROR, stream, "Mutex init error %d (%s).", err, tav_error_name(err));
        goto error;
    }
    tav_channel_task_init(
        &stream->cross_thread_work_task, s_stream_cross_thread_work_task, stream, "HTTP/2 stream cross-thread work");
    return stream;

error : {
    /* Cleanup may itself change the last error, so the cause is saved here and raised again before
       returning. */
    int err = tav_last_error();
    s_cancel_writes(stream, &stream->thread_data.outgoing_writes);
    tav_http_message_release(stream->thread_data.outgoing_message);
    tav_mem_release(alloc, stream);
    tav_raise_error(err);
    return NULL;
}
}

/* ---- channel thread: activation and DATA ------------------------------------------------------ */

enum tav_h2_stream_state tav_h2_stream_get_state(const struct tav_h2_stream *stream) {
    /* Read without the lock, because thread_data belongs to the channel thread; callers have to be
       on it. */
    return stream->thread_data.state;
}

/* Sends the request headers and tells the connection what to expect next: ONGOING if a write is
   queued, WAITING_WRITES for manual mode with nothing queued yet, NONE if the request ended with
   its headers. */
int tav_h2_stream_on_activated(struct tav_h2_stream *stream, enum tav_h2_stream_body_state *out_body_state) {
    struct tav_h2_connection *connection = s_get_connection(stream);
    struct tav_http_message *msg = stream->thread_data.outgoing_message;
    /* Manual mode counts as having data even without a body, since END_STREAM on the headers would
       rule out later writes. */
    const bool with_data = tav_http_message_get_body_stream(msg) != NULL || stream->manual_write;

    /* Built before anything changes, so that on failure the stream is still idle and nothing has
       been queued. */
    struct tav_h2_frame *headers_frame = tav_h2_frame_new_headers(
        stream->base.alloc, stream->base.id, tav_http_message_get_headers(msg), !with_data, 0, NULL);
    if (!headers_frame) {
        STREAM_LOGF(ERROR, stream, "Failed to create HEADERS frame: %s", tav_error_name(tav_last_error()));
        return -1;
    }

    stream->base.metrics.send_start_timestamp_ns = s_now_ns();
    /* Both windows start from the settings in force now; a later change arrives through
       tav_h2_stream_window_size_change. The settings table limits this value to 0x7FFFFFFF, so it
       fits a signed 32-bit field. */
    stream->thread_data.window_size_peer =
        (int32_t)connection->thread_data.settings_peer[TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    stream->thread_data.window_size_self =
        (int32_t)connection->thread_data.settings_self[TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE];

    if (with_data) {
        stream->thread_data.state = TAV_H2_STREAM_STATE_OPEN;
        STREAM_LOG(TRACE, stream, "Sending HEADERS. State -> OPEN");
    } else {
        /* END_STREAM goes out with the headers, so our side is finished at once and the sending
           times are closed here. */
        stream->thread_data.state = TAV_H2_STREAM_STATE_HALF_CLOSED_LOCAL;
        STREAM_LOG(TRACE, stream, "Sending HEADERS with END_STREAM. State -> HALF_CLOSED_LOCAL");
        stream->base.metrics.send_end_timestamp_ns = s_now_ns();
        stream->base.metrics.sending_duration_ns =
            stream->base.metrics.send_end_timestamp_ns - stream->base.metrics.send_start_timestamp_ns;
    }

    if (!tav_ilist_empty(&stream->thread_data.outgoing_writes)) {
        *out_body_state = TAV_H2_STREAM_BODY_STATE_ONGOING;
    } else if (stream->manual_write) {
        /* Tells the cross-thread task to put the stream back on the sending list once the first
           write arrives. */
        stream->thread_data.waiting_for_writes = true;
        *out_body_state = TAV_H2_STREAM_BODY_STATE_WAITING_WRITES;
    } else {
        *out_body_state = TAV_H2_STREAM_BODY_STATE_NONE;
    }

    tav_h2_connection_enqueue_outgoing_frame(connection, headers_frame);
    return 0;
}

/* Sends at most one DATA frame from the front write and reports how the connection should treat
   the stream: finished, more to send, stalled on its body or window, or waiting for writes. The
   list must not be empty when this is called. */
int tav_h2_stream_encode_data_frame(
    struct tav_h2_stream *stream,
    struct tav_h2_frame_encoder *encoder,
    struct tav_byte_buf *output,
    int *out_data_encode_status) {
    struct tav_h2_connection *connection = s_get_connection(stream);

    /* Too little window is reported before the body is read. The connection can set the stream
       aside until tav_h2_stream_on_decoder_window_update signals a resume. */
    if (stream->thread_data.window_size_peer <= TAV_H2_MIN_WINDOW_SIZE) {
        *out_data_encode_status = TAV_H2_DATA_ENCODE_ONGOING_WINDOW_STALLED;
        return 0;
    }
    *out_data_encode_status = TAV_H2_DATA_ENCODE_COMPLETE;

    struct tav_h2_stream_data_write *current =
        TAV_CONTAINER_OF(tav_ilist_front(&stream->thread_data.outgoing_writes), struct tav_h2_stream_data_write, node);
    bool body_complete = false;
    bool body_stalled = false;
    if (tav_h2_encode_data_frame(
            encoder,
            stream->base.id,
            current->data_stream,
            current->end_stream,
            0,
            &stream->thread_data.window_size_peer,
            &connection->thread_data.window_size_peer,
            output,
            &body_complete,
            &body_stalled)) {
        int err = tav_last_error();
        STREAM_LOGF(ERROR, stream, "Error encoding stream DATA, %s", tav_error_name(err));
        /* A failing body ends just this stream. The function still returns 0 with the status
           COMPLETE set above, so the connection stops asking it for data, and the stream is not
           touched again because it may be freed. */
        struct tav_h2err reset_err = s_send_rst_and_close_stream(stream, tav_h2err_from_tav_code(err));
        if (tav_h2err_failed(reset_err)) {
            tav_h2_connection_shutdown_due_to_write_err(connection, (int)reset_err.tav_code);
        }
        return 0;
    }

    bool ends_stream = false;
    bool waiting_for_writes = false;
    if (body_complete) {
        /* Copied out first, because the write record is freed two lines down. */
        ends_stream = current->end_stream;
        /* Unlinked before the callback runs, so the record is no longer in the list when it is
           freed. */
        tav_ilist_remove(&current->node);
        s_write_complete_and_destroy(stream, current, 0);
        /* A finished write without END_STREAM and nothing behind it parks the stream. If another
           write is queued, the stream stays active and takes it on the next call. */
        if (!ends_stream && tav_ilist_empty(&stream->thread_data.outgoing_writes)) {
            waiting_for_writes = true;
            stream->thread_data.waiting_for_writes = true;
        }
    }

    if (ends_stream) {
        stream->base.metrics.send_end_timestamp_ns = s_now_ns();
        stream->base.metrics.sending_duration_ns =
            stream->base.metrics.send_end_timestamp_ns - stream->base.metrics.send_start_timestamp_ns;
        /* The response was already complete, so our END_STREAM closes the stream. The connection
           may free it in the call below, so the return that follows must not use it. */
        if (stream->thread_data.state == TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE) {
            stream->thread_data.state = TAV_H2_STREAM_STATE_CLOSED;
            STREAM_LOG(TRACE, stream, "Sent END_STREAM. State -> CLOSED");
            if (tav_h2_connection_on_stream_closed(
                    connection, stream, TAV_H2_STREAM_CLOSED_WHEN_BOTH_SIDES_END_STREAM, 0)) {
                return -1;
            }
        } else {
            /* The response is still to come; tav_h2_stream_on_decoder_end_stream closes the stream
               later. */
            stream->thread_data.state = TAV_H2_STREAM_STATE_HALF_CLOSED_LOCAL;
            STREAM_LOG(TRACE, stream, "Sent END_STREAM. State -> HALF_CLOSED_LOCAL");
        }
        return 0;
    }

    *out_data_encode_status =
        body_stalled ? TAV_H2_DATA_ENCODE_ONGOING_BODY_STREAM_STALLED : TAV_H2_DATA_ENCODE_ONGOING;
    /* Tested again because the frame just sent has used up part of the window. */
    if (stream->thread_data.window_size_peer <= TAV_H2_MIN_WINDOW_SIZE) {
        *out_data_encode_status = TAV_H2_DATA_ENCODE_ONGOING_WINDOW_STALLED;
    }
    /* Comes last and so overrides a stall. With both true, the stream waits for a write; when one
       arrives the task makes it active again, and the check at the top then reports the window. */
    if (waiting_for_writes) {
        *out_data_encode_status = TAV_H2_DATA_ENCODE_ONGOING_WAITING_FOR_WRITES;
    }
    return 0;
}

/* Final step of the stream. User callbacks run in a fixed order: cancelled writes, then metrics,
   then completion. */
void tav_h2_stream_complete(struct tav_h2_stream *stream, int error_code) {
    struct tav_ilist writes;
    tav_ilist_init(&writes);
    s_lock(stream);
    /* Set before the lists are collected. From here on s_stream_write_data refuses new writes, so
       nothing can slip in after the second lock has emptied the pending list. */
    stream->synced_data.api_state = TAV_H2_STREAM_API_STATE_COMPLETE;
    s_unlock(stream);
    /* Outgoing writes go first, since they were queued earlier than the pending ones. This list
       belongs to the channel thread and needs no lock. */
    tav_ilist_move_all_back(&writes, &stream->thread_data.outgoing_writes);
    s_lock(stream);
    tav_ilist_move_all_back(&writes, &stream->synced_data.pending_write_list);
    s_unlock(stream);
    /* Done after the unlock, because the callbacks may call into the stream, which takes the same
       lock. */
    s_cancel_writes(stream, &writes);

    if (stream->base.on_metrics) {
        stream->base.metrics.stream_id = stream->base.id;
        stream->base.on_metrics(&stream->base, &stream->base.metrics, stream->base.user_data);
    }
    if (stream->base.on_complete) {
        stream->base.on_complete(&stream->base, error_code, stream->base.user_data);
    }
}

struct tav_h2err tav_h2_stream_window_size_change(struct tav_h2_stream *stream, int32_t size_changed, bool self) {
    int32_t *window = self ? &stream->thread_data.window_size_self : &stream->thread_data.window_size_peer;
    /* Added in 64 bits, so overflow can be seen instead of wrapping. If 60000 of a 65535 window is
       used, 5535 is left; a peer lowering the initial size to 0 passes -65535 and the window
       becomes -60000. */
    int64_t result = (int64_t)*window + (int64_t)size_changed;
    /* The window is left unchanged on this path. The error goes back to the caller without a reset
       of the stream. */
    if (result > (int64_t)TAV_H2_WINDOW_UPDATE_MAX) {
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FLOW_CONTROL_ERROR);
    }
    /* Below zero is allowed (RFC 9113 section 6.9.2); the lowest reachable value fits 32 bits. */
    *window = (int32_t)TAV_MAX(result, (int64_t)INT32_MIN);
    return TAV_H2ERR_SUCCESS;
}

/* ---- channel thread: incoming frames ---------------------------------------------------------- */

struct tav_h2err tav_h2_stream_on_decoder_headers_begin(struct tav_h2_stream *stream) {
    bool refused = false;
    struct tav_h2err err = s_check_state_allows_frame_type(stream, TAV_H2_FRAME_T_HEADERS, &refused);
    /* The stream may be gone after a refusal, so return at once without looking at it. */
    if (refused) {
        return err;
    }
    /* Set again for each header block, so with 1xx responses or trailers the time is that of the
       latest block. */
    stream->base.metrics.receive_start_timestamp_ns = s_now_ns();
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_headers_i(
    struct tav_h2_stream *stream,
    const struct tav_http_header *header,
    enum tav_http_header_name name_enum,
    enum tav_http_header_block block_type) {

    /* The flag is set when the main block ends, so the fields of the first main block pass and
       those of a second one are refused. */
    if (block_type == TAV_HTTP_HEADER_BLOCK_MAIN && stream->thread_data.received_main_headers) {
        STREAM_LOG(ERROR, stream, "Malformed message, received second set of headers");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    if (block_type == TAV_HTTP_HEADER_BLOCK_INFORMATIONAL && stream->thread_data.received_main_headers) {
        STREAM_LOG(ERROR, stream, "Malformed message, received informational (1xx) response after main response");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* Trailers with no response before them mean the block had no status field, hence the wording
       of the message. */
    if (block_type == TAV_HTTP_HEADER_BLOCK_TRAILING && !stream->thread_data.received_main_headers) {
        STREAM_LOG(ERROR, stream, "Malformed headers lack required pseudo-header fields.");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* Comes back as an error without a reset, so it concerns the connection and not just the
       stream. */
    if (stream->base.server_data) {
        return tav_h2err_from_tav_code(TAV_ERROR_UNIMPLEMENTED);
    }

    if (name_enum == TAV_HTTP_HEADER_CONTENT_LENGTH && block_type == TAV_HTTP_HEADER_BLOCK_MAIN) {
        /* A repeated field is refused even if both values are equal. Content-length outside the
           main block is not examined and goes straight to the callback. */
        if (stream->thread_data.content_length_received) {
            STREAM_LOG(ERROR, stream, "Duplicate content-length value");
            return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
        uint64_t content_length = 0;
        if (tav_byte_cursor_utf8_parse_u64(header->value, &content_length)) {
            STREAM_LOG(ERROR, stream, "Invalid content-length value");
            return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
        /* Used twice later: as an upper limit while DATA arrives and for an exact match at the end
           of the stream. */
        stream->thread_data.incoming_content_length = content_length;
        stream->thread_data.content_length_received = true;
    } else if (name_enum == TAV_HTTP_HEADER_STATUS) {
        uint64_t status = 0;
        /* The decoder let through three digits only. */
        if (tav_byte_cursor_utf8_parse_u64(header->value, &status) == 0) {
            /* A 1xx status is stored too and then replaced by the final one: 103 followed by 200
               leaves 200. */
            stream->base.client_data->response_status = (int)status;
        }
    }

    if (stream->base.on_incoming_headers) {
        /* Called with one header at a time, after the checks above, so the user does not see a
           field that caused a reset. */
        if (stream->base.on_incoming_headers(&stream->base, block_type, header, 1, stream->base.user_data)) {
            STREAM_LOGF(ERROR, stream, "Incoming header callback raised error, %s", tav_error_name(tav_last_error()));
            return s_reset_with_last_error(stream);
        }
    }
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_headers_end(
    struct tav_h2_stream *stream, bool malformed, enum tav_http_header_block block_type) {
    /* Fields of this block may already have reached the user's callback, so the block-done
       callback is skipped to show that it did not finish properly. */
    if (malformed) {
        STREAM_LOG(ERROR, stream, "Headers are malformed");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    switch (block_type) {
        case TAV_HTTP_HEADER_BLOCK_MAIN:
            STREAM_LOG(TRACE, stream, "Main header-block done.");
            /* Opens the way for DATA and trailers. A 1xx block does not set it, so any number of
               them may come before the main response. */
            stream->thread_data.received_main_headers = true;
            break;
        case TAV_HTTP_HEADER_BLOCK_TRAILING:
            STREAM_LOG(TRACE, stream, "Trailing 1xx header-block done.");
            break;
        case TAV_HTTP_HEADER_BLOCK_INFORMATIONAL:
            STREAM_LOG(TRACE, stream, "Informational 1xx header-block done.");
            break;
    }
    if (stream->base.on_incoming_header_block_done) {
        if (stream->base.on_incoming_header_block_done(&stream->base, block_type, stream->base.user_data)) {
            STREAM_LOGF(
                ERROR,
                stream,
                "Incoming-header-block-done callback raised error, %s",
                tav_error_name(tav_last_error()));
            /* The user's error becomes the completion error, while the peer is told
               INTERNAL_ERROR. */
            return s_reset_with_last_error(stream);
        }
    }
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_push_promise(struct tav_h2_stream *stream, uint32_t promised_stream_id) {
    bool refused = false;
    struct tav_h2err err = s_check_state_allows_frame_type(stream, TAV_H2_FRAME_T_PUSH_PROMISE, &refused);
    if (refused) {
        return err;
    }
    STREAM_LOG(DEBUG, stream, "Automatically rejecting promised stream, PUSH_PROMISE is not fully supported");
    /* Just the promised stream is refused. The stream that carried the promise keeps its state and
       goes on receiving its response. */
    if (tav_h2_connection_send_rst_and_close_reserved_stream(
            s_get_connection(stream), promised_stream_id, TAV_HTTP2_ERR_REFUSED_STREAM)) {
        return tav_h2err_from_last_error();
    }
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_data_begin(
    struct tav_h2_stream *stream, uint32_t payload_len, uint32_t total_padding_bytes, bool end_stream) {
    bool refused = false;
    struct tav_h2err err = s_check_state_allows_frame_type(stream, TAV_H2_FRAME_T_DATA, &refused);
    if (refused) {
        return err;
    }
    /* The state alone does not show this: an open stream accepts DATA, but the response must have
       started first. */
    if (!stream->thread_data.received_main_headers) {
        STREAM_LOG(ERROR, stream, "Malformed message, received DATA before main HEADERS");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    if (stream->thread_data.content_length_received) {
        uint64_t total = 0;
        /* Padding is not content, so it is taken off before counting. With a content-length of 100
           and 80 received, a payload of 30 with 5 bytes of padding brings the total to 105 and
           resets the stream. */
        if (__builtin_add_overflow(
                stream->thread_data.incoming_data_length, (uint64_t)(payload_len - total_padding_bytes), &total)) {
            tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
            return s_send_rst_and_close_stream(stream, tav_h2err_from_tav_code(TAV_ERROR_OVERFLOW_DETECTED));
        }
        stream->thread_data.incoming_data_length = total;
        /* Tested as the frame starts, so the excess bytes are refused before the body callback
           gets them. */
        if (total > stream->thread_data.incoming_content_length) {
            STREAM_LOGF(
                ERROR,
                stream,
                "Total received data payload=%llu has exceed the received content-length header, which=%lli. Closing "
                "malformed stream",
                (unsigned long long)total,
                (long long)stream->thread_data.incoming_content_length);
            return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
    }
    /* The whole payload counts here, padding included. An empty frame is let through even when the
       window is zero or negative, since it uses none of it. */
    if (payload_len != 0 && (int64_t)payload_len > (int64_t)stream->thread_data.window_size_self) {
        STREAM_LOGF(
            ERROR,
            stream,
            "DATA length=%u exceeds flow-control window=%lli",
            payload_len,
            (long long)stream->thread_data.window_size_self);
        return s_reset_with_code(stream, TAV_HTTP2_ERR_FLOW_CONTROL_ERROR);
    }
    /* Cannot go below zero for a frame with payload, because of the check above. */
    stream->thread_data.window_size_self -= (int32_t)payload_len;

    /* After the last frame the peer sends no more DATA, so there is no point in giving window
       back. */
    if (!end_stream) {
        /* The user does not see padding and so cannot give it back. For a payload of 1000 with 100
           of padding, automatic mode returns 1000 at once, while manual mode returns 100 and
           leaves 900 to s_stream_update_window. */
        const uint32_t auto_window_update =
            stream->base.owning_connection->stream_manual_window_management ? total_padding_bytes : payload_len;
        if (auto_window_update != 0) {
            struct tav_h2_frame *window_update_frame =
                tav_h2_frame_new_window_update(stream->base.alloc, stream->base.id, auto_window_update);
            if (!window_update_frame) {
                STREAM_LOGF(
                    ERROR,
                    stream,
                    "WINDOW_UPDATE frame on stream failed to be sent, error %s",
                    tav_error_name(tav_last_error()));
                /* Without this update the peer could run out of window, so the error goes to the
                   connection and the stream is not reset. */
                return tav_h2err_from_last_error();
            }
            tav_h2_connection_enqueue_outgoing_frame(s_get_connection(stream), window_update_frame);
            /* Our count must rise by the same amount as announced, or later DATA from the peer
               would be judged as exceeding the window. */
            stream->thread_data.window_size_self += (int32_t)auto_window_update;
            STREAM_LOGF(
                TRACE,
                stream,
                "Automatically updating stream window by %u(%u due to padding).",
                auto_window_update,
                total_padding_bytes);
        }
    }
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_data_i(struct tav_h2_stream *stream, struct tav_byte_cursor data) {
    if (stream->base.on_incoming_body) {
        /* Runs after tav_h2_stream_on_decoder_data_begin has checked the frame. A failing callback
           resets the stream, which may free it. */
        if (stream->base.on_incoming_body(&stream->base, &data, stream->base.user_data)) {
            STREAM_LOGF(ERROR, stream, "Incoming body callback raised error, %s", tav_error_name(tav_last_error()));
            return s_reset_with_last_error(stream);
        }
    }
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_window_update(
    struct tav_h2_stream *stream, uint32_t window_size_increment, bool *window_resume) {
    *window_resume = false;
    bool refused = false;
    struct tav_h2err err = s_check_state_allows_frame_type(stream, TAV_H2_FRAME_T_WINDOW_UPDATE, &refused);
    if (refused) {
        return err;
    }
    /* HTTP/2 treats a zero increment on a stream as a stream error, so just this stream is reset. */
    if (window_size_increment == 0) {
        STREAM_LOG(ERROR, stream, "Window update frame with 0 increment size");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    const int32_t old_window = stream->thread_data.window_size_peer;
    /* The old window may be negative and the increment large, so the sum is formed in 64 bits
       before it is compared. */
    const int64_t new_window = (int64_t)old_window + (int64_t)window_size_increment;
    if (new_window > (int64_t)TAV_H2_WINDOW_UPDATE_MAX) {
        STREAM_LOG(
            ERROR, stream, "Window update frame causes the stream flow-control window to exceed the maximum size");
        return s_reset_with_code(stream, TAV_HTTP2_ERR_FLOW_CONTROL_ERROR);
    }
    /* Resume is signalled just when the window crosses the minimum. An update from -60000 by 1000
       leaves it negative and signals nothing, and an update to a window already large enough does
       not either. */
    stream->thread_data.window_size_peer = (int32_t)new_window;
    *window_resume = old_window <= TAV_H2_MIN_WINDOW_SIZE && new_window > TAV_H2_MIN_WINDOW_SIZE;
    return TAV_H2ERR_SUCCESS;
}

/* Checks the body length, then closes the peer's side. Call it after the headers and data of the
   frame have been handled, since it may complete and free the stream. */
struct tav_h2err tav_h2_stream_on_decoder_end_stream(struct tav_h2_stream *stream) {
    stream->base.metrics.receive_end_timestamp_ns = s_now_ns();
    stream->base.metrics.receiving_duration_ns =
        stream->base.metrics.receive_end_timestamp_ns - stream->base.metrics.receive_start_timestamp_ns;

    /* Answers to HEAD and 304 responses may state a content-length without sending a body, so they
       are exempt. For others the total must match exactly; too much was already refused in the
       DATA handler, so this catches a body that is too short. */
    if (stream->thread_data.content_length_received && stream->base.request_method != TAV_HTTP_METHOD_HEAD &&
        stream->base.client_data->response_status != 304 &&
        stream->thread_data.incoming_data_length != stream->thread_data.incoming_content_length) {
        STREAM_LOGF(
            ERROR,
            stream,
            "Total received data payload=%llu does not match the received content-length header, which=%lli. Closing "
            "malformed stream",
            (unsigned long long)stream->thread_data.incoming_data_length,
            (long long)stream->thread_data.incoming_content_length);
        return s_reset_with_code(stream, TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }

    /* Our side has already finished, so this closes the stream without an error. */
    if (stream->thread_data.state == TAV_H2_STREAM_STATE_HALF_CLOSED_LOCAL) {
        stream->thread_data.state = TAV_H2_STREAM_STATE_CLOSED;
        STREAM_LOG(TRACE, stream, "Received END_STREAM. State -> CLOSED");
        if (tav_h2_connection_on_stream_closed(
                s_get_connection(stream), stream, TAV_H2_STREAM_CLOSED_WHEN_BOTH_SIDES_END_STREAM, 0)) {
            return tav_h2err_from_last_error();
        }
    } else {
        /* The request body is still being sent; tav_h2_stream_encode_data_frame closes the stream
           when that ends. */
        stream->thread_data.state = TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE;
        STREAM_LOG(TRACE, stream, "Received END_STREAM. State -> HALF_CLOSED_REMOTE");
    }
    return TAV_H2ERR_SUCCESS;
}

struct tav_h2err tav_h2_stream_on_decoder_rst_stream(struct tav_h2_stream *stream, uint32_t h2_error_code) {
    bool refused = false;
    struct tav_h2err err = s_check_state_allows_frame_type(stream, TAV_H2_FRAME_T_RST_STREAM, &refused);
    /* For this frame type a refusal means the returned error is set and the stream was not reset. */
    if (refused) {
        return err;
    }
    int completion_error = TAV_ERROR_HTTP_RST_STREAM_RECEIVED;
    /* Must read the state before it is overwritten below. NO_ERROR before the response has ended
       still counts as a failure, since part of the response is missing. */
    if (h2_error_code == TAV_HTTP2_ERR_NO_ERROR && stream->base.client_data &&
        stream->thread_data.state == TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE) {
        /* The whole response arrived; the peer only does not want the rest of the request. */
        completion_error = 0;
    } else {
        STREAM_LOGF(
            ERROR,
            stream,
            "Peer terminated stream with HTTP/2 RST_STREAM frame, error-code=0x%x(%s)",
            h2_error_code,
            tav_http2_error_code_to_str((enum tav_http2_error_code)h2_error_code));
    }
    stream->thread_data.state = TAV_H2_STREAM_STATE_CLOSED;
    /* Stored before the close call, so that a completion callback can fetch it through
       s_stream_get_received_error_code. */
    stream->received_reset_error_code = h2_error_code;
    STREAM_LOGF(
        TRACE,
        stream,
        "Received RST_STREAM code=0x%x(%s). State -> CLOSED",
        h2_error_code,
        tav_http2_error_code_to_str((enum tav_http2_error_code)h2_error_code));
    if (tav_h2_connection_on_stream_closed(
            s_get_connection(stream), stream, TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_RECEIVED, completion_error)) {
        return tav_h2err_from_last_error();
    }
    return TAV_H2ERR_SUCCESS;
}
