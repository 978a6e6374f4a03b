/*
 * Providers that need no network: static, anonymous, environment, delegate, chain and cached.
 */
#include <tav/auth/credentials.h>

#include <tav/common/array_list.h>
#include <tav/common/clock.h>
#include <tav/common/environment.h>
#include <tav/common/mutex.h>

#include <string.h>

/* Static and anonymous. ------------------------------------------------------------------------------ */

static int s_static_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    /* For this provider and the anonymous one, impl is the credentials record itself, not a
       separate struct. */
    struct tav_credentials *credentials = provider->impl;
    TAV_LOGF_INFO(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Static credentials provider successfully sourced credentials",
        (void *)provider);
    /* Runs the callback before returning. The credentials are lent from the provider's own
       reference, so a receiver that keeps them must acquire them. */
    callback(credentials, TAV_ERROR_SUCCESS, user_data);
    return TAV_OP_SUCCESS;
}

/* Works like the static provider: an immediate answer with the one record made at creation.
   Receivers get a non-NULL record and tell it apart with tav_credentials_is_anonymous. */
static int s_anonymous_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct tav_credentials *credentials = provider->impl;
    TAV_LOGF_INFO(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Anonymous credentials provider successfully sourced credentials",
        (void *)provider);
    callback(credentials, TAV_ERROR_SUCCESS, user_data);
    return TAV_OP_SUCCESS;
}

/* Shared by the static and anonymous providers. Receivers that acquired the credentials keep them
   alive beyond this point, as only the provider's reference is dropped. */
