// What the browser and identity-provider sign-ins share: opening an address in the user's browser
// after checking it, waiting for the loopback listener, the random state that ties a browser
// callback to its sign-in, and two repairs of Azure AD assertions.
#ifndef QUARRY_DRIVER_AUTH_PROVIDERS_AUTHENTICATION_UTILS_H
#define QUARRY_DRIVER_AUTH_PROVIDERS_AUTHENTICATION_UTILS_H

#include <string>

class WEBServer;

extern const char SERVER_TIMEOUT[];  // "Timeout reached. Server couldn't start listening."

class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    // Refused addresses: std::invalid_argument "Invalid URI: <address>".
    void LaunchBrowser(const std::string& uri);
    // http or https addresses of RFC 3986 characters that libcurl accepts as a whole URL; each
    // refusal is logged. Throws std::runtime_error "Failed to initialize CURL" when libcurl cannot.
    virtual bool IsURIValid(const std::string& uri) const;

protected:
    virtual void LaunchBrowserImpl(const std::string& uri) = 0;
};

// Opens the address through the desktop's URL launcher (the platform stand-in of launch_services.h:
// $BROWSER or xdg-open, without a shell).
class MacBrowserLauncher : public BrowserLauncher {
protected:
    void LaunchBrowserImpl(const std::string& uri) override;
};

// Opens the address in the default browser; returns once the launcher has taken it.
void LaunchBrowser(const std::string& uri);
// Returns once the listener listens. Throws std::runtime_error with the listener's reason as soon as it
// cannot listen (GetStartFailure: "Can not start listening on port: ..."), and SERVER_TIMEOUT when it
// neither listens nor fails within 10 seconds.
void WaitForServer(const WEBServer& server);
// 32 to 35 characters of "0123456789abcdefghijklmnopqrstuvwxyz" from the system's cryptographic
// random source, for OAuth states and SAML RelayStates.
std::string GenerateState();
// Uniform in [lower, upper] from the cryptographic random source.
int GenerateRandomInteger(int lower, int upper);
// Base64url to Base64: "-" to "+", "&#x3d;" to "=", "_" to "/", padded to a multiple of 4.
std::string FixAzureEncodedAssertion(std::string assertion);
// The assertion inside a successful SAML protocol response.
std::string WrapAzureSamlAssertion(const std::string& assertion);

#endif
