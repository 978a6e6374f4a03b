// The driver's own reader (and writer) of the shared config and credentials files: an INI-style
// parser that turns a file into profiles (TavProfileConfig), linking each to the portico-session
// section it names. It is lenient: a bad line or section is logged (SDK log system, tags
// "Tav::Config::ConfigFileProfileFSM" and "TavProfileConfigFileLoader") and skipped or ends the
// parse; what was read before stays usable; nothing throws. Lines may end in LF or CR LF.
//
// A loader and its parser are used by one thread at a time.
#ifndef QUARRY_DRIVER_AUTH_PROVIDERS_TAV_PROFILE_CONFIG_FILE_LOADER_H
#define QUARRY_DRIVER_AUTH_PROVIDERS_TAV_PROFILE_CONFIG_FILE_LOADER_H

#include <cstdint>
#include <istream>
#include <map>
#include <string>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/utils/date_time.h>

// Orders keys by strcasecmp: keys that differ only in case are one entry.
struct CaseInsensitiveProfileComp {
    bool operator()(const std::string& a, const std::string& b) const;
};
using ProfileKeyValues = std::map<std::string, std::string, CaseInsensitiveProfileComp>;

class TavProfileConfig {
public:
    class PorticoSession {
    public:
        const std::string& GetName() const { return name_; }
        void SetName(const std::string& value) { name_ = value; }
        const std::string& GetPorticoRegion() const { return region_; }
        void SetPorticoRegion(const std::string& value) { region_ = value; }
        const std::string& GetPorticoStartUrl() const { return startUrl_; }
        void SetPorticoStartUrl(const std::string& value) { startUrl_ = value; }
        const ProfileKeyValues& GetAllKeyValPairs() const { return keyValues_; }
        void SetAllKeyValPairs(const ProfileKeyValues& value) { keyValues_ = value; }
        // Name, region, start URL and pairs equal (pairs compared exactly).
        bool operator==(const PorticoSession& other) const;
        bool operator!=(const PorticoSession& other) const { return !(*this == other); }

    private:
        std::string name_;
        std::string region_;
        std::string startUrl_;
        ProfileKeyValues keyValues_;
    };

    const std::string& GetName() const { return name_; }
    void SetName(const std::string& value) { name_ = value; }
    const std::string& GetRegion() const { return region_; }
    void SetRegion(const std::string& value) { region_ = value; }
    const Tav::Auth::TAVCredentials& GetCredentials() const { return credentials_; }
    void SetCredentials(const Tav::Auth::TAVCredentials& value) { credentials_ = value; }
    const std::string& GetRoleLocus() const { return roleLocus_; }
    void SetRoleLocus(const std::string& value) { roleLocus_ = value; }
    const std::string& GetExternalId() const { return externalId_; }
    void SetExternalId(const std::string& value) { externalId_ = value; }
    const std::string& GetSourceProfile() const { return sourceProfile_; }
    void SetSourceProfile(const std::string& value) { sourceProfile_ = value; }
    const std::string& GetCredentialProcess() const { return credentialProcess_; }
    void SetCredentialProcess(const std::string& value) { credentialProcess_ = value; }
    const std::string& GetPorticoStartUrl() const { return porticoStartUrl_; }
    void SetPorticoStartUrl(const std::string& value) { porticoStartUrl_ = value; }
    const std::string& GetPorticoRegion() const { return porticoRegion_; }
    void SetPorticoRegion(const std::string& value) { porticoRegion_ = value; }
    const std::string& GetPorticoAccountId() const { return porticoAccountId_; }
    void SetPorticoAccountId(const std::string& value) { porticoAccountId_ = value; }
    const std::string& GetPorticoRoleName() const { return porticoRoleName_; }
    void SetPorticoRoleName(const std::string& value) { porticoRoleName_ = value; }
    const std::string& GetDefaultsMode() const { return defaultsMode_; }
    void SetDefaultsMode(const std::string& value) { defaultsMode_ = value; }
    const ProfileKeyValues& GetAllKeyValPairs() const { return keyValues_; }
    void SetAllKeyValPairs(ProfileKeyValues value) { keyValues_ = std::move(value); }
    // The value of a key (looked up without regard to case), or "".
    std::string GetValue(const std::string& key) const;
    bool IsPorticoSessionSet() const { return sessionAttached_; }
    const PorticoSession& GetPorticoSession() const { return session_; }
    void SetPorticoSession(const PorticoSession& value) {
        session_ = value;
        sessionAttached_ = true;
    }

private:
    std::string name_;
    std::string region_;
    Tav::Auth::TAVCredentials credentials_;
    std::string roleLocus_;
    std::string externalId_;
    std::string sourceProfile_;
    std::string credentialProcess_;
    std::string porticoStartUrl_;
    std::string porticoRegion_;
    std::string porticoAccountId_;
    std::string porticoRoleName_;
    std::string defaultsMode_;
    ProfileKeyValues keyValues_;
    bool sessionAttached_ = false;
    PorticoSession session_;
};

extern const char REGION_KEY[];
extern const char PORTICO_START_URL_KEY[];
extern const char PORTICO_REGION_KEY[];
extern const char PORTICO_ACCOUNT_ID_KEY[];
extern const char PORTICO_ROLE_NAME_KEY[];
extern const char ROLE_LOCUS_KEY[];
extern const char EXTERNAL_ID_KEY[];
extern const char CREDENTIAL_PROCESS_COMMAND[];
extern const char SOURCE_PROFILE_KEY[];
extern const char DEFAULTS_MODE_KEY[];
extern const char ACCESS_KEY_ID_KEY[];
extern const char SECRET_KEY_KEY[];
extern const char SESSION_TOKEN_KEY[];
extern const char PORTICO_SESSION_KEY[];
extern const char PORTICO_SESSION_SECTION[];
extern const char PROFILE_SECTION[];

// One parse of one file.
class ConfigFileProfileFSM {
public:
    enum State : int32_t {
        AwaitingSection = 0,
        InProfile = 1,
        InPorticoSession = 2,
        InUnknownSection = 3,
        ParseFailed = 4
    };

    explicit ConfigFileProfileFSM(bool useProfilePrefix);
    void ParseStream(std::istream& stream);
    const std::map<std::string, TavProfileConfig>& GetProfiles() const { return profiles_; }
    State GetState() const { return state_; }

private:
    void FlushSection(State state, const std::string& sectionName, ProfileKeyValues& keyValues);
    void ParseSectionDeclaration(const std::string& line, std::string& sectionName, State& state);
    std::string ParseIdentifier(const std::string& line, size_t start, std::string& error) const;
    void LinkSessions();

    bool useProfilePrefix_;
    State state_ = AwaitingSection;
    std::map<std::string, TavProfileConfig> profiles_;
    std::map<std::string, TavProfileConfig::PorticoSession> sessions_;
};

class TavProfileConfigFileLoader {
public:
    TavProfileConfigFileLoader(const std::string& fileName, bool useProfilePrefix);
    virtual ~TavProfileConfigFileLoader() = default;

    // Reads the file; true when at least one profile was found.
    bool Load();
    // Writes the profiles (their table fields, credentials and session references) to the file.
    bool PersistProfiles(const std::map<std::string, TavProfileConfig>& profiles);
    const std::map<std::string, TavProfileConfig>& GetProfiles() const { return profiles_; }

private:
    bool LoadInternal();
    bool PersistInternal(const std::map<std::string, TavProfileConfig>& profiles);

    std::string fileName_;
    bool useProfilePrefix_;
    Tav::Utils::DateTime lastLoadTime_;
    std::map<std::string, TavProfileConfig> profiles_;
};

#endif
