#ifndef TAV_IO_TLS_CHANNEL_HANDLER_H
#define TAV_IO_TLS_CHANNEL_HANDLER_H
/*
 * TLS: context options, contexts, per-connection options, the TLS channel handler and the ALPN
 * handler.
 *
 * Context options are plain records owned by the caller, copied into a context when it is made.
 * Every certificate, key and CA text is sanitised as PEM when set; keys, PKCS#12 bytes and passwords
 * are freed with zeroing. A context is shared through its reference count; connection options hold a
 * reference, and a TLS handler uses its context through the connection options that made it, so those
 * must outlive the handler (the bootstraps keep their copy until the channel has shut down).
 *
 * Verification: clients verify the peer by default (chain and, when a server name is set, the host
 * name); a custom CA file replaces the system trust store. A handshake that does not finish within
 * `timeout_ms` (10 s by default, 0 disables) shuts the channel down with
 * TAV_IO_TLS_NEGOTIATION_TIMEOUT.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>
#include <tav/io/channel.h>
#include <tav/io/statistics.h>

TAV_EXTERN_C_BEGIN

enum tav_tls_versions {
    TAV_IO_SSLv3 = 0,
    TAV_IO_TLSv1 = 1,
    TAV_IO_TLSv1_1 = 2,
    TAV_IO_TLSv1_2 = 3,
    TAV_IO_TLSv1_3 = 4,
    TAV_IO_TLS_VER_SYS_DEFAULTS = 128,
};

enum tav_tls_cipher_pref {
    TAV_IO_TLS_CIPHER_SYSTEM_DEFAULT = 0,
    TAV_IO_TLS_CIPHER_PREF_HYBRID_PQ_TLSv1_0_2019_06 = 1,
    TAV_IO_TLS_CIPHER_PREF_HYBRID_PQ_SIKE_TLSv1_0_2019_11 = 2,
    TAV_IO_TLS_CIPHER_PREF_HYBRID_PQ_TLSv1_0_2020_02 = 3,
    TAV_IO_TLS_CIPHER_PREF_HYBRID_PQ_SIKE_TLSv1_0_2020_02 = 4,
    TAV_IO_TLS_CIPHER_PREF_HYBRID_PQ_TLSv1_0_2020_07 = 5,
    TAV_IO_TLS_CIPHER_PREF_PQ_TLSv1_0_2021_05 = 6,
    TAV_IO_TLS_CIPHER_PREF_END_RANGE = 0xFF,
};

enum tav_tls_key_operation_type {
    TAV_TLS_KEY_OPERATION_UNKNOWN = 0,
    TAV_TLS_KEY_OPERATION_SIGN = 1,
    TAV_TLS_KEY_OPERATION_DECRYPT = 2,
};

enum tav_tls_signature_algorithm {
    TAV_TLS_SIGNATURE_UNKNOWN = 0,
    TAV_TLS_SIGNATURE_RSA = 1,
    TAV_TLS_SIGNATURE_ECDSA = 2,
};

enum tav_tls_hash_algorithm {
    TAV_TLS_HASH_UNKNOWN = 0,
    TAV_TLS_HASH_SHA1 = 1,
    TAV_TLS_HASH_SHA224 = 2,
    TAV_TLS_HASH_SHA256 = 3,
    TAV_TLS_HASH_SHA384 = 4,
    TAV_TLS_HASH_SHA512 = 5,
};

struct tav_tls_ctx;
struct tav_tls_key_operation;
struct tav_custom_key_op_handler;

struct tav_custom_key_op_handler_vtable {
    void (*on_key_operation)(struct tav_custom_key_op_handler *key_op_handler, struct tav_tls_key_operation *operation);
};

struct tav_custom_key_op_handler {
    void *impl;
    const struct tav_custom_key_op_handler_vtable *vtable;
    struct tav_ref_count ref_count;
};

struct tav_tls_ctx_options {
    struct tav_allocator *allocator;
    enum tav_tls_versions minimum_tls_version;
    enum tav_tls_cipher_pref cipher_pref;
    /* PEM text of trusted CA certificates replacing the system trust store. */
    struct tav_byte_buf ca_file;
    /* A directory of CA files: kept, not used by this platform's context. */
    struct tav_string *ca_path;
    /* Protocol names separated by ";". */
    struct tav_string *alpn_list;
    struct tav_byte_buf certificate;
    struct tav_byte_buf private_key;
    struct tav_byte_buf pkcs12;
    struct tav_byte_buf pkcs12_password;
    struct tav_string *keychain_path;
    size_t max_fragment_size;
    bool verify_peer;
    void *ctx_options_extension;
    struct tav_custom_key_op_handler *custom_key_op_handler;
};

typedef void(tav_tls_on_negotiation_result_fn)(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, int error_code, void *user_data);
typedef void(tav_tls_on_data_read_fn)(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_byte_buf *buffer, void *user_data);
typedef void(tav_tls_on_error_fn)(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, int err, void *user_data);

