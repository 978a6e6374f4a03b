#include <tav/cask/cask_client.h>

#include <memory>
#include <utility>

#include <tav/cask/cask_error_marshaller.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/http/http_request.h>
#include <tav/core/region.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Cask {

namespace {

std::shared_ptr<Tav::Client::TAVAuthV4Signer> MakeSigner(
    const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentials, const CaskClientConfiguration& config) {
  // Object keys go into the canonical request as sent: the signer does not escape the path again.
  return std::make_shared<Tav::Client::TAVAuthV4Signer>(credentials, CaskClient::SERVICE_NAME,
                                                        Tav::Region::ComputeSignerRegion(config.region),
                                                        config.payloadSigningPolicy, false);
}

}  // namespace

CaskClient::CaskClient(const CaskClientConfiguration& clientConfiguration,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider)
    : CaskClient(std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>(), std::move(endpointProvider),
                 clientConfiguration) {}

CaskClient::CaskClient(const Tav::Auth::TAVCredentials& credentials,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider,
                       const CaskClientConfiguration& clientConfiguration)
    : CaskClient(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(credentials), std::move(endpointProvider),
                 clientConfiguration) {}

CaskClient::CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider,
                       const CaskClientConfiguration& clientConfiguration)
    : BASECLASS(clientConfiguration, MakeSigner(credentialsProvider, clientConfiguration),
                std::make_shared<Tav::Client::CaskErrorMarshaller>()),
      m_clientConfiguration(clientConfiguration),
      m_executor(clientConfiguration.executor),
      m_endpointProvider(endpointProvider ? std::move(endpointProvider)
                                          : std::make_shared<Endpoint::CaskEndpointProvider>()) {
  init(m_clientConfiguration);
}

CaskClient::CaskClient(const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
                       bool useVirtualAddressing, US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : CaskClient(std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>(),
                 std::make_shared<Endpoint::CaskEndpointProvider>(),
                 CaskClientConfiguration(clientConfiguration, signPayloads, useVirtualAddressing, option)) {}

CaskClient::CaskClient(const Tav::Auth::TAVCredentials& credentials,
                       const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
                       bool useVirtualAddressing, US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : CaskClient(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(credentials),
                 std::make_shared<Endpoint::CaskEndpointProvider>(),
                 CaskClientConfiguration(clientConfiguration, signPayloads, useVirtualAddressing, option)) {}

CaskClient::CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                       const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
                       bool useVirtualAddressing, US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : CaskClient(credentialsProvider, std::make_shared<Endpoint::CaskEndpointProvider>(),
                 CaskClientConfiguration(clientConfiguration, signPayloads, useVirtualAddressing, option)) {}

CaskClient::~CaskClient() {
  // No Callable or Async task reaches the client from here on: running ones are waited for.
  m_asyncTasks->CloseAndWait();
  ShutdownSdkClient(this, -1);
}

void CaskClient::init(const CaskClientConfiguration& clientConfiguration) {
  RegisterWithSdk(this);
  SetServiceClientName("Cask");
  if (!m_endpointProvider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  m_endpointProvider->InitBuiltInParameters(clientConfiguration);
}

void CaskClient::OverrideEndpoint(const std::string& endpoint) {
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  provider->OverrideEndpoint(endpoint);
}

}  // namespace Cask
}  // namespace Tav
