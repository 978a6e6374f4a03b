/*
 * The instance-metadata client.
 */
#include <tav/auth/beacon_client.h>

#include "credentials_provider_http_common.h"

#include <tav/common/json.h>
#include <tav/common/mutex.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/retry_strategy.h>

#include <string.h>

/* The metadata service's fixed link-local address. */
static const char s_beacon_host[] = "169.254.169.254";

/* Used without tls_options or proxy_options in tav_beacon_client_new, so requests go straight to
   the host over plain HTTP. */
#define S_BEACON_PORT 80
#define S_CONNECT_TIMEOUT_MS 2000
#define S_RETRY_TOKEN_TIMEOUT_MS 100
#define S_FIRST_BYTE_TIMEOUT_MS 1000
/* 65535 bytes, the same figure as the client's initial_window_size. A longer body ends the request
   with TAV_ERROR_SHORT_BUFFER, which s_on_response handles like other transfer errors: it asks for
   a retry and reports the error once none is granted. */
#define S_RESPONSE_LIMIT (65536 - 1)
/* Five seconds less than the 21600 that s_send asks for in the token query's header, so the client
   stops using a cached token shortly before its requested lifetime ends. Change the two numbers
   together. The ULL suffix keeps the later conversion to nanoseconds in 64 bits: the product is
   21595000000000, far beyond 32 bits. */
#define S_TOKEN_LIFETIME_SECONDS 21595ULL
/* Starting capacity, not a limit: tokens are stored with tav_byte_buf_append_dynamic, which grows
   the buffer for a longer one. */
#define S_TOKEN_BUFFER_SIZE 64
#define S_RESULT_BUFFER_SIZE 2048

/* INVALID means the next request that needs a token must start a query. UPDATING means a query is
   under way and further requests just join the waiting list. VALID means cached_token may be
   copied until it expires. s_take_token_path moves INVALID to UPDATING, s_update_token ends
   UPDATING with VALID or INVALID, and expiry or a 401 turns VALID back to INVALID. */
enum s_token_state { S_TOKEN_INVALID = 0, S_TOKEN_VALID = 1, S_TOKEN_UPDATING = 2 };

/* Shared by its owner and by each request in flight, all of which hold a reference. It caches one
   token for all requests, so that many requests arriving together cause one token query instead of
   one each. */
struct tav_beacon_client {
    struct tav_allocator *allocator;
    void *http_client;
    struct tav_retry_strategy *retry_strategy;
    const struct tav_credentials_provider_http_function_table *function_table;
    struct tav_beacon_client_shutdown_options shutdown_options;
    /* Whether new requests go through the token path. It changes at run time: a failed token query
       may clear it, and a 401 answer sets it again. Guarded by token_lock. */
    bool token_required;
    struct tav_byte_buf cached_token;
    /* Nanoseconds on the clock of the function table's high_res_clock, not wall time. Meaningful
       just while token_state is S_TOKEN_VALID. */
    uint64_t cached_token_expiration;
    enum s_token_state token_state;
    /* Resource requests waiting for the token query, linked through their own node field. While a
       request is in this list, the list owns it, and whoever detaches the list must complete each
       entry. */
    struct tav_ilist pending_token_queries;
    /* Guards token_required, cached_token, cached_token_expiration, token_state and
       pending_token_queries. Requester callbacks are run after it is released, since they may
       start new requests that take it again. */
    struct tav_mutex token_lock;
    bool beacon_v1_fallback_disabled;
    uint64_t ref_count;
};

typedef void(s_on_resource_fn)(const struct tav_byte_buf *body, int status, int error_code, void *user_data);

/* One exchange with the service, in one of two roles: a resource request with a callback, or an
   internal token query (is_token_query) without one. The same sending and retry code serves both,
   and s_complete splits them again at the end. It frees itself through s_request_destroy once
   completed. */
struct s_request {
    struct tav_ilist_node node;
    struct tav_allocator *allocator;
    struct tav_beacon_client *client;
    s_on_resource_fn *callback;
    void *user_data;
    struct tav_byte_buf result;
    /* For a resource request, the token it sends, kept so that a 401 can be matched against the
       client's cached token. For a token query, the trimmed token it received. */
    struct tav_byte_buf token;
    struct tav_string *resource_path;
    struct tav_retry_token *retry_token;
    bool token_required;
    /* Set once the request has switched protocol, from token to no token or the other way. A
       second switch is refused, which stops a request from going back and forth between the two
       forever. */
    bool is_fallback_request;
    bool is_token_query;
    bool beacon_v1_fallback_disabled;
    /* Stays 0 when no response arrived. error_code is looked at first, and a status counts just
       when error_code is 0. */
    int status_code;
    int error_code;
};

/* Last step of the client's life, reached from the HTTP client's shutdown or, if no HTTP client
   was ever made, straight from tav_beacon_client_release. The owner's callback and its user data
   are read from the client, so the memory is freed after the call. */
static void s_client_destroy_final(void *user_data) {
    struct tav_beacon_client *client = user_data;
    if (client->shutdown_options.shutdown_callback != NULL) {
        client->shutdown_options.shutdown_callback(client->shutdown_options.shutdown_user_data);
    }
    tav_mem_release(client->allocator, client);
}

void tav_beacon_client_acquire(struct tav_beacon_client *client) {
    /* Relaxed order is enough because the caller already holds a reference, so the count cannot
       reach zero meanwhile. */
    __atomic_fetch_add(&client->ref_count, 1, __ATOMIC_RELAXED);
}

/* Drops one reference; the last one starts the teardown. Requests hold references too, so an owner
   may release the client while requests are running, and the teardown then waits for the last of
   them. */
