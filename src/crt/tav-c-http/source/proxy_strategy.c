/*
 * Builds the pluggable ways a client can authenticate to an HTTP proxy: a reference-counted
 * strategy holds configuration, and a negotiator created from it carries the state of one
 * negotiation. Forwarding negotiators edit a request and return a result. Tunnelling negotiators
 * receive a CONNECT message, finish by calling either terminate or forward, and are then fed the
 * response's headers, status and body. That status settles a state that starts as ready and lets a
 * tunnelling leaf negotiator send once. A sequence wraps several tunnelling negotiators, spends
 * one per CONNECT attempt and passes response events to all of them, which is how a challenge from
 * one attempt reaches a later one.
 */
#include <tav/http/proxy.h>

#include <tav/common/encoding.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>

#include <string.h>

/* The length leaves out the terminating NUL: "Proxy-" is 6 bytes and "Authorization" 13, giving
   19. It must be changed together with the literal. */
static const struct tav_byte_cursor s_proxy_authorization = {.len = 19, .ptr = (uint8_t *)"Proxy-Authorization"};
static const struct tav_byte_cursor s_proxy_authenticate = {.len = 18, .ptr = (uint8_t *)"Proxy-Authenticate"};

/* ---- common ---------------------------------------------------------------------------------- */

struct tav_http_proxy_strategy *tav_http_proxy_strategy_acquire(struct tav_http_proxy_strategy *proxy_strategy) {
    if (proxy_strategy) {
        tav_ref_count_acquire(&proxy_strategy->ref_count);
    }
    return proxy_strategy;
}

/* Accepts NULL, which the adaptive constructor relies on when it releases a slot whose strategy
   could not be created. Dropping the last reference runs the destroy function registered by the
   constructor. */
void tav_http_proxy_strategy_release(struct tav_http_proxy_strategy *proxy_strategy) {
    if (proxy_strategy) {
        tav_ref_count_release(&proxy_strategy->ref_count);
    }
}

struct tav_http_proxy_negotiator *
tav_http_proxy_negotiator_acquire(struct tav_http_proxy_negotiator *proxy_negotiator) {
    if (proxy_negotiator) {
        tav_ref_count_acquire(&proxy_negotiator->ref_count);
    }
    return proxy_negotiator;
}

/* The last release runs the negotiator's own destroy function, which in the basic and token cases
   also gives back the reference held on the strategy. */
void tav_http_proxy_negotiator_release(struct tav_http_proxy_negotiator *proxy_negotiator) {
    if (proxy_negotiator) {
        tav_ref_count_release(&proxy_negotiator->ref_count);
    }
}

/* Dispatches to the strategy's factory and returns a negotiator whose first reference belongs to
   the caller. The negotiator remembers the allocator passed here, which may differ from the
   strategy's, and is freed through it. */
struct tav_http_proxy_negotiator *
tav_http_proxy_strategy_create_negotiator(struct tav_http_proxy_strategy *strategy, struct tav_allocator *allocator) {
    if (!strategy || !allocator) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return strategy->vtable->create_negotiator(strategy, allocator);
}

/* A negotiator without a directive callback answers STOP, so basic, identity, Kerberos and NTLM
   credential negotiators ask for no retry when used alone. Inside a sequence that STOP is read
   differently; see s_sequence_retry. */
enum tav_http_proxy_negotiation_retry_directive
tav_http_proxy_negotiator_get_retry_directive(struct tav_http_proxy_negotiator *proxy_negotiator) {
    if (proxy_negotiator && proxy_negotiator->strategy_vtable.tunnelling_vtable &&
        proxy_negotiator->strategy_vtable.tunnelling_vtable->get_retry_directive) {
        return proxy_negotiator->strategy_vtable.tunnelling_vtable->get_retry_directive(proxy_negotiator);
    }
    return TAV_PROXY_RETRY_STOP;
}

/* READY must stay 0: the negotiators are allocated with calloc and none of the factories sets the
   state, so zeroed memory has to mean ready. */
enum s_negotiation_state {
    TAV_PROXY_NEGOTIATION_READY = 0,
    TAV_PROXY_NEGOTIATION_IN_PROGRESS = 1,
    TAV_PROXY_NEGOTIATION_SUCCESS = 2,
    TAV_PROXY_NEGOTIATION_FAILURE = 3,
};

/* Settles an attempt that is under way; in the other states the status is ignored. This matters in
   a sequence, where a negotiator also sees statuses for attempts that were not its own. Just 200
   counts as success, so 407 and even 201 lead to FAILURE. */
static void s_on_status(enum s_negotiation_state *state, int status_code) {
    if (*state == TAV_PROXY_NEGOTIATION_IN_PROGRESS) {
        *state = status_code == 200 ? TAV_PROXY_NEGOTIATION_SUCCESS : TAV_PROXY_NEGOTIATION_FAILURE;
    }
}

/* Joins prefix and token into one Proxy-Authorization value. The prefix must bring its own
   trailing space, since nothing is inserted between the two. Returns nonzero on failure, and
   callers then read tav_last_error for the cause. */
static int s_add_authorization(
    struct tav_http_message *message, const char *prefix, struct tav_byte_cursor token, struct tav_allocator *alloc) {
    struct tav_byte_buf value;
    /* Reserves the exact final size, so the two appends below need no growth: "Basic " with a
       12-byte token takes 6 + 12 = 18 bytes. */
    if (tav_byte_buf_init(&value, alloc, strlen(prefix) + token.len)) {
        return -1;
    }
    struct tav_byte_cursor prefix_cursor = tav_byte_cursor_from_c_str(prefix);
    tav_byte_buf_append(&value, &prefix_cursor);
    tav_byte_buf_append(&value, &token);
    struct tav_http_header header = {.name = s_proxy_authorization, .value = tav_byte_cursor_from_buf(&value)};
    int result = tav_http_message_add_header(message, header);
    /* The value holds credentials, so the buffer is wiped as well as freed, whether or not the
       header was added. */
    tav_byte_buf_clean_up_secure(&value);
    return result;
}

