/*
 * Credentials records and the provider base.
 */
#include <tav/auth/credentials.h>

#include <tav/auth/private/key_derivation.h>
#include <tav/cal/ecc.h>
#include <tav/common/assert.h>

#include <string.h>

/* Reference-counted record in which identity tells which member of the union is live. The
   constructors set it through s_credentials_alloc before filling the union, and code that reads
   the union checks it first, because reading a member that does not match would take one kind's
   pointers for another's. */
struct tav_credentials {
    struct tav_allocator *allocator;
    /* Changed only through atomic operations. */
    uint64_t ref_count;
    /* In whole seconds. UINT64_MAX stands for credentials that do not expire, the value
       tav_credentials_new_anonymous passes. */
    uint64_t expiration_timepoint_seconds;
    enum tav_credentials_identity_kind identity;
    union {
        struct {
            struct tav_string *access_key_id;
            struct tav_string *secret_access_key;
            struct tav_string *session_token;
        } access_key;
        struct {
            struct tav_string *token;
        } token;
        struct {
            struct tav_string *access_key_id;
            struct tav_string *session_token;
            /* The record holds its own reference on the key pair, taken in tav_credentials_new_ecc
               and given back in s_credentials_destroy. */
            struct tav_ecc_key_pair *ecc_key;
        } ecc;
    } identity_data;
};

/* Frees the parts that belong to the identity kind, then the record. It runs when the last
   reference goes and also from constructors that fail halfway, so pointers not yet set arrive here
   as NULL. */
static void s_credentials_destroy(struct tav_credentials *credentials) {
    switch (credentials->identity) {
        case TAV_CREDENTIALS_IDENTITY_ACCESS_KEY:
            tav_string_destroy(credentials->identity_data.access_key.access_key_id);
            /* Secret keys and tokens go through the secure variant, while the access key id is
               destroyed as an ordinary string. A new secret field needs the same treatment here. */
            tav_string_destroy_secure(credentials->identity_data.access_key.secret_access_key);
            tav_string_destroy_secure(credentials->identity_data.access_key.session_token);
            break;
        case TAV_CREDENTIALS_IDENTITY_TOKEN:
            tav_string_destroy_secure(credentials->identity_data.token.token);
            break;
        case TAV_CREDENTIALS_IDENTITY_ECC:
            tav_string_destroy(credentials->identity_data.ecc.access_key_id);
            tav_string_destroy_secure(credentials->identity_data.ecc.session_token);
            tav_ecc_key_pair_release(credentials->identity_data.ecc.ecc_key);
            break;
        /* Anonymous records own nothing besides their own memory. */
        case TAV_CREDENTIALS_IDENTITY_ANONYMOUS:
        default:
            break;
    }
    tav_mem_release(credentials->allocator, credentials);
}

/* Common first step of the constructors. It returns a record with one reference, owned by the
   caller, and with every identity pointer NULL. */
static struct tav_credentials *
s_credentials_alloc(struct tav_allocator *allocator, enum tav_credentials_identity_kind kind, uint64_t expiration) {
    /* The zeroed memory is what lets a constructor jump to its error path at any point:
       s_credentials_destroy then sees NULL for whatever was not created. */
    struct tav_credentials *credentials = tav_mem_calloc(allocator, 1, sizeof(struct tav_credentials));
    if (credentials == NULL) {
        return NULL;
    }
    credentials->allocator = allocator;
    credentials->ref_count = 1;
    credentials->identity = kind;
    credentials->expiration_timepoint_seconds = expiration;
    return credentials;
}

/* Builds an access key record from copies of the cursors' bytes. The key id and the secret are
   required; a missing or empty session token is accepted and leaves the field NULL. The caller
   receives the single initial reference, or NULL with nothing left allocated. */
