#include <tav/crt/auth/sigv4_signing.h>

#include <cstring>

namespace Tav {
namespace Crt {
namespace Auth {

namespace SignedBodyValue {
const char *EmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char *UnsignedPayload = "UNSIGNED-PAYLOAD";
const char *StreamingTav4HmacSha256Payload = "STREAMING-TAV4-HMAC-SHA256-PAYLOAD";
const char *StreamingTav4HmacSha256Events = "STREAMING-TAV4-HMAC-SHA256-EVENTS";
const char *EmptySha256Str() { return EmptySha256; }
const char *UnsignedPayloadStr() { return UnsignedPayload; }
const char *StreamingTav4HmacSha256PayloadStr() { return StreamingTav4HmacSha256Payload; }
const char *StreamingTav4HmacSha256EventsStr() { return StreamingTav4HmacSha256Events; }
} // namespace SignedBodyValue

TavSigningConfig::TavSigningConfig(Allocator *allocator)
    : m_allocator(allocator), m_signingRegion(StlAllocator<char>(allocator)), m_serviceName(StlAllocator<char>(allocator)),
      m_signedBodyValue(StlAllocator<char>(allocator)) {
    std::memset(&m_config, 0, sizeof(m_config));
    m_config.config_type = TAV_SIGNING_CONFIG_TAV;
    m_config.algorithm = TAV_SIGNING_ALGORITHM_V4;
    m_config.signature_type = TAV_ST_HTTP_REQUEST_HEADERS;
    m_config.flags = TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE | TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH;
    m_config.signed_body_header = TAV_SBHT_NONE;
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
const String &TavSigningConfig::GetRegion() const noexcept { return m_signingRegion; }
void TavSigningConfig::SetRegion(const String &region) noexcept {
    m_signingRegion = region;
    m_config.region = ByteCursorFromCString(m_signingRegion.c_str());
}
const String &TavSigningConfig::GetService() const noexcept { return m_serviceName; }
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
ShouldSignHeaderCb TavSigningConfig::GetShouldSignHeaderCallback() const noexcept { return m_config.should_sign_header; }
void TavSigningConfig::SetShouldSignHeaderCallback(ShouldSignHeaderCb callback) noexcept { m_config.should_sign_header = callback; }
void *TavSigningConfig::GetShouldSignHeaderUserData() const noexcept { return m_config.should_sign_header_ud; }
void TavSigningConfig::SetShouldSignHeaderUserData(void *userData) noexcept { m_config.should_sign_header_ud = userData; }
const String &TavSigningConfig::GetSignedBodyValue() const noexcept { return m_signedBodyValue; }
void TavSigningConfig::SetSignedBodyValue(const String &signedBodyValue) noexcept {
    m_signedBodyValue = signedBodyValue;
    m_config.signed_body_value = ByteCursorFromString(m_signedBodyValue);
}
SignedBodyHeaderType TavSigningConfig::GetSignedBodyHeader() const noexcept {
    return static_cast<SignedBodyHeaderType>(m_config.signed_body_header);
}
void TavSigningConfig::SetSignedBodyHeader(SignedBodyHeaderType signedBodyHeaderType) noexcept {
    m_config.signed_body_header = static_cast<tav_signed_body_header_type>(signedBodyHeaderType);
}
uint64_t TavSigningConfig::GetExpirationInSeconds() const noexcept { return m_config.expiration_in_seconds; }
void TavSigningConfig::SetExpirationInSeconds(uint64_t expirationInSeconds) noexcept {
    m_config.expiration_in_seconds = expirationInSeconds;
}
const std::shared_ptr<ICredentialsProvider> &TavSigningConfig::GetCredentialsProvider() const noexcept {
    return m_credentialsProvider;
}
void TavSigningConfig::SetCredentialsProvider(const std::shared_ptr<ICredentialsProvider> &credsProvider) noexcept {
    m_credentialsProvider = credsProvider;
    m_config.credentials_provider = credsProvider ? credsProvider->GetUnderlyingHandle() : nullptr;
}
const std::shared_ptr<Credentials> &TavSigningConfig::GetCredentials() const noexcept { return m_credentials; }
void TavSigningConfig::SetCredentials(const std::shared_ptr<Credentials> &credentials) noexcept {
    m_credentials = credentials;
    m_config.credentials = credentials ? credentials->GetUnderlyingHandle() : nullptr;
}

} // namespace Auth
} // namespace Crt
} // namespace Tav
