/*
 * Talks to two endpoints built from the configured region: one trades an access token for role
 * credentials, the other creates tokens. Both addresses are fixed in the constructor, and both
 * calls go through the base class's retrying request method, which hands back an empty payload on
 * failure. The replies are read as JSON and copied field by field into a result object. Neither
 * method returns an error code, so callers have to look at the result's fields to see whether they
 * were filled.
 */
#include <tav/core/internal/portico_credentials_client.h>

#include <sstream>

#include <tav/core/client/tav_error_marshaller.h>
#include <tav/core/client/user_agent.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/stream/response_stream.h>

namespace Tav {
namespace Internal {

const char PORTICO_PORTAL_HOST_PREFIX[] = "portal.portico.";
const char PORTICO_OIDC_HOST_PREFIX[] = "oidc.";

namespace {
const char kTag[] = "PorticoResourceClient";

void AttachJsonBody(Http::HttpRequest& request, const std::string& text) {
  auto body = std::make_shared<std::stringstream>(text);
  request.AddContentBody(body);
  // Seeking to the end yields the byte count, so a body of {} gives a Content-Length of 2. The
  // read position must then go back to the start, or the send would begin at the end and find
  // nothing.
  body->seekg(0, std::ios_base::end);
  const std::streamoff length = body->tellg();
  body->seekg(0, std::ios_base::beg);
  request.SetHeaderValue(Http::CONTENT_LENGTH_HEADER, std::to_string(length));
  request.SetHeaderValue(Http::CONTENT_TYPE_HEADER, "application/json");
}
}  // namespace

PorticoCredentialsClient::PorticoCredentialsClient(const Client::ClientConfiguration& clientConfiguration)
    : TAVHttpResourceClient(clientConfiguration, kTag) {
  // The base class uses this marshaller to turn an error reply that has a body into the error its
  // retry strategy judges.
  SetErrorMarshaller(UniquePtr<Client::TAVErrorMarshaller>(Tav::New<Client::JsonErrorMarshaller>(kTag)));
  m_endpoint = buildEndpoint(clientConfiguration, PORTICO_PORTAL_HOST_PREFIX, "federation/credentials");
  m_oidcEndpoint = buildEndpoint(clientConfiguration, PORTICO_OIDC_HOST_PREFIX, "token");
  TAV_LOGSTREAM_INFO(kTag, "Creating Portico ResourceClient with endpoint: " << m_endpoint);
}

// Joins scheme, host prefix, region, a dot, the cloud domain, a slash and the path. The prefix
// must therefore bring its own trailing dot, and the path must not start with a slash. Any scheme
// other than HTTP becomes https.
std::string PorticoCredentialsClient::buildEndpoint(const Client::ClientConfiguration& clientConfiguration,
                                                    const std::string& hostPrefix, const std::string& path) {
  std::string endpoint = clientConfiguration.scheme == Http::Scheme::HTTP ? "http://" : "https://";
  TAV_LOGSTREAM_DEBUG(kTag, "Preparing Portico client for region: " << clientConfiguration.region);
  endpoint.append(hostPrefix)
      .append(clientConfiguration.region)
      .append(".")
      .append(CloudDomainForRegion(clientConfiguration.region));
  endpoint.append("/").append(path);
  return endpoint;
}

PorticoCredentialsClient::PorticoGetRoleCredentialsResult PorticoCredentialsClient::GetPorticoCredentials(
    const PorticoGetRoleCredentialsRequest& request) const {
  PorticoGetRoleCredentialsResult result;
  std::shared_ptr<Http::HttpRequest> httpRequest = Http::CreateHttpRequest(
      m_endpoint, Http::HttpMethod::HTTP_GET, Utils::Stream::DefaultResponseStreamFactoryMethod);
  if (!httpRequest) return result;
  // The token goes in a header and not in the query, which keeps it out of the URI that the base
  // class logs.
  httpRequest->SetHeaderValue("x-crv-portico_bearer_token", request.m_accessToken);
  httpRequest->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
  httpRequest->GetUri().AddQueryStringParameter("account_id", request.m_ssoAccountId);
  httpRequest->GetUri().AddQueryStringParameter("role_name", request.m_ssoRoleName);

  const std::string credentialsView = GetResourceWithTAVWebServiceResult(httpRequest).GetPayload();
  const Utils::Json::JsonValue credentialsDoc(credentialsView);
  // The reply holds the credentials themselves: only its size is logged.
  TAV_LOGSTREAM_TRACE(kTag, "Raw creds returned: " << credentialsView.size() << " bytes");
  if (!credentialsDoc.WasParseSuccessful()) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to load credential from running. Error: " << credentialsView);
    return result;
  }
  const Utils::Json::JsonView credentials = credentialsDoc.View().GetObject("roleCredentials");
  // A value that is not a JSON string becomes an empty string, so the three setters below run in
  // either case, possibly with empty text.
  const auto stringOf = [&credentials](const char* key) {
    const Utils::Json::JsonView value = credentials.GetObject(key);
    return value.IsString() ? value.AsString() : std::string();
  };
  result.creds.SetAccessKeyId(stringOf("accessKeyId"));
  result.creds.SetSecretKey(stringOf("secretAccessKey"));
  result.creds.SetSessionToken(stringOf("sessionToken"));
  // Without this key the expiration keeps the value it has in a newly built result.
  if (credentials.ValueExists("expiration")) {
    result.creds.SetExpiration(Utils::DateTime(static_cast<int64_t>(credentials.GetInt64("expiration"))));
  }
  return result;
}

PorticoCredentialsClient::PorticoCreateTokenResult PorticoCredentialsClient::CreateToken(
    const PorticoCreateTokenRequest& request) const {
  PorticoCreateTokenResult result;
  std::shared_ptr<Http::HttpRequest> httpRequest = Http::CreateHttpRequest(
      m_oidcEndpoint, Http::HttpMethod::HTTP_POST, Utils::Stream::DefaultResponseStreamFactoryMethod);
  if (!httpRequest) {
    TAV_LOGSTREAM_FATAL(kTag, "Failed to CreateHttpRequest: nullptr returned");
    return result;
  }
  httpRequest->SetHeaderValue(Http::USER_AGENT_HEADER, Client::ComputeUserAgentString(nullptr));

  Utils::Json::JsonValue requestDoc;
  // Empty fields are left out of the document instead of being sent as empty strings, so a request
  // without a refresh token carries no refreshToken key at all.
  if (!request.clientId.empty()) requestDoc.WithString("clientId", request.clientId);
  if (!request.clientSecret.empty()) requestDoc.WithString("clientSecret", request.clientSecret);
  if (!request.grantType.empty()) requestDoc.WithString("grantType", request.grantType);
  if (!request.refreshToken.empty()) requestDoc.WithString("refreshToken", request.refreshToken);
  AttachJsonBody(*httpRequest, requestDoc.View().WriteReadable());

  const std::string response = GetResourceWithTAVWebServiceResult(httpRequest).GetPayload();
  const Utils::Json::JsonValue responseDoc(response);
  const Utils::Json::JsonView view = responseDoc.View();
  // Each field is copied only when its key is present, so a partial reply still yields the fields
  // it does have.
  if (view.ValueExists("accessToken")) result.accessToken = view.GetString("accessToken");
  if (view.ValueExists("tokenType")) result.tokenType = view.GetString("tokenType");
  if (view.ValueExists("expiresIn")) result.expiresIn = static_cast<int64_t>(view.GetInteger("expiresIn"));
  if (view.ValueExists("idToken")) result.idToken = view.GetString("idToken");
  if (view.ValueExists("refreshToken")) result.refreshToken = view.GetString("refreshToken");
  return result;
}

}  // namespace Internal
}  // namespace Tav