static void s_credentials_holder_destroy(struct tav_credentials_provider *provider) {
    tav_credentials_release(provider->impl);
    /* The callback is read out of the provider, so this has to come before the release of its
       memory. */
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

static struct tav_credentials_provider_vtable s_static_vtable = {
    .get_credentials = s_static_get_credentials,
    .destroy = s_credentials_holder_destroy,
};

static struct tav_credentials_provider_vtable s_anonymous_vtable = {
    .get_credentials = s_anonymous_get_credentials,
    .destroy = s_credentials_holder_destroy,
};

/* Copies the keys into a record that does not expire. Missing or empty keys are refused by
   tav_credentials_new, so the error shows up at creation and not at the first request. */
struct tav_credentials_provider *tav_credentials_provider_new_static(
    struct tav_allocator *allocator, const struct tav_credentials_provider_static_options *options) {
    struct tav_credentials_provider *provider = tav_mem_calloc(allocator, 1, sizeof(struct tav_credentials_provider));
    if (provider == NULL) {
        return NULL;
    }
    struct tav_credentials *credentials = tav_credentials_new(
        allocator, options->access_key_id, options->secret_access_key, options->session_token, UINT64_MAX);
    if (credentials == NULL) {
        /* The shutdown options have not been copied yet, and a provider that was never returned
           does not report a shutdown. */
        tav_mem_release(allocator, provider);
        return NULL;
    }
    tav_credentials_provider_init_base(provider, allocator, &s_static_vtable, credentials);
    provider->shutdown_options = options->shutdown_options;
    return provider;
}

struct tav_credentials_provider *tav_credentials_provider_new_anonymous(
    struct tav_allocator *allocator, const struct tav_credentials_provider_shutdown_options *shutdown_options) {
    struct tav_credentials_provider *provider = tav_mem_calloc(allocator, 1, sizeof(struct tav_credentials_provider));
    if (provider == NULL) {
        return NULL;
    }
    struct tav_credentials *credentials = tav_credentials_new_anonymous(allocator);
    if (credentials == NULL) {
        tav_mem_release(allocator, provider);
        return NULL;
    }
    tav_credentials_provider_init_base(provider, allocator, &s_anonymous_vtable, credentials);
    /* The options are optional; without them the zeroed allocation leaves the callback NULL, which
       means no notification. */
    if (shutdown_options != NULL) {
        provider->shutdown_options = *shutdown_options;
    }
    return provider;
}

/* Environment. ------------------------------------------------------------------------------------------ */

TAV_STATIC_STRING_FROM_LITERAL(s_access_key_id_env_var, "TAV_ACCESS_KEY_ID");
TAV_STATIC_STRING_FROM_LITERAL(s_secret_access_key_env_var, "TAV_SECRET_ACCESS_KEY");
TAV_STATIC_STRING_FROM_LITERAL(s_session_token_env_var, "TAV_SESSION_TOKEN");

/* Returns a new string that the caller must destroy, or NULL when the lookup fails. The providers
   below do not tell a failed lookup from a variable that is not set. */
static struct tav_string *s_read_env(struct tav_allocator *allocator, const struct tav_string *name) {
    struct tav_string *value = NULL;
    if (tav_get_environment_value(allocator, name, &value) != TAV_OP_SUCCESS) {
        return NULL;
    }
    return value;
}

/* Reads the variables anew on each request, so a change in the environment is seen by the next
   call. The outcome, good or bad, goes to the callback before the function returns, and for that
   reason the return value is TAV_OP_SUCCESS even when no credentials were found. */
static int s_environment_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct tav_allocator *allocator = provider->allocator;
    struct tav_string *access_key_id = s_read_env(allocator, s_access_key_id_env_var);
    struct tav_string *secret_access_key = s_read_env(allocator, s_secret_access_key_env_var);
    struct tav_string *session_token = s_read_env(allocator, s_session_token_env_var);

    struct tav_credentials *credentials = NULL;
    int error_code = TAV_ERROR_SUCCESS;
    /* A variable that is set but empty counts as missing. The session token is not tested, because
       credentials without one are valid. */
    if (access_key_id != NULL && access_key_id->len > 0 && secret_access_key != NULL && secret_access_key->len > 0) {
        credentials =
            tav_credentials_new_from_string(allocator, access_key_id, secret_access_key, session_token, UINT64_MAX);
        if (credentials == NULL) {
            error_code = tav_last_error();
        }
    } else {
        error_code = TAV_AUTH_CREDENTIALS_PROVIDER_INVALID_ENVIRONMENT;
    }

    /* The record is created for this call alone, so a receiver that does not acquire it loses it
       with the release below. */
    callback(credentials, error_code, user_data);

    /* All four clean-up calls run on the failure path too, where some of these pointers are NULL. */
    tav_credentials_release(credentials);
    tav_string_destroy(access_key_id);
    tav_string_destroy_secure(secret_access_key);
    tav_string_destroy_secure(session_token);
    return TAV_OP_SUCCESS;
}

/* Destroy function for providers whose impl holds nothing that needs releasing: the environment
   provider has none, and the delegate's holds two borrowed pointers. */
static void s_plain_destroy(struct tav_credentials_provider *provider) {
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

static struct tav_credentials_provider_vtable s_environment_vtable = {
    .get_credentials = s_environment_get_credentials,
    .destroy = s_plain_destroy,
};

struct tav_credentials_provider *tav_credentials_provider_new_environment(
    struct tav_allocator *allocator, const struct tav_credentials_provider_environment_options *options) {
    struct tav_credentials_provider *provider = tav_mem_calloc(allocator, 1, sizeof(struct tav_credentials_provider));
    if (provider == NULL) {
        return NULL;
    }
    /* There is no impl, since the process environment is the only state this provider uses. */
    tav_credentials_provider_init_base(provider, allocator, &s_environment_vtable, NULL);
    if (options != NULL) {
        provider->shutdown_options = options->shutdown_options;
    }
    return provider;
}

/* Delegate. --------------------------------------------------------------------------------------------- */

struct s_delegate_impl {
    tav_credentials_provider_delegate_get_credentials_fn *get_credentials;
    /* Handed back to the function unchanged. The provider does not own it, so it must stay valid
       as long as requests can arrive. */
    void *delegate_user_data;
};

/* Passes the caller's callback straight on and returns the function's own result. The delegated
   function therefore takes over the provider contract: either it answers through the callback, or
   it returns an error and does not call back. */
static int s_delegate_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_delegate_impl *impl = provider->impl;
    return impl->get_credentials(impl->delegate_user_data, callback, user_data);
}

