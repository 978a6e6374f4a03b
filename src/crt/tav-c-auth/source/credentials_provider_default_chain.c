/*
 * The default chain: environment, profile, web identity, process, then container or instance metadata,
 * behind a cache.
 */
#include "credentials_provider_http_common.h"

#include <tav/common/environment.h>
#include <tav/common/uri.h>
#include <tav/io/tls_channel_handler.h>

#include <string.h>

/* Builds a provider that gathers up to five credential sources into a chain, puts a cache in front
   of it and forwards each request to that cache. Creation makes the sources in a fixed order,
   leaves out those that cannot be made, and then gives up its own references, so that releasing
   the cache lets the whole stack go. Sources finish their shutdown in their own time, so an atomic
   count shared by creation, teardown and the shutdown callbacks decides when the provider's memory
   is freed. Requests hold a provider reference until their callback has returned. */
#define S_DEFAULT_CHAIN_REFRESH_MS 900000
/* Must cover the environment member plus every use of S_ADD_MEMBER, four at present, because the
   writes into the members array are not bounds-checked. */
#define S_MAX_MEMBERS 5

/* The fixed link-local host of the container credentials endpoint. */
static const char s_keel_host[] = "169.254.170.2";

TAV_STATIC_STRING_FROM_LITERAL(s_relative_uri_env, "TAV_CONTAINER_CREDENTIALS_RELATIVE_URI");
TAV_STATIC_STRING_FROM_LITERAL(s_full_uri_env, "TAV_CONTAINER_CREDENTIALS_FULL_URI");
TAV_STATIC_STRING_FROM_LITERAL(s_beacon_disabled_env, "TAV_DROVER_METADATA_DISABLED");
TAV_STATIC_STRING_FROM_LITERAL(s_auth_token_env, "TAV_CONTAINER_AUTHORIZATION_TOKEN");

struct s_default_chain_impl {
    /* Changed only through atomic operations: 1 for the chain, 1 per member reporting its shutdown. */
    uint64_t shutdown_count;
    struct tav_credentials_provider *cached_provider;
};

struct s_default_chain_request {
    struct tav_allocator *allocator;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
};

/* Whoever takes the count to zero frees the provider and, with it, the impl in the same
   allocation, so no caller may touch either after its own drop. With all four reporting members
   made the count is 1 + 4 = 5, and the fifth drop frees, whichever thread makes it. The
   acquire-release order makes earlier writes by the other droppers visible to the one that frees. */
static void s_drop_shutdown_count(struct tav_credentials_provider *provider) {
    struct s_default_chain_impl *impl = provider->impl;
    if (__atomic_sub_fetch(&impl->shutdown_count, 1, __ATOMIC_ACQ_REL) == 0) {
        tav_credentials_provider_invoke_shutdown_callback(provider);
        tav_mem_release(provider->allocator, provider);
    }
}

static void s_on_sub_provider_shutdown(void *user_data) {
    s_drop_shutdown_count(user_data);
}

/* The reference is given up only after the caller's callback returns. It may be the last one,
   which is why the record is then freed with its own copy of the allocator pointer. */
static void s_on_credentials(struct tav_credentials *credentials, int error_code, void *user_data) {
    struct s_default_chain_request *request = user_data;
    if (credentials != NULL) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Default chain credentials provider successfully sourced credentials",
            (void *)request->provider);
    } else {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Default chain credentials provider failed to source credentials with error %d(%s)",
            (void *)request->provider,
            error_code,
            tav_error_debug_str(error_code));
    }
    request->callback(credentials, error_code, request->user_data);
    tav_credentials_provider_release(request->provider);
    tav_mem_release(request->allocator, request);
}

