#ifndef TAV_HTTP_PROXY_H
#define TAV_HTTP_PROXY_H
/*
 * HTTP proxies: options, owned configurations, environment settings, the raw-channel tunnel, and the
 * authentication strategies with their per-attempt negotiators.
 *
 * Forwarding sends every request of a plain-HTTP origin to the proxy with an absolute URI;
 * tunnelling opens a CONNECT tunnel (then TLS to the origin inside it). Strategies are immutable and
 * shared through atomic reference counts; a negotiator serves one connection attempt (and its
 * retries) on that connection's event-loop thread.
 *
 * Proxy URLs are logged without their user information; credentials are never logged.
 */
#include <tav/http/connection.h>

TAV_EXTERN_C_BEGIN

struct tav_http_proxy_strategy;
struct tav_http_proxy_negotiator;
struct tav_http_connection_manager_options;
struct tav_string;

enum tav_http_proxy_connection_type {
    /* Tunnel when the origin uses TLS, else forward. */
    TAV_PROXY_CONNECTION_LEGACY = 0,
    TAV_PROXY_CONNECTION_FORWARD = 1,
    TAV_PROXY_CONNECTION_TUNNEL = 2,
};

enum tav_http_proxy_auth_type {
    TAV_PROXY_AUTH_NONE = 0,
    TAV_PROXY_AUTH_BASIC = 1,
};

enum tav_http_proxy_env_var_type {
    TAV_PROXY_ENV_DISABLE = 0,
    TAV_PROXY_ENV_ENABLE = 1,
};

struct tav_http_proxy_options {
    enum tav_http_proxy_connection_type connection_type;
    struct tav_byte_cursor host;
    uint32_t port;
    /* TLS to the proxy itself; null for cleartext. */
    const struct tav_tls_connection_options *tls_options;
    /* Takes precedence over auth_type. */
    struct tav_http_proxy_strategy *proxy_strategy;
    enum tav_http_proxy_auth_type auth_type;
    struct tav_byte_cursor auth_username;
    struct tav_byte_cursor auth_password;
};

struct tav_http_proxy_env_var_settings {
    enum tav_http_proxy_env_var_type env_var_type;
    enum tav_http_proxy_connection_type connection_type;
    /* TLS to a proxy found in the environment; null: a default context (see the environment rules). */
    const struct tav_tls_connection_options *tls_options;
};

/* An owned copy of proxy settings. */
struct tav_http_proxy_config {
    struct tav_allocator *allocator;
    enum tav_http_proxy_connection_type connection_type;
    struct tav_byte_buf host;
    uint16_t port;
    struct tav_tls_connection_options *tls_options;
    /* One reference; never null. */
    struct tav_http_proxy_strategy *proxy_strategy;
};

/* Same contract as tav_http_client_connect, through the proxy of the options (or of the environment). */
int tav_http_client_connect_via_proxy(const struct tav_http_client_connection_options *options);
/* A raw channel to the origin through a tunnelling proxy (TLS to the origin required). */
int tav_http_proxy_new_socket_channel(
    struct tav_socket_channel_bootstrap_options *channel_options, const struct tav_http_proxy_options *proxy_options);
int tav_http_options_validate_proxy_configuration(const struct tav_http_client_connection_options *options);

struct tav_http_proxy_config *tav_http_proxy_config_new_from_connection_options(
    struct tav_allocator *allocator, const struct tav_http_client_connection_options *options);
struct tav_http_proxy_config *tav_http_proxy_config_new_from_manager_options(
    struct tav_allocator *allocator, const struct tav_http_connection_manager_options *options);
struct tav_http_proxy_config *tav_http_proxy_config_new_tunneling_from_proxy_options(
    struct tav_allocator *allocator, const struct tav_http_proxy_options *options);
struct tav_http_proxy_config *tav_http_proxy_config_new_from_proxy_options(
    struct tav_allocator *allocator, const struct tav_http_proxy_options *options);
struct tav_http_proxy_config *tav_http_proxy_config_new_from_proxy_options_with_tls_info(
    struct tav_allocator *allocator, const struct tav_http_proxy_options *proxy_options, bool is_tls_connection);
struct tav_http_proxy_config *
tav_http_proxy_config_new_clone(struct tav_allocator *allocator, const struct tav_http_proxy_config *proxy_config);
void tav_http_proxy_config_destroy(struct tav_http_proxy_config *config);
/* Fills type, host (over the config's buffer), port, TLS options and strategy. */
void tav_http_proxy_options_init_from_config(
    struct tav_http_proxy_options *options, const struct tav_http_proxy_config *config);

/* ---- strategies and negotiators ---- */

enum tav_http_proxy_negotiation_retry_directive {
    TAV_PROXY_RETRY_STOP = 0,
    TAV_PROXY_RETRY_NEW_CONNECTION = 1,
    TAV_PROXY_RETRY_CURRENT_CONNECTION = 2,
};

typedef void(tav_http_proxy_negotiation_terminate_fn)(
    struct tav_http_message *message, int error_code, void *internal_proxy_user_data);
typedef void(tav_http_proxy_negotiation_http_request_forward_fn)(
    struct tav_http_message *message, void *internal_proxy_user_data);

