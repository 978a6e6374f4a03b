/*
 * Builds the client and runs its one operation. Small helpers create the signer, credentials
 * source and error marshaller that the base class needs, and init then registers the client and
 * prepares the endpoint provider. An operation passes a check and a sending step to RunOperation,
 * along with the endpoint provider. The destructor shuts the client down while its members still
 * exist.
 */
#include <tav/quarry_streaming/quarry_streaming_client.h>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/region.h>
#include <tav/quarry_streaming/quarry_streaming_error_marshaller.h>

namespace Tav {
namespace QuarryStreaming {

namespace {
// Binds the credentials source to the service name and to a signing region computed from the
// configured region. Being a free function, it can run for the base-class initializer, before this
// class has any members.
std::shared_ptr<Tav::Client::TAVAuthV4Signer> Signer(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider,
                                                     const Tav::Client::ClientConfiguration& configuration) {
  return std::make_shared<Tav::Client::TAVAuthV4Signer>(provider, QuarryStreamingClient::SERVICE_NAME,
                                                        Tav::Region::ComputeSignerRegion(configuration.region));
}
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> Chain() {
  return std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>();
}
// Wraps a fixed set of credentials in a provider, so the signer is built the same way for every
// constructor.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> Fixed(const Tav::Auth::TAVCredentials& credentials) {
  return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(credentials);
}
std::shared_ptr<Tav::Client::TAVErrorMarshaller> Marshaller() {
  return std::make_shared<Tav::Client::QuarryStreamingErrorMarshaller>();
}
}  // namespace

// The base class is initialized first, so its arguments come from the parameter and not from
// m_clientConfiguration, which does not exist yet at that point.
QuarryStreamingClient::QuarryStreamingClient(const Configuration& clientConfiguration,
                                             EndpointProviderPtr endpointProvider)
    : BASECLASS(clientConfiguration, Signer(Chain(), clientConfiguration), Marshaller()),
      m_clientConfiguration(clientConfiguration),
      m_executor(clientConfiguration.executor),
      m_endpointProvider(std::move(endpointProvider)) {
  init(m_clientConfiguration);
}

QuarryStreamingClient::QuarryStreamingClient(const Tav::Auth::TAVCredentials& credentials,
                                             EndpointProviderPtr endpointProvider,
                                             const Configuration& clientConfiguration)
    : BASECLASS(clientConfiguration, Signer(Fixed(credentials), clientConfiguration), Marshaller()),
      m_clientConfiguration(clientConfiguration),
      m_executor(clientConfiguration.executor),
      m_endpointProvider(std::move(endpointProvider)) {
  init(m_clientConfiguration);
}

// The signer receives the caller's own provider, not a copy of it, so that object stays shared
// between the two.
QuarryStreamingClient::QuarryStreamingClient(
    const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider, EndpointProviderPtr endpointProvider,
    const Configuration& clientConfiguration)
    : BASECLASS(clientConfiguration, Signer(credentialsProvider, clientConfiguration), Marshaller()),
      m_clientConfiguration(clientConfiguration),
      m_executor(clientConfiguration.executor),
      m_endpointProvider(std::move(endpointProvider)) {
  init(m_clientConfiguration);
}

// The constructor it delegates to has already called init, so the body must stay empty; a second
// call would register the client twice.
QuarryStreamingClient::QuarryStreamingClient(const Tav::Client::ClientConfiguration& clientConfiguration)
    : QuarryStreamingClient(Configuration(clientConfiguration),
                            std::make_shared<Endpoint::QuarryStreamingEndpointProvider>()) {}

QuarryStreamingClient::QuarryStreamingClient(const Tav::Auth::TAVCredentials& credentials,
                                             const Tav::Client::ClientConfiguration& clientConfiguration)
    : QuarryStreamingClient(credentials, std::make_shared<Endpoint::QuarryStreamingEndpointProvider>(),
                            Configuration(clientConfiguration)) {}

QuarryStreamingClient::QuarryStreamingClient(
    const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
    const Tav::Client::ClientConfiguration& clientConfiguration)
    : QuarryStreamingClient(credentialsProvider, std::make_shared<Endpoint::QuarryStreamingEndpointProvider>(),
                            Configuration(clientConfiguration)) {}

// Runs before any member is destroyed, so the executor and endpoint provider are still there
// during the shutdown.
QuarryStreamingClient::~QuarryStreamingClient() { ShutdownSdkClient(this, -1); }

// Registration comes before the provider test, so a client without a provider is registered as
// well, and the shutdown call in the destructor has its counterpart in every case.
void QuarryStreamingClient::init(const Configuration& clientConfiguration) {
  RegisterWithSdk(this);
  // GetQueryResultsStream later passes this name on through GetServiceClientName.
  SetServiceClientName("QuarryStreaming");
  // A null provider does not make construction fail: it is logged and the built-in parameters are
  // not set.
  if (!m_endpointProvider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  m_endpointProvider->InitBuiltInParameters(clientConfiguration);
}

void QuarryStreamingClient::OverrideEndpoint(const std::string& endpoint) {
  // The pointer is loaded once and then both tested and used, so the null test holds for the very
  // object that is called.
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  provider->OverrideEndpoint(endpoint);
}

QuarryStreamingClient::EndpointProviderPtr& QuarryStreamingClient::accessEndpointProvider() {
  return m_endpointProvider;
}

// Supplies two steps to RunOperation: a check that can refuse the request and a sender that needs
// the resolved endpoint. Both hold references to the request, so they must not outlive this call.
Model::GetQueryResultsStreamOutcome QuarryStreamingClient::GetQueryResultsStream(
    const Model::GetQueryResultsStreamRequest& request) const {
  using Outcome = Model::GetQueryResultsStreamOutcome;
  const auto requireId = [&request](Outcome& failure) {
    if (request.QueryExecutionIdHasBeenSet()) return true;
    TAV_LOG_ERROR("GetQueryResultsStream", "Required field: QueryExecutionId, is not set");
    // The core error is wrapped in the service's error type and then in an outcome, so a missing
    // field reaches the caller as an ordinary failed result, marked not retryable.
    failure = Outcome(QuarryStreamingError(
        Tav::Client::TAVError<Tav::Client::CoreErrors>(Tav::Client::CoreErrors::MISSING_PARAMETER, "MISSING_PARAMETER",
                                                       "Missing required field [QueryExecutionId]", false)));
    return false;
  };
  return RunOperation<Outcome>("GetQueryResultsStream", GetServiceClientName(), GetTelemetryProvider(),
                               m_endpointProvider, request, requireId, [&](const Tav::Endpoint::TAVEndpoint& endpoint) {
                                 // The reply is not parsed here; its body stream passes into the
                                 // result, and the caller reads the rows from it.
                                 return Outcome(MakeRequestWithUnparsedResponse(
                                     request, endpoint, Tav::Http::HttpMethod::HTTP_GET, Tav::Auth::SIGV4_SIGNER));
                               });
}

}  // namespace QuarryStreaming
}  // namespace Tav
