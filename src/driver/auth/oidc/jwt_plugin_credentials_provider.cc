/*
 * Exchanges a JSON Web Token for temporary role credentials and keeps them in credentials_.
 * GetTAVCredentials looks at the cached value under the mutex and asks the subclass for a token
 * through GetJwtAssertion just when an exchange is due. GetTAVCredentialsWithJwt then sets up a
 * client, sends a single request and either returns new credentials or throws.
 */
#include "auth/oidc/jwt_plugin_credentials_provider.h"

#include <stdexcept>

#include <tav/pylon/pylon_client.h>

#include "logger.h"
#include "client_options.h"

JwtPluginCredentialsProvider::JwtPluginCredentialsProvider(const ConnectionSettings& settings)
    : CredentialsProvider(settings) {
    LOG_INFO("[JWT_PLUGIN] Setting up JWT plugin authentication");
}

Tav::Auth::TAVCredentials JwtPluginCredentialsProvider::GetTAVCredentials() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        LOG_DEBUG("[JWT_PLUGIN] Obtaining TAV credentials using JWT plugin");
        // A throw from either call happens before the assignment, so credentials_ keeps its old
        // value and the next call tries the exchange again.
        credentials_ = GetTAVCredentialsWithJwt(GetJwtAssertion());
        LOG_INFO("[JWT_PLUGIN] Successfully obtained TAV credentials using JWT plugin");
    } else {
        LOG_DEBUG("[JWT_PLUGIN] Using existing valid TAV credentials");
    }
    return credentials_;
}

Tav::Auth::TAVCredentials JwtPluginCredentialsProvider::GetTAVCredentialsWithJwt(const std::string& jwt) {
    LOG_DEBUG("[JWT_PLUGIN] Starting JWT plugin authentication flow");
    KeepSecret(jwt);
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    InitializeProxyOptionsForClients(configuration, settings_);
    InitializePylonEndpoint(settings_, configuration);
    InitializeClientCertificate(configuration, settings_);

    Tav::Pylon::PylonClient client(configuration);
    Tav::Pylon::Model::AssumeRoleWithWebIdentityRequest request;
    request.SetWebIdentityToken(jwt);
    request.SetRoleLocus(settings_.GetParameter("preferred_role"));
    request.SetRoleSessionName(settings_.GetParameter("role_session_name"));
    const int duration = settings_.GetAsInteger("duration");
    // Zero or a negative value leaves the duration out of the request altogether, while 900 is
    // sent as 900.
    if (duration > 0) request.SetDurationSeconds(duration);

    LOG_DEBUG("[JWT_PLUGIN] Assuming role with web identity using JWT");
    const auto outcome = client.AssumeRoleWithWebIdentity(request);
    if (outcome.IsSuccess()) {
        LOG_INFO("[JWT_PLUGIN] Successfully assumed role with web identity using JWT");
        const auto& credentials = outcome.GetResult().GetCredentials();
        return Tav::Auth::TAVCredentials(credentials.GetAccessKeyId(), credentials.GetSecretAccessKey(),
                                         credentials.GetSessionToken(), credentials.GetExpiration());
    }
    const auto& error = outcome.GetError();
    // The same text goes to the log and into the exception, so the caller sees the reason that the
    // log records.
    const std::string detail = ServiceCallErrorText(error, "the token service");
    LOG_ERROR("[JWT_PLUGIN] Failed to assume role with web identity: " + detail);
    throw std::runtime_error(detail);
}
