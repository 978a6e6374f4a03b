// Conversion of an SDK request into the runtime's request, for signers that sign through the
// runtime. Built only with the runtime's object layer.
#include <tav/core/http/http_request.h>

#include <tav/core/utils/logging/log_macros.h>

#if defined(TAV_SDK_HAS_CRT_HTTP)
#include <sstream>

#include <tav/crt/api.h>
#include <tav/crt/http/http_request_response.h>
#endif

namespace Tav {
namespace Http {

#if defined(TAV_SDK_HAS_CRT_HTTP)
std::shared_ptr<Tav::Crt::Http::HttpRequest> HttpRequest::ToCrtHttpRequest() {
  auto crtRequest = std::make_shared<Tav::Crt::Http::HttpRequest>(Tav::Crt::ApiAllocator());
  std::shared_ptr<std::iostream> body = GetContentBody();
  if (!body) body = std::make_shared<std::stringstream>();
  crtRequest->SetBody(body);
  for (const auto& header : GetHeaders()) {
    tav_http_header crtHeader{};
    crtHeader.name = Tav::Crt::ByteCursorFromCString(header.first.c_str());
    crtHeader.value = Tav::Crt::ByteCursorFromCString(header.second.c_str());
    crtRequest->AddHeader(crtHeader);
  }
  const std::string path = GetCrtRequestPath();
  crtRequest->SetPath(Tav::Crt::ByteCursorFromCString(path.c_str()));
  crtRequest->SetMethod(Tav::Crt::ByteCursorFromCString(HttpMethodMapper::GetNameForHttpMethod(GetMethod())));
  return crtRequest;
}
#else
std::shared_ptr<Tav::Crt::Http::HttpRequest> HttpRequest::ToCrtHttpRequest() {
  TAV_LOG_ERROR("HttpRequest", "The runtime's HTTP request type is not part of this build.");
  return nullptr;
}
#endif

}  // namespace Http
}  // namespace Tav
