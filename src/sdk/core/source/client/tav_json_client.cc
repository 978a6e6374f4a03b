#include <tav/core/client/tav_json_client.h>

#include <iterator>
#include <sstream>

#include <tav/core/telemetry/tracing_utils.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

const char TAV_JSON_CLIENT_LOG_TAG[] = "TAVJsonClient";
const char TAV_XML_CLIENT_LOG_TAG[] = "TAVXmlClient";

namespace {

using trellis::components::tracing::Attributes;
using trellis::components::tracing::TracingUtils;

// The scheme's signer, region and signing name replace the caller's when the endpoint has one.
void ApplyAuthScheme(const Endpoint::TAVEndpoint& endpoint, const char*& signerName, const char*& region,
                     const char*& serviceName) {
  if (!endpoint.GetAttributes()) return;
  const auto& scheme = endpoint.GetAttributes()->authScheme;
  signerName = scheme.GetName().c_str();
  if (scheme.GetSigningRegion()) region = scheme.GetSigningRegion()->c_str();
  if (scheme.GetSigningRegionSet()) region = scheme.GetSigningRegionSet()->c_str();
  if (scheme.GetSigningName()) serviceName = scheme.GetSigningName()->c_str();
}

// A body with at least one byte: the stream is sound and something was written into it.
bool HasBody(const Http::HttpResponse& response) {
  std::iostream& body = response.GetResponseBody();
  if (body.fail() || body.bad()) return false;
  const std::streampos written = body.tellp();
  return written != std::streampos(-1) && written > 0;
}

std::string ReadAll(std::iostream& stream) {
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Shared by both protocol clients; only the rewind and the log tag differ.
TAVError<CoreErrors> BuildError(const TAVErrorMarshaller& marshaller, const std::shared_ptr<Http::HttpResponse>& response,
                                bool rewind, const char* tag) {
  TAVError<CoreErrors> error;
  if (response->HasClientError()) {
    const CoreErrors type = response->GetClientErrorType();
    error = TAVError<CoreErrors>(type, "", response->GetClientErrorMessage(), type == CoreErrors::NETWORK_CONNECTION);
  } else if (HasBody(*response)) {
    if (rewind && response->GetResponseBody().tellg() > 0) response->GetResponseBody().seekg(0);
    error = marshaller.Marshall(*response);
  } else {
    const Http::HttpResponseCode code = response->GetResponseCode();
    error = TAVError<CoreErrors>(TAVClient::GuessBodylessErrorType(code), "", "No response body.",
                                 IsRetryableHttpResponseCode(code));
  }
  error.SetResponseHeaders(response->GetHeaders());
  error.SetResponseCode(response->GetResponseCode());
  error.SetRemoteHostIpAddress(response->GetOriginatingRequest().GetResolvedRemoteHost());
  TAV_LOGSTREAM_ERROR(tag, error);
  return error;
}

}  // namespace

TAVJsonClient::TAVJsonClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                             const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVClient(configuration, signer, errorMarshaller) {}

TAVJsonClient::TAVJsonClient(const ClientConfiguration& configuration,
                             const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                             const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVClient(configuration, signerProvider, errorMarshaller) {}

JsonOutcome TAVJsonClient::MakeRequest(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                                       Http::HttpMethod method, const char* signerName,
                                       const char* signerRegionOverride, const char* signerServiceNameOverride) const {
  ApplyAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequest(endpoint.GetURI(), request, method, signerName, signerRegionOverride, signerServiceNameOverride);
}

JsonOutcome TAVJsonClient::MakeRequest(const Http::URI& uri, const TavServiceRequest& request, Http::HttpMethod method,
                                       const char* signerName, const char* signerRegionOverride,
                                       const char* signerServiceNameOverride) const {
  HttpResponseOutcome httpOutcome =
      AttemptExhaustively(uri, request, method, signerName, signerRegionOverride, signerServiceNameOverride);
  const std::shared_ptr<trellis::components::tracing::Meter> meter =
      GetTelemetryProvider()->getMeter(GetServiceClientName(), {});
  Attributes attributes{{TracingUtils::TRELLIS_METHOD_DIMENSION, request.GetServiceRequestName()},
                        {TracingUtils::TRELLIS_SERVICE_DIMENSION, GetServiceClientName()}};
  return TracingUtils::MakeCallWithTiming<JsonOutcome>(
      [&]() -> JsonOutcome {
        if (!httpOutcome.IsSuccess()) return JsonOutcome(httpOutcome.GetError());
        const std::shared_ptr<Http::HttpResponse>& response = httpOutcome.GetResult();
        if (!HasBody(*response)) {
          return JsonOutcome(TavServiceResult<Utils::Json::JsonValue>(Utils::Json::JsonValue(), response->GetHeaders(),
                                                                       Http::HttpResponseCode::OK));
        }
        if (const ResponseBodyReader& reader = request.GetResponseBodyReader()) {
          std::iostream& body = response->GetResponseBody();
          if (reader(body)) {
            return JsonOutcome(TavServiceResult<Utils::Json::JsonValue>(Utils::Json::JsonValue(),
                                                                         response->GetHeaders(),
                                                                         response->GetResponseCode()));
          }
          body.clear();
          body.seekg(0);
        }
        Utils::Json::JsonValue value(response->GetResponseBody());
        // A success whose body is not JSON would leave every result field unset: report it instead.
        if (!value.WasParseSuccessful()) {
          return JsonOutcome(
              TAVError<CoreErrors>(CoreErrors::UNKNOWN, "Json Parser Error", value.GetErrorMessage(), false));
        }
        return JsonOutcome(TavServiceResult<Utils::Json::JsonValue>(std::move(value), response->GetHeaders(),
                                                                     response->GetResponseCode()));
      },
      TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC, *meter, std::move(attributes));
}

JsonOutcome TAVJsonClient::MakeRequest(const Endpoint::TAVEndpoint& endpoint, const char* requestName,
                                       Http::HttpMethod method, const char* signerName,
                                       const char* signerRegionOverride, const char* signerServiceNameOverride) const {
  ApplyAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequest(endpoint.GetURI(), method, signerName, requestName, signerRegionOverride,
                     signerServiceNameOverride);
}

namespace {
JsonOutcome JsonFromResponse(const std::shared_ptr<Http::HttpResponse>& response) {
  if (!HasBody(*response)) {
    return JsonOutcome(TavServiceResult<Utils::Json::JsonValue>(Utils::Json::JsonValue(), response->GetHeaders(),
                                                                 Http::HttpResponseCode::OK));
  }
  Utils::Json::JsonValue value(response->GetResponseBody());
  if (!value.WasParseSuccessful()) {
    return JsonOutcome(TAVError<CoreErrors>(CoreErrors::UNKNOWN, "Json Parser Error", value.GetErrorMessage(), false));
  }
  return JsonOutcome(TavServiceResult<Utils::Json::JsonValue>(std::move(value), response->GetHeaders(),
                                                               response->GetResponseCode()));
}
}  // namespace

JsonOutcome TAVJsonClient::MakeRequest(const Http::URI& uri, Http::HttpMethod method, const char* signerName,
                                       const char* requestName, const char* signerRegionOverride,
                                       const char* signerServiceNameOverride) const {
  HttpResponseOutcome httpOutcome =
      AttemptExhaustively(uri, method, signerName, requestName, signerRegionOverride, signerServiceNameOverride);
  const std::shared_ptr<trellis::components::tracing::Meter> meter =
      GetTelemetryProvider()->getMeter(GetServiceClientName(), {});
  Attributes attributes{{TracingUtils::TRELLIS_METHOD_DIMENSION, requestName ? requestName : ""},
                        {TracingUtils::TRELLIS_SERVICE_DIMENSION, GetServiceClientName()}};
  return TracingUtils::MakeCallWithTiming<JsonOutcome>(
      [&]() -> JsonOutcome {
        if (!httpOutcome.IsSuccess()) return JsonOutcome(httpOutcome.GetError());
        return JsonFromResponse(httpOutcome.GetResult());
      },
      TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC, *meter, std::move(attributes));
}

JsonOutcome TAVJsonClient::MakeEventStreamRequest(std::shared_ptr<Http::HttpRequest>& request) const {
  const std::shared_ptr<Http::HttpResponse> response = MakeHttpRequest(request);
  if (DoesResponseGenerateError(response)) {
    TAV_LOG_DEBUG(TAV_JSON_CLIENT_LOG_TAG,
                  "Request returned error. Attempting to generate appropriate error codes from response");
    return JsonOutcome(BuildTAVError(response));
  }
  TAV_LOG_DEBUG(TAV_JSON_CLIENT_LOG_TAG, "Request returned successful response.");
  return JsonFromResponse(response);
}

TAVError<CoreErrors> TAVJsonClient::BuildTAVError(const std::shared_ptr<Http::HttpResponse>& response) const {
  return BuildError(*GetErrorMarshaller(), response, false, TAV_JSON_CLIENT_LOG_TAG);
}

// ---- XML ----

TAVXMLClient::TAVXMLClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                           const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVClient(configuration, signer, errorMarshaller) {}

TAVXMLClient::TAVXMLClient(const ClientConfiguration& configuration,
                           const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                           const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVClient(configuration, signerProvider, errorMarshaller) {}

XmlOutcome TAVXMLClient::MakeRequest(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                                     Http::HttpMethod method, const char* signerName, const char* signerRegionOverride,
                                     const char* signerServiceNameOverride) const {
  ApplyAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequest(endpoint.GetURI(), request, method, signerName, signerRegionOverride, signerServiceNameOverride);
}

XmlOutcome TAVXMLClient::MakeRequest(const Http::URI& uri, const TavServiceRequest& request, Http::HttpMethod method,
                                     const char* signerName, const char* signerRegionOverride,
                                     const char* signerServiceNameOverride) const {
  HttpResponseOutcome httpOutcome =
      AttemptExhaustively(uri, request, method, signerName, signerRegionOverride, signerServiceNameOverride);
  if (httpOutcome.IsSuccess() && !HasBody(*httpOutcome.GetResult())) {
    return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(
        Utils::Xml::XmlDocument(), httpOutcome.GetResult()->GetHeaders(), Http::HttpResponseCode::OK));
  }
  const std::shared_ptr<trellis::components::tracing::Meter> meter =
      GetTelemetryProvider()->getMeter(GetServiceClientName(), {});
  Attributes attributes{{TracingUtils::TRELLIS_METHOD_DIMENSION, request.GetServiceRequestName()},
                        {TracingUtils::TRELLIS_SERVICE_DIMENSION, GetServiceClientName()}};
  return TracingUtils::MakeCallWithTiming<XmlOutcome>(
      [&]() -> XmlOutcome {
        if (!httpOutcome.IsSuccess()) return XmlOutcome(httpOutcome.GetError());
        const std::shared_ptr<Http::HttpResponse>& response = httpOutcome.GetResult();
        Utils::Xml::XmlDocument document =
            Utils::Xml::XmlDocument::CreateFromXmlString(ReadAll(response->GetResponseBody()));
        if (!document.WasParseSuccessful()) {
          TAV_LOGSTREAM_ERROR(TAV_XML_CLIENT_LOG_TAG,
                              "Xml parsing for error failed with message " << document.GetErrorMessage());
          return XmlOutcome(
              TAVError<CoreErrors>(CoreErrors::UNKNOWN, "Xml Parse Error", document.GetErrorMessage(), false));
        }
        return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(std::move(document), response->GetHeaders(),
                                                                     response->GetResponseCode()));
      },
      TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC, *meter, std::move(attributes));
}

XmlOutcome TAVXMLClient::MakeRequest(const Endpoint::TAVEndpoint& endpoint, const char* requestName,
                                     Http::HttpMethod method, const char* signerName, const char* signerRegionOverride,
                                     const char* signerServiceNameOverride) const {
  ApplyAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequest(endpoint.GetURI(), method, signerName, requestName, signerRegionOverride,
                     signerServiceNameOverride);
}

XmlOutcome TAVXMLClient::MakeRequest(const Http::URI& uri, Http::HttpMethod method, const char* signerName,
                                     const char* requestName, const char* signerRegionOverride,
                                     const char* signerServiceNameOverride) const {
  HttpResponseOutcome httpOutcome =
      AttemptExhaustively(uri, method, signerName, requestName, signerRegionOverride, signerServiceNameOverride);
  const std::shared_ptr<trellis::components::tracing::Meter> meter =
      GetTelemetryProvider()->getMeter(GetServiceClientName(), {});
  Attributes attributes{{TracingUtils::TRELLIS_METHOD_DIMENSION, requestName ? requestName : ""},
                        {TracingUtils::TRELLIS_SERVICE_DIMENSION, GetServiceClientName()}};
  return TracingUtils::MakeCallWithTiming<XmlOutcome>(
      [&]() -> XmlOutcome {
        if (!httpOutcome.IsSuccess()) return XmlOutcome(httpOutcome.GetError());
        const std::shared_ptr<Http::HttpResponse>& response = httpOutcome.GetResult();
        if (!HasBody(*response)) {
          return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(Utils::Xml::XmlDocument(), response->GetHeaders(),
                                                                       Http::HttpResponseCode::OK));
        }
        return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(
            Utils::Xml::XmlDocument::CreateFromXmlString(ReadAll(response->GetResponseBody())), response->GetHeaders(),
            response->GetResponseCode()));
      },
      TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC, *meter, std::move(attributes));
}

