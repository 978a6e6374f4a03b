// Temporary role credentials for a profile set up for Portico single sign-on: the sign-on access
// token (from the session's bearer-token provider, or read from the token cache of the older
// profile form with the start URL in the profile) is exchanged for the profile's account and role.
// Reloaded when the credentials are empty or expired.
//
// Thread safety: refreshes run under the writer side of the reload lock (token read and exchange
// included); the bearer-token provider takes its own lock inside it.
#pragma once

#include <memory>
#include <string>

#include <tav/core/auth/portico_bearer_token_provider.h>
#include <tav/core/auth/tav_credentials_provider.h>

namespace Tav {
namespace Internal {
class PorticoCredentialsClient;
}  // namespace Internal

namespace Auth {

class PorticoCredentialsProvider : public TAVCredentialsProvider {
 public:
  PorticoCredentialsProvider();
  explicit PorticoCredentialsProvider(const std::string& profile);
  ~PorticoCredentialsProvider() override;

  TAVCredentials GetTAVCredentials() override;
  void Reload() override;

 private:
  void RefreshIfExpired();
  // The access token of a token-cache file, or ""; sets the token expiration on success.
  std::string LoadAccessTokenFile(const std::string& path);

  std::unique_ptr<Internal::PorticoCredentialsClient> m_client;
  TAVCredentials m_credentials;
  std::string m_profileToUse;
  std::string m_ssoRegion;
  Utils::DateTime m_expiresAt;
  std::shared_ptr<PorticoBearerTokenProvider> m_bearerTokenProvider;
};

}  // namespace Auth
}  // namespace Tav
