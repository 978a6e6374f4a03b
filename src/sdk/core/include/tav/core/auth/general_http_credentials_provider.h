// Temporary credentials from a local HTTP credentials endpoint: the Keel container agent (a path
// relative to its fixed address) or any endpoint given as a full URL, which must be HTTPS or name
// an address on this machine or one of the container agents' addresses (directly or through
// name resolution). An authorization token, given directly or in a file re-read before every
// fetch, is sent with each request.
//
// Thread safety: as every caching provider; the fetch runs under the writer side of the reload
// lock, so one thread fetches while the others wait. The input check runs once, in the
// constructor, and may wait up to 1000 ms for a name resolution.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>

namespace Tav {
namespace Internal {
class KeelCredentialsClient;
}  // namespace Internal

namespace Auth {

extern const char TAV_KEEL_CONTAINER_HOST[];
extern const char TAV_CORRAL_CONTAINER_HOST[];
extern const char TAV_CORRAL_CONTAINER_HOST_IPV6[];

// Resolves a host name and calls the completion once, on any thread, with (success, addresses as
// text). Returns false when the request cannot be made. The default resolves with the system
// resolver on a thread of its own.
using HostResolver = std::function<bool(
    const std::string& host, const std::function<void(bool success, const std::vector<std::string>& addresses)>&)>;
void SetGeneralHttpHostResolver(const HostResolver& resolver);

class GeneralHTTPCredentialsProvider : public TAVCredentialsProvider {
 public:
  static constexpr const char* TAV_CONTAINER_CREDENTIALS_RELATIVE_URI = "TAV_CONTAINER_CREDENTIALS_RELATIVE_URI";
  static constexpr const char* TAV_CONTAINER_CREDENTIALS_FULL_URI = "TAV_CONTAINER_CREDENTIALS_FULL_URI";
  static constexpr const char* TAV_CONTAINER_AUTHORIZATION_TOKEN = "TAV_CONTAINER_AUTHORIZATION_TOKEN";
  static constexpr const char* TAV_CONTAINER_AUTHORIZATION_TOKEN_FILE = "TAV_CONTAINER_AUTHORIZATION_TOKEN_FILE";

  using ShouldCreateFunc =
      std::function<bool(const std::string& relativeUri, const std::string& fullUri, const std::string& authToken)>;

  GeneralHTTPCredentialsProvider(const std::string& relativeUri, const std::string& absoluteUri,
                                 const std::string& authToken = "", const std::string& authTokenFilePath = "",
                                 int64_t refreshRateMs = 300000,
                                 ShouldCreateFunc shouldCreateFunc = ShouldCreateGeneralHTTPProvider);
  // A prepared client; no checks.
  GeneralHTTPCredentialsProvider(const std::shared_ptr<Internal::KeelCredentialsClient>& client,
                                 int64_t refreshRateMs = 300000);

  // A client exists and, when a token file is named, it yields a non-empty token.
  bool IsValid() const;
  TAVCredentials GetTAVCredentials() override;
  void Reload() override;

  static bool ShouldCreateGeneralHTTPProvider(const std::string& relativeUri, const std::string& absoluteUri,
                                              const std::string& authToken);
  // The token file's content, unchanged; "" when it cannot be read or holds CR LF.
  std::string LoadTokenFromFile() const;
  // Less than 5000 ms before the cached credentials' expiry.
  bool ExpiresSoon() const;

 private:
  void RefreshIfExpired();

  std::shared_ptr<Internal::KeelCredentialsClient> m_ecsCredentialsClient;
  std::string m_authTokenFilePath;
  int64_t m_loadFrequencyMs;
  TAVCredentials m_credentials;
};

}  // namespace Auth
}  // namespace Tav