namespace {
XmlOutcome EventStreamOutcome(HttpResponseOutcome&& httpOutcome) {
  if (!httpOutcome.IsSuccess()) return XmlOutcome(httpOutcome.GetError());
  return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(
      Utils::Xml::XmlDocument(), httpOutcome.GetResult()->GetHeaders(), Http::HttpResponseCode::OK));
}
}  // namespace

XmlOutcome TAVXMLClient::MakeRequestWithEventStream(const TavServiceRequest& request,
                                                    const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
                                                    const char* signerName, const char* signerRegionOverride,
                                                    const char* signerServiceNameOverride) const {
  ApplyAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequestWithEventStream(endpoint.GetURI(), request, method, signerName, signerRegionOverride,
                                    signerServiceNameOverride);
}

XmlOutcome TAVXMLClient::MakeRequestWithEventStream(const Http::URI& uri, const TavServiceRequest& request,
                                                    Http::HttpMethod method, const char* signerName,
                                                    const char* signerRegionOverride,
                                                    const char* signerServiceNameOverride) const {
  return EventStreamOutcome(
      AttemptExhaustively(uri, request, method, signerName, signerRegionOverride, signerServiceNameOverride));
}

XmlOutcome TAVXMLClient::MakeRequestWithEventStream(const Http::URI& uri, Http::HttpMethod method,
                                                    const char* signerName, const char* requestName,
                                                    const char* signerRegionOverride,
                                                    const char* signerServiceNameOverride) const {
  return EventStreamOutcome(
      AttemptExhaustively(uri, method, signerName, requestName, signerRegionOverride, signerServiceNameOverride));
}

TAVError<CoreErrors> TAVXMLClient::BuildTAVError(const std::shared_ptr<Http::HttpResponse>& response) const {
  return BuildError(*GetErrorMarshaller(), response, true, TAV_XML_CLIENT_LOG_TAG);
}

}  // namespace Client
}  // namespace Tav
