/* The TLS context and channel handler over the platform's stream TLS sessions. */
#include <tav/io/tls_channel_handler.h>

#include <tav/common/string.h>
#include <tav/io/pki_utils.h>

#include <platform/secure_transport.h>

#include "tls_private.h"

#include <string.h>

/* Runs TLS for a channel slot on top of Apple's SecureTransport stream sessions. A context holds
   the imported identity, custom CA, ALPN list and minimum version, and a handler made from it owns
   one session. Encrypted messages from the socket side wait in the handler's input queue, from
   which the session pulls bytes through s_read_cb; what the session wants to send leaves through
   s_write_cb as channel messages. The handshake is driven first, from the start call and then from
   arriving messages, and application reads and writes pass once it has finished. Work runs on the
   channel's thread, and tav_tls_init_static_state has to run beforehand for ALPN to be used. */
#define EST_TLS_RECORD_OVERHEAD 53
/* Read window offered before the handshake, 7168 bytes. s_process_read_message gives back what
   each handshake message used, so a longer handshake does not stall on it. */
#define EST_HANDSHAKE_SIZE (7 * 1024)
/* Divisor for estimating how many records a given amount of plaintext takes in
   s_increment_read_window. */
#define MAX_RECORD_SIZE (16 * 1024)

/* Stays false until the static init has run; until then ALPN lists are ignored both when a handler
   is built and when its handshake ends. */
static bool s_alpn_available = false;

void tav_tls_init_static_state(struct tav_allocator *alloc) {
    (void)alloc;
    /* Both ALPN functions are part of the session interface here. */
    s_alpn_available = true;
    TAV_LOGF_INFO(TAV_LS_IO_TLS, "static: initializing TLS implementation as Apple SecureTransport.");
    if (s_alpn_available) {
        TAV_LOGF_INFO(TAV_LS_IO_TLS, "static: ALPN support detected.");
    } else {
        TAV_LOGF_WARN(
            TAV_LS_IO_TLS,
            "static: ALPN isn't supported on your apple device, you can improve support and performance by upgrading.");
    }
}

void tav_tls_clean_up_static_state(void) {}

bool tav_tls_is_alpn_available(void) {
    return s_alpn_available;
}

/* s_tls_ctx_new calls this first and refuses a context for anything but the system default. */
bool tav_tls_is_cipher_pref_supported(enum tav_tls_cipher_pref cipher_pref) {
    return cipher_pref == TAV_IO_TLS_CIPHER_SYSTEM_DEFAULT;
}

/* Decides from a byte order mark if there is one, and otherwise accepts nothing but 7-bit bytes.
   Text that starts with EF BB BF passes without a scan, while the same non-ASCII text without that
   mark is rejected at its first byte of 0x80 or above. Empty input passes. Used to screen PEM
   certificate and key buffers before import. */
bool tav_text_is_utf8(const uint8_t *bytes, size_t size) {
    static const uint8_t utf8_bom[] = {0xEF, 0xBB, 0xBF};
    static const uint8_t utf32_be_bom[] = {0x00, 0x00, 0xFE, 0xFF};
    static const uint8_t utf32_le_bom[] = {0xFF, 0xFE, 0x00, 0x00};
    static const uint8_t utf16_be_bom[] = {0xFE, 0xFF};
    static const uint8_t utf16_le_bom[] = {0xFF, 0xFE};
    if (size >= 3 && memcmp(bytes, utf8_bom, 3) == 0) {
        return true;
    }
    /* The UTF-32 little-endian mark FF FE 00 00 begins with the UTF-16 one, FF FE, so the longer
       marks are compared first. Each size test keeps memcmp inside a short buffer. */
    if (size >= 4 && (memcmp(bytes, utf32_be_bom, 4) == 0 || memcmp(bytes, utf32_le_bom, 4) == 0)) {
        return false;
    }
    if (size >= 2 && (memcmp(bytes, utf16_be_bom, 2) == 0 || memcmp(bytes, utf16_le_bom, 2) == 0)) {
        return false;
    }
    /* No mark was found, so a single byte with its top bit set is enough to refuse the text. */
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] & 0x80) {
            return false;
        }
    }
    return true;
}

/* ---- context ---- */

struct secure_transport_ctx {
    /* Public part that callers hold; its impl pointer leads back to this struct, and its reference
       count runs s_tls_ctx_destroy when it drops to zero. */
    struct tav_tls_ctx ctx;
    /* Core Foundation view of the context's allocator. Handlers borrow it for their sessions and
       strings, so it has to stay valid while they use it. */
    CFAllocatorRef wrapped_allocator;
    /* Identity from a certificate and key pair or from a PKCS#12 blob; NULL when neither was
       configured. */
    CFArrayRef certs;
    /* Custom trust anchors. When set together with verify_peer, handlers judge the peer themselves
       in s_evaluate_peer_trust instead of leaving it to the platform's own check. */
    CFArrayRef ca_cert;
    enum tav_tls_versions minimum_version;
    /* Semicolon-separated fallback list, used when a connection brings no list of its own. This is
       the context's own copy. */
    struct tav_string *alpn_list;
    bool verify_peer;
};

/* Runs from the reference count and also as the failure path of s_tls_ctx_new, so the imported
   arrays may still be NULL here. The wrapped allocator goes after the objects that were imported
   with it, and the struct goes last because ctx.alloc is read out of it. */
static void s_tls_ctx_destroy(void *user_data) {
    struct secure_transport_ctx *secure_transport_ctx = user_data;
    if (secure_transport_ctx->certs != NULL) {
        tav_release_identity(secure_transport_ctx->certs);
    }
    if (secure_transport_ctx->ca_cert != NULL) {
        tav_release_certificates(secure_transport_ctx->ca_cert);
    }
    tav_string_destroy(secure_transport_ctx->alpn_list);
    tav_wrapped_cf_allocator_destroy(secure_transport_ctx->wrapped_allocator);
    tav_mem_release(secure_transport_ctx->ctx.alloc, secure_transport_ctx);
}

/* Builds the context shared by client and server use; the side is chosen later, per handler.
   Returns NULL with nothing left allocated when a step fails. The option buffers are read during
   the call, and the ALPN list is copied. */
