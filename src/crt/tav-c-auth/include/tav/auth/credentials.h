#ifndef TAV_AUTH_CREDENTIALS_H
#define TAV_AUTH_CREDENTIALS_H
/*
 * Credentials and credentials providers.
 *
 * Credentials are immutable after creation and shared by an atomic reference count (1 at creation, the
 * last release destroys them and zeroes every secret). A provider answers an asynchronous request for
 * credentials through a completion callback (credentials or none, error code, user data); the
 * credentials are lent for the duration of the call. get_credentials returns 0 when the request was
 * accepted (exactly one callback follows, possibly before the call returns) and -1 with an error raised
 * when it was not (no callback). Providers are reference counted atomically; the last release runs the
 * kind's destroy, which ends with the shutdown callback of the provider's options, exactly once.
 *
 * Thread safety: requests may come from any thread; callbacks run on the thread that completes the work.
 */
#include <tav/auth/auth.h>
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/intrusive_list.h>
#include <tav/common/string.h>

TAV_EXTERN_C_BEGIN

struct tav_credentials;
struct tav_credentials_provider;
struct tav_ecc_key_pair;
struct tav_client_bootstrap;
struct tav_tls_ctx;
struct tav_profile;
struct tav_profile_collection;
struct tav_json_value;
struct tav_credentials_provider_http_function_table;

typedef void(tav_on_get_credentials_callback_fn)(struct tav_credentials *credentials, int error_code, void *user_data);
typedef int(tav_credentials_provider_get_credentials_fn)(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data);
typedef void(tav_credentials_provider_destroy_fn)(struct tav_credentials_provider *provider);
typedef void(tav_credentials_provider_shutdown_completed_fn)(void *user_data);
/* Clock: 0 and the time in nanoseconds, or -1. */
typedef int(tav_io_clock_fn)(uint64_t *timestamp);

enum tav_credentials_identity_kind {
    TAV_CREDENTIALS_IDENTITY_ACCESS_KEY = 0,
    TAV_CREDENTIALS_IDENTITY_TOKEN = 1,
    TAV_CREDENTIALS_IDENTITY_ANONYMOUS = 2,
    TAV_CREDENTIALS_IDENTITY_ECC = 3,
};

struct tav_credentials_provider_vtable {
    /* Starts a request: 0 when the callback will run exactly once, -1 (error raised) when it will not. */
    tav_credentials_provider_get_credentials_fn *get_credentials;
    /* Frees the kind's resources; calls the shutdown callback once nothing of the provider runs. */
    tav_credentials_provider_destroy_fn *destroy;
};

struct tav_credentials_provider_shutdown_options {
    tav_credentials_provider_shutdown_completed_fn *shutdown_callback;
    void *shutdown_user_data;
};

struct tav_credentials_provider {
    struct tav_credentials_provider_vtable *vtable;
    struct tav_allocator *allocator;
    struct tav_credentials_provider_shutdown_options shutdown_options;
    void *impl;
    /* Changed only through atomic operations. */
    uint64_t ref_count;
};

/* A pending request of a provider that answers several requests with one piece of work. */
struct tav_credentials_query {
    struct tav_ilist_node node;
    struct tav_credentials_provider *provider;
    tav_on_get_credentials_callback_fn *callback;
    void *user_data;
};

enum tav_parse_credentials_expiration_format {
    TAV_PCEF_STRING_ISO_8601_DATE = 0,
    TAV_PCEF_NUMBER_UNIX_EPOCH = 1,
    TAV_PCEF_NUMBER_UNIX_EPOCH_MS = 2,
};

struct tav_credentials_json_parse_options {
    const char *access_key_id_name;
    const char *secret_access_key_name;
    const char *token_name;
    const char *expiration_name;
    const char *top_level_object_name;
    enum tav_parse_credentials_expiration_format expiration_format;
    bool token_required;
    bool expiration_required;
};

/* Credentials. ----------------------------------------------------------------------------------- */

/* Both key parts non-empty (else TAV_ERROR_INVALID_ARGUMENT); an empty session token means none.
 * Expiration in seconds since the epoch, UINT64_MAX for never. */
