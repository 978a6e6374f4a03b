/*
 * Parses shared config and credentials text into profiles and portico sessions, one line at a
 * time, driven by a state that says which kind of section is open. Key/value pairs are collected
 * until the next header or the end of the stream, when FlushSection turns them into a stored
 * profile or session. A bad header only causes its own section to be skipped, while an unexpected
 * line elsewhere ends the parse. Once the text is read, profiles are linked to the sessions they
 * name, and the final state is kept in m_lastState.
 */
#include <tav/core/config/config_file_profile_fsm.h>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Config {

namespace {

const char PARSER_TAG[] = "Tav::Config::ConfigFileProfileFSM";
const char WHITESPACE_CHARACTERS[] = "\t ";
const char UTF8_BOM[] = "\xEF\xBB\xBF";
// Blanks and square brackets are not in this set, which is how ParseIdentifier finds the end of a
// name.
const char IDENTIFIER_ALLOWED_CHARACTERS[] = "%+-./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A line as it may appear in the log: the value of a secret key is withheld.
std::string LineForLog(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return line;
  // Leading brackets are stripped from the key because rejected section headers are logged through
  // here too: "[ name = v ]" still yields the key "name" for the comparison below.
  std::string key = Utils::StringUtils::Trim(line.substr(0, eq).c_str());
  while (!key.empty() && key[0] == '[') key = Utils::StringUtils::Trim(key.substr(1).c_str());
  if (key == SECRET_KEY_KEY || key == SESSION_TOKEN_KEY) {
    return line.substr(0, eq + 1) + "<withheld>";
  }
  return line;
}

}  // namespace

// A failure stops the reading but does not undo earlier work: sections already flushed stay in
// m_foundProfiles and m_foundPorticoSessions. The keys of the section open at that moment are
// dropped, since FlushSection stores nothing in the FAILURE state.
void ConfigFileProfileFSM::ParseStream(std::istream& stream) {
  State state = State::START;
  std::string sectionName;
  std::map<std::string, std::string> keyValues;
  std::string line;
  bool firstLine = true;
  while (state != State::FAILURE && std::getline(stream, line)) {
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the text.
    if (firstLine && line.compare(0, sizeof(UTF8_BOM) - 1, UTF8_BOM) == 0) line.erase(0, sizeof(UTF8_BOM) - 1);
    firstLine = false;
    // getline removes only the line feed, so a file with CRLF line ends leaves a carriage return
    // that would otherwise end up in values or after a closing bracket.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The text from the first # or ; onward is dropped wherever it stands, so "key = a;b" yields
    // the value "a".
    const std::string cutLine = line.substr(0, line.find_first_of("#;"));
    // The shortest complete pair, such as "a=b", has three characters; anything shorter is skipped
    // without an error.
    if (cutLine.size() < 3 || cutLine.find_first_not_of(WHITESPACE_CHARACTERS) == std::string::npos) {
      continue;
    }
    if (cutLine.find('[') != std::string::npos && cutLine.find(']') != std::string::npos) {
      // The finished section has to be flushed before the header is parsed, because
      // ParseSectionDeclaration overwrites the name and state that FlushSection relies on.
      // Clearing the pairs keeps them from leaking into the next section.
      FlushSection(state, sectionName, keyValues);
      keyValues.clear();
      ParseSectionDeclaration(cutLine, sectionName, state);
      continue;
    }
    // Only the first equals sign splits the line, so "a = b=c" gives key "a" and value "b=c". A
    // key repeated within a section keeps its last value.
    const size_t eq = cutLine.find('=');
    if ((state == State::IN_PROFILE || state == State::IN_PORTICO_SESSION) && eq != std::string::npos) {
      const std::string key = Utils::StringUtils::Trim(cutLine.substr(0, eq).c_str());
      keyValues[key] = Utils::StringUtils::Trim(cutLine.substr(eq + 1).c_str());
      continue;
    }
    // Inside a rejected section any content is tolerated. Elsewhere, a pair before the first
    // header or a line without an equals sign in an open section is a failure.
    if (state == State::IGNORING_SECTION) continue;
    TAV_LOGSTREAM_ERROR(PARSER_TAG, "Unexpected line in the tav shared profile: " << LineForLog(line));
    state = State::FAILURE;
  }
  // The last section has no following header to trigger its flush.
  FlushSection(state, sectionName, keyValues);

  // Linking waits until the whole stream is read, because a profile may name a session that is
  // declared further down.
  for (auto& entry : m_foundProfiles) {
    Profile& profile = entry.second;
    const std::string sessionName = profile.GetValue(PORTICO_SESSION_KEY);
    if (sessionName.empty()) continue;
    auto session = m_foundPorticoSessions.find(sessionName);
    if (session == m_foundPorticoSessions.end()) {
      TAV_LOGSTREAM_ERROR(PARSER_TAG, "TAV profile has reference to a missing portico_session: " << sessionName);
      // The parse is marked as failed, but the loop goes on so that the other profiles still get
      // their sessions.
      state = State::FAILURE;
      continue;
    }
    const Profile::PorticoSession& s = session->second;
    // A conflict needs both sides to be set and different: a session region "r1" with no region in
    // the profile is accepted. A conflicting profile stays without its session, and the parse is
    // not marked as failed.
    if ((!s.GetPorticoStartUrl().empty() && !profile.GetPorticoStartUrl().empty() &&
         s.GetPorticoStartUrl() != profile.GetPorticoStartUrl()) ||
        (!s.GetPorticoRegion().empty() && !profile.GetPorticoRegion().empty() &&
         s.GetPorticoRegion() != profile.GetPorticoRegion())) {
      TAV_LOG_ERROR(PARSER_TAG, "Portico profile has a start url or region conflict with portico session");
      continue;
    }
    profile.SetPorticoSession(s);
  }
  if (state == State::FAILURE) {
    TAV_LOG_ERROR(PARSER_TAG, "TAV shared profile config parsing failed");
  }
  m_lastState = state;
}

