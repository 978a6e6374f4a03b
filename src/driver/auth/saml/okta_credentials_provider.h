// Okta sign-in: user name and password at the Okta authentication API of the organisation idp_host,
// the multi-factor steps Okta asks for (Okta Verify push, SMS, Okta or Google time-based codes, and
// the enrolment and activation of a missing factor), then the page of the configured Okta application
// for the one-time session token, whose SAMLResponse form field the SAML base exchanges for
// credentials.
//
// Every URL is "https://" + idp_host (idp_port takes no part). Links that Okta hands back (verify,
// next, QR code) are followed only when they lie on that same https origin. Passcodes come from the
// passcode prompt (get_otp.h); the QR code page of a new factor opens in the browser (LaunchBrowser).
//
// Each sign-in uses one identity-provider HTTP client (cookies in memory) and drops it at the end.
// Passwords, passcodes, state and session tokens and the assertion never reach the log.
#ifndef QUARRY_DRIVER_AUTH_SAML_OKTA_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_SAML_OKTA_CREDENTIALS_PROVIDER_H

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/utils/json/json_serializer.h>

#include "auth/saml/saml_credentials_provider.h"

extern const char OKTA_AUTH_API_ENDPOINT[];                  // "/api/v1/authn"
extern const char OKTA_FACTORS_API_ENDPOINT[];               // "/api/v1/authn/factors"
extern const char OKTA_SESSION_TOKEN[];                      // "sessionToken"
extern const char OKTA_STATE_TOKEN[];                        // "stateToken"
extern const char OKTA_SESSION_TOKEN_STATUS[];               // "status"
extern const char OKTA_SESSION_TOKEN_FACTOR_RESULT[];        // "factorResult"
extern const char OKTA_SESSION_TOKEN_STATUS_SUCCESS[];       // "SUCCESS"
extern const char OKTA_SESSION_TOKEN_STATUS_WAITING[];       // "WAITING"
extern const char OKTA_SESSION_TOKEN_MFA_REQUIRED[];         // "MFA_REQUIRED"
extern const char OKTA_SESSION_TOKEN_MFA_CHALLENGE[];        // "MFA_CHALLENGE"
extern const char OKTA_SESSION_TOKEN_MFA_ENROLL[];           // "MFA_ENROLL"
extern const char OKTA_SESSION_TOKEN_MFA_ENROLL_ACTIVATE[];  // "MFA_ENROLL_ACTIVATE"
extern const char SMS_FACTOR[];                              // "sms"
extern const char PUSH_FACTOR[];                             // "push"
extern const char TOTP_FACTOR[];                             // "token:software:totp"
extern const char PROVIDER_OKTA[];                           // "OKTA"
extern const char PROVIDER_GOOGLE[];                         // "GOOGLE"
// "Accept: application/json", "Content-Type: application/json; charset=utf-8", "Cache-Control: no-cache".
const std::unordered_map<std::string, std::string>& DefaultHeaders();

class OktaCredentialsProvider : public SamlCredentialsProvider {
public:
    // std::runtime_error for a missing key or an okta_mfa_wait_time under 10.
    explicit OktaCredentialsProvider(const ConnectionSettings& settings);
    ~OktaCredentialsProvider() override;

    // As the SAML base, except that okta_cache "1" asks for the file cache, which this platform refuses.
    Tav::Auth::TAVCredentials GetTAVCredentials() override;
    // UID, PWD, idp_host, idp_port, app_id, app_name; okta_mfa_wait_time "60" when absent, at least 10.
    void ValidateConnectionParameters(const ConnectionSettings& settings) override;
    size_t GeneratePluginHashCode(const ConnectionSettings& settings) override;
    std::string GetCredentialsCacheFileName() override;
    std::string GetSamlAssertion() override;

    // Primary authentication, with the multi-factor hand-over: the one-time session token.
    std::string GetOktaSessionToken(std::shared_ptr<Tav::Http::HttpClient>& client);
    Tav::Utils::Json::JsonValue SendOktaSessionTokenRequest(std::shared_ptr<Tav::Http::HttpClient>& client);
    std::shared_ptr<Tav::Http::HttpRequest> CreateOktaSessionTokenRequest();

    // Multi-factor steps; each returns the session token or throws SqlException (HY000).
    std::string AuthenticateOktaUser(std::shared_ptr<Tav::Http::HttpClient>& client,
                                     const Tav::Utils::Json::JsonView& reply);
    std::string EnrollMfaNewUser(std::shared_ptr<Tav::Http::HttpClient>& client, Tav::Utils::Json::JsonView reply);
    std::string ActivateEnrolledMfa(std::shared_ptr<Tav::Http::HttpClient>& client, Tav::Utils::Json::JsonView reply);
    std::string PollOktaVerifyPushStatus(std::shared_ptr<Tav::Http::HttpClient>& client, const std::string& url,
                                         const std::string& stateToken);
    void SendSmsNotification(std::shared_ptr<Tav::Http::HttpClient> client, const std::string& url,
                             const std::string& stateToken);
    std::string VerifyUserPasscode(std::shared_ptr<Tav::Http::HttpClient>& client, const std::string& url,
                                   const std::string& stateToken, const std::string& passcode);

private:
    // The link itself when it is on https://<idp_host>; SqlException otherwise.
    std::string CheckIdpLink(const std::string& link, const char* what) const;
};

#endif
