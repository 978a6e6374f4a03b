// Temporary credentials for a role assumed with a web-identity token kept in a file. The role, the
// token file, the region and the session name come from the environment and, where incomplete,
// from the active profile; the token file is read again and exchanged whenever the credentials are
// empty or expire within 5000 ms.
//
// Thread safety: construction must finish before the provider is shared; afterwards refreshes run
// under the writer side of the reload lock (the token read and the exchange included).
#pragma once

#include <memory>
#include <string>

#include <tav/core/auth/tav_credentials_provider.h>

namespace Tav {
namespace Internal {
class PylonCredentialsClient;
}  // namespace Internal

namespace Auth {

class PylonAssumeRoleWebIdentityCredentialsProvider : public TAVCredentialsProvider {
 public:
  PylonAssumeRoleWebIdentityCredentialsProvider();
  ~PylonAssumeRoleWebIdentityCredentialsProvider() override;

  // Empty credentials when the provider could not be set up.
  TAVCredentials GetTAVCredentials() override;
  void Reload() override;

  bool IsInitialized() const { return m_initialized; }
  const std::string& GetRoleLocus() const { return m_roleLocus; }
  const std::string& GetTokenFile() const { return m_tokenFile; }
  const std::string& GetSessionName() const { return m_sessionName; }
  // The region the token-service client was built for.
  const std::string& GetRegion() const { return m_region; }

 private:
  void RefreshIfExpired();
  bool ExpiresSoon() const;

  std::unique_ptr<Internal::PylonCredentialsClient> m_client;
  TAVCredentials m_credentials;
  std::string m_roleLocus;
  std::string m_tokenFile;
  std::string m_sessionName;
  std::string m_token;
  bool m_initialized = false;
  std::string m_region;
};

}  // namespace Auth
}  // namespace Tav