static struct tav_credentials_provider_vtable s_delegate_vtable = {
    .get_credentials = s_delegate_get_credentials,
    .destroy = s_plain_destroy,
};

struct tav_credentials_provider *tav_credentials_provider_new_delegate(
    struct tav_allocator *allocator, const struct tav_credentials_provider_delegate_options *options) {
    if (options == NULL || options->get_credentials == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_credentials_provider *provider = NULL;
    struct s_delegate_impl *impl = NULL;
    /* Provider and impl come from one acquisition, and s_plain_destroy releases just the provider
       pointer. An impl allocated separately would need a destroy function of its own. */
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_delegate_impl)) ==
        NULL) {
        return NULL;
    }
    /* Only the provider is cleared, because both fields of the impl are assigned right below. */
    memset(provider, 0, sizeof(*provider));
    impl->get_credentials = options->get_credentials;
    impl->delegate_user_data = options->delegate_user_data;
    tav_credentials_provider_init_base(provider, allocator, &s_delegate_vtable, impl);
    provider->shutdown_options = options->shutdown_options;
    return provider;
}

/* Chain. ------------------------------------------------------------------------------------------------ */

struct s_chain_impl {
    /* Pointers in the order in which they are asked. The list holds one reference on each member,
       released in s_chain_destroy. */
    struct tav_array_list providers;
};

/* Progress of one lookup. Each call gets its own record, so lookups that run at the same time do
   not disturb each other and the chain itself is not modified. */
struct s_chain_request {
    struct tav_allocator *allocator;
    /* A counted reference that keeps the chain and its members alive until the final callback has
       run. */
    struct tav_credentials_provider *chain;
    size_t current_index;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
};

/* Declared ahead because the two functions call each other: asking a member leads to this
   callback, and the callback asks the next member. */
static void s_chain_member_callback(struct tav_credentials *credentials, int error_code, void *user_data);

/* Asks the member at the request's index. A member that refuses at once counts as one that answered
 * without credentials and with the error it raised, so the caller always gets its single callback. */
static void s_chain_ask_current(struct s_chain_request *request) {
    struct s_chain_impl *impl = request->chain->impl;
    struct tav_credentials_provider *member = NULL;
    /* The index is in range here: it starts at 0 in a chain that is not empty, and it is raised
       only when a further member exists. */
    tav_array_list_get_at(&impl->providers, &member, request->current_index);
    if (tav_credentials_provider_get_credentials(member, s_chain_member_callback, request) != TAV_OP_SUCCESS) {
        int error_code = tav_last_error();
        /* A zero error code is replaced, so a refusal cannot look like success without
           credentials. */
        s_chain_member_callback(NULL, error_code != TAV_ERROR_SUCCESS ? error_code : TAV_ERROR_UNKNOWN, request);
    }
}

/* Receives each member's answer and either ends the lookup or moves on. With three members of
   which the first two fail, the index goes 0, 1, 2 and the third answer is passed on whatever it
   is. The caller sees the error code of the last member asked; earlier ones appear only in the
   log. */
