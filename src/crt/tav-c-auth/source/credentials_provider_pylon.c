/*
 * Token-service providers: AssumeRole signed with the source provider's credentials, and
 * AssumeRoleWithWebIdentity with a token read from a file.
 */
#include "credentials_provider_http_common.h"

#include <tav/auth/signable.h>
#include <tav/auth/signing.h>
#include <tav/common/clock.h>
#include <tav/common/date_time.h>
#include <tav/common/environment.h>
#include <tav/common/file.h>
#include <tav/common/uri.h>
#include <tav/common/uuid.h>
#include <tav/common/xml_parser.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/retry_strategy.h>
#include <tav/io/stream.h>
#include <tav/io/tls_channel_handler.h>
#include <tav/sdkutils/tav_profile.h>

#include <stdio.h>
#include <string.h>

/* Deployment data: the token service's global host and the regional hosts' domain. */
static const char s_pylon_global_host[] = "pylon.tavcloud.com";
/* The web identity constructor builds its host as "pylon.", the region, and then this domain. The
   AssumeRole provider uses the fixed global host instead. */
static const char s_pylon_domain[] = ".tavcloud.com";
/* Appended after the domain for the two regions cn-north-1 and cn-northwest-1. */
static const char s_pylon_china_suffix[] = ".cn";

/* Lower bound for the AssumeRole duration. Smaller requests, including an unset 0, are raised to
   it. */
#define S_MIN_DURATION_SECONDS 900
/* Passed as the timeout when s_pylon_get_credentials asks the retry strategy for a token. */
#define S_RETRY_TOKEN_TIMEOUT_MS 100
/* Limit given to the standard retry strategy for AssumeRole. Web identity does not use that
   strategy and counts its own attempts. */
#define S_MAX_RETRIES 8
/* Replies of the token services are a few KiB at most; longer ones are refused like the other providers'. */
#define S_RESPONSE_LIMIT 10000
/* Counts sends, not resends: the first request plus at most two more. */
#define S_WEB_IDENTITY_MAX_ATTEMPTS 3
/* Lifetime assumed for web identity credentials when the reply has no Expiration element. */
#define S_WEB_IDENTITY_DEFAULT_LIFETIME_SECONDS 900

/* XML: the texts of named children of the element at a path of names (ASCII case ignored). ---------------- */

struct s_xml_find {
    /* Element names from the root downwards; depth is their count. */
    const char *const *path;
    size_t depth;
    /* Number of path names matched so far on the way to the current node. Equal to depth, it means
       the visited nodes are children of the target element. */
    size_t level;
    /* Names looked for below the target. The text of wanted[i] goes to found[i], so both arrays
       need wanted_count entries. */
    const char *const *wanted;
    struct tav_byte_cursor *found;
    size_t wanted_count;
    /* Set once the whole path has matched, whether or not a wanted child follows. */
    bool reached;
};

/* Visitor for both phases of the search. While level is below depth it descends through elements
   that match the path; at full depth it collects the wanted children. For the path
   AssumeRoleResponse, AssumeRoleResult, Credentials, level goes 0, 1, 2, 3, and the children of
   Credentials are then compared with the wanted names. */
static int s_xml_on_node(struct tav_xml_node *node, void *user_data) {
    struct s_xml_find *find = user_data;
    struct tav_byte_cursor name = tav_xml_node_get_name(node);
    if (find->level < find->depth) {
        /* An element off the path is passed over without error, so unrelated siblings in the reply
           do not fail the parse. */
        if (!tav_byte_cursor_eq_c_str_ignore_case(&name, find->path[find->level])) {
            return TAV_OP_SUCCESS;
        }
        /* Raised before the traversal, because the children visited by the nested call must be
           compared with the next path name. */
        find->level++;
        if (find->level == find->depth) {
            find->reached = true;
        }
        int result = tav_xml_node_traverse(node, s_xml_on_node, find);
        /* Restored before the result is returned, so that the next sibling is compared at the same
           level as this node was. */
        find->level--;
        return result;
    }
    /* A child that is not wanted is ignored, and a wanted name that does not occur leaves its
       found entry as the caller set it. Callers therefore zero the array and test the lengths. */
    for (size_t i = 0; i < find->wanted_count; ++i) {
        if (tav_byte_cursor_eq_c_str_ignore_case(&name, find->wanted[i])) {
            return tav_xml_node_as_body(node, &find->found[i]);
        }
    }
    return TAV_OP_SUCCESS;
}

/* The root counts as the first name of the path. */
static int s_xml_find(
    struct tav_allocator *allocator,
    struct tav_byte_cursor document,
    const char *const *path,
    size_t depth,
    const char *const *wanted,
    struct tav_byte_cursor *found,
    size_t wanted_count,
    bool *reached) {
    /* level and reached are not named here, so C initialises them to zero and false, which starts
       the search at the root. */
    struct s_xml_find find = {
        .path = path, .depth = depth, .wanted = wanted, .found = found, .wanted_count = wanted_count};
    struct tav_xml_parser_options options = {.doc = document, .on_root_encountered = s_xml_on_node, .user_data = &find};
    /* The result tells only whether parsing worked. Missing elements are no error here; the caller
       sees them as empty cursors in found. */
    int result = tav_xml_parse(allocator, &options);
    *reached = find.reached;
    return result;
}

/* Appends one form parameter. The literal carries its own separator and equals sign, as in
   "&RoleLocus=", and goes in unencoded, while the value is URI encoded. Returns zero on success
   and nonzero on failure, so callers can chain calls with ||. */
static int s_append_param(struct tav_byte_buf *body, const char *literal, struct tav_byte_cursor value) {
    struct tav_byte_cursor name = tav_byte_cursor_from_c_str(literal);
    /* Percent encoding turns one byte into at most three, for example "/" into "%2F", so three
       times the value's length is room enough: a 20-byte value reserves 60 bytes. */
    return tav_byte_buf_append_dynamic(body, &name) || tav_byte_buf_reserve_relative(body, value.len * 3) ||
           tav_byte_buf_append_encoding_uri_param(body, &value);
}

/* A signable over a request of the HTTP seam. --------------------------------------------------------------- */

struct s_request_signable {
    /* The method and path are views. s_pylon_attempt points them at string literals, so
       s_rs_destroy has nothing to free for them. */
    struct tav_byte_cursor method;
    struct tav_byte_cursor path;
    struct tav_array_list headers; /* tav_signable_property_list_pair */
    /* Owned by the signable and released in s_rs_destroy. It reads from the request's payload
       buffer, which must stay unchanged while the signable is in use. */
    struct tav_input_stream *body;
};

/* Gives the signer the two scalar properties of a request, the URI and the method. Another name is
   answered with an error and leaves the output untouched. */
static int
s_rs_get_property(const struct tav_signable *signable, const struct tav_string *name, struct tav_byte_cursor *out) {
    struct s_request_signable *impl = signable->impl;
    if (tav_string_eq(name, g_tav_http_uri_property_name)) {
        *out = impl->path;
        return TAV_OP_SUCCESS;
    }
    if (tav_string_eq(name, g_tav_http_method_property_name)) {
        *out = impl->method;
        return TAV_OP_SUCCESS;
    }
    return TAV_OP_ERR;
}

