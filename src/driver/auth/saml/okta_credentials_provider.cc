/*
 * Signs in at Okta with user name and password, passes a second factor when asked, and trades the
 * session token for a SAML assertion. GetOktaSessionToken posts the credentials and branches on
 * the reply's status: success yields the token at once, MFA_REQUIRED leads to
 * AuthenticateOktaUser, MFA_ENROLL to EnrollMfaNewUser and on to ActivateEnrolledMfa. Those paths
 * finish in VerifyUserPasscode or PollOktaVerifyPushStatus, unless enrollment succeeds outright.
 * The state token from a reply ties the follow-up requests to the same sign-in. GetSamlAssertion
 * uses one HTTP client throughout and finally reads the assertion from the application's page.
 */
#include "auth/saml/okta_credentials_provider.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_types.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/process_exit.h>
#include <tav/core/utils/string_utils.h>

#include "auth/providers/authentication_utils.h"
#include "auth/saml/get_otp.h"
#include "auth/http/curl_client.h"
#include "auth/parameter_validation.h"
#include "auth/saml/saml_html_form.h"
#include "logger.h"
#include "sql_exception.h"
#include "client_options.h"

const char OKTA_AUTH_API_ENDPOINT[] = "/api/v1/authn";
const char OKTA_FACTORS_API_ENDPOINT[] = "/api/v1/authn/factors";
const char OKTA_SESSION_TOKEN[] = "sessionToken";
const char OKTA_STATE_TOKEN[] = "stateToken";
const char OKTA_SESSION_TOKEN_STATUS[] = "status";
const char OKTA_SESSION_TOKEN_FACTOR_RESULT[] = "factorResult";
const char OKTA_SESSION_TOKEN_STATUS_SUCCESS[] = "SUCCESS";
const char OKTA_SESSION_TOKEN_STATUS_WAITING[] = "WAITING";
const char OKTA_SESSION_TOKEN_MFA_REQUIRED[] = "MFA_REQUIRED";
const char OKTA_SESSION_TOKEN_MFA_CHALLENGE[] = "MFA_CHALLENGE";
const char OKTA_SESSION_TOKEN_MFA_ENROLL[] = "MFA_ENROLL";
const char OKTA_SESSION_TOKEN_MFA_ENROLL_ACTIVATE[] = "MFA_ENROLL_ACTIVATE";
// A factor is identified by type and provider together: both authenticator apps share the TOTP
// type and differ only in provider.
const char SMS_FACTOR[] = "sms";
const char PUSH_FACTOR[] = "push";
const char TOTP_FACTOR[] = "token:software:totp";
const char PROVIDER_OKTA[] = "OKTA";
const char PROVIDER_GOOGLE[] = "GOOGLE";
const std::unordered_map<std::string, std::string>& DefaultHeaders() {
    // Built on first use and never destroyed (driver.h, "Process exit").
    static const Tav::Utils::NeverDestroyed<std::unordered_map<std::string, std::string>> headers{
        std::unordered_map<std::string, std::string>{
            {"Accept", "application/json"},
            {"Content-Type", "application/json; charset=utf-8"},
            {"Cache-Control", "no-cache"},
        }};
    return *headers;
}

