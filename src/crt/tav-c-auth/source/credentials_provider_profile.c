/*
 * Credentials from the shared profile files: the profile-file provider, the role path through the token
 * service, and the process provider.
 */
#include <tav/auth/credentials.h>

#include <tav/common/environment.h>
#include <tav/common/process.h>
#include <tav/io/tls_channel_handler.h>
#include <tav/sdkutils/tav_profile.h>

#include <stdio.h>
#include <string.h>

/* Builds credentials providers from shared profile files, either by reading static keys, by
   assuming a role with another source of credentials, or by running a configured command.
   tav_credentials_provider_new_profile looks the profile up once and picks the static or the role
   path by whether it has a role property. The static provider reads the profile again on each
   query unless it was given a cached collection, while role settings and the process command are
   fixed at construction. The static and process providers answer before get_credentials returns
   and report failures through the callback, not the return value. */
#define S_MAX_SESSION_NAME_LENGTH 64

TAV_STATIC_STRING_FROM_LITERAL(s_access_key_id_property, "tav_access_key_id");
TAV_STATIC_STRING_FROM_LITERAL(s_secret_access_key_property, "tav_secret_access_key");
TAV_STATIC_STRING_FROM_LITERAL(s_session_token_property, "tav_session_token");
TAV_STATIC_STRING_FROM_LITERAL(s_role_locus_property, "role_locus");
TAV_STATIC_STRING_FROM_LITERAL(s_source_profile_property, "source_profile");
TAV_STATIC_STRING_FROM_LITERAL(s_credential_source_property, "credential_source");
TAV_STATIC_STRING_FROM_LITERAL(s_role_session_name_property, "role_session_name");
TAV_STATIC_STRING_FROM_LITERAL(s_credential_process_property, "credential_process");

/* Folds "property absent" into NULL. The returned string belongs to the profile, so it is valid
   only while the collection that holds the profile is referenced. */
static const struct tav_string *s_property_value(const struct tav_profile *profile, const struct tav_string *name) {
    const struct tav_profile_property *property = tav_profile_get_property(profile, name);
    return property != NULL ? tav_profile_property_get_value(property) : NULL;
}

/* Reads static keys only: role, source and process properties are ignored here. That keeps the
   source_profile lookup in the role path from recursing. */
struct tav_credentials *
tav_credentials_new_from_profile(struct tav_allocator *allocator, const struct tav_profile *profile) {
    const struct tav_string *access_key_id = s_property_value(profile, s_access_key_id_property);
    const struct tav_string *secret = s_property_value(profile, s_secret_access_key_property);
    /* Both halves of the key pair are needed. The NULL return raises no error here, which is why
       s_profile_file_get_credentials has a fallback code. */
    if (access_key_id == NULL || secret == NULL) {
        return NULL;
    }
    /* The session token is optional and goes through as NULL when absent. No expiry is read from
       the profile, so the largest time value is passed. */
    return tav_credentials_new_from_string(
        allocator, access_key_id, secret, s_property_value(profile, s_session_token_property), UINT64_MAX);
}

/* Profile-file provider. ------------------------------------------------------------------------------ */

struct s_profile_file_impl {
    /* Both paths are NULL when the provider was built from a cached collection, since the files
       are then never opened. */
    struct tav_string *config_file_path;
    struct tav_string *credentials_file_path;
    /* Profile looked up on each query; for a role's source provider this is the source_profile
       name, not the profile that holds the role. */
    struct tav_string *profile_name;
    /* Reference held for the provider's whole life, or NULL. When set, queries use it and do not
       see later edits to the files. */
    struct tav_profile_collection *profile_collection_cached;
};

