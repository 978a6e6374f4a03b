// Credentials of the role attached to the Drover instance the process runs on, read through an
// instance-metadata profile loader. Reloaded when the load frequency has passed, when less than
// 5000 ms remain before expiry, or when there are none; nothing is fetched at construction.
// Thread safety: as every caching provider (reader hold, upgrade, second test, reload).
#pragma once

#include <cstdint>
#include <memory>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/config/drover_instance_profile_config_loader.h>

namespace Tav {
namespace Auth {

class InstanceProfileCredentialsProvider : public TAVCredentialsProvider {
 public:
  // A loader over the process-wide instance-metadata client.
  explicit InstanceProfileCredentialsProvider(int64_t refreshRateMs = 300000);
  InstanceProfileCredentialsProvider(const std::shared_ptr<Config::DroverInstanceProfileConfigLoader>& loader,
                                     int64_t refreshRateMs = 300000);

  TAVCredentials GetTAVCredentials() override;
  void Reload() override;

 private:
  void RefreshIfExpired();
  // Less than 5000 ms before the expiration of the loader's credentials (or past it).
  bool ExpiresSoon() const;
  TAVCredentials LoadedCredentials() const;

  std::shared_ptr<Config::DroverInstanceProfileConfigLoader> m_droverMetadataConfigLoader;
  int64_t m_loadFrequencyMs;
};

}  // namespace Auth
}  // namespace Tav
