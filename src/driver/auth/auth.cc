#include "auth/auth.h"

#include <stdexcept>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>

#include "auth/parameter_validation.h"
#include "connection_settings.h"
#include "logger.h"

// Interim factory: the providers of the authentication core replace it. It
// keeps the contract that callers rely on today: a sign-in type whose
// required keys are incomplete fails with the validator's message before
// anything is built.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> BuildCredentialProvider(const ConnectionSettings& settings) {
    const AuthenticationType type = StringToAuthenticationType(settings.GetParameter("AuthenticationType"));
    ValidationResult (*validator)(const ConnectionSettings&) = nullptr;
    const char* typeName = "";
    switch (type) {
        case AuthenticationType::ADFS: validator = &ValidateAdfsRequiredParameters; typeName = "ADFS"; break;
        case AuthenticationType::AZURE_AD: validator = &ValidateAzureAdRequiredParameters; typeName = "AzureAD"; break;
        case AuthenticationType::JWT: validator = &ValidateJwtRequiredParameters; typeName = "JWT"; break;
        case AuthenticationType::JWT_TIP: validator = &ValidateJwtTipRequiredParameters; typeName = "JWT_TIP"; break;
        case AuthenticationType::BROWSER_OIDC_TIP:
            validator = &ValidateBrowserOidcTipRequiredParameters;
            typeName = "BrowserOidcTip";
            break;
        case AuthenticationType::OKTA: validator = &ValidateOktaRequiredParameters; typeName = "Okta"; break;
        case AuthenticationType::PING: validator = &ValidatePingRequiredParameters; typeName = "Ping"; break;
        case AuthenticationType::BROWSER_AZURE_AD:
            validator = &ValidateBrowserAzureAdRequiredParameters;
            typeName = "BrowserAzureAD";
            break;
        case AuthenticationType::BROWSER_SAML:
            validator = &ValidateBrowserSamlRequiredParameters;
            typeName = "BrowserSAML";
            break;
        case AuthenticationType::BROWSER_PORTICO_OIDC:
            validator = &ValidateBrowserPorticoOIDCRequiredParameters;
            typeName = "BrowserPorticoOIDC";
            break;
        case AuthenticationType::EXTERNAL_CREDENTIALS:
            validator = &ValidateExternalCredentialRequiredParameters;
            typeName = "External Credentials";
            break;
        default: break;
    }
    if (validator != nullptr) {
        const ValidationResult result = validator(settings);
        if (!IsValid(result)) {
            LOG_ERROR(typeName, "parameter validation failed:", ValidationMessage(result));
            throw std::runtime_error(ValidationMessage(result));
        }
    }
    switch (type) {
        case AuthenticationType::WARDEN_CREDENTIALS:
            return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(
                settings.GetParameter("UID"), settings.GetParameter("PWD"), settings.GetParameter("SessionToken"));
        case AuthenticationType::DEFAULT_CREDENTIALS:
            return std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>();
        default:
            // The sign-in providers come with the authentication core.
            return nullptr;
    }
}
