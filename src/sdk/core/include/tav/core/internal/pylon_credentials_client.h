// The web-identity token client of the Pylon token service: one form-encoded
// AssumeRoleWithWebIdentity request, unsigned, retried by the resource client, read from the XML
// reply. Every failure ends in empty credentials (Warn "Get an empty credential from pylon" when
// the reply is empty). Holds no state that changes after construction.
#pragma once

#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/internal/tav_http_resource_client.h>

namespace Tav {
namespace Internal {

class PylonCredentialsClient : public TAVHttpResourceClient {
 public:
  struct PylonAssumeRoleWithWebIdentityRequest {
    std::string roleSessionName;
    std::string roleLocus;
    std::string webIdentityToken;
  };
  struct PylonAssumeRoleWithWebIdentityResult {
    Auth::TAVCredentials creds;
  };

  explicit PylonCredentialsClient(const Client::ClientConfiguration& clientConfiguration);

  PylonAssumeRoleWithWebIdentityResult GetAssumeRoleWithWebIdentityCredentials(
      const PylonAssumeRoleWithWebIdentityRequest& request) const;

  // "http://" or "https://", "pylon.", the region and the cloud's domain.
  const std::string& GetEndpoint() const { return m_endpoint; }

 private:
  std::string m_endpoint;
};

}  // namespace Internal
}  // namespace Tav
