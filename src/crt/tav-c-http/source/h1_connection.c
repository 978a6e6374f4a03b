/*
 * Runs one HTTP/1.1 connection, client or server, as a handler in a channel. Incoming messages
 * queue up and go through the decoder, whose callbacks feed the current incoming stream; outgoing
 * streams are encoded one message at a time by a task that runs again after each completed write.
 * The thread_data fields carry no lock and are mainly the channel thread's, while synced_data of
 * the connection and its streams is shared under one mutex, and cross-thread tasks carry work from
 * the second to the first. A stream completes once both its directions are done, or when the
 * channel shuts down.
 */
#include <tav/http/private/h1_connection.h>

#include <tav/common/clock.h>
#include <tav/http/log_redaction.h>
#include <tav/io/event_loop.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#define CONN_LOGF(level, conn, fmt, ...)                                                                               \
    TAV_LOGF_##level(TAV_LS_HTTP_CONNECTION, "id=%p: " fmt, (void *)(conn), __VA_ARGS__)
#define CONN_LOG(level, conn, text) TAV_LOGF_##level(TAV_LS_HTTP_CONNECTION, "id=%p: %s", (void *)(conn), text)
#define STREAM_LOGF(level, stream, fmt, ...)                                                                           \
    TAV_LOGF_##level(TAV_LS_HTTP_STREAM, "id=%p: " fmt, (void *)(stream), __VA_ARGS__)
#define STREAM_LOG(level, stream, text) TAV_LOGF_##level(TAV_LS_HTTP_STREAM, "id=%p: %s", (void *)(stream), text)

static const struct tav_http_connection_vtable s_h1_connection_vtable;
static const struct tav_http_stream_vtable s_h1_stream_vtable;
static const struct tav_h1_decoder_vtable s_h1_decoder_vtable;

/* The cast holds only while the base is the first member of struct tav_h1_connection; the vtable
   functions below that receive a base pointer rely on the same layout. */
static struct tav_h1_connection *s_get_h1_connection(const struct tav_http_stream *stream) {
    return (struct tav_h1_connection *)stream->owning_connection;
}

/* Whether a line of `level` about streams reaches the log. */
static bool s_stream_logs_at(enum tav_log_level level) {
    /* Callers ask first because building the redacted text allocates memory, which would be wasted
       when the line is dropped. Without a logger the answer is false. */
    struct tav_logger *logger = tav_logger_get();
    return logger != NULL && logger->vtable->get_log_level(logger, TAV_LS_HTTP_STREAM) >= level;
}

/* A request target fit for a log line: the values of signature, credential and token parameters of
 * its query replaced (kept in `shown`, which the caller cleans up). When memory runs out the line
 * shows the path alone. */
static struct tav_byte_cursor
s_target_for_log(struct tav_allocator *alloc, struct tav_byte_cursor target, struct tav_byte_buf *shown) {
    /* The cursor returned here points into `shown`, the one from the fallback below into the
       target itself. So the caller logs the line first and cleans `shown` up afterwards. */
    if (tav_byte_buf_init(shown, alloc, target.len + g_tav_http_redacted.len) == TAV_OP_SUCCESS &&
        tav_http_append_redacted_target(shown, target) == TAV_OP_SUCCESS) {
        return tav_byte_cursor_from_buf(shown);
    }
    struct tav_byte_cursor path = target;
    /* An empty target may come with a NULL pointer, which memchr must not be given even for a
       length of 0. For "/a?b=1" the search stops at index 2 and the log shows "/a". */
    uint8_t *query = target.len > 0 ? memchr(target.ptr, '?', target.len) : NULL;
    if (query != NULL) {
        path.len = (size_t)(query - target.ptr);
    }
    return path;
}

/* Sums that would wrap stay at the maximum. For a timer deadline a wrapped sum would lie in the
   past and fire at once; for a window it would turn a huge allowance into a tiny one. */
static uint64_t s_add_u64_saturating(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

/* This one mutex guards the synced_data of the connection and of its streams alike, so a step that
   touches both needs a single lock. The code here lets go of it before it schedules tasks or runs
   user callbacks, which may call back into functions that take it again. */
void tav_h1_connection_lock_synced_data(struct tav_h1_connection *connection) {
    int err = tav_mutex_lock(&connection->synced_lock);
    TAV_FATAL_ASSERT(!err);
}

void tav_h1_connection_unlock_synced_data(struct tav_h1_connection *connection) {
    int err = tav_mutex_unlock(&connection->synced_lock);
    TAV_FATAL_ASSERT(!err);
}

/* ---- stopping -------------------------------------------------------------------------------- */

static void s_stop(
    struct tav_h1_connection *connection,
    bool stop_reading,
    bool stop_writing,
    bool schedule_shutdown,
    int error_code) {
    /* The two flags below have no lock, hence the demand for the channel thread. They can be set
       one at a time, but either way the connection stops accepting streams: a partial stop lets
       current streams finish and admits no more. */
    TAV_FATAL_ASSERT(tav_channel_thread_is_callers_thread(connection->base.channel_slot->channel));
    if (stop_reading) {
        connection->thread_data.is_reading_stopped = true;
    }
    if (stop_writing) {
        connection->thread_data.is_writing_stopped = true;
    }
    tav_h1_connection_lock_synced_data(connection);
    connection->synced_data.is_open = false;
    connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    tav_h1_connection_unlock_synced_data(connection);

    if (schedule_shutdown) {
        /* Shutdowns that start here come from a failure, so a missing code is replaced; 0 is what
           s_connection_close passes for an orderly end. */
        if (error_code == 0) {
            error_code = TAV_ERROR_UNKNOWN;
        }
        CONN_LOGF(
            INFO,
            connection,
            "Shutting down connection with error code %d (%s).",
            error_code,
            tav_error_name(error_code));
        tav_channel_shutdown(connection->base.channel_slot->channel, error_code);
    }
}

/* Stops both directions and asks the channel to shut down. No stream is completed here: streams
   still listed get their completion from s_handler_shutdown when the write direction goes down, so
   a caller in the middle of processing a stream does not lose it under its feet. */
static void s_shutdown_due_to_error(struct tav_h1_connection *connection, int error_code) {
    if (!error_code) {
        error_code = TAV_ERROR_UNKNOWN;
    }
    s_stop(connection, true, true, true, error_code);
}

static void s_read_before_close_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h1_connection *connection = arg;
    if (status != TAV_TASK_STATUS_RUN_READY) {
        return; /* the channel has shut down already */
    }
    /* Reading has to come before the shutdown call, which sets is_reading_stopped; from then on
       s_process_read_messages refuses whatever is still queued. */
    tav_channel_trigger_read(connection->base.channel_slot->channel);
    s_shutdown_due_to_error(connection, connection->thread_data.write_error_code);
}

/* A client's write fails when the server has closed its end, and the server may have answered first
 * (a refusal while the body is still being sent): that answer can still wait in the socket, unread.
 * So writing stops at once while reading goes on, and a task reads what has arrived before the
 * channel shuts down with the write's error. A server connection, or one that reads no more, stops
 * at once. */
static void s_shutdown_due_to_write_error(struct tav_h1_connection *connection, int error_code) {
    /* The code must not be 0, because write_error_code also serves as the mark that the task is
       already queued. */
    if (!error_code) {
        error_code = TAV_ERROR_UNKNOWN;
    }
    if (!connection->base.client_data || connection->thread_data.is_reading_stopped) {
        s_shutdown_due_to_error(connection, error_code);
        return;
    }
    s_stop(connection, false, true, false, 0);
    /* Several writes can fail in turn. The first error is kept and reported, and the embedded task
       struct is not initialised a second time while it waits in the queue. */
    if (connection->thread_data.write_error_code) {
        return; /* the task is pending */
    }
    connection->thread_data.write_error_code = error_code;
    tav_channel_task_init(
        &connection->read_before_close_task,
        s_read_before_close_task,
        connection,
        "http1_connection_read_before_close");
    tav_channel_schedule_task_now(connection->base.channel_slot->channel, &connection->read_before_close_task);
}

/* ---- first-byte time-out ---------------------------------------------------------------------- */

static void s_response_first_byte_timeout_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h1_stream *stream = arg;
    /* Cleared before the status is looked at, for a cancelled task too, so that
       s_cancel_first_byte_timeout does not try to cancel a task that has already left the queue. */
    stream->base.client_data->first_byte_timeout_scheduled = false;
    if (status != TAV_TASK_STATUS_RUN_READY) {
        return;
    }
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
    uint64_t timeout_ms = stream->base.client_data->response_first_byte_timeout_ms;
    /* A stream without its own setting falls back to that of the connection: 0 on the stream and
       3000 on the connection give 3000. s_set_outgoing_message_done resolves the value in the same
       way when it arms the timer. */
    if (timeout_ms == 0) {
        timeout_ms = connection->base.client_data->response_first_byte_timeout_ms;
    }
    STREAM_LOGF(
        INFO,
        stream,
        "Closing connection as timeout after request sent to the first byte received happened. "
        "response_first_byte_timeout_ms is %llu.",
        (unsigned long long)timeout_ms);
    /* New streams are refused before the shutdown is requested, so an activation from another
       thread cannot slip in behind it. The stream that waited in vain is still listed and is
       completed by s_handler_shutdown. */
    tav_h1_connection_lock_synced_data(connection);
    connection->synced_data.is_open = false;
    connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    tav_h1_connection_unlock_synced_data(connection);
    CONN_LOGF(
        INFO,
        connection,
        "Shutting down connection with error code %d (%s).",
        TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT,
        tav_error_name(TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT));
    tav_channel_shutdown(connection->base.channel_slot->channel, TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT);
}

/* Runs when the first response bytes arrive and again when the stream completes. The second call
   matters because the timer holds a bare stream pointer without a reference: left in the queue, it
   could fire on freed memory. Server streams have no client_data and pass straight through. */
static void s_cancel_first_byte_timeout(struct tav_h1_stream *stream) {
    if (stream->base.client_data && stream->base.client_data->first_byte_timeout_scheduled) {
        struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
        struct tav_channel *channel = connection->base.channel_slot->channel;
        tav_event_loop_cancel_task(
            tav_channel_get_event_loop(channel),
            &stream->base.client_data->response_first_byte_timeout_task.wrapper_task);
        stream->base.client_data->first_byte_timeout_scheduled = false;
    }
}

/* Marks the sending half as finished and, on a client, starts the wait for the first response
   byte. It is reached from the writer when a message is fully encoded and from s_decoder_on_header
   when the server ends the exchange early; the first test makes a second call harmless to the
   metrics and the timer. */
static void s_set_outgoing_message_done(struct tav_h1_stream *stream) {
    if (stream->thread_data.is_outgoing_message_done) {
        return;
    }
    stream->thread_data.is_outgoing_message_done = true;
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
    uint64_t now = 0;
    tav_high_res_clock_get_ticks(&now);
    stream->base.metrics.send_end_timestamp_ns = (int64_t)now;
    /* A start of -1 means that sending never began, as when the request is given up before its
       turn. The duration then stays at -1 instead of becoming a meaningless difference. */
    if (stream->base.metrics.send_start_timestamp_ns >= 0) {
        stream->base.metrics.sending_duration_ns = (int64_t)now - stream->base.metrics.send_start_timestamp_ns;
    }
    /* No timer is needed on a server, or when response bytes have come in before the request was
       fully sent. */
    if (!stream->base.client_data || stream->base.metrics.receive_start_timestamp_ns >= 0) {
        return;
    }
    uint64_t timeout_ms = stream->base.client_data->response_first_byte_timeout_ms;
    if (timeout_ms == 0) {
        timeout_ms = connection->base.client_data->response_first_byte_timeout_ms;
    }
    if (timeout_ms == 0 || stream->thread_data.is_incoming_message_done) {
        return;
    }
    struct tav_channel *channel = connection->base.channel_slot->channel;
    /* The deadline is taken from the channel's own clock, not from the high-resolution clock used
       for the metrics, since the channel compares the run time with its own clock. */
    uint64_t now_channel = 0;
    if (tav_channel_current_clock_time(channel, &now_channel)) {
        return;
    }
    tav_channel_task_init(
        &stream->base.client_data->response_first_byte_timeout_task,
        s_response_first_byte_timeout_task,
        stream,
        "http_stream_response_first_byte_timeout_task");
    stream->base.client_data->first_byte_timeout_scheduled = true;
    /* Converted to nanoseconds before the addition: 3000 ms become 3,000,000,000 ns on top of the
       current time. A very large setting ends up at the maximum, which is as good as no timer. */
    uint64_t run_at = s_add_u64_saturating(
        now_channel, tav_timestamp_convert(timeout_ms, TAV_TIMESTAMP_MILLIS, TAV_TIMESTAMP_NANOS, NULL));
    tav_channel_schedule_task_future(channel, &stream->base.client_data->response_first_byte_timeout_task, run_at);
}

