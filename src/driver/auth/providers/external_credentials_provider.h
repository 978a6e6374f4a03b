// The "External Credentials" type: a SAML sign-in whose response would come from an external
// credential process named by ExecutablePath. This platform does not run such a process: the
// provider checks that the key is present and refuses every credentials request with
// "Only supported on Windows platform."; the named program is never started.
#ifndef QUARRY_DRIVER_AUTH_PROVIDERS_EXTERNAL_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_PROVIDERS_EXTERNAL_CREDENTIALS_PROVIDER_H

#include <string>

#include "auth/saml/saml_credentials_provider.h"

class ExternalCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error "Required connection parameter is missing: ExecutablePath".
    explicit ExternalCredentialsProvider(const ConnectionSettings& settings);
    ~ExternalCredentialsProvider() override;

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    // Always std::runtime_error "Only supported on Windows platform.".
    std::string GetSamlAssertion() override;
};

#endif
