/*
 * Runs an HTTP listener on top of a server bootstrap: it builds a connection for an accepted
 * channel, hands it to the user's callback and tracks it until the channel has shut down. Creation
 * starts the listener with the server as user data for three callbacks: channel setup, channel
 * shutdown and listener destruction. The map from channel to connection and the shutdown flag are
 * shared by these callbacks and the release call, and one mutex guards them while the server runs.
 * Release only starts the teardown; the memory is freed when the listener's destroy callback runs.
 */
#include <tav/http/server.h>

#include <tav/http/private/connection_impl.h>

#include <tav/common/hash_table.h>
#include <tav/common/mutex.h>

/* The settings are written in tav_http_server_new and only read afterwards, so they need no lock. */
struct tav_http_server {
    struct tav_allocator *alloc;
    /* Holds a reference taken with tav_server_bootstrap_acquire; every path that frees the server
       releases it first. */
    struct tav_server_bootstrap *bootstrap;
    bool is_using_tls;
    bool manual_window_management;
    size_t initial_window_size;
    void *user_data;
    tav_http_server_on_incoming_connection_fn *on_incoming_connection;
    tav_http_server_on_destroy_fn *on_destroy_complete;
    struct tav_socket *socket;
    /* The address really bound, or the requested one if that cannot be read. With a requested port
       of 0 the two differ, since the system picks the port. */
    struct tav_socket_endpoint listener_endpoint;
    struct {
        /* Set once and never cleared; from then on new channels are refused and further release
           calls return early. */
        bool is_shutting_down;
        /* channel -> connection */
        struct tav_hash_table channel_to_connection_map;
    } synced_data;
    struct tav_mutex synced_lock;
};

static void s_server_lock(struct tav_http_server *server) {
    int err = tav_mutex_lock(&server->synced_lock);
    TAV_FATAL_ASSERT(!err);
}

static void s_server_unlock(struct tav_http_server *server) {
    int err = tav_mutex_unlock(&server->synced_lock);
    TAV_FATAL_ASSERT(!err);
}

static void s_server_bootstrap_on_accept_channel_setup(
    struct tav_server_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data) {
    (void)bootstrap;
    struct tav_http_server *server = user_data;
    struct tav_http_connection *connection = NULL;
    /* Keeps on_incoming_connection to one call per accept result: the error path reports a failure
       only if the connection was not handed over already. */
    bool user_cb_invoked = false;

    if (error_code) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER,
            "%p: Incoming connection failed with error code %d (%s)",
            (void *)server,
            error_code,
            tav_error_name(error_code));
        goto error;
    }

    connection = tav_http_connection_new_channel_handler(
        server->alloc,
        channel,
        true,
        server->is_using_tls,
        server->manual_window_management,
        false,
        server->initial_window_size,
        NULL,
        NULL,
        NULL,
        NULL);
    if (!connection) {
        error_code = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER,
            "%p: Failed to create connection object, error %d (%s).",
            (void *)server,
            error_code,
            tav_error_name(error_code));
        goto error;
    }

    /* Checking the flag and storing the entry under one lock closes the gap with
       tav_http_server_release: a channel is either refused here or already in the map when release
       walks it, so it is shut down either way. */
    s_server_lock(server);
    if (server->synced_data.is_shutting_down) {
        error_code = TAV_ERROR_HTTP_CONNECTION_CLOSED;
    } else if (tav_hash_table_put(&server->synced_data.channel_to_connection_map, channel, connection, NULL)) {
        error_code = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER,
            "%p: %s:%d: Failed to store connection object, error %d (%s).",
            (void *)server,
            server->listener_endpoint.address,
            (int)server->listener_endpoint.port,
            error_code,
            tav_error_name(error_code));
    }
    s_server_unlock(server);
    if (error_code == TAV_ERROR_HTTP_CONNECTION_CLOSED) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER, "id=%p: Incoming connection failed. The server is shutting down.", (void *)server);
    }
    /* error_code was 0 when the lock was taken, so a non-zero value means a refusal or a failed
       store, and the channel is not in the map. */
    if (error_code) {
        goto error;
    }

    struct tav_byte_cursor version_name = tav_http_version_to_str(connection->http_version);
    TAV_LOGF_INFO(
        TAV_LS_HTTP_SERVER,
        "id=%p: %.*s server connection established at %p %s:%d.",
        (void *)connection,
        (int)version_name.len,
        (const char *)version_name.ptr,
        (void *)server,
        server->listener_endpoint.address,
        (int)server->listener_endpoint.port);

    /* Called with the lock released, so the callback may itself call tav_http_server_release,
       which takes the same lock. */
    server->on_incoming_connection(server, connection, 0, server->user_data);
    user_cb_invoked = true;
    /* The callback must configure the connection before it returns; without a request handler the
       connection is closed, even though the user has already received it. */
    if (!connection->server_data->on_incoming_request) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER,
            "id=%p: Caller failed to invoke tav_http_connection_configure_server() during on_incoming_connection "
            "callback, closing "
            "connection.",
            (void *)connection);
        error_code = TAV_ERROR_HTTP_REACTION_REQUIRED;
        tav_raise_error(error_code);
        goto error;
    }
    return;