namespace {

// Pause between two push polls; the default wait of 60 seconds leaves room for up to 12 of them.
constexpr int kPushPollSeconds = 5;

// Okta's words are compared with equal length and without regard to ASCII case.
bool Same(const std::string& a, const std::string& b) {
    // Settles unequal lengths first, so b[i] below stays in range. Only A to Z are folded,
    // whatever the locale: "Waiting" equals "WAITING".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The factor type and provider that an okta_mfa_type names; SqlException for any other type.
std::pair<std::string, std::string> OktaMfaTypeToFactorProvider(const std::string& mfaType) {
    // A type added to this table also needs its own branch in AuthenticateOktaUser and
    // ActivateEnrolledMfa, unless a typed passcode completes it.
    if (Same(mfaType, "oktaverifywithpush")) return {PUSH_FACTOR, PROVIDER_OKTA};
    if (Same(mfaType, "smsauthentication")) return {SMS_FACTOR, PROVIDER_OKTA};
    if (Same(mfaType, "googleauthenticator")) return {TOTP_FACTOR, PROVIDER_GOOGLE};
    if (Same(mfaType, "oktaverifywithtotp")) return {TOTP_FACTOR, PROVIDER_OKTA};
    THROW_SQL_EXCEPTION("The provided MFA type is unsupported" + mfaType, "HY000", -1);
}

// A POST of a compact JSON body with the three Okta headers.
std::shared_ptr<Tav::Http::HttpRequest> OktaPost(const std::string& url, const Tav::Utils::Json::JsonValue& body) {
    return CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, url, DefaultHeaders(), body.View().WriteCompact(true));
}

// A body with the state token alone and no passcode: it starts an SMS challenge and serves as each
// push poll.
Tav::Utils::Json::JsonValue StateTokenBody(const std::string& stateToken) {
    Tav::Utils::Json::JsonValue body;
    body.WithString(OKTA_STATE_TOKEN, stateToken);
    return body;
}

// Does not throw on malformed JSON; whoever reads the reply has to test WasParseSuccessful first.
Tav::Utils::Json::JsonValue ParseReply(const std::shared_ptr<Tav::Http::HttpResponse>& response) {
    return Tav::Utils::Json::JsonValue(response->GetResponseBody());
}

}  // namespace

OktaCredentialsProvider::OktaCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_INFO("[OKTA] Initializing Okta SAML credentials provider");
    ValidateConnectionParameters(settings);
}

OktaCredentialsProvider::~OktaCredentialsProvider() = default;

void OktaCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    const ValidationResult result = ValidateOktaRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[OKTA] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    {
        // One lock covers the test and the write, so no other holder of the mutex can set the wait
        // time in between; hence the NoLock variants. The block releases the mutex before
        // GetAsInteger reads the settings below. The default of 60 meets the minimum, so that path
        // returns without the range check.
        std::lock_guard<std::mutex> lock(settings_.GetMutex());
        if (settings_.IsParamMissingNoLock("okta_mfa_wait_time")) {
            settings_.SetParameterNoLock("okta_mfa_wait_time", "60");
            return;
        }
    }
    // 9 is refused and 10 accepted, which still gives PollOktaVerifyPushStatus time for about two
    // requests, 5 seconds apart.
    if (settings_.GetAsInteger("okta_mfa_wait_time") < 10) {
        throw std::runtime_error("Okta Wait Time can not be less than 10 seconds");
    }
}

// The hash becomes part of the cache file's name, so user, password, role, duration, host and
// application all take part. A new setting that affects the resulting credentials belongs in this
// list, or two different sign-ins would share one file.
size_t OktaCredentialsProvider::GeneratePluginHashCode(const ConnectionSettings& settings) {
    return static_cast<size_t>(GetHashKeyFromParams(
        {"DSN", "UID", "PWD", "preferred_role", "duration", "idp_host", "idp_port", "app_id", "app_name"}, settings));
}

std::string OktaCredentialsProvider::GetCredentialsCacheFileName() {
    const std::string name = std::to_string(GeneratePluginHashCode(settings_)) + "_odbc_okta";
    const char* profile = std::getenv("USERPROFILE");
    return std::string(profile == nullptr ? "" : profile) + "\\" + name;
}

Tav::Auth::TAVCredentials OktaCredentialsProvider::GetTAVCredentials() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        // This branch returns its result directly, without assigning credentials_ here, whereas
        // the SAML branch below keeps its result for later calls. Only the exact text "1" selects
        // it.
        if (settings_.GetParameter("okta_cache") == "1") return GetTAVCredentialsWithFileCache();
        const std::string assertion = GetSamlAssertion();
        credentials_ = GetTAVCredentialsWithSaml(assertion);
    }
    return credentials_;
}

