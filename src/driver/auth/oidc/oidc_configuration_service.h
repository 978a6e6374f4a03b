// OpenID Connect discovery: the identity provider's authorization and token endpoints, read from
// its well-known configuration document and kept for 86400 s in the token cache (suffix
// "_oidc_config", keyed by "IdpWellKnownConfigurationUrl" and by the trust of the fetch: whether
// certificates are verified, and the trust anchors), so later connections of this user that trust
// the same way skip the request. Within one object the endpoints, once known, stay for the object's
// life.
//
// The document's address and both endpoints must be https URLs (http only on a loopback host).
// Identity-provider certificates are verified unless "SSL_Insecure" is "1"; a document fetched
// without that check never serves a connection that checks.
//
// Thread safety: one object is used by the thread of the sign-in that owns it.
#ifndef QUARRY_DRIVER_AUTH_OIDC_OIDC_CONFIGURATION_SERVICE_H
#define QUARRY_DRIVER_AUTH_OIDC_OIDC_CONFIGURATION_SERVICE_H

#include <string>
#include <utility>

#include "connection_settings.h"

class OidcConfigurationService {
public:
    // Throws std::runtime_error "Invalid IdP configuration URL: <url>" for an address that is not a
    // valid http(s) URL, or an http one off the loopback host. Fetches nothing.
    OidcConfigurationService(std::string configurationUrl, const ConnectionSettings& settings);

    // Each fetches both endpoints on first use; failures are std::runtime_error (see the .cc).
    std::string GetAuthorizationEndpoint();
    std::string GetTokenEndpoint();
    // (authorization endpoint, token endpoint) from a fresh cache entry, else from the network.
    std::pair<std::string, std::string> FetchEndpointsFromIdPConfig();

private:
    void EnsureEndpoints();

    std::string configurationUrl_;
    const ConnectionSettings& settings_;
    std::string authorizationEndpoint_;
    std::string tokenEndpoint_;
};

#endif
