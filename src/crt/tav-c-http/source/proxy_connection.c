/*
 * Opens client connections through an HTTP proxy, either by forwarding rewritten plain requests or
 * by tunnelling with CONNECT. Each attempt has one heap record that carries the caller's settings
 * and callbacks through the asynchronous steps: connect to the proxy, send CONNECT, negotiate TLS
 * with the origin if wanted, then hand over an HTTP connection or a bare channel. A refused
 * CONNECT may be repeated on the same connection or a new one, as the negotiator directs. The
 * record is freed when the proxy connection shuts down, or at once if there was none.
 */
#include <tav/http/private/proxy_impl.h>

#include <tav/http/connection_manager.h>
#include <tav/http/private/connection_impl.h>

#include <tav/common/environment.h>
#include <tav/common/string.h>
#include <tav/common/uri.h>

#include <stdio.h>
#include <string.h>

#define PROXY_LOGF(level, ...) TAV_LOGF_##level(TAV_LS_HTTP_PROXY_NEGOTIATION, __VA_ARGS__)

/* Only SUCCESS is tested: the shutdown handler uses it to choose between the caller's shutdown
   callbacks and a setup failure. The values start at 1, so a zeroed record matches none of them. */
enum tav_proxy_bootstrap_state {
    TAV_PROXY_STATE_SOCKET_CONNECT = 1,
    TAV_PROXY_STATE_HTTP_CONNECT = 2,
    TAV_PROXY_STATE_TLS_NEGOTIATION = 3,
    TAV_PROXY_STATE_SUCCESS = 4,
    TAV_PROXY_STATE_FAILURE = 5,
};

/* One proxied connection attempt. */
struct tav_http_proxy_user_data {
    struct tav_allocator *allocator;
    enum tav_proxy_bootstrap_state state;
    /* Zero while nothing has gone wrong. The header callback can set it before the stream
       completes, and s_tunnel_on_complete treats a non-zero value as a refusal even when the
       stream itself ended without error. */
    int error_code;
    int connect_status_code;
    /* In a tunnel this record holds the reference, released on destroy or on the failure path. In
       forwarding the same pointer is the connection given to the caller, so destroy leaves it
       alone. */
    struct tav_http_connection *proxy_connection;
    struct tav_http_stream *connect_stream;
    struct tav_http_message *connect_request;
    /* Passed to the caller's HTTP shutdown callback. In a tunnel it is the second connection
       object, built on the proxy's channel; in forwarding it equals proxy_connection; for raw
       channels it stays NULL. */
    struct tav_http_connection *final_connection;
    /* Counted reference. A retry on a new connection shares this object, so the next CONNECT is
       prepared by the same negotiator that saw the refusal. */
    struct tav_http_proxy_negotiator *proxy_negotiator;
    struct tav_string *original_host;
    uint32_t original_port;
    struct tav_tls_connection_options *original_tls_options;
    struct tav_client_bootstrap *original_bootstrap;
    struct tav_socket_options original_socket_options;
    bool original_manual_window_management;
    size_t original_initial_window_size;
    bool prior_knowledge_http2;
    struct tav_http1_connection_options original_http1_options;
    struct tav_http2_connection_options original_http2_options;
    struct tav_hash_table *alpn_string_map;
    /* In a tunnel the two setup callbacks are set to NULL once used, or when a retry takes them
       over, so that one outcome is reported once. A raw channel leaves the HTTP callbacks NULL and
       uses the channel ones. */
    tav_http_on_client_connection_setup_fn *original_http_on_setup;
    tav_http_on_client_connection_shutdown_fn *original_http_on_shutdown;
    tav_client_bootstrap_on_channel_event_fn *original_channel_on_setup;
    tav_client_bootstrap_on_channel_event_fn *original_channel_on_shutdown;
    void *original_user_data;
    /* Borrowed, like host_resolution_config below: only the pointers are kept, so both objects
       must outlive the attempt and a retry of it. */
    struct tav_event_loop *requested_event_loop;
    const struct tav_host_resolution_config *host_resolution_config;
    struct tav_http_proxy_config *proxy_config;
};

static struct tav_http_proxy_system_vtable s_default_vtable = {
    .setup_client_tls = tav_channel_setup_client_tls,
};

static struct tav_http_proxy_system_vtable *s_vtable = &s_default_vtable;

/* The table is kept by pointer and read when a tunnel starts its origin TLS, so it must stay
   alive, and a change also reaches attempts already under way. NULL brings back the default. */
void tav_http_proxy_system_set_vtable(struct tav_http_proxy_system_vtable *vtable) {
    s_vtable = vtable ? vtable : &s_default_vtable;
}

/* ---- configurations --------------------------------------------------------------------------- */

static struct tav_http_proxy_config *s_proxy_config_new(
    struct tav_allocator *allocator,
    const struct tav_http_proxy_options *options,
    enum tav_http_proxy_connection_type type) {

    struct tav_http_proxy_config *config = tav_mem_calloc(allocator, 1, sizeof(struct tav_http_proxy_config));
    if (!config) {
        return NULL;
    }
    /* Set before the later steps can fail, since the error path frees the config through this
       allocator. */
    config->allocator = allocator;
    config->connection_type = type;
    config->port = (uint16_t)options->port;
    /* The config has its own copy of the host, so the options' text is not needed once it is
       built. */
    if (tav_byte_buf_init_copy_from_cursor(&config->host, allocator, options->host)) {
        goto error;
    }
    if (options->tls_options) {
        config->tls_options = tav_mem_calloc(allocator, 1, sizeof(struct tav_tls_connection_options));
        /* If the copy fails, the block is freed here and the pointer cleared; otherwise destroy
           would run the clean-up on options that were not fully set up. */
        if (!config->tls_options || tav_tls_connection_options_copy(config->tls_options, options->tls_options)) {
            tav_mem_release(allocator, config->tls_options);
            config->tls_options = NULL;
            goto error;
        }
    }
    /* A given strategy wins over auth_type and the credentials, which are then not looked at. It
       is shared by reference count. */
    if (options->proxy_strategy) {
        config->proxy_strategy = tav_http_proxy_strategy_acquire(options->proxy_strategy);
    } else {
        if (options->auth_type == TAV_PROXY_AUTH_BASIC) {
            struct tav_http_proxy_strategy_basic_auth_options basic = {
                .proxy_connection_type = type,
                .user_name = options->auth_username,
                .password = options->auth_password,
            };
            config->proxy_strategy = tav_http_proxy_strategy_new_basic_auth(allocator, &basic);
        }
        /* Without basic auth the identity strategy that fits the type is chosen. A type other than
           TUNNEL or FORWARD has none and ends in INVALID_ARGUMENT, so callers resolve LEGACY
           before they get here. */
        if (!config->proxy_strategy) {
            switch (type) {
                case TAV_PROXY_CONNECTION_TUNNEL:
                    config->proxy_strategy = tav_http_proxy_strategy_new_tunneling_one_time_identity(allocator);
                    break;
                case TAV_PROXY_CONNECTION_FORWARD:
                    config->proxy_strategy = tav_http_proxy_strategy_new_forwarding_identity(allocator);
                    break;
                default:
                    tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
                    break;
            }
        }
        if (!config->proxy_strategy) {
            goto error;
        }
    }
    return config;

error:
    tav_http_proxy_config_destroy(config);
    return NULL;
}

/* LEGACY leaves the choice to the destination: with TLS to the origin it becomes TUNNEL, without
   it FORWARD. A stated type is returned unchanged, whatever is_tls says. */
