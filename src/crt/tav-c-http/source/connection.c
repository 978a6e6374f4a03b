/*
 * Opens client HTTP connections over a socket channel and gives callers one set of calls for
 * HTTP/1.1 and HTTP/2, which go through each connection's vtable to the protocol code. A connect
 * runs in stages: tav_http_client_connect_internal validates and copies the options into one heap
 * record, the channel setup callback has tav_http_connection_new_channel_handler pick the version
 * and install the connection, and the channel shutdown callback reports the end and frees the
 * record. That record is the state shared by the stages, and its on_setup pointer doubles as the
 * flag for whether the user has been told the outcome. A connection's lifetime is a reference
 * count whose last release shuts the channel down.
 */
#include <tav/http/private/connection_impl.h>

#include <tav/http/connection_monitor.h>
#include <tav/http/proxy.h>

#include <tav/common/string.h>
#include <tav/io/socket_channel_handler.h>

#include <string.h>

/* Holds the one call that reaches outside this code to start a connect, so that a replacement
   table can intercept the socket channel creation without touching the option handling around it. */
static struct tav_http_connection_system_vtable s_default_system_vtable = {
    .new_socket_channel = tav_client_bootstrap_new_socket_channel,
};

/* The connect path reads this pointer at the moment it starts a channel, so a change affects later
   connects and leaves those under way alone. */
static const struct tav_http_connection_system_vtable *s_system_vtable_ptr = &s_default_system_vtable;

/* Passing NULL restores the default table. The table is kept by pointer, so a custom one must stay
   valid for as long as it is installed. */
void tav_http_connection_set_system_vtable(const struct tav_http_connection_system_vtable *system_vtable) {
    s_system_vtable_ptr = system_vtable ? system_vtable : &s_default_system_vtable;
}

/* ---- common calls ----------------------------------------------------------------------------- */

void tav_http_connection_acquire(struct tav_http_connection *connection) {
    /* Relaxed order is enough for an increment, because the caller must already hold a reference
       and nothing is published by taking another. */
    __atomic_add_fetch(&connection->refcount, 1, __ATOMIC_RELAXED);
}

/* Drops one reference and accepts NULL as a no-op. Dropping the last one does not free the
   connection directly: it asks the channel to shut down with error code 0 and then lets go of the
   channel hold, so the memory goes away with the channel's own teardown. */
void tav_http_connection_release(struct tav_http_connection *connection) {
    if (!connection) {
        return;
    }
    /* The release half publishes this thread's earlier writes, and the acquire half lets the
       thread that drops the last reference see the writes of the others. The value before the
       subtraction decides the branch: 1 means this was the last reference, and 0 means a release
       too many, which aborts. */
    uint64_t prev_refcount = __atomic_fetch_sub(&connection->refcount, 1, __ATOMIC_ACQ_REL);
    TAV_FATAL_ASSERT(prev_refcount != 0);
    if (prev_refcount == 1) {
        TAV_LOGF_TRACE(
            TAV_LS_HTTP_CONNECTION,
            "id=%p: Final connection refcount released, shut down if necessary.",
            (void *)connection);
        /* The channel is read into a local first, so the connection is not touched again once
           shutdown has been requested. The hold is given up last because the channel must still
           exist while tav_channel_shutdown is called on it. */
        struct tav_channel *channel = connection->channel_slot->channel;
        tav_channel_shutdown(channel, 0);
        tav_channel_release_hold(channel);
    } else {
        /* The remaining count comes from prev_refcount, not from the field, since another thread
           may have released its reference in the meantime. For the same reason the connection is
           printed as a pointer and not dereferenced here. */
        TAV_LOGF_TRACE(
            TAV_LS_HTTP_CONNECTION,
            "id=%p: Connection refcount released, %zu remaining.",
            (void *)connection,
            (size_t)(prev_refcount - 1));
    }
}

void tav_http_connection_close(struct tav_http_connection *connection) {
    connection->vtable->close(connection);
}

void tav_http_connection_stop_new_requests(struct tav_http_connection *connection) {
    connection->vtable->stop_new_requests(connection);
}

bool tav_http_connection_is_open(const struct tav_http_connection *connection) {
    return connection->vtable->is_open(connection);
}

bool tav_http_connection_new_requests_allowed(const struct tav_http_connection *connection) {
    return connection->vtable->new_requests_allowed(connection);
}

/* The role is encoded by which of client_data and server_data is set, so these two tests need no
   separate flag. tav_http_connection_configure_server relies on the same rule to turn away client
   connections. */
