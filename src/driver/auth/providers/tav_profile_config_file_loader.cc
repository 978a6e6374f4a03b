/*
 * Reads files of "[section]" headers and "key=value" lines into profile records and writes such
 * records back. Load empties the held profiles and has the parser go through the file line by
 * line: pairs are collected until the next header or the end, and FlushSection then turns them
 * into a profile or a session. Sessions are joined to the profiles that name them at the very end,
 * when both are known. Two tables tie file keys to record fields; reading uses both, writing uses
 * the profile one. A parse error is logged, not thrown, and profiles completed before it are still
 * handed over.
 */
#include "auth/providers/tav_profile_config_file_loader.h"

#include <strings.h>

#include <fstream>
#include <set>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

const char REGION_KEY[] = "region";
const char PORTICO_START_URL_KEY[] = "portico_start_url";
const char PORTICO_REGION_KEY[] = "portico_region";
const char PORTICO_ACCOUNT_ID_KEY[] = "portico_account_id";
const char PORTICO_ROLE_NAME_KEY[] = "portico_role_name";
const char ROLE_LOCUS_KEY[] = "role_locus";
const char EXTERNAL_ID_KEY[] = "external_id";
const char CREDENTIAL_PROCESS_COMMAND[] = "credential_process";
const char SOURCE_PROFILE_KEY[] = "source_profile";
const char DEFAULTS_MODE_KEY[] = "defaults_mode";
const char ACCESS_KEY_ID_KEY[] = "tav_access_key_id";
const char SECRET_KEY_KEY[] = "tav_secret_access_key";
const char SESSION_TOKEN_KEY[] = "tav_session_token";
const char PORTICO_SESSION_KEY[] = "portico_session";
const char PORTICO_SESSION_SECTION[] = "portico-session";
const char PROFILE_SECTION[] = "profile";

