#ifndef TAV_HTTP_PRIVATE_H2_STREAM_H
#define TAV_HTTP_PRIVATE_H2_STREAM_H
/*
 * An HTTP/2 client request stream: the RFC 9113 state machine, per-stream flow-control windows, the
 * outgoing body as a queue of writes, checks of incoming frames against the state, content-length
 * checking and RST_STREAM in both directions. Promised (pushed) streams are refused at once.
 *
 * `thread_data` belongs to the connection's channel thread; user calls (update window, reset, write
 * data) touch only `synced_data` under the stream's lock and schedule the stream's task.
 */
#include <tav/http/private/h2_connection.h>

enum tav_h2_stream_state {
    TAV_H2_STREAM_STATE_IDLE = 0,
    TAV_H2_STREAM_STATE_RESERVED_LOCAL = 1,
    TAV_H2_STREAM_STATE_RESERVED_REMOTE = 2,
    TAV_H2_STREAM_STATE_OPEN = 3,
    TAV_H2_STREAM_STATE_HALF_CLOSED_LOCAL = 4,
    TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE = 5,
    TAV_H2_STREAM_STATE_CLOSED = 6,
    TAV_H2_STREAM_STATE_COUNT,
};

enum tav_h2_stream_api_state {
    TAV_H2_STREAM_API_STATE_INIT = 0,
    TAV_H2_STREAM_API_STATE_ACTIVE = 1,
    TAV_H2_STREAM_API_STATE_COMPLETE = 2,
};

enum tav_h2_stream_body_state {
    TAV_H2_STREAM_BODY_STATE_NONE = 0,
    TAV_H2_STREAM_BODY_STATE_WAITING_WRITES = 1,
    TAV_H2_STREAM_BODY_STATE_ONGOING = 2,
};

struct tav_h2_stream_data_write {
    struct tav_ilist_node node;
    /* One reference held. */
    struct tav_input_stream *data_stream;
    tav_http2_stream_write_data_complete_fn *on_complete;
    void *user_data;
    bool end_stream;
};

struct tav_h2_stream {
    struct tav_http_stream base;

    /* In one of the connection's outgoing, waiting or window-stalled lists. */
    struct tav_ilist_node node;

    struct tav_channel_task cross_thread_work_task;

    struct {
        enum tav_h2_stream_state state;
        int32_t window_size_peer;
        int32_t window_size_self;
        /* The request in HTTP/2 form; one reference. */
        struct tav_http_message *outgoing_message;
        /* struct tav_h2_stream_data_write; the first is current. */
        struct tav_ilist outgoing_writes;
        bool received_main_headers;
        bool content_length_received;
        uint64_t incoming_content_length;
        uint64_t incoming_data_length;
        bool waiting_for_writes;
    } thread_data;

    struct {
        bool is_cross_thread_work_task_scheduled;
        size_t window_update_size;
        struct tav_h2err reset_error;
        bool reset_called;
        bool manual_write_ended;
        enum tav_h2_stream_api_state api_state;
        struct tav_ilist pending_write_list;
    } synced_data;

    struct tav_mutex lock;

    bool manual_write;

    int64_t sent_reset_error_code;
    int64_t received_reset_error_code;
};

/* "IDLE", ... "CLOSED"; "*** UNKNOWN ***" above. */
const char *tav_h2_stream_state_to_str(enum tav_h2_stream_state state);

struct tav_h2_stream *tav_h2_stream_new_request(
    struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options);

/* Channel thread, called by the connection. */
enum tav_h2_stream_state tav_h2_stream_get_state(const struct tav_h2_stream *stream);
int tav_h2_stream_on_activated(struct tav_h2_stream *stream, enum tav_h2_stream_body_state *out_body_state);
int tav_h2_stream_encode_data_frame(
    struct tav_h2_stream *stream,
    struct tav_h2_frame_encoder *encoder,
    struct tav_byte_buf *output,
    int *out_data_encode_status);
void tav_h2_stream_complete(struct tav_h2_stream *stream, int error_code);
struct tav_h2err tav_h2_stream_window_size_change(struct tav_h2_stream *stream, int32_t size_changed, bool self);

struct tav_h2err tav_h2_stream_on_decoder_headers_begin(struct tav_h2_stream *stream);
struct tav_h2err tav_h2_stream_on_decoder_headers_i(
    struct tav_h2_stream *stream,
    const struct tav_http_header *header,
    enum tav_http_header_name name_enum,
    enum tav_http_header_block block_type);
struct tav_h2err tav_h2_stream_on_decoder_headers_end(
    struct tav_h2_stream *stream, bool malformed, enum tav_http_header_block block_type);
struct tav_h2err tav_h2_stream_on_decoder_push_promise(struct tav_h2_stream *stream, uint32_t promised_stream_id);
struct tav_h2err tav_h2_stream_on_decoder_data_begin(
    struct tav_h2_stream *stream, uint32_t payload_len, uint32_t total_padding_bytes, bool end_stream);
struct tav_h2err tav_h2_stream_on_decoder_data_i(struct tav_h2_stream *stream, struct tav_byte_cursor data);
struct tav_h2err tav_h2_stream_on_decoder_window_update(
    struct tav_h2_stream *stream, uint32_t window_size_increment, bool *window_resume);
struct tav_h2err tav_h2_stream_on_decoder_end_stream(struct tav_h2_stream *stream);
struct tav_h2err tav_h2_stream_on_decoder_rst_stream(struct tav_h2_stream *stream, uint32_t h2_error_code);

#endif /* TAV_HTTP_PRIVATE_H2_STREAM_H */