bool tav_http_connection_is_client(const struct tav_http_connection *connection) {
    return connection->client_data != NULL;
}

bool tav_http_connection_is_server(const struct tav_http_connection *connection) {
    return connection->server_data != NULL;
}

enum tav_http_version tav_http_connection_get_version(const struct tav_http_connection *connection) {
    return connection->http_version;
}

struct tav_channel *tav_http_connection_get_channel(struct tav_http_connection *connection) {
    return connection->channel_slot->channel;
}

/* Relies on the socket handler sitting in the channel's first slot. The result points into the
   socket and is not a copy, so it must not be used after the socket is gone; it is NULL when the
   handler has no socket. */
const struct tav_socket_endpoint *
tav_http_connection_get_remote_endpoint(const struct tav_http_connection *connection) {
    struct tav_channel *channel = connection->channel_slot->channel;
    struct tav_channel_slot *first = tav_channel_get_first_slot(channel);
    const struct tav_socket *socket = tav_socket_handler_get_socket(first->handler);
    return socket ? &socket->remote_endpoint : NULL;
}

/* Hands out the next stream id and advances by 2, because HTTP/2 gives one parity to the client
   and the other to the server. There is no locking here, so callers must serialize calls for one
   connection. */
uint32_t tav_http_connection_get_next_stream_id(struct tav_http_connection *connection) {
    uint32_t next_id = connection->next_stream_id;
    /* Stream ids have 31 bits. With next_stream_id at 2147483647 that id is still returned and the
       field becomes 2147483649; the following call sees a value above INT32_MAX and returns 0. The
       field is left unchanged on that path, so each later call fails the same way and the counter
       does not wrap. */
    if (next_id > INT32_MAX) {
        TAV_LOGF_INFO(TAV_LS_HTTP_CONNECTION, "id=%p: All available stream ids are gone", (void *)connection);
        tav_raise_error(TAV_ERROR_HTTP_STREAM_IDS_EXHAUSTED);
        return 0;
    }
    connection->next_stream_id += 2;
    return next_id;
}

/* Checks the options that both protocols need, then lets the vtable create the stream. The
   connection itself is not checked for NULL, so it must be valid. On failure the result is NULL
   and the last error tells why. */
struct tav_http_stream *tav_http_connection_make_request(
    struct tav_http_connection *client_connection, const struct tav_http_make_request_options *options) {
    if (!options || options->self_size == 0 || !options->request || !tav_http_message_is_request(options->request)) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "id=%p: Cannot create client request, options are invalid.",
            (void *)client_connection);
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* The new stream needs the connection to stay alive, so the reference is taken before the
       stream exists. When creation fails there is no stream to own it and it is given back below;
       on success it stays taken. */
    tav_http_connection_acquire(client_connection);
    struct tav_http_stream *stream = client_connection->vtable->make_request(client_connection, options);
    if (!stream) {
        /* Saved before the release, because dropping a reference can run the shutdown path, which
           may overwrite the thread's last error. Raising it again lets the caller see why the
           request failed. */
        int err = tav_last_error();
        tav_http_connection_release(client_connection);
        tav_raise_error(err);
        return NULL;
    }
    return stream;
}

/* Supplies the user callbacks of a server connection, and can succeed once per connection. Bad
   arguments give TAV_ERROR_INVALID_ARGUMENT, while a client connection or a second call gives
   TAV_ERROR_INVALID_STATE and leaves the existing settings as they are. */
