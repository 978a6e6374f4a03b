// The SDK's HTTP response: headers in an ordered map under lower-cased names, body in a
// ResponseStream created from the request's response stream factory.
#pragma once

#include <memory>
#include <string>

#include <tav/core/http/http_response.h>

namespace Tav {
namespace Http {
namespace Standard {

class StandardHttpResponse : public HttpResponse {
 public:
  // The body stream comes from the request's factory (the SDK's default stream when it has none).
  explicit StandardHttpResponse(const std::shared_ptr<const HttpRequest>& originatingRequest);

  HeaderValueCollection GetHeaders() const override;
  bool HasHeader(const char* headerName) const override;
  const std::string& GetHeader(const std::string& headerName) const override;
  std::iostream& GetResponseBody() const override { return m_bodyStream.GetUnderlyingStream(); }
  Utils::Stream::ResponseStream&& SwapResponseStreamOwnership() override { return std::move(m_bodyStream); }
  // Inserts or replaces.
  void AddHeader(const std::string& headerName, const std::string& headerValue) override;
  // Inserts only when the name is absent: the first value of a repeated header stays.
  void AddHeader(const std::string& headerName, std::string&& headerValue) override;

 private:
  HeaderValueCollection m_headerMap;
  Utils::Stream::ResponseStream m_bodyStream;
};

}  // namespace Standard
}  // namespace Http
}  // namespace Tav