// Does nothing before the first header or when the name was cleared by a rejected one. A section
// name that occurs again reuses the stored entry, so its properties are set on top of the earlier
// ones.
void ConfigFileProfileFSM::FlushSection(State currentState, const std::string& currentSectionName,
                                        std::map<std::string, std::string>& currentKeyValues) {
  if (currentState == State::START || currentSectionName.empty()) return;
  if (currentState == State::IN_PORTICO_SESSION) {
    Profile::PorticoSession& session = m_foundPorticoSessions[currentSectionName];
    for (const auto& pair : currentKeyValues) {
      const auto* property = FindInStaticArray(PORTICO_SESSION_PROPERTY_FUNCS, pair.first);
      if (property != nullptr) {
        TAV_LOGSTREAM_DEBUG(PARSER_TAG, "Found portico-session property " << pair.first << " " << pair.second);
        property->setter(session, pair.second);
      } else {
        // An unknown key is only reported; it still reaches the session through SetKeyValues
        // below.
        TAV_LOGSTREAM_INFO(PARSER_TAG,
                           "Unknown property: " << pair.first << " in the portico-session: " << currentSectionName);
      }
    }
    session.SetName(currentSectionName);
    session.SetKeyValues(currentKeyValues);
    return;
  }
  if (currentState == State::IN_PROFILE) {
    Profile& profile = m_foundProfiles[currentSectionName];
    for (const auto& pair : currentKeyValues) {
      // The table links a key to the setter for its field. The credential keys and the session
      // reference are dealt with separately, so they are not reported as unknown when the table
      // lacks them.
      const auto* property = FindInStaticArray(PROFILE_PROPERTY_FUNCS, pair.first);
      if (property != nullptr) {
        TAV_LOGSTREAM_DEBUG(PARSER_TAG, "Found " << pair.first << " " << pair.second);
        property->setter(profile, pair.second);
      } else if (pair.first != ACCESS_KEY_ID_KEY && pair.first != SECRET_KEY_KEY && pair.first != SESSION_TOKEN_KEY &&
                 pair.first != PORTICO_SESSION_KEY) {
        TAV_LOGSTREAM_INFO(PARSER_TAG, "Unknown property: " << pair.first << " in the profile: " << currentSectionName);
      }
    }
    // The access key decides whether credentials are set at all: a secret or a token on its own is
    // not turned into credentials. With an access key but no secret, the error is logged and
    // credentials with an empty secret are still stored.
    auto accessKey = currentKeyValues.find(ACCESS_KEY_ID_KEY);
    if (accessKey != currentKeyValues.end()) {
      TAV_LOGSTREAM_DEBUG(PARSER_TAG, "found access key " << accessKey->second);
      std::string secretKey;
      auto secret = currentKeyValues.find(SECRET_KEY_KEY);
      if (secret != currentKeyValues.end()) {
        secretKey = secret->second;
      } else {
        TAV_LOG_ERROR(PARSER_TAG,
                      "No secret access key found even though an access key was specified. This will cause all "
                      "signed TAV calls to fail.");
      }
      std::string sessionToken;
      auto token = currentKeyValues.find(SESSION_TOKEN_KEY);
      if (token != currentKeyValues.end()) sessionToken = token->second;
      profile.SetCredentials(Auth::TAVCredentials(accessKey->second, secretKey, sessionToken));
    }
    // Setting any one of the four fields starts the check. A profile that names a session needs
    // only the account id and role name, as the start url and region can come from the session;
    // without one it needs all four. A start url and region alone are therefore invalid, and all
    // four fields are cleared.
    if (!profile.GetPorticoStartUrl().empty() || !profile.GetPorticoRegion().empty() ||
        !profile.GetPorticoAccountId().empty() || !profile.GetPorticoRoleName().empty()) {
      const bool hasSession = currentKeyValues.count(PORTICO_SESSION_KEY) > 0;
      const bool valid = hasSession ? (!profile.GetPorticoAccountId().empty() && !profile.GetPorticoRoleName().empty())
                                    : (!profile.GetPorticoStartUrl().empty() && !profile.GetPorticoRegion().empty() &&
                                       !profile.GetPorticoAccountId().empty() && !profile.GetPorticoRoleName().empty());
      if (!valid) {
        profile.SetPorticoStartUrl("");
        profile.SetPorticoRegion("");
        profile.SetPorticoAccountId("");
        profile.SetPorticoRoleName("");
        TAV_LOGSTREAM_ERROR(PARSER_TAG, "invalid Portico configuration for tav profile " << currentSectionName);
      }
    }
    profile.SetName(currentSectionName);
    // ParseStream later reads the session reference from these pairs through GetValue, so they
    // must be stored even when the fields above were cleared.
    profile.SetKeyValues(currentKeyValues);
    return;
  }
  if (currentState != State::IGNORING_SECTION) {
    TAV_LOGSTREAM_FATAL(PARSER_TAG, "Unknown parser error: unexpected state " << static_cast<int>(currentState));
  }
}

