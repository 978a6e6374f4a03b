// The object store's client: every operation of the service over REST with XML bodies. Each operation
// resolves its endpoint through the rule set (virtual-hosted or path-style addressing, directory
// buckets, access points), appends the object key to the path byte for byte where it names an object,
// sets its sub-resource query, and sends through the SDK's request pipeline, signed by the signer the
// endpoint names: SigV4 with the client's credentials, or for directory buckets the express signer with
// the bucket's session identity (CreateSession, cached per bucket). Errors come back in the outcome.
// Presigned URLs put the signature into the query string. The operations are declared and (but for a
// few written by hand) defined from the operation table tools/tables/cask/operations.tsv; GetObject,
// PutObject and CopyObject also have Callable and Async forms on the client's executor.
//
// Copies share the endpoint provider and the executor; each client has its own signer provider and
// identity provider.
//
// Operations may run on any number of threads; the destructor (or the SDK's shut-down) waits for the
// ones in flight up to the request time-out, and the destructor waits for the Callable and Async tasks
// that are running and cancels the queued ones. Construction, copying and assignment are not safe
// against concurrent calls on the same client.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <map>
#include <string>

#include <tav/cask/cask_client_configuration.h>
#include <tav/cask/cask_endpoint_provider.h>
#include <tav/cask/cask_errors.h>
#include <tav/cask/cask_client_operations.h>
#include <tav/cask/cask_express_identity_provider.h>
#include <tav/cask/cask_express_signer.h>
#include <tav/cask/internal/cask_async_forms.h>
#include <tav/cask/model/create_session_request.h>
#include <tav/cask/model/create_session_result.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_with_async_template_methods.h>
#include <tav/core/client/tav_xml_client.h>
#include <tav/core/tav_service_request.h>
#include <tav/core/utils/outcome.h>
#include <tav/core/utils/threading/executor.h>

namespace Tav {
namespace Cask {

namespace Model {
using CreateSessionOutcome = Tav::Utils::Outcome<CreateSessionResult, CaskError>;
}  // namespace Model

class CaskClient : public Tav::Client::TAVXMLClient, public Tav::Client::ClientWithAsyncTemplateMethods<CaskClient> {
 public:
  using BASECLASS = Tav::Client::TAVXMLClient;
  using PayloadSigningPolicy = Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy;
  static constexpr const char SERVICE_NAME[] = "cask";
  static constexpr const char ALLOCATION_TAG[] = "CaskClient";
  // A week: the longest lifetime of a presigned URL.
  static constexpr uint64_t MAX_EXPIRATION_SECONDS = 604800;

  // With the default credentials chain.
  explicit CaskClient(const CaskClientConfiguration& clientConfiguration = CaskClientConfiguration(),
                      std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider = nullptr);
  CaskClient(const Tav::Auth::TAVCredentials& credentials,
             std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider = nullptr,
             const CaskClientConfiguration& clientConfiguration = CaskClientConfiguration());
  // The driver's form.
  CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
             std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider = nullptr,
             const CaskClientConfiguration& clientConfiguration = CaskClientConfiguration());
  // With a new endpoint provider over the built-in rule set.
  CaskClient(
      const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
      bool useVirtualAddressing = true,
      US_EAST_1_REGIONAL_ENDPOINT_OPTION USEast1RegionalEndPointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClient(
      const Tav::Auth::TAVCredentials& credentials, const Tav::Client::ClientConfiguration& clientConfiguration,
      PayloadSigningPolicy signPayloads, bool useVirtualAddressing = true,
      US_EAST_1_REGIONAL_ENDPOINT_OPTION USEast1RegionalEndPointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClient(
      const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
      const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
      bool useVirtualAddressing = true,
      US_EAST_1_REGIONAL_ENDPOINT_OPTION USEast1RegionalEndPointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClient(const CaskClient& rhs);
  CaskClient(CaskClient&& rhs);
  CaskClient& operator=(const CaskClient& rhs);
  CaskClient& operator=(CaskClient&& rhs);
  ~CaskClient() override;

  // Session credentials of a directory bucket, signed with the client's own credentials.
  virtual Model::CreateSessionOutcome CreateSession(const Model::CreateSessionRequest& request) const;
  // Every other operation, from the operation table.
  CASK_CLIENT_OPERATION_DECLARATIONS
  virtual bool MultipartUploadSupported() const { return true; }

  // Presigned URLs for one request on one object, valid for `expirationInSeconds`; empty on failure.
  // The header maps name headers the URL's request will carry (covered by the signature).
  std::string GeneratePresignedUrl(const std::string& bucket, const std::string& key, Tav::Http::HttpMethod method,
                                   uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrl(const std::string& bucket, const std::string& key, Tav::Http::HttpMethod method,
                                   const std::map<std::string, std::string>& customizedHeaders,
                                   uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrlWithSSECask(const std::string& bucket, const std::string& key,
                                              Tav::Http::HttpMethod method,
                                              uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrlWithSSECask(const std::string& bucket, const std::string& key,
                                              Tav::Http::HttpMethod method,
                                              std::map<std::string, std::string> customizedHeaders,
                                              uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrlWithSSEKeyward(const std::string& bucket, const std::string& key,
                                                 Tav::Http::HttpMethod method, const std::string& keywardKeyId = "",
                                                 uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrlWithSSEKeyward(const std::string& bucket, const std::string& key,
                                                 Tav::Http::HttpMethod method,
                                                 std::map<std::string, std::string> customizedHeaders,
                                                 const std::string& keywardKeyId = "",
                                                 uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrlWithSSEC(const std::string& bucket, const std::string& key,
                                           Tav::Http::HttpMethod method, const std::string& base64EncodedAES256Key,
                                           uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);
  std::string GeneratePresignedUrlWithSSEC(const std::string& bucket, const std::string& key,
                                           Tav::Http::HttpMethod method,
                                           std::map<std::string, std::string> customizedHeaders,
                                           const std::string& base64EncodedAES256Key,
                                           uint64_t expirationInSeconds = MAX_EXPIRATION_SECONDS);

  void OverrideEndpoint(const std::string& endpoint);
  std::shared_ptr<Endpoint::CaskEndpointProviderBase>& accessEndpointProvider() { return m_endpointProvider; }
  const CaskClientConfiguration& GetClientConfiguration() const { return m_clientConfiguration; }

 private:
  friend class Tav::Client::ClientWithAsyncTemplateMethods<CaskClient>;
  void init(const CaskClientConfiguration& clientConfiguration);
  // The common construction: credentials provider, identity provider (the supplier's when
  // `useSupplier`, else a new synchronous one), signer provider, error marshaller, registration.
  CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
             std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider,
             const CaskClientConfiguration& clientConfiguration, bool useSupplier);
  // The signer provider of a client: the express signer over `identityProvider` beside the others.
  static std::shared_ptr<Tav::Auth::CaskExpressSignerProvider> MakeSignerProvider(
      const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
      const std::shared_ptr<CaskExpressIdentityProvider>& identityProvider, const CaskClientConfiguration& config);
  std::shared_ptr<Tav::Auth::TAVCredentialsProvider> CredentialsProvider() const;

  CaskClientConfiguration m_clientConfiguration;
  std::shared_ptr<Tav::Utils::Threading::Executor> m_executor;
  std::shared_ptr<Endpoint::CaskEndpointProviderBase> m_endpointProvider;
  // Admits the Callable and Async tasks while the client lives.
  std::shared_ptr<Internal::AsyncTaskGate> m_asyncTasks = std::make_shared<Internal::AsyncTaskGate>();
};

}  // namespace Cask
}  // namespace Tav
