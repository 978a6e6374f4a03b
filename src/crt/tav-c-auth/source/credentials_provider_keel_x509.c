/*
 * Providers with one GET each: the container credentials endpoint and the X.509 role-alias endpoint.
 */
#include "credentials_provider_http_common.h"

#include <tav/common/json.h>
#include <tav/io/tls_channel_handler.h>

#include <arpa/inet.h>
#include <string.h>

/* Fetches session credentials with one HTTP GET per query and hands them to the caller's callback.
   Two constructors fill the same implementation struct, and its kind field later selects the
   headers, response limit, parser and fallback error. A query runs from s_get_credentials through
   the function table's make_request to s_on_response, which parses the body, calls back and frees
   the request. A request in flight holds a reference to its provider, so the buffers its headers
   and path point into stay alive. Teardown has two stages: s_destroy releases the client, and the
   client's shutdown callback then frees the memory. */
#define S_KEEL_RESPONSE_LIMIT 10000
/* Sent as the response_limit of a query. The clients' initial window sizes are written as separate
   literals in the constructors, so changing a limit here does not move them. */
#define S_X509_RESPONSE_LIMIT 2048
#define S_CONNECT_TIMEOUT_MS 2000

/* Judges the host by its spelling alone and does no name lookup: a name other than "localhost"
   gives false even if it would resolve to 127.0.0.1. The Keel constructor relies on this to decide
   whether a token may travel without TLS, so widening a match here widens where tokens can go. */
bool tav_auth_host_is_loopback_or_link_local(struct tav_byte_cursor host) {
    char text[64];
    /* inet_pton does not accept the URL form of an IPv6 literal, so "[::1]" (5 bytes) is narrowed
       to "::1" (3 bytes). The cursor is passed by value, so the caller's copy keeps its brackets. */
    if (host.len >= 2 && host.ptr[0] == '[' && host.ptr[host.len - 1] == ']') {
        host.ptr++;
        host.len -= 2;
    }
    /* inet_pton needs a terminated string, so the text is copied into a fixed buffer. At most 63
       bytes fit beside the terminator; an empty or longer host is answered with false. */
    if (host.len == 0 || host.len >= sizeof(text)) {
        return false;
    }
    memcpy(text, host.ptr, host.len);
    text[host.len] = '\0';
    if (tav_byte_cursor_eq_c_str_ignore_case(&host, "localhost")) {
        return true;
    }
    struct in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        const uint8_t *bytes = (const uint8_t *)&v4.s_addr;
        return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254);
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (memcmp(v6.s6_addr, loopback, 16) == 0) {
            return true;
        }
        /* Tests the ten-bit prefix fe80::/10. For febf::1 the second byte gives 0xBF & 0xC0 =
           0x80, a match; for fec0::1 it gives 0xC0, no match. */
        return v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80;
    }
    return false;
}

enum s_kind { S_KEEL, S_X509 };

/* Lives in the same memory block as its provider (see s_new_provider), so it is never freed by
   itself. It owns the buffers and the TLS options; s_clean_up_impl gives them up. */
struct s_get_impl {
    enum s_kind kind;
    const struct tav_credentials_provider_http_function_table *function_table;
    /* Stays NULL until the last fallible step of a constructor. s_destroy reads NULL as "no client
       shutdown will follow". */
    void *client;
    struct tav_tls_connection_options tls_options;
    /* True once tls_options holds something to clean up. Without TLS, or after a failed copy, it
       stays false and the cleanup is skipped. */
    bool tls_options_made;
    struct tav_byte_buf host;
    struct tav_byte_buf path;
    /* Empty when no token was configured, in which case no Authorization header is sent. Used by
       the Keel kind only. */
    struct tav_byte_buf auth_token;
    struct tav_byte_buf thing_name;
};

/* State of one query, allocated in s_get_credentials and freed by s_on_response once the query has
   been started. */
