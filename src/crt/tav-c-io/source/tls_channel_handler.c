/*
 * Gathers TLS settings, tracks the timing of a handshake and installs the handlers around it.
 * Context options own copies of certificates, keys and names; connection options hold a counted
 * reference to a context plus their own strings; the client set-up passes them to a new handler in
 * the channel. Shared handler state follows the handshake through its status field, which also
 * decides whether the timeout task may shut the channel down. Once a protocol is negotiated, the
 * ALPN handler replaces its own slot with one for the handler its callback returns. Options must
 * be initialised before their setters run.
 */
#include <tav/io/tls_channel_handler.h>

#include <tav/common/clock.h>
#include <tav/common/file.h>
#include <tav/io/pem.h>

#include <string.h>

/* Ten seconds, applied by tav_tls_connection_options_init_from_ctx; a timeout_ms of 0 turns the
   timeout off. */
#define TLS_DEFAULT_TIMEOUT_MS 10000

/* ---- context options ---- */

void tav_tls_ctx_options_init_default_client(struct tav_tls_ctx_options *options, struct tav_allocator *allocator) {
    /* Overwrites options without freeing anything, so use it on fresh or cleaned-up options only.
       The zeroing matters: unset buffers must have a NULL allocator for
       tav_tls_options_buf_is_set, and cleanup must not meet stray pointers. Peer verification
       starts on; the server variants switch it off afterwards. */
    memset(options, 0, sizeof(*options));
    options->allocator = allocator;
    options->minimum_tls_version = TAV_IO_TLS_VER_SYS_DEFAULTS;
    options->cipher_pref = TAV_IO_TLS_CIPHER_SYSTEM_DEFAULT;
    options->verify_peer = true;
    options->max_fragment_size = g_tav_channel_max_fragment_size;
}

/* Frees everything the options own. The private key, the PKCS#12 bundle and its password go
   through the secure variant, which wipes memory before freeing it; a certificate is public and
   does not need that. */
void tav_tls_ctx_options_clean_up(struct tav_tls_ctx_options *options) {
    tav_byte_buf_clean_up(&options->ca_file);
    tav_string_destroy(options->ca_path);
    tav_byte_buf_clean_up(&options->certificate);
    tav_byte_buf_clean_up_secure(&options->private_key);
    tav_byte_buf_clean_up_secure(&options->pkcs12);
    tav_byte_buf_clean_up_secure(&options->pkcs12_password);
    tav_string_destroy(options->keychain_path);
    tav_string_destroy(options->alpn_list);
    tav_custom_key_op_handler_release(options->custom_key_op_handler);
    /* Leaves no dangling pointers, so a caller who cleans up again after a failed init finds only
       zeroes. */
    memset(options, 0, sizeof(*options));
}

/* A non-NULL allocator marks a buffer that owns memory, so the answer is meaningful only for
   buffers that were zeroed or initialised. */
bool tav_tls_options_buf_is_set(const struct tav_byte_buf *buf) {
    return buf->allocator != NULL;
}

/* Copies src into dest and lets tav_sanitize_pem work on the copy, so the caller's bytes are left
   alone. On failure dest is released here and the error raised again; secure picks the wiping
   cleanup for private keys. */
static int s_copy_and_sanitize(
    struct tav_byte_buf *dest,
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *src,
    bool secure,
    const char *error_text) {
    if (tav_byte_buf_init_copy_from_cursor(dest, allocator, *src)) {
        return TAV_OP_ERR;
    }
    if (tav_sanitize_pem(dest, allocator)) {
        TAV_LOGF_ERROR(TAV_LS_IO_TLS, "%s", error_text);
        int err = tav_last_error();
        if (secure) {
            tav_byte_buf_clean_up_secure(dest);
        } else {
            tav_byte_buf_clean_up(dest);
        }
        return tav_raise_error(err);
    }
    return TAV_OP_SUCCESS;
}

static const char *s_invalid_certificate = "static: Invalid certificate. File must contain PEM encoded data";
static const char *s_invalid_key = "static: Invalid private key. File must contain PEM encoded data";

/* The || stops at the first failure, so a bad certificate means the key is never copied. Either
   failure cleans the whole options struct, leaving it zeroed, and reports the original error. On
   success the options own both copies and the caller may discard the inputs. */
