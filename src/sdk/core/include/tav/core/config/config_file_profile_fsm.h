// Parser of the shared configuration and credentials files: a line-oriented state machine over
// sections of key = value lines. With useProfilePrefix (the configuration file) the headers are
// [default], [profile NAME] and [portico-session NAME]; without it (the credentials file) every
// section names a profile. It never stops at a bad header (the section is skipped); a stray line
// ends the parse, keeping the profiles completed before it. Reports through the log only; secret
// values are never written there. One object serves one thread.
#pragma once

#include <istream>
#include <map>
#include <string>

#include <tav/core/config/tav_profile_config.h>

namespace Tav {
namespace Config {

class ConfigFileProfileFSM {
 public:
  enum class State { START = 0, IN_PROFILE = 1, IN_PORTICO_SESSION = 2, IGNORING_SECTION = 3, FAILURE = 4 };

  explicit ConfigFileProfileFSM(bool useProfilePrefix) : m_useProfilePrefix(useProfilePrefix) {}

  const std::map<std::string, Profile>& GetProfiles() const { return m_foundProfiles; }
  // Reads the whole stream (up to a failure) into the profiles and sessions.
  void ParseStream(std::istream& stream);
  // The final state of the last parse.
  State GetState() const { return m_lastState; }

 private:
  void FlushSection(State currentState, const std::string& currentSectionName,
                    std::map<std::string, std::string>& currentKeyValues);
  void ParseSectionDeclaration(const std::string& line, std::string& currentSectionName, State& currentState);
  std::string ParseIdentifier(const std::string& line, size_t position, std::string& errorMessage);

  bool m_useProfilePrefix;
  std::map<std::string, Profile> m_foundProfiles;
  std::map<std::string, Profile::PorticoSession> m_foundPorticoSessions;
  State m_lastState = State::START;
};

}  // namespace Config
}  // namespace Tav
