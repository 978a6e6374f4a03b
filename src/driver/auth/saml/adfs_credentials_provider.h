// The "ADFS" type: a SAML sign-in at an Active Directory Federation Services server with the
// connection's user name and password. Two exchanges through one identity-provider HTTP client (its
// cookies carry from the first to the second and die with the sign-in): a GET of the IdP-initiated
// sign-on page, whose form action (the first action="/...") is scraped, and a form POST of exactly
// "username" and "password" to that action; the reply's hidden SAMLResponse field is the result.
// Windows integrated sign-in (no UID and no PWD) is refused on this platform before anything is sent;
// either of UID and PWD without the other is a missing key, refused as the constructor is.
//
// Keys: idp_host and idp_port (required), LoginToRP (default "urn:corvane:webservices"), UID and PWD
// (both or neither), and the identity-provider proxy and certificate keys (verified unless
// SSL_Insecure is "1").
// Neither the password nor the SAML response reaches the log.
#ifndef QUARRY_DRIVER_AUTH_SAML_ADFS_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_ADFS_CREDENTIALS_PROVIDER_H

#include <string>

#include "auth/saml/saml_credentials_provider.h"

class AdfsCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error "Required connection parameter is missing: idp_host" (then idp_port; then
    // PWD with UID alone, UID with PWD alone).
    explicit AdfsCredentialsProvider(const ConnectionSettings& settings);
    ~AdfsCredentialsProvider() override;

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    // The Base64 SAML response, unchanged from the page. Errors: "Windows integrated authentication
    // is only supported on Windows." (no UID and no PWD), "Assertion not found in HTML response."
    // (no form action, or no SAML response after the POST, e.g. a wrong password), and those of
    // SendHttpRequest.
    std::string GetSamlAssertion() override;

    std::string FormBasedAuthentication();
    // Always throws on this platform.
    std::string WindowsIntegratedAuthentication();
    // "https://<idp_host>:<idp_port>".
    std::string GetAdfsBaseUri();
    // <base>/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=<LoginToRP or urn:corvane:webservices>.
    std::string BuildAdfsRequestUri(const std::string& baseUri);
};

#endif
