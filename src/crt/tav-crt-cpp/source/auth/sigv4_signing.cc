/*
 * Holds the settings for a signature and uses them to sign HTTP requests asynchronously.
 * TavSigningConfig keeps a C config struct whose cursors and handles point into strings and shared
 * pointers owned by the same object, so its setters update both sides together. SignRequest checks
 * the config, packs request and callback into a heap record and starts signing;
 * s_onSigningComplete applies the result to the request, calls the user and deletes the record. A
 * table of HTTP message functions lets the signing library read and change messages without
 * calling the HTTP library directly.
 */
#include <tav/crt/auth/sigv4_signing.h>

#include <cstring>

namespace Tav {
namespace Crt {
namespace Auth {

namespace SignedBodyValue {
// These pointers refer to string literals and are set before any dynamic initialisation, so the
// accessors below can be used from other static initialisers. Callers must not free the returned
// text.
const char *EmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char *UnsignedPayload = "UNSIGNED-PAYLOAD";
const char *StreamingTav4HmacSha256Payload = "STREAMING-TAV4-HMAC-SHA256-PAYLOAD";
const char *StreamingTav4HmacSha256Events = "STREAMING-TAV4-HMAC-SHA256-EVENTS";
const char *EmptySha256Str() {
    return EmptySha256;
}
const char *UnsignedPayloadStr() {
    return UnsignedPayload;
}
const char *StreamingTav4HmacSha256PayloadStr() {
    return StreamingTav4HmacSha256Payload;
}
const char *StreamingTav4HmacSha256EventsStr() {
    return StreamingTav4HmacSha256Events;
}
} // namespace SignedBodyValue

// Starts with header signing under the V4 algorithm, with double URI encoding and path
// normalisation on and the session token not omitted. Region, service and credentials are left
// empty; SignRequest refuses a config that has neither credentials nor a provider.
TavSigningConfig::TavSigningConfig(Allocator *allocator)
    : m_signingRegion(StlAllocator<char>(allocator)), m_serviceName(StlAllocator<char>(allocator)),
      m_signedBodyValue(StlAllocator<char>(allocator)) {
    // Has to come before all the assignments below, which it would otherwise wipe. It also makes
    // the cursors, callbacks and handles null until their setters run.
    std::memset(&m_config, 0, sizeof(m_config));
    m_config.config_type = TAV_SIGNING_CONFIG_TAV;
    m_config.algorithm = TAV_SIGNING_ALGORITHM_V4;
    m_config.signature_type = TAV_ST_HTTP_REQUEST_HEADERS;
    m_config.flags = TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE | TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH;
    m_config.signed_body_header = TAV_SBHT_NONE;
    // The signing time is fixed at construction. A config that is kept and reused needs a new call
    // to SetSigningTimepoint, or later signatures carry the old time.
    SetSigningTimepoint(DateTime::Now());
}

TavSigningConfig::~TavSigningConfig() = default;

SigningAlgorithm TavSigningConfig::GetSigningAlgorithm() const noexcept {
    return static_cast<SigningAlgorithm>(m_config.algorithm);
}
void TavSigningConfig::SetSigningAlgorithm(SigningAlgorithm algorithm) noexcept {
    m_config.algorithm = static_cast<tav_signing_algorithm>(algorithm);
}
SignatureType TavSigningConfig::GetSignatureType() const noexcept {
    return static_cast<SignatureType>(m_config.signature_type);
}
void TavSigningConfig::SetSignatureType(SignatureType signatureType) noexcept {
    m_config.signature_type = static_cast<tav_signature_type>(signatureType);
}
const String &TavSigningConfig::GetRegion() const noexcept {
    return m_signingRegion;
}
void TavSigningConfig::SetRegion(const String &region) noexcept {
    m_signingRegion = region;
    // The cursor points into m_signingRegion, so it must be rebuilt after each assignment, which
    // may move the string's buffer. Pointing it at the argument would leave it dangling once the
    // caller's string is gone.
    m_config.region = ByteCursorFromCString(m_signingRegion.c_str());
}
const String &TavSigningConfig::GetService() const noexcept {
    return m_serviceName;
}
void TavSigningConfig::SetService(const String &service) noexcept {
    m_serviceName = service;
    m_config.service = ByteCursorFromCString(m_serviceName.c_str());
}
DateTime TavSigningConfig::GetSigningTimepoint() const noexcept {
    return DateTime(tav_date_time_as_millis(&m_config.date));
}
void TavSigningConfig::SetSigningTimepoint(const DateTime &date) noexcept {
    tav_date_time_init_epoch_millis(&m_config.date, date.Millis());
}

// Sets or clears one option without disturbing the others. With flags 5 and flag 4, off gives 5 &
// ~4 = 1, and on applied to 1 gives 1 | 4 = 5. Repeating a call changes nothing.
static void s_setFlag(uint32_t &flags, uint32_t flag, bool on) {
    flags = on ? (flags | flag) : (flags & ~flag);
}

bool TavSigningConfig::GetUseDoubleUriEncode() const noexcept {
    return (m_config.flags & TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE) != 0;
}
void TavSigningConfig::SetUseDoubleUriEncode(bool useDoubleUriEncode) noexcept {
    s_setFlag(m_config.flags, TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE, useDoubleUriEncode);
}
bool TavSigningConfig::GetShouldNormalizeUriPath() const noexcept {
    return (m_config.flags & TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH) != 0;
}
void TavSigningConfig::SetShouldNormalizeUriPath(bool shouldNormalizeUriPath) noexcept {
    s_setFlag(m_config.flags, TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH, shouldNormalizeUriPath);
}
bool TavSigningConfig::GetOmitSessionToken() const noexcept {
    return (m_config.flags & TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN) != 0;
}
void TavSigningConfig::SetOmitSessionToken(bool omitSessionToken) noexcept {
    s_setFlag(m_config.flags, TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN, omitSessionToken);
}
ShouldSignHeaderCb TavSigningConfig::GetShouldSignHeaderCallback() const noexcept {
    return m_config.should_sign_header;
}
void TavSigningConfig::SetShouldSignHeaderCallback(ShouldSignHeaderCb callback) noexcept {
    m_config.should_sign_header = callback;
}
void *TavSigningConfig::GetShouldSignHeaderUserData() const noexcept {
    return m_config.should_sign_header_ud;
}
void TavSigningConfig::SetShouldSignHeaderUserData(void *userData) noexcept {
    m_config.should_sign_header_ud = userData;
}
const String &TavSigningConfig::GetSignedBodyValue() const noexcept {
    return m_signedBodyValue;
}
void TavSigningConfig::SetSignedBodyValue(const String &signedBodyValue) noexcept {
    m_signedBodyValue = signedBodyValue;
    // Taken from the member, not the argument, for the same lifetime reason as the region. An
    // empty string gives a zero-length cursor.
    m_config.signed_body_value = ByteCursorFromString(m_signedBodyValue);
}
SignedBodyHeaderType TavSigningConfig::GetSignedBodyHeader() const noexcept {
    return static_cast<SignedBodyHeaderType>(m_config.signed_body_header);
}
void TavSigningConfig::SetSignedBodyHeader(SignedBodyHeaderType signedBodyHeaderType) noexcept {
    m_config.signed_body_header = static_cast<tav_signed_body_header_type>(signedBodyHeaderType);
}
uint64_t TavSigningConfig::GetExpirationInSeconds() const noexcept {
    return m_config.expiration_in_seconds;
}
void TavSigningConfig::SetExpirationInSeconds(uint64_t expirationInSeconds) noexcept {
    m_config.expiration_in_seconds = expirationInSeconds;
}
const std::shared_ptr<ICredentialsProvider> &TavSigningConfig::GetCredentialsProvider() const noexcept {
    return m_credentialsProvider;
}
// The C struct holds only a raw handle, so the shared pointer stored beside it is what keeps the
// provider alive. Passing null clears both.
void TavSigningConfig::SetCredentialsProvider(const std::shared_ptr<ICredentialsProvider> &credsProvider) noexcept {
    m_credentialsProvider = credsProvider;
    m_config.credentials_provider = credsProvider ? credsProvider->GetUnderlyingHandle() : nullptr;
}
const std::shared_ptr<Credentials> &TavSigningConfig::GetCredentials() const noexcept {
    return m_credentials;
}
// Works like SetCredentialsProvider, and leaves the provider untouched: setting one source does
// not clear the other.
void TavSigningConfig::SetCredentials(const std::shared_ptr<Credentials> &credentials) noexcept {
    m_credentials = credentials;
    m_config.credentials = credentials ? credentials->GetUnderlyingHandle() : nullptr;
}

} // namespace Auth
} // namespace Crt
} // namespace Tav

