/*
 * Splits a URI text into scheme, authority, port, path segments and query, and builds texts from
 * these parts again. Parsing runs in a fixed order, with the scheme's default port set before an
 * explicit one can replace it. Path segments are held without their slashes, and a separate flag
 * remembers a trailing slash; they are percent-encoded only when an encoded path is asked for. The
 * query is held as text with its leading "?", and is split into parameters on demand. One
 * process-wide switch selects how strictly path segments are encoded.
 */
#include <tav/core/http/uri.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Http {

const char* SEPARATOR = "://";

namespace {

const char kUriLogTag[] = "Uri";
// Process-wide: it changes the encoded path of URIs that already exist, because encoding happens
// at each call and not at parsing.
std::atomic<bool> s_compliantRfc3986Encoding{false};

// Characters the looser path encoding leaves as they are. A slash is not among them, so one inside
// a segment becomes "%2F" and cannot be mistaken for a separator.
bool IsLegacyPathSafe(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '$':
    case '&':
    case ',':
    case '-':
    case '.':
    case ':':
    case '=':
    case '@':
    case '_':
    case '~': return true;
    default: return false;
  }
}

uint16_t DefaultPortFor(Scheme scheme) { return scheme == Scheme::HTTPS ? HTTPS_DEFAULT_PORT : HTTP_DEFAULT_PORT; }

// Byte-wise ordering with a proper prefix smaller (std::string's compare on unsigned bytes).
bool ValueLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

// Keeps the values of one key sorted, with an equal value placed after those already there. Adding
// 2 to a key that holds 1 and 3 stops the loop at 3, and the hint puts 2 before it.
void InsertValueOrderedParameter(QueryStringParameterCollection& parameters, const std::string& key,
                                 const std::string& value) {
  auto range = parameters.equal_range(key);
  auto it = range.first;
  while (it != range.second && !ValueLess(value, it->second)) ++it;
  parameters.emplace_hint(it, key, value);
}

}  // namespace

void SetCompliantRfc3986Encoding(bool compliant) { s_compliantRfc3986Encoding = compliant; }

