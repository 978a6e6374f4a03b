/*
 * The instance-metadata credentials provider: the attached role, then its credentials.
 */
#include <tav/auth/beacon_client.h>

#include "credentials_provider_http_common.h"

#include <string.h>

/* Fetches credentials in two chained asynchronous calls: s_get_credentials asks the client for a
   role name, and s_on_role checks the answer and asks for that role's credentials. A heap request
   record carries the caller's callback through both steps and holds a provider reference, so the
   provider cannot go away while a call is pending. Once the first call has started, the record
   ends in s_on_credentials or in the failure branch of s_on_role, and each calls the caller back
   before freeing it. Teardown runs through the client's shutdown callback, which frees the
   provider. */
int tav_beacon_client_get_attached_warden_role_with_status(
    struct tav_beacon_client *client,
    void (*callback)(const struct tav_byte_buf *body, int status, int error_code, void *user_data),
    void *user_data);

struct s_beacon_impl {
    struct tav_beacon_client *client;
};

struct s_beacon_request {
    struct tav_allocator *allocator;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    struct tav_byte_buf role_name;
    void *user_data;
};

/* The allocator is read from the record and not from the provider, because the release may drop
   the last reference and start the provider's teardown. */
static void s_request_destroy(struct s_beacon_request *request) {
    tav_byte_buf_clean_up(&request->role_name);
    tav_credentials_provider_release(request->provider);
    tav_mem_release(request->allocator, request);
}

/* The caller is called first, while the record still holds its provider reference; after the
   destroy neither may be touched. */
static void s_on_credentials(const struct tav_credentials *credentials, int error_code, void *user_data) {
    struct s_beacon_request *request = user_data;
    request->callback((struct tav_credentials *)credentials, error_code, request->user_data);
    s_request_destroy(request);
}

/* A role name is one path segment: no separator, no dot segment, no control or white-space byte. */
static bool s_is_clean_segment(struct tav_byte_cursor name) {
    if (name.len == 0 || tav_byte_cursor_eq_c_str(&name, ".") || tav_byte_cursor_eq_c_str(&name, "..")) {
        return false;
    }
    for (size_t i = 0; i < name.len; ++i) {
        uint8_t c = name.ptr[i];
        /* Refusing '%' also stops escaped separators, so "a%2Fb" fails just as "a/b" does. Bytes
           from 0x80 up are accepted. */
        if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%' || c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

static void s_on_role(const struct tav_byte_buf *body, int status, int error_code, void *user_data) {
    struct s_beacon_request *request = user_data;
    struct s_beacon_impl *impl = request->provider->impl;
    struct tav_byte_cursor role = body != NULL ? tav_byte_cursor_from_buf(body) : (struct tav_byte_cursor){0};
    /* The service answers with the one role name; a trailing line break is not part of it. */
    role = tav_byte_cursor_trim_pred(&role, tav_isspace);
    /* A NULL body becomes an empty cursor and is refused for its zero length. "web-role\n" reaches
       the check as the 8 bytes "web-role", while "a\nb" keeps its inner line break and is refused,
       so a list of names does not pass. */
    if (error_code != TAV_ERROR_SUCCESS || status < 200 || status > 299 || !s_is_clean_segment(role)) {
        TAV_LOGF_WARN(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Beacon credentials provider received no usable role name (status %d, error %d)",
            (void *)request->provider,
            status,
            error_code);
        goto failed;
    }
    /* The name is copied into the record, which lives until the second call completes, so it does
       not depend on the response body. If starting that call fails, this function reports and
       frees, which relies on s_on_credentials not running as well. */
    if (tav_byte_buf_append_dynamic(&request->role_name, &role) ||
        tav_beacon_client_get_credentials(
            impl->client, tav_byte_cursor_from_buf(&request->role_name), s_on_credentials, request)) {
        goto failed;
    }
    return;
failed:
    request->callback(NULL, TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE, request->user_data);
    s_request_destroy(request);
}

static int s_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_beacon_impl *impl = provider->impl;
    struct s_beacon_request *request = tav_mem_calloc(provider->allocator, 1, sizeof(struct s_beacon_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    if (tav_byte_buf_init(&request->role_name, provider->allocator, 100)) {
        /* No provider reference has been taken yet, so only the record itself is freed. */
        tav_mem_release(provider->allocator, request);
        return TAV_OP_ERR;
    }
    request->provider = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;
    /* A failure to start is reported by the return value alone and the callback is not called;
       later failures arrive only through the callback. */
    if (tav_beacon_client_get_attached_warden_role_with_status(impl->client, s_on_role, request)) {
        s_request_destroy(request);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* The provider and its impl share one allocation, so this single release frees both. The shutdown
   callback must come first, as it is read from that memory. */
static void s_finish(void *user_data) {
    struct tav_credentials_provider *provider = user_data;
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

static void s_destroy(struct tav_credentials_provider *provider) {
    struct s_beacon_impl *impl = provider->impl;
    if (impl->client != NULL) {
        /* The client was given s_finish as its shutdown callback, so the provider may be freed
           during this call or later; nothing may touch it afterwards. */
        tav_beacon_client_release(impl->client);
    } else {
        s_finish(provider);
    }
}

static struct tav_credentials_provider_vtable s_vtable = {
    .get_credentials = s_get_credentials,
    .destroy = s_destroy,
};

struct tav_credentials_provider *tav_credentials_provider_new_beacon(
    struct tav_allocator *allocator, const struct tav_credentials_provider_beacon_options *options) {
    if (options->bootstrap == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Client bootstrap is required for querying Beacon");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_credentials_provider *provider = NULL;
    struct s_beacon_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_beacon_impl)) ==
        NULL) {
        return NULL;
    }
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_vtable, impl);
    struct tav_beacon_client_options client_options = {
        .shutdown_options = {.shutdown_callback = s_finish, .shutdown_user_data = provider},
        .bootstrap = options->bootstrap,
        .beacon_protocol_version = options->beacon_protocol_version,
        .beacon_v1_fallback_disabled = options->beacon_v1_fallback_disabled,
        .function_table = options->function_table,
    };
    impl->client = tav_beacon_client_new(allocator, &client_options);
    if (impl->client == NULL) {
        /* The block is freed directly and not through s_finish, so a failed creation does not call
           the caller's shutdown callback. */
        tav_mem_release(allocator, provider);
        return NULL;
    }
    /* Set only once creation has succeeded; until then the zeroed options hold no callback. */
    provider->shutdown_options = options->shutdown_options;
    return provider;
}