/* Only the header list is offered as a property list. For another name the output is NULL and the
   call fails. */
static int
s_rs_get_list(const struct tav_signable *signable, const struct tav_string *name, struct tav_array_list **out) {
    struct s_request_signable *impl = signable->impl;
    *out = NULL;
    if (tav_string_eq(name, g_tav_http_headers_property_list_name)) {
        *out = &impl->headers;
        return TAV_OP_SUCCESS;
    }
    return TAV_OP_ERR;
}

/* Lends the body stream to the signer so it can hash the payload; ownership stays with the
   signable. */
static int s_rs_get_payload(const struct tav_signable *signable, struct tav_input_stream **out) {
    struct s_request_signable *impl = signable->impl;
    *out = impl->body;
    return TAV_OP_SUCCESS;
}

/* Frees what the signable owns. The signable and its impl come from one tav_mem_acquire_many
   block, so the single release at the end covers both, and the list and stream inside impl must go
   before it. */
static void s_rs_destroy(struct tav_signable *signable) {
    struct s_request_signable *impl = signable->impl;
    tav_array_list_clean_up(&impl->headers);
    tav_input_stream_release(impl->body);
    tav_mem_release(signable->allocator, signable);
}

static struct tav_signable_vtable s_request_signable_vtable = {
    .get_property = s_rs_get_property,
    .get_property_list = s_rs_get_list,
    .get_payload_stream = s_rs_get_payload,
    .destroy = s_rs_destroy,
};

/* Token service (AssumeRole). ---------------------------------------------------------------------------------- */

struct s_pylon_impl {
    /* HTTP seam: client creation, requests and client release all go through this table, so the
       caller can replace the transport by way of the options. */
    const struct tav_credentials_provider_http_function_table *function_table;
    void *client;
    /* The client options point at this member, so it lives in the provider and is cleaned up in
       s_pylon_free, after the client has been released. */
    struct tav_tls_connection_options tls_options;
    /* Tells s_pylon_free whether tls_options was initialised, since construction can fail before
       that point. */
    bool tls_options_made;
    struct tav_string *role_locus;
    struct tav_string *session_name;
    /* Already raised to the minimum. It is sent as DurationSeconds and also used to compute the
       expiration of the credentials received. */
    uint16_t duration_seconds;
    /* Provider whose credentials sign the AssumeRole call. A reference is held from the end of
       construction until s_pylon_destroy; NULL marks a provider that was not fully built. */
    struct tav_credentials_provider *source;
    /* The source's own shutdown options, saved before they are replaced, so that
       s_pylon_on_source_shutdown can still call the original callback. */
    struct tav_credentials_provider_shutdown_options source_shutdown_options;
    struct tav_retry_strategy *retry_strategy;
    /* Clock for the expiration time, in nanoseconds; the caller may supply it. */
    tav_io_clock_fn *system_clock_fn;
};

/* State of one get-credentials call over all its attempts. The payload, headers, header storage
   and signable belong to a single attempt and are dropped between attempts; the provider
   reference, retry token and callback last until s_pylon_finish. */
struct s_pylon_request {
    struct tav_allocator *allocator;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
    struct tav_byte_buf payload;
    /* Kept in the request rather than on the stack, because the content-length header is a view of
       this text and is still read after s_pylon_attempt has returned, when signing completes. */
    char content_length[32];
    struct tav_signable *signable;
    struct tav_array_list headers; /* tav_credentials_http_header, owned texts in header_storage */
    struct tav_byte_buf header_storage;
    /* Acquired once per call and reused for the retries of that call; released in s_pylon_finish. */
    struct tav_retry_token *retry_token;
    /* Outcome of the latest response. It is kept so that a retry that cannot run reports why the
       request failed, not why the retry did. */
    int error_code;
};

/* Clears the per-attempt state so that s_pylon_attempt can build it anew. The signable goes first,
   since its header pairs and body stream refer to the other buffers. This can run twice in a row,
   once after a failed response and again in s_pylon_finish, so the signable pointer is reset. */
static void s_pylon_drop_attempt(struct s_pylon_request *request) {
    tav_signable_destroy(request->signable);
    request->signable = NULL;
    tav_byte_buf_clean_up(&request->payload);
    tav_array_list_clean_up(&request->headers);
    /* The storage holds the signed headers, so its bytes are wiped before being freed. */
    tav_byte_buf_clean_up_secure(&request->header_storage);
}

/* The single end of a request once the retry token has been asked for successfully: it reports to
   the caller, then frees everything. The request must not be touched afterwards. */
static void s_pylon_finish(struct s_pylon_request *request, struct tav_credentials *credentials, int error_code) {
    request->callback(credentials, error_code, request->user_data);
    /* This gives up the request's own reference. A callback that wants to keep the credentials has
       to acquire one itself. */
    tav_credentials_release(credentials);
    s_pylon_drop_attempt(request);
    tav_retry_token_release(request->retry_token);
    /* This may be the last reference and start s_pylon_destroy, so it comes after the last use of
       the provider. The request keeps its own allocator pointer for the release that follows. */
    tav_credentials_provider_release(request->provider);
    tav_mem_release(request->allocator, request);
}

static void s_pylon_attempt(struct s_pylon_request *request);

/* Continues after the backoff delay. If the retry task itself failed, the caller gets the error of
   the earlier response, stored in error_code of the request. */
static void s_pylon_on_retry_ready(struct tav_retry_token *token, int error_code, void *user_data) {
    (void)token;
    struct s_pylon_request *request = user_data;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): retry task failed: %s",
            (void *)request->provider,
            tav_error_str(error_code));
        s_pylon_finish(request, NULL, request->error_code);
        return;
    }
    s_pylon_attempt(request);
}

/* Handles the end of an attempt, whether a reply arrived or the connection failed. Failures are
   classified and possibly scheduled again. A 200 reply is parsed into credentials, and a reply
   that cannot be used ends the request without a retry. */
