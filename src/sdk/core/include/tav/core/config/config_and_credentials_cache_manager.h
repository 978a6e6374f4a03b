// The process-wide cache of the shared configuration and credentials files. Both files are parsed
// once when the cache is created (at SDK start-up) and again only when a reload is asked for.
//
// Thread safety: each file has its own reader-writer lock; lookups share it, a reload takes it for
// writing. No operation holds both. Init/Cleanup take no lock: the SDK's start-up and shut-down
// call them. Before Init and after Cleanup the forwarding functions answer as for absent files
// (false, a default Profile, "", default credentials) and the reloads do nothing.
#pragma once

#include <map>
#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/config/tav_profile_config.h>
#include <tav/core/config/tav_profile_config_loader.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Config {

class ConfigAndCredentialsCacheManager {
 public:
  // Reads both files (credentials first).
  ConfigAndCredentialsCacheManager();

  // Recompute the file's path from the environment and re-read it.
  void ReloadConfigFile();
  void ReloadCredentialsFile();

  bool HasConfigProfile(const std::string& profileName) const;
  Profile GetConfigProfile(const std::string& profileName) const;
  std::map<std::string, Profile> GetConfigProfiles() const;
  // The key of that profile's section, or "".
  std::string GetConfig(const std::string& profileName, const std::string& key) const;

  bool HasCredentialsProfile(const std::string& profileName) const;
  Profile GetCredentialsProfile(const std::string& profileName) const;
  std::map<std::string, Profile> GetCredentialsProfiles() const;
  Auth::TAVCredentials GetCredentials(const std::string& profileName) const;

 private:
  mutable Utils::Threading::ReaderWriterLock m_credentialsLock;
  TAVConfigFileProfileConfigLoader m_credentialsFileLoader;
  mutable Utils::Threading::ReaderWriterLock m_configLock;
  TAVConfigFileProfileConfigLoader m_configFileLoader;
};

// Called by the SDK's start-up: creates the instance unless one exists (which reads both files).
void InitConfigAndCredentialsCacheManager();
// Called by the SDK's shut-down: destroys the instance, if any.
void CleanupConfigAndCredentialsCacheManager();

void ReloadCachedConfigFile();
void ReloadCachedCredentialsFile();

bool HasCachedConfigProfile(const std::string& profileName);
Profile GetCachedConfigProfile(const std::string& profileName);
std::map<std::string, Profile> GetCachedConfigProfiles();
// The key in the active profile (Tav::Auth::GetConfigProfileName).
std::string GetCachedConfigValue(const std::string& key);
std::string GetCachedConfigValue(const std::string& profileName, const std::string& key);

bool HasCachedCredentialsProfile(const std::string& profileName);
Profile GetCachedCredentialsProfile(const std::string& profileName);
std::map<std::string, Profile> GetCachedCredentialsProfiles();
Auth::TAVCredentials GetCachedCredentials(const std::string& profileName);

}  // namespace Config
}  // namespace Tav