std::string OktaCredentialsProvider::GetSamlAssertion() {
    LOG_DEBUG("[OKTA] Starting SAML assertion retrieval process");
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    std::shared_ptr<Tav::Http::HttpClient> client = std::make_shared<CurlHttpClient>(configuration);

    const std::string token = GetOktaSessionToken(client);
    KeepSecret(token);
    LOG_DEBUG("[OKTA] Obtained session token from Okta");

    // The session token travels in the query of the application's URL. The page that comes back is
    // HTML, from which SAML_PATTERN picks the assertion.
    const std::string url = "https://" + settings_.GetParameter("idp_host") + "/home/" +
                            settings_.GetParameter("app_name") + "/" + settings_.GetParameter("app_id") +
                            "?onetimetoken=" + token;
    const auto response = SendHttpRequest(client, CreateHttpRequest(Tav::Http::HttpMethod::HTTP_GET, url, {}, ""));
    const std::string page = GetRequestBodyAsString(response->GetResponseBody());
    std::string assertion = ExtractValueFromHtml(page, SAML_PATTERN);
    // The assertion is Base64 text inside HTML, where + and = can arrive as the character
    // references for 0x2B and 0x3D. They must be turned back, since the references themselves are
    // not valid Base64.
    Tav::Utils::StringUtils::Replace(assertion, "&#x2b;", "+");
    Tav::Utils::StringUtils::Replace(assertion, "&#x3d;", "=");
    LOG_INFO("[OKTA] Obtained SAML assertion from Okta");
    return assertion;
}

std::shared_ptr<Tav::Http::HttpRequest> OktaCredentialsProvider::CreateOktaSessionTokenRequest() {
    const std::string url = "https://" + settings_.GetParameter("idp_host") + OKTA_AUTH_API_ENDPOINT;
    LOG_TRACE("[OKTA] OKTA_SAML_SESSION_TOKEN_URI: " + url);
    Tav::Utils::Json::JsonValue body;
    body.WithString("username", settings_.GetParameter("UID"));
    body.WithString("password", settings_.GetParameter("PWD"));
    return OktaPost(url, body);
}

Tav::Utils::Json::JsonValue OktaCredentialsProvider::SendOktaSessionTokenRequest(
    std::shared_ptr<Tav::Http::HttpClient>& client) {
    return ParseReply(SendHttpRequest(client, CreateOktaSessionTokenRequest()));
}

std::string OktaCredentialsProvider::GetOktaSessionToken(std::shared_ptr<Tav::Http::HttpClient>& client) {
    const Tav::Utils::Json::JsonValue reply = SendOktaSessionTokenRequest(client);
    if (!reply.WasParseSuccessful()) THROW_SQL_EXCEPTION("Failed to parse JSON file", "HY000", -1);
    const Tav::Utils::Json::JsonView view = reply.View();
    const std::string status = view.GetString(OKTA_SESSION_TOKEN_STATUS);
    if (Same(status, OKTA_SESSION_TOKEN_STATUS_SUCCESS)) return view.GetString(OKTA_SESSION_TOKEN);
    if (Same(status, OKTA_SESSION_TOKEN_MFA_REQUIRED)) return AuthenticateOktaUser(client, view);
    if (Same(status, OKTA_SESSION_TOKEN_MFA_ENROLL)) return EnrollMfaNewUser(client, view);
    // Any other status ends here, for example LOCKED_OUT or PASSWORD_EXPIRED, which this flow has
    // no step for.
    THROW_SQL_EXCEPTION("Could not authentication the user. Please verify your settings", "HY000", -1);
}

