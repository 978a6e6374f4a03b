// The profile loader over instance metadata: builds the single profile "InstanceProfile" from the
// credentials and region the instance-metadata service returns. After an answer whose credentials
// are already expired, or a "InternalServiceException" code, it keeps what it had and asks again
// no sooner than a random 5 to 10 minutes later.
//
// No lock of its own: its owner serialises Load and reads of GetProfiles.
#pragma once

#include <cstdint>
#include <memory>

#include <tav/core/config/tav_profile_config_loader.h>

namespace Tav {
namespace Internal {
class DroverMetadataClient;
}  // namespace Internal

namespace Config {

constexpr char INSTANCE_PROFILE_KEY[] = "InstanceProfile";

class DroverInstanceProfileConfigLoader : public TAVProfileConfigLoader {
 public:
  // A null client means the process-wide instance-metadata client (created when missing).
  explicit DroverInstanceProfileConfigLoader(const std::shared_ptr<Internal::DroverMetadataClient>& client = nullptr);

  // A uniformly drawn back-off of 300000 to 600000 ms.
  int64_t calculateRetryTime() const;

 protected:
  bool LoadInternal() override;

 private:
  std::shared_ptr<Internal::DroverMetadataClient> m_droverMetadataClient;
  int64_t m_credentialsValidUntilMillis;
};

}  // namespace Config
}  // namespace Tav