static struct tav_profile_collection *s_load_merged(
    struct tav_credentials_provider *provider,
    const struct tav_string *config_path,
    const struct tav_string *credentials_path) {
    struct tav_profile_collection *config = NULL;
    struct tav_profile_collection *credentials = NULL;
    /* One file failing to load is logged at debug level only, because the other may still hold the
       profile. The merge is attempted with whatever was loaded, and the caller handles a NULL
       result. */
    if (config_path != NULL) {
        config = tav_profile_collection_new_from_file(provider->allocator, config_path, TAV_PST_CONFIG);
        if (config != NULL) {
            TAV_LOGF_DEBUG(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Profile credentials provider successfully built config profile collection from file at (%s)",
                (void *)provider,
                (const char *)config_path->bytes);
        } else {
            TAV_LOGF_DEBUG(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Profile credentials provider failed to build config profile collection from file at (%s)",
                (void *)provider,
                (const char *)config_path->bytes);
        }
    }
    if (credentials_path != NULL) {
        credentials = tav_profile_collection_new_from_file(provider->allocator, credentials_path, TAV_PST_CREDENTIALS);
        if (credentials != NULL) {
            TAV_LOGF_DEBUG(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Profile credentials provider successfully built credentials profile collection from file at "
                "(%s)",
                (void *)provider,
                (const char *)credentials_path->bytes);
        } else {
            TAV_LOGF_DEBUG(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Profile credentials provider failed to build credentials profile collection from file at (%s)",
                (void *)provider,
                (const char *)credentials_path->bytes);
        }
    }
    struct tav_profile_collection *merged =
        tav_profile_collection_new_from_merge(provider->allocator, config, credentials);
    if (merged == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Profile credentials provider failed to merge config and credentials profile collections",
            (void *)provider);
    }
    /* The merge result is used on its own from here on, so both inputs are released whether or not
       the merge worked. */
    tav_profile_collection_release(config);
    tav_profile_collection_release(credentials);
    return merged;
}

/* Runs start to finish on the calling thread and invokes the callback exactly once before
   returning. It returns success even when no credentials were found; the error code given to the
   callback tells the difference. */
static int s_profile_file_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_profile_file_impl *impl = provider->impl;
    /* An error left on this thread by earlier work must not be reported as this request's failure. */
    tav_reset_error();
    struct tav_profile_collection *collection = NULL;
    /* Either branch leaves this function with one reference of its own, so the single release at
       the end fits both. Without a cache the files are parsed again here, which is how rotated
       keys are picked up. */
    if (impl->profile_collection_cached != NULL) {
        collection = tav_profile_collection_acquire(impl->profile_collection_cached);
    } else {
        collection = s_load_merged(provider, impl->config_file_path, impl->credentials_file_path);
    }
    struct tav_credentials *credentials = NULL;
    if (collection != NULL) {
        /* The profile is borrowed from the collection, so the collection is held until the
           credentials have been built. */
        const struct tav_profile *profile = tav_profile_collection_get_profile(collection, impl->profile_name);
        if (profile != NULL) {
            TAV_LOGF_INFO(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Profile credentials provider attempting to pull credentials from profile \"%s\"",
                (void *)provider,
                (const char *)impl->profile_name->bytes);
            credentials = tav_credentials_new_from_profile(provider->allocator, profile);
        } else {
            TAV_LOGF_INFO(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Profile credentials provider could not find a profile named \"%s\"",
                (void *)provider,
                (const char *)impl->profile_name->bytes);
        }
    }
    int error_code = TAV_ERROR_SUCCESS;
    if (credentials == NULL) {
        error_code = tav_last_error();
        /* A missing profile or a missing key may leave no error raised. The fallback makes sure
           NULL credentials never go out with a success code. */
        if (error_code == TAV_ERROR_SUCCESS) {
            error_code = TAV_AUTH_CREDENTIALS_PROVIDER_PROFILE_SOURCE_FAILURE;
        }
    }
    /* The reference held here is dropped right after the call, so a callback that keeps the
       credentials must acquire its own. */
    callback(credentials, error_code, user_data);
    tav_credentials_release(credentials);
    tav_profile_collection_release(collection);
    return TAV_OP_SUCCESS;
}