static void s_pylon_on_response(int status, struct tav_byte_cursor body, int error_code, void *user_data) {
    struct s_pylon_request *request = user_data;
    struct tav_credentials_provider *provider = request->provider;
    struct s_pylon_impl *impl = provider->impl;
    request->error_code = error_code;
    /* A transport error takes precedence. The status is looked at only when the exchange itself
       worked, so a 503 becomes the HTTP status failure while a lost connection keeps its own code. */
    if (error_code == TAV_ERROR_SUCCESS && status != 200) {
        request->error_code = TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): AssumeRole call completed with http status %d",
        (void *)provider,
        status);
    if (request->error_code != TAV_ERROR_SUCCESS) {
        /* The classifier gets the original error_code, not the one replaced above, so it can tell
           a bad status from a transport failure. */
        enum tav_retry_error_type type = tav_credentials_provider_compute_retry_error_type(status, error_code);
        /* The next attempt needs a new date and signature, so nothing of this attempt is kept. The
           buffers have to be freed here, because s_pylon_attempt initialises them again without
           looking at their old contents. */
        s_pylon_drop_attempt(request);
        /* A client error would fail the same way again, so it goes straight to the caller. */
        if (type != TAV_RETRY_ERROR_TYPE_CLIENT_ERROR) {
            if (tav_retry_strategy_schedule_retry(request->retry_token, type, s_pylon_on_retry_ready, request) ==
                TAV_OP_SUCCESS) {
                /* The request now belongs to the retry task, which continues in
                   s_pylon_on_retry_ready. */
                return;
            }
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p): failed to schedule retry: %s",
                (void *)provider,
                tav_error_str(tav_last_error()));
        }
        s_pylon_finish(request, NULL, request->error_code);
        return;
    }
    /* Tells the retry strategy that the call worked, before the body is examined. A reply with
       status 200 but unusable XML therefore still counts as a success for the strategy. */
    if (tav_retry_token_record_success(request->retry_token)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to register operation success: %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
        s_pylon_finish(request, NULL, tav_last_error());
        return;
    }
    uint64_t now_ns = 0;
    impl->system_clock_fn(&now_ns);
    static const char *const path[] = {"AssumeRoleResponse", "AssumeRoleResult", "Credentials"};
    static const char *const wanted[] = {"AccessKeyId", "SecretAccessKey", "SessionToken"};
    /* Zeroed so that an element missing from the reply shows up as length 0. The cursors filled in
       are views of the reply body and are used before this callback returns. */
    struct tav_byte_cursor found[3] = {{0}, {0}, {0}};
    bool reached = false;
    struct tav_credentials *credentials = NULL;
    /* The cursors line up with wanted: 0 is the key id, 1 the secret, 2 the session token. All
       three must be non-empty here, whereas the web identity path accepts a missing session token. */
    if (s_xml_find(request->allocator, body, path, 3, wanted, found, 3, &reached)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): credentials parsing failed with error %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
    } else if (found[0].len > 0 && found[1].len > 0 && found[2].len > 0) {
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): Read AccessKeyId %.*s",
            (void *)provider,
            (int)found[0].len,
            (const char *)found[0].ptr);
        /* The expiration is computed from the local clock and the requested duration. With a clock
           of 1700000000500000000 ns and a duration of 900 the division gives 1700000000 seconds,
           and the credentials expire at 1700000900. */
        credentials = tav_credentials_new(
            request->allocator, found[0], found[1], found[2], now_ns / 1000000000ULL + impl->duration_seconds);
    }
    /* Reached for a parse error, a missing element and a failed allocation alike; the caller gets
       the same source failure code for all of them. */
    if (credentials == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): credentials document was corrupted, treating as an error.",
            (void *)provider);
        s_pylon_finish(request, NULL, TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_SOURCE_FAILURE);
        return;
    }
    s_pylon_finish(request, credentials, TAV_ERROR_SUCCESS);
}

/* Stores the two cursors without copying the text, so name and value must outlive the attempt:
   they are literals, the request's content_length, or header_storage. */
static int s_push_header(struct s_pylon_request *request, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_credentials_http_header header = {name, value};
    return tav_array_list_push_back(&request->headers, &header);
}

/* Second half of an attempt: adds the headers produced by signing to those of the request and
   sends it. Signing errors end the request without a retry, while a failure to send goes through
   the retry decision in s_pylon_on_response. */
static void s_pylon_on_signed(struct tav_signing_result *result, int error_code, void *user_data) {
    struct s_pylon_request *request = user_data;
    struct tav_credentials_provider *provider = request->provider;
    struct s_pylon_impl *impl = provider->impl;
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): signing completed with error code %d",
        (void *)provider,
        error_code);
    if (error_code != TAV_ERROR_SUCCESS) {
        s_pylon_finish(request, NULL, error_code);
        return;
    }
    /* The signed headers follow the three of the request; their texts are copied, since the result goes
     * when this callback returns. */
    struct tav_array_list *signed_headers = NULL;
    tav_signing_result_get_property_list(result, g_tav_http_headers_property_list_name, &signed_headers);
    size_t count = signed_headers != NULL ? tav_array_list_length(signed_headers) : 0;
    /* First pass: adds up the text lengths so that the storage can be allocated at its final size.
       Two headers of 10 + 16 and 13 + 200 bytes give 239, and 240 bytes are reserved. */
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        struct tav_signing_result_property *property = NULL;
        tav_array_list_get_at_ptr(signed_headers, (void **)&property, i);
        total += property->name->len + property->value->len;
    }
    /* The extra byte keeps the capacity above zero when signing yields no headers. The size must
       cover all texts, because growing the buffer later would move it and leave the cursors
       already pushed pointing at freed memory. */
    if (tav_byte_buf_init(&request->header_storage, request->allocator, total + 1)) {
        s_pylon_finish(request, NULL, tav_last_error());
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        struct tav_signing_result_property *property = NULL;
        tav_array_list_get_at_ptr(signed_headers, (void **)&property, i);
        struct tav_byte_cursor name = tav_byte_cursor_from_string(property->name);
        struct tav_byte_cursor value = tav_byte_cursor_from_string(property->value);
        /* The append also redirects each cursor to its copy in header_storage, so the header has
           to be pushed after both appends; before them it would still refer to the signing result. */
        if (tav_byte_buf_append_and_update(&request->header_storage, &name) ||
            tav_byte_buf_append_and_update(&request->header_storage, &value) || s_push_header(request, name, value)) {
            s_pylon_finish(request, NULL, tav_last_error());
            return;
        }
    }
    struct tav_credentials_http_request http_request = {
        .method = tav_byte_cursor_from_c_str("POST"),
        .path = tav_byte_cursor_from_c_str("/"),
        .headers = request->headers.data,
        .header_count = tav_array_list_length(&request->headers),
        .body = tav_byte_cursor_from_buf(&request->payload),
        .response_limit = S_RESPONSE_LIMIT,
    };
    /* When the request cannot be started, the response handler is called directly with status 0
       and a nonzero error, so this failure is classified and retried like one reported later. The
       request may be gone after either path. */
    if (impl->function_table->make_request(impl->client, &http_request, s_pylon_on_response, request)) {
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): connection returned with error code %d",
            (void *)provider,
            tav_last_error());
        s_pylon_on_response(
            0, (struct tav_byte_cursor){0}, tav_last_error() ? tav_last_error() : TAV_ERROR_UNKNOWN, request);
    }
}

/* First half of an attempt: builds the form body, the three basic headers and a signable over
   them, then starts signing with the source provider's credentials. It expects the per-attempt
   fields to be empty, as they are after the calloc or s_pylon_drop_attempt. Errors in this stage
   end the request and are not retried. */
