#pragma once
/*
 * The object layer's signing configuration over the runtime record. The configuration keeps the
 * texts, credentials and provider that the runtime record points at; the runtime signer copies what it
 * needs when a signing starts, so the configuration must outlive only the call that starts a signing.
 * Not thread safe: one thread sets a configuration up.
 *
 * The request signer signs an object-layer HTTP request and calls back with it: with credentials in the
 * configuration before SignRequest returns, else on the thread on which the provider answers. A false
 * answer means the callback is never called.
 */
#include <tav/auth/signing_config.h>
#include <tav/crt/auth/credentials.h>
#include <tav/crt/date_time.h>
#include <tav/crt/http/http_request_response.h>

#include <functional>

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
    std::shared_ptr<ICredentialsProvider> m_credentialsProvider;
    std::shared_ptr<Credentials> m_credentials;
    tav_signing_config_tav m_config;
    String m_signingRegion;
    String m_serviceName;
    String m_signedBodyValue;
};

using OnHttpRequestSigningComplete =
    std::function<void(const std::shared_ptr<Http::HttpRequest> &request, int errorCode)>;

class IHttpRequestSigner {
  public:
    virtual ~IHttpRequestSigner() = default;
    virtual bool SignRequest(
        const std::shared_ptr<Http::HttpRequest> &request,
        const ISigningConfig &config,
        const OnHttpRequestSigningComplete &completionCallback) = 0;
    virtual bool IsValid() const = 0;
};

class Sigv4HttpRequestSigner : public IHttpRequestSigner {
  public:
    explicit Sigv4HttpRequestSigner(Allocator *allocator = ApiAllocator());
    ~Sigv4HttpRequestSigner() override = default;

    /* False with TAV_ERROR_INVALID_ARGUMENT for a configuration of another kind or without credentials
     * and provider; false with the runtime's error when the signing cannot start. A signature that cannot
     * be applied to the request reaches the callback as that error. */
    bool SignRequest(
        const std::shared_ptr<Http::HttpRequest> &request,
        const ISigningConfig &config,
        const OnHttpRequestSigningComplete &completionCallback) override;
    bool IsValid() const override { return true; }

  private:
    Allocator *m_allocator;
};

/* Lets the runtime signer read and change the HTTP library's messages; the start-up handle installs it. */
void InstallHttpMessageFunctions() noexcept;

} // namespace Auth
} // namespace Crt
} // namespace Tav
