/*
 * Supplies credentials from environment variables, from a shared credentials file, or from the
 * output of a configured command. The environment source reads afresh on each call, while the
 * other two cache what they loaded behind a reader/writer lock. Their GetTAVCredentials first runs
 * RefreshIfExpired, then copies the cached value out under a reader lock. The file source reloads
 * by elapsed time, the process source when its credentials are empty or expired. Failures give
 * empty credentials, which a caller must check for.
 */
#include <tav/core/auth/tav_credentials_provider.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/platform/environment.h>
#include <tav/core/platform/file_system.h>
#include <tav/core/platform/os_version_info.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Auth {

using Utils::Threading::ReaderLockGuard;

namespace {
const char ENVIRONMENT_TAG[] = "EnvironmentTAVCredentialsProvider";
const char PROFILE_TAG[] = "ProfileConfigFileTAVCredentialsProvider";

// A non-empty environment value is used as the full path, unchanged. Otherwise the home directory
// and PROFILE_DIRECTORY are joined with no separator between them, so one of the two must supply
// it.
std::string FileInProfileDirectory(const char* envVar, const char* fileName) {
  const std::string fromEnv = Environment::GetEnv(envVar);
  if (!fromEnv.empty()) return fromEnv;
  return FileSystem::GetHomeDirectory() + PROFILE_DIRECTORY + "/" + fileName;
}
}  // namespace

std::string GetConfigProfileFilename() { return FileInProfileDirectory(TAV_CONFIG_FILE, DEFAULT_CONFIG_FILE); }

// TAV_PROFILE_DEFAULT_ENV_VAR wins over TAV_PROFILE_ENV_VAR when both are set; a variable set to
// an empty string counts as unset.
std::string GetConfigProfileName() {
  const std::string defaultProfile = Environment::GetEnv(TAV_PROFILE_DEFAULT_ENV_VAR);
  if (!defaultProfile.empty()) return defaultProfile;
  const std::string profile = Environment::GetEnv(TAV_PROFILE_ENV_VAR);
  if (!profile.empty()) return profile;
  return "default";
}

// The comparison is strict: with a frequency of 1000 ms, a load made exactly 1000 ms ago is still
// fresh and one made 1001 ms ago is not.
bool TAVCredentialsProvider::IsTimeToRefresh(int64_t reloadFrequencyMs) {
  return Clock::NowMillis() - m_lastLoadedMs.load() > reloadFrequencyMs;
}

// Only stamps the load time. Overrides that refresh by time must call it, or IsTimeToRefresh would
// keep answering true.
void TAVCredentialsProvider::Reload() { m_lastLoadedMs.store(Clock::NowMillis()); }

TAVCredentials EnvironmentTAVCredentialsProvider::GetTAVCredentials() {
  TAVCredentials credentials;
  const std::string accessKey = Environment::GetEnv(ACCESS_KEY_ENV_VAR);
  // Without an access key the other two variables are not looked at. A key without a secret is
  // still returned half filled, and the provider chain rejects such a result.
  if (accessKey.empty()) return credentials;
  credentials.SetAccessKeyId(accessKey);
  TAV_LOGSTREAM_DEBUG(ENVIRONMENT_TAG, "Found credential in environment with access key id " << accessKey);
  const std::string secretKey = Environment::GetEnv(SECRET_KEY_ENV_VAR);
  if (!secretKey.empty()) {
    credentials.SetSecretKey(secretKey);
    TAV_LOG_DEBUG(ENVIRONMENT_TAG, "Found secret key");
  }
  const std::string sessionToken = Environment::GetEnv(SESSION_TOKEN_ENV_VAR);
  if (!sessionToken.empty()) {
    credentials.SetSessionToken(sessionToken);
    TAV_LOG_DEBUG(ENVIRONMENT_TAG, "Found sessionToken");
  }
  return credentials;
}

// ---- Shared credentials file ---------------------------------------------------------------------

std::string ProfileConfigFileTAVCredentialsProvider::GetCredentialsProfileFilename() {
  return FileInProfileDirectory(TAV_CREDENTIALS_FILE, DEFAULT_CREDENTIALS_FILE);
}

