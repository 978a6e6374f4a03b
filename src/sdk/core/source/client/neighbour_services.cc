#include "neighbour_services.h"

#include <tav/core/endpoint/tav_partitions.h>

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

// The instance metadata client joins here when the HTTP layer provides it; until then none exists.
bool HasMetadataClient() { return false; }
std::string MetadataRegion() { return std::string(); }
void SetMetadataEndpoint(const std::string&) {}

bool IsServiceHost(const std::string& host) { return Endpoint::IsPartitionHost(host); }

// The provider keeps its signers for its own life, so the raw pointer stays valid while the client
// holds the provider.
TAVAuthSigner* FindSigner(const Auth::TAVAuthSignerProvider& provider, const std::string& name) {
  return provider.GetSigner(name).get();
}

}  // namespace Neighbours
}  // namespace Client
}  // namespace Tav
