// The "BrowserPorticoOIDC" authentication type: the OAuth 2.0 device authorization grant (RFC 8628)
// at the Portico single sign-on OIDC service, then role credentials from the sign-on portal.
//
// One sign-in, on the calling thread: register a public client, start a device authorization,
// check the user code (letters A-Z, digits and "-" only), open the verification page in the
// browser, show the user code (standard error and the driver log), poll CreateToken every 500 ms
// while the service answers that the authorization is pending (at most "portico_oidc_timeout"
// seconds, never less than 60), and fetch the role's credentials. They are kept until less than
// 120 s remain; every renewal is a complete new sign-in. A file cache ("portico_oidc_cache=1") is
// refused on this platform.
//
// Thread safety: GetTAVCredentials holds the provider's mutex for the whole sign-in.
#ifndef QUARRY_DRIVER_AUTH_OIDC_BROWSER_PORTICO_OIDC_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_OIDC_BROWSER_PORTICO_OIDC_CREDENTIALS_PROVIDER_H

#include <string>
#include <vector>

#include <tav/core/client/client_configuration.h>

#include "auth/providers/credentials_provider.h"

namespace Tav {
namespace PorticoOIDC {
class PorticoOIDCClient;
}
}  // namespace Tav

class BrowserPorticoOIDCCredentialsProvider : public CredentialsProvider {
public:
    // Throws std::runtime_error "Required connection parameter is missing: <key>".
    explicit BrowserPorticoOIDCCredentialsProvider(const ConnectionSettings& settings);

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    Tav::Auth::TAVCredentials GetTAVCredentials() override;

    // Always throws std::runtime_error "File-cache is only supported on Windows platforms.".
    [[noreturn]] void GetCredentialsWithFileCache();
    // One interactive sign-in; the access token. A failed call throws std::runtime_error "<what
    // failed>. <ServiceCallErrorText>", such as "Failed to register client. Could not reach the
    // sign-on portal's OIDC service (curlCode: 7, Couldn't connect to server)"; the role call of
    // GetTAVCredentialsWithPorticoOIDC names "the sign-on portal".
    std::string GetPorticoBearerToken();
    std::string RequestAndPollForAccessToken(Tav::PorticoOIDC::PorticoOIDCClient& client, const std::string& clientId,
                                             const std::string& clientSecret, const std::string& deviceCode);
    Tav::Auth::TAVCredentials GetTAVCredentialsWithPorticoOIDC(const std::string& accessToken);
};

// "legacy" defaults without instance metadata, region "portico_oidc_region", client certificate.
Tav::Client::ClientConfiguration BuildClientConfig(const ConnectionSettings& settings);
// The key's value as endpoint override when present and non-empty.
void InitializeEndpointOverride(Tav::Client::ClientConfiguration& configuration, const ConnectionSettings& settings,
                                const std::string& key);
// Split at ",", empty pieces dropped, each piece trimmed.
std::vector<std::string> SplitScopes(const std::string& text);
// The desktop's Terminal command that would echo the code. Never run on this platform, where
// DisplayUserCode shows the code instead.
std::string GetDisplayCodeCommand(const std::string& userCode);
// Standard error and the driver log (INFO): "Verify the code opened on the browser page: <code>".
void DisplayUserCode(const std::string& userCode);
// SqlException "The device code has forbidden symbols." (HY000) when the code holds any of tab,
// line feed, carriage return, blank, ! " $ & ' ( ) ; < > \ ` |, or any control a terminal acts on:
// C0 controls, DEL, C1 controls (U+0080..U+009F) and bytes 80..9F outside a well-formed UTF-8
// sequence. Every other code passes unchanged.
void VerifyUserCodeFromVsbAndThrow(const std::string& userCode);

#endif
