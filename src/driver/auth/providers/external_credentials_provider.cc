/*
 * Lets an object exist only when the required parameter is present, because the constructor runs
 * the validation and a failed result becomes an exception; any later request for an assertion is
 * logged and ends in an exception as well.
 */
#include "auth/providers/external_credentials_provider.h"

#include <stdexcept>

#include "auth/parameter_validation.h"
#include "logger.h"

ExternalCredentialsProvider::ExternalCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_INFO("[EXTERNAL] Setting up external credentials provider authentication");
    // Named with its class because a virtual call in a constructor would not reach an override of
    // a further derived class. A throw here leaves no object behind.
    ExternalCredentialsProvider::ValidateConnectionParameters(settings);
}

ExternalCredentialsProvider::~ExternalCredentialsProvider() = default;

void ExternalCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[EXTERNAL] Validating external credentials connection parameters");
    const ValidationResult result = ValidateExternalCredentialRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[EXTERNAL] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    LOG_DEBUG("[EXTERNAL] Connection parameters validated successfully");
}

std::string ExternalCredentialsProvider::GetSamlAssertion() {
    LOG_INFO("[EXTERNAL] Starting external credentials authentication flow");
    LOG_ERROR("[EXTERNAL] External credential process is only supported on Windows platform.");
    throw std::runtime_error("Only supported on Windows platform.");
}
