// One section of the shared configuration or credentials file: typed fields for the keys the SDK
// knows, every key = value line in a map, and an attached sign-on session. A plain value type;
// not guarded against concurrent change.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <tav/core/auth/tav_credentials.h>

namespace Tav {
namespace Config {

// Spellings as they stand in the files. The hyphen matters: "portico-session" heads a section of
// its own, while "portico_session" with an underscore is a key inside a section.
constexpr char PROFILE_SECTION[] = "profile";
constexpr char PORTICO_SESSION_SECTION[] = "portico-session";
constexpr char PORTICO_SESSION_KEY[] = "portico_session";
// The three credential keys have no entry in PROFILE_PROPERTY_FUNCS, so a lookup of them there
// gives null; their values reach a profile through SetCredentials as one object.
constexpr char ACCESS_KEY_ID_KEY[] = "tav_access_key_id";
constexpr char SECRET_KEY_KEY[] = "tav_secret_access_key";
constexpr char SESSION_TOKEN_KEY[] = "tav_session_token";
constexpr char PORTICO_START_URL_KEY[] = "portico_start_url";
constexpr char PORTICO_REGION_KEY[] = "portico_region";
constexpr char PORTICO_ACCOUNT_ID_KEY[] = "portico_account_id";
constexpr char PORTICO_ROLE_NAME_KEY[] = "portico_role_name";
constexpr char ROLE_LOCUS_KEY[] = "role_locus";
constexpr char EXTERNAL_ID_KEY[] = "external_id";
constexpr char CREDENTIAL_PROCESS_COMMAND[] = "credential_process";
constexpr char SOURCE_PROFILE_KEY[] = "source_profile";

// The typed fields and the key map are stored apart and no inline setter updates both: after
// SetRegion("x") the map is unchanged, and SetKeyValues leaves GetRegion as it was. Code that
// fills a profile has to set both for them to agree.
class Profile {
 public:
  // Carries its own name, region, start URL and key map, separate from the fields of the same
  // names in the enclosing Profile; setting one side does not change the other.
  class PorticoSession {
   public:
    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& value) { m_name = value; }
    const std::string& GetPorticoRegion() const { return m_porticoRegion; }
    void SetPorticoRegion(const std::string& value) { m_porticoRegion = value; }
    const std::string& GetPorticoStartUrl() const { return m_porticoStartUrl; }
    void SetPorticoStartUrl(const std::string& value) { m_porticoStartUrl = value; }
    const std::map<std::string, std::string>& GetKeyValues() const { return m_keyValPairs; }
    // Replaces the whole map instead of merging into it, so keys missing from the argument are
    // gone afterwards.
    void SetKeyValues(const std::map<std::string, std::string>& map) { m_keyValPairs = map; }
    std::string GetValue(const std::string& key) const;
    bool operator==(const PorticoSession& other) const;
    // Defined through operator==, so the two cannot disagree when a field is added to the
    // comparison.
    bool operator!=(const PorticoSession& other) const { return !(*this == other); }

   private:
    std::string m_name;
    std::string m_porticoRegion;
    std::string m_porticoStartUrl;
    std::map<std::string, std::string> m_keyValPairs;
  };