void tav_beacon_client_release(struct tav_beacon_client *client) {
    if (client == NULL || __atomic_sub_fetch(&client->ref_count, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    tav_retry_strategy_release(client->retry_strategy);
    /* With the count at zero no request is left that could take the lock or read the token, so
       both can go before the HTTP client has finished shutting down. */
    tav_mutex_clean_up(&client->token_lock);
    tav_byte_buf_clean_up_secure(&client->cached_token);
    if (client->http_client != NULL) {
        /* The client record must outlive this call, because the HTTP client holds it as shutdown
           user data. s_client_destroy_final frees it, possibly before this call returns, so
           nothing may touch the client afterwards. */
        client->function_table->client_release(client->http_client);
    } else {
        s_client_destroy_final(client);
    }
}

/* Returns a client with one reference, or NULL with nothing left behind. The retry strategy and
   function table from the options are optional; the bootstrap is not. */
struct tav_beacon_client *
tav_beacon_client_new(struct tav_allocator *allocator, const struct tav_beacon_client_options *options) {
    if (options->bootstrap == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Client bootstrap is required for querying Beacon");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_beacon_client *client = tav_mem_calloc(allocator, 1, sizeof(struct tav_beacon_client));
    if (client == NULL) {
        return NULL;
    }
    client->allocator = allocator;
    if (tav_mutex_init(&client->token_lock)) {
        tav_mem_release(allocator, client);
        return NULL;
    }
    if (tav_byte_buf_init(&client->cached_token, allocator, S_TOKEN_BUFFER_SIZE)) {
        tav_mutex_clean_up(&client->token_lock);
        tav_mem_release(allocator, client);
        return NULL;
    }
    /* From here on the mutex and token buffer exist and the count is 1, so later failures can
       share the normal release path instead of unwinding by hand. */
    tav_ilist_init(&client->pending_token_queries);
    client->ref_count = 1;
    client->function_table = tav_auth_http_table_or_default(options->function_table);
    /* Any version other than V1 starts with tokens. Even a V1 client can move to tokens later,
       when the service answers 401. */
    client->token_required = options->beacon_protocol_version != TAV_BEACON_PROTOCOL_V1;
    client->beacon_v1_fallback_disabled = options->beacon_v1_fallback_disabled;

    if (options->retry_strategy != NULL) {
        client->retry_strategy = options->retry_strategy;
        /* The caller keeps its own reference to the strategy; this one is dropped in
           tav_beacon_client_release. A strategy created below is dropped there in the same way. */
        tav_retry_strategy_acquire(client->retry_strategy);
    } else {
        /* One retry, so with this default a request that keeps failing in transfer is sent twice
           at most per retry token. */
        struct tav_exponential_backoff_retry_options retry_options = {
            .el_group = options->bootstrap->event_loop_group,
            .max_retries = 1,
        };
        client->retry_strategy = tav_retry_strategy_new_exponential_backoff(allocator, &retry_options);
    }
    if (client->retry_strategy == NULL) {
        goto error;
    }
    struct tav_credentials_http_client_options client_options = {
        .bootstrap = options->bootstrap,
        .host = tav_byte_cursor_from_c_str(s_beacon_host),
        .port = S_BEACON_PORT,
        .connect_timeout_ms = S_CONNECT_TIMEOUT_MS,
        .initial_window_size = 65535,
        .max_connections = 10,
        .shutdown_callback = s_client_destroy_final,
        .shutdown_user_data = client,
    };
    client->http_client = client->function_table->client_new(allocator, &client_options);
    if (client->http_client == NULL) {
        goto error;
    }
    /* Stored last on purpose: on the error path the options are still zero from the calloc, so the
       owner's shutdown callback does not run for a client it never received. */
    client->shutdown_options = options->shutdown_options;
    return client;
error:
    tav_beacon_client_release(client);
    return NULL;
}

/* Requests. ------------------------------------------------------------------------------------------- */

static struct s_request *s_request_new(
    struct tav_beacon_client *client,
    struct tav_byte_cursor path,
    s_on_resource_fn *callback,
    void *user_data,
    bool lock_held) {
    /* Builds a request in its resource form; s_take_token_path turns one into a token query
       afterwards. The path is copied into resource_path, so the caller may free its own buffer as
       soon as this returns. Pass lock_held as true when the calling thread already owns
       token_lock, or it would try to lock the same mutex twice. */
    struct s_request *request = tav_mem_calloc(client->allocator, 1, sizeof(struct s_request));
    if (request == NULL) {
        return NULL;
    }
    request->allocator = client->allocator;
    if (tav_byte_buf_init(&request->result, client->allocator, S_RESULT_BUFFER_SIZE) ||
        tav_byte_buf_init(&request->token, client->allocator, S_TOKEN_BUFFER_SIZE) ||
        (request->resource_path = tav_string_new_from_cursor(client->allocator, &path)) == NULL) {
        /* The calloc left both buffers zeroed, so this one cleanup covers a failure at whichever
           of the three steps. */
        tav_byte_buf_clean_up(&request->result);
        tav_byte_buf_clean_up(&request->token);
        tav_mem_release(client->allocator, request);
        return NULL;
    }
    /* Taken after the steps that can fail, so the failure path above has no reference to give
       back. s_request_destroy drops it. */
    tav_beacon_client_acquire(client);
    request->client = client;
    request->callback = callback;
    request->user_data = user_data;
    if (!lock_held) {
        tav_mutex_lock(&client->token_lock);
    }
    /* A snapshot taken under the lock, since other requests change the client's value. The
       fallback flag below is set once at creation and needs no lock. */
    request->token_required = client->token_required;
    if (!lock_held) {
        tav_mutex_unlock(&client->token_lock);
    }
    request->beacon_v1_fallback_disabled = client->beacon_v1_fallback_disabled;
    return request;
}

/* Wipes both buffers before freeing them, because they may hold a token or credentials. */
static void s_request_destroy(struct s_request *request) {
    tav_byte_buf_clean_up_secure(&request->result);
    tav_byte_buf_clean_up_secure(&request->token);
    tav_string_destroy(request->resource_path);
    tav_retry_token_release(request->retry_token);
    /* The client pointer is saved before the request is freed, and the reference goes last,
       because dropping it may tear down the client whose allocator was just used. */
    struct tav_beacon_client *client = request->client;
    tav_mem_release(request->allocator, request);
    tav_beacon_client_release(client);
}

/* Declared ahead because the flow can loop: a 401 handled under s_complete goes back through
   s_take_token_path and a new retry token to s_send. */
static void s_complete(struct s_request *request);
static int s_take_token_path(struct s_request *request);

static void s_on_response(int status, struct tav_byte_cursor body, int error_code, void *user_data);

/* Sends the request once, in the form its flags ask for. It is called for the first attempt and
   again for each retry, and rebuilds everything from the request's fields each time. */
static void s_send(struct s_request *request) {
    struct tav_beacon_client *client = request->client;
    /* Room for the fullest case: one token header (the lifetime in a query, or the token itself in
       a resource request) plus the four common ones makes 5. A request without a token uses 4.
       Enlarge the array before adding a header. */
    struct tav_credentials_http_header headers[5];
    size_t count = 0;
    struct tav_credentials_http_request http_request = {
        .first_byte_timeout_ms = S_FIRST_BYTE_TIMEOUT_MS,
        .response_limit = S_RESPONSE_LIMIT,
    };
    if (request->is_token_query) {
        http_request.method = tav_byte_cursor_from_c_str("PUT");
        http_request.path = tav_byte_cursor_from_c_str("/latest/api/token");
        headers[count++] = (struct tav_credentials_http_header){
            tav_byte_cursor_from_c_str("x-tav-drover-metadata-token-ttl-seconds"), tav_byte_cursor_from_c_str("21600")};
    } else {
        http_request.method = tav_byte_cursor_from_c_str("GET");
        http_request.path = tav_byte_cursor_from_string(request->resource_path);
        if (request->token_required) {
            headers[count++] = (struct tav_credentials_http_header){
                tav_byte_cursor_from_c_str("x-tav-drover-metadata-token"), tav_byte_cursor_from_buf(&request->token)};
        }
    }
    headers[count++] = (struct tav_credentials_http_header){
        tav_byte_cursor_from_c_str("Host"), tav_byte_cursor_from_c_str(s_beacon_host)};
    headers[count++] =
        (struct tav_credentials_http_header){tav_byte_cursor_from_c_str("Accept"), tav_byte_cursor_from_c_str("*/*")};
    headers[count++] = (struct tav_credentials_http_header){
        tav_byte_cursor_from_c_str("User-Agent"), tav_byte_cursor_from_c_str("tav-sdk-crt/tav-beacon-client")};
    headers[count++] = (struct tav_credentials_http_header){
        tav_byte_cursor_from_c_str("Connection"), tav_byte_cursor_from_c_str("keep-alive")};
    http_request.headers = headers;
    http_request.header_count = count;
    /* On success the request may already be completed and freed when make_request returns, since
       on_response may run inside the call. That is why nothing after this touches the request
       unless the call failed. On failure on_response will not run, so the request is completed
       here, without a retry. */
    if (client->function_table->make_request(client->http_client, &http_request, s_on_response, request)) {
        int error_code = tav_last_error();
        TAV_LOGF_WARN(
            TAV_LS_BEACON_CLIENT,
            "id=%p: Beacon Client failed to acquire a connection, error code %d(%s)",
            (void *)client,
            error_code,
            tav_error_debug_str(error_code));
        /* A code of 0 would make s_complete_resource hand out an empty body as a success, so a
           failure without a raised error is recorded as unknown. */
        request->error_code = error_code != TAV_ERROR_SUCCESS ? error_code : TAV_ERROR_UNKNOWN;
        s_complete(request);
    }
}

/* The token argument is ignored because the request already holds its retry token from
   s_on_retry_token. */
static void s_on_retry_ready(struct tav_retry_token *token, int error_code, void *user_data) {
    (void)token;
    struct s_request *request = user_data;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_WARN(
            TAV_LS_BEACON_CLIENT,
            "id=%p: Beacon Client failed to retry the request with error code %d(%s)",
            (void *)request->client,
            error_code,
            tav_error_debug_str(error_code));
        request->error_code = error_code;
        s_complete(request);
        return;
    }
    s_send(request);
}

/* Stores the outcome of one attempt and decides whether to try again. Just transfer errors are
   retried; a response with an error status, such as 500, goes on to s_complete like any other
   answer. */
static void s_on_response(int status, struct tav_byte_cursor body, int error_code, void *user_data) {
    struct s_request *request = user_data;
    struct tav_beacon_client *client = request->client;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_WARN(
            TAV_LS_BEACON_CLIENT,
            "id=%p: Stream completed with error code %d(%s)",
            (void *)client,
            error_code,
            tav_error_debug_str(error_code));
        /* Once a retry is scheduled the request belongs to s_on_retry_ready and must not be used
           here. If the strategy refuses, the transfer error from this attempt is reported, not the
           strategy's own error. */
        if (tav_retry_strategy_schedule_retry(
                request->retry_token, TAV_RETRY_ERROR_TYPE_TRANSIENT, s_on_retry_ready, request) == TAV_OP_SUCCESS) {
            TAV_LOGF_DEBUG(
                TAV_LS_BEACON_CLIENT,
                "id=%p: Stream completed, retrying the last request on a new connection.",
                (void *)client);
            return;
        }
        TAV_LOGF_ERROR(TAV_LS_BEACON_CLIENT, "id=%p: Stream completed, retries have been exhausted.", (void *)client);
        request->error_code = error_code;
        s_complete(request);
        return;
    }
    request->status_code = status;
    TAV_LOGF_DEBUG(
        TAV_LS_BEACON_CLIENT,
        "(id=%p) Beacon client query received http status code %d for requester %p.",
        (void *)client,
        status,
        (void *)request);
    /* The body is lent for this call, so it is copied. Resetting first keeps an earlier answer
       from being left in front of the new one. */
    tav_byte_buf_reset(&request->result, false);
    if (tav_byte_buf_append_dynamic(&request->result, &body)) {
        request->error_code = tav_last_error();
    }
    /* A failure here is logged and no more: the response has arrived, and the bookkeeping of the
       retry strategy should not cost the caller its result. */
    if (tav_retry_token_record_success(request->retry_token)) {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT,
            "id=%p: Error while recording successful retry: %s",
            (void *)client,
            tav_error_debug_str(tav_last_error()));
    }
    s_complete(request);
}