/* ---- basic authentication -------------------------------------------------------------------- */

struct s_basic_strategy {
    struct tav_allocator *allocator;
    struct tav_http_proxy_strategy strategy_base;
    struct tav_string *user_name;
    struct tav_string *password;
};

struct s_basic_negotiator {
    struct tav_allocator *allocator;
    /* A counted reference, released in s_destroy_basic_negotiator. It keeps the credentials alive
       even if the creator drops the strategy while a negotiation is running. */
    struct tav_http_proxy_strategy *strategy;
    enum s_negotiation_state state;
    struct tav_http_proxy_negotiator negotiator_base;
};

/* Builds "user:password", encodes it as Base64 and hands the result to s_add_authorization. Shared
   by the forwarding and tunnelling paths, so it neither reads nor changes the negotiation state. */
static int s_basic_add_header(struct s_basic_negotiator *negotiator, struct tav_http_message *message) {
    struct s_basic_strategy *strategy = negotiator->strategy->impl;
    struct tav_byte_buf plain;
    /* The 1 is for the colon. A name of 2 bytes and a password of 3 need 2 + 1 + 3 = 6, so the
       appends stay within this capacity. */
    if (tav_byte_buf_init(&plain, negotiator->allocator, strategy->user_name->len + 1 + strategy->password->len)) {
        return -1;
    }
    struct tav_byte_cursor user = tav_byte_cursor_from_string(strategy->user_name);
    struct tav_byte_cursor password = tav_byte_cursor_from_string(strategy->password);
    tav_byte_buf_append(&plain, &user);
    tav_byte_buf_append_byte_dynamic(&plain, ':');
    tav_byte_buf_append(&plain, &password);
    size_t encoded_len = 0;
    struct tav_byte_cursor plain_cursor = tav_byte_cursor_from_buf(&plain);
    /* Zeroed because the shared cleanup also runs when the length computation fails, before this
       buffer has been initialised. */
    struct tav_byte_buf encoded = {0};
    /* Starts as failure so that the early jump to done reports an error without setting it again. */
    int result = -1;
    if (tav_base64_compute_encoded_len(plain.len, &encoded_len) ||
        tav_byte_buf_init(&encoded, negotiator->allocator, encoded_len) || tav_base64_encode(&plain_cursor, &encoded)) {
        goto done;
    }
    result = s_add_authorization(message, "Basic ", tav_byte_cursor_from_buf(&encoded), negotiator->allocator);
done:
    /* Both buffers reveal the password, as Base64 is reversible without a key. Hence the secure
       cleanup on the success and failure paths alike. */
    tav_byte_buf_clean_up_secure(&plain);
    tav_byte_buf_clean_up_secure(&encoded);
    return result;
}

/* Has no state check, unlike the CONNECT version: a forwarding negotiator can add the header to
   request after request. */
static int
s_basic_forward_transform(struct tav_http_proxy_negotiator *proxy_negotiator, struct tav_http_message *message) {
    return s_basic_add_header(proxy_negotiator->impl, message);
}

/* Allows one attempt per negotiator. A second call finds a state other than READY and terminates,
   because sending the same credentials again would not change the proxy's answer. */
static void s_basic_connect_transform(
    struct tav_http_proxy_negotiator *proxy_negotiator,
    struct tav_http_message *message,
    tav_http_proxy_negotiation_terminate_fn *terminate,
    tav_http_proxy_negotiation_http_request_forward_fn *forward,
    void *user_data) {
    struct s_basic_negotiator *negotiator = proxy_negotiator->impl;
    if (negotiator->state != TAV_PROXY_NEGOTIATION_READY) {
        terminate(message, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED, user_data);
        return;
    }
    /* Leaves READY before the header is built, so a failure there also uses up the negotiator.
       IN_PROGRESS is also what lets s_basic_on_status accept the response status. */
    negotiator->state = TAV_PROXY_NEGOTIATION_IN_PROGRESS;
    if (s_basic_add_header(negotiator, message)) {
        terminate(message, tav_last_error(), user_data);
        return;
    }
    forward(message, user_data);
}

static int s_basic_on_status(struct tav_http_proxy_negotiator *proxy_negotiator, int status_code) {
    struct s_basic_negotiator *negotiator = proxy_negotiator->impl;
    s_on_status(&negotiator->state, status_code);
    return 0;
}

static const struct tav_http_proxy_negotiator_forwarding_vtable s_basic_forwarding_vtable = {
    .forward_request_transform = s_basic_forward_transform,
};

static const struct tav_http_proxy_negotiator_tunnelling_vtable s_basic_tunnelling_vtable = {
    .connect_request_transform = s_basic_connect_transform,
    .on_status_callback = s_basic_on_status,
};

/* Releases the strategy before freeing the negotiator, since the pointer to it lives in that
   memory. If this was the last reference, the strategy and its credentials go too. */
static void s_destroy_basic_negotiator(void *object) {
    struct s_basic_negotiator *negotiator = object;
    tav_http_proxy_strategy_release(negotiator->strategy);
    tav_mem_release(negotiator->allocator, negotiator);
}

/* The connection type fixed on the strategy decides which set of callbacks the negotiator exposes.
   The public part is embedded in the larger struct, and impl leads from it back to the whole. */