/* Also serves as the error path of s_profile_file_provider_new, so any of the strings may still be
   NULL. */
static void s_profile_file_destroy(struct tav_credentials_provider *provider) {
    struct s_profile_file_impl *impl = provider->impl;
    if (impl != NULL) {
        tav_string_destroy(impl->config_file_path);
        tav_string_destroy(impl->credentials_file_path);
        tav_string_destroy(impl->profile_name);
        tav_profile_collection_release(impl->profile_collection_cached);
    }
    tav_credentials_provider_invoke_shutdown_callback(provider);
    /* The implementation struct shares this block, so its members have to be released before this
       point. */
    tav_mem_release(provider->allocator, provider);
}

static struct tav_credentials_provider_vtable s_profile_file_vtable = {
    .get_credentials = s_profile_file_get_credentials,
    .destroy = s_profile_file_destroy,
};

/* Copies the strings and takes its own reference to the cached collection, so the caller can
   release its own right after the call. Either path may be NULL. Whether the profile exists is not
   checked here; a query finds out. */
static struct tav_credentials_provider *s_profile_file_provider_new(
    struct tav_allocator *allocator,
    const struct tav_string *config_path,
    const struct tav_string *credentials_path,
    const struct tav_string *profile_name,
    struct tav_profile_collection *cached) {
    struct tav_credentials_provider *provider = NULL;
    struct s_profile_file_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator,
            2,
            &provider,
            sizeof(struct tav_credentials_provider),
            &impl,
            sizeof(struct s_profile_file_impl)) == NULL) {
        return NULL;
    }
    /* Zeroed so that a failure partway through leaves NULL members for s_profile_file_destroy.
       This must come before init_base, which fills in part of the provider. */
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_profile_file_vtable, impl);
    if (config_path != NULL && (impl->config_file_path = tav_string_new_from_string(allocator, config_path)) == NULL) {
        goto error;
    }
    if (credentials_path != NULL &&
        (impl->credentials_file_path = tav_string_new_from_string(allocator, credentials_path)) == NULL) {
        goto error;
    }
    if ((impl->profile_name = tav_string_new_from_string(allocator, profile_name)) == NULL) {
        goto error;
    }
    impl->profile_collection_cached = cached != NULL ? tav_profile_collection_acquire(cached) : NULL;
    return provider;
error:
    /* The caller's shutdown options have not been stored yet at this point, so a failed
       construction does not notify the caller. */
    s_profile_file_destroy(provider);
    return NULL;
}

/* Role path. --------------------------------------------------------------------------------------------- */