static void
s_on_retry_token(struct tav_retry_strategy *strategy, int error_code, struct tav_retry_token *token, void *user_data) {
    (void)strategy;
    struct s_request *request = user_data;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_WARN(
            TAV_LS_BEACON_CLIENT,
            "id=%p: Beacon Client failed to acquire retry token, error code %d(%s)",
            (void *)request->client,
            error_code,
            tav_error_debug_str(error_code));
        request->error_code = error_code;
        s_complete(request);
        return;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_BEACON_CLIENT, "id=%p: Beacon Client successfully acquired retry token.", (void *)request->client);
    /* The request owns the new token from here on and releases it in s_request_destroy, or in
       s_complete_resource when it starts over with a metadata token. */
    tav_retry_token_release(request->retry_token);
    request->retry_token = token;
    s_send(request);
}

/* Entry point for sending: both roles come through here, and s_on_retry_token does the actual
   send. When this returns success, the request may complete on another thread at any time, so the
   caller must let go of it. */
static int s_acquire_retry_token(struct s_request *request) {
    return tav_retry_strategy_acquire_retry_token(
        request->client->retry_strategy, NULL, s_on_retry_token, request, S_RETRY_TOKEN_TIMEOUT_MS);
}

/* Token handling. -------------------------------------------------------------------------------------- */

