// The base of every service client: it owns the HTTP client, the signers, the retry strategy, the
// error marshaller and the user agent, and runs the road of one service call: build the HTTP
// request from the operation's request, sign it, send it, classify the reply, ask the retry
// strategy whether and when to try again, correct the signer's clock when the service's clock
// differs by four minutes or more, and return the HTTP response or a core error. Never throws.
//
// Thread safety: any number of threads may call one client; each call keeps its state on its own
// stack. The members do not change after construction, apart from the service client name and the
// user agent, which the concrete client's constructor sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/auth/signer/tav_auth_signer.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/client/core_errors.h>
#include <tav/core/client/http_response_outcome.h>
#include <tav/core/client/request_compression.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/client/tav_error_marshaller.h>
#include <tav/core/endpoint/tav_endpoint.h>
#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/http/uri.h>
#include <tav/core/tav_service_request.h>
#include <tav/core/tav_service_result.h>
#include <tav/core/telemetry/telemetry_provider.h>
#include <tav/core/utils/crypto/hash.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/stream/response_stream.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace Tav {
namespace Auth {
class TAVAuthSignerProvider;
}  // namespace Auth

namespace Client {

extern const char TAV_CLIENT_LOG_TAG[];

using StreamOutcome = Utils::Outcome<TavServiceResult<Utils::Stream::ResponseStream>, TAVError<CoreErrors>>;
using JsonOutcome = Utils::Outcome<TavServiceResult<Utils::Json::JsonValue>, TAVError<CoreErrors>>;
using XmlOutcome = Utils::Outcome<TavServiceResult<Utils::Xml::XmlDocument>, TAVError<CoreErrors>>;

// The per-call record sent as "crv-sdk-request": "ttl=<basic ISO-8601>; attempt=<n>; max=<m>".
struct RequestInfo {
  Utils::DateTime ttl;
  int64_t attempt = 1;
  int64_t maxAttempts = 0;
  explicit operator std::string() const;
};

// The signature carried in the "authorization" header; empty (with an error line) when malformed.
std::string GetAuthorizationHeader(const Http::HttpRequest& httpRequest);

class TAVClient {
 public:
  TAVClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
            const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);
  TAVClient(const ClientConfiguration& configuration,
            const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
            const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);
  virtual ~TAVClient();
  TAVClient(const TAVClient&) = delete;
  TAVClient& operator=(const TAVClient&) = delete;

  virtual const std::string& GetServiceClientName() const { return m_serviceName; }
  // Stores the name and appends "api/<name>" to the user agent.
  virtual void SetServiceClientName(const std::string& name);

  // Forward to the HTTP client: disabling aborts transfers and wakes every retry sleep.
  void DisableRequestProcessing();
  void EnableRequestProcessing();

  // The signer the provider holds under `name`; null when there is none.
  TAVAuthSigner* GetSignerByName(const char* name) const;

  const std::string& GetUserAgent() const { return m_userAgent; }
  const std::shared_ptr<Http::HttpClient>& GetHttpClient() const { return m_httpClient; }
  const std::shared_ptr<RetryStrategy>& GetRetryStrategy() const { return m_retryStrategy; }
  const std::shared_ptr<TAVErrorMarshaller>& GetErrorMarshaller() const { return m_errorMarshaller; }

  // True when the response carries a client error or a status outside 200 to 299.
  static bool DoesResponseGenerateError(const std::shared_ptr<Http::HttpResponse>& response);
  // 401/403: ACCESS_DENIED, 404: RESOURCE_NOT_FOUND, otherwise UNKNOWN.
  static CoreErrors GuessBodylessErrorType(Http::HttpResponseCode responseCode);
  // Adds "X-Crvn-Trace-Id" from the recursion-detection environment variables when both are set.
  static void AppendRecursionDetectionHeader(std::shared_ptr<Http::HttpRequest> ioRequest);

  // Presigned URLs: the request's URL carrying its own signature; empty when signing failed.
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const Http::HeaderValueCollection& customizedHeaders,
      long long expirationInSeconds,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region,
      const Http::HeaderValueCollection& customizedHeaders, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region, const char* serviceName,
      long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region, const char* serviceName,
      const Http::HeaderValueCollection& customizedHeaders, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region, const char* serviceName,
      const char* signerName, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region, const char* serviceName,
      const char* signerName, const Http::HeaderValueCollection& customizedHeaders, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
      const Http::HeaderValueCollection& customizedHeaders, uint64_t expirationInSeconds, const char* signerName,
      const char* signerRegionOverride, const char* signerServiceNameOverride,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method,
      const std::multimap<std::string, std::string>& extraParams = {}, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method, const char* region,
      const std::multimap<std::string, std::string>& extraParams = {}, long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method, const char* region,
      const char* serviceName, const std::multimap<std::string, std::string>& extraParams = {},
      long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;
  std::string GeneratePresignedUrl(
      const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method, const char* region,
      const char* serviceName, const char* signerName, const std::multimap<std::string, std::string>& extraParams = {},
      long long expirationInSeconds = 0,
      const std::shared_ptr<Http::ServiceSpecificParameters> serviceSpecificParameter = {}) const;

