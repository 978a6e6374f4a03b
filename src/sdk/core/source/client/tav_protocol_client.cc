/*
 * Sends a request and turns the reply into a typed result or an error, with Replies supplying the
 * wire format. The MakeRequest overloads settle the signing parameters, run AttemptExhaustively
 * and hand its outcome to Convert, which times the decoding. FromSuccess then chooses between an
 * empty result, the caller's body reader and Replies::Read, while BuildTAVError covers failed
 * replies. They share the response's body stream, so its read position matters to whoever reads
 * next.
 */
#include <tav/core/client/tav_protocol_client.h>

#include <tav/core/client/tav_json_client.h>
#include <tav/core/client/tav_xml_client.h>
#include <tav/core/telemetry/tracing_utils.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

namespace {

using trellis::components::tracing::Attributes;
using trellis::components::tracing::TracingUtils;

// A body with at least one byte: the stream is sound and something was written into it.
bool HasBody(const Http::HttpResponse& response) {
  std::iostream& body = response.GetResponseBody();
  if (body.fail() || body.bad()) return false;
  // The write position tells how much was written without disturbing the read position. An
  // untouched stream gives 0 and a failed query gives -1; both count as no body.
  const std::streampos written = body.tellp();
  return written != std::streampos(-1) && written > 0;
}

}  // namespace