static void s_fail_request(struct s_request *request, int error_code) {
    /* Ends a request with an error: no body and status 0. The callback runs before the request is
       destroyed, so the request's reference keeps the client alive during the call. */
    request->error_code = error_code;
    if (request->callback != NULL) {
        request->callback(NULL, 0, error_code, request->user_data);
    }
    s_request_destroy(request);
}

/* Hands the token (or its absence) to every waiting request, in arrival order. */
static void s_complete_pending(
    struct tav_beacon_client *client,
    struct tav_ilist *pending,
    const struct tav_byte_buf *token,
    bool token_required) {
    /* Must be called without token_lock and with a list already detached from the client, because
       the callbacks it runs may start new requests. Three cases: with a token, each request copies
       it and is sent; without a token but with token_required false, requests are sent without
       one; without a token while one is required, they fail. */
    while (!tav_ilist_empty(pending)) {
        /* The node lies inside the request, which may be freed later in this round, so it is
           unlinked before anything else happens. */
        struct tav_ilist_node *node = tav_ilist_pop_front(pending);
        struct s_request *request = TAV_ILIST_CONTAINER(node, struct s_request, node);
        bool failed = false;
        int error_code = TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE;
        if (!token_required && request->token_required) {
            /* This request already tried without a token, was answered with 401 and came here for
               a token. Now that there is none either, both ways are used up. */
            if (request->is_fallback_request) {
                TAV_LOGF_ERROR(
                    TAV_LS_BEACON_CLIENT,
                    "(id=%p) Beacon client failed to fetch resource without token, and also failed to fetch token. "
                    "requester %p.",
                    (void *)client,
                    (void *)request);
                failed = true;
            } else {
                TAV_LOGF_DEBUG(
                    TAV_LS_BEACON_CLIENT,
                    "(id=%p) Beacon client failed to fetch token, fallback to v1. requester %p.",
                    (void *)client,
                    (void *)request);
                request->is_fallback_request = true;
            }
        }
        /* Decides what s_send does: with false it leaves out the token header, even though the
           request entered the queue wanting one. */
        request->token_required = token_required;
        if (!failed && token != NULL) {
            tav_byte_buf_reset(&request->token, true);
            struct tav_byte_cursor token_cursor = tav_byte_cursor_from_buf(token);
            if (tav_byte_buf_append_dynamic(&request->token, &token_cursor)) {
                TAV_LOGF_ERROR(
                    TAV_LS_BEACON_CLIENT,
                    "(id=%p) Beacon client failed to copy Beacon token for requester %p.",
                    (void *)client,
                    (void *)request);
                failed = true;
                error_code = tav_last_error() != TAV_ERROR_SUCCESS ? tav_last_error() : TAV_ERROR_UNKNOWN;
            }
        } else if (!failed && token_required) {
            failed = true;
        }
        /* Skipped for a request that has already failed. On success the request is on its way and
           is no longer touched in this round. */
        if (!failed && s_acquire_retry_token(request)) {
            TAV_LOGF_ERROR(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client failed to allocate retry token for requester %p to send resource request.",
                (void *)client,
                (void *)request);
            failed = true;
            error_code = tav_last_error() != TAV_ERROR_SUCCESS ? tav_last_error() : TAV_ERROR_UNKNOWN;
        }
        if (failed) {
            s_fail_request(request, error_code);
        }
    }
}

/* Publishes the result of a token query and releases the requests that waited for it. The new
   state and the emptied waiting list appear under one lock, so a request arriving meanwhile either
   is in the detached list or sees the new state; none is left waiting without a query. */
static void s_update_token(
    struct tav_beacon_client *client, const struct tav_byte_buf *token, bool token_required, uint64_t expiration) {
    struct tav_ilist pending;
    tav_ilist_init(&pending);
    bool stored = false;
    tav_mutex_lock(&client->token_lock);
    /* This also steers later requests: after a fallback to v1 they skip the token path altogether,
       until a 401 sets the flag again. */
    client->token_required = token_required;
    if (token != NULL) {
        tav_byte_buf_reset(&client->cached_token, true);
        struct tav_byte_cursor token_cursor = tav_byte_cursor_from_buf(token);
        if (tav_byte_buf_append_dynamic(&client->cached_token, &token_cursor) == TAV_OP_SUCCESS) {
            client->token_state = S_TOKEN_VALID;
            client->cached_token_expiration = expiration;
            stored = true;
        } else {
            client->token_state = S_TOKEN_INVALID;
        }
    } else {
        client->token_state = S_TOKEN_INVALID;
    }
    /* Detached under the lock but completed after it, since completing runs callbacks and may come
       back into this client. */
    tav_ilist_move_all_back(&pending, &client->pending_token_queries);
    tav_mutex_unlock(&client->token_lock);

    /* Hands out the query's own copy, not cached_token, which another thread may already be
       replacing now that the lock is released. If caching failed, the waiting requests are treated
       as if no token had come. */
    s_complete_pending(client, &pending, stored ? token : NULL, token_required);
    if (stored) {
        TAV_LOGF_DEBUG(
            TAV_LS_BEACON_CLIENT, "(id=%p) Beacon client updated the cached token successfully.", (void *)client);
    } else {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT, "(id=%p) Beacon client failed to update the token from Beacon.", (void *)client);
    }
}

/* Subtracting first avoids the overflow it tests for. With a five below UINT64_MAX, adding 5 gives
   UINT64_MAX exactly, while adding 10 is capped there instead of wrapping round to 4, which would
   look like a time long past. */
static uint64_t s_add_saturating(uint64_t a, uint64_t b) {
    return UINT64_MAX - a < b ? UINT64_MAX : a + b;
}

/* Sorts a query's outcome into three results. A 200 with text gives a token. A 400 gives none but
   keeps tokens required, so the waiting requests fail. Other failures, including a transfer error
   with status 0, switch to v1 unless that is disabled, in which case the waiting requests fail
   too. */
