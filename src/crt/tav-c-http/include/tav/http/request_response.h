#ifndef TAV_HTTP_REQUEST_RESPONSE_H
#define TAV_HTTP_REQUEST_RESPONSE_H
/*
 * Headers, messages and streams: the records every part of the HTTP library and its users exchange.
 *
 * - `tav_http_headers`: an ordered, reference-counted list of headers; duplicates allowed; names
 *   compared case-insensitively, values exactly. Each stored header owns one block holding its name
 *   and value, so the caller's memory may go right after an add. Pseudo-headers (":name") go before
 *   the regular headers.
 * - `tav_http_message`: a request or a response in HTTP/1.1 form (method, path and status held
 *   apart) or HTTP/2 form (held in the pseudo-headers), with a header container and an optional body
 *   stream (one reference held on each).
 * - `tav_http_stream`: one request-response exchange on a connection; created by
 *   `tav_http_connection_make_request` (client) or `tav_http_stream_new_server_request_handler`.
 *
 * Thread safety: reference counts are atomic; a container or message must not be changed from two
 * threads at once, and not at all after a stream was made from it. Every call that can fail returns
 * 0 or -1 with the thread's last error set (a pointer result is null on failure).
 */
#include <tav/http/http.h>

#include <tav/io/future.h>
#include <tav/io/stream.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

struct tav_http_connection;
struct tav_http_stream;
struct tav_array_list;
struct tav_channel;
struct tav_event_loop;

/* HPACK indexing hint; 0 is the default. */
enum tav_http_header_compression {
    TAV_HTTP_HEADER_COMPRESSION_USE_CACHE = 0,
    TAV_HTTP_HEADER_COMPRESSION_NO_CACHE = 1,
    TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE = 2,
};

struct tav_http_header {
    struct tav_byte_cursor name;
    struct tav_byte_cursor value;
    enum tav_http_header_compression compression;
};

struct tav_http_headers;
struct tav_http_message;

enum tav_http_header_block {
    /* The headers of a request or of a final response (chunked trailers on HTTP/1.1 too). */
    TAV_HTTP_HEADER_BLOCK_MAIN = 0,
    /* The headers of a 1xx response. */
    TAV_HTTP_HEADER_BLOCK_INFORMATIONAL = 1,
    /* Trailers reported as such (HTTP/2). */
    TAV_HTTP_HEADER_BLOCK_TRAILING = 2,
};

/* Timestamps in nanoseconds of the high-resolution clock; -1 until measured. */
struct tav_http_stream_metrics {
    int64_t send_start_timestamp_ns;
    int64_t send_end_timestamp_ns;
    int64_t sending_duration_ns;
    int64_t receive_start_timestamp_ns;
    int64_t receive_end_timestamp_ns;
    int64_t receiving_duration_ns;
    uint32_t stream_id;
};

typedef int(tav_http_on_incoming_headers_fn)(
    struct tav_http_stream *stream,
    enum tav_http_header_block header_block,
    const struct tav_http_header *header_array,
    size_t num_headers,
    void *user_data);
typedef int(tav_http_on_incoming_header_block_done_fn)(
    struct tav_http_stream *stream, enum tav_http_header_block header_block, void *user_data);
typedef int(tav_http_on_incoming_body_fn)(
    struct tav_http_stream *stream, const struct tav_byte_cursor *data, void *user_data);
typedef int(tav_http_on_incoming_request_done_fn)(struct tav_http_stream *stream, void *user_data);
typedef void(tav_http_on_stream_metrics_fn)(
    struct tav_http_stream *stream, const struct tav_http_stream_metrics *metrics, void *user_data);
typedef void(tav_http_on_stream_complete_fn)(struct tav_http_stream *stream, int error_code, void *user_data);
typedef void(tav_http_on_stream_destroy_fn)(void *user_data);

struct tav_http_make_request_options {
    /* Must be non-zero. */
    size_t self_size;
    /* Required; read on the connection's thread after creation, so not to be changed afterwards. */
    struct tav_http_message *request;
    void *user_data;
    tav_http_on_incoming_headers_fn *on_response_headers;
    tav_http_on_incoming_header_block_done_fn *on_response_header_block_done;
    tav_http_on_incoming_body_fn *on_response_body;
    tav_http_on_stream_metrics_fn *on_metrics;
    tav_http_on_stream_complete_fn *on_complete;
    tav_http_on_stream_destroy_fn *on_destroy;
    bool http2_use_manual_data_writes;
    /* 0 takes the connection's setting; 0 there too means none. */
    uint64_t response_first_byte_timeout_ms;
};

struct tav_http_request_handler_options {
    size_t self_size;
    /* Required: a server connection. */
    struct tav_http_connection *server_connection;
    void *user_data;
    tav_http_on_incoming_headers_fn *on_request_headers;
    tav_http_on_incoming_header_block_done_fn *on_request_header_block_done;
    tav_http_on_incoming_body_fn *on_request_body;
    tav_http_on_incoming_request_done_fn *on_request_done;
    tav_http_on_stream_complete_fn *on_complete;
    tav_http_on_stream_destroy_fn *on_destroy;
};

