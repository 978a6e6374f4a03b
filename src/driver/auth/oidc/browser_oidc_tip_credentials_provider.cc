/*
 * Renews credentials in two steps: it first gets an identity token, then has the propagation
 * workflow exchange that token. GetTAVCredentials drives this under the mutex, and the token step
 * stores its result in tokenEntry_, which can outlive one set of credentials. So a renewal needs
 * the browser only when the stored token can be neither reused nor refreshed.
 */
#include "auth/oidc/browser_oidc_tip_credentials_provider.h"

#include <chrono>
#include <stdexcept>

#include <tav/core/utils/memory/never_destroyed.h>

#include "auth/oidc/oidc_configuration_service.h"
#include "auth/parameter_validation.h"
#include "logger.h"

// One list serves two users: the propagation workflow built in the constructor and the token cache
// opened in GetJwtTokenFromBrowserFlow. A key added or removed here changes both.
const std::vector<std::string>& BrowserOidcTipCredentialsProvider::HashParameters() {
    static const Tav::Utils::NeverDestroyed<std::vector<std::string>> parameters{std::vector<std::string>{
        "AccessRoleLocus", "ApplicationRoleLocus", "client_id", "client_secret", "CustomerVsbApplicationLocus",
        "IdpWellKnownConfigurationUrl", "DSN", "role_session_name", "duration", "WorkgroupLocus"}};
    return *parameters;
}

BrowserOidcTipCredentialsProvider::BrowserOidcTipCredentialsProvider(const ConnectionSettings& settings)
    : CredentialsProvider(settings) {
    LOG_INFO("Initializing Browser OIDC Trusted Identity Propagation credentials provider");
    // Runs before either workflow is built, so a missing key is reported before the configuration
    // URL is used. Inside a constructor the virtual call resolves to this class's own version.
    ValidateConnectionParameters(settings_);
    useFileCache_ = settings_.GetAsBool("JwtTipFileCache");
    authCodeWorkflow_ =
        std::make_unique<OidcIdpAuthCodeWorkflow>(settings_, settings_.GetParameter("IdpWellKnownConfigurationUrl"));
    vsbWorkflow_ = std::make_unique<OidcVsbWorkflow>(settings_, HashParameters());
    LOG_DEBUG("Browser OIDC TIP credentials provider initialized successfully");
}

BrowserOidcTipCredentialsProvider::~BrowserOidcTipCredentialsProvider() {
    tokenEntry_.reset();
    vsbWorkflow_.reset();
    authCodeWorkflow_.reset();
}

void BrowserOidcTipCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    const ValidationResult result = ValidateBrowserOidcTipRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("Validation of connection parameters failed");
        throw std::runtime_error(ValidationMessage(result));
    }
}

Tav::Auth::TAVCredentials BrowserOidcTipCredentialsProvider::GetTAVCredentials() {
    std::lock_guard<std::mutex> lock(mutex_);
    // If either step below throws, credentials_ keeps its old value and the next call tries the
    // renewal again.
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        const std::string idToken = GetJwtTokenFromBrowserFlow();
        credentials_ = vsbWorkflow_->ObtainCredentials(idToken);
    }
    return credentials_;
}

std::string BrowserOidcTipCredentialsProvider::GetJwtTokenFromBrowserFlow() {
    if (useFileCache_) {
        LOG_INFO("Trying to fetch web identity token from the Identity Provider with caching.");
        // Keyed by the identity provider's address and the checks of the sign-in's requests, as
        // discovery is: a token fetched without certificate checks never serves a connection that checks.
        OidcCacheService cache(
            settings_, HashParameters(), "_oidc_idp",
            CacheTrust::ForIdentityProvider(settings_, settings_.GetParameter("IdpWellKnownConfigurationUrl")));
        // A cache without a usable entry gives null, which GetJwtToken answers with a browser
        // sign-in. The entry is saved afterwards even when it was reused unchanged.
        tokenEntry_ = GetJwtToken(cache.LoadTokenEntry());
        cache.SaveTokenEntry(tokenEntry_);
    } else {
        LOG_INFO("Trying to fetch web identity token from the Identity Provider without caching.");
        // Without the file cache the member is the only store. It is replaced only once
        // GetJwtToken returns, so a failed attempt keeps the old refresh token.
        tokenEntry_ = GetJwtToken(tokenEntry_);
    }
    return tokenEntry_->idToken;
}

std::shared_ptr<TokenCacheEntry> BrowserOidcTipCredentialsProvider::GetJwtToken(
    const std::shared_ptr<TokenCacheEntry>& entry) {
    if (!entry) {
        LOG_DEBUG("No web identity token found, trying to fetch a fresh web identity token.");
        return authCodeWorkflow_->FetchToken();
    }
    // At 12:00:00 the threshold is 12:03:00: a token expiring at 12:03:00 is still reused, one
    // expiring at 12:02:59 is not.
    const auto threshold = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                           std::chrono::seconds(180);
    if (entry->expiration >= threshold) {
        LOG_DEBUG("web identity token found.");
        return entry;
    }
    if (!entry->refreshToken.empty()) {
        LOG_DEBUG("The web identity token is either expired or about to expire, refreshing it.");
        try {
            return authCodeWorkflow_->RefreshToken(entry->refreshToken);
        } catch (const std::exception& e) {
            LOG_WARN(
                std::string("Failed to refresh the web identity token. Trying to fetch the token with browser flow:") +
                e.what());
            // A failure of this second attempt is not caught here and reaches the caller of
            // GetTAVCredentials.
            return authCodeWorkflow_->FetchToken();
        }
    }
    LOG_INFO(
        "refresh token not found. Scope parameter is missing the scope for refresh token or the Identity Provider "
        "settings do not grant refresh token grant.");
    return authCodeWorkflow_->FetchToken();
}