static struct tav_http_proxy_negotiator *
s_basic_create_negotiator(struct tav_http_proxy_strategy *strategy, struct tav_allocator *allocator) {
    struct s_basic_negotiator *negotiator = tav_mem_calloc(allocator, 1, sizeof(struct s_basic_negotiator));
    if (!negotiator) {
        return NULL;
    }
    negotiator->allocator = allocator;
    negotiator->negotiator_base.impl = negotiator;
    /* Registers the outer struct, not the embedded base, as the object passed to the destroy
       function, which casts it straight back to s_basic_negotiator. */
    tav_ref_count_init(&negotiator->negotiator_base.ref_count, negotiator, s_destroy_basic_negotiator);
    if (strategy->proxy_connection_type == TAV_PROXY_CONNECTION_FORWARD) {
        negotiator->negotiator_base.strategy_vtable.forwarding_vtable = &s_basic_forwarding_vtable;
    } else {
        negotiator->negotiator_base.strategy_vtable.tunnelling_vtable = &s_basic_tunnelling_vtable;
    }
    negotiator->strategy = tav_http_proxy_strategy_acquire(strategy);
    return &negotiator->negotiator_base;
}

static const struct tav_http_proxy_strategy_vtable s_basic_strategy_vtable = {
    .create_negotiator = s_basic_create_negotiator};

static void s_destroy_basic_strategy(void *object) {
    struct s_basic_strategy *strategy = object;
    tav_string_destroy_secure(strategy->user_name);
    tav_string_destroy_secure(strategy->password);
    tav_mem_release(strategy->allocator, strategy);
}