static struct tav_tls_ctx *s_tls_ctx_new(struct tav_allocator *alloc, const struct tav_tls_ctx_options *options) {
    if (!tav_tls_is_cipher_pref_supported(options->cipher_pref)) {
        tav_raise_error(TAV_IO_TLS_CIPHER_PREF_UNSUPPORTED);
        TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: TLS Cipher Preference is not supported: %d.", (int)options->cipher_pref);
        return NULL;
    }
    /* Zeroed memory matters: s_tls_ctx_destroy tells from NULL pointers which imports took place. */
    struct secure_transport_ctx *secure_transport_ctx = tav_mem_calloc(alloc, 1, sizeof(struct secure_transport_ctx));
    if (secure_transport_ctx == NULL) {
        return NULL;
    }
    secure_transport_ctx->wrapped_allocator = tav_wrapped_cf_allocator_new(alloc);
    secure_transport_ctx->minimum_version = options->minimum_tls_version;
    if (options->alpn_list != NULL) {
        secure_transport_ctx->alpn_list = tav_string_new_from_string(alloc, options->alpn_list);
        if (secure_transport_ctx->alpn_list == NULL) {
            /* ctx.alloc is not filled in yet, so s_tls_ctx_destroy cannot be used from here; this
               label frees by hand with the alloc argument. */
            goto cleanup_wrapped_allocator;
        }
    }
    secure_transport_ctx->verify_peer = options->verify_peer;
    /* From here on a failure can go through s_tls_ctx_destroy, which needs ctx.alloc. Keep these
       lines ahead of the imports below. */
    secure_transport_ctx->ctx.alloc = alloc;
    secure_transport_ctx->ctx.impl = secure_transport_ctx;
    tav_ref_count_init(&secure_transport_ctx->ctx.ref_count, secure_transport_ctx, s_tls_ctx_destroy);

    /* A certificate and key pair wins over PKCS#12 data when both are set. If just one half of the
       pair is present, the PKCS#12 branch is tried instead, and with neither source the context
       simply has no identity. */
    if (tav_tls_options_buf_is_set(&options->certificate) && tav_tls_options_buf_is_set(&options->private_key)) {
        TAV_LOGF_DEBUG(TAV_LS_IO_TLS, "static: certificate and key have been set, setting them up now.");
        if (!tav_text_is_utf8(options->certificate.buffer, options->certificate.len)) {
            TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: failed to import certificate, must be ASCII/UTF-8 encoded");
            tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
            goto cleanup_ctx;
        }
        if (!tav_text_is_utf8(options->private_key.buffer, options->private_key.len)) {
            TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: failed to import private key, must be ASCII/UTF-8 encoded");
            tav_raise_error(TAV_IO_FILE_VALIDATION_FAILURE);
            goto cleanup_ctx;
        }
        struct tav_byte_cursor cert_chain_cur = tav_byte_cursor_from_buf(&options->certificate);
        struct tav_byte_cursor private_key_cur = tav_byte_cursor_from_buf(&options->private_key);
        if (tav_import_public_and_private_keys_to_identity(
                alloc,
                secure_transport_ctx->wrapped_allocator,
                &cert_chain_cur,
                &private_key_cur,
                &secure_transport_ctx->certs,
                options->keychain_path)) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_TLS, "static: failed to import certificate and private key with error %d.", tav_last_error());
            goto cleanup_ctx;
        }
    } else if (tav_tls_options_buf_is_set(&options->pkcs12)) {
        TAV_LOGF_DEBUG(TAV_LS_IO_TLS, "static: a pkcs$12 certificate and key has been set, setting it up now.");
        struct tav_byte_cursor pkcs12_blob_cur = tav_byte_cursor_from_buf(&options->pkcs12);
        struct tav_byte_cursor password_cur = tav_byte_cursor_from_buf(&options->pkcs12_password);
        if (tav_import_pkcs12_to_identity(
                secure_transport_ctx->wrapped_allocator,
                &pkcs12_blob_cur,
                &password_cur,
                &secure_transport_ctx->certs)) {
            TAV_LOGF_ERROR(
                TAV_LS_IO_TLS, "static: failed to import pkcs#12 certificate with error %d.", tav_last_error());
            goto cleanup_ctx;
        }
    }
    /* Independent of the identity above: a context may have a custom CA, an identity, both or
       neither. */
    if (tav_tls_options_buf_is_set(&options->ca_file)) {
        TAV_LOGF_DEBUG(TAV_LS_IO_TLS, "static: loading custom CA file.");
        struct tav_byte_cursor ca_cursor = tav_byte_cursor_from_buf(&options->ca_file);
        if (tav_import_trusted_certificates(
                alloc, secure_transport_ctx->wrapped_allocator, &ca_cursor, &secure_transport_ctx->ca_cert)) {
            TAV_LOGF_ERROR(TAV_LS_IO_TLS, "static: failed to import custom CA with error %d", tav_last_error());
            goto cleanup_ctx;
        }
    }
    return &secure_transport_ctx->ctx;

/* The empty statement after the label is needed because C before C23 does not allow a declaration
   directly after a label. The error code is saved and raised again so that the clean-up calls
   cannot replace the reason the caller sees. */
cleanup_ctx:;
    int err = tav_last_error();
    s_tls_ctx_destroy(secure_transport_ctx);
    tav_raise_error(err);
    return NULL;

cleanup_wrapped_allocator:
    tav_wrapped_cf_allocator_destroy(secure_transport_ctx->wrapped_allocator);
    tav_mem_release(alloc, secure_transport_ctx);
    return NULL;
}

struct tav_tls_ctx *tav_tls_client_ctx_new(struct tav_allocator *alloc, const struct tav_tls_ctx_options *options) {
    return s_tls_ctx_new(alloc, options);
}

struct tav_tls_ctx *tav_tls_server_ctx_new(struct tav_allocator *alloc, const struct tav_tls_ctx_options *options) {
    return s_tls_ctx_new(alloc, options);
}

/* ---- handler ---- */