/* ---- protocol switch -------------------------------------------------------------------------- */

static int s_switch_protocols(struct tav_h1_connection *connection, struct tav_h1_stream *stream) {
    TAV_FATAL_ASSERT(tav_channel_thread_is_callers_thread(connection->base.channel_slot->channel));
    /* The stream that switches must be the only one in the list, at the front with nothing behind
       it. A caller therefore has to come here while the stream is still linked. */
    struct tav_ilist_node *front = tav_ilist_front(&connection->thread_data.stream_list);
    bool others_pending = front != &stream->node || front->next != tav_ilist_end(&connection->thread_data.stream_list);
    /* A stream activated before this point may still wait in the new-stream list for the cross-thread
     * task: it is pending as well, and after a switch it would never be sent nor completed. Looking at
     * that list and refusing new streams in one locked step leaves no gap for an activation. */
    tav_h1_connection_lock_synced_data(connection);
    others_pending = others_pending || !tav_ilist_empty(&connection->synced_data.new_client_stream_list);
    if (!others_pending) {
        connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_SWITCHED_PROTOCOLS;
    }
    tav_h1_connection_unlock_synced_data(connection);
    if (others_pending) {
        CONN_LOG(ERROR, connection, "Cannot switch protocols while further streams are pending, closing connection.");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    CONN_LOG(
        INFO,
        connection,
        "Connection has switched protocols, another channel handler must be installed to deal with further data.");
    /* From here on s_write_outgoing_stream sends nothing more, s_process_read_messages hands bytes
       on undecoded, and s_handler_process_write_message lets messages of the new protocol through. */
    connection->thread_data.has_switched_protocols = true;
    return 0;
}

/* ---- stream completion ------------------------------------------------------------------------ */

static struct tav_h1_stream *s_next_incoming_client_stream(struct tav_h1_connection *connection) {
    if (connection->thread_data.is_reading_stopped) {
        return NULL;
    }
    /* HTTP/1.1 answers come back in the order of the requests, and the list keeps the order of
       activation, so the first stream without a full response is the one the next bytes belong to.
       It may be a stream whose request is not fully sent yet, as a server can answer early. */
    for (struct tav_ilist_node *node = tav_ilist_begin(&connection->thread_data.stream_list);
         node != tav_ilist_end(&connection->thread_data.stream_list);
         node = node->next) {
        struct tav_h1_stream *stream = TAV_CONTAINER_OF(node, struct tav_h1_stream, node);
        if (!stream->thread_data.is_incoming_message_done) {
            return stream;
        }
    }
    return NULL;
}

/* Changes the stream that receives decoded data and books how long the old one was waited for.
   With a stream set at 5 ms and replaced at 42 ms, 37 ms are added to the pending time. */
static void s_set_incoming_stream(struct tav_h1_connection *connection, struct tav_h1_stream *stream) {
    /* Setting the same stream again must not move the timestamp, or the time since the last change
       would be lost from the statistics. */
    if (connection->thread_data.incoming_stream == stream) {
        return;
    }
    uint64_t now = 0;
    tav_high_res_clock_get_ticks(&now);
    if (connection->thread_data.incoming_stream) {
        uint64_t elapsed = now - connection->thread_data.incoming_stream_timestamp_ns;
        connection->thread_data.stats.pending_incoming_stream_ms +=
            tav_timestamp_convert(elapsed, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_MILLIS, NULL);
    }
    connection->thread_data.incoming_stream_timestamp_ns = now;
    connection->thread_data.incoming_stream = stream;
    CONN_LOGF(TRACE, connection, "Current incoming stream is now %p.", (void *)stream);
}

/* Ends a stream on the channel thread: settles its result, detaches it from the connection, gives
   back unsent chunks, tells the user and drops the connection's reference. It is called with 0
   once both halves are done, or with an error when the write direction shuts down. */
static void s_stream_complete(struct tav_h1_stream *stream, int error_code) {
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);

    bool switch_failed = false;
    /* A CONNECT answered with 200 turns the connection into a tunnel. The switch is made while the
       stream is still in the list, since s_switch_protocols expects to find it there alone. */
    if (error_code == 0 && stream->base.request_method == TAV_HTTP_METHOD_CONNECT && stream->base.client_data &&
        stream->base.client_data->response_status == 200) {
        if (s_switch_protocols(connection, stream)) {
            error_code = TAV_ERROR_HTTP_PROTOCOL_SWITCH_FAILURE;
            switch_failed = true;
            s_shutdown_due_to_error(connection, error_code);
        }
    }

    s_cancel_first_byte_timeout(stream);

    /* A fully received response makes a later connection error irrelevant, but not a tunnel that
     * could not be opened: reporting that as success would hand over a dead connection. */
    if (error_code != 0 && !switch_failed) {
        /* For a client the response is the result: if it arrived in full, a write error on the
           rest of the request does not spoil it. */
        if (stream->base.client_data && stream->thread_data.is_incoming_message_done) {
            STREAM_LOGF(
                DEBUG,
                stream,
                "Ignoring error code %d (%s). The response has been fully received,so the stream will complete "
                "successfully.",
                error_code,
                tav_error_name(error_code));
            error_code = 0;
        }
        /* On a server the counterpart holds: once the whole response is sent, what happens to the
           connection afterwards is not the stream's failure. */
        if (stream->base.server_data && stream->thread_data.is_outgoing_message_done) {
            STREAM_LOGF(
                DEBUG,
                stream,
                "Ignoring error code %d (%s). The response has been fully sent, so the stream will complete "
                "successfully",
                error_code,
                tav_error_name(error_code));
            error_code = 0;
        }
    }

    if (tav_ilist_node_is_linked(&stream->node)) {
        tav_ilist_remove(&stream->node);
    }
    /* The encoder works on data owned by the stream, so it must let go of it before the stream can
       be freed. */
    if (connection->thread_data.outgoing_stream == stream) {
        connection->thread_data.outgoing_stream = NULL;
        /* A stream cut short mid-message leaves nothing behind in the encoder. */
        tav_h1_encoder_init(&connection->thread_data.encoder, connection->base.alloc);
    }
    /* Going through the setter and not clearing the field directly books the pending time of this
       stream. */
    if (connection->thread_data.incoming_stream == stream) {
        s_set_incoming_stream(connection, NULL);
    }

    if (error_code != 0) {
        STREAM_LOGF(DEBUG, stream, "Stream completed with error code %d (%s).", error_code, tav_error_name(error_code));
    } else if (stream->base.client_data) {
        STREAM_LOGF(
            DEBUG,
            stream,
            "Client request complete, response status: %d (%s).",
            stream->base.client_data->response_status,
            tav_http_status_text(stream->base.client_data->response_status));
    } else {
        STREAM_LOGF(
            DEBUG,
            stream,
            "Server response to %.*s request complete.",
            (int)stream->base.server_data->request_method_str.len,
            (const char *)stream->base.server_data->request_method_str.ptr);
    }

    if (stream->thread_data.is_final_stream) {
        CONN_LOG(DEBUG, connection, "Closing connection due to completion of final stream.");
        /* The close takes the connection's lock, so it has to happen before the lock is taken
           below. */
        tav_http_connection_close(&connection->base);
    }

    struct tav_ilist unsent_chunks;
    tav_ilist_init(&unsent_chunks);
    /* Marking the stream complete and emptying its shared list happen in one locked step.
       s_stream_write_chunk checks the state under the same lock, so a chunk is either collected
       here or refused there, and none is left behind. */
    tav_h1_connection_lock_synced_data(connection);
    stream->synced_data.api_state = TAV_H1_STREAM_API_STATE_COMPLETE;
    tav_ilist_move_all_back(&unsent_chunks, &stream->synced_data.pending_chunk_list);
    tav_h1_connection_unlock_synced_data(connection);
    tav_ilist_move_all_back(&unsent_chunks, &stream->thread_data.pending_chunk_list);
    /* Chunks from both lists are finished outside the lock, as each may run a user callback. Each
       of them is told that the stream has completed, even if the stream itself ended with success. */
    while (!tav_ilist_empty(&unsent_chunks)) {
        struct tav_h1_chunk *chunk = TAV_CONTAINER_OF(tav_ilist_pop_front(&unsent_chunks), struct tav_h1_chunk, node);
        tav_h1_chunk_complete_and_destroy(chunk, &stream->base, TAV_ERROR_HTTP_STREAM_HAS_COMPLETED);
    }

    /* Metrics come before the completion callback, so a user who tidies up in on_complete has
       already received them. */
    if (stream->base.on_metrics) {
        stream->base.metrics.stream_id = stream->base.id;
        stream->base.on_metrics(&stream->base, &stream->base.metrics, stream->base.user_data);
    }
    if (stream->base.on_complete) {
        stream->base.on_complete(&stream->base, error_code, stream->base.user_data);
    }
    /* Gives back the reference taken at activation, or at creation for a request handler. This may
       free the stream, so callers must not touch it after s_stream_complete returns;
       s_decoder_on_done goes on with the connection alone. */
    tav_http_stream_release(&stream->base);
}

/* ---- writing ---------------------------------------------------------------------------------- */

static void s_write_outgoing_stream(struct tav_h1_connection *connection, bool first_try);

static void s_outgoing_stream_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h1_connection *connection = arg;
    if (status != TAV_TASK_STATUS_RUN_READY) {
        /* Clearing the flag records that no run is under way any more; while it is set,
           tav_h1_connection_try_write_outgoing_stream does nothing. */
        connection->thread_data.is_outgoing_stream_task_active = false;
        return;
    }
    s_write_outgoing_stream(connection, false);
}

/* Runs when a message has left for the network or failed to. At most one message is under way at a
   time: the next is encoded only after this call has scheduled the task, which keeps the amount of
   encoded but unsent data to a single message. On success the active flag stays set across the
   gap. */
static void s_on_channel_write_complete(
    struct tav_channel *channel, struct tav_io_message *message, int err_code, void *user_data) {
    (void)message;
    struct tav_h1_connection *connection = user_data;
    if (err_code) {
        CONN_LOGF(
            ERROR, connection, "Message did not write to network, error %d (%s)", err_code, tav_error_name(err_code));
        /* The chain of tasks ends here, so the flag is cleared before the shutdown path starts. */
        connection->thread_data.is_outgoing_stream_task_active = false;
        s_shutdown_due_to_write_error(connection, err_code);
        return;
    }
    CONN_LOG(TRACE, connection, "Message finished writing to network. Rescheduling outgoing stream task.");
    tav_channel_schedule_task_now(channel, &connection->outgoing_stream_task);
}

/* Finishes the current outgoing stream when its message is out and picks the next one. */
static struct tav_h1_stream *s_update_outgoing_stream_ptr(struct tav_h1_connection *connection) {
    struct tav_h1_stream *current = connection->thread_data.outgoing_stream;
    /* With a current stream set, an idle encoder means that the last byte of its message has been
       encoded. */
    if (current && !tav_h1_encoder_is_message_in_progress(&connection->thread_data.encoder)) {
        s_set_outgoing_message_done(current);
        if (current->thread_data.is_final_stream) {
            CONN_LOG(TRACE, connection, "Done sending final stream, no further streams will be sent.");
            /* Only writing stops, as the response to a final request is still to be read. Setting
               the flag also keeps the search below from picking another stream. */
            s_stop(connection, false, true, false, 0);
        }
        connection->thread_data.outgoing_stream = NULL;
        uint64_t now = 0;
        tav_high_res_clock_get_ticks(&now);
        connection->thread_data.stats.pending_outgoing_stream_ms += tav_timestamp_convert(
            now - connection->thread_data.outgoing_stream_timestamp_ns,
            TAV_TIMESTAMP_NANOS,
            TAV_TIMESTAMP_MILLIS,
            NULL);
        /* The half that finishes last completes the stream. If the response is still coming in,
           s_decoder_on_done does it later. */
        if (current->thread_data.is_incoming_message_done) {
            s_stream_complete(current, 0);
        }
        /* The stream may be gone after the completion above, so the pointer is dropped and a
           successor is looked for in the same pass. */
        current = NULL;
    }