static enum tav_http_proxy_connection_type s_resolve_type(enum tav_http_proxy_connection_type stated, bool is_tls) {
    if (stated != TAV_PROXY_CONNECTION_LEGACY) {
        return stated;
    }
    return is_tls ? TAV_PROXY_CONNECTION_TUNNEL : TAV_PROXY_CONNECTION_FORWARD;
}

/* options->proxy_options must not be NULL here, unlike in the manager variant below, which takes
   NULL to mean that no proxy is wanted and raises no error for it. */
struct tav_http_proxy_config *tav_http_proxy_config_new_from_connection_options(
    struct tav_allocator *allocator, const struct tav_http_client_connection_options *options) {
    return s_proxy_config_new(
        allocator,
        options->proxy_options,
        s_resolve_type(options->proxy_options->connection_type, options->tls_options != NULL));
}

struct tav_http_proxy_config *tav_http_proxy_config_new_from_manager_options(
    struct tav_allocator *allocator, const struct tav_http_connection_manager_options *options) {
    if (!options->proxy_options) {
        return NULL;
    }
    return s_proxy_config_new(
        allocator,
        options->proxy_options,
        s_resolve_type(options->proxy_options->connection_type, options->tls_connection_options != NULL));
}

struct tav_http_proxy_config *tav_http_proxy_config_new_tunneling_from_proxy_options(
    struct tav_allocator *allocator, const struct tav_http_proxy_options *options) {
    return s_proxy_config_new(allocator, options, TAV_PROXY_CONNECTION_TUNNEL);
}