// Vets links taken from Okta's replies, because the state token and passcode are posted to them or
// the browser opens them. With an idp_host of 14 characters the origin has 22, so the link must
// end there or have "/" or "?" at index 22; a link that names a port after the host is refused.
// The link comes back unchanged, and the second argument only words the messages.
std::string OktaCredentialsProvider::CheckIdpLink(const std::string& link, const char* what) const {
    // Scheme and host name are compared without regard to case, and the host must end where the
    // origin ends: "https://<idp_host>.other" or "https://<idp_host>@other" is another host.
    const std::string origin = "https://" + settings_.GetParameter("idp_host");
    const bool sameOrigin = link.size() >= origin.size() && Same(link.substr(0, origin.size()), origin) &&
                            (link.size() == origin.size() || link[origin.size()] == '/' || link[origin.size()] == '?');
    if (!sameOrigin) {
        LOG_ERROR(std::string("[OKTA] Refused an Okta ") + what + " link outside " + origin);
        THROW_SQL_EXCEPTION(std::string("Okta returned a ") + what + " link outside the identity provider host",
                            "HY000", -1);
    }
    return link;
}

std::string OktaCredentialsProvider::AuthenticateOktaUser(std::shared_ptr<Tav::Http::HttpClient>& client,
                                                          const Tav::Utils::Json::JsonView& reply) {
    const auto factors = reply.GetObject("_embedded").GetArray("factors");
    const std::string stateToken = reply.GetString(OKTA_STATE_TOKEN);
    const auto [factorType, provider] = OktaMfaTypeToFactorProvider(settings_.GetParameter("okta_mfa_type"));

    std::string verifyUrl;
    bool found = false;
    for (size_t i = 0; i < factors.GetLength(); ++i) {
        const Tav::Utils::Json::JsonView factor = factors[i].AsObject();
        // Both type and provider must match. The first such factor wins, and its verify link
        // serves all requests that follow.
        if (Same(factor.GetString("factorType"), factorType) && Same(factor.GetString("provider"), provider)) {
            verifyUrl = factor.GetObject("_links").GetObject("verify").GetString("href");
            found = true;
            break;
        }
    }
    if (!found) THROW_SQL_EXCEPTION("No supported MFA authenticators found", "HY000", -1);
    // Must precede the calls below, which post the state token to this URL.
    verifyUrl = CheckIdpLink(verifyUrl, "verify");

    if (Same(provider, PROVIDER_OKTA) && Same(factorType, PUSH_FACTOR)) {
        LOG_DEBUG("[OKTA] Initiating Okta Verify Push authentication");
        return PollOktaVerifyPushStatus(client, verifyUrl, stateToken);
    }
    if (Same(provider, PROVIDER_OKTA) && Same(factorType, SMS_FACTOR)) {
        LOG_DEBUG("[OKTA] Initiating SMS authentication");
        // The SMS path goes on to the prompt that it shares with the TOTP types. The same URL
        // serves twice: first without a passcode, to have one sent, then with the passcode, to
        // verify it.
        SendSmsNotification(client, verifyUrl, stateToken);
    }
    LOG_DEBUG("[OKTA] Initiating passcode-based authentication");
    const std::string passcode = GetPasscodeFromDialog();
    return VerifyUserPasscode(client, verifyUrl, stateToken, passcode);
}

void OktaCredentialsProvider::SendSmsNotification(std::shared_ptr<Tav::Http::HttpClient> client, const std::string& url,
                                                  const std::string& stateToken) {
    const Tav::Utils::Json::JsonValue reply =
        ParseReply(SendHttpRequest(client, OktaPost(url, StateTokenBody(stateToken))));
    if (!reply.WasParseSuccessful()) THROW_SQL_EXCEPTION("Failed to parse JSON response", "HY000", -1);
    // MFA_CHALLENGE is the one status that lets the caller go on to the prompt; otherwise the user
    // could be asked for a code that was never sent.
    if (!Same(reply.View().GetString(OKTA_SESSION_TOKEN_STATUS), OKTA_SESSION_TOKEN_MFA_CHALLENGE)) {
        THROW_SQL_EXCEPTION("SMS Challenge failed", "HY000", -1);
    }
}

