/*
 * Exchanges a web identity token for role credentials with one form-encoded POST. The constructor
 * fixes the endpoint from scheme, region and cloud domain. The request method then builds the
 * body, sends it through the base class and walks the XML reply down to the credentials node. Each
 * early return hands back an unfilled result, so a failure shows up as credentials that were never
 * set.
 */
#include <tav/core/internal/pylon_credentials_client.h>

#include <sstream>

#include <tav/core/client/tav_error_marshaller.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/stream/response_stream.h>
#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace Tav {
namespace Internal {

namespace {
const char kTag[] = "PylonResourceClient";
const char kResultNodeName[] = "AssumeRoleWithWebIdentityResult";
}  // namespace

PylonCredentialsClient::PylonCredentialsClient(const Client::ClientConfiguration& clientConfiguration)
    : TAVHttpResourceClient(clientConfiguration, kTag) {
  // The base class applies this parser to error replies that have a body; without it the error
  // would be derived from the status code alone.
  SetErrorMarshaller(UniquePtr<Client::TAVErrorMarshaller>(Tav::New<Client::XmlErrorMarshaller>(kTag)));
  m_endpoint = clientConfiguration.scheme == Http::Scheme::HTTP ? "http://" : "https://";
  m_endpoint.append("pylon.")
      .append(clientConfiguration.region)
      .append(".")
      .append(CloudDomainForRegion(clientConfiguration.region));
  TAV_LOGSTREAM_INFO(kTag, "Creating Pylon ResourceClient with endpoint: " << m_endpoint);
}

PylonCredentialsClient::PylonAssumeRoleWithWebIdentityResult
PylonCredentialsClient::GetAssumeRoleWithWebIdentityCredentials(
    const PylonAssumeRoleWithWebIdentityRequest& request) const {
  std::string body = "Action=AssumeRoleWithWebIdentity";
  body.append("&Version=2011-06-15");
  // Caller-supplied values are URL-encoded because a raw & or = would be read as form syntax: a
  // session name of a&b would otherwise end its field after the a.
  body.append("&RoleSessionName=").append(Utils::StringUtils::URLEncode(request.roleSessionName.c_str()));
  body.append("&RoleLocus=").append(Utils::StringUtils::URLEncode(request.roleLocus.c_str()));
  body.append("&WebIdentityToken=").append(Utils::StringUtils::URLEncode(request.webIdentityToken.c_str()));

  PylonAssumeRoleWithWebIdentityResult result;
  std::shared_ptr<Http::HttpRequest> httpRequest = Http::CreateHttpRequest(
      m_endpoint, Http::HttpMethod::HTTP_POST, Utils::Stream::DefaultResponseStreamFactoryMethod);
  if (!httpRequest) return result;
  httpRequest->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
  auto bodyStream = std::make_shared<std::stringstream>(body);
  httpRequest->AddContentBody(bodyStream);
  // The end position of the stream is the body length. The read position must return to 0
  // afterwards, or the body would be sent from its end.
  bodyStream->seekg(0, std::ios_base::end);
  const std::streamoff length = bodyStream->tellg();
  bodyStream->seekg(0, std::ios_base::beg);
  httpRequest->SetHeaderValue(Http::CONTENT_LENGTH_HEADER, std::to_string(length));
  httpRequest->SetHeaderValue(Http::CONTENT_TYPE_HEADER, "application/x-www-form-urlencoded");

  const std::string credentialsView = GetResourceWithTAVWebServiceResult(httpRequest).GetPayload();
  // The base class returns an empty payload when it gives up on a request, so failed requests stop
  // here as well as empty replies.
  if (credentialsView.empty()) {
    TAV_LOGSTREAM_WARN(kTag, "Get an empty credential from pylon");
    return result;
  }

  const Utils::Xml::XmlDocument xmlDocument = Utils::Xml::XmlDocument::CreateFromXmlString(credentialsView);
  const Utils::Xml::XmlNode rootNode = xmlDocument.GetRootElement();
  Utils::Xml::XmlNode resultNode = rootNode;
  // The result node may be the document root itself or a direct child of it. In the first case the
  // root is used as it is.
  if (!rootNode.IsNull() && rootNode.GetName() != kResultNodeName) resultNode = rootNode.FirstChild(kResultNodeName);
  if (resultNode.IsNull()) return result;

  const Utils::Xml::XmlNode credentialsNode = resultNode.FirstChild("Credentials");
  if (credentialsNode.IsNull()) return result;
  // Inner text comes back with markup escapes; the values are the plain text.
  const auto textOf = [](const Utils::Xml::XmlNode& node) { return Utils::Xml::DecodeEscapedXmlText(node.GetText()); };
  const Utils::Xml::XmlNode accessKeyIdNode = credentialsNode.FirstChild("AccessKeyId");
  // Each child is optional: a missing one leaves its field untouched, so a result can come back
  // partly filled.
  if (!accessKeyIdNode.IsNull()) result.creds.SetAccessKeyId(textOf(accessKeyIdNode));
  const Utils::Xml::XmlNode secretKeyNode = credentialsNode.FirstChild("SecretAccessKey");
  if (!secretKeyNode.IsNull()) result.creds.SetSecretKey(textOf(secretKeyNode));
  const Utils::Xml::XmlNode sessionTokenNode = credentialsNode.FirstChild("SessionToken");
  if (!sessionTokenNode.IsNull()) result.creds.SetSessionToken(textOf(sessionTokenNode));
  const Utils::Xml::XmlNode expirationNode = credentialsNode.FirstChild("Expiration");
  if (!expirationNode.IsNull()) {
    // Whitespace around the timestamp is trimmed before it is parsed as ISO 8601.
    result.creds.SetExpiration(
        Utils::DateTime(Utils::StringUtils::Trim(textOf(expirationNode).c_str()), Utils::DateFormat::ISO_8601));
  }
  return result;
}

}  // namespace Internal
}  // namespace Tav
