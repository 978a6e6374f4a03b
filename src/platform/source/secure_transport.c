/*
 * Runs TLS sessions in which libssl does the protocol work and the caller's two functions move the
 * bytes. A custom BIO joins them: libssl calls it, and it calls read_fn or write_fn with the
 * caller's connection value. Callers create a context, set the functions and options, then repeat
 * the handshake until it stops reporting errSSLWouldBlock, and only then read and write.
 * Verification settings are applied once, at the first handshake step, so options that affect them
 * must come earlier. A fatal result is kept in the context and returned by later handshakes, reads
 * and writes.
 */
#define _GNU_SOURCE
/* Stream TLS sessions over libssl, moving records through the caller's read and write functions. */
#include <platform/secure_transport.h>

#include "sec_private.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* The context owns ssl_ctx, ssl, the domain name and the ALPN list. connection is an opaque caller
   value that is passed through and not released here. */
struct SSLContext {
    struct cf_object base;
    SSL_CTX *ssl_ctx;
    SSL *ssl;
    SSLProtocolSide side;
    SSLReadFunc read_fn;
    SSLWriteFunc write_fn;
    SSLConnectionRef connection;
    SSLProtocol min_version;
    bool break_on_server_auth;
    bool break_on_client_auth;
    bool peer_auth_reported;
    bool configured;
    char *peer_domain_name;
    unsigned char *alpn_wire; /* length-prefixed protocol list */
    size_t alpn_wire_len;
    /* A fatal status stays: a broken session never recovers. */
    OSStatus fatal_status;
};

/* One method table serves all contexts in the process and is built on first use; the once flag
   keeps concurrent creators from building it twice. */
static BIO_METHOD *s_bio_method = NULL;
static CRYPTO_ONCE s_bio_method_once = CRYPTO_ONCE_STATIC_INIT;

/* length goes in as the number of bytes offered and comes back as the number the caller's function
   took. */
static int s_bio_write(BIO *bio, const char *data, int len) {
    SSLContextRef context = BIO_get_data(bio);
    BIO_clear_retry_flags(bio);
    size_t length = (size_t)len;
    OSStatus status = context->write_fn(context->connection, data, &length);
    if (status == noErr) {
        return (int)length;
    }
    if (status == errSSLWouldBlock) {
        /* A partial write counts as success for the bytes taken, so libssl goes on with the rest.
           Of 100 bytes with 40 taken it gets 40; reporting a retry instead would send those 40
           again. */
        if (length > 0) {
            return (int)length;
        }
        BIO_set_retry_write(bio);
    }
    /* Without the retry flag libssl sees -1 as a real I/O error, which the session functions then
       turn into a fatal status. */
    return -1;
}

static int s_bio_read(BIO *bio, char *data, int len) {
    SSLContextRef context = BIO_get_data(bio);
    BIO_clear_retry_flags(bio);
    size_t length = (size_t)len;
    OSStatus status = context->read_fn(context->connection, data, &length);
    /* Bytes that arrived before the source ran dry are delivered now. Only an empty would-block
       result asks for a retry, otherwise those bytes would be lost. */
    if (status == noErr || (status == errSSLWouldBlock && length > 0)) {
        return (int)length;
    }
    if (status == errSSLWouldBlock) {
        BIO_set_retry_read(bio);
    }
    return -1;
}

static long s_bio_ctrl(BIO *bio, int cmd, long num, void *ptr) {
    (void)bio;
    (void)num;
    (void)ptr;
    /* libssl flushes after its handshake messages and needs 1 to go on; 0 would stall the
       handshake. Nothing is buffered here, so a flush has no work to do. */
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static void s_make_bio_method(void) {
    s_bio_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "secure transport io");
    BIO_meth_set_write(s_bio_method, s_bio_write);
    BIO_meth_set_read(s_bio_method, s_bio_read);
    BIO_meth_set_ctrl(s_bio_method, s_bio_ctrl);
}

/* Freeing ssl also frees the BIO attached to it. This runs for half-built contexts too, when
   SSLCreateContext gives up early, so fields not set yet have to be NULL. */
