/*
 * Fetches instance credentials and the region from a metadata service over HTTP. Credentials take
 * two steps, a list of names and then the document for the first name, either plainly or with a
 * session token obtained by PUT. The plain and token methods hand over to each other, and
 * m_tokenRequired, guarded by the recursive m_tokenMutex, records which way applies. The region
 * lookup borrows its token from that same state and caches its answer under a separate mutex. One
 * shared client lives in a slot that the init function fills and the cleanup function empties.
 */
#include <tav/core/internal/drover_metadata_client.h>

#include <tav/core/http/http_client_factory.h>
#include <tav/core/platform/environment.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/stream/response_stream.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Internal {

const char DROVER_METADATA_CLIENT_LOG_TAG[] = "DroverMetadataClient";
const char DROVER_SECURITY_CREDENTIALS_RESOURCE[] = "/latest/meta-data/warden/security-credentials";
const char DROVER_BEACON_TOKEN_RESOURCE[] = "/latest/api/token";
const char DROVER_BEACON_TOKEN_TTL_HEADER[] = "x-tav-drover-metadata-token-ttl-seconds";
const char DROVER_BEACON_TOKEN_TTL_DEFAULT_VALUE[] = "21600";
const char DROVER_BEACON_TOKEN_HEADER[] = "x-tav-drover-metadata-token";
const char DROVER_REGION_RESOURCE[] = "/latest/meta-data/placement/availability-zone";
const char DROVER_METADATA_DEFAULT_IPV4_ENDPOINT[] = "http://169.254.169.254";
const char DROVER_METADATA_DEFAULT_IPV6_ENDPOINT[] = "http://[fd00:7a5::254]";

namespace {

const char* const kTag = DROVER_METADATA_CLIENT_LOG_TAG;

// Never destroyed, as every static a running call reaches (utils/memory/never_destroyed.h);
// ShutdownAPI empties it.
std::shared_ptr<DroverMetadataClient>& MetadataClientSlot() {
  static Utils::NeverDestroyed<std::shared_ptr<DroverMetadataClient>> slot;
  return *slot;
}

std::vector<std::string> Lines(const std::string& text) { return Utils::StringUtils::Split(text, '\n'); }

std::string Trimmed(const std::string& text) { return Utils::StringUtils::Trim(text.c_str()); }

}  // namespace

// Copies characters up to and including the first run of digits, then stops at the next non-digit.
// "us-west-2a" gives "us-west-2", and "us-west-2-lax-1a" gives the same because the dash after the
// 2 ends the loop. Text without a digit comes back whole.
std::string RegionFromAvailabilityZone(const std::string& zone) {
  std::string region;
  bool digitSeen = false;
  for (char c : zone) {
    const bool isDigit = c >= '0' && c <= '9';
    if (digitSeen && !isDigit) break;
    region.push_back(c);
    if (isDigit) digitSeen = true;
  }
  return region;
}

// A null endpoint is stored as an empty string, since building a std::string from a null pointer
// is undefined.
DroverMetadataClient::DroverMetadataClient(const char* endpoint)
    : TAVHttpResourceClient(DROVER_METADATA_CLIENT_LOG_TAG), m_endpoint(endpoint == nullptr ? "" : endpoint) {}

DroverMetadataClient::DroverMetadataClient(const Client::ClientConfiguration& clientConfiguration, const char* endpoint)
    : TAVHttpResourceClient(clientConfiguration, DROVER_METADATA_CLIENT_LOG_TAG),
      m_endpoint(endpoint == nullptr ? "" : endpoint),
      m_disableMetadata(clientConfiguration.disableInstanceMetadata),
      m_disableMetadataV1(clientConfiguration.disableInstanceMetadataV1) {}

DroverMetadataClient::~DroverMetadataClient() = default;

void DroverMetadataClient::SetEndpoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> locker(m_endpointMutex);
  m_endpoint = endpoint;
}

std::string DroverMetadataClient::GetEndpoint() const {
  std::lock_guard<std::mutex> locker(m_endpointMutex);
  return m_endpoint;
}

std::string DroverMetadataClient::GetResource(const char* resourcePath) const {
  const std::string endpoint = GetEndpoint();
  return TAVHttpResourceClient::GetResource(endpoint.c_str(), resourcePath, nullptr);
}