struct tav_tls_connection_options {
    /* Overrides the context's list. */
    struct tav_string *alpn_list;
    /* SNI and the host name the peer's certificate is checked against. */
    struct tav_string *server_name;
    tav_tls_on_negotiation_result_fn *on_negotiation_result;
    tav_tls_on_data_read_fn *on_data_read;
    tav_tls_on_error_fn *on_error;
    void *user_data;
    struct tav_tls_ctx *ctx;
    /* Send the negotiated-protocol message to the right after the handshake. */
    bool advertise_alpn_message;
    uint32_t timeout_ms;
};

struct tav_tls_ctx {
    struct tav_allocator *alloc;
    void *impl;
    struct tav_ref_count ref_count;
};

/* Shared state of every TLS handler: handshake time-out and statistics. */
struct tav_tls_channel_handler_shared {
    uint32_t tls_timeout_ms;
    struct tav_channel_handler *handler;
    struct tav_channel_task timeout_task;
    struct tav_crt_statistics_tls stats;
};

/* (new slot, negotiated protocol, user data) -> the handler to install right of the TLS handler. */
typedef struct tav_channel_handler *(*tav_tls_on_protocol_negotiated)(
    struct tav_channel_slot *new_slot, struct tav_byte_buf *protocol, void *user_data);

/* ---- context options ---- */

void tav_tls_ctx_options_init_default_client(struct tav_tls_ctx_options *options, struct tav_allocator *allocator);
int tav_tls_ctx_options_init_client_mtls(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *cert,
    const struct tav_byte_cursor *pkey);
int tav_tls_ctx_options_init_client_mtls_from_path(
    struct tav_tls_ctx_options *options, struct tav_allocator *allocator, const char *cert_path, const char *pkey_path);
int tav_tls_ctx_options_init_default_server(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_byte_cursor *cert,
    struct tav_byte_cursor *pkey);
int tav_tls_ctx_options_init_default_server_from_path(
    struct tav_tls_ctx_options *options, struct tav_allocator *allocator, const char *cert_path, const char *pkey_path);
int tav_tls_ctx_options_init_client_mtls_pkcs12(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_byte_cursor *pkcs12,
    struct tav_byte_cursor *pkcs_password);
int tav_tls_ctx_options_init_client_mtls_pkcs12_from_path(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const char *pkcs12_path,
    const struct tav_byte_cursor *pkcs_password);
int tav_tls_ctx_options_init_server_pkcs12(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_byte_cursor *pkcs12,
    struct tav_byte_cursor *pkcs_password);
int tav_tls_ctx_options_init_server_pkcs12_from_path(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const char *pkcs12_path,
    struct tav_byte_cursor *pkcs_password);
/* Not supported on this platform: each zeroes the options and fails. */
int tav_tls_ctx_options_init_client_mtls_with_custom_key_operations(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    struct tav_custom_key_op_handler *custom,
    struct tav_byte_cursor *cert_file_contents);
struct tav_tls_ctx_pkcs11_options;
int tav_tls_ctx_options_init_client_mtls_with_pkcs11(
    struct tav_tls_ctx_options *options,
    struct tav_allocator *allocator,
    const struct tav_tls_ctx_pkcs11_options *pkcs11_options);
int tav_tls_ctx_options_init_client_mtls_from_system_path(
    struct tav_tls_ctx_options *options, struct tav_allocator *allocator, const char *cert_reg_path);
int tav_tls_ctx_options_init_default_server_from_system_path(
    struct tav_tls_ctx_options *options, struct tav_allocator *allocator, const char *cert_reg_path);

int tav_tls_ctx_options_set_keychain_path(
    struct tav_tls_ctx_options *options, struct tav_byte_cursor *keychain_path_cursor);
int tav_tls_ctx_options_set_alpn_list(struct tav_tls_ctx_options *options, const char *alpn_list);
void tav_tls_ctx_options_set_verify_peer(struct tav_tls_ctx_options *options, bool verify_peer);
void tav_tls_ctx_options_set_minimum_tls_version(
    struct tav_tls_ctx_options *options, enum tav_tls_versions minimum_tls_version);
void tav_tls_ctx_options_set_tls_cipher_preference(
    struct tav_tls_ctx_options *options, enum tav_tls_cipher_pref cipher_pref);
void tav_tls_ctx_options_set_extension_data(struct tav_tls_ctx_options *options, void *extension_data);
/* TAV_ERROR_INVALID_STATE when a trust store was already set. */
int tav_tls_ctx_options_override_default_trust_store(
    struct tav_tls_ctx_options *options, const struct tav_byte_cursor *ca_file);
int tav_tls_ctx_options_override_default_trust_store_from_path(
    struct tav_tls_ctx_options *options, const char *ca_path, const char *ca_file);
void tav_tls_ctx_options_clean_up(struct tav_tls_ctx_options *options);
bool tav_tls_options_buf_is_set(const struct tav_byte_buf *buf);

/* ---- contexts ---- */

