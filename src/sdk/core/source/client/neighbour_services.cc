#include "neighbour_services.h"

#include <tav/core/endpoint/tav_partitions.h>
#include <tav/core/internal/drover_metadata_client.h>

#include <tav/core/auth/signer/tav_auth_signer_provider.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>

namespace Tav {
namespace Client {
namespace Neighbours {

std::string ActiveProfileName() { return Auth::GetConfigProfileName(); }

std::string ProfileValue(const std::string& profileName, const std::string& key) {
  return Config::GetCachedConfigValue(profileName, key);
}

bool HasProfile(const std::string& profileName) { return Config::HasCachedConfigProfile(profileName); }

bool HasMetadataClient() { return Internal::GetDroverMetadataClient() != nullptr; }

std::string MetadataRegion() {
  const std::shared_ptr<Internal::DroverMetadataClient> client = Internal::GetDroverMetadataClient();
  return client ? client->GetCurrentRegion() : std::string();
}

void SetMetadataEndpoint(const std::string& endpoint) {
  if (const std::shared_ptr<Internal::DroverMetadataClient> client = Internal::GetDroverMetadataClient()) {
    client->SetEndpoint(endpoint);
  }
}

bool IsServiceHost(const std::string& host) { return Endpoint::IsPartitionHost(host); }

// The provider holds its signers for its whole life, so the raw pointer stays valid as long as it.
TAVAuthSigner* FindSigner(const Auth::TAVAuthSignerProvider& provider, const std::string& name) {
  return provider.GetSigner(name).get();
}

}  // namespace Neighbours
}  // namespace Client
}  // namespace Tav