struct tav_credentials *tav_credentials_new(
    struct tav_allocator *allocator,
    struct tav_byte_cursor access_key_id_cursor,
    struct tav_byte_cursor secret_access_key_cursor,
    struct tav_byte_cursor session_token_cursor,
    uint64_t expiration_timepoint_seconds);
struct tav_credentials *tav_credentials_new_from_string(
    struct tav_allocator *allocator,
    const struct tav_string *access_key_id,
    const struct tav_string *secret_access_key,
    const struct tav_string *session_token,
    uint64_t expiration_timepoint_seconds);
struct tav_credentials *tav_credentials_new_anonymous(struct tav_allocator *allocator);
struct tav_credentials *tav_credentials_new_token(
    struct tav_allocator *allocator, struct tav_byte_cursor token, uint64_t expiration_timepoint_seconds);
/* Takes its own reference on the key pair. */
struct tav_credentials *tav_credentials_new_ecc(
    struct tav_allocator *allocator,
    struct tav_byte_cursor access_key_id,
    struct tav_ecc_key_pair *ecc_key,
    struct tav_byte_cursor session_token,
    uint64_t expiration_timepoint_in_seconds);
/* ECC credentials whose P-256 key pair is derived from the given access key pair. */
struct tav_credentials *tav_credentials_new_ecc_from_tav_credentials(
    struct tav_allocator *allocator, const struct tav_credentials *credentials);
/* Both accept none. */
void tav_credentials_acquire(const struct tav_credentials *credentials);
void tav_credentials_release(const struct tav_credentials *credentials);

struct tav_byte_cursor tav_credentials_get_access_key_id(const struct tav_credentials *credentials);
struct tav_byte_cursor tav_credentials_get_secret_access_key(const struct tav_credentials *credentials);
struct tav_byte_cursor tav_credentials_get_session_token(const struct tav_credentials *credentials);
struct tav_byte_cursor tav_credentials_get_token(const struct tav_credentials *credentials);
uint64_t tav_credentials_get_expiration_timepoint_seconds(const struct tav_credentials *credentials);
struct tav_ecc_key_pair *tav_credentials_get_ecc_key_pair(const struct tav_credentials *credentials);
bool tav_credentials_is_anonymous(const struct tav_credentials *credentials);

/* Provider interface. ----------------------------------------------------------------------------- */

int tav_credentials_provider_get_credentials(
    struct tav_credentials_provider *provider, tav_on_get_credentials_callback_fn callback, void *user_data);
struct tav_credentials_provider *tav_credentials_provider_acquire(struct tav_credentials_provider *provider);
/* Returns none. */
struct tav_credentials_provider *tav_credentials_provider_release(struct tav_credentials_provider *provider);
/* Runs destroy at once (construction failures). */
void tav_credentials_provider_destroy(struct tav_credentials_provider *provider);
void tav_credentials_provider_init_base(
    struct tav_credentials_provider *provider,
    struct tav_allocator *allocator,
    struct tav_credentials_provider_vtable *vtable,
    void *impl);
void tav_credentials_provider_invoke_shutdown_callback(struct tav_credentials_provider *provider);

void tav_credentials_query_init(
    struct tav_credentials_query *query,
    struct tav_credentials_provider *provider,
    tav_on_get_credentials_callback_fn *callback,
    void *user_data);
void tav_credentials_query_clean_up(struct tav_credentials_query *query);

/* Providers without network. ------------------------------------------------------------------------ */

struct tav_credentials_provider_static_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_byte_cursor access_key_id;
    struct tav_byte_cursor secret_access_key;
    struct tav_byte_cursor session_token;
};

struct tav_credentials_provider_environment_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
};

typedef int(tav_credentials_provider_delegate_get_credentials_fn)(
    void *delegate_user_data, tav_on_get_credentials_callback_fn callback, void *callback_user_data);

struct tav_credentials_provider_delegate_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    tav_credentials_provider_delegate_get_credentials_fn *get_credentials;
    void *delegate_user_data;
};

struct tav_credentials_provider_chain_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_credentials_provider **providers;
    size_t provider_count;
};

struct tav_credentials_provider_cached_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_credentials_provider *source;
    /* 0: no interval (only the credentials' expiration drives a refresh). */
    uint64_t refresh_time_in_milliseconds;
    tav_io_clock_fn *high_res_clock_fn;
    tav_io_clock_fn *system_clock_fn;
};