    if (!current && !connection->thread_data.is_writing_stopped) {
        for (struct tav_ilist_node *node = tav_ilist_begin(&connection->thread_data.stream_list);
             node != tav_ilist_end(&connection->thread_data.stream_list);
             node = node->next) {
            struct tav_h1_stream *stream = TAV_CONTAINER_OF(node, struct tav_h1_stream, node);
            if (stream->thread_data.is_outgoing_message_done) {
                continue;
            }
            /* Stops the search and does not skip to a later stream: responses must leave in the
               order of the requests. If requests A and B came in together and only B has its
               response ready, nothing is sent until A has one too. */
            if (stream->base.server_data && !stream->thread_data.has_outgoing_response) {
                break;
            }
            current = stream;
            break;
        }
        if (current) {
            CONN_LOGF(TRACE, connection, "Current outgoing stream is now %p.", (void *)current);
            connection->thread_data.outgoing_stream = current;
            /* Start of the pending time for this stream. Both the switch to the next stream and
               s_handler_gather_statistics measure from here. */
            tav_high_res_clock_get_ticks(&connection->thread_data.outgoing_stream_timestamp_ns);
            if (tav_h1_encoder_start_message(
                    &connection->thread_data.encoder, &current->encoder_message, &current->base)) {
                return NULL;
            }
            uint64_t now = 0;
            tav_high_res_clock_get_ticks(&now);
            current->base.metrics.send_start_timestamp_ns = (int64_t)now;
        }
    }

    /* This is where a freshly activated request on an idle client becomes the one that response
       bytes are matched to. Without it s_process_read_messages would treat the answer as unasked
       for. */
    if (connection->base.client_data && !connection->thread_data.incoming_stream) {
        s_set_incoming_stream(connection, s_next_incoming_client_stream(connection));
    }
    return current;
}

/* Performs one step of sending: picks the stream, fills one message from the encoder and passes it
   on. The active flag is set on entry; each path that ends the chain clears it, while the paths
   that continue, by a completed write or by a retry, leave it set. */
static void s_write_outgoing_stream(struct tav_h1_connection *connection, bool first_try) {
    if (connection->thread_data.is_writing_stopped || connection->thread_data.has_switched_protocols) {
        connection->thread_data.is_outgoing_stream_task_active = false;
        return;
    }
    struct tav_h1_stream *outgoing = s_update_outgoing_stream_ptr(connection);
    /* Either no stream has anything to send, or the current one has used up its chunks. The flag
       is cleared so that new work, brought by an activation, a response or a chunk, can start the
       writer again. */
    if (!outgoing || tav_h1_encoder_is_waiting_for_chunks(&connection->thread_data.encoder)) {
        /* Logged only when a running chain comes to rest; a first attempt that finds nothing to do
           would only add noise. */
        if (!first_try) {
            CONN_LOGF(
                TRACE,
                connection,
                "Outgoing stream task stopped. outgoing_stream=%p waiting_for_chunks:%d",
                (void *)outgoing,
                outgoing ? tav_h1_encoder_is_waiting_for_chunks(&connection->thread_data.encoder) : 0);
        }
        connection->thread_data.is_outgoing_stream_task_active = false;
        return;
    }

    struct tav_io_message *msg = tav_channel_slot_acquire_max_message_for_write(connection->base.channel_slot);
    if (!msg) {
        int err = tav_last_error();
        CONN_LOGF(
            ERROR,
            connection,
            "Failed to acquire message from pool, error %d (%s). Closing connection.",
            err,
            tav_error_name(err));
        connection->thread_data.is_outgoing_stream_task_active = false;
        s_shutdown_due_to_error(connection, err);
        return;
    }
    /* Set before the message is handed over, because the completion may come as soon as it has
       been sent. */
    msg->on_completion = s_on_channel_write_complete;
    msg->user_data = connection;

    if (tav_h1_encoder_process(&connection->thread_data.encoder, &msg->message_data)) {
        int err = tav_last_error();
        /* Until the send succeeds the message belongs to this function, so each failure releases
           it here. After a successful send it must not be touched. */
        tav_mem_release(msg->allocator, msg);
        connection->thread_data.is_outgoing_stream_task_active = false;
        s_shutdown_due_to_error(connection, err);
        return;
    }

    /* The encoder can end a pass without output, for example when a body source has nothing ready.
       An empty message would be pointless to send, so it is released and the task tries again;
       other work on the event loop gets its turn in between. */
    if (msg->message_data.len == 0) {
        CONN_LOGF(
            WARN, connection, "Current outgoing stream %p sent no data, will try again next tick.", (void *)outgoing);
        tav_mem_release(msg->allocator, msg);
        tav_channel_schedule_task_now(connection->base.channel_slot->channel, &connection->outgoing_stream_task);
        return;
    }
    CONN_LOGF(TRACE, connection, "Outgoing stream task is sending message of size %zu.", msg->message_data.len);
    if (tav_channel_slot_send_message(connection->base.channel_slot, msg, TAV_CHANNEL_DIR_WRITE)) {
        int err = tav_last_error();
        tav_mem_release(msg->allocator, msg);
        CONN_LOGF(
            ERROR,
            connection,
            "Failed to send message in write direction, error %d (%s). Closing connection.",
            err,
            tav_error_name(err));
        connection->thread_data.is_outgoing_stream_task_active = false;
        /* A failed send takes the gentler path, which gives a client the chance to read an answer
           that the server sent before it closed. */
        s_shutdown_due_to_write_error(connection, err);
    }
}

/* Entry point for anyone with new data to send, on the channel thread only. If a chain is already
   running it will find the new work by itself, and a second one would put two messages under way
   at once. */
void tav_h1_connection_try_write_outgoing_stream(struct tav_h1_connection *connection) {
    if (connection->thread_data.is_outgoing_stream_task_active) {
        return;
    }
    connection->thread_data.is_outgoing_stream_task_active = true;
    s_write_outgoing_stream(connection, true);
}

/* ---- reading ---------------------------------------------------------------------------------- */

static void s_update_connection_window(struct tav_h1_connection *connection) {
    /* Grants the peer more room to send, up to a target that depends on the mode. With a capacity
       of 65536, 10000 bytes pending and a window of 50000, the target is 55536 and the window
       grows by 5536. A window already at or above the target is left alone, since room once
       granted is not taken back. */
    size_t desired;
    if (connection->thread_data.has_switched_protocols) {
        /* After a switch the reader behind this handler sets the pace, so its window is passed
           through and the buffer capacity no longer counts. */
        desired = tav_channel_slot_downstream_read_window(connection->base.channel_slot);
    } else if (!connection->base.stream_manual_window_management) {
        /* In automatic mode the window is topped up to the maximum, so reading is not held back. */
        desired = SIZE_MAX;
    } else if (connection->thread_data.read_buffer_pending_bytes > connection->thread_data.read_buffer_capacity) {
        /* Both values are unsigned: without this case the subtraction below would wrap to a huge
           window just when the buffer is overfull. */
        desired = 0;
    } else {
        desired = connection->thread_data.read_buffer_capacity - connection->thread_data.read_buffer_pending_bytes;
    }
    struct tav_h1_stream *incoming = connection->thread_data.incoming_stream;
    CONN_LOGF(
        TRACE,
        connection,
        "Window stats: connection=%zu+%zu stream=%llu buffer=%zu/%zu",
        connection->thread_data.connection_window,
        (size_t)connection->thread_data.recent_window_increments,
        (unsigned long long)(incoming ? incoming->thread_data.stream_window : 0),
        connection->thread_data.read_buffer_pending_bytes,
        connection->thread_data.read_buffer_capacity);
    if (connection->thread_data.connection_window < desired) {
        size_t increment = desired - connection->thread_data.connection_window;
        connection->thread_data.connection_window += increment;
        connection->thread_data.recent_window_increments =
            s_add_u64_saturating(connection->thread_data.recent_window_increments, increment);
        if (tav_channel_slot_increment_read_window(connection->base.channel_slot, increment)) {
            int err = tav_last_error();
            CONN_LOGF(
                ERROR,
                connection,
                "Failed to increment read window, error %d (%s). Closing connection.",
                err,
                tav_error_name(err));
            s_shutdown_due_to_error(connection, err);
        }
    }
}

/* Works through the queued messages in order until the queue is empty, a window closes or an error
   stops the connection. Each pass handles the front message from its copy_mark, so one that is
   only partly used stays at the front and is resumed on the next call. The state is examined anew
   on each pass, because one message can hold the end of a response, a protocol switch and the
   first bytes of the new protocol. */