struct tav_credentials *tav_credentials_new(
    struct tav_allocator *allocator,
    struct tav_byte_cursor access_key_id_cursor,
    struct tav_byte_cursor secret_access_key_cursor,
    struct tav_byte_cursor session_token_cursor,
    uint64_t expiration_timepoint_seconds) {
    /* Both the pointer and the length are tested, so a zeroed cursor and a cursor over an empty
       string are refused alike, before anything is allocated. */
    if (access_key_id_cursor.ptr == NULL || access_key_id_cursor.len == 0 || secret_access_key_cursor.ptr == NULL ||
        secret_access_key_cursor.len == 0) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_credentials *credentials =
        s_credentials_alloc(allocator, TAV_CREDENTIALS_IDENTITY_ACCESS_KEY, expiration_timepoint_seconds);
    if (credentials == NULL) {
        return NULL;
    }
    credentials->identity_data.access_key.access_key_id = tav_string_new_from_cursor(allocator, &access_key_id_cursor);
    if (credentials->identity_data.access_key.access_key_id == NULL) {
        goto error;
    }
    credentials->identity_data.access_key.secret_access_key =
        tav_string_new_from_cursor(allocator, &secret_access_key_cursor);
    if (credentials->identity_data.access_key.secret_access_key == NULL) {
        goto error;
    }
    /* An empty token is stored as NULL, not as an empty string, so the getter reports both cases
       as a zeroed cursor. */
    if (session_token_cursor.ptr != NULL && session_token_cursor.len > 0) {
        credentials->identity_data.access_key.session_token =
            tav_string_new_from_cursor(allocator, &session_token_cursor);
        if (credentials->identity_data.access_key.session_token == NULL) {
            goto error;
        }
    }
    return credentials;
error:
    /* The record has not been handed out yet, so it is destroyed directly instead of through its
       reference count. */
    s_credentials_destroy(credentials);
    return NULL;
}

/* Turns the strings into cursors and leaves checking and copying to tav_credentials_new. A NULL
   string becomes a zeroed cursor: for the key id or the secret that ends in
   TAV_ERROR_INVALID_ARGUMENT, for the session token it just means there is none. */
struct tav_credentials *tav_credentials_new_from_string(
    struct tav_allocator *allocator,
    const struct tav_string *access_key_id,
    const struct tav_string *secret_access_key,
    const struct tav_string *session_token,
    uint64_t expiration_timepoint_seconds) {
    struct tav_byte_cursor token = {0};
    if (session_token != NULL) {
        token = tav_byte_cursor_from_string(session_token);
    }
    return tav_credentials_new(
        allocator,
        access_key_id != NULL ? tav_byte_cursor_from_string(access_key_id) : (struct tav_byte_cursor){0},
        secret_access_key != NULL ? tav_byte_cursor_from_string(secret_access_key) : (struct tav_byte_cursor){0},
        token,
        expiration_timepoint_seconds);
}

/* The record exists only to carry the identity kind. Callers get a non-NULL object whose getters
   return empty cursors, which keeps "sign nothing" distinct from a failed lookup that yields NULL. */
struct tav_credentials *tav_credentials_new_anonymous(struct tav_allocator *allocator) {
    return s_credentials_alloc(allocator, TAV_CREDENTIALS_IDENTITY_ANONYMOUS, UINT64_MAX);
}

struct tav_credentials *tav_credentials_new_token(
    struct tav_allocator *allocator, struct tav_byte_cursor token, uint64_t expiration_timepoint_seconds) {
    /* The token is the only content of this kind, so unlike a session token it may not be empty. */
    if (token.ptr == NULL || token.len == 0) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_credentials *credentials =
        s_credentials_alloc(allocator, TAV_CREDENTIALS_IDENTITY_TOKEN, expiration_timepoint_seconds);
    if (credentials == NULL) {
        return NULL;
    }
    credentials->identity_data.token.token = tav_string_new_from_cursor(allocator, &token);
    if (credentials->identity_data.token.token == NULL) {
        s_credentials_destroy(credentials);
        return NULL;
    }
    return credentials;
}

struct tav_credentials *tav_credentials_new_ecc(
    struct tav_allocator *allocator,
    struct tav_byte_cursor access_key_id,
    struct tav_ecc_key_pair *ecc_key,
    struct tav_byte_cursor session_token,
    uint64_t expiration_timepoint_in_seconds) {
    if (access_key_id.ptr == NULL || access_key_id.len == 0 || ecc_key == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_GENERAL, "Provided credentials do not have a valid access_key_id or ecc_key");
        return NULL;
    }
    struct tav_credentials *credentials =
        s_credentials_alloc(allocator, TAV_CREDENTIALS_IDENTITY_ECC, expiration_timepoint_in_seconds);
    if (credentials == NULL) {
        return NULL;
    }
    /* The reference is taken before the first step that can fail. From here on
       s_credentials_destroy releases the key pair, and acquiring it later would make the error
       path drop a reference that was never taken. */
    tav_ecc_key_pair_acquire(ecc_key);
    credentials->identity_data.ecc.ecc_key = ecc_key;
    credentials->identity_data.ecc.access_key_id = tav_string_new_from_cursor(allocator, &access_key_id);
    if (credentials->identity_data.ecc.access_key_id == NULL) {
        goto error;
    }
    if (session_token.ptr != NULL && session_token.len > 0) {
        credentials->identity_data.ecc.session_token = tav_string_new_from_cursor(allocator, &session_token);
        if (credentials->identity_data.ecc.session_token == NULL) {
            goto error;
        }
    }
    return credentials;