struct tav_tls_ctx *tav_tls_client_ctx_new(struct tav_allocator *alloc, const struct tav_tls_ctx_options *options);
struct tav_tls_ctx *tav_tls_server_ctx_new(struct tav_allocator *alloc, const struct tav_tls_ctx_options *options);
struct tav_tls_ctx *tav_tls_ctx_acquire(struct tav_tls_ctx *ctx);
void tav_tls_ctx_release(struct tav_tls_ctx *ctx);

/* ---- connection options ---- */

void tav_tls_connection_options_init_from_ctx(struct tav_tls_connection_options *conn_options, struct tav_tls_ctx *ctx);
int tav_tls_connection_options_copy(
    struct tav_tls_connection_options *to, const struct tav_tls_connection_options *from);
void tav_tls_connection_options_clean_up(struct tav_tls_connection_options *connection_options);
void tav_tls_connection_options_set_callbacks(
    struct tav_tls_connection_options *conn_options,
    tav_tls_on_negotiation_result_fn *on_negotiation_result,
    tav_tls_on_data_read_fn *on_data_read,
    tav_tls_on_error_fn *on_error,
    void *user_data);
int tav_tls_connection_options_set_server_name(
    struct tav_tls_connection_options *conn_options,
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *server_name);
int tav_tls_connection_options_set_alpn_list(
    struct tav_tls_connection_options *conn_options, struct tav_allocator *allocator, const char *alpn_list);

/* ---- handlers ---- */

struct tav_channel_handler *tav_tls_client_handler_new(
    struct tav_allocator *allocator, struct tav_tls_connection_options *options, struct tav_channel_slot *slot);
struct tav_channel_handler *tav_tls_server_handler_new(
    struct tav_allocator *allocator, struct tav_tls_connection_options *options, struct tav_channel_slot *slot);
/* On the channel thread the handshake is driven at once; from another thread through a task. */
int tav_tls_client_handler_start_negotiation(struct tav_channel_handler *handler);
struct tav_byte_buf tav_tls_handler_protocol(struct tav_channel_handler *handler);
struct tav_byte_buf tav_tls_handler_server_name(struct tav_channel_handler *handler);
bool tav_tls_is_alpn_available(void);
/* Text that begins with the UTF-8 byte-order mark, or is plain ASCII, passes; UTF-16 and UTF-32 marks
 * fail; empty text passes. Certificates and keys must pass before a context imports them. */
bool tav_text_is_utf8(const uint8_t *bytes, size_t size);
bool tav_tls_is_cipher_pref_supported(enum tav_tls_cipher_pref cipher_pref);
/* Adds a client TLS handler in a new slot right of `right_of_slot` and starts negotiation. */
int tav_channel_setup_client_tls(
    struct tav_channel_slot *right_of_slot, struct tav_tls_connection_options *tls_options);
struct tav_channel_handler *tav_tls_alpn_handler_new(
    struct tav_allocator *allocator, tav_tls_on_protocol_negotiated on_protocol_negotiated, void *user_data);

/* ---- shared handler state ---- */

void tav_tls_channel_handler_shared_init(
    struct tav_tls_channel_handler_shared *tls_handler_shared,
    struct tav_channel_handler *handler,
    struct tav_tls_connection_options *options);
void tav_tls_channel_handler_shared_clean_up(struct tav_tls_channel_handler_shared *tls_handler_shared);
void tav_on_drive_tls_negotiation(struct tav_tls_channel_handler_shared *tls_handler_shared);
void tav_on_tls_negotiation_completed(struct tav_tls_channel_handler_shared *tls_handler_shared, int error_code);

/* ---- custom key operations (not supported on this platform) ---- */

struct tav_custom_key_op_handler *tav_custom_key_op_handler_acquire(struct tav_custom_key_op_handler *key_op_handler);
struct tav_custom_key_op_handler *tav_custom_key_op_handler_release(struct tav_custom_key_op_handler *key_op_handler);
void tav_custom_key_op_handler_perform_operation(
    struct tav_custom_key_op_handler *key_op_handler, struct tav_tls_key_operation *operation);
void tav_tls_key_operation_complete(struct tav_tls_key_operation *operation, struct tav_byte_cursor output);
void tav_tls_key_operation_complete_with_error(struct tav_tls_key_operation *operation, int error_code);
struct tav_byte_cursor tav_tls_key_operation_get_input(const struct tav_tls_key_operation *operation);
enum tav_tls_key_operation_type tav_tls_key_operation_get_type(const struct tav_tls_key_operation *operation);
enum tav_tls_signature_algorithm
tav_tls_key_operation_get_signature_algorithm(const struct tav_tls_key_operation *operation);
enum tav_tls_hash_algorithm tav_tls_key_operation_get_digest_algorithm(const struct tav_tls_key_operation *operation);
const char *tav_tls_hash_algorithm_str(enum tav_tls_hash_algorithm hash);
const char *tav_tls_signature_algorithm_str(enum tav_tls_signature_algorithm signature);
const char *tav_tls_key_operation_type_str(enum tav_tls_key_operation_type operation_type);

TAV_EXTERN_C_END

#endif /* TAV_IO_TLS_CHANNEL_HANDLER_H */
