// Where the Azure AD sign-ins (password grant and browser) reach Azure AD: the public sign-in host over
// HTTPS on the default port. Only tests move it, through Driver::Overrides().SetAzureAdBaseUrl (a
// loopback identity provider); no connection key or environment variable does.
#ifndef QUARRY_DRIVER_AUTH_SAML_AZURE_SIGN_IN_HOST_H
#define QUARRY_DRIVER_AUTH_SAML_AZURE_SIGN_IN_HOST_H

#include <string>

extern const char AZURE_AD_SIGN_IN_BASE[];  // "https://login.microsoftonline.com"

// Scheme, host and port of the sign-in host, without a trailing "/"; the tenant's paths follow it.
std::string GetAzureAdBaseUrl();

#endif
