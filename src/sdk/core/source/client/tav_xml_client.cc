/*
 * Decodes successful XML replies for the protocol client and adds requests whose reply is an event
 * stream. Ordinary replies reach Read through FromSuccess once their body is known not to be
 * empty. The MakeRequestWithEventStream overloads bypass that path: they run AttemptExhaustively
 * and turn its outcome into headers with an empty document, leaving the body unparsed.
 */
#include <tav/core/client/tav_xml_client.h>

#include <iterator>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

const char TAV_XML_CLIENT_LOG_TAG[] = "TAVXmlClient";

namespace {

// Reads from the current position to the end and leaves the stream there, so a second call without
// a rewind would return an empty string.
std::string ReadAll(std::iostream& stream) {
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The reply carries no document of its own: an empty one, the headers and status 200.
XmlOutcome EventStreamOutcome(HttpResponseOutcome&& httpOutcome) {
  // A failure keeps the error that the attempts produced; the fixed status applies to successes
  // alone.
  if (!httpOutcome.IsSuccess()) return XmlOutcome(httpOutcome.GetError());
  return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(
      Utils::Xml::XmlDocument(), httpOutcome.GetResult()->GetHeaders(), Http::HttpResponseCode::OK));
}

}  // namespace

// Whether broken XML is an error depends on the form. With a service request it becomes a
// non-retryable UNKNOWN error. For a call made by name the unparsed document is returned as a
// success, so such callers must check WasParseSuccessful themselves.
XmlOutcome XmlReplies::Read(const Http::HttpResponse& response, RequestForm form) {
  Utils::Xml::XmlDocument document = Utils::Xml::XmlDocument::CreateFromXmlString(ReadAll(response.GetResponseBody()));
  if (form == RequestForm::kWithRequest && !document.WasParseSuccessful()) {
    TAV_LOGSTREAM_ERROR(TAV_XML_CLIENT_LOG_TAG,
                        "Xml parsing for error failed with message " << document.GetErrorMessage());
    return XmlOutcome(TAVError<CoreErrors>(CoreErrors::UNKNOWN, "Xml Parse Error", document.GetErrorMessage(), false));
  }
  return XmlOutcome(TavServiceResult<Utils::Xml::XmlDocument>(std::move(document), response.GetHeaders(),
                                                              response.GetResponseCode()));
}

TAVXMLClient::TAVXMLClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                           const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVProtocolClient(configuration, signer, errorMarshaller) {}

TAVXMLClient::TAVXMLClient(const ClientConfiguration& configuration,
                           const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                           const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : TAVProtocolClient(configuration, signerProvider, errorMarshaller) {}

// Resolves the endpoint's signing scheme into the three pointers, then continues with the URI
// overload. The endpoint must stay alive until that call returns.
XmlOutcome TAVXMLClient::MakeRequestWithEventStream(const TavServiceRequest& request,
                                                    const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
                                                    const char* signerName, const char* signerRegionOverride,
                                                    const char* signerServiceNameOverride) const {
  ApplyEndpointAuthScheme(endpoint, signerName, signerRegionOverride, signerServiceNameOverride);
  return MakeRequestWithEventStream(endpoint.GetURI(), request, method, signerName, signerRegionOverride,
                                    signerServiceNameOverride);
}

// The outcome goes directly to EventStreamOutcome, so neither the request's body reader nor the
// deserialization timing in Convert takes part.
XmlOutcome TAVXMLClient::MakeRequestWithEventStream(const Http::URI& uri, const TavServiceRequest& request,
                                                    Http::HttpMethod method, const char* signerName,
                                                    const char* signerRegionOverride,
                                                    const char* signerServiceNameOverride) const {
  return EventStreamOutcome(
      AttemptExhaustively(uri, request, method, signerName, signerRegionOverride, signerServiceNameOverride));
}

// The same for a call without a request object. The signer name comes before the request name
// here, the order that AttemptExhaustively expects as well.
XmlOutcome TAVXMLClient::MakeRequestWithEventStream(const Http::URI& uri, Http::HttpMethod method,
                                                    const char* signerName, const char* requestName,
                                                    const char* signerRegionOverride,
                                                    const char* signerServiceNameOverride) const {
  return EventStreamOutcome(
      AttemptExhaustively(uri, method, signerName, requestName, signerRegionOverride, signerServiceNameOverride));
}

}  // namespace Client
}  // namespace Tav
