// The sign-on client of the Portico services: role credentials for a sign-on access token (GET of
// the portal's role-credentials resource, token in "x-crv-portico_bearer_token") and the refresh
// of an access token (POST of a JSON token request to the OIDC token resource). Unsigned, retried
// by the resource client; every failure ends in an empty result. Holds no state that changes after
// construction.
#pragma once

#include <cstdint>
#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/internal/tav_http_resource_client.h>

namespace Tav {
namespace Internal {

// Host prefixes of the sign-on portal and of the OIDC service (each followed by the region).
extern const char PORTICO_PORTAL_HOST_PREFIX[];
extern const char PORTICO_OIDC_HOST_PREFIX[];

class PorticoCredentialsClient : public TAVHttpResourceClient {
 public:
  struct PorticoGetRoleCredentialsRequest {
    std::string m_ssoAccountId;
    std::string m_ssoRoleName;
    std::string m_accessToken;
  };
  struct PorticoGetRoleCredentialsResult {
    Auth::TAVCredentials creds;
  };
  // An empty string means that the value is not given.
  struct PorticoCreateTokenRequest {
    std::string clientId;
    std::string clientSecret;
    std::string grantType;
    std::string refreshToken;
  };
  struct PorticoCreateTokenResult {
    std::string accessToken;
    int64_t expiresIn = 0;
    std::string idToken;
    std::string refreshToken;
    std::string tokenType;
  };

  explicit PorticoCredentialsClient(const Client::ClientConfiguration& clientConfiguration);

  PorticoGetRoleCredentialsResult GetPorticoCredentials(const PorticoGetRoleCredentialsRequest& request) const;
  PorticoCreateTokenResult CreateToken(const PorticoCreateTokenRequest& request) const;

  const std::string& GetRoleCredentialsEndpoint() const { return m_endpoint; }
  const std::string& GetTokenEndpoint() const { return m_oidcEndpoint; }

 private:
  std::string buildEndpoint(const Client::ClientConfiguration& clientConfiguration, const std::string& hostPrefix,
                            const std::string& path);

  std::string m_endpoint;
  std::string m_oidcEndpoint;
};

}  // namespace Internal
}  // namespace Tav