static void s_complete_token_query(struct s_request *query) {
    struct tav_beacon_client *client = query->client;
    bool have_token = false;
    bool token_required = true;
    uint64_t expiration = 0;
    if (query->error_code == TAV_ERROR_SUCCESS && query->status_code == 200 && query->result.len > 0) {
        TAV_LOGF_DEBUG(TAV_LS_BEACON_CLIENT, "(id=%p) Beacon client has fetched the token", (void *)client);
        struct tav_byte_cursor body = tav_byte_cursor_from_buf(&query->result);
        /* Surrounding white space is cut off because the token goes into a header value as it
           stands. A body of nothing but white space yields no token, and token_required stays
           true. */
        struct tav_byte_cursor trimmed = tav_byte_cursor_trim_pred(&body, tav_isspace);
        tav_byte_buf_reset(&query->token, true);
        if (trimmed.len > 0 && tav_byte_buf_append_dynamic(&query->token, &trimmed) == TAV_OP_SUCCESS) {
            have_token = true;
            uint64_t now = 0;
            client->function_table->high_res_clock(&now);
            /* The token is good for 21595 seconds from now, in nanoseconds: a clock value of
               1000000000 gives an expiration of 21596000000000. */
            expiration = s_add_saturating(now, S_TOKEN_LIFETIME_SECONDS * 1000000000ULL);
        }
    } else if (query->status_code != 400) {
        if (query->beacon_v1_fallback_disabled) {
            TAV_LOGF_DEBUG(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client failed to fetch token for requester %p, and fall back to v1 is "
                "disabled.Received "
                "response status code: %d",
                (void *)client,
                (void *)query,
                query->status_code);
        } else {
            TAV_LOGF_DEBUG(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client failed to fetch token for requester %p, fall back to v1 for the same requester. "
                "Received response status code: %d",
                (void *)client,
                (void *)query,
                query->status_code);
            token_required = false;
        }
    }
    /* The token passed here lies in the query, so the query is destroyed after the call and not
       before. */
    s_update_token(client, have_token ? &query->token : NULL, token_required, expiration);
    s_request_destroy(query);
}

/* Delivers the answer to the requester, except for a 401, which may send the request round once
   more with a token. Other statuses are not judged here: a 404 reaches the callback with its body,
   its status and error code 0. */
static void s_complete_resource(struct s_request *request) {
    struct tav_beacon_client *client = request->client;
    if (request->error_code == TAV_ERROR_SUCCESS && request->status_code == 401) {
        tav_mutex_lock(&client->token_lock);
        /* The cached token is dropped just when it is the one this request sent. Another request
           may have fetched a new token in the meantime, and a late 401 for the old one must not
           throw the new one away. */
        if (request->token.len > 0 && tav_byte_buf_eq(&request->token, &client->cached_token)) {
            client->token_state = S_TOKEN_INVALID;
            TAV_LOGF_DEBUG(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client's cached token is invalidated by requester %p.",
                (void *)client,
                (void *)request);
        }
        client->token_required = true;
        tav_mutex_unlock(&client->token_lock);
        /* Either the service refused a token, or the request has already switched protocol once;
           trying again would repeat a failed step. What remains below is a first attempt without a
           token. */
        if (request->token_required || request->is_fallback_request) {
            TAV_LOGF_ERROR(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client failed to fetch resource. Server response 401 UNAUTHORIZED. requester %p.",
                (void *)client,
                (void *)request);
            s_fail_request(request, TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE);
            return;
        }
        TAV_LOGF_DEBUG(
            TAV_LS_BEACON_CLIENT,
            "(id=%p) Beacon client failed to fetch resource via V1, try to use V2. requester %p.",
            (void *)client,
            (void *)request);
        /* Clears the traces of the refused attempt. The retry token is released as well, because
           the second round acquires its own and so gets a fresh allowance of retries. */
        tav_byte_buf_reset(&request->result, true);
        request->status_code = 0;
        request->is_fallback_request = true;
        request->token_required = true;
        tav_retry_token_release(request->retry_token);
        request->retry_token = NULL;
        s_take_token_path(request);
        return;
    }
    if (request->callback != NULL) {
        if (request->error_code != TAV_ERROR_SUCCESS) {
            request->callback(NULL, request->status_code, request->error_code, request->user_data);
        } else {
            request->callback(&request->result, request->status_code, TAV_ERROR_SUCCESS, request->user_data);
        }
    }
    /* The body handed to the callback is the request's own buffer and is wiped here, so a callback
       that needs the data later must copy it. */
    s_request_destroy(request);
}

static void s_complete(struct s_request *request) {
    if (request->is_token_query) {
        s_complete_token_query(request);
    } else {
        s_complete_resource(request);
    }
}

/* Puts the request behind the token: 0 when it will complete (its callback may already have run). */
static int s_take_token_path(struct s_request *request) {
    struct tav_beacon_client *client = request->client;
    uint64_t now = 0;
    client->function_table->high_res_clock(&now);

    tav_mutex_lock(&client->token_lock);
    /* Expiry is noticed when a token is next needed; no timer runs. A token whose expiration
       equals the current time is still used. */
    if (client->token_state == S_TOKEN_VALID && client->cached_token_expiration < now) {
        client->token_state = S_TOKEN_INVALID;
        TAV_LOGF_DEBUG(
            TAV_LS_BEACON_CLIENT,
            "(id=%p) Beacon client's cached token expired. Fetching new token for requester %p.",
            (void *)client,
            (void *)request);
    }
    /* Quick path: the token is copied under the lock and the request is sent at once. Here an
       error return leaves the request with the caller, which has not given it up yet. */
    if (client->token_state == S_TOKEN_VALID) {
        tav_byte_buf_reset(&request->token, true);
        struct tav_byte_cursor cached = tav_byte_cursor_from_buf(&client->cached_token);
        int copied = tav_byte_buf_append_dynamic(&request->token, &cached);
        tav_mutex_unlock(&client->token_lock);
        if (copied) {
            TAV_LOGF_DEBUG(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client encountered unexpected error when processing token query for requester %p, "
                "error: %s.",
                (void *)client,
                (void *)request,
                tav_error_debug_str(tav_last_error()));
            return TAV_OP_ERR;
        }
        TAV_LOGF_DEBUG(
            TAV_LS_BEACON_CLIENT,
            "(id=%p) Beacon client copied token to requester %p successfully.",
            (void *)client,
            (void *)request);
        return s_acquire_retry_token(request);
    }

    /* Queued before the state is checked, so the request is served by whichever query is running
       or is about to start. From the unlock on, another thread may complete and free it. */
    tav_ilist_push_back(&client->pending_token_queries, &request->node);
    bool start_failed = false;
    if (client->token_state == S_TOKEN_INVALID) {
        /* The lock is held here, hence the true. The query has no path or callback: s_send uses a
           fixed path for it, and s_complete_token_query takes the place of a callback. */
        struct s_request *query = s_request_new(client, (struct tav_byte_cursor){0}, NULL, NULL, true);
        if (query == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_BEACON_CLIENT,
                "(id=%p) Beacon client failed to query token with error: %s.",
                (void *)client,
                tav_error_debug_str(tav_last_error()));
            start_failed = true;
        } else {
            query->is_token_query = true;
            /* The token query's own fields are read under the lock only by this thread. */
            if (s_acquire_retry_token(query)) {
                /* Dropping the query's client reference under the lock cannot tear down the client
                   and its mutex, because the queued request still holds a reference of its own. */
                s_request_destroy(query);
                start_failed = true;
            } else {
                /* Set before the lock is released. The query's result is published by
                   s_update_token, which needs the same lock, so a fast answer on another thread
                   cannot be overwritten by this line. */
                client->token_state = S_TOKEN_UPDATING;
            }
        }
    }
    struct tav_ilist failed;
    tav_ilist_init(&failed);
    if (start_failed) {
        /* No query will come to serve the queue, so all waiting requests are taken out and failed
           together, this one among them. */
        tav_ilist_move_all_back(&failed, &client->pending_token_queries);
    }
    tav_mutex_unlock(&client->token_lock);

    if (!start_failed) {
        TAV_LOGF_DEBUG(
            TAV_LS_BEACON_CLIENT, "(id=%p) Beacon client's token is invalid and is now updating.", (void *)client);
        return TAV_OP_SUCCESS;
    }
    while (!tav_ilist_empty(&failed)) {
        struct s_request *waiting = TAV_ILIST_CONTAINER(tav_ilist_pop_front(&failed), struct s_request, node);
        TAV_LOGF_DEBUG(
            TAV_LS_BEACON_CLIENT,
            "(id=%p) Beacon client encountered unexpected error when processing token query for requester %p, error: "
            "%s.",
            (void *)client,
            (void *)waiting,
            tav_error_debug_str(TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE));
        s_fail_request(waiting, TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE);
    }
    /* Success even though the requests failed: their callbacks have run and they are freed. An
       error return would make s_get_resource destroy this request a second time. */
    return TAV_OP_SUCCESS;
}

