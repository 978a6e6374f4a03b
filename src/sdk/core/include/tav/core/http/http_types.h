// The small enumerations of the HTTP layer that client configurations carry: the scheme of an
// endpoint or proxy and the HTTP version asked of the transfer library. Plain values.
#pragma once

#include <cstdint>

namespace Tav {
namespace Http {

enum class Scheme : int32_t { HTTP = 0, HTTPS = 1 };

// The HTTP version a client asks for: 0 none (the library's choice), 1 HTTP/1.0, 2 HTTP/1.1,
// 3 HTTP/2, 4 HTTP/2 over TLS with HTTP/1.1 otherwise, 5 HTTP/2 with prior knowledge, 6 HTTP/3,
// 7 HTTP/3 only.
enum class Version : int32_t {
  DEFAULT = 0,
  HTTP_VERSION_NONE = 0,
  HTTP_VERSION_1_0 = 1,
  HTTP_VERSION_1_1 = 2,
  HTTP_VERSION_2_0 = 3,
  HTTP_VERSION_2TLS = 4,
  HTTP_VERSION_2_PRIOR_KNOWLEDGE = 5,
  HTTP_VERSION_3 = 6,
  HTTP_VERSION_3ONLY = 7
};

}  // namespace Http
}  // namespace Tav