struct secure_transport_handler {
    /* Public part handed to the channel. Its impl points back at this struct, and s_destroy frees
       the two together. */
    struct tav_channel_handler handler;
    struct tav_tls_channel_handler_shared shared_state;
    /* The platform session, owned by this handler. It is given a pointer to this struct as its
       connection, so it must be released before the struct is freed. */
    SSLContextRef ctx;
    /* Borrowed from the context and not released by s_destroy, as is ca_certs below; both must
       remain valid for as long as this handler is. */
    CFAllocatorRef wrapped_allocator;
    /* Encrypted messages in arrival order, owned by the handler once queued. The front one may be
       partly consumed, with its copy_mark telling how far. */
    struct tav_ilist input_queue;
    struct tav_channel_slot *parent_slot;
    /* Protocol chosen through ALPN, copied at the end of the handshake. It stays empty if none was
       agreed, and its allocator field tells s_destroy whether there is something to free. */
    struct tav_byte_buf protocol;
    struct tav_string *server_name;
    /* Completion of the message now being encrypted. s_process_write_message parks it here and
       s_write_cb moves it to the last outgoing message; during the handshake it is NULL, so
       handshake output carries none. */
    tav_channel_on_message_write_completed_fn *latest_message_on_completion;
    void *latest_message_completion_user_data;
    CFArrayRef ca_certs;
    /* One embedded task reused for every deferred read, so it must not be scheduled again while
       still queued; read_task_pending guards that. */
    struct tav_channel_task read_task;
    tav_tls_on_negotiation_result_fn *on_negotiation_result;
    tav_tls_on_data_read_fn *on_data_read;
    tav_tls_on_error_fn *on_error;
    void *user_data;
    bool advertise_alpn_message;
    /* Gates application data: writes are refused until it is set, and until then arriving messages
       drive the handshake instead of SSLRead. */
    bool negotiation_finished;
    bool verify_peer;
    bool read_task_pending;
    /* Set once the handshake failed: the session is never driven again, so bytes that arrive before
     * the channel has shut down cannot complete a handshake whose peer was refused. */
    bool negotiation_failed;
};

#define ST_LOGF(level, handler, fmt, ...)                                                                              \
    TAV_LOGF(level, TAV_LS_IO_TLS, "id=%p: " fmt, (void *)(handler), ##__VA_ARGS__)

/* Called by the session when it wants encrypted bytes. Fills the buffer from as many queued
   messages as needed and sets *len to the amount delivered. With 5 bytes wanted and messages of 3
   and 10 bytes queued, the first is used up and freed, the second gives 2 bytes and goes back with
   copy_mark at 2, and the result is noErr. */
static OSStatus s_read_cb(SSLConnectionRef conn, void *data, size_t *len) {
    struct secure_transport_handler *handler = (struct secure_transport_handler *)conn;
    size_t written = 0;
    struct tav_byte_buf buf = tav_byte_buf_from_empty_array(data, *len);
    while (!tav_ilist_empty(&handler->input_queue) && written < *len) {
        struct tav_ilist_node *node = tav_ilist_pop_front(&handler->input_queue);
        struct tav_io_message *message = TAV_CONTAINER_OF(node, struct tav_io_message, queueing_handle);
        struct tav_byte_cursor message_cursor = tav_byte_cursor_from_buf(&message->message_data);
        /* Skips what an earlier call already took from this message. */
        tav_byte_cursor_advance(&message_cursor, message->copy_mark);
        size_t remaining = *len - written;
        size_t to_write = remaining < message_cursor.len ? remaining : message_cursor.len;
        struct tav_byte_cursor piece = tav_byte_cursor_advance(&message_cursor, to_write);
        tav_byte_buf_append(&buf, &piece);
        written += to_write;
        message->copy_mark += to_write;
        /* Fully consumed, so it is freed here. Callers that queued a message must therefore not
           touch it after the session has run. */
        if (message->copy_mark == message->message_data.len) {
            tav_mem_release(message->allocator, message);
        } else {
            /* Back to the front: the rest is read first next time. */
            tav_ilist_insert_before(tav_ilist_begin(&handler->input_queue), &message->queueing_handle);
        }
    }
    /* A short read must be reported as would-block with the real count: the session keeps the
       partial record and asks again later. Reporting noErr would claim bytes that were not written
       into its buffer. */
    if (*len == written) {
        return noErr;
    }
    *len = written;
    return errSSLWouldBlock;
}

/* Called by the session with encrypted bytes to send, and splits them over as many pool messages
   as needed. With 2500 bytes, an upstream overhead of 100 and messages of capacity 1100, each can
   take 1000, so the payloads are 1000, 1000 and 500. */
static OSStatus s_write_cb(SSLConnectionRef conn, const void *data, size_t *len) {
    struct secure_transport_handler *handler = (struct secure_transport_handler *)conn;
    struct tav_byte_cursor buffer_cursor = tav_byte_cursor_from_array(data, *len);
    size_t processed = 0;
    while (processed < *len) {
        /* Handlers between this slot and the socket may add bytes of their own, so that much room
           is left free in every message. */
        const size_t overhead = tav_channel_slot_upstream_message_overhead(handler->parent_slot);
        const size_t message_size_hint = (*len - processed) + overhead;
        struct tav_io_message *message = tav_channel_acquire_message_from_pool(
            handler->parent_slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, message_size_hint);
        /* A capacity no larger than the overhead would leave nothing to write, and the subtraction
           below would give zero or wrap around. */
        if (message == NULL || message->message_data.capacity <= overhead) {
            if (message != NULL) {
                tav_mem_release(message->allocator, message);
            }
            return errSecMemoryError;
        }
        const size_t available = message->message_data.capacity - overhead;
        const size_t to_write = available < buffer_cursor.len ? available : buffer_cursor.len;
        struct tav_byte_cursor chunk = tav_byte_cursor_advance(&buffer_cursor, to_write);
        if (tav_byte_buf_append(&message->message_data, &chunk)) {
            tav_mem_release(message->allocator, message);
            return errSecBufferTooSmall;
        }
        /* The message came fresh from the pool, so its length is exactly the chunk just appended. */
        processed += message->message_data.len;
        /* The caller's completion goes on the message that carries the final bytes, so it does not
           fire while earlier chunks are still the only ones sent. Clearing the fields keeps it
           from being attached again by later output such as the closing alert. */
        if (processed == *len) {
            message->on_completion = handler->latest_message_on_completion;
            message->user_data = handler->latest_message_completion_user_data;
            handler->latest_message_on_completion = NULL;
            handler->latest_message_completion_user_data = NULL;
        }
        /* A failed send leaves the message with us, so it is freed here before the session is told
           that the connection is gone. */
        if (tav_channel_slot_send_message(handler->parent_slot, message, TAV_CHANNEL_DIR_WRITE)) {
            tav_mem_release(message->allocator, message);
            return errSSLClosedNoNotify;
        }
    }
    return noErr;
}

/* Also the clean-up path of s_tls_handler_new, so it has to cope with a handler whose session,
   protocol or server name was not set up. The borrowed allocator and CA array are left alone. */
static void s_destroy(struct tav_channel_handler *handler) {
    if (handler == NULL) {
        return;
    }
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (secure_transport_handler->ctx != NULL) {
        CFRelease(secure_transport_handler->ctx);
    }
    if (secure_transport_handler->protocol.allocator != NULL) {
        tav_byte_buf_clean_up(&secure_transport_handler->protocol);
    }
    /* Messages may still wait here if the channel goes away without their bytes having been
       consumed. */
    while (!tav_ilist_empty(&secure_transport_handler->input_queue)) {
        struct tav_ilist_node *node = tav_ilist_pop_front(&secure_transport_handler->input_queue);
        struct tav_io_message *message = TAV_CONTAINER_OF(node, struct tav_io_message, queueing_handle);
        tav_mem_release(message->allocator, message);
    }
    tav_tls_channel_handler_shared_clean_up(&secure_transport_handler->shared_state);
    tav_string_destroy(secure_transport_handler->server_name);
    tav_mem_release(handler->alloc, secure_transport_handler);
}

/* Single exit for handshake results. The failed flag is set before the callback runs, so code
   reached from the callback already finds the session closed to further driving. */
static void s_invoke_negotiation_callback(struct tav_channel_handler *handler, int err_code) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (err_code != 0) {
        secure_transport_handler->negotiation_failed = true;
    }
    tav_on_tls_negotiation_completed(&secure_transport_handler->shared_state, err_code);
    if (secure_transport_handler->on_negotiation_result != NULL) {
        secure_transport_handler->on_negotiation_result(
            handler, secure_transport_handler->parent_slot, err_code, secure_transport_handler->user_data);
    }
}

