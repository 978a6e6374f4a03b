/*
 * Chooses a named set of client defaults and writes it into a configuration. The name comes from
 * the caller, the environment or the active profile, in that order, and is reduced to one of five
 * fixed names before a matching setter runs. The name "auto" is settled by comparing the region
 * the code runs in with the region the client is configured for, so the client's region must be
 * set before this is called.
 */
#include <tav/core/config/defaults/client_configuration_defaults.h>

#include <tav/core/platform/environment.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

#include "../../client/neighbour_services.h"

namespace Tav {
namespace Config {
namespace Defaults {

namespace {
const char kTag[] = "ClientConfigurationDefaults";
}

void SetSmartDefaultsConfigurationParameters(Client::ClientConfiguration& clientConfig, const std::string& defaultMode,
                                             bool hasInstanceMetadataRegion,
                                             const std::string& instanceMetadataRegion) {
  // The profile value is read up front, but it counts only when both the argument and the
  // environment variable are empty.
  const std::string fromFile =
      Client::Neighbours::ProfileValue(Client::Neighbours::ActiveProfileName(), "defaults_mode");
  const std::string mode =
      ResolveDefaultModeName(clientConfig, defaultMode, fromFile, hasInstanceMetadataRegion, instanceMetadataRegion);
  if (mode == "standard") {
    SetStandardClientConfiguration(clientConfig);
  } else if (mode == "in-region") {
    SetInRegionClientConfiguration(clientConfig);
  } else if (mode == "cross-region") {
    SetCrossRegionClientConfiguration(clientConfig);
  } else if (mode == "mobile") {
    SetMobileClientConfiguration(clientConfig);
  } else {
    SetLegacyClientConfiguration(clientConfig);
  }
}

// Names are compared in lower case, so "Standard" selects "standard". An empty name gives "legacy"
// silently, while an unknown one gives "legacy" with a warning.
std::string ResolveDefaultModeName(const Client::ClientConfiguration& clientConfig, std::string defaultMode,
                                   const std::string& defaultModeFromConfigFile, bool hasInstanceMetadataRegion,
                                   std::string instanceMetadataRegion) {
  if (defaultMode.empty()) {
    defaultMode = Environment::GetEnv("TAV_DEFAULTS_MODE");
    if (defaultMode.empty()) defaultMode = defaultModeFromConfigFile;
  }
  const std::string lower = Utils::StringUtils::ToLower(defaultMode.c_str());
  if (lower == "auto") {
    // The metadata service is asked only if the caller supplied no region, the lookup is not
    // disabled and a client exists. The environment is tested first, so disabling it also avoids
    // the calls that follow.
    if (!hasInstanceMetadataRegion &&
        Utils::StringUtils::ToLower(Environment::GetEnv("TAV_DROVER_METADATA_DISABLED").c_str()) != "true" &&
        Client::Neighbours::HasMetadataClient()) {
      instanceMetadataRegion = Client::Neighbours::MetadataRegion();
    }
    return ResolveAutoClientConfiguration(clientConfig, instanceMetadataRegion);
  }
  if (lower.empty()) return "legacy";
  if (lower == "legacy" || lower == "standard" || lower == "in-region" || lower == "cross-region" ||
      lower == "mobile") {
    return lower;
  }
  TAV_LOGSTREAM_WARN(kTag, "User specified client configuration: ["
                               << lower << "] is not found, will use the SDK default legacy one.");
  return "legacy";
}

// Replaces only the retry strategy; the connect timeout keeps the value it already had.
void SetLegacyClientConfiguration(Client::ClientConfiguration& clientConfig) {
  clientConfig.retryStrategy = Client::InitRetryStrategy("default");
}

void SetStandardClientConfiguration(Client::ClientConfiguration& clientConfig) {
  clientConfig.connectTimeoutMs = 3100;
  clientConfig.retryStrategy = Client::InitRetryStrategy("standard");
}

// Has the shortest connect timeout of the modes, 1.1 seconds against 3.1 for standard and
// cross-region.
void SetInRegionClientConfiguration(Client::ClientConfiguration& clientConfig) {
  clientConfig.connectTimeoutMs = 1100;
  clientConfig.retryStrategy = Client::InitRetryStrategy("standard");
}

void SetCrossRegionClientConfiguration(Client::ClientConfiguration& clientConfig) {
  clientConfig.connectTimeoutMs = 3100;
  clientConfig.retryStrategy = Client::InitRetryStrategy("standard");
}

void SetMobileClientConfiguration(Client::ClientConfiguration& clientConfig) {
  clientConfig.connectTimeoutMs = 30000;
  clientConfig.retryStrategy = Client::InitRetryStrategy("standard");
}

// The region variables are read only when TAV_EXECUTION_ENV is set; otherwise, or if both are
// empty, the metadata region is used. A current region "a" with a client region "a" gives
// "in-region", and with "b" it gives "cross-region". If either side is unknown the answer is
// "standard".
const char* ResolveAutoClientConfiguration(const Client::ClientConfiguration& clientConfig,
                                           const std::string& instanceMetadataRegion) {
  if (isMobile()) return "mobile";
  std::string current;
  if (!Environment::GetEnv("TAV_EXECUTION_ENV").empty()) {
    current = Environment::GetEnv("TAV_REGION");
    if (current.empty()) current = Environment::GetEnv("TAV_DEFAULT_REGION");
  }
  if (current.empty()) current = instanceMetadataRegion;
  if (!current.empty() && !clientConfig.region.empty()) {
    return current == clientConfig.region ? "in-region" : "cross-region";
  }
  return "standard";
}

// As this is constantly false, "auto" does not resolve to "mobile"; that mode has to be named
// explicitly.
bool isMobile() { return false; }

}  // namespace Defaults
}  // namespace Config
}  // namespace Tav
