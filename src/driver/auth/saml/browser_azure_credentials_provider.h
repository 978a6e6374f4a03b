// The "BrowserAzureAD" type: the OAuth 2.0 authorization-code grant at Azure AD through the system
// browser. The loopback listener gets a port from the system (written back into listen_port), the
// browser opens the tenant's authorization page with the redirect URI
// http://localhost:<port>/quarry, response_mode=form_post, scope openid and a fresh state; Azure AD
// has the browser post code and state there, and only a callback carrying that state counts. The
// code is exchanged at the tenant's token endpoint, without a client secret, for a token of the SAML
// 2.0 type, which becomes the Base64 text of a SAML protocol response.
//
// The sign-in host is the public Azure AD host; only the test build moves it (azure_sign_in_host.h).
// Keys: idp_tenant, client_id (required), timeout (default "120"), browser_azure_cache ("1": the
// file cache, which this platform refuses), and the identity-provider proxy and certificate keys
// (verified unless SSL_Insecure is "1"). Neither the authorization URL, the state, the code nor the
// token reaches the log.
#ifndef QUARRY_DRIVER_AUTH_SAML_BROWSER_AZURE_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_BROWSER_AZURE_CREDENTIALS_PROVIDER_H

#include <cstddef>
#include <string>

#include <tav/core/auth/tav_credentials.h>

#include "auth/saml/saml_credentials_provider.h"

extern const char AUTH_CODE_ERROR[];  // "Failed to retrieve authorization code. Please verify the connection settings."
extern const char ACCESS_CODE_ERROR[];  // "Failed to retrieve access token. Please verify the connection settings."
extern const char ACCESS_TOKEN[];       // "access_token"

class BrowserAzureAdCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error "Required connection parameter is missing: idp_tenant" (then client_id).
    explicit BrowserAzureAdCredentialsProvider(const ConnectionSettings& settings);
    ~BrowserAzureAdCredentialsProvider() override;

    // The cached credentials, signing in through the browser when they are empty or expire within
    // 120000 ms; with browser_azure_cache "1", std::runtime_error "File-cache is only supported on
    // Windows platforms." instead.
    Tav::Auth::TAVCredentials GetTAVCredentials() override;
    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    size_t GeneratePluginHashCode(const ConnectionSettings& settings) override;
    std::string GetCredentialsCacheFileName() override;
    // Errors: AUTH_CODE_ERROR (no usable code: wrong or missing state, nothing posted), "Connection
    // timeout. Please verify the connection settings." (nothing reached the listener), ACCESS_CODE_ERROR,
    // and those of the token exchange.
    std::string GetSamlAssertion() override;

    // The code of the callback that carried this sign-in's state; "" otherwise.
    std::string RequestAuthorizationCode();
    // The "access_token" member of the token reply; "" when absent.
    std::string RequestAccessToken(const std::string& code);
    // Base64url token -> XML assertion -> SAML protocol response -> Base64.
    std::string RetrieveSamlFromAccessToken(const std::string& token);
};

#endif