int tav_http_connection_configure_server(
    struct tav_http_connection *connection, const struct tav_http_server_connection_options *options) {
    if (!connection || !options || !options->on_incoming_request) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "id=%p: Invalid server configuration options.", (void *)connection);
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!connection->server_data) {
        TAV_LOGF_WARN(
            TAV_LS_HTTP_CONNECTION,
            "id=%p: Server-only function invoked on client, ignoring call.",
            (void *)connection);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* A non-null on_incoming_request is also the mark that configuration has happened, which is
       why the argument check above insists on that callback. on_shutdown is not checked, so it may
       be NULL, and code that calls it has to test it. */
    if (connection->server_data->on_incoming_request) {
        TAV_LOGF_WARN(
            TAV_LS_HTTP_CONNECTION, "id=%p: Connection is already configured, ignoring call.", (void *)connection);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* Replaces the user data that tav_http_connection_new_channel_handler stored when the
       connection was installed. */
    connection->user_data = options->connection_user_data;
    connection->server_data->on_incoming_request = options->on_incoming_request;
    connection->server_data->on_shutdown = options->on_shutdown;
    return 0;
}

/* ---- HTTP/2 calls ----------------------------------------------------------------------------- */

#define S_ASSERT_H2(connection) TAV_FATAL_ASSERT((connection)->http_version == TAV_HTTP_VERSION_2)

/* Like the HTTP/2 calls after it, this asserts the version before using the vtable. Calling one on
   an HTTP/1.1 connection is a programming error that aborts the process, so callers that do not
   know the version must ask tav_http_connection_get_version first. */
void tav_http2_connection_update_window(struct tav_http_connection *http2_connection, uint32_t increment_size) {
    S_ASSERT_H2(http2_connection);
    http2_connection->vtable->update_window(http2_connection, increment_size);
}

int tav_http2_connection_change_settings(
    struct tav_http_connection *http2_connection,
    const struct tav_http2_setting *settings_array,
    size_t num_settings,
    tav_http2_on_change_settings_complete_fn *on_completed,
    void *user_data) {
    S_ASSERT_H2(http2_connection);
    return http2_connection->vtable->change_settings(
        http2_connection, settings_array, num_settings, on_completed, user_data);
}

/* optional_opaque_data is passed on unchecked, NULL included, so its length rules belong to the
   vtable implementation. The int result tells whether the ping was accepted; the outcome of the
   round trip goes to on_completed. */
int tav_http2_connection_ping(
    struct tav_http_connection *http2_connection,
    const struct tav_byte_cursor *optional_opaque_data,
    tav_http2_on_ping_complete_fn *on_completed,
    void *user_data) {
    S_ASSERT_H2(http2_connection);
    return http2_connection->vtable->send_ping(http2_connection, optional_opaque_data, on_completed, user_data);
}

void tav_http2_connection_send_goaway(
    struct tav_http_connection *http2_connection,
    uint32_t http2_error,
    bool allow_more_streams,
    const struct tav_byte_cursor *optional_debug_data) {
    S_ASSERT_H2(http2_connection);
    http2_connection->vtable->send_goaway(http2_connection, http2_error, allow_more_streams, optional_debug_data);
}

/* The int result must be checked before the two out values are read, because a connection that has
   sent no GOAWAY has nothing to put in them. */
int tav_http2_connection_get_sent_goaway(
    struct tav_http_connection *http2_connection, uint32_t *out_http2_error, uint32_t *out_last_stream_id) {
    S_ASSERT_H2(http2_connection);
    return http2_connection->vtable->get_sent_goaway(http2_connection, out_http2_error, out_last_stream_id);
}

int tav_http2_connection_get_received_goaway(
    struct tav_http_connection *http2_connection, uint32_t *out_http2_error, uint32_t *out_last_stream_id) {
    S_ASSERT_H2(http2_connection);
    return http2_connection->vtable->get_received_goaway(http2_connection, out_http2_error, out_last_stream_id);
}

void tav_http2_connection_get_local_settings(
    const struct tav_http_connection *http2_connection, struct tav_http2_setting *out_settings) {
    S_ASSERT_H2(http2_connection);
    http2_connection->vtable->get_local_settings(http2_connection, out_settings);
}

void tav_http2_connection_get_remote_settings(
    const struct tav_http_connection *http2_connection, struct tav_http2_setting *out_settings) {
    S_ASSERT_H2(http2_connection);
    http2_connection->vtable->get_remote_settings(http2_connection, out_settings);
}

/* ---- ALPN maps -------------------------------------------------------------------------------- */

int tav_http_alpn_map_init(struct tav_allocator *allocator, struct tav_hash_table *map) {
    /* The map takes ownership of its keys, which are destroyed with their entries, but has no
       destructor for values. That suits the values stored here: each is an HTTP version number
       carried in the pointer itself and not a pointer to memory. */
    if (tav_hash_table_init(
            map, allocator, 5, tav_hash_string, tav_hash_callback_string_eq, tav_hash_callback_string_destroy, NULL)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION, "Failed to initialize ALPN map with error code %d (%s)", err, tav_error_name(err));
        return -1;
    }
    return 0;
}

/* Makes dest an independent map with its own key strings, so src may be changed or freed
   afterwards. On failure dest has already been cleaned up and the caller must not clean it up
   again. */