static struct tav_credentials_provider *s_role_provider_new(
    struct tav_allocator *allocator,
    const struct tav_credentials_provider_profile_options *options,
    const struct tav_profile *profile,
    const struct tav_string *role_locus,
    const struct tav_string *config_path,
    const struct tav_string *credentials_path,
    struct tav_profile_collection *cached) {
    TAV_LOGF_INFO(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "static: profile %s has role_locus property is set to %s, attempting to create an Pylon credentials provider.",
        (const char *)tav_profile_get_name(profile)->bytes,
        (const char *)role_locus->bytes);

    /* One byte longer than the limit, leaving room for the terminator behind a name of full
       length. */
    char session_name[S_MAX_SESSION_NAME_LENGTH + 1];
    const struct tav_string *configured_session = s_property_value(profile, s_role_session_name_property);
    if (configured_session != NULL) {
        size_t length = configured_session->len;
        /* A configured name of 80 bytes is cut to its first 64, with the terminator at index 64.
           An empty property counts as configured and gives an empty name, not the generated one. */
        if (length > S_MAX_SESSION_NAME_LENGTH) {
            TAV_LOGF_WARN(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "static: session_name property is %d bytes long, but the max is %d. Truncating",
                (int)length,
                S_MAX_SESSION_NAME_LENGTH);
            length = S_MAX_SESSION_NAME_LENGTH;
        }
        memcpy(session_name, configured_session->bytes, length);
        session_name[length] = '\0';
    } else {
        /* The process id separates sessions of different processes. The fixed part is 34
           characters, so pid 1234 gives a name of 38, well inside the buffer. */
        snprintf(session_name, sizeof(session_name), "tav-common-runtime-profile-config-%d", tav_get_pid());
    }
    TAV_LOGF_DEBUG(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "static: computed session_name as %s", session_name);

    struct tav_tls_ctx *tls_ctx = NULL;
    /* Both branches end with one reference owned by this function: an extra one on the caller's
       context, or the only one on a new context. The single release at the end therefore fits
       both. */
    if (options->tls_ctx != NULL) {
        tls_ctx = tav_tls_ctx_acquire(options->tls_ctx);
    } else {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "TLS context not provided, initializing a new one for querying Pylon");
        struct tav_tls_ctx_options tls_options;
        tav_tls_ctx_options_init_default_client(&tls_options, allocator);
        tls_ctx = tav_tls_client_ctx_new(allocator, &tls_options);
        /* The options are needed only to create the context, so they are cleaned up before the
           NULL check and the early return cannot skip them. */
        tav_tls_ctx_options_clean_up(&tls_options);
        if (tls_ctx == NULL) {
            return NULL;
        }
    }

    /* The cursors borrow: session_name is on this stack frame and role_locus belongs to the
       profile. They are valid only for the duration of this call. */
    struct tav_credentials_provider_pylon_options pylon_options = {
        .bootstrap = options->bootstrap,
        .tls_ctx = tls_ctx,
        .role_locus = tav_byte_cursor_from_string(role_locus),
        .session_name = tav_byte_cursor_from_c_str(session_name),
        .duration_seconds = 0,
        .function_table = options->function_table,
    };

    struct tav_credentials_provider *result = NULL;
    const struct tav_string *source_profile = s_property_value(profile, s_source_profile_property);
    const struct tav_string *credential_source = s_property_value(profile, s_credential_source_property);
    /* source_profile wins when both properties are set. With neither, result stays NULL and no
       provider is made. */
    if (source_profile != NULL) {
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "static: source_profile set to %s", (const char *)source_profile->bytes);
        /* The source is always a plain static-key provider, so a chain of roles is not followed: a
           role property inside the source profile is ignored. For the same reason a profile may
           name itself as its source and supply its own keys without looping. */
        struct tav_credentials_provider *source =
            s_profile_file_provider_new(allocator, config_path, credentials_path, source_profile, cached);
        if (source != NULL) {
            pylon_options.creds_provider = source;
            result = tav_credentials_provider_new_pylon(allocator, &pylon_options);
            /* Drops the local reference whether or not the role provider was made. On success the
               role provider has to hold its own reference to the source. */
            tav_credentials_provider_release(source);
        }
        if (result == NULL) {
            TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "static: failed to load Pylon credentials provider");
        }
    } else if (credential_source != NULL) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "static: credential_source property set to %s",
            (const char *)credential_source->bytes);
        struct tav_credentials_provider *source = NULL;
        /* The comparison ignores case, so "environment" selects the environment provider as well.
           A value matching neither name raises an invalid argument error and leaves source NULL. */
        if (tav_string_eq_c_str_ignore_case(credential_source, "DroverInstanceMetadata")) {
            struct tav_credentials_provider_beacon_options beacon_options = {
                .bootstrap = options->bootstrap,
                .beacon_protocol_version = TAV_BEACON_PROTOCOL_V2,
                .function_table = options->function_table,
            };
            source = tav_credentials_provider_new_beacon(allocator, &beacon_options);
        } else if (tav_string_eq_c_str_ignore_case(credential_source, "Environment")) {
            source = tav_credentials_provider_new_environment(allocator, NULL);
        } else {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "static: invalid credential_source property: %s",
                (const char *)credential_source->bytes);
            tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        if (source != NULL) {
            pylon_options.creds_provider = source;
            result = tav_credentials_provider_new_pylon(allocator, &pylon_options);
            tav_credentials_provider_release(source);
        }
    }
    tav_tls_ctx_release(tls_ctx);
    return result;
}

