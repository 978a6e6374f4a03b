/*
 * Checks connection settings against fixed lists of key names and writes such lists out as the
 * browse-connect string. The validators share one loop, IsParameterMissing, and differ in the list
 * they pass. At connect time the region key is checked first, then whatever check the sign-in
 * type's table entry names. The string is built from the same table's key lists, without looking
 * at which keys are already set.
 */
#include "auth/parameter_validation.h"

#include "auth/auth.h"
#include "connection_settings.h"
#include "logger.h"

const char ERROR_HEADER[] = "Required connection parameter is missing: ";

template <size_t N>
ValidationResult IsParameterMissing(const ConnectionSettings& settings, const std::array<std::string_view, N>& keys) {
    for (std::string_view key : keys) {
        if (settings.IsParamMissing(key)) {
            LOG_TRACE("Required parameter is missing:", key);
            // A string_view has no operator+ with a char array, so the key becomes a std::string
            // first; the sum then fills the text alternative of the variant.
            return ERROR_HEADER + std::string(key);
        }
    }
    return true;
}

// The template's body is visible only here, so other source files can link against these six
// lengths and no others.
template ValidationResult IsParameterMissing<1>(const ConnectionSettings&, const std::array<std::string_view, 1>&);
template ValidationResult IsParameterMissing<2>(const ConnectionSettings&, const std::array<std::string_view, 2>&);
template ValidationResult IsParameterMissing<3>(const ConnectionSettings&, const std::array<std::string_view, 3>&);
template ValidationResult IsParameterMissing<4>(const ConnectionSettings&, const std::array<std::string_view, 4>&);
template ValidationResult IsParameterMissing<5>(const ConnectionSettings&, const std::array<std::string_view, 5>&);
template ValidationResult IsParameterMissing<6>(const ConnectionSettings&, const std::array<std::string_view, 6>&);

// #name turns the function's name into the trace text. The list must be a std::array, because its
// length N is deduced from the argument.
#define QUARRY_VALIDATOR(name, list)                            \
    ValidationResult name(const ConnectionSettings& settings) { \
        LOG_TRACE(#name);                                       \
        return IsParameterMissing(settings, list);              \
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

ValidationResult ValidateAdfsFormParameters(const ConnectionSettings& settings) {
    LOG_TRACE("ValidateAdfsFormParameters");
    // One key alone counts as a form sign-in: with UID set and PWD absent, the check below returns
    // the message ending in PWD.
    if (settings.IsParamMissing("UID") && settings.IsParamMissing("PWD")) return true;
    return IsParameterMissing(settings, ADFS_FORM_PARAMETERS);
}

bool IsRequiredParametersMissing(const ConnectionSettings& settings) {
    const SignInType* type = FindSignInType(StringToAuthenticationType(settings.GetParameter("AuthenticationType")));
    if (!IsValid(ValidateBasicRequiredParameters(settings))) return true;
    // A type without a table entry or without a connect check passes on the region key alone.
    return type != nullptr && type->connectCheck != nullptr && !IsValid(type->connectCheck(settings));
}

std::string BuildStringWithMissingParameters(const ConnectionSettings& settings) {
    std::string out;
    InsertParameterIntoOutString(REQUIRED_PARAMETERS, out, false);
    const SignInType* type = FindSignInType(StringToAuthenticationType(settings.GetParameter("AuthenticationType")));
    // For a type that is not in the table, the string goes from the region straight to the
    // optional keys.
    if (type != nullptr) InsertParameterIntoOutString(type->connectKeys, out, false);
    InsertParameterIntoOutString(OPTIONAL_PARAMETERS, out, true);
    return out;
}