static void s_process_read_messages(struct tav_h1_connection *connection) {
    while (!tav_ilist_empty(&connection->thread_data.read_buffer_messages)) {
        /* Can become true between two passes, when a decoded message turned out to end the last
           stream and more data follows it. */
        if (connection->thread_data.is_reading_stopped) {
            CONN_LOG(ERROR, connection, "Cannot process message because connection is shutting down.");
            s_shutdown_due_to_error(connection, TAV_ERROR_HTTP_CONNECTION_CLOSED);
            return;
        }
        struct tav_io_message *msg = TAV_CONTAINER_OF(
            tav_ilist_front(&connection->thread_data.read_buffer_messages), struct tav_io_message, queueing_handle);

        if (connection->thread_data.has_switched_protocols) {
            struct tav_channel_slot *slot = connection->base.channel_slot;
            if (!slot->adj_right) {
                CONN_LOG(
                    ERROR,
                    connection,
                    "Connection has switched protocols, but no handler is installed to deal with this data.");
                s_shutdown_due_to_error(connection, TAV_ERROR_HTTP_SWITCHED_PROTOCOLS);
                return;
            }
            size_t window = tav_channel_slot_downstream_read_window(slot);
            /* The message stays queued. s_handler_increment_read_window starts this loop again
               when the downstream handler has room. */
            if (window == 0) {
                CONN_LOG(TRACE, connection, "Downstream window is 0, cannot send switched-protocol message now.");
                break;
            }
            size_t remaining = msg->message_data.len - msg->copy_mark;
            struct tav_io_message *to_send = NULL;
            /* An untouched message that fits is passed on without a copy. One with a copy_mark
               above 0 held HTTP data first, so only its remainder may reach the downstream handler
               and has to be copied out. */
            if (msg->copy_mark == 0 && remaining <= window) {
                CONN_LOGF(
                    TRACE,
                    connection,
                    "Sending full switched-protocol message of size %zu to downstream handler.",
                    remaining);
                tav_ilist_remove(&msg->queueing_handle);
                to_send = msg;
            } else {
                /* With 10000 bytes remaining and a window of 4096, 4096 bytes are sent now and
                   5904 stay in the queue for a later pass. */
                size_t amount = TAV_MIN(remaining, window);
                to_send = tav_channel_acquire_message_from_pool(slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, amount);
                if (!to_send) {
                    s_shutdown_due_to_error(connection, tav_last_error());
                    return;
                }
                /* The pool may return a message smaller than requested, so the amount is cut to
                   what really fits before the copy and the mark are made. */
                amount = TAV_MIN(amount, to_send->message_data.capacity);
                tav_byte_buf_write(&to_send->message_data, msg->message_data.buffer + msg->copy_mark, amount);
                msg->copy_mark += amount;
                CONN_LOGF(
                    TRACE,
                    connection,
                    "Sending %zu bytes switched-protocol message to downstream handler, %zu bytes remain.",
                    amount,
                    msg->message_data.len - msg->copy_mark);
                if (msg->copy_mark == msg->message_data.len) {
                    tav_ilist_remove(&msg->queueing_handle);
                    tav_mem_release(msg->allocator, msg);
                }
            }
            /* Booked before the send, while the message is still ours to look at. The minimum
               keeps the unsigned counter from wrapping below 0. */
            connection->thread_data.read_buffer_pending_bytes -=
                TAV_MIN(connection->thread_data.read_buffer_pending_bytes, to_send->message_data.len);
            if (tav_channel_slot_send_message(slot, to_send, TAV_CHANNEL_DIR_READ)) {
                int err = tav_last_error();
                /* A message that was refused stays with the sender, whether it was the original or
                   a copy. */
                tav_mem_release(to_send->allocator, to_send);
                CONN_LOGF(
                    ERROR,
                    connection,
                    "Failed to send message in read direction, error %d (%s).",
                    err,
                    tav_error_name(err));
                s_shutdown_due_to_error(connection, err);
                return;
            }
            continue;
        }

        if (!connection->thread_data.incoming_stream) {
            /* For a client, data without a waiting request cannot be matched to anything, so the
               connection cannot go on. */
            if (connection->base.client_data) {
                CONN_LOG(
                    ERROR,
                    connection,
                    "Cannot process message because no requests are currently awaiting response, closing connection.");
                s_shutdown_due_to_error(connection, TAV_ERROR_INVALID_STATE);
                return;
            }
            /* Opens the short span in which s_new_server_request_handler_stream may be called. The
               callback is expected to create the stream there, which also sets incoming_stream. */
            connection->thread_data.can_create_request_handler_stream = true;
            struct tav_http_stream *new_stream = NULL;
            if (connection->base.server_data->on_incoming_request) {
                new_stream =
                    connection->base.server_data->on_incoming_request(&connection->base, connection->base.user_data);
            }
            connection->thread_data.can_create_request_handler_stream = false;
            /* Both tests are needed: the callback has to return a stream, and one must really have
               been attached to this connection as the incoming one. */
            if (!new_stream || !connection->thread_data.incoming_stream) {
                int err = tav_last_error();
                CONN_LOGF(
                    ERROR,
                    connection,
                    "Incoming request callback failed to provide a new stream, last error %d (%s). Closing connection.",
                    err,
                    tav_error_name(err));
                /* A callback that just returns NULL may leave no error behind, in which case a
                   fixed code says that a stream was required. */
                s_shutdown_due_to_error(connection, err ? err : TAV_ERROR_HTTP_REACTION_REQUIRED);
                return;
            }
        }

        struct tav_h1_stream *incoming = connection->thread_data.incoming_stream;
        /* The data waits in the connection's buffer, whose pending bytes in turn shrink the
           connection's window. Reading resumes when s_stream_cross_thread_work_task adds a window
           update. */
        if (incoming->thread_data.stream_window == 0) {
            CONN_LOG(TRACE, connection, "HTTP-stream's window is 0, cannot process message now.");
            break;
        }

        struct tav_byte_cursor data = tav_byte_cursor_from_buf(&msg->message_data);
        tav_byte_cursor_advance(&data, msg->copy_mark);
        /* The decoder gets no more bytes than the stream may take: of 1000 bytes with a window of
           300 it sees 300. Only body bytes are charged to the window, in s_decoder_on_body, so a
           pass over headers leaves it unchanged and the next pass can go on. */
        if ((uint64_t)data.len > incoming->thread_data.stream_window) {
            data.len = (size_t)incoming->thread_data.stream_window;
        }
        const size_t data_len = data.len;

        struct tav_h1_decoder *decoder = connection->thread_data.incoming_stream_decoder;
        tav_h1_decoder_set_logging_id(decoder, incoming);
        /* A response to HEAD may announce a length or chunked encoding without a body following.
           Unless the decoder knows, it would take the next response for that body. */
        if (incoming->base.request_method == TAV_HTTP_METHOD_HEAD) {
            tav_h1_decoder_set_body_headers_ignored(decoder, true);
        }
        /* Likewise, a successful answer to CONNECT has no body; what follows belongs to the
           tunnel. */
        if (connection->base.client_data && incoming->base.request_method == TAV_HTTP_METHOD_CONNECT) {
            tav_h1_decoder_set_response_to_connect(decoder, true);
        }
        /* Holds for the first bytes of the stream only, since the timestamp starts at -1. They
           also end the wait for the first byte, even if the status line is not complete yet. */
        if (incoming->base.metrics.receive_start_timestamp_ns < 0) {
            uint64_t now = 0;
            tav_high_res_clock_get_ticks(&now);
            incoming->base.metrics.receive_start_timestamp_ns = (int64_t)now;
            s_cancel_first_byte_timeout(incoming);
        }

        /* The decoder runs the callbacks below, which can complete and free the stream. So
           `incoming` must not be used after this call; the accounting that follows uses the
           message and the connection. */
        if (tav_h1_decode(decoder, &data)) {
            int err = tav_last_error();
            CONN_LOGF(
                ERROR,
                connection,
                "Message processing failed, error %d (%s). Closing connection.",
                err,
                tav_error_name(err));
            s_shutdown_due_to_error(connection, err);
            return;
        }
        /* The decoder moves the cursor past what it used. It may stop early, for example at the
           end of a message, and the loop then offers the rest to whichever stream is next. */
        const size_t decoded = data_len - data.len;
        msg->copy_mark += decoded;
        connection->thread_data.read_buffer_pending_bytes -= decoded;
        CONN_LOGF(
            TRACE,
            connection,
            "Decoded %zu bytes of message, %zu bytes remain.",
            decoded,
            msg->message_data.len - msg->copy_mark);
        if (msg->copy_mark == msg->message_data.len) {
            tav_ilist_remove(&msg->queueing_handle);
            tav_mem_release(msg->allocator, msg);
        }
    }
}

void tav_h1_connection_try_process_read_messages(struct tav_h1_connection *connection) {
    /* A user callback run by the decoder can lead back here. The outer call is still looping and
       will see new messages itself, while a nested loop would enter the decoder in the middle of
       its work. */
    if (connection->thread_data.is_processing_read_messages) {
        return;
    }
    connection->thread_data.is_processing_read_messages = true;
    s_process_read_messages(connection);
    connection->thread_data.is_processing_read_messages = false;
    /* The window is adjusted once after the whole pass, when the pending bytes are settled. A
       connection that reads no more should not invite further data. */
    if (!connection->thread_data.is_reading_stopped) {
        s_update_connection_window(connection);
    }
}

/* ---- decoder callbacks ------------------------------------------------------------------------ */

static int s_mark_head_done(struct tav_h1_stream *stream) {
    /* Reports the end of a header block to the user. There is no decoder event for it, so
       s_decoder_on_body and s_decoder_on_done both call here, and the flag makes the main block
       count once however many pieces of body follow. An informational block does not set the flag,
       as the main one is still to come. */
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
    enum tav_http_header_block block = tav_h1_decoder_get_header_block(connection->thread_data.incoming_stream_decoder);
    if (block == TAV_HTTP_HEADER_BLOCK_MAIN) {
        if (stream->thread_data.is_incoming_head_done) {
            return 0;
        }
        stream->thread_data.is_incoming_head_done = true;
        STREAM_LOG(TRACE, stream, "Main header block done.");
    } else {
        STREAM_LOG(TRACE, stream, "Informational header block done.");
        /* Status 101 is the point where the connection changes protocol. The switch is made before
           the user's callback, so that the callback finds the connection ready for the next
           channel handler. */
        if (stream->base.client_data && stream->base.client_data->response_status == 101) {
            if (s_switch_protocols(connection, stream)) {
                return -1;
            }
        }
    }
    if (stream->base.on_incoming_header_block_done &&
        stream->base.on_incoming_header_block_done(&stream->base, block, stream->base.user_data)) {
        int err = tav_last_error();
        STREAM_LOGF(
            ERROR, stream, "Incoming-header-block-done callback raised error %d (%s).", err, tav_error_name(err));
        /* A nonzero return makes the decoder fail, and s_process_read_messages then shuts the
           connection down. The other decoder callbacks report errors in the same way. */
        return -1;
    }
    return 0;
}

/* Stores the request line in the stream that s_process_read_messages has just obtained from the
   user. The cursors point at the decoder's data, so the text is copied into a buffer that lives as
   long as the stream. */
static int s_decoder_on_request(
    enum tav_http_method method_enum,
    const struct tav_byte_cursor *method_str,
    const struct tav_byte_cursor *uri,
    void *user_data) {
    struct tav_h1_connection *connection = user_data;
    struct tav_h1_stream *stream = connection->thread_data.incoming_stream;
    size_t total = 0;
    if (__builtin_add_overflow(method_str->len, uri->len, &total)) {
        tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        goto error;
    }
    /* One buffer holds both strings back to back at their exact total size. For "GET" and "/index"
       that is 9 bytes, with the method at offset 0 and the path at offset 3. */
    if (tav_byte_buf_init(&stream->thread_data.incoming_storage_buf, connection->base.alloc, total)) {
        goto error;
    }
    tav_byte_buf_write_from_whole_cursor(&stream->thread_data.incoming_storage_buf, *method_str);
    tav_byte_buf_write_from_whole_cursor(&stream->thread_data.incoming_storage_buf, *uri);
    stream->base.server_data->request_method_str =
        tav_byte_cursor_from_array(stream->thread_data.incoming_storage_buf.buffer, method_str->len);
    stream->base.server_data->request_path =
        tav_byte_cursor_from_array(stream->thread_data.incoming_storage_buf.buffer + method_str->len, uri->len);
    /* The method is known from here on, and tav_h1_stream_send_response relies on it to recognise
       HEAD. */
    stream->base.request_method = method_enum;
    if (s_stream_logs_at(TAV_LL_TRACE)) {
        struct tav_byte_buf shown = {0};
        struct tav_byte_cursor uri_shown = s_target_for_log(connection->base.alloc, *uri, &shown);
        STREAM_LOGF(
            TRACE,
            stream,
            "Incoming request: method=%.*s uri=%.*s",
            (int)method_str->len,
            (const char *)method_str->ptr,
            (int)uri_shown.len,
            (const char *)uri_shown.ptr);
        tav_byte_buf_clean_up(&shown);
    }
    return 0;
error : {
    int err = tav_last_error();
    STREAM_LOGF(ERROR, stream, "Failed to process new incoming request, error %d (%s).", err, tav_error_name(err));
    return -1;
}
}

static int s_decoder_on_response(int status_code, void *user_data) {
    struct tav_h1_connection *connection = user_data;
    struct tav_h1_stream *stream = connection->thread_data.incoming_stream;
    /* Kept for more than the user: the tests for a 101 switch and for an opened CONNECT tunnel
       read it later. */
    stream->base.client_data->response_status = status_code;
    STREAM_LOGF(TRACE, stream, "Incoming response status: %d (%s).", status_code, tav_http_status_text(status_code));
    return 0;
}

static int s_decoder_on_header(const struct tav_h1_decoded_header *header, void *user_data) {
    struct tav_h1_connection *connection = user_data;
    struct tav_h1_stream *stream = connection->thread_data.incoming_stream;
    /* Only the log line gets the replaced value; the user's callback below receives the real one. */
    const struct tav_byte_cursor value_shown =
        tav_http_header_is_secret(header->name_data) ? g_tav_http_redacted : header->value_data;
    STREAM_LOGF(
        TRACE,
        stream,
        "Incoming header: %.*s: %.*s",
        (int)header->name_data.len,
        (const char *)header->name_data.ptr,
        (int)value_shown.len,
        (const char *)value_shown.ptr);

    if (header->name == TAV_HTTP_HEADER_CONNECTION &&
        tav_byte_cursor_eq_c_str_ignore_case(&header->value_data, "close")) {
        /* A tunnel that has been granted is meant to stay open, so the header is not acted on
           there. Marking the stream as final would make s_stream_complete close the connection
           just as the tunnel starts. */
        bool is_connect_success = stream->base.client_data && stream->base.request_method == TAV_HTTP_METHOD_CONNECT &&
                                  stream->base.client_data->response_status == 200;
        if (!is_connect_success) {
            STREAM_LOG(
                TRACE,
                stream,
                "Received 'Connection: close' header. This will be the final stream on this connection.");
            stream->thread_data.is_final_stream = true;
            /* Streams already listed are left to run their course or fail with the connection;
               only later activations are turned away. */
            tav_h1_connection_lock_synced_data(connection);
            connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
            tav_h1_connection_unlock_synced_data(connection);
            /* The server has answered and will close, though the request is not fully sent. The
               rest of it is given up, as nobody would read it. */
            if (stream->base.client_data && !stream->thread_data.is_outgoing_message_done) {
                STREAM_LOG(TRACE, stream, "Received 'Connection: close' header, no more request data will be sent.");
                /* The encoder may be halfway through the body. It is reset so that it no longer
                   refers to this stream's message. */
                if (connection->thread_data.outgoing_stream == stream) {
                    connection->thread_data.outgoing_stream = NULL;
                    tav_h1_encoder_init(&connection->thread_data.encoder, connection->base.alloc);
                }
                /* Without this mark s_decoder_on_done would wait for a sending half that will not
                   finish, and the stream would not complete when its response does. */
                s_set_outgoing_message_done(stream);
                s_stop(connection, false, true, false, 0);
            }
        }
    }

    if (stream->base.on_incoming_headers) {
        /* Headers are passed on one at a time as they are decoded, so the count in the call below
           is 1. Name and value are plain cursors into the decoder's data: a user who wants them
           for longer must copy them. */
        struct tav_http_header deliver = {.name = header->name_data, .value = header->value_data};
        enum tav_http_header_block block =
            tav_h1_decoder_get_header_block(connection->thread_data.incoming_stream_decoder);
        if (stream->base.on_incoming_headers(&stream->base, block, &deliver, 1, stream->base.user_data)) {
            int err = tav_last_error();
            STREAM_LOGF(ERROR, stream, "Incoming header callback raised error %d (%s).", err, tav_error_name(err));
            return -1;
        }
    }
    return 0;
}

