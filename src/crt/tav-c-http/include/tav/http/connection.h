#ifndef TAV_HTTP_CONNECTION_H
#define TAV_HTTP_CONNECTION_H
/*
 * HTTP connections: client connect, the calls common to HTTP/1.1 and HTTP/2 connections, and the
 * server-side configuration of an accepted connection.
 *
 * A connection is reference counted (atomic); the user holds the first reference and every stream
 * one more. The last release shuts the channel down; the channel then frees the connection. Close,
 * stop-new-requests, is-open, new-requests-allowed and make-request may be called from any thread.
 *
 * `tav_http_client_connect` reports its outcome only through callbacks: exactly one on_setup (with
 * the connection or an error) and, only after a successful setup, exactly one on_shutdown. Option
 * errors make it return -1 with TAV_ERROR_INVALID_ARGUMENT and call nothing.
 */
#include <tav/http/request_response.h>

#include <tav/common/hash_table.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/host_resolver.h>
#include <tav/io/socket.h>
#include <tav/io/tls_channel_handler.h>

TAV_EXTERN_C_BEGIN

struct tav_http_connection;
struct tav_http_proxy_options;
struct tav_http_proxy_env_var_settings;
struct tav_http_connection_monitoring_options;
struct tav_http2_setting;

/* HTTP/2 callbacks (user data last). */
typedef void(tav_http2_on_change_settings_complete_fn)(
    struct tav_http_connection *http2_connection, int error_code, void *user_data);
typedef void(tav_http2_on_ping_complete_fn)(
    struct tav_http_connection *http2_connection, uint64_t round_trip_time_ns, int error_code, void *user_data);
typedef void(tav_http2_on_goaway_received_fn)(
    struct tav_http_connection *http2_connection,
    uint32_t last_stream_id,
    uint32_t http2_error_code,
    struct tav_byte_cursor debug_data,
    void *user_data);
typedef void(tav_http2_on_remote_settings_change_fn)(
    struct tav_http_connection *http2_connection,
    const struct tav_http2_setting *settings_array,
    size_t num_settings,
    void *user_data);

struct tav_http1_connection_options {
    /* Undecoded bytes buffered under manual window management; 0 picks a size from the window. */
    size_t read_buffer_capacity;
};

struct tav_http2_connection_options {
    const struct tav_http2_setting *initial_settings_array;
    size_t num_initial_settings;
    tav_http2_on_change_settings_complete_fn *on_initial_settings_completed;
    /* 0 means 32. */
    size_t max_closed_streams;
    tav_http2_on_goaway_received_fn *on_goaway_received;
    tav_http2_on_remote_settings_change_fn *on_remote_settings_change;
    bool conn_manual_window_management;
};

typedef void(tav_http_on_client_connection_setup_fn)(
    struct tav_http_connection *connection, int error_code, void *user_data);
typedef void(tav_http_on_client_connection_shutdown_fn)(
    struct tav_http_connection *connection, int error_code, void *user_data);

struct tav_http_client_connection_options {
    /* Must be non-zero. */
    size_t self_size;
    /* Required. */
    struct tav_allocator *allocator;
    struct tav_client_bootstrap *bootstrap;
    /* Non-empty. */
    struct tav_byte_cursor host_name;
    uint32_t port;
    /* Required. */
    const struct tav_socket_options *socket_options;
    /* Null for cleartext. */
    const struct tav_tls_connection_options *tls_options;
    const struct tav_http_proxy_options *proxy_options;
    const struct tav_http_proxy_env_var_settings *proxy_ev_settings;
    const struct tav_http_connection_monitoring_options *monitoring_options;
    /* Default first-byte time-out of the connection's requests; 0 for none. */
    uint64_t response_first_byte_timeout_ms;
    /* Also turns on the channel's read back-pressure. */
    bool manual_window_management;
    size_t initial_window_size;
    void *user_data;
    /* Required. */
    tav_http_on_client_connection_setup_fn *on_setup;
    tav_http_on_client_connection_shutdown_fn *on_shutdown;
    /* HTTP/2 without negotiation; cleartext only. */
    bool prior_knowledge_http2;
    /* Protocol name (struct tav_string *) -> enum tav_http_version stored in the value slot; or null. */
    struct tav_hash_table *alpn_string_map;
    const struct tav_http1_connection_options *http1_options;
    const struct tav_http2_connection_options *http2_options;
    struct tav_event_loop *requested_event_loop;
    const struct tav_host_resolution_config *host_resolution_config;
};

