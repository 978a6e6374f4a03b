/*
 * Fetches credentials with a single GET to an endpoint and path fixed at construction, leaving
 * transport and retries to the base class. Null constructor arguments are stored as empty strings.
 */
#include <tav/core/internal/keel_credentials_client.h>

namespace Tav {
namespace Internal {

const char KEEL_CREDENTIALS_CLIENT_LOG_TAG[] = "KeelCredentialsClient";

KeelCredentialsClient::KeelCredentialsClient(const char* resourcePath, const char* endpoint, const char* token)
    : TAVHttpResourceClient(KEEL_CREDENTIALS_CLIENT_LOG_TAG),
      m_resourcePath(resourcePath == nullptr ? "" : resourcePath),
      m_endpoint(endpoint == nullptr ? "" : endpoint),
      m_token(token == nullptr ? "" : token) {}

KeelCredentialsClient::KeelCredentialsClient(const Client::ClientConfiguration& clientConfiguration,
                                             const char* resourcePath, const char* endpoint, const char* token)
    : TAVHttpResourceClient(clientConfiguration, KEEL_CREDENTIALS_CLIENT_LOG_TAG),
      m_resourcePath(resourcePath == nullptr ? "" : resourcePath),
      m_endpoint(endpoint == nullptr ? "" : endpoint),
      m_token(token == nullptr ? "" : token) {}

std::string KeelCredentialsClient::GetKeelCredentials() const {
  // An empty token is passed as null because the base class adds the Authorization header for any
  // non-null pointer, even one to an empty string.
  return GetResource(m_endpoint.c_str(), m_resourcePath.c_str(), m_token.empty() ? nullptr : m_token.c_str());
}

}  // namespace Internal
}  // namespace Tav