struct tav_http_proxy_config *tav_http_proxy_config_new_from_proxy_options(
    struct tav_allocator *allocator, const struct tav_http_proxy_options *options) {
    /* Nothing in these options tells whether the destination uses TLS, so LEGACY cannot be
       resolved here and is refused. */
    if (options->connection_type == TAV_PROXY_CONNECTION_LEGACY) {
        PROXY_LOGF(ERROR, "LEGACY type is not supported to create proxy config");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return s_proxy_config_new(allocator, options, options->connection_type);
}

struct tav_http_proxy_config *tav_http_proxy_config_new_from_proxy_options_with_tls_info(
    struct tav_allocator *allocator, const struct tav_http_proxy_options *proxy_options, bool is_tls_connection) {
    return s_proxy_config_new(
        allocator, proxy_options, s_resolve_type(proxy_options->connection_type, is_tls_connection));
}

/* Goes through a temporary options structure that borrows from the source. The source already has
   a strategy, so s_proxy_config_new acquires that one instead of making another, and the
   credentials do not have to be known again. */
struct tav_http_proxy_config *
tav_http_proxy_config_new_clone(struct tav_allocator *allocator, const struct tav_http_proxy_config *proxy_config) {
    struct tav_http_proxy_options options = {0};
    tav_http_proxy_options_init_from_config(&options, proxy_config);
    return s_proxy_config_new(allocator, &options, proxy_config->connection_type);
}

/* Also serves as the error path of s_proxy_config_new, so the host, TLS options and strategy may
   not have been set yet. */
void tav_http_proxy_config_destroy(struct tav_http_proxy_config *config) {
    if (!config) {
        return;
    }
    tav_byte_buf_clean_up(&config->host);
    if (config->tls_options) {
        tav_tls_connection_options_clean_up(config->tls_options);
        tav_mem_release(config->allocator, config->tls_options);
    }
    tav_http_proxy_strategy_release(config->proxy_strategy);
    tav_mem_release(config->allocator, config);
}

/* Nothing is copied or acquired: the filled options are valid only while config lives. The auth
   fields are not written, because the strategy already takes their place. */
void tav_http_proxy_options_init_from_config(
    struct tav_http_proxy_options *options, const struct tav_http_proxy_config *config) {
    options->connection_type = config->connection_type;
    options->host = tav_byte_cursor_from_buf(&config->host);
    options->port = config->port;
    options->tls_options = config->tls_options;
    options->proxy_strategy = config->proxy_strategy;
}

int tav_http_options_validate_proxy_configuration(const struct tav_http_client_connection_options *options) {
    if (!options || !options->proxy_options) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    enum tav_http_proxy_connection_type type = options->proxy_options->connection_type;
    if (type == TAV_PROXY_CONNECTION_FORWARD && options->tls_options) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    struct tav_http_proxy_strategy *strategy = options->proxy_options->proxy_strategy;
    if (strategy && strategy->proxy_connection_type != type) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    return 0;
}

/* ---- attempt records -------------------------------------------------------------------------- */

void tav_http_proxy_user_data_destroy(struct tav_http_proxy_user_data *user_data) {
    if (!user_data) {
        return;
    }
    /* The connection type decides ownership: a tunnel's proxy_connection is held by this record,
       while a forwarding connection belongs to the caller. The type is read from proxy_config, so
       this step must come before the config is destroyed. */
    if (user_data->proxy_config && user_data->proxy_config->connection_type == TAV_PROXY_CONNECTION_TUNNEL &&
        user_data->proxy_connection) {
        tav_http_connection_release(user_data->proxy_connection);
        user_data->proxy_connection = NULL;
    }
    tav_http_stream_release(user_data->connect_stream);
    tav_http_message_release(user_data->connect_request);
    if (user_data->alpn_string_map) {
        tav_hash_table_clean_up(user_data->alpn_string_map);
        tav_mem_release(user_data->allocator, user_data->alpn_string_map);
    }
    tav_string_destroy(user_data->original_host);
    tav_http_proxy_config_destroy(user_data->proxy_config);
    if (user_data->original_tls_options) {
        tav_tls_connection_options_clean_up(user_data->original_tls_options);
        tav_mem_release(user_data->allocator, user_data->original_tls_options);
    }
    tav_http_proxy_negotiator_release(user_data->proxy_negotiator);
    tav_client_bootstrap_release(user_data->original_bootstrap);
    tav_mem_release(user_data->allocator, user_data);
}

static struct tav_http_proxy_user_data *s_user_data_new_common(
    struct tav_allocator *allocator,
    const struct tav_http_client_connection_options *options,
    const struct tav_http_proxy_config *config_to_clone,
    struct tav_http_proxy_negotiator *shared_negotiator) {

    const struct tav_http2_connection_options *h2 = options->http2_options;
    /* The HTTP/2 settings are stored in the same allocation right behind the record, two 32-bit
       words each: three settings add 3 * 2 * 4 = 24 bytes. They go away with the record and need
       no release of their own. */
    const size_t settings_bytes = h2 ? h2->num_initial_settings * 2 * sizeof(uint32_t) : 0;
    struct tav_http_proxy_user_data *user_data =
        tav_mem_calloc(allocator, 1, sizeof(struct tav_http_proxy_user_data) + settings_bytes);
    if (!user_data) {
        return NULL;
    }
    /* The record is zeroed, so fields not reached before an error are still NULL when destroy goes
       over them. The allocator is needed from the start because destroy frees with it. */
    user_data->allocator = allocator;
    user_data->state = TAV_PROXY_STATE_SOCKET_CONNECT;
    user_data->connect_status_code = TAV_HTTP_STATUS_CODE_UNKNOWN;
    user_data->original_bootstrap = tav_client_bootstrap_acquire(options->bootstrap);
    /* socket_options must not be NULL. The structure is copied, so the caller's may be gone when a
       later step or a retry uses it. */
    user_data->original_socket_options = *options->socket_options;
    user_data->original_manual_window_management = options->manual_window_management;
    user_data->original_initial_window_size = options->initial_window_size;
    user_data->prior_knowledge_http2 = options->prior_knowledge_http2;
    if (options->http1_options) {
        user_data->original_http1_options = *options->http1_options;
    }
    if (h2) {
        user_data->original_http2_options = *h2;
        if (settings_bytes) {
            memcpy(user_data + 1, h2->initial_settings_array, settings_bytes);
            /* Without this redirect the copied options would still point at the caller's array,
               which the asynchronous steps may outlive. */
            user_data->original_http2_options.initial_settings_array =
                (const struct tav_http2_setting *)(user_data + 1);
        }
    }
    user_data->original_http_on_setup = options->on_setup;
    user_data->original_http_on_shutdown = options->on_shutdown;
    user_data->original_user_data = options->user_data;
    user_data->requested_event_loop = options->requested_event_loop;
    user_data->host_resolution_config = options->host_resolution_config;
    user_data->original_port = options->port;

    user_data->original_host = tav_string_new_from_cursor(allocator, &options->host_name);
    if (!user_data->original_host) {
        goto error;
    }
    if (options->alpn_string_map) {
        user_data->alpn_string_map = tav_mem_calloc(allocator, 1, sizeof(struct tav_hash_table));
        /* The map is copied because it is read only when the final connection is built, after this
           call has returned. A failed copy is released here, as destroy would otherwise clean up a
           table that was not fully set up. */
        if (!user_data->alpn_string_map ||
            tav_http_alpn_map_init_copy(allocator, user_data->alpn_string_map, options->alpn_string_map)) {
            tav_mem_release(allocator, user_data->alpn_string_map);
            user_data->alpn_string_map = NULL;
            goto error;
        }
    }
    /* A retry passes the old config, whose type is already resolved. A first attempt derives it
       from the options, where tls_options settles LEGACY. The options built for a retry have no
       proxy_options, so that second branch could not serve it. */
    user_data->proxy_config = config_to_clone ? tav_http_proxy_config_new_clone(allocator, config_to_clone)
                                              : tav_http_proxy_config_new_from_connection_options(allocator, options);
    if (!user_data->proxy_config) {
        goto error;
    }
    if (options->tls_options) {
        user_data->original_tls_options = tav_mem_calloc(allocator, 1, sizeof(struct tav_tls_connection_options));
        if (!user_data->original_tls_options ||
            tav_tls_connection_options_copy(user_data->original_tls_options, options->tls_options)) {
            tav_mem_release(allocator, user_data->original_tls_options);
            user_data->original_tls_options = NULL;
            goto error;
        }
        /* The private copy can carry this record as its user data without touching the caller's
           TLS options. */
        user_data->original_tls_options->user_data = user_data;
    }
    /* Sharing keeps whatever the negotiator holds across a retry; a first attempt gets a
       negotiator of its own from the strategy. */
    if (shared_negotiator) {
        user_data->proxy_negotiator = tav_http_proxy_negotiator_acquire(shared_negotiator);
    } else {
        user_data->proxy_negotiator =
            tav_http_proxy_strategy_create_negotiator(user_data->proxy_config->proxy_strategy, allocator);
        if (!user_data->proxy_negotiator) {
            goto error;
        }
    }
    return user_data;

error:
    tav_http_proxy_user_data_destroy(user_data);
    return NULL;
}

/* The two channel callbacks are for raw channels; s_connect_proxy passes NULL for both and relies
   on on_setup and on_shutdown from the options. When this returns NULL no callback has run, so the
   error has to reach the user through the return value. */
struct tav_http_proxy_user_data *tav_http_proxy_user_data_new(
    struct tav_allocator *allocator,
    const struct tav_http_client_connection_options *options,
    tav_client_bootstrap_on_channel_event_fn *on_channel_setup,
    tav_client_bootstrap_on_channel_event_fn *on_channel_shutdown) {
    struct tav_http_proxy_user_data *user_data = s_user_data_new_common(allocator, options, NULL, NULL);
    if (user_data) {
        user_data->original_channel_on_setup = on_channel_setup;
        user_data->original_channel_on_shutdown = on_channel_shutdown;
    }
    return user_data;
}

/* A fresh attempt with the same user settings, sharing the negotiator. */
struct tav_http_proxy_user_data *
tav_http_proxy_user_data_new_reset_clone(struct tav_allocator *allocator, struct tav_http_proxy_user_data *old) {
    /* These options only describe the old record to the common constructor, which copies or
       acquires what the new attempt needs, so old can be destroyed while the new one runs. The
       HTTP/1 and HTTP/2 structures are passed even if the user gave none; they are then all zero. */
    struct tav_http_client_connection_options options = {
        .self_size = sizeof(options),
        .allocator = allocator,
        .bootstrap = old->original_bootstrap,
        .host_name = tav_byte_cursor_from_string(old->original_host),
        .port = old->original_port,
        .socket_options = &old->original_socket_options,
        .tls_options = old->original_tls_options,
        .manual_window_management = old->original_manual_window_management,
        .initial_window_size = old->original_initial_window_size,
        .user_data = old->original_user_data,
        .on_setup = old->original_http_on_setup,
        .on_shutdown = old->original_http_on_shutdown,
        .prior_knowledge_http2 = old->prior_knowledge_http2,
        .alpn_string_map = old->alpn_string_map,
        .http1_options = &old->original_http1_options,
        .http2_options = &old->original_http2_options,
        .requested_event_loop = old->requested_event_loop,
        .host_resolution_config = old->host_resolution_config,
    };
    struct tav_http_proxy_user_data *user_data =
        s_user_data_new_common(allocator, &options, old->proxy_config, old->proxy_negotiator);
    if (user_data) {
        user_data->original_channel_on_setup = old->original_channel_on_setup;
        user_data->original_channel_on_shutdown = old->original_channel_on_shutdown;
    }
    return user_data;
}

/* ---- forwarding ------------------------------------------------------------------------------- */

int tav_http_rewrite_uri_for_proxy_request(
    struct tav_http_message *request, struct tav_http_proxy_user_data *proxy_user_data) {
    int result = -1;
    struct tav_byte_cursor path;
    struct tav_byte_cursor method;
    if (tav_http_message_get_request_path(request, &path) || tav_http_message_get_request_method(request, &method)) {
        return -1;
    }
    struct tav_uri uri;
    if (tav_uri_init_parse(&uri, proxy_user_data->allocator, &path)) {
        return -1;
    }
    bool options_star =
        tav_byte_cursor_eq_c_str_ignore_case(&method, "OPTIONS") && tav_byte_cursor_eq_c_str_ignore_case(&path, "*");
    struct tav_byte_buf full;
    if (tav_byte_buf_init(&full, proxy_user_data->allocator, 64 + proxy_user_data->original_host->len + path.len)) {
        goto done;
    }
    struct tav_byte_cursor host = tav_byte_cursor_from_string(proxy_user_data->original_host);
    char port_text[16] = "";
    /* Port 0 means that no port is written. Otherwise the text is a colon and at most ten digits,
       which fit into 16 bytes together with the terminator. */
    if (proxy_user_data->original_port) {
        snprintf(port_text, sizeof(port_text), ":%u", (unsigned)proxy_user_data->original_port);
    }
    struct tav_byte_cursor scheme = tav_byte_cursor_from_c_str("http://");
    struct tav_byte_cursor port = tav_byte_cursor_from_c_str(port_text);
    struct tav_byte_cursor uri_path = options_star ? (struct tav_byte_cursor){0} : uri.path;
    if (tav_byte_buf_append_dynamic(&full, &scheme) || tav_byte_buf_append_dynamic(&full, &host) ||
        tav_byte_buf_append_dynamic(&full, &port) || tav_byte_buf_append_dynamic(&full, &uri_path)) {
        goto done;
    }
    /* The '?' is not part of uri.query_string, so it is added back, and only when there is a query
       to follow it. */
    if (!options_star && uri.query_string.len > 0) {
        if (tav_byte_buf_append_byte_dynamic(&full, '?') || tav_byte_buf_append_dynamic(&full, &uri.query_string)) {
            goto done;
        }
    }
    if (options_star && full.len > 0 && full.buffer[full.len - 1] == '/') {
        --full.len;
    }
    result = tav_http_message_set_request_path(request, tav_byte_cursor_from_buf(&full));
done:
    tav_byte_buf_clean_up(&full);
    tav_uri_clean_up(&uri);
    return result;
}

/* Registered with tav_http_client_connect_internal for forwarding only. The URI is rewritten
   first, so the strategy's own transform, if it has one, sees the absolute URI. A failure of
   either step returns -1. */
static int s_proxy_http_request_transform(struct tav_http_message *request, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    if (tav_http_rewrite_uri_for_proxy_request(request, proxy_user_data)) {
        return -1;
    }
    const struct tav_http_proxy_negotiator_forwarding_vtable *vtable =
        proxy_user_data->proxy_negotiator->strategy_vtable.forwarding_vtable;
    if (vtable && vtable->forward_request_transform &&
        vtable->forward_request_transform(proxy_user_data->proxy_negotiator, request)) {
        return -1;
    }
    return 0;
}

/* The caller's on_setup gets the result directly, since a forwarding connection needs no further
   step. On error the record ends here; on success it stays until s_on_proxy_connection_shutdown,
   which needs final_connection and the SUCCESS state to report the end. */
static void s_on_forwarding_setup(struct tav_http_connection *connection, int error_code, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    proxy_user_data->original_http_on_setup(connection, error_code, proxy_user_data->original_user_data);
    if (error_code) {
        tav_http_proxy_user_data_destroy(proxy_user_data);
        return;
    }
    proxy_user_data->proxy_connection = connection;
    proxy_user_data->final_connection = connection;
    proxy_user_data->state = TAV_PROXY_STATE_SUCCESS;
}

/* ---- tunnelling ------------------------------------------------------------------------------- */

static void s_tav_http_proxy_user_data_shutdown(struct tav_http_proxy_user_data *user_data);
static int s_create_tunneling_connection(struct tav_http_proxy_user_data *user_data);

/* Reports to whichever setup callbacks are still set and clears them, so a second call for the
   same record does nothing. Once a retry has taken over, the old record has none left and stays
   silent. */
static void s_report_setup_failure(struct tav_http_proxy_user_data *user_data, int error_code) {
    if (user_data->original_http_on_setup) {
        user_data->original_http_on_setup(NULL, error_code, user_data->original_user_data);
        user_data->original_http_on_setup = NULL;
    }
    if (user_data->original_channel_on_setup) {
        user_data->original_channel_on_setup(
            user_data->original_bootstrap, error_code, NULL, user_data->original_user_data);
        user_data->original_channel_on_setup = NULL;
    }
}

/* Last event of a connected attempt, in both modes. After SUCCESS the caller has a connection or a
   channel and hears of its shutdown; in other states setup did not finish, so the same event is
   turned into a setup failure. The record is freed either way. */
static void s_on_proxy_connection_shutdown(struct tav_http_connection *connection, int error_code, void *user_data) {
    (void)connection;
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    if (proxy_user_data->state == TAV_PROXY_STATE_SUCCESS) {
        PROXY_LOGF(
            INFO,
            "(%p) Proxy connection (channel %p) shutting down.",
            (void *)proxy_user_data,
            proxy_user_data->proxy_connection
                ? (void *)tav_http_connection_get_channel(proxy_user_data->proxy_connection)
                : NULL);
        if (proxy_user_data->original_http_on_shutdown) {
            proxy_user_data->original_http_on_shutdown(
                proxy_user_data->final_connection, error_code, proxy_user_data->original_user_data);
        }
        if (proxy_user_data->original_channel_on_shutdown) {
            proxy_user_data->original_channel_on_shutdown(
                proxy_user_data->original_bootstrap,
                error_code,
                proxy_user_data->proxy_connection ? tav_http_connection_get_channel(proxy_user_data->proxy_connection)
                                                  : NULL,
                proxy_user_data->original_user_data);
        }
    } else {
        /* The error of the shutdown itself comes first, then the stored one. The fallback to
           TAV_ERROR_UNKNOWN keeps a failed setup from being reported with code 0, which setup
           callbacks read as success. */
        int error = error_code ? error_code : proxy_user_data->error_code;
        if (!error) {
            error = TAV_ERROR_UNKNOWN;
        }
        /* No warning when a retry has taken the callbacks over, as the outcome for the user is
           still open then. */
        if (proxy_user_data->original_http_on_setup || proxy_user_data->original_channel_on_setup) {
            PROXY_LOGF(
                WARN,
                "(%p) Error %d while connecting to \"%s\" via proxy.",
                (void *)proxy_user_data,
                error,
                tav_string_c_str(proxy_user_data->original_host));
        }
        s_report_setup_failure(proxy_user_data, error);
    }
    tav_http_proxy_user_data_destroy(proxy_user_data);
}

/* Ends an attempt that has not succeeded. With a proxy connection it starts the channel's shutdown
   and leaves reporting and freeing to s_on_proxy_connection_shutdown; without one it does both
   itself. Callers must return without touching the record, which may be gone. */
static void s_tav_http_proxy_user_data_shutdown(struct tav_http_proxy_user_data *user_data) {
    user_data->state = TAV_PROXY_STATE_FAILURE;
    if (user_data->proxy_connection) {
        tav_http_stream_release(user_data->connect_stream);
        user_data->connect_stream = NULL;
        tav_http_message_release(user_data->connect_request);
        user_data->connect_request = NULL;
        /* The reference moves to a local variable, so destroy does not release it a second time
           and nothing here reads the record once the channel shutdown has been requested. */
        struct tav_http_connection *connection = user_data->proxy_connection;
        user_data->proxy_connection = NULL;
        tav_channel_shutdown(
            tav_http_connection_get_channel(connection),
            user_data->error_code ? user_data->error_code : TAV_ERROR_UNKNOWN);
        tav_http_connection_release(connection);
        return;
    }
    s_report_setup_failure(user_data, user_data->error_code ? user_data->error_code : TAV_ERROR_UNKNOWN);
    tav_http_proxy_user_data_destroy(user_data);
}

/* Reached when the tunnel is ready, straight from the CONNECT response or after origin TLS. An
   HTTP caller gets a new connection object placed on the proxy's channel; a raw caller, recognised
   by a NULL original_http_on_setup, gets the channel itself. */
static void s_do_final_proxied_channel_setup(struct tav_http_proxy_user_data *user_data) {
    struct tav_channel *channel = tav_http_connection_get_channel(user_data->proxy_connection);
    if (user_data->original_http_on_setup) {
        /* The caller's HTTP options and ALPN map take effect here; the connection that carried
           CONNECT was made without them. Whether this connection counts as using TLS depends on
           the origin's TLS options, not on the proxy's. */
        struct tav_http_connection *connection = tav_http_connection_new_channel_handler(
            user_data->allocator,
            channel,
            false,
            user_data->original_tls_options != NULL,
            user_data->original_manual_window_management,
            user_data->prior_knowledge_http2,
            user_data->original_initial_window_size,
            user_data->alpn_string_map,
            &user_data->original_http1_options,
            &user_data->original_http2_options,
            user_data->original_user_data);
        if (!connection) {
            int err = tav_last_error();
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_CONNECTION,
                "static: Failed to create the client connection object, error %d (%s).",
                err,
                tav_error_name(err));
            user_data->error_code = err;
            s_tav_http_proxy_user_data_shutdown(user_data);
            return;
        }
        struct tav_byte_cursor version = tav_http_version_to_str(connection->http_version);
        TAV_LOGF_INFO(
            TAV_LS_HTTP_CONNECTION,
            "id=%p: %.*s client connection established.",
            (void *)connection,
            (int)version.len,
            (const char *)version.ptr);
        user_data->final_connection = connection;
        /* State and final_connection are set before the callback runs, so that a shutdown the
           callback sets off is reported as a shutdown and not as a setup failure. */
        user_data->state = TAV_PROXY_STATE_SUCCESS;
        user_data->original_http_on_setup(connection, 0, user_data->original_user_data);
        user_data->original_http_on_setup = NULL;
        if (user_data->original_channel_on_setup) {
            user_data->original_channel_on_setup(
                user_data->original_bootstrap, 0, channel, user_data->original_user_data);
            user_data->original_channel_on_setup = NULL;
        }
        return;
    }
    user_data->state = TAV_PROXY_STATE_SUCCESS;
    if (user_data->original_channel_on_setup) {
        user_data->original_channel_on_setup(user_data->original_bootstrap, 0, channel, user_data->original_user_data);
        user_data->original_channel_on_setup = NULL;
    }
}