static void s_pylon_attempt(struct s_pylon_request *request) {
    struct tav_credentials_provider *provider = request->provider;
    struct s_pylon_impl *impl = provider->impl;
    struct tav_signable *signable = NULL;
    struct s_request_signable *signable_impl = NULL;
    if (tav_byte_buf_init(&request->payload, request->allocator, 256) ||
        tav_array_list_init_dynamic(
            &request->headers, request->allocator, 8, sizeof(struct tav_credentials_http_header))) {
        goto error;
    }
    char duration[16];
    /* A uint16_t has at most five digits, so 16 bytes are ample. The buffer may be local because
       s_append_param copies the text into the payload. */
    snprintf(duration, sizeof(duration), "%u", (unsigned)impl->duration_seconds);
    struct tav_byte_cursor head = tav_byte_cursor_from_c_str("Version=2011-06-15&Action=AssumeRole");
    if (tav_byte_buf_append_dynamic(&request->payload, &head) ||
        s_append_param(&request->payload, "&RoleLocus=", tav_byte_cursor_from_string(impl->role_locus)) ||
        s_append_param(&request->payload, "&RoleSessionName=", tav_byte_cursor_from_string(impl->session_name)) ||
        s_append_param(&request->payload, "&DurationSeconds=", tav_byte_cursor_from_c_str(duration))) {
        goto error;
    }
    /* Has to follow the last append to the payload, since it records the final body length. */
    snprintf(request->content_length, sizeof(request->content_length), "%zu", request->payload.len);
    /* These three headers are in the list before signing, so the signature can cover them. Those
       made by signing join the same list in s_pylon_on_signed. */
    if (s_push_header(request, tav_byte_cursor_from_c_str("host"), tav_byte_cursor_from_c_str(s_pylon_global_host)) ||
        s_push_header(
            request,
            tav_byte_cursor_from_c_str("content-type"),
            tav_byte_cursor_from_c_str("application/x-www-form-urlencoded")) ||
        s_push_header(
            request,
            tav_byte_cursor_from_c_str("content-length"),
            tav_byte_cursor_from_c_str(request->content_length))) {
        goto error;
    }
    /* One allocation for both structs, which is why s_rs_destroy and the error path below release
       the signable alone. */
    if (tav_mem_acquire_many(
            request->allocator,
            2,
            &signable,
            sizeof(struct tav_signable),
            &signable_impl,
            sizeof(struct s_request_signable)) == NULL) {
        goto error;
    }
    /* A zeroed impl lets s_rs_destroy run on a signable whose body stream has not been created
       yet. */
    memset(signable_impl, 0, sizeof(*signable_impl));
    signable->allocator = request->allocator;
    signable->impl = signable_impl;
    signable->vtable = &s_request_signable_vtable;
    signable_impl->method = tav_byte_cursor_from_c_str("POST");
    signable_impl->path = tav_byte_cursor_from_c_str("/");
    /* Until the signable is stored in the request, s_pylon_drop_attempt does not know of it, so a
       failure here releases the block by hand. */
    if (tav_array_list_init_dynamic(
            &signable_impl->headers, request->allocator, 3, sizeof(struct tav_signable_property_list_pair))) {
        tav_mem_release(request->allocator, signable);
        goto error;
    }
    /* From here on the request owns the signable, and the error path frees it through
       s_pylon_finish. */
    request->signable = signable;
    for (size_t i = 0; i < tav_array_list_length(&request->headers); ++i) {
        struct tav_credentials_http_header *header = NULL;
        tav_array_list_get_at_ptr(&request->headers, (void **)&header, i);
        struct tav_signable_property_list_pair pair = {header->name, header->value};
        if (tav_array_list_push_back(&signable_impl->headers, &pair)) {
            goto error;
        }
    }
    /* The stream reads through this view of the payload, so the payload must be complete by now
       and must not be reallocated afterwards. */
    struct tav_byte_cursor payload_cursor = tav_byte_cursor_from_buf(&request->payload);
    signable_impl->body = tav_input_stream_new_from_cursor(request->allocator, &payload_cursor);
    if (signable_impl->body == NULL) {
        goto error;
    }
    /* The signing region is fixed because requests go to the global host. The signer obtains the
       credentials from impl->source itself, so this provider does not fetch them first. */
    struct tav_signing_config_tav config = {
        .config_type = TAV_SIGNING_CONFIG_TAV,
        .algorithm = TAV_SIGNING_ALGORITHM_V4,
        .signature_type = TAV_ST_HTTP_REQUEST_HEADERS,
        .region = tav_byte_cursor_from_c_str("us-east-1"),
        .service = tav_byte_cursor_from_c_str("pylon"),
        .credentials_provider = impl->source,
    };
    /* Taken anew for each attempt, so that a retry after a backoff is signed with the current
       time. */
    tav_date_time_init_now(&config.date);
    /* On success the request passes to s_pylon_on_signed, which may finish and free it, so nothing
       may use it after this call. */
    if (tav_sign_request_tav(request->allocator, request->signable, &config, s_pylon_on_signed, request)) {
        goto error;
    }
    return;
error:
    TAV_LOGF_ERROR(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): error occurred while creating an http request for signing: %s",
        (void *)provider,
        tav_error_str(tav_last_error()));
    /* Falls back to an unknown error when none was recorded, so that the callback does not get
       NULL credentials together with a success code. */
    s_pylon_finish(request, NULL, tav_last_error() != TAV_ERROR_SUCCESS ? tav_last_error() : TAV_ERROR_UNKNOWN);
}

/* Starts the first attempt once the retry strategy has granted a token. Without a token there is
   no request to the service, and the caller receives the strategy's error. */
static void s_pylon_on_retry_token(
    struct tav_retry_strategy *strategy, int error_code, struct tav_retry_token *token, void *user_data) {
    (void)strategy;
    struct s_pylon_request *request = user_data;
    if (error_code != TAV_ERROR_SUCCESS) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to acquire retry token: %s",
            (void *)request->provider,
            tav_error_str(error_code));
        s_pylon_finish(request, NULL, error_code);
        return;
    }
    request->retry_token = token;
    s_pylon_attempt(request);
}

/* Entry point of the provider. It creates the request and asks for a retry token; the work then
   runs through s_pylon_attempt, s_pylon_on_signed and s_pylon_on_response. If this returns an
   error, the callback is not called; after a success the result arrives through the callback. */
static int s_pylon_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_pylon_impl *impl = provider->impl;
    TAV_LOGF_DEBUG(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "(id=%p): fetching credentials", (void *)provider);
    struct s_pylon_request *request = tav_mem_calloc(provider->allocator, 1, sizeof(struct s_pylon_request));
    if (request == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): error occurred while allocating memory: %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    /* The request holds a reference, so the provider and its client outlive every call in
       progress. */
    request->provider = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;
    if (tav_retry_strategy_acquire_retry_token(
            impl->retry_strategy, NULL, s_pylon_on_retry_token, request, S_RETRY_TOKEN_TIMEOUT_MS)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to acquire retry token: %s",
            (void *)provider,
            tav_error_str(tav_last_error()));
        /* Undone by hand rather than with s_pylon_finish, which would call the callback in
           addition to the error returned here. */
        tav_credentials_provider_release(provider);
        tav_mem_release(provider->allocator, request);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Last step of the teardown. The impl shares the provider's allocation, so its members are freed
   first and one release covers both. */
static void s_pylon_free(struct tav_credentials_provider *provider) {
    struct s_pylon_impl *impl = provider->impl;
    tav_string_destroy(impl->role_locus);
    tav_string_destroy(impl->session_name);
    if (impl->tls_options_made) {
        tav_tls_connection_options_clean_up(&impl->tls_options);
    }
    tav_mem_release(provider->allocator, provider);
}