int tav_tls_ctx_options_init_client_mtls(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *cert,
    const struct tav_byte_cursor *pkey) {
    tav_tls_ctx_options_init_default_client(options, allocator);
    if (s_copy_and_sanitize(&options->certificate, allocator, cert, false, s_invalid_certificate) ||
        s_copy_and_sanitize(&options->private_key, allocator, pkey, true, s_invalid_key)) {
        int err = tav_last_error();
        tav_tls_ctx_options_clean_up(options);
        return tav_raise_error(err);
    }
    return TAV_OP_SUCCESS;
}

/* Loads both files into temporary buffers, then takes the same copy-and-sanitise path as the
   in-memory variant. The temporaries are freed on success and failure alike, the key's with wiping
   because it is a second plain copy of the private key. */
int tav_tls_ctx_options_init_client_mtls_from_path(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const char *cert_path,
    const char *pkey_path) {
    tav_tls_ctx_options_init_default_client(options, allocator);
    struct tav_byte_buf cert_buf;
    struct tav_byte_buf key_buf;
    /* Zeroed first because the error path cleans both buffers, even when the first load fails and
       key_buf was never filled. */
    memset(&cert_buf, 0, sizeof(cert_buf));
    memset(&key_buf, 0, sizeof(key_buf));
    if (tav_byte_buf_init_from_file(&cert_buf, allocator, cert_path)) {
        goto error;
    }
    if (tav_byte_buf_init_from_file(&key_buf, allocator, pkey_path)) {
        goto error;
    }
    struct tav_byte_cursor cert = tav_byte_cursor_from_buf(&cert_buf);
    struct tav_byte_cursor key = tav_byte_cursor_from_buf(&key_buf);
    if (s_copy_and_sanitize(&options->certificate, allocator, &cert, false, s_invalid_certificate) ||
        s_copy_and_sanitize(&options->private_key, allocator, &key, true, s_invalid_key)) {
        goto error;
    }
    tav_byte_buf_clean_up(&cert_buf);
    tav_byte_buf_clean_up_secure(&key_buf);
    return TAV_OP_SUCCESS;
/* The empty statement is needed because C before C23 does not allow a declaration directly after a
   label. */
error:;
    int err = tav_last_error();
    tav_byte_buf_clean_up(&cert_buf);
    tav_byte_buf_clean_up_secure(&key_buf);
    tav_tls_ctx_options_clean_up(options);
    return tav_raise_error(err);
}

/* Builds on the client initialiser, which sets verify_peer to true, so the override has to come
   after it. To verify clients, call tav_tls_ctx_options_set_verify_peer once this has returned. */
int tav_tls_ctx_options_init_default_server(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_byte_cursor *cert,
    struct tav_byte_cursor *pkey) {
    if (tav_tls_ctx_options_init_client_mtls(options, allocator, cert, pkey)) {
        /* Nothing to free here: the failed initialiser has already cleaned the options. */
        return TAV_OP_ERR;
    }
    options->verify_peer = false;
    return TAV_OP_SUCCESS;
}

int tav_tls_ctx_options_init_default_server_from_path(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const char *cert_path,
    const char *pkey_path) {
    if (tav_tls_ctx_options_init_client_mtls_from_path(options, allocator, cert_path, pkey_path)) {
        return TAV_OP_ERR;
    }
    options->verify_peer = false;
    return TAV_OP_SUCCESS;
}

/* Copies bundle and password as raw bytes with no PEM step, since PKCS#12 is a binary format. If
   the password copy fails, the bundle already stored is released with the rest of the options. */
int tav_tls_ctx_options_init_client_mtls_pkcs12(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_byte_cursor *pkcs12,
    struct tav_byte_cursor *pkcs_password) {
    tav_tls_ctx_options_init_default_client(options, allocator);
    if (tav_byte_buf_init_copy_from_cursor(&options->pkcs12, allocator, *pkcs12)) {
        goto error;
    }
    if (tav_byte_buf_init_copy_from_cursor(&options->pkcs12_password, allocator, *pkcs_password)) {
        goto error;
    }
    return TAV_OP_SUCCESS;
error:;
    int err = tav_last_error();
    tav_tls_ctx_options_clean_up(options);
    return tav_raise_error(err);
}