/* user_data is the record that s_tunnel_on_complete stored in the TLS options. An error closes the
   proxy connection and becomes the setup error; success leads to the handover. */
static void s_on_origin_server_tls_negotation_result(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, int error_code, void *user_data) {
    (void)handler;
    (void)slot;
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    if (error_code) {
        PROXY_LOGF(
            ERROR,
            "(%p) Proxy connection failed origin server TLS negotiation with error %d(%s)",
            (void *)proxy_user_data,
            error_code,
            tav_error_name(error_code));
        proxy_user_data->error_code = error_code;
        s_tav_http_proxy_user_data_shutdown(proxy_user_data);
        return;
    }
    s_do_final_proxied_channel_setup(proxy_user_data);
}

static int s_make_proxy_connect_request(struct tav_http_proxy_user_data *user_data);

/* Lets the negotiator see the proxy's response headers, those of a refusal included, since its
   retry decision may depend on them. A negotiator without this callback lets them pass. */
static int s_tunnel_on_headers(
    struct tav_http_stream *stream,
    enum tav_http_header_block header_block,
    const struct tav_http_header *header_array,
    size_t num_headers,
    void *user_data) {
    (void)stream;
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    const struct tav_http_proxy_negotiator_tunnelling_vtable *vtable =
        proxy_user_data->proxy_negotiator->strategy_vtable.tunnelling_vtable;
    if (vtable->on_incoming_headers_callback) {
        return vtable->on_incoming_headers_callback(
            proxy_user_data->proxy_negotiator, header_block, header_array, num_headers);
    }
    return 0;
}