/* Resolves the profile up front so that a missing file or profile fails here and not on the first
   query. The choice between static keys and a role is made once: adding a role property to the
   file later does not change an existing provider. Missing keys, by contrast, surface only when
   credentials are requested. */
struct tav_credentials_provider *tav_credentials_provider_new_profile(
    struct tav_allocator *allocator, const struct tav_credentials_provider_profile_options *options) {
    struct tav_credentials_provider *provider = NULL;
    struct tav_string *config_path = NULL;
    struct tav_string *credentials_path = NULL;
    struct tav_profile_collection *merged = NULL;
    struct tav_profile_collection *cached = NULL;

    /* Resolved before the collection branch because the lookup needs it in both cases. Nothing
       else is held yet, so this failure can return directly. */
    struct tav_string *profile_name = tav_get_profile_name(allocator, &options->profile_name_override);
    if (profile_name == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER, "static: Profile credentials parser failed to resolve profile name");
        return NULL;
    }
    if (options->profile_collection_cached != NULL) {
        cached = tav_profile_collection_acquire(options->profile_collection_cached);
        /* Two references to the same collection: merged serves the lookup below, cached is handed
           to the new provider. In the other branch cached stays NULL, which tells the provider to
           read the files itself. Keeping them apart lets the exit code release each one once. */
        merged = tav_profile_collection_acquire(cached);
    } else {
        credentials_path = tav_get_credentials_file_path(allocator, &options->credentials_file_name_override);
        if (credentials_path == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "static: Profile credentials parser failed resolve credentials file path");
            goto done;
        }
        config_path = tav_get_config_file_path(allocator, &options->config_file_name_override);
        if (config_path == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER, "static: Profile credentials parser failed resolve config file path");
            goto done;
        }
        struct tav_profile_collection *config =
            tav_profile_collection_new_from_file(allocator, config_path, TAV_PST_CONFIG);
        struct tav_profile_collection *credentials =
            tav_profile_collection_new_from_file(allocator, credentials_path, TAV_PST_CREDENTIALS);
        /* One readable file is enough; only the loss of both stops construction. Both pointers are
           NULL here, so the jump leaves nothing unreleased. */
        if (config == NULL && credentials == NULL) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "static: Profile credentials parser could not load or parse a credentials or config file.");
            goto done;
        }
        merged = tav_profile_collection_new_from_merge(allocator, config, credentials);
        tav_profile_collection_release(config);
        tav_profile_collection_release(credentials);
        if (merged == NULL) {
            goto done;
        }
    }

    /* Borrowed from merged, as are the property values read from it, so merged is not released
       until the exit label. */
    const struct tav_profile *profile = tav_profile_collection_get_profile(merged, profile_name);
    if (profile == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "static: Profile credentials provider could not load a profile at %s.",
            (const char *)profile_name->bytes);
        goto done;
    }
    const struct tav_string *role_locus = s_property_value(profile, s_role_locus_property);
    /* For the static path the merged collection serves only as a check. The provider gets the
       paths, or the cached collection, and loads its own data on each query. */
    if (role_locus == NULL) {
        provider = s_profile_file_provider_new(allocator, config_path, credentials_path, profile_name, cached);
    } else {
        provider = s_role_provider_new(allocator, options, profile, role_locus, config_path, credentials_path, cached);
    }
    if (provider != NULL) {
        /* Set on the outermost provider only. In the role path the inner source provider has no
           shutdown options, so the caller is notified once, for the provider it received. */
        provider->shutdown_options = options->shutdown_options;
    }
