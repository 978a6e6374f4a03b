#include "neighbour_services.h"

#include <tav/core/endpoint/tav_partitions.h>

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

// No signer provider object exists until the credentials layer provides the provider classes.
TAVAuthSigner* FindSigner(const Auth::TAVAuthSignerProvider&, const std::string&) { return nullptr; }

}  // namespace Neighbours
}  // namespace Client
}  // namespace Tav