static int s_tunnel_on_header_block_done(
    struct tav_http_stream *stream, enum tav_http_header_block header_block, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    /* Informational and trailing blocks do not carry the final status, so only the main block is
       examined. */
    if (header_block != TAV_HTTP_HEADER_BLOCK_MAIN) {
        return 0;
    }
    int status = TAV_HTTP_STATUS_CODE_UNKNOWN;
    if (tav_http_stream_get_incoming_response_status(stream, &status)) {
        return -1;
    }
    proxy_user_data->connect_status_code = status;
    /* Only 200 opens the tunnel. Another status is noted in error_code while the stream goes on,
       so the negotiator can still receive the status and the body before s_tunnel_on_complete
       decides about a retry. */
    if (status != 200) {
        PROXY_LOGF(ERROR, "(%p) Proxy CONNECT request failed with status code %d", (void *)proxy_user_data, status);
        proxy_user_data->error_code = TAV_ERROR_HTTP_PROXY_CONNECT_FAILED;
    }
    const struct tav_http_proxy_negotiator_tunnelling_vtable *vtable =
        proxy_user_data->proxy_negotiator->strategy_vtable.tunnelling_vtable;
    if (vtable->on_status_callback) {
        return vtable->on_status_callback(proxy_user_data->proxy_negotiator, status);
    }
    return 0;
}

static int s_tunnel_on_body(struct tav_http_stream *stream, const struct tav_byte_cursor *data, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    const struct tav_http_proxy_negotiator_tunnelling_vtable *vtable =
        proxy_user_data->proxy_negotiator->strategy_vtable.tunnelling_vtable;
    if (vtable->on_incoming_body_callback &&
        vtable->on_incoming_body_callback(proxy_user_data->proxy_negotiator, data)) {
        return -1;
    }
    /* The caller's manual window setting also applies to the proxy connection, and the caller does
       not see this body. The bytes are given back here; a long error page could otherwise use up
       the window and stall the stream. */
    tav_http_stream_update_window(stream, data->len);
    return 0;
}

static void s_tunnel_on_complete(struct tav_http_stream *stream, int error_code, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    /* A stream that was already released or replaced no longer speaks for this attempt. */
    if (stream != proxy_user_data->connect_stream) {
        return;
    }
    /* error_code may come from the status check although the stream itself ended normally. Both
       cases become CONNECT_FAILED, and only status 407 asks the negotiator for another try. */
    if (error_code || proxy_user_data->error_code) {
        proxy_user_data->error_code = TAV_ERROR_HTTP_PROXY_CONNECT_FAILED;
        if (proxy_user_data->connect_status_code == 407) {
            enum tav_http_proxy_negotiation_retry_directive directive =
                tav_http_proxy_negotiator_get_retry_directive(proxy_user_data->proxy_negotiator);
            if (directive == TAV_PROXY_RETRY_CURRENT_CONNECTION) {
                /* Cleared for the next round, whose completion would otherwise take the old error
                   for a failure of its own. */
                proxy_user_data->error_code = 0;
                proxy_user_data->connect_status_code = TAV_HTTP_STATUS_CODE_UNKNOWN;
                /* Zero means that the negotiator has taken over and the record may already be
                   gone, hence the immediate return. */
                if (s_make_proxy_connect_request(proxy_user_data) == 0) {
                    return;
                }
                proxy_user_data->error_code = tav_last_error();
            } else if (directive == TAV_PROXY_RETRY_NEW_CONNECTION) {
                struct tav_http_proxy_user_data *retry =
                    tav_http_proxy_user_data_new_reset_clone(proxy_user_data->allocator, proxy_user_data);
                /* s_create_tunneling_connection destroys retry itself when it fails, so there is
                   nothing to free here, and the old record keeps its callbacks to report the
                   failure. Once the new attempt has started, the callbacks belong to it; clearing
                   them here keeps the user from hearing of both attempts. */
                if (retry && s_create_tunneling_connection(retry) == 0) {
                    proxy_user_data->original_http_on_setup = NULL;
                    proxy_user_data->original_http_on_shutdown = NULL;
                    proxy_user_data->original_channel_on_setup = NULL;
                    proxy_user_data->original_channel_on_shutdown = NULL;
                    proxy_user_data->error_code = TAV_ERROR_HTTP_PROXY_CONNECT_FAILED_RETRYABLE;
                }
            }
        }
        s_tav_http_proxy_user_data_shutdown(proxy_user_data);
        return;
    }

    PROXY_LOGF(
        INFO,
        "(%p) Proxy connection made successful CONNECT request to \"%s\" via proxy",
        (void *)proxy_user_data,
        tav_string_c_str(proxy_user_data->original_host));
    tav_http_stream_release(proxy_user_data->connect_stream);
    proxy_user_data->connect_stream = NULL;
    tav_http_message_release(proxy_user_data->connect_request);
    proxy_user_data->connect_request = NULL;
    PROXY_LOGF(INFO, "(%p) Beginning TLS negotiation through proxy", (void *)proxy_user_data);

    /* Without origin TLS the tunnel is ready as soon as CONNECT has succeeded. */
    if (!proxy_user_data->original_tls_options) {
        s_do_final_proxied_channel_setup(proxy_user_data);
        return;
    }
    /* These options are the record's own copy, so replacing the callback does not alter what the
       caller passed in. */
    proxy_user_data->original_tls_options->on_negotiation_result = s_on_origin_server_tls_negotation_result;
    proxy_user_data->original_tls_options->user_data = proxy_user_data;
    proxy_user_data->state = TAV_PROXY_STATE_TLS_NEGOTIATION;
    struct tav_channel *channel = tav_http_connection_get_channel(proxy_user_data->proxy_connection);
    struct tav_channel_slot *last = tav_channel_get_first_slot(channel);
    /* Origin TLS has to sit beyond the handlers the channel already has, including those that talk
       to the proxy, so it is attached at the rightmost slot. */
    while (last->adj_right) {
        last = last->adj_right;
    }
    /* Zero means only that the negotiation has begun; its result arrives in
       s_on_origin_server_tls_negotation_result. */
    if (s_vtable->setup_client_tls(last, proxy_user_data->original_tls_options)) {
        int err = tav_last_error();
        PROXY_LOGF(
            ERROR,
            "(%p) Proxy connection failed to start TLS negotiation with error %d(%s)",
            (void *)proxy_user_data,
            err,
            tav_error_name(err));
        proxy_user_data->error_code = err;
        s_tav_http_proxy_user_data_shutdown(proxy_user_data);
    }
}

