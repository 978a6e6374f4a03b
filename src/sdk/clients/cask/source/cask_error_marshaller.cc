// The object store's redirect hints: the bucket's region and the host to retry at, as a failed
// reply names them in its headers or its XML body.
#include <tav/cask/cask_error_marshaller.h>

#include <string>

#include <tav/core/http/uri.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace Tav {
namespace Client {

namespace {

const char BUCKET_REGION_HEADER[] = "x-crv-bucket-region";
const char LOCATION_HEADER[] = "location";
// The DNS suffix of the standard partition ("tav"), with its leading dot.
const char STANDARD_DNS_SUFFIX[] = ".corvane-cloud.com";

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
  text = Utils::Xml::DecodeEscapedXmlText(child.GetText());
  return true;
}

std::string StripPrefix(const std::string& text, const char* prefix) {
  const std::string p(prefix);
  return text.compare(0, p.size(), p) == 0 ? text.substr(p.size()) : text;
}

}  // namespace

std::string CaskErrorMarshaller::ExtractRegion(const TAVError<CoreErrors>& error) const {
  if (HasHeader(error, BUCKET_REGION_HEADER)) return Header(error, BUCKET_REGION_HEADER);
  std::string region;
  if (RootChildText(error, "Region", region)) return region;
  if (!HasHeader(error, LOCATION_HEADER)) return std::string();
  const std::string host = Http::URI(Header(error, LOCATION_HEADER)).GetAuthority();
  const size_t suffix = host.find(STANDARD_DNS_SUFFIX);
  if (suffix == std::string::npos || suffix == 0) return std::string();
  const size_t dot = host.rfind('.', suffix - 1);
  const size_t start = dot == std::string::npos ? 0 : dot + 1;
  std::string label = host.substr(start, suffix - start);
  label = StripPrefix(label, "cask-");
  return StripPrefix(label, "fips-");
}

std::string CaskErrorMarshaller::ExtractEndpoint(const TAVError<CoreErrors>& error) const {
  if (HasHeader(error, LOCATION_HEADER)) return Http::URI(Header(error, LOCATION_HEADER)).GetAuthority();
  std::string endpoint;
  if (RootChildText(error, "Endpoint", endpoint)) return Http::URI(endpoint).GetAuthority();
  return std::string();
}

}  // namespace Client
}  // namespace Tav
