/*
 * Defines the shared header names and the helpers that keep credentials out of logs and malformed
 * text out of headers. The secrecy check and the query redaction hand their text to the runtime,
 * while the credential check walks the request's headers and then its decoded query parameters
 * against two local lists. GetCrtRequestPath puts a request's URI back together as one absolute
 * text.
 */
#include <tav/core/http/http_request.h>

#include <cstring>
#include <string>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

#include <tav/common/allocator.h>
#include <tav/http/log_redaction.h>

namespace Tav {
namespace Http {

// The case of these names does not matter to StandardHttpRequest, which lowers names on storing
// and on lookup: "X-Crv-Date" and "x-crv-date" reach the same entry.
const char DATE_HEADER[] = "date";
const char TAV_DATE_HEADER[] = "X-Crv-Date";
const char TAV_SECURITY_TOKEN[] = "X-Crv-Security-Token";
const char ACCEPT_HEADER[] = "accept";
const char ACCEPT_CHAR_SET_HEADER[] = "accept-charset";
const char ACCEPT_ENCODING_HEADER[] = "accept-encoding";
const char AUTHORIZATION_HEADER[] = "authorization";
const char TAV_AUTHORIZATION_HEADER[] = "authorization";
const char COOKIE_HEADER[] = "cookie";
const char DECODED_CONTENT_LENGTH_HEADER[] = "x-crv-decoded-content-length";
const char CONTENT_LENGTH_HEADER[] = "content-length";
const char CONTENT_TYPE_HEADER[] = "content-type";
const char CONTENT_ENCODING_HEADER[] = "content-encoding";
const char TRANSFER_ENCODING_HEADER[] = "transfer-encoding";
const char USER_AGENT_HEADER[] = "user-agent";
const char VIA_HEADER[] = "via";
const char HOST_HEADER[] = "host";
const char CRV_TARGET_HEADER[] = "x-crv-target";
const char X_CRV_EXPIRES_HEADER[] = "X-Crv-Expires";
const char CONTENT_MD5_HEADER[] = "content-md5";
const char API_VERSION_HEADER[] = "x-crv-api-version";
const char TAV_TRAILER_HEADER[] = "x-crv-trailer";
const char SDK_INVOCATION_ID_HEADER[] = "crv-sdk-invocation-id";
const char SDK_REQUEST_HEADER[] = "crv-sdk-request";
const char CHUNKED_VALUE[] = "chunked";
const char TAV_CHUNKED_VALUE[] = "tav-chunked";
const char X_CRVN_TRACE_ID_HEADER[] = "X-Crvn-Trace-Id";
const char X_CRVN_ERROR_TYPE[] = "x-crvn-errortype";

namespace {
// Headers that make a request carry credentials.
const char* const kCredentialHeaders[] = {
    "authorization",
    "x-crv-security-token",
    "x-crv-portico_bearer_token",
    "x-tav-drover-metadata-token",
};
// Query parameters that make a presigned request carry credentials.
const char* const kCredentialQueryParameters[] = {"x-crv-signature", "x-crv-security-token", "x-crv-credential"};
}  // namespace

// The runtime keeps the one list of secret headers and query parameters, so that the SDK's trace and
// the runtime's HTTP connections hide the same values.
bool IsSecretHeaderName(const std::string& headerName) {
  // The cursor borrows headerName's bytes without a copy. The const_cast only satisfies the
  // field's type.
  const tav_byte_cursor name = {headerName.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(headerName.data()))};
  return tav_http_header_is_secret(name);
}

std::string RedactSignedQuery(const std::string& text) {
  if (text.find('?') == std::string::npos) return text;
  tav_byte_buf out;
  // Without a buffer the query is dropped rather than shown: "/a?k=v" becomes "/a".
  if (tav_byte_buf_init(&out, tav_default_allocator(), text.size() + 16) != 0) return text.substr(0, text.find('?'));
  const tav_byte_cursor in = {text.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()))};
  std::string result = tav_http_append_redacted_target(&out, in) == 0
                           ? std::string(reinterpret_cast<const char*>(out.buffer), out.len)
                           : text.substr(0, text.find('?'));  // no memory: the query is left out
  // Comes after result has copied the bytes, since the buffer's memory is released here.
  tav_byte_buf_clean_up(&out);
  return result;
}

bool HeaderValueHasLineBreak(const std::string& headerValue) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
  // string would end before it.
  return headerValue.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool RequestCarriesCredentials(const HttpRequest& request) {
  for (const char* name : kCredentialHeaders) {
    if (request.HasHeader(name)) return true;
  }
  const std::string query = Utils::StringUtils::ToLower(request.GetUri().GetQueryString().c_str());
  if (query.empty()) return false;
  // Names are decoded and lowered before the comparison, so "X%2DCrv%2DSignature" also matches
  // "x-crv-signature". The comparison is on the whole name, not a part of it.
  for (const auto& parameter : request.GetUri().GetQueryStringParameters(true)) {
    const std::string key = Utils::StringUtils::ToLower(parameter.first.c_str());
    for (const char* name : kCredentialQueryParameters) {
      if (key == name) return true;
    }
  }
  return false;
}

std::string HttpRequest::GetCrtRequestPath() const {
  const URI& uri = GetUri();
  std::string path = SchemeMapper::ToString(uri.GetScheme());
  path.append(SEPARATOR).append(uri.GetAuthority());
  const uint16_t defaultPort = uri.GetScheme() == Scheme::HTTPS ? HTTPS_DEFAULT_PORT : HTTP_DEFAULT_PORT;
  // The port appears only when it differs from the scheme's default.
  if (uri.GetPort() != defaultPort) {
    path.push_back(':');
    path.append(std::to_string(uri.GetPort()));
  }
  if (uri.GetPath() != "/") path.append(uri.GetURLEncodedPathRFC3986());
  path.append(uri.GetQueryString());
  return path;
}

}  // namespace Http
}  // namespace Tav