static void s_chain_member_callback(struct tav_credentials *credentials, int error_code, void *user_data) {
    struct s_chain_request *request = user_data;
    struct tav_credentials_provider *chain = request->chain;
    struct s_chain_impl *impl = chain->impl;
    size_t member_count = tav_array_list_length(&impl->providers);

    /* Adding 1 to the index avoids subtracting from the count, which is unsigned. For three
       members the test first holds at index 2. */
    if (credentials != NULL || request->current_index + 1 >= member_count) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Credentials provider chain callback terminating on index %zu, with %s credentials and error code "
            "%d",
            (void *)chain,
            request->current_index + 1,
            credentials != NULL ? "valid" : "invalid",
            error_code);
        /* The credentials are passed on while the member still lends them, and the chain is
           released only afterwards, since that may destroy it along with the member that supplied
           them. */
        request->callback(credentials, error_code, request->user_data);
        tav_credentials_provider_release(chain);
        /* The allocator comes from the request, not from the chain, which may be gone by now. */
        tav_mem_release(request->allocator, request);
        return;
    }

    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Credentials provider chain callback %zu invoked with %s credentials and error code %d",
        (void *)chain,
        request->current_index + 1,
        credentials != NULL ? "valid" : "invalid",
        error_code);
    request->current_index++;
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Credentials provider chain invoking chain member #%zu",
        (void *)chain,
        request->current_index);
    /* Members that answer at once make this recursive, so the stack can grow with the length of
       the chain. The request must not be used after the call, as the nested callback may have
       freed it. */
    s_chain_ask_current(request);
}

/* Starts a lookup at the first member. An error return means the callback will not run; once the
   request record exists, every outcome goes through the callback and the result is TAV_OP_SUCCESS. */
static int s_chain_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_chain_impl *impl = provider->impl;
    if (tav_array_list_length(&impl->providers) == 0) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    struct s_chain_request *request = tav_mem_calloc(provider->allocator, 1, sizeof(struct s_chain_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    request->chain = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;

    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Credentials provider chain get credentials dispatch",
        (void *)provider);
    /* The request may already be finished and freed when this returns, if the members answer at
       once. */
    s_chain_ask_current(request);
    return TAV_OP_SUCCESS;
}

/* Releases the members and then the chain. It also serves the constructor when adding a member
   fails, so it has to cope with a list that is only partly filled. */
static void s_chain_destroy(struct tav_credentials_provider *provider) {
    struct s_chain_impl *impl = provider->impl;
    if (impl != NULL) {
        size_t count = tav_array_list_length(&impl->providers);
        for (size_t i = 0; i < count; ++i) {
            struct tav_credentials_provider *member = NULL;
            if (tav_array_list_get_at(&impl->providers, &member, i) == TAV_OP_SUCCESS) {
                tav_credentials_provider_release(member);
            }
        }
        tav_array_list_clean_up(&impl->providers);
    }
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

static struct tav_credentials_provider_vtable s_chain_vtable = {
    .get_credentials = s_chain_get_credentials,
    .destroy = s_chain_destroy,
};

/* Builds a chain that shares its members: each gets an extra reference, and the caller keeps and
   later releases its own. */
struct tav_credentials_provider *tav_credentials_provider_new_chain(
    struct tav_allocator *allocator, const struct tav_credentials_provider_chain_options *options) {
    if (options->provider_count == 0) {
        return NULL;
    }
    struct tav_credentials_provider *provider = NULL;
    struct s_chain_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_chain_impl)) ==
        NULL) {
        return NULL;
    }
    /* Both structs are cleared because the failure paths below depend on empty shutdown options. */
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_chain_vtable, impl);
    if (tav_array_list_init_dynamic(
            &impl->providers, allocator, options->provider_count, sizeof(struct tav_credentials_provider *))) {
        provider->impl = NULL;
        tav_mem_release(allocator, provider);
        return NULL;
    }
    for (size_t i = 0; i < options->provider_count; ++i) {
        struct tav_credentials_provider *member = options->providers[i];
        /* Added to the list first and acquired second. If the push fails, the member is neither
           listed nor referenced, so s_chain_destroy releases just the members that were acquired. */
        if (tav_array_list_push_back(&impl->providers, &member)) {
            s_chain_destroy(provider);
            return NULL;
        }
        tav_credentials_provider_acquire(member);
    }
    /* Set only once nothing can fail any more, so that a failed creation does not trigger the
       shutdown callback. */
    provider->shutdown_options = options->shutdown_options;
    return provider;
}