static int s_decoder_on_body(const struct tav_byte_cursor *data, bool finished, void *user_data) {
    (void)finished;
    struct tav_h1_connection *connection = user_data;
    struct tav_h1_stream *stream = connection->thread_data.incoming_stream;
    /* The first piece of body shows that the headers are over, so the user hears of that before
       seeing data. */
    if (s_mark_head_done(stream)) {
        return -1;
    }
    if (data->len == 0) {
        return 0;
    }
    /* Only with manual window management is the body charged to the stream. In automatic mode the
       window keeps its initial SIZE_MAX and data is not held back. */
    if (connection->base.stream_manual_window_management) {
        /* The cut made before decoding already keeps the data within the window. The test guards
           the unsigned subtraction below against wrapping. */
        if ((uint64_t)data->len > stream->thread_data.stream_window) {
            STREAM_LOG(ERROR, stream, "Internal error. Data exceeds HTTP-stream's window.");
            return tav_raise_error(TAV_ERROR_INVALID_STATE);
        }
        /* Charged before the callback runs. If the user opens the window again from inside it, the
           increment goes through the synced data and is added later by the stream's task. */
        stream->thread_data.stream_window -= data->len;
        if (stream->thread_data.stream_window == 0) {
            STREAM_LOG(
                DEBUG,
                stream,
                "Flow-control window has reached 0. No more data can be received until window is updated.");
        }
    }
    if (stream->base.on_incoming_body && stream->base.on_incoming_body(&stream->base, data, stream->base.user_data)) {
        int err = tav_last_error();
        STREAM_LOGF(ERROR, stream, "Incoming body callback raised error %d (%s).", err, tav_error_name(err));
        return -1;
    }
    return 0;
}

static int s_decoder_on_done(void *user_data) {
    struct tav_h1_connection *connection = user_data;
    struct tav_h1_stream *stream = connection->thread_data.incoming_stream;
    /* The decoder also reports the end of an interim response. Only its header block is finished
       then, and the stream goes on waiting for the final response. */
    if (tav_h1_decoder_get_header_block(connection->thread_data.incoming_stream_decoder) ==
        TAV_HTTP_HEADER_BLOCK_INFORMATIONAL) {
        return s_mark_head_done(stream);
    }
    /* For a message without a body this is the first sign that the headers are over; after a body
       it has no further effect. */
    if (s_mark_head_done(stream)) {
        return -1;
    }
    stream->thread_data.is_incoming_message_done = true;
    uint64_t now = 0;
    tav_high_res_clock_get_ticks(&now);
    stream->base.metrics.receive_end_timestamp_ns = (int64_t)now;
    if (stream->base.metrics.receive_start_timestamp_ns >= 0) {
        stream->base.metrics.receiving_duration_ns = (int64_t)now - stream->base.metrics.receive_start_timestamp_ns;
    }
    /* Reading stops before the stream can be completed, so bytes that follow the final message are
       not taken for another one. */
    if (stream->thread_data.is_final_stream) {
        STREAM_LOG(TRACE, stream, "Done reading final stream, no further streams will be read.");
        s_stop(connection, true, false, false, 0);
    }

    if (connection->base.client_data) {
        /* If the request is still being sent, the writer completes the stream once it is done. */
        if (stream->thread_data.is_outgoing_message_done) {
            s_stream_complete(stream, 0);
        }
        /* Looks for the next stream whether or not this one was completed: a stream that still
           sends is passed over because its incoming half is marked done. */
        s_set_incoming_stream(connection, s_next_incoming_client_stream(connection));
    } else {
        if (stream->base.server_data->on_request_done &&
            stream->base.server_data->on_request_done(&stream->base, stream->base.user_data)) {
            int err = tav_last_error();
            STREAM_LOGF(
                ERROR, stream, "Incoming request done callback raised error %d (%s).", err, tav_error_name(err));
            return -1;
        }
        /* A handler may have answered in full before the request had arrived completely. In that
           case nothing else is left to wait for. */
        if (stream->thread_data.is_outgoing_message_done) {
            s_stream_complete(stream, 0);
        }
        /* With no incoming stream set, the next bytes make s_process_read_messages ask the user
           for a new request handler. */
        s_set_incoming_stream(connection, NULL);
    }
    return 0;
}

static const struct tav_h1_decoder_vtable s_h1_decoder_vtable = {
    .on_header = s_decoder_on_header,
    .on_body = s_decoder_on_body,
    .on_request = s_decoder_on_request,
    .on_response = s_decoder_on_response,
    .on_done = s_decoder_on_done,
};

/* ---- channel handler -------------------------------------------------------------------------- */

static int s_handler_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    (void)slot;
    /* Takes over a message from the channel. The size counts from copy_mark, since an earlier
       handler may have used up the front of the message. */
    struct tav_h1_connection *connection = handler->impl;
    const size_t size = message->message_data.len - message->copy_mark;
    CONN_LOGF(TRACE, connection, "Incoming message of size %zu.", size);
    /* The peer of this handler may send only what the window allows. On refusal the message has
       not been queued, so it stays with the caller. */
    if (size > connection->thread_data.connection_window) {
        CONN_LOG(ERROR, connection, "Internal error. Message exceeds connection's window.");
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return -1;
    }
    /* The counters move in step: 1000 bytes leave the window and become pending. They return to
       the window in s_update_connection_window after they have been decoded or passed on. */
    connection->thread_data.connection_window -= size;
    tav_ilist_push_back(&connection->thread_data.read_buffer_messages, &message->queueing_handle);
    connection->thread_data.read_buffer_pending_bytes += size;
    tav_h1_connection_try_process_read_messages(connection);
    return 0;
}

/* A refused message stays with the caller (-1): it is freed exactly once, by whoever sent it. */
static int s_handler_process_write_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    struct tav_h1_connection *connection = handler->impl;
    /* Only a handler of the new protocol has reason to send through this one. Before a switch, its
       bytes would end up in the middle of HTTP messages. */
    if (connection->thread_data.has_switched_protocols && !connection->thread_data.is_writing_stopped) {
        return tav_channel_slot_send_message(slot, message, TAV_CHANNEL_DIR_WRITE);
    }
    int err = connection->thread_data.is_writing_stopped ? TAV_ERROR_HTTP_CONNECTION_CLOSED : TAV_ERROR_INVALID_STATE;
    CONN_LOGF(
        ERROR,
        connection,
        "Destroying write message without passing it along, error %d (%s)",
        err,
        tav_error_name(err));
    s_shutdown_due_to_error(connection, err);
    return tav_raise_error(err);
}

static int
s_handler_increment_read_window(struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size) {
    (void)slot;
    struct tav_h1_connection *connection = handler->impl;
    /* Until a switch nothing should sit behind this handler, so a window update from there is a
       misuse and ends the connection. */
    if (!connection->thread_data.has_switched_protocols) {
        CONN_LOG(
            ERROR, connection, "HTTP connection cannot have a downstream handler without first switching protocols");
        s_shutdown_due_to_error(connection, TAV_ERROR_INVALID_STATE);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    CONN_LOGF(
        TRACE,
        connection,
        "Handler in read direction incremented read window by %zu. Sending queued messages, if any.",
        size);
    /* The size itself is only logged. The loop asks the slot for the current downstream window,
       sends what fits and then brings the connection's own window in line. */
    tav_h1_connection_try_process_read_messages(connection);
    return 0;
}

static int s_handler_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool free_scarce_resources_immediately) {
    /* Called for each direction. The read direction gives an unfinished response the chance to end
       properly, the write direction completes the streams that are left. Both then refuse new
       streams and report to the slot, so that the shutdown can move on. */
    struct tav_h1_connection *connection = handler->impl;
    CONN_LOGF(
        TRACE,
        connection,
        "Channel shutting down in %s direction with error code %d (%s).",
        dir == TAV_CHANNEL_DIR_READ ? "read" : "write",
        error_code,
        tav_error_name(error_code));

    if (dir == TAV_CHANNEL_DIR_READ) {
        /* A response framed by the end of the connection ends here when the peer closed cleanly. */
        if (connection->base.client_data && connection->thread_data.incoming_stream &&
            !connection->thread_data.is_reading_stopped && !connection->thread_data.has_switched_protocols &&
            (error_code == 0 || error_code == TAV_IO_SOCKET_CLOSED) &&
            tav_ilist_empty(&connection->thread_data.read_buffer_messages)) {
            /* Some responses carry neither a length nor chunks and end with the connection. The
               decoder decides whether this is one, and if so its callbacks finish the stream as
               usual. A failure is only logged, because the stream stays listed and gets its error
               when the write direction shuts down. */
            if (tav_h1_decoder_finish_at_close(connection->thread_data.incoming_stream_decoder)) {
                CONN_LOGF(
                    DEBUG,
                    connection,
                    "Response cut short by the close, error %d (%s).",
                    tav_last_error(),
                    tav_error_name(tav_last_error()));
            }
        }
        connection->thread_data.is_reading_stopped = true;
    } else {
        connection->thread_data.is_writing_stopped = true;
        /* A clean close still cuts off the streams that were under way, so they must not be told
           0, which would mean success. */
        int stream_error = error_code ? error_code : TAV_ERROR_HTTP_CONNECTION_CLOSED;
        struct tav_ilist new_streams;
        tav_ilist_init(&new_streams);
        /* Streams activated but not yet collected by the cross-thread task are moved over too.
           They are in no other list, so their users would otherwise wait for a completion that
           does not come. */
        tav_h1_connection_lock_synced_data(connection);
        tav_ilist_move_all_back(&new_streams, &connection->synced_data.new_client_stream_list);
        tav_h1_connection_unlock_synced_data(connection);
        tav_ilist_move_all_back(&connection->thread_data.stream_list, &new_streams);
        /* The front is read anew on each pass, because completing a stream unlinks it and may free
           it; a saved next pointer could go stale through user callbacks. */
        while (!tav_ilist_empty(&connection->thread_data.stream_list)) {
            struct tav_h1_stream *stream =
                TAV_CONTAINER_OF(tav_ilist_front(&connection->thread_data.stream_list), struct tav_h1_stream, node);
            s_stream_complete(stream, stream_error);
        }
    }

    tav_h1_connection_lock_synced_data(connection);
    connection->synced_data.is_open = false;
    connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    tav_h1_connection_unlock_synced_data(connection);

    return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, free_scarce_resources_immediately);
}

static size_t s_handler_initial_window_size(struct tav_channel_handler *handler) {
    struct tav_h1_connection *connection = handler->impl;
    /* Reports the same number the connection starts counting with. The two must agree, or the
       check in s_handler_process_read_message would refuse data the channel had allowed. */
    return connection->thread_data.connection_window;
}

static size_t s_handler_message_overhead(struct tav_channel_handler *handler) {
    (void)handler;
    return 0;
}

static void s_handler_destroy(struct tav_channel_handler *handler) {
    struct tav_h1_connection *connection = handler->impl;
    CONN_LOG(TRACE, connection, "Destroying connection.");
    /* Messages that could not be processed, for instance because a window was closed, are still
       owned by the connection and are released with it. */
    while (!tav_ilist_empty(&connection->thread_data.read_buffer_messages)) {
        struct tav_io_message *msg = TAV_CONTAINER_OF(
            tav_ilist_pop_front(&connection->thread_data.read_buffer_messages), struct tav_io_message, queueing_handle);
        tav_mem_release(msg->allocator, msg);
    }
    tav_h1_decoder_destroy(connection->thread_data.incoming_stream_decoder);
    tav_h1_encoder_clean_up(&connection->thread_data.encoder);
    tav_mutex_clean_up(&connection->synced_lock);
    tav_mem_release(connection->base.alloc, connection);
}

