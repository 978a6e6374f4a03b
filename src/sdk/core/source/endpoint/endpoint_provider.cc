/*
 * Turns client settings into named endpoint parameters and runs them through the CRT rule engine
 * to get an endpoint or an error. BuiltInParameters derives region, FIPS, dual-stack and override
 * values from the client configuration, and the parameter lists keep one entry per name.
 * RuleEngineHolder builds the engine from a rule set and the partitions table.
 * ResolveEndpointDefaultImpl then feeds three parameter lists into a fresh request context and
 * converts the engine's answer into a TAVEndpoint with URL, attributes and headers.
 */
#include <tav/core/endpoint/endpoint_provider.h>

#include <algorithm>

#include <tav/crt/endpoints/rule_engine.h>
#include <tav/crt/types.h>

#include <tav/core/endpoint/tav_partitions.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>

namespace Tav {
namespace Endpoint {

namespace {
const char kProviderTag[] = "Tav::Endpoint::DefaultEndpointProvider";
const char kBuiltInTag[] = "EndpointBuiltInParameters";

Client::TAVError<Client::CoreErrors> Error(Client::CoreErrors type, const std::string& message) {
  return Client::TAVError<Client::CoreErrors>(type, "", message, false);
}

// One shared object stands for every missing parameter, so GetParameter can return a reference
// even when nothing matches. NeverDestroyed keeps it usable by code that runs during static
// destruction.
const EndpointParameter& NotSetParameter() {
  static const Utils::NeverDestroyed<EndpointParameter> parameter(
      "PARAMETER_NOT_SET", false, EndpointParameter::ParameterOrigin::FROM_CLIENT_CONTEXT);
  return *parameter;
}
}  // namespace

// The length test comes first because the subtraction would wrap around for a suffix longer than
// the text.
bool StringEndsWith(const std::string& text, const std::string& suffix) {
  return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void EndpointParametersList::SetStringParameter(const std::string& name, const std::string& value) {
  SetParameter(EndpointParameter(name, value, m_origin));
}

void EndpointParametersList::SetBooleanParameter(const std::string& name, bool value) {
  SetParameter(EndpointParameter(name, value, m_origin));
}

// Replaces by removing the old entry and appending the new one, so a name occurs once and a
// changed parameter moves to the end. References obtained earlier from GetParameter should not be
// kept across this call.
void EndpointParametersList::SetParameter(EndpointParameter parameter) {
  m_parameters.erase(std::remove_if(m_parameters.begin(), m_parameters.end(),
                                    [&](const EndpointParameter& p) { return p.name == parameter.name; }),
                     m_parameters.end());
  m_parameters.push_back(std::move(parameter));
}

// Linear search; a miss yields the list's NotFound object, which callers can recognise by its
// name, PARAMETER_NOT_SET.
const EndpointParameter& EndpointParametersList::GetParameter(const std::string& name) const {
  for (const EndpointParameter& parameter : m_parameters) {
    if (parameter.name == name) return parameter;
  }
  return NotFound();
}

const EndpointParameter& ClientContextParameters::NotFound() const { return NotSetParameter(); }
const EndpointParameter& BuiltInParameters::NotFound() const { return NotSetParameter(); }

// Translates the configuration into built-in parameters. With an empty region and no endpoint
// override, Region is not touched at all, so a value set earlier stays in place.
void BuiltInParameters::SetFromClientConfiguration(const Client::ClientConfiguration& config) {
  bool forceFips = false;
  if (!config.region.empty()) {
    const std::string& region = config.region;
    // A region may carry the FIPS choice in its name: fips-us-east-1 and us-east-1-fips both
    // become Region us-east-1 with FIPS forced on. Only one marker is removed, the prefix being
    // tested first.
    if (region.compare(0, 5, "fips-") == 0) {
      SetStringParameter("Region", region.substr(5));
      forceFips = true;
    } else if (region.size() >= 5 && StringEndsWith(region, "-fips")) {
      SetStringParameter("Region", region.substr(0, region.size() - 5));
      forceFips = true;
    } else {
      SetStringParameter("Region", region);
    }
  }
  // A marker in the region name wins over a configuration that has useFIPS off.
  SetBooleanParameter("UseFIPS", forceFips || config.useFIPS);
  SetBooleanParameter("UseDualStack", config.useDualStack);
  if (!config.endpointOverride.empty()) {
    OverrideEndpoint(config.endpointOverride, config.scheme);
    if (config.region.empty()) {
      TAV_LOG_WARN(kBuiltInTag,
                   "Endpoint is overridden but region is not set. Region is required my many endpoint rule sets to "
                   "resolve the endpoint. And it is required to compute an tav signature.");
      // The placeholder gives rules that require a region something to work with; the overridden
      // endpoint still supplies the host.
      SetStringParameter("Region", "region-not-set");
    }
  }
}

// An endpoint that already names its scheme is kept as it is, so the configured scheme matters
// only for a bare host: localhost:8000 gets the scheme's text and :// in front. The test is
// case-sensitive.
void BuiltInParameters::OverrideEndpoint(const std::string& endpoint, const Http::Scheme& scheme) {
  if (endpoint.compare(0, 7, "http://") == 0 || endpoint.compare(0, 8, "https://") == 0) {
    SetStringParameter("Endpoint", endpoint);
  } else {
    SetStringParameter("Endpoint", std::string(Http::SchemeMapper::ToString(scheme)) + "://" + endpoint);
  }
}

// Construction does not throw on a bad rule set but only logs it; the failure surfaces later, when
// ResolveEndpointDefaultImpl tests the engine again and returns INTERNAL_FAILURE.
RuleEngineHolder::RuleEngineHolder(const char* rulesetText, size_t rulesetLength)
    : m_ruleEngine(new Crt::Endpoints::RuleEngine(
          Crt::ByteCursorFromArray(reinterpret_cast<const uint8_t*>(rulesetText), rulesetLength),
          Crt::ByteCursorFromArray(reinterpret_cast<const uint8_t*>(TAVPartitions::PartitionsBlob),
                                   TAVPartitions::PartitionsBlobSize),
          Crt::ApiAllocator())) {
  if (!*m_ruleEngine) TAV_LOG_FATAL(kProviderTag, "Invalid CRT Rule Engine state");
}

RuleEngineHolder::~RuleEngineHolder() = default;

ResolveEndpointOutcome ResolveEndpointDefaultImpl(const Crt::Endpoints::RuleEngine* ruleEngine,
                                                  const EndpointParameters& builtInParameters,
                                                  const EndpointParameters& clientContextParameters,
                                                  const EndpointParameters& endpointParameters) {
  if (ruleEngine == nullptr || !*ruleEngine) {
    TAV_LOG_FATAL(kProviderTag, "Invalid CRT Rule Engine state");
    return Error(Client::CoreErrors::INTERNAL_FAILURE, "CRT Endpoint rule engine is not initialized");
  }
  Crt::Endpoints::RequestContext context(Crt::ApiAllocator());
  // The lists go in as built-in, client context, then per-call parameters. Names are unique within
  // a list but not across them, so a name present in two lists is added twice, the later list
  // last.
  for (const EndpointParameters* list : {&builtInParameters, &clientContextParameters, &endpointParameters}) {
    for (const EndpointParameter& parameter : *list) {
      if (parameter.type == EndpointParameter::ParameterType::STRING) {
        TAV_LOGSTREAM_TRACE(kProviderTag,
                            "Endpoint str eval parameter: " << parameter.name << " = " << parameter.stringValue);
        context.AddString(Crt::ByteCursorFromCString(parameter.name.c_str()),
                          Crt::ByteCursorFromCString(parameter.stringValue.c_str()));
      } else if (parameter.type == EndpointParameter::ParameterType::BOOLEAN) {
        TAV_LOGSTREAM_TRACE(kProviderTag, "Endpoint bool eval parameter: " << parameter.name << " = "
                                                                           << (parameter.boolValue ? "1" : "0"));
        context.AddBoolean(Crt::ByteCursorFromCString(parameter.name.c_str()), parameter.boolValue);
      } else {
        // One parameter of another type stops the whole resolution, since rules evaluated without
        // it could pick a different endpoint.
        return Error(Client::CoreErrors::INVALID_QUERY_PARAMETER,
                     "Invalid endpoint parameter type for parameter " + parameter.name);
      }
    }
  }
  Crt::Optional<Crt::Endpoints::ResolutionOutcome> resolved = ruleEngine->Resolve(context);
  // Two kinds of failure are kept apart: no outcome means the engine could not evaluate the rules,
  // while an error outcome below is the rule set's own verdict on the parameters and carries its
  // message.
  if (!resolved) {
    const int code = Crt::LastError();
    TAV_LOGSTREAM_DEBUG(kProviderTag, "ERROR: Rule engine has failed to evaluate the endpoint: "
                                          << code << " " << Crt::ErrorDebugString(code));
    return Error(Client::CoreErrors::INVALID_QUERY_PARAMETER,
                 "Failed to evaluate the endpoint: null output from TAV CRT RuleEngine");
  }
  if (resolved->IsError()) {
    const auto message = resolved->GetError();
    return Error(Client::CoreErrors::INVALID_PARAMETER_COMBINATION,
                 message ? std::string(*message) : "CRT Rule engine resolution resulted in an unknown error");
  }
  const auto url = resolved->GetUrl();
  if (!resolved->IsEndpoint() || !url) {
    return Error(Client::CoreErrors::INVALID_QUERY_PARAMETER, "Invalid TAV CRT RuleEngine state");
  }
  TAVEndpoint endpoint;
  const std::string urlText(*url);
  TAV_LOGSTREAM_DEBUG(kProviderTag, "Endpoint rules engine evaluated the endpoint: " << urlText);
  // The rules may produce escaped characters in the URL, so it is decoded before it is stored.
  endpoint.SetURL(PercentDecode(urlText));
  const auto properties = resolved->GetProperties();
  // An empty JSON object is the two characters {}, so anything shorter than three has no
  // attributes to parse.
  if (properties && properties->size() >= 3) {
    const std::string text(*properties);
    TAV_LOGSTREAM_TRACE(kProviderTag, "Endpoint rules evaluated props: " << text);
    endpoint.SetAttributes(Internal::Endpoint::EndpointAttributes::BuildEndpointAttributesFromJson(text));
  }
  const auto headers = resolved->GetHeaders();
  if (headers) {
    // Each header's values are joined into one string with semicolons: a and b give a;b.
    std::map<std::string, std::string> joined;
    for (const auto& header : *headers) {
      std::string value;
      for (const auto& part : header.second) {
        if (!value.empty()) value += ";";
        value += std::string(part);
      }
      joined[std::string(header.first)] = value;
    }
    endpoint.SetHeaders(std::move(joined));
  }
  return ResolveEndpointOutcome(std::move(endpoint));
}

}  // namespace Endpoint
}  // namespace Tav