/* Judges the peer's certificate chain against the custom CA and nothing else, returning success
   only for a positive verdict. It is reached when the session pauses for peer authentication with
   verify_peer set; without a custom CA it refuses. */
static int
s_evaluate_peer_trust(struct secure_transport_handler *secure_transport_handler, struct tav_channel_handler *handler) {
    if (secure_transport_handler->ca_certs == NULL) {
        return TAV_OP_ERR;
    }
    SecTrustRef trust = NULL;
    /* The copy call hands over a reference, so every path below has to release trust. */
    OSStatus status = SSLCopyPeerTrust(secure_transport_handler->ctx, &trust);
    if (status != noErr || trust == NULL) {
        if (trust != NULL) {
            CFRelease(trust);
        }
        return TAV_OP_ERR;
    }
    SecPolicyRef policy = NULL;
    /* With a server name the SSL policy also matches the certificate to that host name. Without
       one there is no name to compare, and the basic policy judges the chain alone. */
    if (secure_transport_handler->server_name != NULL) {
        CFStringRef server_name = CFStringCreateWithCString(
            secure_transport_handler->wrapped_allocator,
            tav_string_c_str(secure_transport_handler->server_name),
            kCFStringEncodingUTF8);
        policy = SecPolicyCreateSSL(true, server_name);
        if (server_name != NULL) {
            CFRelease(server_name);
        }
    } else {
        policy = SecPolicyCreateBasicX509();
    }
    /* Starts as a failure, so a jump to done from any step below refuses the peer. */
    int result = TAV_OP_ERR;
    status = SecTrustSetPolicies(trust, policy);
    if (status != errSecSuccess) {
        ST_LOGF(TAV_LL_ERROR, handler, "Failed to set trust policy %d\n", (int)status);
        goto done;
    }
    status = SecTrustSetAnchorCertificates(trust, secure_transport_handler->ca_certs);
    if (status != errSecSuccess) {
        ST_LOGF(TAV_LL_ERROR, handler, "Failed to set anchor certificate with OSStatus %d\n", (int)status);
        goto done;
    }
    /* Limits trust to the supplied anchors, so that a chain ending in a system root does not pass
       in place of the custom CA. */
    status = SecTrustSetAnchorCertificatesOnly(trust, true);
    if (status != errSecSuccess) {
        ST_LOGF(TAV_LL_ERROR, handler, "Failed to ignore system anchors with OSStatus %d\n", (int)status);
        goto done;
    }
    SecTrustResultType trust_eval = 0;
    status = SecTrustEvaluate(trust, &trust_eval);
    /* Proceed means the user has explicitly trusted the certificate; unspecified means the chain
       is valid and no user setting applies, which is the usual good result. Other values refuse
       the peer, even when the evaluation call itself succeeded. */
    if (status == errSecSuccess && (trust_eval == kSecTrustResultProceed || trust_eval == kSecTrustResultUnspecified)) {
        result = TAV_OP_SUCCESS;
    } else {
        ST_LOGF(
            TAV_LL_WARN,
            handler,
            "Using custom CA, certificate validation failed with OSStatus %d and Trust Eval %d.",
            (int)status,
            (int)trust_eval);
    }
done:
    if (policy != NULL) {
        CFRelease(policy);
    }
    CFRelease(trust);
    return result;
}

/* Pushes the handshake as far as the queued input allows, and is called again for each message
   until it completes. Success means either finished or waiting for more bytes, so callers check
   negotiation_finished to tell them apart. An error means the handshake failed and the result
   callback has been invoked, now or on an earlier call. */