/* Common start of all resource requests. On success the callback reports the result, possibly
   before this returns; on an error return the request is destroyed here without a callback, and
   user_data stays with the caller. */
static int s_get_resource(
    struct tav_beacon_client *client, struct tav_byte_cursor path, s_on_resource_fn *callback, void *user_data) {
    struct s_request *request = s_request_new(client, path, callback, user_data, false);
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    int result = request->token_required ? s_take_token_path(request) : s_acquire_retry_token(request);
    if (result != TAV_OP_SUCCESS) {
        s_request_destroy(request);
    }
    return result;
}

/* Getters. ------------------------------------------------------------------------------------------------ */

enum s_converter { S_TEXT, S_LIST, S_CREDENTIALS, S_PROFILE, S_INSTANCE_INFO, S_TEXT_WITH_STATUS };

/* Carries the public callback through s_get_resource, whose own callback type is the same for all
   getters. It is allocated per call and freed by s_on_converted, or by s_get_converted if the
   request could not start. */
struct s_wrapper {
    struct tav_allocator *allocator;
    enum s_converter converter;
    /* The callback with its type erased. converter is the record of what it really is, so the two
       must match: s_on_converted casts it back by that value alone. */
    void *callback;
    void *user_data;
};

static const struct tav_credentials_json_parse_options s_credentials_parse_options = {
    .access_key_id_name = "AccessKeyId",
    .secret_access_key_name = "SecretAccessKey",
    .token_name = "Token",
    .expiration_name = "Expiration",
    .expiration_format = TAV_PCEF_STRING_ISO_8601_DATE,
    .token_required = true,
    .expiration_required = true,
};

/* True just when the member is a string. The cursor points into the JSON tree, so the root must
   live as long as the cursor is used. */
static bool s_get_string_member(const struct tav_json_value *root, const char *name, struct tav_byte_cursor *out) {
    const struct tav_json_value *value = tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str(name));
    return tav_json_value_is_string(value) && tav_json_value_get_string(value, out) == TAV_OP_SUCCESS;
}

/* Hands the parsed tree back through root_out, because the profile's cursors point into it;
   s_on_converted destroys it after the callback. Problems are logged, not returned. */
static void s_fill_profile(
    struct tav_allocator *allocator,
    struct tav_byte_cursor body,
    struct tav_json_value **root_out,
    struct tav_beacon_warden_profile *profile) {
    struct tav_json_value *root = tav_json_value_new_from_string(allocator, body);
    *root_out = root;
    if (root == NULL) {
        TAV_LOGF_ERROR(TAV_LS_BEACON_CLIENT, "Failed to parse document as Json document for warden profile.");
        return;
    }
    struct tav_byte_cursor last_updated = {0}, locus = {0}, id = {0};
    if (!s_get_string_member(root, "LastUpdated", &last_updated)) {
        TAV_LOGF_ERROR(TAV_LS_BEACON_CLIENT, "Failed to parse LastUpdated from Json document for warden profile.");
        return;
    }
    if (!s_get_string_member(root, "InstanceProfileLocus", &locus)) {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT, "Failed to parse InstanceProfileLocus from Json document for warden profile.");
        return;
    }
    if (!s_get_string_member(root, "InstanceProfileId", &id)) {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT, "Failed to parse InstanceProfileId from Json document for warden profile.");
        return;
    }
    if (last_updated.len == 0 || locus.len == 0 || id.len == 0) {
        TAV_LOGF_ERROR(TAV_LS_BEACON_CLIENT, "Parsed an unexpected Json document fro warden profile.");
        return;
    }
    if (tav_date_time_init_from_str_cursor(&profile->last_updated, &last_updated, TAV_DATE_FORMAT_ISO_8601)) {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT, "LastUpdate in warden profile Json document is not a valid ISO_8601 date string.");
        return;
    }
    /* Stored after all checks have passed, so after any early return both cursors are still empty
       from the caller's memset. */
    profile->instance_profile_locus = locus;
    profile->instance_profile_id = id;
}

static int
s_append_string_elements(size_t index, const struct tav_json_value *value, bool *out_continue, void *user_data) {
    (void)index;
    (void)out_continue;
    struct tav_byte_cursor text = {0};
    if (tav_json_value_is_string(value) && tav_json_value_get_string(value, &text) == TAV_OP_SUCCESS) {
        /* Elements that are not strings are skipped, and the iteration goes on to the next one. */
        tav_array_list_push_back(user_data, &text);
    }
    return TAV_OP_SUCCESS;
}

