#ifndef TAV_HTTP_PRIVATE_CONNECTION_IMPL_H
#define TAV_HTTP_PRIVATE_CONNECTION_IMPL_H
/*
 * The common record of every HTTP connection and its operation table, the outside-function table
 * of client connect, and the helpers that turn a channel into a connection. Library-internal.
 */
#include <tav/http/connection.h>

#include <tav/http/private/request_response_impl.h>
#include <tav/http/statistics.h>
#include <tav/io/channel.h>

struct tav_http_connection_vtable {
    /* The channel-handler operations first (same layout): the connection is its channel's handler. */
    struct tav_channel_handler_vtable channel_handler_vtable;
    /* Called once the handler sits in its slot. */
    void (*on_channel_handler_installed)(struct tav_channel_handler *handler, struct tav_channel_slot *slot);
    /* Client: a new, not yet active stream, or null. */
    struct tav_http_stream *(*make_request)(
        struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options);
    /* Server: a new request-handler stream, or null (empty on HTTP/2). */
    struct tav_http_stream *(*new_server_request_handler_stream)(
        const struct tav_http_request_handler_options *options);
    /* Server: hands a response to the connection (empty on HTTP/2). */
    int (*stream_send_response)(struct tav_http_stream *stream, struct tav_http_message *response);
    void (*close)(struct tav_http_connection *connection);
    void (*stop_new_requests)(struct tav_http_connection *connection);
    bool (*is_open)(const struct tav_http_connection *connection);
    bool (*new_requests_allowed)(const struct tav_http_connection *connection);
    /* HTTP/2 only: the arguments of the public HTTP/2 calls, unchanged. */
    void (*update_window)(struct tav_http_connection *connection, uint32_t increment_size);
    int (*change_settings)(
        struct tav_http_connection *http2_connection,
        const struct tav_http2_setting *settings_array,
        size_t num_settings,
        tav_http2_on_change_settings_complete_fn *on_completed,
        void *user_data);
    int (*send_ping)(
        struct tav_http_connection *http2_connection,
        const struct tav_byte_cursor *optional_opaque_data,
        tav_http2_on_ping_complete_fn *on_completed,
        void *user_data);
    void (*send_goaway)(
        struct tav_http_connection *http2_connection,
        uint32_t http2_error,
        bool allow_more_streams,
        const struct tav_byte_cursor *optional_debug_data);
    int (*get_sent_goaway)(
        struct tav_http_connection *http2_connection, uint32_t *out_http2_error, uint32_t *out_last_stream_id);
    int (*get_received_goaway)(
        struct tav_http_connection *http2_connection, uint32_t *out_http2_error, uint32_t *out_last_stream_id);
    void (*get_local_settings)(
        const struct tav_http_connection *http2_connection, struct tav_http2_setting *out_settings);
    void (*get_remote_settings)(
        const struct tav_http_connection *http2_connection, struct tav_http2_setting *out_settings);
};

typedef int(tav_http_proxy_request_transform_fn)(struct tav_http_message *request, void *user_data);

struct tav_http_connection {
    const struct tav_http_connection_vtable *vtable;
    struct tav_channel_handler channel_handler;
    struct tav_channel_slot *channel_slot;
    struct tav_allocator *alloc;
    enum tav_http_version http_version;
    /* Applied by a client connection to every new request before it is encoded. */
    tav_http_proxy_request_transform_fn *proxy_request_transform;
    void *user_data;
    /* Atomic; 1 for the user, one more per stream. */
    uint64_t refcount;
    /* 1, 3, 5 ... on a client; 2, 4, 6 ... on a server. */
    uint32_t next_stream_id;
    union {
        struct tav_http_connection_client_data {
            uint64_t response_first_byte_timeout_ms;
        } client;
        struct tav_http_connection_server_data {
            tav_http_on_incoming_request_fn *on_incoming_request;
            tav_http_on_server_connection_shutdown_fn *on_shutdown;
        } server;
    } client_or_server_data;
    struct tav_http_connection_client_data *client_data;
    struct tav_http_connection_server_data *server_data;
    bool stream_manual_window_management;
};

/* The outside functions client connect uses; replaced by tests to substitute the network. */
struct tav_http_connection_system_vtable {
    int (*new_socket_channel)(struct tav_socket_channel_bootstrap_options *options);
};

void tav_http_connection_set_system_vtable(const struct tav_http_connection_system_vtable *system_vtable);

/* 0 with TAV_ERROR_HTTP_STREAM_IDS_EXHAUSTED once ids run out. Not atomic: callers serialise. */
uint32_t tav_http_connection_get_next_stream_id(struct tav_http_connection *connection);

/* The direct path of client connect; the proxy code passes its request transform. */
int tav_http_client_connect_internal(
    const struct tav_http_client_connection_options *options,
    tav_http_proxy_request_transform_fn *proxy_request_transform);

/* The setup record of one client connect: frees its ALPN map copy and itself. */
struct tav_http_client_bootstrap;
void tav_http_client_bootstrap_destroy(struct tav_http_client_bootstrap *http_bootstrap);

/* Picks the protocol (ALPN, map, prior knowledge) and installs the connection at the channel's end. */
struct tav_http_connection *tav_http_connection_new_channel_handler(
    struct tav_allocator *alloc,
    struct tav_channel *channel,
    bool is_server,
    bool is_using_tls,
    bool manual_window_management,
    bool prior_knowledge_http2,
    size_t initial_window_size,
    const struct tav_hash_table *alpn_string_map,
    const struct tav_http1_connection_options *http1_options,
    const struct tav_http2_connection_options *http2_options,
    void *connection_user_data);

/* HTTP/1.1 connections. */
struct tav_http_connection *tav_http_connection_new_http1_1_client(
    struct tav_allocator *allocator,
    bool manual_window_management,
    size_t initial_window_size,
    const struct tav_http1_connection_options *http1_options);
struct tav_http_connection *tav_http_connection_new_http1_1_server(
    struct tav_allocator *allocator,
    bool manual_window_management,
    size_t initial_window_size,
    const struct tav_http1_connection_options *http1_options);

/* HTTP/2 connections, provided by the HTTP/2 code. */
struct tav_http_connection *tav_http_connection_new_http2_client(
    struct tav_allocator *allocator,
    bool manual_window_management,
    const struct tav_http2_connection_options *http2_options);
struct tav_http_connection *tav_http_connection_new_http2_server(
    struct tav_allocator *allocator,
    bool manual_window_management,
    const struct tav_http2_connection_options *http2_options);

#endif /* TAV_HTTP_PRIVATE_CONNECTION_IMPL_H */
