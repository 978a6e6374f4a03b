/*
 * Supplies the bearer token of a profile with a Portico session, taken from a JSON cache file and
 * renewed through the Portico client as expiry nears. GetTAVBearerToken fills an empty m_token
 * through Reload, calls RefreshFromPortico when renewal is due, and returns the token only while
 * it is unexpired. Reload and RefreshFromPortico change m_token without locking, so they rely on
 * their caller holding the writer lock of m_reloadLock. The cache path function is also used by
 * the Portico credentials provider.
 */
#include <tav/core/auth/portico_bearer_token_provider.h>

#include <sstream>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/internal/portico_credentials_client.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>

#include "../config/private_file_writer.h"
#include "../utils/stream/cloexec_file_stream.h"

namespace Tav {
namespace Auth {

namespace {
const char kTag[] = "PorticoBearerTokenProvider";
// Used for both dates written to the cache file. It has whole seconds only, and what it produces
// must stay readable by the ISO_8601 parse in LoadAccessTokenFile.
const char kGmtIso[] = "%Y-%m-%dT%H:%M:%SZ";
constexpr int64_t kRefreshWindowMs = 600000;
constexpr int64_t kRefreshAttemptSpacingMs = 30000;
}  // namespace

// The hash turns a session name or URL of any length, slashes included, into 40 hex digits that
// are fit for a file name. The same input leads to the same file, which is how separate providers
// find one cached token.
std::string PorticoTokenCacheFilePath(const std::string& sessionOrStartUrl) {
  return ProfileConfigFileTAVCredentialsProvider::GetProfileDirectory() + "/portico/cache/" +
         Utils::HashingUtils::HexEncode(Utils::HashingUtils::CalculateSHA1(sessionOrStartUrl)) + ".json";
}

PorticoBearerTokenProvider::PorticoBearerTokenProvider() : PorticoBearerTokenProvider(GetConfigProfileName()) {}

// Only the profile name is recorded here; the profile and the cache file are read later, when a
// token is asked for.
PorticoBearerTokenProvider::PorticoBearerTokenProvider(const std::string& profile)
    : m_profileToUse(profile), m_token("", TAVCredentials::NeverExpires()) {
  TAV_LOGSTREAM_INFO(kTag, "Setting portico bearerToken provider to read config from " << m_profileToUse);
}

PorticoBearerTokenProvider::~PorticoBearerTokenProvider() = default;

TAVBearerToken PorticoBearerTokenProvider::GetTAVBearerToken() {
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  // Remembers that the guard already holds the writer lock, so that the refresh step below does
  // not upgrade a second time.
  bool writer = false;
  if (m_token.IsEmpty()) {
    // Loading into an empty provider writes the held token: under the writer lock, tested again.
    guard.UpgradeToWriterLock();
    writer = true;
    if (m_token.IsEmpty()) Reload();
  }
  // Renewal is due from ten minutes before expiry, but only if more than 30 seconds have passed
  // since the last attempt. A token expiring at 12:00:00 is due from 11:50:00; after an attempt at
  // that moment, a call at 11:50:30 is still too early and one at 11:50:31 tries again. It runs
  // twice, before and after taking the writer lock.
  auto refreshDue = [this] {
    const Utils::DateTime now = Clock::Now();
    return !m_token.IsEmpty() && now >= m_token.GetExpiration() - std::chrono::milliseconds(kRefreshWindowMs) &&
           (now - m_lastUpdateAttempt).count() > kRefreshAttemptSpacingMs;
  };
  if (refreshDue()) {
    if (!writer) {
      guard.UpgradeToWriterLock();
      writer = true;
    }
    // Another thread may have refreshed while this one waited for the writer lock.
    if (refreshDue()) {
      // Stamped before the request, so a failed attempt also counts towards the spacing and a
      // stream of callers does not each contact the service.
      m_lastUpdateAttempt = Clock::Now();
      RefreshFromPortico();
    }
  }
  // The ten-minute window governs renewal only: a held token with five minutes left is still
  // returned. Once it has expired, callers get an empty token instead.
  if (!m_token.IsEmpty() && m_token.GetExpiration() > Clock::Now()) return m_token;
  TAV_LOG_ERROR(kTag, "PorticoBearerTokenProvider is unable to provide a token");
  return TAVBearerToken();
}

// Takes over the file's token only if it is present and unexpired; otherwise m_token stays as it
// was. An expiry that could not be parsed was loaded as the epoch, so such a token is rejected
// here as expired.
void PorticoBearerTokenProvider::Reload() {
  const CachedPorticoToken cached = LoadAccessTokenFile();
  if (cached.accessToken.empty()) {
    TAV_LOG_TRACE(kTag, "Access token for Portico not available");
    return;
  }
  if (cached.expiresAt < Clock::Now()) {
    TAV_LOGSTREAM_ERROR(kTag, "Cached Token is already expired at " << cached.expiresAt.ToGmtString(kGmtIso));
    return;
  }
  m_token = TAVBearerToken(cached.accessToken, cached.expiresAt);
}

// Reads the file again because m_token holds just the token and its expiry, while the request also
// needs the client id, client secret and refresh token stored there.
void PorticoBearerTokenProvider::RefreshFromPortico() {
  CachedPorticoToken cached = LoadAccessTokenFile();
  // Created on first use, since the region comes from the cache file, and then kept for later
  // renewals.
  if (!m_client) {
    Client::ClientConfiguration configuration;
    configuration.scheme = Http::Scheme::HTTPS;
    configuration.region = cached.region;
    m_client.reset(new Internal::PorticoCredentialsClient(configuration));
  }
  Internal::PorticoCredentialsClient::PorticoCreateTokenRequest request;
  request.clientId = cached.clientId;
  request.clientSecret = cached.clientSecret;
  request.grantType = "refresh_token";
  request.refreshToken = cached.refreshToken;
  if (!m_client) {
    TAV_LOG_FATAL(kTag, "Unexpected nullptr in PorticoBearerTokenProvider::m_client");
    return;
  }
  const auto result = m_client->CreateToken(request);
  if (!result.accessToken.empty()) {
    cached.accessToken = result.accessToken;
    // The lifetime arrives in seconds: 3600 becomes 3600000 ms, an expiry one hour from now.
    cached.expiresAt = Clock::Now() + std::chrono::milliseconds(result.expiresIn * 1000);
    // A reply without a new refresh token keeps the old one, which the next renewal will need.
    if (!result.refreshToken.empty()) cached.refreshToken = result.refreshToken;
  }
  if (WriteAccessTokenFile(cached)) {
    m_token = TAVBearerToken(cached.accessToken, cached.expiresAt);
  }
}

// Empty when the profile has no Portico session, because the file name is derived from the session
// name.
std::string PorticoBearerTokenProvider::CacheFilePath() const {
  const Config::Profile profile = Config::GetCachedConfigProfile(m_profileToUse);
  return profile.HasPorticoSession() ? PorticoTokenCacheFilePath(profile.GetPorticoSession().GetName()) : std::string();
}

// Each failure (no session, unreadable file, bad JSON) is logged and gives a default token, so the
// caller learns of it through the empty accessToken and not through an error code.
PorticoBearerTokenProvider::CachedPorticoToken PorticoBearerTokenProvider::LoadAccessTokenFile() const {
  const Config::Profile profile = Config::GetCachedConfigProfile(m_profileToUse);
  if (!profile.HasPorticoSession()) {
    TAV_LOGSTREAM_ERROR(kTag, "PorticoBearerTokenProvider set to use a profile "
                                  << m_profileToUse << " without a portico_session. Unable to load cached token.");
    return CachedPorticoToken();
  }
  const std::string path = PorticoTokenCacheFilePath(profile.GetPorticoSession().GetName());
  TAV_LOGSTREAM_DEBUG(kTag, "Preparing to load token from: " << path);
  Utils::Internal::CloseOnExecIFStream in(path, std::ios_base::in);
  if (!in.good()) {
    TAV_LOGSTREAM_INFO(kTag, "Unable to open token file on path: " << path);
    return CachedPorticoToken();
  }
  TAV_LOGSTREAM_DEBUG(kTag, "Reading content from token file: " << path);
  const Utils::Json::JsonValue json(in);
  if (!json.WasParseSuccessful()) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to parse token file: " << path);
    return CachedPorticoToken();
  }
  const Utils::Json::JsonView view = json.View();
  // A date that does not parse becomes the epoch, which serves as "not set": Reload sees it as
  // expired and WriteAccessTokenFile leaves it out.
  auto date = [&view](const char* key) {
    const Utils::DateTime parsed(view.GetString(key), Utils::DateFormat::ISO_8601);
    return parsed.WasParseSuccessful() ? parsed : Utils::DateTime(int64_t(0));
  };
  CachedPorticoToken token;
  token.accessToken = view.GetString("accessToken");
  token.expiresAt = date("expiresAt");
  token.refreshToken = view.GetString("refreshToken");
  token.clientId = view.GetString("clientId");
  token.clientSecret = view.GetString("clientSecret");
  token.registrationExpiresAt = date("registrationExpiresAt");
  token.region = view.GetString("region");
  token.startUrl = view.GetString("startUrl");
  return token;
}

// Builds the whole JSON anew from the struct, skipping empty strings and epoch dates so that unset
// fields do not turn into values. A new key must be handled both here and in LoadAccessTokenFile,
// or it is lost at the next renewal.
bool PorticoBearerTokenProvider::WriteAccessTokenFile(const CachedPorticoToken& token) const {
  const Config::Profile profile = Config::GetCachedConfigProfile(m_profileToUse);
  if (!profile.HasPorticoSession()) {
    TAV_LOGSTREAM_ERROR(kTag, "PorticoBearerTokenProvider set to use a profile "
                                  << m_profileToUse << " without a portico_session. Unable to write a cached token.");
    return false;
  }
  const std::string path = PorticoTokenCacheFilePath(profile.GetPorticoSession().GetName());
  TAV_LOGSTREAM_DEBUG(kTag, "Preparing to write token to: " << path);
  const Utils::DateTime epoch(int64_t(0));
  Utils::Json::JsonValue json;
  if (!token.accessToken.empty()) json.WithString("accessToken", token.accessToken);
  if (token.expiresAt != epoch) json.WithString("expiresAt", token.expiresAt.ToGmtString(kGmtIso));
  if (!token.refreshToken.empty()) json.WithString("refreshToken", token.refreshToken);
  if (!token.clientId.empty()) json.WithString("clientId", token.clientId);
  if (!token.clientSecret.empty()) json.WithString("clientSecret", token.clientSecret);
  if (token.registrationExpiresAt != epoch) {
    json.WithString("registrationExpiresAt", token.registrationExpiresAt.ToGmtString(kGmtIso));
  }
  if (!token.region.empty()) json.WithString("region", token.region);
  if (!token.startUrl.empty()) json.WithString("startUrl", token.startUrl);
  TAV_LOGSTREAM_DEBUG(kTag, "Writing content to token file: " << path);
  std::string error;
  if (!Config::Internal::WritePrivateFileAtomically(path, json.View().WriteReadable(), error)) {
    TAV_LOGSTREAM_INFO(kTag, "Unable to open token file on path for writing: " << path << " (" << error << ")");
    return false;
  }
  return true;
}

}  // namespace Auth
}  // namespace Tav

namespace Tav {
namespace Auth {

// The chain has a single link, a provider for the profile that GetConfigProfileName returns.
DefaultBearerTokenProviderChain::DefaultBearerTokenProviderChain()
    : m_providerChain{std::make_shared<PorticoBearerTokenProvider>()} {}

}  // namespace Auth
}  // namespace Tav
