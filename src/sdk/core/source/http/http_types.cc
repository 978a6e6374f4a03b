/*
 * Turns response codes, methods and schemes into text, and scheme names back into values.
 */
#include <tav/core/http/http_types.h>

#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Http {

std::ostream& operator<<(std::ostream& stream, HttpResponseCode code) { return stream << static_cast<int32_t>(code); }

namespace HttpMethodMapper {
const char* GetNameForHttpMethod(HttpMethod httpMethod) {
  switch (httpMethod) {
    case HttpMethod::HTTP_GET: return "GET";
    case HttpMethod::HTTP_POST: return "POST";
    case HttpMethod::HTTP_DELETE: return "DELETE";
    case HttpMethod::HTTP_PUT: return "PUT";
    case HttpMethod::HTTP_HEAD: return "HEAD";
    case HttpMethod::HTTP_PATCH: return "PATCH";
  }
  // Reached by a value that matches no case above, such as one cast from an integer.
  return "GET";
}
}  // namespace HttpMethodMapper

namespace SchemeMapper {
const char* ToString(Scheme scheme) { return scheme == Scheme::HTTPS ? "https" : "http"; }

Scheme FromString(const char* name) {
  // HTTPS is the fallback for null and for text other than "http" once trimmed and lowered: " HTTP
  // " gives HTTP, "ftp" gives HTTPS.
  if (name == nullptr) return Scheme::HTTPS;
  const std::string trimmed = Utils::StringUtils::ToLower(Utils::StringUtils::Trim(name).c_str());
  return trimmed == "http" ? Scheme::HTTP : Scheme::HTTPS;
}
}  // namespace SchemeMapper

}  // namespace Http
}  // namespace Tav
