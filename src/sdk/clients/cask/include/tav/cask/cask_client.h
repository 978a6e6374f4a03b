// The object store's client: every operation of the service over REST with XML bodies. Each operation
// resolves its endpoint through the rule set (virtual-hosted or path-style addressing), appends the
// object key to the path byte for byte where it names an object, sets its sub-resource query, and sends
// through the SDK's request pipeline; errors come back in the outcome. The operations are declared and
// (but for a few written by hand) defined from the operation table tools/tables/cask/operations.tsv;
// GetObject, PutObject and CopyObject also have Callable and Async forms on the client's executor.
//
// Operations may run on any number of threads; the destructor (or the SDK's shut-down) waits for the
// ones in flight up to the request time-out, and the destructor waits for the Callable and Async tasks
// that are running and cancels the queued ones.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <tav/cask/cask_client_configuration.h>
#include <tav/cask/cask_endpoint_provider.h>
#include <tav/cask/cask_errors.h>
#include <tav/cask/cask_client_operations.h>
#include <tav/cask/internal/cask_async_forms.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_with_async_template_methods.h>
#include <tav/core/client/tav_json_client.h>
#include <tav/core/tav_service_request.h>
#include <tav/core/utils/outcome.h>
#include <tav/core/utils/threading/executor.h>

namespace Tav {
namespace Cask {

class CaskClient : public Tav::Client::TAVXMLClient, public Tav::Client::ClientWithAsyncTemplateMethods<CaskClient> {
 public:
  using BASECLASS = Tav::Client::TAVXMLClient;
  using PayloadSigningPolicy = Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy;
  static constexpr const char SERVICE_NAME[] = "cask";
  static constexpr const char ALLOCATION_TAG[] = "CaskClient";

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
  CaskClient(const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
             bool useVirtualAddressing = true,
             US_EAST_1_REGIONAL_ENDPOINT_OPTION USEast1RegionalEndPointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClient(const Tav::Auth::TAVCredentials& credentials, const Tav::Client::ClientConfiguration& clientConfiguration,
             PayloadSigningPolicy signPayloads, bool useVirtualAddressing = true,
             US_EAST_1_REGIONAL_ENDPOINT_OPTION USEast1RegionalEndPointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
             const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
             bool useVirtualAddressing = true,
             US_EAST_1_REGIONAL_ENDPOINT_OPTION USEast1RegionalEndPointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClient(const CaskClient&) = delete;
  CaskClient& operator=(const CaskClient&) = delete;
  ~CaskClient() override;

  CASK_CLIENT_OPERATION_DECLARATIONS
  virtual bool MultipartUploadSupported() const { return true; }

  void OverrideEndpoint(const std::string& endpoint);
  std::shared_ptr<Endpoint::CaskEndpointProviderBase>& accessEndpointProvider() { return m_endpointProvider; }
  const CaskClientConfiguration& GetClientConfiguration() const { return m_clientConfiguration; }

 private:
  friend class Tav::Client::ClientWithAsyncTemplateMethods<CaskClient>;
  void init(const CaskClientConfiguration& clientConfiguration);

  CaskClientConfiguration m_clientConfiguration;
  std::shared_ptr<Tav::Utils::Threading::Executor> m_executor;
  std::shared_ptr<Endpoint::CaskEndpointProviderBase> m_endpointProvider;
  // Admits the Callable and Async tasks while the client lives.
  std::shared_ptr<Internal::AsyncTaskGate> m_asyncTasks = std::make_shared<Internal::AsyncTaskGate>();
};

}  // namespace Cask
}  // namespace Tav
