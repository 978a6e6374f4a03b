/*
 * Turns a connection's settings into the credentials provider of its authentication type, with one
 * constant table holding what differs from type to type. BuildCredentialProvider reads the type
 * from the settings, finds its row and either calls the row's factory or, for a SAML row, hands
 * over to CreateSamlCredentialsProvider, which looks the row up again and calls that factory
 * itself. The two FindSignInType overloads reach the same rows by value or by name. Lookup by
 * value is plain indexing, so the rows must stand in the order of the enum's values, which a
 * compile-time check enforces.
 */
#include "auth/auth.h"

#include <stdexcept>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>

#include "auth/saml/adfs_credentials_provider.h"
#include "auth/saml/azure_credentials_provider.h"
#include "auth/saml/browser_azure_credentials_provider.h"
#include "auth/oidc/browser_oidc_tip_credentials_provider.h"
#include "auth/oidc/browser_portico_oidc_credentials_provider.h"
#include "auth/saml/browser_saml_credentials_provider.h"
#include "auth/providers/external_credentials_provider.h"
#include "auth/oidc/jwt_basic_credentials_provider.h"
#include "auth/oidc/jwt_tip_credentials_provider.h"
#include "auth/saml/okta_credentials_provider.h"
#include "auth/parameter_validation.h"
#include "auth/saml/ping_credentials_provider.h"
#include "auth/providers/profile_credentials_provider.h"
#include "connection_settings.h"
#include "logger.h"
#include "text_utils.h"

namespace {

using ProviderPtr = std::shared_ptr<Tav::Auth::TAVCredentialsProvider>;

// UID, PWD and SessionToken as they stand (empty values included), never expiring.
ProviderPtr BuildFixedCredentials(const ConnectionSettings& settings) {
    // Three texts in a row, so a swapped pair would still compile: keep the order UID, PWD,
    // SessionToken.
    return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials(
        settings.GetParameter("UID"), settings.GetParameter("PWD"), settings.GetParameter("SessionToken")));
}

// Takes the settings only to fit SignInType::Factory. No connection key is passed to the chain, so
// a UID or PWD in the settings does not change the provider built here.
ProviderPtr BuildDefaultChain(const ConnectionSettings&) {
    return std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>();
}

// Loads again from the instance-metadata service every five minutes.
ProviderPtr BuildInstanceProfile(const ConnectionSettings&) {
    // The argument counts milliseconds: 300000 / 1000 / 60 gives the five minutes.
    return std::make_shared<Tav::Auth::InstanceProfileCredentialsProvider>(300000);
}

// Each instantiation is an ordinary function with the Factory signature, so the table can hold its
// address as a constant. Provider must be constructible from the settings and convert to a
// TAVCredentialsProvider pointer, or the row naming it does not compile.
template <typename Provider>
ProviderPtr Build(const ConnectionSettings& settings) {
    return std::make_shared<Provider>(settings);
}

// Values of the saml column. The flag picks the route and not just the log lines: a kSaml row is
// built through CreateSamlCredentialsProvider, which refuses a kPlain row.
constexpr bool kSaml = true;
constexpr bool kPlain = false;

// The profile keys each plugin type takes over from a profile that names it.
constexpr std::array<std::string_view, 10> kAdfsProfileKeys = {
    "preferred_role", "duration",     "idp_host",     "idp_port", "LoginToRP", "UID", "PWD",
    "UseProxyForIdP", "SSL_Insecure", "CorbelEnabled"};
// The array sizes are written by hand. Too small a number fails to compile, but too large a one
// pads the list with empty names: with 11 here, the eleventh key would be empty. Change the size
// with each key added or removed.
constexpr std::array<std::string_view, 10> kAzureAdProfileKeys = {
    "preferred_role", "duration",     "idp_tenant",   "client_id", "client_secret", "UID", "PWD",
    "UseProxyForIdP", "SSL_Insecure", "CorbelEnabled"};
// UID and PWD are not in this list, so a profile that names JWT does not hand them over.
constexpr std::array<std::string_view, 4> kJwtProfileKeys = {"preferred_role", "duration", "web_identity_token",
                                                             "role_session_name"};
