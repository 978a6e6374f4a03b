// The "JWT" authentication type: the token of the connection key "web_identity_token", exchanged
// by JwtPluginCredentialsProvider. "preferred_role" and "role_session_name" are required.
#ifndef QUARRY_DRIVER_AUTH_OIDC_JWT_BASIC_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_OIDC_JWT_BASIC_CREDENTIALS_PROVIDER_H

#include <string>

#include "auth/oidc/jwt_plugin_credentials_provider.h"

class JwtBasicCredentialsProvider : public JwtPluginCredentialsProvider {
public:
    // Throws std::runtime_error "Required connection parameter is missing: <key>".
    explicit JwtBasicCredentialsProvider(const ConnectionSettings& settings);

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    // The value of "web_identity_token" ("" when missing, which the token service then refuses).
    std::string GetJwtAssertion() override;
};

#endif
