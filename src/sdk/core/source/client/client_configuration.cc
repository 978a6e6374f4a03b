/*
 * Fills a client configuration from fixed defaults, environment variables, the profile and, when
 * allowed, the instance metadata service. The constructors share one path: starting values, then
 * the legacy parameters, which also look up profile and region, then a metadata query if the
 * region is still empty, then a fixed fallback region. Two of them go on to apply smart defaults,
 * using what the metadata step learned. The order matters, because later steps test whether
 * earlier ones left the region empty. The endpoint-discovery variant runs on top of a finished
 * base configuration.
 */
#include <tav/core/client/client_configuration.h>

#include <cstdlib>

#include <tav/core/config/defaults/client_configuration_defaults.h>
#include <tav/core/platform/environment.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

#include "neighbour_services.h"

namespace Tav {
namespace Client {

namespace {

const char kTag[] = "ClientConfiguration";
// The value is 10 * 1024 * 1024, that is 10 MiB.
const uint64_t kMaxMinCompressionSize = 10485760;

// Environment first, then the profile; an empty value counts as unset.
std::string EnvOrProfile(const char* envKey, const std::string& profileName, const char* profileKey) {
  std::string value = Environment::GetEnv(envKey);
  if (value.empty()) value = Neighbours::ProfileValue(profileName, profileKey);
  return value;
}

// The text's leading decimal number as atol reads it, kept in 32 bits.
int32_t ParseInt32(const std::string& text) {
  return static_cast<int32_t>(Utils::StringUtils::ConvertToInt32(text.c_str()));
}

// The starting values of every constructor, before the legacy parameters.
void SetStartingValues(ClientConfiguration& config, bool disableInstanceMetadata) {
  // Tracing starts as a no-op provider, so there is a provider object even when the user
  // configures none.
  config.telemetryProvider = trellis::components::tracing::NoopTelemetryProvider::CreateProvider();
  config.disableInstanceMetadata = disableInstanceMetadata;
}

// Asks the instance metadata service for the region when allowed and still needed. Answers whether
// a metadata client existed; `metadataRegion` receives what it said.
bool MetadataStep(ClientConfiguration& config, std::string& metadataRegion) {
  // The tests that need no network come first, so a known region or a disabled service costs no
  // metadata request.
  if (config.disableInstanceMetadata || !config.region.empty()) return false;
  if (Utils::StringUtils::ToLower(Environment::GetEnv("TAV_DROVER_METADATA_DISABLED").c_str()) == "true") return false;
  if (!Neighbours::HasMetadataClient()) return false;
  metadataRegion = Neighbours::MetadataRegion();
  // The answer may be empty. The function still returns true then, and the constructors supply the
  // fallback region.
  config.region = metadataRegion;
  return true;
}

}  // namespace

// Looks in the environment, then the profile, and returns the value in lower case. An unrecognised
// value is logged and replaced by the default, while an empty allowedValues list accepts anything.
std::string ClientConfiguration::LoadConfigFromEnvOrProfile(const std::string& envKey, const std::string& profileName,
                                                            const std::string& profileKey,
                                                            const std::vector<std::string>& allowedValues,
                                                            const std::string& defaultValue) {
  std::string value = Environment::GetEnv(envKey.c_str());
  if (value.empty()) value = Neighbours::ProfileValue(profileName, profileKey);
  // Lower-casing happens before the comparison, so only lower-case entries in allowedValues can
  // match. "Disable" becomes "disable" and matches that entry. The default is returned exactly as
  // given, not lower-cased.
  value = Utils::StringUtils::ToLower(value.c_str());
  if (value.empty()) return defaultValue;
  if (allowedValues.empty()) return value;
  for (const std::string& allowed : allowedValues) {
    if (value == allowed) return value;
  }
  std::string expected = "[";
  for (const std::string& allowed : allowedValues) expected += allowed + ";";
  expected += "]";
  TAV_LOGSTREAM_WARN(kTag, "Unrecognised value for " << envKey << ": " << value << ". Using default instead: "
                                                     << defaultValue << ". Expected empty or one of: " << expected);
  return defaultValue;
}

void setLegacyClientConfigurationParameters(ClientConfiguration& clientConfig) {
  clientConfig.scheme = Http::Scheme::HTTPS;
  clientConfig.useDualStack = false;
  clientConfig.useFIPS = false;
  clientConfig.maxConnections = 25;
  clientConfig.totalTransferTimeoutMs = 0;
  clientConfig.requestTimeoutMs = 3000;
  clientConfig.connectTimeoutMs = 1000;
  clientConfig.tcpKeepAlive = true;
  clientConfig.keepAliveIntervalMs = 30000;
  clientConfig.lowSpeedBytesPerSecond = 1;
  clientConfig.proxyScheme = Http::Scheme::HTTP;
  clientConfig.proxyPort = 0;
  clientConfig.executor = std::make_shared<Utils::Threading::DefaultExecutor>();
  clientConfig.verifyTlsPeer = true;
  clientConfig.uploadRateLimiter = nullptr;
  clientConfig.downloadRateLimiter = nullptr;
  clientConfig.transferLibrary = TransferLibType::DEFAULT_CLIENT;
  clientConfig.redirectPolicy = RedirectPolicy::DEFAULT;
  clientConfig.suppressExpectHeader = false;
  clientConfig.correctClockSkew = true;
  clientConfig.applyHostPrefix = true;
  // Must be set before the lookups below, which read their profile values through this name.
  clientConfig.profileName = Neighbours::ActiveProfileName();

  const std::string compression = ClientConfiguration::LoadConfigFromEnvOrProfile(
      "USE_REQUEST_COMPRESSION", clientConfig.profileName, "use_request_compression",
      {"ENABLE", "DISABLE", "enable", "disable"}, "ENABLE");
  // Lower-cased again because the default comes back as "ENABLE" while a configured value comes
  // back in lower case.
  if (Utils::StringUtils::ToLower(compression.c_str()) == "disable") {
    clientConfig.compressionSettings.compressionMode = CompressionMode::DISABLE;
    TAV_LOG_DEBUG(kTag, "Request Compression disabled");
  } else {
    clientConfig.compressionSettings.compressionMode = CompressionMode::ENABLE;
    TAV_LOG_DEBUG(kTag, "Request Compression enabled");
  }

  const std::string minSize = EnvOrProfile("REQUEST_MIN_COMPRESSION_SIZE_BYTES", clientConfig.profileName,
                                           "request_min_compression_size_bytes");
  if (!minSize.empty()) {
    // Widening through int64_t keeps the sign until the last cast, so "-1" becomes
    // 18446744073709551615. The single upper-bound test below therefore reports negative sizes
    // too.
    clientConfig.compressionSettings.minCompressionSizeBytes =
        static_cast<uint64_t>(static_cast<int64_t>(ParseInt32(minSize)));
    if (clientConfig.compressionSettings.minCompressionSizeBytes > kMaxMinCompressionSize) {
      TAV_LOGSTREAM_ERROR(kTag, "ClientConfiguration for MinReqCompression is unsupported, received: "
                                    << clientConfig.compressionSettings.minCompressionSizeBytes);
    }
  }
  TAV_LOGSTREAM_DEBUG(kTag, "ClientConfiguration will use MinReqCompression: "
                                << clientConfig.compressionSettings.minCompressionSizeBytes);
  TAV_LOGSTREAM_DEBUG(kTag, "ClientConfiguration will use SDK Auto Resolved profile: ["
                                << clientConfig.profileName << "] if not specified by users.");

  // TAV_DEFAULT_REGION wins over TAV_REGION, and both win over the profile.
  std::string region = Environment::GetEnv("TAV_DEFAULT_REGION");
  if (region.empty()) region = Environment::GetEnv("TAV_REGION");
  if (region.empty()) region = Neighbours::ProfileValue(Neighbours::ActiveProfileName(), "region");
  clientConfig.region = region;
  if (region.empty()) {
    // The metadata endpoint matters only when the region is still unknown. It has to be set here,
    // before the constructors run MetadataStep.
    const std::string endpoint = Environment::GetEnv("TAV_DROVER_METADATA_SERVICE_ENDPOINT");
    if (!endpoint.empty()) Neighbours::SetMetadataEndpoint(endpoint);
  }
}

void setConfigFromEnvOrProfile(ClientConfiguration& config) {
  const std::string value = ClientConfiguration::LoadConfigFromEnvOrProfile(
      "drover_metadata_v1_disabled", config.profileName, "TAV_DROVER_METADATA_V1_DISABLED", {"true", "false"}, "false");
  // Only ever switches the flag on; any other result leaves the present value alone.
  if (value == "true") config.disableInstanceMetadataV1 = true;
}

// A non-empty argument decides the mode; otherwise the environment is read, then the active
// profile. An unknown or empty mode gives the default strategy.
std::shared_ptr<RetryStrategy> InitRetryStrategy(std::string retryMode) {
  std::string attemptsText = Environment::GetEnv("TAV_MAX_ATTEMPTS");
  if (attemptsText.empty()) attemptsText = Neighbours::ProfileValue(Neighbours::ActiveProfileName(), "max_attempts");
  int32_t attempts;
  // A literal "0" is told apart first, because text without a number also parses to 0. Thus "0"
  // gives 0 attempts, "5" gives 5, and unset or "abc" gives -1, which stands for "use the
  // strategy's default".
  if (attemptsText == "0") {
    attempts = 0;
  } else {
    attempts = ParseInt32(attemptsText);
    if (attempts == 0) {
      TAV_LOG_INFO(kTag, "Retry Strategy will use the default max attempts.");
      attempts = -1;
    }
  }
  if (retryMode.empty()) retryMode = Environment::GetEnv("TAV_RETRY_MODE");
  if (retryMode.empty()) retryMode = Neighbours::ProfileValue(Neighbours::ActiveProfileName(), "retry_mode");
  if (retryMode == "standard") {
    return attempts < 0 ? std::make_shared<StandardRetryStrategy>() : std::make_shared<StandardRetryStrategy>(attempts);
  }
  if (retryMode == "adaptive") {
    // Negative attempts are replaced by 3 here, whereas the standard strategy falls back to its
    // own default constructor.
    return std::make_shared<AdaptiveRetryStrategy>(attempts < 0 ? 3 : attempts);
  }
  return std::make_shared<DefaultRetryStrategy>(10, 25);
}

// A custom endpoint switches discovery off without consulting any setting. Otherwise it is on
// unless the setting is "false" in any letter case; an unrecognised value such as "0" falls back
// to "true" with a warning.
bool IsEndpointDiscoveryEnabled(const std::string& endpointOverride, const std::string& profileName) {
  if (!endpointOverride.empty()) return false;
  return ClientConfiguration::LoadConfigFromEnvOrProfile("TAV_ENABLE_ENDPOINT_DISCOVERY", profileName,
                                                         "TAV_ENABLE_ENDPOINT_DISCOVERY", {"true", "false"},
                                                         "true") != "false";
}

ClientConfiguration::ClientConfiguration() : ClientConfiguration(ClientConfigurationInitValues()) {}

ClientConfiguration::ClientConfiguration(const ClientConfigurationInitValues& configuration) {
  SetStartingValues(*this, configuration.skipInstanceMetadata);
  setLegacyClientConfigurationParameters(*this);
  retryStrategy = InitRetryStrategy();
  std::string metadataRegion;
  // The return value is dropped, as this constructor applies no smart defaults that would need it.
  MetadataStep(*this, metadataRegion);
  if (!region.empty()) return;
  region = "us-east-1";
  setConfigFromEnvOrProfile(*this);
}

ClientConfiguration::ClientConfiguration(const char* profile, bool skipInstanceMetadata) {
  SetStartingValues(*this, skipInstanceMetadata);
  setLegacyClientConfigurationParameters(*this);
  std::string metadataRegion;
  const bool metadataAsked = MetadataStep(*this, metadataRegion);
  // Must follow MetadataStep, which does nothing once a region is set.
  if (region.empty()) region = "us-east-1";
  // A null or unknown profile name skips this block and keeps the profile that the SDK resolved.
  if (profile != nullptr && Neighbours::HasProfile(profile)) {
    profileName = profile;
    TAV_LOGSTREAM_DEBUG(kTag, "Use user specified profile: [" << profileName << "] for ClientConfiguration.");
    const std::string profileRegion = Neighbours::ProfileValue(profileName, "region");
    // The named profile's region overrides whatever was found before: with TAV_REGION set to
    // eu-west-1 and us-west-2 in the profile, the result is us-west-2.
    if (!profileRegion.empty()) region = profileRegion;
    // Receives both whether metadata was asked and what it answered, because an empty region alone
    // could mean either "not asked" or "no answer".
    Config::Defaults::SetSmartDefaultsConfigurationParameters(
        *this, Neighbours::ProfileValue(profileName, "defaults_mode"), metadataAsked, metadataRegion);
    return;
  }
  if (!retryStrategy) retryStrategy = InitRetryStrategy();
  TAV_LOGSTREAM_WARN(kTag, "User specified profile: [" << (profile ? profile : "")
                                                       << "] is not found, will use the SDK resolved one.");
  setConfigFromEnvOrProfile(*this);
}

// The unnamed bool only selects this overload; its value has no effect. A null defaultMode is
// passed on as an empty string.
ClientConfiguration::ClientConfiguration(bool, const char* defaultMode, bool skipInstanceMetadata) {
  SetStartingValues(*this, skipInstanceMetadata);
  setLegacyClientConfigurationParameters(*this);
  std::string metadataRegion;
  const bool metadataAsked = MetadataStep(*this, metadataRegion);
  if (region.empty()) region = "us-east-1";
  Config::Defaults::SetSmartDefaultsConfigurationParameters(*this, defaultMode ? defaultMode : "", metadataAsked,
                                                            metadataRegion);
  setConfigFromEnvOrProfile(*this);
}

// The base is fully built first, since SetDiscovery reads the endpoint override and the profile
// name it settled on.
GenericClientConfiguration<true>::GenericClientConfiguration()
    : ClientConfiguration(),
      applyHostPrefix(ClientConfiguration::applyHostPrefix),
      endpointDiscovery(ClientConfiguration::endpointDiscovery) {
  SetDiscovery();
}

GenericClientConfiguration<true>::GenericClientConfiguration(const ClientConfigurationInitValues& initValues)
    : ClientConfiguration(initValues),
      applyHostPrefix(ClientConfiguration::applyHostPrefix),
      endpointDiscovery(ClientConfiguration::endpointDiscovery) {
  SetDiscovery();
}

GenericClientConfiguration<true>::GenericClientConfiguration(const char* profile, bool skipInstanceMetadata)
    : ClientConfiguration(profile, skipInstanceMetadata),
      applyHostPrefix(ClientConfiguration::applyHostPrefix),
      endpointDiscovery(ClientConfiguration::endpointDiscovery) {
  SetDiscovery();
}

GenericClientConfiguration<true>::GenericClientConfiguration(bool useSmartDefaults, const char* defaultMode,
                                                             bool skipInstanceMetadata)
    : ClientConfiguration(useSmartDefaults, defaultMode, skipInstanceMetadata),
      applyHostPrefix(ClientConfiguration::applyHostPrefix),
      endpointDiscovery(ClientConfiguration::endpointDiscovery) {
  SetDiscovery();
}

// Converting from a plain configuration works out both discovery settings afresh, so the values
// held in config for them are replaced.
GenericClientConfiguration<true>::GenericClientConfiguration(const ClientConfiguration& config)
    : ClientConfiguration(config),
      applyHostPrefix(ClientConfiguration::applyHostPrefix),
      endpointDiscovery(ClientConfiguration::endpointDiscovery) {
  SetDiscovery();
}

GenericClientConfiguration<true>::GenericClientConfiguration(const GenericClientConfiguration& other)
    : ClientConfiguration(other),
      applyHostPrefix(ClientConfiguration::applyHostPrefix),
      endpointDiscovery(ClientConfiguration::endpointDiscovery) {
  // Both settings are taken from other instead of being recomputed by SetDiscovery, so changes a
  // caller made after construction survive the copy.
  applyHostPrefix = other.applyHostPrefix;
  endpointDiscovery = other.endpointDiscovery;
}

GenericClientConfiguration<true>& GenericClientConfiguration<true>::operator=(const GenericClientConfiguration& other) {
  if (this != &other) ClientConfiguration::operator=(other);
  return *this;
}

// Call only after the base is set up. Host prefixes are turned off here, although the legacy
// parameters switched them on.
void GenericClientConfiguration<true>::SetDiscovery() {
  endpointDiscovery = IsEndpointDiscoveryEnabled(endpointOverride, profileName);
  applyHostPrefix = false;
}

}  // namespace Client

}  // namespace Tav