constexpr std::array<std::string_view, 15> kOktaProfileKeys = {"preferred_role",
                                                               "duration",
                                                               "idp_host",
                                                               "idp_port",
                                                               "app_id",
                                                               "app_name",
                                                               "UID",
                                                               "PWD",
                                                               "okta_mfa_wait_time",
                                                               "okta_mfa_type",
                                                               "okta_mfa_phone_number",
                                                               "UseProxyForIdP",
                                                               "SSL_Insecure",
                                                               "CorbelEnabled",
                                                               "okta_cache"};
constexpr std::array<std::string_view, 11> kPingProfileKeys = {
    "preferred_role", "duration",     "idp_host",     "idp_port", "partner_spid", "ping_uri_param", "UID", "PWD",
    "UseProxyForIdP", "SSL_Insecure", "CorbelEnabled"};
// Unlike kAzureAdProfileKeys, this list leaves out UID, PWD and client_secret, and adds the
// timeout and the cache switch of the browser flow.
constexpr std::array<std::string_view, 9> kBrowserAzureAdProfileKeys = {
    "preferred_role", "duration",     "idp_tenant",    "client_id",          "timeout",
    "UseProxyForIdP", "SSL_Insecure", "CorbelEnabled", "browser_azure_cache"};
constexpr std::array<std::string_view, 6> kBrowserSamlProfileKeys = {"preferred_role", "duration", "login_url",
                                                                     "listen_port",    "timeout",  "CorbelEnabled"};
constexpr std::array<std::string_view, 7> kBrowserPorticoOidcProfileKeys = {
    "portico_oidc_start_url", "portico_oidc_region", "portico_oidc_timeout", "portico_oidc_account_id",
    "portico_oidc_role_name", "portico_oidc_scopes", "portico_oidc_cache"};
constexpr std::array<std::string_view, 3> kExternalProfileKeys = {"preferred_role", "ExecutablePath", "ArgumentList"};

// Values of the profileRefused column. Both refused types have an empty profileKeys list, but so
// do types such as Default Credentials; the flag is what earns them the "cannot be used" message
// instead of the one for an unknown plugin.
constexpr bool kProfileRefused = true;
constexpr bool kProfileNotRefused = false;