/* Cached. ----------------------------------------------------------------------------------------------- */

/* Credentials closer than this to their expiration are never served from the cache. */
#define S_REFRESH_MARGIN_SECONDS 10

/* State of the cache. The lock guards cached_credentials, next_refresh_time and pending_queries;
   the remaining fields are set at creation and only read afterwards. */
struct s_cached_impl {
    struct tav_credentials_provider *source;
    /* The cache's own reference, or NULL before the first success and after a failed refresh. */
    struct tav_credentials *cached_credentials;
    struct tav_mutex lock;
    /* 0 means that no periodic refresh is wanted. */
    uint64_t refresh_interval_in_ns;
    /* A point on the high resolution clock, not on the system clock. The cache is used while the
       current tick is strictly below it. */
    uint64_t next_refresh_time;
    tav_io_clock_fn *high_res_clock_fn;
    tav_io_clock_fn *system_clock_fn;
    /* Requests waiting for the refresh in progress. A non-empty list is also the sign that a
       refresh is running, so there is no separate flag. */
    struct tav_ilist pending_queries;
};

/* Compares against the room left instead of adding first, because an unsigned sum wraps:
   UINT64_MAX - 5 plus 10 would become 4, whereas this returns UINT64_MAX, a time that is
   practically never reached. */
static uint64_t s_add_saturating(uint64_t a, uint64_t b) {
    return (UINT64_MAX - a < b) ? UINT64_MAX : a + b;
}

static uint64_t s_mul_saturating(uint64_t a, uint64_t b) {
    /* Dividing the maximum by the first factor finds an overflow before it happens; the test for 0
       keeps that division valid. */
    if (a != 0 && b > UINT64_MAX / a) {
        return UINT64_MAX;
    }
    return a * b;
}

/* Receives the source's answer, replaces the cached record and answers the waiting requests. It is
   also called directly with NULL when the source refuses to start. The state changes happen under
   the lock, the callbacks after it. */
