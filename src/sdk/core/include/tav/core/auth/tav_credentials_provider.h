// Credentials providers: the abstract source of TAVCredentials and the sources that need no
// network: fixed, anonymous, environment, the shared credentials file and an external credential
// process; and the functions that locate the shared files and choose the active profile.
//
// Thread safety: GetTAVCredentials of every provider may be called from any thread at any time.
// Providers that cache credentials guard them with the inherited reload lock: a reader hold to
// test, an upgrade to the writer lock, a second test, then the reload under the writer lock.
// Nothing here throws; missing credentials are credentials whose key id or secret is empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/config/tav_profile_config_loader.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Auth {

constexpr char TAV_CONFIG_FILE[] = "TAV_CONFIG_FILE";
constexpr char TAV_CREDENTIALS_FILE[] = "TAV_SHARED_CREDENTIALS_FILE";
constexpr char PROFILE_DIRECTORY[] = ".tav";
constexpr char DEFAULT_CONFIG_FILE[] = "config";
constexpr char DEFAULT_CREDENTIALS_FILE[] = "credentials";
constexpr char TAV_PROFILE_DEFAULT_ENV_VAR[] = "TAV_DEFAULT_PROFILE";
constexpr char TAV_PROFILE_ENV_VAR[] = "TAV_PROFILE";
constexpr char PROCESS_LOG_TAG[] = "ProcessCredentialsProvider";

// "TAV_CONFIG_FILE" when set, else <home>/.tav/config.
std::string GetConfigProfileFilename();
// "TAV_DEFAULT_PROFILE" when non-empty, else "TAV_PROFILE" when non-empty, else "default".
std::string GetConfigProfileName();

class TAVCredentialsProvider {
 public:
  TAVCredentialsProvider() : m_lastLoadedMs(0) {}
  virtual ~TAVCredentialsProvider() = default;
  TAVCredentialsProvider(const TAVCredentialsProvider&) = delete;
  TAVCredentialsProvider& operator=(const TAVCredentialsProvider&) = delete;

  virtual TAVCredentials GetTAVCredentials() = 0;
  // True when more than reloadFrequencyMs have passed since the last load (always true before
  // the first one).
  virtual bool IsTimeToRefresh(int64_t reloadFrequencyMs);
  // Records the current instant as the last load.
  virtual void Reload();

 protected:
  Utils::Threading::ReaderWriterLock m_reloadLock;

 private:
  std::atomic<int64_t> m_lastLoadedMs;
};

// Fixed credentials, never expiring.
class SimpleTAVCredentialsProvider : public TAVCredentialsProvider {
 public:
  SimpleTAVCredentialsProvider(const std::string& accessKeyId, const std::string& secretKey,
                               const std::string& sessionToken = "")
      : m_credentials(accessKeyId, secretKey, sessionToken) {}
  explicit SimpleTAVCredentialsProvider(const TAVCredentials& credentials) : m_credentials(credentials) {}
  TAVCredentials GetTAVCredentials() override { return m_credentials; }

 private:
  const TAVCredentials m_credentials;
};

// Empty credentials on every call: requests go out unsigned.
class AnonymousTAVCredentialsProvider : public TAVCredentialsProvider {
 public:
  TAVCredentials GetTAVCredentials() override { return TAVCredentials(); }
};

// "TAV_ACCESS_KEY_ID", "TAV_SECRET_ACCESS_KEY", "TAV_SESSION_TOKEN", read on every call.
class EnvironmentTAVCredentialsProvider : public TAVCredentialsProvider {
 public:
  static constexpr const char* ACCESS_KEY_ENV_VAR = "TAV_ACCESS_KEY_ID";
  static constexpr const char* SECRET_KEY_ENV_VAR = "TAV_SECRET_ACCESS_KEY";
  static constexpr const char* SESSION_TOKEN_ENV_VAR = "TAV_SESSION_TOKEN";
  TAVCredentials GetTAVCredentials() override;
};

// The keys of one profile of the shared credentials file, re-read at most once per refresh rate.
class ProfileConfigFileTAVCredentialsProvider : public TAVCredentialsProvider {
 public:
  explicit ProfileConfigFileTAVCredentialsProvider(int64_t refreshRateMs = 300000);
  ProfileConfigFileTAVCredentialsProvider(const char* profile, int64_t refreshRateMs = 300000);

  TAVCredentials GetTAVCredentials() override;
  // Re-reads the file (whatever the outcome) and records the time.
  void Reload() override;

  // "TAV_SHARED_CREDENTIALS_FILE" when set, else <home>/.tav/credentials.
  static std::string GetCredentialsProfileFilename();
  // The credentials file's directory without trailing "/", or "" when the path has no "/".
  static std::string GetProfileDirectory();

 private:
  void RefreshIfExpired();

  std::string m_profileToUse;
  Config::TAVConfigFileProfileConfigLoader m_credentialsFileLoader;
  int64_t m_loadFrequencyMs;
};

// Runs the command of the profile's "credential_process" key (in the shared configuration file)
// when the cached credentials are empty or expired.
class ProcessCredentialsProvider : public TAVCredentialsProvider {
 public:
  ProcessCredentialsProvider();
  explicit ProcessCredentialsProvider(const std::string& profile);

  TAVCredentials GetTAVCredentials() override;
  void Reload() override;

 private:
  void RefreshIfExpired();

  std::string m_profileToUse;
  TAVCredentials m_credentials;
};

// Runs the command through the shell with its error output merged into its standard output and
// reads the JSON document it prints ("Version" 1; "AccessKeyId", "SecretAccessKey", "SessionToken",
// "Expiration"). Empty credentials on any failure. The output is never logged.
TAVCredentials GetCredentialsFromProcess(const std::string& process);

}  // namespace Auth
}  // namespace Tav
