/*
 * Supplies a token taken straight from the connection settings to the base class, after checking
 * at construction that the required keys are present.
 */
#include "auth/oidc/jwt_basic_credentials_provider.h"

#include <stdexcept>

#include "auth/parameter_validation.h"
#include "logger.h"

JwtBasicCredentialsProvider::JwtBasicCredentialsProvider(const ConnectionSettings& settings)
    : JwtPluginCredentialsProvider(settings) {
    LOG_INFO("[JWT] Setting up basic JWT authentication");
    // Within the constructor this resolves to the override below, so a missing key prevents the
    // object from being created.
    ValidateConnectionParameters(settings);
}

void JwtBasicCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[JWT] Validating basic JWT connection parameters");
    const ValidationResult result = ValidateJwtRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[JWT] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    LOG_DEBUG("[JWT] Connection parameters validated successfully");
}

std::string JwtBasicCredentialsProvider::GetJwtAssertion() {
    LOG_INFO("[JWT] Starting basic JWT authentication flow");
    std::string token = settings_.GetParameter("web_identity_token");
    // An empty token is logged and returned, not thrown, so the caller receives "" and no
    // exception from here.
    if (token.empty()) {
        LOG_ERROR("[JWT] JWT token is empty or not provided");
        return token;
    }
    LOG_INFO("[JWT] Successfully obtained JWT token for authentication");
    return token;
}
