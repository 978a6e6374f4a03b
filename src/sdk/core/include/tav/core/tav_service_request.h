// The base of every request object of every service client. It carries what the request pipeline
// needs besides the operation's own fields: the request's headers and body, headers added by the
// caller, the factory of the stream that receives the response body, handlers the pipeline and the
// HTTP client call at fixed points, per-request service-specific parameters, endpoint context
// parameters, and the questions that steer body handling, signing and checksums.
//
// A request is a value: filled by its caller, then read by one call at a time. No lock.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/client/request_compression.h>
#include <tav/core/endpoint/endpoint_parameter.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/uri.h>
#include <tav/core/utils/stream/response_stream.h>

namespace Tav {

class TavServiceRequest;
using RequestSignedHandler = std::function<void(const Http::HttpRequest&)>;
using RequestRetryHandler = std::function<void(const TavServiceRequest&)>;
// Reads the body of a successful reply in place of the protocol client's own parse. Returns true
// when it has taken the body: the result is then built from an empty payload and the reply's
// headers. False leaves the body to the usual parse, which starts again at its first byte. Never
// called for an error reply or an empty body; must not throw.
using ResponseBodyReader = std::function<bool(std::iostream& body)>;

class TavServiceRequest {
 public:
  TavServiceRequest() : m_responseStreamFactory(Utils::Stream::DefaultResponseStreamFactoryMethod) {}
  virtual ~TavServiceRequest() = default;
  TavServiceRequest(const TavServiceRequest&) = default;
  TavServiceRequest& operator=(const TavServiceRequest&) = default;

  // The body; empty when the request has none.
  virtual std::shared_ptr<std::iostream> GetBody() const = 0;
  virtual Http::HeaderValueCollection GetHeaders() const = 0;
  virtual const Http::HeaderValueCollection& GetAdditionalCustomHeaders() const { return m_additionalCustomHeaders; }
  // Stores the lower-cased name with the trimmed value, replacing an earlier value.
  virtual void SetAdditionalCustomHeaderValue(const std::string& headerName, const std::string& headerValue);
  virtual void AddQueryStringParameters(Http::URI& uri) const { (void)uri; }
  virtual void PutToPresignedUrl(Http::URI& uri) const {
    DumpBodyToUrl(uri);
    AddQueryStringParameters(uri);
  }
  virtual bool IsStreaming() const { return false; }
  // True for a request whose body or reply carries secrets (assertions, tokens, credentials): the
  // HTTP layer's trace never shows either body.
  virtual bool HasSensitiveBody() const { return false; }
  virtual bool IsEventStreamRequest() const { return false; }
  virtual bool SignBody() const { return true; }
  // Whether a 2xx reply nevertheless carries an error.
  virtual bool HasEmbeddedError(std::iostream& body, const Http::HeaderValueCollection& headers) const {
    (void)body;
    (void)headers;
    return false;
  }
  virtual bool IsChunked() const { return false; }
  virtual void SetRequestSignedHandler(const RequestSignedHandler& handler) { m_onRequestSigned = handler; }
  virtual const RequestSignedHandler& GetRequestSignedHandler() const { return m_onRequestSigned; }
  virtual void SetDataReceivedEventHandler(const Http::DataReceivedEventHandler& handler) {
    m_onDataReceived = handler;
  }
  virtual void SetDataSentEventHandler(const Http::DataSentEventHandler& handler) { m_onDataSent = handler; }
  virtual void SetContinueRequestHandler(const Http::ContinueRequestHandler& handler) { m_continueRequest = handler; }
  virtual void SetDataReceivedEventHandler(Http::DataReceivedEventHandler&& handler) {
    m_onDataReceived = std::move(handler);
  }
  virtual void SetDataSentEventHandler(Http::DataSentEventHandler&& handler) { m_onDataSent = std::move(handler); }
  virtual void SetContinueRequestHandler(Http::ContinueRequestHandler&& handler) {
    m_continueRequest = std::move(handler);
  }
  virtual void SetRequestRetryHandler(const RequestRetryHandler& handler) { m_requestRetry = handler; }
  virtual void SetRequestRetryHandler(RequestRetryHandler&& handler) { m_requestRetry = std::move(handler); }
  virtual const Http::DataReceivedEventHandler& GetDataReceivedEventHandler() const { return m_onDataReceived; }
  virtual const Http::DataSentEventHandler& GetDataSentEventHandler() const { return m_onDataSent; }
  virtual const Http::ContinueRequestHandler& GetContinueRequestHandler() const { return m_continueRequest; }
  virtual const RequestRetryHandler& GetRequestRetryHandler() const { return m_requestRetry; }
  virtual bool ShouldComputeContentMd5() const { return false; }
  virtual bool ShouldValidateResponseChecksum() const { return false; }
  virtual std::vector<std::string> GetResponseChecksumAlgorithmNames() const { return {}; }
  virtual std::string GetChecksumAlgorithmName() const { return std::string(); }
  virtual const char* GetServiceRequestName() const = 0;
  virtual void SetServiceSpecificParameters(const std::shared_ptr<Http::ServiceSpecificParameters>& parameters) const {
    m_serviceSpecificParameters = parameters;
  }
  virtual std::shared_ptr<Http::ServiceSpecificParameters> GetServiceSpecificParameters() const {
    return m_serviceSpecificParameters;
  }
  virtual std::vector<Endpoint::EndpointParameter> GetEndpointContextParams() const { return {}; }
  virtual Client::CompressionAlgorithm GetSelectedCompressionAlgorithm(Client::RequestCompressionConfig config) const {
    (void)config;
    return Client::CompressionAlgorithm::NONE;
  }
  virtual void DumpBodyToUrl(Http::URI& uri) const { (void)uri; }