/* The negotiator calls this instead of s_continue_tunneling_connect when it cannot supply a
   CONNECT request. Its error code becomes the one reported to the user. */
static void s_terminate_tunneling_connect(struct tav_http_message *message, int error_code, void *user_data) {
    (void)message;
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    PROXY_LOGF(
        ERROR,
        "(%p) Tunneling proxy connection failed to create request stream for CONNECT request with error %d(%s)",
        (void *)proxy_user_data,
        error_code,
        tav_error_name(error_code));
    proxy_user_data->error_code = error_code;
    s_tav_http_proxy_user_data_shutdown(proxy_user_data);
}

/* Called by the negotiator once the CONNECT request is ready, which need not be before
   connect_request_transform returns. In a retry on the same connection, the finished stream of the
   previous round is released before its pointer is overwritten. */
static void s_continue_tunneling_connect(struct tav_http_message *message, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    tav_http_stream_release(proxy_user_data->connect_stream);
    proxy_user_data->connect_stream = NULL;
    struct tav_http_make_request_options options = {
        .self_size = sizeof(options),
        .request = message,
        .user_data = proxy_user_data,
        .on_response_headers = s_tunnel_on_headers,
        .on_response_header_block_done = s_tunnel_on_header_block_done,
        .on_response_body = s_tunnel_on_body,
        .on_complete = s_tunnel_on_complete,
    };
    proxy_user_data->connect_stream = tav_http_connection_make_request(proxy_user_data->proxy_connection, &options);
    /* A stream that was made but could not be activated is still held in connect_stream, so the
       shutdown path releases it. */
    if (!proxy_user_data->connect_stream || tav_http_stream_activate(proxy_user_data->connect_stream)) {
        proxy_user_data->error_code = tav_last_error();
        s_tav_http_proxy_user_data_shutdown(proxy_user_data);
    }
}

/* Starts one round of CONNECT, on a new connection and again for a retry on the same one. After 0
   the negotiator has control and may already have continued or terminated, so the caller must not
   use the record; after -1 the record is still valid and the caller has to shut it down. */
static int s_make_proxy_connect_request(struct tav_http_proxy_user_data *user_data) {
    /* The request built below is an HTTP/1.1 CONNECT, so a proxy connection that settled on
       another version is refused. */
    if (tav_http_connection_get_version(user_data->proxy_connection) != TAV_HTTP_VERSION_1_1) {
        return tav_raise_error(TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL);
    }
    tav_http_message_release(user_data->connect_request);
    user_data->connect_request = tav_http_message_new_request(user_data->allocator);
    if (!user_data->connect_request) {
        goto error;
    }
    char target[TAV_ADDRESS_MAX_LEN + 300];
    /* CONNECT names the origin as host and port, for example "example.com:443", and the same text
       serves as the Host value. snprintf returns the length it wanted to write, so a result of
       sizeof(target) or more means the text was cut, and a shortened name could lead to the wrong
       place. */
    int written = snprintf(
        target,
        sizeof(target),
        "%s:%u",
        tav_string_c_str(user_data->original_host),
        (unsigned)user_data->original_port);
    if (written < 0 || (size_t)written >= sizeof(target)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        goto error;
    }
    struct tav_byte_cursor target_cursor = tav_byte_cursor_from_c_str(target);
    struct tav_http_header host = {.name = tav_byte_cursor_from_c_str("Host"), .value = target_cursor};
    struct tav_http_header keep_alive = {
        .name = tav_byte_cursor_from_c_str("Proxy-Connection"), .value = tav_byte_cursor_from_c_str("Keep-Alive")};
    if (tav_http_message_set_request_method(user_data->connect_request, tav_http_method_connect) ||
        tav_http_message_set_request_path(user_data->connect_request, target_cursor) ||
        tav_http_message_add_header(user_data->connect_request, host) ||
        tav_http_message_add_header(user_data->connect_request, keep_alive)) {
        goto error;
    }
    user_data->proxy_negotiator->strategy_vtable.tunnelling_vtable->connect_request_transform(
        user_data->proxy_negotiator,
        user_data->connect_request,
        s_terminate_tunneling_connect,
        s_continue_tunneling_connect,
        user_data);
    return 0;

error : {
    int err = tav_last_error();
    PROXY_LOGF(
        ERROR,
        "(%p) TLS proxy connection failed to build CONNECT request with error %d(%s)",
        (void *)user_data,
        err,
        tav_error_name(err));
    return -1;
}
}

/* After a failed connect proxy_connection is still NULL, so the shutdown helper reports and frees
   at once. From the assignment below on, a failure has to close the channel first. */
static void s_on_tunneling_setup(struct tav_http_connection *connection, int error_code, void *user_data) {
    struct tav_http_proxy_user_data *proxy_user_data = user_data;
    proxy_user_data->error_code = error_code;
    if (error_code) {
        s_tav_http_proxy_user_data_shutdown(proxy_user_data);
        return;
    }
    PROXY_LOGF(INFO, "(%p) Making CONNECT request to proxy", (void *)proxy_user_data);
    proxy_user_data->proxy_connection = connection;
    proxy_user_data->state = TAV_PROXY_STATE_HTTP_CONNECT;
    if (s_make_proxy_connect_request(proxy_user_data)) {
        proxy_user_data->error_code = tav_last_error();
        s_tav_http_proxy_user_data_shutdown(proxy_user_data);
    }
}

/* Connects to the proxy, not to the origin: host, port and TLS options come from proxy_config,
   while the origin's are held back for CONNECT and the TLS step. Takes over user_data, which is
   destroyed here on failure without calling the user's callbacks, so callers must not touch it
   after -1. */