static void s_handler_reset_statistics(struct tav_channel_handler *handler) {
    struct tav_h1_connection *connection = handler->impl;
    tav_crt_statistics_http1_channel_reset(&connection->thread_data.stats);
}

static void s_handler_gather_statistics(struct tav_channel_handler *handler, struct tav_array_list *stats_list) {
    struct tav_h1_connection *connection = handler->impl;
    uint64_t now = 0;
    tav_high_res_clock_get_ticks(&now);
    /* A stream still under way has not been booked since its timestamp. Its time so far is added
       now and the timestamp moves on, so the same span is not counted twice: 400 ms before this
       sample are booked here, and the rest later. */
    if (connection->thread_data.outgoing_stream) {
        connection->thread_data.stats.pending_outgoing_stream_ms += tav_timestamp_convert(
            now - connection->thread_data.outgoing_stream_timestamp_ns,
            TAV_TIMESTAMP_NANOS,
            TAV_TIMESTAMP_MILLIS,
            NULL);
        connection->thread_data.outgoing_stream_timestamp_ns = now;
        /* Left as it is when no stream is active. The connection monitor compares this id with
           that of the previous sample to tell a lasting stream from a new one. */
        connection->thread_data.stats.current_outgoing_stream_id = connection->thread_data.outgoing_stream->base.id;
    }
    if (connection->thread_data.incoming_stream) {
        connection->thread_data.stats.pending_incoming_stream_ms += tav_timestamp_convert(
            now - connection->thread_data.incoming_stream_timestamp_ns,
            TAV_TIMESTAMP_NANOS,
            TAV_TIMESTAMP_MILLIS,
            NULL);
        connection->thread_data.incoming_stream_timestamp_ns = now;
        connection->thread_data.stats.current_incoming_stream_id = connection->thread_data.incoming_stream->base.id;
    }
    /* The list receives a pointer to the live statistics, not a copy. Its readers must be done
       with it before the next reset, and before the connection is destroyed. */
    void *stats_base = &connection->thread_data.stats;
    tav_array_list_push_back(stats_list, &stats_base);
}

static void s_handler_installed(struct tav_channel_handler *handler, struct tav_channel_slot *slot) {
    struct tav_h1_connection *connection = handler->impl;
    connection->base.channel_slot = slot;
    /* Calls such as s_connection_close come from other threads and use the channel through the
       slot; the hold keeps it in memory for them. */
    tav_channel_acquire_hold(slot->channel);
}

/* ---- connection operations -------------------------------------------------------------------- */

static struct tav_http_stream *
s_make_request(struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options) {
    /* The stream gets its encoded head here but no id and no place in a list. Nothing is sent
       until the user activates it. */
    struct tav_h1_stream *stream = tav_h1_stream_new_request(client_connection, options);
    if (!stream) {
        int err = tav_last_error();
        CONN_LOGF(ERROR, client_connection, "Cannot create request stream, error %d (%s)", err, tav_error_name(err));
        return NULL;
    }
    struct tav_h1_connection *connection = (struct tav_h1_connection *)client_connection;
    /* An early answer for the caller and no guarantee: the state can change once the lock is
       released, so tav_h1_stream_activate checks it again. */
    tav_h1_connection_lock_synced_data(connection);
    int new_stream_error_code = connection->synced_data.new_stream_error_code;
    tav_h1_connection_unlock_synced_data(connection);
    if (new_stream_error_code) {
        CONN_LOGF(
            ERROR,
            client_connection,
            "Cannot create request stream, error %d (%s)",
            new_stream_error_code,
            tav_error_name(new_stream_error_code));
        /* No one else has seen the stream yet, so it is destroyed directly and its reference count
           does not matter. */
        stream->base.vtable->destroy(&stream->base);
        tav_raise_error(new_stream_error_code);
        return NULL;
    }

    struct tav_byte_cursor method = {0};
    struct tav_byte_cursor path = {0};
    tav_http_message_get_request_method(options->request, &method);
    tav_http_message_get_request_path(options->request, &path);
    /* Remembered because the response to HEAD or CONNECT is decoded differently, and because a
       CONNECT can open a tunnel on completion. */
    stream->base.request_method = tav_http_str_to_method(method);
    struct tav_byte_cursor version = tav_http_version_to_str(TAV_HTTP_VERSION_1_1);
    if (s_stream_logs_at(TAV_LL_DEBUG)) {
        struct tav_byte_buf shown = {0};
        struct tav_byte_cursor path_shown = s_target_for_log(client_connection->alloc, path, &shown);
        STREAM_LOGF(
            DEBUG,
            stream,
            "Created client request on connection=%p: %.*s %.*s %.*s",
            (void *)client_connection,
            (int)method.len,
            (const char *)method.ptr,
            (int)path_shown.len,
            (const char *)path_shown.ptr,
            (int)version.len,
            (const char *)version.ptr);
        tav_byte_buf_clean_up(&shown);
    }
    return &stream->base;
}

/* Creates the stream for a request that is just arriving. It may only run on the channel thread
   inside on_incoming_request, as it changes the stream list without a lock and its result becomes
   the target of the bytes waiting to be decoded. */
static struct tav_http_stream *
s_new_server_request_handler_stream(const struct tav_http_request_handler_options *options) {
    struct tav_h1_connection *connection = (struct tav_h1_connection *)options->server_connection;
    if (!tav_channel_thread_is_callers_thread(connection->base.channel_slot->channel) ||
        !connection->thread_data.can_create_request_handler_stream) {
        CONN_LOG(
            ERROR,
            connection,
            "tav_http_stream_new_server_request_handler() can only be called during incoming request callback.");
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return NULL;
    }
    struct tav_h1_stream *stream = tav_h1_stream_new_request_handler(options);
    if (!stream) {
        return NULL;
    }
    /* Unlike a client stream this one needs no activation. It is active at once, so the user may
       respond or write chunks from within the callback that created it. */
    stream->synced_data.api_state = TAV_H1_STREAM_API_STATE_ACTIVE;
    stream->base.id = tav_http_connection_get_next_stream_id(&connection->base);
    /* The user's reference and the connection's. */
    tav_http_stream_acquire(&stream->base);
    /* The position in the list fixes the order of the responses, which
       s_update_outgoing_stream_ptr relies on. */
    tav_ilist_push_back(&connection->thread_data.stream_list, &stream->node);
    s_set_incoming_stream(connection, stream);
    STREAM_LOGF(TRACE, stream, "Created request handler stream on server connection=%p", (void *)connection);
    return &stream->base;
}

static int s_stream_send_response(struct tav_http_stream *stream, struct tav_http_message *response) {
    return tav_h1_stream_send_response((struct tav_h1_stream *)stream, response);
}

/* Usable from any thread, since it touches only locked state and leaves the rest to the channel.
   The reading and writing flags are set later, when the shutdown reaches s_handler_shutdown. */
static void s_connection_close(struct tav_http_connection *connection_base) {
    struct tav_h1_connection *connection = (struct tav_h1_connection *)connection_base;
    tav_h1_connection_lock_synced_data(connection);
    connection->synced_data.is_open = false;
    connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    tav_h1_connection_unlock_synced_data(connection);
    CONN_LOGF(INFO, connection, "Shutting down connection with error code %d (%s).", 0, tav_error_name(0));
    tav_channel_shutdown(connection->base.channel_slot->channel, 0);
}

/* Lets streams that are already active finish: the connection stays open and only activations
   fail. */
static void s_connection_stop_new_requests(struct tav_http_connection *connection_base) {
    struct tav_h1_connection *connection = (struct tav_h1_connection *)connection_base;
    tav_h1_connection_lock_synced_data(connection);
    /* A code set earlier, such as the one for switched protocols, says more about the cause and is
       kept. */
    if (!connection->synced_data.new_stream_error_code) {
        connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    }
    tav_h1_connection_unlock_synced_data(connection);
}

/* Differs from the query below: after s_connection_stop_new_requests this still says true while
   new requests are refused. Either answer can be out of date as soon as the lock is released. */
static bool s_connection_is_open(const struct tav_http_connection *connection_base) {
    struct tav_h1_connection *connection = (struct tav_h1_connection *)connection_base;
    tav_h1_connection_lock_synced_data(connection);
    bool is_open = connection->synced_data.is_open;
    tav_h1_connection_unlock_synced_data(connection);
    return is_open;
}

static bool s_connection_new_requests_allowed(const struct tav_http_connection *connection_base) {
    struct tav_h1_connection *connection = (struct tav_h1_connection *)connection_base;
    tav_h1_connection_lock_synced_data(connection);
    int code = connection->synced_data.new_stream_error_code;
    tav_h1_connection_unlock_synced_data(connection);
    return code == 0;
}

static const struct tav_http_connection_vtable s_h1_connection_vtable = {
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
    .new_server_request_handler_stream = s_new_server_request_handler_stream,
    .stream_send_response = s_stream_send_response,
    .close = s_connection_close,
    .stop_new_requests = s_connection_stop_new_requests,
    .is_open = s_connection_is_open,
    .new_requests_allowed = s_connection_new_requests_allowed,
};

static void s_cross_thread_work_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h1_connection *connection = arg;
    /* When the channel shuts down first, the new streams stay in the shared list and are completed
       by s_handler_shutdown. */
    if (status != TAV_TASK_STATUS_RUN_READY) {
        return;
    }
    CONN_LOG(TRACE, connection, "Running connection cross-thread work task.");
    tav_h1_connection_lock_synced_data(connection);
    /* Flag and list change under the same lock. A stream activated before this point is moved now,
       and one activated later finds the flag clear and schedules another run, so none is missed. */
    connection->synced_data.is_cross_thread_work_task_scheduled = false;
    tav_ilist_move_all_back(&connection->thread_data.stream_list, &connection->synced_data.new_client_stream_list);
    tav_h1_connection_unlock_synced_data(connection);
    /* Called after unlocking, because sending can complete streams, and that takes the lock again. */
    tav_h1_connection_try_write_outgoing_stream(connection);
}

/* Builds the connection for both roles. The struct starts zeroed, so flags are false, counters are
   0 and new_stream_error_code is 0, which means that streams are allowed. A failure halfway undoes
   just the steps made so far and returns NULL. */
static struct tav_h1_connection *s_connection_new(
    struct tav_allocator *alloc,
    bool manual_window_management,
    size_t initial_window_size,
    const struct tav_http1_connection_options *http1_options,
    bool server) {

    struct tav_h1_connection *connection = tav_mem_calloc(alloc, 1, sizeof(struct tav_h1_connection));
    if (!connection) {
        return NULL;
    }
    connection->base.vtable = &s_h1_connection_vtable;
    connection->base.alloc = alloc;
    connection->base.channel_handler.vtable =
        (struct tav_channel_handler_vtable *)&s_h1_connection_vtable.channel_handler_vtable;
    connection->base.channel_handler.alloc = alloc;
    connection->base.channel_handler.impl = connection;
    connection->base.http_version = TAV_HTTP_VERSION_1_1;
    connection->base.refcount = 1;
    connection->base.stream_manual_window_management = manual_window_management;

    if (manual_window_management) {
        connection->initial_stream_window_size = initial_window_size;
        size_t capacity = http1_options ? http1_options->read_buffer_capacity : 0;
        if (capacity == 0) {
            /* Default capacity for manual mode. With a maximum fragment of 16384 and an initial
               window of 100000, lower is 65536, upper is 100000 and the result is 100000. An
               initial window of 0 still gives 65536, so there is room for several fragments even
               if the streams start closed. */
            size_t lower = TAV_MIN(4 * g_tav_channel_max_fragment_size, (size_t)256 * 1024);
            size_t upper = TAV_MIN(initial_window_size, (size_t)1024 * 1024);
            capacity = TAV_MAX(lower, upper);
        }
        connection->thread_data.read_buffer_capacity = capacity;
        connection->thread_data.connection_window = capacity;
    } else {
        /* Without manual management the limits are set to the largest value and reading is not
           throttled here. */
        connection->initial_stream_window_size = SIZE_MAX;
        connection->thread_data.read_buffer_capacity = SIZE_MAX;
        connection->thread_data.connection_window = SIZE_MAX;
    }

    tav_h1_encoder_init(&connection->thread_data.encoder, alloc);
    tav_channel_task_init(
        &connection->outgoing_stream_task, s_outgoing_stream_task, connection, "http1_connection_outgoing_stream");
    tav_channel_task_init(
        &connection->cross_thread_work_task,
        s_cross_thread_work_task,
        connection,
        "http1_connection_cross_thread_work");
    tav_ilist_init(&connection->thread_data.stream_list);
    tav_ilist_init(&connection->thread_data.read_buffer_messages);
    tav_crt_statistics_http1_channel_init(&connection->thread_data.stats);
    tav_ilist_init(&connection->synced_data.new_client_stream_list);

    if (tav_mutex_init(&connection->synced_lock)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION, "static: Failed to initialize mutex, error %d (%s).", err, tav_error_name(err));
        /* The decoder does not exist yet at this point, so the struct is all there is to release;
           the next failure path has to undo the mutex as well. */
        tav_mem_release(alloc, connection);
        return NULL;
    }
    connection->synced_data.is_open = true;

    struct tav_h1_decoder_params params = {
        .alloc = alloc,
        .scratch_space_initial_size = 256,
        .is_decoding_requests = server,
        .user_data = connection,
        .vtable = s_h1_decoder_vtable,
    };
    connection->thread_data.incoming_stream_decoder = tav_h1_decoder_new(&params);
    if (!connection->thread_data.incoming_stream_decoder) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION, "static: Failed to create decoder, error %d (%s).", err, tav_error_name(err));
        tav_mutex_clean_up(&connection->synced_lock);
        tav_mem_release(alloc, connection);
        return NULL;
    }

    /* Exactly one of server_data and client_data is set, and the rest of the code tells the roles
       apart by testing these pointers. Ids start above 0 on both sides, because
       tav_h1_stream_activate takes an id of 0 for a stream not yet activated. */
    if (server) {
        connection->base.next_stream_id = 2;
        connection->base.server_data = &connection->base.client_or_server_data.server;
    } else {
        connection->base.next_stream_id = 1;
        connection->base.client_data = &connection->base.client_or_server_data.client;
    }
    return connection;
}

