/*
 * Fills the built-in endpoint parameters from the client configuration, generic settings first and
 * Cask ones after; three of the Cask flags are written only when their condition holds.
 */
#include <tav/cask/cask_endpoint_provider.h>

namespace Tav {
namespace Cask {
namespace Endpoint {

void CaskBuiltInParameters::SetFromClientConfiguration(const CaskClientConfiguration& config) {
  // The cast selects the generic overload; without it this call would pick this same function and
  // recurse.
  SetFromClientConfiguration(static_cast<const Client::GenericClientConfiguration<true>&>(config));
  if (config.usEast1EndpointOption == US_EAST_1_REGIONAL_ENDPOINT_OPTION::LEGACY) {
    SetBooleanParameter("UseGlobalEndpoint", true);
  }
  SetBooleanParameter("UseLocusRegion", config.useLocusRegion);
  SetBooleanParameter("DisableMultiRegionAccessPoints", config.disableMultiRegionAccessPoints);
  if (!config.useVirtualHosting) SetBooleanParameter("ForcePathStyle", true);
  if (config.disableCaskExpressAuth) SetBooleanParameter("DisableCaskExpressSessionAuth", true);
}

}  // namespace Endpoint
}  // namespace Cask
}  // namespace Tav