struct tav_credentials_provider *tav_credentials_provider_new_static(
    struct tav_allocator *allocator, const struct tav_credentials_provider_static_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_anonymous(
    struct tav_allocator *allocator, const struct tav_credentials_provider_shutdown_options *shutdown_options);
/* Reads "TAV_ACCESS_KEY_ID", "TAV_SECRET_ACCESS_KEY" and "TAV_SESSION_TOKEN" on every request. */
struct tav_credentials_provider *tav_credentials_provider_new_environment(
    struct tav_allocator *allocator, const struct tav_credentials_provider_environment_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_delegate(
    struct tav_allocator *allocator, const struct tav_credentials_provider_delegate_options *options);
/* Members asked in order until one yields credentials; none for zero members. */
struct tav_credentials_provider *tav_credentials_provider_new_chain(
    struct tav_allocator *allocator, const struct tav_credentials_provider_chain_options *options);
/* Serves the source's credentials until the refresh interval ends or 10 seconds before they expire,
 * whichever the credentials dictate; concurrent refreshes collapse into one source request. */
struct tav_credentials_provider *tav_credentials_provider_new_cached(
    struct tav_allocator *allocator, const struct tav_credentials_provider_cached_options *options);

/* Utilities. ---------------------------------------------------------------------------------------- */

/* Kind-0 credentials from a JSON object, or none with TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE. */
struct tav_credentials *tav_parse_credentials_from_tav_json_object(
    struct tav_allocator *allocator,
    const struct tav_json_value *document_root,
    const struct tav_credentials_json_parse_options *options);
struct tav_credentials *tav_parse_credentials_from_json_document(
    struct tav_allocator *allocator,
    struct tav_byte_cursor document,
    const struct tav_credentials_json_parse_options *options);
/* A retry error type (enum tav_retry_error_type of the I/O library). */
int tav_credentials_provider_compute_retry_error_type(int response_code, int error_code);
struct tav_profile_collection *tav_load_profile_collection_from_config_file(
    struct tav_allocator *allocator, struct tav_byte_cursor config_file_name_override);

/* Providers over HTTP and from the shared files. ------------------------------------------------------- */

struct tav_http_proxy_options;
struct tav_tls_connection_options;

enum tav_beacon_protocol_version {
    TAV_BEACON_PROTOCOL_V2 = 0,
    TAV_BEACON_PROTOCOL_V1 = 1,
};

/* Instance metadata: role name, then that role's credentials, through the instance-metadata client. */
struct tav_credentials_provider_beacon_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_client_bootstrap *bootstrap;
    enum tav_beacon_protocol_version beacon_protocol_version;
    bool beacon_v1_fallback_disabled;
    /* None: g_tav_credentials_provider_http_function_table. */
    const struct tav_credentials_provider_http_function_table *function_table;
};

/* Container credentials endpoint. An authorization token goes over plain HTTP only to a loopback or
 * link-local host. */
struct tav_credentials_provider_keel_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_client_bootstrap *bootstrap;
    struct tav_byte_cursor host;
    struct tav_byte_cursor path_and_query;
    struct tav_byte_cursor auth_token;
    /* None: plain HTTP. */
    struct tav_tls_ctx *tls_ctx;
    const struct tav_credentials_provider_http_function_table *function_table;
    /* 0: 443 with TLS, else 80. */
    uint16_t port;
};

struct tav_credentials_provider_x509_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_client_bootstrap *bootstrap;
    const struct tav_tls_connection_options *tls_connection_options;
    struct tav_byte_cursor thing_name;
    struct tav_byte_cursor role_alias;
    struct tav_byte_cursor endpoint;
    const struct tav_http_proxy_options *proxy_options;
    const struct tav_credentials_provider_http_function_table *function_table;
};

struct tav_credentials_provider_profile_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_byte_cursor profile_name_override;
    struct tav_byte_cursor config_file_name_override;
    struct tav_byte_cursor credentials_file_name_override;
    struct tav_profile_collection *profile_collection_cached;
    struct tav_client_bootstrap *bootstrap;
    struct tav_tls_ctx *tls_ctx;
    const struct tav_credentials_provider_http_function_table *function_table;
};

