/*
 * Holds the fixed texts of the signature scheme and builds the parts of a canonical request that
 * the signers share. The receiver rebuilds the same text from what it gets, so any change in
 * spacing, order or encoding here makes signatures fail. Signers call
 * CanonicalizeRequestSigningString once the query is complete, then append the header block, the
 * signed names and the payload hash themselves.
 */
#include <tav/core/auth/signer/tav_auth_v4_signer.h>

#include <sstream>

#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Auth {

const char* const TAVAuthHelper::X_CRVN_TRACE_ID = "x-crvn-trace-id";
const char* const TAVAuthHelper::X_CRV_CONTENT_SHA256 = "x-crv-content-sha256";
const char* const TAVAuthHelper::NEWLINE = "\n";
const char* const TAVAuthHelper::SIMPLE_DATE_FORMAT_STR = "%Y%m%d";
const char* const TAVAuthHelper::TAV_HMAC_SHA256 = "TAV4-HMAC-SHA256";
const char* const TAVAuthHelper::CREDENTIAL = "Credential";
const char* const TAVAuthHelper::EQ = "=";
const char* const TAVAuthHelper::TAV4_REQUEST = "tav4_request";
const char* const TAVAuthHelper::SIGNED_HEADERS = "SignedHeaders";
const char* const TAVAuthHelper::SIGNING_KEY = "TAV4";

// Folds a value of several lines into one and squeezes runs of spaces: "a  b", a line break and "
// c" become "a b c". Names that are equal after trimming collapse into one entry, and the last one
// wins.
std::map<std::string, std::string> TAVAuthHelper::CanonicalizeHeaders(std::map<std::string, std::string>&& headers) {
  std::map<std::string, std::string> result;
  for (const auto& header : headers) {
    const std::string name = Utils::StringUtils::Trim(header.first.c_str());
    const std::string trimmed = Utils::StringUtils::Trim(header.second.c_str());
    const std::vector<std::string> lines = Utils::StringUtils::SplitOnLine(trimmed);
    std::string value;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        value = lines[i];
      } else {
        value += " " + Utils::StringUtils::Trim(lines[i].c_str());
      }
    }
    std::string collapsed;
    collapsed.reserve(value.size());
    for (char c : value) {
      if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
      collapsed.push_back(c);
    }
    result[name] = collapsed;
  }
  return result;
}

std::string TAVAuthHelper::CanonicalizeRequestSigningString(Http::HttpRequest& request, bool urlEscapePath) {
  // This acts on the request's own URI and not on a copy, so the query that is sent has the form
  // that was signed.
  request.GetUri().CanonicalizeQueryString();
  std::string out = Http::HttpMethodMapper::GetNameForHttpMethod(request.GetMethod());
  out += NEWLINE;
  Http::URI uriCopy = request.GetUri();
  if (urlEscapePath) {
    // Encoding the path here and again below escapes it twice, for services that sign the already
    // encoded path: a space becomes %20 and then %2520.
    uriCopy.SetPath(uriCopy.GetURLEncodedPathRFC3986());
  }
  out += uriCopy.GetURLEncodedPath();
  out += NEWLINE;
  const std::string& query = request.GetUri().GetQueryString();
  if (query.find('=') != std::string::npos) {
    out += query.substr(1);
  } else if (query.size() > 1) {
    // A lone parameter without a value is signed with an equals sign: "?acl" becomes "acl=".
    out += query.substr(1) + "=";
  }
  out += NEWLINE;
  return out;
}

}  // namespace Auth
}  // namespace Tav