static int s_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_default_chain_impl *impl = provider->impl;
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p) Credentials provider chain get credentials dispatch",
        (void *)provider);
    struct s_default_chain_request *request =
        tav_mem_calloc(provider->allocator, 1, sizeof(struct s_default_chain_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->allocator = provider->allocator;
    request->provider = tav_credentials_provider_acquire(provider);
    request->callback = callback;
    request->user_data = user_data;
    /* If the cache refuses to start, the reference and the record are undone here and the caller
       sees only the error return. provider->allocator is read after the release, so the caller
       must hold a reference of its own throughout the call. */
    if (tav_credentials_provider_get_credentials(impl->cached_provider, s_on_credentials, request)) {
        tav_credentials_provider_release(provider);
        tav_mem_release(provider->allocator, request);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* The chain's own count is dropped last. Members may report their shutdown while the cache is
   being released, and without that remaining 1 the last of them could free impl before the next
   line writes to it. */
static void s_destroy(struct tav_credentials_provider *provider) {
    struct s_default_chain_impl *impl = provider->impl;
    tav_credentials_provider_release(impl->cached_provider);
    impl->cached_provider = NULL;
    s_drop_shutdown_count(provider);
}

static struct tav_credentials_provider_vtable s_vtable = {
    .get_credentials = s_get_credentials,
    .destroy = s_destroy,
};

/* Returns NULL for an unset variable as well as for a failed read, so the flag is what tells them
   apart. It is set and never cleared here, which lets one flag gather the result of several reads.
   The caller owns the string. */
static struct tav_string *s_env(struct tav_allocator *allocator, const struct tav_string *name, bool *failed) {
    struct tav_string *value = NULL;
    if (tav_get_environment_value(allocator, name, &value)) {
        *failed = true;
    }
    return value;
}

/* The container or instance-metadata member chosen from the environment, or none. */
static struct tav_credentials_provider *s_make_endpoint_member(
    struct tav_allocator *allocator,
    const struct tav_credentials_provider_chain_default_options *options,
    struct tav_tls_ctx *tls_ctx,
    struct tav_credentials_provider_shutdown_options shutdown_options) {
    bool failed = false;
    struct tav_string *relative_uri = s_env(allocator, s_relative_uri_env, &failed);
    struct tav_string *full_uri = s_env(allocator, s_full_uri_env, &failed);
    struct tav_string *beacon_disabled = s_env(allocator, s_beacon_disabled_env, &failed);
    struct tav_string *auth_token = s_env(allocator, s_auth_token_env, &failed);
    struct tav_credentials_provider *member = NULL;
    /* One failed read gives up the endpoint member altogether, since the choice below could
       otherwise rest on a variable wrongly taken as unset. The strings that were read are still
       freed at done. */
    if (failed) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed reading environment variables during default credentials provider chain initialization.");
        goto done;
    }
    struct tav_byte_cursor token = {0};
    /* An empty token is treated like an unset one and leaves the cursor zeroed. */
    if (auth_token != NULL && auth_token->len > 0) {
        token = tav_byte_cursor_from_string(auth_token);
    }
    /* The first non-empty setting decides: the relative URI wins over the full URI, and either one
       rules out instance metadata. There is no falling back, so if the chosen provider cannot be
       made the result is NULL. */
    if (relative_uri != NULL && relative_uri->len > 0) {
        struct tav_credentials_provider_keel_options keel = {
            .shutdown_options = shutdown_options,
            .bootstrap = options->bootstrap,
            .host = tav_byte_cursor_from_c_str(s_keel_host),
            .path_and_query = tav_byte_cursor_from_string(relative_uri),
            .auth_token = token,
            .function_table = options->function_table,
        };
        member = tav_credentials_provider_new_keel(allocator, &keel);
    } else if (full_uri != NULL && full_uri->len > 0) {
        struct tav_uri uri;
        struct tav_byte_cursor uri_cursor = tav_byte_cursor_from_string(full_uri);
        /* A full URI that does not parse leaves member NULL; the instance-metadata branch is not
           tried in its place. */
        if (tav_uri_init_parse(&uri, allocator, &uri_cursor) == TAV_OP_SUCCESS) {
            /* The comparison ignores case, so "https" matches. Any other scheme passes a NULL TLS
               context on to the provider. */
            bool https = tav_byte_cursor_eq_c_str_ignore_case(tav_uri_scheme(&uri), "HTTPS");
            struct tav_credentials_provider_keel_options keel = {
                .shutdown_options = shutdown_options,
                .bootstrap = options->bootstrap,
                .host = *tav_uri_host_name(&uri),
                .path_and_query = *tav_uri_path_and_query(&uri),
                .auth_token = token,
                .tls_ctx = https ? tls_ctx : NULL,
                .function_table = options->function_table,
                .port = tav_uri_port(&uri),
            };
            member = tav_credentials_provider_new_keel(allocator, &keel);
            /* The host and path cursors in the options point into uri, so it has to outlive the
               constructor call. */
            tav_uri_clean_up(&uri);
        }
    } else if (beacon_disabled == NULL || tav_string_eq_c_str_ignore_case(beacon_disabled, "false")) {
        /* Reached when the disabling variable is unset or reads "false" in any letter case. Any
           other value, such as "true" or "0", leaves this member out. */
        struct tav_credentials_provider_beacon_options beacon = {
            .shutdown_options = shutdown_options,
            .bootstrap = options->bootstrap,
            .beacon_protocol_version = TAV_BEACON_PROTOCOL_V2,
            .function_table = options->function_table,
        };
        member = tav_credentials_provider_new_beacon(allocator, &beacon);
    }
done:
    /* The option cursors point into these strings, so they are destroyed only after the
       constructor has returned. Each may be NULL here. */
    tav_string_destroy(relative_uri);
    tav_string_destroy(full_uri);
    tav_string_destroy(beacon_disabled);
    tav_string_destroy_secure(auth_token);
    return member;
}

/* Returns NULL if the provider's memory, the TLS context, the environment member, the chain or the
   cache cannot be made; failure of the other members is tolerated. Before the first counted member
   exists, a failure can free the provider directly. After that it must go through
   s_drop_shutdown_count, because members hold the provider as their shutdown user data. */
struct tav_credentials_provider *tav_credentials_provider_new_chain_default(
    struct tav_allocator *allocator, const struct tav_credentials_provider_chain_default_options *options) {
    struct tav_credentials_provider *provider = NULL;
    struct s_default_chain_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator,
            2,
            &provider,
            sizeof(struct tav_credentials_provider),
            &impl,
            sizeof(struct s_default_chain_impl)) == NULL) {
        return NULL;
    }
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_vtable, impl);
    provider->shutdown_options = options->shutdown_options;
    /* This 1 belongs to the provider itself and stays until s_destroy or the failure path at the
       end, so members that come and go during creation cannot bring the count to zero. */
    impl->shutdown_count = 1;

    struct tav_tls_ctx *tls_ctx = NULL;
    if (options->tls_ctx != NULL) {
        /* Taking a reference here lets a supplied context and a newly made one be released in the
           same way further down. */
        tls_ctx = tav_tls_ctx_acquire(options->tls_ctx);
    } else {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p): TLS context not provided, initializing a new one for credentials provider.",
            (void *)provider);
        struct tav_tls_ctx_options tls_options;
        tav_tls_ctx_options_init_default_client(&tls_options, allocator);
        tls_ctx = tav_tls_client_ctx_new(allocator, &tls_options);
        tav_tls_ctx_options_clean_up(&tls_options);
        if (tls_ctx == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p): failed to create a TLS context with error %s",
                (void *)provider,
                tav_error_debug_str(tav_last_error()));
            tav_mem_release(allocator, provider);
            return NULL;
        }
    }

    struct tav_credentials_provider *members[S_MAX_MEMBERS];
    size_t member_count = 0;
    struct tav_credentials_provider_shutdown_options sub_shutdown = {
        .shutdown_callback = s_on_sub_provider_shutdown,
        .shutdown_user_data = provider,
    };
    struct tav_credentials_provider *chain = NULL;
    struct tav_credentials_provider *member = NULL;

    /* Made without options, so this member does not report its shutdown and is not counted. It is
       the only member whose failure ends the creation. */
    member = tav_credentials_provider_new_environment(allocator, NULL);
    if (member == NULL) {
        tav_tls_ctx_release(tls_ctx);
        tav_mem_release(allocator, provider);
        return NULL;
    }
    members[member_count++] = member;

    /* Each member that reports its shutdown here counts before it is made: a member may finish its
     * shutdown as soon as it is released. */