// Serves an enrolled factor through its verify link and a new one through its next link, since
// both take the same two members. There is one attempt: any status but SUCCESS throws, and another
// try starts the sign-in over.
std::string OktaCredentialsProvider::VerifyUserPasscode(std::shared_ptr<Tav::Http::HttpClient>& client,
                                                        const std::string& url, const std::string& stateToken,
                                                        const std::string& passcode) {
    Tav::Utils::Json::JsonValue body;
    body.WithString("passCode", passcode);
    body.WithString(OKTA_STATE_TOKEN, stateToken);
    const Tav::Utils::Json::JsonValue reply = ParseReply(SendHttpRequest(client, OktaPost(url, body)));
    if (!reply.WasParseSuccessful()) {
        LOG_ERROR("[OKTA] Failed to parse JSON response");
        THROW_SQL_EXCEPTION("Failed to parse JSON file", "HY000", -1);
    }
    const Tav::Utils::Json::JsonView view = reply.View();
    if (Same(view.GetString(OKTA_SESSION_TOKEN_STATUS), OKTA_SESSION_TOKEN_STATUS_SUCCESS)) {
        LOG_INFO("[OKTA] User successfully authenticated using passcode");
        return view.GetString(OKTA_SESSION_TOKEN);
    }
    LOG_ERROR("[OKTA] Okta user could not be verified");
    THROW_SQL_EXCEPTION("Okta user could not be verified", "HY000", -1);
}

// Repeats the same request until the status is SUCCESS, when the reply holds the session token.
// Polling goes on only while factorResult is WAITING.
std::string OktaCredentialsProvider::PollOktaVerifyPushStatus(std::shared_ptr<Tav::Http::HttpClient>& client,
                                                              const std::string& url, const std::string& stateToken) {
    const int32_t waitSeconds = settings_.GetAsInteger("okta_mfa_wait_time");
    const auto start = std::chrono::system_clock::now();
    for (;;) {
        // Tested before each request but not during one, so the total can pass the limit. With a
        // limit of 12 and quick replies, requests go out at 0, 5 and 10 seconds and the timeout
        // comes at about 15.
        if (std::chrono::system_clock::now() - start >= std::chrono::seconds(waitSeconds)) {
            THROW_SQL_EXCEPTION("Request timed-out. Use Okta Wait Time to allow more time", "HY000", -1);
        }
        const Tav::Utils::Json::JsonValue reply =
            ParseReply(SendHttpRequest(client, OktaPost(url, StateTokenBody(stateToken))));
        if (!reply.WasParseSuccessful()) THROW_SQL_EXCEPTION("Failed to parse JSON response", "HY000", -1);
        const Tav::Utils::Json::JsonView view = reply.View();
        const std::string status = view.GetString(OKTA_SESSION_TOKEN_STATUS);
        if (Same(status, OKTA_SESSION_TOKEN_STATUS_SUCCESS)) {
            LOG_INFO("[OKTA] User successfully authenticated using Okta Verify Push");
            return view.GetString(OKTA_SESSION_TOKEN);
        }
        if (Same(status, OKTA_SESSION_TOKEN_MFA_ENROLL)) {
            THROW_SQL_EXCEPTION("Please enroll missing authentication factors", "HY000", -1);
        }
        // A push the user declined (REJECTED) and one that Okta let expire (TIMEOUT) both end
        // here, with the same message.
        if (!Same(view.GetString(OKTA_SESSION_TOKEN_FACTOR_RESULT), OKTA_SESSION_TOKEN_STATUS_WAITING)) {
            THROW_SQL_EXCEPTION("Okta Verify Push authentication was rejected", "HY000", -1);
        }
        // A true result ends the polling with the process-exit message instead of sending another
        // request.
        if (Tav::Utils::ProcessExit::SleepFor(std::chrono::seconds(kPushPollSeconds))) {
            THROW_SQL_EXCEPTION(Tav::Utils::ProcessExit::kRefusedMessage, "HY000", -1);
        }
    }
}