struct tav_credentials_provider_process_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_byte_cursor profile_to_use;
    struct tav_profile_collection *config_profile_collection_cached;
};

struct tav_credentials_provider_chain_default_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_client_bootstrap *bootstrap;
    struct tav_tls_ctx *tls_ctx;
    struct tav_profile_collection *profile_collection_cached;
    struct tav_byte_cursor profile_name_override;
    /* None: g_tav_credentials_provider_http_function_table; handed to every member over HTTP. */
    const struct tav_credentials_provider_http_function_table *function_table;
};

struct tav_credentials_provider_pylon_options {
    struct tav_client_bootstrap *bootstrap;
    struct tav_tls_ctx *tls_ctx;
    struct tav_credentials_provider *creds_provider;
    struct tav_byte_cursor role_locus;
    struct tav_byte_cursor session_name;
    /* Below 900: 900. */
    uint16_t duration_seconds;
    const struct tav_http_proxy_options *http_proxy_options;
    struct tav_credentials_provider_shutdown_options shutdown_options;
    const struct tav_credentials_provider_http_function_table *function_table;
    tav_io_clock_fn *system_clock_fn;
};

struct tav_credentials_provider_pylon_web_identity_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_client_bootstrap *bootstrap;
    struct tav_profile_collection *config_profile_collection_cached;
    struct tav_tls_ctx *tls_ctx;
    const struct tav_credentials_provider_http_function_table *function_table;
    struct tav_byte_cursor profile_name_override;
    struct tav_byte_cursor region;
    struct tav_byte_cursor role_locus;
    struct tav_byte_cursor role_session_name;
    struct tav_byte_cursor token_file_path;
};

struct tav_credentials_provider_wicket_login {
    struct tav_byte_cursor identity_provider_name;
    struct tav_byte_cursor identity_provider_token;
};

struct tav_credentials_provider_wicket_options {
    struct tav_credentials_provider_shutdown_options shutdown_options;
    struct tav_byte_cursor endpoint;
    struct tav_byte_cursor identity;
    const struct tav_credentials_provider_wicket_login *logins;
    size_t login_count;
    const struct tav_byte_cursor *custom_role_locus;
    struct tav_client_bootstrap *bootstrap;
    struct tav_tls_ctx *tls_ctx;
    const struct tav_http_proxy_options *http_proxy_options;
    const struct tav_credentials_provider_http_function_table *function_table;
};

struct tav_credentials_provider *tav_credentials_provider_new_beacon(
    struct tav_allocator *allocator, const struct tav_credentials_provider_beacon_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_keel(
    struct tav_allocator *allocator, const struct tav_credentials_provider_keel_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_x509(
    struct tav_allocator *allocator, const struct tav_credentials_provider_x509_options *options);
/* Keys of a profile, or a token-service provider when the profile names a role. */
struct tav_credentials_provider *tav_credentials_provider_new_profile(
    struct tav_allocator *allocator, const struct tav_credentials_provider_profile_options *options);
/* Runs the profile's "credential_process" command (standard output only) on every request. */
struct tav_credentials_provider *tav_credentials_provider_new_process(
    struct tav_allocator *allocator, const struct tav_credentials_provider_process_options *options);
/* Environment, profile, web identity, process, then container or instance metadata, cached. */
struct tav_credentials_provider *tav_credentials_provider_new_chain_default(
    struct tav_allocator *allocator, const struct tav_credentials_provider_chain_default_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_pylon(
    struct tav_allocator *allocator, const struct tav_credentials_provider_pylon_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_pylon_web_identity(
    struct tav_allocator *allocator, const struct tav_credentials_provider_pylon_web_identity_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_wicket(
    struct tav_allocator *allocator, const struct tav_credentials_provider_wicket_options *options);
struct tav_credentials_provider *tav_credentials_provider_new_wicket_caching(
    struct tav_allocator *allocator, const struct tav_credentials_provider_wicket_options *options);

/* Never-expiring credentials from the profile's "tav_access_key_id", "tav_secret_access_key" and
 * "tav_session_token", or none (no error) without the first two. */
struct tav_credentials *
tav_credentials_new_from_profile(struct tav_allocator *allocator, const struct tav_profile *profile);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_CREDENTIALS_H */