struct s_get_request {
    /* Kept apart from the provider because s_on_response frees the request after dropping its
       provider reference, when the provider may already be gone. */
    struct tav_allocator *allocator;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
};

static const char *s_name(const struct s_get_impl *impl) {
    return impl->kind == S_KEEL ? "Keel" : "X509";
}

/* Last step of a provider's life, reached as the client's shutdown callback or straight from
   s_destroy when there is no client. The release also frees the implementation struct, so nothing
   may touch either afterwards. */
static void s_finish_provider(void *user_data) {
    struct tav_credentials_provider *provider = user_data;
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

/* Shared by s_destroy and the constructors' error paths, so it must cope with a half-filled
   struct. It leaves the client and the memory block alone. The token buffer uses the secure
   variant, which wipes the secret before freeing it. */
static void s_clean_up_impl(struct s_get_impl *impl) {
    if (impl->tls_options_made) {
        tav_tls_connection_options_clean_up(&impl->tls_options);
        impl->tls_options_made = false;
    }
    tav_byte_buf_clean_up(&impl->host);
    tav_byte_buf_clean_up(&impl->path);
    tav_byte_buf_clean_up_secure(&impl->auth_token);
    tav_byte_buf_clean_up(&impl->thing_name);
}

static void s_destroy(struct tav_credentials_provider *provider) {
    struct s_get_impl *impl = provider->impl;
    s_clean_up_impl(impl);
    /* With a client, freeing the provider waits for the client's shutdown callback,
       s_finish_provider. The pointer is saved and cleared first because that callback may free
       impl before client_release returns. */
    if (impl->client != NULL) {
        void *client = impl->client;
        impl->client = NULL;
        impl->function_table->client_release(client);
    } else {
        s_finish_provider(provider);
    }
}

/* The Keel document has its fields at the top level. Both token and expiration are required, so a
   reply lacking either yields no credentials. */
static const struct tav_credentials_json_parse_options s_keel_parse_options = {
    .access_key_id_name = "AccessKeyId",
    .secret_access_key_name = "SecretAccessKey",
    .token_name = "Token",
    .expiration_name = "Expiration",
    .expiration_format = TAV_PCEF_STRING_ISO_8601_DATE,
    .token_required = true,
    .expiration_required = true,
};

/* Applied to the nested "credentials" object, with key names in lower camel case. Unlike the Keel
   reply, this one may omit the expiration. */
static const struct tav_credentials_json_parse_options s_x509_parse_options = {
    .access_key_id_name = "accessKeyId",
    .secret_access_key_name = "secretAccessKey",
    .token_name = "sessionToken",
    .expiration_name = "expiration",
    .expiration_format = TAV_PCEF_STRING_ISO_8601_DATE,
    .token_required = true,
    .expiration_required = false,
};

/* Unwraps a body shaped like {"credentials": {"accessKeyId": ...}} and parses the inner object.
   Returns NULL with an error raised when the JSON is malformed or the wrapper is absent;
   s_on_response picks that error up. */
static struct tav_credentials *s_parse_x509(struct tav_allocator *allocator, struct tav_byte_cursor body) {
    struct tav_json_value *root = tav_json_value_new_from_string(allocator, body);
    if (root == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "X509 credentials provider failed to parse the response as JSON");
        tav_raise_error(TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE);
        return NULL;
    }
    struct tav_credentials *credentials = NULL;
    /* Points into the tree owned by root, so root may be destroyed only after parsing, and inner
       is not destroyed on its own. */
    const struct tav_json_value *inner =
        tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str("credentials"));
    if (!tav_json_value_is_object(inner)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "X509 credentials provider failed to find credentials in the response");
        tav_raise_error(TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE);
    } else {
        credentials = tav_parse_credentials_from_tav_json_object(allocator, inner, &s_x509_parse_options);
        if (credentials == NULL) {
            TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "X509 credentials provider failed to parse credentials");
        }
    }
    tav_json_value_destroy(root);
    return credentials;
}

