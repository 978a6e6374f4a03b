#ifndef TAV_AUTH_CREDENTIALS_HTTP_H
#define TAV_AUTH_CREDENTIALS_HTTP_H
/*
 * The HTTP seam of the credentials providers that talk to a service (instance metadata, containers,
 * X.509, token service, identity pool): a table of the few HTTP operations they need, in the shape of a
 * pooled client connection (a client per endpoint, one request at a time per call, status and body
 * back).
 *
 * The default table, g_tav_credentials_provider_http_function_table, runs over the runtime's HTTP/1.1
 * connection manager (one manager per client); a caller (or a test) may pass its own table in the
 * provider options instead.
 *
 * Threads: make_request may be called from any thread; on_response runs exactly once per accepted
 * request, on whatever thread the table completes on (possibly before make_request returns).
 */
#include <tav/auth/auth.h>
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

struct tav_tls_connection_options;
struct tav_client_bootstrap;
struct tav_http_proxy_options;

struct tav_credentials_http_header {
    struct tav_byte_cursor name;
    struct tav_byte_cursor value;
};

typedef void(tav_credentials_http_client_shutdown_fn)(void *user_data);

/* Where and how a client connects; what the client keeps is copied. */
struct tav_credentials_http_client_options {
    struct tav_client_bootstrap *bootstrap;
    struct tav_byte_cursor host;
    uint16_t port;
    /* None: plain HTTP. */
    const struct tav_tls_connection_options *tls_options;
    /* None: straight to the host. */
    const struct tav_http_proxy_options *proxy_options;
    bool ipv6;
    uint32_t connect_timeout_ms;
    size_t initial_window_size;
    size_t max_connections;
    /* Called once the client has shut down after its release (never for a creation that failed). */
    tav_credentials_http_client_shutdown_fn *shutdown_callback;
    void *shutdown_user_data;
};

struct tav_credentials_http_request {
    struct tav_byte_cursor method;
    struct tav_byte_cursor path;
    const struct tav_credentials_http_header *headers;
    size_t header_count;
    struct tav_byte_cursor body;
    /* 0: none. */
    uint32_t first_byte_timeout_ms;
    /* Largest body accepted; a longer one ends the request with TAV_ERROR_SHORT_BUFFER. 0: no limit. */
    size_t response_limit;
};

/* status 0 when no response arrived; the body is lent for the call; error_code 0 or the transfer error. */
typedef void(tav_credentials_http_on_response_fn)(
    int status, struct tav_byte_cursor body, int error_code, void *user_data);

struct tav_credentials_provider_http_function_table {
    /* A client for one endpoint, or none with an error raised. */
    void *(*client_new)(struct tav_allocator *allocator, const struct tav_credentials_http_client_options *options);
    /* Drops the caller's client; the shutdown callback follows once requests in flight have ended. */
    void (*client_release)(void *client);
    /* 0 when on_response will run exactly once, -1 (error raised) when it will not. */
    int (*make_request)(
        void *client,
        const struct tav_credentials_http_request *request,
        tav_credentials_http_on_response_fn *on_response,
        void *user_data);
    /* High-resolution clock, nanoseconds. */
    int (*high_res_clock)(uint64_t *timestamp);
};

extern const struct tav_credentials_provider_http_function_table *g_tav_credentials_provider_http_function_table;

TAV_EXTERN_C_END

#endif /* TAV_AUTH_CREDENTIALS_HTTP_H */
