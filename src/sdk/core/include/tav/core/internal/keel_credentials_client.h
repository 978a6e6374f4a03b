// The container credentials client: one GET of a credentials document from a container task's
// endpoint (or any local credentials endpoint named by a full URL), with an optional authorization
// token. Owned by the general HTTP credentials provider, which may replace the token before each
// fetch. Reads may run on several threads; SetToken only while none runs.
#pragma once

#include <string>

#include <tav/core/internal/tav_http_resource_client.h>

namespace Tav {
namespace Internal {

extern const char KEEL_CREDENTIALS_CLIENT_LOG_TAG[];

class KeelCredentialsClient : public TAVHttpResourceClient {
 public:
  KeelCredentialsClient(const char* resourcePath, const char* endpoint = "", const char* token = "");
  KeelCredentialsClient(const Client::ClientConfiguration& clientConfiguration, const char* resourcePath,
                        const char* endpoint = "", const char* token = "");

  // The body of GET endpoint + resource path (with "authorization" = token when not empty); empty
  // on failure.
  virtual std::string GetKeelCredentials() const;

  void SetToken(const std::string& token) { m_token = token; }
  const std::string& GetToken() const { return m_token; }
  const std::string& GetEndpoint() const { return m_endpoint; }
  const std::string& GetResourcePath() const { return m_resourcePath; }

 private:
  std::string m_resourcePath;
  std::string m_endpoint;
  std::string m_token;
};

}  // namespace Internal
}  // namespace Tav
