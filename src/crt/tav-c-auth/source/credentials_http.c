/*
 * Carries out HTTP requests for credentials providers on top of pooled connections and exposes
 * them through a table of function pointers. A request builds its message, waits for a connection
 * from the client's manager, collects the response body in memory and delivers status, body and
 * error in one callback. Its state is a single heap record passed as user data from step to step,
 * and s_request_finish is the common end that returns the connection, reports and frees. Releasing
 * a client only starts the shutdown of its manager; the client's memory goes when the manager
 * reports that it is done.
 */
#include <tav/auth/credentials_http.h>

#include <tav/common/byte_buf.h>
#include <tav/common/clock.h>
#include <tav/common/string.h>
#include <tav/http/connection.h>
#include <tav/http/connection_manager.h>
#include <tav/http/request_response.h>
#include <tav/io/socket.h>
#include <tav/io/stream.h>

#include <inttypes.h>
#include <stdio.h>

/*
 * The default table: one connection manager per client, one pooled HTTP/1.1 connection per request in
 * flight. The client record lives until its manager has shut down.
 */

struct s_http_client {
    /* Kept in the record because s_on_manager_shutdown frees the client long after the options are
       gone. */
    struct tav_allocator *allocator;
    struct tav_http_connection_manager *manager;
    /* The Host header value ("host" or "host:port"). */
    struct tav_string *authority;
    tav_credentials_http_client_shutdown_fn *shutdown_callback;
    void *shutdown_user_data;
};

/* State of one request from s_make_request to s_request_finish. The message, body stream and both
   buffers belong to it, while the client is borrowed without a reference. The stream and
   connection stay NULL until s_on_connection sets them, which is how the finish step knows what to
   give back. */
struct s_http_request {
    struct tav_allocator *allocator;
    struct s_http_client *client;
    struct tav_http_message *message;
    struct tav_input_stream *body_stream;
    /* Backing bytes for body_stream, so it has to outlive the stream. */
    struct tav_byte_buf request_body;
    struct tav_byte_buf response_body;
    /* Largest accepted response body in bytes; 0 means no limit. */
    size_t response_limit;
    uint64_t first_byte_timeout_ms;
    struct tav_http_connection *connection;
    struct tav_http_stream *stream;
    tav_credentials_http_on_response_fn *on_response;
    void *user_data;
};

/* Last step in a client's life, run by the connection manager once it has shut down. The owner is
   told after the client is freed, so at that point nothing of it remains. */
static void s_on_manager_shutdown(void *user_data) {
    struct s_http_client *client = user_data;
    /* Both values are copied out first, since the record that holds them is freed before the call. */
    tav_credentials_http_client_shutdown_fn *callback = client->shutdown_callback;
    void *callback_user_data = client->shutdown_user_data;
    tav_string_destroy(client->authority);
    tav_mem_release(client->allocator, client);
    if (callback != NULL) {
        callback(callback_user_data);
    }
}

/* Creates the client together with its connection manager, or returns NULL after undoing what was
   built. Zero in the numeric options selects a default. */
static void *s_client_new(struct tav_allocator *allocator, const struct tav_credentials_http_client_options *options) {
    struct s_http_client *client = tav_mem_calloc(allocator, 1, sizeof(struct s_http_client));
    if (client == NULL) {
        return NULL;
    }
    client->allocator = allocator;
    char port_text[16] = "";
    /* The port is left out of the Host value when it is the scheme's default. Port 443 with TLS
       gives "host", but port 443 without TLS gives "host:443", and 8080 gives "host:8080" either
       way. */
    const bool default_port = options->port == 0 || options->port == (options->tls_options ? 443 : 80);
    if (!default_port) {
        snprintf(port_text, sizeof(port_text), ":%" PRIu16, options->port);
    }
    struct tav_byte_buf authority;
    /* The longest suffix is ":65535", 6 characters, so the host length plus 16 holds the complete
       text. */
    if (tav_byte_buf_init(&authority, allocator, options->host.len + sizeof(port_text))) {
        tav_mem_release(allocator, client);
        return NULL;
    }
    struct tav_byte_cursor port_cursor = tav_byte_cursor_from_c_str(port_text);
    tav_byte_buf_append_dynamic(&authority, &options->host);
    tav_byte_buf_append_dynamic(&authority, &port_cursor);
    struct tav_byte_cursor authority_cursor = tav_byte_cursor_from_buf(&authority);
    client->authority = tav_string_new_from_cursor(allocator, &authority_cursor);
    tav_byte_buf_clean_up(&authority);
    if (client->authority == NULL) {
        tav_mem_release(allocator, client);
        return NULL;
    }

    /* An unset connect timeout becomes 3000 ms, and IPv4 is used unless IPv6 is asked for. */
    struct tav_socket_options socket_options = {
        .type = TAV_SOCKET_STREAM,
        .domain = options->ipv6 ? TAV_SOCKET_IPV6 : TAV_SOCKET_IPV4,
        .connect_timeout_ms = options->connect_timeout_ms ? options->connect_timeout_ms : 3000,
    };
    /* Unset values become an unrestricted window (SIZE_MAX), port 443 or 80 depending on TLS, and
       at most 2 connections. The client is passed as shutdown user data because the manager's
       shutdown is what frees it. */
    struct tav_http_connection_manager_options manager_options = {
        .bootstrap = options->bootstrap,
        .initial_window_size = options->initial_window_size ? options->initial_window_size : SIZE_MAX,
        .socket_options = &socket_options,
        .tls_connection_options = options->tls_options,
        .proxy_options = options->proxy_options,
        .host = options->host,
        .port = options->port ? options->port : (options->tls_options ? 443 : 80),
        .max_connections = options->max_connections ? options->max_connections : 2,
        .shutdown_complete_callback = s_on_manager_shutdown,
        .shutdown_complete_user_data = client,
    };
    client->manager = tav_http_connection_manager_new(allocator, &manager_options);
    if (client->manager == NULL) {
        tav_string_destroy(client->authority);
        tav_mem_release(allocator, client);
        return NULL;
    }
    /* Set only now: a failed creation never calls back. */
    client->shutdown_callback = options->shutdown_callback;
    client->shutdown_user_data = options->shutdown_user_data;
    return client;
}

