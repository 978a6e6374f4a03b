// Authentication types and the credentials-provider factory.
//
// A connection's type comes from its AuthenticationType key
// (StringToAuthenticationType in connection_settings.h; an unknown name gives
// WARDEN_CREDENTIALS). BuildCredentialProvider turns the settings into the
// credentials provider that the query-service client signs with.
//
// Static keys (UID, PWD, SessionToken), the default chain, the instance
// profile and the driver's profile provider are built here. The sign-in
// providers of the SAML, JWT, OIDC and external types live with their flows;
// until a flow is present the factory checks the type's required keys (as the
// provider's constructor does) and returns an empty provider for it. Tests
// replace the factory through the connect factories of Driver::Overrides()
// (driver_overrides.h).
#ifndef QUARRY_DRIVER_AUTH_AUTH_H
#define QUARRY_DRIVER_AUTH_AUTH_H

#include <memory>
#include <string>

namespace Tav {
namespace Auth {
class TAVCredentialsProvider;
}  // namespace Auth
}  // namespace Tav

class ConnectionSettings;

// The fifteen authentication types, in value order.
enum class AuthenticationType : int {
    WARDEN_CREDENTIALS = 0,    // "Warden Credentials"
    DEFAULT_CREDENTIALS = 1,   // "Default Credentials"
    WARDEN_PROFILE = 2,        // "Warden Profile"
    ADFS = 3,                  // "ADFS"
    AZURE_AD = 4,              // "AzureAD"
    JWT = 5,                   // "JWT"
    JWT_TIP = 6,               // "JWT_TIP"
    BROWSER_OIDC_TIP = 7,      // "BrowserOidcTip"
    OKTA = 8,                  // "Okta"
    PING = 9,                  // "Ping"
    INSTANCE_PROFILE = 10,     // "Instance Profile"
    BROWSER_AZURE_AD = 11,     // "BrowserAzureAD"
    BROWSER_SAML = 12,         // "BrowserSAML"
    BROWSER_PORTICO_OIDC = 13, // "BrowserPorticoOIDC"
    EXTERNAL_CREDENTIALS = 14, // "External Credentials"
};

// The name text of a type ("Warden Credentials" for a value outside the
// table, with an ERROR line "Valid authentication type is not found.").
std::string AuthenticationTypeToString(AuthenticationType type);

// The provider for the connection's authentication type. Errors of the
// chosen provider's construction propagate unchanged; a sign-in type with a
// missing required key throws std::runtime_error carrying the validator's
// message ("Required connection parameter is missing: <key>").
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> BuildCredentialProvider(
    const ConnectionSettings& settings);

// The provider of a SAML type (ADFS, AzureAD, Okta, Ping, BrowserAzureAD,
// BrowserSAML); any other type throws std::runtime_error
// "Authentication credential provider does not exist:<name>".
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> CreateSamlCredentialsProvider(
    const ConnectionSettings& settings);

#endif
