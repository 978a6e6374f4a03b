// The "BrowserOidcTip" authentication type: the user signs in at an external OpenID Connect
// identity provider in the browser (OidcIdpAuthCodeWorkflow) and the identity token is carried into
// the query service through trusted identity propagation (OidcVsbWorkflow).
//
// For each renewal of the credentials (empty, or less than 120 s left) the identity token is
// reused while valid for 180 s more, else refreshed with its refresh token, else (or when the
// refresh fails) obtained by a browser sign-in. With "JwtTipFileCache=1" the token lives in the
// encrypted token cache (suffix "_oidc_idp", keyed by HashParameters() and by the trust of the
// identity-provider requests: whether certificates are verified, and the trust anchors), so other
// connections and processes of the same configuration that trust the same way skip the browser; a
// token fetched with "SSL_Insecure=1" never serves a connection that checks certificates.
//
// Thread safety: GetTAVCredentials holds the provider's mutex for the whole renewal, browser
// sign-in included.
#ifndef QUARRY_DRIVER_AUTH_OIDC_BROWSER_OIDC_TIP_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_OIDC_BROWSER_OIDC_TIP_CREDENTIALS_PROVIDER_H

#include <memory>
#include <string>
#include <vector>

#include "auth/providers/credentials_provider.h"
#include "auth/cache/oidc_cache_service.h"
#include "auth/oidc/oidc_idp_auth_code_workflow.h"
#include "auth/oidc/oidc_vsb_workflow.h"

class BrowserOidcTipCredentialsProvider : public CredentialsProvider {
public:
    // Built on first use and never destroyed: a sign-in still running while the process exits
    // reads them, and its token cache keeps them by reference (driver.h, "Process exit").
    static const std::vector<std::string>& HashParameters();

    // Throws std::runtime_error for a missing required key or an unusable configuration URL.
    explicit BrowserOidcTipCredentialsProvider(const ConnectionSettings& settings);
    ~BrowserOidcTipCredentialsProvider() override;

    Tav::Auth::TAVCredentials GetTAVCredentials() override;
    void ValidateConnectionParameters(const ConnectionSettings& settings) override;

    std::string GetJwtTokenFromBrowserFlow();
    std::shared_ptr<TokenCacheEntry> GetJwtToken(const std::shared_ptr<TokenCacheEntry>& entry);

private:
    std::unique_ptr<OidcIdpAuthCodeWorkflow> authCodeWorkflow_;
    std::unique_ptr<OidcVsbWorkflow> vsbWorkflow_;
    bool useFileCache_ = false;
    std::shared_ptr<TokenCacheEntry> tokenEntry_;
};

#endif