#include <tav/auth/http_message_access.h>
#include <tav/auth/signable.h>
#include <tav/auth/signing.h>
#include <tav/auth/signing_result.h>

#include <new>

namespace Tav {
namespace Crt {
namespace Auth {

namespace {

// Everything one signing operation needs after SignRequest has returned. It shares ownership of
// the request, so the caller may drop theirs while signing is in progress.
struct HttpSignerCallbackData {
    Allocator *Alloc = nullptr;
    tav_signable *Signable = nullptr;
    OnHttpRequestSigningComplete OnRequestSigned;
    std::shared_ptr<Http::HttpRequest> Request;
};

// Frees the record whether or not signing started. The allocator is saved first because it is
// stored in the record being destroyed.
void s_deleteSignerData(HttpSignerCallbackData *data) {
    Allocator *allocator = data->Alloc;
    // Null when creating the signable was the step that failed. It is destroyed ahead of the
    // record because it was built on the message of the request that the record keeps alive.
    if (data->Signable != nullptr) {
        tav_signable_destroy(data->Signable);
    }
    data->~HttpSignerCallbackData();
    tav_mem_release(allocator, data);
}

// Runs once signing ends, well or badly, and is the last user of the record. The signature is
// written into the original request only if signing itself succeeded.
void s_onSigningComplete(tav_signing_result *result, int errorCode, void *userData) {
    auto *data = static_cast<HttpSignerCallbackData *>(userData);
    if (errorCode == 0 &&
        tav_apply_signing_result_to_http_request(data->Request->GetUnderlyingMessage(), data->Alloc, result) != 0) {
        // The fallback guarantees a nonzero code, so a failed apply can't reach the user looking
        // like success.
        errorCode = tav_last_error() ? tav_last_error() : TAV_ERROR_UNKNOWN;
    }
    data->OnRequestSigned(data->Request, errorCode);
    s_deleteSignerData(data);
}

// Adapts the library call to the void signature the function table uses here.
void s_messageAcquire(tav_http_message *message) {
    tav_http_message_acquire(message);
}

void s_messageRelease(tav_http_message *message) {
    tav_http_message_release(message);
}

// Splits the library's header struct into the two cursors the table expects. The outputs are
// written only on success; after -1 they keep their earlier contents.
int s_messageGetHeader(
    const tav_http_message *message, size_t index, tav_byte_cursor *outName, tav_byte_cursor *outValue) {
    tav_http_header header{};
    if (tav_http_message_get_header(message, &header, index) != 0) {
        return -1;
    }
    *outName = header.name;
    *outValue = header.value;
    return 0;
}

int s_messageAddHeader(tav_http_message *message, tav_byte_cursor name, tav_byte_cursor value) {
    tav_http_header header{};
    header.name = name;
    header.value = value;
    return tav_http_message_add_header(message, header);
}

// The entries are matched by position, so their order must follow the fields of the struct. It is
// a static object because only its address is handed over on installation.
const tav_signing_http_message_functions s_httpMessageFunctions = {
    true,
    s_messageAcquire,
    s_messageRelease,
    tav_http_message_get_request_method,
    tav_http_message_get_request_path,
    tav_http_message_set_request_path,
    tav_http_message_get_header_count,
    s_messageGetHeader,
    s_messageAddHeader,
    tav_http_message_get_body_stream,
};

} // namespace

// Registers the table for the whole signing library, not for a single signer.
void InstallHttpMessageFunctions() noexcept {
    tav_signing_set_http_message_functions(&s_httpMessageFunctions);
}

Sigv4HttpRequestSigner::Sigv4HttpRequestSigner(Allocator *allocator) : m_allocator(allocator) {}

// Returns true once signing has started, and the callback then reports the outcome. On false the
// callback is not invoked by this function and nothing stays allocated. A completed signing
// modifies the caller's request in place.
bool Sigv4HttpRequestSigner::SignRequest(
    const std::shared_ptr<Http::HttpRequest> &request,
    const ISigningConfig &config,
    const OnHttpRequestSigningComplete &completionCallback) {
    // The type check must precede the static_cast below, which is only valid for a
    // TavSigningConfig. A request whose wrapper holds no message is refused along with a null one.
    if (config.GetType() != TAV_SIGNING_CONFIG_TAV || !request || !*request) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return false;
    }
    const auto &signingConfig = static_cast<const TavSigningConfig &>(config);
    // One source of credentials is enough; only the absence of both is an error.
    if (!signingConfig.GetCredentialsProvider() && !signingConfig.GetCredentials()) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return false;
    }
    void *memory = tav_mem_acquire(m_allocator, sizeof(HttpSignerCallbackData));
    if (memory == nullptr) {
        return false;
    }
    auto *data = new (memory) HttpSignerCallbackData();
    data->Alloc = m_allocator;
    data->OnRequestSigned = completionCallback;
    data->Request = request;
    data->Signable = tav_signable_new_http_request(m_allocator, request->GetUnderlyingMessage());
    if (data->Signable == nullptr) {
        s_deleteSignerData(data);
        return false;
    }
    // On success the record belongs to s_onSigningComplete, which may have deleted it already, so
    // data must not be used afterwards. On failure it is still ours to delete.
    if (tav_sign_request_tav(
            m_allocator, data->Signable, signingConfig.GetUnderlyingHandle(), s_onSigningComplete, data) != 0) {
        s_deleteSignerData(data);
        return false;
    }
    return true;
}

} // namespace Auth
} // namespace Crt
} // namespace Tav
