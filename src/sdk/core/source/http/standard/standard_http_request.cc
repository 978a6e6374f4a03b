/*
 * Holds a request's headers in a map keyed by lower-case name, so that setting, finding and
 * deleting ignore case. The constructor derives the host header from the URI, and both setters end
 * in the one that checks name and value before storing.
 */
#include <tav/core/http/standard/standard_http_request.h>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Http {
namespace Standard {

namespace {
const char kLogTag[] = "StandardHttpRequest";
// Gives GetHeaderValue something to return by reference for a missing header; never destroyed, so
// the reference also holds during process exit.
const std::string& EmptyText() {
  static const Utils::NeverDestroyed<std::string> s_empty;
  return *s_empty;
}
}  // namespace

StandardHttpRequest::StandardHttpRequest(const URI& uri, HttpMethod method) : HttpRequest(uri, method) {
  const uint16_t port = uri.GetPort();
  // The port is named only when it is not the scheme's default: http on port 8080 gives "h:8080",
  // while https on its default port gives just "h".
  if ((uri.GetScheme() == Scheme::HTTPS && port == HTTPS_DEFAULT_PORT) ||
      (uri.GetScheme() == Scheme::HTTP && port == HTTP_DEFAULT_PORT)) {
    SetHeaderValue(HOST_HEADER, uri.GetAuthority());
  } else {
    SetHeaderValue(HOST_HEADER, uri.GetAuthority() + ":" + std::to_string(port));
  }
}

HeaderValueCollection StandardHttpRequest::GetHeaders() const { return m_headerMap; }

const std::string& StandardHttpRequest::GetHeaderValue(const char* headerName) const {
  auto it = m_headerMap.find(Utils::StringUtils::ToLower(headerName));
  if (it == m_headerMap.end()) {
    TAV_LOGSTREAM_ERROR(kLogTag, "Requested a header value for a missing header key: " << headerName);
    return EmptyText();
  }
  return it->second;
}

void StandardHttpRequest::SetHeaderValue(const char* headerName, const std::string& headerValue) {
  SetHeaderValue(std::string(headerName), headerValue);
}

void StandardHttpRequest::SetHeaderValue(const std::string& headerName, const std::string& headerValue) {
  if (HeaderValueHasLineBreak(headerName) || HeaderValueHasLineBreak(headerValue) ||
      headerName.find(':') != std::string::npos) {
    // Only the name is shown: the value may be a secret.
    TAV_LOGSTREAM_ERROR(kLogTag,
                        "Refused a header with a line break, NUL or colon in it: "
                            << (HeaderValueHasLineBreak(headerName) ? std::string("(invalid name)") : headerName));
    // Returns before the map is touched, so a value stored earlier under this name stays as it
    // was.
    return;
  }
  // Setting a name again replaces its value, whatever the case of the name.
  m_headerMap[Utils::StringUtils::ToLower(headerName.c_str())] = Utils::StringUtils::Trim(headerValue.c_str());
}

void StandardHttpRequest::DeleteHeader(const char* headerName) {
  m_headerMap.erase(Utils::StringUtils::ToLower(headerName));
}

bool StandardHttpRequest::HasHeader(const char* headerName) const {
  return m_headerMap.find(Utils::StringUtils::ToLower(headerName)) != m_headerMap.end();
}

int64_t StandardHttpRequest::GetSize() const {
  int64_t size = 0;
  for (const auto& header : m_headerMap) {
    // Counts names and values only, without separators or line ends: "host" with "a.b" adds 4 + 3
    // = 7.
    size += static_cast<int64_t>(header.first.size() + header.second.size());
  }
  return size;
}

}  // namespace Standard
}  // namespace Http
}  // namespace Tav