/* The source's shutdown ends here: its own callback, then this provider's. */
static void s_pylon_on_source_shutdown(void *user_data) {
    /* The shutdown user data was set to this provider when the source's callback was replaced. */
    struct tav_credentials_provider *provider = user_data;
    struct s_pylon_impl *impl = provider->impl;
    if (impl->source_shutdown_options.shutdown_callback != NULL) {
        impl->source_shutdown_options.shutdown_callback(impl->source_shutdown_options.shutdown_user_data);
    }
    /* The caller is told before the memory goes, because the shutdown options are stored in the
       provider itself. */
    tav_credentials_provider_invoke_shutdown_callback(provider);
    s_pylon_free(provider);
}

/* Releases the client, the retry strategy and the source. With a source, the final free waits for
   s_pylon_on_source_shutdown; without one, as after a failed construction, it happens here at
   once. */
static void s_pylon_destroy(struct tav_credentials_provider *provider) {
    struct s_pylon_impl *impl = provider->impl;
    TAV_LOGF_TRACE(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "(id=%p): cleaning up credentials provider", (void *)provider);
    if (impl->client != NULL) {
        impl->function_table->client_release(impl->client);
        impl->client = NULL;
    }
    tav_retry_strategy_release(impl->retry_strategy);
    impl->retry_strategy = NULL;
    if (impl->source != NULL) {
        /* The member is copied and cleared before the release, because dropping the last reference
           can run s_pylon_on_source_shutdown and free this provider and impl before the call
           returns. Nothing may touch them after it. */
        struct tav_credentials_provider *source = impl->source;
        impl->source = NULL;
        tav_credentials_provider_release(source);
    } else {
        tav_credentials_provider_invoke_shutdown_callback(provider);
        s_pylon_free(provider);
    }
}

static struct tav_credentials_provider_vtable s_pylon_vtable = {
    .get_credentials = s_pylon_get_credentials,
    .destroy = s_pylon_destroy,
};

/* Initialises the options from the context and sets the server name expected of the host. The made
   flag is set in between, so that options whose server name could not be set are still cleaned up
   when the provider is destroyed. */
static int s_make_tls_options(
    struct tav_tls_connection_options *options,
    bool *made,
    struct tav_allocator *allocator,
    struct tav_tls_ctx *tls_ctx,
    struct tav_byte_cursor host) {
    tav_tls_connection_options_init_from_ctx(options, tls_ctx);
    *made = true;
    return tav_tls_connection_options_set_server_name(options, allocator, &host);
}

/* Builds the AssumeRole provider. The bootstrap and TLS context are checked before anything is
   allocated; later failures go through s_pylon_destroy, which copes with a partly built provider.
   The source is attached last, once nothing can fail any more. */
struct tav_credentials_provider *tav_credentials_provider_new_pylon(
    struct tav_allocator *allocator, const struct tav_credentials_provider_pylon_options *options) {
    if (options->bootstrap == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "a client bootstrap is necessary for quering Pylon");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (options->tls_ctx == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "a TLS context is necessary for querying Pylon");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    TAV_LOGF_DEBUG(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "static: creating Pylon credentials provider");
    struct tav_credentials_provider *provider = NULL;
    struct s_pylon_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_pylon_impl)) ==
        NULL) {
        return NULL;
    }
    /* Both structs are zeroed so that s_pylon_destroy can tell from NULL pointers and the false
       TLS flag what has not been created yet. */
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_pylon_vtable, impl);
    impl->function_table = tav_auth_http_table_or_default(options->function_table);
    /* The replacement clock affects only the expiration of the credentials; the signing date is
       taken from the system in s_pylon_attempt. */
    impl->system_clock_fn = options->system_clock_fn != NULL ? options->system_clock_fn : tav_sys_clock_get_ticks;
    /* Checked after the base initialisation, so this failure is cleaned up through s_pylon_destroy
       like those that follow. */
    if (options->creds_provider == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "(id=%p): A credentials provider must be specified", (void *)provider);
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        s_pylon_destroy(provider);
        return NULL;
    }
    impl->session_name = tav_string_new_from_cursor(allocator, &options->session_name);
    impl->role_locus = tav_string_new_from_cursor(allocator, &options->role_locus);
    if (impl->session_name == NULL || impl->role_locus == NULL) {
        s_pylon_destroy(provider);
        return NULL;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): using session_name %s",
        (void *)provider,
        (const char *)impl->session_name->bytes);
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): using assume_role_locus %s",
        (void *)provider,
        (const char *)impl->role_locus->bytes);
    /* For example, 0 and 600 both become 900, while 3600 is kept. */
    impl->duration_seconds =
        options->duration_seconds < S_MIN_DURATION_SECONDS ? S_MIN_DURATION_SECONDS : options->duration_seconds;
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): using credentials duration %hu",
        (void *)provider,
        impl->duration_seconds);

    if (s_make_tls_options(
            &impl->tls_options,
            &impl->tls_options_made,
            allocator,
            options->tls_ctx,
            tav_byte_cursor_from_c_str(s_pylon_global_host))) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to create a tls connection options with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        s_pylon_destroy(provider);
        return NULL;
    }
    /* The host here must match the server name in the TLS options and the host header of the
       request; all three come from s_pylon_global_host. */
    struct tav_credentials_http_client_options client_options = {
        .bootstrap = options->bootstrap,
        .host = tav_byte_cursor_from_c_str(s_pylon_global_host),
        .port = 443,
        .tls_options = &impl->tls_options,
        .proxy_options = options->http_proxy_options,
        .ipv6 = true,
        .connect_timeout_ms = 3000,
        .initial_window_size = SIZE_MAX,
        .max_connections = 2,
    };
    impl->client = impl->function_table->client_new(allocator, &client_options);
    if (impl->client == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to create a connection manager with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        s_pylon_destroy(provider);
        return NULL;
    }
    /* The backoff timers run on the bootstrap's event loop group, so retries need no threads of
       their own. */
    struct tav_standard_retry_options retry_options = {
        .backoff_retry_options = {.el_group = options->bootstrap->event_loop_group, .max_retries = S_MAX_RETRIES},
    };
    impl->retry_strategy = tav_retry_strategy_new_standard(allocator, &retry_options);
    if (impl->retry_strategy == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to create a retry strategy with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        s_pylon_destroy(provider);
        return NULL;
    }
    /* This provider finishes after its source: it takes the source's shutdown callback over. */
    impl->source = tav_credentials_provider_acquire(options->creds_provider);
    /* The source's options must be saved before the next two lines overwrite them, or its original
       callback would be lost. */
    impl->source_shutdown_options = impl->source->shutdown_options;
    impl->source->shutdown_options.shutdown_callback = s_pylon_on_source_shutdown;
    impl->source->shutdown_options.shutdown_user_data = provider;
    /* Set after the last possible failure, so a constructor that returns NULL does not call the
       caller's shutdown callback. */
    provider->shutdown_options = options->shutdown_options;
    return provider;
}

/* Web identity. ------------------------------------------------------------------------------------------------- */