/* Only lets go of the manager. Freeing the client here would leave s_on_manager_shutdown with a
   dangling pointer. */
static void s_client_release(void *client_ptr) {
    struct s_http_client *client = client_ptr;
    if (client != NULL) {
        tav_http_connection_manager_release(client->manager);
    }
}

/* Common end of every request that s_make_request accepted. It must run once per request, since it
   frees the record, and status is 0 when no response status is known. */
static void s_request_finish(struct s_http_request *request, int status, int error_code) {
    if (request->stream != NULL) {
        tav_http_stream_release(request->stream);
        request->stream = NULL;
    }
    if (request->connection != NULL) {
        /* The connection goes back to the pool before the callback runs, so a callback that sends
           a follow-up request can already reuse it. After this line the client is not touched
           again. */
        tav_http_connection_manager_release_connection(request->client->manager, request->connection);
        request->connection = NULL;
    }
    /* The body cursor points into response_body, which is wiped and freed below, so the receiver
       has to copy whatever it wants to keep. */
    request->on_response(status, tav_byte_cursor_from_buf(&request->response_body), error_code, request->user_data);
    tav_http_message_release(request->message);
    tav_input_stream_release(request->body_stream);
    tav_byte_buf_clean_up(&request->request_body);
    tav_byte_buf_clean_up_secure(&request->response_body);
    tav_mem_release(request->allocator, request);
}

/* Collects the body piece by piece. A piece that would pass the limit is refused whole: with a
   limit of 10 and 8 bytes stored, 2 more fit exactly, while 3 more raise TAV_ERROR_SHORT_BUFFER. */
static int s_on_body(struct tav_http_stream *stream, const struct tav_byte_cursor *data, void *user_data) {
    (void)stream;
    struct s_http_request *request = user_data;
    if (request->response_limit != 0 && request->response_body.len + data->len > request->response_limit) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    /* The secure variant is used because responses carry credentials, which should not linger in
       memory given up when the buffer grows. */
    return tav_byte_buf_append_dynamic_secure(&request->response_body, data);
}

static void s_on_complete(struct tav_http_stream *stream, int error_code, void *user_data) {
    struct s_http_request *request = user_data;
    int status = 0;
    if (tav_http_stream_get_incoming_response_status(stream, &status)) {
        /* No status could be read, for instance because the exchange ended before a response came;
           0 tells the receiver so, next to the error code. */
        status = 0;
    }
    s_request_finish(request, status, error_code);
}

static void s_on_connection(struct tav_http_connection *connection, int error_code, void *user_data) {
    struct s_http_request *request = user_data;
    if (error_code != 0 || connection == NULL) {
        /* A missing connection with error code 0 is turned into TAV_ERROR_UNKNOWN, so the receiver
           cannot mistake it for success. */
        s_request_finish(request, 0, error_code ? error_code : TAV_ERROR_UNKNOWN);
        return;
    }
    /* Stored at once, so that s_request_finish returns the connection to the pool on the failure
       path below too. */
    request->connection = connection;
    struct tav_http_make_request_options options = {
        .self_size = sizeof(options),
        .request = request->message,
        .user_data = request,
        .on_response_body = s_on_body,
        .on_complete = s_on_complete,
        .response_first_byte_timeout_ms = request->first_byte_timeout_ms,
    };
    request->stream = tav_http_connection_make_request(connection, &options);
    if (request->stream == NULL || tav_http_stream_activate(request->stream)) {
        /* Read before finishing, because the release calls in s_request_finish could change the
           last error. */
        int error = tav_last_error();
        s_request_finish(request, 0, error ? error : TAV_ERROR_UNKNOWN);
    }
}

