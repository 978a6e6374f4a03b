/*
 * The identity-pool provider: GetCredentialsForIdentity with an identity and optional logins.
 */
#include "credentials_provider_http_common.h"

#include <tav/common/json.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/retry_strategy.h>
#include <tav/io/tls_channel_handler.h>

#include <stdio.h>
#include <string.h>

/* Handed to the retry strategy when s_get_credentials asks for a token. The unit is milliseconds,
   and it does not limit the HTTP call itself. */
#define S_RETRY_TOKEN_TIMEOUT_MS 100
#define S_MAX_RETRIES 8
/* Replies are a few KiB at most; longer ones are refused like the other providers'. */
#define S_RESPONSE_LIMIT 10000

/* One identity-provider login sent with the request. Only storage owns memory: s_free cleans that
   buffer and nothing else, so name and token must stay views into it and must not be freed
   separately. */
struct s_login {
    struct tav_byte_cursor name;
    struct tav_byte_cursor token;
    struct tav_byte_buf storage;
};

/* State shared by the requests of one provider. It is filled in during construction and only read
   afterwards, until s_free tears it down. */
struct s_wicket_impl {
    /* HTTP traffic goes through this table: client_new during construction, make_request for each
       attempt and client_release on destroy. */
    const struct tav_credentials_provider_http_function_table *function_table;
    void *client;
    struct tav_retry_strategy *retry_strategy;
    struct tav_tls_connection_options tls_options;
    /* Set once tls_options has been initialised, so that s_free knows there is something to clean
       up. */
    bool tls_options_made;
    struct tav_string *endpoint;
    struct tav_string *identity;
    struct tav_array_list logins;
    /* Optional. NULL means the caller gave no role, and the CustomRoleLocus member is then left
       out of the body. */
    struct tav_string *custom_role_locus;
};

/* State of one get-credentials call, kept across all of its attempts. It is created in
   s_get_credentials, passed as user_data through the retry and HTTP callbacks, and freed only by
   s_finish once the retry strategy has accepted it. */
struct s_wicket_request {
    struct tav_allocator *allocator;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
    /* Serialized JSON of the current attempt. It contains the login tokens, hence the secure
       clean-up wherever it is discarded. */
    struct tav_byte_buf body;
    /* Lives in the request because the Content-Length header holds a cursor to it. 32 bytes is
       ample: a 64-bit size_t prints as at most 20 digits plus the terminator. */
    char content_length[32];
    struct tav_retry_token *retry_token;
    /* Outcome of the latest response, reported by s_finish if no further retry can be scheduled. */
    int error_code;
};

/* Describes the "Credentials" object inside the reply. The expiration is read as a numeric epoch
   value rather than a date string, and both the session token and the expiration are marked as
   required. */
static const struct tav_credentials_json_parse_options s_parse_options = {
    .access_key_id_name = "AccessKeyId",
    .secret_access_key_name = "SecretKey",
    .token_name = "SessionToken",
    .expiration_name = "Expiration",
    .expiration_format = TAV_PCEF_NUMBER_UNIX_EPOCH,
    .token_required = true,
    .expiration_required = true,
};

/* Single exit for a request that got past token acquisition: it reports the result once and then
   releases everything the request holds. The request is freed here, so callers must return without
   touching it again. */
static void s_finish(struct s_wicket_request *request, struct tav_credentials *credentials, int error_code) {
    /* Keeps the callback from ever seeing NULL credentials together with a success code. */
    if (credentials == NULL && error_code == TAV_ERROR_SUCCESS) {
        error_code = TAV_AUTH_CREDENTIALS_PROVIDER_WICKET_SOURCE_FAILURE;
    }
    /* Runs before the releases below, so the credentials are still valid during the callback. A
       receiver that wants to keep them needs its own reference. */
    request->callback(credentials, error_code, request->user_data);
    tav_credentials_release(credentials);
    tav_byte_buf_clean_up_secure(&request->body);
    tav_retry_token_release(request->retry_token);
    /* May drop the last reference and tear the provider down. The request therefore carries its
       own allocator pointer, which the next line uses instead of reading it through the provider. */
    tav_credentials_provider_release(request->provider);
    tav_mem_release(request->allocator, request);
}

