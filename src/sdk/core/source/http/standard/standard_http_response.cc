/*
 * Holds a response's headers under lower-case names and the stream that takes its body. The
 * originating request decides which stream that is, through the factory set on it. Lookups lower
 * the name they are given, so they ignore case.
 */
#include <tav/core/http/standard/standard_http_response.h>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Http {
namespace Standard {

namespace {
const char kLogTag[] = "StandardHttpResponse";
const std::string& EmptyText() {
  static const Utils::NeverDestroyed<std::string> s_empty;
  return *s_empty;
}
// Falls back to the default stream when there is no request or when the request has no stream
// factory, so a null request is accepted here.
Utils::Stream::IOStreamFactory BodyFactoryOf(const std::shared_ptr<const HttpRequest>& request) {
  if (request && request->GetResponseStreamFactory()) return request->GetResponseStreamFactory();
  return Utils::Stream::DefaultResponseStreamFactoryMethod;
}
}  // namespace

StandardHttpResponse::StandardHttpResponse(const std::shared_ptr<const HttpRequest>& originatingRequest)
    : HttpResponse(originatingRequest), m_bodyStream(BodyFactoryOf(originatingRequest)) {}

HeaderValueCollection StandardHttpResponse::GetHeaders() const { return m_headerMap; }

bool StandardHttpResponse::HasHeader(const char* headerName) const {
  return m_headerMap.find(Utils::StringUtils::ToLower(headerName)) != m_headerMap.end();
}

// A missing header logs an error and gives a shared empty text, so callers who expect absence
// should ask HasHeader first.
const std::string& StandardHttpResponse::GetHeader(const std::string& headerName) const {
  auto it = m_headerMap.find(Utils::StringUtils::ToLower(headerName.c_str()));
  if (it == m_headerMap.end()) {
    TAV_LOGSTREAM_ERROR(kLogTag, "Requested a header value for a missing header key: " << headerName);
    return EmptyText();
  }
  return it->second;
}

void StandardHttpResponse::AddHeader(const std::string& headerName, const std::string& headerValue) {
  // The value is stored as given, without the trimming that StandardHttpRequest does.
  m_headerMap[Utils::StringUtils::ToLower(headerName.c_str())] = headerValue;
}

void StandardHttpResponse::AddHeader(const std::string& headerName, std::string&& headerValue) {
  m_headerMap.emplace(Utils::StringUtils::ToLower(headerName.c_str()), std::move(headerValue));
}

}  // namespace Standard
}  // namespace Http
}  // namespace Tav