/* Failures before the handover reach the user as a NULL connection with the error code. The
   connection is still NULL here if setup failed before creating it, so there is nothing to release
   then. */
error:
    if (!user_cb_invoked) {
        server->on_incoming_connection(server, NULL, error_code, server->user_data);
    }
    if (channel) {
        tav_channel_shutdown(channel, error_code);
    }
    if (connection) {
        tav_http_connection_release(connection);
    }
}

/* Removes the entry under the lock but calls on_shutdown after unlocking, so the user's callback
   can call into the server without blocking on it. */
static void s_server_bootstrap_on_accept_channel_shutdown(
    struct tav_server_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data) {
    (void)bootstrap;
    struct tav_http_server *server = user_data;
    struct tav_hash_element removed = {0};
    int was_present = 0;
    s_server_lock(server);
    tav_hash_table_remove(&server->synced_data.channel_to_connection_map, channel, &removed, &was_present);
    s_server_unlock(server);
    /* The entry is absent when setup failed before storing it; the user was then told through
       on_incoming_connection, so on_shutdown is not called. */
    if (was_present) {
        struct tav_http_connection *connection = removed.value;
        TAV_LOGF_INFO(TAV_LS_HTTP_SERVER, "id=%p: Server connection shut down.", (void *)connection);
        if (connection->server_data->on_shutdown) {
            connection->server_data->on_shutdown(connection, error_code, connection->user_data);
        }
    }
}

/* Needs an initialized map and mutex, and leaves the bootstrap reference to the caller. The memory
   goes last because the other steps work on fields inside it. */
static void s_server_clean_up(struct tav_http_server *server) {
    tav_hash_table_clean_up(&server->synced_data.channel_to_connection_map);
    tav_mutex_clean_up(&server->synced_lock);
    tav_mem_release(server->alloc, server);
}

static void s_server_bootstrap_on_server_listener_destroy(struct tav_server_bootstrap *bootstrap, void *user_data) {
    (void)bootstrap;
    struct tav_http_server *server = user_data;
    tav_server_bootstrap_release(server->bootstrap);
    /* Copied out first because s_server_clean_up frees the server, while the user is to be told
       only after that has happened. */
    tav_http_server_on_destroy_fn *on_destroy = server->on_destroy_complete;
    void *destroy_user_data = server->user_data;
    s_server_clean_up(server);
    if (on_destroy) {
        on_destroy(destroy_user_data);
    }
}

/* Acquires memory, bootstrap reference, mutex, map and listener in that order; a failure at any
   step undoes the ones before it and returns NULL. */
