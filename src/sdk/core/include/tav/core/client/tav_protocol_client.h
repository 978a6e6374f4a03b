// What the two protocol clients share (TAVJsonClient, tav_json_client.h; TAVXMLClient,
// tav_xml_client.h): the four MakeRequest forms, which apply a resolved endpoint's auth scheme, run
// the pipeline of TAVClient and turn a successful reply into a parsed result, and the building of
// the error of a failed reply through the client's error marshaller.
//
// The protocol is a parameter (`Replies`, defined beside each client) that says what the payload
// is and how a reply body becomes one:
//   using Payload;                          the parsed body (JSON value, XML document)
//   static Outcome Read(const Http::HttpResponse&, RequestForm);
//                                           a successful reply that has a body
//   static constexpr bool kTimesEmptyRepliesToRequests;
//                                           whether the forms with a request object time an
//                                           empty success like any other reply
//   static constexpr bool kRewindsErrorBody; reads an error body from its start
//   static constexpr const char* kLogTag;   the tag of the error lines
// The template is instantiated for the two protocols only (tav_protocol_client.cc).
//
// Stateless beyond TAVClient; any number of threads may call one client.
#pragma once

#include <memory>

#include <tav/core/client/tav_client.h>

namespace Tav {
namespace Client {

// The two kinds of MakeRequest form: with a request object, or with only an operation name (for
// operations that have no request shape).
enum class RequestForm { kWithRequest, kWithName };

// The scheme's signer, region and signing name replace the caller's when the endpoint has one
// (a signing-region set wins over a signing region); without a scheme nothing changes.
void ApplyEndpointAuthScheme(const Endpoint::TAVEndpoint& endpoint, const char*& signerName, const char*& region,
                             const char*& serviceName);

template <typename Replies>
class TAVProtocolClient : public TAVClient {
 public:
  using Payload = typename Replies::Payload;
  using Outcome = Utils::Outcome<TavServiceResult<Payload>, TAVError<CoreErrors>>;

  // Apply the endpoint's auth scheme and go on as the URI form with the endpoint's URI.
  Outcome MakeRequest(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                      Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                      const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                      const char* signerServiceNameOverride = nullptr) const;
  // Run the request through the pipeline; the deserialization is timed under the request's name.
  Outcome MakeRequest(const Http::URI& uri, const TavServiceRequest& request,
                      Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                      const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                      const char* signerServiceNameOverride = nullptr) const;
  // Forms without a request object; `requestName` names the operation for metrics and monitoring.
  Outcome MakeRequest(const Endpoint::TAVEndpoint& endpoint, const char* requestName = "",
                      Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                      const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                      const char* signerServiceNameOverride = nullptr) const;
  Outcome MakeRequest(const Http::URI& uri, Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                      const char* signerName = Auth::SIGV4_SIGNER, const char* requestName = "",
                      const char* signerRegionOverride = nullptr,
                      const char* signerServiceNameOverride = nullptr) const;

 protected:
  TAVProtocolClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                    const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
      : TAVClient(configuration, signer, errorMarshaller) {}
  TAVProtocolClient(const ClientConfiguration& configuration,
                    const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                    const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
      : TAVClient(configuration, signerProvider, errorMarshaller) {}

  // A client-side error as such; a body through the error marshaller; else the status alone
  // ("No response body."). Headers, status and remote address are copied in; logged at Error level.
  TAVError<CoreErrors> BuildTAVError(const std::shared_ptr<Http::HttpResponse>& response) const override;

  // A successful reply: without a body an empty payload, the headers and status 200 (whatever
  // 2xx came); with one, the protocol's reading of it.
  // A body reader the request carries (see ResponseBodyReader) sees a non-empty body first; when
  // it takes the body the result is an empty payload with the reply's headers and status.
  static Outcome FromSuccess(const Http::HttpResponse& response, RequestForm form,
                             const ResponseBodyReader* bodyReader = nullptr);
  static Outcome EmptySuccess(const Http::HttpResponse& response);

 private:
  Outcome Convert(HttpResponseOutcome&& httpOutcome, const char* operation, RequestForm form,
                  const ResponseBodyReader* bodyReader = nullptr) const;
};

}  // namespace Client
}  // namespace Tav
