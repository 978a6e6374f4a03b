// Sign-in at an external OpenID Connect identity provider with the authorization-code grant and
// PKCE (RFC 6749, RFC 7636): the authorization page in the system browser, the redirect with the
// code on the loopback listener (http://localhost:<listen_port>/quarry), the code exchange at the
// token endpoint, and later refreshes without the browser. The endpoints come from discovery
// (OidcConfigurationService). Codes, verifiers, tokens and client secrets never reach the log.
//
// Thread safety: none of its own; the owning provider serialises the calls.
#ifndef QUARRY_DRIVER_AUTH_OIDC_OIDC_IDP_AUTH_CODE_WORKFLOW_H
#define QUARRY_DRIVER_AUTH_OIDC_OIDC_IDP_AUTH_CODE_WORKFLOW_H

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "auth/cache/oidc_cache_service.h"
#include "auth/oidc/oidc_configuration_service.h"
#include "connection_settings.h"
#include "secret_registry.h"

class OidcIdpAuthCodeWorkflow {
public:
    static constexpr char RESPONSE_TYPE_METHOD[] = "code";
    static constexpr char CODE_CHALLENGE_METHOD[] = "S256";
    static constexpr char CALLBACK_SERVER_DEFAULT_TIMEOUT[] = "120";
    static constexpr char CALLBACK_SERVER_DEFAULT_LISTEN_PORT[] = "7890";
    static constexpr char DEFAULT_SCOPES[] = "openid email offline_access";

    // Throws as OidcConfigurationService's constructor does.
    OidcIdpAuthCodeWorkflow(const ConnectionSettings& settings, const std::string& wellKnownConfigurationUrl);

    // The browser sign-in; every failure is an exception (see the .cc).
    std::shared_ptr<TokenCacheEntry> FetchToken();
    // The refresh grant; std::runtime_error "Invalid IdP id token received from refresh" when the new
    // identity token fails ValidateJwtToken with this client id.
    std::shared_ptr<TokenCacheEntry> RefreshToken(const std::string& refreshToken);

    // (code, code verifier).
    std::pair<std::string, std::string> GetAuthCodeFromIdP(const std::string& clientId, const std::string& port);
    // (identity token, refresh token).
    std::pair<std::string, std::string> ExchangeAuthCodeForIdTokenFromIdP(const std::string& clientId,
                                                                          const std::string& clientSecret,
                                                                          const std::string& code,
                                                                          const std::string& codeVerifier,
                                                                          const std::string& port);
    // (identity token, refresh token) from the token endpoint's answer to `form`. std::runtime_error
    // "Token request failed: <reason>" when the transfer failed (the HTTP client's message, for
    // example "curlCode: 60, ..." for a certificate that cannot be verified), "Token request failed"
    // for a status other than 200, "Invalid token response" for an answer without an identity token.
    std::pair<std::string, std::string> MakeTokenRequest(const std::map<std::string, std::string>& form);

    // name=value pairs in map order joined by "&", values URL-encoded.
    static std::string EncodeForm(const std::map<std::string, std::string>& form);

private:
    const ConnectionSettings& settings_;
    std::unique_ptr<OidcConfigurationService> configurationService_;
    // The codes and tokens of the latest exchanges, registered as secrets (secret_registry.h).
    SecretHold secrets_{kKeptSecrets};
};

#endif