 protected:
  // The whole call: attempts until success or the retry strategy stops.
  HttpResponseOutcome AttemptExhaustively(const Http::URI& uri, const TavServiceRequest& request,
                                          Http::HttpMethod method, const char* signerName,
                                          const char* signerRegionOverride = nullptr,
                                          const char* signerServiceNameOverride = nullptr) const;
  HttpResponseOutcome AttemptExhaustively(const Http::URI& uri, Http::HttpMethod method, const char* signerName,
                                          const char* requestName = "", const char* signerRegionOverride = nullptr,
                                          const char* signerServiceNameOverride = nullptr) const;
  // One attempt: builds the HTTP request from `request` (a bare call passes null and gets only the
  // common headers), signs it, sends it and classifies the reply.
  HttpResponseOutcome AttemptOneRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                                        const TavServiceRequest* request, const char* requestName,
                                        const char* signerName, const char* signerRegionOverride = nullptr,
                                        const char* signerServiceNameOverride = nullptr) const;
  StreamOutcome MakeRequestWithUnparsedResponse(const Http::URI& uri, const TavServiceRequest& request,
                                                Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                                                const char* signerName = Auth::SIGV4_SIGNER,
                                                const char* signerRegionOverride = nullptr,
                                                const char* signerServiceNameOverride = nullptr) const;
  StreamOutcome MakeRequestWithUnparsedResponse(const Http::URI& uri,
                                                Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                                                const char* signerName = Auth::SIGV4_SIGNER,
                                                const char* requestName = "",
                                                const char* signerRegionOverride = nullptr,
                                                const char* signerServiceNameOverride = nullptr) const;
  StreamOutcome MakeRequestWithUnparsedResponse(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                                                Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                                                const char* signerName = Auth::SIGV4_SIGNER,
                                                const char* signerRegionOverride = nullptr,
                                                const char* signerServiceNameOverride = nullptr) const;
  // Sends one prepared request; no building, signing, retrying or classification.
  std::shared_ptr<Http::HttpResponse> MakeHttpRequest(std::shared_ptr<Http::HttpRequest>& request) const;

  // Turns an error reply into a core error (the protocol clients supply it).
  virtual TAVError<CoreErrors> BuildTAVError(const std::shared_ptr<Http::HttpResponse>& response) const = 0;
  // Fills the HTTP request from the request object: headers, body and content headers, checksums,
  // handlers, service-specific parameters and query parameters.
  virtual void BuildHttpRequest(const TavServiceRequest& request,
                                const std::shared_ptr<Http::HttpRequest>& httpRequest) const;

  void AddHeadersToRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                           const Http::HeaderValueCollection& headerValues) const;
  void AddCommonHeaders(Http::HttpRequest& httpRequest) const;
  static void AppendHeaderValueToRequest(const std::shared_ptr<Http::HttpRequest>& request, const std::string& header,
                                         const std::string& value);
  void AddContentBodyToRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                               const std::shared_ptr<std::iostream>& body, bool needsContentMd5 = false,
                               bool isChunked = false) const;
  void AddChecksumToRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                            const TavServiceRequest& request) const;
  std::shared_ptr<std::iostream> GetBodyStream(const TavServiceRequest& request) const;
  // Adds a filtered token to the user agent unless already present.
  void AppendToUserAgent(const std::string& valueToAppend);
  // Corrects the signer's clock when the reply's date differs by four minutes or more; then the
  // outcome becomes a retryable copy of its error and the answer is true.
  bool AdjustClockSkew(HttpResponseOutcome& outcome, const char* signerName) const;

  const std::string& GetRegion() const { return m_region; }
  // The signer provider of a client built from one (null for a client built from one signer).
  const std::shared_ptr<Auth::TAVAuthSignerProvider>& GetSignerProvider() const { return m_signerProvider; }
  // Replaces the signer provider; only while no request of the client is in flight (assignment).
  void SetSignerProvider(const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider) {
    m_signerProvider = signerProvider;
  }
  const std::shared_ptr<trellis::components::tracing::TelemetryProvider>& GetTelemetryProvider() const {
    return m_telemetryProvider;
  }
  const RequestCompressionConfig& GetRequestCompressionConfig() const { return m_requestCompressionConfig; }

 private:
  friend class TAVUrlPresigner;

  // Validates the first checksum header of the reply that has a registered hash.
  bool ValidateResponseChecksums(const std::shared_ptr<Http::HttpResponse>& response,
                                 HttpResponseOutcome& failure) const;
  // Changes the signer region when the error names another region for the global pseudo-region.
  bool CorrectRegion(const TAVError<CoreErrors>& error, std::string& signerRegion, bool& hasSignerRegion) const;
  // The host to retry against: the one the error names when it is an acceptable service host.
  std::string RetryHost(const Http::URI& uri, const TAVError<CoreErrors>& error) const;

  HttpResponseOutcome RunAttempts(const Http::URI& uri, Http::HttpMethod method, const TavServiceRequest* request,
                                  const char* requestName, const char* signerName, const char* signerRegionOverride,
                                  const char* signerServiceNameOverride,
                                  const Http::ResponseStreamFactory& streamFactory) const;

  std::string m_region;
  std::shared_ptr<trellis::components::tracing::TelemetryProvider> m_telemetryProvider;
  std::shared_ptr<Auth::TAVAuthSignerProvider> m_signerProvider;
  // The signers of a client built from one signer: a null signer, then that signer.
  std::vector<std::shared_ptr<TAVAuthSigner>> m_signers;
  std::shared_ptr<Http::HttpClient> m_httpClient;
  std::shared_ptr<TAVErrorMarshaller> m_errorMarshaller;
  std::shared_ptr<RetryStrategy> m_retryStrategy;
  std::shared_ptr<Utils::RateLimits::RateLimiterInterface> m_writeRateLimiter;
  std::shared_ptr<Utils::RateLimits::RateLimiterInterface> m_readRateLimiter;
  std::string m_userAgent;
  std::shared_ptr<Utils::Crypto::Hash> m_hash;
  int64_t m_requestTimeoutMs;
  bool m_enableClockSkewAdjustment;
  std::string m_serviceName = "TAVBaseClient";
  RequestCompressionConfig m_requestCompressionConfig;
};

}  // namespace Client
}  // namespace Tav