int tav_tls_ctx_options_init_client_mtls_pkcs12_from_path(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const char *pkcs12_path,
    const struct tav_byte_cursor *pkcs_password) {
    tav_tls_ctx_options_init_default_client(options, allocator);
    /* Reads straight into the options, so unlike the PEM path there is no temporary to wipe. */
    if (tav_byte_buf_init_from_file(&options->pkcs12, allocator, pkcs12_path)) {
        goto error;
    }
    if (tav_byte_buf_init_copy_from_cursor(&options->pkcs12_password, allocator, *pkcs_password)) {
        goto error;
    }
    return TAV_OP_SUCCESS;
error:;
    int err = tav_last_error();
    tav_tls_ctx_options_clean_up(options);
    return tav_raise_error(err);
}

int tav_tls_ctx_options_init_server_pkcs12(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_byte_cursor *pkcs12,
    struct tav_byte_cursor *pkcs_password) {
    if (tav_tls_ctx_options_init_client_mtls_pkcs12(options, allocator, pkcs12, pkcs_password)) {
        return TAV_OP_ERR;
    }
    options->verify_peer = false;
    return TAV_OP_SUCCESS;
}

/* As with the PEM server variants, verify_peer changes only after success; on failure the options
   come back already cleaned. */
int tav_tls_ctx_options_init_server_pkcs12_from_path(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const char *pkcs12_path,
    struct tav_byte_cursor *pkcs_password) {
    if (tav_tls_ctx_options_init_client_mtls_pkcs12_from_path(options, allocator, pkcs12_path, pkcs_password)) {
        return TAV_OP_ERR;
    }
    options->verify_peer = false;
    return TAV_OP_SUCCESS;
}

/* Always fails. The options are zeroed first, so a caller that cleans up after the error does not
   act on uninitialised pointers. The handler passed in is not acquired and stays the caller's. */
int tav_tls_ctx_options_init_client_mtls_with_custom_key_operations(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_custom_key_op_handler *custom,
    struct tav_byte_cursor *cert_file_contents) {
    (void)allocator;
    (void)custom;
    (void)cert_file_contents;
    memset(options, 0, sizeof(*options));
    TAV_LOGF_ERROR(
        TAV_LS_IO_TLS, "static: This platform does not currently support TLS with custom private key operations.");
    return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
}

/* Also zeroes and fails, but with the platform error instead of TAV_ERROR_UNIMPLEMENTED, which
   matters to callers that test the code. */
int tav_tls_ctx_options_init_client_mtls_with_pkcs11(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const struct tav_tls_ctx_pkcs11_options *pkcs11_options) {
    (void)allocator;
    (void)pkcs11_options;
    memset(options, 0, sizeof(*options));
    TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: This platform does not currently support TLS with PKCS#11.");
    return tav_raise_error(TAV_ERROR_PLATFORM_NOT_SUPPORTED);
}

int tav_tls_ctx_options_init_client_mtls_from_system_path(
    struct tav_tls_ctx_options *options, struct tav_allocator *allocator, const char *cert_reg_path) {
    (void)allocator;
    (void)cert_reg_path;
    memset(options, 0, sizeof(*options));
    TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: System certificate path can only be set on Windows.");
    return tav_raise_error(TAV_ERROR_PLATFORM_NOT_SUPPORTED);
}

int tav_tls_ctx_options_init_default_server_from_system_path(
    struct tav_tls_ctx_options *options, struct tav_allocator *allocator, const char *cert_reg_path) {
    (void)allocator;
    (void)cert_reg_path;
    memset(options, 0, sizeof(*options));
    TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: System certificate path can only be set on Windows.");
    return tav_raise_error(TAV_ERROR_PLATFORM_NOT_SUPPORTED);
}

/* Copies before destroying the old value, so a failed allocation leaves the previous path in
   place. A repeated call replaces the path, unlike the trust store functions, which refuse a
   second value. */
int tav_tls_ctx_options_set_keychain_path(
    struct tav_tls_ctx_options *options, struct tav_byte_cursor *keychain_path_cursor) {
    TAV_LOGF_WARN(TAV_LS_IO_TLS, "static: Keychain path is deprecated.");
    struct tav_string *path = tav_string_new_from_cursor(options->allocator, keychain_path_cursor);
    if (path == NULL) {
        return TAV_OP_ERR;
    }
    tav_string_destroy(options->keychain_path);
    options->keychain_path = path;
    return TAV_OP_SUCCESS;
}

/* Needs the allocator stored by the initialiser. Making the new copy before freeing the old one
   also keeps the call correct when alpn_list points into the current string. */
