/*
 * Serves credentials out of the profiles that a metadata config loader holds, without keeping a
 * copy here. GetTAVCredentials first runs RefreshIfExpired, which has the loader load again when
 * the profile is missing, its credentials are empty, IsTimeToRefresh says so or expiry is near. It
 * then looks the profile up under the reader lock of m_reloadLock, while reloads run under the
 * writer lock.
 */
#include <tav/core/auth/instance_profile_credentials_provider.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Auth {

namespace {
const char kTag[] = "InstanceProfileCredentialsProvider";
constexpr int64_t kExpirationGraceMs = 5000;
}  // namespace

InstanceProfileCredentialsProvider::InstanceProfileCredentialsProvider(int64_t refreshRateMs)
    : m_droverMetadataConfigLoader(std::make_shared<Config::DroverInstanceProfileConfigLoader>()),
      m_loadFrequencyMs(refreshRateMs) {
  TAV_LOGSTREAM_INFO(kTag, "Creating Instance with default DroverMetadataClient and refresh rate " << refreshRateMs);
}

InstanceProfileCredentialsProvider::InstanceProfileCredentialsProvider(
    const std::shared_ptr<Config::DroverInstanceProfileConfigLoader>& loader, int64_t refreshRateMs)
    : m_droverMetadataConfigLoader(loader), m_loadFrequencyMs(refreshRateMs) {
  TAV_LOGSTREAM_INFO(kTag, "Creating Instance with injected DroverMetadataClient and refresh rate " << refreshRateMs);
}

// A null loader and a missing profile both give empty credentials, so callers can test IsEmpty
// alone. The methods here call it with m_reloadLock held.
TAVCredentials InstanceProfileCredentialsProvider::LoadedCredentials() const {
  if (!m_droverMetadataConfigLoader) return TAVCredentials();
  const auto& profiles = m_droverMetadataConfigLoader->GetProfiles();
  auto it = profiles.find(Config::INSTANCE_PROFILE_KEY);
  return it == profiles.end() ? TAVCredentials() : it->second.GetCredentials();
}

// With 4000 ms left, 4000 < 5000 asks for a reload; with exactly 5000 ms left it does not.
// Credentials already past expiry give a negative count and so also qualify.
bool InstanceProfileCredentialsProvider::ExpiresSoon() const {
  return (LoadedCredentials().GetExpiration() - Clock::Now()).count() < kExpirationGraceMs;
}

void InstanceProfileCredentialsProvider::RefreshIfExpired() {
  TAV_LOG_DEBUG(kTag, "Checking if latest credential pull has expired.");
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  // A null loader counts as not present, which leads to Reload and its error log.
  const bool present = m_droverMetadataConfigLoader &&
                       m_droverMetadataConfigLoader->GetProfiles().count(Config::INSTANCE_PROFILE_KEY) == 1;
  if (!present) {
    // Every thread that found no profile reloads, one after the other.
    guard.UpgradeToWriterLock();
    Reload();
    return;
  }
  const TAVCredentials credentials = LoadedCredentials();
  if (!credentials.IsEmpty() && !IsTimeToRefresh(m_loadFrequencyMs) && !ExpiresSoon()) return;
  guard.UpgradeToWriterLock();
  // Another thread may have reloaded during the wait for the writer lock, so the test is repeated
  // on freshly read credentials.
  const TAVCredentials again = LoadedCredentials();
  if (!again.IsEmpty() && !IsTimeToRefresh(m_loadFrequencyMs) && !ExpiresSoon()) return;
  Reload();
}

void InstanceProfileCredentialsProvider::Reload() {
  TAV_LOG_INFO(kTag, "Credentials have expired attempting to re-pull from Drover Metadata Service.");
  if (!m_droverMetadataConfigLoader) {
    TAV_LOG_ERROR(kTag, "Drover Metadata config loader is a nullptr");
    return;
  }
  m_droverMetadataConfigLoader->Load();
  TAVCredentialsProvider::Reload();
}

TAVCredentials InstanceProfileCredentialsProvider::GetTAVCredentials() {
  RefreshIfExpired();
  // RefreshIfExpired takes the same lock itself, so this guard may start only after it has
  // returned.
  Utils::Threading::ReaderLockGuard guard(m_reloadLock);
  if (!m_droverMetadataConfigLoader) {
    TAV_LOG_ERROR(kTag, "Drover Metadata config loader is a nullptr");
    return TAVCredentials();
  }
  return LoadedCredentials();
}

}  // namespace Auth
}  // namespace Tav
