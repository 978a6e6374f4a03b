// The client of the query service's streamed-results endpoint. Its one operation,
// GetQueryResultsStream, sends a signed GET and hands the reply body back unparsed. Built, shut down
// and destroyed like the query service's own client; may be used from several threads at once.
#pragma once

#include <memory>
#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/client/client_with_async_template_methods.h>
#include <tav/core/client/tav_json_client.h>
#include <tav/core/utils/outcome.h>
#include <tav/core/utils/threading/executor.h>
#include <tav/quarry_streaming/model/get_query_results_stream_request.h>
#include <tav/quarry_streaming/model/get_query_results_stream_result.h>
#include <tav/quarry_streaming/quarry_streaming_endpoint_provider.h>
#include <tav/quarry_streaming/quarry_streaming_errors.h>

namespace Tav {
namespace QuarryStreaming {

namespace Model {
using GetQueryResultsStreamOutcome = Tav::Utils::Outcome<GetQueryResultsStreamResult, QuarryStreamingError>;
}  // namespace Model

// Takes request sending from the JSON client base and passes itself as template argument to the
// second base. The three constructors that take an endpoint provider do the setup, and the three
// that take a plain ClientConfiguration delegate to them.
class QuarryStreamingClient : public Tav::Client::TAVJsonClient,
                              public Tav::Client::ClientWithAsyncTemplateMethods<QuarryStreamingClient> {
 public:
  using BASECLASS = Tav::Client::TAVJsonClient;
  using Configuration = Tav::Client::GenericClientConfiguration<false>;
  using EndpointProviderPtr = std::shared_ptr<Endpoint::QuarryStreamingEndpointProviderBase>;
  // Given to the signer as the service name and also used as a log tag, so changing it changes how
  // requests are signed.
  static constexpr const char SERVICE_NAME[] = "quarry";
  static constexpr const char ALLOCATION_TAG[] = "QuarryStreamingClient";

  explicit QuarryStreamingClient(const Configuration& clientConfiguration = Configuration(),
                                 EndpointProviderPtr endpointProvider = nullptr);
  QuarryStreamingClient(const Tav::Auth::TAVCredentials& credentials, EndpointProviderPtr endpointProvider,
                        const Configuration& clientConfiguration = Configuration());
  QuarryStreamingClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                        EndpointProviderPtr endpointProvider,
                        const Configuration& clientConfiguration = Configuration());
  // This and the next two constructors create the standard endpoint provider themselves and
  // convert the configuration to this client's own type.
  QuarryStreamingClient(const Tav::Client::ClientConfiguration& clientConfiguration);
  QuarryStreamingClient(const Tav::Auth::TAVCredentials& credentials,
                        const Tav::Client::ClientConfiguration& clientConfiguration);
  QuarryStreamingClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                        const Tav::Client::ClientConfiguration& clientConfiguration);
  ~QuarryStreamingClient() override;

  // One batch of rows; fails with MISSING_PARAMETER when QueryExecutionId was never set.
  virtual Model::GetQueryResultsStreamOutcome GetQueryResultsStream(
      const Model::GetQueryResultsStreamRequest& request) const;

  // Acts on the provider object, which is shared: other clients holding the same provider are
  // affected too.
  void OverrideEndpoint(const std::string& endpoint);
  // Returns the member itself, so assigning through it replaces the provider. A replacement does
  // not get this client's built-in parameters, since init runs only during construction.
  EndpointProviderPtr& accessEndpointProvider();

 private:
  // Lets the template base reach the private members below.
  friend class Tav::Client::ClientWithAsyncTemplateMethods<QuarryStreamingClient>;
  // Runs exactly once per client, from the body of the constructor that does the real work.
  void init(const Configuration& clientConfiguration);

  Configuration m_clientConfiguration;
  // Shares ownership of the configuration's executor, so it stays alive at least as long as this
  // member.
  std::shared_ptr<Tav::Utils::Threading::Executor> m_executor;
  EndpointProviderPtr m_endpointProvider;
};

}  // namespace QuarryStreaming
}  // namespace Tav