// Rows are filled by position, so they must follow the field order of SignInType. The two log
// texts are joined directly around the user's input, hence the space that ends the first and the
// one that starts the second. A row without a connectCheck has no connectKeys either; keep the two
// in step, since one is the check and the other the list shown for it. A new type needs an
// enumerator, a row at that index and a larger size here, in the header and in SignInTypes.
constexpr std::array<SignInType, 15> kSignInTypes = {{
    {AuthenticationType::WARDEN_CREDENTIALS,
     "Warden Credentials",
     kPlain,
     "[WARDEN] Matched user input ",
     " to Warden credentials authentication provider",
     &BuildFixedCredentials,
     &ValidateWardenRequiredParameters,
     WARDEN_REQUIRED_PARAMETERS,
     {},
     kProfileNotRefused},
    {AuthenticationType::DEFAULT_CREDENTIALS,
     "Default Credentials",
     kPlain,
     "[WARDEN_DEFAULT] Matched user input ",
     " to default TAV credentials chain authentication provider",
     &BuildDefaultChain,
     nullptr,
     {},
     {},
     kProfileNotRefused},
    {AuthenticationType::WARDEN_PROFILE,
     "Warden Profile",
     kPlain,
     "[WARDEN_PROFILE] Matched user input ",
     " to TAV profile-based authentication provider",
     &Build<ProfileCredentialsProvider>,
     nullptr,
     {},
     {},
     kProfileNotRefused},
    {AuthenticationType::ADFS, "ADFS", kSaml, "[ADFS] Matched user input ",
     " to Active Directory Federation Services authentication provider", &Build<AdfsCredentialsProvider>,
     &ValidateAdfsRequiredParameters, ADFS_REQUIRED_PARAMETERS, kAdfsProfileKeys, kProfileNotRefused},
    {AuthenticationType::AZURE_AD, "AzureAD", kSaml, "[AZURE] Matched user input ",
     " to Azure Active Directory SAML authentication provider", &Build<AzureCredentialsProvider>,
     &ValidateAzureAdRequiredParameters, AZURE_REQUIRED_PARAMETERS, kAzureAdProfileKeys, kProfileNotRefused},
    {AuthenticationType::JWT, "JWT", kPlain, "[JWT] Matched user input ", " to basic JWT authentication provider",
     &Build<JwtBasicCredentialsProvider>, &ValidateJwtRequiredParameters, JWT_REQUIRED_PARAMETERS, kJwtProfileKeys,
     kProfileNotRefused},
    {AuthenticationType::JWT_TIP,
     "JWT_TIP",
     kPlain,
     "[JWT_TIP] Matched user input ",
     " to JWT Trusted Identity Propagation authentication provider",
     &Build<JwtTipCredentialsProvider>,
     &ValidateJwtTipRequiredParameters,
     JWT_TIP_REQUIRED_PARAMETERS,
     {},
     kProfileRefused},
    {AuthenticationType::BROWSER_OIDC_TIP,
     "BrowserOidcTip",
     kPlain,
     "[BROWSER_OIDC_TIP] Matched user input ",
     " to Browser OIDC Trusted Identity Propagation authentication provider",
     &Build<BrowserOidcTipCredentialsProvider>,
     &ValidateBrowserOidcTipRequiredParameters,
     BROWSER_OIDC_TIP_REQUIRED_PARAMETERS,
     {},
     kProfileRefused},
    {AuthenticationType::OKTA, "Okta", kSaml, "[OKTA] Matched user input ", " to OKTA SAML authentication provider",
     &Build<OktaCredentialsProvider>, &ValidateOktaRequiredParameters, OKTA_REQUIRED_PARAMETERS, kOktaProfileKeys,
     kProfileNotRefused},
    {AuthenticationType::PING, "Ping", kSaml, "[PING] Matched user input ",
     " to PingFederate SAML authentication provider", &Build<PingCredentialsProvider>, &ValidatePingRequiredParameters,
     PING_REQUIRED_PARAMETERS, kPingProfileKeys, kProfileNotRefused},
    {AuthenticationType::INSTANCE_PROFILE,
     "Instance Profile",
     kPlain,
     "[INSTANCE] Matched user input ",
     " to Drover instance profile authentication provider",
     &BuildInstanceProfile,
     nullptr,
     {},
     {},
     kProfileNotRefused},
    {AuthenticationType::BROWSER_AZURE_AD,
     "BrowserAzureAD",
     kSaml,
     "[BROWSER_AZURE] Matched user input ",
     " to browser-based Azure AD authentication provider",
     &Build<BrowserAzureAdCredentialsProvider>,
     nullptr,
     {},
     kBrowserAzureAdProfileKeys,
     kProfileNotRefused},
    {AuthenticationType::BROWSER_SAML,
     "BrowserSAML",
     kSaml,
     "[BROWSER_SAML] Matched user input ",
     " to browser-based SAML authentication provider",
     &Build<BrowserSamlCredentialsProvider>,
     nullptr,
     {},
     kBrowserSamlProfileKeys,
     kProfileNotRefused},
    {AuthenticationType::BROWSER_PORTICO_OIDC,
     "BrowserPorticoOIDC",
     kPlain,
     "[BROWSER_PORTICO_OIDC] Matched user input ",
     " to browser-based Portico OIDC authentication provider",
     &Build<BrowserPorticoOIDCCredentialsProvider>,
     nullptr,
     {},
     kBrowserPorticoOidcProfileKeys,
     kProfileNotRefused},
    {AuthenticationType::EXTERNAL_CREDENTIALS,
     "External Credentials",
     kPlain,
     "[EXTERNAL] Matched user input ",
     " to external credentials authentication provider",
     &Build<ExternalCredentialsProvider>,
     nullptr,
     {},
     kExternalProfileKeys,
     kProfileNotRefused},
}};