#define S_ADD_MEMBER(make)                                                                                             \
    do {                                                                                                               \
        __atomic_fetch_add(&impl->shutdown_count, 1, __ATOMIC_RELAXED);                                                \
        member = (make);                                                                                               \
        if (member != NULL) {                                                                                          \
            members[member_count++] = member;                                                                          \
        } else {                                                                                                       \
            __atomic_fetch_sub(&impl->shutdown_count, 1, __ATOMIC_RELAXED);                                            \
        }                                                                                                              \
    } while (0)

    struct tav_credentials_provider_profile_options profile_options = {
        .shutdown_options = sub_shutdown,
        .profile_name_override = options->profile_name_override,
        .profile_collection_cached = options->profile_collection_cached,
        .bootstrap = options->bootstrap,
        .tls_ctx = tls_ctx,
        .function_table = options->function_table,
    };
    /* The macro evaluates its argument between the increment and the NULL check, so the
       constructor runs with its count already taken. If it returns NULL the count is taken back
       and the member skipped: with only the profile member missing, the final count is 1 + 3 = 4.
       This holds only if a constructor that returns NULL does not also call the shutdown callback,
       as that would drop the count twice. */
    S_ADD_MEMBER(tav_credentials_provider_new_profile(allocator, &profile_options));

    struct tav_credentials_provider_pylon_web_identity_options web_identity_options = {
        .shutdown_options = sub_shutdown,
        .bootstrap = options->bootstrap,
        .config_profile_collection_cached = options->profile_collection_cached,
        .tls_ctx = tls_ctx,
        .function_table = options->function_table,
        .profile_name_override = options->profile_name_override,
    };
    S_ADD_MEMBER(tav_credentials_provider_new_pylon_web_identity(allocator, &web_identity_options));

    struct tav_credentials_provider_process_options process_options = {
        .shutdown_options = sub_shutdown,
        .profile_to_use = options->profile_name_override,
        .config_profile_collection_cached = options->profile_collection_cached,
    };
    S_ADD_MEMBER(tav_credentials_provider_new_process(allocator, &process_options));

    /* NULL is an ordinary result here, for instance when instance metadata is disabled and no
       container URI is set; the chain is then built from the earlier members. */
    S_ADD_MEMBER(s_make_endpoint_member(allocator, options, tls_ctx, sub_shutdown));
