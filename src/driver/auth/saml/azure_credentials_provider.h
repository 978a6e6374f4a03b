// Azure AD sign-in with the OAuth 2.0 resource-owner password grant: user name, password, client id and
// client secret are posted to the tenant's token endpoint of the Azure AD sign-in host
// (azure_sign_in_host.h), which answers a SAML 2.0 assertion as its "access_token". The assertion is
// repaired (Base64url to Base64, padding restored), wrapped in a successful SAML protocol response and
// encoded again; the SAML base then chooses the role and makes the role call.
//
// Each sign-in uses its own identity-provider HTTP client. The password, the client secret and the
// token never reach the log.
#ifndef QUARRY_DRIVER_AUTH_SAML_AZURE_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_AZURE_CREDENTIALS_PROVIDER_H

#include <string>

#include "auth/saml/saml_credentials_provider.h"

extern const char AZURE_AUTH_API_ENDPOINT[];  // "/oauth2/token"
extern const char AZURE_ACCESS_TOKEN[];       // "access_token"

class AzureCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error "Required connection parameter is missing: <key>" for UID, PWD, idp_tenant,
    // client_id or client_secret.
    explicit AzureCredentialsProvider(const ConnectionSettings& settings);
    ~AzureCredentialsProvider() override;

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    // The password grant. Failures: as SendHttpRequest (credentials_provider.h), and std::runtime_error
    // "There was a problem parsing the JSON file in the response body" for a reply that is not JSON.
    std::string GetSamlAssertion() override;
};

#endif