int tav_tls_ctx_options_set_alpn_list(struct tav_tls_ctx_options *options, const char *alpn_list) {
    struct tav_string *list = tav_string_new_from_c_str(options->allocator, alpn_list);
    if (list == NULL) {
        return TAV_OP_ERR;
    }
    tav_string_destroy(options->alpn_list);
    options->alpn_list = list;
    return TAV_OP_SUCCESS;
}

void tav_tls_ctx_options_set_verify_peer(struct tav_tls_ctx_options *options, bool verify_peer) {
    options->verify_peer = verify_peer;
}

void tav_tls_ctx_options_set_minimum_tls_version(
    struct tav_tls_ctx_options *options, enum tav_tls_versions minimum_tls_version) {
    options->minimum_tls_version = minimum_tls_version;
}

void tav_tls_ctx_options_set_tls_cipher_preference(
    struct tav_tls_ctx_options *options, enum tav_tls_cipher_pref cipher_pref) {
    options->cipher_pref = cipher_pref;
}

/* Stores the bare pointer; tav_tls_ctx_options_clean_up forgets it without freeing, so the caller
   keeps ownership. */
void tav_tls_ctx_options_set_extension_data(struct tav_tls_ctx_options *options, void *extension_data) {
    options->ctx_options_extension = extension_data;
}

/* Accepts a CA bundle once: while one is held, a second is refused instead of replacing it, and
   the first stays in force. */
int tav_tls_ctx_options_override_default_trust_store(
    struct tav_tls_ctx_options *options, const struct tav_byte_cursor *ca_file) {
    if (tav_tls_options_buf_is_set(&options->ca_file)) {
        TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: cannot override trust store multiple times");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    if (tav_byte_buf_init_copy_from_cursor(&options->ca_file, options->allocator, *ca_file)) {
        return TAV_OP_ERR;
    }
    if (tav_sanitize_pem(&options->ca_file, options->allocator)) {
        TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: Invalid CA file. File must contain PEM encoded data");
        int err = tav_last_error();
        tav_byte_buf_clean_up_secure(&options->ca_file);
        return tav_raise_error(err);
    }
    return TAV_OP_SUCCESS;
}

/* Takes a CA path, a CA file or both. The two are tracked apart, so a path in one call and a file
   in the next are both accepted, while a second value for either is refused. Passing NULL for both
   succeeds and changes nothing. */