struct s_web_identity_impl {
    /* The same HTTP seam as in the AssumeRole provider. There is no source provider and no retry
       strategy here, since the token itself proves the identity and retries are counted in the
       request. */
    const struct tav_credentials_provider_http_function_table *function_table;
    void *client;
    struct tav_tls_connection_options tls_options;
    bool tls_options_made;
    struct tav_string *role_locus;
    struct tav_string *role_session_name;
    /* The path is kept rather than the token, because s_wi_send reads the file again for every
       attempt. */
    struct tav_string *token_file_path;
};

/* State of one web identity call, reused when the request is sent again; only the payload is
   rebuilt. */
struct s_web_identity_request {
    struct tav_allocator *allocator;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
    struct tav_byte_buf payload;
    /* Backs the content-length header, which is a view of this text. */
    char content_length[32];
    /* Failed responses so far, compared with S_WEB_IDENTITY_MAX_ATTEMPTS. */
    int attempts;
};

/* Common end of a web identity call: warns on failure, reports to the caller, then frees the
   request. Callers must return without touching the request again. */
static void s_wi_finish(struct s_web_identity_request *request, struct tav_credentials *credentials, int error_code) {
    if (credentials == NULL) {
        TAV_LOGF_WARN(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) PYLON_WEB_IDENTITY credentials provider failed to query credentials",
            (void *)request->provider);
    }
    request->callback(credentials, error_code, request->user_data);
    tav_credentials_release(credentials);
    /* The payload contains the identity token, so it is wiped and not merely freed. */
    tav_byte_buf_clean_up_secure(&request->payload);
    tav_credentials_provider_release(request->provider);
    tav_mem_release(request->allocator, request);
}

static void s_wi_send(struct s_web_identity_request *request);

/* Decides from the XML error body whether sending again may help. It looks for a Code element
   directly below a root named Error, and two codes qualify: a communication problem with the
   identity provider, and a rejected token, for which the next attempt reads the token file anew. */
static bool s_wi_retryable(struct tav_allocator *allocator, struct tav_byte_cursor body) {
    static const char *const path[] = {"Error"};
    static const char *const wanted[] = {"Code"};
    /* Stays empty when there is no Code element; an empty text matches neither name, so the answer
       is then no. */
    struct tav_byte_cursor code = {0};
    bool reached = false;
    if (s_xml_find(allocator, body, path, 1, wanted, &code, 1, &reached)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to parse xml error response for pylon web identity with error %s",
            tav_error_str(tav_last_error()));
        return false;
    }
    return tav_byte_cursor_eq_c_str_ignore_case(&code, "IDPCommunicationError") ||
           tav_byte_cursor_eq_c_str_ignore_case(&code, "InvalidIdentityToken");
}

/* Handles the reply to a web identity request. A failure is either sent again at once or reported;
   a 200 reply is parsed and ends the call, with or without credentials. */
static void s_wi_on_response(int status, struct tav_byte_cursor body, int error_code, void *user_data) {
    struct s_web_identity_request *request = user_data;
    struct tav_credentials_provider *provider = request->provider;
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) PYLON_WEB_IDENTITY credentials provider query received http status code %d",
        (void *)provider,
        status);
    if (error_code != TAV_ERROR_SUCCESS || status != 200) {
        /* Counted before the comparison: after the first and second failures attempts is 1 and 2
           and a resend is possible, after the third it is 3 and the call ends. */
        request->attempts++;
        /* Without a body there is no error code to judge, so a connection that failed before any
           reply is not retried. The attempt limit is tested first, which saves parsing the body on
           the last failure. */
        if (request->attempts < S_WEB_IDENTITY_MAX_ATTEMPTS && body.len > 0 &&
            s_wi_retryable(request->allocator, body)) {
            /* Sent again without a delay. s_wi_send may finish and free the request, hence the
               immediate return. */
            s_wi_send(request);
            return;
        }
        s_wi_finish(
            request,
            NULL,
            error_code != TAV_ERROR_SUCCESS ? error_code
                                            : TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_WEB_IDENTITY_SOURCE_FAILURE);
        return;
    }
    uint64_t now_ns = 0;
    if (tav_sys_clock_get_ticks(&now_ns)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to get sys clock for pylon web identity credentials provider to parse error information.");
    }
    /* Default expiration, replaced below if the reply states its own. At a clock of 1700000000
       seconds it is 1700000900. */
    uint64_t expiration = now_ns / 1000000000ULL + S_WEB_IDENTITY_DEFAULT_LIFETIME_SECONDS;
    static const char *const path[] = {
        "AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult", "Credentials"};
    static const char *const wanted[] = {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"};
    struct tav_byte_cursor found[4] = {{0}, {0}, {0}, {0}};
    bool reached = false;
    struct tav_credentials *credentials = NULL;
    /* An empty body is treated like a parse failure, and the length test keeps it from reaching
       the parser. */
    if (body.len == 0 || s_xml_find(request->allocator, body, path, 3, wanted, found, 4, &reached)) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to parse xml response for pylon web identity with error: %s",
            tav_error_str(tav_last_error()));
    } else {
        /* An Expiration that is absent leaves the default in place, but one that is present and
           cannot be parsed makes the whole reply unusable, rather than giving credentials a
           lifetime the service did not state. */
        bool date_ok = true;
        if (found[3].len > 0) {
            struct tav_date_time date;
            if (tav_date_time_init_from_str_cursor(&date, &found[3], TAV_DATE_FORMAT_ISO_8601)) {
                TAV_LOGF_ERROR(
                    TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                    "Failed to parse time string from pylon web identity xml response: %s",
                    tav_error_str(tav_last_error()));
                date_ok = false;
            } else {
                expiration = (uint64_t)tav_date_time_as_epoch_secs(&date);
            }
        }
        /* Key id and secret are required. The session token in found[2] is passed on even when
           empty. */
        if (date_ok && found[0].len > 0 && found[1].len > 0) {
            credentials = tav_credentials_new(request->allocator, found[0], found[1], found[2], expiration);
            if (credentials == NULL) {
                TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Failed to create credentials for pylon web identity");
            } else {
                TAV_LOGF_INFO(
                    TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                    "(id=%p) PYLON_WEB_IDENTITY credentials provider successfully queried credentials",
                    (void *)provider);
            }
        } else if (date_ok) {
            /* Logged only when the key id or the secret is missing, since a bad date has already
               been logged above. */
            TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Pylon web identity not found in XML response.");
        }
    }
    /* All failures in a 200 reply are reported with one code; the details are in the log. */
    s_wi_finish(
        request,
        credentials,
        credentials != NULL ? TAV_ERROR_SUCCESS : TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_WEB_IDENTITY_SOURCE_FAILURE);
}

/* Builds and sends one attempt. The token file is read each time, so a token replaced on disk is
   picked up by a retry or a later call. Every failure in here ends the request through
   s_wi_finish. */
