#include "neighbour_services.h"

#include <tav/core/platform/environment.h>

namespace Tav {
namespace Client {
namespace Neighbours {

std::string ActiveProfileName() {
  std::string name = Environment::GetEnv("TAV_DEFAULT_PROFILE");
  if (name.empty()) name = Environment::GetEnv("TAV_PROFILE");
  return name.empty() ? std::string("default") : name;
}

// The shared-file cache and the instance metadata client join here when the credentials and HTTP
// layers provide them; until then no profile and no metadata client exist.
std::string ProfileValue(const std::string&, const std::string&) { return std::string(); }
bool HasProfile(const std::string&) { return false; }
bool HasMetadataClient() { return false; }
std::string MetadataRegion() { return std::string(); }
void SetMetadataEndpoint(const std::string&) {}

}  // namespace Neighbours
}  // namespace Client
}  // namespace Tav
