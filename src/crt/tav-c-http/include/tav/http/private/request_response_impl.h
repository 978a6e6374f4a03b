#ifndef TAV_HTTP_PRIVATE_REQUEST_RESPONSE_IMPL_H
#define TAV_HTTP_PRIVATE_REQUEST_RESPONSE_IMPL_H
/*
 * The common part of every stream, embedded at the start of the HTTP/1.1 and HTTP/2 streams, and
 * the stream operation table. Library-internal.
 */
#include <tav/http/request_response.h>

#include <tav/io/channel.h>

struct tav_http2_stream_write_data_options;

struct tav_http_stream_vtable {
    /* Frees the concrete stream (the common release has already run its callbacks' bookkeeping). */
    void (*destroy)(struct tav_http_stream *stream);
    /* Widens the stream's flow-control window (manual window management only). */
    void (*update_window)(struct tav_http_stream *stream, size_t increment_size);
    /* Starts a client stream; 0 when it already is. */
    int (*activate)(struct tav_http_stream *stream);
    /* HTTP/1.1: queues one chunk. */
    int (*http1_write_chunk)(struct tav_http_stream *http1_stream, const struct tav_http1_chunk_options *options);
    /* HTTP/1.1: sets the trailer sent after the final chunk. */
    int (*http1_add_trailer)(struct tav_http_stream *http1_stream, const struct tav_http_headers *trailing_headers);
    /* HTTP/2 only. */
    int (*http2_reset_stream)(struct tav_http_stream *http2_stream, uint32_t http2_error);
    int (*http2_get_received_error_code)(struct tav_http_stream *http2_stream, uint32_t *http2_error);
    int (*http2_get_sent_error_code)(struct tav_http_stream *http2_stream, uint32_t *http2_error);
    int (*http2_write_data)(
        struct tav_http_stream *http2_stream, const struct tav_http2_stream_write_data_options *options);
};

struct tav_http_stream {
    const struct tav_http_stream_vtable *vtable;
    struct tav_allocator *alloc;
    /* One reference held for the stream's whole life. */
    struct tav_http_connection *owning_connection;
    uint32_t id;
    void *user_data;
    tav_http_on_incoming_headers_fn *on_incoming_headers;
    tav_http_on_incoming_header_block_done_fn *on_incoming_header_block_done;
    tav_http_on_incoming_body_fn *on_incoming_body;
    tav_http_on_stream_metrics_fn *on_metrics;
    tav_http_on_stream_complete_fn *on_complete;
    tav_http_on_stream_destroy_fn *on_destroy;
    /* Atomic. */
    size_t refcount;
    enum tav_http_method request_method;
    struct tav_http_stream_metrics metrics;
    union {
        struct tav_http_stream_client_data {
            int response_status;
            uint64_t response_first_byte_timeout_ms;
            /* The first-byte timer: a channel task and whether it is scheduled. */
            struct tav_channel_task response_first_byte_timeout_task;
            bool first_byte_timeout_scheduled;
        } client;
        struct tav_http_stream_server_data {
            struct tav_byte_cursor request_method_str;
            struct tav_byte_cursor request_path;
            tav_http_on_incoming_request_done_fn *on_request_done;
        } server;
    } client_or_server_data;
    struct tav_http_stream_client_data *client_data;
    struct tav_http_stream_server_data *server_data;
};

#endif /* TAV_HTTP_PRIVATE_REQUEST_RESPONSE_IMPL_H */