/* One chunk of a chunked HTTP/1.1 body. */
struct tav_http1_chunk_extension {
    struct tav_byte_cursor key;
    struct tav_byte_cursor value;
};

typedef void(tav_http1_stream_write_chunk_complete_fn)(struct tav_http_stream *stream, int error_code, void *user_data);

struct tav_http1_chunk_options {
    /* Read until `chunk_data_size` bytes came out; one reference held until the chunk completes. */
    struct tav_input_stream *chunk_data;
    /* 0 makes the final chunk. */
    uint64_t chunk_data_size;
    struct tav_http1_chunk_extension *extensions;
    size_t num_extensions;
    /* Called once the chunk was written or dropped; not called when the write call fails. */
    tav_http1_stream_write_chunk_complete_fn *on_complete;
    void *user_data;
};

typedef void(tav_http2_stream_write_data_complete_fn)(struct tav_http_stream *stream, int error_code, void *user_data);

/* One write of body data to an HTTP/2 stream made with `http2_use_manual_data_writes`. */
struct tav_http2_stream_write_data_options {
    /* Read to its end; one reference held until the write completes. Null writes no data. */
    struct tav_input_stream *data;
    /* This write ends the request body (END_STREAM). */
    bool end_stream;
    /* Called once the data was written, or with an error when it never will be. */
    tav_http2_stream_write_data_complete_fn *on_complete;
    void *user_data;
};

/* ---- headers ---- */

bool tav_http_header_name_eq(struct tav_byte_cursor name_a, struct tav_byte_cursor name_b);

struct tav_http_headers *tav_http_headers_new(struct tav_allocator *allocator);
void tav_http_headers_acquire(struct tav_http_headers *headers);
void tav_http_headers_release(struct tav_http_headers *headers);
/* TAV_ERROR_HTTP_INVALID_HEADER_NAME for an empty name; the value is stored trimmed. */
int tav_http_headers_add_header(struct tav_http_headers *headers, const struct tav_http_header *header);
int tav_http_headers_add(struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);
/* All or nothing. */
int tav_http_headers_add_array(struct tav_http_headers *headers, const struct tav_http_header *array, size_t count);
/* Leaves exactly one header of that name, holding the new value. */
int tav_http_headers_set(struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);
size_t tav_http_headers_count(const struct tav_http_headers *headers);
/* TAV_ERROR_INVALID_INDEX out of range. */
int tav_http_headers_get_index(
    const struct tav_http_headers *headers, size_t index, struct tav_http_header *out_header);
/* The first match; TAV_ERROR_HTTP_HEADER_NOT_FOUND when none. */
int tav_http_headers_get(
    const struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor *out_value);
/* Every matching value joined with ", "; null with TAV_ERROR_HTTP_HEADER_NOT_FOUND when none. */
struct tav_string *tav_http_headers_get_all(const struct tav_http_headers *headers, struct tav_byte_cursor name);
bool tav_http_headers_has(const struct tav_http_headers *headers, struct tav_byte_cursor name);
int tav_http_headers_erase(struct tav_http_headers *headers, struct tav_byte_cursor name);
int tav_http_headers_erase_value(
    struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);
int tav_http_headers_erase_index(struct tav_http_headers *headers, size_t index);
void tav_http_headers_clear(struct tav_http_headers *headers);

int tav_http2_headers_get_request_method(const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_method);
int tav_http2_headers_set_request_method(struct tav_http_headers *h2_headers, struct tav_byte_cursor method);
int tav_http2_headers_get_request_scheme(const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_scheme);
int tav_http2_headers_set_request_scheme(struct tav_http_headers *h2_headers, struct tav_byte_cursor scheme);
int tav_http2_headers_get_request_authority(
    const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_authority);
int tav_http2_headers_set_request_authority(struct tav_http_headers *h2_headers, struct tav_byte_cursor authority);
int tav_http2_headers_get_request_path(const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_path);
int tav_http2_headers_set_request_path(struct tav_http_headers *h2_headers, struct tav_byte_cursor path);
int tav_http2_headers_get_response_status(const struct tav_http_headers *h2_headers, int *out_status_code);
/* TAV_ERROR_INVALID_ARGUMENT for 1000 and above; stored as three digits. */
int tav_http2_headers_set_response_status(struct tav_http_headers *h2_headers, int status_code);

/* ---- messages ---- */

struct tav_http_message *tav_http_message_new_request(struct tav_allocator *allocator);
struct tav_http_message *tav_http2_message_new_request(struct tav_allocator *allocator);
/* Shares `existing_headers` (acquired) or makes a new container when null. */
struct tav_http_message *
tav_http_message_new_request_with_headers(struct tav_allocator *allocator, struct tav_http_headers *existing_headers);
struct tav_http_message *tav_http_message_new_response(struct tav_allocator *allocator);
struct tav_http_message *tav_http2_message_new_response(struct tav_allocator *allocator);
/* An HTTP/2 copy of an HTTP/1.1 message (connection-specific headers dropped, names lower-cased). */
struct tav_http_message *
tav_http2_message_new_from_http1(struct tav_allocator *alloc, const struct tav_http_message *http1_msg);

