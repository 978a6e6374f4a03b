/*
 * Asks its providers in order until one returns both an access key and a secret, remembers that
 * provider to ask it first next time, and returns empty credentials when none does.
 */
#include <tav/core/auth/tav_credentials_provider_chain.h>

namespace Tav {
namespace Auth {

namespace {
bool Usable(const TAVCredentials& credentials) {
  return !credentials.GetAccessKeyId().empty() && !credentials.GetSecretKey().empty();
}
}  // namespace

TAVCredentials TAVCredentialsProviderChain::GetTAVCredentials() {
  Utils::Threading::ReaderLockGuard guard(m_cachedProviderLock);
  if (m_cachedProvider) {
    TAVCredentials credentials = m_cachedProvider->GetTAVCredentials();
    if (Usable(credentials)) return credentials;
  }
  // Also reached when the remembered provider stops giving usable credentials; the scan restarts
  // at the front.
  guard.UpgradeToWriterLock();
  for (const auto& provider : m_providerChain) {
    if (!provider) continue;
    TAVCredentials credentials = provider->GetTAVCredentials();
    if (Usable(credentials)) {
      m_cachedProvider = provider;
      return credentials;
    }
  }
  return TAVCredentials();
}

}  // namespace Auth
}  // namespace Tav
