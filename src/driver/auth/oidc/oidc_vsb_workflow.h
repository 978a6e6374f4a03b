// Trusted identity propagation through the identity centre: a JSON Web Token from the customer's
// identity provider becomes temporary credentials that carry the user's identity.
//
// ObtainCredentials chains, each over a service client built for that exchange alone:
//   1. Pylon AssumeRoleWithWebIdentity with the JWT, unsigned: the application-role credentials,
//      which sign every later exchange;
//   2. the identity-centre application's locus: "CustomerVsbApplicationLocus", or the work group's
//      tag "QuarryDriverOidcAppLocus" (Quarry ListTagsForResource, page by page);
//   3. the access role's locus: "AccessRoleLocus", or the application's tag
//      "QuarryDriverOidcAppAccessRoleLocus" (PorticoAdmin ListTagsForResource);
//   4. an identity-centre token: PorticoOIDC CreateTokenWithWarden with the JWT as a JWT-bearer
//      assertion, or with a cached refresh token;
//   5. Pylon AssumeRole of the access role with the identity context of that token as provided
//      context: the result.
// The identity-centre token is reused while it is valid for 180 s more: from memory (this
// process, shared by connections with the same hashed settings, JWT and trust) or, with
// "JwtTipFileCache=1", from the encrypted token cache (suffix "_oidc_vsb"). Both are keyed alike
// (the token cache's key): by the Portico OIDC endpoint the token was fetched from and how that
// exchange was checked, as every sign-in cache is (CacheTrust): a token fetched from one endpoint
// never serves a connection that names another, and one fetched with "VerifySSL=0" or over plain
// "http" never serves a connection that checks. A refresh that fails drops the cached tokens and
// falls back once to the JWT-bearer grant.
//
// Thread safety: none of its own; the owning provider calls it under its mutex.
#ifndef QUARRY_DRIVER_AUTH_OIDC_OIDC_VSB_WORKFLOW_H
#define QUARRY_DRIVER_AUTH_OIDC_OIDC_VSB_WORKFLOW_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/client/client_configuration.h>

#include "auth/cache/oidc_cache_service.h"
#include "connection_settings.h"
#include "secret_registry.h"

namespace Tav {
namespace Pylon {
class PylonClient;
}
namespace Quarry {
class QuarryClient;
}
namespace PorticoOIDC {
class PorticoOIDCClient;
}
namespace PorticoAdmin {
class PorticoAdminClient;
}
}  // namespace Tav

class OidcVsbWorkflow {
public:
    static constexpr char GRANT_TYPE[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
    static constexpr char REFRESH_TOKEN_GRANT_TYPE[] = "refresh_token";
    static constexpr char REFRESH_TOKEN_REQUESTED_TYPE[] = "urn:ietf:params:oauth:token-type:refresh_token";
    static constexpr char PROVIDER_LOCUS[] = "locus:tav:warden::tav:contextProvider/Vestibule";
    static constexpr char CUSTOMER_APPLICATION_LOCUS_TAG[] = "QuarryDriverOidcAppLocus";
    static constexpr char ACCESS_ROLE_LOCUS_TAG[] = "QuarryDriverOidcAppAccessRoleLocus";
    static constexpr char PYLON_IDENTITY_CONTEXT[] = "pylon:identity_context";

    // Reads its keys now; `settings` must outlive the workflow. Throws std::invalid_argument for a
    // "duration" that is not a whole number.
    OidcVsbWorkflow(const ConnectionSettings& settings, std::vector<std::string> hashParameters);
    ~OidcVsbWorkflow();

    // The access role's credentials; every failure is std::runtime_error (or the integer
    // conversion's exception for an "exp" claim that is not a number).
    Tav::Auth::TAVCredentials ObtainCredentials(const std::string& jwt);

    void InitializePylonEndpoint(Tav::Client::ClientConfiguration& configuration) const;
    void InitializePorticoOidcEndpoint(Tav::Client::ClientConfiguration& configuration) const;
    void InitializePorticoAdminEndpoint(Tav::Client::ClientConfiguration& configuration) const;
    void InitializeQuarryEndpoint(Tav::Client::ClientConfiguration& configuration) const;

    std::unique_ptr<Tav::Pylon::PylonClient> CreateAnonymousPylonClient() const;
    std::unique_ptr<Tav::Pylon::PylonClient> CreatePylonClient(const Tav::Auth::TAVCredentials& credentials) const;
    std::unique_ptr<Tav::Quarry::QuarryClient> CreateQuarryClient(const Tav::Auth::TAVCredentials& credentials) const;
    std::unique_ptr<Tav::PorticoOIDC::PorticoOIDCClient> CreatePorticoOidcClient(
        const Tav::Auth::TAVCredentials& credentials) const;
    std::unique_ptr<Tav::PorticoAdmin::PorticoAdminClient> CreatePorticoAdminClient(
        const Tav::Auth::TAVCredentials& credentials) const;

    Tav::Auth::TAVCredentials AssumeApplicationRoleWithJWT(const std::string& jwt) const;
    std::string ResolveCustomerVsbApplication(const Tav::Auth::TAVCredentials& credentials) const;
    std::string ResolveAccessRoleLocus(const Tav::Auth::TAVCredentials& credentials,
                                       const std::string& applicationLocus) const;
    // (id token, refresh token); the refresh grant when `refreshToken` is not empty.
    std::pair<std::string, std::string> GetOrRefreshVsbToken(const Tav::Auth::TAVCredentials& credentials,
                                                             const std::string& refreshToken,
                                                             const std::string& clientId,
                                                             const std::string& assertion) const;
    Tav::Auth::TAVCredentials GetPylonIdentityEnhancedCredentials(const Tav::Auth::TAVCredentials& credentials,
                                                                  const std::string& contextAssertion,
                                                                  const std::string& roleLocus) const;

    // The address the Portico OIDC client's endpoint rules resolve ("PorticoOIDCEndpointOverride", or
    // the default of the region): where the token requests go; "" when none resolves.
    std::string PorticoOidcEndpoint() const;

private:
    // What decides a client's endpoint (the defaults, the region); BaseConfiguration adds proxy and
    // certificate options.
    Tav::Client::ClientConfiguration EndpointConfiguration() const;
    Tav::Client::ClientConfiguration BaseConfiguration() const;
    // The token cache of `jwt`: keyed by the hashed settings, the JWT and trust_. Its key also keys
    // the token in the driver's process-wide cache.
    OidcCacheService TokenCache(const std::string& jwt) const;
    bool FindTokenInMemory(const OidcCacheService& cache);
    void KeepTokenInMemory(const OidcCacheService& cache, const std::string& idToken, int64_t expiry);

    const ConnectionSettings& settings_;
    std::string region_;
    std::string applicationRole_;
    std::string roleSessionName_;
    int32_t duration_;
    std::string customerApplication_;
    std::string accessRole_;
    std::string workgroup_;
    bool fileCache_;
    std::string pylonEndpoint_;
    std::string porticoOidcEndpoint_;
    std::string porticoAdminEndpoint_;
    std::string quarryEndpoint_;
    std::vector<std::string> hashParameters_;
    CacheTrust trust_;  // the token requests': the Portico OIDC endpoint and the service clients' checks
    std::string cachedIdToken_;
    int64_t cachedExpiry_ = 0;
    // The JWT, the application role's credentials and the identity centre's tokens of the latest
    // exchanges, registered as secrets (secret_registry.h).
    SecretHold secrets_{kKeptSecrets};
};

#endif
