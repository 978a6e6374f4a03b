// A resolved endpoint: where one request goes (URI), the headers the endpoint rules demand, and the
// auth scheme chosen from the rules' properties (signer name, signing name and region). Also the
// reader of those properties, the mapping of the rules' signer names, and the percent-decoding of
// the URL text the rules give. Plain values; not shared while they change.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/http/uri.h>

namespace Tav {
namespace Internal {
namespace Endpoint {

struct EndpointAuthScheme {
  virtual ~EndpointAuthScheme() = default;
  // The SDK signer name; empty when no scheme was chosen.
  std::string name;
  std::optional<std::string> signingName;
  std::optional<std::string> signingRegion;
  std::optional<std::string> signingRegionSet;
  std::optional<bool> disableDoubleEncoding;

  const std::string& GetName() const { return name; }
  void SetName(const std::string& value) { name = value; }
  const std::optional<std::string>& GetSigningName() const { return signingName; }
  const std::optional<std::string>& GetSigningRegion() const { return signingRegion; }
  const std::optional<std::string>& GetSigningRegionSet() const { return signingRegionSet; }
  const std::optional<bool>& GetDisableDoubleEncoding() const { return disableDoubleEncoding; }
};

struct EndpointAttributes {
  EndpointAuthScheme authScheme;
  std::string backend;
  bool useCaskExpressSessionAuth = false;

  // Reads the properties text of a resolved endpoint; text that is not JSON gives empty attributes.
  static EndpointAttributes BuildEndpointAttributesFromJson(const std::string& json);
};

// "sigv4" -> "SignatureV4", "sigv4a" -> "AsymmetricSignatureV4", "bearer" -> "Bearer",
// "sigv4-caskexpress" -> "CaskExpressSigner", anything else -> "NullSigner" (with a warning unless "none").
std::string CrtToSdkSignerName(const std::string& crtSignerName);
// 1 SignatureV4, 2 AsymmetricSignatureV4 and Bearer, 3 CaskExpressSigner, 0 otherwise.
int GetAuthSchemePriority(const std::string& authSchemeName);

}  // namespace Endpoint
}  // namespace Internal

namespace Endpoint {

class TAVEndpoint {
 public:
  virtual ~TAVEndpoint() = default;
  // The full URI text, query string included.
  std::string GetURL() const { return m_uri.GetURIString(true); }
  void SetURL(const std::string& url) { m_uri = url; }
  const Http::URI& GetURI() const { return m_uri; }
  void SetURI(const Http::URI& uri) { m_uri = uri; }
  void SetQueryString(const std::string& queryString) { m_uri.SetQueryString(queryString); }
  // Puts `prefix` in front of the host unless already there; an error (host unchanged) when the
  // result is not a valid host name.
  std::optional<Client::TAVError<Client::CoreErrors>> AddPrefixIfMissing(const std::string& prefix);
  const std::optional<Internal::Endpoint::EndpointAttributes>& GetAttributes() const { return m_attributes; }
  std::optional<Internal::Endpoint::EndpointAttributes>& AccessAttributes() { return m_attributes; }
  void SetAttributes(Internal::Endpoint::EndpointAttributes&& attributes) { m_attributes = std::move(attributes); }
  const std::map<std::string, std::string>& GetHeaders() const { return m_headers; }
  void SetHeaders(std::map<std::string, std::string> headers) { m_headers = std::move(headers); }

 private:
  Http::URI m_uri;
  std::optional<Internal::Endpoint::EndpointAttributes> m_attributes;
  std::map<std::string, std::string> m_headers;
};

// Decodes "%XX" escapes and turns "+" into a blank; a text without "%" is returned unchanged.
std::string PercentDecode(std::string text);
// 0-15 for a hexadecimal digit, 0 for anything else.
int CharToDec(char c);

}  // namespace Endpoint
}  // namespace Tav