std::string urlEncodeSegment(const std::string& segment, bool rfcEncoded) {
  // Either the caller's argument or the process-wide switch is enough to choose the strict
  // encoding.
  if (rfcEncoded || s_compliantRfc3986Encoding) {
    return Utils::StringUtils::URLEncode(segment.c_str());
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (IsLegacyPathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each other byte becomes "%" and two upper-case hex digits, high half first: "+" is 0x2B
      // and gives "%2B". Text in UTF-8 is encoded byte by byte.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

URI::URI() = default;

URI::URI(const std::string& uri) { ParseURIParts(uri); }

URI::URI(const char* uri) { ParseURIParts(uri == nullptr ? std::string() : std::string(uri)); }

URI::URI(URI&& other) noexcept
    : m_scheme(other.m_scheme),
      m_authority(std::move(other.m_authority)),
      m_port(other.m_port),
      m_pathSegments(std::move(other.m_pathSegments)),
      m_pathHasTrailingSlash(other.m_pathHasTrailingSlash),
      m_queryString(std::move(other.m_queryString)) {
  // A moved-from string or container has unspecified content, so the source is cleared to leave it
  // with an empty authority, path and query. Its scheme and port stay.
  other.m_authority.clear();
  other.m_pathSegments.clear();
  other.m_queryString.clear();
}

URI& URI::operator=(URI&& other) noexcept {
  // Without this check, a move onto itself would end with the clears below wiping the object's own
  // parts.
  if (this != &other) {
    m_scheme = other.m_scheme;
    m_authority = std::move(other.m_authority);
    m_port = other.m_port;
    m_pathSegments = std::move(other.m_pathSegments);
    m_pathHasTrailingSlash = other.m_pathHasTrailingSlash;
    m_queryString = std::move(other.m_queryString);
    other.m_authority.clear();
    other.m_pathSegments.clear();
    other.m_queryString.clear();
  }
  return *this;
}

URI& URI::operator=(const std::string& uri) {
  ParseURIParts(uri);
  return *this;
}

URI& URI::operator=(const char* uri) {
  ParseURIParts(uri == nullptr ? std::string() : std::string(uri));
  return *this;
}

bool URI::operator==(const URI& other) const { return CompareURIParts(other); }
bool URI::operator==(const std::string& other) const { return CompareURIParts(URI(other)); }
bool URI::operator==(const char* other) const { return CompareURIParts(URI(other)); }
bool URI::operator!=(const URI& other) const { return !(*this == other); }
bool URI::operator!=(const std::string& other) const { return !(*this == other); }
bool URI::operator!=(const char* other) const { return !(*this == other); }

// Moves the port along with the scheme only when it is unset or the other scheme's default. A
// custom port such as 8080 stays.
void URI::SetScheme(Scheme value) {
  if (value == Scheme::HTTPS) {
    if (m_port == 0 || m_port == HTTP_DEFAULT_PORT) m_port = HTTPS_DEFAULT_PORT;
    m_scheme = value;
  } else if (value == Scheme::HTTP) {
    if (m_port == 0 || m_port == HTTPS_DEFAULT_PORT) m_port = HTTP_DEFAULT_PORT;
    m_scheme = value;
  }
}

std::string URI::GetPath() const {
  std::string path;
  for (const auto& segment : m_pathSegments) {
    path.push_back('/');
    path.append(segment);
  }
  // An empty path reads as "/". Segments "a" and "b" give "/a/b", or "/a/b/" with the
  // trailing-slash flag.
  if (m_pathSegments.empty() || m_pathHasTrailingSlash) path.push_back('/');
  return path;
}

std::string URI::GetURLEncodedPath() const {
  std::string path;
  for (const auto& segment : m_pathSegments) {
    path.push_back('/');
    path.append(Utils::StringUtils::URLEncode(segment.c_str()));
  }
  if (m_pathSegments.empty() || m_pathHasTrailingSlash) path.push_back('/');
  return path;
}

std::string URI::GetURLEncodedPathRFC3986() const {
  std::string path;
  for (const auto& segment : m_pathSegments) {
    path.push_back('/');
    // Passing false leaves the choice of encoding to the process-wide switch.
    path.append(urlEncodeSegment(segment, false));
  }
  if (m_pathSegments.empty() || m_pathHasTrailingSlash) path.push_back('/');
  return path;
}

void URI::SetPath(const std::string& value) {
  m_pathSegments.clear();
  AddPathSegmentsText(value);
}

// Appends to the existing segments and keeps empty ones, so repeated slashes survive: "a//b/"
// loses its last slash to the flag, and the rest is cut into "a", "" and "b". Empty text changes
// neither the segments nor the flag.
void URI::AddPathSegmentsVerbatim(const std::string& text) {
  if (text.empty()) return;
  // "a/" is one segment "a" with the trailing slash; every other "/" separates two segments.
  const bool trailing = text.back() == '/';
  const std::string body = trailing ? text.substr(0, text.size() - 1) : text;
  size_t start = 0;
  while (true) {
    const size_t slash = body.find('/', start);
    m_pathSegments.push_back(body.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  m_pathHasTrailingSlash = trailing;
}

// Appends as well; SetPath clears the segments first to replace the path. The flag follows the
// text added last, and empty text resets it.
void URI::AddPathSegmentsText(const std::string& path) {
  for (auto& piece : Utils::StringUtils::Split(path, '/')) {
    m_pathSegments.push_back(std::move(piece));
  }
  m_pathHasTrailingSlash = !path.empty() && path.back() == '/';
}

// Stores the text without encoding it, so the caller passes an encoded query; the leading "?" is
// optional. Empty text removes the query altogether.
void URI::SetQueryString(const std::string& str) {
  m_queryString.clear();
  if (str.empty()) return;
  if (str.front() != '?') m_queryString.push_back('?');
  m_queryString.append(str);
}

void URI::AddQueryStringParameter(const char* key, const std::string& value) {
  // The first parameter opens the query with "?", later ones join with "&": adding a=1 and then
  // b=2 gives "?a=1&b=2". A null key counts as an empty one.
  m_queryString.push_back(m_queryString.empty() ? '?' : '&');
  m_queryString.append(Utils::StringUtils::URLEncode(key == nullptr ? "" : key));
  m_queryString.push_back('=');
  m_queryString.append(Utils::StringUtils::URLEncode(value.c_str()));
}

void URI::AddQueryStringParameter(const std::map<std::string, std::string>& queryStringPairs) {
  for (const auto& pair : queryStringPairs) AddQueryStringParameter(pair.first.c_str(), pair.second);
}

QueryStringParameterCollection URI::GetQueryStringParameters(bool decode) const {
  QueryStringParameterCollection parameters;
  // An empty query or a lone "?" has no parameters.
  if (m_queryString.size() <= 1) return parameters;
  size_t start = 1;
  while (start <= m_queryString.size()) {
    size_t end = m_queryString.find('&', start);
    if (end == std::string::npos) end = m_queryString.size();
    const std::string pair = m_queryString.substr(start, end - start);
    std::string key;
    std::string value;
    // Only the first "=" separates, so "k=a=b" gives key "k" and value "a=b". A piece without "="
    // is stored with its whole text as both key and value.
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      key = pair;
      value = pair;
    } else {
      key = pair.substr(0, equals);
      value = pair.substr(equals + 1);
    }
    // Decoding comes after the split, so an encoded "&" or "=" inside a value does not cut it.
    if (decode) {
      key = Utils::StringUtils::URLDecode(key.c_str());
      value = Utils::StringUtils::URLDecode(value.c_str());
    }
    InsertValueOrderedParameter(parameters, key, value);
    if (end == m_queryString.size()) break;
    start = end + 1;
  }
  return parameters;
}

void URI::CanonicalizeQueryString() {
  // Taken undecoded, so the escapes go back into the query just as they were. Values of a repeated
  // key come out sorted: "?a=2&a=1" becomes "?a=1&a=2".
  const QueryStringParameterCollection parameters = GetQueryStringParameters(false);
  // A query without any "=" is left untouched.
  if (m_queryString.find('=') == std::string::npos) return;
  std::string canonical;
  bool first = true;
  for (const auto& pair : parameters) {
    canonical.append(first ? "?" : "&");
    first = false;
    canonical.append(pair.first).append("=").append(pair.second);
  }
  m_queryString = canonical;
}

// The query without its leading "?", as a form body needs it.
std::string URI::GetFormParameters() const { return m_queryString.empty() ? std::string() : m_queryString.substr(1); }

std::string URI::GetURIString(bool includeQueryString) const {
  std::string out = SchemeMapper::ToString(m_scheme);
  out.append(SEPARATOR).append(m_authority);
  if (m_port != DefaultPortFor(m_scheme)) {
    out.push_back(':');
    out.append(std::to_string(m_port));
  }
  // With no segments the path is left out, so the text ends after the authority or port, without a
  // "/".
  if (!m_pathSegments.empty()) out.append(GetURLEncodedPathRFC3986());
  if (includeQueryString) out.append(m_queryString);
  return out;
}

std::string URI::URLEncodePath(const std::string& path) {
  std::string out;
  for (const auto& segment : Utils::StringUtils::Split(path, '/')) {
    out.push_back('/');
    out.append(Utils::StringUtils::URLEncode(segment.c_str()));
  }
  if (!path.empty() && path.back() == '/') out.push_back('/');
  // Each segment was added with a slash before it; a relative path loses the first one again, so
  // "a/b/" stays "a/b/".
  if (!path.empty() && path.front() != '/' && !out.empty()) out.erase(0, 1);
  return out;
}

// Unlike URLEncodePath, gives a leading slash to relative paths too: "a/b" becomes "/a/b". Empty
// input stays empty.
std::string URI::URLEncodePathRFC3986(const std::string& path, bool rfcEncoded) {
  if (path.empty()) return std::string();
  std::string out;
  for (const auto& segment : Utils::StringUtils::Split(path, '/')) {
    out.push_back('/');
    out.append(urlEncodeSegment(segment, rfcEncoded));
  }
  if (path.back() == '/') out.push_back('/');
  if (out.empty() || out.front() != '/') out.insert(0, "/");
  return out;
}

void URI::ParseURIParts(const std::string& uri) {
  ExtractAndSetScheme(uri);
  ExtractAndSetAuthority(uri);
  ExtractAndSetPort(uri);
  ExtractAndSetPath(uri);
  ExtractAndSetQueryString(uri);
}

void URI::ExtractAndSetScheme(const std::string& uri) {
  const size_t separator = uri.find(SEPARATOR);
  // Text without a scheme is taken as HTTP, although SchemeMapper falls back to HTTPS for a scheme
  // name it does not know.
  if (separator == std::string::npos) {
    m_scheme = Scheme::HTTP;
    if (m_port == 0 || m_port == HTTPS_DEFAULT_PORT) m_port = HTTP_DEFAULT_PORT;
    return;
  }
  m_scheme = SchemeMapper::FromString(uri.substr(0, separator).c_str());
  if (m_scheme == Scheme::HTTPS) {
    if (m_port == 0 || m_port == HTTP_DEFAULT_PORT) m_port = HTTPS_DEFAULT_PORT;
  } else if (m_port == 0 || m_port == HTTPS_DEFAULT_PORT) {
    m_port = HTTP_DEFAULT_PORT;
  }
}

namespace {
size_t AuthorityStart(const std::string& uri) {
  const size_t separator = uri.find(SEPARATOR);
  return separator == std::string::npos ? 0 : separator + strlen(SEPARATOR);
}
}  // namespace

void URI::ExtractAndSetAuthority(const std::string& uri) {
  const size_t start = AuthorityStart(uri);
  size_t end;
  // A bracketed IPv6 address has colons of its own, so it ends at "]" and not at the first ":".
  // "[::1]:8080" gives the authority "[::1]", brackets included.
  if (start < uri.size() && uri[start] == '[') {
    end = uri.find(']', start);
    if (end == std::string::npos) {
      TAV_LOGSTREAM_ERROR(kUriLogTag, "Malformed uri: " << uri);
      end = uri.size();
    } else {
      end += 1;
    }
  } else {
    end = uri.find_first_of(":/?", start);
    if (end == std::string::npos) end = uri.size();
  }
  m_authority = start <= uri.size() ? uri.substr(start, end - start) : std::string();
}

void URI::ExtractAndSetPort(const std::string& uri) {
  size_t from = AuthorityStart(uri);
  if (from < uri.size() && uri[from] == '[') {
    const size_t bracket = uri.find(']', from);
    if (bracket == std::string::npos) {
      TAV_LOGSTREAM_ERROR(kUriLogTag, "Malformed uri: " << uri);
      return;
    }
    // Searching from the bracket skips the colons inside the address.
    from = bracket;
  }
  const size_t colon = uri.find(':', from);
  if (colon == std::string::npos) return;
  const size_t slash = uri.find('/', from);
  const size_t question = uri.find('?', from);
  if (slash != std::string::npos && slash < colon) return;
  if (question != std::string::npos && question < colon) return;
  uint32_t value = 0;
  for (size_t i = colon + 1; i < uri.size() && uri[i] >= '0' && uri[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(uri[i] - '0');
  }
  m_port = static_cast<uint16_t>(value & 0xFFFFu);
}

void URI::ExtractAndSetPath(const std::string& uri) {
  const size_t start = AuthorityStart(uri);
  size_t end = uri.find('?');
  if (end == std::string::npos) end = uri.size();
  // Nothing stands between the scheme and the query or the end, so the path is the root.
  if (start >= end) {
    SetPath("/");
    return;
  }
  const std::string beforeQuery = uri.substr(start, end - start);
  const size_t slash = beforeQuery.find('/');
  if (slash == std::string::npos) {
    SetPath("/");
  } else {
    SetPath(beforeQuery.substr(slash));
  }
}

void URI::ExtractAndSetQueryString(const std::string& uri) {
  const size_t question = uri.find('?');
  if (question != std::string::npos) m_queryString = uri.substr(question);
}

bool URI::CompareURIParts(const URI& other) const {
  // Paths are compared unencoded and with their trailing slash, so "/a" and "/a/" differ. Queries
  // are compared as text, so the order of parameters counts.
  return m_scheme == other.m_scheme && m_authority == other.m_authority && GetPath() == other.GetPath() &&
         m_queryString == other.m_queryString;
}

}  // namespace Http
}  // namespace Tav
