/*
 * Keeps the parsed config file and credentials file in memory behind one process-wide object, so
 * that lookups need not read the files again. Each file has its own loader and its own
 * reader/writer lock: a reload takes the writer side, a lookup takes the reader side and returns a
 * copy. The free functions forward to the shared object and give false or an empty result while it
 * does not exist. The locks guard the loaded data but not the shared pointer, so initialization
 * has to finish before other threads call in, and cleanup has to wait until they are done.
 */
#include <tav/core/config/config_and_credentials_cache_manager.h>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Config {

namespace {
const char TAG[] = "ConfigAndCredentialsCacheManager";
}  // namespace

ConfigAndCredentialsCacheManager* s_configManager = nullptr;

using Utils::Threading::ReaderLockGuard;
using Utils::Threading::WriterLockGuard;

// Both files are loaded during construction, so lookups work as soon as the shared pointer is set.
ConfigAndCredentialsCacheManager::ConfigAndCredentialsCacheManager()
    : m_credentialsFileLoader(Auth::ProfileConfigFileTAVCredentialsProvider::GetCredentialsProfileFilename(), false),
      m_configFileLoader(Auth::GetConfigProfileFilename(), true) {
  ReloadCredentialsFile();
  ReloadConfigFile();
}

// The file name is asked for again on each reload, so a changed location is picked up without
// building a new manager. The writer lock is held during the whole load, which makes config
// lookups wait instead of seeing half-loaded profiles.
void ConfigAndCredentialsCacheManager::ReloadConfigFile() {
  WriterLockGuard guard(m_configLock);
  m_configFileLoader.SetFileName(Auth::GetConfigProfileFilename());
  m_configFileLoader.Load();
}

// Takes only the credentials lock, so config lookups can go on during this load.
void ConfigAndCredentialsCacheManager::ReloadCredentialsFile() {
  WriterLockGuard guard(m_credentialsLock);
  m_credentialsFileLoader.SetFileName(Auth::ProfileConfigFileTAVCredentialsProvider::GetCredentialsProfileFilename());
  m_credentialsFileLoader.Load();
}

bool ConfigAndCredentialsCacheManager::HasConfigProfile(const std::string& profileName) const {
  ReaderLockGuard guard(m_configLock);
  return m_configFileLoader.GetProfiles().count(profileName) == 1;
}

// An unknown name gives a default-constructed Profile; HasConfigProfile tells that apart from a
// profile that exists but is empty. The copy is made before the guard is released, so a later
// reload cannot change or invalidate what the caller holds.
Profile ConfigAndCredentialsCacheManager::GetConfigProfile(const std::string& profileName) const {
  ReaderLockGuard guard(m_configLock);
  const auto& profiles = m_configFileLoader.GetProfiles();
  auto it = profiles.find(profileName);
  return it == profiles.end() ? Profile() : it->second;
}

// Copies the whole map under the lock, giving a snapshot from a single load. Separate single
// lookups may straddle a reload.
std::map<std::string, Profile> ConfigAndCredentialsCacheManager::GetConfigProfiles() const {
  ReaderLockGuard guard(m_configLock);
  return m_configFileLoader.GetProfiles();
}

// Reads one value without copying the whole profile. A missing profile gives an empty string.
std::string ConfigAndCredentialsCacheManager::GetConfig(const std::string& profileName, const std::string& key) const {
  ReaderLockGuard guard(m_configLock);
  const auto& profiles = m_configFileLoader.GetProfiles();
  auto it = profiles.find(profileName);
  return it == profiles.end() ? std::string() : it->second.GetValue(key);
}

bool ConfigAndCredentialsCacheManager::HasCredentialsProfile(const std::string& profileName) const {
  ReaderLockGuard guard(m_credentialsLock);
  return m_credentialsFileLoader.GetProfiles().count(profileName) == 1;
}

Profile ConfigAndCredentialsCacheManager::GetCredentialsProfile(const std::string& profileName) const {
  ReaderLockGuard guard(m_credentialsLock);
  const auto& profiles = m_credentialsFileLoader.GetProfiles();
  auto it = profiles.find(profileName);
  return it == profiles.end() ? Profile() : it->second;
}

std::map<std::string, Profile> ConfigAndCredentialsCacheManager::GetCredentialsProfiles() const {
  ReaderLockGuard guard(m_credentialsLock);
  return m_credentialsFileLoader.GetProfiles();
}

// An unknown profile gives default-constructed credentials, not an error.
Auth::TAVCredentials ConfigAndCredentialsCacheManager::GetCredentials(const std::string& profileName) const {
  ReaderLockGuard guard(m_credentialsLock);
  const auto& profiles = m_credentialsFileLoader.GetProfiles();
  auto it = profiles.find(profileName);
  return it == profiles.end() ? Auth::TAVCredentials() : it->second.GetCredentials();
}

// A repeated call keeps the existing object and does not reload the files. The test and the
// assignment are not atomic, so calls must not overlap.
void InitConfigAndCredentialsCacheManager() {
  if (s_configManager != nullptr) return;
  s_configManager = Tav::New<ConfigAndCredentialsCacheManager>(TAG);
}

// The pointer is reset so that later lookups take their empty fallback and a later initialization
// can create a new object.
void CleanupConfigAndCredentialsCacheManager() {
  Tav::Delete(s_configManager);
  s_configManager = nullptr;
}

void ReloadCachedConfigFile() {
  if (s_configManager) s_configManager->ReloadConfigFile();
}
void ReloadCachedCredentialsFile() {
  if (s_configManager) s_configManager->ReloadCredentialsFile();
}
bool HasCachedConfigProfile(const std::string& profileName) {
  return s_configManager && s_configManager->HasConfigProfile(profileName);
}
Profile GetCachedConfigProfile(const std::string& profileName) {
  return s_configManager ? s_configManager->GetConfigProfile(profileName) : Profile();
}
std::map<std::string, Profile> GetCachedConfigProfiles() {
  return s_configManager ? s_configManager->GetConfigProfiles() : std::map<std::string, Profile>();
}
// The active profile name is resolved on each call, so the same key can give another value once
// the active profile changes.
std::string GetCachedConfigValue(const std::string& key) {
  return s_configManager ? s_configManager->GetConfig(Auth::GetConfigProfileName(), key) : std::string();
}
std::string GetCachedConfigValue(const std::string& profileName, const std::string& key) {
  return s_configManager ? s_configManager->GetConfig(profileName, key) : std::string();
}
bool HasCachedCredentialsProfile(const std::string& profileName) {
  return s_configManager && s_configManager->HasCredentialsProfile(profileName);
}
Profile GetCachedCredentialsProfile(const std::string& profileName) {
  return s_configManager ? s_configManager->GetCredentialsProfile(profileName) : Profile();
}
std::map<std::string, Profile> GetCachedCredentialsProfiles() {
  return s_configManager ? s_configManager->GetCredentialsProfiles() : std::map<std::string, Profile>();
}
Auth::TAVCredentials GetCachedCredentials(const std::string& profileName) {
  return s_configManager ? s_configManager->GetCredentials(profileName) : Auth::TAVCredentials();
}

}  // namespace Config
}  // namespace Tav
