#ifndef TAV_IO_CHANNEL_BOOTSTRAP_H
#define TAV_IO_CHANNEL_BOOTSTRAP_H
/*
 * Client and server bootstraps: turn "connect to host:port" or "listen on address:port" into ready
 * channels (socket handler, optional TLS handler, optional ALPN handler).
 *
 * Client: the host is resolved through the bootstrap's resolver; one connection attempt per resolved
 * address races and the first success wins (losers are closed silently; failed addresses are reported
 * to the resolver). A request that returned 0 gets exactly one setup callback (with a channel or an
 * error) and, only after a successful setup, exactly one shutdown callback. Callbacks run on event-loop
 * threads. With TLS and a host name, the peer's certificate is always checked against the host name:
 * when the caller's TLS options name no server, the host name becomes the server name.
 */
#include <tav/common/ref_count.h>
#include <tav/io/channel.h>
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>
#include <tav/io/socket.h>
#include <tav/io/tls_channel_handler.h>

TAV_EXTERN_C_BEGIN

struct tav_client_bootstrap;
struct tav_server_bootstrap;

/* (bootstrap, error, channel or null, user data) */
typedef void(tav_client_bootstrap_on_channel_event_fn)(
    struct tav_client_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data);
typedef void(tav_client_bootstrap_shutdown_complete_fn)(void *user_data);

typedef void(tav_server_bootstrap_on_accept_channel_setup_fn)(
    struct tav_server_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data);
typedef void(tav_server_bootstrap_on_accept_channel_shutdown_fn)(
    struct tav_server_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data);
typedef void(tav_server_bootstrap_on_server_listener_destroy_fn)(
    struct tav_server_bootstrap *bootstrap, void *user_data);

struct tav_client_bootstrap {
    struct tav_allocator *allocator;
    struct tav_event_loop_group *event_loop_group;
    struct tav_host_resolver *host_resolver;
    struct tav_host_resolution_config host_resolver_config;
    tav_tls_on_protocol_negotiated on_protocol_negotiated;
    struct tav_ref_count ref_count;
    tav_client_bootstrap_shutdown_complete_fn *on_shutdown_complete;
    void *user_data;
};

struct tav_client_bootstrap_options {
    struct tav_event_loop_group *event_loop_group;
    struct tav_host_resolver *host_resolver;
    /* Null: the resolver's default configuration. */
    const struct tav_host_resolution_config *host_resolution_config;
    tav_client_bootstrap_shutdown_complete_fn *on_shutdown_complete;
    void *user_data;
};

struct tav_server_bootstrap {
    struct tav_allocator *allocator;
    struct tav_event_loop_group *event_loop_group;
    tav_tls_on_protocol_negotiated on_protocol_negotiated;
    struct tav_ref_count ref_count;
};

struct tav_socket_channel_bootstrap_options {
    struct tav_client_bootstrap *bootstrap;
    const char *host_name;
    uint32_t port;
    const struct tav_socket_options *socket_options;
    const struct tav_tls_connection_options *tls_options;
    tav_client_bootstrap_on_channel_event_fn *creation_callback;
    tav_client_bootstrap_on_channel_event_fn *setup_callback;
    tav_client_bootstrap_on_channel_event_fn *shutdown_callback;
    bool enable_read_back_pressure;
    void *user_data;
    struct tav_event_loop *requested_event_loop;
    const struct tav_host_resolution_config *host_resolution_override_config;
};

struct tav_server_socket_channel_bootstrap_options {
    struct tav_server_bootstrap *bootstrap;
    const char *host_name;
    uint32_t port;
    const struct tav_socket_options *socket_options;
    const struct tav_tls_connection_options *tls_options;
    tav_server_bootstrap_on_accept_channel_setup_fn *incoming_callback;
    tav_server_bootstrap_on_accept_channel_shutdown_fn *shutdown_callback;
    tav_server_bootstrap_on_server_listener_destroy_fn *destroy_callback;
    bool enable_read_back_pressure;
    void *user_data;
};

struct tav_client_bootstrap *
tav_client_bootstrap_new(struct tav_allocator *allocator, const struct tav_client_bootstrap_options *options);
struct tav_client_bootstrap *tav_client_bootstrap_acquire(struct tav_client_bootstrap *bootstrap);
/* The last release frees the bootstrap and then calls on_shutdown_complete. */
void tav_client_bootstrap_release(struct tav_client_bootstrap *bootstrap);
int tav_client_bootstrap_set_alpn_callback(
    struct tav_client_bootstrap *bootstrap, tav_tls_on_protocol_negotiated on_protocol_negotiated);
/* 0 when the attempt has started (callbacks follow), -1 when it could not start (no callback). */
int tav_client_bootstrap_new_socket_channel(struct tav_socket_channel_bootstrap_options *options);

struct tav_server_bootstrap *
tav_server_bootstrap_new(struct tav_allocator *allocator, struct tav_event_loop_group *el_group);
struct tav_server_bootstrap *tav_server_bootstrap_acquire(struct tav_server_bootstrap *bootstrap);
void tav_server_bootstrap_release(struct tav_server_bootstrap *bootstrap);
int tav_server_bootstrap_set_alpn_callback(
    struct tav_server_bootstrap *bootstrap, tav_tls_on_protocol_negotiated on_protocol_negotiated);
/* The listening socket (bound, listening, accepting) or null. */
struct tav_socket *
tav_server_bootstrap_new_socket_listener(const struct tav_server_socket_channel_bootstrap_options *options);
/* Stops accepting and cleans the listener up on its loop; destroy_callback follows. */
void tav_server_bootstrap_destroy_socket_listener(struct tav_server_bootstrap *bootstrap, struct tav_socket *listener);

TAV_EXTERN_C_END

#endif /* TAV_IO_CHANNEL_BOOTSTRAP_H */