static void s_context_finalize(struct cf_object *object) {
    SSLContextRef context = (SSLContextRef)object;
    SSL_free(context->ssl);
    SSL_CTX_free(context->ssl_ctx);
    free(context->peer_domain_name);
    free(context->alpn_wire);
}

SSLContextRef SSLCreateContext(CFAllocatorRef alloc, SSLProtocolSide protocolSide, SSLConnectionType connectionType) {
    if (connectionType != kSSLStreamType) {
        return NULL;
    }
    CRYPTO_THREAD_run_once(&s_bio_method_once, s_make_bio_method);
    if (s_bio_method == NULL) {
        return NULL;
    }
    SSLContextRef context = cf_object_create(alloc, sizeof(struct SSLContext), CF_TYPE_SSL_CONTEXT, s_context_finalize);
    if (context == NULL) {
        return NULL;
    }
    context->side = protocolSide;
    context->ssl_ctx = SSL_CTX_new(protocolSide == kSSLClientSide ? TLS_client_method() : TLS_server_method());
    if (context->ssl_ctx == NULL) {
        CFRelease(context);
        return NULL;
    }
    context->ssl = SSL_new(context->ssl_ctx);
    if (context->ssl == NULL) {
        CFRelease(context);
        return NULL;
    }
    BIO *bio = BIO_new(s_bio_method);
    if (bio == NULL) {
        CFRelease(context);
        return NULL;
    }
    /* The BIO keeps a plain pointer without a retain. The context owns the BIO through ssl, so a
       counted reference would form a cycle and neither would be freed. */
    BIO_set_data(bio, context);
    /* libssl refuses to read or write through a BIO that is not marked as initialized. */
    BIO_set_init(bio, 1);
    /* The same BIO serves both directions, and SSL_set_bio takes over its single reference, so it
       is not freed here. */
    SSL_set_bio(context->ssl, bio, bio);
    /* The role has to be chosen here, because SSL_do_handshake fails when neither state is set. */
    if (protocolSide == kSSLClientSide) {
        SSL_set_connect_state(context->ssl);
    } else {
        SSL_set_accept_state(context->ssl);
    }
    return context;
}

/* Both functions are required, and SSLHandshake returns errSecParam until they are set. */
OSStatus SSLSetIOFuncs(SSLContextRef context, SSLReadFunc readFunc, SSLWriteFunc writeFunc) {
    if (context == NULL || readFunc == NULL || writeFunc == NULL) {
        return errSecParam;
    }
    context->read_fn = readFunc;
    context->write_fn = writeFunc;
    return noErr;
}

OSStatus SSLSetConnection(SSLContextRef context, SSLConnectionRef connection) {
    if (context == NULL) {
        return errSecParam;
    }
    context->connection = connection;
    return noErr;
}

/* Maps the version constants to libssl's numbers and sets the lower bound on this session only.
   errSecParam stands for an unknown constant as well as a bound that libssl refuses. */
OSStatus SSLSetProtocolVersionMin(SSLContextRef context, SSLProtocol minVersion) {
    if (context == NULL) {
        return errSecParam;
    }
    int version = 0;
    switch (minVersion) {
        case kSSLProtocol3:
            version = SSL3_VERSION;
            break;
        case kTLSProtocol1:
            version = TLS1_VERSION;
            break;
        case kTLSProtocol11:
            version = TLS1_1_VERSION;
            break;
        case kTLSProtocol12:
            version = TLS1_2_VERSION;
            break;
        case kTLSProtocol13:
            version = TLS1_3_VERSION;
            break;
        default:
            return errSecParam;
    }
    context->min_version = minVersion;
    return SSL_set_min_proto_version(context->ssl, version) == 1 ? noErr : errSecParam;
}

/* Other options are accepted without effect. The two break options pick the verify mode in
   s_configure, so they must be set before the first SSLHandshake. */
