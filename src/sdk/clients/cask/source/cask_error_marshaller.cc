// The object store's redirect hints: the bucket's region and the host to retry at, as a failed
// reply names them in its headers or its XML body; and the client's own marshaller, which passes a
// retry host on only when it belongs to the client's endpoint or partition.
#include <tav/cask/cask_error_marshaller.h>
#include <tav/cask/cask_client_error_marshaller.h>

#include <regex>
#include <string>
#include <vector>

#include <tav/core/endpoint/tav_partitions.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

#include <tav/core/http/uri.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace Tav {
namespace Client {

namespace {

const char BUCKET_REGION_HEADER[] = "x-crv-bucket-region";
const char LOCATION_HEADER[] = "location";
// The DNS suffix of the standard partition ("tav"), with its leading dot.
const char STANDARD_DNS_SUFFIX[] = ".corvane-cloud.com";

// An absent header and a present but empty one both come back as an empty string; HasHeader tells
// them apart where the difference matters.
std::string Header(const TAVError<CoreErrors>& error, const char* name) {
  const auto& headers = error.GetResponseHeaders();
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

bool HasHeader(const TAVError<CoreErrors>& error, const char* name) {
  return error.GetResponseHeaders().count(name) != 0;
}

// The text of the root element's child `name`; false when the payload has no such child.
bool RootChildText(const TAVError<CoreErrors>& error, const char* name, std::string& text) {
  const Utils::Xml::XmlNode root = error.GetXmlPayload().GetRootElement();
  if (root.IsNull()) return false;
  const Utils::Xml::XmlNode child = root.FirstChild(name);
  if (child.IsNull()) return false;
  // The text is decoded because XML carries characters such as an ampersand in escaped form, and
  // the callers need the plain value.
  text = Utils::Xml::DecodeEscapedXmlText(child.GetText());
  return true;
}

// Removes the prefix at most once. Text shorter than the prefix, or not starting with it, comes
// back unchanged.
std::string StripPrefix(const std::string& text, const char* prefix) {
  const std::string p(prefix);
  return text.compare(0, p.size(), p) == 0 ? text.substr(p.size()) : text;
}

}  // namespace

// Tries the sources in order: the region header, the body's Region element, then the host in the
// location header. A header or element that is present ends the search even if its value is empty.
// An empty result means that no source named a region.
std::string CaskErrorMarshaller::ExtractRegion(const TAVError<CoreErrors>& error) const {
  if (HasHeader(error, BUCKET_REGION_HEADER)) return Header(error, BUCKET_REGION_HEADER);
  std::string region;
  if (RootChildText(error, "Region", region)) return region;
  if (!HasHeader(error, LOCATION_HEADER)) return std::string();
  const std::string host = Http::URI(Header(error, LOCATION_HEADER)).GetAuthority();
  const size_t suffix = host.find(STANDARD_DNS_SUFFIX);
  // A suffix at position 0 leaves no label in front of it, and the subtraction below would wrap
  // around, as the position is unsigned.
  if (suffix == std::string::npos || suffix == 0) return std::string();
  // Takes the one label just before the DNS suffix. For "b.cask-eu-west-1.corvane-cloud.com" the
  // suffix is found at 16 and the dot at 1, so the label starts at 2 and is "cask-eu-west-1". A
  // host with no earlier dot yields everything before the suffix.
  const size_t dot = host.rfind('.', suffix - 1);
  const size_t start = dot == std::string::npos ? 0 : dot + 1;
  std::string label = host.substr(start, suffix - start);
  // The order of the two strips matters: "cask-fips-us-east-1" becomes "fips-us-east-1" here and
  // "us-east-1" on the next line.
  label = StripPrefix(label, "cask-");
  return StripPrefix(label, "fips-");
}

// The location header takes precedence over the body's Endpoint element, which is not looked at
// once the header exists. Only the authority is returned, without scheme or path.
std::string CaskErrorMarshaller::ExtractEndpoint(const TAVError<CoreErrors>& error) const {
  if (HasHeader(error, LOCATION_HEADER)) return Http::URI(Header(error, LOCATION_HEADER)).GetAuthority();
  std::string endpoint;
  if (RootChildText(error, "Endpoint", endpoint)) return Http::URI(endpoint).GetAuthority();
  return std::string();
}

}  // namespace Client

namespace Cask {

namespace {

const char GUARD_TAG[] = "CaskClientErrorMarshaller";

// Matches whole labels only: with the suffix "example.com", the hosts "example.com" and
// "a.example.com" pass and "myexample.com" does not. The comparison is case-sensitive, so the
// caller lowers the host first. An empty suffix matches nothing.
bool EndsWithLabel(const std::string& host, const std::string& suffix) {
  if (suffix.empty()) return false;
  if (host == suffix) return true;
  const std::string dotted = "." + suffix;
  return host.size() > dotted.size() && host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0;
}

// The raw text the reply names for the retry: the "location" header, else the body's "Endpoint".
std::string NamedRetryTarget(const Client::TAVError<Client::CoreErrors>& error) {
  const auto& headers = error.GetResponseHeaders();
  const auto location = headers.find("location");
  if (location != headers.end()) return location->second;
  const Utils::Xml::XmlNode root = error.GetXmlPayload().GetRootElement();
  if (root.IsNull()) return std::string();
  const Utils::Xml::XmlNode child = root.FirstChild("Endpoint");
  return child.IsNull() ? std::string() : Utils::Xml::DecodeEscapedXmlText(child.GetText());
}

}  // namespace

// Returns the DNS suffixes, plain and dual-stack, of the first partition that lists the region or
// whose pattern finds it. When none does, the suffixes of the partition "tav" are the fallback,
// and the list is empty if that one is absent too.
std::vector<std::string> CaskClientErrorMarshaller::PartitionSuffixes(const std::string& configuredRegion) {
  std::string region = configuredRegion;
  // Partitions are looked up by the bare region name, so the FIPS markers come off:
  // "fips-us-east-1" and "us-east-1-fips" both become "us-east-1".
  if (region.compare(0, 5, "fips-") == 0) region = region.substr(5);
  // The size test keeps the start position from wrapping on short names.
  if (region.size() > 5 && region.compare(region.size() - 5, 5, "-fips") == 0) region.resize(region.size() - 5);
  const Utils::Json::JsonValue document{std::string(Endpoint::TAVPartitions::GetPartitionsBlob())};
  const auto partitions = document.View().GetArray("partitions");
  std::vector<std::string> standard;
  for (size_t i = 0; i < partitions.GetLength(); ++i) {
    const auto& partition = partitions[i];
    const auto outputs = partition.GetObject("outputs");
    const std::vector<std::string> suffixes = {outputs.GetString("dnsSuffix"), outputs.GetString("dualStackDnsSuffix")};
    if (partition.GetString("id") == "tav") standard = suffixes;
    bool matches = partition.GetObject("regions").KeyExists(region);
    // An empty region skips the pattern, so that a client without a region reaches the fallback
    // unless a partition lists the empty name.
    if (!matches && !region.empty()) {
      try {
        matches = std::regex_search(region, std::regex(partition.GetString("regionRegex")));
      } catch (const std::regex_error&) {
        // A pattern that does not compile counts as no match, which keeps the exception from
        // leaving the constructor that calls this.
        matches = false;
      }
    }
    if (matches) return suffixes;
  }
  return standard;
}

CaskClientErrorMarshaller::CaskClientErrorMarshaller(const std::string& endpointOverride, const std::string& region)
    : m_suffixes(PartitionSuffixes(region)) {
  if (!endpointOverride.empty()) {
    const std::string withScheme =
        endpointOverride.find("://") == std::string::npos ? "https://" + endpointOverride : endpointOverride;
    const std::string host = Utils::StringUtils::ToLower(Http::URI(withScheme).GetAuthority().c_str());
    if (!host.empty()) m_suffixes.push_back(host);
  }
}

// Returns the host found by the base class, or an empty string when the target names a scheme
// other than https or the host matches no entry of m_suffixes.
std::string CaskClientErrorMarshaller::ExtractEndpoint(const Client::TAVError<Client::CoreErrors>& error) const {
  const std::string host = Client::CaskErrorMarshaller::ExtractEndpoint(error);
  if (host.empty()) return host;
  // The base class has already dropped the scheme, so the raw text is read again, from the same
  // sources in the same order, to check it.
  const std::string named = NamedRetryTarget(error);
  const size_t separator = named.find("://");
  // A target without "://" has no scheme to judge and goes on to the host check. The scheme is
  // compared in lower case, so "HTTPS" passes.
  if (separator != std::string::npos && Utils::StringUtils::ToLower(named.substr(0, separator).c_str()) != "https") {
    TAV_LOGSTREAM_WARN(GUARD_TAG, "Ignoring a retry target that is not https: " << named);
    return std::string();
  }
  const std::string lower = Utils::StringUtils::ToLower(host.c_str());
  for (const std::string& suffix : m_suffixes) {
    // Only the comparison uses the lowered copy; the caller gets the host as the reply spelled it.
    if (EndsWithLabel(lower, suffix)) return host;
  }
  TAV_LOGSTREAM_WARN(GUARD_TAG, "Ignoring a retry host outside the configured endpoint and partition: " << host);
  return std::string();
}

}  // namespace Cask
}  // namespace Tav