  // The getters return references into this object: they end with the profile and show later
  // setter calls, so copy the value to keep it longer.
  const std::string& GetName() const { return m_name; }
  void SetName(const std::string& value) { m_name = value; }
  const Auth::TAVCredentials& GetCredentials() const { return m_credentials; }
  void SetCredentials(const Auth::TAVCredentials& value) { m_credentials = value; }
  const std::string& GetRegion() const { return m_region; }
  void SetRegion(const std::string& value) { m_region = value; }
  const std::string& GetRoleLocus() const { return m_roleLocus; }
  void SetRoleLocus(const std::string& value) { m_roleLocus = value; }
  const std::string& GetExternalId() const { return m_externalId; }
  void SetExternalId(const std::string& value) { m_externalId = value; }
  const std::string& GetSourceProfile() const { return m_sourceProfile; }
  void SetSourceProfile(const std::string& value) { m_sourceProfile = value; }
  const std::string& GetCredentialProcess() const { return m_credentialProcess; }
  void SetCredentialProcess(const std::string& value) { m_credentialProcess = value; }
  const std::string& GetPorticoStartUrl() const { return m_porticoStartUrl; }
  void SetPorticoStartUrl(const std::string& value) { m_porticoStartUrl = value; }
  const std::string& GetPorticoRegion() const { return m_porticoRegion; }
  void SetPorticoRegion(const std::string& value) { m_porticoRegion = value; }
  const std::string& GetPorticoAccountId() const { return m_porticoAccountId; }
  void SetPorticoAccountId(const std::string& value) { m_porticoAccountId = value; }
  const std::string& GetPorticoRoleName() const { return m_porticoRoleName; }
  void SetPorticoRoleName(const std::string& value) { m_porticoRoleName = value; }
  const std::string& GetDefaultsMode() const { return m_defaultsMode; }
  void SetDefaultsMode(const std::string& value) { m_defaultsMode = value; }
  const std::map<std::string, std::string>& GetKeyValues() const { return m_keyValPairs; }
  void SetKeyValues(const std::map<std::string, std::string>& map) { m_keyValPairs = map; }
  // The key's value among the section's lines, or "" when absent.
  std::string GetValue(const std::string& key) const;
  // Tells an attached session with empty fields from none at all, which GetPorticoSession alone
  // cannot show.
  bool HasPorticoSession() const { return m_porticoSessionAttached; }
  // Without an attached session this is a default-constructed one with empty strings, so ask
  // HasPorticoSession first.
  const PorticoSession& GetPorticoSession() const { return m_porticoSession; }
  // Attaches the session.
  void SetPorticoSession(const PorticoSession& value) {
    // No method clears the flag again; a second call replaces the session, and the profile keeps
    // its own copy.
    m_porticoSessionAttached = true;
    m_porticoSession = value;
  }

 private:
  std::string m_name;
  std::string m_region;
  Auth::TAVCredentials m_credentials;
  std::string m_roleLocus;
  std::string m_externalId;
  std::string m_sourceProfile;
  std::string m_credentialProcess;
  std::string m_porticoStartUrl;
  std::string m_porticoRegion;
  std::string m_porticoAccountId;
  std::string m_porticoRoleName;
  std::string m_defaultsMode;
  std::map<std::string, std::string> m_keyValPairs;
  // The initializer is needed: without it a default-constructed profile would hold an
  // indeterminate flag.
  bool m_porticoSessionAttached = false;
  PorticoSession m_porticoSession;
};

// A configuration key with its setter and getter on the record type.
template <typename Record>
struct PropertyAccessFunctions {
  // Not owned: the text must outlive the entry, and must not be null because FindInStaticArray
  // compares it with a std::string.
  const char* propertyName;
  // A plain function pointer that receives the record as an argument, so one constant table serves
  // every record; a lambda fits here only if it captures nothing.
  void (*setter)(Record&, const std::string&);
  // Returns a reference, so it must name something that lives in the record, not a temporary.
  const std::string& (*getter)(const Record&);
};
using ProfilePropertyAccessFunctions = PropertyAccessFunctions<Profile>;
using PorticoSessionPropertyAccessFunctions = PropertyAccessFunctions<Profile::PorticoSession>;

// Ten entries: region, portico_start_url, portico_region, portico_account_id, portico_role_name,
// role_locus, external_id, credential_process, source_profile, defaults_mode.
extern const ProfilePropertyAccessFunctions PROFILE_PROPERTY_FUNCS[10];
// Two entries: portico_region, portico_start_url.
extern const PorticoSessionPropertyAccessFunctions PORTICO_SESSION_PROPERTY_FUNCS[2];

// The first entry named exactly `key`, or null.
template <typename Entry, size_t N>
const Entry* FindInStaticArray(const Entry (&table)[N], const std::string& key) {
  // N is deduced from the array itself, so the scan cannot run past the end, and a bare pointer
  // does not compile as a table.
  for (const Entry& entry : table) {
    // Compares characters, not addresses, because `key` is a std::string; case counts, so "Region"
    // does not find "region". The result points into the table and is valid as long as the table
    // is.
    if (key == entry.propertyName) return &entry;
  }
  // An ordinary outcome for keys without a typed field, such as "tav_session_token" in the profile
  // table; callers must test for null before using the setter or getter.
  return nullptr;
}

}  // namespace Config
}  // namespace Tav