done:
    /* Success and failure both pass through here. The new provider holds its own copies and
       references, so the local ones are dropped in either case. */
    tav_profile_collection_release(merged);
    tav_profile_collection_release(cached);
    tav_string_destroy(config_path);
    tav_string_destroy(credentials_path);
    tav_string_destroy(profile_name);
    return provider;
}

/* Process provider. --------------------------------------------------------------------------------------- */

struct s_process_impl {
    /* Command line copied from the profile at construction; later edits to the file do not reach
       this provider. It may contain secrets. */
    struct tav_string *command;
    /* Used only to name the profile in the failure log, in place of the command. */
    struct tav_string *profile_name;
};

/* Only the key pair is mandatory. A command that prints long-lived keys can leave out both the
   session token and the expiration. */
static const struct tav_credentials_json_parse_options s_process_parse_options = {
    .access_key_id_name = "AccessKeyId",
    .secret_access_key_name = "SecretAccessKey",
    .token_name = "SessionToken",
    .expiration_name = "Expiration",
    .expiration_format = TAV_PCEF_STRING_ISO_8601_DATE,
    .token_required = false,
    .expiration_required = false,
};

/* Runs the command anew for each query and uses its output as soon as tav_run_command returns, so
   the calling thread is held up for as long as that takes. Like the static provider, it returns
   success in every case and reports failure through the callback. */
static int s_process_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    struct s_process_impl *impl = provider->impl;
    struct tav_credentials *credentials = NULL;
    struct tav_run_command_result result;
    int error_code = TAV_ERROR_SUCCESS;
    /* The code below reads tav_last_error to explain a failure, so an error left on this thread by
       earlier work must be cleared first. */
    tav_reset_error();
    /* If the result cannot be set up there is nothing to clean up, so the jump goes past the
       cleanup straight to the error report. */
    if (tav_run_command_result_init(provider->allocator, &result)) {
        goto done;
    }
    struct tav_run_command_options run_options = {.command = (const char *)impl->command->bytes};
    /* Output counts only if the command ran, exited with 0 and printed something. A command that
       prints valid JSON but exits with 1 is treated as failed, and its output is not parsed. */
    if (tav_run_command(provider->allocator, &run_options, &result) == TAV_OP_SUCCESS && result.ret_code == 0 &&
        result.std_out != NULL && result.std_out->len > 0) {
        credentials = tav_parse_credentials_from_json_document(
            provider->allocator, tav_byte_cursor_from_string(result.std_out), &s_process_parse_options);
        if (credentials != NULL) {
            TAV_LOGF_INFO(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Process credentials provider successfully sourced credentials.",
                (void *)provider);
        } else {
            TAV_LOGF_INFO(
                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                "(id=%p) Process credentials provider failed to parse credentials from command output (output is not "
                "logged in case sensitive information).",
                (void *)provider);
        }
    } else {
        /* The command line and its output can hold secrets: only the profile is named. */
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "(id=%p) Failed to source credentials from running process credentials provider of profile %s, exit status "
            "%d, err:%s",
            (void *)provider,
            (const char *)impl->profile_name->bytes,
            result.ret_code,
            tav_error_str(tav_last_error()));
    }
    /* Comes after the logging and parsing above, which still read the exit code and the output
       held in the result. */
    tav_run_command_result_cleanup(&result);
done:
    if (credentials == NULL) {
        /* A command that exits with a nonzero status may raise no error on this thread. The
           process failure code then stands for it, so the callback never gets NULL together with
           success. */
        error_code = tav_last_error();
        if (error_code == TAV_ERROR_SUCCESS) {
            error_code = TAV_AUTH_CREDENTIALS_PROVIDER_PROCESS_SOURCE_FAILURE;
        }
    }
    callback(credentials, error_code, user_data);
    tav_credentials_release(credentials);
    return TAV_OP_SUCCESS;
}