struct tav_http_proxy_negotiator_forwarding_vtable {
    /* Changes one outgoing request; 0 or -1. */
    int (*forward_request_transform)(
        struct tav_http_proxy_negotiator *proxy_negotiator, struct tav_http_message *message);
};

struct tav_http_proxy_negotiator_tunnelling_vtable {
    /* Changes the CONNECT request, then calls exactly one of the two callbacks. */
    void (*connect_request_transform)(
        struct tav_http_proxy_negotiator *proxy_negotiator,
        struct tav_http_message *message,
        tav_http_proxy_negotiation_terminate_fn *negotiation_termination_callback,
        tav_http_proxy_negotiation_http_request_forward_fn *negotiation_http_request_forward_callback,
        void *internal_proxy_user_data);
    /* Optional: the proxy's answer, piece by piece. */
    int (*on_incoming_headers_callback)(
        struct tav_http_proxy_negotiator *proxy_negotiator,
        enum tav_http_header_block header_block,
        const struct tav_http_header *header_array,
        size_t num_headers);
    int (*on_status_callback)(struct tav_http_proxy_negotiator *proxy_negotiator, int status_code);
    int (*on_incoming_body_callback)(
        struct tav_http_proxy_negotiator *proxy_negotiator, const struct tav_byte_cursor *data);
    /* Optional: where a refused CONNECT may be retried. */
    enum tav_http_proxy_negotiation_retry_directive (*get_retry_directive)(
        struct tav_http_proxy_negotiator *proxy_negotiator);
};

struct tav_http_proxy_negotiator {
    struct tav_ref_count ref_count;
    void *impl;
    union {
        const struct tav_http_proxy_negotiator_forwarding_vtable *forwarding_vtable;
        const struct tav_http_proxy_negotiator_tunnelling_vtable *tunnelling_vtable;
    } strategy_vtable;
};

struct tav_http_proxy_strategy_vtable {
    struct tav_http_proxy_negotiator *(*create_negotiator)(
        struct tav_http_proxy_strategy *proxy_strategy, struct tav_allocator *allocator);
};

struct tav_http_proxy_strategy {
    struct tav_ref_count ref_count;
    const struct tav_http_proxy_strategy_vtable *vtable;
    void *impl;
    enum tav_http_proxy_connection_type proxy_connection_type;
};

struct tav_http_proxy_strategy_basic_auth_options {
    enum tav_http_proxy_connection_type proxy_connection_type;
    struct tav_byte_cursor user_name;
    struct tav_byte_cursor password;
};

typedef struct tav_string *(tav_http_proxy_negotiation_get_token_sync_fn)(void *user_data, int *out_error_code);
typedef struct tav_string *(
    tav_http_proxy_negotiation_get_challenge_token_sync_fn)(void *user_data, const struct tav_byte_cursor *challenge_context, int *out_error_code);

struct tav_http_proxy_strategy_tunneling_kerberos_options {
    tav_http_proxy_negotiation_get_token_sync_fn *get_token;
    void *get_token_user_data;
};

struct tav_http_proxy_strategy_tunneling_ntlm_options {
    tav_http_proxy_negotiation_get_token_sync_fn *get_token;
    tav_http_proxy_negotiation_get_challenge_token_sync_fn *get_challenge_token;
    void *get_challenge_token_user_data;
};

struct tav_http_proxy_strategy_tunneling_sequence_options {
    struct tav_http_proxy_strategy **strategies;
    uint32_t strategy_count;
};

struct tav_http_proxy_strategy_tunneling_adaptive_options {
    struct tav_http_proxy_strategy_tunneling_kerberos_options *kerberos_options;
    struct tav_http_proxy_strategy_tunneling_ntlm_options *ntlm_options;
};

struct tav_http_proxy_strategy *tav_http_proxy_strategy_acquire(struct tav_http_proxy_strategy *proxy_strategy);
void tav_http_proxy_strategy_release(struct tav_http_proxy_strategy *proxy_strategy);
struct tav_http_proxy_negotiator *tav_http_proxy_negotiator_acquire(struct tav_http_proxy_negotiator *proxy_negotiator);
void tav_http_proxy_negotiator_release(struct tav_http_proxy_negotiator *proxy_negotiator);
struct tav_http_proxy_negotiator *
tav_http_proxy_strategy_create_negotiator(struct tav_http_proxy_strategy *strategy, struct tav_allocator *allocator);
enum tav_http_proxy_negotiation_retry_directive
tav_http_proxy_negotiator_get_retry_directive(struct tav_http_proxy_negotiator *proxy_negotiator);

struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_basic_auth(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_basic_auth_options *config);
struct tav_http_proxy_strategy *
tav_http_proxy_strategy_new_tunneling_one_time_identity(struct tav_allocator *allocator);
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_forwarding_identity(struct tav_allocator *allocator);
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_kerberos(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_kerberos_options *config);
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_ntlm_credential(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_ntlm_options *config);
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_ntlm(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_ntlm_options *config);
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_sequence(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_sequence_options *config);
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_adaptive(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_adaptive_options *config);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_PROXY_H */