int tav_tls_ctx_options_override_default_trust_store_from_path(
    struct tav_tls_ctx_options *options, const char *ca_path, const char *ca_file) {
    if ((ca_path != NULL && options->ca_path != NULL) ||
        (ca_file != NULL && tav_tls_options_buf_is_set(&options->ca_file))) {
        TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: cannot override trust store multiple times");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* Results are built in locals and stored only once everything has succeeded, so a bad CA file
       never leaves the options with just the new path. */
    struct tav_string *path = NULL;
    struct tav_byte_buf file;
    memset(&file, 0, sizeof(file));
    if (ca_path != NULL) {
        path = tav_string_new_from_c_str(options->allocator, ca_path);
        if (path == NULL) {
            return TAV_OP_ERR;
        }
    }
    if (ca_file != NULL) {
        if (tav_byte_buf_init_from_file(&file, options->allocator, ca_file)) {
            tav_string_destroy(path);
            return TAV_OP_ERR;
        }
        if (tav_sanitize_pem(&file, options->allocator)) {
            TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: Invalid CA file. File must contain PEM encoded data");
            int err = tav_last_error();
            tav_byte_buf_clean_up_secure(&file);
            tav_string_destroy(path);
            return tav_raise_error(err);
        }
    }
    if (path != NULL) {
        options->ca_path = path;
    }
    if (ca_file != NULL) {
        /* The struct copy moves ownership: the memory now belongs to the options, so the local
           must not be cleaned up. */
        options->ca_file = file;
    }
    return TAV_OP_SUCCESS;
}

/* ---- contexts ---- */

struct tav_tls_ctx *tav_tls_ctx_acquire(struct tav_tls_ctx *ctx) {
    if (ctx != NULL) {
        tav_ref_count_acquire(&ctx->ref_count);
    }
    return ctx;
}

void tav_tls_ctx_release(struct tav_tls_ctx *ctx) {
    if (ctx != NULL) {
        tav_ref_count_release(&ctx->ref_count);
    }
}

/* ---- connection options ---- */

void tav_tls_connection_options_init_from_ctx(
    struct tav_tls_connection_options *conn_options, struct tav_tls_ctx *ctx) {
    /* Overwrites without releasing, so options already in use need
       tav_tls_connection_options_clean_up first. They take their own reference, so the caller may
       release ctx straight afterwards. */
    memset(conn_options, 0, sizeof(*conn_options));
    conn_options->ctx = tav_tls_ctx_acquire(ctx);
    conn_options->timeout_ms = TLS_DEFAULT_TIMEOUT_MS;
}

/* Duplicates the strings and shares the context through a new reference; callbacks and user_data
   are copied as they are. The target must be zeroed or initialised, since its old contents are
   released first, and must not be the same object as from, which that cleanup would wipe. On
   failure the target ends up zeroed. */
int tav_tls_connection_options_copy(
    struct tav_tls_connection_options *to, const struct tav_tls_connection_options *from) {
    tav_tls_connection_options_clean_up(to);
    *to = *from;
    /* After the struct copy these still point at from's strings. Clearing them keeps the error
       path from freeing memory that from owns. */
    to->alpn_list = NULL;
    to->server_name = NULL;
    /* Taken before a string copy can fail, so the cleanup on error releases a reference that the
       target really holds. */
    to->ctx = tav_tls_ctx_acquire(from->ctx);
    if (from->alpn_list != NULL) {
        to->alpn_list = tav_string_new_from_string(from->alpn_list->allocator, from->alpn_list);
        if (to->alpn_list == NULL) {
            goto error;
        }
    }
    if (from->server_name != NULL) {
        to->server_name = tav_string_new_from_string(from->server_name->allocator, from->server_name);
        if (to->server_name == NULL) {
            goto error;
        }
    }
    return TAV_OP_SUCCESS;
error:
    tav_tls_connection_options_clean_up(to);
    return TAV_OP_ERR;
}

void tav_tls_connection_options_clean_up(struct tav_tls_connection_options *connection_options) {
    tav_tls_ctx_release(connection_options->ctx);
    tav_string_destroy(connection_options->alpn_list);
    tav_string_destroy(connection_options->server_name);
    memset(connection_options, 0, sizeof(*connection_options));
}

/* Replaces all four values together, so passing NULL for one clears what was set before. */
void tav_tls_connection_options_set_callbacks(
    struct tav_tls_connection_options *conn_options,
    tav_tls_on_negotiation_result_fn *on_negotiation_result,
    tav_tls_on_data_read_fn *on_data_read,
    tav_tls_on_error_fn *on_error,
    void *user_data) {
    conn_options->on_negotiation_result = on_negotiation_result;
    conn_options->on_data_read = on_data_read;
    conn_options->on_error = on_error;
    conn_options->user_data = user_data;
}

/* Connection options store no allocator, so it comes as a parameter;
   tav_tls_connection_options_copy later takes it from the string itself. */
int tav_tls_connection_options_set_server_name(
    struct tav_tls_connection_options *conn_options,
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *server_name) {
    struct tav_string *name = tav_string_new_from_cursor(allocator, server_name);
    if (name == NULL) {
        return TAV_OP_ERR;
    }
    tav_string_destroy(conn_options->server_name);
    conn_options->server_name = name;
    return TAV_OP_SUCCESS;
}

int tav_tls_connection_options_set_alpn_list(
    struct tav_tls_connection_options *conn_options, struct tav_allocator *allocator, const char *alpn_list) {
    struct tav_string *list = tav_string_new_from_c_str(allocator, alpn_list);
    if (list == NULL) {
        return TAV_OP_ERR;
    }
    tav_string_destroy(conn_options->alpn_list);
    conn_options->alpn_list = list;
    return TAV_OP_SUCCESS;
}

/* ---- shared handler state ---- */

static void s_tls_timeout_task_fn(struct tav_channel_task *channel_task, void *arg, enum tav_task_status status) {
    (void)channel_task;
    /* Any other status means the task is being cancelled, not run on time, so arg is not read. */
    if (status != TAV_TASK_STATUS_RUN_READY) {
        return;
    }
    struct tav_tls_channel_handler_shared *shared = arg;
    /* Completion does not cancel this task, so it can fire after the handshake has ended. With a
       10 s timeout and completion at 2 s, the status at 10 s is SUCCESS or FAILURE and nothing
       happens; if it is still ONGOING, the channel is shut down. */
    if (shared->stats.handshake_status != TAV_TLS_NEGOTIATION_STATUS_ONGOING) {
        return;
    }
    tav_channel_shutdown(shared->handler->slot->channel, TAV_IO_TLS_NEGOTIATION_TIMEOUT);
}

/* The timeout task keeps a pointer to the shared state, so the struct must stay at the same
   address for as long as the task can run. The handler's slot is not read yet, but must be set
   before negotiation is driven. */
void tav_tls_channel_handler_shared_init(
    struct tav_tls_channel_handler_shared *tls_handler_shared,
    struct tav_channel_handler *handler,
    struct tav_tls_connection_options *options) {
    tls_handler_shared->handler = handler;
    tls_handler_shared->tls_timeout_ms = options->timeout_ms;
    tav_crt_statistics_tls_init(&tls_handler_shared->stats);
    tav_channel_task_init(&tls_handler_shared->timeout_task, s_tls_timeout_task_fn, tls_handler_shared, "tls_timeout");
}

void tav_tls_channel_handler_shared_clean_up(struct tav_tls_channel_handler_shared *tls_handler_shared) {
    (void)tls_handler_shared;
}

/* Only the first call acts, since it moves the status away from NONE. Handlers can therefore call
   this on each negotiation step without resetting the start time or scheduling the task twice. */
void tav_on_drive_tls_negotiation(struct tav_tls_channel_handler_shared *tls_handler_shared) {
    if (tls_handler_shared->stats.handshake_status != TAV_TLS_NEGOTIATION_STATUS_NONE) {
        return;
    }
    tls_handler_shared->stats.handshake_status = TAV_TLS_NEGOTIATION_STATUS_ONGOING;
    struct tav_channel *channel = tls_handler_shared->handler->slot->channel;
    uint64_t now = 0;
    tav_channel_current_clock_time(channel, &now);
    tls_handler_shared->stats.handshake_start_ns = now;
    if (tls_handler_shared->tls_timeout_ms > 0) {
        /* The default of 10000 ms becomes 10,000,000,000 ns, added to now because the task is
           scheduled for an absolute time on the channel's clock. */
        uint64_t timeout_ns =
            tav_timestamp_convert(tls_handler_shared->tls_timeout_ms, TAV_TIMESTAMP_MILLIS, TAV_TIMESTAMP_NANOS, NULL);
        tav_channel_schedule_task_future(channel, &tls_handler_shared->timeout_task, now + timeout_ns);
    }
}

/* Sets the status that makes a pending timeout task return early. Zero means success and any other
   code failure; the code itself is not kept. End minus start gives the handshake's duration, as
   both come from the channel's clock. */
void tav_on_tls_negotiation_completed(struct tav_tls_channel_handler_shared *tls_handler_shared, int error_code) {
    tls_handler_shared->stats.handshake_status =
        error_code == 0 ? TAV_TLS_NEGOTIATION_STATUS_SUCCESS : TAV_TLS_NEGOTIATION_STATUS_FAILURE;
    uint64_t now = 0;
    tav_channel_current_clock_time(tls_handler_shared->handler->slot->channel, &now);
    tls_handler_shared->stats.handshake_end_ns = now;
}

/* ---- client TLS set-up ---- */

int tav_channel_setup_client_tls(
    struct tav_channel_slot *right_of_slot, struct tav_tls_connection_options *tls_options) {
    /* This slot supplies both the channel and the allocator, so a NULL aborts before anything is
       read from it. */
    if (right_of_slot == NULL) {
        tav_fatal_assert("right_of_slot != NULL", __FILE__, __LINE__);
    }
    struct tav_channel *channel = right_of_slot->channel;
    struct tav_allocator *allocator = right_of_slot->alloc;
    struct tav_channel_slot *tls_slot = tav_channel_slot_new(channel);
    if (tls_slot == NULL) {
        return TAV_OP_ERR;
    }
    /* Made before the slot is linked to its neighbour, so a failure here only has to free the
       slot. */
    struct tav_channel_handler *tls_handler = tav_tls_client_handler_new(allocator, tls_options, tls_slot);
    if (tls_handler == NULL) {
        tav_mem_release(allocator, tls_slot);
        return TAV_OP_ERR;
    }
    tav_channel_slot_insert_right(right_of_slot, tls_slot);
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL,
        "id=%p: Setting up client TLS with handler %p on slot %p",
        (void *)channel,
        (void *)tls_handler,
        (void *)tls_slot);
    if (tav_channel_slot_set_handler(tls_slot, tls_handler)) {
        return TAV_OP_ERR;
    }
    /* Comes last because negotiation exchanges messages with neighbouring slots, which needs the
       handler attached to a slot that is already linked. */
    return tav_tls_client_handler_start_negotiation(tls_handler);
}