static void s_fill_instance_info(struct tav_json_value *root, struct tav_beacon_instance_info *info) {
    /* One row per member: a row has either a text field or a list, never both. A missing list is
       ignored, and so is a missing text that is not required. */
    struct {
        const char *name;
        struct tav_byte_cursor *field;
        bool required;
        struct tav_array_list *list;
    } members[] = {
        {"accountId", &info->account_id, true, NULL},
        {"architecture", &info->architecture, true, NULL},
        {"availabilityZone", &info->availability_zone, true, NULL},
        {"billingProducts", NULL, false, &info->billing_products},
        {"marketplaceProductCodes", NULL, false, &info->marketplace_product_codes},
        {"imageId", &info->image_id, false, NULL},
        {"instanceId", &info->instance_id, true, NULL},
        {"instanceType", &info->instance_type, true, NULL},
        {"kernelId", &info->kernel_id, false, NULL},
        {"privateIp", &info->private_ip, false, NULL},
        {"ramdiskId", &info->ramdisk_id, false, NULL},
        {"region", &info->region, true, NULL},
        {"version", &info->version, true, NULL},
    };
    for (size_t i = 0; i < TAV_ARRAY_SIZE(members); ++i) {
        if (members[i].list != NULL) {
            const struct tav_json_value *array =
                tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str(members[i].name));
            if (tav_json_value_is_array(array)) {
                tav_json_const_iterate_array(array, s_append_string_elements, members[i].list);
            }
            continue;
        }
        struct tav_byte_cursor text = {0};
        if (s_get_string_member(root, members[i].name, &text)) {
            *members[i].field = text;
        } else if (members[i].required) {
            TAV_LOGF_ERROR(
                TAV_LS_BEACON_CLIENT,
                "Failed to parse %s from Json document for drover instance info.",
                members[i].name);
            /* Stops at the first required member that is missing, so the row order decides what
               the caller still gets. Without "instanceId", the rows from "accountId" to "imageId"
               have been filled, while "instanceType" and the rows after it stay empty. */
            return;
        }
    }
    struct tav_byte_cursor pending = {0};
    if (!s_get_string_member(root, "pendingTime", &pending)) {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT, "Failed to parse pendingTime from Json document for drover instance info.");
        return;
    }
    if (tav_date_time_init_from_str_cursor(&info->pending_time, &pending, TAV_DATE_FORMAT_ISO_8601)) {
        TAV_LOGF_ERROR(
            TAV_LS_BEACON_CLIENT, "pendingTime in instance info Json document is not a valid ISO_8601 date string.");
    }
}

/* Turns the raw body into the type the public callback expects, calls it and frees the wrapper.
   What is passed to the callback lives until the callback returns: the cursors point into the body
   or the parsed tree, and both go away afterwards. */
static void s_on_converted(const struct tav_byte_buf *body, int status, int error_code, void *user_data) {
    struct s_wrapper *wrapper = user_data;
    struct tav_allocator *allocator = wrapper->allocator;
    /* body is NULL when the request failed, so the cases below test for it and pass an empty
       result along with the error code. */
    struct tav_byte_cursor body_cursor = body != NULL ? tav_byte_cursor_from_buf(body) : (struct tav_byte_cursor){0};
    switch (wrapper->converter) {
        case S_TEXT:
            ((tav_beacon_client_on_get_resource_callback_fn *)wrapper->callback)(body, error_code, wrapper->user_data);
            break;
        case S_TEXT_WITH_STATUS:
            ((s_on_resource_fn *)wrapper->callback)(body, status, error_code, wrapper->user_data);
            break;
        case S_LIST: {
            struct tav_array_list lines;
            /* Made before the error check, so the callback gets a list in each case, empty after a
               failure. A body of two names separated by a line break gives two cursors into the
               body, without copies. */
            tav_array_list_init_dynamic(&lines, allocator, 10, sizeof(struct tav_byte_cursor));
            if (body != NULL && error_code == TAV_ERROR_SUCCESS) {
                tav_byte_cursor_split_on_char(&body_cursor, '\n', &lines);
            }
            ((tav_beacon_client_on_get_array_callback_fn *)wrapper->callback)(&lines, error_code, wrapper->user_data);
            tav_array_list_clean_up_secure(&lines);
            break;
        }
        case S_CREDENTIALS: {
            struct tav_credentials *credentials = NULL;
            if (body != NULL && error_code == TAV_ERROR_SUCCESS) {
                credentials =
                    tav_parse_credentials_from_json_document(allocator, body_cursor, &s_credentials_parse_options);
                if (credentials == NULL) {
                    /* A document that does not parse is a failure the caller must see as one. */
                    error_code = TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE;
                }
            }
            ((tav_beacon_client_on_get_credentials_callback_fn *)wrapper->callback)(
                credentials, error_code, wrapper->user_data);
            /* Drops this function's reference, so a callback that wants to keep the credentials
               must acquire its own. */
            tav_credentials_release(credentials);
            break;
        }
        case S_PROFILE: {
            struct tav_beacon_warden_profile profile;
            /* Zeroed so that members which are missing, or not reached after a parse problem,
               appear as empty cursors. */
            memset(&profile, 0, sizeof(profile));
            struct tav_json_value *root = NULL;
            if (body != NULL && error_code == TAV_ERROR_SUCCESS) {
                s_fill_profile(allocator, body_cursor, &root, &profile);
            }
            ((tav_beacon_client_on_get_warden_profile_callback_fn *)wrapper->callback)(
                &profile, error_code, wrapper->user_data);
            tav_json_value_destroy(root);
            break;
        }
        case S_INSTANCE_INFO: {
            struct tav_beacon_instance_info info;
            memset(&info, 0, sizeof(info));
            tav_array_list_init_dynamic(&info.billing_products, allocator, 10, sizeof(struct tav_byte_cursor));
            tav_array_list_init_dynamic(&info.marketplace_product_codes, allocator, 10, sizeof(struct tav_byte_cursor));
            struct tav_json_value *root = NULL;
            if (body != NULL && error_code == TAV_ERROR_SUCCESS) {
                root = tav_json_value_new_from_string(allocator, body_cursor);
                if (root == NULL) {
                    TAV_LOGF_ERROR(
                        TAV_LS_BEACON_CLIENT, "Failed to parse document as Json document for drover instance info.");
                } else {
                    s_fill_instance_info(root, &info);
                }
            }
            ((tav_beacon_client_on_get_instance_info_callback_fn *)wrapper->callback)(
                &info, error_code, wrapper->user_data);
            tav_array_list_clean_up_secure(&info.billing_products);
            tav_array_list_clean_up_secure(&info.marketplace_product_codes);
            tav_json_value_destroy(root);
            break;
        }
    }
    tav_mem_release(allocator, wrapper);
}

