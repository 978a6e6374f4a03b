/*
 * Interprets what the endpoint rules return: JSON attributes become signing settings, host
 * prefixes are added, and percent escapes are decoded. BuildEndpointAttributesFromJson maps each
 * offered auth scheme to an SDK signer name and keeps the one GetAuthSchemePriority ranks highest.
 * Malformed or unknown attributes are logged and do not fail the resolution, whereas a prefix that
 * makes an invalid host is returned as an error.
 */
#include <tav/core/endpoint/tav_endpoint.h>

#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Internal {
namespace Endpoint {

namespace {
const char kTag[] = "EndpointAuthScheme::BuildEndpointAuthSchemeFromJson";
}

// Both none and an unknown name give NullSigner; only the unknown one is logged.
std::string CrtToSdkSignerName(const std::string& crtSignerName) {
  if (crtSignerName == "sigv4") return "SignatureV4";
  if (crtSignerName == "sigv4a") return "AsymmetricSignatureV4";
  if (crtSignerName == "bearer") return "Bearer";
  if (crtSignerName == "sigv4-caskexpress") return "CaskExpressSigner";
  if (crtSignerName != "none") TAV_LOGSTREAM_WARN(kTag, "Unknown Endpoint authSchemes signer: " << crtSignerName);
  return "NullSigner";
}

// Works on the SDK names from CrtToSdkSignerName, not on the names in the JSON, so a new signer
// must be added to both functions. NullSigner and an empty name rank 0.
int GetAuthSchemePriority(const std::string& authSchemeName) {
  if (authSchemeName == "SignatureV4") return 1;
  if (authSchemeName == "AsymmetricSignatureV4" || authSchemeName == "Bearer") return 2;
  if (authSchemeName == "CaskExpressSigner") return 3;
  return 0;
}

EndpointAttributes EndpointAttributes::BuildEndpointAttributesFromJson(const std::string& json) {
  EndpointAttributes attributes;
  const Utils::Json::JsonValue value(json);
  // The caller gets default attributes here and learns of the parse failure only from the log.
  if (!value.WasParseSuccessful()) {
    TAV_LOGSTREAM_ERROR(kTag, "Json Parse failed with message: " << value.GetErrorMessage());
    return attributes;
  }
  for (const auto& member : value.View().GetAllObjects()) {
    const std::string& key = member.first;
    const Utils::Json::JsonView& item = member.second;
    if (key == "authSchemes" && item.IsListType()) {
      const Utils::Array<Utils::Json::JsonView> schemes = item.AsArray();
      for (size_t i = 0; i < schemes.GetLength(); ++i) {
        const Utils::Json::JsonView& element = schemes[i];
        EndpointAuthScheme candidate;
        for (const auto& property : element.GetAllObjects()) {
          const std::string& name = property.first;
          if (name == "name") {
            candidate.name = CrtToSdkSignerName(property.second.AsString());
          } else if (name == "signingName") {
            candidate.signingName = property.second.AsString();
          } else if (name == "signingRegion") {
            candidate.signingRegion = property.second.AsString();
          } else if (name == "signingRegionSet") {
            const auto regions = property.second.AsArray();
            // Only the first region is kept: a set of two logs the warning and drops the second,
            // and an empty set leaves the field unset.
            if (regions.GetLength() != 1) TAV_LOG_WARN(kTag, "Signing region set size is not equal to 1");
            if (regions.GetLength() >= 1) candidate.signingRegionSet = regions[0].AsString();
          } else if (name == "disableDoubleEncoding") {
            candidate.disableDoubleEncoding = property.second.AsBool();
          } else {
            TAV_LOGSTREAM_WARN(kTag, "Unknown Endpoint authSchemes attribute property: " << name);
          }
        }
        // Strictly greater, so the first of equals stays: sigv4 followed by sigv4a selects the
        // latter (2 > 1), but a bearer entry after that does not replace it (2 > 2 fails). A
        // scheme of rank 0 is never selected.
        if (GetAuthSchemePriority(candidate.name) > GetAuthSchemePriority(attributes.authScheme.name)) {
          attributes.authScheme = candidate;
        }
      }
    } else if (key == "backend" && item.IsString()) {
      attributes.backend = item.AsString();
    } else if (key == "useCaskExpressSessionAuth" && item.IsBool()) {
      attributes.useCaskExpressSessionAuth = item.AsBool();
    } else {
      TAV_LOGSTREAM_WARN(kTag, "Unknown Endpoint Attribute: " << key);
    }
  }
  return attributes;
}

}  // namespace Endpoint
}  // namespace Internal

namespace Endpoint {

// An empty result means success, including when there was nothing to do. Adding data- to the host
// api.test gives data-api.test, and a second call changes nothing. When the combined name is
// invalid, the URI keeps its old host.
std::optional<Client::TAVError<Client::CoreErrors>> TAVEndpoint::AddPrefixIfMissing(const std::string& prefix) {
  const std::string& host = m_uri.GetAuthority();
  if (prefix.empty() || host.compare(0, prefix.size(), prefix) == 0) return std::nullopt;
  const std::string prefixed = prefix + host;
  if (Utils::IsValidHost(prefixed)) {
    m_uri.SetAuthority(prefixed);
    return std::nullopt;
  }
  return Client::TAVError<Client::CoreErrors>(
      Client::CoreErrors::ENDPOINT_RESOLUTION_FAILURE, "",
      "Failed to add host prefix, resulting uri is an invalid hostname: " + prefixed, false);
}

// Returns 0 for a character that is not a hex digit, the same as for '0', so PercentDecode checks
// with IsHex first.
int CharToDec(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

namespace {
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
}  // namespace

// Decodes in one pass: open means a percent sign was seen, and pending holds the first hex digit
// until the second arrives. For %2F that gives 16 * 2 + 15 = 47, a slash. Text without any percent
// sign is returned unchanged, plus signs included.
std::string PercentDecode(std::string text) {
  if (text.find('%') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  bool open = false;
  char pending = 0;
  bool hasPending = false;
  for (const char c : text) {
    if (c == '%') {
      // In a run of percent signs only the last can start an escape: %%41 becomes %A.
      if (open) out += '%';
      open = true;
      continue;
    }
    if (open) {
      if (IsHex(c)) {
        if (!hasPending) {
          pending = c;
          hasPending = true;
        } else {
          out += static_cast<char>(16 * CharToDec(pending) + CharToDec(c));
          open = false;
          hasPending = false;
        }
      } else {
        // Not an escape after all, so the characters held back are put out literally: %2x stays
        // %2x.
        out += '%';
        if (hasPending) out += pending;
        out += c;
        open = false;
        hasPending = false;
      }
      continue;
    }
    out += c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace Endpoint
}  // namespace Tav