/* ---- ALPN handler ---- */

struct alpn_handler {
    /* Gets the new slot, the negotiated protocol and user_data, and returns the handler to
       install; NULL means the protocol is not handled. */
    tav_tls_on_protocol_negotiated on_protocol_negotiated;
    void *user_data;
};

/* Handles one message, then swaps itself out of the channel. A message with another tag is an
   error, because nothing has yet been installed that could interpret application data. The error
   returns leave the message unreleased. */
static int s_alpn_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    if (message->message_tag != TAV_TLS_NEGOTIATED_PROTOCOL_MESSAGE) {
        return tav_raise_error(TAV_IO_MISSING_ALPN_MESSAGE);
    }
    struct alpn_handler *alpn_handler = handler->impl;
    /* The payload is a struct tav_byte_buf object, not the protocol's text, so the sender must
       place that struct in the message buffer. */
    struct tav_byte_buf *protocol = (struct tav_byte_buf *)message->message_data.buffer;
    struct tav_channel_slot *new_slot = tav_channel_slot_new(slot->channel);
    if (new_slot == NULL) {
        return TAV_OP_ERR;
    }
    struct tav_channel_handler *new_handler =
        alpn_handler->on_protocol_negotiated(new_slot, protocol, alpn_handler->user_data);
    if (new_handler == NULL) {
        tav_mem_release(handler->alloc, new_slot);
        return tav_raise_error(TAV_IO_UNHANDLED_ALPN_PROTOCOL_MESSAGE);
    }
    /* The protocol record lives in the message: release it only after the callback. */
    tav_mem_release(message->allocator, message);
    /* Neither the old slot nor this handler is used after the replacement, which may dispose of
       both. */
    tav_channel_slot_replace(slot, new_slot);
    tav_channel_slot_set_handler(new_slot, new_handler);
    return TAV_OP_SUCCESS;
}