static void s_cached_refresh_callback(struct tav_credentials *credentials, int error_code, void *user_data) {
    struct tav_credentials_provider *provider = user_data;
    struct s_cached_impl *impl = provider->impl;

    struct tav_ilist pending;
    tav_ilist_init(&pending);

    tav_mutex_lock(&impl->lock);
    /* Taking the whole list empties the shared one in a single step. A request that arrives later
       and cannot use the cache then finds it empty and starts a refresh of its own, instead of
       joining a round that is already being answered. */
    tav_ilist_move_all_back(&pending, &impl->pending_queries);

    /* Stays at the maximum when neither an interval nor an expiration applies, so such credentials
       remain cached indefinitely. */
    uint64_t next_refresh_time = UINT64_MAX;
    uint64_t high_res_now = 0;
    if (impl->high_res_clock_fn(&high_res_now) == TAV_OP_SUCCESS) {
        if (impl->refresh_interval_in_ns > 0) {
            next_refresh_time = s_add_saturating(high_res_now, impl->refresh_interval_in_ns);
        }
        uint64_t expiration = tav_credentials_get_expiration_timepoint_seconds(credentials);
        uint64_t system_now_ns = 0;
        /* NULL credentials report an expiration of 0, so they are excluded explicitly, and
           UINT64_MAX marks credentials that do not expire. */
        if (credentials != NULL && expiration != UINT64_MAX &&
            impl->system_clock_fn(&system_now_ns) == TAV_OP_SUCCESS) {
            /* The system clock counts nanoseconds, while expirations are in seconds. */
            uint64_t now_s = system_now_ns / 1000000000ULL;
            /* With the time at 1000 s, an expiration of 1010 or later passes and 1009 does not.
               The test also guarantees that the subtraction below cannot wrap below zero. */
            if (expiration >= s_add_saturating(now_s, S_REFRESH_MARGIN_SECONDS)) {
                /* Remaining lifetime less the margin: an expiration of 1100 at time 1000 gives 90
                   s. Working with a duration is what allows a system clock expiration to be placed
                   on the high resolution clock, whose zero point differs. */
                uint64_t remaining_s = expiration - now_s - S_REFRESH_MARGIN_SECONDS;
                next_refresh_time = s_add_saturating(high_res_now, s_mul_saturating(remaining_s, 1000000000ULL));
            } else {
                /* Credentials at or within the margin of their expiration are handed to the requests
                 * waiting now and never served again: the next request refreshes. */
                next_refresh_time = high_res_now;
            }
        }
    } else if (credentials != NULL && tav_credentials_get_expiration_timepoint_seconds(credentials) != UINT64_MAX) {
        /* Without a clock the expiration cannot be watched: do not cache such credentials. */
        next_refresh_time = 0;
    }
    impl->next_refresh_time = next_refresh_time;
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Cached credentials provider next refresh time set to %llu",
        (void *)provider,
        (unsigned long long)next_refresh_time);

    /* The old record goes even when the refresh failed. With NULL in its place the next request
       asks the source again, whatever refresh time was stored above. */
    tav_credentials_release(impl->cached_credentials);
    impl->cached_credentials = credentials;
    if (credentials != NULL) {
        /* The source only lends the credentials for the duration of this callback, so the cache
           takes a reference of its own. */
        tav_credentials_acquire(credentials);
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Cached credentials provider succesfully sourced credentials on refresh",
            (void *)provider);
    } else {
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Cached credentials provider was unable to source credentials on refresh",
            (void *)provider);
    }
    /* Released before any callback runs, because a receiver may ask this same provider again and
       would otherwise block on the lock. */
    tav_mutex_unlock(&impl->lock);

    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Cached credentials provider notifying pending queries of new credentials",
        (void *)provider);
    while (!tav_ilist_empty(&pending)) {
        struct tav_ilist_node *node = tav_ilist_pop_front(&pending);
        struct tav_credentials_query *query = TAV_ILIST_CONTAINER(node, struct tav_credentials_query, node);
        /* Fetched ahead of the clean-up, which may drop the last reference to the provider and
           free it. For the same reason nothing after this loop uses the provider. */
        struct tav_allocator *allocator = query->provider->allocator;
        query->callback(credentials, error_code, query->user_data);
        tav_credentials_query_clean_up(query);
        tav_mem_release(allocator, query);
    }
}

/* Answers from the cache while it is fresh, otherwise queues the request and lets the first one in
   the queue trigger the refresh. Failures are reported through the callback as well, so the return
   value is TAV_OP_SUCCESS on every path. */
