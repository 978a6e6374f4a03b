// The target of an HTTP request: scheme, authority, port, path (as unencoded segments) and query
// string (stored encoded, empty or beginning with "?").
//
// Parsing never fails: a text is split as well as it goes and only an unclosed IPv6 bracket is
// logged ("Malformed uri: ", tag "Uri"). Path segments are encoded either in a legacy form that
// keeps some path-safe punctuation readable or in the strict RFC 3986 form; the process-wide switch
// SetCompliantRfc3986Encoding selects the strict form for urlEncodeSegment.
//
// A URI is a value; one object is not thread-safe, distinct objects are independent. The
// process-wide switch is set at SDK start-up only.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tav/core/http/http_types.h>

namespace Tav {
namespace Http {

extern const char* SEPARATOR;  // "://"
static const uint16_t HTTP_DEFAULT_PORT = 80;
static const uint16_t HTTPS_DEFAULT_PORT = 443;

// Query parameters, ordered by key and, among equal keys, by value.
using QueryStringParameterCollection = std::multimap<std::string, std::string>;

// Selects the strict RFC 3986 segment encoding for every later urlEncodeSegment call.
void SetCompliantRfc3986Encoding(bool compliant);
// Strict form when rfcEncoded or the process-wide switch is on; otherwise digits, letters and
// $ & , - . : = @ _ ~ stay and every other byte becomes %XX (upper-case hex).
std::string urlEncodeSegment(const std::string& segment, bool rfcEncoded = false);

class URI {
 public:
  URI();
  URI(const std::string& uri);  // NOLINT: implicit like a text
  URI(const char* uri);         // NOLINT
  URI(const URI&) = default;
  URI(URI&& other) noexcept;
  URI& operator=(const URI&) = default;
  URI& operator=(URI&& other) noexcept;

  // Parse into this URI without resetting it first (a text without "?" keeps the query string).
  URI& operator=(const std::string& uri);
  URI& operator=(const char* uri);

  bool operator==(const URI& other) const;
  bool operator==(const std::string& other) const;
  bool operator==(const char* other) const;
  bool operator!=(const URI& other) const;
  bool operator!=(const std::string& other) const;
  bool operator!=(const char* other) const;

  Scheme GetScheme() const { return m_scheme; }
  // HTTPS turns a port of 0 or 80 into 443; HTTP a port of 0 or 443 into 80.
  void SetScheme(Scheme value);

  const std::string& GetAuthority() const { return m_authority; }
  void SetAuthority(const std::string& value) { m_authority = value; }

  uint16_t GetPort() const { return m_port; }
  void SetPort(uint16_t value) { m_port = value; }

  // "/" + segments joined by "/" (+ "/" when the last path given ended with one); "/" when empty.
  std::string GetPath() const;
  std::string GetURLEncodedPath() const;
  std::string GetURLEncodedPathRFC3986() const;
  void SetPath(const std::string& value);
  // Appends `text` split at every "/" keeping empty pieces, so that a name such as an object key
  // is addressed byte for byte (a leading, doubled or final "/" stays).
  void AddPathSegmentsVerbatim(const std::string& text);
  const std::vector<std::string>& GetPathSegments() const { return m_pathSegments; }

  // Appends the segments of the value's text form; re-decides the trailing slash.
  template <typename T>
  void AddPathSegments(T pathSegments) {
    std::ostringstream stream;
    stream << pathSegments;
    AddPathSegmentsText(stream.str());
  }

  const std::string& GetQueryString() const { return m_queryString; }
  // Empty stays empty; text starting with "?" is stored unchanged; other text gets "?" in front.
  void SetQueryString(const std::string& str);
  // Appends "&" (or "?" first) + URLEncode(key) + "=" + URLEncode(value).
  void AddQueryStringParameter(const char* key, const std::string& value);
  void AddQueryStringParameter(const std::map<std::string, std::string>& queryStringPairs);
  QueryStringParameterCollection GetQueryStringParameters(bool decode = true) const;
  // Rewrites the query string in key-then-value order (values stay encoded); a query without any
  // "=" is left unchanged.
  void CanonicalizeQueryString();
  // The query string without its "?".
  std::string GetFormParameters() const;

  // scheme://authority[:port unless default][encoded path when it has segments][query]
  std::string GetURIString(bool includeQueryString = true) const;

  static std::string URLEncodePath(const std::string& path);
  static std::string URLEncodePathRFC3986(const std::string& path, bool rfcEncoded = false);

 private:
  void ParseURIParts(const std::string& uri);
  void ExtractAndSetScheme(const std::string& uri);
  void ExtractAndSetAuthority(const std::string& uri);
  void ExtractAndSetPort(const std::string& uri);
  void ExtractAndSetPath(const std::string& uri);
  void ExtractAndSetQueryString(const std::string& uri);
  bool CompareURIParts(const URI& other) const;
  void AddPathSegmentsText(const std::string& path);

  Scheme m_scheme = Scheme::HTTP;
  std::string m_authority;
  uint16_t m_port = HTTP_DEFAULT_PORT;
  std::vector<std::string> m_pathSegments;
  bool m_pathHasTrailingSlash = false;
  std::string m_queryString;
};

}  // namespace Http
}  // namespace Tav
