// Defaults modes: named bundles of client defaults ("legacy", "standard", "in-region",
// "cross-region", "mobile", and "auto", which picks one from where the process runs). Each mode
// sets the connect time-out and the retry strategy of a configuration and nothing else. Mode names
// are matched after ASCII lower-casing; an unknown name logs a warning and gives "legacy".
// The functions change only the configuration passed to them.
#pragma once

#include <string>

#include <tav/core/client/client_configuration.h>

namespace Tav {
namespace Config {
namespace Defaults {

// Resolves `defaultMode` and applies it to `clientConfig`.
void SetSmartDefaultsConfigurationParameters(Client::ClientConfiguration& clientConfig, const std::string& defaultMode,
                                             bool hasInstanceMetadataRegion, const std::string& instanceMetadataRegion);
// The mode to apply: `defaultMode`, else "TAV_DEFAULTS_MODE", else the configuration file's mode.
std::string ResolveDefaultModeName(const Client::ClientConfiguration& clientConfig, std::string defaultMode,
                                   const std::string& defaultModeFromConfigFile, bool hasInstanceMetadataRegion,
                                   std::string instanceMetadataRegion);
void SetLegacyClientConfiguration(Client::ClientConfiguration& clientConfig);
void SetStandardClientConfiguration(Client::ClientConfiguration& clientConfig);
void SetInRegionClientConfiguration(Client::ClientConfiguration& clientConfig);
void SetCrossRegionClientConfiguration(Client::ClientConfiguration& clientConfig);
void SetMobileClientConfiguration(Client::ClientConfiguration& clientConfig);
// "in-region", "cross-region" or "standard".
const char* ResolveAutoClientConfiguration(const Client::ClientConfiguration& clientConfig,
                                           const std::string& instanceMetadataRegion);
bool isMobile();

}  // namespace Defaults
}  // namespace Config
}  // namespace Tav
