#include "auth/parameter_validation.h"

#include "auth/auth.h"
#include "connection_settings.h"
#include "logger.h"

const std::string ERROR_HEADER = "Required connection parameter is missing: ";

template <size_t N>
ValidationResult IsParameterMissing(const ConnectionSettings& settings,
                                    const std::array<std::string_view, N>& keys) {
    for (std::string_view key : keys) {
        if (settings.IsParamMissing(key)) {
            LOG_TRACE("Required parameter is missing:", key);
            return ERROR_HEADER + std::string(key);
        }
    }
    return true;
}

template ValidationResult IsParameterMissing<1>(const ConnectionSettings&,
                                                const std::array<std::string_view, 1>&);
template ValidationResult IsParameterMissing<2>(const ConnectionSettings&,
                                                const std::array<std::string_view, 2>&);
template ValidationResult IsParameterMissing<3>(const ConnectionSettings&,
                                                const std::array<std::string_view, 3>&);
template ValidationResult IsParameterMissing<4>(const ConnectionSettings&,
                                                const std::array<std::string_view, 4>&);
template ValidationResult IsParameterMissing<5>(const ConnectionSettings&,
                                                const std::array<std::string_view, 5>&);
template ValidationResult IsParameterMissing<6>(const ConnectionSettings&,
                                                const std::array<std::string_view, 6>&);

#define QUARRY_VALIDATOR(name, list)                                   \
    ValidationResult name(const ConnectionSettings& settings) {        \
        LOG_TRACE(#name);                                              \
        return IsParameterMissing(settings, list);                     \
    }

QUARRY_VALIDATOR(ValidateBasicRequiredParameters, REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateWardenRequiredParameters, WARDEN_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateAzureAdRequiredParameters, AZURE_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateBrowserSamlRequiredParameters, BROWSER_SAML_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateBrowserAzureAdRequiredParameters, BROWSER_AZURE_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateOktaRequiredParameters, OKTA_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateAdfsRequiredParameters, ADFS_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateBrowserPorticoOIDCRequiredParameters, BROWSE_PORTICO_OIDC_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateJwtRequiredParameters, JWT_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateJwtTipRequiredParameters, JWT_TIP_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateBrowserOidcTipRequiredParameters, BROWSER_OIDC_TIP_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidatePingRequiredParameters, PING_REQUIRED_PARAMETERS)
QUARRY_VALIDATOR(ValidateExternalCredentialRequiredParameters, EXTERNAL_REQUIRED_PARAMETERS)

#undef QUARRY_VALIDATOR

namespace {

// Runs the validator of a type that the connect-time check and the
// completion string cover (0 and 3 to 9); nullptr for the others.
using Validator = ValidationResult (*)(const ConnectionSettings&);

Validator CheckedValidator(AuthenticationType type) {
    switch (type) {
        case AuthenticationType::WARDEN_CREDENTIALS: return &ValidateWardenRequiredParameters;
        case AuthenticationType::ADFS: return &ValidateAdfsRequiredParameters;
        case AuthenticationType::AZURE_AD: return &ValidateAzureAdRequiredParameters;
        case AuthenticationType::JWT: return &ValidateJwtRequiredParameters;
        case AuthenticationType::JWT_TIP: return &ValidateJwtTipRequiredParameters;
        case AuthenticationType::BROWSER_OIDC_TIP: return &ValidateBrowserOidcTipRequiredParameters;
        case AuthenticationType::OKTA: return &ValidateOktaRequiredParameters;
        case AuthenticationType::PING: return &ValidatePingRequiredParameters;
        default: return nullptr;
    }
}

}  // namespace

bool IsRequiredParametersMissing(const ConnectionSettings& settings) {
    const AuthenticationType type = StringToAuthenticationType(settings.GetParameter("AuthenticationType"));
    if (!IsValid(ValidateBasicRequiredParameters(settings))) return true;
    Validator validator = CheckedValidator(type);
    return validator != nullptr && !IsValid(validator(settings));
}

std::string BuildStringWithMissingParameters(const ConnectionSettings& settings) {
    std::string out;
    InsertParameterIntoOutString(REQUIRED_PARAMETERS, out, false);
    switch (StringToAuthenticationType(settings.GetParameter("AuthenticationType"))) {
        case AuthenticationType::WARDEN_CREDENTIALS:
            InsertParameterIntoOutString(WARDEN_REQUIRED_PARAMETERS, out, false);
            break;
        case AuthenticationType::ADFS: InsertParameterIntoOutString(ADFS_REQUIRED_PARAMETERS, out, false); break;
        case AuthenticationType::AZURE_AD:
            InsertParameterIntoOutString(AZURE_REQUIRED_PARAMETERS, out, false);
            break;
        case AuthenticationType::JWT: InsertParameterIntoOutString(JWT_REQUIRED_PARAMETERS, out, false); break;
        case AuthenticationType::JWT_TIP:
            InsertParameterIntoOutString(JWT_TIP_REQUIRED_PARAMETERS, out, false);
            break;
        case AuthenticationType::BROWSER_OIDC_TIP:
            InsertParameterIntoOutString(BROWSER_OIDC_TIP_REQUIRED_PARAMETERS, out, false);
            break;
        case AuthenticationType::OKTA: InsertParameterIntoOutString(OKTA_REQUIRED_PARAMETERS, out, false); break;
        case AuthenticationType::PING: InsertParameterIntoOutString(PING_REQUIRED_PARAMETERS, out, false); break;
        default: break;
    }
    InsertParameterIntoOutString(OPTIONAL_PARAMETERS, out, true);
    return out;
}