OSStatus SSLSetSessionOption(SSLContextRef context, SSLSessionOption option, Boolean value) {
    if (context == NULL) {
        return errSecParam;
    }
    if (option == kSSLSessionOptionBreakOnServerAuth) {
        context->break_on_server_auth = value != 0;
    } else if (option == kSSLSessionOptionBreakOnClientAuth) {
        context->break_on_client_auth = value != 0;
    }
    return noErr;
}

/* Item 0 must be an identity, which supplies the certificate and private key. Later items extend
   the chain sent to the peer, and those that are not certificates are skipped. */
OSStatus SSLSetCertificate(SSLContextRef context, CFArrayRef certRefs) {
    if (context == NULL || certRefs == NULL || CFArrayGetCount(certRefs) == 0) {
        return errSecParam;
    }
    SecIdentityRef identity = (SecIdentityRef)CFArrayGetValueAtIndex(certRefs, 0);
    if (!cf_is_type(identity, CF_TYPE_SEC_IDENTITY)) {
        return errSecParam;
    }
    if (SSL_use_certificate(context->ssl, identity->x509) != 1 ||
        SSL_use_PrivateKey(context->ssl, identity->key) != 1) {
        /* The error queue belongs to the thread, and entries left in it could make a later
           SSL_get_error report a failure that did not happen. */
        ERR_clear_error();
        return errSecParam;
    }
    for (CFIndex i = 1; i < CFArrayGetCount(certRefs); ++i) {
        SecCertificateRef cert = (SecCertificateRef)CFArrayGetValueAtIndex(certRefs, i);
        if (cf_is_type(cert, CF_TYPE_SEC_CERTIFICATE)) {
            SSL_add1_chain_cert(context->ssl, cert->x509);
        }
    }
    return noErr;
}

/* Copies at most peerNameLen bytes and terminates the copy, so the input needs no NUL. A client
   sends the name as SNI; s_configure and SSLCopyPeerTrust use it later for the name check. */
OSStatus SSLSetPeerDomainName(SSLContextRef context, const char *peerName, size_t peerNameLen) {
    if (context == NULL || peerName == NULL) {
        return errSecParam;
    }
    free(context->peer_domain_name);
    context->peer_domain_name = strndup(peerName, peerNameLen);
    if (context->peer_domain_name == NULL) {
        return errSecAllocate;
    }
    if (context->side == kSSLClientSide) {
        SSL_set_tlsext_host_name(context->ssl, context->peer_domain_name);
    }
    return noErr;
}