static int s_drive_negotiation(struct tav_channel_handler *handler) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    /* Raises the same error again without calling back a second time. */
    if (secure_transport_handler->negotiation_failed) {
        return tav_raise_error(TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
    }
    tav_on_drive_tls_negotiation(&secure_transport_handler->shared_state);
    while (true) {
        OSStatus status = SSLHandshake(secure_transport_handler->ctx);
        /* The session has used up the input queue; s_process_read_message resumes here when the
           next message arrives. */
        if (status == errSSLWouldBlock) {
            return TAV_OP_SUCCESS;
        }
        /* The session stops here because s_tls_handler_new set a break option, and its own
           certificate check is then left to us. Calling SSLHandshake again continues the
           handshake, so with verification on that must not happen before the trust check has
           passed. */
        if (status == errSSLPeerAuthCompleted) {
            if (!secure_transport_handler->verify_peer) {
                continue;
            }
            if (s_evaluate_peer_trust(secure_transport_handler, handler)) {
                tav_raise_error(TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
                s_invoke_negotiation_callback(handler, TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
                return TAV_OP_ERR;
            }
            continue;
        }
        if (status != noErr) {
            secure_transport_handler->negotiation_finished = false;
            ST_LOGF(TAV_LL_WARN, handler, "negotiation failed with OSStatus %d.", (int)status);
            tav_raise_error(TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
            s_invoke_negotiation_callback(handler, TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
            return TAV_OP_ERR;
        }
        break;
    }

    ST_LOGF(TAV_LL_DEBUG, handler, "negotiation succeeded");
    /* Set before the protocol message and the callback go out, so a handler that writes in
       response is not refused as not negotiated. */
    secure_transport_handler->negotiation_finished = true;
    if (tav_tls_is_alpn_available()) {
        CFArrayRef protocols = NULL;
        if (SSLCopyALPNProtocols(secure_transport_handler->ctx, &protocols) == noErr && protocols != NULL) {
            if (CFArrayGetCount(protocols) > 0) {
                CFStringRef protocol = CFArrayGetValueAtIndex(protocols, 0);
                /* This call may return NULL even for a valid string, in which case the protocol
                   stays empty. The text belongs to the array, so it is copied before the array is
                   released. */
                const char *text = CFStringGetCStringPtr(protocol, kCFStringEncodingASCII);
                if (text != NULL) {
                    struct tav_byte_cursor protocol_cursor = tav_byte_cursor_from_c_str(text);
                    if (tav_byte_buf_init_copy_from_cursor(
                            &secure_transport_handler->protocol, handler->alloc, protocol_cursor) == TAV_OP_SUCCESS) {
                        ST_LOGF(TAV_LL_DEBUG, handler, "negotiated protocol: %s", text);
                    }
                }
            }
            CFRelease(protocols);
        }
    }
    if (secure_transport_handler->server_name != NULL) {
        ST_LOGF(
            TAV_LL_DEBUG, handler, "Remote Server Name: %s", tav_string_c_str(secure_transport_handler->server_name));
    }
    /* Tells the next handler which protocol was agreed, and does so before the result callback.
       Nothing is sent when there is no such handler, the option is off or no protocol was agreed. */
    if (secure_transport_handler->parent_slot->adj_right != NULL && secure_transport_handler->advertise_alpn_message &&
        secure_transport_handler->protocol.len > 0) {
        struct tav_io_message *message = tav_channel_acquire_message_from_pool(
            secure_transport_handler->parent_slot->channel,
            TAV_IO_MESSAGE_APPLICATION_DATA,
            sizeof(struct tav_byte_buf));
        if (message == NULL || message->message_data.capacity < sizeof(struct tav_byte_buf)) {
            if (message != NULL) {
                tav_mem_release(message->allocator, message);
            }
            /* The handshake itself succeeded, so the trouble is reported by shutting the channel
               down and not through the return value. */
            tav_channel_shutdown(secure_transport_handler->parent_slot->channel, tav_last_error());
            return TAV_OP_SUCCESS;
        }
        message->message_tag = TAV_TLS_NEGOTIATED_PROTOCOL_MESSAGE;
        /* The message carries the byte_buf struct itself, not the protocol text. Its buffer
           pointer still refers to the handler's memory, so a receiver must neither free it nor
           keep it beyond the handler's life. */
        struct tav_byte_buf *record = (struct tav_byte_buf *)message->message_data.buffer;
        *record = secure_transport_handler->protocol;
        message->message_data.len = sizeof(struct tav_byte_buf);
        if (tav_channel_slot_send_message(secure_transport_handler->parent_slot, message, TAV_CHANNEL_DIR_READ)) {
            tav_mem_release(message->allocator, message);
            tav_channel_shutdown(secure_transport_handler->parent_slot->channel, tav_last_error());
            return TAV_OP_SUCCESS;
        }
    }
    s_invoke_negotiation_callback(handler, TAV_OP_SUCCESS);
    return TAV_OP_SUCCESS;
}

/* Frees its own task whether it ran or was cancelled. The handshake result is dropped here because
   it reaches the user through the negotiation callback. */
static void s_negotiation_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    struct tav_channel_handler *handler = arg;
    if (status == TAV_TASK_STATUS_RUN_READY) {
        s_drive_negotiation(handler);
    }
    tav_mem_release(handler->alloc, task);
}

/* On the channel's thread the first handshake step runs at once and its result is returned. From
   another thread the step is scheduled, so success then says merely that the task was queued. The
   session and the input queue have no lock, which is why they are not touched from outside that
   thread. */
int tav_tls_client_handler_start_negotiation(struct tav_channel_handler *handler) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    TAV_LOGF_TRACE(TAV_LS_IO_TLS, "id=%p, starting TLS negotiation", (void *)handler);
    if (tav_channel_thread_is_callers_thread(secure_transport_handler->parent_slot->channel)) {
        return s_drive_negotiation(handler);
    }
    struct tav_channel_task *negotiation_task = tav_mem_calloc(handler->alloc, 1, sizeof(struct tav_channel_task));
    if (negotiation_task == NULL) {
        return TAV_OP_ERR;
    }
    tav_channel_task_init(
        negotiation_task, s_negotiation_task, handler, "secure_transport_channel_handler_start_negotiation");
    tav_channel_schedule_task_now(secure_transport_handler->parent_slot->channel, negotiation_task);
    return TAV_OP_SUCCESS;
}

/* Shuts down one direction and then passes the shutdown on along the channel. For reads, encrypted
   input still queued is dropped; for writes, the session is closed. */
static int s_handle_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool abort_immediately) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (dir == TAV_CHANNEL_DIR_READ) {
        ST_LOGF(TAV_LL_DEBUG, handler, "shutting down read direction with error %d. Flushing queues.", error_code);
        while (!tav_ilist_empty(&secure_transport_handler->input_queue)) {
            struct tav_ilist_node *node = tav_ilist_pop_front(&secure_transport_handler->input_queue);
            struct tav_io_message *message = TAV_CONTAINER_OF(node, struct tav_io_message, queueing_handle);
            tav_mem_release(message->allocator, message);
        }
    } else if (!abort_immediately && error_code != TAV_IO_SOCKET_CLOSED) {
        ST_LOGF(TAV_LL_TRACE, handler, "shutting down write direction.");
        SSLClose(secure_transport_handler->ctx);
    }
    return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, abort_immediately);
}

static void s_schedule_read_task(struct tav_channel_handler *handler);

/* Takes encrypted messages from the socket side, and is also called with NULL by s_run_read to go
   on decrypting what is already held. A message belongs to the input queue from the first step on,
   so later failures are reported by shutting the channel down while the function still returns
   success. */
