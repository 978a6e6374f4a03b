#ifndef TAV_HTTP_SERVER_H
#define TAV_HTTP_SERVER_H
/*
 * The in-process HTTP server: listens through a server bootstrap, makes an HTTP connection for every
 * accepted channel and hands it to the user, who must configure it (tav_http_connection_configure_
 * server) from the on-incoming-connection callback. Releasing the server closes every live
 * connection; on_destroy_complete follows once the listener is gone.
 *
 * Callbacks run on the accepted channels' event-loop threads; release may be called from any thread.
 */
#include <tav/http/connection.h>

TAV_EXTERN_C_BEGIN

struct tav_http_server;

typedef void(tav_http_server_on_incoming_connection_fn)(
    struct tav_http_server *server, struct tav_http_connection *connection, int error_code, void *user_data);
typedef void(tav_http_server_on_destroy_fn)(void *user_data);

struct tav_http_server_options {
    size_t self_size;
    struct tav_allocator *allocator;
    struct tav_server_bootstrap *bootstrap;
    /* Port 0 lets the system choose; tav_http_server_get_listener_endpoint tells which. */
    struct tav_socket_endpoint *endpoint;
    struct tav_socket_options *socket_options;
    struct tav_tls_connection_options *tls_options;
    size_t initial_window_size;
    void *server_user_data;
    tav_http_server_on_incoming_connection_fn *on_incoming_connection;
    tav_http_server_on_destroy_fn *on_destroy_complete;
    bool manual_window_management;
};

struct tav_http_server *tav_http_server_new(const struct tav_http_server_options *options);
/* Null is ignored; a second release logs and does nothing. */
void tav_http_server_release(struct tav_http_server *server);
/* The address and port the server listens on. */
const struct tav_socket_endpoint *tav_http_server_get_listener_endpoint(const struct tav_http_server *server);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_SERVER_H */