int tav_http_alpn_map_init_copy(
    struct tav_allocator *allocator, struct tav_hash_table *dest, struct tav_hash_table *src) {
    if (tav_http_alpn_map_init(allocator, dest)) {
        return -1;
    }
    /* A NULL or empty source still gives an initialized, empty dest. An empty map does not behave
       like having no map: tav_http_connection_new_channel_handler looks up the negotiated protocol
       in any map it is given, so an empty one rejects every protocol. */
    if (!src || tav_hash_table_get_entry_count(src) == 0) {
        return 0;
    }
    for (struct tav_hash_iter iter = tav_hash_iter_begin(src); !tav_hash_iter_done(&iter); tav_hash_iter_next(&iter)) {
        /* The key is duplicated because each map destroys its own keys, and sharing one string
           would free it twice. The value is a plain number in a pointer and can be copied as it
           is. */
        struct tav_string *key_copy = tav_string_new_from_string(allocator, iter.element.key);
        if (!key_copy || tav_hash_table_put(dest, key_copy, iter.element.value, NULL)) {
            int err = tav_last_error();
            /* A key that did not make it into the table still belongs to this function, so it is
               destroyed here. The keys put in by earlier rounds belong to dest and go with its
               cleanup below. */
            tav_string_destroy(key_copy);
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_CONNECTION, "Failed to copy ALPN map with error code %d (%s)", err, tav_error_name(err));
            tav_hash_table_clean_up(dest);
            return -1;
        }
    }
    return 0;
}