struct tav_http_server *tav_http_server_new(const struct tav_http_server_options *options) {
    tav_http_fatal_assert_library_initialized();
    /* tls_options and on_destroy_complete are not checked because both are optional: without the
       first the server runs without TLS, without the second nothing is called on destruction. */
    if (!options || options->self_size == 0 || !options->allocator || !options->bootstrap || !options->socket_options ||
        !options->on_incoming_connection || !options->endpoint) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_SERVER, "static: Invalid options, cannot create server.");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* The zeroed memory is what makes is_shutting_down start as false. */
    struct tav_http_server *server = tav_mem_calloc(options->allocator, 1, sizeof(struct tav_http_server));
    if (!server) {
        return NULL;
    }
    server->alloc = options->allocator;
    server->bootstrap = tav_server_bootstrap_acquire(options->bootstrap);
    server->is_using_tls = options->tls_options != NULL;
    server->initial_window_size = options->initial_window_size;
    server->user_data = options->server_user_data;
    server->on_incoming_connection = options->on_incoming_connection;
    server->on_destroy_complete = options->on_destroy_complete;
    server->manual_window_management = options->manual_window_management;

    if (tav_mutex_init(&server->synced_lock)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER, "static: Failed to initialize mutex, error %d (%s).", err, tav_error_name(err));
        tav_server_bootstrap_release(server->bootstrap);
        tav_mem_release(server->alloc, server);
        return NULL;
    }
    if (tav_hash_table_init(
            &server->synced_data.channel_to_connection_map, server->alloc, 16, tav_hash_ptr, tav_ptr_eq, NULL, NULL)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(TAV_LS_HTTP_SERVER, "static: Cannot create server, error %d (%s).", err, tav_error_name(err));
        /* Undone by hand, since s_server_clean_up would also clean up the map, which was not
           initialized. */
        tav_mutex_clean_up(&server->synced_lock);
        tav_server_bootstrap_release(server->bootstrap);
        tav_mem_release(server->alloc, server);
        return NULL;
    }

    struct tav_server_socket_channel_bootstrap_options bootstrap_options = {
        .bootstrap = options->bootstrap,
        .host_name = options->endpoint->address,
        .port = options->endpoint->port,
        .socket_options = options->socket_options,
        .tls_options = options->tls_options,
        .incoming_callback = s_server_bootstrap_on_accept_channel_setup,
        .shutdown_callback = s_server_bootstrap_on_accept_channel_shutdown,
        .destroy_callback = s_server_bootstrap_on_server_listener_destroy,
        .enable_read_back_pressure = options->manual_window_management,
        .user_data = server,
    };
    /* A connection may be accepted on another thread before this function is done. The setup
       callback takes the lock before it reads listener_endpoint, so holding it here makes that
       callback wait until the socket and endpoint are stored. */
    s_server_lock(server);
    server->socket = tav_server_bootstrap_new_socket_listener(&bootstrap_options);
    if (server->socket) {
        if (tav_socket_get_bound_address(server->socket, &server->listener_endpoint)) {
            server->listener_endpoint = *options->endpoint;
        }
    }
    s_server_unlock(server);
    if (!server->socket) {
        /* Saved now and raised again below, because the cleanup calls in between could replace the
           last error. */
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_SERVER,
            "static: Failed creating new socket listener, error %d (%s). Cannot create server.",
            err,
            tav_error_name(err));
        tav_server_bootstrap_release(server->bootstrap);
        s_server_clean_up(server);
        tav_raise_error(err);
        return NULL;
    }
    TAV_LOGF_INFO(
        TAV_LS_HTTP_SERVER,
        "%p %s:%d: Server setup complete, listening for incoming connections.",
        (void *)server,
        server->listener_endpoint.address,
        (int)server->listener_endpoint.port);
    return server;
}

/* Starts the shutdown without waiting for it to finish; on_destroy_complete marks the end. NULL is
   ignored. A repeated call returns early but still takes the lock, so it must come before the
   server is freed. */
void tav_http_server_release(struct tav_http_server *server) {
    if (!server) {
        return;
    }
    s_server_lock(server);
    if (server->synced_data.is_shutting_down) {
        s_server_unlock(server);
        TAV_LOGF_TRACE(TAV_LS_HTTP_SERVER, "id=%p: The server is already shutting down", (void *)server);
        return;
    }
    server->synced_data.is_shutting_down = true;
    for (struct tav_hash_iter iter = tav_hash_iter_begin(&server->synced_data.channel_to_connection_map);
         !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        /* The map does not change during this walk: the shutdown callback that removes entries
           runs later from a channel task and needs this same lock. */
        tav_channel_shutdown((struct tav_channel *)iter.element.key, TAV_ERROR_HTTP_CONNECTION_CLOSED);
    }
    s_server_unlock(server);
    TAV_LOGF_INFO(
        TAV_LS_HTTP_SERVER,
        "%p %s:%d: Shutting down the server.",
        (void *)server,
        server->listener_endpoint.address,
        (int)server->listener_endpoint.port);
    /* Kept last because it leads to the destroy callback, which frees the server; do not use the
       server after this call. */
    tav_server_bootstrap_destroy_socket_listener(server->bootstrap, server->socket);
}

/* The result points into the server, so it is valid only until the server is freed. */
const struct tav_socket_endpoint *tav_http_server_get_listener_endpoint(const struct tav_http_server *server) {
    return &server->listener_endpoint;
}
