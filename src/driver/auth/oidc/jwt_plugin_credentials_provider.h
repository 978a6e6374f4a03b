// The plain JWT sign-in: a JSON Web Token exchanged at the token service (AssumeRoleWithWebIdentity)
// for temporary credentials of the role named by "preferred_role", reused until two minutes before
// their expiry. The subclass says where the token comes from.
//
// Thread safety: GetTAVCredentials holds the provider's mutex for the whole exchange; other threads
// wait and receive the cached credentials.
#ifndef QUARRY_DRIVER_AUTH_OIDC_JWT_PLUGIN_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_OIDC_JWT_PLUGIN_CREDENTIALS_PROVIDER_H

#include <string>

#include "auth/providers/credentials_provider.h"

class JwtPluginCredentialsProvider : public CredentialsProvider {
public:
    explicit JwtPluginCredentialsProvider(const ConnectionSettings& settings);

    // The cached credentials, exchanged anew when empty or expiring within 120 s. Throws
    // std::runtime_error "<exception>: <message> (HTTP response code: <code>)" when the token
    // service refuses, "Could not reach the token service (<reason>)" when it does not answer
    // (ServiceCallErrorText).
    Tav::Auth::TAVCredentials GetTAVCredentials() override;
    // One exchange of `jwt` at the token service.
    Tav::Auth::TAVCredentials GetTAVCredentialsWithJwt(const std::string& jwt);

    // The token to exchange.
    virtual std::string GetJwtAssertion() = 0;
};

#endif