// Overwrites the caller's three pointers in place where the endpoint carries its own scheme;
// values the scheme lacks stay as passed. The new pointers own nothing, so the strings behind them
// must outlive the request.
void ApplyEndpointAuthScheme(const Endpoint::TAVEndpoint& endpoint, const char*& signerName, const char*& region,
                             const char*& serviceName) {
  if (!endpoint.GetAttributes()) return;
  const auto& scheme = endpoint.GetAttributes()->authScheme;
  signerName = scheme.GetName().c_str();
  if (scheme.GetSigningRegion()) region = scheme.GetSigningRegion()->c_str();
  // Tested after the single region so that the set wins when both are present: region "us-east-1"
  // with set "*" signs for "*".
  if (scheme.GetSigningRegionSet()) region = scheme.GetSigningRegionSet()->c_str();
  if (scheme.GetSigningName()) serviceName = scheme.GetSigningName()->c_str();
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::MakeRequest(
    const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
    const char* signerName, const char* signerRegionOverride, const char* signerServiceNameOverride) const {
  // Must run before the pointers are passed on, since it rewrites them.
  ApplyEndpointAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequest(endpoint.GetURI(), request, method, signerName, signerRegionOverride, signerServiceNameOverride);
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::MakeRequest(
    const Http::URI& uri, const TavServiceRequest& request, Http::HttpMethod method, const char* signerName,
    const char* signerRegionOverride, const char* signerServiceNameOverride) const {
  return Convert(AttemptExhaustively(uri, request, method, signerName, signerRegionOverride, signerServiceNameOverride),
                 request.GetServiceRequestName(), RequestForm::kWithRequest, &request.GetResponseBodyReader());
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::MakeRequest(
    const Endpoint::TAVEndpoint& endpoint, const char* requestName, Http::HttpMethod method, const char* signerName,
    const char* signerRegionOverride, const char* signerServiceNameOverride) const {
  ApplyEndpointAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  // The next overload takes the signer name before the request name. Both are plain char pointers,
  // so swapping them would still compile.
  return MakeRequest(endpoint.GetURI(), method, signerName, requestName, signerRegionOverride,
                     signerServiceNameOverride);
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::MakeRequest(
    const Http::URI& uri, Http::HttpMethod method, const char* signerName, const char* requestName,
    const char* signerRegionOverride, const char* signerServiceNameOverride) const {
  return Convert(
      AttemptExhaustively(uri, method, signerName, requestName, signerRegionOverride, signerServiceNameOverride),
      requestName, RequestForm::kWithName);
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::Convert(
    HttpResponseOutcome&& httpOutcome, const char* operation, RequestForm form,
    const ResponseBodyReader* bodyReader) const {
  // For formats that do not time empty replies, a request answered without a body returns here,
  // before a meter is fetched or a measurement recorded.
  if (!Replies::kTimesEmptyRepliesToRequests && form == RequestForm::kWithRequest && httpOutcome.IsSuccess() &&
      !HasBody(*httpOutcome.GetResult())) {
    return EmptySuccess(*httpOutcome.GetResult());
  }
  const std::shared_ptr<trellis::components::tracing::Meter> meter =
      GetTelemetryProvider()->getMeter(GetServiceClientName(), {});
  // A null operation name becomes "", because a string must not be built from a null pointer.
  Attributes attributes{{TracingUtils::TRELLIS_METHOD_DIMENSION, operation ? operation : ""},
                        {TracingUtils::TRELLIS_SERVICE_DIMENSION, GetServiceClientName()}};
  // Failed outcomes pass through the timed call too. The lambda captures locals by reference, so
  // it has to finish before Convert returns.
  return TracingUtils::MakeCallWithTiming<Outcome>(
      [&]() -> Outcome {
        if (!httpOutcome.IsSuccess()) return Outcome(httpOutcome.GetError());
        return FromSuccess(*httpOutcome.GetResult(), form, bodyReader);
      },
      TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC, *meter, std::move(attributes));
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::FromSuccess(
    const Http::HttpResponse& response, RequestForm form, const ResponseBodyReader* bodyReader) {
  if (!HasBody(response)) return EmptySuccess(response);
  // A reader that returns true has taken the body, and the result carries an empty payload.
  // Otherwise the body is rewound and parsed as usual.
  if (bodyReader && *bodyReader) {
    std::iostream& body = response.GetResponseBody();
    if ((*bodyReader)(body)) {
      return Outcome(TavServiceResult<Payload>(Payload(), response.GetHeaders(), response.GetResponseCode()));
    }
    // The flags are cleared first, because seekg does nothing on a stream whose fail bit is still
    // set after the reader's attempt.
    body.clear();
    body.seekg(0);
  }
  return Replies::Read(response, form);
}

template <typename Replies>
typename TAVProtocolClient<Replies>::Outcome TAVProtocolClient<Replies>::EmptySuccess(
    const Http::HttpResponse& response) {
  // The status is reported as OK whatever the reply said, so a 204 comes out as 200.
  return Outcome(TavServiceResult<Payload>(Payload(), response.GetHeaders(), Http::HttpResponseCode::OK));
}

// Picks the source of the error in order: a failure recorded by the HTTP client itself, then the
// marshaller if there is a body, then the status code alone. The response must not be null.
template <typename Replies>
TAVError<CoreErrors> TAVProtocolClient<Replies>::BuildTAVError(
    const std::shared_ptr<Http::HttpResponse>& response) const {
  TAVError<CoreErrors> error;
  if (response->HasClientError()) {
    const CoreErrors type = response->GetClientErrorType();
    // Of the client-side failures, a lost network connection is the one marked as retryable.
    error = TAVError<CoreErrors>(type, "", response->GetClientErrorMessage(), type == CoreErrors::NETWORK_CONNECTION);
  } else if (HasBody(*response)) {
    // The marshallers read from the current position, so a partly read body must go back to the
    // start for formats that ask for it. A failed tellg gives -1 and leaves the stream alone.
    if (Replies::kRewindsErrorBody && response->GetResponseBody().tellg() > 0) response->GetResponseBody().seekg(0);
    error = GetErrorMarshaller()->Marshall(*response);
  } else {
    const Http::HttpResponseCode code = response->GetResponseCode();
    error =
        TAVError<CoreErrors>(GuessBodylessErrorType(code), "", "No response body.", IsRetryableHttpResponseCode(code));
  }
  // Set after the branches, because each of them replaces the whole error object.
  error.SetResponseHeaders(response->GetHeaders());
  error.SetResponseCode(response->GetResponseCode());
  error.SetRemoteHostIpAddress(response->GetOriginatingRequest().GetResolvedRemoteHost());
  TAV_LOGSTREAM_ERROR(Replies::kLogTag, error);
  return error;
}

// The member templates are defined in this source file, so a further Replies type needs its own
// instantiation here or its users will not link.
template class TAVProtocolClient<JsonReplies>;
template class TAVProtocolClient<XmlReplies>;

}  // namespace Client
}  // namespace Tav
