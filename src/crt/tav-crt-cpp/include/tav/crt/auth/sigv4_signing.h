#pragma once
/*
 * The object layer's signing configuration over the runtime record. The configuration keeps the
 * texts, credentials and provider that the runtime record points at; the runtime signer copies what it
 * needs when a signing starts, so the configuration must outlive only the call that starts a signing.
 * Not thread safe: one thread sets a configuration up.
 *
 * The request signer over object-layer HTTP requests joins this header with the object layer's HTTP
 * request type.
 */
#include <tav/auth/signing_config.h>
#include <tav/crt/auth/credentials.h>
#include <tav/crt/date_time.h>

namespace Tav {
namespace Crt {
namespace Auth {

enum class SigningAlgorithm { SigV4 = 0, SigV4Asymmetric = 1, SigV4CaskExpress = 2 };

enum class SignatureType {
    HttpRequestViaHeaders = 0,
    HttpRequestViaQueryParams = 1,
    HttpRequestChunk = 2,
    HttpRequestEvent = 3,
    CanonicalRequestViaHeaders = 4,
    CanonicalRequestViaQueryParams = 5,
    HttpRequestTrailingHeaders = 6,
};

enum class SignedBodyHeaderType { None = 0, XCrvContentSha256 = 1 };

namespace SignedBodyValue {
extern const char *EmptySha256;
extern const char *UnsignedPayload;
extern const char *StreamingTav4HmacSha256Payload;
extern const char *StreamingTav4HmacSha256Events;
const char *EmptySha256Str();
const char *UnsignedPayloadStr();
const char *StreamingTav4HmacSha256PayloadStr();
const char *StreamingTav4HmacSha256EventsStr();
} // namespace SignedBodyValue

using ShouldSignHeaderCb = bool (*)(const ByteCursor *, void *);

class ISigningConfig {
  public:
    virtual ~ISigningConfig() = default;
    virtual int GetType() const noexcept = 0;
};

class TavSigningConfig : public ISigningConfig {
  public:
    explicit TavSigningConfig(Allocator *allocator = ApiAllocator());
    ~TavSigningConfig() override;
    TavSigningConfig(const TavSigningConfig &) = delete;
    TavSigningConfig &operator=(const TavSigningConfig &) = delete;

    int GetType() const noexcept override { return TAV_SIGNING_CONFIG_TAV; }

    SigningAlgorithm GetSigningAlgorithm() const noexcept;
    void SetSigningAlgorithm(SigningAlgorithm algorithm) noexcept;
    SignatureType GetSignatureType() const noexcept;
    void SetSignatureType(SignatureType signatureType) noexcept;
    const String &GetRegion() const noexcept;
    void SetRegion(const String &region) noexcept;
    const String &GetService() const noexcept;
    void SetService(const String &service) noexcept;
    DateTime GetSigningTimepoint() const noexcept;
    void SetSigningTimepoint(const DateTime &date) noexcept;
    bool GetUseDoubleUriEncode() const noexcept;
    void SetUseDoubleUriEncode(bool useDoubleUriEncode) noexcept;
    bool GetShouldNormalizeUriPath() const noexcept;
    void SetShouldNormalizeUriPath(bool shouldNormalizeUriPath) noexcept;
    bool GetOmitSessionToken() const noexcept;
    void SetOmitSessionToken(bool omitSessionToken) noexcept;
    ShouldSignHeaderCb GetShouldSignHeaderCallback() const noexcept;
    void SetShouldSignHeaderCallback(ShouldSignHeaderCb callback) noexcept;
    void *GetShouldSignHeaderUserData() const noexcept;
    void SetShouldSignHeaderUserData(void *userData) noexcept;
    const String &GetSignedBodyValue() const noexcept;
    void SetSignedBodyValue(const String &signedBodyValue) noexcept;
    SignedBodyHeaderType GetSignedBodyHeader() const noexcept;
    void SetSignedBodyHeader(SignedBodyHeaderType signedBodyHeaderType) noexcept;
    uint64_t GetExpirationInSeconds() const noexcept;
    void SetExpirationInSeconds(uint64_t expirationInSeconds) noexcept;
    const std::shared_ptr<ICredentialsProvider> &GetCredentialsProvider() const noexcept;
    /* An empty pointer clears the provider. */
    void SetCredentialsProvider(const std::shared_ptr<ICredentialsProvider> &credsProvider) noexcept;
    const std::shared_ptr<Credentials> &GetCredentials() const noexcept;
    /* An empty pointer clears the credentials. */
    void SetCredentials(const std::shared_ptr<Credentials> &credentials) noexcept;

    const tav_signing_config_tav *GetUnderlyingHandle() const noexcept { return &m_config; }

  private:
    Allocator *m_allocator;
    std::shared_ptr<ICredentialsProvider> m_credentialsProvider;
    std::shared_ptr<Credentials> m_credentials;
    tav_signing_config_tav m_config;
    String m_signingRegion;
    String m_serviceName;
    String m_signedBodyValue;
};

} // namespace Auth
} // namespace Crt
} // namespace Tav