static int s_create_tunneling_connection(struct tav_http_proxy_user_data *user_data) {
    struct tav_http_client_connection_options options = {
        .self_size = sizeof(options),
        .allocator = user_data->allocator,
        .bootstrap = user_data->original_bootstrap,
        .host_name = tav_byte_cursor_from_buf(&user_data->proxy_config->host),
        .port = user_data->proxy_config->port,
        .socket_options = &user_data->original_socket_options,
        .tls_options = user_data->proxy_config->tls_options,
        .manual_window_management = user_data->original_manual_window_management,
        .initial_window_size = user_data->original_initial_window_size,
        .user_data = user_data,
        .on_setup = s_on_tunneling_setup,
        .on_shutdown = s_on_proxy_connection_shutdown,
        .requested_event_loop = user_data->requested_event_loop,
        .host_resolution_config = user_data->host_resolution_config,
    };
    if (tav_http_client_connect_internal(&options, NULL)) {
        /* Saved because destroying the record may change the last error, which is then raised
           again for the caller. */
        int err = tav_last_error();
        PROXY_LOGF(
            ERROR,
            "(STATIC) Proxy tunnel connection failed client connect with error %d(%s)",
            err,
            tav_error_name(err));
        tav_http_proxy_user_data_destroy(user_data);
        return tav_raise_error(err);
    }
    return 0;
}

/* ---- choosing the mode ------------------------------------------------------------------------ */

static int s_connect_proxy(const struct tav_http_client_connection_options *options) {
    if (tav_http_options_validate_proxy_configuration(options)) {
        return -1;
    }
    /* The validation above looks at the stated type only, so LEGACY can still be present and is
       settled here. */
    enum tav_http_proxy_connection_type type =
        s_resolve_type(options->proxy_options->connection_type, options->tls_options != NULL);
    struct tav_byte_cursor proxy_host = options->proxy_options->host;
    if (type == TAV_PROXY_CONNECTION_TUNNEL) {
        PROXY_LOGF(
            INFO,
            "(STATIC) Connecting to \"%.*s\" through a tunnel via proxy \"%.*s\"",
            (int)options->host_name.len,
            (const char *)options->host_name.ptr,
            (int)proxy_host.len,
            (const char *)proxy_host.ptr);
        struct tav_http_proxy_user_data *user_data =
            tav_http_proxy_user_data_new(options->allocator, options, NULL, NULL);
        if (!user_data) {
            int err = tav_last_error();
            PROXY_LOGF(
                ERROR,
                "(STATIC) Proxy connection failed to create user data with error %d(%s)",
                err,
                tav_error_name(err));
            return -1;
        }
        return s_create_tunneling_connection(user_data);
    }
    if (type != TAV_PROXY_CONNECTION_FORWARD) {
        return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
    }
    PROXY_LOGF(
        INFO,
        "(STATIC) Connecting to \"%.*s\" via proxy \"%.*s\"",
        (int)options->host_name.len,
        (const char *)options->host_name.ptr,
        (int)proxy_host.len,
        (const char *)proxy_host.ptr);
    struct tav_http_proxy_user_data *user_data = tav_http_proxy_user_data_new(options->allocator, options, NULL, NULL);
    if (!user_data) {
        int err = tav_last_error();
        PROXY_LOGF(
            ERROR, "(STATIC) Proxy connection failed to create user data with error %d(%s)", err, tav_error_name(err));
        return -1;
    }
    /* The caller's options turned towards the proxy: its address and TLS replace the origin's, and
       both proxy settings are cleared so that this connection is itself a direct one. The origin's
       address survives in user_data, where the URI rewriting reads it. */
    struct tav_http_client_connection_options proxy_options = *options;
    proxy_options.host_name = proxy_host;
    proxy_options.port = options->proxy_options->port;
    proxy_options.tls_options = options->proxy_options->tls_options;
    proxy_options.proxy_options = NULL;
    proxy_options.proxy_ev_settings = NULL;
    proxy_options.user_data = user_data;
    proxy_options.on_setup = s_on_forwarding_setup;
    proxy_options.on_shutdown = s_on_proxy_connection_shutdown;
    if (tav_http_client_connect_internal(&proxy_options, s_proxy_http_request_transform)) {
        int err = tav_last_error();
        PROXY_LOGF(
            ERROR, "(STATIC) Proxy http connection failed client connect with error %d(%s)", err, tav_error_name(err));
        tav_http_proxy_user_data_destroy(user_data);
        return tav_raise_error(err);
    }
    return 0;
}

/* An explicit true value only: "1", "true" or "yes" in any case. */
static bool s_is_explicit_true(const struct tav_string *value) {
    return value && (tav_string_eq_c_str(value, "1") || tav_string_eq_c_str_ignore_case(value, "true") ||
                     tav_string_eq_c_str_ignore_case(value, "yes"));
}

/* An unset and an empty variable both give NULL, so an empty "https_proxy" does not stop the
   search from going on to "HTTPS_PROXY". The caller owns the returned string. */
static struct tav_string *s_read_env(struct tav_allocator *allocator, const char *name) {
    struct tav_string *variable = tav_string_new_from_c_str(allocator, name);
    struct tav_string *value = NULL;
    if (variable) {
        tav_get_environment_value(allocator, variable, &value);
        tav_string_destroy(variable);
    }
    if (value && value->len == 0) {
        tav_string_destroy(value);
        value = NULL;
    }
    return value;
}

/* The variable is chosen by whether the origin uses TLS, not by the proxy's own scheme, and the
   lower-case name is tried first. With neither set, the connection is made without a proxy. */
