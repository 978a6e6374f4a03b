/*
 * Loads credentials and region from the instance metadata service and stores them as a single
 * profile under INSTANCE_PROFILE_KEY. Expired credentials or a reported service error leave the
 * stored profile as it was and start a waiting period, during which loads return at once without a
 * call.
 */
#include <tav/core/config/drover_instance_profile_config_loader.h>

#include <random>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/internal/drover_metadata_client.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Config {

namespace {
const char kTag[] = "Tav::Config::DroverInstanceProfileConfigLoader";
}  // namespace

// Without a client from the caller the shared one is set up and used. LoadInternal tests the
// pointer again before using it.
DroverInstanceProfileConfigLoader::DroverInstanceProfileConfigLoader(
    const std::shared_ptr<Internal::DroverMetadataClient>& client)
    : m_droverMetadataClient(client), m_credentialsValidUntilMillis(0) {
  if (!m_droverMetadataClient) {
    Internal::InitDroverMetadataClient();
    m_droverMetadataClient = Internal::GetDroverMetadataClient();
  }
}

// Picks a random wait of 5 to 10 minutes in milliseconds, so that instances failing together do
// not all retry at the same moment.
int64_t DroverInstanceProfileConfigLoader::calculateRetryTime() const {
  std::random_device device("/dev/urandom");
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<int64_t> distribution(300000, 600000);
  return distribution(engine);
}

bool DroverInstanceProfileConfigLoader::LoadInternal() {
  const int64_t now = Auth::Clock::NowMillis();
  if (now < m_credentialsValidUntilMillis) {
    TAV_LOGSTREAM_ERROR(kTag, "Skipping Beacon call until " << m_credentialsValidUntilMillis);
    return true;
  }
  // Setting this to the current time leaves no waiting period, so after a success or a plain
  // failure the next load asks the service again. Only the two refusals below move it into the
  // future.
  m_credentialsValidUntilMillis = now;
  if (!m_droverMetadataClient) {
    TAV_LOG_FATAL(kTag, "DroverMetadataClient is a nullptr!");
    return false;
  }
  const std::string document = m_droverMetadataClient->GetDefaultCredentialsSecurely();
  if (document.empty()) return false;
  const Utils::Json::JsonValue json(document);
  if (!json.WasParseSuccessful()) {
    TAV_LOG_ERROR(kTag, "Failed to parse output from DroverMetadataService.");
    return false;
  }
  const Utils::Json::JsonView view = json.View();
  const Utils::DateTime expiration(view.GetString("Expiration"), Utils::DateFormat::ISO_8601);
  // An expiration that cannot be parsed does not block the update. With a clock at 1000000 and a
  // wait of 400000, calls are skipped until 1400000. The result is true although nothing was
  // updated.
  if (expiration.WasParseSuccessful() && expiration < Auth::Clock::Now()) {
    TAV_LOG_ERROR(kTag, "Expiration Time of Credentials in the past, refusing to update credentials");
    m_credentialsValidUntilMillis = Auth::Clock::NowMillis() + calculateRetryTime();
    return true;
  }
  if (view.GetString("Code") == "InternalServiceException") {
    TAV_LOG_ERROR(kTag, "Beacon call failed, refusing to update credentials");
    m_credentialsValidUntilMillis = Auth::Clock::NowMillis() + calculateRetryTime();
    return true;
  }
  const std::string accessKey = view.GetString("AccessKeyId");
  TAV_LOGSTREAM_INFO(kTag, "Successfully pulled credentials from metadata service with access key " << accessKey);
  const std::string secretKey = view.GetString("SecretAccessKey");
  const std::string token = view.GetString("Token");
  const std::string region = m_droverMetadataClient->GetCurrentRegion();
  Profile profile;
  profile.SetCredentials(Auth::TAVCredentials(accessKey, secretKey, token));
  profile.SetRegion(region);
  profile.SetName(INSTANCE_PROFILE_KEY);
  // The entry is replaced only after every value has been fetched, so an early return leaves the
  // previous profile whole.
  m_profiles[INSTANCE_PROFILE_KEY] = profile;
  return true;
}

}  // namespace Config
}  // namespace Tav