error:
    s_credentials_destroy(credentials);
    return NULL;
}

/* Derives a key pair from existing credentials and wraps it in a new ECC record that keeps the
   same key id, session token and expiration. The source credentials are only read, and the result
   does not refer to them. */
struct tav_credentials *tav_credentials_new_ecc_from_tav_credentials(
    struct tav_allocator *allocator, const struct tav_credentials *credentials) {
    struct tav_ecc_key_pair *ecc_key = tav_ecc_key_pair_new_ecdsa_p256_key_from_tav_credentials(allocator, credentials);
    if (ecc_key == NULL) {
        return NULL;
    }
    struct tav_credentials *ecc_credentials = tav_credentials_new_ecc(
        allocator,
        tav_credentials_get_access_key_id(credentials),
        ecc_key,
        tav_credentials_get_session_token(credentials),
        tav_credentials_get_expiration_timepoint_seconds(credentials));
    /* tav_credentials_new_ecc took its own reference on success and left none behind on failure,
       so the local one is dropped in both cases. */
    tav_ecc_key_pair_release(ecc_key);
    return ecc_credentials;
}

/* Adds a reference; NULL is ignored. The parameter is const because sharing does not alter the
   credentials, so the cast below exists just to reach the counter. */
void tav_credentials_acquire(const struct tav_credentials *credentials) {
    if (credentials == NULL) {
        return;
    }
    /* Relaxed order is enough for an increment: the caller already holds a reference, so the
       record cannot be destroyed meanwhile. */
    __atomic_fetch_add(&((struct tav_credentials *)credentials)->ref_count, 1, __ATOMIC_RELAXED);
}

void tav_credentials_release(const struct tav_credentials *credentials) {
    if (credentials == NULL) {
        return;
    }
    struct tav_credentials *mutable_credentials = (struct tav_credentials *)credentials;
    /* Release order publishes this thread's earlier accesses, and acquire order lets the thread
       that reaches zero see those of the others before it frees the record. With a count of 2, the
       first release leaves 1 and the second destroys. */
    if (__atomic_sub_fetch(&mutable_credentials->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        s_credentials_destroy(mutable_credentials);
    }
}

/* Maps an absent string to a zeroed cursor. The cursor points into the string, so it is valid only
   while the record that owns the string is alive. */
static struct tav_byte_cursor s_cursor_of(const struct tav_string *string) {
    if (string == NULL) {
        return (struct tav_byte_cursor){0};
    }
    return tav_byte_cursor_from_string(string);
}

/* Returns a view into the record, not a copy, so the caller must keep a reference while using it.
   Token and anonymous credentials have no key id and give an empty cursor, as does NULL. */
struct tav_byte_cursor tav_credentials_get_access_key_id(const struct tav_credentials *credentials) {
    if (credentials == NULL) {
        return (struct tav_byte_cursor){0};
    }
    switch (credentials->identity) {
        case TAV_CREDENTIALS_IDENTITY_ACCESS_KEY:
            return s_cursor_of(credentials->identity_data.access_key.access_key_id);
        case TAV_CREDENTIALS_IDENTITY_ECC:
            return s_cursor_of(credentials->identity_data.ecc.access_key_id);
        default:
            return (struct tav_byte_cursor){0};
    }
}

/* Only the access key kind stores a secret; ECC credentials carry a key pair in its place and give
   an empty cursor here. */
struct tav_byte_cursor tav_credentials_get_secret_access_key(const struct tav_credentials *credentials) {
    if (credentials == NULL || credentials->identity != TAV_CREDENTIALS_IDENTITY_ACCESS_KEY) {
        return (struct tav_byte_cursor){0};
    }
    return s_cursor_of(credentials->identity_data.access_key.secret_access_key);
}

/* Covers the session token that accompanies an access key or ECC identity. The token of a token
   identity is a different field, reached through tav_credentials_get_token. */
struct tav_byte_cursor tav_credentials_get_session_token(const struct tav_credentials *credentials) {
    if (credentials == NULL) {
        return (struct tav_byte_cursor){0};
    }
    switch (credentials->identity) {
        case TAV_CREDENTIALS_IDENTITY_ACCESS_KEY:
            return s_cursor_of(credentials->identity_data.access_key.session_token);
        case TAV_CREDENTIALS_IDENTITY_ECC:
            return s_cursor_of(credentials->identity_data.ecc.session_token);
        default:
            return (struct tav_byte_cursor){0};
    }
}

struct tav_byte_cursor tav_credentials_get_token(const struct tav_credentials *credentials) {
    if (credentials == NULL || credentials->identity != TAV_CREDENTIALS_IDENTITY_TOKEN) {
        return (struct tav_byte_cursor){0};
    }
    return s_cursor_of(credentials->identity_data.token.token);
}

/* NULL yields 0, which reads as long expired. Callers that treat a missing record differently have
   to test for NULL themselves. */
uint64_t tav_credentials_get_expiration_timepoint_seconds(const struct tav_credentials *credentials) {
    return credentials != NULL ? credentials->expiration_timepoint_seconds : 0;
}

/* The returned pointer is borrowed: no reference is added, so a caller that outlives the
   credentials must acquire the key pair. */
struct tav_ecc_key_pair *tav_credentials_get_ecc_key_pair(const struct tav_credentials *credentials) {
    if (credentials == NULL || credentials->identity != TAV_CREDENTIALS_IDENTITY_ECC) {
        return NULL;
    }
    return credentials->identity_data.ecc.ecc_key;
}

/* NULL is not anonymous; it means that there are no credentials at all. */
bool tav_credentials_is_anonymous(const struct tav_credentials *credentials) {
    return credentials != NULL && credentials->identity == TAV_CREDENTIALS_IDENTITY_ANONYMOUS;
}

/* Provider base. ---------------------------------------------------------------------------------- */

int tav_credentials_provider_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data) {
    /* Asking for credentials without a provider is a programming error, not a condition reported
       to the callback. */
    TAV_ASSERT(provider != NULL && provider->vtable->get_credentials != NULL);
    return provider->vtable->get_credentials(provider, callback, user_data);
}