namespace {

const char PARSER_TAG[] = "Tav::Config::ConfigFileProfileFSM";
const char LOADER_TAG[] = "TavProfileConfigFileLoader";
const char WHITESPACE_CHARACTERS[] = "\t ";
// Three bytes; the parser's sizeof(UTF8_BOM) - 1 leaves out the terminating zero.
const char UTF8_BOM[] = "\xEF\xBB\xBF";
// A blank is not among them, so the name of a section ends at the first blank or closing bracket.
const char IDENTIFIER_ALLOWED_CHARACTERS[] = "%+-./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// One row of a property table: the key as it stands in the file and the member functions that
// store and fetch its field, so that one loop can handle all the properties of a record.
template <typename RECORD>
struct PropertyAccessFunctions {
    const char* key;
    void (RECORD::*setter)(const std::string&);
    const std::string& (RECORD::*getter)() const;
};
using ProfilePropertyAccessFunctions = PropertyAccessFunctions<TavProfileConfig>;
using PorticoSessionPropertyAccessFunctions = PropertyAccessFunctions<TavProfileConfig::PorticoSession>;

// Shared by FlushSection and PersistInternal, so a new row is both read and written; the row order
// is the order of the keys in a written file. The access keys and the session name are absent
// because they are handled apart: the keys form one credentials object and the session name is a
// link to another section.
const ProfilePropertyAccessFunctions PROFILE_PROPERTY_FUNCS[] = {
    {REGION_KEY, &TavProfileConfig::SetRegion, &TavProfileConfig::GetRegion},
    {PORTICO_START_URL_KEY, &TavProfileConfig::SetPorticoStartUrl, &TavProfileConfig::GetPorticoStartUrl},
    {PORTICO_REGION_KEY, &TavProfileConfig::SetPorticoRegion, &TavProfileConfig::GetPorticoRegion},
    {PORTICO_ACCOUNT_ID_KEY, &TavProfileConfig::SetPorticoAccountId, &TavProfileConfig::GetPorticoAccountId},
    {PORTICO_ROLE_NAME_KEY, &TavProfileConfig::SetPorticoRoleName, &TavProfileConfig::GetPorticoRoleName},
    {ROLE_LOCUS_KEY, &TavProfileConfig::SetRoleLocus, &TavProfileConfig::GetRoleLocus},
    {EXTERNAL_ID_KEY, &TavProfileConfig::SetExternalId, &TavProfileConfig::GetExternalId},
    {CREDENTIAL_PROCESS_COMMAND, &TavProfileConfig::SetCredentialProcess, &TavProfileConfig::GetCredentialProcess},
    {SOURCE_PROFILE_KEY, &TavProfileConfig::SetSourceProfile, &TavProfileConfig::GetSourceProfile},
    {DEFAULTS_MODE_KEY, &TavProfileConfig::SetDefaultsMode, &TavProfileConfig::GetDefaultsMode},
};
// Used for reading only. PersistInternal writes the session fields by hand, so a new row here
// needs a matching statement there.
const PorticoSessionPropertyAccessFunctions PORTICO_SESSION_PROPERTY_FUNCS[] = {
    {PORTICO_REGION_KEY, &TavProfileConfig::PorticoSession::SetPorticoRegion,
     &TavProfileConfig::PorticoSession::GetPorticoRegion},
    {PORTICO_START_URL_KEY, &TavProfileConfig::PorticoSession::SetPorticoStartUrl,
     &TavProfileConfig::PorticoSession::GetPorticoStartUrl},
};

// Null when no row has the key. The comparison is exact, so "Region" does not find the "region"
// row.
template <typename ROW, size_t N>
const ROW* FindInStaticArray(const ROW (&table)[N], const std::string& key) {
    for (const ROW& row : table) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

bool IsBlank(char c) {
    return c == '\t' || c == ' ';
}

// Gives npos when only blanks follow, and also when `from` is at or past the end, so callers may
// pass the position after the last character without a check.
size_t NextNonBlank(const std::string& line, size_t from) {
    const size_t found = line.find_first_not_of(WHITESPACE_CHARACTERS, from);
    return found;
}

// An absent key and a key with an empty value both give an empty string; `found` tells them apart
// where the difference matters.
std::string LookUp(const ProfileKeyValues& pairs, const std::string& key, bool* found = nullptr) {
    const auto it = pairs.find(key);
    if (found != nullptr) *found = it != pairs.end();
    return it == pairs.end() ? std::string() : it->second;
}

}  // namespace

// A strict "less than" as ordered containers require: names that differ only in case, such as
// "Region" and "REGION", are neither less nor greater and so count as the same key.
bool CaseInsensitiveProfileComp::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// The sizes are compared first, which keeps the two iterators of the walk below in step and inside
// their containers.
bool TavProfileConfig::PorticoSession::operator==(const PorticoSession& other) const {
    if (name_ != other.name_ || region_ != other.region_ || startUrl_ != other.startUrl_ ||
        keyValues_.size() != other.keyValues_.size()) {
        return false;
    }
    auto a = keyValues_.begin();
    for (auto b = other.keyValues_.begin(); b != other.keyValues_.end(); ++a, ++b) {
        if (a->first != b->first || a->second != b->second) return false;
    }
    return true;
}

std::string TavProfileConfig::GetValue(const std::string& key) const {
    return LookUp(keyValues_, key);
}

ConfigFileProfileFSM::ConfigFileProfileFSM(bool useProfilePrefix) : useProfilePrefix_(useProfilePrefix) {}

// A state machine over the lines. state_ and sectionName describe the section being read and
// keyValues holds its pairs so far. A line that fits nowhere ends the reading: its own section is
// dropped, while those flushed before it stay.
void ConfigFileProfileFSM::ParseStream(std::istream& stream) {
    std::string line;
    std::string sectionName;
    ProfileKeyValues keyValues;
    bool firstLine = true;
    while (state_ != ParseFailed && std::getline(stream, line)) {
        // Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the text.
        if (firstLine && line.compare(0, sizeof(UTF8_BOM) - 1, UTF8_BOM) == 0) line.erase(0, sizeof(UTF8_BOM) - 1);
        firstLine = false;
        // Files written on other systems end their lines in CR LF: the CR is not part of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A # or ; starts a comment at any place in the line, so "region=north ; main" is read as
        // "region=north ". The value is trimmed later.
        const std::string cut = line.substr(0, line.find_first_of("#;"));
        // The shortest header "[a]" and the shortest pair with a value "a=b" have three
        // characters, so anything shorter is passed over without an error.
        if (cut.size() < 3 || cut.find_first_not_of(WHITESPACE_CHARACTERS) == std::string::npos) continue;
        if (cut.find('[') != std::string::npos && cut.find(']') != std::string::npos) {
            // The finished section must be flushed first, because ParseSectionDeclaration
            // overwrites the name and the state it is filed under. The pairs are cleared next,
            // since a session flush only copies them and a profile flush moves them out.
            FlushSection(state_, sectionName, keyValues);
            keyValues.clear();
            ParseSectionDeclaration(cut, sectionName, state_);
            continue;
        }
        if ((state_ == InProfile || state_ == InPorticoSession) && cut.find('=') != std::string::npos) {
            // The first equals sign divides the line, so a value may contain more of them:
            // "credential_process = tool --mode=x" gives the value "tool --mode=x". A key repeated
            // within a section keeps its last value.
            const size_t equals = cut.find('=');
            keyValues[Tav::Utils::StringUtils::Trim(cut.substr(0, equals).c_str())] =
                Tav::Utils::StringUtils::Trim(cut.substr(equals + 1).c_str());
            continue;
        }
        // After a refused header the lines are ignored up to the next header. Whatever else gets
        // this far, such as a line without an equals sign inside a profile, ends the parse.
        if (state_ == InUnknownSection) continue;
        TAV_LOGSTREAM_ERROR(PARSER_TAG, "Unexpected line in the tav shared profile: " << line);
        state_ = ParseFailed;
    }
    // No header follows the last section, so it is flushed here. Linking has to wait for this, as
    // a session may stand after the profiles that name it.
    FlushSection(state_, sectionName, keyValues);
    LinkSessions();
    if (state_ == ParseFailed) TAV_LOGSTREAM_ERROR(PARSER_TAG, "TAV shared profile config parsing failed");
}

// Joins each profile that has a portico_session value to the session of that name. A missing
// session marks the parse as failed, but the loop goes on and the remaining profiles are still
// linked.
void ConfigFileProfileFSM::LinkSessions() {
    for (auto& [name, profile] : profiles_) {
        const std::string sessionName = profile.GetValue(PORTICO_SESSION_KEY);
        if (sessionName.empty()) continue;
        const auto session = sessions_.find(sessionName);
        if (session == sessions_.end()) {
            TAV_LOGSTREAM_ERROR(PARSER_TAG, "TAV profile has reference to a missing portico_session: " << sessionName);
            state_ = ParseFailed;
            continue;
        }
        // An empty value agrees with anything: a profile without a region accepts a session in
        // "north", while a profile in "south" conflicts with it. On a conflict the profile loses
        // its four Portico fields and gets no session, but it stays in the result.
        const auto conflicts = [](const std::string& a, const std::string& b) {
            return !a.empty() && !b.empty() && a != b;
        };
        if (conflicts(profile.GetPorticoStartUrl(), session->second.GetPorticoStartUrl()) ||
            conflicts(profile.GetPorticoRegion(), session->second.GetPorticoRegion())) {
            TAV_LOGSTREAM_ERROR(PARSER_TAG, "Portico profile has a start url or region conflict with portico session");
            profile.SetPorticoStartUrl("");
            profile.SetPorticoRegion("");
            profile.SetPorticoAccountId("");
            profile.SetPorticoRoleName("");
            continue;
        }
        profile.SetPorticoSession(session->second);
    }
}

// Files the collected pairs under the section's name. Nothing happens before the first header or
// after a refused one, whose name is empty. A name that occurs twice reuses the same record, so a
// field set by the earlier section stays unless the later one sets it again.
void ConfigFileProfileFSM::FlushSection(State state, const std::string& sectionName, ProfileKeyValues& keyValues) {
    if (state == AwaitingSection || sectionName.empty()) return;
    if (state == InPorticoSession) {
        TavProfileConfig::PorticoSession& session = sessions_[sectionName];
        for (const auto& [key, value] : keyValues) {
            const auto* row = FindInStaticArray(PORTICO_SESSION_PROPERTY_FUNCS, key);
            if (row != nullptr) {
                TAV_LOGSTREAM_DEBUG(PARSER_TAG, "Found portico-session property " << row->key << " " << value);
                (session.*(row->setter))(value);
            } else {
                TAV_LOGSTREAM_INFO(PARSER_TAG,
                                   "Unknown property: " << key << " in the portico-session: " << sectionName);
            }
        }
        session.SetName(sectionName);
        session.SetAllKeyValPairs(keyValues);
        return;
    }
    if (state == InProfile) {
        TavProfileConfig& profile = profiles_[sectionName];
        for (const auto& [key, value] : keyValues) {
            const auto* row = FindInStaticArray(PROFILE_PROPERTY_FUNCS, key);
            if (row != nullptr) {
                TAV_LOGSTREAM_DEBUG(PARSER_TAG, "Found " << row->key << " " << value);
                (profile.*(row->setter))(value);
            } else if (key != ACCESS_KEY_ID_KEY && key != SECRET_KEY_KEY && key != SESSION_TOKEN_KEY &&
                       key != PORTICO_SESSION_KEY) {
                TAV_LOGSTREAM_INFO(PARSER_TAG, "Unknown property: " << key << " in the profile: " << sectionName);
            }
        }
        // The access key id decides: without it a secret or session token in the section sets no
        // credentials. With it but without a secret, credentials with an empty secret are stored
        // and the error is only logged.
        bool hasAccessKey = false;
        const std::string accessKey = LookUp(keyValues, ACCESS_KEY_ID_KEY, &hasAccessKey);
        if (hasAccessKey) {
            TAV_LOGSTREAM_DEBUG(PARSER_TAG, "found access key " << accessKey);
            bool hasSecret = false;
            const std::string secret = LookUp(keyValues, SECRET_KEY_KEY, &hasSecret);
            if (!hasSecret) {
                TAV_LOGSTREAM_ERROR(PARSER_TAG,
                                    "No secret access key found even though an access key was specified. "
                                    "This will cause all signed TAV calls to fail.");
            }
            profile.SetCredentials(Tav::Auth::TAVCredentials(accessKey, secret, LookUp(keyValues, SESSION_TOKEN_KEY)));
        }
        // One filled Portico field is enough to require a complete set. With a portico_session key
        // the account id and role name suffice, since the session supplies the start url and
        // region; without it all four are needed. A profile with start url, region and account id
        // but no role name and no session therefore loses those three, yet keeps its other
        // properties.
        if (!profile.GetPorticoStartUrl().empty() || !profile.GetPorticoRegion().empty() ||
            !profile.GetPorticoAccountId().empty() || !profile.GetPorticoRoleName().empty()) {
            bool hasSession = false;
            LookUp(keyValues, PORTICO_SESSION_KEY, &hasSession);
            const bool valid = hasSession
                                   ? (!profile.GetPorticoAccountId().empty() && !profile.GetPorticoRoleName().empty())
                                   : (!profile.GetPorticoStartUrl().empty() && !profile.GetPorticoRegion().empty() &&
                                      !profile.GetPorticoAccountId().empty() && !profile.GetPorticoRoleName().empty());
            if (!valid) {
                profile.SetPorticoStartUrl("");
                profile.SetPorticoRegion("");
                profile.SetPorticoAccountId("");
                profile.SetPorticoRoleName("");
                TAV_LOGSTREAM_ERROR(PARSER_TAG, "invalid Portico configuration for tav profile " << sectionName);
            }
        }
        profile.SetName(sectionName);
        // Moved last, because the lookups above still read the pairs. GetValue answers from them,
        // which is how keys without a table row, such as "plugin_name", reach a caller.
        profile.SetAllKeyValPairs(std::move(keyValues));
        return;
    }
    // Reached when an unexpected line broke off a named section: the state is then ParseFailed and
    // the pairs are not stored.
    TAV_LOGSTREAM_FATAL(PARSER_TAG, "Unknown parser error: unexpected state " << static_cast<int>(state));
}

// Reads a header into the name and state of the section it opens. Both change together, either at
// the very end on success or in `fail`, so no half-read header is ever in force.
void ConfigFileProfileFSM::ParseSectionDeclaration(const std::string& line, std::string& sectionName, State& state) {
    // The empty name keeps FlushSection from storing the section, and InUnknownSection lets the
    // parser pass over its lines, so one bad header does not stop the rest of the file.
    auto fail = [&](const std::string& message) {
        TAV_LOGSTREAM_ERROR(PARSER_TAG, message << line);
        sectionName.clear();
        state = InUnknownSection;
    };
    const size_t p0 = NextNonBlank(line, 0);
    if (p0 == std::string::npos || line[p0] != '[') {
        fail("First non-blank space character of a section definition must be [, line:");
        return;
    }
    size_t p = NextNonBlank(line, p0 + 1);
    if (p == std::string::npos) {
        fail("Unknown section found in the tav config file: ");
        return;
    }
    const size_t keyword = line.find(PROFILE_SECTION, p);
    if (keyword != std::string::npos && keyword <= p + 7) {
        // Seven is the length of "profile". In "[profile dev]" p is 1 and `after` is 8, the blank,
        // and p then moves to 9, the start of "dev". In "[profile-x]" position 8 holds a hyphen,
        // so the whole word is read as a plain name.
        const size_t after = p + 7;
        if (after >= line.size()) {
            fail("Invalid profile declaration. No characters were found following the keyword 'profile': ");
            return;
        }
        if (IsBlank(line[after])) {
            // Stays set for the rest of the file, and it is what lets a later portico-session
            // header be recognised as one.
            useProfilePrefix_ = true;
            p = NextNonBlank(line, after);
            // A start at the end of the line makes ParseIdentifier report a missing identifier.
            if (p == std::string::npos) p = line.size();
        } else if (line[after] == ']') {
            fail("Invalid profile declaration. The next character after 'profile' cannot be ']': ");
            return;
        }
    }
    std::string error;
    const std::string id = ParseIdentifier(line, p, error);
    if (!error.empty()) {
        fail("Failed to parse section identifier: " + error + " ");
        return;
    }
    size_t pos = p + id.size();
    State next = InProfile;
    std::string name = id;
    // The keyword is followed by a second identifier, which becomes the name. For
    // "[portico-session corp]" the first one covers positions 1 to 15, q is 17, and pos ends at
    // 21, the closing bracket.
    if (useProfilePrefix_ && id == PORTICO_SESSION_SECTION) {
        const size_t q = NextNonBlank(line, pos);
        if (q == std::string::npos) {
            fail("Expected a blank space after \"portico_session\" keyword: ");
            return;
        }
        name = ParseIdentifier(line, q, error);
        if (!error.empty()) {
            fail("Failed to parse section identifier: " + error + " ");
            return;
        }
        next = InPorticoSession;
        pos = q + name.size();
    }
    // Only blanks may stand between the name and the bracket: "[dev ]" is accepted, "[dev x]" is
    // refused at the x.
    const size_t close = NextNonBlank(line, pos);
    if (close == std::string::npos) {
        fail("Expected a non-blank space after section identifier (i.e. missing \"]\"): ");
        return;
    }
    if (line[close] != ']') {
        fail(
            "Missing closing bracket after Section Identifier (i.e. missing \"]\" or extra non-blank characters before "
            "\"]\"): ");
        return;
    }
    const size_t rest = NextNonBlank(line, close + 1);
    if (rest != std::string::npos && line[rest] != '#' && line[rest] != ';') {
        fail("Found unexpected characters after closing bracket of Section Identifier ");
        return;
    }
    if (name.empty()) {
        TAV_LOGSTREAM_FATAL(PARSER_TAG, "Unexpected parser state after attempting to parse section " << line);
        sectionName.clear();
        state = InUnknownSection;
        return;
    }
    sectionName = name;
    state = next;
}

// Returns the run of allowed characters from `start`, without skipping anything, so the caller
// finds the next position by adding its length. For "[dev]" and start 1 the run ends at 4 and
// gives "dev"; "[a$b]" fails because neither a blank nor a bracket follows the a. A result is
// valid only when `error` is empty.
std::string ConfigFileProfileFSM::ParseIdentifier(const std::string& line, size_t start, std::string& error) const {
    error.clear();
    if (start >= line.size()) {
        error = "identifier is missing";
        return {};
    }
    size_t end = line.find_first_not_of(IDENTIFIER_ALLOWED_CHARACTERS, start);
    if (end == start) {
        error = "identifier is missing";
        return {};
    }
    if (end == std::string::npos || !(IsBlank(line[end]) || line[end] == ']')) {
        error = "a blank space character or closing bracket is expected after Identifier";
        return {};
    }
    return line.substr(start, end - start);
}

// Only notes the file and the flag; the file is opened by Load or PersistProfiles. The loader
// takes no lock, so callers that share one must serialise their calls.
TavProfileConfigFileLoader::TavProfileConfigFileLoader(const std::string& fileName, bool useProfilePrefix)
    : fileName_(fileName), useProfilePrefix_(useProfilePrefix) {
    TAV_LOGSTREAM_INFO(LOADER_TAG, "Initializing config loader against fileName "
                                       << fileName << " and using profilePrefix = " << (useProfilePrefix ? 1 : 0));
}

// False means that the file could not be opened or gave no profile. The load time then keeps its
// earlier value.
bool TavProfileConfigFileLoader::Load() {
    if (LoadInternal()) {
        TAV_LOGSTREAM_INFO(LOADER_TAG, "Successfully reloaded configuration.");
        lastLoadTime_ = Tav::Utils::DateTime::Now();
        TAV_LOGSTREAM_TRACE(LOADER_TAG,
                            "reloaded config at " << lastLoadTime_.ToGmtString(Tav::Utils::DateFormat::ISO_8601));
        return true;
    }
    TAV_LOGSTREAM_INFO(LOADER_TAG, "Failed to reload configuration.");
    return false;
}

bool TavProfileConfigFileLoader::LoadInternal() {
    // Cleared before the file is opened, so after a failed load no profiles of an earlier one
    // remain.
    profiles_.clear();
    std::ifstream file(fileName_);
    if (!file) {
        TAV_LOGSTREAM_INFO(LOADER_TAG, "Unable to open config file " << fileName_ << " for reading.");
        return false;
    }
    ConfigFileProfileFSM parser(useProfilePrefix_);
    parser.ParseStream(file);
    profiles_ = parser.GetProfiles();
    // Success means at least one profile, not a parse without errors: a file that breaks off after
    // its second section still loads with what was completed.
    return !profiles_.empty();
}

bool TavProfileConfigFileLoader::PersistProfiles(const std::map<std::string, TavProfileConfig>& profiles) {
    if (PersistInternal(profiles)) {
        TAV_LOGSTREAM_INFO(LOADER_TAG, "Successfully persisted configuration.");
        // The held profiles are replaced only after the write reported success, so a file that
        // cannot be opened leaves them as they were.
        profiles_ = profiles;
        lastLoadTime_ = Tav::Utils::DateTime::Now();
        TAV_LOGSTREAM_TRACE(LOADER_TAG,
                            "persisted config at " << lastLoadTime_.ToGmtString(Tav::Utils::DateFormat::ISO_8601));
        return true;
    }
    TAV_LOGSTREAM_WARN(LOADER_TAG, "Failed to persist configuration.");
    return false;
}

// Opening with trunc discards the old content, so the file afterwards holds just what is passed
// in: credentials, the properties of the table and session links. Comments and keys without a
// table row are not carried over.
bool TavProfileConfigFileLoader::PersistInternal(const std::map<std::string, TavProfileConfig>& profiles) {
    std::ofstream file(fileName_, std::ios::out | std::ios::trunc);
    if (!file) {
        TAV_LOGSTREAM_WARN(LOADER_TAG, "Unable to open config file " << fileName_ << " for writing.");
        return false;
    }
    std::map<std::string, TavProfileConfig::PorticoSession> sessions;
    for (const auto& [key, profile] : profiles) {
        TAV_LOGSTREAM_DEBUG(LOADER_TAG, "Writing profile " << key << " to disk.");
        // Without the prefix this writes "[ dev]", with a blank after the bracket; the parser
        // skips it and reads the name "dev".
        file << "[" << (useProfilePrefix_ ? PROFILE_SECTION : "") << " " << profile.GetName() << "]" << std::endl;
        const Tav::Auth::TAVCredentials& credentials = profile.GetCredentials();
        if (!credentials.GetAccessKeyId().empty())
            file << ACCESS_KEY_ID_KEY << "=" << credentials.GetAccessKeyId() << std::endl;
        if (!credentials.GetSecretKey().empty())
            file << SECRET_KEY_KEY << "=" << credentials.GetSecretKey() << std::endl;
        if (!credentials.GetSessionToken().empty()) {
            file << SESSION_TOKEN_KEY << "=" << credentials.GetSessionToken() << std::endl;
        }
        for (const auto& row : PROFILE_PROPERTY_FUNCS) {
            const std::string& value = (profile.*(row.getter))();
            if (!value.empty()) file << row.key << "=" << value << std::endl;
        }
        if (profile.IsPorticoSessionSet()) {
            const TavProfileConfig::PorticoSession& session = profile.GetPorticoSession();
            // Several profiles may share a session, which is written once, after them. emplace
            // keeps the first one noted under a name; a later one with other properties only
            // causes the warning, and the first one's values reach the file.
            const auto noted = sessions.emplace(session.GetName(), session);
            if (!noted.second && noted.first->second != session) {
                TAV_LOGSTREAM_WARN(LOADER_TAG,
                                   "2 or more profiles reference 'portico-session' section with the same "
                                   "name but different properties: "
                                       << session.GetName());
            }
            file << PORTICO_SESSION_KEY << "=" << session.GetName() << std::endl;
        }
        file << std::endl;
    }
    // Written in name order, as the map sorts them. Their place after the profiles does not matter
    // for linking, which happens once the whole file has been read.
    for (const auto& [name, session] : sessions) {
        TAV_LOGSTREAM_DEBUG(LOADER_TAG, "Writing portico-session " << name << " to disk.");
        file << "[" << PORTICO_SESSION_SECTION << " " << name << "]" << std::endl;
        if (!session.GetPorticoRegion().empty())
            file << PORTICO_REGION_KEY << "=" << session.GetPorticoRegion() << std::endl;
        if (!session.GetPorticoStartUrl().empty()) {
            file << PORTICO_START_URL_KEY << "=" << session.GetPorticoStartUrl() << std::endl;
        }
        file << std::endl;
    }
    TAV_LOGSTREAM_INFO(LOADER_TAG, "Profiles written to config file " << fileName_);
    return true;
}
