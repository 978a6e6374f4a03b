#ifndef TAV_HTTP_PRIVATE_H1_CONNECTION_H
#define TAV_HTTP_PRIVATE_H1_CONNECTION_H
/*
 * The HTTP/1.1 connection: the channel handler at the right end of a channel that carries HTTP/1.1
 * exchanges as a client (requests out, responses in, in order, pipelined) or as a server. Users may
 * make requests, activate streams, write chunks, send responses and close from any thread; those
 * calls touch only the data under the connection's mutex and schedule a task. Everything else runs
 * on the channel's thread.
 */
#include <tav/http/private/connection_impl.h>
#include <tav/http/private/h1_decoder.h>
#include <tav/http/private/h1_encoder.h>

#include <tav/common/mutex.h>

enum tav_h1_stream_api_state {
    TAV_H1_STREAM_API_STATE_INIT,
    TAV_H1_STREAM_API_STATE_ACTIVE,
    TAV_H1_STREAM_API_STATE_COMPLETE,
};

struct tav_h1_stream {
    struct tav_http_stream base;
    struct tav_channel_task cross_thread_work_task;
    /* In the connection's stream list. */
    struct tav_ilist_node node;
    struct tav_h1_encoder_message encoder_message;
    struct {
        bool is_outgoing_message_done;
        bool is_incoming_message_done;
        bool is_incoming_head_done;
        bool is_final_stream;
        bool has_outgoing_response;
        /* Server: owns the received method and URI. */
        struct tav_byte_buf incoming_storage_buf;
        uint64_t stream_window;
        /* Chunks handed to the encoder (struct tav_h1_chunk). */
        struct tav_ilist pending_chunk_list;
    } thread_data;
    /* Under the connection's mutex. */
    struct {
        struct tav_ilist pending_chunk_list;
        struct tav_h1_trailer *pending_trailer;
        uint64_t pending_window_update;
        enum tav_h1_stream_api_state api_state;
        bool is_cross_thread_work_task_scheduled;
        bool has_outgoing_response;
        bool using_chunked_encoding;
        bool has_final_chunk;
        bool has_added_trailer;
    } synced_data;
};

struct tav_h1_connection {
    struct tav_http_connection base;
    size_t initial_stream_window_size;
    struct tav_channel_task outgoing_stream_task;
    struct tav_channel_task cross_thread_work_task;
    /* Reads what has arrived, then shuts the channel down, after a client's write failed. */
    struct tav_channel_task read_before_close_task;
    struct {
        struct tav_ilist stream_list;
        struct tav_h1_stream *outgoing_stream;
        struct tav_h1_stream *incoming_stream;
        struct tav_h1_decoder *incoming_stream_decoder;
        struct tav_h1_encoder encoder;
        /* Received messages not yet decoded (struct tav_io_message, linked through queueing_handle). */
        struct tav_ilist read_buffer_messages;
        size_t read_buffer_capacity;
        size_t read_buffer_pending_bytes;
        size_t connection_window;
        uint64_t recent_window_increments;
        struct tav_crt_statistics_http1_channel stats;
        uint64_t outgoing_stream_timestamp_ns;
        uint64_t incoming_stream_timestamp_ns;
        bool is_reading_stopped;
        bool is_writing_stopped;
        bool has_switched_protocols;
        bool can_create_request_handler_stream;
        bool is_outgoing_stream_task_active;
        bool is_processing_read_messages;
        /* The failed write's error while read_before_close_task is pending, else 0. */
        int write_error_code;
    } thread_data;
    struct {
        struct tav_ilist new_client_stream_list;
        int new_stream_error_code;
        bool is_cross_thread_work_task_scheduled;
        bool is_open;
    } synced_data;
    struct tav_mutex synced_lock;
};

struct tav_h1_window_stats {
    size_t connection_window;
    uint64_t recent_window_increments;
    size_t buffer_capacity;
    size_t buffer_pending_bytes;
    uint64_t stream_window;
    bool has_active_stream;
};

struct tav_crt_statistics_http1_channel *tav_h1_connection_get_statistics(struct tav_http_connection *connection);
/* Channel thread; resets the recent increments. */
struct tav_h1_window_stats tav_h1_connection_window_stats(struct tav_http_connection *connection);
void tav_h1_connection_lock_synced_data(struct tav_h1_connection *connection);
void tav_h1_connection_unlock_synced_data(struct tav_h1_connection *connection);
void tav_h1_connection_try_write_outgoing_stream(struct tav_h1_connection *connection);
void tav_h1_connection_try_process_read_messages(struct tav_h1_connection *connection);

struct tav_h1_stream *tav_h1_stream_new_request(
    struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options);
struct tav_h1_stream *tav_h1_stream_new_request_handler(const struct tav_http_request_handler_options *options);
int tav_h1_stream_activate(struct tav_http_stream *stream);
int tav_h1_stream_send_response(struct tav_h1_stream *stream, struct tav_http_message *response);

#endif /* TAV_HTTP_PRIVATE_H1_CONNECTION_H */
