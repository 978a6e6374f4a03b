/*
 * Completes the generic client configuration with the object store's own options. Each constructor
 * lets the generic base initialize first and then runs one loader, which looks up each option by
 * an environment variable name and a profile key. An endpoint option given by the caller wins over
 * the lookup, and the three switches can only be turned on by it. The file also supplies a
 * function that makes the default identity provider for a client.
 */
#include <tav/cask/cask_client_configuration.h>

#include <tav/cask/cask_express_identity_provider.h>

#include <string>
#include <vector>

namespace Tav {
namespace Cask {

// The names come in pairs, environment variable first and profile key second; the loader passes
// both halves of a pair to one lookup.
const char US_EAST_1_REGIONAL_ENDPOINT_ENV_VAR[] = "TAV_CASK_US_EAST_1_REGIONAL_ENDPOINT";
const char US_EAST_1_REGIONAL_ENDPOINT_CONFIG_VAR[] = "cask_us_east_1_regional_endpoint";
const char CASK_DISABLE_MULTIREGION_ACCESS_POINTS_ENV_VAR[] = "TAV_CASK_DISABLE_MULTIREGION_ACCESS_POINTS";
const char CASK_DISABLE_MULTIREGION_ACCESS_POINTS_CONFIG_VAR[] = "cask_disable_multiregion_access_points";
const char CASK_DISABLE_EXPRESS_SESSION_ENVIRONMENT_VARIABLE[] = "TAV_CASK_DISABLE_CASK_EXPRESS_AUTH";
const char CASK_DISABLE_EXPRESS_SESSION_CONFIG_FILE_OPTION[] = "cask_disable_cask_express_auth";
const char CASK_USE_LOCUS_REGION_ENVIRONMENT_VARIABLE[] = "TAV_CASK_USE_LOCUS_REGION";
const char CASK_USE_LOCUS_REGION_CONFIG_FILE_OPTION[] = "cask_use_locus_region";

CaskClientConfiguration::CaskClientConfiguration() { LoadCaskSpecificConfig(profileName); }

CaskClientConfiguration::CaskClientConfiguration(const Client::ClientConfigurationInitValues& initValues)
    : GenericClientConfiguration<true>(initValues) {
  LoadCaskSpecificConfig(profileName);
}

// Looks up the profile named by the caller instead of profileName. The null test is needed because
// building a std::string from a null pointer is undefined.
CaskClientConfiguration::CaskClientConfiguration(const char* profile, bool skipInstanceMetadata)
    : GenericClientConfiguration<true>(profile, skipInstanceMetadata) {
  LoadCaskSpecificConfig(profile == nullptr ? std::string() : std::string(profile));
}

CaskClientConfiguration::CaskClientConfiguration(bool useSmartDefaults, const char* defaultMode,
                                                 bool skipInstanceMetadata)
    : GenericClientConfiguration<true>(useSmartDefaults, defaultMode, skipInstanceMetadata) {
  LoadCaskSpecificConfig(profileName);
}

// The three arguments are stored before the loader runs, so it sees the caller's endpoint option:
// LEGACY stays LEGACY even if the environment says "regional", while NOT_SET is looked up.
CaskClientConfiguration::CaskClientConfiguration(const Client::ClientConfiguration& config,
                                                 PayloadSigningPolicy signPayloads, bool useVirtualAddressing,
                                                 US_EAST_1_REGIONAL_ENDPOINT_OPTION useUSEast1RegionalEndpointOption)
    : GenericClientConfiguration<true>(config),
      useVirtualHosting(useVirtualAddressing),
      usEast1EndpointOption(useUSEast1RegionalEndpointOption),
      payloadSigningPolicy(signPayloads) {
  LoadCaskSpecificConfig(profileName);
}

void CaskClientConfiguration::LoadCaskSpecificConfig(const std::string& profile) {
  const std::vector<std::string> trueFalse = {"true", "false"};
  if (usEast1EndpointOption == US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET) {
    const std::string option = ClientConfiguration::LoadConfigFromEnvOrProfile(
        US_EAST_1_REGIONAL_ENDPOINT_ENV_VAR, profile, US_EAST_1_REGIONAL_ENDPOINT_CONFIG_VAR, {"legacy", "regional"},
        "regional");
    // Only "legacy" gives LEGACY; everything else, the default "regional" included, gives
    // REGIONAL. After the loader the option is therefore no longer NOT_SET.
    usEast1EndpointOption =
        option == "legacy" ? US_EAST_1_REGIONAL_ENDPOINT_OPTION::LEGACY : US_EAST_1_REGIONAL_ENDPOINT_OPTION::REGIONAL;
  }
  // This switch and the two below are assigned only when the lookup yields "true". A "false",
  // found or defaulted, leaves the member at the value it already had.
  if (ClientConfiguration::LoadConfigFromEnvOrProfile(CASK_DISABLE_MULTIREGION_ACCESS_POINTS_ENV_VAR, profile,
                                                      CASK_DISABLE_MULTIREGION_ACCESS_POINTS_CONFIG_VAR, trueFalse,
                                                      "false") == "true") {
    disableMultiRegionAccessPoints = true;
  }
  if (ClientConfiguration::LoadConfigFromEnvOrProfile(CASK_DISABLE_EXPRESS_SESSION_ENVIRONMENT_VARIABLE, profile,
                                                      CASK_DISABLE_EXPRESS_SESSION_CONFIG_FILE_OPTION, trueFalse,
                                                      "false") == "true") {
    disableCaskExpressAuth = true;
  }
  if (ClientConfiguration::LoadConfigFromEnvOrProfile(CASK_USE_LOCUS_REGION_ENVIRONMENT_VARIABLE, profile,
                                                      CASK_USE_LOCUS_REGION_CONFIG_FILE_OPTION, trueFalse,
                                                      "false") == "true") {
    useLocusRegion = true;
  }
}

// Each call makes a new provider that refers to `client` without owning it, so the provider must
// not be used after that client is gone.
std::shared_ptr<CaskExpressIdentityProvider> DefaultIdentityProviderSupplier(const CaskClient& client) {
  // The client may still be under construction: the provider only keeps the reference.
  return std::make_shared<DefaultCaskExpressIdentityProvider>(client);
}

}  // namespace Cask
}  // namespace Tav
