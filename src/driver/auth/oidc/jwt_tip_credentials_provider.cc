/*
 * Serves credentials for a token taken from the connection settings and leaves the exchange to
 * workflow_. The constructor checks the settings and copies the token. GetTAVCredentials later
 * hands that copy to the workflow whenever the cached credentials are empty or about to expire.
 */
#include "auth/oidc/jwt_tip_credentials_provider.h"

#include <stdexcept>

#include <tav/core/utils/memory/never_destroyed.h>

#include "auth/parameter_validation.h"
#include "logger.h"

const std::vector<std::string>& JwtTipCredentialsProvider::HashParameters() {
    static const Tav::Utils::NeverDestroyed<std::vector<std::string>> parameters{
        std::vector<std::string>{"AccessRoleLocus", "ApplicationRoleLocus", "CustomerVsbApplicationLocus",
                                 "web_identity_token", "DSN", "role_session_name", "duration", "WorkgroupLocus"}};
    return *parameters;
}

JwtTipCredentialsProvider::JwtTipCredentialsProvider(const ConnectionSettings& settings)
    : CredentialsProvider(settings), workflow_(settings_, HashParameters()) {
    // workflow_ is already constructed here, because members are initialised before the body runs.
    // Inside a constructor the virtual call resolves to this class's own version, even if a
    // subclass overrides it.
    ValidateConnectionParameters(settings_);
    webIdentityToken_ = settings_.GetParameter("web_identity_token");
    LOG_DEBUG("JWT TIP credentials provider initialized successfully");
}

void JwtTipCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    const ValidationResult result = ValidateJwtTipRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("Validation of connection parameters failed");
        throw std::runtime_error(ValidationMessage(result));
    }
}

Tav::Auth::TAVCredentials JwtTipCredentialsProvider::GetTAVCredentials() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        credentials_ = workflow_.ObtainCredentials(webIdentityToken_);
    }
    return credentials_;
}
