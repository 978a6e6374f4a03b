// The SAML sign-in provider of each identity-provider type. The credentials-provider factory
// (auth.h) asks here after matching the type; a type whose sign-in is not present in this build
// answers nullptr, and the factory then checks the type's required keys itself.
#ifndef QUARRY_DRIVER_AUTH_SAML_PROVIDER_FACTORY_H
#define QUARRY_DRIVER_AUTH_SAML_PROVIDER_FACTORY_H

#include <memory>

#include "auth/auth.h"

class ConnectionSettings;
class SamlCredentialsProvider;

// The provider's constructor checks its keys: its std::runtime_error passes unchanged.
std::shared_ptr<SamlCredentialsProvider> MakeSamlCredentialsProvider(AuthenticationType type,
                                                                     const ConnectionSettings& settings);

#endif
