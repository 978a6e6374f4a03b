// The settings record of every service client: time-outs and limits, proxy and TLS options,
// region and endpoint override, retry strategy, executor, rate limiters, request compression, the
// user-agent override and the telemetry provider. The constructors fill every field from built-in
// defaults, then the environment, then the shared configuration file; two of them also apply a
// defaults mode. Nothing here reports a failure: a bad or missing value ends in its default, and
// only the log (tag "ClientConfiguration") says so.
//
// A configuration is a value: built on one thread, then shared read-only. Copies share the retry
// strategy (and its quota), the executor, the rate limiters and the telemetry provider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tav/core/client/request_compression.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/core/http/http_types.h>
#include <tav/core/telemetry/telemetry_provider.h>
#include <tav/core/utils/array.h>
#include <tav/core/utils/ratelimiter/rate_limiter_interface.h>
#include <tav/core/utils/threading/executor.h>

namespace Tav {
namespace Client {

enum class RedirectPolicy : int32_t { DEFAULT = 0, ALWAYS = 1, NEVER = 2 };

// Choice of transfer library: carried and copied; this system always uses its one library.
enum class TransferLibType : int32_t { DEFAULT_CLIENT = 0, CURL_CLIENT = 1 };

struct ClientConfigurationInitValues {
  bool skipInstanceMetadata = false;
};

struct ClientConfiguration {
  // Defaults, environment and the active profile; may ask the instance metadata service for the
  // region.
  ClientConfiguration();
  explicit ClientConfiguration(const ClientConfigurationInitValues& configuration);
  // Reads the named profile when the shared configuration file has it and applies its defaults mode.
  ClientConfiguration(const char* profileName, bool skipInstanceMetadata = false);
  // Applies the named defaults mode; the empty text looks the mode up. The first argument has no
  // effect. The driver passes (true, "legacy", true).
  ClientConfiguration(bool useSmartDefaults, const char* defaultMode = "legacy", bool skipInstanceMetadata = false);
  ClientConfiguration(const ClientConfiguration&) = default;
  ClientConfiguration& operator=(const ClientConfiguration&) = default;
  virtual ~ClientConfiguration() = default;

  // The value of a setting from the environment variable `envKey`, else key `profileKey` of the
  // profile, lower-cased; `defaultValue` when empty or (with a warning) outside `allowedValues`.
  static std::string LoadConfigFromEnvOrProfile(const std::string& envKey, const std::string& profileName,
                                                const std::string& profileKey,
                                                const std::vector<std::string>& allowedValues,
                                                const std::string& defaultValue);

  std::string userAgent;
  Http::Scheme scheme = Http::Scheme::HTTPS;
  std::string region;
  bool useDualStack = false;
  bool useFIPS = false;
  unsigned maxConnections = 25;
  int64_t totalTransferTimeoutMs = 0;
  int64_t requestTimeoutMs = 3000;
  int64_t connectTimeoutMs = 1000;
  bool tcpKeepAlive = true;
  uint64_t keepAliveIntervalMs = 30000;
  uint64_t lowSpeedBytesPerSecond = 1;
  // The bytes a transfer reads from its connection at a time (0: the transfer library's own size).
  uint64_t receiveBufferBytes = 0;
  std::shared_ptr<RetryStrategy> retryStrategy;
  std::string endpointOverride;
  bool useSystemProxy = false;
  Http::Scheme proxyScheme = Http::Scheme::HTTP;
  std::string proxyHost;
  unsigned proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  std::string proxyClientCertPath;
  std::string proxyClientCertType;
  std::string proxyClientKeyPath;
  std::string proxyClientKeyType;
  std::string proxyClientKeyPassphrase;
  Utils::Array<std::string> proxyBypassHosts;
  std::shared_ptr<Utils::Threading::Executor> executor;
  bool verifyTlsPeer = true;
  std::string caPath;
  std::string caFile;
  std::shared_ptr<Utils::RateLimits::RateLimiterInterface> uploadRateLimiter;
  std::shared_ptr<Utils::RateLimits::RateLimiterInterface> downloadRateLimiter;
  TransferLibType transferLibrary = TransferLibType::DEFAULT_CLIENT;
  RedirectPolicy redirectPolicy = RedirectPolicy::DEFAULT;
  bool suppressExpectHeader = false;
  bool correctClockSkew = true;
  bool applyHostPrefix = true;
  // Set only by the endpoint-discovery configuration class.
  std::optional<bool> endpointDiscovery;
  std::string profileName;
  RequestCompressionConfig compressionSettings;
  bool disableInstanceMetadata = false;
  Http::Version version = Http::Version::HTTP_VERSION_2TLS;
  bool disableInstanceMetadataV1 = false;
  std::shared_ptr<trellis::components::tracing::TelemetryProvider> telemetryProvider;
};

// Writes the built-in values, the active profile name, the compression settings and the region
// from the environment or profile.
void setLegacyClientConfigurationParameters(ClientConfiguration& clientConfig);
// Sets disableInstanceMetadataV1 from "drover_metadata_v1_disabled" or the profile key
// "TAV_DROVER_METADATA_V1_DISABLED"; only "true" sets it, nothing clears it.
void setConfigFromEnvOrProfile(ClientConfiguration& config);
// The strategy for a mode name ("standard", "adaptive", anything else: default); an empty name
// looks the mode up in the environment and the active profile.
std::shared_ptr<RetryStrategy> InitRetryStrategy(std::string retryMode = "");
// False with an endpoint override; otherwise true unless "TAV_ENABLE_ENDPOINT_DISCOVERY" says false.
bool IsEndpointDiscoveryEnabled(const std::string& endpointOverride, const std::string& profileName);

template <bool HasEndpointDiscovery>
struct GenericClientConfiguration;

// The configuration of clients without endpoint discovery.
template <>
struct GenericClientConfiguration<false> : public ClientConfiguration {
  GenericClientConfiguration() = default;
  explicit GenericClientConfiguration(const ClientConfigurationInitValues& initValues)
      : ClientConfiguration(initValues) {}
  GenericClientConfiguration(const char* profileName, bool skipInstanceMetadata = false)
      : ClientConfiguration(profileName, skipInstanceMetadata) {}
  GenericClientConfiguration(bool useSmartDefaults, const char* defaultMode = "legacy",
                             bool skipInstanceMetadata = false)
      : ClientConfiguration(useSmartDefaults, defaultMode, skipInstanceMetadata) {}
  GenericClientConfiguration(const ClientConfiguration& config) : ClientConfiguration(config) {}
};

// The configuration of clients with endpoint discovery: `applyHostPrefix` and `endpointDiscovery`
// name the fields of its own base; construction switches the host prefix off and sets discovery.
template <>
struct GenericClientConfiguration<true> : public ClientConfiguration {
  GenericClientConfiguration();
  explicit GenericClientConfiguration(const ClientConfigurationInitValues& initValues);
  GenericClientConfiguration(const char* profileName, bool skipInstanceMetadata = false);
  GenericClientConfiguration(bool useSmartDefaults, const char* defaultMode = "legacy",
                             bool skipInstanceMetadata = false);
  GenericClientConfiguration(const ClientConfiguration& config);
  GenericClientConfiguration(const GenericClientConfiguration& other);
  GenericClientConfiguration& operator=(const GenericClientConfiguration& other);

  bool& applyHostPrefix;
  std::optional<bool>& endpointDiscovery;

 private:
  void SetDiscovery();
};

}  // namespace Client

}  // namespace Tav