/* ---- installing a connection on a channel ----------------------------------------------------- */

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
    void *connection_user_data) {

    /* The slot is appended to the right end of the channel before the version is chosen, because
       the choice needs its left neighbour. Failures after this point go through the error label,
       which removes the slot again. */
    struct tav_channel_slot *connection_slot = tav_channel_slot_new(channel);
    if (!connection_slot) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Failed to create slot in channel %p, error %d (%s).",
            (void *)channel,
            err,
            tav_error_name(err));
        return NULL;
    }
    struct tav_http_connection *connection = NULL;
    if (tav_channel_slot_insert_end(channel, connection_slot)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Failed to insert slot into channel %p, error %d (%s).",
            (void *)channel,
            err,
            tav_error_name(err));
        goto error;
    }

    /* HTTP/1.1 is the default and stays in place when TLS negotiated no protocol, or when the
       channel is cleartext without prior knowledge of HTTP/2. */
    enum tav_http_version version = TAV_HTTP_VERSION_1_1;
    if (is_using_tls) {
        /* With TLS in use, the handler directly to the left must be the TLS handler, since the
           negotiated ALPN protocol is read from it. The TLS handler therefore has to be in the
           channel before this function runs. */
        if (!connection_slot->adj_left || !connection_slot->adj_left->handler) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_CONNECTION, "static: Failed to find TLS handler in channel %p.", (void *)channel);
            tav_raise_error(TAV_ERROR_INVALID_STATE);
            goto error;
        }
        struct tav_byte_buf protocol = tav_tls_handler_protocol(connection_slot->adj_left->handler);
        if (protocol.len) {
            /* A custom map replaces the built-in names entirely. With a map holding just "custom"
               mapped to HTTP/2, a negotiated "custom" gives HTTP/2, while a negotiated "h2" is not
               found and fails the connection. */
            if (alpn_string_map) {
                struct tav_hash_element *found = NULL;
                struct tav_string *key = tav_string_new_from_buf(alloc, &protocol);
                if (key) {
                    tav_hash_table_find(alpn_string_map, key, &found);
                    tav_string_destroy(key);
                }
                if (found) {
                    /* Values are versions stored in the pointer, so the cast goes through size_t
                       and nothing is dereferenced. */
                    version = (enum tav_http_version)(size_t)found->value;
                    struct tav_byte_cursor version_name = tav_http_version_to_str(version);
                    TAV_LOGF_DEBUG(
                        TAV_LS_HTTP_CONNECTION,
                        "static: Customized ALPN protocol %.*s used. %.*s client connection established.",
                        (int)protocol.len,
                        (const char *)protocol.buffer,
                        (int)version_name.len,
                        (const char *)version_name.ptr);
                } else {
                    TAV_LOGF_ERROR(
                        TAV_LS_HTTP_CONNECTION,
                        "static: Customized ALPN protocol %.*s used. However the it's not found in the ALPN map "
                        "provided.",
                        (int)protocol.len,
                        (const char *)protocol.buffer);
                    version = TAV_HTTP_VERSION_UNKNOWN;
                }
                /* The map's contents come from the user, so a looked-up value can be any number.
                   Just the two versions with a constructor below are let through; a missing entry
                   arrives here as TAV_HTTP_VERSION_UNKNOWN and fails in the same way. */
                if (version != TAV_HTTP_VERSION_1_1 && version != TAV_HTTP_VERSION_2) {
                    TAV_LOGF_ERROR(
                        TAV_LS_HTTP_CONNECTION,
                        "static: Unsupported version %.*s",
                        (int)protocol.len,
                        (const char *)protocol.buffer);
                    tav_raise_error(TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL);
                    goto error;
                }
            } else if (tav_byte_buf_eq_c_str(&protocol, "http/1.1")) {
                version = TAV_HTTP_VERSION_1_1;
            } else if (tav_byte_buf_eq_c_str(&protocol, "h2")) {
                version = TAV_HTTP_VERSION_2;
            } else {
                /* Without a custom map an unknown protocol name is tolerated and treated as
                   HTTP/1.1. This differs from the map branch, where an unknown name is an error. */
                TAV_LOGF_WARN(TAV_LS_HTTP_CONNECTION, "static: Unrecognized ALPN protocol. Assuming HTTP/1.1");
                TAV_LOGF_DEBUG(
                    TAV_LS_HTTP_CONNECTION,
                    "static: Unrecognized ALPN protocol %.*s",
                    (int)protocol.len,
                    (const char *)protocol.buffer);
                version = TAV_HTTP_VERSION_1_1;
            }
        }
    } else if (prior_knowledge_http2) {
        TAV_LOGF_TRACE(TAV_LS_HTTP_CONNECTION, "Using prior knowledge to start HTTP/2 connection");
        version = TAV_HTTP_VERSION_2;
    }

    static const struct tav_http1_connection_options s_no_http1_options = {0};
    static const struct tav_http2_connection_options s_no_http2_options = {0};
    /* Replacing absent options with zeroed ones means the constructors can read them without a
       NULL test. The static objects stay valid after this call. */
    if (!http1_options) {
        http1_options = &s_no_http1_options;
    }
    if (!http2_options) {
        http2_options = &s_no_http2_options;
    }

    /* Just two versions can reach this point, so anything other than HTTP/2 is HTTP/1.1.
       initial_window_size goes to the HTTP/1.1 constructors alone; HTTP/2 takes its windows from
       http2_options. */
    if (version == TAV_HTTP_VERSION_2) {
        struct tav_http_connection *(*h2_ctor)(
            struct tav_allocator *, bool, const struct tav_http2_connection_options *) =
            is_server ? tav_http_connection_new_http2_server : tav_http_connection_new_http2_client;
        connection = h2_ctor(alloc, manual_window_management, http2_options);
    } else {
        connection = is_server ? tav_http_connection_new_http1_1_server(
                                     alloc, manual_window_management, initial_window_size, http1_options)
                               : tav_http_connection_new_http1_1_client(
                                     alloc, manual_window_management, initial_window_size, http1_options);
    }
    if (!connection) {
        int err = tav_last_error();
        struct tav_byte_cursor version_name = tav_http_version_to_str(version);
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Failed to create %.*s %s connection object, error %d (%s).",
            (int)version_name.len,
            (const char *)version_name.ptr,
            is_server ? "server" : "client",
            err,
            tav_error_name(err));
        goto error;
    }
    /* Set before the handler is installed, so code run by on_channel_handler_installed already
       finds the user data in place. */
    connection->user_data = connection_user_data;

    if (tav_channel_slot_set_handler(connection_slot, &connection->channel_handler)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Failed to set HTTP handler into slot on channel %p, error %d (%s).",
            (void *)channel,
            err,
            tav_error_name(err));
        /* Setting the handler can fail before or after the slot has stored it. If the slot does
           not point at the handler, nothing else owns the connection and it is destroyed here; if
           it does, the connection is left with the slot that the error label removes, which avoids
           destroying it twice. */
        if (connection_slot->handler != &connection->channel_handler) {
            connection->channel_handler.vtable->destroy(&connection->channel_handler);
        }
        connection = NULL;
        goto error;
    }
    connection->vtable->on_channel_handler_installed(&connection->channel_handler, connection_slot);
    return connection;

/* Common exit for failures once the slot exists. The error code is saved across the slot removal
   and raised again, because the removal may change the last error and the caller reads it to learn
   the cause. */
error : {
    int err = tav_last_error();
    tav_channel_slot_remove(connection_slot);
    tav_raise_error(err);
    return NULL;
}
}

/* ---- client connect --------------------------------------------------------------------------- */

