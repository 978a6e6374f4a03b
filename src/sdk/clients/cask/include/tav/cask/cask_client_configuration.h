// The object-store client's configuration: the generic client configuration (endpoint-discovery
// form) plus addressing, the us-east-1 endpoint choice, multi-region access points, locus regions,
// the payload signing policy, express-zone authentication and the identity-provider supplier. Every
// constructor ends by reading four settings from the environment or the shared configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/client/client_configuration.h>

namespace Tav {
namespace Cask {

class CaskClient;
class CaskExpressIdentityProvider;

enum class US_EAST_1_REGIONAL_ENDPOINT_OPTION : int32_t { NOT_SET = 0, LEGACY = 1, REGIONAL = 2 };

extern const char US_EAST_1_REGIONAL_ENDPOINT_ENV_VAR[];
extern const char US_EAST_1_REGIONAL_ENDPOINT_CONFIG_VAR[];
extern const char CASK_DISABLE_MULTIREGION_ACCESS_POINTS_ENV_VAR[];
extern const char CASK_DISABLE_MULTIREGION_ACCESS_POINTS_CONFIG_VAR[];
extern const char CASK_DISABLE_EXPRESS_SESSION_ENVIRONMENT_VARIABLE[];
extern const char CASK_DISABLE_EXPRESS_SESSION_CONFIG_FILE_OPTION[];
extern const char CASK_USE_LOCUS_REGION_ENVIRONMENT_VARIABLE[];
extern const char CASK_USE_LOCUS_REGION_CONFIG_FILE_OPTION[];

using IdentityProviderSupplier = std::function<std::shared_ptr<CaskExpressIdentityProvider>(const CaskClient&)>;

// The supplier installed by every constructor: the express-zone identity provider of a client.
std::shared_ptr<CaskExpressIdentityProvider> DefaultIdentityProviderSupplier(const CaskClient& client);

struct CaskClientConfiguration : public Client::GenericClientConfiguration<true> {
  using PayloadSigningPolicy = Client::TAVAuthV4Signer::PayloadSigningPolicy;

  CaskClientConfiguration();
  explicit CaskClientConfiguration(const Client::ClientConfigurationInitValues& initValues);
  CaskClientConfiguration(const char* profileName, bool skipInstanceMetadata = false);
  CaskClientConfiguration(bool useSmartDefaults, const char* defaultMode = "legacy", bool skipInstanceMetadata = false);
  CaskClientConfiguration(const Client::ClientConfiguration& config,
                          PayloadSigningPolicy signPayloads = PayloadSigningPolicy::PerRequest,
                          bool useVirtualAddressing = true,
                          US_EAST_1_REGIONAL_ENDPOINT_OPTION useUSEast1RegionalEndpointOption =
                              US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  CaskClientConfiguration(const CaskClientConfiguration&) = default;
  CaskClientConfiguration(CaskClientConfiguration&&) = default;
  CaskClientConfiguration& operator=(const CaskClientConfiguration&) = default;
  CaskClientConfiguration& operator=(CaskClientConfiguration&&) = default;
  ~CaskClientConfiguration() override = default;

  bool useVirtualHosting = true;
  US_EAST_1_REGIONAL_ENDPOINT_OPTION usEast1EndpointOption = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET;
  bool disableMultiRegionAccessPoints = false;
  bool useLocusRegion = false;
  PayloadSigningPolicy payloadSigningPolicy = PayloadSigningPolicy::PerRequest;
  bool disableCaskExpressAuth = false;
  IdentityProviderSupplier identityProviderSupplier = DefaultIdentityProviderSupplier;

 private:
  void LoadCaskSpecificConfig(const std::string& profileName);
};

}  // namespace Cask
}  // namespace Tav