/* The handler has no pending work of its own, so it reports completion at once and passes the
   direction and error on unchanged. */
static int s_alpn_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool abort_immediately) {
    (void)handler;
    return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, abort_immediately);
}

/* Room for exactly one negotiated-protocol message, matching the cast in
   s_alpn_process_read_message. */
static size_t s_alpn_get_current_window_size(struct tav_channel_handler *handler) {
    (void)handler;
    return sizeof(struct tav_byte_buf);
}

static size_t s_alpn_message_overhead(struct tav_channel_handler *handler) {
    (void)handler;
    return 0;
}

/* The impl goes first because it is reached through handler. user_data is not freed, as it belongs
   to whoever created the handler. */
static void s_alpn_destroy(struct tav_channel_handler *handler) {
    struct alpn_handler *alpn_handler = handler->impl;
    tav_mem_release(handler->alloc, alpn_handler);
    tav_mem_release(handler->alloc, handler);
}

/* The NULL entries mean this handler offers no write or window-update callback; its work is a
   single read. */
static struct tav_channel_handler_vtable s_alpn_handler_vtable = {
    .initial_window_size = s_alpn_get_current_window_size,
    .increment_read_window = NULL,
    .shutdown = s_alpn_shutdown,
    .process_write_message = NULL,
    .process_read_message = s_alpn_process_read_message,
    .destroy = s_alpn_destroy,
    .message_overhead = s_alpn_message_overhead,
};

/* Makes two allocations and frees the first if the second fails. user_data is borrowed and must
   stay valid until the protocol callback has run. */
struct tav_channel_handler *tav_tls_alpn_handler_new(
    struct tav_allocator *allocator, tav_tls_on_protocol_negotiated on_protocol_negotiated, void *user_data) {
    struct tav_channel_handler *channel_handler = tav_mem_calloc(allocator, 1, sizeof(struct tav_channel_handler));
    if (channel_handler == NULL) {
        return NULL;
    }
    struct alpn_handler *alpn_handler = tav_mem_calloc(allocator, 1, sizeof(struct alpn_handler));
    if (alpn_handler == NULL) {
        tav_mem_release(allocator, channel_handler);
        return NULL;
    }
    alpn_handler->on_protocol_negotiated = on_protocol_negotiated;
    alpn_handler->user_data = user_data;
    channel_handler->impl = alpn_handler;
    channel_handler->alloc = allocator;
    channel_handler->vtable = &s_alpn_handler_vtable;
    return channel_handler;
}