#undef S_ADD_MEMBER

    struct tav_credentials_provider_chain_options chain_options = {
        .providers = members,
        .provider_count = member_count,
    };
    /* The array order, starting with the environment, is the order in which the sources are handed
       to the chain. */
    chain = tav_credentials_provider_new_chain(allocator, &chain_options);
    for (size_t i = 0; i < member_count; ++i) {
        /* Creation gives up its references whether or not the chain was made. On success the
           chain's own hold keeps the members alive; on failure this starts their shutdown, and the
           provider's own count keeps impl valid for the checks below. */
        tav_credentials_provider_release(members[i]);
    }
    if (chain != NULL) {
        /* The refresh time of 900000 ms is 15 minutes. */
        struct tav_credentials_provider_cached_options cached_options = {
            .source = chain,
            .refresh_time_in_milliseconds = S_DEFAULT_CHAIN_REFRESH_MS,
        };
        impl->cached_provider = tav_credentials_provider_new_cached(allocator, &cached_options);
        /* Dropped on both outcomes: the cache keeps the chain alive if it was made, and otherwise
           the chain and its members start to go here. */
        tav_credentials_provider_release(chain);
    }
    tav_tls_ctx_release(tls_ctx);
    /* Covers a failed chain as well as a failed cache, since the field is still NULL from the
       memset if the cache was never attempted. */
    if (impl->cached_provider == NULL) {
        /* The members are gone or going; the record goes with the last of their shutdowns, and the caller's
         * shutdown callback is never called for a creation that failed. */
        provider->shutdown_options = (struct tav_credentials_provider_shutdown_options){0};
        /* The provider's memory may outlive this return. With three reporting members still
           shutting down, the count goes from 4 to 3 here, and the last of their callbacks frees
           it. */
        s_drop_shutdown_count(provider);
        return NULL;
    }
    return provider;
}