static int s_get_converted(
    struct tav_beacon_client *client,
    struct tav_byte_cursor path,
    enum s_converter converter,
    void *callback,
    void *user_data) {
    struct s_wrapper *wrapper = tav_mem_calloc(client->allocator, 1, sizeof(struct s_wrapper));
    if (wrapper == NULL) {
        return TAV_OP_ERR;
    }
    wrapper->allocator = client->allocator;
    wrapper->converter = converter;
    wrapper->callback = callback;
    wrapper->user_data = user_data;
    /* An error here means that s_on_converted has not run, so the wrapper is still ours to free.
       After success it may already be gone. */
    if (s_get_resource(client, path, s_on_converted, wrapper)) {
        tav_mem_release(client->allocator, wrapper);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

int tav_beacon_client_get_resource_async(
    struct tav_beacon_client *client,
    struct tav_byte_cursor resource_path,
    tav_beacon_client_on_get_resource_callback_fn callback,
    void *user_data) {
    return s_get_converted(client, resource_path, S_TEXT, (void *)callback, user_data);
}

/* The attached role with the status of the answer (instance-metadata provider). */
int tav_beacon_client_get_attached_warden_role_with_status(
    struct tav_beacon_client *client,
    void (*callback)(const struct tav_byte_buf *body, int status, int error_code, void *user_data),
    void *user_data);
/* Differs from the attached_warden_role getter below in the converter alone: both ask for the same
   path, but this one passes the HTTP status on, which the plain text form drops. */
int tav_beacon_client_get_attached_warden_role_with_status(
    struct tav_beacon_client *client,
    void (*callback)(const struct tav_byte_buf *body, int status, int error_code, void *user_data),
    void *user_data) {
    return s_get_converted(
        client,
        tav_byte_cursor_from_c_str("/latest/meta-data/warden/security-credentials/"),
        S_TEXT_WITH_STATUS,
        (void *)callback,
        user_data);
}

/* Joins string literals at compile time, so the argument must be a literal too: S_META("/mac")
   becomes "/latest/meta-data/mac". */
#define S_META(item) "/latest/meta-data" item
/* The getter macro supplies the signature, and the body relies on its parameters being called
   client, callback and user_data. */
#define S_DEFINE_TEXT(name, path)                                                                                      \
    TAV_BEACON_TEXT_GETTER(name) {                                                                                     \
        return s_get_converted(client, tav_byte_cursor_from_c_str(path), S_TEXT, (void *)callback, user_data);         \
    }
#define S_DEFINE_LIST(name, path)                                                                                      \
    TAV_BEACON_LIST_GETTER(name) {                                                                                     \
        return s_get_converted(client, tav_byte_cursor_from_c_str(path), S_LIST, (void *)callback, user_data);         \
    }

/* Each line defines one public getter. Choose the list form when the answer holds one item per
   line, and the text form to pass the body on unsplit. */
S_DEFINE_TEXT(img_id, S_META("/img-id"))
S_DEFINE_TEXT(img_launch_index, S_META("/img-launch-index"))
S_DEFINE_TEXT(img_manifest_path, S_META("/img-manifest-path"))
S_DEFINE_LIST(ancestor_img_ids, S_META("/ancestor-img-ids"))
S_DEFINE_TEXT(instance_action, S_META("/instance-action"))
S_DEFINE_TEXT(instance_id, S_META("/instance-id"))
S_DEFINE_TEXT(instance_type, S_META("/instance-type"))
S_DEFINE_TEXT(mac_address, S_META("/mac"))
S_DEFINE_TEXT(private_ip_address, S_META("/local-ipv4"))
S_DEFINE_TEXT(availability_zone, S_META("/placement/availability-zone"))
S_DEFINE_TEXT(product_codes, S_META("/product-codes"))
S_DEFINE_TEXT(public_key, S_META("/public-keys/0/openssh-key"))
S_DEFINE_TEXT(ramdisk_id, S_META("/ramdisk-id"))
S_DEFINE_TEXT(reservation_id, S_META("/reservation-id"))
S_DEFINE_LIST(security_groups, S_META("/security-groups"))
S_DEFINE_LIST(block_device_mapping, S_META("/block-device-mapping"))
S_DEFINE_TEXT(attached_warden_role, S_META("/warden/security-credentials/"))
S_DEFINE_TEXT(user_data, "/latest/user-data/")
S_DEFINE_TEXT(instance_signature, "/latest/dynamic/instance-identity/signature")

int tav_beacon_client_get_credentials(
    struct tav_beacon_client *client,
    struct tav_byte_cursor role_name,
    tav_beacon_client_on_get_credentials_callback_fn callback,
    void *user_data) {
    /* Builds the path from the fixed prefix and the role name. The buffer is sized for exactly
       both parts, so the two appends fit: the prefix has 46 bytes, and a role name of 10 makes 56. */
    struct tav_byte_buf path;
    struct tav_byte_cursor prefix = tav_byte_cursor_from_c_str(S_META("/warden/security-credentials/"));
    if (tav_byte_buf_init(&path, client->allocator, prefix.len + role_name.len)) {
        return TAV_OP_ERR;
    }
    tav_byte_buf_append(&path, &prefix);
    tav_byte_buf_append(&path, &role_name);
    int result = s_get_converted(client, tav_byte_cursor_from_buf(&path), S_CREDENTIALS, (void *)callback, user_data);
    /* Can be freed at once, although the request may still be running, because s_request_new made
       its own copy of the path. */
    tav_byte_buf_clean_up(&path);
    return result;
}

int tav_beacon_client_get_warden_profile(
    struct tav_beacon_client *client, tav_beacon_client_on_get_warden_profile_callback_fn callback, void *user_data) {
    /* The answer is a JSON document that s_fill_profile takes apart. */
    return s_get_converted(
        client, tav_byte_cursor_from_c_str(S_META("/warden/info")), S_PROFILE, (void *)callback, user_data);
}

int tav_beacon_client_get_instance_info(
    struct tav_beacon_client *client, tav_beacon_client_on_get_instance_info_callback_fn callback, void *user_data) {
    /* Goes to the dynamic tree instead of the meta-data one, so the path is written out in full
       and not built with S_META. */
    return s_get_converted(
        client,
        tav_byte_cursor_from_c_str("/latest/dynamic/instance-identity/document"),
        S_INSTANCE_INFO,
        (void *)callback,
        user_data);
}
