// The SDK's HTTP request: headers in an ordered map under lower-cased names with trimmed values.
// Construction sets the "host" header from the URI (authority, plus ":port" when the port is not
// the scheme's default).
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include <tav/core/http/http_request.h>

namespace Tav {
namespace Http {
namespace Standard {

class StandardHttpRequest : public HttpRequest {
 public:
  StandardHttpRequest(const URI& uri, HttpMethod method);

  HeaderValueCollection GetHeaders() const override;
  const std::string& GetHeaderValue(const char* headerName) const override;
  void SetHeaderValue(const char* headerName, const std::string& headerValue) override;
  void SetHeaderValue(const std::string& headerName, const std::string& headerValue) override;
  void DeleteHeader(const char* headerName) override;
  void AddContentBody(const std::shared_ptr<std::iostream>& strContent) override { m_bodyStream = strContent; }
  const std::shared_ptr<std::iostream>& GetContentBody() const override { return m_bodyStream; }
  bool HasHeader(const char* headerName) const override;
  int64_t GetSize() const override;
  const ResponseStreamFactory& GetResponseStreamFactory() const override { return m_responseStreamFactory; }
  void SetResponseStreamFactory(const ResponseStreamFactory& factory) override { m_responseStreamFactory = factory; }

 private:
  HeaderValueCollection m_headerMap;
  std::shared_ptr<std::iostream> m_bodyStream;
  ResponseStreamFactory m_responseStreamFactory;
};

}  // namespace Standard
}  // namespace Http
}  // namespace Tav
