#include <tav/auth/credentials_http.h>

#include <tav/common/clock.h>

static void *s_client_new_unavailable(struct tav_allocator *allocator, const struct tav_credentials_http_client_options *options) {
    (void)allocator;
    (void)options;
    TAV_LOGF_ERROR(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "static: runtime HTTP client not available: credentials providers over HTTP need an HTTP function table");
    tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
    return NULL;
}

static void s_client_release_unavailable(void *client) {
    (void)client;
}

static int s_make_request_unavailable(
    void *client,
    const struct tav_credentials_http_request *request,
    tav_credentials_http_on_response_fn *on_response,
    void *user_data) {
    (void)client;
    (void)request;
    (void)on_response;
    (void)user_data;
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}

static const struct tav_credentials_provider_http_function_table s_default_table = {
    .client_new = s_client_new_unavailable,
    .client_release = s_client_release_unavailable,
    .make_request = s_make_request_unavailable,
    .high_res_clock = tav_high_res_clock_get_ticks,
};

const struct tav_credentials_provider_http_function_table *g_tav_credentials_provider_http_function_table =
    &s_default_table;