// True when each row's type equals its index. Swapping the JWT and JWT_TIP rows would put value 6
// at index 5 and give false. A size raised to 16 without a sixteenth row fails as well: the padded
// row has type 0 at index 15.
constexpr bool InValueOrder() {
    for (size_t i = 0; i < kSignInTypes.size(); ++i) {
        if (static_cast<size_t>(kSignInTypes[i].type) != i) return false;
    }
    return true;
}
// Stops the build on a misplaced row; without it, a lookup by value would quietly return another
// type's factory and checks.
static_assert(InValueOrder(), "the sign-in table is indexed by the type's value");

}  // namespace

// The table has static storage, so the reference, and the row pointers returned below, stay valid
// for the whole run.
const std::array<SignInType, 15>& SignInTypes() {
    return kSignInTypes;
}

const SignInType* FindSignInType(AuthenticationType type) {
    const int value = static_cast<int>(type);
    // Compared as signed int before the cast to size_t, so -1 is caught as negative and 15 as past
    // the last row.
    if (value < 0 || value >= static_cast<int>(kSignInTypes.size())) return nullptr;
    return &kSignInTypes[static_cast<size_t>(value)];
}

const SignInType* FindSignInType(const std::string& name) {
    for (const SignInType& row : kSignInTypes) {
        // Walks both texts together and accepts only if both end at once, so a name that starts
        // another is no match and row order does not matter. "jwt" against "JWT_TIP" stops with
        // "_" left in the row's name; "jwt_tip" against "JWT" stops at the row's terminator, which
        // differs from "_". That mismatch also keeps b from running past its end.
        const char* a = name.c_str();
        const char* b = row.name;
        while (*a != '\0' && ToAsciiLower(*a) == ToAsciiLower(*b)) ++a, ++b;
        if (*a == '\0' && *b == '\0') return &row;
    }
    return nullptr;
}

// Falls back to the first row's name, so callers get a usable text even for a value outside the
// table.
std::string AuthenticationTypeToString(AuthenticationType type) {
    if (const SignInType* row = FindSignInType(type)) return row->name;
    LOG_ERROR("Valid authentication type is not found.");
    return kSignInTypes[0].name;
}

std::shared_ptr<Tav::Auth::TAVCredentialsProvider> BuildCredentialProvider(const ConnectionSettings& settings) {
    const std::string input = settings.GetParameter("AuthenticationType");
    // Dereferenced without a null check because an unknown name already maps to
    // WARDEN_CREDENTIALS, which has a row. That mapping must keep returning values inside the
    // table.
    const SignInType& row = *FindSignInType(StringToAuthenticationType(input));
    // Logged before the branch, so a SAML sign-in writes this line too, followed by the SAML
    // function's own two.
    LOG_INFO(
        "[AUTH] Trying to find appropriate non-SAML authentication provider from user input. Found user input to be: " +
        input);
    if (row.saml) return CreateSamlCredentialsProvider(settings);
    // Shows the input as given, not the row's name: "jwt" logs "[JWT] Matched user input jwt to
    // basic JWT authentication provider".
    LOG_INFO(row.matchedTag + input + row.matchedProvider);
    return row.build(settings);
}

// Reads the type from the settings again instead of taking a row, so it can also be called
// directly. It calls the row's factory and never goes back to BuildCredentialProvider, so the two
// cannot call each other in a circle.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> CreateSamlCredentialsProvider(const ConnectionSettings& settings) {
    const std::string input = settings.GetParameter("AuthenticationType");
    const SignInType& row = *FindSignInType(StringToAuthenticationType(input));
    LOG_INFO(
        "[AUTH] Trying to find appropriate SAML authentication provider from user input. Found user input to be: " +
        input);
    // Not reached through BuildCredentialProvider, which sends only SAML rows here; it guards
    // direct calls. An unknown name ends here as well, reported as "Warden Credentials".
    if (!row.saml) {
        LOG_ERROR(std::string("[AUTH] Authentication credential provider does not exist: ") + row.name);
        // The exception text has no space after the colon, unlike the log line above; the header
        // documents it in this form.
        throw std::runtime_error(std::string("Authentication credential provider does not exist:") + row.name);
    }
    LOG_INFO(row.matchedTag + input + row.matchedProvider);
    return row.build(settings);
}