std::string DroverMetadataClient::GetDefaultCredentials() const {
  if (m_disableMetadata) {
    TAV_LOGSTREAM_TRACE(kTag, "Skipping call to Beacon Service");
    return {};
  }
  if (m_disableMetadataV1) {
    TAV_LOGSTREAM_INFO(kTag, "Attempting to call Beaconv1 Service while disabled");
    return {};
  }
  // The mutex is recursive because the token method locks it again when called from here, and also
  // calls back into this method while holding it.
  std::unique_lock<std::recursive_mutex> locker(m_tokenMutex);
  if (m_tokenRequired) return GetDefaultCredentialsSecurely();

  const std::string endpoint = GetEndpoint();
  TAV_LOGSTREAM_TRACE(kTag, "Getting default credentials for drover instance from " << endpoint);
  const TavServiceResult<std::string> result =
      GetResourceWithTAVWebServiceResult(endpoint.c_str(), DROVER_SECURITY_CREDENTIALS_RESOURCE, nullptr);
  // A 401 means the service wants a token. Only the flag is set here: this call returns empty, and
  // the next one goes to the token path.
  if (result.GetResponseCode() == Http::HttpResponseCode::UNAUTHORIZED) {
    m_tokenRequired = true;
    return {};
  }
  // The flag is settled, so this level of the lock is given up before the second request. If a
  // caller on the same thread also holds the mutex, it stays locked until that caller lets go.
  locker.unlock();

  const std::string trimmedProfileString = Trimmed(result.GetPayload());
  if (trimmedProfileString.empty()) return {};
  const std::vector<std::string> securityCredentials = Lines(trimmedProfileString);
  TAV_LOGSTREAM_DEBUG(kTag, "Calling DroverMetadataService resource, " << DROVER_SECURITY_CREDENTIALS_RESOURCE
                                                                       << " returned credential string "
                                                                       << trimmedProfileString);
  if (securityCredentials.empty()) {
    TAV_LOGSTREAM_WARN(kTag, "Initial call to droverMetadataservice to get credentials failed");
    return {};
  }
  // Only the first name is used: a reply listing roleA and roleB on two lines leads to a path
  // ending in "/roleA".
  const std::string resource = std::string(DROVER_SECURITY_CREDENTIALS_RESOURCE) + "/" + securityCredentials[0];
  TAV_LOGSTREAM_DEBUG(kTag, "Calling DroverMetadataService resource " << resource);
  return GetResource(resource.c_str());
}

std::string DroverMetadataClient::GetDefaultCredentialsSecurely() const {
  if (m_disableMetadata) {
    TAV_LOGSTREAM_TRACE(kTag, "Skipping call to Beacon Service");
    return {};
  }
  std::unique_lock<std::recursive_mutex> locker(m_tokenMutex);
  // When no token is needed the plain method does the work. It cannot bounce back here, because it
  // tests the flag just seen as false and the mutex is still held.
  if (!m_disableMetadataV1 && !m_tokenRequired) return GetDefaultCredentials();

  // One copy serves all three requests, so a concurrent SetEndpoint cannot send the token to a
  // different host halfway through.
  const std::string endpoint = GetEndpoint();
  std::shared_ptr<Http::HttpRequest> tokenRequest =
      Http::CreateHttpRequest(endpoint + DROVER_BEACON_TOKEN_RESOURCE, Http::HttpMethod::HTTP_PUT,
                              Utils::Stream::DefaultResponseStreamFactoryMethod);
  if (!tokenRequest) return {};
  tokenRequest->SetHeaderValue(DROVER_BEACON_TOKEN_TTL_HEADER, DROVER_BEACON_TOKEN_TTL_DEFAULT_VALUE);
  tokenRequest->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
  TAV_LOGSTREAM_TRACE(kTag, "Calling DroverMetadataService to get token");
  const TavServiceResult<std::string> result = GetResourceWithTAVWebServiceResult(tokenRequest);
  const std::string token = Trimmed(result.GetPayload());
  // A 400 ends the attempt without a fallback and leaves m_tokenRequired as it was.
  if (result.GetResponseCode() == Http::HttpResponseCode::BAD_REQUEST) return {};

  // With V1 disabled this branch is taken even without a usable token, because the fallback
  // further down would only reach GetDefaultCredentials, which returns empty in that mode.
  if (m_disableMetadataV1 || (result.GetResponseCode() == Http::HttpResponseCode::OK && !token.empty())) {
    // Stored under the lock because GetCurrentRegion reads m_token under the same mutex. The
    // requests below use the local copy, so they can run after the unlock.
    m_token = token;
    locker.unlock();

    const std::string credentialsUrl = endpoint + DROVER_SECURITY_CREDENTIALS_RESOURCE;
    auto profileRequest = Http::CreateHttpRequest(credentialsUrl, Http::HttpMethod::HTTP_GET,
                                                  Utils::Stream::DefaultResponseStreamFactoryMethod);
    if (!profileRequest) return {};
    profileRequest->SetHeaderValue(DROVER_BEACON_TOKEN_HEADER, token);
    profileRequest->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
    const std::string trimmedProfileString = Trimmed(GetResourceWithTAVWebServiceResult(profileRequest).GetPayload());
    const std::vector<std::string> securityCredentials = Lines(trimmedProfileString);
    TAV_LOGSTREAM_DEBUG(kTag, "Calling DroverMetadataService resource, " << DROVER_SECURITY_CREDENTIALS_RESOURCE
                                                                         << " with token returned profile string "
                                                                         << trimmedProfileString);
    if (securityCredentials.empty()) {
      TAV_LOGSTREAM_WARN(kTag, "Calling DroverMetadataservice to get profiles failed");
      return {};
    }
    const std::string roleUrl = credentialsUrl + "/" + securityCredentials[0];
    auto credentialsRequest =
        Http::CreateHttpRequest(roleUrl, Http::HttpMethod::HTTP_GET, Utils::Stream::DefaultResponseStreamFactoryMethod);
    if (!credentialsRequest) return {};
    credentialsRequest->SetHeaderValue(DROVER_BEACON_TOKEN_HEADER, token);
    credentialsRequest->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
    TAV_LOGSTREAM_DEBUG(kTag, "Calling DroverMetadataService resource " << roleUrl << " with token.");
    return GetResourceWithTAVWebServiceResult(credentialsRequest).GetPayload();
  }

  // Clearing the flag first prevents endless recursion: GetDefaultCredentials would otherwise see
  // it set and call straight back here. If the plain call then gets a 401, the flag is set again
  // for the next call.
  m_tokenRequired = false;
  TAV_LOGSTREAM_TRACE(kTag, "Calling DroverMetadataService to get token failed, falling back to less secure way.");
  return GetDefaultCredentials();
}