/* Completes a query: settles on one error code, parses on success, then reports through the
   callback. The callback receives either credentials with a success code or NULL with a
   non-success code. */
static void s_on_response(int status, struct tav_byte_cursor body, int error_code, void *user_data) {
    struct s_get_request *request = user_data;
    struct tav_credentials_provider *provider = request->provider;
    struct s_get_impl *impl = provider->impl;
    struct tav_credentials *credentials = NULL;

    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) %s credentials provider query received http status code %d",
        (void *)provider,
        s_name(impl),
        status);
    /* A transport error takes precedence over the status. A 404 that arrived without one becomes
       the HTTP status failure, while a failed connection keeps its own code. */
    if (error_code == TAV_ERROR_SUCCESS && status != 200) {
        error_code = TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE;
    }
    if (error_code == TAV_ERROR_SUCCESS) {
        /* The parser's failure is read back with tav_last_error, so a stale error on this thread
           has to be cleared first or it would be reported as the cause. */
        tav_reset_error();
        credentials = impl->kind == S_KEEL
                          ? tav_parse_credentials_from_json_document(request->allocator, body, &s_keel_parse_options)
                          : s_parse_x509(request->allocator, body);
        if (credentials == NULL) {
            error_code = tav_last_error();
            /* The parser may return NULL without raising anything. The fallback keeps the callback
               from seeing NULL credentials together with a success code. */
            if (error_code == TAV_ERROR_SUCCESS) {
                error_code = impl->kind == S_KEEL ? TAV_AUTH_CREDENTIALS_PROVIDER_KEEL_SOURCE_FAILURE
                                                  : TAV_AUTH_CREDENTIALS_PROVIDER_X509_SOURCE_FAILURE;
            }
        }
    }
    if (credentials != NULL) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            impl->kind == S_KEEL ? "(id=%p) Keel credentials provider successfully queried instance role credentials"
                                 : "(id=%p) X509 credentials provider successfully queried credentials",
            (void *)provider);
    } else {
        TAV_LOGF_WARN(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            impl->kind == S_KEEL
                ? "(id=%p) Keel credentials provider failed to query instance role credentials with error %d(%s)"
                : "(id=%p) X509 credentials provider failed to query credentials with error %d(%s)",
            (void *)provider,
            error_code,
            tav_error_str(error_code));
    }
    /* The callback runs while this function still holds its references. A callee that wants the
       credentials for longer must acquire its own, since ours is dropped next. The provider
       reference may be the last one, so it is released only after its final use. */
    request->callback(credentials, error_code, request->user_data);
    tav_credentials_release(credentials);
    tav_credentials_provider_release(provider);
    tav_mem_release(request->allocator, request);
}

/* Starts a query and returns; the outcome arrives through s_on_response. TAV_OP_ERR means the
   query never started, and this method does not invoke the callback then. */
