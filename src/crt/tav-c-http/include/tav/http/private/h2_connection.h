#ifndef TAV_HTTP_PRIVATE_H2_CONNECTION_H
#define TAV_HTTP_PRIVATE_H2_CONNECTION_H
/*
 * The HTTP/2 connection: the channel handler at the right end of a channel that carries HTTP/2. It
 * owns the decoder, the frame encoder and the streams; it keeps connection-level state (settings of
 * both sides, flow-control windows, PING and SETTINGS acknowledgements, GOAWAY), queues outgoing
 * frames and writes them into channel messages, control frames first and then DATA round-robin among
 * the streams that have body data, one frame per stream per turn.
 *
 * User calls arrive on any thread and touch only `synced_data` under the connection's lock, then
 * schedule the cross-thread work task. Everything in `thread_data` belongs to the channel thread.
 * Lock order: a stream's lock before its connection's lock.
 */
#include <tav/http/private/connection_impl.h>
#include <tav/http/private/h2_decoder.h>
#include <tav/http/private/h2_frames.h>

#include <tav/common/cache.h>
#include <tav/common/hash_table.h>
#include <tav/common/mutex.h>

struct tav_h2_stream;

/* Why a stream id is in the closed streams cache. */
enum tav_h2_stream_closed_when {
    TAV_H2_STREAM_CLOSED_UNKNOWN = 0,
    TAV_H2_STREAM_CLOSED_WHEN_BOTH_SIDES_END_STREAM = 1,
    TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_RECEIVED = 2,
    TAV_H2_STREAM_CLOSED_WHEN_RST_STREAM_SENT = 3,
};

/* What a stream reports after encoding (or declining to encode) one DATA frame. */
enum tav_h2_data_encode_status {
    TAV_H2_DATA_ENCODE_COMPLETE = 0,
    TAV_H2_DATA_ENCODE_ONGOING = 1,
    TAV_H2_DATA_ENCODE_ONGOING_BODY_STREAM_STALLED = 2,
    TAV_H2_DATA_ENCODE_ONGOING_WAITING_FOR_WRITES = 3,
    TAV_H2_DATA_ENCODE_ONGOING_WINDOW_STALLED = 4,
};

/* DATA is written only while a peer window is above this. */
#define TAV_H2_MIN_WINDOW_SIZE 256
/* The connection window top-up sent at installation: 65535 -> 2^31 - 1. */
#define TAV_H2_INIT_WINDOW_UPDATE_INCREMENT 2147418112u

struct tav_h2_pending_settings {
    struct tav_http2_setting *settings_array;
    size_t num_settings;
    struct tav_ilist_node node;
    void *user_data;
    tav_http2_on_change_settings_complete_fn *on_completed;
};

struct tav_h2_pending_ping {
    uint8_t opaque_data[TAV_H2_PING_DATA_SIZE];
    uint64_t started_time;
    struct tav_ilist_node node;
    void *user_data;
    tav_http2_on_ping_complete_fn *on_completed;
};

struct tav_h2_pending_goaway {
    bool allow_more_streams;
    uint32_t http2_error;
    struct tav_byte_cursor debug_data;
    struct tav_ilist_node node;
};

struct tav_h2_connection {
    struct tav_http_connection base;

    tav_http2_on_goaway_received_fn *on_goaway_received;
    tav_http2_on_remote_settings_change_fn *on_remote_settings_change;

    struct tav_channel_task cross_thread_work_task;
    struct tav_channel_task outgoing_frames_task;

    bool conn_manual_window_management;

    struct {
        struct tav_h2_decoder *decoder;
        struct tav_h2_frame_encoder encoder;

        bool is_reading_stopped;
        bool is_writing_stopped;
        bool is_outgoing_frames_task_active;

        /* Indexed by setting id. */
        uint32_t settings_peer[TAV_HTTP2_SETTINGS_END_RANGE];
        uint32_t settings_self[TAV_HTTP2_SETTINGS_END_RANGE];

        /* struct tav_h2_pending_settings / tav_h2_pending_ping, oldest first. */
        struct tav_ilist pending_settings_queue;
        struct tav_ilist pending_ping_queue;

        uint32_t latest_peer_initiated_stream_id;

        /* stream id -> struct tav_h2_stream *. */
        struct tav_hash_table active_streams_map;

        /* Streams through their node: with body data ready, stalled by the peer's window, waiting
         * for manual writes. */
        struct tav_ilist outgoing_streams_list;
        struct tav_ilist stalled_window_streams_list;
        struct tav_ilist waiting_streams_list;

        /* struct tav_h2_frame through its node. */
        struct tav_ilist outgoing_frames_queue;

        /* stream id -> enum tav_h2_stream_closed_when, FIFO. */
        struct tav_cache *closed_streams;

        size_t window_size_peer;
        size_t window_size_self;

        uint32_t goaway_received_last_stream_id;
        uint32_t goaway_sent_last_stream_id;

        struct tav_h2_frame *current_outgoing_frame;

        struct tav_h2_pending_settings *init_pending_settings;

        int channel_shutdown_error_code;
        bool channel_shutdown_immediately;
        bool channel_shutdown_waiting_for_goaway_to_be_written;

        struct tav_crt_statistics_http2_channel stats;
        uint64_t outgoing_timestamp_ns;
        uint64_t incoming_timestamp_ns;
    } thread_data;

    struct {
        struct tav_ilist pending_stream_list;
        struct tav_ilist pending_frame_list;
        struct tav_ilist pending_settings_list;
        struct tav_ilist pending_ping_list;
        struct tav_ilist pending_goaway_list;

        bool is_cross_thread_work_task_scheduled;
        size_t window_update_size;
        bool is_open;
        int new_stream_error_code;

        uint32_t goaway_sent_last_stream_id;
        uint32_t goaway_sent_http2_error_code;
        uint32_t goaway_received_last_stream_id;
        uint32_t goaway_received_http2_error_code;

        uint32_t settings_peer[TAV_HTTP2_SETTINGS_END_RANGE];
        uint32_t settings_self[TAV_HTTP2_SETTINGS_END_RANGE];
    } synced_data;

    struct tav_mutex lock;
};

void tav_h2_connection_lock(struct tav_h2_connection *connection);
void tav_h2_connection_unlock(struct tav_h2_connection *connection);

/* Channel thread. High-priority frames go after the frame being encoded and the high-priority frames
 * already at the front; the rest at the back. */
void tav_h2_connection_enqueue_outgoing_frame(struct tav_h2_connection *connection, struct tav_h2_frame *frame);
void tav_h2_try_write_outgoing_frames(struct tav_h2_connection *connection);
/* Completes the stream with the error and remembers its id as closed for the reason. */
int tav_h2_connection_on_stream_closed(
    struct tav_h2_connection *connection,
    struct tav_h2_stream *stream,
    enum tav_h2_stream_closed_when closed_when,
    int tav_error_code);
int tav_h2_connection_send_rst_and_close_reserved_stream(
    struct tav_h2_connection *connection, uint32_t stream_id, uint32_t h2_error_code);
void tav_h2_connection_shutdown_due_to_write_err(struct tav_h2_connection *connection, int error_code);

/* Any thread: assigns the id and hands the stream to the channel thread. */
int tav_h2_stream_activate(struct tav_http_stream *stream);

struct tav_h2_connection *tav_h2_connection_from_base(struct tav_http_connection *base);

#endif /* TAV_HTTP_PRIVATE_H2_CONNECTION_H */
