// The protocol clients: JSON services (TAVJsonClient) and XML services (TAVXMLClient). They apply
// a resolved endpoint's auth scheme, run the pipeline of TAVClient, turn a successful reply into a
// parsed result and an error reply into a core error through the client's error marshaller.
// Stateless beyond TAVClient; any number of threads may call one client.
#pragma once

#include <memory>

#include <tav/core/client/tav_client.h>

namespace Tav {
namespace Client {

extern const char TAV_JSON_CLIENT_LOG_TAG[];
extern const char TAV_XML_CLIENT_LOG_TAG[];

class TAVJsonClient : public TAVClient {
 public:
  TAVJsonClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);
  TAVJsonClient(const ClientConfiguration& configuration,
                const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);

  JsonOutcome MakeRequest(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                          Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                          const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                          const char* signerServiceNameOverride = nullptr) const;
  JsonOutcome MakeRequest(const Http::URI& uri, const TavServiceRequest& request,
                          Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                          const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                          const char* signerServiceNameOverride = nullptr) const;
  // Forms without a request object; `requestName` names the operation for metrics and monitoring.
  JsonOutcome MakeRequest(const Endpoint::TAVEndpoint& endpoint, const char* requestName = "",
                          Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                          const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                          const char* signerServiceNameOverride = nullptr) const;
  JsonOutcome MakeRequest(const Http::URI& uri, Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                          const char* signerName = Auth::SIGV4_SIGNER, const char* requestName = "",
                          const char* signerRegionOverride = nullptr,
                          const char* signerServiceNameOverride = nullptr) const;
  // Sends an already-built request once: no signing, no retry.
  JsonOutcome MakeEventStreamRequest(std::shared_ptr<Http::HttpRequest>& request) const;

 protected:
  TAVError<CoreErrors> BuildTAVError(const std::shared_ptr<Http::HttpResponse>& response) const override;
};

class TAVXMLClient : public TAVClient {
 public:
  TAVXMLClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
               const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);
  TAVXMLClient(const ClientConfiguration& configuration,
               const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
               const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller);

  XmlOutcome MakeRequest(const TavServiceRequest& request, const Endpoint::TAVEndpoint& endpoint,
                         Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                         const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                         const char* signerServiceNameOverride = nullptr) const;
  XmlOutcome MakeRequest(const Http::URI& uri, const TavServiceRequest& request,
                         Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                         const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                         const char* signerServiceNameOverride = nullptr) const;
  XmlOutcome MakeRequest(const Endpoint::TAVEndpoint& endpoint, const char* requestName = "",
                         Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                         const char* signerName = Auth::SIGV4_SIGNER, const char* signerRegionOverride = nullptr,
                         const char* signerServiceNameOverride = nullptr) const;
  XmlOutcome MakeRequest(const Http::URI& uri, Http::HttpMethod method = Http::HttpMethod::HTTP_POST,
                         const char* signerName = Auth::SIGV4_SIGNER, const char* requestName = "",
                         const char* signerRegionOverride = nullptr,
                         const char* signerServiceNameOverride = nullptr) const;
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

 protected:
  TAVError<CoreErrors> BuildTAVError(const std::shared_ptr<Http::HttpResponse>& response) const override;
};

}  // namespace Client
}  // namespace Tav