// Turns a header into a section name and state. With the profile prefix in use, "[profile dev]"
// gives "dev" and IN_PROFILE. Each rejection clears the name and sets IGNORING_SECTION, so the
// lines up to the next header are skipped and the rest of the file is still parsed.
void ConfigFileProfileFSM::ParseSectionDeclaration(const std::string& line, std::string& currentSectionName,
                                                   State& currentState) {
  auto fail = [&](const char* message) {
    TAV_LOGSTREAM_ERROR(PARSER_TAG, message << LineForLog(line));
    currentSectionName.clear();
    currentState = State::IGNORING_SECTION;
  };
  size_t pos = line.find_first_not_of(WHITESPACE_CHARACTERS);
  if (pos == std::string::npos || line[pos] != '[') {
    return fail("First non-blank space character of a section definition must be [, line:");
  }
  pos = line.find_first_not_of(WHITESPACE_CHARACTERS, pos + 1);
  if (pos == std::string::npos) {
    return fail("Unknown section found in the tav config file: ");
  }
  bool keyword = false;
  if (m_useProfilePrefix) {
    const size_t found = line.find(PROFILE_SECTION, pos);
    if (found != std::string::npos && found - pos <= 7) {
      keyword = true;
      if (pos + 7 >= line.size() || !IsBlank(line[pos + 7])) {
        return fail("Expected a blank space after \"profile\" keyword: ");
      }
      // If only blanks follow the keyword, pos becomes npos, which ParseIdentifier reports as a
      // missing identifier.
      pos = line.find_first_not_of(WHITESPACE_CHARACTERS, pos + 7);
    }
  }
  std::string errorMessage;
  std::string identifier = ParseIdentifier(line, pos, errorMessage);
  if (!errorMessage.empty()) {
    TAV_LOGSTREAM_ERROR(PARSER_TAG, "Failed to parse section identifier: " << errorMessage << " " << LineForLog(line));
    currentSectionName.clear();
    currentState = State::IGNORING_SECTION;
    return;
  }
  pos += identifier.size();
  // With the prefix in use, "[default]" passes without the keyword but "[dev]" does not. Without
  // the prefix any identifier is a profile name.
  if (m_useProfilePrefix && !keyword && identifier != "default" && identifier != PORTICO_SESSION_SECTION) {
    return fail("In configuration files, the profile name must start with profile keyword (except default profile): ");
  }
  if (m_useProfilePrefix && identifier == PORTICO_SESSION_SECTION) {
    if (pos >= line.size() || !IsBlank(line[pos])) {
      return fail("Expected a blank space after \"portico_session\" keyword: ");
    }
    // The session keyword is followed by a second identifier, which is the name the section is
    // stored under.
    pos = line.find_first_not_of(WHITESPACE_CHARACTERS, pos);
    if (pos == std::string::npos) {
      return fail("Expected a blank space after \"portico_session\" keyword: ");
    }
    identifier = ParseIdentifier(line, pos, errorMessage);
    if (!errorMessage.empty()) {
      TAV_LOGSTREAM_ERROR(PARSER_TAG,
                          "Failed to parse section identifier: " << errorMessage << " " << LineForLog(line));
      currentSectionName.clear();
      currentState = State::IGNORING_SECTION;
      return;
    }
    pos += identifier.size();
    currentState = State::IN_PORTICO_SESSION;
  } else {
    currentState = State::IN_PROFILE;
  }
  // Name and state are set before the closing bracket has been checked; a failure below resets
  // both through fail.
  currentSectionName = identifier;
  pos = line.find_first_not_of(WHITESPACE_CHARACTERS, pos);
  if (pos == std::string::npos) {
    return fail("Expected a non-blank space after section identifier (i.e. missing \"]\"): ");
  }
  if (line[pos] != ']') {
    return fail(
        "Missing closing bracket after Section Identifier (i.e. missing \"]\" or extra non-blank characters before "
        "\"]\"): ");
  }
  pos = line.find_first_not_of(WHITESPACE_CHARACTERS, pos + 1);
  if (pos != std::string::npos && line[pos] != '#' && line[pos] != ';') {
    return fail("Found unexpected characters after closing bracket of Section Identifier ");
  }
  if ((currentState != State::IN_PROFILE && currentState != State::IN_PORTICO_SESSION) || currentSectionName.empty()) {
    TAV_LOGSTREAM_FATAL(PARSER_TAG, "Unexpected parser state after attempting to parse section " << LineForLog(line));
    currentSectionName.clear();
    currentState = State::IGNORING_SECTION;
  }
}

// Returns the run of allowed characters starting at position, or an empty string with errorMessage
// set. For "[profile dev]" and position 9 the run ends at the bracket at 12, giving "dev". Callers
// test errorMessage, which is cleared first so that an old error cannot be mistaken for a new one.
std::string ConfigFileProfileFSM::ParseIdentifier(const std::string& line, size_t position, std::string& errorMessage) {
  errorMessage.clear();
  if (position >= line.size()) {
    errorMessage = "identifier is missing";
    return std::string();
  }
  size_t end = line.find_first_not_of(IDENTIFIER_ALLOWED_CHARACTERS, position);
  if (end == position) {
    errorMessage = "identifier is missing";
    return std::string();
  }
  // Reaching the end of the line is an error too, as a header still needs its closing bracket.
  if (end == std::string::npos || !(IsBlank(line[end]) || line[end] == ']')) {
    errorMessage = "a blank space character or closing bracket is expected after Identifier";
    return std::string();
  }
  return line.substr(position, end - position);
}

}  // namespace Config
}  // namespace Tav