std::string DroverMetadataClient::GetCurrentRegion() const {
  if (m_disableMetadata) {
    TAV_LOGSTREAM_TRACE(kTag, "Skipping call to Beacon Service");
    return {};
  }
  // The region is fetched once and cached; concurrent first calls wait for the one fetch.
  std::lock_guard<std::mutex> regionLocker(m_regionMutex);
  if (!m_region.empty()) return m_region;

  TAV_LOGSTREAM_TRACE(kTag, "Getting current region for drover instance");
  const std::string endpoint = GetEndpoint();
  auto regionRequest = Http::CreateHttpRequest(endpoint + DROVER_REGION_RESOURCE, Http::HttpMethod::HTTP_GET,
                                               Utils::Stream::DefaultResponseStreamFactoryMethod);
  if (!regionRequest) return {};
  {
    // Locks are taken in the order region, token, endpoint. New code has to keep that order, or
    // two threads could each wait for the other.
    std::lock_guard<std::recursive_mutex> tokenLocker(m_tokenMutex);
    if (m_tokenRequired) {
      // Called for its side effect of storing a new token in m_token; the credentials it returns
      // are dropped.
      GetDefaultCredentialsSecurely();
      regionRequest->SetHeaderValue(DROVER_BEACON_TOKEN_HEADER, m_token);
    }
  }
  regionRequest->SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
  const std::string azString = GetResourceWithTAVWebServiceResult(regionRequest).GetPayload();
  // An empty reply is not cached, so the next call asks the service again.
  if (azString.empty()) {
    TAV_LOGSTREAM_INFO(kTag, "Unable to pull region from instance metadata service ");
    return {};
  }
  const std::string trimmedAZString = Trimmed(azString);
  TAV_LOGSTREAM_DEBUG(kTag, "Calling DroverMetadataService resource "
                                << DROVER_REGION_RESOURCE << " , returned credential string " << trimmedAZString);
  const std::string region = RegionFromAvailabilityZone(trimmedAZString);
  TAV_LOGSTREAM_INFO(kTag, "Detected current region as " << region);
  m_region = region;
  return region;
}

// A filled slot is left alone, so the environment is read only when a client is created. A
// non-empty endpoint variable wins, and the mode variable is then not looked at.
void InitDroverMetadataClient() {
  if (MetadataClientSlot()) return;
  std::string endpoint = Environment::GetEnv("TAV_DROVER_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) {
    const std::string mode = Environment::GetEnv("TAV_DROVER_METADATA_SERVICE_ENDPOINT_MODE");
    // No mode means IPv4. The length test and the caseless comparison together accept "IPv6" but
    // not "ipv6only". Any other value is logged and leaves the endpoint empty.
    if (mode.empty() || (mode.size() == 4 && Utils::StringUtils::CaselessCompare(mode.c_str(), "ipv4"))) {
      endpoint = DROVER_METADATA_DEFAULT_IPV4_ENDPOINT;
    } else if (mode.size() == 4 && Utils::StringUtils::CaselessCompare(mode.c_str(), "ipv6")) {
      endpoint = DROVER_METADATA_DEFAULT_IPV6_ENDPOINT;
    } else {
      TAV_LOGSTREAM_ERROR(
          kTag, "TAV_DROVER_METADATA_SERVICE_ENDPOINT_MODE can only be set to ipv4 or ipv6, received: " << mode);
    }
  }
  TAV_LOGSTREAM_INFO(kTag, "Using Beacon endpoint: " << endpoint);
  MetadataClientSlot() = std::make_shared<DroverMetadataClient>(endpoint.c_str());
}

void CleanupDroverMetadataClient() {
  // Only the slot's own reference is dropped: callers that still hold the shared_ptr keep their
  // client alive, while later getters receive an empty pointer until init runs again.
  if (MetadataClientSlot()) MetadataClientSlot().reset();
}

std::shared_ptr<DroverMetadataClient> GetDroverMetadataClient() { return MetadataClientSlot(); }

}  // namespace Internal
}  // namespace Tav
