/*
 * Gives a profile and its portico session lookup by raw key, and ties configuration keys to typed
 * setters and getters through two tables. Code that handles a section can walk a table and move
 * text to or from the matching field without a branch for each key; persisting a profile works
 * this way. The entries capture nothing and act on whichever object is passed in.
 */
#include <tav/core/config/tav_profile_config.h>

namespace Tav {
namespace Config {

// An absent key and a key stored with an empty value give the same empty result.
std::string Profile::PorticoSession::GetValue(const std::string& key) const {
  auto it = m_keyValPairs.find(key);
  return it == m_keyValPairs.end() ? std::string() : it->second;
}

// The raw pairs count too: equal name, region and start URL are not enough if one other key
// differs.
bool Profile::PorticoSession::operator==(const PorticoSession& other) const {
  return m_name == other.m_name && m_porticoRegion == other.m_porticoRegion &&
         m_porticoStartUrl == other.m_porticoStartUrl && m_keyValPairs == other.m_keyValPairs;
}

std::string Profile::GetValue(const std::string& key) const {
  auto it = m_keyValPairs.find(key);
  return it == m_keyValPairs.end() ? std::string() : it->second;
}

#define TAV_PROFILE_PROPERTY(key, Name)                                      \
  ProfilePropertyAccessFunctions {                                           \
    key, [](Profile& p, const std::string& v) { p.Set##Name(v); },           \
        [](const Profile& p) -> const std::string& { return p.Get##Name(); } \
  }

// PersistInternal writes properties in this order. The bound is explicit, so an eleventh entry
// needs a larger one to compile.
const ProfilePropertyAccessFunctions PROFILE_PROPERTY_FUNCS[10] = {
    TAV_PROFILE_PROPERTY("region", Region),
    TAV_PROFILE_PROPERTY(PORTICO_START_URL_KEY, PorticoStartUrl),
    TAV_PROFILE_PROPERTY(PORTICO_REGION_KEY, PorticoRegion),
    TAV_PROFILE_PROPERTY(PORTICO_ACCOUNT_ID_KEY, PorticoAccountId),
    TAV_PROFILE_PROPERTY(PORTICO_ROLE_NAME_KEY, PorticoRoleName),
    TAV_PROFILE_PROPERTY(ROLE_LOCUS_KEY, RoleLocus),
    TAV_PROFILE_PROPERTY(EXTERNAL_ID_KEY, ExternalId),
    TAV_PROFILE_PROPERTY(CREDENTIAL_PROCESS_COMMAND, CredentialProcess),
    TAV_PROFILE_PROPERTY(SOURCE_PROFILE_KEY, SourceProfile),
    TAV_PROFILE_PROPERTY("defaults_mode", DefaultsMode),
};
#undef TAV_PROFILE_PROPERTY

const PorticoSessionPropertyAccessFunctions PORTICO_SESSION_PROPERTY_FUNCS[2] = {
    {PORTICO_REGION_KEY, [](Profile::PorticoSession& s, const std::string& v) { s.SetPorticoRegion(v); },
     [](const Profile::PorticoSession& s) -> const std::string& { return s.GetPorticoRegion(); }},
    {PORTICO_START_URL_KEY, [](Profile::PorticoSession& s, const std::string& v) { s.SetPorticoStartUrl(v); },
     [](const Profile::PorticoSession& s) -> const std::string& { return s.GetPorticoStartUrl(); }},
};

}  // namespace Config
}  // namespace Tav
