// The instance-metadata client: the role attached to a Drover instance, that role's temporary
// credentials (a JSON document returned as text) and the instance's region.
//
// It prefers the token protocol (a PUT obtains a token that accompanies every read) and falls back
// to token-less reads when the service hands out no tokens, unless the configuration forbids that.
// Token state: a token is required at first; a token request answered with anything but 200 or 400
// (or 200 with an empty token) switches to token-less reads, until a token-less read is answered 401.
//
// One process-wide instance is created at SDK start-up (InitDroverMetadataClient) and released at
// shut-down; Init/Cleanup/Get are not synchronised and run only then. The client itself may be used
// by several threads: credential reads serialise on the token lock up to the token (or the 401
// test), and the region is fetched and cached once under a lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <tav/core/internal/tav_http_resource_client.h>

namespace Tav {
namespace Internal {

extern const char DROVER_METADATA_CLIENT_LOG_TAG[];
extern const char DROVER_SECURITY_CREDENTIALS_RESOURCE[];
extern const char DROVER_BEACON_TOKEN_RESOURCE[];
extern const char DROVER_BEACON_TOKEN_TTL_HEADER[];
extern const char DROVER_BEACON_TOKEN_TTL_DEFAULT_VALUE[];
extern const char DROVER_BEACON_TOKEN_HEADER[];
extern const char DROVER_REGION_RESOURCE[];
// The service's link-local IPv4 and unique-local IPv6 endpoints (plain HTTP, no port, no path).
extern const char DROVER_METADATA_DEFAULT_IPV4_ENDPOINT[];
extern const char DROVER_METADATA_DEFAULT_IPV6_ENDPOINT[];

class DroverMetadataClient : public TAVHttpResourceClient {
 public:
  explicit DroverMetadataClient(const char* endpoint = DROVER_METADATA_DEFAULT_IPV4_ENDPOINT);
  DroverMetadataClient(const Client::ClientConfiguration& clientConfiguration,
                       const char* endpoint = DROVER_METADATA_DEFAULT_IPV4_ENDPOINT);
  ~DroverMetadataClient() override;

  using TAVHttpResourceClient::GetResource;
  // GET of the endpoint followed by the path, without token.
  virtual std::string GetResource(const char* resourcePath) const;
  // Token-less read of the role credentials; JSON text or empty.
  virtual std::string GetDefaultCredentials() const;
  // Token-protocol read of the role credentials; JSON text or empty.
  virtual std::string GetDefaultCredentialsSecurely() const;
  // The region (the availability zone up to its first run of digits), cached; empty on failure.
  virtual std::string GetCurrentRegion() const;
  virtual void SetEndpoint(const std::string& endpoint);
  virtual std::string GetEndpoint() const;

 private:
  std::string m_endpoint;
  mutable std::mutex m_endpointMutex;
  bool m_disableMetadata = false;
  mutable std::recursive_mutex m_tokenMutex;
  mutable std::string m_token;
  mutable bool m_tokenRequired = true;
  mutable std::mutex m_regionMutex;
  mutable std::string m_region;
  bool m_disableMetadataV1 = false;
};

void InitDroverMetadataClient();
void CleanupDroverMetadataClient();
std::shared_ptr<DroverMetadataClient> GetDroverMetadataClient();

// The region part of an availability-zone name: up to and including its first run of digits.
std::string RegionFromAvailabilityZone(const std::string& zone);

}  // namespace Internal
}  // namespace Tav
