#include "auth/auth.h"

#include <array>
#include <stdexcept>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>

#include "auth/browser_oidc_tip_credentials_provider.h"
#include "auth/browser_portico_oidc_credentials_provider.h"
#include "auth/jwt_basic_credentials_provider.h"
#include "auth/jwt_tip_credentials_provider.h"
#include "auth/parameter_validation.h"
#include "auth/profile_credentials_provider.h"
#include "auth/saml_credentials_provider.h"
#include "auth/saml_provider_factory.h"
#include "connection_settings.h"
#include "logger.h"

namespace {

constexpr std::array<const char*, 15> kTypeNames = {
    "Warden Credentials", "Default Credentials", "Warden Profile", "ADFS",           "AzureAD",
    "JWT",                "JWT_TIP",             "BrowserOidcTip", "Okta",           "Ping",
    "Instance Profile",   "BrowserAzureAD",      "BrowserSAML",    "BrowserPorticoOIDC",
    "External Credentials"};

// The required-key check of a sign-in type whose provider lives with its flow; the provider's
// constructor makes the same check. Throws std::runtime_error with the validator's message.
void ValidateSignInType(AuthenticationType type, const ConnectionSettings& settings) {
    ValidationResult (*validator)(const ConnectionSettings&) = nullptr;
    switch (type) {
        case AuthenticationType::ADFS: validator = &ValidateAdfsRequiredParameters; break;
        case AuthenticationType::AZURE_AD: validator = &ValidateAzureAdRequiredParameters; break;
        case AuthenticationType::JWT: validator = &ValidateJwtRequiredParameters; break;
        case AuthenticationType::JWT_TIP: validator = &ValidateJwtTipRequiredParameters; break;
        case AuthenticationType::BROWSER_OIDC_TIP: validator = &ValidateBrowserOidcTipRequiredParameters; break;
        case AuthenticationType::OKTA: validator = &ValidateOktaRequiredParameters; break;
        case AuthenticationType::PING: validator = &ValidatePingRequiredParameters; break;
        case AuthenticationType::BROWSER_AZURE_AD: validator = &ValidateBrowserAzureAdRequiredParameters; break;
        case AuthenticationType::BROWSER_SAML: validator = &ValidateBrowserSamlRequiredParameters; break;
        case AuthenticationType::BROWSER_PORTICO_OIDC:
            validator = &ValidateBrowserPorticoOIDCRequiredParameters;
            break;
        case AuthenticationType::EXTERNAL_CREDENTIALS: validator = &ValidateExternalCredentialRequiredParameters; break;
        default: return;
    }
    const ValidationResult result = validator(settings);
    if (!IsValid(result)) {
        LOG_ERROR(AuthenticationTypeToString(type), "parameter validation failed:", ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
}

}  // namespace

std::string AuthenticationTypeToString(AuthenticationType type) {
    const int value = static_cast<int>(type);
    if (value < 0 || value >= static_cast<int>(kTypeNames.size())) {
        LOG_ERROR("Valid authentication type is not found.");
        return kTypeNames[0];
    }
    return kTypeNames[static_cast<size_t>(value)];
}

std::shared_ptr<Tav::Auth::TAVCredentialsProvider> BuildCredentialProvider(const ConnectionSettings& settings) {
    const std::string input = settings.GetParameter("AuthenticationType");
    const AuthenticationType type = StringToAuthenticationType(input);
    LOG_INFO("[AUTH] Trying to find appropriate non-SAML authentication provider from user input. Found user input to be: " +
             input);
    auto matched = [&input](const char* tag, const char* provider) {
        LOG_INFO(std::string(tag) + input + provider);
    };
    switch (type) {
        case AuthenticationType::WARDEN_CREDENTIALS:
            matched("[WARDEN] Matched user input ", " to Warden credentials authentication provider");
            return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials(
                settings.GetParameter("UID"), settings.GetParameter("PWD"), settings.GetParameter("SessionToken")));
        case AuthenticationType::DEFAULT_CREDENTIALS:
            matched("[WARDEN_DEFAULT] Matched user input ", " to default TAV credentials chain authentication provider");
            return std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>();
        case AuthenticationType::WARDEN_PROFILE:
            matched("[WARDEN_PROFILE] Matched user input ", " to TAV profile-based authentication provider");
            return std::make_shared<ProfileCredentialsProvider>(settings);
        case AuthenticationType::JWT:
            matched("[JWT] Matched user input ", " to basic JWT authentication provider");
            return std::make_shared<JwtBasicCredentialsProvider>(settings);
        case AuthenticationType::JWT_TIP:
            matched("[JWT_TIP] Matched user input ", " to JWT Trusted Identity Propagation authentication provider");
            return std::make_shared<JwtTipCredentialsProvider>(settings);
        case AuthenticationType::BROWSER_OIDC_TIP:
            matched("[BROWSER_OIDC_TIP] Matched user input ",
                    " to Browser OIDC Trusted Identity Propagation authentication provider");
            return std::make_shared<BrowserOidcTipCredentialsProvider>(settings);
        case AuthenticationType::INSTANCE_PROFILE:
            matched("[INSTANCE] Matched user input ", " to Drover instance profile authentication provider");
            return std::make_shared<Tav::Auth::InstanceProfileCredentialsProvider>(300000);
        case AuthenticationType::BROWSER_PORTICO_OIDC:
            matched("[BROWSER_PORTICO_OIDC] Matched user input ", " to browser-based Portico OIDC authentication provider");
            return std::make_shared<BrowserPorticoOIDCCredentialsProvider>(settings);
        case AuthenticationType::EXTERNAL_CREDENTIALS:
            matched("[EXTERNAL] Matched user input ", " to external credentials authentication provider");
            if (auto provider = MakeSamlCredentialsProvider(type, settings)) return provider;
            break;
        default:
            return CreateSamlCredentialsProvider(settings);
    }
    // The JWT, OIDC and device-flow providers come with their sign-in flows.
    ValidateSignInType(type, settings);
    return nullptr;
}

std::shared_ptr<Tav::Auth::TAVCredentialsProvider> CreateSamlCredentialsProvider(const ConnectionSettings& settings) {
    const std::string input = settings.GetParameter("AuthenticationType");
    const AuthenticationType type = StringToAuthenticationType(input);
    LOG_INFO("[AUTH] Trying to find appropriate SAML authentication provider from user input. Found user input to be: " +
             input);
    const char* tag = nullptr;
    const char* provider = nullptr;
    switch (type) {
        case AuthenticationType::ADFS:
            tag = "[ADFS] Matched user input ";
            provider = " to Active Directory Federation Services authentication provider";
            break;
        case AuthenticationType::AZURE_AD:
            tag = "[AZURE] Matched user input ";
            provider = " to Azure Active Directory SAML authentication provider";
            break;
        case AuthenticationType::OKTA:
            tag = "[OKTA] Matched user input ";
            provider = " to OKTA SAML authentication provider";
            break;
        case AuthenticationType::PING:
            tag = "[PING] Matched user input ";
            provider = " to PingFederate SAML authentication provider";
            break;
        case AuthenticationType::BROWSER_AZURE_AD:
            tag = "[BROWSER_AZURE] Matched user input ";
            provider = " to browser-based Azure AD authentication provider";
            break;
        case AuthenticationType::BROWSER_SAML:
            tag = "[BROWSER_SAML] Matched user input ";
            provider = " to browser-based SAML authentication provider";
            break;
        default: {
            const std::string name = AuthenticationTypeToString(type);
            LOG_ERROR("[AUTH] Authentication credential provider does not exist: " + name);
            throw std::runtime_error("Authentication credential provider does not exist:" + name);
        }
    }
    LOG_INFO(std::string(tag) + input + provider);
    if (auto built = MakeSamlCredentialsProvider(type, settings)) return built;
    // A sign-in that this build does not carry yet: its keys are still checked.
    ValidateSignInType(type, settings);
    return nullptr;
}