static void s_wi_send(struct s_web_identity_request *request) {
    struct tav_credentials_provider *provider = request->provider;
    struct s_web_identity_impl *impl = provider->impl;
    /* On a resend the payload still holds the previous body and token; it is wiped before the
       buffer is initialised again. */
    tav_byte_buf_clean_up_secure(&request->payload);
    struct tav_byte_buf token = {0};
    if (tav_byte_buf_init_from_file(&token, request->allocator, (const char *)impl->token_file_path->bytes) ||
        tav_byte_buf_init(&request->payload, request->allocator, 1024)) {
        /* The token may already have been read when the payload allocation fails, so it is wiped
           on this path too. */
        tav_byte_buf_clean_up_secure(&token);
        s_wi_finish(
            request,
            NULL,
            tav_last_error() ? tav_last_error() : TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_WEB_IDENTITY_SOURCE_FAILURE);
        return;
    }
    struct tav_byte_cursor head = tav_byte_cursor_from_c_str("Action=AssumeRoleWithWebIdentity&Version=2011-06-15");
    /* The result is kept in a variable so that the token can be wiped in one place, whether or not
       the body was completed. */
    int failed =
        tav_byte_buf_append_dynamic(&request->payload, &head) ||
        s_append_param(&request->payload, "&RoleLocus=", tav_byte_cursor_from_string(impl->role_locus)) ||
        s_append_param(&request->payload, "&RoleSessionName=", tav_byte_cursor_from_string(impl->role_session_name)) ||
        s_append_param(&request->payload, "&WebIdentityToken=", tav_byte_cursor_from_buf(&token));
    tav_byte_buf_clean_up_secure(&token);
    if (failed) {
        s_wi_finish(request, NULL, tav_last_error());
        return;
    }
    /* Follows the last append, because the header must state the final length of the body. */
    snprintf(request->content_length, sizeof(request->content_length), "%zu", request->payload.len);
    struct tav_credentials_http_header headers[] = {
        {tav_byte_cursor_from_c_str("content-length"), tav_byte_cursor_from_c_str(request->content_length)},
        {tav_byte_cursor_from_c_str("content-type"), tav_byte_cursor_from_c_str("application/x-www-form-urlencoded")},
        {tav_byte_cursor_from_c_str("host"), tav_byte_cursor_from_c_str(s_pylon_global_host)},
        {tav_byte_cursor_from_c_str("x-crv-api-version"), tav_byte_cursor_from_c_str("2011-06-15")},
        {tav_byte_cursor_from_c_str("Accept"), tav_byte_cursor_from_c_str("*/*")},
        {tav_byte_cursor_from_c_str("User-Agent"),
         tav_byte_cursor_from_c_str("tav-sdk-crt/pylon-web-identity-credentials-provider")},
        {tav_byte_cursor_from_c_str("Connection"), tav_byte_cursor_from_c_str("keep-alive")},
    };
    struct tav_credentials_http_request http_request = {
        .method = tav_byte_cursor_from_c_str("POST"),
        .path = tav_byte_cursor_from_c_str("/"),
        .headers = headers,
        .header_count = TAV_ARRAY_SIZE(headers),
        .body = tav_byte_cursor_from_buf(&request->payload),
        .response_limit = S_RESPONSE_LIMIT,
    };
    /* A request that could not be started is reported right away; unlike in the AssumeRole
       provider, it does not go through the response handler or count as an attempt. */
    if (impl->function_table->make_request(impl->client, &http_request, s_wi_on_response, request)) {
        TAV_LOGF_WARN(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "id=%p: PYLON_WEB_IDENTITY provider failed to acquire a connection, error code %d(%s)",
            (void *)provider,
            tav_last_error(),
            tav_error_str(tav_last_error()));
        s_wi_finish(request, NULL, tav_last_error() ? tav_last_error() : TAV_ERROR_UNKNOWN);
    }
}

/* Entry point of the web identity provider. An error is returned only when the request cannot be
   allocated. Later failures reach the caller through the callback, which may already have run when
   this returns. */
