// Endpoint resolution: built-in parameters from the client configuration, client-context parameters
// set by a service client, and the request's parameters, given to the runtime's endpoint rules
// engine together with the partitions table; the answer becomes a TAVEndpoint or a core error.
//
// The parameter lists are set while a client is built and only read afterwards; resolutions of
// concurrent requests share one provider and build their own request contexts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tav/core/client/client_configuration.h>
#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/endpoint/endpoint_parameter.h>
#include <tav/core/endpoint/tav_endpoint.h>
#include <tav/core/utils/outcome.h>

namespace Tav {
namespace Crt {
namespace Endpoints {
class RuleEngine;
}  // namespace Endpoints
}  // namespace Crt

namespace Endpoint {

using ResolveEndpointOutcome = Utils::Outcome<TAVEndpoint, Client::TAVError<Client::CoreErrors>>;
using EndpointParameters = std::vector<EndpointParameter>;

// Whether `text` ends with `suffix` (bytes).
bool StringEndsWith(const std::string& text, const std::string& suffix);

// An ordered list of parameters; setting a name again moves it to the end.
class EndpointParametersList {
 public:
  explicit EndpointParametersList(EndpointParameter::ParameterOrigin origin) : m_origin(origin) {}
  void SetStringParameter(const std::string& name, const std::string& value);
  void SetBooleanParameter(const std::string& name, bool value);
  void SetParameter(EndpointParameter parameter);
  // The first parameter of that name, or the list's "PARAMETER_NOT_SET" constant.
  const EndpointParameter& GetParameter(const std::string& name) const;
  const EndpointParameters& GetAllParameters() const { return m_parameters; }

 protected:
  virtual const EndpointParameter& NotFound() const = 0;
  virtual ~EndpointParametersList() = default;

 private:
  EndpointParameter::ParameterOrigin m_origin;
  EndpointParameters m_parameters;
};

class ClientContextParameters : public EndpointParametersList {
 public:
  ClientContextParameters() : EndpointParametersList(EndpointParameter::ParameterOrigin::FROM_CLIENT_CONTEXT) {}
  virtual ~ClientContextParameters() = default;

 protected:
  const EndpointParameter& NotFound() const override;
};

class BuiltInParameters : public EndpointParametersList {
 public:
  BuiltInParameters() : EndpointParametersList(EndpointParameter::ParameterOrigin::FROM_BUILT_IN) {}
  virtual ~BuiltInParameters() = default;
  // "Region" (without a FIPS prefix or suffix), "UseFIPS", "UseDualStack" and the endpoint override.
  virtual void SetFromClientConfiguration(const Client::ClientConfiguration& config);
  virtual void SetFromClientConfiguration(const Client::GenericClientConfiguration<false>& config) {
    SetFromClientConfiguration(static_cast<const Client::ClientConfiguration&>(config));
  }
  virtual void SetFromClientConfiguration(const Client::GenericClientConfiguration<true>& config) {
    SetFromClientConfiguration(static_cast<const Client::ClientConfiguration&>(config));
  }
  // "Endpoint": the text as given when it has a scheme, else the scheme's name and "://" in front.
  virtual void OverrideEndpoint(const std::string& endpoint, const Http::Scheme& scheme = Http::Scheme::HTTPS);

 protected:
  const EndpointParameter& NotFound() const override;
};

// One resolution through the rules engine.
ResolveEndpointOutcome ResolveEndpointDefaultImpl(const Crt::Endpoints::RuleEngine* ruleEngine,
                                                  const EndpointParameters& builtInParameters,
                                                  const EndpointParameters& clientContextParameters,
                                                  const EndpointParameters& endpointParameters);

template <typename ClientConfigurationT = Client::GenericClientConfiguration<false>,
          typename BuiltInParametersT = BuiltInParameters, typename ClientContextParametersT = ClientContextParameters>
class EndpointProviderBase {
 public:
  virtual ~EndpointProviderBase() = default;
  virtual void InitBuiltInParameters(const ClientConfigurationT& config) = 0;
  virtual void OverrideEndpoint(const std::string& endpoint) = 0;
  virtual ClientContextParametersT& AccessClientContextParameters() = 0;
  virtual const ClientContextParametersT& GetClientContextParameters() const = 0;
  virtual ResolveEndpointOutcome ResolveEndpoint(const EndpointParameters& endpointParameters) const = 0;
};

// The engine built from the service's rule set and the partitions table. An engine that could not be
// built is logged; every resolution then fails.
class RuleEngineHolder {
 public:
  RuleEngineHolder(const char* rulesetText, size_t rulesetLength);
  ~RuleEngineHolder();
  RuleEngineHolder(const RuleEngineHolder&) = delete;
  RuleEngineHolder& operator=(const RuleEngineHolder&) = delete;
  const Crt::Endpoints::RuleEngine* Get() const { return m_ruleEngine.get(); }

 private:
  std::unique_ptr<Crt::Endpoints::RuleEngine> m_ruleEngine;
};

template <typename ClientConfigurationT = Client::GenericClientConfiguration<false>,
          typename BuiltInParametersT = BuiltInParameters, typename ClientContextParametersT = ClientContextParameters>
class DefaultEndpointProvider
    : public EndpointProviderBase<ClientConfigurationT, BuiltInParametersT, ClientContextParametersT> {
 public:
  DefaultEndpointProvider(const char* endpointRulesBlob, size_t endpointRulesBlobSize)
      : m_crtRuleEngine(endpointRulesBlob, endpointRulesBlobSize) {}
  void InitBuiltInParameters(const ClientConfigurationT& config) override {
    m_builtInParameters.SetFromClientConfiguration(config);
  }
  void OverrideEndpoint(const std::string& endpoint) override {
    m_builtInParameters.OverrideEndpoint(endpoint, Http::Scheme::HTTPS);
  }
  ClientContextParametersT& AccessClientContextParameters() override { return m_clientContextParameters; }
  const ClientContextParametersT& GetClientContextParameters() const override { return m_clientContextParameters; }
  BuiltInParametersT& AccessBuiltInParameters() { return m_builtInParameters; }
  const BuiltInParametersT& GetBuiltInParameters() const { return m_builtInParameters; }
  ResolveEndpointOutcome ResolveEndpoint(const EndpointParameters& endpointParameters) const override {
    return ResolveEndpointDefaultImpl(m_crtRuleEngine.Get(), m_builtInParameters.GetAllParameters(),
                                      m_clientContextParameters.GetAllParameters(), endpointParameters);
  }

 private:
  RuleEngineHolder m_crtRuleEngine;
  ClientContextParametersT m_clientContextParameters;
  BuiltInParametersT m_builtInParameters;
};

}  // namespace Endpoint
}  // namespace Tav