/* Copies the request into a message and queues it for a connection. TAV_OP_ERR means nothing was
   sent and on_response will not be called; after TAV_OP_SUCCESS the outcome arrives through
   on_response. */
static int s_make_request(
    void *client_ptr,
    const struct tav_credentials_http_request *http_request,
    tav_credentials_http_on_response_fn *on_response,
    void *user_data) {
    struct s_http_client *client = client_ptr;
    struct tav_allocator *allocator = client->allocator;
    struct s_http_request *request = tav_mem_calloc(allocator, 1, sizeof(struct s_http_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = allocator;
    request->client = client;
    request->on_response = on_response;
    request->user_data = user_data;
    request->response_limit = http_request->response_limit;
    request->first_byte_timeout_ms = http_request->first_byte_timeout_ms;
    tav_byte_buf_init(&request->response_body, allocator, 256);

    request->message = tav_http_message_new_request(allocator);
    if (request->message == NULL || tav_http_message_set_request_method(request->message, http_request->method) ||
        tav_http_message_set_request_path(request->message, http_request->path)) {
        goto on_error;
    }
    /* Track which of the two headers the caller supplied, so that its own values win and neither
       header is sent twice. */
    bool has_host = false;
    bool has_length = false;
    for (size_t i = 0; i < http_request->header_count; ++i) {
        const struct tav_credentials_http_header *header = &http_request->headers[i];
        has_host = has_host || tav_http_header_name_eq(header->name, tav_byte_cursor_from_c_str("Host"));
        has_length = has_length || tav_http_header_name_eq(header->name, tav_byte_cursor_from_c_str("Content-Length"));
        struct tav_http_header added = {.name = header->name, .value = header->value};
        if (tav_http_message_add_header(request->message, added)) {
            goto on_error;
        }
    }
    if (!has_host) {
        struct tav_http_header host = {
            .name = tav_byte_cursor_from_c_str("Host"),
            .value = tav_byte_cursor_from_string(client->authority),
        };
        if (tav_http_message_add_header(request->message, host)) {
            goto on_error;
        }
    }
    if (http_request->body.len > 0) {
        /* The body is read only after a connection is available, possibly long after this function
           has returned, so it is copied instead of borrowed from the caller. */
        if (tav_byte_buf_init_copy_from_cursor(&request->request_body, allocator, http_request->body)) {
            goto on_error;
        }
        struct tav_byte_cursor body = tav_byte_cursor_from_buf(&request->request_body);
        request->body_stream = tav_input_stream_new_from_cursor(allocator, &body);
        if (request->body_stream == NULL) {
            goto on_error;
        }
        tav_http_message_set_body_stream(request->message, request->body_stream);
        /* Reached only for a non-empty body, so a request without one gets no length header from
           here. A body of 300 bytes yields "300". */
        if (!has_length) {
            char length_text[32];
            snprintf(length_text, sizeof(length_text), "%zu", http_request->body.len);
            struct tav_http_header length = {
                .name = tav_byte_cursor_from_c_str("Content-Length"),
                .value = tav_byte_cursor_from_c_str(length_text),
            };
            if (tav_http_message_add_header(request->message, length)) {
                goto on_error;
            }
        }
    }
    /* The request now belongs to the connection callback, which may finish and free it at any
       moment; it must not be touched after this call. */
    tav_http_connection_manager_acquire_connection(client->manager, s_on_connection, request);
    return TAV_OP_SUCCESS;

/* Members not reached yet are still NULL or empty from the zeroed allocation, so one path serves
   every failure above. */
on_error:
    tav_http_message_release(request->message);
    tav_input_stream_release(request->body_stream);
    tav_byte_buf_clean_up(&request->request_body);
    tav_byte_buf_clean_up(&request->response_body);
    tav_mem_release(allocator, request);
    return TAV_OP_ERR;
}

/* The client travels through this table as a void pointer, so users of the table do not depend on
   the record's layout. */
static const struct tav_credentials_provider_http_function_table s_default_table = {
    .client_new = s_client_new,
    .client_release = s_client_release,
    .make_request = s_make_request,
    .high_res_clock = tav_high_res_clock_get_ticks,
};

/* The pointer itself is not const: it can be directed at another table, while the default table
   cannot be modified through it. */
const struct tav_credentials_provider_http_function_table *g_tav_credentials_provider_http_function_table =
    &s_default_table;