struct tav_http_client_bootstrap {
    struct tav_allocator *alloc;
    bool is_using_tls;
    bool stream_manual_window_management;
    bool prior_knowledge_http2;
    size_t initial_window_size;
    struct tav_http_connection_monitoring_options monitoring_options;
    void *user_data;
    /* Non-null while the setup result is still owed to the user. It is cleared after a successful
       report, and s_client_bootstrap_on_channel_shutdown reads it to choose between a setup
       failure and an ordinary shutdown. */
    tav_http_on_client_connection_setup_fn *on_setup;
    tav_http_on_client_connection_shutdown_fn *on_shutdown;
    tav_http_proxy_request_transform_fn *proxy_request_transform;
    uint64_t response_first_byte_timeout_ms;
    struct tav_http1_connection_options http1_options;
    struct tav_http2_connection_options http2_options;
    /* NULL, or a pointer to the map placed right behind this record in the same allocation. It is
       cleaned up to free its keys but must not be released on its own. */
    struct tav_hash_table *alpn_string_map;
    struct tav_http_connection *connection;
};

void tav_http_client_bootstrap_destroy(struct tav_http_client_bootstrap *http_bootstrap) {
    if (http_bootstrap->alpn_string_map) {
        tav_hash_table_clean_up(http_bootstrap->alpn_string_map);
    }
    tav_mem_release(http_bootstrap->alloc, http_bootstrap);
}

/* Runs when the channel is up or has failed to come up. A channel failure is reported and the
   record freed at once, while a failure after that point just shuts the channel down and leaves
   the report and the freeing to the shutdown callback. */
static void s_client_bootstrap_on_channel_setup(
    struct tav_client_bootstrap *channel_bootstrap, int error_code, struct tav_channel *channel, void *user_data) {
    (void)channel_bootstrap;
    TAV_FATAL_ASSERT((error_code != 0) == (channel == NULL));
    struct tav_http_client_bootstrap *http_bootstrap = user_data;

    if (error_code) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Client connection failed with error %d (%s).",
            error_code,
            tav_error_name(error_code));
        /* With no channel there is no shutdown to wait for, so this branch both reports and frees.
           It depends on the bootstrap not calling the shutdown callback after a failed setup. */
        http_bootstrap->on_setup(NULL, error_code, http_bootstrap->user_data);
        tav_http_client_bootstrap_destroy(http_bootstrap);
        return;
    }

    TAV_LOGF_TRACE(TAV_LS_HTTP_CONNECTION, "static: Socket connected, creating client connection object.");
    http_bootstrap->connection = tav_http_connection_new_channel_handler(
        http_bootstrap->alloc,
        channel,
        false,
        http_bootstrap->is_using_tls,
        http_bootstrap->stream_manual_window_management,
        http_bootstrap->prior_knowledge_http2,
        http_bootstrap->initial_window_size,
        http_bootstrap->alpn_string_map,
        &http_bootstrap->http1_options,
        &http_bootstrap->http2_options,
        http_bootstrap->user_data);
    if (!http_bootstrap->connection) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Failed to create the client connection object, error %d (%s).",
            err,
            tav_error_name(err));
        /* on_setup is not called here, because it is still set and the shutdown callback will
           report the failure through it. Calling it in both places would tell the user twice. A
           missing error code becomes TAV_ERROR_UNKNOWN so the shutdown does not look like a normal
           one. */
        tav_channel_shutdown(channel, err ? err : TAV_ERROR_UNKNOWN);
        return;
    }

    if (tav_http_connection_monitoring_options_is_valid(&http_bootstrap->monitoring_options)) {
        struct tav_crt_statistics_handler *monitor = tav_crt_statistics_handler_new_http_connection_monitor(
            http_bootstrap->alloc, &http_bootstrap->monitoring_options);
        if (!monitor || tav_channel_set_statistics_handler(channel, monitor)) {
            int err = tav_last_error();
            /* If the channel already stored the monitor it owns it, and destroying it here would
               free it twice. It is destroyed here just when the handover did not happen. */
            if (monitor && channel->statistics_handler != monitor) {
                tav_crt_statistics_handler_destroy(monitor);
            }
            tav_channel_shutdown(channel, err ? err : TAV_ERROR_UNKNOWN);
            return;
        }
    }

    /* These fields are filled in before the setup callback runs, because the user may make a
       request from inside that callback and the request must already see them. */
    http_bootstrap->connection->proxy_request_transform = http_bootstrap->proxy_request_transform;
    if (http_bootstrap->connection->client_data) {
        http_bootstrap->connection->client_data->response_first_byte_timeout_ms =
            http_bootstrap->response_first_byte_timeout_ms;
    }

    struct tav_byte_cursor version_name = tav_http_version_to_str(http_bootstrap->connection->http_version);
    TAV_LOGF_INFO(
        TAV_LS_HTTP_CONNECTION,
        "id=%p: %.*s client connection established.",
        (void *)http_bootstrap->connection,
        (int)version_name.len,
        (const char *)version_name.ptr);
    http_bootstrap->on_setup(http_bootstrap->connection, 0, http_bootstrap->user_data);
    http_bootstrap->on_setup = NULL;
}