struct tav_http_connection *tav_http_connection_new_http1_1_client(
    struct tav_allocator *allocator,
    bool manual_window_management,
    size_t initial_window_size,
    const struct tav_http1_connection_options *http1_options) {
    struct tav_h1_connection *connection =
        s_connection_new(allocator, manual_window_management, initial_window_size, http1_options, false);
    return connection ? &connection->base : NULL;
}

struct tav_http_connection *tav_http_connection_new_http1_1_server(
    struct tav_allocator *allocator,
    bool manual_window_management,
    size_t initial_window_size,
    const struct tav_http1_connection_options *http1_options) {
    struct tav_h1_connection *connection =
        s_connection_new(allocator, manual_window_management, initial_window_size, http1_options, true);
    return connection ? &connection->base : NULL;
}

struct tav_crt_statistics_http1_channel *tav_h1_connection_get_statistics(struct tav_http_connection *connection) {
    /* Returns the live struct, which the channel thread updates without a lock, so it should be
       read on that thread. */
    return &((struct tav_h1_connection *)connection)->thread_data.stats;
}

struct tav_h1_window_stats tav_h1_connection_window_stats(struct tav_http_connection *connection_base) {
    struct tav_h1_connection *connection = (struct tav_h1_connection *)connection_base;
    struct tav_h1_window_stats stats = {
        .connection_window = connection->thread_data.connection_window,
        .recent_window_increments = connection->thread_data.recent_window_increments,
        .buffer_capacity = connection->thread_data.read_buffer_capacity,
        .buffer_pending_bytes = connection->thread_data.read_buffer_pending_bytes,
        .stream_window = connection->thread_data.incoming_stream
                             ? connection->thread_data.incoming_stream->thread_data.stream_window
                             : 0,
        .has_active_stream = connection->thread_data.incoming_stream != NULL,
    };
    /* Reading has a side effect: the next call reports only the increments made after this one.
       The values come from thread_data, so the call belongs on the channel thread. */
    connection->thread_data.recent_window_increments = 0;
    return stats;
}

/* ---- streams ---------------------------------------------------------------------------------- */

static void s_stream_cross_thread_work_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_h1_stream *stream = arg;
    /* Carries what other threads have left in the stream's synced_data over to the channel thread:
       chunks, a trailer, a response and window updates. Everything is collected in one locked step
       and acted on after unlocking, since writing and reading can run user callbacks. */
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
    if (status == TAV_TASK_STATUS_RUN_READY) {
        tav_h1_connection_lock_synced_data(connection);
        /* Cleared while the lock is held, so anything added after this step schedules a new run. */
        stream->synced_data.is_cross_thread_work_task_scheduled = false;
        bool found_chunks = !tav_ilist_empty(&stream->synced_data.pending_chunk_list);
        /* The encoder was given the thread_data list when the message was set up, so chunks moved
           there are visible to it without a lock. */
        tav_ilist_move_all_back(&stream->thread_data.pending_chunk_list, &stream->synced_data.pending_chunk_list);
        /* Handed over in the same step as the chunks. The trailer is therefore in place by the
           time the encoder reaches the final chunk that came with it. */
        if (stream->synced_data.pending_trailer) {
            tav_h1_trailer_destroy(stream->encoder_message.trailer);
            stream->encoder_message.trailer = stream->synced_data.pending_trailer;
            stream->synced_data.pending_trailer = NULL;
        }
        bool new_response = stream->synced_data.has_outgoing_response && !stream->thread_data.has_outgoing_response;
        if (new_response) {
            stream->thread_data.has_outgoing_response = true;
        }
        uint64_t window_update = stream->synced_data.pending_window_update;
        stream->synced_data.pending_window_update = 0;
        enum tav_h1_stream_api_state api_state = stream->synced_data.api_state;
        tav_h1_connection_unlock_synced_data(connection);

        /* Also covers a writer that had stopped for lack of chunks, or for a response that was not
           ready. */
        if ((found_chunks || new_response) && api_state == TAV_H1_STREAM_API_STATE_ACTIVE) {
            tav_h1_connection_try_write_outgoing_stream(connection);
        }
        /* The stream may have been completed by the write above. The reference held by this task
           still keeps it in memory. */
        stream->thread_data.stream_window = s_add_u64_saturating(stream->thread_data.stream_window, window_update);
        if (window_update && api_state == TAV_H1_STREAM_API_STATE_ACTIVE) {
            tav_h1_connection_try_process_read_messages(connection);
        }
    }
    /* Pairs with the acquire in s_schedule_stream_task. It must happen for a cancelled task too,
       or the stream would leak. */
    tav_http_stream_release(&stream->base);
}

/* Must be called with the lock held. It only claims the right to schedule: the first caller gets
   true, further ones get false until the task has run, so many small additions share one task. */
static void s_schedule_stream_task_locked(struct tav_h1_stream *stream, bool *out_should_schedule) {
    *out_should_schedule = !stream->synced_data.is_cross_thread_work_task_scheduled;
    stream->synced_data.is_cross_thread_work_task_scheduled = true;
}

/* Called without the lock, and only by whoever was told to schedule. The reference is taken before
   the task is queued, because the user may drop theirs before it runs. */
static void s_schedule_stream_task(struct tav_h1_stream *stream) {
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
    STREAM_LOG(TRACE, stream, "Scheduling stream cross-thread work task.");
    tav_http_stream_acquire(&stream->base);
    tav_channel_schedule_task_now(connection->base.channel_slot->channel, &stream->cross_thread_work_task);
}

static void s_stream_destroy(struct tav_http_stream *stream_base) {
    struct tav_h1_stream *stream = (struct tav_h1_stream *)stream_base;
    /* Chunks still queued by the user (a stream never activated) go without a call back. */
    while (!tav_ilist_empty(&stream->synced_data.pending_chunk_list)) {
        tav_h1_chunk_destroy(
            TAV_CONTAINER_OF(tav_ilist_pop_front(&stream->synced_data.pending_chunk_list), struct tav_h1_chunk, node));
    }
    tav_h1_trailer_destroy(stream->synced_data.pending_trailer);
    tav_h1_encoder_message_clean_up(&stream->encoder_message);
    /* The request method and path given to a server's user point into this buffer, so they become
       invalid here. */
    tav_byte_buf_clean_up(&stream->thread_data.incoming_storage_buf);
    tav_mem_release(stream->base.alloc, stream);
}

/* Gives the stream more room for body data, from any thread. Increments add up until the task
   runs: 1000 and then 500 arrive as one update of 1500. In automatic mode there is nothing to add,
   as the window is not charged. */
static void s_stream_update_window(struct tav_http_stream *stream_base, size_t increment_size) {
    struct tav_h1_stream *stream = (struct tav_h1_stream *)stream_base;
    struct tav_h1_connection *connection = s_get_h1_connection(stream_base);
    if (increment_size == 0 || !connection->base.stream_manual_window_management) {
        return;
    }
    bool should_schedule = false;
    tav_h1_connection_lock_synced_data(connection);
    stream->synced_data.pending_window_update =
        s_add_u64_saturating(stream->synced_data.pending_window_update, increment_size);
    if (stream->synced_data.api_state == TAV_H1_STREAM_API_STATE_ACTIVE) {
        s_schedule_stream_task_locked(stream, &should_schedule);
    }
    tav_h1_connection_unlock_synced_data(connection);
    if (should_schedule) {
        s_schedule_stream_task(stream);
    }
}

/* Gives a client stream its id and queues it for sending, from any thread. The checks, the id and
   the place in the list are settled in one locked step, so ids follow the order in which requests
   go out. */
int tav_h1_stream_activate(struct tav_http_stream *stream_base) {
    struct tav_h1_stream *stream = (struct tav_h1_stream *)stream_base;
    struct tav_h1_connection *connection = s_get_h1_connection(stream_base);
    bool should_schedule = false;
    bool already_pending_stream_task = false;

    tav_h1_connection_lock_synced_data(connection);
    /* A second activation is harmless and reports success, since the stream already has its id. */
    if (stream->base.id) {
        tav_h1_connection_unlock_synced_data(connection);
        return 0;
    }
    /* Decides for good whether the stream is admitted. s_switch_protocols sets the code under the
       same lock, so a stream is either seen there as pending or refused here. */
    if (connection->synced_data.new_stream_error_code) {
        int err = connection->synced_data.new_stream_error_code;
        tav_h1_connection_unlock_synced_data(connection);
        CONN_LOGF(
            ERROR,
            connection,
            "Failed to activate the stream id=%p, new streams are not allowed now. error %d (%s)",
            (void *)stream,
            err,
            tav_error_name(err));
        return tav_raise_error(err);
    }
    uint32_t id = tav_http_connection_get_next_stream_id(&connection->base);
    /* No id was to be had. The stream is left as it was, not activated and in no list. */
    if (!id) {
        tav_h1_connection_unlock_synced_data(connection);
        return -1;
    }
    stream->base.id = id;
    stream->synced_data.api_state = TAV_H1_STREAM_API_STATE_ACTIVE;
    tav_ilist_push_back(&connection->synced_data.new_client_stream_list, &stream->node);
    /* Chunks written before activation are pending: let the stream task hand them over. */
    if (!tav_ilist_empty(&stream->synced_data.pending_chunk_list) || stream->synced_data.pending_trailer) {
        s_schedule_stream_task_locked(stream, &already_pending_stream_task);
    }
    /* Streams activated in quick succession share one run of the task, which collects the whole
       list. */
    if (!connection->synced_data.is_cross_thread_work_task_scheduled) {
        connection->synced_data.is_cross_thread_work_task_scheduled = true;
        should_schedule = true;
    }
    tav_h1_connection_unlock_synced_data(connection);

    /* Held by the connection until the stream completes. */
    tav_http_stream_acquire(&stream->base);
    if (already_pending_stream_task) {
        s_schedule_stream_task(stream);
    }
    if (should_schedule) {
        CONN_LOG(TRACE, connection, "Scheduling connection cross-thread work task.");
        tav_channel_schedule_task_now(connection->base.channel_slot->channel, &connection->cross_thread_work_task);
    } else {
        CONN_LOG(TRACE, connection, "Connection cross-thread work task was already scheduled");
    }
    return 0;
}

/* Queues one piece of a chunked body, from any thread. The chunk is built before the lock is
   taken, so memory is allocated outside it, and the stream's state then decides whether it is
   queued or destroyed. */
