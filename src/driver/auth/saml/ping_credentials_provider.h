// The "Ping" type: a SAML sign-in at a PingFederate server with the connection's user name and
// password. Two exchanges through one identity-provider HTTP client (cookies carry from the first to
// the second): a GET of the IdP-initiated start URL
// https://<idp_host>:<idp_port>/idp/startSSO.ping?PartnerSpId=<partner_spid>[&<ping_uri_param>],
// whose page is the sign-in form, and a form POST of its input fields to that same URL (the form's
// own action is not consulted) with UID and PWD filled into the fields that ask for them; the
// reply's hidden SAMLResponse field is the result.
//
// Keys: idp_host, idp_port, partner_spid (required), ping_uri_param, UID, PWD, and the
// identity-provider proxy and certificate keys (verified unless SSL_Insecure is "1"). Neither the
// password nor the SAML response reaches the log.
#ifndef QUARRY_DRIVER_AUTH_SAML_PING_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_PING_CREDENTIALS_PROVIDER_H

#include <string>
#include <unordered_map>
#include <vector>

#include "auth/saml/saml_credentials_provider.h"

class PingCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error "Required connection parameter is missing: <key>" (idp_host, idp_port,
    // partner_spid in this order).
    explicit PingCredentialsProvider(const ConnectionSettings& settings);
    ~PingCredentialsProvider() override;

    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    // The form fields of a page's input tags (their attribute texts, in page order): a name holding
    // "user" or "email" gets UID, else one holding "pass" gets PWD, else a named tag with a
    // non-empty value keeps it; a later tag of the same name replaces an earlier one.
    std::unordered_map<std::string, std::string> GetKeyValuePairFromInputTag(const std::vector<std::string>& tags);
    // The Base64 SAML response, unchanged from the page. Errors: "Assertion not found in HTML
    // response." (e.g. a wrong password) and those of SendHttpRequest.
    std::string GetSamlAssertion() override;
};

#endif
