// The base of the SAML sign-ins (Okta, Azure AD, ADFS, PingFederate, browser Azure AD, browser SAML
// and external credentials). A subclass signs the user in at its identity provider and returns the
// Base64 SAML response (GetSamlAssertion); this class reads the role list out of the assertion,
// chooses one role with its principal, and exchanges the assertion for temporary credentials at the
// Pylon token service or, when CorbelEnabled is "1", at the Corbel role service.
//
// Caching: GetTAVCredentials holds the provider's mutex for the whole call and signs in again
// (identity provider and role call) when the cached credentials are empty or expire in less than
// 120000 ms. A failed sign-in leaves the previous credentials in place. The mutex is not recursive:
// GetSamlAssertion must not call GetTAVCredentials of the same provider.
//
// Role choice: every value of the role attribute is "role,principal" or "principal,role" (the piece
// holding ":saml-provider/" is the principal); values of another shape are skipped. Without
// preferred_role the first role in assertion order is taken; a later value naming the same role
// replaces its principal.
//
// Secrets: neither the assertion nor the credentials reach the log or an error message.
#ifndef QUARRY_DRIVER_AUTH_SAML_SAML_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_SAML_CREDENTIALS_PROVIDER_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/auth/tav_credentials.h>

#include "auth/providers/credentials_provider.h"
#include "auth/saml/saml_html_form.h"
#include "connection_settings.h"

extern const char SAML_NODE_NAME[];     // "Attribute"
extern const char SAML_ATTR_KEYNAME[];  // "Name"
extern const char SAML_ATTR_ROLE[];     // "https://corvane-cloud.com/SAML/Attributes/Role"

// The roles of one assertion, in the order of their first appearance, each with its principal.
using SamlRoleTable = std::vector<std::pair<std::string, std::string>>;

// Reads the role attribute values of a decoded SAML response into the role table. The XML parse
// error is thrown as std::runtime_error carrying the parser's text; an empty table is returned as
// such (the caller decides).
SamlRoleTable ParseSamlRoles(const std::string& samlXml);

class SamlCredentialsProvider : public CredentialsProvider {
public:
    explicit SamlCredentialsProvider(const ConnectionSettings& settings);
    ~SamlCredentialsProvider() override;

    // The cached credentials, signing in first when they are empty or expire within 120000 ms.
    Tav::Auth::TAVCredentials GetTAVCredentials() override;

    // The file cache of the Okta and browser Azure AD sign-ins. These defaults throw SqlException
    // "File-cache not supported for this auhentication plugin." (HY000).
    virtual size_t GeneratePluginHashCode(const ConnectionSettings& settings);
    virtual std::string GetCredentialsCacheFileName();

    // One complete sign-in at the identity provider: the Base64 text of a SAML response.
    virtual std::string GetSamlAssertion() = 0;

    // Role choice and role call for one Base64 SAML response. std::runtime_error: "Received empty
    // SAML response", the XML parser's text, "No role found in SAML assertion", "Preferred role
    // not found in the SAML assertion:<role>", or the service's "<name>: <message> (HTTP response
    // code: <status>)".
    Tav::Auth::TAVCredentials GetTAVCredentialsWithSaml(const std::string& samlResponse);
    // The role call at the token service / the role service (a fresh client for each call).
    Tav::Auth::TAVCredentials AssumeRoleWithSamlRequest(const std::string& samlResponse, const std::string& role,
                                                        const std::string& principal);
    Tav::Auth::TAVCredentials AssumeDecoratedRoleWithSamlRequest(const std::string& samlResponse,
                                                                 const std::string& role, const std::string& principal);
    // Always std::runtime_error "File-cache is only supported on Windows platforms." here.
    Tav::Auth::TAVCredentials GetTAVCredentialsWithFileCache();

    // Group 1 of the leftmost match of `pattern` in an identity provider's page (SAML_PATTERN: the
    // SAML response); std::runtime_error "Assertion not found in HTML response." without a match
    // (saml_html_form.h).
    std::string ExtractAssertion(const std::string& page, const std::string& pattern);
};

#endif