std::string OktaCredentialsProvider::EnrollMfaNewUser(std::shared_ptr<Tav::Http::HttpClient>& client,
                                                      Tav::Utils::Json::JsonView reply) {
    const std::string stateToken = reply.GetString(OKTA_STATE_TOKEN);
    const std::string url = "https://" + settings_.GetParameter("idp_host") + OKTA_FACTORS_API_ENDPOINT;
    LOG_TRACE("[OKTA] OKTA_FACTORS_URI: " + url);
    const auto [factorType, provider] = OktaMfaTypeToFactorProvider(settings_.GetParameter("okta_mfa_type"));

    Tav::Utils::Json::JsonValue body;
    body.WithString(OKTA_STATE_TOKEN, stateToken);
    body.WithString("factorType", factorType);
    body.WithString("provider", provider);
    if (Same(factorType, SMS_FACTOR)) {
        // Only SMS needs a number. It is checked before the request goes out, so a missing one
        // does not start an enrollment.
        if (settings_.IsParamMissing("okta_mfa_phone_number")) {
            THROW_SQL_EXCEPTION("The phone number is not specified", "HY000", -1);
        }
        // The profile is a JSON object, whatever the number looks like.
        Tav::Utils::Json::JsonValue profile;
        profile.WithString("phoneNumber", settings_.GetParameter("okta_mfa_phone_number"));
        body.WithObject("profile", std::move(profile));
    }
    // This helper throws by itself when the body is not JSON, so no WasParseSuccessful test
    // follows as it does after ParseReply.
    const Tav::Utils::Json::JsonValue enrolled =
        GetResponseBodyAsJsonOrThrow(SendHttpRequest(client, OktaPost(url, body)));
    const Tav::Utils::Json::JsonView view = enrolled.View();
    const std::string status = view.GetString(OKTA_SESSION_TOKEN_STATUS);
    if (Same(status, OKTA_SESSION_TOKEN_MFA_ENROLL_ACTIVATE)) return ActivateEnrolledMfa(client, view);
    if (Same(status, OKTA_SESSION_TOKEN_STATUS_SUCCESS)) {
        LOG_INFO("[OKTA] User successfully enrolled and authenticated with new MFA factor");
        return view.GetString(OKTA_SESSION_TOKEN);
    }
    THROW_SQL_EXCEPTION("The factor enrollment failed.", "HY000", -1);
}

std::string OktaCredentialsProvider::ActivateEnrolledMfa(std::shared_ptr<Tav::Http::HttpClient>& client,
                                                         Tav::Utils::Json::JsonView reply) {
    const Tav::Utils::Json::JsonView factor = reply.GetObject("_embedded").GetObject("factor");
    // Taken from the reply, not from okta_mfa_type, so the steps below follow the factor that Okta
    // reports as enrolled.
    const std::string factorType = factor.GetString("factorType");
    const std::string stateToken = reply.GetString(OKTA_STATE_TOKEN);
    const std::string next = reply.GetObject("_links").GetObject("next").GetString("href");
    // TOTP and push need the user's app to scan a code first, so the QR code opens before the
    // prompt or the polling begins; with SMS there is nothing to scan.
    if (!Same(factorType, SMS_FACTOR)) {
        const std::string qrCode = factor.GetObject("_embedded")
                                       .GetObject("activation")
                                       .GetObject("_links")
                                       .GetObject("qrcode")
                                       .GetString("href");
        LaunchBrowser(CheckIdpLink(qrCode, "QR code"));
    }
    if (Same(factorType, SMS_FACTOR) || Same(factorType, TOTP_FACTOR)) {
        LOG_TRACE("[OKTA] Activating SMS/TOTP factor");
        const std::string passcode = GetPasscodeFromDialog();
        return VerifyUserPasscode(client, CheckIdpLink(next, "next"), stateToken, passcode);
    }
    LOG_TRACE("[OKTA] Activating Push factor");
    // The next link takes the place of the verify link here: polling it repeats the activation
    // request until the user's app has confirmed.
    return PollOktaVerifyPushStatus(client, CheckIdpLink(next, "next"), stateToken);
}