/* Returns its argument, so a reference can be taken and stored in one expression; NULL passes
   through. */
struct tav_credentials_provider *tav_credentials_provider_acquire(struct tav_credentials_provider *provider) {
    if (provider != NULL) {
        __atomic_fetch_add(&provider->ref_count, 1, __ATOMIC_RELAXED);
    }
    return provider;
}

/* Drops one reference and runs the provider's own destroy function at zero. The result is NULL
   throughout, so a caller can assign it back to its pointer and not keep a stale one. */
struct tav_credentials_provider *tav_credentials_provider_release(struct tav_credentials_provider *provider) {
    if (provider != NULL && __atomic_sub_fetch(&provider->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        provider->vtable->destroy(provider);
    }
    return NULL;
}

void tav_credentials_provider_destroy(struct tav_credentials_provider *provider) {
    if (provider != NULL) {
        provider->vtable->destroy(provider);
    }
}

/* Fills the common fields and hands the creator the first reference. It leaves shutdown_options
   alone, so the memory must be zeroed beforehand or a later shutdown would call through garbage. */
void tav_credentials_provider_init_base(
    struct tav_credentials_provider *provider,
    struct tav_allocator *allocator,
    struct tav_credentials_provider_vtable *vtable,
    void *impl) {
    provider->allocator = allocator;
    provider->vtable = vtable;
    provider->impl = impl;
    provider->ref_count = 1;
}

/* Called from the destroy functions. It reads the callback from the provider itself, so it has to
   run before the provider's memory is released. */
void tav_credentials_provider_invoke_shutdown_callback(struct tav_credentials_provider *provider) {
    if (provider != NULL && provider->shutdown_options.shutdown_callback != NULL) {
        provider->shutdown_options.shutdown_callback(provider->shutdown_options.shutdown_user_data);
    }
}

/* Prepares a caller-allocated query that waits for an answer. It holds a provider reference, so
   the provider stays alive as long as the query is queued. */
void tav_credentials_query_init(
    struct tav_credentials_query *query,
    struct tav_credentials_provider *provider,
    tav_on_get_credentials_callback_fn *callback,
    void *user_data) {
    memset(&query->node, 0, sizeof(query->node));
    query->provider = provider;
    query->callback = callback;
    query->user_data = user_data;
    tav_credentials_provider_acquire(provider);
}

/* Gives back the provider reference, which may destroy the provider. The query's own memory
   remains the caller's to free. */
void tav_credentials_query_clean_up(struct tav_credentials_query *query) {
    if (query != NULL) {
        tav_credentials_provider_release(query->provider);
        /* With the pointer cleared, a second clean-up releases NULL and does nothing. */
        query->provider = NULL;
    }
}