static int s_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (message != NULL) {
        tav_ilist_push_back(&secure_transport_handler->input_queue, &message->queueing_handle);
        /* The message stays queued unread and is freed at shutdown or by s_destroy. */
        if (secure_transport_handler->negotiation_failed) {
            return TAV_OP_SUCCESS;
        }
        if (!secure_transport_handler->negotiation_finished) {
            /* Saved now because driving the handshake can consume and free the message. */
            size_t message_len = message->message_data.len;
            if (s_drive_negotiation(handler)) {
                tav_channel_shutdown(slot->channel, TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
            } else {
                /* Handshake bytes do not reach a downstream handler that would open the window
                   again, so the same amount is given back here. Otherwise a long exchange would
                   use up the initial window and stop. */
                tav_channel_slot_increment_read_window(slot, message_len);
                if (secure_transport_handler->negotiation_finished) {
                    /* Application data that came with the last handshake bytes is already inside the
                     * session: decrypt it from a task rather than waiting for the socket, which may never
                     * become readable again. */
                    s_schedule_read_task(handler);
                }
            }
            return TAV_OP_SUCCESS;
        }
    }

    /* With no handler to the right there is no one to limit reading, so decryption goes on until
       the session runs dry and the data goes to on_data_read alone. */
    size_t downstream_window = SIZE_MAX;
    if (slot->adj_right != NULL) {
        downstream_window = tav_channel_slot_downstream_read_window(slot);
    }
    ST_LOGF(TAV_LL_TRACE, handler, "downstream window is %llu", (unsigned long long)downstream_window);
    size_t processed = 0;
    OSStatus status = noErr;
    /* Each pass decrypts into a fresh message. The loop ends when the downstream window is filled,
       with the rest left in the session or queue until the window grows, or when the session
       reports something other than noErr. A window of zero skips the loop entirely. */
    while (processed < downstream_window && status == noErr) {
        size_t want = downstream_window - processed;
        struct tav_io_message *outgoing_read_message =
            tav_channel_acquire_message_from_pool(slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, want);
        if (outgoing_read_message == NULL) {
            tav_channel_shutdown(slot->channel, tav_last_error());
            return TAV_OP_SUCCESS;
        }
        size_t read = 0;
        status = SSLRead(
            secure_transport_handler->ctx,
            outgoing_read_message->message_data.buffer,
            outgoing_read_message->message_data.capacity,
            &read);
        ST_LOGF(TAV_LL_TRACE, handler, "bytes read %llu", (unsigned long long)read);
        /* Tested before the status because SSLRead can deliver bytes and report would-block in the
           same call; those bytes have to be passed on. */
        if (read > 0) {
            processed += read;
            outgoing_read_message->message_data.len = read;
            /* Runs before the message is sent on, as it may not be touched once the next slot has
               it. */
            if (secure_transport_handler->on_data_read != NULL) {
                secure_transport_handler->on_data_read(
                    handler, slot, &outgoing_read_message->message_data, secure_transport_handler->user_data);
            }
            if (slot->adj_right != NULL) {
                if (tav_channel_slot_send_message(slot, outgoing_read_message, TAV_CHANNEL_DIR_READ)) {
                    tav_mem_release(outgoing_read_message->allocator, outgoing_read_message);
                    tav_channel_shutdown(slot->channel, tav_last_error());
                    return TAV_OP_SUCCESS;
                }
            } else {
                tav_mem_release(outgoing_read_message->allocator, outgoing_read_message);
            }
        } else {
            tav_mem_release(outgoing_read_message->allocator, outgoing_read_message);
        }
        /* Normal end of input: the session needs more encrypted bytes before it can produce
           another record. */
        if (status == errSSLWouldBlock) {
            break;
        }
        if (status != noErr) {
            ST_LOGF(TAV_LL_ERROR, handler, "error reported during SSLRead. OSStatus code %d", (int)status);
            /* The peer closed the session properly, so the channel shuts down without an error;
               other codes are turned into a read failure. */
            if (status == errSSLClosedGraceful) {
                ST_LOGF(TAV_LL_TRACE, handler, "connection shutting down gracefully.");
                tav_channel_shutdown(slot->channel, TAV_OP_SUCCESS);
            } else {
                tav_raise_error(TAV_IO_TLS_ERROR_READ_FAILURE);
                tav_channel_shutdown(slot->channel, TAV_IO_TLS_ERROR_READ_FAILURE);
            }
            break;
        }
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_TLS,
        "id=%p, Remaining window for this event-loop tick: %llu",
        (void *)handler,
        (unsigned long long)(downstream_window - processed));
    return TAV_OP_SUCCESS;
}

/* Encrypts one message. The session calls s_write_cb from inside SSLWrite, so the output is sent
   before this returns. On success the plaintext message is freed here; on an error it is not, and
   stays with the caller. */
static int s_process_write_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message) {
    (void)slot;
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (!secure_transport_handler->negotiation_finished) {
        return tav_raise_error(TAV_IO_TLS_ERROR_NOT_NEGOTIATED);
    }
    /* Must be stored before SSLWrite, since s_write_cb picks the completion up during that call. */
    secure_transport_handler->latest_message_on_completion = message->on_completion;
    secure_transport_handler->latest_message_completion_user_data = message->user_data;
    size_t processed = 0;
    OSStatus status =
        SSLWrite(secure_transport_handler->ctx, message->message_data.buffer, message->message_data.len, &processed);
    ST_LOGF(TAV_LL_TRACE, handler, "bytes written: %llu", (unsigned long long)processed);
    if (status != noErr) {
        ST_LOGF(TAV_LL_DEBUG, handler, "SSLWrite failed with OSStatus error code %d.", (int)status);
        return tav_raise_error(TAV_IO_TLS_ERROR_WRITE_FAILURE);
    }
    tav_mem_release(message->allocator, message);
    return TAV_OP_SUCCESS;
}

/* Passing NULL makes the read path skip queueing and go straight to decrypting. A cancelled task
   does not touch the handler. */
static void s_run_read(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    if (status == TAV_TASK_STATUS_RUN_READY) {
        struct tav_channel_handler *handler = arg;
        struct secure_transport_handler *secure_transport_handler = handler->impl;
        /* Cleared before reading, because passing data downstream can open the window again and
           schedule the next read while this one is still running. */
        secure_transport_handler->read_task_pending = false;
        s_process_read_message(handler, secure_transport_handler->parent_slot, NULL);
    }
}

/* Runs the read from the event loop instead of from within the caller, which may itself be inside
   a read. Requests made while one is pending merge into it, as that run will see the newest window
   anyway. */
static void s_schedule_read_task(struct tav_channel_handler *handler) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (secure_transport_handler->read_task_pending) {
        return;
    }
    secure_transport_handler->read_task_pending = true;
    tav_channel_task_init(
        &secure_transport_handler->read_task,
        s_run_read,
        handler,
        "secure_transport_channel_handler_read_on_window_increment");
    tav_channel_schedule_task_now(secure_transport_handler->parent_slot->channel, &secure_transport_handler->read_task);
}

