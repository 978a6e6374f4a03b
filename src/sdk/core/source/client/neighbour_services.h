// What the client configuration needs of the shared configuration files and of the instance
// metadata client, behind one seam: the active profile name, a key of a profile, and the region
// the metadata service reports.
#pragma once

#include <memory>
#include <string>

namespace Tav {
namespace Auth {
class TAVAuthSignerProvider;
}  // namespace Auth
namespace Client {
class TAVAuthSigner;
namespace Neighbours {

// The signer the provider holds under `name`, as a pointer the provider keeps alive; null when none.
TAVAuthSigner* FindSigner(const Auth::TAVAuthSignerProvider& provider, const std::string& name);
// Whether `host` lies under one of the service's DNS suffixes.
bool IsServiceHost(const std::string& host);

// "TAV_DEFAULT_PROFILE", else "TAV_PROFILE", else "default".
std::string ActiveProfileName();
// The value of `key` in `profileName` of the shared configuration file; empty when absent or when
// the file cache is not started.
std::string ProfileValue(const std::string& profileName, const std::string& key);
bool HasProfile(const std::string& profileName);
// Whether the process-wide instance metadata client exists.
bool HasMetadataClient();
// The region it reports (a blocking exchange); empty without a client.
std::string MetadataRegion();
// Points the instance metadata client at `endpoint` when the client exists.
void SetMetadataEndpoint(const std::string& endpoint);

}  // namespace Neighbours
}  // namespace Client
}  // namespace Tav