static int s_stream_write_chunk(struct tav_http_stream *stream_base, const struct tav_http1_chunk_options *options) {
    struct tav_h1_stream *stream = (struct tav_h1_stream *)stream_base;
    struct tav_h1_connection *connection = s_get_h1_connection(stream_base);
    if (!options->chunk_data && options->chunk_data_size > 0) {
        STREAM_LOG(ERROR, stream, "Chunk data cannot be NULL if data size is non-zero");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_h1_chunk *chunk = tav_h1_chunk_new(stream->base.alloc, options);
    if (!chunk) {
        int err = tav_last_error();
        STREAM_LOGF(ERROR, stream, "Failed to initialize streamed chunk, error %d (%s).", err, tav_error_name(err));
        return -1;
    }

    int error_code = 0;
    bool should_schedule = false;
    tav_h1_connection_lock_synced_data(connection);
    /* The two errors tell the user whether the call came too early or too late. */
    if (stream->synced_data.api_state != TAV_H1_STREAM_API_STATE_ACTIVE) {
        error_code = stream->synced_data.api_state == TAV_H1_STREAM_API_STATE_INIT
                         ? TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED
                         : TAV_ERROR_HTTP_STREAM_HAS_COMPLETED;
    } else if (!stream->synced_data.using_chunked_encoding) {
        STREAM_LOG(ERROR, stream, "Cannot write chunks without 'transfer-encoding: chunked' header.");
        error_code = TAV_ERROR_INVALID_STATE;
    } else if (stream->synced_data.has_final_chunk) {
        STREAM_LOG(ERROR, stream, "Cannot write additional chunk after final chunk.");
        error_code = TAV_ERROR_INVALID_STATE;
    } else {
        /* A chunk of size 0 ends the body. After sizes 5, 3 and 0 the flag is set, and another
           chunk or a trailer is refused. */
        if (chunk->data_size == 0) {
            stream->synced_data.has_final_chunk = true;
        }
        tav_ilist_push_back(&stream->synced_data.pending_chunk_list, &chunk->node);
        s_schedule_stream_task_locked(stream, &should_schedule);
    }
    tav_h1_connection_unlock_synced_data(connection);

    if (error_code) {
        STREAM_LOGF(ERROR, stream, "Failed to add chunk, error %d (%s)", error_code, tav_error_name(error_code));
        /* A refused chunk was not queued, so it is destroyed here and the return value tells the
           caller. */
        tav_h1_chunk_destroy(chunk);
        return tav_raise_error(error_code);
    }
    /* Uses the size from the options: once the lock is released, the channel thread may already
       have sent and freed the chunk. */
    STREAM_LOGF(TRACE, stream, "Adding chunk with size %llu to stream", (unsigned long long)options->chunk_data_size);
    if (should_schedule) {
        s_schedule_stream_task(stream);
    }
    return 0;
}

/* Stores the headers that follow the last chunk. They must be added once, on an active chunked
   stream and before the final chunk, because the encoder writes them right after it. */
static int s_stream_add_trailer(struct tav_http_stream *stream_base, const struct tav_http_headers *trailing_headers) {
    struct tav_h1_stream *stream = (struct tav_h1_stream *)stream_base;
    struct tav_h1_connection *connection = s_get_h1_connection(stream_base);
    struct tav_h1_trailer *trailer = tav_h1_trailer_new(stream->base.alloc, trailing_headers);
    if (!trailer) {
        int err = tav_last_error();
        STREAM_LOGF(ERROR, stream, "Failed to initialize streamed trailer, error %d (%s).", err, tav_error_name(err));
        return -1;
    }
    int error_code = 0;
    tav_h1_connection_lock_synced_data(connection);
    if (stream->synced_data.api_state != TAV_H1_STREAM_API_STATE_ACTIVE) {
        error_code = stream->synced_data.api_state == TAV_H1_STREAM_API_STATE_INIT
                         ? TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED
                         : TAV_ERROR_HTTP_STREAM_HAS_COMPLETED;
    } else if (!stream->synced_data.using_chunked_encoding) {
        STREAM_LOG(ERROR, stream, "Cannot write trailers without 'transfer-encoding: chunked' header.");
        error_code = TAV_ERROR_INVALID_STATE;
    } else if (stream->synced_data.has_added_trailer) {
        STREAM_LOG(ERROR, stream, "Cannot write trailers twice.");
        error_code = TAV_ERROR_INVALID_STATE;
    } else if (stream->synced_data.has_final_chunk) {
        STREAM_LOG(ERROR, stream, "Cannot write trailers after final chunk.");
        error_code = TAV_ERROR_INVALID_STATE;
    } else {
        stream->synced_data.has_added_trailer = true;
        /* No task is scheduled here. The trailer is needed only with the final chunk, and the task
           for that chunk picks up both. */
        stream->synced_data.pending_trailer = trailer;
    }
    tav_h1_connection_unlock_synced_data(connection);
    if (error_code) {
        STREAM_LOGF(ERROR, stream, "Failed to add trailer, error %d (%s)", error_code, tav_error_name(error_code));
        tav_h1_trailer_destroy(trailer);
        return tav_raise_error(error_code);
    }
    STREAM_LOG(TRACE, stream, "Adding trailer to stream");
    return 0;
}

static const struct tav_http_stream_vtable s_h1_stream_vtable = {
    .destroy = s_stream_destroy,
    .update_window = s_stream_update_window,
    .activate = tav_h1_stream_activate,
    .http1_write_chunk = s_stream_write_chunk,
    .http1_add_trailer = s_stream_add_trailer,
};

/* Sets up what client and server streams have in common. The caller adds client_data or
   server_data, which marks the role. The one reference belongs to the user; the connection takes
   its own later. */
static struct tav_h1_stream *s_stream_new_common(
    struct tav_http_connection *connection_base,
    void *user_data,
    tav_http_on_incoming_headers_fn *on_incoming_headers,
    tav_http_on_incoming_header_block_done_fn *on_incoming_header_block_done,
    tav_http_on_incoming_body_fn *on_incoming_body,
    tav_http_on_stream_complete_fn *on_complete,
    tav_http_on_stream_destroy_fn *on_destroy) {

    struct tav_h1_connection *connection = (struct tav_h1_connection *)connection_base;
    struct tav_h1_stream *stream = tav_mem_calloc(connection->base.alloc, 1, sizeof(struct tav_h1_stream));
    if (!stream) {
        return NULL;
    }
    stream->base.vtable = &s_h1_stream_vtable;
    stream->base.alloc = connection->base.alloc;
    stream->base.owning_connection = connection_base;
    stream->base.user_data = user_data;
    stream->base.on_incoming_headers = on_incoming_headers;
    stream->base.on_incoming_header_block_done = on_incoming_header_block_done;
    stream->base.on_incoming_body = on_incoming_body;
    stream->base.on_complete = on_complete;
    stream->base.on_destroy = on_destroy;
    stream->base.refcount = 1;
    /* -1 means that the event has not happened. The zeroes from the allocation would not do, since
       the code tests for values of 0 and above. */
    stream->base.metrics = (struct tav_http_stream_metrics){
        .send_start_timestamp_ns = -1,
        .send_end_timestamp_ns = -1,
        .sending_duration_ns = -1,
        .receive_start_timestamp_ns = -1,
        .receive_end_timestamp_ns = -1,
        .receiving_duration_ns = -1,
    };
    tav_channel_task_init(
        &stream->cross_thread_work_task, s_stream_cross_thread_work_task, stream, "http1_stream_cross_thread_work");
    tav_ilist_init(&stream->thread_data.pending_chunk_list);
    tav_ilist_init(&stream->synced_data.pending_chunk_list);
    /* SIZE_MAX in automatic mode, otherwise the user's initial size, which may be 0 to hold the
       body back until the window is opened. */
    stream->thread_data.stream_window = connection->initial_stream_window_size;
    return stream;
}

struct tav_h1_stream *tav_h1_stream_new_request(
    struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options) {
    struct tav_h1_stream *stream = s_stream_new_common(
        client_connection,
        options->user_data,
        options->on_response_headers,
        options->on_response_header_block_done,
        options->on_response_body,
        options->on_complete,
        options->on_destroy);
    if (!stream) {
        return NULL;
    }
    stream->base.on_metrics = options->on_metrics;
    stream->base.client_data = &stream->base.client_or_server_data.client;
    /* Stands until a status line has been decoded, so a stream that fails earlier does not report
       a real status. */
    stream->base.client_data->response_status = TAV_HTTP_STATUS_CODE_UNKNOWN;
    stream->base.client_data->response_first_byte_timeout_ms = options->response_first_byte_timeout_ms;

    /* May change the request, so it has to run before the message is encoded from it below. */
    if (client_connection->proxy_request_transform &&
        client_connection->proxy_request_transform(options->request, client_connection->user_data)) {
        goto error;
    }
    /* Links the encoder to the list of this stream from which it will later take its chunks. */
    if (tav_h1_encoder_message_init_from_request(
            &stream->encoder_message,
            client_connection->alloc,
            options->request,
            &stream->thread_data.pending_chunk_list)) {
        goto error;
    }
    /* A request that carries its own "Connection: close" makes this the last stream: writing stops
       after it, and completing it closes the connection. */
    stream->thread_data.is_final_stream = stream->encoder_message.has_connection_close_header;
    stream->synced_data.using_chunked_encoding = stream->encoder_message.has_chunked_encoding_header;
    return stream;

error:
    tav_mem_release(stream->base.alloc, stream);
    return NULL;
}

/* Creates the server side of an exchange. The method is unknown at this time, as the request line
   is decoded afterwards. The reference taken on the connection keeps it alive for as long as the
   user may still respond. */
struct tav_h1_stream *tav_h1_stream_new_request_handler(const struct tav_http_request_handler_options *options) {
    struct tav_h1_stream *stream = s_stream_new_common(
        options->server_connection,
        options->user_data,
        options->on_request_headers,
        options->on_request_header_block_done,
        options->on_request_body,
        options->on_complete,
        options->on_destroy);
    if (!stream) {
        return NULL;
    }
    stream->base.server_data = &stream->base.client_or_server_data.server;
    stream->base.server_data->on_request_done = options->on_request_done;
    tav_http_connection_acquire(options->server_connection);
    return stream;
}

int tav_h1_stream_send_response(struct tav_h1_stream *stream, struct tav_http_message *response) {
    struct tav_h1_connection *connection = s_get_h1_connection(&stream->base);
    int error_code = 0;
    struct tav_h1_encoder_message encoder_message;
    /* A response to HEAD may state a length although no body follows, so the encoder is told not
       to hold the two against each other. */
    bool body_headers_ignored = stream->base.request_method == TAV_HTTP_METHOD_HEAD;
    /* Built in a local variable first. If it fails, or if the stream turns out to have a response
       already, the stream's own message is untouched. */
    if (tav_h1_encoder_message_init_from_response(
            &encoder_message,
            stream->base.alloc,
            response,
            body_headers_ignored,
            &stream->thread_data.pending_chunk_list)) {
        error_code = tav_last_error();
        goto error;
    }

    bool should_schedule = false;
    tav_h1_connection_lock_synced_data(connection);
    if (stream->synced_data.api_state == TAV_H1_STREAM_API_STATE_COMPLETE) {
        error_code = TAV_ERROR_HTTP_STREAM_HAS_COMPLETED;
    } else if (stream->synced_data.has_outgoing_response) {
        STREAM_LOG(ERROR, stream, "Response already created on the stream");
        error_code = TAV_ERROR_INVALID_STATE;
    } else {
        /* Shared flag that stops a second response. The writer looks at its twin in thread_data,
           which the stream's task sets, so it does not start on the message before the handover. */
        stream->synced_data.has_outgoing_response = true;
        /* Ownership moves to the stream with this copy. From here the local variable must not be
           cleaned up, and the branch below does so only when an error was set and the copy not
           made. */
        stream->encoder_message = encoder_message;
        stream->synced_data.using_chunked_encoding = encoder_message.has_chunked_encoding_header;
        if (encoder_message.has_connection_close_header) {
            stream->thread_data.is_final_stream = true;
            /* No more streams are to follow a response that announces the close. */
            connection->synced_data.new_stream_error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
        }
        s_schedule_stream_task_locked(stream, &should_schedule);
    }
    tav_h1_connection_unlock_synced_data(connection);
    if (error_code) {
        tav_h1_encoder_message_clean_up(&encoder_message);
        goto error;
    }
    STREAM_LOGF(TRACE, stream, "Created response on connection=%p: ", (void *)connection);
    if (should_schedule) {
        s_schedule_stream_task(stream);
    }
    return 0;

error:
    STREAM_LOGF(
        ERROR, stream, "Sending response on the stream failed, error %d (%s)", error_code, tav_error_name(error_code));
    return tav_raise_error(error_code);
}