/* Turns the plaintext window of the next handler into an encrypted window for this slot by adding
   an estimated overhead per record. For a downstream window of 40000 that is 3 records and 159
   extra bytes, 40159 in total; if the slot's window is 7168, it grows by 32991. The size argument
   is just logged, as the amount comes from the two windows. */
static int s_increment_read_window(struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    ST_LOGF(TAV_LL_TRACE, handler, "increment read window message received %llu", (unsigned long long)size);
    size_t downstream_size = tav_channel_slot_downstream_read_window(slot);
    size_t current_window_size = slot->window_size;
    size_t likely_records_count = (downstream_size + MAX_RECORD_SIZE - 1) / MAX_RECORD_SIZE;
    /* For an unlimited window the rounding sum above wraps around and yields 0 records, so the
       count is set directly. The total below then saturates at SIZE_MAX. */
    if (downstream_size == SIZE_MAX) {
        likely_records_count = SIZE_MAX / MAX_RECORD_SIZE;
    }
    size_t offset_size = likely_records_count > SIZE_MAX / EST_TLS_RECORD_OVERHEAD
                             ? SIZE_MAX
                             : likely_records_count * EST_TLS_RECORD_OVERHEAD;
    size_t total_desired_size = downstream_size > SIZE_MAX - offset_size ? SIZE_MAX : downstream_size + offset_size;
    /* The window is not reduced here: if it already covers the wanted size, nothing is sent
       upstream. */
    if (total_desired_size > current_window_size) {
        size_t window_update_size = total_desired_size - current_window_size;
        ST_LOGF(
            TAV_LL_TRACE,
            handler,
            "Propagating read window increment of size %llu",
            (unsigned long long)window_update_size);
        tav_channel_slot_increment_read_window(slot, window_update_size);
    }
    /* Data may be sitting decrypted in the session or waiting in the queue since the old window
       filled up. No new socket message need come to trigger it, so a read is scheduled. During the
       handshake this is left out, as SSLRead is not yet due. */
    if (secure_transport_handler->negotiation_finished) {
        s_schedule_read_task(handler);
    }
    return TAV_OP_SUCCESS;
}

static size_t s_message_overhead(struct tav_channel_handler *handler) {
    (void)handler;
    return EST_TLS_RECORD_OVERHEAD;
}

static size_t s_initial_window_size(struct tav_channel_handler *handler) {
    (void)handler;
    return EST_HANDSHAKE_SIZE;
}

static void s_reset_statistics(struct tav_channel_handler *handler) {
    (void)handler;
}

/* Adds a pointer to the handler's live statistics, not a snapshot, so the entry is usable just
   while the handler exists. */
static void s_gather_statistics(struct tav_channel_handler *handler, struct tav_array_list *stats) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    void *tls_stats = &secure_transport_handler->shared_state.stats;
    tav_array_list_push_back(stats, &tls_stats);
}

/* Returns the struct by value, but its buffer still belongs to the handler, so the caller must not
   clean it up. The length is 0 before the handshake ends or when no protocol was agreed. */
struct tav_byte_buf tav_tls_handler_protocol(struct tav_channel_handler *handler) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    return secure_transport_handler->protocol;
}

/* The result points into the handler's own string and must not be freed or outlive it. An empty
   buffer means that no server name was configured. */
struct tav_byte_buf tav_tls_handler_server_name(struct tav_channel_handler *handler) {
    struct secure_transport_handler *secure_transport_handler = handler->impl;
    if (secure_transport_handler->server_name == NULL) {
        struct tav_byte_buf empty = {0};
        return empty;
    }
    return tav_byte_buf_from_array(
        tav_string_bytes(secure_transport_handler->server_name), secure_transport_handler->server_name->len);
}

/* Shared by client and server handlers; the side they play is fixed in the session when it is
   created. */
static struct tav_channel_handler_vtable s_handler_vtable = {
    .shutdown = s_handle_shutdown,
    .process_read_message = s_process_read_message,
    .process_write_message = s_process_write_message,
    .increment_read_window = s_increment_read_window,
    .initial_window_size = s_initial_window_size,
    .message_overhead = s_message_overhead,
    .destroy = s_destroy,
    .reset_statistics = s_reset_statistics,
    .gather_statistics = s_gather_statistics,
};

static SSLProtocol s_min_protocol(enum tav_tls_versions version) {
    switch (version) {
        case TAV_IO_SSLv3:
            return kSSLProtocol3;
        case TAV_IO_TLSv1:
            return kTLSProtocol1;
        case TAV_IO_TLSv1_1:
        case TAV_IO_TLSv1_2:
            return kTLSProtocol12;
        case TAV_IO_TLSv1_3:
            return kTLSProtocol13;
        default:
            /* Tells s_tls_handler_new to leave the session's default minimum version as it is. */
            return kSSLProtocolUnknown;
    }
}

/* Creates the handler and its session for either side and applies the context's and the
   connection's options. The session must be fully configured here, since the handshake can start
   as soon as the handler is returned. A failure after the allocation goes through s_destroy and
   returns NULL. */
