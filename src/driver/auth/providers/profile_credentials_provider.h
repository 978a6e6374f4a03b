// Credentials from a named profile of the shared config and credentials files (read with the driver's
// own reader): a profile may hand over to another sign-in method ("plugin_name"), assume a role with
// instance credentials ("credential_source") or with the credentials of a source profile (role
// chains, at most 101 profiles per resolution, loops refused), carry static keys, or run a
// credential process. The result is cached and resolved again when empty or expiring within two
// minutes. GetTAVCredentials holds the provider's lock throughout, files, network and sign-ins
// included; failures are std::runtime_error. The provider of the sign-in a profile hands over to is
// kept until the next resolution, with the secrets it registered (secret_registry.h), and the source
// credentials of a role call are registered before the call, so that a refusal that repeats one of
// them, read after this provider has returned, shows it as stars.
#ifndef QUARRY_DRIVER_AUTH_PROVIDERS_PROFILE_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_PROVIDERS_PROFILE_CREDENTIALS_PROVIDER_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>

#include "auth/providers/tav_profile_config_file_loader.h"
#include "auth/parameter_validation.h"
#include "connection_settings.h"
#include "secret_registry.h"

extern const char DEFAULT_PROFILE[];    // "default"
extern const char CREDENTIAL_SOURCE[];  // "credential_source"

class ProfileCredentialsProvider : public Tav::Auth::ProfileConfigFileTAVCredentialsProvider {
public:
    explicit ProfileCredentialsProvider(const ConnectionSettings& settings);
    Tav::Auth::TAVCredentials GetTAVCredentials() override;

private:
    Tav::Auth::TAVCredentials GetTAVCredentialsWithProfile(const std::string& profileName);
    TavProfileConfig LoadProfile(const std::string& profileName);
    Tav::Auth::TAVCredentials GetCredentialsUsingRole(const TavProfileConfig& profile, const std::string& roleLocus);
    Tav::Auth::TAVCredentials AssumeRole(const std::string& roleLocus, const Tav::Auth::TAVCredentials& source);
    // Copies each key's value in the profile (empty when absent) into the settings.
    void SetConnectionParametersFromProfile(KeyList keys, const TavProfileConfig& profile);

    std::string profileName_;
    std::shared_ptr<TavProfileConfigFileLoader> configLoader_;
    std::shared_ptr<TavProfileConfigFileLoader> credentialsLoader_;
    Tav::Auth::TAVCredentials credentials_;
    ConnectionSettings settings_;
    std::unordered_set<std::string> visited_;
    std::mutex lock_;
    // The provider of the latest handed-over sign-in, and the latest source credentials of a role
    // call: what they registered stays registered while they are kept.
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> signIn_;
    SecretHold sources_{kKeptSecrets};
};

#endif