static int s_connect_via_environment(const struct tav_http_client_connection_options *options) {
    struct tav_allocator *allocator = options->allocator;
    const bool is_tls = options->tls_options != NULL;
    const char *names[2] = {is_tls ? "https_proxy" : "http_proxy", is_tls ? "HTTPS_PROXY" : "HTTP_PROXY"};
    struct tav_string *proxy_value = NULL;
    const char *found_name = NULL;
    for (int i = 0; i < 2 && !proxy_value; ++i) {
        proxy_value = s_read_env(allocator, names[i]);
        found_name = names[i];
    }
    if (!proxy_value) {
        return tav_http_client_connect_internal(options, NULL);
    }

    int result = -1;
    struct tav_uri uri;
    struct tav_byte_cursor value_cursor = tav_byte_cursor_from_string(proxy_value);
    if (tav_uri_init_parse(&uri, allocator, &value_cursor)) {
        PROXY_LOGF(ERROR, "Could not parse found proxy URI.");
        /* The value may contain a password, so it is wiped as well as freed on this path too. */
        tav_string_destroy_secure(proxy_value);
        return -1;
    }
    const bool proxy_https = tav_byte_cursor_eq_c_str_ignore_case(&uri.scheme, "https");
    uint16_t port = uri.port ? uri.port : (proxy_https ? 443 : 80);
    /* The value may hold credentials: only scheme, host and port go to the log. */
    PROXY_LOGF(
        DEBUG,
        "%s environment found, %.*s://%.*s:%u",
        found_name,
        (int)uri.scheme.len,
        (const char *)uri.scheme.ptr,
        (int)uri.host_name.len,
        (const char *)uri.host_name.ptr,
        (unsigned)port);

    struct tav_http_proxy_options proxy_options = {
        .connection_type = s_resolve_type(options->proxy_ev_settings->connection_type, is_tls),
        .host = uri.host_name,
        .port = port,
    };
    struct tav_tls_ctx *tls_ctx = NULL;
    struct tav_tls_connection_options default_tls_options;
    bool default_tls_options_made = false;
    if (proxy_https) {
        if (options->proxy_ev_settings->tls_options) {
            proxy_options.tls_options = options->proxy_ev_settings->tls_options;
        } else {
            /* The proxy wants TLS but no options were given for it, so a client context with
               default settings is made for this connect only. */
            struct tav_tls_ctx_options ctx_options;
            tav_tls_ctx_options_init_default_client(&ctx_options, allocator);
            struct tav_string *no_verify = s_read_env(allocator, "TAV_PROXY_NO_VERIFY_PEER");
            /* Concerns the proxy's certificate in this default context only; the origin's TLS
               options and those given in proxy_ev_settings are not changed. Values such as "0" or
               "on" do not count as true and leave the default as it is. */
            if (s_is_explicit_true(no_verify)) {
                PROXY_LOGF(
                    WARN,
                    "TAV_PROXY_NO_VERIFY_PEER is set: the certificate of proxy \"%.*s\" is not verified.",
                    (int)uri.host_name.len,
                    (const char *)uri.host_name.ptr);
                tav_tls_ctx_options_set_verify_peer(&ctx_options, false);
            }
            tav_string_destroy(no_verify);
            tls_ctx = tav_tls_client_ctx_new(allocator, &ctx_options);
            tav_tls_ctx_options_clean_up(&ctx_options);
            if (!tls_ctx) {
                PROXY_LOGF(ERROR, "Failed to create default TLS context.");
                goto done;
            }
            tav_tls_connection_options_init_from_ctx(&default_tls_options, tls_ctx);
            default_tls_options_made = true;
            /* The server name is the proxy's host and not the origin's, since this handshake ends
               at the proxy. */
            if (tav_tls_connection_options_set_server_name(&default_tls_options, allocator, &uri.host_name)) {
                PROXY_LOGF(ERROR, "Failed set server name for TLS connection options.");
                goto done;
            }
            proxy_options.tls_options = &default_tls_options;
        }
    }
    /* Basic auth is chosen only when the URI has a password; a user name alone is not used. */
    if (uri.password.len > 0) {
        proxy_options.auth_type = TAV_PROXY_AUTH_BASIC;
        proxy_options.auth_username = uri.user;
        proxy_options.auth_password = uri.password;
    }
    struct tav_http_client_connection_options with_proxy = *options;
    with_proxy.proxy_options = &proxy_options;
    /* The config built inside copies the host and the TLS options, but until the call returns it
       reads them through these locals and the parsed URI. The clean-up therefore has to come after
       it, on success as well. */
    result = s_connect_proxy(&with_proxy);

done:
    if (default_tls_options_made) {
        tav_tls_connection_options_clean_up(&default_tls_options);
    }
    tav_tls_ctx_release(tls_ctx);
    /* Both the parsed URI's text and the environment string may hold the password, so both are
       wiped. */
    tav_byte_buf_clean_up_secure(&uri.uri_str);
    tav_string_destroy_secure(proxy_value);
    return result;
}

/* Explicit proxy_options win over the environment. Options with neither are an error and not a
   direct connection; that happens only when the environment lookup is enabled and finds nothing. */
int tav_http_client_connect_via_proxy(const struct tav_http_client_connection_options *options) {
    if (!options) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (options->proxy_options) {
        return s_connect_proxy(options);
    }
    if (options->proxy_ev_settings && options->proxy_ev_settings->env_var_type == TAV_PROXY_ENV_ENABLE) {
        return s_connect_via_environment(options);
    }
    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
}

/* ---- raw channels ----------------------------------------------------------------------------- */

struct s_raw_channel_wrapper {
    /* Stands between the user's channel callbacks and the tunnel code, which hands it back as user
       data. It is freed once: after a failed setup, after the shutdown, or by
       tav_http_proxy_new_socket_channel when the attempt could not be started. */
    struct tav_allocator *allocator;
    struct tav_client_bootstrap *bootstrap;
    tav_client_bootstrap_on_channel_event_fn *on_setup;
    tav_client_bootstrap_on_channel_event_fn *on_shutdown;
    void *user_data;
};

static void s_raw_wrapper_destroy(struct s_raw_channel_wrapper *wrapper) {
    tav_client_bootstrap_release(wrapper->bootstrap);
    tav_mem_release(wrapper->allocator, wrapper);
}

static void
s_raw_on_setup(struct tav_client_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data) {
    (void)bootstrap;
    struct s_raw_channel_wrapper *wrapper = user_data;
    /* Called without a test, so a setup callback is required; the shutdown callback may be NULL. */
    wrapper->on_setup(wrapper->bootstrap, error_code, channel, wrapper->user_data);
    /* The tunnel code reports a failed attempt through setup alone, with no shutdown callback to
       follow, so the wrapper ends here. */
    if (error_code) {
        s_raw_wrapper_destroy(wrapper);
    }
}

static void s_raw_on_shutdown(
    struct tav_client_bootstrap *bootstrap, int error_code, struct tav_channel *channel, void *user_data) {
    (void)bootstrap;
    struct s_raw_channel_wrapper *wrapper = user_data;
    if (wrapper->on_shutdown) {
        wrapper->on_shutdown(wrapper->bootstrap, error_code, channel, wrapper->user_data);
    }
    s_raw_wrapper_destroy(wrapper);
}

int tav_http_proxy_new_socket_channel(
    struct tav_socket_channel_bootstrap_options *channel_options, const struct tav_http_proxy_options *proxy_options) {
    /* TUNNEL has to be stated outright; LEGACY is not resolved here, even though the TLS required
       below would turn it into a tunnel. */
    if (!channel_options || !proxy_options || proxy_options->connection_type != TAV_PROXY_CONNECTION_TUNNEL) {
        PROXY_LOGF(
            ERROR, "Creating a raw protocol channel through an http proxy requires a tunneling proxy configuration");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!channel_options->tls_options) {
        PROXY_LOGF(ERROR, "Creating a raw protocol channel through an http proxy requires tls to the endpoint");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_allocator *allocator = channel_options->bootstrap->allocator;
    struct s_raw_channel_wrapper *wrapper = tav_mem_calloc(allocator, 1, sizeof(struct s_raw_channel_wrapper));
    if (!wrapper) {
        return -1;
    }
    wrapper->allocator = allocator;
    /* This reference belongs to the wrapper, whose callbacks pass the bootstrap on to the user;
       the attempt record acquires one of its own. */
    wrapper->bootstrap = tav_client_bootstrap_acquire(channel_options->bootstrap);
    wrapper->on_setup = channel_options->setup_callback;
    wrapper->on_shutdown = channel_options->shutdown_callback;
    wrapper->user_data = channel_options->user_data;

    /* on_setup and on_shutdown stay NULL, which makes s_do_final_proxied_channel_setup pass on the
       channel instead of building an HTTP connection. The wrapper is the user data that both raw
       callbacks receive. */
    struct tav_http_client_connection_options options = {
        .self_size = sizeof(options),
        .allocator = allocator,
        .bootstrap = channel_options->bootstrap,
        .host_name = tav_byte_cursor_from_c_str(channel_options->host_name),
        .port = channel_options->port,
        .socket_options = channel_options->socket_options,
        .tls_options = channel_options->tls_options,
        .proxy_options = proxy_options,
        .initial_window_size = SIZE_MAX,
        .user_data = wrapper,
        .requested_event_loop = channel_options->requested_event_loop,
        .host_resolution_config = channel_options->host_resolution_override_config,
    };
    struct tav_http_proxy_user_data *user_data =
        tav_http_proxy_user_data_new(allocator, &options, s_raw_on_setup, s_raw_on_shutdown);
    if (!user_data) {
        s_raw_wrapper_destroy(wrapper);
        return -1;
    }
    /* The record is already destroyed when this fails, but it does not own the wrapper, so the
       wrapper is what remains to be freed here. */
    if (s_create_tunneling_connection(user_data)) {
        s_raw_wrapper_destroy(wrapper);
        return -1;
    }
    return 0;
}