/* Builds the JSON tree and serializes it into request->body, for example
   {"IdentityId":"id","CustomRoleLocus":"role","Logins":{"name":"token"}}. The last two members
   appear only when configured. Ownership of a node passes to its parent once it is added, so each
   failure branch destroys just the node that was not attached, and the done label destroys the
   tree. */
static int s_build_body(struct s_wicket_request *request) {
    struct s_wicket_impl *impl = request->provider->impl;
    struct tav_allocator *allocator = request->allocator;
    struct tav_json_value *root = tav_json_value_new_object(allocator);
    if (root == NULL) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    struct tav_json_value *identity = tav_json_value_new_string(allocator, tav_byte_cursor_from_string(impl->identity));
    if (identity == NULL || tav_json_value_add_to_object(root, tav_byte_cursor_from_c_str("IdentityId"), identity)) {
        tav_json_value_destroy(identity);
        goto done;
    }
    if (impl->custom_role_locus != NULL) {
        struct tav_json_value *role =
            tav_json_value_new_string(allocator, tav_byte_cursor_from_string(impl->custom_role_locus));
        if (role == NULL || tav_json_value_add_to_object(root, tav_byte_cursor_from_c_str("CustomRoleLocus"), role)) {
            tav_json_value_destroy(role);
            goto done;
        }
    }
    size_t count = tav_array_list_length(&impl->logins);
    /* With no logins configured the "Logins" member is omitted altogether, not sent as an empty
       object. */
    if (count > 0) {
        struct tav_json_value *logins = tav_json_value_new_object(allocator);
        /* The object is attached to root while still empty, so if a later login fails, destroying
           root also frees the entries added so far. */
        if (logins == NULL || tav_json_value_add_to_object(root, tav_byte_cursor_from_c_str("Logins"), logins)) {
            tav_json_value_destroy(logins);
            goto done;
        }
        for (size_t i = 0; i < count; ++i) {
            struct s_login *login = NULL;
            tav_array_list_get_at_ptr(&impl->logins, (void **)&login, i);
            struct tav_json_value *token = tav_json_value_new_string(allocator, login->token);
            if (token == NULL || tav_json_value_add_to_object(logins, login->name, token)) {
                tav_json_value_destroy(token);
                goto done;
            }
        }
    }
    /* A retry builds the body again, so the previous attempt's buffer has to go before a new one
       is initialised. On the first attempt the buffer is still zeroed from the calloc. */
    tav_byte_buf_clean_up_secure(&request->body);
    if (tav_byte_buf_init(&request->body, allocator, 1024) || tav_byte_buf_append_json_string(root, &request->body)) {
        goto done;
    }
    result = TAV_OP_SUCCESS;
done:
    tav_json_value_destroy(root);
    return result;
}

/* Declared early because the calls form a loop: s_send passes s_on_response to the HTTP client,
   which schedules s_on_retry_ready, which calls s_send again. */
static void s_send(struct s_wicket_request *request);

/* Runs when the scheduled retry is due. The token parameter is ignored because the request already
   holds it in retry_token, where s_finish will release it. */
static void s_on_retry_ready(struct tav_retry_token *token, int error_code, void *user_data) {
    (void)token;
    struct s_wicket_request *request = user_data;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider retry task failed: %s",
            (void *)request->provider,
            tav_error_str(error_code));
        s_finish(request, NULL, error_code);
        return;
    }
    s_send(request);
}

/* Handles the end of one attempt: it either finishes the request with parsed credentials,
   schedules another attempt, or finishes with an error. Each path ends in s_finish or a scheduled
   retry, never both, because s_finish frees the request. */
