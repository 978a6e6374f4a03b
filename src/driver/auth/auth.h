// Authentication types and the credentials-provider factory.
//
// A connection's type comes from its AuthenticationType key
// (StringToAuthenticationType in connection_settings.h; an unknown name gives
// WARDEN_CREDENTIALS). BuildCredentialProvider turns the settings into the
// credentials provider that the query-service client signs with.
//
// Everything the driver decides from the type is one row of one table
// (SignInType): its name, the log line of its choice, the keys that connect
// checks first (parameter_validation.h), the provider it builds and the keys
// a profile hands over when it names the type as its plugin. The name
// matching, the factory, its SAML sub-factory, the connect-time check, the
// browse-connect completion string and the profile provider all read that
// row. Tests replace the factory through the connect factories of
// Driver::Overrides() (driver_overrides.h).
//
// Thread safety: the table is a constant; the factory keeps no state.
#ifndef QUARRY_DRIVER_AUTH_AUTH_H
#define QUARRY_DRIVER_AUTH_AUTH_H

#include <array>
#include <memory>
#include <string>

#include "auth/parameter_validation.h"

namespace Tav {
namespace Auth {
class TAVCredentialsProvider;
}  // namespace Auth
}  // namespace Tav

class ConnectionSettings;

// The fifteen authentication types, in value order.
enum class AuthenticationType : int {
    WARDEN_CREDENTIALS = 0,     // "Warden Credentials"
    DEFAULT_CREDENTIALS = 1,    // "Default Credentials"
    WARDEN_PROFILE = 2,         // "Warden Profile"
    ADFS = 3,                   // "ADFS"
    AZURE_AD = 4,               // "AzureAD"
    JWT = 5,                    // "JWT"
    JWT_TIP = 6,                // "JWT_TIP"
    BROWSER_OIDC_TIP = 7,       // "BrowserOidcTip"
    OKTA = 8,                   // "Okta"
    PING = 9,                   // "Ping"
    INSTANCE_PROFILE = 10,      // "Instance Profile"
    BROWSER_AZURE_AD = 11,      // "BrowserAzureAD"
    BROWSER_SAML = 12,          // "BrowserSAML"
    BROWSER_PORTICO_OIDC = 13,  // "BrowserPorticoOIDC"
    EXTERNAL_CREDENTIALS = 14,  // "External Credentials"
};

// One authentication type: its name, how the factory reports and builds it,
// and what connect checks before it.
struct SignInType {
    using Factory = std::shared_ptr<Tav::Auth::TAVCredentialsProvider> (*)(const ConnectionSettings&);

    AuthenticationType type;
    const char* name;  // the AuthenticationType text, matched without regard to case
    bool saml;         // built by the SAML sub-factory, which logs its own lines
    // Once chosen, the factory logs INFO "<matchedTag><user input><matchedProvider>".
    const char* matchedTag;
    const char* matchedProvider;
    // The provider; its constructor checks the keys that it needs, and its
    // std::runtime_error passes through the factory unchanged.
    Factory build;
    // The keys that browse-connect and driver-connect require before
    // connecting, and list in the completion string, in the order of the
    // check; none (nullptr, empty) for the types whose provider alone checks
    // its keys.
    Validator connectCheck;
    KeyList connectKeys;
    // As the "plugin_name" of a shared-config profile (Warden Profile): the
    // profile keys copied into the connection's settings before the type is
    // built; none for a type that no profile can name.
    KeyList profileKeys;
    // A type a profile names in vain: refused as "Plugin <name> cannot be
    // used in a TAV profile." rather than as an unknown plugin.
    bool profileRefused;
};

// The fifteen rows, in value order.
const std::array<SignInType, 15>& SignInTypes();

// The row of `type`; nullptr for a value outside the table.
const SignInType* FindSignInType(AuthenticationType type);
// The row whose name is `name` without regard to ASCII case (whatever locale
// the application set); nullptr for none, nothing logged.
const SignInType* FindSignInType(const std::string& name);

// The name text of a type ("Warden Credentials" for a value outside the
// table, with an ERROR line "Valid authentication type is not found.").
std::string AuthenticationTypeToString(AuthenticationType type);

// The provider for the connection's authentication type. Errors of the
// chosen provider's construction propagate unchanged; a sign-in type with a
// missing required key throws std::runtime_error carrying the validator's
// message ("Required connection parameter is missing: <key>").
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> BuildCredentialProvider(const ConnectionSettings& settings);

// The provider of a SAML type (ADFS, AzureAD, Okta, Ping, BrowserAzureAD,
// BrowserSAML); any other type throws std::runtime_error
// "Authentication credential provider does not exist:<name>".
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> CreateSamlCredentialsProvider(const ConnectionSettings& settings);

#endif