static int s_wi_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_web_identity_request *request =
        tav_mem_calloc(provider->allocator, 1, sizeof(struct s_web_identity_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    /* Keeps the provider alive until s_wi_finish, as the caller may drop its own reference during
       the call. */
    request->provider = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;
    s_wi_send(request);
    return TAV_OP_SUCCESS;
}

/* Final step of the teardown, run either by the HTTP client when it has shut down or directly by
   s_wi_destroy. The single release covers the provider and its impl, which share one allocation. */
static void s_wi_finish_provider(void *user_data) {
    struct tav_credentials_provider *provider = user_data;
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

/* Frees the strings and TLS options, then hands over to the client's shutdown, which ends in
   s_wi_finish_provider. No request can be in progress here, since every request holds a reference
   to the provider. */
static void s_wi_destroy(struct tav_credentials_provider *provider) {
    struct s_web_identity_impl *impl = provider->impl;
    tav_string_destroy(impl->role_locus);
    tav_string_destroy(impl->role_session_name);
    tav_string_destroy(impl->token_file_path);
    if (impl->tls_options_made) {
        tav_tls_connection_options_clean_up(&impl->tls_options);
    }
    if (impl->client != NULL) {
        /* The provider may be freed during this call, so it has to be the last use of impl. */
        impl->function_table->client_release(impl->client);
    } else {
        /* Without a client no shutdown callback will come, as when construction failed, so the
           last step is taken directly. */
        s_wi_finish_provider(provider);
    }
}

static struct tav_credentials_provider_vtable s_wi_vtable = {
    .get_credentials = s_wi_get_credentials,
    .destroy = s_wi_destroy,
};

/* Looks up a setting in the options first and then in the environment. The caller owns the string
   returned; NULL means that neither source has a value. */
static struct tav_string *
s_option_or_env(struct tav_allocator *allocator, struct tav_byte_cursor option, const char *env_name) {
    if (option.len > 0) {
        return tav_string_new_from_cursor(allocator, &option);
    }
    struct tav_string *name = tav_string_new_from_c_str(allocator, env_name);
    struct tav_string *value = NULL;
    tav_get_environment_value(allocator, name, &value);
    tav_string_destroy(name);
    /* A variable that is set but empty counts as missing, so that the profile can still supply the
       value. */
    if (value != NULL && value->len == 0) {
        tav_string_destroy(value);
        value = NULL;
    }
    return value;
}

/* Fills a setting from the profile only if it is still unset, which gives the order of precedence:
   options, environment, profile. A missing or empty property leaves the slot NULL. */
static void s_fill_from_profile(
    struct tav_allocator *allocator,
    const struct tav_profile *profile,
    struct tav_string **slot,
    const char *property) {
    if (*slot != NULL) {
        return;
    }
    struct tav_string *name = tav_string_new_from_c_str(allocator, property);
    const struct tav_profile_property *found = tav_profile_get_property(profile, name);
    tav_string_destroy(name);
    /* This value belongs to the profile, so the slot gets a copy that outlives the collection. */
    const struct tav_string *value = found != NULL ? tav_profile_property_get_value(found) : NULL;
    if (value != NULL && value->len > 0) {
        *slot = tav_string_new_from_string(allocator, value);
    }
}

/* Resolves the settings, derives the regional host and builds the web identity provider. All
   exits, the successful one included, pass through done, which frees the locals; strings handed to
   the provider are set to NULL first. */
struct tav_credentials_provider *tav_credentials_provider_new_pylon_web_identity(
    struct tav_allocator *allocator, const struct tav_credentials_provider_pylon_web_identity_options *options) {
    struct tav_credentials_provider *provider = NULL;
    struct tav_string *region = s_option_or_env(allocator, options->region, "TAV_DEFAULT_REGION");
    struct tav_string *role_locus = s_option_or_env(allocator, options->role_locus, "TAV_ROLE_LOCUS");
    struct tav_string *session_name = s_option_or_env(allocator, options->role_session_name, "TAV_ROLE_SESSION_NAME");
    struct tav_string *token_file = s_option_or_env(allocator, options->token_file_path, "TAV_WEB_IDENTITY_TOKEN_FILE");
    struct tav_profile_collection *collection = NULL;
    struct tav_byte_buf host = {0};

    /* The profile is read only if a required setting is missing. A missing session name alone does
       not cause it, since one can be generated below, but a profile loaded for another reason may
       supply it. */
    if (region == NULL || role_locus == NULL || token_file == NULL) {
        /* Either branch leaves a reference of our own in collection, so done can release it the
           same way in both cases. */
        if (options->config_profile_collection_cached != NULL) {
            collection = tav_profile_collection_acquire(options->config_profile_collection_cached);
        } else {
            collection = tav_load_profile_collection_from_config_file(allocator, (struct tav_byte_cursor){0});
        }
        if (collection == NULL) {
            goto done;
        }
        struct tav_string *profile_name = tav_get_profile_name(allocator, &options->profile_name_override);
        /* The profile is borrowed from the collection, which therefore stays alive until done. */
        const struct tav_profile *profile =
            profile_name ? tav_profile_collection_get_profile(collection, profile_name) : NULL;
        tav_string_destroy(profile_name);
        if (profile == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "Failed to resolve either region, role locus or token file path during pylon web identity provider "
                "initialization.");
            goto done;
        }
        s_fill_from_profile(allocator, profile, &region, "region");
        s_fill_from_profile(allocator, profile, &role_locus, "role_locus");
        s_fill_from_profile(allocator, profile, &session_name, "role_session_name");
        s_fill_from_profile(allocator, profile, &token_file, "web_identity_token_file");
    }
    /* The region is needed just for the host name, which is why it is not kept in the provider and
       is freed at done. */
    if (region == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Failed to construct pylon endpoint with, probably region is missing.");
        goto done;
    }
    struct tav_byte_cursor prefix = tav_byte_cursor_from_c_str("pylon.");
    struct tav_byte_cursor region_cursor = tav_byte_cursor_from_string(region);
    struct tav_byte_cursor domain = tav_byte_cursor_from_c_str(s_pylon_domain);
    /* The buffer starts at 64 bytes and grows if a region name makes the host longer. The finished
       text serves both as TLS server name and as connection host. */
    if (tav_byte_buf_init(&host, allocator, 64) || tav_byte_buf_append_dynamic(&host, &prefix) ||
        tav_byte_buf_append_dynamic(&host, &region_cursor) || tav_byte_buf_append_dynamic(&host, &domain)) {
        goto done;
    }
    if (tav_string_eq_c_str(region, "cn-north-1") || tav_string_eq_c_str(region, "cn-northwest-1")) {
        struct tav_byte_cursor china = tav_byte_cursor_from_c_str(s_pylon_china_suffix);
        if (tav_byte_buf_append_dynamic(&host, &china)) {
            goto done;
        }
    }
    if (role_locus == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to resolve role locus during pylon web identity provider initialization.");
        goto done;
    }
    if (token_file == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to resolve token file path during pylon web identity provider initialization.");
        goto done;
    }
    /* No source gave a session name, so a random UUID is used. It is made once here, and all calls
       of this provider then use the same name. */
    if (session_name == NULL) {
        struct tav_uuid uuid;
        /* A UUID in text form has 36 characters, 37 bytes with the terminating zero, so 40 are
           enough. */
        char text[40];
        struct tav_byte_buf uuid_buf = tav_byte_buf_from_empty_array(text, sizeof(text));
        if (tav_uuid_init(&uuid)) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "Failed to initiate an uuid struct: %s",
                tav_error_str(tav_last_error()));
            goto done;
        }
        if (tav_uuid_to_str(&uuid, &uuid_buf)) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Failed to stringify uuid: %s", tav_error_str(tav_last_error()));
            goto done;
        }
        session_name = tav_string_new_from_buf(allocator, &uuid_buf);
        if (session_name == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "Failed to generate role session name during pylon web identity provider initialization: %s",
                tav_error_str(tav_last_error()));
            goto done;
        }
    }
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "Successfully loaded all required parameters for pylon web identity credentials provider.");
    if (options->tls_ctx == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "a TLS context must be provided to the Pylon web identity credentials provider");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        goto done;
    }

    struct s_web_identity_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator,
            2,
            &provider,
            sizeof(struct tav_credentials_provider),
            &impl,
            sizeof(struct s_web_identity_impl)) == NULL) {
        goto done;
    }
    /* Zeroed so that s_wi_destroy can recognise a missing client and untouched TLS options if a
       later step fails. */
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_wi_vtable, impl);
    impl->function_table = tav_auth_http_table_or_default(options->function_table);
    impl->role_locus = role_locus;
    impl->role_session_name = session_name;
    impl->token_file_path = token_file;
    /* The provider owns the three strings now. Clearing the locals keeps done from freeing them a
       second time. */
    role_locus = session_name = token_file = NULL;
    if (s_make_tls_options(
            &impl->tls_options,
            &impl->tls_options_made,
            allocator,
            options->tls_ctx,
            tav_byte_cursor_from_buf(&host))) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): failed to create a tls connection options with error %s",
            (void *)provider,
            tav_error_debug_str(tav_last_error()));
        /* There is no client yet, so this frees the provider at once. The pointer is then cleared
           so that the function returns NULL and not freed memory. */
        s_wi_destroy(provider);
        provider = NULL;
        goto done;
    }
    /* The shutdown callback given here is what finally frees the provider: s_wi_destroy releases
       the client and the memory stays valid until the client reports that it has shut down. */
    struct tav_credentials_http_client_options client_options = {
        .bootstrap = options->bootstrap,
        .host = tav_byte_cursor_from_buf(&host),
        .port = 443,
        .tls_options = &impl->tls_options,
        .connect_timeout_ms = 2000,
        .initial_window_size = 10000,
        .max_connections = 2,
        .shutdown_callback = s_wi_finish_provider,
        .shutdown_user_data = provider,
    };
    impl->client = impl->function_table->client_new(allocator, &client_options);
    if (impl->client == NULL) {
        s_wi_destroy(provider);
        provider = NULL;
        goto done;
    }
    /* Stored after the last failure point, so the caller's shutdown callback is not called for a
       provider it did not receive. */
    provider->shutdown_options = options->shutdown_options;
done:
    /* The host text is freed here even on success, so it is available to the TLS options and the
       client just during construction. */
    tav_byte_buf_clean_up(&host);
    tav_profile_collection_release(collection);
    tav_string_destroy(region);
    tav_string_destroy(role_locus);
    tav_string_destroy(session_name);
    tav_string_destroy(token_file);
    return provider;
}