static void s_on_response(int status, struct tav_byte_cursor body, int error_code, void *user_data) {
    struct s_wicket_request *request = user_data;
    struct tav_credentials_provider *provider = request->provider;
    /* Chooses the error to report. Status 503 gives the HTTP status failure, status 200 with a
       transport error keeps that error, and status 0 with an error, where no HTTP status arrived,
       is restored to the transport error by the next check. */
    request->error_code = status == 200 ? error_code : TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE;
    if (status == 0 && error_code != TAV_ERROR_SUCCESS) {
        request->error_code = error_code;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): GetCredentialsForIdentity call completed with http status %d",
        (void *)provider,
        status);
    if (status == 200 && error_code == TAV_ERROR_SUCCESS) {
        tav_retry_token_record_success(request->retry_token);
        struct tav_credentials *credentials = NULL;
        struct tav_json_value *root = tav_json_value_new_from_string(request->allocator, body);
        if (root != NULL) {
            const struct tav_json_value *inner =
                tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str("Credentials"));
            /* A reply without a "Credentials" member leaves credentials NULL and is treated like
               one that cannot be parsed. */
            if (inner != NULL) {
                credentials = tav_parse_credentials_from_tav_json_object(request->allocator, inner, &s_parse_options);
            }
            tav_json_value_destroy(root);
        }
        if (credentials != NULL) {
            s_finish(request, credentials, TAV_ERROR_SUCCESS);
            return;
        }
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to parse GetCredentialsForIdentity response",
            (void *)provider);
        /* Replaces the success code stored above, so that a 200 reply with unusable content is not
           reported as a success. */
        request->error_code = TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE;
    }
    /* Classified from the raw status and error_code, not from request->error_code, which may have
       been rewritten above. */
    enum tav_retry_error_type type = tav_credentials_provider_compute_retry_error_type(status, error_code);
    /* Status 0 is retried whatever its classification, since the server gave no verdict on the
       request. With a real status, a client error ends the request at once. */
    if (status == 0 || type != TAV_RETRY_ERROR_TYPE_CLIENT_ERROR) {
        if (tav_retry_strategy_schedule_retry(request->retry_token, type, s_on_retry_ready, request) ==
            TAV_OP_SUCCESS) {
            /* From here the request belongs to the pending retry, which continues in
               s_on_retry_ready. */
            return;
        }
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to schedule retry: %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
    }
    /* Reports the error of the attempt itself, even when it was the scheduling that failed; the
       scheduling error is only logged. */
    s_finish(request, NULL, request->error_code);
}

/* Performs one attempt, first or repeated: it rebuilds the body, fills in the headers and hands
   the request to the HTTP client. It returns nothing because failures reach the caller through
   s_finish. */
static void s_send(struct s_wicket_request *request) {
    struct tav_credentials_provider *provider = request->provider;
    struct s_wicket_impl *impl = provider->impl;
    if (s_build_body(request)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to create http request: %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
        s_finish(request, NULL, tav_last_error());
        return;
    }
    /* Must follow s_build_body, which sets the length, and precede the header table, whose
       Content-Length cursor is measured from this text. */
    snprintf(request->content_length, sizeof(request->content_length), "%zu", request->body.len);
    struct tav_credentials_http_header headers[] = {
        {tav_byte_cursor_from_c_str("host"), tav_byte_cursor_from_string(impl->endpoint)},
        {tav_byte_cursor_from_c_str("content-type"), tav_byte_cursor_from_c_str("application/x-crv-json-1.1")},
        {tav_byte_cursor_from_c_str("X-Crv-Target"),
         tav_byte_cursor_from_c_str("TAVWicketIdentityService.GetCredentialsForIdentity")},
        {tav_byte_cursor_from_c_str("Content-Length"), tav_byte_cursor_from_c_str(request->content_length)},
    };
    struct tav_credentials_http_request http_request = {
        .method = tav_byte_cursor_from_c_str("POST"),
        .path = tav_byte_cursor_from_c_str("/"),
        .headers = headers,
        .header_count = TAV_ARRAY_SIZE(headers),
        .body = tav_byte_cursor_from_buf(&request->body),
        .response_limit = S_RESPONSE_LIMIT,
    };
    /* On success the request is handed over to s_on_response, so nothing after this call may use
       it. Only a failed start is finished here. */
    if (impl->function_table->make_request(impl->client, &http_request, s_on_response, request)) {
        /* Falls back to an unknown error when no last error is set, so the log and the callback
           both get a non-zero code. */
        int error_code = tav_last_error() ? tav_last_error() : TAV_ERROR_UNKNOWN;
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to acquire http connection: %s",
            (void *)provider,
            tav_error_str(error_code));
        s_finish(request, NULL, error_code);
    }
}