static struct tav_channel_handler *s_tls_handler_new(
    struct tav_allocator *allocator,
    struct tav_tls_connection_options *options,
    struct tav_channel_slot *slot,
    SSLProtocolSide protocol_side) {
    struct secure_transport_ctx *secure_transport_ctx = options->ctx->impl;
    struct secure_transport_handler *secure_transport_handler =
        tav_mem_calloc(allocator, 1, sizeof(struct secure_transport_handler));
    if (secure_transport_handler == NULL) {
        return NULL;
    }
    /* These fields, the input queue and the shared state are set up before the first jump to
       cleanup_handler, because s_destroy uses them. */
    secure_transport_handler->handler.alloc = allocator;
    secure_transport_handler->handler.impl = secure_transport_handler;
    secure_transport_handler->handler.vtable = &s_handler_vtable;
    secure_transport_handler->handler.slot = slot;
    secure_transport_handler->wrapped_allocator = secure_transport_ctx->wrapped_allocator;
    secure_transport_handler->advertise_alpn_message = options->advertise_alpn_message;
    secure_transport_handler->on_data_read = options->on_data_read;
    secure_transport_handler->on_error = options->on_error;
    secure_transport_handler->on_negotiation_result = options->on_negotiation_result;
    secure_transport_handler->user_data = options->user_data;
    secure_transport_handler->parent_slot = slot;
    tav_ilist_init(&secure_transport_handler->input_queue);
    tav_tls_channel_handler_shared_init(
        &secure_transport_handler->shared_state, &secure_transport_handler->handler, options);

    secure_transport_handler->ctx =
        SSLCreateContext(secure_transport_handler->wrapped_allocator, protocol_side, kSSLStreamType);
    if (secure_transport_handler->ctx == NULL) {
        ST_LOGF(TAV_LL_FATAL, &secure_transport_handler->handler, "failed to initialize an SSL Context.");
        tav_raise_error(TAV_IO_TLS_CTX_ERROR);
        goto cleanup_handler;
    }
    SSLProtocol min_protocol = s_min_protocol(secure_transport_ctx->minimum_version);
    if (min_protocol != kSSLProtocolUnknown) {
        SSLSetProtocolVersionMin(secure_transport_handler->ctx, min_protocol);
    }
    /* The connection value is this struct, which s_read_cb and s_write_cb cast back. Both settings
       have to be in place before the first SSLHandshake call. */
    if (SSLSetIOFuncs(secure_transport_handler->ctx, s_read_cb, s_write_cb) != noErr ||
        SSLSetConnection(secure_transport_handler->ctx, secure_transport_handler) != noErr) {
        ST_LOGF(TAV_LL_FATAL, &secure_transport_handler->handler, "failed to initialize an SSL Context.");
        tav_raise_error(TAV_IO_TLS_CTX_ERROR);
        goto cleanup_handler;
    }
    secure_transport_handler->verify_peer = secure_transport_ctx->verify_peer;
    /* Breaking on server authentication keeps the platform from checking the certificate itself;
       s_drive_negotiation then continues past the pause without a trust check. */
    if (!secure_transport_ctx->verify_peer && protocol_side == kSSLClientSide) {
        ST_LOGF(
            TAV_LL_WARN,
            &secure_transport_handler->handler,
            "x.509 validation has been disabled. If this is not running in a test environment, this is likely a "
            "security vulnerability.");
        SSLSetSessionOption(secure_transport_handler->ctx, kSSLSessionOptionBreakOnServerAuth, true);
    }
    if (secure_transport_ctx->certs != NULL) {
        SSLSetCertificate(secure_transport_handler->ctx, secure_transport_ctx->certs);
    }
    secure_transport_handler->ca_certs = NULL;
    /* With a custom CA and verification on, the session is told to pause once the peer's
       certificate is in, so that s_evaluate_peer_trust can judge it. A server pauses on the
       client's certificate, a client on the server's. Without a custom CA a verifying client sets
       no break and the platform checks against the system roots. */
    if (secure_transport_ctx->ca_cert != NULL) {
        secure_transport_handler->ca_certs = secure_transport_ctx->ca_cert;
        if (protocol_side == kSSLServerSide && secure_transport_ctx->verify_peer) {
            SSLSetSessionOption(secure_transport_handler->ctx, kSSLSessionOptionBreakOnClientAuth, true);
        } else if (secure_transport_ctx->verify_peer) {
            SSLSetSessionOption(secure_transport_handler->ctx, kSSLSessionOptionBreakOnServerAuth, true);
        }
    }
    /* The handler keeps its own copy for the trust policy, for logging and for
       tav_tls_handler_server_name; the session is given the name as well, for its own use. */
    if (options->server_name != NULL) {
        secure_transport_handler->server_name = tav_string_new_from_string(allocator, options->server_name);
        if (secure_transport_handler->server_name == NULL) {
            goto cleanup_handler;
        }
        SSLSetPeerDomainName(
            secure_transport_handler->ctx, tav_string_c_str(options->server_name), options->server_name->len);
    }

    struct tav_string *alpn_list = NULL;
    /* A list given for the connection replaces the context's list completely; the two are not
       merged. */
    if (options->alpn_list != NULL) {
        alpn_list = options->alpn_list;
        ST_LOGF(TAV_LL_DEBUG, &secure_transport_handler->handler, "setting ALPN list %s", tav_string_c_str(alpn_list));
    } else {
        alpn_list = secure_transport_ctx->alpn_list;
    }
    if (alpn_list != NULL && tav_tls_is_alpn_available()) {
        struct tav_byte_cursor alpn_data = tav_byte_cursor_from_string(alpn_list);
        struct tav_byte_cursor protocol_cursor;
        /* The same cursor goes into every split call, so it must not start out with stack garbage. */
        memset(&protocol_cursor, 0, sizeof(protocol_cursor));
        CFMutableArrayRef alpn_array =
            CFArrayCreateMutable(secure_transport_handler->wrapped_allocator, 0, &kCFTypeArrayCallBacks);
        if (alpn_array == NULL) {
            goto cleanup_handler;
        }
        /* For the list "h2;http/1.1" the array gets "h2" and then "http/1.1", keeping the order of
           the list. */
        while (tav_byte_cursor_next_split(&alpn_data, ';', &protocol_cursor)) {
            char name[256];
            /* Empty names are skipped, as are those of 256 bytes or more: name needs one byte for
               the terminator, so 255 is the longest that fits. */
            if (protocol_cursor.len == 0 || protocol_cursor.len >= sizeof(name)) {
                continue;
            }
            memcpy(name, protocol_cursor.ptr, protocol_cursor.len);
            name[protocol_cursor.len] = 0;
            CFStringRef protocol =
                CFStringCreateWithCString(secure_transport_handler->wrapped_allocator, name, kCFStringEncodingASCII);
            if (protocol != NULL) {
                CFArrayAppendValue(alpn_array, protocol);
                /* The array holds its own reference through the type callbacks, so ours is given
                   up at once. */
                CFRelease(protocol);
            }
        }
        SSLSetALPNProtocols(secure_transport_handler->ctx, alpn_array);
        CFRelease(alpn_array);
    }
    return &secure_transport_handler->handler;

cleanup_handler:
    s_destroy(&secure_transport_handler->handler);
    return NULL;
}

struct tav_channel_handler *tav_tls_client_handler_new(
    struct tav_allocator *allocator, struct tav_tls_connection_options *options, struct tav_channel_slot *slot) {
    return s_tls_handler_new(allocator, options, slot, kSSLClientSide);
}

struct tav_channel_handler *tav_tls_server_handler_new(
    struct tav_allocator *allocator, struct tav_tls_connection_options *options, struct tav_channel_slot *slot) {
    return s_tls_handler_new(allocator, options, slot, kSSLServerSide);
}