static int s_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_get_impl *impl = provider->impl;
    struct s_get_request *request = tav_mem_calloc(provider->allocator, 1, sizeof(struct s_get_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    /* Keeps the provider alive until s_on_response releases it, even if the owner lets go in the
       meantime. */
    request->provider = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;

    /* Five slots are exactly enough: X.509 fills five, Keel four or five depending on the token.
       Another header needs a larger array. The array is on this stack frame, so it is valid only
       until the method returns. */
    struct tav_credentials_http_header headers[5];
    size_t count = 0;
    struct tav_credentials_http_request http_request = {.method = tav_byte_cursor_from_c_str("GET")};
    if (impl->kind == S_KEEL) {
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("Host"), tav_byte_cursor_from_buf(&impl->host)};
        if (impl->auth_token.len > 0) {
            headers[count++] = (struct tav_credentials_http_header){
                tav_byte_cursor_from_c_str("Authorization"), tav_byte_cursor_from_buf(&impl->auth_token)};
        }
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("Accept"), tav_byte_cursor_from_c_str("application/json")};
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("Accept-Encoding"), tav_byte_cursor_from_c_str("identity")};
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("User-Agent"),
            tav_byte_cursor_from_c_str("tav-sdk-crt/keel-credentials-provider")};
        http_request.response_limit = S_KEEL_RESPONSE_LIMIT;
    } else {
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("x-crvn-tether-thingname"), tav_byte_cursor_from_buf(&impl->thing_name)};
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("Accept"), tav_byte_cursor_from_c_str("*/*")};
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("User-Agent"),
            tav_byte_cursor_from_c_str("tav-sdk-crt/x509-credentials-provider")};
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("Connection"), tav_byte_cursor_from_c_str("keep-alive")};
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("Host"), tav_byte_cursor_from_buf(&impl->host)};
        http_request.response_limit = S_X509_RESPONSE_LIMIT;
    }
    http_request.path = tav_byte_cursor_from_buf(&impl->path);
    http_request.headers = headers;
    http_request.header_count = count;
    /* After a zero return the request belongs to s_on_response and must not be touched here. */
    if (impl->function_table->make_request(impl->client, &http_request, s_on_response, request)) {
        TAV_LOGF_WARN(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "id=%p: %s provider failed to acquire a connection, error code %d(%s)",
            (void *)provider,
            s_name(impl),
            tav_last_error(),
            tav_error_str(tav_last_error()));
        tav_credentials_provider_release(provider);
        tav_mem_release(provider->allocator, request);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

static struct tav_credentials_provider_vtable s_vtable = {
    .get_credentials = s_get_credentials,
    .destroy = s_destroy,
};

/* Puts provider and implementation in one block, so one release of the provider frees both. */
static struct tav_credentials_provider *s_new_provider(struct tav_allocator *allocator, struct s_get_impl **out_impl) {
    struct tav_credentials_provider *provider = NULL;
    struct s_get_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_get_impl)) ==
        NULL) {
        return NULL;
    }
    /* Zeroing gives s_clean_up_impl empty buffers, a false TLS flag and a NULL client if a
       constructor fails early. It has to precede init_base, whose settings it would erase. */
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_vtable, impl);
    *out_impl = impl;
    return provider;
}

struct tav_credentials_provider *tav_credentials_provider_new_keel(
    struct tav_allocator *allocator, const struct tav_credentials_provider_keel_options *options) {
    if (options->auth_token.len > 0 && options->tls_ctx == NULL &&
        !tav_auth_host_is_loopback_or_link_local(options->host)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "static: Keel provider refuses to send an authorization token over plain HTTP to host %.*s; only loopback "
            "and link-local hosts are allowed without TLS",
            (int)options->host.len,
            (const char *)options->host.ptr);
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct s_get_impl *impl = NULL;
    struct tav_credentials_provider *provider = s_new_provider(allocator, &impl);
    if (provider == NULL) {
        return NULL;
    }
    impl->kind = S_KEEL;
    impl->function_table = tav_auth_http_table_or_default(options->function_table);
    if (options->tls_ctx != NULL) {
        tav_tls_connection_options_init_from_ctx(&impl->tls_options, options->tls_ctx);
        /* Set before the server name step, so that a failure there still cleans up the initialized
           options. */
        impl->tls_options_made = true;
        if (tav_tls_connection_options_set_server_name(&impl->tls_options, allocator, &options->host)) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p): failed to create a tls connection options with error %s",
                (void *)provider,
                tav_error_debug_str(tav_last_error()));
            goto error;
        }
    }
    if (tav_byte_buf_init_copy_from_cursor(&impl->host, allocator, options->host) ||
        tav_byte_buf_init_copy_from_cursor(&impl->path, allocator, options->path_and_query) ||
        (options->auth_token.len > 0 &&
         tav_byte_buf_init_copy_from_cursor(&impl->auth_token, allocator, options->auth_token))) {
        goto error;
    }
    /* An explicit port wins; port 0 becomes 443 with a TLS context and 80 without one. */
    struct tav_credentials_http_client_options client_options = {
        .bootstrap = options->bootstrap,
        .host = options->host,
        .port = options->port != 0 ? options->port : (options->tls_ctx != NULL ? 443 : 80),
        .tls_options = impl->tls_options_made ? &impl->tls_options : NULL,
        .connect_timeout_ms = S_CONNECT_TIMEOUT_MS,
        .initial_window_size = 10000,
        .max_connections = 2,
        .shutdown_callback = s_finish_provider,
        .shutdown_user_data = provider,
    };
    /* Creating the client comes last, so the error path never has a client to shut down and can
       free the block directly. */
    impl->client = impl->function_table->client_new(allocator, &client_options);
    if (impl->client == NULL) {
        goto error;
    }
    /* Copied only on success: a caller whose construction failed gets NULL and no shutdown
       notification. */
    provider->shutdown_options = options->shutdown_options;
    return provider;
