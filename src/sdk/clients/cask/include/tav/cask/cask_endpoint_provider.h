// The object store's endpoint provider: its built-in parameters (the generic ones plus the
// addressing, global-endpoint, multi-region, locus-region and express-session switches of the
// configuration), its client-context parameters, and the provider over the built-in rule set.
#pragma once

#include <memory>
#include <string>

#include <tav/cask/cask_client_configuration.h>
#include <tav/cask/cask_endpoint_rules.h>
#include <tav/core/endpoint/endpoint_provider.h>

namespace Tav {
namespace Cask {
namespace Endpoint {

class CaskBuiltInParameters : public Tav::Endpoint::BuiltInParameters {
 public:
  using Tav::Endpoint::BuiltInParameters::SetFromClientConfiguration;
  ~CaskBuiltInParameters() override = default;
  // The generic parameters, then UseGlobalEndpoint (LEGACY only), UseLocusRegion,
  // DisableMultiRegionAccessPoints, ForcePathStyle (path-style only) and
  // DisableCaskExpressSessionAuth (only when switched off).
  virtual void SetFromClientConfiguration(const CaskClientConfiguration& config);
};

class CaskClientContextParameters : public Tav::Endpoint::ClientContextParameters {
 public:
  ~CaskClientContextParameters() override = default;
  void SetForcePathStyle(bool value) { SetBooleanParameter("ForcePathStyle", value); }
  const Tav::Endpoint::EndpointParameter& GetForcePathStyle() const { return GetParameter("ForcePathStyle"); }
  void SetDisableMultiRegionAccessPoints(bool value) { SetBooleanParameter("DisableMultiRegionAccessPoints", value); }
  const Tav::Endpoint::EndpointParameter& GetDisableMultiRegionAccessPoints() const {
    return GetParameter("DisableMultiRegionAccessPoints");
  }
  void SetUseLocusRegion(bool value) { SetBooleanParameter("UseLocusRegion", value); }
  const Tav::Endpoint::EndpointParameter& GetUseLocusRegion() const { return GetParameter("UseLocusRegion"); }
  void SetAccelerate(bool value) { SetBooleanParameter("Accelerate", value); }
  const Tav::Endpoint::EndpointParameter& GetAccelerate() const { return GetParameter("Accelerate"); }
  void SetDisableCaskExpressSessionAuth(bool value) { SetBooleanParameter("DisableCaskExpressSessionAuth", value); }
  const Tav::Endpoint::EndpointParameter& GetDisableCaskExpressSessionAuth() const {
    return GetParameter("DisableCaskExpressSessionAuth");
  }
};

using CaskEndpointProviderBase =
    Tav::Endpoint::EndpointProviderBase<CaskClientConfiguration, CaskBuiltInParameters, CaskClientContextParameters>;
using CaskDefaultEpProviderBase =
    Tav::Endpoint::DefaultEndpointProvider<CaskClientConfiguration, CaskBuiltInParameters, CaskClientContextParameters>;

class CaskEndpointProvider : public CaskDefaultEpProviderBase {
 public:
  CaskEndpointProvider()
      : CaskDefaultEpProviderBase(CaskEndpointRules::GetRulesBlob(), CaskEndpointRules::RulesBlobSize) {}
  ~CaskEndpointProvider() override = default;
};

}  // namespace Endpoint
}  // namespace Cask
}  // namespace Tav