/* Handles a provider whose string copies failed as well as a complete one, since the constructor
   calls it on that path too. */
static void s_process_destroy(struct tav_credentials_provider *provider) {
    struct s_process_impl *impl = provider->impl;
    if (impl != NULL) {
        /* The secure variant wipes the command text before freeing it, because a command line can
           carry credentials as arguments. */
        tav_string_destroy_secure(impl->command);
        tav_string_destroy(impl->profile_name);
    }
    tav_credentials_provider_invoke_shutdown_callback(provider);
    tav_mem_release(provider->allocator, provider);
}

static struct tav_credentials_provider_vtable s_process_vtable = {
    .get_credentials = s_process_get_credentials,
    .destroy = s_process_destroy,
};

/* Finds the command once and stores a copy; it is not run until credentials are requested. A
   missing profile, or a missing or empty command, makes construction return NULL. */
struct tav_credentials_provider *tav_credentials_provider_new_process(
    struct tav_allocator *allocator, const struct tav_credentials_provider_process_options *options) {
    struct tav_credentials_provider *provider = NULL;
    struct tav_profile_collection *collection = NULL;
    struct tav_string *profile_name = NULL;

    /* Either branch yields a reference that the exit code releases. Without a cached collection
       only the config file is loaded, so a command set in the credentials file is not found this
       way. */
    if (options->config_profile_collection_cached != NULL) {
        collection = tav_profile_collection_acquire(options->config_profile_collection_cached);
    } else {
        collection = tav_load_profile_collection_from_config_file(allocator, (struct tav_byte_cursor){0});
    }
    profile_name = tav_get_profile_name(allocator, &options->profile_to_use);
    /* Folds three failures into one NULL check: no collection, no profile name, or no such
       profile. The lookup is skipped unless both of its inputs exist. */
    const struct tav_profile *profile = (collection != NULL && profile_name != NULL)
                                            ? tav_profile_collection_get_profile(collection, profile_name)
                                            : NULL;
    if (profile == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to resolve config profile during process credentials provider initialization.");
        goto done;
    }
    const struct tav_string *command = s_property_value(profile, s_credential_process_property);
    /* An empty value is refused here, so a query never tries to run an empty command. */
    if (command == NULL || command->len == 0) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to resolve credentials_process command during process credentials provider initialization.");
        goto done;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "Successfully loaded credentials_process command for process credentials provider.");

    struct s_process_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &provider, sizeof(struct tav_credentials_provider), &impl, sizeof(struct s_process_impl)) ==
        NULL) {
        goto done;
    }
    /* Clears both structs so that s_process_destroy finds NULL for a string that was not copied. */
    memset(provider, 0, sizeof(*provider));
    memset(impl, 0, sizeof(*impl));
    tav_credentials_provider_init_base(provider, allocator, &s_process_vtable, impl);
    /* Only the command's standard output is read: its error output never mixes into the document. */
    impl->command = tav_string_new_from_string(allocator, command);
    /* Copies are needed because the command belongs to the collection and both originals are
       released at the exit label. */
    impl->profile_name = tav_string_new_from_string(allocator, profile_name);
    if (impl->command == NULL || impl->profile_name == NULL) {
        /* The destroy call frees the provider, so the pointer is reset before the shared exit
           returns it. The shutdown options are not stored yet, so the caller is not notified. */
        s_process_destroy(provider);
        provider = NULL;
        goto done;
    }
    provider->shutdown_options = options->shutdown_options;
    TAV_LOGF_TRACE(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "(id=%p): Successfully initializing a process credentials provider.",
        (void *)provider);
done:
    /* Reached on success and failure alike. By now a finished provider depends on neither the
       collection nor the local name. */
    tav_profile_collection_release(collection);
    tav_string_destroy(profile_name);
    return provider;
}