// Cuts the file name at its last slash, so "/home/u/dir/file" gives "/home/u/dir". A bare file
// name gives an empty string.
std::string ProfileConfigFileTAVCredentialsProvider::GetProfileDirectory() {
  const std::string fileName = GetCredentialsProfileFilename();
  const size_t slash = fileName.rfind('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash);
}

ProfileConfigFileTAVCredentialsProvider::ProfileConfigFileTAVCredentialsProvider(int64_t refreshRateMs)
    : ProfileConfigFileTAVCredentialsProvider(GetConfigProfileName().c_str(), refreshRateMs) {}

ProfileConfigFileTAVCredentialsProvider::ProfileConfigFileTAVCredentialsProvider(const char* profile,
                                                                                 int64_t refreshRateMs)
    : m_profileToUse(profile),
      m_credentialsFileLoader(GetCredentialsProfileFilename(), false),
      m_loadFrequencyMs(refreshRateMs) {
  TAV_LOGSTREAM_INFO(PROFILE_TAG, "Setting provider to read credentials from "
                                      << GetCredentialsProfileFilename() << " for credentials file"
                                      << " and " << GetConfigProfileFilename() << " for the config file "
                                      << ", for use with profile " << m_profileToUse);
}

void ProfileConfigFileTAVCredentialsProvider::RefreshIfExpired() {
  ReaderLockGuard guard(m_reloadLock);
  if (!IsTimeToRefresh(m_loadFrequencyMs)) return;
  guard.UpgradeToWriterLock();
  // Another thread may have reloaded while this one waited for the writer lock, so the test is
  // repeated to avoid reading the file twice.
  if (!IsTimeToRefresh(m_loadFrequencyMs)) return;
  Reload();
}

// Runs under the writer lock taken in RefreshIfExpired. The time is stamped whatever Load found,
// so a missing file is tried again only after the next interval.
void ProfileConfigFileTAVCredentialsProvider::Reload() {
  m_credentialsFileLoader.Load();
  TAVCredentialsProvider::Reload();
}

TAVCredentials ProfileConfigFileTAVCredentialsProvider::GetTAVCredentials() {
  RefreshIfExpired();
  ReaderLockGuard guard(m_reloadLock);
  const auto& profiles = m_credentialsFileLoader.GetProfiles();
  auto it = profiles.find(m_profileToUse);
  // An unknown profile gives empty credentials rather than an error.
  return it == profiles.end() ? TAVCredentials() : it->second.GetCredentials();
}

// ---- Credential process --------------------------------------------------------------------------

ProcessCredentialsProvider::ProcessCredentialsProvider() : ProcessCredentialsProvider(GetConfigProfileName()) {}

ProcessCredentialsProvider::ProcessCredentialsProvider(const std::string& profile) : m_profileToUse(profile) {
  TAV_LOGSTREAM_INFO(PROCESS_LOG_TAG, "Setting process credentials provider to read config from " << m_profileToUse);
}

void ProcessCredentialsProvider::RefreshIfExpired() {
  ReaderLockGuard guard(m_reloadLock);
  if (!m_credentials.IsExpiredOrEmpty()) return;
  guard.UpgradeToWriterLock();
  // Checked again under the writer lock, so that threads which waited together do not each start
  // the command.
  if (!m_credentials.IsExpiredOrEmpty()) return;
  Reload();
}

// Needs the writer lock held by the caller. It does not stamp a load time, since this provider
// refreshes by expiry. With no command configured, m_credentials stays as it was.
void ProcessCredentialsProvider::Reload() {
  const Config::Profile profile = Config::GetCachedConfigProfile(m_profileToUse);
  const std::string& command = profile.GetCredentialProcess();
  if (command.empty()) {
    TAV_LOGSTREAM_INFO(PROCESS_LOG_TAG, "Failed to find credential process's profile: " << m_profileToUse);
    return;
  }
  m_credentials = GetCredentialsFromProcess(command);
}

TAVCredentials ProcessCredentialsProvider::GetTAVCredentials() {
  RefreshIfExpired();
  ReaderLockGuard guard(m_reloadLock);
  return m_credentials;
}

TAVCredentials GetCredentialsFromProcess(const std::string& process) {
  // Standard error is merged into the captured text, so the command must print nothing but the
  // JSON document on either stream, or parsing fails.
  const std::string command = process + " 2>&1";
  const std::string output = Utils::StringUtils::Trim(OSVersionInfo::GetSysCommandOutput(command.c_str()).c_str());
  Utils::Json::JsonValue document(output);
  if (!document.WasParseSuccessful()) {
    // The output may hold the secret key: only its size is told.
    TAV_LOGSTREAM_ERROR(PROFILE_TAG, "Failed to load credential from running: " << command << " Error: [output of "
                                                                                << output.size() << " bytes withheld]");
    return TAVCredentials();
  }
  const Utils::Json::JsonView view = document.View();
  const bool hasVersion = view.IsObject() && view.ValueExists("Version");
  // Only version 1 is accepted; the missing-field test comes first, so GetInteger is not asked for
  // an absent value.
  if (!hasVersion || view.GetInteger("Version") != 1) {
    TAV_LOGSTREAM_ERROR(PROFILE_TAG, "Encountered an unsupported process credentials payload version:"
                                         << (hasVersion ? std::to_string(view.GetInteger("Version")) : std::string()));
    return TAVCredentials();
  }
  // Absent fields are left at their defaults. Without "Expiration" the credentials therefore keep
  // the never-expiring time set by the default constructor.
  TAVCredentials credentials;
  if (view.ValueExists("AccessKeyId")) credentials.SetAccessKeyId(view.GetString("AccessKeyId"));
  if (view.ValueExists("SecretAccessKey")) credentials.SetSecretKey(view.GetString("SecretAccessKey"));
  if (view.ValueExists("SessionToken")) credentials.SetSessionToken(view.GetString("SessionToken"));
  std::string expiration;
  if (view.ValueExists("Expiration")) {
    expiration = view.GetString("Expiration");
    const Utils::DateTime date(Utils::StringUtils::Trim(expiration.c_str()), Utils::DateFormat::ISO_8601);
    if (date.WasParseSuccessful()) {
      credentials.SetExpiration(date);
    } else {
      TAV_LOG_ERROR(PROFILE_TAG,
                    "Failed to parse credential's expiration value as an ISO 8601 Date. Credentials will be marked "
                    "expired.");
      // IsExpired compares with <=, so an expiry of now already counts as expired and the provider
      // will run the command again instead of keeping these credentials for good.
      credentials.SetExpiration(Clock::Now());
    }
  }
  TAV_LOGSTREAM_DEBUG(PROFILE_TAG, "Successfully pulled credentials from process credential with AccessKey: "
                                       << credentials.GetAccessKeyId() << ", Expiration:" << expiration);
  return credentials;
}

}  // namespace Auth
}  // namespace Tav
