/*
 * Trades a web identity token, read from a file, for role credentials from Pylon and holds them in
 * m_credentials. The constructor settles the region, role, token file and session name and sets
 * m_initialized once the client exists; without that, GetTAVCredentials returns empty credentials.
 * Otherwise it goes through RefreshIfExpired, which calls Reload under the writer lock when
 * credentials are missing or about to expire.
 */
#include <tav/core/auth/pylon_credentials_provider.h>

#include <sstream>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/internal/pylon_credentials_client.h>
#include <tav/core/platform/environment.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/uuid.h>

#include "../utils/stream/cloexec_file_stream.h"

namespace Tav {
namespace Auth {

namespace {
const char kTag[] = "PylonAssumeRoleWithWebIdentityCredentialsProvider";
constexpr int64_t kExpirationGraceMs = 5000;
}  // namespace

PylonAssumeRoleWebIdentityCredentialsProvider::PylonAssumeRoleWebIdentityCredentialsProvider() {
  m_region = Environment::GetEnv("TAV_DEFAULT_REGION");
  m_roleLocus = Environment::GetEnv("TAV_ROLE_LOCUS");
  m_tokenFile = Environment::GetEnv("TAV_WEB_IDENTITY_TOKEN_FILE");
  m_sessionName = Environment::GetEnv("TAV_ROLE_SESSION_NAME");
  // A missing session name alone does not cause a profile lookup, as a name can be generated
  // below.
  if (m_roleLocus.empty() || m_tokenFile.empty() || m_region.empty()) {
    const Config::Profile profile = Config::GetCachedConfigProfile(GetConfigProfileName());
    if (m_region.empty()) m_region = profile.GetRegion();
    // Role and token file are taken as a pair from one source. If the environment sets the role
    // but no token file, the profile replaces both, and the session name too, even if the
    // environment had set them.
    if (m_roleLocus.empty() || m_tokenFile.empty()) {
      m_roleLocus = profile.GetRoleLocus();
      m_tokenFile = profile.GetValue("web_identity_token_file");
      m_sessionName = profile.GetValue("role_session_name");
    }
  }
  // Returning here or at the role check leaves m_initialized false and m_client unset, so the
  // provider stays inactive for its lifetime.
  if (m_tokenFile.empty()) {
    TAV_LOG_WARN(kTag, "Token file must be specified to use Pylon AssumeRole web identity creds provider.");
    return;
  }
  TAV_LOGSTREAM_DEBUG(kTag, "Resolved token_file from profile_config or environment variable to be " << m_tokenFile);
  if (m_roleLocus.empty()) {
    TAV_LOG_WARN(kTag, "RoleLocus must be specified to use Pylon AssumeRole web identity creds provider.");
    return;
  }
  TAV_LOGSTREAM_DEBUG(kTag, "Resolved role_locus from profile_config or environment variable to be " << m_roleLocus);
  if (!m_region.empty()) {
    TAV_LOGSTREAM_DEBUG(kTag, "Resolved region from profile_config or environment variable to be " << m_region);
  } else {
    m_region = "us-east-1";
  }
  if (!m_sessionName.empty()) {
    TAV_LOGSTREAM_DEBUG(kTag,
                        "Resolved session_name from profile_config or environment variable to be " << m_sessionName);
  } else {
    // Generated once per provider, so later renewals by this object use the same session name.
    m_sessionName = Utils::UUID::PseudoRandomUUID().ToString();
  }
  Client::ClientConfiguration configuration;
  configuration.scheme = Http::Scheme::HTTPS;
  configuration.region = m_region;
  configuration.retryStrategy = std::make_shared<Client::SpecifiedRetryableErrorsRetryStrategy>(
      std::vector<std::string>{"IDPCommunicationError", "InvalidIdentityToken"}, 3, 25);
  m_client.reset(new Internal::PylonCredentialsClient(configuration));
  // Set last, because Reload uses m_client without a null check and depends on this flag.
  m_initialized = true;
  TAV_LOG_INFO(kTag, "Creating Pylon AssumeRole with web identity creds provider.");
}

PylonAssumeRoleWebIdentityCredentialsProvider::~PylonAssumeRoleWebIdentityCredentialsProvider() = default;

TAVCredentials PylonAssumeRoleWebIdentityCredentialsProvider::GetTAVCredentials() {
  if (!m_initialized) return TAVCredentials();
  RefreshIfExpired();
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  return m_credentials;
}

// Credentials with 4999 ms left are renewed, while those with 5000 ms left are still served.
// Expired ones give a negative count and are renewed as well.
bool PylonAssumeRoleWebIdentityCredentialsProvider::ExpiresSoon() const {
  return (m_credentials.GetExpiration() - Clock::Now()).count() < kExpirationGraceMs;
}

void PylonAssumeRoleWebIdentityCredentialsProvider::RefreshIfExpired() {
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  if (!m_credentials.IsEmpty() && !ExpiresSoon()) return;
  guard.UpgradeToWriterLock();
  // Repeated because another thread may have renewed the credentials during the wait for the
  // writer lock.
  if (!m_credentials.IsEmpty() && !ExpiresSoon()) return;
  Reload();
}

void PylonAssumeRoleWebIdentityCredentialsProvider::Reload() {
  TAV_LOG_INFO(kTag, "Credentials have expired, attempting to renew from Pylon.");
  Utils::Internal::CloseOnExecIFStream in(m_tokenFile, std::ios_base::in);
  // The held credentials stay in place if the file cannot be opened, and the next call tries
  // again.
  if (!in.good()) {
    TAV_LOGSTREAM_ERROR(kTag, "Can't open token file: " << m_tokenFile);
    return;
  }
  // The file is read in full on each renewal, so a token replaced on disk is picked up without a
  // new provider.
  std::ostringstream content;
  content << in.rdbuf();
  m_token = content.str();
  // The values are matched by position, and all three are strings: swapping two of them would
  // still compile.
  Internal::PylonCredentialsClient::PylonAssumeRoleWithWebIdentityRequest request{m_sessionName, m_roleLocus, m_token};
  const auto result = m_client->GetAssumeRoleWithWebIdentityCredentials(request);
  TAV_LOGSTREAM_TRACE(kTag,
                      "Successfully retrieved credentials with TAV_ACCESS_KEY: " << result.creds.GetAccessKeyId());
  m_credentials = result.creds;
}

}  // namespace Auth
}  // namespace Tav