/* ---- custom key operations ---- */

struct tav_custom_key_op_handler *tav_custom_key_op_handler_acquire(struct tav_custom_key_op_handler *key_op_handler) {
    if (key_op_handler != NULL) {
        tav_ref_count_acquire(&key_op_handler->ref_count);
    }
    return key_op_handler;
}

/* Accepts NULL because the context options cleanup calls it even when no handler was set; the NULL
   result lets a caller clear its pointer in the same statement. */
struct tav_custom_key_op_handler *tav_custom_key_op_handler_release(struct tav_custom_key_op_handler *key_op_handler) {
    if (key_op_handler != NULL) {
        tav_ref_count_release(&key_op_handler->ref_count);
    }
    return NULL;
}

/* Both the handler and its on_key_operation entry must be set, since the call goes straight
   through them. */
void tav_custom_key_op_handler_perform_operation(
    struct tav_custom_key_op_handler *key_op_handler, struct tav_tls_key_operation *operation) {
    key_op_handler->vtable->on_key_operation(key_op_handler, operation);
}

void tav_tls_key_operation_complete(struct tav_tls_key_operation *operation, struct tav_byte_cursor output) {
    (void)operation;
    (void)output;
}

void tav_tls_key_operation_complete_with_error(struct tav_tls_key_operation *operation, int error_code) {
    (void)operation;
    (void)error_code;
}

/* The cursor is empty whatever the operation, so callers must accept a NULL pointer with length 0. */
struct tav_byte_cursor tav_tls_key_operation_get_input(const struct tav_tls_key_operation *operation) {
    (void)operation;
    struct tav_byte_cursor empty = {0};
    return empty;
}

/* The value returned is one that tav_tls_key_operation_type_str prints as its fallback text. */
enum tav_tls_key_operation_type tav_tls_key_operation_get_type(const struct tav_tls_key_operation *operation) {
    (void)operation;
    return TAV_TLS_KEY_OPERATION_UNKNOWN;
}

enum tav_tls_signature_algorithm
tav_tls_key_operation_get_signature_algorithm(const struct tav_tls_key_operation *operation) {
    (void)operation;
    return TAV_TLS_SIGNATURE_UNKNOWN;
}

enum tav_tls_hash_algorithm tav_tls_key_operation_get_digest_algorithm(const struct tav_tls_key_operation *operation) {
    (void)operation;
    return TAV_TLS_HASH_UNKNOWN;
}

/* Returns string literals, which must not be freed. An unlisted value gives a printable fallback
   and never NULL, so the result can go straight into a log format. */
const char *tav_tls_hash_algorithm_str(enum tav_tls_hash_algorithm hash) {
    switch (hash) {
        case TAV_TLS_HASH_SHA1:
            return "SHA1";
        case TAV_TLS_HASH_SHA224:
            return "SHA224";
        case TAV_TLS_HASH_SHA256:
            return "SHA256";
        case TAV_TLS_HASH_SHA384:
            return "SHA384";
        case TAV_TLS_HASH_SHA512:
            return "SHA512";
        default:
            return "<UNKNOWN HASH ALGORITHM>";
    }
}

const char *tav_tls_signature_algorithm_str(enum tav_tls_signature_algorithm signature) {
    switch (signature) {
        case TAV_TLS_SIGNATURE_RSA:
            return "RSA";
        case TAV_TLS_SIGNATURE_ECDSA:
            return "ECDSA";
        default:
            return "<UNKNOWN SIGNATURE ALGORITHM>";
    }
}

/* Follows the same contract as the two name functions above: static text, with a fallback for
   unlisted values. */
const char *tav_tls_key_operation_type_str(enum tav_tls_key_operation_type operation_type) {
    switch (operation_type) {
        case TAV_TLS_KEY_OPERATION_SIGN:
            return "SIGN";
        case TAV_TLS_KEY_OPERATION_DECRYPT:
            return "DECRYPT";
        default:
            return "<UNKNOWN OPERATION TYPE>";
    }
}
