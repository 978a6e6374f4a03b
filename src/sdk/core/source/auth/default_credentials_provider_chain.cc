/*
 * Builds the default list of credentials providers. Five are added unconditionally; the last place
 * depends on the environment, which is read once, during construction. Container credential
 * settings, when present, decide that place alone, and otherwise the instance metadata provider
 * takes it unless disabled. A copied chain is filled from the source's list and does not read the
 * environment again.
 */
#include <tav/core/auth/general_http_credentials_provider.h>
#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/auth/portico_credentials_provider.h>
#include <tav/core/auth/pylon_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/platform/environment.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Auth {

namespace {
const char DefaultCredentialsProviderChainTag[] = "DefaultTAVCredentialsProviderChain";
const char TAV_DROVER_METADATA_DISABLED[] = "TAV_DROVER_METADATA_DISABLED";

std::string ReadLogged(const char* name) {
  const std::string value = Environment::GetEnv(name);
  TAV_LOGSTREAM_DEBUG(DefaultCredentialsProviderChainTag, "The environment variable value " << name << " is " << value);
  return value;
}
}  // namespace

// The order of the AddProvider calls is the order of the list, so moving one changes which source
// comes first.
DefaultTAVCredentialsProviderChain::DefaultTAVCredentialsProviderChain() {
  AddProvider(std::make_shared<EnvironmentTAVCredentialsProvider>());
  AddProvider(std::make_shared<ProfileConfigFileTAVCredentialsProvider>(300000));
  AddProvider(std::make_shared<ProcessCredentialsProvider>());
  AddProvider(std::make_shared<PylonAssumeRoleWebIdentityCredentialsProvider>());
  AddProvider(std::make_shared<PorticoCredentialsProvider>());

  const std::string relativeUri = ReadLogged(GeneralHTTPCredentialsProvider::TAV_CONTAINER_CREDENTIALS_RELATIVE_URI);
  const std::string absoluteUri = ReadLogged(GeneralHTTPCredentialsProvider::TAV_CONTAINER_CREDENTIALS_FULL_URI);
  const std::string metadataDisabled = ReadLogged(TAV_DROVER_METADATA_DISABLED);
  // Setting either URI rules out the metadata provider, even if the container provider then proves
  // invalid and is not added.
  if (!relativeUri.empty() || !absoluteUri.empty()) {
    const std::string token = Environment::GetEnv(GeneralHTTPCredentialsProvider::TAV_CONTAINER_AUTHORIZATION_TOKEN);
    const std::string tokenPath =
        Environment::GetEnv(GeneralHTTPCredentialsProvider::TAV_CONTAINER_AUTHORIZATION_TOKEN_FILE);
    auto provider = std::make_shared<GeneralHTTPCredentialsProvider>(
        relativeUri, absoluteUri, token, tokenPath, 300000,
        GeneralHTTPCredentialsProvider::ShouldCreateGeneralHTTPProvider);
    // Invalid covers two cases: the check passed to the constructor refused the settings, so no
    // client was made, or a token file is named but yields no token.
    if (provider->IsValid()) {
      AddProvider(provider);
      TAV_LOGSTREAM_INFO(DefaultCredentialsProviderChainTag,
                         "Added General HTTP / Keel credentials provider with ur: ["
                             << (!relativeUri.empty() ? relativeUri : absoluteUri) << "] to the provider chain with a"
                             << ((!token.empty() || !tokenPath.empty()) ? " non-empty " : "n empty ")
                             << "authorization token.");
    } else {
      TAV_LOG_ERROR(DefaultCredentialsProviderChainTag, "Unable to create GeneralHTTPCredentialsProvider");
    }
  } else if (Utils::StringUtils::ToLower(metadataDisabled.c_str()) != "true") {
    AddProvider(std::make_shared<InstanceProfileCredentialsProvider>(300000));
    TAV_LOG_INFO(DefaultCredentialsProviderChainTag,
                 "Added Drover metadata service credentials provider to the "
                 "provider chain.");
  }
}

// The pointers are copied, so both chains use the same provider objects.
DefaultTAVCredentialsProviderChain::DefaultTAVCredentialsProviderChain(const DefaultTAVCredentialsProviderChain& chain)
    : TAVCredentialsProviderChain() {
  for (const auto& provider : chain.GetProviders()) AddProvider(provider);
}

}  // namespace Auth
}  // namespace Tav
