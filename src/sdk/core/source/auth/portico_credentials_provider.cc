/*
 * Exchanges a Portico access token for role credentials and holds them in m_credentials.
 * GetTAVCredentials goes through RefreshIfExpired, which calls Reload under the writer lock when
 * the held credentials are empty or expired. Reload gets the token from the bearer token provider
 * if the profile has a Portico session, and otherwise from a cache file named after the start URL.
 * Both routes put the token's expiry in m_expiresAt, which is checked before the request is sent.
 */
#include <tav/core/auth/portico_credentials_provider.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/internal/portico_credentials_client.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>

#include "../utils/stream/cloexec_file_stream.h"

namespace Tav {
namespace Auth {

namespace {
const char kTag[] = "PorticoCredentialsProvider";
const char kGmtIso[] = "%Y-%m-%dT%H:%M:%SZ";
}  // namespace

PorticoCredentialsProvider::PorticoCredentialsProvider() : PorticoCredentialsProvider(GetConfigProfileName()) {}

// The bearer token provider gets the same profile name, so the token and the account and role used
// in Reload come from one profile.
PorticoCredentialsProvider::PorticoCredentialsProvider(const std::string& profile)
    : m_profileToUse(profile), m_bearerTokenProvider(std::make_shared<PorticoBearerTokenProvider>(profile)) {
  TAV_LOGSTREAM_INFO(kTag, "Setting portico credentials provider to read config from " << m_profileToUse);
}

PorticoCredentialsProvider::~PorticoCredentialsProvider() = default;

TAVCredentials PorticoCredentialsProvider::GetTAVCredentials() {
  RefreshIfExpired();
  // Taken only after RefreshIfExpired has released its own guard on the same lock. The credentials
  // are copied out while it is held, so a reload cannot change them halfway.
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  return m_credentials;
}

void PorticoCredentialsProvider::RefreshIfExpired() {
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  if (!m_credentials.IsEmpty() && !m_credentials.IsExpired()) return;
  guard.UpgradeToWriterLock();
  // Threads that queued for the writer lock find the first one's result here and return without a
  // second request.
  if (!m_credentials.IsEmpty() && !m_credentials.IsExpired()) return;
  Reload();
}

// Runs with the writer lock held, as it writes m_ssoRegion, m_expiresAt, m_client and
// m_credentials. Without a usable token it returns early and leaves m_credentials untouched, so
// the next call tries again.
void PorticoCredentialsProvider::Reload() {
  const Config::Profile profile = Config::GetCachedConfigProfile(m_profileToUse);
  std::string accessToken;
  if (profile.HasPorticoSession()) {
    m_ssoRegion = profile.GetPorticoSession().GetPorticoRegion();
    const TAVBearerToken token = m_bearerTokenProvider->GetTAVBearerToken();
    m_expiresAt = token.GetExpiration();
    accessToken = token.GetToken();
  } else {
    // Without a session the file is found by the hash of the start URL, and the region comes from
    // the profile itself. This route only reads the token and does not renew it.
    const std::string path = PorticoTokenCacheFilePath(profile.GetPorticoStartUrl());
    TAV_LOGSTREAM_DEBUG(kTag, "Loading token from: " << path);
    m_ssoRegion = profile.GetPorticoRegion();
    accessToken = LoadAccessTokenFile(path);
  }
  if (accessToken.empty()) {
    TAV_LOG_TRACE(kTag, "Access token for Portico not available");
    return;
  }
  // Matters most for the file route, where LoadAccessTokenFile parses the expiry but does not
  // compare it with the clock. The bearer token provider has already held back expired tokens.
  if (m_expiresAt < Clock::Now()) {
    TAV_LOGSTREAM_ERROR(kTag, "Cached Token expired at " << m_expiresAt.ToGmtString(kGmtIso));
    return;
  }
  Internal::PorticoCredentialsClient::PorticoGetRoleCredentialsRequest request;
  request.m_ssoAccountId = profile.GetPorticoAccountId();
  request.m_ssoRoleName = profile.GetPorticoRoleName();
  request.m_accessToken = accessToken;

  Client::ClientConfiguration configuration;
  configuration.scheme = Http::Scheme::HTTPS;
  configuration.region = m_ssoRegion;
  TAV_LOGSTREAM_DEBUG(kTag, "Passing config to client for region: " << m_ssoRegion);
  configuration.retryStrategy = std::make_shared<Client::SpecifiedRetryableErrorsRetryStrategy>(
      std::vector<std::string>{"TooManyRequestsException"}, 3, 25);
  // Built anew on each reload because the region was just read again from the profile and may
  // differ from last time.
  m_client.reset(new Internal::PorticoCredentialsClient(configuration));
  TAV_LOG_TRACE(kTag, "Requesting credentials with TAV_ACCESS_KEY: ");
  const auto result = m_client->GetPorticoCredentials(request);
  TAV_LOGSTREAM_TRACE(kTag,
                      "Successfully retrieved credentials with TAV_ACCESS_KEY: " << result.creds.GetAccessKeyId());
  m_credentials = result.creds;
}

// Succeeds only if the file has both a token and a parsable expiry, and only then sets
// m_expiresAt. A file with a token but a malformed date gives an empty string, so Reload stops
// before sending anything and m_expiresAt keeps its earlier value.
std::string PorticoCredentialsProvider::LoadAccessTokenFile(const std::string& path) {
  TAV_LOGSTREAM_DEBUG(kTag, "Preparing to load token from: " << path);
  Utils::Internal::CloseOnExecIFStream in(path, std::ios_base::in);
  if (!in.good()) {
    TAV_LOGSTREAM_INFO(kTag, "Unable to open token file on path: " << path);
    return std::string();
  }
  TAV_LOGSTREAM_DEBUG(kTag, "Reading content from token file: " << path);
  const Utils::Json::JsonValue json(in);
  if (!json.WasParseSuccessful()) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to parse token file: " << path);
    return std::string();
  }
  const std::string accessToken = json.View().GetString("accessToken");
  const std::string expiresAt = json.View().GetString("expiresAt");
  const Utils::DateTime expiration(expiresAt, Utils::DateFormat::ISO_8601);
  // The token itself is a secret: only whether there is one is logged.
  TAV_LOGSTREAM_TRACE(kTag, "Token cache file contains accessToken [" << (accessToken.empty() ? "" : "<withheld>")
                                                                      << "], expiration [" << expiresAt << "]");
  if (!accessToken.empty() && expiration.WasParseSuccessful()) {
    m_expiresAt = expiration;
    return accessToken;
  }
  TAV_LOG_ERROR(kTag,
                "The Portico session associated with this profile has expired or is otherwise invalid. To refresh "
                "this Portico session run tav portico login with the corresponding profile.");
  // Both reasons can appear in one message, since the token and the expiry are tested separately.
  TAV_LOGSTREAM_TRACE(kTag, "Token cache file failed because "
                                << (accessToken.empty() ? "AccessToken was empty " : "")
                                << (expiration.WasParseSuccessful() ? "" : "failed to parse expiration"));
  return std::string();
}

}  // namespace Auth
}  // namespace Tav