error:
    s_clean_up_impl(impl);
    tav_mem_release(allocator, provider);
    return NULL;
}

struct tav_credentials_provider *tav_credentials_provider_new_x509(
    struct tav_allocator *allocator, const struct tav_credentials_provider_x509_options *options) {
    if (options->tls_connection_options == NULL || options->thing_name.len == 0 || options->role_alias.len == 0) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "To create an X.509 creds provider, a tls_connection_options, an Tether thing name and an Warden role "
            "alias "
            "are required.");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct s_get_impl *impl = NULL;
    struct tav_credentials_provider *provider = s_new_provider(allocator, &impl);
    if (provider == NULL) {
        return NULL;
    }
    impl->kind = S_X509;
    impl->function_table = tav_auth_http_table_or_default(options->function_table);
    /* The copy lets the server name be changed without altering the caller's options. On failure
       tls_options_made is still false, so cleanup leaves the struct alone. */
    if (tav_tls_connection_options_copy(&impl->tls_options, options->tls_connection_options)) {
        goto error;
    }
    impl->tls_options_made = true;
    if (tav_tls_connection_options_set_server_name(&impl->tls_options, allocator, &options->endpoint)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to set tls connection options's server name with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        goto error;
    }
    struct tav_byte_cursor prefix = tav_byte_cursor_from_c_str("/role-aliases/");
    struct tav_byte_cursor suffix = tav_byte_cursor_from_c_str("/credentials");
    /* Builds the request path at its exact final size. For the alias "my-role" that is 14 + 7 + 12
       = 33 bytes: "/role-aliases/my-role/credentials". */
    if (tav_byte_buf_init_copy_from_cursor(&impl->thing_name, allocator, options->thing_name) ||
        tav_byte_buf_init_copy_from_cursor(&impl->host, allocator, options->endpoint) ||
        tav_byte_buf_init(&impl->path, allocator, prefix.len + options->role_alias.len + suffix.len) ||
        tav_byte_buf_append_dynamic(&impl->path, &prefix) ||
        tav_byte_buf_append_dynamic(&impl->path, &options->role_alias) ||
        tav_byte_buf_append_dynamic(&impl->path, &suffix)) {
        goto error;
    }
    /* This kind uses TLS on port 443 in every case, and it alone passes proxy options on. */
    struct tav_credentials_http_client_options client_options = {
        .bootstrap = options->bootstrap,
        .host = options->endpoint,
        .port = 443,
        .tls_options = &impl->tls_options,
        .proxy_options = options->proxy_options,
        .connect_timeout_ms = S_CONNECT_TIMEOUT_MS,
        .initial_window_size = 2048,
        .max_connections = 2,
        .shutdown_callback = s_finish_provider,
        .shutdown_user_data = provider,
    };
    impl->client = impl->function_table->client_new(allocator, &client_options);
    if (impl->client == NULL) {
        goto error;
    }
    provider->shutdown_options = options->shutdown_options;
    return provider;
error:
    s_clean_up_impl(impl);
    tav_mem_release(allocator, provider);
    return NULL;
}
