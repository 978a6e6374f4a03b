// The protocol client of the XML services (the object store and the token service): the request
// forms of TAVProtocolClient over XML documents, and the event-stream forms whose body the request's
// own stream handling receives. Stateless beyond TAVClient; any number of threads may call one
// client.
#pragma once

#include <memory>

#include <tav/core/client/tav_protocol_client.h>

namespace Tav {
namespace Client {

extern const char TAV_XML_CLIENT_LOG_TAG[];  // "TAVXmlClient"

// An XML reply body: the forms with a request object check the parse (an Error line and
// UNKNOWN, "Xml Parse Error", the parser's error name, not retryable) and answer an empty success
// untimed; the forms with a name hand over the document as it came out of the parser.
struct XmlReplies {
  using Payload = Utils::Xml::XmlDocument;
  static XmlOutcome Read(const Http::HttpResponse& response, RequestForm form);
  static constexpr bool kTimesEmptyRepliesToRequests = false;
  static constexpr bool kRewindsErrorBody = true;
  static constexpr const char* kLogTag = TAV_XML_CLIENT_LOG_TAG;
};

extern template class TAVProtocolClient<XmlReplies>;

class TAVXMLClient : public TAVProtocolClient<XmlReplies> {
 public:
  TAVXMLClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
               const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);
  TAVXMLClient(const ClientConfiguration& configuration,
               const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
               const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);

  // The reply body is left to the request's event-stream handling: an empty document on success.
  XmlOutcome MakeRequestWithEventStream(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                                        Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                                        const char* signerName = Auth::SIGV4_SIGNER,
                                        const char* signerRegionOverride = nullptr,
                                        const char* signerServiceNameOverride = nullptr) const;
  XmlOutcome MakeRequestWithEventStream(const Http::URI& uri, const TavServiceRequest& request,
                                        Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                                        const char* signerName = Auth::SIGV4_SIGNER,
                                        const char* signerRegionOverride = nullptr,
                                        const char* signerServiceNameOverride = nullptr) const;
  XmlOutcome MakeRequestWithEventStream(const Http::URI& uri, Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                                        const char* signerName = Auth::SIGV4_SIGNER, const char* requestName = "",
                                        const char* signerRegionOverride = nullptr,
                                        const char* signerServiceNameOverride = nullptr) const;
};

}  // namespace Client
}  // namespace Tav
