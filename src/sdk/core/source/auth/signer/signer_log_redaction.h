// Internal: texts that signers log (canonical headers, canonical requests) with the security
// token taken out, in its plain and its percent-encoded form.
#pragma once

#include <string>

#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Auth {
namespace Internal {

inline std::string WithoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  Utils::StringUtils::Replace(text, secret.c_str(), "<withheld>");
  const std::string encoded = Utils::StringUtils::URLEncode(secret.c_str());
  if (encoded != secret) Utils::StringUtils::Replace(text, encoded.c_str(), "<withheld>");
  return text;
}

}  // namespace Internal
}  // namespace Auth
}  // namespace Tav