/* Accepts just the forward and tunnel connection types; another value raises an invalid argument
   error. The returned strategy carries one reference owned by the caller. */
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_basic_auth(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_basic_auth_options *config) {
    if (!allocator || !config ||
        (config->proxy_connection_type != TAV_PROXY_CONNECTION_FORWARD &&
         config->proxy_connection_type != TAV_PROXY_CONNECTION_TUNNEL)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct s_basic_strategy *strategy = tav_mem_calloc(allocator, 1, sizeof(struct s_basic_strategy));
    if (!strategy) {
        return NULL;
    }
    strategy->allocator = allocator;
    strategy->strategy_base.impl = strategy;
    strategy->strategy_base.vtable = &s_basic_strategy_vtable;
    strategy->strategy_base.proxy_connection_type = config->proxy_connection_type;
    /* Set up before the strings are copied, so that the failure path below can simply release the
       strategy and let the destroy function free whichever copy succeeded. */
    tav_ref_count_init(&strategy->strategy_base.ref_count, strategy, s_destroy_basic_strategy);
    strategy->user_name = tav_string_new_from_cursor(allocator, &config->user_name);
    strategy->password = tav_string_new_from_cursor(allocator, &config->password);
    if (!strategy->user_name || !strategy->password) {
        tav_http_proxy_strategy_release(&strategy->strategy_base);
        return NULL;
    }
    return &strategy->strategy_base;
}

/* ---- identities ------------------------------------------------------------------------------ */

struct s_identity_strategy {
    struct tav_allocator *allocator;
    struct tav_http_proxy_strategy strategy_base;
};

/* Unlike its basic and token counterparts, this negotiator keeps no strategy reference: after
   creation it needs nothing from the strategy. */
struct s_identity_negotiator {
    struct tav_allocator *allocator;
    enum s_negotiation_state state;
    struct tav_http_proxy_negotiator negotiator_base;
};

/* Forwards the CONNECT unchanged, with no authorization header, the first time, and refuses after
   that. As the first step of the adaptive sequence it finds out whether the proxy needs
   credentials at all, and a refusal may bring back a challenge header. */
static void s_identity_connect_transform(
    struct tav_http_proxy_negotiator *proxy_negotiator,
    struct tav_http_message *message,
    tav_http_proxy_negotiation_terminate_fn *terminate,
    tav_http_proxy_negotiation_http_request_forward_fn *forward,
    void *user_data) {
    struct s_identity_negotiator *negotiator = proxy_negotiator->impl;
    if (negotiator->state != TAV_PROXY_NEGOTIATION_READY) {
        terminate(message, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED, user_data);
        return;
    }
    negotiator->state = TAV_PROXY_NEGOTIATION_IN_PROGRESS;
    forward(message, user_data);
}

static int s_identity_on_status(struct tav_http_proxy_negotiator *proxy_negotiator, int status_code) {
    struct s_identity_negotiator *negotiator = proxy_negotiator->impl;
    s_on_status(&negotiator->state, status_code);
    return 0;
}

/* Returns success without touching the request, so plain forwarding goes through the same
   interface as authenticated forwarding. */
static int
s_identity_forward_transform(struct tav_http_proxy_negotiator *proxy_negotiator, struct tav_http_message *message) {
    (void)proxy_negotiator;
    (void)message;
    return 0;
}

static const struct tav_http_proxy_negotiator_tunnelling_vtable s_one_time_identity_vtable = {
    .connect_request_transform = s_identity_connect_transform,
    .on_status_callback = s_identity_on_status,
};

static const struct tav_http_proxy_negotiator_forwarding_vtable s_forwarding_identity_vtable = {
    .forward_request_transform = s_identity_forward_transform,
};

static void s_destroy_identity_negotiator(void *object) {
    struct s_identity_negotiator *negotiator = object;
    tav_mem_release(negotiator->allocator, negotiator);
}

/* Picks the tunnelling or the forwarding callbacks by connection type. The one-time limit applies
   to the tunnelling set, as the forwarding transform does not look at the state. */
static struct tav_http_proxy_negotiator *
s_identity_create_negotiator(struct tav_http_proxy_strategy *strategy, struct tav_allocator *allocator) {
    struct s_identity_negotiator *negotiator = tav_mem_calloc(allocator, 1, sizeof(struct s_identity_negotiator));
    if (!negotiator) {
        return NULL;
    }
    negotiator->allocator = allocator;
    negotiator->negotiator_base.impl = negotiator;
    tav_ref_count_init(&negotiator->negotiator_base.ref_count, negotiator, s_destroy_identity_negotiator);
    if (strategy->proxy_connection_type == TAV_PROXY_CONNECTION_FORWARD) {
        negotiator->negotiator_base.strategy_vtable.forwarding_vtable = &s_forwarding_identity_vtable;
    } else {
        negotiator->negotiator_base.strategy_vtable.tunnelling_vtable = &s_one_time_identity_vtable;
    }
    return &negotiator->negotiator_base;
}

static const struct tav_http_proxy_strategy_vtable s_identity_strategy_vtable = {
    .create_negotiator = s_identity_create_negotiator};

static void s_destroy_identity_strategy(void *object) {
    struct s_identity_strategy *strategy = object;
    tav_mem_release(strategy->allocator, strategy);
}

/* Common constructor for the two public identity strategies, which differ just in the connection
   type stored here and read later by the factory. */
static struct tav_http_proxy_strategy *
s_new_identity(struct tav_allocator *allocator, enum tav_http_proxy_connection_type type) {
    if (!allocator) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct s_identity_strategy *strategy = tav_mem_calloc(allocator, 1, sizeof(struct s_identity_strategy));
    if (!strategy) {
        return NULL;
    }
    strategy->allocator = allocator;
    strategy->strategy_base.impl = strategy;
    strategy->strategy_base.vtable = &s_identity_strategy_vtable;
    strategy->strategy_base.proxy_connection_type = type;
    tav_ref_count_init(&strategy->strategy_base.ref_count, strategy, s_destroy_identity_strategy);
    return &strategy->strategy_base;
}

struct tav_http_proxy_strategy *
tav_http_proxy_strategy_new_tunneling_one_time_identity(struct tav_allocator *allocator) {
    return s_new_identity(allocator, TAV_PROXY_CONNECTION_TUNNEL);
}

struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_forwarding_identity(struct tav_allocator *allocator) {
    return s_new_identity(allocator, TAV_PROXY_CONNECTION_FORWARD);
}

/* ---- token strategies: Kerberos, NTLM credential, NTLM challenge ------------------------------ */

enum s_token_kind {
    S_TOKEN_KERBEROS,
    S_TOKEN_NTLM_CREDENTIAL,
    S_TOKEN_NTLM_CHALLENGE,
};

struct s_token_strategy {
    struct tav_allocator *allocator;
    struct tav_http_proxy_strategy strategy_base;
    enum s_token_kind kind;
    /* Set for the Kerberos and NTLM credential kinds and NULL for the challenge kind;
       get_challenge_token is the reverse. The kind must therefore agree with the callback that was
       supplied. */
    tav_http_proxy_negotiation_get_token_sync_fn *get_token;
    tav_http_proxy_negotiation_get_challenge_token_sync_fn *get_challenge_token;
    /* Handed back to the token callback as it is. The strategy does not own or free it, so it has
       to stay valid while negotiators can still call that callback. */
    void *user_data;
};

struct s_token_negotiator {
    struct tav_allocator *allocator;
    struct tav_http_proxy_strategy *strategy;
    enum s_negotiation_state state;
    /* Owned copy of the most recent challenge header value, or NULL until one arrives. Replaced in
       s_token_on_headers and wiped on destruction. */
    struct tav_string *challenge_token;
    struct tav_http_proxy_negotiator negotiator_base;
};

/* Fetches a token synchronously from the user's callback and adds it to the CONNECT. On each path
   exactly one of terminate or forward is called, and the message is not touched afterwards. */
static void s_token_connect_transform(
    struct tav_http_proxy_negotiator *proxy_negotiator,
    struct tav_http_message *message,
    tav_http_proxy_negotiation_terminate_fn *terminate,
    tav_http_proxy_negotiation_http_request_forward_fn *forward,
    void *user_data) {
    struct s_token_negotiator *negotiator = proxy_negotiator->impl;
    struct s_token_strategy *strategy = negotiator->strategy->impl;
    if (negotiator->state != TAV_PROXY_NEGOTIATION_READY) {
        terminate(
            message,
            negotiator->state == TAV_PROXY_NEGOTIATION_FAILURE ? TAV_ERROR_HTTP_PROXY_CONNECT_FAILED
                                                               : TAV_ERROR_INVALID_STATE,
            user_data);
        return;
    }
    /* Checked before the state changes, so a negotiator that lacks a challenge stays READY and can
       still pick one up from later headers. */
    if (strategy->kind == S_TOKEN_NTLM_CHALLENGE && !negotiator->challenge_token) {
        terminate(message, TAV_ERROR_HTTP_PROXY_STRATEGY_NTLM_CHALLENGE_TOKEN_MISSING, user_data);
        return;
    }
    negotiator->state = TAV_PROXY_NEGOTIATION_IN_PROGRESS;
    int error_code = 0;
    struct tav_string *token = NULL;
    if (strategy->kind == S_TOKEN_NTLM_CHALLENGE) {
        struct tav_byte_cursor challenge = tav_byte_cursor_from_string(negotiator->challenge_token);
        /* The callback receives the stored header value whole, with no scheme word stripped, and
           must extract what it needs itself. */
        token = strategy->get_challenge_token(strategy->user_data, &challenge, &error_code);
    } else {
        token = strategy->get_token(strategy->user_data, &error_code);
    }
    if (error_code == 0 && token) {
        /* Kerberos tokens travel under the Negotiate scheme, while both NTLM kinds use NTLM. The
           trailing space separates scheme and token. */
        const char *prefix = strategy->kind == S_TOKEN_KERBEROS ? "Negotiate " : "NTLM ";
        if (s_add_authorization(message, prefix, tav_byte_cursor_from_string(token), negotiator->allocator)) {
            error_code = tav_last_error();
        }
    }
    /* The string returned by the callback belongs to this function. It is wiped on success and
       failure alike, once the header has been built from it. */
    tav_string_destroy_secure(token);
    /* Covers three failures: the callback set an error, adding the header failed, or the callback
       returned no token. In the last case error_code may still be 0, so TAV_ERROR_UNKNOWN stands
       in to keep terminate from reporting success. */
    if (error_code || !token) {
        terminate(message, error_code ? error_code : TAV_ERROR_UNKNOWN, user_data);
        return;
    }
    forward(message, user_data);
}

/* Stores the Proxy-Authenticate value of a response to an earlier attempt. Once this negotiator
   has sent its own CONNECT the state is no longer READY and headers are ignored, so the challenge
   it answered is not overwritten. */
static int s_token_on_headers(
    struct tav_http_proxy_negotiator *proxy_negotiator,
    enum tav_http_header_block header_block,
    const struct tav_http_header *header_array,
    size_t num_headers) {
    struct s_token_negotiator *negotiator = proxy_negotiator->impl;
    if (header_block != TAV_HTTP_HEADER_BLOCK_MAIN || negotiator->state != TAV_PROXY_NEGOTIATION_READY) {
        return 0;
    }
    for (size_t i = 0; i < num_headers; ++i) {
        /* HTTP header names are case-insensitive, so "proxy-authenticate" matches too. */
        if (tav_byte_cursor_eq_ignore_case(&header_array[i].name, &s_proxy_authenticate)) {
            /* Copied before the old value is destroyed, so a failed allocation leaves the previous
               challenge in place. */
            struct tav_string *copy = tav_string_new_from_cursor(negotiator->allocator, &header_array[i].value);
            if (!copy) {
                return -1;
            }
            tav_string_destroy_secure(negotiator->challenge_token);
            negotiator->challenge_token = copy;
            /* The first match in this array wins. A later call with another match replaces it, so
               after several refused attempts the newest challenge is the one used. */
            break;
        }
    }
    return 0;
}

static int s_token_on_status(struct tav_http_proxy_negotiator *proxy_negotiator, int status_code) {
    struct s_token_negotiator *negotiator = proxy_negotiator->impl;
    s_on_status(&negotiator->state, status_code);
    return 0;
}

static int s_token_on_body(struct tav_http_proxy_negotiator *proxy_negotiator, const struct tav_byte_cursor *data) {
    (void)proxy_negotiator;
    (void)data;
    return 0;
}

/* An NTLM challenge is tied to the connection on which the proxy issued it. Answering on a new
   connection would make the stored challenge useless, so the retry must reuse the current one. */
static enum tav_http_proxy_negotiation_retry_directive
s_ntlm_retry(struct tav_http_proxy_negotiator *proxy_negotiator) {
    (void)proxy_negotiator;
    return TAV_PROXY_RETRY_CURRENT_CONNECTION;
}

static const struct tav_http_proxy_negotiator_tunnelling_vtable s_kerberos_vtable = {
    .connect_request_transform = s_token_connect_transform,
    .on_incoming_headers_callback = s_token_on_headers,
    .on_status_callback = s_token_on_status,
    .on_incoming_body_callback = s_token_on_body,
};

/* Differs from the Kerberos table just by the retry directive, which is what makes a sequence stay
   on the same connection before this step. */
static const struct tav_http_proxy_negotiator_tunnelling_vtable s_ntlm_vtable = {
    .connect_request_transform = s_token_connect_transform,
    .on_incoming_headers_callback = s_token_on_headers,
    .on_status_callback = s_token_on_status,
    .on_incoming_body_callback = s_token_on_body,
    .get_retry_directive = s_ntlm_retry,
};

static void s_destroy_token_negotiator(void *object) {
    struct s_token_negotiator *negotiator = object;
    tav_string_destroy_secure(negotiator->challenge_token);
    tav_http_proxy_strategy_release(negotiator->strategy);
    tav_mem_release(negotiator->allocator, negotiator);
}

/* Only the challenge kind gets the table with a retry directive. The NTLM credential kind shares
   the Kerberos table because it can open its exchange on a fresh connection. */
static struct tav_http_proxy_negotiator *
s_token_create_negotiator(struct tav_http_proxy_strategy *strategy_base, struct tav_allocator *allocator) {
    struct s_token_strategy *strategy = strategy_base->impl;
    struct s_token_negotiator *negotiator = tav_mem_calloc(allocator, 1, sizeof(struct s_token_negotiator));
    if (!negotiator) {
        return NULL;
    }
    negotiator->allocator = allocator;
    negotiator->negotiator_base.impl = negotiator;
    tav_ref_count_init(&negotiator->negotiator_base.ref_count, negotiator, s_destroy_token_negotiator);
    negotiator->negotiator_base.strategy_vtable.tunnelling_vtable =
        strategy->kind == S_TOKEN_NTLM_CHALLENGE ? &s_ntlm_vtable : &s_kerberos_vtable;
    negotiator->strategy = tav_http_proxy_strategy_acquire(strategy_base);
    return &negotiator->negotiator_base;
}

static const struct tav_http_proxy_strategy_vtable s_token_strategy_vtable = {
    .create_negotiator = s_token_create_negotiator};

static void s_destroy_token_strategy(void *object) {
    struct s_token_strategy *strategy = object;
    tav_mem_release(strategy->allocator, strategy);
}

/* Common constructor for the three token kinds. It does not validate: the public wrappers check
   the allocator and the callback that their kind will call. */
static struct tav_http_proxy_strategy *s_new_token_strategy(
    struct tav_allocator *allocator,
    enum s_token_kind kind,
    tav_http_proxy_negotiation_get_token_sync_fn *get_token,
    tav_http_proxy_negotiation_get_challenge_token_sync_fn *get_challenge_token,
    void *user_data) {
    struct s_token_strategy *strategy = tav_mem_calloc(allocator, 1, sizeof(struct s_token_strategy));
    if (!strategy) {
        return NULL;
    }
    strategy->allocator = allocator;
    strategy->kind = kind;
    strategy->get_token = get_token;
    strategy->get_challenge_token = get_challenge_token;
    strategy->user_data = user_data;
    strategy->strategy_base.impl = strategy;
    strategy->strategy_base.vtable = &s_token_strategy_vtable;
    strategy->strategy_base.proxy_connection_type = TAV_PROXY_CONNECTION_TUNNEL;
    tav_ref_count_init(&strategy->strategy_base.ref_count, strategy, s_destroy_token_strategy);
    return &strategy->strategy_base;
}

struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_kerberos(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_kerberos_options *config) {
    if (!allocator || !config || !config->get_token) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return s_new_token_strategy(allocator, S_TOKEN_KERBEROS, config->get_token, NULL, config->get_token_user_data);
}

/* First half of the NTLM exchange: sends the token from get_token without needing a challenge. It
   takes its user data from get_challenge_token_user_data, so both NTLM callbacks see the same
   pointer. */
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_ntlm_credential(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_ntlm_options *config) {
    if (!allocator || !config || !config->get_token) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return s_new_token_strategy(
        allocator, S_TOKEN_NTLM_CREDENTIAL, config->get_token, NULL, config->get_challenge_token_user_data);
}

/* Second half of the NTLM exchange. Used alone, its first CONNECT terminates with the missing
   challenge error unless headers were delivered beforehand, so it normally follows the credential
   step in a sequence. */
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_ntlm(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_ntlm_options *config) {
    if (!allocator || !config || !config->get_challenge_token) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return s_new_token_strategy(
        allocator, S_TOKEN_NTLM_CHALLENGE, NULL, config->get_challenge_token, config->get_challenge_token_user_data);
}

/* ---- sequences ------------------------------------------------------------------------------- */

struct s_sequence_strategy {
    struct tav_allocator *allocator;
    struct tav_http_proxy_strategy strategy_base;
    /* Array owned by the strategy, with one counted reference per entry. Order matters: it is the
       order in which the attempts are made. */
    struct tav_http_proxy_strategy **strategies;
    uint32_t count;
};

struct s_sequence_negotiator {
    struct tav_allocator *allocator;
    struct tav_http_proxy_negotiator **negotiators;
    uint32_t count;
    /* Index of the next negotiator to try, not of the one now running, because it advances before
       the element is called. It equals count when none is left. */
    uint32_t current_index;
    /* The caller's callbacks and user data are parked here for the current attempt, while the
       element is given the sequence's own callbacks. Each connect call overwrites them. */
    tav_http_proxy_negotiation_terminate_fn *original_terminate;
    tav_http_proxy_negotiation_http_request_forward_fn *original_forward;
    void *original_user_data;
    struct tav_http_proxy_negotiator negotiator_base;
};

/* Hides the element's specific error behind a retryable or final one, so the log line is where the
   cause can still be seen. */
static void s_sequence_on_terminate(struct tav_http_message *message, int error_code, void *user_data) {
    struct s_sequence_negotiator *negotiator = user_data;
    TAV_LOGF_WARN(
        TAV_LS_HTTP_PROXY_NEGOTIATION,
        "(id=%p) Proxy negotiation step failed with error %d",
        (void *)&negotiator->negotiator_base,
        error_code);
    /* The index has already moved past the failed element. With 3 elements, a failure of the first
       sees 1 < 3 and is retryable; a failure of the last sees 3 < 3, which is false, and is final. */
    int final_error = negotiator->current_index < negotiator->count ? TAV_ERROR_HTTP_PROXY_CONNECT_FAILED_RETRYABLE
                                                                    : TAV_ERROR_HTTP_PROXY_CONNECT_FAILED;
    negotiator->original_terminate(message, final_error, negotiator->original_user_data);
}

static void s_sequence_on_forward(struct tav_http_message *message, void *user_data) {
    struct s_sequence_negotiator *negotiator = user_data;
    negotiator->original_forward(message, negotiator->original_user_data);
}

/* Uses one element per call and does not loop: after a failure the caller must come back with a
   new CONNECT to reach the next. An empty or used-up sequence terminates straight away with the
   final error. */
static void s_sequence_connect_transform(
    struct tav_http_proxy_negotiator *proxy_negotiator,
    struct tav_http_message *message,
    tav_http_proxy_negotiation_terminate_fn *terminate,
    tav_http_proxy_negotiation_http_request_forward_fn *forward,
    void *user_data) {
    struct s_sequence_negotiator *negotiator = proxy_negotiator->impl;
    negotiator->original_terminate = terminate;
    negotiator->original_forward = forward;
    negotiator->original_user_data = user_data;
    if (negotiator->current_index >= negotiator->count) {
        terminate(message, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED, user_data);
        return;
    }
    /* Advances before the call because the element may terminate from inside it, and
       s_sequence_on_terminate reads the index to tell whether another element remains. */
    struct tav_http_proxy_negotiator *current = negotiator->negotiators[negotiator->current_index++];
    current->strategy_vtable.tunnelling_vtable->connect_request_transform(
        current, message, s_sequence_on_terminate, s_sequence_on_forward, negotiator);
}

/* Passes headers to every element, not just the one that sent the request. A waiting NTLM
   challenge negotiator thereby captures the challenge provoked by the step before it. The first
   callback to fail ends the loop. */
static int s_sequence_on_headers(
    struct tav_http_proxy_negotiator *proxy_negotiator,
    enum tav_http_header_block header_block,
    const struct tav_http_header *header_array,
    size_t num_headers) {
    struct s_sequence_negotiator *negotiator = proxy_negotiator->impl;
    for (uint32_t i = 0; i < negotiator->count; ++i) {
        const struct tav_http_proxy_negotiator_tunnelling_vtable *vtable =
            negotiator->negotiators[i]->strategy_vtable.tunnelling_vtable;
        /* Callbacks other than the connect transform are optional; the identity and basic tables,
           for example, have no header callback. */
        if (vtable->on_incoming_headers_callback &&
            vtable->on_incoming_headers_callback(negotiator->negotiators[i], header_block, header_array, num_headers)) {
            return -1;
        }
    }
    return 0;
}

/* The status also goes to all elements. Those still waiting or already settled ignore it through
   s_on_status, so the element in progress is the one it affects. */
static int s_sequence_on_status(struct tav_http_proxy_negotiator *proxy_negotiator, int status_code) {
    struct s_sequence_negotiator *negotiator = proxy_negotiator->impl;
    for (uint32_t i = 0; i < negotiator->count; ++i) {
        const struct tav_http_proxy_negotiator_tunnelling_vtable *vtable =
            negotiator->negotiators[i]->strategy_vtable.tunnelling_vtable;
        if (vtable->on_status_callback && vtable->on_status_callback(negotiator->negotiators[i], status_code)) {
            return -1;
        }
    }
    return 0;
}

static int s_sequence_on_body(struct tav_http_proxy_negotiator *proxy_negotiator, const struct tav_byte_cursor *data) {
    struct s_sequence_negotiator *negotiator = proxy_negotiator->impl;
    for (uint32_t i = 0; i < negotiator->count; ++i) {
        const struct tav_http_proxy_negotiator_tunnelling_vtable *vtable =
            negotiator->negotiators[i]->strategy_vtable.tunnelling_vtable;
        if (vtable->on_incoming_body_callback && vtable->on_incoming_body_callback(negotiator->negotiators[i], data)) {
            return -1;
        }
    }
    return 0;
}

/* Asks the next element, not the one that just failed, what it needs. STOP is returned only when
   nothing is left; a next element that answers STOP for lack of a directive still gets its turn,
   on a new connection. In a credential-then-challenge pair, index 1 selects the challenge step,
   which keeps the current connection. */
static enum tav_http_proxy_negotiation_retry_directive
s_sequence_retry(struct tav_http_proxy_negotiator *proxy_negotiator) {
    struct s_sequence_negotiator *negotiator = proxy_negotiator->impl;
    if (negotiator->current_index >= negotiator->count) {
        return TAV_PROXY_RETRY_STOP;
    }
    struct tav_http_proxy_negotiator *next = negotiator->negotiators[negotiator->current_index];
    if (tav_http_proxy_negotiator_get_retry_directive(next) == TAV_PROXY_RETRY_CURRENT_CONNECTION) {
        return TAV_PROXY_RETRY_CURRENT_CONNECTION;
    }
    return TAV_PROXY_RETRY_NEW_CONNECTION;
}

static const struct tav_http_proxy_negotiator_tunnelling_vtable s_sequence_vtable = {
    .connect_request_transform = s_sequence_connect_transform,
    .on_incoming_headers_callback = s_sequence_on_headers,
    .on_status_callback = s_sequence_on_status,
    .on_incoming_body_callback = s_sequence_on_body,
    .get_retry_directive = s_sequence_retry,
};

/* Releases count entries, which are exactly the ones filled so far, so it also serves a negotiator
   whose creation stopped halfway. */
static void s_destroy_sequence_negotiator(void *object) {
    struct s_sequence_negotiator *negotiator = object;
    for (uint32_t i = 0; i < negotiator->count; ++i) {
        tav_http_proxy_negotiator_release(negotiator->negotiators[i]);
    }
    tav_mem_release(negotiator->allocator, negotiator->negotiators);
    tav_mem_release(negotiator->allocator, negotiator);
}

static struct tav_http_proxy_negotiator *
s_sequence_create_negotiator(struct tav_http_proxy_strategy *strategy_base, struct tav_allocator *allocator) {
    struct s_sequence_strategy *strategy = strategy_base->impl;
    struct s_sequence_negotiator *negotiator = tav_mem_calloc(allocator, 1, sizeof(struct s_sequence_negotiator));
    if (!negotiator) {
        return NULL;
    }
    negotiator->allocator = allocator;
    negotiator->negotiator_base.impl = negotiator;
    negotiator->negotiator_base.strategy_vtable.tunnelling_vtable = &s_sequence_vtable;
    tav_ref_count_init(&negotiator->negotiator_base.ref_count, negotiator, s_destroy_sequence_negotiator);
    negotiator->negotiators =
        tav_mem_calloc(allocator, strategy->count ? strategy->count : 1, sizeof(struct tav_http_proxy_negotiator *));
    if (!negotiator->negotiators) {
        /* Nothing but the struct itself is held at this point, so it is freed directly instead of
           through its reference count. */
        tav_mem_release(allocator, negotiator);
        return NULL;
    }
    for (uint32_t i = 0; i < strategy->count; ++i) {
        struct tav_http_proxy_negotiator *element =
            tav_http_proxy_strategy_create_negotiator(strategy->strategies[i], allocator);
        if (!element) {
            /* Runs the destroy function, which releases the elements created before the failing
               one, then the array and the struct. */
            tav_http_proxy_negotiator_release(&negotiator->negotiator_base);
            return NULL;
        }
        /* Counts an element only once it exists, which keeps the array and count consistent for
           the failure path above. */
        negotiator->negotiators[negotiator->count++] = element;
    }
    return &negotiator->negotiator_base;
}

static const struct tav_http_proxy_strategy_vtable s_sequence_strategy_vtable = {
    .create_negotiator = s_sequence_create_negotiator};

static void s_destroy_sequence_strategy(void *object) {
    struct s_sequence_strategy *strategy = object;
    for (uint32_t i = 0; i < strategy->count; ++i) {
        tav_http_proxy_strategy_release(strategy->strategies[i]);
    }
    tav_mem_release(strategy->allocator, strategy->strategies);
    tav_mem_release(strategy->allocator, strategy);
}

/* Takes its own reference on each listed strategy and copies the pointers, so the caller may drop
   both its references and its array afterwards. An empty list is accepted. */
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_sequence(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_sequence_options *config) {
    if (!allocator || !config || (config->strategy_count > 0 && !config->strategies)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* Checked before anything is allocated or acquired, so a NULL entry needs no cleanup. */
    for (uint32_t i = 0; i < config->strategy_count; ++i) {
        if (!config->strategies[i]) {
            tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
            return NULL;
        }
    }
    struct s_sequence_strategy *strategy = tav_mem_calloc(allocator, 1, sizeof(struct s_sequence_strategy));
    if (!strategy) {
        return NULL;
    }
    strategy->allocator = allocator;
    strategy->strategies = tav_mem_calloc(
        allocator, config->strategy_count ? config->strategy_count : 1, sizeof(struct tav_http_proxy_strategy *));
    if (!strategy->strategies) {
        tav_mem_release(allocator, strategy);
        return NULL;
    }
    for (uint32_t i = 0; i < config->strategy_count; ++i) {
        /* Happens after the last step that can fail, so no acquired reference ever has to be
           undone. */
        strategy->strategies[i] = tav_http_proxy_strategy_acquire(config->strategies[i]);
    }
    strategy->count = config->strategy_count;
    strategy->strategy_base.impl = strategy;
    strategy->strategy_base.vtable = &s_sequence_strategy_vtable;
    strategy->strategy_base.proxy_connection_type = TAV_PROXY_CONNECTION_TUNNEL;
    tav_ref_count_init(&strategy->strategy_base.ref_count, strategy, s_destroy_sequence_strategy);
    return &strategy->strategy_base;
}

/* Assembles a sequence that goes from no credentials to stronger exchanges: identity, then
   Kerberos if configured, then the two NTLM steps if configured. With neither option set the
   sequence holds the identity step alone. */
struct tav_http_proxy_strategy *tav_http_proxy_strategy_new_tunneling_adaptive(
    struct tav_allocator *allocator, struct tav_http_proxy_strategy_tunneling_adaptive_options *config) {
    if (!allocator || !config) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (config->kerberos_options && !config->kerberos_options->get_token) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* One NTLM configuration yields both the credential and the challenge strategy, so both
       callbacks are required up front. */
    if (config->ntlm_options && (!config->ntlm_options->get_token || !config->ntlm_options->get_challenge_token)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* Four is the most that can be needed: 1 identity + 1 Kerberos + 2 NTLM. Adding another step
       means enlarging this array. */
    struct tav_http_proxy_strategy *parts[4] = {0};
    uint32_t count = 0;
    struct tav_http_proxy_strategy *result = NULL;
    parts[count] = tav_http_proxy_strategy_new_tunneling_one_time_identity(allocator);
    /* The increment happens even when creation failed, so count may include a NULL last slot. The
       cleanup loop copes because the release function ignores NULL. */
    if (!parts[count++]) {
        goto done;
    }
    if (config->kerberos_options) {
        parts[count] = tav_http_proxy_strategy_new_tunneling_kerberos(allocator, config->kerberos_options);
        if (!parts[count++]) {
            goto done;
        }
    }
    if (config->ntlm_options) {
        parts[count] = tav_http_proxy_strategy_new_tunneling_ntlm_credential(allocator, config->ntlm_options);
        if (!parts[count++]) {
            goto done;
        }
        /* Must directly follow the credential step: that attempt draws out the challenge, and this
           step's directive then keeps the connection open for the answer. */
        parts[count] = tav_http_proxy_strategy_new_tunneling_ntlm(allocator, config->ntlm_options);
        if (!parts[count++]) {
            goto done;
        }
    }
    struct tav_http_proxy_strategy_tunneling_sequence_options sequence = {.strategies = parts, .strategy_count = count};
    result = tav_http_proxy_strategy_new_tunneling_sequence(allocator, &sequence);
done:
    /* Runs on success too. The sequence holds its own references by then, so this drops the
       creation references and leaves it the owner; on failure it frees the parts. */
    for (uint32_t i = 0; i < count; ++i) {
        tav_http_proxy_strategy_release(parts[i]);
    }
    return result;
}