static int s_cached_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_cached_impl *impl = provider->impl;
    uint64_t now = 0;
    if (impl->high_res_clock_fn(&now) != TAV_OP_SUCCESS) {
        now = 0;
    }

    tav_mutex_lock(&impl->lock);
    if (impl->cached_credentials != NULL && now < impl->next_refresh_time) {
        struct tav_credentials *credentials = impl->cached_credentials;
        /* Taken while still under the lock. Once it is released, a refresh on another thread may
           drop the cache's reference, and this one keeps the record alive until the callback has
           returned. */
        tav_credentials_acquire(credentials);
        tav_mutex_unlock(&impl->lock);
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Cached credentials provider successfully sourced from cache",
            (void *)provider);
        callback(credentials, TAV_ERROR_SUCCESS, user_data);
        tav_credentials_release(credentials);
        return TAV_OP_SUCCESS;
    }

    struct tav_credentials_query *query = tav_mem_calloc(provider->allocator, 1, sizeof(struct tav_credentials_query));
    if (query == NULL) {
        /* Unlocked before the callback for the same reason as in the refresh: the receiver may
           call back into this provider. */
        tav_mutex_unlock(&impl->lock);
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Cached credentials provider failed to source credentials while skipping requery",
            (void *)provider);
        callback(NULL, tav_last_error(), user_data);
        return TAV_OP_SUCCESS;
    }
    /* The query's provider reference matters beyond the queue. The source is given only a plain
       pointer to the provider, and the queued queries are what keep it alive until the answer
       arrives. */
    tav_credentials_query_init(query, provider, callback, user_data);
    /* Must be read before the push, which makes the list non-empty. Of three requests that arrive
       together, the first sees an empty list and asks the source; the other two only wait. */
    bool should_query = tav_ilist_empty(&impl->pending_queries);
    tav_ilist_push_back(&impl->pending_queries, &query->node);
    tav_mutex_unlock(&impl->lock);

    if (should_query) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Cached credentials provider has expired credentials.  Requerying.",
            (void *)provider);
        /* Called without the lock, since a source such as the static provider answers before
           returning and s_cached_refresh_callback takes the lock itself. */
        if (tav_credentials_provider_get_credentials(impl->source, s_cached_refresh_callback, provider) !=
            TAV_OP_SUCCESS) {
            /* The source will never call back: complete the refresh here with its error, so neither this
             * request nor the ones queued behind it wait forever. */
            int error_code = tav_last_error();
            /* May answer and free the last query and with it the provider, so nothing below may
               use either of them. */
            s_cached_refresh_callback(NULL, error_code != TAV_ERROR_SUCCESS ? error_code : TAV_ERROR_UNKNOWN, provider);
        }
    } else {
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Cached credentials provider has expired credentials.  Waiting on existing query.",
            (void *)provider);
    }
    return TAV_OP_SUCCESS;
}

/* When the last release leads here, no query can be waiting, because each queued query holds a
   reference to the provider. The source is let go before the shutdown callback runs. */
static void s_cached_destroy(struct tav_credentials_provider *provider) {
    struct s_cached_impl *impl = provider->impl;
    tav_credentials_provider_release(impl->source);
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_credentials_release(impl->cached_credentials);
    tav_mutex_clean_up(&impl->lock);
    tav_mem_release(provider->allocator, provider);
}

static struct tav_credentials_provider_vtable s_cached_vtable = {
    .get_credentials = s_cached_get_credentials,
    .destroy = s_cached_destroy,
};

/* Wraps another provider and shares it by reference, so the caller still has to release its own.
   Nothing is fetched here; the first request triggers the first query. */
struct tav_credentials_provider *tav_credentials_provider_new_cached(
    struct tav_allocator *allocator, const struct tav_credentials_provider_cached_options *options) {
    if (options == NULL || options->source == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_credentials_provider *provider = NULL;
    struct s_cached_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_cached_impl)) ==
        NULL) {
        return NULL;
    }
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_cached_vtable, impl);
    if (tav_mutex_init(&impl->lock)) {
        /* The source has not been acquired at this point, so freeing the memory undoes everything. */
        tav_mem_release(allocator, provider);
        return NULL;
    }
    tav_ilist_init(&impl->pending_queries);
    impl->source = tav_credentials_provider_acquire(options->source);
    /* Milliseconds to nanoseconds: 900000 ms becomes 900000000000 ns, which is 15 minutes. An
       interval too large to represent is held at the maximum instead of wrapping to a short one. */
    impl->refresh_interval_in_ns = s_mul_saturating(options->refresh_time_in_milliseconds, 1000000ULL);
    /* Both clocks can be supplied by the caller and fall back to the library's. They must report
       nanoseconds, because intervals and expirations are converted to that unit. */
    impl->high_res_clock_fn =
        options->high_res_clock_fn != NULL ? options->high_res_clock_fn : tav_high_res_clock_get_ticks;
    impl->system_clock_fn = options->system_clock_fn != NULL ? options->system_clock_fn : tav_sys_clock_get_ticks;
    impl->next_refresh_time = 0;
    provider->shutdown_options = options->shutdown_options;
    return provider;
}