static int s_alpn_select(
    SSL *ssl,
    const unsigned char **out,
    unsigned char *outlen,
    const unsigned char *in,
    unsigned int inlen,
    void *arg) {
    (void)ssl;
    SSLContextRef context = arg;
    unsigned char *selected = NULL;
    /* The local list comes first, so its order decides when both sides share several protocols.
       Without a shared one the handshake goes on with no ALPN result. */
    if (SSL_select_next_proto(&selected, outlen, context->alpn_wire, (unsigned int)context->alpn_wire_len, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

/* Encodes the names as libssl expects them, one length byte before each: "h2" and "http/1.1" take
   3 + 9 = 12 bytes. A first pass checks and measures, a second one writes, so a bad name leaves
   the previous list in place. */
OSStatus SSLSetALPNProtocols(SSLContextRef context, CFArrayRef protocols) {
    if (context == NULL || protocols == NULL) {
        return errSecParam;
    }
    size_t total = 0;
    for (CFIndex i = 0; i < CFArrayGetCount(protocols); ++i) {
        const char *name = CFStringGetCStringPtr(CFArrayGetValueAtIndex(protocols, i), kCFStringEncodingASCII);
        size_t len = name != NULL ? strlen(name) : 0;
        /* The length must fit in one byte and an empty name is not allowed in the format, hence 1
           to 255. */
        if (len == 0 || len > 255) {
            return errSecParam;
        }
        total += len + 1;
    }
    /* malloc(0) may return NULL, which would look like a failed allocation for an empty array. */
    unsigned char *wire = malloc(total > 0 ? total : 1);
    if (wire == NULL) {
        return errSecAllocate;
    }
    size_t offset = 0;
    for (CFIndex i = 0; i < CFArrayGetCount(protocols); ++i) {
        const char *name = CFStringGetCStringPtr(CFArrayGetValueAtIndex(protocols, i), kCFStringEncodingASCII);
        size_t len = strlen(name);
        wire[offset++] = (unsigned char)len;
        memcpy(wire + offset, name, len);
        offset += len;
    }
    free(context->alpn_wire);
    context->alpn_wire = wire;
    context->alpn_wire_len = total;
    if (context->side == kSSLClientSide) {
        /* This call returns 0 on success, unlike most of libssl. The client hands its list over
           here, while a server consults alpn_wire when the client's offer arrives. */
        if (SSL_set_alpn_protos(context->ssl, wire, (unsigned int)total) != 0) {
            return errSecParam;
        }
    } else {
        SSL_CTX_set_alpn_select_cb(context->ssl_ctx, s_alpn_select, context);
    }
    return noErr;
}

/* Gives an array with the one negotiated name, or an empty array when nothing was negotiated. The
   caller releases it. */
OSStatus SSLCopyALPNProtocols(SSLContextRef context, CFArrayRef *protocols) {
    if (context == NULL || protocols == NULL) {
        return errSecParam;
    }
    CFMutableArrayRef array = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    if (array == NULL) {
        return errSecAllocate;
    }
    const unsigned char *selected = NULL;
    unsigned int selected_len = 0;
    SSL_get0_alpn_selected(context->ssl, &selected, &selected_len);
    if (selected != NULL && selected_len > 0) {
        /* An ALPN name has at most 255 bytes, so the name and the added NUL fit. */
        char name[256];
        memcpy(name, selected, selected_len);
        name[selected_len] = 0;
        CFStringRef string = CFStringCreateWithCString(NULL, name, kCFStringEncodingASCII);
        if (string != NULL) {
            CFArrayAppendValue(array, string);
            /* The array retains its elements, so the reference from creation is given up here. */
            CFRelease(string);
        }
    }
    *protocols = array;
    return noErr;
}

/* Lets the handshake finish whatever the chain looks like. It is installed only when the caller
   asked to break on peer authentication and judges the chain itself through SSLCopyPeerTrust. */
static int s_accept_any(int preverify_ok, X509_STORE_CTX *ctx) {
    (void)preverify_ok;
    (void)ctx;
    return 1;
}

/* Verification mode, decided once before the first handshake step. */
static void s_configure(SSLContextRef context) {
    if (context->configured) {
        return;
    }
    context->configured = true;
    if (context->side == kSSLClientSide) {
        if (context->break_on_server_auth) {
            SSL_set_verify(context->ssl, SSL_VERIFY_PEER, s_accept_any);
        } else {
            SSL_CTX_set_default_verify_paths(context->ssl_ctx);
            /* With no callback libssl's own verdict stands, and a chain that does not verify ends
               the handshake. */
            SSL_set_verify(context->ssl, SSL_VERIFY_PEER, NULL);
            if (context->peer_domain_name != NULL) {
                sec_verify_param_set_peer_name(SSL_get0_param(context->ssl), context->peer_domain_name);
            }
        }
    } else if (context->break_on_client_auth) {
        /* Asks the client for a certificate but does not insist on one, so SSLCopyPeerTrust may
           later give a NULL trust. The second flag avoids asking again on renegotiation. */
        SSL_set_verify(context->ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, s_accept_any);
    } else {
        SSL_set_verify(context->ssl, SSL_VERIFY_NONE, NULL);
    }
}

static OSStatus s_fatal(SSLContextRef context, OSStatus status) {
    context->fatal_status = status;
    ERR_clear_error();
    return status;
}

/* Call it again after errSSLWouldBlock, once the transport is ready; libssl resumes where it
   stopped. */
OSStatus SSLHandshake(SSLContextRef context) {
    if (context == NULL || context->read_fn == NULL || context->write_fn == NULL) {
        return errSecParam;
    }
    if (context->fatal_status != noErr) {
        return context->fatal_status;
    }
    s_configure(context);
    int rc = SSL_do_handshake(context->ssl);
    if (rc == 1) {
        bool breaks = context->side == kSSLClientSide ? context->break_on_server_auth : context->break_on_client_auth;
        /* The break is reported once, after libssl has completed the handshake. The next call
           finds it still complete and returns noErr, so a caller that accepts the peer simply
           calls again. */
        if (breaks && !context->peer_auth_reported) {
            context->peer_auth_reported = true;
            return errSSLPeerAuthCompleted;
        }
        return noErr;
    }
    int err = SSL_get_error(context->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return errSSLWouldBlock;
    }
    /* Separates a rejected certificate chain from other handshake failures; the verify result has
       to be read before the session is marked as failed. */
    if (SSL_get_verify_result(context->ssl) != X509_V_OK) {
        return s_fatal(context, errSSLXCertChainInvalid);
    }
    return s_fatal(context, errSSLPeerHandshakeFail);
}

OSStatus SSLCopyPeerTrust(SSLContextRef context, SecTrustRef *trust) {
    if (context == NULL || trust == NULL) {
        return errSecParam;
    }
    *trust = NULL;
    /* Both pointers are borrowed from ssl. The leaf is passed separately because on the server
       side libssl leaves the peer's own certificate out of the chain. */
    X509 *leaf = SSL_get0_peer_certificate(context->ssl);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(context->ssl);
    /* A peer without certificates is no error: the result is noErr with a NULL trust, so callers
       must test both. */
    if (leaf == NULL && chain == NULL) {
        return noErr;
    }
    *trust = sec_trust_create(chain, leaf, context->side == kSSLClientSide ? context->peer_domain_name : NULL);
    return *trust != NULL ? noErr : errSecAllocate;
}

OSStatus SSLRead(SSLContextRef context, void *data, size_t dataLength, size_t *processed) {
    if (context == NULL || processed == NULL) {
        return errSecParam;
    }
    *processed = 0;
    if (context->fatal_status != noErr) {
        return context->fatal_status;
    }
    if (dataLength == 0) {
        return noErr;
    }
    size_t read_bytes = 0;
    if (SSL_read_ex(context->ssl, data, dataLength, &read_bytes) == 1) {
        *processed = read_bytes;
        return noErr;
    }
    /* The _ex calls return 0 on any failure, so 0 is the value SSL_get_error has to be given. */
    int err = SSL_get_error(context->ssl, 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return errSSLWouldBlock;
    }
    /* The peer closed in an orderly way. The status is stored like a failure, so later reads and
       writes return errSSLClosedGraceful as well. */
    if (err == SSL_ERROR_ZERO_RETURN) {
        return s_fatal(context, errSSLClosedGraceful);
    }
    return s_fatal(context, errSSLClosedAbort);
}

OSStatus SSLWrite(SSLContextRef context, const void *data, size_t dataLength, size_t *processed) {
    if (context == NULL || processed == NULL) {
        return errSecParam;
    }
    *processed = 0;
    if (context->fatal_status != noErr) {
        return context->fatal_status;
    }
    if (dataLength == 0) {
        return noErr;
    }
    size_t written = 0;
    /* Partial writes are not enabled, so success means all of dataLength was taken. After
       errSSLWouldBlock the caller must repeat the call with the same buffer and length, or libssl
       rejects the retry. */
    if (SSL_write_ex(context->ssl, data, dataLength, &written) == 1) {
        *processed = written;
        return noErr;
    }
    int err = SSL_get_error(context->ssl, 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return errSSLWouldBlock;
    }
    return s_fatal(context, errSSLClosedAbort);
}

OSStatus SSLClose(SSLContextRef context) {
    if (context == NULL) {
        return errSecParam;
    }
    /* libssl reports an error for a shutdown during the handshake, so the closing alert is sent
       only after it. It goes out through write_fn, so the connection must still be usable; the
       peer's answer is not awaited. */
    if (SSL_is_init_finished(context->ssl)) {
        SSL_shutdown(context->ssl);
    }
    ERR_clear_error();
    return noErr;
}