static void s_client_bootstrap_on_channel_shutdown(
    struct tav_client_bootstrap *channel_bootstrap, int error_code, struct tav_channel *channel, void *user_data) {
    (void)channel_bootstrap;
    (void)channel;
    struct tav_http_client_bootstrap *http_bootstrap = user_data;
    /* A setup callback that is still set means the channel came up but the connection never
       reached the user. The user then gets a setup failure with a NULL connection and no shutdown
       callback, so each connect yields either a failed setup or a successful setup followed by a
       shutdown. */
    if (http_bootstrap->on_setup) {
        /* A channel can close with code 0, but reporting that together with a NULL connection
           would look like success without a connection. */
        if (!error_code) {
            error_code = TAV_ERROR_UNKNOWN;
        }
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Client setup failed with error %d (%s).",
            error_code,
            tav_error_name(error_code));
        http_bootstrap->on_setup(NULL, error_code, http_bootstrap->user_data);
    } else if (http_bootstrap->on_shutdown) {
        TAV_LOGF_INFO(
            TAV_LS_HTTP_CONNECTION,
            "%p: Client shutdown completed with error %d (%s).",
            (void *)http_bootstrap->connection,
            error_code,
            tav_error_name(error_code));
        http_bootstrap->on_shutdown(http_bootstrap->connection, error_code, http_bootstrap->user_data);
    }
    tav_http_client_bootstrap_destroy(http_bootstrap);
}

/* Validates the options, copies what must outlive the call and starts the channel. A return of -1
   means the attempt did not start and no callback will come; 0 means the outcome will arrive
   through on_setup. Without a proxy the transform is NULL. */