struct tav_http_message *tav_http_message_acquire(struct tav_http_message *message);
struct tav_http_message *tav_http_message_release(struct tav_http_message *message);
void tav_http_message_destroy(struct tav_http_message *message);

bool tav_http_message_is_request(const struct tav_http_message *message);
bool tav_http_message_is_response(const struct tav_http_message *message);
enum tav_http_version tav_http_message_get_protocol_version(const struct tav_http_message *message);

int tav_http_message_get_request_method(
    const struct tav_http_message *request_message, struct tav_byte_cursor *out_method);
int tav_http_message_set_request_method(struct tav_http_message *request_message, struct tav_byte_cursor method);
int tav_http_message_get_request_path(const struct tav_http_message *request_message, struct tav_byte_cursor *out_path);
int tav_http_message_set_request_path(struct tav_http_message *request_message, struct tav_byte_cursor path);
int tav_http_message_get_response_status(const struct tav_http_message *response_message, int *out_status_code);
int tav_http_message_set_response_status(struct tav_http_message *response_message, int status_code);

struct tav_input_stream *tav_http_message_get_body_stream(const struct tav_http_message *message);
void tav_http_message_set_body_stream(struct tav_http_message *message, struct tav_input_stream *body_stream);
struct tav_http_headers *tav_http_message_get_headers(const struct tav_http_message *message);
const struct tav_http_headers *tav_http_message_get_const_headers(const struct tav_http_message *message);

int tav_http_message_add_header(struct tav_http_message *message, struct tav_http_header header);
int tav_http_message_add_header_array(
    struct tav_http_message *message, const struct tav_http_header *headers, size_t num_headers);
int tav_http_message_erase_header(struct tav_http_message *message, size_t index);
size_t tav_http_message_get_header_count(const struct tav_http_message *message);
int tav_http_message_get_header(
    const struct tav_http_message *message, struct tav_http_header *out_header, size_t index);

/* ---- streams ---- */

int tav_http_stream_activate(struct tav_http_stream *stream);
struct tav_http_stream *tav_http_stream_acquire(struct tav_http_stream *stream);
/* The last release frees the stream, calls its destroy callback, then releases the connection. */
void tav_http_stream_release(struct tav_http_stream *stream);
struct tav_http_connection *tav_http_stream_get_connection(const struct tav_http_stream *stream);
uint32_t tav_http_stream_get_id(const struct tav_http_stream *stream);
/* Client streams; TAV_ERROR_HTTP_DATA_NOT_AVAILABLE before the status line. */
int tav_http_stream_get_incoming_response_status(const struct tav_http_stream *stream, int *out_status);
/* Server streams; TAV_ERROR_HTTP_DATA_NOT_AVAILABLE before the request line. */
int tav_http_stream_get_incoming_request_method(
    const struct tav_http_stream *stream, struct tav_byte_cursor *out_method);
int tav_http_stream_get_incoming_request_uri(const struct tav_http_stream *stream, struct tav_byte_cursor *out_uri);
/* Only with manual window management; 0 does nothing. */
void tav_http_stream_update_window(struct tav_http_stream *stream, size_t increment_size);
/* Server: hands the response to the connection (at most once per stream). */
int tav_http_stream_send_response(struct tav_http_stream *stream, struct tav_http_message *response);
/* Only during the server connection's incoming-request callback, on its thread. */
struct tav_http_stream *
tav_http_stream_new_server_request_handler(const struct tav_http_request_handler_options *options);

/* HTTP/1.1 only (TAV_ERROR_INVALID_STATE on other streams). The stream must be activated and its
 * message must carry "Transfer-Encoding: chunked"; a chunk of size 0 ends the body. */
int tav_http1_stream_write_chunk(struct tav_http_stream *http1_stream, const struct tav_http1_chunk_options *options);
/* Must come before the final chunk, at most once. */
int tav_http1_stream_add_chunked_trailer(
    struct tav_http_stream *http1_stream, const struct tav_http_headers *trailing_headers);

/* HTTP/2 only (TAV_ERROR_INVALID_STATE on other streams). */
int tav_http2_stream_reset(struct tav_http_stream *http2_stream, uint32_t http2_error);
int tav_http2_stream_get_received_reset_error_code(struct tav_http_stream *http2_stream, uint32_t *out_http2_error);
int tav_http2_stream_get_sent_reset_error_code(struct tav_http_stream *http2_stream, uint32_t *out_http2_error);
int tav_http2_stream_write_data(
    struct tav_http_stream *http2_stream, const struct tav_http2_stream_write_data_options *options);

/* ---- message future: owns its result and releases it unless taken ---- */

TAV_FUTURE_T_POINTER_DECLARATION(tav_future_http_message, struct tav_http_message)
struct tav_future_http_message *tav_future_http_message_new(struct tav_allocator *alloc);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_REQUEST_RESPONSE_H */
