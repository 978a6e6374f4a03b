// Profile loaders: produce the map of profiles that providers and the configuration cache read,
// and remember when they last did so. The file loader reads one shared file with
// ConfigFileProfileFSM and writes profiles back in the same format.
//
// A loader has no lock of its own: its owner serialises Load, PersistProfiles and reads of
// GetProfiles. Nothing throws; failures are logged and reported as false.
#pragma once

#include <map>
#include <string>

#include <tav/core/config/tav_profile_config.h>
#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Config {

class TAVProfileConfigLoader {
 public:
  virtual ~TAVProfileConfigLoader() = default;

  // Runs LoadInternal; on success records the current instant as the last load time.
  bool Load();
  // Runs PersistInternal; on success the loader's profiles become a copy of `profiles`.
  bool PersistProfiles(const std::map<std::string, Profile>& profiles);

  const std::map<std::string, Profile>& GetProfiles() const { return m_profiles; }
  const Utils::DateTime& GetLastLoadTime() const { return m_lastLoadTime; }

 protected:
  // True when profiles were produced.
  virtual bool LoadInternal() = 0;
  // The base writes nothing and refuses.
  virtual bool PersistInternal(const std::map<std::string, Profile>&) { return false; }

  std::map<std::string, Profile> m_profiles;
  Utils::DateTime m_lastLoadTime;
};

class TAVConfigFileProfileConfigLoader : public TAVProfileConfigLoader {
 public:
  // useProfilePrefix: true for the shared configuration file, false for the credentials file.
  TAVConfigFileProfileConfigLoader(const std::string& fileName, bool useProfilePrefix = false);

  const std::string& GetFileName() const { return m_fileName; }
  void SetFileName(const std::string& fileName) { m_fileName = fileName; }

 protected:
  // Empties the map, parses the file; true when at least one profile came out.
  bool LoadInternal() override;
  // Writes every profile (typed fields, credentials, every other key of the section, the session
  // reference) and the referenced sign-on sessions to a new file of mode 0600 beside the target,
  // then renames it over the target. False, with the target unchanged, when any step fails.
  bool PersistInternal(const std::map<std::string, Profile>& profiles) override;

 private:
  std::string m_fileName;
  bool m_useProfilePrefix;
};

}  // namespace Config
}  // namespace Tav
