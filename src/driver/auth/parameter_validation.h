// Required connection keys per authentication type.
//
// Each authentication type that cannot work without certain keys has a fixed,
// ordered list of them; a validator checks one list against the settings and
// answers either true (every key present) or the message
// "Required connection parameter is missing: <first missing key>". Nothing
// here throws for a missing key: callers decide (browse-connect answers
// SQL_NEED_DATA, the query-service client and the sign-in providers throw
// std::runtime_error with the message).
//
// Thread safety: the lists are constants; each key check takes the settings'
// mutex for that key only.
#ifndef QUARRY_DRIVER_AUTH_PARAMETER_VALIDATION_H
#define QUARRY_DRIVER_AUTH_PARAMETER_VALIDATION_H

#include <array>
#include <string>
#include <string_view>
#include <variant>

class ConnectionSettings;

// true: every key present; text: the message naming the first missing key.
using ValidationResult = std::variant<bool, std::string>;

inline bool IsValid(const ValidationResult& result) {
    return std::holds_alternative<bool>(result);
}
inline std::string ValidationMessage(const ValidationResult& result) {
    const std::string* text = std::get_if<std::string>(&result);
    return text ? *text : std::string();
}

extern const char ERROR_HEADER[];  // "Required connection parameter is missing: "

inline constexpr std::array<std::string_view, 1> REQUIRED_PARAMETERS = {"TavRegion"};
inline constexpr std::array<std::string_view, 2> WARDEN_REQUIRED_PARAMETERS = {"UID", "PWD"};
inline constexpr std::array<std::string_view, 5> AZURE_REQUIRED_PARAMETERS = {"UID", "PWD", "idp_tenant", "client_id",
                                                                              "client_secret"};
inline constexpr std::array<std::string_view, 1> BROWSER_SAML_REQUIRED_PARAMETERS = {"login_url"};
inline constexpr std::array<std::string_view, 2> BROWSER_AZURE_REQUIRED_PARAMETERS = {"idp_tenant", "client_id"};
inline constexpr std::array<std::string_view, 6> OKTA_REQUIRED_PARAMETERS = {"UID",      "PWD",    "idp_host",
                                                                             "idp_port", "app_id", "app_name"};
inline constexpr std::array<std::string_view, 2> ADFS_REQUIRED_PARAMETERS = {"idp_host", "idp_port"};
// ADFS signs in with its form when it has a user name or a password, and then needs both of them;
// with neither it means the Windows sign-in (refused on this platform, not a missing key).
inline constexpr std::array<std::string_view, 2> ADFS_FORM_PARAMETERS = {"UID", "PWD"};
inline constexpr std::array<std::string_view, 4> BROWSE_PORTICO_OIDC_REQUIRED_PARAMETERS = {
    "portico_oidc_region", "portico_oidc_start_url", "portico_oidc_account_id", "portico_oidc_role_name"};
inline constexpr std::array<std::string_view, 2> JWT_REQUIRED_PARAMETERS = {"preferred_role", "role_session_name"};
inline constexpr std::array<std::string_view, 4> JWT_TIP_REQUIRED_PARAMETERS = {
    "web_identity_token", "ApplicationRoleLocus", "WorkgroupLocus", "role_session_name"};
inline constexpr std::array<std::string_view, 5> BROWSER_OIDC_TIP_REQUIRED_PARAMETERS = {
    "client_id", "IdpWellKnownConfigurationUrl", "ApplicationRoleLocus", "WorkgroupLocus", "role_session_name"};
inline constexpr std::array<std::string_view, 3> PING_REQUIRED_PARAMETERS = {"idp_host", "idp_port", "partner_spid"};
inline constexpr std::array<std::string_view, 1> EXTERNAL_REQUIRED_PARAMETERS = {"ExecutablePath"};

// The keys that browse-connect offers as optional, for every type.
inline constexpr std::array<std::string_view, 21> OPTIONAL_PARAMETERS = {"ResultFetcher",
                                                                         "RowsToFetchPerBlock",
                                                                         "CaskOutputEncOption",
                                                                         "role_session_name",
                                                                         "UseProxy",
                                                                         "UseProxyForIdP",
                                                                         "NonProxyHost",
                                                                         "CorbelEnabled",
                                                                         "QueryExternalCatalogs",
                                                                         "ProxyUID",
                                                                         "ProxyPWD",
                                                                         "CaskOutputEncKeywardKey",
                                                                         "CaskOutputLocation",
                                                                         "CaskResultBlockSize",
                                                                         "UseSingleCatalogAndSchema",
                                                                         "duration",
                                                                         "AccessRoleLocus",
                                                                         "CustomerVsbApplicationLocus",
                                                                         "Scope",
                                                                         "IdpResponseTimeout",
                                                                         "listen_port"};

// A view of one of the lists above, so that a table can name a list of any length.
class KeyList {
public:
    constexpr KeyList() = default;
    template <size_t N>
    constexpr KeyList(const std::array<std::string_view, N>& keys) : keys_(keys.data()), size_(N) {}
    template <size_t N>
    constexpr KeyList(const std::string_view (&keys)[N]) : keys_(keys), size_(N) {}

    constexpr const std::string_view* begin() const { return keys_; }
    constexpr const std::string_view* end() const { return keys_ + size_; }
    constexpr size_t size() const { return size_; }

private:
    const std::string_view* keys_ = nullptr;
    size_t size_ = 0;
};

// A check of one list; the type-table of auth.h names one per authentication type.
using Validator = ValidationResult (*)(const ConnectionSettings&);

// Checks the keys in list order; stops at the first missing one.
template <size_t N>
ValidationResult IsParameterMissing(const ConnectionSettings& settings, const std::array<std::string_view, N>& keys);

ValidationResult ValidateBasicRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateWardenRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateAzureAdRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateBrowserSamlRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateBrowserAzureAdRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateOktaRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateAdfsRequiredParameters(const ConnectionSettings& settings);
// True with neither UID nor PWD (the Windows sign-in); else the check of ADFS_FORM_PARAMETERS.
ValidationResult ValidateAdfsFormParameters(const ConnectionSettings& settings);
ValidationResult ValidateBrowserPorticoOIDCRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateJwtRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateJwtTipRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateBrowserOidcTipRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidatePingRequiredParameters(const ConnectionSettings& settings);
ValidationResult ValidateExternalCredentialRequiredParameters(const ConnectionSettings& settings);

// Connect-time check: the region key, then the connect-time list of the
// type (types 0 and 3 to 9, SignInType::connectCheck in auth.h). True when a
// key is missing.
bool IsRequiredParametersMissing(const ConnectionSettings& settings);

// Browse-connect completion string: "TavRegion:TavRegion=?;", every required
// key of the type (types 0 and 3 to 9), then "*key:key=?;" for each
// optional key.
std::string BuildStringWithMissingParameters(const ConnectionSettings& settings);

inline void InsertParameterIntoOutString(KeyList keys, std::string& out, bool optional) {
    for (std::string_view key : keys) {
        if (optional) out += '*';
        out.append(key).append(":").append(key).append("=?;");
    }
}

template <size_t N>
void InsertParameterIntoOutString(const std::array<std::string_view, N>& keys, std::string& out, bool optional) {
    InsertParameterIntoOutString(KeyList(keys), out, optional);
}

#endif