static void
s_on_retry_token(struct tav_retry_strategy *strategy, int error_code, struct tav_retry_token *token, void *user_data) {
    (void)strategy;
    struct s_wicket_request *request = user_data;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to acquire retry token: %s",
            (void *)request->provider,
            tav_error_str(error_code));
        s_finish(request, NULL, error_code);
        return;
    }
    /* The request now owns the token and uses it for all its retries. Until this point the field
       is NULL. */
    request->retry_token = token;
    s_send(request);
}

/* Starts the asynchronous flow. TAV_OP_SUCCESS means the result will arrive through the callback;
   TAV_OP_ERR means the request was dropped here without calling it. */
static int s_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_wicket_impl *impl = provider->impl;
    struct s_wicket_request *request = tav_mem_calloc(provider->allocator, 1, sizeof(struct s_wicket_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    /* Keeps the provider, and with it the impl that later steps read, alive until s_finish, even
       if the caller releases its own reference in the meantime. */
    request->provider = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;
    if (tav_retry_strategy_acquire_retry_token(
            impl->retry_strategy, NULL, s_on_retry_token, request, S_RETRY_TOKEN_TIMEOUT_MS)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to acquire retry token with error %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
        /* Undoes the setup by hand instead of calling s_finish, which would also invoke the
           callback for a call that already returns an error. */
        tav_credentials_provider_release(provider);
        tav_mem_release(provider->allocator, request);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Final teardown, reached from the HTTP client's shutdown callback, from s_destroy when there is
   no client, and from a failed constructor. It therefore has to cope with a partly built impl. */
static void s_free(void *user_data) {
    struct tav_credentials_provider *provider = user_data;
    struct s_wicket_impl *impl = provider->impl;
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_retry_strategy_release(impl->retry_strategy);
    tav_string_destroy(impl->endpoint);
    tav_string_destroy(impl->identity);
    tav_string_destroy(impl->custom_role_locus);
    /* A NULL data pointer means construction failed before the list was initialised. */
    if (impl->logins.data != NULL) {
        for (size_t i = 0; i < tav_array_list_length(&impl->logins); ++i) {
            struct s_login *login = NULL;
            tav_array_list_get_at_ptr(&impl->logins, (void **)&login, i);
            tav_byte_buf_clean_up_secure(&login->storage);
        }
        tav_array_list_clean_up(&impl->logins);
    }
    if (impl->tls_options_made) {
        tav_tls_connection_options_clean_up(&impl->tls_options);
    }
    /* Frees impl as well, since both structs come from one tav_mem_acquire_many block. This has to
       come last, as impl is read up to this point. */
    tav_mem_release(provider->allocator, provider);
}

/* With a client present, releasing it only begins the shutdown. The memory must outlive that, so
   s_free runs later as the client's shutdown callback. */
static void s_destroy(struct tav_credentials_provider *provider) {
    struct s_wicket_impl *impl = provider->impl;
    if (impl->client != NULL) {
        impl->function_table->client_release(impl->client);
    } else {
        s_free(provider);
    }
}

static struct tav_credentials_provider_vtable s_vtable = {
    .get_credentials = s_get_credentials,
    .destroy = s_destroy,
};

/* Checks the options, copies the strings it keeps, then creates the retry strategy and the HTTP
   client. Once the provider block is allocated, any failure jumps to the error label, where s_free
   undoes whatever was built. */
struct tav_credentials_provider *tav_credentials_provider_new_wicket(
    struct tav_allocator *allocator, const struct tav_credentials_provider_wicket_options *options) {
    if (options == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* The checks form a chain, so only the first missing option is logged. */
    const char *missing = NULL;
    if (options->tls_ctx == NULL) {
        missing = "(static) Wicket credentials provider options must include a TLS context";
    } else if (options->bootstrap == NULL) {
        missing = "(static) Wicket credentials provider options must include a client bootstrap";
    } else if (options->endpoint.len == 0) {
        missing = "(static) Wicket credentials provider options must have a non-empty endpoint";
    } else if (options->identity.len == 0) {
        missing = "(static) Wicket credentials provider options must have a non-empty identity";
    }
    if (missing != NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "%s", missing);
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_credentials_provider *provider = NULL;
    struct s_wicket_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_wicket_impl)) ==
        NULL) {
        return NULL;
    }
    memset(provider, 0, sizeof(*provider));
    /* Zeroing matters for the error path: s_free tells from NULL pointers and cleared flags which
       parts were never set up. */
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_vtable, impl);
    impl->function_table = tav_auth_http_table_or_default(options->function_table);
    tav_tls_connection_options_init_from_ctx(&impl->tls_options, options->tls_ctx);
    impl->tls_options_made = true;
    if (tav_tls_connection_options_set_server_name(&impl->tls_options, allocator, &options->endpoint)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to create tls connection options with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        goto error;
    }
    impl->endpoint = tav_string_new_from_cursor(allocator, &options->endpoint);
    impl->identity = tav_string_new_from_cursor(allocator, &options->identity);
    /* The role is copied only if the caller supplied one; a NULL option skips the allocation and
       is not an error. The list gets room for login_count + 1 entries, so zero logins still asks
       for a capacity of one. */
    if (impl->endpoint == NULL || impl->identity == NULL ||
        (options->custom_role_locus != NULL &&
         (impl->custom_role_locus = tav_string_new_from_cursor(allocator, options->custom_role_locus)) == NULL) ||
        tav_array_list_init_dynamic(&impl->logins, allocator, options->login_count + 1, sizeof(struct s_login))) {
        goto error;
    }
    for (size_t i = 0; i < options->login_count; ++i) {
        struct s_login login;
        memset(&login, 0, sizeof(login));
        login.name = options->logins[i].identity_provider_name;
        login.token = options->logins[i].identity_provider_token;
        /* Copies name and token into one buffer and repoints both cursors at it, so the entry no
           longer depends on the caller's option strings. */
        if (tav_byte_buf_init_cache_and_update_cursors(&login.storage, allocator, &login.name, &login.token, NULL) ||
            tav_array_list_push_back(&impl->logins, &login)) {
            /* An entry that was not pushed is unknown to s_free, so its buffer has to be cleaned
               here before jumping to the error label. */
            tav_byte_buf_clean_up_secure(&login.storage);
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p): Wicket credentials provider failed to initialize login entry with error %s",
                (void *)provider,
                tav_error_debug_str(tav_last_error()));
            goto error;
        }
    }
    struct tav_standard_retry_options retry_options = {
        .backoff_retry_options = {.el_group = options->bootstrap->event_loop_group, .max_retries = S_MAX_RETRIES},
    };
    impl->retry_strategy = tav_retry_strategy_new_standard(allocator, &retry_options);
    if (impl->retry_strategy == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to create a retry strategy with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        goto error;
    }
    /* Registers s_free as the shutdown callback, with the provider as its argument. This is what
       completes the teardown begun in s_destroy. */
    struct tav_credentials_http_client_options client_options = {
        .bootstrap = options->bootstrap,
        .host = options->endpoint,
        .port = 443,
        .tls_options = &impl->tls_options,
        .proxy_options = options->http_proxy_options,
        .connect_timeout_ms = 5000,
        .initial_window_size = SIZE_MAX,
        .max_connections = 2,
        .shutdown_callback = s_free,
        .shutdown_user_data = provider,
    };
    impl->client = impl->function_table->client_new(allocator, &client_options);
    if (impl->client == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Wicket credentials provider failed to create http connection manager with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        goto error;
    }
    /* Copied only once nothing can fail any more, so a failed construction reaches s_free with
       these options still zeroed. */
    provider->shutdown_options = options->shutdown_options;
    return provider;
error:
    s_free(provider);
    return NULL;
}

/* Wraps a new wicket provider in a caching one, so that callers do not trigger an HTTP request for
   each lookup. The refresh time of 900000 ms is 15 minutes. */
struct tav_credentials_provider *tav_credentials_provider_new_wicket_caching(
    struct tav_allocator *allocator, const struct tav_credentials_provider_wicket_options *options) {
    struct tav_credentials_provider *inner = tav_credentials_provider_new_wicket(allocator, options);
    if (inner == NULL) {
        return NULL;
    }
    struct tav_credentials_provider_cached_options cached_options = {
        .source = inner,
        .refresh_time_in_milliseconds = 900000,
    };
    struct tav_credentials_provider *cached = tav_credentials_provider_new_cached(allocator, &cached_options);
    /* Drops the reference from creation on both outcomes. On success the cached provider keeps the
       source alive; on failure this release destroys it, and NULL is returned. */
    tav_credentials_provider_release(inner);
    return cached;
}
