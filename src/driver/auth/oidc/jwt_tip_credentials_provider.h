// The "JWT_TIP" authentication type: the token of "web_identity_token" carried into the query
// service through trusted identity propagation (OidcVsbWorkflow). Requires "web_identity_token",
// "ApplicationRoleLocus", "WorkgroupLocus" and "role_session_name". The credentials are kept until
// less than 120 s remain; the token is read once, at construction.
//
// Thread safety: GetTAVCredentials holds the provider's mutex for the whole renewal.
#ifndef QUARRY_DRIVER_AUTH_OIDC_JWT_TIP_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_OIDC_JWT_TIP_CREDENTIALS_PROVIDER_H

#include <string>
#include <vector>

#include "auth/providers/credentials_provider.h"
#include "auth/oidc/oidc_vsb_workflow.h"

class JwtTipCredentialsProvider : public CredentialsProvider {
public:
    // The keys whose values choose the token-cache files, in this order.
    // Built on first use and never destroyed: a sign-in still running while the process exits
    // reads them, and its token cache keeps them by reference (driver.h, "Process exit").
    static const std::vector<std::string>& HashParameters();

    // Throws std::runtime_error "Required connection parameter is missing: <key>". Sends nothing.
    explicit JwtTipCredentialsProvider(const ConnectionSettings& settings);

    Tav::Auth::TAVCredentials GetTAVCredentials() override;
    void ValidateConnectionParameters(const ConnectionSettings& settings) override;

private:
    OidcVsbWorkflow workflow_;
    std::string webIdentityToken_;
};

#endif
