#ifndef TAV_HTTP_CONNECTION_MANAGER_H
#define TAV_HTTP_CONNECTION_MANAGER_H
/*
 * A pool of client connections to one host and port. Acquisitions are served by idle connections
 * first (the most recently returned first), then by new connections up to `max_connections`; idle
 * connections are culled after `max_connection_idle_in_milliseconds` and dropped when they close.
 * The last release fails the waiting acquisitions and shuts the pool down; the shutdown callback
 * runs once every vended connection has come back and every open connection has closed.
 *
 * Any thread may call every operation; callbacks never run under the manager's lock. A successful
 * acquisition is delivered on the connection's own event-loop thread.
 */
#include <tav/http/connection.h>
#include <tav/http/connection_monitor.h>
#include <tav/http/proxy.h>

TAV_EXTERN_C_BEGIN

struct tav_http_connection_manager;

typedef void(tav_http_connection_manager_on_connection_setup_fn)(
    struct tav_http_connection *connection, int error_code, void *user_data);
typedef void(tav_http_connection_manager_shutdown_complete_fn)(void *user_data);

struct tav_http_connection_manager_options {
    struct tav_client_bootstrap *bootstrap;
    size_t initial_window_size;
    const struct tav_socket_options *socket_options;
    const struct tav_tls_connection_options *tls_connection_options;
    bool http2_prior_knowledge;
    const struct tav_http_connection_monitoring_options *monitoring_options;
    struct tav_byte_cursor host;
    uint32_t port;
    const struct tav_http2_setting *initial_settings_array;
    size_t num_initial_settings;
    size_t max_closed_streams;
    bool http2_conn_manual_window_management;
    const struct tav_http_proxy_options *proxy_options;
    const struct tav_http_proxy_env_var_settings *proxy_ev_settings;
    size_t max_connections;
    void *shutdown_complete_user_data;
    tav_http_connection_manager_shutdown_complete_fn *shutdown_complete_callback;
    bool enable_read_back_pressure;
    uint64_t max_connection_idle_in_milliseconds;
};

struct tav_http_connection_manager_metrics {
    size_t idle_connection_count;
    size_t pending_acquisition_count;
    size_t vended_connection_count;
};

/* Outside functions the manager uses; tests replace them. */
struct tav_http_connection_manager_system_vtable {
    int (*create_connection)(const struct tav_http_client_connection_options *options);
    void (*close_connection)(struct tav_http_connection *connection);
    void (*release_connection)(struct tav_http_connection *connection);
    bool (*is_connection_available)(const struct tav_http_connection *connection);
    int (*get_monotonic_time)(uint64_t *out_time);
    bool (*is_callers_thread)(struct tav_channel *channel);
    struct tav_channel *(*connection_get_channel)(struct tav_http_connection *connection);
    enum tav_http_version (*connection_get_version)(const struct tav_http_connection *connection);
};

extern const struct tav_http_connection_manager_system_vtable *g_tav_http_connection_manager_default_system_vtable_ptr;

bool tav_http_connection_manager_system_vtable_is_valid(const struct tav_http_connection_manager_system_vtable *table);
void tav_http_connection_manager_set_system_vtable(
    struct tav_http_connection_manager *manager, const struct tav_http_connection_manager_system_vtable *system_vtable);

/* Null with TAV_ERROR_INVALID_ARGUMENT for missing socket options, max_connections 0, or TLS with
 * prior knowledge. */
struct tav_http_connection_manager *tav_http_connection_manager_new(
    struct tav_allocator *allocator, const struct tav_http_connection_manager_options *options);
void tav_http_connection_manager_acquire(struct tav_http_connection_manager *manager);
void tav_http_connection_manager_release(struct tav_http_connection_manager *manager);
/* The callback runs exactly once, with a connection or an error. */
void tav_http_connection_manager_acquire_connection(
    struct tav_http_connection_manager *manager,
    tav_http_connection_manager_on_connection_setup_fn *callback,
    void *user_data);
/* TAV_ERROR_HTTP_CONNECTION_MANAGER_VENDED_CONNECTION_UNDERFLOW when nothing was vended. */
int tav_http_connection_manager_release_connection(
    struct tav_http_connection_manager *manager, struct tav_http_connection *connection);
/* Idle, pending and vended counts. */
void tav_http_connection_manager_fetch_metrics(
    const struct tav_http_connection_manager *manager, struct tav_http_connection_manager_metrics *out_metrics);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_CONNECTION_MANAGER_H */