  const Http::ResponseStreamFactory& GetResponseStreamFactory() const { return m_responseStreamFactory; }
  void SetResponseStreamFactory(const Http::ResponseStreamFactory& factory) { m_responseStreamFactory = factory; }
  // Empty unless the caller set one (JSON services only).
  const ResponseBodyReader& GetResponseBodyReader() const { return m_responseBodyReader; }
  void SetResponseBodyReader(ResponseBodyReader reader) { m_responseBodyReader = std::move(reader); }

 private:
  Http::HeaderValueCollection m_additionalCustomHeaders;
  Http::ResponseStreamFactory m_responseStreamFactory;
  Http::DataReceivedEventHandler m_onDataReceived;
  Http::DataSentEventHandler m_onDataSent;
  Http::ContinueRequestHandler m_continueRequest;
  RequestSignedHandler m_onRequestSigned;
  RequestRetryHandler m_requestRetry;
  ResponseBodyReader m_responseBodyReader;
  mutable std::shared_ptr<Http::ServiceSpecificParameters> m_serviceSpecificParameters;
};

// A request whose body is text produced from its fields (a JSON or XML payload).
class TavSerializableServiceRequest : public TavServiceRequest {
 public:
  // No stream for an empty payload; otherwise a new stream holding the payload, read from its start.
  std::shared_ptr<std::iostream> GetBody() const override;
  virtual std::string SerializePayload() const = 0;
};

// A request whose body is a caller-supplied byte stream.
class TavStreamingServiceRequest : public TavServiceRequest {
 public:
  std::shared_ptr<std::iostream> GetBody() const override { return m_body; }
  // The request-specific headers, plus "content-type" from the content type unless already there.
  Http::HeaderValueCollection GetHeaders() const override;
  bool IsStreaming() const override { return true; }
  virtual Http::HeaderValueCollection GetRequestSpecificHeaders() const { return {}; }
  void SetBody(const std::shared_ptr<std::iostream>& body) { m_body = body; }
  void SetContentType(const std::string& contentType) { m_contentType = contentType; }

 private:
  std::shared_ptr<std::iostream> m_body;
  std::string m_contentType;
};

namespace Client {
// The context callers of asynchronous operations pass along: a fresh UUID text by default.
class AsyncCallerContext {
 public:
  AsyncCallerContext();
  explicit AsyncCallerContext(const std::string& uuid) : m_uuid(uuid) {}
  virtual ~AsyncCallerContext() = default;
  const std::string& GetUUID() const { return m_uuid; }
  void SetUUID(const std::string& value) { m_uuid = value; }

 private:
  std::string m_uuid;
};
}  // namespace Client

}  // namespace Tav
