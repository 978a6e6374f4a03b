// One HTTP response: the originating request, the status code (-1 until a status arrives), the
// headers (names lower-cased) and the body stream, or a client error when the transport rather
// than the server failed. Held by shared pointer; used by one thread at a time.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <tav/core/client/core_errors.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_types.h>
#include <tav/core/utils/stream/response_stream.h>

namespace Tav {
namespace Http {

class HttpResponse {
 public:
  explicit HttpResponse(const std::shared_ptr<const HttpRequest>& originatingRequest)
      : m_httpRequest(originatingRequest) {}
  virtual ~HttpResponse() = default;

  virtual const HttpRequest& GetOriginatingRequest() const { return *m_httpRequest; }
  virtual void SetOriginatingRequest(const std::shared_ptr<const HttpRequest>& httpRequest) {
    m_httpRequest = httpRequest;
  }
  virtual HeaderValueCollection GetHeaders() const = 0;
  virtual bool HasHeader(const char* headerName) const = 0;
  // The value; a missing header gives an empty text (and an Error log line).
  virtual const std::string& GetHeader(const std::string& headerName) const = 0;
  virtual HttpResponseCode GetResponseCode() const { return m_responseCode; }
  virtual void SetResponseCode(HttpResponseCode httpResponseCode) { m_responseCode = httpResponseCode; }
  virtual const std::string& GetContentType() const { return GetHeader(CONTENT_TYPE_HEADER); }
  virtual std::iostream& GetResponseBody() const = 0;
  virtual Utils::Stream::ResponseStream&& SwapResponseStreamOwnership() = 0;
  // Stores the header under its lower-cased name, replacing an earlier value.
  virtual void AddHeader(const std::string& headerName, const std::string& headerValue) = 0;
  // The base forwards to the replacing form; StandardHttpResponse keeps an earlier value instead.
  virtual void AddHeader(const std::string& headerName, std::string&& headerValue) {
    const std::string& value = headerValue;
    AddHeader(headerName, value);
  }
  virtual void SetContentType(const std::string& contentType) {
    const std::string& value = contentType;
    AddHeader(CONTENT_TYPE_HEADER, value);
  }

  bool HasClientError() const { return m_hasClientError; }
  Client::CoreErrors GetClientErrorType() const { return m_clientErrorType; }
  // Also sets the client-error flag.
  void SetClientErrorType(Client::CoreErrors errorType) {
    m_hasClientError = true;
    m_clientErrorType = errorType;
  }
  const std::string& GetClientErrorMessage() const { return m_clientErrorMessage; }
  void SetClientErrorMessage(const std::string& error) { m_clientErrorMessage = error; }

 private:
  std::shared_ptr<const HttpRequest> m_httpRequest;
  HttpResponseCode m_responseCode = HttpResponseCode::REQUEST_NOT_MADE;
  bool m_hasClientError = false;
  Client::CoreErrors m_clientErrorType = static_cast<Client::CoreErrors>(-1);
  std::string m_clientErrorMessage;
};

}  // namespace Http
}  // namespace Tav
