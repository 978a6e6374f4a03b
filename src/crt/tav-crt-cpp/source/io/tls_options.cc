/*
 * Wraps the C library's TLS context options, connection options, contexts and channel handlers in
 * C++ objects that own them. Settings are collected in a TlsContextOptions, a TlsContext is built
 * from them, and the context then hands out TlsConnectionOptions for single connections. Both
 * option classes carry an m_isInit flag that says whether the C struct holds something to clean
 * up, and setters act only while it is true. Nothing here reports failure by throwing: callers
 * look at return values, stored error codes or the flag.
 */
#include <tav/crt/io/tls_options.h>

#include <tav/common/string.h>

#include <cstring>

namespace Tav {
namespace Crt {
namespace Io {

namespace {
/* The I/O library's "tls-handler" subject. */
constexpr tav_log_subject_t kTlsHandlerSubject = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_IO_PACKAGE_ID) + 4;
} // namespace

// Keeps a shared reference, so the library object lives at least as long as these options.
TlsContextPkcs11Options::TlsContextPkcs11Options(const std::shared_ptr<Pkcs11Lib> &pkcs11Lib, Allocator *) noexcept
    : m_pkcs11Lib(pkcs11Lib) {}

/* Context options. */

TlsContextOptions::TlsContextOptions() noexcept : m_options(), m_isInit(false) {}

// Cleans up only when an Init function succeeded and the contents were not moved away.
TlsContextOptions::~TlsContextOptions() {
    if (m_isInit) {
        tav_tls_ctx_options_clean_up(&m_options);
    }
}

// Takes over the C struct by a plain byte-for-byte copy, so for a moment both objects refer to the
// same resources. Zeroing the source and clearing its flag leaves one owner; otherwise both
// destructors would clean up the same resources.
TlsContextOptions::TlsContextOptions(TlsContextOptions &&other) noexcept
    : m_options(other.m_options), m_isInit(other.m_isInit) {
    std::memset(&other.m_options, 0, sizeof(other.m_options));
    other.m_isInit = false;
}

TlsContextOptions &TlsContextOptions::operator=(TlsContextOptions &&other) noexcept {
    // Without the self check, assigning an object to itself would clean up the very contents it is
    // about to copy.
    if (this != &other) {
        if (m_isInit) {
            tav_tls_ctx_options_clean_up(&m_options);
        }
        m_options = other.m_options;
        m_isInit = other.m_isInit;
        std::memset(&other.m_options, 0, sizeof(other.m_options));
        other.m_isInit = false;
    }
    return *this;
}

// Reports the current library error rather than a code stored in this object, so read it right
// after the failing call, before other library calls can change it.
int TlsContextOptions::LastError() const noexcept {
    return LastErrorOrUnknown();
}

// The C call's result is not consulted here, so the returned options are marked initialised in
// every case, unlike the other Init functions.
TlsContextOptions TlsContextOptions::InitDefaultClient(Allocator *allocator) noexcept {
    TlsContextOptions options;
    tav_tls_ctx_options_init_default_client(&options.m_options, allocator);
    options.m_isInit = true;
    return options;
}

// Loads the certificate and key from files. If the C call fails, the returned object has m_isInit
// false: its bool setters then return false, its void setters do nothing, and its destructor skips
// the cleanup.
TlsContextOptions
TlsContextOptions::InitClientWithMtls(const char *certPath, const char *pkeyPath, Allocator *allocator) noexcept {
    TlsContextOptions options;
    options.m_isInit =
        tav_tls_ctx_options_init_client_mtls_from_path(&options.m_options, allocator, certPath, pkeyPath) == 0;
    return options;
}

// Same contract as the path overload, but the certificate and key contents come straight from
// memory.
TlsContextOptions
TlsContextOptions::InitClientWithMtls(const ByteCursor &cert, const ByteCursor &pkey, Allocator *allocator) noexcept {
    TlsContextOptions options;
    options.m_isInit = tav_tls_ctx_options_init_client_mtls(&options.m_options, allocator, &cert, &pkey) == 0;
    return options;
}

TlsContextOptions
TlsContextOptions::InitClientWithMtlsPkcs11(const TlsContextPkcs11Options &, Allocator *allocator) noexcept {
    TlsContextOptions options;
    options.m_isInit = tav_tls_ctx_options_init_client_mtls_with_pkcs11(&options.m_options, allocator, nullptr) == 0;
    return options;
}

TlsContextOptions TlsContextOptions::InitClientWithMtlsPkcs12(
    const char *pkcs12Path, const char *pkcs12Pwd, Allocator *allocator) noexcept {
    TlsContextOptions options;
    // The cursor only points at the caller's password text, which must therefore be a valid
    // zero-terminated string for the length of this call.
    ByteCursor password = tav_byte_cursor_from_c_str(pkcs12Pwd);
    options.m_isInit = tav_tls_ctx_options_init_client_mtls_pkcs12_from_path(
                           &options.m_options, allocator, pkcs12Path, &password) == 0;
    return options;
}

TlsContextOptions
TlsContextOptions::InitClientWithMtlsSystemPath(const char *windowsCertStorePath, Allocator *allocator) noexcept {
    TlsContextOptions options;
    options.m_isInit =
        tav_tls_ctx_options_init_client_mtls_from_system_path(&options.m_options, allocator, windowsCertStorePath) == 0;
    return options;
}

bool TlsContextOptions::IsAlpnSupported() noexcept {
    return tav_tls_is_alpn_available();
}

// Like the other bool setters of this class, it tests m_isInit first, so the C function never sees
// an uninitialised struct. A false result can mean either uninitialised options or a rejected
// value.
bool TlsContextOptions::SetKeychainPath(ByteCursor &keychainPath) noexcept {
    return m_isInit && tav_tls_ctx_options_set_keychain_path(&m_options, &keychainPath) == 0;
}

bool TlsContextOptions::SetAlpnList(const char *alpnList) noexcept {
    return m_isInit && tav_tls_ctx_options_set_alpn_list(&m_options, alpnList) == 0;
}

// Has no way to report that the options are uninitialised: the request is then dropped silently.
// The same holds for the minimum version and cipher preference setters, so check the options
// before relying on these settings.
void TlsContextOptions::SetVerifyPeer(bool verifyPeer) noexcept {
    if (m_isInit) {
        tav_tls_ctx_options_set_verify_peer(&m_options, verifyPeer);
    }
}

void TlsContextOptions::SetMinimumTlsVersion(tav_tls_versions minimumTlsVersion) {
    if (m_isInit) {
        tav_tls_ctx_options_set_minimum_tls_version(&m_options, minimumTlsVersion);
    }
}

void TlsContextOptions::SetTlsCipherPreference(tav_tls_cipher_pref cipherPref) {
    if (m_isInit) {
        tav_tls_ctx_options_set_tls_cipher_preference(&m_options, cipherPref);
    }
}

bool TlsContextOptions::OverrideDefaultTrustStore(const char *caPath, const char *caFile) noexcept {
    return m_isInit && tav_tls_ctx_options_override_default_trust_store_from_path(&m_options, caPath, caFile) == 0;
}

bool TlsContextOptions::OverrideDefaultTrustStore(const ByteCursor &ca) noexcept {
    return m_isInit && tav_tls_ctx_options_override_default_trust_store(&m_options, &ca) == 0;
}

/* Connection options. */

TlsConnectionOptions::TlsConnectionOptions() noexcept
    : m_tlsConnectionOptions(), m_allocator(nullptr), m_lastError(0), m_isInit(false) {}

// Marked initialised from the start, so the destructor will clean up whatever the C call sets up
// from the context. The allocator is kept because the later setters pass it on.
TlsConnectionOptions::TlsConnectionOptions(tav_tls_ctx *ctx, Allocator *allocator) noexcept
    : m_tlsConnectionOptions(), m_allocator(allocator), m_lastError(0), m_isInit(true) {
    tav_tls_connection_options_init_from_ctx(&m_tlsConnectionOptions, ctx);
}

TlsConnectionOptions::~TlsConnectionOptions() {
    if (m_isInit) {
        tav_tls_connection_options_clean_up(&m_tlsConnectionOptions);
    }
}

// Starts out uninitialised and becomes initialised only if the C library's copy succeeds. On
// failure the new object is empty and holds the reason in m_lastError; copying an uninitialised
// source gives an empty object with error 0.
TlsConnectionOptions::TlsConnectionOptions(const TlsConnectionOptions &other) noexcept
    : m_tlsConnectionOptions(), m_allocator(other.m_allocator), m_lastError(0), m_isInit(false) {
    if (other.m_isInit) {
        if (tav_tls_connection_options_copy(&m_tlsConnectionOptions, &other.m_tlsConnectionOptions) == 0) {
            m_isInit = true;
        } else {
            m_lastError = LastErrorOrUnknown();
        }
    }
}

// The old contents are released before the copy is tried, so a failed copy leaves this object
// empty instead of restoring its former settings.
TlsConnectionOptions &TlsConnectionOptions::operator=(const TlsConnectionOptions &other) noexcept {
    if (this != &other) {
        if (m_isInit) {
            tav_tls_connection_options_clean_up(&m_tlsConnectionOptions);
        }
        // Cleared together with the flag, so the copy writes into a blank struct and a failure
        // leaves no stale pointers for a later cleanup.
        std::memset(&m_tlsConnectionOptions, 0, sizeof(m_tlsConnectionOptions));
        m_isInit = false;
        m_lastError = 0;
        // An uninitialised source only empties this object; the old allocator is then kept.
        if (other.m_isInit) {
            m_allocator = other.m_allocator;
            if (tav_tls_connection_options_copy(&m_tlsConnectionOptions, &other.m_tlsConnectionOptions) == 0) {
                m_isInit = true;
            } else {
                m_lastError = LastErrorOrUnknown();
            }
        }
    }
    return *this;
}

// Ownership moves with the struct, and the source is zeroed and flagged empty so that only one
// destructor cleans up. The source's m_lastError is not carried over.
TlsConnectionOptions::TlsConnectionOptions(TlsConnectionOptions &&other) noexcept
    : m_tlsConnectionOptions(), m_allocator(other.m_allocator), m_lastError(0), m_isInit(other.m_isInit) {
    if (other.m_isInit) {
        m_tlsConnectionOptions = other.m_tlsConnectionOptions;
        std::memset(&other.m_tlsConnectionOptions, 0, sizeof(other.m_tlsConnectionOptions));
        other.m_isInit = false;
    }
}

// Releases this object's contents first, then takes the source's struct, allocator and ownership.
// Moving from an uninitialised source leaves this object uninitialised too.
TlsConnectionOptions &TlsConnectionOptions::operator=(TlsConnectionOptions &&other) noexcept {
    if (this != &other) {
        if (m_isInit) {
            tav_tls_connection_options_clean_up(&m_tlsConnectionOptions);
        }
        std::memset(&m_tlsConnectionOptions, 0, sizeof(m_tlsConnectionOptions));
        m_isInit = other.m_isInit;
        m_lastError = 0;
        if (other.m_isInit) {
            m_tlsConnectionOptions = other.m_tlsConnectionOptions;
            m_allocator = other.m_allocator;
            std::memset(&other.m_tlsConnectionOptions, 0, sizeof(other.m_tlsConnectionOptions));
            other.m_isInit = false;
        }
    }
    return *this;
}

// On failure the error code is saved in m_lastError, which is never 0 then. A later success does
// not reset it, so the stored code is meaningful only after a false return.
bool TlsConnectionOptions::SetServerName(ByteCursor &serverName) noexcept {
    if (!m_isInit || tav_tls_connection_options_set_server_name(&m_tlsConnectionOptions, m_allocator, &serverName)) {
        m_lastError = LastErrorOrUnknown();
        return false;
    }
    return true;
}

// Follows the same order as SetServerName: the flag is tested before the C struct is touched, and
// a failure is recorded before returning false.
bool TlsConnectionOptions::SetAlpnList(const char *alpnList) noexcept {
    if (!m_isInit || tav_tls_connection_options_set_alpn_list(&m_tlsConnectionOptions, m_allocator, alpnList)) {
        m_lastError = LastErrorOrUnknown();
        return false;
    }
    return true;
}

/* Contexts. */

TlsContext::TlsContext() noexcept : m_ctx(), m_initializationError(0) {}

// Any mode other than CLIENT creates a server context. If creation fails, m_ctx stays empty and
// m_initializationError holds a non-zero code, which NewConnectionOptions checks later.
TlsContext::TlsContext(TlsContextOptions &options, TlsMode mode, Allocator *allocator) noexcept
    : m_ctx(), m_initializationError(0) {
    tav_tls_ctx *ctx = mode == TlsMode::CLIENT ? tav_tls_client_ctx_new(allocator, options.GetUnderlyingHandle())
                                               : tav_tls_server_ctx_new(allocator, options.GetUnderlyingHandle());
    if (ctx == nullptr) {
        m_initializationError = LastErrorOrUnknown();
        return;
    }
    try {
        m_ctx.reset(ctx, tav_tls_ctx_release);
    } catch (...) {
        tav_tls_ctx_release(ctx);
        m_initializationError = TAV_ERROR_OOM;
    }
}

// An invalid context yields uninitialised options, so the problem shows up as failing setters and
// not as a crash here. From a valid context, the options use the allocator the context was created
// with.
TlsConnectionOptions TlsContext::NewConnectionOptions() const noexcept {
    if (!m_ctx || m_initializationError != 0) {
        TAV_LOGF_ERROR(
            kTlsHandlerSubject, "Trying to call TlsContext::NewConnectionOptions from an invalid TlsContext.");
        return TlsConnectionOptions();
    }
    return TlsConnectionOptions(m_ctx.get(), m_ctx->alloc);
}

/* Handlers. */

TlsChannelHandler::TlsChannelHandler(
    tav_channel_slot *slot, const tav_tls_connection_options &options, Allocator *allocator)
    : ChannelHandler(allocator), m_OnNegotiationResult(options.on_negotiation_result), m_userData(options.user_data),
      m_protocolByteBuf() {
    m_handler.slot = slot;
    if (tav_byte_buf_init(&m_protocolByteBuf, allocator, 16)) {
        // If the allocation fails, the buffer is left all zero, so the destructor has a defined,
        // empty buffer to clean up.
        std::memset(&m_protocolByteBuf, 0, sizeof(m_protocolByteBuf));
    }
}

TlsChannelHandler::~TlsChannelHandler() {
    tav_byte_buf_clean_up(&m_protocolByteBuf);
}

// Passes the outcome to the callback copied from the connection options at construction, along
// with the user data given there. Without a callback the result is dropped.
void TlsChannelHandler::CompleteTlsNegotiation(int errorCode) {
    if (m_OnNegotiationResult != nullptr) {
        m_OnNegotiationResult(&m_handler, GetSlot(), errorCode, m_userData);
    }
}

ClientTlsChannelHandler::ClientTlsChannelHandler(
    tav_channel_slot *slot, const tav_tls_connection_options &options, Allocator *allocator)
    : TlsChannelHandler(slot, options, allocator) {}

} // namespace Io
} // namespace Crt
} // namespace Tav
