/*
 * Sends HTTP requests for resources such as credentials, retries them, and picks the cloud domain
 * for a region. The calls narrow down to one method: GetResource keeps only the payload from the
 * overload that takes an endpoint, and that overload builds a GET and passes it to the one taking
 * a finished request. The last one loops until it gets a 200, no response object at all, or a
 * decision not to retry. Failures reach the caller as an empty payload with a status code.
 */
#include <tav/core/internal/tav_http_resource_client.h>

#include <chrono>
#include <sstream>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error_marshaller.h>
#include <tav/core/client/user_agent.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/http/http_response.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/process_exit.h>
#include <tav/core/utils/stream/response_stream.h>

namespace Tav {
namespace Internal {

const char TAV_CLOUD_DOMAIN[] = "tavcloud.com";
const char TAV_CLOUD_CHINA_SUFFIX[] = ".cn";

// The two known hashes are computed once, on the first call. "cn-north-1" and "cn-northwest-1"
// give "tavcloud.com.cn", while a region such as "us-west-2" gives plain "tavcloud.com".
std::string CloudDomainForRegion(const std::string& region) {
  static const int s_cnNorth1Hash = Utils::HashingUtils::HashString("cn-north-1");
  static const int s_cnNorthwest1Hash = Utils::HashingUtils::HashString("cn-northwest-1");
  const int hash = Utils::HashingUtils::HashString(region.c_str());
  std::string domain = TAV_CLOUD_DOMAIN;
  if (hash == s_cnNorth1Hash || hash == s_cnNorthwest1Hash) domain.append(TAV_CLOUD_CHINA_SUFFIX);
  return domain;
}

Client::ClientConfiguration MakeDefaultHttpResourceClientConfiguration(const char* logtag) {
  (void)logtag;
  Client::ClientConfiguration configuration;
  configuration.maxConnections = 2;
  configuration.scheme = Http::Scheme::HTTP;
  // Whatever proxy the default configuration holds is cleared, so requests from clients built this
  // way go straight to their endpoint.
  configuration.proxyHost.clear();
  configuration.proxyUser.clear();
  configuration.proxyPassword.clear();
  configuration.proxyPort = 0;
  configuration.connectTimeoutMs = 1000;
  configuration.requestTimeoutMs = 1000;
  configuration.retryStrategy = std::make_shared<Client::DefaultRetryStrategy>(1, 1000);
  return configuration;
}

TAVHttpResourceClient::TAVHttpResourceClient(const Client::ClientConfiguration& clientConfiguration, const char* logtag)
    : m_logtag(logtag == nullptr ? "TAVHttpResourceClient" : logtag),
      m_userAgent(Client::ComputeUserAgentString(&clientConfiguration)),
      m_retryStrategy(clientConfiguration.retryStrategy) {
  TAV_LOGSTREAM_INFO(m_logtag.c_str(), "Creating TAVHttpResourceClient with max connections "
                                           << clientConfiguration.maxConnections << " and scheme "
                                           << Http::SchemeMapper::ToString(clientConfiguration.scheme));
  m_httpClient = Http::CreateHttpClient(clientConfiguration);
}

TAVHttpResourceClient::TAVHttpResourceClient(const char* logtag)
    : TAVHttpResourceClient(MakeDefaultHttpResourceClientConfiguration(logtag), logtag) {}

TAVHttpResourceClient::~TAVHttpResourceClient() = default;

// Takes ownership of the marshaller and replaces an earlier one. There is no lock, so it has to be
// set before requests start, as the subclass constructors do.
void TAVHttpResourceClient::SetErrorMarshaller(UniquePtr<Client::TAVErrorMarshaller> errorMarshaller) {
  m_errorMarshaller = std::move(errorMarshaller);
}

std::string TAVHttpResourceClient::GetResource(const char* endpoint, const char* resourcePath,
                                               const char* authToken) const {
  // Status code and headers are dropped here, so an empty string can mean a failure or a 200 with
  // an empty body.
  return GetResourceWithTAVWebServiceResult(endpoint, resourcePath, authToken).GetPayload();
}

TavServiceResult<std::string> TAVHttpResourceClient::GetResourceWithTAVWebServiceResult(const char* endpoint,
                                                                                        const char* resourcePath,
                                                                                        const char* authToken) const {
  // The two parts are joined without a separator, so the resource path needs its own leading
  // slash. A null part counts as empty.
  std::string url = endpoint == nullptr ? std::string() : std::string(endpoint);
  if (resourcePath != nullptr) url.append(resourcePath);
  std::shared_ptr<Http::HttpRequest> request =
      Http::CreateHttpRequest(url, Http::HttpMethod::HTTP_GET, Utils::Stream::DefaultResponseStreamFactoryMethod);
  if (!request) {
    TAV_LOGSTREAM_FATAL(m_logtag.c_str(), "Unable to get a response: no request could be made!");
    return {std::string(), Http::HeaderValueCollection(), Http::HttpResponseCode::REQUEST_NOT_MADE};
  }
  request->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
  if (authToken != nullptr) request->SetHeaderValue(Http::AUTHORIZATION_HEADER, authToken);
  return GetResourceWithTAVWebServiceResult(request);
}

TavServiceResult<std::string> TAVHttpResourceClient::GetResourceWithTAVWebServiceResult(
    const std::shared_ptr<Http::HttpRequest>& httpRequest) const {
  TAV_LOGSTREAM_TRACE(m_logtag.c_str(), "Retrieving credentials from "
                                            << Http::RedactSignedQuery(httpRequest->GetUri().GetURIString(true)));
  if (!m_httpClient) {
    TAV_LOGSTREAM_FATAL(m_logtag.c_str(), "Unable to get a response: missing http client!");
    return {std::string(), Http::HeaderValueCollection(), Http::HttpResponseCode::REQUEST_NOT_MADE};
  }
  // Credential endpoints carry secrets in their bodies: the transport never traces them.
  httpRequest->SetSensitiveBody(true);
  // The counter is 0 during the first attempt, so after the first failure the strategy is asked
  // about retry 0.
  for (long retries = 0;; ++retries) {
    if (retries > 0 && httpRequest->GetContentBody()) {
      // A retry sends the whole body again, not what the failed attempt left unread.
      httpRequest->GetContentBody()->clear();
      httpRequest->GetContentBody()->seekg(0, std::ios_base::beg);
    }
    std::shared_ptr<Http::HttpResponse> response = m_httpClient->MakeRequest(httpRequest);
    // A missing response object ends the loop at once, without consulting the retry strategy.
    if (!response) {
      TAV_LOGSTREAM_FATAL(m_logtag.c_str(), "Unable to get a response: http client returned a nullptr!");
      return {std::string(), Http::HeaderValueCollection(), Http::HttpResponseCode::NO_RESPONSE};
    }
    if (response->GetResponseCode() == Http::HttpResponseCode::OK) {
      std::ostringstream body;
      body << response->GetResponseBody().rdbuf();
      return {body.str(), response->GetHeaders(), Http::HttpResponseCode::OK};
    }

    Client::TAVError<Client::CoreErrors> error;
    if (response->HasClientError() || response->GetResponseCode() == Http::HttpResponseCode::REQUEST_NOT_MADE) {
      TAV_LOGSTREAM_ERROR(m_logtag.c_str(), "Http request to retrieve credentials failed");
      error = Client::TAVError<Client::CoreErrors>(Client::CoreErrors::NETWORK_CONNECTION, true);
    } else if (m_errorMarshaller && response->GetResponseBody().tellp() > 0) {
      error = m_errorMarshaller->Marshall(*response);
    } else {
      TAV_LOGSTREAM_ERROR(m_logtag.c_str(), "Http request to retrieve credentials failed with error code "
                                                << static_cast<int>(response->GetResponseCode()));
      error = Client::CoreErrorsMapper::GetErrorForHttpResponseCode(response->GetResponseCode());
    }

    // Without a strategy there is a single attempt. Once process exit has begun the loop ends even
    // if the strategy would go on.
    if (!m_retryStrategy || !m_retryStrategy->ShouldRetry(error, retries) || Utils::ProcessExit::HasBegun()) {
      TAV_LOGSTREAM_ERROR(m_logtag.c_str(), "Can not retrieve resource from "
                                                << Http::RedactSignedQuery(httpRequest->GetUri().GetURIString(true)));
      // The payload stays empty so that an error body is not taken for credentials. The code comes
      // from the error object, and it is the value GetDefaultCredentials compares with
      // UNAUTHORIZED.
      return {std::string(), response->GetHeaders(), static_cast<Http::HttpResponseCode>(error.GetResponseCode())};
    }
    const long delay = m_retryStrategy->CalculateDelayBeforeNextRetry(error, retries);
    TAV_LOGSTREAM_WARN(m_logtag.c_str(), "Request failed, now waiting " << delay << " ms before attempting again.");
    // Locks held by the caller stay held through this wait, for example m_regionMutex in
    // GetCurrentRegion.
    m_httpClient->RetryRequestSleep(std::chrono::milliseconds(delay));
  }
}

}  // namespace Internal
}  // namespace Tav
