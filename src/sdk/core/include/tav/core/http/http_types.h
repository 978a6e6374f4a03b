// The small enumerations of the HTTP layer and their name mappers. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace Tav {
namespace Http {

enum class HttpMethod { HTTP_GET = 0, HTTP_POST = 1, HTTP_DELETE = 2, HTTP_PUT = 3, HTTP_HEAD = 4, HTTP_PATCH = 5 };

enum class Scheme : int32_t { HTTP = 0, HTTPS = 1 };

// The protocol version a client asks of the transfer library (see CurlHandleContainer for the
// mapping). Values above HTTP_VERSION_3ONLY ask for HTTP/2 over TLS.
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

// HTTP status numbers; REQUEST_NOT_MADE (-1) means that no status was received.
enum class HttpResponseCode : int32_t {
  REQUEST_NOT_MADE = -1,
  CONTINUE = 100,
  SWITCHING_PROTOCOLS = 101,
  PROCESSING = 102,
  OK = 200,
  CREATED = 201,
  ACCEPTED = 202,
  NON_AUTHORITATIVE_INFORMATION = 203,
  NO_CONTENT = 204,
  RESET_CONTENT = 205,
  PARTIAL_CONTENT = 206,
  MULTIPLE_CHOICES = 300,
  MOVED_PERMANENTLY = 301,
  FOUND = 302,
  SEE_OTHER = 303,
  NOT_MODIFIED = 304,
  USE_PROXY = 305,
  TEMPORARY_REDIRECT = 307,
  PERMANENT_REDIRECT = 308,
  BAD_REQUEST = 400,
  UNAUTHORIZED = 401,
  PAYMENT_REQUIRED = 402,
  FORBIDDEN = 403,
  NOT_FOUND = 404,
  METHOD_NOT_ALLOWED = 405,
  NOT_ACCEPTABLE = 406,
  PROXY_AUTHENTICATION_REQUIRED = 407,
  REQUEST_TIMEOUT = 408,
  CONFLICT = 409,
  GONE = 410,
  LENGTH_REQUIRED = 411,
  PRECONDITION_FAILED = 412,
  REQUEST_ENTITY_TOO_LARGE = 413,
  REQUEST_URI_TOO_LONG = 414,
  UNSUPPORTED_MEDIA_TYPE = 415,
  REQUESTED_RANGE_NOT_SATISFIABLE = 416,
  EXPECTATION_FAILED = 417,
  IM_A_TEAPOT = 418,
  AUTHENTICATION_TIMEOUT = 419,
  METHOD_FAILURE = 420,
  UNPROC_ENTITY = 422,
  LOCKED = 423,
  FAILED_DEPENDENCY = 424,
  UPGRADE_REQUIRED = 426,
  PRECONDITION_REQUIRED = 427,
  TOO_MANY_REQUESTS = 429,
  REQUEST_HEADER_FIELDS_TOO_LARGE = 431,
  LOGIN_TIMEOUT = 440,
  NO_RESPONSE = 444,
  RETRY_WITH = 449,
  BLOCKED = 450,
  REDIRECT = 451,
  REQUEST_HEADER_TOO_LARGE = 494,
  CERT_ERROR = 495,
  NO_CERT = 496,
  HTTP_TO_HTTPS = 497,
  CLIENT_CLOSED_TO_REQUEST = 499,
  INTERNAL_SERVER_ERROR = 500,
  NOT_IMPLEMENTED = 501,
  BAD_GATEWAY = 502,
  SERVICE_UNAVAILABLE = 503,
  GATEWAY_TIMEOUT = 504,
  HTTP_VERSION_NOT_SUPPORTED = 505,
  VARIANT_ALSO_NEGOTIATES = 506,
  INSUFFICIENT_STORAGE = 507,
  LOOP_DETECTED = 508,
  BANDWIDTH_LIMIT_EXCEEDED = 509,
  NOT_EXTENDED = 510,
  NETWORK_AUTHENTICATION_REQUIRED = 511,
  NETWORK_READ_TIMEOUT = 598,
  NETWORK_CONNECT_TIMEOUT = 599
};

// Writes the code as a decimal number.
std::ostream& operator<<(std::ostream& stream, HttpResponseCode code);

namespace HttpMethodMapper {
// "GET", "POST", "DELETE", "PUT", "HEAD", "PATCH"; any other value gives "GET".
const char* GetNameForHttpMethod(HttpMethod httpMethod);
}  // namespace HttpMethodMapper

namespace SchemeMapper {
// "https" for HTTPS, "http" for every other value.
const char* ToString(Scheme scheme);
// Trimmed and lower-cased: exactly "http" gives HTTP; anything else (empty text too) HTTPS.
Scheme FromString(const char* name);
}  // namespace SchemeMapper

}  // namespace Http
}  // namespace Tav