/* Called on the server side for each incoming request; must return a stream made with
 * tav_http_stream_new_server_request_handler, or null to close the connection. */
typedef struct tav_http_stream *(
    tav_http_on_incoming_request_fn)(struct tav_http_connection *connection, void *user_data);
typedef void(tav_http_on_server_connection_shutdown_fn)(
    struct tav_http_connection *connection, int error_code, void *connection_user_data);

struct tav_http_server_connection_options {
    size_t self_size;
    void *connection_user_data;
    /* Required. */
    tav_http_on_incoming_request_fn *on_incoming_request;
    tav_http_on_server_connection_shutdown_fn *on_shutdown;
};

int tav_http_client_connect(const struct tav_http_client_connection_options *options);

void tav_http_connection_acquire(struct tav_http_connection *connection);
/* The last release shuts the channel down with 0; the channel frees the connection later. */
void tav_http_connection_release(struct tav_http_connection *connection);
void tav_http_connection_close(struct tav_http_connection *connection);
void tav_http_connection_stop_new_requests(struct tav_http_connection *connection);
bool tav_http_connection_is_open(const struct tav_http_connection *connection);
bool tav_http_connection_new_requests_allowed(const struct tav_http_connection *connection);
bool tav_http_connection_is_client(const struct tav_http_connection *connection);
bool tav_http_connection_is_server(const struct tav_http_connection *connection);
enum tav_http_version tav_http_connection_get_version(const struct tav_http_connection *connection);
struct tav_channel *tav_http_connection_get_channel(struct tav_http_connection *connection);
/* Null once the channel has shut down. */
const struct tav_socket_endpoint *tav_http_connection_get_remote_endpoint(const struct tav_http_connection *connection);

/* Creates a client stream (not yet active: call tav_http_stream_activate). Option errors:
 * TAV_ERROR_INVALID_ARGUMENT; a closing connection: TAV_ERROR_HTTP_CONNECTION_CLOSED. */
struct tav_http_stream *tav_http_connection_make_request(
    struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options);

/* From the server's on-incoming-connection callback only, once per connection. */
int tav_http_connection_configure_server(
    struct tav_http_connection *connection, const struct tav_http_server_connection_options *options);

/* HTTP/2 connection calls (a fatal assertion on other connections). */
void tav_http2_connection_update_window(struct tav_http_connection *http2_connection, uint32_t increment_size);
int tav_http2_connection_change_settings(
    struct tav_http_connection *http2_connection,
    const struct tav_http2_setting *settings_array,
    size_t num_settings,
    tav_http2_on_change_settings_complete_fn *on_completed,
    void *user_data);
int tav_http2_connection_ping(
    struct tav_http_connection *http2_connection,
    const struct tav_byte_cursor *optional_opaque_data,
    tav_http2_on_ping_complete_fn *on_completed,
    void *user_data);
void tav_http2_connection_send_goaway(
    struct tav_http_connection *http2_connection,
    uint32_t http2_error,
    bool allow_more_streams,
    const struct tav_byte_cursor *optional_debug_data);
int tav_http2_connection_get_sent_goaway(
    struct tav_http_connection *http2_connection, uint32_t *out_http2_error, uint32_t *out_last_stream_id);
int tav_http2_connection_get_received_goaway(
    struct tav_http_connection *http2_connection, uint32_t *out_http2_error, uint32_t *out_last_stream_id);
void tav_http2_connection_get_local_settings(
    const struct tav_http_connection *http2_connection, struct tav_http2_setting *out_settings);
void tav_http2_connection_get_remote_settings(
    const struct tav_http_connection *http2_connection, struct tav_http2_setting *out_settings);

/* ALPN maps: keys are owned strings, values HTTP versions stored directly. */
int tav_http_alpn_map_init(struct tav_allocator *allocator, struct tav_hash_table *map);
int tav_http_alpn_map_init_copy(
    struct tav_allocator *allocator, struct tav_hash_table *dest, struct tav_hash_table *src);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_CONNECTION_H */
