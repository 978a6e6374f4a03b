// The "BrowserSAML" type: the user signs in at any SAML identity provider in the system browser.
// The driver opens login_url and waits on the loopback listener (127.0.0.1:<listen_port>, default
// 7890, for up to `timeout` seconds, default 120); the identity provider has the browser post its
// SAML response form to a path beginning with "/quarry" there. Only a form POST to that path that
// carries SAMLResponse ends the wait (other requests, such as the browser's favicon, get the
// listener's error page). No HTTP request leaves the driver in this flow.
//
// The result is the posted SAMLResponse, percent-decoded and without CR LF pairs. The response
// never reaches the log.
#ifndef QUARRY_DRIVER_AUTH_SAML_BROWSER_SAML_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_BROWSER_SAML_CREDENTIALS_PROVIDER_H

#include <string>

#include "auth/saml/saml_credentials_provider.h"

class BrowserSamlCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error "Required connection parameter is missing: login_url". Stores the defaults
    // of timeout ("120") and listen_port ("7890") in the provider's settings.
    explicit BrowserSamlCredentialsProvider(const ConnectionSettings& settings);
    ~BrowserSamlCredentialsProvider() override;

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    // Errors: "Can not start listening on port: <port> (<address>:<port> is already in use)" (port
    // taken on either loopback address), "Invalid URI: ..." (std::invalid_argument), "Connection
    // timeout. Please verify the connection settings." (no request reached the listener in time: no
    // connection, or only ones it dropped unfinished, WEBServer::IsTimeout); "" when connections came
    // but none posted a SAML response (the base then reports "Received empty SAML response").
    std::string GetSamlAssertion() override;
};

// Removes every CR LF pair; a CR or LF standing alone stays.
void EraseLineFeeds(std::string& text);

#endif