int tav_http_client_connect_internal(
    const struct tav_http_client_connection_options *orig_options,
    tav_http_proxy_request_transform_fn *proxy_request_transform) {

    if (!orig_options) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: http connection options are null.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Works on local copies so that NULL protocol options become zeroed ones, and so the stored
       versions can be adjusted without writing to the caller's structs. */
    struct tav_http_client_connection_options options = *orig_options;
    struct tav_http1_connection_options http1_options = {0};
    struct tav_http2_connection_options http2_options = {0};
    if (options.http1_options) {
        http1_options = *options.http1_options;
    }
    if (options.http2_options) {
        http2_options = *options.http2_options;
    }

    if (options.self_size == 0) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: Invalid connection options, self size not initialized");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!options.allocator) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: Invalid connection options, no allocator supplied");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (options.host_name.len == 0) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: Invalid connection options, empty host name.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!options.socket_options) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: Invalid connection options, socket options are null.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!options.on_setup) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: Invalid connection options, setup callback is null");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (http2_options.num_initial_settings > 0 && !http2_options.initial_settings_array) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Invalid connection options, h2 settings count is non-zero but settings array is null");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (options.monitoring_options && !tav_http_connection_monitoring_options_is_valid(options.monitoring_options)) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: Invalid connection options, invalid monitoring options");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (options.prior_knowledge_http2 && options.tls_options) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: HTTP/2 prior knowledge only works with cleartext TCP.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Options with a proxy must be taken by tav_http_client_connect_via_proxy first; arriving here
       with them still set would silently connect without the proxy, so it aborts. */
    TAV_FATAL_ASSERT(options.proxy_options == NULL);

    /* The bootstrap takes a C string, while the cursor in the options need not end in a zero byte.
       The copy is released before this function returns, on success as well, so the bootstrap must
       not keep the pointer. */
    struct tav_string *host_name = tav_string_new_from_cursor(options.allocator, &options.host_name);
    if (!host_name) {
        return -1;
    }

    /* One allocation: the record, the settings copy (8 bytes per setting) and the ALPN map. */
    const size_t settings_bytes = http2_options.num_initial_settings * 2 * sizeof(uint32_t);
    struct tav_http_client_bootstrap *http_bootstrap = tav_mem_calloc(
        options.allocator,
        1,
        sizeof(struct tav_http_client_bootstrap) + sizeof(struct tav_hash_table) + settings_bytes);
    if (!http_bootstrap) {
        tav_string_destroy(host_name);
        return -1;
    }
    http_bootstrap->alloc = options.allocator;
    http_bootstrap->is_using_tls = options.tls_options != NULL;
    http_bootstrap->stream_manual_window_management = options.manual_window_management;
    http_bootstrap->prior_knowledge_http2 = options.prior_knowledge_http2;
    http_bootstrap->initial_window_size = options.initial_window_size;
    http_bootstrap->user_data = options.user_data;
    http_bootstrap->on_setup = options.on_setup;
    http_bootstrap->on_shutdown = options.on_shutdown;
    http_bootstrap->proxy_request_transform = proxy_request_transform;
    http_bootstrap->response_first_byte_timeout_ms = options.response_first_byte_timeout_ms;
    http_bootstrap->http1_options = http1_options;
    http_bootstrap->http2_options = http2_options;
    if (options.monitoring_options) {
        http_bootstrap->monitoring_options = *options.monitoring_options;
    }
    /* The room behind the record starts with the ALPN map, which is present in the layout even
       when unused, and the settings follow it. Three settings take 3 * 2 * 4 = 24 bytes. The
       stored options are then pointed at this copy, since the caller's array may be gone by the
       time the channel is ready. */
    uint8_t *settings_copy = (uint8_t *)(http_bootstrap + 1) + sizeof(struct tav_hash_table);
    if (settings_bytes) {
        memcpy(settings_copy, http2_options.initial_settings_array, settings_bytes);
        http_bootstrap->http2_options.initial_settings_array = (const struct tav_http2_setting *)settings_copy;
    }
    if (options.alpn_string_map) {
        http_bootstrap->alpn_string_map = (struct tav_hash_table *)(http_bootstrap + 1);
        if (tav_http_alpn_map_init_copy(options.allocator, http_bootstrap->alpn_string_map, options.alpn_string_map)) {
            http_bootstrap->alpn_string_map = NULL;
            /* The failed copy has already cleaned up the map, so the record is released directly.
               tav_http_client_bootstrap_destroy would otherwise clean up the map a second time if
               the pointer were still set. */
            tav_mem_release(options.allocator, http_bootstrap);
            tav_string_destroy(host_name);
            return -1;
        }
    }

    TAV_LOGF_TRACE(
        TAV_LS_HTTP_CONNECTION,
        "static: attempting to initialize a new client channel to %s:%d",
        tav_string_c_str(host_name),
        (int)options.port);

    struct tav_socket_channel_bootstrap_options channel_options = {
        .bootstrap = options.bootstrap,
        .host_name = tav_string_c_str(host_name),
        .port = options.port,
        .socket_options = options.socket_options,
        .tls_options = options.tls_options,
        .setup_callback = s_client_bootstrap_on_channel_setup,
        .shutdown_callback = s_client_bootstrap_on_channel_shutdown,
        .enable_read_back_pressure = options.manual_window_management,
        .user_data = http_bootstrap,
        .requested_event_loop = options.requested_event_loop,
        .host_resolution_override_config = options.host_resolution_config,
    };
    /* From a successful start onward the channel callbacks own the record, possibly on another
       thread, so it must not be touched after this call returns 0. On failure no callback is
       expected and the record is freed below. */
    int result = s_system_vtable_ptr->new_socket_channel(&channel_options);
    if (result) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "static: Failed to initiate socket channel for new client connection, error %d (%s).",
            err,
            tav_error_name(err));
        tav_http_client_bootstrap_destroy(http_bootstrap);
        tav_string_destroy(host_name);
        tav_raise_error(err);
        return -1;
    }
    tav_string_destroy(host_name);
    return 0;
}

/* Public entry that chooses between a direct and a proxied connect. NULL options skip the tests
   here and are rejected by tav_http_client_connect_internal. */
int tav_http_client_connect(const struct tav_http_client_connection_options *options) {
    tav_http_fatal_assert_library_initialized();
    /* Repeated ahead of the proxy choice so that a proxied connect gets the same check; the test
       inside tav_http_client_connect_internal covers callers that go there directly. */
    if (options && options->prior_knowledge_http2 && options->tls_options) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION, "static: HTTP/2 prior knowledge only works with cleartext TCP.");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* A proxy is used when given explicitly or when the environment settings are switched on. In
       the second case the variables are consulted by the proxy code, not here. */
    if (options && (options->proxy_options ||
                    (options->proxy_ev_settings && options->proxy_ev_settings->env_var_type == TAV_PROXY_ENV_ENABLE))) {
        return tav_http_client_connect_via_proxy(options);
    }
    return tav_http_client_connect_internal(options, NULL);
}
