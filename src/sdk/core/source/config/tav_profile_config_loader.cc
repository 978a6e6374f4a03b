/*
 * Loads profiles from a sectioned text file into memory and writes them back. Load and
 * PersistProfiles wrap the LoadInternal and PersistInternal steps and move m_lastLoadTime forward
 * only when those succeed. On the way in, ConfigFileProfileFSM parses the stream and its map
 * becomes m_profiles; on the way out, the whole text is built in memory before anything touches
 * the file. Neither path takes a lock, so threads that share a loader must coordinate outside it.
 */
#include <tav/core/config/tav_profile_config_loader.h>

#include <set>
#include <sstream>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/config/config_file_profile_fsm.h>
#include <tav/core/utils/logging/log_macros.h>

#include "../utils/stream/cloexec_file_stream.h"
#include "private_file_writer.h"

namespace Tav {
namespace Config {

namespace {
const char BASE_TAG[] = "Tav::Config::TAVProfileConfigLoaderBase";
const char FILE_TAG[] = "Tav::Config::TAVConfigFileProfileConfigLoader";
}  // namespace

bool TAVProfileConfigLoader::Load() {
  if (LoadInternal()) {
    TAV_LOG_INFO(BASE_TAG, "Successfully reloaded configuration.");
    m_lastLoadTime = Auth::Clock::Now();
    TAV_LOGSTREAM_TRACE(BASE_TAG, "reloaded config at " << m_lastLoadTime.ToGmtString("%Y-%m-%dT%H:%M:%SZ"));
    return true;
  }
  TAV_LOG_INFO(BASE_TAG, "Failed to reload configuration.");
  return false;
}

// The cached m_profiles is replaced only after the write succeeds, so a failed persist leaves both
// the cache and the load time as they were.
bool TAVProfileConfigLoader::PersistProfiles(const std::map<std::string, Profile>& profiles) {
  if (PersistInternal(profiles)) {
    TAV_LOG_INFO(BASE_TAG, "Successfully persisted configuration.");
    m_profiles = profiles;
    m_lastLoadTime = Auth::Clock::Now();
    TAV_LOGSTREAM_TRACE(BASE_TAG, "persisted config at " << m_lastLoadTime.ToGmtString("%Y-%m-%dT%H:%M:%SZ"));
    return true;
  }
  TAV_LOG_WARN(BASE_TAG, "Failed to persist configuration.");
  return false;
}

TAVConfigFileProfileConfigLoader::TAVConfigFileProfileConfigLoader(const std::string& fileName, bool useProfilePrefix)
    : m_fileName(fileName), m_useProfilePrefix(useProfilePrefix) {
  TAV_LOGSTREAM_INFO(FILE_TAG, "Initializing config loader against fileName "
                                   << fileName << " and using profilePrefix = " << (useProfilePrefix ? 1 : 0));
}

bool TAVConfigFileProfileConfigLoader::LoadInternal() {
  // Cleared before the file is opened, so a reload that fails leaves no profiles behind, not the
  // previous ones.
  m_profiles.clear();
  Utils::Internal::CloseOnExecIFStream input(m_fileName, std::ios_base::in);
  if (!input.good()) {
    TAV_LOGSTREAM_INFO(FILE_TAG, "Unable to open config file " << m_fileName << " for reading.");
    return false;
  }
  ConfigFileProfileFSM parser(m_useProfilePrefix);
  parser.ParseStream(input);
  m_profiles = parser.GetProfiles();
  // A file that opens but yields no profile counts as a failed load, and Load then keeps the old
  // timestamp.
  return !m_profiles.empty();
}

bool TAVConfigFileProfileConfigLoader::PersistInternal(const std::map<std::string, Profile>& profiles) {
  std::ostringstream out;
  // Sessions met while writing profiles, keyed by name, so that one shared by several profiles
  // gets a single section at the end.
  std::map<std::string, Profile::PorticoSession> sessions;
  for (const auto& entry : profiles) {
    const Profile& profile = entry.second;
    TAV_LOGSTREAM_DEBUG(FILE_TAG, "Writing profile " << entry.first << " to disk.");
    // The section name comes from the profile itself; the map key is used only for the log. A
    // profile named dev becomes [profile dev] with the prefix and [dev] without it.
    out << "[" << (m_useProfilePrefix ? "profile " : "") << profile.GetName() << "]\n";
    std::set<std::string> written;
    const Auth::TAVCredentials& credentials = profile.GetCredentials();
    if (!credentials.GetAccessKeyId().empty()) out << ACCESS_KEY_ID_KEY << "=" << credentials.GetAccessKeyId() << "\n";
    if (!credentials.GetSecretKey().empty()) out << SECRET_KEY_KEY << "=" << credentials.GetSecretKey() << "\n";
    if (!credentials.GetSessionToken().empty())
      out << SESSION_TOKEN_KEY << "=" << credentials.GetSessionToken() << "\n";
    // Marked as handled even when a credential was empty and not written, so the raw-pair loop
    // below cannot bring back a stale copy. The session key is listed because its line is written
    // further down, from the session object.
    written.insert({ACCESS_KEY_ID_KEY, SECRET_KEY_KEY, SESSION_TOKEN_KEY, PORTICO_SESSION_KEY});
    for (const ProfilePropertyAccessFunctions& property : PROFILE_PROPERTY_FUNCS) {
      // Recorded before the value is tested: a property whose typed field is empty stays out of
      // the file even if the raw pairs still hold a value for it.
      written.insert(property.propertyName);
      const std::string& value = property.getter(profile);
      if (!value.empty()) out << property.propertyName << "=" << value << "\n";
    }
    // Every other key of the section, so that a round trip through the file loses nothing.
    for (const auto& pair : profile.GetKeyValues()) {
      if (written.count(pair.first) == 0 && !pair.first.empty()) out << pair.first << "=" << pair.second << "\n";
    }
    if (profile.HasPorticoSession()) {
      const Profile::PorticoSession& session = profile.GetPorticoSession();
      auto known = sessions.find(session.GetName());
      if (known == sessions.end()) {
        sessions.emplace(session.GetName(), session);
      } else if (known->second != session) {
        // The first definition met wins. The later profile still refers to the session by name, so
        // after a reload it gets the properties of the first.
        TAV_LOGSTREAM_WARN(FILE_TAG,
                           "2 or more profiles reference 'portico-session' section with the same name but different "
                           "properties: "
                               << session.GetName());
      }
      out << PORTICO_SESSION_KEY << "=" << session.GetName() << "\n";
    }
    out << "\n";
  }
  // Written in name order, since the map is sorted. Only the region and start URL of a session
  // reach the file.
  for (const auto& entry : sessions) {
    TAV_LOGSTREAM_DEBUG(FILE_TAG, "Writing portico-session " << entry.first << " to disk.");
    out << "[" << PORTICO_SESSION_SECTION << " " << entry.first << "]\n";
    if (!entry.second.GetPorticoRegion().empty()) {
      out << PORTICO_REGION_KEY << "=" << entry.second.GetPorticoRegion() << "\n";
    }
    if (!entry.second.GetPorticoStartUrl().empty()) {
      out << PORTICO_START_URL_KEY << "=" << entry.second.GetPorticoStartUrl() << "\n";
    }
    out << "\n";
  }
  // The text is complete by now, so the file is replaced in one step and a failure while composing
  // it cannot leave half a configuration.
  std::string error;
  if (!Internal::WritePrivateFileAtomically(m_fileName, out.str(), error)) {
    TAV_LOGSTREAM_WARN(FILE_TAG, "Unable to open config file " << m_fileName << " for writing. (" << error << ")");
    return false;
  }
  TAV_LOGSTREAM_INFO(FILE_TAG, "Profiles written to config file " << m_fileName);
  return true;
}

}  // namespace Config
}  // namespace Tav
